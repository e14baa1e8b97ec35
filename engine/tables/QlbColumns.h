// The column model: column types, how one column value lies in a fixed-length
// record buffer, the column definitions that describe a relation's columns,
// and the readers and writers that move one value between a record and a
// caller (typed, or as a TQlbVariant). Relations, the data file, keys, the
// accessors, SQL and the script language call it; it calls the memory codecs,
// the code pages, dates, the value record and the calculation registry.
//
// A column occupies `width` bytes at its record offset: the value bytes, then,
// when the column has a null-indicator byte (flag bit 3), that byte as the
// column's last byte: 1 a value is present, 0 NULL. n below is the width
// without that byte. All numbers little-endian.
//
//   type            value bytes
//   Char            1      one 8-bit character, code 0 = empty
//   string  n = 1   1      one character (code 0 = empty)
//           n <= 256  1 + (n-1)  length byte L (L <= n-1), L characters
//           n >= 257  2 + (n-2)  16-bit length L (L <= n-2), L characters
//   WideString      2 + 2*((n-2)/2)  16-bit count L, L UTF-16 units
//   SmallInt 2 signed | Byte, Boolean, Enum 1 unsigned | LongInt, RecordId,
//   Link, Date (packed), Memo, Blob, WideMemo (block numbers) 4 signed |
//   HugeInt 8 signed | Guid 16 bytes as held in memory
//   Float           8 IEEE double; below level 2 a 6-byte Real48
//   Time            n = 2 whole minutes (signed 16), 4 milliseconds (signed
//                   32), 8 100-ns ticks (signed 64)
//   TimeStamp       8: packed date (32 bits), then milliseconds of the day
// Text after the length is zero-filled to the end of the value bytes when
// written. Below file level 2, Char and string text is stored in the OEM code
// page (converted on every read and write). A NULL value is written as zero
// value bytes. Date, Memo, Enum, Link, Blob, Relation and WideMemo never carry
// a null-indicator byte: 0 is their NULL.
//
// TQlbColumnInfo (568 bytes, handed to the engine API):
//   0 column number u16 | 2 name, 41 bytes zero-terminated (40 characters) |
//   43 flags u8 | 44 calculation text, 256 bytes | 300 extra text, 256 bytes |
//   556 type u16 | 558 2 unused | 560 length i32 | 564 record offset u16 |
//   566 size u16
//
// Stream form of a column definition (SaveToStream; LoadFromStream starts
// after the type, which whoever chose the kind has read):
//   type u16 | name: i32 count, UTF-16 units | flags u32 | size u16 |
//   Time: precision u16 | Float: digits u16, decimal places u16 |
//   Link, Relation, RecordId: text as i32 count + UTF-16 units |
//   Enum: count u16, then each name as i32 count + UTF-16 units
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbKeyDefs.h"
#include "foundation/QlbVariant.h"
#include "foundation/vrClasses.h"
#include "foundation/vrMemory.h"
#include "tables/QlbCalc.h"

