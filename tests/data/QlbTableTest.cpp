// The table component on real local sessions in a fresh folder: tables made
// from the definition collections and read back equal, the index names that
// creation skips or renames by table level, the read-only retry of an open
// that cannot write, searching by key, an index the engine cannot describe,
// the progress bridge and the property and definition errors.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbPageMan.h"
#include "foundation/QlbServices.h"
#include "platform/PlatformFile.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace {

using testing::AddFieldDefs;
using testing::TTestField;
using QlbEng::TQlbHandle;
using testing::Raised;
using testing::TRaised;

// What the tests look at inside a table component.
class TTestTable : public TQlbTable {
 public:
  using TQlbTable::TQlbTable;
  using TQlbDataSet::ProgressCallback;
  // Lets a test compare the order in force with the index it selected; with ByName selected it
  // must return "ByName".
  std::string CompareOrder() { return GetCompareOrder(); }
};

// Fixture for tests that own several table components on one Shop database. A test gets its
// components from MakeTable and usually uses one to create a table and a second, without
// definitions, to read it back, so what is compared comes from the stored table and not from
// memory.
class QlbTableTest : public ::testing::Test, public testing::TShopDatabase {
 protected:
  void SetUp() override {
    UseShop();
  }
  void TearDown() override {
    // Components go first, while their database is still open. Left to the fixture's destructor,
    // they would outlive the Close below.
    tables_.clear();
    database_.Close();
  }

  // Makes a closed component bound to Shop; nothing touches the disk yet. The returned reference
  // stays good while more tables are made, because a growing vector moves only the pointers and
  // not the components. It ends with tables_.clear() in TearDown.
  TTestTable& MakeTable(const std::string& tableName) {
    tables_.push_back(std::make_unique<TTestTable>(nullptr));
    TTestTable& table = *tables_.back();
    table.SetDatabaseName("Shop");
    table.SetTableName(tableName);
    return table;
  }

  // Items (Name String 20, Qty LongInt) with an index ByName on Name,
  // holding the names in this order.
  TTestTable& MakeItems(const std::vector<std::string>& names) {
    TTestTable& items = MakeTable("Items");
    AddFieldDefs(items, {{"Name", dtString, 20}, {"Qty", dtInteger}});
    items.IndexDefs().Add("ByName", "Name", 0);
    items.CreateTable();
    // CreateTable leaves the component closed, so it has to be opened before records can be
    // appended. Callers get the table open and without a selected index, which means in the order
    // of insertion.
    items.Open();
    int32_t qty = 0;
    for (const std::string& name : names) {
      items.Append();
      items.FieldByName("Name")->SetAsString(name);
      // Qty numbers the records from 1 in the order given, so a test can tell which record it
      // reached: with pear, apple, plum, fig the record plum holds 3.
      items.FieldByName("Qty")->SetAsInteger(++qty);
      items.Post();
    }
    return items;
  }

  // Gives the place on disk of a file in the database's folder, for tests that damage a file or
  // check that it is gone.
  std::string Path(const std::string& name) const { return location_ + "/" + name; }

  std::vector<std::unique_ptr<TTestTable>> tables_;
};

// Searches the definitions in order for an exact, case-sensitive name and gives nullptr when there
// is none, so callers assert on the result before they use it. The definition still belongs to the
// table's collection and must not be kept after that is cleared or read again.
const TIndexDef* FindIndex(TDataSet& table, const std::string& name) {
  for (int32_t i = 0; i < table.IndexDefs().Count(); ++i) {
    if (table.IndexDefs().Items(i)->Name() == name) return table.IndexDefs().Items(i);
  }
  return nullptr;
}

