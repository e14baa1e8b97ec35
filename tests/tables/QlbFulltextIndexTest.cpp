#include "tables/QlbFulltextIndex.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include <gtest/gtest.h>

#include "AccessorTestSupport.h"
#include "foundation/QlbBTree.h"
#include "foundation/QlbPageMan.h"
#include "foundation/vrMemory.h"
#include "tables/QlbFulltextResult.h"

namespace qlb {
namespace {

using testing::AccessorSession;
using testing::TableColumn;

std::vector<std::u16string> Words(std::initializer_list<std::u16string> texts, size_t maxLength = 40) {
  std::vector<std::u16string> all(texts);
  std::vector<std::u16string> words;
  CollectFulltextWords(all, maxLength, words);
  return words;
}

TEST(FulltextWordsTest, SplitsAtSeparatorsAndCountsEachWordOnce) {
  struct Case {
    std::u16string Text;
    std::vector<std::u16string> Expected;
  };
  const Case cases[] = {
      {u"red apple, apple", {u"red", u"apple"}},
      {u"Apple APPLE \u00E4pfel", {u"Apple", u"\u00E4pfel"}},
      {u"a/b\\c(d)[e]{f}=g\u00B4h`i+j-k~l'm#n.o;p:q@r|s", {u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h", u"i", u"j",
                                                           u"k", u"l", u"m", u"n", u"o", u"p", u"q", u"r", u"s"}},
      {u"x\u00B0y^z!w\"v\u00A7u$t%s&r\tq\nq\rp", {u"x", u"y", u"z", u"w", u"v", u"u", u"t", u"s", u"r", u"q", u"p"}},
      {u"wild*card? stays", {u"wild*card?", u"stays"}},
      {u"  ,;.  ", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Words({c.Text}), c.Expected);
  }
  EXPECT_EQ(Words({u"abcdefgh abcdexyz"}, 5), std::vector<std::u16string>{u"abcde"});
  EXPECT_EQ(Words({u"one two", u"two three"}), (std::vector<std::u16string>{u"one", u"two", u"three"}));
}

TEST(KeywordBufferTest, NetsChangesPerKeywordAndRecord) {
  TKeywordBuffer buffer;
  buffer.Change(u"apple", 1, +1);
  buffer.Change(u"APPLE", 1, +1);  // a record counts a keyword once
  buffer.Change(u"apple", 2, +1);
  buffer.Change(u"apple", 2, -1);  // added and removed again: nothing to write
  buffer.Change(u"pear", 3, -1);
  buffer.Change(u"pear", 3, -1);
  std::map<std::u16string, TKeywordBuffer::TChanges> drained;
  EXPECT_EQ(buffer.Drain([&](const std::u16string& keyword, const TKeywordBuffer::TChanges& changes) {
    drained[keyword] = changes;
    return TQlbResult{0};
  }),
            0);
  EXPECT_TRUE(buffer.IsEmpty());
  const TKeywordBuffer::TChanges apple{{1, 1}, {2, 0}};
  const TKeywordBuffer::TChanges pear{{3, -1}};
  EXPECT_EQ(drained[u"apple"], apple);
  EXPECT_EQ(drained[u"pear"], pear);
}

TEST(KeywordBufferTest, KeepsWhatAFailedWriteLeft) {
  TKeywordBuffer buffer;
  for (const char16_t* keyword : {u"a", u"b", u"c"}) buffer.Change(keyword, 1, +1);
  std::vector<std::u16string> written;
  EXPECT_EQ(buffer.Drain([&](const std::u16string& keyword, const TKeywordBuffer::TChanges&) {
    if (keyword == u"b") return TQlbResult{-3};
    written.push_back(keyword);
    return TQlbResult{0};
  }),
            -3);
  EXPECT_EQ(written, std::vector<std::u16string>{u"a"});
  EXPECT_EQ(buffer.KeywordCount(), 2u);
  written.clear();
  EXPECT_EQ(buffer.Drain([&](const std::u16string& keyword, const TKeywordBuffer::TChanges&) {
    written.push_back(keyword);
    return TQlbResult{0};
  }),
            0);
  EXPECT_EQ(written, (std::vector<std::u16string>{u"b", u"c"}));
}

// The words of records as they were gathered before the keyword buffer had
// its spelling table: every text widened, each record's words collected in a
// set of the folded comparison, then netted in a map per keyword whose
// changes are a map per record.
class WordsModel {
 public:
  using TChanges = std::map<uint32_t, int16_t>;
  void Change(std::span<const std::u16string> texts, size_t maxLength, uint32_t recordNo, int16_t step) {
    std::vector<std::u16string> words;
    CollectFulltextWords(texts, maxLength, words);
    for (const std::u16string& word : words) {
      TChanges*& changes = spellings_[word];
      if (changes == nullptr) changes = &keywords_[word];
      int16_t& net = (*changes)[recordNo];
      net = static_cast<int16_t>(std::clamp(net + step, -1, 1));
    }
  }
  std::vector<std::pair<std::u16string, TKeywordBuffer::TChanges>> Drained() const {
    std::vector<std::pair<std::u16string, TKeywordBuffer::TChanges>> all;
    for (const auto& [keyword, changes] : keywords_) all.emplace_back(keyword, TKeywordBuffer::TChanges(changes.begin(), changes.end()));
    return all;
  }

