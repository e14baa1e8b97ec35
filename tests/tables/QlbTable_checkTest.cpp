// Verification of the engine table: files damaged by hand at named offsets
// give exactly their report rows, sound tables give none, and a report that
// refuses an append ends the check with that failure.
#include "tables/QlbTable.h"

#include <filesystem>
#include <fstream>
#include <ostream>

#include "TableTestSupport.h"
#include "foundation/vrMemory.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// One problem as the report holds it.
struct Row {
  std::string Table;
  int Kind = 0;
  std::string Object;
  int Severity = 0;
  std::string Message;
  friend bool operator==(const Row&, const Row&) = default;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << r.Table << ", " << r.Kind << ", " << r.Object << ", " << r.Severity << ", \"" << r.Message << "\"}";
}

// The caller's report relation: the five columns in memory. FailAppendAt
// makes that append (counted from 1) fail.
class ReportRelation : public MemoryRelation {
 public:
  explicit ReportRelation(TQlbServices* services)
      : MemoryRelation(services, "Report", 5,
                       {{"TableName", kColumnString, 40},
                        {"Kind", kColumnByte},
                        {"Object", kColumnString, 40},
                        {"Severity", kColumnByte},
                        {"Message", kColumnString, 80}}) {
    Open(0x000F);
  }

  int32_t FailAppendAt = 0;
  int32_t Appends = 0;

  TQlbResult AppendRecord(uint8_t* record, int32_t& recordNo, const TQlbPendingBlobs* pending) override {
    if (++Appends == FailAppendAt) return -kMsgTableWriteDenied;
    return MemoryRelation::AppendRecord(record, recordNo, pending);
  }

  std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (std::vector<uint8_t>& record : Records()) {
      Row row;
      uint8_t kind = 0;
      uint8_t severity = 0;
      GetStringColumn(record.data(), 1, row.Table);
      GetByteColumn(record.data(), 2, kind);
      GetStringColumn(record.data(), 3, row.Object);
      GetByteColumn(record.data(), 4, severity);
      GetStringColumn(record.data(), 5, row.Message);
      row.Kind = kind;
      row.Severity = severity;
      rows.push_back(row);
    }
    return rows;
  }
};

// Overwrites bytes of a closed file in place.
void Poke(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(f.is_open()) << path;
  f.seekp(offset);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> Peek(const std::string& path, int64_t offset, size_t count) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes(count);
  f.seekg(offset);
  f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  return bytes;
}

void PokeInteger(const std::string& path, int64_t offset, int32_t value) {
  std::vector<uint8_t> bytes(4);
  TvrMemory::PutInteger(bytes.data(), 0, value);
  Poke(path, offset, bytes);
}

void PokeWord(const std::string& path, int64_t offset, uint16_t value) {
  std::vector<uint8_t> bytes(2);
  TvrMemory::PutWord(bytes.data(), 0, value);
  Poke(path, offset, bytes);
}

constexpr int32_t kMemoBlock = TQlbMemoFile::kMemoBlockSize;

// Where an index's nodes lie (from level 4: 4-byte child words).
struct IndexShape {
  std::string FileName;
  int64_t NodeSize = 0;
  int64_t EntrySize = 0;
  int32_t Height = 0;
  int32_t Keys = 0;
  // Node offsets: 0 first child, 4 entry count (u16), 6 entries (child, key).
  int64_t CountAt(int32_t node) const { return node * NodeSize + 4; }
  int64_t KeyAt(int32_t node, int32_t entry) const { return node * NodeSize + 6 + (entry - 1) * EntrySize + 4; }
};

// Public: the tables of cases damage through a reference to the fixture.
class TableCheckTest : public ::testing::Test {
 public:
  std::string Path(const std::string& leaf) const { return dir.Path() + "/" + leaf; }

  // The items table with its user indexes, `count` items and their memos.
  void MakeItems(int32_t count) {
    session.Create(Path("Items.dat"), 5, ItemColumns());
    table = session.Open(Path("Items.dat"));
    AddIndex("ByName", "Name", false);
    AddIndex("ByCode", "Code", true);
    for (int32_t i = 1; i <= count; ++i) ASSERT_EQ(Items(*table).Append(Item(i)), 0);
  }

  void AddIndex(const std::string& name, const std::string& description, bool unique) {
    ASSERT_GE(table->TQlbRelation::CreateIndex(name, description, nullptr, 0, unique), 0)
        << session.Services->GetErrorText();
    table->PublishChange();
  }

