/*
 * Tests arithmetic and conversions on tagged script values, the names and numbers of their types,
 * and the flags and error detail kept by the solver. The two large tables run each row with a
 * solver of its own and read the outcome from two places: the returned code, which is 0 or a
 * negated message number, and the solver's error text, which can name the source and target types
 * of a mismatch. Add and subtract change their left operand, while the other operations write to a
 * separate result.
 */
#include "script/QlbEasyValues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "foundation/QlbMessages.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbMemberSignatures.h"
#include "script/ScriptTestSupport.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace {

using namespace qlb::testing;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int32_t kDay = 738'000;  // a day in the 21st century
constexpr int32_t kHalfDayMs = 43'200'000;

enum class Op { Add, Subtract, Multiply, Divide, IntDiv, Mod };

const char* OpName(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Subtract: return "-";
    case Op::Multiply: return "*";
    case Op::Divide: return "/";
    case Op::IntDiv: return "Div";
    case Op::Mod: return "Mod";
  }
  return "?";
}

// Gives the six operations one shape for the table. EasyAdd and EasySubtract work in place, so
// left is first copied to out and the row's own operand stays unchanged; the other four read both
// operands and write out.
TQlbResult Apply(TQlbSolver& solver, Op op, const TQlbVariant& left, const TQlbVariant& right, TQlbVariant& out) {
  switch (op) {
    case Op::Add: out = left; return EasyAdd(solver, out, right);
    case Op::Subtract: out = left; return EasySubtract(solver, out, right);
    case Op::Multiply: return EasyMultiply(solver, left, right, out);
    case Op::Divide: return EasyDivide(solver, left, right, out);
    case Op::IntDiv: return EasyIntDiv(solver, left, right, out);
    case Op::Mod: return EasyMod(solver, left, right, out);
  }
  return 0;
}

struct TArithmeticCase {
  const char* Name;
  TQlbVariant Left;
  Op Operation;
  TQlbVariant Right;
  // Switches the solver to strict arithmetic, where Div refuses a real operand with a type
  // mismatch instead of rounding it.
  bool Strict;
  TQlbResult Result;
  TQlbVariant Expected;  // checked when the result is 0
  std::u16string Detail;  // checked when not empty
};