// Round trip of nearly everything a definition can hold: field types, primary, descending and
// unique indexes, a constraint, a foreign key and the capacity. The list of fields serves both as
// input and as the expected result.
TEST_F(QlbTableTest, ATableCreatedFromItsDefinitionsReadsBackEqual) {
  TTestTable& customers = MakeTable("Customers");
  AddFieldDefs(customers, {{"Id", dtInteger, 0, true}, {"Name", dtString, 30}});
  customers.IndexDefs().Add("PK", "Id", ixPrimary);
  customers.CreateTable();
  // The engine finds a foreign key's parent among the open tables.
  customers.Open();

  TTestTable& orders = MakeTable("Orders");
  const std::vector<TTestField> fields = {
      {"No", dtInteger, 0, true},
      {"CustomerId", dtInteger},
      {"Name", dtString, 20},
      {"Date", dtDate},
      {"Total", dtFloat, 2},
      {"State", dtEnum, 0, false, "open,paid,sent"},
      {"Notes", dtMemo},
      {"Title", dtWideString, 12},
      {"Customer", dtLink, 0, false, "Customers"},
      {"Id", dtAutoInc, 0, true, "$No,Name"},
  };
  AddFieldDefs(orders, fields);
  orders.IndexDefs().Add("PK", "No", ixPrimary);
  TIndexDef* byNameDate = orders.IndexDefs().Add("ByNameDate", "Name;Date", 0);
  // DescFields picks from the fields named in Fields: the key runs upward by Name and downward by
  // Date.
  byNameDate->DescFields = "Date";
  orders.IndexDefs().Add("ByCustomer", "CustomerId;No", ixUnique);
  orders.Constraints().Add()->ImportedConstraint = "$Total >= 0";
  TQlbForeignKeyDef& key = *orders.ForeignKeyDefs().AddForeignKeyDef();
  key.SetName("FK_Customer");
  key.ParentTableName = "Customers";
  key.ParentFields = "Id";
  key.ChildFields = "CustomerId";
  // The two actions differ on purpose of the check below: if writing or reading swapped them, the
  // comparison would fail.
  key.UpdateAction = tiaCascade;
  key.DeleteAction = tiaSetNull;
  orders.Capacity = 5000;
  orders.CreateTable();
  EXPECT_FALSE(orders.Active());
  EXPECT_TRUE(orders.Exists());

  // A second component that was given no definitions, so all that it lists after Open was read
  // from the table.
  TTestTable& read = MakeTable("Orders");
  read.Open();
  // Stops the test on a wrong count, because the loop below uses the same position in both lists.
  ASSERT_EQ(read.FieldDefsQlb().Count(), static_cast<int32_t>(fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) {
    const TTestField& want = fields[i];
    TQlbFieldDef& got = *read.FieldDefsQlb().Items(static_cast<int32_t>(i));
    SCOPED_TRACE(want.Name);
    EXPECT_EQ(got.Name(), want.Name);
    EXPECT_EQ(got.DataTypeQlb(), want.Type);
    EXPECT_EQ(got.Required(), want.Required);
    // Size is compared just for the two string types. For dtFloat the same number in the test's
    // list is the precision, so the 2 of Total is checked against Precision below.
    if (want.Type == dtString || want.Type == dtWideString) {
      EXPECT_EQ(got.Size(), want.Size);
    }
    if (want.Type == dtFloat) {
      EXPECT_EQ(got.Precision(), want.Size);
    }
    // Each entry of a record id's definition went with its "$"; the engine
    // shows them without.
    EXPECT_EQ(got.Specification, want.Type == dtAutoInc ? "No, Name" : want.Specification);
  }

  const TIndexDef* pk = FindIndex(read, "PK");
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->Fields, "No");
  // The index was defined with ixPrimary alone; reading back adds ixUnique, so a comparison with
  // the option as written would fail.
  EXPECT_EQ(pk->Options, ixPrimary | ixUnique);
  const TIndexDef* nameDate = FindIndex(read, "ByNameDate");
  ASSERT_NE(nameDate, nullptr);
  EXPECT_EQ(nameDate->Fields, "Name;Date");
  EXPECT_EQ(nameDate->DescFields, "Date");
  // The descending Date shows in DescFields alone and sets no option.
  EXPECT_EQ(nameDate->Options, 0);
  const TIndexDef* byCustomer = FindIndex(read, "ByCustomer");
  ASSERT_NE(byCustomer, nullptr);
  EXPECT_EQ(byCustomer->Fields, "CustomerId;No");
  EXPECT_EQ(byCustomer->Options, ixUnique);

  ASSERT_EQ(read.Constraints().Count(), 1);
  EXPECT_EQ(read.Constraints().Items(0)->ImportedConstraint, "$Total >= 0");
  ASSERT_EQ(read.ForeignKeyDefs().Count(), 1);
  const TQlbForeignKeyDef& readKey = *read.ForeignKeyDefs().Items(0);
  EXPECT_EQ(readKey.Name(), "FK_Customer");
  EXPECT_EQ(readKey.ParentTableName, "Customers");
  EXPECT_EQ(readKey.ParentFields, "Id");
  EXPECT_EQ(readKey.ChildFields, "CustomerId");
  EXPECT_EQ(readKey.UpdateAction, tiaCascade);
  EXPECT_EQ(readKey.DeleteAction, tiaSetNull);
  EXPECT_EQ(read.Capacity, 5000);
  // No level was set on either component, so this is the level a table gets by default.
  EXPECT_EQ(read.TableLevel(), 4);
}

// Checks the key text built from an index definition. Commas and semicolons both separate fields,
// blanks after them are dropped, and each field gets a "$", with a "-" before it when it is
// descending. Descending names match without regard to case: "Name; Date" with "name" gives
// "-$Name,$Date". A name with a blank is quoted together with its "$", and an expression is put in
// parentheses unchanged.
TEST_F(QlbTableTest, IndexKeyTextsMarkDescendingFields) {
  struct TCase {
    std::string Fields;
    std::string Descending;
    TIndexOptions Options;
    std::string KeyText;
  };
  const std::vector<TCase> cases = {
      {"Name;Date", "Date", 0, "$Name,-$Date"},
      {"Name,Date", "", ixUnique, "$Name,$Date"},
      {"Name; Date", "name", 0, "-$Name,$Date"},
      {"First Name", "", 0, "\"$First Name\""},
      {"Upper($Name)", "", ixExpression, "(Upper($Name))"},
  };
  TTestTable& table = MakeTable("Orders");
  for (const TCase& c : cases) {
    TIndexDef& def = *table.IndexDefs().Add("ByKey", c.Fields, c.Options);
    def.DescFields = c.Descending;
    EXPECT_EQ(table.IndexKeyText(def), c.KeyText) << c.Fields;
    // Each case adds an index of the same name, so the collection is emptied in between. The
    // reference def is dead after this.
    table.IndexDefs().Clear();
  }
}

