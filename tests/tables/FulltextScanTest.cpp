// The table-based full-text builds and search: a main table of documents, a
// dictionary of keywords and a relation table linking them, at file levels
// 3 and 5.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

#include "LinkTestSupport.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbAccessor.h"
#include "platform/PlatformPathScope.h"
#include "tables/QlbFulltextScanner.h"
#include "OracleSupport.h"

namespace qlb::testing {
namespace {

// Docs: 1 Title (String 40), 2 Body (Memo), 3 Mask (SmallInt), 4 Id.
constexpr uint16_t kTitle = 1;
constexpr uint16_t kBody = 2;
constexpr uint16_t kMask = 3;

// The test parameter is the file level given to CreateTable. Most tests follow one path: AddDoc
// fills the main table, Args describes the build, FullTextScanRecords or FullTextScanRecord writes
// dictionary and links, and Search or Dictionary reads them back. The three slots are set by
// SetUp, so Field, Args and Search can be used only after it.
class FulltextScanTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The folder must exist before the container is made in it. It lies one level below the
    // temporary directory, as "/db" does, so that "../outside.txt" names the same outside file in
    // both kinds of database.
    if (Kind() == DatabaseKind::kContainer) std::filesystem::create_directories(Folder());
    OpenDatabaseAt(*session_, DatabaseLocation(Kind() == DatabaseKind::kContainer ? Folder() : dir_.Path(), Kind()));
    Services().SetCoder(std::make_unique<TestCoder>(session_.Number()));
    Services().SetSolver(std::make_unique<TestSolver>(session_.Number()));
    Create(u"Docs", {{"Title", kColumnString, 40}, {"Body", kColumnMemo}, {"Mask", kColumnSmallInt},
                     {"Id", kColumnRecordId}});
    Create(u"Dict", {{"Word", kColumnString, 40}, {"Count", kColumnSmallInt}, {"Id", kColumnRecordId}});
    // Docs and Dict are created first because the link columns name them.
    Create(u"DocWords.rel", {{"O-Docs", kColumnLink, 0, 0, "Docs"}, {"R-Dict", kColumnLink, 0, 0, "Dict"}});
    docs_ = Open(u"Docs");
    dict_ = Open(u"Dict");
    links_ = Open(u"DocWords.rel");
    // The dictionary's keyword index is made by hand, while the relation table gets none here. A
    // relation table that no build has filled is refused by the search, as
    // SearchRefusesTablesThatAreNotThere shows.
    ASSERT_GE(Table(dict_).CreateIndex("Words", "Word, Id", nullptr, 0, false), 0) << Services().GetErrorText();
  }

  // Virtual so that a derived suite can run the same SetUp on a container. SetUp runs after
  // construction, so the call there reaches the override.
  virtual DatabaseKind Kind() const { return DatabaseKind::kDirectory; }
  // The folder of the tables' files, or of the container.
  std::string Folder() const { return dir_.Path() + (Kind() == DatabaseKind::kContainer ? "/inner" : "/db"); }

  TQlbServices& Services() { return *session_->Services(); }
  // Casting to a reference makes a slot that holds no table throw std::bad_cast instead of giving
  // a null pointer.
  TQlbTable& Table(int16_t slot) { return dynamic_cast<TQlbTable&>(*session_->Relation(slot)); }
  // ASSERT leaves this function but not its caller: after a failed creation SetUp goes on, and the
  // failure shows again in Open.
  void Create(std::u16string_view name, const std::vector<TableColumn>& columns) {
    const auto infos = ColumnInfos(columns);
    ASSERT_EQ(session_->CreateTable(name, u"", 0, u"", static_cast<uint16_t>(GetParam()), 1000000, infos, nullptr,
                                    nullptr, nullptr, false, nullptr),
              0)
        << Services().GetErrorText();
  }
  int16_t Open(std::u16string_view name) {
    const int16_t slot = session_->OpenTableByName(name, u"", 15, false, false);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    return slot;
  }

  // Appends a document; its record number.
  int32_t AddDoc(std::string_view title, std::string_view body = "", int16_t mask = 0) {
    TQlbTable& docs = Table(docs_);
    std::vector<uint8_t> record(static_cast<size_t>(docs.GetRecordSize()));
    docs.InitRecord(record.data());
    docs.SetColumnFromText(record.data(), kTitle, false, title);
    docs.SetSmallIntColumn(record.data(), kMask, false, mask);
    // Without a body the memo column keeps what InitRecord put there, and no memo is written.
    if (!body.empty()) {
      EXPECT_EQ(docs.WriteMemo(record.data(), kBody, body), 0);
    }
    // The id is put into the buffer before the append, so that it is stored with the record.
    EXPECT_EQ(docs.AssignRecordId(record.data()), 0);
    int32_t recordNo = 0;
    EXPECT_EQ(docs.AppendRecord(record.data(), recordNo, nullptr), 0) << Services().GetErrorText();
    return recordNo;
  }

