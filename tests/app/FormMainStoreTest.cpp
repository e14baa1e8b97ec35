// The order store: the shipped store the build makes from the schema text,
// and the upgrade of older stores by TFormMain's ResetDB, run headless on
// real local sessions in a fresh folder.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/FormMainStore.h"
#include "app/store/OrderStore.h"
#include "data/QlbDataSet.h"
#include "foundation/vrCompoundFile.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using qlb::data::TQlbDatabase;
using qlb::data::TQlbTable;

// The engine modules the tests' sessions need.
struct TEngineUse {
  // The three members are made in this order and released in reverse. The fixtures hold this
  // struct as their first member, so the modules are in use before a test opens a store and until
  // its local readers are gone.
  qlb::TScriptModuleUse Script;
  qlb::TSqlModuleUse Sql;
  qlb::QlbEng::TEngineApiUse Api;
};

// Compared as a whole vector, so order, spelling and letter case all count. The archive table is
// checked against the same list, so a column added to one table must be added to the other as
// well.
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
  // Tables find this database by the name "StoreTest", which Open gives to each of them. The tests
  // keep only one reader alive at a time, so the name stands for one file at any moment.
  explicit TStoreReader(const std::string& location) {
    database_.SetDatabaseName("StoreTest");
    database_.SetLocation(location);
  }
  // Closes the database while its tables still exist. After that the members go in reverse order
  // of declaration, the tables before the database they belong to.
  ~TStoreReader() { database_.Close(); }

  // Makes a new table object on each call and keeps it until the reader goes. The vector holds
  // pointers, so a returned reference stays valid when later calls make the vector grow. Closing
  // the table is left to the caller.
  TQlbTable& Open(const std::string& name) {
    tables_.push_back(std::make_unique<TQlbTable>(nullptr));
    TQlbTable& table = *tables_.back();
    table.SetDatabaseName("StoreTest");
    table.SetTableName(name);
    table.Open();
    return table;
  }
  // Reads the names from the field definitions of the opened table, in their stored order, which
  // is why callers can compare by position.
  std::vector<std::string> Columns(const std::string& name) {
    TQlbTable& table = Open(name);
    std::vector<std::string> names;
    for (int32_t i = 0; i < table.FieldDefsQlb().Count(); ++i) names.push_back(table.FieldDefsQlb().Items(i)->Name());
    table.Close();
    return names;
  }
  // Returns one text per row, so an empty vector means a table without rows. A NULL comes out as
  // an empty text: the row with no ShopperID in an upgraded store reads as "".
  std::vector<std::string> Column(const std::string& name, const std::string& column) {
    TQlbTable& table = Open(name);
    std::vector<std::string> values;
    for (table.First(); !table.Eof(); table.Next()) values.push_back(table.FieldByName(column)->AsString());
    table.Close();
    return values;
  }
  TQlbDatabase& Database() { return database_; }

 private:
  TQlbDatabase database_{nullptr};
  std::vector<std::unique_ptr<TQlbTable>> tables_;
};

TEST(OrderStoreSchemaTest, StatementsSplitAtSemicolonsThatEndALine) {
  // One input covers several rules: the semicolon inside 'a;b' doesn't split because more text
  // follows it on the line, a CR LF line end works like a plain LF, the lone semicolon yields no
  // empty statement, and the last statement needs no semicolon. Surrounding blanks are trimmed.
  EXPECT_EQ(SplitStatements("  A (x);\nB 'a;b';\r\n\n;\nC"),
            (std::vector<std::string>{"A (x)", "B 'a;b'", "C"}));
  EXPECT_TRUE(SplitStatements(" \n ").empty());
}

