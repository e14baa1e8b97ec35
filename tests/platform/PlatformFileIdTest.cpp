/*
 * Checks that a device and inode pair identifies a file however it is reached: by path, by hard
 * link or by open descriptor. The fixture gives each test its own temporary folder, and Make puts
 * empty files in it for PathIdentity and FileIdentity to compare.
 */
#include "platform/PlatformFileId.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qlb::platform {
namespace {

class PlatformFileId : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qlbidXXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Make(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    // O_EXCL makes the open fail if the name is taken, so each call yields a new file.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return path;
  }
  std::string dir_;
};

TEST_F(PlatformFileId, HardLinkAndHandleNameTheSameFile) {
  const std::string a = Make("a.dat");
  const std::string link = dir_ + "/A.DAT";
  ASSERT_EQ(::link(a.c_str(), link.c_str()), 0);
  uint64_t d1 = 0, i1 = 0, d2 = 0, i2 = 0, d3 = 0, i3 = 0;
  ASSERT_TRUE(PathIdentity(a, d1, i1));
  ASSERT_TRUE(PathIdentity(link, d2, i2));
  const int fd = ::open(link.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(FileIdentity(fd, d3, i3));
  ::close(fd);
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(i1, i2);
  EXPECT_EQ(d1, d3);
  EXPECT_EQ(i1, i3);
}

TEST_F(PlatformFileId, DifferentFilesDifferAndMissingOnesFail) {
  const std::string a = Make("x.dat");
  const std::string b = Make("X.dat");
  uint64_t d1 = 0, i1 = 0, d2 = 0, i2 = 0;
  ASSERT_TRUE(PathIdentity(a, d1, i1));
  ASSERT_TRUE(PathIdentity(b, d2, i2));
  // Both files exist at once in one folder, so their inode numbers must differ.
  EXPECT_NE(i1, i2);
  EXPECT_FALSE(PathIdentity(dir_ + "/missing", d1, i1));
  EXPECT_FALSE(FileIdentity(-1, d1, i1));
}

}  // namespace
}  // namespace qlb::platform
