// The codec of each column type and the table of them (see the header).
#include "tables/QlbColumnCodecs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrUtils.h"

namespace qlb {

namespace column_codecs {

// 12 * 60 * 60 * 1000, half a day in milliseconds. DateFromText tests for greater than this, so
// exactly noon still belongs to the same day.
constexpr int32_t kNoonMs = 43'200'000;

// ---------------------------------------------------------------------------
// Numbers and texts in a caller's buffer

// A double rounded half to even into [low, high]; false for a value outside
// (or not a number), so that no out-of-range conversion ever happens.
bool RoundToRange(double value, int64_t low, int64_t high, int64_t& out) {
  // This has to come before the comparisons: a NaN makes both range tests below false and would
  // reach the integer cast, whose result is then undefined.
  if (!std::isfinite(value)) return false;
  // Rounding comes before the range test. With the range 0 to 255, 255.4 becomes 255 and is
  // accepted, while 255.5 becomes 256 and is refused; 2.5 becomes 2 and 3.5 becomes 4.
  const double rounded = std::nearbyint(value);
  // 2^63 is exactly representable; every double below it converts safely.
  if (rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) return false;
  const auto whole = static_cast<int64_t>(rounded);
  // The caller's limits are compared as integers, so limits near the ends of 64 bits are not
  // blurred by a conversion to double. On failure out keeps its old value.
  if (whole < low || whole > high) return false;
  out = whole;
  return true;
}

// Gives 0 to 15, or -1 for a character that is no digit. ParseWholeNumber uses the same function
// for decimal text and refuses results above 9 itself.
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
  // Works for 8-bit and UTF-16 text alike and writes value only on success. Blanks are the only
  // characters skipped at the front; a tab makes the text invalid.
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  // The sign stands before the hexadecimal prefix: "-$10" gives -16, while "$-10" fails because
  // the minus is then no digit.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Catches an empty or blank text, a lone sign and a prefix without digits such as "0x".
  if (i >= text.size()) return false;
  // The largest magnitude allowed. A negative decimal may go one further than a positive one, so
  // "-2147483648" fits 32 bits while "2147483648" does not. Hexadecimal digits may fill every bit
  // of the width, which makes "$FFFFFFFF" valid in 32 bits.
  const uint64_t limit = hex ? (wide64 ? UINT64_MAX : UINT32_MAX)
                             : (wide64 ? static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)
                                       : static_cast<uint64_t>(INT32_MAX) + (negative ? 1 : 0));
  const uint64_t base = hex ? 16 : 10;
  uint64_t magnitude = 0;
  using Unit = std::make_unsigned_t<typename Text::value_type>;
  for (; i < text.size(); ++i) {
    // Going through the unsigned type keeps a signed 8-bit character from being sign-extended:
    // byte 0xE9 becomes 0x00E9 and not 0xFFE9.
    const int digit = HexValue(static_cast<char16_t>(static_cast<Unit>(text[i])));
    if (digit < 0 || (!hex && digit > 9)) return false;
    // Tests magnitude * base + digit against the limit without computing it, as the product itself
    // could overflow. With limit 2147483647 and magnitude 214748364, the digit 7 gives (2147483647
    // - 7) / 10 = 214748364 and passes; the digit 8 gives 214748363 and is refused.
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / base) return false;
    magnitude = magnitude * base + static_cast<uint64_t>(digit);
  }
  // Extends bit 31 over the upper half, so a 32-bit "$FFFFFFFF" means -1. With wide64 the same
  // text stays 4294967295.
  if (hex && !wide64) magnitude = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(magnitude)));
  // Negates in unsigned arithmetic because the magnitude of INT64_MIN, 2^63, has no positive
  // int64_t; 0 - 2^63 wraps to the right bit pattern.
  value = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
}

// Zero-terminated text into a destination of `size` bytes.
bool PutZeroText(void* destination, int32_t size, std::string_view text) {
  // A buffer without room for the terminator is the one failure. Text that is too long is cut and
  // still reported as success: size 5 takes "abcd" of "abcdef" and a zero.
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
  // One byte of the buffer belongs to the length, and the cap on the count keeps it within that
  // byte. With size 1 the result is just a zero length.
  const size_t count = std::min({text.size(), static_cast<size_t>(size - 1), kShortStringMax});
  auto* out = static_cast<uint8_t*>(destination);
  out[0] = static_cast<uint8_t>(count);
  std::memcpy(out + 1, text.data(), count);
  return true;
}

// Zero-terminated UTF-16 into a destination of `size` bytes (units written
// little-endian, byte by byte: the caller's buffer need not be aligned).
void PutZeroWide(void* destination, int32_t size, std::u16string_view text) {
  // Under two bytes even the terminator has no room, so nothing is written.
  if (size < 2) return;
  // The size is in bytes and one unit is kept for the terminator: size 9 gives 9 / 2 - 1 = 3
  // characters, and the odd last byte stays untouched.
  const size_t count = std::min(text.size(), static_cast<size_t>(size / 2 - 1));
  auto* out = static_cast<uint8_t*>(destination);
  for (size_t i = 0; i < count; ++i) TvrMemory::PutWord(out, 2 * i, text[i]);
  TvrMemory::PutWord(out, 2 * count, 0);
}

// The source must contain a zero byte, since no length limits the scan.
std::string ReadZeroText(const void* source) { return std::string(static_cast<const char*>(source)); }

// The count alone decides the length, so zero bytes within the text are kept, unlike in
// ReadZeroText.
std::string ReadCountedText(const void* source) {
  const auto* in = static_cast<const uint8_t*>(source);
  return std::string(reinterpret_cast<const char*>(in + 1), in[0]);
}

// Reads word by word through TvrMemory, so no char16_t pointer into the caller's buffer is formed.
// The source must end with a zero unit; the terminator is not part of the result.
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

// The text of the three text kinds, as 8-bit text.
std::string SourceText(TQlbValueKind kind, const void* source) {
  switch (kind) {
    case kValueText:
      return ReadZeroText(source);
    case kValueCountedText:
      return ReadCountedText(source);
    // Every other kind is read as zero-terminated UTF-16, so callers have to handle the number
    // kinds before they come here. The conversion goes through the ANSI code page.
    default:
      return WideToAnsi(ReadZeroWide(source));
  }
}

// Wide text is passed on unconverted and so keeps characters that the ANSI code page lacks; the
// 8-bit kinds are widened.
std::u16string SourceWideText(TQlbValueKind kind, const void* source) {
  return kind == kValueWideText ? ReadZeroWide(source) : AnsiToWide(SourceText(kind, source));
}

int32_t GetInt32(const void* source) { return TvrMemory::GetInteger(source, 0); }
double GetDoubleValue(const void* source) { return TvrMemory::GetDouble(source, 0); }

// The text kinds 3 and 4 of a destination; -14 for the others.
TQlbResult PutText(TQlbValueKind kind, void* destination, int32_t size, std::string_view text) {
  // A buffer too small for any text yields the same code as a kind that is not handled here. A
  // text that had to be cut counts as success.
  if (kind == kValueText) return PutZeroText(destination, size, text) ? 0 : -kMsgNotADataField;
  if (kind == kValueCountedText) return PutCountedText(destination, size, text) ? 0 : -kMsgNotADataField;
  return -kMsgNotADataField;
}

// A value beyond 32 bits is refused, never cut.
TQlbResult PutInt32(void* destination, int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) return -kMsgValueOutOfRange;
  TvrMemory::PutInteger(destination, 0, static_cast<int32_t>(v));
  return 0;
}

// Returns 0 in every case, so that the Get functions can return its result directly, as they do
// with PutInt32 and PutText.
TQlbResult PutDouble(void* destination, double v) {
  TvrMemory::PutDouble(destination, 0, v);
  return 0;
}

