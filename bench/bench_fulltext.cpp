// Full-text indexes of the engine beside SQLite FTS5 on the generated orders
// of bench_vs_sqlite (100,000 by default; --records=N picks another size):
// the words of Notes, Company and City. Both order tables hold the same
// columns and values, of which the three are indexed.
//   Build: the index made over the filled table (the engine's
//     CreateFulltextIndex with a dictionary table; FTS5 filled from the order
//     table by one INSERT ... SELECT).
//   Fill: the orders appended before any index exists, in one transaction
//     on both sides: what an append costs without the words.
//   Append: a tenth more orders appended with the index in place, in one
//     transaction on both sides.
//   Search: 10,000 searches (--searches=N), a fifth each of one word, two
//     words (AND), either of two (OR), a word without another (NOT) and a
//     prefix; both sides must find the same number of records for each, or
//     the run exits non-zero. Each kind is also timed and reported on its
//     own.
// Records per second, queries per second and the engine's ratio to FTS5 are
// printed. Times are wall-clock, each step run once: on a shared machine run
// it more than once. --quick (10,000 orders, 1,000 searches) is the smoke
// run of `make test`. SQLite is a yardstick here and nothing else; its
// settings are those of bench_vs_sqlite's like-for-like side (40 MiB cache,
// no syncs, journal in memory).
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchOrders.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbServices.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbFulltextResult.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"

namespace {

using namespace qlb;
using namespace qlb::bench;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSeed = 20'240'501;
constexpr size_t kNotesLength = 60;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_fulltext: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The kinds of search, each timed and reported on its own.
constexpr const char* kKinds[] = {"word", "AND", "OR", "NOT", "prefix"};

// One search in both forms.
struct Query {
  std::string Kind;
  std::u16string Engine;
  std::string Fts5;
};

std::vector<Query> MakeQueries(int32_t count) {
  static const char* const kWords[] = {"please", "deliver", "before", "noon",      "ring",    "twice",  "leave",
                                       "gift",   "wrap",    "fragile", "invoice",  "call",    "arrival", "door",
                                       "thanks", "Partners", "Trading", "GmbH",    "Aberdeen", "Frankfurt",
                                       "Main",   "Heidelberg", "Nakamura", "Pemberton", "Quintero", "Lindqvist"};
  static const char* const kPrefixes[] = {"fr", "de", "tw", "Ab", "He", "Pa", "inv", "Jo", "no", "Ka"};
  std::mt19937 random(4711);
  auto word = [&] { return std::string(kWords[random() % std::size(kWords)]); };
  auto wide = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  std::vector<Query> queries;
  for (int32_t n = 0; n < count; ++n) {
    const std::string a = word();
    const std::string b = word();
    switch (n % 5) {
      case 0: queries.push_back({"word", wide(a), "\"" + a + "\""}); break;
      case 1: queries.push_back({"AND", wide(a + " " + b), "\"" + a + "\" AND \"" + b + "\""}); break;
      case 2: queries.push_back({"OR", wide(a + " + " + b), "\"" + a + "\" OR \"" + b + "\""}); break;
      case 3: queries.push_back({"NOT", wide(a + " -" + b), "\"" + a + "\" NOT \"" + b + "\""}); break;
      default: {
        const std::string p = kPrefixes[random() % std::size(kPrefixes)];
        queries.push_back({"prefix", wide(p + "*"), "\"" + p + "\"*"});
      }
    }
  }
  return queries;
}

// ---------------------------------------------------------------------------
// The engine

class EngineSide {
 public:
  explicit EngineSide(const std::string& folder) {
    std::unique_ptr<TQlbSession> session = std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    number_ = SessionList().Add(session);
    session_ = FindLocalSession(TQlbEngine::Default(), number_);
    session_->Connect(static_cast<uint16_t>(number_));
    session_->SetDatabasePath(folder);
    if (session_->OpenDatabase() != 0) Fail("database: " + Error());
    std::vector<TQlbColumnInfo> columns;
    for (const ColumnSpec& column : kColumns) columns.push_back(Info(column.Name, column.Type, column.Size));
    if (TQlbLocalSession::EngineTableCreator()(*session_, u"Orders", columns) != 0) Fail("orders: " + Error());
    const std::vector<TQlbColumnInfo> words{Info("Keyword", kColumnString, 40), Info("KeywordId", kColumnRecordId, 1)};
    if (TQlbLocalSession::EngineTableCreator()(*session_, u"Words", words) != 0) Fail("words: " + Error());
    const int32_t wordsSlot = session_->OpenTableByName(u"Words", u"", 15, true, false);
    ordersSlot_ = session_->OpenTableByName(u"Orders", u"", 15, true, false);
    if (wordsSlot <= 0 || ordersSlot_ <= 0) Fail("open: " + Error());
    TQlbRelation& dictionary = *session_->Relation(wordsSlot);
    TQlbIndexDef definition;
    definition.Clear();
    definition.SetPart(1, 1, dictionary.GetColumnSize(1), kColumnString);
    if (dictionary.CreateIndexFile("Keyword", definition, nullptr, 0, false) < 0) Fail("keyword index: " + Error());
  }
  ~EngineSide() { SessionList().Remove(number_); }

