// The SQL parser: turns SQL text into the syntax trees of queries, data
// changes, schema statements, conditions and expressions. This module holds
// its scanning half: the parser's state, the character classes, the token
// codes and the scanner, the dialect's fixed vocabulary (keywords, column data
// types, SQL functions, token descriptions, operators, table encryption
// names), lookups over it, and the two exceptions every scanning and parsing
// error is raised as. The statement layer, the cursor filter and the SQL kind
// of table calculations and conditions create parsers; column definitions and
// the CAST node use only the lookups.
//
// Text is UTF-16. Positions are 1-based. Rows count line feeds, so a text with
// CR LF line ends reports the same rows and columns as one with LF alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbErrors.h"

namespace qlb {

class TQlbExpression;
class TQlbFactor;
class TQlbFunction;
class TQlbBooleanFactor;
class TQlbBooleanTerm;
class TQlbLocalSession;
class TQlbSearchCondition;
class TQlbSqlCommand;
class TQlbSqlQuery;
class TQlbSqlSelectElement;
class TQlbSqlSelectExpression;
class TQlbSqlSortSpecification;
class TQlbSqlTableExpression;
class TQlbSqlTablePrimitive;
class TQlbSqlTableReference;
class TQlbSqlTableTerm;
class TQlbTerm;

// Token codes (0..112 dense); the six token classes are named here, the
// keywords and operators through the tables (TSqlParser::TokenText).
enum : uint8_t {
  kTokAction = 0, kTokAdd = 1, kTokAll = 2, kTokAlter = 3, kTokAnd = 4, kTokAny = 5, kTokAs = 6, kTokAsc = 7,
  kTokStar = 8, kTokAt = 9, kTokBetween = 10, kTokBoth = 11, kTokBy = 12, kTokCascade = 13, kTokCase = 14,
  kTokCheck = 15, kTokColumn = 16, kTokComma = 17, kTokConstraint = 18, kTokContains = 19, kTokContaining = 20,
  kTokCorresponding = 21, kTokCreate = 22, kTokDat = 23, kTokDataType = 24, kTokDefault = 25, kTokDelete = 26,
  kTokDesc = 27, kTokDictionary = 28, kTokDistinct = 29, kTokDiv = 30, kTokSlash = 31, kTokDot = 32, kTokDrop = 33,
  kTokElse = 34, kTokEncryption = 35, kTokEnd = 36, kTokEndOfStatement = 37, kTokEqual = 38, kTokGreaterEqual = 39,
  kTokLessEqual = 40, kTokExcept = 41, kTokExclamation = 42, kTokExists = 43, kTokFalse = 44, kTokFor = 45,
  kTokForeign = 46, kTokFrom = 47, kTokFull = 48, kTokFulltextIndex = 49, kTokGroup = 50, kTokGreater = 51,
  kTokHas = 52, kTokHaving = 53, kTokIdentifier = 54, kTokIn = 55, kTokIndex = 56, kTokInner = 57, kTokInsert = 58,
  kTokIntersect = 59, kTokInto = 60, kTokIs = 61, kTokJoin = 62, kTokKey = 63, kTokLanguage = 64, kTokLeading = 65,
  kTokOpen = 66, kTokLeft = 67, kTokLess = 68, kTokLevel = 69, kTokLike = 70, kTokMinus = 71, kTokMod = 72,
  kTokModify = 73, kTokNo = 74, kTokNot = 75, kTokNotEqual = 76, kTokNull = 77, kTokNumber = 78, kTokOn = 79,
  kTokOr = 80, kTokOrder = 81, kTokOuter = 82, kTokParameter = 83, kTokPassword = 84, kTokBar = 85, kTokPlus = 86,
  kTokPrecision = 87, kTokPrimary = 88, kTokRaster = 89, kTokName = 90, kTokReferences = 91, kTokRename = 92,
  kTokRight = 93, kTokClose = 94, kTokSelect = 95, kTokSemicolon = 96, kTokSet = 97, kTokSome = 98, kTokStep = 99,
  kTokString = 100, kTokTable = 101, kTokThen = 102, kTokTo = 103, kTokTop = 104, kTokTrailing = 105,
  kTokTrue = 106, kTokUnion = 107, kTokUnique = 108, kTokUpdate = 109, kTokValues = 110, kTokWhen = 111,
  kTokWhere = 112,
};

// A scanning or parsing error at a token. The message is "SQL syntax error at
// row R, column C: " and the engine message filled with the argument.
class ESqlParser : public EvrException {
 public:
  ESqlParser(int32_t row, int32_t column, uint16_t errorCode, std::string argument, std::string lineText);

