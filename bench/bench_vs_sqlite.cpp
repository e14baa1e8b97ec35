// The engine beside SQLite on the same work: an order table of 20 columns
// (integers, texts of 10 to 60 characters, two dates, an amount) with two
// secondary indexes (customer number, e-mail), filled with the same generated
// orders at each size (10,000, 100,000 and 1,000,000 by default; --sizes=
// picks others). Five measurements on each side: appending every order in one
// transaction, min(records, 100,000) lookups by customer number, a full scan
// summing the amounts, closing, reopening and counting, and a scan computing
// two expressions a record (Total * 1.19 + ItemCount summed, FirstName, a
// blank and LastName joined, their lengths summed): the engine language's
// compiled code run by the session's interpreter on the default accessor's
// record, beside SQLite stepping the same SELECT (the table-direct side has
// no interpreter path and is left out). Each is reported
// as records per second (items_per_second), with a table per size at the end.
// SQLite runs through its C API; it is a yardstick here and nothing else.
// --only=storage,countrecs,planfilter,selects,cursorfilter,masterlink,apiscan,
// import,datasetwalk,batchmove,protected,statistics runs just those sections
// (no memory runs; storage: the five measurements per size above); --select=text keeps the SELECT statements
// whose label holds the text. --protected-only --kinds=fast,Blowfish measures the
// protected append of those kinds beside the plain table alone.
//
// SQLite runs in two settings:
//   SqliteShipped: its defaults (rollback journal, synchronous=FULL, a cache
//     of about 2 MB), each lookup an autocommit statement. Every such
//     statement takes and drops the file's shared lock, looks for a hot
//     journal and rereads the file header (four fcntl, three stat and one
//     read a lookup at every size); at 100,000 records the small cache also
//     misses about one page a lookup. The engine keeps its read lock between
//     calls and its cache holds 40 MiB. The engine's lead on lookups in this
//     setting mostly measures those two differences, not the B-trees.
//   SqliteLike: like for like with the engine: cache_size=-40960 (the
//     engine's 40 MiB), synchronous=OFF and journal_mode=MEMORY (the engine
//     never syncs), and all lookups of a pass inside one read transaction
//     (BEGIN ... COMMIT). This compares the two storage layers.
// Appends are one transaction in both settings; SqliteLike appends about
// twice as fast, almost all of it from the larger cache, not the skipped syncs.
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
// EndTransaction committing): every change is logged ahead of the table's
// files.
//
// Peak memory: for each size, the engine (accessor path) and SQLite in each
// setting run the append, lookups, scan and reopen-and-count in a process of
// their own (this binary started again with --memory-child=), which generates
// the orders, notes its resident memory, then works. The parent takes the
// child's peak from wait4 and reports it beside the peak above the generated
// data. The memory runs go first, while this process is still small: Linux
// counts the resident pages of a forked process before its exec in the
// child's peak.
//
// All sides must return the same lookup sums, scan total and count; a
// mismatch exits non-zero. --quick runs one iteration of each measurement (the
// smoke test); --no-memory leaves out the memory runs; --autocommit-only runs
// only the autocommit writes. The Google Benchmark
// flags (--benchmark_filter=...) work as usual; names are
// <measurement>/<records>/<side>, e.g. Lookup/100000/SqliteLike.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "BenchOrders.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "data/QlbBatchMove.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbServices.h"
#include "foundation/vrCompoundFile.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbVars.h"
#include "sql/QlbExpression.h"
#include "sql/QlbQueryExecPlan.h"
#include "sql/QlbSqlParser.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"

namespace {

// Heap allocations of the process, for the per-row count of the plan row.
std::atomic<int64_t> allocations{0};

}  // namespace

// The replaced global allocation functions pair malloc with free; the
// compiler cannot see that and warns about the pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qlb;

constexpr int32_t kMaxLookups = 100'000;
constexpr uint64_t kSeed = 20'240'501;

// ===========================================================================
// Part 1: the orders, generated from a fixed seed for each size.

using namespace qlb::bench;

struct Workload {
  int32_t Records = 0;
  std::vector<Order> Orders;
  std::vector<int32_t> LookupKeys;  // customer numbers that have orders
};

// Customers scale with the orders (40,000 at 100,000 orders), so each
// customer has about 2.5 orders at every size.
std::unique_ptr<Workload> MakeWorkload(int32_t records) {
  auto w = std::make_unique<Workload>();
  w->Records = records;
  OrderGenerator gen(kSeed, std::max<int32_t>(1, static_cast<int32_t>(int64_t{records} * 2 / 5)));
  w->Orders.reserve(static_cast<size_t>(records));
  for (int32_t i = 1; i <= records; ++i) w->Orders.push_back(gen.Make(i));
  const int32_t lookups = std::min(records, kMaxLookups);
  w->LookupKeys.reserve(static_cast<size_t>(lookups));
  for (int32_t i = 0; i < lookups; ++i) {
    w->LookupKeys.push_back(w->Orders[gen.Below(static_cast<uint64_t>(records))].CustomerNo);
  }
  return w;
}

// The orders of the size being measured.
const Workload*& CurrentWork() {
  static const Workload* work = nullptr;
  return work;
}
const Workload& Work() { return *CurrentWork(); }

// ---------------------------------------------------------------------------
// Where the files go, and the results every side must agree on.

std::string& Folder() {
  static std::string folder;
  return folder;
}

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}
// Checks inside the measured loops: no message is built unless one fails.
void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct Checks {
  int64_t LookupOrderNoSum = 0;
  double ScanTotal = 0;
  int32_t Count = 0;
  double CalcSum = 0;       // Total * 1.19 + ItemCount over all orders
  int64_t NameLength = 0;   // UTF-16 units of FirstName + " " + LastName
};

// By records, then by side; a side appears once it has run.
std::map<int32_t, std::map<std::string, Checks>>& AllChecks() {
  static std::map<int32_t, std::map<std::string, Checks>> checks;
  return checks;
}
Checks& ChecksOf(const std::string& side) { return AllChecks()[Work().Records][side]; }

// ===========================================================================
// Part 2: SQLite, as shipped or like for like.

enum class TSqliteSetting { Shipped, Like };

