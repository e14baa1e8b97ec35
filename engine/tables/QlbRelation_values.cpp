// Record values of a relation: typed access by column number, the two
// dispatchers between a column and a caller's buffer in a value kind, storing
// a TQlbVariant with conversion, text forms, RecordIds, memo and blob block
// numbers, and the resolution of Link and Relation columns.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbServices.h"
#include "foundation/vrUtils.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

constexpr int32_t kNoonMs = 43'200'000;
constexpr size_t kRelationItemLength = 60;
constexpr int16_t kRelationPairIndexSlot = 3;

// A double rounded half to even into [low, high]; false for a value outside
// (or not a number), so that no out-of-range conversion ever happens.
bool RoundToRange(double value, int64_t low, int64_t high, int64_t& out) {
  if (!std::isfinite(value)) return false;
  const double rounded = std::nearbyint(value);
  // 2^63 is exactly representable; every double below it converts safely.
  if (rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) return false;
  const auto whole = static_cast<int64_t>(rounded);
  if (whole < low || whole > high) return false;
  out = whole;
  return true;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// A whole-number text: leading blanks, an optional sign, then decimal digits,
// or hexadecimal digits after "$", "x", "X", "0x" or "0X"; nothing after the
// digits. Decimal values must fit the signed width; hexadecimal ones its bits
// (read as two's complement).
template <class Text>
bool ParseWholeNumber(const Text& text, bool wide64, int64_t& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  const uint64_t limit = hex ? (wide64 ? UINT64_MAX : UINT32_MAX)
                             : (wide64 ? static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)
                                       : static_cast<uint64_t>(INT32_MAX) + (negative ? 1 : 0));
  const uint64_t base = hex ? 16 : 10;
  uint64_t magnitude = 0;
  using Unit = std::make_unsigned_t<typename Text::value_type>;
  for (; i < text.size(); ++i) {
    const int digit = HexValue(static_cast<char16_t>(static_cast<Unit>(text[i])));
    if (digit < 0 || (!hex && digit > 9)) return false;
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / base) return false;
    magnitude = magnitude * base + static_cast<uint64_t>(digit);
  }
  if (hex && !wide64) magnitude = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(magnitude)));
  value = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return UpCaseAnsiChar(x) == UpCaseAnsiChar(y);
         });
}

// Zero-terminated text into a destination of `size` bytes.
bool PutZeroText(void* destination, int32_t size, std::string_view text) {
  if (size < 1) return false;
  const size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
  auto* out = static_cast<char*>(destination);
  std::memcpy(out, text.data(), count);
  out[count] = '\0';
  return true;
}

// A length byte and at most min(size - 1, 255) characters.
bool PutCountedText(void* destination, int32_t size, std::string_view text) {
  if (size < 1) return false;
  const size_t count = std::min({text.size(), static_cast<size_t>(size - 1), kShortStringMax});
  auto* out = static_cast<uint8_t*>(destination);
  out[0] = static_cast<uint8_t>(count);
  std::memcpy(out + 1, text.data(), count);
  return true;
}

// Zero-terminated UTF-16 into a destination of `size` bytes (units written
// little-endian, byte by byte: the caller's buffer need not be aligned).
void PutZeroWide(void* destination, int32_t size, std::u16string_view text) {
  if (size < 2) return;
  const size_t count = std::min(text.size(), static_cast<size_t>(size / 2 - 1));
  auto* out = static_cast<uint8_t*>(destination);
  for (size_t i = 0; i < count; ++i) TvrMemory::PutWord(out, 2 * i, text[i]);
  TvrMemory::PutWord(out, 2 * count, 0);
}

std::string ReadZeroText(const void* source) { return std::string(static_cast<const char*>(source)); }

std::string ReadCountedText(const void* source) {
  const auto* in = static_cast<const uint8_t*>(source);
  return std::string(reinterpret_cast<const char*>(in + 1), in[0]);
}

std::u16string ReadZeroWide(const void* source) {
  const auto* in = static_cast<const uint8_t*>(source);
  std::u16string text;
  for (size_t i = 0;; ++i) {
    const char16_t c = static_cast<char16_t>(TvrMemory::GetWord(in, 2 * i));
    if (c == 0) break;
    text += c;
  }
  return text;
}

// The text of kinds 3, 4 and 5 of SetColumnValue, as 8-bit text.
std::string SourceText(TQlbValueKind kind, const void* source) {
  switch (kind) {
    case kValueText:
      return ReadZeroText(source);
    case kValueCountedText:
      return ReadCountedText(source);
    default:
      return WideToAnsi(ReadZeroWide(source));
  }
}

std::u16string SourceWideText(TQlbValueKind kind, const void* source) {
  return kind == kValueWideText ? ReadZeroWide(source) : AnsiToWide(SourceText(kind, source));
}

bool IsTextKind(TQlbValueKind kind) { return kind == kValueText || kind == kValueCountedText; }

int32_t GetInt32(const void* source) { return TvrMemory::GetInteger(source, 0); }
double GetDoubleValue(const void* source) { return TvrMemory::GetDouble(source, 0); }

uint32_t ValueBytes(const TQlbColumnDef& column) {
  return column.HasNullByte() && column.Size > 0 ? column.Size - 1u : column.Size;
}

void SetNullByte(uint8_t* record, const TQlbColumnDef& column, bool isNull) {
  if (column.HasNullByte() && column.Size > 0) record[column.Offset + column.Size - 1u] = isNull ? 0 : 1;
}

bool NullBytePresent(const uint8_t* record, const TQlbColumnDef& column) {
  return !(column.HasNullByte() && column.Size > 0) || record[column.Offset + column.Size - 1u] != 0;
}

int32_t DecimalsOf(const TQlbColumnDef& column) {
  const auto* number = dynamic_cast<const TQlbNumberColumnDef*>(&column);
  return number != nullptr ? number->Decimals : 2;
}

[[noreturn]] void RaiseConvert(const std::string& pattern, std::string_view text) {
  std::string message = pattern;
  const size_t at = message.find("%s");
  message.replace(at, 2, text);
  throw EConvertError(message);
}

// A number text with "." as decimal point, rounded into [low, high].
int64_t TextToWhole(std::string_view text, int64_t low, int64_t high) {
  int64_t whole;
  if (ParseWholeNumber(text, true, whole) && whole >= low && whole <= high) return whole;
  if (!RoundToRange(ValToFloat(text), low, high, whole)) {
    RaiseConvert("%s is outside the allowed range", text);
  }
  return whole;
}

}  // namespace

// ---------------------------------------------------------------------------
// Typed access

bool TQlbRelation::GetStringColumn(const uint8_t* record, int32_t column, std::string& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  if (def.Type == kColumnChar) {
    char c;
    const bool present = ReadColumnChar(record, def.Offset, def.Size, c, GetLevel(), def.HasNullByte());
    value.assign(1, c);
    return present;
  }
  return ReadColumnString(record, def.Offset, def.Size, value, GetLevel(), def.HasNullByte());
}

