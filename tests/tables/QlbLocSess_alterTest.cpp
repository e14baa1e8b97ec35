// Dropping, deleting, renaming and altering tables of a local session, on
// real engine tables in a directory database and in a single-file container:
// which files go, which relation tables go with them, the refusals (not
// exclusive, read-only session, running transaction), and an alteration
// that, whatever step fails, leaves the table open with every record.

#include <filesystem>
#include <fstream>
#include <functional>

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

constexpr uint16_t kExclusive = 0x010F;
constexpr uint16_t kShared = 0x000F;

// The test compiler with the "$" that marks columns in index texts.
class ColumnTextCoder : public TestCoder {
 public:
  using TestCoder::TestCoder;
  TQlbResult CompileIndexDescription(std::string_view text, uint16_t tableSlot,
                                     std::span<uint8_t, kIndexFieldsBytes> list) override {
    std::string plain(text);
    std::erase(plain, '$');
    return TestCoder::CompileIndexDescription(plain, tableSlot, list);
  }
};

// Operating-system files whose deletion or renaming fails, while armed, for
// names that end in a given text.
class FileFaults : public FaultyFileSystem {
 public:
  std::string FailDeletesOf;
  std::string FailRenamesOf;

  bool DeleteFile(const std::string& name) override {
    return !EndsWith(name, FailDeletesOf) && FaultyFileSystem::DeleteFile(name);
  }
  bool RenameFile(const std::string& oldName, const std::string& newName) override {
    return !EndsWith(oldName, FailRenamesOf) && FaultyFileSystem::RenameFile(oldName, newName);
  }
  void Disarm() { FailCreatesOf = FailReadsOf = FailWritesOf = FailDeletesOf = FailRenamesOf = ""; }

 private:
  static bool EndsWith(const std::string& name, const std::string& suffix) {
    return !suffix.empty() && name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
};

TQlbTable* EngineTable(TQlbLocalSession& session, int32_t slot) {
  return dynamic_cast<TQlbTable*>(session.Relation(slot));
}

class TableChangeTest : public ::testing::Test {
 protected:
  void OpenDatabase(DatabaseKind kind) {
    kind_ = kind;
    location_ = DatabaseLocation(dir_.Path(), kind);
    OpenDatabaseAt(*session_, location_);
    TQlbServices& services = *session_->Services();
    services.SetCoder(std::make_unique<ColumnTextCoder>(session_.Number()));
    // Tables of a directory database live on the operating-system file
    // system: it is swapped for one whose faults the tests arm.
    PageManager().RemoveFileSystem(services.OSFileSystem());
    auto faults = std::make_unique<FileFaults>();
    faults_ = faults.get();
    services.SetOSFileSystem(std::move(faults));
    PageManager().AddFileSystem(faults_);
  }

  // Makes the files of a table at a level; nothing stays open.
  void MakeTable(std::string_view name, int32_t level, const std::vector<TableColumn>& columns) {
    TQlbServices* services = session_->Services();
    std::u16string path;
    session_->ResolveTablePath(AnsiToWide(name), path);
    TQlbTable table(services);
    table.TablePath = WideToAnsi(path);
    const size_t cut = table.TablePath.find_last_of("\\/");
    table.CreateFileObjects(services->GetFileSystem(table.TablePath.substr(0, cut + 1)), level);
    TQlbDataFile1& data = *table.DataFile();
    data.SetRecordLimit(1000000);
    data.SetProtectionKind(kProtectNone);
    for (const TableColumn& c : columns) {
      ASSERT_EQ(data.AddColumn(c.Name, c.Type, c.Size, c.Flags, c.Text, u""), 0) << c.Name;
    }
    TQlbNamedDefs none;
    ASSERT_EQ(table.CreateFiles(&none, &none), 0) << Error();
  }

  int16_t Open(std::u16string_view name, uint16_t flags = kExclusive) {
    const int16_t slot = session_->OpenRelation(name, u"", flags, true, 0, false, true);
    EXPECT_GT(slot, 0) << Error();
    return slot;
  }