class SqliteDb {
 public:
  SqliteDb(const std::string& path, TSqliteSetting setting) : setting_(setting) {
    Require(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK,
            "sqlite open " + path);
    if (setting == TSqliteSetting::Like) {
      // Connection settings, not stored in the file: every open sets them.
      Exec("PRAGMA cache_size=-40960");
      Exec("PRAGMA synchronous=OFF");
      Exec("PRAGMA journal_mode=MEMORY");
    }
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
  TSqliteSetting Setting() const { return setting_; }

 private:
  sqlite3* db_ = nullptr;
  TSqliteSetting setting_;
};

std::string SqlitePath(const std::string& name) { return Folder() + "/" + name + ".sqlite"; }

void SqliteCreateSchema(SqliteDb& db) {
  db.Exec(
      "CREATE TABLE Orders(OrderNo INTEGER NOT NULL, CustomerNo INTEGER NOT NULL, OrderDate TEXT, "
      "ShipDate TEXT, Status TEXT, FirstName TEXT, LastName TEXT, Email TEXT, Phone TEXT, Street TEXT, "
      "City TEXT, Zip TEXT, Country TEXT, Company TEXT, Payment TEXT, Shipping TEXT, ItemCount INTEGER, "
      "Total REAL, Notes TEXT, Reference TEXT)");
  db.Exec("CREATE INDEX ByCustomer ON Orders(CustomerNo)");
  db.Exec("CREATE INDEX ByEmail ON Orders(Email)");
}

// A new database file with the empty order table and its indexes.
std::unique_ptr<SqliteDb> NewSqliteDb(const std::string& name, TSqliteSetting setting) {
  std::filesystem::remove(SqlitePath(name));
  auto db = std::make_unique<SqliteDb>(SqlitePath(name), setting);
  SqliteCreateSchema(*db);
  return db;
}

sqlite3_stmt* SqlitePrepareInsert(SqliteDb& db) {
  return db.Prepare("INSERT INTO Orders VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,"
                    "?15,?16,?17,?18,?19,?20)");
}

// Runs the insert of one order.
void SqliteInsertOrder(SqliteDb& db, sqlite3_stmt* insert, const Order& o) {
  auto text = [insert](int n, const std::string& s) {
    sqlite3_bind_text(insert, n, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  };
  {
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
    if (sqlite3_step(insert) != SQLITE_DONE) Require(false, std::string("sqlite insert: ") + sqlite3_errmsg(db.Handle()));
    sqlite3_reset(insert);
  }
}

void SqliteAppendAll(SqliteDb& db) {
  sqlite3_stmt* insert = SqlitePrepareInsert(db);
  db.Exec("BEGIN");
  for (const Order& o : Work().Orders) SqliteInsertOrder(db, insert, o);
  db.Exec("COMMIT");
  sqlite3_finalize(insert);
}

// One pass of the lookups; the sum of the order numbers found.
int64_t SqliteLookups(SqliteDb& db, sqlite3_stmt* find) {
  const bool oneTransaction = db.Setting() == TSqliteSetting::Like;
  if (oneTransaction) db.Exec("BEGIN");
  int64_t sum = 0;
  for (int32_t key : Work().LookupKeys) {
    sqlite3_bind_int(find, 1, key);
    Require(sqlite3_step(find) == SQLITE_ROW, "sqlite lookup: no row");
    sum += sqlite3_column_int(find, 0);
    benchmark::DoNotOptimize(sqlite3_column_double(find, 1));
    sqlite3_reset(find);
  }
  if (oneTransaction) db.Exec("COMMIT");
  return sum;
}

constexpr const char* kSqliteFind = "SELECT OrderNo, Total FROM Orders WHERE CustomerNo = ?1 LIMIT 1";

double SqliteScan(sqlite3_stmt* scan) {
  double sum = 0;
  int32_t rows = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) {
    sum += sqlite3_column_double(scan, 0);
    ++rows;
  }
  sqlite3_reset(scan);
  Require(rows == Work().Records, "sqlite scan: row count");
  return sum;
}

constexpr const char* kSqliteCalc = "SELECT Total*1.19+ItemCount, FirstName||' '||LastName FROM Orders";

void SqliteCalc(sqlite3_stmt* calc, Checks& checks) {
  double sum = 0;
  int64_t length = 0;
  int32_t rows = 0;
  while (sqlite3_step(calc) == SQLITE_ROW) {
    sum += sqlite3_column_double(calc, 0);
    sqlite3_column_text16(calc, 1);
    length += sqlite3_column_bytes16(calc, 1) / 2;
    ++rows;
  }
  sqlite3_reset(calc);
  Require(rows == Work().Records, "sqlite calc: row count");
  checks.CalcSum = sum;
  checks.NameLength = length;
}

int32_t SqliteCount(SqliteDb& db) {
  sqlite3_stmt* count = db.Prepare("SELECT COUNT(*) FROM Orders");
  Require(sqlite3_step(count) == SQLITE_ROW, "sqlite count");
  const int32_t n = sqlite3_column_int(count, 0);
  sqlite3_finalize(count);
  return n;
}

// ===========================================================================
// Part 3: the engine, a registered local session on a container database.

std::string ContainerPath(const std::string& name) { return Folder() + "/" + name + ".qlbd"; }
class EngineDb {
 public:
  // Opens (creating when missing) the container database.
  // directory: the database is a directory of table files instead.
  explicit EngineDb(const std::string& container, bool directory = false) {
    if (directory) {
      std::filesystem::create_directories(container);
    } else if (!std::filesystem::exists(container)) {
      Require(TvrCompoundFileIntf::CreateCompoundFile(container), "create container " + container);
    }
    std::unique_ptr<TQlbSession> session = std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    number_ = SessionList().Add(session);
    Require(number_ > 0, "no free session number");
    session_ = FindLocalSession(TQlbEngine::Default(), number_);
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

  // The message is built only on failure: building it costs more than some
  // of the calls checked.
  void Check(TQlbResult result, const char* what) const {
    if (result < 0) {
      Require(false, std::string(what) + ": " + std::to_string(result) + " " + session_->Services()->GetErrorText());
    }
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

std::string DirectoryPath(const std::string& name) { return Folder() + "/" + name + ".dir"; }

std::unique_ptr<EngineDb> NewEngineDb(const std::string& name, bool directory = false) {
  const std::string path = directory ? DirectoryPath(name) : ContainerPath(name);
  std::filesystem::remove_all(path);
  auto db = std::make_unique<EngineDb>(path, directory);
  db->CreateOrders();
  db->OpenOrders();
  db->CreateIndexes();
  return db;
}

std::unique_ptr<EngineDb> OpenEngineOrders(const std::string& name) {
  auto db = std::make_unique<EngineDb>(ContainerPath(name));
  db->OpenOrders();
  Require(db->CustomerIndex() >= 0, "no customer index");
  return db;
}

// The engine through a record accessor of the session: the way the engine API
// and the dataset components reach a table.

// Inserts one order through the accessor and posts it.
void AccessorInsertOrder(EngineDb& db, TQlbAccessor& a, const Order& o) {
  {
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
}

void AccessorAppendAll(EngineDb& db) {
  TQlbAccessor a(db.Session(), "Bench", db.Slot());
  db.StartTransaction();
  for (const Order& o : Work().Orders) AccessorInsertOrder(db, a, o);
  db.Commit();
}

// Lookups through the accessor, each key built from a record buffer as a
// cursor's FindKey does.
class TAccessorLookups {
 public:
  explicit TAccessorLookups(EngineDb& db)
      : db_(db), index_(db.CustomerIndex()), accessor_(db.Session(), "Bench", db.Slot()) {
    db.Check(accessor_.SetOrder(kIndexOrder, static_cast<uint8_t>(index_)), "order");
    TQlbRelation& relation = accessor_.Relation();
    probe_.resize(static_cast<size_t>(relation.GetRecordSize()) + 1);
    key_.resize(static_cast<size_t>(relation.GetIndexFile(index_)->KeySize()));
  }

  int64_t Pass() {
    TQlbRelation& relation = accessor_.Relation();
    TQlbIndexFile& file = *relation.GetIndexFile(index_);
    int64_t sum = 0;
    for (int32_t customer : Work().LookupKeys) {
      relation.SetIntegerColumn(probe_.data(), kCustomerNo, false, customer);
      db_.Check(relation.BuildKey(probe_.data(), file.Definition(), key_.data(), 0), "key");
      bool exact = true;
      Require(accessor_.FindKeyText(static_cast<uint8_t>(index_), key_.data(), exact) > 0,
              "accessor lookup: no record");
      int32_t orderNo = 0;
      double total = 0;
      bool present = false;
      db_.Check(accessor_.GetFieldAsKind(kOrderNo, kValueInt32, &orderNo, 4, present), "order number");
      db_.Check(accessor_.GetFieldAsKind(kTotal, kValueDouble, &total, 8, present), "total");
      benchmark::DoNotOptimize(total);
      sum += orderNo;
    }
    return sum;
  }

 private:
  EngineDb& db_;
  int16_t index_;
  TQlbAccessor accessor_;
  std::vector<uint8_t> probe_;
  std::vector<uint8_t> key_;
};

double AccessorScan(EngineDb& db) {
  TQlbAccessor a(db.Session(), "Bench", db.Slot());
  double sum = 0;
  int32_t rows = 0;
  for (TQlbResult r = a.First(); r == 0; r = a.Next()) {
    double total = 0;
    bool present = false;
    db.Check(a.GetFieldAsKind(kTotal, kValueDouble, &total, 8, present), "total");
    sum += total;
    ++rows;
  }
  Require(rows == Work().Records, "accessor scan: row count");
  return sum;
}

// The two expressions compiled once by the session's coder, then run by its
// interpreter for every record of the default accessor, which is the record
// the code's column references read.
class TAccessorCalc {
 public:
  explicit TAccessorCalc(EngineDb& db) : db_(db) {
    TQlbCoder* coder = db.Services().Coder();
    TQlbRelationSet used{};
    db.Check(coder->CompileCondition(0, db.Slot(), amount_, used, u"$Total * 1.19 + $ItemCount"), "compile amount");
    db.Check(coder->CompileCondition(0, db.Slot(), name_, used, u"$FirstName + ' ' + $LastName"), "compile name");
  }
  void Pass(Checks& checks) {
    TQlbAccessor* a = db_.Session().DefaultAccessor(db_.Slot());
    Require(a != nullptr, "no default accessor");
    TQlbSolver& solver = *db_.Services().Solver();
    double sum = 0;
    int64_t length = 0;
    int32_t rows = 0;
    for (TQlbResult r = a->First(); r == 0; r = a->Next()) {
      Require(solver.Calculate(db_.Slot(), amount_, value_) == 0 && value_.Tag == etReal, "calculate amount");
      sum += value_.PayloadDouble();
      Require(solver.Calculate(db_.Slot(), name_, value_) == 0 && value_.Tag == etString, "calculate name");
      length += static_cast<int64_t>(value_.Text.size());
      ++rows;
    }
    Require(rows == Work().Records, "accessor calc: row count");
    checks.CalcSum = sum;
    checks.NameLength = length;
  }

 private:
  EngineDb& db_;
  std::string amount_;
  std::string name_;
  TQlbVariant value_;
};

int32_t AccessorCount(EngineDb& db) {
  TQlbAccessor a(db.Session(), "Bench", db.Slot());
  return a.RecordCount();
}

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

int64_t EngineLookups(EngineDb& db) {
  TQlbTable& t = db.Table();
  const int16_t index = db.CustomerIndex();
  std::vector<uint8_t> probe(static_cast<size_t>(t.GetRecordSize()) + 1);
  std::vector<uint8_t> record(probe.size());
  int64_t sum = 0;
  for (int32_t key : Work().LookupKeys) {
    t.SetIntegerColumn(probe.data(), kCustomerNo, false, key);
    const int32_t recordNo = t.FindRecordByKey(probe.data(), index);
    Require(recordNo > 0, "engine lookup: no record");
    db.Check(t.ReadRecord(recordNo, record.data()), "read");
    int32_t orderNo = 0;
    double total = 0;
    t.GetIntegerColumn(record.data(), kOrderNo, orderNo);
    t.GetFloatColumn(record.data(), kTotal, total);
    benchmark::DoNotOptimize(total);
    sum += orderNo;
  }
  return sum;
}

double EngineScan(EngineDb& db) {
  TQlbTable& t = db.Table();
  std::vector<uint8_t> record(static_cast<size_t>(t.GetRecordSize()) + 1);
  double sum = 0;
  int32_t rows = 0;
  for (int32_t n = t.FirstRecordNo(); n > 0; n = t.NextRecordNo(n)) {
    db.Check(t.ReadRecord(n, record.data()), "read");
    double total = 0;
    t.GetFloatColumn(record.data(), kTotal, total);
    sum += total;
    ++rows;
  }
  Require(rows == Work().Records, "engine scan: row count");
  return sum;
}

// ===========================================================================
// Part 4: the timed measurements of one size.

enum class TSide { SqliteShipped, SqliteLike, EngineAccessor, EngineTableDirect };
constexpr std::array<TSide, 4> kSides = {TSide::SqliteShipped, TSide::SqliteLike, TSide::EngineAccessor,
                                         TSide::EngineTableDirect};

const char* SideName(TSide side) {
  switch (side) {
    case TSide::SqliteShipped: return "SqliteShipped";
    case TSide::SqliteLike: return "SqliteLike";
    case TSide::EngineAccessor: return "EngineAccessor";
    case TSide::EngineTableDirect: return "EngineTableDirect";
  }
  return "?";
}

TSqliteSetting SettingOf(TSide side) {
  return side == TSide::SqliteLike ? TSqliteSetting::Like : TSqliteSetting::Shipped;
}
bool IsSqlite(TSide side) { return side == TSide::SqliteShipped || side == TSide::SqliteLike; }

// Lookups, scans and reopenings read these, filled before the timing.
std::string FilledName() { return "orders-" + std::to_string(Work().Records); }

void BenchAppend(benchmark::State& state, TSide side) {
  for (auto _ : state) {
    state.PauseTiming();
    if (IsSqlite(side)) {
      {
        auto db = NewSqliteDb("append", SettingOf(side));
        state.ResumeTiming();
        SqliteAppendAll(*db);
        state.PauseTiming();
      }
      std::filesystem::remove(SqlitePath("append"));
    } else {
      {
        auto db = NewEngineDb("append");
        state.ResumeTiming();
        if (side == TSide::EngineAccessor) {
          AccessorAppendAll(*db);
        } else {
          EngineAppendAll(*db);
        }
        state.PauseTiming();
      }
      std::filesystem::remove(ContainerPath("append"));
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * Work().Records);
}

void BenchLookup(benchmark::State& state, TSide side) {
  int64_t sum = 0;
  if (IsSqlite(side)) {
    SqliteDb db(SqlitePath(FilledName()), SettingOf(side));
    sqlite3_stmt* find = db.Prepare(kSqliteFind);
    for (auto _ : state) sum = SqliteLookups(db, find);
    sqlite3_finalize(find);
  } else {
    auto db = OpenEngineOrders(FilledName());
    if (side == TSide::EngineAccessor) {
      TAccessorLookups lookups(*db);
      for (auto _ : state) sum = lookups.Pass();
    } else {
      for (auto _ : state) sum = EngineLookups(*db);
    }
  }
  ChecksOf(SideName(side)).LookupOrderNoSum = sum;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Work().LookupKeys.size()));
}

void BenchScan(benchmark::State& state, TSide side) {
  double sum = 0;
  if (IsSqlite(side)) {
    SqliteDb db(SqlitePath(FilledName()), SettingOf(side));
    sqlite3_stmt* scan = db.Prepare("SELECT Total FROM Orders");
    for (auto _ : state) sum = SqliteScan(scan);
    sqlite3_finalize(scan);
  } else {
    auto db = OpenEngineOrders(FilledName());
    for (auto _ : state) sum = side == TSide::EngineAccessor ? AccessorScan(*db) : EngineScan(*db);
  }
  ChecksOf(SideName(side)).ScanTotal = sum;
  state.SetItemsProcessed(state.iterations() * Work().Records);
}

void BenchReopenCount(benchmark::State& state, TSide side) {
  int32_t count = 0;
  if (IsSqlite(side)) {
    const std::string path = SqlitePath(FilledName());
    auto db = std::make_unique<SqliteDb>(path, SettingOf(side));
    SqliteCount(*db);
    for (auto _ : state) {
      db.reset();
      db = std::make_unique<SqliteDb>(path, SettingOf(side));
      count = SqliteCount(*db);
    }
  } else {
    auto db = OpenEngineOrders(FilledName());
    for (auto _ : state) {
      db.reset();
      db = OpenEngineOrders(FilledName());
      count = side == TSide::EngineAccessor ? AccessorCount(*db) : db->Table().GetRecordCount();
    }
  }
  ChecksOf(SideName(side)).Count = count;
  state.SetItemsProcessed(state.iterations() * Work().Records);
}

void BenchCalc(benchmark::State& state, TSide side) {
  Checks& checks = ChecksOf(SideName(side));
  if (IsSqlite(side)) {
    SqliteDb db(SqlitePath(FilledName()), SettingOf(side));
    sqlite3_stmt* calc = db.Prepare(kSqliteCalc);
    for (auto _ : state) SqliteCalc(calc, checks);
    sqlite3_finalize(calc);
  } else {
    auto db = OpenEngineOrders(FilledName());
    TAccessorCalc calc(*db);
    for (auto _ : state) calc.Pass(checks);
  }
  state.SetItemsProcessed(state.iterations() * Work().Records);
}

struct TMeasurement {
  const char* Name;   // in the benchmark's name
  const char* Label;  // in the summary
  void (*Run)(benchmark::State&, TSide);
};
constexpr std::array<TMeasurement, 5> kMeasurements = {{
    {"Append", "append (one transaction)", BenchAppend},
    {"Lookup", "lookups by customer", BenchLookup},
    {"Scan", "full scan summing Total", BenchScan},
    {"ReopenCount", "close, reopen, count", BenchReopenCount},
    {"Calc", "scan computing 2 expressions", BenchCalc},
}};

std::string BenchName(const TMeasurement& m, int32_t records, TSide side) {
  return std::string(m.Name) + "/" + std::to_string(records) + "/" + SideName(side);
}

struct TOptions {
  std::vector<int32_t> Sizes = {10'000, 100'000, 1'000'000};
  bool Quick = false;
  bool Memory = true;
  bool ProtectedOnly = false;  // only the protected-table append
  bool AutocommitOnly = false;  // only the autocommit cursor writes
  // --only=selects,countrecs,...: those sections alone (no storage rows,
  // no memory runs); empty runs everything.
  std::vector<std::string> Only;
  bool Runs(const char* section) const {
    return Only.empty() || std::find(Only.begin(), Only.end(), section) != Only.end();
  }
};

int64_t IterationsOf(const TMeasurement& m, int32_t records, bool quick) {
  if (quick) return 1;
  const std::string name = m.Name;
  if (name == "Append") return records >= 1'000'000 ? 1 : 3;
  if (name == "Lookup") return 3;
  if (name == "Scan" || name == "Calc") return 5;
  // A reopen takes well under a millisecond: enough of them to outweigh a
  // stray wait in the operating system.
  return 200;
}

void RegisterSize(int32_t records, bool quick) {
  for (const TMeasurement& m : kMeasurements) {
    for (TSide side : kSides) {
      if (m.Run == BenchCalc && side == TSide::EngineTableDirect) continue;
      benchmark::RegisterBenchmark(BenchName(m, records, side).c_str(), m.Run, side)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(IterationsOf(m, records, quick))
          ->UseRealTime();
    }
  }
}

// Keeps each run's records per second for the summary.
class TRateReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved run reads cleanly.
  TRateReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("items_per_second");
      if (found != run.counters.end()) rates_[run.run_name.function_name] = found->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when that benchmark did not run.
  double Rate(const std::string& name) const {
    const auto found = rates_.find(name);
    return found == rates_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> rates_;
};

// Fills the databases the lookups, scans and reopenings read, runs the size's
// benchmarks, and removes the files.
void MeasureSize(int32_t records, bool quick, TRateReporter& reporter) {
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  {
    auto db = NewSqliteDb(FilledName(), TSqliteSetting::Like);
    SqliteAppendAll(*db);
  }
  {
    auto db = NewEngineDb(FilledName());
    AccessorAppendAll(*db);
  }
  std::printf("\n%d records: SQLite file %.1f MB, engine container %.1f MB\n", records,
              static_cast<double>(std::filesystem::file_size(SqlitePath(FilledName()))) / 1e6,
              static_cast<double>(std::filesystem::file_size(ContainerPath(FilledName()))) / 1e6);
  std::fflush(stdout);
  RegisterSize(records, quick);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  std::filesystem::remove(SqlitePath(FilledName()));
  std::filesystem::remove(ContainerPath(FilledName()));
  CurrentWork() = nullptr;
}

// ===========================================================================
// Part 5: peak memory, each side of each size in a process of its own.

enum class TMemorySide { Engine, SqliteShipped, SqliteLike };
constexpr std::array<TMemorySide, 3> kMemorySides = {TMemorySide::Engine, TMemorySide::SqliteShipped,
                                                     TMemorySide::SqliteLike};

const char* MemorySideName(TMemorySide side) {
  switch (side) {
    case TMemorySide::Engine: return "Engine";
    case TMemorySide::SqliteShipped: return "SqliteShipped";
    case TMemorySide::SqliteLike: return "SqliteLike";
  }
  return "?";
}

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB.
int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
  }
  throw std::runtime_error(std::string("no ") + field + " in /proc/self/status");
}

struct TMemoryResult {
  int64_t DataKiB = 0;         // resident after generating the orders
  int64_t AppendPeakKiB = 0;   // peak once the append has committed
  int64_t PeakKiB = 0;         // the whole run's peak, from wait4
  Checks Results;
};

// In the child: the whole sequence on one side, then one line on stdout:
// data KiB, append peak KiB, lookup sum, scan total, count.
int RunMemoryChild(TMemorySide side, int32_t records) {
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  TMemoryResult r;
  r.DataKiB = StatusKiB("VmRSS:");
  const std::string name = std::string("memory-") + MemorySideName(side);
  if (side == TMemorySide::Engine) {
    {
      auto db = NewEngineDb(name);
      AccessorAppendAll(*db);
      r.AppendPeakKiB = StatusKiB("VmHWM:");
      r.Results.LookupOrderNoSum = TAccessorLookups(*db).Pass();
      r.Results.ScanTotal = AccessorScan(*db);
    }
    r.Results.Count = AccessorCount(*OpenEngineOrders(name));
    std::filesystem::remove(ContainerPath(name));
  } else {
    const TSqliteSetting setting = side == TMemorySide::SqliteLike ? TSqliteSetting::Like : TSqliteSetting::Shipped;
    {
      auto db = NewSqliteDb(name, setting);
      SqliteAppendAll(*db);
      r.AppendPeakKiB = StatusKiB("VmHWM:");
      sqlite3_stmt* find = db->Prepare(kSqliteFind);
      r.Results.LookupOrderNoSum = SqliteLookups(*db, find);
      sqlite3_finalize(find);
      sqlite3_stmt* scan = db->Prepare("SELECT Total FROM Orders");
      r.Results.ScanTotal = SqliteScan(scan);
      sqlite3_finalize(scan);
    }
    {
      SqliteDb db(SqlitePath(name), setting);
      r.Results.Count = SqliteCount(db);
    }
    std::filesystem::remove(SqlitePath(name));
  }
  std::printf("%" PRId64 " %" PRId64 " %" PRId64 " %.17g %d\n", r.DataKiB, r.AppendPeakKiB,
              r.Results.LookupOrderNoSum, r.Results.ScanTotal, r.Results.Count);
  return 0;
}

// In the parent: starts this binary again as a memory child and reads its
// line and its peak resident memory.
TMemoryResult RunMemorySide(const char* self, TMemorySide side, int32_t records) {
  int pipeFds[2];
  Require(::pipe(pipeFds) == 0, "pipe");
  std::fflush(stdout);
  const pid_t child = ::fork();
  Require(child >= 0, "fork");
  if (child == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    const std::string sideArg = std::string("--memory-child=") + MemorySideName(side);
    const std::string sizeArg = "--memory-records=" + std::to_string(records);
    const std::string folderArg = "--memory-folder=" + Folder();
    const char* args[] = {self, sideArg.c_str(), sizeArg.c_str(), folderArg.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(args));
    std::_Exit(127);
  }
  ::close(pipeFds[1]);
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    Require(n > 0, "reading a memory run");
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  Require(::wait4(child, &status, 0, &usage) == child, "wait4");
  Require(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          std::string("memory run of ") + MemorySideName(side) + " at " + std::to_string(records) + " failed");
  TMemoryResult r;
  r.PeakKiB = usage.ru_maxrss;
  Require(std::sscanf(line.c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64 " %lg %d", &r.DataKiB, &r.AppendPeakKiB,
                      &r.Results.LookupOrderNoSum, &r.Results.ScanTotal, &r.Results.Count) == 5,
          "memory run printed: " + line);
  return r;
}

// ===========================================================================
// Part 6: the report.

void PrintSummary(const TRateReporter& reporter, const std::vector<int32_t>& sizes) {
  std::printf("\nRecords per second; ratios = engine accessor / SQLite, above 1 the engine is faster\n");
  std::printf("%9s  %-26s %13s %13s %13s %13s %9s %9s\n", "records", "measurement", "accessor", "table direct",
              "SQLite ship", "SQLite like", "/shipped", "/like");
  for (int32_t records : sizes) {
    for (const TMeasurement& m : kMeasurements) {
      double rate[kSides.size()];
      bool any = false;
      for (size_t i = 0; i < kSides.size(); ++i) {
        rate[i] = reporter.Rate(BenchName(m, records, kSides[i]));
        any = any || rate[i] > 0;
      }
      if (!any) continue;
      auto ratio = [](double engine, double sqlite) {
        char text[16];
        if (engine > 0 && sqlite > 0) {
          std::snprintf(text, sizeof text, "%.2f", engine / sqlite);
        } else {
          std::snprintf(text, sizeof text, "n/a");
        }
        return std::string(text);
      };
      const double shipped = rate[0], like = rate[1], accessor = rate[2], direct = rate[3];
      std::printf("%9d  %-26s %13.0f %13.0f %13.0f %13.0f %9s %9s\n", records, m.Label, accessor, direct, shipped,
                  like, ratio(accessor, shipped).c_str(), ratio(accessor, like).c_str());
    }
  }
}

// By records, then the sides in the order they ran.
using TMemoryResults = std::map<int32_t, std::vector<std::pair<std::string, TMemoryResult>>>;

void PrintMemory(const TMemoryResults& memory) {
  if (memory.empty()) return;
  std::printf("\nPeak memory, each side in a process of its own (append, lookups, scan, reopen, count)\n");
  std::printf("%9s  %-14s %14s %16s %18s\n", "records", "side", "peak RSS MiB", "above data MiB",
              "append above data");
  for (const auto& [records, sides] : memory) {
    for (const auto& [side, r] : sides) {
      std::printf("%9d  %-14s %14.1f %16.1f %18.1f\n", records, side.c_str(), static_cast<double>(r.PeakKiB) / 1024,
                  static_cast<double>(r.PeakKiB - r.DataKiB) / 1024,
                  static_cast<double>(r.AppendPeakKiB - r.DataKiB) / 1024);
    }
  }
}

// True when every side that ran a measurement got the same result; a side
// left out by a filter has nothing to compare.
bool PrintChecks() {
  bool allAgree = true;
  std::printf(
      "\nChecks (lookup order-number sum, scan total, count, calculated sum, name length); all sides must "
      "agree:\n");
  for (const auto& [records, sides] : AllChecks()) {
    // SQLite as shipped first, so that a wrong engine result is the one marked.
    Checks reference;
    auto fill = [&reference](const Checks& c) {
      if (reference.LookupOrderNoSum == 0) reference.LookupOrderNoSum = c.LookupOrderNoSum;
      if (reference.ScanTotal == 0) reference.ScanTotal = c.ScanTotal;
      if (reference.Count == 0) reference.Count = c.Count;
      if (reference.CalcSum == 0) reference.CalcSum = c.CalcSum;
      if (reference.NameLength == 0) reference.NameLength = c.NameLength;
    };
    for (const char* first : {"SqliteShipped", "SqliteShipped (memory)"}) {
      const auto found = sides.find(first);
      if (found != sides.end()) fill(found->second);
    }
    for (const auto& [side, c] : sides) fill(c);
    for (const auto& [side, c] : sides) {
      auto same = [](auto a, auto b) { return a == 0 || a == b; };
      const bool agree = same(c.LookupOrderNoSum, reference.LookupOrderNoSum) &&
                         same(c.ScanTotal, reference.ScanTotal) && same(c.Count, reference.Count) &&
                         same(c.CalcSum, reference.CalcSum) && same(c.NameLength, reference.NameLength);
      allAgree = allAgree && agree;
      std::printf("%9d  %-22s %14" PRId64 " %18.2f %9d %18.4f %10" PRId64 "  %s\n", records, side.c_str(),
                  c.LookupOrderNoSum, c.ScanTotal, c.Count, c.CalcSum, c.NameLength, agree ? "agrees" : "DIFFERS");
    }
  }
  return allAgree;
}

// ===========================================================================
// Part 7: statistic functions fed per record.
//
// Sum, Avg and Max of Total over 100,000 orders (the first size with
// --quick): the session's coder compiles the three aggregates once, then each
// pass resets them and walks the default accessor calling UpdateStatistics for
// every record, the way the engine language's record scans feed them; beside
// SQLite (like for like) stepping SELECT sum(Total), avg(Total), max(Total).
// The engine runs once more with 200 unrelated variables in its store, whose
// number the update's cost must not follow. Reported as records per second
// with the ratio to SQLite; the results must agree (the sums to 1e-9, as
// SQLite's sum() compensates its rounding).

struct TStatistics {
  double Sum = 0;
  double Avg = 0;
  double Max = 0;
};

class TAccessorStatistics {
 public:
  TAccessorStatistics(EngineDb& db, int32_t unrelated) : db_(db), relations_(RelationSetOf(db.Slot())) {
    auto& store = static_cast<TQlbVariables&>(db.Services().Variables());
    for (int32_t i = 1; i <= unrelated; ++i) {
      db.Check(store.AddScalarLocal("Unrelated" + std::to_string(i), etInteger, false), "unrelated variable");
    }
    TQlbCoder* coder = db.Services().Coder();
    for (size_t i = 0; i < sources_.size(); ++i) {
      TQlbRelationSet used{};
      db.Check(coder->CompileCondition(0, db.Slot(), codes_[i], used, sources_[i]), "compile aggregate");
    }
  }
  TStatistics Pass() {
    TQlbAccessor* a = db_.Session().DefaultAccessor(db_.Slot());
    Require(a != nullptr, "no default accessor");
    TQlbSolver& solver = *db_.Services().Solver();
    solver.ResetAggregates(0, relations_, false);
    int32_t rows = 0;
    for (TQlbResult r = a->First(); r == 0; r = a->Next()) {
      Require(solver.UpdateStatistics(relations_) == 0, "update statistics");
      ++rows;
    }
    Require(rows == Work().Records, "accessor statistics: row count");
    std::array<double, 3> values{};
    for (size_t i = 0; i < codes_.size(); ++i) {
      Require(solver.Calculate(db_.Slot(), codes_[i], value_) == 0 && value_.Tag == etReal, "aggregate value");
      values[i] = value_.PayloadDouble();
    }
    return {values[0], values[1], values[2]};
  }

