// The SQL dialect's functions, CAST, CASE and user aggregates: nodes of the
// value-expression tree that evaluate against the current rows, keep the
// accumulators of grouping, and render as SQL and as engine-language text.
// The computations are the engine language's built-in routines.
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cmath>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbServices.h"
#include "script/QlbBuiltinContext.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbCode.h"
#include "script/QlbEasyValues.h"
#include "script/QlbVars.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"

namespace qlb {

namespace {

// CompareVariants: 1 less, 2 equal, 3 greater (0 when a null takes part).
enum : int16_t { kCompareLess = 1, kCompareGreater = 3 };

constexpr uint8_t kSqlTypeAutoInc = 11;
constexpr uint8_t kSqlTypeLongVarChar = 12;
constexpr uint8_t kSqlTypeLongVarBinary = 13;
constexpr uint8_t kSqlTypeLongVarWChar = 16;
constexpr int32_t kHighStringLength = 255;

// Two codes stand for no column type and are answered before ColumnTypeToEasyType is asked: the
// NULL type gives etNothing, an unknown type etEmpty. Callers take etEmpty as "no type to convert
// to or to check against".
TEasyType EasyTypeOfCode(uint8_t type) {
  if (type == kSqlTypeNull) return etNothing;
  if (type == kSqlTypeUnknown) return etEmpty;
  return ColumnTypeToEasyType(type);
}

// The way back from an engine type. A negative answer means that no column type matches, and it
// becomes the unknown type before the cast to uint8_t could turn it into some other code.
uint8_t ColumnTypeOfEasy(TEasyType type) {
  const int32_t column = EasyTypeToColumnType(type);
  return column < 0 ? kSqlTypeUnknown : static_cast<uint8_t>(column);
}

bool IsWideText(uint8_t type) { return type == kColumnWideString || type == kColumnWideMemo; }

// Moves two bounds inwards and copies once. The tests of first against last keep the bounds from
// crossing, so a text made up of set characters alone gives the empty text. With the set " x", the
// text " xab x" trimmed on both sides gives "ab".
std::u16string TrimSet(std::u16string_view text, std::u16string_view set, bool leading, bool trailing) {
  size_t first = 0;
  size_t last = text.size();
  if (leading) {
    while (first < last && set.find(text[first]) != std::u16string_view::npos) ++first;
  }
  if (trailing) {
    while (last > first && set.find(text[last - 1]) != std::u16string_view::npos) --last;
  }
  return std::u16string(text.substr(first, last - first));
}

// Only a real is converted, and one beyond 64 bits is clamped by the conversion. With another tag
// the payload is taken as the integer it already is.
int64_t IntegerOf(const TQlbVariant& v) {
  return v.Tag == etReal ? FloatToInt64Clamped(v.PayloadDouble()) : v.PayloadInt64();
}

// The solver pointer is there only after Prepare, so a function that needs it goes through here
// and fails with a clear message instead of following a null pointer.
TQlbSolver& SolverOf(TQlbSolver* solver) {
  Precondition(solver != nullptr, "SQL function evaluated before Prepare");
  return *solver;
}

// For results below zero: the engine routines report failure as a negative code, and the error
// number is that code with its sign turned. The solver's error text supplies the details, so it
// must not be cleared between the failure and this call.
[[noreturn]] void RaiseArithmetic(TQlbSolver& solver, TQlbResult result) {
  RaiseEngineError(static_cast<int16_t>(-result), solver.ErrorText());
}

std::string TypeName(uint8_t type) { return std::string(SqlTypeDisplayName(type)); }

// How a call is written in SQL and in the engine language.
enum class TCallForm : uint8_t {
  kPlain,      // name(arguments), the engine-language name in engine text
  kTight,      // name(a,b,c): no blank after a comma
  kCount,      // COUNT(*) for a constant argument in SQL, plain otherwise
  kExtract,    // EXTRACT(field FROM a); the field's function(a)
  kSubstring,  // SUBSTRING(a FROM b FOR c); RightStr and LeftStr
  kTrim,       // TRIM(BOTH|LEADING|TRAILING a FROM b); LTrim and RTrim
  kNone,       // the LIKE bounds: no text
};

// Where the column type of the result comes from.
enum class TResultFrom : uint8_t {
  kNone,    // not set
  kFirst,   // the first argument's
  kSum,     // the first argument's as SUM keeps it
  kColumn,  // the row's column type
};

// One row a function: everything the node reads about its code except the
// computation. Sql is the SQL name (EXTRACT: the field, TRIM: the side),
// Script the engine language's (empty: the SQL name).
struct TFunctionRow {
  uint8_t Code = 0;
  TCallForm Form = TCallForm::kPlain;
  std::u16string_view Sql;
  std::u16string_view Script;
  TResultFrom ResultFrom = TResultFrom::kNone;
  uint8_t ResultColumn = 0;
  // What the first argument is read as; etEmpty: as it is.
  TEasyType Argument = etEmpty;
  bool Aggregate = false;
};

// Leaves Script empty, so ScriptName gives an aggregate the same name in both languages. COUNT is
// written out in the table instead, because it needs a call form of its own.
constexpr TFunctionRow Aggregate(uint8_t code, std::u16string_view sql, TResultFrom from, uint8_t column = 0) {
  return {code, TCallForm::kPlain, sql, {}, from, column, etEmpty, true};
}
constexpr TFunctionRow Plain(uint8_t code, std::u16string_view sql, std::u16string_view script, TResultFrom from,
                             uint8_t column = 0, TEasyType argument = etEmpty) {
  return {code, TCallForm::kPlain, sql, script, from, column, argument, false};
}
// For calls whose text is not simply a name and its arguments. Their result type is fixed by the
// row and does not depend on the arguments.
constexpr TFunctionRow Formed(uint8_t code, TCallForm form, std::u16string_view sql, std::u16string_view script,
                              uint8_t column, TEasyType argument = etEmpty) {
  return {code, form, sql, script, TResultFrom::kColumn, column, argument, false};
}
constexpr TFunctionRow Fixed(uint8_t code, std::u16string_view sql, std::u16string_view script, uint8_t column,
                             TEasyType argument = etEmpty) {
  return Plain(code, sql, script, TResultFrom::kColumn, column, argument);
}

// The order of the rows is free, since they are looked up by code. A row gives a function its
// texts and types only: the computation is a case in Compute, or in AccumulateTo for an aggregate,
// so a new function needs both places.
constexpr TFunctionRow kFunctionRows[] = {
    Aggregate(kSqlFnMax, u"MAX", TResultFrom::kFirst),
    Aggregate(kSqlFnMin, u"MIN", TResultFrom::kFirst),
    Aggregate(kSqlFnMaxN, u"MAXN", TResultFrom::kFirst),
    Aggregate(kSqlFnMinN, u"MINN", TResultFrom::kFirst),
    Aggregate(kSqlFnFirst, u"FIRST", TResultFrom::kFirst),
    Aggregate(kSqlFnLast, u"LAST", TResultFrom::kFirst),
    Aggregate(kSqlFnAvg, u"AVG", TResultFrom::kColumn, kColumnFloat),
    Aggregate(kSqlFnSum, u"SUM", TResultFrom::kSum),
    {kSqlFnCount, TCallForm::kCount, u"COUNT", {}, TResultFrom::kColumn, kColumnLongInt, etEmpty, true},
    Aggregate(kSqlFnPick, u"PICK", TResultFrom::kFirst),
    Plain(kSqlFnCeiling, u"CEILING", u"Ceil", TResultFrom::kFirst),
    Plain(kSqlFnFloor, u"FLOOR", u"Floor", TResultFrom::kFirst),
    Fixed(kSqlFnUpper, u"UPPER", {}, kColumnString),
    Fixed(kSqlFnLower, u"LOWER", {}, kColumnString),
    Formed(kSqlFnYear, TCallForm::kExtract, u"YEAR", u"Year", kColumnLongInt, etDateTime),
    Formed(kSqlFnMonth, TCallForm::kExtract, u"MONTH", u"Month", kColumnLongInt, etDateTime),
    Formed(kSqlFnDay, TCallForm::kExtract, u"DAY", u"DAY", kColumnLongInt, etDateTime),
    Formed(kSqlFnWeekday, TCallForm::kExtract, u"WEEKDAY", u"WeekDayNo", kColumnLongInt, etDateTime),
    Formed(kSqlFnWeekdayName, TCallForm::kExtract, u"WEEKDAYNAME", u"DayOfWeek", kColumnString, etDateTime),
    Formed(kSqlFnHour, TCallForm::kExtract, u"HOUR", u"Hour", kColumnLongInt, etDateTime),
    Formed(kSqlFnMillisecond, TCallForm::kExtract, u"MILLISECOND", u"Millisecond", kColumnLongInt, etDateTime),
    Formed(kSqlFnMinute, TCallForm::kExtract, u"MINUTE", u"Minute", kColumnLongInt, etDateTime),
    Formed(kSqlFnSecond, TCallForm::kExtract, u"SECOND", u"Second", kColumnLongInt, etDateTime),
    Formed(kSqlFnWeek, TCallForm::kExtract, u"WEEK", u"Week", kColumnLongInt, etDateTime),
    Plain(kSqlFnFulltextRank, u"FULLTEXTRANK", u"FullTextRank", TResultFrom::kNone),
    Fixed(kSqlFnLog, u"LOG", u"Log", kColumnFloat, etReal),
    Formed(kSqlFnMakeDate, TCallForm::kTight, u"MAKEDATEX", u"MakeDate", kColumnDate),
    Formed(kSqlFnMakeDateTime, TCallForm::kTight, u"MAKEDATETIMEX", u"MakeDateTime", kColumnTimeStamp),
    Formed(kSqlFnMakeTime, TCallForm::kTight, u"MAKETIMEX", u"MakeTime", kColumnTime),
    Formed(kSqlFnSubstring, TCallForm::kSubstring, u"SUBSTRING", {}, kColumnString),
    Formed(kSqlFnTrimBoth, TCallForm::kTrim, u"BOTH", {}, kColumnString),
    Formed(kSqlFnTrimLeading, TCallForm::kTrim, u"LEADING", u"LTrim", kColumnString),
    Formed(kSqlFnTrimTrailing, TCallForm::kTrim, u"TRAILING", u"RTrim", kColumnString),
    Fixed(kSqlFnLen, u"LEN", u"Length", kColumnLongInt),
    Fixed(kSqlFnCharLength, u"CHAR_LENGTH", u"Length", kColumnLongInt),
    Fixed(kSqlFnSin, u"SIN", u"Sin", kColumnFloat, etReal),
    Fixed(kSqlFnCos, u"COS", u"Cos", kColumnFloat, etReal),
    Fixed(kSqlFnArctan, u"ARCTAN", u"ArcTan", kColumnFloat, etReal),
    Fixed(kSqlFnExp, u"EXP", u"Exp", kColumnFloat, etReal),
    Fixed(kSqlFnFrac, u"FRAC", u"Frac", kColumnFloat, etReal),
    Fixed(kSqlFnInt, u"INT", u"Int", kColumnHugeInt, etReal),
    Fixed(kSqlFnSqrt, u"SQRT", u"Sqrt", kColumnFloat, etReal),
    Formed(kSqlFnLikeLowerBound, TCallForm::kNone, {}, {}, kColumnWideString),
    Formed(kSqlFnLikeUpperBound, TCallForm::kNone, {}, {}, kColumnWideString),
    Fixed(kSqlFnCurrentDate, u"CURRENT_DATE", u"Today", kColumnDate),
    Fixed(kSqlFnCurrentTime, u"CURRENT_TIME", u"Now", kColumnTime),
    Fixed(kSqlFnCurrentTimestamp, u"CURRENT_TIMESTAMP", u"CombineDateTime(Today, Now)", kColumnTimeStamp),
};

// The rows by code; a code without one (EXTRACT and TRIM before the parser
// picks their variant, CAST) reads as a plain call with no name.
constexpr size_t kCodeLimit = 256;
constexpr std::array<TFunctionRow, kCodeLimit> BuildRowsByCode() {
  std::array<TFunctionRow, kCodeLimit> rows{};
  std::array<bool, kCodeLimit> taken{};
  // Codes without a row keep the default values but carry their own number. Their ResultFrom is
  // kNone, which is why TSqlStdFunction::Prepare leaves the result type of such a function alone.
  for (size_t code = 0; code < kCodeLimit; ++code) rows[code].Code = static_cast<uint8_t>(code);
  for (const TFunctionRow& row : kFunctionRows) {
    // The table is built at compile time, where reaching a throw is not allowed. Two rows with one
    // code therefore stop the build instead of one silently replacing the other.
    if (taken[row.Code]) throw "two rows of one code";
    taken[row.Code] = true;
    rows[row.Code] = row;
  }
  return rows;
}
constexpr std::array<TFunctionRow, kCodeLimit> kRowsByCode = BuildRowsByCode();

// Needs no range check: a uint8_t is at most 255 and the table has 256 entries.
const TFunctionRow& RowOf(uint8_t code) { return kRowsByCode[code]; }

std::u16string_view ScriptName(const TFunctionRow& row) { return row.Script.empty() ? row.Sql : row.Script; }

// The call's text in SQL or the engine language where its form is not a
// name and the arguments; false for that form.
bool AppendFormedText(const TFunctionRow& row, const TQlbFunction& function, std::u16string& text, bool sql) {
  const size_t count = function.ArgumentCount();
  auto argument = [&](size_t n) {
    // A missing argument writes nothing, so a node that is still incomplete can be rendered, for
    // instance for an error text.
    if (n >= count) return;
    if (sql) {
      function.Argument(n).GetSqlText(text);
    } else {
      function.Argument(n).GetScriptText(text);
    }
  };
  switch (row.Form) {
    case TCallForm::kPlain: return false;
    // Nothing is appended, yet the answer is true: with false the caller would go on to write a
    // name and arguments.
    case TCallForm::kNone: return true;
    case TCallForm::kCount:
      // Only SQL has the star. In engine text COUNT falls back to the plain form and its constant
      // argument is written out.
      if (!sql) return false;
      text.append(row.Sql).append(u"(");
      if (count > 0 && function.Argument(0).IsConstant()) {
        text += u'*';
      } else {
        argument(0);
      }
      text += u')';
      return true;
    case TCallForm::kExtract:
      if (sql) {
        text.append(u"EXTRACT(").append(row.Sql).append(u" FROM ");
      } else {
        text.append(row.Script).append(u"(");
      }
      argument(0);
      text += u')';
      return true;
    case TCallForm::kTight:
      text += sql ? row.Sql : ScriptName(row);
      text += u'(';
      // The loop runs over the arguments that are there, so MAKEDATEX with three and MAKEDATETIMEX
      // with seven share this form.
      for (size_t n = 0; n < count; ++n) {
        if (n > 0) text += u',';
        argument(n);
      }
      text += u')';
      return true;
    case TCallForm::kSubstring:
      if (sql) {
        text.append(row.Sql).append(u"(");
        argument(0);
        text += u" FROM ";
        argument(1);
        if (count > 2) {
          text += u" FOR ";
          argument(2);
        }
        text += u')';
        return true;
      }
      // The engine text cuts twice: RightStr keeps what starts at the given place, and LeftStr
      // then keeps the wanted length. For 'abcdef' FROM 2 FOR 3, RightStr takes 6 - 2 + 1 = 5
      // characters, "bcdef", and LeftStr takes 3 of them, "bcd". The text argument is written
      // twice, once for its own length. LeftStr must be opened first because it encloses the other
      // call.
      if (count > 2) text += u"LeftStr(";
      text += u"RightStr(";
      argument(0);
      text += u", Length(";
      argument(0);
      text += u") - ";
      argument(1);
      text += u" + 1)";
      if (count > 2) {
        text += u',';
        argument(2);
        text += u')';
      }
      return true;
    case TCallForm::kTrim:
      if (sql) {
        text.append(u"TRIM(").append(row.Sql).append(u" ");
        // Argument 0 is the set of characters to trim and argument 1 the text. SQL names them in
        // this order, the engine functions take the text first, so the engine branches below write
        // argument 1 before argument 0.
        argument(0);
        text += u" FROM ";
        argument(1);
        text += u')';
        return true;
      }
      // BOTH has no function of its own: RTrim inside LTrim.
      if (row.Script.empty()) {
        text += u"LTrim(RTrim(";
        argument(1);
        text += u", ";
        argument(0);
        text += u"), ";
        argument(0);
        text += u')';
        return true;
      }
      text.append(row.Script).append(u"(");
      argument(1);
      text += u", ";
      argument(0);
      text += u')';
      return true;
  }
  return false;
}

// Sets the solver's full evaluation for as long as it lives.
class TFullEvaluation {
 public:
  // The old setting is saved before it is overwritten, so nested uses restore the value that each
  // of them found.
  explicit TFullEvaluation(TQlbSolver& solver) : solver_(solver), saved_(solver.FullEvaluation) {
    solver.FullEvaluation = true;
  }
  // Runs when an exception leaves the block too, so a failing member cannot leave the solver in
  // full evaluation. The solver must outlive this object.
  ~TFullEvaluation() { solver_.FullEvaluation = saved_; }
  TFullEvaluation(const TFullEvaluation&) = delete;
  TFullEvaluation& operator=(const TFullEvaluation&) = delete;

