// A table that another session of the same process has open, in a directory
// database and in a single-file container: what rebuilds or removes its files
// (alteration, drop, rename, an exclusive open for a delete) is refused with
// the in-use error, as for another process, and changes nothing: the first
// session goes on reading and appending, and a fresh open finds every index.

#include <string>
#include <vector>

#include "TableTestSupport.h"
#include "foundation/QlbMessages.h"
#include "foundation/vrFileSystem.h"
#include "platform/PlatformFile.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using namespace qlb::testing;

constexpr uint16_t kShared = 15;
constexpr uint16_t kExclusive = 0x010F;

TQlbTable* EngineTable(TQlbLocalSession& session, int32_t slot) {
  return dynamic_cast<TQlbTable*>(session.Relation(slot));
}

std::vector<TQlbColumnInfo> WiderLayout() {
  std::vector<TableColumn> columns = ItemColumns();
  columns.push_back({"Added", kColumnLongInt, 0, kNullable});
  std::vector<TQlbColumnInfo> infos = ColumnInfos(columns);
  for (size_t i = 0; i < ItemColumns().size(); ++i) infos[i].ColumnNumber = static_cast<uint16_t>(i + 1);
  return infos;
}

class SecondSessionInUseTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override {
    location_ = DatabaseLocation(dir_.Path(), GetParam());
    ASSERT_NO_FATAL_FAILURE(MakeItemsDatabase(location_, kCount));
  }

  // The refusal and its text: the in-use error naming the table, as another
  // process is told.
  void ExpectInUse(TQlbResult result, TQlbLocalSession& session, const char* what) {
    EXPECT_EQ(result, -kMsgTableInUse) << what << ": " << session.Services()->GetErrorText();
    const std::string text = session.Services()->GetErrorText();
    EXPECT_NE(text.find("\"Items\""), std::string::npos) << what << ": " << text;
    EXPECT_NE(text.find("in use"), std::string::npos) << what << ": " << text;
    session.Services()->ClearError();
  }

  static constexpr int32_t kCount = 300;
  ShortLockWaits waits_;
  TempDir dir_;
  std::string location_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, SecondSessionInUseTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

