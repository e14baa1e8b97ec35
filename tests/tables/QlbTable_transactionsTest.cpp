// Transactions of the engine table: rollback newest first, commit, the redo
// log written ahead of each change, recovery of a log left behind; crash
// tests in which a forked child is killed in the middle of a transaction or
// of its commit; and two processes changing one table at once.
#include "tables/QlbTable.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "TableTestSupport.h"
#include "foundation/QlbPageMan.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformTime.h"

namespace qlb {
namespace {

using namespace qlb::testing;
namespace fs = std::filesystem;

// The session's part of a transaction: the state, and at the end the kept
// write lock given back.
void Begin(TQlbServices& services) { services.SetTransactionState(2); }

TQlbResult End(TQlbServices& services, TQlbTable& table, bool commit) {
  services.SetTransactionState(0);
  const TQlbResult result = commit ? table.Commit() : table.Rollback();
  while (table.GetWriteLockCount() > 0) table.UnlockWrite();
  return result;
}

// The record count a level-5 data file holds on disk: the u32 at byte 7 of
// its header.
uint32_t RecordCountOnDisk(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  uint8_t b[4] = {};
  f.seekg(7);
  f.read(reinterpret_cast<char*>(b), sizeof b);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// A page cache over its bound at every change while it lives.
struct CacheAlwaysOverBound {
  int64_t Limit = PageManager().CacheLimit;
  CacheAlwaysOverBound() { PageManager().CacheLimit = 1; }
  ~CacheAlwaysOverBound() { PageManager().CacheLimit = Limit; }
};

// A cache bound that a long transaction of the item table outgrows while
// it lives, though not its tiles in use: some changed tiles are written
// early and the others stay changed in the cache.
struct CacheBoundForSpills {
  int64_t Limit = PageManager().CacheLimit;
  CacheBoundForSpills() { PageManager().CacheLimit = 24 * 8192; }
  ~CacheBoundForSpills() { PageManager().CacheLimit = Limit; }
};

// The changes of a long transaction: appends with memos and blobs, changes
// of earlier records and a delete.
template <typename Step>
void LongTransaction(TQlbTable& table, Step step) {
  Items items(table);
  for (int32_t i = 1; i <= 300; ++i) step(items.Append(Item(1000 + i)));
  for (int32_t n = 1; n <= 20; n += 3) step(items.Modify(n, Item(2000 + n)));
  step(table.DeleteRecord(2, 0));
}

class TableTransactionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Path() + "/Items.dat";
    log = dir.Path() + "/Items.tra";
    session.Create(path, 5, ItemColumns());
    table = session.Open(path);
    ASSERT_GE(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
    ASSERT_GE(table->CreateIndex("ByCode", "Code", nullptr, 0, true), 0);
  }

  void Fill(int32_t count) {
    for (int32_t i = 1; i <= count; ++i) ASSERT_EQ(Items(*table).Append(Item(i)), 0);
  }

  std::vector<ItemModel> Expected(int32_t count) {
    std::vector<ItemModel> all;
    for (int32_t i = 1; i <= count; ++i) all.push_back(Item(i));
    return all;
  }

  ShortLockWaits waits;
  TempDir dir;
  TableSession session{41};
  std::string path;
  std::string log;
  TablePtr table;
};

TEST_F(TableTransactionsTest, RollbackOfADeletedFirstRecordPutsBothRecordsBack) {
  Fill(5);
  Begin(*session.Services);
  ASSERT_EQ(table->DeleteRecord(1, 0), 0);
  EXPECT_EQ(Items(*table).Read(1), Item(5));
  EXPECT_TRUE(fs::exists(log));
  ASSERT_EQ(End(*session.Services, *table, false), 0);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(5));
  EXPECT_TRUE(IndexesMatchData(*table));
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(TableTransactionsTest, RollbackOfAppendsAndADeleteRestoresTheOrder) {
  Fill(5);
  Begin(*session.Services);
  ASSERT_EQ(Items(*table).Append(Item(6)), 0);
  ASSERT_EQ(Items(*table).Append(Item(7)), 0);
  ASSERT_EQ(table->DeleteRecord(1, 0), 0);
  ASSERT_EQ(End(*session.Services, *table, false), 0);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(5));
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableTransactionsTest, RollbackOfDeletingTheLastRecordAppendsItAgain) {
  Fill(5);
  Begin(*session.Services);
  ASSERT_EQ(table->DeleteRecord(5, 0), 0);
  ASSERT_EQ(End(*session.Services, *table, false), 0);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(5));
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableTransactionsTest, RollbackOfOneRewrittenMemoLeavesTheOtherValues) {
  Fill(3);
  Begin(*session.Services);
  std::vector<uint8_t> record = Items(*table).NewRecord();
  ASSERT_EQ(table->ReadRecord(2, record.data()), 0);
  const TQlbPendingBlobs pending{{kItemNote, "rewritten", u""}};
  ASSERT_EQ(table->ModifyRecord(record.data(), record.data(), 2, &pending), 0);
  EXPECT_EQ(Items(*table).Read(2).Note, "rewritten");
  ASSERT_EQ(End(*session.Services, *table, false), 0);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(3));
}

