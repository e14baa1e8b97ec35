// A database on a full disk: table files whose writes fail at close give a
// result and close every other file; and, on a small file system of its own
// (a tmpfs mounted in a private mount namespace, which needs root), a
// session whose commits fail for want of room reports it, closes with an
// error and raises nothing, and once room is made the database opens again
// with the last committed state, for both kinds of database.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbSession.h"
#include "foundation/vrCompoundFile.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

// ---------------------------------------------------------------------------
// A table whose files cannot be written

void Begin(TQlbServices& services) { services.SetTransactionState(2); }

TQlbResult Commit(TQlbServices& services, TQlbTable& table) {
  services.SetTransactionState(0);
  const TQlbResult result = table.Commit();
  while (table.GetWriteLockCount() > 0) table.UnlockWrite();
  return result;
}

class TableCloseTest : public ::testing::TestWithParam<const char*> {
 protected:
  ShortLockWaits waits_;
  TempDir dir_;
  TableSession session_{71};
};

// The file whose writes fail, by the end of its name.
INSTANTIATE_TEST_SUITE_P(Files, TableCloseTest, ::testing::Values("Items.dat", "Items.mmo", "Items.blb", ".ind"));

TEST_P(TableCloseTest, CloseThatCannotWriteAFileNamesItClosesTheRestAndLeavesTheTableRecoverable) {
  const std::string path = dir_.Path() + "/Items.dat";
  session_.Create(path, 5, ItemColumns());
  TablePtr table = session_.Open(path);
  ASSERT_GE(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0) << session_.Services->GetErrorText();
  for (const ItemModel& item : ItemsUpTo(3)) ASSERT_EQ(Items(*table).Append(item), 0);
  ASSERT_EQ(table->Flush(false), 0);

  Begin(*session_.Services);
  session_.Files->FailWritesOf = GetParam();
  ItemModel renamed = Item(11);
  renamed.Photo = std::string(700, 'p');
  Items(*table).Append(Item(4));  // each change reaches the cache at least
  Items(*table).Modify(1, renamed);
  EXPECT_LT(Commit(*session_.Services, *table), 0);

  session_.Services->ClearError();
  EXPECT_EQ(table->CloseFiles(), -kMsgFileWriteError);
  EXPECT_TRUE(session_.Services->ErrorDetail().ends_with(GetParam())) << session_.Services->ErrorDetail();
  EXPECT_FALSE(table->IsOpen());
  EXPECT_FALSE(fs::exists(dir_.Path() + "/Items.net"));  // the lock file went with its last client
  EXPECT_TRUE(fs::exists(dir_.Path() + "/Items.tra"));   // the unfinished transaction's log stays

  session_.Files->FailWritesOf.clear();
  table.reset();
  table = session_.Open(path);
  EXPECT_EQ(Items(*table).ReadAll(), ItemsUpTo(3));
  EXPECT_TRUE(IndexesMatchData(*table));
  EXPECT_FALSE(fs::exists(dir_.Path() + "/Items.tra"));
}

// ---------------------------------------------------------------------------
// A small file system of the test's own

