// How long a change waits for a table another process holds: an UPDATE or a
// cursor's write while another process keeps a transaction open on the
// table, or keeps its read level across its calls, ends within the lock
// budget with the lock error and its text, on both kinds of database. The
// steps run in a fixed order through pipes; the bounds below only keep a
// hang from stalling the run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "platform/PlatformTime.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace lock_wait_test {

using testing::Child;
using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::ExecuteSql;
using testing::OpenDatabaseAt;
using testing::Pipe;
using testing::RegisteredSession;
using testing::TempDir;

constexpr int32_t kAccounts = 20;

void MakeAccounts(const std::string& location) {
  RegisteredSession maker;
  OpenDatabaseAt(*maker, location);
  ASSERT_GE(ExecuteSql(*maker, "CREATE TABLE Accounts (Id INTEGER, Balance INTEGER)"), 0);
  ASSERT_GE(ExecuteSql(*maker, "CREATE UNIQUE INDEX ById ON Accounts (Id)"), 0);
  for (int32_t id = 1; id <= kAccounts; ++id) {
    ASSERT_EQ(ExecuteSql(*maker, "INSERT INTO Accounts VALUES (" + std::to_string(id) + ", 100)"), 1);
  }
}

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// What this process tries on the table another process holds: an UPDATE
// through SQL, and a cursor's change of a record, each on an account the
// other process does not touch. The table is open before the other process
// takes it: an open needs the read level too.
void ExpectChangesRefused(TQlbLocalSession& session, int16_t slot) {
  // A refusal that came only after several budgets would show here.
  constexpr int64_t kHangMs = 60000;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ExecuteSql(session, "UPDATE Accounts SET Balance = Balance + 1 WHERE Id = 2"), kStmtLocked);
  EXPECT_EQ(session.Services()->GetErrorText(), "Table is locked by another session");
  EXPECT_LT(MsSince(start), kHangMs);
  start = std::chrono::steady_clock::now();
  TQlbAccessor cursor(session, "Write", static_cast<uint16_t>(slot));
  TQlbResult result = cursor.GotoRecord(3);
  if (result >= 0) result = cursor.Edit();
  if (result >= 0) result = cursor.SetFieldAsString(2, u"7", false);
  if (result >= 0) result = cursor.Post();
  cursor.Cancel();
  EXPECT_EQ(result, -kMsgTableLocked);
  EXPECT_EQ(session.Services()->GetErrorText(), "Table is locked by another session");
  EXPECT_LT(MsSince(start), kHangMs);
  TQlbRelation& accounts = *session.Relation(slot);
  EXPECT_EQ(accounts.GetReadLockCount(), 0);
  EXPECT_EQ(accounts.GetWriteLockCount(), 0);
}

// The balance of account `id` as this session reads it now.
std::string Balance(TQlbLocalSession& session, int32_t id) {
  TQlbStatement statement(&session);
  if (testing::RunStatement(statement, "SELECT Balance FROM Accounts WHERE Id = " + std::to_string(id)) < 0) {
    return "error " + session.Services()->GetErrorText();
  }
  TQlbAccessor cursor(session, "Balance", statement.GetResultSet());
  std::string text;
  if (cursor.First() != 0) return "no row";
  cursor.GetFieldAsString(1, text);
  return text;
}

class LockWaitTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override {
    location_ = DatabaseLocation(dir_.Path(), GetParam());
    MakeAccounts(location_);
  }

  // Another process takes the table on its own session by `hold` (true when
  // it holds it) once this process has the table open; this process's
  // changes are refused meanwhile. Told to, the other lets go by `letGo`,
  // and the same UPDATE then goes through in `session_`.
  void ExpectChangesRefusedWhileHeld(const std::function<bool(TQlbLocalSession&)>& hold,
                                     const std::function<void(TQlbLocalSession&)>& letGo) {
    Pipe opened, held, release;
    Child holder([&] {
      RegisteredSession session;
      OpenDatabaseAt(*session, location_);
      if (opened.Receive() != 'o') return 2;
      const bool ok = hold(*session);
      held.Send(ok ? 'h' : 'x');
      if (!ok) return 3;
      const bool released = release.Receive(25000) == 'r';
      letGo(*session);
      return released ? 0 : 4;
    });
    session_ = std::make_unique<RegisteredSession>();
    TQlbLocalSession& session = **session_;
    OpenDatabaseAt(session, location_);
    const int16_t slot = session.OpenTableByName(u"Accounts", u"", 15, false, false);
    ASSERT_GT(slot, 0) << session.Services()->GetErrorText();
    opened.Send('o');
    ASSERT_EQ(held.Receive(), 'h') << "holder " << holder.Wait();
    {
      const testing::ImpatientLockWaits impatient;
      ExpectChangesRefused(session, slot);
    }
    release.Send('r');
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(ExecuteSql(session, "UPDATE Accounts SET Balance = Balance + 1 WHERE Id = 2"), 1)
        << session.Services()->GetErrorText();
  }

  TScriptModuleUse module_;
  TempDir dir_;
  std::string location_;
  std::unique_ptr<RegisteredSession> session_;
};

