// Waits for a table's level between real processes: every wait ends within
// the lock limit with "Table is locked by another session" (-104), whatever
// else waits beside it, and a waiter is served in its turn.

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

TQlbTable* EngineTable(TQlbLocalSession& session, int32_t slot) {
  return dynamic_cast<TQlbTable*>(session.Relation(slot));
}

// A lock limit of 300 ms: 5 ms steps, 60 attempts.
class LimitOf300Ms {
 public:
  LimitOf300Ms() : step_(LockFileWaitStep.load()), attempts_(LockFileAttempts.load()) {
    LockFileWaitStep = 5;
    LockFileAttempts = 60;
  }
  ~LimitOf300Ms() {
    LockFileWaitStep = step_;
    LockFileAttempts = attempts_;
  }
  static constexpr int kLimitMs = 300;

 private:
  int32_t step_;
  int32_t attempts_;
};

class LockWaitLimitTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override {
    location_ = DatabaseLocation(dir_.Path(), GetParam());
    ASSERT_NO_FATAL_FAILURE(MakeItemsDatabase(location_, 20));
  }

  LimitOf300Ms limit_;
  TempDir dir_;
  std::string location_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, LockWaitLimitTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

// A child that opens Items, asks for its read or write lock when told, and
// reports 'y' (granted, held until `done`), 'n' (-104, message 104) or
// 'x' (anything else).
int Requester(const std::string& location, bool write, Pipe& ready, Pipe& go, Pipe& answer, Pipe& done) {
  TQlbLocalSession session(TQlbEngine::Default());
  if (!OpenChildSession(session, location)) return 1;
  const int16_t slot = session.OpenTableByName(u"Items", u"", kShared, true, false);
  if (slot <= 0) return 2;
  TQlbTable& table = *EngineTable(session, slot);
  ready.Send('o');
  if (go.Receive() != 'g') return 3;
  const TQlbResult result = write ? table.LockWrite() : table.LockRead();
  // The refusal is the documented one, in the result and the error state.
  const bool recorded = session.Services()->ErrorCode() == -kMsgTableLocked;
  answer.Send(result == 0 ? 'y' : result == -kMsgTableLocked && recorded ? 'n' : 'x');
  done.Receive();
  if (result == 0) {
    if (write) table.UnlockWrite(); else table.UnlockRead();
  }
  session.Disconnect();
  return 0;
}

// A reader that keeps its lock far beyond the limit: two writers of two
// other processes that wait behind it, the second while the first still
// waits, each end with the refusal, and a reader that comes while they wait
// ends too, granted or refused, all while the holder still reads (it lets
// go only once every answer is in: a wait without end would show here).
TEST_P(LockWaitLimitTest, EveryWaitBehindALongReaderEndsWithItsRefusal) {
  // Each answer must come long before this; a wait past it never ended.
  constexpr int kNeverMs = 40 * LimitOf300Ms::kLimitMs;
  struct TRequest {
    Pipe Ready, Go, Answer, Done;
  };
  TRequest holding, first, second, reader;
  Child holder([&] { return Requester(location_, false, holding.Ready, holding.Go, holding.Answer, holding.Done); });
  ASSERT_EQ(holding.Ready.Receive(), 'o');
  holding.Go.Send('g');
  ASSERT_EQ(holding.Answer.Receive(), 'y');

  Child writer1([&] { return Requester(location_, true, first.Ready, first.Go, first.Answer, first.Done); });
  Child writer2([&] { return Requester(location_, true, second.Ready, second.Go, second.Answer, second.Done); });
  Child reader2([&] { return Requester(location_, false, reader.Ready, reader.Go, reader.Answer, reader.Done); });
  for (TRequest* request : {&first, &second, &reader}) ASSERT_EQ(request->Ready.Receive(), 'o');
  // The second writer and the reader ask while the first writer waits.
  first.Go.Send('g');
  platform::SleepMs(LimitOf300Ms::kLimitMs / 3);
  second.Go.Send('g');
  platform::SleepMs(LimitOf300Ms::kLimitMs / 3);
  reader.Go.Send('g');
  EXPECT_EQ(first.Answer.Receive(kNeverMs), 'n');
  EXPECT_EQ(second.Answer.Receive(kNeverMs), 'n');
  const char read = reader.Answer.Receive(kNeverMs);
  EXPECT_TRUE(read == 'y' || read == 'n') << "reader answered '" << read << "'";

  for (TRequest* request : {&holding, &first, &second, &reader}) request->Done.Send('d');
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(writer1.Wait(), 0);
  EXPECT_EQ(writer2.Wait(), 0);
  EXPECT_EQ(reader2.Wait(), 0);
}