class ShippedStoreTest : public ::testing::Test {
 protected:
  // Each test works on its own copy in a fresh folder, so the rows a test inserts never reach the
  // built store or another test. copy_file throws when the source can't be read, which fails the
  // test before its body runs.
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
  // These ten tables and the four checked above make up the fourteen that StoreTableNames must
  // list.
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
  TQlbTable& orders = reader.Open("Orders");
  EXPECT_EQ(orders.TableLevel(), 4);
  orders.Close();
  // Takes the names from the program's own list, so a table added there is opened and checked for
  // its level without a change here.
  for (const std::string& name : StoreTableNames()) {
    if (name == "Orders") continue;
    TQlbTable& table = reader.Open(name);
    EXPECT_EQ(table.TableLevel(), 5) << name;
    table.Close();
  }
}

TEST_F(ShippedStoreTest, StartsWithTheSeedRowsAndIndexes) {
  TStoreReader reader(store_);
  // This is the version at which the upgrade steps end, so a shipped store must start there.
  EXPECT_EQ(reader.Column("Global", "Version"), std::vector<std::string>{"4.8"});
  EXPECT_EQ(reader.Column("Users", "Username"), std::vector<std::string>{"Username"});
  EXPECT_EQ(reader.Column("Status", "Status"), (std::vector<std::string>{"Unpaid", "Paid", "Shipped", "Completed", "Cancelled"}));
  // E-mail works out of the box: a page template, and its trigger off until
  // the merchant turns it on.
  EXPECT_EQ(reader.Column("Templates", "TemplateName"), std::vector<std::string>{"Order shipped"});
  EXPECT_EQ(reader.Column("Templates", "TemplateAddress"), std::vector<std::string>{"order_shipped.htm"});
  EXPECT_EQ(reader.Column("Triggers", "Status"), std::vector<std::string>{"Shipped"});
  EXPECT_EQ(reader.Column("Triggers", "Template"), std::vector<std::string>{"Order shipped"});
  EXPECT_EQ(reader.Column("Triggers", "Active"), std::vector<std::string>{"False"});
  EXPECT_EQ(reader.Column("Method", "PaymentMethod").size(), 4u);
  EXPECT_EQ(reader.Column("Email", "From"), std::vector<std::string>{std::string(kPlaceholderSender)});
  EXPECT_EQ(reader.Column("Email", "Plaintext"), std::vector<std::string>{"False"});
  // One row whose port is empty. An upgraded store differs here: its row holds 25.
  EXPECT_EQ(reader.Column("Proxy", "Port"), std::vector<std::string>{""});
  // An empty vector means the table has no rows, so a shipped store starts without orders or
  // items.
  EXPECT_TRUE(reader.Column("Orders", "id").empty());
  EXPECT_TRUE(reader.Column("Items", "ShopperID").empty());

  TQlbTable& orders = reader.Open("Orders");
  // Selecting an index by name shows that it exists under that name; the name is read back
  // afterwards.
  orders.SetIndexName("ByAccount");
  EXPECT_EQ(orders.IndexName(), "ByAccount");
  orders.Close();
  TQlbTable& items = reader.Open("Items");
  // There is no expectation on the result: the line passes if selecting the index doesn't throw,
  // since gtest reports an escaping exception as a failure.
  items.SetIndexName("ByShopper");
  items.Close();
}

// The statement names only two columns, so the values of New and id come from the table's
// definition: a default of True and an automatic number that begins at 1 in an empty table.
TEST_F(ShippedStoreTest, ANewOrderRowIsNewAndNumbered) {
  TStoreReader reader(store_);
  reader.Database().ExecSQL("INSERT INTO Orders (ShopperID, Username) VALUES (7, 'shop')");
  EXPECT_EQ(reader.Column("Orders", "New"), std::vector<std::string>{"True"});
  EXPECT_EQ(reader.Column("Orders", "id"), std::vector<std::string>{"1"});
}

// ----- ResetDB and the upgrade steps

