// Value expressions parsed from SQL text, prepared against a real session's
// context and evaluated on the table Items (current record: Apple, 3, 1.5,
// Remark and Extra null).
#include <string>

#include <gtest/gtest.h>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace {

// Takes expressions through their whole life: parsed from text, prepared so that names and types
// are resolved, computed to a variant, and rendered back as SQL or as script. Prepare has to come
// before Compute, and the fixture's Evaluate keeps that order for most value tests, while
// ValueText turns its outcome into one comparable string. The rendering, comparison and grammar
// tests mostly work on the parsed tree alone. This helper insists on the end of the text, so
// leftover tokens raise a parser error instead of being ignored.
std::unique_ptr<TQlbExpression> Parse(std::u16string_view text) {
  TSqlParser parser;
  parser.Text = text;
  parser.Start(nullptr);
  auto expression = parser.ParseExpression();
  parser.ExpectEnd();
  return expression;
}

class SqlExpressionTest : public ::testing::Test, public testing::SolverSession {
 protected:
  using SolverSession::Run;

  // Prepared and evaluated; the engine error raised, or 0.
  int16_t Evaluate(std::u16string_view text, TQlbVariant& value, std::string* detail = nullptr) {
    // Parsing, preparing and computing can all throw, and the callers do not care which step did,
    // so one handler covers the three. lastType_ is written last and keeps its former value after
    // an error.
    try {
      auto expression = Parse(text);
      expression->Prepare(Session().Context(), 0, nullptr);
      expression->Compute(value);
      lastType_ = expression->Type;
    } catch (const EQlbEngine& e) {
      if (detail != nullptr) *detail = WideToAnsi(e.Description);
      return e.ErrorCode;
    }
    return 0;
  }

  // Folds value, null and error into one string, so a case table can expect "error 50 Nope" beside
  // ordinary results. The null tag is tested first, so that a null shows as "NULL" rather than as
  // whatever text the conversion would give.
  std::string ValueText(std::u16string_view text) {
    TQlbVariant value;
    std::string detail;
    const int16_t error = Evaluate(text, value, &detail);
    if (error != 0) return "error " + std::to_string(error) + " " + detail;
    if (value.Tag == etNothing) return "NULL";
    return QlbVarToText(value);
  }

  uint8_t lastType_ = kSqlTypeUnknown;
};

TEST_F(SqlExpressionTest, ArithmeticChainsAndTypes) {
  struct Case {
    std::u16string Text;
    std::string Expected;
    uint8_t Type;
  };
  // Operators of equal rank group from the left: 10 - 3 is 7, less 2 is 5, and 7 mod 4 * 2 is 3 *
  // 2 = 6, not 7 mod 8. The slash yields a Float even when the result is whole, whereas DIV stays
  // an integer.
  const Case cases[] = {
      {u"10 - 3 - 2", "5", kColumnHugeInt},
      {u"100 / 10 / 5", "2", kColumnFloat},
      {u"7 DIV 2", "3", kColumnHugeInt},
      {u"7 / 2", "3.5", kColumnFloat},
      {u"7 mod 4 * 2", "6", kColumnHugeInt},
      {u"Qty * Price", "4.5", kColumnFloat},
      {u"Qty + 1 - -2", "6", kColumnHugeInt},
      {u"Name || 'x'", "Applex", kColumnString},
      {u"'x' || Name", "xApple", kColumnWideString},
      {u"(Qty + 1) * 2", "8", kColumnHugeInt},
      {u"Extra + 1", "NULL", kColumnHugeInt},
      {u"Items.Qty * 2", "6", kColumnHugeInt},
  };
  for (const Case& c : cases) {
    // This call has to come first, since it sets the lastType_ that the next check reads.
    EXPECT_EQ(ValueText(c.Text), c.Expected) << WideToAnsi(c.Text);
    EXPECT_EQ(lastType_, c.Type) << WideToAnsi(c.Text);
  }
}

