// The local session as it runs today, with the compiler and interpreter
// stand-ins it installs itself (no test language): every place where the
// tables reach the engine language, and what a caller sees there. Where the
// tables convert or decide on their own the test shows the real result;
// where they need the language the test shows engine error 135 and that the
// table, its files and its locks are as they were.
//
// When the script language arrives, the tests marked "Until the script
// language exists" are the ones to turn into tests of the real result.
// Operations of the stand-ins reached elsewhere through a real session:
// EvalCondition (CopyRecordsTest.ConditionWithoutTheScriptLanguageFails),
// the rank operations and CheckCondition
// (NavigationTest.ChooseIndexForConditionWithoutTheLanguageFailsAndKeepsTheOrder)
// and a RecordId display definition (SessionTableTest.CreatorChecksTheDescription).
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "TableTestSupport.h"
#include "foundation/QlbSession.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

// The number of the session that makes tables with the test language; no
// session of the session list takes it in these tests.
constexpr uint16_t kLanguageSession = 61;

// Columns of the tables made here.
constexpr int32_t kName = 1;
constexpr int32_t kQty = 2;
constexpr int32_t kPrice = 3;

std::vector<TableColumn> StockColumns() {
  return {{"Name", kColumnString, 10, kNullable}, {"Qty", kColumnLongInt, 0, kNullable},
          {"Price", kColumnFloat, 2, kNullable}};
}

class LanguageSeamTest : public ::testing::Test {
 protected:
  LanguageSeamTest() { OpenDatabaseAt(*session_, dir_.Path()); }

  // Creates a table with the session's creator and opens it: its slot.
  int16_t StockTable(const std::u16string& name, const std::vector<TableColumn>& columns = StockColumns()) {
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, name, ColumnInfos(columns)), 0)
        << Services().GetErrorText();
    const int16_t slot = session_->OpenTableByName(name, u"", 15, true, false);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    return slot;
  }
  // Appends a record of Name and Qty through the slot's default accessor.
  void Append(int32_t slot, const std::string& name, int32_t qty) {
    TQlbAccessor& a = Default(slot);
    ASSERT_EQ(a.Insert(), 0);
    ASSERT_EQ(a.SetFieldAsAnsiString(kName, name, false), 0);
    ASSERT_EQ(a.SetFieldAsAnsiString(kQty, std::to_string(qty), false), 0);
    ASSERT_EQ(a.Post(), 0) << Services().GetErrorText();
  }
  static std::string Field(TQlbAccessor& accessor, int32_t column) {
    std::string text;
    accessor.GetFieldAsString(column, text);
    return text;
  }

  // The files of the database folder with their contents.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_.Path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }
  std::set<std::string> FileNames() const {
    std::set<std::string> names;
    for (const auto& [name, content] : Files()) names.insert(name);
    return names;
  }

  TQlbTable& Table(int32_t slot) { return dynamic_cast<TQlbTable&>(*session_->Relation(slot)); }
  TQlbAccessor& Default(int32_t slot) { return *session_->DefaultAccessor(slot); }
  TQlbServices& Services() { return *session_->Services(); }

  ShortLockWaits waits_;
  TempDir dir_;
  RegisteredSession session_;
};

TEST_F(LanguageSeamTest, TheSessionRunsWithItsOwnStandInsForTheLanguage) {
  EXPECT_NE(dynamic_cast<TQlbMissingCoder*>(session_->Coder()), nullptr);
  EXPECT_NE(dynamic_cast<TQlbMissingSolver*>(session_->Solver()), nullptr);
}

// ---------------------------------------------------------------------------
// Values: the interpreter converts a value to a column's type.

struct ConversionCase {
  const char* What;
  int32_t Column;
  std::function<void(TQlbVariant&)> Make;
};

