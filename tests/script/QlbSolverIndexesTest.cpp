// The index maintenance functions of the engine language on a real local
// session: DelIndex drops an index of an engine table and answers a refusal
// as a number, RegenAll rebuilds every index, RelIndex turns an index of a
// relation table into a link index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/QlbMessages.h"
#include "script/RecordTestSupport.h"
#include "script/ScriptTestSupport.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

using testing::TRunOutcome;

class SolverIndexesTest : public ::testing::Test, public testing::RecordSession {
 protected:
  using SolverSession::Run;

  TRunOutcome Eval(std::u16string_view source) { return Run(source, kFullEvaluationMode, true); }
  int64_t EvalInteger(std::u16string_view source) {
    const TRunOutcome o = Eval(source);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(source) << ": " << WideToAnsi(o.Detail);
    EXPECT_EQ(o.Value.Tag, etInteger) << WideToAnsi(source);
    return o.Value.PayloadInt64();
  }
  TQlbTable& StockTable() { return dynamic_cast<TQlbTable&>(Stock().Relation()); }
  std::u16string Call(const char16_t* function, int32_t indexNo) {
    return std::u16string(function) + u"(Stock, " + AnsiToWide(std::to_string(indexNo)) + u")";
  }
};

TEST_F(SolverIndexesTest, DelIndexDropsTheIndexAndAnswersRefusalsAsNumbers) {
  TQlbTable& table = StockTable();
  const int16_t byQty = ByQtyIndex();
  ASSERT_TRUE(Session().TableFileExists("Stock!ByQty.ind"));
  EXPECT_EQ(EvalInteger(Call(u"DelIndex", byQty)), 0);
  EXPECT_EQ(table.IndexNoByName("ByQty"), -kMsgIndexNotFound);
  EXPECT_FALSE(Session().TableFileExists("Stock!ByQty.ind"));
  EXPECT_EQ(table.IndexNoByName("ByName"), ByNameIndex());

  const int16_t system = table.IndexSlotOf(TQlbRelation::kSysInrNumber);
  ASSERT_GE(system, 0);
  const int16_t highest = table.GetLastIndexNo();
  const struct {
    int32_t IndexNo;
    int64_t Result;
  } refused[] = {
      {system, kMsgOperationNotPermitted},  // a system index: refused, no error raised
      {99, 0},                              // beyond the last index: nothing happens
      {-1, 0},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(EvalInteger(Call(u"DelIndex", c.IndexNo)), c.Result) << c.IndexNo;
    EXPECT_EQ(table.GetLastIndexNo(), highest);
  }
}

TEST_F(SolverIndexesTest, RegenAllRebuildsEveryIndexAndNeedsTheIndexRight) {
  TQlbTable& table = StockTable();
  EXPECT_EQ(EvalInteger(u"RegenAll(Stock)"), 0);
  EXPECT_TRUE(testing::IndexesMatchData(table));
  EXPECT_EQ(EvalInteger(u"FirstRec(Stock)"), 1);

  const uint16_t flags = table.GetAccessFlags();
  table.SetAccessFlags(static_cast<uint16_t>(flags & ~TQlbRelation::kIndexRight));
  const TRunOutcome refused = Eval(u"RegenAll(Stock)");
  table.SetAccessFlags(flags);
  // The expression stops with the mark of an error the engine recorded.
  EXPECT_EQ(refused.Error, EQlbEngine::kAlreadyRecorded);
  EXPECT_EQ(Services().ErrorCode(), -kMsgOperationNotPermitted);
}

TEST_F(SolverIndexesTest, RelIndexRedefinesAnIndexOfARelationTableOnly) {
  // A relation table of two link columns with two indexes on the first.
  const std::vector<testing::TableColumn> links = {{"Word", kColumnLongInt}, {"Row", kColumnLongInt}};
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Words.rel", testing::ColumnInfos(links)), 0)
      << Services().GetErrorText();
  const int16_t words = Session().OpenTableByName(u"Words.rel", u"", 15, false, false);
  ASSERT_GT(words, 0) << Services().GetErrorText();
  auto& relation = dynamic_cast<TQlbTable&>(*Session().Relation(words));
  ASSERT_TRUE(relation.RelationTable);
  ASSERT_EQ(relation.CreateIndex("First", "Word", nullptr, 0, false), 0) << Services().GetErrorText();
  ASSERT_EQ(relation.CreateIndex("Second", "Word", nullptr, 0, false), 0) << Services().GetErrorText();
  const int16_t first = relation.IndexSlotOf(1);
  const std::u16string table = AnsiToWide(std::to_string(words));

  EXPECT_EQ(EvalInteger(u"RelIndex(" + table + u", " + AnsiToWide(std::to_string(first)) + u")"), 0);
  const TQlbIndexDef& definition = relation.GetIndexFile(first)->Definition();
  EXPECT_EQ(definition.PartColumn(2), 2);
  EXPECT_EQ(definition.PartOption(2), 25);
  // Not index 1 or 2: 13.
  EXPECT_EQ(EvalInteger(u"RelIndex(" + table + u", 40)"), kMsgIndexDoesNotMatchTable);

  // Stock is no relation table: 0, and its index stays as it was.
  const TQlbIndexDef before = StockTable().GetIndexFile(ByNameIndex())->Definition();
  EXPECT_EQ(EvalInteger(u"RelIndex(Stock, " + AnsiToWide(std::to_string(ByNameIndex())) + u")"), 0);
  EXPECT_EQ(StockTable().GetIndexFile(ByNameIndex())->Definition().Bytes, before.Bytes);
}

}  // namespace
}  // namespace qlb
