// Transactions over several tables killed at every file write: a forked
// worker starts from a fresh copy of a database, runs one transaction over
// two tables (a transfer between two balances, each side appending a
// record with a memo and a blob) or four (an archive's move of orders and
// their lines into archive tables), and dies at its k-th write through the
// engine's file layer (data, index, memo, blob, redo log, lock file,
// container, journal, commit record), also with only the whole 4 KiB pages
// of a larger last write done; or on a disk that refuses every write from
// the k-th on, where the worker goes on and closes. A fresh process then
// opens the database: every table is at its old state or every table at
// its new one.
//
// Every 10th write with the default QLB_CRASH_POINTS, every one with 200 or
// more (make crash-long).

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "CrashTestSupport.h"
#include "ScopedEnv.h"
#include "TableTestSupport.h"
#include "foundation/vrCompoundFile.h"
#include "platform/PlatformWriteDeath.h"
#include "tables/QlbCommitRecord.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using crash::InChild;
using namespace qlb::testing;

constexpr int32_t kBalance = 1000;
constexpr int32_t kFiller = 12;

std::string Letters(int32_t seed, size_t size) {
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (seed * 7 + static_cast<int32_t>(i) * 13) % 26);
  return text;
}

// A session on the database with some tables open by name; `noIdleRelease`:
// its tables keep their levels while idle, from the first one opened.
class TablesOpen {
 public:
  TablesOpen(const std::string& location, const std::vector<std::u16string>& names, std::string& error,
             bool noIdleRelease = false) {
    session_->SetDatabasePath(location);
    if (session_->OpenDatabase() != 0) {
      error = "database does not open: " + Error();
      return;
    }
    if (noIdleRelease) {
      session_->NeedUnlockThread();
      if (TQlbUnlockThread* thread = session_->UnlockThread()) thread->Stop();
    }
    for (const std::u16string& name : names) {
      const int16_t slot = session_->OpenTableByName(name, u"", 15, true, false);
      if (slot <= 0) {
        error = "table does not open: " + Error();
        return;
      }
      slots_.push_back(slot);
    }
  }
  TQlbLocalSession& Session() { return *session_; }
  TQlbTable& Table(size_t n) { return *dynamic_cast<TQlbTable*>(session_->Relation(slots_[n])); }
  std::string Error() const { return session_->Services()->GetErrorText(); }

 private:
  RegisteredSession session_;
  std::vector<int16_t> slots_;
};

std::string MakeTables(const std::string& location, const std::vector<std::u16string>& names,
                       const std::function<std::string(size_t, TQlbTable&)>& fill) {
  {
    RegisteredSession session;
    session->SetDatabasePath(location);
    if (session->OpenDatabase() != 0) return "database does not open: " + session->Services()->GetErrorText();
    const std::vector<TQlbColumnInfo> columns = ColumnInfos(ItemColumns());
    for (const std::u16string& name : names) {
      if (session->CreateTable(name, AnsiToWide(session->Services()->LanguageDriverName()), kProtectNone, u"", 5,
                               1000000, columns, nullptr, nullptr, nullptr, false, nullptr) != 0) {
        return "table not made: " + session->Services()->GetErrorText();
      }
    }
  }
  std::string error;
  TablesOpen db(location, names, error);
  if (!error.empty()) return error;
  for (size_t n = 0; n < names.size(); ++n) {
    TQlbTable& table = db.Table(n);
    TQlbIndexDef definition;
    definition.Clear();
    definition.SetPart(1, kItemCode, static_cast<uint16_t>(table.GetColumnSize(kItemCode)),
                       static_cast<uint8_t>(table.GetColumnType(kItemCode)));
    if (table.CreateIndexFile("ByCode", definition, nullptr, 0, true) < 0) return "index not made: " + db.Error();
    if (std::string filled = fill(n, table); !filled.empty()) return filled;
  }
  return "";
}

ItemModel Row(int32_t code, int32_t qty, size_t noteSize) {
  ItemModel m;
  m.Name = "R" + std::to_string(code % 100);
  m.Qty = qty;
  m.Code = code;
  m.Note = Letters(code, noteSize);
  m.Photo = Letters(code + 1, noteSize / 2);
  m.Remark = u"r" + AnsiToWide(std::to_string(code));
  return m;
}

