// A table that another process has open, in a directory database and in a
// single-file container: what rebuilds or removes its files (alteration,
// drop, rename, an exclusive open for a delete) is refused with the in-use
// error and leaves the other process reading every record; an open while
// another process alters the table is told the table is in use; and an
// alteration whose process died is put right by the next opener alone, its
// work files (logs included) gone. Real processes, steps in a fixed order
// through pipes. Another session of the same process is such a user too: its
// requests are refused alike and change nothing, and a drop that finds one of
// the table's files in use deletes none of them.

#include <string>
#include <vector>

#include "ProcessTestSupport.h"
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

// The item table's columns kept, and in the wider layout one more.
std::vector<TQlbColumnInfo> AlterLayout(bool wider) {
  std::vector<TableColumn> columns = ItemColumns();
  if (wider) columns.push_back({"Added", kColumnLongInt, 0, kNullable});
  std::vector<TQlbColumnInfo> infos = ColumnInfos(columns);
  for (size_t i = 0; i < ItemColumns().size(); ++i) infos[i].ColumnNumber = static_cast<uint16_t>(i + 1);
  return infos;
}

TQlbResult Alter(TQlbLocalSession& session, int32_t slot, const TQlbLocalSession::TCopyProgress& progress = {}) {
  const bool wider = session.Relation(slot)->GetColumnCount() == static_cast<int32_t>(ItemColumns().size());
  const std::vector<TQlbColumnInfo> columns = AlterLayout(wider);
  TQlbLocalSession::TAlterForm alteration = testing::PlainAlteration(columns);
  alteration.Progress = progress;
  return session.AlterTable(slot, alteration);
}

class TableInUseTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override {
    location_ = DatabaseLocation(dir_.Path(), GetParam());
    ASSERT_NO_FATAL_FAILURE(MakeItemsDatabase(location_, kCount));
  }

  // The refusal and its text: the in-use error naming the table.
  void ExpectInUse(TQlbResult result, TQlbLocalSession& session, const char* what) {
    EXPECT_EQ(result, -kMsgTableInUse) << what << ": " << session.Services()->GetErrorText();
    EXPECT_EQ(session.Services()->ErrorCode(), -kMsgTableInUse) << what;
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

INSTANTIATE_TEST_SUITE_P(BothKinds, TableInUseTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

TEST_P(TableInUseTest, WhatRebuildsOrRemovesATableOpenElsewhereIsRefused) {
  Pipe opened, refused, checked;
  Child reader([&] {
    TQlbLocalSession session(TQlbEngine::Default());
    if (!OpenChildSession(session, location_)) return 1;
    const int16_t slot = session.OpenTableByName(u"Items", u"", kShared, true, false);
    opened.Send(slot > 0 ? 'o' : 'x');
    if (slot <= 0 || refused.Receive() != 'r') return 2;
    // Right after the refusals every record reads as it was.
    TQlbTable& table = *EngineTable(session, slot);
    int code = Items(table).ReadAll() == ItemsUpTo(kCount) && IndexesMatchData(table) ? 0 : 3;
    if (code == 0 && Items(table).Append(Item(kCount + 1)) != 0) code = 4;
    checked.Send(code == 0 ? 'c' : 'x');
    session.Disconnect();
    return code;
  });
  ASSERT_EQ(opened.Receive(), 'o');

  RegisteredSession session;
  OpenDatabaseAt(*session, location_);
  const int16_t slot = session->OpenTableByName(u"Items", u"", kShared, true, false);
  ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
  ExpectInUse(Alter(*session, slot), *session, "alter");
  ASSERT_TRUE(session->IsRelationOpen(slot));
  EXPECT_EQ(Items(*EngineTable(*session, slot)).ReadAll(), ItemsUpTo(kCount));
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
  ExpectInUse(session->DropTable("Items", u"", 0, {}, 0), *session, "drop");
  ExpectInUse(session->RenameTable(u"Items", u"Things", u""), *session, "rename");
  // A delete needs the table for itself.
  ExpectInUse(session->OpenRelation(u"Items", u"", kExclusive, true, 0, false, true), *session, "exclusive open");
  EXPECT_TRUE(session->TableFileExists("Items.dat"));
  EXPECT_FALSE(session->TableFileExists("Things.dat"));

  refused.Send('r');
  EXPECT_EQ(checked.Receive(), 'c');
  EXPECT_EQ(reader.Wait(), 0);

  // Once the other process is gone the same alteration goes through.
  const int16_t again = session->OpenTableByName(u"Items", u"", kShared, true, false);
  ASSERT_GT(again, 0);
  ASSERT_EQ(Alter(*session, again), 0) << session->Services()->GetErrorText();
  EXPECT_EQ(EngineTable(*session, again)->GetRecordCount(), kCount + 1);
  EXPECT_EQ(AlterationLeftover(GetParam(), location_), "");
}

TEST_P(TableInUseTest, AnAlterationInAnotherProcessKeepsOthersOutAndIsPutRightAfterItsDeath) {
  Pipe altering;
  Child alterer([&] {
    TQlbLocalSession session(TQlbEngine::Default());
    if (!OpenChildSession(session, location_)) return 1;
    const int16_t slot = session.OpenTableByName(u"Items", u"", kShared, true, false);
    if (slot <= 0) return 2;
    // Half way through the copy it says so and waits to be killed.
    Alter(session, slot, [&](int32_t done, int32_t total) -> int32_t {
      if (done >= total / 2 && done > 0) {
        altering.Send('a');
        platform::SleepMs(60000);
      }
      return 0;
    });
    return 3;
  });
  ASSERT_EQ(altering.Receive(), 'a');
  {
    RegisteredSession session;
    OpenDatabaseAt(*session, location_);
    ExpectInUse(session->OpenTableByName(u"Items", u"", kShared, true, false), *session, "open");
    ExpectInUse(session->DropTable("Items", u"", 0, {}, 0), *session, "drop");
    ExpectInUse(session->RenameTable(u"Items", u"Things", u""), *session, "rename");
    EXPECT_TRUE(session->TableFileExists("Items.dat"));
  }
  alterer.Kill();

  // The next opener finds the alteration dead and undoes it: every record,
  // the old layout, and nothing of the work table.
  RegisteredSession session;
  OpenDatabaseAt(*session, location_);
  const int16_t slot = session->OpenTableByName(u"Items", u"", kShared, true, false);
  ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
  TQlbTable& table = *EngineTable(*session, slot);
  EXPECT_EQ(table.GetColumnCount(), static_cast<int32_t>(ItemColumns().size()));
  EXPECT_EQ(Items(table).ReadAll(), ItemsUpTo(kCount));
  EXPECT_TRUE(IndexesMatchData(table));
  EXPECT_EQ(AlterationLeftover(GetParam(), location_), "");
  ASSERT_EQ(Alter(*session, slot), 0) << session->Services()->GetErrorText();
  EXPECT_EQ(Items(table).ReadAll(), ItemsUpTo(kCount));
}

// Another session of this process.
TEST_P(TableInUseTest, WhatRebuildsOrRemovesATableAnotherSessionHasOpenIsRefused) {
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
    const std::vector<TQlbColumnInfo> wider = AlterLayout(true);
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
  const std::vector<TQlbColumnInfo> wider = AlterLayout(true);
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
TEST_P(TableInUseTest, ADropThatFindsOneFileInUseDeletesNothing) {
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