namespace qlb {

// ---------------------------------------------------------------------------
// Column types and flags

using TQlbColumnType = uint16_t;
enum : TQlbColumnType {
  kColumnChar = 0,
  kColumnString = 1,
  kColumnSmallInt = 2,
  kColumnFloat = 3,
  kColumnByte = 4,
  kColumnBoolean = 5,
  kColumnDate = 6,
  kColumnMemo = 7,
  kColumnEnum = 8,
  kColumnRecordId = 9,
  kColumnLink = 10,
  kColumnBlob = 11,
  kColumnRelation = 12,
  kColumnTime = 13,
  kColumnDirect = 14,  // not storable
  kColumnHLine = 15,   // not storable
  kColumnLongInt = 16,
  kColumnTimeStamp = 17,
  kColumnWideString = 18,
  kColumnWideMemo = 19,
  kColumnHugeInt = 20,
  kColumnGuid = 21,
  // A key part that sorts links; the value dispatchers treat it as LongInt.
  kColumnLinkPart = 25,
};
constexpr TQlbColumnType kLastColumnType = kColumnGuid;

// The newest record layout; definitions made in memory ask for it.
constexpr int32_t kNewestLevel = 9999;

enum : uint32_t {
  kColumnFlagCalculated = 1u << 0,  // with bit 2: the calculation mode
  kColumnFlagRange = 1u << 1,       // has a range constraint
  kColumnFlagCalcMode = 1u << 2,
  kColumnFlagNullByte = 1u << 3,  // a null-indicator byte ends the column
  kColumnFlagNullable = 1u << 5,  // NULL allowed
};

// The engine's 23-entry type-name table: entry 0 "NULL", entry n + 1 names
// type code n ("Char", "string", ... "Guid").
constexpr int kColumnTypeNameCount = 23;
extern const char* const kColumnTypeNames[kColumnTypeNameCount];
// The name of a type code; the empty text for codes without one.
std::string_view ColumnTypeName(int32_t type);

// Value bytes of a type without a null-indicator byte; 0 for unknown codes.
uint16_t DefaultColumnWidth(int32_t type, int32_t level);
// Below level 4, Char, string, RecordId and WideString cannot be NULL; from
// level 4 only RecordId cannot.
bool TypeAllowsNull(int32_t type, int32_t level);
// The type allows NULL and keeps it in a null-indicator byte (not as a zero
// value like Date, Memo, Enum, Link, Blob, Relation and WideMemo).
bool TypeNeedsNullByte(int32_t type, int32_t level);
// Characters a Char, string or WideString column of this size holds; 0 for
// other types.
int32_t MaxTextLength(int32_t type, int32_t size, bool hasNullByte);

// True when a value of column type b may be used for a column of type a.
bool ColumnTypesCompatible(int32_t a, int32_t b);
// The script language's value type of a column type's values (etEmpty for
// types without one, etNothing for 65535).
TEasyType ColumnTypeToEasyType(int32_t type);

// ---------------------------------------------------------------------------
// Column value readers and writers.
//
// Each works on a record buffer at a column's offset and width (including the
// null-indicator byte when hasNullByte). A reader returns true when a value is
// present and false for NULL, leaving a zero value. A writer writes the value
// bytes (zero bytes for isNull) and, when the column has the null-indicator
// byte, sets it to not isNull. A width too small for the type's value reads
// as NULL and writes nothing. The level selects the Real48 and OEM rules of
// old files.

bool ReadColumnChar(const uint8_t* record, uint32_t offset, uint16_t width, char& value, int32_t level,
                    bool hasNullByte);
void WriteColumnChar(uint8_t* record, uint32_t offset, uint16_t width, char value, bool isNull, int32_t level,
                     bool hasNullByte);

// Text in the form the width selects; longer text is cut to the form's
// maximum; code 0 in the one-character form reads as the empty text.
bool ReadColumnString(const uint8_t* record, uint32_t offset, uint16_t width, std::string& value,
                      int32_t level, bool hasNullByte);
void WriteColumnString(uint8_t* record, uint32_t offset, uint16_t width, std::string_view value, bool isNull,
                       int32_t level, bool hasNullByte);

// NULL reads as 0. Writing returns false, with nothing written, for a value
// that the 6-byte real of old files cannot hold (too large, not finite).
bool ReadColumnFloat(const uint8_t* record, uint32_t offset, uint16_t width, double& value, int32_t level,
                     bool hasNullByte);
bool WriteColumnFloat(uint8_t* record, uint32_t offset, uint16_t width, double value, bool isNull,
                      int32_t level, bool hasNullByte);

// NULL reads as the all-zero GUID.
bool ReadColumnGuid(const uint8_t* record, uint32_t offset, uint16_t width, TGuid& value, int32_t level,
                    bool hasNullByte);
void WriteColumnGuid(uint8_t* record, uint32_t offset, uint16_t width, const TGuid& value, bool isNull,
                     int32_t level, bool hasNullByte);

bool ReadColumnSmallInt(const uint8_t* record, uint32_t offset, uint16_t width, int16_t& value, int32_t level,
                        bool hasNullByte);
void WriteColumnSmallInt(uint8_t* record, uint32_t offset, uint16_t width, int16_t value, bool isNull,
                         int32_t level, bool hasNullByte);

// Date, RecordId, LongInt, Memo, Blob, WideMemo.
bool ReadColumnInteger(const uint8_t* record, uint32_t offset, uint16_t width, int32_t& value, int32_t level,
                       bool hasNullByte);
void WriteColumnInteger(uint8_t* record, uint32_t offset, uint16_t width, int32_t value, bool isNull,
                        int32_t level, bool hasNullByte);

bool ReadColumnInt64(const uint8_t* record, uint32_t offset, uint16_t width, int64_t& value, int32_t level,
                     bool hasNullByte);
void WriteColumnInt64(uint8_t* record, uint32_t offset, uint16_t width, int64_t value, bool isNull,
                      int32_t level, bool hasNullByte);

// Links have no null-indicator byte: 0 reads as NULL when the caller says the
// column is nullable, and NULL is written as 0.
bool ReadColumnLink(const uint8_t* record, uint32_t offset, uint16_t width, int32_t& value, int32_t level,
                    bool nullable);
void WriteColumnLink(uint8_t* record, uint32_t offset, uint16_t width, int32_t value, bool isNull,
                     int32_t level);

// In memory a time of day is 100-ns ticks. Minutes are written as
// ticks / 10,000 / 60,000 and milliseconds as ticks / 10,000 (truncated);
// writing returns false, with nothing written, when that does not fit the
// column's 16 or 32 bits.
bool ReadColumnTime(const uint8_t* record, uint32_t offset, uint16_t width, int64_t& ticks, int32_t level,
                    bool hasNullByte);
bool WriteColumnTime(uint8_t* record, uint32_t offset, uint16_t width, int64_t ticks, bool isNull,
                     int32_t level, bool hasNullByte);

// Without a null-indicator byte, both halves 0 read as NULL.
bool ReadColumnTimeStamp(const uint8_t* record, uint32_t offset, uint16_t width, TQlbTimeStamp& value,
                         int32_t level, bool hasNullByte);
void WriteColumnTimeStamp(uint8_t* record, uint32_t offset, uint16_t width, const TQlbTimeStamp& value,
                          bool isNull, int32_t level, bool hasNullByte);

// Byte and Boolean; Enum is written with it.
bool ReadColumnByte(const uint8_t* record, uint32_t offset, uint16_t width, uint8_t& value, int32_t level,
                    bool hasNullByte);
void WriteColumnByte(uint8_t* record, uint32_t offset, uint16_t width, uint8_t value, bool isNull,
                     int32_t level, bool hasNullByte);
// Ordinal 0 reads as NULL.
bool ReadColumnEnum(const uint8_t* record, uint32_t offset, uint16_t width, uint8_t& value, int32_t level,
                    bool hasNullByte);

// At most (n - 2) / 2 characters.
bool ReadColumnWideString(const uint8_t* record, uint32_t offset, uint16_t width, std::u16string& value,
                          int32_t level, bool hasNullByte);
void WriteColumnWideString(uint8_t* record, uint32_t offset, uint16_t width, std::u16string_view value,
                           bool isNull, int32_t level, bool hasNullByte);

// One column into a value: Char, string and WideString a string; SmallInt,
// Byte, Boolean, Enum, RecordId, LongInt, Link, HugeInt and code 25 an
// integer; Float a real; Date a date (day number; a stored 0 is NULL); Time a
// time; TimeStamp a date-time (NULL when its date half is 0); Guid its
// registry text; Relation the integer 0. A NULL column gives NULL (a Link of
// 0 and an Enum ordinal 0 are NULL). Memo, Blob, WideMemo, codes 14 and 15
// and unknown codes leave the value as it was.
void ReadColumnValue(const uint8_t* record, int32_t type, uint32_t offset, TQlbVariant& value, int32_t level,
                     bool hasNullByte, uint16_t width);

// One value, already of the column's kind, into a column: 0, or -81 with the
// column unchanged when the value does not fit it (whole numbers out of the
// type's range, a time beyond the column's form, a real beyond Real48, a
// GUID text that does not parse). NULL writes zero bytes and clears the
// null-indicator byte. Char takes the ANSI code of the text's first
// character (the empty text is NULL); string the text in the ANSI code page;
// Date the day number as packed date; Guid the registry text. Relation,
// WideMemo, codes 14 and 15 and unknown codes write nothing and give 0.
TQlbResult WriteColumnValue(uint8_t* record, int32_t type, uint32_t offset, const TQlbVariant& value,
                            int32_t level, bool hasNullByte, uint16_t width);

// ---------------------------------------------------------------------------
// Column definitions

// One column: name, type, size (bytes including the null-indicator byte),
// flags, record offset, and the calculation it owns. Result sets also use the
// origin fields: the marker byte (origin kind: 0 copied from a source column,
// 1 calculated) and the source relation slot and column.
class TQlbColumnDef {
 public:
  // Size: the type's default width at the newest level, plus 1 with flag bit 3.
  TQlbColumnDef(std::string_view name, uint32_t flags, TQlbColumnType type);
  virtual ~TQlbColumnDef() = default;
  TQlbColumnDef& operator=(const TQlbColumnDef&) = delete;

