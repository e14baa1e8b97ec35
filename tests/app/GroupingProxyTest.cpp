// The grid's grouping over a real table: groups and counts by a field's
// value from one pass over the rows, the rows under their groups, open
// groups kept over resets, and an edit that moves a row to another group.
#include "app/platform/GroupingProxy.h"

#include <map>
#include <string>

#include <QTreeView>

#include <gtest/gtest.h>

#include "GridTestSupport.h"
#include "app/platform/DataSetModel.h"

namespace kestrix {
namespace grouping_proxy_test {

using testing::TCountingTable;
using testing::TGridDatabase;

constexpr int kOrders = 1000;

// Order i: ShopperID i; Status by i % 4: Paid, Unpaid, Shipped, none.
void FillOrders(qlb::data::TDataSet& table) {
  static const char* const kStatus[] = {"Paid", "Unpaid", "Shipped", nullptr};
  table.DisableControls();
  for (int i = 1; i <= kOrders; ++i) {
    table.Append();
    table.FieldByName("ShopperID")->SetAsInteger(i);
    if (kStatus[i % 4] != nullptr) table.FieldByName("Status")->SetAsString(kStatus[i % 4]);
    table.Post();
  }
  table.First();
  table.EnableControls();
}

int GroupOf(const TGroupingProxy& proxy, const QVariant& value) {
  for (int row = 0; row < proxy.rowCount(); ++row) {
    if (proxy.index(row, 0).data(TGroupingProxy::kGroupValueRole) == value) return row;
  }
  return -1;
}

TEST(GroupingProxyTest, GroupsAThousandOrdersByStatusReadingOnlyThatColumn) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  FillOrders(orders);
  TDataSetModel model(orders);
  TGroupingProxy proxy(model);
  EXPECT_FALSE(proxy.Grouped());
  EXPECT_EQ(proxy.rowCount(), kOrders);

  orders.Reads = 0;
  proxy.SetGroupField("status");
  ASSERT_TRUE(proxy.Grouped());
  // One pass over the rows (and the way back to the current one); the group
  // rows are shown without reading a record.
  EXPECT_LE(orders.Reads, kOrders + 2);
  const int grouping = orders.Reads;
  const struct {
    QVariant Value;
    int Count;
  } kGroups[] = {{QVariant(), 250}, {QString("Paid"), 250}, {QString("Shipped"), 250}, {QString("Unpaid"), 250}};
  ASSERT_EQ(proxy.rowCount(), 4);
  for (int row = 0; row < 4; ++row) {
    const QModelIndex group = proxy.index(row, 0);
    EXPECT_EQ(group.data(TGroupingProxy::kGroupValueRole), kGroups[row].Value) << row;
    EXPECT_EQ(group.data(TGroupingProxy::kGroupCountRole).toInt(), kGroups[row].Count) << row;
    EXPECT_EQ(proxy.rowCount(group), kGroups[row].Count) << row;
    EXPECT_FALSE(proxy.index(row, 1).data().isValid());
  }
  EXPECT_EQ(proxy.index(1, 0).data().toString(), "Status : Paid (250 records)");
  EXPECT_EQ(orders.Reads, grouping);

  // The rows under a group are its orders, in the grid's order.
  const QModelIndex unpaid = proxy.index(GroupOf(proxy, QString("Unpaid")), 0);
  const int idColumn = model.ColumnOf("ShopperID");
  const int statusColumn = model.ColumnOf("Status");
  // The pass kept no rows: the first row shown reads its window.
  orders.Reads = 0;
  EXPECT_EQ(proxy.index(0, idColumn, unpaid).data().toInt(), 1);
  EXPECT_GT(orders.Reads, 0);
  EXPECT_LE(orders.Reads, model.WindowSize() + 1);
  for (int row = 0; row < proxy.rowCount(unpaid); row += 83) {
    EXPECT_EQ(proxy.index(row, idColumn, unpaid).data().toInt(), 1 + 4 * row) << row;
    EXPECT_EQ(proxy.index(row, statusColumn, unpaid).data().toString(), "Unpaid") << row;
    EXPECT_EQ(proxy.parent(proxy.index(row, 0, unpaid)), unpaid);
    EXPECT_EQ(proxy.FromSourceRow(proxy.SourceRow(proxy.index(row, 0, unpaid))), proxy.index(row, 0, unpaid));
  }

  proxy.SetGroupField("");
  EXPECT_FALSE(proxy.Grouped());
  EXPECT_EQ(proxy.rowCount(), kOrders);
  EXPECT_EQ(proxy.index(9, idColumn).data().toInt(), 10);
}

TEST(GroupingProxyTest, OpenGroupsStayOpenOverResetsAndRegrouping) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  FillOrders(orders);
  TDataSetModel model(orders);
  TGroupingProxy proxy(model);
  QTreeView view;
  view.setModel(&proxy);
  proxy.AttachView(&view);
  proxy.SetGroupField("Status");
  view.expand(proxy.index(GroupOf(proxy, QString("Paid")), 0));
  view.expand(proxy.index(GroupOf(proxy, QString("Shipped")), 0));
  view.collapse(proxy.index(GroupOf(proxy, QString("Shipped")), 0));

