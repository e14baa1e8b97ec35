// The grid's model over a real table component: a first paint and a jump
// deep into 100,000 rows read no more records than the view shows plus the
// model's window; rows reached through bookmarks where the dataset has no
// positions; edits that post and edits the table refuses; resets on the
// dataset's own data events; hidden and moved columns; sorting by a column.
#include "app/platform/DataSetModel.h"

#include <string>
#include <vector>

#include <QDate>
#include <QHeaderView>
#include <QTableView>

#include <gtest/gtest.h>

#include "GridTestSupport.h"

namespace kestrix {
namespace {

using testing::TCountingTable;
using testing::TGridDatabase;

// Order i: ShopperID i, Username "User<(i * 7919) % count>", Total i % 100.
void FillOrders(qlb::data::TDataSet& table, int count) {
  table.DisableControls();
  for (int i = 1; i <= count; ++i) {
    table.Append();
    table.FieldByName("ShopperID")->SetAsInteger(i);
    table.FieldByName("Username")->SetAsString("User" + std::to_string((i * 7919) % count));
    table.FieldByName("Total")->SetAsFloat(i % 100);
    if (i % 3 != 0) table.FieldByName("Status")->SetAsString("Paid");
    table.Post();
  }
  table.First();
  table.EnableControls();
}

std::vector<int> ShopperIds(const TDataSetModel& model) {
  std::vector<int> ids;
  const int column = model.ColumnOf("ShopperID");
  for (int row = 0; row < model.rowCount(); ++row) ids.push_back(model.index(row, column).data().toInt());
  return ids;
}

std::vector<std::string> Headers(const TDataSetModel& model) {
  std::vector<std::string> headers;
  for (int column = 0; column < model.columnCount(); ++column) {
    headers.push_back(model.headerData(column, Qt::Horizontal).toString().toStdString());
  }
  return headers;
}

TEST(DataSetModelTest, PaintingAndAJumpReadOnlyTheWindow) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  constexpr int kRows = 100000;
  FillOrders(orders, kRows);
  ASSERT_TRUE(orders.IsSequenced());

  TDataSetModel model(orders);
  model.SetWindowSize(60);
  QTableView view;
  view.resize(800, 400);
  view.setModel(&model);
  orders.Reads = 0;
  view.show();
  view.grab();
  const int shown = view.rowAt(view.viewport()->height() - 1) - view.rowAt(0) + 1;
  ASSERT_GT(shown, 1);
  EXPECT_EQ(model.rowCount(), kRows);
  EXPECT_LE(orders.Reads, shown + model.WindowSize());
  EXPECT_EQ(model.index(0, model.ColumnOf("ShopperID")).data().toInt(), 1);

  orders.Reads = 0;
  view.scrollTo(model.index(90000, 0), QAbstractItemView::PositionAtTop);
  view.grab();
  EXPECT_EQ(view.rowAt(0), 90000);
  EXPECT_LE(orders.Reads, shown + model.WindowSize());
  EXPECT_EQ(model.index(90000, model.ColumnOf("ShopperID")).data().toInt(), 90001);
  EXPECT_EQ(model.index(90005, model.ColumnOf("Username")).data().toString(),
            QString("User%1").arg((90006 * 7919) % kRows));

  // Painting again reads nothing, and the dataset stays where it stood.
  orders.Reads = 0;
  view.viewport()->update();
  view.grab();
  EXPECT_EQ(orders.Reads, 0);
  EXPECT_EQ(orders.RecNo(), 1);
}

// A focus move makes the row's record current without a reset: a view keeps
// its current cell, and the kept rows are not read again.
TEST(DataSetModelTest, MakingARowCurrentMovesTheDatasetAndKeepsTheRows) {
  const struct {
    bool Positions;
    bool Sorted;
  } kCases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "positions " << c.Positions << ", sorted " << c.Sorted);
    TGridDatabase database;
    TCountingTable& orders = database.MakeOrders();
    FillOrders(orders, 300);
    orders.Positions = c.Positions;
    int resets = 0;  // outlives the model, whose end may still reset it
    TDataSetModel model(orders);
    if (c.Sorted) model.sort(model.ColumnOf("Total"), Qt::DescendingOrder);
    QTableView view;
    view.setModel(&model);
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
    for (const int row : {5, 250, 0, 299}) {
      const int expected = model.index(row, model.ColumnOf("ShopperID")).data().toInt();
      view.setCurrentIndex(model.index(row, 0));
      EXPECT_TRUE(model.SetCurrentRow(row));
      EXPECT_EQ(orders.FieldByName("ShopperID")->AsInteger(), expected) << row;
      EXPECT_EQ(view.currentIndex().row(), row);
    }
    EXPECT_EQ(resets, 0);
    EXPECT_FALSE(model.SetCurrentRow(300));
    EXPECT_FALSE(model.SetCurrentRow(-1));
  }
}

