// Sub-query comparisons and the full-text predicate: the EXISTS rewrite's
// texts, the refusals, and verdicts over a real session's tables, the
// sub-query's result filled from a plan by hand (the rows SQLite gives where
// it has the form and agrees); CONTAINS bound to its table's accessor and
// searched through the full-text visitor; visitors reaching PICK's
// condition.
//
// Tables besides the session's Items:
//   Orders: 1 OrderNo (LongInt, nullable), 2 Customer (String 20)
//   Lines:  1 OrderNo (LongInt, nullable), 2 Qty (LongInt, nullable)
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbExpression.h"
#include "sql/QlbQueryExecPlan.h"
#include "sql/QlbResultSet.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbFulltextResult.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace subquery_test {

using testing::TableColumn;

// Given to the integer columns whose rows below include NULL; Customer goes without it because
// each order names one.
constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;

// Parses one statement and hands it over as a query. Tests that look only at the parse tree leave
// the session null; those that go on to prepare or evaluate pass the fixture's. A text that parses
// to another kind of statement fails the expectation and comes back as null.
std::unique_ptr<TQlbSqlQuery> ParseQuery(std::u16string_view text, TQlbLocalSession* session = nullptr) {
  TSqlParser parser;
  parser.Text = text;
  std::unique_ptr<TQlbSqlCommand> statement = parser.ParseStatement(session);
  auto* query = dynamic_cast<TQlbSqlQuery*>(statement.get());
  EXPECT_NE(query, nullptr);
  // Ownership moves from the base-class pointer to the derived one here. Without the release both
  // pointers would delete the same object.
  statement.release();
  return std::unique_ptr<TQlbSqlQuery>(query);
}

// The cast is to a reference, so a query whose primitive is not a plain SELECT ends the test with
// std::bad_cast instead of handing on a null pointer.
TQlbSqlSelectExpression& SelectOf(TQlbSqlQuery& query) {
  return dynamic_cast<TQlbSqlSelectExpression&>(query.TableExpression()->Term().Primitive());
}

// The first factor of the query's WHERE.
TQlbBooleanFactor& WhereFactor(TQlbSqlQuery& query) { return SelectOf(query).Where()->Term()->Factor(); }

// Brings engine text to char strings, so that it can be held against plain literals and streamed
// into gtest's messages.
std::string Narrow(const std::u16string& text) { return WideToAnsi(text); }

// A factor's text ends in a blank, which is why the expected texts below do too, as in
// "Exists(SELECT y FROM u WHERE y = x) ". The sub-query's own SqlText has none.
std::string SqlOf(const TQlbBooleanFactor& factor) {
  std::u16string text;
  factor.GetSqlText(text);
  return Narrow(text);
}

