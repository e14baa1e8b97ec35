/*
 * Exercises streams, memory files, the global memory text and text-line lists. Stream tests run
 * either over an in-memory file system, where lock answers, transfer lengths, errors and time are
 * scripted, or over real files in a temporary directory, where lock exclusion, reopening and
 * enciphered bytes are checked. Stream operations answer a result code and also keep a status;
 * memory-file loads, reads and writes report through a shared I/O status, which the tests read
 * right after the call. The memory text is global too, so its fixture resets it around each test.
 */
#include "foundation/QlbStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/QlbCrypt.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Owns a fresh directory for the length of one test and removes it with all its content on
// destruction.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in place,
    // so it needs a writable buffer, and path_ is taken only after the call.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qlbstreamXXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~TempDir() {
    // With an error_code, a failed removal is not thrown out of the destructor; the directory just
    // stays behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Binary mode brings line-break bytes back exactly as stored. A file that cannot be opened reads
// as an empty string, the same as an empty file.
std::string ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The temporary stream is closed at the end of the statement, so the
// bytes are written out before the code under test opens the file.
void WriteDiskFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The term i * 7 alone repeats every 256 bytes; adding i / 251 makes later stretches differ, so
// data taken from a wrong offset shows up. Index 0 gives 0, while index 256 gives 1792 + 1, which
// is 1 modulo 256.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// A fake clock: Sleep moves the tick counter forward; `sleepShare` lets a
// sleep pass less time than asked, as a real sleep cut short would.
struct FakeClock {
  // Milliseconds in 32 bits, so the counter wraps to 0 after 0xFFFFFFFF.
  uint32_t Now = 0;
  uint32_t SleepShare = 1;  // time passed = asked / SleepShare (at least 1)
  std::vector<uint32_t> Sleeps;
  std::vector<uint32_t> RandomValues;  // cycled; empty gives 0
  size_t RandomCalls = 0;

  // The functions capture this object by pointer, so the clock must stay in place and outlive the
  // streams that use them.
  TQlbLockWaits Waits() {
    TQlbLockWaits w;
    w.TickCount = [this] { return Now; };
    w.Sleep = [this](uint32_t ms) {
      Sleeps.push_back(ms);
      // At least one tick passes per sleep. Without that, a 2 ms sleep with SleepShare 3 would
      // pass 0 ms and a loop waiting for time to pass would never end.
      Now += std::max<uint32_t>(1, ms / SleepShare);
    };
    w.Random = [this](uint32_t bound) {
      const uint32_t v = RandomValues.empty() ? 0 : RandomValues[RandomCalls % RandomValues.size()];
      ++RandomCalls;
      // A scripted value has to be one that a real generator could give for this bound; otherwise
      // the test fails here instead of checking an impossible wait.
      EXPECT_LT(v, bound);
      return v;
    };
    return w;
  }
};

// An in-memory file system whose failures the tests choose.
class FakeFileSystem : public TvrFileSystem {
 public:
  // Content by file name, independent of handles: closing a handle leaves the entry, and deleting
  // an entry does not close handles to it.
  std::map<std::string, Bytes> Files;
  // Called for each LockRange; answers the result and may set the last error.
  std::function<bool(FakeFileSystem&)> LockAnswer = [](FakeFileSystem&) { return true; };
  int LockCalls = 0;
  int UnlockCalls = 0;
  // This field and the two below are overwritten by LockRange and UnlockRange alike, so they
  // describe whichever call came last.
  bool LastLockExclusive = false;
  int64_t LastLockFirst = -1, LastLockEnd = -1;
  // A transfer moves at most this many bytes and sets this error (-1: no limit).
  int64_t TransferLimit = -1;
  // Becomes the last error only when TransferLimit really cuts a transfer. A read that is short
  // because the file ends leaves the last error untouched.
  int32_t TransferError = 0;
  bool SetSizeResult = true;

  void SetError(int32_t code) { lastError_ = code; }
  int32_t OpenHandles() const { return static_cast<int32_t>(handles_.size()); }

  int32_t GetBlockSize() override { return 8192; }
  void SetBlockSize(int32_t) override {}
  void SetLastError(int32_t code) override { lastError_ = code; }
  int32_t GetLastError() override { return lastError_; }
  int32_t FileCreate(const std::string& name) override {
    // Indexing adds a missing entry and clear empties an existing one, so both cases end with an
    // empty file.
    Files[name].clear();
    return NewHandle(name);
  }
  // The mode is ignored, so sharing rules and read-only handles have no effect here; tests that
  // depend on them use the operating-system file system.
  int32_t FileOpen(const std::string& name, uint32_t) override {
    if (!Files.contains(name)) {
      lastError_ = platform::kErrorFileNotFound;
      return -1;
    }
    return NewHandle(name);
  }
  int64_t FileRead(int32_t h, void* buffer, int64_t count, int64_t offset) override {
    Bytes& f = File(h);
    // Limits the count to the bytes between the offset and the end. In a file of 100 bytes, 10
    // bytes at offset 95 become 5; an offset beyond the end gives a negative difference, which is
    // raised to 0.
    int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, static_cast<int64_t>(f.size()) - offset));
    if (TransferLimit >= 0 && n > TransferLimit) {
      n = TransferLimit;
      lastError_ = TransferError;
    }
    if (n > 0) std::memcpy(buffer, f.data() + offset, static_cast<size_t>(n));
    return n;
  }
  int64_t FileWrite(int32_t h, const void* buffer, int64_t count, int64_t offset) override {
    Bytes& f = File(h);
    int64_t n = count;
    if (TransferLimit >= 0 && n > TransferLimit) {
      n = TransferLimit;
      lastError_ = TransferError;
    }
    // Grows the file only when the write ends beyond it, filling a gap before the offset with zero
    // bytes. A write inside the file leaves its size alone.
    if (f.size() < static_cast<size_t>(offset + n)) f.resize(static_cast<size_t>(offset + n));
    if (n > 0) std::memcpy(f.data() + offset, buffer, static_cast<size_t>(n));
    return n;
  }
  int64_t FileSize(int32_t h) override { return static_cast<int64_t>(File(h).size()); }
  bool SetFileSize(int32_t h, int64_t size) override {
    if (SetSizeResult) File(h).resize(static_cast<size_t>(size));
    return SetSizeResult;
  }
  bool IsEof(int32_t h, int64_t position) override { return position >= FileSize(h); }
  void FileClose(int32_t h) override { handles_.erase(h); }
  bool LockRange(int32_t h, bool exclusive, int64_t first, int64_t end) override {
    // Counted before the handle is checked, so attempts on an invalid handle count as well. Those
    // fail without consulting LockAnswer.
    ++LockCalls;
    LastLockExclusive = exclusive;
    LastLockFirst = first;
    LastLockEnd = end;
    if (!handles_.contains(h)) {
      lastError_ = platform::kErrorInvalidHandle;
      return false;
    }
    return LockAnswer(*this);
  }
  // Succeeds whether or not a lock was taken; a superfluous unlock shows only in UnlockCalls.
  bool UnlockRange(int32_t, bool exclusive, int64_t first, int64_t end) override {
    ++UnlockCalls;
    LastLockExclusive = exclusive;
    LastLockFirst = first;
    LastLockEnd = end;
    return true;
  }
  bool CreateDir(const std::string&) override { return false; }
  bool RemoveDir(const std::string&) override { return false; }
  bool FindFirst(const std::string&, uint32_t, TvrSearchRec&) override { return false; }
  bool FindNext(TvrSearchRec&) override { return false; }
  void FindClose(TvrSearchRec&) override {}
  bool DeleteFile(const std::string& name) override { return Files.erase(name) > 0; }
  bool RenameFile(const std::string&, const std::string&) override { return false; }
  void ExpandFileName(const std::string& name, std::string& full) override { full = name; }

 private:
  int32_t NewHandle(const std::string& name) {
    // Numbers rise from 1 and are not reused, so a handle kept after closing cannot reach a file
    // opened later.
    handles_[nextHandle_] = name;
    return nextHandle_++;
  }
  // Both lookups throw std::out_of_range, for a closed handle or a deleted file, so use of a stale
  // handle does not pass unnoticed.
  Bytes& File(int32_t h) { return Files.at(handles_.at(h)); }

  std::map<int32_t, std::string> handles_;
  int32_t nextHandle_ = 1;
  int32_t lastError_ = 0;
};