TEST_F(SqlExpressionTest, PreparationAndEvaluationErrors) {
  struct Case {
    std::u16string Text;
    int16_t Code;
    std::string Detail;
  };
  // A literal NULL in arithmetic is a type error, unlike a column that happens to be null, which
  // gives a null result. Mixing a number with a string reports the same detail whichever side the
  // string is on.
  const Case cases[] = {
      {u"NULL + 1", kMsgTypeMismatch, "NULL->HugeInt"},
      {u"'a' - 'b'", kMsgOperatorNotAllowed, "- & WideString"},
      {u"1 + 'b'", kMsgTypeMismatch, "HugeInt->WideString"},
      {u"'b' + 1", kMsgTypeMismatch, "HugeInt->WideString"},
      {u"Missing + 1", kMsgUnknownIdentifier, "Missing"},
      {u":p + 1", kMsgUnknownIdentifier, "p"},
      {u"7 MOD 0", kMsgDivisionByZero, ""},
      {u"Hour(TIMESTAMP '31.01.2024_10:00')", kMsgUnknownIdentifier, "Hour"},
  };
  for (const Case& c : cases) {
    TQlbVariant value;
    std::string detail;
    EXPECT_EQ(Evaluate(c.Text, value, &detail), c.Code) << WideToAnsi(c.Text);
    EXPECT_EQ(detail, c.Detail) << WideToAnsi(c.Text);
  }
}

TEST_F(SqlExpressionTest, DateArithmeticTypes) {
  struct Case {
    std::u16string Text;
    uint8_t Type;
  };
  // Subtracting dates gives a whole number of days, and subtracting times gives a Float. Adding a
  // whole number to a date keeps it a date, but a fraction such as 1.5 makes it a timestamp, as a
  // date has no room for the half day.
  const Case cases[] = {
      {u"DATE '2024-01-31' - DATE '2024-01-01'", kColumnLongInt},
      {u"DATE '2024-01-31' + 1.5", kColumnTimeStamp},
      {u"DATE '2024-01-31' + 1", kColumnDate},
      {u"TIME '10:00' - TIME '09:00'", kColumnFloat},
  };
  for (const Case& c : cases) {
    TQlbVariant value;
    EXPECT_EQ(Evaluate(c.Text, value), 0) << WideToAnsi(c.Text);
    EXPECT_EQ(lastType_, c.Type) << WideToAnsi(c.Text);
  }
  EXPECT_EQ(ValueText(u"DATE '2024-01-31' - DATE '2024-01-01'"), "30");
}

TEST_F(SqlExpressionTest, BuiltInFunctions) {
  struct Case {
    std::u16string Text;
    std::string Expected;
  };
  // Qty is 3 and Price 1.5, so Length(Name) + Qty is 5 + 3 = 8 and Round sees 4.5. Pos counts from
  // 1, and a null argument makes LeftStr null.
  const Case cases[] = {
      {u"NTimes(Name, 2)", "AppleApple"},
      {u"LeftStr(Remark, 2)", "NULL"},
      {u"LeftStr(Name, 3)", "App"},
      {u"Length(Name) + Qty", "8"},
      {u"Pos('p', Name)", "2"},
      {u"Round(Price * 3, 1)", "4.5"},
      {u"NTimes('ab', 2)", "abab"},
      {u"Exchange(Name, 'pp', 'PP')", "APPle"},
      {u"Str(Qty)", "3"},
      {u"Year(DATE '2024-01-31')", "2024"},
      {u"CurrentRecordId(Items)", "0"},  // Items has no RecordId column
      {u"CurrentRecordId(Nope)", "error 50 Nope"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueText(c.Text), c.Expected) << WideToAnsi(c.Text);
  // A call built with its count left out receives the count's zero.
  uint8_t category = 0;
  uint8_t number = 0;
  ASSERT_TRUE(TSqlParser::IsBuiltinFunction("LeftStr", category, number));
  auto leftStr = std::make_unique<TQlbCoreFunction>(category, number);
  leftStr->AddArgument(Parse(u"Name"));
  // The tree owns its parts from the top down: the function moves into a factor and the factor
  // into the expression, so neither local pointer may be used afterwards.
  auto factor = std::make_unique<TQlbSimpleFactor>();
  factor->SetFunction(std::move(leftStr));
  TQlbExpression call(std::move(factor));
  call.Prepare(Session().Context(), 0, nullptr);
  EXPECT_EQ(call.SqlText(), u"LeftStr(Name, 0)");
  TQlbVariant cut;
  call.Compute(cut);
  EXPECT_EQ(cut.Text, u"");

  // CurrentRecordId keeps the table's name: it prepares again and renders
  // the name, not the slot it found.
  auto recordId = Parse(u"CurrentRecordId(Items)");
  recordId->Prepare(Session().Context(), 0, nullptr);
  recordId->Prepare(Session().Context(), 0, nullptr);
  EXPECT_EQ(recordId->SqlText(), u"CurrentRecordId(Items)");

  TQlbVariant today;
  ASSERT_EQ(Evaluate(u"Today", today), 0);
  // Today must be a plain date whose payload is a day number, not the packed form that TodayPacked
  // returns; hence the conversion in the check.
  EXPECT_EQ(today.Tag, etDate);
  EXPECT_EQ(today.PayloadInt64(), PackedToDayNumber(TodayPacked()));
}

TEST_F(SqlExpressionTest, ParametersTakeTheirValues) {
  TQlbSqlVariableList parameters;
  auto expression = Parse(u":delta");
  auto* factor = dynamic_cast<TQlbSimpleFactor*>(expression->SingleFactor());
  ASSERT_NE(factor, nullptr);
  // The list has to be attached before Prepare, which enters the parameter in it; that is why the
  // count is 1 afterwards.
  factor->SetParameterList(&parameters);
  expression->Prepare(Session().Context(), 0, nullptr);
  ASSERT_EQ(parameters.Count(), 1);
  TQlbVariant value;
  try {
    expression->Compute(value);
    ADD_FAILURE() << "an unset parameter evaluated";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, kMsgNoValue);
    EXPECT_EQ(WideToAnsi(e.Description), ":delta");
  }
  // The value is read from the list at each Compute, so setting it needs no second Prepare. The
  // lookup ignores case, and DELTA finds delta.
  QlbVarSetInteger(parameters.FindByName("DELTA")->Value, false, 4);
  expression->Compute(value);
  EXPECT_EQ(value.PayloadInt64(), 4);
  // An untyped parameter cannot take part in arithmetic until it is bound.
  auto sum = Parse(u"Qty + :delta");
  // The parameter is the second operand, reached through Next(), because the expression itself
  // begins with Qty. It shares the list in which delta already has the value 4, and Prepare must
  // throw all the same.
  dynamic_cast<TQlbSimpleFactor&>(sum->Next()->Term().Factor()).SetParameterList(&parameters);
  EXPECT_THROW(sum->Prepare(Session().Context(), 0, nullptr), EQlbEngine);
}

