/*
 * Checks how column values are laid out in a record and how column definitions behave, by
 * comparing stored bytes and values read back with hand-written tables. Small helpers build
 * variants; CheckRecord writes a row of them through WriteColumnValue, compares the bytes, then
 * reads them back through ReadColumnValue. Later tests call the typed readers and writers
 * directly, then cover type rules, definition sizes and flags, the stream form, value fitting and
 * column information. The file level runs through much of it, because it decides the text code
 * page, the float format and which types carry a null byte.
 */
#include "tables/QlbColumns.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/vrUtils.h"

namespace qlb {
namespace {

using Bytes = std::vector<uint8_t>;

TQlbVariant Int(int64_t v) {
  TQlbVariant x;
  QlbVarSetInteger(x, false, v);
  return x;
}
// The double goes in as its 64-bit pattern because the raw setter takes an integer. That keeps
// extreme inputs such as DBL_MAX, -DBL_MIN and INFINITY exact on the way into the variant.
TQlbVariant Real(double d) {
  TQlbVariant x;
  QlbVarSetRaw(x, false, etReal, std::bit_cast<uint64_t>(d));
  return x;
}
TQlbVariant Str(std::u16string_view s) {
  TQlbVariant x;
  QlbVarSetString(x, s, false);
  return x;
}
// Takes a running day number, not the packed form that the record stores. Day 367 is 1 January of
// year 1 and day 739252 is 1 January 2024.
TQlbVariant Day(int64_t dayNumber) {
  TQlbVariant x;
  QlbVarSetDate(x, dayNumber);
  return x;
}
// A tick is 100 ns, so a millisecond is 10,000 ticks. The stored time forms are coarser or equal,
// depending on the column width.
TQlbVariant Ticks(int64_t ticks) {
  TQlbVariant x;
  QlbVarSetTime(x, ticks);
  return x;
}
// The date half is packed as year << 9 | month << 5 | day, unlike the day number that Day takes.
// The second half is milliseconds since midnight.
TQlbVariant Stamp(int32_t packed, int32_t ms) {
  TQlbVariant x;
  QlbVarSetDateTime(x, TQlbTimeStamp{packed, ms});
  return x;
}
TQlbVariant Null() {
  TQlbVariant x;
  QlbVarSetNull(x);
  return x;
}
// Serves as a sentinel: a test passes it as the output variable, and if it comes back unchanged,
// the reader did not assign to it. Memo, Blob and WideMemo columns are expected to behave that
// way.
TQlbVariant Untouched() {  // a value no reader produces
  TQlbVariant x;
  QlbVarSetObject(x, etObject, 4711, false);
  return x;
}

// Builds text for failure messages only. It branches on the tag because the payload means
// something different for strings, reals and date-times; other tags, NULL included, print the raw
// integer and Word.
std::string Describe(const TQlbVariant& v) {
  std::string s = "tag " + std::to_string(v.Tag);
  if (v.Tag == etString) return s + " \"" + WideToAnsi(v.Text) + "\"";
  if (v.Tag == etReal) return s + " " + std::to_string(v.PayloadDouble());
  if (v.Tag == etDateTime) return s + " " + std::to_string(v.Word) + "/" + std::to_string(v.PayloadLow32());
  return s + " " + std::to_string(v.PayloadInt64()) + " word " + std::to_string(v.Word);
}

// Compares the four fields exactly, with no tolerance for reals. The tag counts too, so NULL and
// the integer 0 are different results even where both are stored as zero bytes.
bool Same(const TQlbVariant& a, const TQlbVariant& b) {
  return a.Tag == b.Tag && a.Text == b.Text && a.Word == b.Word && a.Payload == b.Payload;
}

// 60 seconds of 10,000,000 ticks.
constexpr int64_t kTicksPerMinute = 600'000'000;
// 37,859,500 ms. The seconds and the half second are there on purpose: the whole-minute form must
// drop them, while the millisecond and tick forms must keep them.
constexpr int64_t kLateMorningMs = (10 * 3600 + 30 * 60 + 59) * 1000 + 500;  // 10:30:59.5

// One column of a hand-built record: its layout, the value written, the bytes
// expected, and the value read back.
struct Column {
  int32_t type;
  // Full width in the record, null byte included: a nullable SmallInt takes 2 + 1 = 3.
  uint16_t width;
  bool nullByte;
  TQlbVariant written;
  // Must hold exactly width bytes, padding and null byte included; CheckRecord asserts this.
  Bytes bytes;
  // Can differ from the written value: a time may lose its seconds, a text may be cut, and a Memo
  // column leaves the reader's output at Untouched().
  TQlbVariant readBack;
};

struct Layout {
  std::vector<uint32_t> offsets;
  size_t size = 0;
};

// Packs the columns without gaps, so an offset is the sum of the widths before it. Widths 2, 7 and
// 261 give offsets 0, 2 and 9 and a record of 270 bytes. A Relation column has width 0 and shares
// its offset with the column after it.
Layout LayoutOf(const std::vector<Column>& columns) {
  Layout l;
  for (const Column& c : columns) {
    l.offsets.push_back(static_cast<uint32_t>(l.size));
    l.size += c.width;
  }
  return l;
}

// Writes every column into a record prefilled with 0xEE (so bytes a writer
// leaves alone stay visible), checks the record byte by byte, then reads
// every column back.
void CheckRecord(const std::vector<Column>& columns, int32_t level) {
  const Layout layout = LayoutOf(columns);
  Bytes record(layout.size, 0xEE);
  Bytes expected;
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    // Guards the table itself. With a wrong byte count, the joined expectation would shift against
    // the record, and the index loop below could run past its end. ASSERT leaves this function at
    // once, before the comparison.
    ASSERT_EQ(c.bytes.size(), c.width) << "column " << i;
    EXPECT_EQ(WriteColumnValue(record.data(), c.type, layout.offsets[i], c.written, level, c.nullByte, c.width), 0)
        << "column " << i;
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
  }
  // The comparison waits until the whole row is written, so a write that damages an earlier column
  // shows up here. A single byte index into the record also covers columns whose bytes must stay
  // 0xEE.
  for (size_t at = 0; at < record.size(); ++at) {
    EXPECT_EQ(record[at], expected[at]) << "byte " << at << " at level " << level;
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    // Starts from the sentinel for each column, so a reader that assigns nothing is told apart
    // from one that assigns zero or NULL.
    TQlbVariant read = Untouched();
    ReadColumnValue(record.data(), c.type, layout.offsets[i], read, level, c.nullByte, c.width);
    EXPECT_TRUE(Same(read, c.readBack)) << "column " << i << " type " << c.type << ": " << Describe(read)
                                        << " instead of " << Describe(c.readBack);
  }
}

// The parentheses matter: they pick the count-and-value constructor, whereas braces would pick the
// initializer list.
Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }
// Appends the parts in order. An empty part adds nothing, which lets callers write a null byte
// that is present or absent as a choice between two parts.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Braces and upper-case digits are the form the reader produces, so this text can serve both as
// input and as expected output.
const char16_t kGuidText[] = u"{00112233-4455-6677-8899-AABBCCDDEEFF}";
// The first three groups are stored low byte first: 00112233 becomes 33 22 11 00, 4455 becomes 55
// 44 and 6677 becomes 77 66. The remaining eight bytes keep the order of the text.
const Bytes kGuidBytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// ---- Hand-built records ---------------------------------------------------