// ---------------------------------------------------------------------------
// Streams over the fake file system.

constexpr uint32_t kShared = platform::kOpenReadWrite | platform::kShareDenyNone;

class FakeStreamTest : public ::testing::Test {
 protected:
  FakeStreamTest() : stream_(&fs_, clock_.Waits()) {
    fs_.Files["t.dat"] = Pattern(100);
    EXPECT_EQ(stream_.Open("t.dat", platform::kOpenReadWrite | platform::kShareDenyNone), 0);
  }

  // The order of these members matters: the stream is built from the file system and the clock, so
  // it comes last and is destroyed first, while both still exist.
  FakeFileSystem fs_;
  FakeClock clock_;
  TvrFileSystemStream stream_;
};

// The stream counts lock levels. Only the step from 0 to 1 locks the file and only the step from 1
// to 0 unlocks it, so three Lock calls cause one LockRange, and the third Unlock causes the one
// UnlockRange, on the range from 0 up to but not including 1.
TEST_F(FakeStreamTest, NestedLocksTakeTheFileLockOnce) {
  EXPECT_EQ(stream_.Lock(), 1);
  EXPECT_EQ(stream_.Lock(), 1);
  EXPECT_EQ(stream_.Lock(), 1);
  EXPECT_EQ(fs_.LockCalls, 1);
  EXPECT_EQ(stream_.LockCount(), 3);
  stream_.Unlock();
  stream_.Unlock();
  EXPECT_EQ(fs_.UnlockCalls, 0);
  stream_.Unlock();
  EXPECT_EQ(fs_.UnlockCalls, 1);
  EXPECT_EQ(fs_.LastLockFirst, 0);
  EXPECT_EQ(fs_.LastLockEnd, 1);
  EXPECT_EQ(stream_.LockCount(), 0);
  stream_.Unlock();  // nothing held: nothing happens
  EXPECT_EQ(fs_.UnlockCalls, 1);
  EXPECT_EQ(stream_.LockCount(), 0);
}

