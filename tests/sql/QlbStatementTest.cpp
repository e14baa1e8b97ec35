// Statements over a real session's tables: parse, prepare, execute and
// unprepare cycles, parameters, the SELECT command's result kinds, DISTINCT
// and TOP, computed columns, locks and the planner's index choice.
//
// The session's Items: 1 Name (String 20), 2 Qty (LongInt), 3 Price (Float),
// 4 Remark (String 20, nullable), 5 Extra (LongInt, nullable); rows Apple 3
// 1.5, Pear 5 2.25, Plum 7 0.5.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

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
#include "tables/QlbTable.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using testing::TableColumn;


// Each test gets a fresh fixture, so a table loaded or an index made in one test is gone in the
// next. Items is already open when a test body starts, which is why the handle counts below begin
// at one and grow by one for each table a test loads itself.
class StatementTest : public ::testing::Test, public testing::SolverSession {
 protected:
  // Returns the slot the new table was opened in; the tests use it to reach the table through
  // Session().Relation, for instance to create an index on it. Cell values are given as text, with
  // NULL written out as a word.
  int16_t Load(std::u16string_view name, const std::vector<TableColumn>& columns,
               const std::vector<std::vector<std::u16string>>& rows) {
    return testing::LoadTable(Session(), name, columns, rows);
  }

  // The result's rows, columns joined by "|", in the order of its result
  // index when it has one.
  std::vector<std::string> Rows(TQlbStatement& statement) {
    std::vector<std::string> rows;
    // A slot of 0 means the statement has no result, as before Execute, after Unprepare or for an
    // empty text. EXPECT does not leave the function, so the return below keeps the cursor from
    // being opened on slot 0.
    const uint16_t slot = statement.GetResultSet();
    EXPECT_GT(slot, 0);
    if (slot == 0) return rows;
    TQlbAccessor cursor(Session(), "Cursor", slot);
    // ORDER BY reaches the caller as an index on the result, not as the physical order of its
    // rows. Without setting that index on the cursor, the tests that compare ordered rows would
    // depend on how the rows happened to be stored.
    if (const uint8_t index = statement.GetResultIndexNo(); index != sql::TQlbQuery::kNoIndex) {
      EXPECT_EQ(cursor.SetOrder(kIndexOrder, index), 0);
    }
    return testing::AccessorRows(cursor);
  }

  // Parse, prepare and execute; the rows.
  std::vector<std::string> Run(TQlbStatement& statement, std::u16string_view sql) {
    // EXPECT is used here because gtest's ASSERT macros need a function returning void. A failed
    // Parse therefore still runs Prepare and Execute, so the first message reported is the one to
    // look at. Execute is accepted at zero or above, since only a negative value is an error.
    EXPECT_EQ(statement.Parse(sql), 0) << Services().GetErrorText();
    EXPECT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    EXPECT_GE(statement.Execute(), 0) << Services().GetErrorText();
    return Rows(statement);
  }

  // The statement dies on return, which is fine for the rows because they are copied out as
  // strings. A test that goes on to inspect the plan with PlanOf or NodeOf needs the overload
  // above with a statement of its own, as the plan belongs to a result that must still be open.
  std::vector<std::string> Run(std::u16string_view sql) {
    TQlbStatement statement(&Session());
    return Run(statement, sql);
  }

  // Parse, prepare and execute a statement that changes the tables.
  void Change(std::u16string_view sql) {
    // The ASSERTs end only this helper, not the test that called it: after a failed change the
    // test runs on over unchanged tables. The statement is destroyed before the caller's next
    // step.
    TQlbStatement statement(&Session());
    ASSERT_EQ(statement.Parse(sql), 0) << Services().GetErrorText();
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    ASSERT_GE(statement.Execute(), 0) << Services().GetErrorText();
  }

  // The plan of the statement's result (or its intermediate).
  TQlbQueryExecutionPlan& PlanOf(TQlbStatement& statement) {
    // The last command is taken, so for a text of several statements this is the plan of the final
    // one. The cast is to a reference and throws std::bad_cast when that command is not a query.
    auto& query = dynamic_cast<sql::TQlbQuery&>(statement.Commands().Items(statement.Commands().Count() - 1));
    // When the query works through an intermediate relation, the plan hangs on that one and the
    // final result is filled from it; the intermediate slot therefore takes precedence, and 0
    // means there is none.
    const uint16_t slot = query.IntermediateSlot() != 0 ? query.IntermediateSlot() : query.ResultSlot();
    auto& result = dynamic_cast<TQlbResultSet&>(*Session().Relation(slot));
    return *result.Plan();
  }

  // The plan's node of the relation the statement opened over the table.
  TQlbQueryRelationNode& NodeOf(TQlbStatement& statement, std::string_view table) {
    // The relation is recognised by its name containing "AliasFor" and the table's name, searched
    // in the order the plan reads its relations. With a table used twice the first one read is
    // returned, and a table whose name merely begins with the one asked for would match too.
    TQlbQueryExecutionPlan& plan = PlanOf(statement);
    for (uint16_t slot : plan.RelationOrder()) {
      std::string name;
      Session().Relation(slot)->GetName(name);
      if (name.find("AliasFor" + std::string(table)) != std::string::npos) return *plan.FindNode(slot);
    }
    // A reference has to be returned even when nothing matched, so the first node stands in after
    // the failure is recorded. Checks that follow in the same test then speak of the wrong
    // relation.
    ADD_FAILURE() << "no node for " << table;
    return *plan.FindNode(plan.RelationOrder().front());
  }

  // Orders 1..20: customer n % 5, Status "open" for even numbers; Lines:
  // three per order; OrderNo indexed in both, CustomerNo in Orders.
  void LoadOrders() {
    // The numbers are chosen so results can be worked out by hand. Customers 0 to 4 have four
    // orders each, customer 3 for example 3, 8, 13 and 18. Order 5 has the amounts 51, 52 and 53,
    // so an amount names its order: 123 is the third line of order 12. There are 20 orders and 60
    // lines, and the step counts checked in the tests rest on these totals.
    std::vector<std::vector<std::u16string>> orders;
    std::vector<std::vector<std::u16string>> lines;
    for (int n = 1; n <= 20; ++n) {
      const std::u16string number = AnsiToWide(std::to_string(n));
      orders.push_back({number, AnsiToWide(std::to_string(n % 5)), n % 2 == 0 ? u"open" : u"shipped"});
      for (int k = 1; k <= 3; ++k) lines.push_back({number, AnsiToWide(std::to_string(10 * n + k))});
    }
    orders_ = Load(u"Orders", {{"OrderNo", kColumnLongInt}, {"CustomerNo", kColumnLongInt},
                               {"Status", kColumnString, 10}}, orders);
    lines_ = Load(u"Lines", {{"OrderNo", kColumnLongInt}, {"Amount", kColumnLongInt}}, lines);
    // The indexes must exist before a statement is prepared for the planner to be able to choose
    // them. Amount and Status stay without one, so conditions on them are tested row by row.
    ASSERT_GE(Session().Relation(orders_)->CreateIndex("ByOrderNo", "OrderNo", nullptr, 0, false), 0);
    ASSERT_GE(Session().Relation(orders_)->CreateIndex("ByCustomer", "CustomerNo", nullptr, 0, false), 0);
    ASSERT_GE(Session().Relation(lines_)->CreateIndex("ByOrderNo", "OrderNo", nullptr, 0, false), 0);
  }

  // Slots of the tables, 0 until LoadOrders or a test's own loading sets them.
  int16_t orders_ = 0;
  int16_t lines_ = 0;
};

// Quantities are 3, 5 and 7, so the condition drops Apple. Pear was stored before Plum, and the
// descending order has to turn them round.
TEST_F(StatementTest, SelectsFiltersAndOrders) {
  EXPECT_EQ(Run(u"SELECT Name, Qty FROM Items WHERE Qty > 3 ORDER BY Qty DESC"),
            (std::vector<std::string>{"Plum|7", "Pear|5"}));
}

TEST_F(StatementTest, RunsThroughPrepareExecuteAndUnprepareCycles) {
  TQlbStatement statement(&Session());
  // Execute is refused in both states that come before Prepare: with no text at all, and with a
  // text that is parsed but not prepared.
  EXPECT_EQ(statement.Execute(), kStmtNotExecuted);
  ASSERT_EQ(statement.Parse(u"SELECT Name FROM Items WHERE Qty = 5"), 0);
  EXPECT_EQ(statement.Execute(), kStmtNotExecuted);
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    EXPECT_TRUE(statement.IsPrepared());
    EXPECT_EQ(statement.Execute(), 0);
    // A second Execute without a new Prepare must replace the result and not add to it: Rows still
    // finds Pear once.
    EXPECT_EQ(statement.Execute(), 0);
    EXPECT_EQ(Rows(statement), (std::vector<std::string>{"Pear"}));
    // Unprepare closes the result and returns the statement to the parsed state; the next turn of
    // the loop prepares again without another Parse. Three turns show that nothing piles up from
    // one cycle to the next.
    statement.Unprepare();
    EXPECT_FALSE(statement.IsPrepared());
    EXPECT_EQ(statement.Execute(), kStmtNotExecuted);
    EXPECT_EQ(statement.GetResultSet(), 0);
  }
  // Nothing the statement opened stays behind: only Items is open.
  EXPECT_EQ(Session().CountHandles(), 1);
}

