// The multi-process stress run: forked workers on one database, each running
// a weighted random mix of operations, every read checking an invariant; a
// random worker is killed now and then and replaced; at the end a fresh
// process checks every table, index and file. Exit 0 only when no read was
// wrong, no operation failed other than by a lock it could not have, and the
// final check is clean.
//
//   qlb_stress [--kind directory|container|both] [--seconds N] [--processes N]
//              [--kill-min S] [--kill-max S] [--seed N] [--folder PATH]
//
// The tables (values follow from the key and the version, so that any read
// can be checked on its own):
//   Accounts (Id, Balance): kAccounts accounts; transfers move amounts in
//     transactions, the sum stays kAccounts * kStartBalance.
//   Items (K, Ver, V, Note LONGVARCHAR, Data LONGVARBINARY), indexes ByK and ByV: inserted
//     with autocommit by key ranges of their own per worker, updated (Ver
//     and the indexed V), deleted; V = ValueOf(K, Ver), Note and Data
//     follow from K.
//   Docs LEVEL 4 (K, Body LONGVARCHAR), a full-text index on Body: each body holds
//     the word "w<K mod 50>"; a search for a word must find only bodies that
//     hold it.
//   Scratch<n>: a table of worker n alone, for the schema changes: an index
//     made and dropped.
// Each worker has a second session in its process, which asks to drop,
// alter and rename the shared tables: every one of them is open elsewhere,
// so each request must be refused as in use and change nothing. Every
// other worker opens the database by a path relative to its working
// folder. Transfers run through SQL and through cursors; memo and blob
// values are rewritten in place. Every index is read too: walked in its
// order (each record once, its values in order, as many as the table
// holds) and searched for a record's own values (found, and nothing else).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrCompoundFile.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"
#include "tables/QlbTable.h"
#include "tables/RelationTestSupport.h"

namespace qlb::stress {

constexpr int32_t kAccounts = 40;
constexpr int64_t kStartBalance = 1000;
constexpr int32_t kMaxWorkers = 4096;
constexpr int32_t kKeysPerWorker = 100'000;
constexpr int32_t kWords = 50;

// What the workers count, in memory shared by every process of the run.
struct TWorkerCounts {
  std::atomic<int64_t> Operations;
  std::atomic<int64_t> WrongReads;
  std::atomic<int64_t> Refusals;     // a lock not had in time, a table in use
  std::atomic<int64_t> Failures;     // any other failed operation
  std::atomic<int64_t> LongestWaitUs;  // the longest lock wait
  std::atomic<int64_t> Waits;
  std::atomic<int64_t> WaitBuckets[32];  // waits by bit length of their microseconds
  std::atomic<int64_t> StartedMs;        // of the run's clock
  std::atomic<int64_t> EndedMs;          // 0 while it runs (or when killed)
  std::atomic<int64_t> Transfers;        // committed, both ways
};
struct TShared {
  std::atomic<int32_t> Stop;
  std::atomic<int32_t> Reports;  // failure lines printed, kept few
  TWorkerCounts Workers[kMaxWorkers];
};
TShared* gShared = nullptr;

int64_t ValueOf(int64_t k, int64_t ver) { return k + ver * 17; }

std::string NoteOf(int64_t k) {
  std::string s = "note " + std::to_string(k) + ":";
  const size_t length = 40 + static_cast<size_t>(k % 700);
  while (s.size() < length) s += static_cast<char>('a' + (s.size() * 7 + static_cast<size_t>(k)) % 26);
  return s;
}

std::string DataOf(int64_t k) {
  std::string s(100 + static_cast<size_t>(k % 3000), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((k * 131 + static_cast<int64_t>(i) * 7) & 0xFF);
  return s;
}

std::string BodyOf(int64_t k, int64_t ver) {
  return "doc " + std::to_string(k) + " w" + std::to_string(k % kWords) + " v" + std::to_string(ver) + " text";
}

struct TOptions {
  std::string Kind = "both";
  int32_t Seconds = 60;
  int32_t Processes = 6;
  int32_t KillMin = 20;
  int32_t KillMax = 60;
  uint32_t Seed = 0;
  std::string Folder;
};

// A session on the database with the script and SQL modules.
class TDatabase {
 public:
  explicit TDatabase(const std::string& location) : location_(location) {
    std::unique_ptr<TQlbSession> session =
        std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    number_ = SessionList().Add(session);
    if (number_ <= 0) throw std::runtime_error("no session");
    session_ = FindLocalSession(TQlbEngine::Default(), number_);
    session_->Connect(static_cast<uint16_t>(number_));
    Open();
  }
  ~TDatabase() { SessionList().Remove(number_); }
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  void Open() {
    session_->SetDatabasePath(location_);
    if (session_->OpenDatabase() != 0) throw std::runtime_error("database does not open: " + Error());
  }
  void Reopen() {
    session_->CloseDatabase();
    Open();
  }
  TQlbLocalSession& Session() { return *session_; }
  std::string Error() const { return session_->Services()->GetErrorText(); }
  int16_t ErrorCode() const { return session_->Services()->ErrorCode(); }

  // Rows affected, or the failure.
  int32_t Run(std::u16string_view sql) {
    TQlbStatement statement(session_);
    int32_t result = statement.Parse(sql);
    if (result >= 0) result = statement.Prepare();
    if (result >= 0) result = statement.Execute();
    return result;
  }
  int32_t Run(const std::string& sql) { return Run(AnsiToWide(sql)); }

  // The first column of each row of a SELECT; false when it failed.
  bool Column(const std::string& sql, std::vector<std::string>& values, int32_t columns, int32_t& result) {
    TQlbStatement statement(session_);
    result = statement.Parse(AnsiToWide(sql));
    if (result >= 0) result = statement.Prepare();
    if (result >= 0) result = statement.Execute();
    if (result < 0) return false;
    if (statement.GetResultSet() == 0) return true;
    TQlbAccessor cursor(*session_, "Result", statement.GetResultSet());
    for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
      for (int32_t n = 1; n <= columns; ++n) {
        std::string text;
        cursor.GetFieldAsString(n, text);
        values.push_back(text);
      }
    }
    return true;
  }

 private:
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  std::string location_;
  int32_t number_ = 0;
  TQlbLocalSession* session_ = nullptr;
};

// A lock not had in time (-104; a statement whose execution cannot lock its
// tables says -47), a table in use by another session or process (-103), a
// record another user edits (-105). Whatever a statement reports, the
// message in the session's error state tells; anything else is a failure.
bool IsRefusal(int32_t result, int16_t recorded) {
  for (const int32_t code : {result, static_cast<int32_t>(recorded)}) {
    switch (code) {
      case -104: case -103: case -105:
        return true;
      default:
        break;
    }
  }
  return result == -47;
}

// Checks one Items record at the cursor; "" when sound.
std::string CheckItem(TQlbAccessor& cursor, int64_t& k) {
  std::string ks;
  std::string vers;
  std::string vs;
  if (cursor.GetFieldAsString(1, ks) < 0 || cursor.GetFieldAsString(2, vers) < 0 ||
      cursor.GetFieldAsString(3, vs) < 0 || ks.empty() || vers.empty() || vs.empty()) {
    return "a record with empty fields";
  }
  k = std::stoll(ks);
  const int64_t ver = std::stoll(vers);
  if (std::stoll(vs) != ValueOf(k, ver)) return "key " + ks + " version " + vers + " has V " + vs;
  std::string note;
  std::string data;
  if (cursor.ReadMemo(4, note) < 0 || note != NoteOf(k)) return "key " + ks + " has another note";
  if (cursor.ReadBlob(5, data) < 0 || data != DataOf(k)) return "key " + ks + " has other blob bytes";
  return "";
}

class TWorker {
 public:
  TWorker(const std::string& location, int32_t number, uint32_t seed, const std::string& kind)
      : db_(location), ddl_(location), number_(number), random_(seed), kind_(kind), counts_(gShared->Workers[number]) {}

