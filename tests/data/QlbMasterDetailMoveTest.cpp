// A detail record linked to another master, by the detail dataset itself or
// by another session: after a refresh the old master no longer shows it and
// the new one does. Both kinds of database.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbVariant.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace master_detail_move_test {

using qlb::testing::AddFieldDefs;
using qlb::testing::DatabaseKind;
using qlb::testing::OpenDatabaseAt;
using qlb::testing::RegisteredSession;
using qlb::testing::TTestField;

// Who writes the new Order value: kDetail edits through lines_ itself, while kOtherSession edits
// through a second engine session, so that lines_ has a change made behind its back to pick up.
enum class Mover { kDetail, kOtherSession };

// Runs one scenario per pair of database kind and mover. The fixture holds a master table, a
// detail table and the data source that joins them; the tests create, fill and link them.
class MasterDetailMoveTest : public ::testing::TestWithParam<std::tuple<DatabaseKind, Mover>>,
                             public qlb::testing::TShopDatabase {
 protected:
  void SetUp() override { UseShop(std::get<0>(GetParam())); }
  // The detail closes before its master, and both tables close before the database they were
  // opened in.
  void TearDown() override {
    lines_.Close();
    orders_.Close();
    database_.Close();
  }

  // The field definitions have to be in place before CreateTable, which builds the table from
  // them. The table is left closed.
  void Make(TQlbTable& table, const std::string& name, const std::vector<TTestField>& fields) {
    table.SetDatabaseName("Shop");
    table.SetTableName(name);
    AddFieldDefs(table, fields);
    table.CreateTable();
  }

  // The items the detail shows, sorted.
  std::vector<std::string> Items() {
    // Reading walks lines_ itself and leaves it past its last record. Sorting keeps the comparison
    // free of the order in which a relinked record turns up among its new neighbours.
    std::vector<std::string> items;
    for (lines_.First(); !lines_.Eof(); lines_.Next()) items.push_back(lines_.FieldByName("Item")->AsString());
    std::sort(items.begin(), items.end());
    return items;
  }

  TQlbTable orders_{nullptr};
  TQlbTable lines_{nullptr};
  TDataSource source_{nullptr};
};

TEST_P(MasterDetailMoveTest, ALineLinkedToAnotherMasterLeavesTheOldOne) {
  // Orders 1..3; lines a, b under order 3, c under order 1.
  Make(orders_, "Orders", {{"No", dtInteger}, {"Id", dtAutoInc}});
  // The Link column holds a record number of Orders, so Orders is created first and order 3 is the
  // record whose No is 30.
  Make(lines_, "Lines", {{"Order", dtLink, 0, false, "Orders"}, {"Item", dtString, 10}});
  orders_.Open();
  for (const int32_t no : {10, 20, 30}) {
    orders_.Append();
    orders_.FieldByName("No")->SetAsInteger(no);
    orders_.Post();
  }
  lines_.Open();
  // The numbers are record numbers, not No values: {3, "a"} belongs to No 30 and {1, "c"} to No
  // 10.
  for (const auto& [order, item] : std::vector<std::pair<int32_t, std::string>>{{3, "a"}, {3, "b"}, {1, "c"}}) {
    lines_.Append();
    lines_.FieldByName("Order")->SetAsInteger(order);
    lines_.FieldByName("Item")->SetAsString(item);
    lines_.Post();
  }
  // The lines were entered without a master, so their Order values are exactly those set above.
  // The link is made while the table is closed.
  lines_.Close();
  source_.SetDataSet(&orders_);
  lines_.SetMasterSource(&source_);
  // The master has to stand on order 3 before the detail opens, or the first check would not see a
  // and b.
  orders_.Last();
  lines_.Open();
  ASSERT_EQ(Items(), (std::vector<std::string>{"a", "b"}));

  if (std::get<1>(GetParam()) == Mover::kDetail) {
    // Edit works on the current record, so the detail is first placed on "a", which it can find
    // because order 3 is current.
    ASSERT_TRUE(lines_.Locate("Item", TQlbValue("a"), 0));
    lines_.Edit();
    lines_.FieldByName("Order")->SetAsInteger(1);
    lines_.Post();
  } else {
    // The second session lives just for this block and is gone before lines_ refreshes.
    RegisteredSession other;
    OpenDatabaseAt(*other, location_);
    const int16_t slot = other->OpenTableByName(u"Lines", u"", 15, false, false);
    ASSERT_GT(slot, 0);
    TQlbAccessor& accessor = *other->DefaultAccessor(slot);
    // Record 1 is the line appended first, "a", and field 1 is its Order column.
    ASSERT_EQ(accessor.GotoRecord(1), 0);
    ASSERT_EQ(accessor.Edit(), 0);
    TQlbVariant first;
    QlbVarSetInteger(first, false, 1);
    ASSERT_EQ(accessor.SetFieldValue(1, first), 0) << other->Services()->GetErrorText();
    ASSERT_EQ(accessor.Post(), 0) << other->Services()->GetErrorText();
  }
  // The master has not moved since the change, so this checks the refresh by itself and not a
  // reread caused by a scroll.
  lines_.Refresh();
  EXPECT_EQ(Items(), std::vector<std::string>{"b"});
  // Order 1 had c from the start and has now gained a.
  orders_.First();
  EXPECT_EQ(Items(), (std::vector<std::string>{"a", "c"}));
  orders_.Last();
  EXPECT_EQ(Items(), std::vector<std::string>{"b"});
}

// The name must be unique and made of letters and digits for the test framework: kDirectory with
// kDetail gives "DirectoryByTheDetail".
std::string CaseName(const ::testing::TestParamInfo<std::tuple<DatabaseKind, Mover>>& info) {
  return std::string(std::get<0>(info.param) == DatabaseKind::kDirectory ? "Directory" : "Container") +
         (std::get<1>(info.param) == Mover::kDetail ? "ByTheDetail" : "ByOtherSession");
}

// Two kinds times two movers give four cases.
INSTANTIATE_TEST_SUITE_P(Kinds, MasterDetailMoveTest,
                         ::testing::Combine(::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                                            ::testing::Values(Mover::kDetail, Mover::kOtherSession)),
                         CaseName);

}  // namespace master_detail_move_test
}  // namespace qlb::data