 private:
  EngineDb& db_;
  TQlbRelationSet relations_;
  const std::array<std::u16string, 3> sources_ = {u"Sum($Total)", u"Avg($Total)", u"Max($Total)"};
  std::array<std::string, 3> codes_;
  TQlbVariant value_;
};

TStatistics SqliteStatistics(sqlite3_stmt* statistics) {
  Require(sqlite3_step(statistics) == SQLITE_ROW, "sqlite statistics");
  const TStatistics s{sqlite3_column_double(statistics, 0), sqlite3_column_double(statistics, 1),
                      sqlite3_column_double(statistics, 2)};
  sqlite3_reset(statistics);
  return s;
}

// Runs the three sides and prints their rates; false when a result differs.
bool MeasureStatistics(const TOptions& options, TRateReporter& reporter) {
  const int32_t records = options.Quick ? options.Sizes.front() : 100'000;
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  const std::string name = "statistics-" + std::to_string(records);
  {
    auto db = NewSqliteDb(name, TSqliteSetting::Like);
    SqliteAppendAll(*db);
  }
  {
    auto db = NewEngineDb(name);
    AccessorAppendAll(*db);
  }
  std::map<std::string, TStatistics> results;
  const auto benchName = [records](const char* side) {
    return "Statistics/" + std::to_string(records) + "/" + side;
  };
  for (const char* side : {"SqliteLike", "EngineAccessor", "EngineAccessor+200vars"}) {
    const std::string sideName = side;
    benchmark::RegisterBenchmark(benchName(side).c_str(), [&, sideName](benchmark::State& state) {
      if (sideName == "SqliteLike") {
        SqliteDb db(SqlitePath(name), TSqliteSetting::Like);
        sqlite3_stmt* statistics = db.Prepare("SELECT sum(Total), avg(Total), max(Total) FROM Orders");
        for (auto _ : state) results[sideName] = SqliteStatistics(statistics);
        sqlite3_finalize(statistics);
      } else {
        auto db = OpenEngineOrders(name);
        TAccessorStatistics statistics(*db, sideName == "EngineAccessor" ? 0 : 200);
        for (auto _ : state) results[sideName] = statistics.Pass();
      }
      state.SetItemsProcessed(state.iterations() * records);
    })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(options.Quick ? 1 : 5)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  std::filesystem::remove(SqlitePath(name));
  std::filesystem::remove(ContainerPath(name));
  CurrentWork() = nullptr;

  const double sqliteRate = reporter.Rate(benchName("SqliteLike"));
  std::printf("\nStatistic functions per record (Sum, Avg, Max of Total); ratio = engine / SQLite like\n");
  std::printf("%9s  %-24s %13s %9s %20s %14s %12s  %s\n", "records", "side", "records/s", "ratio", "sum", "avg", "max",
              "check");
  const auto found = results.find("SqliteLike");
  bool agree = true;
  for (const char* side : {"SqliteLike", "EngineAccessor", "EngineAccessor+200vars"}) {
    const auto r = results.find(side);
    if (r == results.end()) continue;
    const TStatistics& s = r->second;
    bool same = true;
    if (found != results.end()) {
      const TStatistics& q = found->second;
      same = std::abs(s.Sum - q.Sum) <= 1e-9 * std::abs(q.Sum) && std::abs(s.Avg - q.Avg) <= 1e-9 * std::abs(q.Avg) &&
             s.Max == q.Max;
    }
    agree = agree && same;
    const double rate = reporter.Rate(benchName(side));
    char ratio[16] = "n/a";
    if (rate > 0 && sqliteRate > 0) std::snprintf(ratio, sizeof ratio, "%.2f", rate / sqliteRate);
    std::printf("%9d  %-24s %13.0f %9s %20.2f %14.4f %12.2f  %s\n", records, side, rate, ratio, s.Sum, s.Avg, s.Max,
                same ? "agrees" : "DIFFERS");
  }
  return agree;
}

// ===========================================================================
// The engine language's CountRecs beside SQLite's count(*) with the same
// WHERE: a full walk testing two columns, and an equality the customer index
// answers as a key range. The engine compiles the statement once and runs it
// on the default accessor's table; the first run after opening and the mean
// of the later runs are shown. SQLite runs like for like (SqliteLike). The
// counts must agree.

struct TCountRecsCase {
  const char* Label;
  const char16_t* Source;  // the engine language
  const char* Where;       // SQL; GLOB is the case-sensitive wildcard match
};
constexpr std::array<TCountRecsCase, 2> kCountRecsCases = {{
    {"full walk: Total, LastName", u"CountRecs($Total > 500 and $LastName Like \"M*\")",
     "Total > 500 AND LastName GLOB 'M*'"},
    {"index range: CustomerNo", u"CountRecs($CustomerNo = 4711)", "CustomerNo = 4711"},
}};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void MeasureCountRecs(int32_t records, bool quick) {
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  const std::string name = "countrecs-" + std::to_string(records);
  {
    auto db = NewSqliteDb(name, TSqliteSetting::Like);
    SqliteAppendAll(*db);
  }
  {
    auto db = NewEngineDb(name);
    AccessorAppendAll(*db);
  }
  const int runs = quick ? 2 : 6;
  std::printf("\nCountRecs, %d records: records per second (first run, mean of later runs); ratio = engine / "
              "SQLite like\n",
              records);
  std::printf("%-30s %8s %13s %13s %13s %13s %9s\n", "condition", "count", "engine first", "engine later",
              "SQLite first", "SQLite later", "ratio");
  for (const TCountRecsCase& c : kCountRecsCases) {
    double engine[2] = {0, 0};
    double sqlite[2] = {0, 0};
    int64_t engineCount = 0;
    int64_t sqliteCount = 0;
    {
      auto db = OpenEngineOrders(name);
      std::string code;
      TQlbRelationSet used{};
      db->Check(db->Services().Coder()->CompileCondition(0, db->Slot(), code, used, c.Source), "compile CountRecs");
      TQlbSolver& solver = *db->Services().Solver();
      TQlbVariant value;
      for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        Require(solver.Calculate(db->Slot(), code, value) == 0 && value.Tag == etInteger, "engine CountRecs");
        engine[run == 0 ? 0 : 1] += SecondsSince(start);
        engineCount = value.PayloadInt64();
      }
    }
    {
      SqliteDb db(SqlitePath(name), TSqliteSetting::Like);
      sqlite3_stmt* count = db.Prepare((std::string("SELECT COUNT(*) FROM Orders WHERE ") + c.Where).c_str());
      for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        Require(sqlite3_step(count) == SQLITE_ROW, "sqlite count");
        sqliteCount = sqlite3_column_int64(count, 0);
        sqlite3_reset(count);
        sqlite[run == 0 ? 0 : 1] += SecondsSince(start);
      }
      sqlite3_finalize(count);
    }
    Require(engineCount == sqliteCount, std::string("CountRecs differs from SQLite: ") + c.Label);
    auto rate = [&](double seconds, int n) { return seconds > 0 ? records * static_cast<double>(n) / seconds : 0; };
    const double engineLater = rate(engine[1], runs - 1);
    const double sqliteLater = rate(sqlite[1], runs - 1);
    std::printf("%-30s %8" PRId64 " %13.0f %13.0f %13.0f %13.0f %9.2f\n", c.Label, engineCount, rate(engine[0], 1),
                engineLater, rate(sqlite[0], 1), sqliteLater, sqliteLater > 0 ? engineLater / sqliteLater : 0.0);
  }
  std::fflush(stdout);
  std::filesystem::remove(SqlitePath(name));
  std::filesystem::remove(ContainerPath(name));
  CurrentWork() = nullptr;
}

// ===========================================================================
// An SQL search condition through a query execution plan over one relation:
// the prepared condition is the relation node's record filter, so each
// record the walk reaches is tested once. 100,000 orders (the first size
// with --quick); beside SQLite's count(*) with the same WHERE (GLOB as the
// case-sensitive LIKE). The first run after opening and the mean of the later
// runs are shown, with the heap allocations per row of the later runs
// (expected 0). The counts must agree.

constexpr const char16_t* kPlanCondition = u"Total * 1.19 > 600 AND LastName LIKE 'M%'";
constexpr const char* kPlanSqliteWhere = "Total * 1.19 > 600 AND LastName GLOB 'M*'";

void MeasurePlanFilter(int32_t records, bool quick) {
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  const std::string name = "plan-" + std::to_string(records);
  {
    auto db = NewSqliteDb(name, TSqliteSetting::Like);
    SqliteAppendAll(*db);
  }
  {
    auto db = NewEngineDb(name);
    AccessorAppendAll(*db);
  }
  const int runs = quick ? 2 : 6;
  double engine[2] = {0, 0};
  double sqlite[2] = {0, 0};
  int64_t engineCount = 0;
  int64_t sqliteCount = 0;
  int64_t allocated = 0;
  {
    auto db = OpenEngineOrders(name);
    TQlbLocalSession& session = db->Session();
    session.Context().SetCurrentSlot(db->Slot());
    TSqlParser parser;
    parser.Text = kPlanCondition;
    std::unique_ptr<TQlbSearchCondition> condition = parser.ParseCondition(&session);
    parser.ExpectEnd();
    condition->Simplify();
    condition->Prepare(session.Context(), 0, nullptr);
    TQlbQueryExecutionPlan plan(session);
    plan.BuildSingle(session.Context(), db->Slot());
    Require(plan.SetRecordFilter(db->Slot(), condition.get()), "plan record filter");
    for (int run = 0; run < runs; ++run) {
      const int64_t before = allocations.load(std::memory_order_relaxed);
      const auto start = std::chrono::steady_clock::now();
      int64_t count = 0;
      plan.First();
      while (plan.Next()) ++count;
      engine[run == 0 ? 0 : 1] += SecondsSince(start);
      if (run > 0) allocated += allocations.load(std::memory_order_relaxed) - before;
      engineCount = count;
    }
    session.DefaultAccessor(db->Slot())->ExchangeFilter(nullptr);
  }
  {
    SqliteDb db(SqlitePath(name), TSqliteSetting::Like);
    sqlite3_stmt* count = db.Prepare((std::string("SELECT COUNT(*) FROM Orders WHERE ") + kPlanSqliteWhere).c_str());
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      Require(sqlite3_step(count) == SQLITE_ROW, "sqlite count");
      sqliteCount = sqlite3_column_int64(count, 0);
      sqlite3_reset(count);
      sqlite[run == 0 ? 0 : 1] += SecondsSince(start);
    }
    sqlite3_finalize(count);
  }
  Require(engineCount == sqliteCount, "the plan's count differs from SQLite");
  auto rate = [&](double seconds, int n) { return seconds > 0 ? records * static_cast<double>(n) / seconds : 0; };
  const double engineLater = rate(engine[1], runs - 1);
  const double sqliteLater = rate(sqlite[1], runs - 1);
  std::printf("\nSQL condition through a one-relation plan, %d records: records per second (first run, mean of later "
              "runs); ratio = engine / SQLite like\n",
              records);
  std::printf("%-44s %8s %13s %13s %13s %13s %9s %11s\n", "condition", "count", "engine first", "engine later",
              "SQLite first", "SQLite later", "ratio", "allocs/row");
  std::printf("%-44s %8" PRId64 " %13.0f %13.0f %13.0f %13.0f %9.2f %11.4f\n",
              "Total * 1.19 > 600 AND LastName LIKE 'M%'", engineCount, rate(engine[0], 1), engineLater,
              rate(sqlite[0], 1), sqliteLater, sqliteLater > 0 ? engineLater / sqliteLater : 0.0,
              static_cast<double>(allocated) / (static_cast<double>(records) * (runs - 1)));
  std::fflush(stdout);
  std::filesystem::remove(SqlitePath(name));
  std::filesystem::remove(ContainerPath(name));
  CurrentWork() = nullptr;
}

// ===========================================================================
// SELECT statements: the orders with an OrderDate index beside Items (three
// an order, indexed by OrderNo), each statement prepared once and executed
// many times with changing parameters: the engine's statement layer (parse
// and prepare once, then SetParam, Execute and reading the result relation
// through an accessor) beside SQLite's prepared statement stepped to its end
// (like for like, its executions inside one read transaction, with
// case_sensitive_like=ON so that LIKE 'anna%' may use the e-mail index).
// 100,000 orders (the first size with --quick). Every execution's rows must
// agree: their count, the sum of their integers and text lengths, and the
// sum of their reals.

