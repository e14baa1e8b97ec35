// The system tables of a database on real engine tables, in both kinds of
// database: what opening, closing and renaming a table write into
// "sys_UserTables" and "sys_UserColumns", the tables a database opens again
// from its list, which passwords the list keeps, and the database level.

#include <filesystem>
#include <string>
#include <vector>

#include "SystemTablesTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/QlbMessages.h"
#include "platform/PlatformFile.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

using Rows = SystemTableRows;

// Both system tables get this one layout, and the tests read it by position. In sys_UserTables the
// three texts are table name, path and password; in sys_UserColumns they are table name, column
// name and the column's type number in decimal.
const std::vector<TableColumn> kListColumns = {
    {"TableName", kColumnString, 40}, {"Second", kColumnString, 250}, {"Third", kColumnString, 60}};

// Each test runs once per database kind. Sessions are locals of the test bodies, so they end
// before the fixture's dir_ removes the folder they work in.
class SystemTablesTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  // The same folder for the whole test, so a later session opens the database an earlier one left
  // behind.
  std::string Location() { return DatabaseLocation(dir_.Path(), GetParam()); }

  // Makes the two system tables in the database, as whoever builds a
  // database with them would: ordinary tables of these names.
  void MakeSystemTables(uint8_t protection = kProtectNone, std::u16string_view password = u"", uint16_t level = 5) {
    // The maker's session ends with this function; the tests' own sessions open the database
    // afterwards and find the system tables already there.
    RegisteredSession maker;
    OpenDatabaseAt(*maker, Location());
    const std::vector<TQlbColumnInfo> infos = ColumnInfos(kListColumns);
    for (const char16_t* name : {u"sys_UserTables", u"sys_UserColumns"}) {
      // A failed ASSERT leaves only this helper, not the test that called it, so the calling test
      // goes on and fails in its later checks as well.
      ASSERT_EQ(maker->CreateTable(name, u"*", protection, password, level, 1000, infos, nullptr, nullptr, nullptr,
                                   false, nullptr),
                0)
          << maker->Services()->GetErrorText();
    }
  }
  // Creates the table without keeping it open: a test has to call OpenTable to get a slot and to
  // have the table listed. The level is fixed at 5, whatever level the system tables were made
  // with.
  void Create(TQlbLocalSession& session, std::u16string_view name, const std::vector<TableColumn>& columns,
              uint8_t protection = kProtectNone, std::u16string_view password = u"") {
    const std::vector<TQlbColumnInfo> infos = ColumnInfos(columns);
    ASSERT_EQ(session.CreateTable(name, u"*", protection, password, 5, 1000, infos, nullptr, nullptr, nullptr, false,
                                  nullptr),
              0)
        << session.Services()->GetErrorText();
  }
  // Every row of a system table, columns 1 to 3 as text.

  ShortLockWaits waits_;
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, SystemTablesTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

// Odd columns are strings and even ones long integers: C1 is a string, C2 a long integer, and so
// on to C12. The test that reads the list back derives the expected types from the same parity, so
// the two must change together.
std::vector<TableColumn> TwelveColumns() {
  std::vector<TableColumn> columns;
  for (int i = 1; i <= 12; ++i) {
    columns.push_back({"C" + std::to_string(i), i % 2 == 0 ? uint16_t{kColumnLongInt} : uint16_t{kColumnString}, 8});
  }
  return columns;
}

TEST_P(SystemTablesTest, WithoutSystemTablesNothingIsRecordedAndTheLevelIsOne) {
  RegisteredSession session;
  OpenDatabaseAt(*session, Location());
  EXPECT_FALSE(session->SystemTables());
  EXPECT_EQ(session->SystemTablesStatus(), 0);
  EXPECT_EQ(session->DatabaseLevel(), 1);
  Create(*session, u"Orders", {{"Qty", kColumnLongInt}});
  const int16_t slot = session->OpenTable(u"Orders", u"", 15, false);
  ASSERT_GT(slot, 0);
  EXPECT_FALSE(session->SystemTablesContain("Orders"));
  EXPECT_EQ(session->CloseTable(slot), 0);
}

