// The statement tree: the shape the parser gives queries (set operations,
// SELECT blocks, references, sort orders), normalising, alias
// renaming, column lookups, copies, and the outer references through which a
// sub-query reads the enclosing query's current row (tables Orders and Items
// of a real session).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

// The cast is made before release(), while the base pointer still owns the tree; ownership then
// moves to the typed pointer without the statement being deleted in between. The query comes back
// as parsed, before AfterParse, so tests of the tree's shape see the parser's own nesting.
std::unique_ptr<TQlbSqlQuery> ParseQuery(std::u16string_view text, TQlbLocalSession* session = nullptr) {
  TSqlParser parser;
  parser.Text = text;
  std::unique_ptr<TQlbSqlCommand> statement = parser.ParseStatement(session);
  auto* query = dynamic_cast<TQlbSqlQuery*>(statement.get());
  EXPECT_NE(query, nullptr);
  statement.release();
  return std::unique_ptr<TQlbSqlQuery>(query);
}

// AfterParse is the normalising step and works on the tree in place, so brackets and SELECT blocks
// of the text may be gone from the query returned here.
std::unique_ptr<TQlbSqlQuery> Normalised(std::u16string_view text, TQlbLocalSession* session = nullptr) {
  auto query = ParseQuery(text, session);
  query->AfterParse();
  return query;
}

// The parser's error code for a text, 0 when it parses.
int ParseError(std::u16string_view text) {
  // Only ESqlParser is turned into a code. An exception of another type leaves the function and
  // fails the calling test, so an expected 0 can't hide one.
  try {
    ParseQuery(text);
  } catch (const ESqlParser& e) {
    return e.ErrorCode;
  }
  return 0;
}

// A primitive of another kind, such as a SELECT block, gives a text in angle brackets, so a
// comparison with a table name fails with a readable message instead of following a null pointer.
std::string TableOf(const TQlbSqlTableTerm& term) {
  const auto* simple = dynamic_cast<const TQlbSqlTableSimplePrimitive*>(&term.Primitive());
  return simple != nullptr ? simple->TableName() : std::string("<not a table>");
}

// The query inside a parenthesised primitive.
const TQlbSqlTableExpression* NestedOf(const TQlbSqlTableTerm& term) {
  // A primitive that is not a simple one gives null, so callers assert the result before they
  // follow it.
  const auto* simple = dynamic_cast<const TQlbSqlTableSimplePrimitive*>(&term.Primitive());
  return simple != nullptr ? simple->Expression() : nullptr;
}

// The cast is to a reference: if the leftmost primitive is not a SELECT block it throws
// std::bad_cast, which ends the test there. The result points into the query, which has to outlive
// it.
const TQlbSqlSelectExpression& SelectOf(const TQlbSqlQuery& query) {
  return dynamic_cast<const TQlbSqlSelectExpression&>(query.TableExpression()->Term().Primitive());
}

// Expected statement texts are narrow literals, so wide results pass through here before a
// comparison or a failure message.
std::string Narrow(const std::u16string& text) { return WideToAnsi(text); }

TEST(SqlQueryTreeTest, UnionAndExceptApplyLeftToRight) {
  // a UNION b EXCEPT c: the EXCEPT takes (a UNION b) as its left operand.
  auto query = ParseQuery(u"TABLE a UNION TABLE b EXCEPT TABLE c");
  // The node at the top is the operator applied last. Here that is EXCEPT, which the tree marks by
  // Union being false.
  const TQlbSqlTableExpression& top = *query->TableExpression();
  EXPECT_FALSE(top.Union);
  ASSERT_NE(top.Right(), nullptr);
  EXPECT_EQ(TableOf(top.Right()->Term()), "c");
  // The earlier UNION is not reached through Right(). It sits whole inside the primitive of the
  // top node's term, the place a bracketed query would take, so the tree reads as (a UNION b)
  // EXCEPT c.
  const TQlbSqlTableExpression* left = NestedOf(top.Term());
  ASSERT_NE(left, nullptr);
  EXPECT_TRUE(left->Union);
  EXPECT_EQ(TableOf(left->Term()), "a");
  ASSERT_NE(left->Right(), nullptr);
  EXPECT_EQ(TableOf(left->Right()->Term()), "b");

  auto other = ParseQuery(u"TABLE a EXCEPT ALL TABLE b UNION TABLE c");
  // With the operators swapped, All proves to belong to one operator: the inner EXCEPT ALL has it
  // set, the UNION around it has it clear.
  EXPECT_TRUE(other->TableExpression()->Union);
  EXPECT_FALSE(other->TableExpression()->All);
  ASSERT_NE(NestedOf(other->TableExpression()->Term()), nullptr);
  EXPECT_FALSE(NestedOf(other->TableExpression()->Term())->Union);
  EXPECT_TRUE(NestedOf(other->TableExpression()->Term())->All);
}