TEST_F(FakeStreamTest, WholeFileLockIsExclusiveUnlessTheModeIsReadOnly) {
  const struct {
    uint32_t mode;
    bool exclusive;
  } cases[] = {
      {platform::kOpenRead | platform::kShareDenyNone, false},
      {platform::kOpenWrite | platform::kShareDenyNone, true},
      {platform::kOpenReadWrite | platform::kShareExclusive, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(stream_.Open("t.dat", c.mode), 0);
    ASSERT_EQ(stream_.Lock(), 1);
    EXPECT_EQ(fs_.LastLockExclusive, c.exclusive) << c.mode;
    stream_.Unlock();
    // Unlock has overwritten the field by now, so this checks that the release names the same kind
    // of lock as the request did.
    EXPECT_EQ(fs_.LastLockExclusive, c.exclusive) << c.mode;
  }
}

TEST_F(FakeStreamTest, LockRetriesAfterWaitsOfOneToTwoTenthsOfASecond) {
  int failures = 3;
  fs_.LockAnswer = [&failures](FakeFileSystem& f) {
    // The count is tested before it is lowered, so calls one to three are refused and the fourth
    // is granted: four attempts with three waits between them.
    if (failures-- > 0) {
      f.SetError(platform::kErrorLockViolation);
      return false;
    }
    return true;
  };
  clock_.RandomValues = {0, 99, 42};
  EXPECT_EQ(stream_.Lock(), 1);
  EXPECT_EQ(stream_.Status(), 0);
  EXPECT_EQ(fs_.LockCalls, 4);
  EXPECT_EQ(stream_.LockCount(), 1);
  // Each wait is 100 ms plus the random value: 100 + 0, 100 + 99 and 100 + 42. The clock passes
  // the full time asked, so one Sleep call per wait is enough.
  EXPECT_EQ(clock_.Sleeps, (std::vector<uint32_t>{100, 199, 142}));
}

TEST_F(FakeStreamTest, LockGivesUpAfter1001AttemptsWithoutKeepingTheLockCount) {
  fs_.LockAnswer = [](FakeFileSystem& f) {
    f.SetError(platform::kErrorLockViolation);
    return false;
  };
  EXPECT_EQ(stream_.Lock(), -9);
  EXPECT_EQ(stream_.Status(), TQlbStream::kStatusLockTimeout);
  EXPECT_EQ(fs_.LockCalls, 1001);
  // A wait lies between two attempts and none follows the last. RandomValues is empty, so each
  // wait is 100 ms, which makes 100 seconds of fake time.
  EXPECT_EQ(clock_.Sleeps.size(), 1000u);
  EXPECT_EQ(stream_.LockCount(), 0);

  // A later lock really locks instead of answering "already held".
  fs_.LockAnswer = [](FakeFileSystem&) { return true; };
  EXPECT_EQ(stream_.Lock(), 1);
  EXPECT_EQ(fs_.LockCalls, 1002);
  EXPECT_EQ(stream_.LockCount(), 1);
}

// Waiting can help against another holder's lock, but not here, so Lock answers -6 instead of -9
// without retrying. The stream shares the fixture's clock, whose empty Sleeps list shows that no
// wait took place.
TEST_F(FakeStreamTest, LockOfAFileThatCannotBeOpenedFailsAtOnce) {
  TvrFileSystemStream missing(&fs_, clock_.Waits());
  EXPECT_EQ(missing.Open("missing.dat", platform::kOpenReadWrite), -1);
  EXPECT_EQ(missing.Lock(), -6);
  EXPECT_EQ(missing.Status(), TQlbStream::kStatusLock);
  EXPECT_EQ(missing.LockCount(), 0);
  EXPECT_TRUE(clock_.Sleeps.empty());
}

// A level left behind by the exception would make the next Lock answer 1 from the count alone,
// with the file not locked at all.
TEST_F(FakeStreamTest, ExceptionWhileLockingLeavesNoLockCount) {
  fs_.LockAnswer = [](FakeFileSystem&) -> bool { throw std::runtime_error("container closed"); };
  EXPECT_THROW(stream_.Lock(), std::runtime_error);
  EXPECT_EQ(stream_.LockCount(), 0);
}

TEST_F(FakeStreamTest, RetryWaitsMeasureTimeAcrossTheTickCounterWrap) {
  int failures = 4;
  fs_.LockAnswer = [&failures](FakeFileSystem& f) {
    if (failures-- > 0) {
      f.SetError(platform::kErrorLockViolation);
      return false;
    }
    return true;
  };
  // The counter stands at 0xFFFFFF9B, 101 ticks before it returns to 0, so a wait of 150 ms has to
  // cross that point.
  clock_.Now = 0xFFFFFFFFu - 100;  // the first wait runs across the wrap
  // A request for 150 ms passes only 50, so the stream has to compare tick counts and sleep again
  // until the whole wait is over.
  clock_.SleepShare = 3;           // each sleep passes only a third of its time
  clock_.RandomValues = {50};
  // Unsigned subtraction gives the elapsed time even after the wrap: when the first 150 ms are
  // over, Now is 49, and 49 minus 0xFFFFFF9B is 150 modulo 2^32.
  const uint32_t start = clock_.Now;
  EXPECT_EQ(stream_.Lock(), 1);
  // Four waits of 150 ms each, none cut short by the wrap.
  const uint32_t passed = clock_.Now - start;
  EXPECT_GE(passed, 4u * 150u);
  // Less than 8 ms over the 600 in total is allowed, so repeated sleeping must not overshoot
  // noticeably either.
  EXPECT_LT(passed, 4u * 152u);
  EXPECT_GT(clock_.Sleeps.size(), 4u);
}

// Leaving the try block by the exception destroys the guard, which gives back its own level only:
// the count goes from 2 to 1 and the file stays locked until the outer Unlock.
TEST_F(FakeStreamTest, LockGuardReleasesItsLevelOnException) {
  ASSERT_EQ(stream_.Lock(), 1);  // an outer level stays held
  try {
    TQlbStreamLock guard(stream_);
    EXPECT_TRUE(guard.Held());
    EXPECT_EQ(stream_.LockCount(), 2);
    throw std::runtime_error("caller failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(stream_.LockCount(), 1);
  stream_.Unlock();
  EXPECT_EQ(fs_.UnlockCalls, 1);
}

// The guard keeps the result of its Lock call. After a failure its destructor leaves the stream
// alone, and the scope still runs, so callers have to ask Held before they rely on the lock.
TEST_F(FakeStreamTest, FailedLockGuardReleasesNothing) {
  fs_.LockAnswer = [](FakeFileSystem& f) {
    f.SetError(platform::kErrorLockViolation);
    return false;
  };
  {
    TQlbStreamLock guard(stream_);
    EXPECT_FALSE(guard.Held());
    EXPECT_EQ(guard.Result(), -9);
  }
  EXPECT_EQ(fs_.UnlockCalls, 0);
  EXPECT_EQ(stream_.LockCount(), 0);
}

// The guard takes a start and a length, while the file system takes a start and an end that is not
// included: 100 and 10 become 100 and 110. The second pair of checks reads the values left by
// UnlockRange, so the release must name the very same range.
TEST_F(FakeStreamTest, RegionGuardUnlocksTheSameRange) {
  {
    TQlbStreamRegionLock guard(stream_, true, 100, 10);
    EXPECT_TRUE(guard.Held());
    EXPECT_EQ(fs_.LastLockFirst, 100);
    EXPECT_EQ(fs_.LastLockEnd, 110);
  }
  EXPECT_EQ(fs_.UnlockCalls, 1);
  EXPECT_EQ(fs_.LastLockFirst, 100);
  EXPECT_EQ(fs_.LastLockEnd, 110);
}

TEST_F(FakeStreamTest, ShortTransfersCloseTheHandleUnlessTheyMetALock) {
  struct Case {
    bool write;
    int32_t error;
    // The status is expected to be this value with its sign turned, so -9 goes with status 9.
    int16_t result;
    bool staysOpen;
  };
  const Case cases[] = {
      {false, platform::kErrorLockViolation, -9, true},
      {false, platform::kErrorAccessDenied, -2, false},
      {true, platform::kErrorLockViolation, -9, true},
      {true, platform::kErrorDiskFull, -3, false},
  };
  for (const Case& c : cases) {
    // Opening again gives each row a fresh handle, since rows that do not stay open leave the
    // stream closed.
    ASSERT_EQ(stream_.Open("t.dat", platform::kOpenReadWrite), 0);
    // Stops the 10-byte transfer after 5 bytes with the row's error. A lock violation answers -9
    // and keeps the handle, so the caller can try again; the other errors answer -2 for a read or
    // -3 for a write and close it.
    fs_.TransferLimit = 5;
    fs_.TransferError = c.error;
    uint8_t buf[10] = {};
    const int16_t r = c.write ? stream_.WriteAt(10, buf, 0, false) : stream_.ReadAt(10, buf, 0, false);
    EXPECT_EQ(r, c.result) << c.write << " " << c.error;
    EXPECT_EQ(stream_.Status(), -c.result);
    EXPECT_EQ(stream_.IsOpen(), c.staysOpen);
    fs_.TransferLimit = -1;
  }
}

// The read is short only because the file ends, and the fake sets no error for that. The stream
// must therefore clear the last error before the transfer, or the leftover violation would turn -2
// into -9 and keep the handle open.
TEST_F(FakeStreamTest, StaleLockViolationDoesNotMarkAShortRead) {
  fs_.SetError(platform::kErrorLockViolation);  // left over from an earlier call
  uint8_t buf[10];
  EXPECT_EQ(stream_.ReadAt(10, buf, 95, false), -2);  // only 5 bytes left
  EXPECT_FALSE(stream_.IsOpen());
}

// The status describes the latest call: the success that follows sets it back to 0.
TEST_F(FakeStreamTest, SetSizeReportsFailure) {
  fs_.SetSizeResult = false;
  EXPECT_EQ(stream_.SetSize(10), -3);
  EXPECT_EQ(stream_.Status(), TQlbStream::kStatusWrite);
  fs_.SetSizeResult = true;
  EXPECT_EQ(stream_.SetSize(10), 0);
  EXPECT_EQ(stream_.Status(), 0);
  EXPECT_EQ(stream_.Size(), 10);
}

TEST_F(FakeStreamTest, NamesLongerThan255CharactersAreRefusedNotCut) {
  const std::string name255(255, 'n');
  const std::string name256 = name255 + "x";
  // This name equals the first 255 characters of the refused one. If the stream cut names instead
  // of refusing them, Open would reach this file and Create would empty its 3 bytes.
  fs_.Files[name255] = Bytes(3);

  EXPECT_EQ(stream_.Open(name256, platform::kOpenReadWrite), -1);
  EXPECT_EQ(stream_.Status(), TQlbStream::kStatusOpen);
  EXPECT_FALSE(stream_.IsOpen());
  EXPECT_EQ(stream_.Name(), "");
  // No later operation reaches the file of the cut name (or the earlier one).
  uint8_t b[3];
  // The refused Open has also dropped the earlier handle and name, so there is nothing the read
  // could open again.
  EXPECT_EQ(stream_.ReadAt(3, b, 0, false), -1);
  EXPECT_EQ(fs_.OpenHandles(), 0);

  EXPECT_EQ(stream_.Create(name256, platform::kOpenReadWrite), -3);
  EXPECT_EQ(fs_.Files.at(name255).size(), 3u);  // the file of the cut name is untouched
  // Only t.dat and the 255-character name exist; the refused calls added no entry.
  EXPECT_EQ(fs_.Files.size(), 2u);

  EXPECT_EQ(stream_.Open(name255, platform::kOpenReadWrite), 0);
  EXPECT_EQ(stream_.Name(), name255);
}

TEST_F(FakeStreamTest, CreateEmptiesTheFileAndOpensItWithTheMode) {
  EXPECT_EQ(stream_.Create("t.dat", platform::kOpenReadWrite), 0);
  EXPECT_TRUE(stream_.IsOpen());
  EXPECT_EQ(fs_.OpenHandles(), 1);  // the earlier handle and the creating one are closed
  EXPECT_EQ(stream_.Size(), 0);
}

// An adopted handle serves as one the stream opened itself; a failed open
// handed over fails as Open fails, and a refused name closes the handle.
TEST_F(FakeStreamTest, AdoptTakesTheHandleAsOpenWould) {
  // Opened beside the stream, so two handles exist until Adopt closes the one the stream held.
  const int32_t handle = fs_.FileOpen("t.dat", kShared);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(stream_.Adopt("t.dat", kShared, handle), 0);
  EXPECT_EQ(fs_.OpenHandles(), 1);  // the stream's earlier handle is closed
  EXPECT_EQ(stream_.Handle(), handle);
  EXPECT_EQ(stream_.Name(), "t.dat");
  EXPECT_EQ(stream_.Mode(), kShared);
  EXPECT_EQ(stream_.Size(), 100);
  const uint8_t b[2] = {7, 8};
  // Writing at offset 100 goes through the adopted handle and extends the file from 100 to 102
  // bytes.
  ASSERT_EQ(stream_.WriteAt(2, b, 100, false), 0);
  EXPECT_EQ(fs_.Files.at("t.dat").size(), 102u);
  EXPECT_EQ(stream_.Close(), 0);
  EXPECT_EQ(fs_.OpenHandles(), 0);

  // A failed FileOpen answers -1, so a caller can hand over its result without testing it first.
  EXPECT_EQ(stream_.Adopt("missing.dat", kShared, -1), -1);
  EXPECT_EQ(stream_.Status(), TQlbStream::kStatusOpen);
  EXPECT_FALSE(stream_.IsOpen());

  const int32_t another = fs_.FileOpen("t.dat", kShared);
  // The stream takes charge of the handle even when it refuses the name, so the caller must not
  // close it afterwards.
  EXPECT_EQ(stream_.Adopt(std::string(256, 'n'), kShared, another), -1);
  EXPECT_EQ(stream_.Name(), "");
  EXPECT_EQ(fs_.OpenHandles(), 0);
}

// ---------------------------------------------------------------------------
// Streams over operating-system files.

class OSStreamTest : public ::testing::Test {
 protected:
  // Streams name files relative to this root, so "big.dat" in a stream and dir_.File("big.dat") on
  // disk are the same file.
  OSStreamTest() { fs_.SetRootDirectory(dir_.Path()); }

  // Declared first and so destroyed last: the directory is removed after the file system that
  // works in it is gone.
  TempDir dir_;
  TvrOSFileSystem fs_;
  // Handed to streams whose locks are expected to fail, so that retries cost no real time.
  FakeClock clock_;
};

constexpr uint32_t kReadWriteShared = platform::kOpenReadWrite | platform::kShareDenyNone;

TEST_F(OSStreamTest, OpenOfAMissingFileFails) {
  TvrFileSystemStream s(&fs_);
  EXPECT_EQ(s.Open("missing.dat", kReadWriteShared), -1);
  EXPECT_EQ(s.Status(), TQlbStream::kStatusOpen);
  EXPECT_FALSE(s.IsOpen());
  // A stream without an open file answers -1 for its size. Closing it is no error, but deleting
  // is.
  EXPECT_EQ(s.Size(), -1);
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(s.Delete(), -3);
}

TEST_F(OSStreamTest, WritesAndReadsAt64BitOffsets) {
  TvrFileSystemStream s(&fs_);
  ASSERT_EQ(s.Create("big.dat", kReadWriteShared), 0);
  // This is 4294967299. An offset cut to 32 bits would land at 3 and leave a file of 1003 bytes
  // instead of 4294968299.
  const int64_t offset = (int64_t{1} << 32) + 3;
  const Bytes data = Pattern(1000);
  ASSERT_EQ(s.WriteAt(1000, data.data(), offset, false), 0);
  EXPECT_EQ(s.Size(), offset + 1000);
  Bytes back(1000);
  ASSERT_EQ(s.ReadAt(1000, back.data(), offset, false), 0);
  EXPECT_EQ(back, data);
  ASSERT_EQ(s.SetSize(10), 0);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(s.Close(), 0);
}

TEST_F(OSStreamTest, SetSizeOfAFileOpenedForReadingGivesTheWriteStatus) {
  WriteDiskFile(dir_.File("ro.dat"), "0123456789");
  TvrFileSystemStream s(&fs_);
  ASSERT_EQ(s.Open("ro.dat", platform::kOpenRead | platform::kShareDenyNone), 0);
  // The refusal comes back as a failed write, and all ten bytes on disk stay.
  EXPECT_EQ(s.SetSize(4), -3);
  EXPECT_EQ(s.Status(), TQlbStream::kStatusWrite);
  EXPECT_EQ(ReadDiskFile(dir_.File("ro.dat")), "0123456789");
  EXPECT_EQ(s.Close(), 0);
}

TEST_F(OSStreamTest, ShortReadClosesTheHandleAndTheNextReadReopens) {
  WriteDiskFile(dir_.File("t.dat"), "0123456789");
  TvrFileSystemStream s(&fs_);
  ASSERT_EQ(s.Open("t.dat", kReadWriteShared), 0);
  char buf[8] = {};
  // From offset 5 only 5 of the 8 bytes exist, so the read fails and the handle is dropped. The
  // stream remembers its file, which lets the ReadAt at offset 2 open it again without a call to
  // Open.
  EXPECT_EQ(s.ReadAt(8, buf, 5, false), -2);
  EXPECT_EQ(s.Status(), TQlbStream::kStatusRead);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.ReadAt(4, buf, 2, false), 0);
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(std::string(buf, 4), "2345");
  EXPECT_EQ(s.Status(), 0);
}

TEST_F(OSStreamTest, DeleteNeedsTheFileClosed) {
  TvrFileSystemStream s(&fs_);
  ASSERT_EQ(s.Create("d.dat", kReadWriteShared), 0);
  EXPECT_EQ(s.Delete(), -3);  // no open handle shares deletion
  s.Close();
  // Close keeps the file's name in the stream, so Delete still knows what to remove.
  EXPECT_EQ(s.Delete(), 0);
  EXPECT_FALSE(fs::exists(dir_.File("d.dat")));
}

TEST_F(OSStreamTest, DestroyingAnOpenStreamClosesItsFile) {
  {
    TvrFileSystemStream s(&fs_);
    ASSERT_EQ(s.Create("c.dat", kReadWriteShared), 0);
  }
  // An open handle would prevent the deletion, as the test above shows, so success here means the
  // destructor closed the file.
  EXPECT_TRUE(fs_.DeleteFile("c.dat"));
}

TEST_F(OSStreamTest, WholeFileLockExcludesAnotherStreamUntilTheLastUnlock) {
  WriteDiskFile(dir_.File("l.dat"), "x");
  TvrFileSystemStream a(&fs_);
  // This stream's refused locks run through all 1000 waits. With a real clock, each such Lock
  // would take at least 100 seconds.
  TvrFileSystemStream b(&fs_, clock_.Waits());
  ASSERT_EQ(a.Open("l.dat", kReadWriteShared), 0);
  ASSERT_EQ(b.Open("l.dat", kReadWriteShared), 0);
  ASSERT_EQ(a.Lock(), 1);
  ASSERT_EQ(a.Lock(), 1);
  // Both streams live in one process, so locks have to exclude stream against stream. Classic
  // POSIX record locks belong to the process and would let b through.
  EXPECT_EQ(b.Lock(), -9);
  EXPECT_EQ(b.LockCount(), 0);
  // Stream a still holds one level, so the file stays locked against b.
  a.Unlock();
  EXPECT_EQ(b.Lock(), -9);
  a.Unlock();
  EXPECT_EQ(b.Lock(), 1);
  b.Unlock();
}

TEST_F(OSStreamTest, LockOfAStreamWithoutAFileFailsAtOnce) {
  TvrFileSystemStream s(&fs_, clock_.Waits());
  EXPECT_EQ(s.Lock(), -6);
  EXPECT_EQ(s.LockCount(), 0);
  EXPECT_TRUE(clock_.Sleeps.empty());
}

TEST_F(OSStreamTest, RegionLocksExcludeOverlappingRegionsOfOtherStreams) {
  WriteDiskFile(dir_.File("r.dat"), "x");
  TvrFileSystemStream a(&fs_);
  TvrFileSystemStream b(&fs_);
  ASSERT_EQ(a.Open("r.dat", kReadWriteShared), 0);
  ASSERT_EQ(b.Open("r.dat", kReadWriteShared), 0);
  // Covers bytes 100 to 109. Byte 105 lies inside and is refused to b, while 110 is the first byte
  // after the region. The file holds a single byte, so a region may lie wholly beyond its end.
  ASSERT_TRUE(a.LockRegion(true, 100, 10));
  EXPECT_FALSE(b.LockRegion(true, 105, 1));
  EXPECT_TRUE(b.LockRegion(true, 110, 1));
  EXPECT_TRUE(a.UnlockRegion(true, 100, 10));
  EXPECT_TRUE(b.LockRegion(true, 105, 1));
}

// The three cipher kinds, each over a buffer larger than the file system's
// 65,535-byte scratch area.
std::unique_ptr<TQlbEncryption> MakeEncryption(int kind) {
  switch (kind) {
    case 3: return std::make_unique<TQlbFastEncryption>(0x12345678u);
    case 5: return std::make_unique<TQlbBlowfishEncryption>(u"secret");
    // Serves kind 6 in the test below, and any number other than 3 and 5.
    default: return std::make_unique<TQlbRijndaelEncryption>(u"secret");
  }
}

TEST_F(OSStreamTest, EncipheredWriteLongerThanTheScratchAreaIsOneCipherUnit) {
  for (const int kind : {3, 5, 6}) {
    // Declared before the stream, which receives only a raw pointer, so the cipher is destroyed
    // after it.
    auto encryption = MakeEncryption(kind);
    TvrFileSystemStream s(&fs_);
    s.SetEncryption(encryption.get());
    ASSERT_EQ(s.Create("e.dat", kReadWriteShared), 0);
    // Three full scratch areas make 196605 bytes, with 3398 left over. The length is odd, so it is
    // no multiple of an 8-byte or 16-byte cipher block either.
    const size_t n = 200003;
    const Bytes plain = Pattern(n);
    Bytes caller = plain;
    ASSERT_EQ(s.WriteAt(static_cast<uint32_t>(n), caller.data(), 7, true), 0) << kind;
    EXPECT_EQ(caller, plain) << "the caller's buffer stays plain";

    Bytes expected = plain;
    // The reference is enciphered in a single call, so the stream must not treat each scratch-area
    // portion as a unit of its own. The same object has already served the write, so Encrypt must
    // also start afresh on each call.
    encryption->Encrypt(expected.data(), n);
    const std::string disk = ReadDiskFile(dir_.File("e.dat"));
    // The write began at offset 7, so seven bytes come before the enciphered ones.
    ASSERT_EQ(disk.size(), n + 7);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                           reinterpret_cast<const uint8_t*>(disk.data()) + 7))
        << kind;

    Bytes back(n);
    ASSERT_EQ(s.ReadAt(static_cast<uint32_t>(n), back.data(), 7, true), 0);
    EXPECT_EQ(back, plain) << kind;
    // With the last argument false the stored bytes come back as they are, though the stream still
    // has its cipher.
    ASSERT_EQ(s.ReadAt(static_cast<uint32_t>(n), back.data(), 7, false), 0);
    EXPECT_EQ(back, expected) << kind;
    s.Close();
  }
}

