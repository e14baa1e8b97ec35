// Record operations of the engine table against a plain model: appends,
// changes and deletes with user and unique indexes, memo, blob and wide memo
// values; integrity checks; the RecordId counter; and failures half way
// through a change, which must leave the table as it was.
#include "tables/QlbTable.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>

#include "TableTestSupport.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Two fixtures drive the engine table through real files in a temporary folder. The first builds
// an item table with three indexes, and its helpers turn an ItemModel into a record buffer with
// its memo and blob values, so that a test compares whole items read back with the items it wrote.
// Failures are injected by file name through session.Files, after a flush and the dropping of
// cached data, so that the next access has to go to the file. The second fixture registers small
// condition and calculation classes as the SQL kind of the default engine, builds a table with
// calculated columns and perhaps a check, and unregisters the classes at the end.
enum : int32_t { kId = kItemId, kName, kQty, kCode, kNote, kPhoto, kRemark };

class TableRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Path() + "/Items.dat";
    session.Create(path, 5, ItemColumns());
    table = session.Open(path);
    // The last argument separates the three indexes: only ByCode is unique. Equal names are
    // accepted, while a second record with the same Code is refused with -30.
    ASSERT_GE(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
    ASSERT_GE(table->CreateIndex("ByQty", "Qty", nullptr, 0, false), 0);
    ASSERT_GE(table->CreateIndex("ByCode", "Code", nullptr, 0, true), 0);
  }

  std::vector<uint8_t> NewRecord() { return Items(*table).NewRecord(); }
  void Fill(std::vector<uint8_t>& record, const ItemModel& m) { Items(*table).Fill(record, m); }
  static TQlbPendingBlobs Values(const ItemModel& m) { return Items::Values(m); }
  TQlbResult Append(const ItemModel& m, int32_t* recordNo = nullptr) { return Items(*table).Append(m, recordNo); }
  TQlbResult Modify(int32_t recordNo, const ItemModel& m, bool values = true) {
    return Items(*table).Modify(recordNo, m, values);
  }
  ItemModel Read(int32_t recordNo) { return Items(*table).Read(recordNo); }
  std::vector<ItemModel> ReadItems() { return Items(*table).ReadAll(); }

  int16_t Slot(const char* name) { return table->IndexNoByName(name); }

  // Members are destroyed in reverse order: the table goes before the session that opened it, and
  // the session before the folder that holds its files. Keep this order when adding members.
  ShortLockWaits waits;
  TempDir dir;
  TableSession session{31};
  std::string path;
  TablePtr table;
};