  // An item table with `count` items and a user index over the name.
  int16_t MakeItems(std::string_view name, int32_t level, int32_t count, uint16_t flags = kExclusive) {
    MakeTable(name, level, ItemColumns());
    const int16_t slot = Open(AnsiToWide(name), flags);
    if (slot <= 0) return slot;
    TQlbTable& table = *EngineTable(*session_, slot);
    Items items(table);
    for (int32_t i = 1; i <= count; ++i) EXPECT_EQ(items.Append(Item(i)), 0) << Error();
    TQlbRelation& relation = table;
    EXPECT_GE(relation.CreateIndex("ByName", "Name", {}, count, false), 0) << Error();
    return slot;
  }

  bool Exists(const std::string& file) const { return session_->TableFileExists(file); }
  std::string Error() const { return session_->Services()->GetErrorText(); }
  int16_t ErrorCode() const { return session_->Services()->ErrorCode(); }

  TempDir dir_;
  RegisteredSession session_;
  DatabaseKind kind_ = DatabaseKind::kDirectory;
  std::string location_;
  FileFaults* faults_ = nullptr;
};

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
  const std::vector<Case> cases = {
      {5, {"Orders.dat", "Orders.mmo", "Orders.blb", "Orders!sys_Inr.ind", "Orders!ByName.ind"}},
      {3, {"Orders.dat", "Orders.mmo", "Orders.blb", "ByName.ind"}},
  };
  OpenDatabase(GetParam());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Level);
    const int16_t slot = MakeItems("Orders", c.Level, 3);
    ASSERT_GT(slot, 0);
    for (const std::string& file : c.Files) ASSERT_TRUE(Exists(file)) << file;
    EXPECT_EQ(session_->DeleteTable(slot, 0, {}, 0, true), 0) << Error();
    for (const std::string& file : c.Files) EXPECT_FALSE(Exists(file)) << file;
    EXPECT_FALSE(session_->RelationExists(slot));
  }
}

TEST_F(TableChangeTest, DeleteTableKeepsTheSlotWhenAsked) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t slot = MakeItems("Orders", 5, 2);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(session_->DeleteTable(slot, 0, {}, 0, false), 0) << Error();
  ASSERT_TRUE(session_->RelationExists(slot));
  EXPECT_FALSE(session_->IsRelationOpen(slot));
  EXPECT_FALSE(Exists("Orders.dat"));
}

TEST_F(TableChangeTest, DeleteTableRefusesWithoutRecordingAnything) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t shared = MakeItems("Orders", 5, 2, kShared);
  ASSERT_GT(shared, 0);
  struct Case {
    const char* What;
    int32_t Slot;
    TQlbResult Expected;
  };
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
  faults_->FailDeletesOf = "Orders.mmo";
  EXPECT_EQ(session_->DeleteTable(slot, 0, {}, 0, true), -kMsgFileNotDeleted);
  EXPECT_EQ(ErrorCode(), -kMsgFileNotDeleted);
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
  ASSERT_EQ(session_->CloseRelation(slot, true, true), 0);
  // The blob file is gone: only a repairing open passes over it.
  fs::remove(location_ + "/Orders.blb");
  ASSERT_LT(session_->OpenRelation(u"Orders", u"", kShared, true, 0, false, false), 0);
  EXPECT_EQ(session_->DropTable("Orders", u"", 0, {}, 0), 0) << Error();
  EXPECT_FALSE(Exists("Orders.dat"));
  EXPECT_FALSE(Exists("Orders.blb"));
}

