// The compiled record test of a search condition against the evaluator:
// random SQL conditions (comparisons, arithmetic, BETWEEN, IN, LIKE, IS
// NULL, AND, OR, NOT) over random records of a table with text, wide text,
// whole-number, real and date columns, NULLs, blanks, accents, letter case
// and wildcards among them, under the prepare options that change text
// comparison. Wherever the compiled test answers, its answer is the
// evaluator's; where the evaluator raises, it gives way. And the conditions
// it leaves to the evaluator.
#include <bit>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace {

using testing::TableColumn;

// Named apart from the session's Items, whose columns the context would find too.
enum : int32_t { kTitle = 1, kNote, kWide, kInitial, kAmount, kUnits, kBig, kCost, kVisit, kFlag, kLetter, kLong };

// Indexed by the column numbers of the enum above, so entry 0 is a filler. The enum, this list and
// the table made in the constructor must keep one order: kCost is 8, and the eighth column of the
// table is Cost.
const char16_t* const kColumnNames[] = {u"",    u"Title", u"Note",  u"Wide",  u"Initial", u"Amount", u"Units",
                                        u"Big", u"Cost",  u"Visit", u"Flag",  u"Letter",  u"Long"};

// Case, accents, ß, the wildcards of both forms, characters that widen
// beyond 255 (Š, €) and one that needs 16 bits (Ж, kept by the wide column).
const std::u16string kAlphabet = u"MmaAeéÉßsSŠ€%_*? zЖ";

class CompiledConditionTest : public ::testing::Test, public testing::SolverSession {
 protected:
  CompiledConditionTest() {
    // Title, Units and Long go without these flags, and AddRandomRecords never sets them to null.
    constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;
    slot_ = testing::LoadTable(Session(), u"Mixed",
                               {{"Title", kColumnString, 12},
                                {"Note", kColumnString, 12, kNullable},
                                {"Wide", kColumnWideString, 12, kNullable},
                                {"Initial", kColumnChar, 0, kNullable},
                                {"Amount", kColumnSmallInt, 0, kNullable},
                                {"Units", kColumnLongInt},
                                {"Big", kColumnHugeInt, 0, kNullable},
                                {"Cost", kColumnFloat, 2, kNullable},
                                {"Visit", kColumnDate, 0, kNullable},
                                {"Flag", kColumnByte, 0, kNullable},
                                {"Letter", kColumnString, 1, kNullable},
                                {"Long", kColumnString, 300}},
                               {});
  }

  TQlbAccessor& Table() { return *Session().DefaultAccessor(slot_); }

  // Parsed, simplified and prepared for the table; none when the text does
  // not prepare.
  std::unique_ptr<TQlbSearchCondition> Prepared(std::u16string_view text, uint8_t options) {
    // Only engine errors become a null result; another kind of exception passes through and fails
    // the test.
    try {
      TSqlParser parser;
      parser.Text = text;
      std::unique_ptr<TQlbSearchCondition> condition = parser.ParseCondition(&Session());
      parser.ExpectEnd();
      condition->Simplify();
      // The slot is made current before Prepare, which works on the names through the session's
      // context.
      Session().Context().SetCurrentSlot(slot_);
      condition->Prepare(Session().Context(), options | kPrepareRecordColumns, nullptr);
      return condition;
    } catch (const EQlbEngine&) {
      return nullptr;
    }
  }

  std::u16string RandomText(size_t most) {
    std::u16string text;
    const size_t length = Pick(static_cast<int>(most) + 1);
    for (size_t i = 0; i < length; ++i) text += kAlphabet[Pick(static_cast<int>(kAlphabet.size()))];
    return text;
  }

