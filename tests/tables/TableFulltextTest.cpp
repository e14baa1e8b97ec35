// The engine table's full-text indexes through a real session on a
// directory database: a dictionary table "Words" (keyword, RecordId, an
// index on the keyword) and a level-5 table "Notes" (Id, Title, Body memo,
// Tag) with an index over Title and Body. Differential against SQLite FTS5
// under random appends, changes, deletes and rollbacks; the netting of a
// record's words, keywords longer than the dictionary's column, changes that
// could not be written, reopening, alteration, deletion, renaming, recovery
// after a killed writer, a protected table, and names read from files that
// would lead out of the database.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "TableTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbBTree.h"
#include "foundation/QlbPageMan.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbFulltextIndex.h"
#include "tables/QlbFulltextResult.h"
#include "tables/QlbLocSess.h"
#include "OracleSupport.h"

#ifdef QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

// The numbers follow the column order in MakeNotes() and start at 1. Changing the order there
// shifts them without a compile error.
enum : int32_t { kNoteId = 1, kNoteTitle, kNoteBody, kNoteTag };

// Long lock waits: the other client gets its level once the session's
// unlock thread gives the idle table's level back.
class PatientLockWaits {
 public:
  // The two settings are shared by the process, so the former values are kept and given back at
  // the end of the scope. Nested guards must end in reverse order, which block scope ensures.
  PatientLockWaits() : step_(LockFileWaitStep.load()), attempts_(LockFileAttempts.load()) {
    LockFileWaitStep = 1;
    LockFileAttempts = 20000;
  }
  ~PatientLockWaits() {
    LockFileWaitStep = step_;
    LockFileAttempts = attempts_;
  }
  // A copy would put the saved values back a second time, possibly over those of a later guard.
  PatientLockWaits(const PatientLockWaits&) = delete;
  PatientLockWaits& operator=(const PatientLockWaits&) = delete;

 private:
  int32_t step_;
  int32_t attempts_;
};

// Each test gets its own directory and session. The helpers work on the table in notes_, so a test
// that opens another table there redirects Append(), Modify() and Search() with it.
class TableFulltextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    location_ = DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory);
    OpenDatabaseAt(*session_, location_);
  }

  std::string Error() const { return session_->Services()->GetErrorText(); }
  int16_t ErrorCode() const { return session_->Services()->ErrorCode(); }
  // EXPECT_NE records a failure but doesn't stop, and the reference is formed anyway. The slot
  // must belong to an open engine table.
  TQlbTable& Table(int32_t slot) {
    auto* table = dynamic_cast<TQlbTable*>(session_->Relation(slot));
    EXPECT_NE(table, nullptr);
    return *table;
  }
  TQlbTable& Notes() { return Table(notes_); }

  // Returns the slot of the open dictionary. The width is the size of the keyword column and
  // decides where longer words are cut.
  int16_t MakeDictionary(const char16_t* name, int32_t width) {
    const std::vector<TableColumn> columns{{"Keyword", kColumnString, width}, {"KeywordId", kColumnRecordId, 1}};
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, name, ColumnInfos(columns)), 0) << Error();
    const int16_t slot = session_->OpenTableByName(name, u"", 15, true, false);
    EXPECT_GT(slot, 0) << Error();
    // Made by hand: this session has no index compiler.
    TQlbIndexDef definition;
    definition.Clear();
    // One key part over the whole of column 1, so keywords are indexed at their full stored width.
    definition.SetPart(1, 1, Table(slot).GetColumnSize(1), kColumnString);
    EXPECT_GE(Table(slot).CreateIndexFile("Keyword", definition, nullptr, 0, false), 0) << Error();
    return slot;
  }
  // An ASSERT here leaves just this helper, not the test that called it. The test then goes on
  // with notes_ not positive, and its next steps fail.
  void MakeNotes(const char16_t* name = u"Notes") {
    const std::vector<TableColumn> columns{{"Id", kColumnLongInt},
                                           {"Title", kColumnString, 60},
                                           {"Body", kColumnMemo},
                                           {"Tag", kColumnString, 20}};
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, name, ColumnInfos(columns)), 0) << Error();
    notes_ = session_->OpenTableByName(name, u"", 15, true, false);
    ASSERT_GT(notes_, 0) << Error();
  }
  // The dictionary, the notes and their index "Text" over Title and Body.
  void MakeIndexedNotes(int32_t width = 40) {
    // The dictionary comes first, because AddFulltextIndex() looks it up by name and fails with
    // kMsgTableNotFound when it is missing.
    words_ = MakeDictionary(u"Words", width);
    MakeNotes();
    ASSERT_EQ(Notes().AddFulltextIndex("Text", "Title,Body", {}, "Words"), 0) << Error();
  }

  // Title and tag go into the record buffer as text, while the memo travels beside it as a pending
  // value that AppendRecord() stores. The new record number is dropped; tests find records again
  // by Id.
  TQlbResult Append(int32_t id, const std::string& title, const std::string& body, const std::string& tag = "") {
    TQlbTable& table = Notes();
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    TQlbResult result = table.InitRecord(record.data());
    if (result < 0) return result;
    table.SetColumnFromText(record.data(), kNoteId, false, std::to_string(id));
    table.SetColumnFromText(record.data(), kNoteTitle, false, title);
    table.SetColumnFromText(record.data(), kNoteTag, false, tag);
    const TQlbPendingBlobs pending{{kNoteBody, body, u""}};
    int32_t recordNo = 0;
    return table.AppendRecord(record.data(), recordNo, &pending);
  }
  // A new title, and a new body unless none is given.
  TQlbResult Modify(int32_t recordNo, const std::string& title, const std::string* body,
                    const std::string& tag = "") {
    TQlbTable& table = Notes();
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    TQlbResult result = table.ReadRecord(recordNo, record.data());
    if (result < 0) return result;
    const std::vector<uint8_t> old = record;
    table.SetColumnFromText(record.data(), kNoteTitle, false, title);
    table.SetColumnFromText(record.data(), kNoteTag, false, tag);
    TQlbPendingBlobs pending;
    // A null pointer leaves the stored memo alone, while a pointer to an empty string empties it.
    // Several tests depend on this difference.
    if (body != nullptr) pending.push_back({kNoteBody, *body, u""});
    return table.ModifyRecord(record.data(), old.data(), recordNo, &pending);
  }
  // Record numbers change when a deletion moves the last record into the gap, so the tests compare
  // by the Id column, which stays with its record.
  int32_t IdOf(int32_t recordNo) {
    TQlbTable& table = Notes();
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    EXPECT_EQ(table.ReadRecord(recordNo, record.data()), 0);
    int32_t id = 0;
    table.GetIntegerColumn(record.data(), kNoteId, id);
    return id;
  }
  // Walks the records from 1 and returns 0 when the id is absent. Look the number up again after a
  // deletion, since an earlier one may now name another record.
  int32_t RecordOf(int32_t id) {
    for (int32_t n = 1; n <= Notes().GetRecordCount(); ++n) {
      if (IdOf(n) == id) return n;
    }
    return 0;
  }
  // The ids of the records the search finds.
  std::set<int32_t> Search(const std::u16string& text, TQlbResult* outcome = nullptr) {
    TQlbTable& table = Notes();
    // The record count is the current one under the table's lock.
    TQlbReadLock lock(table);
    // The result is sized by the record count, so the lock is taken first. Otherwise another
    // writer could add records between the count and the search.
    TQlbFulltextResult result("", text, table.GetRecordCount());
    const TQlbResult r = table.FulltextSearch("", text, 1, result);
    if (outcome != nullptr) *outcome = r;
    EXPECT_TRUE(outcome != nullptr || r == 0) << r << " " << Error();
    std::set<int32_t> ids;
    for (int32_t n = 1; n <= table.GetRecordCount(); ++n) {
      if (result.Contains(n)) ids.insert(IdOf(n));
    }
    return ids;
  }
  // Closes and opens the table again, which makes it read its index list from the file. The slot
  // may differ afterwards, so references from Notes() taken earlier must not be used.
  int32_t Reopen(const char16_t* name = u"Notes") {
    EXPECT_EQ(session_->CloseRelation(notes_, true, true), 0) << Error();
    notes_ = session_->OpenTableByName(name, u"", 15, true, false);
    EXPECT_GT(notes_, 0) << Error();
    return notes_;
  }
  std::string FileOfIndex(const std::string& table = "Notes", const std::string& index = "Text") const {
    return location_ + "/" + table + "!" + index + ".ift";
  }

  // Members are destroyed in reverse order, so the session goes before the directory its files lie
  // in.
  TempDir dir_;
  RegisteredSession session_;
  std::string location_;
  int16_t words_ = 0;
  int32_t notes_ = 0;
};

