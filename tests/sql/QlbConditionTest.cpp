// Search conditions parsed from SQL text, prepared against a real session's
// context and evaluated on the table Items (current record: Apple, 3, 1.5,
// Remark and Extra null): truth values, level pairs, Simplify and Flatten,
// both renderings, the parser's refusals and the record filter.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace {

// Parses without a session. ExpectEnd refuses whatever follows the condition, so x = 1 y = 2
// raises instead of passing as x = 1. The parser's errors leave as exceptions.
std::unique_ptr<TQlbSearchCondition> Parse(std::u16string_view text) {
  TSqlParser parser;
  parser.Text = text;
  auto condition = parser.ParseCondition(nullptr);
  parser.ExpectEnd();
  return condition;
}

std::string Sql(std::u16string_view text) { return WideToAnsi(Parse(text)->SqlText()); }

std::string Simplified(std::u16string_view text) {
  auto condition = Parse(text);
  condition->Simplify();
  return WideToAnsi(condition->SqlText());
}

const char* TruthName(uint8_t truth) {
  switch (truth) {
    case kTruthFalse: return "false";
    case kTruthTrue: return "true";
    default: return "unknown";
  }
}

// Hands the statement's parameter list to every factor.
class TGiveParameters : public TQlbSyntaxNodeVisitor {
 public:
  // The list is held by reference and its address is handed on, so it has to outlive the visited
  // tree.
  explicit TGiveParameters(TQlbSqlVariableList& list) : list_(list) {}
  void Visit(TQlbSyntaxNode& node) override {
    if (auto* factor = dynamic_cast<TQlbSimpleFactor*>(&node)) factor->SetParameterList(&list_);
  }

 private:
  TQlbSqlVariableList& list_;
};

class SqlConditionTest : public ::testing::Test, public testing::SolverSession {
 protected:
  using SolverSession::Run;

  // Parsed, simplified, prepared and evaluated: "true", "false",
  // "unknown", or "error N detail".
  std::string Truth(std::u16string_view text, uint8_t options = 0) {
    // Simplify runs before Prepare, so a condition with the null-safe pair is judged as the merged
    // operator and not as an OR. Errors of Prepare and of the evaluation come back as text, which
    // lets one table of cases hold verdicts and refusals alike.
    try {
      auto condition = Parse(text);
      condition->Simplify();
      condition->Prepare(Session().Context(), options, nullptr);
      TQlbLevelPair levels;
      const uint8_t truth = condition->EvaluateChain(levels);
      // Evaluate agrees with the chain's verdict.
      EXPECT_EQ(condition->Evaluate() < 0, truth == kTruthTrue) << WideToAnsi(text);
      return TruthName(truth);
    } catch (const EQlbEngine& e) {
      return "error " + std::to_string(e.ErrorCode) + " " + WideToAnsi(e.Description);
    }
  }

  std::string Script(std::u16string_view text, uint8_t options = 0) {
    // Simplify is left out, so the text shows the tree as parsed. The parameter list reaches the
    // factors before Prepare runs.
    try {
      auto condition = Parse(text);
      TGiveParameters give(parameters_);
      condition->Accept(give);
      condition->Prepare(Session().Context(), options, nullptr);
      return WideToAnsi(condition->ScriptText());
    } catch (const EQlbEngine& e) {
      return "error " + std::to_string(e.ErrorCode) + " " + WideToAnsi(e.Description);
    }
  }

  TQlbSqlVariableList parameters_;

  // The engine language's verdict on the current record of Items.
  bool ScriptHolds(const std::u16string& source) {
    std::string code;
    EXPECT_EQ(Compile(source, code), 0) << WideToAnsi(source) << ": " << Services().GetErrorText();
    int16_t error = 0;
    uint16_t level = 0;
    // Strict arithmetic is on only for this evaluation; the value returned here is put back below,
    // so that later evaluations find the solver's former setting.
    const bool strict = Solver().SetStrictArithmetic(true);
    const bool holds = Solver().EvalCondition(static_cast<uint16_t>(ItemsSlot()), code, kFullEvaluationMode, error,
                                              level);
    Solver().SetStrictArithmetic(strict);
    EXPECT_EQ(error, 0) << WideToAnsi(source);
    // The result has two values: an unknown of SQL has to arrive here as false.
    return holds;
  }
};

// ---------------------------------------------------------------------------
// Grammar

