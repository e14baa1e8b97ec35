/*
 * Compares, converts, trims, pads and searches 8-bit and UTF-16 text, and turns numbers into text
 * and back independently of the host's locale. Many public functions are thin: they call templates
 * and helpers in the unnamed namespace, so both character widths share one algorithm. Fixed and
 * exponent output works on decimal digits in FixedText and ExponentText, and floating-point input
 * goes through ParseDouble. Shared state is the replaceable format settings and the OEM/ANSI
 * tables, each built on first use; the tables are only read after that.
 */
#include "foundation/QlbConvert.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbTextSearch.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformRandom.h"

namespace qlb {
namespace {

// CompareFoldedImpl loads eight bytes as one integer and takes the lowest differing bit as the
// first differing character, which holds only when the first byte in memory is the least
// significant.
static_assert(std::endian::native == std::endian::little,
              "counted wide strings and value buffers assume a little-endian host");

// ---------------------------------------------------------------------------
// Format settings

TQlbFormatSettings& MutableSettings() {
  // Built at the first call, so it is ready even for code that runs during static initialisation.
  // FormatSettings hands out a reference to this one object and SetFormatSettings assigns into it,
  // so a reference obtained earlier shows the new values.
  static TQlbFormatSettings settings = CLocaleFormatSettings();
  return settings;
}

// ---------------------------------------------------------------------------
// Accent folding of the ANSI characters 128..255.

constexpr std::array<uint8_t, 128> MakeAccentFold() {
  // Starts as the identity, so a character without an entry below folds to itself. Index 0 stands
  // for code 128, which is why set subtracts 128 from the codes it is given.
  std::array<uint8_t, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = static_cast<uint8_t>(128 + i);
  auto set = [&t](int from, int to, char c) {
    for (int k = from; k <= to; ++k) t[k - 128] = static_cast<uint8_t>(c);
  };
  set(0x8A, 0x8A, 'S');  // Š
  set(0x8C, 0x8C, 'O');  // Œ
  set(0x9A, 0x9A, 's');  // š
  set(0x9C, 0x9C, 'o');  // œ
  set(0x9F, 0x9F, 'Y');  // Ÿ
  set(0xC0, 0xC6, 'A');
  set(0xC7, 0xC7, 'C');
  set(0xC8, 0xCB, 'E');
  set(0xCC, 0xCF, 'I');
  set(0xD0, 0xD0, 'D');
  set(0xD1, 0xD1, 'N');
  set(0xD2, 0xD6, 'O');
  set(0xD8, 0xD8, 'O');
  set(0xD9, 0xDC, 'U');
  set(0xDD, 0xDD, 'Y');
  set(0xDF, 0xDF, 's');
  set(0xE0, 0xE6, 'a');
  set(0xE7, 0xE7, 'c');
  set(0xE8, 0xEB, 'e');
  set(0xEC, 0xEF, 'i');
  set(0xF0, 0xF0, 'd');
  set(0xF1, 0xF1, 'n');
  set(0xF2, 0xF6, 'o');
  set(0xF8, 0xF8, 'o');
  set(0xF9, 0xFC, 'u');
  set(0xFD, 0xFD, 'y');
  set(0xFF, 0xFF, 'y');
  return t;
}

constexpr std::array<uint8_t, 128> kAccentFold = MakeAccentFold();
// The largest size_t, so a text without a folded character ranks as if its accent came after every
// real position. The final comparison in CompareFoldedImpl relies on this.
constexpr size_t kNoFold = std::numeric_limits<size_t>::max();
constexpr uint32_t kSharpS = 0xDF;

// One step of the folded walk over one text: yields the folded code of the
// character at idx and moves idx, except on the first half of a ß, which is
// read twice.
inline uint32_t FoldStep(uint32_t code, size_t& idx, bool& inSharpS, size_t& firstFold,
                         bool caseMatters) {
  // Second half of a ß: the code passed in is ignored, another s is delivered and only now does
  // the index move on. Until then idx still points at the ß, so the caller sees that text as
  // unfinished; that makes ß equal to "ss" but greater than a single "s".
  if (inSharpS) {
    inSharpS = false;
    ++idx;
    code = 's';
  } else if (code == '^') {
    code = ' ';
    ++idx;
  } else if (code == kSharpS) {
    inSharpS = true;
    code = 's';
  } else {
    // Records where the first character of 128 to 255 stood, even when the table leaves its code
    // unchanged. Just the first position is kept; it serves as a tie-break once all folded codes
    // are equal. A ß is taken by the branch above and is not recorded.
    if (code >= 0x80 && code <= 0xFF) {
      code = kAccentFold[code - 0x80];
      if (firstFold == kNoFold) firstFold = idx;
    }
    ++idx;
  }
  // Runs after the accent fold, so ä becomes a and then A. The s of a ß is raised here as well.
  if (!caseMatters && code >= 'a' && code <= 'z') code -= 32;
  return code;
}

// Folded codes of the ASCII characters: "^" as a blank, and without case
// significance a..z raised.
constexpr std::array<uint8_t, 128> MakeAsciiFold(bool caseMatters) {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = static_cast<uint8_t>(c == '^' ? ' ' : (!caseMatters && c >= 'a' && c <= 'z') ? c - 32 : c);
  }
  return t;
}
constexpr std::array<uint8_t, 128> kAsciiFoldCase = MakeAsciiFold(true);
constexpr std::array<uint8_t, 128> kAsciiFoldNoCase = MakeAsciiFold(false);

template <class Unit>
inline uint32_t RawUnit(Unit u) {
  // Plain char may be signed; without the unsigned step 0xE4 would widen to 0xFFFFFFE4, miss the
  // 128 to 255 test in FoldStep and sort above every other code.
  return static_cast<std::make_unsigned_t<Unit>>(u);
}

// Both forms fold the same codes: a UTF-16 unit of 0..255 compares exactly as
// the 8-bit character of that code, a unit above 255 by its value. A unit is
// not mapped back to the ANSI code page: the euro sign (U+20AC) is not 0x80
// here, so stored wide keys keep one order whatever the code page holds.
template <class Unit>
int CompareFoldedImpl(const Unit* a, const Unit* b, size_t na, size_t nb, int flags) {
  // A star at the end of the second text turns the comparison into a prefix test: the star is
  // dropped and the first text is cut to the same length. "Smith" against "Smi*" compares "Smi"
  // with "Smi" and gives 0, while "Sm" stays shorter and gives -1. A star in the first text has no
  // such meaning.
  if ((flags & kFoldPrefixStar) && nb > 0 && b[nb - 1] == static_cast<Unit>('*')) {
    --nb;
    if (na > nb) na = nb;
  }
  const bool caseMatters = (flags & kFoldCaseSensitive) != 0;
  const uint8_t* asciiFold = caseMatters ? kAsciiFoldCase.data() : kAsciiFoldNoCase.data();
  size_t i = 0, j = 0;
  bool sharpA = false, sharpB = false;
  size_t foldA = kNoFold, foldB = kNoFold;
  for (;;) {
    // The fast loop may run only when neither text stands in the middle of a ß, because it
    // advances both indexes together and knows nothing of the pending second s.
    if (!sharpA && !sharpB) {
      // Equal characters and ASCII pairs need no state: the common case.
      // Local indexes: stores through the 8-bit buffers could otherwise be
      // assumed to alias them.
      size_t ii = i, jj = j;
      while (ii < na && jj < nb) {
        if constexpr (sizeof(Unit) == 1) {
          // Keys next to each other in an index share long prefixes: equal
          // bytes go eight at a time, up to the first that differs.
          if (ii + 8 <= na && jj + 8 <= nb) {
            uint64_t wa, wb;
            std::memcpy(&wa, a + ii, 8);
            std::memcpy(&wb, b + jj, 8);
            if (wa == wb) {
              ii += 8;
              jj += 8;
              continue;
            }
            // The lowest set bit of the xor lies in the first differing byte, and dividing by 8
            // gives the count of equal bytes before it. If the first difference is in byte 3, the
            // bit number is 24 to 31 and same is 3. The code below then handles that differing
            // pair.
            const size_t same = static_cast<size_t>(std::countr_zero(wa ^ wb)) >> 3;
            ii += same;
            jj += same;
          }
        }
        const uint32_t x = RawUnit(a[ii]), y = RawUnit(b[jj]);
        if (x != y) {
          // A differing pair with a character outside ASCII needs accent and ß handling, so it is
          // left to FoldStep with the indexes still on it.
          if ((x | y) >= 0x80) break;
          const uint8_t fx = asciiFold[x], fy = asciiFold[y];
          if (fx != fy) return fx < fy ? -1 : 1;
        }
        ++ii;
        ++jj;
      }
      i = ii;
      j = jj;
    }
    // Either text may end first. An index still on a half-read ß counts as not ended, so the
    // length checks after the loop settle such cases too.
    if (i >= na || j >= nb) break;
    const uint32_t x = FoldStep(RawUnit(a[i]), i, sharpA, foldA, caseMatters);
    const uint32_t y = FoldStep(RawUnit(b[j]), j, sharpB, foldB, caseMatters);
    // Accents at the same position in both texts cancel out, so a later accent can still decide.
    // When only one side has one, its position stays recorded until the end.
    if (foldA == foldB) foldA = foldB = kNoFold;
    if (x != y) return x < y ? -1 : 1;
  }
  // All compared codes were equal, so the longer text is greater. Accents come last: "resume" and
  // "resumé" differ only here, where the accented text is the greater one.
  if (i < na) return 1;
  if (j < nb) return -1;
  if (foldA == foldB) return 0;
  return foldA < foldB ? 1 : -1;  // the earlier accent makes its text greater
}

// ---------------------------------------------------------------------------
// OEM/ANSI look-alike tables, built from the exact code-page tables.

struct OemAnsiTables {
  std::array<unsigned char, 256> OemToAnsi{};
  std::array<unsigned char, 256> AnsiToOem{};

