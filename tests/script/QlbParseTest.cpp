/*
 * Pins the scanner, the quoted-string reader, the two bracket matchers and the code bytes that
 * scanned tokens turn into. ScanAll drives a fresh coder from StartScan through NextToken and
 * collects tokens until the end or an error; the scanner table and the fixture test both build on
 * it. The bracket table feeds one set of rows to the narrow and the wide matcher, which must
 * agree. Positions are 1-based throughout, and after a success they point just past what was read.
 */
#include "script/QlbParse.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "script/QlbTextScan.h"
#include "CodeFixtures.h"

namespace qlb {
namespace {

struct TToken {
  int Kind;
  std::u16string Text;
  friend bool operator==(const TToken&, const TToken&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TToken. It turns the UTF-16 text into UTF-8 to make a failed comparison readable.
void PrintTo(const TToken& token, std::ostream* out) {
  *out << token.Kind << " \"" << WideToUtf8(token.Text) << "\"";
}

// Tokens read before an error are kept next to the error, so a table row can state both.
struct TScan {
  std::vector<TToken> Tokens;
  TQlbResult Result = 0;
  std::u16string Detail;
};

// Every token up to the end of the source or the first error.
TScan ScanAll(std::u16string_view source) {
  TQlbCoderBase coder;
  TScan scan;
  // StartScan already reads the first token, so the loop stores the current token before it asks
  // for the next one.
  scan.Result = coder.StartScan(0, source, 1);
  while (scan.Result == 0 && coder.TokenKind != ckEnd) {
    scan.Tokens.push_back({coder.TokenKind, coder.TokenText});
    scan.Result = coder.NextToken();
    // A token uses up at least one unit of the source, so more tokens than units means the
    // position stands still. Without this check such a scanner would loop forever.
    if (scan.Tokens.size() > source.size()) {
      ADD_FAILURE() << "the scanner does not advance";
      break;
    }
  }
  // Read only on failure, so successful rows can expect an empty detail whatever the coder holds.
  if (scan.Result != 0) scan.Detail = coder.ErrorDetail;
  return scan;
}

TEST(QlbParseTest, ScannerTable) {
  // Kind is what counts, and several spellings share one: "<>", "><" and "#" are all 131, and "&",
  // "," and "and" are all 44. Operators are cut from the left at their longest match, so
  // "<><<=>>=><" splits into "<>", "<", "<=", ">", ">=" and "><". A failing row lists the tokens
  // that came before the error.
  const struct {
    std::u16string Source;
    std::vector<TToken> Tokens;
    // The scanner reports errors as negated message numbers, whereas the bracket matchers further
    // down return them positive.
    TQlbResult Result;
    std::u16string Detail;
  } cases[] = {
      {u"", {}, 0, u""},
      {u" \t\r\n", {}, 0, u""},
      // Identifiers: "-", "@" and umlauts stay inside the name.
      {u"x-1", {{2, u"x-1"}}, 0, u""},
      {u"x - 1", {{2, u"x"}, {45, u"-"}, {4, u"1"}}, 0, u""},
      {u"a@b Gr\u00F6\u00DFe", {{2, u"a@b"}, {2, u"Gr\u00F6\u00DFe"}}, 0, u""},
      {u"$Kunde $ Ort", {{3, u"Kunde"}, {3, u"Ort"}}, 0, u""},
      {u"{Order Date}", {{3, u"Order Date"}}, 0, u""},
      {u"{Order Date", {}, -kMsgTokenNotAllowed, u"<end of file>"},
      // Numbers as written; a final "." is given back.
      {u"3.", {{4, u"3"}, {46, u"."}}, 0, u""},
      {u"1.2.2005 12:30 1.2.2000_10:30", {{4, u"1.2.2005"}, {4, u"12:30"}, {4, u"1.2.2000_10:30"}}, 0, u""},
      // Comments: ".." to the end, also right after a number.
      {u"a..b", {{2, u"a"}}, 0, u""},
      {u"5..note", {{4, u"5"}}, 0, u""},
      {u"1.5..x", {{4, u"1.5"}}, 0, u""},
      {u"5...", {{4, u"5"}}, 0, u""},
      // Strings: either quote, a doubled quote stands for one.
      {u"'It''s'", {{65, u"It's"}}, 0, u""},
      {u"\"say 'hi'\" ''", {{65, u"say 'hi'"}, {65, u""}}, 0, u""},
      {u"x 'abc", {{2, u"x"}}, -kMsgExpressionNotComplete, u"'abc"},
      {u"'a''", {}, -kMsgExpressionNotComplete, u"'a''"},
      // Control characters.
      {u"^J^M", {{65, u"\n"}, {65, u"\r"}}, 0, u""},
      {u"a ^", {{2, u"a"}}, -kMsgTokenNotAllowed, u"^"},
      // Comparisons keep their text as written.
      {u"<><<=>>=>< = #",
       {{131, u"<>"}, {128, u"<"}, {129, u"<="}, {133, u">"}, {132, u">="}, {131, u"><"}, {130, u"="},
        {131, u"#"}},
       0,
       u""},
      {u": := ? | @ &",
       {{58, u":"}, {253, u":="}, {135, u"?"}, {134, u"|"}, {72, u"@"}, {44, u"&"}},
       0,
       u""},
      {u"()[]!*+,-/;\\_}~",
       {{40, u"("}, {41, u")"}, {91, u"["}, {93, u"]"}, {33, u"!"}, {42, u"*"}, {43, u"+"}, {44, u","},
        {45, u"-"}, {47, u"/"}, {59, u";"}, {92, u"\\"}, {95, u"_"}, {125, u"}"}, {126, u"~"}},
       0,
       u""},
      // Keywords, folded; everything else is a name.
      {u"and UND or Oder not nicht von from bis upto",
       {{44, u"and"}, {44, u"UND"}, {92, u"or"}, {92, u"Oder"}, {126, u"not"}, {126, u"nicht"},
        {127, u"von"}, {127, u"from"}, {129, u"bis"}, {129, u"upto"}},
       0,
       u""},
      {u"hat enth\u00E4lt HAS wie like similar In inx",
       {{134, u"hat"}, {134, u"enth\u00E4lt"}, {134, u"HAS"}, {135, u"wie"}, {135, u"like"},
        {136, u"similar"}, {138, u"In"}, {2, u"inx"}},
       0,
       u""},
      {u"\u00C4hnlich", {{136, u"\u00C4hnlich"}}, 0, u""},
      {u"\u00E4hnlich", {}, -kMsgTokenNotAllowed, u"\u00E4"},
      {u"a % b", {{2, u"a"}}, -kMsgTokenNotAllowed, u"%"},
      // Classes are decided on the whole UTF-16 unit: U+0120, U+2020 are no
      // blanks, U+2030 no digit, U+012E no ".", U+0141 no letter.
      {u"a\u0120b", {{2, u"a"}}, -kMsgTokenNotAllowed, u"\u0120"},
      {u"a\u2020b", {{2, u"a"}}, -kMsgTokenNotAllowed, u"\u2020"},
      {u"\u2030", {}, -kMsgTokenNotAllowed, u"\u2030"},
      {u"1\u012E5", {{4, u"1"}}, -kMsgTokenNotAllowed, u"\u012E"},
      {u"a\u0141", {{2, u"a"}}, -kMsgTokenNotAllowed, u"\u0141"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.Source));
    const TScan scan = ScanAll(c.Source);
    EXPECT_EQ(scan.Tokens, c.Tokens);
    EXPECT_EQ(scan.Result, c.Result);
    EXPECT_EQ(scan.Detail, c.Detail);
  }
}

TEST(QlbParseTest, StartScanResetsTheCoderAndStartsAtThePosition) {
  TQlbCoderBase coder;
  // Leftovers of an earlier run, put there so that the checks below can see them cleared.
  coder.Code = "old";
  RelationSetInclude(coder.UsedRelations, 7);
  // Position 5 is the first blank after "skip". Three blanks are passed over, "name" starts at 8,
  // and Position ends at 12, one past its last letter.
  ASSERT_EQ(coder.StartScan(3, u"skip   name + 1", 5), 0);
  EXPECT_EQ(coder.Code, "");
  EXPECT_EQ(coder.UsedRelations, TQlbRelationSet{});
  EXPECT_EQ(coder.CurrentRelation, 3);
  EXPECT_EQ(coder.TokenKind, ckIdentifier);
  EXPECT_EQ(coder.TokenText, u"name");
  EXPECT_EQ(coder.TokenStart, 8);
  EXPECT_EQ(coder.Position, 12);
  ASSERT_EQ(coder.NextToken(), 0);
  EXPECT_EQ(coder.TokenStart, 13);
  // A position outside the source reads the end.
  ASSERT_EQ(coder.StartScan(0, u"x", 0), 0);
  EXPECT_EQ(coder.TokenKind, ckEnd);
  ASSERT_EQ(coder.StartScan(0, u"x", 5), 0);
  EXPECT_EQ(coder.TokenKind, ckEnd);
}

TEST(QlbParseTest, ReadQuotedStringLeavesThePositionAfterTheClosingQuote) {
  TQlbCoderBase coder;
  std::u16string text;
  // Position 3 is the opening quote itself. The doubled quote at 5 and 6 counts as one character,
  // the closing quote is at 8, and so reading ends at 9.
  int32_t position = 3;
  ASSERT_EQ(coder.ReadQuotedString(u"x=\"a\"\"b\"+1", position, text), 0);
  EXPECT_EQ(text, u"a\"b");
  EXPECT_EQ(position, 9);
  position = 3;
  EXPECT_EQ(coder.ReadQuotedString(u"x='open", position, text), -kMsgExpressionNotComplete);
  // The detail begins at the opening quote, not at the start of the source.
  EXPECT_EQ(coder.ErrorDetail, u"'open");
}

// Source is a narrow string so that one row can serve both matchers; the wide one gets it through
// AnsiToWide. Result is the positive message number, or 0.
struct TBracketCase {
  std::string Source;
  int32_t Start;
  TQlbResult Result;
  int32_t End; // the position afterwards
  std::string Detail;
};

// The text is 2 * depth + 1 characters long, so Nested(100) has 201 and a full match ends at 202.
std::string Nested(int depth) {
  return std::string(static_cast<size_t>(depth), '(') + "x" + std::string(static_cast<size_t>(depth), ')');
}

const std::vector<TBracketCase>& BracketCases() {
  // On a mismatch the position stays on the offending character and the detail names the closer
  // that was awaited: "([a)]" stops at 4, wanting "]". If the source runs out, the position is one
  // past its end. Quoted brackets do not count, and neither does the character after a caret, so
  // "(^)a)" closes only at its fifth character. One hundred open brackets are accepted; with 101
  // the position stops on the last opening one.
  static const std::vector<TBracketCase> cases = {
      {"(a)+1", 1, 0, 4, ""},
      {"f(a[b]{c})x", 2, 0, 11, ""},
      {"x+1", 1, 0, 2, ""}, // one character at least
      {"(')]' \"(\")", 1, 0, 11, ""},
      {"(^)a)", 1, 0, 6, ""},
      {"(a", 1, kMsgExpressionNotComplete, 3, ")"},
      {"(a]", 1, kMsgExpressionNotComplete, 3, ")"},
      {"([a)]", 1, kMsgExpressionNotComplete, 4, "]"},
      {")", 1, kMsgExpressionNotComplete, 1, ")"},
      {"('ab)", 1, kMsgExpressionNotComplete, 6, "'"},
      {"(^", 1, kMsgExpressionNotComplete, 3, ")"},
      {Nested(100), 1, 0, 202, ""},
      {Nested(101), 1, kMsgExpressionTooLong, 101, ""},
      {"(" + Nested(99) + "'a')", 1, 0, 205, ""}, // a quote takes no bracket place
  };
  return cases;
}

TEST(QlbParseTest, BracketMatchersTable) {
  for (const TBracketCase& c : BracketCases()) {
    // Cut to 40 characters because the nested rows run to about 200.
    SCOPED_TRACE(c.Source.substr(0, 40));
    TQlbCoderBase coder;
    int32_t position = c.Start;
    EXPECT_EQ(coder.MatchBrackets(c.Source, position), c.Result);
    EXPECT_EQ(position, c.End);
    // The detail is compared only on failure, as a successful match makes no promise about it.
    if (c.Result != 0) {
      EXPECT_EQ(coder.ErrorDetail, AnsiToWide(c.Detail));
    }

    // A second coder, so that an ErrorDetail set by the narrow matcher cannot satisfy the wide
    // check.
    TQlbCoderBase wide;
    position = c.Start;
    EXPECT_EQ(wide.MatchBracketsWide(AnsiToWide(c.Source), position), c.Result);
    EXPECT_EQ(position, c.End);
    if (c.Result != 0) {
      EXPECT_EQ(wide.ErrorDetail, AnsiToWide(c.Detail));
    }
  }
}

TEST(QlbParseTest, WideBracketMatcherTakesWholeUnits) {
  // U+2028 and U+2029 end in the bytes of "(" and ")".
  TQlbCoderBase coder;
  // A matcher that looked at low bytes only would take U+2028 as a second "(" and find the source
  // unclosed, and in the next case would take U+2029 as the closing bracket.
  int32_t position = 1;
  EXPECT_EQ(coder.MatchBracketsWide(u"(\u2028)", position), 0);
  EXPECT_EQ(position, 4);
  position = 1;
  EXPECT_EQ(coder.MatchBracketsWide(u"(\u2029", position), kMsgExpressionNotComplete);
  EXPECT_EQ(coder.ErrorDetail, u")");
}

// The shared fixture lines made of literals and operators, scanned and written
// as the compiler writes them: numbers by StrToEasyValue and EmitValue,
// strings as 65 and a wide block, operators as their kind byte.
TEST(QlbParseTest, ScannedFixturesEmitTheTokenTableBytes) {
  int checked = 0;
  for (const test::TCodeFixture& fixture : test::CodeFixtures()) {
    SCOPED_TRACE(fixture.Source);
    const TScan scan = ScanAll(AnsiToWide(fixture.Source));
    ASSERT_EQ(scan.Result, 0);
    TQlbCode code;
    bool needsNames = false;
    for (const TToken& token : scan.Tokens) {
      // What a name is compiled to cannot be told from its token alone, so the whole fixture is
      // skipped after the loop. Its other tokens are still scanned and emitted, which keeps those
      // calls checked.
      if (token.Kind == ckIdentifier || token.Kind == ckQuotedName) {
        needsNames = true;
      } else if (token.Kind == ckNumber) {
        TQlbVariant value;
        // The scanner keeps a number as written; only here does its text become a typed value, and
        // that type decides how EmitValue writes it.
        ASSERT_EQ(StrToEasyValue(token.Text, value), 0);
        ASSERT_EQ(EmitValue(code, value), 0);
      } else if (token.Kind == ckString) {
        EmitByte(code, kCodeString);
        ASSERT_EQ(EmitWideBlock(code, token.Text), 0);
      } else {
        // The kinds of the scanner table go up to 253, so the cast to one byte loses nothing.
        EmitByte(code, static_cast<uint8_t>(token.Kind));
      }
    }
    if (needsNames) continue; // the compiler's case
    EXPECT_EQ(code, fixture.Code);
    ++checked;
  }
  // Keeps the test from passing with all fixtures skipped. A new fixture without names raises this
  // number.
  EXPECT_EQ(checked, 20);
}

// The face's operations fail with 135 until the compiler supplies them.
TEST(QlbParseTest, FaceOperationsFailUntilTheCompilerSuppliesThem) {
  TQlbCoderBase coder;
  // The calls go through the base reference, so they reach whatever overrides the coder provides.
  TQlbCoder& face = coder;
  std::string code;
  TQlbRelationSet set;
  int32_t position = 1;
  int16_t error = 0;
  std::u16string text;
  std::array<uint8_t, kIndexFieldsBytes> longList{};
  std::array<uint8_t, kShortIndexFieldsBytes> shortList{};
  // The records are not complete types here; the stand-ins never touch them.
  alignas(std::max_align_t) std::byte record[256]{};
  auto& varRec = *reinterpret_cast<TSourceVarRec*>(record);
  auto& description = *reinterpret_cast<TIndexDescription*>(record);
  const std::vector<std::function<void()>> operations = {
      [&] { face.ReportError(1, "", 1, u""); },
      [&] { (void)face.FindExternalFunction("f"); },
      [&] { (void)face.ParseBackslashLevel(); },
      [&] { (void)face.ParseAdditive(); },
      [&] { (void)face.ParseReference(); },
      [&] { (void)face.SameCondition(1, "a", "a"); },
      [&] { (void)face.Compile(0, 1, set, code, set, u"a", position); },
      [&] { (void)face.DeclareVariable(1, "a = 1", error, set); },
      [&] { face.ParseVariableAssignment(1, "a = 1", varRec); },
      [&] { (void)face.CompileCondition(0, 1, code, set, u"a"); },
      [&] { (void)face.ParseIndexDescription("a", 1, description, set); },
      [&] { (void)face.CompileIndexDescription("a", 1, longList); },
      [&] { (void)face.CompileShortIndexDescription("a", 1, shortList); },
      [&] { face.CodeToText(0, "", 1, 1, position, text); },
      [&] { face.ReportCodeError(1, "", 1, 0, "", 1); },
      [&] { (void)face.CurrentType(); },
  };
  for (size_t i = 0; i < operations.size(); ++i) {
    // The index is the only label in a failure message, so it has to be matched against the order
    // of the list above.
    SCOPED_TRACE(i);
    // Each operation gets its own try block, so one that returns or throws the expected error does
    // not keep the later ones from running.
    try {
      operations[i]();
      ADD_FAILURE() << "no error";
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, kMsgFreeText);
    }
  }
}

} // namespace
} // namespace qlb