TEST_F(StatementTest, AnEmptyTextPreparesAndExecutesToNothing) {
  TQlbStatement statement(&Session());
  // An empty text is a valid statement with zero commands, so each later step succeeds by having
  // nothing to do. The result slot is 0, which is why this test asks GetResultSet directly and
  // does not call Rows.
  EXPECT_EQ(statement.Parse(u""), 0);
  EXPECT_EQ(statement.Commands().Count(), 0);
  EXPECT_EQ(statement.Prepare(), 0);
  EXPECT_EQ(statement.Execute(), 0);
  EXPECT_EQ(statement.GetResultSet(), 0);
  EXPECT_EQ(statement.GetResultIndexNo(), 0);
}

TEST_F(StatementTest, AFailingParseLeavesNoCommands) {
  TQlbStatement statement(&Session());
  // A good parse comes first so that there is a command to lose. The failing one must drop it, and
  // also the command made from its own sound first half; keeping either would let Execute run a
  // text the caller was told is wrong.
  ASSERT_EQ(statement.Parse(u"SELECT Name FROM Items"), 0);
  ASSERT_EQ(statement.Commands().Count(), 1);
  // The first statement of the text is sound; the second is not.
  EXPECT_EQ(statement.Parse(u"SELECT Name FROM Items;\nSELECT FROM"), kStmtSyntaxError);
  EXPECT_EQ(statement.Commands().Count(), 0);
  // Rows of the error position count from 1 over the whole text, line breaks included: the faulty
  // SELECT stands after the newline, so the row is 2.
  EXPECT_EQ(statement.ErrorRow, 2);
  EXPECT_GT(statement.ErrorColumn, 0);
  // After the failed parse the statement behaves as it does for an empty text: Prepare and Execute
  // return 0 and do nothing. The return value of Parse is thus the caller's only sign of the
  // failure here.
  EXPECT_EQ(statement.Prepare(), 0);
  EXPECT_EQ(statement.Execute(), 0);
}

TEST_F(StatementTest, DeclaresAndSetsParameters) {
  TQlbStatement statement(&Session());
  // Type 0 declares the parameter without a type. The second declaration shows that names are
  // compared without regard to case and that a different type does not make it a different
  // parameter.
  EXPECT_EQ(statement.DeclareParam("n", 0), 0);
  EXPECT_EQ(statement.DeclareParam("N", kColumnLongInt), kStmtDuplicateParam);
  EXPECT_EQ(statement.DeclareParam("d", kColumnDate), 0);
  EXPECT_EQ(statement.DeclareParam("b", kColumnBlob), 0);
  TQlbSqlVariableList& parameters = statement.Parameters();

  // An untyped parameter takes the type of the value its text scans as.
  EXPECT_EQ(statement.SetParam("n", u"12", 2), 0);
  EXPECT_EQ(parameters.FindByName("n")->GetType(), kColumnLongInt);
  // Once typed it stays so.
  EXPECT_EQ(statement.SetParam("n", u"abc", 3), kStmtParamError);
  EXPECT_EQ(statement.DeclareParam("t", 0), 0);
  EXPECT_EQ(statement.SetParam("t", u"abc", 3), 0);
  EXPECT_EQ(parameters.FindByName("t")->GetType(), kColumnWideString);
  // A length of -1 sets the parameter to null, and the text passed with it is ignored. The
  // declared type remains.
  EXPECT_EQ(statement.SetParam("n", u"x", -1), 0);
  EXPECT_EQ(parameters.FindByName("n")->Value.Tag, etNothing);

  // SetParam returns the same code for each kind of refusal; what went wrong is told by the
  // session's error code, here an unknown name, then a text that does not fit the type, and
  // further down a length that is out of bounds.
  EXPECT_EQ(statement.SetParam("missing", u"1", 1), kStmtParamError);
  EXPECT_EQ(Services().ErrorCode(), -kMsgUnknownIdentifier);
  EXPECT_EQ(statement.SetParam("d", u"no date", 7), kStmtParamError);
  EXPECT_EQ(Services().ErrorCode(), -kMsgTypeMismatch);
  EXPECT_NE(Services().ErrorDetail().find("\"no date\"->"), std::string::npos) << Services().ErrorDetail();

  // A blob takes bytes of the text and never more than it holds.
  const std::u16string bytes = u"\x4241\x4443";
  // For a blob the length counts bytes, not characters. The two units hold the bytes 41 42 43 44
  // in memory; three of them give the unit 4241 and a second one of 0043, whose upper half is
  // filled with zero. Five bytes would read past the four there are and are refused, and none at
  // all makes the value null.
  EXPECT_EQ(statement.SetParam("b", bytes, 3), 0);
  EXPECT_EQ(parameters.FindByName("b")->Value.Tag, etBytes);
  EXPECT_EQ(parameters.FindByName("b")->Value.Text, (std::u16string{u'\x4241', u'\x0043'}));
  EXPECT_EQ(statement.SetParam("b", bytes, 5), kStmtParamError);
  EXPECT_EQ(Services().ErrorCode(), -kMsgInvalidParameter);
  EXPECT_EQ(statement.SetParam("b", bytes, 0), 0);
  EXPECT_EQ(parameters.FindByName("b")->Value.Tag, etNothing);

  // Clearing drops the values and keeps the declarations: n, d, b and t are still there, the
  // refused N having added nothing. A cleared value is tagged etEmpty, which differs from the
  // etNothing that a length of -1 sets.
  statement.ClearParams();
  EXPECT_EQ(parameters.Count(), 4);
  EXPECT_EQ(parameters.FindByName("d")->Value.Tag, etEmpty);
}

// A whole-number parameter's text is the number it writes, or refused, on
// either side of the shortest forms (up to 18 digits and a minus).
TEST_F(StatementTest, WholeNumberParametersReadTheirTextExactly) {
  // Number is compared only when Accepted is true; the refused texts carry 0 as a filler.
  struct TCase {
    const char16_t* Text;
    bool Accepted;
    int64_t Number;
  };
  // Eighteen digits cannot overflow 64 bits, nineteen can, so both sides of that limit are here:
  // 9223372036854775807 is the largest value and one more is refused. Blanks, exponents, a lone or
  // doubled sign and a digit outside ASCII are refused as well, not skipped or cut off.
  const TCase cases[] = {
      {u"0", true, 0},
      {u"-0", true, 0},
      {u"007", true, 7},
      {u"+5", true, 5},
      {u"-2147483648", true, INT32_MIN},
      {u"2147483648", true, 2147483648LL},
      {u"999999999999999999", true, 999999999999999999LL},
      {u"-999999999999999999", true, -999999999999999999LL},
      {u"9223372036854775807", true, INT64_MAX},
      {u"-9223372036854775808", true, INT64_MIN},
      {u"9223372036854775808", false, 0},
      {u"-", false, 0},
      {u"--5", false, 0},
      {u" 5", false, 0},
      {u"5 ", false, 0},
      {u"1e3", false, 0},
      {u"\u0661", false, 0},
  };
  // The same table runs for the three integer types, including 2147483648 for the SmallInt.
  // Setting a parameter keeps the full 64-bit number and does not check it against the range of
  // the declared type; whoever compares it with a column has to deal with values that do not fit.
  for (const int8_t type : {kColumnLongInt, kColumnSmallInt, kColumnHugeInt}) {
    TQlbStatement statement(&Session());
    ASSERT_EQ(statement.DeclareParam("n", type), 0);
    TQlbSqlVariable& parameter = *statement.Parameters().FindByName("n");
    for (const TCase& c : cases) {
      const std::u16string_view text = c.Text;
      // The parameter is reused from case to case, so each accepted text must fully replace the
      // number before it.
      const TQlbResult result = statement.SetParam("n", text, static_cast<int32_t>(text.size()));
      if (!c.Accepted) {
        EXPECT_EQ(result, kStmtParamError) << WideToAnsi(text);
        continue;
      }
      ASSERT_EQ(result, 0) << WideToAnsi(text);
      EXPECT_EQ(parameter.Value.Tag, etInteger) << WideToAnsi(text);
      EXPECT_EQ(parameter.Value.PayloadInt64(), c.Number) << WideToAnsi(text);
    }
  }
}

