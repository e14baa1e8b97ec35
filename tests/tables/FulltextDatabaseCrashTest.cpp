// Crash test of a table with a full-text index: a forked worker changes a
// table "Notes" (Id, Title, Body memo) whose index "Text" keeps its keywords
// in the dictionary table "Words", in session transactions and in single
// writes outside one, and writes the number of each finished unit to a file
// outside the database. It is killed with SIGKILL at a random moment; a
// fresh process opens the database and checks the words against the records:
// every word of every record finds exactly the records that hold it, words
// of no record find nothing, the dictionary's index matches its records, and
// the record each reported unit appended is there and found by its word.
//
// Unit t appends record 1000 + t ("u<t>", never changed again), rewrites a
// record of a fixed pool ("m<t>" in its title, "w<t>" in its memo), appends
// record 2000 + t ("v<t>") and deletes record 2000 + t - 1, so that the last
// record moves into its place. Odd units run as one transaction, even ones as
// single writes (without memo values).
//
// QLB_CRASH_POINTS (half of it here), QLB_CRASH_SECONDS, QLB_CRASH_DELAY_MS
// and QLB_CRASH_SEED as in CrashTestSupport.h.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "CrashTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/vrCompoundFile.h"
#include "tables/QlbFulltextResult.h"

namespace qlb {
namespace {

using crash::LastReported;

// A full-text check reads the whole dictionary: it gets longer than the others.
std::string InChild(const std::function<std::string()>& body) { return crash::InChild(body, 120); }

namespace fs = std::filesystem;
using namespace qlb::testing;

enum : int32_t { kNoteId = 1, kNoteTitle, kNoteBody };
constexpr int32_t kPool = 20;
constexpr const char* kVocabulary[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                       "hotel", "india", "juliet", "kilo", "lima", "mike", "november",
                                       "oscar", "papa", "quebec", "romeo", "sierra", "tango"};
constexpr int32_t kVocabularySize = static_cast<int32_t>(std::size(kVocabulary));

std::string Word(int32_t n) { return kVocabulary[static_cast<size_t>(n % kVocabularySize)]; }

class NotesDatabase {
 public:
  NotesDatabase(const std::string& location, std::string& error) {
    session_->SetDatabasePath(location);
    if (session_->OpenDatabase() != 0) {
      error = "database does not open: " + Error();
      return;
    }
    slot_ = session_->OpenTableByName(u"Notes", u"", 15, true, false);
    if (slot_ <= 0) error = "table does not open: " + Error();
  }
  TQlbLocalSession& Session() { return *session_; }
  TQlbTable& Table() { return *dynamic_cast<TQlbTable*>(session_->Relation(slot_)); }
  TQlbTable* Words() { return dynamic_cast<TQlbTable*>(session_->Relation(session_->RelationNumberByName("Words"))); }
  std::string Error() const { return session_->Services()->GetErrorText(); }

  // No body: the memo stays as it is (none for a new record).
  TQlbResult Append(int32_t id, const std::string& title, const std::string* body) {
    TQlbTable& table = Table();
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    TQlbResult result = table.InitRecord(record.data());
    if (result < 0) return result;
    table.SetColumnFromText(record.data(), kNoteId, false, std::to_string(id));
    table.SetColumnFromText(record.data(), kNoteTitle, false, title);
    TQlbPendingBlobs pending;
    if (body != nullptr) pending.push_back({kNoteBody, *body, u""});
    int32_t recordNo = 0;
    return table.AppendRecord(record.data(), recordNo, &pending);
  }
  int32_t RecordOf(int32_t id) {
    TQlbTable& table = Table();
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    for (int32_t n = 1; n <= table.GetRecordCount(); ++n) {
      int32_t found = 0;
      if (table.ReadRecord(n, record.data()) == 0 && table.GetIntegerColumn(record.data(), kNoteId, found) &&
          found == id) {
        return n;
      }
    }
    return 0;
  }
  TQlbResult Rewrite(int32_t id, const std::string& title, const std::string* body) {
    TQlbTable& table = Table();
    const int32_t recordNo = RecordOf(id);
    if (recordNo == 0) return -kMsgRecordNotFound;
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    TQlbResult result = table.ReadRecord(recordNo, record.data());
    if (result < 0) return result;
    const std::vector<uint8_t> old = record;
    table.SetColumnFromText(record.data(), kNoteTitle, false, title);
    TQlbPendingBlobs pending;
    if (body != nullptr) pending.push_back({kNoteBody, *body, u""});
    return table.ModifyRecord(record.data(), old.data(), recordNo, &pending);
  }
  TQlbResult Delete(int32_t id) {
    const int32_t recordNo = RecordOf(id);
    return recordNo == 0 ? 0 : Table().DeleteRecord(recordNo, 0);
  }
  // The record numbers the search finds.
  std::set<int32_t> Search(const std::string& word, TQlbResult& outcome) {
    TQlbTable& table = Table();
    TQlbReadLock lock(table);
    TQlbFulltextResult result("", AnsiToWide(word), table.GetRecordCount());
    outcome = table.FulltextSearch("", AnsiToWide(word), 1, result);
    std::set<int32_t> found;
    for (int32_t n = 1; n <= table.GetRecordCount(); ++n) {
      if (result.Contains(n)) found.insert(n);
    }
    return found;
  }