TEST(SqlQueryTreeTest, IntersectBindsTighterThanUnion) {
  auto right = ParseQuery(u"TABLE a UNION TABLE b INTERSECT TABLE c");
  // INTERSECT lives one level below UNION and EXCEPT: it links terms, while they link table
  // expressions. So a stands alone as the first term, and b, the term of the right operand,
  // carries c as its own Right().
  const TQlbSqlTableExpression& top = *right->TableExpression();
  EXPECT_EQ(TableOf(top.Term()), "a");
  EXPECT_EQ(top.Term().Right(), nullptr);
  ASSERT_NE(top.Right(), nullptr);
  EXPECT_EQ(TableOf(top.Right()->Term()), "b");
  ASSERT_NE(top.Right()->Term().Right(), nullptr);
  EXPECT_EQ(TableOf(*top.Right()->Term().Right()), "c");

  auto left = ParseQuery(u"TABLE a INTERSECT TABLE b EXCEPT TABLE c");
  // The same rule from the other side: b hangs on the term of a, and EXCEPT, with c at its right,
  // is the only operator on the expression level.
  const TQlbSqlTableExpression& first = *left->TableExpression();
  EXPECT_FALSE(first.Union);
  ASSERT_NE(first.Term().Right(), nullptr);
  EXPECT_EQ(TableOf(*first.Term().Right()), "b");
  EXPECT_EQ(TableOf(first.Right()->Term()), "c");

  // A chain of INTERSECTs nests to the left like the others.
  auto chain = ParseQuery(u"TABLE a INTERSECT TABLE b INTERSECT ALL TABLE c");
  const TQlbSqlTableTerm& term = chain->TableExpression()->Term();
  // The term at the top stands for the last INTERSECT, which is the one written with ALL. The
  // first one is nested in its primitive and must not pick the flag up.
  EXPECT_TRUE(term.All);
  ASSERT_NE(term.Right(), nullptr);
  EXPECT_EQ(TableOf(*term.Right()), "c");
  ASSERT_NE(NestedOf(term), nullptr);
  EXPECT_FALSE(NestedOf(term)->Term().All);
}

TEST(SqlQueryTreeTest, CorrespondingKeepsItsColumnsWithoutQualifiers) {
  auto query = ParseQuery(u"TABLE a UNION CORRESPONDING BY (x, a.y) TABLE b INTERSECT CORRESPONDING TABLE c");
  const TQlbSqlTableExpression& top = *query->TableExpression();
  ASSERT_NE(top.CorrespondingColumns(), nullptr);
  // The column is kept as y although the text says a.y: the names apply to both operands, so a
  // qualifier of one table has no use.
  EXPECT_EQ(*top.CorrespondingColumns(), (std::vector<std::string>{"x", "y"}));
  // Without BY the list is there and empty: columns are paired by name.
  ASSERT_NE(top.Right()->Term().CorrespondingColumns(), nullptr);
  EXPECT_TRUE(top.Right()->Term().CorrespondingColumns()->empty());
  // The text is written from the stored list, so the qualifier is gone here too, and the clause
  // without BY comes out without a list.
  EXPECT_EQ(Narrow(query->SqlText()),
            "TABLE a UNION CORRESPONDING BY (x, y) TABLE b INTERSECT CORRESPONDING TABLE c");
}

TEST(SqlQueryTreeTest, NormalisingReplacesBareTableCopiesAndOuterParentheses) {
  struct Case {
    std::u16string Text;
    std::string Table;  // the table of a TABLE primitive; empty: a SELECT block stays
  };
  // A block gives way to TABLE only when it copies the table whole. An alias does not prevent
  // that; DISTINCT, TOP, a column list, a qualified star, a second table, a join or a further
  // clause does. In the last case the block stays but both pairs of brackets go, which is why
  // IsSingleSelect holds for it.
  const Case cases[] = {
      {u"SELECT * FROM t", "t"},
      {u"SELECT * FROM t p", "t"},
      {u"(SELECT * FROM t)", "t"},
      {u"SELECT DISTINCT * FROM t", ""},
      {u"SELECT TOP 3 * FROM t", ""},
      {u"SELECT a FROM t", ""},
      {u"SELECT t.* FROM t", ""},
      {u"SELECT * FROM t, u", ""},
      {u"SELECT * FROM t ORDER BY a", ""},
      {u"SELECT * FROM t WHERE a = 1", ""},
      {u"SELECT * FROM t HAVING a = 1", ""},
      {u"SELECT * FROM t JOIN u ON t.k = u.k", ""},
      {u"SELECT * FROM t GROUP BY a", ""},
      {u"((SELECT a FROM t))", ""},
  };
  for (const Case& c : cases) {
    // Each text is parsed afresh, since normalising changes the tree it is given.
    auto query = Normalised(c.Text);
    const TQlbSqlTableExpression& expression = *query->TableExpression();
    if (c.Table.empty()) {
      EXPECT_TRUE(expression.IsSingleSelect()) << Narrow(c.Text);
    } else {
      EXPECT_EQ(TableOf(expression.Term()), c.Table) << Narrow(c.Text);
    }
  }
  // Operands of a set operation are normalised too; parentheses around the
  // whole query go, those holding a right operand's own operation stay.
  EXPECT_EQ(Narrow(Normalised(u"(SELECT * FROM a UNION SELECT * FROM b)")->SqlText()), "TABLE a UNION TABLE b");
  // The blank after the closing bracket is part of the rendered text. The brackets themselves have
  // to stay: without them the operators would apply left to right, as (a UNION b) EXCEPT c.
  EXPECT_EQ(Narrow(Normalised(u"TABLE a UNION (TABLE b EXCEPT TABLE c)")->SqlText()),
            "TABLE a UNION (TABLE b EXCEPT TABLE c) ");
  // Two pairs of brackets around one table hold no operation of their own, so both are removed.
  EXPECT_EQ(Narrow(Normalised(u"TABLE a UNION ((TABLE b))")->SqlText()), "TABLE a UNION TABLE b");
}