  // Fills both tables by way of Unicode, then overwrites chosen entries with look-alikes. The
  // order matters, since the loop writes all 256 entries and would undo replacements made before
  // it.
  OemAnsiTables() {
    for (int b = 0; b < 256; ++b) {
      const char16_t fromOem = OemCharToWide(static_cast<unsigned char>(b));
      OemToAnsi[b] = static_cast<unsigned char>(WideCharToAnsi(fromOem));
      const char16_t fromAnsi = AnsiCharToWide(static_cast<unsigned char>(b));
      AnsiToOem[b] = static_cast<unsigned char>(WideCharToOem(fromAnsi));
    }
    auto oem = [this](std::initializer_list<int> codes, int to) {
      for (int c : codes) OemToAnsi[c] = static_cast<unsigned char>(to);
    };
    oem({15}, 164);
    oem({20}, 182);
    oem({21}, 167);
    // Several codes share one target, here ten of them 166, so the tables are not inverses of each
    // other and a round trip may change text.
    oem({176, 177, 178, 179, 180, 185, 186, 204, 219, 254}, 166);
    oem({187, 188, 191, 192, 195, 197, 200, 201, 206, 217, 218}, 43);
    oem({193, 194, 196, 202, 203, 205}, 45);
    oem({213}, 105);
    oem({220}, 95);
    oem({223}, 175);
    oem({242}, 61);
    oem({255}, 255);
    auto ansi = [this](std::initializer_list<int> codes, int to) {
      for (int c : codes) AnsiToOem[c] = static_cast<unsigned char>(to);
    };
    ansi({128, 129, 141, 143, 144, 157}, 95);
    ansi({130, 145, 146}, 39);
    ansi({132, 147, 148}, 34);
    ansi({133}, 46);
    ansi({134}, 197);
    ansi({135}, 206);
    ansi({136}, 94);
    ansi({137}, 37);
    ansi({138}, 83);
    ansi({139}, 60);
    ansi({140}, 79);
    ansi({142}, 90);
    ansi({149}, 7);
    ansi({150, 151}, 45);
    ansi({152}, 126);
    ansi({153}, 84);
    ansi({154}, 115);
    ansi({155}, 62);
    ansi({156}, 111);
    ansi({158}, 122);
    ansi({159}, 89);
    ansi({255}, 255);
  }
};

// The constructor runs once, at the first conversion, and the language makes that first call safe
// between threads. Loops over whole texts fetch the table once and index it directly.
const OemAnsiTables& Tables() {
  static const OemAnsiTables tables;
  return tables;
}

// ---------------------------------------------------------------------------
// Number text helpers (locale-independent).

std::string NonFiniteText(double value) {
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}

// Fixed notation with `decimals` decimals, rounded half away from zero on the
// shortest decimal digits that identify the double: 2.675 gives "2.68" and
// 0.125 "0.13", as a reader of the decimal text expects, although the binary
// values lie just below or exactly on the tie. A zero result has no sign.
std::string FixedText(double value, int decimals) {
  // Infinities and NaN have no digits to round, so they leave here as "INF", "-INF" or "NAN".
  // Callers that go on to edit the text check for finite values themselves.
  if (!std::isfinite(value)) return NonFiniteText(value);
  char buffer[40];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  assert(result.ec == std::errc());
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  bool negative = text.front() == '-';
  // The scientific form is taken apart into bare digits and an exponent: 2.675 arrives as
  // "2.675e+00" and yields digits "2675" and exponent 0.
  const size_t e = text.find('e');
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  int exponent = 0;
  // from_chars rejects a leading plus sign, so it is stepped over; a minus sign is read as part of
  // the number.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  // value = 0.digits x 10^pointPos
  int pointPos = exponent + 1;
  // The number of digits that survive. For 2.675 with 2 decimals pointPos is 1 and keep is 3:
  // digit 3 is '5', so "267" is raised to "268" and the result is "2.68". A negative keep means
  // that the value lies below a tenth of the last place and becomes zero.
  const int keep = pointPos + decimals;
  if (keep < static_cast<int>(digits.size())) {
    const bool up = keep >= 0 && digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(std::max(keep, 0)));
    if (up) {
      // Carries through trailing nines. When all kept digits were nines a new leading 1 is
      // inserted and the point moves: 9.995 with 2 decimals keeps "999", which turns into "000",
      // then "1000" with pointPos 2, giving "10.00". The same path turns 0.5 with no decimals into
      // "1", starting from no kept digits at all.
      int k = keep - 1;
      while (k >= 0 && digits[static_cast<size_t>(k)] == '9') digits[static_cast<size_t>(k--)] = '0';
      if (k >= 0) {
        ++digits[static_cast<size_t>(k)];
      } else {
        digits.insert(digits.begin(), '1');
        ++pointPos;
      }
    }
  }
  // Must follow the rounding, because -0.001 with 2 decimals becomes zero only there. An empty
  // digit string counts as zero as well.
  if (digits.find_first_not_of('0') == std::string::npos) negative = false;
  // Reads as zero outside the stored digits. This supplies the zeros between the point and the
  // first digit of a small number, and those after the last digit of a large or short one.
  auto digitAt = [&](int k) {
    return k >= 0 && k < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(k)] : '0';
  };
  std::string out;
  out.reserve(static_cast<size_t>(std::max(pointPos, 1) + decimals + 2));
  if (negative) out += '-';
  if (pointPos <= 0) out += '0';
  for (int k = 0; k < pointPos; ++k) out += digitAt(k);
  if (decimals > 0) {
    out += '.';
    for (int k = 0; k < decimals; ++k) out += digitAt(pointPos + k);
  }
  return out;
}

// Up to 16 significant digits in exponent form: "1E+20", "-1.5E-300".
std::string ExponentText(double value) {
  // Precision 15 means one digit before the point and 15 after it. 1e20 arrives as
  // "1.000000000000000e+20"; the zeros and then the bare point are removed and the exponent is
  // kept with its sign.
  if (!std::isfinite(value)) return NonFiniteText(value);
  char buffer[40];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 15);
  assert(result.ec == std::errc());
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = text.find('e');
  std::string mantissa(text.substr(0, e));
  if (mantissa.find('.') != std::string::npos) {
    while (mantissa.back() == '0') mantissa.pop_back();
    if (mantissa.back() == '.') mantissa.pop_back();
  }
  return mantissa + "E" + std::string(text.substr(e + 1));
}

void StripTrailingZeros(std::string& text) {
  // Without a point the zeros belong to the whole number: "100" must stay "100", while "100.500"
  // becomes "100.5" and "100.000" becomes "100".
  if (text.find('.') == std::string::npos) return;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
}

