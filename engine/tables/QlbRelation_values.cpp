// Record values of a relation: typed access by column number, a column in a
// caller's value kind and in text (each type's column codec does the work),
// storing a TQlbVariant with conversion, RecordIds, memo and blob block
// numbers, and the resolution of Link and Relation columns.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbServices.h"
#include "foundation/vrUtils.h"
#include "tables/QlbColumnCodecs.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Longest part of one item that StoreRelationText keeps, counted in UTF-16 units; the rest of a
// longer item is cut off without an error.
constexpr size_t kRelationItemLength = 60;
// Slot of the index in the pair table that StoreRelationText searches, so that the same pair is
// not stored twice.
constexpr int16_t kRelationPairIndexSlot = 3;

// The relation as its column codecs see it.
class TRelationCodecHost final : public IQlbColumnCodecHost {
 public:
  // Keeps a reference only, so a host must not outlive its relation; the methods below build one
  // on the stack for each codec call.
  explicit TRelationCodecHost(TQlbRelation& relation) : relation_(relation) {}
  int32_t ResolveLinkText(int32_t column, std::u16string_view text) override {
    return relation_.ResolveLinkText(column, text);
  }
  TQlbResult StoreRelationText(const uint8_t* record, int32_t column, std::u16string_view text) override {
    return relation_.StoreRelationText(record, column, text);
  }

