// Dropping, deleting, renaming and altering tables of a local session, on
// real engine tables in a directory database and in a single-file container:
// which files go, which relation tables go with them, the refusals (not
// exclusive, read-only session, running transaction), and an alteration
// that, whatever step fails, leaves the table open with every record.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "SystemTablesTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbPageMan.h"
#include "foundation/QlbSession.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

// kExclusive is kShared plus the bit 0x0100. DeleteTable refuses a table opened without that bit,
// while the tests of DropTable, RenameTable and AlterTable run on tables opened with kShared.
constexpr uint16_t kExclusive = 0x010F;
constexpr uint16_t kShared = 0x000F;

// The test compiler with the "$" that marks columns in index texts.
class ColumnTextCoder : public TestCoder {
 public:
  using TestCoder::TestCoder;
  // The text arrives as a view, so it is copied before the marks are erased. Every "$" goes,
  // wherever it stands: "$Name" reaches the base compiler as "Name", and a text without marks
  // passes unchanged.
  TQlbResult CompileIndexDescription(std::string_view text, uint16_t tableSlot,
                                     std::span<uint8_t, kIndexFieldsBytes> list) override {
    std::string plain(text);
    std::erase(plain, '$');
    return TestCoder::CompileIndexDescription(plain, tableSlot, list);
  }
};

// Operating-system files whose deletion or renaming fails for names that
// end in a given text, and one operation of a kind that fails once.
class FileFaults : public FaultyFileSystem {
 public:
  // kNone stands for "nothing armed". No file operation asks for it, so storing it in once_
  // switches the single fault off.
  enum class Op { kNone, kCreate, kRead, kWrite, kRename };
  // Unlike the armed fault, this one stays in force for each deletion until it is changed. It is
  // compared with the end of the name, so "Orders.mmo" also covers "~Orders.mmo". While it is
  // empty, deletions go through.
  std::string FailDeletesOf;

  // The armed fault is read by whichever thread does the file operation
  // (the unlock thread's flush too): it is kept under a lock.
  void FailOnce(Op op, std::string suffix) {
    // Arming replaces a fault that is still waiting and clears the fired mark. A test must
    // therefore read Fired() before it calls FailOnce again, even when that call is only meant to
    // disarm.
    std::lock_guard lock(onceMutex_);
    once_ = op;
    onceSuffix_ = std::move(suffix);
    fired_ = false;
  }
  bool Fired() const {
    std::lock_guard lock(onceMutex_);
    return fired_;
  }

  // A hit returns before the base class is reached, so no file comes into being. The caller sees
  // the handle -1 and the last error 5.
  int32_t FileCreate(const std::string& name) override {
    if (Once(Op::kCreate, name)) {
      SetLastError(5);
      return -1;
    }
    return FaultyFileSystem::FileCreate(name);
  }
  // Reads and writes carry a handle and not a name, so NameOf supplies the name that is compared
  // with the armed suffix. On a hit the buffer is left as it was.
  int64_t FileRead(int32_t handle, void* buffer, int64_t count, int64_t offset) override {
    if (Once(Op::kRead, NameOf(handle))) {
      SetLastError(5);
      return -1;
    }
    return FaultyFileSystem::FileRead(handle, buffer, count, offset);
  }
  // On a hit nothing is written, not even a part of the buffer, so the file keeps the content it
  // had before the call.
  int64_t FileWrite(int32_t handle, const void* buffer, int64_t count, int64_t offset) override {
    if (Once(Op::kWrite, NameOf(handle))) {
      SetLastError(5);
      return -1;
    }
    return FaultyFileSystem::FileWrite(handle, buffer, count, offset);
  }
  // The name is checked first, so a refused deletion does not reach the base class and the file
  // stays on disk.
  bool DeleteFile(const std::string& name) override {
    return !EndsWith(name, FailDeletesOf) && FaultyFileSystem::DeleteFile(name);
  }
  // The fault is matched against the old name, never the new one. To stop a file from being moved
  // aside, a test names the file as it is before the move, such as "Orders.blb".
  bool RenameFile(const std::string& oldName, const std::string& newName) override {
    return !Once(Op::kRename, oldName) && FaultyFileSystem::RenameFile(oldName, newName);
  }

 private:
  // An empty suffix matches no name, although by plain string rules it would match each one. This
  // keeps the default FailDeletesOf and a disarmed fault without effect.
  static bool EndsWith(const std::string& name, const std::string& suffix) {
    return !suffix.empty() && name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  // The test and the disarming happen under one lock, so two threads doing matching operations at
  // the same time cannot both take the fault. The lock is released on return, before the caller
  // goes on to the base class.
  bool Once(Op op, const std::string& name) {
    std::lock_guard lock(onceMutex_);
    if (once_ != op || !EndsWith(name, onceSuffix_)) return false;
    once_ = Op::kNone;
    fired_ = true;
    return true;
  }
  // Mutable, so that the const Fired() can lock it.
  mutable std::mutex onceMutex_;
  Op once_ = Op::kNone;
  std::string onceSuffix_;
  bool fired_ = false;
};

// A column of the altered table: its description and the old column it
// takes its values from (0 for a new one).
TQlbColumnInfo AlterColumn(const TableColumn& column, uint16_t from) {
  // ColumnInfos works on a list, so the single column is wrapped in one and the first entry copied
  // out. The number it carries is then overwritten with the source column, because an alteration
  // reads ColumnNumber as "take the values from here".
  TQlbColumnInfo info = ColumnInfos({column}).front();
  info.ColumnNumber = from;
  return info;
}

// Gives null when the slot's relation is not an engine table, for instance a MemoryRelation.
// Callers that dereference the result at once rely on having checked the slot number before.
TQlbTable* EngineTable(TQlbLocalSession& session, int32_t slot) {
  return dynamic_cast<TQlbTable*>(session.Relation(slot));
}

// The fixture for tests that change table files. OpenDatabase has to run first: it sets the kind,
// the location and the fault-injecting file system that the other helpers and the tests use.
// Tables are then made with MakeTable, or with MakeItems when records and an index are wanted, and
// ExpectNoLeftovers looks for files that an operation failed to tidy away.
class TableChangeTest : public ::testing::Test {
 protected:
  void OpenDatabase(DatabaseKind kind) {
    // The kind and location are kept because ExpectNoLeftovers scans the folder of a directory
    // database, and some tests open the same place again with a second session.
    kind_ = kind;
    location_ = DatabaseLocation(dir_.Path(), kind);
    OpenDatabaseAt(*session_, location_);
    TQlbServices& services = *session_->Services();
    services.SetCoder(std::make_unique<ColumnTextCoder>(session_.Number()));
    // Tables of a directory database live on the operating-system file
    // system: it is swapped for one whose faults the tests arm.
    PageManager().RemoveFileSystem(services.OSFileSystem());
    // The plain pointer is taken before the move, since the services own the object afterwards.
    // The page manager is told of the old file system's removal before the services replace it,
    // and of the new one only once it is in place. No table has been opened by the fixture at this
    // point, so none still refers to the old one.
    auto faults = std::make_unique<FileFaults>();
    faults_ = faults.get();
    services.SetOSFileSystem(std::move(faults));
    PageManager().AddFileSystem(faults_);
  }

