// The base half of the engine language's compiler: the coder's fields, the
// token scanner that the expression grammar is driven by, the quoted-string
// reader and the two bracket matchers that the character-level compiler
// uses. The compiler derives from it and supplies the face's operations;
// code is written with QlbCode's emitters into `Code` or into a nested code.
// It calls the foundation's character classes and folding comparison.
//
// Positions are 1-based. The scanner never raises: its errors are negated
// engine message numbers (the bracket matchers return them positive), and
// `ErrorDetail` holds the text for the message's "%s".
//
// Token kinds of NextToken (operators are already the byte the code string
// uses for them):
//   0    end of the source (also after "..", which starts a comment)
//   2    identifier that is no keyword
//   3    name after "$", or a name in "{" and "}"
//   4    number: digits, ".", ":" and "_" as written
//   65   string literal, or "^" and a letter (a control character)
//   33 40 41 42 43 45 47 59 91 92 93 95 125 126   the character itself
//   44   "," "&" and, und      46 "."     58 ":"      72 "@"
//   92   also or, oder         126 also not, nicht    127 von, from
//   128  "<"     129 "<=" bis, upto      130 "="     131 "<>" "><" "#"
//   132  ">="    133 ">"     134 "|" hat, enthält, has
//   135  "?" wie, like       136 ähnlich, similar     138 in
//   253  ":="
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbVariant.h"
#include "script/QlbCode.h"

namespace qlb {

class TQlbEngine;
class TQlbRelation;
struct TIndexDescription;

enum TCoderTokenKind : uint8_t {
  ckEnd = 0,
  ckIdentifier = 2,
  ckQuotedName = 3,
  ckNumber = 4,
  ckString = 65,
};

// The coder's character classes, decided on the whole UTF-16 unit: a unit
// above 255 is never a blank, a digit or a letter, whatever its low byte.
bool IsCoderBlank(char16_t c);  // space, tab, CR, LF
bool IsCoderDigit(char16_t c);
// A name starts with "A" to "Z" (the caller upper-cases), "Ä", "Ö" or "Ü".
bool IsCoderNameStart(char16_t upper);

// The deepest bracket nesting the matchers accept.
constexpr int kMaxBracketDepth = 100;

class TQlbCoderBase : public TQlbCoder {
 public:
  // Resolves a name written after "@" to a number; 0 for none.
  using TAtNameHook = std::function<uint16_t(std::u16string_view name)>;

  // Reads the next token into kind, text and start. 0 or a negated engine
  // error (-41, -45); after an error the kind is 0, so a loop over the
  // tokens ends.
  TQlbResult NextToken();
  // Takes the source and the start position, clears the code and the used
  // relations, sets the current relation and reads the first token.
  TQlbResult StartScan(uint16_t currentRelation, std::u16string_view source, int32_t startPosition);
  // The position is at the opening quote; a doubled quote inside stands for
  // one. 0 with the position after the closing quote, or -41 with the detail
  // the rest of the source from the opening quote.
  TQlbResult ReadQuotedString(std::u16string_view source, int32_t& position, std::u16string& text);
  // The position is at an opening bracket; it moves past the bracket that
  // closes it, quotes and "^" pairs skipped. 0; 41 with the expected closing
  // character as detail for an unclosed or wrongly closed bracket or quote;
  // 60 for brackets nested deeper than kMaxBracketDepth.
  TQlbResult MatchBrackets(std::string_view source, int32_t& position);
  TQlbResult MatchBracketsWide(std::u16string_view source, int32_t& position);

  TAtNameHook AtNameHook;
  std::u16string Source;
  int32_t Position = 1;
  uint8_t TokenKind = ckEnd;
  std::u16string TokenText;
  int32_t TokenStart = 1;
  std::u16string ErrorDetail;
  TQlbCode Code;
  TQlbRelationSet UsedRelations;
  uint16_t CurrentRelation = 0;
  TQlbRelationSet LinkRelations;
  // The module procedure being compiled (0: none); variables made during the
  // compile become its declarations.
  uint8_t CurrentProcedure = 0;
  // Set: a reference to a defined variable adds its definition's tables to
  // the used relations.
  uint8_t CollectDefinitions = 1;
  // The name of the first built-in compiled since it was last cleared whose
  // value a second call need not repeat; empty for none.
  std::string UnrepeatableBuiltin;