// Until the script language exists: the interpreter converts these values
// (Price 3.00, Qty 8, Name "5"); today the conversion raises error 135 and
// the record buffer keeps its value.
TEST_F(LanguageSeamTest, ValueOfAnotherTypeThanItsColumnRaisesError135AndIsNotStored) {
  const ConversionCase cases[] = {
      {"Integer into Float", kPrice, [](TQlbVariant& v) { QlbVarSetInteger(v, false, 3); }},
      {"Real into LongInt", kQty, [](TQlbVariant& v) { QlbVarSetRaw(v, false, etReal, std::bit_cast<uint64_t>(7.6)); }},
      {"Integer into String", kName, [](TQlbVariant& v) { QlbVarSetInteger(v, false, 5); }},
  };
  const int16_t slot = StockTable(u"Stock");
  TQlbAccessor& a = Default(slot);
  ASSERT_EQ(a.Insert(), 0);
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.What);
    TQlbVariant value;
    c.Make(value);
    EXPECT_EQ(RaisedError([&] { a.SetFieldValue(c.Column, value); }), 135);
    EXPECT_EQ(Field(a, c.Column), "");
  }
  // The record is still the caller's to finish or drop.
  EXPECT_EQ(a.State(), kStateInsert);
  ASSERT_EQ(a.Cancel(), 0);
  EXPECT_EQ(Table(slot).GetRecordCount(), 0);
  EXPECT_EQ(Table(slot).GetWriteLockCount(), 0);
}

TEST_F(LanguageSeamTest, ValuesOfTheColumnsOwnTypeAndTextsAreStoredWithoutTheInterpreter) {
  const int16_t slot = StockTable(u"Stock");
  TQlbAccessor& a = Default(slot);
  ASSERT_EQ(a.Insert(), 0);
  TQlbVariant real;
  QlbVarSetRaw(real, false, etReal, std::bit_cast<uint64_t>(2.5));
  ASSERT_EQ(a.SetFieldValue(kPrice, real), 0);
  EXPECT_EQ(Field(a, kPrice), "2.50");
  // A text is read by the tables themselves, whatever the column's type.
  ASSERT_EQ(a.SetFieldAsAnsiString(kPrice, "3", false), 0);
  ASSERT_EQ(a.SetFieldAsAnsiString(kQty, "42", false), 0);
  TQlbVariant none;
  QlbVarSetNull(none);
  ASSERT_EQ(a.SetFieldValue(kName, none), 0);
  ASSERT_EQ(a.Post(), 0) << Services().GetErrorText();
  ASSERT_EQ(a.First(), 0);
  EXPECT_EQ(Field(a, kPrice), "3.00");
  EXPECT_EQ(Field(a, kQty), "42");
  EXPECT_EQ(Field(a, kName), "");
}

// ---------------------------------------------------------------------------
// Copying between tables, as restructuring does: no interpreter is asked.

TEST_F(LanguageSeamTest, CopiedRecordsTakeIntegersIntoAFloatColumnThroughText) {
  const int16_t from = StockTable(u"Old", {{"Name", kColumnString, 10, kNullable}, {"Qty", kColumnLongInt, 0, kNullable}});
  const int16_t to = StockTable(u"New", {{"Name", kColumnString, 10, kNullable}, {"Qty", kColumnFloat, 2, kNullable}});
  for (int32_t i = 1; i <= 3; ++i) Append(from, "n" + std::to_string(i), i * 7);
  TQlbColumnPairs pairs{};
  ASSERT_EQ(session_->MatchColumns(from, to, false, pairs), 2);
  EXPECT_EQ(session_->CopyRecords(from, to, nullptr, "", pairs), 3) << Services().GetErrorText();
  std::vector<std::string> copied;
  TQlbAccessor& target = Default(to);
  for (TQlbResult step = target.First(); step == 0; step = target.Next()) copied.push_back(Field(target, 2));
  EXPECT_EQ(copied, (std::vector<std::string>{"7.00", "14.00", "21.00"}));

  // Copying single values moves them unconverted: an integer is no value of
  // a Float column.
  ASSERT_EQ(Default(from).First(), 0);
  ASSERT_EQ(target.InitRecord(false), 0);
  TQlbColumnPairs qty{};
  qty[0] = 1;
  qty[1] = 2;
  qty[kMaxColumnPairs + 1] = 2;
  EXPECT_EQ(target.CopyFields(Default(from), qty, false), -44);
  EXPECT_EQ(Services().ErrorDetail(), "Integer->Float");
}

