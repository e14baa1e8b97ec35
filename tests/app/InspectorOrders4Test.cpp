// The order inspector over the main window's orders source on a copy of the
// shipped store: rows per category with the current order's values, moves
// and the source's switch to the archive followed, edits posted through the
// dataset (a refused one reported and undone), the lookup drop-downs, the
// e-mail button, and the categories' Expanded state kept in the layout file.
#include "app/InspectorOrders4.h"

#include <filesystem>
#include <string>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QTimeEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "GridTestSupport.h"
#include "InspectorTestSupport.h"
#include "app/FormMain.h"
#include "app/platform/LayoutStore.h"
#include "app/platform/LookupDelegate.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using testing::TShippedStore;

constexpr int kDec1 = 46357;  // 2026-12-01

std::vector<std::string> Children(const QTreeWidgetItem& item) {
  std::vector<std::string> texts;
  for (int i = 0; i < item.childCount(); ++i) texts.push_back(item.child(i)->text(0).toStdString());
  return texts;
}

class InspectorOrders4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    TShippedStore::TOrder first = TShippedStore::Order(101, "ann", "Unpaid", "PayPal", 12.5, kDec1);
    first.Email = "ann@example.com";
    shipped_.AddOrders({first, TShippedStore::Order(102, "bob", "Completed", "Cheque", 80, kDec1 + 1)});
    Store().QlbQueryOrders.First();
    inspector_ = std::make_unique<TInspectorOrders4>(Store().DataSourceOrders);
    inspector_->SetLookup("Status", Store().QlbTableStatus, "Status");
    inspector_->SetLookup("Payment_method", Store().QlbTableMethod, "PaymentMethod");
    inspector_->OnEditRefused = [this](const std::string& message) { refusals_.push_back(message); };
    inspector_->resize(300, 900);
    inspector_->show();
  }
  TMainStore& Store() { return shipped_.Store(); }
  std::string Text(const std::string& field) { return inspector_->Value(field).toString().toStdString(); }
  QModelIndex ValueCell(const std::string& field) {
    return inspector_->indexFromItem(inspector_->Row(field), TInspectorOrders4::kValueColumn);
  }
  QWidget* OpenEditor(const std::string& field) {
    inspector_->setCurrentIndex(ValueCell(field));
    inspector_->edit(ValueCell(field));
    return inspector_->indexWidget(ValueCell(field));
  }
  // Ends the open edit as a press of Enter does.
  void Commit(QWidget* editor) {
    emit inspector_->itemDelegate()->commitData(editor);
    emit inspector_->itemDelegate()->closeEditor(editor);
  }
  // The stored row of an order, read through another cursor.
  std::string Stored(int shopperId, const std::string& field) {
    qlb::data::TQlbTable& orders = Store().QlbTableOrders;
    orders.Refresh();
    for (orders.First(); !orders.Eof(); orders.Next()) {
      if (orders.FieldByName("ShopperID")->AsInteger() == shopperId) return orders.FieldByName(field)->AsString();
    }
    return "(none)";
  }

  TShippedStore shipped_;
  std::unique_ptr<TInspectorOrders4> inspector_;
  std::vector<std::string> refusals_;
};

TEST_F(InspectorOrders4Test, SixCategoriesHoldEveryOrderColumnButTheFlagAndTheKey) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Orders", {"ShopperID", "Username", "Invoice_date", "Invoice_time"}},
      {"Invoice",
       {"Invoice_name", "Invoice_company", "Invoice_address1", "Invoice_address2", "Invoice_state", "Invoice_zip",
        "Invoice_country", "Invoice_tel", "Invoice_fax", "Invoice_email", "Invoice_TaxID"}},
      {"Shipping",
       {"Ship_name", "Ship_company", "Ship_address1", "Ship_address2", "Ship_state", "Ship_zip", "Ship_tel",
        "Ship_country"}},
      {"Amounts", {"Voucher", "Discount", "Shipping", "Tax", "Total"}},
      {"Payment",
       {"Payment_method", "Payment_card_holder", "Payment_field1", "Payment_field2", "Payment_field3",
        "Payment_field4", "Payment_field5", "Payment_field6", "Payment_ref", "Payment_notes", "Gift_voucher_value",
        "Gift_voucher_code", "Payment_currency"}},
      {"Misc.", {"IP_address", "Status", "Voucher_code", "Shipping_zone", "Message", "ExtraData", "Selected", "Notes"}},
  };
  ASSERT_EQ(inspector_->topLevelItemCount(), 6);
  size_t shown = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const QTreeWidgetItem* category = inspector_->topLevelItem(static_cast<int>(i));
    EXPECT_EQ(category->text(0).toStdString(), expected[i].first);
    EXPECT_EQ(Children(*category), expected[i].second) << expected[i].first;
    EXPECT_TRUE(category->isExpanded());
    shown += expected[i].second.size();
  }
  qlb::data::TDataSet& orders = Store().QlbQueryOrders;
  for (int32_t i = 0; i < orders.FieldCount(); ++i) {
    const std::string name = orders.Fields()[i]->FieldName();
    if (name == "New" || name == "id") continue;
    EXPECT_NE(inspector_->Row(name), nullptr) << name;
  }
  EXPECT_EQ(shown + 2, static_cast<size_t>(orders.FieldCount()));
}

