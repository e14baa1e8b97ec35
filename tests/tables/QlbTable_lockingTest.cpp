// Locking of the engine table: lock counts, the lazily lowered level in the
// lock file, the transaction's kept write lock, record edit marks between
// clients, and the re-reading after another client wrote. Two sessions of
// this process stand for two processes: each has its own lock-file client.
#include "tables/QlbTable.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "LockWaitTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/QlbBits.h"

namespace qlb {
namespace {

using namespace qlb::testing;

class TableLockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Path() + "/Shared.dat";
    first.Create(path, 5, {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 10}});
  }

  int32_t Add(TQlbTable& table, const std::string& name) {
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    EXPECT_EQ(table.InitRecord(record.data()), 0);
    table.SetColumnFromText(record.data(), 2, false, name);
    int32_t recordNo = 0;
    EXPECT_EQ(table.AppendRecord(record.data(), recordNo, nullptr), 0);
    return recordNo;
  }

  // Another client of the table's lock file asking for the write level; it
  // waits until the level is granted or its attempts run out.
  std::future<bool> WaitForWrite(TQlbTable& table, TQlbLockFile& other) {
    other.OwnerId = 777;
    other.UserName = "Other";
    other.SetWaitHook(otherWaits.Hook());
    other.Open(table.SideFileBaseName(), false);
    return std::async(std::launch::async, [&other] {
      const bool granted = other.RaiseLevel(0, 2, false);
      if (granted) other.LowerLevel(2, 0);
      return granted;
    });
  }

  // Until the other client's request is registered and it waits.
  void UntilWaiting() { ASSERT_TRUE(otherWaits.Await()) << "no client waits"; }

  WaitSeen otherWaits{TQlbLockWait::kLevel};
  ShortLockWaits waits;
  TempDir dir;
  std::string path;
  TableSession first{21};
  TableSession second{22};
};

// A solver whose calculations raise something other than an engine error
// while armed: a fault that passes the table's own error handling.
class RaisingSolver : public TestSolver {
 public:
  using TestSolver::TestSolver;
  bool Armed = false;
  int16_t CalculateForRecord(uint16_t slot, const uint8_t* record, uint16_t relationSlot, std::string_view code,
                             TQlbVariant& value) override {
    if (Armed) throw std::runtime_error("calculation failed");
    return TestSolver::CalculateForRecord(slot, record, relationSlot, code, value);
  }
};

// Whether another thread can take the table's mutex now (without waiting).
bool MutexFreeForOthers(TQlbTable& table) {
  return std::async(std::launch::async, [&table] {
           const bool entered = table.TryEnterTableMutex();
           if (entered) table.LeaveTableMutex();
           return entered;
         }).get();
}

