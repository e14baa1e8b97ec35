// The local session on real engine tables: tables made by the session's
// creator in a directory database and in a single-file container, opened
// into slots, written through the table, found by name, closed and opened
// again; temporary tables in the session's private folder; one container
// shared by two sessions of this process and by two processes; and the
// unlock thread giving back the operating-system lock of an idle table.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>

#include <unistd.h>

#include "ProcessTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformFile.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

TQlbTable* EngineTable(TQlbLocalSession& session, int32_t slot) {
  return dynamic_cast<TQlbTable*>(session.Relation(slot));
}

TQlbResult CreateTable(TQlbLocalSession& session, std::u16string_view name, const std::vector<TableColumn>& columns) {
  const std::vector<TQlbColumnInfo> infos = ColumnInfos(columns);
  return TQlbLocalSession::EngineTableCreator()(session, name, infos);
}

// Longer lock waits than the table tests': the other side gives its level
// back only when its unlock thread finds the table idle.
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

class SessionTableTest : public ::testing::Test {
 protected:
  std::string Location(DatabaseKind kind) { return DatabaseLocation(dir_.Path(), kind); }
  void Open(TQlbLocalSession& session, DatabaseKind kind) { OpenDatabaseAt(session, Location(kind)); }
  // Opens the item table "Orders" of the session: its slot.
  int16_t OpenOrders(TQlbLocalSession& session) {
    const int16_t slot = session.OpenTableByName(u"Orders", u"", 15, true, false);
    EXPECT_GT(slot, 0) << session.Services()->GetErrorText();
    return slot;
  }

  PatientLockWaits waits_;
  TempDir dir_;
};

class SessionTableKindTest : public SessionTableTest, public ::testing::WithParamInterface<DatabaseKind> {};

INSTANTIATE_TEST_SUITE_P(BothKinds, SessionTableKindTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         DatabaseKindName);

// ---------------------------------------------------------------------------
// Tables of a database.

TEST_P(SessionTableKindTest, CreatedTablesOpenIntoSlotsAndKeepTheirRecords) {
  {
    RegisteredSession session;
    Open(*session, GetParam());
    ASSERT_EQ(CreateTable(*session, u"Orders", ItemColumns()), 0) << session->Services()->GetErrorText();
    // The data file, the chain files its columns need and the RecordId index
    // are in the database; the creator leaves nothing open.
    for (const char* file : {"Orders.dat", "Orders.mmo", "Orders.blb", "Orders!sys_Inr.ind"}) {
      EXPECT_TRUE(session->TableFileExists(file)) << file;
    }
    EXPECT_EQ(session->HighestRelationSlot(), 0);

    const int16_t slot = OpenOrders(*session);
    ASSERT_GT(slot, 0);
    TQlbTable* table = EngineTable(*session, slot);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->GetLevel(), 5);
    EXPECT_EQ(session->RelationNumberByName("orders"), slot);
    EXPECT_EQ(session->RelationNumberByName("Orders.dat"), slot);
    EXPECT_EQ(session->RelationByName("ORDERS"), table);
    Items items(*table);
    for (int32_t i = 1; i <= 5; ++i) ASSERT_EQ(items.Append(Item(i)), 0) << session->Services()->GetErrorText();

    ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
    EXPECT_FALSE(session->RelationExists(slot));
    EXPECT_EQ(session->RelationNumberByName("Orders"), 0);

    const int16_t again = OpenOrders(*session);
    ASSERT_GT(again, 0);
    EXPECT_EQ(Items(*EngineTable(*session, again)).ReadAll(), ItemsUpTo(5));
  }
  // A new session over the closed database finds the same records.
  RegisteredSession later;
  Open(*later, GetParam());
  const int16_t slot = OpenOrders(*later);
  ASSERT_GT(slot, 0);
  TQlbTable& table = *EngineTable(*later, slot);
  EXPECT_EQ(Items(table).ReadAll(), ItemsUpTo(5));
  EXPECT_TRUE(IndexesMatchData(table));
}