  TQlbTable& Orders() { return dynamic_cast<TQlbTable&>(*session_->Relation(ordersSlot_)); }

  // Two names for one loop, so that a profile tells the plain fill from the
  // append with the index in place.
  [[gnu::noinline]] void Fill(const std::vector<Order>& orders, size_t from, size_t to) { Append(orders, from, to); }
  [[gnu::noinline]] void AppendIndexed(const std::vector<Order>& orders, size_t from, size_t to) {
    Append(orders, from, to);
  }

 private:
  void Append(const std::vector<Order>& orders, size_t from, size_t to) {
    TQlbTable& table = Orders();
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    if (session_->StartTransaction() != 0) Fail("transaction: " + Error());
    for (size_t i = from; i < to; ++i) {
      const Order& o = orders[i];
      table.InitRecord(record.data());
      table.SetColumnFromText(record.data(), kOrderNo, false, std::to_string(o.OrderNo));
      table.SetColumnFromText(record.data(), kCustomerNo, false, std::to_string(o.CustomerNo));
      table.SetColumnFromText(record.data(), kItemCount, false, std::to_string(o.ItemCount));
      for (int32_t column = kStatus; column <= kReference; ++column) {
        if (column == kItemCount || column == kTotal) continue;
        table.SetColumnFromText(record.data(), column, false, o.AnsiText[static_cast<size_t>(column)]);
      }
      int32_t recordNo = 0;
      if (table.AppendRecord(record.data(), recordNo, nullptr) != 0) Fail("append: " + Error());
    }
    if (session_->EndTransaction(true) != 0) Fail("commit: " + Error());
  }

 public:
  void Build() {
    if (Orders().CreateFulltextIndex("Words", "Notes,Company,City", {}, "Words") != 1) Fail("index: " + Error());
  }

  int32_t Count(const Query& query) {
    TQlbTable& table = Orders();
    TQlbFulltextResult result("", query.Engine, table.GetRecordCount());
    if (table.FulltextSearch("", query.Engine, 1, result) != 0) Fail("search: " + Error());
    return result.Hits().CountSet();
  }

 private:
  static TQlbColumnInfo Info(const char* name, uint16_t type, int32_t size) {
    TQlbColumnInfo info{};
    std::snprintf(info.Name, sizeof info.Name, "%s", name);
    info.Type = type;
    info.Length = size;
    return info;
  }
  std::string Error() const { return session_->Services()->GetErrorText(); }

