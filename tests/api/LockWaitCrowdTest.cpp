// A crowd of callers behind one holder of a table, each in a process of its
// own or each on a thread of this process: writers and readers with the
// table open, callers that open it as they ask (through the session and
// through the engine API), and SQL statements prepared and run. Each caller's
// ask ends within the lock limit from the moment it asked, while the holder
// still has the table, with the documented refusal; none is left waiting
// until the holder lets go and then served.
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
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

// A limit of two seconds in 5 ms steps: long enough that a caller refused
// at its limit is seen answered before the holder lets go, on a machine
// busy with sanitizers and other tests.
constexpr int32_t kStepMs = 5;
constexpr int32_t kLimitMs = 2000;
// The callers ask this far apart, each while the ones before still wait.
constexpr uint32_t kAskApartMs = kLimitMs / 20;
// A caller not answered this long after its ask waits past its limit: the
// holder then lets go, and such a caller would be served late. A caller
// that waits a second limit after a first is answered near two.
constexpr uint32_t kOverdueMs = kLimitMs * 7 / 4;

enum class THold { kRead, kTransaction };

enum class TAsk {
  kWrite,          // LockWrite on the table opened before
  kRead,           // LockRead on the table opened before
  kOpenAndWrite,   // OpenTableByName, then LockWrite
  kOpenAndRead,    // OpenTableByName, then LockRead
  kApiOpen,        // the engine API's OpenTable
  kUpdate,         // an UPDATE prepared and executed
  kSum,            // a SELECT SUM prepared and executed
};

const char* AskName(TAsk ask) {
  switch (ask) {
    case TAsk::kWrite: return "LockWrite";
    case TAsk::kRead: return "LockRead";
    case TAsk::kOpenAndWrite: return "open, LockWrite";
    case TAsk::kOpenAndRead: return "open, LockRead";
    case TAsk::kApiOpen: return "API OpenTable";
    case TAsk::kUpdate: return "UPDATE";
    case TAsk::kSum: return "SELECT SUM";
  }
  return "?";
}

// Each party reports 'o' once ready, acts at 'g', answers one line and
// keeps what it got until 'd'.
struct TLine {
  Pipe Ready, Go, Answer, Done;
};

int Hold(const std::string& location, THold hold, TLine& line) {
  RegisteredSession session;
  session->SetDatabasePath(location);
  if (session->OpenDatabase() != 0) return 1;
  const int16_t slot = session->OpenTableByName(u"Accounts", u"", 15, false, false);
  if (slot <= 0) return 2;
  TQlbRelation& table = *session->Relation(slot);
  line.Ready.Send('o');
  if (line.Go.Receive() != 'g') return 3;
  if (hold == THold::kRead) {
    if (table.LockRead() != 0) return 4;
  } else {
    // A transaction that has written keeps the write level to its end.
    if (session->StartTransaction() != 0 || table.LockWrite() != 0) return 5;
    table.UnlockWrite();
  }
  SendLine(line.Answer, "held");
  line.Done.Receive(120000);
  if (hold == THold::kRead) {
    table.UnlockRead();
  } else {
    session->EndTransaction(false);
  }
  return 0;
}

// Answers "<result> <recorded error>".
int AskThroughSession(const std::string& location, TAsk ask, TLine& line) {
  RegisteredSession session;
  session->SetDatabasePath(location);
  if (session->OpenDatabase() != 0) return 1;
  const bool openFirst = ask == TAsk::kWrite || ask == TAsk::kRead;
  int16_t slot = 0;
  if (openFirst && (slot = session->OpenTableByName(u"Accounts", u"", 15, false, false)) <= 0) return 2;
  line.Ready.Send('o');
  if (line.Go.Receive() != 'g') return 3;
  session->Services()->ClearError();
  if (!openFirst) slot = session->OpenTableByName(u"Accounts", u"", 15, false, false);
  const bool write = ask == TAsk::kWrite || ask == TAsk::kOpenAndWrite;
  TQlbResult result = slot;
  if (slot > 0) result = write ? session->Relation(slot)->LockWrite() : session->Relation(slot)->LockRead();
  SendLine(line.Answer, std::to_string(result) + " " + std::to_string(session->Services()->ErrorCode()));
  line.Done.Receive(120000);
  if (slot > 0 && result == 0) {
    if (write) session->Relation(slot)->UnlockWrite(); else session->Relation(slot)->UnlockRead();
  }
  return 0;
}