TEST_P(SessionTableKindTest, CreatorRefusesAnExistingTableAndAnOpenName) {
  RegisteredSession session;
  Open(*session, GetParam());
  ASSERT_EQ(CreateTable(*session, u"Orders", ItemColumns()), 0);
  EXPECT_EQ(CreateTable(*session, u"Orders", ItemColumns()), -72);
  EXPECT_EQ(session->Services()->ErrorCode(), -72);

  ASSERT_GT(OpenOrders(*session), 0);
  // Another file of the same table name while that table is open.
  EXPECT_EQ(CreateTable(*session, u"orders.rel", ItemColumns()), -35);
  EXPECT_EQ(session->Services()->ErrorDetail(), "orders");
}

TEST_F(SessionTableTest, TableInADamagedContainerFailsToOpenNamingTheContainer) {
  const std::string container = Location(DatabaseKind::kContainer);
  {
    RegisteredSession maker;
    Open(*maker, DatabaseKind::kContainer);
    ASSERT_EQ(CreateTable(*maker, u"Orders", ItemColumns()), 0);
  }
  // The root directory is page 1, 109-byte entries: name at 0, first page at
  // 105. The data file's first page is set past the container's page count.
  std::string raw;
  {
    std::ifstream in(container, std::ios::binary);
    raw.assign(std::istreambuf_iterator<char>(in), {});
  }
  constexpr size_t kRoot = 8192;
  constexpr size_t kEntrySize = 109;
  const int32_t pageCount = TvrMemory::GetInteger(reinterpret_cast<const uint8_t*>(raw.data()), 12);
  size_t entry = kRoot;
  while (entry + kEntrySize <= 2 * kRoot && std::string(raw.c_str() + entry) != "Orders.dat") entry += kEntrySize;
  ASSERT_LT(entry + kEntrySize, 2 * kRoot);
  TvrMemory::PutInteger(reinterpret_cast<uint8_t*>(raw.data()), entry + 105, pageCount + 5);
  std::ofstream(container, std::ios::binary | std::ios::trunc) << raw;

  RegisteredSession session;
  Open(*session, DatabaseKind::kContainer);
  EXPECT_EQ(session->OpenTableByName(u"Orders", u"", 15, true, false), -kMsgFileNotFoundOrDenied);
  EXPECT_NE(session->Services()->GetErrorText().find(container), std::string::npos)
      << session->Services()->GetErrorText();
  EXPECT_EQ(session->HighestRelationSlot(), 0);
}

