// Several processes waiting for one table at once: each wait ends within the
// lock limit from the moment its caller asked, with "Table is locked by
// another session" (-104, kept in the session's error state), whatever
// queue it stands in and whether the holder reads or runs a transaction.

#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"

namespace qlb {
namespace {

using namespace qlb::testing;

constexpr uint16_t kShared = 15;
// A limit of a second in 10 ms steps.
constexpr int32_t kStepMs = 10;
constexpr int32_t kLimitMs = 1000;

enum class THold { kRead, kTransaction };
enum class TAsk { kRead, kWrite };

// One process on the database: opens Items, reports 'o'; at 'g' it asks for
// the lock and answers "<result> <recorded error> <ms from its ask>";
// holds what it got until 'd'.
struct TProcess {
  Pipe Ready, Go, Answer, Done;
};

int Holder(const std::string& location, THold hold, TProcess& p) {
  TQlbLocalSession session(TQlbEngine::Default());
  if (!OpenChildSession(session, location)) return 1;
  const int16_t slot = session.OpenTableByName(u"Items", u"", kShared, true, false);
  if (slot <= 0) return 2;
  auto& table = *dynamic_cast<TQlbTable*>(session.Relation(slot));
  p.Ready.Send('o');
  if (p.Go.Receive() != 'g') return 3;
  if (hold == THold::kRead) {
    if (table.LockRead() != 0) return 4;
  } else {
    // An open transaction that has written: it keeps the write level.
    if (session.StartTransaction() != 0 || Items(table).Append(Item(99)) != 0) return 5;
  }
  SendLine(p.Answer, "held");
  p.Done.Receive(120000);
  if (hold == THold::kRead) {
    table.UnlockRead();
  } else {
    session.EndTransaction(false);
  }
  session.Disconnect();
  return 0;
}

int Asker(const std::string& location, TAsk ask, TProcess& p) {
  TQlbLocalSession session(TQlbEngine::Default());
  if (!OpenChildSession(session, location)) return 1;
  const int16_t slot = session.OpenTableByName(u"Items", u"", kShared, true, false);
  if (slot <= 0) return 2;
  auto& table = *dynamic_cast<TQlbTable*>(session.Relation(slot));
  p.Ready.Send('o');
  if (p.Go.Receive() != 'g') return 3;
  session.Services()->ClearError();
  const uint32_t asked = platform::TickCountMs();
  const TQlbResult result = ask == TAsk::kWrite ? table.LockWrite() : table.LockRead();
  const uint32_t waited = platform::TickCountMs() - asked;
  SendLine(p.Answer, std::to_string(result) + " " + std::to_string(session.Services()->ErrorCode()) + " " +
                         std::to_string(waited));
  p.Done.Receive(120000);
  if (result == 0) {
    if (ask == TAsk::kWrite) table.UnlockWrite(); else table.UnlockRead();
  }
  session.Disconnect();
  return 0;
}

struct TAnswer {
  int32_t Result = 1;
  int32_t Recorded = 1;
  int32_t WaitedMs = -1;
};
TAnswer Parse(const std::string& line) {
  TAnswer a;
  if (std::sscanf(line.c_str(), "%d %d %d", &a.Result, &a.Recorded, &a.WaitedMs) != 3) a = TAnswer{};
  return a;
}

class LockWaitQueueTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override {
    location_ = DatabaseLocation(dir_.Path(), GetParam());
    ASSERT_NO_FATAL_FAILURE(MakeItemsDatabase(location_, 20));
  }

  // The holder takes Items; the askers ask one after another, a sixth of the
  // limit apart, each while the ones before still wait, and the holder keeps
  // the table until every answer is in. Each answer comes within the limit
  // (and half of it for the steps' jitter and a busy machine) from its own
  // ask: a writer's, and any answer behind a transaction, refused with -104
  // and message 104 recorded after the whole limit; a reader behind a reader
  // granted (at once, or once no writer waits before it) or refused so.
  void RunQueue(THold hold, const std::vector<TAsk>& asks) {
    TProcess holding;
    std::vector<TProcess> askers(asks.size());
    Child holder([&] { return Holder(location_, hold, holding); });
    std::vector<std::unique_ptr<Child>> children;
    for (size_t i = 0; i < asks.size(); ++i) {
      children.push_back(std::make_unique<Child>([&, i] { return Asker(location_, asks[i], askers[i]); }));
    }
    ASSERT_EQ(holding.Ready.Receive(), 'o');
    for (TProcess& p : askers) ASSERT_EQ(p.Ready.Receive(), 'o');
    holding.Go.Send('g');
    ASSERT_EQ(ReceiveLine(holding.Answer, 20000), "held");
    for (TProcess& p : askers) {
      p.Go.Send('g');
      platform::SleepMs(kLimitMs / 6);
    }
    for (size_t i = 0; i < asks.size(); ++i) {
      SCOPED_TRACE("asker " + std::to_string(i + 1) + (asks[i] == TAsk::kWrite ? ", writer" : ", reader"));
      // An answer long past the limit is a wait without end.
      const TAnswer a = Parse(ReceiveLine(askers[i].Answer, 40 * kLimitMs));
      EXPECT_LT(a.WaitedMs, kLimitMs * 3 / 2);
      EXPECT_GE(a.WaitedMs, 0);
      if (hold == THold::kRead && asks[i] == TAsk::kRead && a.Result == 0) continue;
      EXPECT_EQ(a.Result, -kMsgTableLocked);
      EXPECT_EQ(a.Recorded, -kMsgTableLocked);
      EXPECT_GE(a.WaitedMs, kLimitMs - 2 * kStepMs);
    }
    holding.Done.Send('d');
    for (TProcess& p : askers) p.Done.Send('d');
    EXPECT_EQ(holder.Wait(), 0);
    for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  }

  LockWaitLimit limit_{kStepMs, kLimitMs};
  TempDir dir_;
  std::string location_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, LockWaitQueueTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

TEST_P(LockWaitQueueTest, WritersAndReadersBehindALongReaderEachEndWithinTheLimit) {
  RunQueue(THold::kRead, {TAsk::kWrite, TAsk::kWrite, TAsk::kRead, TAsk::kWrite, TAsk::kRead});
}

TEST_P(LockWaitQueueTest, WritersAndReadersBehindAnOpenTransactionEachEndWithinTheLimit) {
  RunQueue(THold::kTransaction, {TAsk::kWrite, TAsk::kRead, TAsk::kWrite, TAsk::kRead});
}

}  // namespace
}  // namespace qlb