  // A new definition of the same kind with equal fields. Calculations have no
  // copy operation, so the copy has none: its owner creates and prepares one
  // for its own relation when it needs it.
  virtual std::unique_ptr<TQlbColumnDef> Clone() const;
  virtual void SaveToStream(TvrStream& stream) const;
  // Reads from the name on; texts are cut to 255 characters.
  virtual void LoadFromStream(TvrStream& stream);

  bool GetNullable() const { return (Flags & kColumnFlagNullable) != 0; }
  bool HasNullByte() const { return (Flags & kColumnFlagNullByte) != 0; }
  // 0 without a calculation; 1 when bit 0 is clear; 2 with bits 0 and 2; 4
  // with bit 0 and without bit 2.
  int GetCalculationMode() const;
  void SetCalculation(std::unique_ptr<TQlbCalculation> calculation) { Calculation = std::move(calculation); }
  // Allows NULL; adds the null-indicator byte (and one byte of size) when the
  // type keeps NULL in one at that level and the column has none yet.
  void SetNullable(int32_t level);

  std::unique_ptr<TQlbCalculation> Calculation;
  std::string Name;
  TQlbColumnType Type;
  uint16_t Size;
  uint32_t Flags;
  uint32_t Offset = 0;
  uint8_t OriginKind = 0;  // the marker byte
  uint16_t OriginSlot = 0;
  uint16_t OriginColumn = 0;