bool ParseDouble(std::string_view text, double& value) {
  // from_chars does not accept a plus sign, so one is removed here. After a plus no minus is
  // allowed, so "+-1" fails the first-character test below.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const size_t first = (!plus && !text.empty() && text.front() == '-') ? 1 : 0;
  // Only decimal numbers: no "inf", "nan" or hexadecimal forms.
  if (first >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[first])) ||
                                text[first] == '.'))
    return false;
  double parsed = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed,
                                      std::chars_format::general);
  // The whole text has to be used up, so "12x" or a trailing blank fails, as does a number outside
  // the range of a double. The caller's value is written only on success.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
  value = parsed;
  return true;
}

// The text as ASCII, or false when a unit is outside ASCII.
bool WideToAscii(std::u16string_view text, std::string& out) {
  // On a false return the output already has the full length but is only partly filled, so it must
  // not be used.
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= 0x80) return false;
    out[i] = static_cast<char>(text[i]);
  }
  return true;
}

std::string CutShort(std::string text) {
  if (text.size() > kShortStringMax) text.resize(kShortStringMax);
  return text;
}

// ---------------------------------------------------------------------------
// Text helpers

template <class Ch>
std::basic_string<Ch> SwapAtCaret(std::basic_string_view<Ch> text) {
  // Exchanges the parts around the first caret: "Ann^Smith" becomes "Smith^Ann" and "a^b^c"
  // becomes "b^c^a". Text without a caret is returned unchanged, so applying it twice restores a
  // text with at most one caret.
  const size_t p = text.find(static_cast<Ch>('^'));
  if (p == std::basic_string_view<Ch>::npos) return std::basic_string<Ch>(text);
  std::basic_string<Ch> out;
  out.reserve(text.size());
  out.append(text.substr(p + 1));
  out.push_back(static_cast<Ch>('^'));
  out.append(text.substr(0, p));
  return out;
}

// Finds a run of the mask with one-character places in it by keeping, for
// each text position, which prefixes of the run end there (a bit each), so
// the work is the text times the run's length in 64-bit words, never the
// text times the run.
template <class Ch>
class TWildRunFinder {
 public:
  // Builds one bit row per distinct folded character of the run, where bit i says that the
  // character fits place i. The run must not be empty, since Find shifts by size_ - 1;
  // WildcardImpl skips empty runs before it gets here.
  TWildRunFinder(std::basic_string_view<Ch> run, Ch oneChar, Ch (*fold)(Ch))
      : oneChar_(oneChar), words_((run.size() + 63) / 64), size_(run.size()), fold_(fold) {
    // The one-character places are collected in a pass of their own, because each new character
    // row below starts as a copy of the finished any_.
    any_.assign(words_, 0);
    for (size_t i = 0; i < run.size(); ++i)
      if (run[i] == oneChar) any_[i / 64] |= uint64_t{1} << (i % 64);
    for (size_t i = 0; i < run.size(); ++i) {
      if (run[i] == oneChar) continue;
      const Ch c = Fold(run[i]);
      if (chars_.size() * words_ > kMaskWordsMax) {
        // A long run of many letters would take more memory than its text:
        // it is tried place by place, every comparison charged.
        run_ = run;
        chars_.clear();
        masks_.clear();
        return;
      }
      // chars_ stays sorted for the binary search in Find, so a row has to be inserted into masks_
      // at the same rank. Row k covers the words from k * words_ up to (k + 1) * words_.
      auto at = std::lower_bound(chars_.begin(), chars_.end(), c);
      if (at == chars_.end() || *at != c) {
        const size_t index = static_cast<size_t>(at - chars_.begin());
        chars_.insert(at, c);
        masks_.insert(masks_.begin() + static_cast<std::ptrdiff_t>(index * words_), any_.begin(), any_.end());
      }
      const size_t index = static_cast<size_t>(std::lower_bound(chars_.begin(), chars_.end(), c) - chars_.begin());
      masks_[index * words_ + i / 64] |= uint64_t{1} << (i % 64);
    }
  }

  // The first place at or after from where the run ends at or before limit.
  size_t Find(std::basic_string_view<Ch> text, size_t from, size_t limit) const {
    constexpr size_t kNone = std::basic_string_view<Ch>::npos;
    // The first test also keeps the subtraction from wrapping. limit must not exceed the length of
    // the text, as the loops index up to it without another check.
    if (limit < from || limit - from < size_) return kNone;
    if (!run_.empty()) return FindByTrial(text, from, limit);
    std::vector<uint64_t> state(words_, 0);
    const uint64_t last = uint64_t{1} << ((size_ - 1) % 64);
    int64_t tried = 0;
    // Bit i of state means that the first i + 1 places of the run match the text ending here. For
    // "a?c" in "xabc" the rows are a = 011, c = 110 and any other = 010; the state goes 000, 001,
    // 010, 100. The last value has bit 2 set at i = 3, so the match starts at 3 + 1 - 3 = 1.
    for (size_t i = from; i < limit; ++i) {
      const Ch c = Fold(text[i]);
      const auto at = std::lower_bound(chars_.begin(), chars_.end(), c);
      // A character that does not occur in the run can still stand at the one-character places, so
      // it uses any_ instead of an empty row.
      const uint64_t* mask = at != chars_.end() && *at == c
                                 ? masks_.data() + static_cast<size_t>(at - chars_.begin()) * words_
                                 : any_.data();
      // The 1 shifted into the lowest bit lets a new match begin at every text position. Between
      // words the carry is the top bit of the word below, which must be saved before that word is
      // overwritten.
      uint64_t carry = 1;
      for (size_t w = 0; w < words_; ++w) {
        const uint64_t next = state[w] >> 63;
        state[w] = ((state[w] << 1) | carry) & mask[w];
        carry = next;
      }
      tried += static_cast<int64_t>(words_);
      // The work is reported in batches of at least 65536 words to keep ChargeSearch out of the
      // inner loop. Each exit from here on reports the remainder.
      if (tried >= (int64_t{1} << 16)) {
        ChargeSearch(tried);
        tried = 0;
      }
      if ((state[words_ - 1] & last) != 0) {
        ChargeSearch(tried);
        return i + 1 - size_;
      }
    }
    ChargeSearch(tried);
    return kNone;
  }

 private:
  // Upper mark for the mask rows, 2^18 words of 8 bytes or 2 MiB. The check comes before a row is
  // added, so the table may pass it by one row.
  static constexpr size_t kMaskWordsMax = size_t{1} << 18;

  Ch Fold(Ch c) const { return fold_ != nullptr ? fold_(c) : c; }

  size_t FindByTrial(std::basic_string_view<Ch> text, size_t from, size_t limit) const {
    for (size_t at = from; at + size_ <= limit; ++at) {
      size_t i = 0;
      while (i < size_ && (run_[i] == oneChar_ || Fold(run_[i]) == Fold(text[at + i]))) ++i;
      // The extra 1 makes sure that a place failing at its first character is charged too.
      ChargeSearch(static_cast<int64_t>(i) + 1);
      if (i == size_) return at;
    }
    return std::basic_string_view<Ch>::npos;
  }

  // A view into the caller's mask, not a copy, so the mask has to outlive the finder.
  std::basic_string_view<Ch> run_;  // set when tried place by place
  Ch oneChar_;
  size_t words_;
  size_t size_;
  Ch (*fold_)(Ch);
  std::vector<Ch> chars_;
  std::vector<uint64_t> masks_;  // words_ per character of chars_
  std::vector<uint64_t> any_;    // the one-character places
};