TEST_F(TableRecordsTest, RandomChangesMatchAPlainModel) {
  // The seed is fixed and the generator's sequence is laid down by the standard, so a failing step
  // comes back at the same number on the next run.
  std::mt19937 random(20240613);
  std::vector<ItemModel> model;
  int32_t next = 0;
  for (int step = 1; step <= 400; ++step) {
    // An empty model forces an append, which also keeps the modulo by model.size() below from
    // dividing by zero. Otherwise, of ten values four append, three change, two delete and one
    // tries a duplicate, so the table tends to grow.
    const uint32_t action = model.empty() ? 0 : random() % 10;
    if (action < 4) {
      ItemModel m = Item(++next);
      int32_t recordNo = 0;
      ASSERT_EQ(Append(m, &recordNo), 0) << session.Services->GetErrorText();
      model.push_back(m);
      // Appends go to the end and record numbers start at 1, so the new number equals the model's
      // size. Model index and record number therefore differ by one throughout.
      ASSERT_EQ(recordNo, static_cast<int32_t>(model.size()));
    } else if (action < 7) {
      const auto n = static_cast<int32_t>(random() % model.size()) + 1;
      ItemModel m = model[static_cast<size_t>(n - 1)];
      // Just five different names are used, so ByName collects many equal keys, while the negative
      // step gives each change a Qty key of its own.
      m.Name = "Changed" + std::to_string(step % 5);
      m.Qty = -step;
      // Each of the three long values changes in about half of the cases and is otherwise written
      // back as it was. A changed note is empty one time in three, else up to 899 characters long,
      // so chains grow, shrink and vanish.
      if (random() % 2 == 0) m.Note = random() % 3 == 0 ? "" : std::string(static_cast<size_t>(random() % 900), 'n');
      if (random() % 2 == 0) m.Photo = std::string(static_cast<size_t>(random() % 5000), 'p');
      if (random() % 2 == 0) m.Remark = u"wide " + AnsiToWide(std::to_string(step));
      ASSERT_EQ(Modify(n, m), 0) << session.Services->GetErrorText();
      model[static_cast<size_t>(n - 1)] = m;
    } else if (action < 9) {
      const auto n = static_cast<int32_t>(random() % model.size()) + 1;
      ASSERT_EQ(table->DeleteRecord(n, 0), 0) << session.Services->GetErrorText();
      // Mirrors the engine's delete, which moves the last record into the gap. When n is the last
      // record, the item is assigned to itself and pop_back alone removes it.
      model[static_cast<size_t>(n - 1)] = model.back();
      model.pop_back();
    } else {
      // A duplicate code is refused and changes nothing.
      ItemModel m = Item(++next);
      // Only the code comes from a stored item, so the unique index is what refuses the record.
      // The model stays untouched, and the next full comparison would show any trace left behind.
      m.Code = model[random() % model.size()].Code;
      ASSERT_EQ(Append(m), -30);
    }
    // Reading everything back is done at 8 of the 400 steps; a mismatch thus lies within the last
    // 50 changes.
    if (step % 50 == 0) {
      ASSERT_EQ(ReadItems(), model) << "step " << step;
      ASSERT_TRUE(IndexesMatchData(*table)) << "step " << step;
    }
  }
  // And all of it after a reopen.
  table.reset();
  // The former table object is closed by now, so the items compared here come through a newly
  // opened table and no longer depend on the state of the old one.
  table = session.Open(path);
  EXPECT_EQ(ReadItems(), model);
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableRecordsTest, DeletingAMiddleRecordMovesTheLastIntoTheGap) {
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(Append(Item(i)), 0);
  RecordingObserver watcher;
  table->AddObserver(&watcher);
  ASSERT_EQ(table->DeleteRecord(3, 0), 0);
  EXPECT_EQ(table->GetRecordCount(), 9);
  EXPECT_EQ(Read(3), Item(10));
  EXPECT_EQ(Read(2), Item(2));
  ASSERT_EQ(watcher.Ranges.size(), 1u);
  // The pair holds the deleted number and the record count before the delete, which is the old
  // number of the moved record. Deleting 3 of 10 gives (3, 10); deleting 9 of 9 gives (9, 9), two
  // equal numbers that mean nothing moved.
  EXPECT_EQ(watcher.Ranges[0], std::make_pair(3, 10));
  EXPECT_TRUE(IndexesMatchData(*table));

  ASSERT_EQ(table->DeleteRecord(9, 0), 0);  // the last: nothing moves
  EXPECT_EQ(watcher.Ranges.back(), std::make_pair(9, 9));
  EXPECT_EQ(Read(8), Item(8));
  EXPECT_TRUE(IndexesMatchData(*table));
  // The watcher is a local while the table belongs to the fixture and outlives it, so it must be
  // taken off before the test returns.
  table->RemoveObserver(&watcher);
}

TEST_F(TableRecordsTest, DeletingOutsideTheRecordsIsError19) {
  ASSERT_EQ(Append(Item(1)), 0);
  // With one record the valid range is 1 to 1; 0 and 2 are the nearest numbers on either side.
  EXPECT_EQ(table->DeleteRecord(0, 0), -19);
  EXPECT_EQ(table->DeleteRecord(2, 0), -19);
  EXPECT_EQ(table->GetRecordCount(), 1);
}

TEST_F(TableRecordsTest, ARecordWithADamagedMemoChainCanBeDeleted) {
  ASSERT_EQ(Append(Item(1)), 0);
  ASSERT_EQ(Append(Item(2)), 0);
  std::vector<uint8_t> record = NewRecord();
  ASSERT_EQ(table->ReadRecord(1, record.data()), 0);
  table->SetColumnBlock(record.data(), kNote, 0x0FFFFFF0);  // far beyond the memo file
  // Written through the data file itself, below the table's own change path, so the bad block
  // number is stored as it stands. The key columns are intact, which lets the delete still find
  // the record's keys in the indexes.
  ASSERT_EQ(table->DataFile()->WriteRecord(1, record.data()), 0);
  EXPECT_EQ(table->DeleteRecord(1, 0), 0) << session.Services->GetErrorText();
  EXPECT_EQ(table->GetRecordCount(), 1);
  EXPECT_EQ(Read(1), Item(2));
}