 private:
  TQlbSolver& solver_;
  bool saved_;
};

// The LIKE pattern's text before its first wildcard; empty without one.
std::u16string LikePrefix(std::u16string_view pattern) {
  // Both wildcards end the prefix: "ab%c" and "ab_c" give "ab", "%c" gives the empty text.
  const size_t at = pattern.find_first_of(u"%_");
  return at == std::u16string_view::npos ? std::u16string() : std::u16string(pattern.substr(0, at));
}

}  // namespace

// ---------------------------------------------------------------------------
// Standard functions

TSqlStdFunction::TSqlStdFunction(uint8_t code) : code_(code) {
  // The state of an empty group: no value yet and a count of zero. An aggregate collects into
  // value_, count_ and kept_; the other functions compute from their arguments and do not use
  // them.
  QlbVarSetNull(value_);
  QlbVarSetInteger(count_, false, 0);
}

TSqlStdFunction::~TSqlStdFunction() = default;

// The accumulators are copied along with the code, so a copy made in the middle of a group goes on
// from the same total until ResetAggregates is called on it.
TSqlStdFunction::TSqlStdFunction(const TSqlStdFunction& other)
    : TQlbFunction(other), code_(other.code_), value_(other.value_), count_(other.count_), kept_(other.kept_) {}

std::unique_ptr<TQlbFunction> TSqlStdFunction::Clone() const {
  return std::unique_ptr<TQlbFunction>(new TSqlStdFunction(*this));
}

bool TSqlStdFunction::IsAggregate() const { return RowOf(code_).Aggregate; }

// The code is compared before the base class compares the rest, since MAX(a) and MIN(a) are nodes
// of the same class and differ in nothing but the code.
bool TSqlStdFunction::Equals(const TQlbFunction& other) const {
  const auto* function = dynamic_cast<const TSqlStdFunction*>(&other);
  return function != nullptr && function->code_ == code_ && TQlbFunction::Equals(other);
}

void TSqlStdFunction::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  // Nothing computes it: refused wherever it stands, before any row is read.
  if (code_ == kSqlFnFulltextRank) RaiseExpressionError(kMsgUnknownError, "Not yet implemented");
  // The base must go first: the argument types read below are known only after the arguments have
  // been prepared.
  TQlbFunction::Prepare(context, options, resolver);
  const uint8_t first = arguments_.empty() ? kSqlTypeUnknown : arguments_[0]->Type;
  const TFunctionRow& row = RowOf(code_);
  switch (row.ResultFrom) {
    case TResultFrom::kNone: break;
    case TResultFrom::kFirst: ResultType = first; break;
    // Going to the engine type and back replaces the column's own type by the one that stands for
    // its engine type, so the sum is not declared with the width of a narrow source column.
    case TResultFrom::kSum: ResultType = ColumnTypeOfEasy(EasyTypeOfCode(first)); break;
    case TResultFrom::kColumn: ResultType = row.ResultColumn; break;
  }
  // A text function of wide text gives wide text: narrow text would turn
  // every letter beyond the code page into "?".
  if (ResultType == kColumnString && (code_ == kSqlFnUpper || code_ == kSqlFnLower || code_ == kSqlFnSubstring ||
                                      code_ == kSqlFnTrimBoth || code_ == kSqlFnTrimLeading ||
                                      code_ == kSqlFnTrimTrailing)) {
    // The index of the argument that holds the text. For the trim functions this is 1, as argument
    // 0 is the trim set; a wide trim set alone does not make the result wide.
    const size_t source = code_ == kSqlFnUpper || code_ == kSqlFnLower || code_ == kSqlFnSubstring ? 0 : 1;
    if (source < arguments_.size() && IsWideText(arguments_[source]->Type)) ResultType = kColumnWideString;
  }
  // Tells the argument which type is wanted, such as etDateTime for EXTRACT. It comes after the
  // base's Prepare and concerns the first argument only.
  if (!arguments_.empty() && row.Argument != etEmpty) arguments_[0]->SetExpectedType(row.Argument);
  values_.resize(arguments_.size());
}