  void Run() {
    OpenTables();
    counts_.StartedMs.store(NowMs());
    while (gShared->Stop.load() == 0) {
      const int pick = static_cast<int>(random_() % 1000);
      std::string op;
      // A refusal is told by the error state of this operation alone.
      db_.Session().Services()->ClearError();
      ddl_.Session().Services()->ClearError();
      try {
        if (pick < 170) {
          op = "transfer";
          Transfer();
        } else if (pick < 250) {
          op = "transfer by cursor";
          TransferByCursor();
        } else if (pick < 330) {
          op = "sum by SQL";
          SumBySql();
        } else if (pick < 430) {
          op = "sum by cursor";
          SumByCursor();
        } else if (pick < 530) {
          op = "insert item";
          InsertItem();
        } else if (pick < 560) {
          op = "rewrite memo and blob";
          RewriteItem();
        } else if (pick < 600) {
          op = "delete item";
          DeleteItem();
        } else if (pick < 680) {
          op = "update item";
          UpdateItem();
        } else if (pick < 760) {
          op = "look up item";
          LookUpItem();
        } else if (pick < 800) {
          op = "scan through an index";
          ScanThroughIndex();
        } else if (pick < 880) {
          op = "write doc";
          WriteDoc();
        } else if (pick < 930) {
          op = "search docs";
          SearchDocs();
        } else if (pick < 965) {
          op = "look up through every index";
          LookUpThroughIndexes();
        } else if (pick < 980) {
          op = "schema change of a shared table";
          ChangeSharedTable();
        } else if (pick < 995) {
          op = "index on own table";
          ChangeOwnIndex();
        } else {
          op = "reopen";
          CloseTables();
          db_.Reopen();
          OpenTables();
        }
      } catch (const std::exception& e) {
        Fail(op, "Items", std::string("raised: ") + e.what());
      }
      counts_.Operations.fetch_add(1);
    }
    CloseTables();
    counts_.EndedMs.store(std::max<int64_t>(NowMs(), 1));
  }

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  void Report(const char* what, const std::string& op, const std::string& table, const std::string& text) {
    if (gShared->Reports.fetch_add(1) >= 40) return;
    std::fprintf(stderr, "%s %s: worker %d (pid %d) operation \"%s\" on %s: %s\n", kind_.c_str(), what, number_,
                 static_cast<int>(::getpid()), op.c_str(), table.c_str(), text.c_str());
  }
  void Wrong(const std::string& op, const std::string& table, const std::string& text) {
    counts_.WrongReads.fetch_add(1);
    Report("WRONG READ", op, table, text);
  }
  void Fail(const std::string& op, const std::string& table, const std::string& text) {
    counts_.Failures.fetch_add(1);
    Report("FAILURE", op, table, text);
  }
  // A failed result: a refusal counts as one, anything else as a failure.
  void Failed(const std::string& op, const std::string& table, int32_t result) {
    if (IsRefusal(result, db_.ErrorCode())) {
      counts_.Refusals.fetch_add(1);
    } else {
      Fail(op, table, std::to_string(result) + " " + db_.Error());
    }
  }
  // Ends a transfer's transaction: undone after a failed step (r < 0), whose
  // error is read before the undo clears it; committed otherwise.
  void EndTransfer(TQlbLocalSession& s, int32_t r, const std::string& op) {
    if (r < 0) {
      const int16_t recorded = db_.ErrorCode();
      const std::string text = db_.Error();
      s.EndTransaction(false);
      if (IsRefusal(r, recorded)) {
        counts_.Refusals.fetch_add(1);
      } else {
        Fail(op, "Accounts", std::to_string(r) + " " + text);
      }
    } else if (const TQlbResult c = s.EndTransaction(true); c < 0) {
      Failed(op + " commit", "Accounts", c);
      s.EndTransaction(false);
    } else {
      counts_.Transfers.fetch_add(1);
    }
  }
  void NoteWait(std::chrono::steady_clock::time_point start) {
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    counts_.Waits.fetch_add(1);
    counts_.WaitBuckets[std::min<size_t>(std::bit_width(static_cast<uint64_t>(us)), 31)].fetch_add(1);
    int64_t longest = counts_.LongestWaitUs.load();
    while (us > longest && !counts_.LongestWaitUs.compare_exchange_weak(longest, us)) {
    }
  }