TEST_P(SecondSessionInUseTest, WhatRebuildsOrRemovesATableAnotherSessionHasOpenIsRefused) {
  RegisteredSession reader;
  OpenDatabaseAt(*reader, location_);
  const int16_t readSlot = reader->OpenTableByName(u"Items", u"", kShared, true, false);
  ASSERT_GT(readSlot, 0) << reader->Services()->GetErrorText();
  ASSERT_EQ(Items(*EngineTable(*reader, readSlot)).ReadAll(), ItemsUpTo(kCount));

  {
    RegisteredSession other;
    OpenDatabaseAt(*other, location_);
    const int16_t slot = other->OpenTableByName(u"Items", u"", kShared, true, false);
    ASSERT_GT(slot, 0) << other->Services()->GetErrorText();
    const std::vector<TQlbColumnInfo> wider = WiderLayout();
    ExpectInUse(other->AlterTable(slot, PlainAlteration(wider)), *other, "alter");
    ASSERT_TRUE(other->IsRelationOpen(slot));
    EXPECT_EQ(EngineTable(*other, slot)->GetColumnCount(), static_cast<int32_t>(ItemColumns().size()));
    EXPECT_EQ(Items(*EngineTable(*other, slot)).ReadAll(), ItemsUpTo(kCount));
    ASSERT_EQ(other->CloseRelation(slot, true, true), 0);
    ExpectInUse(other->DropTable("Items", u"", 0, {}, 0), *other, "drop");
    ExpectInUse(other->RenameTable(u"Items", u"Things", u""), *other, "rename");
    ExpectInUse(other->OpenRelation(u"Items", u"", kExclusive, true, 0, false, true), *other, "exclusive open");
    EXPECT_TRUE(other->TableFileExists("Items.dat"));
    EXPECT_FALSE(other->TableFileExists("Things.dat"));
  }

  // The first session goes on as if nothing had been asked.
  TQlbTable& table = *EngineTable(*reader, readSlot);
  EXPECT_EQ(Items(table).ReadAll(), ItemsUpTo(kCount));
  EXPECT_TRUE(IndexesMatchData(table));
  ASSERT_EQ(Items(table).Append(Item(kCount + 1)), 0) << reader->Services()->GetErrorText();
  ASSERT_EQ(reader->CloseDatabase(), 0);

  // A fresh open finds every index, and once nobody else has the table open
  // the same requests go through.
  RegisteredSession fresh;
  OpenDatabaseAt(*fresh, location_);
  const int16_t slot = fresh->OpenTableByName(u"Items", u"", kShared, true, false);
  ASSERT_GT(slot, 0) << fresh->Services()->GetErrorText();
  EXPECT_EQ(Items(*EngineTable(*fresh, slot)).ReadAll(), ItemsUpTo(kCount + 1));
  EXPECT_TRUE(IndexesMatchData(*EngineTable(*fresh, slot)));
  const std::vector<TQlbColumnInfo> wider = WiderLayout();
  ASSERT_EQ(fresh->AlterTable(slot, PlainAlteration(wider)), 0) << fresh->Services()->GetErrorText();
  ASSERT_EQ(fresh->CloseRelation(slot, true, true), 0);
  ASSERT_EQ(fresh->RenameTable(u"Items", u"Things", u""), 0) << fresh->Services()->GetErrorText();
  ASSERT_EQ(fresh->DropTable("Things", u"", 0, {}, 0), 0) << fresh->Services()->GetErrorText();
  EXPECT_FALSE(fresh->TableFileExists("Things.dat"));
  EXPECT_EQ(AlterationLeftover(GetParam(), location_), "");
}

// A drop that meets one of the table's files in use by another session (a
// reader of the blob file alone) deletes none of them: the table keeps its
// indexes and opens as before.
TEST_P(SecondSessionInUseTest, ADropThatFindsOneFileInUseDeletesNothing) {
  RegisteredSession holder;
  OpenDatabaseAt(*holder, location_);
  std::string blobFile;
  {
    const int16_t slot = holder->OpenTableByName(u"Items", u"", kShared, true, false);
    ASSERT_GT(slot, 0) << holder->Services()->GetErrorText();
    blobFile = TQlbTable::WithExtension(EngineTable(*holder, slot)->TablePath, ".blb");
    ASSERT_EQ(holder->CloseRelation(slot, true, true), 0);
  }
  TvrFileSystem* fileSystem = holder->Services()->GetFileSystem(TQlbTable::DirectoryOf(blobFile));
  ASSERT_NE(fileSystem, nullptr);
  const int32_t handle = fileSystem->FileOpen(blobFile, platform::kOpenRead | platform::kShareDenyNone);
  ASSERT_GT(handle, 0) << blobFile;

  {
    RegisteredSession dropper;
    OpenDatabaseAt(*dropper, location_);
    ExpectInUse(dropper->DropTable("Items", u"", 0, {}, 0), *dropper, "drop");
    EXPECT_TRUE(dropper->TableFileExists("Items.dat"));
  }
  fileSystem->FileClose(handle);

  RegisteredSession fresh;
  OpenDatabaseAt(*fresh, location_);
  const int16_t slot = fresh->OpenTableByName(u"Items", u"", kShared, true, false);
  ASSERT_GT(slot, 0) << fresh->Services()->GetErrorText();
  EXPECT_EQ(Items(*EngineTable(*fresh, slot)).ReadAll(), ItemsUpTo(kCount));
  EXPECT_TRUE(IndexesMatchData(*EngineTable(*fresh, slot)));
  ASSERT_EQ(Items(*EngineTable(*fresh, slot)).Append(Item(kCount + 1)), 0) << fresh->Services()->GetErrorText();
}

}  // namespace
}  // namespace qlb