// ---------------------------------------------------------------------------
// Index descriptions: the compiler turns "Name, -Qty" into a definition.

// Until the script language exists: these make an index, find the index
// "Name" (none) and sort the list by name.
TEST_F(LanguageSeamTest, IndexDescriptionsRaiseError135BeforeTheTableIsTouched) {
  const int16_t slot = StockTable(u"Stock");
  Append(slot, "b", 1);
  Append(slot, "a", 2);
  TQlbTable& table = Table(slot);
  TQlbBookmarkList list(0);
  list.Add(1);
  list.Add(2);
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"CreateIndex", [&] { table.CreateIndex("ByName", "Name", nullptr, 0, false); }},
      {"FindIndexByDescription", [&] { table.FindIndexByDescription("Name"); }},
      {"SortRecordSet", [&] { table.SortRecordSet("Name", list); }},
  };
  // The writes' kept log goes when the table lowers its lock, now or at an idle moment.
  table.AdjustOsLock();
  const std::set<std::string> before = FileNames();
  const int16_t lastIndex = table.GetLastIndexNo();
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RaisedError(operation), 135);
    EXPECT_EQ(FileNames(), before);
    EXPECT_EQ(table.GetLastIndexNo(), lastIndex);
    EXPECT_EQ(table.GetReadLockCount(), 0);
    EXPECT_EQ(table.GetWriteLockCount(), 0);
  }
  EXPECT_EQ(list.GetItem(0), 1);
  EXPECT_EQ(list.GetItem(1), 2);
  Append(slot, "c", 3);
  EXPECT_EQ(table.GetRecordCount(), 3);
}

class KeyedTableTest : public LanguageSeamTest {
 protected:
  // The files of a table made by a session with the test language: Code and
  // Name, a primary key on Code, two records.
  void MakeKeyedTable() {
    TableSession maker(kLanguageSession);
    TQlbNamedDefs keys;
    keys.Add(std::make_unique<TQlbCandidateKeyDef>("", "Code", true));
    const std::string path = dir_.Path() + "/Keyed.dat";
    maker.Create(path, 5, {{"Code", kColumnLongInt}, {"Name", kColumnString, 10}}, &keys);
    TablePtr table = maker.Open(path);
    ASSERT_TRUE(table->IsOpen());
    for (int32_t code : {7, 3}) {
      std::vector<uint8_t> record(static_cast<size_t>(table->GetRecordSize()) + 1);
      ASSERT_EQ(table->InitRecord(record.data()), 0);
      table->SetColumnFromText(record.data(), 1, false, std::to_string(code));
      int32_t recordNo = 0;
      ASSERT_EQ(table->AppendRecord(record.data(), recordNo, nullptr), 0);
    }
  }
};

// Until the script language exists: the table opens with its primary key
// index. Today the key's column list cannot be compiled.
TEST_F(KeyedTableTest, TableWithAPrimaryKeyDoesNotOpenAndIsLeftAsItWas) {
  MakeKeyedTable();
  const std::map<std::string, std::string> before = Files();
  ASSERT_EQ(before.count("Keyed!sys_Primary.ind"), 1u);

  EXPECT_EQ(session_->OpenTableByName(u"Keyed", u"", 15, true, false), -135);
  EXPECT_EQ(Services().ErrorCode(), -135);
  EXPECT_EQ(Services().ErrorDetail(), "The script language is not available: CompileIndexDescription");
  EXPECT_EQ(session_->HighestRelationSlot(), 0);
  EXPECT_EQ(session_->RelationNumberByName("Keyed"), 0);
  const std::map<std::string, std::string> after = Files();
  for (const auto& [name, content] : before) {
    ASSERT_EQ(after.count(name), 1u) << name;
    EXPECT_TRUE(after.at(name) == content) << name << " changed";
  }
  // No lock of the failed open is left: the table can be had exclusively.
  TableSession later(kLanguageSession);
  TablePtr table = later.Open(dir_.Path() + "/Keyed.dat", 0x010F);
  ASSERT_TRUE(table->IsOpen());
  EXPECT_EQ(table->GetRecordCount(), 2);
  EXPECT_TRUE(IndexesMatchData(*table));
}

