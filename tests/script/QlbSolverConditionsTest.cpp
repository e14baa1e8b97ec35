// The condition evaluator and the record scans on a real local session:
// verdicts of compiled conditions in the three modes, the skip markers a first
// evaluation inserts, the evaluator's errors, level pairs, index ranges in
// rank mode, and the record statements over the table Items.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "script/QlbCode.h"
#include "script/ScriptTestSupport.h"
#include "script/SolverTestSupport.h"
#include "tables/QlbRelation.h"

namespace qlb {
namespace {

using testing::TRunOutcome;

// What one evaluation gave.
struct TVerdict {
  bool Holds = false;
  int16_t Error = 0;
  // The table level at which the condition is already known to be false. A condition that is not
  // false gets the value LevelOfTable(0) returns, one above the last table, and a failed
  // evaluation is expected to leave 0.
  uint16_t Level = 0;
  std::u16string Detail;
};

// Joins a gtest fixture with a local session that holds the table Items. Both bases have a member
// called Run, so the using declaration picks the session's; without it a plain call to Run would
// be ambiguous. Inside qlb the name testing means qlb::testing, which is why the gtest base is
// written with a leading "::".
class ConditionsTest : public ::testing::Test, public testing::SolverSession {
 protected:
  using SolverSession::Run;

  // Uses EXPECT because the ASSERT macros return from a void function only. After a failed
  // compilation the test therefore goes on with whatever was left in code.
  std::string Compiled(std::u16string_view source) {
    std::string code;
    EXPECT_EQ(Compile(source, code), 0) << WideToAnsi(source) << ": " << Services().GetErrorText();
    return code;
  }

  // Takes the code by mutable reference because an evaluation may insert skip markers into it. A
  // test that needs the unmarked code afterwards must keep a copy.
  TVerdict Eval(std::string& code, uint8_t mode) {
    TVerdict verdict;
    // Clears the solver's text first, so that Detail can't show the message of an earlier
    // evaluation.
    Solver().ClearErrorText();
    verdict.Holds = Solver().EvalCondition(static_cast<uint16_t>(ItemsSlot()), code, mode, verdict.Error,
                                           verdict.Level);
    verdict.Detail = Solver().ErrorText();
    return verdict;
  }

  // Compiles anew on each call, so markers inserted by one evaluation don't reach the next. Tests
  // about markers use Eval on a string of their own instead.
  TVerdict EvalSource(std::u16string_view source, uint8_t mode) {
    std::string code = Compiled(source);
    return Eval(code, mode);
  }

