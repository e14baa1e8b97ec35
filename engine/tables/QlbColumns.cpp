/*
 * Stores typed values in raw record buffers, reads them back, and defines the columns that
 * describe where they lie. A column takes `width` bytes at an offset, and when it has a null byte
 * that is the last of them. The typed read and write functions hold the byte layouts;
 * ReadColumnValue and WriteColumnValue pick one by column type and convert to and from
 * TQlbVariant, while ValueFitsColumn tests a value more strictly without writing. The definition
 * classes work out a column's size, clone themselves and pass through streams in a fixed field
 * order. The table level selects the character set and the float format, so a record must be read
 * with the level it was written with.
 */
#include "tables/QlbColumns.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbMessages.h"
#include "foundation/vrUtils.h"

namespace qlb {

namespace {

// Limit that CutText puts on names, linked tables, display texts and enum values. Character data
// inside records has its own limits, set by the column width.
constexpr size_t kMaxShortText = 255;
// The one-character form of a string column and the short form's limit.
constexpr uint32_t kShortFormLimit = 256;

// Value bytes of a column of `width` bytes.
uint32_t ValueWidth(uint16_t width, bool hasNullByte) {
  // The null byte is counted in `width`, so a nullable 8-byte number has width 9 and gives 8 here.
  // The width > 0 test keeps a column of no bytes from wrapping round to a huge unsigned count.
  return hasNullByte && width > 0 ? width - 1u : width;
}

// Nonzero in the last byte means a value is there. A column without a null byte is present as far
// as this test goes, so types that use 0 as their null must check that themselves.
bool IsPresent(const uint8_t* record, uint32_t offset, uint16_t width, bool hasNullByte) {
  return !(hasNullByte && width > 0) || record[offset + width - 1u] != 0;
}

// The counterpart of IsPresent: 1 for a value, 0 for null. It touches nothing when the column has
// no null byte, in which case a null survives just as the zero or empty value the writer stored.
void MarkNull(uint8_t* record, uint32_t offset, uint16_t width, bool hasNullByte, bool isNull) {
  if (hasNullByte && width > 0) record[offset + width - 1u] = isNull ? 0 : 1;
}

std::string CutText(std::string_view text) { return std::string(text.substr(0, kMaxShortText)); }

// Where the characters of a string column's value lie and how many there are
// (a stored length beyond the form's maximum is read as the maximum, so a
// damaged record never reads past its column).
size_t LocateText(const uint8_t* value, uint32_t n, const uint8_t*& chars) {
  chars = value;
  if (n == 0) return 0;
  // A single value byte has no room for a length, so the byte is the character itself and zero
  // stands for empty text.
  if (n == 1) return value[0] != 0 ? 1 : 0;
  if (n <= kShortFormLimit) {
    chars = value + 1;
    // With n = 81 the first byte is the length and at most 80 characters follow. At n = 256 the
    // limit is 255, the largest count one byte can hold, which is why wider columns switch to a
    // two-byte length.
    return std::min<size_t>(value[0], n - 1);
  }
  chars = value + 2;
  return std::min<size_t>(TvrMemory::GetWord(value, 0), n - 2);
}

// Writes `length` characters given by charAt(i) in the form that n selects,
// cut to the form's maximum, and zero-fills the rest of the value bytes.
template <class CharAt>
void PutText(uint8_t* value, uint32_t n, size_t length, CharAt charAt) {
  // Clearing all value bytes first means no characters of an earlier, longer text stay behind the
  // new one. It also leaves 0, the empty text, in the one-character form when length is 0.
  std::memset(value, 0, n);
  if (n == 0) return;
  if (n == 1) {
    if (length > 0) value[0] = static_cast<uint8_t>(charAt(0));
    return;
  }
  size_t start;
  size_t count;
  if (n <= kShortFormLimit) {
    count = std::min<size_t>(length, n - 1);
    value[0] = static_cast<uint8_t>(count);
    start = 1;
  } else {
    count = std::min<size_t>(length, n - 2);
    TvrMemory::PutWord(value, 0, static_cast<uint16_t>(count));
    start = 2;
  }
  for (size_t i = 0; i < count; ++i) value[start + i] = static_cast<uint8_t>(charAt(i));
}

// PutText for text stored as it is, copied in one step: every append writes
// a record's texts through it.
void PutPlainText(uint8_t* value, uint32_t n, std::string_view text) {
  // The layout here must stay byte for byte the same as in PutText, because WriteColumnString
  // picks one or the other by level and LocateText reads both.
  if (n == 0) return;
  if (n == 1) {
    value[0] = text.empty() ? 0 : static_cast<uint8_t>(text[0]);
    return;
  }
  size_t start;
  size_t count;
  if (n <= kShortFormLimit) {
    count = std::min<size_t>(text.size(), n - 1);
    value[0] = static_cast<uint8_t>(count);
    start = 1;
  } else {
    count = std::min<size_t>(text.size(), n - 2);
    TvrMemory::PutWord(value, 0, static_cast<uint16_t>(count));
    start = 2;
  }
  if (count > 0) std::memcpy(value + start, text.data(), count);
  // Only the tail is cleared, since the length and the characters have just been written. The
  // count never goes below zero because `count` was limited to n - start.
  std::memset(value + start + count, 0, n - start - count);
}

// The registry text straight into a value's text (no intermediate string).
void SetGuidValue(TQlbVariant& value, const TGuid& guid) {
  // Builds the form {8-4-4-4-12}: 32 hex digits, 4 hyphens and 2 braces make the 38 characters
  // reserved below. Each `out[at++]` relies on that size, so a change to the format must change
  // the resize too.
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  QlbVarClear(value);
  value.Tag = etString;
  std::u16string& out = value.Text;
  out.resize(38);
  size_t at = 0;
  auto hex = [&out, &at](uint32_t v, int digits) {
    // Takes the highest four bits first: for v = 0x1A and 2 digits it shifts by 4 to give '1',
    // then by 0 to give 'A'. Leading zeros are kept, so each group has a fixed length.
    for (int i = digits - 1; i >= 0; --i) out[at++] = kHex[(v >> (4 * i)) & 15];
  };
  out[at++] = u'{';
  // The first three groups are read as little-endian numbers, so the bytes 78 56 34 12 show as
  // 12345678. The last eight bytes are printed in the order they are stored.
  hex(TvrMemory::GetUInt32(guid.Bytes.data(), 0), 8);
  out[at++] = u'-';
  hex(TvrMemory::GetWord(guid.Bytes.data(), 4), 4);
  out[at++] = u'-';
  hex(TvrMemory::GetWord(guid.Bytes.data(), 6), 4);
  out[at++] = u'-';
  hex(guid.Bytes[8], 2);
  hex(guid.Bytes[9], 2);
  out[at++] = u'-';
  for (size_t i = 10; i < 16; ++i) hex(guid.Bytes[i], 2);
  out[at++] = u'}';
}

// Guid is left out on purpose of comparison: it travels as etString in a variant, but
// ColumnTypesCompatible matches it with Guid alone.
bool IsTextType(int32_t type) {
  return type == kColumnChar || type == kColumnString || type == kColumnMemo || type == kColumnWideString ||
         type == kColumnWideMemo;
}

// Boolean, link part and direct columns are not in this group, although ColumnTypeToEasyType gives
// etInteger for them as well.
bool IsWholeNumberType(int32_t type) {
  return type == kColumnSmallInt || type == kColumnByte || type == kColumnEnum || type == kColumnRecordId ||
         type == kColumnLink || type == kColumnLongInt || type == kColumnHugeInt;
}

bool InRange(int64_t v, int64_t low, int64_t high) { return v >= low && v <= high; }

// Stream helpers: little-endian through the memory codecs.
void WriteU16(TvrStream& stream, uint16_t v) {
  uint8_t bytes[2];
  TvrMemory::PutWord(bytes, 0, v);
  stream.WriteBuffer(bytes, 2);
}
void WriteU32(TvrStream& stream, uint32_t v) {
  uint8_t bytes[4];
  TvrMemory::PutUInt32(bytes, 0, v);
  stream.WriteBuffer(bytes, 4);
}
uint16_t ReadU16(TvrStream& stream) {
  uint8_t bytes[2];
  stream.ReadBuffer(bytes, 2);
  return TvrMemory::GetWord(bytes, 0);
}
uint32_t ReadU32(TvrStream& stream) {
  uint8_t bytes[4];
  stream.ReadBuffer(bytes, 4);
  return TvrMemory::GetUInt32(bytes, 0);
}
// Text is written at its full length, but ReadText cuts it to 255 characters. A longer name
// therefore comes back shortened, while the stream position stays right because the whole string
// was read first.
void WriteText(TvrStream& stream, std::string_view text) { WriteWideString32(stream, AnsiToWide(text)); }
std::string ReadText(TvrStream& stream) { return CutText(WideToAnsi(ReadWideString32(stream))); }

// Copies at most `capacity - 1` characters and the terminating zero.
void CopyZeroTerminated(char* destination, size_t capacity, std::string_view text) {
  // `capacity` must be at least 1, or the subtraction would wrap round. Filling the rest with
  // zeros supplies the terminator and leaves no old bytes in the fixed-size array.
  const size_t count = std::min(text.size(), capacity - 1);
  std::memcpy(destination, text.data(), count);
  std::memset(destination + count, 0, capacity - count);
}

}  // namespace

// ---------------------------------------------------------------------------
// Types

const char* const kColumnTypeNames[kColumnTypeNameCount] = {
    "NULL",     "Char",     "string",  "SmallInt", "Float",     "Byte",       "Boolean",  "Date",
    "Memo",     "Enum",     "RecordId", "Link",    "Blob",      "Relation",   "Time",     "<Direct>",
    "<HLine>",  "LongInt",  "TimeStamp", "WideString", "WideMemo", "HugeInt", "Guid"};

// Codes start at -1, so the index is shifted by one: -1 gives "NULL" and 0 gives "Char". A new
// type code needs its name at the matching place in the table.
std::string_view ColumnTypeName(int32_t type) {
  if (type < -1 || type + 1 >= kColumnTypeNameCount) return {};
  return kColumnTypeNames[type + 1];
}

// Width of the value alone; the definition constructor adds the null byte itself. Types that keep
// nothing in the record by default, such as Relation, and unknown codes give 0. String columns
// normally replace the 512 with a size worked out from their length.
uint16_t DefaultColumnWidth(int32_t type, int32_t level) {
  switch (type) {
    case kColumnChar:
    case kColumnByte:
    case kColumnBoolean:
    case kColumnEnum:
      return 1;
    case kColumnString:
    case kColumnWideString:
      return 512;
    case kColumnSmallInt:
      return 2;
    case kColumnFloat:
      return LevelStoresReal48(level) ? 6 : 8;
    case kColumnDate:
    case kColumnMemo:
    case kColumnRecordId:
    case kColumnLink:
    case kColumnBlob:
    case kColumnTime:
    case kColumnLongInt:
    case kColumnWideMemo:
      return 4;
    case kColumnTimeStamp:
    case kColumnHugeInt:
      return 8;
    case kColumnGuid:
      return 16;
    default:
      return 0;
  }
}

// A record id is never null at any level. Levels without nullable text also refuse null for Char,
// String and WideString, where a null could not be told from empty text.
bool TypeAllowsNull(int32_t type, int32_t level) {
  if (type == kColumnRecordId) return false;
  if (!LevelHasNullableText(level)) {
    return type != kColumnChar && type != kColumnString && type != kColumnWideString;
  }
  return true;
}

// Tells whether a nullable column of this type spends an extra byte on its null state. Date, enum
// and link do without one because their readers take a stored 0 as null, and a Relation has no
// value bytes by default. The other types follow TypeAllowsNull, so the answer can change with the
// level.
bool TypeNeedsNullByte(int32_t type, int32_t level) {
  switch (type) {
    case kColumnDate:
    case kColumnMemo:
    case kColumnEnum:
    case kColumnLink:
    case kColumnBlob:
    case kColumnRelation:
    case kColumnWideMemo:
      return false;
    default:
      return TypeAllowsNull(type, level);
  }
}

// Turns a column size in bytes into the number of characters it can hold, the reverse of the sum
// in TQlbStringColumnDef. A string of size 82 with a null byte has n = 81 and holds 80 characters;
// n = 258 holds 256. A wide string of 162 bytes holds 80, as one 16-bit unit goes to the length.
// Types that are not short text give 0.
int32_t MaxTextLength(int32_t type, int32_t size, bool hasNullByte) {
  const int32_t n = std::max(0, hasNullByte ? size - 1 : size);
  switch (type) {
    case kColumnChar:
      return 1;
    case kColumnString:
      if (n <= 1) return n;  // one-character form
      return n <= static_cast<int32_t>(kShortFormLimit) ? n - 1 : n - 2;
    case kColumnWideString:
      return n < 2 ? 0 : n / 2 - 1;
    default:
      return 0;
  }
}

// Memo and blob answer with the kind of their content, not of their record bytes: WriteColumnValue
// stores a 32-bit number for both.
TEasyType ColumnTypeToEasyType(int32_t type) {
  switch (type) {
    case kColumnChar:
    case kColumnString:
    case kColumnMemo:
    case kColumnWideString:
    case kColumnWideMemo:
    case kColumnGuid:
      return etString;
    case kColumnSmallInt:
    case kColumnByte:
    case kColumnBoolean:
    case kColumnEnum:
    case kColumnRecordId:
    case kColumnLink:
    case kColumnDirect:
    case kColumnLongInt:
    case kColumnHugeInt:
    case kColumnLinkPart:
      return etInteger;
    case kColumnFloat:
      return etReal;
    case kColumnDate:
      return etDate;
    case kColumnTime:
      return etTime;
    case kColumnTimeStamp:
      return etDateTime;
    case kColumnBlob:
      return etBytes;
    case 65535:
      return etNothing;
    default:
      return etEmpty;
  }
}

// The order of the arguments matters: a Float `a` accepts a whole-number `b` other than an enum,
// but a whole-number `a` does not accept a Float `b`. Relation, direct, line and link part columns
// match nothing, not even their own type.
bool ColumnTypesCompatible(int32_t a, int32_t b) {
  if (IsTextType(a)) return IsTextType(b);
  if (IsWholeNumberType(a)) return IsWholeNumberType(b);
  switch (a) {
    case kColumnFloat:
      return b == kColumnFloat || (IsWholeNumberType(b) && b != kColumnEnum);
    case kColumnBoolean:
    case kColumnDate:
    case kColumnBlob:
    case kColumnTime:
    case kColumnTimeStamp:
    case kColumnGuid:
      return a == b;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Readers and writers

bool ReadColumnChar(const uint8_t* record, uint32_t offset, uint16_t width, char& value, int32_t level,
                    bool hasNullByte) {
  // The result is zeroed before the tests, so a caller that ignores a false return still sees a
  // defined value. The other typed readers do the same.
  value = 0;
  if (ValueWidth(width, hasNullByte) < 1 || !IsPresent(record, offset, width, hasNullByte)) return false;
  value = static_cast<char>(record[offset]);
  if (LevelStoresOemText(level)) value = OemToAnsiChar(value);
  return true;
}

// A column too narrow for its type is left as it is and no failure is reported, a rule the other
// writers share. A null stores the zero character and then clears the null byte.
void WriteColumnChar(uint8_t* record, uint32_t offset, uint16_t width, char value, bool isNull, int32_t level,
                     bool hasNullByte) {
  if (ValueWidth(width, hasNullByte) < 1) return;
  if (isNull) value = 0;
  record[offset] = static_cast<uint8_t>(LevelStoresOemText(level) ? AnsiToOemChar(value) : value);
  MarkNull(record, offset, width, hasNullByte, isNull);
}

// Returns false just for null. Empty text is a present value, and so is a column with no value
// bytes, for which LocateText reports length 0.
bool ReadColumnString(const uint8_t* record, uint32_t offset, uint16_t width, std::string& value,
                      int32_t level, bool hasNullByte) {
  value.clear();
  if (!IsPresent(record, offset, width, hasNullByte)) return false;
  const uint8_t* chars;
  const size_t length = LocateText(record + offset, ValueWidth(width, hasNullByte), chars);
  value.assign(reinterpret_cast<const char*>(chars), length);
  // The conversion works in place because it maps one byte to one byte, so the length already read
  // stays valid.
  if (LevelStoresOemText(level)) {
    for (char& c : value) c = OemToAnsiChar(c);
  }
  return true;
}

void WriteColumnString(uint8_t* record, uint32_t offset, uint16_t width, std::string_view value, bool isNull,
                       int32_t level, bool hasNullByte) {
  const uint32_t n = ValueWidth(width, hasNullByte);
  // Length 0 for null makes both branches below store empty text without looking at the characters
  // of `value`.
  const size_t length = isNull ? 0 : value.size();
  if (LevelStoresOemText(level)) {
    // Text that needs converting goes through PutText one character at a time; otherwise the bytes
    // can be copied in one block. Characters beyond the column's maximum are cut off without an
    // error.
    PutText(record + offset, n, length, [value](size_t i) { return AnsiToOemChar(value[i]); });
  } else {
    PutPlainText(record + offset, n, value.substr(0, length));
  }
  MarkNull(record, offset, width, hasNullByte, isNull);
}

bool ReadColumnFloat(const uint8_t* record, uint32_t offset, uint16_t width, double& value, int32_t level,
                     bool hasNullByte) {
  value = 0;
  const uint32_t n = ValueWidth(width, hasNullByte);
  // The level, not the width, chooses the format: six bytes for the older Real48, eight for a
  // double. A 6-byte column read at a level that stores doubles is therefore reported as null.
  const bool old = LevelStoresReal48(level);
  if (n < (old ? 6u : 8u) || !IsPresent(record, offset, width, hasNullByte)) return false;
  value = old ? static_cast<double>(TvrMemory::GetReal48(record, offset)) : TvrMemory::GetDouble(record, offset);
  return true;
}

// False means that the number has no Real48 form, and the record is then unchanged. A column that
// is too narrow returns true although nothing is written, so true does not prove that the value
// was stored.
bool WriteColumnFloat(uint8_t* record, uint32_t offset, uint16_t width, double value, bool isNull,
                      int32_t level, bool hasNullByte) {
  const uint32_t n = ValueWidth(width, hasNullByte);
  if (LevelStoresReal48(level)) {
    if (n < 6) return true;
    // Starts zeroed, so a null skips the conversion and stores zeros in place of the value.
    TReal48 real{};
    if (!isNull && !DoubleToReal48(value, real)) return false;
    TvrMemory::PutReal48(record, offset, real);
  } else {
    if (n < 8) return true;
    TvrMemory::PutDouble(record, offset, isNull ? 0.0 : value);
  }
  MarkNull(record, offset, width, hasNullByte, isNull);
  return true;
}

bool ReadColumnGuid(const uint8_t* record, uint32_t offset, uint16_t width, TGuid& value, int32_t,
                    bool hasNullByte) {
  value = TGuid{};
  if (ValueWidth(width, hasNullByte) < 16 || !IsPresent(record, offset, width, hasNullByte)) return false;
  value = TvrMemory::GetGuid(record, offset);
  return true;
}

void WriteColumnGuid(uint8_t* record, uint32_t offset, uint16_t width, const TGuid& value, bool isNull,
                     int32_t, bool hasNullByte) {
  if (ValueWidth(width, hasNullByte) < 16) return;
  TvrMemory::PutGuid(record, offset, isNull ? TGuid{} : value);
  MarkNull(record, offset, width, hasNullByte, isNull);
}

bool ReadColumnSmallInt(const uint8_t* record, uint32_t offset, uint16_t width, int16_t& value, int32_t,
                        bool hasNullByte) {
  value = 0;
  if (ValueWidth(width, hasNullByte) < 2 || !IsPresent(record, offset, width, hasNullByte)) return false;
  // The word comes back unsigned, and the cast restores the sign: 0xFFFF reads as -1.
  value = static_cast<int16_t>(TvrMemory::GetWord(record, offset));
  return true;
}

void WriteColumnSmallInt(uint8_t* record, uint32_t offset, uint16_t width, int16_t value, bool isNull, int32_t,
                         bool hasNullByte) {
  if (ValueWidth(width, hasNullByte) < 2) return;
  TvrMemory::PutWord(record, offset, static_cast<uint16_t>(isNull ? 0 : value));
  MarkNull(record, offset, width, hasNullByte, isNull);
}

// Shared by ReadColumnValue for record ids, long integers, link parts and packed dates. The
// unnamed level parameter is not used; it keeps the readers' signatures alike.
bool ReadColumnInteger(const uint8_t* record, uint32_t offset, uint16_t width, int32_t& value, int32_t,
                       bool hasNullByte) {
  value = 0;
  if (ValueWidth(width, hasNullByte) < 4 || !IsPresent(record, offset, width, hasNullByte)) return false;
  value = TvrMemory::GetInteger(record, offset);
  return true;
}

void WriteColumnInteger(uint8_t* record, uint32_t offset, uint16_t width, int32_t value, bool isNull, int32_t,
                        bool hasNullByte) {
  if (ValueWidth(width, hasNullByte) < 4) return;
  TvrMemory::PutInteger(record, offset, isNull ? 0 : value);
  MarkNull(record, offset, width, hasNullByte, isNull);
}

bool ReadColumnInt64(const uint8_t* record, uint32_t offset, uint16_t width, int64_t& value, int32_t,
                     bool hasNullByte) {
  value = 0;
  if (ValueWidth(width, hasNullByte) < 8 || !IsPresent(record, offset, width, hasNullByte)) return false;
  value = TvrMemory::GetInt64(record, offset);
  return true;
}

void WriteColumnInt64(uint8_t* record, uint32_t offset, uint16_t width, int64_t value, bool isNull, int32_t,
                      bool hasNullByte) {
  if (ValueWidth(width, hasNullByte) < 8) return;
  TvrMemory::PutInt64(record, offset, isNull ? 0 : value);
  MarkNull(record, offset, width, hasNullByte, isNull);
}

// A link has no null byte, so the full width is tested and not ValueWidth. With `nullable` set, 0
// is reported as null; without it, 0 is returned as an ordinary value.
bool ReadColumnLink(const uint8_t* record, uint32_t offset, uint16_t width, int32_t& value, int32_t,
                    bool nullable) {
  value = 0;
  if (width < 4) return false;
  value = TvrMemory::GetInteger(record, offset);
  return !(nullable && value == 0);
}

// Writes 0 for null, the value that ReadColumnLink takes as no link. There is no null byte to
// mark.
void WriteColumnLink(uint8_t* record, uint32_t offset, uint16_t width, int32_t value, bool isNull, int32_t) {
  if (width < 4) return;
  TvrMemory::PutInteger(record, offset, isNull ? 0 : value);
}

bool ReadColumnTime(const uint8_t* record, uint32_t offset, uint16_t width, int64_t& ticks, int32_t,
                    bool hasNullByte) {
  ticks = 0;
  const uint32_t n = ValueWidth(width, hasNullByte);
  if (n < 2 || !IsPresent(record, offset, width, hasNullByte)) return false;
  // The value width tells the unit: 8 bytes hold ticks, 4 to 7 hold milliseconds in a 32-bit
  // number, 2 or 3 hold minutes in a 16-bit one. WriteColumnTime must test the same limits in the
  // same order.
  if (n >= 8) {
    ticks = TvrMemory::GetInt64(record, offset);
  } else if (n >= 4) {
    ticks = static_cast<int64_t>(TvrMemory::GetInteger(record, offset)) * kTicksPerMs;
  } else {
    // A stored 90 becomes 90 * 60,000 = 5,400,000 milliseconds, or one and a half hours, and then
    // ticks. The 16-bit cast keeps negative values negative.
    ticks = static_cast<int64_t>(static_cast<int16_t>(TvrMemory::GetWord(record, offset))) * kTicksPerMs * 60'000;
  }
  return true;
}

bool WriteColumnTime(uint8_t* record, uint32_t offset, uint16_t width, int64_t ticks, bool isNull, int32_t,
                     bool hasNullByte) {
  const uint32_t n = ValueWidth(width, hasNullByte);
  if (n < 2) return true;
  if (isNull) ticks = 0;
  if (n >= 8) {
    TvrMemory::PutInt64(record, offset, ticks);
  } else if (n >= 4) {
    // The division drops what the unit cannot hold, so 90 minutes and 30 seconds are kept as 90 in
    // the two-byte form. The range check comes before any write, so a false return leaves the
    // record and its null byte as they were.
    const int64_t ms = ticks / kTicksPerMs;
    if (!InRange(ms, INT32_MIN, INT32_MAX)) return false;
    TvrMemory::PutInteger(record, offset, static_cast<int32_t>(ms));
  } else {
    const int64_t minutes = ticks / kTicksPerMs / 60'000;
    if (!InRange(minutes, INT16_MIN, INT16_MAX)) return false;
    TvrMemory::PutWord(record, offset, static_cast<uint16_t>(static_cast<int16_t>(minutes)));
  }
  MarkNull(record, offset, width, hasNullByte, isNull);
  return true;
}

// Two 32-bit numbers lie side by side, the date first and the time four bytes on, which makes up
// the required 8 bytes.
bool ReadColumnTimeStamp(const uint8_t* record, uint32_t offset, uint16_t width, TQlbTimeStamp& value, int32_t,
                         bool hasNullByte) {
  value = TQlbTimeStamp{};
  if (ValueWidth(width, hasNullByte) < 8 || !IsPresent(record, offset, width, hasNullByte)) return false;
  value.Date = TvrMemory::GetInteger(record, offset);
  value.Time = TvrMemory::GetInteger(record, offset + 4);
  // Without a null byte, a stamp with both halves 0 counts as null. With one, the null byte has
  // already decided, and an all-zero stamp is returned as a value.
  return hasNullByte || value.Date != 0 || value.Time != 0;
}

void WriteColumnTimeStamp(uint8_t* record, uint32_t offset, uint16_t width, const TQlbTimeStamp& value,
                          bool isNull, int32_t, bool hasNullByte) {
  if (ValueWidth(width, hasNullByte) < 8) return;
  TvrMemory::PutInteger(record, offset, isNull ? 0 : value.Date);
  TvrMemory::PutInteger(record, offset + 4, isNull ? 0 : value.Time);
  MarkNull(record, offset, width, hasNullByte, isNull);
}

bool ReadColumnByte(const uint8_t* record, uint32_t offset, uint16_t width, uint8_t& value, int32_t,
                    bool hasNullByte) {
  value = 0;
  if (ValueWidth(width, hasNullByte) < 1 || !IsPresent(record, offset, width, hasNullByte)) return false;
  value = record[offset];
  return true;
}

void WriteColumnByte(uint8_t* record, uint32_t offset, uint16_t width, uint8_t value, bool isNull, int32_t,
                     bool hasNullByte) {
  if (ValueWidth(width, hasNullByte) < 1) return;
  record[offset] = isNull ? 0 : value;
  MarkNull(record, offset, width, hasNullByte, isNull);
}

// Enum codes count from 1, so a stored 0 means no value, whether or not the column also has a null
// byte.
bool ReadColumnEnum(const uint8_t* record, uint32_t offset, uint16_t width, uint8_t& value, int32_t level,
                    bool hasNullByte) {
  return ReadColumnByte(record, offset, width, value, level, hasNullByte) && value != 0;
}

bool ReadColumnWideString(const uint8_t* record, uint32_t offset, uint16_t width, std::u16string& value, int32_t,
                          bool hasNullByte) {
  value.clear();
  const uint32_t n = ValueWidth(width, hasNullByte);
  if (n < 2 || !IsPresent(record, offset, width, hasNullByte)) return false;
  // The stored count is limited to what the column can hold, so a wrong count cannot lead past its
  // end. For n = 162 that is (162 - 2) / 2 = 80 characters, the same figure MaxTextLength gives.
  const size_t count = std::min<size_t>(TvrMemory::GetWord(record, offset), (n - 2) / 2);
  value.resize(count);
  for (size_t i = 0; i < count; ++i) value[i] = static_cast<char16_t>(TvrMemory::GetWord(record, offset + 2 + 2 * i));
  return true;
}

// Stores a 16-bit count followed by 16-bit units, with the unused units zeroed. Longer text is cut
// by units to the column's capacity, and a null is stored as count 0.
void WriteColumnWideString(uint8_t* record, uint32_t offset, uint16_t width, std::u16string_view value,
                           bool isNull, int32_t, bool hasNullByte) {
  const uint32_t n = ValueWidth(width, hasNullByte);
  if (n < 2) return;
  std::memset(record + offset, 0, n);
  const size_t count = isNull ? 0 : std::min<size_t>(value.size(), (n - 2) / 2);
  TvrMemory::PutWord(record, offset, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) TvrMemory::PutWord(record, offset + 2 + 2 * i, value[i]);
  MarkNull(record, offset, width, hasNullByte, isNull);
}

// ---------------------------------------------------------------------------
// Values

void ReadColumnValue(const uint8_t* record, int32_t type, uint32_t offset, TQlbVariant& value, int32_t level,
                     bool hasNullByte, uint16_t width) {
  // A case that gets its value returns directly; a `break` means null and leads to QlbVarSetNull
  // after the switch. A new case must keep to this, or a value it has just set would be replaced
  // by null.
  switch (type) {
    case kColumnChar: {
      char c;
      if (!ReadColumnChar(record, offset, width, c, level, hasNullByte)) break;
      QlbVarClear(value);
      value.Tag = etString;
      // A zero character leaves the text empty but the tag etString, so it is told apart from
      // null, which took the `break` above.
      if (c != 0) value.Text.assign(1, AnsiCharToWide(static_cast<unsigned char>(c)));
      return;
    }
    case kColumnString: {
      if (!IsPresent(record, offset, width, hasNullByte)) break;
      const uint8_t* chars;
      // Decodes straight from the record into the variant's wide text, without the narrow string
      // that ReadColumnString would need. LocateText supplies the same length limits for both.
      const size_t length = LocateText(record + offset, ValueWidth(width, hasNullByte), chars);
      QlbVarClear(value);
      value.Tag = etString;
      value.Text.resize(length);
      const bool old = LevelStoresOemText(level);
      for (size_t i = 0; i < length; ++i) {
        // At levels with OEM text a byte goes first to ANSI and then to wide, as AnsiCharToWide
        // expects an ANSI code. The unsigned cast keeps bytes above 127 from turning negative.
        const char c = old ? OemToAnsiChar(static_cast<char>(chars[i])) : static_cast<char>(chars[i]);
        value.Text[i] = AnsiCharToWide(static_cast<unsigned char>(c));
      }
      return;
    }
    case kColumnWideString: {
      QlbVarClear(value);
      // The variant is cleared first because its own Text is the target. The tag is set only after
      // success; on failure the code after the switch turns the variant into null.
      if (!ReadColumnWideString(record, offset, width, value.Text, level, hasNullByte)) break;
      value.Tag = etString;
      return;
    }
    case kColumnSmallInt: {
      int16_t v;
      if (!ReadColumnSmallInt(record, offset, width, v, level, hasNullByte)) break;
      QlbVarSetInteger(value, false, v);
      return;
    }
    case kColumnByte:
    case kColumnBoolean: {
      uint8_t v;
      if (!ReadColumnByte(record, offset, width, v, level, hasNullByte)) break;
      QlbVarSetInteger(value, false, v);
      return;
    }
    case kColumnEnum: {
      uint8_t v;
      if (!ReadColumnEnum(record, offset, width, v, level, hasNullByte)) break;
      QlbVarSetInteger(value, false, v);
      return;
    }
    case kColumnRecordId:
    case kColumnLongInt:
    case kColumnLinkPart: {
      int32_t v;
      if (!ReadColumnInteger(record, offset, width, v, level, hasNullByte)) break;
      QlbVarSetInteger(value, false, v);
      return;
    }
    case kColumnLink: {
      int32_t v;
      if (!ReadColumnLink(record, offset, width, v, level, true)) break;  // 0 is no link
      QlbVarSetInteger(value, false, v);
      return;
    }
    case kColumnHugeInt: {
      int64_t v;
      if (!ReadColumnInt64(record, offset, width, v, level, hasNullByte)) break;
      QlbVarSetInteger(value, false, v);
      return;
    }
    case kColumnFloat: {
      double v;
      if (!ReadColumnFloat(record, offset, width, v, level, hasNullByte)) break;
      // The variant keeps a real as its raw 64 bits, so bit_cast passes the exact pattern on,
      // where a plain conversion would round to a whole number.
      QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(v));
      return;
    }
    case kColumnDate: {
      int32_t packed;
      // Dates are stored packed, and a packed 0 is the null date. It has to be caught here, before
      // PackedToDayNumber would treat it as a real day.
      if (!ReadColumnInteger(record, offset, width, packed, level, hasNullByte) || packed == 0) break;
      QlbVarSetDate(value, PackedToDayNumber(packed));
      return;
    }
    case kColumnTime: {
      int64_t ticks;
      if (!ReadColumnTime(record, offset, width, ticks, level, hasNullByte)) break;
      QlbVarSetTime(value, ticks);
      return;
    }
    case kColumnTimeStamp: {
      TQlbTimeStamp stamp;
      // A stamp with date 0 becomes null here even if its time is set, a stricter rule than that
      // of ReadColumnTimeStamp, which accepts it.
      if (!ReadColumnTimeStamp(record, offset, width, stamp, level, hasNullByte) || stamp.Date == 0) break;
      QlbVarSetDateTime(value, stamp);
      return;
    }
    case kColumnGuid: {
      TGuid guid;
      if (!ReadColumnGuid(record, offset, width, guid, level, hasNullByte)) break;
      SetGuidValue(value, guid);
      return;
    }
    case kColumnRelation:
      // A relation takes nothing from the record; the variant is simply set to 0.
      QlbVarSetInteger(value, false, 0);
      return;
    default:  // Memo, Blob, WideMemo, 14, 15 and unknown codes
      // `value` keeps what it held before the call. A caller that reads memo or blob columns must
      // not take it for a result of this record.
      return;
  }
  QlbVarSetNull(value);
}

// Returns 0 or a negated message code. On an error the record has not been changed, since each
// range or format check comes before its write. The tag is examined just for null and for a lone
// date or time, so the caller must pass a value whose kind already matches the column;
// ValueFitsColumn makes that test.
TQlbResult WriteColumnValue(uint8_t* record, int32_t type, uint32_t offset, const TQlbVariant& value,
                            int32_t level, bool hasNullByte, uint16_t width) {
  const bool isNull = value.Tag == etNothing;
  // 0 for null lets a null pass the range checks below, and the writer then stores its own null
  // form because `isNull` is passed along.
  const int64_t whole = isNull ? 0 : value.PayloadInt64();
  switch (type) {
    case kColumnChar: {
      // For Char, empty text is written as null. A String column, in contrast, keeps the two apart
      // when it has a null byte.
      const bool empty = isNull || value.Text.empty();
      WriteColumnChar(record, offset, width, empty ? '\0' : WideCharToAnsi(value.Text[0]), empty, level,
                      hasNullByte);
      return 0;
    }
    case kColumnString: {
      const uint32_t n = ValueWidth(width, hasNullByte);
      const std::u16string& text = value.Text;
      const size_t length = isNull ? 0 : text.size();
      if (LevelStoresOemText(level)) {
        // Two steps, because AnsiToOemChar takes an ANSI character: wide to ANSI, then ANSI to
        // OEM. This reverses the order used in ReadColumnValue.
        PutText(record + offset, n, length, [&text](size_t i) { return AnsiToOemChar(WideCharToAnsi(text[i])); });
      } else {
        PutText(record + offset, n, length, [&text](size_t i) { return WideCharToAnsi(text[i]); });
      }
      MarkNull(record, offset, width, hasNullByte, isNull);
      return 0;
    }
    case kColumnSmallInt:
      if (!InRange(whole, INT16_MIN, INT16_MAX)) return -kMsgValueOutOfRange;
      WriteColumnSmallInt(record, offset, width, static_cast<int16_t>(whole), isNull, level, hasNullByte);
      return 0;
    case kColumnByte:
    case kColumnBoolean:
    case kColumnEnum:
      // Checks just what fits in a byte. The narrower limits, 0 to 1 for Boolean and the number of
      // values for an enum, are left to ValueFitsColumn.
      if (!InRange(whole, 0, UINT8_MAX)) return -kMsgValueOutOfRange;
      WriteColumnByte(record, offset, width, static_cast<uint8_t>(whole), isNull, level, hasNullByte);
      return 0;
    case kColumnMemo:
    case kColumnRecordId:
    case kColumnBlob:
    case kColumnLongInt:
    case kColumnLinkPart:
      // Memo and blob columns hold a 32-bit number in the record, so they share the path of the
      // long integer. ReadColumnValue does not read them back.
      if (!InRange(whole, INT32_MIN, INT32_MAX)) return -kMsgValueOutOfRange;
      WriteColumnInteger(record, offset, width, static_cast<int32_t>(whole), isNull, level, hasNullByte);
      return 0;
    case kColumnLink:
      if (!InRange(whole, INT32_MIN, INT32_MAX)) return -kMsgValueOutOfRange;
      WriteColumnLink(record, offset, width, static_cast<int32_t>(whole), isNull, level);
      return 0;
    case kColumnHugeInt:
      WriteColumnInt64(record, offset, width, whole, isNull, level, hasNullByte);
      return 0;
    case kColumnFloat:
      return WriteColumnFloat(record, offset, width, QlbVarAsFloat(value), isNull, level, hasNullByte)
                 ? 0
                 : -kMsgValueOutOfRange;
    case kColumnDate:
      if (!InRange(whole, INT32_MIN, INT32_MAX)) return -kMsgValueOutOfRange;
      // For a null the packed date computed from day 0 is not used: WriteColumnInteger stores 0,
      // which reads back as null.
      WriteColumnInteger(record, offset, width, DayNumberToPacked(static_cast<int32_t>(whole)), isNull, level,
                         hasNullByte);
      return 0;
    case kColumnTime:
      return WriteColumnTime(record, offset, width, whole, isNull, level, hasNullByte) ? 0 : -kMsgValueOutOfRange;
    case kColumnTimeStamp: {
      // A date or a time alone is taken as a stamp of that date or time.
      TQlbTimeStamp stamp{static_cast<int32_t>(value.Word), value.PayloadLow32()};
      if (value.Tag == etDate || value.Tag == etTime) stamp = QlbVarToTimeStamp(value);
      WriteColumnTimeStamp(record, offset, width, stamp, isNull, level, hasNullByte);
      return 0;
    }
    case kColumnWideString:
      WriteColumnWideString(record, offset, width, value.Text, isNull, level, hasNullByte);
      return 0;
    case kColumnGuid: {
      TGuid guid;
      // A null skips the parsing, and WriteColumnGuid then stores zeros. Text that is not a GUID
      // is refused before the record is touched.
      if (!isNull && !TextToGuid(value.Text, guid)) return -kMsgValueOutOfRange;
      WriteColumnGuid(record, offset, width, guid, isNull, level, hasNullByte);
      return 0;
    }
    default:  // Relation, WideMemo, 14, 15 and unknown codes
      return 0;
  }
}

// Stricter than WriteColumnValue: the tag must match the type, and text that would be cut on
// writing is refused. A whole number does not pass for a Float column although
// ColumnTypesCompatible allows the pair, so it has to be converted first.
bool ValueFitsColumn(const TQlbColumnDef& column, const TQlbVariant& value) {
  if (value.Tag == etNothing) return column.GetNullable();
  const bool isInteger = value.Tag == etInteger;
  const int64_t whole = value.PayloadInt64();
  switch (column.Type) {
    case kColumnChar:
      return value.Tag == etString && value.Text.size() <= 1;
    case kColumnString: {
      if (value.Tag != etString) return false;
      if (value.Text.size() > static_cast<size_t>(MaxTextLength(column.Type, column.Size, column.HasNullByte()))) {
        return false;
      }
      return std::all_of(value.Text.begin(), value.Text.end(), [](char16_t c) {
        // Accepts a character if it survives the way to ANSI and back unchanged, so text that
        // would be altered by storing it in a narrow column is refused.
        return AnsiCharToWide(static_cast<unsigned char>(WideCharToAnsi(c))) == c;
      });
    }
    case kColumnWideString:
      return value.Tag == etString &&
             value.Text.size() <= static_cast<size_t>(MaxTextLength(column.Type, column.Size, column.HasNullByte()));
    case kColumnSmallInt:
      return isInteger && InRange(whole, INT16_MIN, INT16_MAX);
    case kColumnByte:
      return isInteger && InRange(whole, 0, UINT8_MAX);
    case kColumnBoolean:
      return isInteger && InRange(whole, 0, 1);
    case kColumnLongInt:
      return isInteger && InRange(whole, INT32_MIN, INT32_MAX);
    case kColumnRecordId:
      // Record ids start at 1; 0 and negative numbers are refused.
      return isInteger && InRange(whole, 1, INT32_MAX);
    case kColumnEnum: {
      if (!isInteger) return false;
      // 0 is the enum's null, so it is judged by nullability and not by the list of values.
      if (whole == 0) return column.GetNullable();
      const auto* enumColumn = dynamic_cast<const TQlbEnumColumnDef*>(&column);
      // With three values the codes 1 to 3 fit. If the definition is not an enum class the count
      // is 0, the range 1 to 0 is empty, and no code fits.
      const int64_t count = enumColumn != nullptr ? static_cast<int64_t>(enumColumn->Values.size()) : 0;
      return InRange(whole, 1, count);
    }
    case kColumnLink:
      if (!isInteger) return false;
      // As with the enum, 0 stands for null; real links are positive 32-bit numbers.
      return whole == 0 ? column.GetNullable() : InRange(whole, 1, INT32_MAX);
    case kColumnFloat:
      return value.Tag == etReal;
    case kColumnDate:
      return value.Tag == etDate;
    case kColumnTime:
      return value.Tag == etTime;
    case kColumnTimeStamp:
      return value.Tag == etDateTime;
    case kColumnMemo:
    case kColumnBlob:
    case kColumnHugeInt:
      // Only the kind is checked here. For memo and blob the 32-bit limit is enforced later, by
      // WriteColumnValue.
      return isInteger;
    case kColumnGuid: {
      if (value.Tag != etString) return false;
      if (value.Text.empty()) return column.GetNullable();
      TGuid guid;
      // An all-zero GUID is refused even though it parses.
      return TextToGuid(value.Text, guid) && guid != TGuid{};
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Column definitions

TQlbColumnDef::TQlbColumnDef(std::string_view name, uint32_t flags, TQlbColumnType type)
    : Name(name),
      Type(type),
      Size(static_cast<uint16_t>(DefaultColumnWidth(type, kNewestLevel) + ((flags & kColumnFlagNullByte) ? 1 : 0))),
      Flags(flags) {}

// Each field is listed by hand, so a new one must be added here or clones will lack it.
// Calculation is not carried over: code that clones a column and needs its calculation has to set
// it on the copy.
TQlbColumnDef::TQlbColumnDef(const TQlbColumnDef& other)
    : Name(other.Name),
      Type(other.Type),
      Size(other.Size),
      Flags(other.Flags),
      Offset(other.Offset),
      OriginKind(other.OriginKind),
      OriginSlot(other.OriginSlot),
      OriginColumn(other.OriginColumn) {}

// Overridden in each derived class so that a clone keeps its full type. The dynamic_casts in
// ValueFitsColumn and MakeColumnInfo depend on that; a base copy of an enum column would have no
// values.
std::unique_ptr<TQlbColumnDef> TQlbColumnDef::Clone() const {
  return std::unique_ptr<TQlbColumnDef>(new TQlbColumnDef(*this));
}

// The type is written first, but LoadFromStream starts at the name. The loading code must
// therefore read the type itself, which also tells it which class to create. Offset, origin and
// calculation are not saved.
void TQlbColumnDef::SaveBase(TvrStream& stream) const {
  WriteU16(stream, Type);
  WriteText(stream, Name);
  WriteU32(stream, Flags);
  WriteU16(stream, Size);
}

void TQlbColumnDef::SaveToStream(TvrStream& stream) const { SaveBase(stream); }

// Reads in the order of SaveBase, without the type. Derived classes call this first and then read
// their own fields.
void TQlbColumnDef::LoadFromStream(TvrStream& stream) {
  Name = ReadText(stream);
  Flags = ReadU32(stream);
  Size = ReadU16(stream);
}

// 0 means no calculation, whatever the flags say. With one, 1 is returned when the calculated flag
// is missing; otherwise the mode flag selects 2 or 4.
int TQlbColumnDef::GetCalculationMode() const {
  if (!Calculation) return 0;
  if ((Flags & kColumnFlagCalculated) == 0) return 1;
  return (Flags & kColumnFlagCalcMode) != 0 ? 2 : 4;
}

// May be called repeatedly, as the null byte is added once at most: a string of size 81 grows to
// 82 and then stays. The limit on Size prevents a wrap to 0. Offset is not adjusted, so a layout
// worked out earlier no longer matches once Size has grown.
void TQlbColumnDef::SetNullable(int32_t level) {
  Flags |= kColumnFlagNullable;
  if (TypeNeedsNullByte(Type, level) && !HasNullByte() && Size < UINT16_MAX) {
    Flags |= kColumnFlagNullByte;
    ++Size;
  }
}

TQlbStringColumnDef::TQlbStringColumnDef(std::string_view name, int32_t length, uint32_t flags,
                                         TQlbColumnType type)
    : TQlbColumnDef(name, flags, type) {
  // Worked out in 64 bits so that a very large `length` cannot overflow before the limit is
  // checked.
  int64_t size;
  if (type == kColumnChar) {
    size = 1;
  } else if (type == kColumnWideString) {
    size = (static_cast<int64_t>(length) + 1) * 2;
  } else {
    // Adds the length prefix that PutText will write: 80 characters need 81 bytes, 255 need 256,
    // and 256 need 258 because the length then takes two bytes. The limit must agree with the one
    // in LocateText.
    size = length < static_cast<int32_t>(kShortFormLimit) ? static_cast<int64_t>(length) + 1
                                                          : static_cast<int64_t>(length) + 2;
  }
  if (flags & kColumnFlagNullByte) ++size;
  // Size is a 16-bit field, so anything over 65,535 bytes is raised as an error, null byte
  // included, before the cast could shorten it. A negative length is refused even for Char, which
  // otherwise ignores it.
  if (length < 0 || size > UINT16_MAX) RaiseEngineError(kMsgRecordTooLarge, AnsiToWide(name));
  Size = static_cast<uint16_t>(size);
}

std::unique_ptr<TQlbColumnDef> TQlbStringColumnDef::Clone() const {
  return std::unique_ptr<TQlbColumnDef>(new TQlbStringColumnDef(*this));
}

TQlbTimeColumnDef::TQlbTimeColumnDef(std::string_view name, int32_t precision, uint32_t flags,
                                     TQlbColumnType type)
    : TQlbColumnDef(name, flags, type) {
  // Anything outside 1 to 4 falls back to 2. Precisions 1 and 2 take two bytes, 3 and 4 take four,
  // which are the widths at which WriteColumnTime stores minutes and milliseconds.
  if (precision < 1 || precision > 4) precision = 2;
  Precision = static_cast<uint16_t>(precision);
  Size = static_cast<uint16_t>((precision <= 2 ? 2 : 4) + ((flags & kColumnFlagNullByte) ? 1 : 0));
}

std::unique_ptr<TQlbColumnDef> TQlbTimeColumnDef::Clone() const {
  return std::unique_ptr<TQlbColumnDef>(new TQlbTimeColumnDef(*this));
}

void TQlbTimeColumnDef::SaveToStream(TvrStream& stream) const {
  SaveBase(stream);
  WriteU16(stream, Precision);
}

void TQlbTimeColumnDef::LoadFromStream(TvrStream& stream) {
  TQlbColumnDef::LoadFromStream(stream);
  // Precision is taken as stored and Size is not worked out again from it; the size read by the
  // base class stays in force.
  Precision = ReadU16(stream);
}

TQlbNumberColumnDef::TQlbNumberColumnDef(std::string_view name, uint16_t decimals, uint32_t flags,
                                         TQlbColumnType type)
    : TQlbColumnDef(name, flags, type), Decimals(decimals) {}

std::unique_ptr<TQlbColumnDef> TQlbNumberColumnDef::Clone() const {
  return std::unique_ptr<TQlbColumnDef>(new TQlbNumberColumnDef(*this));
}

// Own fields follow the base fields, and LoadFromStream must read them in the same order: digits,
// then decimals.
void TQlbNumberColumnDef::SaveToStream(TvrStream& stream) const {
  SaveBase(stream);
  WriteU16(stream, Digits);
  WriteU16(stream, Decimals);
}

void TQlbNumberColumnDef::LoadFromStream(TvrStream& stream) {
  TQlbColumnDef::LoadFromStream(stream);
  Digits = ReadU16(stream);
  Decimals = ReadU16(stream);
}

TQlbAdlColumnDef::TQlbAdlColumnDef(std::string_view name, std::string_view linkedTable, uint32_t flags,
                                   TQlbColumnType type)
    : TQlbColumnDef(name, flags, type), LinkedTable(CutText(linkedTable)) {}

std::unique_ptr<TQlbColumnDef> TQlbAdlColumnDef::Clone() const {
  return std::unique_ptr<TQlbColumnDef>(new TQlbAdlColumnDef(*this));
}

void TQlbAdlColumnDef::SaveToStream(TvrStream& stream) const {
  SaveBase(stream);
  WriteText(stream, LinkedTable);
}

void TQlbAdlColumnDef::LoadFromStream(TvrStream& stream) {
  TQlbColumnDef::LoadFromStream(stream);
  LinkedTable = ReadText(stream);
}

TQlbRecordIdColumnDef::TQlbRecordIdColumnDef(std::string_view name, std::string_view text, uint32_t flags,
                                             TQlbColumnType type)
    : TQlbColumnDef(name, flags, type), DisplayText(CutText(text)) {}

std::unique_ptr<TQlbColumnDef> TQlbRecordIdColumnDef::Clone() const {
  return std::unique_ptr<TQlbColumnDef>(new TQlbRecordIdColumnDef(*this));
}

void TQlbRecordIdColumnDef::SaveToStream(TvrStream& stream) const {
  SaveBase(stream);
  WriteText(stream, DisplayText);
}

void TQlbRecordIdColumnDef::LoadFromStream(TvrStream& stream) {
  TQlbColumnDef::LoadFromStream(stream);
  DisplayText = ReadText(stream);
}

TQlbEnumColumnDef::TQlbEnumColumnDef(std::string_view name, std::span<const std::string> values, uint32_t flags,
                                     TQlbColumnType type)
    : TQlbColumnDef(name, flags, type) {
  Values.reserve(values.size());
  for (const std::string& v : values) Values.push_back(CutText(v));
}

std::unique_ptr<TQlbColumnDef> TQlbEnumColumnDef::Clone() const {
  return std::unique_ptr<TQlbColumnDef>(new TQlbEnumColumnDef(*this));
}

void TQlbEnumColumnDef::SaveToStream(TvrStream& stream) const {
  SaveBase(stream);
  // The count is stored in 16 bits, so values beyond 65,535 are not written. The loop uses the
  // same limited count, so the number announced always matches the texts that follow.
  const size_t count = std::min<size_t>(Values.size(), UINT16_MAX);
  WriteU16(stream, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) WriteText(stream, Values[i]);
}

void TQlbEnumColumnDef::LoadFromStream(TvrStream& stream) {
  TQlbColumnDef::LoadFromStream(stream);
  const uint16_t count = ReadU16(stream);
  // The values are gathered in a local list and moved in at the end, so if a read throws halfway,
  // the old list is still whole. The base fields have already been replaced by then.
  std::vector<std::string> values;
  for (uint16_t i = 0; i < count; ++i) values.push_back(ReadText(stream));
  Values = std::move(values);
}

// Joins the values without quoting them, so a value that contains the separator cannot be told
// apart from two values.
std::string TQlbEnumColumnDef::GetValuesText(char separator) const {
  std::string text;
  for (size_t i = 0; i < Values.size(); ++i) {
    if (i > 0) text += separator;
    text += Values[i];
  }
  return text;
}

int32_t TQlbEnumColumnDef::IndexOfValue(std::string_view text) const {
  if (text.size() == 1) {
    const auto code = static_cast<unsigned char>(text[0]);
    // A single character with code 1 to 15 is taken as the index itself, so "\x03" gives 3. It is
    // not compared with the number of values, so the caller must check the range.
    if (code >= 1 && code <= 15) return code;
  }
  for (size_t i = 0; i < Values.size(); ++i) {
    // The comparison is exact, including case, and the first of equal values wins. Results count
    // from 1, which leaves 0 free for not found, the same code that means null in the record.
    if (Values[i] == text) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

// Makes a definition with default settings, of the class that fits the type. Codes out of range
// and the direct and line types give nullptr, which the caller must check for.
std::unique_ptr<TQlbColumnDef> CreateColumnDef(int32_t type, std::string_view name, uint32_t flags) {
  if (type < 0 || type > kLastColumnType || type == kColumnDirect || type == kColumnHLine) return nullptr;
  const auto code = static_cast<TQlbColumnType>(type);
  // Has to come before the construction, because the constructors add the null byte to Size from
  // this flag. A nullable string of the default 80 characters then takes 82 bytes: length, text
  // and null byte.
  if ((flags & kColumnFlagNullable) != 0 && TypeNeedsNullByte(type, kNewestLevel)) flags |= kColumnFlagNullByte;
  switch (code) {
    case kColumnChar:
      return std::make_unique<TQlbStringColumnDef>(name, 1, flags, code);
    case kColumnString:
    case kColumnWideString:
      return std::make_unique<TQlbStringColumnDef>(name, 80, flags, code);
    case kColumnFloat:
      return std::make_unique<TQlbNumberColumnDef>(name, 2, flags, code);
    case kColumnEnum:
      // The list starts empty, so ValueFitsColumn accepts no code but 0 until values are filled
      // in, and 0 just when the column is nullable.
      return std::make_unique<TQlbEnumColumnDef>(name, std::span<const std::string>{}, flags, code);
    case kColumnRecordId:
      return std::make_unique<TQlbRecordIdColumnDef>(name, "", flags, code);
    case kColumnTime: {
      // Milliseconds, with the precision left open (0): the data file turns it
      // into the default precision of the table's level.
      auto time = std::make_unique<TQlbTimeColumnDef>(name, 3, flags, code);
      // Set after construction, as the constructor would turn 0 into 2 and choose the two-byte
      // size. Passing 3 first gives the four-byte size, which stays.
      time->Precision = 0;
      return time;
    }
    case kColumnLink:
    case kColumnRelation:
      return std::make_unique<TQlbAdlColumnDef>(name, "", flags, code);
    default:
      return std::make_unique<TQlbColumnDef>(name, flags, code);
  }
}

// ---------------------------------------------------------------------------
// Check constraints

std::unique_ptr<TQlbNamedDef> TQlbCheckDef::Clone() const {
  // The condition is cloned and not shared, so changing the copy leaves the original check alone.
  // A check without a condition gives a copy without one.
  return std::make_unique<TQlbCheckDef>(Name(), Condition ? Condition->Clone() : nullptr);
}

// ---------------------------------------------------------------------------
// Column information

void MakeColumnInfo(uint16_t columnNumber, TQlbColumnDef& column, int32_t level, TQlbColumnInfo& info) {
  // Starts from an empty record, so fields that do not apply to this type hold their defaults and
  // nothing from an earlier use of `info`.
  info = TQlbColumnInfo{};
  info.ColumnNumber = columnNumber;
  CopyZeroTerminated(info.Name, sizeof info.Name, column.Name);
  // Just the low eight flag bits fit in the description; higher ones are dropped.
  info.Flags = static_cast<uint8_t>(column.Flags);
  // This call changes the column: the range flag is cleared after `info` has taken its copy of the
  // flags. The order matters, and a second call for the same column works from the cleared flag.
  column.Flags &= ~kColumnFlagRange;

  if (column.Calculation) {
    std::string text = WideToAnsi(column.Calculation->Text);
    // At levels that mark engine code, a calculation not written in SQL gets a leading '@'. It is
    // inserted before the copy, so the mark takes one character of the fixed text field and the
    // end of a long text may be cut.
    if (LevelMarksEngineCode(level) && !column.Calculation->IsSql()) text.insert(text.begin(), '@');
    CopyZeroTerminated(info.CalculationText, sizeof info.CalculationText, text);
  }

  info.Type = column.Type;
  switch (column.Type) {
    case kColumnChar:
      // Char is reported as a string of length 1, so readers of the description see one text type;
      // the column itself keeps its own.
      info.Type = kColumnString;
      info.Length = 1;
      break;
    case kColumnString:
    case kColumnWideString:
      // Length is in characters while Size, set at the end, is in bytes with the null byte: a
      // nullable string of 80 has Length 80 and Size 82. For Float the field carries the decimals,
      // for Time the precision.
      info.Length = MaxTextLength(column.Type, column.Size, column.HasNullByte());
      break;
    case kColumnFloat:
      if (const auto* number = dynamic_cast<const TQlbNumberColumnDef*>(&column)) info.Length = number->Decimals;
      break;
    case kColumnTime:
      if (const auto* time = dynamic_cast<const TQlbTimeColumnDef*>(&column)) info.Length = time->Precision;
      break;
    case kColumnRecordId:
      info.Length = 1;
      if (const auto* id = dynamic_cast<const TQlbRecordIdColumnDef*>(&column)) {
        CopyZeroTerminated(info.ExtraText, sizeof info.ExtraText, id->DisplayText);
      }
      break;
    case kColumnEnum:
      if (const auto* e = dynamic_cast<const TQlbEnumColumnDef*>(&column)) {
        // The values are joined with commas and cut to the size of ExtraText, so a long list may
        // end in the middle of a value.
        CopyZeroTerminated(info.ExtraText, sizeof info.ExtraText, e->GetValuesText(','));
      }
      break;
    case kColumnLink:
    case kColumnRelation:
      if (const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&column)) {
        CopyZeroTerminated(info.ExtraText, sizeof info.ExtraText, link->LinkedTable);
      }
      break;
    default:
      break;
  }
  // The description keeps the offset in 16 bits, so the column must already have been given its
  // place in the record, and that place must lie below 65,536.
  info.RecordOffset = static_cast<uint16_t>(column.Offset);
  info.Size = column.Size;
}

}  // namespace qlb