// Any run of anyRun matches any text, oneChar one character. The runs of the
// mask between its any-runs are found in turn, each at its first place after
// the one before: where the mask matches at all, it matches so, since any
// later place leaves the runs after it less room. Each run is found in time
// linear in the text, so no text and mask cost their product.
template <class Ch>
bool WildcardImpl(std::basic_string_view<Ch> text, std::basic_string_view<Ch> mask, bool caseSensitive,
                  Ch anyRun, Ch oneChar, Ch (*upCase)(Ch)) {
  // An empty mask accepts any text, not just an empty one.
  if (mask.empty()) return true;
  // A null fold means exact comparison; the run finders take the same convention.
  Ch (*const fold)(Ch) = caseSensitive ? nullptr : upCase;
  auto same = [&](Ch m, Ch t) { return m == oneChar || (fold != nullptr ? fold(m) == fold(t) : m == t); };
  // A run that must stand at a given place of the text.
  auto standsAt = [&](std::basic_string_view<Ch> run, size_t at) {
    ChargeSearch(static_cast<int64_t>(run.size()));
    for (size_t i = 0; i < run.size(); ++i)
      if (!same(run[i], text[at + i])) return false;
    return true;
  };
  // A mask without an any-run is compared place by place and needs equal lengths. The length test
  // comes first because standsAt indexes the text without checking.
  const size_t firstAny = mask.find(anyRun);
  if (firstAny == std::basic_string_view<Ch>::npos)
    return text.size() == mask.size() && standsAt(mask, 0);
  const size_t lastAny = mask.rfind(anyRun);
  const std::basic_string_view<Ch> head = mask.substr(0, firstAny);
  const std::basic_string_view<Ch> tail = mask.substr(lastAny + 1);
  // Head and tail may not share characters: "ab*ba" needs at least four, so "aba" fails here
  // although both ends would fit. The test also keeps the subtraction for end from going below
  // zero.
  if (head.size() + tail.size() > text.size()) return false;
  if (!standsAt(head, 0)) return false;
  const size_t end = text.size() - tail.size();
  if (!standsAt(tail, end)) return false;
  size_t at = head.size();
  size_t runStart = firstAny + 1;
  // Places the runs between the first and the last any-run. With text "abXdeYfg" and mask
  // "ab*d?*fg", head and tail leave positions 2 to 6; the run "d?" is found at 3 and the search
  // would go on from 5. The inner find cannot fail, since lastAny lies at or after runStart.
  while (runStart < lastAny) {
    size_t runEnd = mask.find(anyRun, runStart);
    const std::basic_string_view<Ch> run = mask.substr(runStart, runEnd - runStart);
    runStart = runEnd + 1;
    // Neighbouring any-runs enclose an empty run, which adds no condition.
    if (run.empty()) continue;
    size_t found;
    if (run.find(oneChar) == std::basic_string_view<Ch>::npos)
      found = TQlbPartFinder<Ch>(run, fold).Find(text, at, end);
    else
      found = TWildRunFinder<Ch>(run, oneChar, fold).Find(text, at, end);
    if (found == std::basic_string_view<Ch>::npos) return false;
    at = found + run.size();
  }
  return true;
}

template <class Ch>
std::basic_string<Ch> TrimLeft(std::basic_string_view<Ch> text, Ch c) {
  size_t p = 0;
  while (p < text.size() && text[p] == c) ++p;
  return std::basic_string<Ch>(text.substr(p));
}

template <class Ch>
std::basic_string<Ch> TrimRight(std::basic_string_view<Ch> text, Ch c) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == c) --n;
  return std::basic_string<Ch>(text.substr(0, n));
}

// Cut to width printable characters; returns the printable count kept.
size_t CutPrintable(std::string_view text, size_t width, std::string& out) {
  size_t printable = 0;
  for (char c : text) {
    const bool isPrintable = IsPrintableChar(c);
    // Control characters are copied without counting towards the width. Copying stops at the first
    // printable character beyond it, so control characters directly after the last kept one still
    // come along.
    if (isPrintable && printable == width) break;
    out.push_back(c);
    if (isPrintable) ++printable;
  }
  return printable;
}

bool IsPathDelimiter(char c) { return c == '\\' || c == '/'; }

// Named HTML entities of the ANSI characters 0xC0..0xFF; empty: numeric.
constexpr const char* kLatinEntities[64] = {
    "Agrave", "Aacute", "Acirc",  nullptr,  "Auml",   "Aring",  "AElig",  nullptr,
    "Egrave", "Eacute", "Ecirc",  nullptr,  "Igrave", "Iacute", "Icirc",  nullptr,
    nullptr,  "Ntilde", "Ograve", "Oacute", "Ocirc",  nullptr,  "Ouml",   nullptr,
    "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   nullptr,  nullptr,  "szlig",
    "agrave", "aacute", "acirc",  nullptr,  "auml",   "aring",  "aelig",  nullptr,
    "egrave", "eacute", "ecirc",  nullptr,  "igrave", "iacute", "icirc",  nullptr,
    nullptr,  "ntilde", "ograve", "oacute", "ocirc",  nullptr,  "ouml",   nullptr,
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   nullptr,  nullptr,  nullptr,
};

}  // namespace

// ---------------------------------------------------------------------------
// Format settings

TQlbFormatSettings CLocaleFormatSettings() {
  TQlbFormatSettings s;
  static constexpr const char* kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
  static constexpr const char* kLongMonths[12] = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  // Day 0 is Sunday and month 0 is January. Short names are the first three letters, so
  // "Wednesday" gives "Wed" and "May" is the same in both lists.
  for (int i = 0; i < 7; ++i) {
    s.LongDayNames[i] = kLongDays[i];
    s.ShortDayNames[i] = s.LongDayNames[i].substr(0, 3);
  }
  for (int i = 0; i < 12; ++i) {
    s.LongMonthNames[i] = kLongMonths[i];
    s.ShortMonthNames[i] = s.LongMonthNames[i].substr(0, 3);
  }
  return s;
}

const TQlbFormatSettings& FormatSettings() { return MutableSettings(); }

void SetFormatSettings(const TQlbFormatSettings& settings) { MutableSettings() = settings; }

// ---------------------------------------------------------------------------
// Folding collation

int CompareTextFolded(const char* first, const char* second, size_t firstLength,
                      size_t secondLength, int flags) {
  return CompareFoldedImpl(first, second, firstLength, secondLength, flags);
}

int CompareWideTextFolded(const char16_t* first, const char16_t* second, size_t firstLength,
                          size_t secondLength, int flags) {
  return CompareFoldedImpl(first, second, firstLength, secondLength, flags);
}

int ComparePWideFolded(const char16_t* a, const char16_t* b) {
  // A null pointer is compared as an empty text, so null and "" are equal and both sort before any
  // other text.
  const std::u16string_view va = a ? std::u16string_view(a) : std::u16string_view();
  const std::u16string_view vb = b ? std::u16string_view(b) : std::u16string_view();
  return CompareWideFolded(va, vb);
}

int CompareOemShortFolded(std::string_view a, std::string_view b) {
  // Converted copies: converting the callers' texts in place and back would
  // not restore them, since the look-alike mapping is not reversible.
  char ansiA[kShortStringMax], ansiB[kShortStringMax];
  // The local buffers hold kShortStringMax characters, so anything beyond that takes no part in
  // the comparison. Flags of 0 below mean without case and without the trailing-star rule.
  const size_t na = std::min(a.size(), kShortStringMax);
  const size_t nb = std::min(b.size(), kShortStringMax);
  for (size_t i = 0; i < na; ++i) ansiA[i] = OemToAnsiChar(a[i]);
  for (size_t i = 0; i < nb; ++i) ansiB[i] = OemToAnsiChar(b[i]);
  return CompareTextFolded(ansiA, ansiB, na, nb, 0);
}

// ---------------------------------------------------------------------------
// Case and character classes

// Latin-1 case: only the letters whose two cases sit 32 apart, plus ÿ and
// its upper case at 159; the other code-page letters (š, œ, ž) keep their case.
char UpCaseAnsiChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // Leaves out 0xF7, the division sign, which would otherwise turn into the multiplication sign
  // 0xD7. The range ends at 0xFE because 0xFF - 32 is 0xDF, the ß, so ÿ gets a line of its own.
  if ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7)) return static_cast<char>(u - 32);
  if (u == 0xFF) return '\x9F';
  return c;
}

char LowCaseAnsiChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) return static_cast<char>(u + 32);
  if (u == 0x9F) return '\xFF';
  return c;
}

// Units below 256 are read as their 8-bit codes, so ÿ raises to unit 159;
// units above 255 are never changed.
char16_t UpCaseWideChar(char16_t c) {
  if (c > 0xFF) return c;
  // The step through unsigned char stops sign extension: ä (0xE4) gives 0xC4, where a signed char
  // widened directly would give 0xFFC4.
  return static_cast<unsigned char>(UpCaseAnsiChar(static_cast<char>(c)));
}

char16_t LowCaseWideChar(char16_t c) {
  if (c > 0xFF) return c;
  return static_cast<unsigned char>(LowCaseAnsiChar(static_cast<char>(c)));
}