// Until the script language exists: the new table gets its primary key
// index. Today making the files stops at the key's column list.
TEST_F(KeyedTableTest, NewTableWithAPrimaryKeyIsRefusedWithError135) {
  const std::string path = dir_.Path() + "/Keyed.dat";
  TQlbTable table(session_->Services());
  table.TablePath = path;
  table.SetRelationSlot(static_cast<uint16_t>(session_->FirstFreeSlot()));
  RelationList().SetRelation(table.GetHandle(), &table);
  table.CreateFileObjects(Services().GetFileSystem(dir_.Path() + "/"), 5);
  ASSERT_EQ(table.DataFile()->AddColumn("Code", kColumnLongInt, 0, 0, "", u""), 0);
  table.DataFile()->SetProtectionKind(kProtectNone);
  TQlbNamedDefs keys;
  keys.Add(std::make_unique<TQlbCandidateKeyDef>("", "Code", true));
  TQlbNamedDefs none;
  EXPECT_EQ(table.CreateFiles(&keys, &none), -135);
  RelationList().Clear(table.GetHandle());
  EXPECT_EQ(Services().ErrorCode(), -135);
  EXPECT_FALSE(table.IsOpen());
  EXPECT_EQ(FileNames().count("Keyed!sys_Primary.ind"), 0u);
}

// ---------------------------------------------------------------------------
// Expression indexes: the compiler compiles "(expression)" once per relation
// and the interpreter calculates each record's key.

class ExpressionIndexTest : public LanguageSeamTest {
 protected:
  static TQlbIndexDef UpperName() {
    TQlbIndexDef definition;
    definition.Clear();
    definition.SetPart(1, TQlbIndexDef::kExpressionColumn, 21, kColumnString);
    definition.SetExpressionText("upper(Name)");
    return definition;
  }
};

// Until the script language exists: the record is posted with its key
// "ABC". Today the key cannot be compiled and the post is refused.
TEST_F(ExpressionIndexTest, RecordForAnExpressionIndexIsRefusedWithError135AndNothingIsWritten) {
  const int16_t slot = StockTable(u"Stock");
  TQlbTable& table = Table(slot);
  // On an empty table no key is built: the index is made.
  ASSERT_GE(table.CreateIndexFile("ByUpper", UpperName(), nullptr, 0, false), 0) << Services().GetErrorText();
  TQlbAccessor& a = Default(slot);
  ASSERT_EQ(a.Insert(), 0);
  ASSERT_EQ(a.SetFieldAsAnsiString(kName, "abc", false), 0);
  EXPECT_EQ(a.Post(), -135);
  EXPECT_EQ(Services().ErrorCode(), -135);
  EXPECT_EQ(Services().ErrorDetail(), "The script language is not available: Compile");
  EXPECT_EQ(table.GetRecordCount(), 0);
  EXPECT_TRUE(IndexesMatchData(table));
  EXPECT_EQ(table.GetReadLockCount(), 0);
  EXPECT_EQ(table.GetWriteLockCount(), 0);
  // The record stays with the caller, who may drop it.
  EXPECT_EQ(a.State(), kStateInsert);
  EXPECT_EQ(a.Cancel(), 0);
}

// Until the script language exists: the index is made over the records.
TEST_F(ExpressionIndexTest, ExpressionIndexOverExistingRecordsIsNotMade) {
  const int16_t slot = StockTable(u"Stock");
  Append(slot, "abc", 1);
  TQlbTable& table = Table(slot);
  // The writes' kept log goes when the table lowers its lock, now or at an idle moment.
  table.AdjustOsLock();
  const std::set<std::string> before = FileNames();
  const int16_t lastIndex = table.GetLastIndexNo();
  EXPECT_EQ(table.CreateIndexFile("ByUpper", UpperName(), nullptr, 0, false), -135);
  EXPECT_EQ(Services().ErrorCode(), -135);
  EXPECT_EQ(table.GetLastIndexNo(), lastIndex);
  EXPECT_EQ(FileNames(), before);
  EXPECT_EQ(table.GetWriteLockCount(), 0);
  EXPECT_EQ(table.GetRecordCount(), 1);
}