TEST_F(StatementTest, ComputedColumnsReadTheStatementsParameters) {
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.DeclareParam("rate", kColumnLongInt), 0);
  // With 2 the condition is Qty < 6, leaving Apple and Pear with 3 * 2 = 6 and 5 * 2 = 10. With 3
  // it is Qty < 9, which adds Plum, and the products become 9, 15 and 21. The second run has no
  // Prepare in between, so both the column and the condition must read the parameter at execution
  // and not keep the first value.
  ASSERT_EQ(statement.SetParam("rate", u"2", 1), 0);
  ASSERT_EQ(statement.Parse(u"SELECT Name, Qty * :rate, 'It''s' FROM Items WHERE Qty < :rate * 3 ORDER BY Name"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
  ASSERT_EQ(statement.Execute(), 0) << Services().GetErrorText();
  EXPECT_EQ(Rows(statement), (std::vector<std::string>{"Apple|6|It's", "Pear|10|It's"}));
  ASSERT_EQ(statement.SetParam("rate", u"3", 1), 0);
  ASSERT_EQ(statement.Execute(), 0) << Services().GetErrorText();
  EXPECT_EQ(Rows(statement), (std::vector<std::string>{"Apple|9|It's", "Pear|15|It's", "Plum|21|It's"}));
}

TEST_F(StatementTest, AComputedColumnOfAQuotedColumnNameIsNotParsedAgain) {
  // The column's name contains a blank. If the expression were rebuilt as text without its quotes
  // and parsed once more, it would fall apart into two words. The second date crosses the end of
  // the year, so adding 1 must be a day and not a change to the printed digits.
  Load(u"Orders", {{"Order Date", kColumnDate}, {"Num", kColumnLongInt}},
       {{u"2024-03-01", u"1"}, {u"2024-12-31", u"2"}});
  EXPECT_EQ(Run(u"SELECT Num, \"Order Date\" + 1 AS Following FROM Orders ORDER BY Num"),
            (std::vector<std::string>{"1|02.03.2024", "2|01.01.2025"}));
}

TEST_F(StatementTest, DistinctKeepsTheFirstRowsOfItsOrderUnderTop) {
  // Six rows hold four different ones: North with 1 and South with 2 appear twice.
  Load(u"Sales", {{"Region", kColumnString, 10}, {"Qty", kColumnLongInt}},
       {{u"North", u"1"}, {u"South", u"2"}, {u"North", u"1"}, {u"East", u"3"}, {u"South", u"2"}, {u"West", u"4"}});
  // Without ORDER BY the rows still come sorted by the selected columns, East before North, and
  // not in the order they were stored.
  EXPECT_EQ(Run(u"SELECT DISTINCT Region, Qty FROM Sales"),
            (std::vector<std::string>{"East|3", "North|1", "South|2", "West|4"}));
  EXPECT_EQ(Run(u"SELECT DISTINCT Region FROM Sales ORDER BY Region DESC"),
            (std::vector<std::string>{"West", "South", "North", "East"}));
  // TOP counts rows after duplicates are removed. Counting before would stop at West and the first
  // South in this case, but at two equal rows in others.
  EXPECT_EQ(Run(u"SELECT TOP 2 DISTINCT Region FROM Sales ORDER BY Region DESC"),
            (std::vector<std::string>{"West", "South"}));
  // ORDER BY 1 names the first selected column, here Qty, not the first column of the table. Three
  // distinct rows are taken in that order, which leaves out West with 4.
  EXPECT_EQ(Run(u"SELECT TOP 3 DISTINCT Qty, Region FROM Sales ORDER BY 1"),
            (std::vector<std::string>{"1|North", "2|South", "3|East"}));
}

TEST_F(StatementTest, DistinctRefusesAColumnNoIndexCanHold) {
  // DISTINCT tells rows apart through an index over the selected columns, and a memo cannot be an
  // index key. The refusal comes at Prepare, before any row is read, and the two handles left are
  // Items and Notes.
  Load(u"Notes", {{"Id", kColumnLongInt}, {"Text", kColumnMemo}}, {{u"1", u"a"}, {u"2", u"b"}});
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.Parse(u"SELECT DISTINCT Text FROM Notes"), 0);
  EXPECT_EQ(statement.Prepare(), -kMsgWrongFieldType);
  EXPECT_FALSE(statement.IsPrepared());
  EXPECT_EQ(Session().CountHandles(), 2);
}

TEST_F(StatementTest, AKeySetResultIsTakenAgainAtEveryExecution) {
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.Parse(u"TABLE Items"), 0);
  auto& query = dynamic_cast<sql::TQlbQuery&>(statement.Commands().Items(0));
  // The form is requested on the parsed command, between Parse and Prepare, because Prepare builds
  // the result and has to know it by then. The cast works since the text holds a single query.
  query.RequestedForm = sql::TQlbQuery::kFormKeySet;
  ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
  ASSERT_EQ(statement.Execute(), 0) << Services().GetErrorText();
  EXPECT_EQ(Session().Relation(statement.GetResultSet())->GetRecordCount(), 3);
  // The new row is stored after the key set was taken, so it shows only once Execute collects the
  // keys again: 3 records, then 4.
  Append(u"Fig", 9, u"3");
  ASSERT_EQ(statement.Execute(), 0);
  EXPECT_EQ(Session().Relation(statement.GetResultSet())->GetRecordCount(), 4);
}

TEST_F(StatementTest, ATableCopyIsAnAliasOverTheTable) {
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.Parse(u"SELECT * FROM Items"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
  ASSERT_EQ(statement.Execute(), 0);
  std::string name;
  // An unrestricted SELECT of all columns needs no copy of the rows. The name's prefix is the
  // test's evidence for which kind of result was made; rfind from position 0 checks that the name
  // starts with it.
  Session().Relation(statement.GetResultSet())->GetName(name);
  EXPECT_EQ(name.rfind("TableResultSet", 0), 0u) << name;
  // There is no Execute after this append, and the row is still seen, because the result reads the
  // table itself. The key set result in the test before needs a new Execute for that.
  Append(u"Fig", 9, u"3");
  EXPECT_EQ(Rows(statement).size(), 4u);
}

TEST_F(StatementTest, StarsExpandAndEqualNamesGetANumber) {
  // Pear is the one name found in both tables, so the join gives a single row: the five columns of
  // Items, with Remark and Extra null, followed by the two of Stock.
  Load(u"Stock", {{"Name", kColumnString, 20}, {"Shelf", kColumnLongInt}}, {{u"Pear", u"4"}});
  const std::vector<std::string> rows = Run(u"SELECT * FROM Items, Stock WHERE Items.Name = Stock.Name");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "Pear|5|2.25|NULL|NULL|Pear|4");
  TQlbStatement statement(&Session());
  // The star expands in place, giving Name and Shelf, and Items.Name then meets a name already in
  // use and becomes Name_1. Column definitions are counted from 1. The number matters to callers
  // that look columns up by name, which needs distinct names.
  Run(statement, u"SELECT Stock.*, Items.Name FROM Items, Stock WHERE Items.Name = Stock.Name");
  TQlbRelation& result = *Session().Relation(statement.GetResultSet());
  ASSERT_EQ(result.GetColumnCount(), 3);
  EXPECT_EQ(result.GetColumnDef(1).Name, "Name");
  EXPECT_EQ(result.GetColumnDef(3).Name, "Name_1");
}

TEST_F(StatementTest, AnotherProcesssWriteLockRefusesExecutionAndLeavesNoLock) {
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.Parse(u"SELECT Name FROM Items"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
  // The table is taken from the session's own slot, not from the alias the statement opened, so
  // the lock counts below are those of the table that is shared with other clients.
  auto& table = dynamic_cast<TQlbTable&>(*Session().Relation(ItemsSlot()));
  {
    // The other client gets the write level once the unlock thread gives
    // it up; then this session's lock gives up at once.
    testing::OtherClient other(Session(), table);
    ASSERT_TRUE(other.TakeWriteLevel());
    testing::ImpatientLockWaits impatient;
    EXPECT_EQ(statement.Execute(), kStmtLocked);
    other.GiveBack();
  }
  // A refused Execute must undo whatever locks it had already taken. The counts show this
  // session's own bookkeeping, and the second client's CanWrite shows that the lock is really free
  // for others.
  EXPECT_EQ(table.GetReadLockCount(), 0);
  EXPECT_EQ(table.GetWriteLockCount(), 0);
  EXPECT_TRUE(testing::OtherClient(Session(), table).CanWrite());
  // The refusal does not undo Prepare: the same statement runs as soon as the other client has let
  // go, and it too leaves no read lock behind.
  EXPECT_EQ(statement.Execute(), 0);
  EXPECT_EQ(table.GetReadLockCount(), 0);
}

TEST_F(StatementTest, ACorrelatedSubQueryLocksInsideTheStatementsLocksAndLeavesNone) {
  LoadOrders();
  auto& orders = dynamic_cast<TQlbTable&>(*Session().Relation(orders_));
  auto& lines = dynamic_cast<TQlbTable&>(*Session().Relation(lines_));
  TQlbStatement statement(&Session());
  // Order n has the lines 10n+1..10n+3: their sum passes 300 from order 10 on.
  const std::vector<std::string> rows =
      Run(statement, u"SELECT o.OrderNo FROM Orders o WHERE 300 < (SELECT SUM(l.Amount) FROM Lines l "
                     u"WHERE l.OrderNo = o.OrderNo)");
  EXPECT_EQ(rows.size(), 11u);
  // Lines is read by the sub-query while the outer statement holds its locks, so its locks are
  // taken and released once per outer row. One release too few would leave a count above zero, and
  // other clients could not write.
  for (TQlbTable* table : {&orders, &lines}) {
    SCOPED_TRACE(table == &orders ? "Orders" : "Lines");
    EXPECT_EQ(table->GetReadLockCount(), 0);
    EXPECT_EQ(table->GetWriteLockCount(), 0);
    EXPECT_TRUE(testing::OtherClient(Session(), *table).CanWrite());
  }
  // Again, with a line changed in between: the nested reads see it.
  TQlbStatement update(&Session());
  // The amount 11 belongs to order 1, whose sum goes from 36 to 1025, which makes it the twelfth
  // row. A sub-query value kept from the first execution would leave the count at eleven.
  ASSERT_EQ(update.Parse(u"UPDATE Lines SET Amount = 1000 WHERE Amount = 11"), 0) << Services().GetErrorText();
  ASSERT_EQ(update.Prepare(), 0) << Services().GetErrorText();
  ASSERT_GE(update.Execute(), 0) << Services().GetErrorText();
  EXPECT_EQ(statement.Execute(), 0) << Services().GetErrorText();
  EXPECT_EQ(Rows(statement).size(), 12u);
  EXPECT_EQ(lines.GetReadLockCount(), 0);
}

TEST_F(StatementTest, AnEqualityOnAnIndexedColumnSeeksThroughTheIndex) {
  LoadOrders();
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.DeclareParam("c", kColumnLongInt), 0);
  ASSERT_EQ(statement.SetParam("c", u"3", 1), 0);
  EXPECT_EQ(Run(statement, u"SELECT OrderNo FROM Orders WHERE CustomerNo = :c ORDER BY OrderNo"),
            (std::vector<std::string>{"3", "8", "13", "18"}));
  TQlbQueryRelationNode& node = NodeOf(statement, "Orders");
  // An index number of zero or above means the relation is sought through that index; a negative
  // one means it is read from end to end. The steps count the rows read: 4 for the orders of
  // customer 3, where a full read takes 20.
  EXPECT_GE(node.Index(), 0);
  EXPECT_EQ(node.StepCount(), 4);
}