  // Builds one field list item of four bytes: 185, the table's slot, then the column number with
  // its low byte first. With docs_ at 1, Field(kBody) is 185, 1, 2, 0. The slot has one byte, so
  // it must not exceed 255. Several items are joined with ",".
  std::string Field(uint16_t column) const {
    return {static_cast<char>(185), static_cast<char>(docs_), static_cast<char>(column & 0xFF),
            static_cast<char>(column >> 8)};
  }
  // Sets what every build here needs and leaves the mode, mask, limits and stop words at their
  // defaults; a test changes those on the returned copy.
  TFullTextScanArgs Args(std::string fields) const {
    TFullTextScanArgs args;
    args.Engine = &TQlbEngine::Default();
    args.SessionNumber = session_.Number();
    args.MainTable = static_cast<uint16_t>(docs_);
    args.FieldList = std::move(fields);
    args.RelationTable = static_cast<uint16_t>(links_);
    args.DictionaryTable = static_cast<uint16_t>(dict_);
    return args;
  }

  // The record numbers the search finds (or the error as the only element).
  std::vector<int32_t> Search(std::u16string_view text, int64_t mask = 0, std::u16string_view operators = u"") {
    // One bit for each document, so documents must be added before the search is made.
    TQlbBitArray bits(Table(docs_).GetRecordCount());
    const uint16_t relations[] = {static_cast<uint16_t>(links_)};
    const int32_t r =
        FullTextSearch(TQlbEngine::Default(), session_.Number(), static_cast<uint16_t>(docs_),
                       static_cast<uint16_t>(dict_), text, bits, mask, relations, operators, u"");
    // An error comes back in the same form as a result, so a table of cases can hold both, such as
    // {kFullTextMissingParenthesis} beside {1, 3}. Error codes are negative and cannot be mistaken
    // for record numbers.
    if (r < 0) return {r};
    std::vector<int32_t> found;
    // Bit 0 stands for record 1, hence the i + 1.
    for (int32_t i = 0; i < bits.BitCount(); ++i) {
      if (bits.GetBit(i)) found.push_back(i + 1);
    }
    // A search that succeeds returns the number of records found, which must agree with the bits
    // it set.
    EXPECT_EQ(static_cast<size_t>(r), found.size());
    return found;
  }

  // The dictionary's keywords in record order, with their counts.
  std::vector<std::pair<std::string, int16_t>> Dictionary() {
    // Record order shows how a word came in. A whole-table build of new words leaves them sorted,
    // while FullTextScanRecord appends new ones in the order of the text. Columns 1 and 2 are the
    // word and its count, so this reads dict_ and would not suit a dictionary without counts.
    TQlbTable& dict = Table(dict_);
    std::vector<uint8_t> record(static_cast<size_t>(dict.GetRecordSize()));
    std::vector<std::pair<std::string, int16_t>> words;
    for (int32_t n = 1; n <= dict.GetRecordCount(); ++n) {
      EXPECT_EQ(dict.ReadRecord(n, record.data()), 0);
      std::string word;
      int16_t count = 0;
      dict.GetStringColumn(record.data(), 1, word);
      dict.GetSmallIntColumn(record.data(), 2, count);
      words.emplace_back(word, count);
    }
    return words;
  }

  // Declared in the base class so that the directory and the container suite run the same checks,
  // each with its own Folder().
  void CheckHashFields();

  // Members are destroyed in reverse order, so the session goes before the directory that holds
  // its files. Keep dir_ ahead of session_.
  ShortLockWaits waits_;
  TempDir dir_;
  RegisteredSession session_;
  int16_t docs_ = 0;
  int16_t dict_ = 0;
  int16_t links_ = 0;
};

using Found = std::vector<int32_t>;

TEST_P(FulltextScanTest, AWholeTableBuildLinksEveryWordOnceAndTheSearchCombinesThem) {
  AddDoc("apple pie");
  AddDoc("apple tart", "with pear");
  AddDoc("pear pie pie");
  // The return value counts links, one for each different word of a record: 2 for "apple pie", 4
  // for "apple tart" with its body "with pear", and 2 for "pear pie pie", where the second "pie"
  // adds none. That makes 8.
  EXPECT_EQ(FullTextScanRecords(Args(Field(kTitle) + "," + Field(kBody)), nullptr), 8)
      << Services().GetErrorText();
  EXPECT_EQ(Table(links_).GetRecordCount(), 8);
  EXPECT_EQ(Search(u"apple"), (Found{1, 2}));
  EXPECT_EQ(Search(u"apple,pie"), (Found{1}));
  EXPECT_EQ(Search(u"apple+pear"), (Found{1, 2, 3}));
  // Apple is in records 1 and 2, pie in 1 and 3; taking the second set from the first leaves 2.
  // The form ",-" below means the same.
  EXPECT_EQ(Search(u"apple-pie"), (Found{2}));
  EXPECT_EQ(Search(u"apple,-pie"), (Found{2}));
  EXPECT_EQ(Search(u"p*"), (Found{1, 2, 3}));
  EXPECT_EQ(Search(u"PEAR"), (Found{2, 3}));
}

