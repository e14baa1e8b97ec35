// The routines behind the date and time functions of the engine language
// (category 200, handlers in QlbBuiltins_date.cpp), which SQL's function
// nodes call as well. Dates and
// texts come from the foundation's date module.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/QlbBuiltinContext.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

namespace {

// Packed dates of 1 January of year 1 and 31 December 9999.
constexpr int32_t kFirstPackedDate = (1 << 9) | (1 << 5) | 1;
// A packed date holds the year from bit 9 up, the month in bits 5 to 8 and the day in bits 0 to 4,
// so 31 December 9999 is 9999 * 512 + 12 * 32 + 31 = 5119903. With the year on top, packed dates
// compare as plain integers in calendar order, which the range check in FnDateTimeStr relies on.
constexpr int32_t kLastPackedDate = (9999 << 9) | (12 << 5) | 31;

// The error word keeps the first error a run met.
void SetRoutineError(TQlbRoutineHost& host, int16_t& error, int16_t code, std::u16string_view detail) {
  // Number and text stay together: when an error is already pending, neither the word nor the
  // host's text is replaced.
  if (error > 0) return;
  error = code;
  host.SetErrorText(detail);
}

std::u16string Decimal(int64_t value) { return AnsiToWide(std::to_string(value)); }

// A field beyond the range of int is never valid; it must not wrap into it.
int FieldOrInvalid(int64_t value) {
  // A plain cast could turn 4294967301 (2^32 + 5) into 5, a believable day. -1 works as the marker
  // because the encoders below refuse negative fields.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(value);
}

// Returns the packed date, or a negative value that callers take as invalid. A field that is
// negative or out of int range is refused here, before the foundation's encoder sees it.
int32_t EncodeDateFields(int64_t year, int64_t month, int64_t day) {
  const int y = FieldOrInvalid(year);
  const int m = FieldOrInvalid(month);
  const int d = FieldOrInvalid(day);
  if (y < 0 || m < 0 || d < 0) return -1;
  return EncodePackedDate(y, m, d);
}

int32_t EncodeTimeFields(int64_t hour, int64_t minute, int64_t second, int64_t millisecond) {
  const int h = FieldOrInvalid(hour);
  const int n = FieldOrInvalid(minute);
  const int s = FieldOrInvalid(second);
  const int ms = FieldOrInvalid(millisecond);
  if (h < 0 || n < 0 || s < 0 || ms < 0) return -1;
  return EncodeMsOfDay(h, n, s, ms);
}

// Builds the error detail from the arguments as given, without padding or narrowing, so 2023, 2,
// 30 reads "2023-2-30" and an oversized number stays recognisable.
std::u16string DateDetail(int64_t year, int64_t month, int64_t day) {
  return Decimal(year) + u"-" + Decimal(month) + u"-" + Decimal(day);
}

std::u16string TimeDetail(int64_t hour, int64_t minute, int64_t second, int64_t millisecond) {
  return Decimal(hour) + u":" + Decimal(minute) + u":" + Decimal(second) + u"." + Decimal(millisecond);
}

// Both ends are inclusive: a Time equal to kMsPerDay still passes.
bool TimeOfDayValid(const TQlbTimeStamp& value) { return value.Time >= 0 && value.Time <= kMsPerDay; }

}  // namespace

// ---------------------------------------------------------------------------
// The routines.

int64_t FnDay(const TQlbTimeStamp& stamp) {
  int year, month, day;
  DecodePackedDate(stamp.Date, year, month, day);
  return day;
}

int64_t FnMonth(const TQlbTimeStamp& stamp) {
  int year, month, day;
  DecodePackedDate(stamp.Date, year, month, day);
  return month;
}

int64_t FnYear(const TQlbTimeStamp& stamp) {
  int year, month, day;
  DecodePackedDate(stamp.Date, year, month, day);
  return year;
}

int64_t FnHour(const TQlbTimeStamp& stamp) { return TimeStampHour(stamp); }
int64_t FnMinute(const TQlbTimeStamp& stamp) { return TimeStampMinute(stamp); }
int64_t FnSecond(const TQlbTimeStamp& stamp) { return TimeStampSecond(stamp); }
int64_t FnMillisecond(const TQlbTimeStamp& stamp) { return TimeStampMillisecond(stamp); }
int64_t FnWeek(const TQlbTimeStamp& stamp) { return IsoWeekOfPacked(stamp.Date); }

int64_t FnWeekDayNo(const TQlbTimeStamp& stamp) {
  // The remainder moves the day number into 1 to 7: day number 2 gives 6 % 7 + 1 = 7, and 3 gives
  // 7 % 7 + 1 = 1. Widening first keeps the addition from overflowing.
  return (int64_t{PackedToDayNumber(stamp.Date)} + 4) % 7 + 1;
}

std::u16string FnDateStr(const TQlbTimeStamp& stamp) {
  return AnsiToWide(PackedDateToText(stamp.Date));
}

std::u16string FnDayOfWeek(const TQlbTimeStamp& stamp) {
  return AnsiToWide(DayOfWeekName(PackedToDayNumber(stamp.Date)));
}