// A store as it was before 4.7: no Proxy, Date and Time where Invoice_date and
// Invoice_time are now, the old Email table, every table at level 4.
const char* const kOldSchema[] = {
    "CREATE TABLE Orders (ShopperID integer, Username char(20), Date date, Time time, Status char(20), "
    "Notes char(40))",
    "CREATE TABLE OrdersArchve (ShopperID integer, Username char(20), Date date, Time time, Status char(20))",
    "CREATE TABLE Items (ShopperID integer, Date date, Qty integer, ProductCode char(20), Product char(40), "
    "Units char(10), Price float, Amount float)",
    "CREATE TABLE ItemsArchive (ShopperID integer, Invoice_date date, Qty integer)",
    "CREATE TABLE Users (Username char(20), Website char(40), Pass char(20), Secure char(20))",
    "CREATE TABLE Status (Status char(20), RecordId integer)",
    "CREATE TABLE Triggers (Status char(20), Template char(20), Active boolean)",
    "CREATE TABLE Global (Version char(10))",
    "CREATE TABLE Method (PaymentMethod char(20))",
    "CREATE TABLE Templates (TemplateName char(20), RecordId char(10), TemplateAddress char(40))",
    "CREATE TABLE Email (\"From\" char(40))",
    "CREATE TABLE RepFolders (RecordId integer, Name char(20), ParentId integer)",
    "CREATE TABLE RepReports (RecordId integer, FolderId integer, Name char(20))",
    "INSERT INTO Orders (ShopperID, Username, Status) VALUES (11, 'shop', 'Completed')",
    "INSERT INTO Email (\"From\") VALUES ('orders@shop.example')",
};

// A test builds an old store with MakeOldStore, runs the upgrade with Reset and checks the file
// with a reader of its own or with ExpectUpgraded. Each helper closes what it opened before it
// returns, so the next one starts from what is really in the file.
class StoreUpgradeTest : public ::testing::Test {
 protected:
  // A store at `version` (NULL when empty) from the old schema.
  std::string MakeOldStore(const std::string& version) {
    // The counter gives each store a file of its own, Old1.qlbd, Old2.qlbd and so on, because one
    // test may build many of them in the same folder.
    const std::string path = dir_.Path() + "/Old" + std::to_string(++made_) + ".qlbd";
    // The compound file has to exist before the database is pointed at it and the first CREATE
    // TABLE runs.
    EXPECT_TRUE(qlb::TvrCompoundFileIntf::CreateCompoundFile(path));
    TStoreReader writer(path);
    for (const char* statement : kOldSchema) writer.Database().ExecSQL(statement);
    // An empty version is stored as NULL and not as an empty text, so there is a row in Global but
    // no version in it.
    writer.Database().ExecSQL(version.empty() ? "INSERT INTO Global (Version) VALUES (NULL)"
                                              : "INSERT INTO Global (Version) VALUES ('" + version + "')");
    return path;
  }
  // Runs ResetDB on the store; the log lines it wrote.
  std::vector<std::string> Reset(const std::string& path, const TMainStore::TUpgradeHook& hook = {}) {
    TMainStore store;
    std::vector<std::string> lines;
    // Message and tag are joined with the tag last, which is what lets Tagged look for it at the
    // end of a line.
    store.OnLog = [&](const std::string& message, const std::string& tag) { lines.push_back(message + tag); };
    // The hook is called with an action's text before that action is carried out, so a hook that
    // throws leaves the store as the previous action left it. With the default empty hook the
    // upgrade runs undisturbed.
    store.OnUpgradeAction = hook;
    store.SetDatabaseFile(path);
    store.ResetDB();
    return lines;
  }
  // Compares only the end of each line. The length check comes first because the subtraction is
  // unsigned: for a line shorter than the tag it would wrap to a huge position and compare would
  // throw.
  static bool Tagged(const std::vector<std::string>& lines, const std::string& tag) {
    for (const std::string& line : lines) {
      if (line.size() >= tag.size() && line.compare(line.size() - tag.size(), tag.size(), tag) == 0) return true;
    }
    return false;
  }
  // What a store at 4.8 made from the old one holds.
  void ExpectUpgraded(const std::string& path, const std::string& sender) {
    TStoreReader reader(path);
    EXPECT_EQ(reader.Column("Global", "Version"), std::vector<std::string>{"4.8"});
    // Date and Time have become Invoice_date and Invoice_time in their old places, and the added
    // columns follow at the end. The upgrade spells "new" in lower case, while the shipped store
    // has "New", so the list for shipped stores can't be used here.
    EXPECT_EQ(reader.Columns("Orders"),
              (std::vector<std::string>{"ShopperID", "Username", "Invoice_date", "Invoice_time", "Status", "Notes",
                                        "Gift_voucher_value", "Gift_voucher_code", "new", "id"}));
    EXPECT_EQ(reader.Columns("OrdersArchve"),
              (std::vector<std::string>{"ShopperID", "Username", "Invoice_date", "Invoice_time", "Status"}));
    // Only the second column is looked at, the one that was called Date in the old schema.
    EXPECT_EQ(reader.Columns("Items")[1], "Invoice_date");
    EXPECT_EQ(reader.Columns("Email"), (std::vector<std::string>{"From", "Plaintext", "ID"}));
    EXPECT_EQ(reader.Column("Email", "From"), std::vector<std::string>{sender});
    EXPECT_EQ(reader.Column("Proxy", "Port"), std::vector<std::string>{"25"});
    // The old order and one marker row holding only "Unpaid" and its id.
    EXPECT_EQ(reader.Column("Orders", "Status"), (std::vector<std::string>{"Completed", "Unpaid"}));
    EXPECT_EQ(reader.Column("Orders", "ShopperID"), (std::vector<std::string>{"11", ""}));
    // The id column is added to a table that already holds an order, so the old row must get
    // number 1 and the marker row 2.
    EXPECT_EQ(reader.Column("Orders", "id"), (std::vector<std::string>{"1", "2"}));
    TQlbTable& orders = reader.Open("Orders");
    EXPECT_EQ(orders.TableLevel(), 4);
    orders.Close();
    // These eleven are the tables whose level the upgrade raises from 4 to 5; Orders, checked
    // above, must stay at 4.
    for (const char* name : {"OrdersArchve", "Items", "ItemsArchive", "Users", "Global", "Triggers", "Method",
                             "Status", "Templates", "RepFolders", "RepReports"}) {
      TQlbTable& table = reader.Open(name);
      EXPECT_EQ(table.TableLevel(), 5) << name;
      table.Close();
    }
  }