struct TSelectCase {
  const char* Label;
  const char16_t* Engine;
  const char* Sqlite;
  int32_t Executions;
};
constexpr std::array<TSelectCase, 9> kSelectCases = {{
    {"CustomerNo = :c", u"SELECT OrderNo FROM Orders WHERE CustomerNo = :c",
     "SELECT OrderNo FROM Orders WHERE CustomerNo = ?1", 2000},
    {"OrderDate BETWEEN (1 % of rows)", u"SELECT OrderNo, Total FROM Orders WHERE OrderDate BETWEEN :a AND :b",
     "SELECT OrderNo, Total FROM Orders WHERE OrderDate BETWEEN ?2 AND ?3", 50},
    {"Email LIKE 'anna%'", u"SELECT OrderNo FROM Orders WHERE Email LIKE 'anna%'",
     "SELECT OrderNo FROM Orders WHERE Email LIKE 'anna%'", 10},
    {"Orders JOIN Items, one customer",
     u"SELECT Items.ItemNo, Items.Price FROM Orders INNER JOIN Items ON Items.OrderNo = Orders.OrderNo "
     u"WHERE Orders.CustomerNo = :c",
     "SELECT Items.ItemNo, Items.Price FROM Orders INNER JOIN Items ON Items.OrderNo = Orders.OrderNo "
     "WHERE Orders.CustomerNo = ?1",
     2000},
    {"GROUP BY Status: COUNT, SUM(Total)", u"SELECT Status, COUNT(*), SUM(Total) FROM Orders GROUP BY Status",
     "SELECT Status, COUNT(*), SUM(Total) FROM Orders GROUP BY Status", 5},
    {"GROUP BY CustomerNo: COUNT, SUM(Total)",
     u"SELECT CustomerNo, COUNT(*), SUM(Total) FROM Orders GROUP BY CustomerNo",
     "SELECT CustomerNo, COUNT(*), SUM(Total) FROM Orders GROUP BY CustomerNo", 5},
    {"correlated SUM of each order's items",
     u"SELECT o.OrderNo, o.Total FROM Orders o "
     u"WHERE o.Total < (SELECT SUM(i.Price) FROM Items i WHERE i.OrderNo = o.OrderNo)",
     "SELECT o.OrderNo, o.Total FROM Orders o "
     "WHERE o.Total < (SELECT SUM(i.Price) FROM Items i WHERE i.OrderNo = o.OrderNo)",
     5},
    {"correlated AVG over the customer",
     u"SELECT o.OrderNo, o.Total FROM Orders o "
     u"WHERE o.Total > (SELECT AVG(c.Total) FROM Orders c WHERE c.CustomerNo = o.CustomerNo)",
     "SELECT o.OrderNo, o.Total FROM Orders o "
     "WHERE o.Total > (SELECT AVG(c.Total) FROM Orders c WHERE c.CustomerNo = o.CustomerNo)",
     5},
    {"TOP 10 ORDER BY Total DESC", u"SELECT TOP 10 OrderNo, Total FROM Orders ORDER BY Total DESC",
     "SELECT OrderNo, Total FROM Orders ORDER BY Total DESC LIMIT 10", 5},
}};

// What every execution's rows must agree on.
struct TRowSums {
  int64_t Rows = 0;
  int64_t Integers = 0;  // integers, and the lengths of texts
  double Reals = 0;
  bool operator==(const TRowSums& other) const {
    return Rows == other.Rows && Integers == other.Integers &&
           std::abs(Reals - other.Reals) <= 1e-9 * std::max(1.0, std::abs(Reals));
  }
};

// The parameters of execution n: a customer that has orders, and a range
// of 22 order days (about 1 % of the six years).
struct TSelectParams {
  int32_t Customer = 0;
  std::string From, To;
};
TSelectParams SelectParams(int32_t n) {
  TSelectParams p;
  p.Customer = Work().LookupKeys[static_cast<size_t>(n) % Work().LookupKeys.size()];
  const int64_t first = 17897 + (int64_t{n} * 131) % (6 * 365 - 22);
  int32_t packed = 0;
  MakeDate(first, packed, p.From);
  MakeDate(first + 21, packed, p.To);
  return p;
}

void AppendItems(EngineDb& db) {
  TQlbLocalSession& session = db.Session();
  std::vector<TQlbColumnInfo> infos(kItemColumns.size());
  for (size_t i = 0; i < kItemColumns.size(); ++i) {
    std::snprintf(infos[i].Name, sizeof infos[i].Name, "%s", kItemColumns[i].Name);
    infos[i].Type = kItemColumns[i].Type;
    infos[i].Length = kItemColumns[i].Size;
  }
  db.Check(TQlbLocalSession::EngineTableCreator()(session, u"Items", infos), "create items");
  const int16_t slot = session.OpenTable(u"Items", u"", TQlbLocalSession::kAllRights, false);
  db.Check(slot, "open items");
  {
    TQlbAccessor a(session, "Bench", static_cast<uint16_t>(slot));
    db.StartTransaction();
    for (const Order& o : Work().Orders) {
      for (int32_t k = 1; k <= kItemsPerOrder; ++k) {
        const Item item = MakeItem(o.OrderNo, k);
        db.Check(a.Insert(), "insert item");
        db.Check(a.SetFieldAsKind(kItemNo, kValueInt32, &item.ItemNo), "item number");
        db.Check(a.SetFieldAsKind(kItemOrderNo, kValueInt32, &item.OrderNo), "item order");
        db.Check(a.SetFieldAsAnsiString(kProduct, item.Product, false), "product");
        db.Check(a.SetFieldAsKind(kQty, kValueInt32, &item.Qty), "quantity");
        db.Check(a.SetFieldAsKind(kPrice, kValueDouble, &item.Price), "price");
        db.Check(a.Post(), "post item");
      }
    }
    db.Check(session.EndTransaction(true), "commit items");
  }
  auto& items = dynamic_cast<TQlbTable&>(*session.Relation(slot));
  for (const auto& [relation, name, column] : {std::tuple{&items, "ItemsByOrderNo", int32_t{kItemOrderNo}},
                                               std::tuple{&db.Table(), "ByOrderDate", int32_t{kOrderDate}}}) {
    TQlbIndexDef definition;
    definition.Clear();
    definition.SetPart(1, static_cast<uint16_t>(column), relation->GetColumnSize(column),
                       static_cast<uint8_t>(relation->GetColumnType(column)));
    db.Check(relation->CreateIndexFile(name, definition, nullptr, 0, false), name);
  }
  db.Check(session.CloseRelation(slot, true, true), "close items");
}

void SqliteAppendItems(SqliteDb& db) {
  db.Exec("CREATE TABLE Items(ItemNo INTEGER NOT NULL, OrderNo INTEGER NOT NULL, Product TEXT, Qty INTEGER, "
          "Price REAL)");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO Items VALUES(?1,?2,?3,?4,?5)");
  db.Exec("BEGIN");
  for (const Order& o : Work().Orders) {
    for (int32_t k = 1; k <= kItemsPerOrder; ++k) {
      const Item item = MakeItem(o.OrderNo, k);
      sqlite3_bind_int(insert, kItemNo, item.ItemNo);
      sqlite3_bind_int(insert, kItemOrderNo, item.OrderNo);
      sqlite3_bind_text(insert, kProduct, item.Product.data(), static_cast<int>(item.Product.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, kQty, item.Qty);
      sqlite3_bind_double(insert, kPrice, item.Price);
      Require(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert item");
      sqlite3_reset(insert);
    }
  }
  db.Exec("COMMIT");
  sqlite3_finalize(insert);
  db.Exec("CREATE INDEX ItemsByOrderNo ON Items(OrderNo)");
  db.Exec("CREATE INDEX ByOrderDate ON Orders(OrderDate)");
}

// The result relation's rows in the order of its result index, when it has one.
TRowSums EngineRowSums(TQlbLocalSession& session, const TQlbStatement& statement) {
  TRowSums sums;
  TQlbAccessor rows(session, "BenchResult", statement.GetResultSet());
  if (const uint8_t index = statement.GetResultIndexNo(); index != 255) {
    Require(rows.SetOrder(kIndexOrder, index) >= 0, "result order");
  }
  const int32_t columns = rows.Relation().GetColumnCount();
  TQlbVariant value;
  for (TQlbResult step = rows.First(); step == 0; step = rows.Next()) {
    ++sums.Rows;
    for (int32_t c = 1; c <= columns; ++c) {
      Require(rows.GetFieldValue(c, value) >= 0, "result value");
      if (value.Tag == etInteger) {
        sums.Integers += value.PayloadInt64();
      } else if (value.Tag == etReal) {
        sums.Reals += value.PayloadDouble();
      } else if (value.Tag == etString) {
        sums.Integers += static_cast<int64_t>(value.Text.size());
      }
    }
  }
  return sums;
}

TRowSums SqliteRowSums(sqlite3_stmt* query) {
  TRowSums sums;
  const int columns = sqlite3_column_count(query);
  while (sqlite3_step(query) == SQLITE_ROW) {
    ++sums.Rows;
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(query, c)) {
        case SQLITE_INTEGER: sums.Integers += sqlite3_column_int64(query, c); break;
        case SQLITE_FLOAT: sums.Reals += sqlite3_column_double(query, c); break;
        case SQLITE_TEXT: sums.Integers += sqlite3_column_bytes(query, c); break;
        default: break;
      }
    }
  }
  sqlite3_reset(query);
  return sums;
}

// --select=text: only the statements whose label holds the text.
std::string& SelectFilter() {
  static std::string filter;
  return filter;
}

void MeasureSelects(int32_t records, bool quick) {
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  const std::string name = "select-" + std::to_string(records);
  {
    auto db = NewSqliteDb(name, TSqliteSetting::Like);
    SqliteAppendAll(*db);
    SqliteAppendItems(*db);
  }
  {
    auto db = NewEngineDb(name);
    AccessorAppendAll(*db);
    AppendItems(*db);
  }
  std::printf("\nSELECT statements, %d orders and %d items: prepared once, executions per second; "
              "ratio = engine / SQLite like\n",
              records, records * kItemsPerOrder);
  std::printf("%-36s %10s %10s %13s %13s %9s\n", "statement", "runs", "rows/run", "engine", "SQLite", "ratio");
  for (const TSelectCase& c : kSelectCases) {
    if (std::string_view(c.Label).find(SelectFilter()) == std::string_view::npos) continue;
    const int32_t runs = quick ? 2 : c.Executions;
    std::vector<TRowSums> engineSums(static_cast<size_t>(runs));
    std::vector<TRowSums> sqliteSums(static_cast<size_t>(runs));
    double engineSeconds = 0;
    double sqliteSeconds = 0;
    {
      auto db = OpenEngineOrders(name);
      TQlbStatement statement(&db->Session());
      db->Check(statement.DeclareParam("c", kColumnLongInt), "declare c");
      db->Check(statement.DeclareParam("a", kColumnDate), "declare a");
      db->Check(statement.DeclareParam("b", kColumnDate), "declare b");
      db->Check(statement.Parse(c.Engine), "parse");
      db->Check(statement.Prepare(), "prepare");
      const auto start = std::chrono::steady_clock::now();
      for (int32_t n = 0; n < runs; ++n) {
        const TSelectParams p = SelectParams(n);
        const std::u16string customer = AnsiToWide(std::to_string(p.Customer));
        db->Check(statement.SetParam("c", customer, static_cast<int32_t>(customer.size())), "set c");
        db->Check(statement.SetParam("a", AnsiToWide(p.From), 10), "set a");
        db->Check(statement.SetParam("b", AnsiToWide(p.To), 10), "set b");
        db->Check(statement.Execute(), "execute");
        engineSums[static_cast<size_t>(n)] = EngineRowSums(db->Session(), statement);
      }
      engineSeconds = SecondsSince(start);
    }
    {
      SqliteDb db(SqlitePath(name), TSqliteSetting::Like);
      db.Exec("PRAGMA case_sensitive_like=ON");
      sqlite3_stmt* query = db.Prepare(c.Sqlite);
      const auto start = std::chrono::steady_clock::now();
      db.Exec("BEGIN");
      for (int32_t n = 0; n < runs; ++n) {
        const TSelectParams p = SelectParams(n);
        if (sqlite3_bind_parameter_count(query) >= 1) sqlite3_bind_int(query, 1, p.Customer);
        if (sqlite3_bind_parameter_count(query) >= 3) {
          sqlite3_bind_text(query, 2, p.From.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(query, 3, p.To.c_str(), -1, SQLITE_TRANSIENT);
        }
        sqliteSums[static_cast<size_t>(n)] = SqliteRowSums(query);
      }
      db.Exec("COMMIT");
      sqliteSeconds = SecondsSince(start);
      sqlite3_finalize(query);
    }
    int64_t rows = 0;
    for (int32_t n = 0; n < runs; ++n) {
      Require(engineSums[static_cast<size_t>(n)] == sqliteSums[static_cast<size_t>(n)],
              std::string("the rows differ from SQLite's: ") + c.Label + ", execution " + std::to_string(n));
      rows += engineSums[static_cast<size_t>(n)].Rows;
    }
    const double engineRate = engineSeconds > 0 ? runs / engineSeconds : 0;
    const double sqliteRate = sqliteSeconds > 0 ? runs / sqliteSeconds : 0;
    std::printf("%-36s %10d %10.1f %13.1f %13.1f %9.2f\n", c.Label, runs, static_cast<double>(rows) / runs,
                engineRate, sqliteRate, sqliteRate > 0 ? engineRate / sqliteRate : 0.0);
    std::fflush(stdout);
  }
  std::filesystem::remove(SqlitePath(name));
  std::filesystem::remove(ContainerPath(name));
  CurrentWork() = nullptr;
}

// ===========================================================================
// A master link through the engine API's cursors: a detail cursor on order
// lines follows a master cursor on the orders, linked by the text
// "Lines[OrderNo]=Orders[OrderNo]" (the lines' index ByOrder serves the
// join). The orders of the size (100,000; the first size with --quick) with
// three lines each; every pass moves the master over all orders (SetMaster
// with each record number: the link reads the order, then seeks its lines)
// and walks the lines of each, summing their quantities. Beside SQLite doing
// the same reads with prepared statements: the order by its rowid, then the
// SELECT of its lines (an index on Lines(OrderNo)), one read transaction a
// pass. The first pass and the mean of the later passes are shown as orders
// per second; the line counts and sums must agree.

constexpr int32_t kLinesPerOrder = 3;
constexpr const char* kMasterLinkText = "Lines[OrderNo]=Orders[OrderNo]";
enum : int32_t { kLinesOrderNo = 1, kLinesLineNo, kLinesQty };

int32_t LineQty(int32_t orderNo, int32_t lineNo) { return (orderNo * 7 + lineNo) % 10 + 1; }

struct TLinkPass {
  int64_t Lines = 0;
  int64_t Qty = 0;
};

void MeasureMasterLink(int32_t orders, bool quick) {
  const std::unique_ptr<Workload> work = MakeWorkload(orders);
  CurrentWork() = work.get();
  const std::string name = "masterlink";
  const int runs = quick ? 2 : 6;
  double engine[2] = {0, 0};
  double sqlite[2] = {0, 0};
  TLinkPass engineTotals;
  TLinkPass sqliteTotals;
  {
    auto db = NewEngineDb(name);
    AccessorAppendAll(*db);
    TQlbLocalSession& session = db->Session();
    std::vector<TQlbColumnInfo> infos(3);
    for (const auto& [column, columnName] :
         {std::pair{kLinesOrderNo, "OrderNo"}, std::pair{kLinesLineNo, "LineNo"}, std::pair{kLinesQty, "Qty"}}) {
      TQlbColumnInfo& info = infos[static_cast<size_t>(column - 1)];
      std::snprintf(info.Name, sizeof info.Name, "%s", columnName);
      info.Type = kColumnLongInt;
    }
    db->Check(TQlbLocalSession::EngineTableCreator()(session, u"Lines", infos), "create lines");
    const int16_t lines = session.OpenTable(u"Lines", u"", TQlbLocalSession::kAllRights, false);
    db->Check(lines, "open lines");
    db->Check(session.Relation(lines)->CreateIndex("ByOrder", "$OrderNo", nullptr, 0, false), "lines index");
    {
      TQlbAccessor a(session, "Bench", static_cast<uint16_t>(lines));
      db->StartTransaction();
      for (const Order& o : Work().Orders) {
        for (int32_t lineNo = 1; lineNo <= kLinesPerOrder; ++lineNo) {
          const int32_t qty = LineQty(o.OrderNo, lineNo);
          db->Check(a.Insert(), "insert line");
          db->Check(a.SetFieldAsKind(kLinesOrderNo, kValueInt32, &o.OrderNo), "line order");
          db->Check(a.SetFieldAsKind(kLinesLineNo, kValueInt32, &lineNo), "line number");
          db->Check(a.SetFieldAsKind(kLinesQty, kValueInt32, &qty), "line qty");
          db->Check(a.Post(), "post line");
        }
      }
      db->Commit();
    }
    const int16_t masterHandle = static_cast<int16_t>(LowestFreeCursorHandle());
    SetCursor(masterHandle, std::make_unique<TQlbCursor>(masterHandle, "Bench_Master", db->Slot(), session));
    const int16_t detailHandle = static_cast<int16_t>(LowestFreeCursorHandle());
    Require(masterHandle > 0 && detailHandle > 0, "no free cursor handle");
    SetCursor(detailHandle,
              std::make_unique<TQlbCursor>(detailHandle, "Bench_Detail", static_cast<uint16_t>(lines), session));
    TQlbCursor& detail = *GetCursor(detailHandle);
    TQlbAccessor& walk = detail.Accessor();
    TQlbVariant value;
    for (int run = 0; run < runs; ++run) {
      TLinkPass pass;
      const auto start = std::chrono::steady_clock::now();
      for (int32_t recordNo = 1; recordNo <= orders; ++recordNo) {
        db->Check(detail.SetMaster(masterHandle, recordNo, "", kMasterLinkText), "set master");
        for (TQlbResult moved = walk.First(); moved == 0; moved = walk.Next()) {
          db->Check(walk.GetFieldValue(kLinesQty, value), "line qty");
          pass.Qty += value.PayloadInt64();
          ++pass.Lines;
        }
      }
      engine[run == 0 ? 0 : 1] += SecondsSince(start);
      engineTotals = pass;
    }
    SetCursor(detailHandle, nullptr);
    SetCursor(masterHandle, nullptr);
  }
  {
    auto db = NewSqliteDb(name, TSqliteSetting::Like);
    SqliteAppendAll(*db);
    db->Exec("CREATE TABLE Lines(OrderNo INTEGER NOT NULL, LineNo INTEGER NOT NULL, Qty INTEGER NOT NULL)");
    db->Exec("CREATE INDEX ByOrder ON Lines(OrderNo)");
    sqlite3_stmt* insert = db->Prepare("INSERT INTO Lines VALUES(?1,?2,?3)");
    db->Exec("BEGIN");
    for (const Order& o : Work().Orders) {
      for (int32_t lineNo = 1; lineNo <= kLinesPerOrder; ++lineNo) {
        sqlite3_bind_int(insert, 1, o.OrderNo);
        sqlite3_bind_int(insert, 2, lineNo);
        sqlite3_bind_int(insert, 3, LineQty(o.OrderNo, lineNo));
        Require(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert line");
        sqlite3_reset(insert);
      }
    }
    db->Exec("COMMIT");
    sqlite3_finalize(insert);
    sqlite3_stmt* order = db->Prepare("SELECT OrderNo FROM Orders WHERE rowid = ?1");
    sqlite3_stmt* select = db->Prepare("SELECT LineNo, Qty FROM Lines WHERE OrderNo = ?1");
    for (int run = 0; run < runs; ++run) {
      TLinkPass pass;
      const auto start = std::chrono::steady_clock::now();
      db->Exec("BEGIN");
      for (int32_t rowid = 1; rowid <= orders; ++rowid) {
        sqlite3_bind_int(order, 1, rowid);
        Require(sqlite3_step(order) == SQLITE_ROW, "sqlite order by rowid");
        sqlite3_bind_int(select, 1, sqlite3_column_int(order, 0));
        sqlite3_reset(order);
        while (sqlite3_step(select) == SQLITE_ROW) {
          pass.Qty += sqlite3_column_int(select, 1);
          ++pass.Lines;
        }
        sqlite3_reset(select);
      }
      db->Exec("COMMIT");
      sqlite[run == 0 ? 0 : 1] += SecondsSince(start);
      sqliteTotals = pass;
    }
    sqlite3_finalize(order);
    sqlite3_finalize(select);
  }
  Require(engineTotals.Lines == sqliteTotals.Lines && engineTotals.Qty == sqliteTotals.Qty,
          "the master link's lines differ from SQLite");
  Require(engineTotals.Lines == int64_t{orders} * kLinesPerOrder, "the master link missed lines");
  auto rate = [&](double seconds, int n) { return seconds > 0 ? orders * static_cast<double>(n) / seconds : 0; };
  const double engineLater = rate(engine[1], runs - 1);
  const double sqliteLater = rate(sqlite[1], runs - 1);
  std::printf("\nMaster link, %d orders with %d lines each: orders per second (first pass, mean of later passes); "
              "ratio = engine / SQLite like\n",
              orders, kLinesPerOrder);
  std::printf("%-44s %8s %13s %13s %13s %13s %9s\n", "link", "lines", "engine first", "engine later", "SQLite first",
              "SQLite later", "ratio");
  std::printf("%-44s %8" PRId64 " %13.0f %13.0f %13.0f %13.0f %9.2f\n", kMasterLinkText, engineTotals.Lines,
              rate(engine[0], 1), engineLater, rate(sqlite[0], 1), sqliteLater,
              sqliteLater > 0 ? engineLater / sqliteLater : 0.0);
  std::fflush(stdout);
  std::filesystem::remove(SqlitePath(name));
  std::filesystem::remove(ContainerPath(name));
  CurrentWork() = nullptr;
}

// ===========================================================================
// The engine API cursor's filter: an SQL condition set with SetFilter (parsed,
// translated into the engine language, compiled and scanned into the mark
// list under a read lock), then the marks walked to the end with GotoMarked,
// beside SQLite stepping its prepared SELECT with the same WHERE (SqliteLike).
// One condition on the indexed customer number (the scan pre-selects through
// the index), one on the unindexed amount (a full walk). 100,000 orders (the
// first size with --quick); the first run after opening and the mean of the
// later runs. The counts must agree.

struct TCursorFilterCase {
  const char* Label;
  const char16_t* Condition;  // SQL, the same text on both sides
  const char* Where;
};
constexpr std::array<TCursorFilterCase, 2> kCursorFilterCases = {{
    {"indexed: CustomerNo", u"CustomerNo BETWEEN 1000 AND 1999", "CustomerNo BETWEEN 1000 AND 1999"},
    {"unindexed: Total", u"Total > 19500", "Total > 19500"},
}};

void MeasureCursorFilter(int32_t records, bool quick) {
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  const std::string name = "cursorfilter-" + std::to_string(records);
  {
    auto db = NewSqliteDb(name, TSqliteSetting::Like);
    SqliteAppendAll(*db);
  }
  {
    auto db = NewEngineDb(name);
    AccessorAppendAll(*db);
  }
  const int runs = quick ? 2 : 6;
  std::printf("\nCursor filter walked to the end, %d records: records per second (first run, mean of later runs); "
              "ratio = engine / SQLite like\n",
              records);
  std::printf("%-30s %8s %13s %13s %13s %13s %9s\n", "condition", "count", "engine first", "engine later",
              "SQLite first", "SQLite later", "ratio");
  for (const TCursorFilterCase& c : kCursorFilterCases) {
    double engine[2] = {0, 0};
    double sqlite[2] = {0, 0};
    int64_t engineCount = 0;
    int64_t sqliteCount = 0;
    {
      auto db = OpenEngineOrders(name);
      TQlbCursor cursor(0, "Bench_Cursor", db->Slot(), db->Session());
      db->Check(cursor.Open(), "open cursor");
      for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        db->Check(cursor.SetFilter(c.Condition, TQlbCursor::kActionAdd), "cursor filter");
        int64_t count = 0;
        for (int32_t at = cursor.GotoMarked(1, true); at == 1; at = cursor.GotoMarked(1, false)) ++count;
        engine[run == 0 ? 0 : 1] += SecondsSince(start);
        engineCount = count;
      }
    }
    {
      SqliteDb db(SqlitePath(name), TSqliteSetting::Like);
      sqlite3_stmt* select = db.Prepare((std::string("SELECT rowid FROM Orders WHERE ") + c.Where).c_str());
      for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        int64_t count = 0;
        while (sqlite3_step(select) == SQLITE_ROW) ++count;
        sqlite3_reset(select);
        sqlite[run == 0 ? 0 : 1] += SecondsSince(start);
        sqliteCount = count;
      }
      sqlite3_finalize(select);
    }
    Require(engineCount == sqliteCount, std::string("the cursor filter's count differs from SQLite: ") + c.Label);
    auto rate = [&](double seconds, int n) { return seconds > 0 ? records * static_cast<double>(n) / seconds : 0; };
    const double engineLater = rate(engine[1], runs - 1);
    const double sqliteLater = rate(sqlite[1], runs - 1);
    std::printf("%-30s %8" PRId64 " %13.0f %13.0f %13.0f %13.0f %9.2f\n", c.Label, engineCount, rate(engine[0], 1),
                engineLater, rate(sqlite[0], 1), sqliteLater, sqliteLater > 0 ? engineLater / sqliteLater : 0.0);
  }
  std::fflush(stdout);
  std::filesystem::remove(SqlitePath(name));
  std::filesystem::remove(ContainerPath(name));
  CurrentWork() = nullptr;
}