// Fills values_, which Compute and AccumulateTo read afterwards. It stops at the first NULL and
// returns false; the entries behind that one may then still hold values of an earlier row, so they
// must not be read after a false.
bool TSqlStdFunction::EvaluateArguments(int16_t& level) {
  values_.resize(arguments_.size());
  for (size_t n = 0; n < arguments_.size(); ++n) {
    arguments_[n]->Evaluate(values_[n], level);
    if (values_[n].Tag == etNothing) return false;
  }
  return true;
}

// An aggregate reads no row here: it only turns what was accumulated into its result. Other
// functions evaluate their arguments, compute, and bring the result to the type announced by
// Prepare.
void TSqlStdFunction::Evaluate(TQlbVariant& value, int16_t& level) {
  if (IsAggregate()) {
    // For SUM, count_ is no count of rows but the part of the sum above 64 bits. A value other
    // than zero means that the whole-number total does not fit, which is an error only now,
    // because later rows could still have brought it back into range.
    if (code_ == kSqlFnSum && value_.Tag == etInteger && count_.Tag == etInteger && count_.PayloadInt64() != 0) {
      RaiseExpressionError(kMsgValueOutOfAllowedRange, "");
    }
    // The division happens here, so value_ stays a plain sum and more rows can follow. Values 2,
    // NULL and 4 give 6 / 2 = 3. A group without values has a null sum and takes the other branch,
    // which returns NULL and avoids a division by zero.
    if (code_ == kSqlFnAvg && value_.Tag != etNothing) {
      TQlbSolver& solver = SolverOf(solver_);
      if (const TQlbResult r = EasyDivide(solver, value_, count_, value); r < 0) RaiseArithmetic(solver, r);
    } else {
      AssignSqlValue(value, value_);
    }
    return;
  }
  // One NULL argument makes the result NULL, and Compute relies on this: it reads its arguments
  // without testing for NULL.
  if (!EvaluateArguments(level)) {
    QlbVarSetNull(value);
    return;
  }
  Compute(value);
  // Compute works in few types, while ResultType may ask for another. CEILING of a whole-number
  // column computes a real and is converted back here, because its row announces the type of the
  // argument.
  const TEasyType wanted = EasyTypeOfCode(ResultType);
  if (value.Tag != etNothing && value.Tag != etEmpty && wanted != etEmpty && wanted != value.Tag) {
    TQlbSolver& solver = SolverOf(solver_);
    if (const TQlbResult r = ConvertEasyValue(solver, value, value, wanted, true); r < 0) RaiseArithmetic(solver, r);
  }
}

