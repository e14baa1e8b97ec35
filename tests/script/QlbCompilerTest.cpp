/*
 * Checks the byte code and the errors that come from compiling expression texts. Texts are
 * compiled in two ways: Compile goes through the coder of an open session, while Parse runs a
 * separate TQlbCoreCoder from its backslash level. Results are compared as hex text, so a mismatch
 * shows the bytes. Coder errors come back as negated message numbers; their details are read from
 * detail_ after Parse and from the session's services after Compile. The script module has to be
 * in use before the session opens, which the order of the fixture's members ensures.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/CodeFixtures.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbParse.h"
#include "script/ScriptTestSupport.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

// Turns each byte into two upper-case digits with a blank between bytes, so the bytes 44 and FC
// give "44 FC"; empty code gives an empty text.
std::string Hex(std::string_view code) {
  std::string text;
  for (const char c : code) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (!text.empty()) text += ' ';
    // The cast comes before the shift because char may be signed: FC would otherwise be negative
    // and index in front of the digit table.
    text += kDigits[static_cast<uint8_t>(c) >> 4];
    text += kDigits[static_cast<uint8_t>(c) & 15];
  }
  return text;
}

// A local session in the process's session list with its database open on an
// empty directory, so that its coder is the one the script module registered.
class CompilerSession {
 public:
  CompilerSession() {
    // Held as the base type because the list's Add takes that pointer; the local session is then
    // looked up again by the number Add returned.
    std::unique_ptr<TQlbSession> session =
        std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    number_ = SessionList().Add(session);
    local_ = FindLocalSession(TQlbEngine::Default(), number_);
    local_->Connect(static_cast<uint16_t>(number_));
    local_->SetDatabasePath(dir_.Path());
    EXPECT_EQ(local_->OpenDatabase(), 0);
  }
  // The body runs before the members are destroyed, so the session leaves the list while dir_
  // still exists.
  ~CompilerSession() { SessionList().Remove(number_); }
  CompilerSession(const CompilerSession&) = delete;
  CompilerSession& operator=(const CompilerSession&) = delete;

  TQlbLocalSession& Session() const { return *local_; }
  TQlbCoder& Coder() const { return *local_->Services()->Coder(); }

 private:
  testing::TempDir dir_;
  int32_t number_ = 0;
  // Not owned here: the session was handed to the list, and the destructor removes it by number.
  TQlbLocalSession* local_ = nullptr;
};

class CompilerTest : public ::testing::Test {
 protected:
  // The whole source with the character-level compiler of the session.
  TQlbResult Compile(std::u16string_view source, std::string& code, uint16_t classId = 0) {
    // The relations collected by the compilation are required by the call but dropped here.
    TQlbRelationSet used;
    return session_.Coder().CompileCondition(classId, 0, code, used, source);
  }
  // The whole source with the grammar's top level; -1 when tokens are left.
  TQlbResult Parse(std::u16string_view source, std::string& code) {
    // A fresh coder for each call, so no scan position or code is carried over from an earlier
    // source.
    TQlbCoreCoder coder(TQlbEngine::Default(), 0);
    TQlbResult result = coder.StartScan(0, source, 1);
    if (result == 0) result = coder.ParseBackslashLevel();
    // The grammar level may stop in front of a token it cannot use without reporting an error; the
    // check for ckEnd turns such a partly read source into a failure.
    if (result == 0 && coder.TokenKind != ckEnd) result = -1;
    // Detail and code are copied on failure too, since the error tests read detail_ after a
    // negative result.
    detail_ = coder.ErrorDetail;
    code = coder.Code;
    return result;
  }

  // Declared before session_ and therefore constructed first and destroyed last; swapping the two
  // would open the session before the module is in use.
  TScriptModuleUse module_;
  CompilerSession session_;
  std::u16string detail_;
};

TEST_F(CompilerTest, SessionsOpenedWithTheScriptModuleCompileThroughItsCoder) {
  EXPECT_NE(dynamic_cast<TQlbCoreCoder*>(&session_.Coder()), nullptr);
  std::string code;
  ASSERT_EQ(Compile(u"1 < 2", code), 0);
  // 44 is 'D', an integer constant with one byte of value; 80 is the "<", written between its
  // operands.
  EXPECT_EQ(Hex(code), "44 01 80 44 02");
  // Blanks do not count in the comparison, but a different constant does.
  EXPECT_TRUE(session_.Coder().SameCondition(0, "1<2", " 1 <  2"));
  EXPECT_FALSE(session_.Coder().SameCondition(0, "1<2", "1<3"));
  EXPECT_EQ(session_.Coder().CurrentType(), 0);
}

TEST_F(CompilerTest, CharacterLevelFixtures) {
  for (const std::string_view table : {test::kCodeFixtures, test::kCompilerFixtures}) {
    for (const test::TCodeFixture& fixture : test::CodeFixtures(table)) {
      if (fixture.Source.find("Today") != std::string::npos) continue;  // a name
      std::string code;
      EXPECT_EQ(Compile(AnsiToWide(fixture.Source), code), 0) << fixture.Source;
      EXPECT_EQ(Hex(code), Hex(fixture.Code)) << fixture.Source;
    }
  }
}

TEST_F(CompilerTest, DateLiteralIsARealOfTheDayNumber) {
  std::string code;
  ASSERT_EQ(Compile(u"D'31.12.2005'", code), 0);
  const double day =
      static_cast<double>(testing::CivilDayNumber(std::chrono::year(2005) / 12 / 31));
  std::string expected(1, '\x40');
  const uint64_t bits = std::bit_cast<uint64_t>(day);
  // Appends the eight bytes of the double from the lowest up, whatever the byte order of the host;
  // the cast keeps the low byte of each shifted value.
  for (int i = 0; i < 8; ++i) expected += static_cast<char>(bits >> (8 * i));
  EXPECT_EQ(Hex(code), Hex(expected));
}

TEST_F(CompilerTest, EmptySourceGivesEmptyCode) {
  // Starts non-empty to show that compiling replaces the old content rather than appending to it.
  std::string code = "x";
  EXPECT_EQ(Compile(u"", code), 0);
  EXPECT_TRUE(code.empty());
}

TEST_F(CompilerTest, GrammarFixtures) {
  for (const test::TCodeFixture& fixture : test::CodeFixtures(test::kGrammarFixtures)) {
    std::string code;
    EXPECT_EQ(Parse(AnsiToWide(fixture.Source), code), 0) << fixture.Source << " " << WideToAnsi(detail_);
    EXPECT_EQ(Hex(code), Hex(fixture.Code)) << fixture.Source;
  }
}

TEST_F(CompilerTest, FixturesWithCatalogueNames) {
  for (const test::TCodeFixture& fixture : test::CodeFixtures(test::kGrammarNameFixtures)) {
    std::string code;
    // A leading '=' marks a fixture for the character-level compiler and is cut off before
    // compiling; other sources go through the grammar.
    if (fixture.Source.front() == '=')
      EXPECT_EQ(Compile(AnsiToWide(fixture.Source.substr(1)), code), 0) << fixture.Source;
    else
      EXPECT_EQ(Parse(AnsiToWide(fixture.Source), code), 0) << fixture.Source << " " << WideToAnsi(detail_);
    EXPECT_EQ(Hex(code), Hex(fixture.Code)) << fixture.Source;
  }
}

// The skip field counts beyond one byte: a right operand of 603 bytes
// (65, the u16 count, 300 units).
TEST_F(CompilerTest, SkipFieldHoldsTheRightOperandsLengthLittleEndian) {
  const std::u16string text(300, u'x');
  std::string code;
  ASSERT_EQ(Parse(u"1 \\ '" + text + u"'", code), 0);
  // Fewer than six bytes would make the unsigned size() - 6 below wrap round.
  ASSERT_GE(code.size(), 6u);
  // 5C is the backslash and FC follows it; 5B 02 read low byte first is 025B, which is 1 + 2 + 2 *
  // 300 = 603.
  EXPECT_EQ(Hex(code.substr(0, 6)), "44 01 5C FC 5B 02");
  EXPECT_EQ(code.size() - 6, 0x025Bu);
}

// A print width of any number of digits saturates at one cap, never
// overflowing on the way there.
TEST_F(CompilerTest, PrintWidthOfManyDigitsSaturates) {
  std::string capped;
  ASSERT_EQ(Compile(u"'':922337203685477580", capped), 0);
  // One above the first width, nine above it, and a number far too long for 64 bits: each must
  // give the same code as the first.
  for (const std::u16string_view source : {u"'':922337203685477581", u"'':922337203685477589",
                                           u"'':66660000000000000000000000000005349197369905425065"}) {
    std::string code;
    ASSERT_EQ(Compile(source, code), 0) << WideToAnsi(std::u16string(source));
    EXPECT_EQ(Hex(code), Hex(capped)) << WideToAnsi(std::u16string(source));
  }
  std::string below;
  // One digit fewer stays below the cap, so its different code shows that the width is really
  // written.
  ASSERT_EQ(Compile(u"'':92233720368547758", below), 0);
  EXPECT_NE(Hex(below), Hex(capped));
}

TEST_F(CompilerTest, ChoiceHoldsAtMostOneHundredAlternatives) {
  // Left without its closing parenthesis so that both calls can finish it. The first 1 plus 100
  // alternatives make the 101 arguments counted in the code; one more is refused.
  std::u16string source = u"Choice(1";
  for (int i = 0; i < 100; ++i) source += u", 2";
  std::string code;
  ASSERT_EQ(Parse(source + u")", code), 0);
  EXPECT_EQ(static_cast<uint8_t>(code[1]), 101);  // the table's count
  EXPECT_EQ(Parse(source + u", 2)", code), -kMsgExpressionTooLong);
}

// The literal alone takes 1 + 2 + 2 * 130 = 263 bytes, more than a one-byte count can express.
TEST_F(CompilerTest, RecordStatementArgumentOverACountedBlockIsRefused) {
  std::string code;
  EXPECT_EQ(Parse(u"Sel('" + std::u16string(130, u'y') + u"' = 1)", code), -kMsgExpressionTooLong);
}

struct TGrammarError {
  const char16_t* Source;
  // The positive message number; Parse returns it negated.
  int16_t Number;
  const char16_t* Detail;
};

// An index in brackets fails in different ways: -1 stops at its sign and 256 is out of range, both
// as syntax errors, while a name in its place is reported as a missing number.
TEST_F(CompilerTest, GrammarErrorsOfCatalogueNames) {
  const TGrammarError cases[] = {
      {u"Print(1)", kMsgUnknownIdentifier, u"Print"},
      {u"Sum[-1](1)", kMsgSyntaxError, u"-"},
      {u"Sum[256](1)", kMsgSyntaxError, u"256"},
      {u"Sum[x](1)", kMsgNumberExpected, u"x"},
      {u"Sum[1(1)", kMsgExpected, u"]"},
      {u"Sum 1", kMsgExpected, u"("},
      {u"Sel 1", kMsgNotEnoughArguments, u""},
      {u"DateStr(1 2)", kMsgExpected, u","},
      {u"Choice(1, 2 3)", kMsgExpected, u","},
  };
  for (const TGrammarError& c : cases) {
    std::string code;
    EXPECT_EQ(Parse(c.Source, code), -c.Number) << WideToAnsi(c.Source);
    EXPECT_EQ(WideToAnsi(detail_), WideToAnsi(c.Detail)) << WideToAnsi(c.Source);
  }
}

TEST_F(CompilerTest, GrammarErrors) {
  const TGrammarError cases[] = {
      {u"1 from 1 to 5", kMsgSyntaxError, u"to"},
      {u"1 in 2", kMsgExpected, u"["},
      {u"1 in [1, 2", kMsgExpected, u"]"},
      {u"(1 \\ 2", kMsgExpected, u")"},
      {u"*", kMsgTokenNotAllowed, u"*"},
      {u"1 + ", kMsgTokenNotAllowed, u"<end of file>"},
      {u"'a'.b", kMsgExpected, u"."},
  };
  for (const TGrammarError& c : cases) {
    std::string code;
    EXPECT_EQ(Parse(c.Source, code), -c.Number) << WideToAnsi(c.Source);
    EXPECT_EQ(WideToAnsi(detail_), WideToAnsi(c.Detail)) << WideToAnsi(c.Source);
  }
}

struct TCompileError {
  const char16_t* Source;
  int16_t Number;
  const char* Detail;
  // Counted from 1. An error found at the end of the source lies one past its last character: "1 +
  // (2" has six characters and gives 7.
  uint16_t Position;
};

// Each error is recorded in the session with the source as its context.
TEST_F(CompilerTest, CompileErrorsAreRecordedInTheSession) {
  const TCompileError cases[] = {
      {u"D'31.13.2005'", kMsgInvalidDate, "31.13.2005", 1},
      {u"1 + (2", kMsgExpressionNotComplete, ")", 7},
      {u"1 % 2", kMsgTokenNotAllowed, "%", 3},
      {u"@Name", kMsgUnknownIdentifier, "Name", 6},
      {u"'open", kMsgExpressionNotComplete, "'open", 6},
  };
  for (const TCompileError& c : cases) {
    std::string code;
    EXPECT_EQ(Compile(c.Source, code), -c.Number) << WideToAnsi(c.Source);
    const TQlbServices& services = *session_.Session().Services();
    EXPECT_EQ(services.ErrorCode(), -c.Number) << WideToAnsi(c.Source);
    EXPECT_EQ(services.ErrorDetail(), c.Detail) << WideToAnsi(c.Source);
    // Compared over the length of the recorded context, so a context that ends before the source
    // does still matches.
    EXPECT_EQ(services.ErrorContext(), WideToAnsi(c.Source).substr(0, services.ErrorContext().size()))
        << WideToAnsi(c.Source);
    EXPECT_EQ(services.ErrorPosition(), c.Position) << WideToAnsi(c.Source);
  }
}

TEST_F(CompilerTest, ClassIdThatNamesNoClassIsRefused) {
  std::string code;
  EXPECT_EQ(Compile(u"1", code, 1500), -kMsgInvalidObjectReference);
  EXPECT_EQ(Compile(u"1", code, 32), 0);
}

// Without the interpreter a compile-time run fails with 135.
TEST(SolverFace, ExecuteStandInFailsWithTheMissingLanguage) {
  testing::TFlagSolver solver;
  std::string code = "D";
  int32_t position = 1;
  TQlbVariant value;
  uint16_t level = 0;
  // The solver returns the message number itself, not its negation as the coder does.
  EXPECT_EQ(solver.Execute(0, code, position, 0, value, level, 0), kMsgFreeText);
}

}  // namespace
}  // namespace qlb
