// The full-text functions of the engine language in a real session: ScanRecs
// builds the index of a table's texts (also through a link path), ScanRec
// adds the current record, MarkTable turns a search into bookmarks.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "SolverTestSupport.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbFulltextScanner.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Customers: 1 Name, 2 Id. Notes: 1 Text, 2 Customer (Link to Customers),
// 3 Id. Words: 1 Word, 2 Id. NoteWords.rel: 1 O-Notes, 2 R-Words.
class FulltextScriptTest : public ::testing::Test, public SolverSession {
 protected:
  // The link columns name their target tables, so Customers comes before Notes, and the relation
  // table comes last. A fatal failure in here keeps the test body from running.
  void SetUp() override {
    Create(u"Customers", {{"Name", kColumnString, 20}, {"Id", kColumnRecordId}});
    Create(u"Notes", {{"Text", kColumnString, 40}, {"Customer", kColumnLink, 0, 0, "Customers"},
                      {"Id", kColumnRecordId}});
    Create(u"Words", {{"Word", kColumnString, 40}, {"Id", kColumnRecordId}});
    Create(u"NoteWords.rel", {{"O-Notes", kColumnLink, 0, 0, "Notes"}, {"R-Words", kColumnLink, 0, 0, "Words"}});
    customers_ = Open(u"Customers");
    notes_ = Open(u"Notes");
    words_ = Open(u"Words");
    links_ = Open(u"NoteWords.rel");
    // The cast to a reference throws std::bad_cast if the relation is not a TQlbTable, so no null
    // check is needed.
    auto& words = dynamic_cast<TQlbTable&>(*Session().Relation(words_));
    ASSERT_GE(words.CreateIndex("ByWord", "Word, Id", nullptr, 0, false), 0) << Services().GetErrorText();
  }

  // A failed ASSERT leaves only this helper. SetUp goes on with its next call, but the recorded
  // failure still skips the test body.
  void Create(std::u16string_view name, const std::vector<TableColumn>& columns) {
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), name, ColumnInfos(columns)), 0)
        << Services().GetErrorText();
  }
  // Returns a value, so it can only use EXPECT: ASSERT needs a void function.
  int16_t Open(std::u16string_view name) {
    const int16_t slot = Session().OpenTableByName(name, u"", 15, false, false);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    return slot;
  }
  TQlbAccessor& Accessor(int16_t slot) { return *Session().DefaultAccessor(slot); }
  int32_t LastRecordId(int16_t slot) {
    TQlbRelation& relation = *Session().Relation(slot);
    std::vector<uint8_t> record(static_cast<size_t>(relation.GetRecordSize()) + 1);
    // Record numbers start at 1, so the record count is also the number of the last record. This
    // finds the new record only when called right after its append.
    EXPECT_EQ(relation.ReadRecord(relation.GetRecordCount(), record.data()), 0);
    int32_t id = 0;
    relation.GetRecordId(record.data(), id);
    return id;
  }
  // Returns the new record's id, which AddNote needs as its link value.
  int32_t AddCustomer(std::u16string_view name) {
    TQlbAccessor& customers = Accessor(customers_);
    EXPECT_EQ(customers.InitRecord(true), 0);
    EXPECT_EQ(customers.SetFieldAsString(1, name, false), 0);
    EXPECT_EQ(customers.AppendRecord(), 0) << Services().GetErrorText();
    return LastRecordId(customers_);
  }
  void AddNote(std::u16string_view text, int32_t customer) {
    TQlbAccessor& notes = Accessor(notes_);
    EXPECT_EQ(notes.InitRecord(true), 0);
    EXPECT_EQ(notes.SetFieldAsString(1, text, false), 0);
    // The link is set through the text of the customer's record id; 0 leaves the note without a
    // customer.
    EXPECT_EQ(notes.SetFieldAsString(2, AnsiToWide(std::to_string(customer)), false), 0);
    EXPECT_EQ(notes.AppendRecord(), 0) << Services().GetErrorText();
  }

  // Compiles the source for Notes and runs it.
  TRunOutcome RunOnNotes(std::u16string_view source) {
    TRunOutcome outcome;
    std::string code;
    TQlbRelationSet used{};
    const TQlbResult compiled =
        Services().Coder()->CompileCondition(0, static_cast<uint16_t>(notes_), code, used, source);
    // A compile error is put into the same outcome as a run error, so callers have one place to
    // look.
    if (compiled != 0) {
      outcome.Error = static_cast<int16_t>(compiled);
      outcome.Detail = AnsiToWide(Services().GetErrorText());
      return outcome;
    }
    int32_t position = 1;
    TQlbCoreSolver& solver = Solver();
    // The solver belongs to the session and is used again by later runs, so its setting is put
    // back after this one.
    const bool wasFull = solver.FullEvaluation;
    solver.FullEvaluation = true;
    // Cleared first, so that the detail copied after the run cannot stem from an earlier one.
    solver.ClearErrorText();
    outcome.Error = solver.Execute(static_cast<uint16_t>(notes_), code, position, kFullEvaluationMode,
                                   outcome.Value, outcome.Level, 0);
    outcome.Detail = solver.ErrorText();
    solver.FullEvaluation = wasFull;
    return outcome;
  }
  int64_t Integer(std::u16string_view source) {
    const TRunOutcome o = RunOnNotes(source);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(source) << ": " << WideToAnsi(o.Detail);
    // -999999 stands for a value that is not an Integer and matches no result expected here. Codes
    // such as kFullTextMissingParenthesis arrive as ordinary function values, with Error still 0.
    return o.Value.Tag == etInteger ? o.Value.PayloadInt64() : -999999;
  }
  // The record numbers of the Notes bookmarks.
  std::vector<int32_t> Bookmarks() {
    std::vector<int32_t> marks;
    TQlbBookmarkList& list = Accessor(notes_).Bookmarks();
    for (int32_t i = 0; i < list.Used(); ++i) {
      // Entries that are zero or negative are not record numbers and are skipped.
      if (list.GetItem(i) > 0) marks.push_back(list.GetItem(i));
    }
    return marks;
  }

  int16_t customers_ = 0;
  int16_t notes_ = 0;
  int16_t words_ = 0;
  int16_t links_ = 0;
};

