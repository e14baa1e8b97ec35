// "&Backup now" and "&Restore last backup" on a real store: the old copy
// stays until a new one is complete, and a restore that fails leaves the live
// store byte for byte as it was, reopened.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QAction>

#include "ArchiveTestSupport.h"
#include "app/StoreBackup.h"
#include "app/platform/CodePage.h"
#include "app/platform/SafeFile.h"
#include "platform/PlatformFile.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;

// The query finds its database by name, so a database of that name must be open. It is closed
// before the count is returned, which lets OrderCountIn close its database right after.
int32_t OrderCount(const std::string& databaseName) {
  qlb::data::TQlbQuery query(nullptr);
  query.SetDatabaseName(databaseName);
  query.SetSQLText("SELECT COUNT(*) FROM Orders");
  query.Open();
  const int32_t count = query.Fields().Fields(0)->AsInteger();
  query.Close();
  return count;
}

int32_t OrderCount(TFormMain& form) { return OrderCount(form.Store().QlbDatabase1.DatabaseName()); }

// The orders of a store file, read through a database of its own.
int32_t OrderCountIn(const fs::path& file) {
  qlb::data::TQlbDatabase database(nullptr);
  // This name ties the query in OrderCount to the given file and not to the form's own store.
  database.SetDatabaseName("BackupReader");
  database.SetDatabaseType(qlb::data::TQlbDatabaseType::dbtSingleFile);
  database.SetLocation(file.string());
  // The counted file is a backup under test, so it is opened without write access.
  database.SetReadOnly(true);
  database.Open();
  const int32_t count = OrderCount("BackupReader");
  database.Close();
  return count;
}

// The extra order marks the live store as newer than a backup made before it: the tests tell the
// two apart by the count, such as 0 in the backup and 1 in the store.
void AddOrder(TFormMain& form, int32_t shopperId) {
  form.Store().QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username) VALUES (" + std::to_string(shopperId) +
                                    ", 'shop')");
}

// Another program with the store open for writing, as long as it lives.
class TOtherWriter {
 public:
  // The handle denies nothing to other openers. The cases that use it expect the program to stop
  // with error 32, the sharing violation code of Windows.
  explicit TOtherWriter(const fs::path& file)
      : handle_(qlb::platform::FileOpen(PathToAnsi(file),
                                        qlb::platform::kOpenReadWrite | qlb::platform::kShareDenyNone)) {}
  ~TOtherWriter() {
    // A negative handle means the open failed and there is nothing to close.
    if (handle_ >= 0) qlb::platform::FileClose(handle_);
  }
  // A copy would close the same handle a second time.
  TOtherWriter(const TOtherWriter&) = delete;
  TOtherWriter& operator=(const TOtherWriter&) = delete;
  bool Holds() const { return handle_ >= 0; }

 private:
  qlb::platform::FileHandle handle_;
};

// What a case arranges for the failing run: a write fault or another writer.
struct TFailure {
  bool WriteFault = false;
  bool OtherWriter = false;
};

// Keeps the failure in place for one block: it is built just before the command is triggered and
// destroyed at the closing brace, so the checks that follow read the store without it. A default
// TFailure arranges nothing, for cases that fail for another reason.
class TArranged {
 public:
  TArranged(const TFailure& failure, const fs::path& store) {
    if (failure.WriteFault) fault_ = std::make_unique<TSafeFileFault>(5000);
    if (failure.OtherWriter) {
      writer_ = std::make_unique<TOtherWriter>(store);
      // If the second open failed, the case would run without its other writer; this tells that
      // apart from a wrong reaction of the program.
      EXPECT_TRUE(writer_->Holds());
    }
  }

 private:
  std::unique_ptr<TSafeFileFault> fault_;
  std::unique_ptr<TOtherWriter> writer_;
};

class BackupRestoreTest : public testing::TMainWindowFixture {
 protected:
  // The commands may start from a store the test has closed, so an active table and a readable
  // version show that the program opened it again.
  void ExpectStoreOpen(TFormMain& form) {
    EXPECT_TRUE(form.Store().QlbTableGlobal.Active());
    EXPECT_EQ(form.Store().StoreVersion(), "4.8");
  }
  // No fresh copy is left beside the store or in the backup folder.
  void ExpectNoFreshCopies() {
    // A leftover is known by the leading dot of its name. Both folders must exist, as the iterator
    // throws on a missing one, so a backup has to be made before this is called.
    for (const fs::path& folder : {Home() / "db", Home() / "db" / "backup"}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
      }
    }
  }
};