  // The column reference of Items.
  std::string Column(uint16_t column) {
    // Four bytes: the token, the slot, then the column number with its low byte first. Column 300
    // (0x012C) would end in 2C 01.
    std::string code;
    EmitByte(code, kCodeColumn);
    EmitByte(code, static_cast<uint8_t>(ItemsSlot()));
    EmitByte(code, static_cast<uint8_t>(column & 0xFF));
    EmitByte(code, static_cast<uint8_t>(column >> 8));
    return code;
  }
};

// A literal of two bytes, the token and the value itself.
std::string Small(uint8_t value) {
  std::string code;
  EmitByte(code, kCodeInt8);
  EmitByte(code, value);
  return code;
}

// Builds the three bytes of a skip marker: the token and the operand's length, low byte first. The
// length counts the operand without the marker, so an operand of 300 bytes gives 2C 01. Two bytes
// reach up to 65,535; a greater length would lose its high part here.
std::string Marker(size_t length) {
  return {static_cast<char>(kCodeSkip), static_cast<char>(length & 0xFF), static_cast<char>(length >> 8)};
}

// ---------------------------------------------------------------------------
// Verdicts. The current record is Apple (Qty 3, Price 1.5, Remark and Extra
// null).

struct TVerdictCase {
  const char16_t* Source;
  bool Check;    // mode 0: true only when undecided
  bool Partial;  // mode 2: true unless certainly false
  bool Full;     // mode 3: true only when true
};

// The three flags follow a pattern. A decided true reads false, true, true and a decided false
// reads false in all modes. Alles makes a condition undecided, which shows as true in modes 0 and
// 2, while mode 3 gives the real verdict. An operand that is certainly false still settles an
// "and": "Alles in 'Z*' and Qty = 4" is false everywhere.
TEST_F(ConditionsTest, CompiledConditionsGiveTheirVerdictInEachMode) {
  const TVerdictCase cases[] = {
      {u"Qty = 3", false, true, true},
      {u"Qty = 4", false, false, false},
      {u"Qty < 4", false, true, true},
      {u"Qty <= 3", false, true, true},
      {u"Qty >= 4", false, false, false},
      {u"Qty > 2", false, true, true},
      {u"Qty <> 3", false, false, false},
      {u"not (Qty = 3)", false, false, false},
      {u"not (Qty = 4)", false, true, true},
      {u"Qty = 3 and Name = 'Apple'", false, true, true},
      {u"Qty = 3 and Name = 'Pear'", false, false, false},
      {u"Qty = 4 or Name = 'Apple'", false, true, true},
      {u"Qty = 4 or Name = 'Pear'", false, false, false},
      {u"(Qty = 4 or Qty = 3) and Price > 1", false, true, true},
      // a side without operator: its value differs from its type's zero
      {u"Qty", false, true, true},
      {u"Qty - 3", false, false, false},
      {u"Name", false, true, true},
      // From .. upto
      {u"Qty from 1 upto 3", false, true, true},
      {u"Qty from 4 upto 9", false, false, false},
      {u"Price from 1.5 upto 1.5", false, true, true},
      // in lists: check mode evaluates every element and stays false
      {u"Qty in [1, 3, 5]", false, true, true},
      {u"Qty in [1, 2]", false, false, false},
      {u"Name in ['Pear', 'Apple']", false, true, true},
      {u"Name in ['x', Alles]", true, true, false},
      // Has, Like (case significant), similar (Soundex codes)
      {u"Name has 'ppl'", false, true, true},
      {u"Name has 'x'", false, false, false},
      {u"Name like 'A?p*'", false, true, true},
      {u"Name like 'a*'", false, false, false},
      {u"Name like '*'", false, true, true},
      {u"Name similar 'Apl'", false, true, true},
      {u"Name similar 'Pear'", false, false, false},
      // Alles is undetermined outside mode 3: undecided there
      {u"Alles in 'A*'", true, true, true},
      {u"Alles in 'Z*'", true, true, false},
      {u"Alles in 'Z*' or Qty = 3", true, true, true},
      {u"Alles in 'Z*' and Qty = 4", false, false, false},
      {u"not (Alles in 'Z*')", true, true, true},
  };
  for (const TVerdictCase& c : cases) {
    // EvalSource compiles the text again for each mode, so no mode sees the markers of the one
    // before.
    for (const auto& [mode, expected] : {std::pair{kCheckMode, c.Check}, std::pair{kPartialMode, c.Partial},
                                         std::pair{kFullEvaluationMode, c.Full}}) {
      const TVerdict v = EvalSource(c.Source, mode);
      EXPECT_EQ(v.Error, 0) << WideToAnsi(c.Source) << " mode " << int{mode} << ": " << WideToAnsi(v.Detail);
      EXPECT_EQ(v.Holds, expected) << WideToAnsi(c.Source) << " mode " << int{mode};
    }
  }
}

TEST_F(ConditionsTest, ComparisonsWithNullAreFalseInEveryMode) {
  // Strict arithmetic (table calculations, SQL) keeps a null column null.
  const bool strict = Solver().SetStrictArithmetic(true);
  // The lone "Extra" covers a side without operator. In the last source the right operand "Extra
  // <> 5" is false by itself, which makes the whole "and" false whatever the negation on the left
  // gives.
  for (const char16_t* source : {u"Remark = 'x'", u"Remark <> 'x'", u"Extra < 5", u"Extra >= 5", u"Extra",
                                 u"Extra from 1 upto 9", u"not (Extra = 5) and Extra <> 5"}) {
    for (const uint8_t mode : {kCheckMode, kPartialMode, kFullEvaluationMode}) {
      const TVerdict v = EvalSource(source, mode);
      EXPECT_EQ(v.Error, 0) << WideToAnsi(source) << ": " << WideToAnsi(v.Detail);
      EXPECT_FALSE(v.Holds) << WideToAnsi(source) << " mode " << int{mode};
    }
  }
  // Puts the earlier setting back. The EXPECT macros above don't leave the function, so a failed
  // case still gets here.
  Solver().SetStrictArithmetic(strict);
}

// Empty code stands for no condition at all: it accepts the record even in check mode, where a
// decided true condition gives false. Nothing may be inserted into the empty string either.
TEST_F(ConditionsTest, EmptyConditionHoldsInEveryModeAtTheNeverLevel) {
  const uint16_t never = Solver().LevelOfTable(0);
  for (const uint8_t mode : {kCheckMode, kPartialMode, kFullEvaluationMode}) {
    std::string code;
    const TVerdict v = Eval(code, mode);
    EXPECT_TRUE(v.Holds);
    EXPECT_EQ(v.Level, never);
    EXPECT_TRUE(code.empty());
  }
}

// The condition is true for Apple and has an "and" operand, so an evaluation in mode 3 would both
// hold and insert a marker. A false verdict without error and unchanged code show that neither
// happened.
TEST_F(ConditionsTest, OtherModesEvaluateNothing) {
  std::string code = Compiled(u"Qty = 3 and Qty = 3");
  const std::string before = code;
  for (const uint8_t mode : {uint8_t{kCheckAssignmentsMode}, uint8_t{4}}) {
    const TVerdict v = Eval(code, mode);
    EXPECT_FALSE(v.Holds);
    EXPECT_EQ(v.Error, 0);
  }
  EXPECT_EQ(code, before);
}

// Like against the C library's pattern matcher: no escapes, masks without
// "[" and not empty (an empty mask matches every text here).
TEST_F(ConditionsTest, LikeAgreesWithFnmatch) {
  const char* masks[] = {"*", "A*", "*e", "P??r", "P*r", "?l*m", "*pp*", "A*e*", "*a*r", "Pl?", "Apple", "apple",
                         "**", "?*?", "*?le"};
  for (const char* name : {"Apple", "Pear", "Plum"}) {
    // Starts at the first record and steps on until Name is the wanted one. If no record has it,
    // Next fails and the assertion ends the test, so the loop can't run on.
    ASSERT_EQ(Items().First(), 0);
    while (WideToAnsi([&] {
             std::u16string text;
             Items().GetFieldAsWideString(kName, text);
             return text;
           }()) != name) {
      ASSERT_EQ(Items().Next(), 0);
    }
    for (const char* mask : masks) {
      // FNM_NOESCAPE makes a backslash an ordinary character. No flag for ignoring case is given,
      // so "apple" doesn't match Apple, in line with the case-significant Like.
      const bool expected = fnmatch(mask, name, FNM_NOESCAPE) == 0;
      const TVerdict v = EvalSource(u"Name like " + QuoteStringLiteral(AnsiToWide(mask)), kFullEvaluationMode);
      EXPECT_EQ(v.Error, 0);
      EXPECT_EQ(v.Holds, expected) << name << " like " << mask;
    }
  }
}

// ---------------------------------------------------------------------------
// Skip markers.

TEST_F(ConditionsTest, FirstEvaluationInsertsOneMarkerPerOperandAndLaterOnesKeepTheCode) {
  // The operands are compiled one by one so that the expected code can be put together from them.
  // This relies on the compiler writing a condition as its operands in source order with one
  // separator byte between them, which the assertion below checks first.
  const std::string a = Compiled(u"Qty = 4");
  const std::string b = Compiled(u"Name = 'Apple'");
  const std::string c = Compiled(u"Price > 1");
  std::string code = Compiled(u"Qty = 4 and Name = 'Apple' or Price > 1");
  ASSERT_EQ(code, a + char(kCodeAnd) + b + char(kCodeOr) + c);
  // False and true, or true: the last operand decides. The first evaluation also has to go through
  // b, although "Qty = 4" has already settled the "and", because the length of b is known only
  // once its end is reached.
  EXPECT_TRUE(Eval(code, kFullEvaluationMode).Holds);
  // The and-operand b is marked with its own length; the or-operand c too.
  const std::string marked = a + char(kCodeAnd) + Marker(b.size()) + b + char(kCodeOr) + Marker(c.size()) + c;
  EXPECT_EQ(code, marked);
  // Each mode must recognise the markers that are there. Inserting them again would lengthen the
  // code with every evaluation.
  for (const uint8_t mode : {kCheckMode, kPartialMode, kFullEvaluationMode}) {
    Eval(code, mode);
    EXPECT_EQ(code, marked) << "mode " << int{mode};
  }
}

TEST_F(ConditionsTest, DecidedOperandsAreSkippedInModesTwoAndThreeNeverInCheckMode) {
  // The second operand names a slot that is not open: evaluating it fails.
  std::string broken;
  // A column reference to slot 9, column 1, followed by "= 1". It is well formed, so it fails only
  // when the column is actually read.
  EmitByte(broken, kCodeColumn);
  EmitByte(broken, 9);
  EmitByte(broken, 1);
  EmitByte(broken, 0);
  broken += char(kCodeEqual) + Small(1);
  // Both pairs are settled by their first operand: "Qty = 4" is false and decides the "and", "Qty
  // = 3" is true and decides the "or". The expected verdict therefore depends on the separator
  // alone.
  for (const auto& [first, separator] : {std::pair{Compiled(u"Qty = 4"), char(kCodeAnd)},
                                         std::pair{Compiled(u"Qty = 3"), char(kCodeOr)}}) {
    const std::string code = first + separator + Marker(broken.size()) + broken;
    for (const uint8_t mode : {kPartialMode, kFullEvaluationMode}) {
      // Eval needs a string it may change, so each mode works on a copy of the same marked code.
      std::string copy = code;
      const TVerdict v = Eval(copy, mode);
      EXPECT_EQ(v.Error, 0) << WideToAnsi(v.Detail);
      EXPECT_EQ(v.Holds, separator == char(kCodeOr));
    }
    // Check mode ignores the shortcut and evaluates the marked operand, which brings out the error
    // of the slot that isn't open.
    std::string copy = code;
    EXPECT_EQ(Eval(copy, kCheckMode).Error, kMsgInvalidTableName);
  }
}

TEST_F(ConditionsTest, CompilerWrittenSkipFieldsAreReadNotDoubled) {
  // The token-level grammar writes 252 and the length itself.
  const std::string a = Compiled(u"Qty = 4");
  // The marker is in place before the first evaluation. Mode 3 jumps over b, since "Qty = 4" is
  // false, and check mode passes the marker and evaluates b; neither may put a second one beside
  // it.
  const std::string b = Compiled(u"Name = 'Apple'");
  std::string code = a + char(kCodeAnd) + Marker(b.size()) + b;
  const std::string before = code;
  EXPECT_FALSE(Eval(code, kFullEvaluationMode).Holds);
  EXPECT_FALSE(Eval(code, kCheckMode).Holds);
  EXPECT_EQ(code, before);
}

TEST_F(ConditionsTest, NoMarkerAfterAnOperandThatFailed) {
  // Qty is 3, so the first operand is true and the second is needed. There the divisor Qty - 3 is
  // 0 and the evaluation breaks off, which leaves no operand end to measure a marker from.
  std::string code = Compiled(u"Qty = 3 and Qty div (Qty - 3) = 1");
  const std::string before = code;
  const TVerdict v = Eval(code, kFullEvaluationMode);
  EXPECT_GT(v.Error, 0);
  EXPECT_EQ(code, before);
}

// A marker's length field ends at 65,535. Cut to 16 bits, 80,003 would become 14,467, and a later
// skip would land in the middle of the text. The operand must therefore stay unmarked and be
// evaluated in full each time.
TEST_F(ConditionsTest, NoMarkerForAnOperandLongerThanItsLengthField) {
  // A String literal of 40,000 units: 80,003 bytes of operand code.
  const std::u16string text(40'000, u'x');
  std::string literal;
  EmitByte(literal, kCodeString);
  ASSERT_EQ(EmitWideBlock(literal, text), 0);
  // "Qty = 3" is true, so the verdict depends on the long operand: Name differs from the 40,000
  // characters, and the condition holds.
  std::string code = Compiled(u"Qty = 3") + char(kCodeAnd) + Column(kName) + char(kCodeNotEqual) + literal;
  const std::string before = code;
  const TVerdict v = Eval(code, kFullEvaluationMode);
  EXPECT_EQ(v.Error, 0) << WideToAnsi(v.Detail);
  EXPECT_TRUE(v.Holds);
  EXPECT_EQ(code, before);
}

TEST_F(ConditionsTest, ReadOnlyViewIsEvaluatedWithoutMarkers) {
  const std::string code = Compiled(u"Qty = 4 or Name = 'Apple'");
  int16_t error = 0;
  uint16_t level = 0;
  TQlbSolver& solver = Solver();
  // The explicit string_view picks the overload that can't change the code. "Qty = 4" is false, so
  // the verdict comes from the operand after the "or", reached without a marker.
  EXPECT_TRUE(solver.EvalCondition(static_cast<uint16_t>(ItemsSlot()), std::string_view(code), kFullEvaluationMode,
                                   error, level));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(code, Compiled(u"Qty = 4 or Name = 'Apple'"));
}

// ---------------------------------------------------------------------------
// Errors.

struct TErrorCase {
  const char* Name;
  std::string Code;
  // The positive message number as EvalCondition reports it; the services keep the same number
  // negated.
  int16_t Error;
  const char16_t* Detail;
};

TEST_F(ConditionsTest, MalformedConditionsFailWithTheirErrorAndText) {
  const std::string qty3 = Column(kQty) + char(kCodeEqual) + Small(3);
  // The codes are put together from tokens, so they reach the evaluator without passing the
  // compiler. In the first case a column reference stands where a separator or the end should
  // follow, and the detail names "or". In the From case an equals sign stands in the place of the
  // second bound. An unknown operator is reported by its decimal byte, 137.
  const TErrorCase cases[] = {
      {"two comparisons without separator", qty3 + qty3, kMsgExpected, u"or"},
      {"unclosed parenthesis", char(kCodeOpenParen) + qty3 + Small(5), kMsgExpected, u")"},
      {"in without list", Column(kQty) + char(kCodeIn) + Small(1), kMsgExpected, u"["},
      {"unknown operator", Column(kQty) + char(137) + Small(1), kMsgTokenNotAllowed, u"137"},
      {"From without second bound", Column(kQty) + char(kCodeFrom) + Small(1) + char(kCodeEqual) + Small(5),
       kMsgLogicalOperandMissing, u""},
      {"Alles against a number", std::string(1, char(kCodeAll)) + char(kCodeIn) + Small(5), kMsgTypeMismatch,
       u"Integer -> String"},
      {"text against number", Column(kName) + char(kCodeEqual) + Small(5), kMsgTypeMismatch, u"String<->Integer"},
  };
  for (const TErrorCase& c : cases) {
    std::string code = c.Code;
    // Clears the services' error as well, so that the code compared at the end of the loop was set
    // by this case and not by the one before.
    Services().ClearError();
    const TVerdict v = Eval(code, kFullEvaluationMode);
    EXPECT_FALSE(v.Holds) << c.Name;
    EXPECT_EQ(v.Error, c.Error) << c.Name;
    // A failed evaluation must not report a level, since a caller could take it for the table at
    // which the condition became false.
    EXPECT_EQ(v.Level, 0) << c.Name;
    EXPECT_EQ(WideToAnsi(v.Detail), WideToAnsi(c.Detail)) << c.Name;
    EXPECT_EQ(Services().ErrorCode(), -c.Error) << c.Name;
  }
}

// The two texts differ: the solver's detail is the bare word or, while the services' message sets
// it in quotation marks within the sentence.
TEST_F(ConditionsTest, ExpectedMessageKeepsItsQuotationMarks) {
  const std::string qty3 = Column(kQty) + char(kCodeEqual) + Small(3);
  std::string code = qty3 + qty3;
  Services().ClearError();
  EXPECT_EQ(Eval(code, kPartialMode).Error, kMsgExpected);
  EXPECT_NE(Services().GetErrorText().find("\"or\" expected"), std::string::npos)
      << Services().GetErrorText();
}

TEST_F(ConditionsTest, SideWithoutValueFails) {
  // Default runs nothing and gives no value, on either side.
  for (const char16_t* source : {u"Default = 1", u"Qty = Default", u"Default"}) {
    // The third source is a side without operator. It would be compared with its type's zero, but
    // there is no value to compare, so it fails like the other two.
    const TVerdict v = EvalSource(source, kFullEvaluationMode);
    EXPECT_EQ(v.Error, kMsgNoValue) << WideToAnsi(source);
    EXPECT_FALSE(v.Holds);
  }
}

// One number carries all outcomes: 1 for true, 0 for false and the negated message number for an
// error. A caller must test for 1, because an error is nonzero too.
TEST_F(ConditionsTest, CheckConditionGivesVerdictOrNegatedError) {
  std::string yes = Compiled(u"Qty = 3");
  std::string no = Compiled(u"Qty = 4");
  const std::string qty3 = Column(kQty) + char(kCodeEqual) + Small(3);
  std::string bad = qty3 + qty3;
  EXPECT_EQ(Solver().CheckCondition(0, yes, kFullEvaluationMode), 1);
  EXPECT_EQ(Solver().CheckCondition(0, no, kFullEvaluationMode), 0);
  EXPECT_EQ(Solver().CheckCondition(0, bad, kFullEvaluationMode), -kMsgExpected);
  // Checked after the failing call, so the flag has to be reset on the error path as well.
  EXPECT_FALSE(Solver().InCondition);
}

TEST_F(ConditionsTest, CheckConditionForRecordReadsTheImageAndGivesTheRecordBack) {
  std::string code = Compiled(u"Qty = 5");
  TQlbAccessor& items = Items();
  ASSERT_EQ(items.First(), 0);
  // The images are copied into vectors because RecordBuffer points at the accessor's own buffer,
  // which the next move overwrites.
  const std::vector<uint8_t> apple(items.RecordBuffer(), items.RecordBuffer() + items.RecordSize());
  ASSERT_EQ(items.Next(), 0);
  const std::vector<uint8_t> pear(items.RecordBuffer(), items.RecordBuffer() + items.RecordSize());
  ASSERT_EQ(items.First(), 0);
  // The accessor stands on Apple, yet "Qty = 5" holds because the image of Pear is read.
  // Afterwards the buffer must equal Apple's image byte for byte, and the same condition on the
  // current record gives 0 again.
  EXPECT_EQ(Solver().CheckConditionForRecord(static_cast<uint16_t>(ItemsSlot()), pear.data(), 0, code,
                                             kFullEvaluationMode),
            1);
  EXPECT_EQ(std::vector<uint8_t>(items.RecordBuffer(), items.RecordBuffer() + items.RecordSize()), apple);
  EXPECT_EQ(Solver().CheckCondition(0, code, kFullEvaluationMode), 0);
}

// ---------------------------------------------------------------------------
// Levels.

TEST_F(ConditionsTest, LevelIsWhereTheVerdictIsKnownFalse) {
  // A condition has two levels, one from which it is known false and one from which it is known
  // true; the verdict reports the first. "Not" exchanges them, which is why "not (Qty = 3)" gets
  // the level of Items. A condition over constants is decided before any table is read, at level
  // 0.
  const uint16_t never = Solver().LevelOfTable(0);
  const uint16_t items = Solver().LevelOfTable(static_cast<uint16_t>(ItemsSlot()));
  const struct {
    const char16_t* Source;
    uint16_t Level;
  } cases[] = {
      {u"Qty = 4", items},        // false at the table's level
      {u"Qty = 3", never},        // true: never false
      {u"1 = 2", 0},              // false without any table
      {u"1 = 1", never},
      {u"not (Qty = 3)", items},  // the pair swapped
      {u"not (Qty = 4)", never},
      {u"1 = 2 or Qty = 4", items},  // or: the higher false level
      {u"1 = 2 and Qty = 4", 0},     // and: the lower false level
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvalSource(c.Source, kFullEvaluationMode).Level, c.Level) << WideToAnsi(c.Source);
  }
}

// Items, Colors (Hue "red") and Sizes (Size 2) opened in this order: levels 1,
// 2 and 3, and 4 for never.
TEST_F(ConditionsTest, LevelPairsCombineOverThreeTables) {
  int16_t slots[2] = {0, 0};
  const std::pair<const char16_t*, testing::TableColumn> tables[] = {{u"Colors", {"Hue", kColumnString, 10}},
                                                            {u"Sizes", {"Size", kColumnLongInt}}};
  // Creates each table, opens it and gives it a single record, on which the accessor is left
  // standing, so that its column has a value when the conditions below are evaluated.
  for (int i = 0; i < 2; ++i) {
    const auto& [name, columnDef] = tables[i];
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), name, testing::ColumnInfos({columnDef})), 0);
    slots[i] = Session().OpenTableByName(name, u"", 15, false, false);
    ASSERT_GT(slots[i], 0);
    TQlbAccessor& a = *Session().DefaultAccessor(slots[i]);
    ASSERT_EQ(a.InitRecord(true), 0);
    // Values are set as text and converted to the column's type: "2" becomes the long integer 2 in
    // Sizes.
    ASSERT_EQ(a.SetFieldAsString(1, i == 0 ? u"red" : u"2", false), 0);
    ASSERT_EQ(a.AppendRecord(), 0);
    ASSERT_EQ(a.First(), 0);
  }
  // Makes Items the current table again for the evaluations below, after the other two have been
  // opened.
  Session().Context().SetCurrentSlot(ItemsSlot());
  // Three open tables take levels 1 to 3, so 4 means never false. The expected numbers below hold
  // only under this condition.
  ASSERT_EQ(Solver().LevelOfTable(0), 4);
  // Unlike the fixture's Column, this takes the slot too, so it can refer to any of the three
  // tables. The high byte of the column number is fixed at 0.
  auto column = [](int16_t slot, uint8_t number) {
    std::string code;
    EmitByte(code, kCodeColumn);
    EmitByte(code, static_cast<uint8_t>(slot));
    EmitByte(code, number);
    EmitByte(code, 0);
    return code;
  };
  auto text = [](std::u16string_view value) {
    std::string code(1, char(kCodeString));
    EmitWideBlock(code, value);
    return code;
  };
  // The pairs in these remarks are (level at which known false, level at which known true), with 4
  // for never.
  const std::string itemsTrue = column(ItemsSlot(), kQty) + char(kCodeEqual) + Small(3);    // (4, 1)
  const std::string itemsFalse = column(ItemsSlot(), kQty) + char(kCodeEqual) + Small(4);   // (1, 4)
  const std::string colorsFalse = column(slots[0], 1) + char(kCodeEqual) + text(u"blue");   // (2, 4)
  const std::string colorsTrue = column(slots[0], 1) + char(kCodeEqual) + text(u"red");     // (4, 2)
  const std::string sizesFalse = column(slots[1], 1) + char(kCodeEqual) + Small(1);         // (3, 4)
  // A comparison of two tables is decided only when the later one has its record, so its level is
  // the higher of 1 and 3.
  const std::string across = column(ItemsSlot(), kQty) + char(kCodeLess) + column(slots[1], 1);  // 3 < 2: (3, 4)
  // "And" takes the lower false level, "or" the higher. Sizes and Colors both false give min(3, 2)
  // = 2 at first; once the marker is there, Sizes alone decides, Colors is skipped and the level
  // is 3. In the parenthesised case the "or" gives max(1, 3) = 3, and the true operand with its 4
  // leaves that as it is.
  const struct {
    const char* Name;
    std::string Code;
    bool Holds;
    uint16_t Level;       // first evaluation
    uint16_t LaterLevel;  // with the markers in place
  } cases[] = {
      {"true on Items", itemsTrue, true, 4, 4},
      {"false on Items", itemsFalse, false, 1, 1},
      {"false on Colors", colorsFalse, false, 2, 2},
      {"two tables compared", across, false, 3, 3},
      {"and: the lower false level", itemsTrue + char(kCodeAnd) + colorsFalse, false, 2, 2},
      // a skipped operand no longer lowers the level
      {"and of two falses", sizesFalse + char(kCodeAnd) + colorsFalse, false, 2, 3},
      {"or: the higher false level", itemsFalse + char(kCodeOr) + sizesFalse, false, 3, 3},
      {"or with a true", itemsFalse + char(kCodeOr) + colorsTrue, true, 4, 4},
      {"not swaps", char(kCodeNot) + sizesFalse, true, 4, 4},
      {"not of a true", char(kCodeNot) + colorsTrue, false, 2, 2},
      {"parenthesised", char(kCodeOpenParen) + itemsFalse + char(kCodeOr) + sizesFalse + char(kCodeCloseParen) +
                            char(kCodeAnd) + colorsTrue,
       false, 3, 3},
  };
  for (const auto& c : cases) {
    std::string code = c.Code;
    // The same string is evaluated twice on purpose: the first pass inserts the markers, the
    // second runs with them.
    for (const uint16_t level : {c.Level, c.LaterLevel}) {
      const TVerdict v = Eval(code, kFullEvaluationMode);
      EXPECT_EQ(v.Error, 0) << c.Name << ": " << WideToAnsi(v.Detail);
      EXPECT_EQ(v.Holds, c.Holds) << c.Name;
      EXPECT_EQ(v.Level, level) << c.Name;
    }
  }
}