TEST(SqlQueryTreeTest, SelectBlockElementsAliasesAndRowLimit) {
  // The five elements cover the forms a list can mix: a qualified star, a column without alias, an
  // alias without AS, a quoted alias, and a dotted alias without quotes.
  auto query = ParseQuery(u"SELECT TOP 5 DISTINCT t.*, t.a, b x, c AS \"y z\", d AS e.f FROM t");
  const TQlbSqlSelectExpression& select = SelectOf(*query);
  EXPECT_EQ(select.RowLimit, 5);
  EXPECT_TRUE(select.Distinct);
  ASSERT_EQ(select.ElementCount(), 5);
  // A qualified star is stored as a table name without expression. The column t.a is the reverse:
  // its qualifier is part of the expression and the element's table name stays empty.
  EXPECT_EQ(select.Element(0).TableName, "t");
  EXPECT_FALSE(select.Element(0).HasExpression());
  EXPECT_FALSE(select.Element(1).HasTableName());
  EXPECT_TRUE(select.Element(1).HasExpression());
  // An element without alias gives an empty text; no name is made up from the column.
  EXPECT_EQ(select.ElementAlias(1), "");
  EXPECT_EQ(select.ElementAlias(2), "x");
  EXPECT_EQ(select.ElementAlias(3), "y z");
  EXPECT_EQ(select.ElementAlias(4), "e.f");
  // The dotted alias gains quotes in the text, and quoted aliases are written with AS. The parser
  // needs that AS: GrammarErrors below refuses a quoted alias that follows its expression
  // directly.
  EXPECT_EQ(Narrow(query->SqlText()), "SELECT TOP 5 DISTINCT t.*, t.a, b x, c AS \"y z\", d AS \"e.f\" FROM t");

  auto star = ParseQuery(u"SELECT * FROM t");
  ASSERT_EQ(SelectOf(*star).ElementCount(), 1);
  // A lone star counts as one element, so code that walks the list has to ask IsStar before it
  // looks for an expression.
  EXPECT_TRUE(SelectOf(*star).Element(0).IsStar());
}

TEST(SqlQueryTreeTest, GrammarErrors) {
  struct Case {
    std::u16string Text;
    int Error;
  };
  // The number cases mark the range of TOP: 2147483647, the largest 32-bit integer, is accepted,
  // while a larger number and a fraction are syntax errors and a word is a missing number. RASTER
  // is refused here because STEP is absent; the copy test further down parses the clause with it.
  // A star in the list admits no further element.
  const Case cases[] = {
      {u"SELECT TOP x a FROM t", kMsgExpected},
      {u"SELECT TOP 99999999999 a FROM t", kMsgSyntaxError},
      {u"SELECT TOP 2147483647 a FROM t", 0},
      {u"SELECT TOP 1.5 a FROM t", kMsgSyntaxError},
      {u"SELECT a \"b\" FROM t", kMsgExpected},
      {u"SELECT * , a FROM t", kMsgExpected},
      {u"SELECT a FROM 5", kMsgInvalidTableName},
      {u"SELECT a AS x. FROM t", kMsgUnknownIdentifier},
      {u"SELECT a FROM t ORDER BY", kMsgExpected},
      {u"TABLE", kMsgExpected},
      {u"FROM t", kMsgExpected},
      {u"(SELECT a FROM t", kMsgExpected},
      {u"TABLE a UNION", kMsgExpected},
      {u"TABLE a UNION CORRESPONDING BY () TABLE b", kMsgExpected},
      {u"SELECT a FROM t GROUP BY a RASTER FROM 1 TO 2", kMsgExpected},
      {u"CREATE VIEW v", kMsgExpected},
      {u"ALTER INDEX i", kMsgExpected},
  };
  // The text is added to the message because the cases share one line and the codes alone would
  // not tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(ParseError(c.Text), c.Error) << Narrow(c.Text);
}

TEST(SqlQueryTreeTest, DeepChainsAreRefusedNotOverflowingTheStack) {
  // Operators applied left to right nest one level for each UNION, and brackets nest one level for
  // each pair. Without a limit, recursion over 5000 levels could exhaust the stack and end the
  // whole test program, where a syntax error fails one statement.
  std::u16string unions = u"TABLE a";
  std::u16string parentheses = u"TABLE a";
  for (int n = 0; n < 5000; ++n) {
    unions += u" UNION TABLE a";
    parentheses = u"(" + parentheses + u")";
  }
  EXPECT_EQ(ParseError(unions), kMsgSyntaxError);
  EXPECT_EQ(ParseError(parentheses), kMsgSyntaxError);
  std::u16string mixed = u"TABLE a";
  // Each round adds an INTERSECT and a UNION, so the chain has 500 operators that nest by turns on
  // the term and the expression level. It has to be refused as well.
  for (int n = 0; n < 250; ++n) mixed += u" INTERSECT TABLE a UNION TABLE a";
  EXPECT_EQ(ParseError(mixed), kMsgSyntaxError);
  std::u16string fine = u"TABLE a";
  // The limit has a lower side too: 40 UNIONs over 41 tables is a statement that must still parse.
  for (int n = 0; n < 40; ++n) fine += u" UNION TABLE a";
  EXPECT_EQ(ParseError(fine), 0);
}

TEST(SqlQueryTreeTest, StatementsOfOneText) {
  TSqlParser parser;
  // ParseStatement takes the first statement and ParseNextStatement goes on from where the parser
  // stopped, so the calls must be made on one parser in this order.
  parser.Text = u"SELECT a FROM t; TABLE u;";
  auto first = parser.ParseStatement(nullptr);
  ASSERT_NE(first, nullptr);
  auto second = parser.ParseNextStatement(nullptr);
  ASSERT_NE(second, nullptr);
  // The semicolon separates statements and is not part of either one's text.
  EXPECT_EQ(Narrow(second->SqlText()), "TABLE u");
  // The semicolon at the end opens no empty third statement: the end of the text gives null, which
  // is what a loop over statements can stop at.
  EXPECT_EQ(parser.ParseNextStatement(nullptr), nullptr);
}