void TQlbRelation::SetStringColumn(uint8_t* record, int32_t column, bool isNull, std::string_view value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  if (def.Type == kColumnChar) {
    WriteColumnChar(record, def.Offset, def.Size, value.empty() ? ' ' : value[0], isNull, GetLevel(),
                    def.HasNullByte());
    return;
  }
  WriteColumnString(record, def.Offset, def.Size, value, isNull, GetLevel(), def.HasNullByte());
}

bool TQlbRelation::GetFloatColumn(const uint8_t* record, int32_t column, double& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnFloat(record, def.Offset, def.Size, value, GetLevel(), def.HasNullByte());
}

TQlbResult TQlbRelation::SetFloatColumn(uint8_t* record, int32_t column, bool isNull, double value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return WriteColumnFloat(record, def.Offset, def.Size, value, isNull, GetLevel(), def.HasNullByte())
             ? 0
             : -kMsgValueOutOfRange;
}

bool TQlbRelation::GetGuidColumn(const uint8_t* record, int32_t column, TGuid& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnGuid(record, def.Offset, def.Size, value, GetLevel(), def.HasNullByte());
}

void TQlbRelation::SetGuidColumn(uint8_t* record, int32_t column, bool isNull, const TGuid& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  WriteColumnGuid(record, def.Offset, def.Size, value, isNull, GetLevel(), def.HasNullByte());
}

bool TQlbRelation::GetSmallIntColumn(const uint8_t* record, int32_t column, int16_t& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnSmallInt(record, def.Offset, def.Size, value, GetLevel(), def.HasNullByte());
}

void TQlbRelation::SetSmallIntColumn(uint8_t* record, int32_t column, bool isNull, int16_t value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  WriteColumnSmallInt(record, def.Offset, def.Size, value, isNull, GetLevel(), def.HasNullByte());
}

bool TQlbRelation::GetIntegerColumn(const uint8_t* record, int32_t column, int32_t& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnInteger(record, def.Offset, def.Size, value, GetLevel(), def.HasNullByte());
}

void TQlbRelation::SetIntegerColumn(uint8_t* record, int32_t column, bool isNull, int32_t value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  WriteColumnInteger(record, def.Offset, def.Size, value, isNull, GetLevel(), def.HasNullByte());
}

bool TQlbRelation::GetInt64Column(const uint8_t* record, int32_t column, int64_t& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnInt64(record, def.Offset, def.Size, value, GetLevel(), def.HasNullByte());
}

void TQlbRelation::SetInt64Column(uint8_t* record, int32_t column, bool isNull, int64_t value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  WriteColumnInt64(record, def.Offset, def.Size, value, isNull, GetLevel(), def.HasNullByte());
}

bool TQlbRelation::GetLinkColumn(const uint8_t* record, int32_t column, int32_t& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnLink(record, def.Offset, def.Size, value, GetLevel(), true);
}

void TQlbRelation::SetLinkColumn(uint8_t* record, int32_t column, bool isNull, int32_t value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  WriteColumnLink(record, def.Offset, def.Size, value, isNull, GetLevel());
}

bool TQlbRelation::GetTimeColumn(const uint8_t* record, int32_t column, int64_t& ticks) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnTime(record, def.Offset, def.Size, ticks, GetLevel(), def.HasNullByte());
}

TQlbResult TQlbRelation::SetTimeColumn(uint8_t* record, int32_t column, bool isNull, int64_t ticks) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return WriteColumnTime(record, def.Offset, def.Size, ticks, isNull, GetLevel(), def.HasNullByte())
             ? 0
             : -kMsgValueOutOfRange;
}

bool TQlbRelation::GetTimeStampColumn(const uint8_t* record, int32_t column, TQlbTimeStamp& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnTimeStamp(record, def.Offset, def.Size, value, GetLevel(), def.HasNullByte());
}

void TQlbRelation::SetTimeStampColumn(uint8_t* record, int32_t column, bool isNull, const TQlbTimeStamp& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  WriteColumnTimeStamp(record, def.Offset, def.Size, value, isNull, GetLevel(), def.HasNullByte());
}

bool TQlbRelation::GetByteColumn(const uint8_t* record, int32_t column, uint8_t& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnByte(record, def.Offset, def.Size, value, GetLevel(), def.HasNullByte());
}

void TQlbRelation::SetByteColumn(uint8_t* record, int32_t column, bool isNull, uint8_t value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  WriteColumnByte(record, def.Offset, def.Size, value, isNull, GetLevel(), def.HasNullByte());
}

bool TQlbRelation::GetWideStringColumn(const uint8_t* record, int32_t column, std::u16string& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnWideString(record, def.Offset, def.Size, value, GetLevel(), def.HasNullByte());
}

void TQlbRelation::SetWideStringColumn(uint8_t* record, int32_t column, bool isNull, std::u16string_view value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  WriteColumnWideString(record, def.Offset, def.Size, value, isNull, GetLevel(), def.HasNullByte());
}

int32_t TQlbRelation::GetColumnBytes(const uint8_t* record, int32_t column, uint8_t* destination) {
  const TQlbColumnDef& def = GetColumnDef(column);
  const uint32_t count = ValueBytes(def);
  std::memcpy(destination, record + def.Offset, count);
  return static_cast<int32_t>(count);
}

void TQlbRelation::GetColumnVariant(const uint8_t* record, int32_t column, TQlbVariant& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  ReadColumnValue(record, def.Type, def.Offset, value, GetLevel(), def.HasNullByte(), def.Size);
}

// ---------------------------------------------------------------------------
// Block numbers

int32_t TQlbRelation::GetColumnBlock(const uint8_t* record, int32_t column) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ValueBytes(def) >= 4 ? TvrMemory::GetInteger(record, def.Offset) : 0;
}

void TQlbRelation::SetColumnBlock(uint8_t* record, int32_t column, int32_t block) {
  const TQlbColumnDef& def = GetColumnDef(column);
  if (ValueBytes(def) >= 4) TvrMemory::PutInteger(record, def.Offset, block);
}

int32_t TQlbRelation::GetBlobSizeOfRecord(const uint8_t* record, int32_t column) {
  const int32_t block = GetColumnBlock(record, column);
  return block == 0 ? 0 : GetBlobSize(column, block);
}

int32_t TQlbRelation::GetMemoSizeOfRecord(const uint8_t* record, int32_t column) {
  const int32_t block = GetColumnBlock(record, column);
  return block == 0 ? 0 : GetMemoSize(column, block);
}

uint16_t TQlbRelation::GetBlobFormatOfRecord(const uint8_t* record, int32_t column) {
  const int32_t block = GetColumnBlock(record, column);
  return block == 0 ? 0 : GetBlobFormat(column, block);
}