TEST_F(OSStreamTest, PlainWritesAndIncompleteReadsAreNotCiphered) {
  TQlbRijndaelEncryption encryption(u"pw");
  TvrFileSystemStream s(&fs_);
  s.SetEncryption(&encryption);
  ASSERT_EQ(s.Create("p.dat", kReadWriteShared), 0);
  ASSERT_EQ(s.Write(5, "hello", 0), 0);
  // The flag of the call decides, not the presence of a cipher: with false, the bytes reach the
  // disk plain.
  ASSERT_EQ(s.WriteAt(5, "world", 5, false), 0);
  EXPECT_EQ(ReadDiskFile(dir_.File("p.dat")), "helloworld");
  char buf[20] = {};
  // Twenty bytes are asked for and ten exist. A unit can only be deciphered whole, so the failed
  // read hands over the ten bytes as stored, even though the flag is true.
  EXPECT_EQ(s.ReadAt(20, buf, 0, true), -2);
  EXPECT_EQ(std::string(buf, 10), "helloworld");
}

// ---------------------------------------------------------------------------
// Memory files.

class MemFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(MemFileTest, LoadsAWholeFileAndMovesThroughIt) {
  WriteDiskFile(dir_.File("m.bin"), "abcdefgh");
  TQlbMemFile f;
  LoadMemFile(f, dir_.File("m.bin"));
  ASSERT_EQ(MemFileIOStatus(), 0);
  EXPECT_EQ(f.Open, 1);
  EXPECT_EQ(f.Size, 8);
  EXPECT_EQ(f.Position, 0);
  // Loading does not note where the bytes came from. A caller who wants them written back on
  // closing sets FileName first.
  EXPECT_TRUE(f.FileName.empty());

