/*
 * Checks that file operations are counted by kind and separately for each thread. The counters are
 * never reset: a test takes a snapshot with ThreadSysCalls(), acts, and looks at the difference
 * that Since() gives. The fixture supplies a fresh folder for the files.
 */
#include "platform/PlatformSysCalls.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/PlatformFile.h"

namespace qlb::platform {
namespace platform_sys_calls_test {

class PlatformSysCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    // mkdtemp() writes the final name over the six X characters, so it needs a writable string and
    // not a literal.
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qlbcallsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PlatformSysCalls, EachFileCallIsCountedByKindOnTheCallingThread) {
  const std::string name = dir_ + "/a.dat";
  const TSysCallCounts before = ThreadSysCalls();
  const FileHandle h = FileCreate(name);
  ASSERT_NE(h, kInvalidHandle);
  const TSysCallCounts created = ThreadSysCalls().Since(before);
  // At least one, because creating a file may take more than one open call.
  EXPECT_GE(created[TSysCall::kOpen], 1u);
  EXPECT_EQ(created[TSysCall::kWrite], 0u);

  TSysCallCounts mark = ThreadSysCalls();
  EXPECT_EQ(FileWrite(h, "abc", 3, 0), 3);
  char buffer[3];
  EXPECT_EQ(FileRead(h, buffer, 3, 0), 3);
  ASSERT_TRUE(LockRange(h, 10, 1));
  ASSERT_TRUE(UnlockRange(h, 10, 1));
  TSysCallCounts d = ThreadSysCalls().Since(mark);
  EXPECT_EQ(d[TSysCall::kWrite], 1u);
  EXPECT_EQ(d[TSysCall::kRead], 1u);
  EXPECT_EQ(d[TSysCall::kLock], 2u);
  // 1 write + 1 read + 2 lock calls make 4, so the total proves that no call of another kind was
  // counted in between.
  EXPECT_EQ(d.Total(), 4u);

  // Another thread's calls are its own.
  mark = ThreadSysCalls();
  std::thread other([&] { EXPECT_EQ(FileRead(h, buffer, 3, 0), 3); });
  other.join();
  // The other thread did one read, yet this thread's difference must stay at zero.
  EXPECT_EQ(ThreadSysCalls().Since(mark).Total(), 0u);

  mark = ThreadSysCalls();
  FileClose(h);
  EXPECT_TRUE(DeleteFile(name));
  d = ThreadSysCalls().Since(mark);
  EXPECT_GE(d[TSysCall::kClose], 1u);
  EXPECT_EQ(d[TSysCall::kDelete], 1u);
  EXPECT_STREQ(SysCallName(TSysCall::kWatch), "watch");
}

}  // namespace platform_sys_calls_test
}  // namespace qlb::platform
