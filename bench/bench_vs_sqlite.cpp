// The engine beside SQLite on the same work: an order table of 20 columns
// (integers, texts of 10 to 60 characters, two dates, an amount) with two
// secondary indexes (customer number, e-mail), filled with the same 100,000
// generated orders. Four measurements on each side: appending every order in
// one transaction, 100,000 lookups by customer number, a full scan summing the
// amounts, and closing, reopening and counting. Each is reported as records
// per second (items_per_second), with a table of both engines and their ratio
// at the end. SQLite runs through its C API with its defaults (rollback
// journal, prepared statements); it is a yardstick here and nothing else.
//
// The engine side works on a single-file database (".qlbd"): a registered
// local session opens the container, its table creator makes the order table
// and OpenTable puts it in a slot; the two indexes are made through the
// relation's CreateIndexFile. Two engine paths are measured:
//   EngineAccessor: a record accessor of the session (Insert, SetFieldAsKind
//     and SetFieldAsAnsiString, Post; FindKeyText on the customer index;
//     First/Next; RecordCount), the way the engine API's cursors work;
//   EngineTableDirect: the table's relation operations directly (InitRecord, the
//     column setters, AppendRecord; FindRecordByKey and ReadRecord; ReadRecord
//     over the record numbers; GetRecordCount), which shows what the accessor
//     layer costs on top.
// Appends run inside the session's transaction (StartTransaction, then
// EndTransaction committing): every change is logged ahead and the table's
// files are written after each change, as a transaction of the engine does.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/QlbServices.h"
#include "foundation/QlbSession.h"
#include "foundation/vrCompoundFile.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"