TEST(SqlConditionGrammarTest, RendersWhatItRead) {
  // One pair of parentheses around a whole value is dropped, as in x = (1 + 2), while a double
  // pair stays double. A NOT inside the predicate moves in front of it.
  const struct {
    const char16_t* Text;
    const char* Sql;
  } cases[] = {
      {u"x = 1", "x = 1"},
      {u"x != 1 AND y <> 2", "x <> 1 AND y <> 2"},
      {u"a < 1 OR b <= 2 OR c > 3 AND d >= 4", "a < 1 OR b <= 2 OR c > 3 AND d >= 4"},
      {u"x BETWEEN 1 AND 2 AND y = 3", "x BETWEEN 1 AND 2 AND y = 3"},
      {u"x NOT BETWEEN 1 AND 5", "NOT x BETWEEN 1 AND 5"},
      {u"x IS NULL OR y IS NOT NULL", "x IS NULL OR y IS NOT NULL"},
      {u"x NOT IN (1, 2)", "NOT x IN (1, 2)"},
      {u"NOT x IN (1, 2)", "NOT x IN (1, 2)"},
      {u"NOT x NOT IN (1, 2)", "x IN (1, 2)"},
      {u"name NOT LIKE 'a%' AND t HAS 'b'", "NOT name LIKE 'a%' AND t HAS 'b'"},
      {u"NOT (a = 1 OR b = 2)", "NOT (a = 1 OR b = 2)"},
      {u"((x = 1))", "((x = 1))"},
      {u"x = (1 + 2)", "x = 1 + 2"},
      {u"x = ((1 + 2))", "x = ((1 + 2))"},
      {u"x = ((1 + 2) * 3)", "x = ((1 + 2)*3)"},
      {u"x <= ((1 + 2)) AND y = 1", "x <= ((1 + 2)) AND y = 1"},
      {u"t.a = :p", "t.a = :p"},
      {u"-x > +y * 2", "-x > +y*2"},
      {u"CurrentRecordId(t) = 1", "CurrentRecordId(t) = 1"},
      // columns named like a call or a typed literal's type keep quotes
      {u"$NOW = 1", "\"NOW\" = 1"},
      {u"\"Date\" < t.\"Upper\"", "\"Date\" < t.\"Upper\""},
      {u"\"a b\" = 'x''y'", "\"a b\" = 'x''y'"},
  };
  for (const auto& c : cases) {
    const std::string sql = Sql(c.Text);
    EXPECT_EQ(sql, c.Sql) << WideToAnsi(c.Text);
    // The rendered text is parsed and rendered again and must not change: a form that lost a
    // needed parenthesis or quote would show here. For x != 1 the first pass gives x <> 1 and the
    // second the same.
    EXPECT_EQ(Sql(AnsiToWide(sql)), sql) << "again: " << sql;
  }
}

TEST(SqlConditionGrammarTest, NegationsCancelAndOperatorsAreNumbered) {
  // IS NOT NULL and <> have operator numbers of their own and stay unnegated, while NOT IN and NOT
  // LIKE are the plain operator with Negated set. In NOT x NOT LIKE 'a' the two cancel and Negated
  // is false.
  const struct {
    const char16_t* Text;
    uint8_t Operator;
    bool Negated;
  } cases[] = {
      {u"x IS NULL", kCondIsNull, false},     {u"x IS NOT NULL", kCondIsNotNull, false},
      {u"x = 1", kCondEqual, false},          {u"x <> 1", kCondNotEqual, false},
      {u"x != 1", kCondNotEqual, false},      {u"x < 1", kCondLess, false},
      {u"x <= 1", kCondLessEqual, false},     {u"x > 1", kCondGreater, false},
      {u"x >= 1", kCondGreaterEqual, false},  {u"x IN (1)", kCondIn, false},
      {u"x BETWEEN 1 AND 2", kCondBetween, false}, {u"x LIKE 'a'", kCondLike, false},
      {u"x HAS 'a'", kCondHas, false},        {u"NOT x NOT LIKE 'a'", kCondLike, false},
      {u"NOT x LIKE 'a'", kCondLike, true},   {u"x NOT IN (1)", kCondIn, true},
  };
  for (const auto& c : cases) {
    auto condition = Parse(c.Text);
    const TQlbBooleanFactor& factor = condition->Term()->Factor();
    EXPECT_EQ(factor.Operator, c.Operator) << WideToAnsi(c.Text);
    EXPECT_EQ(factor.Negated, c.Negated) << WideToAnsi(c.Text);
  }
  // Precedence: NOT, then AND, then OR.
  auto condition = Parse(u"a = 1 OR b = 2 AND NOT c = 3");
  // Alternatives are linked by Next of the condition, factors by Next of the term. Here a = 1
  // stands alone in the first alternative, and the second holds b = 2 followed by the negated c =
  // 3.
  ASSERT_NE(condition->Next(), nullptr);
  EXPECT_EQ(condition->Term()->Next(), nullptr);
  ASSERT_NE(condition->Next()->Term()->Next(), nullptr);
  EXPECT_TRUE(condition->Next()->Term()->Next()->Factor().Negated);
}