// Session(), Services() and ItemsSlot() come from SolverSession. A verdict test first calls
// LoadOrdersAndLines, which sets the two slots, then either lets Verdicts play the command layer
// or wires outer query, sub-query and result itself. Tests of the rewrite and of texts need no
// tables and work on the parse tree.
class SubqueryTest : public ::testing::Test, public testing::SolverSession {
 protected:
  // Creates the table, opens it by name and appends the rows in the order given, so the first row
  // becomes record 1. Returns the slot; zero or less means the opening failed, and then no row is
  // written.
  int16_t Load(std::u16string_view name, const std::vector<TableColumn>& columns,
               const std::vector<std::vector<std::u16string>>& rows) {
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), name, testing::ColumnInfos(columns)), 0)
        << Services().GetErrorText();
    const int16_t slot = Session().OpenTableByName(name, u"", 15, false, false);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    if (slot <= 0) return slot;
    for (const auto& row : rows) Append(slot, row);
    return slot;
  }

  // Writes one record through the slot's default accessor: InitRecord, the fields, then
  // AppendRecord, in that order. Fields count from 1, so row[0] goes to field 1.
  void Append(int32_t slot, const std::vector<std::u16string>& row) {
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    EXPECT_EQ(accessor.InitRecord(true), 0);
    for (size_t n = 0; n < row.size(); ++n) {
      // The text NULL stands for no value: the field stays as InitRecord left it. A string column
      // therefore cannot be given the word itself this way.
      if (row[n] == u"NULL") continue;
      EXPECT_EQ(accessor.SetFieldAsString(static_cast<int32_t>(n + 1), row[n], false), 0) << WideToAnsi(row[n]);
    }
    EXPECT_EQ(accessor.AppendRecord(), 0) << Services().GetErrorText();
  }

  // Order 1 has two lines, order 2 one, order 3 one without a quantity, and both tables hold a
  // NULL OrderNo. The expected lists, the fill counts and the rows given to SQLite rest on exactly
  // these records in this order.
  void LoadOrdersAndLines() {
    orders_ = Load(u"Orders", {{"OrderNo", kColumnLongInt, 0, kNullable}, {"Customer", kColumnString, 20}},
                   {{u"1", u"A"}, {u"2", u"B"}, {u"3", u"C"}, {u"NULL", u"D"}});
    lines_ = Load(u"Lines", {{"OrderNo", kColumnLongInt, 0, kNullable}, {"Qty", kColumnLongInt, 0, kNullable}},
                  {{u"1", u"5"}, {u"1", u"1"}, {u"2", u"3"}, {u"NULL", u"7"}, {u"3", u"NULL"}});
  }

  // The order of the slots matters: it gives each table its level, counted from 0, and the first
  // becomes the current relation. With {ItemsSlot(), orders_} Orders stands at level 1 and an
  // unqualified CONTAINS goes to Items. The list must not be empty, since front() is taken.
  std::unique_ptr<TQlbDbContext> MakeContext(const std::vector<int32_t>& slots) {
    auto context = std::make_unique<TQlbDbContext>(&Session(), false);
    for (int32_t slot : slots) {
      context->AddAccessor(std::make_unique<TQlbAccessor>(Session(), "Sub", static_cast<uint16_t>(slot)));
    }
    context->SetCurrentSlot(slots.front());
    return context;
  }

  // What the command layer will do for a query of Orders with one sub-query
  // comparison over Lines: prepare the outer query (the rewrite), give the
  // sub-query its parent and a result filled from a plan, then evaluate the
  // comparison for every order. The orders it holds for, by OrderNo.
  std::vector<std::string> Verdicts(std::u16string_view condition, int32_t* fills = nullptr) {
    auto outer = ParseQuery(u"SELECT * FROM Orders WHERE " + std::u16string(condition), &Session());
    auto& comparison = dynamic_cast<TQlbSqlSubQueryComparison&>(WhereFactor(*outer));
    TQlbSqlVariableList variables;
    outer->SetVariables(&variables);
    auto result = std::make_unique<TQlbResultSet>(Session(), "SubResult");
    comparison.SetResultRelation(result.get());
    std::unique_ptr<TQlbDbContext> outerContext = MakeContext({orders_});
    outer->Prepare(*outerContext, 0);
    // Once the comparison is an EXISTS test, the presence of a row is all that counts, so one row
    // settles the verdict and filling need go no further.
    EXPECT_EQ(result->RowLimit(), 1);

    // Taken after the outer Prepare, so the sub-query already carries the condition the rewrite
    // put into it. For OrderNo IN (SELECT OrderNo FROM Lines) that is the comparison of Lines'
    // OrderNo with the outer one.
    std::shared_ptr<TQlbSqlQuery> sub = comparison.TakeSubQuery();
    // The parent has to be known before sub->Prepare below, as names such as Orders.OrderNo are
    // found in the outer query, not among the tables of the sub-query's own context.
    sub->SetParentQuery(outer.get());
    sub->SetVariables(&variables);
    std::unique_ptr<TQlbDbContext> subContext = MakeContext({lines_});
    auto plan = std::make_unique<TQlbQueryExecutionPlan>(Session());
    plan->BuildSingle(*subContext, static_cast<uint16_t>(lines_));
    std::vector<std::unique_ptr<TQlbColumnDef>> columns;
    // The result gets one column, a copy of Lines' OrderNo, whatever the sub-query selects: EXISTS
    // asks for rows, not for their values. The origin fields tie the copy to column 1 of the Lines
    // slot.
    columns.push_back(Session().Relation(lines_)->GetColumnDef(1).Clone());
    columns.back()->OriginKind = 0;
    columns.back()->OriginSlot = static_cast<uint16_t>(lines_);
    columns.back()->OriginColumn = 1;
    // The result takes over context, plan and columns. The local pointers are empty after the
    // moves, so the steps below reach them through result->Context() and result->Plan().
    result->SetContext(std::move(subContext));
    result->SetPlan(std::move(plan));
    result->SetColumnDefs(std::move(columns));
    sub->Prepare(*result->Context(), 0);
    // The filter is set after sub->Prepare, when the names in the WHERE are bound to the result's
    // context. A sub-query without a WHERE gets no filter and fills from all of Lines.
    if (TQlbSearchCondition* where = SelectOf(*sub).Where()) {
      EXPECT_TRUE(result->Plan()->SetRecordFilter(static_cast<uint16_t>(lines_), where));
    }
    int32_t count = 0;
    // Stands for running the sub-query, and counts the runs. It captures count and result by
    // reference, so both must live as long as the comparison is evaluated.
    sub->SetRecalculation([&] {
      ++count;
      return result->Fill();
    });
    // Nothing has been filled yet. The mark makes the first evaluation run the sub-query even
    // where no outer value ever changes, as in EXISTS (SELECT * FROM Lines WHERE Qty > 6).
    sub->MarkForRecalculation();

    std::vector<std::string> holds;
    TQlbAccessor& accessor = *outerContext->AccessorOfSlot(orders_);
    // Records count from 1 and are visited in the order they were appended, which is also the
    // order of the returned list.
    for (int32_t n = 1; n <= Session().Relation(orders_)->GetRecordCount(); ++n) {
      EXPECT_EQ(accessor.GotoRecord(n), 0);
      // Must come after GotoRecord and before Evaluate: it brings the outer values the sub-query
      // compares with up to the order now current. Left out, an order would be judged by the
      // values of an earlier one.
      outer->RefreshOuterReferences();
      TQlbLevelPair levels;
      // Unknown is passed over just like false, as a WHERE does. Order 3 NOT IN (1, 2, NULL) is
      // unknown and so does not appear in the list.
      if (comparison.Evaluate(levels) != kTruthTrue) continue;
      TQlbVariant value;
      EXPECT_GE(accessor.GetFieldValue(1, value), 0);
      // A field without a value is listed under the same word Append takes for it, so expected
      // lists and loaded rows read alike.
      holds.push_back(value.Tag == etNothing ? "NULL" : QlbVarToText(value));
    }
    if (fills != nullptr) *fills = count;
    return holds;
  }

  // Slots of the two tables, 0 until LoadOrdersAndLines has run; Verdicts cannot be used before
  // that.
  int16_t orders_ = 0;
  int16_t lines_ = 0;
};