void ShortUpperCaseLatin1(std::string& text) {
  for (char& c : text) c = UpCaseAnsiChar(c);
}

// Letter case of wide text by the letters' own rules: Latin (with its
// extensions A and B where the cases pair up), Greek, Cyrillic and
// Armenian. Units without a case stay.
char16_t WideLetterUpper(char16_t c) {
  // Differs from UpCaseWideChar, which works on 8-bit codes: here ÿ becomes U+0178, there unit
  // 159. One unit always gives one unit, so ß, which has no single-unit capital in these rules,
  // stays as it is.
  if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  if (c == 0xB5) return 0x39C;  // micro sign: Greek mu
  if (c == 0xFF) return 0x178;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);
  // In this block capitals are even and the small letter follows, so 0x101 becomes 0x100. The
  // dotless i at 0x131 would become 0x130 by that rule and is handled on the next line.
  if (c >= 0x100 && c <= 0x137 && c != 0x131) return (c & 1) != 0 ? static_cast<char16_t>(c - 1) : c;
  if (c == 0x131) return u'I';
  // The parity is reversed here: capitals are odd, so 0x13A becomes 0x139. Each of the ranges
  // below has its own parity, and merging two of them would shift letters to the wrong neighbour.
  if (c >= 0x139 && c <= 0x148) return (c & 1) == 0 ? static_cast<char16_t>(c - 1) : c;
  if (c >= 0x14A && c <= 0x177) return (c & 1) != 0 ? static_cast<char16_t>(c - 1) : c;
  if (c == 0x17A || c == 0x17C || c == 0x17E) return static_cast<char16_t>(c - 1);
  if (c == 0x17F) return u'S';
  if (c >= 0x1CD && c <= 0x1DC) return (c & 1) == 0 ? static_cast<char16_t>(c - 1) : c;
  if (c >= 0x1DE && c <= 0x1EF) return (c & 1) != 0 ? static_cast<char16_t>(c - 1) : c;
  if (c >= 0x1F8 && c <= 0x21F) return (c & 1) != 0 ? static_cast<char16_t>(c - 1) : c;
  // Has to come before the range below, which would turn 0x3C2 into the unassigned 0x3A2. Both
  // small sigmas share one capital, so lowering it again yields 0x3C3.
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3CB) return static_cast<char16_t>(c - 32);
  if (c == 0x3AC) return 0x386;
  // The accented Greek letters do not keep the distance of 32: 0x3AD - 37 is 0x388, and 0x3CD - 63
  // two lines further on is 0x38E.
  if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 37);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 63);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return (c & 1) != 0 ? static_cast<char16_t>(c - 1) : c;
  }
  if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) == 0 ? static_cast<char16_t>(c - 1) : c;
  if (c == 0x4CF) return 0x4C0;
  if (c >= 0x561 && c <= 0x586) return static_cast<char16_t>(c - 48);
  return c;
}

char16_t WideLetterLower(char16_t c) {
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  if (c == 0x130) return u'i';
  if (c >= 0x100 && c <= 0x137) return (c & 1) == 0 ? static_cast<char16_t>(c + 1) : c;
  if (c >= 0x139 && c <= 0x148) return (c & 1) != 0 ? static_cast<char16_t>(c + 1) : c;
  if (c >= 0x14A && c <= 0x177) return (c & 1) == 0 ? static_cast<char16_t>(c + 1) : c;
  if (c == 0x179 || c == 0x17B || c == 0x17D) return static_cast<char16_t>(c + 1);
  if (c >= 0x1CD && c <= 0x1DC) return (c & 1) != 0 ? static_cast<char16_t>(c + 1) : c;
  if (c >= 0x1DE && c <= 0x1EF) return (c & 1) == 0 ? static_cast<char16_t>(c + 1) : c;
  if (c >= 0x1F8 && c <= 0x21F) return (c & 1) == 0 ? static_cast<char16_t>(c + 1) : c;
  // 0x3A2 is an unassigned gap among the capitals and stays unchanged.
  if ((c >= 0x391 && c <= 0x3AB) && c != 0x3A2) return static_cast<char16_t>(c + 32);
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return static_cast<char16_t>(c + 37);
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return static_cast<char16_t>(c + 63);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return (c & 1) == 0 ? static_cast<char16_t>(c + 1) : c;
  }
  if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) != 0 ? static_cast<char16_t>(c + 1) : c;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x531 && c <= 0x556) return static_cast<char16_t>(c + 48);
  return c;
}

std::u16string WideUpper(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = WideLetterUpper(c);
  return out;
}

std::u16string WideLower(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = WideLetterLower(c);
  return out;
}

void WideUpperCaseLatin1(std::u16string& text) {
  for (char16_t& c : text) c = UpCaseWideChar(c);
}

void WideLowerCaseLatin1(std::u16string& text) {
  for (char16_t& c : text) c = LowCaseWideChar(c);
}

bool IsLetterChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // Besides A to Z just Ä, Ö, Ü, their small forms and ß count as letters; other accented letters
  // such as é do not.
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == 0xC4 || u == 0xD6 ||
         u == 0xDC || u == 0xE4 || u == 0xF6 || u == 0xFC || u == 0xDF;
}

bool IsPrintableChar(char c) { return static_cast<unsigned char>(c) >= 32; }

bool IsIdentCharAnsi(char c) {
  // Raising first folds the small letters into the ranges tested. Digits, '@', '_' and '-' have no
  // case, and ß is left alone by UpCaseAnsiChar, so it needs its own test.
  const unsigned char u = static_cast<unsigned char>(UpCaseAnsiChar(c));
  return (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '@' || u == '_' || u == '-' ||
         u == 0xC4 || u == 0xD6 || u == 0xDC || u == 0xE4 || u == 0xF6 || u == 0xFC || u == 0xDF;
}

bool IsIdentCharWide(char16_t c) {
  if (c > 0xFF) return false;
  return IsIdentCharAnsi(static_cast<char>(c));
}

std::string TranslitUmlautChar(char c) {
  // Both cases of an umlaut give a pair of capitals, ß gives "SS" and a hyphen vanishes. All other
  // characters keep their case.
  switch (static_cast<unsigned char>(c)) {
    case 0xC4: case 0xE4: return "AE";
    case 0xD6: case 0xF6: return "OE";
    case 0xDC: case 0xFC: return "UE";
    case 0xDF: return "SS";
    case '-': return "";
    default: return std::string(1, c);
  }
}

std::string ShortTranslitUmlauts(std::string_view text, size_t maxLength) {
  std::string out;
  for (char c : text) out += TranslitUmlautChar(c);
  // The cut follows the replacement, so the limit applies to the longer text: "Grundstücke"
  // becomes "GrundstUEcke" and is cut to "GrundstUEc". No result exceeds 10 characters, whatever
  // maxLength says.
  out.resize(std::min({out.size(), size_t{10}, maxLength}));
  return out;
}

void ClampWideToLatin1(std::u16string& text) {
  for (char16_t& c : text) {
    // Every unit above 255 becomes the same 0xFE, so different characters can no longer be told
    // apart afterwards.
    if (c > 0xFF) c = 0xFE;
  }
}

// ---------------------------------------------------------------------------
// OEM/ANSI

char OemToAnsiChar(char c) {
  return static_cast<char>(Tables().OemToAnsi[static_cast<unsigned char>(c)]);
}

char AnsiToOemChar(char c) {
  return static_cast<char>(Tables().AnsiToOem[static_cast<unsigned char>(c)]);
}

void OemToAnsiShort(std::string& text) { OemToAnsiStr(text); }

void OemToAnsiStr(std::string& text) {
  const auto& table = Tables().OemToAnsi;
  for (char& c : text) c = static_cast<char>(table[static_cast<unsigned char>(c)]);
}

void OemToAnsiPChar(char* text) {
  if (!text) return;
  const auto& table = Tables().OemToAnsi;
  // Converts in place and stops at the terminating zero, so the text has to be terminated and
  // writable.
  for (; *text; ++text) *text = static_cast<char>(table[static_cast<unsigned char>(*text)]);
}

void AnsiToOemShort(std::string& text) { AnsiToOemStr(text); }

void AnsiToOemStr(std::string& text) {
  const auto& table = Tables().AnsiToOem;
  for (char& c : text) c = static_cast<char>(table[static_cast<unsigned char>(c)]);
}

void OemToAnsiWide(std::u16string& text) {
  const auto& table = Tables().OemToAnsi;
  for (char16_t& c : text) {
    // Units from 256 up have no entry in the table and stay; the test also keeps the index in
    // range.
    if (c < 256) c = table[c];
  }
}

void AnsiToOemWide(std::u16string& text) {
  const auto& table = Tables().AnsiToOem;
  for (char16_t& c : text) {
    if (c < 256) c = table[c];
  }
}

// ---------------------------------------------------------------------------
// Numbers to text

std::string FloatToShortText(int decimals, double value) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  if (decimals >= 0) {
    std::string text = FixedText(value, std::min(decimals, static_cast<int>(kShortStringMax)));
    // Fixed notation of a huge magnitude needs a digit for each power of ten, 301 for 1e300. Text
    // over the short-string limit takes the exponent form instead of being cut, as a cut would
    // change the value.
    if (text.size() > kShortStringMax) return ExponentText(value);
    return text;
  }
  // The cut below keeps a decimal point only below 10^16; larger magnitudes
  // would lose their last digits, so they take the exponent form.
  if (std::fabs(value) >= 1e16) return ExponentText(value);
  std::string text = FixedText(value, 15);
  // Leaves 17 characters, or 18 with a sign. Below 10^16 there are at most 16 digits before the
  // point, so the point always survives and StripTrailingZeros can tell decimals from whole
  // digits. Digits beyond the limit are cut, not rounded.
  const size_t keep = text.front() == '-' ? 18 : 17;
  if (text.size() > keep) text.resize(keep);
  StripTrailingZeros(text);
  return text;
}

