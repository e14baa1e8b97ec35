// The engine table's files, opening with and without repair, the definition
// rebuilt on open, creation of a new table's files, closing and flushing.
#include "tables/QlbTable.h"

#include <filesystem>
#include <fstream>

#include "TableTestSupport.h"
#include "foundation/QlbBTree.h"
#include "foundation/QlbPageMan.h"

namespace qlb {
namespace {

using namespace qlb::testing;
namespace fs = std::filesystem;

// Gives each test its own temporary directory and one table session, with helpers that build paths
// in that directory, look for files there and append records. Tests make a table with
// session.Create and open it either through session.Open, or through NewTable, SetAccessFlags and
// OpenRelation when the result code itself is under test.
class TableFilesTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& leaf) const { return dir.Path() + "/" + leaf; }
  bool Exists(const std::string& leaf) const { return fs::exists(Path(leaf)); }

  // Appends a record with a name and, when the table has one, a memo.
  int32_t Add(TQlbTable& table, const std::string& name, const std::string& memo = {}) {
    // The buffer starts zeroed and is one byte longer than the record size the table reports.
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    EXPECT_EQ(table.InitRecord(record.data()), 0);
    const int32_t nameColumn = table.FindColumn("Name");
    // Column numbers start at 1, so a result above zero means the table has the column; a table
    // without a Name column still gets its record.
    if (nameColumn > 0) table.SetColumnFromText(record.data(), nameColumn, false, name);
    TQlbPendingBlobs pending;
    const int32_t memoColumn = table.FindColumn("Note");
    // The memo text does not go into the record buffer: it travels beside it, tagged with its
    // column number, and AppendRecord receives both together. An empty memo adds no entry.
    if (memoColumn > 0 && !memo.empty()) pending.push_back({memoColumn, memo, u""});
    int32_t recordNo = 0;
    // EXPECT is needed here because a fatal ASSERT cannot stand in a function that returns a
    // value; after a failure the test goes on with whatever recordNo holds.
    EXPECT_EQ(table.AppendRecord(record.data(), recordNo, &pending), 0) << session.Services->GetErrorText();
    return recordNo;
  }

  ShortLockWaits waits;
  TempDir dir;
  // Declared after dir, so it is destroyed before it: the session is gone by the time the
  // directory object goes.
  TableSession session{11};
};