// The other process has changed account 1 in a transaction it keeps open.
TEST_P(LockWaitTest, ChangesBesideAnOpenTransactionEndWithTheLockError) {
  ASSERT_NO_FATAL_FAILURE(ExpectChangesRefusedWhileHeld(
      [](TQlbLocalSession& holder) {
        return holder.StartTransaction() == 0 &&
               ExecuteSql(holder, "UPDATE Accounts SET Balance = Balance - 1 WHERE Id = 1") == 1;
      },
      [](TQlbLocalSession& holder) { holder.EndTransaction(true); }));
  EXPECT_EQ(Balance(**session_, 1), "99");
  EXPECT_EQ(Balance(**session_, 2), "101");
}

// The other process holds a read lock on the table across its calls.
TEST_P(LockWaitTest, ChangesBesideAHeldReadLockEndWithTheLockError) {
  int16_t heldSlot = 0;  // the other process's
  ExpectChangesRefusedWhileHeld(
      [&heldSlot](TQlbLocalSession& holder) {
        heldSlot = holder.OpenTableByName(u"Accounts", u"", 15, false, false);
        return heldSlot > 0 && holder.Relation(heldSlot)->LockRead() >= 0;
      },
      [&heldSlot](TQlbLocalSession& holder) { holder.Relation(heldSlot)->UnlockRead(); });
}

// Two readers of other processes read without a pause, each keeping its
// read level between its reads; their reads overlap, so the table is never
// free of readers by itself. A writer still gets its turn, within its
// budget, and the readers then go on.
TEST_P(LockWaitTest, ReadersThatKeepTheirLevelDoNotKeepAWriterOut) {
  Pipe started, stop;
  std::vector<std::unique_ptr<Child>> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::make_unique<Child>([&] {
      RegisteredSession session;
      OpenDatabaseAt(*session, location_);
      const int16_t slot = session->OpenTableByName(u"Accounts", u"", 15, false, false);
      if (slot <= 0) return 2;
      TQlbAccessor cursor(*session, "Reader", static_cast<uint16_t>(slot));
      started.Send('s');
      int32_t reads = 0;
      for (;;) {
        // Each read is a call of its own; a refusal (the writer's turn) is
        // tried again.
        if (cursor.GotoRecord(1 + reads % kAccounts) == 0) ++reads;
        if (stop.Receive(0) == 'x') break;
      }
      return reads > 0 ? 0 : 5;
    }));
  }
  for (int i = 0; i < 2; ++i) ASSERT_EQ(started.Receive(), 's');
  RegisteredSession session;
  OpenDatabaseAt(*session, location_);
  // The full budget: the readers' level must come free within it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ExecuteSql(*session, "UPDATE Accounts SET Balance = Balance + 5 WHERE Id = 4"), 1)
      << session->Services()->GetErrorText();
  EXPECT_LT(MsSince(start), 60000);
  for (size_t i = 0; i < readers.size(); ++i) stop.Send('x');
  for (auto& reader : readers) EXPECT_EQ(reader->Wait(), 0);
  EXPECT_EQ(Balance(*session, 4), "105");
}

// A statement that writes one table and reads another, both held by another
// process, the written one given up late in the limit: the statement's two
// lock lists share one limit, so it ends within it rather than after most
// of a limit for each. Measured over a limit of a second, against the 1.9 s
// of a limit a list.
TEST_P(LockWaitTest, AStatementOverTwoHeldTablesEndsWithinOneLimit) {
  struct TLimitOfASecond {
    int32_t Step = LockFileWaitStep.exchange(10);
    int32_t Attempts = LockFileAttempts.exchange(100);
    ~TLimitOfASecond() {
      LockFileWaitStep = Step;
      LockFileAttempts = Attempts;
    }
  } limit;
  constexpr int64_t kLimitMs = 1000;
  RegisteredSession session;
  OpenDatabaseAt(*session, location_);
  ASSERT_GE(ExecuteSql(*session, "CREATE TABLE Ledger (Id INTEGER, Balance INTEGER)"), 0);
  for (const char16_t* name : {u"Accounts", u"Ledger"}) {
    ASSERT_GT(session->OpenTableByName(name, u"", 15, false, false), 0) << session->Services()->GetErrorText();
  }
  Pipe held, done;
  Child holder([&] {
    RegisteredSession other;
    OpenDatabaseAt(*other, location_);
    std::vector<TQlbRelation*> tables;
    for (const char16_t* name : {u"Ledger", u"Accounts"}) {
      const int16_t slot = other->OpenTableByName(name, u"", 15, false, false);
      if (slot <= 0) return 2;
      tables.push_back(other->Relation(slot));
    }
    for (TQlbRelation* table : tables) {
      if (table->LockWrite() != 0) return 3;
    }
    held.Send('h');
    platform::SleepMs(static_cast<uint32_t>(kLimitMs * 9 / 10));
    tables[0]->UnlockWrite();
    done.Receive(60000);
    tables[1]->UnlockWrite();
    return 0;
  });
  ASSERT_EQ(held.Receive(), 'h');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ExecuteSql(*session, "INSERT INTO Ledger SELECT Id, Balance FROM Accounts"), kStmtLocked);
  EXPECT_LT(MsSince(start), kLimitMs * 8 / 5);
  done.Send('d');
  EXPECT_EQ(holder.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, LockWaitTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         [](const auto& info) {
                           return info.param == DatabaseKind::kDirectory ? "Directory" : "Container";
                         });

}  // namespace lock_wait_test
}  // namespace qlb
