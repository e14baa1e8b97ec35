// The engine's own date and time forms, independent of the platform's
// floating date-time: the packed date, the engine day number, the time of day
// in milliseconds or 100-ns ticks, and the TQlbTimeStamp pair; conversions
// among them, fixed and styled text forms, and the parsers that read texts
// back. Called by the value record, the column layer and the script language;
// calls the conversions module (format settings) and the platform clock.
//
// Packed date (signed 32-bit): year << 9 | month << 5 | day; 0 = no date.
//   bits 0..4 day, bits 5..8 month, bits 9.. year; 9999-12-31 = 5,119,903.
// Engine day number: 0000-01-01 = day 1 under the Gregorian rule carried back
//   to year 0 (a leap year); 0001-01-01 = 367; 1899-12-30 = 693,960.
// TQlbTimeStamp (8 bytes): offset 0, 4 bytes: packed date;
//   offset 4, 4 bytes: milliseconds of the day, 0..86,399,999.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qlb {

constexpr int32_t kMsPerDay = 86'400'000;
constexpr int64_t kTicksPerMs = 10'000;
constexpr int64_t kTicksPerDay = 864'000'000'000;
// Engine day number of the platform's date-time origin, 1899-12-30.
constexpr int32_t kDateTimeOriginDay = 693'960;
// Engine day number minus the platform's time-stamp day.
constexpr int32_t kStampDateOffset = 366;

struct TQlbTimeStamp {
  int32_t Date = 0;  // packed date
  int32_t Time = 0;  // milliseconds of the day
};
static_assert(sizeof(TQlbTimeStamp) == 8);

// The platform's floating date-time: days since 1899-12-30 with the time of
// day as fraction (before the origin the fraction counts forward from the
// day, so -1.25 is 1899-12-29 06:00).
using TDateTime = double;

// The platform's time-stamp record: days since 0001-01-01 plus 1, and the
// milliseconds of the day.
struct TSysTimeStamp {
  int32_t Time = 0;
  int32_t Date = 0;
};

// ---------------------------------------------------------------------------
// Packed dates and day numbers

int32_t PackDate(int year, int month, int day);
// -1 unless 1 <= year <= 9999 and month and day are valid.
int32_t EncodePackedDate(int year, int month, int day);
// 0 gives year 0, month 1, day 0.
void DecodePackedDate(int32_t packed, int& year, int& month, int& day);
// 0 stays 0; a negative packed value is read by its magnitude.
int32_t PackedToDayNumber(int32_t packed);
int32_t DayNumberToPacked(int32_t dayNumber);

bool IsLeapYear(int year);
// Whether the day number names a day a date literal can: 0001-01-01 to
// 9999-12-31.
bool DayNumberInCalendar(int64_t dayNumber);
// Whether the packed date's year is 1 to 9999 (0, no date, is not).
bool PackedDateInCalendar(int32_t packed);
int DaysInMonth(int year, int month);
// Leap days before the year (none before year 0).
int32_t LeapDaysBefore(int year);
int32_t TodayPacked();
// The current local date and time as the platform's date-time value.
TDateTime NowDateTime();

int32_t StampDateToDayNumber(int32_t stampDate);
int32_t DayNumberToStampDate(int32_t dayNumber);

// The Thursday of the (Monday-first) week of a day number.
int32_t ThursdayOfWeek(int32_t dayNumber);
// ISO 8601 week, 0 for no date.
int IsoWeekOfPacked(int32_t packed);
// The localized long day name (format settings), cut to 10 characters.
std::string DayOfWeekName(int32_t dayNumber);

// ---------------------------------------------------------------------------
// Times of day

// -1 unless every field is in range (hours below 24).
int32_t EncodeMsOfDay(int hours, int minutes, int seconds, int milliseconds);
void DecodeMsOfDay(int32_t ms, int& hours, int& minutes, int& seconds, int& milliseconds);
// Also the ticks below one millisecond.
void DecodeTicks(int64_t ticks, int& hours, int& minutes, int& seconds, int& milliseconds,
                 int& subTicks);

int64_t MsToTicks(int64_t ms);
int64_t TicksToMs(int64_t ticks);
int64_t TicksToWholeMinutes(int64_t ticks);
double TicksToMinutes(int64_t ticks);
int64_t MinutesToTicks(double minutes);
// The local time of day in ticks.
int64_t CurrentTimeTicks();

// ---------------------------------------------------------------------------
// Time stamps