std::vector<ItemModel> ReadAll(TQlbTable& table, std::string& error) {
  std::vector<ItemModel> rows;
  std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
  for (int32_t n = 1; n <= table.GetRecordCount() && error.empty(); ++n) {
    ItemModel m;
    if (table.ReadRecord(n, record.data()) != 0) {
      error = "record " + std::to_string(n) + " does not read";
      break;
    }
    table.GetColumnAsText(record.data(), kItemName, m.Name);
    table.GetIntegerColumn(record.data(), kItemQty, m.Qty);
    table.GetIntegerColumn(record.data(), kItemCode, m.Code);
    if (table.ReadMemoOfRecord(record.data(), kItemNote, false, -1, m.Note) < 0 ||
        table.ReadBlobOfRecord(record.data(), kItemPhoto, m.Photo) < 0 ||
        table.ReadWideMemoOfRecord(record.data(), kItemRemark, m.Remark) < 0) {
      error = "a memo or blob of record " + std::to_string(n) + " does not read";
    }
    rows.push_back(m);
  }
  if (error.empty()) {
    const ::testing::AssertionResult indexes = IndexesMatchData(table);
    if (!indexes) error = std::string("index walk: ") + indexes.message();
  }
  return rows;
}

// ---------------------------------------------------------------------------
// The two scenarios: their tables, their one transaction and the check of a
// database: "old", "new", or what is wrong.

struct TScenario {
  std::vector<std::u16string> Tables;
  std::function<std::string(size_t, TQlbTable&)> Fill;
  std::function<TQlbResult(TablesOpen&)> Transaction;
  std::function<std::string(TablesOpen&)> Check;
};

// A transfer of one unit from TA's balance (record 1) to TB's, each side
// counting the transfer in Code and appending a record of it.
TScenario Transfer() {
  TScenario s;
  s.Tables = {u"TA", u"TB"};
  s.Fill = [](size_t, TQlbTable& table) -> std::string {
    if (Items(table).Append(Row(0, kBalance, 10)) < 0) return "balance not appended";
    for (int32_t k = 1; k <= kFiller; ++k) {
      if (Items(table).Append(Row(100 + k, k, 300 * static_cast<size_t>(k))) < 0) return "filler not appended";
    }
    return "";
  };
  s.Transaction = [](TablesOpen& db) -> TQlbResult {
    for (size_t n = 0; n < 2; ++n) {
      TQlbTable& table = db.Table(n);
      ItemModel balance = Row(1, n == 0 ? kBalance - 1 : kBalance + 1, 0);
      if (const TQlbResult r = Items(table).Modify(1, balance, false); r < 0) return r;
      if (const TQlbResult r = Items(table).Append(Row(5000 + static_cast<int32_t>(n), 1, 9000)); r < 0) return r;
    }
    return 0;
  };
  s.Check = [](TablesOpen& db) -> std::string {
    std::string states[2];
    int32_t sum = 0;
    for (size_t n = 0; n < 2; ++n) {
      std::string error;
      const std::vector<ItemModel> rows = ReadAll(db.Table(n), error);
      if (!error.empty()) return error;
      if (rows.empty()) return "no balance";
      sum += rows[0].Qty;
      if (rows[0].Code == 0 && rows.size() == 1 + kFiller) {
        states[n] = "old";
      } else if (rows[0].Code == 1 && rows.size() == 2 + kFiller && rows.back() == Row(5000 + static_cast<int32_t>(n), 1, 9000)) {
        states[n] = "new";
      } else {
        return "table " + std::to_string(n) + " is neither old nor new: code " + std::to_string(rows[0].Code) + ", " +
               std::to_string(rows.size()) + " records";
      }
    }
    if (sum != 2 * kBalance) return "the balances add up to " + std::to_string(sum);
    if (states[0] != states[1]) return "TA is " + states[0] + ", TB is " + states[1];
    return states[0];
  };
  return s;
}