namespace {

using namespace qlb;

constexpr int32_t kRecordCount = 100'000;
constexpr int32_t kLookupCount = 100'000;
constexpr int32_t kCustomerCount = 40'000;
constexpr uint64_t kSeed = 20'240'501;

// ---------------------------------------------------------------------------
// The orders, generated once from a fixed seed.

struct Order {
  int32_t OrderNo;
  int32_t CustomerNo;
  int32_t OrderDate;  // packed: year << 9 | month << 5 | day
  int32_t ShipDate;
  std::string OrderDateText;  // "YYYY-MM-DD"
  std::string ShipDateText;
  std::string Status, FirstName, LastName, Email, Phone, Street, City, Zip, Country, Company, Payment, Shipping;
  int32_t ItemCount;
  double Total;
  std::string Notes, Reference;
  // The text columns in the engine's 8-bit code page, by column number.
  std::array<std::string, 21> AnsiText;
};

// Column numbers (1-based) and the table's layout.
enum : int32_t {
  kOrderNo = 1, kCustomerNo, kOrderDate, kShipDate, kStatus, kFirstName, kLastName, kEmail, kPhone, kStreet,
  kCity, kZip, kCountry, kCompany, kPayment, kShipping, kItemCount, kTotal, kNotes, kReference
};

struct ColumnSpec {
  const char* Name;
  uint16_t Type;
  int32_t Size;  // characters of a text column, decimals of a Float
};

const std::array<ColumnSpec, 20> kColumns = {{
    {"OrderNo", kColumnLongInt, 0},    {"CustomerNo", kColumnLongInt, 0}, {"OrderDate", kColumnDate, 0},
    {"ShipDate", kColumnDate, 0},      {"Status", kColumnString, 12},     {"FirstName", kColumnString, 20},
    {"LastName", kColumnString, 30},   {"Email", kColumnString, 60},      {"Phone", kColumnString, 20},
    {"Street", kColumnString, 40},     {"City", kColumnString, 30},       {"Zip", kColumnString, 10},
    {"Country", kColumnString, 30},    {"Company", kColumnString, 40},    {"Payment", kColumnString, 20},
    {"Shipping", kColumnString, 20},   {"ItemCount", kColumnLongInt, 0},  {"Total", kColumnFloat, 2},
    {"Notes", kColumnString, 60},      {"Reference", kColumnString, 24},
}};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int32_t& y, int32_t& m, int32_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int32_t>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

void MakeDate(int64_t days, int32_t& packed, std::string& text) {
  int32_t y, m, d;
  CivilFromDays(days, y, m, d);
  packed = (y << 9) | (m << 5) | d;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", y, m, d);
  text = buffer;
}

// The stored texts are Windows-1252; the generator's few non-ASCII letters
// arrive as UTF-8 and go in converted, so that both engines keep the same
// characters.
std::string Ansi(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b == 0xC3 && i + 1 < utf8.size()) {
      out += static_cast<char>(0x40 + static_cast<unsigned char>(utf8[++i]));
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

class OrderGenerator {
 public:
  explicit OrderGenerator(uint64_t seed) : rng_(seed) {}

  Order Make(int32_t orderNo) {
    static const char* const kFirst[] = {"Anna", "Bernhard", "Clara", "Dominik", "Elisabeth", "Friedrich",
                                         "Greta", "Heinrich", "Ingrid", "Johannes", "Katharina", "Ludwig",
                                         "Margarete", "Nikolaus", "Ottilie", "Paul", "Rosalind", "Sebastian"};
    static const char* const kLast[] = {"Abernathy", "Baumgartner", "Castellano", "Dufresne", "Eichhorn",
                                        "Fitzgerald", "Grünewald", "Hollingsworth", "Iwanowski", "Jankowski",
                                        "Kowalczyk", "Lindqvist", "Montgomery", "Nakamura", "Oppenheimer",
                                        "Pemberton", "Quintero", "Rasmussen", "Schuhmacher", "Thornbury"};
    static const char* const kCities[] = {"Aberdeen", "Bratislava", "Copenhagen", "Dortmund", "Eindhoven",
                                          "Frankfurt am Main", "Gothenburg", "Heidelberg", "Innsbruck",
                                          "Johannesburg", "Kaiserslautern", "Ljubljana", "Mönchengladbach"};
    static const char* const kStreets[] = {"Lindenstraße", "Market Street", "Rue de la République",
                                           "Kastanienallee", "Church Lane", "Via Giuseppe Garibaldi",
                                           "Am Hauptbahnhof", "Station Road", "Schillerplatz"};
    static const char* const kCountries[] = {"Germany", "Austria", "Switzerland", "United Kingdom",
                                             "Netherlands", "Denmark", "Sweden", "United States of America"};
    static const char* const kStatusNames[] = {"New", "Paid", "Shipped", "Cancelled", "Returned", "On hold"};
    static const char* const kPaymentNames[] = {"Credit card", "Bank transfer", "Cash on delivery", "Invoice"};
    static const char* const kShippingNames[] = {"Standard parcel", "Express", "Freight", "Pick-up"};
    static const char* const kWords[] = {"please", "deliver", "before", "noon", "ring", "twice", "leave",
                                         "with", "neighbour", "gift", "wrap", "fragile", "invoice", "separate",
                                         "call", "on", "arrival", "back", "door", "thanks"};
    Order o;
    o.OrderNo = orderNo;
    o.CustomerNo = 1 + static_cast<int32_t>(Below(kCustomerCount));
    // The customer's own name and e-mail follow from the customer number.
    const int32_t c = o.CustomerNo;
    o.FirstName = Pick(kFirst, c);
    o.LastName = Pick(kLast, c / 7);
    o.Email = Lower(o.FirstName) + "." + Lower(o.LastName) + std::to_string(c) + "@mail-" +
              std::to_string(c % 97) + ".example.com";
    const int64_t day = 17897 + static_cast<int64_t>(Below(6 * 365));  // 2019-01-01 onwards
    MakeDate(day, o.OrderDate, o.OrderDateText);
    MakeDate(day + static_cast<int64_t>(Below(11)), o.ShipDate, o.ShipDateText);
    o.Status = Pick(kStatusNames, Below(6));
    o.Phone = "+49 " + std::to_string(100 + Below(900)) + " " + std::to_string(1'000'000 + Below(9'000'000));
    o.Street = std::string(Pick(kStreets, Below(9))) + " " + std::to_string(1 + Below(250));
    o.City = Pick(kCities, Below(13));
    o.Zip = std::to_string(10'000'000 + Below(90'000'000)).substr(0, 5 + Below(5));
    o.Country = Pick(kCountries, Below(8));
    o.Company = Below(3) == 0 ? std::string() : std::string(Pick(kLast, Below(20))) + " & Partners Trading GmbH";
    o.Payment = Pick(kPaymentNames, Below(4));
    o.Shipping = Pick(kShippingNames, Below(4));
    o.ItemCount = 1 + static_cast<int32_t>(Below(20));
    o.Total = static_cast<double>(100 + Below(2'000'000)) / 100.0;
    const uint64_t words = 2 + Below(8);
    for (uint64_t i = 0; i < words; ++i) {
      if (!o.Notes.empty()) o.Notes += ' ';
      o.Notes += Pick(kWords, Below(20));
    }
    o.Reference = "REF-" + std::to_string(orderNo) + "-" + std::to_string(Below(1'000'000'000));
    const std::string* texts[] = {&o.Status,  &o.FirstName, &o.LastName, &o.Email,   &o.Phone,
                                  &o.Street,  &o.City,      &o.Zip,      &o.Country, &o.Company,
                                  &o.Payment, &o.Shipping};
    for (int32_t i = 0; i < 12; ++i) o.AnsiText[static_cast<size_t>(kStatus + i)] = Ansi(*texts[i]);
    o.AnsiText[kNotes] = Ansi(o.Notes);
    o.AnsiText[kReference] = Ansi(o.Reference);
    return o;
  }

  uint64_t Below(uint64_t n) { return rng_() % n; }

 private:
  template <size_t N>
  static const char* Pick(const char* const (&items)[N], uint64_t i) {
    return items[i % N];
  }
  static std::string Lower(std::string s) {
    for (char& ch : s) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return s;
  }

  std::mt19937_64 rng_;
};

struct Workload {
  std::vector<Order> Orders;
  std::vector<int32_t> LookupKeys;  // customer numbers that have orders
};

const Workload& Work() {
  static const Workload work = [] {
    Workload w;
    OrderGenerator gen(kSeed);
    w.Orders.reserve(kRecordCount);
    for (int32_t i = 1; i <= kRecordCount; ++i) w.Orders.push_back(gen.Make(i));
    w.LookupKeys.reserve(kLookupCount);
    for (int32_t i = 0; i < kLookupCount; ++i) {
      w.LookupKeys.push_back(w.Orders[gen.Below(kRecordCount)].CustomerNo);
    }
    return w;
  }();
  return work;
}

// ---------------------------------------------------------------------------
// Where the files go, and the checks both engines must agree on.

std::string& Folder() {
  static std::string folder;
  return folder;
}

struct Checks {
  int64_t LookupOrderNoSum = 0;
  double ScanTotal = 0;
  int32_t Count = 0;
};
Checks& SqliteChecks() {
  static Checks c;
  return c;
}
Checks& EngineChecks() {
  static Checks c;
  return c;
}
Checks& AccessorChecks() {
  static Checks c;
  return c;
}

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// ---------------------------------------------------------------------------
// SQLite.

class SqliteDb {
 public:
  explicit SqliteDb(const std::string& path) {
    Require(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK,
            "sqlite open " + path);
  }
  ~SqliteDb() { sqlite3_close(db_); }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  void Exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    Require(rc == SQLITE_OK, std::string("sqlite: ") + sql + ": " + text);
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    Require(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK,
            std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
    return statement;
  }
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

std::string SqlitePath(const char* name) { return Folder() + "/" + name + ".sqlite"; }

void SqliteCreateSchema(SqliteDb& db) {
  db.Exec(
      "CREATE TABLE Orders(OrderNo INTEGER NOT NULL, CustomerNo INTEGER NOT NULL, OrderDate TEXT, "
      "ShipDate TEXT, Status TEXT, FirstName TEXT, LastName TEXT, Email TEXT, Phone TEXT, Street TEXT, "
      "City TEXT, Zip TEXT, Country TEXT, Company TEXT, Payment TEXT, Shipping TEXT, ItemCount INTEGER, "
      "Total REAL, Notes TEXT, Reference TEXT)");
  db.Exec("CREATE INDEX ByCustomer ON Orders(CustomerNo)");
  db.Exec("CREATE INDEX ByEmail ON Orders(Email)");
}

void SqliteAppendAll(SqliteDb& db) {
  sqlite3_stmt* insert = db.Prepare("INSERT INTO Orders VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,"
                                    "?15,?16,?17,?18,?19,?20)");
  auto text = [insert](int n, const std::string& s) {
    sqlite3_bind_text(insert, n, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  };
  db.Exec("BEGIN");
  for (const Order& o : Work().Orders) {
    sqlite3_bind_int(insert, kOrderNo, o.OrderNo);
    sqlite3_bind_int(insert, kCustomerNo, o.CustomerNo);
    text(kOrderDate, o.OrderDateText);
    text(kShipDate, o.ShipDateText);
    text(kStatus, o.Status);
    text(kFirstName, o.FirstName);
    text(kLastName, o.LastName);
    text(kEmail, o.Email);
    text(kPhone, o.Phone);
    text(kStreet, o.Street);
    text(kCity, o.City);
    text(kZip, o.Zip);
    text(kCountry, o.Country);
    text(kCompany, o.Company);
    text(kPayment, o.Payment);
    text(kShipping, o.Shipping);
    sqlite3_bind_int(insert, kItemCount, o.ItemCount);
    sqlite3_bind_double(insert, kTotal, o.Total);
    text(kNotes, o.Notes);
    text(kReference, o.Reference);
    Require(sqlite3_step(insert) == SQLITE_DONE, std::string("sqlite insert: ") + sqlite3_errmsg(db.Handle()));
    sqlite3_reset(insert);
  }
  db.Exec("COMMIT");
  sqlite3_finalize(insert);
}

void BM_Sqlite_Append(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = SqlitePath("append");
    std::filesystem::remove(path);
    {
      auto db = std::make_unique<SqliteDb>(path);
      SqliteCreateSchema(*db);
      state.ResumeTiming();
      SqliteAppendAll(*db);
      state.PauseTiming();
    }
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordCount);
}

void BM_Sqlite_Lookup(benchmark::State& state) {
  SqliteDb db(SqlitePath("orders"));
  sqlite3_stmt* find = db.Prepare("SELECT OrderNo, Total FROM Orders WHERE CustomerNo = ?1 LIMIT 1");
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t key : Work().LookupKeys) {
      sqlite3_bind_int(find, 1, key);
      Require(sqlite3_step(find) == SQLITE_ROW, "sqlite lookup: no row");
      sum += sqlite3_column_int(find, 0);
      benchmark::DoNotOptimize(sqlite3_column_double(find, 1));
      sqlite3_reset(find);
    }
    SqliteChecks().LookupOrderNoSum = sum;
  }
  sqlite3_finalize(find);
  state.SetItemsProcessed(state.iterations() * kLookupCount);
}

void BM_Sqlite_Scan(benchmark::State& state) {
  SqliteDb db(SqlitePath("orders"));
  sqlite3_stmt* scan = db.Prepare("SELECT Total FROM Orders");
  for (auto _ : state) {
    double sum = 0;
    int32_t rows = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      sum += sqlite3_column_double(scan, 0);
      ++rows;
    }
    sqlite3_reset(scan);
    Require(rows == kRecordCount, "sqlite scan: row count");
    SqliteChecks().ScanTotal = sum;
  }
  sqlite3_finalize(scan);
  state.SetItemsProcessed(state.iterations() * kRecordCount);
}

int32_t SqliteCount(SqliteDb& db) {
  sqlite3_stmt* count = db.Prepare("SELECT COUNT(*) FROM Orders");
  Require(sqlite3_step(count) == SQLITE_ROW, "sqlite count");
  const int32_t n = sqlite3_column_int(count, 0);
  sqlite3_finalize(count);
  return n;
}

void BM_Sqlite_ReopenCount(benchmark::State& state) {
  auto db = std::make_unique<SqliteDb>(SqlitePath("orders"));
  SqliteCount(*db);
  for (auto _ : state) {
    db.reset();
    db = std::make_unique<SqliteDb>(SqlitePath("orders"));
    SqliteChecks().Count = SqliteCount(*db);
  }
  state.SetItemsProcessed(state.iterations() * kRecordCount);
}

// ---------------------------------------------------------------------------
// The engine: a registered local session on a container database.

std::string ContainerPath(const char* name) { return Folder() + "/" + name + ".qlbd"; }

class EngineDb {
 public:
  // Opens (creating when missing) the container database.
  explicit EngineDb(const std::string& container) {
    if (!std::filesystem::exists(container)) {
      Require(TvrCompoundFileIntf::CreateCompoundFile(container), "create container " + container);
    }
    std::unique_ptr<TQlbSession> session = std::make_unique<TQlbLocalSession>();
    number_ = SessionList().Add(session);
    Require(number_ > 0, "no free session number");
    session_ = FindLocalSession(number_);
    session_->Connect(static_cast<uint16_t>(number_));
    session_->SetDatabasePath(container);
    Check(session_->OpenDatabase(), "open database");
  }
  ~EngineDb() {
    if (slot_ > 0) session_->CloseRelation(slot_, true, true);
    SessionList().Remove(number_);  // closes the database and disconnects
  }
  EngineDb(const EngineDb&) = delete;
  EngineDb& operator=(const EngineDb&) = delete;

  TQlbServices& Services() const { return *session_->Services(); }
  TQlbLocalSession& Session() const { return *session_; }
  uint16_t Slot() const { return static_cast<uint16_t>(slot_); }
  TQlbTable& Table() const { return *table_; }
  int16_t CustomerIndex() const { return customerIndex_; }

  void Check(TQlbResult result, const std::string& what) const {
    Require(result >= 0, what + ": " + std::to_string(result) + " " + session_->Services()->GetErrorText());
  }

  // The order table's files, made empty and left closed by the session's
  // table creator.
  void CreateOrders() {
    std::vector<TQlbColumnInfo> infos(kColumns.size());
    for (size_t i = 0; i < kColumns.size(); ++i) {
      std::snprintf(infos[i].Name, sizeof infos[i].Name, "%s", kColumns[i].Name);
      infos[i].Type = kColumns[i].Type;
      infos[i].Length = kColumns[i].Size;
    }
    Check(TQlbLocalSession::EngineTableCreator()(*session_, u"Orders", infos), "create orders");
  }

  // Opens the order table into a slot of the session, as the engine API does.
  void OpenOrders() {
    slot_ = session_->OpenTable(u"Orders", u"", TQlbLocalSession::kAllRights, false);
    Check(slot_, "open orders");
    table_ = dynamic_cast<TQlbTable*>(session_->Relation(slot_));
    Require(table_ != nullptr, "the order table is not an engine table");
    customerIndex_ = table_->IndexNoByName("ByCustomer");
  }

  void CloseOrders() {
    Check(session_->CloseRelation(slot_, true, true), "close orders");
    slot_ = 0;
    table_ = nullptr;
  }

  // The two secondary indexes, each over one column.
  void CreateIndexes() {
    for (const auto& [name, column] : {std::pair{"ByCustomer", kCustomerNo}, std::pair{"ByEmail", kEmail}}) {
      TQlbIndexDef definition;
      definition.Clear();
      definition.SetPart(1, static_cast<uint16_t>(column), table_->GetColumnSize(column),
                         static_cast<uint8_t>(table_->GetColumnType(column)));
      Check(table_->CreateIndexFile(name, definition, nullptr, 0, false), name);
    }
    customerIndex_ = table_->IndexNoByName("ByCustomer");
  }

  // The session's transaction: at its end every table commits and gives
  // back the write lock it kept.
  void StartTransaction() { Check(session_->StartTransaction(), "start transaction"); }
  void Commit() {
    Check(session_->EndTransaction(true), "commit");
    Require(table_->GetWriteLockCount() == 0, "a write lock outlived the transaction");
  }

 private:
  int32_t number_ = 0;
  TQlbLocalSession* session_ = nullptr;
  TQlbTable* table_ = nullptr;
  int16_t slot_ = 0;
  int16_t customerIndex_ = -1;
};

std::unique_ptr<EngineDb> NewEngineDb(const char* name) {
  const std::string path = ContainerPath(name);
  std::filesystem::remove(path);
  auto db = std::make_unique<EngineDb>(path);
  db->CreateOrders();
  db->OpenOrders();
  db->CreateIndexes();
  return db;
}

std::unique_ptr<EngineDb> OpenEngineOrders() {
  auto db = std::make_unique<EngineDb>(ContainerPath("orders"));
  db->OpenOrders();
  Require(db->CustomerIndex() >= 0, "no customer index");
  return db;
}

// ---------------------------------------------------------------------------
// The engine through a record accessor of the session: the way the engine API
// and the dataset components reach a table.

void AccessorAppendAll(EngineDb& db) {
  TQlbAccessor a(db.Session(), "Bench", db.Slot());
  db.StartTransaction();
  for (const Order& o : Work().Orders) {
    db.Check(a.Insert(), "insert");
    db.Check(a.SetFieldAsKind(kOrderNo, kValueInt32, &o.OrderNo), "order number");
    db.Check(a.SetFieldAsKind(kCustomerNo, kValueInt32, &o.CustomerNo), "customer");
    db.Check(a.SetFieldAsKind(kOrderDate, kValueNative, &o.OrderDate), "order date");
    db.Check(a.SetFieldAsKind(kShipDate, kValueNative, &o.ShipDate), "ship date");
    for (int32_t column = kStatus; column <= kShipping; ++column) {
      db.Check(a.SetFieldAsAnsiString(column, o.AnsiText[static_cast<size_t>(column)], false), "text");
    }
    db.Check(a.SetFieldAsKind(kItemCount, kValueInt32, &o.ItemCount), "item count");
    db.Check(a.SetFieldAsKind(kTotal, kValueDouble, &o.Total), "total");
    db.Check(a.SetFieldAsAnsiString(kNotes, o.AnsiText[kNotes], false), "notes");
    db.Check(a.SetFieldAsAnsiString(kReference, o.AnsiText[kReference], false), "reference");
    db.Check(a.Post(), "post");
  }
  db.Commit();
}

void BM_EngineAccessor_Append(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto db = NewEngineDb("append");
      state.ResumeTiming();
      AccessorAppendAll(*db);
      state.PauseTiming();
    }
    std::filesystem::remove(ContainerPath("append"));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordCount);
}