TEST_P(FulltextScanTest, SearchTextsAndTheirErrors) {
  AddDoc("apple pie");
  AddDoc("apple tart");
  AddDoc("pear pie");
  AddDoc("cherry");
  // Two links from each of the first three records and one from "cherry" make 7.
  ASSERT_EQ(FullTextScanRecords(Args(Field(kTitle)), nullptr), 7) << Services().GetErrorText();
  struct Case {
    std::u16string Text;
    Found Result;
    std::u16string Operators = u"";
  };
  // For "apple+pear-pie", pear without pie is {3} less {1, 3}, which is empty, and adding apple
  // gives {1, 2}. Working from left to right would give {2}, the result of the parenthesised form
  // after it. An operator string replaces ",", "+" and "-" in that order, so "&|!" makes "!" the
  // one that excludes. An unmatched ")" at the end is accepted, but text after it is an error.
  const Case cases[] = {
      {u"(apple+pear),pie", {1, 3}},
      {u"( apple + pear ) , pie", {1, 3}},
      {u"apple+pear-pie", {1, 2}},  // "-" binds closer than "+"
      {u"(apple+pear)-pie", {2}},
      {u"*e*", {1, 2, 3, 4}},
      {u"?ie", {1, 3}},
      {u"pie+", {1, 3}},         // a single character left is ignored
      {u"apple)", {1, 2}},
      {u"(apple+pear", {kFullTextMissingParenthesis}},
      {u"apple) x", {kFullTextTextLeft}},
      {u"#apple", {kFullTextTextLeft}},
      {u"plum", {}},
      {u"apple&pie", {1}, u"&|!"},
      {u"apple|pear!pie", {1, 2}, u"&|!"},
      {u"apple,pie", {1}, u"&|"},  // not three characters: the defaults stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    EXPECT_EQ(Search(c.Text, 0, c.Operators), c.Result);
  }
}

TEST_P(FulltextScanTest, SearchRefusesTablesThatAreNotThere) {
  AddDoc("apple");
  ASSERT_EQ(FullTextScanRecords(Args(Field(kTitle)), nullptr), 1);
  TQlbBitArray bits(4);
  // No table is open in slot 77. It serves first as the dictionary and then as the relation table,
  // so each of the two error codes is seen on its own.
  const uint16_t closed[] = {77};
  EXPECT_EQ(FullTextSearch(TQlbEngine::Default(), session_.Number(), static_cast<uint16_t>(docs_),
                           77, u"apple", bits, 0, {}, u"", u""),
            kFullTextNoDictionary);
  EXPECT_EQ(FullTextSearch(TQlbEngine::Default(), session_.Number(), static_cast<uint16_t>(docs_),
                           static_cast<uint16_t>(dict_), u"apple", bits, 0, closed, u"", u""),
            kFullTextNoRelationTable);
  // A relation table whose keyword index has no link part.
  Create(u"Fresh.rel", {{"O-Docs", kColumnLink, 0, 0, "Docs"}, {"R-Dict", kColumnLink, 0, 0, "Dict"}});
  // Opened but never filled by a build, so it lacks the index the search needs.
  const uint16_t fresh[] = {static_cast<uint16_t>(Open(u"Fresh.rel"))};
  EXPECT_EQ(FullTextSearch(TQlbEngine::Default(), session_.Number(), static_cast<uint16_t>(docs_),
                           static_cast<uint16_t>(dict_), u"apple", bits, 0, fresh, u"", u""),
            -kMsgInvalidIndexSpecification);
  // A table without a keyword index adds nothing.
  const uint16_t plain[] = {static_cast<uint16_t>(dict_)};
  // The dictionary stands in the relation list here. It is an open table, so the result is 0
  // records and not an error.
  EXPECT_EQ(FullTextSearch(TQlbEngine::Default(), session_.Number(), static_cast<uint16_t>(docs_),
                           static_cast<uint16_t>(dict_), u"apple", bits, 0, plain, u"", u""),
            0);
}

TEST_P(FulltextScanTest, MaximumFrequencyDropsWordsFoundInThatManyRecords) {
  AddDoc("apple pie");
  AddDoc("apple tart apple");
  AddDoc("pie cherry");
  TFullTextScanArgs args = Args(Field(kTitle));
  // A word is dropped as soon as its number of records reaches the limit. Apple is in records 1
  // and 2 and pie in 1 and 3, so both go; the second "apple" within record 2 does not count again.
  args.MaxFrequency = 2;
  EXPECT_EQ(FullTextScanRecords(args, nullptr), 2);  // tart, cherry
  EXPECT_EQ(Dictionary(), (std::vector<std::pair<std::string, int16_t>>{{"cherry", 1}, {"tart", 1}}));
  // Words that were dropped are simply not found; searching for them is no error.
  EXPECT_EQ(Search(u"apple+pie"), (Found{}));
  EXPECT_EQ(Search(u"tart+cherry"), (Found{2, 3}));
}

TEST_P(FulltextScanTest, AKeywordWhoseLinksWereFlushedKeepsItsDictionaryRecord) {
  AddDoc("apple");
  AddDoc("apple");
  AddDoc("apple");
  TFullTextScanArgs args = Args(Field(kTitle));
  args.MaxFrequency = 2;
  args.MemoryLimit = 1;  // a flush after every record
  // The link of record 1 is already written when record 2 brings "apple" to the limit of 2.
  // Records 2 and 3 add no link, so 1 is left. Its dictionary record has to stay, or the written
  // link would point to a keyword that is gone and the search could not reach record 1.
  EXPECT_EQ(FullTextScanRecords(args, nullptr), 1);
  ASSERT_EQ(Dictionary().size(), 1u);
  EXPECT_EQ(Dictionary()[0].first, "apple");
  EXPECT_EQ(Search(u"apple"), (Found{1}));
}

