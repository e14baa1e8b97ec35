// Result sets over a real session's tables, filled from plans built by hand:
// plan order and key order, the row limit, empty outer sides, calculated
// columns, writing through to a single table, read-only joins, column
// lookup, the row hook following deletes and moves in every relation, the
// clean-up of a failing fill, a cursor over the result, and the sorted,
// limited fill of a join against SQLite.
//
// Tables besides the session's Items (Apple 3 1.5, Pear 5 2.25, Plum 7 0.5):
//   Masters: 1 Id (LongInt), 2 Name (String 20, nullable)
//   Details: 1 Master (LongInt), 2 Item (String 20, nullable), 3 Qty (LongInt,
//            nullable)
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbSort.h"
#include "script/SolverTestSupport.h"
#include "SqlTestSupport.h"
#include "sql/QlbQueryExecPlan.h"
#include "sql/QlbResultSet.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbCalc.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbIndexFile.h"

namespace qlb {
namespace {

using testing::TableColumn;

// Both flags go together on each column here that may be empty: Masters.Name, Details.Item,
// Details.Qty and the calculated columns.
constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;
const std::vector<TableColumn> kDetailColumns = {
    {"Master", kColumnLongInt}, {"Item", kColumnString, 20, kNullable}, {"Qty", kColumnLongInt, 0, kNullable}};

// Raises on the record with the number, accepts the others.
class RaisingFilter : public IQlbRecordFilter {
 public:
  // The number is a record number of the filtered table, not a row of the result. With 2, record 1
  // passes before the error comes, so the fill breaks after it has begun.
  explicit RaisingFilter(int32_t recordNo) : recordNo_(recordNo) {}
  int32_t Test(TQlbAccessor& accessor) override {
    if (accessor.RecordNo() == recordNo_) RaiseEngineError(kMsgTypeMismatch, u"filter");
    return 1;
  }

 private:
  int32_t recordNo_;
};

// A calculation that raises at its n-th evaluation.
class RaisingCalculation : public TQlbCalculation {
 public:
  // The count n runs from 1: with 2 the first evaluation gives the integer 1 and the second
  // raises. Once past zero the counter goes negative, so a later evaluation would give 1 again.
  RaisingCalculation(TQlbServices* services, int32_t n) : TQlbCalculation(services, u"raising"), left_(n) {}
  bool IsSql() override { return false; }
  // Nothing to prepare or release, since the value depends on no field of the record.
  void Prepare(uint16_t) override {}
  void Unprepare() override {}
  void Evaluate(uint16_t, const uint8_t*, TQlbVariant& value) override {
    if (--left_ == 0) RaiseEngineError(kMsgTypeMismatch, u"calculation");
    QlbVarSetInteger(value, false, 1);
  }

 private:
  int32_t left_;
};

// The fixture builds each result the way a query would: a context with one accessor per table, a
// plan over that context, then the column definitions. ItemsResult and JoinResult hand all three
// to the result, which owns them from then on; the tests then call Fill and compare Rows with
// literal text.
class ResultSetTest : public ::testing::Test, public testing::SolverSession {
 protected:
  int16_t Load(std::u16string_view name, const std::vector<TableColumn>& columns,
               const std::vector<std::vector<std::u16string>>& rows) {
    return testing::LoadTable(Session(), name, columns, rows);
  }

  // Details' last record takes part in the join, so that deleting an
  // earlier one moves a record of the result.
  void LoadMastersAndDetails() {
    // Master 1 (A) has two details, x and y, master 2 (B) has one, z, and master 3 (C) has none;
    // the detail of master 9 has no master. An inner join therefore gives 3 rows and a left outer
    // join 4.
    masters_ = Load(u"Masters", {{"Id", kColumnLongInt}, {"Name", kColumnString, 20, kNullable}},
                    {{u"1", u"A"}, {u"2", u"B"}, {u"3", u"C"}});
    details_ = Load(u"Details", kDetailColumns,
                    {{u"1", u"x", u"1"}, {u"9", u"orphan", u"2"}, {u"1", u"y", u"3"}, {u"2", u"z", u"4"}});
    // JoinResult links the tables by these two keys, so a test that loads other rows must set them
    // itself, together with the two slots.
    detailKey_ = IndexKey(details_, "Master");
    masterKey_ = IndexKey(masters_, "Id");
  }

  // The slot must hold an open relation, as the pointer is dereferenced without a test.
  TQlbRelation& Rel(int32_t slot) { return *Session().Relation(slot); }

  // Creates the index "By" plus the column name and returns the leading bytes of its definition,
  // as many as a link key holds. If the index can't be created, the test is marked failed and the
  // key stays zeroed.
  TQlbLinkKeyDef IndexKey(int32_t slot, std::string_view column) {
    const int16_t index = Rel(slot).CreateIndex(std::string("By") + std::string(column), column, nullptr, 0, false);
    EXPECT_GE(index, 0) << Services().GetErrorText();
    TQlbLinkKeyDef key{};
    // EXPECT_GE does not leave the function, so a negative index number has to be kept away from
    // GetIndexFile here.
    if (index >= 0) {
      const TQlbIndexDef& definition = Rel(slot).GetIndexFile(index)->Definition();
      std::copy_n(definition.Bytes.begin(), key.size(), key.begin());
    }
    return key;
  }

