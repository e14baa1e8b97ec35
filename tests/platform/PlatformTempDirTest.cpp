/*
 * Covers private temporary folders, exclusive file creation and random names. The folder tests
 * redirect $TMPDIR to a folder of their own, so that creation, failure and removal can be checked
 * on disk without touching the real temporary folder. Names returned by the platform layer use
 * backslashes and go through ToDiskPath() before system calls see them.
 */
#include "platform/PlatformTempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "TestTempDir.h"
#include "platform/PlatformFile.h"

namespace qlb::platform {
namespace {

namespace fs = std::filesystem;
using qlb::testing::TempDir;

// Points $TMPDIR at a test folder for the duration of a test.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& value) {
    // The old value is copied before setenv() runs, because the pointer from getenv() may not
    // outlive a change of the variable.
    if (const char* old = std::getenv("TMPDIR")) old_ = old, hadOld_ = true;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (hadOld_) {
      ::setenv("TMPDIR", old_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::string old_;
  // Tells a variable that was unset from one that was set but empty, so the destructor can restore
  // either state.
  bool hadOld_ = false;
};

TEST(PlatformTempDirTest, PrivateFolderIsNewOwnerOnlyAndRemovable) {
  TempDir base;
  // Declared after the folder and therefore destroyed first: $TMPDIR points back to its old value
  // before the folder goes away.
  ScopedTmpDir env(base.Path());
  const std::string first = MakePrivateTempDirectory("qlb-");
  const std::string second = MakePrivateTempDirectory("qlb-");
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  EXPECT_EQ(first.back(), '\\');
  const std::string disk = ToDiskPath(first);
  struct stat st;
  ASSERT_EQ(::lstat(disk.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The name ends in a separator, so the first parent_path() drops only that and the second drops
  // the folder's own name.
  EXPECT_EQ(fs::path(disk).parent_path().parent_path(), fs::path(base.Path()));

  EXPECT_TRUE(RemovePrivateTempDirectory(first));
  EXPECT_FALSE(fs::exists(disk));
  // A folder that still holds a file is kept.
  ASSERT_TRUE(CreateExclusiveFile(second + "t.dat"));
  EXPECT_FALSE(RemovePrivateTempDirectory(second));
  EXPECT_TRUE(fs::exists(ToDiskPath(second)));
}

TEST(PlatformTempDirTest, UnwritableBaseGivesNoFolder) {
  // Permission bits do not stop root, so the call would succeed and the test would fail for no
  // reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  TempDir base;
  fs::permissions(base.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  ScopedTmpDir env(base.Path());
  EXPECT_TRUE(MakePrivateTempDirectory("qlb-").empty());
  EXPECT_EQ(LastError(), kErrorAccessDenied);
}

TEST(PlatformTempDirTest, MissingBaseGivesNoFolder) {
  TempDir base;
  ScopedTmpDir env(base.Path() + "/missing");
  EXPECT_TRUE(MakePrivateTempDirectory("qlb-").empty());
  // Only failure is required here; the exact code is left open.
  EXPECT_NE(LastError(), kErrorSuccess);
}

TEST(PlatformTempDirTest, ExclusiveCreateRefusesEveryExistingName) {
  TempDir dir;
  const std::string name = dir.Name("a.dat");
  ASSERT_TRUE(CreateExclusiveFile(name));
  struct stat st;
  ASSERT_EQ(::stat((dir.Path() + "/a.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(CreateExclusiveFile(name));
  EXPECT_EQ(LastError(), kErrorAlreadyExists);
  // A link planted at the name is not followed, not even a dangling one.
  fs::create_symlink(dir.Path() + "/target.dat", dir.Path() + "/link.dat");
  EXPECT_FALSE(CreateExclusiveFile(dir.Name("link.dat")));
  EXPECT_EQ(LastError(), kErrorAlreadyExists);
  // Creating through the dangling link would have made its target, so the target's absence shows
  // that the link was not followed.
  EXPECT_FALSE(fs::exists(dir.Path() + "/target.dat"));
}

TEST(PlatformTempDirTest, RandomLettersAreLowerCaseAndVary) {
  EXPECT_EQ(RandomLetters(0), "");
  EXPECT_EQ(RandomLetters(-3), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string letters = RandomLetters(8);
    ASSERT_EQ(letters.size(), 8u);
    for (const char c : letters) EXPECT_TRUE(c >= 'a' && c <= 'z') << letters;
    seen.insert(letters);
  }
  // With 26^8, about 209 billion, possible strings, 20 draws practically never repeat; the test
  // asks for 16 different ones at least.
  EXPECT_GT(seen.size(), 15u);
}

}  // namespace
}  // namespace qlb::platform
