// The index maintenance functions of the engine language on a real local
// session: DelIndex drops an index of an engine table and answers a refusal
// as a number, RegenAll rebuilds every index, RelIndex turns an index of a
// relation table into a link index.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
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

// Stock record n (RecordId n) linked to Shelf ids through a relation table
// whose two indexes are link indexes.
TEST_F(SolverIndexesTest, MarkRelMarksTheDetailsLinkedToTheCurrentRecord) {
  ASSERT_EQ(Session().CreateRelationTable(u"Stock", u"Shelf", u"StockShelf.rel", 5, u"", 1000), 0)
      << Services().GetErrorText();
  const int16_t links = Session().OpenTableByName(u"StockShelf.rel", u"", 15, false, false);
  ASSERT_GT(links, 0) << Services().GetErrorText();
  auto& relation = dynamic_cast<TQlbTable&>(*Session().Relation(links));
  ASSERT_TRUE(relation.RelationTable);
  if (relation.IndexSlotOf(1) < 0) {
    ASSERT_GE(relation.CreateIndex("ByOwner", "$1", nullptr, 0, false), 0) << Services().GetErrorText();
    ASSERT_GE(relation.CreateIndex("ByLinked", "$2", nullptr, 0, false), 0) << Services().GetErrorText();
  }
  for (int32_t indexNo : {1, 2}) ASSERT_EQ(relation.RedefineIndex(relation.IndexSlotOf(indexNo), false), 0);
  TQlbAccessor& pairs = *Session().DefaultAccessor(links);
  for (const auto& [stock, shelf] : {std::pair{1, 2}, std::pair{1, 3}, std::pair{2, 3}, std::pair{1, 9}}) {
    ASSERT_EQ(pairs.InitRecord(true), 0);
    ASSERT_EQ(pairs.SetFieldAsAnsiString(1, std::to_string(stock), false), 0);
    ASSERT_EQ(pairs.SetFieldAsAnsiString(2, std::to_string(shelf), false), 0);
    ASSERT_EQ(pairs.AppendRecord(), 0) << Services().GetErrorText();
  }
  ASSERT_EQ(Stock().First(), 0);
  const std::u16string call = u"MarkRel(Stock, " + AnsiToWide(std::to_string(links));
  TQlbBookmarkList& marks = Shelf().Bookmarks();
  auto marked = [&marks] {
    std::vector<int32_t> ids;
    for (int32_t i = marks.FirstIndex(); i >= 0; i = marks.NextIndex(i)) ids.push_back(marks.GetItem(i));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto mark = [&marks](std::initializer_list<int32_t> ids) {
    marks.Clear();
    for (int32_t id : ids) marks.Add(id);
  };

  // Mode 0 adds the linked details and counts those that were not marked.
  mark({3});
  EXPECT_EQ(EvalInteger(call + u")"), 2);
  EXPECT_EQ(marked(), (std::vector<int32_t>{2, 3, 9}));
  // Mode 1 keeps only the linked details that were marked before.
  mark({3, 7, 9});
  EXPECT_EQ(EvalInteger(call + u", 0, 1)"), 2);
  EXPECT_EQ(marked(), (std::vector<int32_t>{3, 9}));
  // Mode 2 unmarks the linked details.
  mark({2, 5, 9});
  EXPECT_EQ(EvalInteger(call + u", 0, 2)"), 0);
  EXPECT_EQ(marked(), (std::vector<int32_t>{5}));
  // The second record has one link.
  ASSERT_EQ(Stock().Next(), 0);
  mark({});
  EXPECT_EQ(EvalInteger(call + u")"), 1);
  EXPECT_EQ(marked(), (std::vector<int32_t>{3}));

  // Not a relation table: error 58.
  const TRunOutcome refused = Eval(u"MarkRel(Stock, Stock)");
  EXPECT_EQ(refused.Error, kMsgInvalidTableName);
}

}  // namespace
}  // namespace qlb
