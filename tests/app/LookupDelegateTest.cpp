// The drop-down cell editor over a lookup table's column: the values offered
// come from the table when the editor opens, the cell's value is preselected,
// and a pick is written through the grid's model into the dataset.
#include "app/platform/LookupDelegate.h"

#include <string>
#include <vector>

#include <QComboBox>
#include <QTableView>

#include <gtest/gtest.h>

#include "InspectorTestSupport.h"
#include "app/platform/DataSetModel.h"

namespace kestrix {
namespace {

using testing::TShippedStore;

std::vector<std::string> Texts(const QStringList& list) {
  std::vector<std::string> texts;
  for (const QString& text : list) texts.push_back(text.toStdString());
  return texts;
}

std::vector<std::string> Items(const QComboBox& combo) {
  std::vector<std::string> items;
  for (int i = 0; i < combo.count(); ++i) items.push_back(combo.itemText(i).toStdString());
  return items;
}

TEST(LookupDelegateTest, ValuesAreTheColumnsRowsInTableOrder) {
  TShippedStore shipped;
  TMainStore& store = shipped.Store();
  struct TCase {
    qlb::data::TDataSet* DataSet;
    std::string Field;
    std::vector<std::string> Expected;
  };
  // The unknown field name is expected to give an empty list, not an exception.
  const TCase cases[] = {
      {&store.QlbTableStatus, "Status", {"Unpaid", "Paid", "Shipped", "Completed", "Cancelled"}},
      {&store.QlbTableMethod, "PaymentMethod", {"Credit card", "PayPal", "Bank transfer", "Cheque"}},
      {&store.QlbTableMethod, "NoSuchField", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Field);
    EXPECT_EQ(Texts(LookupValues(*c.DataSet, c.Field)), c.Expected);
  }
  // Closing the table must empty the list too, so the lookup may not reopen the table for itself.
  store.QlbTableStatus.Close();
  EXPECT_TRUE(LookupValues(store.QlbTableStatus, "Status").empty());
}

TEST(LookupDelegateTest, ReadingTheListKeepsTheTablesPositionAndSkipsNullsAndRepeats) {
  TShippedStore shipped;
  qlb::data::TQlbTable& status = shipped.Store().QlbTableStatus;
  // The empty string marks a row whose Status is never set and so stays null. "Unpaid" repeats the
  // first shipped row. Of the eight rows, six values are expected, with "On hold" last.
  for (const char* value : {"On hold", "", "Unpaid"}) {
    status.Append();
    if (*value != 0) status.FieldByName("Status")->SetAsString(value);
    status.Post();
  }
  // The cursor goes to the second row, so a read that left it on the first row or at the end would
  // show up below.
  status.First();
  status.Next();
  ASSERT_EQ(status.FieldByName("Status")->AsString(), "Paid");

  EXPECT_EQ(Texts(LookupValues(status, "Status")), (std::vector<std::string>{"Unpaid", "Paid", "Shipped", "Completed", "Cancelled", "On hold"}));
  EXPECT_EQ(status.FieldByName("Status")->AsString(), "Paid");
}

class LookupEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Order 7 has a status the lookup table knows, order 8 one it lacks, so the rows cover both a
    // preselected value and an unmatched one.
    shipped_.AddOrders({TShippedStore::Order(7, "ann", "Unpaid"), TShippedStore::Order(8, "bob", "Lost")});
    model_ = std::make_unique<TDataSetModel>(Store().QlbQueryOrders);
    view_.setModel(model_.get());
    view_.setItemDelegateForColumn(model_->ColumnOf("Status"), &delegate_);
  }
  TMainStore& Store() { return shipped_.Store(); }
  QModelIndex StatusCell(int row) { return model_->index(row, model_->ColumnOf("Status")); }
  // Opens the cell's editor as the view does.
  QComboBox* Open(const QModelIndex& index) {
    view_.edit(index);
    // The result is null when the view opened no editor for the cell or when the editor is not a
    // combo box, which is why the tests assert on it first.
    return qobject_cast<QComboBox*>(view_.indexWidget(index));
  }
  // Looks in the Orders table after a refresh instead of asking the grid's model, so a pick that
  // changed just the displayed cell would not pass.
  std::string StoredStatus(int shopperId) {
    qlb::data::TQlbTable& orders = Store().QlbTableOrders;
    orders.Refresh();
    for (orders.First(); !orders.Eof(); orders.Next()) {
      if (orders.FieldByName("ShopperID")->AsInteger() == shopperId) return orders.FieldByName("Status")->AsString();
    }
    return "(none)";
  }

  TShippedStore shipped_;
  std::unique_ptr<TDataSetModel> model_;
  QTableView view_;
  // The initializer calls Store(), so shipped_ has to be declared before this member. Destruction
  // runs the other way round: delegate, view and model go before the store they work on.
  TLookupDelegate delegate_{Store().QlbTableStatus, "Status"};
};

TEST_F(LookupEditorTest, TheEditorListsTheTableAsItIsWhenOpenedWithTheCellsValuePicked) {
  view_.show();
  QComboBox* combo = Open(StatusCell(0));
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(Items(*combo), (std::vector<std::string>{"Unpaid", "Paid", "Shipped", "Completed", "Cancelled"}));
  EXPECT_EQ(combo->currentText().toStdString(), "Unpaid");
  // Emitted by hand to end the first edit, as the delegate would, before the table grows and the
  // second editor opens.
  emit delegate_.closeEditor(combo);

  Store().QlbTableStatus.Append();
  Store().QlbTableStatus.FieldByName("Status")->SetAsString("On hold");
  Store().QlbTableStatus.Post();
  QComboBox* again = Open(StatusCell(1));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Items(*again), (std::vector<std::string>{"Unpaid", "Paid", "Shipped", "Completed", "Cancelled", "On hold"}));
  // "Lost" is no status of the table: nothing is picked and the cell keeps it.
  EXPECT_EQ(again->currentIndex(), -1);
  // With no item picked, writing the editor back must leave the stored text alone instead of
  // blanking it.
  delegate_.setModelData(again, model_.get(), StatusCell(1));
  EXPECT_EQ(StoredStatus(8), "Lost");
}

TEST_F(LookupEditorTest, APickIsPostedAtOnce) {
  view_.show();
  QComboBox* combo = Open(StatusCell(0));
  ASSERT_NE(combo, nullptr);
  // In Qt, setCurrentIndex does not emit activated, which is reserved for a user's choice, so the
  // signal follows by hand. Index 3 counts from zero: Unpaid, Paid, Shipped, Completed.
  combo->setCurrentIndex(3);
  emit combo->activated(3);
  EXPECT_EQ(view_.indexWidget(StatusCell(0)), nullptr) << "the editor closes after a pick";
  EXPECT_EQ(StatusCell(0).data().toString().toStdString(), "Completed");
  EXPECT_EQ(StoredStatus(7), "Completed");
  EXPECT_EQ(StoredStatus(8), "Lost");
}

}  // namespace
}  // namespace kestrix