// An exception that is not an engine error, raised inside a write or under a
// read lock, passes on to the caller; the lock and the mutex do not stay
// behind with it: another thread gets the mutex, another client the write
// lock, and the counts are back at zero.
TEST_F(TableLockingTest, AnyExceptionInsideALockGivesTheLockAndTheMutexBack) {
  struct Fault {
    const char* Name;
    std::function<void(TQlbTable&, RaisingSolver&)> Raise;
  };
  const Fault faults[] = {
      {"bad_alloc in the update check of a write",
       [](TQlbTable& table, RaisingSolver&) {
         table.UpdateCheck = [](const uint8_t*, int32_t, const uint8_t*) -> TQlbResult { throw std::bad_alloc(); };
         std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
         ASSERT_EQ(table.ReadRecord(1, record.data()), 0);
         const std::vector<uint8_t> old = record;
         table.SetColumnFromText(record.data(), 2, false, "changed");
         EXPECT_THROW(table.ModifyRecord(record.data(), old.data(), 1, nullptr), std::bad_alloc);
         table.UpdateCheck = nullptr;
       }},
      {"runtime_error in the delete check of a write",
       [](TQlbTable& table, RaisingSolver&) {
         table.DeleteCheck = [](const uint8_t*, int32_t) -> TQlbResult { throw std::runtime_error("check"); };
         EXPECT_THROW(table.DeleteRecord(1, 0), std::runtime_error);
         table.DeleteCheck = nullptr;
       }},
      {"runtime_error in a sort key under a read lock",
       [](TQlbTable& table, RaisingSolver& solver) {
         TQlbBookmarkList list(10);
         for (int32_t n : {3, 1, 2}) list.Add(n);
         solver.Armed = true;
         EXPECT_THROW(table.SortRecordSet("(upper(Name))", list), std::runtime_error);
         solver.Armed = false;
       }},
  };
  auto solver = std::make_unique<RaisingSolver>(first.Services->SessionNumber());
  RaisingSolver& raising = *solver;
  first.Services->SetSolver(std::move(solver));
  auto mine = first.Open(path);
  auto theirs = second.Open(path);
  IdleReleaser releaser({mine.get(), theirs.get()});
  for (const char* name : {"c", "a", "b"}) Add(*mine, name);

  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.Name);
    fault.Raise(*mine, raising);
    EXPECT_EQ(mine->GetReadLockCount(), 0);
    EXPECT_EQ(mine->GetWriteLockCount(), 0);
    EXPECT_TRUE(MutexFreeForOthers(*mine));
    mine->EnterTableMutex();
    EXPECT_EQ(mine->GetMutexEntryCount(), 1);
    mine->LeaveTableMutex();
    ASSERT_EQ(theirs->LockWrite(), 0) << second.Services->GetErrorText();
    EXPECT_EQ(theirs->GetRecordCount(), 3);  // the failed change never reached the file
    mine->EnterTableMutex();  // the unlock thread lowers the level under it
    EXPECT_EQ(mine->GetOsLockLevel(), 0);
    mine->LeaveTableMutex();
    ASSERT_EQ(theirs->UnlockWrite(), 0);
  }
}

TEST_F(TableLockingTest, ReadLevelStaysAfterUnlockUntilIdleAndSomebodyWaits) {
  auto table = first.Open(path);
  EXPECT_EQ(table->GetOsLockLevel(), 0);  // open leaves no level behind
  ASSERT_EQ(table->LockRead(), 0);
  EXPECT_EQ(table->GetOsLockLevel(), 1);
  ASSERT_EQ(table->UnlockRead(), 0);
  EXPECT_EQ(table->GetOsLockLevel(), 1);
  EXPECT_EQ(table->LockFile()->OwnLevel(), 1);

  table->MarkIdleAt(1000);
  table->ReleaseIfIdle(1060);  // idle long enough, but nobody waits
  EXPECT_EQ(table->GetOsLockLevel(), 1);

  TQlbLockFile other(*first.Services->SideFileSystem());
  std::future<bool> granted = WaitForWrite(*table, other);
  UntilWaiting();
  table->ReleaseIfIdle(1020);  // within 50 ms of the last use
  EXPECT_EQ(table->GetOsLockLevel(), 1);
  table->ReleaseIfIdle(1060);
  EXPECT_EQ(table->GetOsLockLevel(), 0);
  EXPECT_TRUE(granted.get());
}

TEST_F(TableLockingTest, ALevelIdleForASecondGoesUnaskedReadAndWrite) {
  auto table = first.Open(path);
  ASSERT_EQ(table->LockRead(), 0);
  ASSERT_EQ(table->UnlockRead(), 0);
  table->MarkIdleAt(1000);
  table->ReleaseIfIdle(1000 + TQlbTable::kIdleReleaseMs - 1);
  EXPECT_EQ(table->GetOsLockLevel(), 1);
  table->ReleaseIfIdle(1000 + TQlbTable::kIdleReleaseMs);
  EXPECT_EQ(table->GetOsLockLevel(), 0);
  EXPECT_EQ(table->LockFile()->OwnLevel(), 0);

  // The write level goes with its pages on disk: another client reads the row.
  Add(*table, "flushed");
  ASSERT_EQ(table->GetOsLockLevel(), 2);
  table->MarkIdleAt(5000);
  std::thread([&] { table->ReleaseIfIdle(5000 + TQlbTable::kIdleReleaseMs); }).join();
  EXPECT_EQ(table->GetOsLockLevel(), 0);
  EXPECT_EQ(table->LockFile()->OwnLevel(), 0);
  auto theirs = second.Open(path);
  EXPECT_EQ(theirs->GetRecordCount(), table->GetRecordCount());
}