TEST_F(InspectorOrders4Test, RowsShowTheCurrentOrderAndFollowItsMovesAndTheArchiveSwitch) {
  struct TCase {
    const char* Field;
    QVariant First;
    QVariant Second;
  };
  const TCase cases[] = {
      {"ShopperID", 101LL, 102LL},
      {"Username", "ann", "bob"},
      {"Invoice_date", QDate(2026, 12, 1), QDate(2026, 12, 2)},
      {"Invoice_email", "ann@example.com", QVariant()},
      {"Total", 12.5, 80.0},
      {"Payment_method", "PayPal", "Cheque"},
      {"Status", "Unpaid", "Completed"},
      {"Ship_name", QVariant(), QVariant()},
  };
  for (const TCase& c : cases) EXPECT_EQ(inspector_->Value(c.Field), c.First) << c.Field;
  Store().QlbQueryOrders.Next();
  for (const TCase& c : cases) EXPECT_EQ(inspector_->Value(c.Field), c.Second) << c.Field;
  Store().QlbQueryOrders.Prior();
  EXPECT_EQ(Text("Username"), "ann");

  // The archive view: the source's other dataset, empty at first.
  Store().DataSourceOrders.SetDataSet(&Store().QlbTableOrdersArchive);
  EXPECT_FALSE(inspector_->Value("Username").isValid());
  EXPECT_FALSE(inspector_->Row("Username")->flags() & Qt::ItemIsEditable);
  Store().QlbTableOrdersArchive.Append();
  Store().QlbTableOrdersArchive.FieldByName("Username")->SetAsString("old");
  Store().QlbTableOrdersArchive.Post();
  EXPECT_EQ(Text("Username"), "old");
  Store().DataSourceOrders.SetDataSet(&Store().QlbQueryOrders);
  EXPECT_EQ(Text("Username"), "ann");
}

TEST_F(InspectorOrders4Test, AnEditThroughTheRowsEditorIsPosted) {
  struct TCase {
    const char* Field;
    std::function<void(QWidget*)> Type;
    const char* Stored;
  };
  const TCase cases[] = {
      {"Username", [](QWidget* w) { qobject_cast<QLineEdit*>(w)->setText("annie"); }, "annie"},
      {"Total", [](QWidget* w) { qobject_cast<QLineEdit*>(w)->setText("99.75"); }, "99.75"},
      {"Discount", [](QWidget* w) { qobject_cast<QLineEdit*>(w)->setText(""); }, ""},
      {"Invoice_date", [](QWidget* w) { qobject_cast<QDateEdit*>(w)->setDate(QDate(2026, 11, 30)); }, "2026-11-30"},
      {"Selected", [](QWidget* w) { qobject_cast<QComboBox*>(w)->setCurrentIndex(0); }, "True"},
      {"Status", [](QWidget* w) { qobject_cast<QComboBox*>(w)->setCurrentIndex(3); }, "Completed"},
      {"Payment_method", [](QWidget* w) { qobject_cast<QComboBox*>(w)->setCurrentIndex(3); }, "Cheque"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Field);
    QWidget* editor = OpenEditor(c.Field);
    ASSERT_NE(editor, nullptr);
    c.Type(editor);
    Commit(editor);
    EXPECT_EQ(Store().QlbQueryOrders.State(), qlb::data::dsBrowse);
    EXPECT_EQ(Stored(101, c.Field), c.Stored);
    EXPECT_EQ(Stored(102, "Username"), "bob");
  }
  EXPECT_EQ(Text("Username"), "annie");
  EXPECT_EQ(inspector_->Value("Total"), 99.75);
  EXPECT_TRUE(refusals_.empty());
  // The field name column is no value to edit.
  inspector_->edit(inspector_->indexFromItem(inspector_->Row("Username"), 0));
  EXPECT_EQ(inspector_->indexWidget(inspector_->indexFromItem(inspector_->Row("Username"), 0)), nullptr);
}

TEST_F(InspectorOrders4Test, TheDropDownsListTheStatusAndMethodTables) {
  Store().QlbTableStatus.Append();
  Store().QlbTableStatus.FieldByName("Status")->SetAsString("On hold");
  Store().QlbTableStatus.Post();
  struct TCase {
    const char* Field;
    std::vector<std::string> Items;
    const char* Picked;
  };
  const TCase cases[] = {
      {"Status", {"Unpaid", "Paid", "Shipped", "Completed", "Cancelled", "On hold"}, "Unpaid"},
      {"Payment_method", {"Credit card", "PayPal", "Bank transfer", "Cheque"}, "PayPal"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Field);
    auto* combo = qobject_cast<QComboBox*>(OpenEditor(c.Field));
    ASSERT_NE(combo, nullptr);
    std::vector<std::string> items;
    for (int i = 0; i < combo->count(); ++i) items.push_back(combo->itemText(i).toStdString());
    EXPECT_EQ(items, c.Items);
    EXPECT_EQ(combo->currentText().toStdString(), c.Picked);
    emit inspector_->itemDelegate()->closeEditor(combo);
  }
  EXPECT_EQ(Stored(101, "Status"), "Unpaid");
}

