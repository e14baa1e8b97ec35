// Statements through the engine API behind a long reader while writers
// queue for the same table, in this process and in another: each entry
// ends within the lock limit from the moment it was called, with the
// statement's lock refusal (-64 from its preparation, -47 from its
// execution, -60 from a command while it runs) and "Table is locked by
// another session" recorded.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "SqlRunSupport.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "foundation/QlbMessages.h"
#include "platform/PlatformTime.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "sql/QlbStatement.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using namespace qlb::testing;

// A limit of a second: 10 ms steps, 100 attempts.
constexpr int32_t kStepMs = 10;
constexpr int32_t kLimitMs = 1000;

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A session of its own that opens Accounts before any writer waits, then
// at `go` asks for its write level again and again, each ask waiting its
// limit behind the reader, until `stop`.
int QueueWriter(const std::string& location, const std::function<void()>& opened,
                const std::function<bool()>& go, const std::function<bool()>& stop) {
  TQlbLocalSession session(TQlbEngine::Default());
  if (!OpenChildSession(session, location)) return 1;
  const int16_t slot = session.OpenTableByName(u"Accounts", u"", 15, false, false);
  if (slot <= 0) return 2;
  TQlbRelation& table = *session.Relation(slot);
  opened();
  if (!go()) return 4;
  while (!stop()) {
    if (table.LockWrite() == 0) return 3; // the reader never lets go
  }
  session.Disconnect();
  return 0;
}

class StatementLockWaitTest : public ::testing::TestWithParam<DatabaseKind> {
protected:
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  QlbEng::TEngineApiUse api_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, StatementLockWaitTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         DatabaseKindName);

TEST_P(StatementLockWaitTest, StatementsBehindAReaderAndQueuedWritersEndWithinTheLimit) {
  TempDir dir;
  const std::string location = DatabaseLocation(dir.Path(), GetParam());
  const auto session = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  ASSERT_EQ(QlbEng::OpenDatabase(session, location, u"", u"", 0), 0);
  ASSERT_GE(RunSql(session, "CREATE TABLE Accounts (Id INTEGER, Balance INTEGER)"), 0);
  for (int id = 1; id <= 5; ++id) {
    ASSERT_EQ(RunSql(session, "INSERT INTO Accounts VALUES (" + std::to_string(id) + ", 100)"), 1);
  }
  const LockWaitLimit limit(kStepMs, kLimitMs);

  // The reader holds Accounts far past every limit below.
  Pipe held, readerDone;
  Child reader([&] {
    TQlbLocalSession other(TQlbEngine::Default());
    if (!OpenChildSession(other, location)) return 1;
    const int16_t slot = other.OpenTableByName(u"Accounts", u"", 15, false, false);
    if (slot <= 0 || other.Relation(slot)->LockRead() != 0) return 2;
    held.Send('h');
    readerDone.Receive(120000);
    other.Relation(slot)->UnlockRead();
    other.Disconnect();
    return 0;
  });
  ASSERT_EQ(held.Receive(), 'h');

  // Writers queue behind it: one in another process, one on a thread here.
  Pipe writerOpened, writerGo, writerStop;
  Child writer([&] {
    return QueueWriter(
        location, [&] { writerOpened.Send('o'); }, [&] { return writerGo.Receive() == 'g'; },
        [&] { return writerStop.Receive(0) == 's'; });
  });
  std::atomic<bool> threadOpened{false};
  std::atomic<bool> threadGo{false};
  std::atomic<bool> stopThread{false};
  int threadResult = -1;
  std::thread thread([&] {
    threadResult = QueueWriter(
        location, [&] { threadOpened = true; },
        [&] {
          while (!threadGo)
            platform::SleepMs(1);
          return true;
        },
        [&] { return stopThread.load(); });
  });
  // The thread is let go and joined whatever the checks below find.
  struct TJoin {
    std::thread& Thread;
    std::atomic<bool>& Go;
    std::atomic<bool>& Stop;
    void Join() {
      Go = true;
      Stop = true;
      if (Thread.joinable()) Thread.join();
    }
    ~TJoin() { Join(); }
  } join{thread, threadGo, stopThread};
  ASSERT_EQ(writerOpened.Receive(), 'o');
  while (!threadOpened)
    platform::SleepMs(1);
  // A writer whose ask ran out withdraws it before asking again, and a
  // reader may slip into that gap. Half a limit apart, the two writers'
  // gaps never meet, so some writer always waits ahead of the asks below.
  writerGo.Send('g');
  platform::SleepMs(kLimitMs / 2);
  threadGo = true;
  // Both writers are waiting by now.
  platform::SleepMs(kLimitMs / 5);

  // One session has Accounts open from before the queue formed, the other
  // opens it in the statement's preparation.
  const auto fresh = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  ASSERT_EQ(QlbEng::OpenDatabase(fresh, location, u"", u"", 0), 0);
  for (const TQlbHandle asker : {session, fresh}) {
    for (const char* sql :
         {"SELECT SUM(Balance) FROM Accounts", "SELECT SUM(Balance) FROM Accounts WHERE Id = 3",
          "UPDATE Accounts SET Balance = Balance + 1 WHERE Id = 2"}) {
      SCOPED_TRACE(std::string(asker == session ? "open before: " : "opened by it: ") + sql);
      const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(asker));
      const std::string text = sql;
      ASSERT_EQ(QlbEng::ParseStatement(statement, std::u16string(text.begin(), text.end())), 0);
      const auto start = std::chrono::steady_clock::now();
      int32_t result = QlbEng::PrepareStatement(statement);
      if (result == 0) result = QlbEng::ExecuteStatement(statement, 0);
      const int64_t waitedMs = MsSince(start);
      int16_t code = 0;
      std::array<char, 512> message{};
      EXPECT_EQ(QlbEng::GetLastError(asker, code, message), 0);
      // The caller's one ask, prepared and run, ends within the limit (and
      // half of it for the steps and a busy machine), refused after it whole.
      EXPECT_LT(waitedMs, kLimitMs * 3 / 2);
      EXPECT_GE(waitedMs, kLimitMs - 2 * kStepMs);
      EXPECT_TRUE(result == kApiNotPrepared || result == kStmtLocked) << result;
      EXPECT_EQ(code, -kMsgTableLocked);
      EXPECT_STREQ(message.data(), "Table is locked by another session");
      QlbEng::FreeStatement(statement);
    }
  }
  EXPECT_EQ(QlbEng::FreeSession(fresh), 0);

  writerStop.Send('s');
  stopThread = true;
  EXPECT_EQ(writer.Wait(), 0);
  join.Join();
  EXPECT_EQ(threadResult, 0);
  readerDone.Send('d');
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_EQ(QlbEng::FreeSession(session), 0);
}