  int32_t number_ = 0;
  TQlbLocalSession* session_ = nullptr;
  int32_t ordersSlot_ = 0;
};

// ---------------------------------------------------------------------------
// SQLite FTS5

class Fts5Side {
 public:
  explicit Fts5Side(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) Fail("sqlite open");
    Exec("PRAGMA cache_size=-40960");
    Exec("PRAGMA synchronous=OFF");
    Exec("PRAGMA journal_mode=MEMORY");
    // The columns the engine's side fills, so that both append the same
    // records; the dates and the amount stay empty there as here.
    Exec("CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER, orderdate TEXT, shipdate TEXT, "
         "status TEXT, firstname TEXT, lastname TEXT, email TEXT, phone TEXT, street TEXT, city TEXT, zip TEXT, "
         "country TEXT, company TEXT, payment TEXT, shipping TEXT, itemcount INTEGER, total REAL, notes TEXT, "
         "reference TEXT)");
  }
  ~Fts5Side() { sqlite3_close(db_); }

  void Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      Fail(std::string(sql) + ": " + (message != nullptr ? message : ""));
    }
  }
  void Append(const std::vector<Order>& orders, size_t from, size_t to, bool indexed) {
    Exec("BEGIN");
    sqlite3_stmt* insert = Prepare(
        "INSERT INTO orders VALUES(?1, ?2, NULL, NULL, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
        "NULL, ?19, ?20)");
    sqlite3_stmt* words = indexed ? Prepare("INSERT INTO words(rowid, notes, company, city) VALUES(?, ?, ?, ?)")
                                  : nullptr;
    for (size_t i = from; i < to; ++i) {
      const Order& o = orders[i];
      // The engine's Notes column keeps 60 characters.
      const std::string notes = o.Notes.substr(0, kNotesLength);
      auto text = [](sqlite3_stmt* statement, int n, const std::string& s) {
        sqlite3_bind_text(statement, n, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
      };
      sqlite3_bind_int(insert, kOrderNo, o.OrderNo);
      sqlite3_bind_int(insert, kCustomerNo, o.CustomerNo);
      const std::string* texts[] = {&o.Status, &o.FirstName, &o.LastName, &o.Email,   &o.Phone,   &o.Street,
                                    &o.City,   &o.Zip,       &o.Country,  &o.Company, &o.Payment, &o.Shipping};
      for (int n = 0; n < 12; ++n) text(insert, kStatus + n, *texts[n]);
      sqlite3_bind_int(insert, kItemCount, o.ItemCount);
      text(insert, kNotes, notes);
      text(insert, kReference, o.Reference);
      if (sqlite3_step(insert) != SQLITE_DONE) Fail("sqlite insert");
      sqlite3_reset(insert);
      if (words == nullptr) continue;
      sqlite3_bind_int(words, 1, o.OrderNo);
      text(words, 2, notes);
      text(words, 3, o.Company);
      text(words, 4, o.City);
      if (sqlite3_step(words) != SQLITE_DONE) Fail("sqlite insert");
      sqlite3_reset(words);
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(words);
    Exec("COMMIT");
  }
  void Build() {
    Exec("CREATE VIRTUAL TABLE words USING fts5(notes, company, city)");
    Exec("INSERT INTO words(rowid, notes, company, city) SELECT id, notes, company, city FROM orders");
  }
  int32_t Count(const Query& query) {
    if (count_ == nullptr) count_ = Prepare("SELECT count(*) FROM words WHERE words MATCH ?");
    sqlite3_bind_text(count_, 1, query.Fts5.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(count_) != SQLITE_ROW) Fail("sqlite search " + query.Fts5);
    const int32_t hits = sqlite3_column_int(count_, 0);
    sqlite3_reset(count_);
    return hits;
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db_));
    return statement;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* count_ = nullptr;

 public:
  void Finish() {
    sqlite3_finalize(count_);
    count_ = nullptr;
  }
};

struct Timing {
  double Engine = 0;
  double Fts5 = 0;
};

void Report(const char* what, double items, const char* unit, const Timing& t) {
  std::printf("%-8s %12.0f %-10s %12.0f %-10s ratio %.2f\n", what, items / t.Engine, unit, items / t.Fts5, unit,
              t.Fts5 / t.Engine);
}

}  // namespace