TEST_F(FulltextScriptTest, ScanRecsIndexesTextsAndLinkedNamesAndMarkTableMarksTheHits) {
  AddCustomer(u"Nobody");  // RecordId 0, which a link cannot hold
  const int32_t ann = AddCustomer(u"Annabel");
  const int32_t bob = AddCustomer(u"Roberto");
  AddNote(u"apple pie", ann);
  AddNote(u"pear tart", bob);
  AddNote(u"apple tart", bob);

  // The three texts have two words each, which makes 6, and each note adds one customer name,
  // which makes 3. Repeated words count again: "apple" and "Roberto" both occur twice.
  EXPECT_EQ(Integer(u"ScanRecs(Notes, Words, NoteWords, Fields(Text, Customer.Name))"), 6 + 3);
  EXPECT_EQ(Integer(u"MarkTable(Notes, Words, 'apple,tart')"), 0);  // no relation table given
  // The comma asks for both words: apple is in notes 1 and 3, tart in 2 and 3, so only 3 is
  // marked.
  EXPECT_EQ(Integer(u"MarkTable(Notes, Words, 'apple,tart', '', '', 0, NoteWords)"), 1);
  EXPECT_EQ(Bookmarks(), (std::vector<int32_t>{3}));
  // Finds the notes through the name of the linked customer, regardless of case.
  EXPECT_EQ(Integer(u"MarkTable(Notes, Words, 'roberto', '', '', 0, NoteWords)"), 2);
  EXPECT_EQ(Bookmarks(), (std::vector<int32_t>{2, 3}));
  // With '&|!' given as operators, "|" joins alternatives: apple gives 1 and 3, pie gives 1,
  // together two notes.
  EXPECT_EQ(Integer(u"MarkTable(Notes, Words, 'apple|pie', '', '&|!', 0, NoteWords)"), 2);
  EXPECT_EQ(Integer(u"MarkTable(Notes, Words, '(apple', '', '', 0, NoteWords)"), kFullTextMissingParenthesis);
  EXPECT_EQ(Bookmarks(), (std::vector<int32_t>{1, 3}));  // a failed search leaves them

  // ScanRec adds the current record.
  AddNote(u"plum jam", ann);
  // ScanRec works on the current record, so the new note, the fourth, has to be made current
  // first.
  ASSERT_EQ(Accessor(notes_).GotoRecord(4), 0);
  EXPECT_EQ(Integer(u"ScanRec(Notes, Words, NoteWords, Fields(Text))"), 0);
  // The plus sign joins alternatives by default. Plum gives note 4, and pie still gives note 1, so
  // ScanRec kept the earlier entries.
  EXPECT_EQ(Integer(u"MarkTable(Notes, Words, 'plum+pie', '', '', 0, NoteWords)"), 2);
  EXPECT_EQ(Bookmarks(), (std::vector<int32_t>{1, 4}));
}

TEST_F(FulltextScriptTest, ALinkPathToAMissingRecordEndsTheBuildWithItsError) {
  AddCustomer(u"Nobody");  // RecordId 0
  const int32_t ann = AddCustomer(u"Annabel");
  AddNote(u"apple", ann);
  AddNote(u"pear", 0);  // no customer
  // The second note has no customer for Customer.Name to read. The error comes back negated as the
  // function's value, and the session's error code holds the same number.
  EXPECT_EQ(Integer(u"ScanRecs(Notes, Words, NoteWords, Fields(Text, Customer.Name))"), -kMsgRecordNotFound);
  EXPECT_EQ(Services().ErrorCode(), -kMsgRecordNotFound);
  // Without the link path the same notes can be indexed: one word each makes 2.
  EXPECT_EQ(Integer(u"ScanRecs(Notes, Words, NoteWords, Fields(Text))"), 2);
}

TEST_F(FulltextScriptTest, ScanRecsReadsItsStopWordsFromAFile) {
  // As the first customer she gets RecordId 0, so the note has no valid link. That does no harm,
  // because only Text is scanned.
  const int32_t ann = AddCustomer(u"Annabel");
  AddNote(u"the apple and the pie", ann);
  const std::string stopFile = ::testing::TempDir() + "/ftscan_stop.txt";
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the script reads it.
  std::ofstream(stopFile) << "the\r\nand\r\n";
  const std::u16string source =
      u"ScanRecs(Notes, Words, NoteWords, Fields(Text), '', 0, '" + AnsiToWide(stopFile) + u"')";
  // Of the five words, "the" twice and "and" once are dropped, which leaves apple and pie.
  EXPECT_EQ(Integer(source), 2);
  EXPECT_EQ(Session().Relation(words_)->GetRecordCount(), 2);
}

}  // namespace
}  // namespace qlb
