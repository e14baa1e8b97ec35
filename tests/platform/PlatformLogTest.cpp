/*
 * Checks the per-user private folder and the creation of log files. The folder tests steer the
 * lookup by setting environment variables for a scope: an absolute cache setting is used first,
 * the home folder otherwise. Results are compared with the disk itself, looking at modes, content
 * and links, because a wrong mode or a followed link would not show in the returned name or
 * handle.
 */
#include "platform/PlatformLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ScopedEnv.h"
#include "TestTempDir.h"

namespace qlb::platform {
namespace platform_log_test {

namespace fs = std::filesystem;
using qlb::testing::TempDir;

// The file tests have a helper with the same name and parameters. The two are kept apart only by
// their named namespaces.
std::string ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

using testing::ScopedEnv;

// A disk path as the engine writes it, with "\\" separators.
std::string EnginePath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Uses lstat, so a link would be measured itself and not its target. The failure value 07777 lies
// outside the 0777 mask and can never equal a real result.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 07777;
}

TEST(UserPrivateDirectory, MadeUnderTheCacheFolderWithOwnerOnlyAccess) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the call has to make the whole chain, each part with
  // owner-only access.
  ScopedEnv cache("XDG_CACHE_HOME", (dir.Path() + "/a/b").c_str());
  EXPECT_EQ(UserPrivateDirectory(), EnginePath(dir.Path() + "/a/b/quillbase/"));
  EXPECT_EQ(ModeOf(dir.Path() + "/a/b/quillbase"), 0700u);
  EXPECT_EQ(ModeOf(dir.Path() + "/a"), 0700u);
  // Asking again finds the same folder.
  EXPECT_EQ(UserPrivateDirectory(), EnginePath(dir.Path() + "/a/b/quillbase/"));
}

TEST(UserPrivateDirectory, FallsBackToTheHomeCache) {
  TempDir dir;
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  ScopedEnv home("HOME", dir.Path().c_str());
  EXPECT_EQ(UserPrivateDirectory(), EnginePath(dir.Path() + "/.cache/quillbase/"));
  EXPECT_TRUE(fs::is_directory(dir.Path() + "/.cache/quillbase"));
}

TEST(UserPrivateDirectory, RelativeCacheSettingIsIgnored) {
  TempDir dir;
  // A relative setting would make the folder depend on the current directory, so the home folder
  // is used instead.
  ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");
  ScopedEnv home("HOME", dir.Path().c_str());
  EXPECT_EQ(UserPrivateDirectory(), EnginePath(dir.Path() + "/.cache/quillbase/"));
}

TEST(UserPrivateDirectory, OpenFolderIsClosedToOthers) {
  TempDir dir;
  ScopedEnv cache("XDG_CACHE_HOME", dir.Path().c_str());
  ASSERT_EQ(::mkdir((dir.Path() + "/quillbase").c_str(), 0777), 0);
  // The umask trims the mode given to mkdir; chmod sets exactly 0777.
  ASSERT_EQ(::chmod((dir.Path() + "/quillbase").c_str(), 0777), 0);
  EXPECT_FALSE(UserPrivateDirectory().empty());
  EXPECT_EQ(ModeOf(dir.Path() + "/quillbase"), 0700u);
}

TEST(UserPrivateDirectory, LinkOrFileInItsPlaceIsRefused) {
  TempDir dir;
  ScopedEnv cache("XDG_CACHE_HOME", dir.Path().c_str());
  fs::create_directory(dir.Path() + "/target");
  // The link leads to a real directory and is still refused.
  fs::create_directory_symlink(dir.Path() + "/target", dir.Path() + "/quillbase");
  EXPECT_EQ(UserPrivateDirectory(), "");
  EXPECT_EQ(LastError(), kErrorAccessDenied);

  fs::remove(dir.Path() + "/quillbase");
  std::ofstream(dir.Path() + "/quillbase") << "x";
  EXPECT_EQ(UserPrivateDirectory(), "");
}

TEST(CreateLogFile, CreatesEmptyOwnerOnlyFileAndAppends) {
  TempDir dir;
  const std::string name = dir.Name("log.txt");
  // The old text must vanish when the log is created, while the two writes that follow, given
  // without offsets, must land one after the other.
  std::ofstream(dir.Path() + "/log.txt") << "old content";
  const FileHandle handle = CreateLogFile(name);
  ASSERT_NE(handle, kInvalidHandle);
  EXPECT_TRUE(FileWriteAtPosition(handle, "one ", 4));
  EXPECT_TRUE(FileWriteAtPosition(handle, "two", 3));
  FileClose(handle);
  EXPECT_EQ(ReadDiskFile(dir.Path() + "/log.txt"), "one two");
  // The mode is checked on a new name, since log.txt already existed with the mode its stream gave
  // it.
  const std::string fresh = dir.Path() + "/fresh.txt";
  const FileHandle second = CreateLogFile(fresh);
  ASSERT_NE(second, kInvalidHandle);
  FileClose(second);
  EXPECT_EQ(ModeOf(fresh), 0600u);
}

TEST(CreateLogFile, DoesNotFollowALink) {
  TempDir dir;
  std::ofstream(dir.Path() + "/victim") << "keep me";
  fs::create_symlink(dir.Path() + "/victim", dir.Path() + "/log.txt");
  EXPECT_EQ(CreateLogFile(dir.Name("log.txt")), kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  EXPECT_EQ(ReadDiskFile(dir.Path() + "/victim"), "keep me");
}

TEST(CreateLogFile, RefusesWhatIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.Path() + "/fifo").c_str(), 0600), 0);
  // A blocking open of a FIFO for writing waits for a reader, so this call must refuse without
  // hanging.
  EXPECT_EQ(CreateLogFile(dir.Name("fifo")), kInvalidHandle);
  // A missing folder gives "file not found" here, unlike FileOpen, which reports "path not found".
  EXPECT_EQ(CreateLogFile(dir.Name("missing\\log.txt")), kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST(FileWriteAtPosition, FailsOnABadHandle) {
  EXPECT_FALSE(FileWriteAtPosition(kInvalidHandle, "x", 1));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

}  // namespace platform_log_test
}  // namespace qlb::platform
