// A writer killed while it held the write level, seen from a process that had
// the table open all along: what it cached before must not outlive the
// writer. The other process checks every record it reads (the values follow
// from the record's quantity) and then writes, which with a stale memo or
// blob free list, record count or index would hand out blocks and record
// numbers the dead writer had taken; a cursor of it hears of the committed
// record moves only. A fresh process checks the end state.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ProcessTestSupport.h"
#include "TableTestSupport.h"
#include "tables/QlbBlobFile.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Where the writer is when it dies.
enum class TDeath {
  // After writes outside a transaction that returned, holding the level on
  // with no log (a lowering found nobody waiting).
  AfterCommittedWrites,
  // Inside a transaction whose changes reached the files.
  InsideAFlushedTransaction,
};

struct TKilledWriterCase {
  const char* Name;
  TDeath Death;
};

void PrintTo(const TKilledWriterCase& c, std::ostream* os) { *os << c.Name; }

class KilledWriterTest : public ::testing::TestWithParam<TKilledWriterCase> {
 protected:
  void SetUp() override {
    path = dir.Path() + "/Items.dat";
    findings = dir.Path() + "/findings.txt";
    TableSession setup(61);
    setup.Create(path, 5, ItemColumns());
    TablePtr table = setup.Open(path);
    ASSERT_GE(table->CreateIndex("ByCode", "Code", nullptr, 0, true), 0);
    for (int32_t i = 1; i <= 20; ++i) ASSERT_EQ(Items(*table).Append(Item(i)), 0);
  }

  // The writer's changes: appends, a delete that moves the last record and
  // frees its chains, and a change that rewrites a record's values.
  static bool WriterChanges(TQlbTable& table) {
    Items items(table);
    for (int32_t i = 101; i <= 105; ++i) {
      if (items.Append(Item(i)) < 0) return false;
    }
    return table.DeleteRecord(3, 0) >= 0 && items.Modify(5, Item(150)) >= 0;
  }

  static std::vector<ItemModel> AfterWriter(std::vector<ItemModel> model) {
    for (int32_t i = 101; i <= 105; ++i) model.push_back(Item(i));
    model[2] = model.back();
    model.pop_back();
    model[4] = Item(150);
    return model;
  }

  // Every record read must be the item its quantity names; the first one
  // that is not goes to the findings file.
  std::string CheckedRead(TQlbTable& table, std::vector<ItemModel>& read) {
    read = Items(table).ReadAll();
    for (size_t n = 0; n < read.size(); ++n) {
      if (read[n] != Item(read[n].Qty)) {
        return "record " + std::to_string(n + 1) + " holds quantity " + std::to_string(read[n].Qty) +
               " with other values";
      }
    }
    return "";
  }

  ShortLockWaits waits;
  TempDir dir;
  std::string path;
  std::string findings;
};

TEST_P(KilledWriterTest, AnotherProcessReadsAndWritesAsIfItHadJustOpenedTheTable) {
  const TDeath death = GetParam().Death;
  const std::vector<ItemModel> before = ItemsUpTo(20);
  const std::vector<ItemModel> committed = death == TDeath::AfterCommittedWrites ? AfterWriter(before) : before;
  Pipe toReader;
  Pipe fromReader;
  // The other process: opens and reads everything (so that its caches hold
  // the table as it was), gives its level back, and after the writer's
  // death reads, writes and reads again.
  Child reader([&]() -> int {
    RandomLockRelease = false;
    TableSession session(62);
    TablePtr table = session.Open(path);
    RecordingObserver cursor;  // follows record moves as a cursor does
    table->AddObserver(&cursor);
    std::vector<ItemModel> read;
    std::string found = CheckedRead(*table, read);
    if (found.empty() && read != before) found = "the first read differs";
    table->AdjustOsLock();
    fromReader.Send(found.empty() ? 'r' : 'x');
    if (toReader.Receive() != 'g') return 2;
    if (found.empty()) found = CheckedRead(*table, read);
    if (found.empty() && read != committed) {
      found = "read " + std::to_string(read.size()) + " records after the writer died, not the committed " +
              std::to_string(committed.size());
    }
    // Told of the committed delete's move (record 25 to 3), never of one
    // undone. The undo of the appends in this process tells of those.
    const auto heard = std::count(cursor.Ranges.begin(), cursor.Ranges.end(), std::make_pair(3, 25));
    if (found.empty() && heard != (death == TDeath::AfterCommittedWrites ? 1 : 0)) {
      found = "told " + std::to_string(heard) + " times of the move of record 25 to 3";
    }
    table->RemoveObserver(&cursor);
    Items items(*table);
    for (int32_t i = 201; found.empty() && i <= 203; ++i) {
      if (items.Append(Item(i)) < 0) found = "append " + std::to_string(i) + ": " + session.Services->GetErrorText();
    }
    if (found.empty() && items.Modify(1, Item(250)) < 0) found = "change: " + session.Services->GetErrorText();
    if (found.empty()) found = CheckedRead(*table, read);
    std::ofstream(findings) << found;
    return found.empty() ? 0 : 1;
  });
  ASSERT_EQ(fromReader.Receive(), 'r');

  Child writer([&]() -> int {
    RandomLockRelease = false;
    TableSession session(63);
    TablePtr table = session.Open(path);
    if (death == TDeath::InsideAFlushedTransaction) session.Services->SetTransactionState(2);
    if (!WriterChanges(*table)) return 3;
    if (death == TDeath::AfterCommittedWrites) {
      // The lazy lowering with nobody waiting: the files are written and
      // the log is gone, the level stays.
      if (table->TryLowerOsLock()) return 4;
      if (std::filesystem::exists(dir.Path() + "/Items.tra")) return 5;
    } else if (table->Flush(false) < 0) {
      return 6;
    }
    ::raise(SIGKILL);
    return 7;
  });
  EXPECT_EQ(writer.Wait(), -1) << "the writer ended on its own";

  toReader.Send('g');
  const int readerEnd = reader.Wait();
  std::ifstream in(findings);
  const std::string found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(readerEnd, 0) << found;

  // A fresh process sees the committed state with the other's writes, every
  // index whole and every memo and blob block owned once.
  std::vector<ItemModel> expected = committed;
  for (int32_t i = 201; i <= 203; ++i) expected.push_back(Item(i));
  expected[0] = Item(250);
  const TChildFindings fresh = RunChildForFindings([] { return true; }, [&]() -> std::string {
    TableSession session(64);
    TablePtr table = session.Open(path);
    std::string problems;
    if (Items(*table).ReadAll() != expected) problems += "the records differ from the committed ones; ";
    if (!IndexesMatchData(*table)) problems += "an index differs from the records; ";
    if (table->MemoFile()->CheckChains() != 0) problems += "a memo block is in two chains; ";
    return problems;
  });
  EXPECT_TRUE(fresh.Exited) << "signal " << fresh.Signal;
  EXPECT_EQ(fresh.Findings, "");
}

INSTANTIATE_TEST_SUITE_P(Deaths, KilledWriterTest,
                         ::testing::Values(TKilledWriterCase{"AfterCommittedWrites", TDeath::AfterCommittedWrites},
                                           TKilledWriterCase{"InsideAFlushedTransaction",
                                                             TDeath::InsideAFlushedTransaction}),
                         [](const ::testing::TestParamInfo<TKilledWriterCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace qlb