// ---------------------------------------------------------------------------
// Index ranges in rank mode.

class RangesTest : public ConditionsTest {
 protected:
  TQlbRelation& Relation() { return *Session().Relation(ItemsSlot()); }

  // The description lists the columns in order of rank, separated by commas, with a leading minus
  // for a descending part. The returned slot is what Rank passes to SetOrder.
  int16_t Index(std::string_view name, std::string_view description) {
    const int16_t slot = Relation().CreateIndex(name, description, nullptr, 0, false);
    EXPECT_GE(slot, 0) << description << ": " << Services().GetErrorText();
    return slot;
  }

  // Check mode in rank mode on the index: the range kinds counted.
  int16_t Rank(int16_t index, std::u16string_view source) {
    TQlbAccessor& items = Items();
    EXPECT_EQ(items.SetOrder(kIndexOrder, static_cast<uint8_t>(index)), 0);
    // Drops the bounds of an earlier call, so that those found afterwards come from this
    // condition.
    items.ClearRange();
    std::string code = Compiled(source);
    TQlbCoreSolver& solver = Solver();
    // Rank mode is switched on and the count set to 0 before the evaluation, and rank mode is
    // switched off again after it. Check mode is used because it skips no operand, so each one can
    // contribute. The bounds stay on the accessor, which is what lets Walk follow them.
    solver.SetRankMode(true);
    solver.ClearRankCount();
    // The verdict is of no interest here; a negative result would be an error.
    EXPECT_GE(solver.CheckCondition(0, code, kCheckMode), 0);
    solver.SetRankMode(false);
    // The expected sums are built from 1 for a bound on one side, 2 for From .. upto, 3 for a
    // prefix and 4 for an equality. A composite range adds its parts.
    return solver.GetRankCount();
  }

