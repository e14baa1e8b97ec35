/*
 * Checks how a relation stores column values in a record buffer and gives them back in several
 * value kinds, such as text, counted text, 32-bit integer and double. The fixture opens an
 * in-memory relation with one column of every type, and tests write into its shared record through
 * the setters, then read through the getters or compare raw bytes. Failures matter as much as
 * successes: a refused write has to return a particular code and leave the column's bytes, null
 * indicator included, as they were. Later tests cover the other routes into a column: free text,
 * variants, copies between relations, record ids and links. Values stay in the record within a
 * test, so many expectations depend on the write before them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tables/QlbRelation.h"
#include "tables/RelationTestSupport.h"

namespace qlb {
namespace {

using testing::ColumnShape;
using testing::MemoryRelation;
using testing::RelationSession;

// One column of every type, in this order; the nullable ones carry a
// null-indicator byte (level 5).
enum Col : int32_t {
  // Column numbers start at 1 and are positions in the AllTypes list: "Id" is its tenth entry, so
  // cRecordId is 10. A type added to one list must go into the same place in the other, or every
  // later constant addresses the wrong column.
  cChar = 1, cString, cSmallInt, cFloat, cByte, cBoolean, cDate, cMemo, cEnum, cRecordId, cLink, cBlob,
  cRelation, cTime, cLongInt, cTimeStamp, cWide, cWideMemo, cHugeInt, cGuid, cLongString
};

std::vector<ColumnShape> AllTypes() {
  // "Id" is the only entry without the nullable flag, which the null case of
  // StoreColumnValueConvertsOrRefuses relies on. "LS" is longer than 255 characters on purpose, as
  // one count byte cannot express its full length.
  return {{"C", kColumnChar, 1, true},        {"S", kColumnString, 20, true},
          {"SI", kColumnSmallInt, 0, true},   {"F", kColumnFloat, 2, true},
          {"B", kColumnByte, 0, true},        {"Bo", kColumnBoolean, 0, true},
          {"D", kColumnDate, 0, true},        {"M", kColumnMemo, 0, true},
          {"E", kColumnEnum, 0, true, {"Red", "Green", "Blue"}},
          {"Id", kColumnRecordId},            {"L", kColumnLink, 0, true},
          {"Bl", kColumnBlob, 0, true},       {"R", kColumnRelation, 0, true},
          {"T", kColumnTime, 4, true},        {"LI", kColumnLongInt, 0, true},
          {"TS", kColumnTimeStamp, 0, true},  {"W", kColumnWideString, 10, true},
          {"WM", kColumnWideMemo, 0, true},   {"H", kColumnHugeInt, 0, true},
          {"G", kColumnGuid, 0, true},        {"LS", kColumnString, 300, true}};
}

class ValuesTest : public ::testing::Test {
 protected:
  ValuesTest() {
    relation_.Open(0x0F);
    record_ = relation_.NewRecord();
  }

  uint8_t* Rec() { return record_.data(); }
  // Copies the column as stored, with the null indicator as the last byte of a nullable column.
  // Comparing two such copies therefore shows a changed null state as well as a changed value.
  std::vector<uint8_t> ColumnBytes(int32_t column) {
    const uint32_t at = relation_.GetColumnOffset(column);
    return std::vector<uint8_t>(record_.begin() + at, record_.begin() + at + relation_.GetColumnSize(column));
  }
  // Encodes the text the way the kind expects it. "Hi" becomes 02 48 69 as counted text and 48 00
  // 69 00 00 00 as wide text, low byte first with a two-byte terminator. Counted text has a single
  // length byte, so it must not exceed 255 characters, and the wide form suits plain ASCII only.
  TQlbResult SetText(int32_t column, TQlbValueKind kind, const std::string& text) {
    if (kind == kValueCountedText) {
      std::vector<uint8_t> counted(1 + text.size());
      counted[0] = static_cast<uint8_t>(text.size());
      std::memcpy(counted.data() + 1, text.data(), text.size());
      return relation_.SetColumnValue(Rec(), column, kind, counted.data(), false);
    }
    if (kind == kValueWideText) {
      std::vector<uint8_t> wide(2 * text.size() + 2, 0);
      for (size_t i = 0; i < text.size(); ++i) wide[2 * i] = static_cast<uint8_t>(text[i]);
      return relation_.SetColumnValue(Rec(), column, kind, wide.data(), false);
    }
    return relation_.SetColumnValue(Rec(), column, kind, text.c_str(), false);
  }
  TQlbResult SetInt(int32_t column, int32_t value) {
    return relation_.SetColumnValue(Rec(), column, kValueInt32, &value, false);
  }
  TQlbResult SetDouble(int32_t column, double value) {
    return relation_.SetColumnValue(Rec(), column, kValueDouble, &value, false);
  }
  // The true flag is what asks for NULL; the zeroed bytes only give the call a valid source
  // pointer, wide enough for the numeric kinds.
  TQlbResult SetNull(int32_t column, TQlbValueKind kind) {
    uint8_t zero[16] = {};
    return relation_.SetColumnValue(Rec(), column, kind, zero, true);
  }
  // The size argument is the room reported to the relation, not the real buffer, so tests can
  // provoke cutting; it must stay within 600. Counted text is rebuilt from its length byte, while
  // any other kind is returned as a terminated string, so a native string keeps its count byte as
  // first character.
  std::string Text(int32_t column, TQlbValueKind kind = kValueText, int32_t size = 64, TQlbResult* result = nullptr) {
    char buffer[600] = {};
    bool present = false;
    const TQlbResult r = relation_.GetColumnValue(Rec(), column, kind, buffer, size, present);
    if (result != nullptr) *result = r;
    if (kind == kValueCountedText) return std::string(buffer + 1, static_cast<uint8_t>(buffer[0]));
    return buffer;
  }
  // The returned number alone cannot tell a stored 0 from a failed read, so pass result wherever a
  // refusal is possible.
  int32_t Int(int32_t column, TQlbResult* result = nullptr) {
    uint8_t buffer[16] = {};
    bool present = false;
    const TQlbResult r = relation_.GetColumnValue(Rec(), column, kValueInt32, buffer, 16, present);
    if (result != nullptr) *result = r;
    return TvrMemory::GetInteger(buffer, 0);
  }
  double Double(int32_t column, bool* present = nullptr) {
    uint8_t buffer[16] = {};
    bool p = false;
    relation_.GetColumnValue(Rec(), column, kValueDouble, buffer, 16, p);
    if (present != nullptr) *present = p;
    return TvrMemory::GetDouble(buffer, 0);
  }
  // Goes through GetColumnAsText, whose wording differs from the text kinds read by Text: a filled
  // blob is "Blob" here but "(BLOB)" as counted text.
  std::string AsText(int32_t column) {
    std::string text;
    relation_.GetColumnAsText(Rec(), column, text);
    return text;
  }

  // Must stay declared before relation_, whose initializer takes the address of session_.Services.
  // Members are built in declaration order and destroyed in reverse, so the session also outlives
  // the relation.
  RelationSession session_;
  MemoryRelation relation_{&session_.Services, "Values", 5, AllTypes()};
  std::vector<uint8_t> record_;
};

// Which kinds each type gives (GetColumnValue) and takes (SetColumnValue):
// one character per kind 0..6, "+" supported, "-" refused with -14.
struct KindRow {
  int32_t Column;
  const char* Gives;
  // Besides "+" and "-", an "F" marks a kind that is accepted with result 0 but leaves the column
  // untouched.
  const char* Takes;
  const char* Text = "1";  // a text the type takes
};
// Each string is indexed directly by the kind's number. cSmallInt takes "++-+++-", so kinds 2 and
// 6 are refused with -14 and the other five accepted. cLongString has no row, since it shares its
// column type with cString.
constexpr KindRow kKindMatrix[] = {
    {cChar, "++++++-", "+--++--"},     {cString, "+--++--", "+--+++-"},  {cSmallInt, "+++++--", "++-+++-"},
    {cFloat, "+-+++--", "+++++F-"},    {cByte, "+++++--", "+++++--"},    {cBoolean, "+++++--", "++-++--"},
    {cDate, "+++++--", "+-+++--", "1.1.2000"},     {cMemo, "++-++--", "+------"},    {cEnum, "++-++--", "++-++--", "Red"},
    {cRecordId, "+++-+--", "+++-++-"}, {cLink, "++-++--", "++-+++-"},    {cBlob, "++-++--", "+------"},
    {cRelation, "+--+++-", "---++--"}, {cTime, "+++++--", "+++++--", "10:00"},    {cLongInt, "++-++--", "+++++--"},
    {cTimeStamp, "+-+++--", "+-++++-", "1.1.2000_10:00"}, {cWide, "+--+++-", "+--+++-"},   {cWideMemo, "++-++--", "+------"},
    {cHugeInt, "++-++-+", "+++++-+"},  {cGuid, "+--+++-", "+--++--", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
};

TEST_F(ValuesTest, EachTypeGivesItsKindsAndRefusesTheOthers) {
  for (const KindRow& row : kKindMatrix) {
    for (TQlbValueKind kind = 0; kind <= 6; ++kind) {
      // Zeroed again for every kind, so that a first byte other than 0 after a refusal can only
      // come from that call.
      uint8_t buffer[600] = {};
      bool present = false;
      const TQlbResult r = relation_.GetColumnValue(Rec(), row.Column, kind, buffer, 64, present);
      EXPECT_EQ(r == 0, row.Gives[kind] == '+') << "column " << row.Column << " kind " << kind << " result " << r;
      if (r != 0) {
        EXPECT_EQ(r, -14);
        EXPECT_EQ(buffer[0], 0) << "written although refused";
      }
    }
  }
}

TEST_F(ValuesTest, EachTypeTakesItsKindsAndRefusesTheOthersWithoutWriting) {
  // A source that is valid for every kind: the row's text, the number 1.
  uint8_t source[128] = {};
  for (const KindRow& row : kKindMatrix) {
    const std::string text = row.Text;
    for (TQlbValueKind kind = 0; kind <= 6; ++kind) {
      // The clearing also terminates both text forms and supplies the upper bytes of the integers:
      // with only byte 0 set to 1, the source reads as 1 in 32 and in 64 bits. The longest text,
      // the 38-character GUID, needs 78 bytes as wide text and fits.
      std::memset(source, 0, sizeof source);
      if (kind == kValueText) std::memcpy(source, text.data(), text.size());
      if (kind == kValueCountedText) {
        source[0] = static_cast<uint8_t>(text.size());
        std::memcpy(source + 1, text.data(), text.size());
      }
      if (kind == kValueWideText) {
        for (size_t i = 0; i < text.size(); ++i) source[2 * i] = static_cast<uint8_t>(text[i]);
      }
      if (kind == kValueInt32 || kind == kValueInt64) source[0] = 1;
      if (kind == kValueDouble) TvrMemory::PutDouble(source, 0, 1.0);
      // A filler that is neither zero nor a likely value makes a stray write visible; on a zeroed
      // record, a refusal that stored zeros would go unnoticed.
      std::fill(record_.begin(), record_.end(), 0xAB);
      const std::vector<uint8_t> before = ColumnBytes(row.Column);
      const TQlbResult r = relation_.SetColumnValue(Rec(), row.Column, kind, source, false);
      // Three outcomes are told apart: "-" needs -14 and unchanged bytes, "F" needs 0 and
      // unchanged bytes, and "+" needs only a result that is not negative. For cLink and
      // cRelation, just the refusals are checked.
      const char expected = row.Takes[kind];
      if (expected == '-') {
        EXPECT_EQ(r, -14) << "column " << row.Column << " kind " << kind;
        EXPECT_EQ(ColumnBytes(row.Column), before) << "column " << row.Column << " kind " << kind;
      } else if (expected == 'F') {
        EXPECT_EQ(r, 0) << "a Float column ignores UTF-16 text";
        EXPECT_EQ(ColumnBytes(row.Column), before);
      } else if (row.Column != cLink && row.Column != cRelation) {
        EXPECT_GE(r, 0) << "column " << row.Column << " kind " << kind;
      }
    }
  }
}

TEST_F(ValuesTest, NumbersRoundTripThroughEveryKindTheyTake) {
  ASSERT_EQ(SetInt(cSmallInt, -1234), 0);
  EXPECT_EQ(Int(cSmallInt), -1234);
  EXPECT_EQ(Double(cSmallInt), -1234.0);
  EXPECT_EQ(Text(cSmallInt), "-1234");
  EXPECT_EQ(Text(cSmallInt, kValueCountedText), "-1234");

  ASSERT_EQ(SetDouble(cFloat, 2.5), 0);
  EXPECT_EQ(Double(cFloat), 2.5);
  // The plain text form prints a long row of decimals, while the counted form below keeps to the
  // two decimals the column was declared with.
  EXPECT_EQ(Text(cFloat), "2.500000000000000");
  EXPECT_EQ(Text(cFloat, kValueCountedText), "2.50");
  ASSERT_EQ(SetText(cFloat, kValueText, "-1.5e3"), 0);
  EXPECT_EQ(Double(cFloat), -1500.0);

  ASSERT_EQ(SetText(cLongInt, kValueText, "0x10"), 0);
  EXPECT_EQ(Int(cLongInt), 16);
  // Leading blanks, a sign before the prefix and lower-case digits are all allowed: -$1f is -(1 *
  // 16 + 15) = -31.
  ASSERT_EQ(SetText(cLongInt, kValueCountedText, "  -$1f"), 0);
  EXPECT_EQ(Int(cLongInt), -31);
  ASSERT_EQ(SetText(cSmallInt, kValueText, "$1F"), 0);
  EXPECT_EQ(Int(cSmallInt), 31);
  // 70000 is hex 11170, of which hex 1170 = 4464 remains. This holds for SetColumnValue only;
  // SetColumnFromText reports a range error for a number too large for the same column.
  ASSERT_EQ(SetText(cSmallInt, kValueText, "70000"), 0);  // texts keep the low 16 bits
  EXPECT_EQ(Int(cSmallInt), 70000 - 65536);

  ASSERT_EQ(SetText(cHugeInt, kValueText, "9223372036854775807"), 0);
  EXPECT_EQ(Text(cHugeInt), "9223372036854775807");
  // The lowest 64-bit value has no positive counterpart, so code that reads the digits first and
  // negates afterwards would overflow here.
  ASSERT_EQ(SetText(cHugeInt, kValueText, "-9223372036854775808"), 0);
  EXPECT_EQ(Text(cHugeInt), "-9223372036854775808");
}

TEST_F(ValuesTest, TextsThatAreNotWholeNumbersAreRefusedAndChangeNothing) {
  ASSERT_EQ(SetInt(cSmallInt, 7), 0);
  // Covers a trailing letter, no text at all, a sign or prefix without digits, a blank between
  // digits and numbers beyond 32 bits. 4294967296 is 2^32, whose low 16 bits are zero: cutting it
  // like 70000 would store a 0 in place of the 7.
  for (const char* bad : {"12a", "", "-", "$", "0x", "1 2", "4294967296", "99999999999"}) {
    EXPECT_EQ(SetText(cSmallInt, kValueText, bad), -14) << bad;
    EXPECT_EQ(Int(cSmallInt), 7);
  }
  ASSERT_EQ(SetInt(cLongInt, 5), 0);
  EXPECT_EQ(SetText(cLongInt, kValueText, "2147483648"), -14);
  EXPECT_EQ(SetText(cLongInt, kValueText, "1.5"), -14);
  EXPECT_EQ(Int(cLongInt), 5);
  EXPECT_EQ(SetText(cHugeInt, kValueText, "9223372036854775808"), -14);
  EXPECT_EQ(SetText(cFloat, kValueText, "abc"), -14);
}

// The null byte may be changed only once the conversion has succeeded. If it were marked as
// present first, a failed set would turn NULL into a real value. Both ways to fail are tried: a
// text that is no number, and kinds the column does not take.
TEST_F(ValuesTest, FailedSetLeavesTheNullByteAsItWas) {
  ASSERT_EQ(SetNull(cSmallInt, kValueInt32), 0);
  const std::vector<uint8_t> before = ColumnBytes(cSmallInt);
  EXPECT_EQ(before.back(), 0);  // NULL
  EXPECT_EQ(SetText(cSmallInt, kValueText, "12a"), -14);
  EXPECT_EQ(SetDouble(cSmallInt, 1.0), -14);
  EXPECT_EQ(ColumnBytes(cSmallInt), before);

  ASSERT_EQ(SetNull(cTimeStamp, kValueDouble), 0);
  const std::vector<uint8_t> stamp = ColumnBytes(cTimeStamp);
  EXPECT_EQ(SetInt(cTimeStamp, 3), -14);
  EXPECT_EQ(ColumnBytes(cTimeStamp), stamp);
}

// Each column first gets a good value, so that a failure which stored zero or half a value would
// show. The codes separate the causes: -14 is a text that cannot be converted, -81 a number
// outside the range.
TEST_F(ValuesTest, RangeAndConversionFailuresAreReportedNeverStoredAsZero) {
  ASSERT_EQ(SetInt(cRecordId, 41), 0);
  EXPECT_EQ(SetText(cRecordId, kValueCountedText, "12a"), -14);
  EXPECT_EQ(Int(cRecordId), 41);

  ASSERT_EQ(SetInt(cEnum, 2), 0);
  EXPECT_EQ(SetText(cEnum, kValueText, "Purple"), -14);
  EXPECT_EQ(Int(cEnum), 2);
  // Enum ordinals start at 1 in the order of the declared names, so "Blue" is 3.
  ASSERT_EQ(SetText(cEnum, kValueText, "Blue"), 0);
  EXPECT_EQ(Int(cEnum), 3);
  EXPECT_EQ(SetInt(cEnum, 256), -81);

  ASSERT_EQ(SetText(cDate, kValueText, "24.12.2020"), 0);
  const std::vector<uint8_t> date = ColumnBytes(cDate);
  EXPECT_EQ(SetText(cDate, kValueText, "31.13.2020"), -14);
  EXPECT_EQ(SetText(cDate, kValueText, "next week"), -14);
  EXPECT_EQ(ColumnBytes(cDate), date);

  ASSERT_EQ(SetText(cTimeStamp, kValueText, "24.12.2020_10:00"), 0);
  const std::vector<uint8_t> stamp = ColumnBytes(cTimeStamp);
  EXPECT_EQ(SetText(cTimeStamp, kValueText, "24.12.2020_25:00"), -14);
  EXPECT_EQ(ColumnBytes(cTimeStamp), stamp);

  ASSERT_EQ(SetText(cTime, kValueText, "10:30"), 0);
  const std::vector<uint8_t> time = ColumnBytes(cTime);
  EXPECT_EQ(SetText(cTime, kValueText, "10:61"), -14);
  EXPECT_EQ(ColumnBytes(cTime), time);
}

TEST_F(ValuesTest, DoublesOutsideAnIntegerTypeAreRefused) {
  struct Case {
    int32_t Column;
    double Value;
    TQlbResult Expected;
  };
  // The range applies to the rounded value: 254.6 becomes 255 and fits a byte, 255.6 becomes 256
  // and -0.6 becomes -1, which do not. 9.3e18 lies just above 2^63, about 9.22e18. NaN needs its
  // own case because every ordered comparison with it is false, so a plain "below minimum or above
  // maximum" check would let it pass.
  const Case cases[] = {
      {cByte, 254.6, 0},       {cByte, 255.6, -81},  {cByte, -0.6, -81},
      {cLongInt, 2147483647.0, 0}, {cLongInt, 2147483648.0, -81}, {cLongInt, -1e300, -81},
      {cRecordId, 12.5, 0},    {cRecordId, 3e9, -81},
      {cLongInt, std::numeric_limits<double>::quiet_NaN(), -81},
      {cHugeInt, 1e15, 0},     {cHugeInt, 9.3e18, -81}, {cHugeInt, std::numeric_limits<double>::infinity(), -81},
      {cTime, 0.5, 0},         {cTime, 1e30, -81},
      {cDate, 1e12, -81},      {cTimeStamp, -1e12, -81},
  };
  for (const Case& c : cases) {
    // Starting from zeros, a refused double must leave the whole column zero, including the null
    // byte, where 0 means NULL.
    std::fill(record_.begin(), record_.end(), 0);
    EXPECT_EQ(SetDouble(c.Column, c.Value), c.Expected) << c.Column << " " << c.Value;
    if (c.Expected != 0) {
      EXPECT_EQ(ColumnBytes(c.Column), std::vector<uint8_t>(relation_.GetColumnSize(c.Column)));
    }
  }
  SetDouble(cByte, 254.6);
  EXPECT_EQ(Int(cByte), 255);
  SetDouble(cRecordId, 12.5);  // halves to even
  EXPECT_EQ(Int(cRecordId), 12);
}

TEST_F(ValuesTest, HugeIntValuesAreNeverCutTo32Bits) {
  ASSERT_EQ(SetDouble(cHugeInt, 1e15), 0);
  EXPECT_EQ(Text(cHugeInt), "1000000000000000");
  TQlbResult result = 0;
  // 10^15 needs more than 32 bits, so reading it as a 32-bit integer is a range error instead of a
  // cut number. The small value -5 written below passes the same read.
  Int(cHugeInt, &result);
  EXPECT_EQ(result, -81);
  int64_t wide = -5;
  ASSERT_EQ(relation_.SetColumnValue(Rec(), cHugeInt, kValueInt64, &wide, false), 0);
  EXPECT_EQ(Int(cHugeInt, &result), -5);
  EXPECT_EQ(result, 0);
  // This is 2^53 + 1, the first whole number a double cannot represent. A detour through double
  // would read back as 9007199254740992.
  ASSERT_EQ(relation_.SetColumnFromText(Rec(), cHugeInt, false, "9007199254740993"), 0);  // not a double
  int64_t read = 0;
  relation_.GetInt64Column(Rec(), cHugeInt, read);
  EXPECT_EQ(read, 9007199254740993);
}

TEST_F(ValuesTest, SpecialPresenceAndTextForms) {
  bool present = true;
  EXPECT_EQ(Double(cDate, &present), 0.0);
  EXPECT_FALSE(present);
  // Dates given as doubles count days, with 31.12.1899 as day 1. An empty date also reads as a
  // number, 0.0, so only the present flag says that no date is there.
  ASSERT_EQ(SetText(cDate, kValueText, "31.12.1899"), 0);
  EXPECT_EQ(Double(cDate, &present), 1.0);
  EXPECT_TRUE(present);

  TQlbResult result = 0;
  Text(cRecordId, kValueText, 64, &result);
  EXPECT_EQ(result, -14);
  SetInt(cRecordId, 77);
  EXPECT_EQ(Text(cRecordId, kValueCountedText), "77");

  SetText(cChar, kValueText, "x");
  // One byte has room for the terminator alone, so the read is refused. Two bytes suffice for a
  // character with its terminator, or for a count byte with its character.
  Text(cChar, kValueText, 1, &result);
  EXPECT_EQ(result, -14);
  EXPECT_EQ(Text(cChar, kValueText, 2), "x");
  EXPECT_EQ(Text(cChar, kValueCountedText, 2), "x");
  EXPECT_EQ(Int(cChar), 'x');

  // Text reads of block columns tell only whether there is content: "(Blob)" turns into "(BLOB)",
  // and a memo's empty text into "Memo". The content itself comes from calls such as
  // ReadMemoOfRecord.
  EXPECT_EQ(Text(cBlob, kValueCountedText), "(Blob)");
  relation_.WriteBlob(Rec(), cBlob, "data");
  EXPECT_EQ(Text(cBlob, kValueCountedText), "(BLOB)");
  EXPECT_EQ(AsText(cBlob), "Blob");
  EXPECT_EQ(Text(cMemo), "");
  relation_.WriteMemo(Rec(), cMemo, "text");
  EXPECT_EQ(Text(cMemo), "Memo");
  std::string memo;
  EXPECT_EQ(relation_.ReadMemoOfRecord(Rec(), cMemo, false, -1, memo), 0);
  EXPECT_EQ(memo, "text");
  EXPECT_EQ(relation_.GetMemoSizeOfRecord(Rec(), cMemo), 4);
  // The format is the first two bytes of the blob, low byte first: 'd' is hex 64 and 'a' hex 61,
  // giving hex 6164.
  EXPECT_EQ(relation_.GetBlobFormatOfRecord(Rec(), cBlob), 'd' | 'a' << 8);
  EXPECT_EQ(relation_.GetMemoSizeOfRecord(Rec(), cWideMemo), 0);  // block 0: never asked

  SetText(cString, kValueText, "abcdef");
  // The given size includes the overhead: 4 bytes hold three characters and a terminator, 3 bytes
  // of counted text a count and two characters.
  EXPECT_EQ(Text(cString, kValueText, 4), "abc");
  EXPECT_EQ(Text(cString, kValueCountedText, 3), "ab");
  // The literal is split because a hex escape takes every hex digit that follows, so "abcdef"
  // would otherwise become part of the number.
  EXPECT_EQ(Text(cString, kValueNative, 30), "\x06" "abcdef");  // the counted form
}

TEST_F(ValuesTest, LongStringsGiveTheirFirstCharactersAsCountedText) {
  const std::string longText(280, 'q');
  ASSERT_EQ(SetText(cLongString, kValueText, longText), 0);
  char buffer[400] = {};
  bool present = false;
  ASSERT_EQ(relation_.GetColumnValue(Rec(), cLongString, kValueNative, buffer, 300, present), 0);
  // The count byte stops at 255 although 280 characters are stored and the caller offers 300
  // bytes. Only the terminated text kind below returns the whole string.
  EXPECT_EQ(static_cast<uint8_t>(buffer[0]), 255);
  ASSERT_EQ(relation_.GetColumnValue(Rec(), cLongString, kValueText, buffer, 400, present), 0);
  EXPECT_EQ(std::string(buffer), longText);
}

TEST_F(ValuesTest, BooleanKindsAndTexts) {
  // Any nonzero integer is stored as 1, so a 7 does not come back as 7.
  ASSERT_EQ(SetInt(cBoolean, 7), 0);
  EXPECT_EQ(Int(cBoolean), 1);
  ASSERT_EQ(SetText(cBoolean, kValueText, "TRUE"), 0);
  EXPECT_EQ(Int(cBoolean), 1);
  ASSERT_EQ(SetText(cBoolean, kValueText, "yes"), 0);
  EXPECT_EQ(Int(cBoolean), 0);
  // The two text routes know different words. SetColumnValue takes "TRUE" as true, whereas here
  // the call succeeds but the column reads False, and "Ja" is what gives True. In both routes, a
  // result of 0 does not mean the word was recognised.
  EXPECT_EQ(relation_.SetColumnFromText(Rec(), cBoolean, false, "TRUE"), 0);
  EXPECT_EQ(AsText(cBoolean), "False");
  EXPECT_EQ(relation_.SetColumnFromText(Rec(), cBoolean, false, "Ja"), 0);
  EXPECT_EQ(AsText(cBoolean), "True");
}

TEST_F(ValuesTest, TimesAndStampsInTheirKinds) {
  // 3723004 is 1 * 3600000 + 2 * 60000 + 3 * 1000 + 4. As a double, a time is a fraction of the
  // day, so 0.75 below is 18 hours.
  ASSERT_EQ(SetInt(cTime, 3723004), 0);  // 01:02:03.004 in milliseconds
  EXPECT_EQ(Text(cTime), "01:02:03.004");
  EXPECT_EQ(Int(cTime), 3723004);
  ASSERT_EQ(SetDouble(cTime, 0.75), 0);
  EXPECT_EQ(Text(cTime), "18:00:00.000");
  EXPECT_DOUBLE_EQ(Double(cTime), 0.75);

  ASSERT_EQ(SetDouble(cTimeStamp, 1.5), 0);  // 31.12.1899, noon
  EXPECT_EQ(Text(cTimeStamp), "31.12.1899_12:00:00.000");
  EXPECT_DOUBLE_EQ(Double(cTimeStamp), 1.5);
  ASSERT_EQ(SetText(cTimeStamp, kValueWideText, "01.02.2003_04:05"), 0);
  EXPECT_EQ(AsText(cTimeStamp), "01.02.2003_04:05:00.000");
}

TEST_F(ValuesTest, WideStringsGuidsAndChars) {
  ASSERT_EQ(SetText(cWide, kValueWideText, "Hello wide world"), 0);  // cut to 10
  char buffer[64] = {};
  bool present = false;
  ASSERT_EQ(relation_.GetColumnValue(Rec(), cWide, kValueWideText, buffer, 64, present), 0);
  std::u16string wide;
  // Takes only the low byte of each UTF-16 unit and stops at the first zero one, which is enough
  // for this ASCII text.
  for (size_t i = 0; buffer[2 * i] != 0; ++i) wide += static_cast<char16_t>(buffer[2 * i]);
  EXPECT_EQ(wide, u"Hello wide");
  EXPECT_EQ(Text(cWide), "Hello wide");

  const std::string guid = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
  ASSERT_EQ(SetText(cGuid, kValueText, guid), 0);
  EXPECT_EQ(Text(cGuid), guid);
  EXPECT_EQ(SetText(cGuid, kValueText, "{nope}"), -14);
  EXPECT_EQ(Text(cGuid), guid);
  ASSERT_EQ(SetNull(cGuid, kValueText), 0);
  EXPECT_EQ(Text(cGuid), "");

  ASSERT_EQ(SetText(cChar, kValueText, ""), 0);
  EXPECT_EQ(Text(cChar, kValueCountedText), "");
  ASSERT_EQ(relation_.GetColumnValue(Rec(), cChar, kValueWideText, buffer, 64, present), 0);
  EXPECT_FALSE(present);
}

// At level 1 a string is stored in the OEM character set: the text kind converts in both
// directions, while the native kind hands out the stored bytes. Floats take 6 bytes, so 1e300 is
// out of range, yet the native read still delivers an 8-byte double.
TEST_F(ValuesTest, OldFilesConvertCharactersAndKeepFloatsIn48Bits) {
  MemoryRelation old(&session_.Services, "Old", 1, {{"S", kColumnString, 10}, {"F", kColumnFloat, 2}});
  old.Open(1);
  std::vector<uint8_t> record = old.NewRecord();
  const char ansi[] = "\xC4rger";  // Ärger
  ASSERT_EQ(old.SetColumnValue(record.data(), 1, kValueText, ansi, false), 0);
  // Byte 0 is the count, so the first character is at index 1.
  EXPECT_EQ(record[1], static_cast<uint8_t>(AnsiToOemChar('\xC4')));
  char buffer[32] = {};
  bool present = false;
  ASSERT_EQ(old.GetColumnValue(record.data(), 1, kValueText, buffer, 32, present), 0);
  EXPECT_STREQ(buffer, ansi);
  ASSERT_EQ(old.GetColumnValue(record.data(), 1, kValueNative, buffer, 32, present), 0);
  EXPECT_EQ(static_cast<uint8_t>(buffer[1]), static_cast<uint8_t>(AnsiToOemChar('\xC4')));
  EXPECT_EQ(old.GetColumnSize(2), 6);
  const double big = 1e300;
  EXPECT_EQ(old.SetColumnValue(record.data(), 2, kValueDouble, &big, false), -81);
  const double fine = 2.5;
  ASSERT_EQ(old.SetColumnValue(record.data(), 2, kValueDouble, &fine, false), 0);
  double back = 0;
  ASSERT_EQ(old.GetColumnValue(record.data(), 2, kValueNative, &back, 8, present), 0);
  EXPECT_EQ(back, 2.5);
}

TEST_F(ValuesTest, SetColumnFromTextReadsNumbersDatesAndEnums) {
  // Unlike SetColumnValue, which refuses "1.5" for this column, this route accepts fractions and
  // rounds them.
  EXPECT_EQ(relation_.SetColumnFromText(Rec(), cLongInt, false, "12.6"), 0);
  EXPECT_EQ(Int(cLongInt), 13);
  // A date with a time is rounded to the nearest day: 13:00 is about 0.54 of a day and moves on to
  // 1 January, 11:00 is about 0.46 and stays.
  EXPECT_EQ(relation_.SetColumnFromText(Rec(), cDate, false, "31.12.2020 13:00"), 0);
  EXPECT_EQ(AsText(cDate), "01.01.2021");
  EXPECT_EQ(relation_.SetColumnFromText(Rec(), cDate, false, "31.12.2020 11:00"), 0);
  EXPECT_EQ(AsText(cDate), "31.12.2020");
  EXPECT_EQ(relation_.SetColumnFromText(Rec(), cEnum, false, "Green"), 0);
  EXPECT_EQ(Int(cEnum), 2);
  // A single character with code 3 is taken as the ordinal itself, not as a name, and selects
  // "Blue".
  EXPECT_EQ(relation_.SetColumnFromText(Rec(), cEnum, false, std::string(1, '\x03')), 0);
  EXPECT_EQ(Int(cEnum), 3);
  EXPECT_EQ(relation_.SetColumnFromText(Rec(), cTime, false, "10:15"), 0);
  EXPECT_EQ(AsText(cTime), "10:15:00.000");
  EXPECT_EQ(relation_.SetColumnFromText(Rec(), cFloat, false, "3.25"), 0);
  EXPECT_EQ(AsText(cFloat), "3.25");
  EXPECT_EQ(relation_.SetColumnFromWideText(Rec(), cWide, false, u"\u20ACuro"), 0);
  std::u16string wide;
  relation_.GetColumnAsWideText(Rec(), cWide, wide);
  EXPECT_EQ(wide, u"\u20ACuro");
}

TEST_F(ValuesTest, SetColumnFromTextFailuresRecordNumberExpected) {
  struct Case {
    int32_t Column;
    const char* Text;
    const char* Detail;
  };
  const Case cases[] = {{cLongInt, "abc", "abc -> LongInt"},
                        {cSmallInt, "4x", "4x -> SmallInt"},
                        {cDate, "someday", "someday -> Date"},
                        {cEnum, "Purple", "Purple -> Enum"},
                        {cGuid, "{x}", "{x} -> Guid"}};
  for (const Case& c : cases) {
    // The error record is shared by all cases. Without clearing it, the code left by one case
    // would satisfy the check of the next.
    session_.Services.ClearError();
    EXPECT_EQ(relation_.SetColumnFromText(Rec(), c.Column, false, c.Text), -55) << c.Text;
    EXPECT_EQ(session_.Services.ErrorCode(), -55);
    EXPECT_EQ(session_.Services.ErrorDetail(), c.Detail);
  }
}

// A number its column's type cannot hold is out of range, not "no number":
// error 43 with the column's name.
TEST_F(ValuesTest, SetColumnFromTextOfNumberBeyondTheTypeIsRangeError) {
  struct Case {
    int32_t Column;
    const char* Text;
    const char* Name;
  };
  // Each number is well formed but too large or too small for its column, for example 40000
  // against the 32767 of a SmallInt. The error detail is therefore the column's name, not the text
  // and type used for unreadable input.
  const Case cases[] = {{cSmallInt, "40000", "SI"}, {cSmallInt, "-40000", "SI"}, {cByte, "256", "B"},
                        {cLongInt, "3000000000", "LI"}, {cHugeInt, "99999999999999999999", "H"}};
  for (const Case& c : cases) {
    session_.Services.ClearError();
    EXPECT_EQ(relation_.SetColumnFromText(Rec(), c.Column, false, c.Text), -kMsgValueOutOfAllowedRange) << c.Text;
    EXPECT_EQ(session_.Services.ErrorCode(), -kMsgValueOutOfAllowedRange) << c.Text;
    EXPECT_EQ(session_.Services.ErrorDetail(), c.Name) << c.Text;
  }
}

// This route has its own codes: -47 for NULL in a column that is not nullable, -44 for a text that
// is no number, -50 for an unknown enum name and -81 for a number out of range. After the failed
// text and enum stores, the previous value must still be there.
TEST_F(ValuesTest, StoreColumnValueConvertsOrRefuses) {
  TQlbVariant v;
  QlbVarSetNull(v);
  EXPECT_EQ(relation_.StoreColumnValue(Rec(), cRecordId, v), -47);
  EXPECT_EQ(session_.Services.ErrorCode(), -47);
  EXPECT_EQ(session_.Services.ErrorDetail(), "Id");
  EXPECT_EQ(relation_.StoreColumnValue(Rec(), cLongInt, v), 0);

  QlbVarSetString(v, u"42", false);
  ASSERT_EQ(relation_.StoreColumnValue(Rec(), cLongInt, v), 0);
  EXPECT_EQ(Int(cLongInt), 42);
  QlbVarSetString(v, u"4x", false);
  EXPECT_EQ(relation_.StoreColumnValue(Rec(), cLongInt, v), -44);
  EXPECT_EQ(Int(cLongInt), 42);

  QlbVarSetInteger(v, false, 40000);
  EXPECT_EQ(relation_.StoreColumnValue(Rec(), cSmallInt, v), -81);  // reported, column unchanged
  QlbVarSetInteger(v, false, 1LL << 40);
  ASSERT_EQ(relation_.StoreColumnValue(Rec(), cHugeInt, v), 0);
  EXPECT_EQ(Text(cHugeInt), std::to_string(1LL << 40));

  QlbVarSetString(v, u"Blue", false);
  ASSERT_EQ(relation_.StoreColumnValue(Rec(), cEnum, v), 0);
  EXPECT_EQ(Int(cEnum), 3);
  QlbVarSetString(v, u"Purple", false);
  EXPECT_EQ(relation_.StoreColumnValue(Rec(), cEnum, v), -50);
  EXPECT_EQ(Int(cEnum), 3);

  // The variant carries a real as its raw 64 bits, hence the bit_cast; a numeric conversion would
  // lose the fraction. Stored in an integer column, 7.6 is rounded to 8.
  QlbVarSetRaw(v, false, etReal, std::bit_cast<uint64_t>(7.6));
  ASSERT_EQ(relation_.StoreColumnValue(Rec(), cLongInt, v), 0);
  EXPECT_EQ(Int(cLongInt), 8);

  QlbVarSetInteger(v, false, 5);
  EXPECT_EQ(relation_.StoreColumnValue(Rec(), cMemo, v), 0);  // block columns are left alone
  EXPECT_EQ(relation_.GetColumnBlock(Rec(), cMemo), 0);
}

TEST_F(ValuesTest, CopyColumnValueCopiesSameTypesRawAndConvertsTheRest) {
  MemoryRelation target(&session_.Services, "Target", 5,
                        {{"Short", kColumnString, 10, true}, {"N", kColumnLongInt, 0, true}, {"Same", kColumnString, 20, true}});
  target.Open(1);
  std::vector<uint8_t> out = target.NewRecord();
  SetText(cString, kValueText, "abcdefghijklmnopqrst");
  ASSERT_EQ(target.CopyColumnValue(Rec(), relation_.GetColumnDef(cString), 1, out.data(), 5), 0);
  std::string text;
  target.GetStringColumn(out.data(), 1, text);
  EXPECT_EQ(text, "abcdefghij");
  ASSERT_EQ(target.CopyColumnValue(Rec(), relation_.GetColumnDef(cString), 3, out.data(), 5), 0);
  target.GetStringColumn(out.data(), 3, text);
  EXPECT_EQ(text, "abcdefghijklmnopqrst");
  SetNull(cLongInt, kValueInt32);
  // Marks the target as present first, so that the 0 found after the copy must come from the NULL
  // source. The null byte lies behind the four value bytes.
  out[target.GetColumnOffset(2) + 4] = 1;
  ASSERT_EQ(target.CopyColumnValue(Rec(), relation_.GetColumnDef(cLongInt), 2, out.data(), 5), 0);
  EXPECT_EQ(out[target.GetColumnOffset(2) + 4], 0);  // the null byte follows the source
  SetInt(cHugeInt, 0);
  int64_t huge = 1LL << 40;
  relation_.SetColumnValue(Rec(), cHugeInt, kValueInt64, &huge, false);
  int32_t before = 0;
  // The 9 is a marker. Copying 2^40 into a 32-bit column returns 0 although nothing is stored, so
  // a caller cannot tell from the result that the value was carried over.
  target.SetIntegerColumn(out.data(), 2, false, 9);
  ASSERT_EQ(target.CopyColumnValue(Rec(), relation_.GetColumnDef(cHugeInt), 2, out.data(), 5), 0);
  target.GetIntegerColumn(out.data(), 2, before);
  EXPECT_EQ(before, 9);  // out of range: unchanged
}

TEST_F(ValuesTest, CanConvertAsksTheInterpreterThenAllowsTextForEnumsAndLinks) {
  EXPECT_TRUE(relation_.CanConvert(kColumnLongInt, etReal));
  // False here does not stop StoreColumnValue from converting the string "42" for a LongInt column
  // when it runs.
  EXPECT_FALSE(relation_.CanConvert(kColumnLongInt, etString));
  EXPECT_TRUE(relation_.CanConvert(kColumnEnum, etString));
  EXPECT_TRUE(relation_.CanConvert(kColumnLink, etString));
  EXPECT_FALSE(relation_.CanConvert(kColumnDate, etString));
}

TEST_F(ValuesTest, RecordIdsOfRecords) {
  int32_t id = 0;
  EXPECT_EQ(relation_.SetRecordId(Rec(), 12), 0);
  EXPECT_EQ(relation_.GetRecordId(Rec(), id), 4);
  EXPECT_EQ(id, 12);
  int32_t recordNo = 0;
  ASSERT_EQ(relation_.AppendRecord(Rec(), recordNo, nullptr), 0);
  EXPECT_EQ(relation_.GetRecordIdOf(recordNo), 12);
  // The lock count must be back at zero after a successful lookup and also after the failed read
  // forced below; a lock kept on the error path would show here.
  EXPECT_EQ(relation_.ReadLocks, 0);
  relation_.FailReadAt = 1;
  EXPECT_EQ(relation_.GetRecordIdOf(1), -2);
  EXPECT_EQ(relation_.ReadLocks, 0);

  MemoryRelation plain(&session_.Services, "Plain", 5, {{"A", kColumnLongInt}});
  plain.Open(1);
  std::vector<uint8_t> r = plain.NewRecord();
  EXPECT_EQ(plain.GetRecordId(r.data(), id), -1);
  // Without a record-id column the output is overwritten with the lowest 32-bit value, so the
  // earlier 12 cannot be mistaken for a result.
  EXPECT_EQ(id, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(plain.SetRecordId(r.data(), 3), -1);
  EXPECT_EQ(plain.GetRecordIdOf(1), -64);
}

TEST_F(ValuesTest, LinkColumnsWithoutALinkedTableReportIt) {
  std::u16string text;
  // A column that is no link gives -162 with its name as detail, while a link column whose table
  // is not resolved gives -88. An empty key needs no linked table and succeeds.
  EXPECT_EQ(relation_.ReadLinkColumn(cLongInt, 1, text), -162);
  EXPECT_EQ(session_.Services.ErrorDetail(), "LI");
  EXPECT_EQ(relation_.ReadLinkColumn(cLink, 1, text), -88);
  EXPECT_EQ(relation_.ResolveLinkText(cLink, u""), 0);
  // A key for a linked table that is not resolved is refused, not dropped.
  EXPECT_EQ(relation_.ResolveLinkText(cLink, u"Smith"), -88);
  EXPECT_EQ(session_.Services.ErrorCode(), -88);
}

}  // namespace
}  // namespace qlb
