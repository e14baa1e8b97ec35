// Folders with symbolic links, as a crafted database or template folder may
// hold them: a confined file is opened beneath its folder, links judged at the
// open itself. Links that lead out, dangle, or are swapped in by a second
// thread while names are read never reach the file outside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "TestTempDir.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformFileExtra.h"
#include "platform/PlatformPathScope.h"

namespace qlb::platform {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class CraftedLinksTest : public ::testing::Test {
 protected:
  CraftedLinksTest() {
    Write(Box() / "plain.txt", "inside");
    Write(Box() / "sub" / "deep.txt", "deeper");
    Write(Out() / "secret.txt", "secret");
    fs::create_symlink("plain.txt", Box() / "near");
    fs::create_symlink("../out/secret.txt", Box() / "far");
    fs::create_symlink("../out/newfile", Box() / "dangling");
    fs::create_symlink("missing.txt", Box() / "dangling-inside");
    fs::create_symlink("../out", Box() / "door");
    fs::create_symlink(Out() / "secret.txt", Box() / "absolute");
    fs::create_symlink("sub", Box() / "subdoor");
  }
  fs::path Box() const { return fs::path(dir_.Path()) / "box"; }
  fs::path Out() const { return fs::path(dir_.Path()) / "out"; }

  testing::TempDir dir_;
};

TEST_F(CraftedLinksTest, OnlyFilesThatStayInsideAreOpened) {
  const bool follows = BeneathFollowsLinks();
  const struct {
    const char* Name;
    const char* Contents;  // nullptr: refused
    bool NeedsLinks;       // opened only where the kernel follows links beneath
    bool Inside;           // what the name check says
  } cases[] = {
      {"plain.txt", "inside", false, true},
      {"sub/deep.txt", "deeper", false, true},
      {"sub\\deep.txt", "deeper", false, true},
      {"near", "inside", true, true},
      {"subdoor/deep.txt", "deeper", true, true},
      {"far", nullptr, false, false},
      {"dangling", nullptr, false, false},
      {"dangling-inside", nullptr, false, false},
      {"door/secret.txt", nullptr, false, false},
      {"absolute", nullptr, false, false},
      {"../out/secret.txt", nullptr, false, false},
      {"sub/../../out/secret.txt", nullptr, false, false},
      {"sub", nullptr, false, true},
      {"missing.txt", nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = (Box() / c.Name).string();
    EXPECT_EQ(PathStaysInside(Box().string(), name), c.Inside);
    std::string contents;
    const bool opened = ReadFileBeneath(Box().string(), name, contents);
    const bool expected = c.Contents != nullptr && (!c.NeedsLinks || follows);
    EXPECT_EQ(opened, expected);
    if (expected) {
      EXPECT_EQ(contents, c.Contents);
    }
    // The same names relative to the folder.
    EXPECT_EQ(ReadFileBeneath(Box().string(), c.Name, contents), expected);
    // A file opened elsewhere by the name (links followed) is taken as the
    // one beneath only where the confined open finds that very file.
    struct stat opened_elsewhere {};
    if (::stat(name.c_str(), &opened_elsewhere) == 0) {
      EXPECT_EQ(IsFileBeneath(Box().string(), name, opened_elsewhere.st_dev, opened_elsewhere.st_ino),
                expected && S_ISREG(opened_elsewhere.st_mode));
    }
  }
  // Another file than the one found beneath is refused.
  struct stat other {};
  ASSERT_EQ(::stat((Box() / "sub" / "deep.txt").c_str(), &other), 0);
  EXPECT_FALSE(IsFileBeneath(Box().string(), (Box() / "plain.txt").string(), other.st_dev, other.st_ino));
  // An absolute name elsewhere is outside, whatever it names.
  std::string contents;
  EXPECT_FALSE(ReadFileBeneath(Box().string(), (Out() / "secret.txt").string(), contents));
}

// The opens of the file layer with a confined folder: a name inside is opened,
// made or looked up again ignoring case beneath the folder's descriptor; a
// link that leads out or dangles out is refused with 5 and makes nothing
// outside; a name elsewhere is opened by the name as given.
TEST_F(CraftedLinksTest, ConfinedOpensStayBeneathTheFolder) {
  TConfinedFolder folder(Box().string());
  const bool follows = BeneathFollowsLinks();
  constexpr uint32_t kRead = kOpenRead | kShareDenyNone;
  constexpr uint32_t kWrite = kOpenReadWrite | kShareDenyNone;
  enum class TOpen { kOpen, kCreate, kCreateNew, kOpenOrCreate };
  const struct {
    const char* Name;
    TOpen How;
    int32_t Error;  // 0: opened
  } cases[] = {
      {"plain.txt", TOpen::kOpen, 0},
      {"PLAIN.TXT", TOpen::kOpen, 0},
      {"sub\\deep.txt", TOpen::kOpen, 0},
      {"near", TOpen::kOpen, follows ? 0 : kErrorAccessDenied},
      {"far", TOpen::kOpen, kErrorAccessDenied},
      {"door/secret.txt", TOpen::kOpen, kErrorAccessDenied},
      {"absolute", TOpen::kOpen, kErrorAccessDenied},
      {"dangling", TOpen::kOpen, kErrorAccessDenied},
      {"far", TOpen::kCreate, kErrorAccessDenied},
      {"dangling", TOpen::kCreate, kErrorAccessDenied},
      {"dangling", TOpen::kOpenOrCreate, kErrorAccessDenied},
      {"door/made.txt", TOpen::kCreateNew, kErrorAccessDenied},
      {"sub/made.txt", TOpen::kCreateNew, 0},
      {"made.txt", TOpen::kCreate, 0},
      {"made2.txt", TOpen::kOpenOrCreate, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = Box().string() + "/" + c.Name;
    FileHandle handle = kInvalidHandle;
    switch (c.How) {
      case TOpen::kOpen: handle = FileOpen(name, kRead, &folder); break;
      case TOpen::kCreate: handle = FileCreate(name, &folder); break;
      case TOpen::kCreateNew: handle = FileCreateNew(name, kWrite, &folder); break;
      case TOpen::kOpenOrCreate: handle = FileOpenOrCreate(name, kWrite, &folder); break;
    }
    EXPECT_EQ(handle >= 0, c.Error == 0);
    if (handle >= 0) {
      char first = 0;
      if (c.How == TOpen::kOpen) {
        EXPECT_EQ(FileRead(handle, &first, 1, 0), 1);
      }
      EXPECT_NE(first, 's');  // never the secret
      FileClose(handle);
    } else {
      EXPECT_EQ(LastError(), c.Error);
    }
  }
  // Nothing was made or changed outside.
  EXPECT_FALSE(fs::exists(Out() / "newfile"));
  EXPECT_FALSE(fs::exists(Out() / "made.txt"));
  std::string contents;
  ASSERT_TRUE(ReadFileBeneath(Out().string(), "secret.txt", contents));
  EXPECT_EQ(contents, "secret");
  // A name outside the folder is the caller's own: opened by its name.
  const FileHandle elsewhere = FileOpen((Out() / "secret.txt").string(), kRead, &folder);
  EXPECT_GE(elsewhere, 0);
  FileClose(elsewhere);
  // Identity beneath: a link out has none, a file inside its own.
  uint64_t device = 0;
  uint64_t inode = 0;
  EXPECT_TRUE(folder.Identity("plain.txt", device, inode));
  EXPECT_FALSE(folder.Identity("far", device, inode));
  EXPECT_FALSE(folder.Identity("door/secret.txt", device, inode));
  EXPECT_EQ(folder.Identity("near", device, inode), follows);
}

TEST_F(CraftedLinksTest, ALinkSwappedInBySecondThreadNeverLeadsOut) {
  // The second thread turns "swap" into a link to the secret and back into a
  // plain file, over and over, while names are checked and files opened.
  const fs::path swap = Box() / "swap";
  Write(swap, "inside");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string plain = (Box() / "swap.plain").string();
    const std::string link = (Box() / "swap.link").string();
    while (!stop.load()) {
      Write(plain, "inside");
      ::rename(plain.c_str(), swap.c_str());
      ::unlink(link.c_str());
      ::symlink((Out() / "secret.txt").c_str(), link.c_str());
      ::rename(link.c_str(), swap.c_str());
    }
  });
  int opened = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string contents;
    // The name is checked first, as callers do, then opened beneath.
    PathStaysInside(Box().string(), swap.string());
    if (ReadFileBeneath(Box().string(), swap.string(), contents)) {
      ++opened;
      ASSERT_EQ(contents.find("secret"), std::string::npos);
    }
  }
  stop = true;
  swapper.join();
  RecordProperty("opened", opened);
}

}  // namespace
}  // namespace qlb::platform