// Until the script language exists: the compiler tells whether two
// expressions are the same and the index is found. Plain definitions are
// compared by the tables themselves.
TEST_F(ExpressionIndexTest, LookingForAnExpressionIndexRaisesError135) {
  const int16_t slot = StockTable(u"Stock");
  TQlbTable& table = Table(slot);
  TQlbIndexDef byQty;
  byQty.Clear();
  byQty.SetPart(1, kQty, static_cast<uint16_t>(table.GetColumnSize(kQty)), kColumnLongInt);
  const int16_t qtySlot = table.CreateIndexFile("ByQty", byQty, nullptr, 0, false);
  ASSERT_GE(qtySlot, 0) << Services().GetErrorText();
  ASSERT_GE(table.CreateIndexFile("ByUpper", UpperName(), nullptr, 0, false), 0) << Services().GetErrorText();

  EXPECT_EQ(RaisedError([&] { table.FindIndexByDef(UpperName(), true, false); }), 135);
  EXPECT_EQ(table.FindIndexByDef(byQty, true, false), qtySlot);
  // A plain definition passes the expression index by without asking.
  TQlbIndexDef byName;
  byName.Clear();
  byName.SetPart(1, kName, static_cast<uint16_t>(table.GetColumnSize(kName)), kColumnString);
  EXPECT_EQ(table.FindIndexByDef(byName, true, false), TQlbRelation::kNoIndex);
}

// ---------------------------------------------------------------------------
// Session variables in keys: only the compiler makes such definitions, and a
// table refuses them as index definitions before any key asks the
// interpreter for a variable.

TEST_F(LanguageSeamTest, IndexOnASessionVariableIsRefusedBeforeAnyKeyIsBuilt) {
  const int16_t slot = StockTable(u"Stock");
  Append(slot, "abc", 1);
  TQlbTable& table = Table(slot);
  TQlbIndexDef definition;
  definition.Clear();
  definition.SetPart(1, 0x4000 | 1, 21, kColumnString);  // session variable 1
  definition.SetPart(2, kName, static_cast<uint16_t>(table.GetColumnSize(kName)), kColumnString);
  EXPECT_EQ(table.CreateIndexFile("ByVariable", definition, nullptr, 0, false), -98);
  EXPECT_EQ(table.FindIndexByDef(definition, true, true), TQlbRelation::kNoIndex);
  EXPECT_EQ(Services().ErrorCode(), -98);
}

// ---------------------------------------------------------------------------
// Calculated columns and check constraints: the languages register their
// kinds; a session without them has none.

// Until the script language exists: the table is made with its calculated
// column.
TEST_F(LanguageSeamTest, TableWithACalculatedColumnIsRefusedWithError135) {
  std::vector<TQlbColumnInfo> infos = ColumnInfos({{"Qty", kColumnLongInt, 0, kNullable}, {"Twice", kColumnLongInt, 0, kNullable}});
  std::snprintf(infos[1].CalculationText, sizeof infos[1].CalculationText, "%s", "Qty * 2");
  EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, u"Calc", infos), -135);
  EXPECT_EQ(Services().ErrorCode(), -135);
  EXPECT_EQ(session_->HighestRelationSlot(), 0);
}

// Until the script language exists: the table opens with its check.
TEST_F(LanguageSeamTest, TableWithACheckConstraintDoesNotOpenAndIsLeftAsItWas) {
  const std::string path = dir_.Path() + "/Checked.dat";
  {
    TableSession maker(kLanguageSession);
    TablePtr table = maker.NewTable(path);
    table->CreateFileObjects(maker.Services->GetFileSystem(dir_.Path() + "/"), 5);
    TQlbDataFile1& data = *table->DataFile();
    data.SetProtectionKind(kProtectNone);
    ASSERT_EQ(data.AddColumn("Qty", kColumnLongInt, 0, kNullable, "", u""), 0);
    data.AddCheck("NotNegative", u"Qty>=0");
    TQlbNamedDefs none;
    ASSERT_EQ(table->CreateFiles(&none, &none), 0) << maker.Services->GetErrorText();
  }
  const std::map<std::string, std::string> before = Files();
  EXPECT_EQ(session_->OpenTableByName(u"Checked", u"", 15, true, false), -135);
  EXPECT_EQ(Services().ErrorDetail(), "No condition of kind 1 (SQL) is available");
  EXPECT_EQ(session_->HighestRelationSlot(), 0);
  const std::map<std::string, std::string> after = Files();
  for (const auto& [name, content] : before) {
    ASSERT_EQ(after.count(name), 1u) << name;
    EXPECT_TRUE(after.at(name) == content) << name << " changed";
  }
}