  // Uniform from 0 to n - 1; n must be at least 1, or the distribution's bounds are reversed.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  // A failed ASSERT leaves only this helper: the calling test goes on with the records appended so
  // far.
  void AddRandomRecords(int count) {
    TQlbAccessor& table = Table();
    for (int n = 0; n < count; ++n) {
      ASSERT_EQ(table.InitRecord(true), 0);
      auto text = [&](int32_t column, size_t most) {
        TQlbVariant value;
        if (column != kTitle && column != kLong && Pick(5) == 0) {
          QlbVarSetNull(value);
        } else {
          QlbVarSetString(value, RandomText(most), false);
        }
        EXPECT_EQ(table.SetFieldValue(column, value), 0);
      };
      auto whole = [&](int32_t column, int64_t base, bool nullable) {
        TQlbVariant value;
        if (nullable && Pick(5) == 0) {
          QlbVarSetNull(value);
        } else {
          // Gives base - 3 to base + 7. Flag passes base 3 and so stays within 0 to 10, which
          // keeps negative numbers out of the byte column; the others run from -3 to 7.
          QlbVarSetInteger(value, false, base + Pick(11) - 3);
        }
        EXPECT_EQ(table.SetFieldValue(column, value), 0);
      };
      text(kTitle, 5);
      text(kNote, 5);
      text(kWide, 5);
      text(kInitial, 1);
      text(kLetter, 1);
      text(kLong, 5);
      whole(kAmount, 0, true);
      whole(kUnits, 0, false);
      whole(kBig, 0, true);
      whole(kFlag, 3, true);
      TQlbVariant price;
      if (Pick(5) == 0) {
        QlbVarSetNull(price);
      } else {
        // The real is handed over as its 64-bit pattern. Costs run from -2.0 to 7.9 in steps of a
        // tenth: a draw of 35 gives 1.5.
        QlbVarSetRaw(price, false, etReal, std::bit_cast<uint64_t>((Pick(100) - 20) / 10.0));
      }
      EXPECT_EQ(table.SetFieldValue(kCost, price), 0);
      if (Pick(5) != 0) {
        TQlbVariant day;
        QlbVarSetDate(day, 738000 + Pick(9) - 2);
        EXPECT_EQ(table.SetFieldValue(kVisit, day), 0);
      }
      ASSERT_EQ(table.AppendRecord(), 0);
    }
  }

  std::u16string TextLiteral() {
    std::u16string text = RandomText(3);
    // One literal in three ends in an added % or *; which of them works as a wildcard depends on
    // the prepare options.
    if (Pick(3) == 0) text += Pick(2) == 0 ? u'%' : u'*';
    std::u16string quoted = u"'";
    for (const char16_t c : text) {
      quoted += c;
      // An apostrophe within the text is doubled, or it would end the literal early.
      if (c == u'\'') quoted += c;
    }
    return quoted + u"'";
  }

  // Zero can come from each of the four cases (0, 0.0, -0 and 0), and behind the slash that
  // Operand writes it makes the evaluator raise a division by zero. The last case gives NULL one
  // time in four.
  std::u16string NumberLiteral() {
    switch (Pick(4)) {
      case 0: return AnsiToWide(std::to_string(Pick(13) - 4));
      case 1: return AnsiToWide(std::to_string(Pick(9) - 2) + "." + std::to_string(Pick(100)));
      case 2: return u"-" + AnsiToWide(std::to_string(Pick(5)));
      default: return Pick(4) == 0 ? u"NULL" : u"0";
    }
  }

  // Leans on the enum's order: the text columns are 1 to 4 and 11 to 12, with the numbers and the
  // date between them.
  bool IsText(int32_t column) const { return column <= kInitial || column >= kLetter; }