// Whole numbers of the integer types, from any kind they take but the native
// one. A text's value is kept whole when lowBitsOfText (the column keeps its
// low bits), else checked against [low, high] like the other kinds.
TQlbResult WholeValue(TQlbValueKind kind, const void* source, bool wide64, int64_t low, int64_t high,
                      bool lowBitsOfText, int64_t& out) {
  // The kinds not named here are taken to be text, so the caller must deal with the native kind
  // before calling.
  switch (kind) {
    case kValueInt32:
      out = GetInt32(source);
      break;
    case kValueInt64:
      out = TvrMemory::GetInt64(source, 0);
      break;
    case kValueDouble:
      // RoundToRange applies the limits to the rounded value, so this case returns at once and
      // skips the common check at the end.
      return RoundToRange(GetDoubleValue(source), low, high, out) ? 0 : -kMsgValueOutOfRange;
    default: {
      int64_t parsed;
      // Wide text is parsed as it is, without a detour through a code page; the 8-bit kinds come
      // through SourceText.
      const bool ok = kind == kValueWideText ? ParseWholeNumber(ReadZeroWide(source), wide64, parsed)
                                             : ParseWholeNumber(SourceText(kind, source), wide64, parsed);
      // A number too long for the chosen width also ends here, because the parser itself refuses
      // it: "3000000000" without wide64 gives this code and not the out-of-range one.
      if (!ok) return -kMsgNotADataField;
      out = parsed;
      // Skips the limits and leaves the cutting to the caller. SmallIntSet gets 70000 for the text
      // "70000" and stores its low 16 bits, 4464.
      if (lowBitsOfText) return 0;
      break;
    }
  }
  // By now out holds the value even when it is refused, so callers must look at the result before
  // they use it.
  return out < low || out > high ? -kMsgValueOutOfRange : 0;
}

// The pattern must contain "%s": without it find returns npos and replace throws std::out_of_range
// instead of the conversion error.
[[noreturn]] void RaiseConvert(const std::string& pattern, std::string_view text) {
  std::string message = pattern;
  const size_t at = message.find("%s");
  message.replace(at, 2, text);
  throw EConvertError(message);
}

// A number text with "." as decimal point, rounded into [low, high].
int64_t TextToWhole(std::string_view text, int64_t low, int64_t high) {
  // Tries the exact integer reading first because a double holds whole numbers exactly only up to
  // 2^53: "9007199254740993" would come back from ValToFloat as 9007199254740992. Text with a
  // fraction takes the second way, so "12.5" gives 12. ValToFloat can raise an EConvertError of
  // its own, which passes through to the caller.
  int64_t whole;
  if (ParseWholeNumber(text, true, whole) && whole >= low && whole <= high) return whole;
  if (!RoundToRange(ValToFloat(text), low, high, whole)) {
    RaiseConvert("%s is outside the allowed range", text);
  }
  return whole;
}

// ---------------------------------------------------------------------------
// The column's own readers and writers, at the cell's offset, width and level

bool ReadByte(const TQlbColumnCell& c, const uint8_t* record, uint8_t& v) {
  // The result says whether the column has a value; v is the byte read. The helpers from here on
  // hand over the cell's level and null-byte flag, so the codecs below cannot mix them up between
  // reading and writing.
  return ReadColumnByte(record, c.Def.Offset, c.Def.Size, v, c.Level, c.Def.HasNullByte());
}
void WriteByte(const TQlbColumnCell& c, uint8_t* record, uint8_t v) {
  WriteColumnByte(record, c.Def.Offset, c.Def.Size, v, false, c.Level, c.Def.HasNullByte());
}
bool ReadInteger(const TQlbColumnCell& c, const uint8_t* record, int32_t& v) {
  return ReadColumnInteger(record, c.Def.Offset, c.Def.Size, v, c.Level, c.Def.HasNullByte());
}
void WriteInteger(const TQlbColumnCell& c, uint8_t* record, int32_t v) {
  WriteColumnInteger(record, c.Def.Offset, c.Def.Size, v, false, c.Level, c.Def.HasNullByte());
}
// A column narrower than four bytes reads as block 0, which the callers take as no value, instead
// of reading into the next column.
int32_t ReadBlock(const TQlbColumnDef& def, const uint8_t* record) {
  return ColumnValueBytes(def) >= 4 ? TvrMemory::GetInteger(record, def.Offset) : 0;
}
// Mirrors ReadBlock: a column under four bytes is left alone. No null byte is touched, as block
// number 0 itself stands for the missing value.
void WriteBlock(const TQlbColumnCell& c, uint8_t* record, int32_t block) {
  if (ColumnValueBytes(c.Def) >= 4) TvrMemory::PutInteger(record, c.Def.Offset, block);
}
void ReadVariant(const TQlbColumnCell& c, const uint8_t* record, TQlbVariant& value) {
  ReadColumnValue(record, c.Def.Type, c.Def.Offset, value, c.Level, c.Def.HasNullByte(), c.Def.Size);
}
// The text of a Char or string column; Char writes a blank for the empty text.
void WriteTextValue(const TQlbColumnCell& c, uint8_t* record, std::string_view value) {
  // A Char column keeps just the first character of a longer text. CharSet does not come through
  // here and stores code 0 for an empty text instead of the blank.
  if (c.Def.Type == kColumnChar) {
    WriteColumnChar(record, c.Def.Offset, c.Def.Size, value.empty() ? ' ' : value[0], false, c.Level,
                    c.Def.HasNullByte());
    return;
  }
  WriteColumnString(record, c.Def.Offset, c.Def.Size, value, false, c.Level, c.Def.HasNullByte());
}
// Turns the writer's bool into a result code: FloatSet returns it as it is, and FloatFromText
// raises an error when it is negative.
TQlbResult WriteFloat(const TQlbColumnCell& c, uint8_t* record, double v) {
  return WriteColumnFloat(record, c.Def.Offset, c.Def.Size, v, false, c.Level, c.Def.HasNullByte())
             ? 0
             : -kMsgValueOutOfRange;
}
// As with WriteFloat, a refusal by the writer becomes a result code, which TimeSet returns and
// TimeFromText turns into an exception.
TQlbResult WriteTime(const TQlbColumnCell& c, uint8_t* record, int64_t ticks) {
  return WriteColumnTime(record, c.Def.Offset, c.Def.Size, ticks, false, c.Level, c.Def.HasNullByte())
             ? 0
             : -kMsgValueOutOfRange;
}
void WriteTimeStamp(const TQlbColumnCell& c, uint8_t* record, const TQlbTimeStamp& stamp) {
  WriteColumnTimeStamp(record, c.Def.Offset, c.Def.Size, stamp, false, c.Level, c.Def.HasNullByte());
}
void WriteWide(const TQlbColumnCell& c, uint8_t* record, std::u16string_view value) {
  WriteColumnWideString(record, c.Def.Offset, c.Def.Size, value, false, c.Level, c.Def.HasNullByte());
}
void WriteGuid(const TQlbColumnCell& c, uint8_t* record, const TGuid& guid) {
  WriteColumnGuid(record, c.Def.Offset, c.Def.Size, guid, false, c.Level, c.Def.HasNullByte());
}

// A definition that is not a TQlbNumberColumnDef counts as having two decimals.
int32_t DecimalsOf(const TQlbColumnDef& column) {
  const auto* number = dynamic_cast<const TQlbNumberColumnDef*>(&column);
  return number != nullptr ? number->Decimals : 2;
}

// Ordinals start at 1, so ordinal 3 names Values[2]. Ordinal 0, an ordinal past the list and a
// column that is no enum all give the empty text.
void EnumValueName(const TQlbColumnDef& column, int32_t ordinal, std::string& text) {
  text.clear();
  const auto* enumColumn = dynamic_cast<const TQlbEnumColumnDef*>(&column);
  if (enumColumn == nullptr || ordinal < 1 || ordinal > static_cast<int32_t>(enumColumn->Values.size())) return;
  text = enumColumn->Values[static_cast<size_t>(ordinal - 1)];
}

// As ordinals start at 1, the callers can read 0 as "no such name"; a column that is no enum gives
// 0 as well.
int32_t EnumOrdinal(const TQlbColumnDef& column, std::string_view text) {
  const auto* enumColumn = dynamic_cast<const TQlbEnumColumnDef*>(&column);
  return enumColumn != nullptr ? enumColumn->IndexOfValue(text) : 0;
}

