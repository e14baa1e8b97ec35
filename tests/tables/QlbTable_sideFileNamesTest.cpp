// Names of a table's redo log and lock file in both kinds of database: beside
// a container they carry the container's name, so that containers sharing a
// folder neither lock each other's tables nor undo each other's changes.
#include <filesystem>

#include "ProcessTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/vrCompoundFile.h"
#include "platform/PlatformFile.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

class SideFileNamesTest : public ::testing::Test {
 protected:
  std::string At(const std::string& leaf) const { return dir_.Path() + "/" + leaf; }

  // Opens the database at `location` (made when missing: a container when
  // `container`, else a folder) in `session`.
  void OpenDatabase(RegisteredSession& session, const std::string& location, bool container) {
    if (container) {
      if (!fs::exists(location)) {
        ASSERT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(location));
      }
    } else {
      fs::create_directories(location);
    }
    session->SetDatabasePath(location);
    ASSERT_EQ(session->OpenDatabase(), 0) << Error(session);
  }
  // Makes table Items with three items and opens it: its slot.
  int16_t AddItems(RegisteredSession& session) {
    const std::vector<TQlbColumnInfo> columns = ColumnInfos(ItemColumns());
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session, u"Items", columns), 0) << Error(session);
    const int16_t slot = OpenItems(session);
    for (int32_t i = 1; i <= 3; ++i) EXPECT_EQ(Items(Table(session, slot)).Append(Item(i)), 0) << Error(session);
    return slot;
  }
  static int16_t OpenItems(RegisteredSession& session) {
    const int16_t slot = session->OpenTableByName(u"Items", u"", 15, true, false);
    EXPECT_GT(slot, 0) << Error(session);
    return slot;
  }
  static TQlbTable& Table(RegisteredSession& session, int16_t slot) {
    return dynamic_cast<TQlbTable&>(*session->Relation(slot));
  }
  static std::string Error(RegisteredSession& session) { return session->Services()->GetErrorText(); }
  // Appends item 4 and rewrites record 1 as item 11.
  static void Change(RegisteredSession& session, int16_t slot) {
    Items items(Table(session, slot));
    ASSERT_EQ(items.Append(Item(4)), 0) << Error(session);
    ASSERT_EQ(items.Modify(1, Item(11)), 0) << Error(session);
  }
  static bool InContainer(RegisteredSession& session, const std::string& name) {
    return session->Services()->DatabaseFileSystem()->FileExists(name);
  }

  ShortLockWaits waits_;
  TempDir dir_;
};

// The base name, and where the lock file and the log of a running
// transaction are found: the log lives with the data file (inside a
// container), the lock file in the side-file directory (beside it).
struct NameCase {
  bool Container;
  const char* Location;   // below the test folder
  const char* BaseName;   // of a container: exactly; of a folder: its end
  const char* LockFile;   // below the test folder
  const char* Log;        // inside the container, or below the test folder
};

TEST_F(SideFileNamesTest, BaseNameFollowsTheKindOfDatabase) {
  const NameCase cases[] = {
      {true, "Kestrix.qlbd", "Kestrix!Items", "Kestrix!Items.net", "Kestrix!Items.tra"},
      // Only the last extension goes.
      {true, "Kes.trix.v2.qlbd", "Kes.trix.v2!Items", "Kes.trix.v2!Items.net", "Kes.trix.v2!Items.tra"},
      {true, "Kestrix", "Kestrix!Items", "Kestrix!Items.net", "Kestrix!Items.tra"},
      {false, "shop", "/shop/Items", "shop/Items.net", "shop/Items.tra"},
      {false, "shop.v2", "/shop.v2/Items", "shop.v2/Items.net", "shop.v2/Items.tra"},
  };
  const std::string folder = fs::path(dir_.Path()).filename().string();
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.Location);
    RegisteredSession session;
    OpenDatabase(session, At(c.Location), c.Container);
    const int16_t slot = AddItems(session);
    TQlbTable& table = Table(session, slot);

    const std::string base = table.SideFileBaseName();
    if (c.Container) {
      EXPECT_EQ(base, c.BaseName);
    } else {
      EXPECT_TRUE(platform::ToDiskPath(base).ends_with(c.BaseName)) << base;
    }
    EXPECT_TRUE(fs::exists(At(c.LockFile)));
    EXPECT_FALSE(fs::exists(At(folder + "!Items.net")));  // never after the folder

    ASSERT_EQ(session->StartTransaction(), 0);
    Change(session, slot);
    if (c.Container) {
      EXPECT_TRUE(InContainer(session, c.Log));
      EXPECT_FALSE(fs::exists(At(c.Log)));
    } else {
      EXPECT_TRUE(fs::exists(At(c.Log)));
    }
    ASSERT_EQ(session->EndTransaction(true), 0) << Error(session);
    EXPECT_FALSE(c.Container ? InContainer(session, c.Log) : fs::exists(At(c.Log)));
  }
}

