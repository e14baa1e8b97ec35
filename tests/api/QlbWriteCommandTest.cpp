// INSERT, UPDATE and DELETE through real statements: rows affected, the
// table's contents after, the failure codes with the errors they record,
// prepare once and execute twice, and INSERT ... SELECT through the engine
// API's row copy.
//
// T: a (LongInt), b (LongInt), s (String 10, nullable); rows (1, 2, x),
// (2, 2, y), (3, 1, z). U: p, q (LongInt), empty. E: like T, empty.
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/SqlTestSupport.h"
#include "api/QlbCursor.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbRowCopy.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace write_command_test {

using testing::TableColumn;

// The two flags are used together for a nullable column. In T only s has them, so an INSERT that
// leaves s out gives NULL there, while an omitted b reads 0.
constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;

// Joins the gtest fixture to a solver session, whose Session() and Services() the helpers and
// tests below use.
class WriteCommandTest : public ::testing::Test, public testing::SolverSession {
 protected:
  // The engine services go in first, because INSERT ... SELECT copies its rows through the
  // engine's CopyRows entry and fails at execution without it. The tables are loaded again for
  // each test, so a test can rely on the three rows of T.
  void SetUp() override {
    InstallApiServices(TQlbEngine::Default());
    const std::vector<TableColumn> columns = {
        {"a", kColumnLongInt}, {"b", kColumnLongInt}, {"s", kColumnString, 10, kNullable}};
    // The number LoadTable returns is how tests later reach T to create an index on it or to close
    // it.
    t_ = testing::LoadTable(Session(), u"T", columns, {{u"1", u"2", u"x"}, {u"2", u"2", u"y"}, {u"3", u"1", u"z"}});
    testing::LoadTable(Session(), u"E", columns, {});
    testing::LoadTable(Session(), u"U", {{"p", kColumnLongInt}, {"q", kColumnLongInt}}, {});
  }
  // The default engine outlives the fixture, so the row copy installed by SetUp is taken out again
  // and does not carry over into tests that expect none.
  void TearDown() override { TQlbEngine::Default().Calls().CopyRows.Install(nullptr); }

  // Every row of the table in physical order, columns joined by "|".
  std::vector<std::string> Rows(std::string_view table) {
    std::vector<std::string> rows;
    // A statement's end closes the tables it opened.
    const int32_t slot = Session().OpenTableByName(AnsiToWide(table), u"", 15, false, false);
    // The failure is recorded here because the empty vector returned next would otherwise pass for
    // an emptied table, which some cases expect.
    EXPECT_GT(slot, 0);
    if (slot <= 0) return rows;
    // Reads through an accessor of its own, so the walk does not depend on where another cursor of
    // the table stands.
    TQlbAccessor cursor(Session(), "Check", static_cast<uint16_t>(slot));
    return testing::AccessorRows(cursor);
  }

  // Parse, prepare and execute: the statement's result.
  int32_t Run(std::u16string_view sql) {
    // The statement is local, so it has ended before the caller reads the table with Rows.
    TQlbStatement statement(&Session());
    EXPECT_EQ(statement.Parse(sql), 0) << Services().GetErrorText();
    const TQlbResult prepared = statement.Prepare();
    // Only a negative result stops here. It reaches the caller unchanged, which is how a test
    // tells a refusal at prepare (kStmtNotPrepared) from one at execution (kStmtCannotExecute).
    if (prepared < 0) return prepared;
    return statement.Execute();
  }

  // Parse and prepare; then the first command's own Execute: its code, which
  // the statement turns into -60.
  int32_t RunCommand(TQlbStatement& statement, std::u16string_view sql) {
    EXPECT_EQ(statement.Parse(sql), 0) << Services().GetErrorText();
    EXPECT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    // Whatever parse and prepare recorded is dropped, so an error code read after this call comes
    // from the command's Execute.
    Services().ClearError();
    // Calling the command directly also passes by the transaction the statement puts around its
    // execution. Rows changed before a failure therefore stay, where Run would take them back.
    return statement.Commands().Items(0).Execute();
  }

  // The table must be open in the session under this name, since the relation pointer is
  // dereferenced unchecked. The cast to a reference throws std::bad_cast if the relation is of
  // another class.
  TQlbTable& Table(std::string_view name) {
    return dynamic_cast<TQlbTable&>(*Session().Relation(Session().RelationNumberByName(name)));
  }

