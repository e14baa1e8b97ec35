/*
 * Feeds SQL texts to TSqlParser and compares what its scanner hands back: token codes, decoded
 * texts, one-based start positions and the errors for refused input. Scan drives the parser with
 * Start and NextToken, and ScanError wraps Scan to catch the error. The tests of Expect, saved
 * state and the locale separator drive a parser directly and set its Text and options before
 * Start. The last test calls static lookups, which need no parser object.
 */
#include "sql/QlbSqlParser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"

namespace qlb {
namespace {

// Equality is memberwise, so a token matches only when code, decoded text and start position all
// agree.
struct Token {
  uint8_t Code;
  std::u16string Text;
  int32_t Start;
  bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Token& t) {
  // The cast makes the code print as a number; a uint8_t would go out as a character.
  out << int(t.Code) << " '";
  for (char16_t c : t.Text) out << (c < 128 ? static_cast<char>(c) : '?');
  return out << "' @" << t.Start;
}

class SqlScannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadEngineMessages(); }

  // Every token of the text up to the end of statement.
  static std::vector<Token> Scan(std::u16string text, bool positional = false) {
    TSqlParser parser;
    parser.Text = std::move(text);
    parser.PositionalParameters = positional;
    std::vector<Token> tokens;
    // Start already reads the first token, so the body runs before NextToken. A semicolon does not
    // end the loop: it arrives as token 96 and scanning goes on behind it.
    for (parser.Start(nullptr); parser.Token() != kTokEndOfStatement; parser.NextToken()) {
      tokens.push_back({parser.Token(), parser.TokenString(), parser.TokenStart()});
    }
    return tokens;
  }

  static ESqlParser ScanError(std::u16string text, bool positional = false) {
    try {
      Scan(std::move(text), positional);
    } catch (const ESqlParser& e) {
      return e;
    }
    // Reached only when the scan raised nothing; the zeroed error lets the caller's comparisons
    // still run.
    ADD_FAILURE() << "no error";
    return ESqlParser(0, 0, 0, "", "");
  }
};