// The value read as a script value and shown as text (the number types and Guid).
bool VariantToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  // Reuses the cell's variant from call to call, so it is emptied first; otherwise a value left
  // from an earlier record could pass for this one. Because of this shared scratch, two threads
  // must not use one cell at the same time.
  TQlbVariant& value = c.Scratch;
  QlbVarSetNull(value);
  ReadVariant(c, record, value);
  const bool present = value.Tag != etNothing;
  // The text is left as it was when the value is NULL, so the caller has to go by the result.
  if (present) text = QlbVarToText(value);
  return present;
}

// ---------------------------------------------------------------------------
// Char: one 8-bit character, code 0 the empty text.

TQlbResult CharGet(const TQlbColumnDef& def, int32_t level, const uint8_t* record, TQlbValueKind kind, void* destination,
                   int32_t size, bool& present) {
  auto* out = static_cast<uint8_t*>(destination);
  // A column without a value byte reads as code 0, hence as the empty text and not present.
  const uint8_t stored = ColumnValueBytes(def) >= 1 ? record[def.Offset] : 0;
  // The caller's verdict comes in through present, and code 0 can only lower it; a value already
  // marked NULL stays NULL.
  present = present && stored != 0;
  // Used for the two 8-bit text kinds alone. The native, number and wide kinds return the stored
  // code without conversion.
  const char ansi = LevelStoresOemText(level) ? OemToAnsiChar(static_cast<char>(stored)) : static_cast<char>(stored);
  switch (kind) {
    case kValueNative:
      out[0] = stored;
      return 0;
    case kValueInt32:
      return PutInt32(out, stored);
    case kValueDouble:
      return PutDouble(out, stored);
    case kValueText:
      // Both text forms need two bytes here, the character with its terminator or the count with
      // its character, so a smaller buffer is refused and nothing is cut.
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

TQlbResult CharSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  if (kind == kValueNative) {
    // With no byte to store into, the value is dropped and the call still succeeds.
    if (ColumnValueBytes(c.Def) < 1) return 0;
    record[c.Def.Offset] = static_cast<const uint8_t*>(source)[0];
    // The raw store bypasses WriteColumnChar, which is handed the null-byte flag, so the null byte
    // has to be updated separately.
    SetColumnNullByte(record, c.Def, false);
  } else {
    const std::string value = SourceText(kind, source);
    // An empty text becomes code 0, which CharGet reports as not present; any other text is cut to
    // its first character.
    WriteColumnChar(record, c.Def.Offset, c.Def.Size, value.empty() ? '\0' : value[0], false, c.Level,
                    c.Def.HasNullByte());
  }
  return 0;
}

bool CharToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  char ch;
  const bool present = ReadColumnChar(record, c.Def.Offset, c.Def.Size, ch, c.Level, c.Def.HasNullByte());
  text.assign(1, ch);
  // Code 0 is shown as the empty text. The result remains the reader's verdict and is not changed
  // by this.
  if (!text.empty() && text[0] == '\0') text.clear();
  return present;
}

// Serves both the Char and the String row of kCodecs; WriteTextValue tells the two apart by the
// column's type.
void TextFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) { WriteTextValue(c, record, text); }

// ---------------------------------------------------------------------------
// string: counted 8-bit text.

TQlbResult StringGet(const TQlbColumnDef& def, int32_t level, const uint8_t* record, TQlbValueKind kind, void* destination,
                     int32_t size, bool&) {
  // Refuses unsupported kinds before anything is read. Wide text is among them, although StringSet
  // accepts it.
  if (kind != kValueNative && kind != kValueText && kind != kValueCountedText) return -kMsgNotADataField;
  std::string raw;
  // The stored characters, converted below when the kind asks for text.
  ReadColumnString(record, def.Offset, def.Size, raw, kFirstAnsiLevel, def.HasNullByte());
  // The read above passed kFirstAnsiLevel in place of the real level, so the conversion is decided
  // here, where the kind is known: native callers get the stored characters, text callers get
  // ANSI.
  if (kind != kValueNative && LevelStoresOemText(level)) OemToAnsiStr(raw);
  if (kind == kValueText) return PutZeroText(destination, size, raw) ? 0 : -kMsgNotADataField;
  // The native form has the same layout as counted text, a length byte and the characters, so both
  // kinds end here and differ only in the conversion above.
  return PutCountedText(destination, size, raw) ? 0 : -kMsgNotADataField;
}

TQlbResult StringSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  // The native source is laid out as counted text and must be sorted out here, as SourceText would
  // read it as UTF-16.
  const std::string value =
      kind == kValueNative || kind == kValueCountedText ? ReadCountedText(source) : SourceText(kind, source);
  WriteTextValue(c, record, value);
  return 0;
}

bool StringToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  return ReadColumnString(record, c.Def.Offset, c.Def.Size, text, c.Level, c.Def.HasNullByte());
}

// ---------------------------------------------------------------------------
// SmallInt, Byte and Boolean: small whole numbers.

TQlbResult SmallNumberGet(const TQlbColumnDef& def, int32_t level, const uint8_t* record, TQlbValueKind kind, void* destination,
                          int32_t size, bool&) {
  const TQlbColumnType type = def.Type;
  int64_t v = 0;
  // SmallInt is signed and two bytes wide; Byte and Boolean share the unsigned single byte.
  if (type == kColumnSmallInt) {
    int16_t s;
    ReadColumnSmallInt(record, def.Offset, def.Size, s, level, def.HasNullByte());
    v = s;
  } else {
    uint8_t b;
    ReadColumnByte(record, def.Offset, def.Size, b, level, def.HasNullByte());
    v = b;
  }
  switch (kind) {
    case kValueNative:
      // Copies the stored bytes and not v, so the destination needs two bytes for SmallInt and one
      // for the other types.
      std::memcpy(destination, record + def.Offset, type == kColumnSmallInt ? 2 : 1);
      return 0;
    case kValueInt32:
      return PutInt32(destination, v);
    case kValueDouble:
      return PutDouble(destination, static_cast<double>(v));
    case kValueText:
    case kValueCountedText:
      // For a Boolean each value but 0 counts as "True" in text, while the number kinds above
      // return the value itself: 2 reads as "True" or as 2.
      return PutText(kind, destination, size,
                     type == kColumnBoolean ? (v != 0 ? "True" : "False") : std::to_string(v));
    default:
      return -kMsgNotADataField;
  }
}

TQlbResult SmallIntSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  int64_t v;
  if (kind == kValueNative) {
    v = static_cast<int16_t>(TvrMemory::GetWord(source, 0));
  } else {
    // The limits are those of 32 bits for each kind, not those of the column, since the store
    // below keeps the low 16 bits.
    const TQlbResult r = WholeValue(kind, source, false, INT32_MIN, INT32_MAX, true, v);
    if (r < 0) return r;
  }
  // Keeps the low 16 bits as two's complement: 70000 is stored as 4464 and 40000 as -25536.
  WriteColumnSmallInt(record, c.Def.Offset, c.Def.Size, static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)),
                      false, c.Level, c.Def.HasNullByte());
  return 0;
}

// Stricter than SmallIntSet: text outside -32768 to 32767 raises EConvertError and is not reduced
// to its low bits.
void SmallIntFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  WriteColumnSmallInt(record, c.Def.Offset, c.Def.Size, static_cast<int16_t>(TextToWhole(text, INT16_MIN, INT16_MAX)),
                      false, c.Level, c.Def.HasNullByte());
}

TQlbResult ByteSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  int64_t v;
  if (kind == kValueNative) {
    v = static_cast<const uint8_t*>(source)[0];
  } else if (kind == kValueDouble) {
    // A double must round to 0 to 255, so 300.0 is refused. The whole-number and text kinds below
    // keep their low 8 bits instead, so an Int32 of 300 is stored as 44 and -1 as 255.
    const TQlbResult r = WholeValue(kind, source, false, 0, UINT8_MAX, false, v);
    if (r < 0) return r;
  } else {
    const TQlbResult r = WholeValue(kind, source, false, INT32_MIN, INT32_MAX, true, v);
    if (r < 0) return r;
  }
  WriteByte(c, record, static_cast<uint8_t>(v & 0xFF));
  return 0;
}

// Raises EConvertError outside 0 to 255, where ByteSet would keep the low bits of the same text.
void ByteFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  WriteByte(c, record, static_cast<uint8_t>(TextToWhole(text, 0, UINT8_MAX)));
}