  // Makes the files of a table at a level; nothing stays open.
  void MakeTable(std::string_view name, int32_t level, const std::vector<TableColumn>& columns) {
    // The table is built with a local object that goes away at the end of the function, so it
    // takes no slot in the session. A test that wants to use the table must open it afterwards.
    TQlbServices* services = session_->Services();
    std::u16string path;
    session_->ResolveTablePath(AnsiToWide(name), path);
    TQlbTable table(services);
    table.TablePath = WideToAnsi(path);
    // The folder part includes the separator: "/tmp/db/Orders" is cut to "/tmp/db/". If the path
    // has no separator, npos + 1 wraps to 0 and the folder text is empty.
    const size_t cut = table.TablePath.find_last_of("\\/");
    table.CreateFileObjects(services->GetFileSystem(table.TablePath.substr(0, cut + 1)), level);
    TQlbDataFile1& data = *table.DataFile();
    data.SetRecordLimit(1000000);
    data.SetProtectionKind(kProtectNone);
    // The columns have to be described before CreateFiles writes them out. A failing ASSERT leaves
    // only this helper, not the test, so the caller notices through the open that follows.
    for (const TableColumn& c : columns) {
      ASSERT_EQ(data.AddColumn(c.Name, c.Type, c.Size, c.Flags, c.Text, u""), 0) << c.Name;
    }
    // One empty list serves for both arguments: the table starts with no definitions of either
    // kind, and user indexes are added later through CreateIndex.
    TQlbNamedDefs none;
    ASSERT_EQ(table.CreateFiles(&none, &none), 0) << Error();
  }

  // A failed open is reported but the value is still returned, so callers check that the slot is
  // above 0 before they use it.
  int16_t Open(std::u16string_view name, uint16_t flags = kExclusive) {
    const int16_t slot = session_->OpenRelation(name, u"", flags, true, 0, false, true);
    EXPECT_GT(slot, 0) << Error();
    return slot;
  }

  // An item table with `count` items and a user index over the name.
  int16_t MakeItems(std::string_view name, int32_t level, int32_t count, uint16_t flags = kExclusive) {
    // The records are appended before the index is created, so the index has to be built from
    // existing data and not filled append by append.
    MakeTable(name, level, ItemColumns());
    const int16_t slot = Open(AnsiToWide(name), flags);
    // Without this return a failed open would lead to a null table being dereferenced two lines
    // further down.
    if (slot <= 0) return slot;
    TQlbTable& table = *EngineTable(*session_, slot);
    Items items(table);
    for (int32_t i = 1; i <= count; ++i) EXPECT_EQ(items.Append(Item(i)), 0) << Error();
    TQlbRelation& relation = table;
    // The last argument is false because the item names repeat, so a unique index over them would
    // not hold the records. Success is any value from 0 up, which IndexNoByName also uses for an
    // index it finds.
    EXPECT_GE(relation.CreateIndex("ByName", "Name", {}, count, false), 0) << Error();
    return slot;
  }

  // No work table and no file set aside is left in the database folder.
  void ExpectNoLeftovers() {
    // These names are asked of the session, which works for both kinds of database. The folder
    // scan below goes further but needs real files.
    for (const char* file : {"~Orders.dat", "~Orders.mmo", "Orders.dat~", "Orders.mmo~", "Orders.blb~"}) {
      EXPECT_FALSE(session_->TableFileExists(file)) << file;
    }
    // A container keeps its tables inside one file, so there is no folder listing that could show
    // them.
    if (kind_ != DatabaseKind::kDirectory) return;
    // The scan catches names the fixed list does not have: a leading "~" marks files of the work
    // table, a trailing "~" files moved aside, and ".$$i" new index files of a level below 4 that
    // did not get their final name.
    for (const auto& entry : fs::directory_iterator(location_)) {
      const std::string file = entry.path().filename().string();
      EXPECT_NE(file.front(), '~') << file;
      EXPECT_NE(file.back(), '~') << file;
      EXPECT_FALSE(file.ends_with(".$$i")) << file;
    }
  }

  bool Exists(const std::string& file) const { return session_->TableFileExists(file); }
  std::string Error() const { return session_->Services()->GetErrorText(); }
  int16_t ErrorCode() const { return session_->Services()->ErrorCode(); }

  // The order of these members matters at the end of a test: they are destroyed from the last to
  // the first, so the session is gone before its folder is removed.
  TempDir dir_;
  RegisteredSession session_;
  DatabaseKind kind_ = DatabaseKind::kDirectory;
  std::string location_;
  // Not owned: the session's services hold the object. It is null until OpenDatabase has run, so
  // faults can be armed only after that.
  FileFaults* faults_ = nullptr;
};

// Runs a test once on a directory database and once on a container. Tests that touch files with
// fs:: calls or arm faults stay on the plain fixture, with a directory database.
class TableChangeKindTest : public TableChangeTest, public ::testing::WithParamInterface<DatabaseKind> {};

INSTANTIATE_TEST_SUITE_P(BothKinds, TableChangeKindTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

// ---------------------------------------------------------------------------
// Deleting.

TEST_P(TableChangeKindTest, DeleteTableRemovesEveryFileOfTheTable) {
  struct Case {
    int32_t Level;
    std::vector<std::string> Files;
  };
  // The file names of indexes depend on the level: at level 5 the table name is put in front, as
  // in "Orders!ByName.ind", while at level 3 the index name stands alone, as in "ByName.ind".
  const std::vector<Case> cases = {
      {5, {"Orders.dat", "Orders.mmo", "Orders.blb", "Orders!sys_Inr.ind", "Orders!ByName.ind"}},
      {3, {"Orders.dat", "Orders.mmo", "Orders.blb", "ByName.ind"}},
  };
  OpenDatabase(GetParam());
  // Both levels use the name "Orders" in the same database, so the second round also depends on
  // the first having removed its files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Level);
    const int16_t slot = MakeItems("Orders", c.Level, 3);
    ASSERT_GT(slot, 0);
    // The files are checked before the deletion too. Otherwise a misspelt name in the list would
    // pass the check for absence below.
    for (const std::string& file : c.Files) ASSERT_TRUE(Exists(file)) << file;
    EXPECT_EQ(session_->DeleteTable(slot, 0, {}, 0, true), 0) << Error();
    for (const std::string& file : c.Files) EXPECT_FALSE(Exists(file)) << file;
    EXPECT_FALSE(session_->RelationExists(slot));
  }
}

// With false as the last argument the files are deleted and the table is closed, but the relation
// object stays in its slot. The slot is asserted first because the next check asks that relation
// whether it is open.
TEST_F(TableChangeTest, DeleteTableKeepsTheSlotWhenAsked) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t slot = MakeItems("Orders", 5, 2);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(session_->DeleteTable(slot, 0, {}, 0, false), 0) << Error();
  ASSERT_TRUE(session_->RelationExists(slot));
  EXPECT_FALSE(session_->IsRelationOpen(slot));
  EXPECT_FALSE(Exists("Orders.dat"));
}