TEST_F(TableFilesTest, LevelComesFromTheHeaderAndAnUnknownLevelIsRefused) {
  session.Create(Path("Old.dat"), 1, {{"Name", kColumnString, 10}});
  session.Create(Path("New.dat"), 5, {{"Name", kColumnString, 10}});
  EXPECT_EQ(session.Open(Path("Old.dat"))->GetLevel(), 1);
  EXPECT_EQ(session.Open(Path("New.dat"))->GetLevel(), 5);

  // Level field (offset 4) of a magic file set to 6.
  {
    // Opening for both input and output keeps the existing contents, so the two bytes written
    // below are the only ones that change.
    std::fstream f(Path("New.dat"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    // The value 6 as two bytes, low byte first.
    const char six[2] = {6, 0};
    f.write(six, 2);
  }
  auto table = session.NewTable(Path("New.dat"));
  table->SetAccessFlags(0x000F);
  EXPECT_EQ(table->OpenRelation(0), -124);
  // A refused open also drops the data file object, so callers must not reach through DataFile()
  // after a failure.
  EXPECT_EQ(table->DataFile(), nullptr);
  EXPECT_FALSE(table->IsOpen());
}

TEST_F(TableFilesTest, MissingDataFileIsError37) {
  auto table = session.NewTable(Path("Nothing.dat"));
  table->SetAccessFlags(0x000F);
  EXPECT_EQ(table->OpenRelation(0), -37);
  EXPECT_EQ(session.Services->ErrorDetail(), Path("Nothing.dat"));
}

TEST_F(TableFilesTest, MemoAndBlobFilesExistOnlyWithTheirColumns) {
  struct Case {
    const char* Table;
    uint16_t Type;
    bool Memo;
    bool Blob;
  };
  // Each case pairs the type of the Extra column with the files expected beside the data file. A
  // wide memo belongs to the blob file: Wide.blb must exist and Wide.mmo must not.
  const Case cases[] = {{"Plain", kColumnLongInt, false, false},
                        {"Texts", kColumnMemo, true, false},
                        {"Pictures", kColumnBlob, false, true},
                        {"Wide", kColumnWideMemo, false, true}};
  for (const Case& c : cases) {
    const std::string name = c.Table;
    session.Create(Path(name + ".dat"), 5, {{"Name", kColumnString, 10}, {"Extra", c.Type}});
    auto table = session.Open(Path(name + ".dat"));
    Add(*table, "x");
    EXPECT_EQ(table->Flush(false), 0);
    EXPECT_EQ(Exists(name + ".mmo"), c.Memo) << name;
    EXPECT_EQ(Exists(name + ".blb"), c.Blob) << name;
  }
}

TEST_F(TableFilesTest, ColumnsFollowTheDataFileLayout) {
  session.Create(Path("Layout.dat"), 5,
                 {{"Code", kColumnChar},
                  {"Name", kColumnString, 30, kNullable},
                  {"Label", kColumnWideString, 12},
                  {"Price", kColumnFloat, 2},
                  {"State", kColumnEnum, 0, 0, "not open,paid^,late "},
                  {"When", kColumnTime, 3},
                  {"Body", kColumnMemo}});
  auto table = session.Open(Path("Layout.dat"));
  const TQlbDataFile1& data = *table->DataFile();
  ASSERT_EQ(table->GetColumnCount(), 7);
  int32_t sum = 0;
  for (int32_t n = 1; n <= 7; ++n) {
    // The table counts columns from 1 and the data file from 0, hence n against n - 1 here and in
    // the offset check.
    EXPECT_EQ(table->GetColumnSize(n), data.Columns()[n - 1].RecordBytes()) << n;
    EXPECT_EQ(table->GetColumnOffset(n), data.ColumnOffset(n - 1)) << n;
    sum += table->GetColumnSize(n);
  }
  // The column sizes add up to the whole record, so the reported size includes no bytes outside
  // the columns.
  EXPECT_EQ(sum, table->GetRecordSize());
  auto* name = dynamic_cast<TQlbStringColumnDef*>(&table->GetColumnDef(2));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->GetMaxLength(), 30);
  EXPECT_EQ(dynamic_cast<TQlbNumberColumnDef&>(table->GetColumnDef(4)).Decimals, 2);
  std::string value;
  // Values are numbered from 1 and their names are tidied: "not open" becomes "not_open", "paid^"
  // loses its caret and "late " its trailing space.
  table->GetEnumValueName(5, 1, value);
  EXPECT_EQ(value, "not_open");
  table->GetEnumValueName(5, 2, value);
  EXPECT_EQ(value, "paid");
  table->GetEnumValueName(5, 3, value);
  EXPECT_EQ(value, "late");
}

TEST_F(TableFilesTest, PrimaryKeyOverTheRecordIdServesAsRecordIdAndIdentifierIndex) {
  TQlbNamedDefs keys;
  keys.Add(std::make_unique<TQlbCandidateKeyDef>("", "Id", true));
  session.Create(Path("Keyed.dat"), 5, {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 10}}, &keys);
  auto table = session.Open(Path("Keyed.dat"));
  const int16_t primary = table->IndexSlotOf(TQlbRelation::kSysPrimaryNumber);
  ASSERT_GE(primary, 0);
  // The record id and identifier roles resolve to the slot of the primary key's index, and the
  // last index number of 0 shows that no further index was made for them.
  EXPECT_EQ(table->IndexSlotOf(TQlbRelation::kSysInrNumber), primary);
  EXPECT_EQ(table->IndexSlotOf(TQlbRelation::kSysIdNumber), primary);
  EXPECT_EQ(table->GetLastIndexNo(), 0);
  EXPECT_EQ(table->GetIndexFile(primary)->IndexName, "sys_Primary");
  EXPECT_TRUE(table->GetIndexFile(primary)->IsUnique());
}