TEST_F(TableTransactionsTest, ManyChangesRollBackToTheStateBefore) {
  Fill(12);
  std::mt19937 random(7);
  Begin(*session.Services);
  int32_t next = 100;
  for (int step = 0; step < 60; ++step) {
    const int32_t count = table->GetRecordCount();
    const auto n = static_cast<int32_t>(random() % static_cast<uint32_t>(count)) + 1;
    switch (random() % 3) {
      case 0:
        ASSERT_EQ(Items(*table).Append(Item(++next)), 0);
        break;
      case 1: {
        ItemModel m = Item(++next);
        ASSERT_EQ(Items(*table).Modify(n, m, random() % 2 == 0), 0);
        break;
      }
      default:
        if (count > 2) {
          ASSERT_EQ(table->DeleteRecord(n, 0), 0);
        }
        break;
    }
  }
  ASSERT_EQ(End(*session.Services, *table, false), 0);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(12));
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableTransactionsTest, CommitKeepsTheChangesAndDeletesTheLog) {
  Fill(3);
  Begin(*session.Services);
  ASSERT_EQ(table->DeleteRecord(1, 0), 0);
  ASSERT_EQ(Items(*table).Append(Item(9)), 0);
  ASSERT_EQ(End(*session.Services, *table, true), 0);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(Items(*table).ReadAll(), (std::vector<ItemModel>{Item(3), Item(2), Item(9)}));
  EXPECT_EQ(table->GetMutexEntryCount(), 0);
}

TEST_F(TableTransactionsTest, NothingChangedOrNoTransactionMeansNoLog) {
  Begin(*session.Services);
  EXPECT_EQ(End(*session.Services, *table, true), 0);  // nothing changed
  EXPECT_FALSE(fs::exists(log));
  Fill(2);  // no transaction: the writes' log is kept, holding nothing
  EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) == TQlbRedoLog::kHeaderSize);
  EXPECT_FALSE(table->HasRedoLog());
  EXPECT_EQ(table->Rollback(), 0);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(2));
}

// Writes outside a transaction share one log file, cut back to its header at
// each commit; a transaction of the session makes its own, and the kept one
// goes with the table.
TEST_F(TableTransactionsTest, WritesWithoutTransactionKeepOneEmptyLogUntilTheTableCloses) {
  // A random release gives the write level away, and the kept log with it.
  NoRandomRelease quiet;
  Fill(2);
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), TQlbRedoLog::kHeaderSize);
  ASSERT_EQ(Items(*table).Modify(1, Item(11)), 0);
  ASSERT_EQ(table->DeleteRecord(2, 0), 0);
  EXPECT_EQ(fs::file_size(log), TQlbRedoLog::kHeaderSize);

  Begin(*session.Services);
  ASSERT_EQ(Items(*table).Append(Item(3)), 0);
  // Its entries wait in memory until a tile is written.
  EXPECT_EQ(fs::file_size(log), TQlbRedoLog::kHeaderSize);
  ASSERT_EQ(table->Flush(false), 0);
  EXPECT_GT(fs::file_size(log), TQlbRedoLog::kHeaderSize);
  ASSERT_EQ(End(*session.Services, *table, true), 0);
  EXPECT_FALSE(fs::exists(log));

  ASSERT_EQ(Items(*table).Append(Item(4)), 0);
  EXPECT_EQ(fs::file_size(log), TQlbRedoLog::kHeaderSize);
  ASSERT_EQ(table->CloseFiles(), 0);
  EXPECT_FALSE(fs::exists(log));
  table = session.Open(path);
  EXPECT_EQ(Items(*table).ReadAll(), (std::vector<ItemModel>{Item(11), Item(3), Item(4)}));
  EXPECT_TRUE(IndexesMatchData(*table));
}

