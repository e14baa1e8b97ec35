// The arguments of the built-ins that take values: the interpreter reads
// each once, in order, converts it to its kind and hands the values over;
// an argument that fails ends the call without a value and without reading
// the rest. Run through a real local session, with locals whose assignments
// inside the arguments show what was evaluated.
#include <gtest/gtest.h>

#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "script/QlbVars.h"
#include "script/ScriptTestSupport.h"
#include "script/SolverTestSupport.h"

namespace qlb::testing {
namespace builtin_arguments_test {

class BuiltinArgumentsTest : public SolverSession, public ::testing::Test {
 protected:
  using SolverSession::Run;

  BuiltinArgumentsTest() {
    n_ = Local("n", etInteger);
    s_ = Local("s", etString);
  }

  uint16_t Local(std::string_view name, TEasyType type) {
    const TQlbResult slot = Variables().AddScalarLocal(name, type, false);
    EXPECT_GT(slot, 0);
    return static_cast<uint16_t>(slot);
  }
  TQlbVariant Get(uint16_t number) {
    TQlbVariant value;
    Variables().GetVariable(number)->GetValue(value);
    return value;
  }
  // Compiles the source, then runs it computing with n 0 and s empty (the
  // compiler's own check run assigns too).
  TRunOutcome RunFresh(std::u16string_view source) {
    std::string code;
    const TQlbResult compiled = Compile(source, code);
    EXPECT_EQ(compiled, 0) << WideToAnsi(source);
    Variables().GetVariable(n_)->SetValue(IntValue(0));
    Variables().GetVariable(s_)->SetValue(TextValue(u""));
    return RunCode(code, kFullEvaluationMode, true);
  }
  int64_t N() { return Get(n_).PayloadInt64(); }
  std::u16string S() { return Get(s_).Text; }