  IndexShape Shape(const std::string& indexName) {
    TQlbIndexFile* file = table->GetIndexFile(table->IndexNoByName(indexName));
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    TQlbBTree& tree = file->Tree();
    return {file->FileName, tree.NodeSize, tree.EntrySize, tree.Height, static_cast<int32_t>(file->KeyCount())};
  }

  // Where record n's column lies in the data file.
  int64_t ColumnAt(int32_t recordNo, int32_t column) {
    return table->DataFile()->HeaderSize() + int64_t{recordNo - 1} * table->GetRecordSize() +
           table->GetColumnOffset(column);
  }

  int32_t NoteBlock(int32_t recordNo) {
    std::vector<uint8_t> record = Items(*table).NewRecord();
    EXPECT_EQ(table->ReadRecord(recordNo, record.data()), 0);
    return table->GetColumnBlock(record.data(), kItemNote);
  }

  void SetNote(int32_t recordNo, const std::string& note) {
    ItemModel m = Items(*table).Read(recordNo);
    m.Note = note;
    ASSERT_EQ(Items(*table).Modify(recordNo, m), 0) << session.Services->GetErrorText();
  }

  void Close() {
    ASSERT_EQ(table->Close(), 0) << session.Services->GetErrorText();
    table.reset();
  }
  void Reopen() { table = session.Open(Path("Items.dat")); }

  std::vector<Row> Check() {
    ReportRelation report(session.Services.get());
    EXPECT_EQ(table->CheckIndex(report), 0) << session.Services->GetErrorText();
    return report.Rows();
  }

  static Row IndexRow(const std::string& index, int severity, const std::string& message) {
    return {"Items", 3, index, severity, message};
  }
  static Row MemoRow(int severity, const std::string& message) { return {"Items", 4, "Memo", severity, message}; }

  ShortLockWaits waits;
  TempDir dir;
  TableSession session{41};
  TablePtr table;
  // What a case's preparation hands to its damage: a block number and a
  // file offset.
  int32_t Block = 0;
  int64_t At = 0;
};

// ---------------------------------------------------------------------------
// Sound tables

TEST_F(TableCheckTest, SoundItemsTableWithFreedBlocksGivesNoRows) {
  MakeItems(1500);  // two levels of nodes in ByName
  // Memos of every shape, and freed blocks in the free list.
  SetNote(1, "");
  SetNote(2, std::string(252, 'x'));  // fills its block: a second one holds the end
  SetNote(3, std::string(1000, 'y'));
  ASSERT_EQ(table->DeleteRecord(4, 0), 0);
  SetNote(5, std::string(600, 'z'));
  SetNote(5, "short");
  ASSERT_GT(table->MemoFile()->FirstFree(), 0);
  ASSERT_LE(table->MemoFile()->FirstFree(), table->MemoFile()->LastBlock());
  ASSERT_GE(Shape("ByName").Height, 2);

  EXPECT_EQ(Check(), std::vector<Row>{});
  Close();
  Reopen();
  EXPECT_EQ(Check(), std::vector<Row>{});
}

class TableCheckLevelTest : public TableCheckTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(TableCheckLevelTest, SoundTableOfTheLevelGivesNoRows) {
  const int32_t level = GetParam();
  session.Create(Path("Parts.dat"), level,
                 {{"Name", kColumnString, 20}, {"Code", kColumnLongInt}, {"Note", kColumnMemo}});
  table = session.Open(Path("Parts.dat"));
  AddIndex("ByName", "Name", false);
  AddIndex("ByCode", "Code", true);
  ReportRelation empty(session.Services.get());
  EXPECT_EQ(table->CheckIndex(empty), 0);
  EXPECT_EQ(empty.Rows(), std::vector<Row>{});

  for (int32_t i = 1; i <= 120; ++i) {
    std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
    ASSERT_EQ(table->InitRecord(record.data()), 0);
    table->SetColumnFromText(record.data(), 1, false, "Part" + std::to_string(i % 9));
    table->SetColumnFromText(record.data(), 2, false, std::to_string(i));
    const TQlbPendingBlobs pending{{3, std::string(static_cast<size_t>(i % 4) * 200, 'n'), u""}};
    int32_t recordNo = 0;
    ASSERT_EQ(table->AppendRecord(record.data(), recordNo, &pending), 0) << session.Services->GetErrorText();
  }
  ASSERT_EQ(table->DeleteRecord(7, 0), 0);
  EXPECT_EQ(Check(), std::vector<Row>{});
}