TEST_F(TableLockingTest, IdleTimeIsCountedAcrossTheTickWrap) {
  auto table = first.Open(path);
  ASSERT_EQ(table->LockRead(), 0);
  ASSERT_EQ(table->UnlockRead(), 0);
  TQlbLockFile other(*first.Services->SideFileSystem());
  std::future<bool> granted = WaitForWrite(*table, other);
  UntilWaiting();

  table->MarkIdleAt(0xFFFFFFF0u);
  table->ReleaseIfIdle(0xFFFFFFF5u);  // 5 ms later: "last use + 50" would have wrapped to 0x22
  EXPECT_EQ(table->GetOsLockLevel(), 1);
  table->ReleaseIfIdle(0x00000010u);  // 32 ms later, after the wrap
  EXPECT_EQ(table->GetOsLockLevel(), 1);
  table->ReleaseIfIdle(0x00000030u);  // 64 ms later
  EXPECT_EQ(table->GetOsLockLevel(), 0);
  EXPECT_TRUE(granted.get());
}

TEST_F(TableLockingTest, UnlockThreadCannotLowerTheLevelWhileTheSessionHoldsTheMutex) {
  auto table = first.Open(path);
  ASSERT_EQ(table->LockRead(), 0);
  ASSERT_EQ(table->UnlockRead(), 0);
  TQlbLockFile other(*first.Services->SideFileSystem());
  std::future<bool> granted = WaitForWrite(*table, other);
  UntilWaiting();
  table->MarkIdleAt(1000);

  table->EnterTableMutex();  // an operation of the session is running
  std::thread([&] { table->ReleaseIfIdle(2000); }).join();
  EXPECT_EQ(table->GetOsLockLevel(), 1);
  table->LeaveTableMutex();

  std::thread([&] { table->ReleaseIfIdle(2000); }).join();
  EXPECT_EQ(table->GetOsLockLevel(), 0);
  EXPECT_TRUE(granted.get());
}

// A write's pages are flushed when it ends; one whose flush failed keeps
// them changed in the cache, for the release to flush.
TQlbResult AddWhileWritesFail(TQlbTable& table, FaultyFileSystem& files) {
  std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
  table.InitRecord(record.data());
  table.SetColumnFromText(record.data(), 2, false, "kept");
  int32_t recordNo = 0;
  files.FailWritesOf = "Shared.dat";
  const TQlbResult result = table.AppendRecord(record.data(), recordNo, nullptr);
  files.FailWritesOf.clear();
  return result;
}

TEST_F(TableLockingTest, IdleReleaseWhoseFlushFailsRecordsNothingAndKeepsTheWriteLevel) {
  auto table = first.Open(path);
  EXPECT_EQ(AddWhileWritesFail(*table, *first.Files), -3);  // write level, pages not yet on disk
  ASSERT_EQ(table->GetOsLockLevel(), 2);
  TQlbLockFile other(*first.Services->SideFileSystem());
  std::future<bool> granted = WaitForWrite(*table, other);
  UntilWaiting();
  table->MarkIdleAt(1000);
  first.Services->ClearError();

  // The unlock thread's release: the flush fails, nothing reaches the
  // session's error state, and the level stays for the next scan.
  first.Files->FailWritesOf = "Shared.dat";
  std::thread([&] { table->ReleaseIfIdle(2000); }).join();
  EXPECT_EQ(table->GetOsLockLevel(), 2);
  EXPECT_EQ(first.Services->ErrorCode(), 0);
  EXPECT_TRUE(table->IsIdle());

  // The next scan, with the disk back, flushes and lets the waiter in.
  first.Files->FailWritesOf.clear();
  std::thread([&] { table->ReleaseIfIdle(2100); }).join();
  EXPECT_EQ(table->GetOsLockLevel(), 0);
  EXPECT_EQ(first.Services->ErrorCode(), 0);
  EXPECT_TRUE(granted.get());
  EXPECT_EQ(table->GetMutexEntryCount(), 0);
}