TEST(SqlQueryTreeTest, SortSpecificationsInBothLanguages) {
  auto query = ParseQuery(u"SELECT a FROM t ORDER BY t.a DESC, \"b c\", 3 ASC");
  // The sort order belongs to the SELECT block and not to the query around it, so it is fetched
  // through SelectOf.
  const TQlbSqlSortSpecificationList& order = SelectOf(*query).Order();
  ASSERT_EQ(order.Count(), 3);
  // Qualifier and column are kept as one text with the dot in it, the form RenameAlias works on
  // below.
  EXPECT_EQ(order.Items(0).Column, "t.a");
  EXPECT_FALSE(order.Items(0).Ascending);
  EXPECT_TRUE(order.Items(2).Ascending);
  std::u16string script;
  order.GetScriptText(script);
  // In the engine language a descending column gets a leading minus and an ascending one no sign.
  // The position 3 is put in braces just like a name.
  EXPECT_EQ(Narrow(script), "-{t.a}, {b c}, {3}");

  // A closing brace ends a column name in the engine language, so this name would be cut after the
  // a. GetScriptText refuses it instead of writing a text that means another column.
  TQlbSqlSortSpecification braced("a}b", true);
  std::u16string text;
  try {
    braced.GetScriptText(text);
    ADD_FAILURE() << "a name holding } has no engine-language form";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, kMsgTypeMismatch);
  }

  // Only a qualifier followed by a dot is an alias.
  TQlbSqlSortSpecification qualified("p.a", true);
  TQlbSqlSortSpecification longer("px.a", true);
  TQlbSqlSortSpecification bare("p", true);
  // The alias is given as a capital P while the columns have a small p: the match ignores case. Of
  // the three only p.a changes; px.a merely begins with the letter and p has no dot after it.
  for (TQlbSqlSortSpecification* sort : {&qualified, &longer, &bare}) sort->RenameAlias("P", "t1");
  EXPECT_EQ(qualified.Column, "t1.a");
  EXPECT_EQ(longer.Column, "px.a");
  EXPECT_EQ(bare.Column, "p");
}

TEST(SqlQueryTreeTest, ReplacingAliasesRenamesQualifiersEverywhere) {
  auto query = ParseQuery(u"SELECT p.a, p.*, q.b x FROM t1 p, t2 q GROUP BY p.a, q.b ORDER BY p.a DESC, q.b");
  std::string names;
  // Both calls replace what the string held: after GetAliasNames only the aliases are in it, not
  // the table names from the call before.
  query->GetTableNames(names);
  EXPECT_EQ(names, "\"t1\",\"t2\"");
  query->GetAliasNames(names);
  EXPECT_EQ(names, "\"p\",\"q\"");
  query->TableExpression()->ReplaceAliases();
  // Only the references change. The FROM list still reads t1 p, t2 q, because ReplaceAliases
  // renames qualifiers and leaves the aliases declared.
  EXPECT_EQ(Narrow(query->SqlText()),
            "SELECT t1.a, t1.*, t2.b x FROM t1 p, t2 q GROUP BY t1.a, t2.b ORDER BY t1.a DESC, t2.b");

  // Aliases that name each other's tables are renamed each to its own table.
  auto swapped = ParseQuery(u"SELECT a.x, b.y FROM t1 b, t2 a WHERE a.k = b.k ORDER BY b.y");
  swapped->TableExpression()->ReplaceAliases();
  EXPECT_EQ(Narrow(swapped->SqlText()), "SELECT t2.x, t1.y FROM t1 b, t2 a WHERE t2.k = t1.k ORDER BY t1.y");
  auto crossed = ParseQuery(u"SELECT t1.x, t2.y FROM t1 t2, t2 t1");
  // This pair shows why the renaming can't run over the tree once per alias. Turning t2 into t1
  // first would give t1.x and t1.y, and turning t1 into t2 next would give t2 for both. Each
  // qualifier has to be mapped once, from the name it had at the start.
  crossed->TableExpression()->ReplaceAliases();
  EXPECT_EQ(Narrow(crossed->SqlText()), "SELECT t2.x, t1.y FROM t1 t2, t2 t1");

  // A reference bound to a relation of another name is renamed to that name.
  auto bound = ParseQuery(u"SELECT p.a FROM t1 p ORDER BY p.a");
  // SelectOf returns a const reference, and the binding below has to be written, so the block is
  // fetched by a cast of its own.
  auto& select = dynamic_cast<TQlbSqlSelectExpression&>(bound->TableExpression()->Term().Primitive());
  // BoundName takes precedence over the table's written name, both for the renamed qualifiers and
  // in GetTableNames. The FROM list still prints t1.
  select.From().Items(0).BoundName = "Work1";
  bound->TableExpression()->ReplaceAliases();
  EXPECT_EQ(Narrow(bound->SqlText()), "SELECT Work1.a FROM t1 p ORDER BY Work1.a");
  bound->GetTableNames(names);
  EXPECT_EQ(names, "\"Work1\"");
}

TEST(SqlQueryTreeTest, CopyOfASelectBlockHasNoRowLimit) {
  auto query = ParseQuery(u"SELECT TOP 2 DISTINCT a x, b FROM t p GROUP BY a RASTER FROM 1 TO 5 STEP 1 ORDER BY b");
  auto& select = dynamic_cast<TQlbSqlSelectExpression&>(query->TableExpression()->Term().Primitive());
  // The alias is set by hand so that the copy has something to leave out.
  select.Alias = "kept out";
  auto copy = select.CreateCopy();
  EXPECT_EQ(copy->RowLimit, 0);
  EXPECT_EQ(copy->Alias, "");
  EXPECT_TRUE(copy->Distinct);
  EXPECT_TRUE(copy->HasRaster());
  // The limit is cleared on the original before the texts are compared; otherwise its TOP 2 would
  // make them differ although the rest of the copy is the same.
  select.RowLimit = 0;
  std::u16string original;
  std::u16string copied;
  select.GetSqlText(original);
  copy->GetSqlText(copied);
  EXPECT_EQ(Narrow(copied), Narrow(original));
  EXPECT_EQ(Narrow(copied), "SELECT DISTINCT a x, b FROM t p GROUP BY a RASTER FROM 1 TO 5 STEP 1 ORDER BY b");
}