// A log of only a header, as a writer killed between two writes leaves its
// kept log (of this build or of an older one), holds nothing to undo: the
// opener deletes it and the table is as committed.
TEST_F(TableTransactionsTest, OpenDeletesALeftLogOfOnlyAHeader) {
  Fill(3);
  ASSERT_EQ(table->CloseFiles(), 0);
  for (const uint8_t version : {0, 1}) {
    SCOPED_TRACE(version);
    {
      std::ofstream out(log, std::ios::binary);
      const uint8_t header[TQlbRedoLog::kHeaderSize] = {0xB0, 0xC0, 0xD0, 0xE0, version, 0, 0, 0};
      out.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    table = session.Open(path);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(Items(*table).ReadAll(), Expected(3));
    EXPECT_TRUE(IndexesMatchData(*table));
    ASSERT_EQ(table->CloseFiles(), 0);
  }
}

TEST_F(TableTransactionsTest, EmptyTableInATransactionRollsBack) {
  Fill(6);
  Begin(*session.Services);
  ASSERT_EQ(table->EmptyTable(), 0);
  EXPECT_EQ(table->GetRecordCount(), 0);
  ASSERT_EQ(End(*session.Services, *table, false), 0);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(6));
  EXPECT_TRUE(IndexesMatchData(*table));
  // The counter moved past the ids that came back.
  int32_t id = 0;
  std::vector<uint8_t> record = Items(*table).NewRecord();
  ASSERT_EQ(table->ReadRecord(6, record.data()), 0);
  table->GetRecordId(record.data(), id);
  EXPECT_GT(table->GetNextRecordId(), id);
}

TEST_F(TableTransactionsTest, ChangeWhoseBeforeImageCannotBeLoggedNeverReachesTheFiles) {
  Fill(3);
  // The log cannot even be made: every change of the transaction is refused.
  session.Files->FailCreatesOf = "Items.tra";
  Begin(*session.Services);
  EXPECT_EQ(Items(*table).Append(Item(4)), -3);
  EXPECT_EQ(table->DeleteRecord(1, 0), -3);
  EXPECT_EQ(End(*session.Services, *table, false), 0);
  session.Files->FailCreatesOf.clear();
  EXPECT_EQ(Items(*table).ReadAll(), Expected(3));

  // The log exists, but its file takes nothing more: the changes wait in
  // memory with their entries, and no tile of them is written, as the
  // entries cannot go first.
  Begin(*session.Services);
  ASSERT_EQ(Items(*table).Modify(2, Item(20)), 0);
  session.Files->FailWritesOf = "Items.tra";
  EXPECT_EQ(Items(*table).Modify(3, Item(30)), 0);
  EXPECT_EQ(table->DeleteRecord(1, 0), 0);
  EXPECT_EQ(Items(*table).Append(Item(4)), 0);
  EXPECT_EQ(fs::file_size(log), TQlbRedoLog::kHeaderSize);
  EXPECT_LT(table->Flush(false), 0);
  EXPECT_EQ(fs::file_size(log), TQlbRedoLog::kHeaderSize);
  session.Files->FailWritesOf.clear();
  ASSERT_EQ(End(*session.Services, *table, false), 0);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(3));
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableTransactionsTest, RollbackThatCannotReadItsLogFailsAndCanRunAgain) {
  Fill(4);
  Begin(*session.Services);
  ASSERT_EQ(table->DeleteRecord(2, 0), 0);
  ASSERT_EQ(Items(*table).Append(Item(8)), 0);
  ASSERT_EQ(table->Flush(false), 0);  // the entries reach the file ahead of the tiles
  session.Files->FailReadsOf = "Items.tra";
  EXPECT_LT(End(*session.Services, *table, false), 0);
  session.Files->FailReadsOf.clear();
  EXPECT_TRUE(fs::exists(log));  // kept for the next attempt
  EXPECT_EQ(table->Rollback(), 0);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(4));
  EXPECT_TRUE(IndexesMatchData(*table));
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(TableTransactionsTest, RollbackWhoseLogIsGoneIsAnError) {
  Fill(4);
  Begin(*session.Services);
  ASSERT_EQ(table->DeleteRecord(2, 0), 0);
  ASSERT_EQ(table->Flush(false), 0);  // the entries reach the file ahead of the tiles
  session.Files->FailReadsOf = "Items.tra";
  EXPECT_LT(End(*session.Services, *table, false), 0);
  session.Files->FailReadsOf.clear();
  fs::remove(log);
  EXPECT_EQ(table->Rollback(), -2);
  EXPECT_TRUE(session.Services->ErrorDetail().ends_with("Items.tra")) << session.Services->ErrorDetail();
}