TQlbResult TQlbRelation::ReadMemoOfRecord(const uint8_t* record, int32_t column, bool option, int32_t limit,
                                          std::string& text) {
  text.clear();
  const int32_t block = GetColumnBlock(record, column);
  return block == 0 ? 0 : ReadMemo(column, block, text, option, limit);
}

TQlbResult TQlbRelation::ReadBlobOfRecord(const uint8_t* record, int32_t column, std::string& data) {
  data.clear();
  const int32_t block = GetColumnBlock(record, column);
  return block == 0 ? 0 : ReadBlob(column, block, data);
}

TQlbResult TQlbRelation::ReadWideMemoOfRecord(const uint8_t* record, int32_t column, std::u16string& text) {
  text.clear();
  const int32_t block = GetColumnBlock(record, column);
  return block == 0 ? 0 : ReadWideMemo(column, block, text);
}

// ---------------------------------------------------------------------------
// RecordId

int32_t TQlbRelation::GetRecordId(const uint8_t* record, int32_t& id) {
  if (RecordIdColumn <= 0) {
    id = std::numeric_limits<int32_t>::min();
    return -1;
  }
  GetIntegerColumn(record, RecordIdColumn, id);
  return 4;
}

int32_t TQlbRelation::SetRecordId(uint8_t* record, int32_t id) {
  if (RecordIdColumn <= 0) return -1;
  SetIntegerColumn(record, RecordIdColumn, id < 1, id);
  return 0;
}

int32_t TQlbRelation::GetRecordIdOf(int32_t recordNo) {
  if (RecordIdColumn <= 0) {
    SetErrorWithName(kMsgNoRecordIdColumn, TableName);
    return -kMsgNoRecordIdColumn;
  }
  TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  const TQlbResult result = ReadRecord(recordNo, RecordBuffer.get());
  int32_t id = 0;
  if (result >= 0) GetRecordId(RecordBuffer.get(), id);
  return result < 0 ? result : id;
}

// ---------------------------------------------------------------------------
// Text forms

bool TQlbRelation::GetColumnAsText(const uint8_t* record, int32_t column, std::string& text) {
  const TQlbColumnDef& def = GetColumnDef(column);
  text.clear();
  const int32_t level = GetLevel();
  bool present = false;
  switch (def.Type) {
    case kColumnChar:
    case kColumnString:
      present = GetStringColumn(record, column, text);
      if (def.Type == kColumnChar && !text.empty() && text[0] == '\0') text.clear();
      break;
    case kColumnBoolean: {
      uint8_t b;
      present = GetByteColumn(record, column, b);
      text = b != 0 ? "True" : "False";
      break;
    }
    case kColumnMemo:
    case kColumnWideMemo:
      present = GetColumnBlock(record, column) != 0;
      if (present) text = "Memo";
      break;
    case kColumnBlob:
      present = GetColumnBlock(record, column) != 0;
      if (present) text = "Blob";
      break;
    case kColumnRelation:
      break;
    case kColumnDate: {
      int32_t packed;
      present = GetIntegerColumn(record, column, packed) && packed != 0;
      if (present) text = PackedDateToFixedText(packed);
      break;
    }
    case kColumnTime: {
      int64_t ticks;
      present = GetTimeColumn(record, column, ticks);
      if (present) text = TicksToTimeText(4, ticks);
      break;
    }
    case kColumnTimeStamp: {
      TQlbTimeStamp stamp;
      present = GetTimeStampColumn(record, column, stamp) && stamp.Date != 0;
      if (present) text = TimeStampToFixedText(stamp, 4);
      break;
    }
    case kColumnFloat: {
      double v;
      present = GetFloatColumn(record, column, v);
      if (present) text = FloatToShortText(DecimalsOf(def), v);
      break;
    }
    case kColumnEnum: {
      uint8_t ordinal;
      present = ReadColumnEnum(record, def.Offset, def.Size, ordinal, level, def.HasNullByte());
      if (present) GetEnumValueName(column, ordinal, text);
      break;
    }
    case kColumnWideString: {
      std::u16string wide;
      present = GetWideStringColumn(record, column, wide);
      text = WideToAnsi(wide);
      break;
    }
    default: {
      TQlbVariant& value = scratchValue_;
      QlbVarSetNull(value);
      GetColumnVariant(record, column, value);
      present = value.Tag != etNothing;
      if (present) text = QlbVarToText(value);
      break;
    }
  }
  return present || !text.empty();
}

bool TQlbRelation::GetColumnAsWideText(const uint8_t* record, int32_t column, std::u16string& text) {
  if (GetColumnType(column) == kColumnWideString) return GetWideStringColumn(record, column, text);
  std::string ansi;
  const bool present = GetColumnAsText(record, column, ansi);
  text = AnsiToWide(ansi);
  return present;
}

TQlbResult TQlbRelation::SetColumnFromWideText(uint8_t* record, int32_t column, bool isNull,
                                               std::u16string_view text) {
  if (GetColumnType(column) == kColumnWideString) {
    SetWideStringColumn(record, column, isNull, text);
    return 0;
  }
  return SetColumnFromText(record, column, isNull, WideToAnsi(text));
}

