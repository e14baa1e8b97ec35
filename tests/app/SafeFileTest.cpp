/*
 * Runs SafeCopyFile and SafeWriteFile on real files and checks that a target is either replaced as
 * a whole or left as it was. A test lays out files in its fixture's temporary folder, makes the
 * call, then reads back the target's bytes and the folder's listing. The listing matters as much
 * as the bytes, because a leftover working copy shows only there. Failures come from bad paths, a
 * read-only folder, a second link to the source, an injected write fault, a handle held on the
 * source, and a check that refuses the copy.
 */
#include "app/platform/SafeFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "TestTempDir.h"
#include "platform/PlatformFile.h"

namespace kestrix {
namespace safe_file_test {
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next call reads it. An existing file is emptied first but keeps its permission bits.
void WriteText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A missing file and an empty one both give an empty string, so tests that need to know the file
// exists also use stat or Names.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names in the folder, to see that no half-made copy stays behind.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A directory iterator gives no fixed order. Sorting is by byte, so "Kestrix.qlbd" comes before
  // "backup.qlbd" in the expected lists: capitals precede small letters.
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture for each test, so the folder starts empty and the expected
// listings can be exact.
class SafeFileTest : public ::testing::Test {
 protected:
  qlb::testing::TempDir dir_;
  fs::path Path(const std::string& leaf) const { return dir_.File(leaf); }
};

TEST_F(SafeFileTest, CopyReplacesTheTargetWithAPrivateFile) {
  std::string bytes(200'000, '\0');
  // As 31 is odd, the pattern runs through all 256 byte values, zero bytes and line ends included:
  // 7, 38, 69 and so on. A copy that treated the data as text would differ.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  WriteText(Path("Kestrix.qlbd"), bytes);
  WriteText(Path("backup.qlbd"), "old backup");
  ::chmod(Path("backup.qlbd").c_str(), 0644);

  const TFileResult result = SafeCopyFile(Path("Kestrix.qlbd"), Path("backup.qlbd"));
  ASSERT_TRUE(result) << result.Message;
  EXPECT_EQ(ReadText(Path("backup.qlbd")), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(Path("backup.qlbd").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. The old target was made 0644, so
  // 0600 shows that the replacement does not take over the old file's wider access.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"Kestrix.qlbd", "backup.qlbd"}));
}

TEST_F(SafeFileTest, FailedCopiesKeepTheOldTarget) {
  WriteText(Path("backup.qlbd"), "old backup");
  // A folder exists and can be opened, but reading bytes from it fails, so this case gets further
  // than the vanished source.
  fs::create_directory(Path("a folder"));
  fs::create_directory(Path("full folder"));
  // The file inside shows whether a refused copy emptied or replaced the folder it was aimed at.
  WriteText(Path("full folder/inside"), "x");
  WriteText(Path("source"), "new");
  const struct {
    const char* Name;
    fs::path Source;
    fs::path Target;
  } kCases[] = {
      {"source vanished", Path("gone.qlbd"), Path("backup.qlbd")},
      {"source cannot be read (a folder)", Path("a folder"), Path("backup.qlbd")},
      {"target is a folder", Path("source"), Path("full folder")},
      {"target's folder is missing", Path("source"), Path("no folder/backup.qlbd")},
  };
  for (const auto& c : kCases) {
    const TFileResult result = SafeCopyFile(c.Source, c.Target);
    EXPECT_FALSE(result) << c.Name;
    EXPECT_FALSE(result.Message.empty()) << c.Name;
  }
  // One check after the loop is enough, since no case may change the old target: damage done by an
  // earlier case would still be there.
  EXPECT_EQ(ReadText(Path("backup.qlbd")), "old backup");
  EXPECT_EQ(ReadText(Path("full folder/inside")), "x");
  EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"a folder", "backup.qlbd", "full folder", "source"}));
}

TEST_F(SafeFileTest, ReadOnlyTargetFolderKeepsTheOldTarget) {
  fs::create_directory(Path("backup"));
  WriteText(Path("backup/Kestrix.qlbd"), "old backup");
  WriteText(Path("Kestrix.qlbd"), "new");
  testing::WithReadOnlyFolder(Path("backup").string(), [&] {
    // Each broken expectation adds its text to the string handed back to the helper, instead of
    // being asserted inside the callback.
    std::string findings;
    const TFileResult result = SafeCopyFile(Path("Kestrix.qlbd"), Path("backup/Kestrix.qlbd"));
    if (result) findings += "copy into a read-only folder succeeded\n";
    // The source's own file name has no "backup" in it, so the word has to come from the target's
    // path.
    if (result.Message.find("backup") == std::string::npos) findings += "message names no path: " + result.Message;
    if (SafeWriteFile(Path("backup/Kestrix.qlbd"), "x")) findings += "write into a read-only folder succeeded\n";
    return findings;
  });
  EXPECT_EQ(ReadText(Path("backup/Kestrix.qlbd")), "old backup");
  EXPECT_EQ(Names(Path("backup")), std::vector<std::string>{"Kestrix.qlbd"});
}

TEST_F(SafeFileTest, CopyOntoItselfIsRefused) {
  WriteText(Path("Kestrix.qlbd"), "the store");
  // A hard link gives one file two names. Comparing the two paths as text would miss it, and a
  // copy that opened the target for writing would empty its own source.
  ASSERT_EQ(::link(Path("Kestrix.qlbd").c_str(), Path("other name").c_str()), 0);
  EXPECT_FALSE(SafeCopyFile(Path("Kestrix.qlbd"), Path("Kestrix.qlbd")));
  EXPECT_FALSE(SafeCopyFile(Path("Kestrix.qlbd"), Path("other name")));
  EXPECT_EQ(ReadText(Path("Kestrix.qlbd")), "the store");
  EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"Kestrix.qlbd", "other name"}));
}