TEST_F(TableRecordsTest, DuplicateInAUniqueIndexIsRefusedAndChangesNoIndex) {
  ASSERT_EQ(Append(Item(1)), 0);
  ItemModel twin = Item(2);
  twin.Code = Item(1).Code;
  EXPECT_EQ(Append(twin), -30);
  // The detail names the key the index was created with, Code, and not the index name ByCode.
  EXPECT_EQ(session.Services->ErrorDetail(), "Code");
  EXPECT_EQ(table->GetRecordCount(), 1);
  // The refused record also had keys for ByName and ByQty. One left in either index would point to
  // a record that does not exist and fail here.
  EXPECT_TRUE(IndexesMatchData(*table));

  // A change that keeps its own code is no duplicate of itself; one that
  // takes another record's code is.
  ASSERT_EQ(Append(Item(3)), 0);
  ItemModel renamed = Item(1);
  renamed.Name = "Renamed";
  EXPECT_EQ(Modify(1, renamed), 0);
  ItemModel clash = Item(3);
  clash.Code = Item(1).Code;
  EXPECT_EQ(Modify(2, clash), -30);
  EXPECT_EQ(Read(2), Item(3));
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableRecordsTest, RecordIdCounterGivesNumbersAndTakesTheLastBack) {
  table->DataFile()->SetNextRecordId(10);
  std::vector<uint8_t> record = NewRecord();
  // InitRecord draws the number from the counter: it stands at 10, so the record gets 10 and the
  // counter moves to 11. Releasing 10, the number given last, steps it back to 10.
  ASSERT_EQ(table->InitRecord(record.data()), 0);
  int32_t id = 0;
  table->GetRecordId(record.data(), id);
  EXPECT_EQ(id, 10);
  EXPECT_EQ(table->GetNextRecordId(), 11);
  ASSERT_EQ(table->ReleaseRecordId(10), 0);
  EXPECT_EQ(table->GetNextRecordId(), 10);
}

TEST_F(TableRecordsTest, InitRecordGivesDatesTheirDefaultDay) {
  auto dated = session.NewTable(dir.Path() + "/Dated.dat");
  session.Create(dir.Path() + "/Dated.dat", 5,
                 {{"Day", kColumnDate}, {"Open", kColumnDate, 0, kNullable}, {"Stamp", kColumnTimeStamp}});
  dated = session.Open(dir.Path() + "/Dated.dat");
  std::vector<uint8_t> record(static_cast<size_t>(dated->GetRecordSize()) + 1);
  ASSERT_EQ(dated->InitRecord(record.data()), 0);
  int32_t packed = 0;
  // Columns count from 1 in the order of the list given to Create, so 1 is Day and 3 is Stamp.
  dated->GetIntegerColumn(record.data(), 1, packed);
  EXPECT_EQ(PackedToDayNumber(packed), 545);
  TQlbTimeStamp stamp;
  ASSERT_TRUE(dated->GetTimeStampColumn(record.data(), 3, stamp));
  EXPECT_EQ(PackedToDayNumber(stamp.Date), 545);
  EXPECT_EQ(stamp.Time, 0);
}

TEST_F(TableRecordsTest, ReadingRecordZeroGivesZeroesWithoutALock) {
  ASSERT_EQ(Append(Item(1)), 0);
  // Gives up any lock still kept from the append, as the next line confirms. A level left over
  // would hide whether the read below takes a lock.
  table->AdjustOsLock();
  ASSERT_EQ(table->GetOsLockLevel(), 0);
  // The buffer starts without a single zero byte, so counting as many zeroes as the record is long
  // proves that ReadRecord cleared all of it.
  std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()), 0xAB);
  ASSERT_EQ(table->ReadRecord(0, record.data()), 0);
  EXPECT_EQ(std::count(record.begin(), record.end(), 0), table->GetRecordSize());
  EXPECT_EQ(table->GetOsLockLevel(), 0);
}

TEST_F(TableRecordsTest, ChangesNeedTheirAccessRights) {
  ASSERT_EQ(Append(Item(1)), 0);
  table.reset();
  auto reader = session.Open(path, 0x0001);  // writes, but may not change records
  std::vector<uint8_t> record(static_cast<size_t>(reader->GetRecordSize()) + 1);
  ASSERT_EQ(reader->ReadRecord(1, record.data()), 0);
  // The record goes back just as it was read, so the missing right is what refuses the call and
  // not its content.
  EXPECT_EQ(reader->ModifyRecord(record.data(), record.data(), 1, nullptr), -160);
}