TEST_F(BackupRestoreTest, BackupTwiceKeepsTheNewerCopy) {
  auto form = Start();
  // The store is closed here and the command is triggered on it closed, so the check for an open
  // store below also covers the reopening.
  std::string live = ClosedStoreBytes(*form);
  form->Command("&Backup now")->trigger();
  EXPECT_EQ(form->StatusText(), "The database has been backed up...");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole binary files.
  EXPECT_TRUE(ReadBytes(BackupFile()) == live);
  ExpectStoreOpen(*form);

  AddOrder(*form, 7);
  live = ClosedStoreBytes(*form);
  form->Command("&Backup now")->trigger();
  EXPECT_TRUE(ReadBytes(BackupFile()) == live);
  EXPECT_EQ(OrderCountIn(BackupFile()), 1);
  // The mask leaves the nine permission bits, which must be 0600: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(fs::status(BackupFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ExpectNoFreshCopies();
  ExpectStoreOpen(*form);
  EXPECT_EQ(OrderCount(*form), 1);
  EXPECT_TRUE(boxes_.Shown.empty());
  EXPECT_TRUE(LogLines().empty());
}

// Each case makes a good backup of a store without orders, adds one order and lets a second backup
// fail. The old copy must then still count 0 orders and the live store 1.
TEST_F(BackupRestoreTest, AFailedBackupKeepsTheOldCopyAndIsShownAndLoggedNeverAsDone) {
  struct TCase {
    const char* Name;
    TFailure Failure;
    bool OwnFolder;  // the backup folder is the store's own
    const char* InMessage;
  };
  const TCase cases[] = {
      {"the copy fails midway", {true, false}, false, "Cannot write"},
      {"another program writes the store", {false, true}, false, "(error 32)"},
      {"the backup folder is the store's own", {}, true, "onto itself"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto form = Start();
    form->Command("&Backup now")->trigger();
    AddOrder(*form, 7);
    const std::string oldCopy = ReadBytes(BackupFile());
    // Source and target are now the same file. BackupFile() still names the earlier copy in
    // db/backup, so the checks below hold for this case too.
    if (c.OwnFolder) form->BackupFolder = PathToAnsi(Home() / "db");
    // The first backup has already set the success text; the marker shows whether the failing one
    // sets it again.
    form->SetStatusText("before");
    boxes_.Shown.clear();
    {
      TArranged arranged(c.Failure, StoreFile());
      form->Command("&Backup now")->trigger();
    }
    EXPECT_TRUE(ReadBytes(BackupFile()) == oldCopy);
    EXPECT_EQ(OrderCountIn(BackupFile()), 0);
    EXPECT_EQ(form->StatusText(), "before");
    ASSERT_EQ(boxes_.Shown.size(), 1u);
    EXPECT_EQ(boxes_.Shown[0].Kind, TMsgKind::Error);
    EXPECT_NE(boxes_.Shown[0].Text.indexOf(c.InMessage), -1) << boxes_.Shown[0].Text.toStdString();
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" method: dxBarButtonBackupClick"), std::string::npos);
    ExpectNoFreshCopies();
    ExpectStoreOpen(*form);
    EXPECT_EQ(OrderCount(*form), 1);
    form.reset();
    // The next case needs a home without store, backup or log, or its count of one log line would
    // be off. The form goes first because it has the store in this folder open.
    fs::remove_all(Home());
  }
}

