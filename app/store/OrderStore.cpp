/*
 * Builds a new order store from SQL text held in this code and fills in its first rows. The schema
 * text is put together once, cut into statements and run one by one on a freshly created file;
 * after that come the report folder and the reports that refer to it. The order matters: the
 * tables must exist before their rows, and the folder before the reports that carry its number.
 * The reports go in through a table component instead of SQL, which finds the store by its
 * database name.
 */
#include "app/store/OrderStore.h"

#include <filesystem>
#include <stdexcept>

#include "api/QlbEng.h"
#include "data/QlbDataSet.h"
#include "foundation/vrCompoundFile.h"

namespace kestrix {

namespace {

// Widths: the cart service sends free text of customers; 20 characters cut
// real names, addresses and e-mail addresses, so those columns are wider.
// Codes, states and numbers keep 20 to 40. Orders and OrdersArchve share one
// column list (the download maps its fields by position onto it); Items and
// ItemsArchive share theirs, in the field order of the service's item lines.
// Orders stays at level 4 as an upgraded store has it; every other table is
// at level 5. Orders is searched by account and order number, Items by order
// number (the order grid's detail link).
constexpr std::string_view kOrderColumns = R"sql(
  ShopperID integer, Username char(40), Invoice_date date, Invoice_time time,
  Invoice_name char(60), Invoice_company char(60), Invoice_address1 char(80), Invoice_address2 char(80),
  Invoice_state char(40), Invoice_zip char(20), Invoice_country char(40), Invoice_tel char(30),
  Invoice_fax char(30), Invoice_email char(80), Invoice_TaxID char(30),
  Ship_name char(60), Ship_company char(60), Ship_address1 char(80), Ship_address2 char(80),
  Ship_state char(40), Ship_zip char(20), Ship_tel char(30), Ship_country char(40),
  Discount float, Voucher float, Tax float, Shipping float, Total float, Message longvarchar,
  ExtraData char(255), Payment_ref char(60), Payment_notes char(255), Voucher_code char(20),
  Shipping_zone char(40), IP_address char(45), Payment_currency char(10), Payment_method char(40),
  Payment_card_holder char(60), Payment_field1 char(60), Payment_field2 char(60), Payment_field3 char(60),
  Payment_field4 char(60), Payment_field5 char(60), Payment_field6 char(60), Status char(20),
  Selected boolean, Gift_voucher_value float, Gift_voucher_code char(20), Notes char(255),
  New boolean Default True, id autoinc)sql";
// BuildSchema puts this list into both line tables, so a change here reaches the two together.
// Rows copied from one to the other with SELECT * rely on the columns matching by position.
constexpr std::string_view kItemColumns = R"sql(
  ShopperID integer, Invoice_date date, Qty integer, ProductCode char(40), Product char(120),
  Units char(20), Price float, Amount float)sql";
// The tables that are not order or line tables.
constexpr std::string_view kOtherTables = R"sql(
CREATE TABLE Users Level 5 (Username char(40), Website char(80), Pass char(40), Secure char(40));
CREATE TABLE Status Level 5 (Status char(20), RecordId autoinc);
CREATE TABLE Triggers Level 5 (Status char(20), Template char(40), Active boolean);
CREATE TABLE Global Level 5 (Version char(10));
CREATE TABLE Method Level 5 (PaymentMethod char(40));
CREATE TABLE Templates Level 5 (TemplateName char(40), RecordId char(10), TemplateAddress char(120));
CREATE TABLE Email Level 5 ("From" char(50), Plaintext boolean Default false, ID autoinc);
CREATE TABLE Proxy Level 5 (User char(20), Pass char(20), Server char(20), Port integer);
CREATE TABLE RepFolders Level 5 (RecordId autoinc, Name char(60), ParentId integer);
CREATE TABLE RepReports Level 5 (
  RecordId autoinc, FolderId integer, Name char(60), Size integer, Template longvarbinary, ItemType integer,
  Modified timestamp, Deleted boolean);
