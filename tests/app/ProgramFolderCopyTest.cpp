// A program folder copied elsewhere (a new computer, a second shop) works on
// its own store and backups; settings that name another program folder's
// store or backups are put to the merchant first; and a store another
// program works on is refused at start, naming the store and its holder.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QAction>

#include "ArchiveTestSupport.h"
#include "ProgramChild.h"
#include "app/platform/CodePage.h"
#include "app/platform/ProgramLock.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;

class ProgramFolderCopyTest : public testing::TMainWindowFixture {
 protected:
  fs::path Copy() const { return fs::path(dir_.Path()) / "copy"; }
  std::unique_ptr<TFormMain> StartIn(const fs::path& folder) {
    return std::make_unique<TFormMain>(folder, KESTRIX_SHIPPED_DIR);
  }
  static std::vector<std::string> ConfigLines(const fs::path& folder) {
    return testing::CrLfLines(ReadBytes(folder / "cnfg" / "config_global.ini"));
  }
  static void WriteConfig(const fs::path& folder, const std::vector<std::string>& lines) {
    std::ofstream stream(folder / "cnfg" / "config_global.ini", std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) stream << line << "\r\n";
  }
  // Home() as a program folder that has run: its lock file is there.
  void MakeHomeAProgramFolder() {
    Start()->close();
    TProgramLock ran(Home());
    ASSERT_EQ(ran.State(), TProgramLock::TState::Held);
  }
};

TEST_F(ProgramFolderCopyTest, ACopiedFolderWorksOnItsOwnStoreAndBackups) {
  {
    auto form = Start();
    form->close();
  }
  const std::vector<std::string> lines = ConfigLines(Home());
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[1], "db/Kestrix.qlbd");
  EXPECT_EQ(lines[2], "db/backup");
  EXPECT_EQ(lines[3], "db/backup");

  fs::copy(Home(), Copy(), fs::copy_options::recursive);
  const std::string original = ReadBytes(StoreFile());
  auto copy = StartIn(Copy());
  EXPECT_TRUE(boxes_.Shown.empty());
  EXPECT_EQ(copy->DatabaseFile, (Copy() / "db" / "Kestrix.qlbd").string());
  EXPECT_EQ(copy->BackupFolder, (Copy() / "db" / "backup").string());
  copy->Store().QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username) VALUES (77, 'copy')");
  copy->Command("&Backup now")->trigger();
  EXPECT_TRUE(fs::exists(Copy() / "db" / "backup" / "Kestrix.qlbd"));
  EXPECT_FALSE(fs::exists(BackupFile()));
  copy->close();
  copy.reset();
  EXPECT_EQ(ReadBytes(StoreFile()), original);
  EXPECT_EQ(ConfigLines(Copy())[1], "db/Kestrix.qlbd");
}

// Settings written before locations were kept relative, or by hand, name
// the original folder's store and backups: the merchant chooses.
TEST_F(ProgramFolderCopyTest, AStoreOrBackupsInAnotherProgramFolderAreNamedBeforeUse) {
  MakeHomeAProgramFolder();
  fs::create_directories(Copy() / "cnfg");
  const std::string store = StoreFile().string();
  const std::string backups = (Home() / "db" / "backup").string();
  struct TCase {
    std::vector<std::string> Lines;
    TMsgAnswer Answer;
    bool Asked;
    std::string Store;    // relative to the copy when not absolute
    std::string Backups;
  };
  const TCase cases[] = {
      {{"0", store, backups, backups}, TMsgAnswer::No, true, "db/Kestrix.qlbd", "db/backup"},
      {{"0", store, backups, backups}, TMsgAnswer::Yes, true, store, backups},
      {{"0", "", backups, backups}, TMsgAnswer::No, true, "db/Kestrix.qlbd", "db/backup"},
      {{"0", store, "", ""}, TMsgAnswer::No, true, "db/Kestrix.qlbd", "db/backup"},
      {{"0", "db/Kestrix.qlbd", "db/backup"}, TMsgAnswer::Yes, false, "db/Kestrix.qlbd", "db/backup"},
      // A folder outside every program folder is the merchant's own choice.
      {{"0", "", dir_.Path() + "/elsewhere"}, TMsgAnswer::Yes, false, "db/Kestrix.qlbd", dir_.Path() + "/elsewhere"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Lines[1] + " | " + c.Lines[2]);
    WriteConfig(Copy(), c.Lines);
    boxes_.Shown.clear();
    boxes_.Answers = {c.Answer};
    auto form = StartIn(Copy());
    ASSERT_EQ(boxes_.Shown.size(), c.Asked ? 1u : 0u);
    if (c.Asked) {
      const QString text = boxes_.Shown[0].Text;
      EXPECT_TRUE(text.contains(AnsiToQString(Home().string()))) << text.toStdString();
      EXPECT_EQ(text.contains(AnsiToQString(store)), c.Lines[1] == store) << text.toStdString();
      EXPECT_EQ(boxes_.Shown[0].Buttons, TMsgButtons::YesNo);
    }
    const auto absolute = [&](const std::string& path) { return path[0] == '/' ? path : (Copy() / path).string(); };
    EXPECT_EQ(form->DatabaseFile, absolute(c.Store));
    EXPECT_EQ(form->BackupFolder, absolute(c.Backups));
    EXPECT_TRUE(form->Store().QlbTableGlobal.Active());
    boxes_.Answers.clear();
  }
}