TQlbResult TQlbRelation::SetColumnFromText(uint8_t* record, int32_t column, bool isNull, std::string_view text) {
  const TQlbColumnDef& def = GetColumnDef(column);
  const int32_t level = GetLevel();
  try {
    if (isNull) {
      switch (def.Type) {
        case kColumnMemo:
        case kColumnBlob:
        case kColumnWideMemo:
        case kColumnRelation:
          return 0;
        default: {
          TQlbVariant nullValue;
          QlbVarSetNull(nullValue);
          WriteColumnValue(record, def.Type, def.Offset, nullValue, level, def.HasNullByte(), def.Size);
          return 0;
        }
      }
    }
    switch (def.Type) {
      case kColumnChar:
      case kColumnString:
        SetStringColumn(record, column, false, text);
        break;
      case kColumnSmallInt:
        SetSmallIntColumn(record, column, false, static_cast<int16_t>(TextToWhole(text, INT16_MIN, INT16_MAX)));
        break;
      case kColumnByte:
        SetByteColumn(record, column, false, static_cast<uint8_t>(TextToWhole(text, 0, UINT8_MAX)));
        break;
      case kColumnRecordId:
      case kColumnLongInt:
      case kColumnLinkPart:
        SetIntegerColumn(record, column, false, static_cast<int32_t>(TextToWhole(text, INT32_MIN, INT32_MAX)));
        break;
      case kColumnLink:
        SetLinkColumn(record, column, false, static_cast<int32_t>(TextToWhole(text, INT32_MIN, INT32_MAX)));
        break;
      case kColumnHugeInt:
        SetInt64Column(record, column, false, TextToWhole(text, INT64_MIN, INT64_MAX));
        break;
      case kColumnFloat:
        if (SetFloatColumn(record, column, false, ValToFloat(text)) < 0) {
          RaiseConvert("%s is outside the allowed range", text);
        }
        break;
      case kColumnBoolean:
        SetByteColumn(record, column, false, text == "True" || text == "Ja" ? 1 : 0);
        break;
      case kColumnDate: {
        TQlbTimeStamp stamp;
        if (ParseDateTimeText(text, stamp) != 0) RaiseConvert("%s is not a valid date time", text);
        int32_t packed = stamp.Date;
        if (stamp.Time > kNoonMs && packed != 0) packed = DayNumberToPacked(PackedToDayNumber(packed) + 1);
        SetIntegerColumn(record, column, false, packed);
        break;
      }
      case kColumnEnum: {
        int32_t ordinal;
        if (text.size() == 1 && (static_cast<unsigned char>(text[0]) < 16 || static_cast<unsigned char>(text[0]) == 255)) {
          ordinal = static_cast<unsigned char>(text[0]);
        } else {
          ordinal = GetEnumOrdinal(column, text);
          if (ordinal == 0) RaiseConvert("%s is not a valid enumeration value", text);
        }
        SetByteColumn(record, column, false, static_cast<uint8_t>(ordinal));
        break;
      }
      case kColumnTime: {
        TQlbTimeStamp stamp;
        if (ParseDateTimeText(text, stamp) != 0) RaiseConvert("%s is not a valid date time", text);
        if (SetTimeColumn(record, column, false, static_cast<int64_t>(stamp.Time) * kTicksPerMs) < 0) {
          RaiseConvert("%s is outside the allowed range", text);
        }
        break;
      }
      case kColumnTimeStamp: {
        TQlbTimeStamp stamp;
        if (ParseDateTimeText(text, stamp) != 0) RaiseConvert("%s is not a valid date time", text);
        SetTimeStampColumn(record, column, false, stamp);
        break;
      }
      case kColumnWideString:
        SetWideStringColumn(record, column, false, AnsiToWide(text));
        break;
      case kColumnGuid: {
        TGuid guid;
        if (!TextToGuid(AnsiToWide(text), guid)) RaiseConvert("%s is not a valid GUID", text);
        SetGuidColumn(record, column, false, guid);
        break;
      }
      default:  // Memo, Blob, WideMemo, Relation: their values go elsewhere
        break;
    }
    return 0;
  } catch (const EvrException&) {
    std::string detail(text);
    detail += " -> ";
    detail += ColumnTypeName(def.Type);
    SetErrorWithName(kMsgNumberExpected, detail);
    return -kMsgNumberExpected;
  }
}

// ---------------------------------------------------------------------------
// A column in a caller's kind

