// The lock files of a table closed while its session keeps the database open:
// made once and kept until the database closes, holding nothing for the
// closed table, so that another process neither waits for it nor is misled
// by it; and the kept files of a table whose last client elsewhere deleted
// them, made again at the next open.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "TableTestSupport.h"
#include "TestTempDir.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

TQlbResult CreateOrders(TQlbLocalSession& session) {
  return TQlbLocalSession::EngineTableCreator()(session, u"Orders", ColumnInfos(ItemColumns()));
}

int16_t OpenOrders(TQlbLocalSession& session) {
  return session.OpenTableByName(u"Orders", u"", 15, true, false);
}

TQlbTable* EngineTable(TQlbLocalSession& session, int32_t slot) {
  return dynamic_cast<TQlbTable*>(session.Relation(slot));
}

// The lock and move files of the order table: beside the container, or in
// the directory database.
struct TLockFiles {
  std::string Lock;
  std::string Move;
  // The move file comes with the first move: only the lock file is sure.
  bool Exist() const { return fs::exists(Lock); }
  bool Gone() const { return !fs::exists(Lock) && !fs::exists(Move); }
};

TLockFiles OrderLockFiles(const std::string& folder, DatabaseKind kind) {
  const std::string base = kind == DatabaseKind::kDirectory ? folder + "/db/Orders" : folder + "/shop!Orders";
  return {base + ".net", base + ".mov"};
}

// The lock file's header and its entries in use, read from the file's bytes.
struct TStored {
  TQlbLockHeader Header;
  int32_t EntriesInUse = 0;
  int32_t EntriesHolding = 0;  // a level held or wanted, or a record marked
};

TStored ReadStored(const TLockFiles& files) {
  std::ifstream in(files.Lock, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TStored stored;
  if (bytes.size() < static_cast<size_t>(TQlbLockHeader::kSize)) {
    ADD_FAILURE() << "no header in " << files.Lock;
    return stored;
  }
  stored.Header = TQlbLockHeader::Decode(bytes.data());
  for (int32_t slot = 0; slot < stored.Header.EntrySlots; ++slot) {
    const auto offset = static_cast<size_t>(LockSlotOffset(slot));
    if (offset + TQlbLockEntry::kStoredSize > bytes.size()) break;
    const TQlbLockEntry entry = TQlbLockEntry::Decode(bytes.data() + offset);
    if (entry.OwnerId != 0) ++stored.EntriesInUse;
    if (entry.Held != 0 || entry.Wanted != 0 || entry.Record != 0) ++stored.EntriesHolding;
  }
  return stored;
}

uint64_t InodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

class KeptLockFilesTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  KeptLockFilesTest() : location_(DatabaseLocation(dir_.Path(), GetParam())), files_(OrderLockFiles(dir_.Path(), GetParam())) {}

  TempDir dir_;
  std::string location_;
  TLockFiles files_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, KeptLockFilesTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

TEST_P(KeptLockFilesTest, AClosedTableKeepsItsFilesHoldingNothingUntilTheDatabaseCloses) {
  RegisteredSession session;
  OpenDatabaseAt(*session, location_);
  ASSERT_EQ(CreateOrders(*session), 0) << session->Services()->GetErrorText();
  int16_t slot = OpenOrders(*session);
  ASSERT_GT(slot, 0);
  ASSERT_EQ(Items(*EngineTable(*session, slot)).Append(Item(1)), 0);
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);

  ASSERT_TRUE(files_.Exist());
  const TStored closed = ReadStored(files_);
  EXPECT_EQ(closed.Header.ActiveClients, 0);
  EXPECT_EQ(closed.Header.State, 0);
  EXPECT_EQ(closed.Header.Waiting, 0);
  EXPECT_EQ(closed.EntriesInUse, 0);
  EXPECT_EQ(closed.EntriesHolding, 0);

  // Opened again, the table registers in the same files.
  const uint64_t inode = InodeOf(files_.Lock);
  slot = OpenOrders(*session);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(InodeOf(files_.Lock), inode);
  EXPECT_EQ(ReadStored(files_).EntriesInUse, 1);
  EXPECT_EQ(EngineTable(*session, slot)->GetLockFileStatus(), 1);
  EXPECT_EQ(Items(*EngineTable(*session, slot)).ReadAll(), ItemsUpTo(1));
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);

  ASSERT_EQ(session->CloseDatabase(), 0);
  EXPECT_TRUE(files_.Gone());
}