TEST_F(SqlExpressionTest, SqlTextRoundTrips) {
  struct Case {
    std::u16string Text;
    std::u16string Sql;
  };
  // Rendering settles on one spelling: spaces around + and -, none around * and /, keywords in
  // capitals, || written as +, and quotes only where a name needs them. A file path used as a
  // qualifier shrinks to the file's name without its extension.
  const Case cases[] = {
      {u"10-3-2", u"10 - 3 - 2"},
      {u"a*b/c div d mod e", u"a*b/c DIV d MOD e"},
      {u"-LeftStr(Name, 2)", u"-LeftStr(Name, 2)"},
      {u"Today", u"Today"},
      {u"'it''s'", u"'it''s'"},
      {u"\"two words\" + \"say \"\"hi\"\"\"", u"\"two words\" + \"say \"\"hi\"\"\""},
      {u"\"select\" + $from", u"\"select\" + \"from\""},
      {u"t.Name || x", u"t.Name + x"},
      {u"\"c:\\data\\orders.dat\".Name", u"orders.Name"},
      {u"\"data/orders.DAT\".Name", u"orders.Name"},
      {u":p + NULL", u":p + NULL"},
      {u"DATE '2024-01-31'", u"'2024-01-31'"},
      {u"(1 + 2) * +3", u"(1 + 2)*+3"},
  };
  for (const Case& c : cases) {
    const std::u16string sql = Parse(c.Text)->SqlText();
    EXPECT_EQ(sql, c.Sql) << WideToAnsi(c.Text);
    // Parsing the rendered text must render it unchanged. This proves the text is stable, not that
    // types survive: DATE '2024-01-31' comes back as a plain string literal.
    EXPECT_EQ(Parse(sql)->SqlText(), sql) << WideToAnsi(c.Text);
  }
}