// ---------------------------------------------------------------------------
// Failures half way through a change

TEST_F(TableRecordsTest, AppendThatTheDataFileRefusesTakesItsKeysBack) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(Append(Item(i)), 0);
  std::vector<uint8_t> record = NewRecord();
  ASSERT_EQ(table->InitRecord(record.data()), 0);
  Fill(record, Item(4));
  const TQlbPendingBlobs pending = Values(Item(4));
  ASSERT_EQ(table->Flush(false), 0);
  session.Files->FailReadsOf = "Items.dat";
  // With the cached data gone, the append has to read the data file and meets the failure. The
  // flush comes first so that no unwritten change is in the cache when it is dropped.
  table->DataFile()->Storage().Invalidate();
  int32_t recordNo = 0;
  EXPECT_LT(table->AppendRecord(record.data(), recordNo, &pending), 0);
  session.Files->FailReadsOf.clear();
  EXPECT_EQ(table->GetRecordCount(), 3);
  EXPECT_TRUE(IndexesMatchData(*table));
  EXPECT_EQ(Append(Item(4)), 0);  // the same code is free again
  EXPECT_EQ(Read(4), Item(4));
}

TEST_F(TableRecordsTest, ChangeWhoseIndexUpdateFailsIsUndone) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(Append(Item(i)), 0);
  ASSERT_EQ(table->Flush(false), 0);
  const int16_t byQty = Slot("ByQty");
  table->GetIndexFile(byQty)->Tree().Refresh();  // its nodes are read again
  session.Files->FailReadsOf = "Items!ByQty.ind";
  ItemModel changed = Item(2);
  // The change touches the key of ByName, the key of the failing ByQty and a memo, so each kind of
  // work has to be undone. Code stays as it is.
  changed.Name = "Other";
  changed.Qty = 99;
  changed.Note = "new note";
  EXPECT_LT(Modify(2, changed), 0);
  session.Files->FailReadsOf.clear();
  EXPECT_EQ(Read(2), Item(2));  // the record, its memo and the name index as before
  // The index whose file failed is rebuilt; then all agree.
  ASSERT_EQ(table->RebuildIndex(byQty, 0, nullptr, true), 0);
  EXPECT_TRUE(IndexesMatchData(*table));
  EXPECT_EQ(Modify(2, changed), 0);
  EXPECT_EQ(Read(2), changed);
}

TEST_F(TableRecordsTest, DeleteIsAllOrNothingWhenTheMoveIntoTheGapFails) {
  // The failure below needs the cached nodes to stay: a random release at an
  // unlock could have them read again.
  RandomLockRelease = false;
  struct TRestore {
    // A failed ASSERT returns from the test at once; the destructor still switches the random
    // release back on for the tests that follow.
    ~TRestore() { RandomLockRelease = true; }
  } restore;
  // Enough records that the moved record's key lies in a node of its own.
  for (int i = 1; i <= 3000; ++i) ASSERT_EQ(Append(Item(i)), 0);
  ASSERT_EQ(table->Flush(false), 0);
  const int16_t byQty = Slot("ByQty");
  TQlbIndexFile* index = table->GetIndexFile(byQty);
  index->Tree().Refresh();
  // The nodes holding the first records' keys are read back; the last one
  // is not. Backwards, so the cache never reads ahead into it.
  std::vector<uint8_t> record = NewRecord();
  // Runs through 60 records, 1476, 1451 and so on; as 1475 is 59 times 25, it ends exactly at
  // record 1, whose key the delete needs. Reads still work here, since the failure is switched on
  // after the loop.
  for (int32_t n = 1476; n >= 1; n -= 25) {
    ASSERT_EQ(table->ReadRecord(n, record.data()), 0);
    ASSERT_EQ(table->FindRecordByKey(record.data(), byQty), n);
  }
  session.Files->FailReadsOf = "Items!ByQty.ind";
  // Removing the key of record 1 succeeds from cached nodes. Record 3000 must then move to number
  // 1, and the node with its key has to be read from the failing file, so the error comes when
  // part of the work is done.
  EXPECT_EQ(table->DeleteRecord(1, 0), -5);
  EXPECT_EQ(session.Services->ErrorDetail(), "");  // the move's error carries no index name
  session.Files->FailReadsOf.clear();
  EXPECT_EQ(table->GetRecordCount(), 3000);
  EXPECT_EQ(Read(1), Item(1));  // with its memo, blob and wide memo: nothing was freed
  EXPECT_EQ(Read(3000), Item(3000));
  ASSERT_EQ(table->RebuildIndex(byQty, 0, nullptr, true), 0);
  EXPECT_TRUE(IndexesMatchData(*table));
}