INSERT INTO Global (Version) VALUES ('4.8');
INSERT INTO Users (Username) VALUES ('Username');
INSERT INTO Status (Status) VALUES ('Unpaid');
INSERT INTO Status (Status) VALUES ('Paid');
INSERT INTO Status (Status) VALUES ('Shipped');
INSERT INTO Status (Status) VALUES ('Completed');
INSERT INTO Status (Status) VALUES ('Cancelled');
INSERT INTO Templates (TemplateName, TemplateAddress) VALUES ('Order shipped', 'order_shipped.htm');
INSERT INTO Triggers (Status, Template, Active) VALUES ('Shipped', 'Order shipped', false);
INSERT INTO Method (PaymentMethod) VALUES ('Credit card');
INSERT INTO Method (PaymentMethod) VALUES ('PayPal');
INSERT INTO Method (PaymentMethod) VALUES ('Bank transfer');
INSERT INTO Method (PaymentMethod) VALUES ('Cheque');
INSERT INTO Email ("From", Plaintext) VALUES ('you@example.com', false);
INSERT INTO Proxy (Port) VALUES (NULL);
)sql";

// Writes the four order and line tables around the shared column lists, each followed by its
// index, then appends the rest. The order of the tables is the one StoreTableNames repeats, so a
// table added here belongs there too.
std::string BuildSchema() {
  // Each raw string begins with the line break after its opening parenthesis. Dropping that
  // character avoids an empty line, as the text in front already ends in a line break.
  const auto columns = [](std::string_view list) { return std::string(list.substr(1)); };
  std::string text = "\nCREATE TABLE Orders Level 4 (\n" + columns(kOrderColumns) + ");\n";
  text += "CREATE INDEX ByAccount ON Orders (Username, ShopperID);\n";
  text += "CREATE TABLE Items Level 5 (\n" + columns(kItemColumns) + ");\n";
  text += "CREATE INDEX ByShopper ON Items (ShopperID);\n";
  text += "CREATE TABLE OrdersArchve Level 5 (\n" + columns(kOrderColumns) + ");\n";
  text += "CREATE INDEX ByAccount ON OrdersArchve (Username, ShopperID);\n";
  text += "CREATE TABLE ItemsArchive Level 5 (\n" + columns(kItemColumns) + ");\n";
  text += "CREATE INDEX ByShopper ON ItemsArchive (ShopperID);\n";
  // This last part also inserts the first rows. Its version 4.8 and its sender address are written
  // out as literals that repeat kStoreVersion and kPlaceholderSender, so a change to one of those
  // must be made in both places.
  return text + columns(kOtherTables);
}

const std::string& Schema() {
  static const std::string schema = BuildSchema();
  return schema;
}

// ----- The report explorer's seed rows: one folder with the order list and
// our invoice, for the orders of the view and for the current order. The
// layouts are the report layout text (app/ReportLayout.h); the explorer's tests
// check that they read back as the program's own layouts.
constexpr int32_t kSeedFolderId = 1;
// A constant and not the clock, so the seed rows do not depend on the day the store is built. The
// whole number stands for midnight.
constexpr qlb::TDateTime kSeedModified = 46370.0;  // 2026-12-14
constexpr std::string_view kSeedFolders = R"sql(
INSERT INTO RepFolders (Name, ParentId) VALUES ('Orders', -1);
)sql";
// Shared by the two invoice layouts, which therefore list the same columns.
constexpr std::string_view kInvoiceColumns =
    "Column\tQty\tQty\t35\r\nColumn\tProductCode\tCode\t80\r\nColumn\tProduct\tProduct\t250\r\n"
    "Column\tPrice\tPrice\t75\r\nColumn\tAmount\tAmount\t80\r\n";
