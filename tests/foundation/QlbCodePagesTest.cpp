/*
 * Checks that the 8-bit ANSI and OEM codes survive the way to UTF-16 units and back, then pins a
 * few single characters and the UTF-8 conversions. The loops run over the byte values 0 to 255.
 */
#include "foundation/QlbCodePages.h"

#include <gtest/gtest.h>

namespace qlb {
namespace {

TEST(CodePages, AnsiRoundTripsEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(WideCharToAnsi(AnsiCharToWide(static_cast<unsigned char>(b))), c) << b;
  }
}

TEST(CodePages, OemRoundTripsEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(WideCharToOem(OemCharToWide(static_cast<unsigned char>(b))), c) << b;
  }
}

TEST(CodePages, KnownCharacters) {
  EXPECT_EQ(AnsiCharToWide(0x80), u'\u20AC');  // euro sign
  EXPECT_EQ(WideCharToAnsi(u'\u20AC'), '\x80');
  EXPECT_EQ(WideCharToAnsi(u'\u0160'), '\x8A');
  EXPECT_EQ(WideCharToAnsi(u'\u4E2D'), '?');   // not in the code page
  EXPECT_EQ(OemCharToWide(0x8E), u'\u00C4');   // Ä in code page 850
  EXPECT_EQ(AnsiToOem("\xC4"), "\x8E");
  EXPECT_EQ(OemToAnsi("\x8E"), "\xC4");
}

TEST(CodePages, Utf8RoundTrip) {
  const std::u16string text = u"Gr\u00F6\u00DFe \u20AC \U0001F600";
  EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);
  // The literals are split before the e because e is a hex digit and would otherwise be read as
  // part of the escape.
  EXPECT_EQ(AnsiToUtf8("Gr\xF6\xDF" "e"), "Gr\xC3\xB6\xC3\x9F" "e");
  EXPECT_EQ(Utf8ToWide("\xFF"), u"\uFFFD");
}

}  // namespace
}  // namespace qlb