// ---------------------------------------------------------------------------
// The rewrite

TEST_F(SubqueryTest, PrepareRewritesEveryComparisonIntoAnExistsTest) {
  // The sub-query's column moves to the left, so the operator is turned round: x < ANY becomes y >
  // x. ALL looks for a counterexample instead, so x < ALL becomes NOT Exists with y <= x. A
  // leading NOT cancels that one: NOT x > ALL is a plain Exists with y >= x. A null text is not
  // checked.
  const struct {
    const char16_t* Condition;
    const char* Comparison;  // after the rewrite
    const char* SubQuery;    // the sub-query's text after the rewrite
  } cases[] = {
      {u"x IN (SELECT y FROM u)", "Exists(SELECT y FROM u WHERE y = x) ", "SELECT y FROM u WHERE y = x"},
      {u"x NOT IN (SELECT y FROM u)", "NOT Exists(SELECT y FROM u WHERE y = x) ", "SELECT y FROM u WHERE y = x"},
      {u"x < ANY (SELECT y FROM u)", "Exists(SELECT y FROM u WHERE y > x) ", nullptr},
      {u"x <= SOME (SELECT y FROM u)", "Exists(SELECT y FROM u WHERE y >= x) ", nullptr},
      {u"x < ALL (SELECT y FROM u)", "NOT Exists(SELECT y FROM u WHERE y <= x) ", nullptr},
      {u"x >= ALL (SELECT y FROM u)", "NOT Exists(SELECT y FROM u WHERE y > x) ", nullptr},
      {u"x = ALL (SELECT y FROM u)", "NOT Exists(SELECT y FROM u WHERE y <> x) ", nullptr},
      {u"x <> ALL (SELECT y FROM u)", "NOT Exists(SELECT y FROM u WHERE y = x) ", nullptr},
      {u"NOT x > ALL (SELECT y FROM u)", "Exists(SELECT y FROM u WHERE y >= x) ", nullptr},
      {u"x = (SELECT y + 1 FROM u WHERE z = 1 OR z = 2)", nullptr,
       "SELECT y + 1 FROM u WHERE y + 1 = x AND (z = 1 OR z = 2)"},
      {u"x IN (SELECT MAX(y) FROM u GROUP BY z HAVING COUNT(*) > 1)", nullptr,
       "SELECT MAX(y) FROM u GROUP BY z HAVING MAX(y) = x AND (COUNT(*) > 1)"},
      {u"x IN (SELECT DISTINCT y FROM u WHERE z = 1)", nullptr,
       "SELECT DISTINCT y FROM u WHERE z = 1 HAVING y = x"},
      {u"EXISTS (SELECT * FROM u WHERE z = 1)", "Exists(SELECT * FROM u WHERE z = 1) ", nullptr},
  };
  for (const auto& c : cases) {
    auto query = ParseQuery(u"SELECT * FROM t WHERE " + std::u16string(c.Condition));
    auto& comparison = dynamic_cast<TQlbSqlSubQueryComparison&>(WhereFactor(*query));
    // The context holds no accessor and the query was parsed without a session, so the rewrite has
    // to manage with the parse tree alone.
    TQlbDbContext context(&Session(), false);
    comparison.Prepare(context, 0, nullptr);
    EXPECT_EQ(comparison.Operator, kCondExists) << Narrow(c.Condition);
    // The left side now stands inside the sub-query's condition. EXISTS had none to begin with.
    EXPECT_EQ(comparison.Left(), nullptr) << Narrow(c.Condition);
    if (c.Comparison != nullptr) {
      EXPECT_EQ(SqlOf(comparison), c.Comparison) << Narrow(c.Condition);
    }
    // An old condition joined by AND goes into parentheses: without them y + 1 = x AND z = 1 OR z
    // = 2 would let through rows with z = 2 whatever y is. Grouped and DISTINCT sub-queries take
    // the new test in HAVING, and a WHERE they have stays as it was.
    if (c.SubQuery != nullptr) {
      EXPECT_EQ(Narrow(comparison.SubQuery()->SqlText()), c.SubQuery) << Narrow(c.Condition);
    }
    // A second Prepare rewrites nothing more.
    const std::string once = SqlOf(comparison);
    comparison.Prepare(context, 0, nullptr);
    EXPECT_EQ(SqlOf(comparison), once) << Narrow(c.Condition);
  }
}