  char out[8] = {};
  MemFileRead(f, out, 3);
  EXPECT_EQ(std::string(out, 3), "abc");
  MemFileWrite(f, "XY", 2);
  EXPECT_EQ(MemFileIOStatus(), 0);
  EXPECT_EQ(f.Position, 5);
  // Reads and writes share one position: three bytes read and two written lead to index 5.
  EXPECT_EQ(*f.Current(), 'f');

  // Past the end nothing moves; the file never grows.
  MemFileRead(f, out, 4);
  EXPECT_EQ(MemFileIOStatus(), kMemFileBeyondEnd);
  EXPECT_EQ(f.Position, 5);
  MemFileWrite(f, "1234", 4);
  EXPECT_EQ(MemFileIOStatus(), kMemFileBeyondEnd);
  EXPECT_EQ(f.Size, 8);
  // Three bytes were left when four were asked for. Neither call used them up in part, so they can
  // still be read below.
  EXPECT_FALSE(MemFileEof(f));
  MemFileRead(f, out, 3);
  EXPECT_TRUE(MemFileEof(f));
  // With false the buffer is dropped, so the XY written in memory does not reach the disk.
  CloseMemFile(f, false);
  EXPECT_EQ(f.Open, 0);
  // A closed file counts as being at its end, so a loop that runs until MemFileEof stops.
  EXPECT_TRUE(MemFileEof(f));
  EXPECT_EQ(ReadDiskFile(dir_.File("m.bin")), "abcdefgh");
}