void BM_EngineAccessor_Lookup(benchmark::State& state) {
  auto db = OpenEngineOrders();
  const int16_t index = db->CustomerIndex();
  TQlbAccessor a(db->Session(), "Bench", db->Slot());
  db->Check(a.SetOrder(kIndexOrder, static_cast<uint8_t>(index)), "order");
  TQlbRelation& relation = a.Relation();
  TQlbIndexFile& file = *relation.GetIndexFile(index);
  // The search key, built from a record buffer as a cursor's FindKey does.
  std::vector<uint8_t> probe(static_cast<size_t>(relation.GetRecordSize()) + 1);
  std::vector<uint8_t> key(static_cast<size_t>(file.KeySize()));
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t customer : Work().LookupKeys) {
      relation.SetIntegerColumn(probe.data(), kCustomerNo, false, customer);
      db->Check(relation.BuildKey(probe.data(), file.Definition(), key.data(), 0), "key");
      bool exact = true;
      Require(a.FindKeyText(static_cast<uint8_t>(index), key.data(), exact) > 0, "accessor lookup: no record");
      int32_t orderNo = 0;
      double total = 0;
      bool present = false;
      db->Check(a.GetFieldAsKind(kOrderNo, kValueInt32, &orderNo, 4, present), "order number");
      db->Check(a.GetFieldAsKind(kTotal, kValueDouble, &total, 8, present), "total");
      benchmark::DoNotOptimize(total);
      sum += orderNo;
    }
    AccessorChecks().LookupOrderNoSum = sum;
  }
  state.SetItemsProcessed(state.iterations() * kLookupCount);
}

