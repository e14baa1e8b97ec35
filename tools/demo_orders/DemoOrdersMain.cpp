// Fills a program folder's order store with sample orders and their lines,
// the same ones for the same count, for demonstrations and screenshots.
//   kestrix_demo_orders <program folder> [orders=40] [shipped store]
// A folder without db/Kestrix.qlbd gets a copy of the shipped store first (by
// default shipped/db/Kestrix.qlbd beside this executable). The orders follow
// the store's last ShopperID; the last ten are new. A store without e-mail
// templates gets one, "Order shipped" (email/shipped.htm), so the e-mail
// window has a page to show.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "api/QlbEng.h"
#include "app/store/OrderStore.h"
#include "data/QlbDataSet.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tools/demo_orders/DemoOrders.h"

namespace {

namespace fs = std::filesystem;

// One number fixes the whole run: the shared generator's engine starts from it and the tool's own
// engine from the next number up, so changing it changes every drawn value.
constexpr uint64_t kSeed = 45;
// The orders fall in the ninety days up to 2026-12-11 (days since 1899-12-30).
constexpr int kLastDay = 46367;
// The first order falls just short of this span: with 40 orders it lies 39 * 90 / 40 = 87 days
// before the last day, which is 46280.
constexpr int kSpanDays = 90;
// Counted from the end of the run, so a run of ten orders or fewer has nothing but new ones.
constexpr int kNewOrders = 10;

struct TPlace {
  const char* Street;
  const char* Town;
  const char* Zip;
  const char* Country;
};

const TPlace kPlaces[] = {
    {"12 Harbour Road", "Portsmouth", "PO1 3AX", "United Kingdom"},
    {"Storgatan 7", "Uppsala", "753 20", "Sweden"},
    {"48 Elm Street", "Springfield", "62704", "United States"},
    {"Rue des Lilas 3", "Lyon", "69003", "France"},
    {"Hauptstrasse 21", "Freiburg", "79098", "Germany"},
    {"9 Wattle Avenue", "Ballarat", "3350", "Australia"},
    {"Keizersgracht 118", "Amsterdam", "1015 CW", "Netherlands"},
    {"230 Maple Drive", "Guelph", "N1H 6J2", "Canada"},
};
const char* const kNames[] = {"Anna Berg", "Carl Dahl", "Eva Fors", "Gustav Holm", "Ida Jansson",
                              "Karl Lund", "Maja Nyberg", "Nora Lindgren", "Petra Sandell", "Tor Udd"};
// The three empty entries leave about half of the orders without a company.
const char* const kCompanies[] = {"", "", "", "Northwind Crafts", "Blue Door Cafe", "Lindqvist & Son"};
const char* const kUnits[] = {"pcs", "box", "pack"};

constexpr const char* kShippedTemplate =
    "<#Config subject=\"Your order has shipped\">"
    "<html><body><h2>Thank you for your order, <#Invoice_name>!</h2>"
    "<p>Order <#ShopperID> of <#Date> left our warehouse today and is on its way to:</p>"
    "<p><#Ship_name><br><#Ship_address1><br><#Ship_zip> <#Ship_address2><br><#Ship_country></p>"
    "<table border=\"1\" cellpadding=\"4\"><tr><th>Qty</th><th>Code</th><th>Product</th><th>Price</th>"
    "<th>Amount</th></tr><#Items></table>"
    "<p>Shipping: <#Shipping><br><b>Total: <#Total></b></p><p>Kind regards,<br>The order desk</p></body></html>";

// Finds the program through Linux's link to the running executable, so the default shipped store
// is found from whatever folder the tool is started in. If the link can't be read, the current
// folder stands in.
fs::path ExecutableFolder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : self.parent_path();
}

