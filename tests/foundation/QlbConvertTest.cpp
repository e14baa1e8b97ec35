/*
 * Pins the results of the text, collation, case, number, file name and format settings helpers,
 * mainly through tables of inputs and expected results that a loop runs through. Two groups use a
 * second implementation as the reference instead: the code page tables are held against iconv, and
 * the 8-bit folding comparison against its UTF-16 counterpart, with UnitsOfCodes turning one form
 * into the other. 8-bit texts are written as escaped code page bytes, so they don't depend on the
 * encoding of the source. Two tests touch state outside themselves: one works in a temporary
 * directory, the other replaces the shared format settings and puts them back.
 */
#include "foundation/QlbConvert.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "foundation/QlbCodePages.h"
#include "TestTempDir.h"

namespace qlb {
namespace {

// ---------------------------------------------------------------------------
// Code pages against the C library's converter

// The UTF-16 unit of one byte in a code page, or -1 when the converter
// refuses the byte.
int IconvByteToUnit(const char* codePage, unsigned char byte) {
  // The byte order is named because plain UTF-16 output may start with a byte order mark, which
  // would break the two-byte check below.
  iconv_t cd = iconv_open("UTF-16LE", codePage);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << codePage;
  char in[1] = {static_cast<char>(byte)};
  char out[8] = {};
  char* inPtr = in;
  char* outPtr = out;
  size_t inLeft = 1, outLeft = sizeof out;
  const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  // The difference is the number of bytes written, so a result is accepted when it is exactly one
  // UTF-16 unit.
  if (rc == static_cast<size_t>(-1) || sizeof out - outLeft != 2) return -1;
  // The low byte comes first: 0x80 in CP1252 arrives as AC 20 and gives 0x20AC. Without the
  // unsigned casts a signed char AC would be negative, and its sign bits would fill the upper part
  // of the result.
  return static_cast<unsigned char>(out[0]) | (static_cast<unsigned char>(out[1]) << 8);
}

TEST(CodePageTables, EveryAnsiByteMatchesIconv) {
  // The five bytes the code page leaves undefined map to the C1 controls of
  // the same value; the C library refuses them.
  const std::set<int> undefined = {0x81, 0x8D, 0x8F, 0x90, 0x9D};
  for (int b = 0; b < 256; ++b) {
    const int unit = IconvByteToUnit("CP1252", static_cast<unsigned char>(b));
    if (undefined.count(b)) {
      EXPECT_EQ(unit, -1) << b;
      EXPECT_EQ(AnsiCharToWide(static_cast<unsigned char>(b)), b) << b;
    } else {
      EXPECT_EQ(AnsiCharToWide(static_cast<unsigned char>(b)), unit) << b;
      // The result goes through unsigned char because b runs to 255, while a signed char would
      // show 0xE9 as -23.
      EXPECT_EQ(static_cast<unsigned char>(WideCharToAnsi(static_cast<char16_t>(unit))), b) << b;
    }
  }
}

TEST(CodePageTables, EveryOemByteMatchesIconv) {
  for (int b = 0; b < 256; ++b) {
    const int unit = IconvByteToUnit("CP850", static_cast<unsigned char>(b));
    // Code page 850 assigns all 256 bytes, so there is no list of exceptions here. A refused byte
    // ends the test, since comparing with -1 below would say nothing about the table.
    ASSERT_NE(unit, -1) << b;
    EXPECT_EQ(OemCharToWide(static_cast<unsigned char>(b)), unit) << b;
    EXPECT_EQ(static_cast<unsigned char>(WideCharToOem(static_cast<char16_t>(unit))), b) << b;
  }
}

// ---------------------------------------------------------------------------
// OEM/ANSI look-alike tables

TEST(OemAnsi, LookAlikesWhereNoExactCounterpart) {
  struct Case { int from, to; };
  const Case oemToAnsi[] = {
      {15, 164}, {20, 182}, {21, 167}, {176, 166}, {180, 166}, {185, 166}, {186, 166},
      {204, 166}, {219, 166}, {254, 166}, {187, 43}, {191, 43}, {197, 43}, {218, 43},
      {193, 45}, {196, 45}, {205, 45}, {213, 105}, {220, 95}, {223, 175}, {242, 61},
      {255, 255}, {0x8E, 0xC4}, {0x99, 0xD6}, {0xE1, 0xDF}, {0x9F, 0x83}, {'A', 'A'}};
  for (const Case& c : oemToAnsi) {
    EXPECT_EQ(static_cast<unsigned char>(OemToAnsiChar(static_cast<char>(c.from))), c.to) << c.from;
  }
  // Going this way, typographic characters fall back to plain ones: the curly quotes 147 and 148
  // become 34, the dashes 150 and 151 become 45, and 138 (Š) loses its accent and becomes 83 (S).
  // Codes with nothing similar, such as 128, become 95, the underscore. 131 and the rows from 0xC4
  // to 0xA0 have exact OEM codes.
  const Case ansiToOem[] = {
      {128, 95}, {129, 95}, {141, 95}, {143, 95}, {144, 95}, {157, 95}, {130, 39},
      {145, 39}, {146, 39}, {132, 34}, {147, 34}, {148, 34}, {133, 46}, {134, 197},
      {135, 206}, {136, 94}, {137, 37}, {138, 83}, {139, 60}, {140, 79}, {142, 90},
      {149, 7}, {150, 45}, {151, 45}, {152, 126}, {153, 84}, {154, 115}, {155, 62},
      {156, 111}, {158, 122}, {159, 89}, {255, 255}, {131, 0x9F}, {0xC4, 0x8E},
      {0xDF, 0xE1}, {0xA0, 0xFF}, {'z', 'z'}};
  for (const Case& c : ansiToOem) {
    EXPECT_EQ(static_cast<unsigned char>(AnsiToOemChar(static_cast<char>(c.from))), c.to) << c.from;
  }
}

TEST(OemAnsi, EveryByteHasAMappingAndExactOnesAreKept) {
  for (int b = 1; b < 256; ++b) {
    const char oem = static_cast<char>(b);
    // The exact counterpart is found by way of Unicode: OEM byte to UTF-16 unit to ANSI byte, with
    // kUnmappableChar when ANSI lacks the character. The look-alike table must agree wherever this
    // succeeds.
    const char exact = WideCharToAnsi(OemCharToWide(static_cast<unsigned char>(b)));
    // Unicode would keep 15, 20 and 21 as control codes and turn the OEM no-break space 255 into
    // 0xA0. The table departs from it for these four, as LookAlikesWhereNoExactCounterpart pins.
    if (exact != kUnmappableChar && b != 15 && b != 20 && b != 21 && b != 255) {
      EXPECT_EQ(OemToAnsiChar(oem), exact) << b;
    }
    // The question mark maps to itself, which looks the same as a failed conversion.
    if (b != '?') {
      EXPECT_NE(OemToAnsiChar(oem), kUnmappableChar) << b;
      EXPECT_NE(AnsiToOemChar(static_cast<char>(b)), kUnmappableChar) << b;
    }
  }
}

TEST(OemAnsi, StringFormsConvertInPlace) {
  std::string text = "\x8E" "rger \xB3";  // Ärger, box line
  OemToAnsiStr(text);
  EXPECT_EQ(text, "\xC4" "rger \xA6");
  AnsiToOemShort(text);
  EXPECT_EQ(text, "\x8E" "rger \xDD");  // the broken bar is a character of its own in OEM
  char buffer[] = "\x94l";
  OemToAnsiPChar(buffer);
  EXPECT_STREQ(buffer, "\xF6l");
  // The units below 256 stand for 8-bit codes here, not Unicode characters: U+008E is OEM code
  // 0x8E and becomes 0xC4.
  std::u16string wide = u"\u008E\u20AC";
  OemToAnsiWide(wide);
  EXPECT_EQ(wide, u"\u00C4\u20AC");  // units above 255 are left alone
  AnsiToOemWide(wide);
  EXPECT_EQ(wide, u"\u008E\u20AC");
}

// ---------------------------------------------------------------------------
// Folding collation

struct FoldCase {
  // With kFoldPrefixStar, a trailing star in b matches whatever follows the prefix in a. The
  // expected value is the sign of a compared with b.
  const char* a;
  const char* b;
  int flags;
  int expected;
};

// Folded letters decide first, over the whole text; accents count only when the folds are equal.
// So \xC4pfel stands before Apfelz because it is shorter, yet after Apfel because of its accent,
// and \xE9 ties with \xE8, as both carry one. \xDF folds to two letters, ^ to a blank. Letters
// compare as capitals unless the case counts: the underscore, 95, follows A, 65, but precedes a,
// 97. Müller follows Mueller because L is compared with E; ü is not spelled out as ue.
const FoldCase kFoldCases[] = {
    {"Strasse", "Stra\xDF" "e", 0, 0},
    {"apfel", "\xC4" "pfel", 0, -1},
    {"\xC4" "pfel", "Apfel", 0, 1},
    {"\xC4" "pfel", "Apfelz", 0, -1},
    {"abc", "ab*", kFoldPrefixStar, 0},
    {"abd", "ab*", kFoldPrefixStar, 0},
    {"ac", "ab*", kFoldPrefixStar, 1},
    {"a", "ab*", kFoldPrefixStar, -1},
    {"abc", "*", kFoldPrefixStar, 0},
    {"ab*", "ab*", 0, 0},
    {"abc", "ab*", 0, 1},
    {"ab", "abc", 0, -1},
    {"", "", 0, 0},
    {"", "a", 0, -1},
    {"a", "A", kFoldCaseSensitive, 1},
    {"a", "A", 0, 0},
    {"ABC", "abc", 0, 0},
    {"\xE0", "a", kFoldCaseSensitive, 1},
    {"\xE0", "a", 0, 1},
    {"e", "\xE9", 0, -1},
    {"\xE9", "f", 0, -1},
    {"\xE9" "a", "eb", 0, -1},
    {"\xE9", "\xE8", 0, 0},
    {"\xE9t\xE9", "et\xE9", 0, 1},
    {"M\xFCller", "Mueller", 0, 1},
    {"\xDF", "ss", 0, 0},
    {"\xDF", "s", 0, 1},
    {"\xDF", "st", 0, -1},
    {"Ma\xDF", "MASS", 0, 0},
    {"a^b", "a b", 0, 0},
    {"a^", "a!", 0, -1},
    {"_", "a", 0, 1},
    {"_", "a", kFoldCaseSensitive, -1},
    {"\x8A" "afr", "Safr", 0, 1},
    {"\x8A" "b", "Sa", 0, 1},
    {"\xFF", "Y", 0, 1},
    {"\xD7", "x", 0, 1},
};

TEST(FoldingCollation, TableOfCases) {
  for (const FoldCase& c : kFoldCases) {
    const std::string_view a(c.a), b(c.b);
    EXPECT_EQ(CompareTextFolded(a.data(), b.data(), a.size(), b.size(), c.flags), c.expected)
        << c.a << " / " << c.b << " flags " << c.flags;
    // Swapping the texts must turn the sign round, or a sort would get contradictory answers. The
    // prefix cases are left out because their star stands in the second text and would land in the
    // first.
    if (!(c.flags & kFoldPrefixStar)) {
      EXPECT_EQ(CompareTextFolded(b.data(), a.data(), b.size(), a.size(), c.flags), -c.expected)
          << "reversed " << c.a << " / " << c.b;
    }
  }
}

// The UTF-16 text whose units carry the codes of an 8-bit text (not its
// code-page conversion: 0x80 becomes U+0080, not the euro sign).
std::u16string UnitsOfCodes(std::string_view text) {
  std::u16string out;
  // The cast keeps the unit below 256; a signed char 0x80 pushed directly would become U+FF80.
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

TEST(FoldingCollation, WideUnitsUpTo255OrderAsTheirEightBitCodes) {
  for (const FoldCase& c : kFoldCases) {
    const std::u16string a = UnitsOfCodes(c.a), b = UnitsOfCodes(c.b);
    EXPECT_EQ(CompareWideTextFolded(a.data(), b.data(), a.size(), b.size(), c.flags), c.expected)
        << c.a << " / " << c.b;
  }
  const int allFlags[] = {0, kFoldCaseSensitive, kFoldPrefixStar, kFoldCaseSensitive | kFoldPrefixStar};
  // All 65,536 pairs of single codes run under the four flag combinations, including a lone star
  // as the second text. ASSERT stops at the first difference instead of printing thousands.
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      const char ca = static_cast<char>(x), cb = static_cast<char>(y);
      const char16_t wa = static_cast<char16_t>(x), wb = static_cast<char16_t>(y);
      for (int flags : allFlags) {
        ASSERT_EQ(CompareWideTextFolded(&wa, &wb, 1, 1, flags), CompareTextFolded(&ca, &cb, 1, 1, flags))
            << "units " << x << " / " << y << " flags " << flags;
      }
    }
  }
  // The fixed seed gives the generator the same sequence on each run, so a failing pair comes up
  // again.
  std::mt19937 random(1234);
  // Length 0 is included, so empty texts take part, and short lengths make equal prefixes likely.
  std::uniform_int_distribution<int> length(0, 6);
  // Mostly a small alphabet with accents, ß, "^" and the code page's 0x80..0x9F
  // letters, so that equal folds and accent ties come up; now and then any code.
  const std::string alphabet = "aAeE^ s\xDF\xE9\xC9\xE4\xC4\x8A\x9A\x9F\xFF\x80zZ*";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> anyCode(0, 255);
  auto randomText = [&] {
    std::string t;
    for (int k = length(random); k > 0; --k) {
      // A draw below 32 out of 256, one in eight, takes an arbitrary code; the others pick from
      // the alphabet.
      t += anyCode(random) < 32 ? static_cast<char>(anyCode(random)) : alphabet[pick(random)];
    }
    return t;
  };
  for (int n = 0; n < 5000; ++n) {
    const std::string a = randomText(), b = randomText();
    const std::u16string wa = UnitsOfCodes(a), wb = UnitsOfCodes(b);
    for (int flags : allFlags) {
      ASSERT_EQ(CompareWideTextFolded(wa.data(), wb.data(), wa.size(), wb.size(), flags),
                CompareTextFolded(a.data(), b.data(), a.size(), b.size(), flags))
          << a << " / " << b << " flags " << flags;
    }
  }
}

// Long texts go through the 8-bit walk eight bytes at a time while they are
// equal; the UTF-16 walk takes one unit at a time and is the reference. Shared
// prefixes of every length around the word steps, then tails that differ by
// case, accent, ß, "^", ÿ or trailing blanks only.
TEST(FoldingCollation, LongTextsOrderAsTheirUnitByUnitWideForm) {
  // The 35 characters span four whole words of eight bytes, so the cuts from 0 to 35 put the first
  // difference at each offset within a word.
  const std::string base = "anna.abernathy1234@mail-example.com";
  // Must stay the same length as base, letter for letter, because the mixed prefix copies from it
  // by index.
  const std::string upper = "ANNA.ABERNATHY1234@MAIL-EXAMPLE.COM";
  const std::string tails[] = {"",     "a",       "A",        "b",         "\xE9",   "e",   "E",  "\xC9x", "\xFF",
                               "Y",    "y",       "\xDF",     "ss",        "SS",     "s",   "^",  " ",     "  ",
                               "a ",   "a  b",    "\x8A",     "S",         "\xC4" "b", "ae", "z",  "\x80",  "\x01",
                               "M\xFCller", "Mueller", "x\xE9t\xE9", "xet\xE9", "~"};
  const int allFlags[] = {0, kFoldCaseSensitive, kFoldPrefixStar};
  for (size_t cut = 0; cut <= base.size(); ++cut) {
    for (const bool mixedCase : {false, true}) {
      // The second text's prefix: the same bytes, or the same letters in the
      // other case every third byte, so that words differ but folds do not.
      std::string other = base.substr(0, cut);
      if (mixedCase) {
        // Positions 0, 3, 6 and so on are raised, so anna.abe becomes AnnA.aBe. The walk then
        // meets unequal words at once and has to carry on by folding.
        for (size_t k = 0; k < cut; k += 3) other[k] = upper[k];
      }
      for (const std::string& ta : tails) {
        for (const std::string& tb : tails) {
          // The two blanks and the star are suffixes that the loops below take off again through
          // shorter views.
          const std::string a = base.substr(0, cut) + ta + "  ", b = other + tb + "*";
          // The shorter view still has the blanks behind its end in memory, and the shorter y has
          // its star there. A walk that looked past the given size instead of stopping at it would
          // be likely to give a different result.
          for (const std::string_view x : {std::string_view(a), std::string_view(a).substr(0, a.size() - 2)}) {
            for (const std::string_view y : {std::string_view(b), std::string_view(b).substr(0, b.size() - 1)}) {
              const std::u16string wx = UnitsOfCodes(x), wy = UnitsOfCodes(y);
              for (int flags : allFlags) {
                // With 36 cuts, two prefixes, 32 by 32 tails and four views under three flags,
                // both ways round, this makes about 1.8 million comparisons, so the first
                // difference ends the test.
                ASSERT_EQ(CompareTextFolded(x.data(), y.data(), x.size(), y.size(), flags),
                          CompareWideTextFolded(wx.data(), wy.data(), wx.size(), wy.size(), flags))
                    << x << " / " << y << " flags " << flags;
                // In the swapped order the star may end up in the first text. What is required is
                // that both walks agree, not that the sign turns round.
                ASSERT_EQ(CompareTextFolded(y.data(), x.data(), y.size(), x.size(), flags),
                          CompareWideTextFolded(wy.data(), wx.data(), wy.size(), wx.size(), flags))
                    << y << " / " << x << " flags " << flags;
              }
            }
          }
        }
      }
    }
  }
}

struct WideFoldCase {
  std::u16string a;
  std::u16string b;
  int flags;
  int expected;
};

// Units above 255 are neither folded nor raised: they compare by value, after
// every folded code, even where the ANSI code page holds the same letter.
const WideFoldCase kWideFoldCases[] = {  // std::u16string: lone surrogates have no escape
    {u"\u0160", u"S", 0, 1},                  // Š by value, not folded to S
    {u"\u0160a", u"Sb", 0, 1},                // so no accent tie: the first unit decides
    {u"\u0160", u"\u008A", 0, 1},             // U+008A folds through the table to S
    {u"\u008A", u"S", 0, 1},                  // ...and then only its accent decides
    {u"\u008Ab", u"Sa", 0, 1},
    {u"\u0161", u"\u0160", 0, 1},             // š is not raised to Š
    {u"\u0161", u"\u0160", kFoldCaseSensitive, 1},
    {u"\u20AC", u"\u0080", 0, 1},             // the euro sign is not 0x80
    {u"\u20AC", u"\u00FF", 0, 1},
    {u"\u0080", u"\u0081", 0, -1},
    {u"\u00E9", u"E", 0, 1},                  // é folds to e: equal letters, the accent decides
    {u"\u00E9", u"e", kFoldCaseSensitive, 1},
    {u"\u00E9", u"F", 0, -1},
    {u"\u00C9", u"\u00E9", 0, 0},
    {u"\u00C9", u"\u00E9", kFoldCaseSensitive, -1},
    {u"\u0100", u"\u00FF", 0, 1},             // Ā by value after ÿ (folded to Y)
    {u"\u0100", u"\u00FF", kFoldCaseSensitive, 1},
    {u"\u00FF", u"\u0178", 0, -1},            // Ÿ by value
    {u"\u0152", u"O", 0, 1},                  // Œ by value
    {u"Stra\u00DFe", u"Strasse", 0, 0},
    {u"\u4E2D", u"\u00FF", 0, 1},
    {u"\u4E2D", u"\u4E2E", 0, -1},
    {u"\U00010000", u"\uE000", 0, -1},        // surrogates compare unit by unit, not as code points
    {u"\U0001F600", u"\U0001F601", 0, -1},
    {{char16_t{0xDC00}}, {char16_t{0xD800}}, 0, 1},  // lone surrogates by value too
    {{char16_t{0xD800}}, u"\u00FF", 0, 1},
    {u"\uFFFF", u"\U00010000", 0, 1},        // the largest unit (the range keys' maximum) stays last
    {u"\u0160bc", u"\u0160b*", kFoldPrefixStar, 0},
    {u"\u0160", u"S*", kFoldPrefixStar, 1},
};

TEST(FoldingCollation, WideUnitsAbove255CompareByValue) {
  for (const WideFoldCase& c : kWideFoldCases) {
    // The texts are shown as UTF-8 so that a failure message can be read.
    const std::string shown = WideToUtf8(c.a) + " / " + WideToUtf8(c.b);
    EXPECT_EQ(CompareWideTextFolded(c.a.data(), c.b.data(), c.a.size(), c.b.size(), c.flags), c.expected)
        << shown << " flags " << c.flags;
    if (!(c.flags & kFoldPrefixStar)) {
      EXPECT_EQ(CompareWideTextFolded(c.b.data(), c.a.data(), c.b.size(), c.a.size(), c.flags), -c.expected)
          << "reversed " << shown;
    }
  }
  // A null pointer compares as an empty text.
  EXPECT_EQ(ComparePWideFolded(nullptr, u""), 0);
  EXPECT_EQ(ComparePWideFolded(u"abc", u"ABC"), 0);
  EXPECT_EQ(ComparePWideFolded(u"\u0160", u"S"), 1);
}

TEST(FoldingCollation, CodePageLettersAbove255PartTheTwoForms) {
  // The same text in its two forms: 8-bit Š folds to S, its UTF-16 unit does not.
  EXPECT_EQ(CompareAnsiFolded("\x8A" "a", "Sb"), -1);
  EXPECT_EQ(CompareWideFolded(AnsiToWide("\x8A" "a"), u"Sb"), 1);
  EXPECT_EQ(CompareAnsiFolded("\x80", "\x81"), -1);
  EXPECT_EQ(CompareWideFolded(AnsiToWide("\x80"), u"\u0081"), 1);  // the euro sign is U+20AC
}

TEST(FoldingCollation, CountedAndOemForms) {
  EXPECT_EQ(CompareShortFolded("Order", "ORDER"), 0);
  EXPECT_EQ(CompareAnsiFolded("Order1", "order2"), -1);
  const std::string oemA = "\x8E" "pfel";  // Äpfel in OEM
  const std::string oemB = "apfel";
  // The codes are converted to ANSI before folding: 0x8E becomes Ä, folds to A, and the accent
  // decides. A result of 0 therefore doesn't mean equal bytes, as the next line shows.
  EXPECT_EQ(CompareOemShortFolded(oemA, oemB), 1);
  EXPECT_EQ(CompareOemShortFolded("\xB0", "\xB1"), 0);  // both shade boxes look like ¦
}

// ---------------------------------------------------------------------------
// Case and character classes

TEST(CaseMapping, AnsiCharacters) {
  struct Case { unsigned char c, upper, lower; };
  const Case cases[] = {
      // ASCII letters and their neighbours
      {'a', 'A', 'a'}, {'z', 'Z', 'z'}, {'A', 'A', 'a'}, {'Z', 'Z', 'z'},
      {'`', '`', '`'}, {'{', '{', '{'}, {'@', '@', '@'}, {'[', '[', '['}, {'1', '1', '1'},
      // à-ö and ø-þ around the multiplication and division signs
      {0xE0, 0xC0, 0xE0}, {0xF6, 0xD6, 0xF6}, {0xF7, 0xF7, 0xF7}, {0xF8, 0xD8, 0xF8}, {0xFE, 0xDE, 0xFE},
      {0xC0, 0xC0, 0xE0}, {0xD6, 0xD6, 0xF6}, {0xD7, 0xD7, 0xD7}, {0xD8, 0xD8, 0xF8}, {0xDE, 0xDE, 0xFE},
      {0xBF, 0xBF, 0xBF}, {0xDF, 0xDF, 0xDF},
      // ÿ and Ÿ pair up across the code page
      {0xFF, 0x9F, 0xFF}, {0x9F, 0x9F, 0xFF},
      // š, œ, ž and their capitals keep their case
      {0x9A, 0x9A, 0x9A}, {0x8A, 0x8A, 0x8A}, {0x9C, 0x9C, 0x9C}, {0x8C, 0x8C, 0x8C},
      {0x9E, 0x9E, 0x9E}, {0x8E, 0x8E, 0x8E}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<unsigned char>(UpCaseAnsiChar(static_cast<char>(c.c))), c.upper) << int(c.c);
    EXPECT_EQ(static_cast<unsigned char>(LowCaseAnsiChar(static_cast<char>(c.c))), c.lower) << int(c.c);
  }
  // No character outside those ranges changes in either direction.
  for (int b = 0; b < 256; ++b) {
    // Both conditions describe 57 codes that pair up: 26 ASCII letters, 30 from 0xE0 to 0xFE
    // without 0xF7, and 0xFF with its partner 0x9F. 0xDF is in neither, as it has no single
    // capital.
    const bool lower = (b >= 'a' && b <= 'z') || (b >= 0xE0 && b != 0xF7);
    const bool upper = (b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDE && b != 0xD7) || b == 0x9F;
    const char c = static_cast<char>(b);
    EXPECT_EQ(UpCaseAnsiChar(c) != c, lower) << b;
    EXPECT_EQ(LowCaseAnsiChar(c) != c, upper) << b;
  }
}