TEST(SqlQueryTreeTest, RecalculationRunsTheInstalledCommandAndClearsTheMark) {
  auto query = ParseQuery(u"TABLE t");
  try {
    // Without an installed command there is no result to give, so the call throws instead of
    // returning a number that could be taken for a row count.
    query->Recalculate();
    ADD_FAILURE() << "no command installed";
  } catch (const ESqlCommand& e) {
    EXPECT_EQ(e.ErrorCode, kMsgFreeText);
  }
  int runs = 0;
  // The command returns ten times its run count, so the 10 below proves both that it ran once and
  // that its return value is passed on.
  query->SetRecalculation([&runs] { return ++runs * 10; });
  query->MarkForRecalculation();
  EXPECT_TRUE(query->NeedsRecalculation());
  EXPECT_EQ(query->Recalculate(), 10);
  // Recalculate itself clears the mark. The loops over outer rows further down depend on that:
  // they test the mark before each run and never reset it.
  EXPECT_FALSE(query->NeedsRecalculation());
}

TEST(SqlQueryTreeTest, InitNodesVisitorHandsTheParametersToEveryQuery) {
  auto query = ParseQuery(u"TABLE t UNION TABLE u");
  TQlbSqlVariableList parameters;
  TQlbInitNodesVisitor visitor(&parameters);
  query->Accept(visitor);
  // The addresses are compared: the query refers to the caller's list and holds no copy of it, so
  // parameters found in several queries can meet in one list.
  EXPECT_EQ(query->Variables(), &parameters);
}

TEST(SqlQueryTreeTest, ComparisonWithParenthesesGoesBackToTheTokenAfterTheParenthesis) {
  // The look-ahead for a sub-query reads a "?" that the expression then
  // reads again: it is still the first parameter.
  TSqlParser parser;
  // Has to be set before the text is parsed, since the question marks are numbered as they are
  // read.
  parser.PositionalParameters = true;
  parser.Text = u"SELECT a FROM t WHERE a = ((? + 1)) AND b = ? AND c = (?)";
  auto statement = parser.ParseStatement(nullptr);
  // Had the look-ahead counted the first question mark again, the count would be 4 and the later
  // names would move to Param3 and Param4.
  EXPECT_EQ(parser.ParameterCount(), 3);
  // Brackets around a sum are kept as written, while the pair around a lone parameter is dropped
  // from the text.
  EXPECT_EQ(Narrow(statement->SqlText()),
            "SELECT a FROM t WHERE a = ((:Param1 + 1)) AND b = :Param2 AND c = :Param3");
  // A sub-query inside the parentheses is not skipped to read x = +1: the
  // query is read, and the sum after it has no place there.
  EXPECT_EQ(ParseError(u"SELECT a FROM t WHERE x = ((SELECT 1 FROM t) + 1)"), kMsgExpected);
  // The counterpart to the error above: brackets that open with no SELECT are an ordinary
  // expression.
  EXPECT_EQ(ParseError(u"SELECT a FROM t WHERE x = (a + b)"), 0);
}

TEST(SqlQueryTreeTest, ReplacingAliasesReachesJoinConditionsWhereAndHaving) {
  auto query = ParseQuery(
      u"SELECT p.a FROM t1 p JOIN t2 q ON p.k = q.k WHERE p.a = 1 GROUP BY p.a HAVING q.b > 0 ORDER BY q.b");
  query->TableExpression()->ReplaceAliases();
  // A plain JOIN is written out as INNER JOIN, and its condition goes on a new line in brackets.
  // The line break is a line feed followed by a carriage return, in that order.
  EXPECT_EQ(Narrow(query->SqlText()),
            "SELECT t1.a FROM t1 p INNER JOIN t2 q\n\rON (t1.k = t2.k) WHERE t1.a = 1 GROUP BY t1.a HAVING t2.b > 0 "
            "ORDER BY t2.b");
  std::string names;
  query->GetTableNames(names);
  // Tables brought in by a JOIN are listed just like those separated by commas.
  EXPECT_EQ(names, "\"t1\",\"t2\"");
}

TEST(SqlQueryTreeTest, CopyOfASelectBlockKeepsItsConditions) {
  auto query = ParseQuery(u"SELECT a FROM t p JOIN u ON p.k = u.k WHERE a = 1 GROUP BY a HAVING a > 2");
  const TQlbSqlSelectExpression& select = SelectOf(*query);
  auto copy = select.CreateCopy();
  ASSERT_NE(copy->Having(), nullptr);
  ASSERT_NE(copy->Where(), nullptr);
  // The copy has a condition object of its own, so renaming or binding it can't reach back into
  // the block it came from.
  EXPECT_NE(copy->Having(), select.Having());
  std::u16string copied;
  copy->GetSqlText(copied);
  EXPECT_EQ(Narrow(copied), Narrow(query->SqlText()));
}

TEST(SqlQueryTreeTest, OuterAliasVisitorRenamesInConditionsOnly) {
  auto query = ParseQuery(u"SELECT o.a FROM t WHERE t.k = o.k AND o.k > 1 ORDER BY o.a");
  TQlbReplaceOuterAliasVisitor visitor("o", "Orders");
  query->Accept(visitor);
  // The alias o is no table of this query's FROM list, so ReplaceAliases has nothing to map it to.
  // The visitor supplies the name for the conditions, and the select list and sort order keep o.o.
  EXPECT_EQ(Narrow(query->SqlText()), "SELECT o.a FROM t WHERE t.k = Orders.k AND Orders.k > 1 ORDER BY o.a");
}