  int16_t t_ = 0;
};

// One command with its expected result. T is compared even when the command writes to E, which
// shows that the other table was left alone.
struct WriteCase {
  const char16_t* Sql;
  int32_t Count;
  std::vector<std::string> T;  // T's rows after
};

// Each parameter runs as a test of its own with a fresh SetUp, so the cases do not build on one
// another and their order is free.
class WriteCaseTest : public WriteCommandTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteCaseTest, ChangesTheRowsAndCountsThem) {
  const WriteCase& c = GetParam();
  EXPECT_EQ(Run(c.Sql), c.Count) << Services().GetErrorText();
  EXPECT_EQ(Rows("T"), c.T);
}

// Assignments read the row as it was before the update: with a = b, b = a the row 3|1 becomes 1|3,
// while one assignment after the other would give 1|1. A column list maps values by name, so (b,
// a) VALUES (7, 8) is stored as 8|7. A row inserted without s shows NULL. Commands that match no
// row return 0, not an error.
INSTANTIATE_TEST_SUITE_P(
    Commands, WriteCaseTest,
    ::testing::Values(
        WriteCase{u"INSERT INTO T VALUES (4, 5, 'w')", 1, {"1|2|x", "2|2|y", "3|1|z", "4|5|w"}},
        WriteCase{u"INSERT INTO T (b, a) VALUES (7, 8)", 1, {"1|2|x", "2|2|y", "3|1|z", "8|7|NULL"}},
        WriteCase{u"INSERT INTO T (a, b, s) SELECT a + 10, b, s FROM T WHERE b = 2", 2,
                  {"1|2|x", "2|2|y", "3|1|z", "11|2|x", "12|2|y"}},
        WriteCase{u"INSERT INTO T SELECT * FROM E", 0, {"1|2|x", "2|2|y", "3|1|z"}},
        // The source's rows are taken before the first is appended.
        WriteCase{u"INSERT INTO T SELECT * FROM T", 3, {"1|2|x", "2|2|y", "3|1|z", "1|2|x", "2|2|y", "3|1|z"}},
        WriteCase{u"UPDATE T SET a = a + 1 WHERE b = 2", 2, {"2|2|x", "3|2|y", "3|1|z"}},
        WriteCase{u"UPDATE T SET s = 'q'", 3, {"1|2|q", "2|2|q", "3|1|q"}},
        // The WHERE's own column: each row once, none seeing the change.
        WriteCase{u"UPDATE T SET b = b + 1 WHERE b >= 1", 3, {"1|3|x", "2|3|y", "3|2|z"}},
        WriteCase{u"UPDATE T SET a = b, b = a", 3, {"2|1|x", "2|2|y", "1|3|z"}},
        WriteCase{u"UPDATE T SET a = 0 WHERE a > 5", 0, {"1|2|x", "2|2|y", "3|1|z"}},
        WriteCase{u"UPDATE E SET a = 1", 0, {"1|2|x", "2|2|y", "3|1|z"}},
        WriteCase{u"DELETE FROM T WHERE b = 2", 2, {"3|1|z"}},
        WriteCase{u"DELETE FROM T WHERE T.a = 3 OR s = 'x'", 2, {"2|2|y"}},
        WriteCase{u"DELETE FROM T", 3, {}},
        WriteCase{u"DELETE FROM E", 0, {"1|2|x", "2|2|y", "3|1|z"}},
        WriteCase{u"DELETE FROM E WHERE a = 1", 0, {"1|2|x", "2|2|y", "3|1|z"}}));