TEST_F(MemFileTest, RefusesFilesAbove2000000BytesAndMissingFiles) {
  WriteDiskFile(dir_.File("max.bin"), std::string(kMaxMemFileSize, 'a'));
  WriteDiskFile(dir_.File("over.bin"), std::string(kMaxMemFileSize + 1, 'a'));
  TQlbMemFile f;
  LoadMemFile(f, dir_.File("max.bin"));
  EXPECT_EQ(MemFileIOStatus(), 0);
  EXPECT_EQ(f.Size, kMaxMemFileSize);
  // The file object is still open from the load before. A refused load leaves it closed instead of
  // keeping the old content.
  LoadMemFile(f, dir_.File("over.bin"));
  EXPECT_EQ(MemFileIOStatus(), kMemFileTooLarge);
  EXPECT_EQ(f.Open, 0);
  LoadMemFile(f, dir_.File("missing.bin"));
  EXPECT_EQ(MemFileIOStatus(), platform::kErrorFileNotFound);
  EXPECT_EQ(f.Open, 0);
}

TEST_F(MemFileTest, StringRecordsAreALittleEndianCountAndTheBytes) {
  // Fixture: count 3 (03 00 00 00), "abc", then count 0x101 (01 01 00 00)
  // that runs past the end.
  const std::string fixture =
      std::string("\x03\x00\x00\x00" "abc", 7) + std::string("\x01\x01\x00\x00" "zz", 6);
  WriteDiskFile(dir_.File("s.bin"), fixture);
  TQlbMemFile f;
  LoadMemFile(f, dir_.File("s.bin"));
  std::string text;
  MemFileReadString(f, text);
  EXPECT_EQ(MemFileIOStatus(), 0);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(f.Position, 7);
  // The count asks for 257 bytes where 2 remain. The position returns to the start of the record,
  // not to the place after the count, and the text keeps its earlier value.
  MemFileReadString(f, text);
  EXPECT_EQ(MemFileIOStatus(), kMemFileBeyondEnd);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(f.Position, 7);

  // Writing over the loaded bytes, field by field.
  f.Position = 0;
  MemFileWriteString(f, "hi");
  EXPECT_EQ(MemFileIOStatus(), 0);
  // The explicit length of 6 is needed because a literal taken without one would end at its first
  // zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.Buffer.get()), 6), std::string("\x02\x00\x00\x00hi", 6));
  // The record needs 4 + 8 bytes, but only 7 of the file's 13 are left, so the position stays
  // where it was.
  MemFileWriteString(f, "too long");
  EXPECT_EQ(MemFileIOStatus(), kMemFileBeyondEnd);
  EXPECT_EQ(f.Position, 6);
}

TEST_F(MemFileTest, CloseWritesTheWholeBufferBackWhateverThePosition) {
  WriteDiskFile(dir_.File("w.bin"), "0123456789");
  TQlbMemFile f;
  LoadMemFile(f, dir_.File("w.bin"));
  // The name is looked at on closing, so the content can go to a file other than the one it was
  // loaded from.
  f.FileName = dir_.File("w2.bin");
  MemFileWrite(f, "ab", 2);  // position 2 of 10
  CloseMemFile(f, true);
  EXPECT_EQ(MemFileIOStatus(), 0);
  EXPECT_EQ(ReadDiskFile(dir_.File("w2.bin")), "ab23456789");
  EXPECT_EQ(f.Open, 0);
  EXPECT_TRUE(f.FileName.empty());

  LoadMemFile(f, dir_.File("w.bin"));
  f.FileName = dir_.File(std::string(256, 'n'));
  CloseMemFile(f, true);
  EXPECT_EQ(MemFileIOStatus(), platform::kErrorFilenameTooLong);
}

TEST_F(MemFileTest, ReadLineCutsAtLineBreaksBlanksOrTheMaximum) {
  struct Case {
    std::string content;
    // One more than the characters a line may hold: 128 gives lines of 127, and 4 gives lines of
    // 3. A value of 1 is raised to 2, which leaves one character per line.
    int32_t maximum;
    std::vector<std::pair<std::string, uint8_t>> lines;
  };
  const std::string run300(300, 'x');
  // A CR LF pair or a lone CR ends a line and is dropped, and the end of the file counts as a
  // break too. With a maximum of 8, "one two" fills the seven characters, and the blank after it
  // is swallowed and reported as kLineAtBlank. Without a break or blank at that point the line is
  // simply cut, so 300 characters at 128 give 127, 127 and 46.
  const Case cases[] = {
      {"ab\r\ncd\ref\n", 256, {{"ab", kLineBreak}, {"cd", kLineBreak}, {"ef\n", kLineBreak}}},
      {"a\nb\r\n", 256, {{"a\nb", kLineBreak}}},  // a lone LF stays in its line
      {"one two three", 8, {{"one two", kLineAtBlank}, {"three", kLineBreak}}},
      {run300, 128, {{run300.substr(0, 127), kLineCut}, {run300.substr(0, 127), kLineCut},
                     {run300.substr(0, 46), kLineBreak}}},
      {"abcd\r\n", 4, {{"abc", kLineCut}, {"d", kLineBreak}}},
      {"abc", 1, {{"a", kLineCut}, {"b", kLineCut}, {"c", kLineBreak}}},  // taken as 2
  };
  for (const Case& c : cases) {
    WriteDiskFile(dir_.File("l.txt"), c.content);
    TQlbMemFile f;
    LoadMemFile(f, dir_.File("l.txt"));
    std::vector<std::pair<std::string, uint8_t>> got;
    // The bound of ten lines ends the loop even if the reader should stop moving forward.
    while (!MemFileEof(f) && got.size() < 10) {
      std::string line;
      const uint8_t kind = MemFileReadLine(f, line, c.maximum);
      got.emplace_back(line, kind);
    }
    EXPECT_EQ(got, c.lines) << c.content.substr(0, 20) << " / " << c.maximum;
  }
}

TEST_F(MemFileTest, WriteTextToFileOverwritesAndRefusesLongNames) {
  EXPECT_EQ(WriteTextToFile(dir_.File("t.txt"), "first version"), 0);
  // The shorter text shows that the old content is dropped first; writing over it in place would
  // leave "secondversion".
  EXPECT_EQ(WriteTextToFile(dir_.File("t.txt"), "second"), 0);
  EXPECT_EQ(ReadDiskFile(dir_.File("t.txt")), "second");
  EXPECT_EQ(WriteTextToFile(dir_.File("no/such/dir.txt"), "x"), platform::kErrorPathNotFound);
  const std::string longName = dir_.File(std::string(260, 'n'));
  EXPECT_EQ(WriteTextToFile(longName, "x"), platform::kErrorFilenameTooLong);
}

