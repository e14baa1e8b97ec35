// A container on a disk that refuses every write from the k-th on, for
// every k of a unit: the writer goes on after its failed commit, as a
// program does (another unit, then a close), and a fresh process finds the
// last committed state. Once the unit's rollback could not be written, its
// journal is the only way back: it is neither written over by the next unit
// nor deleted by the close, and everything asked of the container until then
// fails saying to close and reopen.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CrashTestSupport.h"
#include "ScopedEnv.h"
#include "TestTempDir.h"
#include "foundation/QlbMessages.h"
#include "foundation/RawFileTestSupport.h"
#include "foundation/vrCompoundFile.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformTime.h"
#include "platform/PlatformWriteDeath.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using crash::InChild;
using testing::Pattern;

constexpr int64_t kPage = 8192;

// The two files as committed before the unit, and as the unit leaves them.
const std::string& OldA() {
  static const std::string a = Pattern(6 * kPage + 100, 1);
  return a;
}
const std::string& OldB() {
  static const std::string b = Pattern(3 * kPage, 2);
  return b;
}
const std::string& NewA() {
  static const std::string a = Pattern(6 * kPage + 100, 11);
  return a;
}
const std::string& NewB() {
  static const std::string b = Pattern(5 * kPage + 7, 12);
  return b;
}

void Put(TvrCompoundFileIntf& container, const std::string& name, const std::string& data) {
  const int32_t h = container.FileOpen(name, platform::kOpenReadWrite | platform::kShareDenyNone);
  if (h < 0) throw EvrException("cannot open " + name);
  const bool written = container.FileWrite(h, data.data(), static_cast<int64_t>(data.size()), 0) ==
                       static_cast<int64_t>(data.size());
  container.FileClose(h);
  if (!written) throw EvrException("cannot write " + name);
}

std::string Get(TvrCompoundFileIntf& container, const std::string& name) {
  const int32_t h = container.FileOpen(name, 0);
  if (h < 0) return "<no " + name + ">";
  std::string s(static_cast<size_t>(std::max<int64_t>(container.FileSize(h), 0)), '\0');
  const int64_t got = container.FileRead(h, s.data(), static_cast<int64_t>(s.size()), 0);
  container.FileClose(h);
  return got == static_cast<int64_t>(s.size()) ? s : "<" + name + " does not read>";
}

// The unit: both files rewritten, one of them grown, committed at its end.
void RunUnit(TvrCompoundFileIntf& container) {
  container.HoldUnit();
  try {
    Put(container, "a", NewA());
    Put(container, "b", NewB());
  } catch (...) {
    // As a program does: the write's failure is the one told, not what the
    // release of the unit it broke says of it.
    try {
      container.ReleaseUnit();
    } catch (const EvrException&) {
    }
    throw;
  }
  container.ReleaseUnit();
}

// What one attempt of the unit gave: "" or the error, with its code.
std::string Attempt(TvrCompoundFileIntf& container) {
  try {
    RunUnit(container);
    return "";
  } catch (const EQlbEngine& e) {
    return std::to_string(e.ErrorCode) + " " + e.what();
  } catch (const std::exception& e) {
    return std::string("exception ") + e.what();
  }
}

class RefusedWriteContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    template_ = dir_.Path() + "/template.qlbd";
    ASSERT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(template_));
    ASSERT_EQ(InChild([&]() -> std::string {
                TvrCompoundFileIntf container;
                container.FileName = template_;
                container.Open();
                for (const char* name : {"a", "b"}) container.FileClose(container.FileCreate(name));
                Put(container, "a", OldA());
                Put(container, "b", OldB());
                container.Close();
                return "";
              }),
              "");
  }

  // The worker on a fresh copy: "writes <n>" of the unit with from 0, else
  // "committed" or "failed", then what a second attempt gave after a first
  // that failed.
  std::string Work(const std::string& location, int64_t from) {
    fs::remove(location);
    fs::remove(location + "-journal");
    fs::copy_file(template_, location);
    return InChild([&]() -> std::string {
      TvrCompoundFileIntf container;
      container.FileName = location;
      container.Open();
      if (!(from > 0 ? platform::ArmWriteFailure(from) : platform::ArmWriteDeath(0, false))) return "no write hook";
      const std::string first = Attempt(container);
      if (from == 0) {
        container.Close();
        return first.empty() ? "writes " + std::to_string(platform::WritesSinceArmed()) : first;
      }
      std::string outcome = first.empty() ? "committed" : "failed; then " + Attempt(container);
      try {
        container.Close();
      } catch (const std::exception& e) {
        outcome += "; close: " + std::string(e.what());
      }
      return outcome;
    });
  }

  // "old", "new" or what is wrong, as a fresh process opens the container.
  std::string Check(const std::string& location) {
    return InChild([&]() -> std::string {
      TvrCompoundFileIntf container;
      container.FileName = location;
      container.Open();
      const std::string a = Get(container, "a");
      const std::string b = Get(container, "b");
      container.Close();
      if (a == OldA() && b == OldB()) return "old";
      if (a == NewA() && b == NewB()) return "new";
      return std::string("a is ") + (a == OldA() ? "old" : a == NewA() ? "new" : "neither") + ", b is " +
             (b == OldB() ? "old" : b == NewB() ? "new" : "neither");
    });
  }

  qlb::testing::TempDir dir_;
  std::string template_;
};