TEST_P(FulltextScanTest, WordsAreCutTo255AndTheDictionaryTo40Characters) {
  const std::string longWord(300, 'q');
  AddDoc("x", longWord + " " + std::string(45, 'r') + "s");
  // The 300 letters give one word, not a second one from the part that was cut off, so the record
  // has 2 links.
  EXPECT_EQ(FullTextScanRecords(Args(Field(kBody)), nullptr), 2);
  const auto words = Dictionary();
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].first, std::string(40, 'q'));
  EXPECT_EQ(words[1].first, std::string(40, 'r'));
  EXPECT_EQ(Search(u"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"), (Found{1}));
  EXPECT_EQ(Search(u"rrrr*"), (Found{1}));
  // Words that differ beyond the dictionary's width are one keyword.
  AddDoc(std::string(45, 'r') + "t");
  // The build starts over and does not add to the 2 earlier links. Record 1 gives q..., r... and
  // "x", record 2 gives r... alone: 4 links to 3 keywords. The endings "s" and "t" lie beyond the
  // 40 characters kept, so both long words share a keyword.
  EXPECT_EQ(FullTextScanRecords(Args(Field(kBody) + "," + Field(kTitle)), nullptr), 4);
  EXPECT_EQ(Dictionary().size(), 3u);  // q..., r..., x
  EXPECT_EQ(Search(u"rrrr*"), (Found{1, 2}));
}

TEST_P(FulltextScanTest, ProgressReportsRecordsThenTheFlushThenTheEnd) {
  for (int i = 0; i < 250; ++i) AddDoc("word" + std::to_string(i % 7));
  std::vector<std::pair<int32_t, int32_t>> calls;
  const int32_t step = PercentStep(250);
  const TQlbProgressCallback progress = [&](int32_t done, int32_t total) { calls.emplace_back(done, total); };
  ASSERT_EQ(FullTextScanRecords(Args(Field(kTitle)), progress), 250);
  // The total is larger than the number of records: two more steps are kept for the work after the
  // last record.
  const int32_t total = 250 + 2 * step;
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front(), std::make_pair(0, total));
  // Call i reports i steps. The loop stops short of the last three calls, which are checked below.
  // With a step of 2, for example, the total would be 254 and the last three calls would report
  // 250, 252 and 254.
  for (size_t i = 1; i + 3 < calls.size(); ++i) EXPECT_EQ(calls[i].first, static_cast<int32_t>(i) * step);
  EXPECT_EQ(calls[calls.size() - 3], std::make_pair(250, total));
  EXPECT_EQ(calls[calls.size() - 2], std::make_pair(total - step, total));
  EXPECT_EQ(calls.back(), std::make_pair(total, total));
}

TEST_P(FulltextScanTest, ExtraWordCharactersMakeDigitsPartOfWords) {
  AddDoc("abc 123 x_y");
  // The build takes "123" and "x_y" as words although the search by default does not. Searching
  // for them needs the extra characters in the last argument.
  EXPECT_EQ(FullTextScanRecords(Args(Field(kTitle)), nullptr), 3);  // identifier characters
  TQlbBitArray bits(1);
  const uint16_t relations[] = {static_cast<uint16_t>(links_)};
  // The search reads letters only: "123" is no pattern, and is left over.
  EXPECT_EQ(FullTextSearch(TQlbEngine::Default(), session_.Number(), static_cast<uint16_t>(docs_),
                           static_cast<uint16_t>(dict_), u"123", bits, 0, relations, u"", u""),
            kFullTextTextLeft);
  EXPECT_EQ(FullTextSearch(TQlbEngine::Default(), session_.Number(), static_cast<uint16_t>(docs_),
                           static_cast<uint16_t>(dict_), u"123", bits, 0, relations, u"",
                           u"_0123456789"),
            1);
  EXPECT_EQ(FullTextSearch(TQlbEngine::Default(), session_.Number(), static_cast<uint16_t>(docs_),
                           static_cast<uint16_t>(dict_), u"x_y", bits, 0, relations, u"",
                           u"_0123456789"),
            1);
}

TEST_P(FulltextScanTest, ABadFieldListIsReportedBeforeTheLinksAreTouched) {
  AddDoc("apple");
  ASSERT_EQ(FullTextScanRecords(Args(Field(kTitle)), nullptr), 1);
  // The strings with explicit lengths keep their zero bytes, which a plain literal would end at.
  // The second list has two valid items, so its separator alone is at fault.
  const std::string bad[] = {
      std::string("\xB9", 1),                   // cut short
      Field(kTitle) + ";" + Field(kTitle),      // not separated by ","
      Field(99),                                // no such column
      std::string("\x07\x01\x01\x00", 4),       // no such item
  };
  for (const std::string& fields : bad) {
    EXPECT_EQ(FullTextScanRecords(Args(fields), nullptr), -kMsgNotADataField);
    EXPECT_EQ(Services().ErrorCode(), -kMsgNotADataField);
    // A whole-table build normally replaces the links. The one from the first build is still
    // there, so the field list was checked before anything was removed.
    EXPECT_EQ(Table(links_).GetRecordCount(), 1);
    EXPECT_EQ(FullTextScanRecord(Args(fields)), -kMsgNotADataField);
  }
  EXPECT_EQ(Search(u"apple"), (Found{1}));
}