TEST_F(SessionTableTest, DamagedTableFailsToOpenAndTheLogNamesTheCheckThatFoundIt) {
  {
    RegisteredSession maker;
    Open(*maker, DatabaseKind::kDirectory);
    ASSERT_EQ(CreateTable(*maker, u"Orders", ItemColumns()), 0);
  }
  // Byte 6 of a level-5 data file is its protection kind, 1 to 6.
  const std::string data = Location(DatabaseKind::kDirectory) + "/Orders.dat";
  std::string raw;
  {
    std::ifstream in(data, std::ios::binary);
    raw.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(raw.size(), 6u);
  raw[6] = 9;
  std::ofstream(data, std::ios::binary | std::ios::trunc) << raw;

  RegisteredSession session;
  Open(*session, DatabaseKind::kDirectory);
  TQlbServices& services = *session->Services();
  services.SetLogDirectory(dir_.Path());
  ASSERT_EQ(services.SetLogLevel(2), 0);
  EXPECT_EQ(session->OpenTableByName(u"Orders", u"", 15, true, false), -kMsgUnknownTableVersion);
  EXPECT_EQ(services.GetErrorText(), FormatEngineMessage(kMsgUnknownTableVersion, ""));
  std::string log = services.LogFileName(1);
  std::replace(log.begin(), log.end(), '\\', '/');
  services.SetLogLevel(0);
  std::ifstream in(log, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const size_t error = text.find("Error 134");
  ASSERT_NE(error, std::string::npos) << text;
  EXPECT_NE(text.find("Damage", error), std::string::npos) << text;
  EXPECT_NE(text.find("found at QlbDataFile_open.cpp:", error), std::string::npos) << text;
}

TEST_F(SessionTableTest, CreatorChecksTheDescription) {
  RegisteredSession session;
  Open(*session, DatabaseKind::kDirectory);
  session->Services()->ClearError();
  EXPECT_EQ(CreateTable(*session, u"Empty", {}), -117);
  EXPECT_EQ(CreateTable(*session, u"Twice", {{"A", kColumnLongInt}, {"a", kColumnLongInt}}), -71);
  EXPECT_EQ(session->Services()->ErrorDetail(), "a");
  // A Relation column needs a RecordId column to link from.
  EXPECT_EQ(CreateTable(*session, u"Tagged", {{"Tags", kColumnRelation, 0, 0, "Tags"}}), -64);
  // A display definition is a column list of the script language. Until the
  // script language exists the creator refuses it.
  EXPECT_EQ(CreateTable(*session, u"Shown", {{"Id", kColumnRecordId, 1, 0, "Name"}, {"Name", kColumnString, 9}}),
            -135);
  for (const char* file : {"Empty.dat", "Twice.dat", "Tagged.dat", "Shown.dat"}) {
    EXPECT_FALSE(session->TableFileExists(file)) << file;
  }
  // Columns without a stored form add nothing; a table of only plain columns
  // has neither memo nor blob file.
  ASSERT_EQ(CreateTable(*session, u"Plain", {{"Line", kColumnHLine}, {"Qty", kColumnLongInt}}), 0);
  EXPECT_FALSE(session->TableFileExists("Plain.mmo"));
  EXPECT_FALSE(session->TableFileExists("Plain.blb"));
  const int16_t slot = session->OpenTableByName(u"Plain", u"", 15, true, false);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(session->Relation(slot)->GetColumnCount(), 1);
}

TEST_P(SessionTableKindTest, TemporaryTablesComeAndGoInThePrivateFolder) {
  RegisteredSession session;
  Open(*session, GetParam());
  const std::vector<TQlbColumnInfo> columns = ColumnInfos(ItemColumns());
  const int16_t slot = session->CreateTempTable("work", columns);
  ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
  const int16_t second = session->CreateTempTable("work", columns);
  ASSERT_GT(second, 0) << session->Services()->GetErrorText();
  TQlbTable* table = EngineTable(*session, slot);
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->TemporaryTable);
  EXPECT_TRUE(table->IsExclusive());
  EXPECT_EQ(table->LockFile(), nullptr);
  const std::string folder = platform::ToDiskPath(session->TempDirectory());
  EXPECT_EQ(table->TablePath.rfind(session->TempDirectory(), 0), 0u);
  EXPECT_NE(table->TablePath, EngineTable(*session, second)->TablePath);

  Items items(*table);
  for (int32_t i = 1; i <= 3; ++i) ASSERT_EQ(items.Append(Item(i)), 0) << session->Services()->GetErrorText();
  EXPECT_EQ(items.ReadAll(), ItemsUpTo(3));
  // Data, memo, blob and RecordId index of each table.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 8);

  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
  EXPECT_FALSE(session->RelationExists(slot));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 4);
  ASSERT_EQ(session->CloseDatabase(), 0);
  EXPECT_FALSE(fs::exists(folder));
}

// ---------------------------------------------------------------------------
// Sharing one container.

TEST_F(SessionTableTest, TwoSessionsOfOneProcessShareOneContainer) {
  RegisteredSession first;
  RegisteredSession second;
  Open(*first, DatabaseKind::kContainer);
  ASSERT_EQ(CreateTable(*first, u"Orders", ItemColumns()), 0);
  const int16_t firstSlot = OpenOrders(*first);
  ASSERT_GT(firstSlot, 0);
  TQlbTable& mine = *EngineTable(*first, firstSlot);
  ASSERT_EQ(Items(mine).Append(Item(1)), 0);

  // The second session waits for the first one's write level, which the
  // first session's unlock thread gives back.
  Open(*second, DatabaseKind::kContainer);
  const int16_t secondSlot = OpenOrders(*second);
  ASSERT_GT(secondSlot, 0);
  TQlbTable& theirs = *EngineTable(*second, secondSlot);
  EXPECT_EQ(Items(theirs).Read(1), Item(1));
  ASSERT_EQ(Items(theirs).Append(Item(2)), 0) << second->Services()->GetErrorText();

  // The first session sees the record at its next lock.
  ASSERT_EQ(mine.LockRead(), 0);
  EXPECT_EQ(mine.GetRecordCount(), 2);
  ASSERT_EQ(mine.UnlockRead(), 0);
  EXPECT_EQ(Items(mine).ReadAll(), ItemsUpTo(2));
  EXPECT_EQ(Items(theirs).ReadAll(), ItemsUpTo(2));
  EXPECT_TRUE(IndexesMatchData(mine));
  EXPECT_EQ(first->Services()->ErrorCode(), 0) << first->Services()->GetErrorText();
}

