// The order store: the shipped store the build makes from the schema text,
// and the upgrade of older stores by TFormMain's ResetDB, run headless on
// real local sessions in a fresh folder.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbDataSet.h"
#include "api/QlbEng.h"
#include "app/store/OrderStore.h"
#include "foundation/vrCompoundFile.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using qlb::TQlbDatabase;
using qlb::TQlbTableComponent;

// The engine modules the tests' sessions need.
struct TEngineUse {
  qlb::TScriptModuleUse Script;
  qlb::TSqlModuleUse Sql;
  qlb::QlbEng::TEngineApiUse Api;
};

const std::vector<std::string> kOrdersColumns = {
    "ShopperID",        "Username",         "Invoice_date",     "Invoice_time",        "Invoice_name",
    "Invoice_company",  "Invoice_address1", "Invoice_address2", "Invoice_state",       "Invoice_zip",
    "Invoice_country",  "Invoice_tel",      "Invoice_fax",      "Invoice_email",       "Invoice_TaxID",
    "Ship_name",        "Ship_company",     "Ship_address1",    "Ship_address2",       "Ship_state",
    "Ship_zip",         "Ship_tel",         "Ship_country",     "Discount",            "Voucher",
    "Tax",              "Shipping",         "Total",            "Message",             "ExtraData",
    "Payment_ref",      "Payment_notes",    "Voucher_code",     "Shipping_zone",       "IP_address",
    "Payment_currency", "Payment_method",   "Payment_card_holder", "Payment_field1",   "Payment_field2",
    "Payment_field3",   "Payment_field4",   "Payment_field5",   "Payment_field6",      "Status",
    "Selected",         "Gift_voucher_value", "Gift_voucher_code", "Notes",            "New",
    "id"};
const std::vector<std::string> kItemsColumns = {"ShopperID", "Invoice_date", "Qty",   "ProductCode",
                                                "Product",   "Units",        "Price", "Amount"};

// One open table of the database; the rows as texts of the named columns.
class TStoreReader {
 public:
  explicit TStoreReader(const std::string& location) {
    database_.SetDatabaseName("StoreTest");
    database_.SetLocation(location);
  }
  ~TStoreReader() { database_.Close(); }

  TQlbTableComponent& Open(const std::string& name) {
    tables_.push_back(std::make_unique<TQlbTableComponent>(nullptr));
    TQlbTableComponent& table = *tables_.back();
    table.SetDatabaseName("StoreTest");
    table.SetTableName(name);
    table.Open();
    return table;
  }
  std::vector<std::string> Columns(const std::string& name) {
    TQlbTableComponent& table = Open(name);
    std::vector<std::string> names;
    for (int32_t i = 0; i < table.FieldDefsQlb().Count(); ++i) names.push_back(table.FieldDefsQlb().Items(i)->Name());
    table.Close();
    return names;
  }
  std::vector<std::string> Column(const std::string& name, const std::string& column) {
    TQlbTableComponent& table = Open(name);
    std::vector<std::string> values;
    for (table.First(); !table.Eof(); table.Next()) values.push_back(table.FieldByName(column)->AsString());
    table.Close();
    return values;
  }
  TQlbDatabase& Database() { return database_; }

 private:
  TQlbDatabase database_{nullptr};
  std::vector<std::unique_ptr<TQlbTableComponent>> tables_;
};

TEST(OrderStoreSchemaTest, StatementsSplitAtSemicolonsThatEndALine) {
  EXPECT_EQ(SplitStatements("  A (x);\nB 'a;b';\r\n\n;\nC"),
            (std::vector<std::string>{"A (x)", "B 'a;b'", "C"}));
  EXPECT_TRUE(SplitStatements(" \n ").empty());
}

class ShippedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.Path() + "/Kestrix.qlbd";
    fs::copy_file(KESTRIX_SHIPPED_STORE, store_);
  }
  TEngineUse engine_;
  qlb::testing::TempDir dir_;
  std::string store_;
};

TEST_F(ShippedStoreTest, HoldsTheFourteenTablesWithTheirColumnsInOrder) {
  TStoreReader reader(store_);
  EXPECT_EQ(reader.Columns("Orders"), kOrdersColumns);
  EXPECT_EQ(reader.Columns("OrdersArchve"), kOrdersColumns);
  EXPECT_EQ(reader.Columns("Items"), kItemsColumns);
  EXPECT_EQ(reader.Columns("ItemsArchive"), kItemsColumns);
  const std::vector<std::pair<std::string, std::vector<std::string>>> small = {
      {"Users", {"Username", "Website", "Pass", "Secure"}},
      {"Status", {"Status", "RecordId"}},
      {"Triggers", {"Status", "Template", "Active"}},
      {"Global", {"Version"}},
      {"Method", {"PaymentMethod"}},
      {"Templates", {"TemplateName", "RecordId", "TemplateAddress"}},
      {"Email", {"From", "Plaintext", "ID"}},
      {"Proxy", {"User", "Pass", "Server", "Port"}},
      {"RepFolders", {"RecordId", "Name", "ParentId"}},
      {"RepReports", {"RecordId", "FolderId", "Name", "Size", "Template", "ItemType", "Modified", "Deleted"}},
  };
  for (const auto& [table, columns] : small) EXPECT_EQ(reader.Columns(table), columns) << table;
  EXPECT_EQ(StoreTableNames().size(), 14u);
  // Orders is kept at level 4 (the level an upgraded store has), the rest at 5.
  TQlbTableComponent& orders = reader.Open("Orders");
  EXPECT_EQ(orders.TableLevel(), 4);
  orders.Close();
  for (const std::string& name : StoreTableNames()) {
    if (name == "Orders") continue;
    TQlbTableComponent& table = reader.Open(name);
    EXPECT_EQ(table.TableLevel(), 5) << name;
    table.Close();
  }
}

TEST_F(ShippedStoreTest, StartsWithTheSeedRowsAndIndexes) {
  TStoreReader reader(store_);
  EXPECT_EQ(reader.Column("Global", "Version"), std::vector<std::string>{"4.8"});
  EXPECT_EQ(reader.Column("Users", "Username"), std::vector<std::string>{"Username"});
  EXPECT_EQ(reader.Column("Status", "Status"), (std::vector<std::string>{"Unpaid", "Completed"}));
  EXPECT_EQ(reader.Column("Method", "PaymentMethod").size(), 4u);
  EXPECT_EQ(reader.Column("Email", "From"), std::vector<std::string>{std::string(kPlaceholderSender)});
  EXPECT_EQ(reader.Column("Email", "Plaintext"), std::vector<std::string>{"False"});
  EXPECT_EQ(reader.Column("Proxy", "Port"), std::vector<std::string>{""});
  EXPECT_TRUE(reader.Column("Orders", "id").empty());
  EXPECT_TRUE(reader.Column("Items", "ShopperID").empty());

  TQlbTableComponent& orders = reader.Open("Orders");
  orders.SetIndexName("ByAccount");
  EXPECT_EQ(orders.IndexName(), "ByAccount");
  orders.Close();
  TQlbTableComponent& items = reader.Open("Items");
  items.SetIndexName("ByShopper");
  items.Close();
}

TEST_F(ShippedStoreTest, ANewOrderRowIsNewAndNumbered) {
  TStoreReader reader(store_);
  reader.Database().ExecSQL("INSERT INTO Orders (ShopperID, Username) VALUES (7, 'shop')");
  EXPECT_EQ(reader.Column("Orders", "New"), std::vector<std::string>{"True"});
  EXPECT_EQ(reader.Column("Orders", "id"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kestrix