  TEngineUse engine_;
  qlb::testing::TempDir dir_;
  int32_t made_ = 0;
};

TEST_F(StoreUpgradeTest, AnOldStoreReachesTheCurrentVersionInOneCall) {
  // The empty text stands for a NULL version. Both starting points lie before 4.7, so a single
  // call has to go through the step to 4.7 and the step to 4.8.
  for (const std::string version : {"", "4.5"}) {
    SCOPED_TRACE(version);
    const std::string path = MakeOldStore(version);
    // ResetDB reports trouble through its log and not by throwing, so an empty log is the sign
    // that no step failed.
    EXPECT_TRUE(Reset(path).empty());
    ExpectUpgraded(path, "orders@shop.example");
  }
}

// A first run without a cut only collects the action texts. Then a new store is built for each
// action, the upgrade is stopped just before that action, and a second call must finish the work.
// So each step has to cope with its own half-done results, such as a table already created or a
// column already renamed.
TEST_F(StoreUpgradeTest, AStepCutAtAnyActionCompletesAtTheNextCall) {
  std::vector<std::string> actions;
  Reset(MakeOldStore(""), [&](const std::string& action) { actions.push_back(action); });
  // Step to 4.7: 5 statements, 11 levels, 4 renames, marker, port, version;
  // to 4.8: drop, create, sender, port, rename, version.
  ASSERT_EQ(actions.size(), 29u);
  EXPECT_EQ(actions[0], "CREATE TABLE Proxy(User char(20),Pass char(20),Server char(20),Port integer)");
  EXPECT_EQ(actions[23], "Drop Table  Email ");

  for (size_t cut = 0; cut < actions.size(); ++cut) {
    SCOPED_TRACE(actions[cut]);
    const std::string path = MakeOldStore("");
    size_t seen = 0;
    // The counter goes up on each call, so exactly one call matches: with cut at 2, actions 0 and
    // 1 are carried out and the exception comes before action 2. ResetDB must catch it, since it
    // would otherwise escape from Reset and end the test.
    const std::vector<std::string> lines = Reset(path, [&](const std::string&) {
      if (seen++ == cut) throw std::runtime_error("cut");
    });
    EXPECT_TRUE(Tagged(lines, " method:ResetDB failed updating DB"));
    // The second call has no hook and starts from whatever the cut left behind; it must finish
    // without logging anything.
    EXPECT_TRUE(Reset(path).empty());
    // Cut between dropping the old Email table and writing the sender into the
    // new one, the sender is gone: the placeholder stands for it.
    const bool senderLost = actions[cut] == "CREATE TABLE Email(\"From\" char(50),Plaintext boolean Default false, ID autoinc)" ||
                            actions[cut] == "Email.From := sender";
    ExpectUpgraded(path, senderLost ? std::string(kPlaceholderSender) : "orders@shop.example");
  }
}