// Another process holds two tables and gives the first up late in the limit:
// a preparation that opens both (the session has neither open) waits for
// them within one limit rather than most of a limit for each.
TEST_P(StatementLockWaitTest, APreparationOverTwoHeldTablesEndsWithinOneLimit) {
  TempDir dir;
  const std::string location = DatabaseLocation(dir.Path(), GetParam());
  const auto maker = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  ASSERT_EQ(QlbEng::OpenDatabase(maker, location, u"", u"", 0), 0);
  ASSERT_GE(RunSql(maker, "CREATE TABLE Accounts (Id INTEGER, Balance INTEGER)"), 0);
  ASSERT_GE(RunSql(maker, "CREATE TABLE Ledger (Id INTEGER, Amount INTEGER)"), 0);
  const LockWaitLimit limit(kStepMs, kLimitMs);
  Pipe held, done;
  Child holder([&] {
    TQlbLocalSession other(TQlbEngine::Default());
    if (!OpenChildSession(other, location)) return 1;
    std::vector<TQlbRelation*> tables;
    for (const char16_t* name : {u"Ledger", u"Accounts"}) {
      const int16_t slot = other.OpenTableByName(name, u"", 15, false, false);
      if (slot <= 0) return 2;
      tables.push_back(other.Relation(slot));
    }
    for (TQlbRelation* table : tables) {
      if (table->LockWrite() != 0) return 3;
    }
    held.Send('h');
    platform::SleepMs(static_cast<uint32_t>(kLimitMs * 9 / 10));
    tables[0]->UnlockWrite();
    done.Receive(60000);
    tables[1]->UnlockWrite();
    other.Disconnect();
    return 0;
  });
  ASSERT_EQ(held.Receive(), 'h') << "holder " << holder.Wait();
  const auto session = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  ASSERT_EQ(QlbEng::OpenDatabase(session, location, u"", u"", 0), 0);
  const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(session));
  ASSERT_EQ(
      QlbEng::ParseStatement(
          statement, u"SELECT SUM(Amount) FROM Ledger, Accounts WHERE Ledger.Id = Accounts.Id"),
      0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QlbEng::PrepareStatement(statement), kApiNotPrepared);
  const int64_t waitedMs = MsSince(start);
  EXPECT_LT(waitedMs, kLimitMs * 3 / 2);
  EXPECT_GE(waitedMs, kLimitMs - 2 * kStepMs);
  int16_t code = 0;
  std::array<char, 512> message{};
  EXPECT_EQ(QlbEng::GetLastError(session, code, message), 0);
  EXPECT_EQ(code, -kMsgTableLocked);
  QlbEng::FreeStatement(statement);
  done.Send('d');
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(QlbEng::FreeSession(session), 0);
  EXPECT_EQ(QlbEng::FreeSession(maker), 0);
}