TEST_P(FulltextScanTest, LoadingAFullDictionaryWithoutCountsLeavesItAsItWas) {
  // This dictionary has no count column, so linking known words again changes nothing in its
  // records.
  Create(u"Plain", {{"Word", kColumnString, 40}, {"Id", kColumnRecordId}});
  const int16_t plain = Open(u"Plain");
  ASSERT_GE(Table(plain).CreateIndex("PlainWords", "Word, Id", nullptr, 0, false), 0);
  AddDoc("apple pie");
  AddDoc("pie");
  TFullTextScanArgs args = Args(Field(kTitle));
  args.DictionaryTable = static_cast<uint16_t>(plain);
  ASSERT_EQ(FullTextScanRecords(args, nullptr), 3);
  const int32_t nextId = Table(plain).GetNextRecordId();
  // The path holds for the directory kind, the only one this suite is instantiated for.
  const uint64_t before = std::filesystem::file_size(dir_.Path() + "/db/Plain.dat");
  args.Mode = TFullTextScanner::kModeLoadDictionary;
  // Loading keeps the existing keywords and their ids, while the links are built again: 2 from
  // "apple pie" and 1 from "pie". With no new word the record count, the next id and the file size
  // must stay the same.
  EXPECT_EQ(FullTextScanRecords(args, nullptr), 3);
  EXPECT_EQ(Table(plain).GetRecordCount(), 2);
  EXPECT_EQ(Table(plain).GetNextRecordId(), nextId);
  EXPECT_EQ(std::filesystem::file_size(dir_.Path() + "/db/Plain.dat"), before);
  // A new word takes the next id after the loaded ones.
  AddDoc("plum");
  EXPECT_EQ(FullTextScanRecords(args, nullptr), 4);
  EXPECT_EQ(Table(plain).GetRecordCount(), 3);
  TQlbBitArray bits(3);
  const uint16_t relations[] = {static_cast<uint16_t>(links_)};
  // Pie is in records 1 and 2 under its old id, plum in record 3 under a new one. Finding all
  // three shows that old and new ids work together.
  EXPECT_EQ(FullTextSearch(TQlbEngine::Default(), session_.Number(), static_cast<uint16_t>(docs_),
                           static_cast<uint16_t>(plain), u"pie+plum", bits, 0, relations, u"", u""),
            3);
}

TEST_P(FulltextScanTest, ASortedDictionaryOfManyWordsLoadsAndKeepsItsIds) {
  // Words in sorted order: "waaa", "waab", ...
  auto word = [](int i) {
    // Writes i as three base-26 digits after "w", so rising numbers give rising words. For 1500
    // the digits are 2, 5 and 18, which makes "wcfs". Different numbers give different words up to
    // 17575.
    return std::string{'w', static_cast<char>('a' + i / 676), static_cast<char>('a' + i / 26 % 26),
                       static_cast<char>('a' + i % 26)};
  };
  std::string text;
  for (int i = 0; i < 3000; ++i) text += word(i) + " ";
  AddDoc("first", text);
  ASSERT_EQ(FullTextScanRecords(Args(Field(kBody)), nullptr), 3000);
  AddDoc(word(1500) + " " + word(2999) + " new");
  TFullTextScanArgs args = Args(Field(kBody) + "," + Field(kTitle));
  args.Mode = TFullTextScanner::kModeLoadDictionary;
  // Record 1 now gives its 3000 body words and "first", record 2 gives two known words and "new":
  // 3001 + 3 = 3004 links. Only "first" and "new" are new keywords, hence 3002 below.
  EXPECT_EQ(FullTextScanRecords(args, nullptr), 3004);
  EXPECT_EQ(Table(dict_).GetRecordCount(), 3002);
  // Record 1 is found through a keyword that was loaded, not made again; a changed id would lose
  // one of the two records.
  EXPECT_EQ(Search(AnsiToWide(word(1500))), (Found{1, 2}));
  EXPECT_EQ(Search(AnsiToWide(word(0)) + u"+new"), (Found{1, 2}));
}

TEST_P(FulltextScanTest, KnownWordsOnlyLinksTheLoadedKeywordsWhateverTheirCase) {
  AddDoc("Muller apple");
  ASSERT_EQ(FullTextScanRecords(Args(Field(kTitle)), nullptr), 2);
  AddDoc("MULLER muller M\xFCller pear");  // an accent makes another word
  AddDoc("APPLE");
  TFullTextScanArgs args = Args(Field(kTitle));
  // Both modes are needed: the first brings in the keywords of the earlier build, the second keeps
  // others out. Record 1 gives 2 links, record 2 one for "Muller" in its two spellings, and record
  // 3 one for "apple", so 4 in all. The dictionary keeps the spelling it first stored.
  args.Mode = TFullTextScanner::kModeLoadDictionary | TFullTextScanner::kModeKnownWordsOnly;
  EXPECT_EQ(FullTextScanRecords(args, nullptr), 4);
  EXPECT_EQ(Dictionary(), (std::vector<std::pair<std::string, int16_t>>{{"apple", 2}, {"Muller", 2}}));
  EXPECT_EQ(Search(u"mULLER"), (Found{1, 2}));
  EXPECT_EQ(Search(u"muller,-apple"), (Found{2}));
  // Neither word was taken into the dictionary, so the search finds nothing, though record 2
  // contains both.
  EXPECT_EQ(Search(u"m\u00FCller+pear"), (Found{}));
}