TQlbResult TQlbRelation::GetColumnValue(const uint8_t* record, int32_t column, TQlbValueKind kind,
                                        void* destination, int32_t size, bool& present) {
  const TQlbColumnDef& def = GetColumnDef(column);
  const int32_t level = GetLevel();
  const bool nullByte = def.HasNullByte();
  auto* out = static_cast<uint8_t*>(destination);
  present = NullBytePresent(record, def);
  auto putText = [&](std::string_view text) -> TQlbResult {
    if (kind == kValueText) return PutZeroText(destination, size, text) ? 0 : -kMsgNotADataField;
    if (kind == kValueCountedText) return PutCountedText(destination, size, text) ? 0 : -kMsgNotADataField;
    return -kMsgNotADataField;
  };
  auto putInt32 = [&](int64_t v) -> TQlbResult {
    if (v < INT32_MIN || v > INT32_MAX) return -kMsgValueOutOfRange;
    TvrMemory::PutInteger(out, 0, static_cast<int32_t>(v));
    return 0;
  };
  auto putDouble = [&](double v) -> TQlbResult {
    TvrMemory::PutDouble(out, 0, v);
    return 0;
  };
  if (kind > kValueInt64 || (kind == kValueInt64 && def.Type != kColumnHugeInt)) return -kMsgNotADataField;

  switch (def.Type) {
    case kColumnChar: {
      const uint8_t stored = ValueBytes(def) >= 1 ? record[def.Offset] : 0;
      present = present && stored != 0;
      const char ansi =
          LevelStoresOemText(level) ? OemToAnsiChar(static_cast<char>(stored)) : static_cast<char>(stored);
      switch (kind) {
        case kValueNative:
          out[0] = stored;
          return 0;
        case kValueInt32:
          return putInt32(stored);
        case kValueDouble:
          return putDouble(stored);
        case kValueText:
          if (size < 2) return -kMsgNotADataField;
          out[0] = static_cast<uint8_t>(ansi);
          out[1] = 0;
          return 0;
        case kValueCountedText:
          if (size < 2) return -kMsgNotADataField;
          out[0] = stored == 0 ? 0 : 1;
          out[1] = static_cast<uint8_t>(ansi);
          return 0;
        default: {  // kValueWideText: the code as it is stored, no code page
          const char16_t unit = stored;
          PutZeroWide(destination, size, std::u16string_view(&unit, stored == 0 ? 0 : 1));
          return 0;
        }
      }
    }
    case kColumnString: {
      if (kind != kValueNative && !IsTextKind(kind)) return -kMsgNotADataField;
      std::string raw;
      ReadColumnString(record, def.Offset, def.Size, raw, kFirstAnsiLevel, nullByte);  // stored characters
      if (kind != kValueNative && LevelStoresOemText(level)) OemToAnsiStr(raw);
      if (kind == kValueText) return PutZeroText(destination, size, raw) ? 0 : -kMsgNotADataField;
      return PutCountedText(destination, size, raw) ? 0 : -kMsgNotADataField;
    }
    case kColumnSmallInt:
    case kColumnByte:
    case kColumnBoolean: {
      int64_t v = 0;
      if (def.Type == kColumnSmallInt) {
        int16_t s;
        GetSmallIntColumn(record, column, s);
        v = s;
      } else {
        uint8_t b;
        GetByteColumn(record, column, b);
        v = b;
      }
      switch (kind) {
        case kValueNative:
          std::memcpy(out, record + def.Offset, def.Type == kColumnSmallInt ? 2 : 1);
          return 0;
        case kValueInt32:
          return putInt32(v);
        case kValueDouble:
          return putDouble(static_cast<double>(v));
        case kValueText:
        case kValueCountedText:
          return putText(def.Type == kColumnBoolean ? (v != 0 ? "True" : "False") : std::to_string(v));
        default:
          return -kMsgNotADataField;
      }
    }
    case kColumnFloat: {
      double v;
      GetFloatColumn(record, column, v);
      switch (kind) {
        case kValueNative:
        case kValueDouble:
          return putDouble(v);
        case kValueText:
          if (size < 1) return -kMsgNotADataField;
          FloatToPCharBuf(static_cast<char*>(destination), static_cast<size_t>(size - 1), v);
          return 0;
        case kValueCountedText:
          return putText(FloatToShortText(DecimalsOf(def), v));
        default:
          return -kMsgNotADataField;
      }
    }
    case kColumnDate: {
      int32_t packed;
      GetIntegerColumn(record, column, packed);
      present = packed != 0;
      switch (kind) {
        case kValueNative:
        case kValueInt32:
          TvrMemory::PutInteger(out, 0, packed);
          return 0;
        case kValueDouble:
          return putDouble(packed == 0 ? 0.0
                                       : static_cast<double>(PackedToDayNumber(packed)) - kDateTimeOriginDay);
        case kValueText:
        case kValueCountedText:
          return putText(PackedDateToFixedText(packed));
        default:
          return -kMsgNotADataField;
      }
    }
    case kColumnMemo:
    case kColumnWideMemo:
    case kColumnBlob: {
      const int32_t block = GetColumnBlock(record, column);
      present = block != 0;
      switch (kind) {
        case kValueNative:
        case kValueInt32:
          TvrMemory::PutInteger(out, 0, block);
          return 0;
        case kValueText:
        case kValueCountedText:
          if (def.Type == kColumnBlob) return putText(block != 0 ? "(BLOB)" : "(Blob)");
          return putText(block != 0 ? "Memo" : "");
        default:
          return -kMsgNotADataField;
      }
    }
    case kColumnEnum: {
      uint8_t ordinal;
      present = ReadColumnEnum(record, def.Offset, def.Size, ordinal, level, nullByte);
      switch (kind) {
        case kValueNative:
          out[0] = record[def.Offset];
          return 0;
        case kValueInt32:
          return putInt32(ordinal);
        case kValueText:
        case kValueCountedText: {
          std::string name;
          GetEnumValueName(column, ordinal, name);
          return putText(name);
        }
        default:
          return -kMsgNotADataField;
      }
    }
    case kColumnRecordId:
    case kColumnLink:
    case kColumnLongInt:
    case kColumnLinkPart: {
      int32_t v = ValueBytes(def) >= 4 ? TvrMemory::GetInteger(record, def.Offset) : 0;
      if (def.Type == kColumnLink) present = v != 0;
      switch (kind) {
        case kValueNative:
        case kValueInt32:
          TvrMemory::PutInteger(out, 0, v);
          return 0;
        case kValueDouble:
          if (def.Type != kColumnRecordId) return -kMsgNotADataField;
          return putDouble(v);
        case kValueText:
          if (def.Type == kColumnRecordId) return -kMsgNotADataField;
          return putText(std::to_string(v));
        case kValueCountedText:
          return putText(std::to_string(v));
        default:
          return -kMsgNotADataField;
      }
    }
    case kColumnRelation:
      switch (kind) {
        case kValueNative:
          return 0;
        case kValueText:
        case kValueCountedText:
          return putText("");
        case kValueWideText:
          PutZeroWide(destination, size, u"");
          return 0;
        default:
          return -kMsgNotADataField;
      }
    case kColumnTime: {
      int64_t ticks;
      GetTimeColumn(record, column, ticks);
      switch (kind) {
        case kValueNative:
          std::memcpy(out, record + def.Offset, std::min<uint32_t>(ValueBytes(def), 8));
          return 0;
        case kValueInt32:
          return putInt32(ticks / kTicksPerMs);
        case kValueDouble:
          return putDouble(static_cast<double>(ticks) / static_cast<double>(kTicksPerDay));
        case kValueText:
        case kValueCountedText:
          return putText(TicksToTimeText(4, ticks));
        default:
          return -kMsgNotADataField;
      }
    }
    case kColumnTimeStamp: {
      TQlbTimeStamp stamp;
      GetTimeStampColumn(record, column, stamp);
      switch (kind) {
        case kValueNative:
          std::memcpy(out, record + def.Offset, std::min<uint32_t>(ValueBytes(def), 8));
          return 0;
        case kValueDouble:
          if (stamp.Date == 0) present = false;
          return putDouble(stamp.Date == 0 ? 0.0 : QlbTimeStampToDateTime(stamp));
        case kValueText:
        case kValueCountedText:
          return putText(TimeStampToFixedText(stamp, 4));
        default:
          return -kMsgNotADataField;
      }
    }
    case kColumnWideString: {
      std::u16string text;
      GetWideStringColumn(record, column, text);
      switch (kind) {
        case kValueNative:
          std::memcpy(out, record + def.Offset, 2 + 2 * text.size());
          return 0;
        case kValueText:
        case kValueCountedText:
          return putText(WideToAnsi(text));
        case kValueWideText:
          PutZeroWide(destination, size, text);
          return 0;
        default:
          return -kMsgNotADataField;
      }
    }
    case kColumnHugeInt: {
      int64_t v;
      GetInt64Column(record, column, v);
      switch (kind) {
        case kValueNative:
        case kValueInt64:
          TvrMemory::PutInt64(out, 0, v);
          return 0;
        case kValueInt32:
          return putInt32(v);  // a value beyond 32 bits is refused, never cut
        case kValueText:
        case kValueCountedText:
          return putText(std::to_string(v));
        default:
          return -kMsgNotADataField;
      }
    }
    case kColumnGuid: {
      if (kind == kValueNative) {
        std::memcpy(out, record + def.Offset, std::min<uint32_t>(ValueBytes(def), 16));
        return 0;
      }
      if (kind == kValueInt32 || kind == kValueDouble) return -kMsgNotADataField;
      TQlbVariant& value = scratchValue_;
      QlbVarSetNull(value);
      GetColumnVariant(record, column, value);
      const std::u16string text = value.Tag == etString ? value.Text : std::u16string();
      if (kind == kValueWideText) {
        PutZeroWide(destination, size, text);
        return 0;
      }
      return putText(WideToAnsi(text));
    }
    default:
      return -kMsgNotADataField;
  }
}

