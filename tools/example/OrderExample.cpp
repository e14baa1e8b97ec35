// An example of the dataset components from start to end, as a program would
// use them: a database component on a new single-file database, the tables
// Orders and Lines made from field and index definitions, the shop's
// delimited download moved into them by the batch move component, a query
// with parameters, and a walk over the orders with each order's lines as its
// detail. It prints what it counted and each order's lines (the CTest
// compares the output).
//
// Usage: qlb_example [folder]
// The folder is made and must be new or empty; without one the example works
// in a private temporary folder and removes it afterwards.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/QlbEng.h"
#include "data/QlbBatchMove.h"
#include "data/QlbDataSet.h"
#include "data/QlbQuery.h"
#include "foundation/vrCompoundFile.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformTempDir.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace {

using namespace qlb::data;

// The download as the shop sends it: ";" between values, every value in
// double quotes (a quote inside a value doubled), lines ending in CR LF.
// Orders: order number, customer, total.
constexpr const char* kOrdersFile =
    "\"1\";\"Berg\";\"42.50\"\r\n"
    "\"2\";\"Lind\";\"12.00\"\r\n"
    "\"3\";\"Berg\";\"96.75\"\r\n"
    "\"4\";\"Berg\";\"18.00\"\r\n"
    "\"5\";\"Holm\";\"63.50\"\r\n";

// Lines: order number, line number, article, title, quantity, price.
constexpr const char* kLinesFile =
    "\"1\";\"1\";\"A-17\";\"Pen\";\"5\";\"1.50\"\r\n"
    "\"1\";\"2\";\"B-02\";\"Paper\";\"4\";\"5.00\"\r\n"
    "\"1\";\"3\";\"C-30\";\"Stapler\";\"1\";\"15.00\"\r\n"
    "\"2\";\"1\";\"D-11\";\"Folder\";\"3\";\"2.50\"\r\n"
    "\"2\";\"2\";\"A-17\";\"Pen\";\"3\";\"1.50\"\r\n"
    "\"3\";\"1\";\"E-05\";\"Lamp\";\"1\";\"39.00\"\r\n"
    "\"3\";\"2\";\"F-12\";\"Bulb\";\"2\";\"4.25\"\r\n"
    "\"3\";\"3\";\"B-02\";\"Paper\";\"8\";\"5.00\"\r\n"
    "\"3\";\"4\";\"G-40\";\"Tape\";\"5\";\"1.85\"\r\n"
    "\"4\";\"1\";\"C-31\";\"Staples\";\"6\";\"3.00\"\r\n"
    "\"5\";\"1\";\"H-01\";\"Cushion; grey\";\"1\";\"49.00\"\r\n"
    "\"5\";\"2\";\"K-07\";\"Pen \"\"Gel\"\"\";\"5\";\"2.90\"\r\n";

struct TColumn {
  const char* Name;
  TQlbDataType Type;
  int32_t Size;
};

const std::vector<TColumn> kOrderColumns = {
    {"OrderNo", dtInteger, 0}, {"Customer", dtString, 20}, {"Total", dtFloat, 0}};
const std::vector<TColumn> kLineColumns = {{"OrderNo", dtInteger, 0}, {"LineNo", dtInteger, 0},
                                           {"Article", dtString, 12}, {"Title", dtString, 40},
                                           {"Quantity", dtInteger, 0}, {"Price", dtFloat, 0}};

void WriteTextFile(const std::filesystem::path& path, const char* text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("Cannot write " + path.string());
}

// Creates the table from its columns and one index, and opens it in that
// index's order.
void CreateTable(TQlbTable& table, const std::string& tableName, const std::vector<TColumn>& columns,
                 const std::string& indexName, const std::string& indexFields) {
  table.SetDatabaseName("Shop");
  table.SetTableName(tableName);
  for (const TColumn& column : columns) {
    TQlbFieldDef& def = *table.FieldDefsQlb().AddFieldDef();
    def.SetName(column.Name);
    def.SetDataTypeQlb(column.Type);
    if (column.Size != 0) def.SetSize(column.Size);
  }
  table.IndexDefs().Add(indexName, indexFields, 0);
  table.CreateTable();
  table.SetIndexName(indexName);
  table.Open();
}

// Moves a downloaded file into the table: file column n into the table's
// n-th column, every record appended.
void Import(TQlbTable& table, const std::filesystem::path& file, const std::vector<TColumn>& columns) {
  TQlbBatchMove move(nullptr);
  move.SetQlbDataSet(&table);
  move.FileName = file.string();
  move.FileType = tffSDF;
  move.Separator = ';';
  move.Quote = '"';
  move.Direction = bmdImport;
  move.Mode = tbmAppend;
  for (size_t i = 0; i < columns.size(); ++i) {
    move.Mappings().Add(std::string(columns[i].Name) + "=$" + std::to_string(i + 1));
  }
  move.Execute();
  if (move.FailedCount != 0) throw std::runtime_error("Records of " + file.string() + " were not imported");
}

