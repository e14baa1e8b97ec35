/*
 * Checks the conversions between one-byte ANSI text and Qt strings or paths in both directions:
 * the mapping is Windows-1252 with its undefined bytes passed through, so bytes survive a round
 * trip, while characters it lacks are replaced.
 */
#include "app/platform/CodePage.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(CodePageTest, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  // Starts at the zero byte, so the conversion must go by the string's length and not stop at a
  // terminator.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const QString text = AnsiToQString(all);
  ASSERT_EQ(text.size(), 256);
  EXPECT_EQ(QStringToAnsi(text), all);
}

TEST(CodePageTest, HighControlRangeDiffersFromLatin1) {
  static const struct {
    unsigned char Byte;
    char16_t Unicode;
  } kCases[] = {
      {0x80, u'\u20AC'}, {0x82, u'\u201A'}, {0x8A, u'\u0160'}, {0x93, u'\u201C'}, {0x9F, u'\u0178'},
      // The five bytes the code page leaves undefined keep their own value.
      {0x81, u'\u0081'}, {0x8D, u'\u008D'}, {0x8F, u'\u008F'}, {0x90, u'\u0090'}, {0x9D, u'\u009D'},
      // Above 0x9F the code page is Latin-1.
      {0xA0, u'\u00A0'}, {0xE9, u'\u00E9'}, {0xFF, u'\u00FF'},
  };
  for (const auto& c : kCases) {
    const std::string byte(1, static_cast<char>(c.Byte));
    EXPECT_EQ(AnsiToQString(byte), QString(QChar(c.Unicode))) << int(c.Byte);
    EXPECT_EQ(QStringToAnsi(QString(QChar(c.Unicode))), byte) << int(c.Byte);
  }
  // Latin-1 reads this byte as the control character U+0080, the code page as the euro sign.
  EXPECT_NE(AnsiToQString("\x80"), QString::fromLatin1("\x80"));
}

TEST(CodePageTest, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  EXPECT_EQ(QStringToAnsi(QString::fromUtf16(u"a\u0100b\u4E2Dc")), "a?b?c");
}

TEST(CodePageTest, PathsConvertBetweenAnsiAndUtf8) {
  // The single byte E9 becomes the UTF-8 pair C3 A9, and backslashes become slashes.
  const std::filesystem::path path = AnsiToPath("C:\\Kestrix\\caf\xE9\\db\\Kestrix.qlbd");
  EXPECT_EQ(path.string(), "C:/Kestrix/caf\xC3\xA9/db/Kestrix.qlbd");
  EXPECT_EQ(PathToAnsi(std::filesystem::path("/home/r\xC3\xA9my/db")), "/home/r\xE9my/db");
}

}  // namespace
}  // namespace kestrix
