// The interpreter's core on a real local session: source texts compiled by
// the session's coder and run by its solver, hand-built code for the token
// forms the compiler does not write, the comparison of values, the resource
// guard and the run state around nested runs.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "script/QlbCode.h"
#include "script/ScriptTestSupport.h"
#include "script/SolverTestSupport.h"

namespace qlb {
namespace core_solver_test {

using testing::TRunOutcome;

// Joins the gtest fixture with a solver session of its own for each test, so defined variables and
// the current record start afresh.
class CoreSolverTest : public ::testing::Test, public testing::SolverSession {
 protected:
  using SolverSession::Run;

  // A defined variable of the store with the compiled (or hand-built) code:
  // its number.
  uint16_t Define(std::string_view name, std::string_view code) {
    // The store answers with a positive number on success. The check does not end the test, so a
    // refused definition goes on with a meaningless number after the failure is noted.
    const TQlbResult number = Variables().AddDefinedLocal(name, code, TQlbRelationSet{});
    EXPECT_GT(number, 0);
    return static_cast<uint16_t>(number);
  }
};

// Code that reads a defined variable: the variable token followed by the number in 16 bits.
// Hand-built code uses it to start a nested run.
std::string VariableRef(uint16_t number) {
  std::string code;
  EmitOp16(code, kCodeVariable, number);
  return code;
}

// Failure text for an outcome; the value's part comes from the overload in testing, named in full
// to tell it from this one.
std::string Describe(const TRunOutcome& o) {
  return "error " + std::to_string(o.Error) + " (" + WideToAnsi(o.Detail) + "), " + testing::Describe(o.Value);
}

// ---------------------------------------------------------------------------
// Source texts.

struct TValueCase {
  const char16_t* Source;
  // Checked beside the text because the text can hide the type: "2" is the result of 100 / 10 / 5
  // as a Real and of 2 * 7 mod 4 as an Integer.
  TEasyType Tag;
  const char* Text;  // QlbVarToText of the value
};

// Operands are chosen so that wrong grouping changes the result: 10 - 4 - 3 would be 9 and 2 * 7
// mod 4 would be 6 if grouped from the right. Column cases read the record the session starts on,
// with Name Apple, Qty 3 and Price 1.5. Substrings count from 1, and a start behind the end gives
// an empty text.
TEST_F(CoreSolverTest, SourceTextsEvaluateToTheirValueAndType) {
  const TValueCase cases[] = {
      // precedence and associativity
      {u"2 + 3 * 4", etInteger, "14"},
      {u"(2 + 3) * 4", etInteger, "20"},
      {u"2 * 3 + 4", etInteger, "10"},
      {u"10 - 4 - 3", etInteger, "3"},
      {u"100 / 10 / 5", etReal, "2"},
      {u"7 div 2", etInteger, "3"},
      {u"7 mod 2", etInteger, "1"},
      {u"2 * 7 mod 4", etInteger, "2"},
      {u"10 / 4", etReal, "2.5"},
      {u"'ab' + 'cd'", etString, "abcd"},
      {u"Qty + Price", etReal, "4.5"},
      // unary minus binds to its operand only
      {u"-5 + 2", etInteger, "-3"},
      {u"-2.5", etReal, "-2.5"},
      {u"- -3", etInteger, "3"},
      {u"-Qty * 2", etInteger, "-6"},
      {u"-9223372036854775807 - 1", etInteger, "-9223372036854775808"},
      // rounding suffix: Real results only, at most ten places
      {u"10 / 3 ; 2", etReal, "3.33"},
      {u"7 ; 2", etInteger, "7"},
      {u"10 / 3 ; 12", etReal, "3.3333333333"},
      {u"2 / 3 ; 0", etReal, "1"},
      // substrings: index, count; clipped at the end
      {u"'abcdef'[2, 3]", etString, "bcd"},
      {u"'abcdef'[5]", etString, "e"},
      {u"'abc'[2, 9]", etString, "bc"},
      {u"'abc'[4, 2]", etString, ""},
      {u"Name[2, 3]", etString, "ppl"},
      // constants
      {u"200", etInteger, "200"},
      {u"300", etInteger, "300"},
      {u"70000", etInteger, "70000"},
      {u"1.5", etReal, "1.5"},
      {u"'abc'", etString, "abc"},
      {u"True", etInteger, "1"},
      {u"1.2.2000", etDate, "01.02.2000"},
      {u"10:30", etTime, "10:30:00.000"},
      {u"1.2.2000_10:30", etDateTime, "01.02.2000_10:30:00.000"},
  };
  for (const TValueCase& c : cases) {
    const TRunOutcome o = Run(c.Source);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(c.Source) << ": " << Describe(o);
    EXPECT_EQ(o.Value.Tag, c.Tag) << WideToAnsi(c.Source) << ": " << Describe(o);
    EXPECT_EQ(QlbVarToText(o.Value), c.Text) << WideToAnsi(c.Source);
  }
}

struct TErrorCase {
  const char16_t* Source;
  uint8_t Mode;
  // The positive message number, or 0 when the run has to pass in this mode.
  int16_t Error;
  const char16_t* Detail;
};

// The same source is run in several modes to separate errors of value from errors of type. The
// detail of a mismatch names the types in operand order, so 'a' * 2 gives "String -> Integer" and
// 2 * 'a' the reverse.
TEST_F(CoreSolverTest, ErrorsDependOnTheMode) {
  const TErrorCase cases[] = {
      // a division by zero stops only a run that wants the value
      {u"1 / 0", kFullEvaluationMode, kMsgDivisionByZero, u""},
      {u"1 / 0", kCheckMode, 0, u""},
      {u"1 / 0", kPartialMode, 0, u""},
      {u"7 div 0", kFullEvaluationMode, kMsgDivisionByZero, u""},
      {u"7 div 0", kCheckMode, 0, u""},
      {u"7 mod 0", kFullEvaluationMode, kMsgDivisionByZero, u""},
      // type errors stop every mode
      {u"'a' * 2", kCheckMode, kMsgTypeMismatch, u"String -> Integer"},
      {u"2 * 'a'", kFullEvaluationMode, kMsgTypeMismatch, u"Integer -> String"},
      {u"-'a'", kFullEvaluationMode, kMsgOperatorNotAllowed, u"- & String"},
      {u"-'a'", kCheckMode, kMsgOperatorNotAllowed, u"- & String"},
  };
  for (const TErrorCase& c : cases) {
    const TRunOutcome o = Run(c.Source, c.Mode);
    // The braces turn the mode into an int; as a uint8_t it would be printed as a character.
    EXPECT_EQ(o.Error, c.Error) << WideToAnsi(c.Source) << " mode " << int{c.Mode} << ": " << Describe(o);
    // The detail is compared just where an error is expected.
    if (c.Error != 0) {
      EXPECT_EQ(o.Detail, c.Detail) << WideToAnsi(c.Source);
    }
  }
}

TEST_F(CoreSolverTest, ErrorsAreRecordedInTheSessionOnce) {
  ASSERT_EQ(Run(u"1 / 0").Error, kMsgDivisionByZero);
  // The outcome carries the positive number, the session its negation.
  EXPECT_EQ(Services().ErrorCode(), -kMsgDivisionByZero);
}

// The third argument of Run switches the full-evaluation state and is separate from the mode.
// Conversion needs both: '12' as Integer gives 12 with the full mode and the state on, but 0 with
// the state off or in check mode.
TEST_F(CoreSolverTest, TypeMarkConvertsOnlyInFullEvaluation) {
  struct {
    const char16_t* Source;
    const char* Full;   // value in the full-evaluation state
    const char* Plain;  // value of a plain calculation: the type's zero
  } const cases[] = {
      {u"5 as Integer", "5", "0"},
      {u"'12' as Integer", "12", "0"},
      {u"2 as Real", "2", "0"},
      {u"7 as String", "7", ""},
  };
  for (const auto& c : cases) {
    const TRunOutcome full = Run(c.Source, kFullEvaluationMode, true);
    const TRunOutcome plain = Run(c.Source, kFullEvaluationMode, false);
    const TRunOutcome checked = Run(c.Source, kCheckMode, true);
    EXPECT_EQ(full.Error, 0) << Describe(full);
    EXPECT_EQ(QlbVarToText(full.Value), c.Full) << WideToAnsi(c.Source);
    EXPECT_EQ(QlbVarToText(plain.Value), c.Plain) << WideToAnsi(c.Source);
    EXPECT_EQ(QlbVarToText(checked.Value), c.Plain) << WideToAnsi(c.Source);
    // The type is settled even when the value is not converted, so a plain calculation already
    // yields the tag of the marked type.
    EXPECT_EQ(full.Value.Tag, plain.Value.Tag) << WideToAnsi(c.Source);
  }
}

// In strict arithmetic an empty column is null and passes through the sum, so Extra + 1 is null;
// otherwise Extra counts as 0 and the sum is 1. Qty holds a value and reads the same as ever.
TEST_F(CoreSolverTest, EmptyColumnsReadAsZeroOrAsNullWhenStrict) {
  struct {
    const char16_t* Source;
    bool Strict;
    TEasyType Tag;
    const char* Text;
  } const cases[] = {
      {u"Remark", false, etString, ""},
      {u"Extra", false, etInteger, "0"},
      {u"Extra + 1", false, etInteger, "1"},
      {u"Remark", true, etNothing, "<null>"},
      {u"Extra", true, etNothing, "<null>"},
      {u"Extra + 1", true, etNothing, "<null>"},
      {u"Qty", true, etInteger, "3"},
  };
  for (const auto& c : cases) {
    const bool previous = Solver().SetStrictArithmetic(c.Strict);
    const TRunOutcome o = Run(c.Source);
    // Restored right after the run, before the checks, so the next case starts from the session's
    // own setting.
    Solver().SetStrictArithmetic(previous);
    EXPECT_EQ(o.Error, 0) << Describe(o);
    EXPECT_EQ(o.Value.Tag, c.Tag) << WideToAnsi(c.Source) << " strict " << c.Strict;
    EXPECT_EQ(QlbVarToText(o.Value), c.Text) << WideToAnsi(c.Source);
  }
}

// Constants alone stay at level 0. A column lifts the level to the position of its table, and the
// constant multiplied with it does not change that.
TEST_F(CoreSolverTest, ColumnsRaiseTheLevelToTheirTablesPosition) {
  EXPECT_EQ(Run(u"2 + 3").Level, 0);
  const uint16_t items = Solver().LevelOfTable(static_cast<uint16_t>(ItemsSlot()));
  EXPECT_GE(items, 1);
  EXPECT_EQ(Run(u"Qty * 2").Level, items);
  // A slot outside the order counts past every ordered one.
  EXPECT_EQ(Solver().LevelOfTable(200), Session().Context().Count() + 1);
}

TEST_F(CoreSolverTest, ColumnsFollowTheCurrentRecord) {
  ASSERT_EQ(Items().Next(), 0);
  // The full-evaluation state is needed for the type mark: without it Qty as String would give an
  // empty text instead of 5.
  EXPECT_EQ(QlbVarToText(Run(u"Name + ':' + (Qty as String)", kFullEvaluationMode, true).Value), "Pear:5");
}

// ExecuteProc takes no mode. A type error comes back negated, while the division by zero passes
// with 0, as it does in check and partial mode.
TEST_F(CoreSolverTest, ExecuteProcGivesTheNegatedErrorOrNone) {
  std::string mismatch;
  std::string division;
  ASSERT_EQ(Compile(u"'a' * 2", mismatch), 0);
  ASSERT_EQ(Compile(u"1 / 0", division), 0);
  EXPECT_EQ(Solver().ExecuteProc(0, mismatch), -kMsgTypeMismatch);
  EXPECT_EQ(Solver().ExecuteProc(0, division), 0);
}

// ---------------------------------------------------------------------------
// Hand-built code.

std::string Bytes(std::initializer_list<int> bytes) {
  std::string code;
  for (const int b : bytes) code.push_back(static_cast<char>(b));
  return code;
}

// Operands of more than one byte are stored low byte first: the embedded block has a four-byte
// length, so 3, 0, 0, 0 announces "abc", and a column is its token, the slot and a two-byte field
// number. A column code that ends after one byte of the field number is therefore cut. Error -1 is
// no message number but the answer for a value that is not constant.
TEST_F(CoreSolverTest, HandBuiltTokens) {
  const uint8_t items = static_cast<uint8_t>(ItemsSlot());
  struct {
    const char* Name;
    std::string Code;
    uint8_t Mode;
    int16_t Error;
    TEasyType Tag;
    std::string Text;
  } const cases[] = {
      {"null literal", Bytes({'?'}), 3, 0, etNothing, "<null>"},
      {"null in a sum", Bytes({'D', 1, '+', '?'}), 3, 0, etNothing, "<null>"},
      {"table number", Bytes({'E', items}), 3, 0, etInteger, std::to_string(items)},
      {"at-name", Bytes({'H', 7, 0}), 3, 0, etString, ""},
      {"embedded block", Bytes({0xE0, 3, 0, 0, 0, 'a', 'b', 'c'}), 3, 0, etString, "abc"},
      {"embedded block checked is not constant", Bytes({0xE0, 1, 0, 0, 0, 'a'}), 0, -1, etString, "a"},
      {"type mark", Bytes({'D', 7, 186, etReal, 0}), 3, 0, etReal, "0"},
      {"unclosed parenthesis", Bytes({'(', 'D', 1, '+', 'D', 2}), 3, kMsgExpected, etInteger, "3"},
      {"unknown token", Bytes({1}), 3, kMsgTokenNotAllowed, etEmpty, ""},
      {"cut literal", Bytes({'B', 1, 2}), 3, kMsgExpressionNotComplete, etEmpty, ""},
      {"empty code", "", 3, kMsgExpressionNotComplete, etEmpty, ""},
      {"operator at the end", Bytes({'D', 1, '+'}), 3, kMsgExpressionNotComplete, etInteger, "1"},
      {"column of a closed slot", Bytes({185, 9, 1, 0}), 3, kMsgInvalidTableName, etEmpty, ""},
      {"cut column", Bytes({185, items, 1}), 3, kMsgExpressionNotComplete, etEmpty, ""},
      {"built-in of a wrong argument type", Bytes({201, 5, '(', 'D', 1, ')'}), 3, kMsgTypeMismatch, etEmpty, ""},
  };
  for (const auto& c : cases) {
    const TRunOutcome o = RunCode(c.Code, c.Mode);
    EXPECT_EQ(o.Error, c.Error) << c.Name << ": " << Describe(o);
    // The tag is checked after errors too, because a failed run leaves what it had so far: the
    // unclosed parenthesis still holds 3 and the sum without a right operand still holds 1.
    EXPECT_EQ(o.Value.Tag, c.Tag) << c.Name << ": " << Describe(o);
    // An empty value has no text to compare.
    if (c.Tag != etEmpty) {
      EXPECT_EQ(QlbVarToText(o.Value), c.Text) << c.Name;
    }
  }
}

TEST_F(CoreSolverTest, RoundingSuffixWithoutAConstantIsLeftUnread) {
  // 10 / 4 ";" then a String: the position stops at the ";".
  const std::string code = Bytes({'D', 10, '/', 'D', 4, ';', 'A', 0, 0});
  // Code positions count from 1, so a run over a whole string starts here.
  int32_t position = 1;
  TQlbVariant value;
  uint16_t level = 0;
  EXPECT_EQ(Solver().Execute(0, code, position, kFullEvaluationMode, value, level, 0), 0);
  // The five bytes 'D', 10, '/', 'D', 4 are used up and the ";" is the sixth. Execute returns 0
  // although bytes are left, so a caller that needs the whole code read has to look at the
  // position.
  EXPECT_EQ(position, 6);
  EXPECT_EQ(QlbVarToText(value), "2.5");
}

// Positions past 32,767 keep their full width, in the outer run and around a
// nested one.
TEST_F(CoreSolverTest, CodeLongerThanASignedWordRuns) {
  std::string definition;
  ASSERT_EQ(Compile(u"Qty * 100", definition), 0);
  const uint16_t hundredfold = Define("Hundredfold", definition);
  std::string code = Bytes({'D', 1});
  constexpr int kTerms = 15'000;  // 3 bytes each
  // Each round adds "+ 1", which makes 2 + 3 * 15,000 = 45,002 bytes in front of the nested read.
  for (int i = 0; i < kTerms; ++i) code += Bytes({'+', 'D', 1});
  ASSERT_GT(code.size(), 40'000u);
  // Placed behind the long part so that the outer position saved around the nested run is itself
  // above 32,767.
  code += '+' + VariableRef(hundredfold);
  // One more term after the nested run: it is added correctly only if the outer position came back
  // whole.
  code += Bytes({'+', 'D', 2});
  int32_t position = 1;
  TQlbVariant value;
  uint16_t level = 0;
  ASSERT_EQ(Solver().Execute(0, code, position, kFullEvaluationMode, value, level, 0), 0);
  // 1 + 15,000 + 300 + 2 = 15,303, where 300 is Qty 3 times 100.
  EXPECT_EQ(value.PayloadInt64(), 1 + kTerms + 300 + 2);
  // A run that used the whole code ends one past the last byte.
  EXPECT_EQ(position, static_cast<int32_t>(code.size()) + 1);
}

// ---------------------------------------------------------------------------
// Nested runs and the run state.

TEST_F(CoreSolverTest, NestedRunOfADefinedVariableLeavesTheOuterRunAsItWas) {
  std::string twice;
  ASSERT_EQ(Compile(u"Qty * 2", twice), 0);
  const uint16_t number = Define("Twice", twice);
  // Twice + 1 * Twice: the outer position and code survive the nested runs.
  const std::string code = VariableRef(number) + Bytes({'+', 'D', 1, '*'}) + VariableRef(number);
  const TRunOutcome o = RunCode(code);
  ASSERT_EQ(o.Error, 0) << Describe(o);
  // Twice is 3 * 2 = 6, so the sum is 12. The second read happens while the addition and the
  // multiplication both wait for their right side.
  EXPECT_EQ(o.Value.PayloadInt64(), 6 + 1 * 6);
  // The outer code names no column itself; its level comes from the Qty read inside the nested
  // runs.
  EXPECT_EQ(o.Level, Solver().LevelOfTable(static_cast<uint16_t>(ItemsSlot())));
  // After the outermost run the solver is back in its idle state, with no code and no error.
  EXPECT_TRUE(Solver().CurrentCode.empty());
  EXPECT_EQ(Solver().CurrentError, 0);
}

// The nested error surfaces with its own number although the outer code is sound by itself and has
// already read its left operand.
TEST_F(CoreSolverTest, ErrorOfANestedRunStopsTheOuterRun) {
  std::string broken;
  ASSERT_EQ(Compile(u"1 / 0", broken), 0);
  const uint16_t number = Define("Broken", broken);
  const TRunOutcome o = RunCode(Bytes({'D', 1, '+'}) + VariableRef(number));
  EXPECT_EQ(o.Error, kMsgDivisionByZero) << Describe(o);
}

TEST_F(CoreSolverTest, ExecuteRestoresTheRunStateWhenAnExceptionPassesThrough) {
  const uint16_t number = Define("Raises", Bytes({'D', 1}));
  // Replaces the evaluator of the store, so reading the variable throws instead of running its
  // code.
  Variables().SetEvaluatorHook([](std::string_view, uint8_t, int32_t&, TQlbVariant&) -> TQlbResult {
    throw std::runtime_error("evaluation failed");
  });
  TQlbCoreSolver& solver = Solver();
  const std::string outer = "outer";
  // All four values differ from the idle ones set at the end of the test, so resetting the state
  // would fail here just as leaving the values of the inner run would.
  solver.CurrentCode = outer;
  solver.CodePos = 4;
  solver.CurrentError = 7;
  solver.CurrentMode = 2;
  // The constant and the plus come first, so the run has already moved its position when the
  // exception is thrown.
  const std::string code = Bytes({'D', 1, '+'}) + VariableRef(number);
  int32_t position = 1;
  TQlbVariant value;
  uint16_t level = 0;
  EXPECT_THROW(solver.Execute(0, code, position, kFullEvaluationMode, value, level, 0), std::runtime_error);
  EXPECT_EQ(solver.CurrentCode, "outer");
  EXPECT_EQ(solver.CodePos, 4);
  EXPECT_EQ(solver.CurrentError, 7);
  EXPECT_EQ(solver.CurrentMode, 2);

  // The accessor's record comes back too.
  TQlbAccessor& items = Items();
  // Copies of the bytes, not pointers, because the accessor's buffer is what the call exchanges
  // and has to put back.
  const std::vector<uint8_t> before(items.RecordBuffer(), items.RecordBuffer() + items.RecordSize());
  // A record of zeros with the same size stands for the foreign record.
  const std::vector<uint8_t> other(before.size(), 0);
  EXPECT_THROW(solver.CalculateForRecord(static_cast<uint16_t>(ItemsSlot()), other.data(), 0, code, value),
               std::runtime_error);
  EXPECT_EQ(std::vector<uint8_t>(items.RecordBuffer(), items.RecordBuffer() + items.RecordSize()), before);
  // The mark for stored code has to be cleared on the way out by exception as well.
  EXPECT_FALSE(solver.StoredCode);
  // The values set by hand would otherwise stay in the solver; the idle state is put back and the
  // solver is hooked to the variables again after the throwing hook.
  solver.CurrentCode = {};
  solver.CodePos = 1;
  solver.CurrentError = 0;
  solver.CurrentMode = 0;
  solver.HookVariables(Variables());
}

// The accessor stands on Apple while the record passed in is Pear. Name is read twice so that the
// second read is seen to use the given record too, and the accessor has to show Apple again
// afterwards.
TEST_F(CoreSolverTest, CalculateForRecordReadsTheGivenRecordAsStoredCode) {
  TQlbAccessor& items = Items();
  ASSERT_EQ(items.GotoRecord(2), 0);
  // Copied before First moves the accessor, since the buffer then holds another record.
  const std::vector<uint8_t> pear(items.RecordBuffer(), items.RecordBuffer() + items.RecordSize());
  ASSERT_EQ(items.First(), 0);
  std::string code;
  ASSERT_EQ(Compile(u"Name + '/' + Name", code), 0);
  TQlbVariant value;
  EXPECT_EQ(Solver().CalculateForRecord(static_cast<uint16_t>(ItemsSlot()), pear.data(), 0, code, value), 0);
  EXPECT_EQ(QlbVarToText(value), "Pear/Pear");
  TQlbVariant name;
  ASSERT_EQ(items.GetFieldValue(kName, name), 0);
  EXPECT_EQ(QlbVarToText(name), "Apple");
}

// Reading a defined variable through the store runs its code in the solver: Price 1.5 times 4
// gives 6, and the level of the column's table is handed back. The solver's own RunCode reports in
// its return value: negative for an error, +1 for a value that is not constant.
TEST_F(CoreSolverTest, RunCodeIsTheEvaluatorOfDefinedVariables) {
  std::string code;
  ASSERT_EQ(Compile(u"Price * 4", code), 0);
  const uint16_t number = Define("Fourfold", code);
  TQlbVariant value;
  int32_t level = 0;
  ASSERT_EQ(Variables().Evaluate(number, kFullEvaluationMode, level, value), 0);
  EXPECT_EQ(QlbVarToText(value), "6");
  EXPECT_EQ(level, Solver().LevelOfTable(static_cast<uint16_t>(ItemsSlot())));
  // An unknown token: the negated error.
  EXPECT_EQ(Solver().RunCode(Bytes({1}), kFullEvaluationMode, level, value), -kMsgTokenNotAllowed);
  // Outside mode 3 a value read from a record is not constant: +1.
  EXPECT_EQ(Solver().RunCode(VariableRef(number), kCheckMode, level, value), 1);
}

// ---------------------------------------------------------------------------
// The resource guard.

TEST_F(CoreSolverTest, DeepNestingOnTheMainThreadStopsWithAnError) {
  // The parentheses match, so depth is the sole reason for the run to fail. The guard has to end
  // the recursion with an ordinary error before the stack runs out.
  constexpr size_t kDepth = 200'000;
  std::string code(kDepth, '(');
  code += Bytes({'D', 1});
  code += std::string(kDepth, ')');
  const TRunOutcome o = RunCode(code);
  // Either number is accepted, as it depends on the stack at hand which limit is met first.
  EXPECT_TRUE(o.Error == kMsgExpressionTooLong || o.Error == kMsgNotEnoughMemory) << Describe(o);
}

// The recursion here goes through nested runs rather than parentheses: reading the last variable
// opens one run inside another down to V1, on a thread whose stack is far smaller than usual.
TEST_F(CoreSolverTest, ChainOfDefinedVariablesOnASmallStackStopsWithAnError) {
  // V1 = 1, Vk = V(k-1) + 1: each read runs the one before.
  constexpr int kChain = 4'000;
  uint16_t previous = Define("V1", Bytes({'D', 1}));
  for (int k = 2; k <= kChain; ++k) {
    previous = Define("V" + std::to_string(k), VariableRef(previous) + Bytes({'+', 'D', 1}));
  }
  // Lives on this test's stack and is passed to the thread by pointer, so the thread has to be
  // joined before the test leaves the block.
  struct TJob {
    CoreSolverTest* Test;
    uint16_t Last;
    TRunOutcome Outcome;
  } job{this, previous, {}};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 256 KiB; std::thread offers no way to set the stack size, hence the pthread calls.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto* j = static_cast<TJob*>(argument);
                  j->Outcome = j->Test->RunCode(VariableRef(j->Last));
                  return nullptr;
                },
                &job),
            0);
  // The outcome may be read only after the join, which also orders the thread's writes before the
  // checks below.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(job.Outcome.Error == kMsgExpressionTooLong || job.Outcome.Error == kMsgNotEnoughMemory)
      << Describe(job.Outcome);
  // The same chain, short enough, runs on the main thread.
  const TRunOutcome shorter = RunCode(VariableRef(static_cast<uint16_t>(previous - kChain + 50)));
  EXPECT_EQ(shorter.Error, 0) << Describe(shorter);
  // V1 is 1 and each later variable adds 1, so V50 is 50.
  EXPECT_EQ(shorter.Value.PayloadInt64(), 50);
}

