// The session's transaction on real engine tables of a directory database
// (and of a container for the main paths): start and end, commit and
// rollback over several tables, the lock check before ending, a table whose
// commit or rollback fails in the middle, and the locking of lists and sets
// of relations, with another lock-file client holding a table's write level
// where a lock must fail.

#include <filesystem>

#include "TableTestSupport.h"
#include "foundation/QlbSession.h"
#include "platform/PlatformFile.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace loc_sess_transactions_test {

namespace fs = std::filesystem;
using namespace qlb::testing;

TQlbTable& EngineTable(TQlbLocalSession& session, int32_t slot) {
  auto* table = dynamic_cast<TQlbTable*>(session.Relation(slot));
  EXPECT_NE(table, nullptr) << "slot " << slot;
  return *table;
}

// The other side's waits: it gets a level once the session's unlock thread
// finds the table idle and gives it back.
class PatientLockWaits {
 public:
  PatientLockWaits() : step_(LockFileWaitStep.load()), attempts_(LockFileAttempts.load()) {
    LockFileWaitStep = 1;
    LockFileAttempts = 20000;
  }
  ~PatientLockWaits() {
    LockFileWaitStep = step_;
    LockFileAttempts = attempts_;
  }

 private:
  int32_t step_;
  int32_t attempts_;
};

// Whether the table's mutex is held by nothing but this check. The unlock
// thread enters it for a moment on every scan, so the count is read while
// the mutex is ours.
bool HoldsNoMutex(TQlbTable& table) {
  table.EnterTableMutex();
  const bool alone = table.GetMutexEntryCount() == 1;
  table.LeaveTableMutex();
  return alone;
}

// A relation whose read unlock reports a failure (after releasing).
class FailingUnlockRelation : public MemoryRelation {
 public:
  explicit FailingUnlockRelation(TQlbServices* services)
      : MemoryRelation(services, "Stuck", 5, {{"Qty", kColumnLongInt}}) {}
  TQlbResult UnlockRead() override {
    MemoryRelation::UnlockRead();
    return -3;
  }
};

class TransactionTest : public ::testing::Test {
 protected:
  // Opens the database and makes and opens the tables, each with three
  // items: their slots.
  std::vector<int16_t> OpenTables(std::initializer_list<const char16_t*> names,
                                  DatabaseKind kind = DatabaseKind::kDirectory) {
    OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), kind));
    std::vector<int16_t> slots;
    for (const char16_t* name : names) slots.push_back(AddTable(name));
    return slots;
  }
  // Makes and opens one more table with three items: its slot.
  int16_t AddTable(const char16_t* name) {
    const std::vector<TQlbColumnInfo> columns = ColumnInfos(ItemColumns());
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, name, columns), 0) << Error();
    const int16_t slot = session_->OpenTableByName(name, u"", 15, true, false);
    EXPECT_GT(slot, 0) << Error();
    for (int32_t i = 1; i <= 3; ++i) EXPECT_EQ(Items(Table(slot)).Append(Item(i)), 0) << Error();
    return slot;
  }
  TQlbTable& Table(int32_t slot) { return EngineTable(*session_, slot); }
  std::string Error() const { return session_->Services()->GetErrorText(); }
  uint8_t State() const { return session_->Services()->TransactionState(); }
  fs::path LogOf(int32_t slot) { return platform::ToDiskPath(Table(slot).SideFileBaseName() + ".tra"); }

  // Appends item 4, rewrites record 1 as item 11 and deletes record 2.
  void Change(int32_t slot) {
    Items items(Table(slot));
    ASSERT_EQ(items.Append(Item(4)), 0) << Error();
    ASSERT_EQ(items.Modify(1, Item(11)), 0) << Error();
    ASSERT_EQ(Table(slot).DeleteRecord(2, 0), 0) << Error();
  }
  // The table's records after closing and opening it again.
  std::vector<ItemModel> Reopened(int16_t& slot) {
    std::string name;
    Table(slot).GetTableName(name);
    EXPECT_EQ(session_->CloseRelation(slot, true, true), 0) << Error();
    slot = session_->OpenTableByName(AnsiToWide(name), u"", 15, true, false);
    EXPECT_GT(slot, 0) << Error();
    EXPECT_TRUE(IndexesMatchData(Table(slot)));
    return Items(Table(slot)).ReadAll();
  }
  // Nothing of the session holds the table any more, and another process
  // gets its write level (from the unlock thread, once the table is idle).
  void ExpectReleased(int32_t slot) {
    TQlbTable& table = Table(slot);
    EXPECT_EQ(table.GetWriteLockCount(), 0);
    EXPECT_EQ(table.GetReadLockCount(), 0);
    EXPECT_TRUE(OtherClient(*session_, table).CanWrite());
    // The unlock thread stores the lowered level under the table's mutex.
    table.EnterTableMutex();
    EXPECT_EQ(table.GetMutexEntryCount(), 1);
    EXPECT_EQ(table.GetOsLockLevel(), 0);
    table.LeaveTableMutex();
  }

  PatientLockWaits waits_;
  TempDir dir_;
  RegisteredSession session_;
};

