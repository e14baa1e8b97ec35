/*
 * Checks the conversions between packed dates, day numbers, milliseconds, ticks, time stamps and
 * text. Day numbers and ISO weeks are compared with the C++ calendar over ten thousand years; the
 * rest is tested with tables of inputs and expected results. A time stamp pairs a packed date with
 * the milliseconds of the day, and a zero date stands for no date. Text output and locale parsing
 * depend on process-wide styles and format settings, so tests that change them use DateStyleTest,
 * which puts them back.
 */
#include "foundation/QlbDates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "foundation/QlbConvert.h"
#include "foundation/QlbErrors.h"

namespace qlb {
namespace {

using namespace std::chrono;

// Packs without checking the fields, which lets tests build year 0 or month 15; EncodePackedDate
// is the variant that refuses them.
int32_t Packed(int y, int m, int d) { return PackDate(y, m, d); }
// Date is the packed form, not a day number. EncodeMsOfDay returns -1 for fields out of range, so
// callers must pass a valid time.
TQlbTimeStamp Stamp(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  return TQlbTimeStamp{Packed(y, m, d), EncodeMsOfDay(h, n, s, ms)};
}

// Restores the process-wide styles and format settings after a test.
class DateStyleTest : public ::testing::Test {
 protected:
  // GoogleTest calls this even after a fatal assertion, so a failed test does not pass its
  // settings on to the next one.
  void TearDown() override {
    SetDateTimeStyles(3, 3);
    SetFormatSettings(CLocaleFormatSettings());
  }
};

// Starts from the C locale and replaces what these tests use; settings not named here keep their C
// locale values.
TQlbFormatSettings GermanSettings() {
  TQlbFormatSettings fs = CLocaleFormatSettings();
  fs.DecimalSeparator = ',';
  fs.ThousandSeparator = '.';
  fs.DateSeparator = '.';
  fs.DateOrder = TQlbDateOrder::DayMonthYear;
  fs.ShortDateFormat = "dd.mm.yyyy";
  // Sunday comes first, matching the weekday index (dayNumber + 5) % 7.
  const char* days[7] = {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag",
                         "Samstag"};
  for (int i = 0; i < 7; ++i) fs.LongDayNames[i] = days[i];
  return fs;
}

// ---------------------------------------------------------------------------
// Day numbers, packed dates, weekdays and ISO weeks against the C++ calendar

int ChronoIsoWeek(sys_days d) {
  // An ISO week belongs to the year of its Thursday, so the date moves there first. Sunday
  // 2021-01-03 goes back 6 days to Monday and on 3 to Thursday 2020-12-31, which is 365 days after
  // 1 January: 365 / 7 + 1 = week 53.
  const weekday wd{d};
  const sys_days thursday = d - days{wd.iso_encoding() - 1} + days{3};
  const year isoYear = year_month_day{thursday}.year();
  return static_cast<int>((thursday - sys_days{isoYear / January / 1}).count() / 7 + 1);
}

// Every day of the years around the calendar's edges and turns (year 0, the
// Gregorian reform, the platform's origin, the present, year 9999), and every
// 11th day in between (11 is prime to 7 and to the month lengths, so the
// samples walk through all weekdays and days of the month).
bool IsDenseYear(int y) {
  return y <= 4 || (y >= 1599 && y <= 1601) || (y >= 1899 && y <= 1901) ||
         (y >= 1999 && y <= 2101) || y >= 9996;
}

TEST(DayNumbers, AgreeWithTheCalendarFromYear0To9999) {
  const sys_days first = sys_days{year{0} / January / 1};
  const sys_days last = sys_days{year{9999} / December / 31};
  // Ten thousand Gregorian years are 25 cycles of 146,097 days. This confirms the range before the
  // loop relies on it.
  EXPECT_EQ((last - first).count() + 1, 3652425);
  int checked = 0;
  for (sys_days d = first; d <= last;) {
    const year_month_day ymd{d};
    const int y = static_cast<int>(ymd.year());
    const int m = static_cast<int>(static_cast<unsigned>(ymd.month()));
    const int day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    const int32_t packed = Packed(y, m, day);
    // Day 1 is 1 January of year 0, hence the + 1; 0 stays free for no date.
    const int32_t dayNumber = static_cast<int32_t>((d - first).count() + 1);
    ASSERT_EQ(PackedToDayNumber(packed), dayNumber) << y << "-" << m << "-" << day;
    ASSERT_EQ(DayNumberToPacked(dayNumber), packed) << dayNumber;
    // Sunday-first weekday index, as the day names use it.
    ASSERT_EQ((dayNumber + 5) % 7, static_cast<int>(weekday{d}.c_encoding())) << dayNumber;
    // Year 0 converts both ways but is not a valid date to encode, so the checked function answers
    // -1 for it.
    ASSERT_EQ(EncodePackedDate(y, m, day), y >= 1 ? packed : -1);
    // ISO weeks need the Thursday of the week, which for the first days of
    // year 0 lies before day 1.
    if (y >= 1) {
      ASSERT_EQ(IsoWeekOfPacked(packed), ChronoIsoWeek(d)) << y << "-" << m << "-" << day;
    }
    ++checked;
    // The step depends on the day just checked, so the walk turns dense or sparse after it enters
    // such a year.
    d += days{IsDenseYear(y) ? 1 : 11};
  }
  // Steps of 11 alone would give about 332,000 samples, so the bound also shows that the dense
  // years were walked day by day.
  EXPECT_GT(checked, 350000);
}

TEST(DayNumbers, KnownValues) {
  // Year 0 is a leap year and takes days 1 to 366.
  EXPECT_EQ(PackedToDayNumber(Packed(1, 1, 1)), 367);
  EXPECT_EQ(PackedToDayNumber(Packed(2024, 1, 1)), 739252);
  EXPECT_EQ(DayNumberToPacked(739252), Packed(2024, 1, 1));
  EXPECT_EQ(DayNumberToPacked(366), Packed(0, 12, 31));
  EXPECT_EQ(DayNumberToPacked(1), Packed(0, 1, 1));
  EXPECT_EQ(PackedToDayNumber(Packed(1899, 12, 30)), kDateTimeOriginDay);
  // 9999 * 512 + 12 * 32 + 31 = 5119903: the day fills the low five bits, the month the next four
  // and the year the rest. Packed dates therefore sort in calendar order.
  EXPECT_EQ(Packed(9999, 12, 31), 5119903);
  // Zero maps to zero in both directions, so no date survives a conversion.
  EXPECT_EQ(PackedToDayNumber(0), 0);
  EXPECT_EQ(DayNumberToPacked(0), 0);
  // Negative values are read by their magnitude.
  EXPECT_EQ(PackedToDayNumber(-Packed(2024, 1, 1)), 739252);
  EXPECT_EQ(DayNumberToPacked(-739252), Packed(2024, 1, 1));
  // Damaged fields do not leave the calendar arithmetic undefined.
  EXPECT_EQ(PackedToDayNumber(Packed(2023, 15, 31)), PackedToDayNumber(Packed(2023, 12, 31)) + 31);
  // INT32_MIN has no positive counterpart in 32 bits, so taking its magnitude by plain negation
  // would overflow.
  EXPECT_NE(DayNumberToPacked(INT32_MIN), 0);
}

TEST(DayNumbers, PackingAndValidation) {
  int y, m, d;
  DecodePackedDate(Packed(2024, 2, 29), y, m, d);
  // Joins the fields as decimal digits, so one comparison checks the three of them.
  EXPECT_EQ(y * 10000 + m * 100 + d, 20240229);
  DecodePackedDate(0, y, m, d);
  // No date decodes to month 1 but to year 0 and day 0, so a caller can tell it from a real date
  // by the day.
  EXPECT_EQ(y, 0);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 0);
  struct Case { int y, m, d; bool valid; };
  // Covers the leap year rules (1900 is none, 2000 is one), both ends of the year range, and days
  // and months just outside theirs.
  const Case cases[] = {{2024, 2, 29, true}, {2023, 2, 29, false}, {1900, 2, 29, false},
                        {2000, 2, 29, true}, {0, 1, 1, false},     {10000, 1, 1, false},
                        {2024, 0, 1, false}, {2024, 13, 1, false}, {2024, 4, 31, false},
                        {2024, 4, 30, true}, {2024, 1, 0, false},  {9999, 12, 31, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(EncodePackedDate(c.y, c.m, c.d), c.valid ? Packed(c.y, c.m, c.d) : -1)
        << c.y << "-" << c.m << "-" << c.d;
  }
  EXPECT_TRUE(IsLeapYear(0));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  // A month out of range has no days; the function does not fail.
  EXPECT_EQ(DaysInMonth(2023, 13), 0);
  EXPECT_EQ(LeapDaysBefore(0), 0);
  // Counts the leap years from year 0 up to but not including the argument, so year 0 itself
  // counts here. For 2024 that is 506 multiples of 4, less 21 of 100, plus 6 of 400, which makes
  // 491.
  EXPECT_EQ(LeapDaysBefore(1), 1);
  EXPECT_EQ(LeapDaysBefore(2024), 491);
  // Stamp dates start with 1 on 1 January of year 1, so they lie 366 below the day numbers.
  EXPECT_EQ(StampDateToDayNumber(1), 367);
  EXPECT_EQ(DayNumberToStampDate(367), 1);
  // Day numbers in year 0 have no stamp date and are raised to 1, the lowest one.
  EXPECT_EQ(DayNumberToStampDate(5), 1);
}

TEST(DayNumbers, IsoWeeks) {
  EXPECT_EQ(IsoWeekOfPacked(Packed(2021, 1, 3)), 53);
  EXPECT_EQ(IsoWeekOfPacked(Packed(2021, 1, 4)), 1);
  // This Monday's Thursday is 2 January 2025, so the last days of December already belong to week
  // 1.
  EXPECT_EQ(IsoWeekOfPacked(Packed(2024, 12, 30)), 1);
  EXPECT_EQ(IsoWeekOfPacked(0), 0);
  EXPECT_EQ(ThursdayOfWeek(PackedToDayNumber(Packed(2024, 5, 6))),
            PackedToDayNumber(Packed(2024, 5, 9)));
}

TEST_F(DateStyleTest, DayNamesComeFromTheFormatSettings) {
  const int32_t monday = PackedToDayNumber(Packed(2024, 1, 1));
  EXPECT_EQ(DayOfWeekName(monday), "Monday");
  EXPECT_EQ(DayOfWeekName(monday + 6), "Sunday");
  TQlbFormatSettings fs = GermanSettings();
  fs.LongDayNames[1] = "Montag-und-mehr";
  SetFormatSettings(fs);
  EXPECT_EQ(DayOfWeekName(monday), "Montag-und");  // cut to 10
  // This name has exactly ten letters and must come through uncut.
  EXPECT_EQ(DayOfWeekName(monday + 3), "Donnerstag");
}

TEST(Today, ClockValuesAreValid) {
  int y, m, d;
  // The date is read once and then only taken apart and rebuilt, so midnight passing during the
  // test does no harm.
  const int32_t today = TodayPacked();
  DecodePackedDate(today, y, m, d);
  EXPECT_EQ(EncodePackedDate(y, m, d), today);
  const int64_t ticks = CurrentTimeTicks();
  EXPECT_GE(ticks, 0);
  EXPECT_LT(ticks, kTicksPerDay);
  // A tick is a ten-thousandth of a millisecond, but the clock value comes in whole milliseconds.
  EXPECT_EQ(ticks % kTicksPerMs, 0);
}

// ---------------------------------------------------------------------------
// Times of day

TEST(TimesOfDay, EncodeDecodeAndTicks) {
  EXPECT_EQ(EncodeMsOfDay(10, 15, 0, 0), 36900000);
  EXPECT_EQ(EncodeMsOfDay(23, 59, 59, 999), kMsPerDay - 1);
  // 24:00 is refused: a time of day ends at 23:59:59.999, and -1 marks a field out of range.
  EXPECT_EQ(EncodeMsOfDay(24, 0, 0, 0), -1);
  EXPECT_EQ(EncodeMsOfDay(1, 60, 0, 0), -1);
  EXPECT_EQ(EncodeMsOfDay(1, 0, 0, 1000), -1);
  EXPECT_EQ(EncodeMsOfDay(-1, 0, 0, 0), -1);
  int h, n, s, z, sub;
  DecodeMsOfDay(kMsPerDay - 1, h, n, s, z);
  // Milliseconds are checked separately, since 999 would run into the digits of the seconds here.
  EXPECT_EQ(h * 1000000 + n * 10000 + s * 100, 23595900);
  EXPECT_EQ(z, 999);
  // 3,723,004 ms is 1 h 2 min 3 s 4 ms; the 1234 ticks that do not fill a millisecond must come
  // back in the last output.
  DecodeTicks(MsToTicks(3723004) + 1234, h, n, s, z, sub);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(s, 3);
  EXPECT_EQ(z, 4);
  EXPECT_EQ(sub, 1234);
  EXPECT_EQ(TicksToMs(MsToTicks(5)), 5);
  // One millisecond short of two minutes still counts as one: the conversion cuts off.
  EXPECT_EQ(TicksToWholeMinutes(MsToTicks(119999)), 1);
  EXPECT_DOUBLE_EQ(TicksToMinutes(900'000'000), 1.5);
  EXPECT_EQ(MinutesToTicks(1.5), 900'000'000);
  EXPECT_EQ(MinutesToTicks(2.5e-9), 2);  // 1.5 ticks round to even
}

// ---------------------------------------------------------------------------
// Time stamps

TEST(TimeStamps, ConstructionAndFields) {
  TQlbTimeStamp s;
  SetTimeStamp(s, Packed(2024, 5, 1), 1);
  EXPECT_EQ(s.Date, Packed(2024, 5, 1));
  // 90,061,001 ms is 25 h 1 min 1.001 s. The excess hour is not carried into the date, and the
  // 9,999 ticks below a full millisecond are dropped.
  const TQlbTimeStamp made = MakeTimeStamp(739252, MsToTicks(90061001) + 9999);
  EXPECT_EQ(made.Date, Packed(2024, 1, 1));
  EXPECT_EQ(made.Time, 90061001);  // the caller's ticks are not checked
  EXPECT_EQ(TicksToTimeStamp(MsToTicks(42)).Date, 0);
  const TQlbTimeStamp t = Stamp(2024, 5, 1, 13, 45, 30, 250);
  EXPECT_EQ(TimeStampHour(t), 13);
  EXPECT_EQ(TimeStampMinute(t), 45);
  EXPECT_EQ(TimeStampSecond(t), 30);
  EXPECT_EQ(TimeStampMillisecond(t), 250);
}

TEST(TimeStamps, FloatForms) {
  const TQlbTimeStamp noon = Stamp(2024, 1, 1, 12);
  // The whole part is the day number and the fraction the share of the day, so noon adds 0.5.
  EXPECT_DOUBLE_EQ(TimeStampToFloat(noon), 739252.5);
  const TQlbTimeStamp back = FloatToTimeStamp(739252.5);
  EXPECT_EQ(back.Date, noon.Date);
  EXPECT_EQ(back.Time, noon.Time);
  // A fraction that rounds to midnight belongs to the next day.
  const TQlbTimeStamp carried = FloatToTimeStamp(739252.999999999999);
  EXPECT_EQ(carried.Date, Packed(2024, 1, 2));
  EXPECT_EQ(carried.Time, 0);
  // A value that is not a number gives the empty stamp and does not raise an error.
  const TQlbTimeStamp bad = FloatToTimeStamp(std::nan(""));
  EXPECT_EQ(bad.Date, 0);
  EXPECT_EQ(FloatToTimeStamp(1e300).Time, 0);
}

TEST(TimeStamps, PlatformDateTime) {
  // The platform counts days from 1899-12-30. For negative values the whole part goes back while
  // the fraction still runs forward in the day: -1.25 is 29 December at 06:00, not the evening
  // before.
  struct Case { double value; TQlbTimeStamp stamp; };
  const Case cases[] = {
      {0.0, Stamp(1899, 12, 30)},
      {1.5, Stamp(1899, 12, 31, 12)},
      {-1.25, Stamp(1899, 12, 29, 6)},
      {45413.75, Stamp(2024, 5, 1, 18)},
  };
  for (const Case& c : cases) {
    const TQlbTimeStamp s = DateTimeToQlbTimeStamp(c.value);
    EXPECT_EQ(s.Date, c.stamp.Date) << c.value;
    EXPECT_EQ(s.Time, c.stamp.Time) << c.value;
    EXPECT_DOUBLE_EQ(QlbTimeStampToDateTime(c.stamp), c.value);
  }
  // With no date just the share of the day remains: a quarter of a day is 0.25.
  EXPECT_DOUBLE_EQ(QlbTimeStampToDateTime(TQlbTimeStamp{0, kMsPerDay / 4}), 0.25);
  // The day is 29 December and its fraction rounds to midnight. The carry must go forward to the
  // 30th even though the value is negative.
  const TQlbTimeStamp late = DateTimeToQlbTimeStamp(-1.99999999999);
  EXPECT_EQ(late.Date, Packed(1899, 12, 30));
  EXPECT_EQ(late.Time, 0);
}

TEST(TimeStamps, SystemTimeStamps) {
  const TSysTimeStamp sys = TimeStampToSysStamp(Stamp(1, 1, 1, 10));
  EXPECT_EQ(sys.Date, 1);
  EXPECT_EQ(sys.Time, 36000000);
  // TSysTimeStamp holds the time first and the date second. Its date counts from 1 January of year
  // 1: 738,886 + 366 gives day number 739,252.
  const TQlbTimeStamp exact = SysStampToTimeStamp(TSysTimeStamp{1499, 738886}, false);
  EXPECT_EQ(exact.Date, Packed(2024, 1, 1));
  EXPECT_EQ(exact.Time, 1499);
  // True rounds to whole seconds, half a second upwards: 1499 becomes 1000 and 1500 becomes 2000.
  EXPECT_EQ(SysStampToTimeStamp(TSysTimeStamp{1499, 738886}, true).Time, 1000);
  EXPECT_EQ(SysStampToTimeStamp(TSysTimeStamp{1500, 738886}, true).Time, 2000);
  // 400 ms before midnight rounds up to 24:00, which is not a valid time of day, so the date moves
  // on instead.
  const TQlbTimeStamp carried = SysStampToTimeStamp(TSysTimeStamp{kMsPerDay - 400, 738886}, true);
  EXPECT_EQ(carried.Date, Packed(2024, 1, 2));
  EXPECT_EQ(carried.Time, 0);
}

TEST_F(DateStyleTest, LocaleParseOfDateTimes) {
  struct Case { const char16_t* text; bool ok; TQlbTimeStamp stamp; };
  // Blank text succeeds with the empty stamp. A time alone gets the platform's origin day, and the
  // number after the point counts milliseconds, so ".5" is 5 ms. The C locale reads the month
  // first, which is why 31/12/1999 fails.
  const Case cLocale[] = {
      {u"", true, TQlbTimeStamp{}},
      {u"  ", true, TQlbTimeStamp{}},
      {u"12/31/1999", true, Stamp(1999, 12, 31)},
      {u"12/31/99 10:15:30 PM", true, Stamp(1999, 12, 31, 22, 15, 30)},
      {u"1/2/2024 00:00:01.5", true, Stamp(2024, 1, 2, 0, 0, 1, 5)},
      {u"10:15", true, Stamp(1899, 12, 30, 10, 15)},
      {u"12:00 am", true, Stamp(1899, 12, 30, 0)},
      {u"31/12/1999", false, TQlbTimeStamp{}},
      {u"2/29/2023", false, TQlbTimeStamp{}},
      {u"12/31/1999 25:00", false, TQlbTimeStamp{}},
      {u"13:00 PM", false, TQlbTimeStamp{}},
      {u"garbage", false, TQlbTimeStamp{}},
      {u"12/31/1999 x", false, TQlbTimeStamp{}},
      {u"12\u20AC31/1999", false, TQlbTimeStamp{}},
  };
  for (const Case& c : cLocale) {
    // Starts with values other than the expected ones, so the checks below show that a failed
    // parse clears the result.
    TQlbTimeStamp s{1, 1};
    EXPECT_EQ(WideToTimeStamp(c.text, s), c.ok);
    EXPECT_EQ(s.Date, c.stamp.Date);
    EXPECT_EQ(s.Time, c.stamp.Time);
  }
  SetFormatSettings(GermanSettings());
  TQlbTimeStamp s;
  // With these settings the day comes first and the comma separates the milliseconds.
  ASSERT_TRUE(WideToTimeStamp(u"31.12.1999 10:15:00,250", s));
  EXPECT_EQ(s.Date, Packed(1999, 12, 31));
  EXPECT_EQ(s.Time, EncodeMsOfDay(10, 15, 0, 250));
  EXPECT_FALSE(WideToTimeStamp(u"12/31/1999", s));
}

TEST(TimeStamps, Compare) {
  EXPECT_EQ(CompareTimeStamps(Stamp(2024, 1, 1, 10), Stamp(2024, 1, 1, 10)), 0);
  // The date decides first; the time counts when the dates are equal.
  EXPECT_EQ(CompareTimeStamps(Stamp(2024, 1, 1, 23), Stamp(2024, 1, 2, 0)), -1);
  EXPECT_EQ(CompareTimeStamps(Stamp(2024, 1, 2, 0), Stamp(2024, 1, 1, 23)), 1);
  EXPECT_EQ(CompareTimeStamps(Stamp(2024, 1, 1, 0, 0, 0, 1), Stamp(2024, 1, 1)), 1);
  EXPECT_EQ(CompareTimeStamps(TQlbTimeStamp{0, kMsPerDay - 1}, TQlbTimeStamp{0, 0}), 1);
  try {
    // 24:00 as a time would order wrongly against 0:00 of the next day, so the comparison refuses
    // it.
    CompareTimeStamps(TQlbTimeStamp{Packed(2024, 1, 1), kMsPerDay}, Stamp(2024, 1, 2));
    FAIL() << "24:00:00.000 was accepted";
  } catch (const EvrPreconditionFailed& e) {
    EXPECT_STREQ(e.what(), "Invalid time stamp in CompareTimeStamps");
  }
  // The second argument is checked as well, and a negative time is refused even without a date.
  EXPECT_THROW(CompareTimeStamps(Stamp(2024, 1, 1), TQlbTimeStamp{0, -1}), EvrPreconditionFailed);
}

TEST(TimeStamps, AddAndDifference) {
  // 365 days are 31,536,000,000 ms, more than 32 bits hold, so the factors in the table are made
  // 64 bits wide. The negative case crosses midnight as well: 01:00 less two hours is 23:00 on 31
  // December, and three days less is the 28th.
  struct Case { TQlbTimeStamp from; int64_t ms; TQlbTimeStamp to; };
  const Case cases[] = {
      {Stamp(2024, 2, 28, 23), 2 * 3600000, Stamp(2024, 2, 29, 1)},
      {Stamp(2024, 3, 1), -1, Stamp(2024, 2, 29, 23, 59, 59, 999)},
      {Stamp(2023, 12, 31, 12), 365LL * kMsPerDay, Stamp(2024, 12, 30, 12)},
      {Stamp(2024, 1, 1, 1), -3 * int64_t{kMsPerDay} - 2 * 3600000, Stamp(2023, 12, 28, 23)},
      {Stamp(2024, 1, 1), 0, Stamp(2024, 1, 1)},
  };
  for (const Case& c : cases) {
    const TQlbTimeStamp r = AddMsToTimeStamp(c.from, c.ms);
    EXPECT_EQ(r.Date, c.to.Date) << c.ms;
    EXPECT_EQ(r.Time, c.to.Time) << c.ms;
    // The difference must undo the addition, sign included.
    EXPECT_EQ(TimeStampDiffMs(c.to, c.from), c.ms);
  }
  EXPECT_EQ(TimeStampDiffMs(Stamp(2024, 2, 1), Stamp(2024, 1, 31)), 86400000);
  // Extreme offsets stay defined.
  const TQlbTimeStamp far = AddMsToTimeStamp(Stamp(2024, 1, 1), INT64_MIN);
  // The resulting date has no useful meaning here; what must hold is that the time stays within
  // one day.
  EXPECT_GE(far.Time, 0);
  EXPECT_LT(far.Time, kMsPerDay);
}

TEST(TimeStamps, AlignToIntervals) {
  const TQlbTimeStamp origin = Stamp(2024, 5, 1);
  // The grid has points every 15 minutes, counted from the origin in both directions.
  const int64_t quarter = 15 * 60000;
  // Mode 0 takes the grid point at or below the stamp, mode 2 the next one above and mode 1 the
  // middle between them: 10:07 gives 10:00, 10:15 and 10:07:30. A stamp on the grid stays put in
  // mode 0 but moves a full interval on in mode 2, 10:00 to 10:15.
  struct Case { TQlbTimeStamp stamp; int mode; TQlbTimeStamp aligned; };
  const Case cases[] = {
      {Stamp(2024, 5, 1, 10, 7), 0, Stamp(2024, 5, 1, 10, 0)},
      {Stamp(2024, 5, 1, 10, 7), 2, Stamp(2024, 5, 1, 10, 15)},
      {Stamp(2024, 5, 1, 10, 7), 1, Stamp(2024, 5, 1, 10, 7, 30)},
      {Stamp(2024, 5, 1, 10, 0), 0, Stamp(2024, 5, 1, 10, 0)},
      {Stamp(2024, 5, 1, 10, 0), 2, Stamp(2024, 5, 1, 10, 15)},
      // Before the origin the grid point below is still the lower one.
      {Stamp(2024, 4, 30, 23, 50), 0, Stamp(2024, 4, 30, 23, 45)},
      {Stamp(2024, 4, 30, 23, 50), 2, Stamp(2024, 5, 1, 0, 0)},
      {Stamp(2024, 4, 30, 23, 50), 1, Stamp(2024, 4, 30, 23, 52, 30)},
      {Stamp(2024, 4, 30, 23, 45), 0, Stamp(2024, 4, 30, 23, 45)},
  };
  for (const Case& c : cases) {
    const TQlbTimeStamp r = AlignTimeStamp(c.stamp, c.mode, origin, quarter);
    EXPECT_EQ(r.Date, c.aligned.Date) << TimeStampToFixedText(c.stamp, 4) << " mode " << c.mode;
    EXPECT_EQ(r.Time, c.aligned.Time) << TimeStampToFixedText(c.stamp, 4) << " mode " << c.mode;
  }
}

TEST(TimeStamps, AlignWithoutAPositiveIntervalIsAnEngineError) {
  // Zero would mean dividing by zero and a negative interval has no lower grid point, so both are
  // reported as an error that names the parameter.
  for (int64_t interval : {int64_t{0}, int64_t{-60000}}) {
    try {
      AlignTimeStamp(Stamp(2024, 5, 1, 10), 0, Stamp(2024, 5, 1), interval);
      FAIL() << interval;
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, 49);
      EXPECT_EQ(e.Description, u"Interval");
    }
  }
}

// ---------------------------------------------------------------------------
// Text forms

TEST(FixedText, DatesAndTimes) {
  EXPECT_EQ(PackedDateToFixedText(Packed(2024, 5, 1)), "01.05.2024");
  // The year is padded to four digits, so the text has a fixed width.
  EXPECT_EQ(PackedDateToFixedText(Packed(5, 1, 1)), "01.01.0005");
  EXPECT_EQ(PackedDateToFixedText(0), "");
  // Year 0 is not a valid date and prints as nothing, like no date.
  EXPECT_EQ(PackedDateToFixedText(Packed(0, 3, 1)), "");
  const int32_t ms = EncodeMsOfDay(9, 5, 3, 7);
  // The index is the precision: 0 gives no text, 1 hours, 2 minutes, 3 seconds and 4 milliseconds.
  // Higher values act like 4.
  const char* expected[] = {"", "09", "09:05", "09:05:03", "09:05:03.007", "09:05:03.007"};
  for (int precision = 0; precision <= 5; ++precision) {
    EXPECT_EQ(MsToFixedTimeText(ms, precision), expected[precision]) << precision;
    // The additional 9,999 ticks stay below a millisecond and must not round the text up.
    EXPECT_EQ(TicksToTimeText(precision, MsToTicks(ms) + 9999), expected[precision]) << precision;
  }
  EXPECT_EQ(TimeStampToFixedText(Stamp(2024, 5, 1, 10, 15), 3), "01.05.2024_10:15:00");
  // The formatter does not check its input; a full day prints as 24:00.
  EXPECT_EQ(MsToFixedTimeText(kMsPerDay, 4), "24:00:00.000");
}

TEST_F(DateStyleTest, DateStyles) {
  struct Case { int16_t style; const char* pattern; const char* may1; const char* dec9; };
  // Style -1 follows the format settings, 0 to 3 are fixed, and the unknown style 7 falls back to
  // the pattern of 3. The separators of the fixed styles are quoted because an unquoted slash in a
  // pattern becomes the DateSeparator of the settings. The two dates show which styles pad with
  // zeros.
  const Case cases[] = {
      {-1, "mm/dd/yy", "05/01/24", "12/09/24"},
      {0, "dd\".\"mm\".\"yyyy", "01.05.2024", "09.12.2024"},
      {1, "d\".\"mm\".\"yy", "1.05.24", "9.12.24"},
      {2, "m\"/\"d\"/\"yy", "5/1/24", "12/9/24"},
      {3, "yyyy\"-\"mm\"-\"dd", "2024-05-01", "2024-12-09"},
      {7, "yyyy\"-\"mm\"-\"dd", "2024-05-01", "2024-12-09"},
  };
  for (const Case& c : cases) {
    SetDateTimeStyles(c.style, 3);
    EXPECT_EQ(GetDateFormatStr(), c.pattern) << c.style;
    EXPECT_EQ(PackedDateToText(Packed(2024, 5, 1)), c.may1) << c.style;
    EXPECT_EQ(PackedDateToText(Packed(2024, 12, 9)), c.dec9) << c.style;
    EXPECT_EQ(PackedDateToText(0), "") << c.style;
  }
  SetFormatSettings(GermanSettings());
  SetDateTimeStyles(-1, 3);
  // The same style now gives German text, since -1 takes its pattern from the settings in force.
  EXPECT_EQ(PackedDateToText(Packed(2024, 5, 1)), "01.05.2024");
}

TEST_F(DateStyleTest, TimeStylesAndPrecisions) {
  const int32_t morning = EncodeMsOfDay(9, 5, 3, 7);
  const int32_t evening = EncodeMsOfDay(21, 5, 3, 7);
  struct Case { int16_t style; const char* morning[4]; const char* evening[4]; };
  // Columns are precisions 1 to 4. Style -1 has just two forms from the settings, so hours alone
  // still show minutes and milliseconds are left out; style 1 puts a comma before the
  // milliseconds.
  const Case cases[] = {
      {0, {"09", "09:05", "09:05:03", "09:05:03.007"}, {"21", "21:05", "21:05:03", "21:05:03.007"}},
      {1, {"9", "9:05", "9:05:03", "9:05:03,007"}, {"21", "21:05", "21:05:03", "21:05:03,007"}},
      {2, {"9 am", "9:05 am", "9:05:03 am", "9:05:03.007 am"}, {"9 pm", "9:05 pm", "9:05:03 pm", "9:05:03.007 pm"}},
      {3, {"9", "9:05", "9:05:03", "9:05:03.007"}, {"21", "21:05", "21:05:03", "21:05:03.007"}},
      {-1, {"09:05", "09:05", "09:05:03", "09:05:03"}, {"21:05", "21:05", "21:05:03", "21:05:03"}},
  };
  for (const Case& c : cases) {
    SetDateTimeStyles(3, c.style);
    for (int precision = 1; precision <= 4; ++precision) {
      EXPECT_EQ(MsToTimeText(morning, precision), c.morning[precision - 1]) << c.style << "/" << precision;
      EXPECT_EQ(MsToTimeText(evening, precision), c.evening[precision - 1]) << c.style << "/" << precision;
    }
    EXPECT_EQ(MsToTimeText(morning, 0), "");
    EXPECT_EQ(MsToTimeText(morning, 9), c.morning[3]);
  }
  SetDateTimeStyles(3, 2);
  // The twelve-hour form has no hour 0: half past midnight is 12:30 am and half past noon 12:30
  // pm.
  EXPECT_EQ(MsToTimeText(EncodeMsOfDay(0, 30, 0, 0), 2), "12:30 am");
  EXPECT_EQ(MsToTimeText(EncodeMsOfDay(12, 30, 0, 0), 2), "12:30 pm");
}

TEST_F(DateStyleTest, TimeStampTextJoinsByStyle) {
  const TQlbTimeStamp s = Stamp(2024, 5, 1, 10, 15, 30);
  SetDateTimeStyles(0, 0);
  // With both styles 0 the parts are joined by an underscore; the two other pairs tried below use
  // a blank.
  EXPECT_EQ(TimeStampToText(s, 3), "01.05.2024_10:15:30");
  SetDateTimeStyles(0, 3);
  EXPECT_EQ(TimeStampToText(s, 2), "01.05.2024 10:15");
  SetDateTimeStyles(3, 3);
  EXPECT_EQ(TimeStampToText(s, 4), "2024-05-01 10:15:30.000");
  EXPECT_EQ(DateStyle(), 3);
  EXPECT_EQ(TimeStyle(), 3);
}

TEST_F(DateStyleTest, PatternLanguage) {
  const int32_t may1 = Packed(2024, 5, 1);  // a Wednesday
  const int32_t ms = EncodeMsOfDay(14, 7, 9, 45);
  struct Case { const char* pattern; const char* text; };
  // An am/pm mark anywhere in the pattern switches the hour to twelve-hour form, so 14 prints as
  // 02 or 2. A single z prints 45 ms without padding, while zzz gives 045.
  const Case cases[] = {
      {"dddd, d mmmm yyyy", "Wednesday, 1 May 2024"},
      {"ddd dd-mmm-yy", "Wed 01-May-24"},
      {"hh:mm", "14:07"},          // "m" after an hour is minutes
      {"h:nn:ss.zzz", "14:07:09.045"},
      {"h:n:s.z", "14:7:9.45"},
      {"hh ampm", "02 PM"},
      {"h a/p", "2 p"},
      {"h AM/PM", "2 PM"},
      {"'at' h \"o'clock\"", "at 14 o'clock"},
      {"ddddd t", "05/01/24 14:07"},
      {"c", "05/01/24 14:07:09"},
      {"yyyy/mm", "2024/05"},
      {"x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDateTimeText(c.pattern, may1, ms), c.text) << c.pattern;
  SetFormatSettings(GermanSettings());
  EXPECT_EQ(FormatDateTimeText("dddd yyyy/mm", may1, 0), "Mittwoch 2024.05");
}

// ---------------------------------------------------------------------------
// Parsers

TEST(Parsers, NumberAtPosition) {
  // Positions count from 1. A successful read leaves pos on the first character after the number,
  // so calls can be chained.
  int pos = 1;
  EXPECT_EQ(ParseNumberAt("12.5", '\0', pos), 12);
  EXPECT_EQ(pos, 3);
  // The separator must stand at pos and is skipped before the digits are read.
  EXPECT_EQ(ParseNumberAt("12.5", '.', pos), 5);
  EXPECT_EQ(pos, 5);
  pos = 3;
  EXPECT_EQ(ParseNumberAt("12.5", '/', pos), 0);  // separator missing
  EXPECT_EQ(pos, 3);
  pos = 1;
  EXPECT_EQ(ParseNumberAt("1234567", '\0', pos), 12345);  // stops once 10,000 is reached
  // The sixth and seventh digits stay unread, so a number that is too long ends as a value out of
  // range or as leftover text, not as an overflow.
  EXPECT_EQ(pos, 6);
}

TEST(Parsers, DateTexts) {
  struct Case { const char* text; int result; int32_t packed; };
  // The separator sets the order: dots mean day first, hyphens year first, slashes month first.
  // Two-digit years up to 29 fall in 2000 and those from 30 in 1900, while "024" with three digits
  // is the year 24. Empty text succeeds with no date.
  const Case cases[] = {
      {"", 0, 0},
      {"1.2.24", 0, Packed(2024, 2, 1)},
      {"01.02.2024", 0, Packed(2024, 2, 1)},
      {"29.2.2024", 0, Packed(2024, 2, 29)},
      {"29.2.2023", 1, 0},
      {"2023-2-29", 1, 0},
      {"2024-2-29", 0, Packed(2024, 2, 29)},
      {"12/31/99", 0, Packed(1999, 12, 31)},
      {"1/1/29", 0, Packed(2029, 1, 1)},
      {"1/1/30", 0, Packed(1930, 1, 1)},
      {"1.1.024", 0, Packed(24, 1, 1)},
      {"1.1.2024x", 1, 0},
      {"31.4.2024", 1, 0},
      {"1.13.2024", 1, 0},
      {"0.1.2024", 1, 0},
      {"1.1.10000", 1, 0},
      {"1.2", 1, 0},
      {"1..2024", 1, 0},
      {"2024-05", 1, 0},
      {"-5", 1, 0},
      {"2024-05-01 ", 1, 0},
  };
  for (const Case& c : cases) {
    // Preset to a value that is no expected result, so the checks show that a failure resets it to
    // 0.
    int32_t packed = 12345;
    EXPECT_EQ(ParseDateText(c.text, packed), c.result) << c.text;
    EXPECT_EQ(packed, c.packed) << c.text;
  }
}

TEST(Parsers, TimeTexts) {
  struct Case { const char* text; int result; int32_t ms; };
  // With AM or PM the hour must lie between 1 and 12, so 13:00 PM and 0:30 AM fail. A blank must
  // precede the mark, and unlike a date an empty time is an error.
  const Case cases[] = {
      {"12:30 PM", 0, EncodeMsOfDay(12, 30, 0, 0)},
      {"12:00 AM", 0, 0},
      {"1:05 pm", 0, EncodeMsOfDay(13, 5, 0, 0)},
      {"13:00 PM", 1, 0},
      {"0:30 AM", 1, 0},
      {"10:20:75 PM", 1, 0},
      {"10:15", 0, EncodeMsOfDay(10, 15, 0, 0)},
      {"7", 0, EncodeMsOfDay(7, 0, 0, 0)},
      {"10:15:30.250", 0, EncodeMsOfDay(10, 15, 30, 250)},
      {"10:15:30.5", 0, EncodeMsOfDay(10, 15, 30, 5)},
      {"23:59:59.999", 0, kMsPerDay - 1},
      {"24:00:00", 1, 0},  // a time of day ends before 24:00 everywhere
      {"24:00:00.000", 1, 0},
      {"24:00:01", 1, 0},
      {"10:60", 1, 0},
      {"10:15:30.1000", 1, 0},
      {"10:", 1, 0},
      {"", 1, 0},
      {"10:15 XM", 1, 0},
      {"10:15 PMX", 1, 0},
      {"10:15PM", 1, 0},
  };
  for (const Case& c : cases) {
    int32_t ms = 77;
    EXPECT_EQ(ParseTimeMs(c.text, ms), c.result) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
  int h, n, s, z;
  ASSERT_EQ(ParseTimeParts("1:02:03.004 PM", h, n, s, z), 0);
  // The milliseconds share the last two digits with nothing else because 004 is below 100.
  EXPECT_EQ(h * 1000000 + n * 10000 + s * 100 + z, 13020304);
  int64_t ticks = 0;
  ASSERT_EQ(ParseTimeTicks("00:00:01", ticks), 0);
  EXPECT_EQ(ticks, 10'000'000);
}

TEST(Parsers, DateTimeTexts) {
  struct Case { const char* text; int result; TQlbTimeStamp stamp; };
  // The text is split at an underscore or a blank. Nothing after the separator means midnight, but
  // nothing before it is an error; a time without a separator gets the origin day 1899-12-30.
  const Case cases[] = {
      {"2024-05-01_10:15:00", 0, TQlbTimeStamp{Packed(2024, 5, 1), 36900000}},
      {"2024-05-01 10:15", 0, Stamp(2024, 5, 1, 10, 15)},
      {"1.5.2024 10:15 PM", 0, Stamp(2024, 5, 1, 22, 15)},
      {"2024-05-01", 0, Stamp(2024, 5, 1)},
      {"2024-05-01_", 0, Stamp(2024, 5, 1)},
      {"10:15", 0, Stamp(1899, 12, 30, 10, 15)},
      {"_10:15", 1, TQlbTimeStamp{}},
      {" 10:15", 1, TQlbTimeStamp{}},
      {"2024-05-01_25:00", 1, TQlbTimeStamp{}},
      {"2024-05-01_24:00", 1, TQlbTimeStamp{}},
      {"2024-02-30_10:00", 1, TQlbTimeStamp{}},
      {"10:15 PM", 1, TQlbTimeStamp{}},  // split at the blank: "10:15" is no date
      {"", 0, TQlbTimeStamp{}},
  };
  for (const Case& c : cases) {
    // Neither 9 is an expected value, so a stamp left unset by a failed parse would be noticed.
    TQlbTimeStamp s{9, 9};
    EXPECT_EQ(ParseDateTimeText(c.text, s), c.result) << c.text;
    EXPECT_EQ(s.Date, c.stamp.Date) << c.text;
    EXPECT_EQ(s.Time, c.stamp.Time) << c.text;
  }
}

TEST(Parsers, FixedTextsReadBack) {
  // Includes the first and last valid day, the last millisecond of a day and a leap day with a
  // single millisecond.
  const TQlbTimeStamp samples[] = {Stamp(2024, 5, 1, 10, 15, 30, 250), Stamp(1, 1, 1),
                                   Stamp(9999, 12, 31, 23, 59, 59, 999), Stamp(2000, 2, 29, 0, 0, 0, 1)};
  for (const TQlbTimeStamp& s : samples) {
    TQlbTimeStamp back;
    // Precision 4 is needed here: with 3 the milliseconds would be lost and three of the four
    // samples would not read back equal.
    ASSERT_EQ(ParseDateTimeText(TimeStampToFixedText(s, 4), back), 0) << TimeStampToFixedText(s, 4);
    EXPECT_EQ(CompareTimeStamps(back, s), 0) << TimeStampToFixedText(s, 4);
  }
}

}  // namespace
}  // namespace qlb