// ===========================================================================
// The full scan through the engine API's entries, to show what the flat,
// handle-based interface adds to the accessor it calls: a cursor opened with
// QlbEng::OpenCursor on the order table's relation handle, GotoFirst, then
// Skip(1) to the end, each record copied out with GetRecordBuffer and its
// Total read from the copy by the table's own column reader (so that both
// engine paths decode it alike). Beside the accessor's scan (AccessorScan)
// and SQLite's SELECT Total (like for like). 100,000 orders (the first size
// with --quick); the first run after opening and the mean of the later runs
// (the accessor's runs follow the API's on the same open table, so only the
// API's first run meets a cold cache). The three sums must agree.

double ApiScan(EngineDb& db, QlbEng::TQlbHandle cursor, std::vector<uint8_t>& record) {
  TQlbTable& table = db.Table();
  double sum = 0;
  int32_t rows = 0;
  for (TQlbResult moved = QlbEng::GotoFirst(cursor); moved >= 0; moved = QlbEng::Skip(cursor, 1)) {
    db.Check(QlbEng::GetRecordBuffer(cursor, record), "API record buffer");
    double total = 0;
    table.GetFloatColumn(record.data(), kTotal, total);
    sum += total;
    ++rows;
  }
  Require(rows == Work().Records, "API scan: row count");
  return sum;
}

void MeasureApiScan(int32_t records, bool quick) {
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  const std::string name = "apiscan-" + std::to_string(records);
  {
    auto db = NewSqliteDb(name, TSqliteSetting::Like);
    SqliteAppendAll(*db);
  }
  {
    auto db = NewEngineDb(name);
    AccessorAppendAll(*db);
  }
  const int runs = quick ? 2 : 6;
  enum { kApi, kAccessor, kSqlite, kPaths };
  double seconds[kPaths][2] = {};
  double sums[kPaths] = {};
  auto timed = [&](int path, int run, auto pass) {
    const auto start = std::chrono::steady_clock::now();
    sums[path] = pass();
    seconds[path][run == 0 ? 0 : 1] += SecondsSince(start);
  };
  {
    auto db = OpenEngineOrders(name);
    const auto session = static_cast<QlbEng::TQlbHandle>(db->Session().SessionNumber());
    const TQlbResult relation = QlbEng::GetRelationHandle(session, u"Orders");
    db->Check(relation, "API relation handle");
    const TQlbResult cursor = QlbEng::OpenCursor(static_cast<QlbEng::TQlbHandle>(relation), "Bench_Api");
    db->Check(cursor, "API cursor");
    const auto handle = static_cast<QlbEng::TQlbHandle>(cursor);
    std::vector<uint8_t> record(static_cast<size_t>(QlbEng::GetRecordSize(handle)));
    for (int run = 0; run < runs; ++run) timed(kApi, run, [&] { return ApiScan(*db, handle, record); });
    db->Check(QlbEng::CloseCursor(handle), "API close cursor");
    for (int run = 0; run < runs; ++run) timed(kAccessor, run, [&] { return AccessorScan(*db); });
  }
  {
    SqliteDb db(SqlitePath(name), TSqliteSetting::Like);
    sqlite3_stmt* scan = db.Prepare("SELECT Total FROM Orders");
    for (int run = 0; run < runs; ++run) timed(kSqlite, run, [&] { return SqliteScan(scan); });
    sqlite3_finalize(scan);
  }
  Require(sums[kApi] == sums[kSqlite] && sums[kAccessor] == sums[kSqlite], "the API scan's total differs");
  auto rate = [&](int path, int which) {
    const double s = seconds[path][which];
    return s > 0 ? records * static_cast<double>(which == 0 ? 1 : runs - 1) / s : 0;
  };
  std::printf("\nFull scan summing Total through the engine API (OpenCursor, GotoFirst, Skip, GetRecordBuffer), "
              "%d records: records per second (first run, mean of later runs); ratios of the later runs\n",
              records);
  std::printf("%-22s %13s %13s %18s %9s %9s\n", "path", "first", "later", "total", "/like", "/accessor");
  const char* labels[kPaths] = {"engine API", "engine accessor", "SQLite like"};
  for (int path = 0; path < kPaths; ++path) {
    char toLike[16] = "n/a";
    char toAccessor[16] = "n/a";
    if (rate(kSqlite, 1) > 0) std::snprintf(toLike, sizeof toLike, "%.2f", rate(path, 1) / rate(kSqlite, 1));
    if (rate(kAccessor, 1) > 0) {
      std::snprintf(toAccessor, sizeof toAccessor, "%.2f", rate(path, 1) / rate(kAccessor, 1));
    }
    std::printf("%-22s %13.0f %13.0f %18.2f %9s %9s\n", labels[path], rate(path, 0), rate(path, 1), sums[path],
                toLike, toAccessor);
  }
  std::fflush(stdout);
  std::filesystem::remove(SqlitePath(name));
  std::filesystem::remove(ContainerPath(name));
  CurrentWork() = nullptr;
}

// ===========================================================================
// Writes outside a transaction: 10,000 orders inserted one by one, then each
// of them changed (its Total), every write its own through an accessor of
// the indexed order table in a new database (a container, then a directory),
// beside SQLite's autocommit with synchronous=OFF and its rollback journal
// (journal_mode=DELETE): on both sides a write that returned has reached the
// operating system, and one cut short by the death of its process is undone.
// Writes per second of each phase; the totals must agree.

void MeasureAutocommit() {
  constexpr int32_t kWrites = 10'000;
  const std::unique_ptr<Workload> work = MakeWorkload(kWrites);
  CurrentWork() = work.get();
  const std::string name = "autocommit";
  enum { kInsert, kUpdate, kPhases };
  enum { kContainer, kDirectory, kKinds };
  double engineSeconds[kKinds][kPhases] = {};
  double sqliteSeconds[kPhases] = {};
  double engineTotal[kKinds] = {};
  double sqliteTotal = 0;
  for (int kind = 0; kind < kKinds; ++kind) {
    auto db = NewEngineDb(name, kind == kDirectory);
    TQlbAccessor a(db->Session(), "Bench", db->Slot());
    auto start = std::chrono::steady_clock::now();
    for (const Order& o : Work().Orders) AccessorInsertOrder(*db, a, o);
    engineSeconds[kind][kInsert] = SecondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int32_t n = 1; n <= kWrites; ++n) {
      db->Check(a.GotoRecord(n), "goto");
      db->Check(a.Edit(), "edit");
      const double total = Work().Orders[static_cast<size_t>(n - 1)].Total + 1;
      db->Check(a.SetFieldAsKind(kTotal, kValueDouble, &total), "total");
      db->Check(a.Post(), "post");
    }
    engineSeconds[kind][kUpdate] = SecondsSince(start);
    Require(db->Session().Services()->TransactionState() == 0, "a transaction ran");
    engineTotal[kind] = AccessorScan(*db);
  }
  {
    auto db = NewSqliteDb(name, TSqliteSetting::Shipped);
    db->Exec("PRAGMA synchronous=OFF");
    db->Exec("PRAGMA journal_mode=DELETE");
    sqlite3_stmt* insert = SqlitePrepareInsert(*db);
    auto start = std::chrono::steady_clock::now();
    for (const Order& o : Work().Orders) SqliteInsertOrder(*db, insert, o);
    sqliteSeconds[kInsert] = SecondsSince(start);
    sqlite3_finalize(insert);
    sqlite3_stmt* update = db->Prepare("UPDATE Orders SET Total = ?1 WHERE rowid = ?2");
    start = std::chrono::steady_clock::now();
    for (int32_t n = 1; n <= kWrites; ++n) {
      sqlite3_bind_double(update, 1, Work().Orders[static_cast<size_t>(n - 1)].Total + 1);
      sqlite3_bind_int(update, 2, n);
      Require(sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db->Handle()) == 1, "sqlite update");
      sqlite3_reset(update);
    }
    sqliteSeconds[kUpdate] = SecondsSince(start);
    sqlite3_finalize(update);
    sqlite3_stmt* scan = db->Prepare("SELECT Total FROM Orders");
    sqliteTotal = SqliteScan(scan);
    sqlite3_finalize(scan);
  }
  for (double total : engineTotal) Require(total == sqliteTotal, "the totals after the autocommit writes differ");
  std::printf("\nAutocommit writes (no transaction; SQLite synchronous=OFF, journal_mode=DELETE), %d each: "
              "writes per second\n",
              kWrites);
  std::printf("%-20s %13s %13s %9s\n", "phase", "engine", "SQLite", "ratio");
  const char* phases[kPhases] = {"insert", "update"};
  const char* kinds[kKinds] = {".qlbd", "directory"};
  for (int kind = 0; kind < kKinds; ++kind) {
    for (int phase = 0; phase < kPhases; ++phase) {
      const double engine = engineSeconds[kind][phase] > 0 ? kWrites / engineSeconds[kind][phase] : 0;
      const double sqlite = sqliteSeconds[phase] > 0 ? kWrites / sqliteSeconds[phase] : 0;
      const std::string label = std::string(phases[phase]) + " (" + kinds[kind] + ")";
      std::printf("%-20s %13.0f %13.0f %9.2f\n", label.c_str(), engine, sqlite, sqlite > 0 ? engine / sqlite : 0);
    }
  }
  std::fflush(stdout);
  std::filesystem::remove(SqlitePath(name));
  std::filesystem::remove(ContainerPath(name));
  std::filesystem::remove_all(DirectoryPath(name));
  CurrentWork() = nullptr;
}