  // A context of its own over the slots, the first one current.
  std::unique_ptr<TQlbDbContext> MakeContext(const std::vector<int32_t>& slots) {
    // The order of the slots matters: the first becomes the current one, in which engine-language
    // calculations look up their names. The list must not be empty.
    auto context = std::make_unique<TQlbDbContext>(&Session(), false);
    for (int32_t slot : slots) {
      context->AddAccessor(std::make_unique<TQlbAccessor>(Session(), "Result", static_cast<uint16_t>(slot)));
    }
    context->SetCurrentSlot(slots.front());
    return context;
  }

  // Works on a clone, so the table's own definition keeps its origin. The slot and column number
  // stored here lead from the result's column back to the table's; column numbers start at 1.
  std::unique_ptr<TQlbColumnDef> Source(int32_t slot, int32_t column) {
    std::unique_ptr<TQlbColumnDef> definition = Rel(slot).GetColumnDef(column).Clone();
    definition->OriginKind = 0;
    definition->OriginSlot = static_cast<uint16_t>(slot);
    definition->OriginColumn = static_cast<uint16_t>(column);
    return definition;
  }

  std::unique_ptr<TQlbColumnDef> Calculated(std::string_view name, TQlbColumnType type,
                                            std::unique_ptr<TQlbCalculation> calculation) {
    std::unique_ptr<TQlbColumnDef> definition = CreateColumnDef(type, name, kNullable);
    // Origin kind 1 goes with a calculation, where Source sets 0 with a slot and a column. The
    // definition takes over the calculation.
    definition->OriginKind = 1;
    definition->SetCalculation(std::move(calculation));
    return definition;
  }

  // An engine-language calculation compiled in the context for its current
  // slot.
  std::unique_ptr<TQlbCalculation> EngineCalculation(TQlbDbContext& context, std::u16string_view text) {
    std::unique_ptr<TQlbCalculation> calculation = CreateCalculationOfKind(kExpressionEngine, &Services(), text);
    // The cast is to a reference, so a calculation of another class would throw std::bad_cast here
    // instead of going on with a null pointer. The tests pass the context that the result already
    // owns, so the calculation is compiled against the accessors the fill will use.
    dynamic_cast<TQlbContextCalculation&>(*calculation).Compile(context);
    return calculation;
  }

  // A result over Items alone, its columns Name, Qty and Price.
  std::unique_ptr<TQlbResultSet> ItemsResult(std::unique_ptr<TQlbColumnDef> extra = nullptr) {
    // The extra column, if given, becomes column 4.
    auto result = std::make_unique<TQlbResultSet>(Session(), "ResultSet");
    std::unique_ptr<TQlbDbContext> context = MakeContext({ItemsSlot()});
    auto plan = std::make_unique<TQlbQueryExecutionPlan>(Session());
    // The plan is built while the context is still held here. Moving the unique_ptr into the
    // result afterwards leaves the context object at its address, so what the plan refers to stays
    // valid.
    plan->BuildSingle(*context, static_cast<uint16_t>(ItemsSlot()));
    std::vector<std::unique_ptr<TQlbColumnDef>> columns;
    // These are column numbers of Items; in the result the same columns are numbered 1, 2 and 3 by
    // their place in the list.
    for (int32_t n : {kName, kQty, kPrice}) columns.push_back(Source(ItemsSlot(), n));
    if (extra != nullptr) columns.push_back(std::move(extra));
    result->SetContext(std::move(context));
    result->SetPlan(std::move(plan));
    result->SetColumnDefs(std::move(columns));
    return result;
  }

  // Masters joined to Details along Id = Master; columns Masters.Name,
  // Details.Item, Details.Qty.
  std::unique_ptr<TQlbResultSet> JoinResult(uint8_t kind) {
    // Needs masters_, details_ and both link keys set beforehand. The kind decides whether a
    // master without details gives a row: kInnerJoin leaves C out, kLeftOuterJoin keeps it.
    auto result = std::make_unique<TQlbResultSet>(Session(), "ResultSet");
    std::unique_ptr<TQlbDbContext> context = MakeContext({masters_, details_});
    auto plan = std::make_unique<TQlbQueryExecutionPlan>(Session());
    plan->SetContext(*context);
    plan->AddRelationNode(static_cast<uint16_t>(masters_));
    plan->AddRelationNode(static_cast<uint16_t>(details_));
    // Both tables are added as nodes before the operator that links them, and the plan is opened
    // only once the tree is complete. The key of the Details index comes before that of Masters.
    plan->AddLinkOperator(kind, static_cast<uint16_t>(masters_), detailKey_, masterKey_,
                          static_cast<uint16_t>(details_));
    plan->Open();
    std::vector<std::unique_ptr<TQlbColumnDef>> columns;
    columns.push_back(Source(masters_, 2));
    columns.push_back(Source(details_, 2));
    columns.push_back(Source(details_, 3));
    result->SetContext(std::move(context));
    result->SetPlan(std::move(plan));
    result->SetColumnDefs(std::move(columns));
    return result;
  }

