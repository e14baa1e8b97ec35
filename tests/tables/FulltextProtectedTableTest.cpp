// A protected table's full-text words, in both kinds of database: the index
// takes only a dictionary protected with the table's cipher and password,
// and afterwards no word of the indexed texts is anywhere in any file of the
// database, in 8-bit or 16-bit form.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "PlainTextSupport.h"
#include "TableTestSupport.h"
#include "TestTempDir.h"
#include "tables/QlbFulltextResult.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

// Builds three dictionaries and one enciphered table, then checks which dictionary the table's
// full-text index accepts. The accepted index is filled by a plain append and by one inside a
// committed transaction, so the words of both ways of writing have reached the disk. The database
// is closed before its files are searched for the markers, then reopened to show that the index
// still finds each of them. The markers are unusual words, so a hit in a file points to the
// indexed texts and not to ordinary file content.
constexpr const char* kMarkers[] = {"zyxomantic", "quillophone", "brambleworth"};

class FulltextProtectedTableTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override { OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), GetParam())); }

  std::string Error() const { return session_->Services()->GetErrorText(); }
  // The slot must be that of an open table, because the pointer from the cast is dereferenced at
  // once.
  TQlbTable& Table(int32_t slot) { return *dynamic_cast<TQlbTable*>(session_->Relation(slot)); }

  // Creates the table and opens it with the same password, since creating gives no slot. Failures
  // are recorded with EXPECT, because ASSERT cannot be used in a function that returns a value; a
  // slot of zero or less means the open failed.
  int16_t MakeTable(const char16_t* name, const std::vector<TableColumn>& columns, uint8_t protection,
                    const char16_t* password) {
    EXPECT_EQ(session_->CreateTable(name, u"*", protection, password, 5, 1000, ColumnInfos(columns), nullptr, nullptr,
                                    nullptr, false, nullptr),
              0)
        << Error();
    const int16_t slot = session_->OpenTableByName(name, password, 15, true, false);
    EXPECT_GT(slot, 0) << Error();
    return slot;
  }
  int16_t MakeDictionary(const char16_t* name, uint8_t protection, const char16_t* password) {
    const int16_t slot = MakeTable(name, {{"Keyword", kColumnString, 40}, {"KeywordId", kColumnRecordId, 1}},
                                   protection, password);
    TQlbIndexDef definition;
    definition.Clear();
    // The key length comes from the opened table's own column size, not from the 40 given at
    // creation.
    definition.SetPart(1, 1, static_cast<uint16_t>(Table(slot).GetColumnSize(1)), kColumnString);
    EXPECT_GE(Table(slot).CreateIndexFile("Keyword", definition, nullptr, 0, false), 0) << Error();
    return slot;
  }
  TQlbResult Append(TQlbTable& table, int32_t id, const std::string& title, const std::string& body) {
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    table.InitRecord(record.data());
    table.SetColumnFromText(record.data(), 1, false, std::to_string(id));
    table.SetColumnFromText(record.data(), 2, false, title);
    // The memo text does not go through the record buffer: it is handed to AppendRecord as pending
    // content for column 3, together with the record.
    const TQlbPendingBlobs pending{{3, body, u""}};
    int32_t recordNo = 0;
    return table.AppendRecord(record.data(), recordNo, &pending);
  }

  TempDir dir_;
  RegisteredSession session_;
};

TEST_P(FulltextProtectedTableTest, WordsStayEncipheredOrTheIndexIsRefused) {
  const std::vector<TableColumn> columns{{"Id", kColumnLongInt}, {"Title", kColumnString, 60}, {"Body", kColumnMemo}};
  // The three dictionaries differ in protection alone: none, the table's cipher with another
  // password, and both the same. Each refusal below therefore has a single cause.
  MakeDictionary(u"Words", kProtectNone, u"");
  MakeDictionary(u"OtherWords", kProtectRijndael, u"another");
  MakeDictionary(u"SecretWords", kProtectRijndael, u"secret");
  int32_t notes = MakeTable(u"Notes", columns, kProtectRijndael, u"secret");

  // A plain dictionary, or one of another password: refused, nothing made.
  for (const char* dictionary : {"Words", "OtherWords"}) {
    EXPECT_LT(Table(notes).CreateFulltextIndex("Text", "Title,Body", {}, dictionary), 0) << dictionary;
    EXPECT_EQ(session_->Services()->ErrorCode(), -kMsgFreeText);
    EXPECT_NE(Error().find("protected with the same cipher and password"), std::string::npos) << Error();
    EXPECT_EQ(Table(notes).FulltextIndexCount(), 0);
  }
  ASSERT_EQ(Table(notes).AddFulltextIndex("Text", "Title,Body", {}, "SecretWords"), 0) << Error();
  // One marker goes into the string column and one into the memo, so both kinds of column are
  // covered.
  ASSERT_EQ(Append(Table(notes), 1, std::string(kMarkers[0]) + " plain", kMarkers[1]), 0) << Error();
  ASSERT_EQ(session_->StartTransaction(), 0) << Error();
  ASSERT_EQ(Append(Table(notes), 2, "other", kMarkers[2]), 0) << Error();
  ASSERT_EQ(session_->EndTransaction(true), 0) << Error();
  // Closing comes before the file search, so that what is written at the close is searched too.
  ASSERT_EQ(session_->CloseDatabase(), 0) << Error();

  for (const char* marker : kMarkers) EXPECT_EQ(FileHolding(dir_.Path(), marker), "") << marker;

  OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), GetParam()));
  notes = session_->OpenTableByName(u"Notes", u"secret", 15, true, false);
  ASSERT_GT(notes, 0) << Error();
  // Markers 0 and 1 are the title and body of record 1, marker 2 is the body of record 2.
  for (const auto& [word, recordNo] : {std::pair{kMarkers[0], 1}, {kMarkers[1], 1}, {kMarkers[2], 2}}) {
    TQlbFulltextResult result("", AnsiToWide(word), 2);
    ASSERT_EQ(Table(notes).FulltextSearch("", AnsiToWide(word), 1, result), 0) << Error();
    EXPECT_TRUE(result.Contains(recordNo)) << word;
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, FulltextProtectedTableTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

}  // namespace
}  // namespace qlb