// ===========================================================================
// Transfers by several processes at once: kTransferProcesses forked
// processes, each with its own connection to one database, move amounts
// between two of kTransferAccounts accounts, each move one transaction of two
// UPDATEs by the indexed Id (prepared once, parameters set per move), for
// the same time; the moves committed per second by all of them. The engine
// on a directory database and on a container beside SQLite with its rollback
// journal (journal_mode=DELETE) and synchronous=OFF, a busy time-out of 20 s
// and BEGIN IMMEDIATE. A move refused by a lock is taken again; the sum of
// the balances must be the same afterwards on every side.

constexpr int kTransferProcesses = 4;
constexpr int32_t kTransferAccounts = 100;
constexpr int64_t kTransferStart = 1000;

struct TTransferMove {
  int32_t From, To, Amount;
};

TTransferMove NextMove(std::mt19937& random) {
  TTransferMove m{};
  m.From = 1 + static_cast<int32_t>(random() % kTransferAccounts);
  m.To = 1 + static_cast<int32_t>((m.From + random() % (kTransferAccounts - 1)) % kTransferAccounts);
  m.Amount = 1 + static_cast<int32_t>(random() % 50);
  return m;
}

// Forks the processes, each running body(index, start, end) and sending
// back its count; the sum, or -1 when a process failed.
int64_t RunTransferProcesses(double seconds,
                             const std::function<int64_t(int, std::chrono::steady_clock::time_point,
                                                         std::chrono::steady_clock::time_point)>& body) {
  // Every process starts at the same moment, after its connection is open.
  const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kTransferProcesses; ++i) {
    int fds[2];
    Require(::pipe(fds) == 0, "pipe");
    const pid_t pid = ::fork();
    Require(pid >= 0, "fork");
    if (pid == 0) {
      ::close(fds[0]);
      int64_t count = -1;
      try {
        count = body(i, start, end);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer process %d: %s\n", i, e.what());
      }
      const ssize_t written = ::write(fds[1], &count, sizeof count);
      ::_exit(written == static_cast<ssize_t>(sizeof count) ? 0 : 1);
    }
    ::close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  int64_t total = 0;
  for (const auto& [pid, fd] : children) {
    int64_t count = -1;
    if (::read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) count = -1;
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    total = (count < 0 || total < 0) ? -1 : total + count;
  }
  return total;
}

int64_t EngineTransfers(const std::string& path, bool directory, int index,
                        std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  const TSqlModuleUse sql;
  EngineDb db(path, directory);
  TQlbLocalSession& session = db.Session();
  std::vector<std::unique_ptr<TQlbStatement>> moves;
  for (const char16_t* text : {u"UPDATE Accounts SET Balance = Balance - :a WHERE Id = :id",
                               u"UPDATE Accounts SET Balance = Balance + :a WHERE Id = :id"}) {
    auto statement = std::make_unique<TQlbStatement>(&session);
    db.Check(statement->DeclareParam("a", kColumnLongInt), "declare a");
    db.Check(statement->DeclareParam("id", kColumnLongInt), "declare id");
    db.Check(statement->Parse(text), "parse");
    db.Check(statement->Prepare(), "prepare");
    moves.push_back(std::move(statement));
  }
  std::mt19937 random(static_cast<uint32_t>(index + 1));
  std::this_thread::sleep_until(start);
  int64_t committed = 0;
  while (std::chrono::steady_clock::now() < end) {
    const TTransferMove m = NextMove(random);
    if (session.StartTransaction() != 0) continue;
    bool ok = true;
    for (int k = 0; k < 2 && ok; ++k) {
      const std::u16string amount = AnsiToWide(std::to_string(m.Amount));
      const std::u16string id = AnsiToWide(std::to_string(k == 0 ? m.From : m.To));
      ok = moves[k]->SetParam("a", amount, static_cast<int32_t>(amount.size())) == 0 &&
           moves[k]->SetParam("id", id, static_cast<int32_t>(id.size())) == 0 && moves[k]->Execute() == 1;
    }
    if (ok && session.EndTransaction(true) == 0) {
      ++committed;
    } else {
      session.EndTransaction(false);
    }
  }
  return committed;
}

int64_t SqliteTransfers(const std::string& path, int index, std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::time_point end) {
  SqliteDb db(path, TSqliteSetting::Shipped);
  db.Exec("PRAGMA journal_mode=DELETE");
  db.Exec("PRAGMA synchronous=OFF");
  sqlite3_busy_timeout(db.Handle(), 20000);
  sqlite3_stmt* begin = db.Prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* commit = db.Prepare("COMMIT");
  sqlite3_stmt* rollback = db.Prepare("ROLLBACK");
  sqlite3_stmt* debit = db.Prepare("UPDATE Accounts SET Balance = Balance - ?1 WHERE Id = ?2");
  sqlite3_stmt* credit = db.Prepare("UPDATE Accounts SET Balance = Balance + ?1 WHERE Id = ?2");
  auto step = [&](sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  };
  std::mt19937 random(static_cast<uint32_t>(index + 1));
  std::this_thread::sleep_until(start);
  int64_t committed = 0;
  while (std::chrono::steady_clock::now() < end) {
    const TTransferMove m = NextMove(random);
    if (!step(begin)) continue;
    bool ok = true;
    for (auto [statement, id] : {std::pair{debit, m.From}, std::pair{credit, m.To}}) {
      sqlite3_bind_int(statement, 1, m.Amount);
      sqlite3_bind_int(statement, 2, id);
      ok = ok && step(statement) && sqlite3_changes(db.Handle()) == 1;
    }
    if (ok && step(commit)) {
      ++committed;
    } else {
      step(rollback);
    }
  }
  for (sqlite3_stmt* s : {begin, commit, rollback, debit, credit}) sqlite3_finalize(s);
  return committed;
}

void MeasureTransfers(bool quick) {
  const double seconds = quick ? 1.0 : 10.0;
  const int64_t sum = kTransferAccounts * kTransferStart;
  enum { kDirectory, kContainer, kSqlite, kSides };
  const char* labels[kSides] = {"directory", ".qlbd", "SQLite"};
  double rates[kSides] = {};
  for (int side = kDirectory; side <= kContainer; ++side) {
    const std::string path = side == kDirectory ? DirectoryPath("transfers") : ContainerPath("transfers");
    std::filesystem::remove_all(path);
    // The accounts are made by a process of their own: this one must not
    // have the database open while the others write.
    const int64_t made = RunTransferProcesses(0, [&](int index, auto, auto) -> int64_t {
      if (index != 0) return 0;
      const TSqlModuleUse sql;
      EngineDb db(path, side == kDirectory);
      TQlbStatement create(&db.Session());
      db.Check(create.Parse(u"CREATE TABLE Accounts (Id INTEGER, Balance INTEGER); "
                            u"CREATE UNIQUE INDEX ById ON Accounts (Id)"),
               "parse");
      db.Check(create.Prepare(), "prepare");
      db.Check(create.Execute(), "create accounts");
      for (int32_t id = 1; id <= kTransferAccounts; ++id) {
        TQlbStatement insert(&db.Session());
        db.Check(insert.Parse(AnsiToWide("INSERT INTO Accounts (Id, Balance) VALUES (" + std::to_string(id) + ", " +
                                         std::to_string(kTransferStart) + ")")),
                 "parse");
        db.Check(insert.Prepare(), "prepare");
        db.Check(insert.Execute(), "insert account");
      }
      return 0;
    });
    Require(made == 0, "the accounts were not made");
    const int64_t moves = RunTransferProcesses(seconds, [&](int index, auto start, auto end) {
      return EngineTransfers(path, side == kDirectory, index, start, end);
    });
    Require(moves >= 0, "a transfer process failed");
    rates[side] = static_cast<double>(moves) / seconds;
    const int64_t total = RunTransferProcesses(0, [&](int index, auto, auto) -> int64_t {
      if (index != 0) return 0;
      const TSqlModuleUse sql;
      EngineDb db(path, side == kDirectory);
      TQlbStatement sumOf(&db.Session());
      db.Check(sumOf.Parse(u"SELECT SUM(Balance) FROM Accounts"), "parse");
      db.Check(sumOf.Prepare(), "prepare");
      db.Check(sumOf.Execute(), "sum");
      TQlbAccessor cursor(db.Session(), "Sum", sumOf.GetResultSet());
      std::string text;
      cursor.First();
      cursor.GetFieldAsString(1, text);
      return std::stoll(text);
    });
    Require(total == sum * 1, std::string("the balances of ") + labels[side] + " no longer add up");
    std::filesystem::remove_all(path);
  }
  {
    const std::string path = SqlitePath("transfers");
    {
      auto db = NewSqliteDb("transfers", TSqliteSetting::Shipped);
      db->Exec("PRAGMA journal_mode=DELETE");
      db->Exec("CREATE TABLE Accounts (Id INTEGER, Balance INTEGER); CREATE UNIQUE INDEX ById ON Accounts (Id)");
      db->Exec("BEGIN");
      for (int32_t id = 1; id <= kTransferAccounts; ++id) {
        db->Exec(("INSERT INTO Accounts VALUES (" + std::to_string(id) + ", " + std::to_string(kTransferStart) + ")")
                     .c_str());
      }
      db->Exec("COMMIT");
    }
    const int64_t moves = RunTransferProcesses(seconds, [&](int index, auto start, auto end) {
      return SqliteTransfers(path, index, start, end);
    });
    Require(moves >= 0, "a SQLite transfer process failed");
    rates[kSqlite] = static_cast<double>(moves) / seconds;
    SqliteDb db(path, TSqliteSetting::Shipped);
    sqlite3_stmt* total = db.Prepare("SELECT SUM(Balance) FROM Accounts");
    Require(sqlite3_step(total) == SQLITE_ROW && sqlite3_column_int64(total, 0) == sum,
            "the SQLite balances no longer add up");
    sqlite3_finalize(total);
    std::filesystem::remove(path);
  }
  std::printf("\nTransfers, %d processes on one database, each move a transaction of two UPDATEs, %.0f s: "
              "moves committed per second (SQLite: journal_mode=DELETE, synchronous=OFF)\n",
              kTransferProcesses, seconds);
  std::printf("%-12s %13s %13s %9s\n", "database", "engine", "SQLite", "ratio");
  for (int side = kDirectory; side <= kContainer; ++side) {
    std::printf("%-12s %13.0f %13.0f %9.2f\n", labels[side], rates[side], rates[kSqlite],
                rates[kSqlite] > 0 ? rates[side] / rates[kSqlite] : 0);
  }
  std::printf("%-12s %13s %13s %9.2f\n", ".qlbd/dir", "", "",
              rates[kDirectory] > 0 ? rates[kContainer] / rates[kDirectory] : 0);
  std::fflush(stdout);
}

// ===========================================================================
// Importing the orders from a delimited text file, the download's format:
// every value in double quotes (a quote inside doubled), ";" between values,
// CR LF after each order, dates as YYYY-MM-DD, amounts with two decimals. The
// engine's ImportFromText (mode 0, append; every column mapped to its place)
// through a cursor on the indexed order table of a new container database,
// beside the sqlite3 shell's ".import" of the same file into the same table
// and indexes of a new database (its defaults; .import runs in one
// transaction), the shell's start included. 100,000 orders (the first size
// with --quick); each run starts from an empty table; the mean of the runs.
// The counts must agree. Without a sqlite3 binary the comparison is skipped
// with a message.

std::string QuotedField(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void WriteOrdersFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string line;
  char amount[32];
  for (const Order& o : Work().Orders) {
    std::snprintf(amount, sizeof amount, "%.2f", o.Total);
    const std::string values[] = {std::to_string(o.OrderNo), std::to_string(o.CustomerNo), o.OrderDateText,
                                  o.ShipDateText, o.AnsiText[kStatus], o.AnsiText[kFirstName],
                                  o.AnsiText[kLastName], o.AnsiText[kEmail], o.AnsiText[kPhone],
                                  o.AnsiText[kStreet], o.AnsiText[kCity], o.AnsiText[kZip],
                                  o.AnsiText[kCountry], o.AnsiText[kCompany], o.AnsiText[kPayment],
                                  o.AnsiText[kShipping], std::to_string(o.ItemCount), amount,
                                  o.AnsiText[kNotes], o.AnsiText[kReference]};
    line.clear();
    for (const std::string& value : values) {
      if (!line.empty()) line += ';';
      line += QuotedField(value);
    }
    line += "\r\n";
    out << line;
  }
  Require(static_cast<bool>(out), "write " + path);
}

bool SqliteShellFound() { return std::system("command -v sqlite3 >/dev/null 2>&1") == 0; }

int32_t EngineImport(const std::string& name, const std::string& file) {
  auto db = NewEngineDb(name);
  const auto session = static_cast<QlbEng::TQlbHandle>(db->Session().SessionNumber());
  const TQlbResult relation = QlbEng::GetRelationHandle(session, u"Orders");
  db->Check(relation, "import relation handle");
  const TQlbResult cursor = QlbEng::OpenCursor(static_cast<QlbEng::TQlbHandle>(relation), "Bench_Import");
  db->Check(cursor, "import cursor");
  std::vector<int16_t> map(kColumns.size());
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<int16_t>(i + 1);
  int32_t errors = 0;
  const int32_t imported =
      QlbEng::ImportFromText(static_cast<QlbEng::TQlbHandle>(cursor), file, QlbEng::kImportAppend, '"', ';', false,
                             false, map, "", 0, false, nullptr, errors);
  if (imported < 0) {
    Require(false, "engine import: " + std::to_string(imported) + " " + db->Services().GetErrorText() + " " +
                       db->Services().ErrorContext());
  }
  db->Check(QlbEng::CloseCursor(static_cast<QlbEng::TQlbHandle>(cursor)), "import close cursor");
  return AccessorCount(*db);
}

int32_t SqliteShellImport(const std::string& name, const std::string& file) {
  NewSqliteDb(name, TSqliteSetting::Shipped);
  const std::string command = "sqlite3 '" + SqlitePath(name) + "' '.mode csv' '.separator ;' '.import " + file +
                              " Orders'";
  Require(std::system(command.c_str()) == 0, "sqlite3 shell import");
  SqliteDb db(SqlitePath(name), TSqliteSetting::Shipped);
  return SqliteCount(db);
}

void MeasureImport(int32_t records, bool quick) {
  if (!SqliteShellFound()) {
    std::printf("\nImport of a delimited text file: no sqlite3 shell found, comparison skipped\n");
    std::fflush(stdout);
    return;
  }
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  const std::string name = "import-" + std::to_string(records);
  const std::string file = Folder() + "/" + name + ".txt";
  WriteOrdersFile(file);
  const int runs = quick ? 1 : 3;
  double engineSeconds = 0;
  double sqliteSeconds = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    const int32_t engineCount = EngineImport(name, file);
    engineSeconds += SecondsSince(start);
    start = std::chrono::steady_clock::now();
    const int32_t sqliteCount = SqliteShellImport(name, file);
    sqliteSeconds += SecondsSince(start);
    Require(engineCount == records && sqliteCount == records, "import: the counts differ");
  }
  const double engineRate = records * static_cast<double>(runs) / engineSeconds;
  const double sqliteRate = records * static_cast<double>(runs) / sqliteSeconds;
  std::printf("\nImport of a delimited text file (\";\", quoted) into the indexed order table, %d records: "
              "records per second (mean of %d runs); ratio = engine / SQLite shell\n",
              records, runs);
  std::printf("%-36s %13s %13s %9s\n", "path", "engine", "SQLite shell", "ratio");
  std::printf("%-36s %13.0f %13.0f %9.2f\n", "ImportFromText / .import", engineRate, sqliteRate,
              engineRate / sqliteRate);
  std::fflush(stdout);
  std::filesystem::remove(file);
  std::filesystem::remove(SqlitePath(name));
  std::filesystem::remove(ContainerPath(name));
  CurrentWork() = nullptr;
}

// ===========================================================================
// The grid's path: the orders walked through the table component on the
// order table, opened through a database component at the container, with
// the twenty record buffers a grid of twenty rows keeps, First and then Next
// to the end, each record's OrderNo,
// LastName and Total read through its fields. Beside SQLite (like for like)
// stepping SELECT OrderNo, LastName, Total. 100,000 orders (the first size
// with --quick); the first run after opening and the mean of the later runs.
// The sums of the order numbers, the totals and the name lengths must agree.

struct TGridSums {
  int64_t OrderNos = 0;
  int64_t NameLength = 0;
  double Totals = 0;
  bool operator==(const TGridSums&) const = default;
};

constexpr int32_t kGridRows = 20;