using Ids = std::set<int32_t>;

// ---------------------------------------------------------------------------
// Creation, list and search forms

TEST_F(TableFulltextTest, CreatedIndexHoldsTheWordsOfItsColumnsOnly) {
  // Records 1 and 2 exist before the index and record 3 comes after it, so both filling and upkeep
  // are checked. "apple" in record 2 stands in the tag alone, which must not make it a hit.
  words_ = MakeDictionary(u"Words", 40);
  MakeNotes();
  ASSERT_EQ(Append(1, "Red apple", "sweet pear"), 0) << Error();
  ASSERT_EQ(Append(2, "green Pear", "", "apple"), 0) << Error();
  std::vector<std::pair<int32_t, int32_t>> progress;
  // CreateFulltextIndex() returns the position of the new index, here 1, whereas
  // AddFulltextIndex() returns 0 on success.
  ASSERT_EQ(Notes().CreateFulltextIndex("Text", "Title, Body", [&](int32_t d, int32_t t) { progress.push_back({d, t}); },
                                        "Words"),
            1)
      << Error();
  // Two records give one report at the start and one at the end: 0 of 2, then 2 of 2.
  EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {2, 2}}));
  EXPECT_EQ(Notes().FulltextIndexCount(), 1);
  EXPECT_EQ(Notes().FulltextColumnText(1), "Title, Body");
  EXPECT_EQ(Notes().FindFulltextIndex("TEXT"), 1);
  EXPECT_TRUE(fs::exists(FileOfIndex()));

  EXPECT_EQ(Search(u"apple"), (Ids{1}));  // the tag is not indexed
  EXPECT_EQ(Search(u"PEAR"), (Ids{1, 2}));
  ASSERT_EQ(Append(3, "apple pie", "green"), 0) << Error();
  // Record 1 holds red, apple, sweet, pear; record 2 green, pear; record 3 apple, pie, green. A
  // space asks for both words, while '+', '/' and ',' ask for either. A minus excludes: "green
  // -pear" takes 2 and 3 and drops 2. Alone, "-apple" gives the records without the word, so 2.
  // "p?e" matches pie, one letter for the question mark.
  const struct {
    const char16_t* Text;
    Ids Found;
  } cases[] = {
      {u"apple pear", {1}},      {u"apple + green", {1, 2, 3}}, {u"apple/green", {1, 2, 3}},
      {u"green -pear", {3}},     {u"ap*", {1, 3}},              {u"p?e", {3}},
      {u"apple, pear", {1, 3}},  {u"-apple", {2}},              {u"melon", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Search(c.Text), c.Found) << WideToAnsi(c.Text);
  TQlbResult searched = 0;
  // A comma with no word before it is a malformed condition and must give an error, not an empty
  // result.
  Search(u", apple", &searched);
  EXPECT_EQ(searched, -kMsgFulltextConditionError);
  TQlbFulltextResult result("", u"apple", Notes().GetRecordCount());
  EXPECT_EQ(Notes().FulltextSearch("Missing", u"apple", 1, result), -kMsgIndexNotFound);
}

TEST_F(TableFulltextTest, TableBelowLevelFourSearchesThroughARelationColumn) {
  const std::vector<TableColumn> columns{{"Id", kColumnLongInt}, {"Title", kColumnString, 60}};
  // The level passed is 3, so the table can hold no full-text index of its own. Both an empty name
  // and a plain string column's name must then report that no index was found.
  ASSERT_EQ(session_->CreateTable(u"Old", u"*", kProtectNone, u"", 3, 1000, ColumnInfos(columns), nullptr, nullptr,
                                  nullptr, false, nullptr),
            0)
      << Error();
  notes_ = session_->OpenTableByName(u"Old", u"", 15, true, false);
  ASSERT_GT(notes_, 0) << Error();
  // Without a Relation column there is nothing to search through.
  TQlbFulltextResult result("", u"apple", 0);
  EXPECT_EQ(Notes().FulltextSearch("", u"apple", 1, result), -kMsgIndexNotFound);
  EXPECT_EQ(Notes().FulltextSearch("Title", u"apple", 1, result), -kMsgIndexNotFound);
}

TEST_F(TableFulltextTest, CreationFailuresLeaveNoIndex) {
  words_ = MakeDictionary(u"Words", 40);
  MakeNotes();
  ASSERT_EQ(Notes().AddFulltextIndex("Text", "Title", {}, "Words"), 0) << Error();
  // AddFulltextIndex() returns the same general code for each failure, and the cause stands in the
  // session's error code. The index count must stay 1, so a half-made index may not remain in the
  // list. "../Words" must count as a missing table although "Words" is open.
  const struct {
    const char* Name;
    const char* Columns;
    const char* Dictionary;
    int16_t Code;
  } cases[] = {
      {"Other", "Title,Nothing", "Words", kMsgNotADataField},
      {"Other", "Title", "Missing", kMsgTableNotFound},
      {"Other", "Title", "../Words", kMsgTableNotFound},
      {"Text", "Title", "Words", kMsgIndexFileExists},
      {"Bad/Name", "Title", "Words", kMsgInvalidIndexName},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Notes().AddFulltextIndex(c.Name, c.Columns, {}, c.Dictionary), -kMsgInvalidTextFileHandle) << c.Name;
    EXPECT_EQ(ErrorCode(), -c.Code) << c.Name << ": " << Error();
    EXPECT_EQ(Notes().FulltextIndexCount(), 1) << c.Name;
  }
  EXPECT_FALSE(fs::exists(FileOfIndex("Notes", "Other")));
  // A name an ordinary index has.
  TQlbIndexDef definition;
  definition.Clear();
  definition.SetPart(1, kNoteTitle, Notes().GetColumnSize(kNoteTitle), kColumnString);
  // Ordinary and full-text indexes share one set of names, so the name of an open ordinary index
  // is refused for a full-text one.
  ASSERT_GE(Notes().CreateIndexFile("ByTitle", definition, nullptr, 0, false), 0) << Error();
  EXPECT_EQ(Notes().CreateFulltextIndex("ByTitle", "Title", {}, "Words"), -kMsgIndexAlreadyOpen);
}

TEST_F(TableFulltextTest, DroppedIndexLeavesListAndFile) {
  MakeIndexedNotes();
  ASSERT_EQ(Notes().AddFulltextIndex("Second", "Title", {}, "Words"), 0) << Error();
  // Dropping position 1 moves "Second" down to it. A caller holding positions must look them up
  // again by name.
  ASSERT_EQ(Notes().DropFulltextIndex(1), 0) << Error();
  EXPECT_FALSE(fs::exists(FileOfIndex()));
  EXPECT_EQ(Notes().FulltextIndexCount(), 1);
  EXPECT_EQ(Notes().FindFulltextIndex("Second"), 1);
  // Opening again reads the stored list, which shows that the removal was written and not just
  // made in memory.
  Reopen();
  EXPECT_EQ(Notes().FulltextNames(), std::vector<std::string>{"Second"});
}

// ---------------------------------------------------------------------------
// Upkeep

TEST_F(TableFulltextTest, RecordChangesNetPerRecord) {
  MakeIndexedNotes();
  // "apple" stands three times in the record, twice in the title and once in the body. The next
  // change removes one from the title, so the word must stay findable. Taking the old title's
  // words out without counting what remains would lose it.
  ASSERT_EQ(Append(1, "apple apple", "apple"), 0) << Error();
  ASSERT_EQ(Modify(1, "apple", nullptr), 0) << Error();
  EXPECT_EQ(Search(u"apple"), (Ids{1}));
  // An empty body, unlike a null one, replaces the memo, so after this change no "apple" is left
  // in either column.
  const std::string none;
  ASSERT_EQ(Modify(1, "banana", &none), 0) << Error();
  EXPECT_EQ(Search(u"apple"), Ids{});
  EXPECT_EQ(Search(u"banana"), (Ids{1}));
}