TEST_F(TableLockingTest, LazyReleaseOnTheSessionThreadStillReportsAFailedFlush) {
  auto table = first.Open(path);
  EXPECT_EQ(AddWhileWritesFail(*table, *first.Files), -3);
  first.Services->ClearError();
  first.Files->FailWritesOf = "Shared.dat";
  table->TryLowerOsLock();
  EXPECT_EQ(first.Services->ErrorCode(), -3);
  first.Files->FailWritesOf.clear();
}

TEST_F(TableLockingTest, NestedReadLocksHoldOneReadLevel) {
  auto table = first.Open(path);
  TQlbLockStatus status;
  ASSERT_EQ(table->LockRead(), 0);
  ASSERT_EQ(table->LockRead(), 0);
  EXPECT_EQ(table->GetReadLockCount(), 2);
  table->LockFile()->GetStatus(status);
  EXPECT_EQ(status.State, 1);
  ASSERT_EQ(table->UnlockRead(), 0);
  table->LockFile()->GetStatus(status);
  EXPECT_EQ(status.State, 1);
  ASSERT_EQ(table->UnlockRead(), 0);
  EXPECT_EQ(table->GetReadLockCount(), 0);
  EXPECT_EQ(table->GetOsLockLevel(), 1);
  EXPECT_EQ(table->GetMutexEntryCount(), 0);
}

TEST_F(TableLockingTest, NowAndThenAnUnlockHandsTheLevelToAWaitingClientAtOnce) {
  // About one unlock in a thousand offers the level to a waiting client
  // without the unlock thread; a hundred thousand make it certain.
  auto table = first.Open(path);
  ASSERT_EQ(table->LockRead(), 0);
  ASSERT_EQ(table->UnlockRead(), 0);
  TQlbLockFile other(*first.Services->SideFileSystem());
  std::future<bool> granted = WaitForWrite(*table, other);
  UntilWaiting();
  int32_t unlocks = 0;
  while (table->GetOsLockLevel() != 0 && unlocks < 100'000) {
    ASSERT_EQ(table->LockRead(), 0);
    ASSERT_EQ(table->UnlockRead(), 0);
    ++unlocks;
  }
  EXPECT_EQ(table->GetOsLockLevel(), 0) << unlocks << " unlocks";
  EXPECT_TRUE(granted.get());
  EXPECT_EQ(table->GetMutexEntryCount(), 0);
}

TEST_F(TableLockingTest, AReaderKeepingItsLevelHandsItToAWaitingWriterAtItsNextUnlock) {
  auto table = first.Open(path);
  ASSERT_EQ(table->LockRead(), 0);
  ASSERT_EQ(table->UnlockRead(), 0);
  ASSERT_EQ(table->GetOsLockLevel(), 1);
  TQlbLockFile other(*first.Services->SideFileSystem());
  std::future<bool> granted = WaitForWrite(*table, other);
  UntilWaiting();
  // The next call of the reader, however busy it keeps the table, offers it
  // (an unlock asks at most once a wait step of the tick count, whose coarse
  // clock can stand still over a sleep of a few milliseconds).
  const uint32_t asked = platform::TickCountMs();
  while (!platform::TicksElapsed(platform::TickCountMs(), asked, 2 * static_cast<uint32_t>(LockFileWaitStep.load()))) {
    platform::SleepMs(1);
  }
  ASSERT_EQ(table->LockRead(), 0);
  ASSERT_EQ(table->UnlockRead(), 0);
  EXPECT_EQ(table->GetOsLockLevel(), 0);
  EXPECT_TRUE(granted.get());
  ASSERT_EQ(table->LockRead(), 0);
  ASSERT_EQ(table->UnlockRead(), 0);
  EXPECT_EQ(table->GetMutexEntryCount(), 0);
}

TEST_F(TableLockingTest, TransactionKeepsTheLastWriteLockUntilItEnds) {
  auto table = first.Open(path);
  first.Services->SetTransactionState(2);
  ASSERT_EQ(table->LockWrite(), 0);
  EXPECT_TRUE(table->HasRedoLog());
  ASSERT_EQ(table->UnlockWrite(), 0);
  EXPECT_EQ(table->GetWriteLockCount(), 1);
  EXPECT_EQ(table->GetOsLockLevel(), 2);
  ASSERT_EQ(table->LockRead(), 0);
  ASSERT_EQ(table->UnlockRead(), 0);
  EXPECT_EQ(table->GetReadLockCount(), 0);

  // The session ends the transaction: state 0, commit, then the kept lock.
  first.Services->SetTransactionState(0);
  EXPECT_EQ(table->Commit(), 0);
  EXPECT_FALSE(table->HasRedoLog());
  ASSERT_EQ(table->UnlockWrite(), 0);
  EXPECT_EQ(table->GetWriteLockCount(), 0);
  EXPECT_EQ(table->GetMutexEntryCount(), 0);
}

