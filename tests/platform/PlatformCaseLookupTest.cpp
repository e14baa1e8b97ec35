/*
 * Checks that names looked up without regard to case follow the folder as it now is on disk, even
 * after an earlier lookup. The tests about change ask for a name, alter the folder through the
 * standard library, a forked process or the engine's own calls, and ask again. Put and Reached
 * work as a pair: one writes the leaf name into the file, the other reads it back through
 * FileOpen, which tells case variants apart. The first question must come before the change, or no
 * stale answer could show. The last test covers the error codes of a miss.
 */
#include "platform/PlatformCaseLookup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "platform/PlatformFile.h"

namespace qlb::platform {
namespace {

namespace fs = std::filesystem;

using qlb::testing::TempDir;

// Every file holds the name it was made under, so a read shows which entry an open reached.
void Put(const std::string& folder, const std::string& leaf) {
  std::ofstream(folder + "/" + leaf, std::ios::binary) << leaf;
}

// What FileOpen of the engine name reads, or "-" when it finds nothing.
std::string Reached(const std::string& name) {
  const FileHandle h = FileOpen(name, kOpenRead | kShareDenyNone);
  if (h == kInvalidHandle) return "-";
  std::string content(256, '\0');
  // One read from offset 0 is enough, since the files hold short leaf names well under the 256
  // bytes of the buffer.
  const int64_t n = FileRead(h, content.data(), static_cast<int64_t>(content.size()), 0);
  FileClose(h);
  // A read that returns 0 or less gives an empty string, which stays distinct from the "-" of a
  // failed open.
  content.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return content;
}

// Changes made behind the lookup's back after it has answered once for the
// folder; the next answer must see them, as a fresh read of the folder would.
TEST(PlatformCaseLookupTest, AnswersFollowChangesMadeAfterAnEarlierLookup) {
  struct Case {
    const char* what;
    std::vector<const char*> before;  // files in "db" first
    const char* lookup;               // an engine name under "db", never the exact case
    const char* reachedBefore;        // "-": nothing
    std::function<void(const std::string& root)> change;
    const char* reachedAfter;
  };
  // What a file holds is the name it was first written under, so after a rename reachedAfter is
  // the old name: Old.txt renamed to dAta.txt still reads "Old.txt". Where two variants match and
  // neither is exact, the one smaller in byte order is expected: DATA.txt before data.TXT, as 'D'
  // sorts before 'd'.
  const Case cases[] = {
      {"created after a miss", {}, "DATA.TXT", "-",
       [](const std::string& root) { Put(root + "/db", "data.txt"); }, "data.txt"},
      {"deleted", {"Data.txt"}, "DATA.TXT", "Data.txt",
       [](const std::string& root) { fs::remove(root + "/db/Data.txt"); }, "-"},
      {"renamed to another name", {"Data.txt"}, "DATA.TXT", "Data.txt",
       [](const std::string& root) { fs::rename(root + "/db/Data.txt", root + "/db/Other.txt"); }, "-"},
      {"renamed onto the name in other case", {"Old.txt"}, "DATA.TXT", "-",
       [](const std::string& root) { fs::rename(root + "/db/Old.txt", root + "/db/dAta.txt"); },
       "Old.txt"},
      {"moved in from another folder", {}, "DATA.TXT", "-",
       [](const std::string& root) {
         // The file is made outside "db" and arrives there by a rename, so no file is ever created
         // inside the watched folder.
         Put(root, "Data.txt");
         fs::rename(root + "/Data.txt", root + "/db/Data.txt");
       },
       "Data.txt"},
      {"a smaller variant added beside", {"data.TXT"}, "Data.txt", "data.TXT",
       [](const std::string& root) { Put(root + "/db", "DATA.txt"); }, "DATA.txt"},
      {"the folder replaced under its name", {"Data.txt"}, "DATA.TXT", "Data.txt",
       [](const std::string& root) {
         // The old folder lives on as "db-old" with Data.txt still in it, so a lookup tied to the
         // folder itself and not to its path would keep giving the old answer.
         fs::rename(root + "/db", root + "/db-old");
         fs::create_directory(root + "/db");
         Put(root + "/db", "data.TXT");
       },
       "data.TXT"},
      {"the folder removed", {"Data.txt"}, "DATA.TXT", "Data.txt",
       [](const std::string& root) { fs::remove_all(root + "/db"); }, "-"},
      {"the folder removed and made anew", {"Data.txt"}, "DATA.TXT", "Data.txt",
       [](const std::string& root) {
         // The new folder may be given the inode number of the removed one, so an equal number
         // does not prove that the folder is unchanged.
         fs::remove_all(root + "/db");
         fs::create_directory(root + "/db");
         Put(root + "/db", "dATA.txt");
       },
       "dATA.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir.File("db"));
    for (const char* leaf : c.before) Put(dir.File("db"), leaf);
    const std::string name = dir.Name(std::string("db\\") + c.lookup);
    EXPECT_EQ(Reached(name), c.reachedBefore);  // the folder's names are taken in here
    c.change(dir.Path());
    EXPECT_EQ(Reached(name), c.reachedAfter);
    // FileExists must agree with the open, so a stale answer in either one fails the case.
    EXPECT_EQ(FileExists(name), std::string(c.reachedAfter) != "-");
  }
}

TEST(PlatformCaseLookupTest, AFileAnotherProcessCreatesAfterAMissIsFound) {
  TempDir dir;
  const std::string name = dir.Name("ORDERS.NET");
  EXPECT_FALSE(FileExists(name));
  const pid_t child = ::fork();
  // The child leaves through _exit, which runs no destructors, so its copy of dir is not torn down
  // under the parent. Put's stream is a temporary, closed at the end of its statement, so the text
  // is written before that.
  if (child == 0) {
    Put(dir.Path(), "orders.net");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(FileExists(name));
  EXPECT_EQ(Reached(name), "orders.net");
}

// A forked child that looks names up must not take the parent's notice of a
// change for itself.
TEST(PlatformCaseLookupTest, AForkedChildsLookupsLeaveTheParentsAnswersRight) {
  TempDir dir;
  const std::string name = dir.Name("ORDERS.NET");
  // This miss is taken in before the fork, so parent and child both start from the same earlier
  // answer.
  EXPECT_FALSE(FileExists(name));
  const pid_t child = ::fork();
  if (child == 0) {
    Put(dir.Path(), "orders.net");
    ::_exit(FileExists(name) && FileExists(dir.Name("Orders.Net")) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(FileExists(name));
}

TEST(PlatformCaseLookupTest, TheEnginesOwnRenameAndDeleteKeepAnswersRight) {
  TempDir dir;
  Put(dir.Path(), "Stock.dat");
  EXPECT_TRUE(FileExists(dir.Name("STOCK.DAT")));
  ASSERT_TRUE(RenameFile(dir.Name("stock.DAT"), dir.Name("Archive.dat")));
  EXPECT_FALSE(FileExists(dir.Name("STOCK.DAT")));
  // The rename moved the file without touching its contents, so the text is still the name Put
  // wrote.
  EXPECT_EQ(Reached(dir.Name("ARCHIVE.DAT")), "Stock.dat");
  ASSERT_TRUE(DeleteFile(dir.Name("archive.dat")));
  EXPECT_FALSE(FileExists(dir.Name("ARCHIVE.DAT")));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  // The name has just been answered as missing, so the create has to undo that answer for the
  // other spelling too.
  const FileHandle created = FileCreate(dir.Name("archive.dat"));
  ASSERT_NE(created, kInvalidHandle);
  FileClose(created);
  EXPECT_TRUE(FileExists(dir.Name("ARCHIVE.DAT")));
}

TEST(PlatformCaseLookupTest, AMissingNameInAMissingFolderIsPathNotFound) {
  TempDir dir;
  struct Case {
    const char* leaf;
    int32_t error;
  };
  // A missing leaf in a folder that exists and a missing folder on the way give different codes,
  // and FileExists and FileOpen must report the same one.
  const Case cases[] = {{"NONE.DAT", kErrorFileNotFound}, {"gone\\NONE.DAT", kErrorPathNotFound}};
  for (const Case& c : cases) {
    EXPECT_FALSE(FileExists(dir.Name(c.leaf))) << c.leaf;
    EXPECT_EQ(LastError(), c.error) << c.leaf;
    EXPECT_EQ(FileOpen(dir.Name(c.leaf), kOpenRead | kShareDenyNone), kInvalidHandle) << c.leaf;
    EXPECT_EQ(LastError(), c.error) << c.leaf;
  }
}

}  // namespace
}  // namespace qlb::platform