// These two refusals come back only as the return value and leave ErrorCode() at 0. The refusals
// for a running transaction and a read-only session, tested further down, are recorded as well.
TEST_F(TableChangeTest, DeleteTableRefusesWithoutRecordingAnything) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t shared = MakeItems("Orders", 5, 2, kShared);
  ASSERT_GT(shared, 0);
  struct Case {
    const char* What;
    int32_t Slot;
    TQlbResult Expected;
  };
  // Slot 200 has no relation. The second case has one, opened with kShared, which is not enough
  // for DeleteTable. The mode is 1 in both, so a refusal must also come before relation tables are
  // touched.
  for (const Case& c : {Case{"empty slot", 200, -kMsgFileNotDeleted}, Case{"shared table", shared, -kMsgTableInUse}}) {
    session_->Services()->ClearError();
    EXPECT_EQ(session_->DeleteTable(c.Slot, 1, {}, 0, true), c.Expected) << c.What;
    EXPECT_EQ(ErrorCode(), 0) << c.What;
  }
  EXPECT_TRUE(session_->IsRelationOpen(shared));
  EXPECT_TRUE(Exists("Orders.dat"));
}

TEST_F(TableChangeTest, AFileThatCannotBeDeletedGives155AndTheOthersStillGo) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t slot = MakeItems("Orders", 5, 2);
  ASSERT_GT(slot, 0);
  // The fault stays armed during the whole deletion, so trying the memo file again would not help
  // either. The files around it in the list show that one failure does not end the loop over the
  // files.
  faults_->FailDeletesOf = "Orders.mmo";
  EXPECT_EQ(session_->DeleteTable(slot, 0, {}, 0, true), -kMsgFileNotDeleted);
  EXPECT_EQ(ErrorCode(), -kMsgFileNotDeleted);
  // The detail is searched and not compared, since it may hold more than the bare file name.
  EXPECT_NE(session_->Services()->ErrorDetail().find("Orders.mmo"), std::string::npos);
  EXPECT_TRUE(Exists("Orders.mmo"));
  for (const char* file : {"Orders.dat", "Orders.blb", "Orders!sys_Inr.ind", "Orders!ByName.ind"}) {
    EXPECT_FALSE(Exists(file)) << file;
  }
}

// ---------------------------------------------------------------------------
// Dropping, and the relation tables that go with a table.

TEST_P(TableChangeKindTest, DropTableClosesAnOpenTableAndDeletesIt) {
  OpenDatabase(GetParam());
  const int16_t slot = MakeItems("Orders", 5, 4, kShared);
  ASSERT_GT(slot, 0);
  // DropTable works by name and accepts a table that this session has open with kShared, where
  // DeleteTable would answer kMsgTableInUse. It closes the table itself and frees the slot.
  EXPECT_EQ(session_->DropTable("Orders", u"", 0, {}, 0), 0) << Error();
  EXPECT_FALSE(session_->RelationExists(slot));
  EXPECT_FALSE(Exists("Orders.dat"));
  EXPECT_FALSE(Exists("Orders!ByName.ind"));
  // Nothing is left to drop.
  EXPECT_EQ(session_->DropTable("Orders", u"", 0, {}, 0), -kMsgFileNotFoundOrDenied);
}

TEST_F(TableChangeTest, ADamagedTableStillDrops) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t slot = MakeItems("Orders", 5, 4);
  ASSERT_GT(slot, 0);
  // The table is closed first, so that the file can be taken away behind the engine's back and the
  // next open has to read the table from disk.
  ASSERT_EQ(session_->CloseRelation(slot, true, true), 0);
  // The blob file is gone: only a repairing open passes over it.
  fs::remove(location_ + "/Orders.blb");
  // Makes sure the damage is real. If this open succeeded, the drop below would say nothing about
  // damaged tables.
  ASSERT_LT(session_->OpenRelation(u"Orders", u"", kShared, true, 0, false, false), 0);
  EXPECT_EQ(session_->DropTable("Orders", u"", 0, {}, 0), 0) << Error();
  EXPECT_FALSE(Exists("Orders.dat"));
  EXPECT_FALSE(Exists("Orders.blb"));
}

// A table with two Relation columns and their relation tables.
class RelationTablesTest : public TableChangeTest {
 protected:
  // Column numbers count from 1 in the order MakeOwner lists them: Id 1, Name 2, Tags 3, Parts 4.
  // The keep lists and the alterations refer to the columns by these numbers.
  enum : uint16_t { kTagsColumn = 3, kPartsColumn = 4 };

  // Makes five tables and opens only the owner. The relation tables must exist before that,
  // because opening the owner opens them too. Each is named after the owner's column with ".rel"
  // added and has two link columns, the first to the owner and the second to the related table.
  int16_t MakeOwner() {
    MakeTable("Tags", 5, {{"Id", kColumnRecordId, 1}, {"Tag", kColumnString, 10}});
    MakeTable("Parts", 5, {{"Id", kColumnRecordId, 1}, {"Part", kColumnString, 10}});
    MakeTable("Orders", 5,
              {{"Id", kColumnRecordId, 1},
               {"Name", kColumnString, 20},
               {"Tags", kColumnRelation, 0, 0, "Tags"},
               {"Parts", kColumnRelation, 0, 0, "Parts"}});
    MakeTable("Tags.rel", 5, {{"O-Orders", kColumnLink, 0, 0, "Orders"}, {"R-Tags", kColumnLink, 0, 0, "Tags"}});
    MakeTable("Parts.rel", 5, {{"O-Orders", kColumnLink, 0, 0, "Orders"}, {"R-Parts", kColumnLink, 0, 0, "Parts"}});
    return Open(u"Orders");
  }
};