 private:
  RegisteredSession session_;
  int16_t slot_ = 0;
};

std::string MakeDatabase(const std::string& location) {
  RegisteredSession session;
  session->SetDatabasePath(location);
  if (session->OpenDatabase() != 0) return "database does not open: " + session->Services()->GetErrorText();
  const std::vector<TableColumn> words{{"Keyword", kColumnString, 40}, {"KeywordId", kColumnRecordId, 1}};
  if (TQlbLocalSession::EngineTableCreator()(*session, u"Words", ColumnInfos(words)) != 0) {
    return "dictionary not made: " + session->Services()->GetErrorText();
  }
  const int16_t wordsSlot = session->OpenTableByName(u"Words", u"", 15, true, false);
  auto* dictionary = dynamic_cast<TQlbTable*>(session->Relation(wordsSlot));
  if (dictionary == nullptr) return "dictionary does not open";
  TQlbIndexDef definition;
  definition.Clear();
  definition.SetPart(1, 1, static_cast<uint16_t>(dictionary->GetColumnSize(1)), kColumnString);
  if (dictionary->CreateIndexFile("Keyword", definition, nullptr, 0, false) < 0) return "keyword index not made";
  const std::vector<TableColumn> notes{{"Id", kColumnLongInt}, {"Title", kColumnString, 60}, {"Body", kColumnMemo}};
  if (TQlbLocalSession::EngineTableCreator()(*session, u"Notes", ColumnInfos(notes)) != 0) {
    return "table not made: " + session->Services()->GetErrorText();
  }
  const int16_t slot = session->OpenTableByName(u"Notes", u"", 15, true, false);
  auto* table = dynamic_cast<TQlbTable*>(session->Relation(slot));
  if (table == nullptr) return "table does not open";
  if (table->AddFulltextIndex("Text", "Title,Body", {}, "Words") != 0) {
    return "full-text index not made: " + session->Services()->GetErrorText();
  }
  session->CloseRelation(slot, true, true);
  std::string error;
  NotesDatabase db(location, error);
  if (!error.empty()) return error;
  for (int32_t id = 1; id <= kPool; ++id) {
    const std::string body = Word(id * 7);
    if (db.Append(id, Word(id) + " " + Word(id * 3), &body) < 0) return "append: " + db.Error();
  }
  return "";
}

// Memo values only in transactions: a single write that dies half way
// through a memo chain is not this test's business.
TQlbResult RunUnit(NotesDatabase& db, int32_t t, bool transaction) {
  const std::string u = std::to_string(t);
  const std::string firstBody = Word(t + 5) + " x" + u;
  const std::string secondBody = Word(t * 3) + " w" + u;
  TQlbResult r = db.Append(1000 + t, "u" + u + " " + Word(t), transaction ? &firstBody : nullptr);
  if (r >= 0) r = db.Rewrite(1 + t % kPool, "m" + u + " " + Word(t * 2), transaction ? &secondBody : nullptr);
  if (r >= 0) r = db.Append(2000 + t, "v" + u + " " + Word(t + 1), nullptr);
  if (r >= 0) r = db.Delete(2000 + t - 1);
  return r < 0 ? r : 0;
}

[[noreturn]] void Work(const std::string& location, const std::string& journal, int32_t first) {
  const crash::TWorkerJournal reports(journal);
  try {
    std::string error;
    NotesDatabase db(location, error);
    if (!error.empty()) {
      std::fprintf(stderr, "worker: %s\n", error.c_str());
      ::_exit(21);
    }
    for (int32_t t = first;; ++t) {
      const bool transaction = t % 2 == 1;
      if (transaction && db.Session().StartTransaction() != 0) ::_exit(22);
      if (RunUnit(db, t, transaction) < 0) {
        std::fprintf(stderr, "worker: unit %d failed: %s\n", t, db.Error().c_str());
        ::_exit(23);
      }
      if (transaction && db.Session().EndTransaction(true) != 0) ::_exit(24);
      reports.Report(t);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker: exception: %s\n", e.what());
  }
  ::_exit(26);
}

// The words the records hold against what the index finds; "" when they
// agree.
std::string CheckWords(const std::string& location, int32_t reported, const std::set<int32_t>& unfinished) {
  std::string error;
  NotesDatabase db(location, error);
  if (!error.empty()) return error;
  TQlbTable& table = db.Table();
  std::map<std::string, std::set<int32_t>> expected;
  std::set<int32_t> ids;
  std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
  for (int32_t n = 1; n <= table.GetRecordCount(); ++n) {
    if (table.ReadRecord(n, record.data()) != 0) return "record " + std::to_string(n) + " does not read";
    int32_t id = 0;
    table.GetIntegerColumn(record.data(), kNoteId, id);
    ids.insert(id);
    std::string title;
    std::string body;
    table.GetColumnAsText(record.data(), kNoteTitle, title);
    if (table.ReadMemoOfRecord(record.data(), kNoteBody, false, -1, body) < 0) return "memo does not read";
    std::istringstream words(title + " " + body);
    for (std::string word; words >> word;) expected[word].insert(n);
  }
  // Words of every unit so far and the next ones, found in no record, must
  // find nothing.
  for (int32_t t = 1; t <= reported + 2; ++t) {
    for (const char* prefix : {"u", "m", "w", "v", "x"}) expected.try_emplace(prefix + std::to_string(t));
  }
  for (int32_t t = 1; t <= reported; ++t) {
    if (unfinished.count(t) == 0 && ids.count(1000 + t) == 0) return "the record of reported unit " + std::to_string(t) + " is gone";
  }
  for (const auto& [word, records] : expected) {
    TQlbResult outcome = 0;
    const std::set<int32_t> found = db.Search(word, outcome);
    if (outcome != 0) return "search for " + word + " fails: " + db.Error();
    if (found != records) {
      std::string text = "\"" + word + "\" finds";
      for (int32_t n : found) text += " " + std::to_string(n);
      text += " for";
      for (int32_t n : records) text += " " + std::to_string(n);
      return text;
    }
  }
  TQlbTable* words = db.Words();
  if (words == nullptr) return "the dictionary is not open";
  const ::testing::AssertionResult match = IndexesMatchData(*words);
  if (!match) return std::string("dictionary index: ") + match.message();
  return "";
}

class FulltextDatabaseCrashTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  ShortLockWaits waits_;
  TempDir dir_;
};

TEST_P(FulltextDatabaseCrashTest, KilledWritersLeaveTheWordsOfTheRecords) {
  crash::TKillSchedule schedule(2);
  SCOPED_TRACE(schedule.Trace());

  const std::string location = DatabaseLocation(dir_.Path(), GetParam());
  const std::string journal = dir_.Path() + "/units.txt";
  ASSERT_EQ(InChild([&] { return MakeDatabase(location); }), "");

  int32_t done = 0;
  // Units in flight at a kill: done or not, the next worker starts after them.
  std::set<int32_t> unfinished;
  while (schedule.Next()) {
    const int32_t delayMs = schedule.DelayMs();
    const std::string where = "kill point " + std::to_string(schedule.Taken()) + ", " + std::to_string(delayMs) +
                              " ms after the start of a worker that began at unit " + std::to_string(done + 1);
    ASSERT_EQ(crash::KillAfter([&] { Work(location, journal, done + 1); }, delayMs), "") << where;
    const int32_t reported = std::max(LastReported(journal, done), done);
    const std::string verdict = InChild([&] { return CheckWords(location, reported, unfinished); });
    ASSERT_EQ(verdict, "") << where << ", " << reported << " units reported";
    done = reported + 1;
    unfinished.insert(done);
    std::ofstream(journal, std::ios::app) << done << "\n";
  }
  std::printf("%d kill points, %d units, seed %u\n", schedule.Taken(), done, schedule.Seed());
  EXPECT_GT(schedule.Taken(), 0);
}

// A writer killed while it makes the index again over a filled table leaves
// a table that opens and whose index holds the words of its records: the
// mark set before the build makes the next open make it again.
TEST_P(FulltextDatabaseCrashTest, KilledRegenerationLeavesACompleteIndex) {
  crash::TKillSchedule schedule(2);
  SCOPED_TRACE(schedule.Trace());
  const std::string location = DatabaseLocation(dir_.Path(), GetParam());
  ASSERT_EQ(InChild([&] {
              std::string made = MakeDatabase(location);
              if (!made.empty()) return made;
              std::string error;
              NotesDatabase db(location, error);
              if (!error.empty()) return error;
              for (int32_t id = 100; id < 2100; ++id) {
                const std::string body = Word(id * 11) + " b" + std::to_string(id % 97);
                if (db.Append(id, Word(id) + " t" + std::to_string(id % 89) + " " + Word(id / 3), &body) < 0) {
                  return "append: " + db.Error();
                }
              }
              return std::string();
            }),
            "");
  while (schedule.Next()) {
    const int32_t delayMs = schedule.DelayMs();
    ASSERT_EQ(crash::KillAfter(
                  [&] {
                    std::string error;
                    NotesDatabase db(location, error);
                    if (!error.empty()) ::_exit(21);
                    for (;;) {
                      if (db.Table().RegenerateFulltextIndex(1, {}) != 0) ::_exit(23);
                    }
                  },
                  delayMs),
              "")
        << "kill point " << schedule.Taken() << ", " << delayMs << " ms";
    const std::string verdict = InChild([&] { return CheckWords(location, 0, {}); });
    ASSERT_EQ(verdict, "") << "kill point " << schedule.Taken() << ", " << delayMs << " ms";
  }
  EXPECT_GT(schedule.Taken(), 0);
}

// The indexed table altered to the other layout (one column more or less);
// the full-text index goes along.
TQlbResult AlterNotes(NotesDatabase& db) {
  TQlbTable& table = db.Table();
  std::vector<TableColumn> columns{{"Id", kColumnLongInt}, {"Title", kColumnString, 60}, {"Body", kColumnMemo}};
  if (table.GetColumnCount() == 3) columns.push_back({"Extra", kColumnLongInt, 0, kNullable});
  std::vector<TQlbColumnInfo> infos = ColumnInfos(columns);
  for (size_t i = 0; i < 3; ++i) infos[i].ColumnNumber = static_cast<uint16_t>(i + 1);
  return db.Session().AlterTable(table.GetRelationSlot(),
                                 testing::PlainAlteration(infos, static_cast<uint16_t>(table.GetLevel())));
}

// An alteration of the indexed table killed at any moment: the table opens
// with its records and their words, and nothing of the work table stays,
// its log included.
TEST_P(FulltextDatabaseCrashTest, KilledAlterationLeavesTheWordsAndNoWorkFile) {
  crash::TKillSchedule schedule(2);
  SCOPED_TRACE(schedule.Trace());
  const std::string location = DatabaseLocation(dir_.Path(), GetParam());
  ASSERT_EQ(InChild([&] { return MakeDatabase(location); }), "");
  while (schedule.Next()) {
    const int32_t delayMs = schedule.DelayMs();
    const std::string where = "kill point " + std::to_string(schedule.Taken()) + ", " + std::to_string(delayMs) + " ms";
    ASSERT_EQ(crash::KillAfter(
                  [&] {
                    std::string error;
                    NotesDatabase db(location, error);
                    if (!error.empty()) ::_exit(21);
                    for (;;) {
                      if (AlterNotes(db) != 0) {
                        std::fprintf(stderr, "worker: alteration failed: %s\n", db.Error().c_str());
                        ::_exit(23);
                      }
                    }
                  },
                  delayMs),
              "")
        << where;
    const std::string verdict = InChild([&] {
      const std::string words = CheckWords(location, 0, {});
      if (!words.empty()) return words;
      const std::string left = AlterationLeftover(GetParam(), location);
      return left.empty() ? left : "left behind by an alteration: " + left;
    });
    ASSERT_EQ(verdict, "") << where;
  }
  EXPECT_GT(schedule.Taken(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, FulltextDatabaseCrashTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

}  // namespace
}  // namespace qlb
