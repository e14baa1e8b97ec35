/*
 * Checks on a real temporary folder that PathIsDirectory accepts directories and links to them,
 * and refuses files, missing names and the empty path.
 */
#include "platform/PlatformPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qlb::platform {
namespace {

TEST(PathIsDirectory, OnlyExistingDirectories) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ppath-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the pattern becomes the folder's name.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/f") << "x";
  std::filesystem::create_directory_symlink(dir, dir + "/link");

  EXPECT_TRUE(PathIsDirectory(dir));
  EXPECT_TRUE(PathIsDirectory(dir + "/link"));
  EXPECT_FALSE(PathIsDirectory(dir + "/f"));
  EXPECT_FALSE(PathIsDirectory(dir + "/none"));
  EXPECT_FALSE(PathIsDirectory(""));

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace qlb::platform
