// Index management of the engine table: creating, dropping, redefining,
// renaming and rebuilding indexes, the special order names, the primary key,
// and renaming every file of a table (in both kinds of database, with the
// undo of a rename that fails part-way).
#include "tables/QlbTable.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "SessionTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using namespace qlb::testing;
namespace fs = std::filesystem;

// Operating-system files whose renames fail, while armed, when the new name
// ends in a given text.
class RenameFaultFileSystem : public TvrOSFileSystem {
 public:
  // Compared as a suffix of the full new path, so "New.blb" matches the file in whatever folder it
  // stands; while this is empty every rename goes to the operating system.
  std::string FailRenamesTo;
  // Holds old and new name of each attempt in call order, so a test can read from it both how far
  // a rename got and how it was taken back.
  std::vector<std::pair<std::string, std::string>> Renames;

  // The attempt is recorded before the check, so a refused rename appears in the list too. Undo
  // renames also pass through here; they succeed while armed only because their new name is the
  // old file name, which does not end in the armed text.
  bool RenameFile(const std::string& oldName, const std::string& newName) override {
    Renames.emplace_back(oldName, newName);
    if (!FailRenamesTo.empty() && newName.ends_with(FailRenamesTo)) {
      SetLastError(5);
      return false;
    }
    return TvrOSFileSystem::RenameFile(oldName, newName);
  }
};

// The file names of a folder, sorted; without the empty redo log that a
// table keeps open after writes, which goes with the open table.
std::set<std::string> FilesIn(const std::string& folder) {
  // A directory iterator gives its entries in no fixed order; the set sorts them, so listings
  // taken before and after a rename can be compared directly.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Only a log of exactly the header's size is left out. A longer one stays in the set, so log
    // entries left behind by a rename would show up as a difference.
    const bool keptLog = entry.path().extension() == ".tra" && entry.file_size() == TQlbRedoLog::kHeaderSize;
    if (!keptLog) names.insert(entry.path().filename().string());
  }
  return names;
}

// Follows the platform's path rules, while LeafOf cuts at either kind of slash. Without a slash
// LeafOf returns the whole text, because find_last_of gives npos and npos + 1 wraps round to 0.
std::string FileOfPath(const std::string& path) { return fs::path(path).filename().string(); }

// The file part of a table path as the session builds it.
std::string LeafOf(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

// Read in binary mode so that two copies of an index file compare byte for byte. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own folder and session, with the recording file system installed under the
// session. Tests build a small table, change its indexes or names, and then look at three places:
// the open table object, the files in the folder, and the table opened again from those files.
class TableIndexesTest : public ::testing::Test {
 protected:
  TableIndexesTest() {
    auto files = std::make_unique<RenameFaultFileSystem>();
    // The raw pointer is taken before the move, since the unique_ptr is empty afterwards. The body
    // runs after the member initialisers, so the nullptr given to files_ at its declaration does
    // not overwrite it.
    files_ = files.get();
    session.Services->SetOSFileSystem(std::move(files));
  }

  // Joined with a forward slash, the form in which several tests compare TablePath, FileName and
  // the error detail as plain text.
  std::string Path(const std::string& leaf) const { return dir.Path() + "/" + leaf; }
  bool Exists(const std::string& leaf) const { return fs::exists(Path(leaf)); }
  // The services keep the error code negative; the sign is turned here so that it compares with
  // the positive kMsg constants.
  int16_t LastError() const { return static_cast<int16_t>(-session.Services->ErrorCode()); }

  // A table of the level with a name and a code, holding the names given
  // (code = position).
  TablePtr MakeTable(const std::string& name, int32_t level, const std::vector<std::string>& names,
                     uint16_t mode = 0x000F) {
    // Old levels have no LongInt.
    const uint16_t codeType = level < 4 ? kColumnSmallInt : kColumnLongInt;
    session.Create(Path(name + ".dat"), level, {{"Name", kColumnString, 12}, {"Code", codeType}});
    auto table = session.Open(Path(name + ".dat"), mode);
    for (size_t i = 0; i < names.size(); ++i) {
      std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
      EXPECT_EQ(table->InitRecord(record.data()), 0);
      table->SetColumnFromText(record.data(), 1, false, names[i]);
      // Columns are counted from 1, and so are the codes: the names b, a, c get 1, 2, 3. Name
      // order then differs from record order, so an index on Name has something to sort.
      table->SetColumnFromText(record.data(), 2, false, std::to_string(i + 1));
      int32_t recordNo = 0;
      EXPECT_EQ(table->AppendRecord(record.data(), recordNo, nullptr), 0) << session.Services->GetErrorText();
    }
    return table;
  }

  // The table opened again from its files.
  TablePtr Reopen(TablePtr& table, uint16_t mode = 0x000F) {
    // The path is copied first because reset() destroys the table that holds it. The table is
    // taken by reference, so the caller's pointer is empty after this call and only the returned
    // one may be used.
    const std::string path = table->TablePath;
    table.reset();
    return session.Open(path, mode);
  }

  ShortLockWaits waits;
  // Members are destroyed in reverse order, so the session below goes before the folder its files
  // lie in.
  TempDir dir;
  TableSession session{23};
  // Not owned: the object belongs to the session's services and is valid as long as they keep it.
  RenameFaultFileSystem* files_ = nullptr;
};

// ---------------------------------------------------------------------------
// Creating

TEST_F(TableIndexesTest, CreateIndexNamesByLevel) {
  // How a name is treated depends on the level. Level 1 cuts it to 8 characters, so CustomerName
  // becomes Customer, and adds .ind unless an extension was given. Level 2 keeps the full length.
  // From level 4 the index name has no extension, and the file is made of the table name, an
  // exclamation mark, the index name and .ind.
  struct Case {
    int32_t Level;
    const char* Given;
    int16_t Result;
    const char* IndexName;  // the index made, or the error's detail
    const char* File;       // the file made
  };
  // The last four are refused: the prefixes sys_ and tmp, the extension .inr at level 3, and a dot
  // in a name at level 5. The order matters, since cases of one level share a table and find the
  // indexes made by the cases before them.
  const Case cases[] = {
      {1, "CustomerName", 0, "Customer.ind", "Customer.ind"},
      {1, "CustomerName.$$i", 0, "Customer.$$i", "Customer.$$i"},
      {2, "CustomerName", 0, "CustomerName.ind", "CustomerName.ind"},
      {3, "Names.ind", 0, "Names.ind", "Names.ind"},
      {4, "ByName", 0, "ByName", "T4!ByName.ind"},
      {5, "ByName", 0, "ByName", "T5!ByName.ind"},
      {4, "sys_Names", -kMsgInvalidIndexName, "sys_Names", nullptr},
      {4, "tmpNames", -kMsgInvalidIndexName, "tmpNames", nullptr},
      {3, "Names.inr", -kMsgInvalidIndexName, "Names.inr", nullptr},
      {5, "Bad.Name", -kMsgInvalidIndexName, "Bad.Name", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Given) + " at level " + std::to_string(c.Level));
    const std::string tableName = "T" + std::to_string(c.Level);
    // The table is built with its three records at the first case of a level and opened again for
    // the later ones, for example T4.dat, which serves ByName, sys_Names and tmpNames.
    auto table = Exists(tableName + ".dat") ? session.Open(Path(tableName + ".dat"))
                                            : MakeTable(tableName, c.Level, {"b", "a", "c"});
    // Cleared so that the code and detail checked below can only come from this CreateIndex.
    session.Services->ClearError();
    const int16_t highest = table->GetLastIndexNo();
    EXPECT_EQ(table->CreateIndex(c.Given, "Name", nullptr, 0, false), c.Result);
    if (c.Result < 0) {
      EXPECT_EQ(LastError(), kMsgInvalidIndexName);
      EXPECT_EQ(session.Services->ErrorDetail(), c.IndexName);
      EXPECT_EQ(table->GetLastIndexNo(), highest);
      // A refused case has no file name, and Exists must not be given the null pointer.
      continue;
    }
    // Looked up by the name the index ended up with, not the one given: at level 1 CustomerName is
    // found as Customer.ind. A name that is not found gives a negative number, which the assertion
    // catches.
    const int16_t slot = table->IndexNoByName(c.IndexName);
    ASSERT_GE(slot, 0) << session.Services->GetErrorText();
    EXPECT_EQ(table->GetIndexFile(slot)->IndexName, c.IndexName);
    EXPECT_TRUE(Exists(c.File));
    EXPECT_TRUE(IndexesMatchData(*table));
    // The index-name list holds it, so the table opens with it again.
    auto again = Reopen(table);
    EXPECT_GE(again->IndexNoByName(c.IndexName), 0);
  }
}