TEST_F(StatementTest, AJoinSeeksItsInnerSideByTheOuterRowsKey) {
  LoadOrders();
  TQlbStatement statement(&Session());
  // Customer 2 has the orders 2, 7, 12 and 17, of which 2 and 12 are open, and each of these has
  // three lines.
  EXPECT_EQ(Run(statement, u"SELECT Lines.Amount FROM Lines INNER JOIN Orders ON Lines.OrderNo = Orders.OrderNo "
                           u"WHERE Orders.CustomerNo = 2 AND Orders.Status = 'open' ORDER BY Amount"),
            (std::vector<std::string>{"21", "22", "23", "121", "122", "123"}));
  // Orders scores higher and goes first; Lines is sought by its OrderNo.
  TQlbQueryExecutionPlan& plan = PlanOf(statement);
  EXPECT_EQ(&NodeOf(statement, "Orders"), plan.FindNode(plan.RelationOrder().front()));
  EXPECT_GE(NodeOf(statement, "Lines").Index(), 0);
  // Steps add up over the repeated seeks of the inner side: two orders with three lines each.
  // Reading Lines in full for every outer row would give 120.
  EXPECT_EQ(NodeOf(statement, "Lines").StepCount(), 3 * 2);
}

TEST_F(StatementTest, KeyExpressionsReadOnlyRelationsPlacedBefore) {
  LoadOrders();
  TQlbStatement statement(&Session());
  // Equal scores keep the written order: Orders first, so its comparison
  // with Lines cannot give it a key; Lines still seeks by Orders' number.
  EXPECT_EQ(Run(statement, u"SELECT Orders.OrderNo, Amount FROM Orders INNER JOIN Lines "
                           u"ON Orders.OrderNo = Lines.OrderNo WHERE Amount = 52"),
            (std::vector<std::string>{"5|52"}));
  // The key for Lines can be built because Orders has a current row by the time Lines is read. An
  // expression over a relation placed later would read a row that is not there yet. Amount has no
  // index, so 52 is only filtered, leaving the second line of order 5.
  EXPECT_GE(NodeOf(statement, "Lines").Index(), 0);
}

TEST_F(StatementTest, AnOuterJoinsOnConditionRestrictsOnlyItsNullSupplyingSide) {
  LoadOrders();
  const std::vector<std::string> rows =
      Run(u"SELECT Orders.OrderNo, Lines.Amount FROM Orders LEFT OUTER JOIN Lines "
          u"ON Orders.OrderNo = 1 AND Lines.OrderNo = Orders.OrderNo AND Lines.Amount = 11 ORDER BY OrderNo");
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[0], "1|11");
  EXPECT_EQ(rows[1], "2|NULL");
}

TEST_F(StatementTest, ARelationNoIndexServesLeavesIndexChoiceToTheOthers) {
  LoadOrders();
  Load(u"Notes", {{"Id", kColumnLongInt}, {"Text", kColumnMemo}}, {{u"1", u"a"}, {u"2", u"b"}});
  TQlbStatement statement(&Session());
  // Notes comes first (equal scores) and its only comparison is on a memo.
  EXPECT_EQ(Run(statement, u"SELECT Id, OrderNo FROM Notes, Orders WHERE Notes.Text = 'b' AND Orders.OrderNo = 7"),
            (std::vector<std::string>{"2|7"}));
  // A relation without a usable index must not end the search for the others: Notes is read in
  // full, and Orders, placed after it, is still sought by its number.
  EXPECT_LT(NodeOf(statement, "Notes").Index(), 0);
  EXPECT_GE(NodeOf(statement, "Orders").Index(), 0);
}

TEST_F(StatementTest, LikeGivesTheSameRowsThroughAnIndexAsWithout) {
  std::vector<std::vector<std::u16string>> rows;
  // The names crowd the end of the prefix range: characters near the top of the single-byte range,
  // the longer abzz, and ac directly behind. An upper bound set slightly too low would lose some
  // of them, and one set too high must be corrected by the pattern test.
  for (const char16_t* name : {u"ab", u"abc", u"abz", u"abzz", u"ab\u00ff", u"ab\u00fe", u"ac", u"aa", u"\u00ff",
                               u"\u00fe", u"Ab", u"a"}) {
    rows.push_back({name});
  }
  const int16_t slot = Load(u"Names", {{"Name", kColumnString, 10}}, rows);
  ASSERT_GE(Session().Relation(slot)->CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  for (const char16_t* pattern : {u"ab%", u"ab_", u"abz%", u"\u00ff%", u"%b"}) {
    const std::u16string like = u"SELECT Name FROM Names WHERE Name LIKE '" + std::u16string(pattern) + u"'";
    TQlbStatement indexed(&Session());
    const std::vector<std::string> seen = Run(indexed, like + u" ORDER BY Name");
    // OR at the top gives the planner nothing: every row is read.
    const std::vector<std::string> scanned = Run(like + u" OR 1 = 0 ORDER BY Name");
    EXPECT_EQ(seen, scanned) << WideToAnsi(pattern);
    // A pattern that starts with % has no fixed beginning and thus no range to seek, so only its
    // rows are compared. The other four, ab_ included, start with literal characters and must use
    // the index.
    if (pattern[0] != u'%') {
      EXPECT_GE(NodeOf(indexed, "Names").Index(), 0) << WideToAnsi(pattern);
    }
  }
  // The six are ab, abc, abz, abzz and the two with a character from the top of the range. Ab does
  // not count, as the comparison respects case. This fixed number guards against both ways being
  // wrong in the same manner.
  EXPECT_EQ(Run(u"SELECT Name FROM Names WHERE Name LIKE 'ab%' ORDER BY Name").size(), 6u);
}

TEST_F(StatementTest, AnOuterJoinWhoseInnerSideScoresHigherIsReadFromThatSide) {
  LoadOrders();
  TQlbStatement statement(&Session());
  // Lines scores 8 (its join and its WHERE comparison), Orders 0 (the ON
  // condition gives the preserved side nothing): Lines RIGHT OUTER JOIN
  // Orders, with the same rows.
  EXPECT_EQ(Run(statement, u"SELECT Orders.OrderNo, Amount FROM Orders LEFT OUTER JOIN Lines "
                           u"ON Orders.OrderNo = Lines.OrderNo WHERE Lines.Amount = 52"),
            (std::vector<std::string>{"5|52"}));
  TQlbQueryExecutionPlan& plan = PlanOf(statement);
  EXPECT_EQ(&NodeOf(statement, "Lines"), plan.FindNode(plan.RelationOrder().front()));
  // When the sides are exchanged, the kind of join has to change from left to right with them.
  // Otherwise Lines would become the side whose rows are all kept. Checking the rows alone would
  // not show which way was taken.
  auto& root = dynamic_cast<TQlbQueryOperatorNode&>(*plan.Root());
  EXPECT_EQ(root.Kind(), kRightOuterJoin);
}

TEST_F(StatementTest, AConditionWithOrAtItsTopSeeksNothing) {
  LoadOrders();
  TQlbStatement statement(&Session());
  EXPECT_EQ(Run(statement, u"SELECT OrderNo FROM Orders WHERE OrderNo = 1 OR CustomerNo = 2 ORDER BY OrderNo"),
            (std::vector<std::string>{"1", "2", "7", "12", "17"}));
  EXPECT_LT(NodeOf(statement, "Orders").Index(), 0);
  // With OR, a row may qualify by either half, so seeking by one half would lose rows of the
  // other: order 1 comes from the first comparison, and 2, 7, 12 and 17 from the second. All 20
  // rows are therefore read.
  EXPECT_EQ(NodeOf(statement, "Orders").StepCount(), 20);
}

TEST_F(StatementTest, SetOperationsSplitTheirOperandsIntoSubCommands) {
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.Parse(u"SELECT Name FROM Items WHERE Qty > 3 UNION SELECT Name FROM Items EXCEPT TABLE Items"),
            0);
  TQlbCommand& command = statement.Commands().Items(0);
  // The split is called directly here, without Prepare, so that the shape of the tree can be
  // checked before anything is opened.
  ASSERT_EQ(command.SplitSubQueries(), 0);
  ASSERT_NE(command.SubCommands(), nullptr);
  // The chain nests to the left: (a UNION b) is one sub-query whose two
  // SELECT blocks are sub-queries in turn; the named table stays.
  ASSERT_EQ(command.SubCommands()->Count(), 1);
  std::string names;
  // A block that was moved out is replaced by the placeholder name SplitQuery in the outer
  // command's table list. The list is set anew at each call: the same string is reused for the
  // nested command and holds only that one's names.
  command.Node().GetTableNames(names);
  EXPECT_EQ(names, "\"SplitQuery\",\"Items\"");
  TQlbCommand& nested = command.SubCommands()->Items(0);
  ASSERT_NE(nested.SubCommands(), nullptr);
  EXPECT_EQ(nested.SubCommands()->Count(), 2);
  nested.Node().GetTableNames(names);
  EXPECT_EQ(names, "\"SplitQuery\",\"SplitQuery\"");
}