TEST(CaseMapping, WideUnitsBelow256FollowTheirEightBitCodes) {
  // Units below 256 are treated as 8-bit codes, so ÿ (U+00FF) is raised to U+009F and not to
  // U+0178, its Unicode capital.
  struct Case { char16_t c, upper, lower; };
  const Case cases[] = {
      {u'a', u'A', u'a'},       {u'Z', u'Z', u'z'},       {0x00E0, 0x00C0, 0x00E0}, {0x00F6, 0x00D6, 0x00F6},
      {0x00F7, 0x00F7, 0x00F7}, {0x00F8, 0x00D8, 0x00F8}, {0x00FE, 0x00DE, 0x00FE}, {0x00D7, 0x00D7, 0x00D7},
      {0x00FF, 0x009F, 0x00FF}, {0x009F, 0x009F, 0x00FF}, {0x009A, 0x009A, 0x009A}, {0x008A, 0x008A, 0x008A},
      {0x009C, 0x009C, 0x009C}, {0x009E, 0x009E, 0x009E},
      // Above 255 nothing changes, whatever the unit's low byte or letter case.
      {0x0178, 0x0178, 0x0178}, {0x0160, 0x0160, 0x0160}, {0x0161, 0x0161, 0x0161}, {0x0152, 0x0152, 0x0152},
      {0x0153, 0x0153, 0x0153}, {0x017D, 0x017D, 0x017D}, {0x017E, 0x017E, 0x017E}, {0x0141, 0x0141, 0x0141},
      {0x0172, 0x0172, 0x0172}, {0x4E2D, 0x4E2D, 0x4E2D}, {0xFFFF, 0xFFFF, 0xFFFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(UpCaseWideChar(c.c), c.upper) << int(c.c);
    EXPECT_EQ(LowCaseWideChar(c.c), c.lower) << int(c.c);
  }
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char16_t w = static_cast<char16_t>(b);
    EXPECT_EQ(UpCaseWideChar(w), static_cast<unsigned char>(UpCaseAnsiChar(c))) << b;
    EXPECT_EQ(LowCaseWideChar(w), static_cast<unsigned char>(LowCaseAnsiChar(c))) << b;
  }
  // Changes are counted and checked once at the end, since a check per unit could print up to
  // 65,280 failures.
  int changedAbove255 = 0;
  // The counter is an int because a char16_t would wrap from 0xFFFF to 0 and the loop would not
  // end.
  for (int u = 256; u <= 0xFFFF; ++u) {
    const char16_t w = static_cast<char16_t>(u);
    if (UpCaseWideChar(w) != w || LowCaseWideChar(w) != w) ++changedAbove255;
  }
  EXPECT_EQ(changedAbove255, 0);
}