// The child is forked before the parent opens anything, so no thread of the
// parent runs at the fork; pipes order the steps.
using testing::Child;
using testing::Pipe;

TEST_F(SessionTableTest, TwoProcessesShareOneContainer) {
  const std::string container = Location(DatabaseKind::kContainer);
  {
    RegisteredSession maker;
    Open(*maker, DatabaseKind::kContainer);
    ASSERT_EQ(CreateTable(*maker, u"Orders", ItemColumns()), 0);
  }
  Pipe opened, go, written, done;
  Child child([&] {
    int code = 0;
    TQlbLocalSession session(TQlbEngine::Default());
    session.Connect(1);
    session.SetDatabasePath(container);
    if (session.OpenDatabase() != 0) code = 1;
    const int16_t slot = code == 0 ? session.OpenTableByName(u"Orders", u"", 15, true, false) : 0;
    if (code == 0 && slot <= 0) code = 2;
    opened.Send(code == 0 ? 'o' : 'x');
    if (code == 0 && go.Receive() != 'g') code = 3;
    TQlbTable* table = code == 0 ? EngineTable(session, slot) : nullptr;
    for (int32_t i = 2; code == 0 && i <= 4; ++i) {
      if (Items(*table).Append(Item(i)) != 0) code = 4;
    }
    written.Send(code == 0 ? 'w' : 'x');
    if (done.Receive() != 'd') code = code == 0 ? 5 : code;
    session.Disconnect();
    return code;
  });
  RegisteredSession session;
  Open(*session, DatabaseKind::kContainer);
  const int16_t slot = OpenOrders(*session);
  TQlbTable* table = slot > 0 ? EngineTable(*session, slot) : nullptr;
  const bool childOpened = opened.Receive() == 'o';
  EXPECT_TRUE(childOpened);
  if (table != nullptr && childOpened) {
    EXPECT_EQ(Items(*table).Append(Item(1)), 0);
    go.Send('g');
    EXPECT_EQ(written.Receive(), 'w');
    // The child's records, seen here while the child still has the table.
    EXPECT_EQ(Items(*table).ReadAll(), ItemsUpTo(4));
    EXPECT_TRUE(IndexesMatchData(*table));
  }
  done.Send('d');
  EXPECT_EQ(child.Wait(), 0);
}

// ---------------------------------------------------------------------------
// A program that ends with a session still registered.

constexpr const char* kExitDatabaseVariable = "QLB_EXIT_TEST_DATABASE";

// Run only as the fresh process of the test below (a process of its own, so
// that nothing an earlier test made decides the order of the process-wide
// objects): opens a table, writes a record and ends the program without
// closing anything. The exit code names the step that failed.
TEST(SessionExitChild, DISABLED_EndsTheProgramWithATableOpen) {
  const char* location = std::getenv(kExitDatabaseVariable);
  if (location == nullptr) GTEST_SKIP();
  std::unique_ptr<TQlbSession> made = std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
  const int32_t number = SessionList().Add(made);
  if (number < 1) std::exit(11);
  TQlbLocalSession& session = *FindLocalSession(TQlbEngine::Default(), number);
  if (session.Connect(static_cast<uint16_t>(number)) < 0) std::exit(12);
  session.SetDatabasePath(location);
  if (session.OpenDatabase() != 0) std::exit(13);
  if (CreateTable(session, u"Orders", ItemColumns()) != 0) std::exit(14);
  const int16_t slot = session.OpenTableByName(u"Orders", u"", 15, true, false);
  if (slot <= 0) std::exit(15);
  if (Items(*EngineTable(session, slot)).Append(Item(1)) != 0) std::exit(16);
  std::exit(0);  // the registry disconnects the session while the program ends
}

class SessionExitTest : public SessionTableKindTest {};

INSTANTIATE_TEST_SUITE_P(BothKinds, SessionExitTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         DatabaseKindName);