// A session with two tables: Orders (OrderNo, Customer) and Items
// (OrderNo, Qty), and contexts of one table each.
class SqlCommandSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::OpenDatabaseAt(*session_, testing::DatabaseLocation(dir_.Path(), testing::DatabaseKind::kDirectory));
    // The order of these rows matters to the tests of outer references. Equal keys stand next to
    // each other, key 1 comes back after 3, and the last key is null. Items below has no row for
    // order 2, so that key finds nothing.
    orders_ = Load("Orders", {{"OrderNo", kColumnLongInt}, {"Customer", kColumnString, 20}},
                   {{"1", "Ann"}, {"1", "Ann"}, {"2", "Bob"}, {"2", "Bob"}, {"2", "Bob"}, {"3", "Cy"}, {"1", "Ann"},
                    {"NULL", "Dee"}});
    items_ = Load("Items", {{"OrderNo", kColumnLongInt}, {"Qty", kColumnLongInt}}, {{"1", "4"}, {"3", "1"}});
  }

  int16_t Load(const std::string& table, std::vector<testing::TableColumn> columns,
               const std::vector<std::vector<std::string>>& rows) {
    // Every column is made nullable, so that a cell given as NULL can simply be left unset.
    for (auto& column : columns) column.Flags = kColumnFlagNullByte | kColumnFlagNullable;
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, AnsiToWide(table), testing::ColumnInfos(columns)), 0);
    const int16_t slot = session_->OpenTableByName(AnsiToWide(table), u"", 15, false, false);
    EXPECT_GT(slot, 0);
    TQlbAccessor& accessor = *session_->DefaultAccessor(slot);
    for (const auto& row : rows) {
      EXPECT_EQ(accessor.InitRecord(true), 0);
      for (size_t n = 0; n < row.size(); ++n) {
        // The word NULL stands for a missing value here, so no column can be given that text
        // itself.
        if (row[n] == "NULL") continue;
        // Field numbers start at 1, the positions in the row at 0.
        EXPECT_EQ(accessor.SetFieldAsString(static_cast<int32_t>(n + 1), AnsiToWide(row[n]), false), 0);
      }
      EXPECT_EQ(accessor.AppendRecord(), 0);
    }
    // The tests later address the table by this slot, both to build contexts and to recognise
    // which table a column was found in.
    return slot;
  }

  // The context gets an accessor of its own on the slot, apart from the session's default one, and
  // owns it. Two contexts on Items can therefore serve two queries in one test.
  std::unique_ptr<TQlbDbContext> ContextOf(int16_t slot, const char* name) {
    auto context = std::make_unique<TQlbDbContext>(&*session_, false);
    context->AddAccessor(std::make_unique<TQlbAccessor>(*session_, name, static_cast<uint16_t>(slot)));
    return context;
  }

  // Members are destroyed in reverse order, so the session goes first, then the directory its
  // files are in, then the script module. The declarations have to keep this order.
  TScriptModuleUse module_;
  testing::TempDir dir_;
  testing::RegisteredSession session_;
  int16_t orders_ = 0;
  int16_t items_ = 0;
};

TEST_F(SqlCommandSessionTest, ColumnTypesAndColumnsAmongTheTablesRead) {
  auto query = ParseQuery(u"SELECT o.Customer FROM Orders o, Items i", &*session_);
  struct Case {
    std::string Name;
    uint8_t Type;  // kSqlTypeUnknown: not found, left alone
  };
  // Names may come in braces and with a qualifier. A qualifier binds the search to its table:
  // Orders.Qty is not found although Items has a Qty.
  const Case cases[] = {
      {"Customer", kColumnString},
      {"{Items.Qty}", kColumnLongInt},
      {"Items.OrderNo", kColumnLongInt},
      {"Qty", kColumnLongInt},
      {"Orders.Qty", kSqlTypeUnknown},
      {"Nowhere.Qty", kSqlTypeUnknown},
      {"Missing", kSqlTypeUnknown},
  };
  for (const Case& c : cases) {
    // Set anew for each case: a failed lookup leaves the variable alone, so the type of the case
    // before would otherwise pass for a result.
    uint8_t type = kSqlTypeUnknown;
    query->GetColumnType(c.Name, type);
    EXPECT_EQ(type, c.Type) << c.Name;
  }
  int32_t column = 0;
  int32_t slot = 0;
  // A bare name is looked up in the listed order: the first table wins.
  ASSERT_TRUE(TQlbSqlCommand::FindColumn(*session_, "OrderNo", "\"Items\",\"Orders\"", column, slot));
  EXPECT_EQ(slot, items_);
  // A qualifier overrides the order of the list, and letter case counts neither in the table nor
  // in the column name. Customer is the second field, counted from 1.
  ASSERT_TRUE(TQlbSqlCommand::FindColumn(*session_, "orders.CUSTOMER", "\"Items\",\"Orders\"", column, slot));
  EXPECT_EQ(slot, orders_);
  EXPECT_EQ(column, 2);
}

TEST_F(SqlCommandSessionTest, RefersToTableThroughNamesAliasesAndSingleSelectsOnly) {
  // The column a exists in neither table and makes no difference: only the FROM list is consulted.
  EXPECT_TRUE(ParseQuery(u"SELECT a FROM Orders o", &*session_)->RefersToTable("Orders"));
  EXPECT_TRUE(ParseQuery(u"SELECT a FROM Orders o", &*session_)->RefersToTable("O"));
  // A name with a file extension still matches, in any letter case.
  EXPECT_TRUE(ParseQuery(u"SELECT a FROM Items, Orders", &*session_)->RefersToTable("orders.dat"));
  EXPECT_FALSE(ParseQuery(u"SELECT a FROM Items", &*session_)->RefersToTable("Orders"));
  // The answer is no although the left operand reads Orders. A caller that needs to know about set
  // operations has to ask in another way, and the same goes for the TABLE form below.
  EXPECT_FALSE(ParseQuery(u"SELECT a FROM Orders UNION SELECT a FROM Items", &*session_)->RefersToTable("Orders"));
  EXPECT_FALSE(ParseQuery(u"TABLE Orders", &*session_)->RefersToTable("Orders"));
}