TEST_F(RelationTablesTest, DeletionTakesTheRelationTablesTheModeNames) {
  OpenDatabase(DatabaseKind::kDirectory);
  struct Case {
    const char* What;
    uint8_t Mode;
    std::vector<uint16_t> Keep;
    uint16_t KeepHigh;
    bool TagsStay;
    bool PartsStay;
  };
  // KeepHigh is the highest index read in the keep list, not a count. In the fourth case the list
  // is {4, 3} with KeepHigh 0, so only entry 0 is read: column 4 keeps Parts.rel, and Tags.rel
  // goes although column 3 is listed. Mode 1 ignores the list altogether.
  const std::vector<Case> cases = {
      {"mode 0 keeps all", 0, {}, 0, true, true},
      {"mode 1 drops all, keep list or not", 1, {kTagsColumn, kPartsColumn}, 1, false, false},
      {"mode 2 keeps the listed", 2, {kTagsColumn}, 0, true, false},
      {"mode 2 reads the list up to keep high", 2, {kPartsColumn, kTagsColumn}, 0, false, true},
      {"mode 2 with an empty list drops all", 2, {}, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const int16_t slot = MakeOwner();
    ASSERT_GT(slot, 0);
    // Shows that the relation table was there before the deletion, so that its absence afterwards
    // means something.
    ASSERT_TRUE(Exists("Tags.rel"));
    EXPECT_EQ(session_->DeleteTable(slot, c.Mode, c.Keep, c.KeepHigh, true), 0) << Error();
    EXPECT_FALSE(Exists("Orders.dat"));
    EXPECT_EQ(Exists("Tags.rel"), c.TagsStay);
    EXPECT_EQ(Exists("Parts.rel"), c.PartsStay);
    // Clears the database for the next case, which makes all five tables again. Names without a
    // dot get ".dat" for the check, so "Tags" is looked up as "Tags.dat" and "Tags.rel" as it
    // stands. Tables that the deletion already took are skipped, since dropping a missing table is
    // an error.
    for (const char* rest : {"Orders", "Tags.rel", "Parts.rel", "Tags", "Parts"}) {
      if (Exists(std::string(rest) + (std::string_view(rest).find('.') == std::string_view::npos ? ".dat" : ""))) {
        ASSERT_EQ(session_->DropTable(rest, u"", 0, {}, 0), 0) << rest << ": " << Error();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Renaming.

TEST_P(TableChangeKindTest, RenamedTableReopensWithTheDatabase) {
  OpenDatabase(GetParam());
  // Opened with kShared on purpose: the rename has to cope with an open table and must give it
  // back with the same kind of access, which the check of IsExclusive() confirms.
  const int16_t slot = MakeItems("Orders", 5, 20, kShared);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(session_->RenameTable(u"Orders", u"Shipments", u""), 0) << Error();
  // A table that was open stays open, under its new name.
  const int32_t renamed = session_->RelationNumberByName("Shipments");
  ASSERT_GT(renamed, 0);
  // RelationNumberByName gives 0 when no open table has the name, so the old name must not linger
  // beside the new one.
  EXPECT_EQ(session_->RelationNumberByName("Orders"), 0);
  EXPECT_FALSE(session_->Relation(renamed)->IsExclusive());
  EXPECT_FALSE(Exists("Orders.dat"));
  EXPECT_FALSE(Exists("Orders!ByName.ind"));
  for (const char* file : {"Shipments.dat", "Shipments.mmo", "Shipments.blb", "Shipments!ByName.ind"}) {
    EXPECT_TRUE(Exists(file)) << file;
  }
  // The database is closed before a second session opens it, so what follows is read from the
  // files and not from the state of the first session.
  ASSERT_EQ(session_->CloseDatabase(), 0);

  RegisteredSession later;
  OpenDatabaseAt(*later, location_);
  // The coder belongs to a session, so the second one needs its own. It is set before the table is
  // opened, as in OpenDatabase.
  later->Services()->SetCoder(std::make_unique<ColumnTextCoder>(later.Number()));
  const int16_t again = later->OpenRelation(u"Shipments", u"", kShared, true, 0, false, false);
  ASSERT_GT(again, 0) << later->Services()->GetErrorText();
  TQlbTable& table = *EngineTable(*later, again);
  EXPECT_EQ(Items(table).ReadAll(), ItemsUpTo(20));
  // The index keeps its own name. Only the table part of its file name changed, from
  // "Orders!ByName.ind" to "Shipments!ByName.ind".
  EXPECT_GE(table.IndexNoByName("ByName"), 0);
  EXPECT_TRUE(IndexesMatchData(table));
}

TEST_F(TableChangeTest, RenameRefusesTheNameOfAnOpenTable) {
  OpenDatabase(DatabaseKind::kDirectory);
  ASSERT_GT(MakeItems("Orders", 5, 2, kShared), 0);
  ASSERT_GT(MakeItems("Shipments", 5, 2, kShared), 0);
  // The new name is refused before anything is moved: the detail names the table in the way, and
  // Orders stays open under its old name with its files in place.
  EXPECT_EQ(session_->RenameTable(u"Orders", u"Shipments", u""), -kMsgTableAlreadyOpen);
  EXPECT_EQ(session_->Services()->ErrorDetail(), "Shipments");
  EXPECT_GT(session_->RelationNumberByName("Orders"), 0);
  EXPECT_TRUE(Exists("Orders.dat"));
}

TEST_F(TableChangeTest, ATableThatIsNotOpenIsRenamedAndLeftClosed) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t slot = MakeItems("Orders", 5, 3);
  ASSERT_EQ(session_->CloseRelation(slot, true, true), 0);
  EXPECT_EQ(session_->RenameTable(u"Orders", u"Shipments", u""), 0) << Error();
  // The highest slot being 0 shows that the rename left no relation behind, not even one it may
  // have needed for its own work.
  EXPECT_EQ(session_->HighestRelationSlot(), 0);
  EXPECT_TRUE(Exists("Shipments.dat"));
  EXPECT_EQ(session_->RenameTable(u"Orders", u"Other", u""), -kMsgFileNotFoundOrDenied);
}

// ---------------------------------------------------------------------------
// Refusals of the whole family.

TEST_F(TableChangeTest, NoTableChangesFilesWhileATransactionRuns) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t slot = MakeItems("Orders", 5, 3);
  ASSERT_GT(slot, 0);
  // The column list is a variable of the test because the alter case captures it by reference and
  // runs later, inside the loop.
  const std::vector<TQlbColumnInfo> columns = ColumnInfos(ItemColumns());
  struct Case {
    const char* What;
    std::function<TQlbResult()> Run;
  };
  const std::vector<Case> cases = {
      {"drop", [&] { return session_->DropTable("Orders", u"", 0, {}, 0); }},
      {"delete", [&] { return session_->DeleteTable(slot, 0, {}, 0, true); }},
      {"rename", [&] { return session_->RenameTable(u"Orders", u"Shipments", u""); }},
      {"alter", [&] { return session_->AlterTable(slot, testing::PlainAlteration(columns)); }},
  };
  // The transaction starts only after the table has been made and opened. The table is exclusive
  // and the session may write, so the running transaction is the one reason left for the refusals.
  ASSERT_EQ(session_->StartTransaction(), 0);
  for (const Case& c : cases) {
    // The error is cleared for each case, so the recorded code checked below comes from this call
    // and not from the one before.
    session_->Services()->ClearError();
    EXPECT_EQ(c.Run(), -kMsgTransactionRunning) << c.What;
    EXPECT_EQ(ErrorCode(), -kMsgTransactionRunning) << c.What;
    EXPECT_TRUE(session_->IsRelationOpen(slot)) << c.What;
  }
  // The commit must still work, and the three records must still be there: the refused calls have
  // disturbed neither the transaction nor the open table.
  ASSERT_EQ(session_->EndTransaction(true), 0);
  EXPECT_EQ(Items(*EngineTable(*session_, slot)).ReadAll(), ItemsUpTo(3));
  EXPECT_TRUE(Exists("Orders.dat"));
}

TEST_F(TableChangeTest, AReadOnlySessionChangesNoTableFiles) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t slot = MakeItems("Orders", 5, 3);
  ASSERT_GT(slot, 0);
  // Switched on after the table has been made, since making it needs a session that may write. The
  // open table itself keeps its exclusive access, so the refusals come from the session.
  session_->ReadOnly = true;
  struct Case {
    const char* What;
    std::function<TQlbResult()> Run;
  };
  const std::vector<Case> cases = {
      {"delete", [&] { return session_->DeleteTable(slot, 0, {}, 0, true); }},
      {"drop", [&] { return session_->DropTable("Orders", u"", 0, {}, 0); }},
      {"rename", [&] { return session_->RenameTable(u"Orders", u"Shipments", u""); }},
  };
  for (const Case& c : cases) {
    session_->Services()->ClearError();
    EXPECT_EQ(c.Run(), -kMsgOperationNotPermitted) << c.What;
    EXPECT_EQ(ErrorCode(), -kMsgOperationNotPermitted) << c.What;
  }
  EXPECT_TRUE(session_->IsRelationOpen(slot));
  EXPECT_TRUE(Exists("Orders.dat"));
  EXPECT_FALSE(Exists("Shipments.dat"));
}

// ---------------------------------------------------------------------------
// Altering.

// The item table altered: Name renamed to Title, Qty retyped to text,
// Remark dropped, Added new.
std::vector<TQlbColumnInfo> AlteredItemColumns() {
  // The position in the list becomes the new column number and the last argument says where the
  // values come from, so Title is column 2 and reads the old Name. Leaving kItemRemark out is what
  // drops that column, and source 0 makes Added a new one. It is nullable, as the existing records
  // have no value for it.
  return {AlterColumn({"Id", kColumnRecordId, 1}, kItemId),
          AlterColumn({"Title", kColumnString, 20}, kItemName),
          AlterColumn({"Qty", kColumnString, 12}, kItemQty),
          AlterColumn({"Code", kColumnLongInt}, kItemCode),
          AlterColumn({"Note", kColumnMemo}, kItemNote),
          AlterColumn({"Photo", kColumnBlob}, kItemPhoto),
          AlterColumn({"Added", kColumnLongInt, 0, kNullable}, 0)};
}

// What the altered table holds for the item table's records: the same
// texts and chains, the wide memo gone and an empty new column.
std::vector<PlainRecord> AlteredModel(const std::vector<PlainRecord>& before) {
  // This works only because the dropped Remark is the last column of the item table and Added
  // takes its place at the end. Taking off the last text and adding an empty one is then enough,
  // and the remaining chains keep their column numbers as keys. The loop copies each record, so
  // the caller's list is not changed.
  std::vector<PlainRecord> after;
  for (PlainRecord record : before) {
    record.Texts.pop_back();
    record.Texts.push_back("");
    record.Chains.erase(kItemRemark);
    after.push_back(std::move(record));
  }
  return after;
}

// Adds a second, unique index to the item table and the check that a refused or failed alteration
// left no trace. The table is opened with kShared, so AlterTable has to manage without the caller
// holding it exclusively.
class AlterTableTest : public TableChangeTest {
 protected:
  // The item table "Orders" at the level with a unique index over the code
  // and a user index over the name, opened with all rights: its slot.
  int16_t MakeOrders(int32_t level, int32_t count) {
    const int16_t slot = MakeItems("Orders", level, count, kShared);
    if (slot <= 0) return slot;
    TQlbRelation& relation = *session_->Relation(slot);
    // The last argument true makes the index unique, so this also requires that the codes of the
    // items differ from each other.
    EXPECT_GE(relation.CreateIndex("ByCode", "Code", {}, count, true), 0) << Error();
    return slot;
  }

  TQlbResult Alter(int32_t slot, uint16_t level, const std::vector<TQlbColumnInfo>& columns) {
    return session_->AlterTable(slot, testing::PlainAlteration(columns, level));
  }

  // The table of the slot, open with the records and indexes it had.
  void ExpectUnchanged(int32_t slot, int32_t level, int32_t count) {
    // Asserted because the table is dereferenced next. As this is a helper, a failure here ends
    // only the helper and the calling test goes on.
    ASSERT_TRUE(session_->IsRelationOpen(slot));
    TQlbTable& table = *EngineTable(*session_, slot);
    EXPECT_EQ(table.GetLevel(), level);
    EXPECT_EQ(table.FindColumn("Name"), kItemName);
    EXPECT_EQ(Items(table).ReadAll(), ItemsUpTo(count));
    // Below level 4 an index is known by its file name with the extension, from level 4 on by the
    // plain name.
    EXPECT_GE(table.IndexNoByName(level < 4 ? "ByName.ind" : "ByName"), 0);
    EXPECT_TRUE(IndexesMatchData(table));
    ExpectNoLeftovers();
  }
};

class AlterLevelTest : public AlterTableTest,
                       public ::testing::WithParamInterface<std::tuple<int32_t, DatabaseKind>> {};

INSTANTIATE_TEST_SUITE_P(
    LevelsAndKinds, AlterLevelTest,
    ::testing::Combine(::testing::Values(3, 5), ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer)),
    [](const ::testing::TestParamInfo<std::tuple<int32_t, DatabaseKind>>& info) {
      // Gives names such as "Level3Directory". GoogleTest needs them to be unique and free of
      // punctuation, and the two parts together make the four combinations distinct.
      return "Level" + std::to_string(std::get<0>(info.param)) +
             (std::get<1>(info.param) == DatabaseKind::kDirectory ? "Directory" : "Container");
    });

TEST_P(AlterLevelTest, RenamesAddsDropsAndRetypesColumnsKeepingEveryRecord) {
  const int32_t level = std::get<0>(GetParam());
  constexpr int32_t kCount = 10000;
  OpenDatabase(std::get<1>(GetParam()));
  const int16_t slot = MakeOrders(level, kCount);
  ASSERT_GT(slot, 0);
  TQlbTable& table = *EngineTable(*session_, slot);
  // The model has to be taken before the alteration, because afterwards the old files are gone and
  // there is nothing left to compare with.
  const std::vector<PlainRecord> model = AlteredModel(ReadAll(table));

  // A successful alteration may return a value above 0, so success is checked as "not negative".
  // The failure tests look for a negative result in the same way.
  ASSERT_GE(Alter(slot, static_cast<uint16_t>(level), AlteredItemColumns()), 0) << Error();

  // The same object in the same slot, open over the new files.
  ASSERT_EQ(EngineTable(*session_, slot), &table);
  ASSERT_TRUE(table.IsOpen());
  EXPECT_EQ(table.GetColumnCount(), 7);
  EXPECT_EQ(table.FindColumn("Title"), 2);
  EXPECT_EQ(table.FindColumn("Remark"), 0);
  // The comparison covers the retyped Qty too: the model keeps the old texts, so each number must
  // read the same from the new text column.
  EXPECT_EQ(ReadAll(table), model);
  // The user indexes are there again under their names, over the renamed
  // column, and the unique one is still unique.
  const std::string extension = level < 4 ? ".ind" : "";
  const int16_t byName = table.IndexNoByName("ByName" + extension);
  const int16_t byCode = table.IndexNoByName("ByCode" + extension);
  ASSERT_GE(byName, 0);
  ASSERT_GE(byCode, 0);
  // The index file must be open before GetIndexFile is dereferenced for the uniqueness check
  // below.
  ASSERT_TRUE(table.IsIndexOpen(byCode, true));
  std::string text;
  // The index was created over "Name". Finding "Title" in its field text shows that the definition
  // was carried over to the renamed column.
  table.GetIndexFieldsText(byName, {}, text);
  EXPECT_NE(text.find("Title"), std::string::npos) << text;
  EXPECT_TRUE(table.GetIndexFile(byCode)->IsUnique());
  EXPECT_FALSE(table.GetIndexFile(byName)->IsUnique());
  EXPECT_TRUE(IndexesMatchData(table));
  // The table check finds nothing wrong in the new files.
  MemoryRelation report(session_->Services(), "Report", 5,
                        {{"TableName", kColumnString, 40},
                         {"Kind", kColumnByte},
                         {"Object", kColumnString, 40},
                         {"Severity", kColumnByte},
                         {"Message", kColumnString, 80}});
  report.Open(0x000F);
  // A result of 0 alone is not enough: the check writes its findings as records into the report,
  // so that must be empty too.
  EXPECT_EQ(table.CheckIndex(report), 0);
  EXPECT_EQ(report.GetRecordCount(), 0);
  // After an alteration the slot's default accessor is the one the session names with
  // kAlterAccessorName.
  EXPECT_EQ(session_->DefaultAccessor(slot)->Name(), TQlbLocalSession::kAlterAccessorName);
  EXPECT_TRUE(Exists(level < 4 ? "ByName.ind" : "Orders!ByName.ind"));
  ExpectNoLeftovers();

  // The database keeps the altered table.
  ASSERT_EQ(session_->CloseDatabase(), 0);
  RegisteredSession later;
  OpenDatabaseAt(*later, location_);
  later->Services()->SetCoder(std::make_unique<ColumnTextCoder>(later.Number()));
  const int16_t again = later->OpenRelation(u"Orders", u"", kShared, true, 0, false, false);
  ASSERT_GT(again, 0) << later->Services()->GetErrorText();
  TQlbTable& reopened = *EngineTable(*later, again);
  EXPECT_EQ(reopened.GetLevel(), level);
  EXPECT_EQ(ReadAll(reopened), model);
  EXPECT_TRUE(IndexesMatchData(reopened));
}

TEST_F(AlterTableTest, AReadOnlyTableIsNotAlteredAndStaysOpen) {
  OpenDatabase(DatabaseKind::kDirectory);
  ASSERT_GT(MakeOrders(5, 3), 0);
  // MakeOrders needs full rights to append and index, so the table is closed and opened again with
  // the single flag 0x0001 of the 0x000F used elsewhere.
  ASSERT_EQ(session_->CloseRelation(session_->RelationNumberByName("Orders"), true, true), 0);
  const int16_t slot = session_->OpenRelation(u"Orders", u"", 0x0001, true, 0, false, true);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(Alter(slot, 5, AlteredItemColumns()), -kMsgRestructureRightMissing);
  EXPECT_EQ(session_->Services()->ErrorDetail(), "Orders");
  ASSERT_TRUE(session_->IsRelationOpen(slot));
  // The refusal must not have reopened the table with other rights on the way: the flags are still
  // the ones given at the open.
  EXPECT_EQ(session_->Relation(slot)->GetAccessFlags(), 0x0001);
  EXPECT_EQ(Items(*EngineTable(*session_, slot)).ReadAll(), ItemsUpTo(3));
}

TEST_F(AlterTableTest, AUserTableUnderTheWorkNameSurvives) {
  OpenDatabase(DatabaseKind::kDirectory);
  MakeTable("~Orders", 5, {{"Keep", kColumnLongInt}});
  const int16_t slot = MakeOrders(5, 5);
  ASSERT_GT(slot, 0);
  // An alteration builds the new table under the old name with "~" in front. Here a table of the
  // user already has that name, so the work must stop without overwriting it or deleting it during
  // the clean-up.
  EXPECT_EQ(Alter(slot, 5, AlteredItemColumns()), -kMsgTableFileExists);
  EXPECT_EQ(ErrorCode(), -kMsgTableFileExists);
  EXPECT_TRUE(Exists("~Orders.dat"));
  const int16_t user = Open(u"~Orders", kShared);
  ASSERT_GT(user, 0);
  EXPECT_EQ(session_->Relation(user)->FindColumn("Keep"), 1);
  ASSERT_EQ(session_->CloseRelation(user, true, true), 0);
  // The user's table has to go before ExpectUnchanged, whose search for leftovers would otherwise
  // count "~Orders.dat" as one.
  ASSERT_EQ(session_->DropTable("~Orders", u"", 0, {}, 0), 0);
  ExpectUnchanged(slot, 5, 5);
}

TEST_F(AlterTableTest, RecordsAUniqueKeyWouldLoseStopTheAlteration) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t slot = MakeOrders(5, 30);
  ASSERT_GT(slot, 0);
  // Title becomes unique, and item names repeat.
  TQlbNamedDefs keys;
  // The key is laid over the new column name, since it belongs to the altered table. The old table
  // has no such rule, so the clash shows only while the records are copied.
  keys.Add(std::make_unique<TQlbCandidateKeyDef>("ByTitle", "Title", false));
  const std::vector<TQlbColumnInfo> columns = AlteredItemColumns();
  TQlbLocalSession::TAlterForm alteration = testing::PlainAlteration(columns);
  // Only the address is handed over, so the key list must live until AlterTable has returned.
  alteration.CandidateKeys = &keys;
  EXPECT_EQ(session_->AlterTable(slot, alteration),
            -kMsgRecordsNotUnique);
  EXPECT_EQ(ErrorCode(), -kMsgRecordsNotUnique);
  // Records that do not fit the key are not dropped silently: the copy is given up, and all 30
  // records remain under the old columns.
  ExpectUnchanged(slot, 5, 30);
}