  // A value of the column's kind: the column, a literal, or arithmetic.
  std::u16string Operand(int32_t column, int depth) {
    if (IsText(column)) return Pick(4) == 0 ? TextLiteral() : kColumnNames[column];
    // A date literal lies between 2021-01-01 and 2021-03-05 and is well formed, as month and day
    // are one digit behind a written 0.
    if (column == kVisit) return Pick(2) == 0 ? u"Visit" : u"'2021-0" + AnsiToWide(std::to_string(1 + Pick(3))) + u"-0" + AnsiToWide(std::to_string(1 + Pick(5))) + u"'";
    // Amount, Units, Big or Cost, which stand next to each other in the enum; a column put between
    // them would be drawn too.
    const int32_t other = kAmount + Pick(4);
    // At depth 0 the draw is skipped and the plain column returned, which ends the recursion. Each
    // operator passes on depth - 1, so an operand of depth 2 nests at most two operations.
    switch (depth > 0 ? Pick(8) : 0) {
      case 0: case 1: return kColumnNames[column];
      case 2: return NumberLiteral();
      case 3: return Operand(column, depth - 1) + u" * " + Operand(other, depth - 1);
      case 4: return Operand(column, depth - 1) + u" + " + NumberLiteral();
      case 5: return Operand(column, depth - 1) + u" - " + Operand(other, depth - 1);
      case 6: return Operand(column, depth - 1) + u" / " + NumberLiteral();
      default: return u"-(" + Operand(column, depth - 1) + u")";
    }
  }

  std::u16string Comparison() {
    int32_t column = 1 + Pick(12);
    if (Pick(4) == 0) column = Pick(2) == 0 ? kCost : kUnits;
    const std::u16string left = Operand(column, 2);
    switch (Pick(10)) {
      case 0: return left + (Pick(2) == 0 ? u" IS NULL" : u" IS NOT NULL");
      case 1:
        return left + (Pick(3) == 0 ? u" NOT" : u"") + u" BETWEEN " + Operand(column, 1) + u" AND " +
               Operand(column, 1);
      case 2: {
        std::u16string list = left + (Pick(3) == 0 ? u" NOT IN (" : u" IN (");
        const int count = 1 + Pick(4);
        // Depth 0 keeps the list flat: a numeric column yields just its own name here, while text
        // and dates may yield literals.
        for (int n = 0; n < count; ++n) list += (n > 0 ? u", " : u"") + Operand(column, 0);
        return list + u")";
      }
      case 3:
      case 4:
        // Two draws in ten give a text column LIKE; for the other kinds they fall through to a
        // plain comparison.
        if (IsText(column)) return left + (Pick(3) == 0 ? u" NOT LIKE " : u" LIKE ") + TextLiteral();
        [[fallthrough]];
      default: {
        static const char16_t* const kOps[] = {u" = ", u" <> ", u" < ", u" <= ", u" > ", u" >= "};
        // Now and then a text against a number: the evaluator's error.
        const int32_t right = Pick(30) == 0 ? 1 + Pick(12) : column;
        return left + kOps[Pick(6)] + Operand(right, 1);
      }
    }
  }

  // Only two of the cases write parentheses, so AND and OR of different depths mix and the
  // parser's precedence decides the tree. Depth 3 allows up to eight comparisons.
  std::u16string Condition(int depth) {
    if (depth == 0 || Pick(3) == 0) return Comparison();
    switch (Pick(4)) {
      case 0: return Condition(depth - 1) + u" AND " + Condition(depth - 1);
      case 1: return Condition(depth - 1) + u" OR " + Condition(depth - 1);
      case 2: return u"NOT (" + Condition(depth - 1) + u")";
      default: return u"(" + Condition(depth - 1) + u")";
    }
  }

  // The fixed seed repeats the draws of a build. The standard does not fix how
  // uniform_int_distribution maps them, so another library may make other conditions; the counts
  // at the end of the random test are lower bounds, which leave room for that.
  std::mt19937 random_{6403};
  int16_t slot_ = 0;
};