TEST(DataSetModelTest, RowsWithoutPositionsComeThroughBookmarks) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  FillOrders(orders, 500);
  orders.SetFilterText("Status IS NULL");
  orders.SetFiltered(true);
  orders.Positions = false;

  TDataSetModel model(orders);
  model.SetWindowSize(40);
  std::vector<int> expected;
  for (int i = 3; i <= 500; i += 3) expected.push_back(i);
  EXPECT_EQ(ShopperIds(model), expected);
  // Back to an early row after the cache moved on: through a kept bookmark.
  orders.Reads = 0;
  EXPECT_EQ(model.index(2, model.ColumnOf("ShopperID")).data().toInt(), 9);
  EXPECT_LE(orders.Reads, 2 + model.WindowSize());
}

TEST(DataSetModelTest, AnEditPostsAndARefusedOneLeavesTheRow) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  FillOrders(orders, 20);
  TDataSetModel model(orders);
  struct TRefused {
    int Row;
    QString Message;
  };
  std::vector<TRefused> refused;
  QObject::connect(&model, &TDataSetModel::EditRefused,
                   [&](int row, const QString& message) { refused.push_back({row, message}); });
  const int total = model.ColumnOf("Total");
  const int name = model.ColumnOf("Username");

  EXPECT_TRUE(model.flags(model.index(4, name)) & Qt::ItemIsEditable);
  orders.FieldByName("Status")->SetReadOnly(true);
  EXPECT_FALSE(model.flags(model.index(4, model.ColumnOf("Status"))) & Qt::ItemIsEditable);
  EXPECT_TRUE(model.setData(model.index(4, name), QString("O'Neil")));
  EXPECT_TRUE(model.setData(model.index(4, total), 12.25));
  EXPECT_EQ(model.index(4, name).data().toString(), "O'Neil");
  EXPECT_DOUBLE_EQ(model.index(4, total).data().toDouble(), 12.25);
  TCountingTable& other = database.OpenOrders();
  ASSERT_TRUE(other.Locate("ShopperID", qlb::data::TQlbValue(int32_t{5}), 0));
  EXPECT_EQ(other.FieldByName("Username")->AsString(), "O'Neil");
  EXPECT_DOUBLE_EQ(other.FieldByName("Total")->AsFloat(), 12.25);
  EXPECT_TRUE(refused.empty());

  EXPECT_FALSE(model.setData(model.index(6, total), -1.0));
  ASSERT_EQ(refused.size(), 1);
  EXPECT_EQ(refused.front().Row, 6);
  EXPECT_FALSE(model.LastError().isEmpty());
  EXPECT_EQ(refused.front().Message, model.LastError());
  EXPECT_EQ(orders.State(), qlb::data::dsBrowse);
  EXPECT_DOUBLE_EQ(model.index(6, total).data().toDouble(), 7.0);
  other.Refresh();
  ASSERT_TRUE(other.Locate("ShopperID", qlb::data::TQlbValue(int32_t{7}), 0));
  EXPECT_DOUBLE_EQ(other.FieldByName("Total")->AsFloat(), 7.0);

  // The next good edit clears the message.
  EXPECT_TRUE(model.setData(model.index(6, total), 3.5));
  EXPECT_TRUE(model.LastError().isEmpty());
  EXPECT_DOUBLE_EQ(model.index(6, total).data().toDouble(), 3.5);
}

TEST(DataSetModelTest, TheDatasetsDataEventsResetTheModel) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  FillOrders(orders, 10);
  int resets = 0;  // outlives the model, whose end may still reset it
  TDataSetModel model(orders);
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  EXPECT_EQ(model.rowCount(), 10);
  EXPECT_EQ(model.index(3, 1).data().toString(), "User6");

  // Moving the current record changes no row.
  orders.MoveBy(3);
  orders.Next();
  EXPECT_EQ(resets, 0);

  orders.Append();
  orders.FieldByName("ShopperID")->SetAsInteger(11);
  orders.FieldByName("Total")->SetAsFloat(1);
  orders.Post();
  EXPECT_GE(resets, 1);
  EXPECT_EQ(model.rowCount(), 11);

  resets = 0;
  orders.First();
  orders.Edit();
  orders.FieldByName("Username")->SetAsString("Changed");
  orders.Post();
  EXPECT_GE(resets, 1);
  EXPECT_EQ(model.index(0, 1).data().toString(), "Changed");

  resets = 0;
  orders.SetFilterText("ShopperID > 8");
  orders.SetFiltered(true);
  EXPECT_GE(resets, 1);
  EXPECT_EQ(ShopperIds(model), (std::vector<int>{9, 10, 11}));

  resets = 0;
  orders.Close();
  EXPECT_GE(resets, 1);
  EXPECT_EQ(model.rowCount(), 0);
  orders.Open();
  EXPECT_EQ(model.rowCount(), 3);
}

