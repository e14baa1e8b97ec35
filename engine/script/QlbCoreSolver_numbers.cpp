// The routines behind the numeric (category 202) and string-search (206)
// functions of the engine language (handlers in QlbBuiltins_numeric.cpp and
// QlbBuiltins_search.cpp), which SQL's function nodes call as well. The
// script's random numbers come from one generator per process.
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbTextSearch.h"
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

double FnAbs(double x) { return std::fabs(x); }
double FnSin(double x) { return std::sin(x); }
double FnCos(double x) { return std::cos(x); }
double FnArctan(double x) { return std::atan(x); }

double FnLog(double value, bool executing, int16_t& error) {
  if (!(value > 0.0)) {
    SetRangeError(executing, error);
    return 0.0;
  }
  return std::log(value);
}

double FnExp(double x, bool executing, int16_t& error) {
  const double result = std::exp(x);
  if (std::isinf(result) && std::isfinite(x)) {
    SetRangeError(executing, error);
    return 0.0;
  }
  return result;
}

double FnSqrt(double value, bool executing, int16_t& error) {
  if (!(value >= 0.0)) {
    SetRangeError(executing, error);
    return 0.0;
  }
  return std::sqrt(value);
}

double FnCeil(double x) { return Integral(std::ceil(x)); }
double FnFloor(double x) { return Integral(std::floor(x)); }

int64_t FnRandom(int64_t high) { return high > 0 ? ScriptRandom().Below(high) : 0; }

void SeedRandom(uint64_t seed) { ScriptRandom().Seed(seed); }

std::u16string FnChr(int64_t code) {
  // The remainder keeps the sign of the code: -1 is unit 65,535.
  return std::u16string(1, static_cast<char16_t>(static_cast<uint64_t>(code % 65'535) & 0xFFFF));
}

std::u16string FnDigitStr(double number) {
  return AnsiToWide(NumberToDigitWords(FloatToIntClamped(std::trunc(number))));
}

int64_t FnPos(std::u16string_view sub, std::u16string_view s) {
  if (sub.empty()) return 0;
  const size_t at = FindPart(s, sub);
  return at == std::u16string_view::npos ? 0 : static_cast<int64_t>(at) + 1;
}

int64_t FnScan(std::u16string_view part, std::u16string_view s) {
  if (part.empty()) return 0;
  const std::string ansiPart = WideToAnsi(part);
  const std::string ansiText = WideToAnsi(s);
  return TQlbPartFinder<char>(ansiPart).CountIn(ansiText);
}

std::u16string FnSubPath(std::u16string_view whole, std::u16string_view part) {
  if (whole.starts_with(part)) whole.remove_prefix(part.size());
  return std::u16string(whole);
}

std::u16string FnLTrim(std::u16string_view s, std::u16string_view c) {
  return WideTrimLeftChar(s, c.empty() ? u' ' : c[0]);
}

std::u16string FnRTrim(std::u16string_view s, std::u16string_view c) {
  return WideTrimRightChar(s, c.empty() ? u' ' : c[0]);
}

}  // namespace qlb