TEST_F(SideFileNamesTest, SameNamedTablesOfTwoContainersInOneFolderAreWrittenAtOnce) {
  RegisteredSession a;
  RegisteredSession b;
  OpenDatabase(a, At("A.qlbd"), true);
  OpenDatabase(b, At("B.qlbd"), true);
  const int16_t slotA = AddItems(a);
  const int16_t slotB = AddItems(b);

  // Each transaction keeps its table's write level until it ends.
  ASSERT_EQ(a->StartTransaction(), 0);
  Change(a, slotA);
  ASSERT_EQ(Table(a, slotA).GetWriteLockCount(), 1);
  {
    ImpatientLockWaits impatient;
    ASSERT_EQ(b->StartTransaction(), 0);
    Change(b, slotB);
    EXPECT_EQ(Table(b, slotB).GetWriteLockCount(), 1);
    // Each lock file still refuses another writer of its own table.
    EXPECT_FALSE(OtherClient(*a, Table(a, slotA)).CanWrite());
    EXPECT_FALSE(OtherClient(*b, Table(b, slotB)).CanWrite());
  }
  EXPECT_TRUE(fs::exists(At("A!Items.net")));
  EXPECT_TRUE(fs::exists(At("B!Items.net")));
  ASSERT_EQ(a->EndTransaction(true), 0) << Error(a);
  ASSERT_EQ(b->EndTransaction(false), 0) << Error(b);

  std::vector<ItemModel> changed = ItemsUpTo(4);
  changed[0] = Item(11);
  EXPECT_EQ(Items(Table(a, slotA)).ReadAll(), changed);
  EXPECT_EQ(Items(Table(b, slotB)).ReadAll(), ItemsUpTo(3));
}

TEST_F(SideFileNamesTest, WriterInAnotherProcessDoesNotLockTheOtherContainersTable) {
  for (const char* name : {"A.qlbd", "B.qlbd"}) {
    RegisteredSession maker;
    OpenDatabase(maker, At(name), true);
    AddItems(maker);
    ASSERT_EQ(maker->CloseDatabase(), 0);
  }

  // The child holds A's Items in a running transaction.
  Pipe ready;
  Pipe done;
  Child child([&] {
    RegisteredSession writer;
    writer->SetDatabasePath(At("A.qlbd"));
    if (writer->OpenDatabase() != 0) return 1;
    const int16_t slot = writer->OpenTableByName(u"Items", u"", 15, true, false);
    if (slot <= 0 || writer->StartTransaction() != 0) return 2;
    if (Items(Table(writer, slot)).Append(Item(4)) != 0) return 3;
    ready.Send('w');
    if (done.Receive() != 'd') return 4;
    return writer->EndTransaction(true) == 0 ? 0 : 5;
  });
  ASSERT_EQ(ready.Receive(), 'w');

  RegisteredSession session;
  OpenDatabase(session, At("B.qlbd"), true);
  const int16_t slot = OpenItems(session);
  {
    ImpatientLockWaits impatient;
    ASSERT_EQ(session->StartTransaction(), 0);
    EXPECT_EQ(Items(Table(session, slot)).Append(Item(5)), 0) << Error(session);
    EXPECT_EQ(session->EndTransaction(true), 0) << Error(session);
  }
  done.Send('d');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(Items(Table(session, slot)).ReadAll().size(), 4u);
}

TEST_F(SideFileNamesTest, LeftLogIsUndoneByItsContainerAndNotByACopy) {
  // A session that closes its database in the middle of a transaction leaves
  // the log, as a writer that died would.
  {
    RegisteredSession writer;
    OpenDatabase(writer, At("A.qlbd"), true);
    const int16_t slot = AddItems(writer);
    ASSERT_EQ(writer->StartTransaction(), 0);
    Change(writer, slot);
    ASSERT_EQ(writer->CloseDatabase(), 0) << Error(writer);
  }
  ASSERT_TRUE(fs::copy_file(At("A.qlbd"), At("B.qlbd")));

  // The copy's tables are its own: A's log is nobody's log there.
  std::vector<ItemModel> leftByTheWriter = ItemsUpTo(4);
  leftByTheWriter[0] = Item(11);
  {
    RegisteredSession copy;
    OpenDatabase(copy, At("B.qlbd"), true);
    ASSERT_TRUE(InContainer(copy, "A!Items.tra"));
    const int16_t slot = OpenItems(copy);
    EXPECT_EQ(Items(Table(copy, slot)).ReadAll(), leftByTheWriter);
    EXPECT_TRUE(InContainer(copy, "A!Items.tra"));
    EXPECT_FALSE(InContainer(copy, "B!Items.tra"));
  }

  RegisteredSession original;
  OpenDatabase(original, At("A.qlbd"), true);
  const int16_t slot = OpenItems(original);
  EXPECT_EQ(Items(Table(original, slot)).ReadAll(), ItemsUpTo(3));
  EXPECT_TRUE(IndexesMatchData(Table(original, slot)));
  EXPECT_FALSE(InContainer(original, "A!Items.tra"));
}

}  // namespace
}  // namespace qlb