  int32_t Row;
  int32_t Column;
  uint16_t ErrorCode;
  std::string Argument;
  std::string LineText;
  int32_t LinePosition;

 protected:
  ESqlParser(std::string message, int32_t row, int32_t column, uint16_t errorCode, std::string argument,
             std::string lineText);
};

// A token other than the one the grammar needs: error 56 with the expected
// token's text as the argument.
class EQlbSqlUnexpectedToken : public ESqlParser {
 public:
  EQlbSqlUnexpectedToken(int32_t row, int32_t column, std::string expected, std::string found, std::string lineText);

  std::string FoundText;
};

class TSqlParser {
 public:
  // Character classes.
  static bool IsBlank(char16_t c);
  static bool IsNumberChar(char16_t c);
  static bool IsLetter(char16_t c);
  static bool IsIdentifierChar(char16_t c);

  // ----- lookups over the fixed tables
  // SQL type code of a column data type name (ASCII case ignored); 0 for none.
  static uint8_t SqlTypeByName(std::string_view name);
  // The first type name of the code; `name` is left as it is for none.
  static void SqlTypeName(uint8_t code, std::string& name);
  // The engine column type of an SQL type code; 255 for none.
  static uint8_t SqlTypeToColumnType(uint8_t code);
  // Function code of an SQL function name (ASCII case ignored); 0 for none.
  static uint8_t SqlFunctionByName(std::string_view name);
  // Position 0..34 of the function's entry; -1 for none.
  static int32_t SqlFunctionIndex(uint8_t code);
  static uint16_t SqlFunctionArgumentCount(int32_t index);
  // Keyword, else token description, else operator text of a code.
  static std::string TokenText(uint8_t code);
  // Encryption kind of a name of the ENCRYPTION option (ASCII case
  // ignored); -1 for none.
  static int32_t EncryptionKindByName(std::string_view name);
  // A built-in function of the engine language usable in SQL.
  static bool IsBuiltinFunction(std::string_view name, uint8_t& category, uint8_t& number);
  // A script class usable as an aggregate: its class id.
  static bool IsUserAggregate(std::string_view name, int32_t& classId);

  TSqlParser() = default;

  // Set before parsing.
  bool PositionalParameters = false;
  bool LocaleSeparator = false;
  std::u16string Text;

  void Start(TQlbLocalSession* session);
  void NextToken();
  // Raises the unexpected-token error unless the current token is `code`;
  // Expect then reads the next token.
  void Expect(uint8_t code);
  void Check(uint8_t code);
  // The current token must be an identifier, a quoted name or a string.
  void CheckName();
  void SaveState();
  void RestoreState();
  [[noreturn]] void RaiseUnexpected(uint8_t code);
  [[noreturn]] void RaiseError(uint16_t code, std::string_view argument);

  // ----- grammar (QlbSqlParser_expressions.cpp)
  // A value expression from the current token (Start first).
  std::unique_ptr<TQlbExpression> ParseExpression();
  // The current token must end the statement.
  void ExpectEnd();

  // ----- search conditions (QlbSqlParser_conditions.cpp)
  // Start, then a search condition; the caller checks the end (ExpectEnd).
  std::unique_ptr<TQlbSearchCondition> ParseCondition(TQlbLocalSession* session);
  // A search condition from the current token (WHERE, HAVING, ON, ...).
  std::unique_ptr<TQlbSearchCondition> ParseSearchCondition();