TEST_F(SqlCommandSessionTest, OuterReferenceIsOneVariableRefreshedPerOuterRow) {
  auto outer = ParseQuery(u"SELECT Customer FROM Orders", &*session_);
  auto inner = ParseQuery(u"SELECT Qty FROM Items", &*session_);
  TQlbSqlVariableList parameters;
  TQlbInitNodesVisitor init(&parameters);
  outer->Accept(init);
  inner->Accept(init);
  // The link is a plain pointer, so the outer query has to live at least as long as the inner one.
  // It is set before any name is resolved, since resolving goes through it.
  inner->SetParentQuery(outer.get());
  auto outerContext = ContextOf(orders_, "Outer");
  auto innerContext = ContextOf(items_, "Inner");
  outer->Prepare(*outerContext, 0);
  inner->Prepare(*innerContext, 0);

  // A factor of the sub-query that its own tables do not know asks the
  // enclosing query; naming the column twice gives the same variable.
  TQlbSimpleFactor factor;
  TQlbSqlVariable* variable = nullptr;
  ASSERT_TRUE(inner->ResolveOuterReference(factor, "Orders.OrderNo", variable));
  TQlbSqlVariable* again = nullptr;
  ASSERT_TRUE(inner->ResolveOuterReference(factor, "Orders.OrderNo", again));
  // The same object and not merely an equal one: a refresh then has one value to write, whatever
  // the number of places that read it.
  EXPECT_EQ(again, variable);
  EXPECT_FALSE(inner->ResolveOuterReference(factor, "Orders.Missing", again));
  // The failed lookup of Orders.Missing has left nothing behind, so one reference and one
  // parameter remain.
  ASSERT_EQ(outer->OuterReferenceCount(), 1);
  EXPECT_EQ(parameters.Count(), 1);
  EXPECT_EQ(variable->GetType(), kColumnLongInt);
  // The reference is held by the query whose row is read and names the query that depends on it,
  // which is the one to mark when the value changes.
  EXPECT_EQ(outer->OuterReference(0).Query, inner.get());
  EXPECT_EQ(outer->OuterReference(0).RelationSlot, orders_);
  EXPECT_EQ(outer->OuterReference(0).ColumnNumber, 1);

  // Over the outer rows 1 1 2 2 2 3 1 NULL the sub-query runs when the key
  // changes; a NULL never equals the value before it.
  int runs = 0;
  std::vector<int64_t> seen;
  // The value is recorded at the moment of the run, and -1 stands for a null, a number that no key
  // in the table has.
  inner->SetRecalculation([&] {
    ++runs;
    seen.push_back(variable->Value.Tag == etNothing ? -1 : variable->Value.PayloadInt64());
    return 0;
  });
  // The walk must use the accessor of the outer query's context, because the references read their
  // column from the row that this one stands on.
  TQlbAccessor& rows = *outerContext->AccessorOfSlot(orders_);
  for (TQlbResult step = rows.First(); step == 0; step = rows.Next()) {
    // The refresh comes before the mark is tested: it copies the row's key into the variable and
    // marks the inner query if the key differs from the last one. In the opposite order each run
    // would come one row late.
    outer->RefreshOuterReferences();
    if (inner->NeedsRecalculation()) inner->Recalculate();
  }
  // The eight rows need five runs, at rows 1, 3, 6, 7 and 8. Key 1 runs again at row 7, since only
  // the value just before is compared and results of earlier keys are not looked up.
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 1, -1}));
}

TEST_F(SqlCommandSessionTest, OuterReferencesReachPastTheMiddleQuery) {
  auto outer = ParseQuery(u"SELECT Customer FROM Orders", &*session_);
  auto middle = ParseQuery(u"SELECT Qty FROM Items", &*session_);
  auto inner = ParseQuery(u"SELECT Qty FROM Items", &*session_);
  TQlbSqlVariableList parameters;
  // The list is handed over directly here; the visitor of the other tests has the same effect on a
  // query.
  for (TQlbSqlQuery* query : {outer.get(), middle.get(), inner.get()}) query->SetVariables(&parameters);
  middle->SetParentQuery(outer.get());
  inner->SetParentQuery(middle.get());
  auto outerContext = ContextOf(orders_, "Outer");
  auto middleContext = ContextOf(items_, "Middle");
  // Middle and inner query read the same table, each through its own context, so each has its own
  // current row.
  auto innerContext = ContextOf(items_, "Inner");
  outer->Prepare(*outerContext, 0);
  middle->Prepare(*middleContext, 0);
  inner->Prepare(*innerContext, 0);
  TQlbSimpleFactor factor;
  TQlbSqlVariable* variable = nullptr;
  // A name the middle query does not have is the outer query's, kept there
  // for the inner one; a name the middle has stays the middle's.
  EXPECT_TRUE(inner->ResolveOuterReference(factor, "Orders.Customer", variable));
  // The call asks the enclosing queries and not the inner one itself, so Items.Qty means the
  // middle query's row even though the inner query has such a column too.
  EXPECT_TRUE(inner->ResolveOuterReference(factor, "Items.Qty", variable));
  EXPECT_FALSE(inner->ResolveOuterReference(factor, "Orders.Nothing", variable));
  EXPECT_EQ(middle->OuterReferenceCount(), 1);
  ASSERT_EQ(outer->OuterReferenceCount(), 1);
  // The reference names the inner query as the dependent one, although the name was passed on by
  // the middle query.
  EXPECT_EQ(outer->OuterReference(0).Query, inner.get());
  // The middle query holds the inner one's result: it counts as correlated.
  EXPECT_TRUE(middle->IsCorrelated());
  // A statement has no enclosing query.
  EXPECT_FALSE(outer->ResolveOuterReference(factor, "Customer", variable));
}