// A failure at each step leaves the table open over its old files with every
// record and index.
TEST_F(AlterTableTest, AFailureAtAnyStepLeavesTheTableWithEveryRecord) {
  using Op = FileFaults::Op;
  struct Case {
    const char* Step;
    int32_t Level;
    Op Fault;
    const char* File;
  };
  // The file is matched by the end of its name, so a fault for "Orders.dat" would also hit
  // "~Orders.dat", and the first matching operation takes it. Level 3 has cases of its own because
  // its index files carry no table name: the new ones are built as "ByCode.$$i" and renamed at the
  // end, while level 5 builds "~Orders!ByCode.ind".
  const std::vector<Case> cases = {
      {"4 reopening the table", 5, Op::kRead, "Orders.dat"},
      {"8 creating the work table", 5, Op::kCreate, "~Orders.dat"},
      {"8 creating its memo file", 3, Op::kCreate, "~Orders.mmo"},
      {"9 opening the work table", 5, Op::kRead, "~Orders.dat"},
      {"12 creating a user index", 5, Op::kCreate, "~Orders!ByCode.ind"},
      {"12 creating a user index below level 4", 3, Op::kCreate, "ByCode.$$i"},
      {"13 copying a memo", 5, Op::kWrite, "~Orders.mmo"},
      {"15 moving the blob file aside", 5, Op::kRename, "Orders.blb"},
      {"15 moving an index aside", 3, Op::kRename, "ByName.ind"},
      {"16 renaming a user index", 3, Op::kRename, "ByName.$$i"},
      {"19 renaming the work table", 5, Op::kRename, "~Orders.dat"},
      {"19 renaming the work table's memo file", 5, Op::kRename, "~Orders.mmo"},
  };
  constexpr int32_t kCount = 40;
  OpenDatabase(DatabaseKind::kDirectory);
  // All cases share one database. Each round makes Orders afresh and drops it at the end, so a
  // file left by one failure would also disturb the round after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Step);
    const int16_t slot = MakeOrders(c.Level, kCount);
    ASSERT_GT(slot, 0);
    // Armed only after the table is complete. Otherwise the file operations of MakeOrders could
    // use up the fault before the alteration begins.
    faults_->FailOnce(c.Fault, c.File);
    const TQlbResult result = Alter(slot, static_cast<uint16_t>(c.Level), AlteredItemColumns());
    // Shows that the alteration really reached the operation named in the case. It must be read
    // before the next line, which clears the mark.
    EXPECT_TRUE(faults_->Fired());
    // Disarms a fault that did not fire, so that it cannot strike in the checks below or in the
    // next round.
    faults_->FailOnce(Op::kNone, "");
    EXPECT_LT(result, 0);
    // The returned code and the recorded one must agree: putting the old files back must not
    // replace the first error with a later one.
    EXPECT_EQ(ErrorCode(), result);
    ExpectUnchanged(slot, c.Level, kCount);
    ASSERT_EQ(session_->CloseRelation(slot, true, true), 0);
    ASSERT_EQ(session_->DropTable("Orders", u"", 0, {}, 0), 0) << Error();
  }
}

