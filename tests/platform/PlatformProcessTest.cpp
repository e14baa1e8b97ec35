/*
 * Checks the current directory and the program's arguments as the process layer reports them, with
 * backslashes and in the ANSI code page. The directory tests move the whole process into a
 * temporary folder for a scope. The argument test needs a command line of its own, so it forks,
 * starts this same program again with a filter for one disabled test, and reads the verdict from
 * the exit status.
 */
#include "platform/PlatformProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TestTempDir.h"
#include "platform/PlatformFile.h"

namespace qlb::platform {
namespace {

namespace fs = std::filesystem;

// Restores the process's current directory when the test ends.
class ScopedCurrentDir {
 public:
  // old_ is set before the body changes the directory.
  explicit ScopedCurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCurrentDir() { fs::current_path(old_); }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  fs::path old_;
};

std::string EngineForm(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

TEST(PlatformProcessTest, CurrentDirectoryIsTheEnginePathOfTheWorkingFolder) {
  qlb::testing::TempDir temp;
  // The system reports the working folder with links resolved, so the expected path has to be
  // resolved too.
  const fs::path dir = fs::canonical(temp.Path()) / "sub folder";
  fs::create_directory(dir);
  ScopedCurrentDir scope(dir);
  EXPECT_EQ(CurrentDirectory(), EngineForm(dir.string()));
}

TEST(PlatformProcessTest, CurrentDirectoryKeepsLatin1NamesInAnsi) {
  qlb::testing::TempDir temp;
  const fs::path dir = fs::canonical(temp.Path()) / "M\xC3\xBCller";  // "Müller" in UTF-8
  fs::create_directory(dir);
  ScopedCurrentDir scope(dir);
  const std::string name = CurrentDirectory();
  // Without this guard, size() - 6 would wrap around for a short name.
  ASSERT_GE(name.size(), 6u);
  EXPECT_EQ(name.substr(name.size() - 6), "M\xFCller");
}

TEST(PlatformProcessTest, ARemovedCurrentDirectoryIsEmptyWithFileNotFound) {
  qlb::testing::TempDir temp;
  const fs::path dir = fs::canonical(temp.Path()) / "gone";
  fs::create_directory(dir);
  // Declared after temp, so it is destroyed first and the process has left the folder before temp
  // goes.
  ScopedCurrentDir scope(dir);
  fs::remove(dir);
  SetLastError(0);
  EXPECT_EQ(CurrentDirectory(), "");
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

// Run only as the child of the test below, which passes these arguments.
TEST(PlatformProcessChild, DISABLED_SeesItsCommandLine) {
  const std::vector<std::string> arguments = ProgramArguments();
  ASSERT_EQ(arguments.size(), 5u);
  // The parent passes "started by another name" as argument zero, so this holds only if the real
  // program file is put in its place.
  EXPECT_EQ(arguments[0], ExecutablePath());
  EXPECT_EQ(arguments[1], "--gtest_filter=PlatformProcessChild.*");
  EXPECT_EQ(arguments[2], "--gtest_also_run_disabled_tests");
  EXPECT_EQ(arguments[3], "two words");
  EXPECT_EQ(arguments[4], "\xE4rg");  // "\xC3\xA4rg" in UTF-8 on the command line
}

TEST(PlatformProcessTest, ArgumentZeroIsTheProgramFileAndTheRestAreTheCommandLineInAnsi) {
  const std::string self = ExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_NE(self.find("platform_tests"), std::string::npos);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);
    // The alarm set above survives execl, so a hanging child is ended by a signal and fails the
    // WIFEXITED check.
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    // A sharded parent must not leave the child's one test to another shard.
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::execl("/proc/self/exe", "started by another name", "--gtest_filter=PlatformProcessChild.*",
            "--gtest_also_run_disabled_tests", "two words", "\xC3\xA4rg", static_cast<char*>(nullptr));
    ::_exit(98);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The child's test run returns 0 only if its checks passed; a failed execl gives 98.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qlb::platform