 protected:
  // Copies every field except the calculation.
  TQlbColumnDef(const TQlbColumnDef& other);
  void SaveBase(TvrStream& stream) const;
};

// Char, string and WideString.
class TQlbStringColumnDef : public TQlbColumnDef {
 public:
  // Char: size 1; string: length + 1 below 256, else length + 2; WideString:
  // (length + 1) * 2; plus the null-indicator byte. A length below 0 or one
  // whose size would pass 65,535 raises EQlbEngine 59.
  TQlbStringColumnDef(std::string_view name, int32_t length, uint32_t flags, TQlbColumnType type);
  std::unique_ptr<TQlbColumnDef> Clone() const override;
  // Characters the column holds (MaxTextLength).
  int32_t GetMaxLength() const { return MaxTextLength(Type, Size, HasNullByte()); }

 protected:
  TQlbStringColumnDef(const TQlbStringColumnDef&) = default;
};

class TQlbTimeColumnDef : public TQlbColumnDef {
 public:
  // A precision outside 1..4 becomes 2; 1 and 2 store minutes (size 2), 3 and
  // 4 milliseconds (size 4); plus the null-indicator byte.
  TQlbTimeColumnDef(std::string_view name, int32_t precision, uint32_t flags, TQlbColumnType type);
  std::unique_ptr<TQlbColumnDef> Clone() const override;
  void SaveToStream(TvrStream& stream) const override;
  void LoadFromStream(TvrStream& stream) override;

  // 1 hours, 2 minutes, 3 seconds, 4 milliseconds; 0 = not given (CreateColumnDef).
  uint16_t Precision;

 protected:
  TQlbTimeColumnDef(const TQlbTimeColumnDef&) = default;
};

class TQlbNumberColumnDef : public TQlbColumnDef {
 public:
  TQlbNumberColumnDef(std::string_view name, uint16_t decimals, uint32_t flags, TQlbColumnType type);
  std::unique_ptr<TQlbColumnDef> Clone() const override;
  void SaveToStream(TvrStream& stream) const override;
  void LoadFromStream(TvrStream& stream) override;

  uint16_t Digits = 12;  // nothing reads it
  uint16_t Decimals;     // digits after the point in the text form

 protected:
  TQlbNumberColumnDef(const TQlbNumberColumnDef&) = default;
};

// Link and Relation columns. The session resolves the slots when it
// resolves the relation's links; they are 0 until then.
class TQlbAdlColumnDef : public TQlbColumnDef {
 public:
  // The linked table name is cut to 255 characters.
  TQlbAdlColumnDef(std::string_view name, std::string_view linkedTable, uint32_t flags, TQlbColumnType type);
  std::unique_ptr<TQlbColumnDef> Clone() const override;
  void SaveToStream(TvrStream& stream) const override;
  void LoadFromStream(TvrStream& stream) override;

  std::string LinkedTable;
  // Link: the linked table. Relation: the relation table (named after the
  // column, extension ".rel").
  uint16_t FirstSlot = 0;
  // Relation: the linked table.
  uint16_t SecondSlot = 0;
  uint8_t IndexSlot = 0;
  uint16_t LinkField = 0;

 protected:
  TQlbAdlColumnDef(const TQlbAdlColumnDef&) = default;
};

class TQlbRecordIdColumnDef : public TQlbColumnDef {
 public:
  // The display text is cut to 255 characters.
  TQlbRecordIdColumnDef(std::string_view name, std::string_view text, uint32_t flags, TQlbColumnType type);
  std::unique_ptr<TQlbColumnDef> Clone() const override;
  void SaveToStream(TvrStream& stream) const override;
  void LoadFromStream(TvrStream& stream) override;