TEST_F(TableTransactionsTest, CommitWritesTheTableBeforeItDeletesTheLog) {
  Fill(3);
  Begin(*session.Services);
  ASSERT_EQ(Items(*table).Append(Item(4)), 0);
  session.Files->FailWritesOf = "Items.dat";
  ASSERT_EQ(Items(*table).Append(Item(5)), 0);  // reaches the cache, not the disk
  session.Services->SetTransactionState(0);
  EXPECT_EQ(table->Commit(), -3);
  EXPECT_TRUE(fs::exists(log));
  session.Files->FailWritesOf.clear();
  EXPECT_EQ(table->Commit(), 0);
  EXPECT_FALSE(fs::exists(log));
  while (table->GetWriteLockCount() > 0) table->UnlockWrite();
  EXPECT_EQ(Items(*table).ReadAll(), Expected(5));
}

TEST_F(TableTransactionsTest, ChangesOfATransactionReachTheDataFileAtItsCommit) {
  NoRandomRelease quiet;
  Fill(3);
  ASSERT_EQ(table->Flush(false), 0);
  Begin(*session.Services);
  ASSERT_EQ(Items(*table).Append(Item(4)), 0);
  ASSERT_EQ(Items(*table).Append(Item(5)), 0);
  ASSERT_EQ(table->DeleteRecord(1, 0), 0);
  EXPECT_EQ(RecordCountOnDisk(path), 3u);
  EXPECT_EQ(End(*session.Services, *table, true), 0);
  EXPECT_EQ(RecordCountOnDisk(path), 4u);
}

TEST_F(TableTransactionsTest, RollbackAfterTheCacheBoundForcedAFlushRestoresTheTable) {
  NoRandomRelease quiet;
  Fill(5);
  ASSERT_EQ(table->Flush(false), 0);
  {
    CacheAlwaysOverBound full;
    Begin(*session.Services);
    ASSERT_EQ(Items(*table).Append(Item(6)), 0);
    EXPECT_EQ(RecordCountOnDisk(path), 6u);  // written before the commit
    ASSERT_EQ(Items(*table).Modify(2, Item(22)), 0);
    ASSERT_EQ(table->DeleteRecord(1, 0), 0);
    ASSERT_EQ(table->DeleteRecord(table->GetRecordCount(), 0), 0);
    ASSERT_EQ(Items(*table).Append(Item(7)), 0);
    ASSERT_EQ(Items(*table).Append(Item(8)), 0);
    EXPECT_EQ(RecordCountOnDisk(path), 6u);
    EXPECT_EQ(End(*session.Services, *table, false), 0);
  }
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(Items(*table).ReadAll(), Expected(5));
  EXPECT_TRUE(IndexesMatchData(*table));
  table.reset();
  table = session.Open(path);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(5));
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableTransactionsTest, RollbackOfALongTransactionWhoseTilesWerePartlyWrittenRestoresTheTable) {
  NoRandomRelease quiet;
  Fill(20);
  ASSERT_EQ(table->Flush(false), 0);
  const auto sizeBefore = fs::file_size(path);
  {
    CacheBoundForSpills bound;
    Begin(*session.Services);
    LongTransaction(*table, [](TQlbResult r) { ASSERT_EQ(r, 0); });
    EXPECT_GT(fs::file_size(path), sizeBefore);  // written before the commit
    EXPECT_FALSE(PageManager().OverLimit());
    EXPECT_EQ(End(*session.Services, *table, false), 0);
  }
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(Items(*table).ReadAll(), Expected(20));
  EXPECT_TRUE(IndexesMatchData(*table));
  table.reset();
  table = session.Open(path);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(20));
  EXPECT_TRUE(IndexesMatchData(*table));
}

// Another connection cannot read the table while a transaction holds its
// write level, and then finds the committed state.
TEST_F(TableTransactionsTest, AnotherConnectionReadsOnlyTheCommittedState) {
  NoRandomRelease quiet;
  Fill(3);
  table->AdjustOsLock();  // the writer leaves the write level
  TableSession other(42);
  TablePtr reader = other.Open(path, 0);
  ASSERT_EQ(Items(*reader).ReadAll(), Expected(3));
  while (reader->GetReadLockCount() > 0) reader->UnlockRead();
  reader->AdjustOsLock();

  Begin(*session.Services);
  ASSERT_EQ(Items(*table).Append(Item(4)), 0);
  ASSERT_EQ(Items(*table).Modify(1, Item(11)), 0);
  const int32_t attempts = LockFileAttempts;
  LockFileAttempts = 3;
  EXPECT_EQ(reader->LockRead(), -kMsgTableLocked);
  LockFileAttempts = attempts;
  EXPECT_EQ(End(*session.Services, *table, true), 0);
  table->AdjustOsLock();

  std::vector<ItemModel> committed = Expected(4);
  committed[0] = Item(11);
  EXPECT_EQ(Items(*reader).ReadAll(), committed);
}