TEST(SqlConditionGrammarTest, RefusedForms) {
  // Argument is what the parser says it expected. The cases pin the first point at which each text
  // goes wrong: x = (1 + 2) * 3 is complete after the parenthesis, so the star is met where the
  // end should be.
  const struct {
    const char16_t* Text;
    uint16_t Code;
    const char* Argument;
  } cases[] = {
      // sub-query and full-text forms written wrong
      {u"EXISTS SELECT a FROM t", kMsgExpected, "("},
      {u"x IN (SELECT a FROM t", kMsgExpected, ")"},
      {u"x = ANY SELECT a FROM t", kMsgExpected, "("},
      {u"x = ((SELECT MAX(y) FROM t) + 1)", kMsgExpected, ")"},
      {u"CONTAINS(x IN *)", kMsgExpected, "<string>"},
      {u"CONTAINS('a' t.*)", kMsgExpected, "IN"},
      {u"CONTAINS('a' IN t)", kMsgExpected, "."},
      {u"CONTAINS('a' IN 1)", kMsgExpected, "<identifier>"},
      // a predicate cannot open with a parenthesised value
      {u"(a + b) = c", kMsgExpected, "="},
      {u"x", kMsgExpected, "="},
      {u"x IS 1", kMsgExpected, "NULL"},
      {u"x BETWEEN 1 OR 2", kMsgExpected, "AND"},
      {u"x IN 1", kMsgExpected, "("},
      {u"x IN (1, 2", kMsgExpected, ")"},
      {u"x = (1 + 2) * 3", kMsgExpected, "<end of statement>"},
      {u"x = 1 y = 2", kMsgExpected, "<end of statement>"},
  };
  for (const auto& c : cases) {
    try {
      Parse(c.Text);
      ADD_FAILURE() << WideToAnsi(c.Text) << " parsed";
    } catch (const ESqlParser& e) {
      EXPECT_EQ(e.ErrorCode, c.Code) << WideToAnsi(c.Text);
      if (c.Argument != nullptr) {
        EXPECT_EQ(e.Argument, c.Argument) << WideToAnsi(c.Text);
      }
    }
  }
}

TEST(SqlConditionGrammarTest, DeepNestingIsRefusedNotOverflowed) {
  // Unbounded recursion over this many parentheses would exhaust the stack, which no handler can
  // catch portably; the parser has to raise first.
  std::u16string text(100000, u'(');
  text += u"x = 1";
  EXPECT_THROW(Parse(text), ESqlParser);
  std::u16string chain = u"x = 1";
  // Length is not depth: 5001 alternatives with 10001 factors have to parse, copy and render, so
  // whatever limits the nesting must not count the links of a chain.
  for (int i = 0; i < 5000; ++i) chain += u" OR x = 1 AND y = 2";
  auto condition = Parse(chain);
  EXPECT_EQ(condition->CreateCopy()->SqlText(), chain);
}

// ---------------------------------------------------------------------------
// Truth values

TEST_F(SqlConditionTest, ThreeValuedVerdictsInAnyOperandOrder) {
  // With Qty 3 and Extra null, Qty BETWEEN 4 AND NULL is 4 <= 3, false, AND 3 <= NULL, unknown,
  // which gives false, and its NOT is true. Qty IN (1, NULL) is false OR unknown, so unknown, and
  // NOT leaves it so.
  const struct {
    const char16_t* Text;
    const char* Truth;
  } cases[] = {
      // OR: true decides, otherwise unknown beats false
      {u"Extra = 1 OR Qty = 3", "true"},
      {u"Qty = 3 OR Extra = 1", "true"},
      {u"Extra = 1 OR Qty = 4", "unknown"},
      {u"Qty = 4 OR Extra = 1", "unknown"},
      {u"Qty = 4 OR Qty = 5", "false"},
      {u"NOT (Extra = 1 OR Qty = 4)", "unknown"},
      {u"NOT (Qty = 4 OR Extra = 1)", "unknown"},
      // AND: false decides, otherwise unknown beats true
      {u"Extra = 1 AND Qty = 4", "false"},
      {u"Qty = 4 AND Extra = 1", "false"},
      {u"Extra = 1 AND Qty = 3", "unknown"},
      {u"Qty = 3 AND Extra = 1", "unknown"},
      {u"NOT (Extra = 1 AND Qty = 4)", "true"},
      {u"NOT (Qty = 4 AND Extra = 1)", "true"},
      // IN: the same as the ORs of its comparisons
      {u"Qty IN (1, NULL)", "unknown"},
      {u"Qty IN (NULL, 1)", "unknown"},
      {u"NOT Qty IN (1, NULL)", "unknown"},
      {u"NOT Qty IN (NULL, 1)", "unknown"},
      {u"Qty IN (3, NULL)", "true"},
      {u"Qty IN (NULL, 3)", "true"},
      {u"Qty NOT IN (1, 2)", "true"},
      {u"Extra IN (1, 2)", "unknown"},
      // BETWEEN: lower <= x AND x <= upper
      {u"Qty BETWEEN 1 AND 5", "true"},
      {u"Qty BETWEEN 3 AND 3", "true"},
      {u"Qty BETWEEN 4 AND 5", "false"},
      {u"Qty BETWEEN 1 AND 2", "false"},
      {u"Extra BETWEEN 1 AND 5", "unknown"},
      {u"Qty BETWEEN 4 AND NULL", "false"},
      {u"Qty BETWEEN NULL AND 2", "false"},
      {u"Qty BETWEEN NULL AND 5", "unknown"},
      {u"NOT Qty BETWEEN 4 AND NULL", "true"},
      // NULL in comparisons
      {u"NOT (Qty = NULL)", "unknown"},
      {u"NOT Qty = 4", "true"},
      {u"Extra = Extra", "unknown"},
      {u"Extra IS NULL AND Qty IS NOT NULL", "true"},
      {u"Remark IS NOT NULL", "false"},
      // LIKE and HAS; a value that is no text takes part with its text form
      {u"Name LIKE 'A%'", "true"},
      {u"Name LIKE 'a%'", "false"},
      {u"Name LIKE '_pple'", "true"},
      {u"Name LIKE 'A*'", "false"},
      {u"Qty LIKE 3", "true"},
      {u"Qty + 10 LIKE Qty + 10", "true"},
      {u"Remark LIKE '%'", "unknown"},
      {u"NOT Name LIKE NULL", "unknown"},
      {u"'Hamburg' HAS 'burg'", "true"},
      {u"'Hamburg' HAS 'BURG'", "false"},
      {u"Name HAS Remark", "unknown"},
      // the null-safe equality Simplify makes
      {u"Extra = NULL OR (Extra IS NULL AND NULL IS NULL)", "true"},
      {u"Qty = NULL OR (Qty IS NULL AND NULL IS NULL)", "unknown"},
      {u"NOT (Qty = NULL OR (Qty IS NULL AND NULL IS NULL))", "unknown"},
      {u"NOT (Qty = 4 OR (Qty IS NULL AND 4 IS NULL))", "true"},
      {u"Qty = 3 OR (Qty IS NULL AND 3 IS NULL)", "true"},
  };
  // Truth simplifies first, so the rows of the null-safe pair test the merged operator. With only
  // one side null it is unknown, not false: Qty = NULL is unknown, Qty IS NULL is false, and
  // unknown OR false stays unknown.
  for (const auto& c : cases) EXPECT_EQ(Truth(c.Text), c.Truth) << WideToAnsi(c.Text);
}