TEST_P(KeptLockFilesTest, FilesDeletedByAnotherLastClientAreMadeAgain) {
  RegisteredSession session;
  OpenDatabaseAt(*session, location_);
  ASSERT_EQ(CreateOrders(*session), 0);
  int16_t slot = OpenOrders(*session);
  ASSERT_GT(slot, 0);
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
  ASSERT_TRUE(files_.Exist());

  // Another session of this process opens and closes the table as its last
  // client: its close deletes the files the first session keeps.
  {
    RegisteredSession other;
    OpenDatabaseAt(*other, location_);
    const int16_t otherSlot = OpenOrders(*other);
    ASSERT_GT(otherSlot, 0);
    EXPECT_EQ(EngineTable(*other, otherSlot)->GetLockFileStatus(), 1);
    ASSERT_EQ(Items(*EngineTable(*other, otherSlot)).Append(Item(1)), 0);
  }
  EXPECT_TRUE(files_.Gone());

  slot = OpenOrders(*session);
  ASSERT_GT(slot, 0);
  EXPECT_TRUE(files_.Exist());
  TQlbTable& table = *EngineTable(*session, slot);
  EXPECT_EQ(table.GetLockFileStatus(), 1);
  EXPECT_EQ(ReadStored(files_).Header.ActiveClients, 1);
  EXPECT_EQ(Items(table).ReadAll(), ItemsUpTo(1));
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
  ASSERT_EQ(session->CloseDatabase(), 0);
  EXPECT_TRUE(files_.Gone());
}

// The child is forked before the parent opens anything; pipes order the steps.
TEST_P(KeptLockFilesTest, AnotherProcessIsNeitherBlockedNorMisledByAClosedKeptTable) {
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, location_);
    ASSERT_EQ(CreateOrders(*maker), 0);
  }
  const TLockFiles files = files_;
  const std::string location = location_;
  Pipe kept, written, reopened, done;
  Child child([&] {
    if (kept.Receive() != 'k') return 1;
    TQlbLocalSession session(TQlbEngine::Default());
    session.Connect(1);
    session.SetDatabasePath(location);
    if (session.OpenDatabase() != 0) return 2;
    const int16_t slot = OpenOrders(session);
    if (slot <= 0) return 3;
    TQlbTable& table = *EngineTable(session, slot);
    // The parent's closed table holds nothing: this client is alone and
    // takes the whole table at once.
    if (table.GetLockFileStatus() != 1) return 4;
    if (table.EnterTableLock() != 0) return 5;
    for (int32_t i = 2; i <= 3; ++i) {
      if (Items(table).Append(Item(i)) != 0) return 6;
    }
    if (table.LeaveTableLock() != 0) return 7;
    written.Send('w');
    if (reopened.Receive() != 'r') return 8;
    // The parent closed its table again: alone once more.
    if (table.GetLockFileStatus() != 1) return 9;
    if (table.EnterTableLock() != 0) return 10;
    if (table.LeaveTableLock() != 0) return 11;
    if (Items(table).ReadAll() != ItemsUpTo(3)) return 12;
    session.Disconnect();
    // The last client deletes the files the parent keeps.
    if (!files.Gone()) return 13;
    done.Send('d');
    return 0;
  });

  RegisteredSession session;
  OpenDatabaseAt(*session, location_);
  int16_t slot = OpenOrders(*session);
  ASSERT_GT(slot, 0);
  ASSERT_EQ(Items(*EngineTable(*session, slot)).Append(Item(1)), 0);
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
  ASSERT_TRUE(files_.Exist());
  kept.Send('k');
  ASSERT_EQ(written.Receive(), 'w');

  // Opened again beside the child: both are clients of the one file, and
  // the child's records are seen.
  slot = OpenOrders(*session);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(EngineTable(*session, slot)->GetLockFileStatus(), 2);
  EXPECT_EQ(Items(*EngineTable(*session, slot)).ReadAll(), ItemsUpTo(3));
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
  reopened.Send('r');
  EXPECT_EQ(done.Receive(), 'd');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(files_.Gone());

  // The kept handles lead nowhere now: the next open makes the files again.
  slot = OpenOrders(*session);
  ASSERT_GT(slot, 0);
  EXPECT_TRUE(files_.Exist());
  TQlbTable& table = *EngineTable(*session, slot);
  EXPECT_EQ(table.GetLockFileStatus(), 1);
  ASSERT_EQ(Items(table).Append(Item(4)), 0);
  EXPECT_EQ(Items(table).ReadAll(), ItemsUpTo(4));
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
  ASSERT_EQ(session->CloseDatabase(), 0);
  EXPECT_TRUE(files_.Gone());
}

}  // namespace
}  // namespace qlb