  // The text form of the relation's primary key, filled when the relation
  // initialises its columns.
  std::string DisplayText;

 protected:
  TQlbRecordIdColumnDef(const TQlbRecordIdColumnDef&) = default;
};

class TQlbEnumColumnDef : public TQlbColumnDef {
 public:
  // Each value name is cut to 255 characters.
  TQlbEnumColumnDef(std::string_view name, std::span<const std::string> values, uint32_t flags,
                    TQlbColumnType type);
  std::unique_ptr<TQlbColumnDef> Clone() const override;
  void SaveToStream(TvrStream& stream) const override;
  void LoadFromStream(TvrStream& stream) override;

  std::string GetValuesText(char separator) const;
  // A one-character text whose code is 1..15 is the ordinal itself; otherwise
  // the 1-based position of the first name equal to the text (exact,
  // case-sensitive), 0 when none.
  int32_t IndexOfValue(std::string_view text) const;

  // Ordinal i names Values[i - 1].
  std::vector<std::string> Values;

 protected:
  TQlbEnumColumnDef(const TQlbEnumColumnDef&) = default;
};

// The column definitions of a relation: owning, indexed from 0 (relations
// number columns from 1 and pass n - 1).
class TQlbColumnDefs : public TvrObjectList<TQlbColumnDef> {
 public:
  int32_t GetCount() const { return Count(); }
};

// The factory. With flag bit 5 set, bit 3 is added when the type keeps NULL in
// a null-indicator byte. Char: a string definition of length 1; string and
// WideString: length 80; Float: 2 decimal places; Enum: no values; RecordId:
// an empty text; Time: milliseconds (size 4) with precision 0 (not given);
// Link and Relation: no linked table; other types up to 21: a plain
// definition; codes 14, 15 and above 21: none.
std::unique_ptr<TQlbColumnDef> CreateColumnDef(int32_t type, std::string_view name, uint32_t flags);
inline std::unique_ptr<TQlbColumnDef> CreateColumnDefOfType(int32_t type) { return CreateColumnDef(type, {}, 0); }

// True when the value can be stored in the column without loss (ranges,
// lengths, the ANSI code page, the value's tag).
bool ValueFitsColumn(const TQlbColumnDef& column, const TQlbVariant& value);

// ---------------------------------------------------------------------------
// Check constraints

// A named check constraint owning its condition.
class TQlbCheckDef : public TQlbNamedDef {
 public:
  TQlbCheckDef(std::string_view name, std::unique_ptr<TQlbCondition> condition)
      : TQlbNamedDef(name), Condition(std::move(condition)) {}
  // The condition is cloned through its own Clone.
  std::unique_ptr<TQlbNamedDef> Clone() const override;

  std::unique_ptr<TQlbCondition> Condition;
};

// ---------------------------------------------------------------------------
// Column information for the engine API (layout at the top).

struct TQlbColumnInfo {
  uint16_t ColumnNumber = 0;
  char Name[41] = {};
  uint8_t Flags = 0;
  char CalculationText[256] = {};
  char ExtraText[256] = {};
  uint16_t Type = 0;
  int32_t Length = 0;
  uint16_t RecordOffset = 0;
  uint16_t Size = 0;
};
static_assert(offsetof(TQlbColumnInfo, Name) == 2 && offsetof(TQlbColumnInfo, Flags) == 43 &&
              offsetof(TQlbColumnInfo, CalculationText) == 44 && offsetof(TQlbColumnInfo, ExtraText) == 300 &&
              offsetof(TQlbColumnInfo, Type) == 556 && offsetof(TQlbColumnInfo, Length) == 560 &&
              offsetof(TQlbColumnInfo, RecordOffset) == 564 && offsetof(TQlbColumnInfo, Size) == 566 &&
              sizeof(TQlbColumnInfo) == 568);

// Fills the record for column `columnNumber` described by `column` of a table
// of `level`, then clears the definition's flag bit 1. A Char column is
// reported as type 1 with length 1; the length is otherwise the maximum
// characters of a text column, the decimal places of a Float, the precision
// of a Time, 1 for a RecordId and 0 for the rest. The extra text holds the
// Enum names joined by ",", the linked table of a Link or Relation column or
// the display text of a RecordId. From level 5 an engine-language
// calculation's text is shown with "@" in front.
void MakeColumnInfo(uint16_t columnNumber, TQlbColumnDef& column, int32_t level, TQlbColumnInfo& info);

}  // namespace qlb