TEST_F(TableFulltextTest, MemoWordsComeFromThePendingValueOrTheRecord) {
  MakeIndexedNotes();
  ASSERT_EQ(Append(1, "one", "cherry"), 0) << Error();
  ASSERT_EQ(Append(2, "two", "plum"), 0) << Error();
  ASSERT_EQ(Append(3, "three", "kiwi"), 0) << Error();
  // A change without a new body keeps the body's words.
  ASSERT_EQ(Modify(1, "uno", nullptr), 0) << Error();
  EXPECT_EQ(Search(u"cherry"), (Ids{1}));
  const std::string body = "lime";
  ASSERT_EQ(Modify(2, "two", &body), 0) << Error();
  EXPECT_EQ(Search(u"plum"), Ids{});
  EXPECT_EQ(Search(u"lime"), (Ids{2}));
  // The last record moves into the gap with its memo's words.
  ASSERT_EQ(Notes().DeleteRecord(1, 0), 0) << Error();
  EXPECT_EQ(Search(u"kiwi"), (Ids{3}));
  EXPECT_EQ(Search(u"cherry + uno"), Ids{});
  EXPECT_EQ(Search(u"three"), (Ids{3}));
  // Emptying the table must empty the index too. Otherwise old entries for record 1 would make
  // lime or kiwi find the new first record, Id 7.
  ASSERT_EQ(Notes().EmptyTable(), 0) << Error();
  ASSERT_EQ(Append(7, "fresh", ""), 0) << Error();
  EXPECT_EQ(Search(u"lime + kiwi + fresh"), (Ids{7}));
}

TEST_F(TableFulltextTest, RegenerationKeepsTheSharedDictionary) {
  MakeIndexedNotes();
  ASSERT_EQ(Append(1, "shared words", "only body"), 0) << Error();
  ASSERT_EQ(Notes().AddFulltextIndex("Titles", "Title", {}, "Words"), 0) << Error();
  const int32_t keywords = Table(words_).GetRecordCount();
  // Shared, words, only and body make four keywords. The second index covers titles alone and adds
  // none, since its words are already there.
  ASSERT_EQ(keywords, 4);
  std::vector<std::pair<int32_t, int32_t>> progress;
  // Rebuilding index 2 drops and remakes its own entries. The dictionary also serves index 1, so
  // its keywords must keep their ids, or the first index would point to the wrong words.
  ASSERT_EQ(Notes().RegenerateFulltextIndex(2, [&](int32_t d, int32_t t) { progress.push_back({d, t}); }), 0)
      << Error();
  EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 1}}));
  EXPECT_EQ(Table(words_).GetRecordCount(), keywords);
  EXPECT_EQ(Search(u"only + shared"), (Ids{1}));  // the first index still finds its words
  // "body" is in the shared dictionary but not in an indexed title. Finding nothing shows that a
  // hit needs an entry in the index asked, not just a known keyword.
  TQlbFulltextResult result("", u"body", Notes().GetRecordCount());
  ASSERT_EQ(Notes().FulltextSearch("Titles", u"body", 1, result), 0) << Error();
  EXPECT_FALSE(result.Contains(1));
  ASSERT_EQ(Notes().FulltextSearch("Titles", u"words", 1, result), 0) << Error();
  EXPECT_TRUE(result.Contains(1));
}

TEST_F(TableFulltextTest, RolledBackWordsLeaveNeitherEntriesNorKeywords) {
  MakeIndexedNotes();
  ASSERT_EQ(Append(1, "kept", ""), 0) << Error();
  // Counted before the transaction, so the comparison after the rollback shows that keywords added
  // for the undone records are gone from the dictionary as well.
  const int32_t keywords = Table(words_).GetRecordCount();
  ASSERT_EQ(session_->StartTransaction(), 0);
  ASSERT_EQ(Append(2, "fleeting", "gone"), 0) << Error();
  // Covers a change to an existing record beside the new one: the rollback must take out the words
  // of both.
  const std::string body = "vanished";
  ASSERT_EQ(Modify(1, "kept", &body), 0) << Error();
  ASSERT_EQ(session_->EndTransaction(false), 0) << Error();
  EXPECT_EQ(Table(words_).GetRecordCount(), keywords);
  EXPECT_EQ(Search(u"kept"), (Ids{1}));
  EXPECT_EQ(Search(u"fleeting + gone + vanished"), Ids{});
}

// Both 16-letter words fold to the same text and keep its first ten letters, so the dictionary
// holds one keyword, "abcdefghij". The search word is cut alike, which is why the long and the
// short form find both records. Cutting on one side alone would find nothing for the long form.
TEST_F(TableFulltextTest, LongKeywordIsCutToTheDictionaryWidth) {
  MakeIndexedNotes(10);
  ASSERT_EQ(Append(1, "abcdefghijklmnop", ""), 0) << Error();
  ASSERT_EQ(Append(2, "ABCDEFGHIJKLMNOP", ""), 0) << Error();
  // Appended words may still be waiting in memory; the flush writes them, so that the dictionary
  // can be counted.
  ASSERT_EQ(Notes().Flush(true), 0) << Error();
  EXPECT_EQ(Table(words_).GetRecordCount(), 1);
  std::u16string stored;
  ASSERT_EQ(session_->DefaultAccessor(words_)->First(), 0);
  ASSERT_GE(session_->DefaultAccessor(words_)->GetFieldAsWideString(1, stored), 0);
  EXPECT_EQ(stored, u"abcdefghij");
  EXPECT_EQ(Search(u"abcdefghijklmnop"), (Ids{1, 2}));
  EXPECT_EQ(Search(u"abcdefghij"), (Ids{1, 2}));
}

