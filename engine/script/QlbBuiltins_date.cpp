// The date and time functions (category 200): each gets its arguments
// (placeholders while only checking) and calls the solver's date routines
// with the evaluate flag as their executing flag.
#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "script/QlbBuiltinContext.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"

namespace qlb::builtins {

namespace {

// Functions of one time stamp.
template <typename TValue>
void OfStamp(TQlbValueCall& call, TValue (*routine)(const TQlbTimeStamp&)) {
  // The routine's return type, deduced from the function pointer, picks the setter at compile
  // time: a routine that returns text leaves a String, any other an Integer. A new function of one
  // time stamp needs no more than a line of its own below.
  if constexpr (std::is_same_v<TValue, std::u16string>) {
    SetString(call, routine(call.Args.Stamp(0)));
  } else {
    SetInteger(call, routine(call.Args.Stamp(0)));
  }
}

// TimeStr and DateTimeStr: the value and its precision.
void TextWithPrecision(TQlbValueCall& call, bool withDate) {
  const TQlbTimeStamp stamp = call.Args.Stamp(0);
  // A left-out precision counts as 2.
  const int64_t precision = call.Args.Integer(1, 2);
  if (withDate) {
    // call.Error() is a reference to the run's error word, so an error number the routine writes
    // there takes effect without a call of Fail. The context goes along as the routine host, which
    // receives the detail text.
    FnDateTimeStr(call.Context, stamp, precision, call.Evaluate, call.Error(), call.Result);
  } else {
    FnTimeStr(call.Context, stamp, precision, call.Evaluate, call.Error(), call.Result);
  }
  // A result still without a type after the routine becomes an empty text, so the caller gets a
  // String here too.
  if (call.Result.Tag == etNothing) SetString(call, u"");
}

// The fields of MakeDate, MakeTime and MakeDateTime from the first: year,
// month, day, hour, minute, second, millisecond; the left-out ones the
// first of their range.
std::array<int64_t, 7> Fields(const TQlbValueCall& call, size_t first) {
  std::array<int64_t, 7> fields = {0, 1, 1, 0, 0, 0, 0};
  // Argument i - first fills field i. MakeTime passes 3, so its argument 0 lands in fields[3], the
  // hour, and its argument 3 in fields[6], the millisecond, while year, month and day keep their
  // defaults.
  for (size_t i = first; i < fields.size(); ++i) fields[i] = call.Args.Integer(i - first, fields[i]);
  return fields;
}

}  // namespace

void Day(TQlbValueCall& call) { OfStamp(call, &FnDay); }
void Month(TQlbValueCall& call) { OfStamp(call, &FnMonth); }
void Year(TQlbValueCall& call) { OfStamp(call, &FnYear); }
void DateStr(TQlbValueCall& call) { OfStamp(call, &FnDateStr); }
void DayOfWeek(TQlbValueCall& call) { OfStamp(call, &FnDayOfWeek); }
void Week(TQlbValueCall& call) { OfStamp(call, &FnWeek); }
void WeekDayNo(TQlbValueCall& call) { OfStamp(call, &FnWeekDayNo); }
void Hour(TQlbValueCall& call) { OfStamp(call, &FnHour); }
void Minute(TQlbValueCall& call) { OfStamp(call, &FnMinute); }
void Second(TQlbValueCall& call) { OfStamp(call, &FnSecond); }
void Millisecond(TQlbValueCall& call) { OfStamp(call, &FnMillisecond); }

void TimeStr(TQlbValueCall& call) { TextWithPrecision(call, false); }
void DateTimeStr(TQlbValueCall& call) { TextWithPrecision(call, true); }

void DateTimeVal(TQlbValueCall& call) {
  FnDateTimeVal(call.Context, call.Args.Text(0), call.Evaluate, call.Error(), call.Result);
}

void IntervalBound(TQlbValueCall& call) {
  const double value = call.Args.Real(0);
  const int64_t interval = call.Args.Integer(1);
  const int64_t bound = call.Args.Integer(2);
  const double offset = call.Args.Real(3);
  // Only 1 and 2 are passed on as the mode; any other bound, such as 3 or -1, becomes 0.
  const int mode = bound == 1 || bound == 2 ? static_cast<int>(bound) : 0;
  // An engine exception from the alignment is turned into the run's error here, with its code and
  // description. The result is set only after the alignment has returned, so a throw leaves it
  // untouched.
  try {
    QlbVarSetDateTime(call.Result,
                      AlignTimeStamp(FloatToTimeStamp(value), mode, FloatToTimeStamp(offset), interval));
  } catch (const EQlbEngine& e) {
    call.Fail(e.ErrorCode, e.Description);
  }
}

void CombineDateTime(TQlbValueCall& call) {
  // No evaluate flag is handed on, so the stamp is also built while only checking.
  QlbVarSetDateTime(call.Result,
                    MakeTimeStamp(static_cast<int32_t>(call.Args.Integer(0)), call.Args.Integer(1)));
}

void MakeDate(TQlbValueCall& call) {
  const std::array<int64_t, 7> f = Fields(call, 0);
  FnMakeDate(call.Context, call.Evaluate, call.Error(), call.Result, f[0], f[1], f[2]);
}

void MakeTime(TQlbValueCall& call) {
  // Starting at 3 leaves f[0] to f[2] at their defaults, and the call below does not use them.
  const std::array<int64_t, 7> f = Fields(call, 3);
  FnMakeTime(call.Context, call.Evaluate, call.Error(), call.Result, f[3], f[4], f[5], f[6]);
}

void MakeDateTime(TQlbValueCall& call) {
  const std::array<int64_t, 7> f = Fields(call, 0);
  FnMakeDateTime(call.Context, call.Evaluate, call.Error(), call.Result, f[0], f[1], f[2], f[3], f[4],
                 f[5], f[6]);
}

}  // namespace qlb::builtins
