/*
 * Checks a file system layer that gives Windows-style behaviour, with backslash names,
 * case-insensitive lookup, share modes, range locks and last-error codes, on top of ordinary disk
 * files. Each fixture test gets a fresh temporary folder and sets its db subfolder as the root,
 * against which fs_ resolves relative names. Tests often prepare or inspect files through the
 * standard library instead, so the layer is not judged by its own answers alone. Many failures are
 * reported by a return value plus GetLastError, which is read straight after the failing call,
 * while size failures raise exceptions.
 */
#include "foundation/vrFileSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/QlbErrors.h"
#include "TestTempDir.h"

namespace qlb {
namespace vr_file_system_test {

namespace fs = std::filesystem;
using namespace qlb::platform;

using qlb::testing::TempDir;

// Takes a real disk path and bypasses the root. The temporary stream closes at the end of the
// statement, so the content is written out before the function returns.
void WriteDiskFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Operating-system files rooted at <tmp>/db.
class OSFileSystemTest : public ::testing::Test {
 protected:
  OSFileSystemTest() {
    fs::create_directory(DbDir());
    fs_.SetRootDirectory(DbDir());
  }
  std::string DbDir() const { return dir_.Path() + "/db"; }

  // Declared before fs_ so that it is built first and destroyed last; the file system object is
  // gone before the folder object is.
  TempDir dir_;
  TvrOSFileSystem fs_;
};

TEST_F(OSFileSystemTest, RelativeNamesResolveAgainstTheRoot) {
  fs::create_directory(dir_.Path() + "/other");
  struct Case {
    std::string name, diskPath;
  };
  const Case cases[] = {
      {"orders.dat", DbDir() + "/orders.dat"},
      {".\\dot.dat", DbDir() + "/dot.dat"},
      {"..\\up.dat", dir_.Path() + "/up.dat"},
      {"..\\other\\side.dat", dir_.Path() + "/other/side.dat"},
      {dir_.Path() + "\\abs.dat", dir_.Path() + "/abs.dat"},  // leading delimiter: as it is
  };
  // The disk path is checked with std::filesystem, so a wrong resolution that FileCreate and
  // FileExists share would still be caught.
  for (const Case& c : cases) {
    const int32_t h = fs_.FileCreate(c.name);
    ASSERT_GE(h, 1) << c.name;
    fs_.FileClose(h);
    EXPECT_TRUE(fs::exists(c.diskPath)) << c.name;
    EXPECT_TRUE(fs_.FileExists(c.name)) << c.name;
  }
}

// FileExists looks at a name alone: it must answer as a search of the name
// (a listing of its folder) does.
TEST_F(OSFileSystemTest, FileExistsAnswersAsASearchOfTheName) {
  fs::create_directory(DbDir() + "/sub");
  WriteDiskFile(DbDir() + "/Orders.dat", "x");
  WriteDiskFile(DbDir() + "/sub/inner.dat", "y");
  const std::string names[] = {"Orders.dat", "orders.DAT", "sub", "SUB", "sub\\inner.dat", "SUB\\Inner.dat",
                               "missing.dat", "none\\inner.dat", "*.dat", "o?ders.dat", "*.txt", "sub\\*"};
  for (const std::string& name : names) {
    // The qualified call runs the base class version, which gives the reference answer for the
    // search.
    EXPECT_EQ(fs_.FileExists(name), fs_.TvrFileSystem::FileExists(name)) << name;
  }
  // Agreement alone would also pass if both versions were wrong in the same way, so these three
  // answers are fixed.
  EXPECT_TRUE(fs_.FileExists("orders.DAT"));
  EXPECT_FALSE(fs_.FileExists("sub"));
  EXPECT_FALSE(fs_.FileExists("missing.dat"));
}

TEST_F(OSFileSystemTest, RootIsKeptAsGivenAndTheBaseRootIsTheDelimiter) {
  std::string root;
  fs_.GetRootDirectory(root);
  EXPECT_EQ(root, DbDir());
  // With no root set, the derived class returns an empty string, while the base class version,
  // called by its qualified name, returns a single backslash.
  TvrOSFileSystem bare;
  bare.GetRootDirectory(root);
  EXPECT_EQ(root, "");
  bare.TvrFileSystem::GetRootDirectory(root);
  EXPECT_EQ(root, "\\");
  EXPECT_EQ(fs_.GetBlockSize(), 8192);
  // The call is accepted but has no effect: the block size stays at 8192.
  fs_.SetBlockSize(512);
  EXPECT_EQ(fs_.GetBlockSize(), 8192);
  EXPECT_TRUE(fs_.IsCaseInsensitive());
}

TEST_F(OSFileSystemTest, IdentityFollowsTheFileNotTheName) {
  const int32_t h = fs_.FileCreate("orders.dat");
  ASSERT_GE(h, 0);
  // A hard link gives one file two names, so the open handle and alias.dat must report the same
  // device and inode pair. other.dat is created while the first file still exists, so it cannot
  // share its inode number.
  fs::create_hard_link(DbDir() + "/orders.dat", DbDir() + "/alias.dat");
  WriteDiskFile(DbDir() + "/other.dat", "x");
  uint64_t dev1, ino1, dev2, ino2, dev3, ino3;
  ASSERT_TRUE(fs_.HandleIdentity(h, dev1, ino1));
  ASSERT_TRUE(fs_.NameIdentity("alias.dat", dev2, ino2));
  ASSERT_TRUE(fs_.NameIdentity("other.dat", dev3, ino3));
  EXPECT_EQ(std::make_pair(dev1, ino1), std::make_pair(dev2, ino2));
  EXPECT_NE(ino1, ino3);
  EXPECT_FALSE(fs_.NameIdentity("missing.dat", dev3, ino3));
  fs_.FileClose(h);
}

TEST_F(OSFileSystemTest, FileExistsIsFalseForDirectoriesAndMissingNames) {
  WriteDiskFile(DbDir() + "/t.dat", "x");
  ASSERT_TRUE(fs_.CreateDir("sub"));
  EXPECT_TRUE(fs_.FileExists("t.dat"));
  EXPECT_TRUE(fs_.FileExists("T.DAT"));
  EXPECT_FALSE(fs_.FileExists("sub"));
  EXPECT_FALSE(fs_.FileExists("none.dat"));
  EXPECT_TRUE(fs_.RemoveDir("sub"));
  EXPECT_FALSE(fs::exists(DbDir() + "/sub"));
}

TEST_F(OSFileSystemTest, ReadWriteEofAndSize) {
  const int32_t h = fs_.FileCreate("rw.dat");
  ASSERT_GE(h, 1);
  EXPECT_EQ(fs_.FileWrite(h, "0123456789", 10, 0), 10);
  EXPECT_EQ(fs_.FileSize(h), 10);
  EXPECT_TRUE(fs_.IsEof(h, 10));
  EXPECT_FALSE(fs_.IsEof(h, 9));
  char buf[8];
  // A read past the end and a read at a negative offset both return 0, so the return value cannot
  // tell them apart; the last error names the second one as a failed seek.
  EXPECT_EQ(fs_.FileRead(h, buf, 4, 100), 0);  // beyond the end
  EXPECT_EQ(fs_.FileRead(h, buf, 4, -1), 0);   // cannot be positioned
  EXPECT_EQ(fs_.GetLastError(), kErrorNegativeSeek);
  EXPECT_EQ(fs_.FileRead(h, buf, 4, 6), 4);
  // The buffer is not null-terminated, so the length is passed: 4 bytes from offset 6 of the ten
  // digits are 6789.
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_TRUE(fs_.SetFileSize(h, 4));
  EXPECT_EQ(fs_.FileSize(h), 4);
  fs_.FileClose(h);
}

TEST_F(OSFileSystemTest, SizeFailuresRaise) {
  try {
    fs_.FileSize(-1);
    FAIL() << "no exception";
  } catch (const EvrException& e) {
    EXPECT_EQ(e.Message(), "Windows cannot determine file size (6).");
  }
  WriteDiskFile(DbDir() + "/ro.dat", "abc");
  // The handle is opened for reading only, which is what makes the size change fail. It stays open
  // after the exception and still has to be closed.
  const int32_t h = fs_.FileOpen("ro.dat", kOpenRead | kShareDenyNone);
  ASSERT_GE(h, 1);
  try {
    fs_.SetFileSize(h, 0);
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Cannot set end of of file");
  }
  fs_.FileClose(h);
}

TEST_F(OSFileSystemTest, RangeLocksAreExclusiveAndUseFullOffsets) {
  WriteDiskFile(DbDir() + "/l.dat", "x");
  const int32_t a = fs_.FileOpen("l.dat", kOpenReadWrite | kShareDenyNone);
  const int32_t b = fs_.FileOpen("l.dat", kOpenReadWrite | kShareDenyNone);
  ASSERT_GE(a, 1);
  ASSERT_GE(b, 1);
  ASSERT_TRUE(fs_.LockRange(a, false, 100, 110));  // the flag does not make it shared
  // Both handles belong to this process, so the refusal shows that locks conflict between handles
  // and not just between processes.
  EXPECT_FALSE(fs_.LockRange(b, false, 105, 106));
  EXPECT_EQ(fs_.GetLastError(), kErrorLockViolation);
  constexpr int64_t k4GiB = int64_t{1} << 32;
  // The low 32 bits of this offset equal 105, so an offset cut to 32 bits would run into the lock
  // on 100 to 110 and be refused.
  EXPECT_TRUE(fs_.LockRange(b, true, k4GiB + 105, k4GiB + 106));  // no alias of 105
  // Refused because the range covers b's lock at 4 GiB + 105, which shows that the high lock is
  // really held at its full offset.
  EXPECT_FALSE(fs_.LockRange(a, true, k4GiB + 100, k4GiB + 110));
  // The lock was taken with the flag false and is released with it true, so the flag does not have
  // to match. Only then can b take 105.
  EXPECT_TRUE(fs_.UnlockRange(a, true, 100, 110));
  EXPECT_TRUE(fs_.LockRange(b, true, 105, 106));
  // The end offset is exclusive, so equal bounds cover no bytes and are rejected as a bad
  // parameter.
  EXPECT_FALSE(fs_.LockRange(a, true, 10, 10));  // empty range
  EXPECT_EQ(fs_.GetLastError(), kErrorInvalidParameter);
  EXPECT_FALSE(fs_.LockRange(a, true, -5, 10));
  fs_.FileClose(a);
  fs_.FileClose(b);
}

TEST_F(OSFileSystemTest, OpenModesAndNameChangesGoThroughTheRoot) {
  WriteDiskFile(DbDir() + "/a.dat", "a");
  const int32_t h = fs_.FileOpen("a.dat", kOpenReadWrite | kShareExclusive);
  ASSERT_GE(h, 1);
  // The first handle's exclusive mode decides: a second open is refused even though it asks to
  // deny nothing, and so is a delete until that handle is closed.
  EXPECT_EQ(fs_.FileOpen("a.dat", kOpenRead | kShareDenyNone), -1);
  EXPECT_EQ(fs_.GetLastError(), kErrorSharingViolation);
  EXPECT_FALSE(fs_.DeleteFile("a.dat"));
  EXPECT_EQ(fs_.GetLastError(), kErrorSharingViolation);
  fs_.FileClose(h);
  WriteDiskFile(DbDir() + "/b.dat", "b");
  // An existing target is not replaced, unlike with a plain POSIX rename, and a.dat stays in place
  // for the next rename.
  EXPECT_FALSE(fs_.RenameFile("a.dat", "b.dat"));
  EXPECT_EQ(fs_.GetLastError(), kErrorAlreadyExists);
  EXPECT_TRUE(fs_.RenameFile("a.dat", "c.dat"));
  EXPECT_TRUE(fs::exists(DbDir() + "/c.dat"));
  EXPECT_TRUE(fs_.DeleteFile("c.dat"));
  EXPECT_FALSE(fs::exists(DbDir() + "/c.dat"));
  fs_.SetLastError(kErrorDiskFull);
  EXPECT_EQ(fs_.GetLastError(), kErrorDiskFull);
}

TEST_F(OSFileSystemTest, SearchRunsInTheRoot) {
  WriteDiskFile(DbDir() + "/x.dat", "");
  WriteDiskFile(DbDir() + "/y.txt", "");
  TvrSearchRec rec;
  // The pattern matches regardless of case, but the record returns the name as spelled on disk,
  // without a folder.
  ASSERT_TRUE(fs_.FindFirst("*.DAT", 0, rec));
  EXPECT_EQ(rec.Name, "x.dat");
  EXPECT_FALSE(fs_.FindNext(rec));
  fs_.FindClose(rec);
}

TEST_F(OSFileSystemTest, ExpandFileNameIgnoresTheRoot) {
  std::string full;
  fs_.ExpandFileName("/a/b/../c.dat", full);
  EXPECT_EQ(full, "\\a\\c.dat");
  // A relative name is completed with the process's current directory and not with the db root
  // that the other calls use.
  fs_.ExpandFileName("c.dat", full);
  EXPECT_EQ(full, platform::GetCurrentDir() + "\\c.dat");
}

}  // namespace vr_file_system_test
}  // namespace qlb