TEST_F(TableLockingTest, WriteLockAtAKeptWriteLevelDoesNotAskTheLockFile) {
  auto table = first.Open(path);
  ASSERT_EQ(table->LockWrite(), 0);
  ASSERT_EQ(table->UnlockWrite(), 0);
  ASSERT_EQ(table->GetOsLockLevel(), 2);
  // Asking the lock file for write while holding write is refused; the
  // table does not ask.
  ASSERT_EQ(table->LockWrite(), 0);
  ASSERT_EQ(table->UnlockWrite(), 0);

  TQlbLockFile other(*first.Services->SideFileSystem());
  other.OwnerId = 778;
  other.Open(table->SideFileBaseName(), false);
  EXPECT_FALSE(other.RaiseLevel(0, 1, true));
}

TEST_F(TableLockingTest, RecordAnotherAccessorEditsIsRefusedAtOnce) {
  auto table = first.Open(path);
  Add(*table, "a");
  RecordingObserver editor;
  editor.Editing = 1;
  table->AddObserver(&editor);
  EXPECT_EQ(table->LockRecordForEdit(1, nullptr), -105);
  EXPECT_EQ(table->LockRecordForEdit(1, &editor), 0);  // the editor itself may
  EXPECT_EQ(table->UnlockRecordForEdit(1), 0);
  table->RemoveObserver(&editor);
}

TEST_F(TableLockingTest, EveryRecordBeingEditedIsMarkedForOtherClients) {
  auto mine = first.Open(path);
  for (const char* name : {"a", "b", "c", "d", "e"}) Add(*mine, name);
  TablePtr theirs;  // outlives the releaser, whose thread reads it
  IdleReleaser releaser({mine.get()});
  theirs = second.Open(path);
  releaser.Add(theirs.get());

  ASSERT_EQ(mine->LockRecordForEdit(2, nullptr), 0);
  ASSERT_EQ(mine->LockRecordForEdit(5, nullptr), 0);
  EXPECT_EQ(mine->GetEditLockCount(), 2);
  EXPECT_EQ(theirs->LockRecordForEdit(2, nullptr), -105);
  EXPECT_EQ(theirs->LockRecordForEdit(5, nullptr), -105);

  // Unlocking one record leaves the other's mark alone.
  ASSERT_EQ(mine->UnlockRecordForEdit(2), 0);
  EXPECT_EQ(theirs->LockRecordForEdit(5, nullptr), -105);
  ASSERT_EQ(theirs->LockRecordForEdit(2, nullptr), 0);
  ASSERT_EQ(theirs->UnlockRecordForEdit(2), 0);

  ASSERT_EQ(mine->UnlockRecordForEdit(5), 0);
  EXPECT_EQ(mine->GetEditLockCount(), 0);
  ASSERT_EQ(theirs->LockRecordForEdit(5, nullptr), 0);
  ASSERT_EQ(theirs->UnlockRecordForEdit(5), 0);
  // Unlocking a record that holds no mark changes nothing.
  EXPECT_EQ(theirs->UnlockRecordForEdit(3), 0);
}

// The record marks of the lock file, as another client reads them.
std::vector<uint32_t> MarksInLockFile(TableSession& session, TQlbTable& table) {
  TQlbLockFile reader(*session.Services->SideFileSystem());
  reader.OwnerId = 999;
  reader.Open(table.SideFileBaseName(), false);
  TQlbLockStatus status;
  reader.GetStatus(status);
  reader.Close();
  std::vector<uint32_t> marks;
  for (const TQlbLockStatusEntry& entry : status.Entries) {
    if (entry.InUse && entry.Record != 0) marks.push_back(entry.Record);
  }
  return marks;
}