TEST_F(StoreUpgradeTest, TheStepToFortyEightKeepsTheSenderAndAPortTheUserSet) {
  const std::string path = MakeOldStore("4.7");
  {
    TStoreReader writer(path);
    // The old schema has no Proxy table, but a store at 4.7 does, so it is added by hand to make a
    // fitting starting point.
    writer.Database().ExecSQL("CREATE TABLE Proxy(User char(20),Pass char(20),Server char(20),Port integer)");
    // A port other than 25 shows whether the step overwrites a value that is already set.
    writer.Database().ExecSQL("INSERT INTO Proxy (Server, Port) VALUES ('proxy.lan', 3128)");
  }
  EXPECT_TRUE(Reset(path).empty());
  TStoreReader reader(path);
  EXPECT_EQ(reader.Column("Global", "Version"), std::vector<std::string>{"4.8"});
  EXPECT_EQ(reader.Column("Proxy", "Port"), std::vector<std::string>{"3128"});
  EXPECT_EQ(reader.Column("Email", "From"), std::vector<std::string>{"orders@shop.example"});
  // Renaming Date in Items belongs to the step to 4.8, while the same rename in Orders belongs to
  // the step before it.
  EXPECT_EQ(reader.Columns("Items")[1], "Invoice_date");
  // The step to 4.8 touches nothing else of a 4.7 store.
  EXPECT_EQ(reader.Columns("Orders")[2], "Date");
}

TEST_F(StoreUpgradeTest, AnEmailTableDroppedButNotRecreatedIsMadeAgain) {
  const std::string path = MakeOldStore("4.7");
  {
    TStoreReader writer(path);
    writer.Database().ExecSQL("CREATE TABLE Proxy(User char(20),Pass char(20),Server char(20),Port integer)");
    // Leaves the store as a cut right after the drop would: still at 4.7 and without an Email
    // table, so there is no sender left to read.
    writer.Database().ExecSQL("Drop Table  Email ");
  }
  EXPECT_TRUE(Reset(path).empty());
  TStoreReader reader(path);
  EXPECT_EQ(reader.Column("Global", "Version"), std::vector<std::string>{"4.8"});
  EXPECT_EQ(reader.Columns("Email"), (std::vector<std::string>{"From", "Plaintext", "ID"}));
  EXPECT_EQ(reader.Column("Email", "From"), std::vector<std::string>{std::string(kPlaceholderSender)});
  // The Proxy table made above has no rows, so the step must add a row to hold the port and not
  // merely update one.
  EXPECT_EQ(reader.Column("Proxy", "Port"), std::vector<std::string>{"25"});
}

