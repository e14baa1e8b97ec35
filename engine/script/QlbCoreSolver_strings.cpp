// The string and number routines behind the string and system functions of
// the engine language (handlers in QlbBuiltins_string.cpp) and the
// miscellaneous ones, which SQL's function nodes share with it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbTextSearch.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbStream.h"
#include "foundation/QlbVariant.h"
#include "platform/PlatformRandom.h"
#include "script/QlbBuiltinContext.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbEasyValues.h"
#include "script/QlbTextScan.h"
#include "script/QlbVars.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// The limit counts UTF-16 characters before the conversion, not bytes of the ANSI result.
constexpr size_t kShortText = 255;

// A routine's error: the word keeps an error it holds already.
template <typename TSink>
void SetErrorWord(TSink& sink, int16_t& error, int16_t code, std::u16string_view detail) {
  // The first error wins: a later failure in the same expression changes neither the code nor the
  // detail text, so the two keep belonging together.
  if (error > 0) return;
  error = code;
  sink.SetErrorText(detail);
}

// The text as the operating system gets it: ANSI, cut to a counted string.
std::string ShortAnsi(std::u16string_view text) { return WideToAnsi(text.substr(0, kShortText)); }

// Brings a fill or separator character to the single byte that FormatFloatText takes. A character
// that converts to nothing becomes the zero byte, and only the first byte of the conversion is
// used.
char AnsiOf(char16_t c) {
  const std::string text = WideToAnsi(std::u16string_view(&c, 1));
  return text.empty() ? '\0' : text[0];
}

// The fill pattern: positions from the old length to n take the pattern's
// characters in turn from its first one; a longer target is cut to n.
void FillTo(std::u16string& target, std::u16string_view pattern, int64_t n) {
  // With target "ab", pattern "xyz" and n = 6, positions 2 to 5 take x, y, z, x, giving "abxyzx";
  // k restarts at the pattern's first character whatever the old length was. A negative n empties
  // the target. An empty pattern returns before the modulo, which would otherwise divide by zero.
  if (n < 0) n = 0;
  const size_t old = target.size();
  target.resize(static_cast<size_t>(n));
  if (pattern.empty()) return;
  for (size_t i = old, k = 0; i < target.size(); ++i, k = (k + 1) % pattern.size()) target[i] = pattern[k];
}

}  // namespace

// ---------------------------------------------------------------------------
// Routines shared with SQL.

std::u16string FnUpper(std::u16string_view text) {
  std::u16string out(text);
  WideUpperCaseLatin1(out);
  return out;
}

std::u16string FnLower(std::u16string_view text) {
  std::u16string out(text);
  WideLowerCaseLatin1(out);
  return out;
}

int64_t FnLength(std::u16string_view text) { return static_cast<int64_t>(text.size()); }

// Works in two steps: the text becomes whatever value type it looks like, then that value is
// converted to a real. Either step failing gives a null result, but the error is set only when
// executing, so an unevaluated call with unreadable text stays quiet.
void FnRealVal(TQlbRoutineHost& host, std::u16string_view text, bool executing, int16_t& error, TQlbVariant& result) {
  TQlbVariant value;
  TQlbResult r = StrToEasyValue(text, value);
  if (r >= 0) r = host.ConvertEasyValue(result, value, etReal, host.StrictArithmetic());
  if (r >= 0) return;
  if (executing) SetErrorWord(host, error, static_cast<int16_t>(-r), text);
  QlbVarSetNull(result);
}

// A precision of 1 or more rounds to that many decimals. Zero and negative precisions both round
// to a whole number by the current floating-point mode, which by default sends halves to the even
// neighbour: 2.5 gives 2 and 3.5 gives 4.
double FnRound(double number, int64_t precision) {
  if (precision >= 1) {
    RoundToDecimals(number, static_cast<int>(precision % 65536));
    return number;
  }
  return std::nearbyint(number);
}

std::u16string FnNTimes(std::u16string_view text, int64_t count) {
  std::u16string out;
  const auto times = static_cast<int32_t>(count);
  if (times > 0) {
    // The budget is charged before the text is built, so a refusal comes ahead of the allocation.
    // Filling an empty target with the text as pattern does the repeating: "ab" three times is a
    // fill to length 6, "ababab".
    TStoredCodeBudget::ChargeText(static_cast<int64_t>(text.size()) * times);
    FillTo(out, text, static_cast<int64_t>(text.size()) * times);
  }
  return out;
}

std::u16string FnExchange(std::u16string_view text, std::u16string_view from, std::u16string_view to) {
  // Only a replacement longer than the searched part can make the text grow, so only then are the
  // matches counted and charged. For "a-b-c" with "-" replaced by "--" there are 2 matches, and
  // the charge is 5 + 2 * 1 = 7 characters. The search resumes behind each match, so matches do
  // not overlap.
  if (!from.empty() && to.size() > from.size()) {
    int64_t found = 0;
    const TQlbPartFinder<char16_t> finder(from);
    for (size_t at = finder.Find(text); at != std::u16string_view::npos; at = finder.Find(text, at + from.size()))
      ++found;
    TStoredCodeBudget::ChargeText(static_cast<int64_t>(text.size()) +
                                  found * static_cast<int64_t>(to.size() - from.size()));
  }
  return WideReplaceAll(text, from, to);
}