TEST_P(FulltextScanTest, ModeDictionaryOnlyRewritesTheDictionaryAndLeavesTheLinks) {
  AddDoc("apple pie");
  ASSERT_EQ(FullTextScanRecords(Args(Field(kTitle)), nullptr), 2);
  TFullTextScanArgs args = Args(Field(kTitle));
  // Without link building the counts are written as 0 and the return value is 0. Loading first
  // keeps the keywords' ids, and the links of the earlier build still lead to them, as the search
  // for "pie" shows.
  args.Mode = TFullTextScanner::kModeLoadDictionary | TFullTextScanner::kModeDictionaryOnly;
  EXPECT_EQ(FullTextScanRecords(args, nullptr), 0);
  EXPECT_EQ(Dictionary(), (std::vector<std::pair<std::string, int16_t>>{{"apple", 0}, {"pie", 0}}));
  EXPECT_EQ(Table(links_).GetRecordCount(), 2);
  EXPECT_EQ(Search(u"pie"), (Found{1}));
}

TEST_P(FulltextScanTest, StopWordsExclusionsAndHtml) {
  AddDoc("the apple and <b>M&uuml;ller</b>", "apple");
  TQlbStopWords stop{u"the", u"AND"};
  TFullTextScanArgs args = Args(Field(kTitle));
  args.StopWords = &stop;
  args.ExclusionFieldList = Field(kBody);
  args.Mode = TFullTextScanner::kModeHtml;
  // Each word but one falls away for its own reason: "the" and "and" are stop words whatever their
  // case, "apple" occurs in the excluded body, and the tags are markup. The entity is read as its
  // letter, so a single link is left.
  EXPECT_EQ(FullTextScanRecords(args, nullptr), 1);
  EXPECT_EQ(Dictionary(), (std::vector<std::pair<std::string, int16_t>>{{"M\xFCller", 1}}));
}

TEST_P(FulltextScanTest, IndexOnlyLinksWithAFieldMaskSurviveReopening) {
  AddDoc("apple pie", "", 1);
  AddDoc("apple tart", "", 2);
  AddDoc("apple", "", 3);
  TFullTextScanArgs args = Args(Field(kTitle));
  args.Mode = TFullTextScanner::kModeIndexOnly;
  // The value of this column is kept with each key of the index, and a search with a mask finds
  // the records that share a bit with it. The records have masks 1, 2 and 3, so mask 1 finds 1 and
  // 3, mask 2 finds 2 and 3, and mask 0 does not filter.
  args.MaskColumn = kMask;
  EXPECT_EQ(FullTextScanRecords(args, nullptr), 0);  // no link records
  EXPECT_EQ(Table(links_).GetRecordCount(), 0);
  EXPECT_EQ(Search(u"apple"), (Found{1, 2, 3}));
  EXPECT_EQ(Search(u"apple", 1), (Found{1, 3}));
  EXPECT_EQ(Search(u"apple", 2), (Found{2, 3}));
  EXPECT_EQ(Search(u"pie", 2), (Found{}));

  // Opened again, the table without records keeps the keys of its index.
  ASSERT_EQ(session_->CloseRelation(links_, false, true), 0);
  links_ = Open(u"DocWords.rel");
  EXPECT_EQ(Search(u"apple", 1), (Found{1, 3}));

  // One more record, index-only with its mask.
  const int32_t fourth = AddDoc("apple plum", "", 2);
  TQlbAccessor& cursor = *session_->DefaultAccessor(docs_);
  // FullTextScanRecord takes no record number; it scans the record on which the main table's
  // default accessor stands, so the cursor must be moved first.
  ASSERT_EQ(cursor.GotoRecord(fourth), 0);
  // For a single record the return value 0 means success and is not a number of links.
  EXPECT_EQ(FullTextScanRecord(args), 0) << Services().GetErrorText();
  EXPECT_EQ(Table(links_).GetRecordCount(), 0);
  EXPECT_EQ(Search(u"apple", 2), (Found{2, 3, 4}));
  EXPECT_EQ(Search(u"plum"), (Found{4}));
}

TEST_P(FulltextScanTest, OneRecordAddsItsWordsOnceAndCountsThem) {
  AddDoc("apple pie");
  ASSERT_EQ(FullTextScanRecords(Args(Field(kTitle)), nullptr), 2);
  const int32_t second = AddDoc("Apple APPLE tart", "pie\r\nand more");
  TQlbAccessor& cursor = *session_->DefaultAccessor(docs_);
  ASSERT_EQ(cursor.GotoRecord(second), 0);
  EXPECT_EQ(FullTextScanRecord(Args(Field(kTitle) + "," + Field(kBody))), 0) << Services().GetErrorText();
  // The new record adds apple, tart, pie, and, more: 5 links. The case variants of "apple" share
  // one, and the line break in the body separates "pie" from "and".
  EXPECT_EQ(Table(links_).GetRecordCount(), 2 + 5);
  EXPECT_EQ(Dictionary(), (std::vector<std::pair<std::string, int16_t>>{
                              {"apple", 2}, {"pie", 2}, {"tart", 1}, {"and", 1}, {"more", 1}}));
  EXPECT_EQ(Search(u"apple,pie"), (Found{1, 2}));
  EXPECT_EQ(Search(u"tart"), (Found{2}));

  // Known words only: no new keyword, no count.
  const int32_t third = AddDoc("pie plum");
  ASSERT_EQ(cursor.GotoRecord(third), 0);
  TFullTextScanArgs known = Args(Field(kTitle));
  // Here the mode is used without loading: the word is looked up in the dictionary table itself.
  // "Pie" is linked to record 3 but its count stays at 2, and "plum" is left out.
  known.Mode = TFullTextScanner::kModeKnownWordsOnly;
  EXPECT_EQ(FullTextScanRecord(known), 0);
  EXPECT_EQ(Dictionary().size(), 5u);
  EXPECT_EQ(Dictionary()[1], std::make_pair(std::string("pie"), int16_t{2}));
  EXPECT_EQ(Search(u"pie"), (Found{1, 2, 3}));
}