// Creation skips the engine's own index files and the system tables'
// indexes; below level 4 an index file name gets the extension ".ind".
TEST_F(QlbTableTest, CreationSkipsOrRenamesIndexesByName) {
  struct TCase {
    int32_t Level;
    std::string Name;
    std::string Listed;  // empty: not created
  };
  // The cases with an extension name Orders while the tables are called T4, T5 and so on, so it is
  // the extension that decides and not a match with the table's name. The prefix "sys_" counts in
  // either case, and from level 4 on a given ".IND" is dropped.
  const std::vector<TCase> cases = {
      {4, "ByDate", "ByDate"},         {3, "ByDate", "ByDate.ind"},   {4, "ByDate.IND", "ByDate"},
      {4, "Orders.in3", ""},           {3, "Orders.in3", ""},         {4, "sys_x", ""},
      {4, "SYS_Dates", ""},            {4, "Orders.ID", ""},          {4, "Orders.inr", ""},
      {5, "ByDate", "ByDate"},
  };
  // Gives each case a table of its own, T1 to T10, since the tables of earlier cases stay in the
  // database.
  int32_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Level) + " " + c.Name);
    const std::string tableName = "T" + std::to_string(++n);
    TTestTable& table = MakeTable(tableName);
    // The level must be set before CreateTable, as it decides which index names are made and how
    // they are written.
    table.SetTableLevel(c.Level);
    AddFieldDefs(table, {{"Date", dtDate}});
    table.IndexDefs().Add(c.Name, "Date", 0);
    table.CreateTable();

    TTestTable& read = MakeTable(tableName);
    read.Open();
    EXPECT_EQ(read.TableLevel(), c.Level);
    std::vector<std::string> names;
    for (int32_t i = 0; i < read.IndexDefs().Count(); ++i) names.push_back(read.IndexDefs().Items(i)->Name());
    if (c.Listed.empty()) {
      // names.front() would be undefined on an empty list, but the macro evaluates the streamed
      // text only when the expectation fails, and then there is at least one name.
      EXPECT_TRUE(names.empty()) << names.front();
    } else {
      EXPECT_EQ(names, std::vector<std::string>{c.Listed});
    }
    read.Close();
  }
}

