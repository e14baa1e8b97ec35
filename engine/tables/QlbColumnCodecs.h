// The column codecs: one per column type, each saying how a column of its
// type gives a value in a caller's kind, takes one, and reads and takes its
// text form; the table of them is indexed by type, so a new type is one codec
// and one row. The relation's value operations (GetColumnValue,
// SetColumnValue, GetColumnAsText, SetColumnFromText) look the codec up and
// call it; the codecs call the column readers and writers (QlbColumns) and the
// conversions, and ask the relation through IQlbColumnCodecHost for what only
// it can do (resolve link keys). The key code (CompareColumnValues, CompareKeys,
// KeysEqual) orders stored values through the codec's Compare.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbVariant.h"
#include "foundation/vrMemory.h"
#include "tables/QlbColumns.h"

namespace qlb {

class TQlbServices;

// The form of a value in a caller's buffer (GetColumnValue, SetColumnValue).
using TQlbValueKind = uint16_t;
enum : TQlbValueKind {
  kValueNative = 0,      // the stored bytes without the null-indicator byte
  kValueInt32 = 1,
  kValueDouble = 2,
  kValueText = 3,        // zero-terminated 8-bit text
  kValueCountedText = 4, // length byte and up to 255 characters
  kValueWideText = 5,    // zero-terminated UTF-16 text
  kValueInt64 = 6,       // HugeInt only
};
constexpr TQlbValueKind kLastValueKind = kValueInt64;

// A set of value kinds: bit k for kind k.
using TQlbValueKinds = uint8_t;
constexpr TQlbValueKinds KindBit(TQlbValueKind kind) { return static_cast<TQlbValueKinds>(1u << kind); }
constexpr bool HasKind(TQlbValueKinds kinds, TQlbValueKind kind) {
  return kind <= kLastValueKind && (kinds & KindBit(kind)) != 0;
}

// The value bytes of a column without its null-indicator byte.
inline uint32_t ColumnValueBytes(const TQlbColumnDef& column) {
  return column.HasNullByte() && column.Size > 0 ? column.Size - 1u : column.Size;
}
// False only when the column's null-indicator byte says NULL.
inline bool ColumnNullBytePresent(const uint8_t* record, const TQlbColumnDef& column) {
  return !(column.HasNullByte() && column.Size > 0) || record[column.Offset + column.Size - 1u] != 0;
}
inline void SetColumnNullByte(uint8_t* record, const TQlbColumnDef& column, bool isNull) {
  if (column.HasNullByte() && column.Size > 0) record[column.Offset + column.Size - 1u] = isNull ? 0 : 1;
}

// Whether a SmallInt, LongInt or HugeInt column holds its type's lowest
// value, which stands for empty in conditions and keys' seeks: a store of it
// is refused (43), whatever the path.
inline bool HoldsLowestSignedValue(const uint8_t* record, const TQlbColumnDef& column) {
  if (!ColumnNullBytePresent(record, column)) return false;
  const uint32_t bytes = ColumnValueBytes(column);
  switch (column.Type) {
    case kColumnSmallInt:
      return bytes >= 2 && TvrMemory::GetWord(record, column.Offset) == 0x8000;
    case kColumnLongInt:
      return bytes >= 4 && TvrMemory::GetUInt32(record, column.Offset) == 0x80000000u;
    case kColumnHugeInt:
      return bytes >= 8 && static_cast<uint64_t>(TvrMemory::GetInt64(record, column.Offset)) == 0x8000000000000000u;
    default:
      return false;
  }
}

// What a codec needs from the relation that owns the column.
class IQlbColumnCodecHost {
 public:
  // The RecordId of the linked record of a Link column's key text (appended
  // when missing); 0 for an empty text; a negative error.
  virtual int32_t ResolveLinkText(int32_t column, std::u16string_view text) = 0;
  // The links of a Relation column from its "/"-separated keys.
  virtual TQlbResult StoreRelationText(const uint8_t* record, int32_t column, std::u16string_view text) = 0;

