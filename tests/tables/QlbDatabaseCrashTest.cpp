// Crash test of a whole database: a forked worker opens it through a local
// session and runs transactions of appends, edits (with and without their
// memo, blob and wide memo) and deletes on a table with three indexes,
// writing the number of each committed transaction to a file outside the
// database once the commit has returned. It is killed with SIGKILL at a
// random moment; a fresh process opens the database and must find exactly
// the state after the last reported transaction or after the one in flight,
// every index walked against the data, every memo's bytes right and every
// file of a container readable to its end. The next worker goes on from
// there, so the kill points pile up on one database.
//
// The QLB_CRASH_* settings are those of CrashTestSupport.h.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "CrashTestSupport.h"
#include "ProcessTestSupport.h"
#include "RelationTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/QlbPageMan.h"
#include "foundation/vrCompoundFile.h"
#include "platform/PlatformFile.h"

namespace qlb {
namespace {

using crash::InChild;
using crash::LastReported;

namespace fs = std::filesystem;
using namespace qlb::testing;

constexpr int32_t kFirstItems = 30;
constexpr const char16_t* kTableName = u"Items";

// The item table's protection: set by a test before its first child is
// forked, so that every child makes and opens the table with it.
struct TProtectionSetting {
  uint8_t Kind = kProtectNone;
  std::u16string Password;
};
TProtectionSetting& Protection() {
  static TProtectionSetting setting;
  return setting;
}

// Letters that depend on `seed` at every position, so that a chain holding
// another value's bytes, or its own bytes shifted, does not compare equal.
std::string Pattern(int32_t seed, size_t size) {
  std::string text(size, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (char& c : text) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return text;
}

// Item k: a memo of up to a few blocks, a blob of up to 2,500 bytes.
ItemModel CrashItem(int32_t k) {
  ItemModel m;
  m.Name = "N" + std::to_string(k % 11);
  m.Qty = k % 13;
  m.Code = 100000 + k;
  m.Note = Pattern(k, static_cast<size_t>(k * 397 % 5000) + 1);
  m.Photo = Pattern(k + 50000, static_cast<size_t>(k * 211 % 2500));
  m.Remark = k % 3 == 0 ? u"" : u"r\u00E9mark " + AnsiToWide(std::to_string(k));
  return m;
}

// The first edit of transaction t rewrites a whole record, memo included.
ItemModel EditedItem(int32_t t) {
  ItemModel m = CrashItem(3000000 + t);
  m.Name = "T" + std::to_string(t % 17);
  m.Code = 500000 + t;
  return m;
}

// The second changes the plain columns only; the chains stay.
void EditFields(int32_t t, ItemModel& m) {
  m.Name = "F" + std::to_string(t % 5);
  m.Qty = t % 19;
  m.Code = 700000 + t;
}

// Positions of the records transaction t touches, as functions of the
// record count at that step, shared by the model and the worker.
size_t At(int32_t t, int32_t factor, size_t count) { return static_cast<size_t>(t * factor) % count; }

constexpr int32_t kSteps = 6;

// The first `steps` steps of transaction t applied to the model: the engine
// fills a deleted record's place with the last record.
void ApplySteps(int32_t t, int32_t steps, std::vector<ItemModel>& model) {
  auto erase = [&model](size_t n) {
    model[n] = model.back();
    model.pop_back();
  };
  for (int32_t step = 1; step <= steps; ++step) {
    switch (step) {
      case 1: model.push_back(CrashItem(1000 + 2 * t)); break;
      case 2: model[At(t, 7, model.size())] = EditedItem(t); break;
      case 3: erase(At(t, 3, model.size())); break;
      case 4: model.push_back(CrashItem(1001 + 2 * t)); break;
      case 5: EditFields(t, model[At(t, 5, model.size())]); break;
      default: erase(At(t, 11, model.size())); break;
    }
  }
}

void ApplyTransaction(int32_t t, std::vector<ItemModel>& model) { ApplySteps(t, kSteps, model); }

// The same on the table; the first failing step's result, or 0.
TQlbResult RunTransaction(int32_t t, TQlbTable& table) {
  Items items(table);
  auto count = [&table] { return static_cast<size_t>(table.GetRecordCount()); };
  auto recordNo = [](size_t n) { return static_cast<int32_t>(n) + 1; };
  TQlbResult r = items.Append(CrashItem(1000 + 2 * t));
  if (r >= 0) r = items.Modify(recordNo(At(t, 7, count())), EditedItem(t), true);
  if (r >= 0) r = table.DeleteRecord(recordNo(At(t, 3, count())), 0);
  if (r >= 0) r = items.Append(CrashItem(1001 + 2 * t));
  if (r >= 0) {
    ItemModel fields;
    EditFields(t, fields);
    r = items.Modify(recordNo(At(t, 5, count())), fields, false);
  }
  if (r >= 0) r = table.DeleteRecord(recordNo(At(t, 11, count())), 0);
  return r < 0 ? r : 0;
}

std::vector<ItemModel> ModelAfter(int32_t transactions) {
  std::vector<ItemModel> model;
  for (int32_t k = 1; k <= kFirstItems; ++k) model.push_back(CrashItem(k));
  for (int32_t t = 1; t <= transactions; ++t) ApplyTransaction(t, model);
  return model;
}

// Step `step` of transaction t on the table, made as a write of its own.
TQlbResult RunStep(int32_t t, int32_t step, TQlbTable& table) {
  Items items(table);
  const auto count = static_cast<size_t>(table.GetRecordCount());
  auto recordNo = [](size_t n) { return static_cast<int32_t>(n) + 1; };
  switch (step) {
    case 1: return items.Append(CrashItem(1000 + 2 * t));
    case 2: return items.Modify(recordNo(At(t, 7, count)), EditedItem(t), true);
    case 3: return table.DeleteRecord(recordNo(At(t, 3, count)), 0);
    case 4: return items.Append(CrashItem(1001 + 2 * t));
    case 5: {
      ItemModel fields;
      EditFields(t, fields);
      return items.Modify(recordNo(At(t, 5, count)), fields, false);
    }
    default: return table.DeleteRecord(recordNo(At(t, 11, count)), 0);
  }
}

// The state after `writes` single writes: the steps of the transactions in
// order.
std::vector<ItemModel> ModelAfterWrites(int32_t writes) {
  std::vector<ItemModel> model = ModelAfter(writes / kSteps);
  ApplySteps(writes / kSteps + 1, writes % kSteps, model);
  return model;
}

std::string Describe(const ItemModel& m) {
  std::ostringstream text;
  PrintTo(m, &text);
  return text.str();
}

// ---------------------------------------------------------------------------
// Child processes that report in text.

// The test compiler with the "$" that marks columns in the index texts an
// alteration reads back.
class AlterCoder : public TestCoder {
 public:
  using TestCoder::TestCoder;
  TQlbResult CompileIndexDescription(std::string_view text, uint16_t tableSlot,
                                     std::span<uint8_t, kIndexFieldsBytes> list) override {
    std::string plain(text);
    std::erase(plain, '$');
    return TestCoder::CompileIndexDescription(plain, tableSlot, list);
  }
};

// A session on the database with the item table open.
class OpenDatabase {
 public:
  OpenDatabase(const std::string& location, std::string& error) {
    session_->SetDatabasePath(location);
    if (session_->OpenDatabase() != 0) {
      error = "database does not open: " + Error();
      return;
    }
    session_->Services()->SetCoder(std::make_unique<AlterCoder>(static_cast<uint16_t>(session_->SessionNumber())));
    slot_ = session_->OpenTableByName(kTableName, Protection().Password, 15, true, false);
    if (slot_ <= 0) error = "table does not open: " + Error();
  }
  TQlbLocalSession& Session() { return *session_; }
  TQlbTable& Table() { return *dynamic_cast<TQlbTable*>(session_->Relation(slot_)); }
  std::string Error() const { return session_->Services()->GetErrorText(); }

 private:
  RegisteredSession session_;
  int16_t slot_ = 0;
};

std::string MakeDatabase(const std::string& location) {
  RegisteredSession session;
  session->SetDatabasePath(location);
  if (session->OpenDatabase() != 0) return "database does not open: " + session->Services()->GetErrorText();
  const std::vector<TQlbColumnInfo> columns = ColumnInfos(ItemColumns());
  const TProtectionSetting& protection = Protection();
  if (session->CreateTable(kTableName, AnsiToWide(session->Services()->LanguageDriverName()), protection.Kind,
                           protection.Password, 5, 1000000, columns, nullptr, nullptr,
                           nullptr, false, nullptr) != 0) {
    return "table not made: " + session->Services()->GetErrorText();
  }
  const int16_t slot = session->OpenTableByName(kTableName, protection.Password, 15, true, false);
  if (slot <= 0) return "table does not open: " + session->Services()->GetErrorText();
  auto* table = dynamic_cast<TQlbTable*>(session->Relation(slot));
  // Plain column indexes: the session of a test has no compiler for
  // index descriptions.
  const struct {
    const char* Name;
    int32_t Column;
    bool Unique;
  } indexes[] = {{"ByName", kItemName, false}, {"ByCode", kItemCode, true}, {"ByQty", kItemQty, false}};
  for (const auto& index : indexes) {
    TQlbIndexDef definition;
    definition.Clear();
    definition.SetPart(1, static_cast<uint16_t>(index.Column), static_cast<uint16_t>(table->GetColumnSize(index.Column)),
                       static_cast<uint8_t>(table->GetColumnType(index.Column)));
    if (table->CreateIndexFile(index.Name, definition, nullptr, 0, index.Unique) < 0) {
      return std::string("index ") + index.Name + " not made: " + session->Services()->GetErrorText();
    }
  }
  for (int32_t k = 1; k <= kFirstItems; ++k) {
    if (Items(*table).Append(CrashItem(k)) < 0) return "append: " + session->Services()->GetErrorText();
  }
  if (session->CloseRelation(slot, true, true) != 0) return "close: " + session->Services()->GetErrorText();
  return "";
}

// Runs a worker's writes from `first` on until it is killed: `write` answers
// 0, or the code the worker stops with after saying why on stderr; each
// number is reported once its write has returned.
[[noreturn]] void RunWorker(const std::string& location, const std::string& journal, int32_t first,
                            const std::function<int(OpenDatabase& db, int32_t n)>& write) {
  const crash::TWorkerJournal reports(journal);
  try {
    std::string error;
    OpenDatabase db(location, error);
    if (!error.empty()) {
      std::fprintf(stderr, "worker: %s\n", error.c_str());
      ::_exit(21);
    }
    for (int32_t n = first;; ++n) {
      if (const int code = write(db, n); code != 0) ::_exit(code);
      reports.Report(n);
    }
  } catch (const EQlbEngine& e) {
    std::fprintf(stderr, "worker: engine error %d: %s\n", e.ErrorCode, e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker: exception: %s\n", e.what());
  }
  ::_exit(26);
}

// The worker: transactions from `first` on until it is killed, each number
// appended to `journal` after its commit returned.
[[noreturn]] void Work(const std::string& location, const std::string& journal, int32_t first) {
  RunWorker(location, journal, first, [](OpenDatabase& db, int32_t t) {
    if (db.Session().StartTransaction() != 0) {
      std::fprintf(stderr, "worker: transaction %d does not start: %s\n", t, db.Error().c_str());
      return 22;
    }
    const TQlbResult result = RunTransaction(t, db.Table());
    if (result < 0) {
      std::fprintf(stderr, "worker: transaction %d failed (%d): %s\n", t, result, db.Error().c_str());
      return 23;
    }
    if (db.Session().EndTransaction(true) != 0) {
      std::fprintf(stderr, "worker: transaction %d does not commit: %s\n", t, db.Error().c_str());
      return 24;
    }
    return 0;
  });
}

// The worker of single writes outside a transaction: write n is step
// (n - 1) mod 6 + 1 of transaction (n - 1) div 6 + 1, its number appended to
// `journal` once it returned.
[[noreturn]] void WorkWithoutTransactions(const std::string& location, const std::string& journal, int32_t first) {
  RunWorker(location, journal, first, [](OpenDatabase& db, int32_t n) {
    const TQlbResult result = RunStep((n - 1) / kSteps + 1, (n - 1) % kSteps + 1, db.Table());
    if (result < 0) {
      std::fprintf(stderr, "worker: write %d failed (%d): %s\n", n, result, db.Error().c_str());
      return 23;
    }
    return 0;
  });
}

// The item table's columns, every one kept from the table, and in the
// wider layout one more column at the end.
std::vector<TQlbColumnInfo> AlterLayout(bool wider) {
  std::vector<TableColumn> columns = ItemColumns();
  if (wider) columns.push_back({"Added", kColumnLongInt, 0, kNullable});
  std::vector<TQlbColumnInfo> infos = ColumnInfos(columns);
  for (size_t i = 0; i < ItemColumns().size(); ++i) infos[i].ColumnNumber = static_cast<uint16_t>(i + 1);
  return infos;
}

// The worker of alterations: ALTER TABLE n changes the item table to the
// wider layout when n is odd and back when it is even; its number appended
// to `journal` once it returned. An alteration that fails ends the worker.
[[noreturn]] void WorkAlterations(const std::string& location, const std::string& journal, int32_t first) {
  int16_t slot = 0;
  RunWorker(location, journal, first, [&slot](OpenDatabase& db, int32_t n) {
    if (slot == 0) slot = db.Session().RelationNumberByName("Items");
    const std::vector<TQlbColumnInfo> columns = AlterLayout(n % 2 == 1);
    const TQlbResult result = db.Session().AlterTable(slot, testing::PlainAlteration(columns));
    if (result < 0) {
      std::fprintf(stderr, "worker: alteration %d failed (%d): %s\n", n, result, db.Error().c_str());
      return 23;
    }
    return 0;
  });
}

// ---------------------------------------------------------------------------
// The checks of a fresh process.

// One record in model terms, or the failing read in `error`.
ItemModel ReadItem(TQlbTable& table, int32_t recordNo, std::string& error) {
  ItemModel m;
  std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
  if (table.ReadRecord(recordNo, record.data()) != 0) {
    error = "record " + std::to_string(recordNo) + " does not read";
    return m;
  }
  table.GetColumnAsText(record.data(), kItemName, m.Name);
  table.GetIntegerColumn(record.data(), kItemQty, m.Qty);
  table.GetIntegerColumn(record.data(), kItemCode, m.Code);
  if (table.ReadMemoOfRecord(record.data(), kItemNote, false, -1, m.Note) < 0) {
    error = "memo of record " + std::to_string(recordNo) + " does not read";
  } else if (table.ReadBlobOfRecord(record.data(), kItemPhoto, m.Photo) < 0) {
    error = "blob of record " + std::to_string(recordNo) + " does not read";
  } else if (table.ReadWideMemoOfRecord(record.data(), kItemRemark, m.Remark) < 0) {
    error = "wide memo of record " + std::to_string(recordNo) + " does not read";
  }
  return m;
}

// Where the records differ from a model, field by field.
std::string Difference(const std::vector<ItemModel>& found, const std::vector<ItemModel>& model) {
  if (found.size() != model.size()) {
    return std::to_string(found.size()) + " records for " + std::to_string(model.size());
  }
  for (size_t i = 0; i < found.size(); ++i) {
    const ItemModel& f = found[i];
    const ItemModel& m = model[i];
    if (f == m) continue;
    std::string what = "record " + std::to_string(i + 1) + ":";
    if (f.Note != m.Note) {
      what += f.Note.size() == m.Note.size() ? " memo bytes wrong" : " memo length " + std::to_string(f.Note.size());
    }
    if (f.Photo != m.Photo) what += " blob differs";
    if (f.Remark != m.Remark) what += " wide memo differs";
    return what + " found " + Describe(f) + ", expected " + Describe(m);
  }
  return "";
}

// Names the step of the transaction in flight whose state the records
// are, when they are one: a part of a transaction survived.
std::string PartialMatch(const std::vector<ItemModel>& found, const std::vector<ItemModel>& before, int32_t t) {
  for (int32_t steps = 1; steps < kSteps; ++steps) {
    std::vector<ItemModel> partial = before;
    ApplySteps(t, steps, partial);
    if (found == partial) {
      return "; they are the state after " + std::to_string(steps) + " of the " + std::to_string(kSteps) +
             " steps of transaction " + std::to_string(t);
    }
  }
  return "";
}

// Every file in a container directory (and below) read to its end.
std::string ReadEveryFile(TvrCompoundFileIntf& container, const std::string& directory, int32_t& files) {
  std::vector<std::string> names;
  std::vector<std::string> directories;
  TvrSearchRec rec;
  if (container.FindFirst(directory + "*", platform::kAttrDirectory, rec)) {
    do {
      if (rec.Name == "." || rec.Name == "..") continue;
      ((rec.Attr & platform::kAttrDirectory) != 0 ? directories : names).push_back(directory + rec.Name);
    } while (container.FindNext(rec));
    container.FindClose(rec);
  }
  for (const std::string& name : names) {
    try {
      const int32_t handle = container.FileOpen(name, platform::kOpenRead | platform::kShareDenyNone);
      if (handle < 0) return name + " does not open";
      const int64_t size = container.FileSize(handle);
      std::vector<char> buffer(65536);
      for (int64_t at = 0; at < size;) {
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - at);
        const int64_t got = container.FileRead(handle, buffer.data(), want, at);
        if (got != want) {
          container.FileClose(handle);
          return name + " reads short at byte " + std::to_string(at) + " of " + std::to_string(size);
        }
        at += got;
      }
      container.FileClose(handle);
      ++files;
    } catch (const std::exception& e) {
      return name + " is damaged: " + e.what();
    }
  }
  for (const std::string& sub : directories) {
    const std::string error = ReadEveryFile(container, sub + "\\", files);
    if (!error.empty()) return error;
  }
  return "";
}

// Opens the database and compares it with the state after `reported`
// transactions and after one more: "0" or "1" for the one it holds, or what
// is wrong.
std::string CheckDatabase(DatabaseKind kind, const std::string& location, const std::vector<ItemModel>& reported,
                          const std::vector<ItemModel>& oneMore, int32_t inFlight) {
  std::string verdict;
  {
    std::string error;
    OpenDatabase db(location, error);
    if (!error.empty()) return error;
    TQlbTable& table = db.Table();
    int32_t indexes = 0;
    for (int16_t slot = table.GetFirstIndexNo(); slot <= table.GetLastIndexNo(); ++slot) {
      if (table.GetIndexFile(slot) != nullptr) ++indexes;
    }
    if (indexes < 3) return "only " + std::to_string(indexes) + " indexes";
    const ::testing::AssertionResult indexesMatch = IndexesMatchData(table);
    if (!indexesMatch) return std::string("index walk: ") + indexesMatch.message();
    std::vector<ItemModel> found;
    for (int32_t n = 1; n <= table.GetRecordCount(); ++n) {
      found.push_back(ReadItem(table, n, error));
      if (!error.empty()) return error;
    }
    if (found == reported) {
      verdict = "0";
    } else if (found == oneMore) {
      verdict = "1";
    } else {
      return "records are neither the last reported state (" + Difference(found, reported) +
             ") nor the one after (" + Difference(found, oneMore) + ")" + PartialMatch(found, reported, inFlight);
    }
    const std::string log = platform::ToDiskPath(table.SideFileBaseName() + ".tra");
    std::error_code ec;
    if (fs::exists(log) && fs::file_size(log, ec) >= 8) return "redo log left behind after open: " + log;
  }
  if (kind == DatabaseKind::kContainer) {
    TvrCompoundFileIntf container;
    container.FileName = location;
    try {
      container.Open();
    } catch (const std::exception& e) {
      return std::string("container does not open: ") + e.what();
    }
    int32_t files = 0;
    const std::string error = ReadEveryFile(container, "", files);
    container.Close();
    if (!error.empty()) return error;
    if (files < 5) return "only " + std::to_string(files) + " files in the container";
  }
  // The open finished or undid an alteration that died, and nothing of it stays.
  if (const std::string left = AlterationLeftover(kind, location); !left.empty()) {
    return "left behind by an alteration: " + left;
  }
  return verdict;
}

// ---------------------------------------------------------------------------

class DatabaseCrashTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  std::string Location() {
    if (GetParam() == DatabaseKind::kDirectory) {
      const std::string directory = dir_.Path() + "/db";
      fs::create_directories(directory);
      return directory;
    }
    const std::string container = dir_.Path() + "/shop.qlbd";
    EXPECT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(container));
    return container;
  }