  // The names of the records the accessor's order and range reach.
  std::vector<std::string> Walk() {
    std::vector<std::string> names;
    // Any result other than 0 ends the walk, the end of the range included. The accessor's
    // position is changed by it.
    for (TQlbResult r = Items().First(); r == 0; r = Items().Next()) {
      std::u16string name;
      Items().GetFieldAsWideString(kName, name);
      names.push_back(WideToAnsi(name));
    }
    return names;
  }

  // The records of the walk, in physical order, that the condition accepts.
  int64_t FullWalkCount(std::u16string_view source) {
    TQlbAccessor& items = Items();
    // Physical order without bounds reaches all records, which makes this count the reference for
    // the scans that use an index.
    EXPECT_EQ(items.SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex), 0);
    items.ClearRange();
    std::string code = Compiled(source);
    int64_t count = 0;
    for (TQlbResult r = items.First(); r == 0; r = items.Next()) {
      // Compares with 1, so a negative error result isn't counted as an accepted record.
      count += Solver().CheckCondition(0, code, kFullEvaluationMode) == 1 ? 1 : 0;
    }
    return count;
  }
};

TEST_F(RangesTest, TrailingStarEqualityOnTheFirstPartIsAPrefixRange) {
  for (const char16_t* name : {u"Ab", u"abc", u"Abz", u"Ac", u"Aa"}) Append(name, 1, u"1");
  // Aa and Ac lie just outside the prefix on either side. That abc comes between Ab and Abz shows
  // that the index orders and compares without regard to case.
  const int16_t byName = Index("ByName", "Name");
  Services().SetCompareFlags(TQlbServices::kCompareTrailingWildcard);
  EXPECT_EQ(Rank(byName, u"Name = 'Ab*'"), 3);
  EXPECT_TRUE(Items().HasLowBound());
  EXPECT_TRUE(Items().HasHighBound());
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Ab", "abc", "Abz"}));
  // The same without the trailing-star rule: the text itself, exactly.
  Services().SetCompareFlags(0);
  // Now the star is an ordinary character. The condition ranks as a plain equality, 4 instead of
  // 3, and no record is named "Ab*".
  EXPECT_EQ(Rank(byName, u"Name = 'Ab*'"), 4);
  EXPECT_TRUE(Walk().empty());
}