// A writer of another process that commits one transaction over two tables
// after another, as fast as it can, and a reader that locks both tables
// meanwhile: the writer hands the tables over to the waiting reader, so that
// each of the reader's locks is granted (a reader that had to wait for a
// random release would be refused after the limit now and then).
TEST_P(LockWaitLimitTest, AReaderOfTwoTablesIsServedBetweenTheTransactionsOfABusyWriter) {
  constexpr int kReads = 20;
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, location_);
    const std::vector<TQlbColumnInfo> infos = ColumnInfos(ItemColumns());
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*maker, u"Copies", infos), 0);
    ASSERT_EQ(maker->CloseDatabase(), 0);
  }
  Pipe started, stop;
  Child writer([&] {
    TQlbLocalSession session(TQlbEngine::Default());
    if (!OpenChildSession(session, location_)) return 1;
    const int16_t itemsSlot = session.OpenTableByName(u"Items", u"", kShared, true, false);
    const int16_t copiesSlot = session.OpenTableByName(u"Copies", u"", kShared, true, false);
    if (itemsSlot <= 0 || copiesSlot <= 0) return 2;
    Items items(*EngineTable(session, itemsSlot));
    Items copies(*EngineTable(session, copiesSlot));
    bool told = false;
    for (int32_t i = 100; stop.Receive(0) != 's'; ++i) {
      if (session.StartTransaction() != 0) return 3;
      if (items.Append(Item(i)) != 0 || copies.Append(Item(i)) != 0) {
        session.EndTransaction(false);
        return 4;
      }
      if (session.EndTransaction(true) != 0) return 5;
      if (!told) started.Send('w');
      told = true;
    }
    session.Disconnect();
    return 0;
  });
  ASSERT_EQ(started.Receive(), 'w');

  RegisteredSession reader;
  OpenDatabaseAt(*reader, location_);
  const int16_t itemsSlot = reader->OpenTableByName(u"Items", u"", kShared, true, false);
  const int16_t copiesSlot = reader->OpenTableByName(u"Copies", u"", kShared, true, false);
  ASSERT_GT(itemsSlot, 0) << reader->Services()->GetErrorText();
  ASSERT_GT(copiesSlot, 0) << reader->Services()->GetErrorText();
  TQlbTable& items = *EngineTable(*reader, itemsSlot);
  TQlbTable& copies = *EngineTable(*reader, copiesSlot);
  int granted = 0;
  for (int i = 0; i < kReads; ++i) {
    if (items.LockRead() != 0) continue;
    if (copies.LockRead() == 0) {
      // Both under one read: the writer's transactions are whole.
      EXPECT_EQ(items.GetRecordCount(), copies.GetRecordCount() + 20);
      ++granted;
      copies.UnlockRead();
    }
    items.UnlockRead();
  }
  stop.Send('s');
  EXPECT_EQ(granted, kReads) << reader->Services()->GetErrorText();
  EXPECT_EQ(writer.Wait(), 0);
}

// A list of two tables that another process holds for writing, the first
// given up late in the limit: the list's locks share one limit, so the
// request ends within it rather than after most of a limit a table.
// Measured over a limit of a second, against the 1.9 s of a limit each.
TEST_P(LockWaitLimitTest, ALockListOfSeveralHeldTablesEndsWithinOneLimit) {
  LockFileWaitStep = 10;
  LockFileAttempts = 100;
  constexpr uint32_t kLimitMs = 1000;
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, location_);
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*maker, u"Parts", ColumnInfos(ItemColumns())), 0);
  }
  RegisteredSession session;
  OpenDatabaseAt(*session, location_);
  TQlbSlotList list{};
  list.fill(-1);
  list[0] = session->OpenTableByName(u"Items", u"", kShared, true, false);
  list[1] = session->OpenTableByName(u"Parts", u"", kShared, true, false);
  ASSERT_GT(list[0], 0);
  ASSERT_GT(list[1], 0);
  Pipe held, done;
  Child holder([&] {
    TQlbLocalSession session(TQlbEngine::Default());
    if (!OpenChildSession(session, location_)) return 1;
    // Both open before either is locked, each lock given back before the
    // close: one order of the tables' mutexes throughout.
    std::vector<TQlbTable*> tables;
    for (const char16_t* name : {u"Items", u"Parts"}) {
      const int16_t slot = session.OpenTableByName(name, u"", kShared, true, false);
      if (slot <= 0) return 2;
      tables.push_back(EngineTable(session, slot));
    }
    for (TQlbTable* table : tables) {
      if (table->LockWrite() != 0) return 3;
    }
    held.Send('h');
    // The first table goes late in the limit, the second not at all.
    platform::SleepMs(kLimitMs * 9 / 10);
    tables[0]->UnlockWrite();
    done.Receive(60000);
    tables[1]->UnlockWrite();
    return 0;
  });
  ASSERT_EQ(held.Receive(), 'h');

  const uint32_t began = platform::TickCountMs();
  EXPECT_EQ(session->LockRelationListWrite(list), -kMsgTableLocked);
  EXPECT_LT(platform::TickCountMs() - began, kLimitMs * 8 / 5);
  done.Send('d');
  EXPECT_EQ(holder.Wait(), 0);
}

}  // namespace
}  // namespace qlb
