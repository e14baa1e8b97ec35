// Plain code (columns and literals joined by "+", "-" and "*") runs from
// steps read once, beside the operand level. Random expressions over a table
// of every kind of column, nulls and texts wider than 255 characters
// included, must give through Calculate exactly what Execute gives; so must
// statistics of a column beside the same statistics of the column with a
// unary plus, which is not plain.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbCode.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbVars.h"
#include "script/ScriptTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Fill tells nullable columns by a nonzero Flags, so a column given some other flag would also be
// left out of records now and then.
constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;

struct TColumnUse {
  const char* Name;
  int32_t Type;
  int32_t Size;
  uint32_t Flags;
};

// The place in this table is the column number, counted from 1: Fill sets column n from entry n -
// 1, and the test of joined texts names Name and Wide as 1 and 3. Add new columns at the end.
const TColumnUse kColumns[] = {
    {"Name", kColumnString, 40, 0},
    {"Note", kColumnString, 200, kNullable},
    {"Wide", kColumnWideString, 300, kNullable},
    {"Qty", kColumnLongInt, 0, kNullable},
    {"Small", kColumnSmallInt, 0, 0},
    {"Huge", kColumnHugeInt, 0, kNullable},
    {"Price", kColumnFloat, 2, kNullable},
    {"Rate", kColumnFloat, 0, 0},
    {"Day", kColumnDate, 0, kNullable},
    {"Clock", kColumnTime, 0, 0},
    {"Flag", kColumnBoolean, 0, 0},
};

class SolverPlainTest : public ::testing::Test {
 protected:
  // Builds the table once for each test through the session's own table creator, then opens it.
  // These are expectations because gtest's fatal assertions cannot be used in a constructor; a
  // failed open shows as a slot that is not above zero.
  SolverPlainTest() {
    OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    std::vector<TableColumn> columns;
    for (const TColumnUse& c : kColumns) columns.push_back({c.Name, static_cast<uint16_t>(c.Type), c.Size, c.Flags});
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, u"Rows", ColumnInfos(columns)), 0)
        << session_->Services()->GetErrorText();
    slot_ = session_->OpenTableByName(u"Rows", u"", 15, false, false);
    EXPECT_GT(slot_, 0) << session_->Services()->GetErrorText();
  }

  // The services hand out an interface; the reference cast throws std::bad_cast if the solver
  // behind it is of another class.
  TQlbCoreSolver& Solver() { return dynamic_cast<TQlbCoreSolver&>(*session_->Services()->Solver()); }
  TQlbVariables& Variables() { return dynamic_cast<TQlbVariables&>(session_->Services()->Variables()); }
  TQlbAccessor& Rows() { return *session_->DefaultAccessor(slot_); }

  // A source that does not compile is reported as a failure here and the code comes back as the
  // coder left it. The random test calls the coder itself, since there a refusal is allowed.
  std::string Compile(std::u16string_view source) {
    std::string code;
    TQlbRelationSet used{};
    EXPECT_EQ(session_->Services()->Coder()->CompileCondition(0, static_cast<uint16_t>(slot_), code, used, source), 0)
        << WideToAnsi(source);
    return code;
  }

  // Random records: every nullable column null now and then, texts up to
  // their width.
  void Fill(std::mt19937& random, int count) {
    // The length is drawn from 0 to most, both ends included, so empty texts and texts of full
    // width both occur.
    auto text = [&](size_t most) {
      std::u16string t(std::uniform_int_distribution<size_t>(0, most)(random), u'a');
      for (char16_t& c : t) c = static_cast<char16_t>(u'a' + random() % 26);
      return t;
    };
    auto number = [&](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random); };
    TQlbAccessor& rows = Rows();
    for (int i = 0; i < count; ++i) {
      // Each record starts afresh, so a column skipped below keeps what InitRecord gave it and not
      // the value of the record before. A failed assertion leaves only Fill; the calling test goes
      // on.
      ASSERT_EQ(rows.InitRecord(true), 0);
      for (int32_t column = 1; column <= static_cast<int32_t>(std::size(kColumns)); ++column) {
        const TColumnUse& c = kColumns[column - 1];
        // The draw is made only for nullable columns, one in four of which is skipped. Changing a
        // column's flags therefore shifts every later random value.
        if (c.Flags != 0 && random() % 4 == 0) continue;  // left null
        TQlbVariant v;
        switch (c.Type) {
          case kColumnString: v = TextValue(text(static_cast<size_t>(c.Size))); break;
          case kColumnWideString: v = TextValue(text(static_cast<size_t>(c.Size))); break;
          case kColumnLongInt: v = IntValue(number(-100000, 100000)); break;
          case kColumnSmallInt: v = IntValue(number(-300, 300)); break;
          // The shift is done in 64 bits, since 1 << 40 does not fit an int. The range gives
          // values a 32-bit integer cannot hold.
          case kColumnHugeInt: v = IntValue(number(-(int64_t{1} << 40), int64_t{1} << 40)); break;
          // Whole hundredths: a draw of 119 becomes 1.19. Rate gets such values too, though its
          // size is 0 where that of Price is 2.
          case kColumnFloat: v = RealValue(static_cast<double>(number(-1000000, 1000000)) / 100); break;
          case kColumnDate: v = DateValue(number(700000, 740000)); break;
          case kColumnTime: v = TimeValue(static_cast<int>(number(0, 23)), static_cast<int>(number(0, 59))); break;
          default: v = IntValue(number(0, 1)); break;
        }
        ASSERT_EQ(rows.SetFieldValue(column, v), 0) << c.Name;
      }
      ASSERT_EQ(rows.AppendRecord(), 0) << session_->Services()->GetErrorText();
    }
  }

  TScriptModuleUse module_;
  TempDir dir_;
  ShortLockWaits waits_;
  // Members are destroyed in reverse order, so the session goes before the lock waits, the
  // directory and the script module it was opened under.
  RegisteredSession session_;
  int16_t slot_ = 0;
};

