// A recovery of a table with a full-text index, killed at each of its writes
// in turn (a spread of them in the instrumented builds): whatever the kill
// leaves, the next open settles the words, so that the committed record's
// words find it and the undone transaction's words find nothing, in every
// later process. And an index killed while it is made.

#include <filesystem>

#include "CrashTestSupport.h"
#include "NotesTestSupport.h"
#include "ScopedEnv.h"
#include "platform/PlatformWriteDeath.h"
#include "tables/QlbFulltextIndex.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;
using namespace qlb::testing::notes;

// The words against the old state (two records) or the committed
// transaction's (three): "" when they agree.
std::string CheckCommittedWords(const std::string& location, bool committed) {
  Notes notes(location);
  if (!notes.Failure().empty()) return notes.Failure();
  const int32_t count = notes.Table().GetRecordCount();
  if (count != (committed ? 3 : 2)) return "records: " + std::to_string(count);
  for (const auto& [word, found] : std::vector<std::pair<std::string, size_t>>{{"alpha", committed ? 0 : 1},
                                                                              {"bravo", committed ? 0 : 1},
                                                                              {"charlie", 1},
                                                                              {"yankee", committed ? 2 : 0},
                                                                              {"zulu", committed ? 1 : 0}}) {
    if (std::string wrong = notes.Finds(word, found); !wrong.empty()) return wrong;
  }
  const ::testing::AssertionResult match = IndexesMatchData(notes.Table());
  return match ? "" : std::string("indexes: ") + match.message();
}

// The committed state: two records.
std::string MakeCommitted(const std::string& location) {
  const std::string made = MakeNotes(location);
  if (!made.empty()) return made;
  Notes notes(location);
  if (!notes.Failure().empty()) return notes.Failure();
  if (notes.Append(1, "alpha bravo") != 0 || notes.Append(2, "charlie") != 0) return notes.Error();
  return "";
}

// A writer dies in a commit that had settled the table's words in the index
// (its mark cleared) but not yet let go of its log: the log undoes the
// transaction, and only a rebuild after the undo gives the right words.
std::string DieInCommit(const std::string& location) {
  Notes notes(location);
  if (!notes.Failure().empty()) return notes.Failure();
  if (notes.Session().StartTransaction() != 0) return "no transaction";
  if (notes.Rewrite(1, "yankee") != 0 || notes.Append(3, "zulu yankee") != 0) return notes.Error();
  // The commit's first steps: the session leaves the transaction state and
  // the table settles its words.
  notes.Session().Services()->SetTransactionState(0);
  if (notes.Table().FlushFulltextWords() != 0) return "words not settled: " + notes.Error();
  if (notes.Table().FulltextIndex(1)->Marked()) return "the words were not settled";
  ::kill(::getpid(), SIGKILL);
  return "alive";
}

std::string Copied(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
  return to;
}

TEST(FulltextRecoveryCrashTest, RecoveryKilledAtEachWriteLeavesTheCommittedWords) {
  ShortLockWaits waits;
  TempDir dir;
  const ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
  const std::string left = dir.Path() + "/left";
  fs::create_directories(left);
  ASSERT_EQ(crash::InChild([&] { return MakeCommitted(left); }), "");
  const std::string died = crash::InChild([&] { return DieInCommit(left); });
  ASSERT_NE(died.find("signal 9"), std::string::npos) << died;

  // The recovering open's writes, counted once; it leaves the old state.
  const std::string whole = Copied(left, dir.Path() + "/whole");
  const std::string counted = crash::InChild([&]() -> std::string {
    if (!platform::ArmWriteDeath(0, false)) return "no write hook";
    Notes notes(whole);
    if (!notes.Failure().empty()) return notes.Failure();
    return "writes " + std::to_string(platform::WritesSinceArmed());
  });
  ASSERT_TRUE(counted.starts_with("writes ")) << counted;
  const int64_t writes = std::stoll(counted.substr(7));
  ASSERT_GT(writes, 2);
  ASSERT_EQ(crash::InChild([&] { return CheckCommittedWords(whole, false); }), "");

  for (const int64_t at : crash::CutPoints(writes)) {
    SCOPED_TRACE("recovery killed at write " + std::to_string(at) + " of " + std::to_string(writes));
    const std::string copy = Copied(left, dir.Path() + "/copy");
    const std::string killed = crash::InChild([&]() -> std::string {
      if (!platform::ArmWriteDeath(at, false)) return "no write hook";
      Notes notes(copy);
      return "survived: " + notes.Failure();
    });
    ASSERT_NE(killed.find("signal 9"), std::string::npos) << killed;
    // Twice: the first open settles, the second finds it settled.
    ASSERT_EQ(crash::InChild([&] { return CheckCommittedWords(copy, false); }), "");
    ASSERT_EQ(crash::InChild([&] { return CheckCommittedWords(copy, false); }), "");
  }
}

// The index "More" over the two committed records, if the list names it:
// "" when each word finds its record.
std::string CheckMoreWords(const std::string& location) {
  Notes notes(location);
  if (!notes.Failure().empty()) return notes.Failure();
  TQlbTable& table = notes.Table();
  if (table.FindFulltextIndex("More") <= 0) return "";
  for (const char* word : {"alpha", "charlie"}) {
    TQlbReadLock lock(table);
    TQlbFulltextResult found("", AnsiToWide(word), table.GetRecordCount());
    if (table.FulltextSearch("More", AnsiToWide(word), 1, found) != 0) return notes.Error();
    int32_t hits = 0;
    for (int32_t n = 1; n <= table.GetRecordCount(); ++n) hits += found.Contains(n) ? 1 : 0;
    if (hits != 1) return std::string(word) + " finds " + std::to_string(hits) + " records";
  }
  return "";
}

// A flush of the table while a full-text index is being made (a lock given
// up on the way does one) settles the words written so far, but not the
// index: killed then, it is made again at its next use.
TEST(FulltextRecoveryCrashTest, KilledAfterAFlushWhileAnIndexIsMadeFindsEveryRecord) {
  ShortLockWaits waits;
  for (const DatabaseKind kind : {DatabaseKind::kDirectory, DatabaseKind::kContainer}) {
    SCOPED_TRACE(kind == DatabaseKind::kDirectory ? "directory" : "container");
    TempDir dir;
    const std::string location = DatabaseLocation(dir.Path(), kind);
    ASSERT_EQ(crash::InChild([&] { return MakeCommitted(location); }), "");
    const std::string died = crash::InChild([&]() -> std::string {
      Notes notes(location);
      if (!notes.Failure().empty()) return notes.Failure();
      TQlbTable& table = notes.Table();
      const auto flushThenDie = [&table](int32_t, int32_t) {
        table.Flush(false);
        ::kill(::getpid(), SIGKILL);
      };
      table.AddFulltextIndex("More", "Title", flushThenDie, "Words");
      return "alive: " + notes.Error();
    });
    ASSERT_NE(died.find("signal 9"), std::string::npos) << died;
    ASSERT_EQ(crash::InChild([&] { return CheckMoreWords(location); }), "");
  }
}

}  // namespace
}  // namespace qlb