TEST_F(StatementTest, AFailingPrepareLeavesNothingOpen) {
  TQlbStatement statement(&Session());
  // The first statement can be prepared and the second cannot, as Items has no column Nothing.
  // Whatever the first one opened must be closed again, so only Items stays open and there is no
  // result to ask for.
  ASSERT_EQ(statement.Parse(u"SELECT Name FROM Items; SELECT Nothing FROM Items"), 0);
  EXPECT_EQ(statement.Prepare(), -kMsgUnknownIdentifier);
  EXPECT_FALSE(statement.IsPrepared());
  EXPECT_EQ(statement.GetResultSet(), 0);
  EXPECT_EQ(Session().CountHandles(), 1);
  EXPECT_EQ(statement.Execute(), kStmtNotExecuted);
}

TEST_F(StatementTest, ComparedSubQueriesRunAsSubCommandsInWhereThenHavingOrder) {
  LoadOrders();
  TQlbStatement statement(&Session());
  // The parameter is used inside a sub-query, yet it is declared on the outer statement: the
  // sub-commands read the same parameters, as the changing results below show.
  ASSERT_EQ(statement.DeclareParam("least", kColumnLongInt), 0);
  ASSERT_EQ(statement.SetParam("least", u"100", 3), 0);
  ASSERT_EQ(statement.Parse(u"SELECT CustomerNo, COUNT(*) FROM Orders "
                            u"WHERE OrderNo IN (SELECT OrderNo FROM Lines WHERE Amount > :least) "
                            u"AND EXISTS (SELECT * FROM Lines) GROUP BY CustomerNo "
                            u"HAVING CustomerNo < (SELECT MAX(CustomerNo) FROM Orders WHERE OrderNo < 3)"),
            0);
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    // Each Prepare starts from a fresh parse: its own command.
    TQlbCommand& command = statement.Commands().Items(0);
    // Each compared sub-query becomes a command of its own: the IN and the EXISTS from WHERE as 0
    // and 1, and the one from HAVING as 2. Execution and lookup rely on this order, so the walk
    // over the conditions must keep it.
    ASSERT_NE(command.SubCommands(), nullptr);
    ASSERT_EQ(command.SubCommands()->Count(), 3);
    // WHERE's two, then HAVING's; each comparison names its command's query.
    std::string names;
    command.SubCommands()->Items(2).Node().GetTableNames(names);
    EXPECT_NE(names.find("Orders"), std::string::npos) << names;
    EXPECT_EQ(statement.Execute(), 0) << Services().GetErrorText();
    // Orders 10..20 have lines above 100: customer 0 has three of them,
    // the others two; HAVING's sub-query gives 2.
    EXPECT_EQ(Rows(statement), (std::vector<std::string>{"0|3", "1|2"}));
    // Above 150 are the orders 15 to 20, since order 15 has 151 to 153. Customer 0 keeps 15 and
    // 20, customer 1 keeps 16. With 0 each customer has its four orders. HAVING's value stays 2,
    // so customers 2 to 4 never appear.
    ASSERT_EQ(statement.SetParam("least", u"150", 3), 0);
    EXPECT_EQ(statement.Execute(), 0) << Services().GetErrorText();
    EXPECT_EQ(Rows(statement), (std::vector<std::string>{"0|2", "1|1"}));
    ASSERT_EQ(statement.SetParam("least", u"0", 1), 0);
    EXPECT_EQ(statement.Execute(), 0) << Services().GetErrorText();
    EXPECT_EQ(Rows(statement), (std::vector<std::string>{"0|4", "1|4"}));
    statement.Unprepare();
    // Parameters outlive Unprepare, so the value is put back to 100 for the second cycle, which
    // expects the same counts as the first. The three handles at the end are Items, Orders and
    // Lines.
    ASSERT_EQ(statement.SetParam("least", u"100", 3), 0);
  }
  // Nothing the sub-commands opened stays behind.
  EXPECT_EQ(Session().CountHandles(), 3);
}

TEST_F(StatementTest, ASplitStatementPreparesAgainFromItsText) {
  TQlbStatement statement(&Session());
  // The union gives Pear and Plum from the first part and Apple from the second; the part after
  // EXCEPT removes Pear. The IN inside the last block makes the split reach down two levels.
  ASSERT_EQ(statement.Parse(u"SELECT Name FROM Items WHERE Qty > 3 UNION SELECT Name FROM Items WHERE Qty < 4 "
                            u"EXCEPT SELECT Name FROM Items WHERE Name IN (SELECT Name FROM Items WHERE Qty = 5)"),
            0);
  for (int cycle = 0; cycle < 3; ++cycle) {
    // Preparing splits the parsed tree apart, so a tree once used cannot simply be split again.
    // The cycles check that a later Prepare begins from a whole statement and gives the same rows.
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    ASSERT_EQ(statement.Execute(), 0) << Services().GetErrorText();
    std::vector<std::string> rows = Rows(statement);
    // The statement has no ORDER BY, so its rows are sorted here and the test does not depend on
    // the order a set operation happens to give.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"Apple", "Plum"}));
    statement.Unprepare();
  }
  EXPECT_EQ(Session().CountHandles(), 1);
}

TEST_F(StatementTest, ANullSafeEqualitySeeksOnlyWhereNoNullRowIsMadeAfterwards) {
  // Only the note with Id 2 has a null Mark. An ordinary equality with a null parameter would find
  // nothing; the null-safe one must find this row, and through the index.
  const int16_t notes = Load(u"Notes", {{"Id", kColumnLongInt}, {"Mark", kColumnLongInt, 0, testing::kNullable}},
                             {{u"1", u"5"}, {u"2", u"NULL"}, {u"3", u"6"}});
  ASSERT_GE(Session().Relation(notes)->CreateIndex("ByMark", "Mark", nullptr, 0, false), 0);
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.DeclareParam("t", kColumnLongInt), 0);
  ASSERT_EQ(statement.SetParam("t", u"", -1), 0);
  // a = :t OR (a IS NULL AND :t IS NULL) is one null-safe equality.
  EXPECT_EQ(Run(statement, u"SELECT Id FROM Notes WHERE Mark = :t OR (Mark IS NULL AND :t IS NULL)"),
            (std::vector<std::string>{"2"}));
  EXPECT_GE(NodeOf(statement, "Notes").Index(), 0);
  // The parameter goes from null to 6 with no new Prepare, so the key must be built with or
  // without a null at each execution.
  ASSERT_EQ(statement.SetParam("t", u"6", 1), 0);
  ASSERT_EQ(statement.Execute(), 0);
  EXPECT_EQ(Rows(statement), (std::vector<std::string>{"3"}));
  // On the null-supplying side WHERE also sees the rows the join fills
  // with nulls: a seek for a null Mark would turn Apple's and Pear's notes
  // (Marks 5 and 6) into such rows.
  TQlbStatement joined(&Session());
  ASSERT_EQ(joined.DeclareParam("t", kColumnLongInt), 0);
  ASSERT_EQ(joined.SetParam("t", u"", -1), 0);
  // The join condition pairs Apple with note 1, Pear with note 3 and Plum with note 5, which does
  // not exist. WHERE then keeps only Plum, whose Mark is null because the join filled it in. The
  // rule kept here is that WHERE on this side may not narrow what the join reads.
  EXPECT_EQ(Run(joined, u"SELECT Items.Qty, Notes.Id FROM Items LEFT JOIN Notes ON Notes.Id = Items.Qty - 2 "
                        u"WHERE Notes.Mark = :t OR (Notes.Mark IS NULL AND :t IS NULL) ORDER BY Qty"),
            (std::vector<std::string>{"7|NULL"}));
}

TEST_F(StatementTest, ACorrelatedSubQueryRunsAgainAtEveryExecution) {
  LoadOrders();
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.DeclareParam("least", kColumnLongInt), 0);
  ASSERT_EQ(statement.SetParam("least", u"52", 2), 0);
  // One outer row: its value is the same at every execution.
  ASSERT_EQ(statement.Parse(u"SELECT OrderNo FROM Orders WHERE OrderNo = 5 AND EXISTS "
                            u"(SELECT * FROM Lines WHERE Lines.OrderNo = Orders.OrderNo AND Amount > :least)"),
            0);
  ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
  ASSERT_EQ(statement.Execute(), 0) << Services().GetErrorText();
  EXPECT_EQ(Rows(statement), (std::vector<std::string>{"5"}));
  ASSERT_EQ(statement.SetParam("least", u"53", 2), 0);
  ASSERT_EQ(statement.Execute(), 0) << Services().GetErrorText();
  EXPECT_TRUE(Rows(statement).empty());
}