// The value and error of Execute, which never takes the plain path.
struct TOutcome {
  int16_t Error = 0;
  TQlbVariant Value;
};

TEST_F(SolverPlainTest, RandomExpressionsGiveThroughCalculateWhatExecuteGives) {
  // A fixed seed, so a failing expression comes up again on the next run with the same library.
  std::mt19937 random(20261215);
  Fill(random, 60);
  const char16_t* operands[] = {u"Name", u"Note", u"Wide", u"Qty",  u"Small", u"Huge", u"Price",    u"Rate",
                                u"Day",  u"Clock", u"Flag", u"7",   u"300",   u"1.19", u"-2.5", u"'x y'",
                                u"''",   u"5000000000"};
  const char16_t* operators[] = {u" + ", u" - ", u" * "};
  // The fixed sources come first and do not depend on the seed. Note + Wide + Name can reach 200 +
  // 300 + 40 = 540 characters.
  std::vector<std::u16string> sources = {u"Name + ' ' + Note", u"Price * 1.19 + Qty", u"Wide + Wide", u"Qty",
                                         u"Note + Wide + Name"};
  for (int i = 0; i < 300; ++i) {
    std::u16string source = operands[random() % std::size(operands)];
    // Zero to three further operands, so a source has one to four, without parentheses: "Price * 7
    // + Qty" is one with two more.
    const int more = static_cast<int>(random() % 4);
    for (int k = 0; k < more; ++k) {
      source += operators[random() % std::size(operators)];
      source += operands[random() % std::size(operands)];
    }
    sources.push_back(source);
  }
  TQlbCoreSolver& solver = Solver();
  int plainRuns = 0;
  for (const bool strict : {false, true}) {
    // Both settings are run because they treat null columns differently. The call returns the
    // former setting, which is put back after the last source.
    const bool wasStrict = solver.SetStrictArithmetic(strict);
    for (const std::u16string& source : sources) {
      std::string code;
      TQlbRelationSet used{};
      // Some mixtures do not compile (a text times a number): nothing to run.
      if (session_->Services()->Coder()->CompileCondition(0, static_cast<uint16_t>(slot_), code, used, source) != 0)
        continue;
      TQlbAccessor& rows = Rows();
      for (TQlbResult r = rows.First(); r == 0; r = rows.Next()) {
        TOutcome general;
        // Position and level are passed as variables, so they are declared inside the loop: each
        // record begins at the first code byte and at level 0.
        int32_t position = 1;
        uint16_t level = 0;
        // Calculate has no mode argument here, so the flag is set for both calls to match the mode
        // given to Execute. It is cleared before the checks, so neither a failure nor the continue
        // below leaves it on.
        solver.FullEvaluation = true;
        general.Error = solver.Execute(static_cast<uint16_t>(slot_), code, position, kFullEvaluationMode,
                                       general.Value, level, 0);
        TQlbVariant plain;
        const int16_t error = solver.Calculate(static_cast<uint16_t>(slot_), code, plain);
        solver.FullEvaluation = false;
        // Errors must agree first. When both calls fail alike the values mean nothing, so they are
        // neither compared nor counted.
        ASSERT_EQ(error, general.Error) << WideToAnsi(source);
        if (error != 0) continue;
        ++plainRuns;
        ASSERT_TRUE(SameValue(plain, general.Value))
            << WideToAnsi(source) << (strict ? " strict: " : ": ") << Describe(plain) << " vs "
            << Describe(general.Value);
        // The characters are compared by themselves as well, whatever the tag, so agreement does
        // not rest on SameValue alone.
        ASSERT_EQ(plain.Text, general.Value.Text) << WideToAnsi(source);
      }
    }
    solver.SetStrictArithmetic(wasStrict);
  }
  // Keeps the test from passing with hardly anything compared. The five fixed sources give at most
  // 5 * 60 * 2 = 600 runs, so random sources must have compiled and run too.
  EXPECT_GT(plainRuns, 1000);
}