// Orders 1..10 with three lines each (a line's Qty is its order's code);
// the move takes orders 1..5 and their lines into the archive tables.
constexpr int32_t kOrders = 10;
constexpr int32_t kMoved = 5;

TScenario ArchiveMove() {
  TScenario s;
  s.Tables = {u"Orders", u"Lines", u"OrdersArchive", u"LinesArchive"};
  s.Fill = [](size_t n, TQlbTable& table) -> std::string {
    for (int32_t order = 1; n < 2 && order <= kOrders; ++order) {
      if (n == 0 && Items(table).Append(Row(order, order, 200)) < 0) return "order not appended";
      for (int32_t line = 1; n == 1 && line <= 3; ++line) {
        if (Items(table).Append(Row(order * 100 + line, order, 700)) < 0) return "line not appended";
      }
    }
    return "";
  };
  s.Transaction = [](TablesOpen& db) -> TQlbResult {
    // Each live table to its archive, newest record first: a deletion fills
    // the place with the last record.
    for (size_t n = 0; n < 2; ++n) {
      TQlbTable& live = db.Table(n);
      TQlbTable& archive = db.Table(n + 2);
      std::string error;
      const std::vector<ItemModel> rows = ReadAll(live, error);
      if (!error.empty()) return -1;
      for (auto row = static_cast<int32_t>(rows.size()); row >= 1; --row) {
        const ItemModel& m = rows[static_cast<size_t>(row - 1)];
        if (m.Qty > kMoved) continue;
        if (const TQlbResult r = Items(archive).Append(m); r < 0) return r;
        if (const TQlbResult r = live.DeleteRecord(row, 0); r < 0) return r;
      }
    }
    return 0;
  };
  s.Check = [](TablesOpen& db) -> std::string {
    std::vector<ItemModel> rows[4];
    for (size_t n = 0; n < 4; ++n) {
      std::string error;
      rows[n] = ReadAll(db.Table(n), error);
      if (!error.empty()) return error;
    }
    std::set<int32_t> live;
    std::set<int32_t> archived;
    for (const ItemModel& m : rows[0]) live.insert(m.Code);
    for (const ItemModel& m : rows[2]) archived.insert(m.Code);
    for (int32_t order = 1; order <= kOrders; ++order) {
      if (live.count(order) + archived.count(order) != 1) return "order " + std::to_string(order) + " is not in one place";
    }
    for (size_t n = 1; n < 4; n += 2) {
      for (const ItemModel& m : rows[n]) {
        if ((n == 1 ? live : archived).count(m.Qty) == 0) {
          return "line " + std::to_string(m.Code) + " is apart from its order";
        }
      }
    }
    if (rows[1].size() + rows[3].size() != 3 * kOrders) return "lines are lost or doubled";
    if (archived.empty()) return "old";
    if (archived.size() == kMoved && *archived.rbegin() == kMoved) return "new";
    return std::to_string(archived.size()) + " orders archived";
  };
  return s;
}

// What a fresh process finds: "old", "new" or what is wrong; no redo log and
// no commit record stays once every table was opened.
std::string CheckDatabase(DatabaseKind kind, const std::string& location, const TScenario& scenario) {
  std::string verdict;
  {
    std::string error;
    TablesOpen db(location, scenario.Tables, error);
    if (!error.empty()) return error;
    verdict = scenario.Check(db);
    if (verdict != "old" && verdict != "new") return verdict;
  }
  std::vector<std::string> names;
  if (kind == DatabaseKind::kDirectory) {
    for (const auto& entry : fs::directory_iterator(location)) names.push_back(entry.path().filename().string());
  } else {
    TvrCompoundFileIntf container;
    container.FileName = location;
    try {
      container.Open();
      TvrSearchRec rec;
      if (container.FindFirst("*", 0, rec)) {
        do {
          names.push_back(rec.Name);
        } while (container.FindNext(rec));
      }
      container.FindClose(rec);
      container.Close();
    } catch (const std::exception& e) {
      return std::string("container does not open: ") + e.what();
    }
  }
  for (const std::string& name : names) {
    if (name.ends_with(".tra") || name.ends_with(TQlbCommitRecord::kExtension)) return name + " left behind";
  }
  return verdict;
}

class MultiTableDatabaseCrashTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  std::string Template() {
    if (GetParam() == DatabaseKind::kDirectory) {
      fs::create_directories(dir_.Path() + "/template");
      return dir_.Path() + "/template";
    }
    const std::string container = dir_.Path() + "/template.qlbd";
    EXPECT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(container));
    return container;
  }
  // A fresh copy of the template for one worker.
  std::string Copy(const std::string& from) {
    const std::string to = dir_.Path() + (GetParam() == DatabaseKind::kDirectory ? "/work" : "/work.qlbd");
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
    return to;
  }

  void RunEveryWrite(const TScenario& scenario) {
    const int32_t step = std::max(1, 200 / crash::EnvNumber("QLB_CRASH_POINTS", 20));
    const ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
    const std::string source = Template();
    ASSERT_EQ(InChild([&] { return MakeTables(source, scenario.Tables, scenario.Fill); }), "");
    // The worker: dies at write `at` (0: never, and reports its writes).
    auto work = [&](const std::string& location, int64_t at, bool partly) {
      return InChild([&]() -> std::string {
        std::string error;
        TablesOpen db(location, scenario.Tables, error);
        if (!error.empty()) return error;
        if (!platform::ArmWriteDeath(at, partly)) return "no write hook";
        if (db.Session().StartTransaction() != 0) return "no transaction: " + db.Error();
        if (scenario.Transaction(db) < 0) return "transaction failed: " + db.Error();
        if (db.Session().EndTransaction(true) != 0) return "commit failed: " + db.Error();
        return "writes " + std::to_string(platform::WritesSinceArmed());
      });
    };
    const std::string finished = Copy(source);
    const std::string counted = work(finished, 0, false);
    ASSERT_TRUE(counted.starts_with("writes ")) << counted;
    const int64_t writes = std::stoll(counted.substr(7));
    ASSERT_GT(writes, 4);
    ASSERT_EQ(InChild([&] { return CheckDatabase(GetParam(), finished, scenario); }), "new");
    for (const bool partly : {false, true}) {
      int32_t olds = 0;
      int32_t news = 0;
      std::vector<int64_t> points;
      for (int64_t at = 1; at <= writes; at += step) points.push_back(at);
      if (points.back() != writes) points.push_back(writes);
      for (const int64_t at : points) {
        SCOPED_TRACE("death at write " + std::to_string(at) + " of " + std::to_string(writes) +
                     (partly ? ", whole pages of it done" : ""));
        const std::string location = Copy(source);
        const std::string died = work(location, at, partly);
        ASSERT_NE(died.find("[child died of signal 9]"), std::string::npos) << died;
        const std::string verdict = InChild([&] { return CheckDatabase(GetParam(), location, scenario); });
        ASSERT_TRUE(verdict == "old" || verdict == "new") << verdict;
        (verdict == "old" ? olds : news) += 1;
      }
      std::printf("%lld writes, step %d%s: %d old, %d new\n", static_cast<long long>(writes), step,
                  partly ? " (pages of the last)" : "", olds, news);
      EXPECT_GT(olds, 0);
    }
  }

  // The same transaction on a disk that refuses every write from the k-th
  // on: the worker goes on as a program does (it tries the transaction once
  // more, then closes its session); a fresh process finds every table old or
  // every table new, and new when a commit said so.
  void RunEveryRefusedWrite(const TScenario& scenario) {
    const int32_t step = std::max(1, 200 / crash::EnvNumber("QLB_CRASH_POINTS", 20));
    const ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
    const std::string source = Template();
    ASSERT_EQ(InChild([&] { return MakeTables(source, scenario.Tables, scenario.Fill); }), "");
    // "committed" or "failed"; with from 0, the writes of a commit.
    auto work = [&](const std::string& location, int64_t from) {
      return InChild([&]() -> std::string {
        // What writes by the clock or by chance is held: the container's
        // rounds, the end of a unit held longer than a while (the unit is
        // sealed, as its commit seals it), the session's release of idle
        // tables and the unlocks' random offers of a level. Every write
        // counted is then the program's own, and the k-th is the same write
        // in every run, however busy the machine; units and levels end with
        // the program's brackets, unlocks and close.
        TvrCompoundFileThread::Instance().Stop();
        RandomLockRelease = false;
        std::string outcome;
        int64_t writes = 0;
        {
          std::string error;
          TablesOpen db(location, scenario.Tables, error, true);
          if (!error.empty()) return error;
          if (!(from > 0 ? platform::ArmWriteFailure(from) : platform::ArmWriteDeath(0, false))) {
            return "no write hook";
          }
          auto* container = dynamic_cast<TvrCompoundFileIntf*>(db.Session().Services()->DatabaseFileSystem());
          for (int32_t attempt = 0; attempt < 2 && outcome != "committed"; ++attempt) {
            if (db.Session().StartTransaction() != 0) {
              outcome = "failed";
            } else {
              if (container != nullptr) container->SealUnit();
              if (scenario.Transaction(db) < 0) {
                db.Session().EndTransaction(false);
                outcome = "failed";
              } else {
                outcome = db.Session().EndTransaction(true) == 0 ? "committed" : "failed";
              }
            }
            if (attempt == 0) writes = platform::WritesSinceArmed();
          }
        }
        return from > 0 ? outcome : "writes " + std::to_string(writes);
      });
    };
    const std::string counted = work(Copy(source), 0);
    ASSERT_TRUE(counted.starts_with("writes ")) << counted;
    const int64_t writes = std::stoll(counted.substr(7));
    ASSERT_GT(writes, 4);
    int32_t olds = 0;
    int32_t news = 0;
    // The last writes of a commit too (its end, the logs' removal), and none
    // refused.
    std::set<int64_t> points;
    for (int64_t from = 1; from <= writes; from += step) points.insert(from);
    for (int64_t from = std::max<int64_t>(writes - 3, 1); from <= writes + 1; ++from) points.insert(from);
    for (const int64_t from : points) {
      SCOPED_TRACE("every write refused from write " + std::to_string(from) + " of " + std::to_string(writes));
      const std::string location = Copy(source);
      const std::string outcome = work(location, from);
      ASSERT_TRUE(outcome == "committed" || outcome == "failed") << outcome;
      const std::string verdict = InChild([&] { return CheckDatabase(GetParam(), location, scenario); });
      ASSERT_TRUE(verdict == "old" || verdict == "new") << verdict;
      if (outcome == "committed") {
        EXPECT_EQ(verdict, "new");
      }
      (verdict == "old" ? olds : news) += 1;
    }
    std::printf("%lld writes, step %d, refused from then on: %d old, %d new\n", static_cast<long long>(writes), step,
                olds, news);
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
  }

  TempDir dir_;
};