// One prepared statement must work on the current rows at each execution, not on those it found
// the first time.
TEST_F(WriteCommandTest, PreparedOnceRunsTwice) {
  struct Case {
    const char16_t* sql;
    int32_t first;
    int32_t second;
    std::vector<std::string> rows;
  };
  // The cases share T and depend on their order. Doubling twice takes a from 1 to 2 to 4 and from
  // 2 to 4 to 8. The insert then adds two rows with a = 9, which the delete removes in its first
  // run, leaving 0 for the second.
  const std::vector<Case> cases = {
      {u"UPDATE T SET a = a * 2 WHERE b = 2", 2, 2, {"4|2|x", "8|2|y", "3|1|z"}},
      {u"INSERT INTO T (a) VALUES (9)", 1, 1, {"4|2|x", "8|2|y", "3|1|z", "9|0|NULL", "9|0|NULL"}},
      {u"DELETE FROM T WHERE a = 9", 2, 0, {"4|2|x", "8|2|y", "3|1|z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.sql));
    TQlbStatement statement(&Session());
    ASSERT_EQ(statement.Parse(c.sql), 0);
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    EXPECT_EQ(statement.Execute(), c.first) << Services().GetErrorText();
    // No Prepare stands between the two executions, so this one relies on the first leaving the
    // statement ready.
    EXPECT_EQ(statement.Execute(), c.second) << Services().GetErrorText();
    EXPECT_EQ(Rows("T"), c.rows);
  }
}

// Covers parameters in SET, VALUES, the WHERE of a SELECT source and the WHERE of a DELETE, with
// one prepare for two sets of values. In the third case k = 1 and v = one match the rows 1|2 and
// 1|0, which the first two cases produced, and the second execution adds 2|2 and 2|0.
TEST_F(WriteCommandTest, ParametersTakeNewValuesBetweenExecutions) {
  struct Case {
    const char16_t* sql;
    const char* table;  // the one changed
    std::vector<std::string> rows;
  };
  // Each case goes on from the tables the one before left.
  const std::vector<Case> cases = {
      {u"UPDATE T SET s = :v WHERE a = :k", "T", {"1|2|one", "2|2|two", "3|1|z"}},
      {u"INSERT INTO T (a, s) VALUES (:k, :v)", "T", {"1|2|one", "2|2|two", "3|1|z", "1|0|one", "2|0|two"}},
      {u"INSERT INTO U (p, q) SELECT a, b FROM T WHERE s = :v AND a = :k", "U", {"1|2", "1|0", "2|2", "2|0"}},
      {u"DELETE FROM T WHERE a = :k AND s = :v", "T", {"3|1|z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.sql));
    TQlbStatement statement(&Session());
    ASSERT_EQ(statement.Parse(c.sql), 0);
    // The parameters are declared after the parse and before Prepare, so their types are known
    // when the command is prepared.
    ASSERT_EQ(statement.DeclareParam("k", kColumnLongInt), 0);
    ASSERT_EQ(statement.DeclareParam("v", kColumnString), 0);
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    // Both values are handed over as text with their length, also for k, which is declared as
    // LongInt.
    for (const auto& [k, v] : {std::pair<std::u16string, std::u16string>{u"1", u"one"}, {u"2", u"two"}}) {
      ASSERT_EQ(statement.SetParam("k", k, static_cast<int32_t>(k.size())), 0);
      ASSERT_EQ(statement.SetParam("v", v, static_cast<int32_t>(v.size())), 0);
      // The number of rows differs from case to case, so only a minimum is checked here; the
      // table's contents below settle the rest.
      EXPECT_GE(statement.Execute(), 1) << Services().GetErrorText();
    }
    EXPECT_EQ(Rows(c.table), c.rows);
  }
}

// Raising the indexed column moves a row forward in the index. A walk along it could meet the row
// again, for instance 1 once more as 11. The count of 3 and the final 21, 22 and 23 show exactly
// two additions of 10 for each row.
TEST_F(WriteCommandTest, AnIndexedColumnChangedByTheUpdateIsVisitedOnce) {
  ASSERT_GE(Session().Relation(t_)->CreateIndex("ByA", "a", {}, 0, false), 0) << Services().GetErrorText();
  EXPECT_EQ(Run(u"UPDATE T SET a = a + 10"), 3) << Services().GetErrorText();
  EXPECT_EQ(Run(u"UPDATE T SET a = a + 10 WHERE a > 0"), 3) << Services().GetErrorText();
  EXPECT_EQ(Rows("T"), (std::vector<std::string>{"21|2|x", "22|2|y", "23|1|z"}));
}

// The statement has to open its target itself when the session does not have it open.
TEST_F(WriteCommandTest, OpensATargetThatIsNotOpenYet) {
  ASSERT_GE(Session().CloseRelation(t_, false, true), 0);
  // A number of 0 or less means that no open table has this name, which makes sure that the close
  // took effect before the update runs.
  ASSERT_LE(Session().RelationNumberByName("T"), 0);
  EXPECT_EQ(Run(u"UPDATE T SET b = 0 WHERE a = 1"), 1) << Services().GetErrorText();
  EXPECT_EQ(Rows("T"), (std::vector<std::string>{"1|0|x", "2|2|y", "3|1|z"}));
}

// The statement is parsed once and goes through prepare, execute and unprepare twice. The update
// takes the row with b = 1 from 3 to 4 and then to 5. Each insert then copies that single row
// twice, and the delete finds both copies in E the first time and none the second.
TEST_F(WriteCommandTest, PreparesAgainAfterUnprepare) {
  struct Case {
    const char16_t* sql;
    int32_t first;   // rows of the first prepare's execution
    int32_t second;  // of the second's
  };
  // Each case goes on from the tables the one before left.
  const std::vector<Case> cases = {
      {u"UPDATE T SET a = T.a + 1 WHERE T.b = 1", 1, 1},
      {u"INSERT INTO U SELECT a, b FROM T WHERE b = 1", 1, 1},
      {u"INSERT INTO E SELECT * FROM T WHERE a > 4", 1, 1},
      {u"DELETE FROM E WHERE a = 5", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.sql));
    TQlbStatement statement(&Session());
    ASSERT_EQ(statement.Parse(c.sql), 0);
    // Unprepare ends each round, so the second Prepare has to build everything again from the same
    // parsed text.
    for (const int32_t rows : {c.first, c.second}) {
      ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
      EXPECT_EQ(statement.Execute(), rows) << Services().GetErrorText();
      statement.Unprepare();
    }
  }
  EXPECT_EQ(Rows("T"), (std::vector<std::string>{"1|2|x", "2|2|y", "5|1|z"}));
  EXPECT_EQ(Rows("U"), (std::vector<std::string>{"5|1", "5|1"}));
  EXPECT_TRUE(Rows("E").empty());
}

// The source grows from three rows to four between the executions. The second must copy 4, which
// makes 3 + 4 = 7 rows in E; a source kept from the first execution would give 6.
TEST_F(WriteCommandTest, AKeySetSourceIsTakenAgainAtEveryExecution) {
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.Parse(u"INSERT INTO E SELECT * FROM T"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
  EXPECT_EQ(statement.Execute(), 3) << Services().GetErrorText();
  ASSERT_EQ(Run(u"INSERT INTO T VALUES (4, 4, 'v')"), 1);
  EXPECT_EQ(statement.Execute(), 4) << Services().GetErrorText();
  EXPECT_EQ(Rows("E").size(), 7u);
}

TEST_F(WriteCommandTest, InsertSelectCopiesFloatTimeAndTimeStampValuesUnchanged) {
  const std::vector<TableColumn> columns = {{"f", kColumnFloat, 2}, {"t", kColumnTime}, {"ts", kColumnTimeStamp}};
  testing::LoadTable(Session(), u"F", columns, {});
  testing::LoadTable(Session(), u"G", columns, {});
  // The source row is written through the default accessor field by field, because values loaded
  // as text would already have lost the digits this test is about.
  TQlbAccessor& f = *Session().DefaultAccessor(Session().RelationNumberByName("F"));
  ASSERT_EQ(f.InitRecord(true), 0);
  // A Float no text of its two decimals holds; times to the millisecond.
  TQlbVariant value;
  QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(1.0 / 3.0));
  ASSERT_EQ(f.SetFieldValue(1, value), 0);
  const int32_t milliseconds = ((10 * 60 + 11) * 60 + 12) * 1000 + 345;
  // 10:11:12.345 is 36672345 milliseconds. Times 10000 that no longer fits in 32 bits, so the
  // factor is widened before the multiplication.
  QlbVarSetTime(value, int64_t{milliseconds} * 10000);  // in 100 ns
  ASSERT_EQ(f.SetFieldValue(2, value), 0);
  QlbVarSetDateTime(value, TQlbTimeStamp{EncodePackedDate(2026, 12, 14), milliseconds});
  ASSERT_EQ(f.SetFieldValue(3, value), 0);
  ASSERT_EQ(f.AppendRecord(), 0) << Services().GetErrorText();
  ASSERT_EQ(Run(u"INSERT INTO G SELECT * FROM F"), 1) << Services().GetErrorText();
  TQlbAccessor g(Session(), "Check", static_cast<uint16_t>(Session().RelationNumberByName("G")));
  ASSERT_EQ(g.First(), 0);
  ASSERT_EQ(f.First(), 0);
  // Tag, Word and Payload are compared instead of the text, since two values can look alike at two
  // decimals and still differ in their bits. The text serves only the failure message.
  for (int32_t column = 1; column <= 3; ++column) {
    TQlbVariant original;
    TQlbVariant copied;
    ASSERT_EQ(f.GetFieldValue(column, original), 0);
    ASSERT_EQ(g.GetFieldValue(column, copied), 0);
    std::string text;
    f.GetFieldAsString(column, text);
    EXPECT_EQ(copied.Tag, original.Tag) << "column " << column;
    EXPECT_EQ(copied.Word, original.Word) << "column " << column << ": " << text;
    EXPECT_EQ(copied.Payload, original.Payload) << "column " << column << ": " << text;
  }
}

// The values 101 to 103 offered for the id are ignored: the copied rows get 0 to 2, and the next
// INSERT goes on with 3.
TEST_F(WriteCommandTest, InsertSelectLeavesTheRecordIdToTheTable) {
  testing::LoadTable(Session(), u"R", {{"id", kColumnRecordId}, {"p", kColumnLongInt}}, {});
  EXPECT_EQ(Run(u"INSERT INTO R (id, p) SELECT a + 100, b FROM T"), 3) << Services().GetErrorText();
  EXPECT_EQ(Run(u"INSERT INTO R (p) VALUES (5)"), 1) << Services().GetErrorText();
  // The table's own numbers, the copied ones' and the appended one's alike.
  EXPECT_EQ(Rows("R"), (std::vector<std::string>{"0|2", "1|2", "2|1", "3|5"}));
}

TEST_F(WriteCommandTest, ValuesThatDoNotFitTheColumnsAreRefusedAtPrepare) {
  // More values than listed columns the parser refuses already.
  for (const char16_t* sql : {u"INSERT INTO T (a, b, s) VALUES (1, 2)",
                              u"INSERT INTO T VALUES (1, 2, 'x', 4)", u"INSERT INTO U (p) SELECT a, b FROM T",
                              u"INSERT INTO U (p, q) SELECT a FROM T", u"INSERT INTO U SELECT * FROM T"}) {
    SCOPED_TRACE(WideToAnsi(sql));
    // The loop checks the error code for each statement, so the one recorded by the statement
    // before is cleared first.
    Services().ClearError();
    EXPECT_EQ(Run(sql), kStmtNotPrepared);
    // The services hold the code as the negative of the message constant, hence the sign here and
    // in the other tests.
    EXPECT_EQ(-Services().ErrorCode(), kMsgColumnCountMismatch);
  }
  EXPECT_EQ(Rows("T").size(), 3u);
  EXPECT_TRUE(Rows("U").empty());
}

// Parse and prepare accept the unknown column; the command reports it only when executed. The
// statement's own Execute then answers with its general failure code.
TEST_F(WriteCommandTest, AnInsertColumnTheTableLacksIsAnUnknownColumn) {
  TQlbStatement statement(&Session());
  EXPECT_EQ(RunCommand(statement, u"INSERT INTO U (p, nosuch) SELECT a, b FROM T"), -10);
  EXPECT_EQ(-Services().ErrorCode(), kMsgUnknownIdentifier);
  EXPECT_EQ(statement.Execute(), kStmtCannotExecute);
  EXPECT_TRUE(Rows("U").empty());
}

// Prepare still succeeds without the row copy. The lack shows at execution, as an error and with
// nothing written to U.
TEST_F(WriteCommandTest, InsertSelectWithoutTheRowCopyFails) {
  TQlbEngine::Default().Calls().CopyRows.Install(nullptr);
  TQlbStatement statement(&Session());
  EXPECT_EQ(RunCommand(statement, u"INSERT INTO U SELECT a, b FROM T"), -kMsgFreeText);
  EXPECT_EQ(-Services().ErrorCode(), kMsgFreeText);
  EXPECT_TRUE(Rows("U").empty());
}

TEST_F(WriteCommandTest, ARefusedPostStopsTheUpdateAndKeepsTheRowsBefore) {
  // The last argument makes the index unique, so a second row with the same a is refused when it
  // is posted.
  ASSERT_GE(Session().Relation(t_)->CreateIndex("ByA", "a", {}, 0, true), 0) << Services().GetErrorText();
  TQlbStatement statement(&Session());
  EXPECT_EQ(RunCommand(statement, u"UPDATE T SET a = 3 WHERE b = 2"), -25);
  EXPECT_EQ(-Services().ErrorCode(), kMsgRecordsNotUnique);
  EXPECT_EQ(Rows("T"), (std::vector<std::string>{"1|2|x", "2|2|y", "3|1|z"}));
  // Row 1 takes the value 4 and row 2 then collides with it. The command stops there, and row 1
  // keeps its 4 because no statement transaction surrounds this direct call.
  EXPECT_EQ(RunCommand(statement, u"UPDATE T SET a = 4"), -25);
  EXPECT_EQ(Rows("T"), (std::vector<std::string>{"4|2|x", "2|2|y", "3|1|z"}));
  EXPECT_EQ(RunCommand(statement, u"INSERT INTO T VALUES (2, 0, 'd')"), -kMsgRecordsNotUnique);
  EXPECT_EQ(Rows("T").size(), 3u);
}

// Outside a transaction a statement is one of its own: a row that fails
// half way takes the rows changed before it back, and no transaction is
// left open either way.
TEST_F(WriteCommandTest, AStatementThatFailsHalfWayLeavesNothing) {
  ASSERT_GE(Session().Relation(t_)->CreateIndex("ByA", "a", {}, 0, true), 0) << Services().GetErrorText();
  const std::vector<std::string> before{"1|2|x", "2|2|y", "3|1|z"};
  // The first update fails on the second row, after row 1 has become 4. The second fails when row
  // 1 is to become 2, which row 2 still holds.
  const char16_t* failing[] = {u"UPDATE T SET a = 4", u"UPDATE T SET a = a + 1 WHERE a >= 1"};
  for (const char16_t* sql : failing) {
    EXPECT_EQ(Run(sql), kStmtCannotExecute) << WideToAnsi(sql);
    EXPECT_EQ(-Services().ErrorCode(), kMsgRecordsNotUnique) << WideToAnsi(sql);
    EXPECT_EQ(Rows("T"), before) << WideToAnsi(sql);
    EXPECT_EQ(Services().TransactionState(), 0) << WideToAnsi(sql);
  }
  // The same unique index allows this one, because 11, 12 and 13 meet no existing value. It shows
  // that the failed statements before left nothing in the way.
  EXPECT_EQ(Run(u"UPDATE T SET a = a + 10"), 3) << Services().GetErrorText();
  EXPECT_EQ(Services().TransactionState(), 0);
  EXPECT_FALSE(Table("T").HasRedoLog());
  EXPECT_EQ(Rows("T"), (std::vector<std::string>{"11|2|x", "12|2|y", "13|1|z"}));
}

// Inside the session's transaction the statement is part of it: its rows
// go with the transaction's rollback.
TEST_F(WriteCommandTest, AStatementInsideATransactionEndsWithIt) {
  ASSERT_EQ(Session().StartTransaction(), 0);
  EXPECT_EQ(Run(u"DELETE FROM T WHERE b = 2"), 2) << Services().GetErrorText();
  // The statement must leave the surrounding transaction open, otherwise the rollback below would
  // have nothing to take back.
  EXPECT_NE(Services().TransactionState(), 0);
  ASSERT_EQ(Session().EndTransaction(false), 0);
  EXPECT_EQ(Rows("T"), (std::vector<std::string>{"1|2|x", "2|2|y", "3|1|z"}));
}

// A client of another process that holds a record of the table.
class RecordHolder {
 public:
  // The lock file is opened under the table's own side file name but with a different owner id.
  // Its lock therefore counts as another client's, although it is held in the same process.
  RecordHolder(TQlbLocalSession& session, TQlbTable& table, uint32_t recordNo)
      : lockFile_(*session.Services()->SideFileSystem()) {
    lockFile_.OwnerId = 777;
    lockFile_.UserName = "Other";
    lockFile_.Open(table.SideFileBaseName(), false);
    held_ = lockFile_.LockRecord(recordNo);
  }
  // The record is released only if the constructor got it, and before the lock file closes.
  ~RecordHolder() {
    if (held_) lockFile_.UnlockRecord();
    lockFile_.Close();
  }
  // Copying is ruled out because two holders would both release the one lock.
  RecordHolder(const RecordHolder&) = delete;
  RecordHolder& operator=(const RecordHolder&) = delete;
  bool Held() const { return held_; }

 private:
  TQlbLockFile lockFile_;
  bool held_ = false;
};

// The update works row by row, so row 1 is already changed when the held record 2 stops it with
// -31. The delete matches rows 1 and 2 and removes neither while record 2 is held.
TEST_F(WriteCommandTest, ARecordHeldByAnotherProcessStopsUpdateAndDelete) {
  TQlbStatement update(&Session());
  TQlbStatement remove(&Session());
  {
    RecordHolder other(Session(), Table("T"), 2);
    ASSERT_TRUE(other.Held());
    testing::ImpatientLockWaits impatient;
    EXPECT_EQ(RunCommand(update, u"UPDATE T SET s = 'n'"), -31);
    EXPECT_EQ(RunCommand(remove, u"DELETE FROM T WHERE b = 2"), kStmtCannotExecute);
    EXPECT_NE(Services().ErrorCode(), 0);
    EXPECT_EQ(remove.Execute(), kStmtCannotExecute);
  }
  // The row before the held one was changed; none was deleted.
  EXPECT_EQ(Rows("T"), (std::vector<std::string>{"1|2|n", "2|2|y", "3|1|z"}));
  // The holder ended with the block above, so the same prepared statement now deletes both rows
  // without a new prepare.
  EXPECT_EQ(remove.Execute(), 2) << Services().GetErrorText();
  EXPECT_EQ(Rows("T"), (std::vector<std::string>{"3|1|z"}));
}

// INSERT ... SELECT writes a number into a text column as UPDATE and the
// literal do (CAST's text, not the source column's display form with its
// decimals), and refuses one whose text the column cannot hold.
TEST_F(WriteCommandTest, ANumberCopiedIntoATextColumnIsCastsText) {
  // The Float column has four decimals, so its display form of -0.25 would be longer than the text
  // expected in V.
  testing::LoadTable(Session(), u"F", {{"f", kColumnFloat, 4, kNullable}, {"g", kColumnHugeInt, 0, kNullable}},
                     {{u"-0.25", u"-9"}, {u"3.5", u"NULL"}, {u"3", u"12"}});
  testing::LoadTable(Session(), u"V", {{"v", kColumnString, 12, kNullable}, {"w", kColumnWideString, 12, kNullable}},
                     {});
  EXPECT_EQ(Run(u"INSERT INTO V (v, w) SELECT f, g FROM F"), 3) << Services().GetErrorText();
  EXPECT_EQ(Rows("V"), (std::vector<std::string>{"-0.25|-9", "3.5|NULL", "3|12"}));
  // The equality search shows that the stored text really is -0.25 and does not merely look so
  // when read back.
  TQlbStatement found(&Session());
  ASSERT_EQ(found.Parse(u"SELECT v FROM V WHERE v = '-0.25'"), 0);
  ASSERT_EQ(found.Prepare(), 0) << Services().GetErrorText();
  ASSERT_GE(found.Execute(), 0) << Services().GetErrorText();
  EXPECT_EQ(testing::SortedResultRows(found), std::vector<std::string>{"-0.25"});
  // 1e20 is longer than the column: refused with the column's name, no row.
  testing::LoadTable(Session(), u"G", {{"f", kColumnFloat, 4, kNullable}}, {{u"1e20"}});
  EXPECT_LT(Run(u"INSERT INTO V (v) SELECT f FROM G"), 0);
  EXPECT_EQ(Services().ErrorCode(), -kMsgValueOutOfAllowedRange);
  // The error names the column that could not take the value, the target's v, not the source's f.
  EXPECT_EQ(Services().ErrorDetail(), "v");
  EXPECT_EQ(Rows("V").size(), 3u);
}

}  // namespace write_command_test
}  // namespace qlb