TQlbResult BooleanSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  uint8_t v;
  if (kind == kValueNative) {
    // The native byte is stored as given and is not reduced to 0 or 1, unlike the two cases below.
    v = static_cast<const uint8_t*>(source)[0];
  } else if (kind == kValueInt32) {
    v = GetInt32(source) != 0 ? 1 : 0;
  } else {
    // Upper and lower case do not matter here, and each text other than "True" stores 0 without an
    // error.
    v = EqualsNoCase(SourceText(kind, source), "True") ? 1 : 0;
  }
  WriteByte(c, record, v);
  return 0;
}

bool BooleanToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  uint8_t b;
  const bool present = ReadByte(c, record, b);
  // Filled in even for NULL, so callers must use the returned flag to tell a missing value from a
  // stored 0.
  text = b != 0 ? "True" : "False";
  return present;
}

// Compares exactly, unlike BooleanSet: "True" and "Ja" store 1, while "true" or "1" store 0
// without an error.
void BooleanFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  WriteByte(c, record, text == "True" || text == "Ja" ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Float: an IEEE double (a 6-byte real in old files).

TQlbResult FloatGet(const TQlbColumnDef& def, int32_t level, const uint8_t* record, TQlbValueKind kind, void* destination,
                    int32_t size, bool&) {
  double v;
  ReadColumnFloat(record, def.Offset, def.Size, v, level, def.HasNullByte());
  switch (kind) {
    // The native form here is the converted 8-byte double and not a copy of the stored bytes, so a
    // caller gets eight bytes even from a 6-byte column.
    case kValueNative:
    case kValueDouble:
      return PutDouble(destination, v);
    case kValueText:
      // Keeps size - 1 from going negative, which as a size_t would become an enormous limit.
      if (size < 1) return -kMsgNotADataField;
      FloatToPCharBuf(static_cast<char*>(destination), static_cast<size_t>(size - 1), v);
      return 0;
    case kValueCountedText:
      // Counted text follows the column's number of decimals; the zero-terminated form above is
      // made without them.
      return PutText(kind, destination, size, FloatToShortText(DecimalsOf(def), v));
    default:
      return -kMsgNotADataField;
  }
}

TQlbResult FloatSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  double v;
  if (kind == kValueNative || kind == kValueDouble) {
    v = GetDoubleValue(source);
  } else if (kind == kValueInt32) {
    v = GetInt32(source);
  } else {
    const std::string number = SourceText(kind, source);
    // The Set functions report bad input by result code, so the parser's exception is caught here.
    // FloatFromText lets the same exception pass to its caller.
    try {
      v = ValToFloat(number);
    } catch (const EConvertError&) {
      return -kMsgNotADataField;
    }
  }
  return WriteFloat(c, record, v);
}

bool FloatToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  double v;
  const bool present = ReadColumnFloat(record, c.Def.Offset, c.Def.Size, v, c.Level, c.Def.HasNullByte());
  if (present) text = FloatToShortText(DecimalsOf(c.Def), v);
  return present;
}

// Two failures are possible: ValToFloat raises for text it cannot read, and a number the writer
// refuses raises here.
void FloatFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  if (WriteFloat(c, record, ValToFloat(text)) < 0) RaiseConvert("%s is outside the allowed range", text);
}

// ---------------------------------------------------------------------------
// Date: a packed date, 0 the NULL.

TQlbResult DateGet(const TQlbColumnDef& def, int32_t level, const uint8_t* record, TQlbValueKind kind, void* destination,
                   int32_t size, bool& present) {
  int32_t packed;
  ReadColumnInteger(record, def.Offset, def.Size, packed, level, def.HasNullByte());
  // The packed value alone decides, replacing both the caller's verdict and the reader's result.
  present = packed != 0;
  switch (kind) {
    case kValueNative:
    case kValueInt32:
      TvrMemory::PutInteger(destination, 0, packed);
      return 0;
    case kValueDouble:
      // Gives the days since kDateTimeOriginDay. A missing date becomes 0.0 and is not sent
      // through PackedToDayNumber, so callers have to check present to tell it from the origin day
      // itself.
      return PutDouble(destination,
                       packed == 0 ? 0.0 : static_cast<double>(PackedToDayNumber(packed)) - kDateTimeOriginDay);
    case kValueText:
    case kValueCountedText:
      return PutText(kind, destination, size, PackedDateToFixedText(packed));
    default:
      return -kMsgNotADataField;
  }
}

TQlbResult DateSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  int32_t packed;
  if (kind == kValueNative) {
    packed = GetInt32(source);
  } else if (kind == kValueDouble) {
    const double v = GetDoubleValue(source);
    if (!std::isfinite(v)) return -kMsgValueOutOfRange;
    // Only the date of the stamp is used, so the time of day in the double is dropped without the
    // rounding that DateFromText does.
    const TQlbTimeStamp stamp = DateTimeToQlbTimeStamp(v);
    // Packed date 0 means NULL, so a double that converts to it is refused and not stored as a
    // missing value.
    if (stamp.Date == 0) return -kMsgValueOutOfRange;
    packed = stamp.Date;
  } else {
    if (ParseDateText(SourceText(kind, source), packed) != 0) return -kMsgNotADataField;
  }
  WriteInteger(c, record, packed);
  return 0;
}

bool DateToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  int32_t packed;
  // A packed date of 0 is NULL even where the reader reports a value.
  const bool present = ReadInteger(c, record, packed) && packed != 0;
  if (present) text = PackedDateToFixedText(packed);
  return present;
}

// A time past noon rounds the date up to the next day.
void DateFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  TQlbTimeStamp stamp;
  if (ParseDateTimeText(text, stamp) != 0) RaiseConvert("%s is not a valid date time", text);
  int32_t packed = stamp.Date;
  // The step goes through the day number, so the last day of a month or year runs on correctly
  // into the next. A missing date is left at 0. A text for 12:00:00.000 keeps its date, and one
  // millisecond more moves it to the next day.
  if (stamp.Time > kNoonMs && packed != 0) packed = DayNumberToPacked(PackedToDayNumber(packed) + 1);
  WriteInteger(c, record, packed);
}

// ---------------------------------------------------------------------------
// Memo, Blob and WideMemo: the number of the value's first block.

TQlbResult BlockGet(const TQlbColumnDef& def, int32_t, const uint8_t* record, TQlbValueKind kind, void* destination,
                    int32_t size, bool& present) {
  const int32_t block = ReadBlock(def, record);
  // Block 0 means that no value exists, whatever the caller passed in.
  present = block != 0;
  switch (kind) {
    case kValueNative:
    case kValueInt32:
      TvrMemory::PutInteger(destination, 0, block);
      return 0;
    case kValueText:
    case kValueCountedText:
      // The text kinds give a marker for the column and never its contents. A Blob has a marker
      // for a missing value too, while a memo gives the empty text.
      if (def.Type == kColumnBlob) return PutText(kind, destination, size, block != 0 ? "(BLOB)" : "(Blob)");
      return PutText(kind, destination, size, block != 0 ? "Memo" : "");
    default:
      return -kMsgNotADataField;
  }
}

// The kind is ignored because the three rows that use this function take the native kind alone.
TQlbResult BlockSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind, const void* source) {
  WriteBlock(c, record, GetInt32(source));
  return 0;
}

// Also used by the WideMemo row, so both memo types show the same marker.
bool MemoToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  const bool present = ReadBlock(c.Def, record) != 0;
  if (present) text = "Memo";
  return present;
}

bool BlobToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  const bool present = ReadBlock(c.Def, record) != 0;
  if (present) text = "Blob";
  return present;
}

// ---------------------------------------------------------------------------
// Enum: the ordinal of a value name, 0 the NULL.