 private:
  uint16_t n_ = 0;
  uint16_t s_ = 0;
};

// Each argument's assignment runs once and sees the one before it: one case
// a kind (Integer, Real, String, Date, any value), an optional argument left
// out, and a text that stands as a string function's value.
TEST_F(BuiltinArgumentsTest, EachArgumentIsEvaluatedOnceInOrder) {
  const struct {
    std::u16string_view Source;
    TEasyType Tag;
    std::string Value;
    int64_t N;
    std::u16string_view S;
  } cases[] = {
      {u"BitXor(n := n + 1, n := n * 10)", etInteger, "11", 10, u""},
      {u"HexStr(n := n + 255, n := n - 253)", etString, "FF", 2, u""},
      {u"Round(n := n + 3, n := n - 2) * 10", etReal, "30", 1, u""},
      {u"MakeDate(n := n + 2000, n := n - 1990, n := n - 5)", etDate, "05.10.2000", 5, u""},
      {u"Exchange(s := s + 'a', s := s + 'b', s := s + 'c')", etString, "a", 0, u"abc"},
      {u"Exchange(s := s + 'ab', 'b', s := s + 'c')", etString, "aabc", 0, u"abc"},
      {u"Upper(s := s + 'x')", etString, "X", 0, u"x"},
      {u"Calc(n := n + 7)", etInteger, "7", 7, u""},
      {u"BitShl(n := n + 3)", etInteger, "6", 3, u""},
      {u"Pos(s := s + 'b', s := 'a' + s)", etInteger, "2", 0, u"ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Source));
    const TRunOutcome o = RunFresh(c.Source);
    ASSERT_EQ(o.Error, 0) << WideToAnsi(o.Detail);
    EXPECT_EQ(o.Value.Tag, c.Tag) << Describe(o.Value);
    EXPECT_EQ(QlbVarToText(o.Value), c.Value);
    EXPECT_EQ(N(), c.N);
    EXPECT_EQ(S(), c.S);
  }
}

// An argument that fails ends the call: its error and detail, no value, and
// the arguments after it are not evaluated.
TEST_F(BuiltinArgumentsTest, AFailingArgumentLeavesNoValueAndStopsTheReading) {
  const struct {
    std::u16string_view Source;
    int16_t Error;
    std::string Detail;
    int64_t N;
    std::u16string_view S;
  } cases[] = {
      {u"BitXor(1 div 0, n := 5)", kMsgDivisionByZero, "", 0, u""},
      {u"BitXor(n := 5, 1 div 0, n := 6)", kMsgDivisionByZero, "", 5, u""},
      {u"BitXor(n := 4, s := 'x')", kMsgTypeMismatch, "String->Integer", 4, u"x"},
      {u"Exchange(s := 'a', 1 div 0, s := 'z')", kMsgDivisionByZero, "", 0, u"a"},
      {u"Exchange(s := 'a', n := 2, s := 'z')", kMsgTypeMismatch, "Integer->String", 2, u"a"},
      {u"Upper(n := 1 div 0)", kMsgDivisionByZero, "", 0, u""},
      {u"MakeDateTime(n := 2000, 1, 1 div 0, n := 9)", kMsgDivisionByZero, "", 2000, u""},
      {u"BitXor(n := 1, 2, n := 3)", kMsgExpected, ")", 1, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Source));
    const TRunOutcome o = RunFresh(c.Source);
    EXPECT_EQ(o.Error, c.Error);
    EXPECT_EQ(WideToAnsi(o.Detail), c.Detail);
    EXPECT_EQ(o.Value.Tag, etEmpty) << Describe(o.Value);
    EXPECT_EQ(N(), c.N);
    EXPECT_EQ(S(), c.S);
  }
}

// An optional argument is left out only where the call closes before it.
// One that is there and fails (an error in it, a type that does not
// convert) fails the call, as a required one does, in the value built-ins
// and in those that read their code (Redim); one left out keeps the mark
// that the value is not constant.
TEST_F(BuiltinArgumentsTest, AnOptionalArgumentThatFailsFailsTheCall) {
  ASSERT_GT(Variables().AddArrayLocal("list", etInteger, ArrayDimsOf(2), false), 0);
  const struct {
    std::u16string_view Source;
    int16_t Error;
    std::string Detail;
    std::string Value;  // when there is no error
  } cases[] = {
      {u"Round(2.567)", 0, "", "3"},
      {u"Round(2.567, 1)", 0, "", "2.6"},
      {u"Round(2.567, 1 div 0)", kMsgDivisionByZero, "", ""},
      {u"Round(2.567, 'x')", kMsgTypeMismatch, "String->Integer", ""},
      {u"MakeDate(2020)", 0, "", "01.01.2020"},
      {u"MakeDate(2020, 1 div 0)", kMsgDivisionByZero, "", ""},
      {u"MakeDate(2020, 2, 'x')", kMsgTypeMismatch, "String->Integer", ""},
      {u"LTrim('xxa', 'x')", 0, "", "a"},
      {u"LTrim('  a', 7)", kMsgTypeMismatch, "Integer->String", ""},
      {u"HexStr(255, 1 div 0)", kMsgDivisionByZero, "", ""},
      {u"Redim(list, 5, 1 div 0)", kMsgDivisionByZero, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Source));
    const TRunOutcome o = RunFresh(c.Source);
    EXPECT_EQ(o.Error, c.Error);
    EXPECT_EQ(WideToAnsi(o.Detail), c.Detail);
    if (c.Error == 0) {
      EXPECT_EQ(QlbVarToText(o.Value), c.Value);
    } else {
      EXPECT_EQ(o.Value.Tag, etEmpty) << Describe(o.Value);
    }
  }
  // While only checked, a value of chance is no constant, its optional
  // arguments given or not.
  for (const std::u16string_view source : {u"Round(Random(9))", u"Round(Random(9), 2)", u"MakeDate(Random(9))"}) {
    for (const uint8_t mode : {kCheckMode, kPartialMode}) {
      SCOPED_TRACE(WideToAnsi(source) + " mode " + std::to_string(mode));
      EXPECT_EQ(Run(source, mode).Error, -1);
    }
  }
}

}  // namespace builtin_arguments_test
}  // namespace qlb::testing
