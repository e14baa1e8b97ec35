/*
 * Splits SQL text into tokens, looks names up in fixed tables and raises errors that carry row,
 * column and source line. Start reads the first token; after that NextToken moves on one token at
 * a time, leaving its code in token_ and its spelling in tokenText_. Expect and Check test that
 * current token, and SaveState with RestoreState allow one step back to an earlier point.
 * Positions count from 1, so indexing Text itself takes one off. The token after PASSWORD is
 * tracked as a secret range, which the error routines replace by asterisks.
 */
#include "sql/QlbSqlParser.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbResWords.h"

namespace qlb {

namespace {

// For keywords the scanner copies Code straight into token_, so these numbers share one range with
// the kTok constants and must not clash with them.
struct TKeyword {
  std::string_view Text;
  uint8_t Code;
};

// Searched in this order; ASCENDING, DESCENDING and NUMERIC are synonyms.
constexpr std::array<TKeyword, 92> kKeywords{{
    {"ACTION", 0},         {"ADD", 1},         {"ALL", 2},         {"ALTER", 3},        {"AND", 4},
    {"ANY", 5},            {"AS", 6},          {"ASC", 7},         {"ASCENDING", 7},    {"AT", 9},
    {"BETWEEN", 10},       {"BOTH", 11},       {"BY", 12},         {"CASCADE", 13},     {"CASE", 14},
    {"CHECK", 15},         {"COLUMN", 16},     {"CONSTRAINT", 18}, {"CONTAINING", 20},  {"CONTAINS", 19},
    {"CORRESPONDING", 21}, {"CREATE", 22},     {"DAT", 23},        {"DEFAULT", 25},     {"DELETE", 26},
    {"DESC", 27},          {"DESCENDING", 27}, {"DICTIONARY", 28}, {"DIV", 30},         {"DISTINCT", 29},
    {"DROP", 33},          {"ENCRYPTION", 35}, {"ELSE", 34},       {"END", 36},         {"EXCEPT", 41},
    {"EXISTS", 43},        {"FALSE", 44},      {"FOR", 45},        {"FOREIGN", 46},     {"FROM", 47},
    {"FULL", 48},          {"FULLTEXTINDEX", 49}, {"GROUP", 50},   {"HAS", 52},         {"HAVING", 53},
    {"IN", 55},            {"INDEX", 56},      {"INNER", 57},      {"INSERT", 58},      {"INTERSECT", 59},
    {"INTO", 60},          {"IS", 61},         {"JOIN", 62},       {"KEY", 63},         {"LANGUAGE", 64},
    {"LEADING", 65},       {"LEFT", 67},       {"LEVEL", 69},      {"LIKE", 70},        {"MOD", 72},
    {"MODIFY", 73},        {"NO", 74},         {"NOT", 75},        {"NULL", 77},        {"NUMERIC", 77},
    {"ON", 79},            {"OR", 80},         {"ORDER", 81},      {"OUTER", 82},       {"PASSWORD", 84},
    {"PRECISION", 87},     {"PRIMARY", 88},    {"RASTER", 89},     {"REFERENCES", 91},  {"RENAME", 92},
    {"RIGHT", 93},         {"SELECT", 95},     {"SET", 97},        {"SOME", 98},        {"STEP", 99},
    {"TABLE", 101},        {"THEN", 102},      {"TO", 103},        {"TOP", 104},        {"TRAILING", 105},
    {"TRUE", 106},         {"UNION", 107},     {"UNIQUE", 108},    {"UPDATE", 109},     {"VALUES", 110},
    {"WHEN", 111},         {"WHERE", 112},
}};

// Several names may share a code. A lookup by name accepts each of them, a lookup by code returns
// the first in table order.
struct TDataType {
  std::string_view Name;
  uint8_t Code;
};

constexpr std::array<TDataType, 24> kDataTypes{{
    {"AUTOINC", 11},  {"BIGINT", 17},  {"BOOLEAN", 10},        {"BYTE", 3},          {"CHAR", 5},
    {"DATE", 8},      {"DECIMAL", 4},  {"DOUBLE", 4},          {"ENUM", 20},         {"FLOAT", 4},
    {"GUID", 21},     {"INTEGER", 1},  {"LINK", 18},           {"LONGVARBINARY", 13}, {"LONGVARCHAR", 12},
    {"LONGVARWCHAR", 16}, {"REAL", 4}, {"RELATION", 19},       {"SMALLINT", 2},      {"TIME", 7},
    {"TIMESTAMP", 9}, {"VARCHAR", 6},  {"VARWCHAR", 15},       {"WCHAR", 14},
}};

// Column type of each SQL type code 0..21.
constexpr std::array<uint8_t, 22> kColumnTypeOfSqlType{255, 16, 2, 4, 3, 1, 1, 13, 6, 17, 5,
                                                       9,   7,  11, 18, 18, 19, 20, 10, 12, 8, 21};

struct TFunction {
  std::string_view Name;
  uint8_t Code;
  uint16_t Arguments;
};

// Arguments is read by position through SqlFunctionArgumentCount, so an index is good only for
// this order of rows.
constexpr std::array<TFunction, 35> kFunctions{{
    {"ARCTAN", 40, 1},       {"AVG", 7, 1},          {"CAST", 36, 1},          {"CEILING", 9, 1},
    {"CHAR_LENGTH", 47, 1},  {"COS", 39, 1},         {"COUNT", 10, 1},         {"CURRENT_DATE", 48, 0},
    {"CURRENT_TIME", 49, 0}, {"CURRENT_TIMESTAMP", 50, 0}, {"EXP", 41, 1},     {"EXTRACT", 14, 1},
    {"FIRST", 5, 1},         {"FLOOR", 25, 1},       {"FRAC", 42, 1},          {"FULLTEXTRANK", 26, 2},
    {"INT", 43, 1},          {"LAST", 6, 1},         {"LEN", 37, 1},           {"LOG", 27, 1},
    {"LOWER", 13, 1},        {"MAKEDATEX", 28, 3},   {"MAKEDATETIMEX", 29, 7}, {"MAKETIMEX", 30, 4},
    {"MAX", 1, 1},           {"MIN", 2, 1},          {"MAXN", 3, 2},           {"MINN", 4, 2},
    {"PICK", 11, 2},         {"SIN", 38, 1},         {"SQRT", 44, 1},          {"SUM", 8, 1},
    {"SUBSTRING", 31, 0},    {"TRIM", 32, 1},        {"UPPER", 12, 1},
}};

constexpr std::array<TKeyword, 6> kTokenDescriptions{{
    {"<data type>", 24},
    {"<end of statement>", 37},
    {"<identifier>", 54},
    {"<column or table name>", 90},
    {"<string>", 100},
    {"<number>", 78},
}};

// Serves only to turn codes back into text for messages; ScanToken recognises the operators by its
// own switch.
constexpr std::array<TKeyword, 18> kOperators{{
    {"(", 66}, {")", 94}, {",", 17}, {";", 96}, {"*", 8},  {".", 32}, {"=", 38},  {"!=", 76}, {"+", 86},
    {"-", 71}, {"/", 31}, {"!", 42}, {">", 51}, {">=", 39}, {"<", 68}, {"<=", 40}, {"|", 85}, {":", 83},
}};

struct TEncryptionName {
  std::string_view Name;
  uint8_t Kind;
};

constexpr std::array<TEncryptionName, 8> kEncryptionNames{{
    {"Default", 0}, {"None", 1}, {"Protection", 2}, {"Classic", 3},
    {"Fast", 3},    {"Blowfish", 5}, {"AES", 6},    {"Rijndael", 6},
}};

// Folds a to z only, whatever the locale. That is enough for the tables here, whose names are
// plain ASCII; umlauts stay as they are.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

std::string Narrow(std::u16string_view text) { return WideToAnsi(text); }

std::string SyntaxMessage(int32_t row, int32_t column, uint16_t code, std::string_view argument) {
  return "SQL syntax error at row " + std::to_string(row) + ", column " + std::to_string(column) + ": " +
         FormatEngineMessage(code, argument);
}

// The message has two lines: what was expected and where, then what was found.
std::string UnexpectedMessage(int32_t row, int32_t column, std::string_view expected, std::string_view found) {
  return "\"" + std::string(expected) + "\" expected at row " + std::to_string(row) + ", column " +
         std::to_string(column) + ".\r\n\"" + std::string(found) + "\" found";
}

}  // namespace

// ---------------------------------------------------------------------------
// Exceptions

ESqlParser::ESqlParser(int32_t row, int32_t column, uint16_t errorCode, std::string argument, std::string lineText)
    : ESqlParser(SyntaxMessage(row, column, errorCode, argument), row, column, errorCode, argument,
                 std::move(lineText)) {}

// Takes a finished message, so that a derived exception can word its own. The column is stored
// twice, as Column and as LinePosition.
ESqlParser::ESqlParser(std::string message, int32_t row, int32_t column, uint16_t errorCode, std::string argument,
                       std::string lineText)
    : EvrException(message),
      Row(row),
      Column(column),
      ErrorCode(errorCode),
      Argument(std::move(argument)),
      LineText(std::move(lineText)),
      LinePosition(column) {}

// The expected text becomes the Argument of the base class, while the token actually met is kept
// in FoundText. Neither is moved, because the message is built from both as well.
EQlbSqlUnexpectedToken::EQlbSqlUnexpectedToken(int32_t row, int32_t column, std::string expected, std::string found,
                                               std::string lineText)
    : ESqlParser(UnexpectedMessage(row, column, expected, found), row, column, kMsgExpected, expected,
                 std::move(lineText)),
      FoundText(found) {}

// ---------------------------------------------------------------------------
// Character classes and lookups

bool TSqlParser::IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Applies after a leading digit. Colon and underscore belong to the run, so 12:30:00 is scanned as
// one number token; whether the run is a sensible value is not tested here.
bool TSqlParser::IsNumberChar(char16_t c) { return (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' || c == u':'; }

// The only letters beyond ASCII are the six umlauts. A name that starts with another one, such as
// an accented e, must be quoted.
bool TSqlParser::IsLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'\u00E4' || c == u'\u00F6' || c == u'\u00FC' ||
         c == u'\u00C4' || c == u'\u00D6' || c == u'\u00DC';
}

// Sharp s, digits, minus and underscore may continue a name but not start an unquoted one. As the
// minus belongs to the name, a-b is one identifier and a - b is three tokens.
bool TSqlParser::IsIdentifierChar(char16_t c) {
  return IsLetter(c) || c == u'\u00DF' || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_';
}

// Returns 0 for an unknown name; no data type has that code.
uint8_t TSqlParser::SqlTypeByName(std::string_view name) {
  for (const TDataType& type : kDataTypes) {
    if (EqualsAsciiNoCase(type.Name, name)) return type.Code;
  }
  return 0;
}

// Leaves name untouched for an unknown code. Where names share a code the first wins: 4 gives
// DECIMAL, never DOUBLE, FLOAT or REAL.
void TSqlParser::SqlTypeName(uint8_t code, std::string& name) {
  for (const TDataType& type : kDataTypes) {
    if (type.Code == code) {
      name = type.Name;
      return;
    }
  }
}

// 255 means no column type. It is the entry for code 0 and the answer for codes past the table, so
// a failed SqlTypeByName can be passed straight in.
uint8_t TSqlParser::SqlTypeToColumnType(uint8_t code) {
  return code < kColumnTypeOfSqlType.size() ? kColumnTypeOfSqlType[code] : 255;
}

uint8_t TSqlParser::SqlFunctionByName(std::string_view name) {
  for (const TFunction& function : kFunctions) {
    if (EqualsAsciiNoCase(function.Name, name)) return function.Code;
  }
  return 0;
}

// Turns a function code into its table row, or -1. Code 28 gives row 21, MAKEDATEX, for which
// SqlFunctionArgumentCount then answers 3.
int32_t TSqlParser::SqlFunctionIndex(uint8_t code) {
  for (size_t n = 0; n < kFunctions.size(); ++n) {
    if (kFunctions[n].Code == code) return static_cast<int32_t>(n);
  }
  return -1;
}

// An index out of range, including the -1 of a failed lookup, gives 0. CURRENT_DATE gives 0 too,
// so the count alone does not tell whether a function exists.
uint16_t TSqlParser::SqlFunctionArgumentCount(int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < kFunctions.size() ? kFunctions[static_cast<size_t>(index)].Arguments
                                                                        : 0;
}

std::string TSqlParser::TokenText(uint8_t code) {
  // The arrays differ in length and so in type; plain pointers let one loop visit them, with the
  // length chosen by comparing the pointer. Synonyms resolve to the first entry: 27 gives DESC, 77
  // gives NULL. An unknown code gives an empty text.
  for (const auto* table : {kKeywords.data(), kTokenDescriptions.data(), kOperators.data()}) {
    const size_t count = table == kKeywords.data()             ? kKeywords.size()
                         : table == kTokenDescriptions.data() ? kTokenDescriptions.size()
                                                               : kOperators.size();
    for (size_t n = 0; n < count; ++n) {
      if (table[n].Code == code) return std::string(table[n].Text);
    }
  }
  return {};
}

// Failure is -1 because 0 is a valid kind, that of Default. Classic and Fast are two names for
// kind 3, AES and Rijndael for kind 6.
int32_t TSqlParser::EncryptionKindByName(std::string_view name) {
  for (const TEncryptionName& entry : kEncryptionNames) {
    if (EqualsAsciiNoCase(entry.Name, name)) return entry.Kind;
  }
  return -1;
}

// A builtin counts only if its usage is 1. The lookup gets category and number before that test,
// so use them only when the result is true.
bool TSqlParser::IsBuiltinFunction(std::string_view name, uint8_t& category, uint8_t& number) {
  if (!FindBuiltinByName(name, category, number)) return false;
  const int32_t index = FindBuiltinIndex(category, number);
  return index > 0 && GetBuiltinUsage(index) == 1;
}

bool TSqlParser::IsUserAggregate(std::string_view name, int32_t& classId) {
  // The name is cut to kShortStringMax characters before the lookup, so longer names that agree up
  // to there find the same class. classId is written only on success.
  const TEasyType id = FindAggregateClass(name.substr(0, kShortStringMax));
  if (id <= 0) return false;
  classId = static_cast<int32_t>(id);
  return true;
}

// ---------------------------------------------------------------------------
// Scanner

void TSqlParser::Start(TQlbLocalSession* session) {
  session_ = session;
  position_ = 1;
  // NextToken looks at the previous token to detect a password. A token left from an earlier
  // statement must not make the first one here a secret.
  token_ = kTokEndOfStatement;
  secretFrom_ = 0;
  secretTo_ = 0;
  NextToken();
}

// Reads from the given position, not from position_, so that callers can skip a prefix such as $
// or a colon. The token text therefore lacks the prefix.
void TSqlParser::ReadIdentifierRun(int32_t from) {
  int32_t end = from;
  while (InText(end) && IsIdentifierChar(At(end))) ++end;
  tokenText_.assign(Text, static_cast<size_t>(from - 1), static_cast<size_t>(end - from));
  position_ = end;
}

// Quotes inside a quoted text are written twice: 'it''s' gives it's. Brackets have no such escape,
// so a name in brackets ends at the first closing one.
void TSqlParser::ReadQuoted(char16_t open) {
  const int32_t start = position_;
  const char16_t close = open == u'[' ? u']' : open;
  tokenText_.clear();
  int32_t p = position_ + 1;
  for (;;) {
    // An unterminated string or name would swallow the rest of the
    // statement, which could then mean something else entirely.
    if (!InText(p)) RaiseErrorAt(start, kMsgSyntaxError, "");
    const char16_t c = At(p);
    if (c != close) {
      tokenText_ += c;
      ++p;
      continue;
    }
    // Must be tested before the closing character is accepted, or a doubled quote would end the
    // text at its first half.
    if (open != u'[' && InText(p + 1) && At(p + 1) == close) {
      tokenText_ += c;
      p += 2;
      continue;
    }
    break;
  }
  position_ = p + 1;
}

void TSqlParser::NextToken() {
  // Has to be read before ScanToken overwrites token_.
  const bool secret = token_ == kTokPassword;
  if (secret) {
    // Until the token is read whole, its line's rest is kept from error texts.
    secretFrom_ = position_;
    // If ScanToken throws, for instance on an unterminated password, this open range is what keeps
    // the password's text out of the error. On success it shrinks to the token itself.
    secretTo_ = INT32_MAX;
  }
  ScanToken();
  if (secret) {
    secretFrom_ = tokenStart_;
    secretTo_ = position_;
  }
}

// Loops only to skip comments; every other path sets a token and returns, or throws.
void TSqlParser::ScanToken() {
  for (;;) {
    while (InText(position_) && IsBlank(At(position_))) ++position_;
    tokenStart_ = position_;
    if (!InText(position_)) {
      token_ = kTokEndOfStatement;
      return;
    }
    const char16_t c = At(position_);
    auto single = [&](uint8_t code) {
      token_ = code;
      tokenText_.assign(1, c);
      ++position_;
    };
    auto nextIs = [&](char16_t next) { return InText(position_ + 1) && At(position_ + 1) == next; };
    switch (c) {
      case u';': return single(kTokSemicolon);
      case u'(': return single(kTokOpen);
      case u')': return single(kTokClose);
      case u'*': return single(kTokStar);
      case u'+': return single(kTokPlus);
      case u',': return single(kTokComma);
      // Signs are not part of a number: -5 arrives as a minus and the number 5.
      case u'-': return single(kTokMinus);
      case u'.': return single(kTokDot);
      case u'=': return single(kTokEqual);
      case u'!':
        if (nextIs(u'=')) {
          token_ = kTokNotEqual;
          tokenText_ = u"!=";
          position_ += 2;
          return;
        }
        return single(kTokExclamation);
      case u'<':
        // Takes the shorter operator first and widens it if the next character belongs to it.
        single(kTokLess);
        if (InText(position_) && At(position_) == u'=') {
          token_ = kTokLessEqual;
          tokenText_ += u'=';
          ++position_;
        }
        // The spelling <> gets the same code as !=, so the two differ only in tokenText_.
        if (InText(position_) && At(position_) == u'>') {
          token_ = kTokNotEqual;
          tokenText_ += u'>';
          ++position_;
        }
        return;
      case u'>':
        if (nextIs(u'=')) {
          token_ = kTokGreaterEqual;
          tokenText_ = u">=";
          position_ += 2;
          return;
        }
        return single(kTokGreater);
      case u'|':
        // Only "||" is an operator (concatenation, read as "+").
        if (!nextIs(u'|')) RaiseErrorAt(position_, kMsgTokenNotAllowed, "|");
        token_ = kTokPlus;
        tokenText_ = u"||";
        position_ += 2;
        return;
      case u'/':
        if (nextIs(u'/')) {
          while (InText(position_) && At(position_) != u'\n') ++position_;
          // Steps over the line feed; a comment on the last line has none and ends with the text.
          if (InText(position_)) ++position_;
          continue;
        }
        if (nextIs(u'*')) {
          const size_t close = Text.find(u"*/", static_cast<size_t>(position_ + 1));
          // An open comment would hide the rest of the statement.
          if (close == std::u16string::npos) RaiseErrorAt(position_, kMsgSyntaxError, "");
          position_ = static_cast<int32_t>(close) + 3;
          continue;
        }
        return single(kTokSlash);
      case u'\'':
        token_ = kTokString;
        return ReadQuoted(c);
      case u'"':
      case u'[':
        token_ = kTokName;
        return ReadQuoted(c);
      // The dollar sign marks a name that skips the keyword search: $Order is the name Order,
      // whereas Order alone is the keyword.
      case u'$':
        token_ = kTokName;
        return ReadIdentifierRun(position_ + 1);
      case u':': {
        // A statement uses either named or positional parameters. PositionalParameters decides,
        // and the other form's sign is an error.
        if (PositionalParameters) RaiseErrorAt(position_, kMsgTokenNotAllowed, ":");
        if (!InText(position_ + 1) || !IsLetter(At(position_ + 1))) {
          RaiseErrorAt(position_, kMsgTokenNotAllowed,
                       InText(position_ + 1) ? Narrow(std::u16string_view(&Text[static_cast<size_t>(position_)], 1))
                                             : std::string(":"));
        }
        token_ = kTokParameter;
        return ReadIdentifierRun(position_ + 1);
      }
      case u'?':
        if (!PositionalParameters) RaiseErrorAt(position_, kMsgTokenNotAllowed, "?");
        // Positional parameters are named by their order of reading: the first is Param1, the next
        // Param2.
        ++parameterCounter_;
        token_ = kTokParameter;
        tokenText_ = AnsiToWide("Param" + std::to_string(parameterCounter_));
        ++position_;
        return;
      default:
        break;
    }
    if (c >= u'0' && c <= u'9') {
      // The cast to unsigned keeps a separator above 127 from turning negative and widening to a
      // wrong character.
      const char16_t separator = static_cast<unsigned char>(FormatSettings().DecimalSeparator);
      int32_t end = position_ + 1;
      while (InText(end) && (IsNumberChar(At(end)) || (LocaleSeparator && At(end) == separator))) ++end;
      // An exponent belongs to the number: 1.5e3 is 1500, not 1.5 named e3.
      if (InText(end) && (At(end) == u'e' || At(end) == u'E')) {
        // Reached as soon as an e follows the number, so at least one digit must come after it or
        // its sign. 1e+5 is one token, while 1ex is an error.
        int32_t digits = end + 1;
        if (InText(digits) && (At(digits) == u'+' || At(digits) == u'-')) ++digits;
        if (!InText(digits) || At(digits) < u'0' || At(digits) > u'9') {
          // Shows the number up to and including the offending character, but not past the end:
          // 1ex is shown whole, and a text ending in 1e shows just that.
          const int32_t shown = std::min<int32_t>(digits + 1, static_cast<int32_t>(Text.size()) + 1);
          RaiseErrorAt(position_, kMsgInvalidNumber,
                       Narrow(std::u16string_view(Text).substr(static_cast<size_t>(position_ - 1),
                                                               static_cast<size_t>(shown - position_))));
        }
        end = digits;
        while (InText(end) && At(end) >= u'0' && At(end) <= u'9') ++end;
      }
      token_ = kTokNumber;
      tokenText_.assign(Text, static_cast<size_t>(position_ - 1), static_cast<size_t>(end - position_));
      position_ = end;
      return;
    }
    if (IsLetter(c)) {
      ReadIdentifierRun(position_);
      token_ = kTokIdentifier;
      // Only this copy is folded. tokenText_ keeps the spelling of the statement, which matters
      // when the word turns out to be a name.
      std::string upper = Narrow(tokenText_);
      for (char& ch : upper) ch = AsciiUpper(ch);
      for (const TKeyword& keyword : kKeywords) {
        if (keyword.Text == upper) {
          token_ = keyword.Code;
          break;
        }
      }
      return;
    }
    RaiseErrorAt(position_, kMsgTokenNotAllowed, Narrow(std::u16string_view(&c, 1)));
  }
}

// Tests before moving on, so a mismatch is reported at the token that failed and not at the one
// behind it.
void TSqlParser::Expect(uint8_t code) {
  Check(code);
  NextToken();
}

void TSqlParser::Check(uint8_t code) {
  if (token_ != code) RaiseUnexpected(code);
}

// Accepts a string as a name too. Keywords are refused because they carry codes of their own;
// quoting turns one into a name.
void TSqlParser::CheckName() {
  if (token_ != kTokIdentifier && token_ != kTokName && token_ != kTokString) RaiseUnexpected(kTokName);
}

// There is one slot, so a second save replaces the first. The parameter counter is included, or
// reading a ? again after RestoreState would give it a new number. The secret range is not, so
// stepping back does not uncover a password.
void TSqlParser::SaveState() { saved_ = {position_, token_, tokenText_, tokenStart_, parameterCounter_}; }

void TSqlParser::RestoreState() {
  position_ = saved_.Position;
  token_ = saved_.Token;
  tokenText_ = saved_.TokenText;
  tokenStart_ = saved_.TokenStart;
  parameterCounter_ = saved_.ParameterCounter;
}

// Finds row and column by counting line feeds up to the position; a carriage return before one
// adds no row. In SELECT, line feed, x y, position 10 is the y: the row starts at 8, so this is
// row 2, column 3.
void TSqlParser::Locate(int32_t position, int32_t& row, int32_t& column, std::string& lineText) const {
  row = 1;
  int32_t lineStart = 1;  // position of the line's first character
  for (int32_t p = 1; p < position && InText(p); ++p) {
    if (At(p) == u'\n') {
      ++row;
      lineStart = p + 1;
    }
  }
  column = position - lineStart + 1;
  int32_t end = lineStart;
  while (InText(end) && At(end) != u'\r' && At(end) != u'\n') ++end;
  std::u16string line = Text.substr(static_cast<size_t>(lineStart - 1), static_cast<size_t>(end - lineStart));
  // Clips the secret range to this line, since a secret may start on an earlier one or reach
  // beyond it. Leading blanks stay visible. With no secret both bounds are 0 and nothing is
  // replaced.
  int32_t from = std::max(secretFrom_, lineStart);
  while (from < end && from < secretTo_ && IsBlank(At(from))) ++from;
  const int32_t to = std::min(secretTo_, end);
  if (from < to) {
    line.replace(static_cast<size_t>(from - lineStart), static_cast<size_t>(to - from), u"***");
  }
  // Narrowed only after masking, because the offsets count characters of the wide text.
  lineText = Narrow(line);
}

// Always throws. The argument may quote the text at the position, so it is masked as well when
// that lies in the secret range.
void TSqlParser::RaiseErrorAt(int32_t position, uint16_t code, std::string_view argument) {
  int32_t row = 0;
  int32_t column = 0;
  std::string lineText;
  Locate(position, row, column, lineText);
  throw ESqlParser(row, column, code, IsSecret(position) ? "***" : std::string(argument), std::move(lineText));
}

// Reports the start of the current token, since position_ already stands behind it.
void TSqlParser::RaiseError(uint16_t code, std::string_view argument) { RaiseErrorAt(tokenStart_, code, argument); }

// Names the expected token through TokenText and quotes the one met, unless it is secret.
void TSqlParser::RaiseUnexpected(uint8_t code) {
  int32_t row = 0;
  int32_t column = 0;
  std::string lineText;
  Locate(tokenStart_, row, column, lineText);
  throw EQlbSqlUnexpectedToken(row, column, TokenText(code), IsSecret(tokenStart_) ? "***" : Narrow(tokenText_),
                               std::move(lineText));
}

}  // namespace qlb