void BM_EngineAccessor_Scan(benchmark::State& state) {
  auto db = OpenEngineOrders();
  TQlbAccessor a(db->Session(), "Bench", db->Slot());
  for (auto _ : state) {
    double sum = 0;
    int32_t rows = 0;
    for (TQlbResult r = a.First(); r == 0; r = a.Next()) {
      double total = 0;
      bool present = false;
      db->Check(a.GetFieldAsKind(kTotal, kValueDouble, &total, 8, present), "total");
      sum += total;
      ++rows;
    }
    Require(rows == kRecordCount, "accessor scan: row count");
    AccessorChecks().ScanTotal = sum;
  }
  state.SetItemsProcessed(state.iterations() * kRecordCount);
}

void BM_EngineAccessor_ReopenCount(benchmark::State& state) {
  auto db = OpenEngineOrders();
  for (auto _ : state) {
    db.reset();
    db = OpenEngineOrders();
    TQlbAccessor a(db->Session(), "Bench", db->Slot());
    AccessorChecks().Count = a.RecordCount();
  }
  state.SetItemsProcessed(state.iterations() * kRecordCount);
}

// ---------------------------------------------------------------------------
// The engine table's relation operations directly, without the accessor:
// what the table layer alone costs.

void EngineAppendAll(EngineDb& db) {
  TQlbTable& t = db.Table();
  std::vector<uint8_t> record(static_cast<size_t>(t.GetRecordSize()) + 1);
  uint8_t* r = record.data();
  auto text = [&](int32_t column, const Order& o) { t.SetStringColumn(r, column, false, o.AnsiText[column]); };
  db.StartTransaction();
  for (const Order& o : Work().Orders) {
    db.Check(t.InitRecord(r), "init record");
    t.SetIntegerColumn(r, kOrderNo, false, o.OrderNo);
    t.SetIntegerColumn(r, kCustomerNo, false, o.CustomerNo);
    db.Check(t.SetColumnValue(r, kOrderDate, kValueNative, &o.OrderDate, false), "order date");
    db.Check(t.SetColumnValue(r, kShipDate, kValueNative, &o.ShipDate, false), "ship date");
    for (int32_t column = kStatus; column <= kShipping; ++column) text(column, o);
    t.SetIntegerColumn(r, kItemCount, false, o.ItemCount);
    db.Check(t.SetFloatColumn(r, kTotal, false, o.Total), "total");
    text(kNotes, o);
    text(kReference, o);
    int32_t recordNo = 0;
    db.Check(t.AppendRecord(r, recordNo, nullptr), "append");
  }
  db.Commit();
}