TGridSums DataSetWalk(data::TQlbTable& dataSet) {
  data::TField& orderNo = *dataSet.FieldByName("OrderNo");
  data::TField& lastName = *dataSet.FieldByName("LastName");
  data::TField& total = *dataSet.FieldByName("Total");
  TGridSums sums;
  int32_t rows = 0;
  for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) {
    sums.OrderNos += orderNo.AsInteger();
    sums.NameLength += static_cast<int64_t>(lastName.AsString().size());
    sums.Totals += total.AsFloat();
    ++rows;
  }
  Require(rows == Work().Records, "dataset walk: row count");
  return sums;
}

// The names are Latin-1 letters: one character of the dataset's 8-bit text,
// one UTF-16 unit of SQLite's.
TGridSums SqliteGridWalk(sqlite3_stmt* walk) {
  TGridSums sums;
  int32_t rows = 0;
  while (sqlite3_step(walk) == SQLITE_ROW) {
    sums.OrderNos += sqlite3_column_int(walk, 0);
    sqlite3_column_text16(walk, 1);
    sums.NameLength += sqlite3_column_bytes16(walk, 1) / 2;
    sums.Totals += sqlite3_column_double(walk, 2);
    ++rows;
  }
  sqlite3_reset(walk);
  Require(rows == Work().Records, "sqlite grid walk: row count");
  return sums;
}

void MeasureDataSetWalk(int32_t records, bool quick) {
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  const std::string name = "datasetwalk-" + std::to_string(records);
  {
    auto db = NewSqliteDb(name, TSqliteSetting::Like);
    SqliteAppendAll(*db);
  }
  {
    auto db = NewEngineDb(name);
    AccessorAppendAll(*db);
  }
  const int runs = quick ? 2 : 6;
  enum { kDataSet, kSqlite, kPaths };
  double seconds[kPaths][2] = {};
  TGridSums sums[kPaths];
  auto timed = [&](int path, int run, auto pass) {
    const auto start = std::chrono::steady_clock::now();
    sums[path] = pass();
    seconds[path][run == 0 ? 0 : 1] += SecondsSince(start);
  };
  {
    const QlbEng::TEngineApiUse api;
    data::TQlbDatabase database(nullptr);
    database.SetDatabaseName("BenchOrders");
    database.SetLocation(ContainerPath(name));
    data::TQlbTable dataSet(nullptr);
    dataSet.SetDatabaseName("BenchOrders");
    dataSet.SetTableName("Orders");
    dataSet.SetBufferCount(kGridRows);
    dataSet.Open();
    for (int run = 0; run < runs; ++run) timed(kDataSet, run, [&] { return DataSetWalk(dataSet); });
    dataSet.Close();
    database.Close();
  }
  {
    SqliteDb db(SqlitePath(name), TSqliteSetting::Like);
    sqlite3_stmt* walk = db.Prepare("SELECT OrderNo, LastName, Total FROM Orders");
    for (int run = 0; run < runs; ++run) timed(kSqlite, run, [&] { return SqliteGridWalk(walk); });
    sqlite3_finalize(walk);
  }
  Require(sums[kDataSet] == sums[kSqlite], "the dataset walk's sums differ");
  auto rate = [&](int path, int which) {
    const double s = seconds[path][which];
    return s > 0 ? records * static_cast<double>(which == 0 ? 1 : runs - 1) / s : 0;
  };
  std::printf("\nOrders walked through an engine dataset (%d buffers, First and Next, OrderNo, LastName and Total "
              "read through the fields), %d records: records per second (first run, mean of later runs); ratio of "
              "the later runs\n",
              kGridRows, records);
  std::printf("%-22s %13s %13s %18s %9s\n", "path", "first", "later", "total", "/like");
  const char* labels[kPaths] = {"engine dataset", "SQLite like"};
  for (int path = 0; path < kPaths; ++path) {
    char toLike[16] = "n/a";
    if (rate(kSqlite, 1) > 0) std::snprintf(toLike, sizeof toLike, "%.2f", rate(path, 1) / rate(kSqlite, 1));
    std::printf("%-22s %13.0f %13.0f %18.2f %9s\n", labels[path], rate(path, 0), rate(path, 1), sums[path].Totals,
                toLike);
  }
  std::fflush(stdout);
  std::filesystem::remove(SqlitePath(name));
  std::filesystem::remove(ContainerPath(name));
  CurrentWork() = nullptr;
}

// ===========================================================================
// The download's import again, through the batch move component: a database
// component on the same new container database (made by NewEngineDb and closed
// again), a table component on the order table and a batch move with the
// download's settings (delimited text, ";", double quotes, append, no
// mappings: every column to its place). Beside it, in the same back-to-back
// runs, the import entry (EngineImport) and the sqlite3 shell's ".import"
// (SqliteShellImport) of the same file; the counts must agree. Without a
// sqlite3 binary the SQLite figures are left out.

int32_t BatchMoveImport(const std::string& name, const std::string& file) {
  NewEngineDb(name);
  const QlbEng::TEngineApiUse api;
  qlb::data::TQlbDatabase database(nullptr);
  database.SetDatabaseName("BenchBatchMove");
  database.SetLocation(ContainerPath(name));
  qlb::data::TQlbTable orders(nullptr);
  orders.SetName("Orders");
  orders.SetDatabaseName("BenchBatchMove");
  orders.SetTableName("Orders");
  orders.Open();
  qlb::data::TQlbBatchMove move(nullptr);
  move.SetName("BenchImport");
  move.SetQlbDataSet(&orders);
  move.FileName = file;
  move.FileType = qlb::data::tffSDF;
  move.Separator = ';';
  move.Quote = '"';
  move.Mode = qlb::data::tbmAppend;
  move.Execute();
  const int32_t count = orders.RecordCount();
  Require(move.MovedCount == count, "batch move: the moved count differs from the table's");
  orders.Close();
  database.Close();
  return count;
}

void MeasureBatchMoveImport(int32_t records, bool quick) {
  const bool sqlite = SqliteShellFound();
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  const std::string name = "batchmove-" + std::to_string(records);
  const std::string file = Folder() + "/" + name + ".txt";
  WriteOrdersFile(file);
  const int runs = quick ? 1 : 3;
  double batchSeconds = 0;
  double entrySeconds = 0;
  double sqliteSeconds = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    const int32_t batchCount = BatchMoveImport(name, file);
    batchSeconds += SecondsSince(start);
    start = std::chrono::steady_clock::now();
    const int32_t entryCount = EngineImport(name, file);
    entrySeconds += SecondsSince(start);
    Require(batchCount == records && entryCount == records, "batch move import: the counts differ");
    if (sqlite) {
      start = std::chrono::steady_clock::now();
      Require(SqliteShellImport(name, file) == records, "batch move import: the SQLite count differs");
      sqliteSeconds += SecondsSince(start);
    }
  }
  const auto rate = [&](double seconds) { return records * static_cast<double>(runs) / seconds; };
  std::printf("\nImport of a delimited text file through the batch move component, %d records: records per "
              "second (mean of %d runs); ratio = batch move / the other path\n",
              records, runs);
  std::printf("%-36s %13s %13s %9s\n", "path", "batch move", "other", "ratio");
  std::printf("%-36s %13.0f %13.0f %9.2f\n", "TQlbBatchMove / ImportFromText", rate(batchSeconds),
              rate(entrySeconds), rate(batchSeconds) / rate(entrySeconds));
  if (sqlite) {
    std::printf("%-36s %13.0f %13.0f %9.2f\n", "TQlbBatchMove / .import", rate(batchSeconds), rate(sqliteSeconds),
                rate(batchSeconds) / rate(sqliteSeconds));
  } else {
    std::printf("no sqlite3 shell found, the SQLite comparison skipped\n");
  }
  std::fflush(stdout);
  std::filesystem::remove(file);
  std::filesystem::remove(SqlitePath(name));
  std::filesystem::remove(ContainerPath(name));
  CurrentWork() = nullptr;
}

// ---------------------------------------------------------------------------
// Options.

bool TakeOption(const char* arg, const char* name, std::string& value) {
  const size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0) return false;
  value = arg + length;
  return true;
}

int32_t ParseRecords(const std::string& text) {
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  Require(end != text.c_str() && *end == 0 && n > 0 && n <= 100'000'000, "not a record count: " + text);
  return static_cast<int32_t>(n);
}

std::vector<int32_t> ParseSizes(const std::string& list) {
  std::vector<int32_t> sizes;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    sizes.push_back(ParseRecords(list.substr(start, comma - start)));
    start = comma + 1;
  }
  return sizes;
}