class TransactionKindTest : public TransactionTest, public ::testing::WithParamInterface<DatabaseKind> {};

INSTANTIATE_TEST_SUITE_P(BothKinds, TransactionKindTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         DatabaseKindName);

// ---------------------------------------------------------------------------
// Start and end.

TEST_F(TransactionTest, SecondStartIsRefusedAndEndWithoutTransactionDoesNothing) {
  OpenTables({u"Orders"});
  EXPECT_EQ(session_->EndTransaction(true), 0);
  EXPECT_EQ(session_->EndTransaction(false), 0);
  ASSERT_EQ(session_->StartTransaction(), 0);
  EXPECT_EQ(State(), TQlbLocalSession::kTransactionRunning);
  ASSERT_EQ(Items(Table(1)).Append(Item(4)), 0);

  session_->Services()->ClearError();
  EXPECT_EQ(session_->StartTransaction(), -183);
  EXPECT_EQ(session_->Services()->ErrorCode(), -183);
  EXPECT_EQ(State(), TQlbLocalSession::kTransactionRunning);
  // The running transaction is untouched: its change still rolls back.
  ASSERT_EQ(session_->EndTransaction(false), 0) << Error();
  EXPECT_EQ(State(), 0);
  EXPECT_EQ(Items(Table(1)).ReadAll(), ItemsUpTo(3));
}

TEST_P(TransactionKindTest, CommitKeepsTheChangesOfEveryTableAndGivesTheirLocksBack) {
  std::vector<int16_t> slots = OpenTables({u"Orders", u"Items"}, GetParam());
  ASSERT_EQ(session_->StartTransaction(), 0);
  std::vector<std::vector<ItemModel>> during;
  for (int16_t slot : slots) {
    Change(slot);
    during.push_back(Items(Table(slot)).ReadAll());
    // The table keeps its write lock, and its level, through the transaction.
    EXPECT_EQ(Table(slot).GetWriteLockCount(), 1);
    ImpatientLockWaits impatient;
    EXPECT_FALSE(OtherClient(*session_, Table(slot)).CanWrite());
  }
  ASSERT_EQ(during[0].size(), 3u);
  EXPECT_EQ(during[0][0], Item(11));

  ASSERT_EQ(session_->EndTransaction(true), 0) << Error();
  EXPECT_EQ(State(), 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    ExpectReleased(slots[i]);
    EXPECT_EQ(Reopened(slots[i]), during[i]);
  }
}

TEST_P(TransactionKindTest, RollbackRestoresEveryTable) {
  std::vector<int16_t> slots = OpenTables({u"Orders", u"Items"}, GetParam());
  ASSERT_EQ(session_->StartTransaction(), 0);
  for (int16_t slot : slots) Change(slot);
  ASSERT_NE(Items(Table(slots[0])).ReadAll(), ItemsUpTo(3));

  ASSERT_EQ(session_->EndTransaction(false), 0) << Error();
  EXPECT_EQ(State(), 0);
  for (int16_t slot : slots) {
    // Records, memo, blob and wide memo values, and every index.
    EXPECT_EQ(Items(Table(slot)).ReadAll(), ItemsUpTo(3));
    EXPECT_TRUE(IndexesMatchData(Table(slot)));
    ExpectReleased(slot);
    EXPECT_EQ(Reopened(slot), ItemsUpTo(3));
  }
}