 private:
  std::map<std::u16string, TChanges, TQlbFoldedLess> keywords_;
  std::unordered_map<std::u16string, TChanges*> spellings_;
};

// Random texts of few stems in many spellings: mixed case, accents of both
// cases, sharp s, the 8-bit code page's characters 0x80..0x9F, digits,
// separators, wildcards and words longer than the keyword width.
class RandomTexts {
 public:
  explicit RandomTexts(uint32_t seed) : random_(seed) {}
  std::string Ansi() {
    static const char* const kStems[] = {"apple", "strasse", "cafe", "zoe", "naive", "x", "12", "a1b2", "eee", "ss"};
    static const unsigned char kSeparators[] = {' ', ' ', ' ', ',', '.', '-', '/', '(', ')', '\t', 0xB0, 0xA7, 0xB4, '^'};
    static const unsigned char kAccents[] = {0xE9, 0xC9, 0xE8, 0xDF, 0xFF, 0x9F, 0x8A, 0x9A, 0x80, 0x9C, 0x8C, 0xE4,
                                             0xC4, 0xF6, 0xD6, 0xFC, 0xDC, 0xF1, 0xD1, 0xE7, 0xAA, 0xB5, 0xD7, 0xF7};
    std::string text;
    const int words = Pick(8);
    for (int w = 0; w < words; ++w) {
      if (w > 0 || Pick(4) == 0) {
        for (int n = 1 + Pick(2); n > 0; --n) text += static_cast<char>(kSeparators[Pick(std::size(kSeparators))]);
      }
      std::string word = kStems[Pick(std::size(kStems))];
      if (Pick(6) == 0) word += std::string(30 + Pick(20), static_cast<char>('a' + Pick(3)));
      if (Pick(8) == 0) word += Pick(2) == 0 ? '*' : '?';
      for (char& c : word) {
        const int dice = Pick(10);
        if (dice == 0) c = static_cast<char>(kAccents[Pick(std::size(kAccents))]);
        else if (dice < 4 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
      text += word;
    }
    return text;
  }
  std::u16string Wide() {
    std::u16string text = AnsiToWide(Ansi());
    // Units beyond the 8-bit code page too, and Latin-1 units the code page
    // puts elsewhere.
    for (char16_t& c : text) {
      if (Pick(25) == 0) c = static_cast<char16_t>(Pick(2) == 0 ? 0x0100 + Pick(0x80) : 0x80 + Pick(0x20));
    }
    return text;
  }
  int Pick(size_t count) { return static_cast<int>(random_() % count); }

 private:
  std::mt19937 random_;
};

// Each step is clamped to -1..1 as it comes, so a record met again out of
// order takes its later steps one by one after its earlier net.
TEST(KeywordBufferTest, ARecordMetAgainOutOfOrderNetsItsStepsInTheOrderTheyCame) {
  TKeywordBuffer buffer;
  for (const auto& [recordNo, step] : std::vector<std::pair<uint32_t, int16_t>>{{5, +1}, {7, +1}, {5, +1}, {5, -1}}) {
    buffer.Change(u"word", recordNo, step);
  }
  TKeywordBuffer::TChanges drained;
  ASSERT_EQ(buffer.Drain([&](const std::u16string&, const TKeywordBuffer::TChanges& changes) {
    drained = changes;
    return TQlbResult{0};
  }),
            0);
  EXPECT_EQ(drained, (TKeywordBuffer::TChanges{{5, 0}, {7, 1}}));
}

TEST(KeywordBufferTest, GatheringMatchesWideningAndFoldingEachRecord) {
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    RandomTexts random(seed);
    const size_t width = seed % 2 == 0 ? 40 : 5;
    WordsModel model;
    TKeywordBuffer buffer;
    std::u16string scratch;
    for (int change = 0; change < 3000; ++change) {
      // Records mostly in order, as appends bring them, sometimes earlier
      // ones again.
      const auto recordNo = static_cast<uint32_t>(random.Pick(6) == 0 ? 1 + random.Pick(change + 1) : change + 1);
      const int16_t step = random.Pick(4) == 0 ? -1 : +1;
      std::vector<std::string> ansi;
      std::vector<std::u16string> wide;
      std::vector<TQlbFulltextText> texts;
      std::vector<std::u16string> widened;
      for (int n = random.Pick(4); n > 0; --n) {
        if (random.Pick(3) == 0) {
          wide.push_back(random.Wide());
        } else {
          ansi.push_back(random.Ansi());
        }
      }
      size_t a = 0, w = 0;
      for (size_t n = 0; n < ansi.size() + wide.size(); ++n) {
        if (a < ansi.size() && (w == wide.size() || n % 2 == 0)) {
          texts.push_back({ansi[a], {}, false});
          widened.push_back(AnsiToWide(ansi[a++]));
        } else {
          texts.push_back({{}, wide[w], true});
          widened.push_back(wide[w++]);
        }
      }
      model.Change(widened, width, recordNo, step);
      GatherFulltextWords(texts, width, recordNo, step, buffer, scratch);
    }
    std::vector<std::pair<std::u16string, TKeywordBuffer::TChanges>> drained;
    ASSERT_EQ(buffer.Drain([&](const std::u16string& keyword, const TKeywordBuffer::TChanges& changes) {
      drained.emplace_back(keyword, changes);
      return TQlbResult{0};
    }),
              0);
    const auto expected = model.Drained();
    ASSERT_EQ(drained.size(), expected.size()) << "seed " << seed;
    for (size_t n = 0; n < expected.size(); ++n) {
      EXPECT_TRUE(drained[n].first == expected[n].first) << "seed " << seed << " keyword " << n;
      EXPECT_EQ(drained[n].second, expected[n].second) << "seed " << seed << " keyword " << n;
    }
  }
}

TEST(FulltextParserTest, BuildsTermsFromTheText) {
  struct Case {
    std::u16string Text;
    std::string Expected;  // terms joined by " & ", atoms of a term by "|", "!" for negated
  };
  const Case cases[] = {
      {u"apple pear", "apple & pear"},
      {u"apple + pear", "apple|pear"},
      {u"apple/pear/plum", "apple|pear|plum"},
      {u"+apple", "apple"},
      {u"apple -pear", "apple & !pear"},
      {u"-pear", "!pear"},
      {u"app* p?ar", "app* & p?ar"},
      {u"apple, pear", "apple"},
      {u", apple", ""},
      {u"", ""},
      {u"apple -", "apple"},
      {u"+ + -", ""},
      {u"(apple) \"pear\"", "apple & pear"},
  };
  for (const Case& c : cases) {
    TQlbFullTextSearchConditionParser parser(c.Text);
    std::unique_ptr<TQlbFullTextSearchCondition> condition = parser.Parse();
    std::string text;
    for (size_t t = 0; t < condition->Count(); ++t) {
      if (t > 0) text += " & ";
      auto& list = dynamic_cast<TQlbFullTextOrList&>(condition->Term(t));
      for (size_t a = 0; a < list.Count(); ++a) {
        if (a > 0) text += "|";
        if (list.Atom(a).Negated()) text += "!";
        for (char16_t ch : list.Atom(a).Pattern()) text += static_cast<char>(ch);
      }
    }
    EXPECT_EQ(text, c.Expected) << std::string(c.Text.begin(), c.Text.end());
  }
}

// A dictionary table (keyword, RecordId) with its keyword index, and a
// full-text index file beside it.
class FulltextIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(kColumnString); }