std::string FloatToCompactText(double value) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  const double whole = std::trunc(value);
  if (whole == value) return FixedText(value, 0);
  std::string intText = FixedText(std::fabs(whole), 0);
  // Whole and decimal digits together come to 15: 1234.5678 has four whole digits and so gets 11
  // decimals, after which the zeros are stripped. Whole numbers have already left above with all
  // their digits.
  const int decimals = std::max(0, 15 - static_cast<int>(intText.size()));
  std::string text = FixedText(value, decimals);
  StripTrailingZeros(text);
  return text;
}

void FloatToPCharBuf(char* buffer, size_t length, double value) {
  if (!buffer) return;
  const std::string text = FixedText(value, 15);
  // Up to length characters are copied, and the terminator goes after them, so the buffer needs
  // length + 1 bytes. Excess digits are cut without rounding.
  const size_t n = std::min(length, text.size());
  std::copy_n(text.data(), n, buffer);
  buffer[n] = '\0';
}

std::string FormatFloatText(int width, int decimals, char thousandsSeparator, char decimalChar,
                            char padChar, double value) {
  decimals = std::clamp(decimals, 0, 11);
  width = std::clamp(width, 0, 80);
  std::string text = FixedText(value, decimals);
  if (std::isfinite(value)) {
    size_t point = text.find('.');
    if (point != std::string::npos) text[point] = decimalChar;
    else point = text.size();
    if (thousandsSeparator != '\0') {
      const size_t firstDigit = text.front() == '-' ? 1 : 0;
      // Moves left from the point in steps of three as long as a digit remains before the
      // separator. For "1234567.89" point is 7: inserts happen at 4 and then at 1, giving
      // "1,234,567.89". Going from right to left leaves the later insert positions valid, and
      // firstDigit keeps a separator from following the minus sign.
      for (size_t p = point; p >= firstDigit + 4; p -= 3) {
        text.insert(p - 3, 1, thousandsSeparator);
      }
    }
  }
  // Padding goes before a minus sign, so a pad character of '0' gives "00-5". Text wider than
  // width is not cut.
  if (text.size() < static_cast<size_t>(width)) text.insert(0, width - text.size(), padChar);
  return text;
}

void RoundToDecimals(double& value, int decimals) {
  if (!std::isfinite(value)) return;
  decimals = std::max(decimals, 0);
  // The working text has 15 decimals, so from there on no further digit is left to round by and
  // the value stays as it is.
  if (decimals >= 15) return;
  std::string text = FixedText(value, 15);
  const size_t cut = text.find('.') + static_cast<size_t>(decimals) + 1;
  // Turns the deciding digit into a clear 6, so that the second conversion cannot fall below the
  // tie. 2.675 with 2 decimals gives "2.675000000000000"; cut is 4, the text becomes "2.676", and
  // FixedText makes 2.68 of it.
  if (text[cut] >= '5') text[cut] = '6';
  text.resize(cut + 1);
  double raised = 0;
  if (!ParseDouble(text, raised)) return;
  double rounded = 0;
  if (ParseDouble(FixedText(raised, decimals), rounded)) value = rounded;
}

int32_t FloatToIntClamped(double value) {
  if (std::isnan(value)) return 0;
  // Rounds by the current floating-point mode; the default takes ties to the even number, so 2.5
  // gives 2 and 3.5 gives 4, unlike FixedText.
  const double r = std::nearbyint(value);
  if (r > 2147483647.0) return 2147483647;
  // The lower limit mirrors the upper one, so -2147483648 is never returned; even that exact value
  // becomes -2147483647.
  if (r < -2147483647.0) return -2147483647;
  return static_cast<int32_t>(r);
}

int64_t FloatToInt64Clamped(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::nearbyint(value);
  // The bound is 2^63, because the largest int64_t is not representable as a double. Reaching it
  // already overflows, hence >=, whereas -2^63 itself fits and the next test uses <.
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

std::string IntToShortPadded(int16_t value, int width) {
  std::string text = std::to_string(value);
  // Pads with blanks on the right up to a width of at most 10. A longer number is never cut.
  const size_t w = static_cast<size_t>(std::clamp(width, 0, 10));
  if (text.size() < w) text.append(w - text.size(), ' ');
  return text;
}

std::string NumberToDigitWords(int64_t value) {
  static constexpr const char* kDigits[10] = {"zero", "one", "two",   "three", "four",
                                              "five", "six", "seven", "eight", "nine"};
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
  // counterpart does not fit the signed type. The sign is not written: -42 gives "four*two", the
  // same as 42.
  const uint64_t magnitude =
      value < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0) out += '*';
    out += kDigits[digits[i] - '0'];
  }
  return out;
}

// Never below 1, so small, zero and negative counts still give a usable step: 250 gives 2 and 50
// gives 1.
int32_t PercentStep(int32_t n) { return std::max(n / 100, 1); }

// ---------------------------------------------------------------------------
// Text to numbers

int WideToInt64(std::u16string_view text, int64_t& value) {
  std::string ascii;
  if (!WideToAscii(text, ascii)) return -1;
  std::string_view v = ascii;
  // from_chars takes a minus but no plus sign. Removing the plus would let "+-5" through as -5, so
  // that pair is refused.
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') return -1;
  }
  int64_t parsed = 0;
  const auto result = std::from_chars(v.data(), v.data() + v.size(), parsed, 10);
  // Empty text, characters after the number and values beyond 64 bits all give -1, and value then
  // keeps its old content.
  if (result.ec != std::errc() || result.ptr != v.data() + v.size()) return -1;
  value = parsed;
  return 0;
}

int WideToFloat(std::u16string_view text, double& value) {
  std::string ascii;
  if (!WideToAscii(text, ascii)) return -1;
  return ParseDouble(ascii, value) ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Text operations

int PosCharFrom(char c, std::string_view text, int start) {
  // Positions are 1-based, and a start below 1 counts as 1. For '.' in "a.b.c" with start 3 the
  // search begins at index 2, finds index 3 and returns 4. A start behind the text simply finds
  // nothing and gives 0.
  const size_t from = static_cast<size_t>(std::max(start, 1) - 1);
  const size_t p = text.find(c, from);
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

int WidePosCharFrom(char16_t c, std::u16string_view text, int start) {
  const size_t from = static_cast<size_t>(std::max(start, 1) - 1);
  const size_t p = text.find(c, from);
  return p == std::u16string_view::npos ? 0 : static_cast<int>(p + 1);
}

int PosDotFrom(std::string_view text, int start) { return PosCharFrom('.', text, start); }

int PosCharOrEnd(char c, std::string_view text, int start) {
  const int p = PosCharFrom(c, text, start);
  // Giving the position after the text when nothing is found lets a caller that splits text handle
  // the last piece like the others.
  return p == 0 ? static_cast<int>(text.size()) + 1 : p;
}

int PosFrom(std::string_view sub, std::string_view text, int offset) {
  // Unlike PosCharFrom, an offset below 1 is not raised to 1 but finds nothing, and neither does
  // an empty search text.
  if (sub.empty() || offset < 1) return 0;
  const size_t p = text.find(sub, static_cast<size_t>(offset - 1));
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

int CountChar(char c, std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), c));
}