TEST_P(FulltextScanTest, TheCountOfAKeywordStopsAtTheLargestSmallInt) {
  AddDoc("apple");
  ASSERT_EQ(FullTextScanRecords(Args(Field(kTitle)), nullptr), 1);
  TQlbTable& dict = Table(dict_);
  std::vector<uint8_t> record(static_cast<size_t>(dict.GetRecordSize()));
  ASSERT_EQ(dict.ReadRecord(1, record.data()), 0);
  std::vector<uint8_t> old = record;
  // Setting the count to one below the largest value means the first scan reaches 32767 and the
  // next two must leave it there. A plain increment would wrap to a negative number.
  dict.SetSmallIntColumn(record.data(), 2, false, 32766);
  ASSERT_EQ(dict.ModifyRecord(record.data(), old.data(), 1, nullptr), 0);
  TQlbAccessor& cursor = *session_->DefaultAccessor(docs_);
  ASSERT_EQ(cursor.GotoRecord(1), 0);
  // Scanning the same record again counts its word again, so one document is enough.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FullTextScanRecord(Args(Field(kTitle))), 0);
  EXPECT_EQ(Dictionary()[0].second, 32767);
}

// A "#" field names a file by a relative name inside the tables' folder (the
// container's in a single-file database); anything else is scanned as text.
TEST_P(FulltextScanTest, AHashFieldReadsAFileOnlyInsideTheTablesFolder) { CheckHashFields(); }

void FulltextScanTest::CheckHashFields() {
  const std::string folder = Folder();
  std::filesystem::create_directories(folder + "/texts");
  std::ofstream(folder + "/texts/inside.txt") << "kiwi\nmango\n";
  std::ofstream(dir_.Path() + "/outside.txt") << "secret\n";
  // The link itself lies inside the folder and its target outside, so a check of the name alone
  // would let it through.
  std::filesystem::create_symlink(dir_.Path() + "/outside.txt", folder + "/texts/link.txt");
  // A link whose target does not exist yet, and one that stays inside.
  std::filesystem::create_symlink("../../newfile.txt", folder + "/texts/dangling.txt");
  std::filesystem::create_symlink("inside.txt", folder + "/texts/near.txt");
  // Whether a link that stays inside is followed depends on the platform. Where it is not, the
  // name is scanned as text and gives its own words, in sorted order.
  const std::vector<std::string> near = platform::BeneathFollowsLinks() ? std::vector<std::string>{"kiwi", "mango"}
                                                                        : std::vector<std::string>{"near", "texts", "txt"};
  struct Case {
    std::string Title;
    std::vector<std::string> Words;
  };
  // Expected words show which way was taken: the file's lines, or the parts of the name when the
  // file is not read. The absolute path contains the temporary directory's name, which varies, so
  // its empty list means that only the absence of "secret" is checked.
  const Case cases[] = {
      {"#texts/inside.txt", {"kiwi", "mango"}},
      {"#texts\\inside.txt", {"kiwi", "mango"}},
      {"#../outside.txt", {"outside", "txt"}},
      {"#" + dir_.Path() + "/outside.txt", {}},  // scanned as text, whatever its words
      {"#texts/link.txt", {"link", "texts", "txt"}},
      {"#texts/missing.txt", {"missing", "texts", "txt"}},
      {"#texts/dangling.txt", {"dangling", "texts", "txt"}},
      {"#texts/near.txt", near},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    // Emptying the table leaves the case's own title as the only text, and the whole-table build
    // replaces the dictionary, so no word of an earlier case can remain.
    ASSERT_EQ(Table(docs_).EmptyTable(), 0);
    AddDoc(c.Title);
    ASSERT_GE(FullTextScanRecords(Args(Field(kTitle)), nullptr), 0) << Services().GetErrorText();
    std::vector<std::string> words;
    for (const auto& [word, count] : Dictionary()) words.push_back(word);
    EXPECT_TRUE(std::find(words.begin(), words.end(), "secret") == words.end());
    if (!c.Words.empty()) {
      EXPECT_EQ(words, c.Words);
    }
  }
}

// A second thread turns the file into a link out of the folder and back while
// the field's file is read: the words outside never reach the dictionary.
TEST_P(FulltextScanTest, AHashFieldFileSwappedForALinkOutIsNeverRead) {
  const std::string folder = Folder();
  std::ofstream(dir_.Path() + "/outside.txt") << "secret\n";
  const std::string swap = folder + "/swap.txt";
  std::ofstream(swap) << "kiwi\n";
  AddDoc("#swap.txt");
  std::atomic<bool> stop{false};
  // Each new entry is prepared under another name and then renamed over swap.txt, so on POSIX
  // systems the name changes from file to link in one step and is not missing in between. A reader
  // can thus meet the change between looking at the name and opening it.
  std::thread swapper([&] {
    const std::string plain = folder + "/swap.plain";
    const std::string link = folder + "/swap.link";
    while (!stop.load()) {
      std::ofstream(plain) << "kiwi\n";
      std::rename(plain.c_str(), swap.c_str());
      std::remove(link.c_str());
      // With an error code the call does not throw; an exception leaving the thread's function
      // would end the whole test program.
      std::error_code ignored;
      std::filesystem::create_symlink(dir_.Path() + "/outside.txt", link, ignored);
      std::rename(link.c_str(), swap.c_str());
    }
  });
  bool leaked = false;
  for (int i = 0; i < 200 && !leaked; ++i) {
    // A build that fails during a swap says nothing about a leak, so the round is skipped and not
    // counted as a failure.
    if (FullTextScanRecords(Args(Field(kTitle)), nullptr) < 0) continue;
    for (const auto& [word, count] : Dictionary()) leaked = leaked || word == "secret";
  }
  // The thread must be stopped and joined on every way out, since destroying a joinable
  // std::thread ends the program. For that reason the loop only notes a leak and the expectation
  // comes after the join.
  stop = true;
  swapper.join();
  EXPECT_FALSE(leaked);
}