void SetTimeStamp(TQlbTimeStamp& stamp, int32_t packedDate, int32_t ms);
TQlbTimeStamp MakeTimeStamp(int32_t dayNumber, int64_t ticks);
TQlbTimeStamp TicksToTimeStamp(int64_t ticks);
// Day number with the time as fraction of the day, and back. Values that are
// not finite or far outside the calendar give the empty stamp.
TQlbTimeStamp FloatToTimeStamp(double value);
double TimeStampToFloat(const TQlbTimeStamp& stamp);
TQlbTimeStamp DateTimeToQlbTimeStamp(TDateTime value);
TDateTime QlbTimeStampToDateTime(const TQlbTimeStamp& stamp);
TSysTimeStamp TimeStampToSysStamp(const TQlbTimeStamp& stamp);
// roundToSeconds: (ms + 500) div 1000 x 1000, carrying into the next day.
TQlbTimeStamp SysStampToTimeStamp(const TSysTimeStamp& sys, bool roundToSeconds);
// The platform's locale date-time parse (format settings: date order and
// separators, time separator, AM/PM names). The empty text gives date 0,
// time 0. False, with the empty stamp, for a text that is no date-time.
bool WideToTimeStamp(std::u16string_view text, TQlbTimeStamp& stamp);

int TimeStampHour(const TQlbTimeStamp& stamp);
int TimeStampMinute(const TQlbTimeStamp& stamp);
int TimeStampSecond(const TQlbTimeStamp& stamp);
int TimeStampMillisecond(const TQlbTimeStamp& stamp);

// -1, 0 or 1 by date, then time. Raises EvrPreconditionFailed when a time
// lies outside 0..86,399,999.
int CompareTimeStamps(const TQlbTimeStamp& a, const TQlbTimeStamp& b);
TQlbTimeStamp AddMsToTimeStamp(const TQlbTimeStamp& stamp, int64_t ms);
int64_t TimeStampDiffMs(const TQlbTimeStamp& a, const TQlbTimeStamp& b);
// Aligns the stamp to the grid origin + k x interval (k rounded toward minus
// infinity): mode 1 the middle of the interval holding the stamp, mode 2 the
// next grid point, any other mode the grid point at or below. An interval
// below 1 ms raises engine error 49.
TQlbTimeStamp AlignTimeStamp(const TQlbTimeStamp& stamp, int mode, const TQlbTimeStamp& origin,
                             int64_t interval);

// ---------------------------------------------------------------------------
// Text forms

// "dd.mm.yyyy"; year 0 gives the empty text.
std::string PackedDateToFixedText(int32_t packed);
// Precision 1 "hh", 2 "hh:nn", 3 "hh:nn:ss", 4 and above "hh:nn:ss.zzz";
// below 1 the empty text. At most 20 characters.
std::string TicksToTimeText(int precision, int64_t ticks);
std::string MsToFixedTimeText(int32_t ms, int precision);
// Fixed date, "_", fixed time.
std::string TimeStampToFixedText(const TQlbTimeStamp& stamp, int precision);

// The process-wide display styles (both 3 at start-up): date style -1 system
// short date, 0 dd.mm.yyyy, 1 d.mm.yy, 2 m/d/yy, 3 yyyy-mm-dd; time style -1
// system formats, 0 hh:nn..., 1 h:nn... with a decimal comma, 2 with am/pm,
// 3 h:nn... Any other value reads as 3.
void SetDateTimeStyles(int16_t dateStyle, int16_t timeStyle);
int16_t DateStyle();
int16_t TimeStyle();
std::string GetDateFormatStr();
std::string GetTimeFormatStr(int precision);
// Styled forms; packed 0 gives the empty date text.
std::string PackedDateToText(int32_t packed);
std::string MsToTimeText(int32_t ms, int precision);
// Date and time joined by "_" when both styles are 0, else by a blank.
std::string TimeStampToText(const TQlbTimeStamp& stamp, int precision);

// Formats a date and time of day with a pattern of the platform's date-format
// language: d dd ddd dddd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz,
// am/pm a/p ampm, t tt c ddddd, "/" and ":" as the settings' separators,
// text in double or single quotes literal.
std::string FormatDateTimeText(std::string_view pattern, int32_t packedDate, int32_t ms);

// ---------------------------------------------------------------------------
// Parsers: 0 accepted, 1 refused.

// At the 1-based position: the expected separator (when not '\0') must come
// first, else 0 with the position kept; then digits while the value is below
// 10,000.
int ParseNumberAt(std::string_view text, char expectedSeparator, int& position);
// d.m.y, m/d/y or y-m-d; two-digit years below 30 are 20xx, else 19xx. The
// empty text gives 0. A refused text leaves 0.
int ParseDateText(std::string_view text, int32_t& packed);
// h[:n[:s[.zzz]]] with an optional " AM" / " PM". 24:00 is refused: a time
// of day ends at 23:59:59.999 everywhere in the engine.
int ParseTimeParts(std::string_view text, int& hours, int& minutes, int& seconds,
                   int& milliseconds);
int ParseTimeMs(std::string_view text, int32_t& ms);
int ParseTimeTicks(std::string_view text, int64_t& ticks);
// Date and time split at the first "_", else the first blank; a text with
// ":" and neither is a time on 1899-12-30. A refused text leaves the empty stamp.
int ParseDateTimeText(std::string_view text, TQlbTimeStamp& stamp);

}  // namespace qlb