TEST_P(MultiTableDatabaseCrashTest, TransferBetweenTwoTablesIsWholeOrAbsentAtEveryWrite) {
  RunEveryWrite(Transfer());
}

TEST_P(MultiTableDatabaseCrashTest, ArchiveMoveOfOrdersAndLinesIsWholeOrAbsentAtEveryWrite) {
  RunEveryWrite(ArchiveMove());
}

class RefusedWriteDatabaseTest : public MultiTableDatabaseCrashTest {};

TEST_P(RefusedWriteDatabaseTest, TransferIsWholeOrAbsentAfterTheProgramGoesOn) { RunEveryRefusedWrite(Transfer()); }

TEST_P(RefusedWriteDatabaseTest, ArchiveMoveIsWholeOrAbsentAfterTheProgramGoesOn) {
  RunEveryRefusedWrite(ArchiveMove());
}

INSTANTIATE_TEST_SUITE_P(BothKinds, MultiTableDatabaseCrashTest, ::testing::Values(DatabaseKind::kDirectory),
                         DatabaseKindName);
// A container writes no commit record: the whole commit is one unit of its
// journal, so a kill before the unit's end finds every table old.
INSTANTIATE_TEST_SUITE_P(Container, MultiTableDatabaseCrashTest, ::testing::Values(DatabaseKind::kContainer),
                         DatabaseKindName);

INSTANTIATE_TEST_SUITE_P(BothKinds, RefusedWriteDatabaseTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

}  // namespace
}  // namespace qlb