TEST_F(BackupRestoreTest, ARestoreGivesTheBackupsOrders) {
  auto form = Start();
  form->Command("&Backup now")->trigger();
  AddOrder(*form, 7);
  AddOrder(*form, 8);
  // Answers the confirmation, the one box a successful restore shows; the success itself goes to
  // the status text.
  boxes_.Answers = {TMsgAnswer::Ok};
  form->Command("&Restore last backup")->trigger();
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Kind, TMsgKind::Confirmation);
  EXPECT_EQ(boxes_.Shown[0].Buttons, TMsgButtons::OkCancel);
  EXPECT_EQ(boxes_.Shown[0].Text, "This action is may overwrite orders downloaded during in this session.");
  EXPECT_EQ(form->StatusText(), "Your database has been Restored...");
  EXPECT_EQ(OrderCount(*form), 0);
  ExpectStoreOpen(*form);
  ExpectNoFreshCopies();
  EXPECT_EQ(fs::status(StoreFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(LogLines().empty());
}

// After the confirmation, each case must show a second box with the reason. Two orders are added
// after the backup, so a count of 2 at the end proves that the live store was kept.
TEST_F(BackupRestoreTest, ARestoreThatCannotBeDoneLeavesTheLiveStoreAsItWasReopened) {
  struct TCase {
    const char* Name;
    const char* Backup;  // the backup file's content, or nullptr for a good backup (none: "-")
    TFailure Failure;
    const char* Shown;   // the second box's text, or a part of it
    bool Logged;
  };
  const TCase cases[] = {
      {"no backup", "-", {}, "You have not made a backup of your Database yet!", false},
      {"a garbage backup", "not a store at all", {}, "is not usable", true},
      {"an empty backup", "", {}, "is not usable", true},
      {"the copy fails midway", nullptr, {true, false}, "Cannot write", true},
      {"another program writes the store", nullptr, {false, true}, "(error 32)", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto form = Start();
    form->Command("&Backup now")->trigger();
    AddOrder(*form, 7);
    AddOrder(*form, 8);
    // The null test comes first because a std::string must not be built from nullptr. "-" removes
    // the backup; other text replaces its content, and "" leaves a file of zero length.
    if (c.Backup != nullptr && std::string(c.Backup) == "-") {
      fs::remove(BackupFile());
    } else if (c.Backup != nullptr) {
      std::ofstream(BackupFile(), std::ios::binary) << std::string(c.Backup);
    }
    // With the backup removed, ReadBytes gives an empty string here and again after the restore.
    const std::string backup = ReadBytes(BackupFile());
    // Opening the store again stamps times into the file, so these bytes can be compared only
    // until the program reopens it. That is why the hook below reads the file while the box is
    // shown.
    const std::string live = ClosedStoreBytes(*form);
    // The store's bytes when the program reports, before it reopens the store.
    std::string reported;
    // The hook also runs for the confirmation, whose text matches none of the cases and is passed
    // over. If no box matches, reported stays empty and the comparison fails.
    hookedBoxes_.OnShow = [&](TMsgKind, const QString& text) {
      if (text == c.Shown || text.contains(c.Shown)) reported = ReadBytes(StoreFile());
    };
    form->SetStatusText("before");
    boxes_.Shown.clear();
    boxes_.Answers = {TMsgAnswer::Ok};
    {
      TArranged arranged(c.Failure, StoreFile());
      form->Command("&Restore last backup")->trigger();
    }
    // The hook refers to locals of this loop turn and must not outlive them.
    hookedBoxes_.OnShow = nullptr;
    EXPECT_TRUE(reported == live);
    EXPECT_TRUE(ReadBytes(BackupFile()) == backup);
    EXPECT_EQ(OrderCount(*form), 2);
    ExpectStoreOpen(*form);
    EXPECT_EQ(form->StatusText(), "before");
    // Must stop the test on a mismatch, since the second box is indexed next.
    ASSERT_EQ(boxes_.Shown.size(), 2u);
    EXPECT_NE(boxes_.Shown[1].Text.indexOf(c.Shown), -1) << boxes_.Shown[1].Text.toStdString();
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), c.Logged ? 1u : 0u);
    if (c.Logged) {
      EXPECT_NE(lines[0].find(" method: dxBarButtonRestoreClick"), std::string::npos);
    }
    ExpectNoFreshCopies();
    form.reset();
    fs::remove_all(Home());
  }
}

// Calls the file function directly instead of the menu command, which would reopen the store and
// stamp new times into it, so that the bytes would no longer equal the backup's.
TEST_F(BackupRestoreTest, TheStoreFileRestoredFromAGoodBackupHasItsBytes) {
  auto form = Start();
  form->Command("&Backup now")->trigger();
  AddOrder(*form, 7);
  const std::string backup = ReadBytes(BackupFile());
  form->Store().Close();
  const TFileResult restored = RestoreStoreFile(BackupFile(), StoreFile());
  ASSERT_TRUE(restored) << restored.Message;
  EXPECT_TRUE(ReadBytes(StoreFile()) == backup);
  // The check reads a copy and leaves the backup as it was.
  EXPECT_EQ(CheckStoreCopy(BackupFile()), "");
  EXPECT_TRUE(ReadBytes(BackupFile()) == backup);
}

// The backup holds no orders, so a count of 1 shows that it was not copied over the store.
TEST_F(BackupRestoreTest, CancellingTheRestoreLeavesTheStoreOpenAndUntouched) {
  auto form = Start();
  form->Command("&Backup now")->trigger();
  AddOrder(*form, 7);
  form->SetStatusText("before");
  boxes_.Answers = {TMsgAnswer::Cancel};
  form->Command("&Restore last backup")->trigger();
  EXPECT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_TRUE(form->Store().QlbTableOrders.Active());
  EXPECT_EQ(OrderCount(*form), 1);
  EXPECT_EQ(form->StatusText(), "before");
}

}  // namespace
}  // namespace kestrix