// Needs values_ filled by EvaluateArguments. The texts it takes from there are views, so values_
// must not change before the result is set.
void TSqlStdFunction::Compute(TQlbVariant& result) {
  TQlbSolver& solver = SolverOf(solver_);
  TQlbSolverRoutines routines(solver);
  auto arg = [this](size_t n) -> const TQlbVariant& {
    // Static, as a reference to it is returned. An argument that was not written, such as a last
    // part of MAKETIMEX, reads as this default value instead of reaching past the end of values_.
    static const TQlbVariant kNone;
    return n < values_.size() ? values_[n] : kNone;
  };
  auto text = [&](size_t n) -> std::u16string_view { return arg(n).Text; };
  auto real = [&](size_t n) { return QlbVarAsFloat(arg(n)); };
  auto stamp = [&](size_t n) { return QlbVarToTimeStamp(arg(n)); };
  auto setString = [&](std::u16string s) { QlbVarSetString(result, s, false); };
  auto setInteger = [&](int64_t i) { QlbVarSetInteger(result, false, i); };
  auto setReal = [&](double d) { QlbVarSetRaw(result, false, etReal, std::bit_cast<uint64_t>(d)); };
  int16_t error = 0;
  // The solver keeps its error text between calls. It is cleared so that an error raised below
  // does not carry the text of an earlier one.
  solver.ClearErrorText();
  switch (code_) {
    case kSqlFnCeiling: setReal(FnCeil(real(0))); break;
    case kSqlFnFloor: setReal(FnFloor(real(0))); break;
    // ResultType was settled by Prepare: for wide text the wide routine must be used, since the
    // other one would lose letters outside the code page.
    case kSqlFnUpper: setString(ResultType == kColumnWideString ? WideUpper(text(0)) : FnUpper(text(0))); break;
    case kSqlFnLower: setString(ResultType == kColumnWideString ? WideLower(text(0)) : FnLower(text(0))); break;
    case kSqlFnYear: setInteger(FnYear(stamp(0))); break;
    case kSqlFnMonth: setInteger(FnMonth(stamp(0))); break;
    case kSqlFnDay: setInteger(FnDay(stamp(0))); break;
    case kSqlFnWeekday: setInteger(FnWeekDayNo(stamp(0))); break;
    case kSqlFnWeekdayName: setString(FnDayOfWeek(stamp(0))); break;
    case kSqlFnHour: setInteger(FnHour(stamp(0))); break;
    case kSqlFnMillisecond: setInteger(FnMillisecond(stamp(0))); break;
    case kSqlFnMinute: setInteger(FnMinute(stamp(0))); break;
    case kSqlFnSecond: setInteger(FnSecond(stamp(0))); break;
    case kSqlFnWeek: setInteger(FnWeek(stamp(0))); break;
    case kSqlFnLog: setReal(FnLog(real(0), true, error)); break;
    case kSqlFnMakeDate:
      FnMakeDate(routines, true, error, result, IntegerOf(arg(0)), IntegerOf(arg(1)), IntegerOf(arg(2)));
      break;
    case kSqlFnMakeDateTime:
      FnMakeDateTime(routines, true, error, result, IntegerOf(arg(0)), IntegerOf(arg(1)),
                     IntegerOf(arg(2)), IntegerOf(arg(3)), IntegerOf(arg(4)), IntegerOf(arg(5)),
                     IntegerOf(arg(6)));
      break;
    case kSqlFnMakeTime:
      FnMakeTime(routines, true, error, result, IntegerOf(arg(0)), IntegerOf(arg(1)), IntegerOf(arg(2)),
                 IntegerOf(arg(3)));
      break;
    case kSqlFnSubstring: {
      // The characters from the start to start + length - 1 that exist: a
      // start before the first character counts its places off the length
      // (FROM 0 FOR 2 is the first character); a negative length is an
      // error.
      const std::u16string_view s = text(0);
      const int64_t start = IntegerOf(arg(1));
      // Places count from 1 and end is exclusive: for "abcd" it starts as 5, and without FOR it
      // stays so. FROM 2 FOR 2 makes it 4, first is 2, and s.substr(1, 2) gives "bc".
      int64_t end = static_cast<int64_t>(s.size()) + 1;  // one past the last
      if (values_.size() > 2) {
        const int64_t length = IntegerOf(arg(2));
        if (length < 0) RaiseExpressionError(kMsgValueOutOfAllowedRange, "SUBSTRING ... FOR " + std::to_string(length));
        // The comparison is turned round so that start + length is never computed when it would
        // overflow. A sum that large lies behind the text anyway, so the end of the text holds.
        end = start > INT64_MAX - length ? end : std::min(end, start + length);
      }
      // Raised only after end was computed from the original start, so that places before the text
      // use up length. FROM 0 FOR 2 has end 2 and first 1, which leaves one character.
      const int64_t first = std::max<int64_t>(start, 1);
      setString(first >= end ? std::u16string()
                             : std::u16string(s.substr(static_cast<size_t>(first - 1), static_cast<size_t>(end - first))));
      break;
    }
    // The trim text is a set of characters, each trimmed wherever it
    // stands at the end.
    case kSqlFnTrimBoth: setString(TrimSet(text(1), text(0), true, true)); break;
    case kSqlFnTrimLeading: setString(TrimSet(text(1), text(0), true, false)); break;
    case kSqlFnTrimTrailing: setString(TrimSet(text(1), text(0), false, true)); break;
    case kSqlFnLen:
    case kSqlFnCharLength: setInteger(FnLength(text(0))); break;
    case kSqlFnSin: setReal(FnSin(real(0))); break;
    case kSqlFnCos: setReal(FnCos(real(0))); break;
    case kSqlFnArctan: setReal(FnArctan(real(0))); break;
    case kSqlFnExp: setReal(FnExp(real(0), true, error)); break;
    // Cutting towards zero keeps the sign: -2.75 gives -0.75. INT below cuts the same way and
    // gives -2, so the two parts add up to the argument.
    case kSqlFnFrac: setReal(real(0) - std::trunc(real(0))); break;
    case kSqlFnInt: setInteger(FloatToInt64Clamped(std::trunc(real(0)))); break;
    case kSqlFnSqrt: setReal(FnSqrt(real(0), true, error)); break;
    case kSqlFnLikeLowerBound: setString(LikePrefix(text(0))); break;
    case kSqlFnLikeUpperBound:
      // The highest text with this prefix: a run of high characters is put behind it. Together
      // with the lower bound this encloses the texts that begin as the pattern does; for "ab%c"
      // the bounds are "ab" and "ab" with that run.
      setString(LikePrefix(text(0)) + TQlbServices::HighString(kHighStringLength, true));
      break;
    case kSqlFnCurrentDate: FnToday(result); break;
    case kSqlFnCurrentTime: FnNow(result); break;
    case kSqlFnCurrentTimestamp: FnCurrentTimeStamp(result); break;
    default: break;
  }
  // Covers the routines that report through error, such as LOG, SQRT and MAKEDATEX, in one place.
  // Their result must not be used once it is set.
  if (error != 0) RaiseEngineError(error, solver.ErrorText());
}

// Starts a new group. The arguments are reset first and for every function, because an aggregate
// may stand inside a plain function, as in FLOOR(SUM(a)).
void TSqlStdFunction::ResetAggregates() {
  for (auto& argument : arguments_) argument->ResetAggregates();
  if (!IsAggregate()) return;
  QlbVarSetNull(value_);
  if (code_ == kSqlFnAvg || code_ == kSqlFnSum) QlbVarSetInteger(count_, false, 0);
  // COUNT of no rows is 0, not NULL, so its value must start as an integer. AccumulateTo then only
  // raises the payload and would not set the tag itself.
  if (code_ == kSqlFnCount) QlbVarSetInteger(value_, false, 0);
  kept_.clear();
}

namespace {

// A number or a date owns nothing: its fields are copied, not moved.
void TakeValue(TQlbVariant& to, TQlbVariant& from) {
  // The short way is allowed only if neither side owns a text, an interface or a list: copying the
  // fields over such a value would leave the old one attached to the new tag.
  if (to.Text.empty() && from.Text.empty() && !to.Interface && !from.Interface && !to.IntList.Head &&
      !from.IntList.Head) {
    to.Tag = from.Tag;
    to.Word = from.Word;
    to.Payload = from.Payload;
    return;
  }
  to = std::move(from);
}

}  // namespace