// What a child process found wrong, sent to the parent as text: the child
// cannot report through the test framework itself.
class Findings {
 public:
  void Check(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Mounts a tmpfs of `bytes` over the folder, seen by this process only.
bool MountSmallDisk(const std::string& folder, int64_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = "size=" + std::to_string(bytes);
  return ::mount("qlbfull", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Takes every free byte of the disk but `room` (rounded to whole pages).
void FillDisk(const std::string& filler, int64_t room) {
  {
    std::ofstream out(filler, std::ios::binary);
    const std::vector<char> chunk(4096, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  }
  const auto size = static_cast<int64_t>(fs::file_size(filler));
  fs::resize_file(filler, static_cast<uintmax_t>(std::max<int64_t>(size - room, 0)));
}

// Runs the body in a child on its own small disk over the folder; the
// parent gets the findings or a skip.
void OnSmallDisk(const std::string& folder, int64_t bytes, const std::function<void(Findings&)>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small disk of its own needs root (mount in a private namespace)";
  const TChildFindings run = RunChildForFindings([&] { return MountSmallDisk(folder, bytes); }, [&] {
    Findings findings;
    body(findings);
    return findings.Text();
  });
  ASSERT_TRUE(run.Exited) << "child died by signal " << run.Signal;
  if (run.Skipped) GTEST_SKIP() << "no tmpfs could be mounted in a private mount namespace";
  ASSERT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Findings, "");
}

// ---------------------------------------------------------------------------
// A session on a full disk

// Transaction t of the scripted work on the model: an item with a long note
// is appended and the first record renamed.
void Transaction(int32_t t, std::vector<ItemModel>& model) {
  ItemModel added = Item(100 + t);
  added.Note = std::string(6000, static_cast<char>('a' + t % 26));
  model.push_back(added);
  model[0].Name = "T" + std::to_string(t);
  model[0].Note = "renamed in " + std::to_string(t);
}

// The same on the table: 0 or the first failure.
TQlbResult RunTransaction(int32_t t, TQlbTable& table, const std::vector<ItemModel>& before) {
  std::vector<ItemModel> after = before;
  Transaction(t, after);
  Items items(table);
  const TQlbResult appended = items.Append(after.back());
  return appended < 0 ? appended : items.Modify(1, after.front());
}

// Files left in the folder (not in its subfolders) whose names end so.
int32_t FilesEndingIn(const std::string& folder, const std::string& ending) {
  int32_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().ends_with(ending)) ++count;
  }
  return count;
}

struct FullDiskCase {
  DatabaseKind Kind;
  int64_t Room;  // bytes left free when the transactions start
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
  *os << (c.Kind == DatabaseKind::kDirectory ? "directory" : "container") << " with " << c.Room << " bytes free";
}

std::string FullDiskCaseName(const ::testing::TestParamInfo<FullDiskCase>& info) {
  return std::string(info.param.Kind == DatabaseKind::kDirectory ? "Directory" : "Container") + "Room" +
         std::to_string(info.param.Room / 1024) + "K";
}

class FullDiskTest : public ::testing::TestWithParam<FullDiskCase> {
 protected:
  TempDir dir_;
};

// Rooms from none to several transactions' worth: the disk fills while the
// redo log, the data file, the memo file or an index is written.
INSTANTIATE_TEST_SUITE_P(
    Rooms, FullDiskTest,
    ::testing::Values(FullDiskCase{DatabaseKind::kDirectory, 0}, FullDiskCase{DatabaseKind::kDirectory, 8 << 10},
                      FullDiskCase{DatabaseKind::kDirectory, 24 << 10}, FullDiskCase{DatabaseKind::kDirectory, 60 << 10},
                      FullDiskCase{DatabaseKind::kContainer, 0}, FullDiskCase{DatabaseKind::kContainer, 8 << 10},
                      FullDiskCase{DatabaseKind::kContainer, 24 << 10},
                      FullDiskCase{DatabaseKind::kContainer, 60 << 10}),
    FullDiskCaseName);

TEST_P(FullDiskTest, FailedCommitsCloseWithAnErrorAndReopenWithTheLastCommittedState) {
  const FullDiskCase test = GetParam();
  const std::string folder = dir_.Path();
  OnSmallDisk(folder, 4 << 20, [&](Findings& found) {
    const bool container = test.Kind == DatabaseKind::kContainer;
    const std::string location = container ? folder + "/shop.qlbd" : folder + "/db";
    if (container) {
      found.Check(TvrCompoundFileIntf::CreateCompoundFile(location), "container not created");
    } else {
      fs::create_directories(location);
    }
    std::vector<ItemModel> committed = ItemsUpTo(5);
    {
      RegisteredSession session;
      session->SetDatabasePath(location);
      found.Check(session->OpenDatabase() == 0, "open: " + session->Services()->GetErrorText());
      const std::vector<TQlbColumnInfo> columns = ColumnInfos(ItemColumns());
      found.Check(TQlbLocalSession::EngineTableCreator()(*session, u"Items", columns) == 0, "create");
      const int16_t slot = session->OpenTableByName(u"Items", u"", 15, true, false);
      auto* table = dynamic_cast<TQlbTable*>(session->Relation(slot));
      if (table == nullptr) return found.Check(false, "open table: " + session->Services()->GetErrorText());
      for (const int32_t column : {kItemName, kItemCode}) {
        TQlbIndexDef definition;
        definition.Clear();
        definition.SetPart(1, static_cast<uint16_t>(column), static_cast<uint16_t>(table->GetColumnSize(column)),
                           table->GetColumnType(column));
        found.Check(table->CreateIndexFile(column == kItemName ? "ByName" : "ByCode", definition, nullptr, 0,
                                           column == kItemCode) >= 0,
                    "index: " + session->Services()->GetErrorText());
      }
      for (const ItemModel& item : committed) found.Check(Items(*table).Append(item) == 0, "append");
      // What the disk holds before it fills is all that counts as committed.
      found.Check(table->Flush(false) == 0, "flush: " + session->Services()->GetErrorText());

      FillDisk(folder + "/filler", test.Room);
      TQlbResult failure = 0;
      for (int32_t t = 1; t <= 100 && failure == 0; ++t) {
        found.Check(session->StartTransaction() == 0, "start");
        failure = RunTransaction(t, *table, committed);
        if (failure < 0) {
          session->EndTransaction(false);  // may fail too: the log stays for the next open
        } else {
          failure = session->EndTransaction(true);
          if (failure == 0) Transaction(t, committed);
        }
      }
      found.Check(failure < 0, "the disk never filled");
      // A full disk is a write error, as for any other file: never an
      // exception of the container's.
      found.Check(failure == -kMsgFileWriteError, "the full disk gave " + std::to_string(failure) + ": " +
                                                      session->Services()->GetErrorText());
      found.Check(session->Services()->ErrorCode() < 0, "a failed transaction recorded nothing");

      const TQlbResult closed = session->CloseTable(slot);
      // With no room at all the first change is refused before it reaches
      // a file: the close then has nothing to write. A container rolls a
      // failed unit back whole and empties its journal, which gives the room
      // back: the close may then write what is left.
      found.Check(closed < 0 || test.Room == 0 || container,
                  "closing on a full disk gave " + std::to_string(closed));
      found.Check(closed == 0 || closed == session->Services()->ErrorCode(), "close result and record differ");
      found.Check(session->Relation(slot) == nullptr, "the table stays in its slot");
      session->CloseDatabase();
      found.Check(!session->IsConnected(), "the session stays connected");
      found.Check(FilesEndingIn(container ? folder : location, ".net") == 0, "a lock file is left");
    }

    fs::remove(folder + "/filler");
    RegisteredSession session;
    session->SetDatabasePath(location);
    found.Check(session->OpenDatabase() == 0, "reopen: " + session->Services()->GetErrorText());
    const int16_t slot = session->OpenTableByName(u"Items", u"", 15, true, false);
    auto* table = dynamic_cast<TQlbTable*>(session->Relation(slot));
    if (table == nullptr) return found.Check(false, "reopen table: " + session->Services()->GetErrorText());
    found.Check(Items(*table).ReadAll() == committed, std::to_string(table->GetRecordCount()) + " records for " +
                                                          std::to_string(committed.size()) + " committed");
    found.Check(IndexesMatchData(*table), "an index does not match the records");
  });
}

}  // namespace
}  // namespace qlb