TQlbResult EnumGet(const TQlbColumnDef& def, int32_t level, const uint8_t* record, TQlbValueKind kind, void* destination,
                   int32_t size, bool& present) {
  uint8_t ordinal;
  present = ReadColumnEnum(record, def.Offset, def.Size, ordinal, level, def.HasNullByte());
  switch (kind) {
    case kValueNative:
      // Copies the stored byte itself; the other kinds use the ordinal that ReadColumnEnum
      // returned.
      static_cast<uint8_t*>(destination)[0] = record[def.Offset];
      return 0;
    case kValueInt32:
      return PutInt32(destination, ordinal);
    case kValueText:
    case kValueCountedText: {
      std::string name;
      // An ordinal without a name in the definition gives the empty text and no error.
      EnumValueName(def, ordinal, name);
      return PutText(kind, destination, size, name);
    }
    default:
      return -kMsgNotADataField;
  }
}

TQlbResult EnumSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  int64_t ordinal;
  if (kind == kValueNative) {
    ordinal = static_cast<const uint8_t*>(source)[0];
  } else if (kind == kValueInt32) {
    ordinal = GetInt32(source);
    // The limit is that of the stored byte and not the number of names in the definition, so 256
    // is refused. An ordinal beyond the list is stored and later shows as the empty text.
    if (ordinal < 0 || ordinal > UINT8_MAX) return -kMsgValueOutOfRange;
  } else {
    const std::string name = SourceText(kind, source);
    // The empty text is the way to store NULL by name; it skips the lookup so that the test below
    // can treat every other 0 as an unknown name.
    ordinal = name.empty() ? 0 : EnumOrdinal(c.Def, name);
    // An unknown name is refused, never stored as NULL.
    if (ordinal == 0 && !name.empty()) return -kMsgNotADataField;
  }
  WriteByte(c, record, static_cast<uint8_t>(ordinal));
  return 0;
}

bool EnumToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  uint8_t ordinal;
  const bool present = ReadColumnEnum(record, c.Def.Offset, c.Def.Size, ordinal, c.Level, c.Def.HasNullByte());
  // An ordinal past the list leaves the text empty while the result still says that a value is
  // present.
  if (present) EnumValueName(c.Def, ordinal, text);
  return present;
}

// A one-character text of code 0..15 or 255 is the ordinal itself.
void EnumFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  int32_t ordinal;
  // The casts matter where char is signed, since code 255 would otherwise compare as -1. A
  // one-character name such as "A", code 65, lies outside both ranges and is still looked up as a
  // name.
  if (text.size() == 1 && (static_cast<unsigned char>(text[0]) < 16 || static_cast<unsigned char>(text[0]) == 255)) {
    ordinal = static_cast<unsigned char>(text[0]);
  } else {
    ordinal = EnumOrdinal(c.Def, text);
    if (ordinal == 0) RaiseConvert("%s is not a valid enumeration value", text);
  }
  WriteByte(c, record, static_cast<uint8_t>(ordinal));
}

// ---------------------------------------------------------------------------
// RecordId, LongInt, LinkPart and Link: 32-bit whole numbers (a Link's 0 is
// no link).

TQlbResult Int32Get(const TQlbColumnDef& def, int32_t, const uint8_t* record, TQlbValueKind kind, void* destination,
                    int32_t size, bool& present) {
  const TQlbColumnType type = def.Type;
  // A column under four bytes reads as 0, so nothing beyond its own bytes is touched.
  const int32_t v = ColumnValueBytes(def) >= 4 ? TvrMemory::GetInteger(record, def.Offset) : 0;
  // For a Link 0 means no link and so no value. For the other types 0 is an ordinary number and
  // the caller's verdict stands.
  if (type == kColumnLink) present = v != 0;
  switch (kind) {
    case kValueNative:
    case kValueInt32:
      TvrMemory::PutInteger(destination, 0, v);
      return 0;
    case kValueDouble:
      // Together with the test in the zero-terminated text case, this keeps the function in step
      // with the gives masks of the four rows that share it: RecordId offers Double and counted
      // text, the others both 8-bit text kinds but no Double.
      if (type != kColumnRecordId) return -kMsgNotADataField;
      return PutDouble(destination, v);
    case kValueText:
      if (type == kColumnRecordId) return -kMsgNotADataField;
      return PutText(kind, destination, size, std::to_string(v));
    case kValueCountedText:
      return PutText(kind, destination, size, std::to_string(v));
    default:
      return -kMsgNotADataField;
  }
}

TQlbResult Int32Set(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  int64_t v;
  if (kind == kValueNative) {
    v = GetInt32(source);
  } else {
    // Values are checked here and never reduced to low bits. Text is parsed with 32-bit width, so
    // "$FFFFFFFF" is stored as -1.
    const TQlbResult r = WholeValue(kind, source, false, INT32_MIN, INT32_MAX, false, v);
    if (r < 0) return r;
  }
  WriteInteger(c, record, static_cast<int32_t>(v));
  return 0;
}

// TextToWhole parses with 64-bit width, where "$FFFFFFFF" means 4294967295 and not the -1 that
// Int32Set makes of it.
void Int32FromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  WriteInteger(c, record, static_cast<int32_t>(TextToWhole(text, INT32_MIN, INT32_MAX)));
}

TQlbResult LinkSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  int32_t v;
  if (kind == kValueNative || kind == kValueInt32) {
    v = GetInt32(source);
  } else {
    // Text names the target record and is resolved by the host. A negative answer is an error code
    // and is returned unchanged, leaving the record as it was.
    const int32_t id = c.Host.ResolveLinkText(c.Column, SourceWideText(kind, source));
    if (id < 0) return static_cast<TQlbResult>(id);
    v = id;
  }
  // This writer takes no null-byte flag, unlike most of the others, since id 0 already says that
  // there is no link.
  WriteColumnLink(record, c.Def.Offset, c.Def.Size, v, false, c.Level);
  return 0;
}

// Expects the target's number as text and does no lookup through the host, unlike LinkSet.
void LinkFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  WriteColumnLink(record, c.Def.Offset, c.Def.Size, static_cast<int32_t>(TextToWhole(text, INT32_MIN, INT32_MAX)),
                  false, c.Level);
}

// ---------------------------------------------------------------------------
// Relation: no value in the record; its links live in the relation table.

TQlbResult RelationGet(const TQlbColumnDef&, int32_t, const uint8_t*, TQlbValueKind kind, void* destination, int32_t size,
                       bool&) {
  switch (kind) {
    case kValueNative:
      // Reports success without writing to the destination, as the record holds nothing to copy;
      // present keeps the caller's verdict.
      return 0;
    case kValueText:
    case kValueCountedText:
      return PutText(kind, destination, size, "");
    case kValueWideText:
      PutZeroWide(destination, size, u"");
      return 0;
    default:
      return -kMsgNotADataField;
  }
}

// Hands the text to the host, as the links are not stored in the column itself. The host's result
// goes back to the caller unchanged.
TQlbResult RelationSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  return c.Host.StoreRelationText(record, c.Column, SourceWideText(kind, source));
}

// Reports no value in every case and leaves the text alone.
bool RelationToText(const TQlbColumnCell&, const uint8_t*, std::string&) { return false; }

// ---------------------------------------------------------------------------
// Time: 100-ns ticks in memory; minutes, milliseconds or ticks stored.

TQlbResult TimeGet(const TQlbColumnDef& def, int32_t level, const uint8_t* record, TQlbValueKind kind, void* destination,
                   int32_t size, bool&) {
  int64_t ticks;
  ReadColumnTime(record, def.Offset, def.Size, ticks, level, def.HasNullByte());
  switch (kind) {
    case kValueNative:
      // Native means the stored form, so its unit depends on the column's width; the other kinds
      // start from the ticks. The copy is limited to eight bytes.
      std::memcpy(destination, record + def.Offset, std::min<uint32_t>(ColumnValueBytes(def), 8));
      return 0;
    case kValueInt32:
      // The division drops fractions of a millisecond. The column's ticks can exceed 32 bits of
      // milliseconds, about 24.8 days, and PutInt32 then refuses the value.
      return PutInt32(destination, ticks / kTicksPerMs);
    case kValueDouble:
      // A fraction of a day, so noon gives 0.5.
      return PutDouble(destination, static_cast<double>(ticks) / static_cast<double>(kTicksPerDay));
    case kValueText:
    case kValueCountedText:
      return PutText(kind, destination, size, TicksToTimeText(4, ticks));
    default:
      return -kMsgNotADataField;
  }
}