TEST_F(TableFilesTest, IndexNameWithoutExtensionOfALevel2TableGetsInd) {
  session.Create(Path("Stock.dat"), 2, {{"Name", kColumnString, 10}});
  {
    auto table = session.Open(Path("Stock.dat"));
    Add(*table, "b");
    Add(*table, "a");
    ASSERT_GE(table->CreateIndex("Names", "Name", nullptr, 0, false), 0) << session.Services->GetErrorText();
    // The name was given as "Names", but the list of this level 2 table stores it with its
    // extension.
    EXPECT_EQ(table->DataFile()->IndexNames().Items(), std::vector<std::string>{"Names.ind"});
  }
  {
    // The list as an older writer left it.
    auto storage = std::make_unique<TQlbClientStorage>(&PageManager(), 99, session.Files);
    // The data file is opened on its own, without a table around it, so that the stored list can
    // be changed directly.
    storage->SetStorageName(AnsiToWide(Path("Stock.dat")));
    TQlbDataFile1 data(std::move(storage), nullptr);
    TQlbNamedDefs keys;
    TQlbNamedDefs foreignKeys;
    data.Open(false, false, keys, foreignKeys);
    data.IndexNames().Set(0, "Names");
    // Set changes the list in the object; it has to be written and flushed before Close for the
    // next open to meet the bare name.
    data.WriteIndexList();
    ASSERT_EQ(data.Flush(), 0);
    data.Close();
  }
  auto table = session.Open(Path("Stock.dat"));
  // Opening the table is enough to put the extension back, and the index is then found under its
  // full name with its keys intact.
  EXPECT_EQ(table->DataFile()->IndexNames().Items(), std::vector<std::string>{"Names.ind"});
  const int16_t slot = table->IndexNoByName("Names.ind");
  ASSERT_GE(slot, 0);
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableFilesTest, ForeignKeyToATableThatCannotBeOpenedFailsUnlessRepairing) {
  TQlbNamedDefs keys;
  TQlbNamedDefs foreignKeys;
  // The key ToCustomer links the Customer column to Id in Customers, a table that does not exist
  // yet.
  foreignKeys.Add(std::make_unique<TQlbForeignKeyDef>("ToCustomer", "Customer", "Customers", "Id", 0, 0));
  {
    auto table = session.NewTable(Path("Orders.dat"));
    // The file objects come first because the columns are added through DataFile(); CreateFiles
    // then makes the files from those columns and keys.
    table->CreateFileObjects(session.Files, 5);
    TQlbDataFile1& data = *table->DataFile();
    data.SetProtectionKind(kProtectNone);
    ASSERT_EQ(data.AddColumn("Id", kColumnRecordId, 1, 0, "", u""), 0);
    ASSERT_EQ(data.AddColumn("Customer", kColumnLongInt, 0, 0, "", u""), 0);
    ASSERT_EQ(table->CreateFiles(&keys, &foreignKeys), 0) << session.Services->GetErrorText();
  }
  auto orders = session.NewTable(Path("Orders.dat"));
  orders->SetAccessFlags(0x000F);
  EXPECT_EQ(orders->OpenRelation(0), -184);
  EXPECT_EQ(session.Services->ErrorDetail(), "Customers");
  EXPECT_FALSE(orders->IsOpen());
  // The failed open must give back its mutex entries as well, since the same object is opened
  // again next.
  EXPECT_EQ(orders->GetMutexEntryCount(), 0);
  // With 1 the open repairs, and the missing parent table no longer stops it.
  EXPECT_EQ(orders->OpenRelation(1), 0);
  orders->Close();

  session.Create(Path("Customers.dat"), 5, {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 10}});
  auto customers = session.Open(Path("Customers.dat"));
  auto resolved = session.Open(Path("Orders.dat"));
  ASSERT_TRUE(resolved->IsOpen());
  const TQlbForeignKeyLinks& links = resolved->ForeignKeyLinks(0);
  // The link points at the slot of the Customers table already open in this session.
  EXPECT_EQ(links.ParentSlot, customers->GetRelationSlot());
  EXPECT_GE(links.ParentIndex, 0);
  EXPECT_GE(links.LocalIndex, 0);
  EXPECT_EQ(resolved->GetIndexFile(links.LocalIndex)->IndexName, "sys_FKToCustomer");
}