#if QLB_TEST_SQLITE
// The benchmark's SELECTs (bench/bench_vs_sqlite.cpp) over the same schema,
// small, Items named OrderItems beside the session's own Items: wherever SQLite's query plan searches a table through an index, the
// engine's plan seeks that relation through an index too, reading a range
// and not the whole table, and both give the same number of rows.
TEST_F(StatementTest, TheBenchmarksQueriesSeekWhereSqliteSearchesAnIndex) {
  // The same rows are built twice in one loop, as cell texts for the engine and as INSERT
  // statements for SQLite, so the row counts of both can be compared. A change to one side has to
  // be made to the other.
  constexpr int kOrders = 200;
  std::vector<std::vector<std::u16string>> orders;
  std::vector<std::vector<std::u16string>> items;
  std::string sqliteRows;
  const char* const names[] = {"anna", "bert", "clara", "dora", "anneliese"};
  const char* const statuses[] = {"New", "Paid", "Shipped"};
  for (int n = 1; n <= kOrders; ++n) {
    const std::string customer = std::to_string(1 + n % 80);
    char date[16];
    // Days stop at 28, so each date is valid in any month. The orders 2, 86 and 170 fall on
    // 2020-03-03, which gives the date range query below its rows.
    std::snprintf(date, sizeof date, "2020-%02d-%02d", 1 + n % 12, 1 + n % 28);
    const std::string email = std::string(names[n % 5]) + "." + customer + "@mail.example.com";
    const std::string total = std::to_string(n * 37 % 1000) + ".5";
    const char* status = statuses[n % 3];
    orders.push_back({AnsiToWide(std::to_string(n)), AnsiToWide(customer), AnsiToWide(date), AnsiToWide(status),
                      AnsiToWide(email), AnsiToWide(total)});
    sqliteRows += "INSERT INTO Orders VALUES(" + std::to_string(n) + "," + customer + ",'" + date + "','" + status +
                  "','" + email + "'," + total + ");";
    for (int k = 1; k <= 3; ++k) {
      // Numbers run on without gaps or repeats: order 1 has the items 4 to 6, order 2 has 7 to 9.
      const std::string itemNo = std::to_string(3 * n + k);
      items.push_back({AnsiToWide(itemNo), AnsiToWide(std::to_string(n)), AnsiToWide(std::to_string(k) + ".25")});
      sqliteRows += "INSERT INTO OrderItems VALUES(" + itemNo + "," + std::to_string(n) + "," + std::to_string(k) + ".25);";
    }
  }
  orders_ = Load(u"Orders", {{"OrderNo", kColumnLongInt}, {"CustomerNo", kColumnLongInt}, {"OrderDate", kColumnDate},
                             {"Status", kColumnString, 12}, {"Email", kColumnString, 60}, {"Total", kColumnFloat, 2}},
                 orders);
  lines_ = Load(u"OrderItems", {{"ItemNo", kColumnLongInt}, {"OrderNo", kColumnLongInt}, {"Price", kColumnFloat, 2}},
                items);
  // These must match the indexes in the SQLite schema below in table and column. If one side had
  // an index the other lacks, the comparison of the plans would mean nothing.
  for (const auto& [slot, name, column] : {std::tuple{orders_, "ByCustomer", "CustomerNo"},
                                           std::tuple{orders_, "ByEmail", "Email"},
                                           std::tuple{orders_, "ByOrderDate", "OrderDate"},
                                           std::tuple{lines_, "ItemsByOrderNo", "OrderNo"}}) {
    ASSERT_GE(Session().Relation(slot)->CreateIndex(name, column, nullptr, 0, false), 0) << name;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const std::string schema =
      "PRAGMA case_sensitive_like=ON;"
      "CREATE TABLE Orders(OrderNo INTEGER, CustomerNo INTEGER, OrderDate TEXT, Status TEXT, Email TEXT, Total REAL);"
      "CREATE TABLE OrderItems(ItemNo INTEGER, OrderNo INTEGER, Price REAL);"
      "CREATE INDEX ByCustomer ON Orders(CustomerNo); CREATE INDEX ByEmail ON Orders(Email);"
      "CREATE INDEX ByOrderDate ON Orders(OrderDate); CREATE INDEX ItemsByOrderNo ON OrderItems(OrderNo);" +
      sqliteRows + "ANALYZE;";
  ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);

  // Each pair must ask for the same rows, with the values set in the loop written out for SQLite
  // and TOP turned into LIMIT. The last two queries have no condition to search by and only
  // compare row counts.
  const struct {
    const char16_t* Engine;
    const char* Sqlite;  // the same with the parameters' values
  } cases[] = {
      {u"SELECT OrderNo FROM Orders WHERE CustomerNo = :c", "SELECT OrderNo FROM Orders WHERE CustomerNo = 7"},
      {u"SELECT OrderNo, Total FROM Orders WHERE OrderDate BETWEEN :a AND :b",
       "SELECT OrderNo, Total FROM Orders WHERE OrderDate BETWEEN '2020-03-01' AND '2020-03-05'"},
      {u"SELECT OrderNo FROM Orders WHERE Email LIKE 'anna%'", "SELECT OrderNo FROM Orders WHERE Email LIKE 'anna%'"},
      {u"SELECT OrderItems.ItemNo, OrderItems.Price FROM Orders INNER JOIN OrderItems ON OrderItems.OrderNo = Orders.OrderNo "
       u"WHERE Orders.CustomerNo = :c",
       "SELECT OrderItems.ItemNo, OrderItems.Price FROM Orders INNER JOIN OrderItems ON OrderItems.OrderNo = Orders.OrderNo "
       "WHERE Orders.CustomerNo = 7"},
      {u"SELECT Status, COUNT(*), SUM(Total) FROM Orders GROUP BY Status",
       "SELECT Status, COUNT(*), SUM(Total) FROM Orders GROUP BY Status"},
      {u"SELECT TOP 10 OrderNo, Total FROM Orders ORDER BY Total DESC",
       "SELECT OrderNo, Total FROM Orders ORDER BY Total DESC LIMIT 10"},
  };
  // Counts the searches SQLite reports. Without the final check on this number, a change in the
  // wording of its plan would skip all comparisons and the test would pass empty.
  int searched = 0;
  for (const auto& c : cases) {
    TQlbStatement statement(&Session());
    // All three parameters are declared for each query, whether its text uses them or not, so the
    // loop needs no case distinction.
    ASSERT_EQ(statement.DeclareParam("c", kColumnLongInt), 0);
    ASSERT_EQ(statement.DeclareParam("a", kColumnDate), 0);
    ASSERT_EQ(statement.DeclareParam("b", kColumnDate), 0);
    ASSERT_EQ(statement.SetParam("c", u"7", 1), 0);
    ASSERT_EQ(statement.SetParam("a", u"2020-03-01", 10), 0) << Services().GetErrorText();
    ASSERT_EQ(statement.SetParam("b", u"2020-03-05", 10), 0) << Services().GetErrorText();
    const std::vector<std::string> rows = Run(statement, c.Engine);

    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, c.Sqlite, -1, &query, nullptr), SQLITE_OK) << c.Sqlite;
    size_t sqliteCount = 0;
    while (sqlite3_step(query) == SQLITE_ROW) ++sqliteCount;
    sqlite3_finalize(query);
    EXPECT_EQ(rows.size(), sqliteCount) << c.Sqlite;
    // Equal counts prove little when both are zero, so each query must also find something.
    EXPECT_GT(rows.size(), 0u) << c.Sqlite;

    const std::string explain = std::string("EXPLAIN QUERY PLAN ") + c.Sqlite;
    ASSERT_EQ(sqlite3_prepare_v2(db, explain.c_str(), -1, &query, nullptr), SQLITE_OK);
    while (sqlite3_step(query) == SQLITE_ROW) {
      // Column 3 of SQLite's query plan output is the readable detail, such as "SEARCH Orders
      // USING INDEX ...". A full read is reported as SCAN and is skipped.
      const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(query, 3));
      if (detail.rfind("SEARCH ", 0) != 0 || detail.find(" USING ") == std::string::npos) continue;
      // The name starts after the seven characters of "SEARCH " and ends at the next blank.
      const std::string table = detail.substr(7, detail.find(' ', 7) - 7);
      ++searched;
      TQlbQueryRelationNode& node = NodeOf(statement, table);
      EXPECT_GE(node.Index(), 0) << c.Sqlite << ": " << detail;
      // An index alone is not enough, since walking a whole index reads as many rows as the table
      // has. For customer 7 there are 3 orders of 200 to read, and 9 of the 600 items.
      EXPECT_LT(node.StepCount(), Session().Relation(table == "Orders" ? orders_ : lines_)->GetRecordCount())
          << c.Sqlite << ": " << detail;
    }
    sqlite3_finalize(query);
  }
  // Customer, date range, e-mail prefix, and both sides of the join.
  EXPECT_EQ(searched, 5);
  sqlite3_close(db);
}
#endif