// A crafted index of a real table: its root (a leaf of five keys) claims
// 65,535 entries. Every path through it, on a freshly opened table, reports
// index damage (95) in its result and in the session's error; no record
// number is read from beyond the node.
TEST_F(TableRecordsTest, AnIndexNodeCountBeyondTheMaximumIsIndexDamage) {
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(Append(Item(i)), 0);
  ASSERT_EQ(table->Flush(false), 0);
  table.reset();
  // Every file of the table, each case starting from them.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    // Taken after the table has closed, so the copies hold its finished files. They are kept whole
    // in memory, and the damage is done to the copy of ByQty only.
    files[entry.path().string()].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string& bytes = files[dir.Path() + "/Items!ByQty.ind"];
  ASSERT_GE(bytes.size(), 30u);
  auto* raw = reinterpret_cast<uint8_t*>(bytes.data());
  ASSERT_EQ(TvrMemory::GetWord(raw, 14), 1);  // height: the root is the only leaf
  // The header takes the first block of nodeSize bytes and the root the second, so the root's
  // entry count lies at nodeSize + 4; with nodes of 4096 bytes that would be byte 4100. The check
  // that it reads 5 confirms the place before it is overwritten.
  const int32_t nodeSize = TvrMemory::GetInteger(raw, 6);
  ASSERT_GE(bytes.size(), static_cast<size_t>(2 * nodeSize));
  ASSERT_EQ(TvrMemory::GetWord(raw, static_cast<size_t>(nodeSize) + 4), 5);
  TvrMemory::PutWord(raw, static_cast<size_t>(nodeSize) + 4, 0xFFFF);

  const struct {
    const char* Name;
    // The calls capture the fixture and not the table, because each case opens a new table and the
    // call must use the one open at that moment.
    std::function<TQlbResult()> Run;
  } paths[] = {
      {"find by the key",
       [this] {
         std::vector<uint8_t> record = NewRecord();
         Fill(record, Item(3));
         return table->FindRecordByKey(record.data(), Slot("ByQty"));
       }},
      {"append", [this] { return Append(Item(6)); }},
      {"change the key",
       [this] {
         ItemModel m = Item(2);
         m.Qty = 1000;
         return Modify(2, m, false);
       }},
      {"delete (the last record moves)", [this] { return table->DeleteRecord(2, 0); }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.Name);
    // A case may change files before it meets the damage, so the folder is emptied and written
    // afresh for each one.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove(entry.path());
    for (const auto& [name, content] : files) std::ofstream(name, std::ios::binary) << content;
    // The loop variable hides the fixture's path, hence the explicit this.
    table = session.Open(this->path);
    ASSERT_NE(table, nullptr);
    // Clears what opening may have left, so that the error code checked below comes from the
    // operation itself.
    session.Services->ClearError();
    EXPECT_EQ(path.Run(), -kMsgIndexDamaged);
    EXPECT_EQ(session.Services->ErrorCode(), -kMsgIndexDamaged) << session.Services->GetErrorText();
    table.reset();
  }
}