TEST_P(FulltextScanTest, ALinkPathWithoutTheScriptLanguageFailsAndIsReported) {
  AddDoc("apple");
  const std::string path = {static_cast<char>(254), 1, static_cast<char>(docs_), 1, 0, static_cast<char>(dict_), 1, 0};
  const int32_t r = FullTextScanRecords(Args(path), nullptr);
  EXPECT_LT(r, 0);
  // The session's error code is the same as the returned one, so a caller may look at either.
  EXPECT_EQ(Services().ErrorCode(), r);
}

#ifdef QLB_TEST_SQLITE
// The same documents in an FTS5 table answer the same searches.
TEST_P(FulltextScanTest, SearchesAgreeWithAnFts5TableOfTheSameTexts) {
  QLB_NEED_ORACLE(sqlite3_compileoption_used("ENABLE_FTS5") != 0, "an SQLite built with FTS5 (libsqlite3-dev)");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Closes the database also when an ASSERT below leaves the test early.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(title, body)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const char* vocabulary[] = {"apple", "pear", "plum", "kiwi", "lime", "fig", "date", "sloe"};
  // The fixed seed gives the same documents and searches on each run, so a mismatch can be
  // repeated.
  std::mt19937 random(20261214);
  for (int n = 1; n <= 300; ++n) {
    std::string title;
    std::string body;
    // Counting down to 0 gives one to three words here and one to four in the body, so neither is
    // empty. Three words of at most five letters, with their spaces, take 18 characters and fit
    // the title's 40.
    for (int w = static_cast<int>(random() % 3); w >= 0; --w) title += std::string(vocabulary[random() % 8]) + " ";
    for (int w = static_cast<int>(random() % 4); w >= 0; --w) body += std::string(vocabulary[random() % 8]) + " ";
    // The record number must equal n, because n is also the rowid in the other table and the
    // results are compared number by number.
    ASSERT_EQ(AddDoc(title, body), n);
    const std::string insert = "INSERT INTO docs(rowid, title, body) VALUES (" + std::to_string(n) + ", '" + title +
                               "', '" + body + "')";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_GT(FullTextScanRecords(Args(Field(kTitle) + "," + Field(kBody)), nullptr), 0) << Services().GetErrorText();
  auto oracle = [db](const std::string& match) {
    Found rows;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT rowid FROM docs WHERE docs MATCH '" + match + "' ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) rows.push_back(sqlite3_column_int(statement, 0));
    // Each statement is finalized here because sqlite3_close does not close a connection that
    // still has open statements.
    sqlite3_finalize(statement);
    return rows;
  };
  for (int round = 0; round < 40; ++round) {
    const std::string a = vocabulary[random() % 8];
    const std::string b = vocabulary[random() % 8];
    const std::string c = vocabulary[random() % 8];
    // Each pair holds one search in both notations. The words are drawn independently and may be
    // equal; "fig-fig" must then be empty on both sides.
    const std::pair<std::string, std::string> searches[] = {
        {a + "," + b, a + " AND " + b},
        {a + "+" + b, a + " OR " + b},
        {a + "-" + b, a + " NOT " + b},
        {"(" + a + "+" + b + ")," + c, "(" + a + " OR " + b + ") AND " + c},
    };
    for (const auto& [ours, theirs] : searches) {
      SCOPED_TRACE(ours);
      EXPECT_EQ(Search(AnsiToWide(ours)), oracle(theirs));
    }
  }
}
#endif

// Test names may contain only letters, digits and underscores, so the level is appended directly,
// as in "Level3".
std::string LevelName(const ::testing::TestParamInfo<int>& info) { return "Level" + std::to_string(info.param); }

INSTANTIATE_TEST_SUITE_P(Levels, FulltextScanTest, ::testing::Values(3, 5), LevelName);

// Changes the database kind and nothing else. The base suite's TEST_P bodies belong to
// FulltextScanTest and are not run again for this class, so a test that should cover containers
// needs its own TEST_P here.
class FulltextContainerScanTest : public FulltextScanTest {
 protected:
  DatabaseKind Kind() const override { return DatabaseKind::kContainer; }
};

TEST_P(FulltextContainerScanTest, AHashFieldReadsAFileOnlyInsideTheContainersFolder) { CheckHashFields(); }

INSTANTIATE_TEST_SUITE_P(Levels, FulltextContainerScanTest, ::testing::Values(5), LevelName);

}  // namespace
}  // namespace qlb::testing