// Both forms get through the parser, so Prepare is where they have to be stopped. The rewrite puts
// the sub-query's column on the left, which for LIKE would exchange text and pattern.
TEST_F(SubqueryTest, LikeAndHasAgainstASubQueryAreRefusedAtPrepare) {
  for (const char16_t* condition : {u"x LIKE ANY (SELECT y FROM u)", u"x HAS (SELECT y FROM u)"}) {
    auto query = ParseQuery(u"SELECT * FROM t WHERE " + std::u16string(condition));
    auto& comparison = WhereFactor(*query);
    TQlbDbContext context(&Session(), false);
    try {
      comparison.Prepare(context, 0, nullptr);
      ADD_FAILURE() << Narrow(condition) << " prepared";
    } catch (const ESqlCommand& e) {
      EXPECT_EQ(e.ErrorCode, kMsgTokenNotAllowed) << Narrow(condition);
    }
  }
}

// The conditions are asked for their script text as parsed, without Prepare, so IN is refused in
// its own form and not just as the EXISTS it would become.
TEST_F(SubqueryTest, NeitherPredicateHasAnEngineLanguageText) {
  for (const char16_t* condition : {u"EXISTS (SELECT y FROM u)", u"x IN (SELECT y FROM u)", u"CONTAINS('a' IN *)"}) {
    auto query = ParseQuery(u"SELECT * FROM t WHERE " + std::u16string(condition));
    std::u16string text;
    try {
      SelectOf(*query).Where()->GetScriptText(text);
      ADD_FAILURE() << Narrow(condition) << " has the text " << Narrow(text);
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, kMsgTypeMismatch) << Narrow(condition);
    }
  }
}

// CreateCopy returns the base class, hence the cast: a copy that lost its class would lose ALL and
// the sub-query with it. Both objects point to one and the same sub-query, so a change made to it
// through either is seen by the other.
TEST_F(SubqueryTest, ACopyKeepsItsClassAndNamesTheSameSubQuery) {
  auto query = ParseQuery(u"SELECT * FROM t WHERE x > ALL (SELECT y FROM u)");
  auto& comparison = dynamic_cast<TQlbSqlSubQueryComparison&>(WhereFactor(*query));
  std::unique_ptr<TQlbBooleanFactor> copy = comparison.CreateCopy();
  auto* copied = dynamic_cast<TQlbSqlSubQueryComparison*>(copy.get());
  ASSERT_NE(copied, nullptr);
  EXPECT_TRUE(copied->All());
  EXPECT_EQ(copied->SubQuery(), comparison.SubQuery());
  EXPECT_EQ(SqlOf(*copied), SqlOf(comparison));
  // The parse tree that made it may go first.
  const std::string text = SqlOf(comparison);
  // comparison refers into this tree and dangles from here on, which is why its text was taken
  // beforehand. The copy keeps the shared sub-query alive.
  query.reset();
  EXPECT_EQ(SqlOf(*copied), text);
}

// The old name comes first, then the new one. o is replaced both left of IN and inside the
// sub-query's WHERE, where it is an outer reference, while u.k keeps its own qualifier.
TEST_F(SubqueryTest, RenamingAQualifierReachesTheSubQuery) {
  auto query = ParseQuery(u"SELECT * FROM t o WHERE o.x IN (SELECT y FROM u WHERE u.k = o.k)");
  WhereFactor(*query).RenameQualifier("o", "t");
  EXPECT_EQ(SqlOf(WhereFactor(*query)), "t.x IN (SELECT y FROM u WHERE u.k = t.k) ");
}

// ---------------------------------------------------------------------------
// Verdicts

