// The built-in catalogue of the engine language: every operator keyword,
// statement and built-in function with its names, its category and number
// (what compiled code carries), usage class, parameter and result texts and a
// one-line description, and for a function, the handler. The compiler and
// code-to-text look names and numbers up here, the interpreter calls a row's
// handler (a handler of the value form with the arguments the interpreter
// evaluated) and its stored-code gate reads the row's usage class, the SQL
// parser takes the usage-class-1 functions and their argument counts, and
// the script module's start builds the catalogue signature list from a copy. Static data only (the rows are in
// QlbBuiltinCatalogue.cpp, the handlers they name in the files QlbBuiltins.h
// lists); it calls the folding comparison of the foundation.
//
// Record (names and texts in Windows-1252):
//   name            up to 15 characters; records sorted under CompareShortFolded
//   number          8 bits  function number in the category (category 0: the
//                           code byte itself)
//   category        8 bits  0 operators and statements, 200 date and time,
//                           201 string and system, 202 numeric, 203 table and
//                           record, 204 text files, 206 string search,
//                           207 miscellaneous, 209 font, 227 aggregates
//   name group      8 bits  2 main name, 1 German or second name
//   usage class     16 bits 1 function (expressions and SQL), 2 operator,
//                           3 procedure, statement or function with effects,
//                           0 other
//   parameter text          "X: Real", "Table, IndexNo: Integer"
//   parameter count 16 bits required parameters; 0 takes the count from the
//                           parameter text
//   result type             a type name; empty for none
//   description             one help line
//   handler                 the handler of a main name's function and, for
//                           one of the value form, its argument kinds; none
//                           for second names, statements and aggregates
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbDates.h"
#include "foundation/QlbVariant.h"

namespace qlb {

class TQlbBuiltinContext;
class TQlbCoreSolver;
struct TQlbPrimary;

// The arguments of a call of the value form, each converted to its kind;
// an optional one the call left out is absent and gives the fallback.
class TQlbArguments {
 public:
  static constexpr size_t kMax = 7;

  bool Has(size_t i) const { return (present_ >> i & 1) != 0; }
  int64_t Integer(size_t i, int64_t fallback = 0) const { return Has(i) ? values_[i].PayloadInt64() : fallback; }
  double Real(size_t i, double fallback = 0.0) const { return Has(i) ? values_[i].PayloadDouble() : fallback; }
  std::u16string_view Text(size_t i) const { return Has(i) ? std::u16string_view(values_[i].Text) : u""; }
  TQlbTimeStamp Stamp(size_t i, TQlbTimeStamp fallback = {}) const {
    return Has(i) ? QlbVarToTimeStamp(values_[i]) : fallback;
  }
  const TQlbVariant& Value(size_t i) const { return values_[i]; }

  // The solver's: a new call's arguments, all absent.
  void Clear() { present_ = 0; }
  // The solver's: the record argument i is read into, and the mark that it
  // was. The records are kept from call to call, so that their texts keep
  // their room.
  TQlbVariant& Record(size_t i) { return values_[i]; }
  void MarkPresent(size_t i) { present_ |= static_cast<uint8_t>(1u << i); }

 private:
  std::array<TQlbVariant, kMax> values_{};
  uint8_t present_ = 0;  // bit i: argument i was given
};

// One call of the value form: its arguments, its value, and what it may
// use. `Evaluate` is the evaluate flag: without it the code is only checked,
// and a handler computes nothing that could fail and touches nothing. The
// context (QlbBuiltinContext.h) gives the run's error word, the session and
// its services, the arithmetic setting, the run's tables, the host's hooks
// and CGI texts; a handler of this form reads no code and gets no solver.
struct TQlbValueCall {
  const TQlbArguments& Args;
  TQlbVariant& Result;
  TQlbBuiltinContext& Context;
  uint8_t Number = 0;  // tells apart the rows that share a handler
  bool Evaluate = false;