  void OpenTables() {
    for (auto [name, slot] : {std::pair{u"Accounts", &accounts_}, std::pair{u"Items", &items_}, std::pair{u"Docs", &docs_}}) {
      *slot = db_.Session().OpenTableByName(name, u"", 15, false, false);
      if (*slot <= 0) throw std::runtime_error("table " + WideToAnsi(name) + " does not open: " + db_.Error());
    }
  }
  void CloseTables() {
    for (int16_t* slot : {&accounts_, &items_, &docs_}) {
      if (*slot > 0) db_.Session().CloseRelation(*slot, true, true);
      *slot = 0;
    }
  }

  int64_t Key() { return static_cast<int64_t>(number_) * kKeysPerWorker + next_; }
  // A key some worker may have inserted.
  int64_t AnyKey() {
    const int64_t worker = 1 + static_cast<int64_t>(random_() % static_cast<uint32_t>(number_));
    return worker * kKeysPerWorker + static_cast<int64_t>(random_() % 200);
  }

  void Transfer() {
    const int32_t from = 1 + static_cast<int32_t>(random_() % kAccounts);
    const int32_t to = 1 + static_cast<int32_t>(random_() % kAccounts);
    const int32_t amount = 1 + static_cast<int32_t>(random_() % 50);
    const auto start = std::chrono::steady_clock::now();
    TQlbLocalSession& s = db_.Session();
    if (s.StartTransaction() != 0) return Failed("transfer", "Accounts", -1);
    int32_t r = db_.Run("UPDATE Accounts SET Balance = Balance - " + std::to_string(amount) +
                        " WHERE Id = " + std::to_string(from));
    if (r >= 0) {
      r = db_.Run("UPDATE Accounts SET Balance = Balance + " + std::to_string(amount) + " WHERE Id = " +
                  std::to_string(to));
    }
    if (r == 0) r = -999;  // an account not found
    EndTransfer(s, r, "transfer");
    NoteWait(start);
  }

  void SumBySql() {
    std::vector<std::string> v;
    int32_t r = 0;
    if (!db_.Column("SELECT SUM(Balance), COUNT(*) FROM Accounts", v, 2, r)) return Failed("sum by SQL", "Accounts", r);
    if (v.size() != 2 || v[0] != std::to_string(kAccounts * kStartBalance) || v[1] != std::to_string(kAccounts)) {
      Wrong("sum by SQL", "Accounts", "sum " + (v.empty() ? "none" : v[0]) + ", count " + (v.size() < 2 ? "none" : v[1]));
    }
  }

  void SumByCursor() {
    TQlbAccessor cursor(db_.Session(), "Sum", static_cast<uint16_t>(accounts_));
    TQlbRelation& relation = cursor.Relation();
    const auto start = std::chrono::steady_clock::now();
    const TQlbResult locked = relation.LockRead();
    NoteWait(start);
    if (locked < 0) return Failed("sum by cursor", "Accounts", locked);
    int64_t sum = 0;
    int32_t count = 0;
    std::set<int64_t> ids;
    std::string problem;
    for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
      std::string id;
      std::string balance;
      if (cursor.GetFieldAsString(1, id) < 0 || cursor.GetFieldAsString(2, balance) < 0 || id.empty() ||
          balance.empty()) {
        problem = "a record with empty fields";
        break;
      }
      if (!ids.insert(std::stoll(id)).second) problem = "account " + id + " seen twice";
      sum += std::stoll(balance);
      if (++count > kAccounts) break;
    }
    relation.UnlockRead();
    if (problem.empty() && (sum != kAccounts * kStartBalance || count != kAccounts)) {
      problem = "sum " + std::to_string(sum) + " of " + std::to_string(count) + " accounts";
    }
    if (!problem.empty()) Wrong("sum by cursor", "Accounts", problem);
  }

  void InsertItem() {
    const int64_t k = Key();
    TQlbAccessor cursor(db_.Session(), "Insert", static_cast<uint16_t>(items_));
    TQlbResult r = cursor.Insert();
    if (r >= 0) r = cursor.SetFieldAsAnsiString(1, std::to_string(k), false);
    if (r >= 0) r = cursor.SetFieldAsAnsiString(2, "0", false);
    if (r >= 0) r = cursor.SetFieldAsAnsiString(3, std::to_string(ValueOf(k, 0)), false);
    if (r >= 0) r = cursor.SetMemoText(4, NoteOf(k));
    if (r >= 0) r = cursor.SetMemoText(5, DataOf(k));  // a blob's bytes take the memo's way
    if (r >= 0) r = cursor.Post();
    if (r < 0) {
      cursor.Cancel();
      return Failed("insert item", "Items", r);
    }
    ++next_;
  }

  void DeleteItem() {
    const int32_t r = db_.Run("DELETE FROM Items WHERE K = " + std::to_string(AnyKey()));
    if (r < 0) Failed("delete item", "Items", r);
  }

  void UpdateItem() {
    const int64_t k = AnyKey();
    const int32_t r = db_.Run("UPDATE Items SET Ver = Ver + 1, V = V + 17 WHERE K = " +
                              std::to_string(k));
    if (r < 0) Failed("update item", "Items", r);
  }

  void LookUpItem() {
    const int64_t k = AnyKey();
    std::vector<std::string> v;
    int32_t r = 0;
    if (!db_.Column("SELECT K, Ver, V FROM Items WHERE K = " + std::to_string(k), v, 3, r)) {
      return Failed("look up item", "Items", r);
    }
    for (size_t i = 0; i + 2 < v.size(); i += 3) {
      if (v[i] != std::to_string(k)) {
        return Wrong("look up item", "Items", "key " + std::to_string(k) + " found record of key " + v[i]);
      }
      if (v[i + 2] != std::to_string(ValueOf(k, std::stoll(v[i + 1])))) {
        return Wrong("look up item", "Items", "key " + v[i] + " version " + v[i + 1] + " has V " + v[i + 2]);
      }
    }
    if (v.size() > 3) Wrong("look up item", "Items", "key " + std::to_string(k) + " found " + std::to_string(v.size() / 3) + " times");
  }

