// The schema commands run through statements over a real session: CREATE
// TABLE, CREATE INDEX and CREATE FULLTEXTINDEX, ALTER TABLE and DROP.
//
// The session's Items: 1 Name (String 20), 2 Qty (LongInt), 3 Price (Float),
// 4 Remark (String 20, nullable), 5 Extra (LongInt, nullable); rows Apple 3
// 1.5, Pear 5 2.25, Plum 7 0.5.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "script/SolverTestSupport.h"
#include "SqlTestSupport.h"
#include "sql/QlbQueryExecPlan.h"
#include "sql/QlbResultSet.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbTable.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;

// Runs schema statements on a live session and checks them by their return codes, by the structure
// of the table opened again, and by the bytes in the database folder. Exec takes a text through
// parse, prepare and execute, and Rows reads the result while its statement still exists. Columns
// and Table go through Held, which opens a table again when the statement has left it closed. That
// makes order matter: a check that a table is closed has to come before any of these helpers, and
// a comparison of bytes needs the table closed both times. Statement failures are looked at on two
// levels, the statement's general code and the code of the single command.
class SchemaCommandTest : public ::testing::Test, public testing::SolverSession {
 protected:
  // Parse and prepare must pass; the result of Execute.
  int32_t Exec(TQlbStatement& statement, std::u16string_view sql) {
    // A parse error is recorded but does not stop here, while a negative Prepare is handed back as
    // the result and Execute is not run. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(statement.Parse(sql), 0) << Services().GetErrorText();
    const TQlbResult prepared = statement.Prepare();
    EXPECT_EQ(prepared, 0) << Services().GetErrorText();
    if (prepared < 0) return prepared;
    return statement.Execute();
  }

  // The statement is gone when this returns, so it suits only tests that need the result code. A
  // test that reads rows or runs a command again keeps its own statement and calls the overload
  // above.
  int32_t Exec(std::u16string_view sql) {
    TQlbStatement statement(&Session());
    return Exec(statement, sql);
  }

  // The rows of the statement's result, columns joined by "|", in the order
  // of its result index when it has one.
  std::vector<std::string> Rows(TQlbStatement& statement) {
    std::vector<std::string> rows;
    // Slot 0 means the statement has no result. It is recorded as a failure, so an empty vector
    // from a passing call means a result without rows.
    const uint16_t slot = statement.GetResultSet();
    EXPECT_GT(slot, 0);
    if (slot == 0) return rows;
    TQlbAccessor cursor(Session(), "Cursor", slot);
    if (const uint8_t index = statement.GetResultIndexNo(); index != sql::TQlbQuery::kNoIndex) {
      EXPECT_EQ(cursor.SetOrder(kIndexOrder, index), 0);
    }
    return testing::AccessorRows(cursor);
  }

  std::vector<std::string> Query(std::u16string_view sql) {
    TQlbStatement statement(&Session());
    // Zero or above counts as success here, not just 0. The statement has to stay alive until Rows
    // has read through its slot.
    EXPECT_GE(Exec(statement, sql), 0) << Services().GetErrorText();
    return Rows(statement);
  }

  // The table of the name, opened when no slot holds it: a statement's end
  // closes the tables it opened.
  TQlbRelation* Held(std::string_view name) {
    // Slots are above 0; 0 or a negative value gives null, which the callers report as a failure.
    const int16_t slot = Session().OpenTableByName(AnsiToWide(name), u"", 15, false, false);
    return slot > 0 ? Session().Relation(slot) : nullptr;
  }

  // The columns of the table of the name, "Name:type" each.
  std::vector<std::string> Columns(std::string_view table) {
    std::vector<std::string> columns;
    TQlbRelation* relation = Held(table);
    EXPECT_NE(relation, nullptr) << table;
    if (relation == nullptr) return columns;
    // Column numbers start at 1 and run up to and including the count.
    for (int32_t n = 1; n <= relation->GetColumnCount(); ++n) {
      columns.push_back(relation->GetColumnDef(n).Name + ":" + std::to_string(relation->GetColumnType(n)));
    }
    return columns;
  }

