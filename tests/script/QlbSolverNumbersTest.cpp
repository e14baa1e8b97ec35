// The numeric (category 202), string-search (206) and font (209) functions:
// the routines against the C library and hand-checked cases, their errors
// with and without the executing flag, and the interpreter's dispatchers on
// a real local session (platform readers, stored code, the random level).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformProcess.h"
#include "script/QlbCode.h"
#include "script/ScriptTestSupport.h"
#include "script/SolverTestSupport.h"

namespace qlb {
namespace {

using testing::TRunOutcome;
using S = TQlbCoreSolver;

// NaN takes part only in the out-of-range cases. It compares false with everything, so a routine
// that merely rejects x <= 0 or x < 0 would let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// EXPECT_EQ compares doubles exactly, so the routines must return the very value the C library
// gives, not a close one. The value 709 still has a finite exponential, and -745 lands at the
// bottom of the subnormal range.
TEST(SolverNumberRoutinesTest, FunctionsOfOneRealAgreeWithTheCLibrary) {
  const double values[] = {0.0, -0.0, 0.5, -0.5, 1.0, 2.0, 3.141592653589793, -7.25, 1e-300, 1e300, 709.0, -745.0};
  for (const double x : values) {
    SCOPED_TRACE(x);
    int16_t error = 0;
    EXPECT_EQ(FnAbs(x), std::fabs(x));
    EXPECT_EQ(FnSin(x), std::sin(x));
    EXPECT_EQ(FnCos(x), std::cos(x));
    EXPECT_EQ(FnArctan(x), std::atan(x));
    // Values such as 1e300 overflow the exponential and are skipped here. The overflow result
    // belongs to the out-of-range test.
    if (std::isfinite(std::exp(x))) {
      EXPECT_EQ(FnExp(x, true, error), std::exp(x));
    }
    if (x > 0) {
      EXPECT_EQ(FnLog(x, true, error), std::log(x));
    }
    if (x >= 0) {
      EXPECT_EQ(FnSqrt(x, true, error), std::sqrt(x));
    }
    // One error variable passes through the calls for a value, and in-range arguments must leave
    // it at zero even with the executing flag set.
    EXPECT_EQ(error, 0);
  }
}

// Zero counts as out of range for Log whatever its sign, while Sqrt fails only below zero or on
// NaN. For Exp the limit lies between 709, which the previous test accepts, and 710, whose result
// exceeds the largest double.
TEST(SolverNumberRoutinesTest, OutOfRangeGivesZeroAndError43OnlyWhenExecuting) {
  const struct {
    const char* Name;
    double (*Routine)(double, bool, int16_t&);
    double X;
  } cases[] = {
      {"Log", FnLog, 0.0},      {"Log", FnLog, -0.0},     {"Log", FnLog, -1.0},
      {"Log", FnLog, kNaN},     {"Log", FnLog, -kInf},    {"Sqrt", FnSqrt, -1.0},
      {"Sqrt", FnSqrt, -1e-300}, {"Sqrt", FnSqrt, kNaN},  {"Sqrt", FnSqrt, -kInf},
      {"Exp", FnExp, 710.0},    {"Exp", FnExp, 1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.X));
    int16_t error = 0;
    // The call without the executing flag has to come first. It must leave error at 0, which could
    // not be seen once the executing call had stored its message number.
    EXPECT_EQ(c.Routine(c.X, false, error), 0.0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(c.Routine(c.X, true, error), 0.0);
    EXPECT_EQ(error, kMsgValueOutOfAllowedRange);
  }
  // An underflow is no failure.
  int16_t error = 0;
  // The true result is far below the smallest subnormal and rounds to 0.0, the same value a
  // failure returns, so only the error number tells the two apart.
  EXPECT_EQ(FnExp(-1000.0, true, error), 0.0);
  EXPECT_EQ(error, 0);
}

// The 32-bit cases sit half a unit outside the int32 limits, and 1e300 exceeds any 64-bit integer,
// so a detour through an integer type would show. The last row is 2^52 - 0.5, the largest double
// that still has a fraction.
TEST(SolverNumberRoutinesTest, CeilAndFloorAreTheExactIntegralValues) {
  const struct {
    double X, Ceil, Floor;
  } cases[] = {
      {2.5, 3.0, 2.0},
      {-2.5, -2.0, -3.0},
      {7.0, 7.0, 7.0},
      // Beyond 32 bits nothing wraps.
      {3e9 + 0.5, 3e9 + 1, 3e9},
      {-3e9 - 0.5, -3e9, -3e9 - 1},
      {2147483647.5, 2147483648.0, 2147483647.0},
      {-2147483648.5, -2147483648.0, -2147483649.0},
      {1e300, 1e300, 1e300},
      {4503599627370495.5, 4503599627370496.0, 4503599627370495.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FnCeil(c.X), c.Ceil) << c.X;
    EXPECT_EQ(FnFloor(c.X), c.Floor) << c.X;
  }
  // Zero comes back without a sign, as from an integer.
  EXPECT_FALSE(std::signbit(FnCeil(-0.5)));
  // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign bit is tested directly. The C library's
  // floor(-0.0) keeps the sign, which the routine must drop.
  EXPECT_FALSE(std::signbit(FnFloor(-0.0)));
}

TEST(SolverNumberRoutinesTest, RandomStaysBelowItsBoundAndRepeatsAfterAReseed) {
  // A bound of zero or below leaves no value to draw and gives 0. The smallest int64 is included
  // because it has no positive counterpart to negate into.
  for (const int64_t high : {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(FnRandom(high), 0) << high;
  }
  EXPECT_EQ(FnRandom(1), 0);
  SeedRandom(42);
  std::vector<int64_t> first;
  for (int i = 0; i < 200; ++i) first.push_back(FnRandom(10));
  // The same seed must bring back the same 200 draws in the same order.
  SeedRandom(42);
  std::vector<int64_t> second;
  for (int i = 0; i < 200; ++i) second.push_back(FnRandom(10));
  EXPECT_EQ(first, second);
  bool seen[10] = {};
  for (const int64_t r : first) {
    // The range checks are fatal because r indexes the ten-element array just below.
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 10);
    seen[r] = true;
  }
  // With 200 even draws a given digit would be missing with a chance of 0.9^200, below one in a
  // billion, and the fixed seed makes the outcome repeatable.
  for (const bool s : seen) EXPECT_TRUE(s);
  const int64_t wide = FnRandom(std::numeric_limits<int64_t>::max());
  EXPECT_GE(wide, 0);
}

// The divisor is 65535, not 65536: 65535 gives 0 and 65600 gives 65, 'A'. Negative codes follow
// the C remainder, which keeps the sign, and are then cut to 16 bits: -65470 stays -65470 and
// becomes 66, 'B', where a mathematical modulo would give 65.
TEST(SolverNumberRoutinesTest, ChrTakesTheCodeModulo65535) {
  const struct {
    int64_t Code;
    char16_t Unit;
  } cases[] = {{65, u'A'}, {0, u'\0'}, {65'534, u'\xFFFE'}, {65'535, u'\0'}, {65'600, u'A'},
               {-1, u'\xFFFF'}, {-65'470, u'B'}, {0x1'0000'0041, u'B'}};
  for (const auto& c : cases) {
    const std::u16string text = FnChr(c.Code);
    // Code 0 must also yield one unit, a string holding a NUL rather than an empty string. The
    // check is fatal because text[0] is read next.
    ASSERT_EQ(text.size(), 1u) << c.Code;
    EXPECT_EQ(text[0], c.Unit) << c.Code;
  }
}

// The fraction is cut, the sign is dropped, and the digits are joined with asterisks. Both 3e10
// and -3e10 end at 2147483647, so the negative side does not reach the final 8 of -2147483648.
TEST(SolverNumberRoutinesTest, DigitStrSpellsTheTruncatedClampedNumber) {
  EXPECT_EQ(FnDigitStr(105.9), u"one*zero*five");
  EXPECT_EQ(FnDigitStr(-105.9), u"one*zero*five");
  EXPECT_EQ(FnDigitStr(0.99), u"zero");
  EXPECT_EQ(FnDigitStr(2.5), u"two");
  EXPECT_EQ(FnDigitStr(3e10), u"two*one*four*seven*four*eight*three*six*four*seven");
  EXPECT_EQ(FnDigitStr(-3e10), u"two*one*four*seven*four*eight*three*six*four*seven");
}

// Pos is one-based and gives 0 for no match; an empty part matches nothing. Scan moves on by one
// character after a match, so "aa" in "aaaa" is found at 1, 2 and 3, and "ana" in "bananas" at 2
// and 4.
TEST(SolverNumberRoutinesTest, PosAndScanFindExactCharactersAndCountOverlaps) {
  const struct {
    const char16_t* Part;
    const char16_t* Text;
    int64_t Pos, Scan;
  } cases[] = {
      {u"aa", u"aaaa", 1, 3},
      {u"b", u"abcabc", 2, 2},
      {u"abc", u"abcabc", 1, 2},
      {u"x", u"abc", 0, 0},
      {u"abcd", u"abc", 0, 0},
      {u"", u"abc", 0, 0},
      {u"a", u"", 0, 0},
      {u"B", u"abc", 0, 0},
      {u"ana", u"bananas", 2, 2},
      {u"\u20AC", u"1\u20AC 2\u20AC", 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FnPos(c.Part, c.Text), c.Pos) << WideToAnsi(c.Part) << " in " << WideToAnsi(c.Text);
    EXPECT_EQ(FnScan(c.Part, c.Text), c.Scan) << WideToAnsi(c.Part) << " in " << WideToAnsi(c.Text);
  }
  // Scan compares the ANSI forms: characters outside the code page all read
  // as "?", Pos keeps them apart.
  EXPECT_EQ(FnScan(u"\u4E00", u"\u4E01?"), 2);
  EXPECT_EQ(FnPos(u"\u4E00", u"\u4E01?"), 0);
}

// The part is removed only when it matches the start exactly, including case. An empty part, or
// one longer than the whole, leaves the text as it was.
TEST(SolverNumberRoutinesTest, SubPathRemovesOnlyALeadingPart) {
  const struct {
    const char16_t* Whole;
    const char16_t* Part;
    const char16_t* Result;
  } cases[] = {
      {u"C:\\Data\\x.dat", u"C:\\Data\\", u"x.dat"},
      {u"C:\\Data\\x.dat", u"Data", u"C:\\Data\\x.dat"},
      {u"C:\\Data\\x.dat", u"c:\\data\\", u"C:\\Data\\x.dat"},
      {u"C:\\Data\\x.dat", u"", u"C:\\Data\\x.dat"},
      {u"C:\\Data", u"C:\\Data", u""},
      {u"C:", u"C:\\Data", u"C:"},
  };
  for (const auto& c : cases) EXPECT_EQ(FnSubPath(c.Whole, c.Part), c.Result) << WideToAnsi(c.Part);
}

// An empty character argument stands for a space, and a tab is not trimmed with it. Only the first
// character of a longer argument counts: "xyxab" with "xy" loses its x and stops at the y, whereas
// trimming a set of characters would leave "ab".
TEST(SolverNumberRoutinesTest, TrimsRemoveCopiesOfOneCharacter) {
  const struct {
    bool Left;
    const char16_t* Text;
    const char16_t* Char;
    const char16_t* Result;
  } cases[] = {
      {true, u"xxabcxx", u"x", u"abcxx"},  {false, u"xxabcxx", u"x", u"xxabc"},
      {true, u"  ab  ", u"", u"ab  "},     {false, u"  ab  ", u"", u"  ab"},
      {false, u"ab\t ", u"", u"ab\t"},     {true, u"xyxab", u"xy", u"yxab"},
      {true, u"xxx", u"x", u""},           {false, u"", u"x", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Left ? FnLTrim(c.Text, c.Char) : FnRTrim(c.Text, c.Char), c.Result)
        << (c.Left ? "LTrim " : "RTrim ") << WideToAnsi(c.Text);
  }
}

// ---------------------------------------------------------------------------
// Through the interpreter.

class SolverNumbersTest : public ::testing::Test, public testing::SolverSession {
 protected:
  using SolverSession::Run;
  // Compute and Check run the same source in the two modes, so a test can show which effects and
  // errors belong to computing alone.
  TRunOutcome Compute(std::u16string_view source) { return Run(source, kFullEvaluationMode, true); }
  TRunOutcome Check(std::u16string_view source) { return Run(source, kCheckMode); }

  // The compiled source with its first call of category 202 turned into
  // another number.
  std::string WithNumericNumber(std::u16string_view source, uint8_t number) {
    return WithNumber(source, kCodeNumericFunctions, number);
  }
  // In the compiled code the function number is the byte right after the category byte. The search
  // takes the first byte with the category's value, so the source must be short enough that no
  // earlier byte happens to equal it.
  std::string WithNumber(std::u16string_view source, uint8_t category, uint8_t number) {
    std::string code;
    // The checks here are non-fatal because GoogleTest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_EQ(Compile(source, code), 0);
    const size_t at = code.find(static_cast<char>(category));
    EXPECT_NE(at, std::string::npos);
    // Without this guard a failed search would wrap npos + 1 to 0 and overwrite the first byte of
    // the code.
    if (at != std::string::npos) code[at + 1] = static_cast<char>(number);
    return code;
  }
};

std::string Describe(const TRunOutcome& o) {
  return "error " + std::to_string(o.Error) + " (" + WideToAnsi(o.Detail) + "), " + testing::Describe(o.Value);
}

TEST_F(SolverNumbersTest, NumericFunctionsGiveTheirValuesAndTypes) {
  // Abs, Ceil and Floor stay real even for whole results, while Int gives an integer. Int and Frac
  // cut toward zero, so -2.75 splits into -2 and -0.75. The field cases rely on the session's
  // record: Qty must be 3, and Price * 3 must lie from 4 up to but not including 5.
  const struct {
    const char16_t* Source;
    TEasyType Tag;
    const char* Text;
  } cases[] = {
      {u"Abs(-2.5)", etReal, "2.5"},
      {u"Abs(-3)", etReal, "3"},
      {u"Frac(-2.75)", etReal, "-0.75"},
      {u"Int(-2.75)", etInteger, "-2"},
      {u"Int(Price * 3)", etInteger, "4"},
      {u"Sqrt(Qty + 6)", etReal, "3"},
      {u"Ceil(3000000000.5)", etReal, "3000000001"},
      {u"Floor(-3000000000.5)", etReal, "-3000000001"},
      {u"Chr(65.4)", etString, "A"},
      {u"DigitStr(42.9)", etString, "four*two"},
      {u"DelMemo(7)", etInteger, "1"},
      {u"Pos('ar', Name + 'ar')", etInteger, "6"},
      {u"Scan('aa', 'aaaa')", etInteger, "3"},
      {u"SubPath('C:\\Data\\x.dat', 'C:\\Data\\')", etString, "x.dat"},
      {u"LTrim('  x  ')", etString, "x  "},
      {u"RTrim('xxaxx', 'x')", etString, "xxa"},
      {u"Bold(1)", etString, "\x06"},
      {u"Bold(0)", etString, "\x07"},
      {u"Italic(2)", etString, "\x0B"},
      {u"Italic(0)", etString, "\x0C"},
  };
  for (const auto& c : cases) {
    const TRunOutcome o = Compute(c.Source);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(c.Source) << ": " << Describe(o);
    EXPECT_EQ(o.Value.Tag, c.Tag) << WideToAnsi(c.Source);
    EXPECT_EQ(QlbVarToText(o.Value), c.Text) << WideToAnsi(c.Source);
  }
}

// Check mode matches the routines called without the executing flag: no error and 0.0, but still
// tagged etReal so that the type of the expression is known.
TEST_F(SolverNumbersTest, RangeErrorsOnlyWhenComputing) {
  for (const char16_t* source : {u"Log(0)", u"Sqrt(-1)", u"Exp(1000)"}) {
    const TRunOutcome computed = Compute(source);
    EXPECT_EQ(computed.Error, kMsgValueOutOfAllowedRange) << WideToAnsi(source);
    const TRunOutcome checked = Check(source);
    EXPECT_EQ(checked.Error, 0) << WideToAnsi(source) << ": " << Describe(checked);
    EXPECT_EQ(checked.Value.Tag, etReal);
    EXPECT_EQ(checked.Value.PayloadDouble(), 0.0);
  }
}

TEST_F(SolverNumbersTest, RandomRaisesTheLevelAndIsNeverConstant) {
  const TRunOutcome computed = Compute(u"Random(6)");
  EXPECT_EQ(computed.Error, 0);
  EXPECT_EQ(computed.Level, 1);
  // No seed is set here, so only the range of the draw can be tested.
  EXPECT_GE(computed.Value.PayloadInt64(), 0);
  EXPECT_LT(computed.Value.PayloadInt64(), 6);
  // Checking gives -1 instead of 0, and the level still rises to 1, as it does when computing.
  EXPECT_EQ(Check(u"Random(6)").Error, -1);
  EXPECT_EQ(Check(u"Random(6)").Level, 1);
  EXPECT_EQ(Compute(u"Random(-6)").Value.PayloadInt64(), 0);
}

TEST_F(SolverNumbersTest, GetDirReadsTheCurrentDirectoryOfDriveZeroOnlyWhenComputing) {
  const std::string current = platform::CurrentDirectory();
  // With an empty path the next comparison would also pass for a GetDir that returned nothing.
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(WideToAnsi(Compute(u"GetDir(0)").Value.Text), current);
  EXPECT_EQ(Compute(u"GetDir(3)").Value.Text, u"");
  const TRunOutcome checked = Check(u"GetDir(0)");
  EXPECT_EQ(checked.Value.Tag, etString);
  EXPECT_EQ(checked.Value.Text, u"");
}

TEST_F(SolverNumbersTest, ParamStrReadsTheCommandLine) {
  const std::vector<std::string> arguments = platform::ProgramArguments();
  EXPECT_EQ(WideToAnsi(Compute(u"ParamStr(0)").Value.Text), platform::ExecutablePath());
  // The index counts from the list's element zero, so size() - 1 names the last argument and
  // size() is the first one beyond it. The list must hold at least one entry for this and for
  // back().
  const std::u16string last = u"ParamStr(" + AnsiToWide(std::to_string(arguments.size() - 1)) + u")";
  EXPECT_EQ(WideToAnsi(Compute(last).Value.Text), arguments.back());
  const std::u16string beyond = u"ParamStr(" + AnsiToWide(std::to_string(arguments.size())) + u")";
  EXPECT_EQ(Compute(beyond).Value.Text, u"");
  EXPECT_EQ(Compute(u"ParamStr(-1)").Value.Text, u"");
}

TEST_F(SolverNumbersTest, StoredCodeMayNotReadTheCommandLine) {
  std::string code;
  ASSERT_EQ(Compile(u"ParamStr(0)", code), 0);
  // The code is handed straight to CalculateForRecord rather than through Run, so the test sets
  // full evaluation itself.
  Solver().FullEvaluation = true;
  TQlbVariant value;
  const auto calculate = [&] {
    return Solver().CalculateForRecord(static_cast<uint16_t>(ItemsSlot()), Items().RecordBuffer(),
                                       static_cast<uint16_t>(ItemsSlot()), code, value);
  };
  // The refusal names the function in ErrorText. Both calls use the same bytes and record, so only
  // the SetTrustStoredCode setting can account for the different outcome.
  EXPECT_EQ(calculate(), kMsgOperationNotPermitted);
  EXPECT_EQ(Solver().ErrorText(), u"ParamStr");
  Services().SetTrustStoredCode(true);
  EXPECT_EQ(calculate(), 0);
  EXPECT_EQ(WideToAnsi(value.Text), platform::ExecutablePath());
  Services().SetTrustStoredCode(false);
  Solver().FullEvaluation = false;
}

TEST_F(SolverNumbersTest, NumberTwentySixSwitchesTheReadSwitchOnlyWhenComputing) {
  // Abs serves only to compile a call with one argument. Once its number is replaced by 26, that
  // argument decides the switch: 0 turns it off, 1 turns it on.
  const std::string off = WithNumericNumber(u"Abs(0)", 26);
  const std::string on = WithNumericNumber(u"Abs(1)", 26);
  ASSERT_TRUE(Services().ReadSwitch());
  // The check-mode run must precede the computing run, because afterwards the switch is off and an
  // unwanted change could no longer be seen.
  EXPECT_EQ(RunCode(off, kCheckMode).Error, 0);
  EXPECT_TRUE(Services().ReadSwitch());
  EXPECT_EQ(RunCode(off, kFullEvaluationMode).Error, 0);
  EXPECT_FALSE(Services().ReadSwitch());
  EXPECT_EQ(RunCode(on, kFullEvaluationMode).Error, 0);
  EXPECT_TRUE(Services().ReadSwitch());
}

// An unassigned number in the numeric or font category is no error: the run succeeds and its value
// stays etEmpty.
TEST_F(SolverNumbersTest, UnknownNumbersLeaveTheResult) {
  // The argument is read all the same, so the run ends cleanly.
  const TRunOutcome numeric = RunCode(WithNumericNumber(u"Abs(1)", 99));
  EXPECT_EQ(numeric.Error, 0) << Describe(numeric);
  EXPECT_EQ(numeric.Value.Tag, etEmpty) << Describe(numeric);
  const TRunOutcome font = RunCode(WithNumber(u"Bold(1)", kCodeFontFunctions, 99));
  EXPECT_EQ(font.Error, 0) << Describe(font);
  EXPECT_EQ(font.Value.Tag, etEmpty) << Describe(font);
}

// The text-file category differs from the numeric and font ones: an unassigned number there stops
// the run with an error.
TEST_F(SolverNumbersTest, AnUnknownTextFileNumberIsRefused) {
  const TRunOutcome text = RunCode(WithNumber(u"EoT(1)", kCodeTextFileFunctions, 99));
  EXPECT_EQ(text.Error, kMsgTokenNotAllowed) << Describe(text);
}

}  // namespace
}  // namespace qlb