TEST(CaseMapping, WholeTexts) {
  std::string s = "Stra\xDF" "e \xE4\xFF\x9A";
  ShortUpperCaseLatin1(s);
  EXPECT_EQ(s, "STRA\xDF" "E \xC4\x9F\x9A");
  std::u16string w = u"Gr\u00F6\u00DFe \u00FF\u0161\u4E2D";
  WideUpperCaseLatin1(w);
  EXPECT_EQ(w, u"GR\u00D6\u00DFE \u009F\u0161\u4E2D");
  // This runs on the raised text: U+009F returns to U+00FF, but the first G comes back small,
  // since raising has lost which letters were capitals. ß and š pass through both calls unchanged.
  WideLowerCaseLatin1(w);
  EXPECT_EQ(w, u"gr\u00F6\u00DFe \u00FF\u0161\u4E2D");
}

TEST(CharacterClasses, LettersDigitsAndIdentifierCharacters) {
  // Beyond ASCII just the German umlauts and ß count as letters. An é (0xE9) is refused here and
  // as an identifier character, although it has a capital in the case mapping.
  for (char c : std::string("AZaz\xC4\xD6\xDC\xE4\xF6\xFC\xDF")) EXPECT_TRUE(IsLetterChar(c)) << c;
  for (char c : std::string("1_-@\xE9\xC9 ")) EXPECT_FALSE(IsLetterChar(c)) << c;
  EXPECT_TRUE(IsDigitChar('0'));
  EXPECT_FALSE(IsDigitChar('a'));
  EXPECT_TRUE(IsPrintableChar(' '));
  EXPECT_FALSE(IsPrintableChar('\t'));
  // 0xE9 is negative where char is signed, so a direct comparison with the blank would put it
  // among the control codes.
  EXPECT_TRUE(IsPrintableChar('\xE9'));
  for (char c : std::string("aZ09@_-\xE4\xC4\xDF\xFC")) EXPECT_TRUE(IsIdentCharAnsi(c)) << c;
  for (char c : std::string(" .$\xE9\x8A\x9A\xFF")) EXPECT_FALSE(IsIdentCharAnsi(c)) << c;
  EXPECT_TRUE(IsIdentCharWide(u'\u00F6'));
  EXPECT_FALSE(IsIdentCharWide(u'\u0160'));
  // Cutting the unit to eight bits before the test would turn it into A and accept it.
  EXPECT_FALSE(IsIdentCharWide(u'\u0141'));  // low byte 'A'
}