TEST_F(RangesTest, EqualityOnTheFirstPartAndAComparisonOnTheSecondMakeACompositeRange) {
  Append(u"Fig", 5, u"9");
  Append(u"Kiwi", 5, u"1");
  const int16_t byQtyPrice = Index("ByQtyPrice", "Qty, Price");
  // 4 for the equality plus 1 for the comparison. Pear, Fig and Kiwi all have Qty 5, but Kiwi's
  // price of 1 is below the bound. With "Qty > 4" the prices are sorted only within each Qty, so a
  // bound on them would not limit one connected stretch of the index.
  EXPECT_EQ(Rank(byQtyPrice, u"Qty = 5 and Price > 2"), 5);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Pear", "Fig"}));
  // Without the exact first part the second part adds nothing.
  EXPECT_EQ(Rank(byQtyPrice, u"Qty > 4 and Price > 2"), 1);
}

TEST_F(RangesTest, NoRangeFromOperandsOfATopLevelOrNorFromNegations) {
  const int16_t byQty = Index("ByQty", "Qty");
  // A range from one side of an "or" would hide records that the other side accepts, and the
  // complement of a range isn't a range. In "Qty = Qty" the bound would change with the record. A
  // comparison in parentheses isn't used either.
  for (const char16_t* source : {u"Qty = 3 or Qty = 7", u"Qty = 3 or Name = 'Plum'", u"not (Qty = 3)",
                                 u"(Qty = 3)", u"Qty <> 3", u"Qty = Qty"}) {
    EXPECT_EQ(Rank(byQty, source), 0) << WideToAnsi(source);
    EXPECT_FALSE(Items().HasLowBound() || Items().HasHighBound()) << WideToAnsi(source);
  }
}