// Texts joined beyond 255 characters keep every character, as through the
// operand level.
TEST_F(SolverPlainTest, JoinedTextsBeyond255AgreeWithTheOperandLevel) {
  TQlbAccessor& rows = Rows();
  ASSERT_EQ(rows.InitRecord(true), 0);
  ASSERT_EQ(rows.SetFieldValue(1, TextValue(std::u16string(40, u'a'))), 0);
  ASSERT_EQ(rows.SetFieldValue(3, TextValue(std::u16string(300, u'w'))), 0);
  ASSERT_EQ(rows.AppendRecord(), 0);
  ASSERT_EQ(rows.First(), 0);
  // 300 + 40 + 300 + 1 = 641 characters, and the first operand alone is already past 255.
  const std::string code = Compile(u"Wide + Name + Wide + 'e'");
  TQlbVariant general;
  int32_t position = 1;
  uint16_t level = 0;
  ASSERT_EQ(Solver().Execute(static_cast<uint16_t>(slot_), code, position, kFullEvaluationMode, general, level, 0), 0);
  TQlbVariant plain;
  ASSERT_EQ(Solver().Calculate(static_cast<uint16_t>(slot_), code, plain), 0);
  // Equal texts would not be enough: both paths could cut at the same length, so the length is
  // checked apart.
  EXPECT_GT(plain.Text.size(), 255u);
  EXPECT_EQ(plain.Tag, etString);
  EXPECT_EQ(plain.Text, general.Text);
}