// ---------------------------------------------------------------------------
// Comparison.

using testing::DateTimeValue;
using testing::DateValue;
using testing::IntValue;
using testing::NullValue;
using testing::RealValue;
using testing::TextValue;
using testing::TimeValue;

// The answers are 1 for less, 2 for equal, 3 for greater and 0 when there is a null on either
// side. A NaN gives 1 on whichever side it stands, so exchanging the operands does not turn that
// answer into 3. Dates compare with numbers by their day number, and a DateTime adds the part of
// the day: noon of day 730,000 equals the Real 730,000.5 and lies after the Integer 730,000.
TEST_F(CoreSolverTest, CompareVariantsOverTheWholeTypeMatrix) {
  constexpr int64_t kDay = 730'000;
  // Noon of day kDay; the Time 12:00 as ticks.
  const TQlbVariant noonStamp = DateTimeValue(static_cast<int32_t>(kDay), 12 * 3'600'000);
  struct {
    const char* Name;
    TQlbVariant A;
    TQlbVariant B;
    int16_t Expected;
  } const cases[] = {
      {"Integer < Integer", IntValue(2), IntValue(3), 1},
      {"Integer = Integer", IntValue(3), IntValue(3), 2},
      {"Integer > Real", IntValue(3), RealValue(2.5), 3},
      {"Integer = Real", IntValue(3), RealValue(3.0), 2},
      {"Integer against Time ticks", IntValue(0), TimeValue(0, 1), 1},
      {"Integer = Date day number", IntValue(kDay), DateValue(kDay), 2},
      {"Integer day before a DateTime", IntValue(kDay), noonStamp, 1},
      {"Integer with null", IntValue(5), NullValue(), 0},
      {"Real < Integer", RealValue(2.5), IntValue(3), 1},
      {"Real = Real", RealValue(1.5), RealValue(1.5), 2},
      {"Real against Date", RealValue(kDay + 0.5), DateValue(kDay), 3},
      {"Real half day = DateTime noon", RealValue(kDay + 0.5), noonStamp, 2},
      {"Real NaN", RealValue(std::nan("")), RealValue(1.0), 1},
      {"Real against NaN", RealValue(1.0), RealValue(std::nan("")), 1},
      {"Integer against NaN", IntValue(1), RealValue(std::nan("")), 1},
      {"Real with null", RealValue(1.0), NullValue(), 0},
      {"Time = Time", TimeValue(10, 30), TimeValue(10, 30), 2},
      {"Time < Time", TimeValue(10, 29), TimeValue(10, 30), 1},
      {"Time with null", TimeValue(1, 0), NullValue(), 0},
      {"Date = Integer", DateValue(kDay), IntValue(kDay), 2},
      {"Date < Real", DateValue(kDay), RealValue(kDay + 0.25), 1},
      {"Date > Date", DateValue(kDay + 1), DateValue(kDay), 3},
      {"Date before DateTime noon", DateValue(kDay), noonStamp, 1},
      {"DateTime = DateTime", noonStamp, noonStamp, 2},
      {"DateTime after Date", noonStamp, DateValue(kDay), 3},
      {"DateTime = Real", noonStamp, RealValue(kDay + 0.5), 2},
      {"DateTime with null", noonStamp, NullValue(), 0},
      {"String < String", TextValue(u"abc"), TextValue(u"abd"), 1},
      {"String = String", TextValue(u"abc"), TextValue(u"abc"), 2},
      {"String with null", TextValue(u"a"), NullValue(), 0},
      {"null first", NullValue(), IntValue(1), 0},
      {"null with String", NullValue(), TextValue(u"a"), 0},
      {"Bit", IntValue(1), IntValue(1), 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Solver().CompareVariants(c.A, c.B, 0), c.Expected) << c.Name;
  }
  TQlbVariant bit;
  // Built from its raw parts to get the tag etBit. Against an Integer it gives 0 although both
  // hold 1, so 0 does not always mean that a null was involved.
  QlbVarSetRaw(bit, false, etBit, 1);
  EXPECT_EQ(Solver().CompareVariants(bit, IntValue(1), 0), 0);
}