TEST_F(SqlExpressionTest, ScriptTextRunsToTheSameValue) {
  // Each text is computed twice, by the expression itself and by the script engine from
  // ScriptText, and the results are compared as text. The cases include precedence, as in -Qty +
  // 10, which is 7 and not -13.
  for (const char16_t* text : {u"Qty * Price + 1", u"LeftStr(Name, 3) + 'x'", u"Length(Name) * 2 - Qty", u"'it''s'",
                               u"LeftStr(Name, 2)", u"7 DIV 2 + 7 MOD 4", u"-Qty + 10"}) {
    auto expression = Parse(text);
    expression->Prepare(Session().Context(), 0, nullptr);
    TQlbVariant sqlValue;
    expression->Compute(sqlValue);
    const testing::TRunOutcome outcome = Run(expression->ScriptText());
    ASSERT_EQ(outcome.Error, 0) << WideToAnsi(expression->ScriptText());
    EXPECT_EQ(QlbVarToText(outcome.Value), QlbVarToText(sqlValue)) << WideToAnsi(expression->ScriptText());
  }
}

TEST_F(SqlExpressionTest, ScriptTextRefusesWhatItCannotHold) {
  EXPECT_EQ(Parse(u"Name")->ScriptText(), u"{Name}");
  EXPECT_EQ(Parse(u"'x'")->ScriptText(), QuoteStringLiteral(u"x"));
  // Script text puts a column name in braces, so a name that contains a closing brace cannot be
  // written, and a parameter is refused as well. Both must raise an error rather than yield script
  // that means something else.
  for (const char16_t* text : {u":p", u"\"a}b\""}) {
    try {
      Parse(text)->ScriptText();
      ADD_FAILURE() << WideToAnsi(text);
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, kMsgTypeMismatch);
    }
  }
}

TEST_F(SqlExpressionTest, TreesCompareCopyAndRenameQualifiers) {
  // Names compare without regard to case, and so do string literals: 'abc' equals 'ABC' here. The
  // operator and the length of the chain both count, so a + b does not match the start of a + b +
  // c.
  EXPECT_TRUE(Parse(u"'abc' + T.x")->Equals(*Parse(u"'ABC' + t.X")));
  EXPECT_FALSE(Parse(u"a + b")->Equals(*Parse(u"a - b")));
  EXPECT_FALSE(Parse(u"a + b")->Equals(*Parse(u"a + b + c")));
  auto original = Parse(u"T.Name + LeftStr(u.City, 2) + x");
  // Qualifiers are gathered from function arguments too, in order of appearance, and the bare x
  // adds none.
  EXPECT_EQ(original->GetQualifiers(), "T,u");
  auto copy = original->CreateCopy();
  // Renaming ignores case, so "t" matches T. The original must keep its T, which shows that the
  // copy shares no nodes with it.
  copy->RenameQualifier("t", "X");
  EXPECT_EQ(copy->SqlText(), u"X.Name + LeftStr(u.City, 2) + x");
  EXPECT_EQ(original->SqlText(), u"T.Name + LeftStr(u.City, 2) + x");
  EXPECT_EQ(Parse(u"Name")->GetQualifiers(), "");
}

TEST(SqlExpressionGrammarTest, LongChainsAndDeepNesting) {
  std::u16string sum = u"1";
  for (int n = 0; n < 100000; ++n) sum += u" + 1";
  auto expression = Parse(sum);  // built, rendered and freed without recursion
  EXPECT_EQ(expression->SqlText().size(), sum.size());
  // Parentheses, unlike a chain, nest, so this depth must end in a parser error rather than use up
  // the stack.
  const std::u16string deep = std::u16string(100000, u'(') + u"1" + std::u16string(100000, u')');
  EXPECT_THROW(Parse(deep), ESqlParser);
}

TEST(SqlExpressionGrammarTest, StandInsAndBadTokens) {
  struct Case {
    std::u16string Text;
    uint16_t Code;
  };
  // Each text breaks off or goes astray at a different point: a CASE without its END, a second
  // argument to COUNT, an unknown EXTRACT unit. "1 2" is a complete expression with a token left
  // over, so it is the end check in Parse that refuses it.
  const Case cases[] = {
      {u"CASE WHEN 1 = 1 THEN 2", kMsgExpected},
      {u"COUNT(a, b)", kMsgExpected},
      {u"EXTRACT(fortnight FROM d)", kMsgUnknownIdentifier},
      {u"1 +", kMsgExpected},
      {u"DATE 5", kMsgExpected},
      {u"(1 + 2", kMsgExpected},
      {u"1 2", kMsgExpected},
  };
  for (const Case& c : cases) {
    try {
      Parse(c.Text);
      ADD_FAILURE() << WideToAnsi(c.Text);
    } catch (const ESqlParser& e) {
      EXPECT_EQ(e.ErrorCode, c.Code) << WideToAnsi(c.Text);
    }
  }
}

}  // namespace
}  // namespace qlb