 private:
  template <typename Char>
  TQlbResult MatchBracketsT(std::basic_string_view<Char> source, int32_t& position);
  TQlbResult Fail(TQlbResult error, std::u16string detail);
  void ReadIdentifier();
  void ReadNumber();
};

// The compiler of the engine language: the character-level compiler that
// tables, conditions and cursors call, and the token-level expression grammar
// it switches to inside argument lists (and that SQL enters at
// ParseAdditive). One per session; re-entrant on the session's thread, since
// statement arguments and "in" lists compile nested texts.
//
// Errors inside a compile are kept positive in `Error` with `ErrorDetail`;
// the grammar's routines return them negated. A compile reports the first one
// and returns it negated.
class TQlbCoreCoder : public TQlbCoderBase {
 public:
  // Asks whether a module of that name exists.
  using TModuleHook = std::function<bool(std::u16string_view name)>;
  // Told when an ExecMacro argument has been compiled.
  using TModuleEndHook = std::function<void()>;

  // Compiles for the engine's session of the number.
  TQlbCoreCoder(TQlbEngine& engine, uint16_t sessionNumber);

  void ReportError(int16_t error, std::string_view detail, uint16_t position, std::u16string_view source) override;
  int32_t FindExternalFunction(std::string_view name) override;
  TQlbResult ParseBackslashLevel() override;
  TQlbResult ParseAdditive() override;
  TQlbResult ParseReference() override;
  bool SameCondition(uint16_t relationSlot, std::string_view first, std::string_view second) override;
  TQlbResult Compile(uint16_t classId, uint16_t relationSlot, const TQlbRelationSet& allowed, std::string& code,
                     TQlbRelationSet& used, std::u16string_view source, int32_t& position) override;
  TQlbResult CompileCondition(uint16_t classId, uint16_t relationSlot, std::string& code, TQlbRelationSet& used,
                              std::u16string_view source) override;
  // Index descriptions (QlbParse_index.cpp): the items of "Name:20, -Date",
  // or "(expression)" whose code runs once to learn its type. The lists take
  // only the table itself; the short one has room for 10 items or a text of
  // 39 characters.
  TQlbResult ParseIndexDescription(std::string_view text, uint16_t tableSlot, TIndexDescription& description,
                                   const TQlbRelationSet& allowed) override;
  TQlbResult CompileIndexDescription(std::string_view text, uint16_t tableSlot,
                                     std::span<uint8_t, kIndexFieldsBytes> list) override;
  TQlbResult CompileShortIndexDescription(std::string_view text, uint16_t tableSlot,
                                          std::span<uint8_t, kShortIndexFieldsBytes> list) override;
  uint16_t CurrentType() override;
  // The display text of the code (at most 255 units); tokens whose operands
  // the code cuts short end it. The text position of a target inside an
  // embedded code (224) is relative to that code's own text.
  void CodeToText(uint16_t classId, std::string_view code, int32_t startPosition, int32_t targetPosition,
                  int32_t& textPosition, std::u16string& text) override;
  // Records the error with the code's text as context and the text position
  // of the code position, unless a context is recorded already.
  void ReportCodeError(int16_t error, std::string_view detail, uint8_t level, uint16_t classId,
                       std::string_view code, int32_t codePosition) override;

  // The grammar's argument list with the current token at "(": "(" [ additive
  // { "," additive } ] ")"; the token after ")" is current.
  TQlbResult ParseArgumentList();
  // Choice's alternatives with the current token at "(": the table, the
  // argument code and a 0 byte; the token after ")" is current.
  TQlbResult ParseChoiceList();
  // The grammar's argument list read from the source at `position` (at the
  // "("), written into the code; the position moves past the ")". For the
  // character-level compiler's member and procedure calls.
  TQlbResult CompileArgumentList(int32_t& position);

  TQlbEngine& Engine;
  uint16_t SessionNumber;
  uint8_t InheritedEnumContext = 0;
  uint16_t EnumTable = 0;
  uint16_t EnumColumn = 0;
  // The type of the value compiled last; the class of a following ".".
  TEasyType CurrentEasyType = 0;
  TModuleHook ModuleHook;
  TModuleEndHook ModuleEndHook;

