/*
 * Pins down which folder the program works in and what a start puts there. One group of tests
 * feeds a table of environments and executable folders to the choice, then repeats it with the
 * real process environment. Another fills a new home from a shipped folder and reads back bytes
 * and permission bits. The folders are made under a temporary directory, apart from the one case
 * that uses the test binary's own folder.
 */
#include "app/platform/ProgramFolder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "ScopedEnv.h"
#include "TestTempDir.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;

void WriteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask keeps the permission bits and drops the file type. A path that cannot be read gives 0,
// so a missing folder fails a comparison with 0700 instead of passing unnoticed.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

using qlb::testing::ScopedEnv;

TEST(ProgramFolderTest, ChoiceFollowsHomeThenWritableExecutableFolderThenXdg) {
  qlb::testing::TempDir dir;
  const fs::path writable = dir.File("portable");
  const fs::path readOnly = dir.File("installed");
  fs::create_directories(writable);
  fs::create_directories(readOnly);
  const std::string home = dir.File("home");
  const std::string xdg = dir.File("xdg");

  testing::WithReadOnlyFolder(readOnly.string(), [&] {
    // Env lists the program's own home first, then the XDG data folder, then the user's home, and
    // the cases walk down that order of precedence.
    const struct {
      const char* Name;
      TProgramFolderEnv Env;
      fs::path Executable;
      fs::path Expected;
    } kCases[] = {
        {"home set wins over a writable install", {dir.File("k"), xdg, home}, writable, dir.File("k")},
        {"home set wins over a read-only install", {dir.File("k"), xdg, home}, readOnly, dir.File("k")},
        {"portable install", {"", xdg, home}, writable, writable},
        {"read-only install uses XDG_DATA_HOME", {"", xdg, home}, readOnly, fs::path(xdg) / "kestrix"},
        {"read-only install without XDG_DATA_HOME", {"", "", home}, readOnly,
         fs::path(home) / ".local/share/kestrix"},
        {"a relative XDG_DATA_HOME is ignored", {"", "rel/data", home}, readOnly,
         fs::path(home) / ".local/share/kestrix"},
        {"a missing executable folder counts as read-only", {"", xdg, home}, dir.File("gone"),
         fs::path(xdg) / "kestrix"},
    };
    // Failures are gathered as text and returned to the helper, so one run names every case that
    // went wrong; an empty text means none did.
    std::string findings;
    for (const auto& c : kCases) {
      const fs::path chosen = ChooseProgramFolder(c.Env, c.Executable);
      if (chosen != c.Expected) findings += std::string(c.Name) + ": got " + chosen.string() + "\n";
    }
    if (!IsWritableFolder(writable) || IsWritableFolder(readOnly)) findings += "writability probe is wrong\n";
    // A directory iterator equals the end iterator only when the folder is empty, so this catches
    // a probe file left by any of the checks above.
    if (fs::directory_iterator(writable) != fs::directory_iterator()) findings += "the probe left a file\n";
    return findings;
  });
}

TEST(ProgramFolderTest, ProcessChoiceReadsTheEnvironment) {
  qlb::testing::TempDir dir;
  {
    ScopedEnv home("KESTRIX_HOME", dir.Path());
    EXPECT_EQ(ProgramFolder(), fs::path(dir.Path()));
  }
  {
    // The test binary's own folder is writable: a portable install.
    ScopedEnv home("KESTRIX_HOME", "");
    // A variable that is set but empty counts as no choice, as in the table test, so the
    // executable's folder is next in line.
    EXPECT_EQ(ProgramFolder(), fs::path(QCoreApplication::applicationDirPath().toStdString()));
  }
}

TEST(ProgramFolderTest, ProgramPathsAcceptBothSeparators) {
  EXPECT_EQ(ProgramPath("/opt/k", "db\\Kestrix.qlbd"), fs::path("/opt/k/db/Kestrix.qlbd"));
  EXPECT_EQ(ProgramPath("/opt/k", "cnfg/config_global.ini"), fs::path("/opt/k/cnfg/config_global.ini"));
  // The trailing backslash has to survive as a slash: path comparison tells "Data template/" from
  // "Data template".
  EXPECT_EQ(ProgramPath("/opt/k", "Data template\\"), fs::path("/opt/k/Data template/"));
}

TEST(ProgramFolderTest, ShippedFilesFillOnlyWhatIsMissing) {
  qlb::testing::TempDir dir;
  const fs::path shipped = dir.File("shipped");
  WriteText(shipped / "cnfg/grid_config_default.ini", "[FormMain]\r\nHeight=600\r\n");
  WriteText(shipped / "db/Kestrix.qlbd", "store");
  WriteText(shipped / "email/items_template.htm", "<tr>");
  WriteText(shipped / "Data template/details.txt", "details");
  const fs::path home = dir.File("home");
  WriteText(home / "cnfg/grid_config_default.ini", "the user's own");
  // Opened to 0755 on purpose: the 0700 expected below then shows that a folder already there is
  // tightened, not only a new one.
  fs::permissions(home / "cnfg", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);

  EXPECT_EQ(PrepareProgramFolder(home, shipped), std::vector<std::string>());

  EXPECT_EQ(ReadText(home / "cnfg/grid_config_default.ini"), "the user's own");
  EXPECT_EQ(ReadText(home / "db/Kestrix.qlbd"), "store");
  EXPECT_EQ(ReadText(home / "email/items_template.htm"), "<tr>");
  EXPECT_EQ(ReadText(home / "Data template/details.txt"), "details");
  // The shipped folder has no "logs", so that one must be made by the call itself.
  for (const char* folder : {"db", "cnfg", "logs"}) EXPECT_EQ(ModeOf(home / folder), 0700u) << folder;
  EXPECT_EQ(ModeOf(home / "db/Kestrix.qlbd"), 0600u);
  EXPECT_EQ(ModeOf(home / "email/items_template.htm"), 0600u);

  // A second start copies nothing over what the user changed.
  WriteText(home / "db/Kestrix.qlbd", "orders");
  // The store now holds "orders" while the shipped one still holds "store", so any overwriting
  // shows in the next check.
  EXPECT_EQ(PrepareProgramFolder(home, shipped), std::vector<std::string>());
  EXPECT_EQ(ReadText(home / "db/Kestrix.qlbd"), "orders");
}

TEST(ProgramFolderTest, MissingShippedFolderIsReportedAfterTheFoldersAreMade) {
  qlb::testing::TempDir dir;
  // The parent "fresh" does not exist either, so the whole chain of folders has to be made.
  const fs::path home = dir.File("fresh/home");
  const std::vector<std::string> errors = PrepareProgramFolder(home, dir.File("nothing shipped"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("nothing shipped"), std::string::npos) << errors[0];
  for (const char* folder : {"db", "cnfg", "logs"}) EXPECT_EQ(ModeOf(home / folder), 0700u) << folder;
}

}  // namespace
}  // namespace kestrix