  view.resize(600, 400);
  view.show();
  view.grab();
  model.Reload();
  view.grab();
  EXPECT_TRUE(view.isExpanded(proxy.index(GroupOf(proxy, QString("Paid")), 0)));
  EXPECT_FALSE(view.isExpanded(proxy.index(GroupOf(proxy, QString("Shipped")), 0)));
  EXPECT_FALSE(view.isExpanded(proxy.index(GroupOf(proxy, QString("Unpaid")), 0)));

  // Hiding a column keeps the groups and their state.
  model.SetColumnVisible("Username", false);
  EXPECT_EQ(proxy.rowCount(), 4);
  EXPECT_TRUE(view.isExpanded(proxy.index(GroupOf(proxy, QString("Paid")), 0)));

  // An edit through the tree moves its row to the other group.
  const QModelIndex paid = proxy.index(GroupOf(proxy, QString("Paid")), 0);
  ASSERT_TRUE(proxy.setData(proxy.index(0, model.ColumnOf("Status"), paid), QString("Unpaid")));
  EXPECT_EQ(proxy.index(GroupOf(proxy, QString("Paid")), 0).data(TGroupingProxy::kGroupCountRole).toInt(), 249);
  EXPECT_EQ(proxy.index(GroupOf(proxy, QString("Unpaid")), 0).data(TGroupingProxy::kGroupCountRole).toInt(), 251);
  EXPECT_TRUE(view.isExpanded(proxy.index(GroupOf(proxy, QString("Paid")), 0)));
  // A group row takes no edit.
  EXPECT_FALSE(proxy.setData(proxy.index(0, 0), QString("x")));
  EXPECT_FALSE(proxy.flags(proxy.index(0, 0)).testFlag(Qt::ItemIsEditable));
}

// The orders grid is a tree over the proxy: ungrouped, its first paint and a
// jump far down read only the rows shown and the model's window.
TEST(GroupingProxyTest, ATreeOverTheUngroupedProxyReadsOnlyTheWindow) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  constexpr int kRows = 100000;
  orders.DisableControls();
  for (int i = 1; i <= kRows; ++i) {
    orders.Append();
    orders.FieldByName("ShopperID")->SetAsInteger(i);
    orders.Post();
  }
  orders.First();
  orders.EnableControls();
  TDataSetModel model(orders);
  model.SetWindowSize(60);
  TGroupingProxy proxy(model);
  QTreeView view;
  view.setUniformRowHeights(true);
  view.setRootIsDecorated(false);
  view.resize(800, 400);
  view.setModel(&proxy);
  proxy.AttachView(&view);
  orders.Reads = 0;
  view.show();
  view.grab();
  const int shown = view.viewport()->height() / view.sizeHintForRow(0) + 1;
  ASSERT_GT(shown, 1);
  EXPECT_LE(orders.Reads, shown + model.WindowSize());
  EXPECT_EQ(view.indexAt(QPoint(1, 1)).data().toInt(), 1);

  orders.Reads = 0;
  view.scrollTo(proxy.index(90000, 0), QAbstractItemView::PositionAtTop);
  view.grab();
  EXPECT_EQ(view.indexAt(QPoint(1, 1)).row(), 90000);
  EXPECT_LE(orders.Reads, shown + model.WindowSize());
  EXPECT_EQ(view.indexAt(QPoint(1, 1)).data().toInt(), 90001);
}

// A click on a grouped tree's header sorts the rows inside each group.
TEST(GroupingProxyTest, SortingOrdersTheRowsWithinTheirGroups) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  FillOrders(orders);
  TDataSetModel model(orders);
  TGroupingProxy proxy(model);
  proxy.SetGroupField("Status");
  const int id = model.ColumnOf("ShopperID");
  for (const Qt::SortOrder order : {Qt::DescendingOrder, Qt::AscendingOrder}) {
    proxy.sort(id, order);
    const QModelIndex unpaid = proxy.index(GroupOf(proxy, "Unpaid"), 0);
    ASSERT_EQ(proxy.rowCount(unpaid), kOrders / 4);
    const int first = proxy.index(0, id, unpaid).data().toInt();
    const int last = proxy.index(kOrders / 4 - 1, id, unpaid).data().toInt();
    EXPECT_EQ(first, order == Qt::AscendingOrder ? 1 : kOrders - 3);
    EXPECT_EQ(last, order == Qt::AscendingOrder ? kOrders - 3 : 1);
  }
}

}  // namespace grouping_proxy_test
}  // namespace kestrix
