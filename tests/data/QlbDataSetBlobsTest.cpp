// The engine dataset's blob, memo and relation values over real engine
// tables of a real database component: the Blob header written, read and
// checked byte by byte in the engine, files named by a header inside and
// outside the database folder, write streams and their states, memos and
// wide memos through streams and the field texts, and relation values of
// two relation columns with their pairs checked in the relation tables.
//
// Keywords: 1 Word (String 20), 2 Id (RecordId shown as Word); records "-", red, green,
// blue with the ids 0 to 3 ("-" cannot be a partner: a Link of 0 is none).
// Posts: 1 Title (String 20, unique index ByTitle), 2 Tags and 3 Moods
// (Relation to Keywords, relation tables Tags and Moods), 4 Note (Memo),
// 5 Picture (Blob), 6 Text (WideMemo), 7 Id (RecordId); records "-" (id 0)
// and P1 (id 1).
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace {

using QlbEng::TQlbHandle;
using testing::DatabaseKind;
using testing::TempDir;

// Column numbers of Posts.
enum : int32_t { kTitle = 1, kTags, kMoods, kNote, kPicture, kText, kPostId };
// Record ids of Keywords.
enum : int32_t { kRed = 1, kGreen = 2, kBlue = 3 };

using TBytes = std::vector<uint8_t>;
using TPairs = std::vector<std::pair<int32_t, int32_t>>;

void CreateDatabase(const std::string& location) {
  testing::TSetupSession setup(location);
  TQlbLocalSession& local = setup.Local();
  TQlbServices& services = setup.Services();
  setup.CreateTable(u"Keywords", {{"Word", kColumnString, 20}, {"Id", kColumnRecordId, 0, 0, "Word"}});
  setup.CreateTable(u"Posts", {{"Title", kColumnString, 20},
                               {"Tags", kColumnRelation, 0, 0, "Keywords"},
                               {"Moods", kColumnRelation, 0, 0, "Keywords"},
                               {"Note", kColumnMemo},
                               {"Picture", kColumnBlob},
                               {"Text", kColumnWideMemo},
                               {"Id", kColumnRecordId}});
  for (const char16_t* name : {u"Tags.rel", u"Moods.rel"}) {
    setup.CreateTable(name, {{"O-Posts", kColumnLink, 0, 0, "Posts"}, {"R-Keywords", kColumnLink, 0, 0, "Keywords"}});
  }
  setup.AppendTexts(setup.OpenTable(u"Keywords"), {u"-", u"red", u"green", u"blue"});
  setup.AppendTexts(setup.OpenTable(u"Posts"), {u"-", u"P1"});
  const int16_t posts = local.OpenTableByName(u"Posts", u"", 15, false, false);
  ASSERT_GE(local.Relation(posts)->CreateIndex("ByTitle", "Title", nullptr, 0, true), 0) << services.GetErrorText();
}

// A dataset on Posts (the table component comes later).
class TBlobsDataSet : public testing::TTableDataSet {
 public:
  explicit TBlobsDataSet(TComponent* owner) : TTableDataSet(owner, "Posts", "BlobsTest") {}

  int32_t ActiveBlobSlot() { return BlobSlotOf(ActiveBuffer()); }
};

// Closes a cursor of the test on the way out.
struct TTestCursor {
  TQlbHandle Handle = 0;
  ~TTestCursor() {
    if (Handle > 0) QlbEng::CloseCursor(Handle);
  }
};

class BlobsTest : public ::testing::TestWithParam<DatabaseKind>, public testing::TShopDatabase {
 protected:
  void SetUp() override {
    UseShop(GetParam());
    CreateDatabase(location_);
    dataSet_.SetDatabaseName("Shop");
    dataSet_.SetName("Posts");
    dataSet_.Open();
    GotoTitle("P1");
  }
  void TearDown() override {
    dataSet_.Close();
    database_.Close();
  }

  TField& Field(int32_t fieldNo) { return *dataSet_.Fields().FieldByNumber(fieldNo); }
  TBlobField& Blob(int32_t fieldNo) { return dynamic_cast<TBlobField&>(Field(fieldNo)); }

  void GotoTitle(const std::string& title) {
    for (dataSet_.First(); !dataSet_.Eof(); dataSet_.Next()) {
      if (Field(kTitle).AsString() == title) return;
    }
    FAIL() << "no post " << title;
  }

  // A cursor of its own on a table of the dataset's session.
  TQlbHandle OpenOther(std::u16string_view table, TTestCursor& holder) {
    const TQlbResult relation = QlbEng::GetRelationHandle(database_.SessionHandle(), table);
    EXPECT_GT(relation, 0);
    const TQlbResult cursor = QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "Check");
    EXPECT_GT(cursor, 0);
    holder.Handle = static_cast<TQlbHandle>(cursor);
    return holder.Handle;
  }

  // The engine's bytes of a Posts column of the record.
  TBytes EngineBlob(int32_t recordNo, int32_t column) {
    TTestCursor cursor;
    OpenOther(u"Posts", cursor);
    EXPECT_EQ(QlbEng::GotoRecordId(cursor.Handle, recordNo), recordNo);
    TBytes bytes(64 * 1024);
    const int32_t length = QlbEng::GetBlobData(cursor.Handle, column, bytes);
    EXPECT_GE(length, 0);
    bytes.resize(static_cast<size_t>(std::max(length, 0)));
    return bytes;
  }

  // Stores the bytes in a Posts column through the engine, beside the
  // dataset, which then reads its records again.
  void PutEngineBlob(int32_t recordNo, int32_t column, const TBytes& bytes) {
    {
      TTestCursor cursor;
      OpenOther(u"Posts", cursor);
      ASSERT_EQ(QlbEng::GotoRecordId(cursor.Handle, recordNo), recordNo);
      ASSERT_EQ(QlbEng::BeginEdit(cursor.Handle), 0);
      ASSERT_EQ(QlbEng::PutBlobData(cursor.Handle, column, bytes), 0);
      ASSERT_EQ(QlbEng::PostEdit(cursor.Handle), 0);
    }
    dataSet_.Refresh();
  }

  // The (owner id, partner id) rows of a relation table, in order.
  TPairs Pairs(std::u16string_view table) {
    TTestCursor cursor;
    const TQlbHandle handle = OpenOther(table, cursor);
    TPairs pairs;
    std::vector<uint8_t> row(static_cast<size_t>(QlbEng::GetRecordSize(handle)));
    std::array<TQlbColumnInfo, 2> columns;
    EXPECT_EQ(QlbEng::GetFieldDesc(handle, 1, columns[0]), 0);
    EXPECT_EQ(QlbEng::GetFieldDesc(handle, 2, columns[1]), 0);
    const int32_t level = QlbEng::GetTableLevel(handle);
    for (int32_t r = QlbEng::GotoFirst(handle); r > 0; r = QlbEng::Skip(handle, 1) >= 0 ? 1 : 0) {
      EXPECT_EQ(QlbEng::GetRecordBuffer(handle, row), 0);
      std::array<int32_t, 2> ids{};
      for (size_t c = 0; c < 2; ++c) {
        ReadColumnLink(row.data(), columns[c].RecordOffset, columns[c].Size, ids[c], level, true);
      }
      pairs.emplace_back(ids[0], ids[1]);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }

  void Reopen() {
    dataSet_.Close();
    dataSet_.Open();
  }

  // The folder that linked files are found in: a single-file database's is
  // the one holding it.
  std::string Folder() const { return GetParam() == DatabaseKind::kDirectory ? location_ : dir_.Path(); }

  // Beside the database folder, not in it.
  TempDir outside_;
  TBlobsDataSet dataSet_{nullptr};
};

// ---------------------------------------------------------------------------
// The Blob header

TEST_P(BlobsTest, ABlobWrittenThroughTheStreamStartsWithTheZeroHeaderWord) {
  dataSet_.Edit();
  {
    std::unique_ptr<TvrStream> stream = dataSet_.CreateBlobStream(&Field(kPicture), bmWrite);
    const TBytes data = {0x10, 0x20, 0x30};
    EXPECT_EQ(stream->Write(data.data(), 3), 3);
  }
  EXPECT_TRUE(dataSet_.Modified());
  dataSet_.Post();
  // Header word 0 (format 0, inline), then the data.
  EXPECT_EQ(EngineBlob(2, kPicture), (TBytes{0x00, 0x00, 0x10, 0x20, 0x30}));
  Reopen();
  GotoTitle("P1");
  EXPECT_EQ(Blob(kPicture).AsBytes(), (TBytes{0x10, 0x20, 0x30}));
  std::unique_ptr<TvrStream> stream = dataSet_.CreateBlobStream(&Field(kPicture), bmRead);
  auto& blob = dynamic_cast<TQlbBlobStream&>(*stream);
  EXPECT_EQ(blob.HeaderSize(), 2);
  EXPECT_EQ(blob.Format(), 0);
  EXPECT_TRUE(blob.Inline());
  EXPECT_EQ(stream->GetSize(), 3);
  EXPECT_EQ(stream->GetPosition(), 0);
}

TEST_P(BlobsTest, AHandBuiltHeaderGivesFormatAndData) {
  // W = 4: inline (even), format 2; the data follows at 2.
  PutEngineBlob(2, kPicture, {0x04, 0x00, 'a', 'b', 'c', 'd'});
  GotoTitle("P1");
  std::unique_ptr<TvrStream> stream = dataSet_.CreateBlobStream(&Field(kPicture), bmRead);
  auto& blob = dynamic_cast<TQlbBlobStream&>(*stream);
  EXPECT_EQ(blob.Format(), 2);
  EXPECT_TRUE(blob.Inline());
  EXPECT_EQ(stream->GetSize(), 4);
  std::array<char, 8> text{};
  EXPECT_EQ(stream->Read(text.data(), 8), 4);
  EXPECT_STREQ(text.data(), "abcd");
  EXPECT_EQ(stream->Seek(1, TvrStream::soBeginning), 1);
  EXPECT_EQ(stream->Read(text.data(), 2), 2);
  EXPECT_EQ(std::string(text.data(), 2), "bc");
  EXPECT_EQ(stream->Seek(-1, TvrStream::soEnd), 3);
  // A Memo has no header: all its bytes are the value.
  PutEngineBlob(2, kNote, {0x04, 0x01, 'x'});
  GotoTitle("P1");
  EXPECT_EQ(Field(kNote).AsString(), "\x04\x01x");
}

TEST_P(BlobsTest, WritingThreeBytesAtTheStartCutsALongerValue) {
  const TBytes ten = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  PutEngineBlob(2, kPicture, ten);
  GotoTitle("P1");
  dataSet_.Edit();
  {
    std::unique_ptr<TvrStream> stream = dataSet_.CreateBlobStream(&Field(kPicture), bmReadWrite);
    // A write stream starts from an empty value.
    EXPECT_EQ(stream->GetSize(), 0);
    const TBytes three = {7, 7, 7};
    EXPECT_EQ(stream->Write(three.data(), 3), 3);
  }
  dataSet_.Post();
  EXPECT_EQ(EngineBlob(2, kPicture), (TBytes{0, 0, 7, 7, 7}));
}

TEST_P(BlobsTest, ClearingABlobStoresTheEmptyValue) {
  PutEngineBlob(2, kNote, {'o', 'l', 'd'});
  GotoTitle("P1");
  dataSet_.Edit();
  Blob(kNote).Clear();
  dataSet_.Post();
  EXPECT_TRUE(EngineBlob(2, kNote).empty());
}

// ---------------------------------------------------------------------------
// Files named by the header

// A Blob value naming a file: header word 1, the name's length, the name.
TBytes LinkedValue(const std::string& name) {
  TBytes value(4 + name.size());
  TvrMemory::PutWord(value.data(), 0, 1);
  TvrMemory::PutWord(value.data(), 2, static_cast<uint16_t>(name.size()));
  std::copy(name.begin(), name.end(), value.begin() + 4);
  return value;
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary);
  file << contents;
}

