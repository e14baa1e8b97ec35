// Numeric (category 202), string-search (206) and font (209) functions of
// the engine language and the routines behind them, which SQL's function
// nodes call as well. The script's random numbers come from one generator
// per process; the current directory and the command line from the platform.
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "platform/PlatformProcess.h"
#include "platform/PlatformRandom.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

namespace {

void SetRangeError(bool executing, int16_t& error) {
  if (executing && error <= 0) error = kMsgValueOutOfAllowedRange;
}

// The generator of Random, seeded from the kernel until a test reseeds it.
class TScriptRandom {
 public:
  int64_t Below(int64_t high) {
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<int64_t>(0, high - 1)(engine_);
  }
  void Seed(uint64_t seed) {
    std::lock_guard lock(mutex_);
    engine_.seed(seed);
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_{platform::RandomU64()};
};

TScriptRandom& ScriptRandom() {
  static TScriptRandom generator;
  return generator;
}

// An integral double with -0 made +0, as an integer would give it back.
double Integral(double value) { return value + 0.0; }

}  // namespace

// ---------------------------------------------------------------------------
// The routines.

double TQlbCoreSolver::FnAbs(double x) { return std::fabs(x); }
double TQlbCoreSolver::FnSin(double x) { return std::sin(x); }
double TQlbCoreSolver::FnCos(double x) { return std::cos(x); }
double TQlbCoreSolver::FnArctan(double x) { return std::atan(x); }

double TQlbCoreSolver::FnLog(double value, bool executing, int16_t& error) {
  if (!(value > 0.0)) {
    SetRangeError(executing, error);
    return 0.0;
  }
  return std::log(value);
}

double TQlbCoreSolver::FnExp(double x, bool executing, int16_t& error) {
  const double result = std::exp(x);
  if (std::isinf(result) && std::isfinite(x)) {
    SetRangeError(executing, error);
    return 0.0;
  }
  return result;
}

double TQlbCoreSolver::FnSqrt(double value, bool executing, int16_t& error) {
  if (!(value >= 0.0)) {
    SetRangeError(executing, error);
    return 0.0;
  }
  return std::sqrt(value);
}

double TQlbCoreSolver::FnCeil(double x) { return Integral(std::ceil(x)); }
double TQlbCoreSolver::FnFloor(double x) { return Integral(std::floor(x)); }

int64_t TQlbCoreSolver::FnRandom(int64_t high) { return high > 0 ? ScriptRandom().Below(high) : 0; }

void TQlbCoreSolver::SeedRandom(uint64_t seed) { ScriptRandom().Seed(seed); }

std::u16string TQlbCoreSolver::FnChr(int64_t code) {
  // The remainder keeps the sign of the code: -1 is unit 65,535.
  return std::u16string(1, static_cast<char16_t>(static_cast<uint64_t>(code % 65'535) & 0xFFFF));
}

std::u16string TQlbCoreSolver::FnDigitStr(double number) {
  return AnsiToWide(NumberToDigitWords(FloatToIntClamped(std::trunc(number))));
}

int64_t TQlbCoreSolver::FnPos(std::u16string_view sub, std::u16string_view s) {
  if (sub.empty()) return 0;
  const size_t at = s.find(sub);
  return at == std::u16string_view::npos ? 0 : static_cast<int64_t>(at) + 1;
}

int64_t TQlbCoreSolver::FnScan(std::u16string_view part, std::u16string_view s) {
  if (part.empty()) return 0;
  const std::string ansiPart = WideToAnsi(part);
  const std::string ansiText = WideToAnsi(s);
  int64_t count = 0;
  for (size_t at = ansiText.find(ansiPart); at != std::string::npos; at = ansiText.find(ansiPart, at + 1)) ++count;
  return count;
}

std::u16string TQlbCoreSolver::FnSubPath(std::u16string_view whole, std::u16string_view part) {
  if (whole.starts_with(part)) whole.remove_prefix(part.size());
  return std::u16string(whole);
}

std::u16string TQlbCoreSolver::FnLTrim(std::u16string_view s, std::u16string_view c) {
  return WideTrimLeftChar(s, c.empty() ? u' ' : c[0]);
}

std::u16string TQlbCoreSolver::FnRTrim(std::u16string_view s, std::u16string_view c) {
  return WideTrimRightChar(s, c.empty() ? u' ' : c[0]);
}

// ---------------------------------------------------------------------------
// The dispatchers.

void TQlbCoreSolver::CallNumericFunction(TPrimary& p, uint8_t number) {
  double x = 0.0;
  if (!ReadRealParam(p, kCodeOpenParen, true, 0.0, x)) return;
  CloseArguments();
  if (HasError()) return;
  const bool executing = Frame().Evaluate;
  const auto setReal = [&](double value) { QlbVarSetRaw(p.Result, false, etReal, std::bit_cast<uint64_t>(value)); };
  const auto setString = [&](std::u16string_view text) { QlbVarSetString(p.Result, text, false); };
  switch (number) {
    case 1: setReal(FnAbs(x)); return;
    case 2: setReal(x - std::trunc(x)); return;
    case 3: QlbVarSetInteger(p.Result, false, FloatToInt64Clamped(std::trunc(x))); return;
    case 4:
      RaiseLevel(1);
      MarkUndetermined();
      QlbVarSetInteger(p.Result, false, FnRandom(FloatToInt64Clamped(x)));
      return;
    case 5: setReal(FnSin(x)); return;
    case 6: setReal(FnCos(x)); return;
    case 7: setReal(FnLog(x, executing, CurrentError)); return;
    case 8: setReal(FnExp(x, executing, CurrentError)); return;
    case 9: setReal(FnSqrt(x, executing, CurrentError)); return;
    case 10: setString(FnChr(FloatToIntClamped(x))); return;
    case 11: setString(FnDigitStr(x)); return;
    case 17:
      // Drives do not exist here: drive 0, the current one, is the current
      // directory, any other has none.
      setString(executing && FloatToInt64Clamped(x) == 0 ? AnsiToWide(platform::CurrentDirectory()) : u"");
      return;
    case 24: QlbVarSetInteger(p.Result, false, 1); return;
    case 25: {
      if (!executing) {
        setString(u"");
        return;
      }
      const int64_t index = FloatToInt64Clamped(x);
      const std::vector<std::string> arguments = platform::ProgramArguments();
      setString(index >= 0 && static_cast<uint64_t>(index) < arguments.size()
                    ? AnsiToWide(arguments[static_cast<size_t>(index)])
                    : u"");
      return;
    }
    case 26:
      if (CurrentMode == kFullEvaluationMode) Services().SetReadSwitch(x != 0.0);
      return;
    case 27: setReal(FnArctan(x)); return;
    case 28: setReal(FnCeil(x)); return;
    case 29: setReal(FnFloor(x)); return;
    default: return;
  }
}

void TQlbCoreSolver::CallSearchFunction(TPrimary& p, uint8_t number) {
  if (number != 1 && number != 2 && number != 10 && number != 15 && number != 16) return;
  std::u16string first;
  std::u16string second;
  const bool secondRequired = number < 15;
  if (!ReadStringParam(p, kCodeOpenParen, true, u"", first) ||
      !ReadStringParam(p, kCodeComma, secondRequired, u"", second)) {
    return;
  }
  CloseArguments();
  if (HasError()) return;
  switch (number) {
    case 1: QlbVarSetInteger(p.Result, false, FnPos(first, second)); return;
    case 2: QlbVarSetInteger(p.Result, false, FnScan(first, second)); return;
    case 10: QlbVarSetString(p.Result, FnSubPath(first, second), false); return;
    case 15: QlbVarSetString(p.Result, FnLTrim(first, second), false); return;
    default: QlbVarSetString(p.Result, FnRTrim(first, second), false); return;
  }
}

void TQlbCoreSolver::CallFontFunction(TPrimary& p, uint8_t number) {
  double x = 0.0;
  if (!ReadRealParam(p, kCodeOpenParen, true, 0.0, x)) return;
  CloseArguments();
  if (HasError()) return;
  // Control codes that the print and report output read as style switches.
  const bool on = FloatToInt64Clamped(x) != 0;
  switch (number) {
    case 1: QlbVarSetString(p.Result, std::u16string(1, on ? u'\x06' : u'\x07'), false); return;
    case 2: QlbVarSetString(p.Result, std::u16string(1, on ? u'\x0B' : u'\x0C'), false); return;
    default: return;
  }
}

}  // namespace qlb