 private:
  TQlbRelation& relation_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Typed access

bool TQlbRelation::GetStringColumn(const uint8_t* record, int32_t column, std::string& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  // A Char column comes back as a string of exactly one character, even when the result is false.
  // Null is told by the return value, not by an empty string.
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
    // A Char column holds one character: "abc" stores 'a', and an empty value stores a blank.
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
  // The float writer can refuse a value, so this setter has a result where its neighbours return
  // nothing. No error name is set here, only the code is returned.
  return WriteColumnFloat(record, def.Offset, def.Size, value, isNull, GetLevel(), def.HasNullByte())
             ? 0
             : -kMsgValueOutOfRange;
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

bool TQlbRelation::GetLinkColumn(const uint8_t* record, int32_t column, int32_t& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  // A Link is read with the null byte flag fixed to true instead of the column's own
  // HasNullByte(), and its writer takes no such flag.
  return ReadColumnLink(record, def.Offset, def.Size, value, GetLevel(), true);
}

void TQlbRelation::SetLinkColumn(uint8_t* record, int32_t column, bool isNull, int32_t value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  WriteColumnLink(record, def.Offset, def.Size, value, isNull, GetLevel());
}

bool TQlbRelation::GetTimeStampColumn(const uint8_t* record, int32_t column, TQlbTimeStamp& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnTimeStamp(record, def.Offset, def.Size, value, GetLevel(), def.HasNullByte());
}

bool TQlbRelation::GetByteColumn(const uint8_t* record, int32_t column, uint8_t& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  return ReadColumnByte(record, def.Offset, def.Size, value, GetLevel(), def.HasNullByte());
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
  // The raw bytes of the value are copied without looking at null. The destination must have room
  // for ColumnValueBytes(def) bytes, the count that is returned.
  const uint32_t count = ColumnValueBytes(def);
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
  // The block number is a 32-bit integer at the start of the value. A column with fewer than four
  // value bytes cannot hold one and gives 0, which the callers below take as "no block".
  return ColumnValueBytes(def) >= 4 ? TvrMemory::GetInteger(record, def.Offset) : 0;
}

void TQlbRelation::SetColumnBlock(uint8_t* record, int32_t column, int32_t block) {
  const TQlbColumnDef& def = GetColumnDef(column);
  // The same width test as in GetColumnBlock: without it, four bytes written to a narrower column
  // would run into whatever follows it in the record.
  if (ColumnValueBytes(def) >= 4) TvrMemory::PutInteger(record, def.Offset, block);
}

int32_t TQlbRelation::GetBlobSizeOfRecord(const uint8_t* record, int32_t column) {
  const int32_t block = GetColumnBlock(record, column);
  // Block 0 means that nothing is stored, so the size is 0 and no block is looked up.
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
  // Cleared before the block number is tested, so a record without a memo gives empty text and
  // result 0, not what the caller's string held before.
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
  // Column numbers start at 1, so 0 or less means that the table has no RecordId column. The id is
  // then the lowest int32_t, which callers that test for a negative id take as an error.
  if (RecordIdColumn <= 0) {
    id = std::numeric_limits<int32_t>::min();
    return -1;
  }
  GetIntegerColumn(record, RecordIdColumn, id);
  // The result is 4 on success and -1 without a RecordId column; the id itself comes back only
  // through the parameter.
  return 4;
}

int32_t TQlbRelation::SetRecordId(uint8_t* record, int32_t id) {
  if (RecordIdColumn <= 0) return -1;
  // Valid ids start at 1. An id of 0 or below is stored as null, and the call still returns 0.
  SetIntegerColumn(record, RecordIdColumn, id < 1, id);
  return 0;
}

int32_t TQlbRelation::GetRecordIdOf(int32_t recordNo) {
  // Here the result carries both meanings: a negative value is an error code, any other is the id.
  // That is why a missing column returns a message code and not the lowest int32_t from
  // GetRecordId.
  if (RecordIdColumn <= 0) {
    SetErrorWithName(kMsgNoRecordIdColumn, TableName);
    return -kMsgNoRecordIdColumn;
  }
  // The lock lasts to the end of the method, so it covers the read. The record goes into the
  // relation's own RecordBuffer, and what was there is overwritten.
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
  // A type without a codec has no text form: the text stays empty and the result is false.
  const TQlbColumnCodec* codec = FindColumnCodec(def.Type);
  if (codec == nullptr) return false;
  TRelationCodecHost host(*this);
  const bool present = codec->ToText({host, def, column, GetLevel(), scratchValue_}, record, text);
  // A codec may report "not present" and still have produced text; such text counts as a value for
  // the caller.
  return present || !text.empty();
}

bool TQlbRelation::GetColumnAsWideText(const uint8_t* record, int32_t column, std::u16string& text) {
  // Wide columns bypass the ANSI form, which could not hold every character. All other types are
  // turned into ANSI text first and then widened.
  if (GetColumnType(column) == kColumnWideString) return GetWideStringColumn(record, column, text);
  std::string ansi;
  const bool present = GetColumnAsText(record, column, ansi);
  text = AnsiToWide(ansi);
  return present;
}

TQlbResult TQlbRelation::SetColumnFromWideText(uint8_t* record, int32_t column, bool isNull,
                                               std::u16string_view text) {
  // The counterpart of GetColumnAsWideText: wide text is stored directly, and for any other type
  // it is narrowed to ANSI before the codec parses it.
  if (GetColumnType(column) == kColumnWideString) {
    SetWideStringColumn(record, column, isNull, text);
    return 0;
  }
  return SetColumnFromText(record, column, isNull, WideToAnsi(text));
}

namespace {

// The numeric types for which SetColumnFromText tells a number outside the range from text that is
// no number.
bool IsRangedNumberColumn(int32_t type) {
  return type == kColumnByte || type == kColumnSmallInt || type == kColumnLongInt || type == kColumnHugeInt ||
         type == kColumnFloat;
}

// Whether the text, blanks around it aside, is a decimal number; for a
// whole-number column, a whole one.
bool IsNumberText(std::string_view text, bool whole) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // One sign is taken off by hand because std::from_chars does not accept a leading '+'. "+5" is
  // therefore tested as "5", and a sign alone leaves nothing and is no number.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  // Only the digits are checked, not the size, so "99999999999" passes although it does not fit 32
  // bits. That is what lets the caller report a range error for it.
  if (whole) return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  double value = 0;
  // The whole text must be used up, so "1.5x" fails. "1e999" is too large for a double, but
  // from_chars still consumes it and reports result_out_of_range, so it counts as a number.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return end == text.data() + text.size() && (error == std::errc() || error == std::errc::result_out_of_range);
}

}  // namespace

// The codec parses the text and signals failure by throwing EvrException. The handler turns that
// into one of two error codes, so such a failure reaches the caller as a result and not as an
// exception.
TQlbResult TQlbRelation::SetColumnFromText(uint8_t* record, int32_t column, bool isNull, std::string_view text) {
  const TQlbColumnDef& def = GetColumnDef(column);
  const TQlbColumnCodec* codec = FindColumnCodec(def.Type);
  // Memo, Blob, WideMemo and Relation take no text here: their values go elsewhere.
  if (codec == nullptr || codec->FromText == nullptr) return 0;
  const int32_t level = GetLevel();
  try {
    if (isNull) {
      // Null needs no parsing: the text is ignored and a null variant is written in the form for
      // the column's type.
      TQlbVariant nullValue;
      QlbVarSetNull(nullValue);
      WriteColumnValue(record, def.Type, def.Offset, nullValue, level, def.HasNullByte(), def.Size);
      return 0;
    }
    TRelationCodecHost host(*this);
    codec->FromText({host, def, column, level, scratchValue_}, record, text);
    return 0;
  } catch (const EvrException&) {
    // A number the column's type cannot hold is out of its range, not "no
    // number", on every path that stores text (INSERT ... SELECT, import).
    if (IsRangedNumberColumn(def.Type) && IsNumberText(text, def.Type != kColumnFloat)) {
      // When the codec throws on "300" for a Byte column, IsNumberText finds digits only, so the
      // error is the range and names the column.
      SetErrorWithName(kMsgValueOutOfAllowedRange, def.Name);
      return -kMsgValueOutOfAllowedRange;
    }
    // All other failures end here, also those of columns that are not numeric. "12.5" for a
    // whole-number column is one, since '.' is not a digit; the detail then reads "12.5 -> " and
    // the type name.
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
  // Set before any check, so the caller has the state of the null byte even when the kind is
  // refused. The codec gets it by reference and may change it.
  present = ColumnNullBytePresent(record, def);
  const TQlbColumnCodec* codec = FindColumnCodec(def.Type);
  // The codecs check the other kinds themselves, after their own reading of
  // `present`.
  if (codec == nullptr || kind > kLastValueKind || (kind == kValueInt64 && !HasKind(codec->Gives, kind))) {
    return -kMsgNotADataField;
  }
  return codec->Get(def, GetLevel(), record, kind, destination, size, present);
}

TQlbResult TQlbRelation::SetColumnValue(uint8_t* record, int32_t column, TQlbValueKind kind, const void* source,
                                        bool isNull) {
  const TQlbColumnDef& def = GetColumnDef(column);
  const TQlbColumnCodec* codec = FindColumnCodec(def.Type);
  if (codec == nullptr) return -kMsgNotADataField;
  // Ignored is tested before Takes: such a kind reports success and leaves the record as it was.
  if (HasKind(codec->Ignored, kind)) return 0;
  // A kind the type does not take gives -14 and changes nothing.
  if (!HasKind(codec->Takes, kind)) return -kMsgNotADataField;
  const int32_t level = GetLevel();
  // The kind was checked first, so a null in a kind that the type does not take is refused like
  // any other value. The codec's NullForm then decides what null means in the record, and source
  // is not read.
  if (isNull) {
    switch (codec->NullForm) {
      case TQlbNullForm::Untouched:
        return 0;
      case TQlbNullForm::ZeroBlock:
        // Block number 0 is the "no block" that GetColumnBlock's callers test for.
        SetColumnBlock(record, column, 0);
        return 0;
      case TQlbNullForm::ZeroValue: {
        TQlbVariant nullValue;
        QlbVarSetNull(nullValue);
        WriteColumnValue(record, def.Type, def.Offset, nullValue, level, def.HasNullByte(), def.Size);
        return 0;
      }
    }
  }
  // The codec needs the host because text for a Link or Relation column is resolved through other
  // tables, which can add records there.
  TRelationCodecHost host(*this);
  return codec->Set({host, def, column, level, scratchValue_}, record, kind, source);
}

// ---------------------------------------------------------------------------
// Storing values with conversion

TQlbResult TQlbRelation::StoreColumnValue(uint8_t* record, int32_t column, const TQlbVariant& value) {
  const TQlbColumnDef& def = GetColumnDef(column);
  const int32_t level = GetLevel();
  const bool isNull = value.Tag == etNothing;
  // Tested ahead of the type switch, so a null for a column that is not nullable is refused for
  // every type, Memo and Blob included.
  if (isNull && !def.GetNullable()) {
    SetErrorWithName(kMsgNullNotAllowed, def.Name);
    return -kMsgNullNotAllowed;
  }
  switch (def.Type) {
    case kColumnMemo:
    case kColumnBlob:
    case kColumnWideMemo:
      // Nothing is stored for these types: the record holds only a block number, and this method
      // does not write blocks. The caller gets 0 all the same.
      return 0;
    // A Link stores the RecordId of a record in the linked table. Null and integers are taken as
    // they are, text is looked up as a key, and anything else is converted to an integer.
    case kColumnLink: {
      TQlbVariant link;
      if (isNull || value.Tag == etInteger) {
        link = value;
      } else if (value.Tag == etString) {
        // The lookup can append a record to the linked table when the key is not found there. A
        // negative id is an error code and is passed on before the column is written.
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
      // Relation values live as pairs in another table, not in this record. Null becomes empty
      // text, for which StoreRelationText returns 0 at once, so existing pairs are not removed.
      return StoreRelationText(record, column, isNull ? std::u16string_view() : std::u16string_view(value.Text));
    default:
      break;
  }
  const TEasyType wanted = ColumnTypeToEasyType(def.Type);
  // A value already of the wanted type needs no conversion, and a null has none, so both are
  // written directly without the solver.
  if (isNull || value.Tag == wanted) {
    return WriteColumnValue(record, def.Type, def.Offset, value, level, def.HasNullByte(), def.Size);
  }
  TQlbVariant converted;
  if (def.Type == kColumnEnum && value.Tag == etString) {
    // Names are looked up in ANSI form. Ordinal 0 means that the enumeration has no such name, so
    // it is refused and the column keeps its value.
    const int32_t ordinal = GetEnumOrdinal(column, WideToAnsi(value.Text));
    if (ordinal == 0) return -kMsgUnknownIdentifier;
    QlbVarSetInteger(converted, false, ordinal);
  } else {
    TQlbSolver& solver = RequireSolver();
    const TQlbResult r = solver.ConvertEasyValue(converted, value, wanted, solver.StrictArithmetic());
    // A failed conversion returns before the write, so the column keeps its old value.
    if (r < 0) return r;
  }
  return WriteColumnValue(record, def.Type, def.Offset, converted, level, def.HasNullByte(), def.Size);
}

TQlbResult TQlbRelation::CopyColumnValue(const uint8_t* source, const TQlbColumnDef& sourceColumn, int32_t column,
                                         uint8_t* destination, int32_t sourceLevel) {
  const TQlbColumnDef& def = GetColumnDef(column);
  const uint32_t bytes = ColumnValueBytes(def);
  // The bytes can be copied as they are only when type, width and level all agree. The level is
  // part of the test because the codecs and column readers take it to interpret a value.
  if (sourceColumn.Type == def.Type && ColumnValueBytes(sourceColumn) == bytes && sourceLevel == GetLevel()) {
    std::memcpy(destination + def.Offset, source + sourceColumn.Offset, bytes);
    // The copy above covers the value bytes only, so the null state is carried over on its own;
    // the two columns may sit at different offsets.
    SetColumnNullByte(destination, def, !ColumnNullBytePresent(source, sourceColumn));
    return 0;
  }
  TQlbVariant& value = scratchValue_;
  // The scratch variant is shared with the codec calls. It is cleared so that the etEmpty test
  // below reflects this read and not a value left from an earlier one.
  QlbVarClear(value);
  ReadColumnValue(source, sourceColumn.Type, sourceColumn.Offset, value, sourceLevel, sourceColumn.HasNullByte(),
                  sourceColumn.Size);
  if (value.Tag == etEmpty) {  // block columns are not read as values: their numbers are copied
    if (bytes >= 4 && ColumnValueBytes(sourceColumn) >= 4) {
      // Only the number is copied, not the block it refers to. If either column has fewer than
      // four value bytes, nothing is copied and the result is still 0.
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
  // These three types go with text even where the solver finds the types incompatible, because
  // StoreColumnValue resolves text for them itself.
  return (columnType == kColumnEnum || columnType == kColumnLink || columnType == kColumnRelation) &&
         target == etString;
}

// ---------------------------------------------------------------------------
// Links

TQlbResult TQlbRelation::ReadLinkColumn(int32_t column, int32_t value, std::u16string& text) {
  text.clear();
  const TQlbColumnDef& def = GetColumnDef(column);
  // Link and Relation columns need the extended definition with the linked table's name and slots.
  // The type is tested as well, since the cast alone does not prove that the column is one of the
  // two.
  const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&def);
  if (link == nullptr || (def.Type != kColumnLink && def.Type != kColumnRelation)) {
    SetErrorWithName(kMsgWrongFieldType, def.Name);
    return -kMsgWrongFieldType;
  }
  // The slots differ by type: a Link has its linked table in FirstSlot, while a Relation has the
  // pair table there and the linked table in SecondSlot.
  TQlbRelation* linked = RelationInSlot(def.Type == kColumnLink ? link->FirstSlot : link->SecondSlot);
  if (linked == nullptr) {
    SetErrorWithName(kMsgTableNotFound, link->LinkedTable);
    return -kMsgTableNotFound;
  }
  // The value is a RecordId of the linked table, so without that column there is nothing to find
  // it by.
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
  // This is the linked relation's own record buffer, so a record that a caller had there is lost.
  uint8_t* buffer = linked.GetRecordBuffer();
  TQlbResult r = linked.InitRecord(buffer);
  if (r < 0) return r;
  // The key's columns are those of the index numbered kSysIdNumber. Without that index the text
  // cannot be split into columns, and no record is made.
  const int16_t slot = linked.IndexSlotOf(TQlbRelation::kSysIdNumber);
  TQlbIndexFile* index = linked.GetIndexFile(slot);
  if (index == nullptr) return -kMsgNoRecordIdColumn;
  uint8_t* keyBuffer = index->GetKeyBuffer(2);
  // The text is split at commas into the parts of the key, and KeyToRecord then puts these parts
  // into their columns in the record.
  r = linked.KeyFromText(slot, u',', key, keyBuffer, 0);
  if (r < 0) return r;
  linked.KeyToRecord(slot, keyBuffer, buffer);
  // The id has to be in the buffer before the append, which writes the record. Links pass false
  // here, Relations pass true.
  if (assignRecordId) {
    r = linked.AssignRecordId(buffer);
    if (r < 0) return r;
  }
  int32_t recordNo = 0;
  r = linked.AppendRecord(buffer, recordNo, nullptr);
  if (r < 0) return r;
  int32_t id = 0;
  // Read back from the buffer after the append. In a table without a RecordId column this gives
  // the lowest int32_t, which the callers treat as an error.
  linked.GetRecordId(buffer, id);
  return id;
}

}  // namespace

int32_t TQlbRelation::ResolveLinkText(int32_t column, std::u16string_view text) {
  const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&GetColumnDef(column));
  // Empty text means "no link" and gives 0; so does a column without a link definition. A real id
  // is positive and an error is negative.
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
  // Only 2 counts as a hit. With any other value the id is not used, and a new record with this
  // text as its key is appended instead.
  if (found == 2) return id;
  return AppendLinkedRecord(*linked, text, false);
}

// Splits the text at '/', finds or creates each item's record in the linked table, and adds a pair
// of own RecordId and linked RecordId to the pair table. An error stops the loop, and pairs added
// for earlier items are not taken back here.
TQlbResult TQlbRelation::StoreRelationText(const uint8_t* record, int32_t column, std::u16string_view text) {
  const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&GetColumnDef(column));
  if (text.empty() || link == nullptr) return 0;
  // Keys for tables that are not there are refused, never dropped.
  TQlbRelation* pairs = RelationInSlot(link->FirstSlot);
  TQlbRelation* linked = RelationInSlot(link->SecondSlot);
  if (pairs == nullptr) {
    std::string name;
    // The pair table's name is derived from the column's name; if that fails, the message shows
    // the column's name instead.
    if (MakeRelationFileName(link->Name, name) < 0) name = link->Name;
    SetErrorWithName(kMsgTableNotFound, name);
    return -kMsgTableNotFound;
  }
  if (linked == nullptr) {
    SetErrorWithName(kMsgTableNotFound, link->LinkedTable);
    return -kMsgTableNotFound;
  }
  // This id goes into every pair, so the record must have its RecordId before its Relation columns
  // are stored.
  int32_t ownId = 0;
  GetRecordId(record, ownId);
  size_t start = 0;
  // The test is <= so that the end of the text is handled as well. For "A / B", of length 5, the
  // first round takes 0 to 2, the second 3 to 5, and start becomes 6, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(u'/', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view item = text.substr(start, end - start);
    start = end + 1;
    while (!item.empty() && item.front() == u' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == u' ') item.remove_suffix(1);
    // Cut after trimming, so leading blanks do not use up the length. Items left empty, as in
    // "A//B" or after a final '/', are skipped.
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
    // The same buffer serves all items, so it is initialised again for each pair.
    TQlbResult r = pairs->InitRecord(pair);
    if (r < 0) return r;
    // The pair's columns are found by position, not by name. If the table defines fewer than two,
    // the missing offsets fall back to 0 and 4, two adjacent 32-bit integers.
    const uint32_t firstOffset = pairs->GetColumnCount() >= 1 ? pairs->GetColumnOffset(1) : 0;
    const uint32_t secondOffset = pairs->GetColumnCount() >= 2 ? pairs->GetColumnOffset(2) : 4;
    TvrMemory::PutInteger(pair, firstOffset, ownId);
    TvrMemory::PutInteger(pair, secondOffset, linkedId);

    TQlbIndexFile* index = pairs->GetIndexFile(kRelationPairIndexSlot);
    // The search is made only if the index is open and its first part is column 1, the own
    // RecordId. The mask drops the descending flag, so either direction is accepted. Otherwise the
    // pair is appended without a search.
    if (index != nullptr && pairs->IsIndexOpen(kRelationPairIndexSlot, true) &&
        (index->Definition().PartColumn(1) & ~TQlbIndexDef::kDescending) == 1) {
      uint8_t* wanted = index->GetKeyBuffer(3);
      uint8_t* probe = index->GetKeyBuffer(4);
      r = pairs->BuildKey(pair, index->Definition(), wanted, 0);
      if (r < 0) return r;
      // FindKey gets a copy as its search buffer, and the wanted key stays unchanged for the
      // comparison with IsKeyMatch afterwards.
      std::memcpy(probe, wanted, static_cast<size_t>(index->KeySize()));
      const int found2 = index->FindKey(probe);
      if (found2 < 0) return static_cast<TQlbResult>(found2);
      // The pair is already there, so storing the same text again does not add it a second time;
      // the loop goes on with the next item.
      if (found2 == 0 && pairs->IsKeyMatch(wanted, probe, index->Definition())) continue;
    }
    int32_t recordNo = 0;
    r = pairs->AppendRecord(pair, recordNo, nullptr);
    if (r < 0) return r;
  }
  return 0;
}

}  // namespace qlb
