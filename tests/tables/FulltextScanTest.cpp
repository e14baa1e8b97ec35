// The table-based full-text builds and search: a main table of documents, a
// dictionary of keywords and a relation table linking them, at file levels
// 3 and 5.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbFulltextScanner.h"

namespace qlb::testing {
namespace {

// Docs: 1 Title (String 40), 2 Body (Memo), 3 Mask (SmallInt), 4 Id.
constexpr uint16_t kTitle = 1;
constexpr uint16_t kBody = 2;
constexpr uint16_t kMask = 3;

class FulltextScanTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    Services().SetCoder(std::make_unique<TestCoder>(session_.Number()));
    Services().SetSolver(std::make_unique<TestSolver>(session_.Number()));
    Create(u"Docs", {{"Title", kColumnString, 40}, {"Body", kColumnMemo}, {"Mask", kColumnSmallInt},
                     {"Id", kColumnRecordId}});
    Create(u"Dict", {{"Word", kColumnString, 40}, {"Count", kColumnSmallInt}, {"Id", kColumnRecordId}});
    Create(u"DocWords.rel", {{"O-Docs", kColumnLink, 0, 0, "Docs"}, {"R-Dict", kColumnLink, 0, 0, "Dict"}});
    docs_ = Open(u"Docs");
    dict_ = Open(u"Dict");
    links_ = Open(u"DocWords.rel");
    ASSERT_GE(Table(dict_).CreateIndex("Words", "Word, Id", nullptr, 0, false), 0) << Services().GetErrorText();
  }

  TQlbServices& Services() { return *session_->Services(); }
  TQlbTable& Table(int16_t slot) { return dynamic_cast<TQlbTable&>(*session_->Relation(slot)); }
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
    if (!body.empty()) {
      EXPECT_EQ(docs.WriteMemo(record.data(), kBody, body), 0);
    }
    EXPECT_EQ(docs.AssignRecordId(record.data()), 0);
    int32_t recordNo = 0;
    EXPECT_EQ(docs.AppendRecord(record.data(), recordNo, nullptr), 0) << Services().GetErrorText();
    return recordNo;
  }

  std::string Field(uint16_t column) const {
    return {static_cast<char>(185), static_cast<char>(docs_), static_cast<char>(column & 0xFF),
            static_cast<char>(column >> 8)};
  }
  TFullTextScanArgs Args(std::string fields) const {
    TFullTextScanArgs args;
    args.SessionNumber = session_.Number();
    args.MainTable = static_cast<uint16_t>(docs_);
    args.FieldList = std::move(fields);
    args.RelationTable = static_cast<uint16_t>(links_);
    args.DictionaryTable = static_cast<uint16_t>(dict_);
    return args;
  }

  // The record numbers the search finds (or the error as the only element).
  std::vector<int32_t> Search(std::u16string_view text, int64_t mask = 0, std::u16string_view operators = u"") {
    TQlbBitArray bits(Table(docs_).GetRecordCount());
    const uint16_t relations[] = {static_cast<uint16_t>(links_)};
    const int32_t r = FullTextSearch(session_.Number(), static_cast<uint16_t>(docs_), static_cast<uint16_t>(dict_),
                                     text, bits, mask, relations, operators, u"");
    if (r < 0) return {r};
    std::vector<int32_t> found;
    for (int32_t i = 0; i < bits.BitCount(); ++i) {
      if (bits.GetBit(i)) found.push_back(i + 1);
    }
    EXPECT_EQ(static_cast<size_t>(r), found.size());
    return found;
  }

  // The dictionary's keywords in record order, with their counts.
  std::vector<std::pair<std::string, int16_t>> Dictionary() {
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
  EXPECT_EQ(FullTextScanRecords(Args(Field(kTitle) + "," + Field(kBody)), nullptr), 8)
      << Services().GetErrorText();
  EXPECT_EQ(Table(links_).GetRecordCount(), 8);
  EXPECT_EQ(Search(u"apple"), (Found{1, 2}));
  EXPECT_EQ(Search(u"apple,pie"), (Found{1}));
  EXPECT_EQ(Search(u"apple+pear"), (Found{1, 2, 3}));
  EXPECT_EQ(Search(u"apple-pie"), (Found{2}));
  EXPECT_EQ(Search(u"apple,-pie"), (Found{2}));
  EXPECT_EQ(Search(u"p*"), (Found{1, 2, 3}));
  EXPECT_EQ(Search(u"PEAR"), (Found{2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Levels, FulltextScanTest, ::testing::Values(3, 5),
                         [](const ::testing::TestParamInfo<int>& info) { return "Level" + std::to_string(info.param); });

}  // namespace
}  // namespace qlb::testing
