// Set operations over two real tables of a session (UNION, EXCEPT and
// INTERSECT with and without ALL, rows that differ only in a memo, the
// result's column rules and the refusals), the grouping's raster and key
// checks over a parsed SELECT block, and grouped and combined queries run
// through the statement (HAVING, TOP over whole groups, raster rows, a group
// row that cannot be posted, chains of three operands).
//
// Tables besides the session's Items:
//   Lefts, Rights: 1 A (LongInt), 2 B (String 10 / 20, nullable), 3 M (Memo)
//   Sales: 1 Region (String 10), 2 Qty (LongInt)
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbPageMan.h"
#include "script/SolverTestSupport.h"
#include "SqlTestSupport.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace {

using testing::TableColumn;
using TKind = TQlbSetOperation::TKind;

// Both flags go together on a column that is loaded with the text NULL in these tests: one gives
// it a null byte in the record, the other lets it hold NULL.
constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;

// Base fixture of this program's other fixtures as well, so the loaders and the row reader serve
// the direct calls, the grouping and the statements alike. A test gets its own fixture object,
// hence its own session, and may reuse table names such as Lefts and Sales.
class SetOperationTest : public ::testing::Test, public testing::SolverSession {
 protected:
  // Returns the slot of the loaded table, which the set operation takes as an operand. Cells are
  // given as text whatever the column's type, and the text NULL stands for a null value.
  int16_t Load(std::u16string_view name, const std::vector<TableColumn>& columns,
               const std::vector<std::vector<std::u16string>>& rows) {
    return testing::LoadTable(Session(), name, columns, rows);
  }