TEST(Transliteration, UmlautsSharpSAndHyphens) {
  // Small and capital umlauts alike give two capital letters.
  EXPECT_EQ(TranslitUmlautChar('\xE4'), "AE");
  EXPECT_EQ(TranslitUmlautChar('\xDC'), "UE");
  EXPECT_EQ(TranslitUmlautChar('\xDF'), "SS");
  EXPECT_EQ(TranslitUmlautChar('-'), "");
  EXPECT_EQ(TranslitUmlautChar('x'), "x");
  // The full result, GrOESSeMaSS, has 11 characters. A limit of 20 is lowered to 10, and the cut
  // may fall inside a replacement, here the last SS.
  EXPECT_EQ(ShortTranslitUmlauts("Gr\xF6\xDF" "e-Ma\xDF", 20), "GrOESSeMaS");  // cut to 10
  // The limit counts characters of the result, not of the input: Ö alone uses up both.
  EXPECT_EQ(ShortTranslitUmlauts("\xD6l", 2), "OE");
}

TEST(Transliteration, ClampWideToLatin1) {
  std::u16string text = u"a\u00FF\u0100\u20AC";
  ClampWideToLatin1(text);
  // Units above 255 become U+00FE, while U+00FF itself is kept.
  EXPECT_EQ(text, u"a\u00FF\u00FE\u00FE");
}