TEST_F(SqlConditionTest, OptionsChangeComparisonsAndPatterns) {
  // The star option replaces the wildcards instead of adding to them: with it 'a*' matches abc and
  // 'a%' does not. kPrepareTrailingStar acts on the equals sign, where 'Ap*' then matches Apple by
  // its beginning.
  const struct {
    const char16_t* Text;
    uint8_t Options;
    const char* Truth;
  } cases[] = {
      {u"'abc' LIKE 'a*'", kPrepareStarWildcards, "true"},
      {u"'abc' LIKE 'a%'", kPrepareStarWildcards, "false"},
      {u"'abc' LIKE '?b?'", kPrepareStarWildcards, "true"},
      {u"Name LIKE 'a%'", kPrepareIgnoreCase, "true"},
      {u"Name = 'APPLE'", kPrepareIgnoreCase, "true"},
      {u"Name = 'APPLE'", 0, "false"},
      {u"Name = 'Ap*'", kPrepareTrailingStar, "true"},
      {u"Name = 'Ap*'", 0, "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truth(c.Text, c.Options), c.Truth) << WideToAnsi(c.Text);
}

TEST_F(SqlConditionTest, PrepareChecksOperandTypes) {
  // In '3' = Qty the literal is taken as a number and the comparison holds; in Qty BETWEEN 'a' AND
  // 5 the text a cannot become one, which is error 46. The computed Qty + 1 against a text column
  // is a mismatch of types, error 44.
  const struct {
    const char16_t* Text;
    const char* Result;
  } cases[] = {
      {u"Qty + 1 = Name", "error 44 string->HugeInt"},
      {u"Name BETWEEN Qty AND 'z'", "error 44 LongInt->string"},
      {u"Qty BETWEEN 'a' AND 5", "error 46 a"},
      // a simple operand takes the type of its partner's column
      {u"'3' = Qty", "true"},
      {u"Price = '1.5'", "true"},
      {u"Missing = 1", "error 50 Missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truth(c.Text), c.Result) << WideToAnsi(c.Text);
}

// ---------------------------------------------------------------------------
// Levels

// Items, Colors (Hue "red") and Sizes (Size 2) in the context: levels 0, 1
// and 2.
class SqlConditionLevelTest : public SqlConditionTest {
 protected:
  void SetUp() override {
    const std::pair<const char16_t*, testing::TableColumn> tables[] = {{u"Colors", {"Hue", kColumnString, 10}},
                                                                       {u"Sizes", {"Size", kColumnLongInt}}};
    // The tables are opened in this order, which gives Colors level 1 and Sizes level 2 behind
    // Items; the expected levels below depend on it.
    for (const auto& [name, column] : tables) {
      ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), name, testing::ColumnInfos({column})), 0);
      const int16_t slot = Session().OpenTableByName(name, u"", 15, false, false);
      ASSERT_GT(slot, 0);
      TQlbAccessor& a = *Session().DefaultAccessor(slot);
      ASSERT_EQ(a.InitRecord(true), 0);
      ASSERT_EQ(a.SetFieldAsString(1, std::u16string(name) == u"Colors" ? u"red" : u"2", false), 0);
      ASSERT_EQ(a.AppendRecord(), 0);
      // The conditions are evaluated on the current record, so the one row of each table is made
      // current.
      ASSERT_EQ(a.First(), 0);
    }
  }

  // -1 when true, else the level the verdict reports.
  int16_t Level(std::u16string_view text) {
    auto condition = Parse(text);
    condition->Prepare(Session().Context(), 0, nullptr);
    return condition->Evaluate();
  }
};

TEST_F(SqlConditionLevelTest, FalsityIsReportedAtTheDeepestRelationItDependsOn) {
  // Hue = 'blue' fails at level 1 and Size = 1 at level 2; their OR reports 2, since a new row of
  // either table could make it true. With AND one false factor is enough: Hue = 'red' AND
  // Items.Qty = 4 reports 0, because moving Colors cannot help.
  const struct {
    const char16_t* Text;
    int16_t Level;
  } cases[] = {
      {u"Items.Qty = 3", -1},
      {u"Items.Qty = 4", 0},
      {u"Hue = 'blue'", 1},
      {u"Colors.Hue = 'red' AND Sizes.Size = 1", 2},
      {u"Items.Qty = Sizes.Size", 2},
      {u"1 = 2", 0},
      // OR: the highest of the false alternatives; AND: the lowest false
      {u"Hue = 'blue' OR Size = 1", 2},
      {u"Size = 1 OR Items.Qty = 4", 2},
      {u"Hue = 'red' AND Items.Qty = 4", 0},
      {u"Items.Qty = 3 AND Hue = 'blue'", 1},
      // AND stops at the first false factor
      {u"Size = 1 AND Hue = 'blue'", 2},
      // an unknown factor before the false one still lowers the level
      {u"Extra = Size AND Hue = 'blue'", 1},
      {u"NOT (Hue = 'red')", 1},
      {u"NOT (Hue = 'red' AND Size = 2)", 2},
      {u"(Items.Qty = 4 OR Size = 1) AND Hue = 'red'", 2},
      // a call that reads a relation's current record counts as reading it
      {u"Items.Qty = CurrentRecordId(Sizes)", 2},
      {u"CurrentRecordId(Colors) = 5", 1},
  };
  // Size = 1 AND Hue = 'blue' gives 2 and not 1, as the second factor is not looked at once the
  // first is false. Extra = Size is only unknown, so the evaluation goes on and the false Hue
  // lowers 2 to 1.
  for (const auto& c : cases) EXPECT_EQ(Level(c.Text), c.Level) << WideToAnsi(c.Text);
}

TEST_F(SqlConditionLevelTest, FactorPairsAndNegationSwapsThem) {
  auto condition = Parse(u"Hue = 'red'");
  condition->Prepare(Session().Context(), 0, nullptr);
  // For the true verdict Hi holds the level of Colors and Lo is kLevelNever. A NOT needs only to
  // exchange the two, without a second look at the operands.
  TQlbLevelPair levels;
  EXPECT_EQ(condition->EvaluateChain(levels), kTruthTrue);
  EXPECT_EQ(levels.Lo, kLevelNever);
  EXPECT_EQ(levels.Hi, 1);
  // Negated is read at evaluation, so the prepared condition can be turned without another
  // Prepare.
  condition->Term()->Factor().Negated = true;
  EXPECT_EQ(condition->EvaluateChain(levels), kTruthFalse);
  EXPECT_EQ(levels.Lo, 1);
  EXPECT_EQ(levels.Hi, kLevelNever);
}

// ---------------------------------------------------------------------------
// Simplify and Flatten

TEST(SqlConditionSimplifyTest, RewritesBeforePrepare) {
  // Parentheses go only where the meaning allows it: a nested OR joins the chain when it stands
  // alone as the last alternative, as in c = 3 OR (a = 1 OR b = 2), but stays nested beside an AND
  // or under NOT.
  const struct {
    const char16_t* Text;
    const char* Simplified;
  } cases[] = {
      {u"(x = 1)", "x = 1"},
      {u"((x = 1))", "x = 1"},
      {u"(NOT x = 1)", "NOT x = 1"},
      {u"NOT (x = 1)", "NOT x = 1"},
      {u"NOT (NOT x = 1)", "x = 1"},
      {u"NOT (a = 1 OR b = 2)", "NOT (a = 1 OR b = 2)"},
      {u"(a = 1 OR b = 2)", "a = 1 OR b = 2"},
      {u"c = 3 OR (a = 1 OR b = 2)", "c = 3 OR a = 1 OR b = 2"},
      {u"(a = 1 OR b = 2) AND c = 3", "(a = 1 OR b = 2) AND c = 3"},
      {u"(a = 1 AND b = 2)", "a = 1 AND b = 2"},
      {u"x = 1 AND (y IN (1, 2))", "x = 1 AND y IN (1, 2)"},
      {u"(x BETWEEN 1 AND 2)", "x BETWEEN 1 AND 2"},
      // the null-safe pair, in either order of the NULL tests
      {u"a = b OR (a IS NULL AND b IS NULL)", "(a = b OR (a IS NULL AND b IS NULL))"},
      {u"a = b OR (b IS NULL AND a IS NULL)", "(a = b OR (a IS NULL AND b IS NULL))"},
      {u"NOT a <> b OR a IS NULL AND b IS NULL", "(a = b OR (a IS NULL AND b IS NULL))"},
      {u"(a = b OR (a IS NULL AND b IS NULL))", "(a = b OR (a IS NULL AND b IS NULL))"},
      // not that pair
      {u"a = b OR (a IS NULL AND c IS NULL)", "a = b OR a IS NULL AND c IS NULL"},
      {u"a = b OR (a IS NULL AND NOT b IS NULL)", "a = b OR a IS NULL AND NOT b IS NULL"},
      {u"a = b OR a IS NULL", "a = b OR a IS NULL"},
      {u"a < b OR (a IS NULL AND b IS NULL)", "a < b OR a IS NULL AND b IS NULL"},
      {u"x = 1 AND y = 2 OR a = b OR (a IS NULL AND b IS NULL)",
       "x = 1 AND y = 2 OR (a = b OR (a IS NULL AND b IS NULL))"},
      {u"a = b OR (a IS NULL AND b IS NULL) OR x = 1", "a = b OR (a IS NULL AND b IS NULL) OR x = 1"},
  };
  // The null-safe pair merges when the equality and the two NULL tests name the same operands and
  // end the chain. With OR x = 1 behind it the pair stays as written; with x = 1 AND y = 2 OR in
  // front it merges. NOT a <> b counts as a = b.
  for (const auto& c : cases) EXPECT_EQ(Simplified(c.Text), c.Simplified) << WideToAnsi(c.Text);

  // The merged operator renders just like the parenthesised pair it replaces, so the text alone
  // cannot show the merge; the single alternative and its operator number do.
  auto merged = Parse(u"a = b OR (a IS NULL AND b IS NULL)");
  merged->Simplify();
  EXPECT_EQ(merged->Next(), nullptr);
  EXPECT_EQ(merged->Term()->Factor().Operator, kCondNullSafeEqual);
  EXPECT_FALSE(merged->Term()->Factor().Negated);
}

TEST(SqlConditionSimplifyTest, FlattenTakesOverTheOperandsOfASingleNestedFactor) {
  auto condition = Parse(u"NOT (x NOT BETWEEN 1 AND 2)");
  // The reference stays good through Flatten, since the factor takes the nested operands into
  // itself instead of being replaced.
  TQlbBooleanFactor& factor = condition->Term()->Factor();
  ASSERT_NE(factor.Nested(), nullptr);
  factor.Flatten();
  EXPECT_EQ(factor.Nested(), nullptr);
  EXPECT_EQ(factor.Operator, kCondBetween);
  EXPECT_FALSE(factor.Negated);
  ASSERT_NE(factor.Left(), nullptr);
  // BETWEEN keeps its first bound in Lower and its second in Right, so code that reads Right gets
  // the upper bound.
  ASSERT_NE(factor.Lower(), nullptr);
  ASSERT_NE(factor.Right(), nullptr);
  EXPECT_EQ(factor.Lower()->SqlText(), u"1");
  EXPECT_EQ(factor.Right()->SqlText(), u"2");

  // One factor has no room for two predicates, so this nesting has to stay.
  auto two = Parse(u"(x = 1 AND y = 2)");
  two->Term()->Factor().Flatten();
  EXPECT_NE(two->Term()->Factor().Nested(), nullptr);
}

// ---------------------------------------------------------------------------
// Renderings

TEST_F(SqlConditionTest, ScriptTextRunsToTheSameVerdict) {
  const struct {
    const char16_t* Text;
    const char* Script;
  } cases[] = {
      {u"Qty BETWEEN 1 AND 5", "{Qty} VON 1 BIS 5"},
      {u"Qty = 3 AND NOT Name = 'Pear'", "{Qty} = 3 AND NOT {Name} = 'Pear'"},
      {u"Qty = 4 OR Price > 1", "{Qty} = 4 OR {Price} > 1"},
      {u"Qty IN (1, 3)", "{Qty} in [1, 3]"},
      {u"Extra IS NULL", "IsUndef({Extra})"},
      {u"Qty IS NOT NULL", "NOT IsUndef ({Qty})"},
      {u"Name LIKE 'A_p%'", "{Name} LIKE 'A?p*'"},
      {u"Name HAS 'ppl'", "{Name} HAS 'ppl'"},
      {u"(Qty = 4 OR Qty = 3) AND Price < 2", "({Qty} = 4 OR {Qty} = 3) AND {Price} < 2"},
      {u"Extra = NULL OR (Extra IS NULL AND NULL IS NULL)",
       "{Extra} = null OR (IsUndef({Extra}) AND IsUndef(null))"},
  };
  for (const auto& c : cases) {
    const std::string script = Script(c.Text);
    EXPECT_EQ(script, c.Script) << WideToAnsi(c.Text);
    // Beyond the text, the script is compiled and run on the same record. Truth's unknown and
    // false must both come out as not holding.
    EXPECT_EQ(ScriptHolds(AnsiToWide(script)), Truth(c.Text) == "true") << script;
  }
  // The null-safe equality renders as the pair it came from, in both
  // languages.
  auto merged = Parse(u"Extra = Qty OR (Extra IS NULL AND Qty IS NULL)");
  merged->Simplify();
  merged->Prepare(Session().Context(), 0, nullptr);
  EXPECT_EQ(merged->SqlText(), u"(Extra = Qty OR (Extra IS NULL AND Qty IS NULL))");
  EXPECT_EQ(merged->ScriptText(), u"({Extra} = {Qty} OR (IsUndef({Extra}) AND IsUndef({Qty})))");
  // Extra is null and Qty is 3, so neither the equality nor the pair of IsUndef tests holds.
  EXPECT_FALSE(ScriptHolds(merged->ScriptText()));
}

TEST_F(SqlConditionTest, ScriptTextTranslatesOnlyLiteralPatterns) {
  // A pattern is translated only if it is a literal: a column, an expression or a parameter has
  // its text at run time and is refused. 'a*b' is refused too, because its plain star would turn
  // into a wildcard. Under kPrepareStarWildcards the pattern already has the engine's form and
  // passes unchanged, % included.
  const struct {
    const char16_t* Text;
    uint8_t Options;
    const char* Script;
  } cases[] = {
      // a name with "_" keeps it
      {u"Name LIKE 'x_y%'", 0, "{Name} LIKE 'x?y*'"},
      {u"Name LIKE Remark", 0, "error 44 LIKE Remark"},
      {u"Name LIKE Name || '%'", 0, "error 44 LIKE Name + '%'"},
      {u"Name LIKE 'a*b'", 0, "error 44 LIKE 'a*b'"},
      {u"Name LIKE 'a*b%'", kPrepareStarWildcards, "{Name} LIKE 'a*b%'"},
      {u"Name LIKE :p", 0, "error 44 LIKE :p"},
      // a parameter has no engine-language text
      {u"Qty = :p", 0, "error 44 :p"},
      {u":p <> Qty", 0, "error 44 :p"},
  };
  for (const auto& c : cases) EXPECT_EQ(Script(c.Text, c.Options), c.Script) << WideToAnsi(c.Text);

  // A column name holding "_" is no pattern.
  auto condition = Parse(u"\"First_Name\" LIKE 'J_n%'");
  // Rendered without Prepare, so the column need not exist. The _ of its name stays, and only the
  // one in the pattern becomes ?.
  EXPECT_EQ(condition->ScriptText(), u"{First_Name} LIKE 'J?n*'");
}

// ---------------------------------------------------------------------------
// Tree operations

// Records the kinds of nodes in visiting order.
class TKinds : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override {
    if (dynamic_cast<TQlbSearchCondition*>(&node) != nullptr) Kinds += 'C';
    if (dynamic_cast<TQlbBooleanTerm*>(&node) != nullptr) Kinds += 'T';
    if (dynamic_cast<TQlbBooleanFactor*>(&node) != nullptr) Kinds += 'F';
    if (dynamic_cast<TQlbExpression*>(&node) != nullptr) Kinds += 'e';
    if (dynamic_cast<TQlbSqlValueSet*>(&node) != nullptr) Kinds += 'v';
  }
  std::string Kinds;
};