// A folder of its own under $TMPDIR (or /tmp), removed at the end.
class TTempFolder {
 public:
  TTempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/benchsqXXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
    path_ = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// ===========================================================================
// Protected tables: orders (number, customer, e-mail, a memo note) with an
// index on the customer and one on the e-mail, appended in one transaction
// in each protection kind, beside the plain table and beside SQLite. No
// SQLite encryption exists here: the ratio to the plain table is the measure.

struct TProtection {
  const char* Name;
  uint8_t Kind;
};

constexpr TProtection kProtections[] = {
    {"none", kProtectNone},   {"password", kProtectPassword}, {"classic", kProtectClassic},
    {"fast", kProtectFast},   {"Blowfish", kProtectBlowfish}, {"Rijndael", kProtectRijndael},
};

// Wall time and the calling thread's processor time of one append: on a
// machine busy with other builds the processor time still compares kinds.
struct TAppendTime {
  double Wall = 0;
  double Cpu = 0;
};

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TAppendTime EngineProtectedAppend(uint8_t kind, int32_t records) {
  const std::string name = "protected-" + std::to_string(kind);
  std::filesystem::remove(ContainerPath(name));
  EngineDb db(ContainerPath(name));
  TQlbLocalSession& session = db.Session();
  // The classic kind takes its key from a code after ";".
  const std::u16string password = kind == kProtectNone ? u"" : kind == kProtectClassic ? u"bench;4711" : u"bench-secret";
  {
    std::u16string path;
    session.ResolveTablePath(u"Notes", path);
    TQlbTable table(session.Services());
    table.TablePath = WideToAnsi(path);
    const std::string directory = table.TablePath.substr(0, table.TablePath.find_last_of("\\/") + 1);
    table.CreateFileObjects(session.Services()->GetFileSystem(directory), 5);
    TQlbDataFile1& data = *table.DataFile();
    data.SetProtectionKind(kind);
    if (!password.empty()) data.SetPassword(password);
    db.Check(data.AddColumn("OrderNo", kColumnLongInt, 0, 0, "", u""), "order number column");
    db.Check(data.AddColumn("CustomerNo", kColumnLongInt, 0, 0, "", u""), "customer column");
    db.Check(data.AddColumn("Email", kColumnString, 60, 0, "", u""), "e-mail column");
    db.Check(data.AddColumn("Note", kColumnMemo, 0, 0, "", u""), "memo column");
    TQlbNamedDefs none;
    db.Check(table.CreateFiles(&none, &none), "create protected table");
  }
  const int16_t slot = session.OpenTableByName(u"Notes", password, TQlbLocalSession::kAllRights, true, false);
  db.Check(slot, "open protected table");
  auto* t = dynamic_cast<TQlbTable*>(session.Relation(slot));
  Require(t != nullptr, "the protected table is not an engine table");
  for (const auto& [index, column] : {std::pair{"ByCustomer", 2}, std::pair{"ByEmail", 3}}) {
    TQlbIndexDef definition;
    definition.Clear();
    definition.SetPart(1, static_cast<uint16_t>(column), t->GetColumnSize(column),
                       static_cast<uint8_t>(t->GetColumnType(column)));
    db.Check(t->CreateIndexFile(index, definition, nullptr, 0, false), index);
  }
  std::vector<uint8_t> record(static_cast<size_t>(t->GetRecordSize()) + 1);
  uint8_t* r = record.data();
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = ThreadCpuSeconds();
  db.Check(session.StartTransaction(), "start transaction");
  for (int32_t i = 0; i < records; ++i) {
    const Order& o = Work().Orders[static_cast<size_t>(i)];
    db.Check(t->InitRecord(r), "init record");
    t->SetIntegerColumn(r, 1, false, o.OrderNo);
    t->SetIntegerColumn(r, 2, false, o.CustomerNo);
    t->SetStringColumn(r, 3, false, o.AnsiText[kEmail]);
    db.Check(t->WriteMemo(r, 4, o.AnsiText[kNotes]), "memo");
    int32_t recordNo = 0;
    db.Check(t->AppendRecord(r, recordNo, nullptr), "append");
  }
  db.Check(session.EndTransaction(true), "commit");
  const TAppendTime time{SecondsSince(start), ThreadCpuSeconds() - cpuStart};
  db.Check(session.CloseRelation(slot, true, true), "close protected table");
  return time;
}

double SqliteNotesAppend(int32_t records) {
  const std::string path = SqlitePath("protected-sqlite");
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  Require(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "open SQLite");
  auto exec = [&](const char* sql) { Require(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
  // Like for like: the engine's cache size, no syncs, the journal in memory.
  exec("PRAGMA cache_size=-40960");
  exec("PRAGMA synchronous=OFF");
  exec("PRAGMA journal_mode=MEMORY");
  exec("CREATE TABLE Notes(OrderNo INTEGER, CustomerNo INTEGER, Email TEXT, Note TEXT)");
  exec("CREATE INDEX ByCustomer ON Notes(CustomerNo)");
  exec("CREATE INDEX ByEmail ON Notes(Email)");
  sqlite3_stmt* insert = nullptr;
  Require(sqlite3_prepare_v2(db, "INSERT INTO Notes VALUES(?,?,?,?)", -1, &insert, nullptr) == SQLITE_OK,
          "prepare insert");
  const auto start = std::chrono::steady_clock::now();
  exec("BEGIN");
  for (int32_t i = 0; i < records; ++i) {
    const Order& o = Work().Orders[static_cast<size_t>(i)];
    sqlite3_bind_int(insert, 1, o.OrderNo);
    sqlite3_bind_int(insert, 2, o.CustomerNo);
    sqlite3_bind_text(insert, 3, o.Email.c_str(), static_cast<int>(o.Email.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, o.Notes.c_str(), static_cast<int>(o.Notes.size()), SQLITE_STATIC);
    Require(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
  }
  exec("COMMIT");
  const double seconds = SecondsSince(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::filesystem::remove(path);
  return seconds;
}

// Kinds named in --kinds= (none when empty: all of them).
std::vector<std::string>& ProtectionKinds() {
  static std::vector<std::string> kinds;
  return kinds;
}

void MeasureProtectedAppend(int32_t records, bool quick) {
  const std::unique_ptr<Workload> work = MakeWorkload(records);
  CurrentWork() = work.get();
  const int runs = quick ? 1 : 3;
  double sqlite = 1e300;
  for (int run = 0; run < runs; ++run) sqlite = std::min(sqlite, SqliteNotesAppend(records));
  std::vector<const TProtection*> kinds;
  for (const TProtection& p : kProtections) {
    const auto& named = ProtectionKinds();
    if (p.Kind == kProtectNone || named.empty() || std::find(named.begin(), named.end(), p.Name) != named.end())
      kinds.push_back(&p);
  }
  // The kinds take turns run by run, so a change of the machine's load
  // falls on all of them rather than on the ones measured last.
  std::vector<std::vector<TAppendTime>> times(kinds.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      times[k].push_back(EngineProtectedAppend(kinds[k]->Kind, records));
      std::filesystem::remove(ContainerPath("protected-" + std::to_string(kinds[k]->Kind)));
    }
  }
  auto best = [](std::vector<TAppendTime> t, double TAppendTime::*field) {
    double v = 1e300;
    for (const TAppendTime& one : t) v = std::min(v, one.*field);
    return v;
  };
  auto median = [](std::vector<TAppendTime> t, double TAppendTime::*field) {
    std::sort(t.begin(), t.end(), [field](const TAppendTime& a, const TAppendTime& b) { return a.*field < b.*field; });
    return t[t.size() / 2].*field;
  };
  std::printf("\nAppend of %d orders with two indexes and a memo per protection kind, one transaction: "
              "records per second (best of %d runs, the kinds in turn); ratios = kind / plain table, kind / SQLite\n",
              records, runs);
  std::printf("(processor time: the appending thread's, best and median of the runs; it compares the kinds on a busy machine)\n");
  std::printf("%-12s %13s %11s %11s %15s %13s %15s\n", "protection", "records/s", "vs plain", "vs SQLite", "records/cpu-s",
              "cpu vs plain", "median cpu vs");
  const double plainWall = best(times[0], &TAppendTime::Wall);
  const double plainCpu = best(times[0], &TAppendTime::Cpu);
  const double plainMedian = median(times[0], &TAppendTime::Cpu);
  for (size_t k = 0; k < kinds.size(); ++k) {
    const double wall = best(times[k], &TAppendTime::Wall);
    const double cpu = best(times[k], &TAppendTime::Cpu);
    std::printf("%-12s %13.0f %11.2f %11.2f %15.0f %13.2f %15.2f\n", kinds[k]->Name, records / wall, plainWall / wall,
                sqlite / wall, records / cpu, plainCpu / cpu, plainMedian / median(times[k], &TAppendTime::Cpu));
  }
  std::printf("%-12s %13.0f %11s %11s\n", "SQLite", records / sqlite, "", "1.00");
  std::fflush(stdout);
  CurrentWork() = nullptr;
}

// Protected tables on single-record writes: a level-4 table of 1,500 orders
// with eight indexes, a memo and a blob column, per protection kind beside the
// plain table. Modifies and deletes of 167 records each, one record per write
// (outside a transaction: each write reaches the files) and all in one
// transaction, then lookups through an index and a scan. The bytes the cipher
// enciphered are counted per write: a write should encipher about what it
// changed, not whole tiles.

enum TProtectedPhase { kPhaseAppend, kPhaseModifyEach, kPhaseModifyOne, kPhaseDeleteEach, kPhaseDeleteOne,
                       kPhaseLookup, kPhaseScan, kProtectedPhases };
constexpr const char* kProtectedPhaseNames[kProtectedPhases] = {
    "append (1 txn)", "modify (each)", "modify (1 txn)", "delete (each)", "delete (1 txn)", "lookup", "scan"};

// The reads are short beside the machine's noise and the unlocks' rare
// random flushes: lookups and scan run several rounds.
constexpr int32_t kProtectedReadRounds = 20;

struct TProtectedWrites {
  double Cpu[kProtectedPhases] = {};
  double Wall[kProtectedPhases] = {};
  double EncipheredPerWrite[kProtectedPhases] = {};
};

TProtectedWrites EngineProtectedWrites(uint8_t kind, int32_t records, int32_t writes) {
  const std::string name = "protwrites-" + std::to_string(kind);
  std::filesystem::remove(ContainerPath(name));
  TProtectedWrites result;
  EngineDb db(ContainerPath(name));
  TQlbLocalSession& session = db.Session();
  const std::u16string password = kind == kProtectNone ? u"" : kind == kProtectClassic ? u"bench;4711" : u"bench-secret";
  // Columns: 1 OrderNo, 2 CustomerNo, 3 Email, 4 LastName, 5 City, 6 Zip,
  // 7 Phone, 8 Company, 9 Total, 10 Note (memo), 11 Photo (blob).
  const std::pair<int, int> texts[] = {{3, kEmail}, {4, kLastName}, {5, kCity}, {6, kZip}, {7, kPhone}, {8, kCompany}};
  {
    std::u16string path;
    session.ResolveTablePath(u"Orders4", path);
    TQlbTable table(session.Services());
    table.TablePath = WideToAnsi(path);
    const std::string directory = table.TablePath.substr(0, table.TablePath.find_last_of("\\/") + 1);
    table.CreateFileObjects(session.Services()->GetFileSystem(directory), 4);
    TQlbDataFile1& data = *table.DataFile();
    data.SetProtectionKind(kind);
    if (!password.empty()) data.SetPassword(password);
    db.Check(data.AddColumn("OrderNo", kColumnLongInt, 0, 0, "", u""), "column");
    db.Check(data.AddColumn("CustomerNo", kColumnLongInt, 0, 0, "", u""), "column");
    db.Check(data.AddColumn("Email", kColumnString, 60, 0, "", u""), "column");
    db.Check(data.AddColumn("LastName", kColumnString, 30, 0, "", u""), "column");
    db.Check(data.AddColumn("City", kColumnString, 30, 0, "", u""), "column");
    db.Check(data.AddColumn("Zip", kColumnString, 10, 0, "", u""), "column");
    db.Check(data.AddColumn("Phone", kColumnString, 20, 0, "", u""), "column");
    db.Check(data.AddColumn("Company", kColumnString, 40, 0, "", u""), "column");
    db.Check(data.AddColumn("Total", kColumnFloat, 2, 0, "", u""), "column");
    db.Check(data.AddColumn("Note", kColumnMemo, 0, 0, "", u""), "column");
    db.Check(data.AddColumn("Photo", kColumnBlob, 0, 0, "", u""), "column");
    TQlbNamedDefs none;
    db.Check(table.CreateFiles(&none, &none), "create level-4 table");
  }
  const int16_t slot = session.OpenTableByName(u"Orders4", password, TQlbLocalSession::kAllRights, true, false);
  db.Check(slot, "open level-4 table");
  auto* t = dynamic_cast<TQlbTable*>(session.Relation(slot));
  Require(t != nullptr, "the level-4 table is not an engine table");
  const char* indexNames[8] = {"ByOrder", "ByCustomer", "ByEmail", "ByName", "ByCity", "ByZip", "ByPhone", "ByCompany"};
  for (int column = 1; column <= 8; ++column) {
    TQlbIndexDef definition;
    definition.Clear();
    definition.SetPart(1, static_cast<uint16_t>(column), t->GetColumnSize(column),
                       static_cast<uint8_t>(t->GetColumnType(column)));
    db.Check(t->CreateIndexFile(indexNames[column - 1], definition, nullptr, 0, false), indexNames[column - 1]);
  }
  const int16_t orderIndex = t->IndexNoByName("ByOrder");
  Require(orderIndex >= 0, "no order index");
  std::vector<uint8_t> record(static_cast<size_t>(t->GetRecordSize()) + 1);
  std::vector<uint8_t> old(record.size());
  uint8_t* r = record.data();
  const std::string photo(900, '\x5A');
  auto phase = [&](TProtectedPhase p, int32_t count, auto&& work) {
    const uint64_t enciphered = EncipheredByteCount();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuSeconds();
    work();
    result.Cpu[p] = ThreadCpuSeconds() - cpuStart;
    result.Wall[p] = SecondsSince(start);
    result.EncipheredPerWrite[p] = static_cast<double>(EncipheredByteCount() - enciphered) / count;
  };
  phase(kPhaseAppend, records, [&] {
    db.Check(session.StartTransaction(), "start transaction");
    for (int32_t i = 0; i < records; ++i) {
      const Order& o = Work().Orders[static_cast<size_t>(i)];
      db.Check(t->InitRecord(r), "init record");
      t->SetIntegerColumn(r, 1, false, o.OrderNo);
      t->SetIntegerColumn(r, 2, false, o.CustomerNo);
      for (const auto& [column, text] : texts) t->SetStringColumn(r, column, false, o.AnsiText[static_cast<size_t>(text)]);
      t->SetFloatColumn(r, 9, false, o.Total);
      db.Check(t->WriteMemo(r, 10, o.AnsiText[kNotes]), "memo");
      const TQlbPendingBlobs blobs{{11, photo, u""}};
      int32_t recordNo = 0;
      db.Check(t->AppendRecord(r, recordNo, &blobs), "append");
    }
    db.Check(session.EndTransaction(true), "commit");
  });
  // The records each phase works on: every ninth, disjoint between phases.
  auto target = [&](int32_t phaseNo, int32_t i) { return (i * 9 + phaseNo) % records + 1; };
  auto modify = [&](int32_t recordNo, int32_t i) {
    db.Check(t->ReadRecord(recordNo, r), "read");
    std::memcpy(old.data(), r, record.size());
    const Order& o = Work().Orders[static_cast<size_t>((recordNo + 7 * i) % records)];
    t->SetIntegerColumn(r, 2, false, o.CustomerNo);
    t->SetStringColumn(r, 3, false, o.AnsiText[kEmail]);
    db.Check(t->WriteMemo(r, 10, o.AnsiText[kNotes] + " (changed)"), "memo");
    db.Check(t->ModifyRecord(r, old.data(), recordNo, nullptr), "modify");
  };
  phase(kPhaseModifyEach, writes, [&] {
    for (int32_t i = 0; i < writes; ++i) modify(target(0, i), i);
  });
  phase(kPhaseModifyOne, writes, [&] {
    db.Check(session.StartTransaction(), "start transaction");
    for (int32_t i = 0; i < writes; ++i) modify(target(1, i), i);
    db.Check(session.EndTransaction(true), "commit");
  });
  // A delete may move another record into the freed place: each is found
  // by its order number.
  std::vector<uint8_t> probe(record.size());
  auto remove = [&](int32_t order) {
    t->SetIntegerColumn(probe.data(), 1, false, Work().Orders[static_cast<size_t>(order - 1)].OrderNo);
    const int32_t recordNo = t->FindRecordByKey(probe.data(), orderIndex);
    Require(recordNo > 0, "the record to delete is not found");
    db.Check(t->DeleteRecord(recordNo, 0), "delete");
  };
  phase(kPhaseDeleteEach, writes, [&] {
    for (int32_t i = 0; i < writes; ++i) remove(target(2, i));
  });
  phase(kPhaseDeleteOne, writes, [&] {
    db.Check(session.StartTransaction(), "start transaction");
    for (int32_t i = 0; i < writes; ++i) remove(target(3, i));
    db.Check(session.EndTransaction(true), "commit");
  });
  int64_t sum = 0;
  phase(kPhaseLookup, records * kProtectedReadRounds, [&] {
    for (int32_t i = 0; i < records * kProtectedReadRounds; ++i) {
      const Order& o = Work().Orders[static_cast<size_t>((i * 7919) % records)];
      t->SetIntegerColumn(probe.data(), 1, false, o.OrderNo);
      const int32_t recordNo = t->FindRecordByKey(probe.data(), orderIndex);
      if (recordNo <= 0) continue;  // deleted above
      db.Check(t->ReadRecord(recordNo, r), "read");
      int32_t customer = 0;
      t->GetIntegerColumn(r, 2, customer);
      sum += customer;
    }
  });
  phase(kPhaseScan, records * kProtectedReadRounds, [&] {
    for (int32_t round = 0; round < kProtectedReadRounds; ++round) {
      for (int32_t n = t->FirstRecordNo(); n > 0; n = t->NextRecordNo(n)) {
        db.Check(t->ReadRecord(n, r), "read");
        double total = 0;
        t->GetFloatColumn(r, 9, total);
        sum += static_cast<int64_t>(total);
      }
    }
  });
  benchmark::DoNotOptimize(sum);
  db.Check(session.CloseRelation(slot, true, true), "close level-4 table");
  return result;
}

void MeasureProtectedWrites(bool quick) {
  constexpr int32_t kRecords = 1500;
  constexpr int32_t kWrites = 167;
  const std::unique_ptr<Workload> work = MakeWorkload(kRecords);
  CurrentWork() = work.get();
  const int runs = quick ? 1 : 3;
  std::vector<const TProtection*> kinds;
  for (const TProtection& p : kProtections) {
    const auto& named = ProtectionKinds();
    if (p.Kind == kProtectNone || named.empty() || std::find(named.begin(), named.end(), p.Name) != named.end())
      kinds.push_back(&p);
  }
  std::vector<std::vector<TProtectedWrites>> times(kinds.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      times[k].push_back(EngineProtectedWrites(kinds[k]->Kind, kRecords, kWrites));
      std::filesystem::remove(ContainerPath("protwrites-" + std::to_string(kinds[k]->Kind)));
    }
  }
  auto best = [](const std::vector<TProtectedWrites>& t, int p, bool wall) {
    double v = 1e300;
    for (const TProtectedWrites& one : t) v = std::min(v, wall ? one.Wall[p] : one.Cpu[p]);
    return v;
  };
  std::printf("\nA level-4 table of %d orders, 8 indexes, a memo and a blob column, per protection kind: "
              "%d modifies and %d deletes one record per write and in one transaction, %d lookups and a scan, %d rounds of each\n",
              kRecords, kWrites, kWrites, kRecords, kProtectedReadRounds);
  std::printf("(ratio = plain table's processor time / kind's, best of %d runs, the kinds in turn; "
              "wall-clock ratio in brackets; bytes enciphered per record written)\n", runs);
  std::printf("%-16s", "phase");
  for (const TProtection* p : kinds) std::printf(" %20s", p->Name);
  std::printf("\n");
  for (int p = 0; p < kProtectedPhases; ++p) {
    std::printf("%-16s", kProtectedPhaseNames[p]);
    for (size_t k = 0; k < kinds.size(); ++k) {
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.2f (%.2f) %6.0fB", best(times[0], p, false) / best(times[k], p, false),
                    best(times[0], p, true) / best(times[k], p, true), times[k].back().EncipheredPerWrite[p]);
      std::printf(" %20s", cell);
    }
    std::printf("\n");
  }
  std::printf("%-16s", "plain ms/write");
  for (int p : {kPhaseModifyEach, kPhaseDeleteEach}) std::printf(" %s %.3f", kProtectedPhaseNames[p], 1e3 * best(times[0], p, false) / kWrites);
  std::printf("\n");
  std::fflush(stdout);
  CurrentWork() = nullptr;
}

int Run(int argc, char** argv) {
  TOptions options;
  std::string memoryChild, memoryRecords, memoryFolder;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeOption(argv[i], "--sizes=", value)) {
      options.Sizes = ParseSizes(value);
    } else if (TakeOption(argv[i], "--only=", value)) {
      for (size_t at = 0; at <= value.size();) {
        const size_t comma = std::min(value.find(',', at), value.size());
        if (comma > at) options.Only.push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
      options.Memory = false;
    } else if (TakeOption(argv[i], "--select=", value)) {
      SelectFilter() = value;
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      options.Quick = true;
    } else if (std::strcmp(argv[i], "--no-memory") == 0) {
      options.Memory = false;
    } else if (std::strcmp(argv[i], "--protected-only") == 0) {
      options.ProtectedOnly = true;
    } else if (TakeOption(argv[i], "--kinds=", value)) {
      for (size_t at = 0; at <= value.size();) {
        const size_t comma = std::min(value.find(',', at), value.size());
        if (comma > at) ProtectionKinds().push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (std::strcmp(argv[i], "--autocommit-only") == 0) {
      options.AutocommitOnly = true;
    } else if (TakeOption(argv[i], "--memory-child=", memoryChild) ||
               TakeOption(argv[i], "--memory-records=", memoryRecords) ||
               TakeOption(argv[i], "--memory-folder=", memoryFolder)) {
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!memoryChild.empty()) {
    Folder() = memoryFolder;
    for (TMemorySide side : kMemorySides) {
      if (memoryChild == MemorySideName(side)) return RunMemoryChild(side, ParseRecords(memoryRecords));
    }
    throw std::runtime_error("no memory side " + memoryChild);
  }

  int restCount = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 2;

  const TTempFolder folder;
  Folder() = folder.Path();
  if (options.ProtectedOnly) {
    const TScriptModuleUse language;
    MeasureProtectedAppend(options.Sizes.front(), options.Quick);
    MeasureProtectedWrites(options.Quick);
    return 0;
  }
  if (options.AutocommitOnly) {
    const TScriptModuleUse language;
    MeasureAutocommit();
    return 0;
  }
  // Before this process grows: see the header comment.
  TMemoryResults memory;
  if (options.Memory) {
    for (int32_t records : options.Sizes) {
      for (TMemorySide side : kMemorySides) {
        const TMemoryResult r = RunMemorySide(argv[0], side, records);
        memory[records].emplace_back(MemorySideName(side), r);
        AllChecks()[records][std::string(MemorySideName(side)) + " (memory)"] = r.Results;
        std::printf("memory run: %d records, %s, peak %.1f MiB\n", records, MemorySideName(side),
                    static_cast<double>(r.PeakKiB) / 1024);
        std::fflush(stdout);
      }
    }
  }
  // The engine's sessions compile and run code through the script language.
  const TScriptModuleUse language;
  TRateReporter reporter;
  bool statisticsAgree = true;
  if (options.Runs("storage")) {
    for (int32_t records : options.Sizes) MeasureSize(records, options.Quick, reporter);
  }
  if (options.Runs("statistics")) statisticsAgree = MeasureStatistics(options, reporter);
  benchmark::Shutdown();
  if (options.Runs("storage")) PrintSummary(reporter, options.Sizes);
  if (options.Only.empty()) PrintMemory(memory);
  const int32_t one = options.Quick ? options.Sizes.front() : 100'000;
  if (options.Runs("countrecs")) {
    for (int32_t records : options.Sizes) MeasureCountRecs(records, options.Quick);
  }
  if (options.Runs("planfilter")) MeasurePlanFilter(one, options.Quick);
  if (options.Runs("selects")) MeasureSelects(one, options.Quick);
  if (options.Runs("cursorfilter")) MeasureCursorFilter(one, options.Quick);
  if (options.Runs("masterlink")) MeasureMasterLink(one, options.Quick);
  if (options.Runs("apiscan")) MeasureApiScan(one, options.Quick);
  if (options.Runs("import")) MeasureImport(one, options.Quick);
  if (options.Runs("datasetwalk")) MeasureDataSetWalk(one, options.Quick);
  if (options.Runs("batchmove")) MeasureBatchMoveImport(one, options.Quick);
  if (options.Runs("protected")) {
    MeasureProtectedAppend(one, options.Quick);
    MeasureProtectedWrites(options.Quick);
  }
  if (options.Runs("autocommit")) MeasureAutocommit();
  if (options.Runs("transfers")) MeasureTransfers(options.Quick);
  return PrintChecks() && statisticsAgree ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_vs_sqlite: %s\n", e.what());
    return 1;
  }
}