  // Rows of the slot as "a|b|m" texts, in record order.
  std::vector<std::string> Rows(int16_t slot) {
    // Columns are numbered from 1. A NULL field reads as empty text, so the loaded row 5, NULL, m
    // comes back as 5||m and cannot be told from an empty string here.
    std::vector<std::string> rows;
    TQlbAccessor walk(Session(), "Check", static_cast<uint16_t>(slot));
    // First and Next return 0 while they stand on a record. Any other result ends the walk, so an
    // error shows up as missing rows in the caller's comparison rather than as a failure of its
    // own.
    for (TQlbResult step = walk.First(); step == 0; step = walk.Next()) {
      std::string row;
      for (int32_t n = 1; n <= walk.Relation().GetColumnCount(); ++n) {
        std::string text;
        walk.GetFieldAsString(n, text);
        if (n > 1) row += "|";
        row += text;
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Takes the rows by value, so the caller's list keeps its order. The order is that of the texts,
  // which is why the expected lists are written in text order and not in number order.
  static std::vector<std::string> Sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Sets left_ and right_, so it has to run before Combine. Column B is 10 wide on the left and 20
  // on the right on purpose: the test of the result's columns needs two different widths.
  void LoadOperands() {
    const std::vector<TableColumn> leftColumns = {
        {"A", kColumnLongInt}, {"B", kColumnString, 10, kNullable}, {"M", kColumnMemo, 0, kNullable}};
    const std::vector<TableColumn> rightColumns = {
        {"A", kColumnLongInt}, {"B", kColumnString, 20, kNullable}, {"M", kColumnMemo, 0, kNullable}};
    // 1 x appears three times on the left and once on the right; 2 y twice
    // and twice; 3 z once on the left only; 4 w on the right only; NULLs
    // meet NULLs.
    left_ = Load(u"Lefts", leftColumns,
                 {{u"1", u"x", u"m"}, {u"1", u"x", u"m"}, {u"2", u"y", u"m"}, {u"1", u"x", u"m"},
                  {u"3", u"z", u"m"}, {u"2", u"y", u"m"}, {u"5", u"NULL", u"m"}});
    right_ = Load(u"Rights", rightColumns,
                  {{u"2", u"y", u"m"}, {u"1", u"x", u"m"}, {u"4", u"w", u"m"}, {u"2", u"y", u"m"},
                   {u"5", u"NULL", u"m"}});
  }

  // Builds a new result table on each call and fills it, handing the slot back through result and
  // the number of appended rows as the return value. The null pointer for the column list pairs
  // the operands' columns by position. The check on the slot is an EXPECT because gtest's ASSERT
  // macros need a function that returns void.
  int32_t Combine(TKind kind, bool all, int16_t& result) {
    result = TQlbSetOperation::BuildResult(Session(), left_, right_, nullptr);
    EXPECT_GT(result, 0);
    return TQlbSetOperation::Fill(Session(), kind, all, left_, right_, result, nullptr);
  }

  int16_t left_ = 0;
  int16_t right_ = 0;
};

// The counts, left and right, are 3 and 1 for 1 x, 2 and 2 for 2 y, 1 and 0 for 3 z, 0 and 1 for 4
// w, and 1 and 1 for the NULL row. UNION ALL therefore appends 7 + 5 = 12 rows, and EXCEPT ALL
// leaves 3 - 1 = 2 copies of 1 x and none of 2 y.
TEST_F(SetOperationTest, EachKindKeepsTheCopiesItsCountsGive) {
  LoadOperands();
  struct Case {
    TKind Kind;
    bool All;
    std::vector<std::string> Expected;
  };
  const Case cases[] = {
      {TKind::kUnion, false, {"1|x|m", "2|y|m", "3|z|m", "4|w|m", "5||m"}},
      {TKind::kUnion, true,
       {"1|x|m", "1|x|m", "1|x|m", "1|x|m", "2|y|m", "2|y|m", "2|y|m", "2|y|m", "3|z|m", "4|w|m", "5||m", "5||m"}},
      {TKind::kIntersect, false, {"1|x|m", "2|y|m", "5||m"}},
      // min(l, r): 1 x once, 2 y twice, NULL row once.
      {TKind::kIntersect, true, {"1|x|m", "2|y|m", "2|y|m", "5||m"}},
      {TKind::kExcept, false, {"3|z|m"}},
      // max(l - r, 0): 1 x twice, 3 z once.
      {TKind::kExcept, true, {"1|x|m", "1|x|m", "3|z|m"}},
  };
  for (const Case& c : cases) {
    int16_t result = 0;
    // The count that Fill returns and the rows found in the table are checked apart, so a wrong
    // count is noticed even when the rows are right. The rows are sorted first, since this test
    // makes no claim about their order.
    const int32_t appended = Combine(c.Kind, c.All, result);
    EXPECT_EQ(appended, static_cast<int32_t>(c.Expected.size())) << Services().GetErrorText();
    EXPECT_EQ(Sorted(Rows(result)), c.Expected) << static_cast<int>(c.Kind) << " all " << c.All;
  }
}

// Without Sorted the order itself is under test: the left rows in the order they first appear, 1,
// 2, 3, 5, and then 4, which the right operand alone has. The second Fill goes into the same slot,
// and rows left over from the first would make the size 10 instead of 5.
TEST_F(SetOperationTest, UnionKeepsTheOperandsOrderAndRefillsFromEmpty) {
  LoadOperands();
  int16_t result = 0;
  ASSERT_EQ(Combine(TKind::kUnion, false, result), 5);
  EXPECT_EQ(Rows(result), (std::vector<std::string>{"1|x|m", "2|y|m", "3|z|m", "5||m", "4|w|m"}));
  // A second execution starts from an empty result.
  EXPECT_EQ(TQlbSetOperation::Fill(Session(), TKind::kUnion, false, left_, right_, result, nullptr), 5);
  EXPECT_EQ(Rows(result).size(), 5u);
}

// Column A is 1 in all four rows, so the memo's text alone tells them apart. A comparison that
// left the memo out would merge the UNION to one row and leave EXCEPT with none. Equal memos do
// merge: first text is loaded twice on the left and comes out once.
TEST_F(SetOperationTest, RowsThatDifferOnlyInAMemoAreNotMerged) {
  const std::vector<TableColumn> columns = {{"A", kColumnLongInt}, {"M", kColumnMemo, 0, kNullable}};
  left_ = Load(u"Lefts", columns, {{u"1", u"first text"}, {u"1", u"second text"}, {u"1", u"first text"}});
  right_ = Load(u"Rights", columns, {{u"1", u"second text"}});
  int16_t result = 0;
  EXPECT_EQ(Combine(TKind::kUnion, false, result), 2);
  EXPECT_EQ(Rows(result), (std::vector<std::string>{"1|first text", "1|second text"}));
  EXPECT_EQ(Combine(TKind::kExcept, false, result), 1);
  EXPECT_EQ(Rows(result), (std::vector<std::string>{"1|first text"}));
  EXPECT_EQ(Combine(TKind::kIntersect, false, result), 1);
  EXPECT_EQ(Rows(result), (std::vector<std::string>{"1|second text"}));
}

TEST_F(SetOperationTest, ResultColumnsWidenTextAndTakeNullability) {
  LoadOperands();
  const int16_t result = TQlbSetOperation::BuildResult(Session(), left_, right_, nullptr);
  ASSERT_GT(result, 0) << Services().GetErrorText();
  TQlbRelation& relation = *Session().Relation(result);
  ASSERT_EQ(relation.GetColumnCount(), 3);
  EXPECT_EQ(relation.GetColumnType(2), kColumnString);
  // The stored column size is not compared directly. MaxTextLength turns it, together with the
  // presence of a null byte, into the number of characters, which has to be the larger of 10 and
  // 20 or texts from Rights would not fit.
  EXPECT_EQ(MaxTextLength(kColumnString, relation.GetColumnSize(2), relation.GetColumnDef(2).HasNullByte()), 20);
  EXPECT_TRUE(relation.GetColumnDef(2).GetNullable());
  // Column A is not nullable in either operand and has to stay so in the result, while B is
  // nullable in both.
  EXPECT_FALSE(relation.GetColumnDef(1).GetNullable());
}

// BuildResult reports a refusal by throwing EQlbEngine with the positive message code, unlike Fill
// and the grouping, whose return values these tests read. A case that returns normally is recorded
// as a failure, and the loop goes on to the next one.
TEST_F(SetOperationTest, OperandsThatDoNotFitAreRefused) {
  LoadOperands();
  const int16_t narrow = Load(u"Narrow", {{"A", kColumnLongInt}}, {{u"1"}});
  // The two enums have the same type and the same number of values and differ in one name, a,b
  // against a,c. That is enough for a type mismatch.
  const int16_t enums1 = Load(u"Enums1", {{"E", kColumnEnum, 0, 0, "a,b"}}, {});
  const int16_t enums2 = Load(u"Enums2", {{"E", kColumnEnum, 0, 0, "a,c"}}, {});
  const std::vector<std::string> missing = {"A", "Q"};
  // An empty list is not the same as a null pointer. With a null pointer, Lefts and Narrow fail on
  // their column counts, 3 against 1; with the empty list the same pair fails on a name, because
  // columns are then matched by name and Narrow has no B or M.
  const std::vector<std::string> byName = {};
  struct Case {
    int16_t Left;
    int16_t Right;
    const std::vector<std::string>* Corresponding;
    int16_t Code;
  };
  const Case cases[] = {
      {left_, narrow, nullptr, kMsgColumnCountMismatch},
      {enums1, enums2, nullptr, kMsgTypeMismatch},
      {left_, right_, &missing, kMsgUnknownIdentifier},
      {left_, narrow, &byName, kMsgUnknownIdentifier},
  };
  for (const Case& c : cases) {
    try {
      TQlbSetOperation::BuildResult(Session(), c.Left, c.Right, c.Corresponding);
      ADD_FAILURE() << "no error for code " << c.Code;
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, c.Code);
    }
  }
  // CORRESPONDING pairs by name: only A of both.
  const std::vector<std::string> onlyA = {"a"};
  const int16_t result = TQlbSetOperation::BuildResult(Session(), left_, narrow, &onlyA);
  ASSERT_GT(result, 0);
  // Fill gets the same column list as BuildResult, so that the rows are compared and copied over
  // the columns the result was built with. The lower case a finds column A. Lefts has the distinct
  // values 1, 2, 3 and 5, Narrow takes away 1, and three rows remain.
  EXPECT_EQ(TQlbSetOperation::Fill(Session(), TKind::kExcept, false, left_, narrow, result, &onlyA), 3);
  EXPECT_EQ(Sorted(Rows(result)), (std::vector<std::string>{"2", "3", "5"}));
}

// ---------------------------------------------------------------------------
// Grouping over a parsed SELECT block.

class GroupingTest : public SetOperationTest {
 protected:
  // The parsed tree belongs to command_, so the returned reference outlives the local parser but
  // dies with the next call of Parse, which replaces the command. The casts are to references: a
  // text that is no query, or whose first term is no SELECT block, throws std::bad_cast instead of
  // giving a null pointer.
  TQlbSqlSelectExpression& Parse(std::u16string_view text) {
    TSqlParser parser;
    parser.Text = std::u16string(text);
    command_ = parser.ParseStatement(&Session());
    auto& query = dynamic_cast<TQlbSqlQuery&>(*command_);
    return dynamic_cast<TQlbSqlSelectExpression&>(query.TableExpression()->Term().Primitive());
  }

  // Creates the table the grouping writes its rows to, with one text column that fits a SELECT of
  // Name alone. The return value is a slot, which the callers check to be above 0 before they use
  // it.
  int16_t FinalTable() {
    TQlbColumnInfo info;
    std::snprintf(info.Name, sizeof info.Name, "%s", "Name");
    info.Type = kColumnString;
    info.Length = 20;
    const TQlbColumnInfo columns[] = {info};
    return Session().CreateTempTable("GroupResultSet", columns);
  }

  std::unique_ptr<TQlbSqlCommand> command_;
};

// Keys come in the order of GROUP BY, not of the select list: qty, NAME gives $2 before $1. Qty is
// the third element of the select list and still reads $2, so the number is not the element's
// position there.
TEST_F(GroupingTest, KeyTextNamesThePlainColumnsWhateverTheLetterCase) {
  std::string text;
  EXPECT_EQ(TQlbGrouping(Session(), Parse(u"SELECT Name, Count(*), Qty FROM Items GROUP BY qty, NAME")).KeyText(text),
            0);
  EXPECT_EQ(text, "$2, $1");
  // A block without GROUP BY is no error and has an empty key. As text still holds the keys of the
  // call before, this also checks that KeyText clears it.
  EXPECT_EQ(TQlbGrouping(Session(), Parse(u"SELECT Count(*) FROM Items")).KeyText(text), 0);
  EXPECT_EQ(text, "");
  // Name is selected as a plain column but is not grouped, so a group would have no single value
  // for it. The refusal is a negative message code, returned and also recorded in the session's
  // services.
  EXPECT_EQ(TQlbGrouping(Session(), Parse(u"SELECT Name FROM Items GROUP BY Qty")).KeyText(text),
            -kMsgNonAggregateNotGrouped);
  EXPECT_EQ(Services().ErrorCode(), -kMsgNonAggregateNotGrouped);
}

// Starting from 1, a step of 0 stays at 1 and a step of -1 moves away from 5, so neither would
// ever reach the end of the raster. Run has to refuse both steps instead of looping.
TEST_F(GroupingTest, RasterWithoutAForwardStepFails) {
  for (const std::u16string_view step : {u"0", u"-1"}) {
    const int16_t final = FinalTable();
    ASSERT_GT(final, 0) << Services().GetErrorText();
    TQlbSqlSelectExpression& select =
        Parse(u"SELECT Name FROM Items GROUP BY Name RASTER FROM 1 TO 5 STEP " + std::u16string(step));
    uint8_t index = 255;
    EXPECT_EQ(TQlbGrouping(Session(), select).Run(ItemsSlot(), final, "", index), -kMsgInvalidSearchCondition);
    EXPECT_EQ(Services().ErrorCode(), -kMsgInvalidSearchCondition);
  }
}

// A raster supplies values for one key, and with Name and Qty there is no single column to fill.
// The two codes differ here: Run returns the general search condition error, while the services
// keep the more exact reason, so a caller has to read both.
TEST_F(GroupingTest, RasterOverTwoKeyColumnsFails) {
  const int16_t final = FinalTable();
  ASSERT_GT(final, 0);
  TQlbSqlSelectExpression& select =
      Parse(u"SELECT Name, Qty FROM Items GROUP BY Name, Qty RASTER FROM 1 TO 5 STEP 1");
  uint8_t index = 255;
  EXPECT_EQ(TQlbGrouping(Session(), select).Run(ItemsSlot(), final, "", index), -kMsgInvalidSearchCondition);
  EXPECT_EQ(Services().ErrorCode(), -kMsgNotADataField);
}

// ---------------------------------------------------------------------------
// Through the statement.

class GroupedStatementTest : public SetOperationTest {
 protected:
  // The query's rows, read and as posted, are the same when its groups are
  // gathered in memory as when the cache has room for a few groups only and
  // the rest goes the sorted way.
  void ExpectGatheredAsSorted(std::u16string_view query) {
    // The limit belongs to the page manager and not to a statement, so it applies to whatever runs
    // next. It has to be put back before the function ends, or the next query's first two runs
    // would take the sorted way too and the comparison would prove nothing.
    TQlbPageManager& pages = PageManager();
    const int64_t limit = pages.CacheLimit;
    const std::vector<std::string> gathered = Run(query);
    const std::vector<std::string> gatheredPosted = PostedRows(query);
    pages.CacheLimit = 600;
    const std::vector<std::string> sorted = Run(query);
    const std::vector<std::string> sortedPosted = PostedRows(query);
    pages.CacheLimit = limit;
    // Two empty results would compare equal, so a query handed to this function has to yield at
    // least one row. The checks come after the limit is restored and are not fatal, so a failing
    // query leaves the following ones a correct start.
    EXPECT_FALSE(gathered.empty()) << WideToAnsi(query);
    EXPECT_EQ(gathered, sorted) << WideToAnsi(query);
    EXPECT_EQ(gatheredPosted, sortedPosted) << WideToAnsi(query);
  }

  // Runs a statement through Parse, Prepare and Execute, in that order, and reads its result the
  // way a client sees it. The cursor is declared after the statement, so it is closed before the
  // statement whose result it reads goes away.
  std::vector<std::string> Run(std::u16string_view sql) {
    TQlbStatement statement(&Session());
    EXPECT_EQ(statement.Parse(sql), 0) << Services().GetErrorText();
    EXPECT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    EXPECT_GE(statement.Execute(), 0) << Services().GetErrorText();
    std::vector<std::string> rows;
    const uint16_t slot = statement.GetResultSet();
    // Slot 0 means that the statement has no result set, and the caller gets an empty list.
    if (slot == 0) return rows;
    TQlbAccessor cursor(Session(), "Cursor", slot);
    // When the result carries an index, the rows are read through it, since the order of the
    // groups may lie in that index and not in the records. Without this step the rows would come
    // in the order they were posted, which is what PostedRows looks at.
    if (const uint8_t index = statement.GetResultIndexNo(); index != sql::TQlbQuery::kNoIndex) {
      EXPECT_EQ(cursor.SetOrder(kIndexOrder, index), 0);
    }
    for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
      std::string row;
      for (int32_t c = 1; c <= cursor.Relation().GetColumnCount(); ++c) {
        std::string text;
        cursor.GetFieldAsString(c, text);
        row += (c > 1 ? "|" : "") + text;
      }
      rows.push_back(row);
    }
    return rows;
  }

  // The result's rows in the order they were posted.
  std::vector<std::string> PostedRows(std::u16string_view sql) {
    // Executes the statement once more and sets no index order on the cursor, so the rows come as
    // they lie in the table. Comparing this as well as Run's order finds a difference that an
    // index on the result would hide.
    TQlbStatement statement(&Session());
    EXPECT_EQ(statement.Parse(sql), 0) << Services().GetErrorText();
    EXPECT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
    EXPECT_GE(statement.Execute(), 0) << Services().GetErrorText();
    const uint16_t slot = statement.GetResultSet();
    if (slot == 0) return {};
    TQlbAccessor cursor(Session(), "Posted", slot);
    return testing::AccessorRows(cursor);
  }

  // The regions are mixed, so no group's rows lie together except by chance of a single row. North
  // is 1 + 3 + 6 = 10 over three rows, South 2 + 5 = 7 over two, and East and West have one row
  // each, with 4 and 7.
  void LoadSales() {
    Load(u"Sales", {{"Region", kColumnString, 10}, {"Qty", kColumnLongInt}},
         {{u"North", u"1"}, {u"South", u"2"}, {u"North", u"3"}, {u"East", u"4"}, {u"South", u"5"},
          {u"North", u"6"}, {u"West", u"7"}});
  }
};

// The queries have no ORDER BY, yet the groups are expected in the order of their key. The last
// two differ in GROUP BY alone: over no source rows, Count(*) without it gives one row holding 0,
// and with it there is no group and so no row.
TEST_F(GroupedStatementTest, GroupsCountAndSumInTheirOrder) {
  LoadSales();
  EXPECT_EQ(Run(u"SELECT Region, Count(*), Sum(Qty) FROM Sales GROUP BY Region"),
            (std::vector<std::string>{"East|1|4", "North|3|10", "South|2|7", "West|1|7"}));
  EXPECT_EQ(Run(u"SELECT Region, Count(*) FROM Sales GROUP BY Region HAVING Count(*) > 1"),
            (std::vector<std::string>{"North|3", "South|2"}));
  EXPECT_EQ(Run(u"SELECT Count(*) FROM Sales WHERE Qty > 100"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(Run(u"SELECT Region, Count(*) FROM Sales WHERE Qty > 100 GROUP BY Region").empty());
}

// TOP cannot stop at the first two regions read, which would be North and South, nor at the second
// group's first row. East comes fourth in the table and North's last row sixth, so the source has
// to be read on before the two groups are known and complete.
TEST_F(GroupedStatementTest, TopKeepsTheFirstWholeGroupsOfTheResultsOrder) {
  LoadSales();
  // The two first by Region, each with its whole count and sum.
  EXPECT_EQ(Run(u"SELECT TOP 2 Region, Count(*), Sum(Qty) FROM Sales GROUP BY Region"),
            (std::vector<std::string>{"East|1|4", "North|3|10"}));
}

// Qty < 3 leaves the groups 1 and 2. The raster runs over 1, 2, 3, 4; the values 3 and 4 have no
// source row and are added with an empty count, not with 0.
TEST_F(GroupedStatementTest, RasterAppendsTheValuesAfterTheLastGroup) {
  LoadSales();
  EXPECT_EQ(Run(u"SELECT Qty, Count(*) FROM Sales WHERE Qty < 3 GROUP BY Qty RASTER FROM 1 TO 4 STEP 1"),
            (std::vector<std::string>{"1|1", "2|1", "3|", "4|"}));
}

// The chain is worked from left to right. The UNION gives 1, 2, 3, 4, 5 and the EXCEPT takes away
// 1 and 2. If EXCEPT were done first, Rights would shrink to 4 and 5, and the UNION with Lefts
// would bring 1 and 2 back.
TEST_F(GroupedStatementTest, SetOperationChainsAndAllForms) {
  LoadOperands();
  EXPECT_EQ(Sorted(Run(u"SELECT A FROM Lefts UNION SELECT A FROM Rights EXCEPT SELECT A FROM Lefts WHERE A < 3")),
            (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(Sorted(Run(u"SELECT A FROM Lefts INTERSECT ALL SELECT A FROM Rights")),
            (std::vector<std::string>{"1", "2", "2", "5"}));
  EXPECT_EQ(Sorted(Run(u"SELECT A FROM Lefts EXCEPT ALL SELECT A FROM Rights")),
            (std::vector<std::string>{"1", "1", "3"}));
}

// The refusal comes from Prepare, not from Parse, which accepts the text. UNION ALL keeps all
// copies and never has to compare two memos, so the same columns are allowed there. The direct
// TQlbSetOperation calls above do merge equal memos, so this rule is the statement's.
TEST_F(GroupedStatementTest, AUnionThatWouldMergeMemosIsRefused) {
  LoadOperands();
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.Parse(u"SELECT A, M FROM Lefts UNION SELECT A, M FROM Rights"), 0);
  EXPECT_EQ(statement.Prepare(), -kMsgWrongFieldType);
  ASSERT_EQ(statement.Parse(u"SELECT A, M FROM Lefts UNION ALL SELECT A, M FROM Rights"), 0);
  EXPECT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
}

// The index has to be made between Prepare, which creates the result table, and Execute, which
// posts the group rows into it. The failure then arises while groups are being written, and
// Execute has to report it instead of returning a shorter result.
TEST_F(GroupedStatementTest, AGroupRowThatCannotBePostedEndsTheGrouping) {
  LoadSales();
  TQlbStatement statement(&Session());
  ASSERT_EQ(statement.Parse(u"SELECT Region, Count(*) FROM Sales GROUP BY Region"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << Services().GetErrorText();
  // A unique index over the counts: East and West both count 1.
  TQlbRelation& result = *Session().Relation(statement.GetResultSet());
  TQlbIndexDef unique;
  unique.Clear();
  // The index has one part, built over column 2 of the result, the count. Size and type are read
  // from the relation so that the part matches the column as Prepare made it.
  unique.SetPart(1, 2, result.GetColumnSize(2), static_cast<uint8_t>(result.GetColumnType(2)));
  ASSERT_GE(result.CreateTempIndex(unique, true), 0) << Services().GetErrorText();
  EXPECT_EQ(statement.Execute(), kStmtCannotExecute);
  // Execute returns a general statement code, and the cause, the violated uniqueness, is found in
  // the services.
  EXPECT_EQ(Services().ErrorCode(), -kMsgRecordsNotUnique);
}

// Integer keys are gathered in memory while the plan runs; past the cache's
// budget the rows are sorted instead. Both ways give the same rows in the
// same order (the result index's order and the order the rows were posted,
// which decides ties of an index over an aggregate), NULL keys one group.
TEST_F(GroupedStatementTest, GatheredGroupsMatchTheSortedWayRowForRow) {
  std::vector<std::vector<std::u16string>> rows;
  uint32_t seed = 99;
  for (int32_t i = 0; i < 400; ++i) {
    // A linear congruential generator with a fixed seed, so each run of the test loads the same
    // rows. The unsigned arithmetic wraps at 32 bits, which is well defined. Values are taken from
    // the higher bits, because the lowest ones repeat after a few steps.
    seed = seed * 1103515245u + 12345u;
    const uint32_t pick = (seed >> 16) % 23;
    // pick runs from 0 to 22. 0 becomes NULL, while 11 and 22 become the number 0, so a NULL group
    // and a 0 group both can occur and must stay apart. The other picks give 1 to 10, for example
    // 14 gives Bin 3 and Shelf 2.
    rows.push_back({pick == 0 ? u"NULL" : AnsiToWide(std::to_string(pick % 11)),
                    AnsiToWide(std::to_string((seed >> 8) % 40)), AnsiToWide(std::to_string(pick % 3))});
  }
  Load(u"Stock", {{"Bin", kColumnLongInt, 0, kNullable}, {"Qty", kColumnLongInt}, {"Shelf", kColumnSmallInt}},
       rows);
  // First and Last depend on the order in which a group's rows are read, and ordering by Last(Qty)
  // can leave ties that fall back on the order of posting. The remaining queries move the key
  // behind an aggregate, use two keys with WHERE and HAVING, and cut the groups with TOP.
  const char16_t* queries[] = {
      u"SELECT Bin, Count(*), Sum(Qty), Min(Qty), Max(Qty), Avg(Qty) FROM Stock GROUP BY Bin",
      u"SELECT Count(*), Bin FROM Stock GROUP BY Bin",
      u"SELECT Shelf, Bin, Sum(Qty) FROM Stock WHERE Qty > 5 GROUP BY Shelf, Bin HAVING Count(*) > 2",
      u"SELECT Bin, Last(Qty), First(Qty), MaxN(Qty, 2) FROM Stock GROUP BY Bin ORDER BY 2 DESC",
      u"SELECT TOP 3 Sum(Qty), Shelf FROM Stock GROUP BY Shelf",
  };
  for (const char16_t* query : queries) ExpectGatheredAsSorted(query);
  // No Qty is below 0, so there is no group at all. This stands apart from the list because
  // ExpectGatheredAsSorted refuses an empty result.
  EXPECT_EQ(Run(u"SELECT Bin, Count(*) FROM Stock WHERE Qty < 0 GROUP BY Bin"), std::vector<std::string>{});
}

// Text keys are gathered in memory too, letter case folded as the sort
// folds it: each group reads its last row's spelling, as the sorted way.
TEST_F(GroupedStatementTest, GatheredTextGroupsMatchTheSortedWayRowForRow) {
  // The spellings include case variants in plain and accented letters, an empty text and a NULL.
  // The loader turns the text NULL into a null value, which is a group of its own beside the empty
  // text.
  const char16_t* const spellings[] = {u"north", u"North", u"NORTH", u"south", u"South", u"east",
                                       u"\u00e9t\u00e9", u"\u00c9T\u00c9", u"", u"NULL", u"west"};
  std::vector<std::vector<std::u16string>> rows;
  uint32_t seed = 7;
  for (int32_t i = 0; i < 300; ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t pick = (seed >> 16) % std::size(spellings);
    rows.push_back({spellings[pick], AnsiToWide(std::to_string((seed >> 8) % 40)),
                    AnsiToWide(std::to_string((seed >> 20) % 3))});
  }
  Load(u"Visits", {{"Region", kColumnString, 12, kNullable}, {"Qty", kColumnLongInt}, {"Shelf", kColumnSmallInt}},
       rows);
  const char16_t* queries[] = {
      u"SELECT Region, Count(*), Sum(Qty), Min(Qty), Max(Qty) FROM Visits GROUP BY Region",
      u"SELECT Count(*), Region FROM Visits GROUP BY Region ORDER BY 1 DESC",
      u"SELECT Shelf, Region, Sum(Qty) FROM Visits WHERE Qty > 5 GROUP BY Shelf, Region HAVING Count(*) > 2",
      u"SELECT Region, Last(Qty), First(Qty) FROM Visits GROUP BY Region",
  };
  for (const char16_t* query : queries) ExpectGatheredAsSorted(query);
  // north, North and NORTH are one group; so are the two spellings of "ete".
  const std::vector<std::string> groups = Run(u"SELECT Region, Count(*) FROM Visits GROUP BY Region");
  // Eleven spellings make seven groups: north in three forms, south in two, the accented word in
  // two, and east, west, the empty text and NULL once each.
  EXPECT_EQ(groups.size(), 7u);
}

// A gathered group keeps its last row's plain columns and writes its row
// from them; a HAVING or an aggregate element that reads a column outside
// its aggregates, or a plain element that is no bare column, reads the
// source row again. Either way the rows are the sorted way's: NULLs, and
// the letter case of the group's last row.
TEST_F(GroupedStatementTest, GroupRowsFromTheKeptLastRowMatchTheSortedWay) {
  // Case variants of red and blue share a group, so the spelling shown tells which row was kept as
  // the last one. The empty text and NULL are again two different keys.
  const char16_t* const hues[] = {u"red", u"Red", u"NULL", u"blue", u"", u"BLUE"};
  std::vector<std::vector<std::u16string>> rows;
  uint32_t seed = 31;
  for (int32_t i = 0; i < 300; ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t pick = (seed >> 16) % 17;
    // Bin is NULL for pick 0 and otherwise pick % 9, so 9 gives 0. Mass is either NULL or 1.5,
    // which makes it a key that splits a group by nullness alone.
    rows.push_back({pick == 0 ? u"NULL" : AnsiToWide(std::to_string(pick % 9)), hues[(seed >> 12) % std::size(hues)],
                    AnsiToWide(std::to_string((seed >> 8) % 40)), (seed >> 20) % 5 == 0 ? u"NULL" : u"1.5"});
  }
  Load(u"Crates", {{"Bin", kColumnLongInt, 0, kNullable}, {"Hue", kColumnString, 8, kNullable},
                 {"Qty", kColumnLongInt}, {"Mass", kColumnFloat, 0, kNullable}},
       rows);
  // The first three queries need just bare columns and aggregates. HAVING Bin > 3 and Bin +
  // Count(*) read a column outside an aggregate, and Bin * 2 is a plain element that is no bare
  // column. The last query sums a nullable column, so NULLs have to be passed over in the same way
  // on both paths.
  const char16_t* queries[] = {
      u"SELECT Bin, Hue, Count(*), Sum(Qty), Mass FROM Crates GROUP BY Bin, Hue, Mass",
      u"SELECT Hue, Bin, Max(Qty) FROM Crates GROUP BY Hue, Bin",
      u"SELECT Hue, Mass, Count(*) FROM Crates GROUP BY Hue, Mass",
      u"SELECT Sum(Qty) * 2, Hue, Bin FROM Crates GROUP BY Bin, Hue HAVING Sum(Qty) > 40",
      u"SELECT Bin, Count(*) FROM Crates GROUP BY Bin HAVING Bin > 3",
      u"SELECT Bin, Bin + Count(*), Hue FROM Crates GROUP BY Bin, Hue",
      u"SELECT Bin * 2, Count(*) FROM Crates GROUP BY Bin * 2",
      u"SELECT Qty, Hue, Count(*), Sum(Bin) FROM Crates GROUP BY Qty, Hue",
  };
  for (const char16_t* query : queries) ExpectGatheredAsSorted(query);
}

#if QLB_TEST_SQLITE
// Generated rows grouped here and in SQLite, with HAVING and ORDER BY.
TEST_F(GroupedStatementTest, GroupingOfGeneratedRowsAgreesWithSqlite) {
  testing::SqliteMemory sqlite;
  sqlite.Exec("CREATE TABLE Sales (Region TEXT, Qty INTEGER)");
  std::vector<std::vector<std::u16string>> rows;
  uint32_t seed = 4711;
  for (int32_t i = 0; i < 300; ++i) {
    seed = seed * 1103515245u + 12345u;
    // The regions are single capital letters from A to I. SQLite compares text by its bytes, while
    // the engine folds letter case, so mixed case would give the two different groups.
    const std::string region(1, static_cast<char>('A' + (seed >> 16) % 9));
    const int32_t qty = static_cast<int32_t>((seed >> 8) % 50);
    rows.push_back({AnsiToWide(region), AnsiToWide(std::to_string(qty))});
    sqlite.Exec("INSERT INTO Sales VALUES ('" + region + "', " + std::to_string(qty) + ")");
  }
  Load(u"Sales", {{"Region", kColumnString, 10}, {"Qty", kColumnLongInt}}, rows);
  const char* queries[] = {
      "SELECT Region, Count(*), Sum(Qty), Min(Qty), Max(Qty) FROM Sales GROUP BY Region",
      "SELECT Region, Count(*) FROM Sales WHERE Qty > 10 GROUP BY Region HAVING Sum(Qty) > 400",
      "SELECT Qty, Count(*) FROM Sales GROUP BY Qty HAVING Count(*) > 6",
  };
  for (const char* query : queries) {
    // SQLite promises no order without ORDER BY, so it is added for SQLite alone. The engine's own
    // query goes without it and is compared row by row, which also tests that its groups come in
    // key order.
    const std::vector<std::string> expected = sqlite.Rows(std::string(query) + " ORDER BY 1");
    EXPECT_FALSE(expected.empty()) << query;
    EXPECT_EQ(Run(AnsiToWide(query)), expected) << query;
  }
}

// A correlated aggregate sub-query over outer values that first never repeat
// (its kept accumulators give up) and then repeat: the rows are SQLite's.
TEST_F(GroupedStatementTest, CorrelatedAggregatesOverUnrepeatedThenRepeatedValuesAgreeWithSqlite) {
  testing::SqliteMemory sqlite;
  sqlite.Exec("CREATE TABLE Orders (OrderNo INTEGER, Total INTEGER); CREATE TABLE Lines (OrderNo INTEGER, Price INTEGER)");
  // One transaction around the thousands of inserts spares SQLite a commit for each row.
  sqlite.Exec("BEGIN");
  std::vector<std::vector<std::u16string>> orders, lines;
  uint32_t seed = 99;
  // The comma expression first advances the captured seed and then returns a value from 0 to 99
  // taken from the new one. Each call changes what later calls give, so the order of the calls
  // below is part of the test data.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 100; };
  for (int32_t i = 1; i <= 6000; ++i) {
    // The first 5000 orders have the numbers 1 to 5000, each once. The last 1000 draw from 1 to
    // 60, so those numbers come back again and again after the long run without a repeat.
    const int32_t orderNo = i <= 5000 ? i : static_cast<int32_t>(next() % 60) + 1;
    const auto total = static_cast<int32_t>(next());
    orders.push_back({AnsiToWide(std::to_string(orderNo)), AnsiToWide(std::to_string(total))});
    sqlite.Exec("INSERT INTO Orders VALUES (" + std::to_string(orderNo) + ", " + std::to_string(total) + ")");
  }
  for (int32_t orderNo = 1; orderNo <= 5000; ++orderNo) {
    // The loop counts down to 0 inclusive, so a start of 0, 1 or 2 gives one, two or three lines,
    // and no order number up to 5000 is without a line. The cast to a signed type matters, as an
    // unsigned k would always be at least 0.
    for (int32_t k = static_cast<int32_t>(next() % 3); k >= 0; --k) {
      const auto price = static_cast<int32_t>(next());
      lines.push_back({AnsiToWide(std::to_string(orderNo)), AnsiToWide(std::to_string(price))});
      sqlite.Exec("INSERT INTO Lines VALUES (" + std::to_string(orderNo) + ", " + std::to_string(price) + ")");
    }
  }
  sqlite.Exec("COMMIT");
  Load(u"Orders", {{"OrderNo", kColumnLongInt}, {"Total", kColumnLongInt}}, orders);
  Load(u"Lines", {{"OrderNo", kColumnLongInt}, {"Price", kColumnLongInt}}, lines);
  {
    TQlbStatement index(&Session());
    ASSERT_EQ(index.Parse(u"CREATE INDEX ByOrder ON Lines (OrderNo)"), 0) << Services().GetErrorText();
    ASSERT_EQ(index.Prepare(), 0) << Services().GetErrorText();
    ASSERT_GE(index.Execute(), 0) << Services().GetErrorText();
  }
  // In the second query an order whose lines all cost 20 or less has no line left for AVG. The
  // average is then NULL, the comparison is not true and the order drops out on both sides.
  const char* queries[] = {
      "SELECT o.OrderNo, o.Total FROM Orders o WHERE o.Total < "
      "(SELECT SUM(l.Price) FROM Lines l WHERE l.OrderNo = o.OrderNo)",
      "SELECT o.OrderNo, o.Total FROM Orders o WHERE o.Total > "
      "(SELECT AVG(l.Price) FROM Lines l WHERE l.OrderNo = o.OrderNo AND l.Price > 20)",
  };
  for (const char* query : queries) {
    const std::vector<std::string> expected = sqlite.Rows(query);
    EXPECT_GT(expected.size(), 1000u) << query;
    // Neither query has an ORDER BY, so both lists are sorted before they are compared. Repeated
    // orders stay in the lists as copies, and a row given once too often is found.
    EXPECT_EQ(Sorted(Run(AnsiToWide(query))), Sorted(expected)) << query;
  }
}

// A sub-query whose WHERE is only column = outer value, an index on that
// integer column, reads the index range alone: NULL outer values select no
// line (NULL lines match nothing), orders without lines and repeated order
// numbers, the operands either way round; an outer value of another type,
// or a further condition, keeps the WHERE. The rows are SQLite's.
TEST_F(GroupedStatementTest, CorrelatedAggregatesOverAnIndexRangeAgreeWithSqlite) {
  testing::SqliteMemory sqlite;
  sqlite.Exec("CREATE TABLE Orders (Id INTEGER, OrderNo INTEGER, Ref INTEGER, Total INTEGER); "
              "CREATE TABLE Lines (OrderNo INTEGER, Price INTEGER)");
  sqlite.Exec("BEGIN");
  std::vector<std::vector<std::u16string>> orders, lines;
  uint32_t seed = 5;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 100; };
  // A negative number stands for NULL in the generator. The same text serves both sides: the table
  // loader reads it as a null value, and in the INSERT it is the SQL literal.
  const auto text = [](int32_t value) { return value < 0 ? std::string("NULL") : std::to_string(value); };
  for (int32_t i = 1; i <= 700; ++i) {
    // Every tenth order number NULL, some repeated, some without lines.
    const int32_t orderNo = i % 10 == 0 ? -1 : (i > 500 ? static_cast<int32_t>(next() % 300) + 1 : i);
    const auto total = static_cast<int32_t>(next());
    // Ref is a SmallInt holding the order number modulo 200, for example 437 gives 37, while the
    // lines' OrderNo is a LongInt. It supplies the outer value of another type. An order number of
    // 200 gives 0, which no line has.
    const int32_t ref = orderNo < 0 ? -1 : orderNo % 200;
    orders.push_back({AnsiToWide(std::to_string(i)), AnsiToWide(text(orderNo)), AnsiToWide(text(ref)), AnsiToWide(std::to_string(total))});
    sqlite.Exec("INSERT INTO Orders VALUES (" + std::to_string(i) + ", " + text(orderNo) + ", " + text(ref) + ", " + std::to_string(total) +
                ")");
  }
  for (int32_t orderNo = 1; orderNo <= 450; ++orderNo) {
    // k starts at -1, 0, 1 or 2 and the loop needs it above 0, so an order number gets no line in
    // two cases out of four, and one or two lines otherwise.
    for (int32_t k = static_cast<int32_t>(next() % 4) - 1; k > 0; --k) {
      const auto price = static_cast<int32_t>(next());
      const int32_t lineOrder = next() % 15 == 0 ? -1 : orderNo;
      lines.push_back({AnsiToWide(text(lineOrder)), AnsiToWide(std::to_string(price))});
      sqlite.Exec("INSERT INTO Lines VALUES (" + text(lineOrder) + ", " + std::to_string(price) + ")");
    }
  }
  sqlite.Exec("COMMIT");
  Load(u"Orders", {{"Id", kColumnLongInt}, {"OrderNo", kColumnLongInt, 0, kNullable}, {"Ref", kColumnSmallInt, 0, kNullable},
                   {"Total", kColumnLongInt}},
       orders);
  Load(u"Lines", {{"OrderNo", kColumnLongInt, 0, kNullable}, {"Price", kColumnLongInt}}, lines);
  {
    TQlbStatement index(&Session());
    ASSERT_EQ(index.Parse(u"CREATE INDEX ByOrder ON Lines (OrderNo)"), 0) << Services().GetErrorText();
    ASSERT_EQ(index.Prepare(), 0) << Services().GetErrorText();
    ASSERT_GE(index.Execute(), 0) << Services().GetErrorText();
  }
  // SUM and MAX over no lines are NULL and drop the order, but COUNT is 0, so 0 = COUNT(*) has to
  // keep the orders with a NULL number and those without lines. NOT with <> means the same as
  // equality, NULLs included, though it is not written as one.
  const char* queries[] = {
      "SELECT o.Id, o.Total FROM Orders o WHERE o.Total < "
      "(SELECT SUM(l.Price) FROM Lines l WHERE l.OrderNo = o.OrderNo)",
      "SELECT o.Id, o.Total FROM Orders o WHERE o.Total >= "
      "(SELECT MAX(l.Price) FROM Lines l WHERE o.OrderNo = l.OrderNo)",
      "SELECT o.Id, o.Total FROM Orders o WHERE 0 = "
      "(SELECT COUNT(*) FROM Lines l WHERE l.OrderNo = o.OrderNo)",
      "SELECT o.Id, o.Total FROM Orders o WHERE 2 <= "
      "(SELECT COUNT(l.Price) FROM Lines l WHERE l.OrderNo = o.OrderNo)",
      "SELECT o.Id, o.Total FROM Orders o WHERE o.Total < "
      "(SELECT SUM(l.Price) FROM Lines l WHERE l.OrderNo = o.Ref)",
      "SELECT o.Id, o.Total FROM Orders o WHERE o.Total > "
      "(SELECT AVG(l.Price) FROM Lines l WHERE l.OrderNo = o.OrderNo AND l.Price > 20)",
      "SELECT o.Id, o.Total FROM Orders o WHERE 0 < "
      "(SELECT COUNT(*) FROM Lines l WHERE NOT l.OrderNo <> o.OrderNo)",
  };
  for (const char* query : queries) {
    const std::vector<std::string> expected = sqlite.Rows(query);
    EXPECT_GT(expected.size(), 20u) << query;
    EXPECT_EQ(Sorted(Run(AnsiToWide(query))), Sorted(expected)) << query;
  }
}
#endif

}  // namespace
}  // namespace qlb