// Brings a group that was accumulated outside the node back into it, so that Evaluate can read it
// like one of its own. The state is used up by this and has to go through ResetAggregateState
// before it is fed again.
void TSqlStdFunction::TakeAggregate(TQlbAggregateState& state) {
  TakeValue(value_, state.Value);
  TakeValue(count_, state.Count);
  // Skipped only when both lists are empty. If just the node's list holds something, the move is
  // still needed, as it removes the values of the group before.
  if (!kept_.empty() || !state.Kept.empty()) kept_ = std::move(state.Kept);
}

void TSqlStdFunction::AccumulateAggregates() {
  // Nested functions are fed by the visitors that reach every node.
  if (!IsAggregate() || arguments_.empty()) return;
  int16_t level = 0;
  // A row whose argument is NULL is left out altogether, so it neither counts for COUNT and AVG
  // nor replaces the value of LAST.
  if (!EvaluateArguments(level)) return;
  Accumulate(values_[0]);
}

// The counterpart of ResetAggregates for a state held by the caller. One node can thus serve many
// groups at a time, each with a state of its own, and its own accumulators stay untouched.
void TSqlStdFunction::ResetAggregateState(TQlbAggregateState& state) const {
  QlbVarSetNull(state.Value);
  QlbVarSetInteger(state.Count, false, 0);
  if (code_ == kSqlFnCount) QlbVarSetInteger(state.Value, false, 0);
  state.Kept.clear();
}

// The same steps as AccumulateAggregates, but with the caller's state as the target. The arguments
// are still evaluated against the current rows and pass through values_.
void TSqlStdFunction::AccumulateAggregateInto(TQlbAggregateState& state) {
  if (!IsAggregate() || arguments_.empty()) return;
  int16_t level = 0;
  if (!EvaluateArguments(level)) return;
  AccumulateTo(values_[0], state.Value, state.Count, state.Kept);
}

void TSqlStdFunction::AccumulateValueInto(const TQlbVariant& value, TQlbAggregateState& state) {
  // For a caller that already has the argument's value. Exactly one argument is required: MAXN and
  // MINN read their rank from values_[1], which is not filled on this way. NULL is refused here
  // because EvaluateArguments, which would have done it, is not run.
  if (!IsAggregate() || arguments_.size() != 1 || value.Tag == etNothing) return;
  AccumulateTo(value, state.Value, state.Count, state.Kept);
}

void TSqlStdFunction::Accumulate(const TQlbVariant& v) { AccumulateTo(v, value_, count_, kept_); }

void TSqlStdFunction::AccumulateTo(const TQlbVariant& v, TQlbVariant& total, TQlbVariant& rows,
                                   std::vector<TQlbVariant>& ranked) {
  // The one place that adds a value to an accumulator, whether the node's own or a caller's. v is
  // not NULL on the ways that lead here; total is null until the first value has come, except for
  // COUNT, and the meaning of rows depends on the function.
  TQlbSolver& solver = SolverOf(solver_);
  switch (code_) {
    case kSqlFnMax:
      // The first value is taken without a comparison. An equal value does not replace the one
      // kept, so among equal values the earliest stays.
      if (total.Tag == etNothing || solver.CompareVariants(v, total, 0) == kCompareGreater) QlbVarAssign(total, v);
      break;
    case kSqlFnMin:
      if (total.Tag == etNothing || solver.CompareVariants(v, total, 0) == kCompareLess) QlbVarAssign(total, v);
      break;
    case kSqlFnAvg:
      // Counts the values that entered the sum, which is the divisor Evaluate uses. It must happen
      // before the break of the first value below, or a group's first row would be missing from
      // the mean.
      rows.SetPayloadInt64(rows.PayloadInt64() + 1);
      // A mean has no whole-number result: past 64 bits its sum goes on as a real.
      if (total.Tag != etNothing && WholeSumOverflows(total, v, false)) {
        QlbVarSetRaw(total, false, etReal, std::bit_cast<uint64_t>(static_cast<double>(total.PayloadInt64())));
      }
      if (total.Tag == etNothing) {
        QlbVarAssign(total, v);
        break;
      }
      CheckWholeSum(total, v, false);
      if (const TQlbResult r = EasyAdd(solver, total, v); r < 0) RaiseArithmetic(solver, r);
      break;
    case kSqlFnSum:
      // Tried first as the cheap case of a real added to the total. When it answers false, nothing
      // has been settled and the general steps below decide.
      if (v.Tag == etReal && AddRealInPlace(total, v.PayloadDouble())) break;
      if (total.Tag == etNothing) {
        QlbVarAssign(total, v);
        // From here on rows is the high part of the exact sum and must start at zero with the
        // first value.
        QlbVarSetInteger(rows, false, 0);
        break;
      }
      if (total.Tag == etInteger && v.Tag == etInteger) {
        // Two whole numbers do not go through EasyAdd, so a total that leaves 64 bits for a while
        // raises no error.
        AddWholeExactly(total, rows, v.PayloadInt64());
        break;
      }
      if (total.Tag == etInteger && rows.Tag == etInteger && rows.PayloadInt64() != 0) {
        // A real joins a whole sum beyond 64 bits: the sum goes on as a real.
        const double whole = std::ldexp(static_cast<double>(rows.PayloadInt64()), 64) +
                             static_cast<double>(total.PayloadInt64());
        QlbVarSetRaw(total, false, etReal, std::bit_cast<uint64_t>(whole));
        // The high part has just been added into the real total. Left standing, it would no longer
        // belong to anything the total holds.
        QlbVarSetInteger(rows, false, 0);
      }
      CheckWholeSum(total, v, false);
      if (const TQlbResult r = EasyAdd(solver, total, v); r < 0) RaiseArithmetic(solver, r);
      break;
    case kSqlFnCount:
      total.SetPayloadInt64(total.PayloadInt64() + 1);
      break;
    case kSqlFnFirst:
      if (total.Tag == etNothing) QlbVarAssign(total, v);
      break;
    case kSqlFnLast:
    case kSqlFnPick:
      // The newest value replaces the older one. PICK shares this case because its condition was
      // tested before the value got here, so it gives the last row that passed.
      QlbVarAssign(total, v);
      break;
    case kSqlFnMaxN:
    case kSqlFnMinN:
      // The rank n is the second argument, read from values_ as evaluated for the current row.
      // Without a second argument nothing is kept and the result stays NULL.
      if (values_.size() > 1) KeepRanked(v, IntegerOf(values_[1]), total, ranked);
      break;
    default:
      break;
  }
}

// A whole-number sum does not depend on the order of its rows: it is kept
// exactly, as `low` (64 bits, wrapped) and `high` (how many times 2^64 the
// sum went past them); only a final sum beyond 64 bits fails.
void TSqlStdFunction::AddWholeExactly(TQlbVariant& low, TQlbVariant& high, int64_t v) {
  // 128 bits hold the sum of any two 64-bit numbers, so this addition itself cannot overflow.
  const __int128 sum = static_cast<__int128>(low.PayloadInt64()) + v;
  const auto wrapped = static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(sum)));
  // How many times 2^64 must be added to the wrapped part to get the sum. Adding 1 to 2^63 - 1
  // wraps to -2^63 with carry 1; adding -1 after that wraps to 2^63 - 1 with carry -1. The high
  // part is then 0 again and the sum is exact.
  const auto carry = static_cast<int64_t>((sum - wrapped) >> 64);
  QlbVarSetInteger(low, false, wrapped);
  QlbVarSetInteger(high, false, (high.Tag == etInteger ? high.PayloadInt64() : 0) + carry);
}