TEST_F(TableTransactionsTest, OpenUndoesATransactionItsWriterLeftBehind) {
  Fill(4);
  Begin(*session.Services);
  ASSERT_EQ(table->DeleteRecord(1, 0), 0);
  ASSERT_EQ(Items(*table).Modify(2, Item(22)), 0);
  ASSERT_EQ(Items(*table).Append(Item(9)), 0);
  table.reset();  // the writer goes without ending its transaction
  session.Services->SetTransactionState(0);
  EXPECT_TRUE(fs::exists(log));
  table = session.Open(path);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(Items(*table).ReadAll(), Expected(4));
  EXPECT_TRUE(IndexesMatchData(*table));
}

// A writer killed a moment ago may still hold its log while the system
// closes its files, after its table lock went: the next opener waits for the
// log instead of leaving it undone (or failing to write its own over it).
TEST_F(TableTransactionsTest, OpenWaitsForTheLogOfAWriterStillDyingAndUndoesIt) {
  Fill(4);
  Begin(*session.Services);
  ASSERT_EQ(table->DeleteRecord(1, 0), 0);
  ASSERT_EQ(Items(*table).Modify(2, Item(22)), 0);
  ASSERT_EQ(Items(*table).Append(Item(9)), 0);
  table.reset();
  session.Services->SetTransactionState(0);
  const platform::FileHandle dying = platform::FileOpen(log, platform::kOpenReadWrite | platform::kShareExclusive);
  ASSERT_NE(dying, platform::kInvalidHandle);
  std::thread closer([dying] {
    platform::SleepMs(300);
    platform::FileClose(dying);
  });
  table = session.Open(path);
  closer.join();
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(Items(*table).ReadAll(), Expected(4));
  EXPECT_EQ(Items(*table).Append(Item(10)), 0) << session.Services->GetErrorText();
  EXPECT_TRUE(IndexesMatchData(*table));
}

// The writer was killed inside the write of its next log record: that change
// was never made, and the ones logged before it are undone.
TEST_F(TableTransactionsTest, OpenUndoesATransactionWhoseLastLogRecordWasCutShort) {
  Fill(4);
  Begin(*session.Services);
  ASSERT_EQ(Items(*table).Modify(2, Item(22)), 0);
  ASSERT_EQ(Items(*table).Append(Item(9)), 0);
  table.reset();
  session.Services->SetTransactionState(0);
  {
    // Type 1 (a change) of record 3 and the first bytes of its before-image.
    std::ofstream f(log, std::ios::binary | std::ios::app);
    const char bytes[8] = {1, 3, 0, 0, 0, 'I', 't', 'e'};
    f.write(bytes, sizeof bytes);
  }
  table = session.Open(path);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(Items(*table).ReadAll(), Expected(4));
  EXPECT_TRUE(IndexesMatchData(*table));
}

// A delete of the first of two records with memos and blobs: the log holds
// the gap's rewrite and the removal of the last record, each with its
// values. The writer was killed at any byte of that log, with the files as
// they were before the transaction: whatever entry the kill cut short is
// dropped whole, and both records come back with their memos and blobs.
TEST_F(TableTransactionsTest, OpenUndoesADeleteWhoseLogWasCutAnywhere) {
  std::vector<ItemModel> items{Item(1), Item(2)};
  items[0].Photo = std::string(1000, 'p');
  items[1].Photo = std::string(1000, 'q');
  for (const ItemModel& m : items) ASSERT_EQ(Items(*table).Append(m), 0);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Items", 0) == 0 && entry.path().extension() != ".tra") files.push_back(entry.path().string());
  }
  const std::string saved = dir.Path() + "/saved";
  fs::create_directory(saved);
  for (const std::string& file : files) fs::copy_file(file, saved + "/" + fs::path(file).filename().string());
  Begin(*session.Services);
  ASSERT_EQ(table->DeleteRecord(1, 0), 0);
  ASSERT_EQ(table->Flush(false), 0);  // the entries reach the file ahead of the tiles
  std::string whole;
  {
    std::ifstream in(log, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  table.reset();
  session.Services->SetTransactionState(0);
  ASSERT_GT(whole.size(), 2000u);
  for (size_t kept = 8; kept <= whole.size(); kept += kept + 64 < whole.size() ? 29 : 1) {
    for (const std::string& file : files) {
      fs::copy_file(saved + "/" + fs::path(file).filename().string(), file, fs::copy_options::overwrite_existing);
    }
    {
      std::ofstream out(log, std::ios::binary | std::ios::trunc);
      out.write(whole.data(), static_cast<std::streamsize>(kept));
    }
    table = session.Open(path);
    EXPECT_FALSE(fs::exists(log)) << kept;
    EXPECT_EQ(Items(*table).ReadAll(), items) << "log cut after " << kept << " of " << whole.size() << " bytes";
    EXPECT_TRUE(IndexesMatchData(*table)) << kept;
    table.reset();
  }
}

TEST_F(TableTransactionsTest, LogWithAWrongMarkerIsLeftAlone) {
  Fill(2);
  table.reset();
  {
    std::ofstream f(log, std::ios::binary);
    const char bytes[12] = {1, 2, 3, 4, 0, 0, 0, 0, 9, 9, 9, 9};
    f.write(bytes, sizeof bytes);
  }
  table = session.Open(path);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), 12u);
  EXPECT_EQ(Items(*table).ReadAll(), Expected(2));
}