TEST_F(CompiledConditionTest, AgreesWithTheEvaluatorOnRandomConditionsAndRecords) {
  AddRandomRecords(60);
  TQlbAccessor& table = Table();
  int conditions = 0;
  int compiled = 0;
  int answered = 0;
  int raised = 0;
  for (int c = 0; c < 500; ++c) {
    const std::u16string text = Condition(3);
    static const uint8_t kOptions[] = {0, kPrepareIgnoreCase, kPrepareIgnoreCase | kPrepareStarWildcards,
                                       kPrepareTrailingStar, kPrepareIgnoreCase | kPrepareTrailingStar};
    const uint8_t options = kOptions[Pick(5)];
    std::unique_ptr<TQlbSearchCondition> condition = Prepared(text, options);
    // A condition that does not prepare, or that is not compiled, drops out here; the counters
    // checked at the end see that enough remain.
    if (condition == nullptr) continue;
    ++conditions;
    std::unique_ptr<TQlbCompiledCondition> test = CompileSearchCondition(*condition);
    if (test == nullptr) continue;
    ++compiled;
    for (TQlbResult move = table.First(); move == 0; move = table.Next()) {
      uint8_t expected = kTruthFalse;
      bool failed = false;
      try {
        // Only the truth value is compared: the compiled test takes no level pair and reports no
        // level.
        TQlbLevelPair levels;
        expected = condition->EvaluateChain(levels);
      } catch (const EQlbEngine&) {
        failed = true;
        ++raised;
      }
      const uint8_t got = test->Evaluate();
      const std::string where = WideToAnsi(text) + " options " + std::to_string(options) + " record " +
                                std::to_string(table.RecordNo());
      // Where the evaluator raises, the compiled test must answer kUndecided, or a filter relying
      // on its answer would hide the error.
      if (failed) {
        ASSERT_EQ(got, TQlbCompiledCondition::kUndecided) << where;
        continue;
      }
      if (got == TQlbCompiledCondition::kUndecided) continue;
      ++answered;
      ASSERT_EQ(got, expected) << where;
      // The record filter answers through the compiled test.
      ASSERT_EQ(condition->Test(table), expected == kTruthTrue ? 1 : 0) << where;
    }
  }
  // Most conditions prepare and compile; division by zero and mismatches
  // are among them.
  EXPECT_GT(conditions, 250);
  // With 400 prepared conditions, more than 300 must compile.
  EXPECT_GT(compiled, conditions * 3 / 4) << compiled << " of " << conditions;
  // Columns of two tables: the evaluator's.
  std::unique_ptr<TQlbSearchCondition> joined = Prepared(u"Title = Name", 0);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(CompileSearchCondition(*joined), nullptr);
  // Without this bound a compiled test that gave way on every record would pass the loop above.
  // 500 conditions over 60 records give at most 30000 answers.
  EXPECT_GT(answered, 5000);
  EXPECT_GT(raised, 0);
}

TEST_F(CompiledConditionTest, CompilesTheFilterOfTheBenchmark) {
  AddRandomRecords(5);
  for (const char16_t* text : {u"Cost * 1.19 > 6 AND Title LIKE 'M%'", u"Title = 'é' OR NOT (Amount BETWEEN 1 AND 3)",
                               u"Units IN (1, 2, NULL) AND Wide IS NOT NULL", u"Note <> Title", u"Units < Amount + Big"}) {
    std::unique_ptr<TQlbSearchCondition> condition = Prepared(text, 0);
    ASSERT_NE(condition, nullptr) << WideToAnsi(text);
    EXPECT_NE(CompileSearchCondition(*condition), nullptr) << WideToAnsi(text);
  }
}

// A null from CompileSearchCondition leaves the condition to the evaluator, so each text must
// yield it once it prepares.
TEST_F(CompiledConditionTest, LeavesToTheEvaluatorWhatItDoesNotExpress) {
  AddRandomRecords(5);
  for (const char16_t* text : {
           u"UPPER(Title) = 'M'",       // a function
           u"Units MOD 2 = 1",         // whole-number division
           u"Title + 'x' = 'Mx'",       // text concatenation
           u"Visit + 1 > '2021-01-01'",  // date arithmetic
           u"Units = :p",              // a parameter, whose value changes between runs
       }) {
    std::unique_ptr<TQlbSearchCondition> condition = Prepared(text, 0);
    if (condition == nullptr) continue;  // refused before it could run
    EXPECT_EQ(CompileSearchCondition(*condition), nullptr) << WideToAnsi(text);
  }
}

}  // namespace
}  // namespace qlb