TEST_P(SystemTablesTest, OpeningRecordsATableOnceAndClosingRemovesItsRows) {
  // Level 4 differs both from the helper's default of 5 and from the 1 reported without system
  // tables, so the level check below can only pass if the level comes from these tables.
  MakeSystemTables(kProtectNone, u"", 4);
  RegisteredSession session;
  OpenDatabaseAt(*session, Location());
  ASSERT_TRUE(session->SystemTables());
  EXPECT_EQ(session->SystemTablesStatus(), 1);
  EXPECT_EQ(session->DatabaseLevel(), 4);
  Create(*session, u"Orders", TwelveColumns());

  int16_t slot = session->OpenTable(u"Orders", u"", 15, false);
  ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
  const Rows tables = RowsOf(*session, "sys_UserTables");
  // One row, although the database holds three tables: the system tables do not list themselves.
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0][0], "Orders");
  EXPECT_EQ(AnsiToWide(tables[0][1]), dynamic_cast<IQlbSessionTable*>(session->Relation(slot))->GetTablePath());
  EXPECT_EQ(tables[0][2], "");
  const Rows columns = RowsOf(*session, "sys_UserColumns");
  ASSERT_EQ(columns.size(), 12u);
  for (size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ(columns[i][0], "Orders");
    EXPECT_EQ(columns[i][1], "C" + std::to_string(i + 1));
    // The index starts at 0 and the column names at 1, hence i + 1: row 0 is C1, a string, and row
    // 1 is C2, a long integer.
    EXPECT_EQ(columns[i][2], std::to_string((i + 1) % 2 == 0 ? kColumnLongInt : kColumnString)) << i;
  }
  // Compared without regard to case.
  EXPECT_TRUE(session->SystemTablesContain("ORDERS"));

  // Opened again after closing the relation: its rows are there already.
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
  // Lower case on purpose: a spelling that differs only in case must find the existing rows
  // instead of adding a second set.
  slot = session->OpenTable(u"orders", u"", 15, false);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(RowsOf(*session, "sys_UserTables").size(), 1u);
  EXPECT_EQ(RowsOf(*session, "sys_UserColumns").size(), 12u);

  // Unlike CloseRelation above, which left the rows in place, CloseTable takes the table out of
  // both lists.
  EXPECT_EQ(session->CloseTable(slot), 0);
  EXPECT_EQ(RowsOf(*session, "sys_UserTables"), Rows{});
  EXPECT_EQ(RowsOf(*session, "sys_UserColumns"), Rows{});
}

TEST_P(SystemTablesTest, RemovalTakesOnlyTheRowsOfItsTable) {
  MakeSystemTables();
  RegisteredSession session;
  OpenDatabaseAt(*session, Location());
  Create(*session, u"Orders", {{"A", kColumnLongInt}, {"B", kColumnLongInt}});
  Create(*session, u"Parts", {{"P", kColumnLongInt}});
  const int16_t orders = session->OpenTable(u"Orders", u"", 15, false);
  const int16_t parts = session->OpenTable(u"Parts", u"", 15, false);
  ASSERT_GT(orders, 0);
  ASSERT_GT(parts, 0);
  // The table recorded last is removed first: its rows end the lists.
  EXPECT_EQ(session->CloseTable(parts), 0);
  EXPECT_EQ(ColumnOf(RowsOf(*session, "sys_UserTables"), 0), std::vector<std::string>{"Orders"});
  // Column 1 holds the column names: P went with Parts, while A and B of Orders stay in their
  // order.
  EXPECT_EQ(ColumnOf(RowsOf(*session, "sys_UserColumns"), 1), (std::vector<std::string>{"A", "B"}));
}