  // State of the compile in progress.
  int16_t Error = 0;
  uint8_t EnumContext = 0;
  uint16_t ClassId = 0;
  TQlbRelationSet AllowedRelations;
  // Open relations a compile of stored code may not reach: a name of theirs
  // is refused with 34, not taken as unknown. Kept across nested compiles.
  TQlbRelationSet WithheldRelations{};
  // A "Table(" context: the current relation is the table until the
  // compile reaches the range's closing parenthesis, then the previous one.
  struct TTableContext {
    int32_t End;  // position of the closing ")"
    uint16_t PreviousRelation;
  };
  std::vector<TTableContext> TableContexts;
  // Compiles in progress: above 1 inside a nested compile.
  int32_t CompileDepth = 0;

  // Sets the compile's error (positive) and detail, unless one is set.
  void SetCompileError(int16_t error, std::u16string_view detail);

 private:
  TQlbResult ParseAndLevel();
  TQlbResult ParseNotLevel();
  TQlbResult ParseComparison();
  TQlbResult ParseTerm();
  TQlbResult ParseFactor();
  TQlbResult ParseNamedFactor();
  TQlbResult ParsePostfix();
  TQlbResult ParseAssignment();
  TQlbResult ParseBuiltinCall(bool& taken);
  TQlbResult ParseAggregate(bool& taken);
  TQlbResult ParseOleMember();
  TQlbResult ParseOperandWithSkip(TQlbResult (TQlbCoreCoder::*operand)());
  TQlbResult GrammarFail(int16_t error, std::u16string_view detail);
  void CompileLoop();
  void CompilePrintFormat(char16_t c);
  void CompileDateLiteral(char16_t c);
  void CompileNumber();
  void CompileOpenBracket();

 public:
  // Name resolution, statement arguments and definitions.

  // The names of the character-level compiler. The source is `Source`; each
  // writes the name's tokens and sets `Error` when it fails.
  // An identifier at the position (read with "." as a name character): name
  // resolution's order; the position moves past what was taken (back to a
  // "." that follows a simple name). Nothing takes it: 50.
  void ResolveName(int32_t& position);
  // The name after "$" or inside braces: column or link path, table,
  // variable; none: 50.
  void ResolveQuotedName(std::u16string_view name);
  // The identifier at the position after ".": a member of the current type
  // (script member, then automation member); neither: 50.
  void ResolveMember(int32_t& position);

  // The factor's resolver entry. The current token (kind 2, or 3 for
  // kFieldReference) is the name. 0: taken, the name's tokens are written,
  // `CurrentEasyType` set and the current token is the first one after what
  // the resolver read (after the name, after a link path's last column);
  // kNameNotTaken: the resolver does not know the name and wrote nothing;
  // else a negated error of the grammar's numbering.
  enum TFactorResolver : uint8_t {
    frMember,            // a member of the current object: 182/183 n
    frScriptProcedure,   // a procedure of a module class: 232 n
    frVariable,          // 255 n, or 251 n dims for an array
    frDefinedProcedure,  // a procedure a module defines: 223 n
    frFieldReference,    // table 69, column 185, link path 254
  };
  static constexpr TQlbResult kNameNotTaken = 1;
  TQlbResult ResolveFactorName(TFactorResolver resolver);

  // The statement or aggregate token just written (the last byte; 227 before
  // it for an aggregate): its argument from `Source` at the position.
  void CompileStatementArgument(int32_t& position);
  TEasyType AggregateResultType(uint8_t function, TEasyType argumentType, int16_t& error);
  TEasyType CodeResultType(uint16_t classId, std::string_view code, int16_t& error);
  // The user aggregate of the class whose name ended at the position.
  void CompileUserAggregate(uint16_t classId, int32_t& position);
  // The grammar's aggregate: the aggregate's two bytes (227, function) end
  // the code; they become the reference to the statistic variable of the
  // function, group and argument code. 0 or a negated error.
  TQlbResult EmitAggregateVariable(uint8_t function, uint16_t group, std::string_view argumentCode,
                                   const TQlbRelationSet& argumentRelations);

  uint16_t DeclareVariable(uint16_t tableSlot, std::string_view line, int16_t& error,
                           TQlbRelationSet& relations) override;
  void ParseVariableAssignment(uint16_t tableSlot, std::string_view line, TSourceVarRec& record) override;