TEST_F(TableFilesTest, EveryThousandthFlushReopensTheFiles) {
  session.Create(Path("Busy.dat"), 5, {{"Name", kColumnString, 10}});
  auto table = session.Open(Path("Busy.dat"));
  Add(*table, "a");
  while (table->FlushCount() != 0) table->Flush(false);  // counts from a clean start
  // From a count of 0, i runs from 1 to 998, which makes 998 flushes; the two written out below
  // are the 999th and the 1,000th.
  for (int i = 1; i < 999; ++i) ASSERT_EQ(table->Flush(false), 0);
  const int32_t before = table->ReopenCount();
  ASSERT_EQ(table->Flush(false), 0);  // the 999th
  EXPECT_EQ(table->ReopenCount(), before);
  ASSERT_EQ(table->Flush(false), 0);  // the 1,000th
  EXPECT_EQ(table->ReopenCount(), before + 1);
  // The record still reads after its files were closed and opened again.
  EXPECT_EQ(ReadPlain(*table, 1).Texts[0], "a");
  table.reset();

  // With this bit among the access flags the count does not matter: a single flush already reopens
  // the files.
  auto everyTime = session.Open(Path("Busy.dat"), 0x000F | TQlbTable::kReopenOnFlushBit);
  const int32_t start = everyTime->ReopenCount();
  everyTime->Flush(false);
  EXPECT_EQ(everyTime->ReopenCount(), start + 1);
}

TEST_F(TableFilesTest, FlushReportsTheFirstFailureOfAnyFile) {
  session.Create(Path("Items.dat"), 5, {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 10}});
  auto table = session.Open(Path("Items.dat"));
  Add(*table, "a");
  ASSERT_EQ(table->Flush(false), 0);
  Add(*table, "b");
  // A write reaches the files as it returns, and a flush with nothing
  // changed writes nothing: the index gets a change that waits in the cache.
  TQlbBTree& tree = table->GetIndexFile(0)->Tree();
  uint8_t owner[2];
  tree.ReadUserHeader(0, owner, 2);
  // The same two bytes are written back, so the contents stay as they were while the index still
  // has something to flush.
  tree.WriteUserHeader(0, owner, 2);
  session.Files->FailWritesOf = ".ind";  // the index file cannot be written; the data file can
  EXPECT_EQ(table->Flush(false), -3);
  session.Files->FailWritesOf.clear();
  // Once writes work again the same open table flushes without error, so the earlier failure does
  // not stick.
  EXPECT_EQ(table->Flush(false), 0);
}