// A new database with the empty order table and its indexes, open.
void BM_EngineTableDirect_Append(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto db = NewEngineDb("append");
      state.ResumeTiming();
      EngineAppendAll(*db);
      state.PauseTiming();
    }
    std::filesystem::remove(ContainerPath("append"));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordCount);
}

void BM_EngineTableDirect_Lookup(benchmark::State& state) {
  auto db = OpenEngineOrders();
  TQlbTable& t = db->Table();
  const int16_t index = db->CustomerIndex();
  std::vector<uint8_t> probe(static_cast<size_t>(t.GetRecordSize()) + 1);
  std::vector<uint8_t> record(probe.size());
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t key : Work().LookupKeys) {
      t.SetIntegerColumn(probe.data(), kCustomerNo, false, key);
      const int32_t recordNo = t.FindRecordByKey(probe.data(), index);
      Require(recordNo > 0, "engine lookup: no record");
      db->Check(t.ReadRecord(recordNo, record.data()), "read");
      int32_t orderNo = 0;
      double total = 0;
      t.GetIntegerColumn(record.data(), kOrderNo, orderNo);
      t.GetFloatColumn(record.data(), kTotal, total);
      benchmark::DoNotOptimize(total);
      sum += orderNo;
    }
    EngineChecks().LookupOrderNoSum = sum;
  }
  state.SetItemsProcessed(state.iterations() * kLookupCount);
}

