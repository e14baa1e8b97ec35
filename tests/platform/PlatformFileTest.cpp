/*
 * Exercises the file layer's opens, reads and writes, share modes, renames, byte-range locks,
 * searches and name conversion against real files. The fixture plants files through plain streams
 * and hands back the name in the layer's own form, so a test can act through the layer and then
 * confirm the outcome on disk by another route. Refusals are mostly judged twice, by the return
 * value and by the thread's last error, which has to be read before another call replaces it.
 * Conflicts are staged between two handles of this process and then against a forked child that
 * keeps its handles open until it is killed.
 */
#include "platform/PlatformFile.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "TestTempDir.h"

namespace qlb::platform {
namespace platform_file_test {

namespace fs = std::filesystem;

using qlb::testing::TempDir;

// The stream is a temporary, destroyed at the end of the statement, so the content is flushed and
// no descriptor stays open when the caller goes on to test the layer.
void WriteDiskFile(const std::string& diskPath, const std::string& content) {
  std::ofstream(diskPath, std::ios::binary) << content;
}

// Reads past the layer under test. A missing file gives an empty string, so comparing with
// non-empty text also proves that the file is still there.
std::string ReadDiskFile(const std::string& diskPath) {
  std::ifstream in(diskPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Closes a handle at scope end.
class Handle {
 public:
  // Takes ownership of whatever an open returned, including kInvalidHandle, so a failed open can
  // be wrapped directly and asked about through Valid().
  explicit Handle(FileHandle h = kInvalidHandle) : h_(h) {}
  ~Handle() { Reset(); }
  // Two owners would each close the same handle, hence no copies.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  FileHandle Get() const { return h_; }
  bool Valid() const { return h_ != kInvalidHandle; }
  void Reset() {
    // The guard keeps a failed open's error code readable: FileClose on kInvalidHandle would
    // itself set kErrorInvalidHandle.
    if (h_ != kInvalidHandle) FileClose(h_);
    // Forgetting the handle makes a second Reset, or the destructor after an early Reset, do
    // nothing.
    h_ = kInvalidHandle;
  }

 private:
  FileHandle h_;
};

// GoogleTest builds a new fixture for each test. The Handle objects are locals of the test body,
// so they are closed before dir_ is destroyed.
class PlatformFileTest : public ::testing::Test {
 protected:
  // Creates the file through its disk path, so the leaf is given in disk spelling (UTF-8, "/" as
  // separator), and returns the name to pass to the layer.
  std::string Make(const std::string& leaf, const std::string& content = "") {
    WriteDiskFile(dir_.Path() + "/" + leaf, content);
    return dir_.Name(leaf);
  }
  TempDir dir_;
};

// --- opening and creating -------------------------------------------------

TEST_F(PlatformFileTest, OpenAndCreateReportTheirErrorCodes) {
  const std::string file = Make("data.dat", "x");
  ASSERT_TRUE(CreateDir(dir_.Name("sub")));
  struct Case {
    const char* what;
    // A callable rather than a result, so that the open runs inside the loop, after the error code
    // has been cleared, and not while the table is being built.
    std::function<FileHandle()> open;
    int32_t code;
  };
  // Where the path breaks decides the code: a missing last part is "file not found", while a
  // missing parent, or a file standing where a folder is needed, is "path not found".
  const Case cases[] = {
      {"missing file", [&] { return FileOpen(dir_.Name("none.dat"), kOpenRead); },
       kErrorFileNotFound},
      {"missing directory",
       [&] { return FileOpen(dir_.Name("nodir\\x.dat"), kOpenRead); }, kErrorPathNotFound},
      {"file used as directory",
       [&] { return FileOpen(dir_.Name("data.dat\\x.dat"), kOpenRead); }, kErrorPathNotFound},
      {"directory opened as file", [&] { return FileOpen(dir_.Name("sub"), kOpenRead); },
       kErrorAccessDenied},
      {"access part 3", [&] { return FileOpen(file, 3); }, kErrorInvalidParameter},
      {"sharing part 0x50", [&] { return FileOpen(file, 0x50); }, kErrorInvalidParameter},
      {"create new over existing", [&] { return FileCreateNew(file, kOpenReadWrite); },
       kErrorAlreadyExists},
      {"create in missing directory", [&] { return FileCreate(dir_.Name("nodir\\y.dat")); },
       kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    // Neighbouring rows can expect the same code. Without the reset, "file used as directory"
    // could pass on the kErrorPathNotFound left over from "missing directory".
    SetLastError(0);
    // Lives for one round only, so an open that wrongly succeeds is closed again and cannot cause
    // sharing violations in later rows.
    Handle h(c.open());
    EXPECT_FALSE(h.Valid()) << c.what;
    EXPECT_EQ(LastError(), c.code) << c.what;
  }
}

TEST_F(PlatformFileTest, OpenWithoutPermissionIsAccessDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  // Mode 0 takes away the owner's permissions too, which is what makes the open below fail for an
  // ordinary user.
  const std::string file = Make("locked.dat", "x");
  ::chmod((dir_.Path() + "/locked.dat").c_str(), 0);
  Handle h(FileOpen(file, kOpenRead));
  EXPECT_FALSE(h.Valid());
  EXPECT_EQ(LastError(), kErrorAccessDenied);
}

TEST_F(PlatformFileTest, ReadWriteAndSizeWorkAtPositions) {
  Handle h(FileCreate(dir_.Name("rw.dat")));
  ASSERT_TRUE(h.Valid());
  EXPECT_GT(h.Get(), 2);  // never a standard stream's number
  // The arguments are buffer, count, offset. Five bytes written at offset 10 of an empty file end
  // at 15, so the size includes the ten-byte gap in front of them.
  EXPECT_EQ(FileWrite(h.Get(), "hello", 5, 10), 5);
  EXPECT_EQ(FileSize(h.Get()), 15);
  char buf[32] = {};
  EXPECT_EQ(FileRead(h.Get(), buf, 5, 10), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // The file ends at 15, so a read of 10 bytes from offset 12 delivers 15 - 12 = 3.
  EXPECT_EQ(FileRead(h.Get(), buf, 10, 12), 3);  // short at the end
  EXPECT_EQ(FileRead(h.Get(), buf, 10, 100), 0);  // beyond the end
  EXPECT_EQ(FileRead(h.Get(), buf, 0, 0), 0);
  // The size can be set in both directions: 15 down to 3, then up to 1000 without any write.
  EXPECT_TRUE(SetFileSize(h.Get(), 3));
  EXPECT_EQ(FileSize(h.Get()), 3);
  EXPECT_TRUE(SetFileSize(h.Get(), 1000));
  EXPECT_EQ(FileSize(h.Get()), 1000);

  // A negative offset is an error and gives -1, which keeps it apart from the 0 that a read beyond
  // the end gives.
  EXPECT_EQ(FileRead(h.Get(), buf, 1, -1), -1);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_FALSE(SetFileSize(h.Get(), -1));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

TEST_F(PlatformFileTest, ReadOnlyHandleRefusesChanges) {
  const std::string file = Make("ro.dat", "abc");
  Handle h(FileOpen(file, kOpenRead | kShareDenyNone));
  ASSERT_TRUE(h.Valid());
  // The handle itself is good but lacks write access, so the code is "access denied" and not
  // "invalid handle".
  EXPECT_EQ(FileWrite(h.Get(), "x", 1, 0), -1);
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  EXPECT_FALSE(SetFileSize(h.Get(), 0));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  // Confirms on disk that neither refused call, the write at 0 or the cut to length 0, changed a
  // byte.
  EXPECT_EQ(ReadDiskFile(dir_.Path() + "/ro.dat"), "abc");
}

TEST_F(PlatformFileTest, ClosedHandleIsInvalid) {
  // A raw handle on purpose: the Handle class would close it a second time at the end of the test.
  const FileHandle h = FileCreate(dir_.Name("c.dat"));
  ASSERT_NE(h, kInvalidHandle);
  FileClose(h);
  char c;
  EXPECT_EQ(FileRead(h, &c, 1, 0), -1);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_EQ(FileSize(h), -1);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  FileClose(kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

TEST_F(PlatformFileTest, FileCreateTruncatesUnlessTheFileIsOpenElsewhere) {
  const std::string file = Make("t.dat", "old content");
  {
    // Even a reader that denies nothing blocks FileCreate. The surrounding block closes it, so
    // that the same call can succeed afterwards.
    Handle reader(FileOpen(file, kOpenRead | kShareDenyNone));
    ASSERT_TRUE(reader.Valid());
    Handle h(FileCreate(file));
    EXPECT_FALSE(h.Valid());
    EXPECT_EQ(LastError(), kErrorSharingViolation);
    // The share check has to come before the truncation. An open that truncated first and was
    // refused afterwards would already have destroyed the text.
    EXPECT_EQ(ReadDiskFile(dir_.Path() + "/t.dat"), "old content");
  }
  Handle h(FileCreate(file));
  ASSERT_TRUE(h.Valid());
  EXPECT_EQ(FileSize(h.Get()), 0);
}

TEST_F(PlatformFileTest, LastErrorBelongsToTheThread) {
  SetLastError(kErrorLockViolation);
  // Starts at a value other than kErrorSuccess, so the check below also proves that the thread
  // ran. The join makes reading it here free of a race.
  int32_t seen = -1;
  std::thread([&] {
    seen = LastError();
    SetLastError(kErrorDiskFull);
  }).join();
  // A new thread starts with no error, not with the lock violation set by its creator, and its own
  // kErrorDiskFull must not show up here either.
  EXPECT_EQ(seen, kErrorSuccess);
  EXPECT_EQ(LastError(), kErrorLockViolation);
}

// --- share modes ------------------------------------------------------------

TEST_F(PlatformFileTest, ShareModesDecideWhetherASecondOpenSucceeds) {
  const std::string file = Make("share.dat", "x");
  // A mode is one access part combined with one share part by "|".
  constexpr uint32_t R = kOpenRead, W = kOpenWrite, RW = kOpenReadWrite;
  struct Case {
    uint32_t first, second;
    bool secondOpens;
  };
  // The check runs both ways: neither open may ask for an access the other denies. With
  // RW|DenyWrite first, R|DenyNone succeeds, because the second only reads and denies nothing.
  // With RW|DenyNone first, R|DenyWrite fails, because the second denies the writing that the
  // first already has.
  const Case cases[] = {
      {R | kShareDenyNone, R | kShareDenyNone, true},
      {RW | kShareDenyNone, RW | kShareDenyNone, true},
      {R | kShareDenyWrite, R | kShareDenyWrite, true},
      {RW | kShareDenyWrite, R | kShareDenyNone, true},
      {W | kShareDenyRead, W | kShareDenyNone, true},
      {R | kShareDenyWrite, RW | kShareDenyNone, false},  // second wants to write
      {R | kShareDenyWrite, W | kShareDenyNone, false},
      {RW | kShareDenyNone, R | kShareDenyWrite, false},  // first already writes
      {R | kShareDenyRead, R | kShareDenyNone, false},
      {W | kShareDenyRead, R | kShareDenyNone, false},
      {R | kShareDenyNone, R | kShareDenyRead, false},   // first already reads
      {RW | kShareExclusive, R | kShareDenyNone, false},
      {R | kShareDenyNone, RW | kShareExclusive, false},
      {R | kShareCompat, R | kShareDenyNone, false},     // compatibility mode shares nothing
  };
  for (const Case& c : cases) {
    Handle first(FileOpen(file, c.first));
    ASSERT_TRUE(first.Valid()) << std::hex << c.first;
    // Cleared after the first open, so the code checked below can only come from the second.
    SetLastError(0);
    Handle second(FileOpen(file, c.second));
    EXPECT_EQ(second.Valid(), c.secondOpens) << std::hex << c.first << " then " << c.second;
    if (!c.secondOpens) {
      EXPECT_EQ(LastError(), kErrorSharingViolation);
      // Once the first handle is gone the very same mode has to open. That shows the refusal came
      // from the first handle and that the failed attempt left no claim of its own behind.
      first.Reset();
      Handle again(FileOpen(file, c.second));
      EXPECT_TRUE(again.Valid()) << "after the first closed: " << std::hex << c.second;
    }
  }
}

TEST_F(PlatformFileTest, RacingExclusiveOpensNeverBothSucceed) {
  const std::string file = Make("race.dat", "x");
  // Each of these modes conflicts with itself: the first shares nothing, and the second reads
  // while denying others to read. Two threads must therefore never hold the file together.
  for (const uint32_t mode : {kOpenReadWrite | kShareExclusive, kOpenRead | kShareDenyRead}) {
    // Counts the workers that hold a valid handle at the moment. It is 0 before each successful
    // open as long as the exclusion works.
    std::atomic<int> holders{0};
    std::atomic<bool> overlap{false};
    auto worker = [&] {
      for (int i = 0; i < 500; ++i) {
        Handle h(FileOpen(file, mode));
        // Losing the race is the expected outcome for one side, so a refused open just moves on to
        // the next round.
        if (!h.Valid()) continue;
        if (holders.fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();  // widen the window in which the other open must fail
        if (holders.load() != 1) overlap = true;
        // Must come before h is closed at the end of the round. If the handle went first, the
        // other thread could open the file, still find the count at 1 and report an overlap that
        // never happened.
        holders.fetch_sub(1);
      }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_FALSE(overlap) << std::hex << mode;
  }
}

// --- delete and rename -----------------------------------------------------------

TEST_F(PlatformFileTest, DeleteAndRenameReportTheirErrorCodes) {
  const std::string file = Make("a.dat", "a");
  Make("b.dat", "b");
  struct Case {
    const char* what;
    std::function<bool()> act;
    int32_t code;
  };
  // All of these rows must fail without side effects, since a.dat and b.dat are used again after
  // the loop.
  const Case cases[] = {
      {"delete missing", [&] { return DeleteFile(dir_.Name("none.dat")); }, kErrorFileNotFound},
      {"delete in missing directory", [&] { return DeleteFile(dir_.Name("nodir\\a.dat")); },
       kErrorPathNotFound},
      {"rename missing", [&] { return RenameFile(dir_.Name("none.dat"), dir_.Name("n.dat")); },
       kErrorFileNotFound},
      {"rename onto existing", [&] { return RenameFile(file, dir_.Name("b.dat")); },
       kErrorAlreadyExists},
      {"rename into missing directory",
       [&] { return RenameFile(file, dir_.Name("nodir\\a.dat")); }, kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.act()) << c.what;
    EXPECT_EQ(LastError(), c.code) << c.what;
  }
  EXPECT_EQ(ReadDiskFile(dir_.Path() + "/b.dat"), "b");  // never overwritten
  // Works only because the refused renames above left a.dat under its old name.
  EXPECT_TRUE(RenameFile(file, dir_.Name("c.dat")));
  EXPECT_FALSE(FileExists(file));
  EXPECT_TRUE(DeleteFile(dir_.Name("c.dat")));
  EXPECT_FALSE(FileExists(dir_.Name("c.dat")));
}

TEST_F(PlatformFileTest, DeleteAndRenameOfAnOpenFileFailWithSharingViolation) {
  const std::string file = Make("open.dat", "x");
  // Two of these modes deny nothing, yet they still block delete and rename: here any open handle
  // is enough, whatever its share part.
  for (const uint32_t mode : {kOpenRead | kShareDenyNone, kOpenReadWrite | kShareDenyNone,
                              kOpenWrite | kShareExclusive}) {
    {
      Handle h(FileOpen(file, mode));
      ASSERT_TRUE(h.Valid());
      EXPECT_FALSE(DeleteFile(file)) << std::hex << mode;
      EXPECT_EQ(LastError(), kErrorSharingViolation);
      EXPECT_FALSE(RenameFile(file, dir_.Name("moved.dat"))) << std::hex << mode;
      EXPECT_EQ(LastError(), kErrorSharingViolation);
    }
    // The handle was closed with the inner block, so the rename now goes through. Renaming back
    // gives the next mode its file under the same name.
    EXPECT_TRUE(RenameFile(file, dir_.Name("moved.dat")));
    EXPECT_TRUE(RenameFile(dir_.Name("moved.dat"), file));
  }
  EXPECT_TRUE(DeleteFile(file));
}

TEST_F(PlatformFileTest, RenameMovesDirectoriesWithoutReplacing) {
  ASSERT_TRUE(CreateDir(dir_.Name("d1")));
  ASSERT_TRUE(CreateDir(dir_.Name("d2")));
  // d2 is empty, and a plain POSIX rename() would silently replace an empty directory. The layer
  // therefore has to refuse an existing target itself.
  EXPECT_FALSE(RenameFile(dir_.Name("d1"), dir_.Name("d2")));
  EXPECT_EQ(LastError(), kErrorAlreadyExists);
  EXPECT_TRUE(RenameFile(dir_.Name("d1"), dir_.Name("d3")));
  EXPECT_TRUE(DirectoryExists(dir_.Name("d3")));
}

// --- byte-range locks --------------------------------------------------------------

TEST_F(PlatformFileTest, TwoHandlesOfOneProcessConflict) {
  const std::string file = Make("lock.dat", "x");
  // Both handles deny nothing, so both opens succeed and a later refusal can only come from the
  // locks.
  Handle a(FileOpen(file, kOpenReadWrite | kShareDenyNone));
  Handle b(FileOpen(file, kOpenReadWrite | kShareDenyNone));
  ASSERT_TRUE(a.Valid() && b.Valid());
  // Covers bytes 100 to 109. Classic POSIX record locks belong to the process, so they would not
  // make these two handles conflict; ownership has to be kept per handle.
  ASSERT_TRUE(LockRange(a.Get(), 100, 10));
  EXPECT_FALSE(LockRange(b.Get(), 105, 1));
  EXPECT_EQ(LastError(), kErrorLockViolation);
  EXPECT_TRUE(LockRange(b.Get(), 110, 1));  // the range ends before 110
  EXPECT_TRUE(LockRange(b.Get(), 99, 1));
  ASSERT_TRUE(UnlockRange(a.Get(), 100, 10));
  // Byte 105 was refused above and is free now, which shows that unlocking released the middle of
  // the range.
  EXPECT_TRUE(LockRange(b.Get(), 105, 1));
}

TEST_F(PlatformFileTest, SharedLocksExcludeOnlyExclusiveOnesAndOthersLocksAreSeen) {
  const std::string file = Make("shared.dat", "x");
  Handle a(FileOpen(file, kOpenReadWrite | kShareDenyNone));
  Handle b(FileOpen(file, kOpenReadWrite | kShareDenyNone));
  ASSERT_TRUE(a.Valid() && b.Valid());
  // Bytes 100 and 101 are now shared by a. The next line adds a shared lock by b on 101 alone, so
  // the two bytes have different sets of holders.
  ASSERT_TRUE(LockRangeShared(a.Get(), 100, 2));
  EXPECT_TRUE(LockRangeShared(b.Get(), 101, 1));
  EXPECT_FALSE(LockRange(b.Get(), 100, 1));
  EXPECT_EQ(LastError(), kErrorLockViolation);
  // A handle's own locks are not another's.
  EXPECT_EQ(RangeLockedByOthers(b.Get(), 100, 1), 1);
  // Gives 1 for locked by another handle, 0 for not, and -1 for a failed call. Byte 100 is held by
  // a alone, so a sees 0 there, while byte 101 is also held by b.
  EXPECT_EQ(RangeLockedByOthers(a.Get(), 100, 1), 0);
  EXPECT_EQ(RangeLockedByOthers(a.Get(), 101, 1), 1);
  // Covers 102 to 151, starting just after the last locked byte.
  EXPECT_EQ(RangeLockedByOthers(b.Get(), 102, 50), 0);
  ASSERT_TRUE(LockRange(a.Get(), 200, 1));
  EXPECT_FALSE(LockRangeShared(b.Get(), 200, 1));
  EXPECT_EQ(LastError(), kErrorLockViolation);
  // One locked byte anywhere in the range is enough: 150 to 249 contains a's exclusive lock on
  // 200.
  EXPECT_EQ(RangeLockedByOthers(b.Get(), 150, 100), 1);
  ASSERT_TRUE(UnlockRange(a.Get(), 100, 2));
  ASSERT_TRUE(UnlockRange(b.Get(), 101, 1));
  EXPECT_EQ(RangeLockedByOthers(b.Get(), 100, 2), 0);
  // Offsets from kShareLockBase upwards are closed to callers. The query reports this as -1, so a
  // caller that treats the result as a plain yes or no would take the error for "locked".
  EXPECT_EQ(RangeLockedByOthers(a.Get(), kShareLockBase, 1), -1);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  // Two bytes from one below the base take in the first reserved byte, and the request is refused
  // as a whole.
  EXPECT_FALSE(LockRangeShared(a.Get(), kShareLockBase - 1, 2));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

TEST_F(PlatformFileTest, ClosingAnotherDescriptorKeepsTheLock) {
  const std::string file = Make("keep.dat", "x");
  Handle holder(FileOpen(file, kOpenReadWrite | kShareDenyNone));
  ASSERT_TRUE(LockRange(holder.Get(), 0, 4));
  // With classic POSIX record locks, closing any descriptor of a file drops all locks the process
  // has on it. This open and close would then silently release the holder's lock.
  Handle(FileOpen(file, kOpenReadWrite | kShareDenyNone)).Reset();  // opened and closed
  Handle other(FileOpen(file, kOpenReadWrite | kShareDenyNone));
  EXPECT_FALSE(LockRange(other.Get(), 0, 4));
  EXPECT_EQ(LastError(), kErrorLockViolation);
}

TEST_F(PlatformFileTest, RangesAbove4GiBDoNotAlias) {
  const std::string file = Make("big.dat", "x");
  Handle a(FileOpen(file, kOpenReadWrite | kShareDenyNone));
  Handle b(FileOpen(file, kOpenReadWrite | kShareDenyNone));
  constexpr uint64_t k4GiB = uint64_t{1} << 32;
  // The file is one byte long, so locks may lie far beyond its end. An offset cut to 32 bits would
  // turn this range into 100 to 109, and b's lock on those bytes would be refused.
  ASSERT_TRUE(LockRange(a.Get(), k4GiB + 100, 10));
  EXPECT_TRUE(LockRange(b.Get(), 100, 10));  // same low 32 bits, other bytes
  // The last locked byte: 100 + 10 - 1 = 109 above the 4 GiB mark.
  EXPECT_FALSE(LockRange(b.Get(), k4GiB + 109, 1));
  EXPECT_TRUE(UnlockRange(a.Get(), k4GiB + 100, 10));
  EXPECT_TRUE(LockRange(b.Get(), k4GiB + 109, 1));
}

TEST_F(PlatformFileTest, LockRangesOutsideTheUsableSpaceAreRefused) {
  const std::string file = Make("bad.dat", "x");
  Handle a(FileOpen(file, kOpenReadWrite | kShareDenyNone));
  struct Case {
    uint64_t offset, length;
  };
  // In the wrapping row the end, UINT64_MAX - 1 + 4, overflows to 2. A check of the end alone
  // against kShareLockBase would accept it.
  const Case cases[] = {
      {0, 0},                                 // empty
      {kShareLockBase, 1},                    // inside the share range
      {kShareLockBase - 1, 2},                // reaching into it
      {UINT64_MAX - 1, 4},                    // wrapping
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(LockRange(a.Get(), c.offset, c.length)) << c.offset << "+" << c.length;
    EXPECT_EQ(LastError(), kErrorInvalidParameter);
  }
  // The last usable byte: its range ends exactly at the base without entering it.
  EXPECT_TRUE(LockRange(a.Get(), kShareLockBase - 1, 1));
}

TEST_F(PlatformFileTest, ReadOnlyHandleLockStillExcludesWriters) {
  const std::string file = Make("rolock.dat", "x");
  Handle reader(FileOpen(file, kOpenRead | kShareDenyNone));
  Handle writer(FileOpen(file, kOpenReadWrite | kShareDenyNone));
  // A POSIX record lock for writing needs a descriptor open for writing, yet an exclusive lock has
  // to work through this read-only handle as well.
  ASSERT_TRUE(LockRange(reader.Get(), 0, 1));
  EXPECT_FALSE(LockRange(writer.Get(), 0, 1));
  EXPECT_TRUE(UnlockRange(reader.Get(), 0, 1));
  EXPECT_TRUE(LockRange(writer.Get(), 0, 1));
  // The exclusion works in the other direction too: now the writer holds the byte.
  EXPECT_FALSE(LockRange(reader.Get(), 0, 1));
}

// --- directories, attributes, names -------------------------------------------------

TEST_F(PlatformFileTest, DirectoryOperationsReportTheirErrorCodes) {
  ASSERT_TRUE(CreateDir(dir_.Name("d")));
  // Makes the folder non-empty for the "remove non-empty" row.
  Make("d/f.dat");
  struct Case {
    const char* what;
    std::function<bool()> act;
    int32_t code;
  };
  // Removing a missing folder is "file not found", while creating one below a missing parent is
  // "path not found". DeleteFile must refuse a folder instead of removing it.
  const Case cases[] = {
      {"create existing", [&] { return CreateDir(dir_.Name("d")); }, kErrorAlreadyExists},
      {"create under missing parent", [&] { return CreateDir(dir_.Name("x\\y")); },
       kErrorPathNotFound},
      {"remove non-empty", [&] { return RemoveDir(dir_.Name("d")); }, kErrorDirNotEmpty},
      {"remove missing", [&] { return RemoveDir(dir_.Name("none")); }, kErrorFileNotFound},
      {"delete a directory", [&] { return DeleteFile(dir_.Name("d")); }, kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.act()) << c.what;
    EXPECT_EQ(LastError(), c.code) << c.what;
  }
  // The file has to go first, because RemoveDir refuses a folder that still has an entry.
  EXPECT_TRUE(DeleteFile(dir_.Name("d\\f.dat")));
  EXPECT_TRUE(RemoveDir(dir_.Name("d")));
  EXPECT_FALSE(DirectoryExists(dir_.Name("d")));
}

TEST_F(PlatformFileTest, AttributesTellFilesDirectoriesAndReadOnly) {
  const std::string file = Make("f.dat", "x");
  const std::string ro = Make("ro.dat", "x");
  ::chmod((dir_.Path() + "/ro.dat").c_str(), 0444);
  ASSERT_TRUE(CreateDir(dir_.Name("d")));
  // An ordinary file carries the archive flag, and the read-only flag is added to it. A folder has
  // the directory flag alone.
  EXPECT_EQ(GetFileAttributes(file), uint32_t{kAttrArchive});
  EXPECT_EQ(GetFileAttributes(ro), uint32_t{kAttrArchive | kAttrReadOnly});
  EXPECT_EQ(GetFileAttributes(dir_.Name("d")), uint32_t{kAttrDirectory});
  // The failure value has every bit set, so a caller must compare with it before testing single
  // flags; otherwise a missing name looks like a read-only directory.
  EXPECT_EQ(GetFileAttributes(dir_.Name("none")), 0xFFFFFFFFu);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FileExists(dir_.Name("d")));
  EXPECT_TRUE(DirectoryExists(dir_.Name("d")));
  EXPECT_FALSE(DirectoryExists(file));
}

TEST_F(PlatformFileTest, AnsiNamesAreUtf8OnDisk) {
  // The literal is split because a hex escape takes in all hex digits that follow: "\xDFe" would
  // be read as one escape.
  const std::string ansi = "Gr\xF6\xDF" "e \x80.dat";  // "Größe €.dat" in Windows-1252
  Handle h(FileCreate(dir_.Name(ansi)));
  ASSERT_TRUE(h.Valid());
  // Looks at the disk without the layer. Byte 0x80 must become the three bytes of the euro sign,
  // which tells Windows-1252 from Latin-1.
  EXPECT_TRUE(fs::exists(dir_.Path() + "/Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC.dat"));
  EXPECT_EQ(ToDiskPath("a\\Gr\xF6\xDF" "e"), "a/Gr\xC3\xB6\xC3\x9F" "e");
  EXPECT_EQ(FromDiskName("Gr\xC3\xB6\xC3\x9F" "e"), "Gr\xF6\xDF" "e");
  // Three bytes form one character and give one "?". The conversion loses information here, so the
  // result cannot be turned back into the disk name.
  EXPECT_EQ(FromDiskName("\xE4\xB8\xAD"), "?");  // not in the code page
}

TEST_F(PlatformFileTest, NamesMatchWithoutRegardToCase) {
  Make("Orders.Dat", "o");
  // The disk has the capital Ö (C3 96) and the lookup below uses the small one (F6 in the code
  // page), so folding only ASCII letters would not find the file.
  Make("GR\xC3\x96\xC3\x9F" "E.DAT", "g");  // "GRÖßE.DAT" on disk
  Handle h(FileOpen(dir_.Name("ORDERS.DAT"), kOpenRead | kShareDenyNone));
  EXPECT_TRUE(h.Valid());
  // Needed before the rename below, which would otherwise fail with a sharing violation.
  h.Reset();
  Handle umlaut(FileOpen(dir_.Name("gr\xF6\xDF" "e.dat"), kOpenRead | kShareDenyNone));
  EXPECT_TRUE(umlaut.Valid());
  umlaut.Reset();
  EXPECT_TRUE(FileExists(dir_.Name("orders.dat")));
  EXPECT_TRUE(RenameFile(dir_.Name("orders.DAT"), dir_.Name("Renamed.dat")));
  EXPECT_TRUE(DeleteFile(dir_.Name("RENAMED.DAT")));
  EXPECT_FALSE(fs::exists(dir_.Path() + "/Renamed.dat"));
}

TEST_F(PlatformFileTest, ExpandFileNameGivesAnAbsoluteBackslashPath) {
  const std::string cwd = GetCurrentDir();
  ASSERT_FALSE(cwd.empty());
  EXPECT_EQ(cwd[0], '\\');
  struct Case {
    std::string name, expanded;
  };
  // The expansion works on the text alone: "db\.." cancels out although the test makes no db
  // folder. "/" becomes "\", a trailing separator stays, ".." stops at the root, and an empty name
  // stays empty instead of becoming the current folder.
  const Case cases[] = {
      {"a.dat", cwd + "\\a.dat"},
      {".\\db\\..\\x/y.dat", cwd + "\\x\\y.dat"},
      {"/tmp/./q/../r.dat", "\\tmp\\r.dat"},
      {"\\tmp\\dir\\", "\\tmp\\dir\\"},
      {"/..", "\\"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandFileName(c.name), c.expanded) << c.name;
}

// --- directory search --------------------------------------------------------------

std::set<std::string> Search(const std::string& pattern, uint32_t attr, int32_t* error) {
  // A set, because the order in which a folder lists its entries is not fixed.
  std::set<std::string> names;
  SearchRec rec;
  // Cleared first, so the reported code tells how this search ended: no more files after at least
  // one match, file not found when nothing matched.
  SetLastError(0);
  if (FindFirst(pattern, attr, rec)) {
    do names.insert(rec.Name);
    while (FindNext(rec));
  }
  *error = LastError();
  FindClose(rec);
  return names;
}

TEST_F(PlatformFileTest, SearchMatchesMasksWithoutRegardToCase) {
  Make("a.dat", "12345");
  Make("B.DAT");
  Make("c.txt");
  Make("readme");
  Make("Gr\xC3\xB6\xC3\x9F" "e.dat");
  ASSERT_TRUE(CreateDir(dir_.Name("sub.dat")));
  using Names = std::set<std::string>;
  struct Case {
    std::string mask;
    uint32_t attr;
    Names names;
    int32_t endCode;
  };
  const std::string kUmlaut = "Gr\xF6\xDF" "e.dat";
  // The directory attribute adds folders to the files rather than selecting them alone, and with
  // "*" that includes "." and "..". "*.*" also takes "readme", which has no dot, while "?" stands
  // for exactly one character. "GR\xD6*" finds the small ö.
  const Case cases[] = {
      {"*.dat", 0, {"a.dat", "B.DAT", kUmlaut}, kErrorNoMoreFiles},
      {"*.DAT", kAttrDirectory, {"a.dat", "B.DAT", kUmlaut, "sub.dat"}, kErrorNoMoreFiles},
      {"?.dat", 0, {"a.dat", "B.DAT"}, kErrorNoMoreFiles},
      {"*.*", 0, {"a.dat", "B.DAT", "c.txt", "readme", kUmlaut}, kErrorNoMoreFiles},
      {"*", kAttrDirectory,
       {".", "..", "a.dat", "B.DAT", "c.txt", "readme", kUmlaut, "sub.dat"}, kErrorNoMoreFiles},
      {"R*E", 0, {"readme"}, kErrorNoMoreFiles},
      {"GR\xD6*", 0, {kUmlaut}, kErrorNoMoreFiles},
      {"A.DAT", 0, {"a.dat"}, kErrorNoMoreFiles},
      {"x*", 0, {}, kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    int32_t error = 0;
    EXPECT_EQ(Search(dir_.Name(c.mask), c.attr, &error), c.names) << c.mask;
    EXPECT_EQ(error, c.endCode) << c.mask;
  }
  int32_t error = 0;
  EXPECT_TRUE(Search(dir_.Name("nodir\\*"), 0, &error).empty());
  EXPECT_EQ(error, kErrorPathNotFound);
}

TEST_F(PlatformFileTest, SearchRecordCarriesSizeAttributesAndTime) {
  Make("a.dat", "12345");
  SearchRec rec;
  ASSERT_TRUE(FindFirst(dir_.Name("a.dat"), 0, rec));
  EXPECT_EQ(rec.Name, "a.dat");
  EXPECT_EQ(rec.Size, 5);
  EXPECT_EQ(rec.Attr, uint32_t{kAttrArchive});
  EXPECT_GT(rec.Time, 40000.0);  // after 2009, in days since 1899-12-30
  // The pattern is a full name, so there is no second match.
  EXPECT_FALSE(FindNext(rec));
  FindClose(rec);
  FindClose(rec);  // closing twice is harmless
}

// --- across processes ---------------------------------------------------------------

// A forked child that runs `setup`, reports whether it succeeded, and then
// stays alive holding what it opened until it is killed (or 20 s pass).
class Holder {
 public:
  // Setup runs in the child, so the handles and locks it takes belong to that process. One byte
  // sent through the pipe tells the parent that they are in place, or that setup failed.
  explicit Holder(const std::function<bool()>& setup) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::alarm(20);  // never outlive a broken test
      const char ok = setup() ? '1' : '0';
      // _exit ends the child without running the exit handlers it copied from the parent.
      if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // Waits at most 10 s. The parent has closed its own write end, so if the child dies early the
    // pipe reports its end, read gives 0 and ready_ stays false.
    pollfd p{ready[0], POLLIN, 0};
    char ok = '0';
    if (::poll(&p, 1, 10000) == 1 && ::read(ready[0], &ok, 1) == 1) ready_ = ok == '1';
    ::close(ready[0]);
  }
  ~Holder() { Kill(); }
  bool Ready() const { return ready_; }
  void Kill() {
    // Covers a failed fork as well as a repeated call. Passing -1 on to kill() would signal every
    // process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The wait above returns only after the child has ended, so its descriptors are closed by
    // then. Clearing the id keeps the destructor from signalling a number that may since belong to
    // another process.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(PlatformFileTest, LocksHoldAcrossProcessesUntilTheHolderDies) {
  const std::string file = Make("proc.dat", "x");
  Holder child([&] {
    // A raw handle, because a Handle object would close the file when the lambda returns and the
    // lock would be gone before the parent looks.
    const FileHandle h = FileOpen(file, kOpenReadWrite | kShareDenyNone);
    return h != kInvalidHandle && LockRange(h, 100, 10);
  });
  ASSERT_TRUE(child.Ready());
  Handle mine(FileOpen(file, kOpenReadWrite | kShareDenyNone));
  ASSERT_TRUE(mine.Valid());
  EXPECT_FALSE(LockRange(mine.Get(), 105, 1));
  EXPECT_EQ(LastError(), kErrorLockViolation);
  EXPECT_FALSE(DeleteFile(file));
  EXPECT_EQ(LastError(), kErrorSharingViolation);
  child.Kill();
  EXPECT_TRUE(LockRange(mine.Get(), 105, 1));
}

TEST_F(PlatformFileTest, ShareModesHoldAcrossProcessesUntilTheHolderDies) {
  const std::string file = Make("procshare.dat", "x");
  Holder child([&] { return FileOpen(file, kOpenRead | kShareDenyWrite) != kInvalidHandle; });
  ASSERT_TRUE(child.Ready());
  {
    Handle writer(FileOpen(file, kOpenReadWrite | kShareDenyNone));
    EXPECT_FALSE(writer.Valid());
    EXPECT_EQ(LastError(), kErrorSharingViolation);
    // The child denies only writing, so a plain reader gets in beside it.
    Handle reader(FileOpen(file, kOpenRead | kShareDenyNone));
    EXPECT_TRUE(reader.Valid());
    Handle denier(FileOpen(file, kOpenRead | kShareDenyRead));  // the child reads
    EXPECT_FALSE(denier.Valid());
    EXPECT_EQ(LastError(), kErrorSharingViolation);
  }
  child.Kill();
  // An exclusive open tolerates no other handle, so this shows that the killed child's claim is
  // gone.
  Handle writer(FileOpen(file, kOpenReadWrite | kShareExclusive));
  EXPECT_TRUE(writer.Valid());
}

}  // namespace platform_file_test
}  // namespace qlb::platform