// Relation tables follow their columns: the renamed column's relation table
// takes the new name with its records, the dropped column's goes.
TEST_F(RelationTablesTest, AlterationCarriesAndDropsRelationTablesWithTheirColumns) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t orders = MakeOwner();
  ASSERT_GT(orders, 0);
  // The owner opened its relation tables: one link pair goes into Tags.rel.
  int32_t tags = 0;
  // The slot of the relation table is not known to the test, as the owner's open chose it. The
  // scan finds it by the end of its path and passes over slots that hold no engine table.
  for (int32_t s = TQlbLocalSession::kFirstSlot; s <= session_->HighestRelationSlot(); ++s) {
    const TQlbTable* table = EngineTable(*session_, s);
    if (table != nullptr && table->TablePath.ends_with("Tags.rel")) tags = s;
  }
  ASSERT_GT(tags, 0);
  {
    TQlbRelation& relation = *session_->Relation(tags);
    // The buffer is one byte longer than the record size. InitRecord fills it before the two links
    // are set.
    std::vector<uint8_t> record(static_cast<size_t>(relation.GetRecordSize()) + 1);
    ASSERT_EQ(relation.InitRecord(record.data()), 0);
    // Links owner record 1 with record 7 of Tags. Both tables are empty here, so the append
    // evidently does not ask for the linked records to exist.
    relation.SetLinkColumn(record.data(), 1, false, 1);
    relation.SetLinkColumn(record.data(), 2, false, 7);
    int32_t recordNo = 0;
    ASSERT_EQ(relation.AppendRecord(record.data(), recordNo, nullptr), 0) << Error();
  }
  // Labels takes its values from the old column 3 and still points to the table "Tags", so only
  // the relation table's name changes, to "Labels.rel". Column 4 is named by no entry, which drops
  // Parts together with Parts.rel.
  const std::vector<TQlbColumnInfo> columns = {AlterColumn({"Id", kColumnRecordId, 1}, 1),
                                               AlterColumn({"Name", kColumnString, 20}, 2),
                                               AlterColumn({"Labels", kColumnRelation, 0, 0, "Tags"}, kTagsColumn)};
  ASSERT_GE(session_->AlterTable(orders, testing::PlainAlteration(columns, 5, 1000)),
            0)
      << Error();
  EXPECT_EQ(session_->Relation(orders)->FindColumn("Labels"), 3);
  EXPECT_TRUE(Exists("Labels.rel"));
  EXPECT_FALSE(Exists("Tags.rel"));
  EXPECT_FALSE(Exists("Parts.rel"));
  ExpectNoLeftovers();
  // Everything is closed first, so that Labels.rel is opened anew from its file and its record
  // count does not come from a relation still in memory.
  for (int32_t s = TQlbLocalSession::kFirstSlot; s <= session_->HighestRelationSlot(); ++s) {
    if (session_->RelationExists(s)) {
      ASSERT_EQ(session_->CloseRelation(s, true, true), 0) << Error();
    }
  }
  const int16_t labels = Open(u"Labels.rel", kShared);
  ASSERT_GT(labels, 0);
  // The one link pair appended to Tags.rel has moved along with the file; a relation table made
  // anew would be empty.
  EXPECT_EQ(session_->Relation(labels)->GetRecordCount(), 1);
}

