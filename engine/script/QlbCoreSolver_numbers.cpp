// Numeric, string-search and font functions of the engine language.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

double TQlbCoreSolver::FnAbs(double) { return 0.0; }
double TQlbCoreSolver::FnSin(double) { return 0.0; }
double TQlbCoreSolver::FnCos(double) { return 0.0; }
double TQlbCoreSolver::FnArctan(double) { return 0.0; }

double TQlbCoreSolver::FnLog(double, bool, int16_t& error) {
  if (error <= 0) error = kMsgFreeText;
  return 0.0;
}

double TQlbCoreSolver::FnExp(double, bool, int16_t& error) {
  if (error <= 0) error = kMsgFreeText;
  return 0.0;
}

double TQlbCoreSolver::FnSqrt(double, bool, int16_t& error) {
  if (error <= 0) error = kMsgFreeText;
  return 0.0;
}

double TQlbCoreSolver::FnCeil(double) { return 0.0; }
double TQlbCoreSolver::FnFloor(double) { return 0.0; }
int64_t TQlbCoreSolver::FnRandom(int64_t) { return 0; }
void TQlbCoreSolver::SeedRandom(uint64_t) {}
std::u16string TQlbCoreSolver::FnChr(int64_t) { return {}; }
std::u16string TQlbCoreSolver::FnDigitStr(double) { return {}; }
int64_t TQlbCoreSolver::FnPos(std::u16string_view, std::u16string_view) { return 0; }
int64_t TQlbCoreSolver::FnScan(std::u16string_view, std::u16string_view) { return 0; }
std::u16string TQlbCoreSolver::FnSubPath(std::u16string_view whole, std::u16string_view) { return std::u16string(whole); }
std::u16string TQlbCoreSolver::FnLTrim(std::u16string_view s, std::u16string_view) { return std::u16string(s); }
std::u16string TQlbCoreSolver::FnRTrim(std::u16string_view s, std::u16string_view) { return std::u16string(s); }

void TQlbCoreSolver::CallNumericFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The numeric functions are not available");
}

void TQlbCoreSolver::CallSearchFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The string search functions are not available");
}

void TQlbCoreSolver::CallFontFunction(TPrimary&, uint8_t) {
  Fail(kMsgFreeText, u"The font functions are not available");
}

}  // namespace qlb