TQlbResult TimeSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  int64_t ticks;
  if (kind == kValueNative) {
    const uint32_t n = ColumnValueBytes(c.Def);
    // Expects the same stored form that TimeGet returns for the native kind. It bypasses the
    // column writer, so neither a conversion nor a range check takes place and the null byte is
    // updated by hand.
    std::memcpy(record + c.Def.Offset, source, std::min<uint32_t>(n, 8));
    SetColumnNullByte(record, c.Def, false);
    return 0;
  }
  if (kind == kValueInt32) {
    // Widened before the multiplication, because the ticks of a full day no longer fit into 32
    // bits.
    ticks = static_cast<int64_t>(GetInt32(source)) * kTicksPerMs;
  } else if (kind == kValueDouble) {
    // The product is checked and not just cast, so NaN, infinity and a number of days too large
    // for 64-bit ticks are refused.
    if (!RoundToRange(GetDoubleValue(source) * static_cast<double>(kTicksPerDay), INT64_MIN, INT64_MAX, ticks)) {
      return -kMsgValueOutOfRange;
    }
  } else {
    if (ParseTimeTicks(SourceText(kind, source), ticks) != 0) return -kMsgNotADataField;
  }
  return WriteTime(c, record, ticks);
}

bool TimeToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  int64_t ticks;
  const bool present = ReadColumnTime(record, c.Def.Offset, c.Def.Size, ticks, c.Level, c.Def.HasNullByte());
  if (present) text = TicksToTimeText(4, ticks);
  return present;
}

void TimeFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  TQlbTimeStamp stamp;
  if (ParseDateTimeText(text, stamp) != 0) RaiseConvert("%s is not a valid date time", text);
  // Only the time of the parsed stamp is used and a date in the text is dropped. The value has a
  // precision of milliseconds, widened to ticks in 64 bits.
  if (WriteTime(c, record, static_cast<int64_t>(stamp.Time) * kTicksPerMs) < 0) {
    RaiseConvert("%s is outside the allowed range", text);
  }
}

// ---------------------------------------------------------------------------
// TimeStamp: a packed date and the milliseconds of the day.

TQlbResult TimeStampGet(const TQlbColumnDef& def, int32_t level, const uint8_t* record, TQlbValueKind kind, void* destination,
                        int32_t size, bool& present) {
  TQlbTimeStamp stamp;
  ReadColumnTimeStamp(record, def.Offset, def.Size, stamp, level, def.HasNullByte());
  switch (kind) {
    case kValueNative:
      std::memcpy(destination, record + def.Offset, std::min<uint32_t>(ColumnValueBytes(def), 8));
      return 0;
    case kValueDouble:
      // Date 0 marks a missing stamp. The double case lowers present itself because the 0.0 it
      // returns would otherwise look like a real value.
      if (stamp.Date == 0) present = false;
      return PutDouble(destination, stamp.Date == 0 ? 0.0 : QlbTimeStampToDateTime(stamp));
    case kValueText:
    case kValueCountedText:
      return PutText(kind, destination, size, TimeStampToFixedText(stamp, 4));
    default:
      return -kMsgNotADataField;
  }
}

TQlbResult TimeStampSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  TQlbTimeStamp stamp;
  if (kind == kValueNative) {
    // The native form is eight bytes, the date in the first four and the time in the last four;
    // TimeStampCompare relies on the same order in stored values.
    stamp.Date = GetInt32(source);
    stamp.Time = TvrMemory::GetInteger(source, 4);
  } else if (kind == kValueDouble) {
    const double v = GetDoubleValue(source);
    if (!std::isfinite(v)) return -kMsgValueOutOfRange;
    stamp = DateTimeToQlbTimeStamp(v);
    // The conversion can yield date 0, which stands for NULL, so such a double is refused and not
    // stored as a missing value.
    if (stamp.Date == 0) return -kMsgValueOutOfRange;
  } else {
    if (ParseDateTimeText(kind == kValueWideText ? WideToAnsi(ReadZeroWide(source)) : SourceText(kind, source),
                          stamp) != 0) {
      return -kMsgNotADataField;
    }
  }
  WriteTimeStamp(c, record, stamp);
  return 0;
}

bool TimeStampToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  TQlbTimeStamp stamp;
  const bool present =
      ReadColumnTimeStamp(record, c.Def.Offset, c.Def.Size, stamp, c.Level, c.Def.HasNullByte()) && stamp.Date != 0;
  if (present) text = TimeStampToFixedText(stamp, 4);
  return present;
}

void TimeStampFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  TQlbTimeStamp stamp;
  // The stamp is stored as parsed, without the rounding to a day that DateFromText does.
  if (ParseDateTimeText(text, stamp) != 0) RaiseConvert("%s is not a valid date time", text);
  WriteTimeStamp(c, record, stamp);
}

// ---------------------------------------------------------------------------
// WideString: counted UTF-16 text.

TQlbResult WideGet(const TQlbColumnDef& def, int32_t level, const uint8_t* record, TQlbValueKind kind, void* destination,
                   int32_t size, bool&) {
  std::u16string text;
  ReadColumnWideString(record, def.Offset, def.Size, text, level, def.HasNullByte());
  switch (kind) {
    case kValueNative:
      // Copies the count word and the characters in use, not the full width of the column: three
      // characters make 2 + 2 * 3 = 8 bytes.
      std::memcpy(destination, record + def.Offset, 2 + 2 * text.size());
      return 0;
    case kValueText:
    case kValueCountedText:
      return PutText(kind, destination, size, WideToAnsi(text));
    case kValueWideText:
      PutZeroWide(destination, size, text);
      return 0;
    default:
      return -kMsgNotADataField;
  }
}

TQlbResult WideSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  std::u16string value;
  if (kind == kValueNative) {
    // The native source starts with a count of UTF-16 units, not bytes. Each unit is then read
    // through GetWord, so the value is built without a char16_t pointer into the source.
    const uint16_t count = TvrMemory::GetWord(source, 0);
    value.resize(count);
    for (size_t i = 0; i < count; ++i) value[i] = static_cast<char16_t>(TvrMemory::GetWord(source, 2 + 2 * i));
  } else {
    value = SourceWideText(kind, source);
  }
  WriteWide(c, record, value);
  return 0;
}

bool WideToText(const TQlbColumnCell& c, const uint8_t* record, std::string& text) {
  std::u16string wide;
  const bool present = ReadColumnWideString(record, c.Def.Offset, c.Def.Size, wide, c.Level, c.Def.HasNullByte());
  // Set even for NULL, so the returned flag is what tells a missing value from an empty one.
  text = WideToAnsi(wide);
  return present;
}

void WideFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) { WriteWide(c, record, AnsiToWide(text)); }

// ---------------------------------------------------------------------------
// HugeInt: a 64-bit whole number.

TQlbResult HugeIntGet(const TQlbColumnDef& def, int32_t level, const uint8_t* record, TQlbValueKind kind, void* destination,
                      int32_t size, bool&) {
  int64_t v;
  ReadColumnInt64(record, def.Offset, def.Size, v, level, def.HasNullByte());
  switch (kind) {
    case kValueNative:
    case kValueInt64:
      TvrMemory::PutInt64(destination, 0, v);
      return 0;
    case kValueInt32:
      // Refuses a value beyond 32 bits. A caller that needs the full range has to ask for the
      // Int64 or native kind.
      return PutInt32(destination, v);
    case kValueText:
    case kValueCountedText:
      return PutText(kind, destination, size, std::to_string(v));
    default:
      return -kMsgNotADataField;
  }
}

TQlbResult HugeIntSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  int64_t v;
  if (kind == kValueNative) {
    v = TvrMemory::GetInt64(source, 0);
  } else {
    // The 64-bit width lets text use the whole range, and "$FFFFFFFFFFFFFFFF" is read as -1. A
    // double is rounded first and refused from 2^63 upwards.
    const TQlbResult r = WholeValue(kind, source, true, INT64_MIN, INT64_MAX, false, v);
    if (r < 0) return r;
  }
  WriteColumnInt64(record, c.Def.Offset, c.Def.Size, v, false, c.Level, c.Def.HasNullByte());
  return 0;
}

void HugeIntFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  // TextToWhole reads a plain whole number without going through a double, so all 19 digits of a
  // large value survive.
  WriteColumnInt64(record, c.Def.Offset, c.Def.Size, TextToWhole(text, INT64_MIN, INT64_MAX), false, c.Level,
                   c.Def.HasNullByte());
}

// ---------------------------------------------------------------------------
// Guid: 16 bytes; its text the registry form.

TQlbResult GuidGet(const TQlbColumnDef& def, int32_t level, const uint8_t* record, TQlbValueKind kind, void* destination,
                   int32_t size, bool&) {
  if (kind == kValueNative) {
    std::memcpy(destination, record + def.Offset, std::min<uint32_t>(ColumnValueBytes(def), 16));
    return 0;
  }
  if (kind == kValueInt32 || kind == kValueDouble) return -kMsgNotADataField;
  // A local variant, because this function receives just the column's definition and has no cell
  // whose scratch it could borrow.
  TQlbVariant value;
  QlbVarSetNull(value);
  ReadColumnValue(record, def.Type, def.Offset, value, level, def.HasNullByte(), def.Size);
  // A value that did not arrive as text, such as NULL, gives the empty text and no error.
  const std::u16string text = value.Tag == etString ? value.Text : std::u16string();
  if (kind == kValueWideText) {
    PutZeroWide(destination, size, text);
    return 0;
  }
  return PutText(kind, destination, size, WideToAnsi(text));
}

TQlbResult GuidSet(const TQlbColumnCell& c, uint8_t* record, TQlbValueKind kind, const void* source) {
  TGuid guid;
  if (kind == kValueNative) {
    // The 16 bytes are taken in the order in which GuidGet's native kind hands them out; text goes
    // through the parser instead.
    std::memcpy(guid.Bytes.data(), source, 16);
  } else if (!TextToGuid(AnsiToWide(SourceText(kind, source)), guid)) {
    return -kMsgNotADataField;
  }
  WriteGuid(c, record, guid);
  return 0;
}

void GuidFromText(const TQlbColumnCell& c, uint8_t* record, std::string_view text) {
  TGuid guid;
  // Bad text raises here, where GuidSet returns a result code for the same failure.
  if (!TextToGuid(AnsiToWide(text), guid)) RaiseConvert("%s is not a valid GUID", text);
  WriteGuid(c, record, guid);
}

// ---------------------------------------------------------------------------
// Orders of stored values (Compare). A value shorter than its type's width
// compares equal: only damaged or hand-built definitions make one.

template <class T>
int Sign(T a, T b) {
  // Compares and does not subtract, since a difference such as INT32_MIN - 1 would overflow and
  // could turn the order round.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Doubles in a total order: NaN after every number.
int CompareDoubles(double a, double b) {
  const bool nanA = std::isnan(a);
  const bool nanB = std::isnan(b);
  // Without this test a NaN would compare equal to every number, because both of Sign's
  // comparisons are false for it. Sorting needs a consistent order, so two NaNs are equal and one
  // NaN comes after each number, infinity included.
  if (nanA || nanB) return nanA == nanB ? 0 : (nanA ? 1 : -1);
  return Sign(a, b);
}

// The cast restores the sign: the word 0xFFFF orders as -1, below 0.
int16_t Word16(const uint8_t* value) { return static_cast<int16_t>(TvrMemory::GetWord(value, 0)); }

// The fixed orders: Byte for Char, Byte, Boolean and Enum; Int16 for
// SmallInt; Int32 for Date, RecordId, Link, LongInt and LinkPart; Int64 for
// HugeInt.
template <TQlbFixedOrder Order>
int FixedCompare(const TQlbCompareScope&, const uint8_t* a, const uint8_t* b, uint32_t n) {
  // With the order as a template argument each order has a function of its own. That gives the
  // codec rows a plain function pointer and lets MakeTable compare it with the row's FixedOrder.
  return CompareFixedOrder(Order, a, b, n);
}

int ShortTextCompare(const TQlbCompareScope& scope, const uint8_t* a, const uint8_t* b, uint32_t n) {
  const uint8_t* ca;
  const uint8_t* cb;
  const size_t la = LocateShortText(a, n, ca);
  const size_t lb = LocateShortText(b, n, cb);
  const auto* ta = reinterpret_cast<const char*>(ca);
  const auto* tb = reinterpret_cast<const char*>(cb);
  // OEM text has its own comparison, chosen before the services are looked at, so neither the
  // session nor the scope's flags influence the order in such tables.
  if (LevelStoresOemText(scope.Level)) return CompareOemShortFolded(std::string_view(ta, la), std::string_view(tb, lb));
  // With services the session decides how text is ordered; without them the general folding
  // comparison stands in, with the same flags.
  return scope.Services != nullptr ? scope.Services->CompareAnsiBuffers(ta, tb, la, lb, scope.Flags)
                                   : CompareTextFolded(ta, tb, la, lb, scope.Flags);
}

// A double, or a 6-byte real of the oldest tables.
int FloatCompare(const TQlbCompareScope&, const uint8_t* a, const uint8_t* b, uint32_t n) {
  // The width tells the two formats apart. Reals are widened to double first, so both formats
  // follow the same order, including the rule for NaN.
  if (n >= 8) return CompareDoubles(TvrMemory::GetDouble(a, 0), TvrMemory::GetDouble(b, 0));
  if (n >= 6) {
    return CompareDoubles(static_cast<double>(TvrMemory::GetReal48(a, 0)),
                          static_cast<double>(TvrMemory::GetReal48(b, 0)));
  }
  return 0;
}

// Ticks in 8 bytes (the whole 64 bits decide), milliseconds in 4, or a word.
int TimeCompare(const TQlbCompareScope&, const uint8_t* a, const uint8_t* b, uint32_t n) {
  // Both values come with the same width n and so in the same unit, which is why the stored
  // numbers can be compared without converting them to ticks.
  if (n >= 8) return Sign(TvrMemory::GetInt64(a, 0), TvrMemory::GetInt64(b, 0));
  if (n >= 4) return Sign(TvrMemory::GetInteger(a, 0), TvrMemory::GetInteger(b, 0));
  if (n >= 2) return Sign(Word16(a), Word16(b));
  return 0;
}

// The day, then the time of day.
int TimeStampCompare(const TQlbCompareScope&, const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n < 8) return 0;
  const int day = Sign(TvrMemory::GetInteger(a, 0), TvrMemory::GetInteger(b, 0));
  // The time decides only between stamps of the same day.
  return day != 0 ? day : Sign(TvrMemory::GetInteger(a, 4), TvrMemory::GetInteger(b, 4));
}

int WideCompare(const TQlbCompareScope& scope, const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n < 2) return 0;
  // The characters that fit behind the count word: n = 12 gives (12 - 2) / 2 = 5.
  const size_t most = (n - 2) / 2;
  // A stored count larger than the value's room is cut to what fits, so a damaged count cannot
  // lead to reading past the value.
  const size_t la = std::min<size_t>(TvrMemory::GetWord(a, 0), most);
  const size_t lb = std::min<size_t>(TvrMemory::GetWord(b, 0), most);
  // The characters are copied into the scope's buffers because the key bytes may not be aligned
  // for char16_t. Growing to the full room at once spares later comparisons of the same width a
  // new allocation. The buffers belong to the scope, so it must not serve two threads at the same
  // time.
  if (scope.WideA.size() < la) scope.WideA.resize(most);
  if (scope.WideB.size() < lb) scope.WideB.resize(most);
  // An empty scratch has no data pointer to copy nothing into.
  if (la > 0) std::memcpy(scope.WideA.data(), a + 2, la * 2);
  if (lb > 0) std::memcpy(scope.WideB.data(), b + 2, lb * 2);
  return scope.Services != nullptr
             ? scope.Services->CompareWideBuffers(scope.WideA.data(), scope.WideB.data(), la, lb, scope.Flags)
             : CompareWideTextFolded(scope.WideA.data(), scope.WideB.data(), la, lb, scope.Flags);
}