// The rows of the same condition tested on every row (OR at the top gives
// the planner nothing to seek with).
std::u16string Scanned(std::u16string_view sql, std::u16string_view condition) {
  // The brackets hold the condition together against the OR, and 1 = 0 adds no rows of its own.
  // The fixed order makes the rows comparable as lists, so the select must offer an OrderNo and
  // the statement compared with it must sort the same way.
  return std::u16string(sql) + u" WHERE (" + std::u16string(condition) + u") OR 1 = 0 ORDER BY OrderNo";
}

// A prepared statement whose WHERE its index seek answers leaves the WHERE
// untested only where the seek gives exactly its rows: the rows stay those
// of the tested condition whatever the parameters (none, empty, out of the
// column's range, of another kind), after rows changed by other statements,
// and after its index was dropped and made again between executions.
TEST_F(StatementTest, APreparedSeekThatAnswersItsWhereGivesTheRowsOfTheTestedWhere) {
  LoadOrders();
  // The three statements are prepared once and then live through every check below. That is the
  // point of the test: what was decided at Prepare about leaving out the WHERE has to stay right
  // while rows and indexes change.
  TQlbStatement lookup(&Session());
  ASSERT_EQ(lookup.DeclareParam("c", kColumnLongInt), 0);
  ASSERT_EQ(lookup.DeclareParam("u", 0), 0);
  ASSERT_EQ(lookup.Parse(u"SELECT OrderNo, Status FROM Orders WHERE CustomerNo = :c ORDER BY OrderNo"), 0);
  ASSERT_EQ(lookup.SetParam("c", u"1", 1), 0);
  ASSERT_EQ(lookup.Prepare(), 0) << Services().GetErrorText();
  // Parameters declared of other types, which take the compared column's.
  TQlbStatement real(&Session());
  ASSERT_EQ(real.DeclareParam("u", kColumnFloat), 0);
  ASSERT_EQ(real.Parse(u"SELECT OrderNo, Status FROM Orders WHERE :u = CustomerNo ORDER BY OrderNo"), 0);
  ASSERT_EQ(real.SetParam("u", u"1", 1), 0);
  ASSERT_EQ(real.Prepare(), 0) << Services().GetErrorText();
  TQlbStatement text(&Session());
  ASSERT_EQ(text.DeclareParam("u", kColumnString), 0);
  ASSERT_EQ(text.Parse(u"SELECT OrderNo, Status FROM Orders WHERE CustomerNo = :u ORDER BY OrderNo"), 0);
  ASSERT_EQ(text.SetParam("u", u"1", 1), 0);
  ASSERT_EQ(text.Prepare(), 0) << Services().GetErrorText();
  const std::u16string select = u"SELECT OrderNo, Status FROM Orders";
  // The ASSERTs inside end only this call of the lambda, and the test goes on with the next step.
  // The step's name is part of each message, because the same values are tried four times.
  auto check = [&](const std::string& step) {
    // Customers 0 to 4 exist and 7 does not. The lowest and highest LongInt sit at the very ends
    // of the index, where a range has no neighbour on one side.
    for (const char16_t* value : {u"0", u"1", u"2", u"3", u"4", u"7", u"-2147483648", u"2147483647"}) {
      ASSERT_EQ(lookup.SetParam("c", value, static_cast<int32_t>(std::u16string_view(value).size())), 0);
      ASSERT_GE(lookup.Execute(), 0) << Services().GetErrorText();
      EXPECT_EQ(Rows(lookup), Run(Scanned(select, u"CustomerNo = " + std::u16string(value))))
          << step << ", c = " << WideToAnsi(value);
    }
    // Equality with null is true for no row. This must hold in the later checks too, when order 22
    // has been inserted without a customer number.
    ASSERT_EQ(lookup.SetParam("c", u"", -1), 0);
    ASSERT_GE(lookup.Execute(), 0) << Services().GetErrorText();
    EXPECT_TRUE(Rows(lookup).empty()) << step << ", c NULL";
    // The literal is written as 3.0 so that the tested condition compares a real number with the
    // column, as the statement with its Float parameter does.
    for (const auto& [value, literal] : {std::pair{u"3", u"3.0"}, std::pair{u"4", u"4.0"}}) {
      ASSERT_EQ(real.SetParam("u", value, static_cast<int32_t>(std::u16string_view(value).size())), 0);
      ASSERT_GE(real.Execute(), 0) << Services().GetErrorText();
      EXPECT_EQ(Rows(real), Run(Scanned(select, std::u16string(literal) + u" = CustomerNo")))
          << step << ", u = " << WideToAnsi(literal);
    }
    // As text, 3 and 03 differ, but compared with a number column both mean 3. A key built from
    // the text must go through the same conversion as the tested comparison.
    for (const char16_t* value : {u"3", u"03"}) {
      ASSERT_EQ(text.SetParam("u", value, static_cast<int32_t>(std::u16string_view(value).size())), 0);
      ASSERT_GE(text.Execute(), 0) << Services().GetErrorText();
      EXPECT_EQ(Rows(text), Run(Scanned(select, u"CustomerNo = '" + std::u16string(value) + u"'")))
          << step << ", u = " << WideToAnsi(value);
    }
  };
  check("first");
  // Customer 3 is changed in three ways: order 21 is added, order 4 moves over from customer 4,
  // and order 8 is deleted. A correct seek for 3 goes from 3, 8, 13, 18 to 3, 4, 13, 18, 21.
  Change(u"INSERT INTO Orders (OrderNo, CustomerNo, Status) VALUES (21, 3, 'new')");
  Change(u"INSERT INTO Orders (OrderNo, Status) VALUES (22, 'none')");
  Change(u"UPDATE Orders SET CustomerNo = 3 WHERE OrderNo = 4");
  Change(u"DELETE FROM Orders WHERE OrderNo = 8");
  check("after changes");
  // The prepared statements were planned with this index. They now have to give the same rows
  // without it, with the condition tested again, since no seek answers it any more.
  Change(u"DROP INDEX Orders.ByCustomer");
  check("without the index");
  Change(u"CREATE INDEX ByCustomer ON Orders (CustomerNo)");
  check("with the index made again");
}

// An inner join whose ON its inner side's seek answers leaves ON untested
// only while the sought value makes an exact key: the rows stay those of the
// tested ON (OR at its top: no seek) whatever the outer column's kind and
// value (empty, fractional, the lowest of its type), across executions
// with other parameters, after rows changed, and after the index was
// dropped and made again between executions.
TEST_F(StatementTest, APreparedJoinSeekThatAnswersItsOnGivesTheRowsOfTheTestedOn) {
  LoadOrders();
  constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;
  // Each row brings a different kind of key to the join: 3 and 20 find lines, 4.5 lies between two
  // order numbers, the negative values lie below them, and 99 finds nothing until a line with that
  // number is inserted below. Rows 1 and 6 carry the same keys, so one value is sought for two
  // outer rows.
  Load(u"Keys",
       {{"Id", kColumnLongInt}, {"Whole", kColumnLongInt}, {"Real", kColumnFloat, 1},
        {"Small", kColumnSmallInt, 0, kNullable}},
       {{u"1", u"3", u"3", u"3"},
        {u"2", u"NULL", u"4.5", u"NULL"},
        {u"3", u"-2147483647", u"7", u"-32767"},
        {u"4", u"20", u"20", u"20"},
        {u"5", u"99", u"NULL", u"-5"},
        {u"6", u"3", u"3.0", u"3"}});
  const std::u16string select = u"SELECT Keys.Id, Lines.Amount FROM Keys INNER JOIN ";
  const std::u16string where = u" WHERE Keys.Id = :k ORDER BY Keys.Id, Lines.Amount";
  // The cases vary the outer column's type, the side of the equality it stands on, an extra
  // comparison the seek does not cover, and a join in between. In the last one the key comes from
  // Orders, not directly from Keys.
  const struct {
    const char16_t* Joins;  // the joins after Keys, ON in braces
    const char16_t* On;
  } cases[] = {
      {u"Lines ON {}", u"Lines.OrderNo = Keys.Whole"},
      {u"Lines ON {}", u"Keys.Real = Lines.OrderNo"},
      {u"Lines ON {}", u"Lines.OrderNo = Keys.Small"},
      {u"Lines ON {}", u"Lines.OrderNo = Keys.Whole AND Lines.Amount > 40"},
      {u"Orders ON Orders.OrderNo = Keys.Whole INNER JOIN Lines ON {}", u"Lines.OrderNo = Orders.OrderNo"},
  };
  // Takes the joins by value and edits its own copy. The text must contain the braces: without
  // them find gives npos and replace throws std::out_of_range.
  auto joined = [](std::u16string joins, const std::u16string& on) {
    joins.replace(joins.find(u"{}"), 2, on);
    return joins;
  };
  // Held by pointer, so that a growing vector does not move a statement that is already prepared.
  // As before, each one is prepared once and used in all four checks.
  std::vector<std::unique_ptr<TQlbStatement>> sought;
  for (const auto& c : cases) {
    auto& statement = *sought.emplace_back(std::make_unique<TQlbStatement>(&Session()));
    ASSERT_EQ(statement.DeclareParam("k", kColumnLongInt), 0);
    ASSERT_EQ(statement.SetParam("k", u"1", 1), 0);
    ASSERT_EQ(statement.Parse(select + joined(c.Joins, c.On) + where), 0) << Services().GetErrorText();
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
  }
  auto check = [&](const std::string& step) {
    for (size_t n = 0; n < std::size(cases); ++n) {
      // The condition is bracketed because one of the cases contains AND, and the OR has to apply
      // to the whole of it.
      const std::u16string tested = joined(cases[n].Joins, u"(" + std::u16string(cases[n].On) + u") OR 1 = 0");
      // The first key comes again at the end: its rows must be the same as at the start, with
      // nothing left over from the last key sought.
      for (const char16_t* k : {u"1", u"2", u"3", u"4", u"5", u"6", u"1"}) {
        ASSERT_EQ(sought[n]->SetParam("k", k, 1), 0);
        ASSERT_GE(sought[n]->Execute(), 0) << Services().GetErrorText();
        // The comparison statement is new for each key, so it cannot carry over anything from an
        // earlier execution or from an index that has since gone.
        TQlbStatement fresh(&Session());
        ASSERT_EQ(fresh.DeclareParam("k", kColumnLongInt), 0);
        ASSERT_EQ(fresh.SetParam("k", k, 1), 0);
        EXPECT_EQ(Rows(*sought[n]), Run(fresh, select + tested + where))
            << step << ": " << WideToAnsi(cases[n].On) << ", k = " << WideToAnsi(k);
      }
    }
  };
  check("first");
  // After these changes Keys row 1 leads to order 4 with 41, 42 and 43. Row 6, still on 3, finds
  // 31, 33 and the moved 201 but no longer 32. Row 5 finds the new 990 through its 99. The line
  // without an order number must not turn up for any key.
  Change(u"INSERT INTO Lines (Amount) VALUES (999)");
  Change(u"INSERT INTO Lines (OrderNo, Amount) VALUES (99, 990)");
  Change(u"UPDATE Lines SET OrderNo = 3 WHERE Amount = 201");
  Change(u"DELETE FROM Lines WHERE Amount = 32");
  Change(u"UPDATE Keys SET Whole = 4 WHERE Id = 1");
  check("after changes");
  Change(u"DROP INDEX Lines.ByOrderNo");
  check("without the index");
  Change(u"CREATE INDEX ByOrderNo ON Lines (OrderNo)");
  check("with the index made again");
}

