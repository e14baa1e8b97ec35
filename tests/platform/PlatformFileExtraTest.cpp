/*
 * Tests opening or creating a file in one step, and asking whether a name still leads to a file
 * that is already open. FileOpenOrCreate supplies the handles; the tests then remove, replace or
 * delete the entry on disk and check what NameRefersToHandle and DeleteEntryOfHandle answer. The
 * last test runs the same questions through the forms that take a device and inode pair from
 * FileIdentity. Handles stay open across a replacement on purpose, because an open file keeps its
 * inode from being reused.
 */
#include "platform/PlatformFileExtra.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TestTempDir.h"
#include "platform/PlatformFileId.h"

namespace qlb::platform {
namespace {

namespace fs = std::filesystem;

using qlb::testing::TempDir;

constexpr uint32_t kShared = kOpenReadWrite | kShareDenyNone;

std::string ReadDiskFile(const std::string& diskPath) {
  std::ifstream in(diskPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets the process's umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which is the one to restore. The mask belongs to the whole
  // process, so it also affects files made by other threads meanwhile.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PlatformFileExtraTest, OpenOrCreateCreatesAMissingFileWithTheUmask) {
  TempDir dir;
  ScopedUmask mask(027);
  const FileHandle h = FileOpenOrCreate(dir.Name("new.net"), kShared);
  ASSERT_GE(h, 0);
  FileClose(h);
  struct stat st;
  ASSERT_EQ(::stat((dir.Path() + "/new.net").c_str(), &st), 0);
  // A mode of 0666 with the bits of 027 cleared is 0640: the group loses write and others lose
  // everything.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(PlatformFileExtraTest, OpenOrCreateNeverTruncatesAFileThatIsOpenElsewhere) {
  TempDir dir;
  const FileHandle first = FileOpenOrCreate(dir.Name("t.net"), kShared);
  ASSERT_GE(first, 0);
  ASSERT_EQ(FileWrite(first, "header", 6, 0), 6);
  // The first handle is still open and has written 6 bytes, so a second open that truncated would
  // leave nothing to read below.
  const FileHandle second = FileOpenOrCreate(dir.Name("t.net"), kShared);
  ASSERT_GE(second, 0);
  char buffer[6] = {};
  EXPECT_EQ(FileRead(second, buffer, 6, 0), 6);
  EXPECT_EQ(std::string(buffer, 6), "header");
  FileClose(second);
  FileClose(first);
  EXPECT_EQ(ReadDiskFile(dir.Path() + "/t.net"), "header");
}

TEST(PlatformFileExtraTest, OpenOrCreateFindsAFileWrittenInAnotherCase) {
  TempDir dir;
  std::ofstream(dir.Path() + "/ORDERS.NET", std::ios::binary) << "x";
  const FileHandle h = FileOpenOrCreate(dir.Name("orders.net"), kShared);
  ASSERT_GE(h, 0);
  // The size of 1 shows that the existing ORDERS.NET was opened, as a newly made file would have
  // size 0.
  EXPECT_EQ(FileSize(h), 1);
  EXPECT_TRUE(NameRefersToHandle(dir.Name("orders.net"), h));
  FileClose(h);
  // The exact lower-case name must not exist, or a second file would have been made beside the
  // first. This relies on a case-sensitive file system.
  EXPECT_FALSE(fs::exists(dir.Path() + "/orders.net"));
}

TEST(PlatformFileExtraTest, OpenOrCreateReportsAMissingDirectory) {
  TempDir dir;
  EXPECT_EQ(FileOpenOrCreate(dir.Name("none\\t.net"), kShared), kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorPathNotFound);
}

TEST(PlatformFileExtraTest, NameStopsReferringToAHandleWhenTheFileIsReplaced) {
  TempDir dir;
  const std::string name = dir.Name("r.net");
  const FileHandle h = FileOpenOrCreate(name, kShared);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(NameRefersToHandle(name, h));
  fs::remove(dir.Path() + "/r.net");
  EXPECT_FALSE(NameRefersToHandle(name, h));
  // The name exists again but leads to a new file. Since h still holds the old inode, the new file
  // cannot have the same number, so the two can be told apart.
  std::ofstream(dir.Path() + "/r.net", std::ios::binary) << "new";
  EXPECT_FALSE(NameRefersToHandle(name, h));
  FileClose(h);
}

TEST(PlatformFileExtraTest, DeleteEntryOfHandleRemovesTheNameWhileHandlesAreOpen) {
  TempDir dir;
  const std::string name = dir.Name("d.net");
  const FileHandle mine = FileOpenOrCreate(name, kShared);
  const FileHandle other = FileOpen(name, kShared);
  ASSERT_GE(mine, 0);
  ASSERT_GE(other, 0);
  EXPECT_FALSE(DeleteFile(name));  // the ordinary delete respects open handles
  EXPECT_TRUE(DeleteEntryOfHandle(name, mine));
  EXPECT_FALSE(fs::exists(dir.Path() + "/d.net"));
  // The other handle stays open on a file that no longer has a name, so the name cannot refer to
  // it.
  EXPECT_FALSE(NameRefersToHandle(name, other));
  FileClose(other);
  FileClose(mine);
}

TEST(PlatformFileExtraTest, DeleteEntryOfHandleLeavesAnotherFileUnderTheName) {
  TempDir dir;
  const std::string name = dir.Name("e.net");
  const FileHandle old = FileOpenOrCreate(name, kShared);
  ASSERT_GE(old, 0);
  fs::remove(dir.Path() + "/e.net");
  std::ofstream(dir.Path() + "/e.net", std::ios::binary) << "successor";
  EXPECT_FALSE(DeleteEntryOfHandle(name, old));
  // A file does exist under the name, but the handle's own file has no entry there, and that is
  // reported as not found.
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_EQ(ReadDiskFile(dir.Path() + "/e.net"), "successor");
  FileClose(old);
}

TEST(PlatformFileExtraTest, DeleteEntryOfHandleFindsTheEntryInAnotherCase) {
  TempDir dir;
  std::ofstream(dir.Path() + "/Mixed.NET", std::ios::binary) << "x";
  const FileHandle h = FileOpenOrCreate(dir.Name("mixed.net"), kShared);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(DeleteEntryOfHandle(dir.Name("mixed.net"), h));
  EXPECT_FALSE(fs::exists(dir.Path() + "/Mixed.NET"));
  FileClose(h);
}

// The identity forms answer as the handle forms do: the entry under the name
// or another case of it, never a file that replaced it; the size is the
// file's own.
TEST(PlatformFileExtraTest, IdentityFormsAnswerAsTheHandleFormsDo) {
  struct Case {
    const char* Label;
    const char* DiskName;  // as written on disk
    bool Replaced;         // removed and written again after the open
  };
  constexpr Case kCases[] = {
      {"exact name", "id.net", false},
      {"another case", "ID.Net", false},
      {"replaced", "id.net", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Label);
    TempDir dir;
    const std::string disk = dir.Path() + "/" + c.DiskName;
    std::ofstream(disk, std::ios::binary) << "12345";
    const std::string name = dir.Name("id.net");
    const FileHandle h = FileOpenOrCreate(name, kShared);
    ASSERT_GE(h, 0);
    uint64_t device = 0;
    uint64_t inode = 0;
    // The identity is taken before any replacement, so it describes the file behind h and not what
    // the name leads to later.
    ASSERT_TRUE(FileIdentity(h, device, inode));
    if (c.Replaced) {
      fs::remove(disk);
      std::ofstream(disk, std::ios::binary) << "successor";
    }
    // Starting at -1, a value no file can have, shows that a match really fills in the size: 5 for
    // "12345".
    int64_t size = -1;
    EXPECT_EQ(NameRefersToFile(name, device, inode, size), !c.Replaced);
    EXPECT_EQ(NameRefersToFile(name, device, inode, size), NameRefersToHandle(name, h));
    if (!c.Replaced) {
      EXPECT_EQ(size, 5);
    }
    // The delete comes last because the checks above need the entry to be still there.
    EXPECT_EQ(DeleteEntryOfFile(name, device, inode), !c.Replaced);
    if (c.Replaced) {
      EXPECT_EQ(LastError(), kErrorFileNotFound);
      EXPECT_EQ(ReadDiskFile(disk), "successor");
    } else {
      EXPECT_FALSE(fs::exists(disk));
    }
    FileClose(h);
  }
}

}  // namespace
}  // namespace qlb::platform