 protected:
  ~IQlbColumnCodecHost() = default;
};

// One column of one relation, as a codec sees it.
struct TQlbColumnCell {
  IQlbColumnCodecHost& Host;
  const TQlbColumnDef& Def;
  int32_t Column;
  int32_t Level;
  TQlbVariant& Scratch;  // kept by the relation between calls
};

// What a codec's Compare needs beside the two values: the relation's level
// (8-bit text is ordered as OEM text in the old levels), the session whose
// collation orders texts (none: the built-in folding) with the collation
// flags, and scratch units for wide text, kept by the relation between calls
// (key bytes are not aligned for char16_t).
struct TQlbCompareScope {
  const TQlbServices* Services;
  int32_t Level;
  uint8_t Flags;
  std::vector<char16_t>& WideA;
  std::vector<char16_t>& WideB;
};

// Where the characters of an 8-bit text value of n value bytes lie (a count
// of one byte up to 256 value bytes, of two beyond; a single byte is its own
// text), and how many there are.
inline size_t LocateShortText(const uint8_t* value, uint32_t n, const uint8_t*& chars) {
  chars = value;
  if (n == 0) return 0;
  if (n == 1) return value[0] != 0 ? 1 : 0;
  if (n <= 256) {
    chars = value + 1;
    return std::min<size_t>(value[0], n - 1);
  }
  chars = value + 2;
  return std::min<size_t>(TvrMemory::GetWord(value, 0), n - 2);
}

// The order of the types that order as one fixed-width integer, which the
// key code inlines instead of calling Compare (key compares run in every
// B-tree search and sort).
enum class TQlbFixedOrder : uint8_t {
  None,
  Byte,   // the first byte, unsigned
  Int16,
  Int32,
  Int64,
};

// Two values of a fixed order: negative, 0 or positive; 0 when n is shorter
// than the order's width.
inline int CompareFixedOrder(TQlbFixedOrder order, const uint8_t* a, const uint8_t* b, uint32_t n) {
  const auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (order) {
    case TQlbFixedOrder::Byte:
      return n >= 1 ? sign(a[0], b[0]) : 0;
    case TQlbFixedOrder::Int16:
      return n >= 2 ? sign(static_cast<int16_t>(TvrMemory::GetWord(a, 0)),
                           static_cast<int16_t>(TvrMemory::GetWord(b, 0)))
                    : 0;
    case TQlbFixedOrder::Int32:
      return n >= 4 ? sign(TvrMemory::GetInteger(a, 0), TvrMemory::GetInteger(b, 0)) : 0;
    case TQlbFixedOrder::Int64:
      return n >= 8 ? sign(TvrMemory::GetInt64(a, 0), TvrMemory::GetInt64(b, 0)) : 0;
    case TQlbFixedOrder::None:
      break;
  }
  return 0;
}

// What a NULL written through SetColumnValue does to the column.
enum class TQlbNullForm : uint8_t {
  ZeroValue,   // zero value bytes, the null-indicator byte cleared
  ZeroBlock,   // the block number 0
  Untouched,   // nothing: the value lives elsewhere
};

struct TQlbColumnCodec {
  TQlbColumnType Type;
  // The kinds Get gives and Set takes; a kind in Ignored is taken and
  // dropped, leaving the column as it was.
  TQlbValueKinds Gives;
  TQlbValueKinds Takes;
  TQlbValueKinds Ignored;
  TQlbNullForm NullForm;
  // The column in a caller's kind (GetColumnValue's contract); `present`
  // arrives as the null-indicator byte says. It needs nothing of the
  // relation, so the hot read of a value is one call.
  TQlbResult (*Get)(const TQlbColumnDef& column, int32_t level, const uint8_t* record, TQlbValueKind kind,
                    void* destination, int32_t size, bool& present);
  // A caller's value of a kind in Takes, not NULL (SetColumnValue's contract).
  TQlbResult (*Set)(const TQlbColumnCell& cell, uint8_t* record, TQlbValueKind kind, const void* source);
  // The text form (GetColumnAsText's contract): true for a value.
  bool (*ToText)(const TQlbColumnCell& cell, const uint8_t* record, std::string& text);
  // A text, not NULL, into the column; raises EConvertError when it does not
  // convert. None for the types whose values live in other files.
  void (*FromText)(const TQlbColumnCell& cell, uint8_t* record, std::string_view text);
  // The order of two stored values of n value bytes (the null-indicator byte
  // apart), as index keys and sorts see it: negative, 0 or positive. Types
  // whose values live in other files have no order: always 0.
  int (*Compare)(const TQlbCompareScope& scope, const uint8_t* a, const uint8_t* b, uint32_t n);
  // Whether two values are the same key when Compare says equal (texts,
  // folded); otherwise only when their bytes are (KeysEqual).
  bool EqualByCompare;
  // Set when Compare is CompareFixedOrder of this order.
  TQlbFixedOrder FixedOrder;
};

namespace column_codecs {
// The codecs by type code, up to LinkPart; none where no codec is.
extern const std::array<const TQlbColumnCodec*, kColumnLinkPart + 1> kCodecTable;
}  // namespace column_codecs

// The codec of a type; none for the types that are never stored (Direct,
// HLine) and unknown codes. Inline: every record read of a value asks.
inline const TQlbColumnCodec* FindColumnCodec(int32_t type) {
  return static_cast<uint32_t>(type) < column_codecs::kCodecTable.size()
             ? column_codecs::kCodecTable[static_cast<size_t>(type)]
             : nullptr;
}

}  // namespace qlb