TEST(SqlConditionTreeTest, AcceptVisitsInTreeOrder) {
  auto condition = Parse(u"a BETWEEN 1 AND 2 AND b IN (3) OR (c = 4)");
  TKinds kinds;
  condition->Accept(kinds);
  // condition, term, factor, left, right (upper), lower; term, factor, left,
  // value set, value; next alternative, term, factor, nested ...
  EXPECT_EQ(kinds.Kinds, "CTFeeeTFeveCTFCTFee");
}

TEST(SqlConditionTreeTest, CopiesAreDeepAndQualifiersRename) {
  // The qualifier t stands in plain operands, a value list, a BETWEEN bound and a nested
  // condition, so a rename or copy that misses one of these places shows.
  auto condition = Parse(u"t.a = 1 AND NOT (t.b IN (t.c, 2) OR t.d BETWEEN t.e AND 3)");
  auto copy = condition->CreateCopy();
  EXPECT_EQ(copy->SqlText(), condition->SqlText());
  // T matches t, so qualifiers are compared without regard to case.
  copy->RenameQualifier("T", "u");
  EXPECT_EQ(copy->SqlText(), u"u.a = 1 AND NOT (u.b IN (u.c, 2) OR u.d BETWEEN u.e AND 3)");
  // The source keeps its t, which shows that the copy shares no renamed node with it.
  EXPECT_EQ(condition->SqlText(), u"t.a = 1 AND NOT (t.b IN (t.c, 2) OR t.d BETWEEN t.e AND 3)");

  TQlbBooleanFactor& factor = condition->Term()->Next()->Factor();
  auto factorCopy = factor.CreateCopy();
  std::u16string a;
  std::u16string b;
  factor.GetSqlText(a);
  factorCopy->GetSqlText(b);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(factorCopy->Negated);
}

