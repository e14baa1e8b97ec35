// Values and a solver for the script tests.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/QlbDates.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbVariant.h"

namespace qlb::testing {

// The face with nothing but the error detail and the flags: what the value
// arithmetic reads of the solver.
class TFlagSolver : public TQlbSolver {
 public:
  void RecordError(int16_t, std::string_view) override {}
};

inline TQlbVariant IntValue(int64_t i) {
  TQlbVariant v;
  QlbVarSetInteger(v, false, i);
  return v;
}
inline TQlbVariant RealValue(double d) {
  TQlbVariant v;
  QlbVarSetRaw(v, false, etReal, std::bit_cast<uint64_t>(d));
  return v;
}
inline TQlbVariant TextValue(std::u16string_view text) {
  TQlbVariant v;
  QlbVarSetString(v, text, false);
  return v;
}
inline TQlbVariant TimeValue(int hours, int minutes) {
  TQlbVariant v;
  QlbVarSetTime(v, (int64_t{hours} * 60 + minutes) * 600'000'000);
  return v;
}
inline TQlbVariant DateValue(int64_t dayNumber) {
  TQlbVariant v;
  QlbVarSetDate(v, dayNumber);
  return v;
}
inline TQlbVariant DateTimeValue(int32_t dayNumber, int32_t ms) {
  TQlbVariant v;
  QlbVarSetDateTime(v, TQlbTimeStamp{DayNumberToPacked(dayNumber), ms});
  return v;
}
inline TQlbVariant NullValue() {
  TQlbVariant v;
  QlbVarSetNull(v);
  return v;
}
inline TQlbVariant ObjectValue(TEasyType tag, uint32_t handle) {
  TQlbVariant v;
  QlbVarSetObject(v, tag, handle, false);
  return v;
}

// The engine day number of a civil date, by the standard library's calendar
// (0000-01-01 is day 1).
inline int64_t CivilDayNumber(std::chrono::year_month_day date) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  return (sys_days(date) - sys_days(std::chrono::year(0) / 1 / 1)).count() + 1;
}

// A value in one line for failure messages: tag, then payload.
inline std::string Describe(const TQlbVariant& v) {
  switch (v.Tag) {
    case etInteger: return "Integer " + std::to_string(v.PayloadInt64());
    case etReal: return "Real " + std::to_string(v.PayloadDouble());
    case etTime: return "Time " + std::to_string(v.PayloadInt64());
    case etDate: return "Date " + std::to_string(v.PayloadInt64());
    case etDateTime: return "DateTime " + std::to_string(v.Word) + "/" + std::to_string(v.PayloadLow32());
    case etNothing: return "null";
    default: return "tag " + std::to_string(v.Tag) + " " + QlbVarToText(v);
  }
}

inline bool SameValue(const TQlbVariant& a, const TQlbVariant& b) {
  if (a.Tag != b.Tag) return false;
  switch (a.Tag) {
    case etNothing:
    case etEmpty: return true;
    case etString: return a.Text == b.Text;
    case etDateTime: return a.Word == b.Word && a.PayloadLow32() == b.PayloadLow32();
    default: return a.Word == b.Word && a.Payload == b.Payload;
  }
}

}  // namespace qlb::testing