// The naming rule by itself, without a table. From level 4 on a trailing ".ind" is removed in any
// case, while another extension such as ".idx" stays. Below level 4 ".ind" is added only if the
// name has no extension yet. A dot in a folder does not count as one: "a.b/ByDate" becomes
// "a.b/ByDate.ind". An empty name stays empty.
TEST_F(QlbTableTest, IndexFileNamesFollowTheTableLevel) {
  struct TCase {
    std::string Name;
    int32_t Level;
    std::string FileName;
  };
  const std::vector<TCase> cases = {
      {"ByDate", 4, "ByDate"},       {"ByDate.IND", 4, "ByDate"},     {"x.ind", 5, "x"},
      {"ByDate.idx", 4, "ByDate.idx"}, {"ByDate", 3, "ByDate.ind"},   {"ByDate.IND", 3, "ByDate.IND"},
      {"ByDate.idx", 2, "ByDate.idx"}, {"", 3, ""},                     {"", 4, ""},
      {"a.b/ByDate", 3, "a.b/ByDate.ind"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(TQlbTable::IndexFileName(c.Name, c.Level), c.FileName) << c.Name << " " << c.Level;
  }
}

TEST_F(QlbTableTest, GotoKeyFindsTheRecordOfTheSearchKey) {
  TTestTable& items = MakeItems({"pear", "apple", "plum", "fig"});
  items.Close();
  // The index is chosen while the table is closed and takes effect on Open. The order is then
  // apple, fig, pear, plum, which the checks below rely on.
  items.SetIndexName("ByName");
  items.Open();
  EXPECT_EQ(items.CompareOrder(), "ByName");
  EXPECT_EQ(items.FieldByName("Name")->AsString(), "apple");

  int32_t scrolls = 0;
  items.AfterScroll = [&](TDataSet&) { ++scrolls; };
  // From here to GotoKey, values set on the fields form the search key and do not change the
  // current record.
  items.SetKey();
  EXPECT_EQ(items.State(), dsSetKey);
  items.FieldByName("Name")->SetAsString("plum");
  EXPECT_TRUE(items.GotoKey());
  EXPECT_EQ(items.State(), dsBrowse);
  // A hit scrolls exactly once.
  EXPECT_EQ(scrolls, 1);
  EXPECT_EQ(items.FieldByName("Name")->AsString(), "plum");
  EXPECT_EQ(items.FieldByName("Qty")->AsInteger(), 3);
  // The cursor stands on the record, in index order.
  items.Prior();
  EXPECT_EQ(items.FieldByName("Name")->AsString(), "pear");

  items.SetKey();
  items.FieldByName("Name")->SetAsString("kiwi");
  EXPECT_FALSE(items.GotoKey());
  // The hit above counted 1, so Prior and this miss together add just one scroll.
  EXPECT_EQ(scrolls, 2);

  // Cancel in the key state goes back to browsing with the record shown.
  items.SetKey();
  items.FieldByName("Name")->SetAsString("fig");
  items.Cancel();
  EXPECT_EQ(items.State(), dsBrowse);
  // Called from the browse state without a new SetKey, and it still finds fig: Cancel ends the key
  // state but keeps the key that was entered.
  EXPECT_TRUE(items.GotoKey());
  EXPECT_EQ(items.FieldByName("Name")->AsString(), "fig");
}

// Items does have the index ByName, but none is selected, and that is what GotoKey needs. The
// failed call also leaves the key state, so the table is back in browsing.
TEST_F(QlbTableTest, GotoKeyWithoutAnIndexRaises) {
  TTestTable& items = MakeItems({"pear"});
  items.SetKey();
  items.FieldByName("Name")->SetAsString("pear");
  EXPECT_EQ(Raised([&] { items.GotoKey(); }).Message, "GotoKey needs an active index");
  EXPECT_EQ(items.State(), dsBrowse);
}

// On an open table a new index name applies at once, without closing: the first record changes
// from pear, the first inserted, to apple, the first by name. For the same reason an unknown name
// raises right in the setter, while on a closed table it raises only on Open.
TEST_F(QlbTableTest, ChangingIndexNameOnAnOpenTableReordersIt) {
  TTestTable& items = MakeItems({"pear", "apple", "plum"});
  items.First();
  EXPECT_EQ(items.FieldByName("Name")->AsString(), "pear");
  items.SetIndexName("ByName");
  items.First();
  EXPECT_EQ(items.FieldByName("Name")->AsString(), "apple");
  EXPECT_EQ(Raised([&] { items.SetIndexName("NoSuch"); }).Message, "The index NoSuch does not exist");
}

// An index whose file cannot be read is listed with the defect text; the
// table still opens.
TEST_F(QlbTableTest, AnIndexTheEngineCannotDescribeIsListedAsDefective) {
  TTestTable& items = MakeItems({"pear", "apple"});
  items.IndexDefs().Clear();
  items.Close();
  // The database has to let go of its files before one of them is emptied from outside. Opening
  // the table below brings the database back by itself.
  database_.Close();
  // An index file is named after the table and the index, joined by "!". It carries ".ind" on disk
  // although the index itself is listed as plain ByName.
  std::filesystem::resize_file(Path("Items!ByName.ind"), 0);

  TTestTable& read = MakeTable("Items");
  read.Open();
  ASSERT_EQ(read.IndexDefs().Count(), 1);
  const TIndexDef& def = *read.IndexDefs().Items(0);
  EXPECT_EQ(def.Name(), "ByName");
  EXPECT_EQ(def.Expression, "DEFECT, DELETE AND RECREATE");
  EXPECT_EQ(def.Fields, "");
  EXPECT_EQ(def.Options, 0);
  EXPECT_EQ(read.RecordCount(), 2);
}

// Opening a file for writing fails for names that end in the text.
class TWriteDenied : public TvrOSFileSystem {
 public:
  // Compared with the end of the name, case included. An empty suffix fits every name, so it must
  // be set before use or every open for writing would be refused.
  std::string DeniedSuffix;
  int32_t FileOpen(const std::string& name, uint32_t mode) override {
    // The access kind sits in the low four bits of the mode; the rest is masked off so that it
    // cannot hide a read-only open.
    const bool writing = (mode & 0x0F) != platform::kOpenRead;
    // The length is checked first because the subtraction in the comparison would wrap around for
    // a name shorter than the suffix.
    if (writing && name.size() >= DeniedSuffix.size() &&
        name.compare(name.size() - DeniedSuffix.size(), DeniedSuffix.size(), DeniedSuffix) == 0) {
      SetLastError(32);
      return -1;
    }
    return TvrOSFileSystem::FileOpen(name, mode);
  }
};

// Items (closed), whose data file the database's session can no longer
// open for writing, as when another program holds it.
void DenyWritingItems(TQlbDatabase& database) {
  // Comes before the swap, so that no table opened through the old file system stays in use and
  // hides the refusal.
  database.CloseUnusedTables();
  TQlbServices& services =
      *FindLocalSession(TQlbEngine::Default(), database.SessionHandle())->Services();
  // The old file system is taken out of the page manager while the services still own it; after
  // SetOSFileSystem the pointer to it may no longer be used.
  PageManager().RemoveFileSystem(services.OSFileSystem());
  auto denied = std::make_unique<TWriteDenied>();
  denied->DeniedSuffix = "Items.dat";
  // The plain pointer is taken before the move, since denied is null afterwards. The services own
  // the object, and the page manager is only told where it is.
  TWriteDenied* installed = denied.get();
  services.SetOSFileSystem(std::move(denied));
  PageManager().AddFileSystem(installed);
}

TEST_F(QlbTableTest, ATableThatCannotBeWrittenOpensReadOnly) {
  MakeItems({"pear", "apple"}).Close();
  DenyWritingItems(database_);
  // The engine's own answer to the first try.
  EXPECT_EQ(database_.OpenTable("Items", u"", false, TableOpenFlags(database_, false, 15, TQlbFlushMode::tfmDefault)),
            -1);

  TTestTable& items = MakeTable("Items");
  // Succeeds although the direct call above was refused: the component tries once more for reading
  // only. The records can be read, but CanModify is false even though ReadOnly was never set.
  items.Open();
  EXPECT_EQ(items.RecordCount(), 2);
  EXPECT_FALSE(items.CanModify());
}

// The second try belongs to tables that were not set to read-only. With ReadOnly already set the
// first refusal is final and reaches the caller with the engine's code -1.
TEST_F(QlbTableTest, AReadOnlyTableThatCannotBeWrittenIsNotTriedAgain) {
  MakeItems({"pear"}).Close();
  DenyWritingItems(database_);
  TTestTable& items = MakeTable("Items");
  items.SetReadOnly(true);
  const TRaised raised = Raised([&] { items.Open(); });
  EXPECT_TRUE(raised.Quillbase);
  EXPECT_EQ(raised.ErrorCode, -1);
  // rfind with position 0 can match only at the start, so this tests how the message begins and
  // leaves the rest open. The same form is used for the other engine messages.
  EXPECT_EQ(raised.Message.rfind("Opening table \"Items\"", 0), 0) << raised.Message;
  EXPECT_FALSE(items.Active());
}

TEST_F(QlbTableTest, ReadOnlyKeepsAWritableTableFromChanges) {
  MakeItems({"pear"}).Close();
  TTestTable& items = MakeTable("Items");
  items.SetReadOnly(true);
  items.Open();
  EXPECT_FALSE(items.CanModify());
  // Refused while open, like Exclusive.
  EXPECT_THROW(items.SetReadOnly(false), EDatabaseError);
  EXPECT_THROW(items.SetExclusive(true), EDatabaseError);
  // Both properties can be changed only while the table is closed, so turning ReadOnly off takes a
  // close and a new open before CanModify becomes true.
  items.Close();
  items.SetReadOnly(false);
  items.Open();
  EXPECT_TRUE(items.CanModify());
}

// Words, the dictionary of full-text indexes: a record id and the word,
// with its keyword index named like the table.
void MakeDictionary(TTestTable& words) {
  AddFieldDefs(words, {{"Id", dtAutoInc}, {"Word", dtString, 40}});
  words.IndexDefs().Add("Words", "Word", 0);
  words.CreateTable();
}

TEST_F(QlbTableTest, FullTextIndexDefinitionsAreCreatedAndReadBack) {
  // The dictionary must exist before a table whose full-text index names it; creating Notes
  // without it is refused.
  MakeDictionary(MakeTable("Words"));
  TTestTable& notes = MakeTable("Notes");
  AddFieldDefs(notes, {{"Id", dtAutoInc}, {"Title", dtString, 30}, {"Text", dtString, 60}});
  TQlbFulltextIndexDef& def = *notes.FulltextIndexDefs().AddFulltextIndexDef();
  def.SetName("NotesText");
  def.Fields = "Title;Text";
  def.Dictionary = "Words";
  notes.CreateTable();
  EXPECT_FALSE(notes.Active());

  TTestTable& read = MakeTable("Notes");
  read.Open();
  ASSERT_EQ(read.FulltextIndexDefs().Count(), 1);
  const TQlbFulltextIndexDef& got = *read.FulltextIndexDefs().Items(0);
  EXPECT_EQ(got.Name(), "NotesText");
  EXPECT_EQ(got.Fields, "Title;Text");
  EXPECT_EQ(got.Dictionary, "Words");
}

// The word filter searches the table's full-text index: only the notes
// holding the word are shown, and clearing it shows all again.
TEST_F(QlbTableTest, TheWordFilterShowsTheRecordsHoldingTheWord) {
  // The engine writes each keyword into the dictionary's first column.
  TTestTable& words = MakeTable("Words");
  AddFieldDefs(words, {{"Keyword", dtString, 40}, {"KeywordId", dtAutoInc}});
  words.IndexDefs().Add("Keyword", "Keyword", 0);
  words.CreateTable();
  TTestTable& notes = MakeTable("Notes");
  AddFieldDefs(notes, {{"Id", dtAutoInc}, {"Text", dtString, 60}});
  TQlbFulltextIndexDef& def = *notes.FulltextIndexDefs().AddFulltextIndexDef();
  def.SetName("NotesText");
  def.Fields = "Text";
  def.Dictionary = "Words";
  notes.CreateTable();
  // Names the index that the word filter searches; a table may define more than one.
  notes.FulltextIndexName = "NotesText";
  notes.Open();
  for (const char* text : {"apple pie", "banana split", "apple juice", "cherry"}) {
    notes.Append();
    notes.FieldByName("Text")->SetAsString(text);
    notes.Post();
  }
  // Walks the whole table from the first record and collects the texts that pass the filter. It
  // leaves the cursor at the end.
  const auto shown = [&] {
    std::vector<std::string> texts;
    for (notes.First(); !notes.Eof(); notes.Next()) texts.push_back(notes.FieldByName("Text")->AsString());
    return texts;
  };
  notes.SetFiltered(true);
  notes.SetWordFilter(u"apple");
  EXPECT_EQ(shown(), (std::vector<std::string>{"apple pie", "apple juice"}));
  // Filtered stays on here; it is the empty word alone that lets all four records through.
  notes.SetWordFilter(u"");
  EXPECT_EQ(shown().size(), 4u);
}

TEST_F(QlbTableTest, AFullTextIndexTheEngineRefusesRaisesAndLeavesTheTableClosed) {
  TTestTable& notes = MakeTable("Notes");
  AddFieldDefs(notes, {{"Id", dtAutoInc}, {"Text", dtString, 60}});
  TQlbFulltextIndexDef& def = *notes.FulltextIndexDefs().AddFulltextIndexDef();
  def.SetName("NotesText");
  def.Fields = "Text";
  // No table of this name was made, which is what the engine refuses. The table is created before
  // its full-text index, so the failure comes halfway.
  def.Dictionary = "NoWords";
  const TRaised raised = Raised([&] { notes.CreateTable(); });
  EXPECT_TRUE(raised.Quillbase);
  EXPECT_EQ(raised.Message.rfind("Creating full-text index NotesText: ", 0), 0) << raised.Message;
  // A handle of zero or less means that the session has no relation open under this name, so the
  // failed creation left none behind.
  EXPECT_LE(QlbEng::GetRelationHandle(database_.SessionHandle(), u"Notes"), 0);
  // The table itself was made.
  EXPECT_TRUE(notes.Exists());
}

// The bridge reports done x 100 div total, held to 0..100, only to the
// running dataset, and passes its Stop back.
TEST_F(QlbTableTest, TheProgressBridgeClampsThePercentage) {
  TTestTable& table = MakeTable("Items");
  std::vector<int32_t> reported;
  bool stop = false;
  table.OnProgress = [&](TComponent* sender, uint8_t percentDone, bool& stopFlag) {
    EXPECT_EQ(sender, &table);
    reported.push_back(percentDone);
    stopFlag = stop;
  };
  // The callback is static and gets only two numbers, so it can reach a component just through the
  // running dataset. With none set it reports nothing and answers 0, which means go on.
  EXPECT_EQ(TTestTable::ProgressCallback(5, 10), 0);
  EXPECT_TRUE(reported.empty());

  struct TCase {
    int32_t Done;
    int32_t Total;
    int32_t Percent;
  };
  // A total of zero or less counts as finished and gives 100. The large pairs need a product wider
  // than 32 bits: 2000000000 x 100 is 200000000000, and divided by 2000000001 it gives 99 after
  // truncation.
  const std::vector<TCase> cases = {
      {0, 10, 0},   {5, 10, 50},    {1, 3, 33},     {10, 10, 100},        {15, 10, 100},
      {-5, 10, 0},  {7, 0, 100},    {7, -1, 100},   {2000000000, 2000000001, 99},
      {2000000000, 3, 100},
  };
  {
    // Makes the table the running dataset for as long as this object lives, which is why the cases
    // stand in a block of their own.
    TQlbRunningDataSet running(&table);
    for (const TCase& c : cases) {
      reported.clear();
      EXPECT_EQ(TTestTable::ProgressCallback(c.Done, c.Total), 0);
      EXPECT_EQ(reported, std::vector<int32_t>{c.Percent}) << c.Done << " of " << c.Total;
    }
    stop = true;
    EXPECT_EQ(TTestTable::ProgressCallback(1, 2), 1);
  }
  reported.clear();
  // The handler would still ask to stop, but the block has ended and no dataset is running, so the
  // answer is 0 again.
  EXPECT_EQ(TTestTable::ProgressCallback(1, 2), 0);
  EXPECT_TRUE(reported.empty());
}

TEST_F(QlbTableTest, TableLevelTakesOneToFive) {
  TTestTable& table = MakeTable("Items");
  EXPECT_EQ(table.TableLevel(), 4);
  table.SetTableLevel(5);
  EXPECT_EQ(table.TableLevel(), 5);
  // A refused level changes nothing: the 5 set before is still there afterwards.
  for (const int32_t level : {0, 6, -1}) EXPECT_THROW(table.SetTableLevel(level), EDatabaseError) << level;
  EXPECT_EQ(table.TableLevel(), 5);
  table.SetTableLevel(1);
  EXPECT_EQ(table.TableLevel(), 1);
}

// Definitions creation refuses before the engine makes anything.
TEST_F(QlbTableTest, DefinitionsThatCannotBeMadeRaise) {
  struct TCase {
    std::vector<TTestField> Fields;
    std::string Descending;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {{{"State", dtEnum}}, "", "Enumeration field must specify enumeration values in Specification property."},
      {{{"Customer", dtLink}}, "", "Link and relation fields must specify linked table in Specification property."},
      {{{"Tags", dtRelation}}, "", "Link and relation fields must specify linked table in Specification property."},
      {{{"Odd", dtUnknown}}, "", "Data type of field Odd is not available with Quillbase tables."},
      {{{"Name", dtString, 10}, {"Date", dtDate}}, "Qty",
       "Descending fields list contains invalid field for index \"Orders\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    TTestTable& table = MakeTable("Bad");
    // The component's name differs from both the table's name and the index's, so the last case
    // shows which of them the message quotes.
    table.SetName("Orders");
    AddFieldDefs(table, c.Fields);
    // Only an enumeration keeps a specification it was given by its type.
    for (int32_t i = 0; i < table.FieldDefsQlb().Count(); ++i) table.FieldDefsQlb().Items(i)->Specification.clear();
    if (!c.Descending.empty()) {
      table.IndexDefs().Add("PK", "Name;Date", ixPrimary)->DescFields = c.Descending;
    }
    EXPECT_EQ(Raised([&] { table.CreateTable(); }).Message, c.Message);
    // Nothing may be left on disk, which also lets every case use the table name Bad again.
    EXPECT_FALSE(table.Exists());
  }
}

TEST_F(QlbTableTest, OpeningWithoutATableNameOrAMissingTableRaises) {
  TTestTable& unnamed = MakeTable("");
  unnamed.SetName("Orders");
  EXPECT_EQ(Raised([&] { unnamed.Open(); }).Message, "No table name defined for \"Orders\".");

  TTestTable& missing = MakeTable("Missing");
  const TRaised raised = Raised([&] { missing.Open(); });
  EXPECT_TRUE(raised.Quillbase);
  EXPECT_EQ(raised.Message.rfind("Opening table \"Missing\"", 0), 0) << raised.Message;
  EXPECT_FALSE(missing.Active());

  TTestTable& items = MakeItems({"pear"});
  items.Close();
  // Accepted while the table is closed; the name is checked when the table opens, and the failed
  // open leaves it closed.
  items.SetIndexName("NoSuch");
  EXPECT_EQ(Raised([&] { items.Open(); }).Message, "The index NoSuch does not exist");
  EXPECT_FALSE(items.Active());
}

TEST_F(QlbTableTest, DeleteTableRemovesTheTableAndNeedsItClosed) {
  TTestTable& items = MakeItems({"pear"});
  EXPECT_TRUE(items.Exists());
  // An open table is refused by the component itself. Once the table is gone, deleting it again
  // reaches the engine, and its error is raised instead.
  EXPECT_THROW(items.DeleteTable(), EDatabaseError);
  items.Close();
  EXPECT_TRUE(items.Exists());
  items.DeleteTable();
  EXPECT_FALSE(items.Exists());
  EXPECT_FALSE(std::filesystem::exists(Path("Items.dat")));
  const TRaised raised = Raised([&] { items.DeleteTable(); });
  EXPECT_TRUE(raised.Quillbase);
  EXPECT_EQ(raised.Message.rfind("Deleting table \"Items\"", 0), 0) << raised.Message;

  TTestTable& unnamed = MakeTable("");
  // Without a table name the question is simply answered with false; it does not raise as Open
  // does.
  EXPECT_FALSE(unnamed.Exists());
}

// Fields keep what they found of their definitions between reads; a table
// made again in another order and with other types must be read through
// its new definitions, by persistent fields and by fields made anew alike.
TEST_F(QlbTableTest, FieldsReadThroughTheDefinitionsOfTheTableAsItIsNow) {
  TTestTable& items = MakeTable("Items");
  AddFieldDefs(items, {{"Code", dtInteger}, {"Name", dtString, 20}, {"Total", dtFloat, 2}});
  items.CreateTable();
  // Persistent fields: they outlive closing and are bound again on opening.
  for (int32_t i = 0; i < items.FieldDefs().Count(); ++i) items.FieldDefs().Items(i)->CreateField(nullptr);
  // These references are used across several closes and opens, which works only because the fields
  // are persistent. They end when Fields is cleared further down and must not be used after that.
  TField& code = *items.FieldByName("Code");
  TField& name = *items.FieldByName("Name");
  TField& total = *items.FieldByName("Total");
  items.Open();
  items.AppendRecord({TQlbValue(7), TQlbValue(std::string("pear")), TQlbValue(2.5)});
  items.First();
  EXPECT_EQ(code.AsInteger(), 7);
  EXPECT_EQ(name.AsString(), "pear");
  EXPECT_DOUBLE_EQ(total.AsFloat(), 2.5);
  // Definitions read again while open.
  items.FieldDefs().Update();
  EXPECT_EQ(code.AsInteger(), 7);
  EXPECT_EQ(name.AsString(), "pear");
  EXPECT_DOUBLE_EQ(total.AsFloat(), 2.5);
  items.Close();

  // The same columns behind a new one, in reverse order.
  auto remake = [&](const std::vector<TTestField>& fields) {
    // Needs the table closed, so each caller closes it first.
    items.DeleteTable();
    // Both collections are emptied, or the new definitions would be added to those of the former
    // table.
    items.FieldDefs().Clear();
    items.FieldDefsQlb().Clear();
    AddFieldDefs(items, fields);
    items.CreateTable();
  };
  remake({{"Note", dtString, 30}, {"Total", dtFloat, 2}, {"Name", dtString, 20}, {"Code", dtInteger}});
  items.Open();
  // The fields are the persistent three: the note stays empty.
  items.AppendRecord({TQlbValue(42), TQlbValue(std::string("plum")), TQlbValue(9.75)});
  items.First();
  EXPECT_EQ(code.AsInteger(), 42);
  EXPECT_EQ(name.AsString(), "plum");
  EXPECT_DOUBLE_EQ(total.AsFloat(), 9.75);
  // FieldNo counts from 1 in the table's own order: Code was column 1 and is now column 4, behind
  // Note, Total and Name.
  EXPECT_EQ(code.FieldNo(), 4);
  items.Close();

  // Other types at the same places: a persistent field refuses to bind, a
  // field made anew reads the new type.
  remake({{"Code", dtString, 10}, {"Name", dtInteger}, {"Total", dtLargeInt}});
  EXPECT_EQ(Raised([&] { items.Open(); }).Message.rfind("Type mismatch for field 'Code'", 0), 0);
  EXPECT_FALSE(items.Active());
  // Removes the persistent fields, so that the next open makes new ones from the current
  // definitions.
  items.Fields().Clear();
  items.Open();
  // The value 1 << 40 is 1099511627776, too large for 32 bits, so a read through a narrower type
  // would show.
  items.AppendRecord({TQlbValue(std::string("x-1")), TQlbValue(-5), TQlbValue(int64_t{1} << 40)});
  items.First();
  EXPECT_EQ(items.FieldByName("Code")->AsString(), "x-1");
  EXPECT_EQ(items.FieldByName("Name")->AsInteger(), -5);
  EXPECT_EQ(items.FieldByName("Total")->AsLargeInt(), int64_t{1} << 40);
}

TEST_F(QlbTableTest, IndexDefsOfAClosedTableAreReadOnRequest) {
  MakeItems({"pear"}).Close();
  database_.CloseUnusedTables();
  TTestTable& items = MakeTable("Items");
  // Fills the definitions from the stored table without opening the component.
  items.IndexDefs().Update();
  ASSERT_EQ(items.IndexDefs().Count(), 1);
  EXPECT_EQ(items.IndexDefs().Items(0)->Name(), "ByName");
  EXPECT_FALSE(items.Active());
  // Read through a relation of its own, which is closed again.
  EXPECT_LE(QlbEng::GetRelationHandle(database_.SessionHandle(), u"Items"), 0);
}

// ByName comes first but is not unique, so it is passed over and the primary index supplies the
// key. Once the table is deleted the result is empty and nothing is raised.
TEST_F(QlbTableTest, ProviderKeyFieldsAreThoseOfTheFirstUniqueIndex) {
  TTestTable& orders = MakeTable("Orders");
  AddFieldDefs(orders, {{"No", dtInteger, 0, true}, {"Name", dtString, 20}});
  orders.IndexDefs().Add("ByName", "Name", 0);
  orders.IndexDefs().Add("PK", "No", ixPrimary);
  orders.CreateTable();
  orders.Open();
  EXPECT_EQ(orders.ProviderKeyFields(), "No");
  orders.Close();
  orders.DeleteTable();
  EXPECT_EQ(orders.ProviderKeyFields(), "");
}

TEST_F(QlbTableTest, AssignCopiesTheTableAndItsDefinitions) {
  TTestTable& source = MakeTable("Orders");
  AddFieldDefs(source, {{"Name", dtString, 20}});
  source.IndexDefs().Add("ByName", "Name", 0);
  source.FulltextIndexDefs().AddFulltextIndexDef()->SetName("Words");
  source.SetIndexName("ByName");
  // Differs from the default of 4, so a level that Assign left out would be noticed. Neither table
  // is ever created; just properties and definitions are copied.
  source.SetTableLevel(3);
  source.SetExclusive(true);
  source.Capacity = 77;
  source.LangDriver = "ANS";
  TTestTable& target = MakeTable("");
  target.Assign(source);
  EXPECT_EQ(target.TableName(), "Orders");
  EXPECT_EQ(target.IndexName(), "ByName");
  EXPECT_EQ(target.TableLevel(), 3);
  EXPECT_TRUE(target.Exclusive());
  EXPECT_EQ(target.Capacity, 77);
  EXPECT_EQ(target.LangDriver, "ANS");
  ASSERT_EQ(target.FieldDefsQlb().Count(), 1);
  EXPECT_EQ(target.FieldDefsQlb().Items(0)->Name(), "Name");
  ASSERT_EQ(target.IndexDefs().Count(), 1);
  EXPECT_EQ(target.IndexDefs().Items(0)->Fields, "Name");
  ASSERT_EQ(target.FulltextIndexDefs().Count(), 1);
  EXPECT_EQ(target.FulltextIndexDefs().Items(0)->Name(), "Words");
}

// The keyword table is destroyed at the end of the inner block while notes still refers to it.
// Notes must then drop its pointer and not keep one to a dead object.
TEST_F(QlbTableTest, AFreedFullTextTableIsForgotten) {
  TTestTable& notes = MakeTable("Notes");
  {
    TTestTable keywords(nullptr);
    notes.SetFullTextTable(&keywords);
    EXPECT_EQ(notes.FullTextTable(), &keywords);
  }
  EXPECT_EQ(notes.FullTextTable(), nullptr);
}

}  // namespace
}  // namespace qlb::data