// Every type at the newest level, each nullable type with its null byte.
TEST(ColumnRecord, EveryTypeAtLevelFiveByteByByte) {
  // 2024 * 512 + 32 + 1 = 1036321, or 0x000FD021, which gives the stored bytes 21 D0 0F 00.
  const int32_t packed20240101 = 2024 << 9 | 1 << 5 | 1;
  // Where there is a null byte, it comes last and holds 1 for a present value. A short string is a
  // length byte, the ANSI characters and zero padding: "Grüße" gives 05, five characters, then 01.
  // The width picks the time form: 4 value bytes hold milliseconds (0x0241B0AC = 37,859,500), 8
  // hold ticks. A time stamp is the packed date followed by milliseconds, here noon. Memo and Blob
  // numbers are stored but not read back through the variant, and WideMemo is not even written, so
  // its 0xEE stays.
  const std::vector<Column> columns = {
      {kColumnChar, 2, true, Str(u"x"), {0x78, 0x01}, Str(u"x")},
      {kColumnString, 7, true, Str(u"Grüße"), {0x05, 0x47, 0x72, 0xFC, 0xDF, 0x65, 0x01}, Str(u"Grüße")},
      // 260 value bytes: the long form with a 16-bit length.
      {kColumnString, 261, true, Str(u"AB"), Join({{0x02, 0x00, 0x41, 0x42}, Repeat(0, 256), {0x01}}), Str(u"AB")},
      {kColumnSmallInt, 3, true, Int(-32768), {0x00, 0x80, 0x01}, Int(-32768)},
      {kColumnFloat, 9, true, Real(1.5), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F, 0x01}, Real(1.5)},
      {kColumnByte, 2, true, Int(255), {0xFF, 0x01}, Int(255)},
      {kColumnBoolean, 2, true, Int(1), {0x01, 0x01}, Int(1)},
      {kColumnDate, 4, false, Day(739252), {0x21, 0xD0, 0x0F, 0x00}, Day(739252)},
      {kColumnMemo, 4, false, Int(7), {0x07, 0x00, 0x00, 0x00}, Untouched()},
      {kColumnEnum, 1, false, Int(2), {0x02}, Int(2)},
      {kColumnRecordId, 4, false, Int(INT32_MAX), {0xFF, 0xFF, 0xFF, 0x7F}, Int(INT32_MAX)},
      {kColumnLink, 4, false, Int(5), {0x05, 0x00, 0x00, 0x00}, Int(5)},
      {kColumnBlob, 4, false, Int(0x01020304), {0x04, 0x03, 0x02, 0x01}, Untouched()},
      {kColumnRelation, 0, false, Int(9), {}, Int(0)},
      {kColumnTime, 5, true, Ticks(kLateMorningMs * 10'000), {0xAC, 0xB0, 0x41, 0x02, 0x01},
       Ticks(kLateMorningMs * 10'000)},
      {kColumnTime, 9, true, Ticks(kLateMorningMs * 10'000 + 7),
       {0xC7, 0x3E, 0x05, 0x26, 0x58, 0x00, 0x00, 0x00, 0x01}, Ticks(kLateMorningMs * 10'000 + 7)},
      {kColumnLongInt, 5, true, Int(-1), {0xFF, 0xFF, 0xFF, 0xFF, 0x01}, Int(-1)},
      {kColumnTimeStamp, 9, true, Stamp(packed20240101, 43'200'000),
       {0x21, 0xD0, 0x0F, 0x00, 0x00, 0x2E, 0x93, 0x02, 0x01}, Stamp(packed20240101, 43'200'000)},
      // 10 value bytes hold 4 characters.
      {kColumnWideString, 11, true, Str(u"€uro!"), {0x04, 0x00, 0xAC, 0x20, 0x75, 0x00, 0x72, 0x00, 0x6F, 0x00, 0x01},
       Str(u"€uro")},
      {kColumnHugeInt, 9, true, Int(INT64_MIN), {0, 0, 0, 0, 0, 0, 0, 0x80, 0x01}, Int(INT64_MIN)},
      {kColumnGuid, 17, true, Str(kGuidText), Join({kGuidBytes, {0x01}}), Str(kGuidText)},
      {kColumnWideMemo, 4, false, Int(3), {0xEE, 0xEE, 0xEE, 0xEE}, Untouched()},
  };
  CheckRecord(columns, 5);
}

TEST(ColumnRecord, NullsAtLevelFiveAreZeroBytesAndClearedNullBytes) {
  // NULL zeroes the value bytes as well as the null byte. Date, Enum and Link have no null byte,
  // so there zero itself means NULL; a RecordId stores the same zeros but reads back as the
  // integer 0. Time appears with 2, 4 and 8 value bytes because the width selects its form.
  // WideMemo again keeps the 0xEE prefill.
  const std::vector<Column> columns = {
      {kColumnChar, 2, true, Null(), {0x00, 0x00}, Null()},
      {kColumnString, 7, true, Null(), Repeat(0, 7), Null()},
      {kColumnString, 261, true, Null(), Repeat(0, 261), Null()},
      {kColumnSmallInt, 3, true, Null(), Repeat(0, 3), Null()},
      {kColumnFloat, 9, true, Null(), Repeat(0, 9), Null()},
      {kColumnByte, 2, true, Null(), Repeat(0, 2), Null()},
      {kColumnBoolean, 2, true, Null(), Repeat(0, 2), Null()},
      {kColumnDate, 4, false, Null(), Repeat(0, 4), Null()},
      {kColumnMemo, 4, false, Null(), Repeat(0, 4), Untouched()},
      {kColumnEnum, 1, false, Null(), {0x00}, Null()},
      {kColumnRecordId, 4, false, Null(), Repeat(0, 4), Int(0)},  // never NULL
      {kColumnLink, 4, false, Null(), Repeat(0, 4), Null()},
      {kColumnBlob, 4, false, Null(), Repeat(0, 4), Untouched()},
      {kColumnTime, 3, true, Null(), Repeat(0, 3), Null()},
      {kColumnTime, 5, true, Null(), Repeat(0, 5), Null()},
      {kColumnTime, 9, true, Null(), Repeat(0, 9), Null()},
      {kColumnLongInt, 5, true, Null(), Repeat(0, 5), Null()},
      {kColumnTimeStamp, 9, true, Null(), Repeat(0, 9), Null()},
      {kColumnWideString, 11, true, Null(), Repeat(0, 11), Null()},
      {kColumnHugeInt, 9, true, Null(), Repeat(0, 9), Null()},
      {kColumnGuid, 17, true, Null(), Repeat(0, 17), Null()},
      {kColumnWideMemo, 4, false, Null(), Repeat(0xEE, 4), Untouched()},
  };
  CheckRecord(columns, 5);
}

// Files of level 1 keep text in the OEM code page, floats as 6-byte reals and
// no null bytes.
TEST(ColumnRecord, EveryTypeAtLevelOneByteByByte) {
  // A leap day: 2024 << 9 | 64 | 29 is 0x000FD05D, stored as 5D D0 0F 00.
  const int32_t packed20240229 = 2024 << 9 | 2 << 5 | 29;
  // The 6-byte real has its exponent, offset by 129, in the first byte and its sign in the top bit
  // of the last; the leading 1 of the mantissa is implied. 1.5 has exponent 0, so 0x81, and its
  // fraction .5 sets 0x40. -0.75 is -1.5 * 2^-1, so 0x80, with 0xC0 for sign and fraction. An
  // exponent byte of 0 means zero. In the OEM code page ü is 0x81 and ß is 0xE1.
  const std::vector<Column> columns = {
      {kColumnChar, 1, false, Str(u"Ä"), {0x8E}, Str(u"Ä")},
      {kColumnString, 11, false, Str(u"Grüße"), {0x05, 0x47, 0x72, 0x81, 0xE1, 0x65, 0, 0, 0, 0, 0}, Str(u"Grüße")},
      {kColumnSmallInt, 2, false, Int(-2), {0xFE, 0xFF}, Int(-2)},
      {kColumnFloat, 6, false, Real(1.5), {0x81, 0x00, 0x00, 0x00, 0x00, 0x40}, Real(1.5)},
      {kColumnFloat, 6, false, Real(-0.75), {0x80, 0x00, 0x00, 0x00, 0x00, 0xC0}, Real(-0.75)},
      {kColumnFloat, 6, false, Real(0.0), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, Real(0.0)},
      {kColumnByte, 1, false, Int(200), {0xC8}, Int(200)},
      {kColumnBoolean, 1, false, Int(0), {0x00}, Int(0)},
      {kColumnDate, 4, false, Day(PackedToDayNumber(packed20240229)), {0x5D, 0xD0, 0x0F, 0x00},
       Day(PackedToDayNumber(packed20240229))},
      {kColumnMemo, 4, false, Int(1), {0x01, 0x00, 0x00, 0x00}, Untouched()},
      {kColumnEnum, 1, false, Int(3), {0x03}, Int(3)},
      {kColumnRecordId, 4, false, Int(12), {0x0C, 0x00, 0x00, 0x00}, Int(12)},
      {kColumnLink, 4, false, Int(77), {0x4D, 0x00, 0x00, 0x00}, Int(77)},
      {kColumnBlob, 4, false, Int(2), {0x02, 0x00, 0x00, 0x00}, Untouched()},
      // Whole minutes: 10:30:59.5 is stored as 630 and reads back as 10:30.
      {kColumnTime, 2, false, Ticks(kLateMorningMs * 10'000), {0x76, 0x02}, Ticks(630 * kTicksPerMinute)},
      {kColumnLongInt, 4, false, Int(INT32_MIN), {0x00, 0x00, 0x00, 0x80}, Int(INT32_MIN)},
  };
  CheckRecord(columns, 1);
}

// The same nullable row at every level: OEM and Real48 below level 2, the
// null bytes of text columns from level 4.
TEST(ColumnRecord, OneRowAtEachLevel) {
  for (int32_t level = 1; level <= 5; ++level) {
    // Asks the tested library for the text rule so that widths and expected bytes follow it. The
    // rule itself is pinned separately in NamesWidthsAndNullRules.
    const bool textNull = TypeNeedsNullByte(kColumnString, level);
    const bool old = level < 2;
    const Bytes nb = {0x01};
    const Bytes none;
    // Widths grow by one where a null byte is present. Float and Guid carry theirs at each of the
    // five levels, the three text types from level 4. "ÖL" sits in a field for three characters,
    // so one padding zero follows it. Wide text is stored as UTF-16 and does not change with the
    // code page: Ω is A9 03 at level 1 as well.
    std::vector<Column> columns = {
        {kColumnChar, static_cast<uint16_t>(textNull ? 2 : 1), textNull, Str(u"é"),
         Join({{static_cast<uint8_t>(old ? 0x82 : 0xE9)}, textNull ? nb : none}), Str(u"é")},
        {kColumnString, static_cast<uint16_t>(textNull ? 5 : 4), textNull, Str(u"ÖL"),
         Join({{0x02, static_cast<uint8_t>(old ? 0x99 : 0xD6), 0x4C, 0x00}, textNull ? nb : none}), Str(u"ÖL")},
        {kColumnFloat, static_cast<uint16_t>(DefaultColumnWidth(kColumnFloat, level) + 1), true, Real(-0.75),
         old ? Bytes{0x80, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x01}
             : Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE8, 0xBF, 0x01},
         Real(-0.75)},
        {kColumnWideString, static_cast<uint16_t>(textNull ? 7 : 6), textNull, Str(u"Ωx"),
         Join({{0x02, 0x00, 0xA9, 0x03, 0x78, 0x00}, textNull ? nb : none}), Str(u"Ωx")},
        {kColumnGuid, 17, true, Str(kGuidText), Join({kGuidBytes, nb}), Str(kGuidText)},
    };
    // Adds the level to failure messages, which come from CheckRecord and would otherwise not tell
    // which pass of the loop failed.
    SCOPED_TRACE(level);
    CheckRecord(columns, level);
  }
}

// ---- Round trips and edges --------------------------------------------------

struct RoundTrip {
  // Each case gets a record of its own, so it carries its own level and needs no byte image; only
  // the value read back counts.
  int32_t type;
  uint16_t width;
  bool nullByte;
  int32_t level;
  TQlbVariant written;
  TQlbVariant readBack;
};

TEST(ColumnValue, RoundTripsEveryTypeAtItsEdges) {
  // The longest text the short string form can hold, since its length is a single byte.
  const std::u16string max255(255, u'z');
  // The longest text for a wide column of width 21 with a null byte: 20 value bytes less a 2-byte
  // length leave 18, or 9 characters.
  const std::u16string max9(9, u'w');
  // 31 December 9999.
  const int32_t lastDate = 9999 << 9 | 12 << 5 | 31;
  // 1 January of year 1, which the table expects back as day 367.
  const int32_t firstDate = 1 << 9 | 1 << 5 | 1;
  // Text too long for its column is cut without an error: width 3 gives a length byte and two
  // characters, so "ABC" reads back as "AB". Times are cut down to the stored unit: one tick
  // before midnight becomes minute 1439 in 2 value bytes, or the day's last whole millisecond in
  // 4. Enum 0, Link 0 and Date 0 come back as NULL. The largest 6-byte real uses exponent byte 126
  // + 129 = 255, the smallest -128 + 129 = 1. A Float accepts an integer, and a TimeStamp accepts
  // a date as midnight.
  const RoundTrip cases[] = {
      {kColumnChar, 2, true, 5, Str(u"ÿ"), Str(u"ÿ")},
      {kColumnChar, 2, true, 5, Str(u"€"), Str(u"€")},
      {kColumnChar, 2, true, 5, Str(u""), Null()},  // an empty Char is NULL
      {kColumnChar, 1, false, 3, Str(u""), Str(u"")},
      {kColumnChar, 2, true, 5, Null(), Null()},
      {kColumnString, 1, false, 5, Str(u"Q"), Str(u"Q")},  // one-character form
      {kColumnString, 1, false, 5, Str(u""), Str(u"")},
      {kColumnString, 257, true, 5, Str(max255), Str(max255)},
      {kColumnString, 258, true, 5, Str(max255 + u"zz"), Str(max255)},  // long form, 255 characters
      {kColumnString, 3, false, 5, Str(u"ABC"), Str(u"AB")},
      {kColumnString, 5, true, 5, Str(u""), Str(u"")},
      {kColumnString, 5, true, 5, Null(), Null()},
      {kColumnString, 600, false, 5, Str(std::u16string(700, u'q')), Str(std::u16string(598, u'q'))},
      {kColumnSmallInt, 3, true, 5, Int(INT16_MIN), Int(INT16_MIN)},
      {kColumnSmallInt, 3, true, 5, Int(INT16_MAX), Int(INT16_MAX)},
      {kColumnSmallInt, 2, false, 3, Int(0), Int(0)},
      {kColumnSmallInt, 3, true, 5, Null(), Null()},
      {kColumnByte, 2, true, 5, Int(0), Int(0)},
      {kColumnByte, 2, true, 5, Int(255), Int(255)},
      {kColumnBoolean, 2, true, 5, Int(1), Int(1)},
      {kColumnBoolean, 2, true, 5, Null(), Null()},
      {kColumnEnum, 1, false, 5, Int(1), Int(1)},
      {kColumnEnum, 1, false, 5, Int(255), Int(255)},
      {kColumnEnum, 1, false, 5, Int(0), Null()},
      {kColumnLongInt, 5, true, 5, Int(INT32_MIN), Int(INT32_MIN)},
      {kColumnLongInt, 5, true, 5, Int(INT32_MAX), Int(INT32_MAX)},
      {kColumnLinkPart, 4, false, 5, Int(INT32_MIN), Int(INT32_MIN)},
      {kColumnRecordId, 4, false, 5, Int(1), Int(1)},
      {kColumnLink, 4, false, 5, Int(INT32_MAX), Int(INT32_MAX)},
      {kColumnLink, 4, false, 5, Int(0), Null()},
      {kColumnHugeInt, 9, true, 5, Int(INT64_MIN), Int(INT64_MIN)},
      {kColumnHugeInt, 9, true, 5, Int(INT64_MAX), Int(INT64_MAX)},
      {kColumnFloat, 9, true, 5, Real(DBL_MAX), Real(DBL_MAX)},
      {kColumnFloat, 9, true, 5, Real(-DBL_MIN), Real(-DBL_MIN)},
      {kColumnFloat, 9, true, 5, Real(0.1), Real(0.1)},
      {kColumnFloat, 9, true, 5, Int(3), Real(3.0)},
      {kColumnFloat, 9, true, 5, Null(), Null()},
      // The largest 6-byte real: 40 significant bits, exponent 2^126.
      {kColumnFloat, 6, false, 1, Real(std::ldexp(2.0 - std::ldexp(1.0, -39), 126)),
       Real(std::ldexp(2.0 - std::ldexp(1.0, -39), 126))},
      {kColumnFloat, 6, false, 1, Real(-1234.5625), Real(-1234.5625)},
      {kColumnFloat, 6, false, 1, Real(std::ldexp(1.0, -128)), Real(std::ldexp(1.0, -128))},  // the smallest
      {kColumnFloat, 6, false, 1, Real(1e-50), Real(0.0)},  // below the 6-byte range: 0
      {kColumnDate, 4, false, 5, Day(PackedToDayNumber(firstDate)), Day(367)},
      {kColumnDate, 4, false, 5, Day(PackedToDayNumber(lastDate)), Day(PackedToDayNumber(lastDate))},
      {kColumnDate, 4, false, 5, Day(0), Null()},
      {kColumnTime, 3, true, 5, Ticks(0), Ticks(0)},
      {kColumnTime, 3, true, 5, Ticks(kTicksPerDay - 1), Ticks(1439 * kTicksPerMinute)},
      {kColumnTime, 3, true, 5, Ticks(-kTicksPerMinute), Ticks(-kTicksPerMinute)},
      {kColumnTime, 5, true, 5, Ticks(kTicksPerDay - 10'000), Ticks(kTicksPerDay - 10'000)},
      {kColumnTime, 5, true, 5, Ticks(kTicksPerDay - 1), Ticks(kTicksPerDay - 10'000)},
      {kColumnTime, 9, true, 5, Ticks(INT64_MAX), Ticks(INT64_MAX)},
      {kColumnTime, 8, false, 5, Ticks(INT64_MIN), Ticks(INT64_MIN)},
      {kColumnTime, 5, true, 5, Null(), Null()},
      {kColumnTimeStamp, 9, true, 5, Stamp(firstDate, 0), Stamp(firstDate, 0)},
      {kColumnTimeStamp, 9, true, 5, Stamp(lastDate, kMsPerDay - 1), Stamp(lastDate, kMsPerDay - 1)},
      {kColumnTimeStamp, 8, false, 5, Stamp(lastDate, 5), Stamp(lastDate, 5)},
      {kColumnTimeStamp, 9, true, 5, Stamp(0, 500), Null()},  // no date: NULL despite the null byte
      {kColumnTimeStamp, 9, true, 5, Day(739252), Stamp(2024 << 9 | 1 << 5 | 1, 0)},
      {kColumnWideString, 21, true, 5, Str(max9 + u"w"), Str(max9)},  // 9 characters
      {kColumnWideString, 21, true, 5, Str(u""), Str(u"")},
      {kColumnWideString, 3, false, 5, Str(u"ab"), Str(u"")},  // room for none
      {kColumnGuid, 17, true, 5, Str(u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"),
       Str(u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}")},
      {kColumnGuid, 17, true, 5, Str(u"{00000000-0000-0000-0000-000000000000}"),
       Str(u"{00000000-0000-0000-0000-000000000000}")},
      {kColumnGuid, 17, true, 5, Str(u"{0a1b2c3d-4e5f-6a7b-8c9d-aebfcadbecfd}"),
       Str(u"{0A1B2C3D-4E5F-6A7B-8C9D-AEBFCADBECFD}")},
      {kColumnRelation, 0, false, 5, Str(u"a/b"), Int(0)},
  };
  for (const RoundTrip& c : cases) {
    // Two guard bytes stand on either side of the column, which is why it is written at offset 2
    // and the record is width + 4 long. For a Relation of width 0 the guards are the whole record.
    Bytes record(c.width + 4u, 0xEE);
    const TQlbResult result = WriteColumnValue(record.data(), c.type, 2, c.written, c.level, c.nullByte, c.width);
    // The sentinel makes a reader that does nothing fail the comparison, since no case in this
    // table expects it back.
    TQlbVariant read = Untouched();
    ReadColumnValue(record.data(), c.type, 2, read, c.level, c.nullByte, c.width);
    EXPECT_EQ(result, 0) << "type " << c.type << " " << Describe(c.written);
    EXPECT_TRUE(Same(read, c.readBack)) << "type " << c.type << " " << Describe(c.written) << " read "
                                        << Describe(read);
    // Nothing outside the column is touched.
    EXPECT_EQ(record[0], 0xEE);
    EXPECT_EQ(record[1], 0xEE);
    EXPECT_EQ(record[c.width + 2u], 0xEE);
    EXPECT_EQ(record[c.width + 3u], 0xEE);
  }
}

// A value beyond the column gives -81 and leaves the column as it was.
TEST(ColumnValue, OutOfRangeValuesLeaveTheColumnUnchanged) {
  struct Case {
    int32_t type;
    uint16_t width;
    bool nullByte;
    int32_t level;
    TQlbVariant value;
  };
  // The values lie beyond the stored form, many of them by just one. Cutting instead of refusing
  // would change their meaning: 1 << 40 cut to 32 bits is 0, which a Link reads as NULL. The
  // 2-byte time form is a signed count of minutes, so 40000 exceeds 32767; the 4-byte form fails
  // at INT32_MAX + 1 milliseconds. The last two Guid texts have the right length but a digit that
  // is not hexadecimal, or parentheses in place of braces.
  const Case cases[] = {
      {kColumnSmallInt, 3, true, 5, Int(40000)},
      {kColumnSmallInt, 3, true, 5, Int(-32769)},
      {kColumnByte, 2, true, 5, Int(-1)},
      {kColumnByte, 2, true, 5, Int(256)},
      {kColumnBoolean, 2, true, 5, Int(256)},
      {kColumnEnum, 1, false, 5, Int(-1)},
      {kColumnLongInt, 5, true, 5, Int(int64_t{INT32_MAX} + 1)},
      {kColumnRecordId, 4, false, 5, Int(int64_t{INT32_MIN} - 1)},
      {kColumnLink, 4, false, 5, Int(int64_t{1} << 40)},
      {kColumnMemo, 4, false, 5, Int(int64_t{1} << 32)},
      {kColumnBlob, 4, false, 5, Int(-(int64_t{1} << 32))},
      {kColumnLinkPart, 4, false, 5, Int(INT64_MAX)},
      {kColumnDate, 4, false, 5, Day(int64_t{1} << 33)},
      {kColumnTime, 3, true, 5, Ticks(int64_t{40000} * kTicksPerMinute)},
      {kColumnTime, 5, true, 5, Ticks((int64_t{INT32_MAX} + 1) * 10'000)},
      {kColumnFloat, 6, false, 1, Real(1e300)},
      {kColumnFloat, 6, false, 1, Real(INFINITY)},
      {kColumnGuid, 17, true, 5, Str(u"not a guid")},
      {kColumnGuid, 17, true, 5, Str(u"{00112233-4455-6677-8899-AABBCCDDEEFG}")},
      {kColumnGuid, 17, true, 5, Str(u"(00112233-4455-6677-8899-AABBCCDDEEFF)")},
  };
  for (const Case& c : cases) {
    // 0x5A is neither 0 nor 1, so both a cleared value and a freshly set null byte would show. The
    // range check therefore has to come before the first store.
    Bytes record(c.width, 0x5A);
    EXPECT_EQ(WriteColumnValue(record.data(), c.type, 0, c.value, c.level, c.nullByte, c.width), -81)
        << "type " << c.type << " " << Describe(c.value);
    EXPECT_EQ(record, Bytes(c.width, 0x5A)) << "type " << c.type;
  }
}

TEST(ColumnValue, NothingIsWrittenForTypesWithoutRecordValues) {
  // Naming the element type lets column constants and plain numbers share one list. The list holds
  // types that keep no value in the record, plus numbers that are no column type; writing to them
  // succeeds with result 0.
  for (int32_t type : std::initializer_list<int32_t>{kColumnRelation, kColumnWideMemo, kColumnDirect, kColumnHLine, 22, 99, -1}) {
    Bytes record(4, 0x5A);
    EXPECT_EQ(WriteColumnValue(record.data(), type, 0, Int(1), 5, false, 4), 0);
    // NULL is tried as well, because writing it normally zeroes the column, and that must not
    // happen here either.
    EXPECT_EQ(WriteColumnValue(record.data(), type, 0, Null(), 5, false, 4), 0);
    EXPECT_EQ(record, Bytes(4, 0x5A)) << type;
  }
  // Memo and Blob appear only in this reading list: their writer does store four bytes, but the
  // variant reader leaves the output alone.
  for (int32_t type : std::initializer_list<int32_t>{kColumnMemo, kColumnBlob, kColumnWideMemo, kColumnDirect, kColumnHLine, 22, 99}) {
    Bytes record(4, 0x01);
    TQlbVariant v = Str(u"kept");
    ReadColumnValue(record.data(), type, 0, v, 5, false, 4);
    EXPECT_TRUE(Same(v, Str(u"kept"))) << type;
  }
}

// ---- Typed readers and writers ---------------------------------------------

TEST(ColumnReaders, StringFormsFollowTheWidth) {
  // 256 value bytes with a null byte: the short form, up to 255 characters.
  Bytes shortForm(257, 0);
  // 256 value bytes are one length byte and 255 characters, at positions 1 to 255, so the null
  // byte lands at 256. The 300 characters passed in are cut to 255.
  WriteColumnString(shortForm.data(), 0, 257, std::string(300, 'k'), false, 5, true);
  EXPECT_EQ(shortForm[0], 255);
  EXPECT_EQ(shortForm[255], 'k');
  EXPECT_EQ(shortForm[256], 1);
  // 257 value bytes: the long form, also 255 characters.
  Bytes longForm(258, 0);
  // One byte more switches to the 16-bit length. The characters move to positions 2 to 256 and the
  // null byte to 257, so the capacity stays at 255 across the switch.
  WriteColumnString(longForm.data(), 0, 258, std::string(300, 'k'), false, 5, true);
  EXPECT_EQ(TvrMemory::GetWord(longForm.data(), 0), 255);
  EXPECT_EQ(longForm[256], 'k');
  EXPECT_EQ(longForm[257], 1);
  std::string text;
  // Reading needs the same width and null-byte setting as writing, since the form is derived from
  // them and is not marked in the record.
  EXPECT_TRUE(ReadColumnString(longForm.data(), 0, 258, text, 5, true));
  EXPECT_EQ(text, std::string(255, 'k'));
  // Three value bytes: length byte 2 and "AB".
  Bytes three(3, 0);
  WriteColumnString(three.data(), 0, 3, "ABC", false, 5, false);
  EXPECT_EQ(three, (Bytes{0x02, 'A', 'B'}));
}

TEST(ColumnReaders, OldFilesKeepTextInTheOemCodePage) {
  Bytes record(7, 0xEE);
  // The literal is split before "e" because a hex escape takes as many hex digits as follow, and e
  // is one of them. The ANSI codes FC and DF must arrive as the OEM codes 81 and E1.
  WriteColumnString(record.data(), 0, 7, "Gr\xFC\xDF" "e", false, 1, false);
  EXPECT_EQ(record, (Bytes{0x05, 'G', 'r', 0x81, 0xE1, 'e', 0x00}));
  std::string text;
  EXPECT_TRUE(ReadColumnString(record.data(), 0, 7, text, 1, false));
  EXPECT_EQ(text, "Gr\xFC\xDF" "e");
  // Reading the same bytes as a level 2 file returns them unconverted, so passing the wrong level
  // gives wrong characters without an error.
  EXPECT_TRUE(ReadColumnString(record.data(), 0, 7, text, 2, false));  // from level 2 stored as it is
  EXPECT_EQ(text, "Gr\x81\xE1" "e");
  char c;
  WriteColumnChar(record.data(), 0, 1, '\xC4', false, 1, false);
  EXPECT_EQ(record[0], 0x8E);
  EXPECT_TRUE(ReadColumnChar(record.data(), 0, 1, c, 1, false));
  EXPECT_EQ(c, '\xC4');
  // Zero covers both a type that holds no text and a wide column too narrow for its 2-byte length.
  EXPECT_EQ(MaxTextLength(kColumnLongInt, 4, false), 0);
  EXPECT_EQ(MaxTextLength(kColumnWideString, 1, false), 0);
}

// A damaged length never leads a read past its column.
TEST(ColumnReaders, StoredLengthsBeyondTheFormAreCut) {
  // Width 5 with a null byte leaves a length byte and three characters. The stored length 255 must
  // be cut to 3; X and Y lie behind the column and would show up in the text if it were not.
  Bytes shortForm = {0xFF, 'a', 'b', 'c', 0x01, 'X', 'Y'};
  std::string text;
  EXPECT_TRUE(ReadColumnString(shortForm.data(), 0, 5, text, 5, true));
  EXPECT_EQ(text, "abc");
  // Width 260 without a null byte is the long form with room for 258 characters, while the buffer
  // holds 262 bytes, so a read that goes slightly too far would give a longer text.
  Bytes longForm(262, 'q');
  TvrMemory::PutWord(longForm.data(), 0, 0xFFFF);
  EXPECT_TRUE(ReadColumnString(longForm.data(), 0, 260, text, 5, false));
  EXPECT_EQ(text.size(), 258u);
  // Width 9 with a null byte has 8 value bytes, and (8 - 2) / 2 gives 3 characters. The stored
  // count of 65535 must be cut to that.
  Bytes wide = {0xFF, 0xFF, 'a', 0, 'b', 0, 'c', 0, 0x01};
  std::u16string wtext;
  EXPECT_TRUE(ReadColumnWideString(wide.data(), 0, 9, wtext, 5, true));
  EXPECT_EQ(wtext, u"abc");
}

// A column one byte wide has no room for a length: the byte is the character itself, and code 0
// stands for the empty text. The reader returns true because empty is not NULL here, and it must
// still replace the old content.
TEST(ColumnReaders, OneCharacterFormReadsCodeZeroAsEmpty) {
  Bytes record = {0x00};
  std::string text = "old";
  EXPECT_TRUE(ReadColumnString(record.data(), 0, 1, text, 5, false));
  EXPECT_EQ(text, "");
  WriteColumnString(record.data(), 0, 1, "", false, 5, false);
  EXPECT_EQ(record[0], 0);
  // Text longer than one character keeps just its first.
  WriteColumnString(record.data(), 0, 1, "xy", false, 5, false);
  EXPECT_EQ(record[0], 'x');
}

// Value bytes that are not zero behind a cleared null byte still read as a
// zero value.
TEST(ColumnReaders, NullReadsAsZeroValue) {
  // The reads below use different offsets and widths, chosen so that their columns end at byte 16
  // and share its null byte: offset 8 with width 9, 12 with 5, 0 with 17. The output variables
  // start with other values to prove that the reader assigns them even when it returns false.
  Bytes record(17, 0x33);
  record[16] = 0;  // null byte of a column that spans the whole record
  double f = 1;
  EXPECT_FALSE(ReadColumnFloat(record.data(), 8, 9, f, 5, true));
  EXPECT_EQ(f, 0.0);
  TGuid g;
  g.Bytes.fill(9);
  EXPECT_FALSE(ReadColumnGuid(record.data(), 0, 17, g, 5, true));
  EXPECT_EQ(g, TGuid{});
  int32_t i = 5;
  EXPECT_FALSE(ReadColumnInteger(record.data(), 12, 5, i, 5, true));
  EXPECT_EQ(i, 0);
  std::u16string w = u"x";
  EXPECT_FALSE(ReadColumnWideString(record.data(), 0, 17, w, 5, true));
  EXPECT_EQ(w, u"");
  std::string s = "x";
  EXPECT_FALSE(ReadColumnString(record.data(), 0, 17, s, 5, true));
  EXPECT_EQ(s, "");
  int64_t t = 3;
  EXPECT_FALSE(ReadColumnTime(record.data(), 12, 5, t, 5, true));
  EXPECT_EQ(t, 0);
  TQlbTimeStamp stamp{1, 1};
  EXPECT_FALSE(ReadColumnTimeStamp(record.data(), 8, 9, stamp, 5, true));
  EXPECT_EQ(stamp.Date, 0);
  EXPECT_EQ(stamp.Time, 0);
}

TEST(ColumnReaders, SixByteRealKeepsFortySignificantBits) {
  Bytes record(6, 0);
  // Asserted because the read below makes no sense unless the bytes were written.
  ASSERT_TRUE(WriteColumnFloat(record.data(), 0, 6, 0.1, false, 1, false));
  double d = 0;
  EXPECT_TRUE(ReadColumnFloat(record.data(), 0, 6, d, 1, false));
  // With 40 significant bits the last one is worth 2^-39 of the leading one. The allowed relative
  // error is half of that, 2^-40.
  EXPECT_NEAR(d, 0.1, 0.1 * std::ldexp(1.0, -40));
  // The largest 6-byte real is just under 2^127, about 1.7e38, so 1e39 does not fit. NaN has no
  // form there either. Both give false.
  EXPECT_FALSE(WriteColumnFloat(record.data(), 0, 6, 1e39, false, 1, false));
  EXPECT_FALSE(WriteColumnFloat(record.data(), 0, 6, NAN, false, 1, false));
  EXPECT_TRUE(WriteColumnFloat(record.data(), 0, 6, 1e39, true, 1, false));  // NULL needs no range
  // Shows that the NULL write zeroed the six bytes, replacing the 0.1 stored earlier.
  EXPECT_EQ(record, Bytes(6, 0));
}

// The last argument says whether the column is nullable, not whether it has a null byte; the width
// stays 4 either way. The same four zero bytes are NULL in one case and the value 0 in the other.
TEST(ColumnReaders, LinkZeroIsNullOnlyWhenNullable) {
  Bytes record(4, 0);
  int32_t v = 9;
  EXPECT_FALSE(ReadColumnLink(record.data(), 0, 4, v, 5, true));
  EXPECT_TRUE(ReadColumnLink(record.data(), 0, 4, v, 5, false));
  EXPECT_EQ(v, 0);
  // The NULL argument wins over the value, so 42 is not stored and the link becomes zero.
  WriteColumnLink(record.data(), 0, 4, 42, true, 5);
  EXPECT_EQ(record, Bytes(4, 0));
  WriteColumnLink(record.data(), 0, 4, 42, false, 5);
  EXPECT_EQ(record, (Bytes{42, 0, 0, 0}));
}

TEST(ColumnReaders, TimeStampWithoutNullByteIsNullWhenBothHalvesAreZero) {
  Bytes record(8, 0);
  TQlbTimeStamp s{1, 1};
  EXPECT_FALSE(ReadColumnTimeStamp(record.data(), 0, 8, s, 5, false));
  // Bytes 0 to 3 are the date, so this sets the lowest byte of the time. The typed reader reports
  // a value for a time without a date, whereas ReadColumnValue turns Stamp(0, 500) into NULL in
  // the round trips above.
  record[4] = 1;  // a time without a date
  EXPECT_TRUE(ReadColumnTimeStamp(record.data(), 0, 8, s, 5, false));
  EXPECT_EQ(s.Time, 1);
}

// Three bytes are too few for a 4-byte integer, a 6-byte real, a Guid or a HugeInt, and one byte
// is too few for the smallest time form. Readers return false. The variant reader sets NULL
// instead of leaving the old value, and a write returns 0 although nothing is stored, so the
// result does not reveal a width that is too small.
TEST(ColumnReaders, WidthsTooSmallForTheTypeReadNullAndWriteNothing) {
  Bytes record(3, 0x44);
  int32_t i;
  EXPECT_FALSE(ReadColumnInteger(record.data(), 0, 3, i, 5, false));
  WriteColumnInteger(record.data(), 0, 3, 7, false, 5, false);
  int64_t ticks;
  EXPECT_FALSE(ReadColumnTime(record.data(), 0, 1, ticks, 5, false));
  double d;
  EXPECT_FALSE(ReadColumnFloat(record.data(), 0, 3, d, 1, false));
  TQlbVariant v = Str(u"x");
  ReadColumnValue(record.data(), kColumnGuid, 0, v, 5, true, 3);
  EXPECT_TRUE(QlbVarIsNull(v));
  EXPECT_EQ(WriteColumnValue(record.data(), kColumnHugeInt, 0, Int(1), 5, false, 3), 0);
  EXPECT_EQ(record, Bytes(3, 0x44));
}

// ---- Types ----------------------------------------------------------------

TEST(ColumnTypes, NamesWidthsAndNullRules) {
  // The number -1 stands for the NULL type. Unknown numbers get an empty name, and so does
  // LinkPart, although the variant functions read and write it.
  EXPECT_EQ(ColumnTypeName(-1), "NULL");
  EXPECT_EQ(ColumnTypeName(kColumnChar), "Char");
  EXPECT_EQ(ColumnTypeName(kColumnString), "string");
  EXPECT_EQ(ColumnTypeName(kColumnDirect), "<Direct>");
  EXPECT_EQ(ColumnTypeName(kColumnGuid), "Guid");
  EXPECT_EQ(ColumnTypeName(22), "");
  EXPECT_EQ(ColumnTypeName(kColumnLinkPart), "");

  struct Case {
    int32_t type;
    uint16_t width;
    uint16_t oldWidth;
  };
  // Float is the one row where the level matters: 6 bytes at level 1, 8 at the newest. The widths
  // exclude the null byte. A width of 0 covers types that take no room in the record as well as
  // unknown numbers.
  const Case widths[] = {{kColumnChar, 1, 1},      {kColumnString, 512, 512}, {kColumnSmallInt, 2, 2},
                         {kColumnFloat, 8, 6},     {kColumnTime, 4, 4},       {kColumnRelation, 0, 0},
                         {kColumnTimeStamp, 8, 8}, {kColumnGuid, 16, 16},     {kColumnHugeInt, 8, 8},
                         {kColumnDirect, 0, 0},    {kColumnLinkPart, 0, 0},   {22, 0, 0}};
  for (const Case& c : widths) {
    EXPECT_EQ(DefaultColumnWidth(c.type, kNewestLevel), c.width) << c.type;
    EXPECT_EQ(DefaultColumnWidth(c.type, 1), c.oldWidth) << c.type;
  }

  // For text both rules change together at level 4: below it a text column neither allows NULL nor
  // has a byte to mark it.
  for (int32_t type : {kColumnChar, kColumnString, kColumnWideString}) {
    EXPECT_FALSE(TypeAllowsNull(type, 3));
    EXPECT_TRUE(TypeAllowsNull(type, 4));
    EXPECT_FALSE(TypeNeedsNullByte(type, 3));
    EXPECT_TRUE(TypeNeedsNullByte(type, 4));
  }
  EXPECT_FALSE(TypeAllowsNull(kColumnRecordId, 5));
  // These types accept NULL without a null byte, so making such a column nullable does not change
  // its width.
  for (int32_t type : {kColumnDate, kColumnMemo, kColumnEnum, kColumnLink, kColumnBlob, kColumnRelation,
                       kColumnWideMemo}) {
    EXPECT_TRUE(TypeAllowsNull(type, 5));
    EXPECT_FALSE(TypeNeedsNullByte(type, 5)) << type;
  }
  // Types in which zero is an ordinary value need the extra byte, already at level 1.
  for (int32_t type : {kColumnSmallInt, kColumnFloat, kColumnTime, kColumnGuid, kColumnTimeStamp}) {
    EXPECT_TRUE(TypeNeedsNullByte(type, 1)) << type;
  }
}

TEST(ColumnTypes, Compatibility) {
  const std::vector<int32_t> text = {kColumnChar, kColumnString, kColumnMemo, kColumnWideString, kColumnWideMemo};
  const std::vector<int32_t> whole = {kColumnSmallInt, kColumnByte,   kColumnEnum,   kColumnRecordId,
                                      kColumnLink,     kColumnLongInt, kColumnHugeInt};
  // Runs over 28 * 28 = 784 ordered pairs, including -1 and numbers that name no type, so an
  // unintended match is found as well as a missing one.
  for (int32_t a = -1; a <= 26; ++a) {
    for (int32_t b = -1; b <= 26; ++b) {
      // Stays false for types that none of the branches below names. Relation is such a type and
      // is not compatible even with itself.
      bool expected = false;
      const bool aText = std::count(text.begin(), text.end(), a) > 0;
      const bool bText = std::count(text.begin(), text.end(), b) > 0;
      const bool aWhole = std::count(whole.begin(), whole.end(), a) > 0;
      const bool bWhole = std::count(whole.begin(), whole.end(), b) > 0;
      if (aText) {
        expected = bText;
      } else if (aWhole) {
        expected = bWhole;
      } else if (a == kColumnFloat) {
        // The rule has a direction: a Float accepts whole numbers, though not Enum, while
        // whole-number types do not accept a Float. The arguments must not be swapped.
        expected = b == kColumnFloat || (bWhole && b != kColumnEnum);
      } else if (a == kColumnBoolean || a == kColumnDate || a == kColumnBlob || a == kColumnTime ||
                 a == kColumnTimeStamp || a == kColumnGuid) {
        expected = a == b;
      }
      EXPECT_EQ(ColumnTypesCompatible(a, b), expected) << a << "," << b;
    }
  }
  // Repeats the uneven rules as fixed values, independent of the expectation computed in the loop.
  EXPECT_FALSE(ColumnTypesCompatible(kColumnLongInt, kColumnFloat));
  EXPECT_TRUE(ColumnTypesCompatible(kColumnFloat, kColumnLongInt));
  EXPECT_FALSE(ColumnTypesCompatible(kColumnFloat, kColumnEnum));
  EXPECT_FALSE(ColumnTypesCompatible(kColumnRelation, kColumnRelation));
}

// ---- Column definitions --------------------------------------------------------

TEST(ColumnDefs, FactoryChoosesKindSizeAndNullByte) {
  struct Case {
    int32_t type;
    uint32_t flags;
    uint16_t size;
    uint32_t resultFlags;
  };
  // Flag 32 marks a column as nullable and 8 says it has a null byte. Asking for 32 gives 40 and
  // one more byte where the type needs one, so a Float grows from 8 to 9; Date, Enum, Link and
  // RecordId keep 32 and their size. Flag 8 alone also adds the byte, as HugeInt shows. A String
  // defaults to 80 characters: 1 + 80 = 81 bytes, or 2 + 160 = 162 when wide.
  const Case cases[] = {
      {kColumnChar, 0, 1, 0},
      {kColumnChar, 32, 2, 40},
      {kColumnString, 0, 81, 0},
      {kColumnString, 32, 82, 40},
      {kColumnWideString, 0, 162, 0},
      {kColumnFloat, 32, 9, 40},
      {kColumnDate, 32, 4, 32},  // NULL is the zero date
      {kColumnEnum, 32, 1, 32},
      {kColumnLink, 32, 4, 32},
      {kColumnRecordId, 32, 4, 32},  // never NULL: no null byte
      {kColumnTime, 0, 4, 0},
      {kColumnTime, 32, 5, 40},
      {kColumnGuid, 32, 17, 40},
      {kColumnRelation, 0, 0, 0},
      {kColumnHugeInt, 8, 9, 8},
  };
  for (const Case& c : cases) {
    auto def = CreateColumnDef(c.type, "Col", c.flags);
    ASSERT_NE(def, nullptr) << c.type;
    EXPECT_EQ(def->Type, c.type);
    EXPECT_EQ(def->Name, "Col");
    EXPECT_EQ(def->Size, c.size) << c.type;
    EXPECT_EQ(def->Flags, c.resultFlags) << c.type;
    EXPECT_EQ(def->Offset, 0u);
    EXPECT_EQ(def->OriginKind, 0);
    EXPECT_EQ(def->Calculation, nullptr);
  }
  EXPECT_NE(dynamic_cast<TQlbStringColumnDef*>(CreateColumnDef(kColumnChar, "", 0).get()), nullptr);
  EXPECT_NE(dynamic_cast<TQlbNumberColumnDef*>(CreateColumnDef(kColumnFloat, "", 0).get()), nullptr);
  // The temporary definition lives until the end of the full expression, so reading a member
  // through the cast is valid here. Keeping the pointer for a later statement would not be.
  EXPECT_EQ(dynamic_cast<TQlbNumberColumnDef*>(CreateColumnDef(kColumnFloat, "", 0).get())->Decimals, 2);
  EXPECT_EQ(dynamic_cast<TQlbNumberColumnDef*>(CreateColumnDef(kColumnFloat, "", 0).get())->Digits, 12);
  EXPECT_NE(dynamic_cast<TQlbEnumColumnDef*>(CreateColumnDef(kColumnEnum, "", 0).get()), nullptr);
  EXPECT_NE(dynamic_cast<TQlbRecordIdColumnDef*>(CreateColumnDef(kColumnRecordId, "", 0).get()), nullptr);
  EXPECT_NE(dynamic_cast<TQlbAdlColumnDef*>(CreateColumnDef(kColumnRelation, "", 0).get()), nullptr);
  auto time = CreateColumnDefOfType(kColumnTime);
  ASSERT_NE(dynamic_cast<TQlbTimeColumnDef*>(time.get()), nullptr);
  // The factory leaves the precision at 0 with a 4-byte time, whereas the constructor turns a
  // given 0 into 2 and makes it 2 bytes wide; see TimePrecisionChoosesTheStoredForm.
  EXPECT_EQ(dynamic_cast<TQlbTimeColumnDef*>(time.get())->Precision, 0);
  const auto memo = CreateColumnDefOfType(kColumnMemo);
  const TQlbColumnDef& memoDef = *memo;
  // Comparing typeid demands the base class exactly; a dynamic_cast to it would also succeed for a
  // derived kind.
  EXPECT_EQ(typeid(memoDef), typeid(TQlbColumnDef));
  for (int32_t type : std::initializer_list<int32_t>{kColumnDirect, kColumnHLine, 22, kColumnLinkPart, -1, 1000}) {
    EXPECT_EQ(CreateColumnDef(type, "x", 0), nullptr) << type;
  }
}

TEST(ColumnDefs, StringSizesAndMaximumLengths) {
  struct Case {
    TQlbColumnType type;
    int32_t length;
    uint32_t flags;
    uint16_t size;
    int32_t maxLength;
  };
  // Char ignores the requested length and has one character. Length 0 gives a String of one byte,
  // the form without a length, which still holds one character. Up to 255 the size is 1 + length,
  // above that 2 + length, plus 1 for flag 8: 255 gives 257, but 256 gives 259. Wide text takes 2
  // + 2 * length, so 9 characters with a null byte need 21.
  const Case cases[] = {
      {kColumnChar, 50, 0, 1, 1},          {kColumnChar, 1, 8, 2, 1},
      {kColumnString, 0, 0, 1, 1},         {kColumnString, 1, 0, 2, 1},
      {kColumnString, 255, 8, 257, 255},   {kColumnString, 256, 8, 259, 256},
      {kColumnString, 80, 0, 81, 80},      {kColumnString, 65533, 0, 65535, 65533},
      {kColumnWideString, 9, 8, 21, 9},    {kColumnWideString, 80, 0, 162, 80},
  };
  for (const Case& c : cases) {
    TQlbStringColumnDef def("S", c.length, c.flags, c.type);
    EXPECT_EQ(def.Size, c.size) << c.type << "/" << c.length;
    EXPECT_EQ(def.GetMaxLength(), c.maxLength) << c.type << "/" << c.length;
  }
  // Sizes that the 16-bit size cannot hold are refused.
  for (const Case& c : {Case{kColumnString, 65534, 0, 0, 0}, Case{kColumnString, 65533, 8, 0, 0},
                        Case{kColumnWideString, 32767, 0, 0, 0}, Case{kColumnString, -1, 0, 0, 0}}) {
    // The first three cases come to 65536, one more than the 16-bit size can hold: 2 + 65534, 2 +
    // 65533 + 1 and 2 + 2 * 32767. The fourth has a negative length. The constructor must throw
    // rather than let the size wrap to 0.
    try {
      TQlbStringColumnDef def("Big", c.length, c.flags, c.type);
      ADD_FAILURE() << "accepted " << c.length;
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, 59);
      // The exception carries the column name, so a caller can tell which column was refused.
      EXPECT_EQ(e.Description, u"Big");
    }
  }
}

TEST(ColumnDefs, TimePrecisionChoosesTheStoredForm) {
  struct Case {
    int32_t precision;
    uint32_t flags;
    uint16_t storedPrecision;
    uint16_t size;
  };
  // Precisions 1 and 2 take 2 bytes, 3 and 4 take 4, and flag 8 adds the null byte. Values outside
  // 1 to 4 are replaced by 2 instead of being refused.
  const Case cases[] = {{1, 0, 1, 2}, {2, 8, 2, 3}, {3, 0, 3, 4}, {4, 8, 4, 5},
                        {0, 0, 2, 2}, {5, 0, 2, 2}, {-1, 8, 2, 3}};
  for (const Case& c : cases) {
    TQlbTimeColumnDef def("T", c.precision, c.flags, kColumnTime);
    EXPECT_EQ(def.Precision, c.storedPrecision) << c.precision;
    EXPECT_EQ(def.Size, c.size) << c.precision;
  }
}

TEST(ColumnDefs, SetNullableAddsTheNullByteOnce) {
  auto price = CreateColumnDef(kColumnFloat, "Price", 0);
  price->SetNullable(kNewestLevel);
  EXPECT_TRUE(price->GetNullable());
  EXPECT_TRUE(price->HasNullByte());
  EXPECT_EQ(price->Size, 9);
  // A second call must find the null byte already counted; otherwise the size would grow to 10 and
  // later columns would move.
  price->SetNullable(kNewestLevel);
  EXPECT_EQ(price->Size, 9);
  auto date = CreateColumnDef(kColumnDate, "When", 0);
  date->SetNullable(kNewestLevel);
  EXPECT_TRUE(date->GetNullable());
  EXPECT_FALSE(date->HasNullByte());
  EXPECT_EQ(date->Size, 4);
  auto name = CreateColumnDef(kColumnString, "Name", 0);
  name->SetNullable(3);  // old levels keep text NULL as the empty text
  EXPECT_TRUE(name->GetNullable());
  EXPECT_FALSE(name->HasNullByte());
}

// The least a calculation needs to be attached to a definition. Its text and the answer of IsSql
// are what the tests look at; Evaluate leaves its output alone, and no services are passed.
class FakeCalculation : public TQlbCalculation {
 public:
  FakeCalculation(std::u16string_view text, bool sql) : TQlbCalculation(nullptr, text), sql_(sql) {}
  bool IsSql() override { return sql_; }
  void Prepare(uint16_t) override {}
  void Unprepare() override {}
  void Evaluate(uint16_t, const uint8_t*, TQlbVariant&) override {}

 private:
  bool sql_;
};

class FakeCondition : public TQlbCondition {
 public:
  using TQlbCondition::TQlbCondition;
  bool IsSql() override { return true; }
  // Passes on the same services and text, so the check test can tell a real clone, a new object
  // with equal text, from a shared pointer.
  std::unique_ptr<TQlbCondition> Clone() override { return std::make_unique<FakeCondition>(Services, Text); }
  void Prepare(uint16_t) override {}
  void Unprepare() override {}
  bool Test() override { return true; }
  bool TestFor(uint16_t, const uint8_t*) override { return true; }
};

TEST(ColumnDefs, CalculationModeFollowsFlagsZeroAndTwo) {
  struct Case {
    uint32_t flags;
    bool calculation;
    int mode;
  };
  // Without a calculation the mode is 0, whatever flag 1 says. With one, the outcome depends on
  // the bits worth 1 and 4: bit 1 clear gives mode 1, both set give 2, and 1 without 4 gives 4.
  // The row with flags 3 shows that the bit worth 2 plays no part.
  const Case cases[] = {{1, false, 0}, {0, true, 1}, {4, true, 1}, {5, true, 2}, {1, true, 4}, {3, true, 4}};
  for (const Case& c : cases) {
    TQlbColumnDef def("C", c.flags, kColumnLongInt);
    if (c.calculation) def.SetCalculation(std::make_unique<FakeCalculation>(u"1", false));
    EXPECT_EQ(def.GetCalculationMode(), c.mode) << c.flags;
  }
}

TEST(ColumnDefs, CloneCopiesEveryFieldOfItsKindButNotTheCalculation) {
  // The number fields get distinct values, so a field that Clone forgets or swaps with another
  // shows up below.
  auto link = std::make_unique<TQlbAdlColumnDef>("Customer", "Customers", 64, kColumnLink);
  link->FirstSlot = 3;
  link->SecondSlot = 4;
  link->IndexSlot = 5;
  link->LinkField = 6;
  link->Offset = 120;
  link->OriginKind = 1;
  link->OriginSlot = 7;
  link->OriginColumn = 8;
  link->SetCalculation(std::make_unique<FakeCalculation>(u"x", true));
  auto copy = link->Clone();
  auto* c = dynamic_cast<TQlbAdlColumnDef*>(copy.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name, "Customer");
  EXPECT_EQ(c->LinkedTable, "Customers");
  EXPECT_EQ(c->Type, kColumnLink);
  EXPECT_EQ(c->Size, 4);
  EXPECT_EQ(c->Flags, 64u);
  EXPECT_EQ(c->Offset, 120u);
  EXPECT_EQ(c->FirstSlot, 3);
  EXPECT_EQ(c->SecondSlot, 4);
  EXPECT_EQ(c->IndexSlot, 5);
  EXPECT_EQ(c->LinkField, 6);
  EXPECT_EQ(c->OriginKind, 1);
  EXPECT_EQ(c->OriginSlot, 7);
  EXPECT_EQ(c->OriginColumn, 8);
  // The copy starts without a calculation while the original keeps its own, so code that clones a
  // calculated column has to attach one again.
  EXPECT_EQ(c->Calculation, nullptr);
  EXPECT_NE(link->Calculation, nullptr);

  const std::vector<std::string> values = {"Red", "Green"};
  TQlbEnumColumnDef colour("Colour", values, 0, kColumnEnum);
  auto enumCopy = colour.Clone();
  // Changed after cloning, to show that the copy owns its list of names and does not share it.
  colour.Values.push_back("Blue");
  EXPECT_EQ(dynamic_cast<TQlbEnumColumnDef*>(enumCopy.get())->Values, values);

  TQlbTimeColumnDef t("At", 4, 8, kColumnTime);
  EXPECT_EQ(dynamic_cast<TQlbTimeColumnDef*>(t.Clone().get())->Precision, 4);
  TQlbNumberColumnDef n("Amount", 3, 0, kColumnFloat);
  EXPECT_EQ(dynamic_cast<TQlbNumberColumnDef*>(n.Clone().get())->Decimals, 3);
  TQlbRecordIdColumnDef id("Id", "OrderNo,Line", 0, kColumnRecordId);
  EXPECT_EQ(dynamic_cast<TQlbRecordIdColumnDef*>(id.Clone().get())->DisplayText, "OrderNo,Line");
  TQlbStringColumnDef s("Note", 30, 8, kColumnString);
  auto sCopy = s.Clone();
  EXPECT_NE(dynamic_cast<TQlbStringColumnDef*>(sCopy.get()), nullptr);
  EXPECT_EQ(sCopy->Size, 32);
  TQlbColumnDef plain("Qty", 8, kColumnSmallInt);
  const auto clone = plain.Clone();
  const TQlbColumnDef& cloneDef = *clone;
  // An exact type match: a plain definition clones to the base class, not to one of the derived
  // kinds.
  EXPECT_EQ(typeid(cloneDef), typeid(TQlbColumnDef));
}

TEST(ColumnDefs, EnumValuesAndOrdinals) {
  const std::vector<std::string> values = {"open", "paid", "shipped", std::string(300, 'v')};
  TQlbEnumColumnDef status("Status", values, 0, kColumnEnum);
  EXPECT_EQ(status.Values[3].size(), 255u);
  // Ordinals count from 1, which leaves 0 for "not found" and matches the stored form, where Enum
  // 0 is NULL.
  EXPECT_EQ(status.IndexOfValue("paid"), 2);
  EXPECT_EQ(status.IndexOfValue("Paid"), 0);  // exact
  EXPECT_EQ(status.IndexOfValue("lost"), 0);
  // A one-character text with a low code is taken as the ordinal itself. Code 15 is returned
  // although there are just four names, so a caller must not treat the result as an index without
  // checking it. Code 16 is looked up as a name again and gives 0.
  EXPECT_EQ(status.IndexOfValue(std::string(1, '\x03')), 3);
  EXPECT_EQ(status.IndexOfValue(std::string(1, '\x0F')), 15);  // taken as is, not looked up
  EXPECT_EQ(status.IndexOfValue(std::string(1, '\x10')), 0);
  EXPECT_EQ(status.IndexOfValue(""), 0);
  TQlbEnumColumnDef small("S", std::vector<std::string>{"a", "b"}, 0, kColumnEnum);
  // The separator goes between the names only, and an empty list gives an empty text.
  EXPECT_EQ(small.GetValuesText(','), "a,b");
  EXPECT_EQ(small.GetValuesText('\n'), "a\nb");
  EXPECT_EQ(TQlbEnumColumnDef("E", {}, 0, kColumnEnum).GetValuesText(','), "");
}

TEST(ColumnDefs, CollectionOwnsItsDefinitions) {
  TQlbColumnDefs defs;
  EXPECT_EQ(defs.GetCount(), 0);
  // Add takes over the definition from its unique_ptr. GetItem counts from 0 in order of adding,
  // so "Qty" is item 1.
  defs.Add(CreateColumnDef(kColumnString, "Name", 0));
  defs.Add(CreateColumnDef(kColumnLongInt, "Qty", 0));
  EXPECT_EQ(defs.GetCount(), 2);
  EXPECT_EQ(defs.GetItem(1)->Name, "Qty");
  defs.Clear();
  EXPECT_EQ(defs.GetCount(), 0);
}

// ---- Stream form -----------------------------------------------------------------

Bytes StreamBytes(TvrMemoryStream& s) { return Bytes(s.Memory(), s.Memory() + s.Size()); }

TEST(ColumnDefStream, TimeAndEnumDefinitionsByteByByte) {
  TvrMemoryStream stream;
  // The name is ANSI in memory but is streamed as UTF-16 units, so the code FC becomes FC 00.
  TQlbTimeColumnDef time("T\xFC", 3, 40, kColumnTime);
  time.SaveToStream(stream);
  // The common part is the type word, the name with a 32-bit count of units, the flags and the
  // size; the fields of the kind follow. Size 5 is 4 bytes of time plus the null byte that flag 8
  // within 40 stands for.
  const Bytes timeBytes = {
      0x0D, 0x00,                          // type 13
      0x02, 0x00, 0x00, 0x00, 'T', 0x00, 0xFC, 0x00,  // name: 2 UTF-16 units
      0x28, 0x00, 0x00, 0x00,              // flags 40
      0x05, 0x00,                          // size 5
      0x03, 0x00,                          // precision
  };
  EXPECT_EQ(StreamBytes(stream), timeBytes);

  TvrMemoryStream enumStream;
  TQlbEnumColumnDef colour("C", std::vector<std::string>{"a", "bc"}, 0, kColumnEnum);
  colour.SaveToStream(enumStream);
  // The kind's own part is a 16-bit count of names, then each name in the same counted form as the
  // column name.
  const Bytes enumBytes = {
      0x08, 0x00,                          // type 8
      0x01, 0x00, 0x00, 0x00, 'C', 0x00,   // name
      0x00, 0x00, 0x00, 0x00,              // flags
      0x01, 0x00,                          // size 1
      0x02, 0x00,                          // two names
      0x01, 0x00, 0x00, 0x00, 'a', 0x00,   //
      0x02, 0x00, 0x00, 0x00, 'b', 0x00, 'c', 0x00,
  };
  EXPECT_EQ(StreamBytes(enumStream), enumBytes);

  TvrMemoryStream number;
  TQlbNumberColumnDef amount("", 4, 0, kColumnFloat);
  amount.SaveToStream(number);
  // Digits come before decimals: 0C 00 is the default of 12 digits and 04 00 the four decimals
  // passed in. The empty name takes just its zero count.
  EXPECT_EQ(StreamBytes(number), (Bytes{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0x0C, 0x00, 0x04, 0x00}));
}

// The loader reads the type word, chooses the kind, and lets it read the rest.
std::unique_ptr<TQlbColumnDef> Reload(TQlbColumnDef& def) {
  TvrMemoryStream stream;
  def.SaveToStream(stream);
  // Saving leaves the position at the end, so the stream must be rewound before loading.
  stream.SetPosition(0);
  uint8_t typeBytes[2];
  stream.ReadBuffer(typeBytes, 2);
  // LoadFromStream expects the type word to be consumed already. Letting it start at position 0
  // would shift each field by two bytes.
  auto loaded = CreateColumnDefOfType(TvrMemory::GetWord(typeBytes, 0));
  if (loaded) loaded->LoadFromStream(stream);
  // Checks that the load consumed exactly what was saved; leftover bytes would be taken for the
  // start of the next definition.
  EXPECT_EQ(stream.Position(), stream.Size());
  return loaded;
}

TEST(ColumnDefStream, EveryKindRoundTrips) {
  TQlbStringColumnDef s("Stra\xDF" "e", 40, 40, kColumnString);
  auto s2 = Reload(s);
  EXPECT_EQ(s2->Name, "Stra\xDF" "e");
  EXPECT_EQ(s2->Flags, 40u);
  // 1 length byte, 40 characters and 1 null byte.
  EXPECT_EQ(s2->Size, 42);
  EXPECT_EQ(dynamic_cast<TQlbStringColumnDef*>(s2.get())->GetMaxLength(), 40);

  TQlbTimeColumnDef t("T", 1, 0, kColumnTime);
  auto t2 = Reload(t);
  EXPECT_EQ(dynamic_cast<TQlbTimeColumnDef*>(t2.get())->Precision, 1);
  EXPECT_EQ(t2->Size, 2);

  TQlbNumberColumnDef n("N", 6, 32, kColumnFloat);
  // Set directly to a value other than the default 12, so the check below proves that the digits
  // come from the stream.
  n.Digits = 15;
  auto n2 = Reload(n);
  EXPECT_EQ(dynamic_cast<TQlbNumberColumnDef*>(n2.get())->Decimals, 6);
  EXPECT_EQ(dynamic_cast<TQlbNumberColumnDef*>(n2.get())->Digits, 15);

  TQlbAdlColumnDef r("Tags", "Keywords", 0, kColumnRelation);
  auto r2 = Reload(r);
  EXPECT_EQ(r2->Type, kColumnRelation);
  EXPECT_EQ(dynamic_cast<TQlbAdlColumnDef*>(r2.get())->LinkedTable, "Keywords");

  TQlbRecordIdColumnDef id("Id", "A,B", 0, kColumnRecordId);
  EXPECT_EQ(dynamic_cast<TQlbRecordIdColumnDef*>(Reload(id).get())->DisplayText, "A,B");

  // Contains an empty name and a character beyond ASCII, which test the zero count and the
  // conversion to UTF-16 and back.
  TQlbEnumColumnDef e("E", std::vector<std::string>{"x", "", "z\xE4"}, 0, kColumnEnum);
  EXPECT_EQ(dynamic_cast<TQlbEnumColumnDef*>(Reload(e).get())->Values,
            (std::vector<std::string>{"x", "", "z\xE4"}));

  TQlbColumnDef g("G", 40, kColumnGuid);
  auto g2 = Reload(g);
  EXPECT_EQ(g2->Type, kColumnGuid);
  EXPECT_EQ(g2->Size, 17);
  EXPECT_EQ(g2->Flags, 40u);
}

TEST(ColumnDefStream, LoadedTextsAreCutTo255Characters) {
  TQlbAdlColumnDef link(std::string(300, 'n'), "", 0, kColumnLink);
  // Assigning the member after construction puts 300 characters into the stream, so the cut to 255
  // has to happen while loading.
  link.LinkedTable = std::string(300, 't');  // longer than a definition keeps
  auto loaded = Reload(link);
  EXPECT_EQ(loaded->Name.size(), 255u);
  EXPECT_EQ(dynamic_cast<TQlbAdlColumnDef*>(loaded.get())->LinkedTable.size(), 255u);
}

TEST(ColumnDefStream, TruncatedStreamRaisesReadError) {
  TQlbEnumColumnDef e("Status", std::vector<std::string>{"open", "done"}, 0, kColumnEnum);
  TvrMemoryStream stream;
  e.SaveToStream(stream);
  const Bytes whole = StreamBytes(stream);
  // Starts at 2 because LoadFromStream does not read the type word, and stays below the full size
  // so that data is missing in each pass. The saved form is 50 bytes long, so steps of 3 give 16
  // cuts, spread over the name, flags, size and value names.
  for (size_t cut = 2; cut < whole.size(); cut += 3) {
    TvrMemoryStream part;
    part.WriteBuffer(whole.data() + 2, static_cast<int32_t>(cut - 2));
    part.SetPosition(0);
    TQlbEnumColumnDef target("", {}, 0, kColumnEnum);
    EXPECT_THROW(target.LoadFromStream(part), EReadError) << cut;
  }
}

// ---- Values that fit -----------------------------------------------------------------

TEST(ColumnFit, ValuesFitByTypeRangeAndLength) {
  auto def = [](int32_t type, uint32_t flags) { return CreateColumnDef(type, "c", flags); };
  // Built directly because the range check needs the value names, which the factory does not take.
  // The short strings below are built directly for their length of 3.
  auto enumDef = std::make_unique<TQlbEnumColumnDef>("e", std::vector<std::string>{"a", "b", "c"}, 0, kColumnEnum);
  auto nullableEnum =
      std::make_unique<TQlbEnumColumnDef>("e", std::vector<std::string>{"a", "b", "c"}, 32, kColumnEnum);
  auto shortString = std::make_unique<TQlbStringColumnDef>("s", 3, 0, kColumnString);
  auto shortWide = std::make_unique<TQlbStringColumnDef>("w", 3, 0, kColumnWideString);
  struct Case {
    // Does not own the definition; the unique_ptr variables in this test must outlive the table.
    const TQlbColumnDef* column;
    TQlbVariant value;
    bool fits;
  };
  auto longInt = def(kColumnLongInt, 0);
  auto nullableLongInt = def(kColumnLongInt, 32);
  auto charCol = def(kColumnChar, 0);
  auto smallInt = def(kColumnSmallInt, 0);
  auto byteCol = def(kColumnByte, 0);
  auto boolCol = def(kColumnBoolean, 0);
  auto recordId = def(kColumnRecordId, 0);
  auto link = def(kColumnLink, 0);
  auto nullableLink = def(kColumnLink, 32);
  auto floatCol = def(kColumnFloat, 0);
  auto dateCol = def(kColumnDate, 0);
  auto timeCol = def(kColumnTime, 0);
  auto stampCol = def(kColumnTimeStamp, 0);
  auto memo = def(kColumnMemo, 0);
  auto huge = def(kColumnHugeInt, 0);
  auto guid = def(kColumnGuid, 0);
  auto nullableGuid = def(kColumnGuid, 32);
  auto relation = def(kColumnRelation, 0);
  auto wideMemo = def(kColumnWideMemo, 0);
  // Fitting is stricter than writing: a Float refuses an integer here, although WriteColumnValue
  // converts it, and a Boolean must not exceed 1. Enum takes 1 to 3 for three names, and 0 only
  // when nullable, as Link does. RecordId starts at 1. Text is measured in characters, and a
  // String also refuses characters outside the ANSI code page: € passes, Ω does not. An empty or
  // all-zero Guid counts as missing and does not fit a column that is not nullable.
  const Case cases[] = {
      {longInt.get(), Null(), false},
      {nullableLongInt.get(), Null(), true},
      {charCol.get(), Str(u"a"), true},
      {charCol.get(), Str(u""), true},
      {charCol.get(), Str(u"ab"), false},
      {charCol.get(), Int(1), false},
      {shortString.get(), Str(u"abc"), true},
      {shortString.get(), Str(u"abcd"), false},
      {shortString.get(), Str(u"€ä"), true},
      {shortString.get(), Str(u"Ω"), false},  // not in the ANSI code page
      {shortWide.get(), Str(u"ΩΩΩ"), true},
      {shortWide.get(), Str(u"ΩΩΩΩ"), false},
      {smallInt.get(), Int(-32768), true},
      {smallInt.get(), Int(32768), false},
      {smallInt.get(), Real(1), false},
      {byteCol.get(), Int(255), true},
      {byteCol.get(), Int(-1), false},
      {boolCol.get(), Int(1), true},
      {boolCol.get(), Int(2), false},
      {longInt.get(), Int(INT32_MIN), true},
      {longInt.get(), Int(int64_t{INT32_MAX} + 1), false},
      {recordId.get(), Int(1), true},
      {recordId.get(), Int(0), false},
      {enumDef.get(), Int(3), true},
      {enumDef.get(), Int(4), false},
      {enumDef.get(), Int(0), false},
      {nullableEnum.get(), Int(0), true},
      {link.get(), Int(INT32_MAX), true},
      {link.get(), Int(0), false},
      {nullableLink.get(), Int(0), true},
      {link.get(), Int(-1), false},
      {floatCol.get(), Real(2.5), true},
      {floatCol.get(), Int(2), false},
      {dateCol.get(), Day(739252), true},
      {dateCol.get(), Int(739252), false},
      {timeCol.get(), Ticks(5), true},
      {stampCol.get(), Stamp(1, 1), true},
      {stampCol.get(), Day(1), false},
      {memo.get(), Int(9), true},
      {huge.get(), Int(INT64_MIN), true},
      {guid.get(), Str(kGuidText), true},
      {guid.get(), Str(u"{00000000-0000-0000-0000-000000000000}"), false},
      {guid.get(), Str(u""), false},
      {nullableGuid.get(), Str(u""), true},
      {guid.get(), Str(u"{0011}"), false},
      {relation.get(), Int(0), false},
      {wideMemo.get(), Int(0), false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The index goes into the message because several cases share a type, which alone would not
    // identify the row.
    EXPECT_EQ(ValueFitsColumn(*c.column, c.value), c.fits) << "case " << i << " type " << c.column->Type;
    ++i;
  }
}

// ---- Column information -----------------------------------------------------------------

TEST(ColumnInfo, ReportsTypeLengthAndExtraText) {
  TQlbColumnInfo info;
  auto charCol = CreateColumnDef(kColumnChar, "Initial", 32);
  charCol->Offset = 7;
  MakeColumnInfo(3, *charCol, 5, info);
  EXPECT_EQ(info.ColumnNumber, 3);
  EXPECT_STREQ(info.Name, "Initial");
  // A Char column is reported as a string of length 1, so the Char type does not appear in the
  // column information.
  EXPECT_EQ(info.Type, kColumnString);
  EXPECT_EQ(info.Length, 1);
  // The factory has added the null byte, so flags 32 became 40 and the size is 2.
  EXPECT_EQ(info.Flags, 40);
  EXPECT_EQ(info.RecordOffset, 7);
  EXPECT_EQ(info.Size, 2);
  EXPECT_STREQ(info.CalculationText, "");

  struct Case {
    std::unique_ptr<TQlbColumnDef> column;
    uint16_t type;
    // What the length means depends on the type: characters for text, decimals for Float,
    // precision for Time. A time column straight from the factory therefore reports 0.
    int32_t length;
    // The display text of a RecordId, the value names joined by commas for an Enum, the linked
    // table for Link and Relation.
    const char* extra;
  };
  // Filled by push_back because the unique_ptr member makes a case movable but not copyable, and
  // an initializer list would have to copy it.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<TQlbStringColumnDef>("S", 30, 8, kColumnString), kColumnString, 30, ""});
  cases.push_back({std::make_unique<TQlbStringColumnDef>("W", 9, 8, kColumnWideString), kColumnWideString, 9, ""});
  cases.push_back({std::make_unique<TQlbNumberColumnDef>("F", 4, 0, kColumnFloat), kColumnFloat, 4, ""});
  cases.push_back({std::make_unique<TQlbTimeColumnDef>("T", 3, 0, kColumnTime), kColumnTime, 3, ""});
  cases.push_back({CreateColumnDef(kColumnTime, "T0", 0), kColumnTime, 0, ""});
  cases.push_back(
      {std::make_unique<TQlbRecordIdColumnDef>("Id", "No,Line", 0, kColumnRecordId), kColumnRecordId, 1, "No,Line"});
  cases.push_back({std::make_unique<TQlbEnumColumnDef>("E", std::vector<std::string>{"a", "b"}, 0, kColumnEnum),
                   kColumnEnum, 0, "a,b"});
  cases.push_back({std::make_unique<TQlbAdlColumnDef>("L", "Customers", 0, kColumnLink), kColumnLink, 0, "Customers"});
  cases.push_back(
      {std::make_unique<TQlbAdlColumnDef>("R", "Keywords", 0, kColumnRelation), kColumnRelation, 0, "Keywords"});
  cases.push_back({CreateColumnDef(kColumnHugeInt, "H", 0), kColumnHugeInt, 0, ""});
  for (Case& c : cases) {
    // The same info is reused from case to case, so old text must be replaced: the HugeInt case
    // expects an empty extra text right after "Keywords".
    MakeColumnInfo(1, *c.column, 5, info);
    EXPECT_EQ(info.Type, c.type) << c.column->Name;
    EXPECT_EQ(info.Length, c.length) << c.column->Name;
    EXPECT_STREQ(info.ExtraText, c.extra) << c.column->Name;
  }
}

TEST(ColumnInfo, CalculationTextShowsTheEngineLanguageMarkFromLevelFive) {
  TQlbColumnInfo info;
  TQlbColumnDef total("Total", 1, kColumnFloat);
  total.SetCalculation(std::make_unique<FakeCalculation>(u"Qty * Price", false));
  MakeColumnInfo(1, total, 5, info);
  // The @ marks a calculation whose IsSql is false. At level 4 the text is reported without the
  // mark, and an SQL calculation has none at level 5 either.
  EXPECT_STREQ(info.CalculationText, "@Qty * Price");
  MakeColumnInfo(1, total, 4, info);
  EXPECT_STREQ(info.CalculationText, "Qty * Price");
  total.SetCalculation(std::make_unique<FakeCalculation>(u"Qty * Price", true));
  MakeColumnInfo(1, total, 5, info);
  EXPECT_STREQ(info.CalculationText, "Qty * Price");
  total.SetCalculation(std::make_unique<FakeCalculation>(std::u16string(300, u'x'), false));
  MakeColumnInfo(1, total, 5, info);
  // The mark counts towards the limit of 255 characters, which leaves 254 for the text itself.
  EXPECT_EQ(std::string(info.CalculationText), "@" + std::string(254, 'x'));
}

TEST(ColumnInfo, CutsTextsAndClearsTheRangeFlagAfterCopyingIt) {
  // The flags add up to 266. The 100 names joined by commas would make 399 characters, and the
  // column name has 50, so both texts have to be cut.
  TQlbEnumColumnDef e(std::string(50, 'N'), std::vector<std::string>(100, "abc"), 2 | 8 | 256, kColumnEnum);
  TQlbColumnInfo info;
  // Fills the structure with a non-zero byte, so a missing terminator or a field that is not set
  // cannot pass by chance. The cast tells the compiler that overwriting the whole structure is
  // intended.
  std::memset(static_cast<void*>(&info), 0x7F, sizeof info);
  MakeColumnInfo(2, e, 5, info);
  EXPECT_EQ(std::string(info.Name), std::string(40, 'N'));
  EXPECT_EQ(info.Flags, 10);  // the low 8 bits, bit 1 included
  // MakeColumnInfo changes the definition it is given: the bit worth 2 is gone and 264 is left. A
  // second call would therefore report flags 8, not 10.
  EXPECT_EQ(e.Flags, 8u | 256u);
  EXPECT_EQ(std::string(info.ExtraText).size(), 255u);
  EXPECT_EQ(info.ExtraText[255], 0);
  EXPECT_EQ(info.CalculationText[0], 0);
}

// ---- Check constraints -------------------------------------------------------------

TEST(CheckDef, CloneClonesTheCondition) {
  TQlbCheckDef check("PositiveQty", std::make_unique<FakeCondition>(nullptr, u"Qty > 0"));
  auto copy = check.Clone();
  auto* c = dynamic_cast<TQlbCheckDef*>(copy.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name(), "PositiveQty");
  ASSERT_NE(c->Condition, nullptr);
  // A different pointer shows that the two checks do not share a condition, so either can be
  // destroyed without touching the other.
  EXPECT_NE(c->Condition.get(), check.Condition.get());
  EXPECT_EQ(c->Condition->Text, u"Qty > 0");
  TQlbCheckDef empty("E", nullptr);
  // Cloning must allow for a check that has no condition and pass the null on instead of calling
  // Clone through it.
  EXPECT_EQ(dynamic_cast<TQlbCheckDef*>(empty.Clone().get())->Condition, nullptr);
  TQlbNamedDefs list;
  list.Add(check.Clone());
  // The lookup ignores case, unlike IndexOfValue for enum names, and counts from 0, so 0 means
  // found here.
  EXPECT_EQ(list.IndexOfName("positiveqty"), 0);
}

}  // namespace
}  // namespace qlb