bool CharInShortSet(char c, std::string_view set) {
  // Only the first 20 characters of the set count.
  return set.substr(0, 20).find(c) != std::string_view::npos;
}

std::string ShortReplaceChar(std::string_view text, char from, char to) {
  std::string out(text);
  ReplaceCharInPlace(out, from, to);
  return out;
}

std::u16string WideReplaceChar(std::u16string_view text, char16_t from, char16_t to) {
  std::u16string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

void ReplaceCharInPlace(std::string& text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
}

std::u16string WideReplaceAll(std::u16string_view text, std::u16string_view pattern,
                              std::u16string_view replacement) {
  // Located on the UTF-16 text itself: on the ANSI forms every character
  // outside the code page reads "?" and would match any other such character.
  if (pattern.empty()) return std::u16string(text);
  std::u16string out;
  out.reserve(text.size());
  const TQlbPartFinder<char16_t> finder(pattern);
  size_t from = 0;
  // The search resumes behind each match in the original text, so matches do not overlap and
  // inserted text is not searched again: "aaa" with "aa" replaced by "b" gives "ba".
  for (size_t p = finder.Find(text); p != std::u16string_view::npos; p = finder.Find(text, from)) {
    out.append(text.substr(from, p - from));
    out.append(replacement);
    from = p + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string TrimShortBlanks(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  return std::string(text.substr(b, e - b));
}

// Removes every code from 0 to 32 at both ends. The unsigned comparison keeps characters from 128
// up, which may be negative as char, from counting as controls. The result is a view into the
// caller's text and copies nothing.
std::string_view TrimBlanksAndControls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

std::string_view TrimChars(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  // Text made up of blanks alone has to leave here, since the length below is computed from two
  // positions that must exist.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::u16string_view TrimWideSpaces(std::u16string_view text) {
  const size_t first = text.find_first_not_of(u' ');
  if (first == std::u16string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(u' ') - first + 1);
}

std::string TwoDigits(int64_t value) {
  std::string text = std::to_string(value);
  // Only single characters get a zero: 7 gives "07", while 123 and -5 stay as they are.
  if (text.size() < 2) text.insert(0, 1, '0');
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The length test must come first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return UpCaseAnsiChar(x) == UpCaseAnsiChar(y); });
}

std::string ShortTrimLeftChar(std::string_view text, char c) { return TrimLeft(text, c); }
std::u16string WideTrimLeftChar(std::u16string_view text, char16_t c) { return TrimLeft(text, c); }
std::string ShortTrimRightChar(std::string_view text, char c) { return TrimRight(text, c); }
std::u16string WideTrimRightChar(std::u16string_view text, char16_t c) { return TrimRight(text, c); }

std::string ShortPadRight(std::string_view text, int width, char fill) {
  const size_t w = static_cast<size_t>(std::clamp(width, 0, static_cast<int>(kShortStringMax)));
  std::string out;
  const size_t printable = CutPrintable(text, w, out);
  out.append(w - printable, fill);
  // The width counts printable characters only, so control characters can push the text past the
  // short-string limit even when width is within it.
  return CutShort(std::move(out));
}

std::string ShortPadLeft(std::string_view text, int width, char fill) {
  const size_t w = static_cast<size_t>(std::clamp(width, 0, static_cast<int>(kShortStringMax)));
  std::string cut;
  const size_t printable = CutPrintable(text, w, cut);
  return CutShort(std::string(w - printable, fill) + cut);
}

std::string AnsiPadRight(std::string_view text, int width, char fill) {
  // Counts every byte, control characters included, and has no upper limit, unlike ShortPadRight.
  // A negative width gives an empty text.
  const size_t w = static_cast<size_t>(std::max(width, 0));
  std::string out(text.substr(0, w));
  out.append(w - out.size(), fill);
  return out;
}

std::string AnsiPadLeft(std::string_view text, int width, char fill) {
  const size_t w = static_cast<size_t>(std::max(width, 0));
  const std::string_view kept = text.substr(0, w);
  std::string out(w - kept.size(), fill);
  out.append(kept);
  return out;
}

std::unique_ptr<std::string> NewShortStr(std::string_view text) {
  return std::make_unique<std::string>(text.substr(0, kShortStringMax));
}

std::string RandomLetters(int n) {
  std::string out(static_cast<size_t>(std::max(n, 0)), 'a');
  for (char& c : out) c = static_cast<char>('a' + platform::RandomBelow(26));
  return out;
}

std::string ShortSwapAtCaret(std::string_view text) { return SwapAtCaret(text); }
std::string AnsiSwapAtCaret(std::string_view text) { return SwapAtCaret(text); }

void WideSwapAtCaret(std::u16string& text) {
  // The swapped text is complete in a string of its own before the assignment, so reading through
  // the view of the old content is sound.
  text = SwapAtCaret(std::u16string_view(text));
}

void ShortWideSwapAtCaret(std::span<char16_t> buffer) {
  const std::u16string swapped = SwapAtCaret(std::u16string_view(ShortWideToWide(buffer)));
  WideToShortWide(swapped, buffer);
}

std::u16string QuoteStringLiteral(std::u16string_view text) {
  if (text.empty()) return u"''";
  // The first quotation mark met chooses the other one as delimiter; each
  // later delimiter character starts a new piece under the opposite mark.
  char16_t delimiter = u'\'';
  const size_t firstMark = text.find_first_of(u"'\"");
  if (firstMark != std::u16string_view::npos && text[firstMark] == u'\'') delimiter = u'"';
  std::u16string out;
  out.reserve(text.size() + 2);
  out.push_back(delimiter);
  for (char16_t c : text) {
    // The current piece is closed, a plus is written and a new piece opens under the other mark,
    // so no piece contains its own delimiter. For it's "x" the apostrophe comes first and the
    // double mark delimits; at the next double mark the output switches and becomes "it's "+'"x"'.
    if (c == delimiter) {
      out.push_back(delimiter);
      out.push_back(u'+');
      delimiter = delimiter == u'\'' ? u'"' : u'\'';
      out.push_back(delimiter);
    }
    out.push_back(c);
  }
  out.push_back(delimiter);
  return out;
}

bool WildcardMatch(std::string_view text, std::string_view mask, bool caseSensitive, char anyRun,
                   char oneChar) {
  return WildcardImpl(text, mask, caseSensitive, anyRun, oneChar, UpCaseAnsiChar);
}

bool WildcardMatch(std::u16string_view text, std::u16string_view mask, bool caseSensitive,
                   char16_t anyRun, char16_t oneChar) {
  // Without case significance the letters are raised by UpCaseWideChar, which changes nothing
  // above unit 255. Greek or Cyrillic capitals and small letters therefore do not match each
  // other.
  return WildcardImpl(text, mask, caseSensitive, anyRun, oneChar, UpCaseWideChar);
}

bool MatchesWildcard(std::string_view text, std::string_view mask) {
  return WildcardMatch(text, mask, false, '*', '?');
}

bool MatchesWildcard(std::u16string_view text, std::u16string_view mask) {
  return WildcardMatch(text, mask, false, u'*', u'?');
}

// ---------------------------------------------------------------------------
// HTML

std::string CharToHtmlEntity(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  const char* name = nullptr;
  switch (u) {
    case 34: name = "quot"; break;
    case 38: name = "amp"; break;
    case 60: name = "lt"; break;
    case 62: name = "gt"; break;
    case 162: name = "cslash"; break;
    case 169: name = "copy"; break;
    default:
      // A null table entry leaves name unset, and the character then takes the numeric form below:
      // 0xC3 gives "&#195;".
      if (u >= 0xC0) name = kLatinEntities[u - 0xC0];
      break;
  }
  if (name) return std::string("&") + name + ";";
  if (u >= 128) return "&#" + std::to_string(u) + ";";
  return std::string(1, c);
}

std::u16string WideCharToHtml(char16_t c) {
  if (c > 0xFF) return std::u16string(1, c);
  const std::string html = CharToHtmlEntity(static_cast<char>(c));
  // A single character means that there was no entity, so the unit is returned as it came.
  if (html.size() == 1) return std::u16string(1, c);
  return std::u16string(html.begin(), html.end());  // entities are ASCII
}

std::u16string HtmlEncodeWide(std::u16string_view text, std::u16string_view keep) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    // Characters listed in keep bypass the encoding, so a caller can let markup such as '<'
    // through.
    if (keep.find(c) != std::u16string_view::npos) out.push_back(c);
    else out += WideCharToHtml(c);
  }
  return out;
}