// A DELETE whose cascade reaches a second table, another process holding
// both and giving the deleted one up late in the limit: the execution's
// wait for its own table and its cascade's wait share one limit.
TEST_P(StatementLockWaitTest, AnExecutionAndItsCascadeWaitWithinOneLimit) {
  TempDir dir;
  const std::string location = DatabaseLocation(dir.Path(), GetParam());
  const auto session = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  ASSERT_EQ(QlbEng::OpenDatabase(session, location, u"", u"", 0), 0);
  ASSERT_GE(RunSql(session, "CREATE TABLE P (K INTEGER)"), 0);
  ASSERT_GE(RunSql(session, "CREATE UNIQUE INDEX ByK ON P (K)"), 0);
  ASSERT_GE(RunSql(session, "CREATE TABLE C (X INTEGER, FOREIGN KEY (X) REFERENCES P (K) ON DELETE CASCADE)"), 0);
  ASSERT_EQ(RunSql(session, "INSERT INTO P VALUES (1)"), 1);
  ASSERT_EQ(RunSql(session, "INSERT INTO C VALUES (1)"), 1);
  const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(session));
  ASSERT_EQ(QlbEng::ParseStatement(statement, u"DELETE FROM P WHERE K = 1"), 0);
  ASSERT_EQ(QlbEng::PrepareStatement(statement), 0);
  const LockWaitLimit limit(kStepMs, kLimitMs);
  Pipe go, held, done;
  Child holder([&] {
    // A number of its own: the registry this process copied holds the
    // parent's session under 1, and C's key compiles by the number.
    RegisteredSession registered;
    TQlbLocalSession& other = *registered;
    other.SetDatabasePath(location);
    if (other.OpenDatabase() != 0) return 1;
    std::vector<TQlbRelation*> tables;
    for (const char16_t* name : {u"P", u"C"}) {
      const int16_t slot = other.OpenTableByName(name, u"", 15, false, false);
      if (slot <= 0) return 2;
      tables.push_back(other.Relation(slot));
    }
    if (go.Receive() != 'g') return 4;
    for (TQlbRelation* table : tables) {
      if (table->LockWrite() != 0) return 3;
    }
    held.Send('h');
    platform::SleepMs(static_cast<uint32_t>(kLimitMs * 9 / 10));
    tables[0]->UnlockWrite();
    done.Receive(60000);
    tables[1]->UnlockWrite();
    other.Disconnect();
    return 0;
  });
  go.Send('g');
  ASSERT_EQ(held.Receive(), 'h') << "holder " << holder.Wait();
  const auto start = std::chrono::steady_clock::now();
  const int32_t result = QlbEng::ExecuteStatement(statement, 0);
  const int64_t waitedMs = MsSince(start);
  // Met while the command ran.
  EXPECT_EQ(result, kStmtCannotExecute);
  EXPECT_LT(waitedMs, kLimitMs * 3 / 2);
  int16_t code = 0;
  std::array<char, 512> message{};
  EXPECT_EQ(QlbEng::GetLastError(session, code, message), 0);
  EXPECT_EQ(code, -kMsgTableLocked);
  QlbEng::FreeStatement(statement);
  done.Send('d');
  EXPECT_EQ(holder.Wait(), 0);
  // Refused whole: the parent is still there, and its delete now reaches
  // the child.
  EXPECT_EQ(RunSql(session, "DELETE FROM P WHERE K = 1"), 1);
  EXPECT_EQ(RunSql(session, "DELETE FROM C WHERE X = 1"), 0);
  EXPECT_EQ(QlbEng::FreeSession(session), 0);
}

}  // namespace
}  // namespace qlb