// ---------------------------------------------------------------------------
// Memory text.

class MemTextTest : public ::testing::Test {
 protected:
  MemTextTest() {
    // An empty hook selects the buffer inside the process. Hook and text are both global, so a
    // test would otherwise start with what the one before it left.
    SetClipboardHook({});
    MemTextRewrite();
  }
  ~MemTextTest() override {
    // A test's hook may refer to local variables of that test, which no longer exist at this
    // point, so it must not stay installed.
    SetClipboardHook({});
    MemTextRewrite();
  }

  // MemTextClose puts reading back to the start and keeps the text, so this can be called
  // repeatedly. The count of 1048576 characters is simply more than these tests write. An empty
  // text gives an empty string, because a read at the end leaves its target alone.
  static std::u16string ReadAll() {
    MemTextClose();
    std::u16string text;
    MemTextRead(text, 1 << 20);
    return text;
  }
};

TEST_F(MemTextTest, WritesAppendAndReadsTakeUpToTheCount) {
  MemTextWrite(u"abc");
  MemTextWrite(u"");
  MemTextWriteLn(u"de");
  // Three characters, none, then two and the CR LF pair.
  EXPECT_EQ(MemTextLength(), 7);
  MemTextClose();
  std::u16string t;
  MemTextRead(t, 4);
  EXPECT_EQ(t, u"abcd");
  // Ten are asked for and three are left: a read that gets at least one character hands over what
  // there is. Only a read that starts at the end is an error.
  MemTextRead(t, 10);
  EXPECT_EQ(t, u"e\r\n");
  EXPECT_TRUE(MemTextEof());
  MemTextRead(t, 1);
  EXPECT_EQ(MemTextStatus(), kMemTextAtEnd);
  EXPECT_EQ(t, u"e\r\n");  // left as it was
}

TEST_F(MemTextTest, LastCharacterIsReadBeforeEof) {
  MemTextWrite(u"xy");
  std::u16string t;
  MemTextRead(t, 1);
  EXPECT_FALSE(MemTextEof());
  MemTextRead(t, 5);
  EXPECT_EQ(t, u"y");
  EXPECT_TRUE(MemTextEof());
}

TEST_F(MemTextTest, ReadLnEndsAtCrLfOnly) {
  MemTextWrite(u"ab\r\ncd\rx\r\nlong line\r\nlast");
  std::u16string t;
  // The result is 0 when a CR LF pair ended the line and was consumed, and 2 when the count or the
  // end of the text ended it. After "long" stops at the count of 4, the next call goes on with the
  // rest of that line.
  EXPECT_EQ(MemTextReadLn(t, 100), 0);
  EXPECT_EQ(t, u"ab");
  EXPECT_EQ(MemTextReadLn(t, 100), 0);
  EXPECT_EQ(t, u"cd\rx");  // a lone CR is kept with the character after it
  EXPECT_EQ(MemTextReadLn(t, 4), 2);
  EXPECT_EQ(t, u"long");
  EXPECT_EQ(MemTextReadLn(t, 100), 0);
  EXPECT_EQ(t, u" line");
  // The last line has no CR LF, so it answers 2 although it holds text, the same as the empty read
  // after it.
  EXPECT_EQ(MemTextReadLn(t, 100), 2);
  EXPECT_EQ(t, u"last");
  EXPECT_EQ(MemTextReadLn(t, 100), 2);
  EXPECT_EQ(MemTextStatus(), kMemTextAtEnd);
}

TEST_F(MemTextTest, WriteLnAfterReadingPastTheEndWritesNoLineEnd) {
  std::u16string t;
  MemTextRead(t, 1);  // empty: status 2
  MemTextWriteLn(u"a");
  // The failed read leaves its status standing, and under it MemTextWriteLn writes its text but no
  // CR LF, hence 1 and not 3. MemTextClose clears the status, so the next line is written
  // complete.
  EXPECT_EQ(MemTextLength(), 1);
  MemTextClose();
  MemTextWriteLn(u"b");
  EXPECT_EQ(ReadAll(), u"ab\r\n");
}

TEST_F(MemTextTest, ReplaceChangesTheFirstOccurrenceAndTheLength) {
  MemTextWrite(u"a#b#c");
  EXPECT_EQ(MemTextReplace(u"#", u"123", 0), 0);
  // One character gives way to three, so 5 becomes 7. The second # is left alone.
  EXPECT_EQ(MemTextLength(), 7);
  EXPECT_EQ(ReadAll(), u"a123b#c");
  EXPECT_EQ(MemTextReplace(u"zz", u"1", 0), 1);
  // An empty search text counts as not found, rather than matching at the start.
  EXPECT_EQ(MemTextReplace(u"", u"1", 0), 1);
  // ReadAll has left the read position at the end, yet the match at index 1 is found, so the
  // search does not begin at that position. An empty replacement deletes the match.
  EXPECT_EQ(MemTextReplace(u"123", u"", 0), 0);
  EXPECT_EQ(ReadAll(), u"ab#c");
}

TEST_F(MemTextTest, ReplaceCanHtmlEncodeTheReplacement) {
  MemTextWrite(u"[x]");
  // Covers the different treatments: markup characters and some Latin-1 letters become named
  // entities, U+00FD becomes its decimal number 253, and U+20AC passes through unchanged, as does
  // the plain letter.
  const std::u16string replacement = u"<\u00e9\u00fd&\u20ac\"a\u00a9\u00a2";
  EXPECT_EQ(MemTextReplace(u"x", replacement, 1), 0);
  EXPECT_EQ(ReadAll(), u"[&lt;&eacute;&#253;&amp;\u20ac&quot;a&copy;&cslash;]");
}

TEST_F(MemTextTest, ClipboardWithoutAHookIsAnInProcessBuffer) {
  MemTextWrite(u"clip me");
  EXPECT_TRUE(MemTextToClipboard());
  // Emptied first, so the seven characters found afterwards can only come from the clipboard
  // buffer.
  MemTextRewrite();
  EXPECT_TRUE(MemTextFromClipboard());
  EXPECT_EQ(MemTextLength(), 7);
  EXPECT_EQ(ReadAll(), u"clip me");
}

TEST_F(MemTextTest, ClipboardHookReceivesTheUsedTextAndGivesTextUpToAZero) {
  std::u16string board;
  bool available = true;
  SetClipboardHook({[&board](std::u16string_view t) {
                      board = t;
                      return true;
                    },
                    [&](std::u16string& t) {
                      t = board;
                      return available;
                    }});
  MemTextWrite(u"abc");
  EXPECT_TRUE(MemTextToClipboard());
  EXPECT_EQ(board, u"abc");
  // The length of 8 keeps the zero character inside the string. Text taken from the clipboard ends
  // there, so "rest" is dropped.
  board = std::u16string(u"new\0rest", 8);
  EXPECT_TRUE(MemTextFromClipboard());
  EXPECT_EQ(ReadAll(), u"new");
  // The hook still fills its argument but answers false, so the memory text must keep its old
  // content.
  available = false;
  EXPECT_FALSE(MemTextFromClipboard());
  EXPECT_EQ(ReadAll(), u"new");
}