int main(int argc, char** argv) {
  int32_t records = 100'000;
  int32_t searches = 10'000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      records = 10'000;
      searches = 1'000;
    } else if (std::strncmp(argv[i], "--records=", 10) == 0) {
      records = std::atoi(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--searches=", 11) == 0) {
      searches = std::atoi(argv[i] + 11);
    }
  }
  if (sqlite3_compileoption_used("ENABLE_FTS5") == 0) {
    std::printf("bench_fulltext: SQLite without FTS5, nothing to compare\n");
    return 0;
  }
  const int32_t appended = std::max(1, records / 10);
  OrderGenerator generator(kSeed, std::max<int32_t>(1, records * 2 / 5));
  std::vector<Order> orders;
  orders.reserve(static_cast<size_t>(records + appended));
  for (int32_t n = 1; n <= records + appended; ++n) orders.push_back(generator.Make(n));
  const std::vector<Query> queries = MakeQueries(searches);

  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qlb_bench_fulltext_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "db");
  Timing fill, build, append, search;
  std::array<Timing, std::size(kKinds)> kinds{};
  {
    EngineSide engine((folder / "db").string());
    Fts5Side fts5((folder / "fts5.db").string());
    const auto filled = static_cast<size_t>(records);
    auto start = Clock::now();
    engine.Fill(orders, 0, filled);
    fill.Engine = Seconds(start);
    start = Clock::now();
    fts5.Append(orders, 0, filled, false);
    fill.Fts5 = Seconds(start);

    start = Clock::now();
    engine.Build();
    build.Engine = Seconds(start);
    start = Clock::now();
    fts5.Build();
    build.Fts5 = Seconds(start);

    start = Clock::now();
    engine.AppendIndexed(orders, filled, orders.size());
    append.Engine = Seconds(start);
    start = Clock::now();
    fts5.Append(orders, filled, orders.size(), true);
    append.Fts5 = Seconds(start);

    // Each kind timed on its own, on both sides, then all together.
    std::vector<int32_t> engineHits(queries.size());
    std::vector<int32_t> fts5Hits(queries.size());
    for (size_t k = 0; k < std::size(kKinds); ++k) {
      start = Clock::now();
      for (size_t n = 0; n < queries.size(); ++n) {
        if (queries[n].Kind == kKinds[k]) engineHits[n] = engine.Count(queries[n]);
      }
      kinds[k].Engine = Seconds(start);
      start = Clock::now();
      for (size_t n = 0; n < queries.size(); ++n) {
        if (queries[n].Kind == kKinds[k]) fts5Hits[n] = fts5.Count(queries[n]);
      }
      kinds[k].Fts5 = Seconds(start);
      search.Engine += kinds[k].Engine;
      search.Fts5 += kinds[k].Fts5;
    }
    fts5.Finish();
    for (size_t n = 0; n < queries.size(); ++n) {
      if (engineHits[n] != fts5Hits[n]) {
        Fail(queries[n].Kind + " search " + queries[n].Fts5 + ": engine " + std::to_string(engineHits[n]) +
             " records, FTS5 " + std::to_string(fts5Hits[n]));
      }
    }
  }
  std::filesystem::remove_all(folder);
  std::printf("Full-text index of Notes, Company, City: %d orders, %d appended, %d searches (engine, FTS5)\n", records,
              appended, searches);
  Report("fill", records, "records/s", fill);
  Report("build", records, "records/s", build);
  Report("append", appended, "records/s", append);
  Report("search", searches, "queries/s", search);
  for (size_t k = 0; k < std::size(kKinds); ++k) {
    const auto count = std::count_if(queries.begin(), queries.end(), [&](const Query& q) { return q.Kind == kKinds[k]; });
    Report(("  " + std::string(kKinds[k])).c_str(), static_cast<double>(count), "queries/s", kinds[k]);
  }
  return 0;
}