  // The shared tables' indexes: the table's slot, the index and the column
  // it orders by.
  struct TIndexedColumn {
    const char* Table;
    int16_t Slot;
    const char* Index;
    int32_t Column;
  };
  std::vector<TIndexedColumn> IndexedColumns() const {
    return {{"Accounts", accounts_, "ById", 1}, {"Items", items_, "ByK", 1}, {"Items", items_, "ByV", 3},
            {"Docs", docs_, "ByK", 1}};
  }

  // The record at the cursor as its table's invariant wants it; "" when so.
  static std::string CheckRecord(const std::string& table, TQlbAccessor& cursor) {
    if (table == "Items") {
      int64_t k = 0;
      return CheckItem(cursor, k);
    }
    std::string first;
    std::string second;
    if (cursor.GetFieldAsString(1, first) < 0 || cursor.GetFieldAsString(2, second) < 0 || first.empty()) {
      return "a record with empty fields";
    }
    if (table == "Docs" && second.rfind("doc " + first + " ", 0) != 0) return "key " + first + " has body \"" + second + "\"";
    if (table == "Accounts" && (std::stoll(first) < 1 || std::stoll(first) > kAccounts)) return "account " + first;
    return "";
  }

  // One index walked in its order under a read lock: each record sound and
  // met once, the indexed values never falling, as many as the table holds.
  void ScanThroughIndex() {
    const std::vector<TIndexedColumn> indexes = IndexedColumns();
    const TIndexedColumn& chosen = indexes[random_() % indexes.size()];
    const std::string op = std::string("scan through ") + chosen.Table + "." + chosen.Index;
    TQlbAccessor cursor(db_.Session(), "Scan", static_cast<uint16_t>(chosen.Slot));
    TQlbRelation& relation = cursor.Relation();
    const int16_t index = relation.IndexNoByName(chosen.Index);
    if (index < 0 || cursor.SetOrder(kIndexOrder, static_cast<uint8_t>(index)) != 0) {
      return Fail(op, chosen.Table, std::string("index ") + chosen.Index + " does not set: " + db_.Error());
    }
    const auto start = std::chrono::steady_clock::now();
    const TQlbResult locked = relation.LockRead();
    NoteWait(start);
    if (locked < 0) return Failed(op, chosen.Table, locked);
    std::string problem;
    std::set<int32_t> met;
    int64_t last = INT64_MIN;
    for (TQlbResult step = cursor.First(); step == 0 && problem.empty(); step = cursor.Next()) {
      problem = CheckRecord(chosen.Table, cursor);
      std::string value;
      if (problem.empty() && (cursor.GetFieldAsString(chosen.Column, value) < 0 || value.empty())) {
        problem = "a record without its indexed value";
      }
      if (!problem.empty()) break;
      const int64_t v = std::stoll(value);
      if (v < last) problem = "value " + value + " after " + std::to_string(last);
      last = v;
      if (!met.insert(cursor.RecordNo()).second) {
        problem = "record " + std::to_string(cursor.RecordNo()) + " (value " + value + ") met twice";
      }
      if (static_cast<int32_t>(met.size()) > relation.GetRecordCount()) problem = "more records than the table holds";
    }
    if (problem.empty() && static_cast<int32_t>(met.size()) != relation.GetRecordCount()) {
      problem = std::to_string(met.size()) + " records for " + std::to_string(relation.GetRecordCount());
    }
    relation.UnlockRead();
    if (!problem.empty()) Wrong(op, chosen.Table, problem);
  }

  // A record read in the table's own order, then searched through each of
  // its table's indexes by its own value, under one read lock: the search
  // finds it, and only records that hold the value.
  void LookUpThroughIndexes() {
    static constexpr const char* kTables[] = {"Accounts", "Items", "Docs"};
    const std::string table = kTables[random_() % 3];
    const int16_t slot = table == "Accounts" ? accounts_ : table == "Items" ? items_ : docs_;
    TQlbAccessor reader(db_.Session(), "Read", static_cast<uint16_t>(slot));
    TQlbRelation& relation = reader.Relation();
    const auto start = std::chrono::steady_clock::now();
    const TQlbResult locked = relation.LockRead();
    NoteWait(start);
    if (locked < 0) return Failed("look up through every index", table, locked);
    std::string problem;
    const int32_t count = relation.GetRecordCount();
    const int32_t recordNo = count > 0 ? 1 + static_cast<int32_t>(random_() % static_cast<uint32_t>(count)) : 0;
    if (recordNo > 0 && reader.GotoRecord(recordNo) == 0) problem = CheckRecord(table, reader);
    for (const TIndexedColumn& indexed : IndexedColumns()) {
      if (recordNo == 0 || !problem.empty() || table != indexed.Table) continue;
      std::string value;
      if (reader.GetFieldAsString(indexed.Column, value) < 0 || value.empty()) {
        problem = "record " + std::to_string(recordNo) + " without its indexed value";
        break;
      }
      TQlbAccessor cursor(db_.Session(), "Search", static_cast<uint16_t>(slot));
      const int16_t index = relation.IndexNoByName(indexed.Index);
      const std::u16string bound = AnsiToWide(value);
      if (index < 0 || cursor.SetOrder(kIndexOrder, static_cast<uint8_t>(index)) != 0 ||
          cursor.SetRangeText(static_cast<uint8_t>(index), bound, u',', bound) != 0) {
        problem = std::string("index ") + indexed.Index + " does not search: " + db_.Error();
        break;
      }
      bool found = false;
      int32_t seen = 0;
      for (TQlbResult step = cursor.First(); step == 0 && problem.empty(); step = cursor.Next()) {
        std::string other;
        cursor.GetFieldAsString(indexed.Column, other);
        if (other != value) {
          problem = std::string(indexed.Index) + " finds record " + std::to_string(cursor.RecordNo()) + " of value " +
                    other + " for " + value;
        }
        found = found || cursor.RecordNo() == recordNo;
        if (++seen > count) problem = std::string(indexed.Index) + " finds more records than the table holds";
      }
      if (problem.empty() && !found) {
        problem = std::string(indexed.Index) + " misses record " + std::to_string(recordNo) + " of value " + value;
      }
    }
    relation.UnlockRead();
    if (!problem.empty()) Wrong("look up through every index", table, problem);
  }