TEST_F(TableTransactionsTest, ReadOnlyOpenLeavesALogForAWriter) {
  Fill(3);
  Begin(*session.Services);
  ASSERT_EQ(table->DeleteRecord(3, 0), 0);
  table.reset();
  session.Services->SetTransactionState(0);
  auto reader = session.Open(path, 0);
  EXPECT_TRUE(fs::exists(log));
  reader.reset();
  table = session.Open(path);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(Items(*table).ReadAll(), Expected(3));
}

// ---------------------------------------------------------------------------
// Crash tests: a forked child works on the table and is killed; the parent
// opens the table again and finds exactly the state before the transaction,
// or after its commit.

// Where the child stops.
enum class Stop { AfterChanges, AfterCommitFlush, AfterCommit };

class TableCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Path() + "/Items.dat";
    TableSession setup(51);
    setup.Create(path, 5, ItemColumns());
    TablePtr table = setup.Open(path);
    ASSERT_GE(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
    ASSERT_GE(table->CreateIndex("ByCode", "Code", nullptr, 0, true), 0);
    for (int32_t i = 1; i <= 20; ++i) ASSERT_EQ(Items(*table).Append(Item(i)), 0);
    before = Items(*table).ReadAll();
  }

  // Transaction t of the scripted work, applied to a model or a table. The
  // same steps in the same order; `changes` counts the record changes.
  static void Transaction(int32_t t, std::vector<ItemModel>& model) {
    model.push_back(Item(100 + t));
    const size_t m = static_cast<size_t>(t * 7) % model.size();
    model[m].Name = "T" + std::to_string(t);
    model[m].Note = "changed in " + std::to_string(t);
    const size_t d = static_cast<size_t>(t * 3) % model.size();
    model[d] = model.back();
    model.pop_back();
    model.push_back(Item(200 + t));
    model.pop_back();  // an append and the delete of the last record
  }

  // The same on the table; stops with SIGKILL after `killAfter` changes
  // (0: never).
  static void RunTransaction(int32_t t, TQlbTable& table, int32_t killAfter, int32_t& changes) {
    auto step = [&](TQlbResult result) {
      if (result < 0) _exit(10);
      if (++changes == killAfter) raise(SIGKILL);
    };
    Items items(table);
    step(items.Append(Item(100 + t)));
    const int32_t count = table.GetRecordCount();
    const int32_t m = (t * 7) % count + 1;
    ItemModel changed = items.Read(m);
    changed.Name = "T" + std::to_string(t);
    changed.Note = "changed in " + std::to_string(t);
    std::vector<uint8_t> record = items.NewRecord();
    if (table.ReadRecord(m, record.data()) < 0) _exit(11);
    items.Fill(record, changed);
    const TQlbPendingBlobs note{{kItemNote, changed.Note, u""}};
    step(table.ModifyRecord(record.data(), record.data(), m, &note));
    step(table.DeleteRecord((t * 3) % count + 1, 0));
    step(items.Append(Item(200 + t)));
    step(table.DeleteRecord(table.GetRecordCount(), 0));
  }

  // Runs one transaction in a child and kills it where asked.
  void RunChild(int32_t killAfter, Stop stop) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);  // never outlive the test
      TableSession session(52);
      TablePtr table = session.NewTable(path);
      table->SetAccessFlags(0x000F);
      if (table->OpenRelation(0) < 0) _exit(12);
      Begin(*session.Services);
      int32_t changes = 0;
      RunTransaction(1, *table, killAfter, changes);
      session.Services->SetTransactionState(0);
      if (stop == Stop::AfterCommitFlush) {
        if (table->Flush(false) < 0) _exit(13);
        raise(SIGKILL);
      }
      if (table->Commit() < 0) _exit(14);
      raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
  }

  std::vector<ItemModel> Reopened() {
    TableSession session(53);
    TablePtr table = session.Open(path);
    EXPECT_TRUE(IndexesMatchData(*table));
    // The log is undone and gone; only a writer killed while it made the
    // file can leave one without its header, which is nobody's log.
    const std::string log = dir.Path() + "/Items.tra";
    EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) < 8) << session.Services->GetErrorText();
    return Items(*table).ReadAll();
  }

  ShortLockWaits waits;
  TempDir dir;
  std::string path;
  std::vector<ItemModel> before;
};

