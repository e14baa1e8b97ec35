// The date and time functions (category 200): the routines checked against
// the standard library's calendar over years 1 to 9999, their errors and
// details with and without the executing flag, and the interpreter's
// dispatcher on a real local session (argument defaults, placeholders while
// only checking, null results turned into texts).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "script/ScriptTestSupport.h"
#include "script/SolverTestSupport.h"

namespace qlb {
namespace {

namespace chr = std::chrono;
using testing::TRunOutcome;
using S = TQlbCoreSolver;

// The engine day number of a civil date: days since 1970-01-01 + 719,529.
int64_t DayNumberOf(chr::year_month_day date) { return chr::sys_days(date).time_since_epoch().count() + 719'529; }

// Years sit above bit 9, months in bits 5 to 8 and days in bits 0 to 4, so packed values sort like
// dates but have gaps between months. 29.2.2024 gives 2024 * 512 + 2 * 32 + 29 = 1,036,381.
int32_t PackedOf(chr::year_month_day date) {
  return (static_cast<int>(date.year()) << 9) | (static_cast<int>(static_cast<unsigned>(date.month())) << 5) |
         static_cast<int>(static_cast<unsigned>(date.day()));
}

// Without a time the stamp means midnight. The milliseconds are passed on unchecked, so callers
// keep them within the day themselves.
TQlbTimeStamp StampOf(chr::year_month_day date, int32_t ms = 0) { return TQlbTimeStamp{PackedOf(date), ms}; }

// The ISO week by the standard library: the week's Thursday decides the year,
// the weeks count from the Thursday of that year's first week.
chr::sys_days ThursdayOfIsoWeek(chr::sys_days day) {
  // ISO weekdays run from 1 for Monday to 7 for Sunday, so the shift runs from +3 to -3 days.
  // Sunday 3.1.2021 goes back to Thursday 31.12.2020.
  return day + chr::days(4 - static_cast<int>(chr::weekday(day).iso_encoding()));
}

// For 31.12.2020, itself a Thursday, the first week's Thursday is 2.1.2020. The two are 364 days
// apart, and 364 / 7 + 1 gives week 53.
int64_t IsoWeekOf(chr::year_month_day date) {
  const chr::sys_days thursday = ThursdayOfIsoWeek(chr::sys_days(date));
  // The year must come from the Thursday, not from the date: 30.12.2024 has its Thursday on
  // 2.1.2025 and so counts in 2025.
  const chr::year year = chr::year_month_day(thursday).year();
  // 4 January lies in week 1 of its year by the ISO rule, so its Thursday is a sure starting
  // point. Both ends are Thursdays, which makes the division by 7 exact.
  return (thursday - ThursdayOfIsoWeek(chr::sys_days(year / 1 / 4))).count() / 7 + 1;
}

// Compares each routine with the standard calendar for one date. The stamp is packed by PackedOf
// instead of PackDate, so a fault in the engine's own packing cannot hide here.
void ExpectCalendarFields(chr::year_month_day date) {
  // The sweep over all years checks about 281,000 dates through this helper, so a failure has to
  // carry its date.
  SCOPED_TRACE(std::to_string(static_cast<int>(date.year())) + "-" +
               std::to_string(static_cast<unsigned>(date.month())) + "-" +
               std::to_string(static_cast<unsigned>(date.day())));
  const TQlbTimeStamp stamp = StampOf(date);
  EXPECT_EQ(FnDay(stamp), static_cast<unsigned>(date.day()));
  EXPECT_EQ(FnMonth(stamp), static_cast<unsigned>(date.month()));
  EXPECT_EQ(FnYear(stamp), static_cast<int>(date.year()));
  EXPECT_EQ(FnWeek(stamp), IsoWeekOf(date));
  EXPECT_EQ(FnWeekDayNo(stamp), chr::weekday(chr::sys_days(date)).iso_encoding());
  // Day numbers are consecutive while packed dates are not, so this conversion has to get the
  // month lengths and leap years right.
  EXPECT_EQ(PackedToDayNumber(stamp.Date), DayNumberOf(date));
}

TEST(SolverDateRoutinesTest, CalendarFieldsMatchTheStandardCalendarOverAllYears) {
  // Every 13th day from 1 January of year 1 to the last day of 9999 meets
  // every weekday and day of the month.
  const chr::sys_days first{chr::year(1) / 1 / 1};
  const chr::sys_days last{chr::year(9999) / 12 / 31};
  // 13 shares no factor with 7, so seven steps in a row land on seven different weekdays.
  for (chr::sys_days day = first; day <= last; day += chr::days(13)) ExpectCalendarFields(chr::year_month_day(day));
  // The range spans 3,652,058 days, which leaves a remainder of 7 when divided by 13. The loop
  // therefore steps over the last day, and it needs its own check.
  ExpectCalendarFields(chr::year_month_day(last));
}

TEST(SolverDateRoutinesTest, CalendarFieldsAtLeapDaysCenturiesAndYearEnds) {
  using chr::year;
  // The century years show both sides of the leap rule: 100 and 1900 have no 29 February, 400,
  // 2000 and 8000 do. The others sit at year ends, where the ISO week may belong to the
  // neighbouring year.
  const chr::year_month_day dates[] = {
      year(1) / 1 / 1,      year(4) / 2 / 29,     year(100) / 2 / 28,  year(100) / 3 / 1,   year(400) / 2 / 29,
      year(1900) / 2 / 28,  year(1900) / 3 / 1,   year(2000) / 2 / 29, year(2000) / 3 / 1,  year(2023) / 12 / 31,
      year(2024) / 1 / 1,   year(2024) / 2 / 29,  year(2024) / 12 / 30, year(2020) / 12 / 31, year(2021) / 1 / 3,
      year(2026) / 12 / 31, year(2027) / 1 / 1,   year(7133) / 12 / 31, year(7134) / 1 / 1,  year(9999) / 12 / 31,
      year(2015) / 12 / 31, year(2016) / 1 / 3,   year(1970) / 1 / 1,  year(1899) / 12 / 30, year(8000) / 2 / 29,
  };
  for (const chr::year_month_day& date : dates) ExpectCalendarFields(date);
  // Years that end in ISO week 53, and the January days that still belong to it.
  EXPECT_EQ(FnWeek(StampOf(year(2020) / 12 / 31)), 53);
  EXPECT_EQ(FnWeek(StampOf(year(2021) / 1 / 3)), 53);
  EXPECT_EQ(FnWeek(StampOf(year(2015) / 12 / 31)), 53);
  // The opposite case: this Monday in December already belongs to week 1 of 2025.
  EXPECT_EQ(FnWeek(StampOf(year(2024) / 12 / 30)), 1);
}

TEST(SolverDateRoutinesTest, WeekDayNoCountsFromMondayAndWeekOfNoDateIsZero) {
  EXPECT_EQ(FnWeekDayNo(StampOf(chr::year(2024) / 1 / 1)), 1);
  EXPECT_EQ(FnWeekDayNo(StampOf(chr::year(2024) / 1 / 7)), 7);
  // Packed date 0 means no date. The week is then 0, which no real date yields, and the time part
  // of 5,000 ms has no influence.
  EXPECT_EQ(FnWeek(TQlbTimeStamp{0, 5000}), 0);
}

TEST(SolverDateRoutinesTest, TimePartsComeFromTheMillisecondsOfTheDay) {
  // 13:05:09.250 as milliseconds since midnight is 47,109,250. Each part has a different value, so
  // swapped parts would show.
  const TQlbTimeStamp stamp{PackDate(2024, 5, 6), ((13 * 60 + 5) * 60 + 9) * 1000 + 250};
  EXPECT_EQ(FnHour(stamp), 13);
  EXPECT_EQ(FnMinute(stamp), 5);
  EXPECT_EQ(FnSecond(stamp), 9);
  EXPECT_EQ(FnMillisecond(stamp), 250);
}

TEST(SolverDateRoutinesTest, PrecisionArgumentMapsToTheTextPrecision) {
  // Zero is a case of its own and gives 3, while negative values, 1 and 2 give 2, and 4 or more
  // gives 4. The 64-bit limits catch a cut to 32 bits before the mapping: INT64_MIN would become 0
  // and give 3, INT64_MAX would become -1 and give 2.
  const struct {
    int64_t Argument;
    int Precision;
  } cases[] = {{0, 3}, {1, 2}, {-1, 2}, {-3, 2}, {INT64_MIN, 2}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {9, 4},
               {INT64_MAX, 4}};
  for (const auto& c : cases) EXPECT_EQ(TimeTextPrecision(c.Argument), c.Precision) << c.Argument;
}

// The routines with a solver for the error text.
class SolverDateRoutinesWithSolverTest : public ::testing::Test, public testing::SolverSession {
 protected:
  TQlbVariant result;
  // The routines take this word by reference and keep an error that is already in it. Tests that
  // expect a new error after an earlier one must set it back to 0 first.
  int16_t error = 0;
};

TEST_F(SolverDateRoutinesWithSolverTest, TimeStrFormatsTheTimeOfDayWithTheMappedPrecision) {
  const TQlbTimeStamp stamp{PackDate(2024, 5, 6), ((13 * 60 + 5) * 60 + 9) * 1000 + 250};
  for (const int64_t precision : {int64_t{0}, int64_t{1}, int64_t{-3}, int64_t{9}}) {
    FnTimeStr(Routines(), stamp, precision, true, error, result);
    // Reading the text makes sense only for a string, so the test stops here if the tag is wrong.
    ASSERT_EQ(result.Tag, etString);
    EXPECT_EQ(WideToAnsi(result.Text), MsToTimeText(stamp.Time, TimeTextPrecision(precision))) << precision;
  }
  EXPECT_EQ(error, 0);
  // The end of the day itself still has a text.
  FnTimeStr(Routines(), TQlbTimeStamp{0, kMsPerDay}, 2, true, error, result);
  // The upper limit is inclusive: kMsPerDay still formats, while the next test shows that
  // kMsPerDay + 1 is refused.
  EXPECT_EQ(result.Tag, etString);
  EXPECT_EQ(error, 0);
}

// A time outside 0 to kMsPerDay, or a date outside years 1 to 9999, gives null in both modes. The
// executing flag decides only whether the error and its detail are set as well.
TEST_F(SolverDateRoutinesWithSolverTest, BadTimesAndDatesGiveNullAndAnErrorOnlyWhenExecuting) {
  const int32_t goodDate = PackDate(2024, 5, 6);
  // The dates stand just outside the valid packed range of 545 to 5,119,903: 31.12. of year 0
  // packs to 415, and 1.1.10000 to 5,120,033.
  const struct {
    bool DateTime;
    TQlbTimeStamp Stamp;
    const char16_t* Detail;
  } cases[] = {
      {false, {goodDate, -1}, u"Time"},
      {false, {goodDate, kMsPerDay + 1}, u"Time"},
      {true, {goodDate, -1}, u"Time"},
      {true, {goodDate, kMsPerDay + 1}, u"Time"},
      // Both wrong: the time is named.
      {true, {0, -1}, u"Time"},
      {true, {0, 0}, u"Date"},
      {true, {PackDate(0, 12, 31), 0}, u"Date"},
      {true, {PackDate(10000, 1, 1), 0}, u"Date"},
      {true, {-PackDate(2024, 1, 1), 0}, u"Date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Detail) + " " + std::to_string(c.Stamp.Date) + "/" + std::to_string(c.Stamp.Time));
    for (const bool executing : {false, true}) {
      // Error, detail and result are reset for each round, because whatever the executing call of
      // the previous case left would spoil the checks of the next one.
      error = 0;
      Solver().ClearErrorText();
      // The result starts as an integer, so a null afterwards proves that the routine itself
      // cleared it.
      QlbVarSetInteger(result, false, 1);
      if (c.DateTime) {
        FnDateTimeStr(Routines(), c.Stamp, 2, executing, error, result);
      } else {
        FnTimeStr(Routines(), c.Stamp, 2, executing, error, result);
      }
      EXPECT_EQ(result.Tag, etNothing);
      EXPECT_EQ(error, executing ? kMsgInvalidParameter : 0);
      EXPECT_EQ(Solver().ErrorText(), executing ? std::u16string(c.Detail) : u"");
    }
  }
}

TEST_F(SolverDateRoutinesWithSolverTest, DateTimeStrAcceptsEveryYearFromOneTo9999) {
  // Packed dates above 3,652,425 are years after 7133: still dates.
  for (const TQlbTimeStamp stamp : {StampOf(chr::year(1) / 1 / 1, 0), StampOf(chr::year(7134) / 1 / 1, 1),
                                    StampOf(chr::year(9999) / 12 / 31, kMsPerDay - 1)}) {
    // 3,652,425 is also the day number of 31.12.9999. A range check that took packed dates for day
    // numbers would refuse 1.1.7134, which packs to 3,652,641.
    FnDateTimeStr(Routines(), stamp, 4, true, error, result);
    ASSERT_EQ(result.Tag, etString) << stamp.Date;
    EXPECT_EQ(WideToAnsi(result.Text), TimeStampToText(stamp, 4));
  }
  EXPECT_EQ(error, 0);
  // Fixed numbers tie PackDate to the bit layout: 1 * 512 + 1 * 32 + 1 = 545.
  ASSERT_EQ(PackDate(1, 1, 1), 545);
  ASSERT_EQ(PackDate(9999, 12, 31), 5'119'903);
}

TEST_F(SolverDateRoutinesWithSolverTest, DateTimeValReadsTheTextOrReportsItWhenExecuting) {
  // The locale form of the default format settings.
  const std::u16string text = u"02/29/2024 12:34:56";
  FnDateTimeVal(Routines(), text, true, error, result);
  ASSERT_EQ(result.Tag, etDateTime) << WideToAnsi(text);
  EXPECT_EQ(QlbVarToTimeStamp(result).Date, PackDate(2024, 2, 29));
  // 12:34:56 is 45,296 seconds after midnight.
  EXPECT_EQ(QlbVarToTimeStamp(result).Time, 45'296'000);

  // The call that is not executing has to come first: error is not reset in this test, and the
  // executing call below sets it.
  FnDateTimeVal(Routines(), u"no date", false, error, result);
  EXPECT_EQ(result.Tag, etNothing);
  EXPECT_EQ(error, 0);
  FnDateTimeVal(Routines(), u"no date", true, error, result);
  EXPECT_EQ(result.Tag, etNothing);
  EXPECT_EQ(error, kMsgInvalidDate);
  // The detail is the unreadable text itself, so the user sees which input failed.
  EXPECT_EQ(Solver().ErrorText(), u"no date");
}

TEST_F(SolverDateRoutinesWithSolverTest, MakersBuildValidValues) {
  FnMakeDate(Routines(), true, error, result, 2024, 2, 29);
  EXPECT_EQ(result.Tag, etDate);
  // A date value holds the day number, not the packed date: 739,311 for 29.2.2024.
  EXPECT_EQ(result.PayloadInt64(), DayNumberOf(chr::year(2024) / 2 / 29));
  FnMakeDate(Routines(), true, error, result, 1, 1, 1);
  // 1.1.0001 lies 719,162 days before 1.1.1970, and 719,529 - 719,162 = 367.
  EXPECT_EQ(result.PayloadInt64(), 367);
  FnMakeTime(Routines(), true, error, result, 23, 59, 59, 999);
  EXPECT_EQ(result.Tag, etTime);
  // A time value counts ticks since midnight, so the last millisecond of the day has to be scaled
  // by kTicksPerMs.
  EXPECT_EQ(result.PayloadInt64(), (kMsPerDay - 1) * kTicksPerMs);
  FnMakeDateTime(Routines(), true, error, result, 9999, 12, 31, 1, 2, 3, 4);
  ASSERT_EQ(result.Tag, etDateTime);
  EXPECT_EQ(QlbVarToTimeStamp(result).Date, 5'119'903);
  // 1:02:03.004 is 3,723 seconds and 4 milliseconds.
  EXPECT_EQ(QlbVarToTimeStamp(result).Time, 3'723'004);
  EXPECT_EQ(error, 0);
}

// When a maker fails while executing, it sets the error and writes the fields as given, without
// padding, into the detail. If both date and time are wrong, the date is reported.
TEST_F(SolverDateRoutinesWithSolverTest, InvalidMakersNameTheirFieldsAndLeaveTheResult) {
  const struct {
    int Maker;  // 0 date, 1 time, 2 date and time
    // The order is year, month, day, hour, minute, second, millisecond, and fields left out are 0.
    // The year 4,294,969,320 is 2^32 + 2024, so cut to 32 bits it would pass as 2024.
    int64_t Fields[7];
    int16_t Error;
    const char16_t* Detail;
  } cases[] = {
      {0, {2023, 2, 29}, kMsgInvalidDate, u"2023-2-29"},
      {0, {0, 1, 1}, kMsgInvalidDate, u"0-1-1"},
      {0, {10000, 1, 1}, kMsgInvalidDate, u"10000-1-1"},
      {0, {2024, 13, 1}, kMsgInvalidDate, u"2024-13-1"},
      {0, {2024, 4, 31}, kMsgInvalidDate, u"2024-4-31"},
      {0, {1900, 2, 29}, kMsgInvalidDate, u"1900-2-29"},
      // A field beyond 32 bits does not wrap into a valid date.
      {0, {4294969320, 1, 1}, kMsgInvalidDate, u"4294969320-1-1"},
      {1, {0, 0, 0, 24, 0, 0, 0}, kMsgInvalidTime, u"24:0:0.0"},
      {1, {0, 0, 0, 1, 60, 0, 0}, kMsgInvalidTime, u"1:60:0.0"},
      {1, {0, 0, 0, 1, 0, -1, 0}, kMsgInvalidTime, u"1:0:-1.0"},
      {1, {0, 0, 0, 1, 0, 0, 1000}, kMsgInvalidTime, u"1:0:0.1000"},
      {2, {2023, 2, 29, 24, 0, 0, 0}, kMsgInvalidDate, u"2023-2-29"},
      {2, {2024, 2, 29, 24, 0, 0, 0}, kMsgInvalidTime, u"24:0:0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Detail));
    const int64_t* f = c.Fields;
    for (const bool executing : {false, true}) {
      error = 0;
      Solver().ClearErrorText();
      // A known text goes in first, so the checks below can tell an untouched result from one that
      // was written.
      QlbVarSetString(result, u"before", false);
      if (c.Maker == 0) FnMakeDate(Routines(), executing, error, result, f[0], f[1], f[2]);
      if (c.Maker == 1) FnMakeTime(Routines(), executing, error, result, f[3], f[4], f[5], f[6]);
      if (c.Maker == 2) FnMakeDateTime(Routines(), executing, error, result, f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
      if (executing) {
        EXPECT_EQ(error, c.Error);
        EXPECT_EQ(Solver().ErrorText(), c.Detail);
        // Unlike the text routines, which give null, a failing maker leaves the old value in
        // place.
        EXPECT_EQ(result.Text, u"before");
      } else {
        // Not executing: today, midnight, or today at midnight, whatever the fields.
        EXPECT_EQ(error, 0);
        // The placeholder replaces the seeded text even for invalid fields, so a check run still
        // gets a value of the right type.
        EXPECT_NE(result.Tag, etString);
      }
    }
  }
}

TEST_F(SolverDateRoutinesWithSolverTest, AnErrorAlreadyInTheWordStays) {
  error = kMsgTypeMismatch;
  FnMakeDate(Routines(), true, error, result, 2023, 2, 29);
  // The first error wins: the invalid date must not cover up the type mismatch found earlier.
  EXPECT_EQ(error, kMsgTypeMismatch);
  // The undetermined mark of a check run is no error: it gives way.
  error = -1;
  FnMakeDate(Routines(), true, error, result, 2023, 2, 29);
  EXPECT_EQ(error, kMsgInvalidDate);
}

TEST_F(SolverDateRoutinesWithSolverTest, MakersWhileNotExecutingGiveTodayAndMidnight) {
  // Read before the makers run and compared again at the end, so that a run across midnight does
  // not fail.
  const int32_t today = TodayPacked();
  FnMakeDate(Routines(), false, error, result, 2023, 2, 29);
  EXPECT_EQ(result.Tag, etDate);
  // The day is copied out now because the next calls overwrite result.
  const int64_t day = result.PayloadInt64();
  FnMakeTime(Routines(), false, error, result, 99, 0, 0, 0);
  EXPECT_EQ(result.Tag, etTime);
  EXPECT_EQ(result.PayloadInt64(), 0);
  FnMakeDateTime(Routines(), false, error, result, 0, 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(result.Tag, etDateTime);
  EXPECT_EQ(QlbVarToTimeStamp(result).Time, 0);
  // Unless the day changed in between.
  if (TodayPacked() == today) {
    EXPECT_EQ(day, PackedToDayNumber(today));
    EXPECT_EQ(QlbVarToTimeStamp(result).Date, today);
  }
  EXPECT_EQ(error, 0);
}

TEST(SolverDateRoutinesTest, TodayNowAndTheCurrentTimeStampReadTheClock) {
  TQlbVariant today, now, stamp;
  const int32_t before = TodayPacked();
  FnToday(today);
  FnNow(now);
  FnCurrentTimeStamp(stamp);
  // The clock is read once before and once after the three calls. If the day is still the same,
  // they all saw the same date and the comparisons below hold.
  if (TodayPacked() != before) GTEST_SKIP() << "the day changed while the test ran";
  EXPECT_EQ(today.Tag, etDate);
  EXPECT_EQ(today.PayloadInt64(), PackedToDayNumber(before));
  EXPECT_EQ(now.Tag, etTime);
  EXPECT_GE(now.PayloadInt64(), 0);
  // The current time stays below a full day, although the text routines also accept the end of the
  // day.
  EXPECT_LT(now.PayloadInt64(), kTicksPerDay);
  ASSERT_EQ(stamp.Tag, etDateTime);
  EXPECT_EQ(QlbVarToTimeStamp(stamp).Date, before);
}

// ---------------------------------------------------------------------------
// Through the interpreter.

class SolverDatesTest : public ::testing::Test, public testing::SolverSession {
 protected:
  using SolverSession::Run;
  // Full evaluation: values computed, errors reported.
  TRunOutcome Compute(std::u16string_view source) { return Run(source, kFullEvaluationMode, true); }
  // Only checked.
  TRunOutcome Check(std::u16string_view source) { return Run(source, kCheckMode); }
};

std::string Describe(const TRunOutcome& o) {
  return "error " + std::to_string(o.Error) + " (" + WideToAnsi(o.Detail) + "), " + testing::Describe(o.Value);
}

TEST_F(SolverDatesTest, FunctionsOfOneTimeStampReadDatesAndDateTimes) {
  // Literals are written day.month.year, with an underscore before the time. A plain date or a
  // plain time is accepted too, as in Hour(13:05).
  const struct {
    const char16_t* Source;
    int64_t Value;
  } cases[] = {
      {u"Day(29.2.2024)", 29},
      {u"Month(29.2.2024_13:05)", 2},
      {u"Year(31.12.9999)", 9999},
      {u"Week(31.12.2020)", 53},
      {u"WeekDayNo(7.1.2024)", 7},
      {u"Hour(29.2.2024_13:05:09.250)", 13},
      {u"Minute(29.2.2024_13:05:09.250)", 5},
      {u"Second(29.2.2024_13:05:09.250)", 9},
      {u"Millisecond(29.2.2024_13:05:09.250)", 250},
      {u"Hour(13:05)", 13},
  };
  for (const auto& c : cases) {
    const TRunOutcome o = Compute(c.Source);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(c.Source) << ": " << Describe(o);
    EXPECT_EQ(o.Value.Tag, etInteger) << WideToAnsi(c.Source);
    EXPECT_EQ(o.Value.PayloadInt64(), c.Value) << WideToAnsi(c.Source);
  }
  EXPECT_EQ(WideToAnsi(Compute(u"DateStr(7.1.2024)").Value.Text), PackedDateToText(PackDate(2024, 1, 7)));
  // DayOfWeekName takes a day number, not a packed date.
  const int64_t sunday = DayNumberOf(chr::year(2024) / 1 / 7);
  EXPECT_EQ(WideToAnsi(Compute(u"DayOfWeek(7.1.2024)").Value.Text), DayOfWeekName(static_cast<int32_t>(sunday)));
}

TEST_F(SolverDatesTest, TextsTakePrecisionTwoByDefault) {
  const TQlbTimeStamp stamp{PackDate(2024, 2, 29), ((13 * 60 + 5) * 60 + 9) * 1000 + 250};
  // The default of 2 differs from an explicit 0, which maps to 3, and 9 is capped at 4.
  EXPECT_EQ(WideToAnsi(Compute(u"TimeStr(29.2.2024_13:05:09.250)").Value.Text), MsToTimeText(stamp.Time, 2));
  EXPECT_EQ(WideToAnsi(Compute(u"TimeStr(29.2.2024_13:05:09.250, 0)").Value.Text), MsToTimeText(stamp.Time, 3));
  EXPECT_EQ(WideToAnsi(Compute(u"TimeStr(29.2.2024_13:05:09.250, 9)").Value.Text), MsToTimeText(stamp.Time, 4));
  EXPECT_EQ(WideToAnsi(Compute(u"DateTimeStr(29.2.2024_13:05:09.250)").Value.Text), TimeStampToText(stamp, 2));
  // The year 8000 packs to 4,096,033, above the largest day number, and must still count as a date
  // on its way through the interpreter.
  EXPECT_EQ(WideToAnsi(Compute(u"DateTimeStr(1.1.8000_13:05:09.250, 4)").Value.Text),
            TimeStampToText(TQlbTimeStamp{PackDate(8000, 1, 1), stamp.Time}, 4));
}

TEST_F(SolverDatesTest, DateTimeStrOfATimeHasNoDate) {
  // A Time converts to a DateTime without date: error when computing, the
  // empty text when only checking.
  const TRunOutcome computed = Compute(u"DateTimeStr(13:05)");
  EXPECT_EQ(computed.Error, kMsgInvalidParameter) << Describe(computed);
  EXPECT_EQ(computed.Detail, u"Date");
  const TRunOutcome checked = Check(u"DateTimeStr(13:05)");
  EXPECT_EQ(checked.Error, 0) << Describe(checked);
  EXPECT_EQ(checked.Value.Tag, etString);
  // The routine itself gives null for a missing date. The interpreter turns it into an empty text,
  // so the surrounding expression still sees a string.
  EXPECT_EQ(checked.Value.Text, u"");
}

TEST_F(SolverDatesTest, MakersTakeTheirDefaults) {
  // A missing month or day counts as 1, and missing time fields count as 0.
  const TRunOutcome date = Compute(u"MakeDate(2024)");
  ASSERT_EQ(date.Error, 0) << Describe(date);
  EXPECT_EQ(date.Value.Tag, etDate);
  EXPECT_EQ(date.Value.PayloadInt64(), DayNumberOf(chr::year(2024) / 1 / 1));
  const TRunOutcome time = Compute(u"MakeTime(13)");
  ASSERT_EQ(time.Error, 0) << Describe(time);
  EXPECT_EQ(time.Value.Tag, etTime);
  EXPECT_EQ(time.Value.PayloadInt64(), 13 * 3'600'000 * kTicksPerMs);
  const TRunOutcome stamp = Compute(u"MakeDateTime(2024, 2, 29, 13, 5)");
  ASSERT_EQ(stamp.Error, 0) << Describe(stamp);
  EXPECT_EQ(QlbVarToTimeStamp(stamp.Value).Date, PackDate(2024, 2, 29));
  EXPECT_EQ(QlbVarToTimeStamp(stamp.Value).Time, (13 * 60 + 5) * 60'000);
}

TEST_F(SolverDatesTest, ErrorsOnlyWhenComputing) {
  const struct {
    const char16_t* Source;
    int16_t Error;
    const char16_t* Detail;
  } cases[] = {
      {u"MakeDate(2023, 2, 29)", kMsgInvalidDate, u"2023-2-29"},
      {u"MakeTime(24)", kMsgInvalidTime, u"24:0:0.0"},
      {u"MakeDateTime(2024, 2, 30)", kMsgInvalidDate, u"2024-2-30"},
      {u"MakeDateTime(2024, 2, 29, 23, 60)", kMsgInvalidTime, u"23:60:0.0"},
      {u"DateTimeVal('no date')", kMsgInvalidDate, u"no date"},
  };
  for (const auto& c : cases) {
    const TRunOutcome computed = Compute(c.Source);
    EXPECT_EQ(computed.Error, c.Error) << WideToAnsi(c.Source) << ": " << Describe(computed);
    EXPECT_EQ(computed.Detail, c.Detail) << WideToAnsi(c.Source);
    const TRunOutcome checked = Check(c.Source);
    // A check run may leave the undetermined mark -1 in the error word, so only values above 0
    // count as errors here.
    EXPECT_LE(checked.Error, 0) << WideToAnsi(c.Source) << ": " << Describe(checked);
  }
}

TEST_F(SolverDatesTest, DateTimeValGivesTheStampOrNullWhileChecking) {
  const TRunOutcome read = Compute(u"DateTimeVal('02/29/2024 12:34:56')");
  ASSERT_EQ(read.Error, 0) << Describe(read);
  EXPECT_EQ(QlbVarToTimeStamp(read.Value).Date, PackDate(2024, 2, 29));
  // The null stays null here, in contrast to DateTimeStr, whose null becomes an empty text.
  EXPECT_EQ(Check(u"DateTimeVal('no date')").Value.Tag, etNothing);
}

TEST_F(SolverDatesTest, CombineDateTimeJoinsADateAndATime) {
  const TRunOutcome o = Compute(u"CombineDateTime(29.2.2024, 13:05)");
  ASSERT_EQ(o.Error, 0) << Describe(o);
  ASSERT_EQ(o.Value.Tag, etDateTime);
  EXPECT_EQ(QlbVarToTimeStamp(o.Value).Date, PackDate(2024, 2, 29));
  EXPECT_EQ(QlbVarToTimeStamp(o.Value).Time, (13 * 60 + 5) * 60'000);
}

// The interval is given in milliseconds, the stamp and the offset in days. 10:20 is minute 620,
// and 620 / 15 = 41.3, so its slot runs from minute 615 to 630, or 10:15 to 10:30.
TEST_F(SolverDatesTest, IntervalBoundAlignsToTheGridOfTheInterval) {
  // 29.2.2024 10:20 as a day number with fraction, a grid of 15 minutes from
  // midnight of day 0.
  const double day = static_cast<double>(DayNumberOf(chr::year(2024) / 2 / 29));
  const std::u16string stamp = AnsiToWide(std::to_string(day) + " + 620 / 1440");
  const int32_t quarter = 15 * 60'000;
  // Each bound brings its own comma, so the empty one tests the left out argument. 0 gives the
  // start of the slot at 10:15, 1 its middle at 10:22:30 and 2 its end at 10:30. The unknown value
  // 7 acts like 0.
  const struct {
    const char16_t* Bound;
    int32_t Time;
  } cases[] = {{u"", 10 * 3'600'000 + quarter}, {u", 0", 10 * 3'600'000 + quarter},
               {u", 1", 10 * 3'600'000 + quarter + quarter / 2}, {u", 2", 10 * 3'600'000 + 2 * quarter},
               {u", 7", 10 * 3'600'000 + quarter}};
  for (const auto& c : cases) {
    const TRunOutcome o = Compute(u"IntervalBound(" + stamp + u", 900000" + c.Bound + u")");
    ASSERT_EQ(o.Error, 0) << WideToAnsi(c.Bound) << ": " << Describe(o);
    EXPECT_EQ(QlbVarToTimeStamp(o.Value).Date, PackDate(2024, 2, 29));
    EXPECT_EQ(QlbVarToTimeStamp(o.Value).Time, c.Time) << WideToAnsi(c.Bound);
  }
  // An offset of 5 minutes moves the grid.
  const TRunOutcome shifted = Compute(u"IntervalBound(" + stamp + u", 900000, 0, 5 / 1440)");
  ASSERT_EQ(shifted.Error, 0) << Describe(shifted);
  // With the offset the grid lines fall at minutes 5, 20, 35 and 50 of the hour. The stamp lies
  // exactly on one, and the slot that starts there is the one that counts.
  EXPECT_EQ(QlbVarToTimeStamp(shifted.Value).Time, 10 * 3'600'000 + 20 * 60'000);
  // An interval of 0 has no grid and is reported as an invalid parameter.
  const TRunOutcome empty = Compute(u"IntervalBound(" + stamp + u", 0)");
  EXPECT_EQ(empty.Error, kMsgInvalidParameter) << Describe(empty);
}

TEST_F(SolverDatesTest, ArgumentsOfAnotherTypeAreReported) {
  const TRunOutcome wrong = Compute(u"Day('x')");
  EXPECT_EQ(wrong.Error, kMsgTypeMismatch) << Describe(wrong);
  // The detail names the type given and the type wanted. Day expects a DateTime, so plain dates
  // reach it by conversion, but a string is not converted.
  EXPECT_EQ(wrong.Detail, u"String->DateTime");
}

}  // namespace
}  // namespace qlb