TEST_F(SubqueryTest, VerdictsOverFilledResults) {
  LoadOrdersAndLines();
  // Lines' OrderNo values: 1, 1, 2, NULL, 3.
  const struct {
    const char16_t* Condition;
    // In record order, so NULL comes last. For OrderNo > ALL over 1, 1, 2 only order 3 is greater
    // than each value; for <= ALL over 2 and 3 orders 1 and 2 hold. The NULL order is unknown in
    // both.
    std::vector<std::string> Holds;
    bool SqliteAgrees;  // SQLite has the form and gives the same rows
  } cases[] = {
      {u"OrderNo IN (SELECT OrderNo FROM Lines)", {"1", "2", "3"}, true},
      {u"OrderNo IN (SELECT OrderNo FROM Lines WHERE Qty > 2)", {"1", "2"}, true},
      {u"EXISTS (SELECT * FROM Lines WHERE Qty > 6)", {"1", "2", "3", "NULL"}, true},
      {u"NOT EXISTS (SELECT * FROM Lines WHERE Qty > 7)", {"1", "2", "3", "NULL"}, true},
      {u"EXISTS (SELECT * FROM Lines WHERE Lines.OrderNo = Orders.OrderNo AND Qty > 2)", {"1", "2"}, true},
      {u"NOT EXISTS (SELECT * FROM Lines WHERE Lines.OrderNo = Orders.OrderNo)", {"NULL"}, true},
      // An unmatched NOT IN is unknown once the sub-query holds a NULL or the
      // value is one (and the sub-query selects a row).
      {u"OrderNo NOT IN (SELECT OrderNo FROM Lines WHERE Qty > 2)", {}, true},
      {u"OrderNo NOT IN (SELECT OrderNo FROM Lines WHERE OrderNo > 1)", {"1"}, true},
      {u"OrderNo NOT IN (SELECT OrderNo FROM Lines WHERE Qty > 9)", {"1", "2", "3", "NULL"}, true},
      // SQLite has no ANY, SOME or ALL.
      {u"OrderNo < ANY (SELECT OrderNo FROM Lines)", {"1", "2"}, false},
      {u"OrderNo = SOME (SELECT OrderNo FROM Lines WHERE Qty < 4)", {"1", "2"}, false},
      {u"OrderNo > ALL (SELECT OrderNo FROM Lines WHERE OrderNo < 3)", {"3"}, false},
      {u"OrderNo <= ALL (SELECT OrderNo FROM Lines WHERE OrderNo > 1)", {"1", "2"}, false},
  };
#if QLB_TEST_SQLITE
  // SQLite gets the same rows as LoadOrdersAndLines writes; a change to one set must be made to
  // the other, or the comparison below means nothing.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE Orders (OrderNo INTEGER, Customer TEXT);"
                         "INSERT INTO Orders VALUES (1, 'A'), (2, 'B'), (3, 'C'), (NULL, 'D');"
                         "CREATE TABLE Lines (OrderNo INTEGER, Qty INTEGER);"
                         "INSERT INTO Lines VALUES (1, 5), (1, 1), (2, 3), (NULL, 7), (3, NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(Verdicts(c.Condition), c.Holds) << Narrow(c.Condition);
#if QLB_TEST_SQLITE
    // SQLite sorts NULL first by default. The extra key moves it to the end, which gives 1, 2, 3,
    // NULL as the engine's walk through the records does.
    const std::string sql =
        "SELECT OrderNo FROM Orders WHERE " + Narrow(c.Condition) + " ORDER BY OrderNo IS NULL, OrderNo";
    sqlite3_stmt* statement = nullptr;
    // SQLite fails here on a form it lacks, such as ANY, and that is accepted just for cases
    // marked false. A failed prepare leaves the statement null, so there is nothing to finalize
    // before going on.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      EXPECT_FALSE(c.SqliteAgrees) << sql;
      continue;
    }
    std::vector<std::string> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // Null for an SQL NULL. The text belongs to the statement and lasts until the next step, so
      // it is copied into rows at once.
      const unsigned char* text = sqlite3_column_text(statement, 0);
      rows.push_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
    }
    sqlite3_finalize(statement);
    if (c.SqliteAgrees) {
      EXPECT_EQ(rows, c.Holds) << sql;
    } else {
      // A case marked false has to go on differing. If SQLite comes to give the same rows, the
      // failure asks for the mark to be changed, so that the stronger check applies.
      EXPECT_NE(rows, c.Holds) << sql << " now agrees: mark the case";
    }
#endif
  }
#if QLB_TEST_SQLITE
  sqlite3_close(db);
#endif
}

