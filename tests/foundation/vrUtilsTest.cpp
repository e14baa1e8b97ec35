/*
 * Pins down the exact results of the engine's small helpers for names, paths, stream strings,
 * tokens, text positions, numbers and wide C strings. Many tests walk a table of inputs and
 * expected outputs, so a new edge case is one more row. The stream tests write several strings
 * into one TvrMemoryStream, set the position back and read them in the order written, because the
 * bytes carry no mark of which form was used. The token functions likewise keep their place in a
 * position variable that the caller passes from call to call. Eight-bit text is in the ANSI code
 * page, so an umlaut is one byte such as 0xF6.
 */
#include "foundation/vrUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/PlatformTime.h"
#include "TestTempDir.h"

namespace qlb {
namespace vr_utils_test {

// ---------------------------------------------------------------------------
// Identifiers

TEST(CheckIdentifier, AcceptsEngineNamesOnly) {
  // The result is 0 for a valid name, 1 for a length outside 1 to 39, and 2 for a character that
  // is not allowed at its place.
  struct Case { std::string name; int result; };
  // Some literals are split, as in "\xDF" "e", because a hex escape takes in every hex digit that
  // follows: unsplit, the 'e' would become part of the number.
  const Case cases[] = {
      {"Order_No", 0},
      {"", 1},
      {std::string(39, 'a'), 0},
      {std::string(40, 'a'), 1},
      {"1abc", 2},
      {"Gr\xF6\xDF" "e", 0},  // Größe
      {"\xDC" "ber", 0},       // Über: an umlaut may come first
      {"\xDF" "x", 2},         // ß is no first letter
      {"Order No", 2},
      {"a-b_9", 0},
      {"_x", 2},
      {"Preis\x80", 2},
      {std::string(40, '1'), 1},  // the length is tested first
  };
  for (const auto& c : cases) EXPECT_EQ(CheckIdentifier(c.name), c.result) << c.name;
}

// A bad first character is replaced by 'A', not preceded by it: "1st order" becomes "Ast_order".
// Further on, a blank turns into '_', a hyphen stays, and other strangers are dropped, so "a
// b-c.d" becomes "a_b-cd".
TEST(MakeValidIdentifier, RepairsFirstLetterBlanksAndStrangers) {
  struct Case { std::string name; std::string repaired; };
  const Case cases[] = {
      {"", ""},
      {"1st order", "Ast_order"},
      {"Preis\x80", "Preis"},
      {"_x", "Ax"},
      {"Gr\xF6\xDF" "e", "Gr\xF6\xDF" "e"},
      {"a b-c.d", "a_b-cd"},
      {std::string(50, 'z'), std::string(50, 'z')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeValidIdentifier(c.name), c.repaired) << c.name;
    // The repair neither fills an empty name nor shortens a long one, so those two results would
    // still fail CheckIdentifier and are left out here.
    if (!c.repaired.empty() && c.repaired.size() <= 39) {
      EXPECT_EQ(CheckIdentifier(c.repaired), 0) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Paths

TEST(ExpandRelativePath, ResolvesAgainstTheBase) {
  // A path that starts with a drive or a separator comes back unchanged. Otherwise each leading
  // ".." takes one step off the base, and the rest is joined with a backslash unless the base
  // already ends in a separator. "/srv/db/a" with "../b/c.dat" loses "a" and gives
  // "/srv/db\b/c.dat"; separators inside the path are not converted.
  struct Case { const char* base; const char* path; const char* expected; };
  const Case cases[] = {
      {"C:\\data", "", "C:\\data\\"},
      {"C:\\data\\", "", "C:\\data\\"},
      {"/srv/db", "", "/srv/db\\"},
      {"/srv/db/", "", "/srv/db/"},
      {"C:\\data", "D:\\x.dat", "D:\\x.dat"},
      {"C:\\data", "c:rel", "c:rel"},
      {"C:\\data", "\\root.dat", "\\root.dat"},
      {"C:\\data", "/tmp/t.dat", "/tmp/t.dat"},
      {"C:\\data", "orders.dat", "C:\\data\\orders.dat"},
      {"C:\\data\\", "orders.dat", "C:\\data\\orders.dat"},
      {"C:\\data", ".\\orders.dat", "C:\\data\\orders.dat"},
      {"C:\\data", "./orders.dat", "C:\\data\\orders.dat"},
      {"C:\\data\\db", "..\\x.dat", "C:\\data\\x.dat"},
      {"C:\\data\\db", "../../x.dat", "C:\\x.dat"},
      {"C:\\data\\db", "..\\..\\..\\x.dat", "C:\\x.dat"},  // a drive has no parent
      {"/srv/db/a", "../b/c.dat", "/srv/db\\b/c.dat"},
      {"\\", "Orders.dat", "\\Orders.dat"},              // the container's root
      {"\\", "..\\Orders.dat", "\\Orders.dat"},
      {"\\sub", "..\\Orders.dat", "\\Orders.dat"},
      {"", "x.dat", "\\x.dat"},
      {"C:\\data", "sub\\..\\x", "C:\\data\\sub\\..\\x"},  // only leading steps move
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandRelativePath(c.base, c.path), c.expected) << c.base << " | " << c.path;
}

using qlb::testing::TempDir;

TEST(IsDirectory, TellsDirectoriesFromFilesAndMissingNames) {
  TempDir dir;
  // Must stop the test here: with an empty path the names below would start at the root of the
  // file system.
  ASSERT_FALSE(dir.Path().empty());
  std::filesystem::create_directory(dir.Path() + "/sub");
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before it is looked up.
  std::ofstream(dir.Path() + "/file.txt") << "x";
  std::filesystem::create_directory(dir.Path() + "/Gr\xC3\xB6\xC3\x9F" "e");  // "Größe" in UTF-8 on disk

  EXPECT_TRUE(IsDirectory(dir.Path()));
  EXPECT_TRUE(IsDirectory(dir.Path() + "/sub"));
  // Engine paths use backslashes, which must work as separators even where the platform's own
  // separator is a slash.
  EXPECT_TRUE(IsDirectory(dir.Path() + "\\sub"));
  // The bytes F6 DF differ from the C3 B6 C3 9F on disk, so this finds the folder only if the name
  // is converted to UTF-8 first.
  EXPECT_TRUE(IsDirectory(dir.Path() + "\\Gr\xF6\xDF" "e"));  // ANSI engine name
  EXPECT_FALSE(IsDirectory(dir.Path() + "/file.txt"));
  EXPECT_FALSE(IsDirectory(dir.Path() + "/missing"));
  EXPECT_FALSE(IsDirectory(""));
}

TEST(ClearGuid, ZeroesAllSixteenBytes) {
  TGuid guid;
  // Starts from 1 to 16, with no zero among them, so a byte that ClearGuid missed cannot pass
  // unnoticed.
  for (int i = 0; i < 16; ++i) guid.Bytes[i] = static_cast<uint8_t>(i + 1);
  ClearGuid(guid);
  for (size_t i = 0; i < guid.Bytes.size(); ++i) EXPECT_EQ(guid.Bytes[i], 0) << i;
}

// ---------------------------------------------------------------------------
// Stream strings

std::vector<uint8_t> Bytes(TvrMemoryStream& s) { return {s.Memory(), s.Memory() + s.Size()}; }

TEST(StreamStrings, HandBuiltFixtureByteForByte) {
  TvrMemoryStream s;
  WriteAnsiString32(s, "Ab");                // int32 count 2, 'A' 'b'
  WriteWideString32(s, u"\u20ac");           // int32 count 1, unit 0x20AC
  WriteWideString16(s, u"xy");               // uint16 count 2, 'x' 0 'y' 0
  WriteWideStringFixed(s, u"P", 3);          // uint16 count 1, 'P' 0, two zero units
  const std::vector<uint8_t> expected = {
      0x02, 0x00, 0x00, 0x00, 'A', 'b',
      0x01, 0x00, 0x00, 0x00, 0xAC, 0x20,
      0x02, 0x00, 'x', 0x00, 'y', 0x00,
      0x01, 0x00, 'P', 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(Bytes(s), expected);

  // Skips the first string: 4 bytes of count and 2 characters.
  s.SetPosition(6);
  EXPECT_EQ(ReadWideString32(s), u"\u20ac");
  EXPECT_EQ(ReadWideString16(s), u"xy");
  EXPECT_EQ(ReadWideStringFixed(s, 3), u"P");
  // Ending exactly at the size proves that reading the fixed form also consumed its two padding
  // units.
  EXPECT_EQ(s.Position(), s.Size());
}

TEST(StreamStrings, RoundTripOfEveryForm) {
  // The 700-unit text is longer than the fixed slot's 40 units, and the last text is a single zero
  // unit, which survives only because the count and not a terminator ends a string.
  const std::u16string texts[] = {u"", u"a", u"Stra\u00dfe \u20ac \u0416", std::u16string(700, u'\uFFFD'),
                                  std::u16string(1, u'\0')};
  for (const auto& text : texts) {
    TvrMemoryStream s;
    WriteWideString32(s, text);
    WriteWideString16(s, text);
    WriteWideStringFixed(s, text, 40);
    WriteWideString16(s, u"end");
    s.SetPosition(0);
    EXPECT_EQ(ReadWideString32(s), text);
    EXPECT_EQ(ReadWideString16(s), text);
    EXPECT_EQ(ReadWideStringFixed(s, 40), text);
    EXPECT_EQ(ReadWideString16(s), u"end");  // the fixed slot was skipped whole
  }
}

// The count takes 2 bytes and the slot 2 * 40, so the size is 82 whether the text has 0 units or
// 40. Data after the slot therefore stays at a constant distance.
TEST(StreamStrings, FixedSlotIsAlways2Plus2MBytesUpToItsMaximum) {
  for (size_t n : {0u, 1u, 39u, 40u}) {
    TvrMemoryStream s;
    WriteWideStringFixed(s, std::u16string(n, u'p'), 40);
    EXPECT_EQ(s.Size(), 82) << n;
  }
}

// Six units in a slot of four take 2 + 12 bytes. The padding to skip would be 4 - 6 = -2 units;
// taken literally, that would move the reader back 4 bytes into the text, and "next" would be
// misread.
TEST(StreamStrings, OverlongFixedSlotReadsBackWithoutSkippingBackwards) {
  TvrMemoryStream s;
  WriteWideStringFixed(s, u"abcdef", 4);  // more than the maximum: no padding
  WriteWideString16(s, u"next");
  EXPECT_EQ(s.Size(), 2 + 12 + 2 + 8);
  s.SetPosition(0);
  EXPECT_EQ(ReadWideStringFixed(s, 4), u"abcdef");
  EXPECT_EQ(ReadWideString16(s), u"next");
}

TEST(StreamStrings, ShortOrMalformedDataRaisesReadError) {
  // The form picks the reader: 32 for the int32 count, 16 for the uint16 count.
  struct Case { const char* what; std::vector<uint8_t> bytes; int form; };
  // The negative and the huge count must be refused before they are used as a size: 0x7FFFFFFF
  // units doubled to bytes no longer fit in an int32.
  const Case cases[] = {
      {"count cut", {0x01, 0x00}, 32},
      {"units missing", {0x02, 0x00, 0x00, 0x00, 'a', 0x00}, 32},
      {"negative count", {0xFF, 0xFF, 0xFF, 0xFF}, 32},
      {"huge count", {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00}, 32},
      {"empty", {}, 16},
      {"odd byte", {0x01, 0x00, 'a'}, 16},
  };
  for (const auto& c : cases) {
    TvrMemoryStream s;
    s.Write(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    // Without going back to the start, the read would begin behind the data and fail for that
    // reason alone, whatever the bytes are.
    s.SetPosition(0);
    if (c.form == 32) {
      EXPECT_THROW(ReadWideString32(s), EReadError) << c.what;
    } else {
      EXPECT_THROW(ReadWideString16(s), EReadError) << c.what;
    }
  }
}

// 65535 is the largest uint16 count. One more unit would wrap to 0 and leave the reader to take
// the text for the next field, so the writer has to throw.
TEST(StreamStrings, SixteenBitFormRefusesTextsItCannotCount) {
  TvrMemoryStream s;
  EXPECT_NO_THROW(WriteWideString16(s, std::u16string(65535, u'x')));
  EXPECT_THROW(WriteWideString16(s, std::u16string(65536, u'x')), EvrException);
}

// ---------------------------------------------------------------------------
// Tokens

std::vector<std::u16string> AllTokens(std::u16string_view text, char16_t separator, char16_t bracket) {
  std::vector<std::u16string> tokens;
  std::u16string token;
  // Positions count from 1, as in the engine's other text functions.
  int32_t position = 1;
  while (GetNextTokenW(text, separator, bracket, token, position)) tokens.push_back(token);
  // The call that returns false must also clear the token, so the last token does not linger in
  // the caller's variable.
  EXPECT_EQ(token, u"");
  return tokens;
}

TEST(GetNextTokenW, QuotedTokenKeepsItsSeparator) {
  const std::u16string text = u"\"a,b\", c";
  std::u16string token;
  int32_t position = 1;
  ASSERT_TRUE(GetNextTokenW(text, u',', u'"', token, position));
  EXPECT_EQ(token, u"a,b");
  // The position is one past the separator: the closing quote is character 5, the comma 6, and 7
  // is the blank, which the next call trims away.
  EXPECT_EQ(position, 7);
  ASSERT_TRUE(GetNextTokenW(text, u',', u'"', token, position));
  EXPECT_EQ(token, u"c");
  EXPECT_FALSE(GetNextTokenW(text, u',', u'"', token, position));
  EXPECT_EQ(token, u"");
}

// An opening bracket of '(', '[' or '{' is closed by its partner, a quote by itself. An empty
// token between two separators counts, but a separator at the very end adds none: "a,,b" gives
// three tokens and "a," only one. A doubled quote stays doubled in the token, and a bracket never
// closed runs to the end of the text.
TEST(GetNextTokenW, SplitsListsOfManyShapes) {
  struct Case { std::u16string text; char16_t separator, bracket; std::vector<std::u16string> tokens; };
  const Case cases[] = {
      {u"(x, y) ; z", u';', u'(', {u"x, y", u"z"}},
      {u"[a;b];c", u';', u'[', {u"a;b", u"c"}},
      {u"{a,b} ,c", u',', u'{', {u"a,b", u"c"}},
      {u"a,,b", u',', u'"', {u"a", u"", u"b"}},
      {u"a,", u',', u'"', {u"a"}},
      {u"a, ", u',', u'"', {u"a"}},
      {u"", u',', u'"', {}},
      {u"  \t\r\n", u',', u'"', {}},
      {u" one \t,\r\n two\r\n", u',', u'"', {u"one", u"two"}},
      {u"Orders O, Items I", u',', u'"', {u"Orders O", u"Items I"}},
      {u"'it''s',x", u',', u'\'', {u"it''s", u"x"}},
      {u"\"open, never closed", u',', u'"', {u"open, never closed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllTokens(c.text, c.separator, c.bracket), c.tokens);
  }
}

TEST(GetNextToken, EightBitAndShortFormsMatchTheWideOne) {
  std::string token;
  int32_t position = 1;
  const std::string text = "\"K\xF6ln, Rhein\";Bonn";
  ASSERT_TRUE(GetNextToken(text, ';', '"', token, position));
  EXPECT_EQ(token, "K\xF6ln, Rhein");
  ASSERT_TRUE(GetNextToken(text, ';', '"', token, position));
  EXPECT_EQ(token, "Bonn");
  EXPECT_FALSE(GetNextToken(text, ';', '"', token, position));

  position = 1;
  // The limit of 4 cuts only the token returned. The position still moves past the whole quoted
  // text, so the next call finds "Bonn".
  ASSERT_TRUE(GetNextTokenShort(text, ';', '"', token, position, 4));
  EXPECT_EQ(token, "K\xF6ln");
  ASSERT_TRUE(GetNextTokenShort(text, ';', '"', token, position, 300));
  EXPECT_EQ(token, "Bonn");
  const std::string longText(400, 'q');
  position = 1;
  // A limit above 255 is lowered to 255, the most a short string can hold.
  ASSERT_TRUE(GetNextTokenShort(longText, ';', '"', token, position, 1000));
  EXPECT_EQ(token.size(), 255u);
}

TEST(LineColToPos, FindsLinesEndedByCrLfCrOrLf) {
  struct Case { std::u16string text; int32_t line, column, pos; };
  const Case cases[] = {
      {u"ab\r\ncd", 2, 1, 5},
      {u"ab\r\ncd", 2, 4, -1},
      {u"ab\r\ncd", 1, 1, 1},
      {u"ab\r\ncd", 1, 2, 2},
      {u"ab\r\ncd", 1, 3, 3},  // the line's end itself
      {u"ab\r\ncd", 3, 1, -1},
      {u"a\rb\nc", 3, 1, 5},
      {u"a\n\rb", 3, 1, 4},   // LF then CR: two line ends
      {u"a\n\nb", 2, 1, 3},   // an empty line
      {u"a\n\nb", 2, 2, -1},
      {u"", 1, 1, 1},
      {u"abc", 0, 1, -1},
      {u"abc", 1, 0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(LineColToPos(c.text, c.line, c.column), c.pos) << c.line << ":" << c.column;
}

// The result counts from 1, so 0 is free to mean "not found"; LineColToPos uses -1 for that.
TEST(LastCharPos, FindsTheLastOccurrence) {
  EXPECT_EQ(LastCharPos('\\', "C:\\data\\x.dat"), 8);
  EXPECT_EQ(LastCharPos('.', "a.b.c"), 4);
  EXPECT_EQ(LastCharPos('x', "abc"), 0);
  EXPECT_EQ(LastCharPos('x', ""), 0);
}

// ---------------------------------------------------------------------------
// Other utilities

TEST(ValToFloat, ReadsDecimalPointNumbers) {
  struct Case { const char* text; double value; };
  const Case cases[] = {
      {"1.5", 1.5}, {"-0.25", -0.25}, {"+3", 3.0}, {" 42 ", 42.0}, {"1e3", 1000.0}, {".5", 0.5}, {"7.", 7.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ValToFloat(c.text), c.value) << c.text;
}

// The C library's strtod would take "inf", "nan" and "0x10", so these rows keep such forms out.
// "1e999" is well formed but too large for a double, and the decimal comma of "1,5" is refused
// whatever the locale.
TEST(ValToFloat, RejectsWhatIsNotANumber) {
  for (const char* text : {"", " ", "1,5", "abc", "1.5x", "inf", "nan", "0x10", "--1", "+-1", "1e999", "."}) {
    EXPECT_THROW(ValToFloat(text), EConvertError) << text;
  }
  // A missing exception already fails in the loop above, which includes "abc"; this block only
  // checks the message text.
  try {
    ValToFloat("abc");
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "abc is not a valid floating point number");
  }
}

TEST(RandomLowerCaseText, LengthWithinBoundsAndOnlyLetters) {
  // Length and letters are random, so one call proves little; fifty make a result outside the
  // bounds likely to show. Equal bounds, as below, fix the length exactly.
  for (int i = 0; i < 50; ++i) {
    const std::u16string text = RandomLowerCaseText(3, 6);
    EXPECT_GE(text.size(), 3u);
    EXPECT_LE(text.size(), 6u);
    for (char16_t c : text) EXPECT_TRUE(c >= u'a' && c <= u'z');
  }
  EXPECT_EQ(RandomLowerCaseText(5, 5).size(), 5u);
  EXPECT_EQ(RandomLowerCaseText(0, 0), u"");
}

TEST(UpCaseAsciiW, OnlyAsciiLettersChange) {
  EXPECT_EQ(UpCaseAsciiW(u'a'), u'A');
  EXPECT_EQ(UpCaseAsciiW(u'z'), u'Z');
  EXPECT_EQ(UpCaseAsciiW(u'A'), u'A');
  // The umlaut has a capital form but must stay as it is, and '{' is the character right after
  // 'z', which catches a range one too wide.
  EXPECT_EQ(UpCaseAsciiW(u'\u00e4'), u'\u00e4');
  EXPECT_EQ(UpCaseAsciiW(u'{'), u'{');
}

TEST(WideCStrings, CopyWithinLimitsAndTerminate) {
  const char16_t source[] = u"hello";
  EXPECT_EQ(StrLenW(source), 5u);
  EXPECT_EQ(StrLenW(u""), 0u);

  char16_t buffer[8];
  // The filler is not zero, so a terminator found later was written by the call and not left over
  // from before.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(StrCopyW(buffer, source), buffer);
  EXPECT_EQ(std::u16string(buffer), u"hello");

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  StrLCopyW(buffer, source, 3);
  EXPECT_EQ(std::u16string(buffer), u"hel");
  // The maximum counts characters without the terminator, so 7 is the most that a buffer of 8
  // units can take.
  StrLCopyW(buffer, source, 7);
  EXPECT_EQ(std::u16string(buffer), u"hello");

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  StrPLCopyW(buffer, u"abcdefgh", 7);
  EXPECT_EQ(std::u16string(buffer), u"abcdefg");
  StrPLCopyW(buffer, u"", 7);
  EXPECT_EQ(buffer[0], 0);
}

TEST(WideToShortStr, MapsThroughTheAnsiTableUpToZeroOrMaximum) {
  // The old content shows that the result replaces the text and is not appended to it.
  std::string out = "old";
  WideToShortStr(out, u"K\u00f6ln\u20ac\u4e2d", 10);
  EXPECT_EQ(out, "K\xF6ln\x80?");  // the euro sign is 0x80; a character outside the page is "?"
  WideToShortStr(out, u"abcdef", 3);
  EXPECT_EQ(out, "abc");
  // A null source counts as an empty text and still clears the output.
  WideToShortStr(out, nullptr, 3);
  EXPECT_EQ(out, "");
  const std::u16string longText(300, u'x');
  WideToShortStr(out, longText.c_str(), 1000);
  EXPECT_EQ(out.size(), 255u);
}

// The tick is the coarse clock, a few milliseconds apart and later still on a
// loaded virtual machine: the sleep spans several of them.
TEST(TickCount, AdvancesAcrossASleep) {
  const uint32_t start = TickCount();
  SleepMs(25);
  EXPECT_TRUE(platform::TicksElapsed(TickCount(), start, 1));
}

TEST(FreeAndNil, FreesAndClears) {
  auto value = std::make_unique<int>(3);
  FreeAndNil(value);
  EXPECT_EQ(value, nullptr);
  // A second call on the pointer already cleared must be harmless.
  FreeAndNil(value);
  EXPECT_EQ(value, nullptr);
}

}  // namespace vr_utils_test
}  // namespace qlb