TEST(DataSetModelTest, ColumnsFollowTheFieldsAndCanBeHiddenAndMoved) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  FillOrders(orders, 5);
  orders.FieldByName("Invoice_time")->SetVisible(false);
  orders.FieldByName("Username")->SetDisplayLabel("Customer");
  TDataSetModel model(orders);
  EXPECT_EQ(Headers(model),
            (std::vector<std::string>{"ShopperID", "Customer", "Invoice_date", "Total", "Status"}));
  EXPECT_EQ(model.headerData(1, Qt::Horizontal, TDataSetModel::kFieldNameRole).toString(), "Username");
  EXPECT_EQ(model.headerData(1, Qt::Horizontal, TDataSetModel::kWidthHintRole).toInt(), 30);
  EXPECT_EQ(model.headerData(2, Qt::Horizontal, TDataSetModel::kWidthHintRole).toInt(), 10);

  model.SetColumnVisible("Status", false);
  model.SetColumnVisible("invoice_time", true);
  EXPECT_EQ(Headers(model),
            (std::vector<std::string>{"ShopperID", "Customer", "Invoice_date", "Total", "Invoice_time"}));
  EXPECT_DOUBLE_EQ(model.index(2, 3).data().toDouble(), 3.0);
  EXPECT_EQ(model.index(2, 1).data().toString(), "User2");

  // A reset keeps the arrangement, also over the new fields of a reopened
  // table (which bring their own labels).
  orders.Refresh();
  EXPECT_EQ(Headers(model),
            (std::vector<std::string>{"ShopperID", "Customer", "Invoice_date", "Total", "Invoice_time"}));
  orders.Close();
  orders.Open();
  EXPECT_EQ(Headers(model),
            (std::vector<std::string>{"ShopperID", "Username", "Invoice_date", "Total", "Invoice_time"}));
}

TEST(DataSetModelTest, SortingReadsEachRowOnceAndOrdersByTheColumn) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  FillOrders(orders, 300);
  TDataSetModel model(orders);
  const int total = model.ColumnOf("Total");

  orders.Reads = 0;
  model.sort(total, Qt::DescendingOrder);
  EXPECT_LE(orders.Reads, 300 + 2);
  std::vector<int> expected;
  for (int rest = 99; rest >= 0; --rest) {
    for (int i = rest == 0 ? 100 : rest; i <= 300; i += 100) expected.push_back(i);
  }
  EXPECT_EQ(ShopperIds(model), expected);

  // A sorted view still reads one window for the rows it shows.
  model.SetWindowSize(30);
  model.sort(total, Qt::AscendingOrder);
  orders.Reads = 0;
  for (int row = 150; row < 160; ++row) model.index(row, 0).data();
  EXPECT_LE(orders.Reads, model.WindowSize() + 1);

  // Nulls come first going up, and equal values keep the dataset's order;
  // changed data is sorted again.
  orders.First();
  orders.Edit();
  orders.FieldByName("Total")->Clear();
  orders.Post();
  const std::vector<int> ids = ShopperIds(model);
  ASSERT_EQ(ids.size(), 300u);
  EXPECT_EQ((std::vector<int>(ids.begin(), ids.begin() + 4)), (std::vector<int>{1, 100, 200, 300}));
  EXPECT_EQ(ids.back(), 299);
  // An edit through the sorted view moves its row to its new place.
  EXPECT_TRUE(model.setData(model.index(0, total), 1000.0));
  EXPECT_EQ(ShopperIds(model).back(), 1);
  EXPECT_EQ(ShopperIds(model).front(), 100);

  model.sort(-1);
  EXPECT_EQ(ShopperIds(model).front(), 1);
  EXPECT_EQ(ShopperIds(model)[150], 151);
}

}  // namespace
}  // namespace kestrix