  // Every row, its columns joined by "/", "-" for an empty one.
  std::vector<std::string> Rows(TQlbResultSet& result) {
    // Reads each row anew through ReadRecord, so a second call without a Fill in between shows
    // what deletes and changes have done to the result meanwhile.
    std::vector<std::string> rows;
    std::vector<uint8_t> buffer(static_cast<size_t>(result.GetRecordSize()) + 1);
    for (int32_t row = 1; row <= result.GetRecordCount(); ++row) {
      EXPECT_EQ(result.ReadRecord(row, buffer.data()), 0) << Services().GetErrorText();
      std::string text;
      for (int32_t n = 1; n <= result.GetColumnCount(); ++n) {
        std::string value;
        // A false return means the column is empty, which keeps an empty value apart from a zero:
        // "C/-/-" against "Quince/9/0.00".
        if (!result.GetColumnAsText(buffer.data(), n, value)) value = "-";
        text += (n == 1 ? "" : "/") + value;
      }
      rows.push_back(text);
    }
    return rows;
  }

  // Counts the records of the table itself, to tell whether a call on the result reached it.
  int32_t TableCount(int32_t slot) { return Rel(slot).GetRecordCount(); }

  // These four stay zero until a test loads Masters and Details; tests over Items alone don't use
  // them.
  int16_t masters_ = 0;
  int16_t details_ = 0;
  TQlbLinkKeyDef detailKey_{};
  TQlbLinkKeyDef masterKey_{};
};

TEST_F(ResultSetTest, ASingleTableComesInPlanOrderOrInKeyOrder) {
  std::unique_ptr<TQlbResultSet> result = ItemsResult();
  ASSERT_EQ(result->Fill(), 0) << Services().GetErrorText();
  EXPECT_TRUE(result->IsOpen());
  EXPECT_EQ(Rows(*result), (std::vector<std::string>{"Apple/3/1.50", "Pear/5/2.25", "Plum/7/0.50"}));

  // A leading minus sorts descending. The key is set on a result that is already filled, and the
  // next Fill replaces the rows.
  ASSERT_EQ(result->SetOrderKey("-Name"), 0) << Services().GetErrorText();
  EXPECT_GT(result->OrderKey().KeyLength(), 0);
  ASSERT_EQ(result->Fill(), 0) << Services().GetErrorText();
  EXPECT_EQ(Rows(*result), (std::vector<std::string>{"Plum/7/0.50", "Pear/5/2.25", "Apple/3/1.50"}));

  ASSERT_EQ(result->SetOrderKey("Price"), 0);
  ASSERT_EQ(result->Fill(), 0);
  EXPECT_EQ(Rows(*result), (std::vector<std::string>{"Plum/7/0.50", "Apple/3/1.50", "Pear/5/2.25"}));

  // The rows are record numbers, not copies: a change shows at once.
  TQlbAccessor& items = Items();
  // After the sort by Price, record 1 (Apple) is row 2, hence index 1 below. No Fill comes between
  // Post and Rows, so the 30 can only come from the table's record.
  ASSERT_EQ(items.GotoRecord(1), 0);
  ASSERT_EQ(items.Edit(), 0);
  ASSERT_EQ(items.SetFieldAsString(kQty, u"30", false), 0);
  ASSERT_EQ(items.Post(), 0) << Services().GetErrorText();
  EXPECT_EQ(Rows(*result)[1], "Apple/30/1.50");
}

TEST_F(ResultSetTest, AnOrderEntryThatNoColumnCarriesIsRefused) {
  std::unique_ptr<TQlbResultSet> result = ItemsResult();
  // The result carries only Name, Qty and Price. The same negated message number is returned and
  // left in the services, and the text names the entry that failed.
  EXPECT_EQ(result->SetOrderKey("Remark"), -kMsgUnknownIdentifier);
  EXPECT_EQ(Services().ErrorCode(), -kMsgUnknownIdentifier);
  EXPECT_NE(Services().GetErrorText().find("Remark"), std::string::npos) << Services().GetErrorText();
  // A refused key leaves no part of itself behind.
  EXPECT_EQ(result->OrderKey().KeyLength(), 0);
  // An empty key is valid and means plan order.
  EXPECT_EQ(result->SetOrderKey(""), 0);
}

TEST_F(ResultSetTest, TheRowLimitStopsUnsortedAndSortedFills) {
  std::vector<std::vector<std::u16string>> rows;
  // As 7 and 25 have no common factor, the 25 values are 0 to 24, each once, but out of order: 0,
  // 7, 14, 21, 3, 10 and so on. That lets the test tell the first ten records from the ten
  // smallest values.
  for (int32_t i = 0; i < 25; ++i) rows.push_back({AnsiToWide(std::to_string((i * 7) % 25))});
  const int16_t numbers = Load(u"Numbers", {{"N", kColumnLongInt}}, rows);
  auto result = std::make_unique<TQlbResultSet>(Session(), "ResultSet");
  std::unique_ptr<TQlbDbContext> context = MakeContext({numbers});
  auto plan = std::make_unique<TQlbQueryExecutionPlan>(Session());
  plan->BuildSingle(*context, static_cast<uint16_t>(numbers));
  std::vector<std::unique_ptr<TQlbColumnDef>> columns;
  columns.push_back(Source(numbers, 1));
  result->SetContext(std::move(context));
  result->SetPlan(std::move(plan));
  result->SetColumnDefs(std::move(columns));
  result->SetRowLimit(10);

  ASSERT_EQ(result->Fill(), 0);
  std::vector<std::string> expected;
  // Without a key the limit keeps the first ten records as they were loaded: 0, 7, 14, 21, 3, 10,
  // 17, 24, 6, 13.
  for (int32_t i = 0; i < 10; ++i) expected.push_back(std::to_string((i * 7) % 25));
  EXPECT_EQ(Rows(*result), expected);

  ASSERT_EQ(result->SetOrderKey("N"), 0);
  ASSERT_EQ(result->Fill(), 0);
  expected.clear();
  // With a key the limit has to count after sorting: the rows are 0 to 9, although 1 and 2, among
  // others, are not within the first ten records.
  for (int32_t i = 0; i < 10; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(Rows(*result), expected);

  // A limit of 0 means no limit, so all 25 rows come.
  result->SetRowLimit(0);
  ASSERT_EQ(result->Fill(), 0);
  EXPECT_EQ(result->GetRecordCount(), 25);
}

TEST_F(ResultSetTest, TheEmptySideOfAnOuterJoinReadsAsEmpty) {
  LoadMastersAndDetails();
  std::unique_ptr<TQlbResultSet> result = JoinResult(kLeftOuterJoin);
  ASSERT_EQ(result->Fill(), 0) << Services().GetErrorText();
  EXPECT_EQ(Rows(*result), (std::vector<std::string>{"A/x/1", "A/y/3", "B/z/4", "C/-/-"}));
  // The second argument counts the joined tables from 0: 0 is Masters, 1 is Details. Row 4 holds
  // Masters record 3 (C), and a number of 0 or less says that there is no Details record.
  EXPECT_EQ(result->RowRecordNo(4, 0), 3);
  EXPECT_LE(result->RowRecordNo(4, 1), 0);
}

TEST_F(ResultSetTest, CalculatedColumnsAreComputedForEachRow) {
  std::unique_ptr<TQlbResultSet> result = ItemsResult();
  std::unique_ptr<TQlbCalculation> total = EngineCalculation(*result->Context(), u"Qty * Price");
  std::vector<std::unique_ptr<TQlbColumnDef>> columns;
  columns.push_back(Source(ItemsSlot(), kName));
  columns.push_back(Calculated("Total", kColumnFloat, std::move(total)));
  // Replaces the three columns that ItemsResult set; the context and the plan stay.
  result->SetColumnDefs(std::move(columns));
  // The result lays out its own record: column 2 starts where column 1 ends, and the record is as
  // long as its columns together, whatever the layout of Items.
  EXPECT_EQ(result->GetColumnDef(2).Offset, result->GetColumnDef(1).Size);
  EXPECT_EQ(result->GetRecordSize(), result->GetColumnDef(1).Size + result->GetColumnDef(2).Size);
  ASSERT_EQ(result->Fill(), 0);
  // Qty times Price for each record: 3 * 1.5 = 4.50, 5 * 2.25 = 11.25 and 7 * 0.5 = 3.50.
  EXPECT_EQ(Rows(*result), (std::vector<std::string>{"Apple/4.50", "Pear/11.25", "Plum/3.50"}));
}

// A result that holds a slot of its own names its own columns in the order
// key, calculated ones included.
TEST_F(ResultSetTest, AResultInASlotSortsByItsOwnColumns) {
  std::unique_ptr<TQlbResultSet> owned = ItemsResult();
  // Ownership goes to the session below, but the object stays where it is, so this reference
  // serves until the slot is closed.
  TQlbResultSet& result = *owned;
  std::vector<std::unique_ptr<TQlbColumnDef>> columns;
  columns.push_back(Source(ItemsSlot(), kName));
  columns.push_back(Calculated("Total", kColumnFloat, EngineCalculation(*result.Context(), u"Qty * Price")));
  result.SetColumnDefs(std::move(columns));
  const int16_t slot = Session().AddRelation(std::move(owned));
  ASSERT_GT(slot, 0) << Services().GetErrorText();
  // Total is a column of the result only, not of Items. The key is set after the result got its
  // slot, which is the case tested here.
  ASSERT_EQ(result.SetOrderKey("-Total"), 0) << Services().GetErrorText();
  // A key part holds the column number with the direction as a flag in the same value: column 2,
  // descending.
  EXPECT_EQ(result.OrderKey().PartColumn(1), 2 | TQlbIndexDef::kDescending);
  ASSERT_EQ(result.Fill(), 0) << Services().GetErrorText();
  EXPECT_EQ(Rows(result), (std::vector<std::string>{"Pear/11.25", "Apple/4.50", "Plum/3.50"}));
  EXPECT_EQ(Session().CloseRelation(slot, false, true), 0);
}

TEST_F(ResultSetTest, ASingleTableResultWritesThroughToItsTable) {
  std::unique_ptr<TQlbResultSet> result = ItemsResult();
  ASSERT_EQ(result->Fill(), 0);
  EXPECT_FALSE(result->IsReadOnly());
  std::vector<uint8_t> buffer(static_cast<size_t>(result->GetRecordSize()) + 1);

  // Append: a new table record, and a new last row.
  ASSERT_EQ(result->InitRecord(buffer.data()), 0);
  // Only Name and Qty are set; Price keeps what InitRecord put there and reads as 0.00.
  ASSERT_EQ(result->SetColumnFromText(buffer.data(), 1, false, "Quince"), 0);
  ASSERT_EQ(result->SetColumnFromText(buffer.data(), 2, false, "9"), 0);
  int32_t row = 0;
  // The new row number comes back twice, as the return value and in row; errors are negative.
  EXPECT_EQ(result->AppendRecord(buffer.data(), row, nullptr), 4) << Services().GetErrorText();
  EXPECT_EQ(row, 4);
  EXPECT_EQ(TableCount(ItemsSlot()), 4);
  EXPECT_EQ(Rows(*result).back(), "Quince/9/0.00");

  // Change: the row's record is written.
  ASSERT_EQ(result->ReadRecord(2, buffer.data()), 0);
  ASSERT_EQ(result->SetColumnFromText(buffer.data(), 2, false, "50"), 0);
  EXPECT_EQ(result->ModifyRecord(buffer.data(), nullptr, 2, nullptr), 0) << Services().GetErrorText();
  TQlbVariant qty;
  // Reads the value back through the table's own accessor, so that a change held only by the
  // result would not pass.
  ASSERT_EQ(Items().GotoRecord(2), 0);
  ASSERT_GE(Items().GetFieldValue(kQty, qty), 0);
  EXPECT_EQ(QlbVarToText(qty), "50");

  // Delete row 3: the table record of row 3 goes.
  EXPECT_EQ(result->DeleteRecord(3, 0), 0) << Services().GetErrorText();
  EXPECT_EQ(TableCount(ItemsSlot()), 3);
  EXPECT_EQ(Rows(*result), (std::vector<std::string>{"Apple/3/1.50", "Pear/50/2.25", "Quince/9/0.00"}));

  // A row that does not exist has no base record: the table refuses.
  EXPECT_LT(result->DeleteRecord(9, 0), 0);
  EXPECT_LT(result->ModifyRecord(buffer.data(), nullptr, 9, nullptr), 0);
  EXPECT_EQ(TableCount(ItemsSlot()), 3);
}

TEST_F(ResultSetTest, PendingMemoValuesReachTheSourceColumn) {
  const int16_t notes = Load(u"Notes", {{"Title", kColumnString, 20}, {"Body", kColumnMemo}}, {{u"first", u"one"}});
  auto result = std::make_unique<TQlbResultSet>(Session(), "ResultSet");
  std::unique_ptr<TQlbDbContext> context = MakeContext({notes});
  auto plan = std::make_unique<TQlbQueryExecutionPlan>(Session());
  plan->BuildSingle(*context, static_cast<uint16_t>(notes));
  std::vector<std::unique_ptr<TQlbColumnDef>> columns;
  // Body comes first here though it is column 2 of Notes, so result and table number the two
  // columns differently. A column number passed on untranslated would put the memo into Title.
  columns.push_back(Source(notes, 2));
  columns.push_back(Source(notes, 1));
  result->SetContext(std::move(context));
  result->SetPlan(std::move(plan));
  result->SetColumnDefs(std::move(columns));
  ASSERT_EQ(result->Fill(), 0);

  std::vector<uint8_t> buffer(static_cast<size_t>(result->GetRecordSize()) + 1);
  ASSERT_EQ(result->InitRecord(buffer.data()), 0);
  ASSERT_EQ(result->SetColumnFromText(buffer.data(), 2, false, "second"), 0);
  // The 1 is Body in the result's numbering; the append has to turn it into column 2 of Notes.
  const TQlbPendingBlobs pending = {{1, "two", {}}};
  int32_t row = 0;
  ASSERT_EQ(result->AppendRecord(buffer.data(), row, &pending), 2) << Services().GetErrorText();

  // The memo is read through the result from the source's block.
  ASSERT_EQ(result->ReadRecord(2, buffer.data()), 0);
  std::string text;
  // The row's buffer holds only the memo's block; the text is fetched by that block in a second
  // step.
  EXPECT_EQ(result->ReadMemo(1, result->GetColumnBlock(buffer.data(), 1), text, false, -1), 0);
  EXPECT_EQ(text, "two");
  TQlbAccessor& accessor = *Session().DefaultAccessor(notes);
  ASSERT_EQ(accessor.GotoRecord(2), 0);
  // Here the column number is the table's own, so Body is 2.
  ASSERT_EQ(accessor.ReadMemo(2, text), 0);
  EXPECT_EQ(text, "two");
}

TEST_F(ResultSetTest, EmptyTableDeletesEveryRecordOfTheResultHighestFirst) {
  std::unique_ptr<TQlbResultSet> result = ItemsResult();
  // Quince becomes record 4. By descending Qty the order is Quince 9 (record 4), Plum 7 (record
  // 3), Pear 5, Apple 3.
  Append(u"Quince", 9, u"1");
  ASSERT_EQ(result->SetOrderKey("-Qty"), 0);
  // Only Quince and Plum: the row limit leaves Apple and Pear out.
  result->SetRowLimit(2);
  ASSERT_EQ(result->Fill(), 0);
  ASSERT_EQ(result->GetRecordCount(), 2);
  std::vector<int32_t> deleted;
  // Notes the number of each record as it is deleted. The lambda refers to a local vector, so it
  // is taken off again below.
  Items().OnRecordsChanged = [&](TQlbAccessor&, int32_t first, int32_t) { deleted.push_back(first); };
  EXPECT_EQ(result->EmptyTable(), 0) << Services().GetErrorText();
  Items().OnRecordsChanged = nullptr;
  // Deleting 4 before 3 removes the table's last record each time, so none has to move. The other
  // way round, record 4 would move into number 3 before its own turn.
  EXPECT_EQ(deleted, (std::vector<int32_t>{4, 3}));
  EXPECT_EQ(result->GetRecordCount(), 0);
  EXPECT_EQ(TableCount(ItemsSlot()), 2);
}

TEST_F(ResultSetTest, AResultOverTwoTablesIsReadOnly) {
  LoadMastersAndDetails();
  std::unique_ptr<TQlbResultSet> result = JoinResult(kInnerJoin);
  ASSERT_EQ(result->Fill(), 0);
  EXPECT_TRUE(result->IsReadOnly());
  // Calls that write are refused before they reach either table, as the record counts at the end
  // confirm. The append has an error code of its own; delete, modify and empty share another.
  EXPECT_EQ(result->GetAccessFlags(), TQlbResultSet::kReadOnlyFlags);
  std::vector<uint8_t> buffer(static_cast<size_t>(result->GetRecordSize()) + 1);
  int32_t row = 0;
  EXPECT_EQ(result->AppendRecord(buffer.data(), row, nullptr), -kMsgOperationNotPermitted);
  EXPECT_EQ(result->DeleteRecord(1, 0), -kMsgTableWriteDenied);
  EXPECT_EQ(result->ModifyRecord(buffer.data(), nullptr, 1, nullptr), -kMsgTableWriteDenied);
  EXPECT_EQ(result->EmptyTable(), -kMsgTableWriteDenied);
  EXPECT_EQ(TableCount(masters_), 3);
  EXPECT_EQ(TableCount(details_), 4);
  EXPECT_EQ(result->GetRecordCount(), 3);
}

TEST_F(ResultSetTest, LookupColumnTakesNamesNumbersAndTableNames) {
  LoadMastersAndDetails();
  std::unique_ptr<TQlbResultSet> result = JoinResult(kInnerJoin);
  // Names match regardless of case, with or without a leading "$" or the table's name. A number
  // counts only from 1 to 3, the columns there are. "Details.Name" fails because the result's Name
  // comes from Masters. The value for not found is -10.
  const struct {
    const char* Name;
    int32_t Column;
  } cases[] = {{"Name", 1},     {"$Name", 1}, {"masters.name", 1}, {"Masters.Name", 1}, {"Details.Name", -10},
               {"Item", 2},     {"2", 2},     {"3", 3},            {"0", -10},           {"999", -10},
               {"Missing", -10}, {"", -10},   {"$", -10}};
  for (const auto& c : cases) EXPECT_EQ(result->LookupColumn(c.Name), c.Column) << c.Name;
}

TEST_F(ResultSetTest, TheResultAnswersAsItsOwnRelation) {
  std::unique_ptr<TQlbResultSet> result = ItemsResult();
  ASSERT_EQ(result->Fill(), 0);
  EXPECT_EQ(result->GetCapacity(), 100000);
  EXPECT_EQ(result->GetLevel(), 5);
  std::string name;
  result->GetName(name);
  EXPECT_EQ(name, "ResultSet");
  EXPECT_EQ(result->FirstRecordNo(), 1);
  EXPECT_EQ(result->NextRecordNo(2), 3);
  // Stepping past either end gives a negative code rather than 0 or the same number.
  EXPECT_EQ(result->NextRecordNo(3), -kMsgRecordNotFound);
  EXPECT_EQ(result->PriorRecordNo(1), -kMsgRecordNotFound);
  EXPECT_EQ(result->LastRecordNo(), 3);
  std::string table;
  std::string column;
  result->GetColumnOrigin(2, table, column);
  EXPECT_EQ(table + "." + column, "Items.Qty");
  // Column 4 does not exist. Both strings still hold "Items" and "Qty" from the call before, so
  // the empty text shows that they are cleared.
  result->GetColumnOrigin(4, table, column);
  EXPECT_EQ(table + column, "");
  EXPECT_EQ(result->Close(), 0);
  EXPECT_FALSE(result->IsOpen());
  EXPECT_EQ(result->GetRecordCount(), 0);
  // Closing drops the rows, so not even the first record is found.
  EXPECT_EQ(result->FirstRecordNo(), -kMsgRecordNotFound);
}

// The rows follow deletes and moves in every relation of the row: a row
// whose record went is dropped, and a row whose record moved into the hole
// shows that record, not whatever now stands at its old number.
TEST_F(ResultSetTest, TheRowsFollowDeletesInEveryJoinedTable) {
  LoadMastersAndDetails();
  std::unique_ptr<TQlbResultSet> result = JoinResult(kInnerJoin);
  ASSERT_EQ(result->Fill(), 0);
  ASSERT_EQ(Rows(*result), (std::vector<std::string>{"A/x/1", "A/y/3", "B/z/4"}));

  // Details record 1 (x) goes; record 4 (z) moves to number 1.
  TQlbAccessor& details = *Session().DefaultAccessor(details_);
  ASSERT_EQ(details.GotoRecord(1), 0);
  ASSERT_EQ(details.Delete(), 0) << Services().GetErrorText();
  EXPECT_EQ(Rows(*result), (std::vector<std::string>{"A/y/3", "B/z/4"}));
  // Row 2 is now B/z/4, and its Details number went from 4 to 1 with the moved record.
  EXPECT_EQ(result->RowRecordNo(2, 1), 1);

  // Masters record 1 (A) goes; record 3 (C) moves to number 1.
  TQlbAccessor& masters = *Session().DefaultAccessor(masters_);
  ASSERT_EQ(masters.GotoRecord(1), 0);
  ASSERT_EQ(masters.Delete(), 0) << Services().GetErrorText();
  // The row A/y/3 goes with its master. Had it kept Masters number 1, it would now read C/y/3. B
  // stays at record 2, and its row is unaffected.
  EXPECT_EQ(Rows(*result), (std::vector<std::string>{"B/z/4"}));
}

TEST_F(ResultSetTest, AFillThatThePlanStopsReturnsItsErrorAndCleansUp) {
  std::unique_ptr<TQlbResultSet> result = ItemsResult();
  RaisingFilter filter(2);
  ASSERT_TRUE(result->Plan()->SetRecordFilter(static_cast<uint16_t>(ItemsSlot()), &filter));
  // The empty key takes the unsorted fill and "Name" the sorted one; both must leave the same
  // state behind.
  for (const char* order : {"", "Name"}) {
    ASSERT_EQ(result->SetOrderKey(order), 0);
    // An error raised while the plan looks for records comes back as a code, unlike one from a
    // calculated column, which leaves Fill as an exception in the next test.
    EXPECT_EQ(result->Fill(), -kMsgTypeMismatch) << order;
    EXPECT_EQ(result->GetRecordCount(), 0) << order;
    EXPECT_FALSE(result->IsOpen()) << order;
    EXPECT_EQ(Rel(ItemsSlot()).GetReadLockCount(), 0) << order;
  }
  // The filter is declared after the result and so is destroyed before it. Taking it out here
  // keeps the accessor from holding a pointer to a dead object.
  result->Context()->AccessorOfSlot(ItemsSlot())->ExchangeFilter(nullptr);
}

TEST_F(ResultSetTest, AFillEndedByAnExceptionGivesBackLocksSorterAndOrders) {
  // The plan will run along this index, so that the fill changes the accessor's order and the
  // check for kPhysicalOrder below has something to prove.
  const int16_t byName = Rel(ItemsSlot()).CreateIndex("ByName", "Name", nullptr, 0, false);
  ASSERT_GE(byName, 0) << Services().GetErrorText();
  std::unique_ptr<TQlbResultSet> result =
      ItemsResult(Calculated("Raising", kColumnLongInt, std::make_unique<RaisingCalculation>(&Services(), 2)));
  ASSERT_TRUE(result->Plan()->SetIndex(static_cast<uint16_t>(ItemsSlot()), byName));
  ASSERT_EQ(result->SetOrderKey("-Qty"), 0);
  // Someone else's records in the session's sorter.
  TQlbSorter& sorter = Services().Sorter();
  sorter.Clear();
  sorter.Add("s", 1);
  TQlbAccessor& accessor = *result->Context()->AccessorOfSlot(ItemsSlot());
  // A bookmark left over from before; after the failed fill none may be live.
  accessor.Bookmarks().Add(2);

  EXPECT_THROW(result->Fill(), EQlbEngine);
  EXPECT_EQ(result->GetRecordCount(), 0);
  EXPECT_FALSE(result->IsOpen());
  EXPECT_EQ(Rel(ItemsSlot()).GetReadLockCount(), 0);
  EXPECT_EQ(accessor.Order(), kPhysicalOrder);
  EXPECT_EQ(accessor.Bookmarks().LiveCount(), 0);
  // With a single entry there is nothing to compare, so a comparison that always answers false
  // will do.
  sorter.Sort([](void*, const void*, const void*, uint8_t*, uint32_t) { return false; }, nullptr);
  char back = 0;
  EXPECT_EQ(sorter.Next(&back), 1);
  EXPECT_EQ(back, 's');
  // No entry of the broken fill may follow the "s".
  EXPECT_TRUE(sorter.Eof());
  sorter.Clear();
}

TEST_F(ResultSetTest, ACursorReadsTheResultThroughARecordAccessor) {
  LoadMastersAndDetails();
  std::unique_ptr<TQlbResultSet> owned = JoinResult(kLeftOuterJoin);
  TQlbResultSet& result = *owned;
  ASSERT_EQ(result.Fill(), 0);
  const int16_t slot = Session().AddRelation(std::move(owned));
  ASSERT_GT(slot, 0) << Services().GetErrorText();
  TQlbAccessor& cursor = *Session().DefaultAccessor(slot);
  std::vector<std::string> seen;
  // First and Next return 0 as long as they stand on a record, so the end and an error both finish
  // the loop; the comparison below would show rows that are missing.
  for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
    std::string name;
    std::string item;
    cursor.GetFieldAsString(1, name);
    cursor.GetFieldAsString(2, item);
    // An empty field reads as an empty string here, so C, which has no detail, becomes "C/-".
    seen.push_back(name + "/" + (item.empty() ? "-" : item));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A/x", "A/y", "B/z", "C/-"}));
  EXPECT_EQ(cursor.RecordCount(), 4);
  // Through the cursor the join is read-only too.
  EXPECT_EQ(cursor.Delete(), -kMsgTableWriteDenied);
  EXPECT_EQ(Session().CloseRelation(slot, false, true), 0);
}

#if QLB_TEST_SQLITE
// The sorted, limited fill of a join against the same query in SQLite, the
// order key naming every column so that ties come in one order.
TEST_F(ResultSetTest, ASortedLimitedJoinAgreesWithSqlite) {
  testing::SqliteMemory sqlite;
  sqlite.Exec("CREATE TABLE Masters (Id INTEGER, Name TEXT); CREATE TABLE Details (Master INTEGER, Item TEXT, Qty INTEGER)");
  std::vector<std::vector<std::u16string>> masters;
  std::vector<std::vector<std::u16string>> details;
  // K and B each name two masters, so rows of different masters tie on Name and the other parts of
  // the key have to decide.
  const char* names[] = {"K", "B", "K", "D", "A", "B"};
  for (int32_t id = 1; id <= 6; ++id) {
    masters.push_back({AnsiToWide(std::to_string(id)), AnsiToWide(names[id - 1])});
    sqlite.Exec("INSERT INTO Masters VALUES (" + std::to_string(id) + ", '" + names[id - 1] + "')");
  }
  // A fixed seed gives the same 60 details on each run; the unsigned arithmetic wraps, which is
  // well defined.
  uint32_t seed = 12345;
  for (int32_t i = 0; i < 60; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Masters run from 1 to 7 while only 1 to 6 exist, so details of master 7 find no partner and
    // must drop out of the join. Items are p to s and quantities 0 to 4, few enough to give many
    // ties.
    const int32_t master = static_cast<int32_t>((seed >> 16) % 7) + 1;
    const std::string item(1, static_cast<char>('p' + (seed >> 8) % 4));
    const int32_t qty = static_cast<int32_t>((seed >> 20) % 5);
    details.push_back({AnsiToWide(std::to_string(master)), AnsiToWide(item), AnsiToWide(std::to_string(qty))});
    sqlite.Exec("INSERT INTO Details VALUES (" + std::to_string(master) + ", '" + item + "', " + std::to_string(qty) + ")");
  }
  masters_ = Load(u"Masters", {{"Id", kColumnLongInt}, {"Name", kColumnString, 20, kNullable}}, masters);
  details_ = Load(u"Details", kDetailColumns, details);
  // Set here because this test loads its own rows instead of calling LoadMastersAndDetails.
  detailKey_ = IndexKey(details_, "Master");
  masterKey_ = IndexKey(masters_, "Id");

  // The final 0 compares the whole join without a limit.
  for (const int32_t limit : {1, 7, 20, 0}) {
    std::unique_ptr<TQlbResultSet> result = JoinResult(kInnerJoin);
    ASSERT_EQ(result->SetOrderKey("Masters.Name, -Details.Qty, Details.Item"), 0) << Services().GetErrorText();
    result->SetRowLimit(limit);
    ASSERT_EQ(result->Fill(), 0) << Services().GetErrorText();

    // For 0 the clause is left out, as LIMIT 0 in SQLite would return no rows at all.
    const std::string sql =
        "SELECT m.Name, d.Item, d.Qty FROM Masters m JOIN Details d ON m.Id = d.Master "
        "ORDER BY m.Name, d.Qty DESC, d.Item" +
        (limit > 0 ? " LIMIT " + std::to_string(limit) : std::string());
    const std::vector<std::string> expected = sqlite.Rows(sql, "/");
    EXPECT_EQ(Rows(*result), expected) << "limit " << limit;
  }
}
#endif

}  // namespace
}  // namespace qlb