  // The table is looked up by name on each call. Tests call this again after a statement instead
  // of keeping the reference, since the statement may have closed or rebuilt the table.
  TQlbTable& Table(std::string_view name) {
    auto* table = dynamic_cast<TQlbTable*>(Held(name));
    EXPECT_NE(table, nullptr) << name;
    return *table;
  }

  fs::path Folder() { return fs::path(Session().Location()); }

  // Every file of the database folder with its bytes.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(Folder())) {
      if (!entry.is_regular_file()) continue;
      // Binary mode keeps the bytes as they are on disk, without any change of line ends. The map
      // is keyed by file name, so two snapshots compare equal whatever order the folder lists its
      // files in.
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }

  // The files that hold the tables: without the lock and move files, whose
  // change counter a write lock's release moves on and which a session may
  // keep beside a table it closed.
  std::map<std::string, std::string> TableFiles() {
    std::map<std::string, std::string> files = Files();
    // The predicate returns true for the files to leave out: Items.net goes, Items.dat stays.
    std::erase_if(files, [](const auto& file) {
      const std::string extension = fs::path(file.first).extension().string();
      return extension == ".net" || extension == ".mov" || extension == ".rnt" || extension == ".rmv";
    });
    return files;
  }

  // Items starts out open. Tests close it to make a statement work on a closed table, or before
  // they take a snapshot of the files.
  void CloseItems() { ASSERT_EQ(Session().CloseRelation(ItemsSlot(), true, true), 0) << Services().GetErrorText(); }

  // The quantities 3, 5 and 7 differ, so the order of the rows is fixed: Apple|3, Pear|5, Plum|7.
  std::vector<std::string> ItemRows() { return Query(u"SELECT Name, Qty FROM Items ORDER BY Qty"); }
};

// ---------------------------------------------------------------------------
// CREATE

TEST_F(SchemaCommandTest, CreateTableThenSelectInOneText) {
  TQlbStatement statement(&Session());
  // Fruit does not exist when this text is parsed; the SELECT depends on the command before it.
  // Rows also checks that the SELECT gave a result slot, so no rows here is not confused with no
  // result.
  EXPECT_EQ(Exec(statement, u"CREATE TABLE Fruit (Name CHAR(20), Kg INTEGER); SELECT * FROM Fruit"), 0)
      << Services().GetErrorText();
  EXPECT_TRUE(Rows(statement).empty());
  EXPECT_TRUE(fs::exists(Folder() / "Fruit.dat"));
  EXPECT_EQ(Columns("Fruit"), (std::vector<std::string>{"Name:" + std::to_string(kColumnString),
                                                         "Kg:" + std::to_string(kColumnLongInt)}));
}

TEST_F(SchemaCommandTest, CreateTableLeavesTheNewTableClosed) {
  EXPECT_EQ(Exec(u"CREATE TABLE Fruit (Name CHAR(20), CONSTRAINT pk PRIMARY KEY (Name))"), 0)
      << Services().GetErrorText();
  // 0 means no slot holds the table. Table or Columns would open it, so neither may be called
  // before this check.
  EXPECT_EQ(Session().RelationNumberByName("Fruit"), 0);
  EXPECT_TRUE(fs::exists(Folder() / "Fruit.dat"));
}

TEST_F(SchemaCommandTest, CreateTableOfAnExistingTableFails) {
  // With Items closed, the clash has to be found without an open relation of that name.
  CloseItems();
  TQlbStatement statement(&Session());
  EXPECT_EQ(Exec(statement, u"CREATE TABLE Items (Name CHAR(20))"), kStmtCannotExecute);
  // Clears the error of the first attempt, so that the negative code checked at the end comes from
  // the second one.
  Services().ClearError();
  TQlbStatement again(&Session());
  ASSERT_EQ(again.Parse(u"CREATE TABLE Items (Name CHAR(20))"), 0);
  ASSERT_EQ(again.Prepare(), 0);
  // Running the command directly shows its own code, -14 for a name already taken; the statement's
  // Execute above gives only the general kStmtCannotExecute.
  EXPECT_EQ(again.Commands().Items(0).Execute(), -14);
  EXPECT_LT(Services().ErrorCode(), 0);
}