TEST_F(SafeFileTest, WriteReplacesOrCreatesTheFile) {
  ASSERT_TRUE(SafeWriteFile(Path("config_global.ini"), "-1\r\n"));
  EXPECT_EQ(ReadText(Path("config_global.ini")), "-1\r\n");
  // Empty text is valid content: the four bytes written before must go, and the file must remain
  // with length zero.
  ASSERT_TRUE(SafeWriteFile(Path("config_global.ini"), ""));
  EXPECT_EQ(ReadText(Path("config_global.ini")), "");
  struct stat st {};
  // ReadText cannot tell an empty file from a missing one; stat succeeds only if the file is
  // there.
  ASSERT_EQ(::stat(Path("config_global.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{"config_global.ini"});
}

TEST_F(SafeFileTest, AWriteFaultAfterSomeBytesKeepsTheOldTarget) {
  std::string bytes(200'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 1);
  WriteText(Path("Kestrix.qlbd"), bytes);
  WriteText(Path("backup.qlbd"), "old backup");
  // Before the first byte, inside the first buffer, at a buffer's end, one short of the whole.
  for (const uint64_t after : {uint64_t{0}, uint64_t{100}, uint64_t{65536}, uint64_t{199'999}}) {
    SCOPED_TRACE(after);
    {
      TSafeFileFault fault(after);
      const TFileResult copied = SafeCopyFile(Path("Kestrix.qlbd"), Path("backup.qlbd"));
      EXPECT_FALSE(copied);
      EXPECT_NE(copied.Message.find("Cannot write"), std::string::npos) << copied.Message;
      // The same limit must stop the plain write too, which is why it is given the same 200000
      // bytes as the copy.
      EXPECT_FALSE(SafeWriteFile(Path("backup.qlbd"), bytes));
    }
    EXPECT_EQ(ReadText(Path("backup.qlbd")), "old backup");
    EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"Kestrix.qlbd", "backup.qlbd"}));
  }
  // The fault ends with its scope; exactly as many bytes as allowed pass.
  {
    TSafeFileFault fault(bytes.size());
    EXPECT_TRUE(SafeCopyFile(Path("Kestrix.qlbd"), Path("backup.qlbd")));
  }
  // Compared inside EXPECT_TRUE, so a mismatch does not print 200000 bytes twice, as EXPECT_EQ
  // would.
  EXPECT_TRUE(ReadText(Path("backup.qlbd")) == bytes);
  ASSERT_TRUE(SafeWriteFile(Path("backup.qlbd"), "new"));
  EXPECT_EQ(ReadText(Path("backup.qlbd")), "new");
}

TEST_F(SafeFileTest, ASourceAnotherProgramHasOpenForWritingIsRefusedWithError32) {
  WriteText(Path("Kestrix.qlbd"), "the store");
  WriteText(Path("backup.qlbd"), "old backup");
  const std::string store = qlb::platform::FromDiskName(Path("Kestrix.qlbd"));
  struct TCase {
    uint32_t Mode;
    bool Refused;
  };
  // Any handle that can write blocks the copy, even one that shares everything. A reading handle
  // blocks it only when it was opened as exclusive.
  const TCase cases[] = {
      {qlb::platform::kOpenReadWrite | qlb::platform::kShareDenyNone, true},
      {qlb::platform::kOpenWrite | qlb::platform::kShareDenyNone, true},
      {qlb::platform::kOpenRead | qlb::platform::kShareDenyNone, false},
      {qlb::platform::kOpenRead | qlb::platform::kShareDenyWrite, false},
      {qlb::platform::kOpenRead | qlb::platform::kShareExclusive, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mode);
    const qlb::platform::FileHandle other = qlb::platform::FileOpen(store, c.Mode);
    // A negative handle means the open failed. The copy would then meet no other user of the file
    // and the case would prove nothing.
    ASSERT_GE(other, 0);
    const TFileResult copied = SafeCopyFile(Path("Kestrix.qlbd"), Path("backup.qlbd"));
    qlb::platform::FileClose(other);
    EXPECT_EQ(!copied, c.Refused) << copied.Message;
    if (c.Refused) {
      EXPECT_NE(copied.Message.find("(error 32)"), std::string::npos) << copied.Message;
      EXPECT_EQ(ReadText(Path("backup.qlbd")), "old backup");
    } else {
      EXPECT_EQ(ReadText(Path("backup.qlbd")), "the store");
      // The old text is put back after an accepted copy. Otherwise the next accepted case would
      // pass without copying anything, and the refused case after it would find the wrong text.
      WriteText(Path("backup.qlbd"), "old backup");
    }
  }
  EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"Kestrix.qlbd", "backup.qlbd"}));
}