// Types that cannot be compared raise an exception instead of returning an answer. The names in
// the detail follow the order of the operands, which is why Time and Date appear both ways round.
TEST_F(CoreSolverTest, CompareVariantsRaisesAMismatchWithBothTypeNames) {
  struct {
    TQlbVariant A;
    TQlbVariant B;
    const char16_t* Detail;
  } const cases[] = {
      {TimeValue(1, 0), DateValue(730'000), u"Time<->Date"},
      {DateValue(730'000), TimeValue(1, 0), u"Date<->Time"},
      {TextValue(u"1"), IntValue(1), u"String<->Integer"},
      {IntValue(1), TextValue(u"1"), u"Integer<->String"},
      {testing::ObjectValue(etObject, 1), IntValue(1), u"Object<->Integer"},
  };
  for (const auto& c : cases) {
    try {
      Solver().CompareVariants(c.A, c.B, 0);
      // Reached only when the comparison returned; the failure is noted and the loop goes on with
      // the next case.
      ADD_FAILURE() << WideToAnsi(c.Detail) << ": no error";
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, kMsgTypeMismatch);
      // The exception is checked for its number, the two type names are read from the solver.
      EXPECT_EQ(Solver().ErrorText(), c.Detail);
    }
  }
  // A variant that was never given a value breaks a precondition, unlike a null, which compares as
  // 0.
  EXPECT_THROW(Solver().CompareVariants(TQlbVariant{}, IntValue(1), 0), EvrPreconditionFailed);
}

}  // namespace core_solver_test
}  // namespace qlb
