/*
 * Converts text between two 8-bit code pages, UTF-16 and UTF-8, with Unicode as the hub: one 8-bit
 * page reaches the other by widening each byte and narrowing the result. Bytes below 0x80 stand
 * for themselves and higher ones index a 128-entry table; the way back uses reverse maps derived
 * from those same tables, so the two directions cannot drift apart. UTF-8 goes through one decoder
 * and one encoder that work a code point at a time. Text that cannot be carried over yields a
 * replacement character, not an error.
 */
#include "platform/PlatformCodePage.h"

#include <array>

namespace qlb::platform {
namespace {

// UTF-16 of bytes 0x80..0xFF. The five bytes Windows-1252 leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the control characters of the same
// value, as the operating system that defined the code page does.
constexpr char16_t kAnsiHigh[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// Indexed by the byte minus 0x80: byte 0x9B is entry 27, U+00F8. The entries must stay distinct
// and at or above 0x80, or the reverse map built from them loses a byte.
constexpr char16_t kOemHigh[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Reverse maps over the whole 16-bit range, built once; 0 means unmappable
// (byte 0 is only reached from U+0000, handled before the lookup).
struct ReverseTable {
  std::array<unsigned char, 65536> bytes{};
  explicit ReverseTable(const char16_t* high) {
    for (int b = 0; b < 128; ++b) bytes[b] = static_cast<unsigned char>(b);
    // No entry of either table lies below 0x80, so this pass leaves the ASCII bytes set above
    // intact. For ANSI, high[0] is 0x20AC, so bytes[0x20AC] becomes 0x80.
    for (int b = 0; b < 128; ++b) bytes[high[b]] = static_cast<unsigned char>(b + 128);
  }
};

// Built on the first call, which C++ makes thread-safe for a local static; afterwards the map is
// only read, so callers need no lock.
const ReverseTable& AnsiReverse() {
  static const ReverseTable table(kAnsiHigh);
  return table;
}

const ReverseTable& OemReverse() {
  static const ReverseTable table(kOemHigh);
  return table;
}

// U+0000 must be answered first, because its map entry is 0 and would otherwise read as
// unmappable.
char Reverse(const ReverseTable& table, char16_t c) {
  if (c == 0) return 0;
  const unsigned char b = table.bytes[c];
  return b == 0 ? kUnmappableChar : static_cast<char>(b);
}

// Picks the shortest form by range: U+20AC takes three bytes, E2 82 AC. Surrogates and values
// above 0x10FFFF are not checked here; callers must have ruled them out.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point starting at text[i]; moves i past it. A malformed or
// truncated sequence yields U+FFFD and consumes one byte.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
  // The caller guarantees i < text.size().
  const unsigned char b = static_cast<unsigned char>(text[i]);
  char32_t cp;
  size_t len;
  if (b < 0x80) { ++i; return b; }
  if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; len = 2; }
  else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; len = 3; }
  else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; len = 4; }
  else { ++i; return 0xFFFD; }
  // The length is tested before any continuation byte is read, so a sequence cut off by the end of
  // the text is never read past it.
  bool ok = i + len <= text.size();
  for (size_t k = 1; ok && k < len; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) ok = false;
    else cp = (cp << 6) | (c & 0x3F);
  }
  // Four bytes can encode values above 0x10FFFF, which no surrogate pair can hold. Moving on by
  // one byte lets decoding resume inside the bad sequence: a final E2 82 gives two U+FFFD, one for
  // each byte.
  if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

}  // namespace

char16_t AnsiCharToWide(unsigned char c) { return c < 0x80 ? c : kAnsiHigh[c - 0x80]; }
char16_t OemCharToWide(unsigned char c) { return c < 0x80 ? c : kOemHigh[c - 0x80]; }
char WideCharToAnsi(char16_t c) { return Reverse(AnsiReverse(), c); }
char WideCharToOem(char16_t c) { return Reverse(OemReverse(), c); }

std::u16string AnsiToWide(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = AnsiCharToWide(static_cast<unsigned char>(text[i]));
  return out;
}

// Works unit by unit, so a surrogate pair becomes two "?", whereas Utf8ToAnsi gives one for the
// same character.
std::string WideToAnsi(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = WideCharToAnsi(text[i]);
  return out;
}

std::u16string OemToWide(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = OemCharToWide(static_cast<unsigned char>(text[i]));
  return out;
}

std::string WideToOem(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = WideCharToOem(text[i]);
  return out;
}

// Lossy where the pages differ: ANSI 0x80 widens to U+20AC, which the OEM table lacks, and comes
// out as "?". The length is kept.
std::string AnsiToOem(std::string_view text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    out[i] = WideCharToOem(AnsiCharToWide(static_cast<unsigned char>(text[i])));
  }
  return out;
}

std::string OemToAnsi(std::string_view text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    out[i] = WideCharToAnsi(OemCharToWide(static_cast<unsigned char>(text[i])));
  }
  return out;
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high half at the very
    // end fails the bounds test and falls to the lone-surrogate branch.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // lone surrogate
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: no sequence yields more units than it has bytes.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = DecodeUtf8(text, i);
    if (cp >= 0x10000) {
      // Leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600, giving D83D and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string AnsiToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) AppendUtf8(out, AnsiCharToWide(static_cast<unsigned char>(c)));
  return out;
}

std::string Utf8ToAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = DecodeUtf8(text, i);
    // The range test must precede the cast, which would cut U+10041 down to "A". U+FFFD has no
    // ANSI byte, so malformed input also ends as "?".
    out += cp >= 0x10000 ? kUnmappableChar : WideCharToAnsi(static_cast<char16_t>(cp));
  }
  return out;
}

}  // namespace qlb::platform