TEST_F(TableRecordsTest, DeleteWhoseIndexFailsPutsTheOtherKeysBack) {
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(Append(Item(i)), 0);
  ASSERT_EQ(table->Flush(false), 0);
  const int16_t byQty = Slot("ByQty");
  table->GetIndexFile(byQty)->Tree().Refresh();  // its nodes are read again
  session.Files->FailReadsOf = "Items!ByQty.ind";
  // The failure comes earlier than in the test of the move: no node of ByQty is cached, so
  // removing the key of record 2 already fails. Keys taken out of other indexes by then must
  // return.
  EXPECT_EQ(table->DeleteRecord(2, 0), -5);
  session.Files->FailReadsOf.clear();
  EXPECT_EQ(table->GetRecordCount(), 5);
  EXPECT_EQ(Read(2), Item(2));
  ASSERT_EQ(table->RebuildIndex(byQty, 0, nullptr, true), 0);
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableRecordsTest, EmptyTableLeavesNoKeyInAnyIndex) {
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(Append(Item(i)), 0);
  table.reset();
  table = session.Open(path, 0x0007);  // without the right to rebuild indexes
  RecordingObserver watcher;
  table->AddObserver(&watcher);
  ASSERT_EQ(table->EmptyTable(), 0);
  EXPECT_EQ(table->GetRecordCount(), 0);
  // Observers hear of the emptying once, not once for each of the 20 records.
  EXPECT_EQ(watcher.EmptiedCount, 1);
  EXPECT_EQ(table->GetNextRecordId(), 1);
  EXPECT_TRUE(IndexesMatchData(*table));
  for (int16_t slot = 0; slot <= table->GetLastIndexNo(); ++slot) {
    // The count is asked of each index directly, from slot 0 to the last one inclusive, so a
    // leftover key shows even though there are no records to compare it with.
    EXPECT_EQ(table->GetIndexFile(slot)->KeyCount(), 0u) << slot;
  }
  table->RemoveObserver(&watcher);
  ASSERT_EQ(Append(Item(1)), 0);
  EXPECT_EQ(Read(1), Item(1));
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableRecordsTest, MemoWritesOfTheRelationReplaceTheChain) {
  ASSERT_EQ(Append(Item(1)), 0);
  std::vector<uint8_t> record = NewRecord();
  ASSERT_EQ(table->ReadRecord(1, record.data()), 0);
  // The three writes store their values at once and put the new block numbers into the record
  // buffer only. The ModifyRecord below, which gets no pending values, then saves that buffer as
  // the record.
  ASSERT_EQ(table->WriteMemo(record.data(), kNote, "replaced"), 0);
  ASSERT_EQ(table->WriteWideMemo(record.data(), kRemark, u"wide"), 0);
  ASSERT_EQ(table->WriteBlob(record.data(), kPhoto, std::string("\x01\x02\x03", 3)), 0);
  // Name is no memo column, so writing it as one is refused with -169.
  EXPECT_EQ(table->WriteMemo(record.data(), kName, "x"), -169);
  ASSERT_EQ(table->ModifyRecord(record.data(), record.data(), 1, nullptr), 0);
  const ItemModel m = Read(1);
  EXPECT_EQ(m.Note, "replaced");
  EXPECT_EQ(m.Remark, u"wide");
  EXPECT_EQ(m.Photo, std::string("\x01\x02\x03", 3));
  // The format is the value's first two bytes read with the low byte first: 01 02 gives 0x0201.
  EXPECT_EQ(table->GetBlobFormat(kPhoto, table->GetColumnBlock(record.data(), kPhoto)), 0x0201);
  EXPECT_EQ(table->GetMemoSize(kNote, table->GetColumnBlock(record.data(), kNote)), 8);
}


// ---------------------------------------------------------------------------
// Check constraints and calculated columns, through conditions and
// calculations of the SQL kind that know "Column>=number" and
// "Column*number".