// ---------------------------------------------------------------------------
// Numbers to text

TEST(FloatText, ShortTextTable) {
  // A count of -1 asks for as many decimals as the value needs, up to 15 decimals and 16 digits
  // overall: 2.0 / 3 ends in 667 after 15 decimals, and 12345678.123456789 is cut to eight. What
  // is too small for that reads 0, and from 1e16 on the text changes to exponent form.
  struct Case { int decimals; double value; const char* text; };
  // With a fixed count, halves round away from zero on the decimal text: 2.675 gives 2.68 although
  // the nearest double lies just below it. A result of zero loses its minus sign, so -0.0001 reads
  // 0.000. Large values stay in plain digits at 1e20 but not at 1e300.
  const Case cases[] = {
      {-1, 3.14, "3.14"},
      {-1, 100, "100"},
      {-1, -0.5, "-0.5"},
      {-1, 1.0 / 3, "0.333333333333333"},
      {-1, 2.0 / 3, "0.666666666666667"},
      {-1, 0.1, "0.1"},
      {-1, 123.456, "123.456"},
      {-1, -123.456, "-123.456"},
      {-1, 0, "0"},
      {-1, 1e-20, "0"},
      {-1, 1234567890123456.0, "1234567890123456"},
      {-1, 9999999999999998.0, "9999999999999998"},
      {-1, 12345678.123456789, "12345678.12345679"},
      {-1, 1e16, "1E+16"},
      {-1, 1e20, "1E+20"},
      {-1, -1.5e16, "-1.5E+16"},
      {-1, 1.2345678901234567e300, "1.234567890123457E+300"},
      {2, 3.14159, "3.14"},
      {2, 2.675, "2.68"},
      {2, 0.125, "0.13"},
      {0, 2.5, "3"},
      {0, -2.5, "-3"},
      {3, -0.0001, "0.000"},
      {2, 1e20, "100000000000000000000.00"},
      {2, 1e300, "1E+300"},
      {-1, std::nan(""), "NAN"},
      {-1, -INFINITY, "-INF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToShortText(c.decimals, c.value), c.text) << c.value << " / " << c.decimals;
  }
}

TEST(FloatText, CompactText) {
  EXPECT_EQ(FloatToCompactText(100), "100");
  EXPECT_EQ(FloatToCompactText(0.1), "0.1");
  EXPECT_EQ(FloatToCompactText(-2.5), "-2.5");
  EXPECT_EQ(FloatToCompactText(1234.5678), "1234.5678");
  // One decimal fewer than FloatToShortText gives with -1.
  EXPECT_EQ(FloatToCompactText(1.0 / 3), "0.33333333333333");
  // Plain digits here, where FloatToShortText with -1 gives 1E+20.
  EXPECT_EQ(FloatToCompactText(1e20), "100000000000000000000");
}

TEST(FloatText, PCharBufferIsCutAndTerminated) {
  char buffer[8];
  // The filling makes a missing terminator visible; zeros would hide it.
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  // The limit doesn't count the terminator: seven characters and the closing zero fill the eight
  // bytes.
  FloatToPCharBuf(buffer, 7, 1.5);
  EXPECT_STREQ(buffer, "1.50000");
  char wide[40];
  FloatToPCharBuf(wide, 39, -1.5);
  EXPECT_STREQ(wide, "-1.500000000000000");
}

TEST(FloatText, FormatWithSeparatorsAndPadding) {
  // A thousands separator of '\0' turns grouping off, and a width of 0 turns padding off. Width is
  // a minimum that is itself held to 80: 1234567.891 makes 12 characters, so width 13 adds one
  // star, and width 200 yields 79 fill characters and the digit. Grouping counts digits and not
  // the sign, so -123456 gets no separator after the minus.
  struct Case { int width, decimals; char thousands, decimal, pad; double value; std::string text; };
  const Case cases[] = {
      {13, 2, '.', ',', '*', 1234567.891, "*1.234.567,89"},
      {0, 2, ',', '.', ' ', -1234567.891, "-1,234,567.89"},
      {0, 0, ',', '.', ' ', 123456, "123,456"},
      {0, 0, ',', '.', ' ', -123456, "-123,456"},
      {0, 0, ',', '.', ' ', 1234, "1,234"},
      {6, 1, '\0', '.', '0', 3.14159, "0003.1"},
      {0, 20, '\0', '.', ' ', 1.5, "1.50000000000"},  // at most 11 decimals
      {200, 0, '\0', '.', '_', 1, std::string(79, '_') + "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloatText(c.width, c.decimals, c.thousands, c.decimal, c.pad, c.value), c.text)
        << c.value;
  }
}

TEST(FloatText, RoundToDecimalsRoundsHalfAwayFromZeroOnTheDecimalText) {
  struct Case { double value; int decimals; double expected; };
  // 1.005 is stored as slightly less than 1.005, so scaling and rounding the binary value could
  // give 1; working on its decimal text gives 1.01. A negative count acts like 0, so 3.7 with -1
  // becomes 4 and is not rounded to tens.
  const Case cases[] = {
      {2.675, 2, 2.68},       {0.125, 2, 0.13},          {-2.675, 2, -2.68},
      {-0.125, 2, -0.13},     {1.005, 2, 1.01},          {0.285, 2, 0.29},
      {8.345, 2, 8.35},       {1.45, 1, 1.5},            {2.5, 0, 3},
      {-0.5, 0, -1},          {2.674999, 2, 2.67},       {0.0049, 2, 0},
      {0.005, 2, 0.01},       {1234567.891, 2, 1234567.89}, {123456789.125, 2, 123456789.13},
      {1e20, 2, 1e20},        {-1e20, 0, -1e20},         {3.14159, 15, 3.14159},
      {3.7, -1, 4},
  };
  for (const Case& c : cases) {
    // RoundToDecimals changes its argument in place, so it works on a copy and the case keeps its
    // input for the message.
    double v = c.value;
    RoundToDecimals(v, c.decimals);
    // Exact equality is meant: the result has to be the same double as the written decimal number.
    EXPECT_EQ(v, c.expected) << c.value << " to " << c.decimals;
  }
  double nan = std::nan("");
  RoundToDecimals(nan, 2);
  EXPECT_TRUE(std::isnan(nan));
}

TEST(FloatText, IntegerClampsRoundHalfToEven) {
  // Ties go to the even neighbour, unlike in RoundToDecimals: 2.5 gives 2 here and 3 there. The
  // 32-bit limits are symmetric, so even -2147483648, which would fit, becomes -2147483647. NaN
  // gives 0.
  struct Case { double value; int32_t expected; };
  const Case cases[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {-3.5, -4}, {2.4999, 2},
                        {1e12, 2147483647}, {-1e12, -2147483647}, {2147483647.4, 2147483647},
                        {-2147483648.0, -2147483647}, {std::nan(""), 0}};
  for (const Case& c : cases) EXPECT_EQ(FloatToIntClamped(c.value), c.expected) << c.value;
  EXPECT_EQ(FloatToInt64Clamped(0.5), 0);
  EXPECT_EQ(FloatToInt64Clamped(1.5), 2);
  EXPECT_EQ(FloatToInt64Clamped(1e19), INT64_MAX);
  // The 64-bit form uses the full range, down to INT64_MIN.
  EXPECT_EQ(FloatToInt64Clamped(-1e19), INT64_MIN);
  EXPECT_EQ(FloatToInt64Clamped(-9223372036854775808.0), INT64_MIN);
  // The literal is 2^53 + 1, which a double can't hold. It is already 9007199254740992 before the
  // call.
  EXPECT_EQ(FloatToInt64Clamped(9007199254740993.0), 9007199254740992);
}

TEST(NumberText, PaddedDigitWordsAndSteps) {
  EXPECT_EQ(IntToShortPadded(42, 5), "42   ");
  EXPECT_EQ(IntToShortPadded(-7, 1), "-7");
  // A width above 10 is lowered to 10, and a number longer than the width is not cut, as -7 shows.
  EXPECT_EQ(IntToShortPadded(1, 30), "1         ");
  EXPECT_EQ(NumberToDigitWords(105), "one*zero*five");
  // The sign is dropped, and the words are joined by stars.
  EXPECT_EQ(NumberToDigitWords(-7), "seven");
  EXPECT_EQ(NumberToDigitWords(0), "zero");
  // The magnitude of INT64_MIN doesn't fit int64_t, so negating it as a signed value would
  // overflow. The 19 words are the digits of 9223372036854775808.
  EXPECT_EQ(NumberToDigitWords(INT64_MIN), "nine*two*two*three*three*seven*two*zero*three*six*"
                                           "eight*five*four*seven*seven*five*eight*zero*eight");
  // A hundredth of the total by whole division, but at least 1: 50 / 100 would be 0, while 12345 /
  // 100 gives 123.
  EXPECT_EQ(PercentStep(50), 1);
  EXPECT_EQ(PercentStep(12345), 123);
}

TEST(TextToNumber, WholeTextMustBeANumber) {
  struct IntCase { const char16_t* text; int result; int64_t value; };
  // The result is 0 for success and -1 for failure. One above INT64_MAX is a failure, not a
  // clamped value, and the full-width digit U+FF11 doesn't count as a digit.
  const IntCase ints[] = {{u"123", 0, 123}, {u"-42", 0, -42}, {u"+7", 0, 7},
                          {u"9223372036854775807", 0, INT64_MAX}, {u"9223372036854775808", -1, 0},
                          {u"", -1, 0}, {u"12a", -1, 0}, {u" 1", -1, 0}, {u"1.0", -1, 0},
                          {u"\uFF11", -1, 0}, {u"+-1", -1, 0}};
  for (const IntCase& c : ints) {
    int64_t v = 0;
    EXPECT_EQ(WideToInt64(c.text, v), c.result);
    // The value is compared after success alone, so nothing is pinned about what a failed call
    // leaves in v.
    if (c.result == 0) {
      EXPECT_EQ(v, c.value);
    }
  }
  struct FloatCase { const char16_t* text; int result; double value; };
  // The decimal sign is the point. The words inf and nan are refused, and 1e999, beyond the range
  // of a double, fails instead of giving infinity.
  const FloatCase floats[] = {{u"1.5", 0, 1.5}, {u"-0.25", 0, -0.25}, {u"1e3", 0, 1000},
                              {u".5", 0, 0.5}, {u"+2", 0, 2}, {u"1,5", -1, 0}, {u"inf", -1, 0},
                              {u"nan", -1, 0}, {u"1e", -1, 0}, {u"", -1, 0}, {u"1e999", -1, 0}};
  for (const FloatCase& c : floats) {
    double v = 0;
    EXPECT_EQ(WideToFloat(c.text, v), c.result);
    if (c.result == 0) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// ---------------------------------------------------------------------------
// Text operations

TEST(TextOperations, Positions) {
  // Positions count from 1 and 0 means not found. The start position is included in the search,
  // and one beyond the text finds nothing.
  EXPECT_EQ(PosCharFrom('b', "abcb", 1), 2);
  EXPECT_EQ(PosCharFrom('b', "abcb", 3), 4);
  EXPECT_EQ(PosCharFrom('x', "abcb", 1), 0);
  EXPECT_EQ(PosCharFrom('b', "abcb", 9), 0);
  EXPECT_EQ(WidePosCharFrom(u'\u20AC', u"a\u20AC", 1), 2);
  EXPECT_EQ(PosDotFrom("a.b.c", 3), 4);
  // A missing character gives the length plus 1, so taking the characters before the result works
  // whether or not it was found.
  EXPECT_EQ(PosCharOrEnd(',', "abc"), 4);
  EXPECT_EQ(PosCharOrEnd(',', "a,c"), 2);
  EXPECT_EQ(PosFrom("ab", "abxab", 2), 4);
  // A start of 0 finds nothing, even though ab stands at position 1.
  EXPECT_EQ(PosFrom("ab", "abxab", 0), 0);
  EXPECT_EQ(PosFrom("", "abxab", 1), 0);
  EXPECT_EQ(CountChar('a', "banana"), 3);
  EXPECT_TRUE(CharInShortSet('c', "abc"));
  EXPECT_FALSE(CharInShortSet('z', "abcdefghijklmnopqrstuvwxyz"));  // beyond the 20th
}

TEST(TextOperations, ReplaceTrimAndPad) {
  EXPECT_EQ(ShortReplaceChar("a.b.c", '.', '/'), "a/b/c");
  EXPECT_EQ(WideReplaceChar(u"a.b", u'.', u'\u20AC'), u"a\u20ACb");
  std::string s = "x-y";
  ReplaceCharInPlace(s, '-', '+');
  EXPECT_EQ(s, "x+y");
  EXPECT_EQ(WideReplaceAll(u"aXbXXc", u"X", u"yy"), u"ayybyyyyc");
  // Matches are taken from the left without overlap, so the third a remains. Replaced text is not
  // searched again.
  EXPECT_EQ(WideReplaceAll(u"aaa", u"aa", u"b"), u"ba");
  EXPECT_EQ(WideReplaceAll(u"abc", u"", u"z"), u"abc");
  // Characters outside the code page are told apart.
  EXPECT_EQ(WideReplaceAll(u"\u4E2D\u6587?", u"\u6587", u"x"), u"\u4E2Dx?");
  // A conversion to the ANSI code page would turn U+4E2D into a question mark too, and both would
  // be replaced.
  EXPECT_EQ(WideReplaceAll(u"\u4E2D?", u"?", u"!"), u"\u4E2D!");
  EXPECT_EQ(TrimShortBlanks("  a b  "), "a b");
  EXPECT_EQ(ShortTrimLeftChar("00120", '0'), "120");
  EXPECT_EQ(ShortTrimRightChar("00120", '0'), "0012");
  EXPECT_EQ(WideTrimLeftChar(u"**x*", u'*'), u"x*");
  EXPECT_EQ(WideTrimRightChar(u"**x*", u'*'), u"**x");
  EXPECT_EQ(ShortPadRight("abc", 5, '.'), "abc..");
  EXPECT_EQ(ShortPadRight("abcdef", 3, '.'), "abc");
  EXPECT_EQ(ShortPadRight("a\x1B" "bc", 3, '.'), "a\x1B" "bc");  // control codes take no room
  EXPECT_EQ(ShortPadLeft("ab", 4, ' '), "  ab");
  EXPECT_EQ(AnsiPadRight("abc", 2), "ab");
  EXPECT_EQ(AnsiPadRight("a", 3, '-'), "a--");
  EXPECT_EQ(AnsiPadLeft("a", 3, '0'), "00a");
  // Padding on the left still cuts on the right: a text that is too long keeps its beginning.
  EXPECT_EQ(AnsiPadLeft("abcd", 2), "ab");
}

TEST(TextOperations, HeapCopiesAndRandomLetters) {
  auto copy = NewShortStr(std::string(300, 'x'));
  ASSERT_TRUE(copy);
  // 255 is the largest length that fits one byte.
  EXPECT_EQ(copy->size(), 255u);
  FreeMemAndNil(copy);
  EXPECT_FALSE(copy);
  const std::string letters = RandomLetters(40);
  EXPECT_EQ(letters.size(), 40u);
  // The letters are random, so just their number and range can be checked.
  for (char c : letters) EXPECT_TRUE(c >= 'a' && c <= 'z');
  EXPECT_EQ(RandomLetters(0), "");
}

TEST(TextOperations, SwapAtCaret) {
  EXPECT_EQ(ShortSwapAtCaret("first^second"), "second^first");
  // The first caret divides the text; later ones travel with the second part.
  EXPECT_EQ(AnsiSwapAtCaret("a^b^c"), "b^c^a");
  EXPECT_EQ(AnsiSwapAtCaret("^b"), "b^");
  EXPECT_EQ(AnsiSwapAtCaret("plain"), "plain");
  std::u16string w = u"x^y";
  WideSwapAtCaret(w);
  EXPECT_EQ(w, u"y^x");
  // Eleven units leave room for the count in unit 0 and ten characters.
  char16_t buffer[11];
  WideToShortWide(u"ab^c", buffer);
  ShortWideSwapAtCaret(buffer);
  EXPECT_EQ(ShortWideToWide(buffer), u"c^ab");
}

TEST(TextOperations, QuoteStringLiteral) {
  struct Case { const char16_t* text; const char16_t* literal; };
  // Single quotes are the default, and a text holding just one kind of quote is enclosed in the
  // other. With both kinds, a run goes on until it meets its own delimiter, then + joins the next
  // run. In a'b"c the apostrophe comes first, so the run a'b takes double quotes, ends before the
  // ", and "c follows in single quotes.
  const Case cases[] = {
      {u"", u"''"},
      {u"abc", u"'abc'"},
      {u"it's", u"\"it's\""},
      {u"say \"hi\"", u"'say \"hi\"'"},
      {u"a'b\"c", u"\"a'b\"+'\"c'"},
      {u"a\"b'c", u"'a\"b'+\"'c\""},
      {u"'\"'", u"\"'\"+'\"'+\"'\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteStringLiteral(c.text), c.literal);
}

TEST(Wildcards, MatchTable) {
  struct Case { const char* text; const char* mask; bool expected; };
  // An empty mask matches whatever the text is, and ? needs exactly one character. For abcbd and
  // a*b? the star must take bc, because stopping at the first b would leave bd over. The long last
  // case has many ways of sharing the letters a among the stars; a matcher that tried them all
  // would take very long to say no.
  const Case cases[] = {
      {"Order2024.txt", "ord*.TXT", true}, {"abc", "a?c", true},    {"abc", "a?", false},
      {"a", "a*", true},                   {"", "", true},          {"abc", "", true},
      {"", "*", true},                     {"", "?", false},        {"a", "a**", true},
      {"abcbd", "a*b?", true},             {"abcbd", "a*bd", true}, {"abcbe", "a*bd", false},
      {"\xE9t\xE9", "\xC9T?", true},       {"x", "y", false},       {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesWildcard(c.text, c.mask), c.expected) << c.text << " " << c.mask;
  // The third argument makes case count, and the last two name the characters for any run and for
  // one character.
  EXPECT_TRUE(WildcardMatch("abc", "A%", false, '%', '_'));
  EXPECT_FALSE(WildcardMatch("abc", "A%", true, '%', '_'));
  // With other wildcards chosen, the star in the text is an ordinary character.
  EXPECT_TRUE(WildcardMatch("a*c", "a_c", true, '%', '_'));
  // Case is ignored by the mapping tested above, so U+00FF pairs with U+009F, not with U+0178, and
  // š doesn't match Š.
  EXPECT_TRUE(MatchesWildcard(u"\u00FF\u4E2D", u"\u009F?"));
  EXPECT_FALSE(MatchesWildcard(u"\u00FF\u4E2D", u"\u0178?"));
  EXPECT_FALSE(MatchesWildcard(u"\u0161", u"\u0160"));
  EXPECT_FALSE(MatchesWildcard("\x9A\x9C\x9E", "\x8A\x8C\x8E"));
  EXPECT_TRUE(MatchesWildcard("\xFF", "\x9F"));
  EXPECT_TRUE(WildcardMatch(std::u16string_view(u"TEXT1"), u"text*", false, u'*', u'?'));
}

// ---------------------------------------------------------------------------
// HTML

TEST(Html, EntitiesOfCharacters) {
  struct Case { unsigned char c; const char* html; };
  // Characters without a name in the table get their 8-bit code as a number, so 0x80 gives 128 and
  // not the Unicode value of the euro sign.
  const Case cases[] = {{0xE9, "&eacute;"}, {0xFD, "&#253;"}, {'a', "a"},      {'"', "&quot;"},
                        {'&', "&amp;"},     {'<', "&lt;"},    {'>', "&gt;"},   {0xA2, "&cslash;"},
                        {0xA9, "&copy;"},   {0xC6, "&AElig;"}, {0xDF, "&szlig;"}, {0xD7, "&#215;"},
                        {0xC3, "&#195;"},   {0x80, "&#128;"}, {0xFF, "&#255;"}};
  for (const Case& c : cases) EXPECT_EQ(CharToHtmlEntity(static_cast<char>(c.c)), c.html) << int(c.c);
  EXPECT_EQ(WideCharToHtml(u'\u00E4'), u"&auml;");
  // Units above 255 stay as they are.
  EXPECT_EQ(WideCharToHtml(u'\u20AC'), u"\u20AC");
}

TEST(Html, EncodeKeepsTheKeepCharacters) {
  EXPECT_EQ(HtmlEncodeAnsi("<a & \xE9>", ""), "&lt;a &amp; &eacute;&gt;");
  // A listed character passes unescaped, while the others are still replaced.
  EXPECT_EQ(HtmlEncodeAnsi("<a&>", "&"), "&lt;a&&gt;");
  EXPECT_EQ(HtmlEncodeWide(u"\"\u00FC\"", u"\""), u"\"&uuml;\"");
}

// ---------------------------------------------------------------------------
// TWideShortString

TEST(ShortWide, ConversionsRespectCapacity) {
  char16_t buffer[4];  // capacity 3
  WideToShortWide(u"abcdef", buffer);
  EXPECT_EQ(buffer[0], 3);
  EXPECT_EQ(ShortWideToWide(buffer), u"abc");
  EXPECT_EQ(ShortWideLength(buffer), 3);
  EXPECT_EQ(ShortWidePosChar(buffer, u'c'), 3);
  EXPECT_EQ(ShortWidePosChar(buffer, u'd'), 0);
  // An empty buffer, without even a count, reads as an empty text.
  EXPECT_EQ(ShortWideToWide({}), u"");

  char16_t small[3];  // capacity 2
  // The target holds two characters, so the third is dropped and the count becomes 2.
  ShortWideCopyMax(buffer, small);
  EXPECT_EQ(ShortWideToWide(small), u"ab");
  char16_t big[10];
  ShortWideCopy(buffer, big);
  EXPECT_EQ(ShortWideToWide(big), u"abc");

  PWideToShortWide(u"xy", big);
  EXPECT_EQ(ShortWideToWide(big), u"xy");
  // A null pointer stores a count of 0.
  PWideToShortWide(nullptr, big);
  EXPECT_EQ(big[0], 0);

  char16_t out[3];
  WideToShortWide(u"hello", big);
  // The limit leaves out the terminator, so the three units hold h, e and the closing zero that
  // the next line relies on.
  ShortWideToPWide(big, out, 2);
  EXPECT_EQ(std::u16string(out), u"he");
}

TEST(ShortWide, CountBeyondTheBufferIsNotTrusted) {
  // The count claims 500 characters, but two units follow it, so reading must stop at the buffer's
  // end.
  char16_t corrupt[3] = {500, u'a', u'b'};
  EXPECT_EQ(ShortWideToWide(corrupt), u"ab");
  EXPECT_EQ(ShortWideLength(corrupt), 2);
}

TEST(ShortWide, HandBuiltLayout) {
  // unit 0 = count, then the text
  const char16_t fixture[] = {2, u'\u00C4', u'x', 0xFFFF};
  EXPECT_EQ(ShortWideToWide(fixture), u"\u00C4x");
  char16_t written[4] = {9, 9, 9, 9};
  WideToShortWide(u"\u00C4x", written);
  EXPECT_EQ(written[0], 2);
  EXPECT_EQ(written[1], 0x00C4);
  EXPECT_EQ(written[2], u'x');
  EXPECT_EQ(written[3], 9);  // unused units stay untouched
}

// ---------------------------------------------------------------------------
// File names

TEST(FileNames, SplitAndBuild) {
  struct Case { const char* path; const char* dir; const char* name; const char* ext; };
  // Both kinds of slash end the directory, which keeps its separator, and the extension keeps its
  // dot. Only a dot after the last separator starts an extension, so a.b\c has none, while
  // orders.2024.dat splits at its last dot. The extension is cut to 16 characters with the dot.
  const Case cases[] = {
      {"C:\\db\\orders.2024.dat", "C:\\db\\", "orders.2024", ".dat"},
      {"/var/db/orders", "/var/db/", "orders", ""},
      {"orders.dat", "", "orders", ".dat"},
      {"a.b\\c", "a.b\\", "c", ""},
      {"x.abcdefghijklmnopqrstuvwxyz", "", "x", ".abcdefghijklmno"},
  };
  for (const Case& c : cases) {
    std::string dir, name, ext;
    SplitFilePath(c.path, dir, name, ext);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(ext, c.ext) << c.path;
  }
  EXPECT_EQ(ExtractBaseName("C:\\db\\orders.dat"), "orders");
  // The name loses its own directory and extension first: x/orders.old becomes orders, then the
  // new extension is added.
  EXPECT_EQ(BuildFilePath("/data", "x/orders.old", ".dat"), "/data/orders.dat");
  // A directory that already ends in a separator gets no second one, and an empty directory gets
  // none.
  EXPECT_EQ(BuildFilePath("C:\\db\\", "orders", ".idx"), "C:\\db\\orders.idx");
  EXPECT_EQ(BuildFilePath("", "orders.txt", ".dat"), "orders.dat");
}

TEST(FileNames, BlobKinds) {
  struct Case { const char* name; int kind; };
  // Kind 0 means not recognised. The last two names have no extension: one has no dot, in the
  // other the dot belongs to the directory.
  const Case cases[] = {{"a.bmp", 1}, {"a.DIB", 1}, {"a.pcx", 2}, {"a.Wav", 3}, {"a.wmf", 4},
                        {"a.emf", 4}, {"a.gif", 5}, {"a.jpg", 6}, {"a.jpeg", 6}, {"a.png", 0},
                        {"jpg", 0},   {"dir.jpg\\file", 0}};
  for (const Case& c : cases) EXPECT_EQ(BlobTypeFromExt(c.name), c.kind) << c.name;
}

using qlb::testing::TempDir;

TEST(FileNames, ExistenceAndDeletion) {
  TempDir dir;
  // With an empty path the file names below would start at the root directory, so the test must
  // stop here.
  ASSERT_FALSE(dir.Path().empty());
  const std::string file = dir.Path() + "/Gr\xF6\xDF" "e.txt";  // ANSI name
  // The helpers take an ANSI name, while the file is created under its UTF-8 form. The unnamed
  // stream closes at the end of the statement, before the checks.
  std::ofstream(std::filesystem::path(AnsiToUtf8(file))) << "x";
  EXPECT_TRUE(IsExistingFile(file));
  EXPECT_FALSE(IsExistingFile(dir.Path()));  // a directory is no file
  // The result tells the failures apart: 5 for a directory, 2 for a missing file, 3 when its
  // directory is missing, and 0 for success.
  EXPECT_EQ(DeleteFileIO(dir.Path()), 5);
  EXPECT_EQ(DeleteFileIO(file), 0);
  EXPECT_FALSE(IsExistingFile(file));
  EXPECT_EQ(DeleteFileIO(file), 2);
  EXPECT_EQ(DeleteFileIO(dir.Path() + "/missing/x.txt"), 3);
}

// ---------------------------------------------------------------------------
// Format settings

TEST(FormatSettingsRecord, CLocaleDefaultsAndReplacement) {
  const TQlbFormatSettings c = CLocaleFormatSettings();
  EXPECT_EQ(c.DecimalSeparator, '.');
  EXPECT_EQ(c.LongDayNames[0], "Sunday");
  EXPECT_EQ(c.ShortMonthNames[11], "Dec");
  EXPECT_EQ(c.DateOrder, TQlbDateOrder::MonthDayYear);
  TQlbFormatSettings german = c;
  german.DecimalSeparator = ',';
  german.LongDayNames[0] = "Sonntag";
  SetFormatSettings(german);
  EXPECT_EQ(FormatSettings().LongDayNames[0], "Sonntag");
  // The settings are shared, so the C values go back in for code that runs later in the same
  // process.
  SetFormatSettings(c);
  EXPECT_EQ(FormatSettings().DecimalSeparator, '.');
}

// The trims differ in what counts as blank; each caller keeps its own set.
TEST(TextHelpers, TrimsTakeTheirOwnBlanksOffBothEndsOnly) {
  // The text with a leading zero byte is given its length of 3, because a plain literal would end
  // at that byte.
  const struct {
    std::string_view Text;
    std::string_view Controls;  // TrimBlanksAndControls
    std::string_view Tabs;      // TrimChars with " \t"
  } cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"abc", "abc", "abc"},
      {"  a b  ", "a b", "a b"},
      {"\t a\t", "a", "a"},
      {"\r\na\r\n", "a", "\r\na\r\n"},
      {std::string_view("\0x\x1f", 3), "x", std::string_view("\0x\x1f", 3)},
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},  // no-break space is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimBlanksAndControls(c.Text), c.Controls);
    EXPECT_EQ(TrimChars(c.Text, " \t"), c.Tabs);
  }
  EXPECT_EQ(TrimChars("\r\n x \n", " \t\r\n"), "x");
  EXPECT_EQ(TrimWideSpaces(u"  a b  "), u"a b");
  // Only blanks are taken off here, so the leading tab stays.
  EXPECT_EQ(TrimWideSpaces(u"\ta "), u"\ta");
  EXPECT_EQ(TrimWideSpaces(u"   "), u"");
}

TEST(TextHelpers, SkipSpacesStopsAtTheFirstOtherCharacter) {
  const struct {
    std::string_view Text;
    size_t From;
    size_t To;
  } cases[] = {{"", 0, 0}, {"  x", 0, 2}, {"x  ", 1, 3}, {" \tx", 0, 1}, {"ab", 5, 5}};
  for (const auto& c : cases) {
    size_t position = c.From;
    SkipSpaces(c.Text, position);
    EXPECT_EQ(position, c.To) << c.Text;
  }
  size_t wide = 0;
  SkipSpaces(std::u16string_view(u"  y"), wide);
  EXPECT_EQ(wide, 2u);
}

TEST(TextHelpers, TwoDigitsAndEqualsNoCase) {
  const struct {
    int64_t Value;
    const char* Text;
  } digits[] = {{0, "00"}, {7, "07"}, {10, "10"}, {123, "123"}, {-5, "-5"}};
  for (const auto& c : digits) EXPECT_EQ(TwoDigits(c.Value), c.Text);

  const struct {
    std::string_view A;
    std::string_view B;
    bool Equal;
  } names[] = {
      {"sys_Id", "SYS_ID", true}, {"", "", true},        {".ind", ".IND", true},
      {"\xe4", "\xc4", true},     {"ab", "abc", false},  {"lig", "lug", false},
  };
  for (const auto& c : names) EXPECT_EQ(EqualsNoCase(c.A, c.B), c.Equal) << c.A << " " << c.B;
}

}  // namespace
}  // namespace qlb