// A writer killed right after writes outside a transaction returned leaves
// its kept log, a header only: every write stays, and the log goes.
TEST_F(TableCrashTest, KilledAfterWritesWithoutTransactionKeepsThemAll) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    TableSession session(52);
    TablePtr table = session.NewTable(path);
    table->SetAccessFlags(0x000F);
    if (table->OpenRelation(0) < 0) _exit(12);
    Items items(*table);
    for (int32_t i = 21; i <= 25; ++i) {
      if (items.Append(Item(i)) < 0) _exit(13);
    }
    if (items.Modify(1, Item(31)) < 0) _exit(14);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
  const std::string log = dir.Path() + "/Items.tra";
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), TQlbRedoLog::kHeaderSize);
  std::vector<ItemModel> expected = before;
  for (int32_t i = 21; i <= 25; ++i) expected.push_back(Item(i));
  expected[0] = Item(31);
  EXPECT_EQ(Reopened(), expected);
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(TableCrashTest, KilledAfterSomeChangesLeavesTheStateBefore) {
  for (int32_t killAfter = 1; killAfter <= 5; ++killAfter) {
    RunChild(killAfter, Stop::AfterChanges);
    EXPECT_EQ(Reopened(), before) << "killed after " << killAfter << " changes";
  }
}

TEST_F(TableCrashTest, KilledInTheMiddleOfTheCommitLeavesTheStateBefore) {
  RunChild(0, Stop::AfterCommitFlush);
  EXPECT_EQ(Reopened(), before);
}

TEST_F(TableCrashTest, KilledAfterTheCommitKeepsTheTransaction) {
  RunChild(0, Stop::AfterCommit);
  std::vector<ItemModel> after = before;
  Transaction(1, after);
  EXPECT_EQ(Reopened(), after);
}

// A writer killed in a transaction leaves the files as its last flush wrote
// them: with nothing of the transaction, or, with the cache over its bound,
// with every change but one being made. Either way the next open undoes it,
// whatever the changes did to the record count.
TEST_F(TableCrashTest, KilledWriterIsUndoneWhateverItsFlushesWrote) {
  enum Step { kAppend, kModifyFirst, kDeleteFirst, kDeleteLast };
  const struct {
    const char* Name;
    std::vector<Step> Steps;
  } cases[] = {
      {"two appends, the second deleted", {kAppend, kAppend, kDeleteLast}},
      {"two last records deleted, one appended", {kDeleteLast, kDeleteLast, kAppend}},
      {"the first deleted, one appended, the moved one changed", {kDeleteFirst, kAppend, kModifyFirst}},
      {"appends, deletes and changes mixed",
       {kAppend, kModifyFirst, kDeleteFirst, kAppend, kDeleteLast, kDeleteLast, kAppend, kModifyFirst}},
  };
  for (const bool flushEveryChange : {false, true}) {
    for (const auto& script : cases) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        alarm(20);
        if (flushEveryChange) PageManager().CacheLimit = 1;
        TableSession session(55);
        TablePtr table = session.NewTable(path);
        table->SetAccessFlags(0x000F);
        if (table->OpenRelation(0) < 0) _exit(12);
        Begin(*session.Services);
        Items items(*table);
        int32_t n = 500;
        for (const Step step : script.Steps) {
          TQlbResult result = 0;
          switch (step) {
            case kAppend: result = items.Append(Item(++n)); break;
            case kModifyFirst: result = items.Modify(1, Item(++n)); break;
            case kDeleteFirst: result = table->DeleteRecord(1, 0); break;
            case kDeleteLast: result = table->DeleteRecord(table->GetRecordCount(), 0); break;
          }
          if (result < 0) _exit(10);
        }
        raise(SIGKILL);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << script.Name << ": child ended with " << WEXITSTATUS(status);
      EXPECT_EQ(Reopened(), before) << script.Name << (flushEveryChange ? ", every change flushed" : "");
    }
  }
}

TEST_F(TableCrashTest, KilledWriterWhoseTilesWerePartlyWrittenIsUndone) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    CacheBoundForSpills bound;
    TableSession session(56);
    TablePtr table = session.NewTable(path);
    table->SetAccessFlags(0x000F);
    if (table->OpenRelation(0) < 0) _exit(12);
    Begin(*session.Services);
    LongTransaction(*table, [](TQlbResult r) {
      if (r < 0) _exit(10);
    });
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
  EXPECT_EQ(Reopened(), before);
}