TEST_F(SqlScannerTest, TokensTextsAndPositions) {
  struct Case {
    std::u16string Text;
    std::vector<Token> Expected;
  };
  // Starts count source characters, quotes included: 'it''s' fills 1 to 7, so the next token
  // starts at 9, although the decoded text has four characters. A hyphen without spaces stays
  // inside a name, so a-b is one token and a - b is three.
  const std::vector<Case> cases = {
      {u"select Select SELECT sElEcT", {{95, u"select", 1}, {95, u"Select", 8}, {95, u"SELECT", 15}, {95, u"sElEcT", 22}}},
      {u"a-b a - b", {{54, u"a-b", 1}, {54, u"a", 5}, {71, u"-", 7}, {54, u"b", 9}}},
      {u"12:30:15 3.25 1_000 24.12.2026", {{78, u"12:30:15", 1}, {78, u"3.25", 10}, {78, u"1_000", 15}, {78, u"24.12.2026", 21}}},
      {u"numeric NUMERIC", {{77, u"numeric", 1}, {77, u"NUMERIC", 9}}},
      {u"a||b", {{54, u"a", 1}, {86, u"||", 2}, {54, u"b", 4}}},
      {u"<> != < <= > >= = <=>", {{76, u"<>", 1}, {76, u"!=", 4}, {68, u"<", 7}, {40, u"<=", 9}, {51, u">", 12},
                                  {39, u">=", 14}, {38, u"=", 17}, {76, u"<=>", 19}}},
      {u"'it''s' \"a \"\"b\"\"\" [two words]", {{100, u"it's", 1}, {90, u"a \"b\"", 9}, {90, u"two words", 19}}},
      {u"$select $", {{90, u"select", 1}, {90, u"", 9}}},
      {u"a /* x */ b /* y **/ c // z\nd", {{54, u"a", 1}, {54, u"b", 11}, {54, u"c", 22}, {54, u"d", 29}}},
      {u"( ) * + , . ; ! /", {{66, u"(", 1}, {94, u")", 3}, {8, u"*", 5}, {86, u"+", 7}, {17, u",", 9}, {32, u".", 11},
                               {96, u";", 13}, {42, u"!", 15}, {31, u"/", 17}}},
      {u"\u00C4rger stra\u00DFe", {{54, u"\u00C4rger", 1}, {54, u"stra\u00DFe", 7}}},
      {u"x = :name", {{54, u"x", 1}, {38, u"=", 3}, {83, u"name", 5}}},
      {u"ascending descending", {{7, u"ascending", 1}, {27, u"descending", 11}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scan(c.Text), c.Expected) << WideToAnsi(c.Text);
  }
}

TEST_F(SqlScannerTest, PositionalParametersAreNumbered) {
  const std::vector<Token> expected{{83, u"Param1", 1}, {17, u",", 2}, {83, u"Param2", 4}};
  // The text is made up from the order of the marks, while the start still points at the question
  // mark itself.
  EXPECT_EQ(Scan(u"?, ?", true), expected);
}

TEST_F(SqlScannerTest, RefusedCharactersAndMarkers) {
  struct Case {
    std::u16string Text;
    bool Positional;
    uint16_t Code;
    std::string Argument;
    int32_t Column;
  };
  // Each parameter style refuses the other's mark. For :1 the column is that of the colon, but the
  // argument is the character after it. An unterminated string, name or comment is reported where
  // it opens.
  const Case cases[] = {
      {u"a = :p", true, kMsgTokenNotAllowed, ":", 5},
      {u"a = ?", false, kMsgTokenNotAllowed, "?", 5},
      {u"a = :1", false, kMsgTokenNotAllowed, "1", 5},
      {u"a # b", false, kMsgTokenNotAllowed, "#", 3},
      // A lone bar is no operator: it must not swallow what follows.
      {u"2 |-3", false, kMsgTokenNotAllowed, "|", 3},
      {u"2 |", false, kMsgTokenNotAllowed, "|", 3},
      // Unterminated strings, names and comments would hide the rest.
      {u"x = 'abc", false, kMsgSyntaxError, "", 5},
      {u"x = \"abc", false, kMsgSyntaxError, "", 5},
      {u"x = [abc", false, kMsgSyntaxError, "", 5},
      {u"DELETE FROM t /* WHERE id = 1", false, kMsgSyntaxError, "", 15},
  };
  for (const Case& c : cases) {
    const ESqlParser e = ScanError(c.Text, c.Positional);
    EXPECT_EQ(e.ErrorCode, c.Code) << WideToAnsi(c.Text);
    EXPECT_EQ(e.Argument, c.Argument) << WideToAnsi(c.Text);
    EXPECT_EQ(e.Row, 1);
    EXPECT_EQ(e.Column, c.Column) << WideToAnsi(c.Text);
  }
}

TEST_F(SqlScannerTest, ErrorsReportRowColumnAndLineWithEitherLineEnd) {
  // CR LF has to count as one line end, or the row would be 5 instead of 3. LineText carries the
  // whole line, past the error, without its line end.
  for (const std::u16string& text : {std::u16string(u"a\r\nb\r\ncdef#x\r\nlast"), std::u16string(u"a\nb\ncdef#x\nlast")}) {
    const ESqlParser e = ScanError(text);
    EXPECT_EQ(e.Row, 3);
    EXPECT_EQ(e.Column, 5);
    EXPECT_EQ(e.LineText, "cdef#x");
    EXPECT_EQ(e.LinePosition, 5);
    EXPECT_STREQ(e.what(), "SQL syntax error at row 3, column 5: The token \"#\" is not allowed here");
  }
}

TEST_F(SqlScannerTest, ExpectReportsWhatWasFound) {
  TSqlParser parser;
  parser.Text = u"SELECT\n  x y";
  parser.Start(nullptr);
  parser.Expect(kTokSelect);
  // A matching Expect moves on, so y is the current token when FROM is asked for.
  parser.Expect(kTokIdentifier);
  try {
    parser.Expect(kTokFrom);
    FAIL() << "no error";
  } catch (const EQlbSqlUnexpectedToken& e) {
    EXPECT_EQ(e.ErrorCode, kMsgExpected);
    EXPECT_EQ(e.Argument, "FROM");
    EXPECT_EQ(e.FoundText, "y");
    EXPECT_EQ(e.Row, 2);
    EXPECT_EQ(e.Column, 5);
    EXPECT_STREQ(e.what(), "\"FROM\" expected at row 2, column 5.\r\n\"y\" found");
  }
  parser.Text = u"1";
  parser.Start(nullptr);
  EXPECT_THROW(parser.CheckName(), EQlbSqlUnexpectedToken);
}

TEST_F(SqlScannerTest, SavedStateIsOneTokenOfLookAhead) {
  TSqlParser parser;
  parser.Text = u"a b c";
  parser.Start(nullptr);
  parser.SaveState();
  parser.NextToken();
  parser.NextToken();
  EXPECT_EQ(parser.TokenString(), u"c");
  parser.RestoreState();
  EXPECT_EQ(parser.TokenString(), u"a");
  parser.NextToken();
  EXPECT_EQ(parser.TokenString(), u"b");
}

TEST_F(SqlScannerTest, LocaleSeparatorContinuesANumberOnlyWhenAsked) {
  TQlbFormatSettings settings = CLocaleFormatSettings();
  // Kept to be put back at the end, since the settings live outside the parser and could otherwise
  // reach later tests.
  const TQlbFormatSettings saved = FormatSettings();
  settings.DecimalSeparator = ',';
  SetFormatSettings(settings);
  TSqlParser parser;
  parser.Text = u"3,5";
  parser.LocaleSeparator = true;
  parser.Start(nullptr);
  EXPECT_EQ(parser.TokenString(), u"3,5");
  parser.LocaleSeparator = false;
  // Without the flag the comma ends the number, even though the decimal separator is still a
  // comma.
  parser.Start(nullptr);
  EXPECT_EQ(parser.TokenString(), u"3");
  SetFormatSettings(saved);
}

TEST(SqlTablesTest, Lookups) {
  EXPECT_EQ(TSqlParser::TokenText(90), "<column or table name>");
  EXPECT_EQ(TSqlParser::TokenText(7), "ASC");
  EXPECT_EQ(TSqlParser::TokenText(77), "NULL");
  EXPECT_EQ(TSqlParser::TokenText(83), ":");
  EXPECT_EQ(TSqlParser::TokenText(200), "");
  std::string name = "unchanged";
  TSqlParser::SqlTypeName(4, name);
  EXPECT_EQ(name, "DECIMAL");
  // Type 0 leaves the output string as it was, so DECIMAL from the call before is still there.
  TSqlParser::SqlTypeName(0, name);
  EXPECT_EQ(name, "DECIMAL");
  EXPECT_EQ(TSqlParser::SqlTypeByName("varchar"), 6);
  EXPECT_EQ(TSqlParser::SqlTypeByName("text"), 0);
  struct TypeCase {
    std::string_view Name;
    uint8_t ColumnType;
  };
  for (const TypeCase& c : {TypeCase{"AUTOINC", 9}, {"BIGINT", 20}, {"INTEGER", 16}, {"LONGVARWCHAR", 19},
                            {"WCHAR", 18}, {"ENUM", 8}, {"GUID", 21}, {"TIMESTAMP", 17}}) {
    EXPECT_EQ(TSqlParser::SqlTypeToColumnType(TSqlParser::SqlTypeByName(c.Name)), c.ColumnType) << c.Name;
  }
  EXPECT_EQ(TSqlParser::SqlTypeToColumnType(0), 255);
  EXPECT_EQ(TSqlParser::SqlTypeToColumnType(22), 255);
  EXPECT_EQ(TSqlParser::SqlFunctionByName("makedatetimex"), 29);
  // The function code is not the table index; SqlFunctionIndex translates it first and gives -1
  // for the unknown code 99.
  EXPECT_EQ(TSqlParser::SqlFunctionArgumentCount(TSqlParser::SqlFunctionIndex(29)), 7);
  EXPECT_EQ(TSqlParser::SqlFunctionIndex(99), -1);
  EXPECT_EQ(TSqlParser::EncryptionKindByName("rijndael"), 6);
  EXPECT_EQ(TSqlParser::EncryptionKindByName("Kind4"), -1);
}

}  // namespace
}  // namespace qlb
