/*
 * Checks how source text is cut into tokens and how declaration lists become entries. The text
 * goes into a memory stream and a parser is reset on it. From there a test either lets
 * ParseDeclarations hand entries to a callback, or steps with NextToken and reads the parser's
 * public state, such as TokenKind, TokenText and Line. That state describes the current token and
 * changes with the next step. Faulty text surfaces as an EParser exception that carries an error
 * number, a detail text and the place.
 */
#include "script/EasyPars.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/QlbMessages.h"
#include "foundation/vrClasses.h"

namespace qlb {
namespace {

// A parser over a text it owns, reset to the first token.
class TParserOver {
public:
  // The parser is bound to the stream while that is still empty. Writing leaves the position
  // behind the text, so it goes back to 0 before Reset, which already reads the first token.
  explicit TParserOver(std::string_view text) : parser_(stream_) {
    stream_.Write(text.data(), static_cast<int32_t>(text.size()));
    stream_.SetPosition(0);
    parser_.Reset();
  }
  TEasyParser& operator*() { return parser_; }
  TEasyParser* operator->() { return &parser_; }

private:
  // Must stay declared before parser_: members are built in this order and destroyed in reverse,
  // so the stream outlives the parser that refers to it.
  TvrMemoryStream stream_;
  TEasyParser parser_;
};

std::vector<TDeclarationEntry> Parse(std::string_view text) {
  TParserOver parser(text);
  std::vector<TDeclarationEntry> entries;
  // An EParser error passes through to the caller, and the entries gathered up to then are lost
  // with it.
  parser->ParseDeclarations([&](const TDeclarationEntry& e) { entries.push_back(e); });
  return entries;
}

// Dimensions is empty for a scalar, and a single -1 stands for the open array written as "[]".
struct TExpectedEntry {
  std::string Name;
  bool ByReference;
  TEasyType Type;
  std::vector<int32_t> Dimensions;
};

TEST(EasyParsTest, DeclarationListsGiveOneEntryPerName) {
  // An empty Entries list means that parsing must throw. Without a semicolon the list ends quietly
  // after the first declaration, so "X: Real Y: Real" gives X alone. A name of 43 characters is
  // cut to its first 40.
  const struct {
    std::string_view Text;
    std::vector<TExpectedEntry> Entries;
  } cases[] = {
      {"X, Y: Real", {{"X", false, etReal, {}}, {"Y", false, etReal, {}}}},
      {"VAR S: String", {{"S", true, etString, {}}}},
      {"A: Integer []", {{"A", false, etInteger, {-1}}}},
      {"M: Real [3, 4]", {{"M", false, etReal, {3, 4}}}},
      {"X: Real Y: Real", {{"X", false, etReal, {}}}},
      {"X: Real; VAR Y: String;", {{"X", false, etReal, {}}, {"Y", true, etString, {}}}},
      {"n: number; d: DATE; t: time; s: datetime; o: Object",
       {{"n", false, etReal, {}},
        {"d", false, etDate, {}},
        {"t", false, etTime, {}},
        {"s", false, etDateTime, {}},
        {"o", false, etObject, {}}}},
      // Ties round to even.
      {"A: Integer[2.5, 3.5, 1.4]", {{"A", false, etInteger, {2, 4, 1}}}},
      {"A: Integer[1,2,3,4,5,6,7,8,9,10]",
       {{"A", false, etInteger, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}},
      {"VAR A, B: Integer[5]", {{"A", true, etInteger, {5}}, {"B", true, etInteger, {5}}}},
      {std::string_view("Abcdefghij0123456789Abcdefghij0123456789XYZ: Real"),
       {{"Abcdefghij0123456789Abcdefghij0123456789", false, etReal, {}}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    if (c.Entries.empty()) {
      EXPECT_THROW(Parse(c.Text), EParser);
      continue;
    }
    const std::vector<TDeclarationEntry> entries = Parse(c.Text);
    // Fatal on purpose: the loop below indexes both lists with the same i.
    ASSERT_EQ(entries.size(), c.Entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].Name, c.Entries[i].Name);
      // The whole flag word is compared, so a stray bit besides kByReference fails as well.
      EXPECT_EQ(entries[i].Flags, c.Entries[i].ByReference ? TDeclarationEntry::kByReference : 0);
      EXPECT_EQ(entries[i].Type, c.Entries[i].Type);
      ASSERT_EQ(entries[i].DimensionCount, static_cast<int16_t>(c.Entries[i].Dimensions.size()));
      for (size_t d = 0; d < c.Entries[i].Dimensions.size(); ++d) {
        EXPECT_EQ(entries[i].Dimensions[d], c.Entries[i].Dimensions[d]);
      }
    }
  }
}

TEST(EasyParsTest, FaultyDeclarationsRaiseTheirErrors) {
  // Detail is the text of the token at which parsing stopped, and is empty when the text ran out.
  // Ten dimensions are the limit, so the eleventh number is the one reported. 3000000000 is above
  // the int32_t maximum of 2147483647 and is refused rather than wrapped.
  const struct {
    std::string_view Text;
    int Error;
    std::string Detail;
  } cases[] = {
      {"Z: Bit", kMsgUnknownIdentifier, "Bit"},
      {"S: 'abc", kMsgEndprocExpected, "'abc"},
      {"X: Real % 3", kMsgTokenNotAllowed, "%"},
      {"X Real", kMsgEndprocExpected, "Real"},
      {"X:", kMsgEndprocExpected, ""},
      {"X, : Real", kMsgEndprocExpected, ":"},
      {"VAR : Real", kMsgEndprocExpected, ":"},
      {"A: Integer[3 4]", kMsgEndprocExpected, "4"},
      {"A: Integer[x]", kMsgEndprocExpected, "x"},
      {"A: Integer[3", kMsgEndprocExpected, ""},
      {"A: Integer[-3]", kMsgEndprocExpected, "-"},
      {"A: Integer[1,2,3,4,5,6,7,8,9,10,11]", kMsgEndprocExpected, "11"},
      {"A: Integer[3000000000]", kMsgEndprocExpected, "3000000000"},
      {"X: Real .. a comment", kMsgEndprocExpected, ".. a comment"},
      {"X: Real; ; Y: Real", kMsgEndprocExpected, ";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      Parse(c.Text);
      // ADD_FAILURE is not fatal, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const EParser& e) {
      EXPECT_EQ(e.ErrorNumber, c.Error);
      EXPECT_EQ(e.Message(), c.Detail);
    }
  }
}

TEST(EasyParsTest, TokensAndKeywords) {
  // Keywords are found in mixed case and in German spellings, such as "Prozedur" and "endproz".
  // String tokens keep their quotes, and the other kind of quote may stand inside.
  TParserOver parser("uses Prozedur endproz VarDef dllproc Library const include var $x \xC4-b_1 "
                     "( : ; , ) = <= < > >= - + 12.5 := # <> . \"a'b\" 'x' * / [ ] _ ! ? \\");
  const std::vector<std::pair<uint8_t, std::string>> expected = {
      {ekUses, "uses"},
      {ekProcedure, "Prozedur"},
      {ekEndProc, "endproz"},
      {ekVarDef, "VarDef"},
      {ekDllProc, "dllproc"},
      {ekLibrary, "Library"},
      {ekConst, "const"},
      {ekInclude, "include"},
      {ekVar, "var"},
      {ekIdentifier, "$x"},
      {ekIdentifier, "\xC4-b_1"},
      {ekOpenParen, "("},
      {ekColon, ":"},
      {ekSemicolon, ";"},
      {ekComma, ","},
      {ekCloseParen, ")"},
      {ekEqual, "="},
      {ekLessEqual, "<="},
      {ekLess, "<"},
      {ekGreater, ">"},
      {ekGreaterEqual, ">="},
      {ekMinus, "-"},
      {ekPlus, "+"},
      {ekNumber, "12.5"},
      {ekAssign, ":="},
      {ekHash, "#"},
      {ekNotEqual, "<>"},
      {ekDot, "."},
      {ekString, "\"a'b\""},
      {ekString, "'x'"},
      {ekStar, "*"},
      {ekSlash, "/"},
      {ekOpenBracket, "["},
      {ekCloseBracket, "]"},
      {ekUnderscore, "_"},
      {ekExclamation, "!"},
      {ekQuestion, "?"},
      {ekBackslash, "\\"},
      {ekEnd, ""},
  };
  // Reset has already read "uses", so each round checks first and advances afterwards, except
  // after the last entry.
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    EXPECT_EQ(parser->TokenKind, expected[i].first);
    EXPECT_EQ(parser->TokenText, expected[i].second);
    if (expected[i].first == ekNumber) {
      EXPECT_EQ(parser->Number, 12.5);
    }
    if (i + 1 < expected.size()) {
      EXPECT_TRUE(parser->NextToken());
    }
  }
  // Stepping on at the end of the text is allowed: it succeeds again and stays on ekEnd.
  EXPECT_TRUE(parser->NextToken());
  EXPECT_EQ(parser->TokenKind, ekEnd);
}

TEST(EasyParsTest, RawTextHoldsTheBlanksBeforeTheToken) {
  TParserOver parser("a \t bc");
  ASSERT_TRUE(parser->NextToken());
  EXPECT_EQ(parser->RawText, " \t bc");
  EXPECT_EQ(parser->TokenText, "bc");
}

TEST(EasyParsTest, CommentRunsToTheLineEndAndProducesNoToken) {
  for (std::string_view text : {"a .. note\r\nb", "a .. note\nb"}) {
    // The texts contain line breaks, so their sizes, 12 and 11, tell the cases apart in a failure
    // message.
    SCOPED_TRACE(text.size());
    TParserOver parser(text);
    // False marks a comment as no token for the caller, although TokenKind is set. The line end
    // behind it is a token of its own.
    EXPECT_FALSE(parser->NextToken());
    EXPECT_EQ(parser->TokenKind, ekComment);
    ASSERT_TRUE(parser->NextToken());
    EXPECT_EQ(parser->TokenKind, ekLineEnd);
    ASSERT_TRUE(parser->NextToken());
    EXPECT_EQ(parser->TokenText, "b");
    EXPECT_EQ(parser->Line, 1);
  }
}

TEST(EasyParsTest, LoneLineFeedEndsALineLikeCarriageReturnLineFeed) {
  // Mixed line ends: each of "\r\n" and "\n" counts one line; the error's
  // line text is the current line only.
  try {
    // Parsing stops at the first line end, so the "%" in the third line is not reached. Line is 1
    // because it counts the line ends read, starting from 0.
    Parse("X: Real;\r\nY: Real;\nZ: %");
    FAIL() << "no error";
  } catch (const EParser& e) {
    EXPECT_EQ(e.ErrorNumber, kMsgEndprocExpected); // the line end after ";"
    EXPECT_EQ(e.Line, 1);
  }
  // The parser reads one character ahead, so a token's line is counted once
  // the character after it is read.
  TParserOver parser("a\nb\r\nc\n\nd %");
  const std::vector<std::pair<uint8_t, int>> tokens = {
      {ekIdentifier, 1}, {ekLineEnd, 1}, {ekIdentifier, 2}, {ekLineEnd, 2},
      {ekIdentifier, 3}, {ekLineEnd, 4}, {ekLineEnd, 4},    {ekIdentifier, 4}};
  for (size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parser->TokenKind, tokens[i].first);
    EXPECT_EQ(parser->Line, tokens[i].second);
    if (i + 1 < tokens.size()) {
      parser->NextToken();
    }
  }
  EXPECT_EQ(parser->TokenText, "d");
  // The blank after "d" is the character read ahead. The next step adds the "%".
  EXPECT_EQ(parser->LineText, "d ");
  try {
    parser->NextToken();
    FAIL() << "no error";
  } catch (const EParser& e) {
    EXPECT_EQ(e.ErrorNumber, kMsgTokenNotAllowed);
    EXPECT_EQ(e.Message(), "%");
    EXPECT_EQ(e.Line, 4);
    EXPECT_EQ(e.LineText, "d %");
  }
}

TEST(EasyParsTest, TabShowsAsTwoBlanksButCountsOneColumn) {
  try {
    Parse("\tX: %");
    FAIL() << "no error";
  } catch (const EParser& e) {
    EXPECT_EQ(e.ErrorNumber, kMsgTokenNotAllowed);
    EXPECT_EQ(e.LineText, "  X: %");
    // Columns count from 1: tab, X, colon and blank take 1 to 4, which puts "%" at 5, although it
    // is the sixth character of the line text.
    EXPECT_EQ(e.Column, 5);
  }
}

TEST(EasyParsTest, LoneCarriageReturnIsNotALineEndToken) {
  // Building the parser must succeed, since only the step past "a" is expected to throw.
  TParserOver parser("a\rb");
  EXPECT_THROW(parser->NextToken(), EParser);
}

TEST(EasyParsTest, TypeTableAndIdentifiers) {
  TEasyContext context;
  EXPECT_EQ(context.FindType("REAL"), etReal);
  EXPECT_EQ(context.FindType("string"), etString);
  // An unknown name gives etEmpty, not an exception.
  EXPECT_EQ(context.FindType("Bit"), etEmpty);
  EXPECT_EQ(context.Types().size(), 8u);

  EXPECT_TRUE(IsValidIdentifier("\xDF"
                                "x"));
  EXPECT_TRUE(IsValidIdentifier("\xE4-1"));
  EXPECT_TRUE(IsValidIdentifier(std::string(40, 'a')));
  // Here 41 characters are refused, whereas a declaration cuts a longer name to 40.
  EXPECT_FALSE(IsValidIdentifier(std::string(41, 'a')));
  EXPECT_FALSE(IsValidIdentifier(""));
  EXPECT_FALSE(IsValidIdentifier("1a"));
  EXPECT_FALSE(IsValidIdentifier("_a"));
  // Hyphen and underscore may continue an identifier, but "_a" above shows that an underscore
  // cannot begin one.
  EXPECT_TRUE(IsIdentChar('-'));
  EXPECT_TRUE(IsIdentChar('_'));
  EXPECT_FALSE(IsIdentChar('@'));
  EXPECT_FALSE(IsLetter('\xE9'));
}

} // namespace
} // namespace qlb
