// Date and time functions of the engine language.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

namespace {

constexpr std::u16string_view kNotYet = u"The date and time functions are not available";

void NotYet(TQlbSolver& solver, int16_t& error) {
  if (error > 0) return;
  error = kMsgFreeText;
  solver.SetErrorText(kNotYet);
}

}  // namespace

int64_t TQlbCoreSolver::FnDay(const TQlbTimeStamp&) { return 0; }
int64_t TQlbCoreSolver::FnMonth(const TQlbTimeStamp&) { return 0; }
int64_t TQlbCoreSolver::FnYear(const TQlbTimeStamp&) { return 0; }
int64_t TQlbCoreSolver::FnHour(const TQlbTimeStamp&) { return 0; }
int64_t TQlbCoreSolver::FnMinute(const TQlbTimeStamp&) { return 0; }
int64_t TQlbCoreSolver::FnSecond(const TQlbTimeStamp&) { return 0; }
int64_t TQlbCoreSolver::FnMillisecond(const TQlbTimeStamp&) { return 0; }
int64_t TQlbCoreSolver::FnWeek(const TQlbTimeStamp&) { return 0; }
int64_t TQlbCoreSolver::FnWeekDayNo(const TQlbTimeStamp&) { return 0; }
std::u16string TQlbCoreSolver::FnDateStr(const TQlbTimeStamp&) { return {}; }
std::u16string TQlbCoreSolver::FnDayOfWeek(const TQlbTimeStamp&) { return {}; }
int TQlbCoreSolver::TimeTextPrecision(int64_t) { return 2; }

void TQlbCoreSolver::FnTimeStr(TQlbSolver& solver, const TQlbTimeStamp&, int64_t, bool, int16_t& error,
                               TQlbVariant&) {
  NotYet(solver, error);
}

void TQlbCoreSolver::FnDateTimeStr(TQlbSolver& solver, const TQlbTimeStamp&, int64_t, bool, int16_t& error,
                                   TQlbVariant&) {
  NotYet(solver, error);
}

void TQlbCoreSolver::FnDateTimeVal(TQlbSolver& solver, std::u16string_view, bool, int16_t& error, TQlbVariant&) {
  NotYet(solver, error);
}

void TQlbCoreSolver::FnMakeDate(TQlbSolver& solver, bool, int16_t& error, TQlbVariant&, int64_t, int64_t,
                                int64_t) {
  NotYet(solver, error);
}

void TQlbCoreSolver::FnMakeTime(TQlbSolver& solver, bool, int16_t& error, TQlbVariant&, int64_t, int64_t, int64_t,
                                int64_t) {
  NotYet(solver, error);
}

void TQlbCoreSolver::FnMakeDateTime(TQlbSolver& solver, bool, int16_t& error, TQlbVariant&, int64_t, int64_t,
                                    int64_t, int64_t, int64_t, int64_t, int64_t) {
  NotYet(solver, error);
}

void TQlbCoreSolver::FnToday(TQlbVariant& result) { QlbVarSetNull(result); }
void TQlbCoreSolver::FnNow(TQlbVariant& result) { QlbVarSetNull(result); }
void TQlbCoreSolver::FnCurrentTimeStamp(TQlbVariant& result) { QlbVarSetNull(result); }

void TQlbCoreSolver::CallDateFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, kNotYet);
}

}  // namespace qlb