// Result 1 lies between success and refusal: the index is made and stays in the table, but without
// its distinct flag, and the error is recorded. A caller that tests only for negative results
// would not notice that uniqueness is not enforced.
TEST_F(TableIndexesTest, UniqueIndexOverEqualKeysIsMadeWithResultOneAndError30) {
  auto table = MakeTable("Dupes", 5, {"same", "other", "same"});
  EXPECT_EQ(table->CreateIndex("ByName", "Name", nullptr, 0, true), 1);
  EXPECT_EQ(LastError(), kMsgRecordsNotUnique);
  EXPECT_EQ(session.Services->ErrorDetail(), "ByName");
  const int16_t slot = table->IndexNoByName("ByName");
  ASSERT_GE(slot, 0);
  EXPECT_TRUE(IndexesMatchData(*table));
  // The cleared distinct flag is in the file.
  auto again = Reopen(table);
  const int16_t reopened = again->IndexNoByName("ByName");
  ASSERT_GE(reopened, 0);
  // The index must be open before its distinct flag is read, which is why this is an assertion and
  // not just an expectation.
  ASSERT_TRUE(again->IsIndexOpen(reopened, true));
  EXPECT_FALSE(again->GetIndexFile(reopened)->IsDistinct());

  // Distinct keys: a plain success.
  EXPECT_EQ(again->CreateIndex("ByCode", "Code", nullptr, 0, true), 0);
  ASSERT_TRUE(again->IsIndexOpen(again->IndexNoByName("ByCode"), true));
  EXPECT_TRUE(again->GetIndexFile(again->IndexNoByName("ByCode"))->IsDistinct());
}