TEST_F(TransactionTest, LockStillHeldKeepsTheTransactionRunning) {
  const std::vector<int16_t> slots = OpenTables({u"Orders", u"Items"});
  ASSERT_EQ(session_->StartTransaction(), 0);
  ASSERT_EQ(Items(Table(slots[0])).Append(Item(4)), 0);

  // A read lock of another table.
  ASSERT_EQ(Table(slots[1]).LockRead(), 0);
  EXPECT_EQ(session_->EndTransaction(true), -170);
  EXPECT_EQ(session_->Services()->ErrorDetail(), "Items");
  EXPECT_EQ(State(), TQlbLocalSession::kTransactionRunning);
  EXPECT_TRUE(fs::exists(LogOf(slots[0])));
  EXPECT_EQ(Table(slots[0]).GetWriteLockCount(), 1);
  ASSERT_EQ(Table(slots[1]).UnlockRead(), 0);

  // A write lock beside the kept one.
  ASSERT_EQ(Table(slots[0]).LockWrite(), 0);
  EXPECT_EQ(session_->EndTransaction(false), -170);
  EXPECT_EQ(session_->Services()->ErrorDetail(), "Orders");
  EXPECT_EQ(State(), TQlbLocalSession::kTransactionRunning);
  ASSERT_EQ(Table(slots[0]).UnlockWrite(), 0);

  // Released, the transaction ends as asked.
  ASSERT_EQ(session_->EndTransaction(false), 0) << Error();
  EXPECT_EQ(Items(Table(slots[0])).ReadAll(), ItemsUpTo(3));
  ExpectReleased(slots[0]);
  EXPECT_FALSE(fs::exists(LogOf(slots[0])));
}

// ---------------------------------------------------------------------------
// A table that cannot end.

TEST_F(TransactionTest, FailingCommitStillEndsEveryOtherTableAndReportsTheFirstFailure) {
  std::vector<int16_t> slots = OpenTables({u"Orders", u"Items", u"Notes", u"Lines"});
  ASSERT_EQ(session_->StartTransaction(), 0);
  std::vector<std::vector<ItemModel>> during;
  for (int16_t slot : slots) {
    Change(slot);
    during.push_back(Items(Table(slot)).ReadAll());
  }
  // The logs of the second and the fourth table vanish: their commits cannot
  // remove them.
  const std::string firstLog = Table(slots[1]).SideFileBaseName() + ".tra";
  for (size_t i : {1u, 3u}) ASSERT_TRUE(fs::remove(LogOf(slots[i])));

  EXPECT_EQ(session_->EndTransaction(true), -3);
  EXPECT_EQ(session_->Services()->ErrorCode(), -3);
  EXPECT_EQ(session_->Services()->ErrorDetail(), firstLog);
  EXPECT_EQ(State(), 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_FALSE(fs::exists(LogOf(slots[i]))) << i;
    ExpectReleased(slots[i]);
    EXPECT_EQ(Reopened(slots[i]), during[i]) << i;
  }
}

TEST_F(TransactionTest, FailingRollbackStillRollsBackEveryOtherTable) {
  const std::vector<int16_t> slots = OpenTables({u"Orders", u"Items", u"Notes"});
  ASSERT_EQ(session_->StartTransaction(), 0);
  Change(slots[0]);
  Change(slots[2]);
  // The middle table appends, and then writes a record its log knows
  // nothing of: the undo finds the logged append no longer last.
  ASSERT_EQ(Items(Table(slots[1])).Append(Item(4)), 0);
  session_->Services()->SetTransactionState(0);
  ASSERT_EQ(Items(Table(slots[1])).Append(Item(5)), 0);
  session_->Services()->SetTransactionState(TQlbLocalSession::kTransactionRunning);

  EXPECT_EQ(session_->EndTransaction(false), -19);
  EXPECT_EQ(State(), 0);
  for (int16_t slot : slots) ExpectReleased(slot);
  for (int16_t slot : {slots[0], slots[2]}) {
    EXPECT_EQ(Items(Table(slot)).ReadAll(), ItemsUpTo(3));
    EXPECT_TRUE(IndexesMatchData(Table(slot)));
  }
}

// ---------------------------------------------------------------------------
// Lists and sets of relations.

TQlbSlotList ListOf(std::initializer_list<int16_t> entries) {
  TQlbSlotList list{};
  std::copy(entries.begin(), entries.end(), list.begin());
  return list;
}