std::string HtmlEncodeAnsi(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep.find(c) != std::string_view::npos) out.push_back(c);
    else out += CharToHtmlEntity(c);
  }
  return out;
}

// ---------------------------------------------------------------------------
// TWideShortString

namespace {

// Unit 0 of such a buffer holds the length and the text follows without a terminator, so one unit
// is lost to the count. The count itself fits one 16-bit unit, hence the limit of 65535.
size_t ShortWideCapacity(std::span<char16_t> buffer) {
  return buffer.empty() ? 0 : std::min<size_t>(buffer.size() - 1, 65535);
}

// The stored count, never beyond the units the buffer really has.
size_t ShortWideCount(std::span<const char16_t> buffer) {
  return buffer.empty() ? 0 : std::min<size_t>(buffer[0], buffer.size() - 1);
}

}  // namespace

void WideToShortWide(std::u16string_view text, std::span<char16_t> buffer) {
  if (buffer.empty()) return;
  const size_t n = std::min(text.size(), ShortWideCapacity(buffer));
  buffer[0] = static_cast<char16_t>(n);
  std::copy_n(text.data(), n, buffer.data() + 1);
}

std::u16string ShortWideToWide(std::span<const char16_t> buffer) {
  const size_t n = ShortWideCount(buffer);
  return n == 0 ? std::u16string() : std::u16string(buffer.data() + 1, n);
}

void ShortWideCopy(std::span<const char16_t> source, std::span<char16_t> destination) {
  // Active in debug builds only; with NDEBUG a text that is too long is cut by ShortWideCopyMax.
  assert(ShortWideCount(source) <= ShortWideCapacity(destination));
  ShortWideCopyMax(source, destination);
}

void ShortWideCopyMax(std::span<const char16_t> source, std::span<char16_t> destination) {
  if (destination.empty()) return;
  // The length is fixed before anything is written, and limited by both buffers, so the move below
  // stays within each of them.
  const size_t n = std::min(ShortWideCount(source), ShortWideCapacity(destination));
  // Source and destination may be the same buffer.
  if (n) std::memmove(destination.data() + 1, source.data() + 1, n * sizeof(char16_t));
  destination[0] = static_cast<char16_t>(n);
}

void PWideToShortWide(const char16_t* text, std::span<char16_t> buffer) {
  WideToShortWide(text ? std::u16string_view(text) : std::u16string_view(), buffer);
}

void ShortWideToPWide(std::span<const char16_t> buffer, char16_t* destination, size_t maxUnits) {
  if (!destination) return;
  // The terminator is written after the text, so destination needs room for maxUnits + 1 units.
  const size_t n = std::min(ShortWideCount(buffer), maxUnits);
  if (n) std::copy_n(buffer.data() + 1, n, destination);
  destination[n] = 0;
}

int ShortWidePosChar(std::span<const char16_t> buffer, char16_t c) {
  const size_t n = ShortWideCount(buffer);
  for (size_t i = 0; i < n; ++i) {
    if (buffer[i + 1] == c) return static_cast<int>(i + 1);
  }
  return 0;
}

int ShortWideLength(std::span<const char16_t> buffer) {
  return static_cast<int>(ShortWideCount(buffer));
}

// ---------------------------------------------------------------------------
// File names

void SplitFilePath(std::string_view path, std::string& directory, std::string& name,
                   std::string& extension) {
  // Only backslash and slash end the directory here, so "C:x.txt" has the name "C:x". The path
  // must not be a view into one of the output strings, as they are assigned while it is still
  // being read.
  path = path.substr(0, kShortStringMax);
  size_t nameStart = 0;
  for (size_t i = path.size(); i > 0; --i) {
    if (IsPathDelimiter(path[i - 1])) {
      nameStart = i;
      break;
    }
  }
  directory.assign(path.substr(0, nameStart));
  const std::string_view file = path.substr(nameStart);
  // Searched in the file part alone, so a dot in a directory name is not taken for an extension.
  // "a.b.txt" splits at the last dot into "a.b" and ".txt", and ".profile" has an empty name.
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) {
    name.assign(file);
    extension.clear();
  } else {
    name.assign(file.substr(0, dot));
    // The extension keeps its dot and has at most 16 characters with it.
    extension.assign(file.substr(dot, 16));
  }
}

std::string ExtractBaseName(std::string_view path) {
  std::string directory, name, extension;
  SplitFilePath(path, directory, name, extension);
  return name;
}

std::string_view PathDirectory(std::string_view path) {
  // The colon counts as a delimiter as well, so "C:x.txt" gives "C:" here, in contrast to
  // SplitFilePath. The returned views point into the caller's path.
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut + 1);
}

std::string_view PathFileName(std::string_view path) {
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view PathExtension(std::string_view path) {
  const std::string_view file = PathFileName(path);
  const size_t dot = file.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : file.substr(dot);
}

std::string BuildFilePath(std::string_view directory, std::string_view fileName,
                          std::string_view extension) {
  std::string out(directory);
  // An empty directory stays empty: a delimiter would make the name absolute.
  if (!out.empty() && !IsPathDelimiter(out.back())) out += kPathDelimiter;
  // Directory and extension of fileName are dropped and the given extension is appended as it
  // stands, so it must bring its own dot: "a.dat" with ".idx" gives "a.idx".
  out += ExtractBaseName(fileName);
  out += extension;
  return CutShort(std::move(out));
}

bool IsExistingFile(std::string_view name) {
  return !name.empty() && platform::FileExists(std::string(name));
}

int32_t DeleteFileIO(std::string_view name) {
  const std::string path(name);
  // The system this engine follows refuses to delete a directory as a file.
  if (platform::DirectoryExists(path)) return platform::kErrorAccessDenied;
  return platform::DeleteFile(path) ? platform::kErrorSuccess : platform::LastError();
}

int BlobTypeFromExt(std::string_view fileName) {
  std::string directory, name, extension;
  SplitFilePath(fileName, directory, name, extension);
  // Raising the extension first makes the comparisons independent of case; an extension not listed
  // gives 0.
  ShortUpperCaseLatin1(extension);
  if (extension == ".BMP" || extension == ".DIB") return 1;
  if (extension == ".PCX") return 2;
  if (extension == ".WAV") return 3;
  if (extension == ".WMF" || extension == ".EMF") return 4;
  if (extension == ".GIF") return 5;
  if (extension == ".JPG" || extension == ".JPEG") return 6;
  return 0;
}

int SplitTableFieldRef(int mode, std::u16string_view text, std::u16string& table, std::u16string& column) {
  const size_t equals = text.find(u'=');
  if (equals == std::u16string_view::npos) return -1;
  // Mode 1 reads the reference at the start of the text behind one leading character; every other
  // mode reads it after the equals sign, again skipping one character. In "x=[$Orders[Id]]" the
  // equals sign is at 1, so start is 3, the inner bracket is at 10 and the closing one at 13.
  const size_t start = mode == 1 ? 1 : equals + 2;  // 0-based
  if (start >= text.size()) return -2;
  const size_t end = text.find(u']', start);
  if (end == std::u16string_view::npos) return -2;
  const size_t bracket = text.find(u'[', start);
  // The opening bracket must come before the first closing one. All failures return before the
  // outputs are assigned, so table and column then keep their content.
  if (bracket == std::u16string_view::npos || bracket > end) return -2;
  // A leading '$' is not part of the table name: the example above gives table "Orders" and column
  // "Id".
  const size_t nameStart = text[start] == u'$' && start < bracket ? start + 1 : start;
  table.assign(text.substr(nameStart, bracket - nameStart));
  column.assign(text.substr(bracket + 1, end - bracket - 1));
  return 0;
}

}  // namespace qlb