  void WriteDoc() {
    const int64_t k = 1 + static_cast<int64_t>(random_() % 300);
    const int64_t ver = static_cast<int64_t>(random_() % 1000);
    // Docs are shared by all workers: an update of an existing one, else an insert.
    int32_t r = db_.Run("UPDATE Docs SET Body = '" + BodyOf(k, ver) + "' WHERE K = " + std::to_string(k));
    if (r == 0) r = db_.Run("INSERT INTO Docs (K, Body) VALUES (" + std::to_string(k) + ", '" + BodyOf(k, ver) + "')");
    if (r < 0) Failed("write doc", "Docs", r);
  }

  void SearchDocs() {
    const int32_t word = static_cast<int32_t>(random_() % kWords);
    std::vector<std::string> v;
    int32_t r = 0;
    const std::string w = "w" + std::to_string(word);
    if (!db_.Column("SELECT K, Body FROM Docs WHERE CONTAINS('" + w + "' IN Docs.*)", v, 2, r)) {
      return Failed("search docs", "Docs", r);
    }
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
      const std::string& body = v[i + 1];
      if (v[i].empty() || std::stoll(v[i]) % kWords != word || body.find(" " + w + " ") == std::string::npos ||
          body.rfind("doc " + v[i] + " ", 0) != 0) {
        return Wrong("search docs", "Docs", "word " + w + " found key " + v[i] + " body \"" + body + "\"");
      }
    }
  }

  // One account's balance moved by `delta` at the cursor, the table
  // write-locked; -999 when the account is not found.
  static TQlbResult MoveBalance(TQlbAccessor& cursor, int32_t id, int32_t delta) {
    TQlbResult step = cursor.First();
    for (; step == 0; step = cursor.Next()) {
      std::string text;
      if (cursor.GetFieldAsString(1, text) < 0) return -998;
      if (text == std::to_string(id)) break;
    }
    if (step != 0) return step < 0 ? step : -999;
    std::string balance;
    TQlbResult r = cursor.GetFieldAsString(2, balance);
    if (r >= 0 && balance.empty()) r = -997;
    if (r >= 0) r = cursor.Edit();
    if (r >= 0) r = cursor.SetFieldAsAnsiString(2, std::to_string(std::stoll(balance) + delta), false);
    if (r >= 0) r = cursor.Post();
    if (r < 0) cursor.Cancel();
    return r;
  }

  // A transfer through the table's cursor, as a program without SQL makes it.
  void TransferByCursor() {
    const int32_t from = 1 + static_cast<int32_t>(random_() % kAccounts);
    const int32_t to = 1 + static_cast<int32_t>(random_() % kAccounts);
    const int32_t amount = 1 + static_cast<int32_t>(random_() % 50);
    TQlbLocalSession& s = db_.Session();
    if (s.StartTransaction() != 0) return Failed("transfer by cursor", "Accounts", -1);
    TQlbResult r = 0;
    {
      TQlbAccessor cursor(s, "Transfer", static_cast<uint16_t>(accounts_));
      TQlbRelation& relation = cursor.Relation();
      const auto start = std::chrono::steady_clock::now();
      r = relation.LockWrite();
      NoteWait(start);
      if (r >= 0) {
        r = MoveBalance(cursor, from, -amount);
        if (r >= 0) r = MoveBalance(cursor, to, amount);
        relation.UnlockWrite();
      }
    }
    EndTransfer(s, r, "transfer by cursor");
  }

  // The memo and the blob of a record written again (same values, new
  // chains): every read meanwhile must still find them whole.
  void RewriteItem() {
    const int64_t k = AnyKey();
    TQlbAccessor cursor(db_.Session(), "Rewrite", static_cast<uint16_t>(items_));
    TQlbRelation& relation = cursor.Relation();
    const int16_t byK = relation.IndexNoByName("ByK");
    if (byK < 0 || cursor.SetOrder(kIndexOrder, static_cast<uint8_t>(byK)) != 0) {
      return Fail("rewrite memo and blob", "Items", "index ByK does not set: " + db_.Error());
    }
    const auto start = std::chrono::steady_clock::now();
    TQlbResult r = relation.LockWrite();
    NoteWait(start);
    if (r < 0) return Failed("rewrite memo and blob", "Items", r);
    const std::u16string key = AnsiToWide(std::to_string(k));
    r = cursor.SetRangeText(static_cast<uint8_t>(byK), key, u',', key);
    if (r >= 0 && cursor.First() == 0) {
      int64_t found = 0;
      const std::string problem = CheckItem(cursor, found);
      if (!problem.empty()) {
        relation.UnlockWrite();
        return Wrong("rewrite memo and blob", "Items", problem);
      }
      r = cursor.Edit();
      if (r >= 0) r = cursor.SetMemoText(4, NoteOf(found));
      if (r >= 0) r = cursor.SetMemoText(5, DataOf(found));
      if (r >= 0) r = cursor.Post();
      if (r < 0) cursor.Cancel();
    }
    relation.UnlockWrite();
    if (r < 0) Failed("rewrite memo and blob", "Items", r);
  }

  // The second session of this process asks to drop, alter or rename a
  // table that this process's first session (and every other worker) has
  // open: refused as in use, or as locked, and nothing changes.
  void ChangeSharedTable() {
    static constexpr const char* kShared[] = {"Accounts", "Items", "Docs"};
    const std::string table = kShared[random_() % 3];
    std::string op;
    int32_t r = 0;
    switch (random_() % 3) {
      case 0:
        op = "drop shared table";
        r = ddl_.Run("DROP TABLE " + table);
        break;
      case 1:
        op = "alter shared table";
        r = ddl_.Run("ALTER TABLE " + table + " ADD Extra INTEGER");
        break;
      default:
        op = "rename shared table";
        r = ddl_.Session().RenameTable(AnsiToWide(table), AnsiToWide(table + "Moved"), u"");
        break;
    }
    if (r >= 0) return Fail(op, table, "went through while the table is open elsewhere");
    if (IsRefusal(r, ddl_.ErrorCode())) {
      counts_.Refusals.fetch_add(1);
    } else {
      Fail(op, table, std::to_string(r) + " " + ddl_.Error());
    }
  }

  void ChangeOwnIndex() {
    const std::string table = "Scratch" + std::to_string(number_);
    if (!scratch_) {
      int32_t r = db_.Run("CREATE TABLE " + table + " (A INTEGER, B INTEGER)");
      if (r < 0) return Failed("create own table", table, r);
      for (int i = 0; i < 20 && r >= 0; ++i) {
        r = db_.Run("INSERT INTO " + table + " (A, B) VALUES (" + std::to_string(i) + ", " + std::to_string(i * 3) + ")");
      }
      if (r < 0) return Failed("fill own table", table, r);
      scratch_ = true;
    }
    const int32_t r = indexed_ ? db_.Run("DROP INDEX " + table + ".ByB") : db_.Run("CREATE INDEX ByB ON " + table + " (B)");
    if (r < 0) return Failed(indexed_ ? "drop index" : "create index", table, r);
    indexed_ = !indexed_;
  }

  TDatabase db_;
  TDatabase ddl_;  // the second session of this process
  int32_t number_;
  std::mt19937 random_;
  std::string kind_;
  TWorkerCounts& counts_;
  int16_t accounts_ = 0;
  int16_t items_ = 0;
  int16_t docs_ = 0;
  int64_t next_ = 0;
  bool scratch_ = false;
  bool indexed_ = false;
};