  ShortLockWaits waits_;
  TempDir dir_;
};

// What the kill loop runs: the worker from unit `first` on, and the records
// after a number of units (transactions or single writes).
struct TKillLoop {
  std::function<void(const std::string& location, const std::string& journal, int32_t first)> Work;
  std::function<std::vector<ItemModel>(int32_t units)> ModelAfter;
  const char* Units;
};

void RunKillLoop(DatabaseKind kind, const std::string& directory, const std::string& location, const TKillLoop& loop) {
  crash::TKillSchedule schedule;
  SCOPED_TRACE(schedule.Trace());

  const std::string journal = directory + "/committed.txt";
  ASSERT_EQ(InChild([&] { return MakeDatabase(location); }), "");

  // The kill points run in children: the test process never opens the
  // database, so each check is a fresh process with nothing cached.
  int32_t done = 0;
  int32_t inFlightCommitted = 0;
  while (schedule.Next()) {
    const int32_t delayMs = schedule.DelayMs();
    const std::string where = "kill point " + std::to_string(schedule.Taken()) + " of " +
                              std::to_string(schedule.Points()) + ", " + std::to_string(delayMs) +
                              " ms after the start of a worker that began at " + loop.Units + " " +
                              std::to_string(done + 1);
    ASSERT_EQ(crash::KillAfter([&] { loop.Work(location, journal, done + 1); }, delayMs), "") << where;

    // The check may have found one more than the last worker reported.
    const int32_t reported = std::max(LastReported(journal, done), done);
    const std::vector<ItemModel> expected = loop.ModelAfter(reported);
    const std::vector<ItemModel> oneMore = loop.ModelAfter(reported + 1);
    const std::string verdict =
        InChild([&] { return CheckDatabase(kind, location, expected, oneMore, reported + 1); });
    ASSERT_TRUE(verdict == "0" || verdict == "1") << where << ", " << reported << " " << loop.Units << " reported: " << verdict;
    if (verdict == "1") ++inFlightCommitted;
    done = verdict == "1" ? reported + 1 : reported;
  }
  std::printf("%d kill points, %d %s done (%d of them unreported when killed), seed %u\n", schedule.Taken(), done,
              loop.Units, inFlightCommitted, schedule.Seed());
  EXPECT_GT(schedule.Taken(), 0);
}

TEST_P(DatabaseCrashTest, KilledAtRandomMomentsLeavesTheLastCommittedState) {
  RunKillLoop(GetParam(), dir_.Path(), Location(), {Work, ModelAfter, "transactions"});
}

// Writes outside a transaction (appends, edits with and without their memo,
// blob and wide memo, deletes of the last and of other records): every one
// that returned is there after the kill, and the one in flight is whole or
// absent.
TEST_P(DatabaseCrashTest, KilledBetweenWritesWithoutTransactionKeepsEveryReturnedWrite) {
  RunKillLoop(GetParam(), dir_.Path(), Location(), {WorkWithoutTransactions, ModelAfterWrites, "writes"});
}

// ALTER TABLE killed at any step: the table opens with its records (in the
// old layout or the new), and the next alteration, in the next worker, finds
// nothing of the dead one in its way.
TEST_P(DatabaseCrashTest, AlterKilledAtRandomMomentsLeavesATableThatOpensAndAltersAgain) {
  const auto records = [](int32_t) { return ModelAfter(0); };
  RunKillLoop(GetParam(), dir_.Path(), Location(), {WorkAlterations, records, "alterations"});
}

// Dies right before its n-th write-ahead, the page cache's call before each
// file write of a tile: by then every earlier tile reached its file, after
// the redo log entries the transaction held in memory.
class DieAtWriteAhead final : public IQlbWriteAhead {
 public:
  DieAtWriteAhead(int32_t point, int code) : point_(point), code_(code) { PageManager().AddWriteAhead(this); }
  ~DieAtWriteAhead() { PageManager().RemoveWriteAhead(this); }
  DieAtWriteAhead(const DieAtWriteAhead&) = delete;
  DieAtWriteAhead& operator=(const DieAtWriteAhead&) = delete;
  void WriteAhead() override {
    if (++calls_ == point_) ::_exit(code_);
  }