TEST_F(SubqueryTest, ACorrelatedSubQueryRunsAgainOnlyWhenItsOuterValueChanges) {
  LoadOrdersAndLines();
  // With these two the orders run 1, 2, 3, NULL, 2, 2. Each of the first five differs from the one
  // before it and fills the result anew, NULL included; the sixth has the fifth's value and reuses
  // its result.
  Append(orders_, {u"2", u"E"});
  Append(orders_, {u"2", u"F"});
  int32_t fills = 0;
  EXPECT_EQ(Verdicts(u"EXISTS (SELECT * FROM Lines WHERE Lines.OrderNo = Orders.OrderNo)", &fills),
            (std::vector<std::string>{"1", "2", "3", "2", "2"}));
  // 1, 2, 3, NULL, then 2 three times in a row: the last two need no run.
  EXPECT_EQ(fills, 5);
}

TEST_F(SubqueryTest, ACorrelatedVerdictIsEstablishedAtItsDeepestOuterReference) {
  LoadOrdersAndLines();
  auto outer = ParseQuery(
      u"SELECT * FROM Items, Orders WHERE EXISTS (SELECT * FROM Lines WHERE Qty = Orders.OrderNo)", &Session());
  auto& comparison = dynamic_cast<TQlbSqlSubQueryComparison&>(WhereFactor(*outer));
  TQlbSqlVariableList variables;
  outer->SetVariables(&variables);
  // Items comes first so that Orders gets level 1. Were Orders alone, its level would be 0 and
  // could not be told from that of a verdict that depends on no table.
  std::unique_ptr<TQlbDbContext> outerContext = MakeContext({ItemsSlot(), orders_});
  outer->Prepare(*outerContext, 0);
  std::shared_ptr<TQlbSqlQuery> sub = comparison.TakeSubQuery();
  sub->SetParentQuery(outer.get());
  sub->SetVariables(&variables);
  std::unique_ptr<TQlbDbContext> subContext = MakeContext({lines_});
  sub->Prepare(*subContext, 0);
  // The outer query learns of the reference while the sub-query is prepared, so the count can be
  // checked no earlier than this.
  ASSERT_EQ(outer->OuterReferenceCount(), 1);
  ASSERT_EQ(outerContext->OrderOfSlot(orders_), 1);

  // The result stands in for the sub-query's: first with rows, then without.
  TQlbRelation& someRows = *Session().Relation(lines_);
  // Lines has five records, so the EXISTS holds. No recalculation is set in this test: the
  // comparison judges the relation it is given.
  comparison.SetResultRelation(&someRows);
  TQlbLevelPair levels;
  EXPECT_EQ(comparison.Evaluate(levels), kTruthTrue);
  // A true verdict puts its level in Hi and leaves Lo at kLevelNever; a false one, below, puts it
  // in Lo. The level is 1 because the sub-query refers to Orders, so the verdict can change with
  // each order but not sooner.
  EXPECT_EQ(levels.Hi, 1);
  EXPECT_EQ(levels.Lo, kLevelNever);
  comparison.SetResultRelation(Session().Relation(Load(u"Empty", {{"N", kColumnLongInt}}, {})));
  EXPECT_EQ(comparison.Evaluate(levels), kTruthFalse);
  EXPECT_EQ(levels.Lo, 1);

  // An uncorrelated one holds or fails for every row alike.
  auto plain = ParseQuery(u"SELECT * FROM Items WHERE EXISTS (SELECT * FROM Lines)", &Session());
  auto& constant = dynamic_cast<TQlbSqlSubQueryComparison&>(WhereFactor(*plain));
  constant.SetResultRelation(&someRows);
  EXPECT_EQ(constant.Evaluate(levels), kTruthTrue);
  // With no outer reference the verdict is settled at level 0 already and need not wait for an
  // inner table.
  EXPECT_EQ(levels.Hi, 0);
}

// ---------------------------------------------------------------------------
// CONTAINS and the full-text visitor