  // ----- queries and statements (QlbSqlParser_statements.cpp)
  // Start, then one statement and its ";" or the end.
  std::unique_ptr<TQlbSqlCommand> ParseStatement(TQlbLocalSession* session);
  // The statement from the current token; none at the end of the text.
  std::unique_ptr<TQlbSqlCommand> ParseNextStatement(TQlbLocalSession* session);

  // ----- data change and schema statements (QlbSqlParser_schema.cpp)
  // A statement of the kinds below from its first word; none for a query.
  std::unique_ptr<TQlbSqlCommand> ParseChangeOrSchemaStatement();

  // ----- sub-queries and CONTAINS (QlbSqlParser_subqueries.cpp)

  TQlbLocalSession* Session() const { return session_; }
  uint8_t Token() const { return token_; }
  const std::u16string& TokenString() const { return tokenText_; }
  int32_t TokenStart() const { return tokenStart_; }
  int32_t Position() const { return position_; }
  int32_t ParameterCount() const { return parameterCounter_; }

 private:
  struct TState {
    int32_t Position = 1;
    uint8_t Token = kTokEndOfStatement;
    std::u16string TokenText;
    int32_t TokenStart = 1;
    int32_t ParameterCounter = 0;  // a "?" read ahead is counted again
  };

  char16_t At(int32_t position) const { return Text[static_cast<size_t>(position - 1)]; }
  bool InText(int32_t position) const { return position >= 1 && position <= static_cast<int32_t>(Text.size()); }
  // Reads a string or quoted name whose opening character is at the
  // position; error 25 at the opening when it is never closed.
  void ReadQuoted(char16_t open);
  void ReadIdentifierRun(int32_t from);
  // Row, column and line text of a 1-based position.
  void Locate(int32_t position, int32_t& row, int32_t& column, std::string& lineText) const;
  [[noreturn]] void RaiseErrorAt(int32_t position, uint16_t code, std::string_view argument);

  std::unique_ptr<TQlbTerm> ParseTermChain();
  std::unique_ptr<TQlbFactor> ParseFactor();
  std::unique_ptr<TQlbFunction> ParseBuiltinCall(uint8_t category, uint8_t number);
  // The qualifier of "qualifier.column" as the tables know it.
  static std::u16string ReduceQualifier(std::u16string_view qualifier);

  // Parentheses and calls nest at most this deep: a text is no reason to run
  // out of stack.
  static constexpr int32_t kMaxNesting = 200;
  int32_t nesting_ = 0;

  TQlbLocalSession* session_ = nullptr;
  int32_t parameterCounter_ = 0;
  int32_t position_ = 1;
  std::u16string tokenText_;
  int32_t tokenStart_ = 1;
  uint8_t token_ = kTokEndOfStatement;
  TState saved_;

  // ----- search conditions: private members
  std::unique_ptr<TQlbBooleanTerm> ParseBooleanTerm();
  std::unique_ptr<TQlbBooleanFactor> ParseBooleanFactor();
  // The predicate after the left operand.
  std::unique_ptr<TQlbBooleanFactor> ParsePredicate(std::unique_ptr<TQlbExpression> left, bool negated);

  // ----- queries and statements: private members
  std::unique_ptr<TQlbSqlCommand> ParseOneStatement();
  std::unique_ptr<TQlbSqlQuery> ParseQuery();
  std::unique_ptr<TQlbSqlTableExpression> ParseQueryExpression();
  std::unique_ptr<TQlbSqlTableTerm> ParseQueryTerm();
  std::unique_ptr<TQlbSqlTablePrimitive> ParseQueryPrimary();
  std::unique_ptr<TQlbSqlSelectExpression> ParseSelectExpression();
  std::unique_ptr<TQlbSqlSelectElement> ParseSelectElement();
  std::unique_ptr<TQlbSqlTableReference> ParseTableReference();
  std::unique_ptr<TQlbSqlTableReference> ParseJoin(std::unique_ptr<TQlbSqlTableReference> left);
  std::unique_ptr<TQlbSqlSortSpecification> ParseSortSpecification();
  // [ALL] [CORRESPONDING [BY (columns)]] after a set operator.
  template <class TNode>
  void ParseSetOptions(TNode& node);
  void ParseColumnList(std::vector<std::string>& columns);
  std::string ParseAliasName();
  std::string ParseTableName();