INSTANTIATE_TEST_SUITE_P(Levels, TableCheckLevelTest, ::testing::Values(3, 4, 5));

TEST_F(TableCheckTest, TableWithoutMemoColumnsGivesNoMemoRows) {
  session.Create(Path("Plain.dat"), 5, {{"Name", kColumnString, 20}, {"Photo", kColumnBlob}});
  table = session.Open(Path("Plain.dat"));
  AddIndex("ByName", "Name", false);
  std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
  ASSERT_EQ(table->InitRecord(record.data()), 0);
  const TQlbPendingBlobs pending{{2, std::string(5000, 'b'), u""}};
  int32_t recordNo = 0;
  ASSERT_EQ(table->AppendRecord(record.data(), recordNo, &pending), 0);
  EXPECT_EQ(Check(), std::vector<Row>{});
}

// ---------------------------------------------------------------------------
// Damaged indexes

TEST_F(TableCheckTest, DamagedIndexesGiveTheirRows) {
  struct Case {
    const char* Name;
    std::function<void(TableCheckTest&, const IndexShape&)> Damage;
    std::vector<Row> Rows;
  };
  const std::vector<Case> cases = {
      {"key removed",
       [](TableCheckTest&, const IndexShape& s) {
         // The root leaf's entry count: the last of the ten keys is gone
         // (the owner area still counts ten, so the index opens as it is).
         PokeWord(s.FileName, s.CountAt(1), 9);
       },
       {IndexRow("ByCode", 2, "Index has wrong number of items"),
        IndexRow("ByCode", 1, "Index does not include all table records")}},
      {"empty root",
       [](TableCheckTest&, const IndexShape& s) { PokeWord(s.FileName, s.CountAt(1), 0); },
       {IndexRow("ByCode", 2, "Index has wrong number of items")}},
      {"two keys swapped",
       [](TableCheckTest&, const IndexShape& s) {
         // The keys (record number and code) of entries 3 and 4 of the root leaf.
         const auto keySize = static_cast<size_t>(s.EntrySize - 4);
         const std::vector<uint8_t> third = Peek(s.FileName, s.KeyAt(1, 3), keySize);
         const std::vector<uint8_t> fourth = Peek(s.FileName, s.KeyAt(1, 4), keySize);
         Poke(s.FileName, s.KeyAt(1, 3), fourth);
         Poke(s.FileName, s.KeyAt(1, 4), third);
       },
       {IndexRow("ByCode", 2, "Index has unordered sequence"), IndexRow("ByCode", 2, "Index is not correctly sorted"),
        IndexRow("ByCode", 1, "Index does not include all table records")}},
      {"a key beyond the records",
       [](TableCheckTest& t, const IndexShape&) {
         // The data file's record count (level 5, offset 7): record 10 is
         // cut off, its keys stay.
         PokeInteger(t.Path("Items.dat"), 7, 9);
       },
       // The memo chain of record 10 is held by nothing now.
       {MemoRow(1, "Unused block not in freelist"), IndexRow("ByName", 2, "Index has wrong number of items"),
        IndexRow("ByName", 2, "Index contains loop"),
        IndexRow("ByCode", 2, "Index has wrong number of items"), IndexRow("ByCode", 2, "Index contains loop")}},
      // Count and order right, a key wrong: what a change that skipped an
      // index leaves.
      {"a key of another record",
       [](TableCheckTest&, const IndexShape& s) {
         // Entry 3 (code 1003) names record 4, which entry 4 names rightly.
         PokeInteger(s.FileName, s.KeyAt(1, 3), 4);
       },
       {IndexRow("ByCode", 2, "Index holds a wrong key of record 4"),
        IndexRow("ByCode", 1, "Index misses the key of record 3")}},
      {"a key of no record",
       [](TableCheckTest&, const IndexShape& s) {
         PokeInteger(s.FileName, s.KeyAt(1, 3), 99);
         PokeInteger(s.FileName, s.KeyAt(1, 6), 77);
       },
       {IndexRow("ByCode", 2, "Index holds a key of no record: record 99 and 1 more"),
        IndexRow("ByCode", 1, "Index misses the key of record 3 and 1 more")}},
      {"a record changed under its keys",
       [](TableCheckTest& t, const IndexShape&) {
         // Record 5's name "Item5" becomes "Jtem5" in the data file alone.
         ASSERT_EQ(Peek(t.Path("Items.dat"), t.At, 5), (std::vector<uint8_t>{'I', 't', 'e', 'm', '5'}));
         Poke(t.Path("Items.dat"), t.At, {'J'});
       },
       {IndexRow("ByName", 2, "Index holds a wrong key of record 5")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directories(dir.Path());
    MakeItems(10);
    const IndexShape shape = Shape("ByCode");
    ASSERT_EQ(shape.Height, 1);
    ASSERT_EQ(shape.Keys, 10);
    At = ColumnAt(5, kItemName) + 1;  // after the length byte
    Close();
    c.Damage(*this, shape);
    Reopen();
    ASSERT_TRUE(table->IsOpen());
    EXPECT_EQ(Check(), c.Rows);
    Close();
  }
}

TEST_F(TableCheckTest, UnreadableIndexGivesOneRowWithTheErrorText) {
  MakeItems(10);
  const IndexShape shape = Shape("ByCode");
  const std::string leaf = shape.FileName.substr(shape.FileName.find_last_of("\\/") + 1);
  Close();
  Reopen();
  const int16_t slot = table->IndexNoByName("ByCode");
  // Not opened yet: the check's own open fails.
  session.Files->FailReadsOf = leaf;
  EXPECT_EQ(Check(), (std::vector<Row>{IndexRow("ByCode", 2, "Error while reading from file \"" + shape.FileName + "\"")}));
  session.Files->FailReadsOf.clear();
  EXPECT_FALSE(table->GetIndexFile(slot)->IsOpen());

  // Open, with none of its nodes read yet: the count fails.
  ASSERT_TRUE(table->IsIndexOpen(slot, true));
  table->GetIndexFile(slot)->Refresh();
  session.Files->FailReadsOf = leaf;
  EXPECT_EQ(Check(), (std::vector<Row>{IndexRow("ByCode", 2, "Error while reading from index \"ByCode\"")}));
  session.Files->FailReadsOf.clear();

  // The check marked nothing: the index is used as it is.
  EXPECT_EQ(Check(), std::vector<Row>{});
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableCheckTest, IndexTheRelationFoundDamagedGivesOneRow) {
  MakeItems(10);
  const IndexShape shape = Shape("ByCode");
  Close();
  // The owner area (from offset 30 of the header page): part 1's length
  // (offset 9 + 2) no longer adds up to the key size.
  PokeWord(shape.FileName, 30 + 9 + 2, 2);
  Reopen();
  const int16_t slot = table->IndexNoByName("ByCode");
  EXPECT_FALSE(table->IsIndexOpen(slot, true));
  EXPECT_EQ(Check(), (std::vector<Row>{IndexRow("ByCode", 2, "Index \"ByCode\" is corrupt and must be deleted")}));
}

// ---------------------------------------------------------------------------
// Damaged memo files

TEST_F(TableCheckTest, DamagedMemoFilesGiveTheirRows) {
  struct Case {
    const char* Name;
    std::function<void(TableCheckTest&)> Prepare;  // on the open table
    std::function<void(TableCheckTest&, int32_t)> Damage;  // on the closed files, given a block
    std::vector<Row> Rows;
  };
  const std::vector<Case> cases = {
      {"chain shared by two records", [](TableCheckTest& t) { t.Block = t.NoteBlock(1); },
       [](TableCheckTest& t, int32_t block) {
         // Record 2's Note block number: record 1's chain.
         PokeInteger(t.Path("Items.dat"), t.At, block);
       },
       {MemoRow(2, "Record 2, field Note - Block is used twice.")}},
      {"chain running into the free list",
       [](TableCheckTest& t) {
         t.SetNote(1, std::string(300, 'a'));  // two blocks
         t.SetNote(2, "");                     // record 2's block goes to the free list
         t.Block = t.table->MemoFile()->FirstFree();
         t.At = int64_t{t.NoteBlock(1)} * kMemoBlock;
       },
       [](TableCheckTest& t, int32_t block) {
         // The next word of record 1's first Note block: the free block.
         PokeInteger(t.Path("Items.mmo"), t.At, block);
       },
       {MemoRow(2, "Record 1, field Note - Chain contains unused block.")}},
      {"free list in a cycle",
       [](TableCheckTest& t) {
         t.SetNote(2, std::string(300, 'b'));
         t.SetNote(2, "");  // two blocks freed: first -> second -> end
         const int32_t first = t.table->MemoFile()->FirstFree();
         t.Block = first;
         std::vector<uint8_t> block(kMemoBlock);
         t.table->MemoFile()->ReadBlock(first, block.data());
         t.At = int64_t{TvrMemory::GetInteger(block.data(), 0)} * kMemoBlock;
       },
       [](TableCheckTest& t, int32_t block) {
         // The second free block's next word: back to the first.
         PokeInteger(t.Path("Items.mmo"), t.At, block);
       },
       {MemoRow(1, "Freelist contains cycles")}},
      {"block outside the file",
       [](TableCheckTest& t) { t.Block = t.table->MemoFile()->LastBlock() + 2; },
       [](TableCheckTest& t, int32_t block) {
         // Record 2's Note block number.
         PokeInteger(t.Path("Items.dat"), t.At, block);
       },
       {MemoRow(2, "Record 2, field Note - Invalid block in chain.")}},
      {"free list lost",
       [](TableCheckTest& t) {
         t.SetNote(2, "");
         t.Block = t.table->MemoFile()->LastBlock() + 1;
         t.At = 0;
       },
       [](TableCheckTest& t, int32_t block) {
         // The header's first free block: none free.
         PokeInteger(t.Path("Items.mmo"), t.At, block);
       },
       {MemoRow(1, "Unused block not in freelist")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directories(dir.Path());
    MakeItems(3);
    At = ColumnAt(2, kItemNote);
    c.Prepare(*this);
    Close();
    c.Damage(*this, Block);
    Reopen();
    ASSERT_TRUE(table->IsOpen());
    EXPECT_FALSE(table->MemoFile()->IsDamaged());
    EXPECT_EQ(Check(), c.Rows);
    Close();
  }
}

TEST_F(TableCheckTest, UnreadableMemoFileGivesAReadError) {
  MakeItems(3);
  SetNote(1, std::string(200'000, 'm'));  // blocks well beyond the header's page of the cache
  // Only the header stays cached: the blocks have to be read.
  ASSERT_EQ(table->Flush(false), 0);
  table->MemoFile()->Refresh();
  session.Files->FailReadsOf = "Items.mmo";
  const std::vector<Row> rows = Check();
  session.Files->FailReadsOf.clear();
  EXPECT_EQ(rows, std::vector<Row>{MemoRow(2, "Read error")});
}

TEST_F(TableCheckTest, MemoCheckAloneFindsWithoutAReport) {
  MakeItems(3);
  At = ColumnAt(2, kItemNote);
  const int32_t shared = NoteBlock(1);
  Close();
  PokeInteger(Path("Items.dat"), At, shared);  // record 2's Note block number: record 1's chain
  Reopen();
  EXPECT_EQ(table->CheckMemoFile(nullptr), 0);
  ReportRelation report(session.Services.get());
  EXPECT_EQ(table->CheckMemoFile(&report), 0);
  EXPECT_EQ(report.Rows(), std::vector<Row>{MemoRow(2, "Record 2, field Note - Block is used twice.")});
}

// ---------------------------------------------------------------------------
// The report

TEST_F(TableCheckTest, ReportThatRefusesAnAppendEndsTheCheck) {
  MakeItems(10);
  const IndexShape shape = Shape("ByCode");
  At = ColumnAt(2, kItemNote);
  const int32_t shared = NoteBlock(1);
  Close();
  PokeWord(shape.FileName, shape.CountAt(1), 9);  // the root leaf's entry count
  PokeInteger(Path("Items.dat"), At, shared);     // record 2's Note block number
  Reopen();
  // Three rows are due: one of the memo file, two of the index.
  for (int32_t failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    ReportRelation report(session.Services.get());
    report.FailAppendAt = failing;
    EXPECT_EQ(table->CheckIndex(report), -kMsgTableWriteDenied);
    EXPECT_EQ(report.Rows().size(), static_cast<size_t>(failing - 1));
    EXPECT_EQ(table->GetReadLockCount(), 0);
  }
  ReportRelation report(session.Services.get());
  EXPECT_EQ(table->CheckIndex(report), 0);
  EXPECT_EQ(report.Rows().size(), 3u);
}

// A report whose append raises an engine error, as a failing calculation of
// a stored report could.
class RaisingReport : public ReportRelation {
 public:
  using ReportRelation::ReportRelation;
  TQlbResult AppendRecord(uint8_t*, int32_t&, const TQlbPendingBlobs*) override {
    RaiseEngineError(kMsgTableWriteDenied, u"Report");
  }
};

TEST_F(TableCheckTest, EngineErrorOfTheReportPassesThroughAndReleasesTheLock) {
  MakeItems(3);
  At = ColumnAt(2, kItemNote);
  const int32_t shared = NoteBlock(1);
  Close();
  PokeInteger(Path("Items.dat"), At, shared);  // record 2's Note block number: record 1's chain
  Reopen();
  RaisingReport report(session.Services.get());
  EXPECT_EQ(RaisedError([&] { table->CheckIndex(report); }), kMsgTableWriteDenied);
  EXPECT_EQ(table->GetReadLockCount(), 0);
  EXPECT_EQ(table->GetMutexEntryCount(), 0);
}

TEST_F(TableCheckTest, ReadLockThatCannotBeHadEndsTheCheckBeforeAnything) {
  MakeItems(3);
  At = ColumnAt(2, kItemNote);
  const int32_t shared = NoteBlock(1);
  Close();
  PokeInteger(Path("Items.dat"), At, shared);  // record 2's Note block number: record 1's chain
  Reopen();
  table->AdjustOsLock();
  TQlbLockFile other(*session.Services->SideFileSystem());
  other.OwnerId = 777;
  other.UserName = "Other";
  other.Open(table->SideFileBaseName(), false);
  ASSERT_TRUE(other.RaiseLevel(0, 2, false));
  {
    ImpatientLockWaits impatient;
    ReportRelation report(session.Services.get());
    const TQlbResult result = table->CheckIndex(report);
    EXPECT_EQ(result, -kMsgTableLocked);
    EXPECT_EQ(session.Services->ErrorCode(), result);
    EXPECT_EQ(report.Rows(), std::vector<Row>{});
    EXPECT_EQ(table->GetReadLockCount(), 0);
  }
  other.LowerLevel(2, 0);
  other.Close();
  EXPECT_EQ(Check(), std::vector<Row>{MemoRow(2, "Record 2, field Note - Block is used twice.")});
}

TEST_F(TableCheckTest, ValuesAreWrittenWithTheReportColumnsLayout) {
  MakeItems(10);
  const IndexShape shape = Shape("ByCode");
  Close();
  PokeWord(shape.FileName, shape.CountAt(1), 0);  // the root leaf's entry count
  Reopen();
  // A stored report table whose text columns take NULL: each value is
  // written with its null-indicator byte set to present.
  session.Create(Path("Problems.dat"), 5,
                 {{"TableName", kColumnString, 20, kNullable},
                  {"Kind", kColumnByte, 0, kNullable},
                  {"Object", kColumnString, 20, kNullable},
                  {"Severity", kColumnByte, 0, kNullable},
                  {"Message", kColumnString, 60, kNullable}});
  TablePtr report = session.Open(Path("Problems.dat"));
  ASSERT_EQ(table->CheckIndex(*report), 0);
  ASSERT_EQ(report->GetRecordCount(), 1);
  std::vector<uint8_t> record(static_cast<size_t>(report->GetRecordSize()) + 1);
  ASSERT_EQ(report->ReadRecord(1, record.data()), 0);
  std::string text;
  uint8_t byte = 0;
  EXPECT_TRUE(report->GetStringColumn(record.data(), 1, text));
  EXPECT_EQ(text, "Items");
  EXPECT_TRUE(report->GetByteColumn(record.data(), 2, byte));
  EXPECT_EQ(byte, 3);
  EXPECT_TRUE(report->GetStringColumn(record.data(), 3, text));
  EXPECT_EQ(text, "ByCode");
  EXPECT_TRUE(report->GetByteColumn(record.data(), 4, byte));
  EXPECT_EQ(byte, 2);
  EXPECT_TRUE(report->GetStringColumn(record.data(), 5, text));
  EXPECT_EQ(text, "Index has wrong number of items");
}

TEST_F(TableCheckTest, CheckChangesNothing) {
  MakeItems(10);
  SetNote(3, "");
  const std::vector<ItemModel> before = Items(*table).ReadAll();
  const int32_t firstFree = table->MemoFile()->FirstFree();
  ReportRelation report(session.Services.get());
  ASSERT_EQ(table->CheckIndex(report), 0);
  EXPECT_EQ(report.Rows(), std::vector<Row>{});
  EXPECT_EQ(Items(*table).ReadAll(), before);
  EXPECT_EQ(table->MemoFile()->FirstFree(), firstFree);
  EXPECT_TRUE(IndexesMatchData(*table));
  EXPECT_EQ(table->GetReadLockCount(), 0);
}

}  // namespace
}  // namespace qlb