TEST_F(SubqueryTest, ContainsBindsItsTableAndTestsTheCurrentRecordAgainstTheHits) {
  LoadOrdersAndLines();
  std::unique_ptr<TQlbDbContext> context = MakeContext({ItemsSlot(), orders_});
  TSqlParser parser;
  parser.Text = u"CONTAINS('pie' IN Orders.*)";
  std::unique_ptr<TQlbSearchCondition> condition = parser.ParseCondition(&Session());
  auto& predicate = dynamic_cast<TQlbSqlFulltextPredicate&>(condition->Term()->Factor());
  EXPECT_EQ(predicate.Operator, kCondContains);
  EXPECT_EQ(predicate.TableName, "Orders");
  // Until here the predicate knows its table by name alone. Prepare gives it the accessor, the
  // level and a result with room for the table's four records.
  condition->Prepare(*context, 0, nullptr);
  ASSERT_EQ(predicate.Accessor(), context->AccessorOfSlot(orders_));
  EXPECT_EQ(predicate.Level(), 1);
  ASSERT_NE(predicate.GetFulltextResult(), nullptr);
  EXPECT_EQ(predicate.GetFulltextResult()->GetCount(), 4);
  EXPECT_EQ(Narrow(predicate.GetSearchText()), "pie");

  // Marks record 2 as a hit by hand, with no search run, so the loop tests Evaluate by itself.
  // Record 2 is true with its level in Hi, record 1 false with its level in Lo.
  predicate.GetFulltextResult()->SetRecord(2);
  TQlbAccessor& orders = *predicate.Accessor();
  for (int32_t n : {1, 2}) {
    ASSERT_EQ(orders.GotoRecord(n), 0);
    TQlbLevelPair levels;
    const uint8_t truth = predicate.Evaluate(levels);
    EXPECT_EQ(truth, n == 2 ? kTruthTrue : kTruthFalse);
    EXPECT_EQ(n == 2 ? levels.Hi : levels.Lo, 1);
  }
  EXPECT_EQ(condition->SqlText(), u"CONTAINS('pie' IN Orders.*)");

  // Without a table: the context's current relation; an unknown table is 50.
  parser.Text = u"NOT CONTAINS('pie' IN *)";
  std::unique_ptr<TQlbSearchCondition> current = parser.ParseCondition(&Session());
  current->Prepare(*context, 0, nullptr);
  auto& onCurrent = dynamic_cast<TQlbSqlFulltextPredicate&>(current->Term()->Factor());
  // MakeContext made its first slot the current relation, so the star alone means Items, at level
  // 0.
  EXPECT_EQ(onCurrent.Accessor(), context->AccessorOfSlot(ItemsSlot()));
  EXPECT_EQ(onCurrent.Level(), 0);
  parser.Text = u"CONTAINS('pie' IN Missing.*)";
  // The unknown name passes the parser; tables are looked up in Prepare, so the error is expected
  // there.
  std::unique_ptr<TQlbSearchCondition> unknown = parser.ParseCondition(&Session());
  try {
    unknown->Prepare(*context, 0, nullptr);
    ADD_FAILURE() << "an unknown table prepared";
  } catch (const ESqlCommand& e) {
    EXPECT_EQ(e.ErrorCode, kMsgUnknownIdentifier);
  }
}

TEST_F(SubqueryTest, TheFulltextVisitorSearchesWithTheCurrentTextIntoAResultOfTheCurrentSize) {
  LoadOrdersAndLines();
  std::unique_ptr<TQlbDbContext> context = MakeContext({orders_});
  TSqlParser parser;
  parser.Text = u"Customer = 'A' OR CONTAINS(:words IN *)";
  std::unique_ptr<TQlbSearchCondition> condition = parser.ParseCondition(&Session());
  TQlbSqlVariableList parameters;
  // Collects the condition's parameters into the list, here :words. It runs before Prepare, and
  // the test later sets the value through that list.
  TQlbInitNodesVisitor init(&parameters);
  condition->Accept(init);
  condition->Prepare(*context, 0, nullptr);
  ASSERT_EQ(parameters.Count(), 1);
  // Set after Prepare, so the text can reach the search only if the predicate reads the parameter
  // when the visitor comes by.
  QlbVarSetString(parameters.Items(0).Value, u"apple", false);
  // CONTAINS stands in the second term of the OR, one step along from the first.
  auto& predicate = dynamic_cast<TQlbSqlFulltextPredicate&>(condition->Next()->Term()->Factor());
  EXPECT_EQ(predicate.GetFulltextResult()->GetCount(), 4);

  // A record added after Prepare is covered by the next search.
  Append(orders_, {u"5", u"E"});
  TQlbFulltextVisitor visitor;
  // Orders has no full-text index: the search fails, recorded by the table.
  try {
    condition->Accept(visitor);
    ADD_FAILURE() << "a table without a full-text index searched";
  } catch (const ESqlCommand& e) {
    // The exception carries only this marker; the error itself is in the services, as a negative
    // code.
    EXPECT_EQ(e.ErrorCode, EQlbEngine::kAlreadyRecorded);
    EXPECT_LT(Services().ErrorCode(), 0);
  }
  // Asked for again through the predicate. Although the search failed, the result has already been
  // sized for five records and given the text apple.
  ASSERT_NE(predicate.GetFulltextResult(), nullptr);
  EXPECT_EQ(predicate.GetFulltextResult()->GetCount(), 5);
  EXPECT_EQ(Narrow(predicate.GetFulltextResult()->SearchText()), "apple");
}