 private:
  int32_t point_;
  int code_;
  int32_t calls_ = 0;
};

// A transaction whose log entries are held in memory and written only ahead
// of its tiles, killed before its commit ends: before any file write (point
// 0), and then before each write of a tile in turn. A fresh process finds
// the state before the transaction each time, and the one after it once the
// commit is allowed to finish.
TEST_P(DatabaseCrashTest, KilledBetweenHeldLogWritesAndTheCommitLeavesTheStateBefore) {
  constexpr int32_t kTransactions = 4;  // run as one
  constexpr int kDied = 7;
  constexpr int kCommitted = 8;
  const std::string location = Location();
  ASSERT_EQ(InChild([&] { return MakeDatabase(location); }), "");
  const std::vector<ItemModel> before = ModelAfter(0);
  const std::vector<ItemModel> after = ModelAfter(kTransactions);
  int32_t point = 0;
  for (;; ++point) {
    SCOPED_TRACE("death at write-ahead " + std::to_string(point));
    ASSERT_LT(point, 500) << "the commit never ends";
    testing::Child worker([&] {
      std::string error;
      OpenDatabase db(location, error);
      if (!error.empty()) return 21;
      if (db.Session().StartTransaction() != 0) return 22;
      for (int32_t t = 1; t <= kTransactions; ++t) {
        if (RunTransaction(t, db.Table()) != 0) return 23;
      }
      if (point == 0) ::_exit(kDied);
      DieAtWriteAhead death(point, kDied);
      if (db.Session().EndTransaction(true) != 0) return 24;
      ::_exit(kCommitted);  // no close: the commit alone made it durable
      return 0;
    });
    const int ended = worker.Wait();
    ASSERT_TRUE(ended == kDied || ended == kCommitted) << "worker ended with " << ended;
    const std::string verdict = InChild([&] { return CheckDatabase(GetParam(), location, before, after, 1); });
    if (ended == kCommitted) {
      ASSERT_EQ(verdict, "1");
      break;
    }
    ASSERT_EQ(verdict, "0");
  }
  EXPECT_GT(point, 2);
}

// One alteration of the item table to the other layout; the result.
TQlbResult AlterOnce(OpenDatabase& db) {
  const int16_t slot = db.Session().RelationNumberByName("Items");
  const bool wider = db.Table().GetColumnCount() == static_cast<int32_t>(ItemColumns().size());
  const std::vector<TQlbColumnInfo> columns = AlterLayout(wider);
  return db.Session().AlterTable(slot, testing::PlainAlteration(columns));
}

// An alteration in a container that dies at each of its page writes in
// turn, so at every boundary between two of the container's units (the
// unit of the write rolls back): the table opens with its records, and the
// next alteration succeeds. Every write with QLB_CRASH_POINTS of 200 or more
// (make crash-long), else every few.
TEST(ContainerAlterCrashTest, AlterDyingAtEachPageWriteLeavesATableThatOpensAndAltersAgain) {
  const int32_t step = std::max(1, 200 / crash::EnvNumber("QLB_CRASH_POINTS", 20));
  ShortLockWaits waits;
  TempDir dir;
  const std::string location = dir.Path() + "/shop.qlbd";
  ASSERT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(location));
  ASSERT_EQ(InChild([&] { return MakeDatabase(location); }), "");
  const std::vector<ItemModel> records = ModelAfter(0);
  constexpr int kDied = 7;
  constexpr int kAltered = 8;
  int32_t point = 1;
  for (;; point += step) {
    SCOPED_TRACE("death at page write " + std::to_string(point));
    testing::Child worker([&] {
      std::string error;
      OpenDatabase db(location, error);
      if (!error.empty()) return 21;
      int32_t writes = 0;
      dynamic_cast<TvrCompoundFileIntf*>(db.Session().Services()->DatabaseFileSystem())
          ->Container()
          ->SetOnPageWrite([&](int32_t) {
            if (++writes == point) ::_exit(kDied);
          });
      if (AlterOnce(db) != 0) return 23;
      ::_exit(kAltered);  // no close: what the alteration wrote is in the file
      return 0;
    });
    const int ended = worker.Wait();
    ASSERT_TRUE(ended == kDied || ended == kAltered) << "worker ended with " << ended;
    ASSERT_EQ(InChild([&] { return CheckDatabase(DatabaseKind::kContainer, location, records, records, 1); }), "0");
    ASSERT_EQ(InChild([&]() -> std::string {
                std::string error;
                OpenDatabase db(location, error);
                if (!error.empty()) return error;
                return AlterOnce(db) == 0 ? "" : "the next alteration fails: " + db.Error();
              }),
              "");
    if (ended == kAltered) break;
  }
  EXPECT_GT(point, 10);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, DatabaseCrashTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

// The same kills on protected tables: the cache holds their pages plain and
// enciphers them on the way out, and appended records wait for a group.
class ProtectedDatabaseCrashTest : public DatabaseCrashTest {
 protected:
  void SetUp() override { Protection() = {kind_, u"crash-secret"}; }
  void TearDown() override { Protection() = {}; }
  uint8_t kind_ = kProtectNone;
};

class FastProtectedDatabaseCrashTest : public ProtectedDatabaseCrashTest {
 public:
  FastProtectedDatabaseCrashTest() { kind_ = kProtectFast; }
};

class BlowfishProtectedDatabaseCrashTest : public ProtectedDatabaseCrashTest {
 public:
  BlowfishProtectedDatabaseCrashTest() { kind_ = kProtectBlowfish; }
};

TEST_P(FastProtectedDatabaseCrashTest, KilledAtRandomMomentsLeavesTheLastCommittedState) {
  RunKillLoop(GetParam(), dir_.Path(), Location(), {Work, ModelAfter, "transactions"});
}

TEST_P(BlowfishProtectedDatabaseCrashTest, KilledAtRandomMomentsLeavesTheLastCommittedState) {
  RunKillLoop(GetParam(), dir_.Path(), Location(), {Work, ModelAfter, "transactions"});
}

// A write outside a transaction returns only once its held-back records are
// on file too.
TEST_P(FastProtectedDatabaseCrashTest, KilledBetweenWritesWithoutTransactionKeepsEveryReturnedWrite) {
  RunKillLoop(GetParam(), dir_.Path(), Location(), {WorkWithoutTransactions, ModelAfterWrites, "writes"});
}

INSTANTIATE_TEST_SUITE_P(BothKinds, FastProtectedDatabaseCrashTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);
INSTANTIATE_TEST_SUITE_P(BothKinds, BlowfishProtectedDatabaseCrashTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

}  // namespace
}  // namespace qlb