void FnStr(TQlbRoutineHost& host, const TQlbVariant& value, int64_t width, int64_t precision, char16_t thousands,
           char16_t fill, char16_t decimal, int16_t& error, TQlbVariant& result, const TQlbRelation* relation,
           uint16_t column) {
  if (value.Tag == etNothing) {
    QlbVarSetString(result, u"", false);
    return;
  }
  TQlbVariant number;
  // Integer is tried first, so a value that converts to it is shown without decimals whatever
  // precision was asked for. The real conversion runs only when the integer one is refused, and a
  // type that fits neither ends in a type mismatch and a null result.
  const bool integer = host.TypesCompatible(etInteger, value.Tag, true) &&
                       host.ConvertEasyValue(number, value, etInteger, true) >= 0;
  if (!integer && !(host.TypesCompatible(etReal, value.Tag, host.StrictArithmetic()) &&
                    host.ConvertEasyValue(number, value, etReal, host.StrictArithmetic()) >= 0)) {
    SetErrorWord(host, error, kMsgTypeMismatch, EasyTypeToStr(value.Tag) + u"->" + EasyTypeToStr(etReal));
    QlbVarSetNull(result);
    return;
  }
  // With a relation given, an integer is taken as an ordinal of that column's enumeration and its
  // name is returned; width, fill and separators play no part then.
  if (integer && relation != nullptr) {
    std::string name;
    relation->GetEnumValueName(column, static_cast<int32_t>(number.PayloadInt64()), name);
    QlbVarSetString(result, AnsiToWide(name), false);
    return;
  }
  const double real = integer ? static_cast<double>(number.PayloadInt64()) : number.PayloadDouble();
  // Out-of-range requests are clamped instead of refused: decimals to 0..11 and the width to
  // 0..80.
  const int decimals = integer ? 0 : static_cast<int>(std::clamp<int64_t>(precision, 0, 11));
  const std::string text = FormatFloatText(static_cast<int>(std::clamp<int64_t>(width, 0, 80)), decimals,
                                           AnsiOf(thousands), AnsiOf(decimal), AnsiOf(fill), real);
  QlbVarSetString(result, AnsiToWide(text), false);
}

std::u16string FnLeftStr(std::u16string_view text, int64_t count) {
  const auto n = static_cast<int32_t>(count);
  if (n <= 0) return {};
  return std::u16string(text.substr(0, static_cast<size_t>(n)));
}

std::u16string FnRightStr(std::u16string_view text, int64_t count) {
  const auto n = static_cast<int32_t>(count);
  if (n <= 0) return {};
  // The minimum keeps the unsigned subtraction below from wrapping when more characters are asked
  // for than exist. For "abcd" and 2 the copy starts at 4 - 2 = 2 and gives "cd"; for 9 it is the
  // whole text.
  const size_t keep = std::min(text.size(), static_cast<size_t>(n));
  return std::u16string(text.substr(text.size() - keep));
}

std::u16string FnFillStr(std::u16string_view text, std::u16string_view pattern, int64_t length) {
  std::u16string out(text);
  // An empty pattern leaves the text as it is, even when it is longer than the wanted length.
  // Otherwise the result has exactly that length: "abc" with "*" gives "abc**" for 5 and "ab" for
  // 2.
  if (!pattern.empty()) {
    TStoredCodeBudget::ChargeText(static_cast<int32_t>(length));
    FillTo(out, pattern, static_cast<int32_t>(length));
  }
  return out;
}

std::u16string FnHexStr(int64_t value, int64_t digits) {
  auto width = static_cast<int32_t>(digits);
  // A width outside 0..32 means no padding, which also keeps the output within the 40-byte buffer.
  // Only the low 32 bits of the value are shown: 255 with 4 digits gives "00FF", and -1 gives
  // "FFFFFFFF".
  if (width < 0 || width > 32) width = 0;
  std::array<char, 40> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%0*X", width, static_cast<unsigned>(static_cast<uint32_t>(value)));
  return AnsiToWide(buffer.data());
}

std::u16string FnNewGuid(bool executing) {
  std::array<uint8_t, 16> guid{};
  // Without execution no random bytes are drawn and the result is the text of the all-zero GUID,
  // so the result keeps its usual form.
  if (executing) {
    platform::RandomBytes(guid.data(), guid.size());
    // Version 4 in the high half of the third field (little-endian), the
    // variant bits 10 in byte 8.
    guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);
    guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
  }
  return AnsiToWide(GuidToText(guid));
}

// Takes the program text from the first source present: the array variable, then the file, then
// the memo text. Every path returns 0; a failure shows only in the error word.
int64_t FnExecProg(TQlbCoreSolver& solver, uint16_t arrayVariable, std::u16string_view fileName,
                   std::string_view memoText, bool executing, int16_t& error) {
  if (!executing) return 0;
  std::string lines;
  if (arrayVariable != 0) {
    TQlbArrayVariable* array = solver.Variables().ArrayVariable(arrayVariable);
    if (array == nullptr || array->Type() != etString) {
      SetErrorWord(solver, error, kMsgTypeMismatch, u"<unknown> -> String[]");
      return 0;
    }
    for (const std::string& line : array->Store().Texts) {
      lines += line;
      lines += "\r\n";
    }
  } else if (!fileName.empty()) {
    std::unique_ptr<TQlbTextLine> first;
    const int16_t loaded = LoadTextLines(ShortAnsi(fileName), first, false, 256);
    if (loaded != 0) {
      SetErrorWord(solver, error, loaded, fileName);
      return 0;
    }
    JoinTextLines(first.get(), lines);
  } else {
    const TQlbTextLines split = SplitTextLines(memoText);
    JoinTextLines(split.First.get(), lines);
  }
  // Checked after the text is gathered, so an unsuitable array or an unreadable file is reported
  // ahead of a missing runner.
  if (!solver.ProgramRunner) {
    SetErrorWord(solver, error, kMsgFreeText, u"No program runner is installed");
    return 0;
  }
  solver.ProgramRunner(lines);
  return 0;
}

}  // namespace qlb