TEST_P(SessionExitTest, ProgramEndingWithARegisteredSessionExitsCleanlyAndKeepsItsRecord) {
  const std::string location = Location(GetParam());
  Child child([&] {
    ::setenv(kExitDatabaseVariable, location.c_str(), 1);
    // A sharded parent must not leave the child's one test to another shard.
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::execl("/proc/self/exe", "/proc/self/exe",
            "--gtest_filter=SessionExitChild.DISABLED_EndsTheProgramWithATableOpen",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_EQ(child.Wait(), 0);
  RegisteredSession later;
  Open(*later, GetParam());
  const int16_t slot = OpenOrders(*later);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(Items(*EngineTable(*later, slot)).ReadAll(), ItemsUpTo(1));
}

// ---------------------------------------------------------------------------
// The unlock thread on real tables.

// Waits (bounded) until the unlock thread has scanned `scans` more times.
void WaitForScans(TQlbLocalSession& session, uint64_t scans) {
  const uint64_t until = session.UnlockThread()->ScanCount() + scans;
  for (int i = 0; i < 4000 && session.UnlockThread()->ScanCount() < until; ++i) platform::SleepMs(1);
  ASSERT_GE(session.UnlockThread()->ScanCount(), until);
}

uint8_t LevelUnderMutex(TQlbTable& table) {
  table.EnterTableMutex();
  const uint8_t level = table.GetOsLockLevel();
  table.LeaveTableMutex();
  return level;
}

// The thread's scan count once the table's level is gone and a whole quiet
// window began after that: a scan stalled by a loaded machine, the one that
// lowers the level included, must not pass for a sleeping thread.
uint64_t ScanCountOnceAsleep(TQlbLocalSession& session, TQlbTable& table) {
  uint64_t asleep = session.UnlockThread()->ScanCount();
  bool lowered = false;
  for (int i = 0; i < 200; ++i) {
    platform::SleepMs(4 * TQlbUnlockThread::kScanIntervalMs);
    const uint64_t now = session.UnlockThread()->ScanCount();
    if (lowered && now == asleep) break;
    lowered = LevelUnderMutex(table) == 0;
    asleep = now;
  }
  return asleep;
}

TEST_F(SessionTableTest, UnlockThreadStartsAtTheFirstLockAndNotAfterTheClose) {
  RegisteredSession session;
  Open(*session, DatabaseKind::kDirectory);
  ASSERT_EQ(CreateTable(*session, u"Orders", ItemColumns()), 0);
  const int16_t slot = OpenOrders(*session);
  ASSERT_GT(slot, 0);
  EXPECT_FALSE(session->UnlockThreadRunning());
  ASSERT_EQ(Items(*EngineTable(*session, slot)).Append(Item(1)), 0);
  EXPECT_TRUE(session->UnlockThreadRunning());
  // Closing the table writes under its lock: the thread stays stopped.
  EXPECT_EQ(session->CloseDatabase(), 0);
  EXPECT_FALSE(session->UnlockThreadRunning());
}

TEST_F(SessionTableTest, UnlockThreadGivesAnIdleTablesLevelToAWaitingClient) {
  RegisteredSession session;
  Open(*session, DatabaseKind::kDirectory);
  ASSERT_EQ(CreateTable(*session, u"Orders", ItemColumns()), 0);
  const int16_t slot = OpenOrders(*session);
  ASSERT_GT(slot, 0);
  TQlbTable& table = *EngineTable(*session, slot);
  ASSERT_EQ(Items(table).Append(Item(1)), 0);
  session->Services()->ClearError();

  // Idle, but nobody waits: the write level stays, scan after scan.
  WaitForScans(*session, 4);
  EXPECT_EQ(table.GetOsLockLevel(), 2);
  EXPECT_TRUE(table.IsIdle());

  // Another client asks for the write level and gets it from the thread.
  OtherClient other(*session, table);
  std::future<bool> granted = std::async(std::launch::async, [&other] { return other.CanWrite(); });
  EXPECT_TRUE(granted.get());
  // The thread stores the lowered level under the table's mutex.
  EXPECT_EQ(LevelUnderMutex(table), 0);
  EXPECT_EQ(session->Services()->ErrorCode(), 0);

  // The record reached the disk before the level went.
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
  const int16_t again = OpenOrders(*session);
  ASSERT_GT(again, 0);
  EXPECT_EQ(Items(*EngineTable(*session, again)).ReadAll(), ItemsUpTo(1));
}

TEST_F(SessionTableTest, UnlockThreadSleepsWhileNoTableHoldsALockAndWakesAtTheNext) {
  RegisteredSession session;
  Open(*session, DatabaseKind::kDirectory);
  ASSERT_EQ(CreateTable(*session, u"Orders", ItemColumns()), 0);
  const int16_t slot = OpenOrders(*session);
  ASSERT_GT(slot, 0);
  TQlbTable& table = *EngineTable(*session, slot);
  ASSERT_EQ(Items(table).Append(Item(1)), 0);
  WaitForScans(*session, 2);

  // A waiting client takes the level away: from then on nothing is held.
  {
    OtherClient other(*session, table);
    std::future<bool> granted = std::async(std::launch::async, [&other] { return other.CanWrite(); });
    ASSERT_TRUE(granted.get());
  }
  ASSERT_EQ(LevelUnderMutex(table), 0);
  // The scan that lowered the level may still be counting; after it none.
  const uint64_t asleep = ScanCountOnceAsleep(*session, table);
  platform::SleepMs(8 * TQlbUnlockThread::kScanIntervalMs);
  EXPECT_EQ(session->UnlockThread()->ScanCount(), asleep);

  // The next lock wakes it, and it gives the level away again.
  ASSERT_EQ(Items(table).Append(Item(2)), 0);
  WaitForScans(*session, 2);
  OtherClient other(*session, table);
  std::future<bool> granted = std::async(std::launch::async, [&other] { return other.CanWrite(); });
  EXPECT_TRUE(granted.get());
  EXPECT_EQ(session->Services()->ErrorCode(), 0);
}

// Nobody waits: the idle table still gives its level back, and from then on
// the thread sleeps, on both kinds of database.
TEST_F(SessionTableTest, UnlockThreadSleepsOnceAnIdleTableGaveItsLevelBackUnasked) {
  for (DatabaseKind kind : {DatabaseKind::kDirectory, DatabaseKind::kContainer}) {
    SCOPED_TRACE(kind == DatabaseKind::kDirectory ? "directory" : "container");
    RegisteredSession session;
    Open(*session, kind);
    ASSERT_EQ(CreateTable(*session, u"Orders", ItemColumns()), 0);
    const int16_t slot = OpenOrders(*session);
    ASSERT_GT(slot, 0);
    TQlbTable& table = *EngineTable(*session, slot);
    ASSERT_EQ(Items(table).Append(Item(1)), 0);
    const uint64_t asleep = ScanCountOnceAsleep(*session, table);
    EXPECT_EQ(LevelUnderMutex(table), 0);
    platform::SleepMs(8 * TQlbUnlockThread::kScanIntervalMs);
    EXPECT_EQ(session->UnlockThread()->ScanCount(), asleep);
    EXPECT_EQ(session->Services()->ErrorCode(), 0);
    ASSERT_EQ(session->CloseDatabase(), 0);
  }
}

TEST_F(SessionTableTest, ClosingWhileTheUnlockThreadRunsIsClean) {
  RegisteredSession session;
  Open(*session, DatabaseKind::kDirectory);
  ASSERT_EQ(CreateTable(*session, u"Orders", ItemColumns()), 0);
  ASSERT_EQ(CreateTable(*session, u"Items", ItemColumns()), 0);
  ASSERT_EQ(session->CloseDatabase(), 0);
  for (int round = 0; round < 6; ++round) {
    Open(*session, DatabaseKind::kDirectory);
    const int16_t orders = OpenOrders(*session);
    const int16_t items = session->OpenTableByName(u"Items", u"", 15, true, false);
    ASSERT_GT(orders, 0);
    ASSERT_GT(items, 0);
    ASSERT_EQ(Items(*EngineTable(*session, orders)).Append(Item(round + 1)), 0);
    ASSERT_EQ(Items(*EngineTable(*session, items)).Append(Item(round + 1)), 0);
    // Sometimes after the thread released the tables, sometimes at once.
    if (round % 2 == 1) WaitForScans(*session, 3);
    ASSERT_EQ(session->CloseDatabase(), 0);
    EXPECT_FALSE(session->UnlockThreadRunning());
    EXPECT_EQ(session->HighestRelationSlot(), 0);
  }
  Open(*session, DatabaseKind::kDirectory);
  const int16_t orders = OpenOrders(*session);
  ASSERT_GT(orders, 0);
  EXPECT_EQ(Items(*EngineTable(*session, orders)).ReadAll(), ItemsUpTo(6));
}

}  // namespace
}  // namespace qlb