void BM_EngineTableDirect_Scan(benchmark::State& state) {
  auto db = OpenEngineOrders();
  TQlbTable& t = db->Table();
  std::vector<uint8_t> record(static_cast<size_t>(t.GetRecordSize()) + 1);
  for (auto _ : state) {
    double sum = 0;
    int32_t rows = 0;
    for (int32_t n = t.FirstRecordNo(); n > 0; n = t.NextRecordNo(n)) {
      db->Check(t.ReadRecord(n, record.data()), "read");
      double total = 0;
      t.GetFloatColumn(record.data(), kTotal, total);
      sum += total;
      ++rows;
    }
    Require(rows == kRecordCount, "engine scan: row count");
    EngineChecks().ScanTotal = sum;
  }
  state.SetItemsProcessed(state.iterations() * kRecordCount);
}

void BM_EngineTableDirect_ReopenCount(benchmark::State& state) {
  auto db = OpenEngineOrders();
  for (auto _ : state) {
    db.reset();
    db = OpenEngineOrders();
    EngineChecks().Count = db->Table().GetRecordCount();
  }
  state.SetItemsProcessed(state.iterations() * kRecordCount);
}

// ---------------------------------------------------------------------------
// Registration and the summary.

BENCHMARK(BM_Sqlite_Append)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EngineAccessor_Append)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EngineTableDirect_Append)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sqlite_Lookup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EngineAccessor_Lookup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EngineTableDirect_Lookup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sqlite_Scan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EngineAccessor_Scan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EngineTableDirect_Scan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Sqlite_ReopenCount)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_EngineAccessor_ReopenCount)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_EngineTableDirect_ReopenCount)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Keeps each run's records per second for the summary.
class TRateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("items_per_second");
      if (found != run.counters.end()) Rates[run.benchmark_name()] = found->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The rate of the first run whose name starts with the prefix; 0 if none.
  double Rate(const std::string& prefix) const {
    for (const auto& [name, rate] : Rates) {
      if (name.rfind(prefix, 0) == 0) return rate;
    }
    return 0;
  }
  std::map<std::string, double> Rates;
};