TEST_P(SystemTablesTest, ReopeningTheDatabaseReopensTheListedTablesAndSkipsMissingOnes) {
  MakeSystemTables();
  {
    RegisteredSession session;
    OpenDatabaseAt(*session, Location());
    Create(*session, u"Orders", {{"Qty", kColumnLongInt}});
    Create(*session, u"Gone", {{"Qty", kColumnLongInt}});
    // Neither table is closed with CloseTable here, as that would remove its rows. The session
    // just ends, and the list keeps both names for the next opening.
    ASSERT_GT(session->OpenTable(u"Orders", u"", 15, false), 0);
    ASSERT_GT(session->OpenTable(u"Gone", u"", 15, false), 0);
  }
  {
    // The file of one listed table goes.
    RegisteredSession remover;
    OpenDatabaseAt(*remover, Location());
    // No OpenTable is needed: opening the database has already opened Gone from the list, so its
    // slot is looked up by name.
    const int16_t gone = remover->RelationNumberByName("Gone");
    ASSERT_GT(gone, 0);
    // CloseRelation lets go of the table but keeps its row, which leaves the list naming a file
    // that is deleted next.
    ASSERT_EQ(remover->CloseRelation(gone, true, true), 0);
    ASSERT_TRUE(remover->Services()->DatabaseFileSystem()->DeleteFile("Gone.dat"));
  }
  RegisteredSession session;
  OpenDatabaseAt(*session, Location());
  EXPECT_GT(session->RelationNumberByName("Orders"), 0);
  // 0 is the answer for a name without an open relation; slots of open tables are above 0.
  EXPECT_EQ(session->RelationNumberByName("Gone"), 0);
  // The list still names the missing table.
  EXPECT_TRUE(session->SystemTablesContain("Gone"));
}

TEST_P(SystemTablesTest, ARenamedTableIsFoundUnderItsNewNameAtTheNextOpening) {
  MakeSystemTables();
  {
    RegisteredSession session;
    OpenDatabaseAt(*session, Location());
    Create(*session, u"Orders", {{"Qty", kColumnLongInt}, {"Price", kColumnLongInt}});
    const int16_t slot = session->OpenTable(u"Orders", u"", 15, false);
    ASSERT_GT(slot, 0);
    ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
    // The table's only file is renamed as the table's renaming would.
    TvrFileSystem* files = session->Services()->DatabaseFileSystem();
    // The relation was closed first, so the file is renamed while this session no longer has the
    // table open. Going through the database's file system makes the step work for a directory and
    // a container alike.
    ASSERT_TRUE(files->RenameFile("Orders.dat", "Sales.dat"));
    // Found without regard to case.
    session->RenameInSystemTables("ORDERS", "Sales");
    const Rows tables = RowsOf(*session, "sys_UserTables");
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0][0], "Sales");
    // Only the end of the path is compared, as its front depends on the temporary folder.
    EXPECT_TRUE(tables[0][1].ends_with("Sales.dat")) << tables[0][1];
    // One entry per column of the table, Qty and Price, so the new name must appear twice.
    EXPECT_EQ(ColumnOf(RowsOf(*session, "sys_UserColumns"), 0), (std::vector<std::string>{"Sales", "Sales"}));
  }
  RegisteredSession session;
  OpenDatabaseAt(*session, Location());
  const int16_t slot = session->RelationNumberByName("Sales");
  ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
  // Two columns show that the renamed file itself was opened, with the structure Orders was
  // created with.
  EXPECT_EQ(session->Relation(slot)->GetColumnCount(), 2);
}