  // What the resolvers read: the session, its variable store and solver
  // (none while the session is gone), the strict flag, an open table.
  class TQlbLocalSession* ResolverSession() const;
  class TQlbVariables* ResolverVariables() const;
  TQlbSolver* ResolverSolver() const;
  bool StrictNames() const;
  class TQlbRelation* OpenTable(int32_t slot) const;
  // The slot of a table of that name in the allowed relations; 0 when none.
  int32_t AllowedTableByName(std::string_view name) const;
  // Whether the name is that of a withheld relation, or of a column of one.
  bool WithheldTableByName(std::string_view name) const;
  bool WithheldColumnName(std::string_view name) const;
  bool ResolveEnumInContext(std::string_view name);
  bool ResolveVariable(std::string_view name);
  bool ResolveDefinedProcedure(std::string_view name);
  // A column or link path; `taken` says whether the name was one. 0 or a
  // positive error (the grammar's numbering or the compiler's).
  int16_t ResolveFieldPath(std::u16string_view dottedName, bool grammarNumbering, bool& taken);
  bool ResolveTable(std::string_view name, int32_t position);
  bool ResolveEnumAnywhere(std::string_view name);
  bool ResolveObjectMember(std::u16string_view name, int32_t& position);
  bool ResolveOleMember(std::u16string_view name, int32_t& position);
  // Compiles a "(" argument list when one follows; false after an error.
  bool FollowArguments(int32_t& position);
  // The description of the table slot into the list, whose size gives its
  // number of descriptors; `textRoom` is the longest expression text it takes.
  TQlbResult CompileIndexList(std::string_view text, uint16_t tableSlot, std::span<uint8_t> list,
                              int32_t textRoom);
  TQlbResult ParseIndexExpression(std::string_view text, uint16_t tableSlot, TQlbRelation& relation,
                                  TIndexDescription& description, const TQlbRelationSet& allowed);
  TQlbResult ParseIndexColumns(std::string_view text, uint16_t tableSlot, TIndexDescription& description,
                               const TQlbRelationSet& allowed);
  // Compiles an index description's source with definitions not collected.
  TQlbResult CompileIndexSource(std::string_view source, uint16_t tableSlot, const TQlbRelationSet& allowed,
                                std::string& code);
  // Records the error in the session; the negated error.
  TQlbResult IndexError(int16_t error, std::string_view detail);
  // Notes a compiled built-in that may not repeat its value (see
  // UnrepeatableBuiltin).
  void NoteBuiltin(uint8_t category, uint8_t number);
  // Runs code once in mode 0 for the current relation: 0 or a positive error
  // with the solver's detail in ErrorDetail.
  int16_t RunOnce(std::string_view code, TQlbVariant& result);
  // The statistic variable of an aggregate, made when missing. 0 or a
  // positive error.
  int16_t StatisticVariable(uint8_t function, uint16_t group, std::string_view argumentCode,
                            const TQlbRelationSet& argumentRelations, uint16_t& number);
};

// What ParseIndexDescription builds: up to 256 items, the first empty one
// ending them; or, in the expression form, one item marked kExpression and
// the text between the outer parentheses.
struct TIndexDescription {
  static constexpr uint16_t kDescending = 0x8000;
  static constexpr uint16_t kVariable = 0x4000;
  static constexpr uint16_t kExpression = 0xFFFF;

  struct TItem {
    uint16_t TableSlot = 0;
    // Column number, or variable number with kVariable; kDescending added.
    uint16_t FieldWord = 0;
    uint16_t KeyLength = 0;
    uint8_t ColumnType = 0;
  };

  std::array<TItem, kIndexFieldCount> Items{};
  std::string ExpressionText;

  void Clear() { *this = TIndexDescription{}; }
  bool IsExpression() const { return Items[0].FieldWord == kExpression; }
  // The items before the first empty one.
  int32_t Count() const;
};

// The record a variable definition line is parsed into.
struct TSourceVarRec {
  std::string Name;
  std::string Code;
  // Scan position in the line; after a compile error, the error's position.
  int32_t Position = 1;
  TEasyType Type = 0;
  // The existing variable of that name, or 0.
  uint16_t VariableNumber = 0;
  TQlbRelationSet Relations{};
  int16_t CompileError = 0;
  int16_t RunError = 0;
  TQlbVariant Value;
};

}  // namespace qlb