TEST_F(RelationTablesTest, ARelationTableThatCannotTakeItsNewNameLeavesEveryTableAsItWas) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t orders = MakeOwner();
  ASSERT_GT(orders, 0);
  const std::vector<TQlbColumnInfo> columns = {AlterColumn({"Id", kColumnRecordId, 1}, 1),
                                               AlterColumn({"Name", kColumnString, 20}, 2),
                                               AlterColumn({"Labels", kColumnRelation, 0, 0, "Tags"}, kTagsColumn)};
  // Armed after MakeOwner, so it strikes the move of Tags.rel away from its old name during the
  // alteration.
  faults_->FailOnce(FileFaults::Op::kRename, "Tags.rel");
  EXPECT_LT(session_->AlterTable(orders, testing::PlainAlteration(columns, 5, 1000)),
            0);
  EXPECT_TRUE(faults_->Fired());
  ASSERT_TRUE(session_->IsRelationOpen(orders));
  EXPECT_EQ(session_->Relation(orders)->FindColumn("Tags"), kTagsColumn);
  EXPECT_EQ(session_->Relation(orders)->FindColumn("Parts"), kPartsColumn);
  EXPECT_TRUE(Exists("Tags.rel"));
  // Parts.rel belongs to a column the alteration was to drop. It must survive too, so its deletion
  // may not be final before the rename of the other relation table has succeeded.
  EXPECT_TRUE(Exists("Parts.rel"));
  EXPECT_FALSE(Exists("Labels.rel"));
  ExpectNoLeftovers();
}