  void Open(uint16_t keywordType) {
    dictionarySlot_ = session_.AddTable("Words", {TableColumn{"Keyword", keywordType, 40}, TableColumn{"Id", kColumnRecordId, 1}});
    ASSERT_GT(dictionarySlot_, 0);
    session_.AddIndex(dictionarySlot_, "ByKeyword", {{1}});
    index_ = NewIndex();
    index_->SetColumns({2, 3});
    index_->SetDictionaryName("Words");
    index_->CreateFile(FilePath());
    index_->AttachDictionary(Dictionary());
  }

  std::unique_ptr<TQlbFulltextIndex> NewIndex() {
    auto storage = std::make_unique<TQlbClientStorage>(&PageManager(), session_.Number(),
                                                       session_.Services().GetFileSystem(session_.Path("")));
    return std::make_unique<TQlbFulltextIndex>("Notes", std::move(storage), nullptr, 5);
  }

  std::u16string FilePath() const { return AnsiToWide(session_.Path("Orders!Notes.ift")); }
  TQlbAccessor* Dictionary() const { return session_.Session().DefaultAccessor(dictionarySlot_); }

  void Add(uint32_t recordNo, std::u16string_view text) {
    const TQlbFulltextText texts[] = {{{}, text, true}};
    ASSERT_EQ(index_->AddRecordTexts(texts, recordNo), 0);
  }
  void Remove(uint32_t recordNo, std::u16string_view text) {
    const TQlbFulltextText texts[] = {{{}, text, true}};
    ASSERT_EQ(index_->RemoveRecordTexts(texts, recordNo), 0);
  }