// BETWEEN on an indexed date column, sought with both bounds, against the
// same condition tested on every row, over reversed, equal and empty bounds.
TEST_F(StatementTest, APreparedDateRangeSeekGivesTheRowsOfTheTestedBetween) {
  std::vector<std::vector<std::u16string>> rows;
  for (int n = 1; n <= 40; ++n) {
    char date[16];
    std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + n % 3, 1 + n % 28);
    // Every seventh row has no date, so orders 7, 14, 21, 28 and 35 test whether rows without a
    // date slip into a range that is open or reaches far down.
    rows.push_back({AnsiToWide(std::to_string(n)), n % 7 == 0 ? u"" : AnsiToWide(date)});
  }
  const int16_t slot = Load(u"Orders", {{"OrderNo", kColumnLongInt}, {"OrderDate", kColumnDate}}, rows);
  ASSERT_GE(Session().Relation(slot)->CreateIndex("ByOrderDate", "OrderDate", nullptr, 0, false), 0);
  TQlbStatement range(&Session());
  ASSERT_EQ(range.DeclareParam("a", kColumnDate), 0);
  ASSERT_EQ(range.DeclareParam("b", kColumnDate), 0);
  ASSERT_EQ(range.Parse(u"SELECT OrderNo FROM Orders WHERE OrderDate BETWEEN :a AND :b ORDER BY OrderNo"), 0);
  ASSERT_EQ(range.SetParam("a", u"2024-01-01", 10), 0);
  ASSERT_EQ(range.SetParam("b", u"2024-01-01", 10), 0);
  ASSERT_EQ(range.Prepare(), 0) << Services().GetErrorText();
  // Here nullptr stands for a null bound. The reversed pair must give nothing and not the rows
  // between the two dates swapped. With 2024-03-03 at both ends order 2 alone is found, which
  // shows that both bounds belong to the range.
  const std::pair<const char16_t*, const char16_t*> bounds[] = {
      {u"2024-01-05", u"2024-02-10"}, {u"2024-02-10", u"2024-01-05"}, {u"2024-03-03", u"2024-03-03"},
      {u"2023-01-01", u"2025-01-01"}, {u"2025-01-01", u"2026-01-01"}, {nullptr, u"2024-02-01"},
      {u"2024-02-01", nullptr}};
  for (const auto& [low, high] : bounds) {
    // The length 10 is that of a date written as year-month-day; -1 makes the bound null, and the
    // text is then ignored.
    ASSERT_EQ(range.SetParam("a", low != nullptr ? low : u"", low != nullptr ? 10 : -1), 0);
    ASSERT_EQ(range.SetParam("b", high != nullptr ? high : u"", high != nullptr ? 10 : -1), 0);
    ASSERT_GE(range.Execute(), 0) << Services().GetErrorText();
    // The scanned statement takes its bounds as literals, with null as a bare word, so it has no
    // parameters to set and can go through the plain Run.
    const std::u16string a = low != nullptr ? u"DATE '" + std::u16string(low) + u"'" : u"NULL";
    const std::u16string b = high != nullptr ? u"DATE '" + std::u16string(high) + u"'" : u"NULL";
    EXPECT_EQ(Rows(range), Run(Scanned(u"SELECT OrderNo FROM Orders", u"OrderDate BETWEEN " + a + u" AND " + b)))
        << WideToAnsi(a) << " .. " << WideToAnsi(b);
  }
}

// A seek on a nullable column (a null byte in the key) leaves its condition
// untested only where NULL rows cannot land in the sought range: the value 0
// and the types' lowest values beside NULL rows, in WHERE and in a join's ON.
TEST_F(StatementTest, SeeksOnANullableColumnGiveTheRowsOfTheTestedCondition) {
  constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;
  // Both nullable columns hold the same values, two of them null, and differ only in width. The
  // value 0 is the delicate one: a seek for 0 must find order 1 and not the null rows 2 and 5.
  const int16_t t = Load(u"T", {{"OrderNo", kColumnLongInt}, {"X", kColumnLongInt, 0, kNullable},
                               {"S", kColumnSmallInt, 0, kNullable}},
                         {{u"1", u"0", u"0"}, {u"2", u"NULL", u"NULL"}, {u"3", u"5", u"5"}, {u"4", u"-1", u"-1"},
                          {u"5", u"NULL", u"NULL"}});
  ASSERT_GE(Session().Relation(t)->CreateIndex("ByX", "X", nullptr, 0, false), 0);
  ASSERT_GE(Session().Relation(t)->CreateIndex("ByS", "S", nullptr, 0, false), 0);
  // The parameter is declared before the text is parsed and has a value before Prepare. Failures
  // end only this lambda, so a statement that did not prepare shows up again in the checks that
  // follow.
  auto prepared = [&](TQlbStatement& statement, const std::u16string& sql) {
    ASSERT_EQ(statement.DeclareParam("c", kColumnLongInt), 0);
    ASSERT_EQ(statement.Parse(sql), 0) << Services().GetErrorText();
    ASSERT_EQ(statement.SetParam("c", u"1", 1), 0);
    ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
  };
  for (const std::u16string column : {u"X", u"S"}) {
    TQlbStatement lookup(&Session());
    prepared(lookup, u"SELECT OrderNo FROM T WHERE " + column + u" = :c ORDER BY OrderNo");
    // The list is the same for both columns, so -2147483647 is also sought in the SmallInt, where
    // it does not fit. The key must not be cut to a different small number that could match a row.
    for (const std::u16string value : {u"0", u"-1", u"5", u"1", u"-2147483647", u"-32767"}) {
      ASSERT_EQ(lookup.SetParam("c", value.c_str(), static_cast<int32_t>(value.size())), 0);
      ASSERT_GE(lookup.Execute(), 0) << Services().GetErrorText();
      EXPECT_EQ(Rows(lookup), Run(Scanned(u"SELECT OrderNo FROM T", column + u" = " + value)))
          << WideToAnsi(column) << " = " << WideToAnsi(value);
    }
    // The table is joined with itself. The order numbers 1 to 5 serve as keys for the nullable
    // column, and only 5 occurs there, in order 3. The single joined row is thus 5 with 3, and the
    // keys 1 to 4 must give none, null rows included.
    const std::u16string select = u"SELECT T.OrderNo, U.OrderNo FROM T INNER JOIN T U ON ";
    const std::u16string order = u" ORDER BY T.OrderNo, U.OrderNo";
    TQlbStatement join(&Session());
    prepared(join, select + u"U." + column + u" = T.OrderNo WHERE T.OrderNo = :c" + order);
    for (const std::u16string value : {u"1", u"2", u"3", u"4", u"5"}) {
      ASSERT_EQ(join.SetParam("c", value.c_str(), static_cast<int32_t>(value.size())), 0);
      ASSERT_GE(join.Execute(), 0) << Services().GetErrorText();
      // The OR goes into ON, in brackets, and WHERE stays as it is. The outer row is chosen by a
      // literal because this Run has no parameters.
      const std::u16string tested = u"(U." + column + u" = T.OrderNo) OR 1 = 0 WHERE T.OrderNo = " + value;
      EXPECT_EQ(Rows(join), Run(select + tested + order))
          << "join on " << WideToAnsi(column) << ", T.OrderNo = " << WideToAnsi(value);
    }
  }
}

}  // namespace
}  // namespace qlb