TQlbResult TQlbRelation::SetColumnValue(uint8_t* record, int32_t column, TQlbValueKind kind, const void* source,
                                        bool isNull) {
  const TQlbColumnDef& def = GetColumnDef(column);
  const int32_t level = GetLevel();
  const bool nullByte = def.HasNullByte();
  const auto* in = static_cast<const uint8_t*>(source);
  const bool text = IsTextKind(kind);

  // Is the kind taken by the type at all? A kind that is not gives -14 and
  // changes nothing.
  bool taken;
  switch (def.Type) {
    case kColumnChar:
      taken = kind == kValueNative || text;
      break;
    case kColumnString:
    case kColumnWideString:
      taken = kind == kValueNative || text || kind == kValueWideText;
      break;
    case kColumnSmallInt:
      taken = kind <= kValueInt32 || text || kind == kValueWideText;
      break;
    case kColumnByte:
    case kColumnLongInt:
    case kColumnLinkPart:
      taken = kind <= kValueDouble || text;
      break;
    case kColumnFloat:
      if (kind == kValueWideText) return 0;  // accepted and ignored
      taken = kind <= kValueDouble || text;
      break;
    case kColumnBoolean:
    case kColumnEnum:
      taken = kind <= kValueInt32 || text;
      break;
    case kColumnDate:
      taken = kind == kValueNative || kind == kValueDouble || text;
      break;
    case kColumnMemo:
    case kColumnBlob:
    case kColumnWideMemo:
      taken = kind == kValueNative;
      break;
    case kColumnRecordId:
      taken = kind <= kValueDouble || kind == kValueCountedText || kind == kValueWideText;
      break;
    case kColumnLink:
      taken = kind <= kValueInt32 || text || kind == kValueWideText;
      break;
    case kColumnRelation:
      taken = text;
      break;
    case kColumnTime:
      taken = kind <= kValueDouble || text;
      break;
    case kColumnTimeStamp:
      taken = kind == kValueNative || kind == kValueDouble || text || kind == kValueWideText;
      break;
    case kColumnHugeInt:
      taken = kind <= kValueDouble || text || kind == kValueInt64;
      break;
    case kColumnGuid:
      taken = kind == kValueNative || text;
      break;
    default:
      taken = false;
      break;
  }
  if (!taken) return -kMsgNotADataField;

  if (isNull) {
    switch (def.Type) {
      case kColumnRelation:
        return 0;
      case kColumnMemo:
      case kColumnBlob:
      case kColumnWideMemo:
        SetColumnBlock(record, column, 0);
        return 0;
      default: {
        TQlbVariant nullValue;
        QlbVarSetNull(nullValue);
        WriteColumnValue(record, def.Type, def.Offset, nullValue, level, nullByte, def.Size);
        return 0;
      }
    }
  }

  // Whole numbers of the integer types, from any kind they take.
  auto wholeValue = [&](bool wide64, int64_t low, int64_t high, bool lowBitsOfText, int64_t& out) -> TQlbResult {
    switch (kind) {
      case kValueInt32:
        out = GetInt32(in);
        break;
      case kValueInt64:
        out = TvrMemory::GetInt64(in, 0);
        break;
      case kValueDouble:
        return RoundToRange(GetDoubleValue(in), low, high, out) ? 0 : -kMsgValueOutOfRange;
      default: {
        int64_t parsed;
        const bool ok = kind == kValueWideText ? ParseWholeNumber(ReadZeroWide(source), wide64, parsed)
                                               : ParseWholeNumber(SourceText(kind, source), wide64, parsed);
        if (!ok) return -kMsgNotADataField;
        out = parsed;
        if (lowBitsOfText) return 0;
        break;
      }
    }
    return out < low || out > high ? -kMsgValueOutOfRange : 0;
  };

  switch (def.Type) {
    case kColumnChar:
      if (kind == kValueNative) {
        if (ValueBytes(def) < 1) return 0;
        record[def.Offset] = in[0];
        SetNullByte(record, def, false);
      } else {
        const std::string value = SourceText(kind, source);
        WriteColumnChar(record, def.Offset, def.Size, value.empty() ? '\0' : value[0], false, level, nullByte);
      }
      return 0;
    case kColumnString: {
      std::string value;
      if (kind == kValueNative || kind == kValueCountedText) {
        value = ReadCountedText(source);
      } else {
        value = SourceText(kind, source);
      }
      SetStringColumn(record, column, false, value);
      return 0;
    }
    case kColumnSmallInt: {
      int64_t v;
      if (kind == kValueNative) {
        v = static_cast<int16_t>(TvrMemory::GetWord(in, 0));
      } else {
        const TQlbResult r = wholeValue(false, INT32_MIN, INT32_MAX, true, v);
        if (r < 0) return r;
      }
      SetSmallIntColumn(record, column, false, static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)));
      return 0;
    }
    case kColumnByte: {
      int64_t v;
      if (kind == kValueNative) {
        v = in[0];
      } else if (kind == kValueDouble) {
        const TQlbResult r = wholeValue(false, 0, UINT8_MAX, false, v);
        if (r < 0) return r;
      } else {
        const TQlbResult r = wholeValue(false, INT32_MIN, INT32_MAX, true, v);
        if (r < 0) return r;
      }
      SetByteColumn(record, column, false, static_cast<uint8_t>(v & 0xFF));
      return 0;
    }
    case kColumnFloat: {
      double v;
      if (kind == kValueNative || kind == kValueDouble) {
        v = GetDoubleValue(in);
      } else if (kind == kValueInt32) {
        v = GetInt32(in);
      } else {
        const std::string number = SourceText(kind, source);
        try {
          v = ValToFloat(number);
        } catch (const EConvertError&) {
          return -kMsgNotADataField;
        }
      }
      return SetFloatColumn(record, column, false, v);
    }
    case kColumnBoolean: {
      uint8_t v;
      if (kind == kValueNative) {
        v = in[0];
      } else if (kind == kValueInt32) {
        v = GetInt32(in) != 0 ? 1 : 0;
      } else {
        v = EqualsNoCase(SourceText(kind, source), "True") ? 1 : 0;
      }
      SetByteColumn(record, column, false, v);
      return 0;
    }
    case kColumnDate: {
      int32_t packed;
      if (kind == kValueNative) {
        packed = GetInt32(in);
      } else if (kind == kValueDouble) {
        const double v = GetDoubleValue(in);
        if (!std::isfinite(v)) return -kMsgValueOutOfRange;
        const TQlbTimeStamp stamp = DateTimeToQlbTimeStamp(v);
        if (stamp.Date == 0) return -kMsgValueOutOfRange;
        packed = stamp.Date;
      } else {
        if (ParseDateText(SourceText(kind, source), packed) != 0) return -kMsgNotADataField;
      }
      SetIntegerColumn(record, column, false, packed);
      return 0;
    }
    case kColumnMemo:
    case kColumnBlob:
    case kColumnWideMemo:
      SetColumnBlock(record, column, GetInt32(in));
      return 0;
    case kColumnEnum: {
      int64_t ordinal;
      if (kind == kValueNative) {
        ordinal = in[0];
      } else if (kind == kValueInt32) {
        ordinal = GetInt32(in);
        if (ordinal < 0 || ordinal > UINT8_MAX) return -kMsgValueOutOfRange;
      } else {
        const std::string name = SourceText(kind, source);
        ordinal = name.empty() ? 0 : GetEnumOrdinal(column, name);
        // An unknown name is refused, never stored as NULL.
        if (ordinal == 0 && !name.empty()) return -kMsgNotADataField;
      }
      SetByteColumn(record, column, false, static_cast<uint8_t>(ordinal));
      return 0;
    }
    case kColumnRecordId:
    case kColumnLongInt:
    case kColumnLinkPart: {
      int64_t v;
      if (kind == kValueNative) {
        v = GetInt32(in);
      } else {
        const TQlbResult r = wholeValue(false, INT32_MIN, INT32_MAX, false, v);
        if (r < 0) return r;
      }
      SetIntegerColumn(record, column, false, static_cast<int32_t>(v));
      return 0;
    }
    case kColumnLink: {
      int32_t v;
      if (kind == kValueNative || kind == kValueInt32) {
        v = GetInt32(in);
      } else {
        const int32_t id = ResolveLinkText(column, SourceWideText(kind, source));
        if (id < 0) return static_cast<TQlbResult>(id);
        v = id;
      }
      SetLinkColumn(record, column, false, v);
      return 0;
    }
    case kColumnRelation:
      return StoreRelationText(record, column, SourceWideText(kind, source));
    case kColumnTime: {
      int64_t ticks;
      if (kind == kValueNative) {
        const uint32_t n = ValueBytes(def);
        std::memcpy(record + def.Offset, in, std::min<uint32_t>(n, 8));
        SetNullByte(record, def, false);
        return 0;
      }
      if (kind == kValueInt32) {
        ticks = static_cast<int64_t>(GetInt32(in)) * kTicksPerMs;
      } else if (kind == kValueDouble) {
        if (!RoundToRange(GetDoubleValue(in) * static_cast<double>(kTicksPerDay), INT64_MIN, INT64_MAX, ticks)) {
          return -kMsgValueOutOfRange;
        }
      } else {
        if (ParseTimeTicks(SourceText(kind, source), ticks) != 0) return -kMsgNotADataField;
      }
      return SetTimeColumn(record, column, false, ticks);
    }
    case kColumnTimeStamp: {
      TQlbTimeStamp stamp;
      if (kind == kValueNative) {
        stamp.Date = GetInt32(in);
        stamp.Time = TvrMemory::GetInteger(in, 4);
      } else if (kind == kValueDouble) {
        const double v = GetDoubleValue(in);
        if (!std::isfinite(v)) return -kMsgValueOutOfRange;
        stamp = DateTimeToQlbTimeStamp(v);
        if (stamp.Date == 0) return -kMsgValueOutOfRange;
      } else {
        if (ParseDateTimeText(kind == kValueWideText ? WideToAnsi(ReadZeroWide(source)) : SourceText(kind, source),
                              stamp) != 0) {
          return -kMsgNotADataField;
        }
      }
      SetTimeStampColumn(record, column, false, stamp);
      return 0;
    }
    case kColumnWideString: {
      std::u16string value;
      if (kind == kValueNative) {
        const uint16_t count = TvrMemory::GetWord(in, 0);
        value.resize(count);
        for (size_t i = 0; i < count; ++i) value[i] = static_cast<char16_t>(TvrMemory::GetWord(in, 2 + 2 * i));
      } else {
        value = SourceWideText(kind, source);
      }
      SetWideStringColumn(record, column, false, value);
      return 0;
    }
    case kColumnHugeInt: {
      int64_t v;
      if (kind == kValueNative) {
        v = TvrMemory::GetInt64(in, 0);
      } else {
        const TQlbResult r = wholeValue(true, INT64_MIN, INT64_MAX, false, v);
        if (r < 0) return r;
      }
      SetInt64Column(record, column, false, v);
      return 0;
    }
    case kColumnGuid: {
      if (kind == kValueNative) {
        TGuid guid;
        std::memcpy(guid.Bytes.data(), in, 16);
        SetGuidColumn(record, column, false, guid);
        return 0;
      }
      TGuid guid;
      if (!TextToGuid(AnsiToWide(SourceText(kind, source)), guid)) return -kMsgNotADataField;
      SetGuidColumn(record, column, false, guid);
      return 0;
    }
    default:
      return -kMsgNotADataField;
  }
}