// Each kind over a column (plain) and over the column with a unary plus (not
// plain) gives the same value and the same "had a value", over records with
// nulls and over no records at all.
TEST_F(SolverPlainTest, StatisticsOfAColumnAgreeWithTheOperandLevel) {
  std::mt19937 random(7);
  Fill(random, 40);
  TQlbCoreSolver& solver = Solver();
  TQlbVariables& variables = Variables();
  const TQlbRelationSet relations = RelationSetOf(slot_);
  struct TPair {
    std::u16string Source;
    uint16_t Plain = 0;
    uint16_t General = 0;
  };
  std::vector<TPair> pairs;
  // Compiles an aggregate and reads its variable number from bytes 1 and 2, low byte first: 44 and
  // 1 give 44 + 256 = 300. The casts to uint8_t keep bytes from 128 up from turning negative where
  // char is signed.
  auto number = [&](std::u16string_view source) {
    const std::string code = Compile(source);
    EXPECT_EQ(code.size(), 3u) << WideToAnsi(source);
    return static_cast<uint16_t>(static_cast<uint8_t>(code[1]) | (static_cast<uint8_t>(code[2]) << 8));
  };
  // Nine kinds over five numeric columns make 45 pairs. Price, Qty and Huge can be null; Rate and
  // Small cannot.
  for (const char16_t* kind : {u"Sum", u"ZSum", u"Avg", u"Max", u"Min", u"Count", u"First", u"Last", u"MaxN"}) {
    for (const char16_t* column : {u"Price", u"Rate", u"Qty", u"Huge", u"Small"}) {
      const std::u16string source = std::u16string(kind) + u"(" + column + u")";
      const std::u16string withPlus = std::u16string(kind) + u"(+" + column + u")";
      pairs.push_back({source, number(source), number(withPlus)});
      auto& general = dynamic_cast<TQlbStatisticFunction&>(*variables.GetVariable(pairs.back().General));
      // The argument's code starts at byte 3 of the definition, after the aggregate code, kind and
      // group. Finding the plus there proves that the compiler kept it; had it been dropped, both
      // halves of the pair would be plain and the comparison would show nothing.
      ASSERT_EQ(static_cast<uint8_t>(general.Definition()[3]), kCodePlus) << WideToAnsi(withPlus);
    }
  }
  auto compare = [&](const char* step) {
    for (const TPair& p : pairs) {
      auto& plain = dynamic_cast<TQlbStatisticFunction&>(*variables.GetVariable(p.Plain));
      auto& general = dynamic_cast<TQlbStatisticFunction&>(*variables.GetVariable(p.General));
      TQlbVariant a;
      TQlbVariant b;
      plain.GetValue(a);
      general.GetValue(b);
      EXPECT_TRUE(SameValue(a, b)) << step << " " << WideToAnsi(p.Source) << ": " << Describe(a) << " vs "
                                   << Describe(b);
      EXPECT_EQ(plain.HasValue, general.HasValue) << step << " " << WideToAnsi(p.Source);
      // The sizes must match before the loop indexes both lists. The assertion leaves only this
      // lambda, not the test.
      ASSERT_EQ(plain.Elements.size(), general.Elements.size());
      for (size_t i = 0; i < plain.Elements.size(); ++i) {
        // Two empty places count as equal by their tags, without asking SameValue about them.
        EXPECT_TRUE(plain.Elements[i].Tag == general.Elements[i].Tag &&
                    (plain.Elements[i].Tag == etEmpty || SameValue(plain.Elements[i], general.Elements[i])))
            << step << " " << WideToAnsi(p.Source) << " element " << i;
      }
    }
  };
  for (const bool strict : {false, true}) {
    const bool wasStrict = solver.SetStrictArithmetic(strict);
    // No records: Avg and the others keep what a reset leaves.
    solver.ResetAggregates(0, relations, false);
    compare(strict ? "strict, none" : "none");
    TQlbAccessor& rows = Rows();
    // One update for each record feeds both halves of every pair, so they see the same records in
    // the same order.
    for (TQlbResult r = rows.First(); r == 0; r = rows.Next()) ASSERT_EQ(solver.UpdateStatistics(relations), 0);
    compare(strict ? "strict, walked" : "walked");
    solver.SetStrictArithmetic(wasStrict);
  }
}

}  // namespace
}  // namespace qlb