TEST_P(BlobsTest, ALinkedFileInsideTheDatabaseFolderIsRead) {
  std::filesystem::create_directories(Folder() + "/pics");
  WriteFile(Folder() + "/pics/cat.bin", "meow");
  const TBytes header = LinkedValue("pics\\cat.bin");
  PutEngineBlob(2, kPicture, header);
  GotoTitle("P1");
  std::unique_ptr<TvrStream> stream = dataSet_.CreateBlobStream(&Field(kPicture), bmRead);
  auto& blob = dynamic_cast<TQlbBlobStream&>(*stream);
  EXPECT_FALSE(blob.Inline());
  EXPECT_EQ(blob.Format(), 1);
  EXPECT_EQ(blob.HeaderSize(), static_cast<int64_t>(header.size()));
  EXPECT_EQ(Blob(kPicture).AsString(), "meow");
}

TEST_P(BlobsTest, AMissingOrEscapingLinkedFileReadsEmpty) {
  WriteFile(outside_.File("outside.bin"), "secret");
  std::filesystem::create_directories(outside_.File("elsewhere"));
  WriteFile(outside_.File("elsewhere/deep.bin"), "secret");
  std::filesystem::create_symlink(outside_.File("outside.bin"), Folder() + "/link.bin");
  std::filesystem::create_symlink(outside_.File("elsewhere"), Folder() + "/sub");
  // The database folder's parent, written up from the folder.
  const std::string up = GetParam() == DatabaseKind::kDirectory ? "../../" : "../";
  const std::string outsideLeaf = std::filesystem::path(outside_.Path()).filename().string();
  const struct {
    const char* Case;
    std::string Name;
  } cases[] = {
      {"missing", "nothing.bin"},
      {"parent", up + outsideLeaf + "/outside.bin"},
      {"parent inside a name", "pics\\..\\" + up + outsideLeaf + "\\outside.bin"},
      {"absolute", outside_.File("outside.bin")},
      {"link to a file outside", "link.bin"},
      {"folder link leading outside", "sub/deep.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    PutEngineBlob(2, kPicture, LinkedValue(c.Name));
    GotoTitle("P1");
    EXPECT_EQ(Blob(kPicture).BlobSize(), 0);
    EXPECT_EQ(Blob(kPicture).AsString(), "");
  }
}

// ---------------------------------------------------------------------------
// Stream states

TEST_P(BlobsTest, AWriteStreamNeedsTheEditOrInsertState) {
  for (TBlobStreamMode mode : {bmWrite, bmReadWrite}) {
    try {
      dataSet_.CreateBlobStream(&Field(kNote), mode);
      ADD_FAILURE() << "a write stream opened in browse state";
    } catch (const EDatabaseError& error) {
      EXPECT_NE(std::string(error.what()).find("Dataset not in edit or insert mode"), std::string::npos)
          << error.what();
    }
  }
  // Reading is fine in browse state.
  EXPECT_NE(dataSet_.CreateBlobStream(&Field(kNote), bmRead), nullptr);
}

TEST_P(BlobsTest, AWriteStreamOnAReadOnlyFieldRaises) {
  Field(kNote).SetReadOnly(true);
  dataSet_.Edit();
  try {
    dataSet_.CreateBlobStream(&Field(kNote), bmWrite);
    ADD_FAILURE() << "a write stream opened on a read-only field";
  } catch (const EDatabaseError& error) {
    EXPECT_NE(std::string(error.what()).find("Field 'Note' cannot be modified"), std::string::npos) << error.what();
  }
  dataSet_.Cancel();
}

TEST_P(BlobsTest, AStreamThatWroteTellsTheFieldsWatchers) {
  int32_t changes = 0;
  Field(kNote).OnChange = [&](TField&) { ++changes; };
  dataSet_.Edit();
  { dataSet_.CreateBlobStream(&Field(kNote), bmWrite); }
  EXPECT_EQ(changes, 0);
  Blob(kNote).SetAsString("x");
  EXPECT_EQ(changes, 1);
  dataSet_.Cancel();
}

// ---------------------------------------------------------------------------
// Memos and wide memos

TEST_P(BlobsTest, MemoAndWideMemoGoThroughStreamsAndTheFieldTexts) {
  const std::u16string wide = u"Gr\u00FC\u00DFe \u4E16\u754C";
  dataSet_.Edit();
  Field(kNote).SetAsString("a memo");
  Field(kText).SetAsWideString(wide);
  // The edit shows what was written before it is posted.
  EXPECT_EQ(Field(kNote).AsString(), "a memo");
  EXPECT_EQ(Field(kText).AsWideString(), wide);
  dataSet_.Post();
  EXPECT_EQ(EngineBlob(2, kNote), (TBytes{'a', ' ', 'm', 'e', 'm', 'o'}));
  Reopen();
  GotoTitle("P1");
  EXPECT_EQ(Field(kNote).AsString(), "a memo");
  EXPECT_EQ(Field(kText).AsWideString(), wide);
  // The wide memo's stream holds its UTF-16 units, low byte first.
  std::unique_ptr<TvrStream> stream = dataSet_.CreateBlobStream(&Field(kText), bmRead);
  EXPECT_EQ(stream->GetSize(), static_cast<int64_t>(wide.size() * 2));
  std::array<uint8_t, 4> first{};
  EXPECT_EQ(stream->Read(first.data(), 4), 4);
  EXPECT_EQ(first, (std::array<uint8_t, 4>{'G', 0, 'r', 0}));
}

TEST_P(BlobsTest, ABlobsWideTextTakesAnOddLastByteAsAUnit) {
  PutEngineBlob(2, kPicture, {0, 0, 'A', 0, 'B'});
  GotoTitle("P1");
  EXPECT_EQ(Field(kPicture).AsWideString(), u"AB");
  dataSet_.Edit();
  Field(kPicture).SetAsWideString(u"\u00E9t\u00E9");
  dataSet_.Post();
  EXPECT_EQ(EngineBlob(2, kPicture), (TBytes{0, 0, 0xE9, 0, 't', 0, 0xE9, 0}));
}

TEST_P(BlobsTest, MemosAroundTheFirstReadSizeAreReadWhole) {
  for (size_t length : {size_t{4096}, size_t{4097}, size_t{20000}}) {
    SCOPED_TRACE(length);
    std::string text(length, 'm');
    text.back() = 'z';
    std::u16string wide(length, u'w');
    wide.back() = u'\u20AC';
    dataSet_.Edit();
    Field(kNote).SetAsString(text);
    Field(kText).SetAsWideString(wide);
    dataSet_.Post();
    Reopen();
    GotoTitle("P1");
    EXPECT_EQ(Field(kNote).AsString(), text);
    EXPECT_EQ(Field(kText).AsWideString(), wide);
  }
}

TEST_P(BlobsTest, AnInsertedRecordsBlobsAreStored) {
  dataSet_.Append();
  EXPECT_EQ(Field(kNote).AsString(), "");
  Field(kTitle).SetAsString("P2");
  Field(kNote).SetAsString("new note");
  dataSet_.Post();
  EXPECT_EQ(EngineBlob(3, kNote), (TBytes{'n', 'e', 'w', ' ', 'n', 'o', 't', 'e'}));
  EXPECT_EQ(Field(kNote).AsString(), "new note");
}

TEST_P(BlobsTest, EveryBufferOfALongRingKeepsItsOwnValues) {
  // More buffers than the cache's first slots, each read where it stands.
  constexpr int32_t kAdded = 130;
  for (int32_t n = 0; n < kAdded; ++n) {
    dataSet_.Append();
    Field(kTitle).SetAsString("Q" + std::to_string(n));
    Field(kNote).SetAsString("note " + std::to_string(n));
    dataSet_.Post();
  }
  Reopen();
  dataSet_.SetBufferCount(kAdded + 2);
  dataSet_.First();
  ASSERT_EQ(dataSet_.RingRecordCount(), kAdded + 2);
  for (int32_t pass = 0; pass < 2; ++pass) {
    for (int32_t i = 2; i < kAdded + 2; ++i) {
      const int32_t old = dataSet_.SetActiveRecordIndex(i);
      EXPECT_EQ(Field(kNote).AsString(), "note " + std::to_string(i - 2));
      EXPECT_GE(dataSet_.ActiveBlobSlot(), 0);
      dataSet_.SetActiveRecordIndex(old);
    }
    if (pass > 0) break;
    // The buffers read their values once: a change beside the dataset
    // shows only after the buffers are filled again.
    TTestCursor other;
    OpenOther(u"Posts", other);
    ASSERT_EQ(QlbEng::GotoRecordId(other.Handle, 3), 3);
    ASSERT_EQ(QlbEng::BeginEdit(other.Handle), 0);
    const TBytes changed = {'n', 'e', 'w'};
    ASSERT_EQ(QlbEng::PutBlobData(other.Handle, kNote, changed), 0);
    ASSERT_EQ(QlbEng::PostEdit(other.Handle), 0);
  }
  dataSet_.Refresh();
  dataSet_.First();
  dataSet_.MoveBy(2);
  EXPECT_EQ(Field(kNote).AsString(), "new");
}

// ---------------------------------------------------------------------------
// Relation values

TEST_P(BlobsTest, TwoRelationColumnsRoundTripUnderTheirOwnTables) {
  EXPECT_EQ(Field(kTags).AsString(), "");
  dataSet_.Edit();
  Field(kTags).SetAsString("red/blue");
  Field(kMoods).SetAsString(" green ");
  EXPECT_EQ(Field(kTags).AsString(), "red/blue");
  dataSet_.Post();
  EXPECT_EQ(Pairs(u"Tags"), (TPairs{{1, kRed}, {1, kBlue}}));
  EXPECT_EQ(Pairs(u"Moods"), (TPairs{{1, kGreen}}));
  Reopen();
  GotoTitle("P1");
  EXPECT_EQ(Field(kTags).AsString(), "red/blue");
  EXPECT_EQ(Field(kMoods).AsString(), "green");
  EXPECT_EQ(Field(kTitle).AsString(), "P1");

  // A change replaces, removes and keeps pairs.
  dataSet_.Edit();
  Field(kTags).SetAsString("green");
  Field(kMoods).SetAsString("");
  dataSet_.Post();
  EXPECT_EQ(Pairs(u"Tags"), (TPairs{{1, kGreen}}));
  EXPECT_EQ(Pairs(u"Moods"), TPairs{});
  Reopen();
  GotoTitle("P1");
  EXPECT_EQ(Field(kTags).AsString(), "green");
  EXPECT_TRUE(Field(kMoods).IsNull());
}

TEST_P(BlobsTest, AnInsertsPairsGoUnderTheIdThePostGave) {
  dataSet_.Append();
  Field(kTitle).SetAsString("P2");
  Field(kTags).SetAsString("blue/red");
  dataSet_.Post();
  EXPECT_EQ(Pairs(u"Tags"), (TPairs{{2, kRed}, {2, kBlue}}));
  EXPECT_EQ(Pairs(u"Moods"), TPairs{});
  Reopen();
  GotoTitle("P2");
  EXPECT_EQ(Field(kTags).AsString(), "blue/red");
}

TEST_P(BlobsTest, AnUnknownPartnerIsLeftOutOrResolvedByTheHandler) {
  dataSet_.Edit();
  Field(kTags).SetAsString("red/purple");
  EXPECT_EQ(Field(kTags).AsString(), "red");
  int32_t asked = 0;
  dataSet_.OnResolveLink = [&](TComponent*, int32_t fieldNo, const std::u16string& text, int32_t& id, bool& cancel) {
    ++asked;
    EXPECT_EQ(fieldNo, kTags);
    EXPECT_EQ(text, u"purple");
    id = kBlue;
    cancel = false;
  };
  Field(kTags).SetAsString("red/purple");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Field(kTags).AsString(), "red/blue");
  dataSet_.Post();
  EXPECT_EQ(Pairs(u"Tags"), (TPairs{{1, kRed}, {1, kBlue}}));
}

TEST_P(BlobsTest, AFailedPostLeavesTheRelationTablesUnchanged) {
  dataSet_.Edit();
  Field(kTags).SetAsString("red");
  dataSet_.Post();
  const TPairs before = Pairs(u"Tags");

  // "P1" again breaks the unique index ByTitle.
  dataSet_.Append();
  Field(kTitle).SetAsString("P1");
  Field(kTags).SetAsString("green/blue");
  Field(kMoods).SetAsString("red");
  EXPECT_THROW(dataSet_.Post(), EQuillbaseError);
  EXPECT_EQ(dataSet_.State(), dsInsert);
  EXPECT_EQ(Pairs(u"Tags"), before);
  EXPECT_EQ(Pairs(u"Moods"), TPairs{});
  dataSet_.Cancel();

  // An edit that fails likewise.
  GotoTitle("-");
  dataSet_.Edit();
  Field(kTitle).SetAsString("P1");
  Field(kTags).SetAsString("blue");
  EXPECT_THROW(dataSet_.Post(), EQuillbaseError);
  EXPECT_EQ(Pairs(u"Tags"), before);
  dataSet_.Cancel();
}

INSTANTIATE_TEST_SUITE_P(Kinds, BlobsTest, ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace
}  // namespace qlb::data