// The n values ranked first so far (duplicates counted), best first; the
// value is the n-th of them, null while fewer than n have come.
void TSqlStdFunction::KeepRanked(const TQlbVariant& v, int64_t n, TQlbVariant& total,
                                 std::vector<TQlbVariant>& ranked) {
  // There is no value ranked zeroth, so a rank below 1 keeps nothing and the result stays NULL.
  if (n < 1) return;
  TQlbSolver& solver = SolverOf(solver_);
  const int16_t better = code_ == kSqlFnMaxN ? kCompareGreater : kCompareLess;
  // Limits n before it becomes a size. No memory is reserved for it: the list grows only with the
  // values that come.
  const size_t room = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(SIZE_MAX / 2)));
  // With the list full, a value that is not better than the last one cannot get in. This saves the
  // search for most rows of a large group and makes sure that back() is only read from a list that
  // is not empty.
  if (ranked.size() == room && solver.CompareVariants(v, ranked.back(), 0) != better) return;
  // Equal values stay ahead of v.
  size_t place = ranked.size();
  while (place > 0 && solver.CompareVariants(v, ranked[place - 1], 0) == better) --place;
  // MAXN with n = 2 over 3, 9, 9: the list is 3, then 9, 3 with the value 3. The second 9 goes in
  // behind the first, the 3 drops out, and the value becomes 9.
  ranked.insert(ranked.begin() + static_cast<std::ptrdiff_t>(place), v);
  if (ranked.size() > room) ranked.pop_back();
  // Until n values have come the total is left null, so a group with too few of them gives NULL
  // and not its worst value.
  if (ranked.size() == room) QlbVarAssign(total, ranked.back());
}

void TSqlStdFunction::GetSqlText(std::u16string& text) const {
  const TFunctionRow& row = RowOf(code_);
  // Forms with a syntax of their own are written completely by AppendFormedText; the name and
  // argument list follow only when it answers false.
  if (AppendFormedText(row, *this, text, true)) return;
  text += row.Sql;
  AppendArgumentTexts(text, true);
}

void TSqlStdFunction::GetScriptText(std::u16string& text) const {
  const TFunctionRow& row = RowOf(code_);
  // The engine language's text functions make a NULL the empty text, and
  // the length of a NULL 0; SQL's give NULL.
  const bool nullSafe = TQlbSqlFaithfulScript::Active() && (code_ == kSqlFnUpper || code_ == kSqlFnLower || code_ == kSqlFnSubstring ||
                        code_ == kSqlFnTrimBoth || code_ == kSqlFnTrimLeading || code_ == kSqlFnTrimTrailing ||
                        code_ == kSqlFnLen || code_ == kSqlFnCharLength);
  // Puts a NULL test round the call: LEN(a) becomes Choice(Sel(IsUndef(a)), NULL, Length(a)). The
  // arguments are joined by OR, since one NULL is enough. The bracket opened here is closed at the
  // end of the method under the same condition, so the two tests must stay alike.
  if (nullSafe && !arguments_.empty()) {
    text += u"Choice(Sel(";
    for (size_t n = 0; n < arguments_.size(); ++n) {
      text.append(n > 0 ? u" OR IsUndef(" : u"IsUndef(");
      arguments_[n]->GetScriptText(text);
      text += u')';
    }
    text += u"), NULL, ";
  }
  if (!AppendFormedText(row, *this, text, false)) {
    text += ScriptName(row);
    AppendArgumentTexts(text, false);
  }
  if (nullSafe && !arguments_.empty()) text += u')';
}

// ---------------------------------------------------------------------------
// CAST

TSqlCastFunction::TSqlCastFunction(std::unique_ptr<TQlbSqlColumnDefinition> target)
    : TSqlStdFunction(kSqlFnCast), target_(std::move(target)) {
  // The type is known from the target alone, so it can be read before Prepare. target_ must not be
  // null: the methods of this class use it without a test.
  ResultType = target_->ColumnType();
}

TSqlCastFunction::~TSqlCastFunction() = default;

// The target is owned by the node, so a copy needs a definition of its own.
TSqlCastFunction::TSqlCastFunction(const TSqlCastFunction& other)
    : TSqlStdFunction(other), target_(other.target_->CreateCopy()) {}

std::unique_ptr<TQlbFunction> TSqlCastFunction::Clone() const {
  return std::unique_ptr<TQlbFunction>(new TSqlCastFunction(*this));
}

bool TSqlCastFunction::Equals(const TQlbFunction& other) const {
  const auto* cast = dynamic_cast<const TSqlCastFunction*>(&other);
  // The function code is the same for every CAST, so the target has to be compared as well: casts
  // of one argument to lengths 10 and 20 are different expressions.
  return cast != nullptr && cast->target_->SqlType == target_->SqlType && cast->target_->Size == target_->Size &&
         TSqlStdFunction::Equals(other);
}

void TSqlCastFunction::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  // Prepares the argument, whose type is read next. CAST has no row in the function table, so the
  // base leaves ResultType as it is.
  TSqlStdFunction::Prepare(context, options, resolver);
  const uint8_t source = arguments_.empty() ? kSqlTypeUnknown : arguments_[0]->Type;
  ResultType = target_->ColumnType();
  const uint8_t sqlType = target_->SqlType;
  // These types are refused as targets before any conversion is tried. The message names the
  // source and the target type.
  if (sqlType == kSqlTypeAutoInc || sqlType == kSqlTypeLongVarChar || sqlType == kSqlTypeLongVarBinary ||
      sqlType == kSqlTypeLongVarWChar) {
    RaiseExpressionError(kMsgTypeMismatch, TypeName(source) + "->" + TypeName(ResultType));
  }
  // A conversion no value of the source type survives fails here, not at
  // the first row.
  TQlbSolver& solver = SolverOf(solver_);
  const TEasyType from = EasyTypeOfCode(source);
  // An argument without a known type, or a bare NULL, offers nothing to try; such a cast is
  // checked only when a value is converted.
  if (from == etEmpty || from == etNothing) return;
  TQlbVariant trial;
  // A default value of the source type stands in for a row's value. Only its type matters, and the
  // converted result is thrown away.
  QlbVarSetDefault(trial, from);
  solver.ClearErrorText();
  if (const TQlbResult r = ConvertEasyValue(solver, trial, trial, EasyTypeOfCode(ResultType), true); r < 0) {
    RaiseArithmetic(solver, r);
  }
}

// Replaces the standard Evaluate altogether: the argument is evaluated straight into value and
// converted in place, without values_ or Compute. NULL stays NULL for any target.
void TSqlCastFunction::Evaluate(TQlbVariant& value, int16_t& level) {
  if (arguments_.empty()) return;
  arguments_[0]->Evaluate(value, level);
  if (value.Tag == etNothing) return;
  // Any whole number but zero becomes 1, so 7 gives 1. This must stand before the conversion
  // below, which would keep the 7.
  if (ResultType == kColumnBoolean) {
    QlbVarSetInteger(value, false, value.PayloadInt64() != 0 ? 1 : 0);
    return;
  }
  TQlbSolver& solver = SolverOf(solver_);
  solver.ClearErrorText();
  if (const TQlbResult r = ConvertEasyValue(solver, value, value, EasyTypeOfCode(ResultType), true); r < 0) {
    RaiseArithmetic(solver, r);
  }
  // Whole numbers are 64 bits wide until stored: the narrower targets are
  // checked here, as every other overflow is, not left to the result column.
  if (value.Tag != etInteger) return;
  const int64_t whole = value.PayloadInt64();
  bool fits = true;
  // The limits belong to the column type: 255 fits a byte, while 256 and -1 do not; 32767 fits a
  // small integer, 32768 does not. Types not listed take the full 64 bits.
  switch (ResultType) {
    case kColumnByte: fits = whole >= 0 && whole <= UINT8_MAX; break;
    case kColumnSmallInt: fits = whole >= INT16_MIN && whole <= INT16_MAX; break;
    case kColumnLongInt: fits = whole >= INT32_MIN && whole <= INT32_MAX; break;
    default: break;
  }
  if (!fits) RaiseExpressionError(kMsgValueOutOfAllowedRange, "");
}

void TSqlCastFunction::GetSqlText(std::u16string& text) const {
  text += u"CAST(";
  if (!arguments_.empty()) arguments_[0]->GetSqlText(text);
  std::string name;
  TSqlParser::SqlTypeName(target_->SqlType, name);
  text.append(u" AS ").append(AnsiToWide(name));
  // The length is written only for the character types; for others Size has no meaning, and
  // brackets would change the statement when it is parsed again.
  if (target_->HasSize()) text.append(u"(").append(AnsiToWide(std::to_string(target_->Size))).append(u")");
  text += u')';
}