TEST_F(SqlCommandSessionTest, ParametersOfConditionsLandInTheStatementsList) {
  auto query = ParseQuery(u"SELECT Qty FROM Items WHERE Qty = :wanted OR OrderNo = :wanted", &*session_);
  TQlbSqlVariableList parameters;
  TQlbInitNodesVisitor init(&parameters);
  // The list has to be in place before Bind and Prepare, where the parameters of the condition are
  // entered in it.
  query->Accept(init);
  query->AfterParse();
  auto context = ContextOf(items_, "Statement");
  query->Bind(*context, 0);
  query->Prepare(*context, 0);
  EXPECT_TRUE(query->Prepared());
  // Both places that name :wanted share one entry, so the caller supplies its value once.
  ASSERT_EQ(parameters.Count(), 1);
  EXPECT_EQ(parameters.Items(0).Name(), "wanted");
}

TEST_F(SqlCommandSessionTest, CorrelatedConditionReadsTheOuterRowAndRunsOncePerKey) {
  auto outer = ParseQuery(u"SELECT Customer FROM Orders", &*session_);
  auto inner = ParseQuery(u"SELECT Qty FROM Items WHERE Items.OrderNo = Orders.OrderNo", &*session_);
  TQlbSqlVariableList parameters;
  TQlbInitNodesVisitor init(&parameters);
  outer->Accept(init);
  inner->Accept(init);
  inner->SetParentQuery(outer.get());
  auto outerContext = ContextOf(orders_, "Outer");
  auto innerContext = ContextOf(items_, "Inner");
  // The outer query is prepared first, so that its tables are known when the inner one looks for
  // Orders.OrderNo.
  outer->Prepare(*outerContext, 0);
  inner->Bind(*innerContext, 0);
  inner->Prepare(*innerContext, 0);
  // The inner query alone depends on another's row. Its own tables don't know Orders.OrderNo, so
  // preparing it asked the outer query, without the explicit call of the earlier tests.
  EXPECT_TRUE(inner->IsCorrelated());
  EXPECT_FALSE(outer->IsCorrelated());
  ASSERT_EQ(outer->OuterReferenceCount(), 1);
  EXPECT_EQ(outer->OuterReference(0).Query, inner.get());

  // The sub-query's rows for each outer row: Items holds orders 1 and 3.
  TQlbSearchCondition& where = *SelectOf(*inner).Where();
  TQlbAccessor& items = *innerContext->AccessorOfSlot(items_);
  std::vector<int> matches;
  int runs = 0;
  inner->SetRecalculation([&] {
    ++runs;
    int count = 0;
    // The condition is evaluated on the record Items stands on, against the outer value that the
    // last refresh stored. A comparison with a null is not true, so the outer row without an order
    // number matches nothing.
    for (TQlbResult step = items.First(); step == 0; step = items.Next()) count += where.IsTrue() ? 1 : 0;
    matches.push_back(count);
    return 0;
  });
  TQlbAccessor& orders = *outerContext->AccessorOfSlot(orders_);
  for (TQlbResult step = orders.First(); step == 0; step = orders.Next()) {
    outer->RefreshOuterReferences();
    if (inner->NeedsRecalculation()) inner->Recalculate();
  }
  EXPECT_EQ(runs, 5);
  // The five runs see the keys 1, 2, 3, 1 and null. Orders 1 and 3 have one item each, order 2 has
  // none.
  EXPECT_EQ(matches, (std::vector<int>{1, 0, 1, 1, 0}));
}

TEST_F(SqlCommandSessionTest, OwnColumnsWinAndSelectListsReadOuterNames) {
  auto outer = ParseQuery(u"SELECT Customer FROM Orders", &*session_);
  TQlbSqlVariableList parameters;
  outer->SetVariables(&parameters);
  auto outerContext = ContextOf(orders_, "Outer");
  auto innerContext = ContextOf(items_, "Inner");
  outer->Prepare(*outerContext, 0);

  // OrderNo is a column of both: the sub-query's own.
  auto own = ParseQuery(u"SELECT Qty FROM Items WHERE OrderNo = 1", &*session_);
  own->SetVariables(&parameters);
  own->SetParentQuery(outer.get());
  // Preparing is enough to settle the columns of a condition. The name is found in the query's own
  // table first, so the outer query is not asked and no reference arises.
  own->Prepare(*innerContext, 0);
  EXPECT_FALSE(own->IsCorrelated());
  EXPECT_EQ(outer->OuterReferenceCount(), 0);

  // A select list reads the outer row as WHERE does.
  auto listed = ParseQuery(u"SELECT Orders.Customer FROM Items", &*session_);
  listed->SetVariables(&parameters);
  listed->SetParentQuery(outer.get());
  // The select list is resolved by Bind: the reference exists after this call, without Prepare.
  listed->Bind(*innerContext, 0);
  EXPECT_TRUE(listed->IsCorrelated());
  ASSERT_EQ(outer->OuterReferenceCount(), 1);
  EXPECT_EQ(outer->OuterReference(0).Query, listed.get());

  // A name neither query has stays unknown.
  auto unknown = ParseQuery(u"SELECT Nowhere FROM Items", &*session_);
  unknown->SetVariables(&parameters);
  unknown->SetParentQuery(outer.get());
  try {
    // The search ends with an error only after the outer query has been asked as well.
    unknown->Bind(*innerContext, 0);
    ADD_FAILURE() << "a name of no table is unknown";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, kMsgUnknownIdentifier);
  }
  // The one reference is still that of the query before; the failed search adds none.
  EXPECT_EQ(outer->OuterReferenceCount(), 1);
}

}  // namespace
}  // namespace qlb