// ---------------------------------------------------------------------------
// The system tables' rows follow an alteration, a renaming and a drop.

class SystemTablesChangeTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  using Rows = SystemTableRows;


  // Declared first, so the changed waits are in force before the folder is made and last until
  // after it is removed.
  ShortLockWaits waits_;
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, SystemTablesChangeTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

TEST_P(SystemTablesChangeTest, AlteredRenamedAndDroppedTablesKeepTheListTrue) {
  const std::string location = DatabaseLocation(dir_.Path(), GetParam());
  {
    // The two system tables are made by a session of their own. The block ends it before the next
    // session opens the database, which then finds them already there.
    RegisteredSession maker;
    OpenDatabaseAt(*maker, location);
    const std::vector<TQlbColumnInfo> list =
        ColumnInfos({{"TableName", kColumnString, 40}, {"Second", kColumnString, 250}, {"Third", kColumnString, 60}});
    for (const char16_t* name : {u"sys_UserTables", u"sys_UserColumns"}) {
      ASSERT_EQ(maker->CreateTable(name, u"*", kProtectNone, u"", 5, 1000, list, nullptr, nullptr, nullptr, false,
                                   nullptr),
                0);
    }
  }
  RegisteredSession session;
  OpenDatabaseAt(*session, location);
  // The rest of the test depends on this: it compares rows that the session keeps only when it has
  // taken the system tables into use.
  ASSERT_TRUE(session->SystemTables());
  const std::vector<TQlbColumnInfo> columns = ColumnInfos({{"Qty", kColumnLongInt}, {"Price", kColumnLongInt}});
  ASSERT_EQ(session->CreateTable(u"Orders", u"*", kProtectNone, u"", 5, 1000, columns, nullptr, nullptr, nullptr,
                                 false, nullptr),
            0);
  const int16_t slot = session->OpenTable(u"Orders", u"", 15, false);
  ASSERT_GT(slot, 0);

  // Amount takes the old Qty, Price stays, and Note is new. The column rows are expected in this
  // new order, not with the new column merely added to the old rows.
  const std::vector<TQlbColumnInfo> altered = {AlterColumn({"Amount", kColumnLongInt}, 1),
                                               AlterColumn({"Price", kColumnLongInt}, 2),
                                               AlterColumn({"Note", kColumnString, 10}, 0)};
  ASSERT_GE(session->AlterTable(slot, testing::PlainAlteration(altered, 5, 1000)), 0)
      << session->Services()->GetErrorText();
  // The exact list also shows that neither the system tables nor the work table of the alteration
  // has a row.
  EXPECT_EQ(ColumnOf(RowsOf(*session, "sys_UserTables"), 0), std::vector<std::string>{"Orders"});
  EXPECT_EQ(ColumnOf(RowsOf(*session, "sys_UserColumns"), 1), (std::vector<std::string>{"Amount", "Price", "Note"}));

  ASSERT_EQ(session->RenameTable(u"Orders", u"Sales", u""), 0) << session->Services()->GetErrorText();
  EXPECT_EQ(ColumnOf(RowsOf(*session, "sys_UserTables"), 0), std::vector<std::string>{"Sales"});
  // There is one row for each of the three columns, and the table name in every one of them has to
  // follow the renaming.
  EXPECT_EQ(ColumnOf(RowsOf(*session, "sys_UserColumns"), 0), (std::vector<std::string>{"Sales", "Sales", "Sales"}));

  ASSERT_EQ(session->DropTable("Sales", u"", 0, {}, 0), 0) << session->Services()->GetErrorText();
  // After the drop both lists are empty, so the column rows go together with the table's own row.
  EXPECT_EQ(RowsOf(*session, "sys_UserTables"), Rows{});
  EXPECT_EQ(RowsOf(*session, "sys_UserColumns"), Rows{});
}

}  // namespace
}  // namespace qlb