void TSqlCastFunction::GetScriptText(std::u16string& text) const {
  text += u'(';
  if (!arguments_.empty()) arguments_[0]->GetScriptText(text);
  // The engine language casts to its own types, not to column types, so the length of the target
  // does not appear in this text.
  text.append(u" AS ").append(EasyTypeToStr(ColumnTypeToEasyType(target_->ColumnType())));
  text += u')';
}

// ---------------------------------------------------------------------------
// User aggregates

TSqlUserAggregate::TSqlUserAggregate(uint8_t resultType, uint16_t classId) : classId_(classId) {
  ResultType = resultType;
  // An aggregate that has run over no rows gives NULL.
  QlbVarSetNull(value_);
}

TSqlUserAggregate::~TSqlUserAggregate() {
  // The object lives in the solver and belongs to this node alone, which is why the copy
  // constructor does not take over the handle: two nodes with one handle would free it twice. The
  // solver must still exist at this point.
  if (objectHandle_ != 0 && solver_ != nullptr) solver_->FreeObject(objectHandle_);
}

// A copy makes an object of its own when it first runs a member.
TSqlUserAggregate::TSqlUserAggregate(const TSqlUserAggregate& other)
    : TQlbFunction(other), classId_(other.classId_), variable_(other.variable_), value_(other.value_) {}

std::unique_ptr<TQlbFunction> TSqlUserAggregate::Clone() const {
  return std::unique_ptr<TQlbFunction>(new TSqlUserAggregate(*this));
}

bool TSqlUserAggregate::Equals(const TQlbFunction& other) const {
  const auto* aggregate = dynamic_cast<const TSqlUserAggregate*>(&other);
  // Two aggregates may have the same arguments and still be of different classes, so the class id
  // decides first.
  return aggregate != nullptr && aggregate->classId_ == classId_ && TQlbFunction::Equals(other);
}

void TSqlUserAggregate::AppendText(std::u16string& text, bool sql) const {
  const TEasyObjectClass* objectClass = TEasyObjectClasses::GetClass(classId_);
  if (objectClass != nullptr) text += AnsiToWide(objectClass->Name());
  // The class's registered name is followed by the arguments. Prepare compiles the engine form of
  // this text, so it has to be a valid call in that language.
  AppendArgumentTexts(text, sql);
}

void TSqlUserAggregate::GetSqlText(std::u16string& text) const { AppendText(text, true); }

void TSqlUserAggregate::GetScriptText(std::u16string& text) const { AppendText(text, false); }

void TSqlUserAggregate::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  TQlbFunction::Prepare(context, options, resolver);
  // Cleared first, so that a Prepare that fails, or one for another context, does not leave the
  // variable of an earlier one in use.
  variable_ = nullptr;
  TQlbLocalSession* session = context.Session();
  TQlbServices* services = session != nullptr ? session->Services() : nullptr;
  std::u16string text;
  AppendText(text, false);
  if (services == nullptr || services->Coder() == nullptr || solver_ == nullptr) {
    RaiseExpressionError(kMsgUnknownIdentifier, WideToAnsi(text));
  }
  // The engine language keeps one variable per class and argument code.
  std::string code;
  TQlbRelationSet used{};
  const TQlbResult compiled =
      services->Coder()->CompileCondition(0, static_cast<uint16_t>(context.CurrentSlot()), code, used, text);
  if (compiled < 0) RaiseExpressionError(EQlbEngine::kAlreadyRecorded, "");
  auto* variables = dynamic_cast<TQlbVariables*>(&services->Variables());
  // A call that is nothing but such a variable compiles to three bytes: the variable code and a
  // 16-bit number, low byte first. The bytes 0x34 and 0x12 give 0x1234. Any other code means that
  // the text was not a user aggregate, and variable_ stays null.
  if (variables != nullptr && code.size() == 3 && static_cast<uint8_t>(code[0]) == kCodeVariable) {
    const auto number = static_cast<uint16_t>(static_cast<uint8_t>(code[1]) | (static_cast<uint8_t>(code[2]) << 8));
    variable_ = dynamic_cast<TQlbUserAggregate*>(variables->GetVariable(number));
  }
  if (variable_ == nullptr) RaiseExpressionError(kMsgTypeMismatch, WideToAnsi(text));
}

// Runs one of the two members on this node's object: the calculation for a row, or the reset for a
// new group. The variable supplies the code and the relation slot, the object handle the state, so
// several nodes can share one variable.
TQlbVariant TSqlUserAggregate::RunMember(bool calculate) {
  Precondition(variable_ != nullptr && solver_ != nullptr, "SQL user aggregate used before Prepare");
  TQlbSolver& solver = *solver_;
  // The object is created at the first run and then kept from group to group; a node that is
  // prepared but not run costs none.
  if (objectHandle_ == 0) {
    objectHandle_ = solver.CreateObject(classId_);
    if (objectHandle_ == 0) RaiseExpressionError(kMsgNotEnoughMemory, "");
  }
  TQlbVariant value;
  int32_t position = 1;
  uint16_t level = 0;
  solver.ClearErrorText();
  const std::string& code = calculate ? variable_->CalculateCode() : variable_->ResetCode();
  int16_t error = 0;
  {
    // The class's members run as the engine language runs them for its own
    // aggregates: with full evaluation.
    const TFullEvaluation full(solver);
    error = solver.Execute(variable_->RelationSlot, code, position, kFullEvaluationMode, value, level,
                           objectHandle_);
  }
  if (error > 0) RaiseEngineError(error, solver.ErrorText());
  return value;
}

void TSqlUserAggregate::Evaluate(TQlbVariant& value, int16_t& /*level*/) {
  Precondition(variable_ != nullptr, "SQL user aggregate evaluated before Prepare");
  // Hands out the value of the last calculation. No member runs here, so reading the result
  // several times does not change the state.
  QlbVarAssign(value, value_);
}

void TSqlUserAggregate::ResetAggregates() {
  if (variable_ == nullptr) return;
  RunMember(false);
  // What the reset member returns is not used: until the first row of the new group the value is
  // NULL.
  QlbVarSetNull(value_);
}

void TSqlUserAggregate::AccumulateAggregates() {
  if (variable_ == nullptr) return;
  // The calculate member returns the result so far, which replaces the one before; the running
  // state itself is in the object. Before Prepare the call does nothing.
  value_ = RunMember(true);
}

// ---------------------------------------------------------------------------
// PICK

TSqlPickFunction::TSqlPickFunction(std::unique_ptr<TQlbSearchCondition> condition)
    : TSqlStdFunction(kSqlFnPick), condition_(std::move(condition)) {}

TSqlPickFunction::~TSqlPickFunction() = default;

// Both the accumulators and the condition are copied. The condition is used without a test in the
// other methods too, so a node must be made with one.
TSqlPickFunction::TSqlPickFunction(const TSqlPickFunction& other)
    : TSqlStdFunction(other), condition_(other.condition_->CreateCopy()) {}

std::unique_ptr<TQlbFunction> TSqlPickFunction::Clone() const {
  return std::unique_ptr<TQlbFunction>(new TSqlPickFunction(*this));
}

void TSqlPickFunction::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  // The argument is prepared too: the accumulator reads it.
  TSqlStdFunction::Prepare(context, options, resolver);
  // The condition is resolved against the same context as the argument, so both read the same
  // current row when the group is accumulated.
  condition_->Prepare(context, options, resolver);
}

void TSqlPickFunction::Accept(TQlbSyntaxNodeVisitor& visitor) {
  TQlbFunction::Accept(visitor);
  // Without this, a visitor would see the argument but not the columns that only the condition
  // reads.
  condition_->Accept(visitor);
}

void TSqlPickFunction::AccumulateAggregates() {
  // The condition is tested before the argument is evaluated, so a row that fails it cannot raise
  // an error from the argument. A row that passes but whose argument is NULL leaves the earlier
  // value in place.
  if (arguments_.empty() || !condition_->IsTrue()) return;
  int16_t level = 0;
  if (EvaluateArguments(level)) TSqlStdFunction::Accumulate(values_[0]);
}