TEST_F(MemTextTest, ClosingAnUnknownSavedTextFindsNothing) {
  MemTextWrite(u"kept");
  CloseAllTextFiles();
  EXPECT_FALSE(CloseTextFile("RAMTEXT"));
  EXPECT_EQ(ReadAll(), u"kept");
}

// ---------------------------------------------------------------------------
// Text-line lists.

using Lines = std::vector<std::pair<std::string, uint8_t>>;

Lines ToVector(const TQlbTextLine* first) {
  Lines out;
  // Each node owns the next one, so the walk uses plain pointers; moving the owning pointers along
  // would take the list apart.
  for (const TQlbTextLine* n = first; n != nullptr; n = n->Next.get()) out.emplace_back(n->Text, n->Kind);
  return out;
}

TEST(TextLinesTest, SplitCutsAtBreaksAtBlanksOrAfter255Characters) {
  const std::string a255(255, 'a');
  const std::string b300(300, 'b');
  struct Case {
    // The kind of a line decides what joining puts after it: CR LF for a break, one blank for
    // kLineAtBlank and nothing for kLineCut. A lone CR or LF therefore comes back as CR LF, and
    // "a\r\nb\nc\rd" grows from 8 to 10 characters. A last line without a line end counts as cut.
    std::string text;
    Lines lines;
    std::string joined;
  };
  const Case cases[] = {
      {"", {}, ""},
      {b300, {{b300.substr(0, 255), kLineCut}, {b300.substr(0, 45), kLineCut}}, b300},
      {a255 + " " + "0123456789", {{a255, kLineAtBlank}, {"0123456789", kLineCut}},
       a255 + " 0123456789"},
      {"a\r\nb\nc\rd", {{"a", kLineBreak}, {"b", kLineBreak}, {"c", kLineBreak}, {"d", kLineCut}},
       "a\r\nb\r\nc\r\nd"},
      {"x\r\n", {{"x", kLineBreak}}, "x\r\n"},
      {"\n\nz", {{"", kLineBreak}, {"", kLineBreak}, {"z", kLineCut}}, "\r\n\r\nz"},
      {a255 + "\r\n", {{a255, kLineBreak}}, a255 + "\r\n"},
  };
  for (const Case& c : cases) {
    TQlbTextLines lines = SplitTextLines(c.text);
    EXPECT_EQ(ToVector(lines.First.get()), c.lines) << c.text.substr(0, 20);
    // An empty text gives no nodes, so there is no last line to look at.
    if (lines.First) {
      EXPECT_EQ(lines.Last->Next, nullptr);
    }
    std::string joined;
    JoinTextLines(lines.First.get(), joined);
    EXPECT_EQ(joined, c.joined);
    // The computed length must equal what joining produces, line ends included, so that it can
    // serve to size a buffer.
    EXPECT_EQ(TextLinesLength(lines.First.get()), c.joined.size());
    FreeTextLines(lines.First);
    EXPECT_EQ(lines.First, nullptr);
  }
}

TEST(TextLinesTest, WriteTextLinesStopsAtTheCapacity) {
  TQlbTextLines lines = SplitTextLines("ab\r\ncd");
  char buf[8] = {};
  // The limit may fall inside a CR LF pair: only the CR fits here. The result counts the bytes
  // written, not the bytes needed.
  EXPECT_EQ(WriteTextLines(lines.First.get(), buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "ab\r");
  EXPECT_EQ(WriteTextLines(lines.First.get(), buf, 8), 6u);
  EXPECT_EQ(std::string(buf, 6), "ab\r\ncd");
}

TEST(TextLinesTest, DroppingALongListDoesNotRecurse) {
  // Each LF makes one node. If each node destroyed its successor from within its own destructor,
  // the calls would nest 150000 deep and could exhaust the stack. Every line end counts as CR LF,
  // which gives the 300000 below.
  TQlbTextLines lines = SplitTextLines(std::string(150000, '\n'));
  EXPECT_EQ(TextLinesLength(lines.First.get()), 300000u);
  lines.First.reset();
}

// Builds on the memory-text fixture because LoadTextLines can read that global text as well as
// files.
class LoadTextLinesTest : public MemTextTest {
 protected:
  TempDir dir_;
};

TEST_F(LoadTextLinesTest, MemoryTextIsCutIntoAnsiLines) {
  const std::u16string c300(300, u'c');
  // The three line ends differ in kind: CR LF and a lone CR are breaks, while a lone LF gives
  // kLineAtBlank. The two characters beyond ASCII become the single Windows-1252 bytes E9 and 80.
  MemTextWrite(u"caf\u00e9 \u20ac\r\nsoft\nhard\r");
  // With a maximum of 256 a line holds 255 characters, so the run is split into 255 and 45; the CR
  // written next makes the second part end with a break.
  MemTextWrite(c300);
  MemTextWrite(u"\rafter");
  // A zero character ends the text for the loader, so "after" is the last line, and since no line
  // end follows, it counts as cut.
  MemTextWrite(std::u16string(1, u'\0'));
  MemTextWrite(u"ignored");
  std::unique_ptr<TQlbTextLine> first;
  EXPECT_EQ(LoadTextLines("ramText", first, false, 256), 0);
  const std::string c255(255, 'c');
  EXPECT_EQ(ToVector(first.get()), (Lines{{"caf\xe9 \x80", kLineBreak},
                                          {"soft", kLineAtBlank},
                                          {"hard", kLineBreak},
                                          {c255, kLineCut},
                                          {std::string(45, 'c'), kLineBreak},
                                          {"after", kLineCut}}));
}

TEST_F(LoadTextLinesTest, EmptyCutLinesOfTheMemoryTextAreDropped) {
  MemTextWrite(u"a\r\n");
  std::unique_ptr<TQlbTextLine> first;
  EXPECT_EQ(LoadTextLines("RAMTEXT", first, false, 256), 0);
  // After the CR LF an empty remainder is left at the end of the text. As a cut line it would add
  // nothing when joined, so no node is made for it.
  EXPECT_EQ(ToVector(first.get()), (Lines{{"a", kLineBreak}}));
}

TEST_F(LoadTextLinesTest, FilesAreReadAsMemoryFileLines) {
  WriteDiskFile(dir_.File("p.txt"), "line one\r\nline two\r\n");
  std::unique_ptr<TQlbTextLine> first;
  EXPECT_EQ(LoadTextLines(dir_.File("p.txt"), first, false, 256), 0);
  EXPECT_EQ(ToVector(first.get()), (Lines{{"line one", kLineBreak}, {"line two", kLineBreak}}));
  // The list from the load before is still in first. A failed load has to empty it, so that the
  // caller does not take old lines for the missing file's.
  EXPECT_EQ(LoadTextLines(dir_.File("missing.txt"), first, false, 256), 37);
  EXPECT_EQ(first, nullptr);
  // Only the memory text's own name, in any letter case, means the memory text.
  EXPECT_EQ(LoadTextLines("R\xc4MTEXT", first, false, 256), 37);
}

}  // namespace
}  // namespace qlb