// Next to plain numbers, times count as minutes and dates as days. An integer plus a date stays an
// integer and a date plus a real stays a date, but an integer plus a real becomes real and an
// integer plus a date-time becomes a date-time. Two dates differ by whole days, two times by real
// minutes, and a date-time differs from a date or date-time by real days; an integer minus a
// date-time gives milliseconds. Null on either side gives null.
TEST(EasyValuesTest, ArithmeticFollowsTheOperandTable) {
  // Integer results wrap at 64 bits, while real overflow is an error. Times wrap at 1440 minutes:
  // 23:30 is 1410, plus 60 is 1470, less 1440 leaves 00:30. Div and Mod round a real operand
  // first, ties to even, so 7.6 Div 2 is 8 Div 2 = 4. A divisor of 0.4 rounds to 0 and gives the
  // range error, whereas a divisor that is zero from the start gives division by zero. The
  // quotient of kMin Div -1 would be 2^63, one more than kMax, and is refused.
  const TArithmeticCase cases[] = {
      {"int plus real", IntValue(5), Op::Add, RealValue(2.5), false, 0, RealValue(7.5), {}},
      {"int plus int", IntValue(5), Op::Add, IntValue(-7), false, 0, IntValue(-2), {}},
      {"sum wraps", IntValue(kMax), Op::Add, IntValue(1), false, 0, IntValue(kMin), {}},
      {"difference wraps", IntValue(kMin), Op::Subtract, IntValue(1), false, 0, IntValue(kMax), {}},
      {"product wraps", IntValue(kMax), Op::Multiply, IntValue(2), false, 0, IntValue(-2), {}},
      {"int plus time minutes", IntValue(10), Op::Add, TimeValue(1, 30), false, 0, IntValue(100), {}},
      {"int plus date", IntValue(1), Op::Add, DateValue(kDay), false, 0, IntValue(kDay + 1), {}},
      {"int plus date-time", IntValue(1), Op::Add, DateTimeValue(kDay, kHalfDayMs), false, 0,
       DateTimeValue(kDay + 1, kHalfDayMs), {}},
      {"real plus time", RealValue(0.5), Op::Add, TimeValue(0, 2), false, 0, RealValue(2.5), {}},
      {"time wraps past midnight", TimeValue(23, 30), Op::Add, IntValue(60), false, 0, TimeValue(0, 30), {}},
      {"time wraps before midnight", TimeValue(0, 30), Op::Subtract, RealValue(60), false, 0, TimeValue(23, 30), {}},
      // 2^63 minutes are 1088 minutes past whole days.
      {"time minus huge minutes", TimeValue(1, 0), Op::Subtract, IntValue(kMin), false, 0, TimeValue(1, 1088), {}},
      {"date plus 1.5 rounds to 2", DateValue(kDay), Op::Add, RealValue(1.5), false, 0, DateValue(kDay + 2), {}},
      {"date plus 2.5 rounds to even", DateValue(kDay), Op::Add, RealValue(2.5), false, 0, DateValue(kDay + 2), {}},
      {"date-time plus 1.5 days", DateTimeValue(kDay, 0), Op::Add, RealValue(1.5), false, 0,
       DateTimeValue(kDay + 1, kHalfDayMs), {}},
      {"date-time minus a day", DateTimeValue(kDay, 5), Op::Subtract, IntValue(1), false, 0,
       DateTimeValue(kDay - 1, 5), {}},
      {"date-time plus days beyond ms range", DateTimeValue(kDay, 0), Op::Add, IntValue(kMax / 2), false,
       -kMsgValueOutOfAllowedRange, {}, {}},
      {"date minus date", DateValue(kDay + 10), Op::Subtract, DateValue(kDay), false, 0, IntValue(10), {}},
      {"date-time minus date-time", DateTimeValue(kDay + 1, kHalfDayMs), Op::Subtract, DateTimeValue(kDay, 0),
       false, 0, RealValue(1.5), {}},
      {"date-time minus date", DateTimeValue(kDay, kHalfDayMs), Op::Subtract, DateValue(kDay - 1), false, 0,
       RealValue(1.5), {}},
      {"time minus time", TimeValue(2, 0), Op::Subtract, TimeValue(1, 30), false, 0, RealValue(30), {}},
      {"int minus date-time in ms", IntValue(kDay + 1), Op::Subtract, DateTimeValue(kDay, kHalfDayMs), false, 0,
       IntValue(kHalfDayMs), {}},
      {"texts concatenate", TextValue(u"ab"), Op::Add, TextValue(u"cd"), false, 0, TextValue(u"abcd"), {}},
      {"text plus int", TextValue(u"ab"), Op::Add, IntValue(1), false, -kMsgTypeMismatch, {}, u"Integer->String"},
      {"date minus time", DateValue(kDay), Op::Subtract, TimeValue(1, 0), false, -kMsgTypeMismatch, {},
       u"Time->Date"},
      {"null plus int", NullValue(), Op::Add, IntValue(1), false, 0, NullValue(), {}},
      {"int minus null", IntValue(1), Op::Subtract, NullValue(), false, 0, NullValue(), {}},
      {"empty left stays", TQlbVariant{}, Op::Add, IntValue(1), false, 0, TQlbVariant{}, {}},
      {"real sum overflows", RealValue(1e308), Op::Add, RealValue(1e308), false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"real product overflows", RealValue(1e308), Op::Multiply, IntValue(10), false, -kMsgValueOutOfAllowedRange, {},
       {}},
      {"null times int", NullValue(), Op::Multiply, IntValue(3), false, 0, NullValue(), {}},
      {"text times int", TextValue(u"a"), Op::Multiply, IntValue(3), false, -kMsgTypeMismatch, {}, u"Integer->String"},
      {"int over int is real", IntValue(7), Op::Divide, IntValue(2), false, 0, RealValue(3.5), {}},
      {"1 / 0", IntValue(1), Op::Divide, IntValue(0), false, -kMsgDivisionByZero, {}, {}},
      {"1.0 / 0.0", RealValue(1), Op::Divide, RealValue(0), false, -kMsgDivisionByZero, {}, {}},
      {"real quotient overflows", RealValue(1e308), Op::Divide, RealValue(1e-308), false, -kMsgValueOutOfAllowedRange,
       {}, {}},
      {"5 Div 2", IntValue(5), Op::IntDiv, IntValue(2), false, 0, IntValue(2), {}},
      {"-7 Mod 2", IntValue(-7), Op::Mod, IntValue(2), false, 0, IntValue(-1), {}},
      {"-7 Div 2 truncates", IntValue(-7), Op::IntDiv, IntValue(2), false, 0, IntValue(-3), {}},
      {"Div by 0", IntValue(5), Op::IntDiv, IntValue(0), false, -kMsgDivisionByZero, {}, {}},
      {"Mod by 0.0", IntValue(5), Op::Mod, RealValue(0), false, -kMsgDivisionByZero, {}, {}},
      {"7.6 Div 2", RealValue(7.6), Op::IntDiv, IntValue(2), false, 0, IntValue(4), {}},
      {"7.6 Div 2 strict", RealValue(7.6), Op::IntDiv, IntValue(2), true, -kMsgTypeMismatch, {}, {}},
      {"7 Div 2.0 strict", IntValue(7), Op::IntDiv, RealValue(2), true, -kMsgTypeMismatch, {}, {}},
      {"min Div -1", IntValue(kMin), Op::IntDiv, IntValue(-1), false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"min Mod -1", IntValue(kMin), Op::Mod, IntValue(-1), false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"min Div -1.0", IntValue(kMin), Op::IntDiv, RealValue(-1), false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"large real dividend keeps 64 bits", RealValue(5e9), Op::IntDiv, IntValue(2), false, 0,
       IntValue(2'500'000'000), {}},
      {"large real divisor keeps 64 bits", IntValue(9'000'000'000), Op::IntDiv, RealValue(3e9), false, 0,
       IntValue(3), {}},
      {"two large reals", RealValue(7e9), Op::Mod, RealValue(4e9), false, 0, IntValue(3'000'000'000), {}},
      {"divisor rounds to 0", IntValue(5), Op::IntDiv, RealValue(0.4), false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"dividend beyond 64 bits", RealValue(1e19), Op::IntDiv, IntValue(2), false, -kMsgValueOutOfAllowedRange, {},
       {}},
      {"NaN dividend", RealValue(std::nan("")), Op::Mod, IntValue(2), false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"2.5 Div 1 rounds to even", RealValue(2.5), Op::IntDiv, IntValue(1), false, 0, IntValue(2), {}},
      {"text Div int", TextValue(u"7"), Op::IntDiv, IntValue(2), false, -kMsgTypeMismatch, {}, u"Integer->String"},
  };
  for (const TArithmeticCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " (" + OpName(c.Operation) + ")");
    // A new solver for each row keeps the strict mode and error text of one row from reaching the
    // next.
    TFlagSolver solver;
    solver.SetStrictArithmetic(c.Strict);
    TQlbVariant out;
    const TQlbResult r = Apply(solver, c.Operation, c.Left, c.Right, out);
    EXPECT_EQ(r, c.Result);
    if (c.Result == 0) {
      EXPECT_TRUE(SameValue(out, c.Expected)) << Describe(out) << " wanted " << Describe(c.Expected);
    }
    if (!c.Detail.empty()) {
      EXPECT_EQ(solver.ErrorText(), c.Detail);
    }
  }
}

// The table cannot show this, as it skips an empty Detail. The earlier text has to go, or a caller
// could report it with an error it does not belong to.
TEST(EasyValuesTest, RangeErrorsOfAdditionClearTheDetail) {
  TFlagSolver solver;
  solver.SetErrorText(u"earlier");
  TQlbVariant left = RealValue(1e308);
  EXPECT_EQ(EasyAdd(solver, left, RealValue(1e308)), -kMsgValueOutOfAllowedRange);
  EXPECT_TRUE(solver.ErrorText().empty());
}

// As in the arithmetic table, Expected counts only for Result 0 and Detail only when it has text.
// A failed row also requires that the target ends as etNothing.
struct TConversionCase {
  const char* Name;
  TQlbVariant Source;
  TEasyType Target;
  // In these rows it changes how null converts: to Integer, null becomes 0 without it and stays
  // null with it.
  bool Strict;
  TQlbResult Result;
  TQlbVariant Expected;  // checked when the result is 0
  std::u16string Detail;
};

// A number converts to a time as minutes since midnight, so 90 is 01:30 and both -1 and 1440 are
// out of range; to a date it is a day number up to kMaxEasyDayNumber. Reals round to the nearest
// integer with ties to even: 2.5 gives 2, 3.5 gives 4. For a date, kDay + 0.5 gives kDay, as
// 738000 is even, while a date-time keeps the half as 43200000 milliseconds.
TEST(EasyValuesTest, ConversionsFollowTheSourceAndTargetTable) {
  // Empty text becomes null as an integer, not 0. Unreadable times, dates and timestamps each have
  // their own error, with the text itself as detail. A time becomes a date-time on day 0, and a
  // date-time loses its time of day as an integer or date. Handle 0 means no object and converts
  // to class 1005, while handle 3 of the general type is refused there; the way from 1005 up to
  // Object succeeds.
  const TConversionCase cases[] = {
      {"null to Integer", NullValue(), etInteger, false, 0, IntValue(0), {}},
      {"null to Integer strict", NullValue(), etInteger, true, 0, NullValue(), {}},
      {"null to String", NullValue(), etString, false, 0, TextValue(u""), {}},
      {"int to real", IntValue(3), etReal, false, 0, RealValue(3), {}},
      {"int to time", IntValue(90), etTime, false, 0, TimeValue(1, 30), {}},
      {"1440 to time", IntValue(1440), etTime, false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"-1 to time", IntValue(-1), etTime, false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"int to date", IntValue(kDay), etDate, false, 0, DateValue(kDay), {}},
      {"last day to date", IntValue(kMaxEasyDayNumber), etDate, false, 0, DateValue(kMaxEasyDayNumber), {}},
      {"past the last day", IntValue(kMaxEasyDayNumber + 1), etDate, false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"int to date-time", IntValue(kDay), etDateTime, false, 0, DateTimeValue(kDay, 0), {}},
      {"int to text", IntValue(-42), etString, false, 0, TextValue(u"-42"), {}},
      {"real to int ties to even", RealValue(2.5), etInteger, false, 0, IntValue(2), {}},
      {"real to int ties to even (odd)", RealValue(3.5), etInteger, false, 0, IntValue(4), {}},
      {"negative tie", RealValue(-2.5), etInteger, false, 0, IntValue(-2), {}},
      {"real beyond 64 bits", RealValue(9.3e18), etInteger, false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"NaN to int", RealValue(std::nan("")), etInteger, false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"infinity to int", RealValue(HUGE_VAL), etInteger, false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"real to time", RealValue(90.5), etTime, false, 0, [] {
         TQlbVariant v;
         // The unit is 100 nanoseconds: 600000000 make a minute, so this is 90 minutes and 30
         // seconds, which TimeValue with its hours and minutes is not used for.
         QlbVarSetTime(v, 90 * 600'000'000LL + 300'000'000);
         return v;
       }(), {}},
      {"1440.0 to time", RealValue(1440), etTime, false, -kMsgValueOutOfAllowedRange, {}, {}},
      {"real to date rounds", RealValue(kDay + 0.5), etDate, false, 0, DateValue(kDay), {}},
      {"real to date-time", RealValue(kDay + 0.5), etDateTime, false, 0, DateTimeValue(kDay, kHalfDayMs), {}},
      {"real to date-time past the range", RealValue(kMaxEasyDayNumber + 1.0), etDateTime, false,
       -kMsgValueOutOfAllowedRange, {}, {}},
      {"real to text", RealValue(2.5), etString, false, 0, TextValue(u"2.5"), {}},
      {"time to int", TimeValue(1, 30), etInteger, false, 0, IntValue(90), {}},
      {"time to real", TimeValue(0, 3), etReal, false, 0, RealValue(3), {}},
      {"time to date-time", TimeValue(12, 0), etDateTime, false, 0, DateTimeValue(0, kHalfDayMs), {}},
      {"time to text", TimeValue(9, 5), etString, false, 0, TextValue(u"09:05:00"), {}},
      {"date to real", DateValue(kDay), etReal, false, 0, RealValue(kDay), {}},
      {"date to date-time", DateValue(kDay), etDateTime, false, 0, DateTimeValue(kDay, 0), {}},
      {"date-time to int", DateTimeValue(kDay, 5), etInteger, false, 0, IntValue(kDay), {}},
      {"date-time to date", DateTimeValue(kDay, 5), etDate, false, 0, DateValue(kDay), {}},
      {"date-time to real", DateTimeValue(kDay, kHalfDayMs), etReal, false, 0, RealValue(kDay + 0.5), {}},
      {"date-time to time", DateTimeValue(kDay, kHalfDayMs), etTime, false, 0, TimeValue(12, 0), {}},
      {"empty text to int", TextValue(u""), etInteger, false, 0, NullValue(), {}},
      {"text to int", TextValue(u"-9223372036854775808"), etInteger, false, 0, IntValue(kMin), {}},
      {"text to real", TextValue(u"2.25"), etReal, false, 0, RealValue(2.25), {}},
      {"no number to real", TextValue(u"x1"), etReal, false, -kMsgTypeMismatch, {}, u"String->Real"},
      {"text to time", TextValue(u"12:00"), etTime, false, 0, TimeValue(12, 0), {}},
      {"bad time", TextValue(u"25:99"), etTime, false, -kMsgInvalidTime, {}, u"25:99"},
      {"bad date", TextValue(u"xx"), etDate, false, -kMsgInvalidDate, {}, u"xx"},
      {"bad timestamp", TextValue(u"x_y"), etDateTime, false, -kMsgInvalidTimestamp, {}, u"x_y"},
      {"object handle to int", ObjectValue(etObject, 7), etInteger, false, 0, IntValue(7), {}},
      {"object to text", ObjectValue(etObject, 7), etString, false, 0, TextValue(u"Object#7"), {}},
      {"object to object", ObjectValue(1005, 7), etObject, false, 0, ObjectValue(etObject, 7), {}},
      {"no object to a class", ObjectValue(etObject, 0), 1005, false, 0, ObjectValue(1005, 0), {}},
      {"object to unrelated class", ObjectValue(etObject, 3), 1005, false, -kMsgTypeMismatch, {}, {}},
      {"int to object", IntValue(1), etObject, false, -kMsgTypeMismatch, {}, u"Integer->Object"},
      {"empty stays", TQlbVariant{}, etInteger, false, 0, TQlbVariant{}, {}},
  };
  for (const TConversionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFlagSolver solver;
    TQlbVariant out = TextValue(u"before");
    // An empty source gets an empty target: its row asks only that the target ends empty, whether
    // or not the conversion writes to it.
    if (c.Source.Tag == etEmpty) out = TQlbVariant{};
    const TQlbResult r = ConvertEasyValue(solver, out, c.Source, c.Target, c.Strict);
    EXPECT_EQ(r, c.Result);
    if (c.Result == 0) {
      EXPECT_TRUE(SameValue(out, c.Expected)) << Describe(out) << " wanted " << Describe(c.Expected);
    } else {
      // A failure must not leave the old text behind, or a caller could take it for the result.
      EXPECT_EQ(out.Tag, etNothing);
    }
    if (!c.Detail.empty()) {
      EXPECT_EQ(solver.ErrorText(), c.Detail);
    }
  }
}

// Text to integer reports bad digits by an exception, unlike text to real, where the table has a
// type mismatch as the return value. The target is already etNothing when the exception leaves.
TEST(EasyValuesTest, TextThatIsNoIntegerRaisesTheConversionError) {
  TFlagSolver solver;
  TQlbVariant out;
  EXPECT_THROW(ConvertEasyValue(solver, out, TextValue(u"12a"), etInteger, false), EConvertError);
  EXPECT_EQ(out.Tag, etNothing);
}

// Source and target are the same variable, so the conversion must take what it needs from the
// source before it overwrites the target.
TEST(EasyValuesTest, ConversionInPlace) {
  TFlagSolver solver;
  TQlbVariant v = TextValue(u"41");
  ASSERT_EQ(ConvertEasyValue(solver, v, v, etInteger, false), 0);
  EXPECT_TRUE(SameValue(v, IntValue(41)));
  ASSERT_EQ(ConvertEasyValue(solver, v, v, etString, false), 0);
  EXPECT_TRUE(SameValue(v, TextValue(u"41")));
}

// Day numbers against the standard library's civil calendar: a date made
// from a day number reads back as the calendar's date, and date text parses
// to the calendar's day number.
TEST(EasyValuesTest, DayNumbersAgreeWithTheCivilCalendar) {
  using namespace std::chrono;
  // The dates sit at the edges of the calendar rules: 1900 has no 29 February, as 100 divides it
  // but 400 does not, while 2000 has one. The calendar type applies the Gregorian rules to early
  // years too.
  const year_month_day dates[] = {
      year(1) / 1 / 1,    year(1582) / 10 / 15, year(1899) / 12 / 30, year(1900) / 2 / 28, year(1900) / 3 / 1,
      year(2000) / 2 / 29, year(2024) / 12 / 31, year(9999) / 12 / 31,
  };
  TFlagSolver solver;
  for (const year_month_day& date : dates) {
    const int64_t day = CivilDayNumber(date);
    SCOPED_TRACE(day);
    char text[16];
    std::snprintf(text, sizeof text, "%02u.%02u.%04d", unsigned(date.day()), unsigned(date.month()), int(date.year()));
    TQlbVariant out;
    ASSERT_EQ(ConvertEasyValue(solver, out, IntValue(day), etString, false), 0);
    ASSERT_EQ(ConvertEasyValue(solver, out, DateValue(day), etString, false), 0);
    EXPECT_EQ(out.Text, std::u16string(text, text + std::strlen(text)));
    // Parses the text just made, in place, so that the day number has to survive the way to text
    // and back.
    ASSERT_EQ(ConvertEasyValue(solver, out, out, etDate, false), 0);
    EXPECT_EQ(out.PayloadInt64(), day);
  }
  // Ties the upper limit used by the range rows of the conversion table to 31 December 9999.
  EXPECT_EQ(CivilDayNumber(year(9999) / 12 / 31), kMaxEasyDayNumber);
  // Differences of dates count calendar days.
  TQlbVariant left = DateValue(CivilDayNumber(year(2024) / 3 / 1));
  ASSERT_EQ(EasySubtract(solver, left, DateValue(CivilDayNumber(year(2024) / 2 / 1))), 0);
  EXPECT_EQ(left.PayloadInt64(), 29);
}

TEST(EasyValuesTest, TypeNamesAndMappings) {
  // Starts the module, which registers the Exception class that the names table looks up.
  TScriptModuleUse module;
  // The first id past the last slot is a class id to which no class belongs, however many the
  // module registers.
  const auto unregistered = static_cast<TEasyType>(kFirstClassId + TEasyObjectClasses::Count());
  // etBit has a keyword but no display name: Bit maps to it below, while its name comes out as
  // unknown.
  const struct {
    TEasyType Type;
    std::u16string Name;
  } names[] = {{etInteger, u"Integer"}, {etReal, u"Real"},         {etString, u"String"},
               {etTime, u"Time"},       {etDate, u"Date"},         {etDateTime, u"DateTime"},
               {etObject, u"Object"},   {etOleObject, u"OleObject"}, {etNothing, u"Nothing"},
               {etBit, u"<Unknown type>"}, {unregistered, u"<Unknown type>"},
               {EasyClassIdByName("Exception"), u"Exception"}};
  for (const auto& n : names) EXPECT_EQ(EasyTypeToStr(n.Type), n.Name) << n.Type;

  // Keywords are matched without regard to case, Number is another word for Real, and an unknown
  // word gives etEmpty.
  const struct {
    std::string_view Name;
    TEasyType Type;
  } keywords[] = {{"integer", etInteger}, {"REAL", etReal},     {"Number", etReal},       {"Time", etTime},
                  {"Date", etDate},       {"DateTime", etDateTime}, {"string", etString}, {"Object", etObject},
                  {"OleObject", etOleObject}, {"Bit", etBit},  {"Nonsense", etEmpty}};
  for (const auto& k : keywords) EXPECT_EQ(TypeNameToEasyType(k.Name), k.Type) << k.Name;

  // A class id such as 1003 is its own type tag, while 0 stands for no class and 32 for the
  // general object. The number 5 is no class id and breaks the precondition; in the other
  // direction a scalar type simply gives 0.
  EXPECT_EQ(ClassIdToEasyType(0), etEmpty);
  EXPECT_EQ(ClassIdToEasyType(32), etObject);
  EXPECT_EQ(ClassIdToEasyType(1003), 1003);
  EXPECT_THROW(ClassIdToEasyType(5), EvrPreconditionFailed);
  EXPECT_EQ(EasyTypeToClassId(etObject), 32);
  EXPECT_EQ(EasyTypeToClassId(etInteger), 0);
  EXPECT_EQ(EasyTypeToClassId(1003), 1003);

  // Indexed by type tag from 0 to 11; -1 marks a tag without a column type.
  const int32_t columnTypes[] = {-1, 20, 3, 18, 13, 6, 17, -1, -1, -1, -1, -1};
  for (TEasyType t = 0; t <= 11; ++t) EXPECT_EQ(EasyTypeToColumnType(t), columnTypes[t]) << t;
  // Computed values round-trip through their column type.
  for (TEasyType t = etInteger; t <= etDateTime; ++t) EXPECT_EQ(ColumnTypeToEasyType(EasyTypeToColumnType(t)), t);
}

TEST(EasyValuesTest, SolverFlagsAndDetail) {
  TFlagSolver solver;
  EXPECT_FALSE(solver.StrictArithmetic());
  // The setter returns the previous value, so a caller can switch the mode and put it back
  // afterwards.
  EXPECT_FALSE(solver.SetStrictArithmetic(true));
  EXPECT_TRUE(solver.SetStrictArithmetic(false));
  EXPECT_FALSE(solver.StrictArithmetic());
  solver.SetRankMode(true);
  EXPECT_TRUE(solver.RankMode());
  // A detail longer than 255 characters is cut: 300 go in, 255 come out.
  solver.SetErrorText(std::u16string(300, u'x'));
  EXPECT_EQ(solver.ErrorText().size(), 255u);
  solver.SetContextIndex(4);
  EXPECT_EQ(solver.ContextIndex(), 4);
}

}  // namespace
}  // namespace qlb