TEST_F(SchemaCommandTest, APreparedCreateTableMakesItsTableOnce) {
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.Parse(u"CREATE TABLE Fruit (Name CHAR(20))"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
  EXPECT_EQ(statement.Execute(), 0) << Services().GetErrorText();
  // The first run made Fruit, so the same command now meets its own table and gives -14, as for
  // any existing table. Run through the statement, the same refusal becomes kStmtCannotExecute.
  EXPECT_EQ(statement.Commands().Items(0).Execute(), -14);
  EXPECT_EQ(statement.Execute(), kStmtCannotExecute);
  EXPECT_TRUE(fs::exists(Folder() / "Fruit.dat"));
}

TEST_F(SchemaCommandTest, CreateIndexThenAQueryUsesIt) {
  EXPECT_EQ(Exec(u"CREATE INDEX ByQty ON Items (Qty)"), 0) << Services().GetErrorText();
  // Index numbers may be 0, and a missing index gives a negative number, hence the comparison with
  // 0 and not above it.
  EXPECT_GE(Table("Items").IndexNoByName("ByQty"), 0);

  TQlbStatement statement(&Session());
  ASSERT_EQ(Exec(statement, u"SELECT Name FROM Items WHERE Qty = 5"), 0) << Services().GetErrorText();
  EXPECT_EQ(Rows(statement), (std::vector<std::string>{"Pear"}));
  auto& query = dynamic_cast<sql::TQlbQuery&>(statement.Commands().Items(0));
  // Pear would also be found by reading every record, so the plan has to be checked as well. The
  // plan belongs to the result set in the intermediate slot if the query used one, and otherwise
  // to the one in the result slot.
  const uint16_t slot = query.IntermediateSlot() != 0 ? query.IntermediateSlot() : query.ResultSlot();
  TQlbQueryExecutionPlan& plan = *dynamic_cast<TQlbResultSet&>(*Session().Relation(slot)).Plan();
  ASSERT_EQ(plan.RelationOrder().size(), 1u);
  // One table in the FROM gives one node in the plan. An index of 0 or above means that the node
  // reads through an index.
  EXPECT_GE(plan.FindNode(plan.RelationOrder().front())->Index(), 0);
}

TEST_F(SchemaCommandTest, CreateIndexOpensAClosedTable) {
  CloseItems();
  EXPECT_EQ(Exec(u"CREATE UNIQUE INDEX ByName ON Items (Name DESC)"), 0) << Services().GetErrorText();
  const int16_t index = Table("Items").IndexNoByName("ByName");
  ASSERT_GE(index, 0);
  // Opened again after the statement, the table reads the index's header
  // when the index is first used.
  ASSERT_TRUE(Table("Items").IsIndexOpen(index, true));
  EXPECT_TRUE(Table("Items").GetIndexFile(index)->IsUnique());
}

// Adds the Words table that the statements name as their DICTIONARY. It is loaded empty, and each
// test starts with its own.
class SchemaFulltextTest : public SchemaCommandTest {
 protected:
  void SetUp() override {
    // The dictionary: keyword and RecordId, indexed on the keyword.
    const int16_t words = testing::LoadTable(
        Session(), u"Words", {{"Keyword", kColumnString, 40}, {"KeywordId", kColumnRecordId, 1}}, {});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without the
    // keyword index.
    ASSERT_GE(Session().Relation(words)->CreateIndex("Keyword", "Keyword", {}, 0, false), 0)
        << Services().GetErrorText();
  }
};

TEST_F(SchemaFulltextTest, CreateFulltextIndexOnAnOpenTable) {
  EXPECT_EQ(Exec(u"CREATE FULLTEXTINDEX Text ON Items (Name, Remark) DICTIONARY Words"), 0)
      << Services().GetErrorText();
  // Fulltext positions start at 1 and 0 means not found, unlike index numbers, where 0 is a valid
  // index.
  const int32_t position = Table("Items").FindFulltextIndex("Text");
  ASSERT_GT(position, 0);
  EXPECT_EQ(Table("Items").FulltextColumnText(position), "Name,Remark");
}

TEST_F(SchemaFulltextTest, CreateFulltextIndexOnAClosedTableIsRefused) {
  CloseItems();
  TQlbStatement statement(&Session());
  EXPECT_EQ(Exec(statement, u"CREATE FULLTEXTINDEX Text ON Items (Name) DICTIONARY Words"), kStmtCannotExecute);
  // Unlike CREATE INDEX, this command does not open a closed table itself; its own code for that
  // is -1. The refusal must also leave Items closed, which the next check asks for.
  EXPECT_EQ(statement.Commands().Items(0).Execute(), -1);
  EXPECT_EQ(Session().RelationNumberByName("Items"), 0);
}

TEST_F(SchemaFulltextTest, DropIndexOfAFulltextNameDropsTheFulltextIndex) {
  ASSERT_EQ(Exec(u"CREATE FULLTEXTINDEX Text ON Items (Name) DICTIONARY Words"), 0) << Services().GetErrorText();
  EXPECT_EQ(Exec(u"DROP FULLTEXTINDEX Items.Text"), 0) << Services().GetErrorText();
  EXPECT_EQ(Table("Items").FindFulltextIndex("Text"), 0);
}

// ---------------------------------------------------------------------------
// ALTER TABLE

TEST_F(SchemaCommandTest, AlterAddKeepsRowsAndColumnOrder) {
  // The new column goes last and is NULL in the existing rows. In Apple|3|1.50|NULL|NULL|NULL the
  // last three are Remark, Extra and Stock.
  EXPECT_EQ(Exec(u"ALTER TABLE Items ADD Stock INTEGER"), 0) << Services().GetErrorText();
  const std::string longInt = std::to_string(kColumnLongInt);
  EXPECT_EQ(Columns("Items"),
            (std::vector<std::string>{"Name:" + std::to_string(kColumnString), "Qty:" + longInt,
                                      "Price:" + std::to_string(kColumnFloat), "Remark:" + std::to_string(kColumnString),
                                      "Extra:" + longInt, "Stock:" + longInt}));
  EXPECT_EQ(Query(u"SELECT * FROM Items ORDER BY Qty"),
            (std::vector<std::string>{"Apple|3|1.50|NULL|NULL|NULL", "Pear|5|2.25|NULL|NULL|NULL",
                                      "Plum|7|0.50|NULL|NULL|NULL"}));
}

TEST_F(SchemaCommandTest, AlterKeepsLevelAndCapacity) {
  // Level and capacity are copied as values before the ALTER, because the table is looked up again
  // afterwards.
  const int16_t level = Table("Items").GetLevel();
  const int32_t capacity = Table("Items").GetCapacity();
  EXPECT_EQ(Exec(u"ALTER TABLE Items ADD Stock INTEGER"), 0) << Services().GetErrorText();
  EXPECT_EQ(Table("Items").GetLevel(), level);
  EXPECT_EQ(Table("Items").GetCapacity(), capacity);
}

TEST_F(SchemaCommandTest, AlterTakesTheLevelGiven) {
  // The rows are checked along with the level, since the records have to survive the change of
  // level too.
  EXPECT_EQ(Exec(u"ALTER TABLE Items LEVEL 4 ADD Stock INTEGER"), 0) << Services().GetErrorText();
  EXPECT_EQ(Table("Items").GetLevel(), 4);
  EXPECT_EQ(ItemRows(), (std::vector<std::string>{"Apple|3", "Pear|5", "Plum|7"}));
}

TEST_F(SchemaCommandTest, AlterWithClassicEncryptionButNoLanguageKeepsTheProtection) {
  const uint8_t protection = Table("Items").DataFile()->ProtectionKind();
  const std::string language = Table("Items").DataFile()->LanguageDriver();
  // The statement names an encryption and a password but no language; both the protection kind and
  // the language driver must come out as they were.
  EXPECT_EQ(Exec(u"ALTER TABLE Items ENCRYPTION Classic PASSWORD 'k' ADD Stock INTEGER"), 0)
      << Services().GetErrorText();
  EXPECT_EQ(Table("Items").DataFile()->ProtectionKind(), protection);
  EXPECT_EQ(Table("Items").DataFile()->LanguageDriver(), language);
  EXPECT_EQ(ItemRows(), (std::vector<std::string>{"Apple|3", "Pear|5", "Plum|7"}));
}

TEST_F(SchemaCommandTest, AlterDropColumnRemovesItsValues) {
  // Both spellings, DROP and DROP COLUMN, work in one statement. Name, Qty and Extra remain, so
  // the one NULL in each row is Extra.
  EXPECT_EQ(Exec(u"ALTER TABLE Items DROP Price, DROP COLUMN Remark"), 0) << Services().GetErrorText();
  EXPECT_EQ(Query(u"SELECT * FROM Items ORDER BY Qty"),
            (std::vector<std::string>{"Apple|3|NULL", "Pear|5|NULL", "Plum|7|NULL"}));
}

TEST_F(SchemaCommandTest, AlterModifyChangesTheTypeUnderTheListedName) {
  // CHAR(20) and CHAR(40) have the same type number, so these checks show that the column keeps
  // its name, place and values, not its new length.
  EXPECT_EQ(Exec(u"ALTER TABLE Items MODIFY Name CHAR(40)"), 0) << Services().GetErrorText();
  EXPECT_EQ(Columns("Items").front(), "Name:" + std::to_string(kColumnString));
  EXPECT_EQ(ItemRows(), (std::vector<std::string>{"Apple|3", "Pear|5", "Plum|7"}));
}

TEST_F(SchemaCommandTest, AlterRenameRewritesARecordIdExpression) {
  // Id refers to the column Name by text, inside its AUTOINC expression. A rename that changed
  // only the column definition would leave that text pointing to a name that no longer exists.
  ASSERT_EQ(Exec(u"CREATE TABLE Fruit LEVEL 5 (Name CHAR(20), Id AUTOINC('Name', 1))"), 0)
      << Services().GetErrorText();
  ASSERT_GT(Session().OpenTableByName(u"Fruit", u"", 15, false, false), 0) << Services().GetErrorText();
  TQlbColumnInfo before{};
  Table("Fruit").GetColumnInfo(2, before);
  ASSERT_STREQ(before.ExtraText, "Name");

  EXPECT_EQ(Exec(u"ALTER TABLE Fruit RENAME Name TO Title"), 0) << Services().GetErrorText();
  TQlbColumnInfo after{};
  // The rename does not move columns, so Id is still column 2.
  Table("Fruit").GetColumnInfo(2, after);
  EXPECT_STREQ(after.ExtraText, "Title");
  EXPECT_EQ(Table("Fruit").GetColumnDef(1).Name, "Title");
}

TEST_F(SchemaCommandTest, AlterMatchesColumnNamesAsTheTableDoes) {
  // By default case is ignored: price finds Price and rEMARK finds Remark, while the new name Note
  // is taken as written.
  EXPECT_EQ(Exec(u"ALTER TABLE Items DROP price, RENAME rEMARK TO Note"), 0) << Services().GetErrorText();
  const std::string text = std::to_string(kColumnString);
  const std::string longInt = std::to_string(kColumnLongInt);
  EXPECT_EQ(Columns("Items"),
            (std::vector<std::string>{"Name:" + text, "Qty:" + longInt, "Note:" + text, "Extra:" + longInt}));

  // Under the case-sensitive option only the exact name matches.
  Services().SetCaseSensitiveNames(true);
  TQlbStatement statement(&Session());
  // The column is now called Note, so note finds nothing and the statement fails. The exact name
  // in the next ALTER works.
  EXPECT_EQ(Exec(statement, u"ALTER TABLE Items DROP note"), kStmtCannotExecute);
  EXPECT_EQ(Services().ErrorCode(), -kMsgNotADataField);
  EXPECT_EQ(Exec(u"ALTER TABLE Items DROP Note"), 0) << Services().GetErrorText();
  EXPECT_EQ(Columns("Items"), (std::vector<std::string>{"Name:" + text, "Qty:" + longInt, "Extra:" + longInt}));
}

TEST_F(SchemaCommandTest, AlterOfAnUnknownColumnChangesNothing) {
  CloseItems();
  const std::map<std::string, std::string> before = TableFiles();
  TQlbStatement statement(&Session());
  // The ADD alone would be valid. Because the DROP names an unknown column, the whole statement is
  // refused and Stock must not appear either.
  EXPECT_EQ(Exec(statement, u"ALTER TABLE Items ADD Stock INTEGER, DROP Weight"), kStmtCannotExecute);
  EXPECT_EQ(Services().ErrorCode(), -kMsgNotADataField);
  EXPECT_NE(Services().GetErrorText().find("Weight"), std::string::npos) << Services().GetErrorText();
  // Here the command's own code is the same kStmtCannotExecute, with the cause in the session's
  // error, and a second run fails like the first.
  EXPECT_EQ(statement.Commands().Items(0).Execute(), kStmtCannotExecute);
  EXPECT_EQ(Columns("Items").size(), 5u);
  statement.Unprepare();
  // Columns above opened Items again, while the first snapshot was taken with it closed. It is
  // closed here so that both snapshots show the same state.
  ASSERT_EQ(Session().CloseRelation(Session().RelationNumberByName("Items"), true, true), 0);
  EXPECT_EQ(TableFiles(), before);
}

TEST_F(SchemaCommandTest, AFailedAlterLeavesTheTableFilesByteIdentical) {
  // Adds a second Apple with quantity 9 before the snapshot, so the files compared already hold
  // the duplicate.
  Append(u"Apple", 9, u"1");
  CloseItems();
  const std::map<std::string, std::string> before = TableFiles();

  // Two Apples: the new unique key cannot hold every record.
  TQlbStatement statement(&Session());
  // Every name in this statement is valid. It fails on the stored records and not on a name, as
  // the unknown column does, and still must leave no trace of Stock.
  EXPECT_EQ(Exec(statement, u"ALTER TABLE Items ADD Stock INTEGER, ADD CONSTRAINT OneName UNIQUE (Name)"),
            kStmtCannotExecute);
  EXPECT_EQ(Services().ErrorCode(), -kMsgRecordsNotUnique) << Services().GetErrorText();
  statement.Unprepare();
  ASSERT_EQ(Session().CloseRelation(Session().RelationNumberByName("Items"), true, true), 0);
  EXPECT_EQ(TableFiles(), before);
}

TEST_F(SchemaCommandTest, AlterKeepsUniqueKeysUnlessDroppedByName) {
  ASSERT_EQ(Exec(u"CREATE TABLE Fruit (Code INTEGER, Name CHAR(20), Kg INTEGER, "
                 u"CONSTRAINT pk PRIMARY KEY (Code), CONSTRAINT OneName UNIQUE (Name), UNIQUE (Kg))"),
            0)
      << Services().GetErrorText();
  ASSERT_GT(Session().OpenTableByName(u"Fruit", u"", 15, false, false), 0) << Services().GetErrorText();
  // Code, Name, Kg; the result of the append.
  const auto append = [&](std::u16string_view code, std::u16string_view name, std::u16string_view kg) {
    // The accessor is fetched anew for each append, because the ALTER statements between them may
    // leave Fruit in another slot.
    TQlbAccessor& fruit = *Session().DefaultAccessor(Session().RelationNumberByName("Fruit"));
    EXPECT_EQ(fruit.InitRecord(true), 0);
    EXPECT_EQ(fruit.SetFieldAsString(1, code, false), 0);
    EXPECT_EQ(fruit.SetFieldAsString(2, name, false), 0);
    EXPECT_EQ(fruit.SetFieldAsString(3, kg, false), 0);
    return fruit.AppendRecord();
  };

  EXPECT_EQ(Exec(u"ALTER TABLE Fruit ADD Origin CHAR(20)"), 0) << Services().GetErrorText();
  EXPECT_EQ(Columns("Fruit").size(), 4u);
  // Three keys: pk on Code, OneName on Name and the unnamed one on Kg.
  EXPECT_EQ(Table("Fruit").CandidateKeys().Count(), 3);
  EXPECT_EQ(append(u"1", u"Fig", u"1"), 0) << Services().GetErrorText();
  // With 1, Fig, 1 stored, each of the three refused records breaks just one key: 1, Date, 2
  // repeats the Code, 2, Fig, 2 the Name, and 3, Date, 1 the Kg.
  EXPECT_LT(append(u"1", u"Date", u"2"), 0);
  EXPECT_LT(append(u"2", u"Fig", u"2"), 0);
  EXPECT_LT(append(u"3", u"Date", u"1"), 0);

  // The name matches without regard to case.
  EXPECT_EQ(Exec(u"ALTER TABLE Fruit DROP CONSTRAINT onename"), 0) << Services().GetErrorText();
  EXPECT_LT(Table("Fruit").IndexNoByName("OneName"), 0);
  // The record 2, Fig, 2 was refused before and passes now that OneName is gone. The next one, 3,
  // Kiwi, 2, still fails on Kg, so the unnamed key was kept.
  EXPECT_EQ(append(u"2", u"Fig", u"2"), 0) << Services().GetErrorText();
  EXPECT_LT(append(u"3", u"Kiwi", u"2"), 0);
  EXPECT_EQ(Query(u"SELECT Code, Name, Kg FROM Fruit ORDER BY Code"),
            (std::vector<std::string>{"1|Fig|1", "2|Fig|2"}));
}

TEST_F(SchemaCommandTest, AlterKeepsChecksAndForeignKeysUnlessDroppedByName) {
  // Checks of level 5 tables are SQL conditions.
  const TSqlModuleUse sqlModule;
  ASSERT_EQ(Exec(u"CREATE TABLE Kinds LEVEL 5 (Kind INTEGER, CONSTRAINT pk PRIMARY KEY (Kind))"), 0)
      << Services().GetErrorText();
  // The parent is open while the child's foreign key is made and used.
  const int16_t kinds = Session().OpenTableByName(u"Kinds", u"", 15, false, false);
  ASSERT_GT(kinds, 0) << Services().GetErrorText();
  ASSERT_EQ(Exec(u"CREATE TABLE Fruit LEVEL 5 (Kind INTEGER, Kg INTEGER, CONSTRAINT Light CHECK (Kg < 10), "
                 u"CONSTRAINT OfKind FOREIGN KEY (Kind) REFERENCES Kinds (Kind))"),
            0)
      << Services().GetErrorText();
  // Kinds gets the single value 1, so a Fruit record of kind 1 has a parent and one of kind 2 has
  // none.
  TQlbAccessor& kind = *Session().DefaultAccessor(kinds);
  ASSERT_EQ(kind.InitRecord(true), 0);
  ASSERT_EQ(kind.SetFieldAsString(1, u"1", false), 0);
  ASSERT_EQ(kind.AppendRecord(), 0) << Services().GetErrorText();
  ASSERT_GT(Session().OpenTableByName(u"Fruit", u"", 15, false, false), 0) << Services().GetErrorText();
  const auto append = [&](std::u16string_view kindNo, std::u16string_view kg) {
    TQlbAccessor& fruit = *Session().DefaultAccessor(Session().RelationNumberByName("Fruit"));
    EXPECT_EQ(fruit.InitRecord(true), 0);
    EXPECT_EQ(fruit.SetFieldAsString(1, kindNo, false), 0);
    EXPECT_EQ(fruit.SetFieldAsString(2, kg, false), 0);
    return fruit.AppendRecord();
  };

  EXPECT_EQ(Exec(u"ALTER TABLE Fruit ADD Origin CHAR(20)"), 0) << Services().GetErrorText();
  EXPECT_EQ(Table("Fruit").GetCheckCount(), 1);
  EXPECT_EQ(Table("Fruit").GetForeignKeyCount(), 1);
  // The first record meets both rules. Then 50 breaks only Kg < 10, and kind 2 breaks only the
  // foreign key, so each constraint is shown to work after the ALTER.
  EXPECT_EQ(append(u"1", u"5"), 0) << Services().GetErrorText();
  EXPECT_LT(append(u"1", u"50"), 0);
  EXPECT_LT(append(u"2", u"5"), 0);

  EXPECT_EQ(Exec(u"ALTER TABLE Fruit DROP CONSTRAINT light, DROP CONSTRAINT OFKIND"), 0) << Services().GetErrorText();
  EXPECT_EQ(Table("Fruit").GetCheckCount(), 0);
  EXPECT_EQ(Table("Fruit").GetForeignKeyCount(), 0);
  // Kind 2 with 50 kg would break both constraints at once; it is accepted only if both are really
  // gone.
  EXPECT_EQ(append(u"2", u"50"), 0) << Services().GetErrorText();
}

// ---------------------------------------------------------------------------
// DROP

TEST_F(SchemaCommandTest, DropIndexRemovesIt) {
  ASSERT_EQ(Exec(u"CREATE INDEX ByQty ON Items (Qty)"), 0) << Services().GetErrorText();
  EXPECT_EQ(Exec(u"DROP INDEX Items.ByQty"), 0) << Services().GetErrorText();
  EXPECT_LT(Table("Items").IndexNoByName("ByQty"), 0);
}

TEST_F(SchemaCommandTest, DropOfAnUnknownIndexGivesError6) {
  TQlbStatement statement(&Session());
  EXPECT_EQ(Exec(statement, u"DROP INDEX Items.Nowhere"), kStmtCannotExecute);
  // The session's error code is the message number with its sign turned. It is read before the
  // command is run again below, which returns its own code, -16.
  EXPECT_EQ(Services().ErrorCode(), -kMsgIndexNotFound);
  EXPECT_EQ(Services().GetErrorText(), "Index \"Nowhere\" not found");
  EXPECT_EQ(statement.Commands().Items(0).Execute(), -16);
}

TEST_F(SchemaCommandTest, DropTableRemovesItsFiles) {
  ASSERT_EQ(Exec(u"CREATE INDEX ByQty ON Items (Qty)"), 0) << Services().GetErrorText();
  // Makes sure that the folder listing finds files at all; with an empty listing the loop at the
  // end would pass without checking anything.
  ASSERT_FALSE(Files().empty());
  EXPECT_EQ(Exec(u"DROP TABLE Items"), 0) << Services().GetErrorText();
  // Items was open when it was dropped, so its slot has to be free as well as its files gone. The
  // loop looks for the name anywhere in a file name, which covers files of any extension.
  EXPECT_EQ(Session().RelationNumberByName("Items"), 0);
  for (const auto& [name, bytes] : Files()) EXPECT_EQ(name.find("Items"), std::string::npos) << name;
}

}  // namespace
}  // namespace qlb