TEST_P(SystemTablesTest, ARemovalThatCannotDeleteEndsItsWalk) {
  MakeSystemTables();
  {
    RegisteredSession session;
    OpenDatabaseAt(*session, Location());
    Create(*session, u"Orders", {{"A", kColumnLongInt}, {"B", kColumnLongInt}});
    ASSERT_GT(session->OpenTable(u"Orders", u"", 15, false), 0);
  }
  // Read-only: the lists open, but no row can be deleted.
  RegisteredSession session;
  // Set before the database is opened, so that the opening of the lists already falls under it.
  session->ReadOnly = true;
  OpenDatabaseAt(*session, Location());
  const int16_t slot = session->RelationNumberByName("Orders");
  ASSERT_GT(slot, 0);
  // Closing still succeeds and frees the slot although its rows cannot be removed. A removal that
  // kept trying the same undeletable row would never return from this call.
  EXPECT_EQ(session->CloseTable(slot), 0);
  EXPECT_FALSE(session->RelationExists(slot));
  EXPECT_EQ(RowsOf(*session, "sys_UserTables").size(), 1u);
  EXPECT_EQ(RowsOf(*session, "sys_UserColumns").size(), 2u);
}

// Passwords are written into the list only when the list itself is
// enciphered; a table that shares the list's password opens again without
// one, another needs its own from the caller.
TEST_P(SystemTablesTest, TheListKeepsPasswordsOnlyWhenItIsEnciphered) {
  struct Case {
    uint8_t Protection;
    bool KeepsPasswords;
  };
  // The fast protection also takes a password but does not count as enciphered here, so the list
  // leaves the password column empty.
  const Case cases[] = {{kProtectFast, false}, {kProtectBlowfish, true}, {kProtectRijndael, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Protection));
    // A folder of its own for each case: in the fixture's folder the second case would meet the
    // system tables of the first, made with another protection.
    TempDir folder;
    const std::string location = DatabaseLocation(folder.Path(), GetParam());
    {
      RegisteredSession maker;
      OpenDatabaseAt(*maker, location);
      const std::vector<TQlbColumnInfo> infos = ColumnInfos(kListColumns);
      for (const char16_t* name : {u"sys_UserTables", u"sys_UserColumns"}) {
        ASSERT_EQ(maker->CreateTable(name, u"*", c.Protection, u"list", 5, 1000, infos, nullptr, nullptr, nullptr,
                                     false, nullptr),
                  0);
      }
    }
    {
      RegisteredSession session;
      // The session's password has to be in place before the opening, which needs it for the
      // protected lists.
      session->Password = u"list";
      OpenDatabaseAt(*session, location);
      ASSERT_TRUE(session->SystemTables());
      // Created without a protection of its own: the list's.
      Create(*session, u"Shared", {{"Qty", kColumnLongInt}}, 0);
      Create(*session, u"Secret", {{"Qty", kColumnLongInt}}, kProtectFast, u"mine");
      const int16_t shared = session->OpenTable(u"Shared", u"", 15, false);
      ASSERT_GT(shared, 0) << session->Services()->GetErrorText();
      EXPECT_EQ(dynamic_cast<IQlbSessionTable*>(session->Relation(shared))->GetProtectionKind(), c.Protection);
      ASSERT_GT(session->OpenTable(u"Secret", u"mine", 15, false), 0);
      // Rows follow the order of opening, Shared before Secret. Shared was given no password, yet
      // an enciphered list records its own, "list", for it.
      const std::vector<std::string> kept = c.KeepsPasswords ? std::vector<std::string>{"list", "mine"}
                                                             : std::vector<std::string>{"", ""};
      EXPECT_EQ(ColumnOf(RowsOf(*session, "sys_UserTables"), 2), kept);
    }
    RegisteredSession session;
    session->Password = u"list";
    OpenDatabaseAt(*session, location);
    EXPECT_GT(session->RelationNumberByName("Shared"), 0);
    // Only the list's password is supplied this time. Shared opens in all three cases, while
    // Secret opens only where its own password, "mine", was kept in its row.
    EXPECT_EQ(session->RelationNumberByName("Secret") > 0, c.KeepsPasswords);
  }
}

}  // namespace
}  // namespace qlb