// Under its write lock a client only looks for the others' marks: nobody
// else can read or change the table meanwhile. A mark still held when the
// last write lock goes is written then; one another client took meanwhile
// makes this client's change of the record fail.
TEST_F(TableLockingTest, AMarkUnderTheWriteLockIsCheckedAndWrittenOnlyIfTheLockGoesFirst) {
  auto mine = first.Open(path);
  for (const char* name : {"a", "b", "c", "d", "e"}) Add(*mine, name);
  TablePtr theirs;  // outlives the releaser, whose thread reads it
  IdleReleaser releaser({mine.get()});
  theirs = second.Open(path);
  releaser.Add(theirs.get());
  ASSERT_EQ(theirs->LockRecordForEdit(3, nullptr), 0);

  ASSERT_EQ(mine->LockWrite(), 0);
  EXPECT_EQ(mine->LockRecordForEdit(3, nullptr), -105);  // the other's mark still counts
  ASSERT_EQ(mine->LockRecordForEdit(2, nullptr), 0);
  ASSERT_EQ(mine->LockRecordForEdit(4, nullptr), 0);
  EXPECT_EQ(MarksInLockFile(first, *mine), std::vector<uint32_t>{3});
  ASSERT_EQ(mine->UnlockRecordForEdit(2), 0);  // ends inside the lock: never written
  // Another client may mark record 4 now; it reads it only after this lock.
  ASSERT_EQ(theirs->UnlockRecordForEdit(3), 0);
  ASSERT_EQ(theirs->LockRecordForEdit(4, nullptr), 0);
  ASSERT_EQ(mine->LockRecordForEdit(5, nullptr), 0);
  ASSERT_EQ(mine->UnlockWrite(), 0);

  // Record 5's mark went to the file with the lock's end; record 4's could
  // not, and this client's change of it is refused.
  std::vector<uint32_t> marks = MarksInLockFile(first, *mine);
  std::sort(marks.begin(), marks.end());
  EXPECT_EQ(marks, (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(theirs->LockRecordForEdit(5, nullptr), -105);
  std::vector<uint8_t> record(static_cast<size_t>(mine->GetRecordSize()) + 1);
  ASSERT_EQ(mine->ReadRecord(4, record.data()), 0);
  EXPECT_EQ(mine->ModifyRecord(record.data(), nullptr, 4, nullptr), -105);
  EXPECT_EQ(mine->LockRecordForEdit(4, nullptr), -105);  // nor deleted, nor edited again
  EXPECT_EQ(mine->DeleteRecord(4, 0), -105);
  ASSERT_EQ(mine->UnlockRecordForEdit(4), 0);
  ASSERT_EQ(mine->UnlockRecordForEdit(5), 0);
  EXPECT_EQ(MarksInLockFile(first, *mine), std::vector<uint32_t>{4});
  ASSERT_EQ(theirs->UnlockRecordForEdit(4), 0);
  EXPECT_TRUE(MarksInLockFile(first, *mine).empty());
  ASSERT_EQ(mine->LockRecordForEdit(4, nullptr), 0);
  EXPECT_EQ(mine->ModifyRecord(record.data(), nullptr, 4, nullptr), 0);
  ASSERT_EQ(mine->UnlockRecordForEdit(4), 0);
}

// The same between two processes, step by step: a child marks and asks
// for marks when the parent tells it to, and answers each with the result.
TEST_F(TableLockingTest, AnotherProcessesMarkStillRefusesAnEditUnderTheWriteLock) {
  auto mine = first.Open(path);
  for (const char* name : {"a", "b", "c", "d", "e"}) Add(*mine, name);
  // The level goes before the child starts: it opens without waiting.
  mine->MarkIdleAt(1000);
  mine->ReleaseIfIdle(10'000);
  ASSERT_EQ(mine->GetOsLockLevel(), 0);
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);  // never outlives the test
    close(toChild[1]);
    close(fromChild[0]);
    TableSession session(31);
    TablePtr table = session.Open(path);
    if (!table) _exit(2);
    IdleReleaser releaser({table.get()});
    auto answer = [&](TQlbResult result) {
      const auto code = static_cast<int16_t>(result);
      if (write(fromChild[1], &code, sizeof code) != sizeof code) _exit(3);
    };
    answer(table->LockRecordForEdit(3, nullptr));
    for (char step = 0; read(toChild[0], &step, 1) == 1 && step != 'q';) {
      if (step == 'u') answer(table->UnlockRecordForEdit(3));
      if (step == '2' || step == '4') answer(table->LockRecordForEdit(step - '0', nullptr));
      if (step == 'a') {
        std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
        table->InitRecord(record.data());
        table->SetColumnFromText(record.data(), 2, false, "z");
        int32_t recordNo = 0;
        answer(table->AppendRecord(record.data(), recordNo, nullptr));
      }
    }
    _exit(0);
  }
  IdleReleaser releaser({mine.get()});
  close(toChild[0]);
  close(fromChild[1]);
  auto ask = [&](char step) {
    int16_t code = 1;
    EXPECT_EQ(write(toChild[1], &step, 1), 1);
    EXPECT_EQ(read(fromChild[0], &code, sizeof code), static_cast<ssize_t>(sizeof code));
    return code;
  };
  int16_t marked = 1;
  ASSERT_EQ(read(fromChild[0], &marked, sizeof marked), static_cast<ssize_t>(sizeof marked));
  ASSERT_EQ(marked, 0);

  ASSERT_EQ(mine->LockWrite(), 0);
  EXPECT_EQ(mine->LockRecordForEdit(3, nullptr), -105);
  ASSERT_EQ(mine->LockRecordForEdit(2, nullptr), 0);
  ASSERT_EQ(mine->LockRecordForEdit(4, nullptr), 0);
  EXPECT_EQ(ask('2'), 0);  // marks record 2; reads it only after this lock
  ASSERT_EQ(mine->UnlockWrite(), 0);
  EXPECT_EQ(ask('4'), -105);  // written as the lock went
  std::vector<uint8_t> record(static_cast<size_t>(mine->GetRecordSize()) + 1);
  ASSERT_EQ(mine->ReadRecord(2, record.data()), 0);
  EXPECT_EQ(mine->ModifyRecord(record.data(), nullptr, 2, nullptr), -105);
  ASSERT_EQ(mine->UnlockRecordForEdit(2), 0);
  ASSERT_EQ(mine->UnlockRecordForEdit(4), 0);
  EXPECT_EQ(ask('u'), 0);
  EXPECT_EQ(ask('4'), 0);
  // A change of the other process is seen at the next lock.
  EXPECT_EQ(ask('a'), 0);
  ASSERT_EQ(mine->LockRead(), 0);
  EXPECT_EQ(mine->GetRecordCount(), 6);
  ASSERT_EQ(mine->UnlockRead(), 0);
  const char quit = 'q';
  EXPECT_EQ(write(toChild[1], &quit, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(toChild[1]);
  close(fromChild[0]);
}

TEST_F(TableLockingTest, DeleteMovesTheEditMarkWithTheMovedRecord) {
  auto mine = first.Open(path);
  for (const char* name : {"a", "b", "c", "d", "e"}) Add(*mine, name);
  TablePtr theirs;  // outlives the releaser, whose thread reads it
  IdleReleaser releaser({mine.get()});
  theirs = second.Open(path);
  releaser.Add(theirs.get());

  ASSERT_EQ(theirs->LockRecordForEdit(5, nullptr), 0);
  ASSERT_EQ(mine->DeleteRecord(2, 0), 0);  // record 5 becomes record 2
  EXPECT_EQ(mine->LockRecordForEdit(2, nullptr), -105);
  // The other client learns of the move at its next lock, and its mark
  // moves with it.
  ASSERT_EQ(theirs->LockRead(), 0);
  ASSERT_EQ(theirs->UnlockRead(), 0);
  ASSERT_EQ(theirs->UnlockRecordForEdit(2), 0);
  EXPECT_EQ(mine->LockRecordForEdit(2, nullptr), 0);
  EXPECT_EQ(mine->UnlockRecordForEdit(2), 0);
}

TEST_F(TableLockingTest, ChangesOfAnotherClientAreSeenAtTheNextLock) {
  auto mine = first.Open(path);
  TablePtr theirs;  // outlives the releaser, whose thread reads it
  IdleReleaser releaser({mine.get()});
  theirs = second.Open(path);
  releaser.Add(theirs.get());
  RecordingObserver watcher;
  theirs->AddObserver(&watcher);

  for (const char* name : {"a", "b", "c"}) Add(*mine, name);
  EXPECT_EQ(theirs->GetRecordCount(), 0);  // not looked at yet
  ASSERT_EQ(theirs->LockRead(), 0);
  EXPECT_EQ(theirs->GetRecordCount(), 3);
  EXPECT_EQ(watcher.ReloadedCount, 1);
  ASSERT_EQ(theirs->UnlockRead(), 0);

  ASSERT_EQ(mine->DeleteRecord(1, 0), 0);
  // The writer keeps its level until somebody asks for one: the counter
  // moves when it gives the level back.
  EXPECT_EQ(theirs->Synchronize(), 0);
  ASSERT_EQ(theirs->LockRead(), 0);
  ASSERT_EQ(theirs->UnlockRead(), 0);
  EXPECT_EQ(theirs->GetRecordCount(), 2);
  ASSERT_FALSE(watcher.Ranges.empty());
  EXPECT_EQ(watcher.Ranges.back(), std::make_pair(1, 3));
  EXPECT_EQ(ReadPlain(*theirs, 1).Texts[1], "c");
  theirs->RemoveObserver(&watcher);
}

TEST_F(TableLockingTest, IndexAnotherClientMadeIsOpenedAtTheNextLock) {
  auto mine = first.Open(path);
  Add(*mine, "a");
  Add(*mine, "b");
  TablePtr theirs;  // outlives the releaser, whose thread reads it
  IdleReleaser releaser({mine.get()});
  theirs = second.Open(path);
  releaser.Add(theirs.get());
  ASSERT_LT(theirs->IndexNoByName("ByName"), 0);
  ASSERT_GE(mine->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  EXPECT_EQ(mine->LockFile()->GetIndexCount(), 1);
  ASSERT_EQ(theirs->LockRead(), 0);
  ASSERT_EQ(theirs->UnlockRead(), 0);
  EXPECT_GE(theirs->IndexNoByName("ByName"), 0);
  EXPECT_TRUE(IndexesMatchData(*theirs));
}

TEST_F(TableLockingTest, ExclusiveTableHasNoLockFile) {
  auto table = first.Open(path, 0x000F | TQlbRelation::kExclusiveBit);
  EXPECT_EQ(table->LockFile(), nullptr);
  EXPECT_EQ(table->LockRead(), 0);
  EXPECT_EQ(table->LockWrite(), 0);
  EXPECT_EQ(table->UnlockWrite(), 0);
  EXPECT_EQ(table->UnlockRead(), 0);
  EXPECT_EQ(table->GetLockFileStatus(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/Shared.net"));
}

TEST_F(TableLockingTest, LockFileStatusCountsTheClients) {
  auto mine = first.Open(path);
  EXPECT_EQ(mine->GetLockFileStatus(), 1);
  auto theirs = second.Open(path);
  EXPECT_EQ(mine->GetLockFileStatus(), 2);
}

TEST_F(TableLockingTest, ATableThatNeedsALockFileNeedsAConnectionId) {
  first.Services->SetSessionId(0);
  auto table = first.NewTable(path);
  table->SetAccessFlags(0x000F);
  EXPECT_EQ(table->OpenRelation(0), -107);
}

TEST_F(TableLockingTest, TableLockNeedsToBeTheOnlyClient) {
  auto mine = first.Open(path);
  ASSERT_EQ(mine->EnterTableLock(), 0);
  EXPECT_EQ(mine->GetTableLockCount(), 1);
  ASSERT_EQ(mine->LeaveTableLock(), 0);
  EXPECT_TRUE(mine->IsIdle());
  auto theirs = second.Open(path);
  EXPECT_EQ(mine->EnterTableLock(), -104);
  EXPECT_EQ(mine->GetTableLockCount(), 0);
  EXPECT_EQ(mine->GetMutexEntryCount(), 0);
}

}  // namespace
}  // namespace qlb