struct TSeedReport {
  const char* Name;
  std::string Layout;
};
// The fields of a layout line are separated by tabs and the lines end in CR LF. The two invoices
// differ just in their name and their Orders line, View against Current.
std::vector<TSeedReport> SeedReports() {
  const std::string head = "Kestrix report layout 1\r\n";
  return {
      {"Order list", head + "Kind\tOrderList\r\nOrders\tView\r\nTitle\tList selected orders\r\n"
                            "Column\tShopperID\tID\t45\r\nColumn\tInvoice_date\tDate\t62\r\n"
                            "Column\tInvoice_name\tName\t108\r\nColumn\tInvoice_email\tEmail address\t125\r\n"
                            "Column\tPayment_method\tPayment method\t75\r\nColumn\tTotal\tTotal\t55\r\n"
                            "Column\tStatus\tStatus\t70\r\n"},
      {"Invoice", head + "Kind\tInvoice\r\nOrders\tView\r\nTitle\tInvoice\r\n" + std::string(kInvoiceColumns)},
      {"Invoice (current order)",
       head + "Kind\tInvoice\r\nOrders\tCurrent\r\nTitle\tInvoice\r\n" + std::string(kInvoiceColumns)},
  };
}

// Needs a database component already set up under databaseName and the RepReports table in place.
// Setting fields spares the layouts, full of tabs and line breaks, from being quoted as SQL.
// RecordId is left to its autoinc column.
void InsertSeedReports(const std::string& databaseName) {
  qlb::data::TQlbTable reports(nullptr);
  reports.SetDatabaseName(databaseName);
  reports.SetTableName("RepReports");
  reports.Open();
  for (const TSeedReport& report : SeedReports()) {
    reports.Append();
    reports.FieldByName("FolderId")->SetAsInteger(kSeedFolderId);
    reports.FieldByName("Name")->SetAsString(report.Name);
    // Size is the length of the layout in bytes, taken from the same string that goes into
    // Template.
    reports.FieldByName("Size")->SetAsInteger(static_cast<int32_t>(report.Layout.size()));
    reports.FieldByName("Template")->SetAsString(report.Layout);
    reports.FieldByName("ItemType")->SetAsInteger(1);
    reports.FieldByName("Modified")->SetAsDateTime(kSeedModified);
    reports.FieldByName("Deleted")->SetAsBoolean(false);
    reports.Post();
  }
  reports.Close();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

const std::vector<std::string>& StoreTableNames() {
  static const std::vector<std::string> names = {"Orders", "Items", "OrdersArchve", "ItemsArchive", "Users",
                                                 "Status", "Triggers", "Global", "Method", "Templates",
                                                 "Email", "Proxy", "RepFolders", "RepReports"};
  return names;
}


// Cuts at a semicolon that ends a line or the text, so one inside a line stays in its statement:
// "A;B;\nC" gives "A;B" and "C". Quotes are not looked at, so a string literal in the schema must
// not have a semicolon at a line end.
std::vector<std::string> SplitStatements(std::string_view text) {
  std::vector<std::string> statements;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    // The test for the end of the text comes first, so that text[i + 1] is not read past it.
    const bool end = text[i] == ';' && (i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r');
    if (!end) {
      current += text[i];
      // The last character falls through to the trimming, so a final statement without a semicolon
      // is kept as well.
      if (i + 1 < text.size()) continue;
    }
    size_t first = 0;
    while (first < current.size() && IsBlank(current[first])) ++first;
    size_t last = current.size();
    while (last > first && IsBlank(current[last - 1])) --last;
    // What is blank after trimming is dropped, such as the line break behind the last semicolon.
    if (last > first) statements.push_back(current.substr(first, last - first));
    current.clear();
  }
  return statements;
}

void CreateOrderStore(const std::string& path) {
  // Checked before anything is created, so a store already at this path is left as it was.
  if (std::filesystem::exists(path)) throw std::runtime_error("The store already exists: " + path);
  if (!qlb::TvrCompoundFileIntf::CreateCompoundFile(path)) throw std::runtime_error("Cannot create " + path);
  qlb::data::TQlbDatabase database(nullptr);
  // The seed reports' table looks the database up by this name, so it must equal the one passed to
  // InsertSeedReports below.
  database.SetDatabaseName("KestrixStore");
  database.SetLocation(path);
  for (const std::string& statement : SplitStatements(Schema())) database.ExecSQL(statement);
  for (const std::string& statement : SplitStatements(kSeedFolders)) database.ExecSQL(statement);
  InsertSeedReports("KestrixStore");
  database.Close();
}

}  // namespace kestrix