TEST_F(TableCrashTest, KilledAtARandomMomentLeavesACommittedState) {
  std::mt19937 random(99);
  std::vector<ItemModel> committed = before;
  int32_t done = 0;
  for (int round = 0; round < 4; ++round) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);
      close(pipeEnds[0]);
      TableSession session(54);
      TablePtr table = session.NewTable(path);
      table->SetAccessFlags(0x000F);
      if (table->OpenRelation(0) < 0) _exit(12);
      for (int32_t t = done + 1;; ++t) {
        Begin(*session.Services);
        int32_t changes = 0;
        RunTransaction(t, *table, 0, changes);
        if (End(*session.Services, *table, true) < 0) _exit(14);
        if (write(pipeEnds[1], &t, sizeof t) != sizeof t) _exit(15);
      }
    }
    close(pipeEnds[1]);
    // The kill comes at a random moment after the first commit.
    int32_t t = 0;
    int32_t reported = done;
    if (read(pipeEnds[0], &t, sizeof t) == sizeof t) reported = t;
    platform::SleepMs(random() % 60);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    while (read(pipeEnds[0], &t, sizeof t) == sizeof t) reported = t;
    close(pipeEnds[0]);

    // The table holds the transactions reported, or one more whose commit
    // was done before the report.
    std::vector<ItemModel> expected = committed;
    for (int32_t n = done + 1; n <= reported; ++n) Transaction(n, expected);
    std::vector<ItemModel> oneMore = expected;
    Transaction(reported + 1, oneMore);
    const std::vector<ItemModel> found = Reopened();
    if (found == oneMore) {
      expected = oneMore;
      ++reported;
    }
    ASSERT_EQ(found, expected) << "round " << round << " after " << reported << " transactions";
    committed = expected;
    done = reported;
  }
  EXPECT_GT(done, 0);
}

// ---------------------------------------------------------------------------
// Two processes at once

TEST(TableConcurrencyTest, TwoProcessesAppendAndModifyWithoutLosingUpdates) {
  ShortLockWaits waits;
  TempDir dir;
  const std::string path = dir.Path() + "/Items.dat";
  {
    TableSession setup(61);
    setup.Create(path, 5, ItemColumns());
    TablePtr table = setup.Open(path);
    ASSERT_GE(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
    ASSERT_GE(table->CreateIndex("ByCode", "Code", nullptr, 0, true), 0);
    ItemModel counter = Item(0);
    counter.Qty = 0;
    ASSERT_EQ(Items(*table).Append(counter), 0);
  }
  constexpr int32_t kRounds = 120;
  std::vector<pid_t> children;
  for (int32_t p = 1; p <= 2; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(60);
      LockFileAttempts = 20000;
      {
        TableSession session(static_cast<uint16_t>(61 + p));
        TablePtr table = session.NewTable(path);
        table->SetAccessFlags(0x000F);
        if (table->OpenRelation(0) < 0) _exit(20);
        IdleReleaser releaser({table.get()});
        Items items(*table);
        for (int32_t i = 1; i <= kRounds; ++i) {
          ItemModel m = Item(p * 10000 + i);
          m.Name = "P" + std::to_string(p);
          if (items.Append(m) < 0) _exit(21);
          // The shared counter: read and rewritten under one write lock.
          if (table->LockWrite() < 0) _exit(22);
          ItemModel counter = items.Read(1);
          ++counter.Qty;
          if (items.Modify(1, counter, false) < 0) _exit(23);
          table->UnlockWrite();
          if (i % 20 == 0) platform::SleepMs(60);  // idle: the other one gets the table
        }
      }  // the releaser stops, the table closes and writes what it holds
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  TableSession check(64);
  TablePtr table = check.Open(path);
  EXPECT_EQ(table->GetRecordCount(), 1 + 2 * kRounds);
  EXPECT_EQ(Items(*table).Read(1).Qty, 2 * kRounds);
  std::vector<int32_t> codes;
  for (const ItemModel& m : Items(*table).ReadAll()) codes.push_back(m.Code);
  std::sort(codes.begin(), codes.end());
  std::vector<int32_t> expected{Item(0).Code};
  for (int32_t p = 1; p <= 2; ++p) {
    for (int32_t i = 1; i <= kRounds; ++i) expected.push_back(Item(p * 10000 + i).Code);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(codes, expected);
  EXPECT_TRUE(IndexesMatchData(*table));
}

}  // namespace
}  // namespace qlb