TEST_F(TableIndexesTest, CreateIndexPassesTheRelationsRefusalOn) {
  auto table = MakeTable("Plain", 5, {"a"});
  ASSERT_EQ(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  // The name alone decides: the second index would be over Code instead of Name and is still
  // refused because ByName is taken.
  EXPECT_EQ(table->CreateIndex("ByName", "Code", nullptr, 0, false), -kMsgIndexAlreadyOpen);
  // Mode 0x0007 lacks the bit 0x0008 of the default 0x000F; without it the table opens but no
  // index can be made.
  auto readOnlyIndexes = Reopen(table, 0x0007);
  EXPECT_EQ(readOnlyIndexes->CreateIndex("ByCode", "Code", nullptr, 0, false), -kMsgIndexCreationDenied);
  EXPECT_LT(readOnlyIndexes->IndexNoByName("ByCode"), 0);
}

// ---------------------------------------------------------------------------
// Names and numbers

TEST_F(TableIndexesTest, IndexNumberByNameKnowsTheSpecialOrders) {
  // The lookup ignores letter case. -1 and -2 are valid answers for the two special orders, so a
  // caller may not take every negative number as an error; a missing name gives the negated
  // message number instead.
  auto table = MakeTable("Orders", 5, {"a"});
  ASSERT_EQ(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  const struct {
    const char* Name;
    int16_t Number;
  } cases[] = {{"markierung", -2},
               {"Markierung", -2},
               {"NUMMER", -1},
               {"nummer", -1},
               {"byname", table->IndexNoByName("ByName")},
               {"Missing", -kMsgIndexNotFound}};
  for (const auto& c : cases) EXPECT_EQ(table->IndexNumberByName(c.Name), c.Number) << c.Name;
}

// The slot number stays the same across the rename. What changes is the index name, the file name,
// which keeps the table's name in front, and the name list stored with the table, which the
// reopening at the end reads back.
TEST_F(TableIndexesTest, RenameIndexRenamesItsFileAndTheList) {
  auto table = MakeTable("Orders", 5, {"b", "a"});
  ASSERT_EQ(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  const int16_t slot = table->IndexNoByName("ByName");
  ASSERT_EQ(table->RenameIndex(slot, "Names"), 0);
  EXPECT_FALSE(Exists("Orders!ByName.ind"));
  EXPECT_TRUE(Exists("Orders!Names.ind"));
  EXPECT_EQ(table->GetIndexFile(slot)->IndexName, "Names");
  EXPECT_EQ(table->GetIndexFile(slot)->FileName, Path("Orders!Names.ind"));
  // Left closed, it opens under its new name on next use.
  EXPECT_FALSE(table->GetIndexFile(slot)->IsOpen());
  EXPECT_TRUE(IndexesMatchData(*table));
  auto again = Reopen(table);
  EXPECT_EQ(again->IndexNoByName("ByName"), -kMsgIndexNotFound);
  ASSERT_GE(again->IndexNoByName("Names"), 0);
  EXPECT_TRUE(IndexesMatchData(*again));
}

TEST_F(TableIndexesTest, RenameIndexOntoAnExistingFileFailsAndKeepsTheNames) {
  auto table = MakeTable("Orders", 5, {"b", "a"});
  ASSERT_EQ(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  ASSERT_EQ(table->CreateIndex("ByCode", "Code", nullptr, 0, false), 0);
  const int16_t slot = table->IndexNoByName("ByName");
  // The bytes of the index in the way are kept, so that a rename which replaced that file would be
  // noticed even though a file of that name still exists.
  const std::string other = ReadFile(Path("Orders!ByCode.ind"));
  session.Services->ClearError();
  // The failure is told by the return value only, so a caller who looks at the services' error
  // code alone sees nothing.
  EXPECT_EQ(table->RenameIndex(slot, "ByCode"), -kMsgFileWriteError);
  EXPECT_EQ(session.Services->ErrorCode(), 0);  // not recorded
  EXPECT_EQ(table->GetIndexFile(slot)->IndexName, "ByName");
  EXPECT_TRUE(Exists("Orders!ByName.ind"));
  EXPECT_EQ(ReadFile(Path("Orders!ByCode.ind")), other);
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_F(TableIndexesTest, RenameIndexRefusesANameOfAnotherKind) {
  auto table = MakeTable("Orders", 5, {"a"});
  ASSERT_EQ(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  const int16_t slot = table->IndexNoByName("ByName");
  // The names follow the same rules as in CreateIndex, so a user index cannot be turned into a
  // sys_ or tmp one by renaming. Each refusal must leave the name as it was, since the next round
  // uses the same slot.
  for (const char* name : {"sys_Names", "tmp001", "Bad.Name"}) {
    EXPECT_EQ(table->RenameIndex(slot, name), -kMsgInvalidIndexName) << name;
    EXPECT_EQ(table->GetIndexFile(slot)->IndexName, "ByName");
  }
  EXPECT_TRUE(Exists("Orders!ByName.ind"));
}

TEST_F(TableIndexesTest, RenameIndexBelowLevel4KeepsTheIndexExtension) {
  auto table = MakeTable("Stock", 3, {"b", "a"});
  ASSERT_EQ(table->CreateIndex("Names", "Name", nullptr, 0, false), 0);
  ASSERT_EQ(table->RenameIndex(table->IndexNoByName("Names"), "Sorted"), 0);
  EXPECT_TRUE(Exists("Sorted.ind"));
  EXPECT_FALSE(Exists("Names.ind"));
  // Below level 4 the list keeps the name with its extension, here added to the given Sorted; from
  // level 4 on it keeps the bare index name.
  EXPECT_EQ(table->DataFile()->IndexNames().Items(), std::vector<std::string>{"Sorted.ind"});
}

// ---------------------------------------------------------------------------
// Dropping

TEST_F(TableIndexesTest, DropIndexRemovesTheIndexItsFileAndItsListEntry) {
  auto table = MakeTable("Orders", 5, {"b", "a", "c"});
  ASSERT_EQ(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  ASSERT_EQ(table->CreateIndex("ByCode", "Code", nullptr, 0, false), 0);
  const int16_t byName = table->IndexNoByName("ByName");
  const int16_t byCode = table->IndexNoByName("ByCode");
  // The checks below rest on ByCode lying above the dropped index. Dropping closes the gap: had
  // ByName been slot 2 and ByCode slot 3, ByCode would now answer to 2, so slot numbers kept from
  // before a drop must be looked up again.
  ASSERT_LT(byName, byCode);
  ASSERT_EQ(table->DropIndex(byName), 0);
  EXPECT_FALSE(Exists("Orders!ByName.ind"));
  EXPECT_EQ(table->IndexNoByName("ByName"), -kMsgIndexNotFound);
  EXPECT_EQ(table->IndexNoByName("ByCode"), byCode - 1);
  EXPECT_EQ(table->DataFile()->IndexNames().Items(), std::vector<std::string>{"ByCode"});
  EXPECT_TRUE(IndexesMatchData(*table));
  auto again = Reopen(table);
  EXPECT_EQ(again->IndexNoByName("ByName"), -kMsgIndexNotFound);
  EXPECT_TRUE(IndexesMatchData(*again));
}

// System indexes are refused whatever the mode, and a user index is refused without the index
// right. All three refusals give the same code, with the index name as detail, and leave slots and
// contents unchanged.
TEST_F(TableIndexesTest, DropIndexRefusals) {
  TQlbNamedDefs keys;
  // The key is given without a name; its index is then found as sys_Primary, one of the two system
  // indexes the cases need.
  keys.Add(std::make_unique<TQlbCandidateKeyDef>("", "Name", true));
  session.Create(Path("Keyed.dat"), 5, {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 10}}, &keys);
  {
    // The inner scope closes the table again, so each case below opens it with its own mode.
    auto table = session.Open(Path("Keyed.dat"));
    ASSERT_EQ(table->CreateIndex("ById", "Id", nullptr, 0, false), 0);
  }
  struct Case {
    const char* Index;
    uint16_t Mode;
    int16_t Result;
  };
  const Case cases[] = {
      {"sys_Primary", 0x000F, -kMsgOperationNotPermitted},
      {"sys_Inr", 0x000F, -kMsgOperationNotPermitted},
      {"ById", 0x0007, -kMsgOperationNotPermitted},  // no index right
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Index);
    auto table = session.Open(Path("Keyed.dat"), c.Mode);
    const int16_t slot = table->IndexNoByName(c.Index);
    ASSERT_GE(slot, 0);
    const int16_t highest = table->GetLastIndexNo();
    session.Services->ClearError();
    EXPECT_EQ(table->DropIndex(slot), c.Result);
    // The error code is compared with the negative result directly, since both carry the same
    // sign.
    EXPECT_EQ(session.Services->ErrorCode(), c.Result);
    EXPECT_EQ(session.Services->ErrorDetail(), c.Index);
    EXPECT_EQ(table->GetLastIndexNo(), highest);
    EXPECT_EQ(table->IndexNoByName(c.Index), slot);
    EXPECT_TRUE(IndexesMatchData(*table));
  }
}

// Customers (no system index) with the user indexes ByName and ByCode; Orders
// with a foreign key on Customer to Customers.Code, which ByCode serves.
class ForeignKeyIndexesTest : public TableIndexesTest {
 protected:
  // The order counts: Customers and its index ByCode must be there before Orders is opened,
  // because that is when the foreign key looks for a parent index. Code is a LongInt at level 5,
  // the type given to the Customer column.
  void SetUp() override {
    customers = MakeTable("Customers", 5, {"b", "a"});
    ASSERT_EQ(customers->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
    ASSERT_EQ(customers->CreateIndex("ByCode", "Code", nullptr, 0, false), 0);
    TQlbNamedDefs keys;
    TQlbNamedDefs foreignKeys;
    foreignKeys.Add(std::make_unique<TQlbForeignKeyDef>("ToCustomer", "Customer", "Customers", "Code", 0, 0));
    {
      auto table = session.NewTable(Path("Orders.dat"));
      // A table with foreign keys is built step by step: file objects first, then the columns, and
      // last CreateFiles, which writes the files with the key definitions. The set of candidate
      // keys is passed empty.
      table->CreateFileObjects(session.Services->GetFileSystem(dir.Path() + "/"), 5);
      TQlbDataFile1& data = *table->DataFile();
      data.SetProtectionKind(kProtectNone);
      ASSERT_EQ(data.AddColumn("Id", kColumnRecordId, 1, 0, "", u""), 0);
      ASSERT_EQ(data.AddColumn("Customer", kColumnLongInt, 0, 0, "", u""), 0);
      ASSERT_EQ(table->CreateFiles(&keys, &foreignKeys), 0) << session.Services->GetErrorText();
    }
    orders = session.Open(Path("Orders.dat"));
    ASSERT_TRUE(orders->IsOpen());
  }

  // Declared in the derived fixture, so both tables are destroyed before the session in the base
  // class.
  TablePtr customers;
  TablePtr orders;
};

TEST_F(ForeignKeyIndexesTest, AnIndexAForeignKeyUsesIsNotDropped) {
  const int16_t byCode = customers->IndexNoByName("ByCode");
  // Makes sure that the key did resolve to ByCode; otherwise the refusal below would have some
  // other cause.
  ASSERT_EQ(orders->ForeignKeyLinks(0).ParentIndex, byCode);
  EXPECT_EQ(customers->DropIndex(byCode), -kMsgIndexInUse);
  EXPECT_EQ(LastError(), kMsgIndexInUse);
  EXPECT_EQ(session.Services->ErrorDetail(), "ByCode");
  EXPECT_EQ(customers->IndexNoByName("ByCode"), byCode);
  EXPECT_TRUE(Exists("Customers!ByCode.ind"));
  // The child's own index for the key is a system index.
  EXPECT_EQ(orders->DropIndex(orders->ForeignKeyLinks(0).LocalIndex), -kMsgOperationNotPermitted);
}

// Orders keeps the number of an index in another table. When Customers loses a lower index, its
// slots move down, and the link has to move with them or it would point past ByCode.
TEST_F(ForeignKeyIndexesTest, ForeignKeySlotsFollowADropBelowThem) {
  const int16_t byName = customers->IndexNoByName("ByName");
  // Copied by value, so that it still holds the old numbers after the drop has changed the links.
  const TQlbForeignKeyLinks before = orders->ForeignKeyLinks(0);
  ASSERT_GT(before.ParentIndex, byName);
  ASSERT_EQ(customers->DropIndex(byName), 0) << session.Services->GetErrorText();
  const TQlbForeignKeyLinks after = orders->ForeignKeyLinks(0);
  // The parent table's own slot does not move, only the index number inside it: a ParentIndex of 2
  // becomes 1. LocalIndex counts in Orders, which lost no index, so it stays too.
  EXPECT_EQ(after.ParentSlot, before.ParentSlot);
  EXPECT_EQ(after.ParentIndex, before.ParentIndex - 1);
  EXPECT_EQ(customers->GetIndexFile(after.ParentIndex)->IndexName, "ByCode");
  EXPECT_EQ(after.LocalIndex, before.LocalIndex);
}

TEST_F(TableIndexesTest, AKeyToItsOwnTableHoldsItsParentIndexAndFollowsADrop) {
  TQlbNamedDefs keys;
  TQlbNamedDefs foreignKeys;
  // Parent and child are the same table: the column Parent refers to Code in Parts itself, so one
  // drop can touch both ends of the link.
  foreignKeys.Add(std::make_unique<TQlbForeignKeyDef>("ToParent", "Parent", "Parts", "Code", 0, 0));
  {
    auto table = session.NewTable(Path("Parts.dat"));
    table->CreateFileObjects(session.Services->GetFileSystem(dir.Path() + "/"), 5);
    TQlbDataFile1& data = *table->DataFile();
    data.SetProtectionKind(kProtectNone);
    ASSERT_EQ(data.AddColumn("Name", kColumnString, 10, 0, "", u""), 0);
    ASSERT_EQ(data.AddColumn("Code", kColumnLongInt, 0, 0, "", u""), 0);
    ASSERT_EQ(data.AddColumn("Parent", kColumnLongInt, 0, 0, "", u""), 0);
    ASSERT_EQ(table->CreateFiles(&keys, &foreignKeys), 0) << session.Services->GetErrorText();
  }
  {
    // The parent columns need an index before the key resolves.
    auto table = session.Open(Path("Parts.dat"), 0x000F, true);
    ASSERT_EQ(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
    ASSERT_EQ(table->CreateIndex("ByCode", "Code", nullptr, 0, false), 0);
  }
  // Opened afresh now that ByCode exists, so the key finds its parent index and the link holds
  // real numbers.
  auto parts = session.Open(Path("Parts.dat"));
  const TQlbForeignKeyLinks before = parts->ForeignKeyLinks(0);
  // For a key to its own table the parent slot is the slot of the table itself.
  ASSERT_EQ(before.ParentSlot, parts->GetRelationSlot());
  ASSERT_EQ(before.ParentIndex, parts->IndexNoByName("ByCode"));

  EXPECT_EQ(parts->DropIndex(before.ParentIndex), -kMsgIndexInUse);
  ASSERT_EQ(parts->DropIndex(parts->IndexNoByName("ByName")), 0) << session.Services->GetErrorText();
  const TQlbForeignKeyLinks after = parts->ForeignKeyLinks(0);
  EXPECT_EQ(after.ParentIndex, before.ParentIndex - 1);
  EXPECT_EQ(parts->GetIndexFile(after.ParentIndex)->IndexName, "ByCode");
  // The local index belongs to the same table here, yet keeps its number: it lies below ByName,
  // and a drop lowers only the slots above it.
  EXPECT_EQ(after.LocalIndex, before.LocalIndex);
}

// ---------------------------------------------------------------------------
// Redefining and rebuilding

TEST_F(TableIndexesTest, RedefineIndexTurnsIndex1Or2IntoALinkIndex) {
  // A relation table's two link columns.
  session.Create(Path("Links.dat"), 5, {{"Word", kColumnLongInt}, {"Row", kColumnLongInt}});
  auto table = session.Open(Path("Links.dat"));
  // Word runs 1, 0, 1, 0 and Row 9, 8, 7, 6. Equal words with falling rows mean that an index with
  // Row as its second part must order the records differently from the order they were added in.
  for (int32_t i = 1; i <= 4; ++i) {
    std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
    ASSERT_EQ(table->InitRecord(record.data()), 0);
    table->SetColumnFromText(record.data(), 1, false, std::to_string(i % 2));
    table->SetColumnFromText(record.data(), 2, false, std::to_string(10 - i));
    int32_t recordNo = 0;
    ASSERT_EQ(table->AppendRecord(record.data(), recordNo, nullptr), 0);
  }
  for (const char* name : {"First", "Second", "Third"}) {
    // All three start with the single part Word, so whatever differs between them later comes from
    // RedefineIndex. They are addressed by number through IndexSlotOf, since a number need not
    // equal its slot.
    ASSERT_EQ(table->CreateIndex(name, "Word", nullptr, 0, false), 0);
  }
  ASSERT_EQ(table->IndexSlotOf(3), table->IndexNoByName("Third"));
  // Only index 1 and 2 can become link indexes. This refusal returns the positive message number,
  // unlike the negative results of the other index calls, and leaves the definition with its one
  // part.
  EXPECT_EQ(table->RedefineIndex(table->IndexSlotOf(3), false), kMsgIndexDoesNotMatchTable);
  const TQlbIndexDef third = table->GetIndexFile(table->IndexSlotOf(3))->Definition();
  EXPECT_EQ(third.PartCount(), 1);

  struct Case {
    int32_t Number;
    uint16_t LinkColumn;
  };
  // Index 1 gets column 2 as its second part and index 2 gets column 1. The first part is kept as
  // it was, so index 2, made over Word here, ends up with column 1 in both places.
  for (const Case& c : {Case{1, 2}, Case{2, 1}}) {
    SCOPED_TRACE(c.Number);
    const int16_t slot = table->IndexSlotOf(c.Number);
    ASSERT_EQ(table->RedefineIndex(slot, false), 0) << session.Services->GetErrorText();
    // Fetched again after the redefinition, so that the new parts are read and not those from
    // before.
    const TQlbIndexDef& definition = table->GetIndexFile(slot)->Definition();
    EXPECT_EQ(definition.PartColumn(1), 1);  // kept
    EXPECT_EQ(definition.PartColumn(2), c.LinkColumn);
    EXPECT_EQ(definition.PartLength(2), 4);
    EXPECT_EQ(definition.PartOption(2), 25);
    // Column 0 marks a part that is not there, so the definition ends after two parts.
    EXPECT_EQ(definition.PartColumn(3), 0);
    EXPECT_TRUE(IndexesMatchData(*table));
  }
  // With the mask a third part names the mask, which no column fills: the
  // rebuilt index holds every record with the mask 0.
  const int16_t slot = table->IndexSlotOf(1);
  // The index redefined here already has its link part from the loop above; doing it again with
  // the mask keeps columns 1 and 2 and adds the third part.
  EXPECT_EQ(table->RedefineIndex(slot, true), 0) << session.Services->GetErrorText();
  EXPECT_TRUE(IndexesMatchData(*table));
  const TQlbIndexDef& masked = table->GetIndexFile(slot)->Definition();
  EXPECT_EQ(masked.PartColumn(2), 2);
  EXPECT_EQ(masked.PartColumn(3), 0xFFFF);
  EXPECT_EQ(masked.PartLength(3), 2);
  EXPECT_EQ(masked.PartOption(3), 2);
}

TEST_F(TableIndexesTest, RegenerateIndexesNeedsTheIndexRight) {
  {
    auto table = MakeTable("Orders", 5, {"b", "a", "c"});
    ASSERT_EQ(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
    ASSERT_EQ(table->CreateIndex("ByCode", "Code", nullptr, 0, false), 0);
  }
  auto limited = session.Open(Path("Orders.dat"), 0x0007);
  int32_t calls = 0;
  // One counter serves both calls. It must still be 0 after the refusal, which shows that the
  // right is checked before any index is touched, and so the later positive count comes from the
  // permitted run alone.
  const TQlbProgressCallback count = [&](int32_t, int32_t) { ++calls; };
  session.Services->ClearError();
  EXPECT_EQ(limited->RegenerateIndexes(count), -kMsgOperationNotPermitted);
  EXPECT_EQ(LastError(), kMsgOperationNotPermitted);
  // The detail is the table's name, not an index name, since the call concerns all indexes
  // together.
  EXPECT_EQ(session.Services->ErrorDetail(), "Orders");
  EXPECT_EQ(calls, 0);
  // Closes the limited table before the file is opened again with full rights.
  limited.reset();

  auto table = session.Open(Path("Orders.dat"));
  EXPECT_EQ(table->RegenerateIndexes(count), 0) << session.Services->GetErrorText();
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(IndexesMatchData(*table));
}

// ---------------------------------------------------------------------------
// Keys and relation columns

TEST_F(TableIndexesTest, PrimaryKeyDefDescribesThePrimaryKeyIndex) {
  TQlbNamedDefs keys;
  keys.Add(std::make_unique<TQlbCandidateKeyDef>("", "Name,Code", true));
  session.Create(Path("Keyed.dat"), 5, {{"Name", kColumnString, 10}, {"Code", kColumnLongInt}}, &keys);
  auto keyed = session.Open(Path("Keyed.dat"));
  ASSERT_TRUE(keyed->HasPrimaryKey());
  // The definition is built for the caller, who owns it. It takes its name from the primary key
  // index, although the key was created with an empty one, and lists the columns in the order of
  // the key.
  const std::unique_ptr<TQlbCandidateKeyDef> key = keyed->PrimaryKeyDef();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Name(), "sys_Primary");
  EXPECT_EQ(key->IsPrimary, 1);
  EXPECT_EQ(key->GetColumnsText(), u"Name,Code");

  auto plain = MakeTable("Plain", 5, {});
  EXPECT_FALSE(plain->HasPrimaryKey());
}

TEST_F(TableIndexesTest, HasRelationColumnToComparesTheRelationTableFileName) {
  session.Create(Path("Customers.dat"), 5, {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 10}});
  session.Create(Path("Orders.dat"), 5,
                 {{"Id", kColumnRecordId, 1}, {"Buyers", kColumnRelation, 0, 0, "Customers"}});
  auto customers = session.Open(Path("Customers.dat"));
  auto orders = session.Open(Path("Orders.dat"));
  // Only this kind of column definition knows its linked table; the cast gives null for any other
  // kind, which the assertion catches before LinkedTable is read.
  const auto* column = dynamic_cast<const TQlbAdlColumnDef*>(&orders->GetColumnDef(2));
  ASSERT_NE(column, nullptr);
  // The name of the relation table is read from the column instead of being written out here. It
  // has no extension, while HasRelationColumnTo compares whole file names without regard to letter
  // case, so the bare name does not match.
  const std::string relationFile = column->LinkedTable + ".rel";
  std::string upper = relationFile;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  EXPECT_TRUE(orders->HasRelationColumnTo(relationFile)) << relationFile;
  EXPECT_TRUE(orders->HasRelationColumnTo(upper));
  EXPECT_FALSE(orders->HasRelationColumnTo(column->LinkedTable));
  EXPECT_FALSE(orders->HasRelationColumnTo("Other.rel"));
  // The relation column stands in Orders; Customers, the table at its other end, has no such
  // column and answers no.
  EXPECT_FALSE(customers->HasRelationColumnTo(relationFile));
}

// ---------------------------------------------------------------------------
// Renaming the table's files

TEST_F(TableIndexesTest, RenameFilesRenamesEveryFileAndReopensUnderTheNewName) {
  struct Case {
    int32_t Level;
    const char* UserIndex;
  };
  // Each level works in its own folder, because the whole folder is compared and below level 4 the
  // user index would be called Names.ind every time.
  for (const Case& c : {Case{5, "ByName"}, Case{4, "ByName"}, Case{3, "Names.ind"}, Case{1, "Names.ind"}}) {
    SCOPED_TRACE("level " + std::to_string(c.Level));
    const std::string folder = Path("L" + std::to_string(c.Level));
    fs::create_directories(folder);
    const std::string oldPath = folder + "/Old.dat";
    session.Create(oldPath, c.Level,
                   {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 12}, {"Note", kColumnMemo}});
    auto table = session.Open(oldPath);
    for (const char* name : {"pear", "apple", "fig"}) {
      std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
      ASSERT_EQ(table->InitRecord(record.data()), 0);
      table->SetColumnFromText(record.data(), 2, false, name);
      // The memo for column 3 gives the table a memo file with contents, so the rename has more to
      // move than data and indexes.
      const TQlbPendingBlobs memo{{3, std::string("memo of ") + name, u""}};
      int32_t recordNo = 0;
      ASSERT_EQ(table->AppendRecord(record.data(), recordNo, &memo), 0) << session.Services->GetErrorText();
    }
    ASSERT_EQ(table->CreateIndex(c.UserIndex, "Name", nullptr, 0, false), 0) << session.Services->GetErrorText();
    const std::vector<PlainRecord> before = ReadAll(*table);
    std::set<std::string> expected;
    for (const std::string& name : FilesIn(folder)) {
      if (name.ends_with(".net")) continue;  // the lock file goes with the open table
      // Below level 4 a user index is named without the table.
      expected.insert(name.starts_with("Old") ? "New" + name.substr(3) : name);
    }

    // Takes the bare table name; folder and extension are kept, as the path checked next shows.
    ASSERT_EQ(table->RenameFiles("New"), 0) << session.Services->GetErrorText();
    EXPECT_EQ(table->TablePath, folder + "/New.dat");
    EXPECT_TRUE(table->IsOpen());
    std::string tableName;
    table->GetTableName(tableName);
    EXPECT_EQ(tableName, "New");
    std::set<std::string> found = FilesIn(folder);
    std::erase_if(found, [](const std::string& name) { return name.ends_with(".net"); });
    EXPECT_EQ(found, expected);
    EXPECT_EQ(ReadAll(*table), before);
    EXPECT_TRUE(IndexesMatchData(*table));
    EXPECT_GE(table->IndexNoByName(c.UserIndex), 0);
    // Both ends of the range are included. User indexes are skipped because below level 4 their
    // files do not carry the table's name; every other index file must.
    for (int16_t slot = table->GetFirstIndexNo(); slot <= table->GetLastIndexNo(); ++slot) {
      const TQlbIndexFile* file = table->GetIndexFile(slot);
      if (file->Kind() != TQlbRelation::kUserIndex) {
        EXPECT_TRUE(FileOfPath(file->FileName).starts_with("New")) << slot;
      }
    }
    // And from its files alone.
    auto again = Reopen(table);
    EXPECT_EQ(ReadAll(*again), before);
    EXPECT_TRUE(IndexesMatchData(*again));
  }
}

TEST_F(TableIndexesTest, RenameFilesFailsPartWayAndUndoesTheRenamesBeforeIt) {
  // The order of the steps is what this test pins down: the memo file moves, the blob file is
  // refused, and the memo file is moved back. The table must then be open under its old name with
  // the same records and be ready for a second try.
  session.Create(Path("Old.dat"), 5,
                 {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 12}, {"Note", kColumnMemo},
                  {"Photo", kColumnBlob}});
  auto table = session.Open(Path("Old.dat"));
  for (const char* name : {"pear", "apple"}) {
    std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
    ASSERT_EQ(table->InitRecord(record.data()), 0);
    table->SetColumnFromText(record.data(), 2, false, name);
    // Each record has a memo and 500 bytes of blob, so both .mmo and .blb exist and there is a
    // rename before the one that is refused.
    const TQlbPendingBlobs values{{3, std::string("memo of ") + name, u""}, {4, std::string(500, name[0]), u""}};
    int32_t recordNo = 0;
    ASSERT_EQ(table->AppendRecord(record.data(), recordNo, &values), 0) << session.Services->GetErrorText();
  }
  ASSERT_EQ(table->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  const std::vector<PlainRecord> before = ReadAll(*table);
  const std::set<std::string> files = FilesIn(dir.Path());

  // The memo file is renamed, the blob file is not; the data file, which
  // goes last, never moves.
  files_->FailRenamesTo = "New.blb";
  EXPECT_EQ(table->RenameFiles("New"), -kMsgFileWriteError);
  EXPECT_EQ(LastError(), kMsgFileWriteError);
  // The detail names the file that could not be moved, by its old name.
  EXPECT_EQ(session.Services->ErrorDetail(), Path("Old.blb"));
  const std::vector<std::pair<std::string, std::string>> renames = files_->Renames;
  // Three attempts: one that worked, the refused one, and the undo. Index files do not appear, so
  // at this level they come after the blob file.
  ASSERT_EQ(renames.size(), 3u);
  EXPECT_EQ(renames[0], std::make_pair(Path("Old.mmo"), Path("New.mmo")));
  EXPECT_EQ(renames[1], std::make_pair(Path("Old.blb"), Path("New.blb")));
  EXPECT_EQ(renames[2], std::make_pair(Path("New.mmo"), Path("Old.mmo")));

  EXPECT_EQ(FilesIn(dir.Path()), files);
  EXPECT_EQ(table->TablePath, Path("Old.dat"));
  ASSERT_TRUE(table->IsOpen());
  EXPECT_EQ(ReadAll(*table), before);
  EXPECT_GE(table->IndexNoByName("ByName"), 0);
  EXPECT_TRUE(IndexesMatchData(*table));

  // Disarmed, the same rename goes through.
  files_->FailRenamesTo.clear();
  ASSERT_EQ(table->RenameFiles("New"), 0) << session.Services->GetErrorText();
  EXPECT_EQ(ReadAll(*table), before);
  EXPECT_TRUE(Exists("New!ByName.ind"));
}

TEST_F(TableIndexesTest, RenameFilesFailingAtASystemIndexRestoresItsNamesAndTheList) {
  // Below level 4 the system index names carry the table's name, and the
  // stored list with them.
  for (int32_t level : {5, 3}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string folder = Path("L" + std::to_string(level));
    fs::create_directories(folder);
    session.Create(folder + "/Old.dat", level, {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 12}});
    auto table = session.Open(folder + "/Old.dat");
    for (const char* name : {"b", "a"}) {
      std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
      ASSERT_EQ(table->InitRecord(record.data()), 0);
      table->SetColumnFromText(record.data(), 2, false, name);
      int32_t recordNo = 0;
      ASSERT_EQ(table->AppendRecord(record.data(), recordNo, nullptr), 0);
    }
    const int16_t system = table->IndexSlotOf(TQlbRelation::kSysInrNumber);
    ASSERT_GE(system, 0);
    // Name and file are taken separately. At level 5 the index name has no table name in it and
    // only the file changes; at level 3 both change, and the undo has to restore both.
    const std::string oldIndexName = table->GetIndexFile(system)->IndexName;
    const std::string oldFile = FileOfPath(table->GetIndexFile(system)->FileName);
    ASSERT_TRUE(oldFile.starts_with("Old")) << oldFile;
    const std::vector<std::string> list = table->DataFile()->IndexNames().Items();
    const std::set<std::string> files = FilesIn(folder);

    // The file system object is shared by both rounds of the loop, so what the setup and the round
    // before recorded is cleared first.
    files_->Renames.clear();
    // Armed for the system index file only, with Old replaced by New: Old!sys_Inr.ind would be
    // refused as New!sys_Inr.ind. Files renamed before it have then moved already and must be
    // moved back.
    files_->FailRenamesTo = "New" + oldFile.substr(3);
    EXPECT_EQ(table->RenameFiles("New"), -kMsgFileWriteError);
    files_->FailRenamesTo.clear();
    // The data file goes last: it never moved.
    EXPECT_FALSE(files_->Renames.empty());
    for (const auto& rename : files_->Renames) EXPECT_NE(FileOfPath(rename.first), "Old.dat");
    EXPECT_EQ(FilesIn(folder), files);
    ASSERT_TRUE(table->IsOpen());
    // The slot is looked up again instead of using the one from before, since the index list was
    // restored in between.
    EXPECT_EQ(table->GetIndexFile(table->IndexSlotOf(TQlbRelation::kSysInrNumber))->IndexName, oldIndexName);
    EXPECT_EQ(table->DataFile()->IndexNames().Items(), list);
    EXPECT_TRUE(IndexesMatchData(*table));
    auto again = Reopen(table);
    // Read from the file after reopening, which shows that the stored list was restored along with
    // the one in memory.
    EXPECT_EQ(again->DataFile()->IndexNames().Items(), list);
    EXPECT_EQ(again->GetRecordCount(), 2);
  }
}

// ---------------------------------------------------------------------------
// Renaming in a session's database

class SessionRenameTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  // Builds the table Orders through the session in the kind of database the parameter names: six
  // items, a user index ByName and a temporary index. The tests rename it and ask the session, not
  // the folder, which files exist.
  void SetUp() override {
    OpenDatabaseAt(*session, DatabaseLocation(dir.Path(), GetParam()));
    const std::vector<TQlbColumnInfo> columns = ColumnInfos(ItemColumns());
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session, u"Orders", columns), 0)
        << session->Services()->GetErrorText();
    // A slot above 0 means the table is open; the later tests take results below 0 as failure to
    // open.
    slot = session->OpenTableByName(u"Orders", u"", 15, true, false);
    ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
    // The session owns the table; the pointer is valid only until the relation is closed.
    table = dynamic_cast<TQlbTable*>(session->Relation(slot));
    ASSERT_NE(table, nullptr);
    Items items(*table);
    for (int32_t i = 1; i <= 6; ++i) ASSERT_EQ(items.Append(Item(i)), 0) << session->Services()->GetErrorText();
    // Definitions made by hand: this session has no index compiler.
    TQlbIndexDef byName;
    byName.Clear();
    byName.SetPart(1, kItemName, 20, kColumnString);
    ASSERT_GE(table->CreateIndexFile("ByName", byName, nullptr, 0, false), 0) << session->Services()->GetErrorText();
    TQlbIndexDef byCode;
    byCode.Clear();
    byCode.SetPart(1, kItemCode, 4, kColumnLongInt);
    // The first temporary index of the table, found by the tests as tmp001. It has a file of its
    // own beside the others.
    ASSERT_GE(table->CreateTempIndex(byCode, false), 0) << session->Services()->GetErrorText();
  }

  // Asked of the session, so that one check serves for a folder as well as for a container.
  bool Has(const std::string& file) const { return session->TableFileExists(file); }

  ShortLockWaits waits;
  TempDir dir;
  RegisteredSession session;
  int16_t slot = 0;
  TQlbTable* table = nullptr;
};

// Runs each test of the fixture twice, once in a directory and once in a container, with the kind
// in the test's name.
INSTANTIATE_TEST_SUITE_P(BothKinds, SessionRenameTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

TEST_P(SessionRenameTest, EveryFileMovesAndTheTableStaysOpenWithItsRecords) {
  const std::vector<const char*> leaves = {".dat", ".mmo", ".blb", "!sys_Inr.ind", "!ByName.ind"};
  for (const char* leaf : leaves) ASSERT_TRUE(Has(std::string("Orders") + leaf)) << leaf;
  // Checked apart from the other files because it does not move with them: it is there before the
  // rename and gone under both names after it.
  ASSERT_TRUE(Has("Orders!tmp001.ind"));
  const std::vector<ItemModel> before = Items(*table).ReadAll();

  ASSERT_EQ(table->RenameFiles("Sales"), 0) << session->Services()->GetErrorText();
  for (const char* leaf : leaves) {
    EXPECT_FALSE(Has(std::string("Orders") + leaf)) << leaf;
    EXPECT_TRUE(Has(std::string("Sales") + leaf)) << leaf;
  }
  // No accessor used the temporary index: the close dropped it, as any close
  // does, and left no file under either name.
  EXPECT_FALSE(Has("Orders!tmp001.ind"));
  EXPECT_FALSE(Has("Sales!tmp001.ind"));
  EXPECT_EQ(LeafOf(table->TablePath), "Sales.dat");
  ASSERT_TRUE(table->IsOpen());
  EXPECT_EQ(Items(*table).ReadAll(), before);
  EXPECT_GE(table->IndexNoByName("ByName"), 0);
  EXPECT_TRUE(IndexesMatchData(*table));
  Items items(*table);
  // The table must also take new records under its new name; this seventh item is looked for again
  // in the new session below.
  ASSERT_EQ(items.Append(Item(7)), 0) << session->Services()->GetErrorText();

  // A new session finds the table under its new name only.
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
  RegisteredSession later;
  OpenDatabaseAt(*later, DatabaseLocation(dir.Path(), GetParam()));
  EXPECT_LT(later->OpenTableByName(u"Orders", u"", 15, true, false), 0);
  const int16_t again = later->OpenTableByName(u"Sales", u"", 15, true, false);
  ASSERT_GT(again, 0) << later->Services()->GetErrorText();
  TQlbTable& sales = dynamic_cast<TQlbTable&>(*later->Relation(again));
  EXPECT_EQ(Items(sales).ReadAll(), ItemsUpTo(7));
  EXPECT_TRUE(IndexesMatchData(sales));
}

TEST_P(SessionRenameTest, ATemporaryIndexAnAccessorUsesIsRenamed) {
  const int16_t temp = table->IndexNoByName("tmp001");
  ASSERT_GE(temp, 0);
  {
    TQlbAccessor browser(*session, "Browser", static_cast<uint16_t>(slot));
    // Choosing the temporary index as its order makes the accessor a user of it. The accessor must
    // still exist during RenameFiles, hence the inner scope; without a user the index would be
    // dropped instead of renamed.
    ASSERT_EQ(browser.SetOrder(kIndexOrder, static_cast<uint8_t>(temp)), 0) << session->Services()->GetErrorText();
    ASSERT_EQ(table->RenameFiles("Sales"), 0) << session->Services()->GetErrorText();
  }
  EXPECT_FALSE(Has("Orders!tmp001.ind"));
  EXPECT_TRUE(Has("Sales!tmp001.ind"));
  EXPECT_TRUE(Has("Sales!ByName.ind"));
  EXPECT_TRUE(IndexesMatchData(*table));
}

TEST_P(SessionRenameTest, ATargetThatExistsFailsBeforeAnythingMoves) {
  TvrFileSystem& files = *session->Services()->DatabaseFileSystem();
  // The blob file is a telling choice: the memo file is renamed before it, so finding Orders.mmo
  // still in place shows that all targets are checked before the first rename.
  ASSERT_TRUE(WriteThrough(files, "Sales.blb", "not a blob file"));
  const std::vector<ItemModel> before = Items(*table).ReadAll();

  EXPECT_EQ(table->RenameFiles("Sales"), -kMsgFileWriteError);
  EXPECT_EQ(session->Services()->ErrorCode(), -kMsgFileWriteError);
  // Here the detail is the new name, the file in the way, while a rename that fails part-way
  // reports the old name.
  EXPECT_EQ(LeafOf(session->Services()->ErrorDetail()), "Sales.blb");
  for (const char* leaf : {".dat", ".mmo", ".blb", "!sys_Inr.ind", "!ByName.ind", "!tmp001.ind"}) {
    EXPECT_TRUE(Has(std::string("Orders") + leaf)) << leaf;
    // Sales.blb is left out because the test put it there itself; no other file may exist under
    // the new name.
    EXPECT_FALSE(std::string(leaf) != ".blb" && Has(std::string("Sales") + leaf)) << leaf;
  }
  EXPECT_EQ(LeafOf(table->TablePath), "Orders.dat");
  ASSERT_TRUE(table->IsOpen());
  EXPECT_EQ(Items(*table).ReadAll(), before);
  EXPECT_TRUE(IndexesMatchData(*table));
  // The file in the way is untouched.
  std::string content;
  const int32_t handle = files.FileOpen("Sales.blb", platform::kOpenRead | platform::kShareDenyNone);
  ASSERT_GE(handle, 0);
  // The buffer is sized from the file first, so a file that had grown or shrunk would also fail
  // the comparison.
  content.resize(static_cast<size_t>(files.FileSize(handle)));
  files.FileRead(handle, content.data(), static_cast<int64_t>(content.size()), 0);
  files.FileClose(handle);
  EXPECT_EQ(content, "not a blob file");
}

}  // namespace
}  // namespace qlb