TEST_F(RangesTest, RangedWalksAcceptExactlyWhatFullWalksAccept) {
  const char16_t* names[] = {u"Ada", u"bob", u"Bea", u"Cyd", u"ada", u"Eve", u"Max", u"Mia", u"Moe", u"Zed"};
  for (int32_t n = 0; n < 60; ++n) {
    // Qty runs from -5 to 17, as (n * 7) % 23 takes all values from 0 to 22 within 60 records. The
    // conditions "Qty < -5" and "Qty > 17" thus lie just past both ends and must count nothing.
    // Prices go from 0.5 to 8.5.
    Append(names[n % 10], (n * 7) % 23 - 5, AnsiToWide(std::to_string(n % 9) + ".5"));
  }
  for (const auto& [name, description] :
       {std::pair{"ByQty", "Qty"}, std::pair{"ByQtyDown", "-Qty"}, std::pair{"ByName", "Name"},
        std::pair{"ByNameDown", "-Name"}, std::pair{"ByQtyPrice", "Qty, Price"},
        std::pair{"ByQtyPriceDown", "Qty, -Price"}}) {
    Index(name, description);
  }
  const char16_t* conditions[] = {
      u"Qty < 4",          u"Qty <= 4",           u"Qty = 4",
      u"Qty <> 4",         u"Qty >= 4",           u"Qty > 4",
      u"Qty from -2 upto 6", u"Qty < -5",         u"Qty > 17",
      u"Qty = 4 and Price > 3",  u"Qty = 4 and Price <= 3.5", u"Qty = 2 and Price from 1 upto 5",
      u"Name < 'Cyd'",     u"Name <= 'Cyd'",      u"Name = 'ada'",
      u"Name >= 'Eve'",    u"Name > 'Eve'",       u"Name from 'B' upto 'M'",
      u"Name like 'M*'",   u"Name like 'A?a'",    u"Name like 'Mia'",
      u"Name similar 'Mx'", u"Name = 'M*'",       u"Qty > 2 and Name like 'M*'",
      u"Qty = 4 or Name = 'Zed'",
  };
  // "Name = 'M*'" means a prefix under one setting and the literal text under the other, so both
  // are run.
  for (const uint8_t flags : {uint8_t{0}, uint8_t{TQlbServices::kCompareTrailingWildcard}}) {
    Services().SetCompareFlags(flags);
    for (const char16_t* source : conditions) {
      // Counted after the flags are set, so that the full walk and the scan read the condition in
      // the same way.
      const int64_t expected = FullWalkCount(source);
      const TRunOutcome o = Run(u"CountRecs(" + std::u16string(source) + u")", kFullEvaluationMode, true);
      EXPECT_EQ(o.Error, 0) << WideToAnsi(source) << ": " << WideToAnsi(o.Detail);
      EXPECT_EQ(QlbVarToText(o.Value), std::to_string(expected)) << WideToAnsi(source) << " flags " << int{flags};
      // FullWalkCount left the accessor in physical order without bounds, and the scan has to
      // restore just that, whichever index it used.
      EXPECT_EQ(Items().Order(), kPhysicalOrder);
      EXPECT_FALSE(Items().HasLowBound() || Items().HasHighBound());
    }
  }
}