  std::set<int32_t> Search(std::u16string_view condition, int32_t records = 10) {
    TQlbFulltextResult result("Notes", condition, records);
    index_->Search(condition, result);
    std::set<int32_t> hits;
    for (int32_t n = 1; n <= records; ++n) {
      if (result.Contains(n)) hits.insert(n);
    }
    return hits;
  }

  // Every entry of the index file as (record number, keyword) pairs.
  std::set<std::pair<uint32_t, std::u16string>> Entries() {
    std::set<std::pair<uint32_t, std::u16string>> entries;
    std::u16string keyword;
    for (uint32_t id = index_->FindKeyword(u"*", keyword, false); id != 0;
         id = index_->FindKeyword(u"*", keyword, true)) {
      uint32_t recordNo = 0;
      for (bool more = index_->NextEntry(id, 0, true, recordNo); more;
           more = index_->NextEntry(id, recordNo, false, recordNo)) {
        entries.insert({recordNo, keyword});
      }
    }
    return entries;
  }

  AccessorSession session_;
  int16_t dictionarySlot_ = 0;
  std::unique_ptr<TQlbFulltextIndex> index_;
};

TEST_F(FulltextIndexTest, SearchConditionsFindTheirRecords) {
  Add(1, u"apple pear");
  Add(2, u"apple");
  Add(3, u"pear plum");
  Add(4, u"application");
  Add(5, u"Apple and PEAR");
  ASSERT_EQ(index_->Flush(), 0);
  struct Case {
    std::u16string Condition;
    std::set<int32_t> Expected;
  };
  const Case cases[] = {
      {u"apple pear", {1, 5}},
      {u"apple + pear", {1, 2, 3, 5}},
      {u"apple/pear", {1, 2, 3, 5}},
      {u"apple -pear", {2}},
      {u"-pear", {2, 4, 6, 7, 8, 9, 10}},
      {u"app*", {1, 2, 4, 5}},
      {u"p?ar", {1, 3, 5}},
      {u"APPLE", {1, 2, 5}},
      {u"cherry", {}},
      {u"apple, pear", {1, 2, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Search(c.Condition), c.Expected) << std::string(c.Condition.begin(), c.Condition.end());
  }
}

TEST_F(FulltextIndexTest, AConditionWithoutTermsCannotBeEvaluated) {
  Add(1, u"apple");
  ASSERT_EQ(index_->Flush(), 0);
  for (const char16_t* text : {u"", u", apple", u"  "}) {
    TQlbFulltextResult result("Notes", text, 5);
    EXPECT_THROW(index_->Search(text, result), EvrException);
  }
}

TEST_F(FulltextIndexTest, ChangesKeepExactlyTheRecordsCurrentWords) {
  Add(1, u"red apple");
  Add(2, u"apple apple");
  ASSERT_EQ(index_->Flush(), 0);
  // A change removes the old texts and adds the new ones.
  Remove(1, u"red apple");
  Add(1, u"green apple");
  Remove(2, u"apple apple");
  Add(2, u"apple");
  ASSERT_EQ(index_->Flush(), 0);
  const std::set<std::pair<uint32_t, std::u16string>> expected{{1, u"apple"}, {1, u"green"}, {2, u"apple"}};
  EXPECT_EQ(Entries(), expected);
  // Deleting a record whose text holds a word twice removes its one entry.
  Remove(2, u"apple");
  ASSERT_EQ(index_->Flush(), 0);
  EXPECT_EQ(Search(u"apple"), std::set<int32_t>{1});
}

TEST_F(FulltextIndexTest, LongKeywordsAreCutToTheDictionaryWidth) {
  const std::u16string longWord(50, u'k');
  Add(1, longWord);
  ASSERT_EQ(index_->Flush(), 0);
  Add(2, longWord + u"zz");
  ASSERT_EQ(index_->Flush(), 0);
  // One dictionary record: the cut keyword is found again, not inserted twice.
  EXPECT_EQ(Dictionary()->Relation().GetRecordCount(), 1);
  EXPECT_EQ(Search(longWord), (std::set<int32_t>{1, 2}));
  std::u16string keyword;
  EXPECT_NE(index_->FindKeyword(longWord.substr(0, 40), keyword, false), 0u);
  EXPECT_EQ(keyword, longWord.substr(0, 40));
}

TEST_F(FulltextIndexTest, KeywordsTheDictionaryMayNotTakeAreDropped) {
  index_->SetMayAddKeywords(false);
  Add(1, u"apple");
  ASSERT_EQ(index_->Flush(), 0);
  EXPECT_FALSE(index_->HasPendingChanges());
  EXPECT_EQ(Search(u"apple"), std::set<int32_t>{});
  EXPECT_EQ(Dictionary()->Relation().GetRecordCount(), 0);
}

TEST_F(FulltextIndexTest, TermsStepThroughHitsAndTestRecords) {
  Add(2, u"apple");
  Add(5, u"apples");
  Add(7, u"pear");
  ASSERT_EQ(index_->Flush(), 0);
  TQlbFullTextSearchConditionParser parser(u"app*/pear");
  std::unique_ptr<TQlbFullTextSearchCondition> condition = parser.Parse();
  condition->Attach(index_.get());
  TQlbFullTextTerm& term = condition->Term(0);
  std::vector<uint32_t> hits;
  for (bool more = term.First(); more; more = term.Next()) {
    hits.push_back(term.CurrentRecordNo());
    EXPECT_EQ(term.CurrentValue(), 1);
  }
  EXPECT_EQ(hits, (std::vector<uint32_t>{2, 5, 7}));
  EXPECT_TRUE(condition->MatchesRecord(5));
  EXPECT_FALSE(condition->MatchesRecord(3));
  condition->Detach();

  TQlbFullTextSearchConditionParser negated(u"-pear");
  condition = negated.Parse();
  condition->Attach(index_.get());
  EXPECT_TRUE(condition->MatchesRecord(2));
  EXPECT_FALSE(condition->MatchesRecord(7));
  condition->Detach();
}

TEST_F(FulltextIndexTest, TheDefinitionSurvivesReopening) {
  index_->SetMayAddKeywords(false);
  Add(3, u"plum");
  index_->SetMayAddKeywords(true);
  ASSERT_EQ(index_->Flush(), 0);
  index_->Close();
  index_ = NewIndex();
  index_->OpenFile(FilePath(), false);
  EXPECT_EQ(index_->Columns(), (std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(index_->DictionaryName(), "Words");
  EXPECT_TRUE(index_->MayAddKeywords());
  index_->AttachDictionary(Dictionary());
  EXPECT_EQ(Search(u"plum"), std::set<int32_t>{3});
}

TEST_F(FulltextIndexTest, TheFileHoldsTheOwnerAreaAndTenByteEntries) {
  Add(0x01020304, u"apple");
  ASSERT_EQ(index_->Flush(), 0);
  index_->Close();
  std::ifstream file(session_.Path("Orders!Notes.ift"), std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 2u * TQlbFulltextIndex::kNodeSize);
  // Header from level 4: marker, level, node size, key length 10.
  EXPECT_EQ(TvrMemory::GetUInt32(bytes.data(), 0), TQlbBTree::kMarker);
  EXPECT_EQ(TvrMemory::GetInteger(bytes.data(), 6), TQlbFulltextIndex::kNodeSize);
  EXPECT_EQ(TvrMemory::GetWord(bytes.data(), 10), 10);
  // The owner's area at 30: two columns 2 and 3, "Words", may add keywords.
  const std::vector<uint8_t> area{2, 0, 2, 0, 3, 0, 5, 0, 'W', 'o', 'r', 'd', 's', 1, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 30, bytes.begin() + 30 + 15), area);
  // Node 1, a leaf with one entry: first child 0, count 1, the entry's child,
  // then record number, keyword id 1 and weight 1.
  const uint8_t* node = bytes.data() + TQlbFulltextIndex::kNodeSize;
  EXPECT_EQ(TvrMemory::GetInteger(node, 0), 0);
  EXPECT_EQ(TvrMemory::GetWord(node, 4), 1);
  const std::vector<uint8_t> entry{0x04, 0x03, 0x02, 0x01, 1, 0, 0, 0, 1, 0};
  EXPECT_EQ(std::vector<uint8_t>(node + 10, node + 20), entry);
}

TEST_F(FulltextIndexTest, ADictionaryWithoutAKeywordIndexIsRefused) {
  const int16_t slot = session_.AddTable("Plain", {TableColumn{"Keyword", kColumnString, 40}, TableColumn{"Id", kColumnRecordId, 1}});
  auto other = NewIndex();
  EXPECT_THROW(other->AttachDictionary(session_.Session().DefaultAccessor(slot)), EvrException);
  const int16_t noId = session_.AddTable("NoId", {TableColumn{"Keyword", kColumnString, 40}});
  session_.AddIndex(noId, "ByKeyword", {{1}});
  EXPECT_THROW(other->AttachDictionary(session_.Session().DefaultAccessor(noId)), EQlbEngine);
}

// Raises std::bad_alloc when the dictionary takes a record.
class FailingObserver : public IQlbRelationObserver {
 public:
  bool Armed = true;
  void GetObserverName(std::string& name) override { name = "Failing"; }
  void RecordsChanged(int32_t, int32_t) override { Fail(); }
  void RecordChanged(int32_t) override { Fail(); }
  void Reloaded() override {}
  void Emptied() override {}
  void CanReleaseIndex(int16_t, bool&) override {}
  void EventReceived(int32_t) override {}
  bool IsEditingRecord(int32_t) override { return false; }

 private:
  void Fail() {
    if (Armed) throw std::bad_alloc();
  }
};

// An exception that is not an engine error, raised while a flush holds the
// dictionary's write lock, passes on and takes the lock with it; the changes
// stay for the next flush.
TEST_F(FulltextIndexTest, AFailedAllocationInAFlushGivesTheDictionaryLockBack) {
  TQlbRelation& dictionary = Dictionary()->Relation();
  FailingObserver observer;
  dictionary.AddObserver(&observer);
  const TQlbFulltextText texts[] = {{{}, u"newword", true}};
  ASSERT_EQ(index_->AddRecordTexts(texts, 1), 0);
  EXPECT_THROW(index_->Flush(), std::bad_alloc);
  EXPECT_EQ(dictionary.GetWriteLockCount(), 0);
  EXPECT_TRUE(index_->HasPendingChanges());
  observer.Armed = false;
  dictionary.RemoveObserver(&observer);
  EXPECT_EQ(index_->Flush(), 0);
  EXPECT_EQ(dictionary.GetWriteLockCount(), 0);
  EXPECT_EQ(Search(u"newword"), (std::set<int32_t>{1}));
}

// A keyword's entries span many leaves and the inner entries between them;
// the walk along them finds each record once, and stops at the next keyword.
TEST_F(FulltextIndexTest, ASearchWalksEveryLeafOfAKeyword) {
  constexpr int32_t kRecords = 30000;
  for (int32_t n = 1; n <= kRecords; ++n) {
    const TQlbFulltextText texts[] = {{{}, n % 3 == 0 ? u"common three" : u"common", true}};
    ASSERT_EQ(index_->AddRecordTexts(texts, static_cast<uint32_t>(n)), 0);
  }
  ASSERT_EQ(index_->Flush(), 0);
  ASSERT_GE(index_->Tree().Height, 2);
  EXPECT_EQ(Search(u"common", kRecords).size(), static_cast<size_t>(kRecords));
  const std::set<int32_t> three = Search(u"three", kRecords);
  EXPECT_EQ(three.size(), static_cast<size_t>(kRecords / 3));
  EXPECT_TRUE(std::all_of(three.begin(), three.end(), [](int32_t n) { return n % 3 == 0; }));
  EXPECT_EQ(Search(u"common -three", kRecords).size(), static_cast<size_t>(kRecords - kRecords / 3));
  std::vector<uint32_t> walked;
  std::u16string keyword;
  index_->ForEachEntry(index_->FindKeyword(u"three", keyword, false), [&](uint32_t n) { walked.push_back(n); });
  ASSERT_EQ(walked.size(), static_cast<size_t>(kRecords / 3));
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
}

class FulltextWideDictionaryTest : public FulltextIndexTest {
 protected:
  void SetUp() override { Open(kColumnWideString); }
};

TEST_F(FulltextWideDictionaryTest, APrefixFindsKeywordsGoingOnWithAnyCharacter) {
  Add(1, u"app\u00FF");
  Add(2, u"app\u0100x");
  Add(3, u"apq");
  ASSERT_EQ(index_->Flush(), 0);
  EXPECT_EQ(Search(u"app*"), (std::set<int32_t>{1, 2}));
}

}  // namespace
}  // namespace qlb