// ---------------------------------------------------------------------------
// Storing values with conversion

TQlbResult TQlbRelation::StoreColumnValue(uint8_t* record, int32_t column, const TQlbVariant& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  const int32_t level = GetLevel();
  const bool isNull = value.Tag == etNothing;
  if (isNull && !def.GetNullable()) {
    SetErrorWithName(kMsgNullNotAllowed, def.Name);
    return -kMsgNullNotAllowed;
  }
  switch (def.Type) {
    case kColumnMemo:
    case kColumnBlob:
    case kColumnWideMemo:
      return 0;
    case kColumnLink: {
      TQlbVariant link;
      if (isNull || value.Tag == etInteger) {
        link = value;
      } else if (value.Tag == etString) {
        const int32_t id = ResolveLinkText(column, value.Text);
        if (id < 0) return static_cast<TQlbResult>(id);
        QlbVarSetInteger(link, false, id);
      } else {
        const TQlbResult r = RequireSolver().ConvertEasyValue(link, value, etInteger, RequireSolver().StrictArithmetic());
        if (r < 0) return r;
      }
      return WriteColumnValue(record, def.Type, def.Offset, link, level, def.HasNullByte(), def.Size);
    }
    case kColumnRelation:
      return StoreRelationText(record, column, isNull ? std::u16string_view() : std::u16string_view(value.Text));
    default:
      break;
  }
  const TEasyType wanted = ColumnTypeToEasyType(def.Type);
  if (isNull || value.Tag == wanted) {
    return WriteColumnValue(record, def.Type, def.Offset, value, level, def.HasNullByte(), def.Size);
  }
  TQlbVariant converted;
  if (def.Type == kColumnEnum && value.Tag == etString) {
    const int32_t ordinal = GetEnumOrdinal(column, WideToAnsi(value.Text));
    if (ordinal == 0) return -kMsgUnknownIdentifier;
    QlbVarSetInteger(converted, false, ordinal);
  } else {
    TQlbSolver& solver = RequireSolver();
    const TQlbResult r = solver.ConvertEasyValue(converted, value, wanted, solver.StrictArithmetic());
    if (r < 0) return r;
  }
  return WriteColumnValue(record, def.Type, def.Offset, converted, level, def.HasNullByte(), def.Size);
}

TQlbResult TQlbRelation::CopyColumnValue(const uint8_t* source, const TQlbColumnDef& sourceColumn, int32_t column,
                                         uint8_t* destination, int32_t sourceLevel) {
  const TQlbColumnDef& def = GetColumnDef(column);
  const uint32_t bytes = ValueBytes(def);
  if (sourceColumn.Type == def.Type && ValueBytes(sourceColumn) == bytes && sourceLevel == GetLevel()) {
    std::memcpy(destination + def.Offset, source + sourceColumn.Offset, bytes);
    SetNullByte(destination, def, !NullBytePresent(source, sourceColumn));
    return 0;
  }
  TQlbVariant& value = scratchValue_;
  QlbVarClear(value);
  ReadColumnValue(source, sourceColumn.Type, sourceColumn.Offset, value, sourceLevel, sourceColumn.HasNullByte(),
                  sourceColumn.Size);
  if (value.Tag == etEmpty) {  // block columns are not read as values: their numbers are copied
    if (bytes >= 4 && ValueBytes(sourceColumn) >= 4) {
      TvrMemory::PutInteger(destination, def.Offset, TvrMemory::GetInteger(source, sourceColumn.Offset));
    }
    return 0;
  }
  WriteColumnValue(destination, def.Type, def.Offset, value, GetLevel(), def.HasNullByte(), def.Size);
  return 0;
}