TEST_F(StoreUpgradeTest, AStoreAtFortyNineIsUsedAsItIs) {
  const std::string path = MakeOldStore("4.9");
  std::vector<std::string> actions;
  // The log lines are dropped here; what counts is that the hook is never called, which means that
  // no upgrade action was begun on a store newer than 4.8.
  Reset(path, [&](const std::string& action) { actions.push_back(action); });
  EXPECT_TRUE(actions.empty());
  TStoreReader reader(path);
  EXPECT_EQ(reader.Column("Global", "Version"), std::vector<std::string>{"4.9"});
  // The old column names and the one-column Email table are still there, so nothing was changed
  // outside the hook's sight either.
  EXPECT_EQ(reader.Columns("Orders")[2], "Date");
  EXPECT_EQ(reader.Columns("Email"), std::vector<std::string>{"From"});
}

TEST_F(StoreUpgradeTest, ResetDBOpensEveryTableOfTheShippedStore) {
  const std::string path = dir_.Path() + "/Kestrix.qlbd";
  fs::copy_file(KESTRIX_SHIPPED_STORE, path);
  TMainStore store;
  std::vector<std::string> lines;
  store.OnLog = [&](const std::string& message, const std::string& tag) { lines.push_back(message + tag); };
  store.SetDatabaseFile(path);
  store.ResetDB();
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(store.QlbTableGlobal.Active());
  EXPECT_TRUE(store.QlbQuery2.Active());
  // No orders: the grid's query stays closed, the inspector untouched.
  EXPECT_FALSE(store.QlbQueryOrders.Active());
  EXPECT_FALSE(store.InspectorEnabled);

  // Inserted through the store's own database while its tables are open. The second ResetDB on the
  // same object must then reopen everything and find the order.
  store.QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username) VALUES (5, 'shop')");
  store.ResetDB();
  // Whether the orders query opens is decided anew on each call, by whether there are orders:
  // closed after the first call, open after this one.
  EXPECT_TRUE(store.QlbQueryOrders.Active());
  EXPECT_EQ(store.QlbQueryOrders.FieldByName("ShopperID")->AsString(), "5");
  EXPECT_TRUE(store.InspectorEnabled);
}

TEST_F(StoreUpgradeTest, AMissingTableLeavesTheLaterOnesClosed) {
  const std::string path = dir_.Path() + "/Kestrix.qlbd";
  fs::copy_file(KESTRIX_SHIPPED_STORE, path);
  {
    // The inner block ends the writer, and with it its hold on the file, before the store under
    // test opens it.
    TStoreReader writer(path);
    // The store is already at 4.8, so no upgrade step runs that would create the table again.
    writer.Database().ExecSQL("DROP TABLE Proxy");
  }
  TMainStore store;
  std::vector<std::string> lines;
  store.OnLog = [&](const std::string& message, const std::string& tag) { lines.push_back(message + tag); };
  store.SetDatabaseFile(path);
  store.ResetDB();
  // Exactly one line: opening stops at the first table that fails and doesn't go on to report the
  // later ones.
  ASSERT_EQ(lines.size(), 1u);
  // This tag has a space after the colon and belongs to a failure to open. A failed upgrade step
  // ends its line with " method:ResetDB failed updating DB" instead.
  EXPECT_TRUE(Tagged(lines, " method: ResetDB"));
  // These four lines fix the order of opening: Email2 comes before Proxy, and the archive and
  // Templates2 come after it. Moving a table to the other side of Proxy in ResetDB would change
  // what is expected here.
  EXPECT_TRUE(store.QlbTableEmail2.Active());
  EXPECT_FALSE(store.QlbTableProxy.Active());
  EXPECT_FALSE(store.QlbTableOrdersArchive.Active());
  EXPECT_FALSE(store.QlbTableTemplates2.Active());
}

}  // namespace
}  // namespace kestrix