TEST(InspectorOrders4RefusalTest, ARefusedPostIsReportedAndTheRowShowsTheStoredValue) {
  testing::TGridDatabase database;
  testing::TCountingTable& orders = database.MakeOrders();
  orders.Append();
  orders.FieldByName("ShopperID")->SetAsInteger(1);
  orders.FieldByName("Total")->SetAsFloat(5);
  orders.Post();
  qlb::data::TDataSource source(nullptr);
  source.SetDataSet(&orders);
  TInspectorOrders4 inspector(source);
  std::vector<std::string> refusals;
  inspector.OnEditRefused = [&](const std::string& message) { refusals.push_back(message); };

  EXPECT_FALSE(inspector.WriteValue("Total", -3.0));
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_FALSE(refusals[0].empty());
  EXPECT_EQ(orders.State(), qlb::data::dsBrowse);
  EXPECT_EQ(inspector.Value("Total"), 5.0);
  EXPECT_TRUE(inspector.WriteValue("Total", 7.0));
  EXPECT_EQ(orders.FieldByName("Total")->AsFloat(), 7.0);
  // A row the dataset has no field for takes no edit.
  EXPECT_FALSE(inspector.WriteValue("Ship_name", "x"));
  EXPECT_FALSE(inspector.Row("Ship_name")->flags() & Qt::ItemIsEditable);
  EXPECT_EQ(refusals.size(), 1u);
}

TEST_F(InspectorOrders4Test, TheEmailButtonCallsItsHandler) {
  int calls = 0;
  inspector_->OnEmailButton = [&] { ++calls; };
  ASSERT_NE(inspector_->EmailButton(), nullptr);
  EXPECT_EQ(inspector_->itemWidget(inspector_->Row(TInspectorOrders4::kEmailField), 2), inspector_->EmailButton());
  inspector_->EmailButton()->click();
  EXPECT_EQ(calls, 1);
}

TEST_F(InspectorOrders4Test, ExpandedStatesRoundTripThroughTheStoreAndBadValuesKeepTheState) {
  inspector_->Category("Shipping")->setExpanded(false);
  inspector_->Category("Misc.")->setExpanded(false);
  TLayoutStore store;
  inspector_->SaveLayout(store);
  EXPECT_EQ(store.Value("InspectorOrders4Shipping", "Expanded"), std::optional<std::string>("False"));
  EXPECT_EQ(store.Value("InspectorOrders4Orders", "Expanded"), std::optional<std::string>("True"));

  TInspectorOrders4 other(Store().DataSourceOrders);
  store.SetValue("InspectorOrders4Orders", "Expanded", "maybe");
  other.Category("Orders")->setExpanded(false);
  other.RestoreLayout(store);
  const std::vector<std::pair<QString, bool>> expected = {{"Orders", false},  {"Invoice", true}, {"Shipping", false},
                                                          {"Amounts", true},  {"Payment", true}, {"Misc.", false}};
  for (const auto& [caption, expanded] : expected) {
    EXPECT_EQ(other.Category(caption)->isExpanded(), expanded) << caption.toStdString();
  }
}

class InspectorInWindowTest : public ::testing::Test {
 protected:
  fs::path Home() const { return fs::path(dir_.Path()) / "home"; }
  std::unique_ptr<TFormMain> Start() { return std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR); }

  qlb::TScriptModuleUse script_;
  qlb::TSqlModuleUse sql_;
  qlb::QlbEng::TEngineApiUse api_;
  qlb::testing::TempDir dir_;
};

TEST_F(InspectorInWindowTest, CollapsedCategoriesSurviveARestartThroughTheLayoutFile) {
  {
    auto form = Start();
    TInspectorOrders4* inspector = form->InspectorOrders4();
    ASSERT_NE(inspector, nullptr);
    EXPECT_EQ(inspector->Lookup("Status")->Values(), QStringList({"Unpaid", "Paid", "Shipped", "Completed", "Cancelled"}));
    inspector->Category("Invoice")->setExpanded(false);
    inspector->Category("Payment")->setExpanded(false);
    form->close();
  }
  auto form = Start();
  for (const auto& category : TInspectorOrders4::Categories()) {
    const bool collapsed = category.Caption == "Invoice" || category.Caption == "Payment";
    EXPECT_EQ(form->InspectorOrders4()->Category(category.Caption)->isExpanded(), !collapsed)
        << category.Caption.toStdString();
  }
}

TEST_F(InspectorInWindowTest, RestoringTheDefaultsOpensEveryCategory) {
  auto form = Start();
  for (const auto& category : TInspectorOrders4::Categories()) {
    form->InspectorOrders4()->Category(category.Caption)->setExpanded(false);
  }
  form->Command("&Restore defaults")->trigger();
  for (const auto& category : TInspectorOrders4::Categories()) {
    EXPECT_TRUE(form->InspectorOrders4()->Category(category.Caption)->isExpanded()) << category.Caption.toStdString();
  }
}

}  // namespace
}  // namespace kestrix