TEST_F(TableFilesTest, ReadOnlyOpenCreatesNoFileAndRepairsNothing) {
  session.Create(Path("Archive.dat"), 5, {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 10}});
  {
    auto table = session.Open(Path("Archive.dat"));
    Add(*table, "a");
  }
  // An index file is named after the table, an exclamation mark and the index name.
  const std::string index = "Archive!sys_Inr.ind";
  ASSERT_TRUE(Exists(index));
  fs::remove(Path(index));

  auto readOnly = session.NewTable(Path("Archive.dat"));
  // Flags of 0 open the table for reading only, so the lost index cannot be rebuilt and the plain
  // open fails.
  readOnly->SetAccessFlags(0);
  EXPECT_EQ(readOnly->OpenRelation(0), -12);
  EXPECT_FALSE(Exists(index));
  EXPECT_EQ(readOnly->OpenRelation(1), 0);  // repairing: opens without the index
  EXPECT_FALSE(Exists(index));
  EXPECT_EQ(readOnly->GetRecordCount(), 1);
  readOnly->Close();

  auto writable = session.Open(Path("Archive.dat"));
  EXPECT_TRUE(Exists(index));  // a writer makes it again
  EXPECT_TRUE(IndexesMatchData(*writable));
}

TEST_F(TableFilesTest, FailedOpenLeavesNothingOpenAndRepairPassesOverAMissingMemoFile) {
  session.Create(Path("Notes.dat"), 5, {{"Name", kColumnString, 10}, {"Note", kColumnMemo}});
  {
    auto table = session.Open(Path("Notes.dat"));
    Add(*table, "a", "text");
  }
  fs::remove(Path("Notes.mmo"));
  auto table = session.NewTable(Path("Notes.dat"));
  table->SetAccessFlags(0x000F);
  EXPECT_EQ(table->OpenRelation(0), -31);
  EXPECT_FALSE(table->IsOpen());
  EXPECT_EQ(table->GetMutexEntryCount(), 0);
  EXPECT_EQ(table->LockFile(), nullptr);
  EXPECT_FALSE(Exists("Notes.net"));  // the last client took the lock file with it
  // The same table object can be opened again after the failure; repairing passes over the lost
  // memo file and the record is still counted.
  EXPECT_EQ(table->OpenRelation(1), 0);
  EXPECT_EQ(table->GetRecordCount(), 1);
}

TEST_F(TableFilesTest, CreateFilesNamesTheFileThatFailedAndLeavesNoneOpen) {
  session.Files->FailCreatesOf = ".mmo";
  auto table = session.NewTable(Path("Broken.dat"));
  table->CreateFileObjects(session.Files, 5);
  TQlbDataFile1& data = *table->DataFile();
  data.SetProtectionKind(kProtectNone);
  ASSERT_EQ(data.AddColumn("Note", kColumnMemo, 0, 0, "", u""), 0);
  TQlbNamedDefs none;
  EXPECT_LT(table->CreateFiles(&none, &none), 0);
  // The error detail names the memo file, not the table's data file, although the call was made
  // for the whole table.
  EXPECT_EQ(session.Services->ErrorDetail(), Path("Broken.mmo"));
  // The data file was not the one told to fail, yet it must be closed too.
  EXPECT_FALSE(table->DataFile()->IsStorageOpen());
  EXPECT_FALSE(table->MemoFile()->IsOpen());
}

TEST_F(TableFilesTest, IndexListHoldsUserIndexesAndTheSeparateIdentifierIndex) {
  TQlbPrimaryKeyDef primary{};
  primary[0] = 2;  // column 2 (Name), 11 bytes, type string
  // The key part is 11 bytes long for a string column of 10 characters.
  primary[2] = 11;
  primary[4] = kColumnString;
  session.Create(Path("People.dat"), 5, {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 10}}, nullptr,
                 &primary);
  auto table = session.Open(Path("People.dat"));
  ASSERT_GE(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0) << session.Services->GetErrorText();
  // The index over the record id is missing from the list because only the separate identifier
  // index and user indexes are kept there. At level 5 "ByName" stands without an extension, unlike
  // at level 2.
  EXPECT_EQ(table->DataFile()->IndexNames().Items(), (std::vector<std::string>{"sys_Id", "ByName"}));
  EXPECT_NE(table->IndexSlotOf(TQlbRelation::kSysIdNumber), table->IndexSlotOf(TQlbRelation::kSysInrNumber));
}

}  // namespace
}  // namespace qlb