TEST_F(RangesTest, EveryOperatorRanksOnAscendingAndDescendingParts) {
  const int16_t up = Index("ByQty", "Qty");
  const int16_t down = Index("ByQtyDown", "-Qty");
  const struct {
    const char16_t* Source;
    int16_t Kind;
  } cases[] = {{u"Qty < 5", 1},  {u"Qty <= 5", 1}, {u"Qty = 5", 4},          {u"Qty >= 5", 1},
               {u"Qty > 5", 1},  {u"Qty <> 5", 0}, {u"Qty from 3 upto 5", 2}};
  for (const int16_t index : {up, down}) {
    for (const auto& c : cases) {
      EXPECT_EQ(Rank(index, c.Source), c.Kind) << WideToAnsi(c.Source) << " index " << index;
    }
  }
  // The descending part swaps the bounds: Qty >= 5 walks 7, 5 there.
  Rank(down, u"Qty >= 5");
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Plum", "Pear"}));
  Rank(up, u"Qty >= 5");
  EXPECT_EQ(Walk(), (std::vector<std::string>{"Pear", "Plum"}));
}

// ---------------------------------------------------------------------------
// Record statements over Items alone.

TEST_F(ConditionsTest, RecordStatementsScanTheCurrentTable) {
  // The expected values follow from Qty 3, 5 and 7: the sum is 15, and Sel turns the condition
  // into 1 or 0, so 3 * 0 + 5 * 1 + 7 * 1 = 12. Outside a scan, Sel looks at the current record,
  // Apple, which gives 1 for "Qty = 3" and 0 for "Qty = 5".
  const struct {
    const char16_t* Source;
    TEasyType Tag;
    const char* Text;
  } cases[] = {
      {u"CountRecs(Qty > 2)", etInteger, "3"},
      {u"CountRecs(Qty > 4)", etInteger, "2"},
      {u"CountRecs(Qty > 9)", etInteger, "0"},
      {u"CountRecs(Name like 'P*')", etInteger, "2"},
      {u"Exists(Qty = 7)", etInteger, "1"},
      {u"Exists(Qty = 8)", etInteger, "0"},
      {u"SumRecs(Qty)", etInteger, "15"},
      {u"SumRecs(Price)", etReal, "4.25"},
      {u"SumRecs(Qty * Sel(Qty > 4))", etInteger, "12"},
      {u"Sel(Qty = 3)", etInteger, "1"},
      {u"Sel(Qty = 5)", etInteger, "0"},
  };
  for (const auto& c : cases) {
    const TRunOutcome o = Run(c.Source, kFullEvaluationMode, true);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(c.Source) << ": " << WideToAnsi(o.Detail);
    EXPECT_EQ(o.Value.Tag, c.Tag) << WideToAnsi(c.Source);
    EXPECT_EQ(QlbVarToText(o.Value), c.Text) << WideToAnsi(c.Source);
    // The scan must return to Apple. The later cases count on it, since the plain Sel statements
    // read the current record.
    std::u16string name;
    Items().GetFieldAsWideString(kName, name);
    EXPECT_EQ(WideToAnsi(name), "Apple") << "position after " << WideToAnsi(c.Source);
  }
}

TEST_F(ConditionsTest, RecordStatementsOutsideModeThreeAreUndeterminedZero) {
  for (const uint8_t mode : {kCheckMode, kPartialMode}) {
    const TRunOutcome o = Run(u"CountRecs(Qty > 2)", mode);
    // The negative value sets an undetermined result apart from an error, which has a positive
    // message number.
    EXPECT_EQ(o.Error, -1);
    EXPECT_EQ(QlbVarToText(o.Value), "0");
  }
}

TEST_F(ConditionsTest, ScanEndsAtTheFirstFailingEvaluationAndGivesEverythingBack) {
  TQlbAccessor& items = Items();
  // Starts on the second record, because a scan that merely went back to the first would otherwise
  // pass as having restored the position.
  ASSERT_EQ(items.Next(), 0);  // Pear
  const TQlbAccessMode order = items.Order();
  // Apple passes (3 div -2), Pear divides by zero, Plum is never reached.
  const TRunOutcome o = Run(u"CountRecs(Qty div (Qty - 5) < 0)", kFullEvaluationMode, true);
  EXPECT_GT(o.Error, 0);
  // The read lock taken for the scan has to be released on the failing path too.
  EXPECT_EQ(items.Relation().GetReadLockCount(), 0);
  EXPECT_EQ(items.Order(), order);
  std::u16string name;
  items.GetFieldAsWideString(kName, name);
  EXPECT_EQ(WideToAnsi(name), "Pear");
}

// 10,000 generated records beside the three of the fixture, with an index on
// Qty so that equalities and ranges walk the index. The expected counts and
// sums come from the generated values themselves.
class GeneratedScansTest : public ConditionsTest {
 protected:
  struct TRow {
    std::string Name;
    int32_t Qty;
  };

  void SetUp() override {
    // The fixture's three records are already in the table, so they are entered in rows_ without
    // being appended.
    rows_ = {{"Apple", 3}, {"Pear", 5}, {"Plum", 7}};
    const char* names[] = {"Mia", "Max", "moe", "Ada", "Zed", "Mona", "Bea"};
    for (int32_t n = 0; n < 10'000; ++n) {
      // 37 and 101 have no common factor, so 101 records in a row take each Qty from 0 to 100
      // once. The names repeat every 7 records, and all pairs of name and Qty occur within 707, so
      // "Qty = 100 and Name = 'Bea'" does find records.
      const TRow row{names[n % 7], (n * 37) % 101};
      Append(AnsiToWide(row.Name), row.Qty, u"1");
      rows_.push_back(row);
    }
    ASSERT_GE(Session().Relation(ItemsSlot())->CreateIndex("ByQty", "Qty", nullptr, 0, false), 0);
    ASSERT_EQ(Items().First(), 0);
  }