// Maps the script's precision to the 2 to 4 that the text routines are given. 0 selects the
// default of 3, 1 and negative values become 2, and 5 or more becomes 4. Zero must be tested
// first, or the next test would turn it into 2.
int TimeTextPrecision(int64_t precision) {
  if (precision == 0) return 3;
  if (precision <= 1) return 2;
  if (precision >= 5) return 4;
  return static_cast<int>(precision);
}

void FnTimeStr(TQlbRoutineHost& host, const TQlbTimeStamp& value, int64_t precision, bool executing,
               int16_t& error, TQlbVariant& result) {
  // The result becomes null whether or not the code is executing; the error is raised only when it
  // is.
  if (!TimeOfDayValid(value)) {
    QlbVarSetNull(result);
    if (executing) SetRoutineError(host, error, kMsgInvalidParameter, u"Time");
    return;
  }
  QlbVarSetString(result, AnsiToWide(MsToTimeText(value.Time, TimeTextPrecision(precision))), false);
}

void FnDateTimeStr(TQlbRoutineHost& host, const TQlbTimeStamp& value, int64_t precision,
                   bool executing, int16_t& error, TQlbVariant& result) {
  // Stays empty while both parts are valid. Time is tested first, so it is the part named when
  // both are bad.
  std::u16string_view bad;
  if (!TimeOfDayValid(value)) {
    bad = u"Time";
  } else if (value.Date < kFirstPackedDate || value.Date > kLastPackedDate) {
    bad = u"Date";
  }
  if (!bad.empty()) {
    QlbVarSetNull(result);
    if (executing) SetRoutineError(host, error, kMsgInvalidParameter, bad);
    return;
  }
  QlbVarSetString(result, AnsiToWide(TimeStampToText(value, TimeTextPrecision(precision))), false);
}

void FnDateTimeVal(TQlbRoutineHost& host, std::u16string_view text, bool executing, int16_t& error,
                   TQlbVariant& result) {
  TQlbTimeStamp stamp;
  if (!WideToTimeStamp(text, stamp)) {
    QlbVarSetNull(result);
    // The rejected text itself becomes the error detail.
    if (executing) SetRoutineError(host, error, kMsgInvalidDate, text);
    return;
  }
  QlbVarSetDateTime(result, stamp);
}

void FnMakeDate(TQlbRoutineHost& host, bool executing, int16_t& error, TQlbVariant& result,
                int64_t year, int64_t month, int64_t day) {
  // When not executing, the arguments are ignored and today's date stands in, so the result still
  // has the date type.
  if (!executing) {
    QlbVarSetDate(result, PackedToDayNumber(TodayPacked()));
    return;
  }
  const int32_t packed = EncodeDateFields(year, month, day);
  // On invalid fields only the error is recorded; this routine does not write the result.
  if (packed < 0) {
    SetRoutineError(host, error, kMsgInvalidDate, DateDetail(year, month, day));
    return;
  }
  QlbVarSetDate(result, PackedToDayNumber(packed));
}

void FnMakeTime(TQlbRoutineHost& host, bool executing, int16_t& error, TQlbVariant& result,
                int64_t hour, int64_t minute, int64_t second, int64_t millisecond) {
  if (!executing) {
    QlbVarSetTime(result, 0);
    return;
  }
  const int32_t ms = EncodeTimeFields(hour, minute, second, millisecond);
  if (ms < 0) {
    SetRoutineError(host, error, kMsgInvalidTime, TimeDetail(hour, minute, second, millisecond));
    return;
  }
  // Time variants hold ticks, while the encoder returns milliseconds, hence the conversion.
  QlbVarSetTime(result, MsToTicks(ms));
}

void FnMakeDateTime(TQlbRoutineHost& host, bool executing, int16_t& error, TQlbVariant& result,
                    int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                    int64_t second, int64_t millisecond) {
  if (!executing) {
    QlbVarSetDateTime(result, TQlbTimeStamp{TodayPacked(), 0});
    return;
  }
  // The date is encoded before the time, so a call with both parts wrong reports the date.
  const int32_t packed = EncodeDateFields(year, month, day);
  if (packed < 0) {
    SetRoutineError(host, error, kMsgInvalidDate, DateDetail(year, month, day));
    return;
  }
  const int32_t ms = EncodeTimeFields(hour, minute, second, millisecond);
  if (ms < 0) {
    SetRoutineError(host, error, kMsgInvalidTime, TimeDetail(hour, minute, second, millisecond));
    return;
  }
  // A timestamp keeps the packed date and the milliseconds as they are, unlike the separate date
  // and time variants, which take a day number and ticks.
  QlbVarSetDateTime(result, TQlbTimeStamp{packed, ms});
}

void FnToday(TQlbVariant& result) { QlbVarSetDate(result, PackedToDayNumber(TodayPacked())); }

void FnNow(TQlbVariant& result) { QlbVarSetTime(result, CurrentTimeTicks()); }

void FnCurrentTimeStamp(TQlbVariant& result) {
  QlbVarSetDateTime(result, MakeTimeStamp(PackedToDayNumber(TodayPacked()), CurrentTimeTicks()));
}

}  // namespace qlb