// Answers "<result> <recorded error>"; a statement's own session opens
// Accounts in its preparation.
int AskThroughApi(const std::string& location, TAsk ask, TLine& line) {
  const auto session = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  if (QlbEng::OpenDatabase(session, location, u"", u"", 0) != 0) return 1;
  TQlbHandle statement = 0;
  if (ask != TAsk::kApiOpen) {
    statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(session));
    const char16_t* sql = ask == TAsk::kUpdate ? u"UPDATE Accounts SET Balance = Balance + 1 WHERE Id = 2"
                                               : u"SELECT SUM(Balance) FROM Accounts";
    if (QlbEng::ParseStatement(statement, sql) != 0) return 2;
  }
  line.Ready.Send('o');
  if (line.Go.Receive() != 'g') return 3;
  int32_t result = 0;
  if (ask == TAsk::kApiOpen) {
    result = QlbEng::OpenTable(session, u"Accounts", u"", 15, 0, 0);
  } else {
    result = QlbEng::PrepareStatement(statement);
    if (result == 0) result = QlbEng::ExecuteStatement(statement, 0);
  }
  int16_t code = 0;
  std::array<char, 512> message{};
  QlbEng::GetLastError(session, code, message);
  SendLine(line.Answer, std::to_string(result) + " " + std::to_string(code));
  line.Done.Receive(120000);
  if (statement != 0) QlbEng::FreeStatement(statement);
  QlbEng::FreeSession(session);
  return 0;
}

int Ask(const std::string& location, TAsk ask, TLine& line) {
  return ask == TAsk::kApiOpen || ask == TAsk::kUpdate || ask == TAsk::kSum ? AskThroughApi(location, ask, line)
                                                                            : AskThroughSession(location, ask, line);
}

// The parties in processes of their own or on threads of this one.
class TParties {
 public:
  explicit TParties(bool threads) : threads_(threads) {}
  ~TParties() { Join(); }
  TParties(const TParties&) = delete;
  TParties& operator=(const TParties&) = delete;

  void Start(const std::function<int()>& body) {
    if (threads_) {
      results_.push_back(std::make_unique<int>(-1));
      int* result = results_.back().get();
      threads_list_.emplace_back([body, result] { *result = body(); });
    } else {
      children_.push_back(std::make_unique<Child>(body));
    }
  }
  // The exit codes (0 each when all went well).
  std::vector<int> Join() {
    std::vector<int> codes;
    for (std::thread& thread : threads_list_) {
      if (thread.joinable()) thread.join();
    }
    for (const auto& result : results_) codes.push_back(*result);
    for (const auto& child : children_) codes.push_back(child->Wait());
    threads_list_.clear();
    results_.clear();
    children_.clear();
    return codes;
  }

 private:
  bool threads_;
  std::vector<std::thread> threads_list_;
  std::vector<std::unique_ptr<int>> results_;
  std::vector<std::unique_ptr<Child>> children_;
};

struct TAnswer {
  int32_t Result = 1;
  int32_t Recorded = 1;
  bool Late = true;  // came only once the holder had let go
};

struct TPlacing {
  DatabaseKind Kind;
  bool Threads;
};

std::string PlacingName(const ::testing::TestParamInfo<TPlacing>& info) {
  return std::string(info.param.Kind == DatabaseKind::kDirectory ? "Directory" : "Container") +
         (info.param.Threads ? "Threads" : "Processes");
}

class LockWaitCrowdTest : public ::testing::TestWithParam<TPlacing> {
 protected:
  void SetUp() override {
    location_ = DatabaseLocation(dir_.Path(), GetParam().Kind);
    maker_ = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
    ASSERT_EQ(QlbEng::OpenDatabase(maker_, location_, u"", u"", 0), 0);
    ASSERT_GE(RunSql(maker_, "CREATE TABLE Accounts (Id INTEGER, Balance INTEGER)"), 0);
    for (int id = 1; id <= 5; ++id) {
      ASSERT_EQ(RunSql(maker_, "INSERT INTO Accounts VALUES (" + std::to_string(id) + ", 100)"), 1);
    }
    // Nothing of this process touches the table's lock file while the
    // children are forked: a child would inherit a lock taken meanwhile.
    ASSERT_EQ(QlbEng::CloseDatabase(maker_), 0);
  }
  void TearDown() override { QlbEng::FreeSession(maker_); }