// A held unit that a round of the lock thread ends while its writer pauses
// (no bracket open for two rounds), on a disk that refuses the round's
// writes: the writer's release, its last word on the unit, fails, so that
// its transaction does not count as written; the container stays old.
TEST_F(RefusedWriteContainerTest, AHeldUnitThatARoundCouldNotWriteFailsItsRelease) {
  const qlb::testing::ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
  const std::string location = dir_.Path() + "/work.qlbd";
  fs::copy_file(template_, location);
  EXPECT_EQ(InChild([&]() -> std::string {
              TvrCompoundFileIntf container;
              container.FileName = location;
              container.Open();
              container.HoldUnit();
              Put(container, "a", NewA());
              if (!platform::ArmWriteFailure(1)) return "no write hook";
              // Old enough and paused, the unit is ended by the next rounds.
              platform::SleepMs(TvrCompoundFileThread::kHeldUnitMs + 6 * TvrCompoundFileThread::kIntervalMs);
              if (platform::WritesSinceArmed() == 0) return "no round wrote";
              std::string outcome = "released";
              try {
                container.ReleaseUnit();
              } catch (const std::exception&) {
                outcome = "failed";
              }
              try {
                container.Close();
              } catch (const std::exception&) {
              }
              return outcome;
            }),
            "failed");
  EXPECT_EQ(Check(location), "old");
}

TEST(RefusingDiskTest, EveryWriteFromTheChosenOneOnFailsAsOnAFullDiskAndWritesNothing) {
  const qlb::testing::ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
  qlb::testing::TempDir dir;
  const std::string name = dir.Path() + "/f";
  EXPECT_EQ(InChild([&]() -> std::string {
              const platform::FileHandle h = platform::FileCreateNew(name, platform::kOpenReadWrite);
              if (h == platform::kInvalidHandle) return "no file";
              if (!platform::ArmWriteFailure(3)) return "no write hook";
              std::string text;
              for (const char* bytes : {"ab", "cd", "ef", "gh"}) {
                const int64_t put = platform::FileWrite(h, bytes, 2, platform::FileSize(h));
                text += std::to_string(put) + (put < 0 && platform::LastError() == platform::kErrorDiskFull ? "F " : " ");
              }
              text += std::to_string(platform::WritesSinceArmed()) + " " + std::to_string(platform::FileSize(h));
              platform::FileClose(h);
              return text;
            }),
            "2 2 -1F -1F 4 4");
}

TEST_F(RefusedWriteContainerTest, AFailedRollbackKeepsItsJournalUntilTheNextOpenPutsTheContainerBack) {
  const qlb::testing::ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
  const std::string location = dir_.Path() + "/work.qlbd";
  const std::string counted = Work(location, 0);
  ASSERT_TRUE(counted.starts_with("writes ")) << counted;
  const int64_t writes = std::stoll(counted.substr(7));
  ASSERT_GT(writes, 2);
  ASSERT_EQ(Check(location), "new");
  int32_t undoLost = 0;
  for (int64_t from = 1; from <= writes; ++from) {
    SCOPED_TRACE("every write refused from write " + std::to_string(from) + " of " + std::to_string(writes));
    const std::string outcome = Work(location, from);
    ASSERT_TRUE(outcome.starts_with("failed; then ") || outcome == "committed") << outcome;
    // The commit's failure is a write error, as for any other file.
    const bool hot = TvrJournal::IsHot(location + "-journal");
    if (outcome != "committed") {
      const std::string second = outcome.substr(13);
      if (hot) {
        // A rollback that could not be written: refused until reopened.
        EXPECT_TRUE(second.starts_with(std::to_string(kMsgFreeText) + " ")) << second;
        EXPECT_NE(second.find("close and reopen"), std::string::npos) << second;
        ++undoLost;
      } else {
        EXPECT_TRUE(second.starts_with(std::to_string(kMsgFileWriteError) + " ")) << second;
      }
      EXPECT_EQ(outcome.find("exception"), std::string::npos) << outcome;
    }
    const std::string verdict = Check(location);
    EXPECT_EQ(verdict, outcome == "committed" ? "new" : "old");
  }
  // The container's own pages were refused at some of the points.
  EXPECT_GT(undoLost, 0);
}

}  // namespace
}  // namespace qlb
