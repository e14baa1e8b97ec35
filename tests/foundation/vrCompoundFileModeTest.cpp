// A container holds every table of its database, protected ones included:
// it is made readable and writable by its owner alone, as its journal is,
// whatever the caller's umask.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/vrCompoundFile.h"

namespace qlb {
namespace {

TEST(vrCompoundFileModeTest, ANewContainerIsTheOwnersAloneUnderAnyUmask) {
  testing::TempDir dir;
  for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const std::string path = dir.File("db" + std::to_string(mask) + ".qlbd");
    const mode_t was = ::umask(mask);
    const bool made = TvrCompoundFileIntf::CreateCompoundFile(path);
    ::umask(was);
    ASSERT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace qlb