  // The holder takes Accounts and the callers ask one after another. The
  // holder lets go once every caller has answered, or as soon as one has
  // not answered within its limit and a half from its ask.
  std::vector<TAnswer> RunCrowd(THold hold, const std::vector<TAsk>& asks) {
    const LockWaitLimit limit(kStepMs, kLimitMs);
    TLine holding;
    std::vector<TLine> lines(asks.size());
    TParties parties(GetParam().Threads);
    parties.Start([&] { return Hold(location_, hold, holding); });
    for (size_t i = 0; i < asks.size(); ++i) parties.Start([&, i] { return Ask(location_, asks[i], lines[i]); });
    std::vector<TAnswer> answers(asks.size());
    const auto release = [&] {
      holding.Done.Send('d');
      for (TLine& line : lines) line.Done.Send('d');
      for (const int code : parties.Join()) EXPECT_EQ(code, 0);
    };
    if (holding.Ready.Receive() != 'o') {
      ADD_FAILURE() << "the holder did not start";
      release();
      return answers;
    }
    for (TLine& line : lines) EXPECT_EQ(line.Ready.Receive(), 'o');
    holding.Go.Send('g');
    EXPECT_EQ(ReceiveLine(holding.Answer, 20000), "held");

    std::vector<uint32_t> asked(asks.size());
    for (size_t i = 0; i < asks.size(); ++i) {
      asked[i] = platform::TickCountMs();
      lines[i].Go.Send('g');
      platform::SleepMs(kAskApartMs);
    }
    std::vector<std::string> text(asks.size());
    std::vector<bool> answered(asks.size(), false);
    for (size_t left = asks.size(); left > 0;) {
      bool overdue = false;
      for (size_t i = 0; i < asks.size(); ++i) {
        if (answered[i]) continue;
        for (char c = lines[i].Answer.Receive(0); c != 0 && !answered[i]; c = lines[i].Answer.Receive(0)) {
          if (c == '\n') {
            answered[i] = true;
            answers[i].Late = false;
            --left;
          } else {
            text[i] += c;
          }
        }
        if (!answered[i] && platform::TicksElapsed(platform::TickCountMs(), asked[i], kOverdueMs)) overdue = true;
      }
      if (overdue) break;
      platform::SleepMs(1);
    }
    holding.Done.Send('d');
    for (size_t i = 0; i < asks.size(); ++i) {
      if (!answered[i]) text[i] += ReceiveLine(lines[i].Answer, 40 * kLimitMs);
      if (std::sscanf(text[i].c_str(), "%d %d", &answers[i].Result, &answers[i].Recorded) != 2) {
        answers[i].Result = answers[i].Recorded = 1;
      }
    }
    release();
    return answers;
  }

  TempDir dir_;
  std::string location_;
  TQlbHandle maker_ = 0;
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  QlbEng::TEngineApiUse api_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, LockWaitCrowdTest,
                         ::testing::Values(TPlacing{DatabaseKind::kDirectory, false},
                                           TPlacing{DatabaseKind::kContainer, false},
                                           TPlacing{DatabaseKind::kDirectory, true},
                                           TPlacing{DatabaseKind::kContainer, true}),
                         PlacingName);

const std::vector<TAsk> kCrowd{TAsk::kWrite,      TAsk::kOpenAndWrite, TAsk::kUpdate, TAsk::kSum,
                               TAsk::kOpenAndRead, TAsk::kRead,         TAsk::kApiOpen};

// A reader keeps the table: a writer is refused at its limit, and so is
// every caller that would write, however it asks; a reader shares the table
// once no writer waits before it, or is refused at its limit. An open does
// not queue behind the waiting writers: a reader's table is readable.
TEST_P(LockWaitCrowdTest, CallersBehindALongReaderEachEndWithinTheLimit) {
  const std::vector<TAnswer> answers = RunCrowd(THold::kRead, kCrowd);
  for (size_t i = 0; i < kCrowd.size(); ++i) {
    SCOPED_TRACE(AskName(kCrowd[i]));
    const TAnswer& a = answers[i];
    EXPECT_FALSE(a.Late) << "answered " << a.Result << " only once the holder let go";
    switch (kCrowd[i]) {
      case TAsk::kApiOpen:
        EXPECT_GT(a.Result, 0);
        break;
      case TAsk::kUpdate:
        EXPECT_TRUE(a.Result == kApiNotPrepared || a.Result == kStmtLocked) << a.Result;
        EXPECT_EQ(a.Recorded, -kMsgTableLocked);
        break;
      case TAsk::kWrite:
      case TAsk::kOpenAndWrite:
        EXPECT_EQ(a.Result, -kMsgTableLocked);
        EXPECT_EQ(a.Recorded, -kMsgTableLocked);
        break;
      default:
        if (a.Result < 0) {
          EXPECT_EQ(a.Recorded, -kMsgTableLocked) << a.Result;
        }
        if (kCrowd[i] == TAsk::kSum) {
          EXPECT_TRUE(a.Result == 0 || a.Result == kApiNotPrepared || a.Result == kStmtLocked) << a.Result;
        } else {
          EXPECT_TRUE(a.Result == 0 || a.Result == -kMsgTableLocked) << a.Result;
        }
    }
  }
}

// An open transaction keeps the table: every caller is refused at its
// limit with the lock's own refusal, an open through the engine API too
// (not "cannot open table", which would send a caller to retry).
TEST_P(LockWaitCrowdTest, CallersBehindAnOpenTransactionEachGetTheLockRefusal) {
  const std::vector<TAnswer> answers = RunCrowd(THold::kTransaction, kCrowd);
  for (size_t i = 0; i < kCrowd.size(); ++i) {
    SCOPED_TRACE(AskName(kCrowd[i]));
    const TAnswer& a = answers[i];
    EXPECT_FALSE(a.Late) << "answered " << a.Result << " only once the holder let go";
    if (kCrowd[i] == TAsk::kUpdate || kCrowd[i] == TAsk::kSum) {
      EXPECT_TRUE(a.Result == kApiNotPrepared || a.Result == kStmtLocked) << a.Result;
    } else {
      EXPECT_EQ(a.Result, -kMsgTableLocked);
    }
    EXPECT_EQ(a.Recorded, -kMsgTableLocked);
  }
}

}  // namespace
}  // namespace qlb