// A descendant as the sub-query and full-text nodes are: its own verdict
// and copy.
class TFixedFactor : public TQlbBooleanFactor {
 public:
  // kCondExists gives the factor a name to render, Exists, although it has no operands.
  explicit TFixedFactor(uint8_t truth) : truth_(truth) { Operator = kCondExists; }
  uint8_t Evaluate(TQlbLevelPair& levels) override {
    // The pair is made for the bare truth at level 1, then ApplyNegation turns verdict and levels
    // together. The override has to see to Negated itself, as it does not call the base's
    // Evaluate.
    levels = PairOf(truth_, 1);
    return Negated ? ApplyNegation(truth_, levels) : truth_;
  }
  // A copy made by the base could not know this class. The copy constructor brings Negated and
  // Operator along with truth_.
  std::unique_ptr<TQlbBooleanFactor> CreateCopy() const override { return std::make_unique<TFixedFactor>(*this); }
  TFixedFactor(const TFixedFactor& other) = default;

 private:
  uint8_t truth_;
};

TEST(SqlConditionTreeTest, DescendantsKeepTheirClassThroughFlattenAndCopy) {
  auto inner = std::make_unique<TFixedFactor>(kTruthUnknown);
  inner->Negated = true;
  auto outer = std::make_unique<TQlbBooleanFactor>();
  // The moves hand over ownership and leave inner, then outer, null; from here on the factor is
  // reached through condition.
  outer->SetNested(std::make_unique<TQlbSearchCondition>(std::move(inner)));
  TQlbSearchCondition condition(std::move(outer));
  condition.Simplify();
  // The last alternative is pulled up, the descendant is not taken apart.
  ASSERT_NE(dynamic_cast<TFixedFactor*>(&condition.Term()->Factor()), nullptr);
  EXPECT_EQ(condition.ScriptText(), u"NOT Exists(1)");
  auto copy = condition.CreateCopy();
  ASSERT_NE(dynamic_cast<TFixedFactor*>(&copy->Term()->Factor()), nullptr);
  TQlbLevelPair levels;
  EXPECT_EQ(copy->EvaluateChain(levels), kTruthUnknown);
  EXPECT_EQ(levels.Lo, kLevelNever);

  // Inside a negated parenthesis it stays nested.
  auto negated = std::make_unique<TQlbBooleanFactor>();
  negated->Negated = true;
  // Flatten takes over operands, and this descendant's verdict does not lie in any, so under the
  // outer NOT it has to stay a node of its own.
  negated->SetNested(std::make_unique<TQlbSearchCondition>(std::make_unique<TFixedFactor>(kTruthFalse)));
  TQlbSearchCondition outerNot(std::move(negated));
  outerNot.Simplify();
  ASSERT_NE(outerNot.Term()->Factor().Nested(), nullptr);
  EXPECT_EQ(outerNot.EvaluateChain(levels), kTruthTrue);
  EXPECT_EQ(levels.Hi, 1);
}