TEST_F(TableFulltextTest, WordsThatCannotBeWrittenWaitAndFlushReportsIt) {
  MakeIndexedNotes();
  ASSERT_EQ(Append(1, "before", ""), 0) << Error();
  ASSERT_EQ(Notes().Flush(true), 0);
  {
    // The order matters. Patient waits let the other client get the dictionary's write level once
    // this session gives it back. Then short waits make this session's own attempts fail soon
    // instead of blocking the test.
    PatientLockWaits patient;
    OtherClient other(*session_, Table(words_));
    ASSERT_TRUE(other.TakeWriteLevel());
    ImpatientLockWaits impatient;
    // The record operation succeeds; its words wait.
    ASSERT_EQ(Append(2, "waiting", ""), 0) << Error();
    EXPECT_TRUE(Notes().HasPendingWords());
    // A failed flush must keep the words. Dropping them would leave record 2 stored but not
    // findable, with nothing left to try again.
    EXPECT_LT(Notes().Flush(true), 0);
    EXPECT_TRUE(Notes().HasPendingWords());
    TQlbResult searched = 0;
    // A search has to write the waiting words first. When it can't, it must fail, because an
    // answer without record 2 would look complete.
    Search(u"waiting", &searched);
    EXPECT_LT(searched, 0);
  }
  // The next update writes them.
  ASSERT_EQ(Append(3, "after", ""), 0) << Error();
  EXPECT_FALSE(Notes().HasPendingWords());
  EXPECT_EQ(Search(u"waiting + after + before"), (Ids{1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Differential against SQLite FTS5

// An index made over the filled table (sorted once, loaded bottom-up, also
// through runs put aside) holds exactly the entries of one kept up record
// by record, answers every search alike and passes the tree's checks.
TEST_F(TableFulltextTest, RegeneratedIndexAnswersLikeOneKeptUpRecordByRecord) {
  // Three indexes over the same columns are compared: "Kept" exists from the start and follows
  // each change, "Sorted" is made over the filled table, and "Runs" is rebuilt with a small
  // budget.
  words_ = MakeDictionary(u"Words", 40);
  MakeNotes();
  ASSERT_EQ(Notes().AddFulltextIndex("Kept", "Title,Body", {}, "Words"), 0) << Error();
  // Mixes upper and lower case, an accented form as a single byte, and words that begin alike, so
  // folding and prefix searches are tested together.
  const std::vector<std::string> vocabulary{"apple", "Apple", "APPLES", "banana", "caf\xE9", "CAFE", "cherry",
                                            "date", "dates", "elder", "fig", "grape", "kiwi", "lemon", "lime",
                                            "mango", "melon", "olive", "peach", "pear", "plum", "quince"};
  // A fixed seed makes a failure repeatable. Adding or removing a draw changes everything after
  // it.
  std::mt19937 random(8128);
  auto text = [&](size_t words) {
    std::string t;
    for (size_t n = 0; n < words; ++n) t += (n > 0 ? (random() % 4 == 0 ? ", " : " ") : "") + vocabulary[random() % vocabulary.size()];
    return t;
  };
  for (int32_t id = 1; id <= 600; ++id) {
    ASSERT_EQ(Append(id, text(1 + random() % 5), text(random() % 8)), 0) << Error();
    if (id % 7 == 0) {
      const std::string body = text(3);
      // With no deletions, record numbers equal ids, so a number from 1 to id names an existing
      // record. One change follows each seventh append, 85 in all.
      ASSERT_EQ(Modify(1 + static_cast<int32_t>(random() % static_cast<uint32_t>(id)), text(2), &body), 0) << Error();
    }
  }
  ASSERT_EQ(Notes().AddFulltextIndex("Sorted", "Title,Body", {}, "Words"), 0) << Error();
  ASSERT_EQ(Notes().AddFulltextIndex("Runs", "Title,Body", {}, "Words"), 0) << Error();
  const int32_t runs = Notes().FindFulltextIndex("Runs");
  ASSERT_GT(runs, 0);
  // Set after the index exists, so it acts on the rebuild in the next statement. The value is far
  // below what 600 records need, which forces runs to be put aside and merged.
  Notes().FulltextIndex(runs)->RebuildBudget = 37;
  ASSERT_EQ(Notes().RegenerateFulltextIndex(runs, {}), 0) << Error();

  // Collects the keys in tree order and checks the tree on the way: no error, no repeated entry,
  // and as many keys in the walk as the count reports. A broken link between leaves would show as
  // a difference.
  auto entries = [&](const char* name) {
    TQlbFulltextIndex& index = *Notes().FulltextIndex(Notes().FindFulltextIndex(name));
    TQlbBTree& tree = index.Tree();
    int32_t total = 0;
    int32_t repeats = 0;
    tree.CountEntries(total, repeats);
    EXPECT_EQ(tree.Error, 0) << name;
    EXPECT_EQ(repeats, 0) << name;
    std::vector<std::string> keys;
    // The buffer has the fixed key length, since the tree writes that many bytes into it.
    // push_back() copies it, so it can be used again for the next key.
    std::string key(TQlbFulltextIndex::kKeyLength, '\0');
    for (int r = tree.FindFirst(key.data()); r == TQlbBTree::kDone; r = tree.FindNext(key.data())) keys.push_back(key);
    EXPECT_EQ(static_cast<int32_t>(keys.size()), total) << name;
    return keys;
  };
  const std::vector<std::string> kept = entries("Kept");
  // Each title has at least one word, so 600 records give at least 600 entries. Asking for more
  // guards against comparing nearly empty indexes.
  EXPECT_GT(kept.size(), 600u);
  EXPECT_EQ(entries("Sorted"), kept);
  EXPECT_EQ(entries("Runs"), kept);

  // Returns record numbers, not ids: all three indexes cover the same table in the same state, so
  // the numbers compare directly and no record has to be read.
  auto search = [&](const char* name, const std::u16string& condition) {
    TQlbTable& table = Notes();
    TQlbReadLock lock(table);
    TQlbFulltextResult result("", condition, table.GetRecordCount());
    EXPECT_EQ(table.FulltextSearch(name, condition, 1, result), 0) << Error();
    Ids found;
    for (int32_t n = 1; n <= table.GetRecordCount(); ++n) {
      if (result.Contains(n)) found.insert(n);
    }
    return found;
  };
  const std::vector<std::string> prefixes{"a*", "ap*", "ca*", "d*", "l*", "m?lon", "pe*", "q*", "z*"};
  for (int32_t n = 0; n < 200; ++n) {
    const std::string a = vocabulary[random() % vocabulary.size()];
    const std::string b = vocabulary[random() % vocabulary.size()];
    std::string condition;
    // The remainder shares 200 conditions evenly, 40 for each kind: one word, both, either,
    // exclusion and a pattern, the last with or without an exclusion.
    switch (n % 5) {
      case 0: condition = a; break;
      case 1: condition = a + " " + b; break;
      case 2: condition = a + " + " + b; break;
      case 3: condition = a + " -" + b; break;
      default: condition = prefixes[random() % prefixes.size()] + (random() % 2 == 0 ? "" : " -" + b); break;
    }
    const std::u16string wide = AnsiToWide(condition);
    const Ids expected = search("Kept", wide);
    EXPECT_EQ(search("Sorted", wide), expected) << condition;
    EXPECT_EQ(search("Runs", wide), expected) << condition;
  }
  // The regenerated index takes changes as any other.
  ASSERT_EQ(Append(601, "zebra apple", "quince"), 0) << Error();
  // "zebra" is in none of the earlier records, so a match shows that the bottom-up tree accepted a
  // new entry afterwards.
  EXPECT_EQ(search("Sorted", u"zebra"), search("Kept", u"zebra"));
  EXPECT_EQ(search("Runs", u"apple -pear"), search("Kept", u"apple -pear"));
}

// Batches of appends, changes and deletes, each written as one sorted run
// along the leaves: every search answers as a plain model of the records'
// words does, and the index holds exactly the entries of one made again
// from the records.
TEST_F(TableFulltextTest, BatchedChangesAnswerLikeAModelOfTheWords) {
  MakeIndexedNotes();
  std::vector<std::string> vocabulary;
  // Twelve stems and five endings give 60 words. The bare stem is itself a word, so "al*" must
  // find al, aln, alrt, almbo and alx.
  for (const char* stem : {"al", "be", "ca", "de", "ec", "fo", "go", "ha", "in", "ju", "ki", "lo"}) {
    for (const char* end : {"", "n", "rt", "mbo", "x"}) vocabulary.push_back(std::string(stem) + end);
  }
  std::mt19937 random(31337);
  // The result lies from 0 to n - 1, so n must not be 0.
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto upper = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  std::map<int32_t, std::set<std::string>> model;  // id -> folded words
  // Takes 0 to most words and adds them to the caller's set, so title and body together fill one
  // set per record. The set gets the lower-case form, while about one word in four is capitalised
  // in the text. The index must therefore fold case to agree with the model.
  auto text = [&](size_t most, std::set<std::string>& words) {
    std::string t;
    for (size_t n = pick(most + 1); n > 0; --n) {
      std::string word = vocabulary[pick(vocabulary.size())];
      words.insert(word);
      if (pick(4) == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      t += (t.empty() ? "" : " ") + word;
    }
    return t;
  };
  auto expected = [&](const std::function<bool(const std::set<std::string>&)>& holds) {
    Ids ids;
    for (const auto& [id, words] : model) {
      if (holds(words)) ids.insert(id);
    }
    return ids;
  };
  auto compare = [&](int round) {
    for (int n = 0; n < 25; ++n) {
      const std::string a = vocabulary[pick(vocabulary.size())];
      const std::string b = vocabulary[pick(vocabulary.size())];
      // The first one or two letters of a known word, so the prefix always belongs to the
      // vocabulary. Half of the prefix searches are sent in upper case.
      const std::string p = a.substr(0, 1 + pick(2));
      const std::u16string wa = AnsiToWide(a);
      const std::u16string wb = AnsiToWide(b);
      auto has = [](const std::set<std::string>& words, const std::string& w) { return words.count(w) > 0; };
      EXPECT_EQ(Search(wa), expected([&](const auto& w) { return has(w, a); })) << round << " " << a;
      EXPECT_EQ(Search(wa + u" " + wb), expected([&](const auto& w) { return has(w, a) && has(w, b); }))
          << round << " " << a << " " << b;
      EXPECT_EQ(Search(wa + u" + " + wb), expected([&](const auto& w) { return has(w, a) || has(w, b); }))
          << round << " " << a << " + " << b;
      EXPECT_EQ(Search(wa + u" -" + wb), expected([&](const auto& w) { return has(w, a) && !has(w, b); }))
          << round << " " << a << " -" << b;
      EXPECT_EQ(Search(AnsiToWide(pick(2) == 0 ? p : upper(p)) + u"*"), expected([&](const auto& w) {
                  return std::any_of(w.begin(), w.end(), [&](const std::string& x) { return x.rfind(p, 0) == 0; });
                }))
          << round << " " << p << "*";
    }
  };
  int32_t nextId = 1;
  for (int round = 0; round < 10; ++round) {
    // Round 3 runs without a transaction, so its changes are written one by one between the
    // batched rounds. It gets 20 appends instead of 100 to 399, which keeps it short.
    const bool transaction = round != 3;
    if (transaction) {
      ASSERT_EQ(session_->StartTransaction(), 0);
    }
    const size_t appends = transaction ? 100 + pick(300) : 20;
    for (size_t n = 0; n < appends; ++n) {
      std::set<std::string> words;
      const std::string title = text(3, words);
      const std::string body = text(6, words);
      ASSERT_EQ(Append(nextId, title, body), 0) << Error();
      model[nextId++] = std::move(words);
    }
    for (int n = 0; n < 8; ++n) {
      auto at = std::next(model.begin(), static_cast<long>(pick(model.size())));
      // The number is looked up for each change, because the deletions in this loop move records.
      // The model can't run empty: a round adds at least 20 records and deletes 4.
      const int32_t recordNo = RecordOf(at->first);
      ASSERT_GT(recordNo, 0);
      if (n % 2 == 0) {
        ASSERT_EQ(Notes().DeleteRecord(recordNo, 0), 0) << Error();
        model.erase(at);
      } else {
        std::set<std::string> words;
        const std::string title = text(3, words);
        const std::string body = text(6, words);
        ASSERT_EQ(Modify(recordNo, title, &body), 0) << Error();
        // The model changes after the table accepted the record, so a failed operation stops the
        // test with both sides still alike.
        at->second = std::move(words);
      }
    }
    if (transaction) {
      // Searches compare after the commit, so the words of the whole round have been written as
      // one batch by then.
      ASSERT_EQ(session_->EndTransaction(true), 0) << Error();
    }
    compare(round);
    // Later rounds build on this one, so a first difference would repeat in each of them and bury
    // its cause.
    if (HasFailure()) return;
  }
  TQlbBTree& tree = Notes().FulltextIndex(1)->Tree();
  // Shows that the tree grew past a single level, so the batches really ran along several leaves.
  // If a larger page made this fail, the test would need more records.
  EXPECT_GE(tree.Height, 2);

  auto entries = [&](const char* name) {
    TQlbBTree& index = Notes().FulltextIndex(Notes().FindFulltextIndex(name))->Tree();
    int32_t total = 0;
    int32_t repeats = 0;
    index.CountEntries(total, repeats);
    EXPECT_EQ(index.Error, 0) << name;
    EXPECT_EQ(repeats, 0) << name;
    std::vector<std::string> keys;
    std::string key(TQlbFulltextIndex::kKeyLength, '\0');
    for (int r = index.FindFirst(key.data()); r == TQlbBTree::kDone; r = index.FindNext(key.data())) keys.push_back(key);
    EXPECT_EQ(static_cast<int32_t>(keys.size()), total) << name;
    return keys;
  };
  // Made from the records as they now stand. Equal keys mean that the upkeep left no stale entry
  // and missed none, which searches by random words might not show.
  ASSERT_EQ(Notes().AddFulltextIndex("Made", "Title,Body", {}, "Words"), 0) << Error();
  EXPECT_EQ(entries("Text"), entries("Made"));
  Reopen();
  // The number only marks messages from the check after reopening.
  compare(99);
}

// The temporary folder of the process for the length of a scope.
class TemporaryFolderAt {
 public:
  explicit TemporaryFolderAt(const std::string& folder) {
    // The text is copied before setenv(), since changing the environment may invalidate the
    // pointer getenv() returned. had_ tells a variable that was unset from one that was empty, so
    // the former state can be restored exactly.
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolderAt() {
    if (had_) {
      ::setenv("TMPDIR", old_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TemporaryFolderAt(const TemporaryFolderAt&) = delete;
  TemporaryFolderAt& operator=(const TemporaryFolderAt&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// A rebuild that puts runs aside keeps no named file while it runs, so a
// kill leaves nothing, and it removes what rebuilds killed before left in
// the temporary folder: run folders made more than a minute earlier, with
// their run files. A fresh run folder, one holding another file, names of
// another pattern and what a link leads to stay.
TEST_F(TableFulltextTest, ARebuildRemovesTheRunFoldersKilledRebuildsLeft) {
  MakeIndexedNotes();
  // Each record gives two words, 2400 in all, far beyond the budget of 100 set below. The rebuild
  // therefore has to put runs aside.
  for (int32_t id = 1; id <= 1200; ++id) {
    ASSERT_EQ(Append(id, "word" + std::to_string(id % 50), "body"), 0) << Error();
  }
  const fs::path temp = fs::path(dir_.Path()) / "temp";
  const fs::path outside = fs::path(dir_.Path()) / "outside";
  fs::create_directories(temp);
  fs::create_directories(outside);
  auto file = [](const fs::path& path) { std::ofstream(path) << "left"; };
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Left {
    const char* Name;
    const char* File;
    bool Old;
    bool Removed;
  };
  // The first two are old and fit the pattern, one with its run file and one empty, so they go.
  // The others each miss one condition: too fresh, holding another file, another character for the
  // dash, four letters instead of six, and capitals.
  const Left left[] = {{"qlbwords-aaaaaa", "runs", true, true},    {"qlbwords-bbbbbb", nullptr, true, true},
                       {"qlbwords-cccccc", "runs", false, false},  {"qlbwords-dddddd", "other", true, false},
                       {"qlbwordsXeeeeee", nullptr, true, false},  {"qlbwords-ffff", nullptr, true, false},
                       {"QLBWORDS-HHHHHH", nullptr, true, false}};
  for (const Left& l : left) {
    fs::create_directory(temp / l.Name);
    if (l.File != nullptr) file(temp / l.Name / l.File);
    // The time is set after the file is made, since adding an entry to a folder renews its time
    // and would make it look fresh.
    if (l.Old) fs::last_write_time(temp / l.Name, hourAgo);
  }
  file(outside / "runs");
  // The link's target is as old as the folders that go and holds a file named like a run file.
  // Following the link would delete that file, so it shows whether links are left alone.
  fs::last_write_time(outside, hourAgo);
  fs::create_directory_symlink(outside, temp / "qlbwords-gggggg");

  auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(temp)) found.insert(entry.path().filename().string());
    return found;
  };
  std::set<std::string> kept{"qlbwords-gggggg"};
  for (const Left& l : left) {
    if (!l.Removed) kept.insert(l.Name);
  }
  std::set<std::string> whileRunning;
  {
    // Limits the changed temporary folder to the rebuild, so nothing else in the process writes to
    // it or finds it after it is gone.
    TemporaryFolderAt folder(temp.string());
    TQlbFulltextIndex& index = *Notes().FulltextIndex(1);
    index.RebuildBudget = 100;
    ASSERT_EQ(Notes().RegenerateFulltextIndex(1,
                                              [&](int32_t done, int32_t) {
                                                // Takes the folder's names in the middle of the 1200
                                                // records, when runs have already been put aside. If
                                                // no report came at 1000, the set would stay empty
                                                // and the comparison below would fail.
                                                if (done == 1000) whileRunning = names();
                                              }),
              0)
        << Error();
  }
  EXPECT_EQ(whileRunning, kept);
  EXPECT_EQ(names(), kept);
  EXPECT_TRUE(fs::exists(temp / "qlbwords-cccccc" / "runs"));
  EXPECT_TRUE(fs::exists(temp / "qlbwords-dddddd" / "other"));
  EXPECT_TRUE(fs::exists(outside / "runs"));
  Ids expected;
  // The ids with remainder 7 are 7, 57 and so on up to 1157, 24 in all. The rebuilt index must
  // find each of them.
  for (int32_t id = 7; id <= 1200; id += 50) expected.insert(id);
  EXPECT_EQ(Search(u"word7"), expected);
}

#ifdef QLB_TEST_SQLITE
// Holds the same records in an in-memory SQLite table, so each search can be put to both sides.
// The id is UNINDEXED, otherwise a number in it could match a search word.
class Fts5 {
 public:
  Fts5() {
    sqlite3_open(":memory:", &db_);
    Exec("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, title, body)");
  }
  ~Fts5() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << sql << ": "
                                                                                      << (message ? message : "");
    // The message stays null on success, and sqlite3_free() accepts null.
    sqlite3_free(message);
  }
  Ids Match(const std::string& query) {
    Ids ids;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT id FROM t WHERE t MATCH ?", -1, &statement, nullptr), SQLITE_OK);
    // The condition is bound, not pasted into the statement, so its double quotes need no
    // escaping. SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_text(statement, 1, query.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) ids.insert(sqlite3_column_int(statement, 0));
    sqlite3_finalize(statement);
    return ids;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(TableFulltextTest, MatchesFts5UnderRandomChangesAndRollbacks) {
  QLB_NEED_ORACLE(sqlite3_compileoption_used("ENABLE_FTS5") != 0, "an SQLite built with FTS5 (libsqlite3-dev)");
  MakeIndexedNotes();
  Fts5 oracle;
  // Letters and digits alone, so both sides split the words alike and the texts can stand in SQL
  // without escaping. Four of them begin with "app" and give the prefix search several hits.
  const std::vector<std::string> vocabulary{"apple", "apply", "app", "apps2", "banana", "band", "b2",
                                            "c3po",  "delta", "d4",  "echo",  "e5e",    "fox",  "Fig"};
  std::mt19937 random(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto text = [&] {
    std::string t;
    for (size_t n = pick(5); n > 0; --n) t += (t.empty() ? "" : " ") + vocabulary[pick(vocabulary.size())];
    return t;
  };
  std::vector<int32_t> live;
  int32_t nextId = 1;
  auto step = [&] {
    // With no record left the step must append. Otherwise two draws in four append, one changes
    // and one deletes, so the table tends to grow.
    const size_t kind = live.empty() ? 0 : pick(4);
    if (kind <= 1) {
      const std::string title = text();
      const std::string body = text();
      ASSERT_EQ(Append(nextId, title, body), 0) << Error();
      oracle.Exec("INSERT INTO t VALUES(" + std::to_string(nextId) + ", '" + title + "', '" + body + "')");
      live.push_back(nextId++);
    } else if (kind == 2) {
      const int32_t id = live[pick(live.size())];
      const std::string title = text();
      const std::string body = text();
      // Without a new body both sides must keep the old one: Modify() gets null, and the UPDATE
      // leaves the column out.
      const bool newBody = pick(2) == 0;
      ASSERT_EQ(Modify(RecordOf(id), title, newBody ? &body : nullptr), 0) << Error();
      oracle.Exec("UPDATE t SET title = '" + title + "'" + (newBody ? ", body = '" + body + "'" : "") +
                  " WHERE id = " + std::to_string(id));
    } else {
      const size_t at = pick(live.size());
      ASSERT_EQ(Notes().DeleteRecord(RecordOf(live[at]), 0), 0) << Error();
      oracle.Exec("DELETE FROM t WHERE id = " + std::to_string(live[at]));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
  };
  auto compare = [&](int round) {
    const std::string a = vocabulary[pick(vocabulary.size())];
    const std::string b = vocabulary[pick(vocabulary.size())];
    const std::u16string wa = AnsiToWide(a);
    const std::u16string wb = AnsiToWide(b);
    // Quotes make FTS5 read the word as a string and not as part of its query syntax.
    const std::string qa = "\"" + a + "\"";
    const std::string qb = "\"" + b + "\"";
    EXPECT_EQ(Search(wa + u" " + wb), oracle.Match(qa + " AND " + qb)) << round << ": " << a << " " << b;
    EXPECT_EQ(Search(wa + u" + " + wb), oracle.Match(qa + " OR " + qb)) << round << ": " << a << " + " << b;
    EXPECT_EQ(Search(wa + u"/" + wb), oracle.Match(qa + " OR " + qb)) << round << ": " << a << "/" << b;
    EXPECT_EQ(Search(wa + u" -" + wb), oracle.Match(qa + " NOT " + qb)) << round << ": " << a << " -" << b;
    EXPECT_EQ(Search(u"app*"), oracle.Match("app*")) << round;
  };
  for (int round = 0; round < 40; ++round) {
    const int kind = static_cast<int>(pick(3));
    if (kind == 0) {
      // A transaction rolled back on both sides.
      ASSERT_EQ(session_->StartTransaction(), 0);
      // Outside a transaction a savepoint opens one, the counterpart of StartTransaction() above.
      // ROLLBACK TO undoes the changes but leaves the savepoint standing, so RELEASE has to follow
      // to end it.
      oracle.Exec("SAVEPOINT s");
      const std::vector<int32_t> liveBefore = live;
      const int32_t nextBefore = nextId;
      for (int n = 0; n < 6; ++n) step();
      ASSERT_EQ(session_->EndTransaction(false), 0) << Error();
      oracle.Exec("ROLLBACK TO s");
      oracle.Exec("RELEASE s");
      // The undone steps also changed this bookkeeping. Without the old list, later steps would
      // change or delete records that no longer exist on either side.
      live = liveBefore;
      nextId = nextBefore;
    } else if (kind == 1) {
      ASSERT_EQ(session_->StartTransaction(), 0);
      for (int n = 0; n < 6; ++n) step();
      ASSERT_EQ(session_->EndTransaction(true), 0) << Error();
    } else {
      for (int n = 0; n < 6; ++n) step();
    }
    // An ASSERT inside the step lambda leaves just the lambda, so the loop has to look for a fatal
    // failure itself. Going on would compare two sides that have drifted apart.
    if (HasFatalFailure()) return;
    compare(round);
  }
  Reopen();
  compare(99);
}
#endif

// ---------------------------------------------------------------------------
// The table's life

TEST_F(TableFulltextTest, IndexOpensAgainWithTheTable) {
  MakeIndexedNotes();
  ASSERT_EQ(Append(1, "kept word", "memo text"), 0) << Error();
  Reopen();
  ASSERT_EQ(Notes().FulltextIndexCount(), 1);
  // The count comes from the table's own list, but the column names need the index file, which the
  // reopened table hasn't read yet. The search below opens it.
  EXPECT_EQ(Notes().FulltextColumnText(1), "");  // opened on first use
  // One word is in the title and the other in the memo, so the search treats both columns of a
  // record as one text.
  EXPECT_EQ(Search(u"kept memo"), (Ids{1}));
  EXPECT_EQ(Notes().FulltextColumnText(1), "Title,Body");
  ASSERT_EQ(Append(2, "more", ""), 0) << Error();
  EXPECT_EQ(Search(u"more + word"), (Ids{1, 2}));
}

TEST_F(TableFulltextTest, AlterationCarriesTheIndexOverRenamedColumns) {
  MakeIndexedNotes();
  ASSERT_EQ(Append(1, "alpha", "beta"), 0) << Error();
  ASSERT_EQ(Append(2, "gamma", "delta"), 0) << Error();
  std::vector<TQlbColumnInfo> columns = ColumnInfos({{"Id", kColumnLongInt},
                                                     {"Heading", kColumnString, 60},
                                                     {"Body", kColumnMemo},
                                                     {"Tag", kColumnString, 20},
                                                     {"Extra", kColumnLongInt}});
  // Ties each new column to the old one of that number, so "Heading" takes over the contents of
  // Title. "Extra", the fifth, gets no number here.
  for (int32_t n = 0; n < 4; ++n) columns[static_cast<size_t>(n)].ColumnNumber = n + 1;
  ASSERT_EQ(session_->AlterTable(notes_, testing::PlainAlteration(columns)),
            0)
      << Error();
  ASSERT_EQ(Notes().FulltextIndexCount(), 1);
  EXPECT_TRUE(fs::exists(FileOfIndex()));
  // No index file of the table's temporary name may remain beside the renamed one.
  EXPECT_FALSE(fs::exists(FileOfIndex("~Notes")));
  EXPECT_EQ(Search(u"alpha + delta"), (Ids{1, 2}));
  // The index file stores column numbers, so the text is built from the current names and shows
  // the new heading.
  EXPECT_EQ(Notes().FulltextColumnText(1), "Heading,Body");
}

TEST_F(TableFulltextTest, RenameAndDeleteTakeTheIndexFile) {
  MakeIndexedNotes();
  ASSERT_EQ(Append(1, "alpha", ""), 0) << Error();
  ASSERT_EQ(session_->CloseRelation(notes_, true, true), 0) << Error();
  ASSERT_EQ(session_->RenameTable(u"Notes", u"Memos", u""), 0) << Error();
  EXPECT_FALSE(fs::exists(FileOfIndex()));
  EXPECT_TRUE(fs::exists(FileOfIndex("Memos")));
  notes_ = session_->OpenTableByName(u"Memos", u"", 15, true, false);
  ASSERT_GT(notes_, 0) << Error();
  EXPECT_EQ(Search(u"alpha"), (Ids{1}));
  ASSERT_EQ(session_->CloseRelation(notes_, true, true), 0) << Error();
  ASSERT_EQ(session_->DropTable(location_ + "/Memos", u"", 0, {}, 0), 0) << Error();
  EXPECT_FALSE(fs::exists(FileOfIndex("Memos")));
  // The dictionary is a table of its own that other indexes may share, so dropping the notes must
  // leave it.
  EXPECT_TRUE(fs::exists(location_ + "/Words.dat"));
}

std::string FileBytes(const std::string& name);

// A writer that died between its words and its dictionary: the index file
// names keyword ids the dictionary lost, and the dictionary's next id went
// back. The mark it left makes the next open remake the dictionary's index
// and the entries, and no lost id is given to another word.
TEST_F(TableFulltextTest, AMarkLeftByADeadWriterRemakesTheWords) {
  MakeIndexedNotes();
  ASSERT_EQ(Append(1, "zebra common", "newword"), 0) << Error();
  ASSERT_EQ(Append(2, "yak", ""), 0) << Error();
  std::u16string keyword;
  uint32_t highest = 0;
  for (const char16_t* word : {u"common", u"newword", u"zebra", u"yak"}) {
    // Finds the highest keyword id in use. The two records have four different words, so it must
    // be 4; a later word has to get more than that.
    highest = std::max(highest, Notes().FulltextIndex(1)->FindKeyword(word, keyword, false));
  }
  ASSERT_EQ(highest, 4u);
  // The dictionary keeps only its first two keywords, and its counter says 3.
  TQlbTable& words = Table(words_);
  while (words.GetRecordCount() > 2) ASSERT_EQ(words.DeleteRecord(words.GetRecordCount(), 0), 0) << Error();
  // Sets up the danger: entries with ids 3 and 4 are still in the index file, and the dictionary
  // would next give out 3. A new word with that id would find a record that never held it.
  words.DataFile()->SetNextRecordId(3);
  ASSERT_EQ(session_->CloseRelation(notes_, true, true), 0) << Error();
  ASSERT_EQ(session_->CloseRelation(words_, true, true), 0) << Error();
  // The flags word of the index file's owner area (after the 30-byte tree
  // header: 2 columns, the name "Words"), bit 1: changes unsettled.
  {
    std::fstream file(FileOfIndex(), std::ios::in | std::ios::out | std::ios::binary);
    // The offset adds up to 43: 30 for the header, 2 for the column count, 4 for two column
    // numbers, 2 for the name's length and 5 for "Words". Another dictionary name or column count
    // would move it.
    constexpr std::streamoff kFlags = 30 + 2 + 2 * 2 + 2 + 5;
    file.seekg(kFlags);
    char flags = 0;
    file.read(&flags, 1);
    // Checks both the offset and the starting state: bit 0 alone, with nothing unsettled after a
    // normal close.
    ASSERT_EQ(flags, 1);
    // A file stream needs a seek between reading and writing, and the read has moved the position
    // one byte on.
    file.seekp(kFlags);
    flags = 3;
    file.write(&flags, 1);
  }

  Reopen();
  EXPECT_TRUE(Notes().OpenFulltextIndex(1)) << Error();
  EXPECT_EQ(Search(u"zebra"), (Ids{1}));
  EXPECT_EQ(Search(u"newword + common"), (Ids{1}));
  EXPECT_EQ(Search(u"yak"), (Ids{2}));
  ASSERT_EQ(Append(3, "brandnew", ""), 0) << Error();
  EXPECT_EQ(Search(u"brandnew"), (Ids{3}));
  EXPECT_EQ(Search(u"zebra"), (Ids{1}));
  // The new word must get an id above the highest one ever used, here at least 5, even though the
  // counter had been set back to 3.
  EXPECT_GT(Notes().FulltextIndex(1)->FindKeyword(u"brandnew", keyword, false), highest);
  // The dictionary was closed above and came back when the index was opened, possibly in another
  // slot, so its number is looked up by name.
  words_ = session_->RelationNumberByName("Words");
  ASSERT_GT(words_, 0);
  EXPECT_TRUE(IndexesMatchData(Table(words_)));
  // Settled: the flags word holds bit 0 alone again.
  ASSERT_EQ(session_->CloseRelation(notes_, true, true), 0) << Error();
  EXPECT_EQ(FileBytes(FileOfIndex())[30 + 2 + 2 * 2 + 2 + 5], 1);
}

TEST_F(TableFulltextTest, RecoveryAfterAKilledWriterRegeneratesTheIndex) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker cannot follow a forked child of a process that runs threads";
#endif
  MakeIndexedNotes();
  ASSERT_EQ(Append(1, "committed", ""), 0) << Error();
  // Both tables are closed before the fork, so the child doesn't inherit their open files and
  // opens them through a session of its own.
  ASSERT_EQ(session_->CloseRelation(notes_, true, true), 0) << Error();
  ASSERT_EQ(session_->CloseRelation(words_, true, true), 0) << Error();
  // A writer that dies in a transaction, after its changes reached the files.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit() or by the signal, so it runs neither the parent's destructors nor
  // the rest of the tests. The codes 2 to 6 name the step that failed.
  if (child == 0) {
    RegisteredSession writer;
    writer->SetDatabasePath(location_);
    if (writer->OpenDatabase() != 0) ::_exit(2);
    const int32_t slot = writer->OpenTableByName(u"Notes", u"", 15, true, false);
    auto* table = dynamic_cast<TQlbTable*>(writer->Relation(slot));
    if (table == nullptr || writer->StartTransaction() != 0) ::_exit(3);
    std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
    table->InitRecord(record.data());
    table->SetColumnFromText(record.data(), kNoteId, false, "2");
    table->SetColumnFromText(record.data(), kNoteTitle, false, "uncommitted");
    int32_t recordNo = 0;
    if (table->AppendRecord(record.data(), recordNo, nullptr) != 0) ::_exit(4);
    std::vector<uint8_t> first(static_cast<size_t>(table->GetRecordSize()) + 1);
    table->ReadRecord(1, first.data());
    // Kept as the state before the change; ModifyRecord() needs both versions to find out which
    // words went and which came.
    const std::vector<uint8_t> old = first;
    table->SetColumnFromText(first.data(), kNoteTitle, false, "changed");
    if (table->ModifyRecord(first.data(), old.data(), 1, nullptr) != 0) ::_exit(5);
    // The words reach the index and the records reach the files.
    if (table->FlushFulltextWords() != 0) ::_exit(6);
    table->Flush(true);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Ending by signal shows that the child got as far as the kill; a normal exit means one of its
  // steps failed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);

  notes_ = session_->OpenTableByName(u"Notes", u"", 15, true, false);
  ASSERT_GT(notes_, 0) << Error();
  // The open has undone the dead transaction: the appended record is gone and the first has its
  // old title. The index must follow, so "committed" is found again and neither of the child's
  // words is.
  ASSERT_EQ(Notes().GetRecordCount(), 1);
  EXPECT_TRUE(Notes().OpenFulltextIndex(1)) << Error();
  EXPECT_EQ(Search(u"committed"), (Ids{1}));
  EXPECT_EQ(Search(u"changed + uncommitted"), Ids{});
}

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string, so a check
// that some bytes are absent needs a second check that they can be found.
std::string FileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(TableFulltextTest, WordsAnotherProcessWroteAreFound) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker cannot follow a forked child of a process that runs threads";
#endif
  MakeIndexedNotes();
  ASSERT_EQ(Append(1, "early", ""), 0) << Error();
  // Opens and uses the index here first, so this process already holds its state when the other
  // one changes the files. The searches at the end must notice that.
  EXPECT_EQ(Search(u"early"), (Ids{1}));
  // A forked child shares the files this process holds open, the redo logs
  // its tables keep for their next write among them: they go first.
  Notes().AdjustOsLock();
  Table(words_).AdjustOsLock();
  // The other process waits for the levels this one gives back when idle.
  PatientLockWaits patient;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RegisteredSession writer;
    writer->SetDatabasePath(location_);
    if (writer->OpenDatabase() != 0) ::_exit(2);
    const int32_t slot = writer->OpenTableByName(u"Notes", u"", 15, true, false);
    auto* table = dynamic_cast<TQlbTable*>(writer->Relation(slot));
    if (table == nullptr) ::_exit(3);
    // Writes 39 records: ids 2 to 39 have the filler title and id 40 has "late", which explains
    // the 38 hits expected below.
    for (int32_t id = 2; id <= 40; ++id) {
      std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
      table->InitRecord(record.data());
      table->SetColumnFromText(record.data(), kNoteId, false, std::to_string(id));
      table->SetColumnFromText(record.data(), kNoteTitle, false, id == 40 ? "late" : "filler words here");
      int32_t recordNo = 0;
      if (table->AppendRecord(record.data(), recordNo, nullptr) != 0) ::_exit(4);
    }
    // Its tables, the dictionary among them, reach the disk as it ends.
    if (writer->CloseDatabase() != 0) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child must have ended by itself with 0. Otherwise a missing word could come from a write
  // that failed and not from a search that overlooked it.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with " << WEXITSTATUS(status);
  EXPECT_EQ(Search(u"late + early"), (Ids{1, 40}));
  EXPECT_EQ(Search(u"filler").size(), 38u);
}

TEST_F(TableFulltextTest, ProtectedTableEnciphersItsIndexEntries) {
  words_ = MakeDictionary(u"Words", 40);
  const std::vector<TableColumn> columns{{"Id", kColumnLongInt},
                                         {"Title", kColumnString, 60},
                                         {"Body", kColumnMemo},
                                         {"Tag", kColumnString, 20}};
  // The same record in a plain and in a protected table.
  MakeNotes(u"Plain");
  ASSERT_EQ(Notes().AddFulltextIndex("Text", "Title,Body", {}, "Words"), 0) << Error();
  ASSERT_EQ(Append(1, "hidden", ""), 0) << Error();
  ASSERT_EQ(session_->CloseRelation(notes_, true, true), 0) << Error();
  ASSERT_EQ(session_->CreateTable(u"Notes", u"*", kProtectRijndael, u"secret", 5, 1000, ColumnInfos(columns), nullptr,
                                  nullptr, nullptr, false, nullptr),
            0)
      << Error();
  notes_ = session_->OpenTableByName(u"Notes", u"secret", 15, true, false);
  ASSERT_GT(notes_, 0) << Error();
  // Its words go to a dictionary of the same cipher and password.
  const std::vector<TableColumn> words{{"Keyword", kColumnString, 40}, {"KeywordId", kColumnRecordId, 1}};
  ASSERT_EQ(session_->CreateTable(u"SecretWords", u"*", kProtectRijndael, u"secret", 5, 1000, ColumnInfos(words),
                                  nullptr, nullptr, nullptr, false, nullptr),
            0)
      << Error();
  const int16_t secretWords = session_->OpenTableByName(u"SecretWords", u"secret", 15, true, false);
  ASSERT_GT(secretWords, 0) << Error();
  TQlbIndexDef definition;
  definition.Clear();
  definition.SetPart(1, 1, Table(secretWords).GetColumnSize(1), kColumnString);
  ASSERT_GE(Table(secretWords).CreateIndexFile("Keyword", definition, nullptr, 0, false), 0) << Error();
  ASSERT_EQ(Notes().AddFulltextIndex("Text", "Title,Body", {}, "SecretWords"), 0) << Error();
  ASSERT_EQ(Append(1, "hidden", ""), 0) << Error();
  // Closing writes the index to its file, so the bytes can be read from outside the session.
  ASSERT_EQ(session_->CloseRelation(notes_, true, true), 0) << Error();
  // The entry (record 1, keyword 1, weight 1) as the plain file holds it.
  const std::string entry("\x01\0\0\0\x01\0\0\0\x01\0", 10);
  // Finding the entry here shows that the pattern is right. Without that, its absence from the
  // protected file in the next check would prove nothing.
  EXPECT_NE(FileBytes(FileOfIndex("Plain")).find(entry), std::string::npos);
  EXPECT_EQ(FileBytes(FileOfIndex()).find(entry), std::string::npos);
  notes_ = session_->OpenTableByName(u"Notes", u"secret", 15, true, false);
  ASSERT_GT(notes_, 0) << Error();
  // The search must still answer, so the entries are deciphered when read and not merely
  // unreadable.
  EXPECT_EQ(Search(u"hidden"), (Ids{1}));
}

// ---------------------------------------------------------------------------
// Names read from files

TEST_F(TableFulltextTest, StoredDictionaryNameOutsideTheDatabaseIsNotOpened) {
  MakeIndexedNotes();
  ASSERT_EQ(session_->CloseRelation(notes_, true, true), 0) << Error();
  // The owner area's dictionary name (u16 length 5, "Words") damaged into
  // "../Wo", a name of the folder above.
  std::string bytes = FileBytes(FileOfIndex());
  // Length and name are searched together, so the match is the stored field and not some other
  // "Words". The explicit 7 keeps the zero byte inside the pattern.
  const size_t at = bytes.find(std::string("\x05\0Words", 7));
  ASSERT_NE(at, std::string::npos);
  // The replacement also has five characters, so the length field stays right and nothing after it
  // moves. The name alone is then at fault.
  bytes.replace(at + 2, 5, "../Wo");
  std::ofstream(FileOfIndex(), std::ios::binary | std::ios::trunc) << bytes;
  notes_ = session_->OpenTableByName(u"Notes", u"", 15, true, false);
  ASSERT_GT(notes_, 0) << Error();
  // The table itself opens, because the index file is read later. The stored name must be refused
  // at that point, and a search then finds no index to use.
  EXPECT_FALSE(Notes().OpenFulltextIndex(1));
  EXPECT_EQ(ErrorCode(), -kMsgTableNotFound) << Error();
  TQlbResult searched = 0;
  Search(u"anything", &searched);
  EXPECT_EQ(searched, -kMsgIndexNotFound) << Error();
}

TEST_F(TableFulltextTest, StoredColumnBeyondTheTableIsRefused) {
  MakeIndexedNotes();
  ASSERT_EQ(session_->CloseRelation(notes_, true, true), 0) << Error();
  // The owner area's columns (u16 count 2, Title 2, Body 3) with Body's
  // number damaged into 99.
  std::string bytes = FileBytes(FileOfIndex());
  const size_t at = bytes.find(std::string("\x02\0\x02\0\x03\0\x05\0Words", 13));
  ASSERT_NE(at, std::string::npos);
  // The second column number starts four bytes in, after the count and the first number. Its high
  // byte is 0, so it becomes 99, while the table has four columns.
  bytes[at + 4] = 99;
  std::ofstream(FileOfIndex(), std::ios::binary | std::ios::trunc) << bytes;
  notes_ = session_->OpenTableByName(u"Notes", u"", 15, true, false);
  ASSERT_GT(notes_, 0) << Error();
  EXPECT_FALSE(Notes().OpenFulltextIndex(1));
  // Without this check, upkeep would ask the table for a column it doesn't have.
  EXPECT_EQ(ErrorCode(), -kMsgInconsistentIndexDefinition) << Error();
}

TEST_F(TableFulltextTest, StoredIndexNameThatLeadsOutStopsTheOpen) {
  MakeIndexedNotes();
  // This is the table's own list, so the added name goes into the data file with WriteIndexList().
  // The name must be in place before the table is closed.
  TvrStringList& names = Notes().DataFile()->IndexNames();
  names.Add("../evil.ift");
  Notes().DataFile()->WriteIndexList();
  ASSERT_EQ(session_->CloseRelation(notes_, true, true), 0) << Error();
  // A name in the table's own list that leads out of the folder stops the whole open. Damage
  // inside an index file, as in the two tests above, costs the table just that index.
  EXPECT_LT(session_->OpenTableByName(u"Notes", u"", 15, true, false), 0);
  EXPECT_EQ(ErrorCode(), -kMsgInvalidIndexName) << Error();
}

}  // namespace
}  // namespace qlb