TEST_F(SafeFileTest, TheCheckSeesTheCompleteCopyUnderTheTargetsExtensionAndCanRefuseIt) {
  WriteText(Path("Kestrix.qlbd"), "the new store");
  WriteText(Path("live.qlbd"), "the live store");
  std::string seen;
  fs::path fresh;
  // The check runs on the finished copy before the target is touched. Its contents are read inside
  // the callback, because a refused copy is gone once SafeCopyFile returns. The text the callback
  // returns is the reason for refusing and must appear in the message.
  const TFileResult refused = SafeCopyFile(Path("Kestrix.qlbd"), Path("live.qlbd"), [&](const fs::path& copy) {
    fresh = copy;
    seen = ReadText(copy);
    return std::string("no tables");
  });
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.Message.find("no tables"), std::string::npos) << refused.Message;
  EXPECT_EQ(seen, "the new store");
  // The copy has to lie in the target's own folder and keep the target's extension, so a check
  // that goes by the extension treats both alike.
  EXPECT_EQ(fresh.parent_path(), fs::path(dir_.Path()));
  EXPECT_EQ(fresh.extension(), ".qlbd");
  EXPECT_EQ(ReadText(Path("live.qlbd")), "the live store");
  EXPECT_EQ(Names(dir_.Path()), (std::vector<std::string>{"Kestrix.qlbd", "live.qlbd"}));

  // A check that returns no text accepts the copy, and only then does the target change.
  EXPECT_TRUE(SafeCopyFile(Path("Kestrix.qlbd"), Path("live.qlbd"), [](const fs::path&) { return std::string(); }));
  EXPECT_EQ(ReadText(Path("live.qlbd")), "the new store");
}

}  // namespace safe_file_test
}  // namespace kestrix