// ---------------------------------------------------------------------------
// A creation that stops part-way takes back the files it made, so that the
// name can be used again, and reports what stopped it.

struct FailedCreationCase {
  const char* What;
  std::u16string Table;
  std::vector<TableColumn> Columns;
  // With a calculation ("Qty * 2") on the last column, made by the session's
  // creator; without, the files are made with a primary key on the first
  // column (the creator takes no keys).
  bool Calculated;
  const char* Detail;
};

std::vector<FailedCreationCase> FailedCreationCases() {
  const char* calculation = "No calculation of kind 1 (SQL) is available";
  const char* key = "The script language is not available: CompileIndexDescription";
  return {
      {"calculated column", u"Calc", {{"Qty", kColumnLongInt}, {"Twice", kColumnLongInt}}, true, calculation},
      {"calculated column beside memo and blob", u"Notes",
       {{"Qty", kColumnLongInt}, {"Note", kColumnMemo}, {"Picture", kColumnBlob}, {"Twice", kColumnLongInt}},
       true, calculation},
      {"calculated column beside a RecordId", u"Numbered",
       {{"Id", kColumnRecordId, 1}, {"Qty", kColumnLongInt}, {"Twice", kColumnLongInt}}, true, calculation},
      {"primary key", u"Keyed", {{"Code", kColumnLongInt}, {"Note", kColumnMemo}}, false, key},
      {"primary key beside a RecordId and a blob", u"KeyedId",
       {{"Code", kColumnLongInt}, {"Id", kColumnRecordId, 1}, {"Picture", kColumnBlob}}, false, key},
  };
}

class FailedCreationTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  FailedCreationTest() { OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), GetParam())); }

  TQlbResult Create(const FailedCreationCase& c) {
    std::vector<TQlbColumnInfo> infos = ColumnInfos(c.Columns);
    if (c.Calculated) {
      std::snprintf(infos.back().CalculationText, sizeof infos.back().CalculationText, "%s", "Qty * 2");
    }
    if (c.Calculated) return TQlbLocalSession::EngineTableCreator()(*session_, c.Table, infos);
    // As the creator would with keys: a table object in a free slot, its
    // columns, then its files.
    TQlbTable table(&Services());
    table.TablePath = TablePath(c.Table);
    table.SetRelationSlot(static_cast<uint16_t>(session_->FirstFreeSlot()));
    RelationList().SetRelation(table.GetHandle(), &table);
    table.CreateFileObjects(FileSystem(c.Table), 5);
    table.DataFile()->SetProtectionKind(kProtectNone);
    for (const TableColumn& column : c.Columns) {
      EXPECT_EQ(table.DataFile()->AddColumn(column.Name, column.Type, column.Size, column.Flags, "", u""), 0);
    }
    TQlbNamedDefs keys;
    keys.Add(std::make_unique<TQlbCandidateKeyDef>("", c.Columns.front().Name, true));
    TQlbNamedDefs none;
    const TQlbResult result = table.CreateFiles(&keys, &none);
    RelationList().Clear(table.GetHandle());
    return result;
  }

  std::string TablePath(const std::u16string& table) {
    std::u16string path;
    session_->ResolveTablePath(table, path);
    return WideToAnsi(path);
  }
  std::string Directory(const std::u16string& table) {
    const std::string path = TablePath(table);
    return path.substr(0, path.find_last_of("\\/") + 1);
  }
  TvrFileSystem* FileSystem(const std::u16string& table) { return Services().GetFileSystem(Directory(table)); }
  // The files of the database whose names begin with the table's name.
  std::vector<std::string> FilesOf(const std::u16string& table) {
    std::vector<std::string> names;
    TvrFileSystem& files = *FileSystem(table);
    TvrSearchRec rec;
    for (bool found = files.FindFirst(Directory(table) + WideToAnsi(table) + "*", 0, rec); found;
         found = files.FindNext(rec)) {
      names.push_back(rec.Name);
    }
    files.FindClose(rec);
    return names;
  }
  TQlbServices& Services() { return *session_->Services(); }

  ShortLockWaits waits_;
  TempDir dir_;
  RegisteredSession session_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, FailedCreationTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

