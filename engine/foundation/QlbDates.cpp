/*
 * Converts dates and times between packed dates, day numbers, ticks, milliseconds of the day,
 * floating date-times and text. Day numbers are the hub: date arithmetic, weekdays, week numbers
 * and stamp conversions turn a packed date into a day number, work on that and pack the result
 * again. Pattern output runs through one formatter, driven by a caller's pattern or by two
 * process-wide style settings, while the fixed text forms ignore both. Input has two routes, a
 * locale scanner for wide text and position-based parsers for the engine's own forms. Packed date
 * 0 stands for no date, and the encoders answer -1 for a bad field.
 */
#include "foundation/QlbDates.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "platform/PlatformTime.h"

namespace qlb {
namespace {

constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// The 13th entry serves PackedToDayNumber, which clamps a damaged month to 13 and then reads index
// 12, the whole year.
constexpr int kDaysBeforeMonth[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr int16_t kDefaultStyle = 3;
constexpr int kMaxTimeText = 20;
// Large enough for any engine day number (9999-12-31 is 3,652,426), small
// enough that every conversion stays in 64-bit range.
constexpr double kMaxDayMagnitude = 1e9;

// Both styles are stored as given, even out of range; EffectiveStyle maps them when a pattern is
// built. They are separate relaxed atomics, so a reader running alongside SetDateTimeStyles may
// see the new date style with the old time style.
std::atomic<int16_t> gDateStyle{kDefaultStyle};
std::atomic<int16_t> gTimeStyle{kDefaultStyle};

// Rounds towards minus infinity where C++ division truncates towards zero: -1 / 7 is 0, but here
// it gives -1. Arithmetic on times before an origin or before midnight depends on this. b must not
// be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// With a positive b the result lies in 0 to b - 1 for negative a too: FloorMod(-1, 7) is 6. Paired
// with FloorDiv it keeps a == quotient * b + remainder.
int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Counts the leap years from year 0 up to the year before; the + 1 is year 0 itself. For 2024, y
// is 2023 and the result is 505 + 1 - 20 + 5 = 491.
int64_t LeapDaysBefore64(int64_t year) {
  if (year < 1) return 0;
  const int64_t y = year - 1;
  return y / 4 + 1 - y / 100 + y / 400;
}

bool IsLeap64(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The day takes bits 0 to 4, the month bits 5 to 8 and the year the bits above, so valid packed
// dates compare in calendar order. 2024-02-29 is 1,036,288 + 64 + 29 = 1,036,381. Fields are not
// range-checked here; one that is too large spills into its neighbour.
int32_t PackFields(int64_t year, int64_t month, int64_t day) {
  // Unsigned arithmetic: a year beyond the 23 bits of the form wraps instead
  // of overflowing.
  return static_cast<int32_t>((static_cast<uint32_t>(year) << 9) |
                              (static_cast<uint32_t>(month) << 5) | static_cast<uint32_t>(day));
}

// The first guess n / 365 ignores leap days, so it can be too late but not too early, and the loop
// steps back until the day of the year is at least 1. Day 739,311 guesses 2025 with rest 186 - 492
// = -306; one step back gives 2024 and rest 60, which is 29 February after January's 31 days.
int32_t DayNumberToPacked64(int64_t dayNumber) {
  if (dayNumber == 0) return 0;
  // The sign is dropped, so -367 packs like 367. StampFromDayAndFraction keeps days below 1 away
  // from here for that reason.
  const int64_t n = dayNumber < 0 ? -dayNumber : dayNumber;
  int64_t year = n / 365;
  int64_t rest = n % 365 - LeapDaysBefore64(year);
  while (rest < 1) {
    --year;
    rest += IsLeap64(year) ? 366 : 365;
  }
  int month = 1;
  // December is not measured: whatever is left after November belongs to it.
  for (; month < 12; ++month) {
    const int length = kMonthDays[month - 1] + (month == 2 && IsLeap64(year) ? 1 : 0);
    if (rest <= length) break;
    rest -= length;
  }
  return PackFields(year, month, rest);
}

// Pads but does not cut: 5 at width 4 gives "0005", while 12345 keeps its five digits. Meant for
// values of 0 and up, as zeros would go in front of a minus sign.
std::string PadNumber(int64_t v, size_t width) {
  std::string s = std::to_string(v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

// Precision counts the fields shown: 45,296,789 ms gives "12" at 1, "12:34" at 2 and
// "12:34:56.789" at 4 or more. Below 1 the text is empty.
std::string FixedTime(int64_t ms, int precision) {
  if (precision < 1) return std::string();
  const int64_t h = ms / 3'600'000, n = ms / 60'000 % 60, s = ms / 1000 % 60, z = ms % 1000;
  std::string text = TwoDigits(h);
  if (precision >= 2) text += ":" + TwoDigits(n);
  if (precision >= 3) text += ":" + TwoDigits(s);
  if (precision >= 4) text += "." + PadNumber(z, 3);
  if (text.size() > kMaxTimeText) text.resize(kMaxTimeText);
  return text;
}

// Style -1 selects the patterns of the format settings, 0 to 3 the built-in ones; other values
// fall back to the default.
int16_t EffectiveStyle(int16_t style) { return style >= -1 && style <= 3 ? style : kDefaultStyle; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `at` must not exceed text.size(), or the unsigned subtraction wraps and the loop reads past the
// end. An empty word matches everywhere.
bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (LowerAscii(text[at + i]) != LowerAscii(word[i])) return false;
  }
  return true;
}

// Fields a pattern can show.
struct DateTimeParts {
  // Month stays 0 when there is no date; FormatPattern tests for that before it indexes the month
  // names with Month - 1.
  int Year = 0, Month = 0, Day = 0, DayOfWeek = 0;  // DayOfWeek: 0 = Sunday
  int64_t Hour = 0, Minute = 0, Second = 0, Milli = 0;
};

// Run over the whole pattern before formatting starts, because the marker normally stands after
// the hour it changes. Quoted text is skipped, and an unclosed quote makes the rest literal, so
// nothing after it can count.
bool PatternHasAmPm(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '"' || c == '\'') {
      const size_t close = pattern.find(c, i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (StartsWithNoCase(pattern, i, "am/pm") || StartsWithNoCase(pattern, i, "a/p") ||
               StartsWithNoCase(pattern, i, "ampm")) {
      return true;
    }
  }
  return false;
}

// Walks the pattern one run of equal letters at a time, ignoring case, and appends to `out`. The
// tokens t, c and a run of five or more d insert patterns from the settings by recursion. Each
// level decides between 12 and 24 hours from its own pattern, not from the one that called it.
void FormatPattern(std::string_view pattern, const DateTimeParts& p, const TQlbFormatSettings& fs,
                   int depth, std::string& out) {
  if (depth > 2) return;  // settings patterns that refer to each other
  const bool twelveHour = PatternHasAmPm(pattern);
  bool afterHour = false;  // "m" right after an hour token means minutes
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    const char lc = LowerAscii(c);
    if (c == '"' || c == '\'') {
      size_t close = pattern.find(c, i + 1);
      // An unclosed quote takes the rest of the pattern as literal text; the min below then keeps
      // i from passing the end.
      if (close == std::string_view::npos) close = pattern.size();
      out.append(pattern.substr(i + 1, close - i - 1));
      i = std::min(close + 1, pattern.size());
      continue;
    }
    size_t run = 1;
    while (i + run < pattern.size() && LowerAscii(pattern[i + run]) == lc) ++run;
    bool isHour = false;
    switch (lc) {
      case 'd':
        if (run == 1) out += std::to_string(p.Day);
        else if (run == 2) out += TwoDigits(p.Day);
        else if (run == 3) out += fs.ShortDayNames[p.DayOfWeek];
        else if (run == 4) out += fs.LongDayNames[p.DayOfWeek];
        else FormatPattern(fs.ShortDateFormat, p, fs, depth + 1, out);
        break;
      case 'm':
        // "h:mm" shows minutes and "yyyy-mm" a month. Three or more letters mean a month name even
        // after an hour.
        if (afterHour && run <= 2) {
          out += run == 1 ? std::to_string(p.Minute) : TwoDigits(p.Minute);
        } else if (run == 1) {
          out += std::to_string(p.Month);
        } else if (run == 2) {
          out += TwoDigits(p.Month);
        } else if (p.Month >= 1 && p.Month <= 12) {
          out += run == 3 ? fs.ShortMonthNames[p.Month - 1] : fs.LongMonthNames[p.Month - 1];
        }
        break;
      case 'y':
        out += run <= 2 ? TwoDigits(p.Year % 100) : PadNumber(p.Year, 4);
        break;
      case 'h': {
        int64_t h = p.Hour;
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        if (twelveHour) {
          h %= 12;
          if (h == 0) h = 12;
        }
        out += run == 1 ? std::to_string(h) : TwoDigits(h);
        isHour = true;
        break;
      }
      case 'n':
        out += run == 1 ? std::to_string(p.Minute) : TwoDigits(p.Minute);
        break;
      case 's':
        out += run == 1 ? std::to_string(p.Second) : TwoDigits(p.Second);
        break;
      case 'z':
        out += run == 1 ? std::to_string(p.Milli) : PadNumber(p.Milli, 3);
        break;
      case 't':
        FormatPattern(run == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, p, fs, depth + 1, out);
        // At most two letters are used up, so "ttt" writes the long time and then the short one.
        run = std::min<size_t>(run, 2);
        break;
      case 'c':
        FormatPattern(fs.ShortDateFormat, p, fs, depth + 1, out);
        out += ' ';
        FormatPattern(fs.LongTimeFormat, p, fs, depth + 1, out);
        run = 1;
        break;
      case 'a': {
        const bool pm = p.Hour >= 12;
        if (StartsWithNoCase(pattern, i, "am/pm")) {
          out.append(pattern.substr(pm ? i + 3 : i, 2));  // in the pattern's letter case
          run = 5;
        } else if (StartsWithNoCase(pattern, i, "a/p")) {
          out += pattern[pm ? i + 2 : i];
          run = 3;
        } else if (StartsWithNoCase(pattern, i, "ampm")) {
          // Here the settings' own strings are written, unlike the two forms above, which copy
          // letters from the pattern.
          out += pm ? fs.TimePmString : fs.TimeAmString;
          run = 4;
        } else {
          out += c;
          run = 1;
        }
        break;
      }
      case '/':
        out += fs.DateSeparator;
        run = 1;
        break;
      case ':':
        out += fs.TimeSeparator;
        run = 1;
        break;
      default:
        out += c;
        run = 1;
        break;
    }
    // Quoted text keeps the flag too, since its branch continues before reaching this line; that
    // is how h":"mm still shows minutes. Any other letter token clears it.
    if (lc >= 'a' && lc <= 'z') afterHour = isHour;  // separators keep the flag
    i += run;
  }
}

DateTimeParts PartsOf(int32_t packedDate, int64_t ms) {
  DateTimeParts p;
  if (packedDate != 0) {
    DecodePackedDate(packedDate, p.Year, p.Month, p.Day);
    // Adding 5 puts Sunday at 0: 2024-02-29 is day 739,311, and 739,316 mod 7 is 4, a Thursday.
    p.DayOfWeek = static_cast<int>(FloorMod(PackedToDayNumber(packedDate) + 5, 7));
  }
  p.Hour = ms / 3'600'000;
  p.Minute = ms / 60'000 % 60;
  p.Second = ms / 1000 % 60;
  p.Milli = ms % 1000;
  return p;
}

// Digits at a 1-based position after an optional expected separator; the
// number of digits read goes to `digits`.
int ReadNumber(std::string_view text, char expectedSeparator, int& position, int& digits) {
  // Callers must test `digits`, not the value, to tell a missing number from a real 0. When the
  // expected separator is absent, both are 0 and the position has not moved.
  digits = 0;
  const auto at = [&](int pos) { return pos >= 1 && pos <= static_cast<int>(text.size()) ? text[pos - 1] : '\0'; };
  if (expectedSeparator != '\0') {
    if (at(position) != expectedSeparator) return 0;
    ++position;
  }
  int value = 0;
  // Reading stops once the value has reached 10,000, so it stays below 100,000 and cannot
  // overflow. Leading zeros do not use up this limit. Digits left over remain at `position` for
  // the caller to refuse.
  while (value < 10'000 && at(position) >= '0' && at(position) <= '9') {
    value = value * 10 + (at(position) - '0');
    ++position;
    ++digits;
  }
  return value;
}

// The digits as typed decide, not the value: "29" becomes 2029 and "30" becomes 1930, but "0029"
// stays year 29.
int ApplyCenturyRule(int year, int digits) {
  if (digits < 3) {
    if (year < 30) return year + 2000;
    if (year < 100) return year + 1900;
  }
  return year;
}

int32_t PackedFromDayNumberChecked(int64_t dayNumber) {
  return DayNumberToPacked64(dayNumber);
}

// A date-time as the platform's floating value into a stamp; whole is the
// day part (already floor or trunc as the form requires), frac in 0..1.
TQlbTimeStamp StampFromDayAndFraction(int64_t dayNumber, double frac) {
  // A fraction just under 1 can round to a full day: 0.99999999999 gives 86,400,000 ms, which the
  // next test turns into time 0 of the following day.
  int64_t ms = static_cast<int64_t>(std::nearbyint(frac * kMsPerDay));
  if (ms >= kMsPerDay) {  // rounding up to midnight belongs to the next day
    ms -= kMsPerDay;
    ++dayNumber;
  }
  TQlbTimeStamp stamp;
  // Days below 1 become "no date", but the time of day is kept.
  stamp.Date = dayNumber >= 1 ? PackedFromDayNumberChecked(dayNumber) : 0;
  stamp.Time = static_cast<int32_t>(ms);
  return stamp;
}

// The locale parser of WideToTimeStamp on ANSI text.
struct Scanner {
  // A view, so the scanned string must outlive the scanner. Pos stays at or below Text.size(),
  // which StartsWithNoCase relies on.
  std::string_view Text;
  size_t Pos = 0;

  void SkipBlanks() { SkipSpaces(Text, Pos); }
  bool AtEnd() const { return Pos >= Text.size(); }
  // '\0' is refused, so a separator set to that value matches nothing, not even a zero byte in the
  // text.
  bool Take(char c) {
    if (c != '\0' && Pos < Text.size() && Text[Pos] == c) {
      ++Pos;
      return true;
    }
    return false;
  }
  // Up to 9 digits; false without any.
  bool Number(int& value, int& digits) {
    value = 0;
    digits = 0;
    // Nine digits fit a 32-bit int; a tenth stays in the text for the caller to deal with.
    while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9' && digits < 9) {
      value = value * 10 + (Text[Pos++] - '0');
      ++digits;
    }
    return digits > 0;
  }
  bool TakeWordNoCase(std::string_view word) {
    // An empty word would match without using up any text, and an empty AM string in the settings
    // would then mark every time as morning.
    if (word.empty() || !StartsWithNoCase(Text, Pos, word)) return false;
    Pos += word.size();
    return true;
  }
};

// Reads two or three numbers joined by the locale's separator. On failure the scanner may have
// moved and `packed` may hold -1, so the caller has to drop both.
bool ScanLocaleDate(Scanner& s, const TQlbFormatSettings& fs, int32_t& packed) {
  int values[3], digits[3];
  int count = 0;
  if (!s.Number(values[0], digits[0])) return false;
  count = 1;
  while (count < 3 && s.Take(fs.DateSeparator)) {
    if (!s.Number(values[count], digits[count])) return false;
    ++count;
  }
  if (count < 2) return false;
  // With two numbers the current year is filled in; the preset of 4 digits keeps the century rule
  // from altering it.
  int year, month, day, yearDigits = 4;
  if (count == 2) {
    year = platform::NowLocal().Year;
    // Without a year, only day-first locales read the day first; year-first locales read month and
    // day, like month-first ones.
    if (fs.DateOrder == TQlbDateOrder::DayMonthYear) {
      day = values[0];
      month = values[1];
    } else {
      month = values[0];
      day = values[1];
    }
  } else {
    switch (fs.DateOrder) {
      case TQlbDateOrder::DayMonthYear:
        day = values[0], month = values[1], year = values[2], yearDigits = digits[2];
        break;
      case TQlbDateOrder::MonthDayYear:
        month = values[0], day = values[1], year = values[2], yearDigits = digits[2];
        break;
      default:
        year = values[0], month = values[1], day = values[2], yearDigits = digits[0];
        break;
    }
  }
  packed = EncodePackedDate(ApplyCenturyRule(year, yearDigits), month, day);
  return packed != -1;
}

// Minutes, seconds and milliseconds are optional, each needing the one before. The last number is
// a count of milliseconds, not a decimal fraction: ".5" is 5 ms, not 500.
bool ScanLocaleTime(Scanner& s, const TQlbFormatSettings& fs, int32_t& ms) {
  int h = 0, n = 0, sec = 0, z = 0, digits = 0;
  if (!s.Number(h, digits)) return false;
  if (s.Take(fs.TimeSeparator)) {
    if (!s.Number(n, digits)) return false;
    if (s.Take(fs.TimeSeparator)) {
      if (!s.Number(sec, digits)) return false;
      if (s.Take(fs.DecimalSeparator) || s.Take('.')) {
        if (!s.Number(z, digits) || digits > 3) return false;
      }
    }
  }
  s.SkipBlanks();
  int half = 0;  // 1 am, 2 pm
  if (s.TakeWordNoCase(fs.TimeAmString) || s.TakeWordNoCase("AM")) half = 1;
  else if (s.TakeWordNoCase(fs.TimePmString) || s.TakeWordNoCase("PM")) half = 2;
  if (half != 0) {
    if (h < 1 || h > 12) return false;
    // 12 becomes 0 before the afternoon's 12 is added, so 12 am gives 0, 12 pm gives 12 and 7 pm
    // gives 19.
    if (h == 12) h = 0;
    if (half == 2) h += 12;
  }
  ms = EncodeMsOfDay(h, n, sec, z);
  return ms != -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Packed dates and day numbers

int32_t PackDate(int year, int month, int day) { return PackFields(year, month, day); }

// The checked counterpart of PackDate: -1 for anything that is not a real day in years 1 to 9999,
// such as 2023-02-29.
int32_t EncodePackedDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return -1;
  return PackDate(year, month, day);
}

// No date decodes as year 0, month 1, day 0, so callers recognise it by the year and the month
// remains a usable index.
void DecodePackedDate(int32_t packed, int& year, int& month, int& day) {
  if (packed == 0) {
    year = 0;
    month = 1;
    day = 0;
    return;
  }
  const uint32_t u = static_cast<uint32_t>(packed);
  year = static_cast<int>(u >> 9);
  month = static_cast<int>((u >> 5) & 15);
  day = static_cast<int>(u & 31);
}

// The inverse of DayNumberToPacked for valid dates. 2024-02-29 is 491 leap days + 738,760 + 29 +
// 31 for January = 739,311. 0001-01-01 is 367, because year 0 counts as a leap year of 366 days.
int32_t PackedToDayNumber(int32_t packed) {
  if (packed == 0) return 0;
  const uint32_t u = packed < 0 ? 0u - static_cast<uint32_t>(packed) : static_cast<uint32_t>(packed);
  const int64_t year = u >> 9;
  // A month beyond 12 (from damaged data) counts the whole year.
  const int month = std::min<int>((u >> 5) & 15, 13);
  const int64_t day = u & 31;
  int64_t days = LeapDaysBefore64(year) + 365 * year + day;
  if (month >= 2) {
    days += kDaysBeforeMonth[month - 1];
    // The year's own leap day counts from March on; in February it is already part of the day
    // field.
    if (month >= 3 && IsLeap64(year)) ++days;
  }
  return static_cast<int32_t>(days);
}

int32_t DayNumberToPacked(int32_t dayNumber) { return DayNumberToPacked64(dayNumber); }

bool IsLeapYear(int year) { return IsLeap64(year); }

bool DayNumberInCalendar(int64_t dayNumber) {
  static const int32_t first = PackedToDayNumber(EncodePackedDate(1, 1, 1));
  static const int32_t last = PackedToDayNumber(EncodePackedDate(9999, 12, 31));
  return dayNumber >= first && dayNumber <= last;
}

// Tests the sign and the year only. Month and day are not looked at, so true does not prove that
// the day exists.
bool PackedDateInCalendar(int32_t packed) {
  int year = 0;
  int month = 0;
  int day = 0;
  DecodePackedDate(packed, year, month, day);
  return packed > 0 && year >= 1 && year <= 9999;
}

// A month out of range gives 0, which makes every day fail a `day > DaysInMonth` test and keeps
// the table index valid.
int DaysInMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  return kMonthDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

int32_t LeapDaysBefore(int year) { return static_cast<int32_t>(LeapDaysBefore64(year)); }

int32_t TodayPacked() {
  const platform::LocalTime now = platform::NowLocal();
  return PackDate(now.Year, now.Month, now.Day);
}

TDateTime NowDateTime() {
  const platform::LocalTime now = platform::NowLocal();
  const int32_t day = PackedToDayNumber(PackDate(now.Year, now.Month, now.Day)) - kDateTimeOriginDay;
  const double ms = ((now.Hour * 60.0 + now.Minute) * 60.0 + now.Second) * 1000.0 + now.Milli;
  return day + ms / kMsPerDay;
}

int32_t StampDateToDayNumber(int32_t stampDate) { return stampDate + kStampDateOffset; }

// The lower bound of 1 means that day 0, no date, comes out as stamp date 1, so
// StampDateToDayNumber does not bring it back.
int32_t DayNumberToStampDate(int32_t dayNumber) {
  return std::max(dayNumber - kStampDateOffset, 1);
}

int32_t ThursdayOfWeek(int32_t dayNumber) {
  // The FloorMod term counts days since Monday, 0 to 6, so the result is the Thursday of the same
  // Monday-to-Sunday week. Sunday, day 739,314, has 6 and gives 739,311.
  return static_cast<int32_t>(dayNumber + 3 - FloorMod(int64_t{dayNumber} + 4, 7));
}

// A week belongs to the year that holds its Thursday, and 4 January always lies in week 1. For
// 2021-01-01 the Thursday is 2020-12-31, the first Thursday of 2020 is 2 January, and 364 / 7 + 1
// gives week 53.
int IsoWeekOfPacked(int32_t packed) {
  if (packed == 0) return 0;
  const int32_t thursday = ThursdayOfWeek(PackedToDayNumber(packed));
  int year, month, day;
  DecodePackedDate(DayNumberToPacked(thursday), year, month, day);
  const int32_t firstThursday = ThursdayOfWeek(PackedToDayNumber(PackDate(year, 1, 4)));
  return (thursday - firstThursday) / 7 + 1;
}

std::string DayOfWeekName(int32_t dayNumber) {
  std::string name = FormatSettings().LongDayNames[FloorMod(int64_t{dayNumber} + 5, 7)];
  if (name.size() > 10) name.resize(10);
  return name;
}

// ---------------------------------------------------------------------------
// Times of day

int32_t EncodeMsOfDay(int hours, int minutes, int seconds, int milliseconds) {
  if (hours < 0 || hours >= 24 || minutes < 0 || minutes >= 60 || seconds < 0 || seconds >= 60 ||
      milliseconds < 0 || milliseconds >= 1000)
    return -1;
  return ((hours * 60 + minutes) * 60 + seconds) * 1000 + milliseconds;
}

void DecodeMsOfDay(int32_t ms, int& hours, int& minutes, int& seconds, int& milliseconds) {
  hours = ms / 3'600'000;
  minutes = ms / 60'000 % 60;
  seconds = ms / 1000 % 60;
  milliseconds = ms % 1000;
}

void DecodeTicks(int64_t ticks, int& hours, int& minutes, int& seconds, int& milliseconds,
                 int& subTicks) {
  const int64_t ms = ticks / kTicksPerMs;
  hours = static_cast<int>(ms / 3'600'000);
  minutes = static_cast<int>(ms / 60'000 % 60);
  seconds = static_cast<int>(ms / 1000 % 60);
  milliseconds = static_cast<int>(ms % 1000);
  subTicks = static_cast<int>(ticks % kTicksPerMs);
}

int64_t MsToTicks(int64_t ms) { return ms * kTicksPerMs; }
int64_t TicksToMs(int64_t ticks) { return ticks / kTicksPerMs; }
int64_t TicksToWholeMinutes(int64_t ticks) { return ticks / kTicksPerMs / 60'000; }
// 600,000,000 ticks make a minute. For 90 seconds this gives 1.5, where TicksToWholeMinutes gives
// 1.
double TicksToMinutes(int64_t ticks) { return static_cast<double>(ticks) / 600'000'000.0; }
int64_t MinutesToTicks(double minutes) { return FloatToInt64Clamped(minutes * 600'000'000.0); }

int64_t CurrentTimeTicks() {
  const platform::LocalTime now = platform::NowLocal();
  const int64_t ms = ((int64_t{now.Hour} * 60 + now.Minute) * 60 + now.Second) * 1000 + now.Milli;
  return ms * kTicksPerMs;
}

// ---------------------------------------------------------------------------
// Time stamps

void SetTimeStamp(TQlbTimeStamp& stamp, int32_t packedDate, int32_t ms) {
  stamp.Date = packedDate;
  stamp.Time = ms;
}

TQlbTimeStamp MakeTimeStamp(int32_t dayNumber, int64_t ticks) {
  return TQlbTimeStamp{DayNumberToPacked(dayNumber), static_cast<int32_t>(ticks / kTicksPerMs)};
}

TQlbTimeStamp TicksToTimeStamp(int64_t ticks) {
  return TQlbTimeStamp{0, static_cast<int32_t>(ticks / kTicksPerMs)};
}

TQlbTimeStamp FloatToTimeStamp(double value) {
  // Written as a negated "less than" so that NaN, for which every comparison is false, is caught
  // too. It also keeps the cast to int64_t in range.
  if (!(std::fabs(value) < kMaxDayMagnitude)) return TQlbTimeStamp{};
  // floor keeps the time of day within the day also below day 0.
  const double whole = std::floor(value);
  return StampFromDayAndFraction(static_cast<int64_t>(whole), value - whole);
}

double TimeStampToFloat(const TQlbTimeStamp& stamp) {
  return PackedToDayNumber(stamp.Date) + static_cast<double>(stamp.Time) / kMsPerDay;
}

// Below zero the fraction is still a time counted forwards within its day, so trunc and fabs are
// needed instead of floor: -1.25 is 06:00 on the day before the origin, not 18:00 two days before.
TQlbTimeStamp DateTimeToQlbTimeStamp(TDateTime value) {
  if (!(std::fabs(value) < kMaxDayMagnitude)) return TQlbTimeStamp{};
  const double whole = std::trunc(value);
  return StampFromDayAndFraction(kDateTimeOriginDay + static_cast<int64_t>(whole),
                                 std::fabs(value - whole));
}

TDateTime QlbTimeStampToDateTime(const TQlbTimeStamp& stamp) {
  const double time = static_cast<double>(stamp.Time) / kMsPerDay;
  if (stamp.Date < 1) return time;
  const double day = PackedToDayNumber(stamp.Date) - kDateTimeOriginDay;
  // Mirrors DateTimeToQlbTimeStamp: before the origin the time is subtracted, so one day earlier
  // at 06:00 gives -1.25.
  return day >= 0 ? day + time : day - time;
}

TSysTimeStamp TimeStampToSysStamp(const TQlbTimeStamp& stamp) {
  TSysTimeStamp sys;
  sys.Time = stamp.Time;
  sys.Date = DayNumberToStampDate(PackedToDayNumber(stamp.Date));
  return sys;
}

TQlbTimeStamp SysStampToTimeStamp(const TSysTimeStamp& sys, bool roundToSeconds) {
  int64_t ms = sys.Time;
  // Rounding must come before the midnight test, since it can itself reach a full day.
  if (roundToSeconds) ms = (ms + 500) / 1000 * 1000;
  int64_t dayNumber = int64_t{sys.Date} + kStampDateOffset;
  if (ms >= kMsPerDay) {  // 23:59:59.500 and later round into the next day
    ms -= kMsPerDay;
    ++dayNumber;
  }
  return TQlbTimeStamp{DayNumberToPacked64(dayNumber), static_cast<int32_t>(ms)};
}

// Blank text succeeds with an empty stamp. On failure the stamp is empty as well, because it is
// assigned only after the whole text has been used up.
bool WideToTimeStamp(std::u16string_view text, TQlbTimeStamp& stamp) {
  stamp = TQlbTimeStamp{};
  const std::string ansi = TrimShortBlanks(WideToAnsi(text));
  if (ansi.empty()) return true;
  const TQlbFormatSettings& fs = FormatSettings();
  Scanner s{ansi};
  // A text that begins with hours and a time separator has no date.
  size_t digitsEnd = 0;
  while (digitsEnd < ansi.size() && ansi[digitsEnd] >= '0' && ansi[digitsEnd] <= '9') ++digitsEnd;
  const bool timeOnly = digitsEnd < ansi.size() && ansi[digitsEnd] == fs.TimeSeparator;
  // The date given to a time without one; ParseDateTimeText uses the same.
  int32_t packed = PackDate(1899, 12, 30);
  if (!timeOnly) {
    if (!ScanLocaleDate(s, fs, packed)) return false;
    s.SkipBlanks();
  }
  int32_t ms = 0;
  if (!s.AtEnd() && !ScanLocaleTime(s, fs, ms)) return false;
  s.SkipBlanks();
  if (!s.AtEnd()) return false;
  stamp = TQlbTimeStamp{packed, ms};
  return true;
}

int TimeStampHour(const TQlbTimeStamp& stamp) { return stamp.Time / 3'600'000; }
int TimeStampMinute(const TQlbTimeStamp& stamp) { return stamp.Time / 60'000 % 60; }
int TimeStampSecond(const TQlbTimeStamp& stamp) { return stamp.Time % 60'000 / 1000; }
int TimeStampMillisecond(const TQlbTimeStamp& stamp) { return stamp.Time % 1000; }

int CompareTimeStamps(const TQlbTimeStamp& a, const TQlbTimeStamp& b) {
  Precondition(a.Time >= 0 && a.Time < kMsPerDay && b.Time >= 0 && b.Time < kMsPerDay,
               "Invalid time stamp in CompareTimeStamps");
  // Packed dates can be compared directly because the year occupies the highest bits, then the
  // month, then the day.
  if (a.Date != b.Date) return a.Date < b.Date ? -1 : 1;
  if (a.Time != b.Time) return a.Time < b.Time ? -1 : 1;
  return 0;
}

TQlbTimeStamp AddMsToTimeStamp(const TQlbTimeStamp& stamp, int64_t ms) {
  // Whole days and the rest apart, so that no sum leaves the 64-bit range.
  int64_t days = FloorDiv(ms, kMsPerDay);
  int64_t time = int64_t{stamp.Time} + FloorMod(ms, kMsPerDay);
  // The two times together can exceed one day, so a second carry is needed. For negative ms the
  // floor forms borrow a day: midnight plus -1 ms gives day -1 and time 86,399,999.
  days += FloorDiv(time, kMsPerDay);
  time = FloorMod(time, kMsPerDay);
  const int64_t dayNumber = int64_t{PackedToDayNumber(stamp.Date)} + days;
  return TQlbTimeStamp{DayNumberToPacked64(static_cast<int32_t>(dayNumber)),
                       static_cast<int32_t>(time)};
}

int64_t TimeStampDiffMs(const TQlbTimeStamp& a, const TQlbTimeStamp& b) {
  return (int64_t{PackedToDayNumber(a.Date)} - PackedToDayNumber(b.Date)) * kMsPerDay +
         (int64_t{a.Time} - b.Time);
}

TQlbTimeStamp AlignTimeStamp(const TQlbTimeStamp& stamp, int mode, const TQlbTimeStamp& origin,
                             int64_t interval) {
  if (interval < 1) RaiseEngineError(kMsgInvalidParameter, u"Interval");
  const int64_t k = FloorDiv(TimeStampDiffMs(stamp, origin), interval);
  int64_t offset;
  switch (mode) {
    case 1: offset = k * interval + interval / 2; break;
    case 2: offset = (k + 1) * interval; break;
    default: offset = k * interval; break;
  }
  return AddMsToTimeStamp(origin, offset);
}

// ---------------------------------------------------------------------------
// Text forms

std::string PackedDateToFixedText(int32_t packed) {
  int year, month, day;
  DecodePackedDate(packed, year, month, day);
  if (year == 0) return std::string();
  return TwoDigits(day) + "." + TwoDigits(month) + "." + PadNumber(year, 4);
}

std::string TicksToTimeText(int precision, int64_t ticks) {
  return FixedTime(ticks / kTicksPerMs, precision);
}

std::string MsToFixedTimeText(int32_t ms, int precision) { return FixedTime(ms, precision); }

// Independent of the styles and the locale. The underscore is written even when the date or the
// time part is empty.
std::string TimeStampToFixedText(const TQlbTimeStamp& stamp, int precision) {
  return PackedDateToFixedText(stamp.Date) + "_" + MsToFixedTimeText(stamp.Time, precision);
}

void SetDateTimeStyles(int16_t dateStyle, int16_t timeStyle) {
  gDateStyle.store(dateStyle, std::memory_order_relaxed);
  gTimeStyle.store(timeStyle, std::memory_order_relaxed);
}

int16_t DateStyle() { return gDateStyle.load(std::memory_order_relaxed); }
int16_t TimeStyle() { return gTimeStyle.load(std::memory_order_relaxed); }

std::string GetDateFormatStr() {
  // The separators are quoted because FormatPattern would replace a bare '/' with the locale's
  // date separator.
  switch (EffectiveStyle(DateStyle())) {
    case -1: return FormatSettings().ShortDateFormat;
    case 0: return "dd\".\"mm\".\"yyyy";
    case 1: return "d\".\"mm\".\"yy";
    case 2: return "m\"/\"d\"/\"yy";
    default: return "yyyy\"-\"mm\"-\"dd";
  }
}

std::string GetTimeFormatStr(int precision) {
  if (precision < 1) return std::string();
  precision = std::min(precision, 4);
  const int16_t style = EffectiveStyle(TimeStyle());
  if (style == -1) {
    // The settings offer just two patterns, so precision 1 also shows minutes if the short one
    // does, and 4 adds no milliseconds of its own.
    return precision <= 2 ? FormatSettings().ShortTimeFormat : FormatSettings().LongTimeFormat;
  }
  std::string hours = style == 0 ? "hh" : "h";
  std::string pattern = hours;
  if (precision >= 2) pattern += "\":\"nn";
  if (precision >= 3) pattern += "\":\"ss";
  if (precision >= 4) pattern += style == 1 ? "\",\"zzz" : "\".\"zzz";
  // Left unquoted on purpose: FormatPattern must see this marker to switch the hours to the
  // 12-hour clock.
  if (style == 2) pattern += " am/pm";
  return pattern;
}

std::string PackedDateToText(int32_t packed) {
  if (packed == 0) return std::string();
  return FormatDateTimeText(GetDateFormatStr(), packed, 0);
}

std::string MsToTimeText(int32_t ms, int precision) {
  std::string text = FormatDateTimeText(GetTimeFormatStr(precision), 0, ms);
  if (text.size() > kMaxTimeText) text.resize(kMaxTimeText);
  return text;
}

std::string TimeStampToText(const TQlbTimeStamp& stamp, int precision) {
  // Compares the raw settings, not the effective ones; the underscore appears only when both are
  // exactly 0. ParseDateTimeText accepts either joint.
  const char* join = DateStyle() == 0 && TimeStyle() == 0 ? "_" : " ";
  return PackedDateToText(stamp.Date) + join + MsToTimeText(stamp.Time, precision);
}

std::string FormatDateTimeText(std::string_view pattern, int32_t packedDate, int32_t ms) {
  std::string out;
  FormatPattern(pattern, PartsOf(packedDate, ms), FormatSettings(), 0, out);
  return out;
}

// ---------------------------------------------------------------------------
// Parsers

int ParseNumberAt(std::string_view text, char expectedSeparator, int& position) {
  int digits = 0;
  return ReadNumber(text, expectedSeparator, position, digits);
}

// Returns 0 for success and 1 for failure, with `packed` left at 0; empty text is a success
// without a date. The separator found decides the field order. "29.2.24" reads 29, 2 and 24, the
// century rule makes it 2024, and the leap year lets the day pass.
int ParseDateText(std::string_view text, int32_t& packed) {
  packed = 0;
  if (text.empty()) return 0;
  char separator = '-';
  if (text.find('.') != std::string_view::npos) separator = '.';
  else if (text.find('/') != std::string_view::npos) separator = '/';
  int position = 1;
  int values[3], digits[3];
  for (int k = 0; k < 3; ++k) {
    values[k] = ReadNumber(text, k == 0 ? '\0' : separator, position, digits[k]);
    // Every field needs a digit: "1.2" is no date of the year 2000.
    if (digits[k] == 0) return 1;
  }
  // The position is 1-based, so it stands one past the size when everything was read; trailing
  // characters are refused.
  if (position != static_cast<int>(text.size()) + 1) return 1;
  int day, month, year, yearDigits;
  if (separator == '.') {
    day = values[0], month = values[1], year = values[2], yearDigits = digits[2];
  } else if (separator == '/') {
    month = values[0], day = values[1], year = values[2], yearDigits = digits[2];
  } else {
    year = values[0], month = values[1], day = values[2], yearDigits = digits[0];
  }
  // Needed because ReadNumber can return five digits.
  if (year > 9999) return 1;
  year = ApplyCenturyRule(year, yearDigits);
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return 1;
  packed = PackDate(year, month, day);
  return 0;
}

// The outputs stay 0 unless the whole text is valid, since they are set only at the end. The
// number after the point is milliseconds as read, so ".5" means 5 ms.
int ParseTimeParts(std::string_view text, int& hours, int& minutes, int& seconds,
                   int& milliseconds) {
  hours = minutes = seconds = milliseconds = 0;
  int position = 1, digits = 0;
  int h = ReadNumber(text, '\0', position, digits);
  if (digits == 0) return 1;
  int n = 0, s = 0, z = 0;
  const auto at = [&](int pos) { return pos <= static_cast<int>(text.size()) ? text[pos - 1] : '\0'; };
  if (at(position) == ':') {
    n = ReadNumber(text, ':', position, digits);
    if (digits == 0) return 1;
    if (at(position) == ':') {
      s = ReadNumber(text, ':', position, digits);
      if (digits == 0) return 1;
      if (at(position) == '.') {
        z = ReadNumber(text, '.', position, digits);
        if (digits == 0) return 1;
      }
    }
  }
  const std::string_view rest = text.substr(static_cast<size_t>(position - 1));
  if (!rest.empty()) {
    // Exactly one blank and two letters may follow; with the size fixed at 3, the prefix tests
    // below cover the whole rest.
    if (rest.size() != 3 || rest[0] != ' ') return 1;
    const bool am = StartsWithNoCase(rest, 1, "AM");
    const bool pm = StartsWithNoCase(rest, 1, "PM");
    if (!am && !pm) return 1;
    if (h < 1 || h > 12) return 1;
    if (h == 12) h = 0;
    if (pm) h += 12;
  }
  if (EncodeMsOfDay(h, n, s, z) == -1) return 1;
  hours = h;
  minutes = n;
  seconds = s;
  milliseconds = z;
  return 0;
}

int ParseTimeMs(std::string_view text, int32_t& ms) {
  int h, n, s, z;
  ms = 0;
  if (ParseTimeParts(text, h, n, s, z) != 0) return 1;
  ms = EncodeMsOfDay(h, n, s, z);
  return 0;
}

int ParseTimeTicks(std::string_view text, int64_t& ticks) {
  int32_t ms = 0;
  const int result = ParseTimeMs(text, ms);
  // A failed parse has left ms at 0, so ticks is 0 too.
  ticks = MsToTicks(ms);
  return result;
}

int ParseDateTimeText(std::string_view text, TQlbTimeStamp& stamp) {
  stamp = TQlbTimeStamp{};
  // The underscore is looked for first because a time may contain a blank itself: "2024-02-29_1:30
  // PM" must be cut before the 1, not before PM.
  size_t split = text.find('_');
  if (split == std::string_view::npos) split = text.find(' ');
  if (split == 0) return 1;
  if (split == std::string_view::npos && text.find(':') != std::string_view::npos) {
    int32_t ms = 0;
    if (ParseTimeMs(text, ms) != 0) return 1;
    stamp = TQlbTimeStamp{PackDate(1899, 12, 30), ms};
    return 0;
  }
  int32_t packed = 0;
  if (ParseDateText(text.substr(0, split), packed) != 0) return 1;
  int32_t ms = 0;
  // A separator at the very end is accepted and means midnight.
  if (split != std::string_view::npos && split + 1 < text.size()) {
    if (ParseTimeMs(text.substr(split + 1), ms) != 0) return 1;
  }
  stamp = TQlbTimeStamp{packed, ms};
  return 0;
}

}  // namespace qlb
