// The date and time functions (category 200): each reads its arguments
// (placeholders while only checking) and calls the solver's date routines
// with the evaluate flag as their executing flag.
#include <cstdint>
#include <string>
#include <type_traits>

#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"

namespace qlb::builtins {

namespace {

using TSolver = TQlbCoreSolver;

// The one time stamp argument and ")"; false when the call ends there.
bool ReadStamp(TQlbBuiltinCall& call, TQlbTimeStamp& stamp) {
  TSolver& s = call.Solver;
  if (!s.ReadDateTimeParam(call.P, kCodeOpenParen, true, TQlbTimeStamp{}, stamp)) return false;
  s.CloseArguments();
  return !s.HasError();
}

// Functions of one time stamp.
template <typename TValue>
void OfStamp(TQlbBuiltinCall& call, TValue (*routine)(const TQlbTimeStamp&)) {
  TQlbTimeStamp stamp;
  if (!ReadStamp(call, stamp)) return;
  if constexpr (std::is_same_v<TValue, std::u16string>) {
    QlbVarSetString(call.P.Result, routine(stamp), false);
  } else {
    QlbVarSetInteger(call.P.Result, false, routine(stamp));
  }
}

// Functions of the time of day: one argument taken as a time stamp.
void OfTimeOfDay(TQlbBuiltinCall& call, int64_t (*routine)(const TQlbTimeStamp&)) {
  TSolver& s = call.Solver;
  if (!s.ReadFirstArgument(call.P, etDateTime)) return;
  const TQlbTimeStamp stamp = QlbVarToTimeStamp(call.P.Operand);
  s.CloseArguments();
  if (s.HasError()) return;
  QlbVarSetInteger(call.P.Result, false, routine(stamp));
}

// TimeStr and DateTimeStr: the value and its precision.
void TextWithPrecision(TQlbBuiltinCall& call, bool withDate) {
  TSolver& s = call.Solver;
  const bool executing = s.Frame().Evaluate;
  TQlbTimeStamp stamp;
  int64_t precision = 2;
  if (!s.ReadDateTimeParam(call.P, kCodeOpenParen, true, TQlbTimeStamp{}, stamp) ||
      !s.ReadIntegerParam(call.P, kCodeComma, false, 2, precision)) {
    return;
  }
  s.CloseArguments();
  if (s.HasError()) return;
  if (withDate) {
    TSolver::FnDateTimeStr(s, stamp, precision, executing, s.CurrentError, call.P.Result);
  } else {
    TSolver::FnTimeStr(s, stamp, precision, executing, s.CurrentError, call.P.Result);
  }
  if (call.P.Result.Tag == etNothing) QlbVarSetString(call.P.Result, u"", false);
}

// MakeDate: year, month, day; MakeTime: hour, minute, second, millisecond;
// MakeDateTime: all seven. False when the call ends early.
bool ReadFields(TQlbBuiltinCall& call, bool hasDate, bool hasTime, int64_t (&fields)[7]) {
  TSolver& s = call.Solver;
  const int first = hasDate ? 0 : 3;
  const int last = hasTime ? 7 : 3;
  for (int i = first; i < last; ++i) {
    if (!s.ReadIntegerParam(call.P, i == first ? kCodeOpenParen : kCodeComma, i == first, fields[i], fields[i])) {
      return false;
    }
  }
  s.CloseArguments();
  return !s.HasError();
}

}  // namespace

void Day(TQlbBuiltinCall& call) { OfStamp(call, &TSolver::FnDay); }
void Month(TQlbBuiltinCall& call) { OfStamp(call, &TSolver::FnMonth); }
void Year(TQlbBuiltinCall& call) { OfStamp(call, &TSolver::FnYear); }
void DateStr(TQlbBuiltinCall& call) { OfStamp(call, &TSolver::FnDateStr); }
void DayOfWeek(TQlbBuiltinCall& call) { OfStamp(call, &TSolver::FnDayOfWeek); }
void Week(TQlbBuiltinCall& call) { OfStamp(call, &TSolver::FnWeek); }
void WeekDayNo(TQlbBuiltinCall& call) { OfStamp(call, &TSolver::FnWeekDayNo); }

void TimeStr(TQlbBuiltinCall& call) { TextWithPrecision(call, false); }
void DateTimeStr(TQlbBuiltinCall& call) { TextWithPrecision(call, true); }

void DateTimeVal(TQlbBuiltinCall& call) {
  TSolver& s = call.Solver;
  const bool executing = s.Frame().Evaluate;
  std::u16string text;
  if (!s.ReadStringParam(call.P, kCodeOpenParen, true, u"", text)) return;
  s.CloseArguments();
  if (!s.HasError()) TSolver::FnDateTimeVal(s, text, executing, s.CurrentError, call.P.Result);
}

void Hour(TQlbBuiltinCall& call) { OfTimeOfDay(call, &TSolver::FnHour); }
void Minute(TQlbBuiltinCall& call) { OfTimeOfDay(call, &TSolver::FnMinute); }
void Second(TQlbBuiltinCall& call) { OfTimeOfDay(call, &TSolver::FnSecond); }
void Millisecond(TQlbBuiltinCall& call) { OfTimeOfDay(call, &TSolver::FnMillisecond); }

void IntervalBound(TQlbBuiltinCall& call) {
  TSolver& s = call.Solver;
  double value = 0.0;
  double offset = 0.0;
  int64_t interval = 0;
  int64_t bound = 0;
  if (!s.ReadRealParam(call.P, kCodeOpenParen, true, 0.0, value) ||
      !s.ReadIntegerParam(call.P, kCodeComma, true, 0, interval) ||
      !s.ReadIntegerParam(call.P, kCodeComma, false, 0, bound) ||
      !s.ReadRealParam(call.P, kCodeComma, false, 0.0, offset)) {
    return;
  }
  s.CloseArguments();
  if (s.HasError()) return;
  const int mode = bound == 1 || bound == 2 ? static_cast<int>(bound) : 0;
  try {
    QlbVarSetDateTime(call.P.Result,
                      AlignTimeStamp(FloatToTimeStamp(value), mode, FloatToTimeStamp(offset), interval));
  } catch (const EQlbEngine& e) {
    s.Fail(e.ErrorCode, e.Description);
  }
}

void CombineDateTime(TQlbBuiltinCall& call) {
  TSolver& s = call.Solver;
  int64_t day = 0;
  int64_t ticks = 0;
  if (!s.ReadDateParam(call.P, kCodeOpenParen, true, 0, day) ||
      !s.ReadTimeParam(call.P, kCodeComma, true, 0, ticks)) {
    return;
  }
  s.CloseArguments();
  if (!s.HasError()) QlbVarSetDateTime(call.P.Result, MakeTimeStamp(static_cast<int32_t>(day), ticks));
}

void MakeDate(TQlbBuiltinCall& call) {
  TSolver& s = call.Solver;
  const bool executing = s.Frame().Evaluate;
  int64_t f[7] = {0, 1, 1, 0, 0, 0, 0};
  if (!ReadFields(call, true, false, f)) return;
  TSolver::FnMakeDate(s, executing, s.CurrentError, call.P.Result, f[0], f[1], f[2]);
}

void MakeTime(TQlbBuiltinCall& call) {
  TSolver& s = call.Solver;
  const bool executing = s.Frame().Evaluate;
  int64_t f[7] = {0, 1, 1, 0, 0, 0, 0};
  if (!ReadFields(call, false, true, f)) return;
  TSolver::FnMakeTime(s, executing, s.CurrentError, call.P.Result, f[3], f[4], f[5], f[6]);
}

void MakeDateTime(TQlbBuiltinCall& call) {
  TSolver& s = call.Solver;
  const bool executing = s.Frame().Evaluate;
  int64_t f[7] = {0, 1, 1, 0, 0, 0, 0};
  if (!ReadFields(call, true, true, f)) return;
  TSolver::FnMakeDateTime(s, executing, s.CurrentError, call.P.Result, f[0], f[1], f[2], f[3], f[4],
                          f[5], f[6]);
}

}  // namespace qlb::builtins