TEST(SqlConditionTreeTest, OperatorTables) {
  // Index and value are both operator numbers, and 0 means there is no counterpart. The pairs hold
  // both ways: negated[6] is 9 and negated[9] is 6. An operator whose operands may change sides
  // mirrors to itself, such as 3.
  const uint8_t negated[kCondOperatorCount] = {0, 2, 1, 5, 0, 3, 9, 8, 7, 6, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t mirrored[kCondOperatorCount] = {0, 0, 0, 3, 4, 5, 8, 9, 6, 7, 0, 0, 0, 0, 0, 0, 0};
  for (uint8_t op = 0; op < kCondOperatorCount; ++op) {
    EXPECT_EQ(TQlbSearchCondition::NegatedOperator(op), negated[op]) << int{op};
    EXPECT_EQ(TQlbSearchCondition::MirroredOperator(op), mirrored[op]) << int{op};
  }
  EXPECT_EQ(TQlbSearchCondition::NegatedOperator(200), 0);
  EXPECT_EQ(TQlbSearchCondition::OperatorSqlName(kCondIsNotNull), u"IS NOT NULL");
  EXPECT_EQ(TQlbSearchCondition::OperatorSqlName(kCondFulltextRank), u"FULLTEXTRANK");
  EXPECT_EQ(TQlbSearchCondition::OperatorSqlName(kCondNullSafeEqual), u"");
  EXPECT_EQ(TQlbSearchCondition::OperatorSqlName(kCondIn), u"");
  EXPECT_EQ(TQlbSearchCondition::OperatorScriptName(kCondIsNull), u"");
  EXPECT_EQ(TQlbSearchCondition::OperatorScriptName(kCondNotEqual), u"<>");
}

TEST_F(SqlConditionTest, InstalledAsTheAccessorsRecordFilter) {
  auto condition = Parse(u"Qty > 3 AND NOT Name LIKE 'Pe%'");
  condition->Prepare(Session().Context(), 0, nullptr);
  // The owner keeps the condition: the accessor shares no ownership.
  TQlbAccessor& items = Items();
  // The deleter does nothing, since the unique_ptr goes on owning the condition; an ordinary
  // shared_ptr would delete it a second time.
  items.ExchangeFilter(std::shared_ptr<IQlbRecordFilter>(condition.get(), [](IQlbRecordFilter*) {}));
  std::vector<std::string> names;
  // The filter lets through only records whose verdict is true. Apple, with Qty 3, already fails
  // the first factor.
  for (TQlbResult step = items.First(); step == 0; step = items.Next()) {
    std::u16string name;
    items.GetFieldAsWideString(kName, name);
    names.push_back(WideToAnsi(name));
  }
  // Taken out before condition goes out of scope, or the accessor would be left with a pointer to
  // a destroyed filter.
  items.ExchangeFilter(nullptr);
  EXPECT_EQ(names, std::vector<std::string>{"Plum"});
}

TEST_F(SqlConditionTest, ComparisonFailuresRaiseAfterRecording) {
  // A condition that failed to prepare is not evaluated; an evaluation error
  // of an operand passes through.
  auto condition = Parse(u"Qty / 0 > 1");
  // Prepare stands outside the try: the division has to fail at evaluation, and an error raised
  // already here would fail the test.
  condition->Prepare(Session().Context(), 0, nullptr);
  try {
    condition->Evaluate();
    ADD_FAILURE() << "evaluated";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, kMsgDivisionByZero);
  }
}

}  // namespace
}  // namespace qlb