// ---------------------------------------------------------------------------
// Set-up and the final check, each in a process of its own.

std::string MakeTables(const std::string& location) {
  TDatabase db(location);
  for (const char* sql : {"CREATE TABLE Accounts (Id INTEGER, Balance INTEGER)",
                          "CREATE UNIQUE INDEX ById ON Accounts (Id)",
                          "CREATE TABLE Items (K INTEGER, Ver INTEGER, V INTEGER, Note LONGVARCHAR, Data LONGVARBINARY)",
                          "CREATE INDEX ByK ON Items (K)", "CREATE INDEX ByV ON Items (V)",
                          "CREATE TABLE Docs LEVEL 4 (K INTEGER, Body LONGVARCHAR)", "CREATE INDEX ByK ON Docs (K)",
                          "CREATE TABLE DocWords (Keyword CHAR(40), KeywordId AUTOINC)",
                          "CREATE INDEX Keyword ON DocWords (Keyword)"}) {
    if (db.Run(std::string(sql)) < 0) return std::string(sql) + ": " + db.Error();
  }
  // The full-text index is made on the open table.
  const int16_t docs = db.Session().OpenTableByName(u"Docs", u"", 15, false, false);
  if (docs <= 0) return "Docs does not open: " + db.Error();
  if (db.Run(std::string("CREATE FULLTEXTINDEX Words ON Docs (Body) DICTIONARY DocWords")) < 0) {
    return "full-text index: " + db.Error();
  }
  db.Session().CloseRelation(docs, true, true);
  for (int32_t id = 1; id <= kAccounts; ++id) {
    if (db.Run("INSERT INTO Accounts (Id, Balance) VALUES (" + std::to_string(id) + ", " +
               std::to_string(kStartBalance) + ")") < 0) {
      return "account: " + db.Error();
    }
  }
  return "";
}

// The report relation of the table check: its rows are the problems.
class TReport : public testing::MemoryRelation {
 public:
  explicit TReport(TQlbServices* services)
      : MemoryRelation(services, "Report", 5,
                       {{"TableName", kColumnString, 40},
                        {"Kind", kColumnByte},
                        {"Object", kColumnString, 40},
                        {"Severity", kColumnByte},
                        {"Message", kColumnString, 80}}) {
    Open(0x000F);
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (std::vector<uint8_t>& record : Records()) {
      std::string object;
      std::string message;
      GetStringColumn(record.data(), 3, object);
      GetStringColumn(record.data(), 5, message);
      out.push_back(object + ": " + message);
    }
    return out;
  }
};

// Every table: the table check (every index key against the record it
// names, the memo file), each index walked against the record count, each
// record met once, the sum of Accounts.
// The problems, one a line.
std::string FinalCheck(const std::string& location) {
  std::string problems;
  TDatabase db(location);
  std::vector<std::u16string> tables = {u"Accounts", u"Items", u"Docs", u"DocWords"};
  for (int n = 1; n < kMaxWorkers; ++n) {
    const std::u16string name = u"Scratch" + AnsiToWide(std::to_string(n));
    if (n > 64) break;
    tables.push_back(name);
  }
  for (const std::u16string& name : tables) {
    const int16_t slot = db.Session().OpenTableByName(name, u"", 15, false, false);
    if (slot <= 0) {
      if (name.rfind(u"Scratch", 0) != 0) problems += "table " + WideToAnsi(name) + " does not open: " + db.Error() + "\n";
      continue;
    }
    TQlbRelation* relation = db.Session().Relation(slot);
    auto* table = dynamic_cast<TQlbTable*>(relation);
    if (table == nullptr) {
      problems += WideToAnsi(name) + " is no engine table\n";
      continue;
    }
    TReport report(db.Session().Services());
    const TQlbResult checked = table->CheckIndex(report);
    if (checked < 0) problems += WideToAnsi(name) + ": the check failed: " + db.Error() + "\n";
    for (const std::string& m : report.Messages()) problems += WideToAnsi(name) + ": " + m + "\n";
    // Each index in its order: as many keys as records, ascending.
    for (int16_t index = 0; index <= 20; ++index) {
      TQlbAccessor cursor(db.Session(), "Check", static_cast<uint16_t>(slot));
      if (cursor.SetOrder(kIndexOrder, static_cast<uint8_t>(index)) != 0) continue;
      int32_t seen = 0;
      std::set<int32_t> met;
      for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
        if (++seen > relation->GetRecordCount()) break;
        if (!met.insert(cursor.RecordNo()).second) {
          problems += WideToAnsi(name) + ": index " + std::to_string(index) + " meets record " +
                      std::to_string(cursor.RecordNo()) + " twice\n";
          break;
        }
      }
      if (seen != relation->GetRecordCount()) {
        problems += WideToAnsi(name) + ": index " + std::to_string(index) + " walks " + std::to_string(seen) +
                    " records of " + std::to_string(relation->GetRecordCount()) + "\n";
      }
    }
    // Each item's values, memo and blob follow from its key.
    if (name == u"Items") {
      TQlbAccessor cursor(db.Session(), "Check", static_cast<uint16_t>(slot));
      for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
        int64_t k = 0;
        if (const std::string problem = CheckItem(cursor, k); !problem.empty()) {
          problems += "Items: " + problem + "\n";
          break;
        }
      }
    }
    if (name == u"Accounts") {
      std::vector<std::string> v;
      int32_t r = 0;
      db.Column("SELECT SUM(Balance), COUNT(*) FROM Accounts", v, 2, r);
      if (v.size() != 2 || v[0] != std::to_string(kAccounts * kStartBalance)) problems += "Accounts: the sum is wrong\n";
    }
    db.Session().CloseRelation(slot, true, true);
  }
  return problems;
}