TEST_F(TransactionTest, ListLocksItsEntriesUpToTheFirstNegativeOneAndSkipsZeroes) {
  const std::vector<int16_t> s = OpenTables({u"Orders", u"Items", u"Notes"});
  const TQlbSlotList list = ListOf({s[0], 0, s[1], -1, s[2]});
  ASSERT_EQ(session_->LockRelationListRead(list), 0) << Error();
  EXPECT_EQ(Table(s[0]).GetReadLockCount(), 1);
  EXPECT_EQ(Table(s[1]).GetReadLockCount(), 1);
  EXPECT_EQ(Table(s[2]).GetReadLockCount(), 0);
  EXPECT_EQ(session_->UnlockRelationListRead(list), 0);
  EXPECT_EQ(Table(s[0]).GetReadLockCount(), 0);
  EXPECT_EQ(Table(s[1]).GetReadLockCount(), 0);

  // A relation named twice is locked twice; a list without an end marker
  // runs over all 254 entries.
  TQlbSlotList full = ListOf({s[2], s[2]});
  full.back() = s[0];
  ASSERT_EQ(session_->LockRelationListWrite(full), 0) << Error();
  EXPECT_EQ(Table(s[2]).GetWriteLockCount(), 2);
  EXPECT_EQ(Table(s[0]).GetWriteLockCount(), 1);
  EXPECT_EQ(session_->UnlockRelationListWrite(full), 0);
  for (int16_t slot : s) ExpectReleased(slot);
}

TEST_F(TransactionTest, ListWhoseThirdTableCannotBeLockedReleasesTheFirstTwo) {
  const std::vector<int16_t> s = OpenTables({u"Orders", u"Items", u"Notes"});
  OtherClient other(*session_, Table(s[2]));
  ASSERT_TRUE(other.TakeWriteLevel());
  {
    ImpatientLockWaits impatient;
    const TQlbSlotList list = ListOf({s[0], 0, s[1], s[2], -1});
    EXPECT_EQ(session_->LockRelationListWrite(list), -104);
    EXPECT_EQ(session_->Services()->ErrorDetail(), "Notes");
    EXPECT_EQ(session_->LockRelationListRead(list), -104);
    TQlbRelationSet set{};
    for (int16_t slot : s) RelationSetInclude(set, slot);
    EXPECT_EQ(session_->LockRelationSetRead(set), -104);
  }
  for (int16_t slot : s) {
    EXPECT_EQ(Table(slot).GetWriteLockCount(), 0);
    EXPECT_EQ(Table(slot).GetReadLockCount(), 0);
    EXPECT_TRUE(HoldsNoMutex(Table(slot)));
  }
  other.GiveBack();
  for (int16_t slot : {s[0], s[1]}) ExpectReleased(slot);
}

TEST_F(TransactionTest, ListEntryWithoutRelationFailsAndReleasesTheOthers) {
  const std::vector<int16_t> s = OpenTables({u"Orders"});
  EXPECT_EQ(session_->LockRelationListRead(ListOf({s[0], 200})), -88);
  EXPECT_EQ(session_->Services()->ErrorDetail(), "#200");
  EXPECT_EQ(Table(s[0]).GetReadLockCount(), 0);
  TQlbRelationSet set = RelationSetOf(s[0]);
  RelationSetInclude(set, 17);
  EXPECT_EQ(session_->LockRelationSetRead(set), -88);
  EXPECT_EQ(Table(s[0]).GetReadLockCount(), 0);
  EXPECT_EQ(session_->UnlockRelationListWrite(ListOf({200})), 0);
}

TEST_F(TransactionTest, SetIsLockedInSlotOrderAndItsUnlockStopsAtTheFirstFailure) {
  const int16_t first = OpenTables({u"Orders"})[0];
  auto stuck = std::make_unique<FailingUnlockRelation>(session_->Services());
  ASSERT_EQ(stuck->Open(15), 0);
  FailingUnlockRelation* middle = stuck.get();
  const int16_t middleSlot = session_->AddRelation(std::move(stuck));
  const int16_t last = AddTable(u"Items");
  ASSERT_LT(first, middleSlot);
  ASSERT_LT(middleSlot, last);
  TQlbRelationSet set{};
  for (int16_t slot : {last, middleSlot, first}) RelationSetInclude(set, slot);

  ASSERT_EQ(session_->LockRelationSetRead(set), 0) << Error();
  EXPECT_EQ(Table(first).GetReadLockCount(), 1);
  EXPECT_EQ(middle->ReadLocks, 1);
  EXPECT_EQ(Table(last).GetReadLockCount(), 1);
  // The members before the failing one are released, the one after it not.
  EXPECT_EQ(session_->UnlockRelationSetRead(set), -3);
  EXPECT_EQ(Table(first).GetReadLockCount(), 0);
  EXPECT_EQ(middle->ReadLocks, 0);
  EXPECT_EQ(Table(last).GetReadLockCount(), 1);
  ASSERT_EQ(Table(last).UnlockRead(), 0);
  ExpectReleased(first);
  ExpectReleased(last);
}

}  // namespace loc_sess_transactions_test
}  // namespace qlb