namespace calc {

// The number of the session in which the classes below look up a relation by its slot. It must
// equal the number of the fixture's session, 35, or the lookup misses the table under test.
uint16_t gSession = 0;

struct Term {
  std::string Column;
  int64_t Number = 0;
};

// Splits a text at the operator: "Qty>=0" with ">=" gives column Qty and number 0, "Twice*3" with
// "*" gives Twice and 3. The operator must be present with a number after it.
Term Parse(std::u16string_view text, std::string_view op) {
  const std::string s = WideToAnsi(text);
  const size_t at = s.find(op);
  return {s.substr(0, at), std::stoll(s.substr(at + op.size()))};
}

class AtLeast : public TQlbCondition {
 public:
  using TQlbCondition::TQlbCondition;
  bool IsSql() override { return true; }
  // Builds a new object from the services and the text; a prepared slot is not carried over.
  std::unique_ptr<TQlbCondition> Clone() override { return std::make_unique<AtLeast>(Services, Text); }
  void Prepare(uint16_t slot) override { PreparedSlot = slot; }
  void Unprepare() override { PreparedSlot = 0; }
  bool Test() override { return true; }
  // Works on the record buffer handed in, not on a stored record, so a violation is found before
  // anything is written.
  bool TestFor(uint16_t slot, const uint8_t* record) override {
    const Term term = Parse(Text, ">=");
    TQlbRelation* relation = RelationList().GetRelationOf(gSession, slot);
    int32_t value = 0;
    relation->GetIntegerColumn(record, relation->FindColumn(term.Column), value);
    return value >= term.Number;
  }
};

class Times : public TQlbCalculation {
 public:
  using TQlbCalculation::TQlbCalculation;
  bool IsSql() override { return true; }
  void Prepare(uint16_t slot) override { PreparedSlot = slot; }
  void Unprepare() override { PreparedSlot = 0; }
  void Evaluate(uint16_t slot, const uint8_t* record, TQlbVariant& value) override {
    ++Evaluations;
    const Term term = Parse(Text, "*");
    TQlbRelation* relation = RelationList().GetRelationOf(gSession, slot);
    int32_t v = 0;
    if (!relation->GetIntegerColumn(record, relation->FindColumn(term.Column), v)) {
      // A null operand gives a null result, which passes on through a column calculated from this
      // one.
      QlbVarSetNull(value);
      return;
    }
    // Number has 64 bits, so the product is formed in 64 bits and does not overflow at the 32-bit
    // limit.
    QlbVarSetInteger(value, false, v * term.Number);
  }
  // One counter is shared by all objects of the class and keeps counting across tests, so a test
  // sets it to 0 before it measures.
  static inline int Evaluations = 0;
};

}  // namespace calc

class TableIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calc::gSession = 35;
    // The kinds are registered in the default engine, which outlives the fixture. TearDown
    // replaces them with null so that later tests do not find them.
    InstallConditionKind(TQlbEngine::Default(), kExpressionSql, [](TQlbServices* services, std::u16string_view text) {
      return std::unique_ptr<TQlbCondition>(std::make_unique<calc::AtLeast>(services, text));
    });
    InstallCalculationKind(TQlbEngine::Default(), kExpressionSql, [](TQlbServices* services, std::u16string_view text) {
      return std::unique_ptr<TQlbCalculation>(std::make_unique<calc::Times>(services, text));
    });
  }
  void TearDown() override {
    // The table closes first, while the kinds that made its conditions and calculations are still
    // registered.
    table.reset();
    InstallConditionKind(TQlbEngine::Default(), kExpressionSql, nullptr);
    InstallCalculationKind(TQlbEngine::Default(), kExpressionSql, nullptr);
  }

  void Make(bool withCheck) {
    path = dir.Path() + "/Orders.dat";
    auto maker = session.NewTable(path);
    maker->CreateFileObjects(session.Files, 5);
    TQlbDataFile1& data = *maker->DataFile();
    data.SetProtectionKind(kProtectNone);
    ASSERT_EQ(data.AddColumn("Qty", kColumnLongInt, 0, kNullable, "", u""), 0);
    // Calculated when the record is changed: Twice from Qty, Six from Twice.
    ASSERT_EQ(data.AddColumn("Six", kColumnLongInt, 0, 1 | kNullable, "", u"Twice*3"), 0);
    // Six stands before Twice although it depends on it. A single pass in column order would work
    // with the old Twice: with Twice at 10 and Qty changed to 7, Six becomes 30 and Twice 14, and
    // only a second pass brings Six to 42.
    ASSERT_EQ(data.AddColumn("Twice", kColumnLongInt, 0, 1 | kNullable, "", u"Qty*2"), 0);
    if (withCheck) data.AddCheck("NotNegative", u"Qty>=0");
    TQlbNamedDefs none;
    ASSERT_EQ(maker->CreateFiles(&none, &none), 0) << session.Services->GetErrorText();
    // The creating object is closed before the session opens the same files.
    maker.reset();
    table = session.Open(path);
  }

  // Reads the stored record into a buffer of its own, so a test sees what the table kept and not
  // what its own buffer holds. It returns a value, which rules out ASSERT macros here.
  int32_t Column(TQlbTable& t, int32_t record, const char* name) {
    std::vector<uint8_t> buffer(static_cast<size_t>(t.GetRecordSize()) + 1);
    EXPECT_EQ(t.ReadRecord(record, buffer.data()), 0);
    int32_t value = 0;
    t.GetIntegerColumn(buffer.data(), t.FindColumn(name), value);
    return value;
  }

  ShortLockWaits waits;
  TempDir dir;
  TableSession session{35};
  std::string path;
  TablePtr table;
};