int32_t CountRecords(TDataSet& dataSet) {
  int32_t count = 0;
  for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) ++count;
  return count;
}

void RunQuery(TQlbQuery& query, const std::string& customer, double minimum) {
  query.Close();
  query.ParamByName("Customer")->SetAsString(customer);
  query.ParamByName("Minimum")->SetAsFloat(minimum);
  query.Open();
  std::printf("query rows: %d (customer %s, total above %.2f)\n", CountRecords(query), customer.c_str(), minimum);
  for (query.First(); !query.Eof(); query.Next()) {
    std::printf("  order %d: %.2f\n", query.FieldByName("OrderNo")->AsInteger(),
                query.FieldByName("Total")->AsFloat());
  }
}

void RunExample(const std::filesystem::path& folder) {
  qlb::TScriptModuleUse script;
  qlb::TSqlModuleUse sql;
  qlb::QlbEng::TEngineApiUse api;

  const std::filesystem::path databaseFile = folder / "shop.qlbd";
  if (!qlb::TvrCompoundFileIntf::CreateCompoundFile(databaseFile.string())) {
    throw std::runtime_error("Cannot create " + databaseFile.string());
  }
  TQlbDatabase database(nullptr);
  database.SetDatabaseName("Shop");
  database.SetLocation(databaseFile.string());
  database.SetConnected(true);

  TQlbTable orders(nullptr);
  CreateTable(orders, "Orders", kOrderColumns, "ByOrderNo", "OrderNo");
  TQlbTable lines(nullptr);
  CreateTable(lines, "Lines", kLineColumns, "ByOrder", "OrderNo;LineNo");

  WriteTextFile(folder / "orders.txt", kOrdersFile);
  WriteTextFile(folder / "lines.txt", kLinesFile);
  Import(orders, folder / "orders.txt", kOrderColumns);
  Import(lines, folder / "lines.txt", kLineColumns);
  std::printf("orders: %d\n", CountRecords(orders));
  std::printf("lines: %d\n", CountRecords(lines));

  // The parameters are made from the SQL text; each run only sets values.
  TQlbQuery query(nullptr);
  query.SetDatabaseName("Shop");
  query.SetSQLText("SELECT OrderNo, Total FROM Orders WHERE Customer = :Customer AND Total > :Minimum "
                   "ORDER BY OrderNo");
  query.Prepare();
  RunQuery(query, "Berg", 40);
  RunQuery(query, "Lind", 0);
  query.Close();
  query.Unprepare();

  // The lines follow the current order: the detail shows only the lines
  // whose OrderNo is the order's.
  TDataSource orderSource(nullptr);
  orderSource.SetDataSet(&orders);
  lines.Close();
  lines.SetMasterSource(&orderSource);
  lines.SetMasterFields("OrderNo");
  lines.Open();
  for (orders.First(); !orders.Eof(); orders.Next()) {
    std::string listing;
    int32_t count = 0;
    double amount = 0;
    for (lines.First(); !lines.Eof(); lines.Next()) {
      const int32_t quantity = lines.FieldByName("Quantity")->AsInteger();
      const double price = lines.FieldByName("Price")->AsFloat();
      char line[100];
      std::snprintf(line, sizeof line, "  line %d: %s, %d x %.2f\n", lines.FieldByName("LineNo")->AsInteger(),
                    lines.FieldByName("Title")->AsString().c_str(), quantity, price);
      listing += line;
      ++count;
      amount += quantity * price;
    }
    std::printf("lines of order %d: %d, amount %.2f of %.2f\n%s", orders.FieldByName("OrderNo")->AsInteger(), count,
                amount, orders.FieldByName("Total")->AsFloat(), listing.c_str());
  }
  lines.Close();
  lines.SetMasterSource(nullptr);
  orders.Close();
  database.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [folder]\n", argv[0]);
    return 2;
  }
  std::filesystem::path folder;
  const bool temporary = argc < 2;
  try {
    if (temporary) {
      const std::string name = qlb::platform::MakePrivateTempDirectory("qlbexample");
      if (name.empty()) throw std::runtime_error("Cannot make a temporary folder");
      folder = qlb::platform::ToDiskPath(name);
    } else {
      folder = argv[1];
      std::filesystem::create_directories(folder);
      if (!std::filesystem::is_empty(folder)) throw std::runtime_error(folder.string() + " is not empty");
    }
    RunExample(folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    if (temporary && !folder.empty()) std::filesystem::remove_all(folder);
    return 1;
  }
  if (temporary) std::filesystem::remove_all(folder);
  return 0;
}