  // Gives the number of accepted rows first and the sum of their Qty second, worked out from rows_
  // without the solver.
  template <typename Accept>
  std::pair<int64_t, int64_t> CountAndSum(Accept accept) const {
    int64_t count = 0;
    int64_t sum = 0;
    for (const TRow& row : rows_) {
      if (!accept(row)) continue;
      ++count;
      sum += row.Qty;
    }
    return {count, sum};
  }

  std::string Value(const std::u16string& source) {
    const TRunOutcome o = Run(source, kFullEvaluationMode, true);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(source) << ": " << WideToAnsi(o.Detail);
    return QlbVarToText(o.Value);
  }

  // Must list the same records as the table; a record appended without an entry here would make
  // the expected numbers wrong.
  std::vector<TRow> rows_;
};

TEST_F(GeneratedScansTest, CountsSumsAndExistsAgreeWithTheGeneratedValues) {
  // Tests the capital letter only, as Like is case significant: "moe" is not accepted by 'M*'.
  const auto startsWithM = [](const TRow& r) { return !r.Name.empty() && r.Name[0] == 'M'; };
  const struct {
    const char16_t* Condition;
    std::function<bool(const TRow&)> Accept;
  } cases[] = {
      {u"Qty > 50 and Name like 'M*'", [&](const TRow& r) { return r.Qty > 50 && startsWithM(r); }},
      {u"Qty = 42", [](const TRow& r) { return r.Qty == 42; }},
      {u"Qty from 10 upto 20 or Name = 'Zed'",
       [](const TRow& r) { return (r.Qty >= 10 && r.Qty <= 20) || r.Name == "Zed"; }},
      {u"not (Qty < 90)", [](const TRow& r) { return r.Qty >= 90; }},
      {u"Qty = 100 and Name = 'Bea'", [](const TRow& r) { return r.Qty == 100 && r.Name == "Bea"; }},
      {u"Qty > 200", [](const TRow&) { return false; }},
  };
  for (const auto& c : cases) {
    const std::u16string condition = c.Condition;
    // One reference pass supplies the expected results of three statements. SumRecs has no
    // condition of its own, so the factor Sel(...) sets the rejected records to 0.
    const auto [count, sum] = CountAndSum(c.Accept);
    EXPECT_EQ(Value(u"CountRecs(" + condition + u")"), std::to_string(count)) << WideToAnsi(condition);
    EXPECT_EQ(Value(u"Exists(" + condition + u")"), count > 0 ? "1" : "0") << WideToAnsi(condition);
    EXPECT_EQ(Value(u"SumRecs(Qty * Sel(" + condition + u"))"), std::to_string(sum)) << WideToAnsi(condition);
  }
  EXPECT_EQ(Value(u"SumRecs(Qty)"), std::to_string(CountAndSum([](const TRow&) { return true; }).second));
}

// LoopRecs feeds the statistic functions of Items.
TEST_F(GeneratedScansTest, LoopRecsFeedsSumAndPick) {
  const auto [count, sum] = CountAndSum([](const TRow& r) { return r.Qty > 50; });
  ASSERT_GT(count, 0);
  // The left operand runs first and fills the statistic of Qty; multiplied by 0 it adds nothing to
  // the result, so the text shows Sum alone. LoopRecs itself gives 1 or 0, not a count.
  EXPECT_EQ(Value(u"LoopRecs(Qty > 50) * 0 + Sum(Qty)"), std::to_string(sum));
  EXPECT_EQ(Value(u"LoopRecs(Qty > 50)"), "1");
  EXPECT_EQ(Value(u"LoopRecs(Qty > 200)"), "0");
  // Pick keeps the value of a record its condition accepts; none accepted
  // leaves the reset's value.
  EXPECT_EQ(Value(u"LoopRecs(Qty >= 0) * 0 + Pick(Qty, Name = \"Pear\")"), "5");
  EXPECT_EQ(Value(u"LoopRecs(Qty >= 0) * 0 + Pick(Qty, Name = \"Nobody\")"), "0");
}

TEST_F(RangesTest, ScansGiveBackOrderIndexRangeAndPositionOnEveryPath) {
  const int16_t byName = Index("ByName", "Name");
  Index("ByQty", "Qty");
  TQlbAccessor& items = Items();
  // Begins in index order on the second record, so that order, index and position all differ from
  // a freshly opened table. "Qty = 7" can use the other index, and the scan must then return to
  // this one.
  ASSERT_EQ(items.SetOrder(kIndexOrder, static_cast<uint8_t>(byName)), 0);
  ASSERT_EQ(items.First(), 0);
  ASSERT_EQ(items.Next(), 0);  // Pear
  const int32_t recordNo = items.RecordNo();
  // Ranged, full, failing and (while the statistic functions are missing)
  // raising scans.
  for (const char16_t* source : {u"CountRecs(Qty = 7)", u"CountRecs(Name = 'Plum')", u"Exists(Price > 1)",
                                 u"CountRecs(Qty div (Qty - 5) < 0)", u"LoopRecs(Qty > 2)"}) {
    // The outcome is left unread because one of the sources divides by zero; what counts is the
    // accessor's state afterwards.
    Run(source, kFullEvaluationMode, true);
    EXPECT_EQ(items.Order(), kIndexOrder) << WideToAnsi(source);
    EXPECT_EQ(items.IndexNo(), byName) << WideToAnsi(source);
    EXPECT_FALSE(items.HasLowBound() || items.HasHighBound()) << WideToAnsi(source);
    EXPECT_EQ(items.RecordNo(), recordNo) << WideToAnsi(source);
    EXPECT_EQ(items.Relation().GetReadLockCount(), 0) << WideToAnsi(source);
  }
}

TEST_F(ConditionsTest, JoinedScanWithoutTheSqlLibraryFails) {
  // A relation set naming another slot than the current one.
  std::string code(1, char(kCodeCountRecs));
  // Starts as an empty set and gets slot 7 alone. The code is laid out as the token, the relation
  // set and the counted block with the condition.
  TQlbRelationSet set{};
  RelationSetInclude(set, 7);
  EmitRelationSet(code, set);
  ASSERT_EQ(EmitCountedBlock(code, Compiled(u"Qty > 2")), 0);
  const TRunOutcome o = RunCode(code, kFullEvaluationMode, true);
  EXPECT_EQ(o.Error, kMsgFreeText);
  // The number for free text says nothing about the cause, so the message itself is searched.
  EXPECT_NE(WideToAnsi(o.Detail).find("joined scans"), std::string::npos);
}

}  // namespace
}  // namespace qlb