TEST_F(TableIntegrityTest, CheckConstraintRefusesARecordThatViolatesIt) {
  Make(true);
  ASSERT_EQ(table->GetCheckCount(), 1);
  EXPECT_EQ(table->GetCheck(0)->Name(), "NotNegative");
  std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
  table->SetIntegerColumn(record.data(), 1, false, -1);
  int32_t recordNo = 0;
  EXPECT_EQ(table->AppendRecord(record.data(), recordNo, nullptr), -167);
  // The detail gives the text of the condition, not the name NotNegative under which it was added.
  EXPECT_EQ(session.Services->ErrorDetail(), "Qty>=0");
  table->SetIntegerColumn(record.data(), 1, false, 4);
  ASSERT_EQ(table->AppendRecord(record.data(), recordNo, nullptr), 0);
  // Changes the caller's buffer only. After the refusal the stored record must still hold 4.
  table->SetIntegerColumn(record.data(), 1, false, -4);
  EXPECT_EQ(table->ModifyRecord(record.data(), record.data(), 1, nullptr), -167);
  EXPECT_EQ(Column(*table, 1, "Qty"), 4);
}

TEST_F(TableIntegrityTest, CalculatedColumnsThatDependOnEachOtherSettleWithinOnePassEach) {
  Make(false);
  std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
  table->SetIntegerColumn(record.data(), 1, false, 5);
  int32_t recordNo = 0;
  ASSERT_EQ(table->AppendRecord(record.data(), recordNo, nullptr), 0);
  calc::Times::Evaluations = 0;
  table->SetIntegerColumn(record.data(), 1, false, 7);
  ASSERT_EQ(table->ModifyRecord(record.data(), record.data(), 1, nullptr), 0);
  EXPECT_EQ(Column(*table, 1, "Twice"), 14);
  EXPECT_EQ(Column(*table, 1, "Six"), 42);
  // Two columns: at most two passes of two evaluations.
  EXPECT_LE(calc::Times::Evaluations, 4);
}

TEST_F(TableIntegrityTest, ATableWithACalculationOpensOnlyWithItsLanguage) {
  Make(false);
  table.reset();
  // The file already holds the formulas when their language is taken away, so the opening has to
  // fail with -135 and leave the relation closed.
  InstallCalculationKind(TQlbEngine::Default(), kExpressionSql, nullptr);
  auto closed = session.NewTable(path);
  closed->SetAccessFlags(0x000F);
  EXPECT_EQ(closed->OpenRelation(0), -135);
  EXPECT_FALSE(closed->IsOpen());
}

TEST_F(TableIntegrityTest, ForeignKeysAskTheSessionsParentCheck) {
  Make(false);
  std::vector<std::string> asked;
  // The check would refuse with -179, so a call made by mistake would fail the append as well as
  // show up in the list.
  table->ParentCheck = [&](TQlbForeignKeyDef& key, const uint8_t*) -> TQlbResult {
    asked.push_back(key.Name());
    return -179;
  };
  // No foreign key: the check is never asked.
  std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
  int32_t recordNo = 0;
  EXPECT_EQ(table->AppendRecord(record.data(), recordNo, nullptr), 0);
  EXPECT_TRUE(asked.empty());
  // The update and delete checks are asked before and after.
  std::vector<int32_t> phases;
  table->UpdateCheck = [&](const uint8_t*, int32_t phase, const uint8_t*) -> TQlbResult {
    phases.push_back(phase);
    return 0;
  };
  table->DeleteCheck = [&](const uint8_t*, int32_t phase) -> TQlbResult {
    // Delete phases are stored with 10 added, which keeps them apart from update phases in the one
    // list.
    phases.push_back(10 + phase);
    return phase == 1 ? -180 : 0;
  };
  ASSERT_EQ(table->ModifyRecord(record.data(), record.data(), 1, nullptr), 0);
  EXPECT_EQ(table->DeleteRecord(1, 0), -180);
  EXPECT_EQ(table->GetRecordCount(), 1);
  // The change asks phase 1 before and phase 0 after its work. The delete asks phase 1, stored as
  // 11, and is refused there; a 10 would mean that it went on in spite of the refusal.
  EXPECT_EQ(phases, (std::vector<int32_t>{1, 0, 11}));
}

}  // namespace
}  // namespace qlb