void TSqlPickFunction::AccumulateAggregateInto(TQlbAggregateState& state) {
  // Repeats the condition test, because the standard version knows nothing of it and would take
  // the row in.
  if (arguments_.empty() || !condition_->IsTrue()) return;
  int16_t level = 0;
  if (EvaluateArguments(level)) AccumulateTo(values_[0], state.Value, state.Count, state.Kept);
}

void TSqlPickFunction::GetSqlText(std::u16string& text) const {
  text += u"PICK(";
  if (!arguments_.empty()) arguments_[0]->GetSqlText(text);
  text += u" FROM ";
  condition_->GetSqlText(text);
  text += u')';
}

void TSqlPickFunction::GetScriptText(std::u16string& text) const {
  text += u"PICK(";
  if (!arguments_.empty()) arguments_[0]->GetScriptText(text);
  text += u", ";
  condition_->GetScriptText(text);
  text += u')';
}

// ---------------------------------------------------------------------------
// CASE

namespace {

// Collects the qualifiers of every column a condition reads.
class TQualifierCollector : public TQlbSyntaxNodeVisitor {
 public:
  explicit TQualifierCollector(TQlbQualifiers& qualifiers) : qualifiers_(qualifiers) {}
  void Visit(TQlbSyntaxNode& node) override {
    // Only simple factors are asked. The visitor reaches nested ones by itself, as Accept leads it
    // through the whole condition.
    if (auto* factor = dynamic_cast<TQlbSimpleFactor*>(&node)) factor->GetQualifiers(qualifiers_);
  }

 private:
  TQlbQualifiers& qualifiers_;
};

}  // namespace

TQlbSqlCaseOperation::TQlbSqlCaseOperation() = default;

TQlbSqlCaseOperation::~TQlbSqlCaseOperation() = default;

TQlbSqlCaseOperation::TQlbSqlCaseOperation(const TQlbSqlCaseOperation& other) : TQlbFactor(other) {
  // Conditions and results are owned by the node and copied in order: the condition at place n
  // belongs to the result at place n, and an ELSE is one more result at the end.
  for (const auto& condition : other.conditions_) conditions_.push_back(condition->CreateCopy());
  for (const auto& result : other.results_) results_.push_back(result->CreateCopy());
}

std::unique_ptr<TQlbFactor> TQlbSqlCaseOperation::Clone() const {
  return std::unique_ptr<TQlbFactor>(new TQlbSqlCaseOperation(*this));
}

void TQlbSqlCaseOperation::AddCondition(std::unique_ptr<TQlbSearchCondition> condition) {
  conditions_.push_back(std::move(condition));
}

void TQlbSqlCaseOperation::AddResult(std::unique_ptr<TQlbExpression> result) { results_.push_back(std::move(result)); }

void TQlbSqlCaseOperation::GetQualifiers(TQlbQualifiers& qualifiers) const {
  // The conditions' columns count too: the value depends on them.
  TQualifierCollector collector(qualifiers);
  for (const auto& condition : conditions_) condition->Accept(collector);
  for (const auto& result : results_) result->GetQualifiers(qualifiers);
}

void TQlbSqlCaseOperation::RenameQualifier(std::string_view oldName, std::string_view newName) {
  for (auto& condition : conditions_) condition->RenameQualifier(oldName, newName);
  for (auto& result : results_) result->RenameQualifier(oldName, newName);
}

void TQlbSqlCaseOperation::Accept(TQlbSyntaxNodeVisitor& visitor) {
  // The node itself comes first, then what it contains, so a visitor meets a CASE before its
  // parts.
  visitor.Visit(*this);
  for (auto& condition : conditions_) condition->Accept(visitor);
  for (auto& result : results_) result->Accept(visitor);
}

void TQlbSqlCaseOperation::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  for (auto& condition : conditions_) condition->Prepare(context, options, resolver);
  // The type is worked out anew, so that preparing a second time does not compare the results with
  // the type of the first time.
  Type = kSqlTypeUnknown;
  TQlbLocalSession* session = context.Session();
  TQlbSolver* solver = session != nullptr ? session->Solver() : nullptr;
  for (auto& result : results_) {
    result->Prepare(context, options, resolver);
    // A NULL result fits any type.
    if (result->Type == kSqlTypeUnknown || result->Type == kSqlTypeNull) continue;
    // The first result with a known type sets the type of the CASE; the later ones only have to be
    // compatible with it. With THEN NULL, THEN 2 the NULL is passed over and 2 decides.
    if (Type == kSqlTypeUnknown) {
      Type = result->Type;
      continue;
    }
    const TEasyType wanted = EasyTypeOfCode(Type);
    const TEasyType given = EasyTypeOfCode(result->Type);
    // Equal engine types need no solver. If they differ and there is none to ask, the types count
    // as incompatible.
    if (wanted != given && (solver == nullptr || !solver->TypesCompatible(wanted, given, true))) {
      RaiseExpressionError(kMsgTypeMismatch, TypeName(result->Type) + "->" + TypeName(Type));
    }
  }
}

void TQlbSqlCaseOperation::Evaluate(TQlbVariant& value, int16_t& level) {
  // The value depends on every condition tried and on the result taken, so
  // the level rises to theirs.
  size_t chosen = conditions_.size();
  // The conditions are tried in the order written and the loop ends at the first true one, so
  // later conditions are not evaluated. One that is unknown counts as not fulfilled.
  for (size_t n = 0; n < conditions_.size(); ++n) {
    TQlbLevelPair pair;
    const uint8_t truth = conditions_[n]->EvaluateChain(pair);
    // Each outcome has its own level: Hi for true, Lo for false, the smaller of the two for
    // unknown. kLevelNever does not raise the level.
    const int16_t decided = truth == kTruthTrue    ? pair.Hi
                            : truth == kTruthFalse ? pair.Lo
                                                   : std::min(pair.Lo, pair.Hi);
    if (decided != kLevelNever && decided > level) level = decided;
    if (truth == kTruthTrue) {
      chosen = n;
      break;
    }
  }
  // If no condition was true, chosen equals the number of conditions, which is just the place of
  // the ELSE result. With two conditions and three results, results_[2] is taken; with two results
  // the index lies outside and the value is NULL.
  if (chosen < results_.size()) {
    results_[chosen]->Evaluate(value, level);
  } else {
    QlbVarSetNull(value);
  }
  // The sign belongs to the whole CASE, so it is applied after the choice, to whichever result was
  // taken.
  if (Sign == kMinus) NegateSqlValue(value);
}

void TQlbSqlCaseOperation::GetSqlText(std::u16string& text) const {
  if (Sign == kMinus) text += u'-';
  if (Sign == kPlus) text += u'+';
  text += u"CASE";
  for (size_t n = 0; n < conditions_.size(); ++n) {
    text += u" WHEN ";
    conditions_[n]->GetSqlText(text);
    text += u" THEN ";
    if (n < results_.size()) results_[n]->GetSqlText(text);
  }
  if (HasElse()) {
    text += u" ELSE ";
    results_.back()->GetSqlText(text);
  }
  text += u" END";
}

void TQlbSqlCaseOperation::GetScriptText(std::u16string& text) const {
  // The language's sign refuses a NULL; its subtraction gives NULL, as
  // SQL's sign does.
  const bool subtracted = Sign == kMinus && TQlbSqlFaithfulScript::Active();
  if (subtracted) {
    text += u"+(0 - ";
  } else if (Sign == kMinus) {
    text += u'-';
  }
  if (Sign == kPlus) text += u'+';
  for (size_t n = 0; n < conditions_.size(); ++n) {
    // SQL's list of branches becomes nested calls, each one the third argument of the call before:
    // two branches and no ELSE give Choice(Sel(c1), r1, Choice(Sel(c2), r2, NULL)).
    text += u"Choice(Sel(";
    conditions_[n]->GetScriptText(text);
    text += u"), ";
    if (n < results_.size()) results_[n]->GetScriptText(text);
    text += u", ";
  }
  if (HasElse()) {
    results_.back()->GetScriptText(text);
  } else {
    text += u"NULL";
  }
  // One bracket for each Choice opened in the loop. The bracket of the subtraction must come after
  // them, as it encloses the whole expression.
  text.append(conditions_.size(), u')');
  if (subtracted) text += u')';
}

}  // namespace qlb