// Needs a store that already holds the tables Orders, Items and Templates; main puts one in place
// first. The template is written before the transaction starts, the orders and their lines inside
// it. Errors are left to main, which reports them.
void FillOrders(const fs::path& folder, int count) {
  const fs::path store = folder / kestrix::kStoreFileName;
  qlb::data::TQlbDatabase database(nullptr);
  database.SetDatabaseName("DemoStore");
  database.SetLocation(store.string());
  qlb::data::TQlbTable orders(nullptr);
  orders.SetDatabaseName("DemoStore");
  orders.SetTableName("Orders");
  orders.Open();
  qlb::data::TQlbTable items(nullptr);
  items.SetDatabaseName("DemoStore");
  items.SetTableName("Items");
  items.Open();
  // The scan takes the highest ShopperID whatever order the records come in. An empty table starts
  // at 1001, and a highest number of 1040 gives 1041.
  int firstId = 1001;
  for (orders.First(); !orders.Eof(); orders.Next()) {
    firstId = std::max(firstId, orders.FieldByName("ShopperID")->AsInteger() + 1);
  }

  qlb::data::TQlbTable templates(nullptr);
  templates.SetDatabaseName("DemoStore");
  templates.SetTableName("Templates");
  templates.Open();
  templates.First();
  // At the end right after First means the table is empty. A store with a template of its own
  // keeps its records, and no page is written.
  if (templates.Eof()) {
    const fs::path page = folder / "email" / "shipped.htm";
    fs::create_directories(page.parent_path());
    std::ofstream(page, std::ios::binary) << kShippedTemplate;
    templates.Append();
    templates.FieldByName("TemplateName")->SetAsString("Order shipped");
    templates.FieldByName("TemplateAddress")->SetAsString("shipped.htm");
    templates.Post();
  }
  templates.Close();

  // Only MakeOrder and MakeItem draw from the first engine. The second still steers it, since it
  // picks the number of lines and so how often MakeItem is called: a new draw placed ahead of that
  // one changes the items and all later orders too.
  std::mt19937_64 random(kSeed);
  std::mt19937_64 extra(kSeed + 1);
  database.StartTransaction();
  for (int n = 0; n < count; ++n) {
    const int id = firstId + n;
    // Only Username and Method are used from this order; the other fields are replaced by values
    // made below.
    const kestrix::demo::TOrder order = kestrix::demo::MakeOrder(random, id);
    // Names of the demo's own: the shared generator's are the benchmark's.
    const std::string name = kNames[extra() % std::size(kNames)];
    std::string email;
    for (const char c : name) email += c == ' ' ? '.' : static_cast<char>(std::tolower(c));
    email += "@example.com";
    const TPlace& place = kPlaces[extra() % std::size(kPlaces)];
    const char* company = kCompanies[extra() % std::size(kCompanies)];
    // Adding 1000000 and cutting the first digit keeps leading zeros: a draw of 42 gives 1000042,
    // then "000042".
    const std::string phone = "+1 555 " + std::to_string(1000000 + extra() % 9000000).substr(1);
    // Days never go backwards as the numbers rise, and the last order lands exactly on the last
    // day.
    const int day = kLastDay - (count - 1 - n) * kSpanDays / std::max(count, 1);
    // A fraction of a day between 8:00 and 19:59: 480 minutes plus a draw of 240 is 720 / 1440 =
    // 0.5, noon.
    const double time = static_cast<double>(8 * 60 + extra() % (12 * 60)) / (24 * 60);
    const bool isNew = n >= count - kNewOrders;
    // New orders skip the draw, so the engine's later values depend on where the new ones begin.
    // Runs of 40 and 50 orders therefore part at the 31st at the latest.
    const std::string status = isNew || extra() % 4 == 0 ? "Unpaid" : "Completed";
    const double shipping = extra() % 3 == 0 ? 0.0 : 4.95;

    const int lines = 1 + static_cast<int>(extra() % 4);
    // Summed from shipping and the line amounts, so the stored Total agrees with the order's
    // lines. This is why the lines are posted before their order.
    double total = shipping;
    for (int k = 0; k < lines; ++k) {
      const kestrix::demo::TItem item = kestrix::demo::MakeItem(random);
      items.Append();
      items.FieldByName("ShopperID")->SetAsInteger(id);
      items.FieldByName("Invoice_date")->SetAsDateTime(day);
      items.FieldByName("Qty")->SetAsInteger(item.Qty);
      items.FieldByName("ProductCode")->SetAsString(item.Code);
      items.FieldByName("Product")->SetAsString(item.Product);
      items.FieldByName("Units")->SetAsString(kUnits[extra() % std::size(kUnits)]);
      items.FieldByName("Price")->SetAsFloat(item.Price);
      items.FieldByName("Amount")->SetAsFloat(item.Price * item.Qty);
      items.Post();
      total += item.Price * item.Qty;
    }

    orders.Append();
    orders.FieldByName("ShopperID")->SetAsInteger(id);
    orders.FieldByName("Username")->SetAsString(order.Username);
    orders.FieldByName("Invoice_date")->SetAsDateTime(day);
    orders.FieldByName("Invoice_time")->SetAsDateTime(time);
    // Both addresses get the same values; the e-mail exists for the invoice only.
    for (const char* prefix : {"Invoice_", "Ship_"}) {
      const std::string p = prefix;
      orders.FieldByName(p + "name")->SetAsString(name);
      orders.FieldByName(p + "company")->SetAsString(company);
      orders.FieldByName(p + "address1")->SetAsString(place.Street);
      orders.FieldByName(p + "address2")->SetAsString(place.Town);
      orders.FieldByName(p + "zip")->SetAsString(place.Zip);
      orders.FieldByName(p + "country")->SetAsString(place.Country);
      orders.FieldByName(p + "tel")->SetAsString(phone);
    }
    orders.FieldByName("Invoice_email")->SetAsString(email);
    orders.FieldByName("Payment_method")->SetAsString(order.Method);
    orders.FieldByName("Payment_currency")->SetAsString("USD");
    orders.FieldByName("Shipping")->SetAsFloat(shipping);
    orders.FieldByName("Total")->SetAsFloat(total);
    orders.FieldByName("Status")->SetAsString(status);
    orders.FieldByName("New")->SetAsBoolean(isNew);
    orders.Post();
  }
  // Orders and lines are committed together, while both tables are still open.
  database.Commit();
  items.Close();
  orders.Close();
  database.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s <program folder> [orders] [shipped store]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 40;
  const fs::path shipped = argc > 3 ? fs::path(argv[3]) : ExecutableFolder() / "shipped" / kestrix::kStoreFileName;
  // Zero is allowed and prepares the store without adding orders. The upper limit also keeps the
  // day calculation, count times 90, well inside an int.
  if (count < 0 || count > 1000000) {
    std::fprintf(stderr, "kestrix_demo_orders: the count of orders must be 0 to 1000000\n");
    return 2;
  }
  try {
    // These three stay alive until FillOrders has closed its tables and database, and are released
    // in reverse order.
    qlb::TScriptModuleUse script;
    qlb::TSqlModuleUse sql;
    qlb::QlbEng::TEngineApiUse api;
    const fs::path store = folder / kestrix::kStoreFileName;
    // An existing store is never replaced; a second run adds its orders after those already there.
    if (!fs::exists(store)) {
      fs::create_directories(store.parent_path());
      fs::copy_file(shipped, store);
    }
    FillOrders(folder, count);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrix_demo_orders: %s\n", e.what());
    return 1;
  }
  return 0;
}