int GuidCompare(const TQlbCompareScope&, const uint8_t* a, const uint8_t* b, uint32_t n) {
  // The spans have a fixed extent of 16, so a shorter value must not reach them.
  return n >= 16 ? CompareGuids(std::span<const uint8_t, 16>(a, 16), std::span<const uint8_t, 16>(b, 16)) : 0;
}

// Memo, Blob, WideMemo and Relation: a block number or nothing, no order.
int UnorderedCompare(const TQlbCompareScope&, const uint8_t*, const uint8_t*, uint32_t) { return 0; }

// ---------------------------------------------------------------------------
// The table

constexpr TQlbValueKinds kNative = KindBit(kValueNative);
constexpr TQlbValueKinds kInt32 = KindBit(kValueInt32);
constexpr TQlbValueKinds kDouble = KindBit(kValueDouble);
// The two 8-bit kinds only; a row that handles UTF-16 adds kWide itself.
constexpr TQlbValueKinds kTexts = KindBit(kValueText) | KindBit(kValueCountedText);
constexpr TQlbValueKinds kWide = KindBit(kValueWideText);
constexpr TQlbValueKinds kInt64 = KindBit(kValueInt64);
// Int64 is not included, and the HugeInt row adds it separately.
constexpr TQlbValueKinds kNumbers = kNative | kInt32 | kDouble;

using enum TQlbNullForm;
using enum TQlbFixedOrder;

// The masks and the functions have to change together. Several Set functions treat each kind they
// do not test for as text: DateSet would read an Int32 source as UTF-16, and Int32 is missing from
// its takes mask. The order of the rows does not matter, since MakeTable files each one under its
// type number.
constexpr TQlbColumnCodec kCodecs[] = {
    // type             gives                       takes                          ignored  NULL
    //   then get, set, to text, from text; compare, whether equal keys are equal by compare, fixed order
    {kColumnChar,       kNumbers | kTexts | kWide,  kNative | kTexts,              0, ZeroValue, CharGet, CharSet, CharToText, TextFromText, FixedCompare<Byte>, false, Byte},
    {kColumnString,     kNative | kTexts,           kNative | kTexts | kWide,      0, ZeroValue, StringGet, StringSet, StringToText, TextFromText, ShortTextCompare, true, None},
    {kColumnSmallInt,   kNumbers | kTexts,          kNative | kInt32 | kTexts | kWide, 0, ZeroValue, SmallNumberGet, SmallIntSet, VariantToText, SmallIntFromText, FixedCompare<Int16>, false, Int16},
    {kColumnFloat,      kNative | kDouble | kTexts, kNumbers | kTexts,             kWide, ZeroValue, FloatGet, FloatSet, FloatToText, FloatFromText, FloatCompare, false, None},
    {kColumnByte,       kNumbers | kTexts,          kNumbers | kTexts,             0, ZeroValue, SmallNumberGet, ByteSet, VariantToText, ByteFromText, FixedCompare<Byte>, false, Byte},
    {kColumnBoolean,    kNumbers | kTexts,          kNative | kInt32 | kTexts,     0, ZeroValue, SmallNumberGet, BooleanSet, BooleanToText, BooleanFromText, FixedCompare<Byte>, false, Byte},
    {kColumnDate,       kNumbers | kTexts,          kNative | kDouble | kTexts,    0, ZeroValue, DateGet, DateSet, DateToText, DateFromText, FixedCompare<Int32>, false, Int32},
    {kColumnMemo,       kNative | kInt32 | kTexts,  kNative,                       0, ZeroBlock, BlockGet, BlockSet, MemoToText, nullptr, UnorderedCompare, false, None},
    {kColumnEnum,       kNative | kInt32 | kTexts,  kNative | kInt32 | kTexts,     0, ZeroValue, EnumGet, EnumSet, EnumToText, EnumFromText, FixedCompare<Byte>, false, Byte},
    {kColumnRecordId,   kNumbers | KindBit(kValueCountedText), kNumbers | KindBit(kValueCountedText) | kWide, 0, ZeroValue, Int32Get, Int32Set, VariantToText, Int32FromText, FixedCompare<Int32>, false, Int32},
    {kColumnLink,       kNative | kInt32 | kTexts,  kNative | kInt32 | kTexts | kWide, 0, ZeroValue, Int32Get, LinkSet, VariantToText, LinkFromText, FixedCompare<Int32>, false, Int32},
    {kColumnBlob,       kNative | kInt32 | kTexts,  kNative,                       0, ZeroBlock, BlockGet, BlockSet, BlobToText, nullptr, UnorderedCompare, false, None},
    {kColumnRelation,   kNative | kTexts | kWide,   kTexts,                        0, Untouched, RelationGet, RelationSet, RelationToText, nullptr, UnorderedCompare, false, None},
    {kColumnTime,       kNumbers | kTexts,          kNumbers | kTexts,             0, ZeroValue, TimeGet, TimeSet, TimeToText, TimeFromText, TimeCompare, false, None},
    {kColumnLongInt,    kNative | kInt32 | kTexts,  kNumbers | kTexts,             0, ZeroValue, Int32Get, Int32Set, VariantToText, Int32FromText, FixedCompare<Int32>, false, Int32},
    {kColumnTimeStamp,  kNative | kDouble | kTexts, kNative | kDouble | kTexts | kWide, 0, ZeroValue, TimeStampGet, TimeStampSet, TimeStampToText, TimeStampFromText, TimeStampCompare, false, None},
    {kColumnWideString, kNative | kTexts | kWide,   kNative | kTexts | kWide,      0, ZeroValue, WideGet, WideSet, WideToText, WideFromText, WideCompare, true, None},
    {kColumnWideMemo,   kNative | kInt32 | kTexts,  kNative,                       0, ZeroBlock, BlockGet, BlockSet, MemoToText, nullptr, UnorderedCompare, false, None},
    {kColumnHugeInt,    kNative | kInt32 | kTexts | kInt64, kNumbers | kTexts | kInt64, 0, ZeroValue, HugeIntGet, HugeIntSet, VariantToText, HugeIntFromText, FixedCompare<Int64>, false, Int64},
    {kColumnGuid,       kNative | kTexts | kWide,   kNative | kTexts,              0, ZeroValue, GuidGet, GuidSet, VariantToText, GuidFromText, GuidCompare, false, None},
    {kColumnLinkPart,   kNative | kInt32 | kTexts,  kNumbers | kTexts,             0, ZeroValue, Int32Get, Int32Set, VariantToText, Int32FromText, FixedCompare<Int32>, false, Int32},
};

// One more than the type number of LinkPart. A column type with a higher number needs this bound
// raised, or its row would index past the array in MakeTable.
constexpr size_t kTableSize = kColumnLinkPart + 1;

// Maps an order to the matching FixedCompare, so that the check in MakeTable can compare
// addresses. None has no comparison to match, and the check leaves such rows out before calling
// here.
constexpr auto FixedCompareOf(TQlbFixedOrder order) {
  switch (order) {
    case Byte: return &FixedCompare<Byte>;
    case Int16: return &FixedCompare<Int16>;
    case Int32: return &FixedCompare<Int32>;
    case Int64: return &FixedCompare<Int64>;
    case None: break;
  }
  return &FixedCompare<None>;
}

constexpr std::array<const TQlbColumnCodec*, kTableSize> MakeTable() {
  // The braces set all entries to null, so a type number without a row in kCodecs stays null, and
  // whoever looks up a type has to allow for that.
  std::array<const TQlbColumnCodec*, kTableSize> table{};
  for (const TQlbColumnCodec& codec : kCodecs) {
    // The key code orders a fixed order inline: the row's Compare must be the same.
    if (codec.FixedOrder != None && codec.Compare != FixedCompareOf(codec.FixedOrder)) {
      // The table is computed during compilation, where reaching a throw is an error, so a
      // mismatched row stops the build and never raises at run time.
      throw "a codec's fixed order differs from its Compare";
    }
    // Stores a pointer into kCodecs and no copy. Of two rows with the same type the later one
    // would win without any message.
    table[codec.Type] = &codec;
  }
  return table;
}

// constinit demands that the table be computed at compile time, so it can already be used while
// other static objects are being constructed.
constinit const std::array<const TQlbColumnCodec*, kTableSize> kCodecTable = MakeTable();

}  // namespace column_codecs

}  // namespace qlb