// Reads what the container holds without the engine: every page used once.
std::string CheckContainerFile(const std::string& path) {
  TvrCompoundFileIntf fs;
  fs.FileName = path;
  try {
    fs.Open();
    TvrSearchRec rec;
    int32_t files = 0;
    for (bool found = fs.FindFirst("*", 0, rec); found; found = fs.FindNext(rec)) {
      const int32_t h = fs.FileOpen(rec.Name, 0);
      if (h < 0) return "file " + rec.Name + " does not open";
      std::string head(64, '\0');
      const int64_t size = fs.FileSize(h);
      if (size != rec.Size) return "file " + rec.Name + " size differs from its entry";
      if (size > 0 && fs.FileRead(h, head.data(), std::min<int64_t>(size, 64), 0) < 0) return "file " + rec.Name + " unreadable";
      if (rec.Name.size() > 4 && rec.Name.substr(rec.Name.size() - 4) == ".dat" && size < 64) {
        return "data file " + rec.Name + " is " + std::to_string(size) + " bytes";
      }
      fs.FileClose(h);
      ++files;
    }
    fs.FindClose(rec);
    fs.Close();
    if (files == 0) return "the container holds no files";
  } catch (const std::exception& e) {
    return std::string("container: ") + e.what();
  }
  return "";
}

// Every file of a directory database read from its start: a data file
// shorter than its header is one emptied.
std::string CheckDirectoryFiles(const std::string& location) {
  std::string problems;
  for (const auto& entry : std::filesystem::directory_iterator(location)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const int fd = ::open(entry.path().c_str(), O_RDONLY);
    char head[64];
    if (fd < 0 || ::read(fd, head, sizeof head) < 0) problems += name + " unreadable; ";
    if (fd >= 0) ::close(fd);
    if (entry.path().extension() == ".dat" && entry.file_size() < sizeof head) {
      problems += "data file " + name + " is " + std::to_string(entry.file_size()) + " bytes; ";
    }
  }
  return problems;
}

// Runs body in a child; its text ("" for success) comes back.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("raised: ") + e.what();
    }
    if (!text.empty() && ::write(fds[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (the process ended badly)";
  return text;
}

pid_t StartWorker(const std::string& location, int32_t number, uint32_t seed, const std::string& kind) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int code = 0;
  try {
    // Every other worker opens the database by a path relative to its
    // working folder, two levels up.
    std::string opened = location;
    if (number % 2 == 0) {
      const std::filesystem::path base = std::filesystem::path(location).parent_path().parent_path();
      if (::chdir(base.c_str()) != 0) throw std::runtime_error("no working folder " + base.string());
      opened = std::filesystem::path(location).lexically_relative(base).string();
    }
    TWorker worker(opened, number, seed, kind);
    worker.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: worker %d (pid %d) stopped: %s\n", kind.c_str(), number, static_cast<int>(::getpid()),
                 e.what());
    gShared->Workers[number].Failures.fetch_add(1);
    code = 1;
  }
  std::fflush(stderr);
  ::_exit(code);
}

