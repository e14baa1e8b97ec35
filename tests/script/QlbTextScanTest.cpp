/*
 * Checks the script scanners, the identifier replacement and the text-to-value conversions, mostly
 * through tables of input and expected output. The scanners share one convention: a 1-based
 * position goes in by reference, moves past what was read, and the word or number comes back in a
 * second reference. A test sets the position back to 1 before an unrelated scan, and carries it on
 * where successive tokens are wanted. Outputs are often filled with a wrong value first, so a call
 * that leaves them untouched fails.
 */
#include "script/QlbTextScan.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"

namespace qlb {
namespace {

TEST(QlbTextScanTest, ScriptIdentifiers) {
  const struct {
    // Bytes are in Windows-1252. A literal such as "\xDF" "eite" is split because a hex escape
    // takes every hex digit that follows, and e is one; "\xC4nderung" needs no split, as n is not.
    std::string Name;
    bool Valid;
  } cases[] = {
      {"\xDF"
       "eite",
       true},                // starts with ß
      {"\xC4nderung", true}, // starts with Ä
      {"\xFC"
       "ber",
       true}, // starts with ü
      {"a-b_1", true},
      {std::string(40, 'x'), true},
      {std::string(41, 'x'), false},
      {"", false},
      {"1abc", false},
      {"_abc", false},
      {"a@b", false},
      {"a b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsScriptIdentifier(c.Name), c.Valid) << c.Name;
  }
}

TEST(QlbTextScanTest, BlanksAndDecimals) {
  size_t position = 1;
  SkipBlanks(" \t x", position);
  EXPECT_EQ(position, 4u);
  position = 1;
  // Blanks up to the end leave the position one past the last character, here 4 for a text of
  // length 3.
  SkipBlanksWide(u"   ", position);
  EXPECT_EQ(position, 4u);
  position = 9;
  SkipBlanksStr("ab", position); // past the end: nothing read
  EXPECT_EQ(position, 9u);

  // The expected values fit a rule that adds a digit only while the value is below 6500, which
  // keeps it within 16 bits: 6499 takes a further 9 and gives 64999, while 6500 takes no more.
  // Surplus digits are still passed over, so "123456789" gives 12345 but ends at 10.
  const struct {
    std::string_view Text;
    uint16_t Value;
    size_t End;
  } cases[] = {
      {"65000", 6500, 6},       {"6499x", 6499, 5}, {"64999", 64999, 6},
      {"123456789", 12345, 10}, {"x", 0, 1},        {"", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Starting from 1 shows that a text without digits sets the value to 0.
    uint16_t value = 1;
    position = 1;
    ScanDecimal(c.Text, position, value);
    EXPECT_EQ(value, c.Value);
    EXPECT_EQ(position, c.End);
    position = 1;
    ScanDigitsStr(c.Text, position, value);
    EXPECT_EQ(value, c.Value);
  }
}

TEST(QlbTextScanTest, WordScanners) {
  std::u16string word;
  size_t position = 1;
  // A point belongs to the number only when a digit follows it, so the second point of "12.5.x"
  // ends the word.
  ReadNumberText(u"12.5.x", position, word);
  EXPECT_EQ(word, u"12.5");
  EXPECT_EQ(position, 5u); // on the point
  position = 1;
  ReadNumberText(u"1.2.2000_10:30 ", position, word);
  EXPECT_EQ(word, u"1.2.2000_10:30");
  position = 1;
  ReadNumberText(u"5..note", position, word);
  EXPECT_EQ(word, u"5");
  EXPECT_EQ(position, 2u);  // on the comment

  position = 1;
  // Trailing extra characters are passed over but left out of the word: Name fills 3 to 6, the two
  // marks 7 and 8, and the position ends at 9. Inside a word, as in a$b below, the mark is kept.
  ReadIdentifierWide(u"  Name$$ x", u'$', position, word);
  EXPECT_EQ(word, u"Name");
  EXPECT_EQ(position, 9u);
  position = 1;
  ScanIdentifierWide(u"a$b c", u'$', position, word);
  EXPECT_EQ(word, u"a$b");

  std::string shortWord;
  position = 1;
  ReadTokenShort("  'a b' rest", 0, position, shortWord);
  EXPECT_EQ(shortWord, "a b");
  EXPECT_EQ(position, 7u); // on the closing mark
  position = 1;
  ReadTokenShort(" Orders.Name.,", 0, position, shortWord);
  EXPECT_EQ(shortWord, "Orders.Name");
  position = 1;
  ReadTokenShort("\"open", 0, position, shortWord);
  EXPECT_EQ(shortWord, "open");
  position = 1;
  // A short token is cut at 255 characters.
  ReadTokenShort(std::string(300, 'a'), 0, position, shortWord);
  EXPECT_EQ(shortWord.size(), 255u);
  position = 1;
  ReadTokenWide(u" x#y#", u'#', position, word);
  EXPECT_EQ(word, u"x#y");

  position = 1;
  // Unlike an identifier, a path keeps its colon, backslashes and point, and ends at the blank.
  ReadPathText(u" C:\\data\\orders.dat next", position, word);
  EXPECT_EQ(word, u"C:\\data\\orders.dat");
}

TEST(QlbTextScanTest, NextTextTokenKinds) {
  const std::u16string text = u" Name 'q x' rest";
  const std::pair<TTextTokenKind, std::u16string> expected[] = {
      {ttIdentifier, u"Name"},
      {ttQuoted, u"q x"},
      {ttQuoted, u" rest"},
      {ttOther, u""},
  };
  size_t position = 1;
  std::u16string token;
  // The position stays on a closing mark, so the mark opens the next quoted
  // text.
  for (const auto& [kind, text16] : expected) {
    EXPECT_EQ(NextTextToken(text, position, token), kind);
    EXPECT_EQ(token, text16);
  }
  // An unknown character and the end of the text both give ttOther; only the empty token tells the
  // end apart.
  const std::u16string plain = u"12.5_3 + % ;";
  const std::pair<TTextTokenKind, std::u16string> plainExpected[] = {
      {ttNumber, u"12.5_3"}, {ttPunctuation, u"+"}, {ttOther, u"%"},
      {ttPunctuation, u";"}, {ttOther, u""},
  };
  position = 1;
  for (const auto& [kind, text16] : plainExpected) {
    EXPECT_EQ(NextTextToken(plain, position, token), kind);
    EXPECT_EQ(token, text16);
  }
}

TEST(QlbTextScanTest, ReplaceIdentifierRenamesWholeIdentifiersOnly) {
  // The rows fix what counts as a whole identifier: case matters, a hyphen is part of the name
  // (Pre-Price stays), and quoted text is left alone, up to the end of the text if the quote is
  // not closed.
  const struct {
    std::string_view Text, Old, New, Expected;
  } cases[] = {
      {"Price * 2", "Price", "Cost", "Cost * 2"},
      {"  Price+Price2 + Price ", "Price", "Cost", "  Cost+Price2 + Cost "},
      {"'Price' + Price", "Price", "Cost", "'Price' + Cost"},
      {"'a' Price 'b'", "Price", "Cost", "'a' Cost 'b'"},
      {"\"x Price\" & price", "Price", "Cost", "\"x Price\" & price"},
      {"Pre-Price", "Price", "Cost", "Pre-Price"},
      {"\xC4nd,\xC4nd", "\xC4nd", "X", "X,X"},
      {"'open Price", "Price", "Cost", "'open Price"},
      {"", "Price", "Cost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // The old content must go even when the text is empty.
    std::string result = "junk";
    ReplaceIdentifier(c.Text, c.Old, c.New, result);
    EXPECT_EQ(result, c.Expected);
  }
}

// Takes year, month, day, whereas the script texts put the day first: "1.2.2000" is Day(2000, 2,
// 1), the first of February.
int32_t Day(int year, int month, int day) {
  return PackedToDayNumber(EncodePackedDate(year, month, day));
}

TEST(QlbTextScanTest, StrToEasyValueByForm) {
  struct TCase {
    std::u16string_view Text;
    TQlbResult Result;
    TEasyType Tag;
    int64_t Integer; // integer, day number or ticks
    double Real;
  };
  // The form of the text picks the type: digits alone give an integer, or a real once they pass
  // INT64_MAX; one point gives a real, two points a date, a colon a time. Times are in ticks,
  // 10,000 to the millisecond, so 10:30 is 630 minutes or 378,000,000,000 ticks.
  const TCase cases[] = {
      {u"123", 0, etInteger, 123, 0},
      {u"9223372036854775807", 0, etInteger, INT64_MAX, 0},
      {u"9223372036854775808", 0, etReal, 0, 9223372036854775808.0},
      {u"12.5", 0, etReal, 0, 12.5},
      {u"1.2.2000", 0, etDate, Day(2000, 2, 1), 0},
      {u"10:30", 0, etTime, (10 * 60 + 30) * 60'000LL * 10'000, 0},
      {u"1.2.3.4", -kMsgExpressionNotComplete, etEmpty, 0, 0},
      {u"abc", -kMsgInvalidNumber, etEmpty, 0, 0},
      {u"nan", -kMsgInvalidNumber, etEmpty, 0, 0},
      {u"1e999", -kMsgInvalidNumber, etEmpty, 0, 0},
      {u"", -kMsgInvalidNumber, etEmpty, 0, 0},
      {u"31.2.2000", -1, etEmpty, 0, 0},
      {u"25:00", -1, etEmpty, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    TQlbVariant value;
    ASSERT_EQ(StrToEasyValue(c.Text, value), c.Result);
    // After a failure the content of the value is left open.
    if (c.Result != 0) continue;
    EXPECT_EQ(value.Tag, c.Tag);
    if (c.Tag == etReal) {
      EXPECT_EQ(value.PayloadDouble(), c.Real);
    } else {
      EXPECT_EQ(value.PayloadInt64(), c.Integer);
    }
  }
  TQlbVariant stamp;
  ASSERT_EQ(StrToEasyValue(u"1.2.2000_10:30", stamp), 0);
  EXPECT_EQ(stamp.Tag, etDateTime);
  // A date with a time is stored differently from either alone: the packed date, not the day
  // number, is in Word, and the payload holds milliseconds instead of ticks, 37,800,000 for 10:30.
  EXPECT_EQ(static_cast<int32_t>(stamp.Word), EncodePackedDate(2000, 2, 1));
  EXPECT_EQ(stamp.PayloadLow32(), (10 * 60 + 30) * 60'000);
}

TEST(QlbTextScanTest, ScanDateTimeTextByForm) {
  // Result says which output counts: 1 the integer, 0 the real, a negative number neither. Times
  // are fractions of a day, so 06:00 is 0.25 and is added to the day number when a date precedes
  // it.
  const struct {
    std::u16string_view Text;
    int Result;
    int64_t Integer;
    double Real;
  } cases[] = {
      {u"42", 1, 42, 0},
      {u"4.25", 0, 0, 4.25},
      {u"1.2.2000", 1, Day(2000, 2, 1), 0},
      {u"06:00", 0, 0, 0.25},
      {u"1.2.2000_06:00", 0, 0, Day(2000, 2, 1) + 0.25},
      {u"1..2.", -kMsgExpressionNotComplete, 0, 0},
      {u"x1", -kMsgInvalidNumber, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    double real = -1;
    int64_t integer = -1;
    ASSERT_EQ(ScanDateTimeText(c.Text, real, integer), c.Result);
    if (c.Result == 1) {
      EXPECT_EQ(integer, c.Integer);
    } else if (c.Result == 0) {
      EXPECT_DOUBLE_EQ(real, c.Real);
    }
  }
}

TEST(QlbTextScanTest, SplitTableFieldRef) {
  // In the rows of modes 0 and 2 the reference follows the equals sign, in mode 1 it precedes it.
  // Mode 1 drops the first character whatever it is, so "xT[C]=y" gives T. A missing equals sign
  // gives -1, missing or reversed brackets give -2, and empty names between well-placed marks are
  // accepted.
  const struct {
    int Mode;
    std::u16string_view Text;
    int Result;
    std::u16string_view Table, Column;
  } cases[] = {
      {0, u"Customer = $Orders[CustNo]", 0, u"Orders", u"CustNo"},
      {0, u"Customer = Orders[CustNo] x]", 0, u"Orders", u"CustNo"},
      {2, u"a =\tT[C]", 0, u"T", u"C"},
      {1, u"$T[C] = x", 0, u"T", u"C"},
      {1, u"xT[C]=y", 0, u"T", u"C"},
      {0, u"Customer $Orders[CustNo]", -1, u"", u""},
      {0, u"Customer = $Orders[CustNo", -2, u"", u""},
      {0, u"Customer = $Orders", -2, u"", u""},
      {0, u"Customer = $Orders]CustNo[", -2, u"", u""},
      {0, u"Customer =", -2, u"", u""},
      {0, u"Customer = ", -2, u"", u""},
      {0, u"x = $[]", 0, u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    // The dashes make sure that the empty names of "x = $[]" were really written.
    std::u16string table = u"-", column = u"-";
    ASSERT_EQ(SplitTableFieldRef(c.Mode, c.Text, table, column), c.Result);
    if (c.Result == 0) {
      EXPECT_EQ(table, c.Table);
      EXPECT_EQ(column, c.Column);
    }
  }
}

} // namespace
} // namespace qlb