// A table with two Relation columns and their relation tables.
class RelationTablesTest : public TableChangeTest {
 protected:
  enum : uint16_t { kTagsColumn = 3, kPartsColumn = 4 };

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
    ASSERT_TRUE(Exists("Tags.rel"));
    EXPECT_EQ(session_->DeleteTable(slot, c.Mode, c.Keep, c.KeepHigh, true), 0) << Error();
    EXPECT_FALSE(Exists("Orders.dat"));
    EXPECT_EQ(Exists("Tags.rel"), c.TagsStay);
    EXPECT_EQ(Exists("Parts.rel"), c.PartsStay);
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
  const int16_t slot = MakeItems("Orders", 5, 20, kShared);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(session_->RenameTable(u"Orders", u"Shipments", u""), 0) << Error();
  // A table that was open stays open, under its new name.
  const int32_t renamed = session_->RelationNumberByName("Shipments");
  ASSERT_GT(renamed, 0);
  EXPECT_EQ(session_->RelationNumberByName("Orders"), 0);
  EXPECT_FALSE(session_->Relation(renamed)->IsExclusive());
  EXPECT_FALSE(Exists("Orders.dat"));
  EXPECT_FALSE(Exists("Orders!ByName.ind"));
  for (const char* file : {"Shipments.dat", "Shipments.mmo", "Shipments.blb", "Shipments!ByName.ind"}) {
    EXPECT_TRUE(Exists(file)) << file;
  }
  ASSERT_EQ(session_->CloseDatabase(), 0);

  RegisteredSession later;
  OpenDatabaseAt(*later, location_);
  later->Services()->SetCoder(std::make_unique<ColumnTextCoder>(later.Number()));
  const int16_t again = later->OpenRelation(u"Shipments", u"", kShared, true, 0, false, false);
  ASSERT_GT(again, 0) << later->Services()->GetErrorText();
  TQlbTable& table = *EngineTable(*later, again);
  EXPECT_EQ(Items(table).ReadAll(), ItemsUpTo(20));
  EXPECT_GE(table.IndexNoByName("ByName"), 0);
  EXPECT_TRUE(IndexesMatchData(table));
}

TEST_F(TableChangeTest, RenameRefusesTheNameOfAnOpenTable) {
  OpenDatabase(DatabaseKind::kDirectory);
  ASSERT_GT(MakeItems("Orders", 5, 2, kShared), 0);
  ASSERT_GT(MakeItems("Shipments", 5, 2, kShared), 0);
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
  const std::vector<TQlbColumnInfo> columns = ColumnInfos(ItemColumns());
  struct Case {
    const char* What;
    std::function<TQlbResult()> Run;
  };
  const std::vector<Case> cases = {
      {"drop", [&] { return session_->DropTable("Orders", u"", 0, {}, 0); }},
      {"delete", [&] { return session_->DeleteTable(slot, 0, {}, 0, true); }},
      {"rename", [&] { return session_->RenameTable(u"Orders", u"Shipments", u""); }},
      {"alter", [&] {
         return session_->AlterTable(slot, "*", 1, u"", 5, 1000000, columns, static_cast<int16_t>(columns.size()),
                                     nullptr, nullptr, nullptr, {});
       }},
  };
  ASSERT_EQ(session_->StartTransaction(), 0);
  for (const Case& c : cases) {
    session_->Services()->ClearError();
    EXPECT_EQ(c.Run(), -kMsgTransactionRunning) << c.What;
    EXPECT_EQ(ErrorCode(), -kMsgTransactionRunning) << c.What;
    EXPECT_TRUE(session_->IsRelationOpen(slot)) << c.What;
  }
  ASSERT_EQ(session_->EndTransaction(true), 0);
  EXPECT_EQ(Items(*EngineTable(*session_, slot)).ReadAll(), ItemsUpTo(3));
  EXPECT_TRUE(Exists("Orders.dat"));
}

TEST_F(TableChangeTest, AReadOnlySessionChangesNoTableFiles) {
  OpenDatabase(DatabaseKind::kDirectory);
  const int16_t slot = MakeItems("Orders", 5, 3);
  ASSERT_GT(slot, 0);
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

}  // namespace
}  // namespace qlb