// The finding: a copy started beside the original wrote into the original's
// store. The original runs as a real program; the copy's settings name its
// store and the merchant said Yes: the store is refused, named with its
// holder, and nothing of the copy touches it.
TEST_F(ProgramFolderCopyTest, AStoreAnotherProgramWorksOnIsRefusedAtStartNamingIt) {
  Start()->close();
  testing::TProgramChild original(Home().string(), fs::path(dir_.Path()) / "original.err");
  ASSERT_TRUE(original.Spawned());
  ASSERT_TRUE(testing::WaitForLockHolder(Home(), original.Pid()));
  const fs::path lockFile = StoreFile().string() + kStoreLockSuffix;
  for (int i = 0; i < 6000 && ReadBytes(lockFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(ReadBytes(lockFile).empty());

  fs::create_directories(Copy() / "cnfg");
  const std::vector<std::string> lines = {"0", StoreFile().string(), (Copy() / "db" / "backup").string()};
  WriteConfig(Copy(), lines);
  const std::string settings = ReadBytes(Copy() / "cnfg" / "config_global.ini");
  boxes_.Answers = {TMsgAnswer::Yes};
  {
    auto copy = StartIn(Copy());
    EXPECT_TRUE(copy->StoreRefused());
    ASSERT_EQ(boxes_.Shown.size(), 2u);
    const QString text = boxes_.Shown[1].Text;
    EXPECT_EQ(boxes_.Shown[1].Kind, TMsgKind::Error);
    EXPECT_TRUE(text.contains("The order store " + AnsiToQString(StoreFile().string()) +
                              " is in use by another Kestrix for the program folder " + AnsiToQString(Home().string()) +
                              " (process " + QString::number(original.Pid()) + ")"))
        << text.toStdString();
    EXPECT_FALSE(copy->Store().QlbDatabase1.Connected());
    copy->close();
  }
  EXPECT_EQ(ReadBytes(Copy() / "cnfg" / "config_global.ini"), settings);

  // The copy on its own store runs beside the original.
  boxes_.Shown.clear();
  boxes_.Answers = {TMsgAnswer::No};
  auto own = StartIn(Copy());
  EXPECT_FALSE(own->StoreRefused());
  EXPECT_TRUE(own->Store().QlbTableGlobal.Active());
  // Preferences that point it at the original's store are refused too.
  EXPECT_NE(own->LockStore(StoreFile()).find("is in use by another Kestrix"), std::string::npos);
  EXPECT_EQ(own->LockStore(Copy() / "db" / "Kestrix.qlbd"), "");
  EXPECT_TRUE(original.Running());
  ASSERT_EQ(::kill(original.Pid(), SIGTERM), 0);
  ASSERT_TRUE(original.Wait().has_value());
  // Once it has ended, its store is free.
  EXPECT_EQ(own->LockStore(StoreFile()), "");
}

}  // namespace
}  // namespace kestrix