bool TQlbRelation::CanConvert(TQlbColumnType columnType, TEasyType target) {
  TQlbSolver& solver = RequireSolver();
  if (solver.TypesCompatible(target, ColumnTypeToEasyType(columnType), solver.StrictArithmetic())) return true;
  return (columnType == kColumnEnum || columnType == kColumnLink || columnType == kColumnRelation) &&
         target == etString;
}

// ---------------------------------------------------------------------------
// Links

TQlbResult TQlbRelation::ReadLinkColumn(int32_t column, int32_t value, std::u16string& text) {
  text.clear();
  const TQlbColumnDef& def = GetColumnDef(column);
  const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&def);
  if (link == nullptr || (def.Type != kColumnLink && def.Type != kColumnRelation)) {
    SetErrorWithName(kMsgWrongFieldType, def.Name);
    return -kMsgWrongFieldType;
  }
  TQlbRelation* linked = RelationInSlot(def.Type == kColumnLink ? link->FirstSlot : link->SecondSlot);
  if (linked == nullptr) {
    SetErrorWithName(kMsgTableNotFound, link->LinkedTable);
    return -kMsgTableNotFound;
  }
  if (!linked->HasRecordIdColumn()) {
    SetErrorWithName(kMsgNoRecordIdColumn, linked->TableName);
    return -kMsgNoRecordIdColumn;
  }
  return linked->GetSystemKeyText(value, text);
}

namespace {

// A record made in a linked table for a display key that it does not hold:
// initialised, the key's columns filled, appended (with a RecordId first
// when asked). The RecordId of the new record, or a negative error.
int32_t AppendLinkedRecord(TQlbRelation& linked, std::u16string_view key, bool assignRecordId) {
  uint8_t* buffer = linked.GetRecordBuffer();
  TQlbResult r = linked.InitRecord(buffer);
  if (r < 0) return r;
  const int16_t slot = linked.IndexSlotOf(TQlbRelation::kSysIdNumber);
  TQlbIndexFile* index = linked.GetIndexFile(slot);
  if (index == nullptr) return -kMsgNoRecordIdColumn;
  uint8_t* keyBuffer = index->GetKeyBuffer(2);
  r = linked.KeyFromText(slot, u',', key, keyBuffer, 0);
  if (r < 0) return r;
  linked.KeyToRecord(slot, keyBuffer, buffer);
  if (assignRecordId) {
    r = linked.AssignRecordId(buffer);
    if (r < 0) return r;
  }
  int32_t recordNo = 0;
  r = linked.AppendRecord(buffer, recordNo, nullptr);
  if (r < 0) return r;
  int32_t id = 0;
  linked.GetRecordId(buffer, id);
  return id;
}

}  // namespace

int32_t TQlbRelation::ResolveLinkText(int32_t column, std::u16string_view text) {
  const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&GetColumnDef(column));
  if (text.empty() || link == nullptr) return 0;
  // A key for a table that is not there is refused, never dropped.
  TQlbRelation* linked = RelationInSlot(link->FirstSlot);
  if (linked == nullptr) {
    SetErrorWithName(kMsgTableNotFound, link->LinkedTable);
    return -kMsgTableNotFound;
  }
  int32_t found = 0;
  const int32_t id = linked->FindByLinkKey(text, found);
  if (id < 0) return id;
  if (found == 2) return id;
  return AppendLinkedRecord(*linked, text, false);
}

TQlbResult TQlbRelation::StoreRelationText(const uint8_t* record, int32_t column, std::u16string_view text) {
  const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&GetColumnDef(column));
  if (text.empty() || link == nullptr) return 0;
  // Keys for tables that are not there are refused, never dropped.
  TQlbRelation* pairs = RelationInSlot(link->FirstSlot);
  TQlbRelation* linked = RelationInSlot(link->SecondSlot);
  if (pairs == nullptr) {
    std::string name;
    if (MakeRelationFileName(link->Name, name) < 0) name = link->Name;
    SetErrorWithName(kMsgTableNotFound, name);
    return -kMsgTableNotFound;
  }
  if (linked == nullptr) {
    SetErrorWithName(kMsgTableNotFound, link->LinkedTable);
    return -kMsgTableNotFound;
  }
  int32_t ownId = 0;
  GetRecordId(record, ownId);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u'/', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view item = text.substr(start, end - start);
    start = end + 1;
    while (!item.empty() && item.front() == u' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == u' ') item.remove_suffix(1);
    item = item.substr(0, kRelationItemLength);
    if (item.empty()) continue;

    int32_t found = 0;
    int32_t linkedId = linked->FindByLinkKey(item, found);
    if (linkedId < 0) return static_cast<TQlbResult>(linkedId);
    if (found != 2) {
      linkedId = AppendLinkedRecord(*linked, item, true);
      if (linkedId < 0) return static_cast<TQlbResult>(linkedId);
    }

    uint8_t* pair = pairs->GetRecordBuffer();
    TQlbResult r = pairs->InitRecord(pair);
    if (r < 0) return r;
    const uint32_t firstOffset = pairs->GetColumnCount() >= 1 ? pairs->GetColumnOffset(1) : 0;
    const uint32_t secondOffset = pairs->GetColumnCount() >= 2 ? pairs->GetColumnOffset(2) : 4;
    TvrMemory::PutInteger(pair, firstOffset, ownId);
    TvrMemory::PutInteger(pair, secondOffset, linkedId);

    TQlbIndexFile* index = pairs->GetIndexFile(kRelationPairIndexSlot);
    if (index != nullptr && pairs->IsIndexOpen(kRelationPairIndexSlot, true) &&
        (index->Definition().PartColumn(1) & ~TQlbIndexDef::kDescending) == 1) {
      uint8_t* wanted = index->GetKeyBuffer(3);
      uint8_t* probe = index->GetKeyBuffer(4);
      r = pairs->BuildKey(pair, index->Definition(), wanted, 0);
      if (r < 0) return r;
      std::memcpy(probe, wanted, static_cast<size_t>(index->KeySize()));
      const int found2 = index->FindKey(probe);
      if (found2 < 0) return static_cast<TQlbResult>(found2);
      if (found2 == 0 && pairs->IsKeyMatch(wanted, probe, index->Definition())) continue;
    }
    int32_t recordNo = 0;
    r = pairs->AppendRecord(pair, recordNo, nullptr);
    if (r < 0) return r;
  }
  return 0;
}

}  // namespace qlb