  // ----- functions, CAST and CASE: private members
  // A call of a function of the dialect's function table; the current token
  // is its name.
  std::unique_ptr<TQlbFunction> ParseSqlFunctionCall(uint8_t code);
  // A call of a script class used as an aggregate; the current token is its
  // name.
  std::unique_ptr<TQlbFunction> ParseUserAggregateCall(int32_t classId);
  // "(" required arguments, up to `maximum` in all, ")"; nothing at all when
  // none is required.
  void ParseCallArguments(TQlbFunction& function, int32_t required, int32_t maximum);
  // The column-type production: a type name and what the type takes.
  std::unique_ptr<class TQlbSqlColumnDefinition> ParseColumnType();
  // CASE ... END, either form; the current token is CASE.
  std::unique_ptr<TQlbFactor> ParseCase(uint8_t sign);

  // ----- data change and schema statements: private members
  struct TTableOptions {
    int16_t Level = 0;
    int16_t EncryptionKind = -1;  // -1: ENCRYPTION not written
    std::u16string Password;
    std::u16string Language;
  };
  std::unique_ptr<TQlbSqlCommand> ParseDelete();
  std::unique_ptr<TQlbSqlCommand> ParseInsert();
  std::unique_ptr<TQlbSqlCommand> ParseUpdate();
  std::unique_ptr<TQlbSqlCommand> ParseCreateTable();
  std::unique_ptr<TQlbSqlCommand> ParseCreateIndex(bool unique);
  std::unique_ptr<TQlbSqlCommand> ParseCreateFulltextIndex();
  std::unique_ptr<TQlbSqlCommand> ParseAlterTable();
  std::unique_ptr<TQlbSqlCommand> ParseDrop();
  // ENCRYPTION, LANGUAGE, LEVEL and PASSWORD in any order; `options` holds
  // the defaults. A kind left at -1 (the table keeps its protection) takes no
  // password.
  void ParseTableOptions(TTableOptions& options);
  std::unique_ptr<class TQlbSqlColumnDefinition> ParseColumnDefinition();
  std::unique_ptr<class TQlbNamedDef> ParseKeyConstraint(const std::string& name);
  std::unique_ptr<class TQlbSqlCheckConstraint> ParseCheckConstraint(const std::string& name);
  std::unique_ptr<class TQlbNamedDef> ParseForeignKey(const std::string& name);
  // "(" names ")" of a key; each name is handed to `add`.
  template <class TAdd>
  void ParseKeyColumns(TAdd add);
  // The scanner's reading of a token, without the password mask.
  void ScanToken();
  // The token after PASSWORD: error texts show it as '***'. From its start
  // to its end, or to the line's end while it is being read.
  int32_t secretFrom_ = 0;
  int32_t secretTo_ = 0;
  bool IsSecret(int32_t position) const { return position >= secretFrom_ && position < secretTo_; }

  // ----- sub-queries and CONTAINS: private members
  // CONTAINS(search IN table.* | *); the current token is CONTAINS.
  std::unique_ptr<TQlbBooleanFactor> ParseContains(bool negated);
  // EXISTS (query); the current token is EXISTS.
  std::unique_ptr<TQlbBooleanFactor> ParseExists(bool negated);
  // The query of x IN (SELECT ...); the current token is SELECT. `factor`
  // holds the left operand and the negation.
  std::unique_ptr<TQlbBooleanFactor> ParseInSubQuery(std::unique_ptr<TQlbBooleanFactor> factor);
  // x op ALL | ANY | SOME (query); the current token is the quantifier.
  std::unique_ptr<TQlbBooleanFactor> ParseQuantifiedComparison(std::unique_ptr<TQlbBooleanFactor> factor);
  // x op ( ...: a query when one can be read after the parenthesis, else a
  // parenthesised value read again from the token after it.
  std::unique_ptr<TQlbBooleanFactor> ParseParenthesisedComparison(std::unique_ptr<TQlbBooleanFactor> factor);
};

}  // namespace qlb