  // The call fails with the error and its detail unless one is set already.
  // (These two are defined with the handlers, in QlbBuiltins.cpp.)
  void Fail(int16_t error, std::u16string_view detail = {});
  // The error word of the run, for the routines that set a positive number
  // there and never clear it.
  int16_t& Error();
};

// A built-in of the value form gets its arguments evaluated by the solver:
// the row's kinds say how many and of which types.
using TQlbValueHandler = void (*)(TQlbValueCall& call);

// One call of a built-in of the code form: the solver whose code holds the
// arguments, the value records of the operand, and the function number,
// which tells apart the few rows that share a handler.
struct TQlbBuiltinCall {
  TQlbCoreSolver& Solver;
  TQlbPrimary& P;
  uint8_t Number = 0;
};
using TQlbCodeHandler = void (*)(TQlbBuiltinCall& call);

// Why a built-in reads its own arguments from the code: they are no values.
enum class TQlbCodeArguments : uint8_t {
  kNone,
  kTable,         // a table's slot, which the table functions check first
  kColumn,        // a column reference (a memo, a blob, the columns to sum)
  kArray,         // a whole array variable
  kSpecialForm,   // a form told apart by its arguments' code or types
};

// What a catalogue row's function runs. The value form: `Values` and
// `Kinds`, one letter an argument in order: I Integer, R Real, S String,
// D Date, T Time, M DateTime, A any value; a small letter is optional and
// follows the capitals. A leading "=" makes the first argument, a String,
// the value of a call that fails after it. The code form: `Code` and the
// reason.
struct TQlbBuiltinHandler {
  TQlbValueHandler Values = nullptr;
  std::string_view Kinds;
  TQlbCodeHandler Code = nullptr;
  TQlbCodeArguments Reason = TQlbCodeArguments::kNone;

  constexpr explicit operator bool() const { return Values != nullptr || Code != nullptr; }
};

// The handler of that category and number; null for a number of no row and
// for the statements and aggregates.
const TQlbBuiltinHandler* FindBuiltinHandler(uint8_t category, uint8_t number);

// What a number of no row does in a category of handlers (what crafted or
// old code may carry); null where such a call reads nothing.
const TQlbBuiltinHandler* FindBuiltinFallback(uint8_t category);

struct TQlbResWord {
  std::string_view Name;
  uint8_t Number = 0;
  uint8_t Category = 0;
  uint8_t NameGroup = 0;
  uint16_t UsageClass = 0;
  std::string_view ParameterText;
  int16_t ParameterCount = 0;
  std::string_view ResultType;
  std::string_view Description;
  TQlbBuiltinHandler Handler{};
};

enum : uint16_t {
  kUsageOther = 0,
  kUsageFunction = 1,
  kUsageOperator = 2,
  kUsageProcedure = 3,
};
enum : uint8_t {
  kNameGroupSecond = 1,
  kNameGroupMain = 2,
};

using TQlbResWords = std::vector<TQlbResWord>;

constexpr int32_t kBuiltinCount = 294;
constexpr size_t kBuiltinNameMax = 15;

// The whole catalogue in its sorted order.
std::span<const TQlbResWord> BuiltinCatalogue();

// Binary search by name, letter case and accents folded; a name longer than
// 255 characters is cut there first.
bool FindBuiltinByName(std::string_view name, uint8_t& category, uint8_t& number);
// The record the interpreter and the stored-code gate read for that category
// and number: the one FindBuiltinIndex gives; null when none.
const TQlbResWord* FindBuiltinRow(uint8_t category, uint8_t number);
// False for a built-in whose value may differ between two calls with the same
// arguments (the clock, chance, the session, other tables, text run as code):
// an index key may not use one. True for a category and number of no row.
bool BuiltinIsRepeatable(uint8_t category, uint8_t number);
// 1-based index of the main name's record of that category and number (the
// first in catalogue order when none is a main name); -1 when none.
int32_t FindBuiltinIndex(uint8_t category, uint8_t number);
// The main name of that category and number; empty when none.
std::string_view GetBuiltinName(uint8_t category, uint8_t number);
// Record n (1-based); n must lie in 1..294.
const TQlbResWord& GetBuiltinRecord(int32_t n);
uint16_t GetBuiltinUsage(int32_t n);
// Parameters a call needs: the stored count, or all the text lists.
int32_t GetBuiltinParamCount(int32_t n);
// Parameters the text lists: the "," and ";" in it plus one; 0 for none.
int32_t CountBuiltinParams(int32_t n);
int32_t CountParamsInText(std::string_view parameterText);
// "(" parameters ")" and ": " result, as help shows a function.
std::string GetBuiltinSignatureText(int32_t n);
void CopyBuiltinCatalogue(TQlbResWords& words);

// The trace line of an assignment: " name[type]= name[type]".
std::u16string FormatVariableTrace(std::string_view leftName, std::u16string_view leftType,
                                   std::string_view rightName, std::u16string_view rightType);

} // namespace qlb