void PrintSummary(const TRateReporter& reporter) {
  static const char* const kWorks[][2] = {{"Append", "append 100,000 in one transaction"},
                                          {"Lookup", "100,000 lookups by customer number"},
                                          {"Scan", "full scan summing Total"},
                                          {"ReopenCount", "close, reopen, count"}};
  static const char* const kEngineSides[] = {"EngineAccessor", "EngineTableDirect"};
  std::printf("\nRecords per second (ratio = engine / SQLite; above 1 the engine is faster)\n");
  std::printf("%-36s %-17s %14s %14s %9s\n", "measurement", "engine path", "engine", "SQLite", "ratio");
  for (const auto& work : kWorks) {
    const double sqlite = reporter.Rate(std::string("BM_Sqlite_") + work[0]);
    for (const char* side : kEngineSides) {
      const double engine = reporter.Rate(std::string("BM_") + side + "_" + work[0]);
      if (engine <= 0 && sqlite <= 0) continue;  // not run
      if (engine > 0 && sqlite > 0) {
        std::printf("%-36s %-17s %14.0f %14.0f %9.3f\n", work[1], side, engine, sqlite, engine / sqlite);
      } else {
        std::printf("%-36s %-17s %14.0f %14.0f %9s\n", work[1], side, engine, sqlite, "n/a");
      }
    }
  }
  const Checks& s = SqliteChecks();
  std::printf("\nChecks (lookup order-number sum, scan total, count); both engines must agree:\n");
  std::printf("  %-17s %14" PRId64 " %16.2f %8d\n", "SQLite", s.LookupOrderNoSum, s.ScanTotal, s.Count);
  const std::pair<const char*, const Checks*> sides[] = {{"EngineAccessor", &AccessorChecks()},
                                                         {"EngineTableDirect", &EngineChecks()}};
  for (const auto& [name, c] : sides) {
    if (c->Count == 0 && c->LookupOrderNoSum == 0) continue;  // not run
    // A measurement left out (filtered or skipped) has nothing to compare.
    auto same = [](auto a, auto b) { return a == 0 || b == 0 || a == b; };
    const bool agree = same(c->LookupOrderNoSum, s.LookupOrderNoSum) && same(c->ScanTotal, s.ScanTotal) &&
                       same(c->Count, s.Count);
    std::printf("  %-17s %14" PRId64 " %16.2f %8d  %s\n", name, c->LookupOrderNoSum, c->ScanTotal, c->Count,
                agree ? "agrees" : "DIFFERS");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/benchsqXXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  Folder() = pattern;
  int status = 0;
  try {
    Work();
    // The lookups, scans and reopenings read databases filled beforehand.
    {
      SqliteDb db(SqlitePath("orders"));
      SqliteCreateSchema(db);
      SqliteAppendAll(db);
    }
    {
      auto db = NewEngineDb("orders");
      AccessorAppendAll(*db);
    }
    std::printf("Database files: SQLite %.1f MB, engine container %.1f MB\n",
                static_cast<double>(std::filesystem::file_size(SqlitePath("orders"))) / 1e6,
                static_cast<double>(std::filesystem::file_size(ContainerPath("orders"))) / 1e6);
    benchmark::Initialize(&argc, argv);
    TRateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintSummary(reporter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_vs_sqlite: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(Folder());
  return status;
}