// Until the script language exists: each of these tables is made.
TEST_P(FailedCreationTest, RefusedTableLeavesNoFileAndItsNameCanBeUsedAgain) {
  for (const FailedCreationCase& c : FailedCreationCases()) {
    SCOPED_TRACE(c.What);
    Services().ClearError();
    EXPECT_EQ(Create(c), -135);
    EXPECT_EQ(Services().ErrorCode(), -135);
    EXPECT_EQ(Services().ErrorDetail(), c.Detail);
    EXPECT_EQ(FilesOf(c.Table), std::vector<std::string>{});
    EXPECT_EQ(session_->HighestRelationSlot(), 0);

    const std::vector<TQlbColumnInfo> plain = ColumnInfos({{"Qty", kColumnLongInt}});
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, c.Table, plain), 0) << Services().GetErrorText();
    // A creation refused for a table already there leaves its files alone.
    // A calculation is compiled before any file is looked at, so its refusal
    // comes first.
    EXPECT_EQ(Create(c), c.Calculated ? -135 : -72);
    const int16_t slot = session_->OpenTableByName(c.Table, u"", 15, true, false);
    ASSERT_GT(slot, 0) << Services().GetErrorText();
    EXPECT_EQ(session_->Relation(slot)->GetColumnCount(), 1);
    ASSERT_EQ(session_->CloseRelation(slot, true, true), 0);
  }
}

// An index file that cannot be made: the failure names it, and the data,
// memo and index files made before it go again.
TEST_F(LanguageSeamTest, IndexFileThatCannotBeMadeTakesBackTheFilesBeforeIt) {
  TableSession maker(kLanguageSession);
  const std::string path = dir_.Path() + "/People.dat";
  TablePtr table = maker.NewTable(path);
  table->CreateFileObjects(maker.Files, 5);
  TQlbDataFile1& data = *table->DataFile();
  data.SetProtectionKind(kProtectNone);
  ASSERT_EQ(data.AddColumn("Id", kColumnRecordId, 1, 0, "", u""), 0);
  ASSERT_EQ(data.AddColumn("Name", kColumnString, 10, 0, "", u""), 0);
  ASSERT_EQ(data.AddColumn("Note", kColumnMemo, 0, 0, "", u""), 0);
  // The primary key (column 2, Name) has an index of its own, made after
  // the RecordId index.
  TQlbPrimaryKeyDef primary{};
  primary[0] = 2;
  primary[2] = 11;
  primary[4] = kColumnString;
  data.SetPrimaryKeyDef(primary);
  maker.Files->FailCreatesOf = "!sys_Id.ind";
  TQlbNamedDefs none;
  EXPECT_LT(table->CreateFiles(&none, &none), 0);
  EXPECT_EQ(maker.Services->ErrorDetail(), dir_.Path() + "/People!sys_Id.ind");
  for (const std::string& name : FileNames()) EXPECT_NE(name.rfind("People", 0), 0u) << name;

  maker.Files->FailCreatesOf.clear();
  maker.Create(path, 5, {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 10}, {"Note", kColumnMemo}}, nullptr,
               &primary);
  EXPECT_EQ(FileNames().count("People!sys_Id.ind"), 1u);
  EXPECT_EQ(FileNames().count("People!sys_Inr.ind"), 1u);
}

}  // namespace
}  // namespace qlb