TEST_F(SubqueryTest, ContainsFindsTheRecordsOfALevelFiveTablesFulltextIndex) {
  // The dictionary: keyword and RecordId, indexed on the keyword.
  const int16_t words = Load(u"Words", {{"Keyword", kColumnString, 40}, {"KeywordId", kColumnRecordId, 1}}, {});
  // The dictionary and its keyword index are made first, since AddFulltextIndex below refers to
  // the table by name.
  ASSERT_GE(Session().Relation(words)->CreateIndex("Keyword", "Keyword", {}, 0, false), 0)
      << Services().GetErrorText();
  const int16_t notes = Load(u"Notes", {{"Id", kColumnLongInt}, {"Title", kColumnString, 60}},
                             {{u"1", u"apple pie"}, {u"2", u"pear tart"}});
  auto* table = dynamic_cast<TQlbTable*>(Session().Relation(notes));
  ASSERT_NE(table, nullptr);
  // Notes already holds two records, and the searches below find them, so adding the index has to
  // take in existing text as well as records appended later.
  ASSERT_EQ(table->AddFulltextIndex("Text", "Title", {}, "Words"), 0) << Services().GetErrorText();

  std::unique_ptr<TQlbDbContext> context = MakeContext({notes});
  TSqlParser parser;
  parser.Text = u"CONTAINS(:words IN Notes.*)";
  std::unique_ptr<TQlbSearchCondition> condition = parser.ParseCondition(&Session());
  TQlbSqlVariableList parameters;
  TQlbInitNodesVisitor init(&parameters);
  condition->Accept(init);
  condition->Prepare(*context, 0, nullptr);
  ASSERT_EQ(parameters.Count(), 1);
  // Added after Prepare: found all the same.
  Append(notes, {u"3", u"apple crumble"});

  auto& predicate = dynamic_cast<TQlbSqlFulltextPredicate&>(condition->Term()->Factor());
  TQlbAccessor& accessor = *predicate.Accessor();
  // Each call sets the parameter, runs the search, then tests the records one by one. The visitor
  // must go before IsTrue, which judges the current record by the hits of the latest search.
  auto matches = [&](std::u16string_view text) {
    QlbVarSetString(parameters.Items(0).Value, text, false);
    TQlbFulltextVisitor visitor;
    condition->Accept(visitor);
    std::vector<int32_t> found;
    for (int32_t n = 1; n <= table->GetRecordCount(); ++n) {
      EXPECT_EQ(accessor.GotoRecord(n), 0);
      if (condition->IsTrue()) found.push_back(n);
    }
    return found;
  };
  EXPECT_EQ(matches(u"apple"), (std::vector<int32_t>{1, 3}));
  // Run again, the search takes the parameter's new value.
  EXPECT_EQ(matches(u"tart"), (std::vector<int32_t>{2}));
  // Nothing matches, and the hits of the search before must not linger: record 2 would otherwise
  // still be found.
  EXPECT_EQ(matches(u"plum"), (std::vector<int32_t>{}));
}

TEST_F(SubqueryTest, FulltextRankInAConditionFailsWith52OnBothPaths) {
  TSqlParser parser;
  parser.Text = u"FULLTEXTRANK(Name, 'a') > 0";
  std::unique_ptr<TQlbSearchCondition> condition = parser.ParseCondition(&Session());
  TQlbFulltextVisitor visitor;
  try {
    // The first path runs the visitor over the condition as parsed, before any context exists. The
    // second, below, prepares the same condition against Items and must fail with the same code.
    condition->Accept(visitor);
    ADD_FAILURE() << "the visitor passed FULLTEXTRANK";
  } catch (const ESqlCommand& e) {
    EXPECT_EQ(e.ErrorCode, kMsgUnknownError);
    EXPECT_NE(WideToAnsi(e.Description).find("Not yet implemented"), std::string::npos);
  }
  std::unique_ptr<TQlbDbContext> context = MakeContext({ItemsSlot()});
  try {
    condition->Prepare(*context, 0, nullptr);
    ADD_FAILURE() << "FULLTEXTRANK prepared";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, kMsgUnknownError);
  }
}

// ---------------------------------------------------------------------------
// Visitors and function nodes

class ParameterCounter : public TQlbSyntaxNodeVisitor {
 public:
  // Called for each node the walk reaches; nodes that are not factors fail the cast and are passed
  // over.
  void Visit(TQlbSyntaxNode& node) override {
    if (const auto* factor = dynamic_cast<const TQlbFactor*>(&node); factor != nullptr && factor->IsParameter()) {
      ++Count;
    }
  }
  // Adds up over all walks made with the same object, so a fresh count needs a fresh counter.
  int32_t Count = 0;
};

TEST_F(SubqueryTest, VisitorsReachTheConditionOfPick) {
  // Two parameters are expected: :p in PICK's own condition and :q outside it. A walk that stopped
  // at PICK would count just :q.
  auto query = ParseQuery(u"SELECT a FROM t WHERE b = 1 GROUP BY a HAVING PICK(c FROM d = :p) > :q");
  ParameterCounter counter;
  SelectOf(*query).Having()->Accept(counter);
  EXPECT_EQ(counter.Count, 2);
}

}  // namespace subquery_test
}  // namespace qlb