bool RunKind(const TOptions& options, const std::string& kind) {
  const std::string folder = options.Folder + "/" + kind;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::string location;
  if (kind == "directory") {
    location = folder + "/db";
    std::filesystem::create_directories(location);
  } else {
    location = folder + "/stress.qlbd";
    if (!TvrCompoundFileIntf::CreateCompoundFile(location)) {
      std::fprintf(stderr, "cannot create %s\n", location.c_str());
      return false;
    }
  }
  std::memset(static_cast<void*>(gShared), 0, sizeof(TShared));
  if (const std::string made = InChild([&] { return MakeTables(location); }); !made.empty()) {
    std::fprintf(stderr, "%s: set-up failed: %s\n", kind.c_str(), made.c_str());
    return false;
  }
  std::mt19937 random(options.Seed);
  std::vector<std::pair<pid_t, int32_t>> workers;  // pid, number
  int32_t numbers = 0;
  for (int32_t i = 0; i < options.Processes; ++i) {
    ++numbers;
    workers.emplace_back(StartWorker(location, numbers, random(), kind), numbers);
  }
  using TClock = std::chrono::steady_clock;
  const auto start = TClock::now();
  const auto end = start + std::chrono::seconds(options.Seconds);
  auto nextKill = [&] {
    const int32_t span = std::max(options.KillMax - options.KillMin, 0);
    return TClock::now() + std::chrono::seconds(options.KillMin + static_cast<int32_t>(random() % (span + 1)));
  };
  auto killAt = nextKill();
  int32_t kills = 0;
  while (TClock::now() < end) {
    ::usleep(100'000);
    // A worker that ended on its own is replaced too.
    for (auto& [pid, number] : workers) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid && numbers + 1 < kMaxWorkers) {
        number = ++numbers;
        pid = StartWorker(location, number, random(), kind);
      }
    }
    if (TClock::now() >= killAt && TClock::now() + std::chrono::seconds(2) < end && numbers + 1 < kMaxWorkers) {
      auto& [pid, number] = workers[random() % workers.size()];
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ++kills;
      number = ++numbers;
      pid = StartWorker(location, number, random(), kind);
      killAt = nextKill();
    }
  }
  gShared->Stop.store(1);
  for (auto& [pid, number] : workers) {
    // A worker stuck past the end is a hang: it is killed and counted.
    bool ended = false;
    for (int waited = 0; waited < 600 && !ended; ++waited) {
      int status = 0;
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) ::usleep(100'000);
    }
    if (!ended) {
      std::fprintf(stderr, "%s: worker %d did not stop within 60 s after the end\n", kind.c_str(), number);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      gShared->Workers[number].Failures.fetch_add(1);
    }
  }
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  int64_t operations = 0, wrong = 0, refusals = 0, failures = 0, longest = 0, waits = 0, transfers = 0;
  int64_t buckets[32] = {};
  // Transfers a second of each worker that ran to the end for at least 5 s:
  // the spread shows a worker that others starve.
  double slowest = -1;
  double fastest = 0;
  int32_t timed = 0;
  for (int32_t n = 1; n <= numbers; ++n) {
    const TWorkerCounts& c = gShared->Workers[n];
    operations += c.Operations.load();
    wrong += c.WrongReads.load();
    refusals += c.Refusals.load();
    failures += c.Failures.load();
    longest = std::max(longest, c.LongestWaitUs.load());
    waits += c.Waits.load();
    transfers += c.Transfers.load();
    for (int b = 0; b < 32; ++b) buckets[b] += c.WaitBuckets[b].load();
    const int64_t ran = c.EndedMs.load() - c.StartedMs.load();
    if (c.EndedMs.load() > 0 && c.StartedMs.load() > 0 && ran >= 5000) {
      const double rate = static_cast<double>(c.Transfers.load()) * 1000.0 / static_cast<double>(ran);
      slowest = slowest < 0 ? rate : std::min(slowest, rate);
      fastest = std::max(fastest, rate);
      ++timed;
    }
  }
  // The bound of the bucket that holds the given share of the waits.
  const auto waitBelowMs = [&](double share) {
    int64_t seen = 0;
    for (int b = 0; b < 32; ++b) {
      seen += buckets[b];
      if (static_cast<double>(seen) >= share * static_cast<double>(waits)) {
        return static_cast<double>(uint64_t{1} << b) / 1000.0;
      }
    }
    return static_cast<double>(longest) / 1000.0;
  };
  std::string check = InChild([&] { return FinalCheck(location); });
  if (kind == "container") {
    if (const std::string raw = InChild([&] { return CheckContainerFile(location); }); !raw.empty()) {
      check += "container file: " + raw + "\n";
    }
  } else if (const std::string files = CheckDirectoryFiles(location); !files.empty()) {
    check += "files: " + files + "\n";
  }
  std::printf("%s: %d processes, %.0f s, %lld operations (%.0f/s), %d killed, %lld wrong reads, %lld refused by "
              "locks, %lld failed, longest lock wait %.2f s, final check %s\n",
              kind.c_str(), options.Processes, seconds, static_cast<long long>(operations), operations / seconds, kills,
              static_cast<long long>(wrong), static_cast<long long>(refusals), static_cast<long long>(failures),
              static_cast<double>(longest) / 1e6, check.empty() ? "clean" : "FOUND PROBLEMS");
  std::printf("%s: %lld lock waits: half below %.2f ms, 99%% below %.1f ms, 99.9%% below %.1f ms, longest %.2f s; "
              "%lld transfers, per worker that ran 5 s or more (%d): %.1f to %.1f a second\n",
              kind.c_str(), static_cast<long long>(waits), waitBelowMs(0.5), waitBelowMs(0.99), waitBelowMs(0.999),
              static_cast<double>(longest) / 1e6, static_cast<long long>(transfers), timed, std::max(slowest, 0.0),
              fastest);
  if (!check.empty()) std::printf("%s", check.c_str());
  std::fflush(stdout);
  const bool ok = wrong == 0 && failures == 0 && check.empty();
  if (ok) std::filesystem::remove_all(folder);
  return ok;
}

int Main(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--kind") {
      options.Kind = value;
    } else if (name == "--seconds") {
      options.Seconds = std::stoi(value);
    } else if (name == "--processes") {
      options.Processes = std::max(1, std::stoi(value));
    } else if (name == "--kill-min") {
      options.KillMin = std::stoi(value);
    } else if (name == "--kill-max") {
      options.KillMax = std::stoi(value);
    } else if (name == "--seed") {
      options.Seed = static_cast<uint32_t>(std::stoul(value));
    } else if (name == "--folder") {
      options.Folder = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (options.Seed == 0) options.Seed = static_cast<uint32_t>(::time(nullptr));
  std::string made;
  if (options.Folder.empty()) {
    char pattern[] = "/tmp/qlb_stress_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 2;
    options.Folder = made = pattern;
  }
  // Waits as the engine has them; a worker killed holding a lock frees it
  // with its process.
  void* memory = ::mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return 2;
  gShared = static_cast<TShared*>(memory);
  std::printf("seed %u\n", options.Seed);
  bool ok = true;
  for (const std::string kind : {"directory", "container"}) {
    if (options.Kind == "both" || options.Kind == kind) ok = RunKind(options, kind) && ok;
  }
  if (ok && !made.empty()) std::filesystem::remove_all(made);
  return ok ? 0 : 1;
}

}  // namespace qlb::stress

int main(int argc, char** argv) { return qlb::stress::Main(argc, argv); }
