// Keys of a relation: building the key of a record for an index definition,
// comparing keys and part values, range bounds from texts and type limits,
// the index walk, finding records by key, RecordId and display key, and
// sorting record sets by a key. Building and comparing run on every insert
// and search: they allocate nothing once the relation's scratch space has
// grown, and an index expression is compiled once per relation.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/QlbBits.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbServices.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Marks a part whose value comes from a solver variable instead of a column. The other bits,
// without the direction, are then the variable's number.
constexpr uint16_t kVariableBit = 0x4000;
// Leaves the low 14 bits of a part's word, so column numbers in a definition end at 16383.
constexpr uint16_t kColumnMask = 0x3FFF;
// Limits KeyFromText, KeyPartOfColumn and GetKeyText to the first ten parts, even where the level
// allows more.
constexpr int32_t kTextParts = 10;
// Equals the largest key size of the old levels, so one part of a valid old key fits into the
// scratch space.
constexpr size_t kOldPartScratch = 512;

inline uint16_t ColumnOf(uint16_t word) { return word & kColumnMask; }
inline bool IsDescending(uint16_t word) { return (word & TQlbIndexDef::kDescending) != 0; }
// The expression word 0xFFFF has this bit set as well and must be ruled out first.
inline bool IsVariable(uint16_t word) { return word != TQlbIndexDef::kExpressionColumn && (word & kVariableBit) != 0; }

// The field-mask part of a full-text link index: column 0xFFFF after part 1,
// a SmallInt of 2 bytes that no column fills.
inline bool IsMaskPart(const TQlbIndexDef& definition, int32_t p) {
  return p > 1 && definition.PartColumn(p) == TQlbIndexDef::kExpressionColumn &&
         definition.PartOption(p) == kColumnSmallInt && definition.PartLength(p) == 2;
}

bool IsTextType(int32_t type) { return type == kColumnChar || type == kColumnString || type == kColumnWideString; }

// Names the value type a key part is written from. The key builders convert a value of another
// type to it first. Whatever is not listed, such as Boolean, Enum and the link types, counts as an
// integer.
TEasyType PartValueType(int32_t type) {
  switch (type) {
    case kColumnChar:
    case kColumnString:
    case kColumnWideString:
    case kColumnGuid:
      return etString;
    case kColumnFloat:
      return etReal;
    case kColumnDate:
      return etDate;
    case kColumnTime:
      return etTime;
    case kColumnTimeStamp:
      return etDateTime;
    default:
      return etInteger;
  }
}

// "a^b" -> "b^a" around the first caret, in place.
void SwapAtCaretInPlace(std::u16string& text) {
  // Three reversals swap the sides without a second buffer: "ab^cde" becomes "edc^ba", then
  // "cde^ba", then "cde^ab". A text without a caret stays as it is, and a second call restores the
  // original if there is just one caret.
  const size_t caret = text.find(u'^');
  if (caret == std::u16string::npos) return;
  const size_t after = text.size() - caret - 1;
  std::reverse(text.begin(), text.end());
  std::reverse(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(after));
  std::reverse(text.end() - static_cast<std::ptrdiff_t>(caret), text.end());
}

// Compares instead of subtracting, so no difference can overflow.
template <class T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The largest value with a 40-bit mantissa and the exponent 126, about 1.7e38. SetLimitValue uses
// it as the upper bound at levels that store Real48, a format without an infinity.
double LargestReal48() { return std::ldexp(2.0 - std::ldexp(1.0, -39), 126); }

// The first four bytes of a key hold the record number and the parts follow from byte 4. All
// offsets into keys in this file rest on that layout.
uint32_t KeyRecordNo(const uint8_t* key) { return TvrMemory::GetUInt32(key, 0); }

// Two values of a key part, ordered by their type's codec; a fixed-width
// integer order inline, without the call, and the codec's scope made only for
// the call (scope() gives it). A null-indicator byte orders NULL first from
// the new level on; below it the byte decides only after equal values.
template <class Scope>
[[gnu::always_inline]] inline int ComparePartValues(int32_t level, const Scope& scope, const uint8_t* a,
                                                   const uint8_t* b, bool hasNullByte, uint16_t length, uint8_t type) {
  // The null indicator is the last byte of the part and counts in its length.
  const bool nullByte = hasNullByte && length > 0;
  const bool nullFirst = LevelHasLargeIndexes(level);
  if (nullByte && nullFirst) {
    const uint8_t na = a[length - 1];
    const uint8_t nb = b[length - 1];
    // A byte of 0 means NULL. Two NULLs are equal whatever their value bytes hold; if neither is
    // NULL, the value decides below.
    if (na == 0 || nb == 0) return na == nb ? 0 : (na == 0 ? -1 : 1);
  }
  // The indicator is left out of the value comparison: a nullable 4-byte integer has a part length
  // of 5 and is compared over 4 bytes.
  const uint32_t n = nullByte ? length - 1u : length;
  int result = 0;
  if (const TQlbColumnCodec* codec = FindColumnCodec(type); codec != nullptr) {
    result = codec->FixedOrder != TQlbFixedOrder::None ? CompareFixedOrder(codec->FixedOrder, a, b, n)
                                                        : codec->Compare(scope(), a, b, n);
  }
  // A codec may return any negative or positive number. It is brought to -1 or 1, so that
  // CompareKeys can turn the sign for descending parts.
  if (result != 0) return result < 0 ? -1 : 1;
  if (nullByte && !nullFirst) return Sign(a[length - 1], b[length - 1]);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Compiled index expressions

void TQlbRelation::ClearCompiledExpressions() { expressions_.clear(); }

// Looks for the exact text among the expressions compiled so far and compiles it on a miss. The
// pointer handed out stays valid while the list grows, because the list holds pointers to the
// entries, and it ends with ClearCompiledExpressions.
TQlbResult TQlbRelation::ExpressionCode(std::string_view text, const std::string*& code) {
  for (const auto& expression : expressions_) {
    if (expression->Text == text) {
      code = &expression->Code;
      return 0;
    }
  }
  auto compiled = std::make_unique<CompiledExpression>();
  compiled->Text.assign(text);
  TQlbRelationSet used;
  int32_t position = 1;
  const TQlbResult result =
      RequireCoder().Compile(0, RelationSlot, OwnSlots, compiled->Code, used, AnsiToWide(text), position);
  // A failed compilation is not kept, so the same text is compiled again and reports its error
  // again on the next call.
  if (result < 0) return result;
  expressions_.push_back(std::move(compiled));
  code = &expressions_.back()->Code;
  return 0;
}

// ---------------------------------------------------------------------------
// Building keys

TQlbResult TQlbRelation::BuildKey(const uint8_t* record, const TQlbIndexDef& definition, uint8_t* key,
                                  int32_t recordNo) {
  // Chooses the layout by level and turns engine exceptions into negative result codes, so callers
  // such as RebuildIndex need to test only the result. An error that was already recorded is not
  // recorded a second time; its code is fetched from the services.
  try {
    return LevelHasLargeIndexes(GetLevel()) ? BuildKeyNew(record, definition, key, recordNo)
                                   : BuildKeyOld(record, definition, key, recordNo);
  } catch (const EQlbEngine& e) {
    if (Services != nullptr && e.ErrorCode != EQlbEngine::kAlreadyRecorded) {
      Services->SetError(e.ErrorCode, WideToAnsi(e.Description));
    }
    return static_cast<TQlbResult>(e.ErrorCode == EQlbEngine::kAlreadyRecorded
                                       ? (Services != nullptr ? Services->ErrorCode() : -1)
                                       : -e.ErrorCode);
  }
}

namespace {

// The link part of a record: the record number of the linked record in the
// linked relation ("sys_Inr"), or its record count + 1 when the RecordId is
// not there, so that links sort by the linked record's place.
int32_t LinkPartValue(TQlbRelation* linked, int32_t linkValue) {
  // Returns 0 when there is no linked relation or its index is absent or cannot be opened.
  if (linked == nullptr) return 0;
  const int16_t slot = linked->IndexSlotOf(TQlbRelation::kSysInrNumber);
  if (slot < 0 || !linked->IsIndexOpen(slot, true)) return 0;
  TQlbIndexFile* index = linked->GetIndexFile(slot);
  uint8_t* probe = index->GetKeyBuffer(3);
  // With record number 0 and zeros after the RecordId, the probe sorts no later than the stored
  // key for that id, provided the later parts do not go below zero.
  std::memset(probe, 0, static_cast<size_t>(index->KeySize()));
  TvrMemory::PutInteger(probe, 4, linkValue);
  const int found = index->FindKey(probe);
  // FindKey may also stop at the next higher key, so the RecordId in the probe is compared before
  // its record number is used.
  if (found == 0 && TvrMemory::GetInteger(probe, 4) == linkValue) return static_cast<int32_t>(KeyRecordNo(probe));
  // In a linked table of 500 records an unknown link gets 501 and sorts behind the links that have
  // a record.
  return linked->GetRecordCount() + 1;
}

}  // namespace

TQlbResult TQlbRelation::BuildKeyNew(const uint8_t* record, const TQlbIndexDef& definition, uint8_t* key,
                                     int32_t recordNo) {
  // Writes the record number first and then the parts one after another, each with exactly the
  // length its definition gives. CompareKeys and KeysEqual step through the key by the same
  // lengths.
  const int32_t level = GetLevel();
  const bool caret = CaretSwap();
  TvrMemory::PutUInt32(key, 0, static_cast<uint32_t>(recordNo));
  // Bytes that no part fills must be zero, because KeysEqual compares some types byte by byte.
  std::memset(key + 4, 0, static_cast<size_t>(definition.KeyLength()));
  uint32_t offset = 4;
  // The scratch values belong to the relation, so their text memory is reused from key to key.
  // Their contents do not survive the next key.
  TQlbVariant& value = scratchValue_;
  TQlbVariant& converted = scratchConverted_;

  for (int32_t p = 1; p <= TQlbIndexDef::kPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    const uint16_t length = definition.PartLength(p);
    const uint8_t type = definition.PartOption(p);

    if (word == TQlbIndexDef::kExpressionColumn && IsMaskPart(definition, p)) {
      offset += length;  // filled by the full-text build
      continue;
    }
    if (word == TQlbIndexDef::kExpressionColumn) {
      std::string text = definition.ExpressionText();
      // At these levels the stored text starts with one character that is not part of the formula.
      if (LevelMarksEngineCode(level) && !text.empty()) text.erase(0, 1);
      const std::string* code = nullptr;
      TQlbResult r = ExpressionCode(text, code);
      if (r < 0) return r;
      TQlbSolver& solver = RequireSolver();
      if (const int16_t error = solver.CalculateForRecord(RelationSlot, record, RelationSlot, *code, value); error > 0)
        return static_cast<TQlbResult>(-error);
      const TEasyType wanted = PartValueType(type);
      TQlbVariant* written = &value;
      // An etNothing value is not converted; it goes to WriteColumnValue as it is. Other values
      // are brought to the type of the part, by the solver's own setting for strict arithmetic.
      if (value.Tag != wanted && value.Tag != etNothing) {
        r = solver.ConvertEasyValue(converted, value, wanted, solver.StrictArithmetic());
        if (r < 0) return r;
        written = &converted;
      }
      // The swap is done on the written value, after the conversion, because a number may only
      // then have become a text.
      if (written->Tag == etString && caret && IsTextType(type)) SwapAtCaretInPlace(written->Text);
      WriteColumnValue(key, type, offset, *written, level, false, length);
      break;  // an expression index has one part
    }

    if (IsVariable(word)) {
      TQlbSolver& solver = RequireSolver();
      // The word without its two flag bits is the variable's number.
      TQlbResult r = solver.GetVariableValue(word & ~(kVariableBit | TQlbIndexDef::kDescending), value);
      if (r < 0) return r;
      const TEasyType wanted = PartValueType(type);
      TQlbVariant* written = &value;
      if (value.Tag != wanted && value.Tag != etNothing) {
        r = solver.ConvertEasyValue(converted, value, wanted, solver.StrictArithmetic());
        if (r < 0) return r;
        written = &converted;
      }
      if (written->Tag == etString && caret) SwapAtCaretInPlace(written->Text);
      WriteColumnValue(key, type, offset, *written, level, false, length);
      offset += length;
      continue;
    }

    const int32_t column = ColumnOf(word);
    if (column < 1 || column > GetColumnCount()) {
      // A column the table does not have leaves its part zero. The offset still moves on, so the
      // later parts keep their places.
      offset += length;
      continue;
    }
    const TQlbColumnDef& def = GetColumnDef(column);
    if (type == kColumnLinkPart && def.Type == kColumnLink) {
      const auto& link = static_cast<const TQlbAdlColumnDef&>(def);
      int32_t linkValue = 0;
      ReadColumnLink(record, def.Offset, def.Size, linkValue, level, false);
      // The key holds the place of the linked record, not its RecordId, so the keys sort in the
      // order of the linked relation.
      TvrMemory::PutInteger(key, offset, LinkPartValue(RelationInSlot(link.FirstSlot), linkValue));
      offset += length;
      continue;
    }
    // The usual case: the part has the column's type and size, so its bytes are copied, null
    // indicator included. Text under the caret swap cannot take this way, since its bytes change.
    if (type == def.Type && length == def.Size && !(caret && IsTextType(type))) {
      std::memcpy(key + offset, record + def.Offset, length);
      offset += length;
      continue;
    }
    // A converted part: through the column's value.
    ReadColumnValue(record, def.Type, def.Offset, value, level, def.HasNullByte(), def.Size);
    const TEasyType wanted = PartValueType(type);
    TQlbVariant* written = &value;
    if (value.Tag != wanted && value.Tag != etNothing && value.Tag != etEmpty) {
      TQlbSolver& solver = RequireSolver();
      const TQlbResult r = solver.ConvertEasyValue(converted, value, wanted, solver.StrictArithmetic());
      if (r < 0) return r;
      written = &converted;
    }
    if (written->Tag == etString) {
      // Here the text is cut first and swapped afterwards, while BuildKeyOld swaps first. With
      // room for 5 characters "ab^cdef" becomes "cd^ab" here and "cdef^" there. A changed order
      // would produce keys that no longer agree with those already stored.
      const int32_t maxChars = MaxTextLength(type, length, def.HasNullByte());
      if (static_cast<int32_t>(written->Text.size()) > maxChars) written->Text.resize(static_cast<size_t>(maxChars));
      if (caret) SwapAtCaretInPlace(written->Text);
    }
    WriteColumnValue(key, type, offset, *written, level, def.HasNullByte(), length);
    offset += length;
  }
  return 0;
}

// Builds the key from a single value without a record, for an index on one unconverted column. The
// bytes have to equal what BuildKeyNew would copy from a record. False means that the short way
// does not apply or the value could not be written, and the caller has to build the key another
// way.
bool TQlbRelation::BuildValueKey(const TQlbIndexDef& definition, const TQlbVariant& value, uint8_t* key,
                                 int32_t recordNo) {
  const int32_t level = GetLevel();
  // A second part would need a value that is not given, and an expression needs the solver.
  if (!LevelHasLargeIndexes(level) || definition.IsExpression() || definition.PartColumn(2) != 0) return false;
  const uint16_t word = definition.PartColumn(1);
  if (word == 0 || word == TQlbIndexDef::kExpressionColumn || IsVariable(word)) return false;
  const int32_t column = ColumnOf(word);
  if (column < 1 || column > GetColumnCount()) return false;
  const TQlbColumnDef& def = GetColumnDef(column);
  const uint8_t type = definition.PartOption(1);
  const uint16_t length = definition.PartLength(1);
  // The parts BuildKeyNew copies from the record as they are.
  if (type == kColumnLinkPart || type != def.Type || length != def.Size || (CaretSwap() && IsTextType(type)) ||
      definition.KeyLength() != length) {
    return false;
  }
  // Block columns are stored through their own files, never as a value.
  if (type == kColumnMemo || type == kColumnBlob || type == kColumnWideMemo || type == kColumnRelation) return false;
  // Neither NULL nor a value of another type is taken here, because this way has no conversion.
  if (value.Tag == etNothing || value.Tag != ColumnTypeToEasyType(def.Type)) return false;
  TvrMemory::PutUInt32(key, 0, static_cast<uint32_t>(recordNo));
  std::memset(key + 4, 0, length);
  return WriteColumnValue(key, def.Type, 4, value, level, def.HasNullByte(), def.Size) >= 0;
}

TQlbResult TQlbRelation::BuildKeyOld(const uint8_t* record, const TQlbIndexDef& definition, uint8_t* key,
                                     int32_t recordNo) {
  const int32_t level = GetLevel();
  const bool caret = CaretSwap();
  // The head of the key is the same as in the new layout. Each part, however, is first built in a
  // zeroed scratch block and then copied with its length, so a value larger than its part is cut.
  TvrMemory::PutUInt32(key, 0, static_cast<uint32_t>(recordNo));
  std::memset(key + 4, 0, static_cast<size_t>(definition.KeyLength()));
  if (definition.IsExpression()) {
    // Old expression indexes are built as new ones; the part is the same.
    return BuildKeyNew(record, definition, key, recordNo);
  }
  partScratch_.resize(kOldPartScratch);
  uint8_t* scratch = partScratch_.data();
  TQlbVariant& value = scratchValue_;
  TQlbVariant& converted = scratchConverted_;
  uint32_t offset = 4;
  for (int32_t p = 1; p <= TQlbIndexDef::kPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    const uint16_t length = std::min<uint16_t>(definition.PartLength(p), kOldPartScratch);
    const uint8_t type = definition.PartOption(p);
    const int32_t column = ColumnOf(word);
    std::memset(scratch, 0, kOldPartScratch);
    if (!IsVariable(word) && column >= 1 && column <= GetColumnCount()) {
      const TQlbColumnDef& def = GetColumnDef(column);
      if (type == kColumnLinkPart && def.Type == kColumnLink) {
        // As in the new layout: the linked record's place, not its RecordId.
        const auto& link = static_cast<const TQlbAdlColumnDef&>(def);
        int32_t linkValue = 0;
        ReadColumnLink(record, def.Offset, def.Size, linkValue, level, false);
        TvrMemory::PutInteger(scratch, 0, LinkPartValue(RelationInSlot(link.FirstSlot), linkValue));
      } else if (type == def.Type && !IsTextType(type)) {
        // The column's own size decides how much is read, limited to the scratch block. The copy
        // into the key below takes only the length of the part.
        std::memcpy(scratch, record + def.Offset, std::min<size_t>(def.Size, kOldPartScratch));
        // The null indicator belongs at the end of the part. If the part and the column differ in
        // size, the plain copy would leave it in the wrong place.
        if (def.HasNullByte() && length > 0 && def.Size > 0) scratch[length - 1] = record[def.Offset + def.Size - 1u];
      } else {
        ReadColumnValue(record, def.Type, def.Offset, value, level, def.HasNullByte(), def.Size);
        TQlbVariant* written = &value;
        const TEasyType wanted = PartValueType(type);
        if (value.Tag != wanted && value.Tag != etNothing && value.Tag != etEmpty) {
          TQlbSolver& solver = RequireSolver();
          const TQlbResult r = solver.ConvertEasyValue(converted, value, wanted, solver.StrictArithmetic());
          if (r < 0) return r;
          written = &converted;
        }
        if (written->Tag == etString) {
          // Swapped before it is cut, the reverse of BuildKeyNew; the keys of old index files
          // depend on this order.
          if (caret) SwapAtCaretInPlace(written->Text);
          const int32_t maxChars = MaxTextLength(type, length, def.HasNullByte());
          if (static_cast<int32_t>(written->Text.size()) > maxChars) {
            written->Text.resize(static_cast<size_t>(maxChars));
          }
        }
        WriteColumnValue(scratch, type, 0, *written, level, def.HasNullByte(), length);
      }
    } else if (IsVariable(word)) {
      TQlbSolver& solver = RequireSolver();
      const TQlbResult r = solver.GetVariableValue(word & ~(kVariableBit | TQlbIndexDef::kDescending), value);
      if (r < 0) return r;
      if (value.Tag == etString && caret) SwapAtCaretInPlace(value.Text);
      WriteColumnValue(scratch, type, 0, value, level, false, length);
    }
    std::memcpy(key + offset, scratch, length);
    // Moves on by the length in the definition, not by the limited one, so the offsets agree with
    // those of CompareKeys.
    offset += definition.PartLength(p);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Comparing

int TQlbRelation::CompareColumnValues(const uint8_t* a, const uint8_t* b, bool hasNullByte, uint16_t length,
                                      uint8_t type) {
  const int32_t level = GetLevel();
  // Given as a lambda so that the scope is made only if the type's codec has to be called;
  // integers with a fixed order do without it.
  const auto scope = [&] { return TQlbCompareScope{Services, level, 0, wideScratchA_, wideScratchB_}; };
  return ComparePartValues(level, scope, a, b, hasNullByte, length, type);
}

// Tells whether a sorts before b. The first unequal part decides; if all are equal, distinct is
// set to 0 and the record number decides. The method never sets distinct to 1, so a caller that
// wants to read it has to do that first. With the record number as the last step, keys of
// different records have a definite order even for equal values.
bool TQlbRelation::CompareKeys(const uint8_t* a, const uint8_t* b, uint8_t& distinct, const TQlbIndexDef& definition) {
  const TQlbCompareScope scope{Services, GetLevel(), 0, wideScratchA_, wideScratchB_};
  const auto scopeOf = [&]() -> const TQlbCompareScope& { return scope; };
  uint32_t offset = 4;
  for (int32_t p = 1; p <= TQlbIndexDef::kPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    const uint16_t length = definition.PartLength(p);
    const uint8_t type = definition.PartOption(p);
    bool hasNullByte = false;
    if (word != TQlbIndexDef::kExpressionColumn && !IsVariable(word)) {
      const int32_t column = ColumnOf(word);
      // A link part holds a place in the linked relation and has no null indicator, even if its
      // column has one.
      if (column >= 1 && column <= GetColumnCount() && type != kColumnLinkPart) {
        hasNullByte = GetColumnDef(column).HasNullByte();
      }
    }
    int c = ComparePartValues(scope.Level, scopeOf, a + offset, b + offset, hasNullByte, length, type);
    // The expression word has every bit set, the direction bit too, and would otherwise count as
    // descending.
    if (word != TQlbIndexDef::kExpressionColumn && IsDescending(word)) c = -c;
    if (c != 0) return c < 0;
    if (word == TQlbIndexDef::kExpressionColumn) break;
    offset += length;
  }
  distinct = 0;
  return KeyRecordNo(a) < KeyRecordNo(b);
}

// Takes the short comparison when the key has a simple shape. It must give the same order as
// CompareKeys, since the same tree can be searched through either.
bool TQlbRelation::CompareIndexKeys(const TQlbIndexFile& file, const uint8_t* a, const uint8_t* b, uint8_t& distinct) {
  const TQlbKeyShape& shape = file.KeyShape();
  if (shape.Kind != TQlbKeyShape::kGeneric) return shape.Less(a, b, distinct);
  return CompareKeys(a, b, distinct, file.Definition());
}

bool TQlbRelation::CompareKeysCallback(void* context, const void* a, const void* b, uint8_t* flag, uint32_t) {
  auto* c = static_cast<TQlbKeyCompareContext*>(context);
  // Runs on each comparison, also in the middle of a sort.
  if (c->Relation->SortCompareHook) c->Relation->SortCompareHook();
  // Stands in when the caller does not ask whether the keys differ. The starting value does not
  // influence the order.
  uint8_t ignored = 1;
  return c->Relation->CompareKeys(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b),
                                  flag != nullptr ? *flag : ignored, *c->Definition);
}

// The index files call this with the relation as context and the definition as datum, while the
// sorter callback above gets both in one context object.
bool TQlbRelation::IndexCompareCallback(void* context, const void* a, const void* b, uint8_t* flag,
                                        const void* datum) {
  uint8_t ignored = 1;
  return static_cast<TQlbRelation*>(context)->CompareKeys(static_cast<const uint8_t*>(a),
                                                          static_cast<const uint8_t*>(b),
                                                          flag != nullptr ? *flag : ignored,
                                                          *static_cast<const TQlbIndexDef*>(datum));
}

// Describes keys that can be compared without the walk over the parts: a single part that is an
// integer of fixed order or a text. Everything else is returned with the shape's default, which
// leaves the comparison to CompareKeys.
TQlbKeyShape TQlbRelation::KeyShapeOf(const TQlbIndexDef& definition) {
  TQlbKeyShape shape;
  const uint16_t word = definition.PartColumn(1);
  if (word == 0 || word == TQlbIndexDef::kExpressionColumn) return shape;
  if (TQlbIndexDef::kPartCount > 1 && definition.PartColumn(2) != 0) return shape;
  const uint16_t length = definition.PartLength(1);
  const uint8_t type = definition.PartOption(1);
  bool hasNullByte = false;
  if (!IsVariable(word)) {
    const int32_t column = ColumnOf(word);
    if (column >= 1 && column <= GetColumnCount() && type != kColumnLinkPart) {
      hasNullByte = GetColumnDef(column).HasNullByte();
    }
  }
  const bool nullByte = hasNullByte && length > 0;
  // Below the new level the null byte decides after the value: left to the
  // generic walk.
  if (nullByte && !LevelHasLargeIndexes(GetLevel())) return shape;
  const uint32_t n = nullByte ? length - 1u : length;
  uint8_t kind = TQlbKeyShape::kGeneric;
  const TQlbColumnCodec* codec = FindColumnCodec(type);
  const TQlbFixedOrder order = codec != nullptr ? codec->FixedOrder : TQlbFixedOrder::None;
  // The width is tested without the null indicator, so that the short comparison does not read
  // past the value: a nullable SmallInt has length 3 and n is 2.
  if (order == TQlbFixedOrder::Int16 && n >= 2) kind = TQlbKeyShape::kInteger16;
  if (order == TQlbFixedOrder::Int32 && n >= 4) kind = TQlbKeyShape::kInteger32;
  if (order == TQlbFixedOrder::Int64 && n >= 8) kind = TQlbKeyShape::kInteger64;
  // At levels that store OEM text, strings are left to the codec.
  if (type == kColumnString && !LevelStoresOemText(GetLevel())) kind = TQlbKeyShape::kText;
  if (kind == TQlbKeyShape::kGeneric) return shape;
  shape.Kind = kind;
  shape.Descending = IsDescending(word);
  shape.NullByte = nullByte;
  // The full length with the null indicator, unlike n above.
  shape.Length = length;
  return shape;
}

TQlbKeyShape TQlbRelation::IndexShapeCallback(void* context, const TQlbIndexDef& definition) {
  return static_cast<TQlbRelation*>(context)->KeyShapeOf(definition);
}

// Tells whether two keys hold the same values; the record numbers are left out. Used after a
// search, because FindKey may stop at the following key.
bool TQlbRelation::KeysEqual(const uint8_t* a, const uint8_t* b, const TQlbIndexDef& definition) {
  const TQlbCompareScope scope{Services, GetLevel(), static_cast<uint8_t>(CompareFlags() & ~1u), wideScratchA_,
                               wideScratchB_};
  uint32_t offset = 4;
  for (int32_t p = 1; p <= TQlbIndexDef::kPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    const uint16_t length = definition.PartLength(p);
    const bool expression = word == TQlbIndexDef::kExpressionColumn;
    const uint8_t option = definition.PartOption(p);
    // An expression's text is a short text of at most 255 characters, also
    // where its part says Char.
    const uint8_t type = expression && option == kColumnChar ? static_cast<uint8_t>(kColumnString) : option;
    bool hasNullByte = false;
    if (!expression && !IsVariable(word)) {
      const int32_t column = ColumnOf(word);
      if (column >= 1 && column <= GetColumnCount() && type != kColumnLinkPart) {
        hasNullByte = GetColumnDef(column).HasNullByte();
      }
    }
    const uint8_t* pa = a + offset;
    const uint8_t* pb = b + offset;
    const uint32_t n = hasNullByte && length > 0 ? length - 1u : length;
    const TQlbColumnCodec* codec = FindColumnCodec(type);
    bool equal;
    // Some types can have equal values with different bytes, and for those the codec decides. The
    // others are compared byte by byte.
    if (codec != nullptr && codec->EqualByCompare) {
      const uint32_t compared = expression && type == kColumnString ? std::min<uint32_t>(n, 256) : n;
      equal = codec->Compare(scope, pa, pb, compared) == 0;
    } else {
      equal = std::memcmp(pa, pb, n) == 0;
    }
    if (!equal) return false;
    // The indicator lies outside the n bytes compared above. A NULL and a stored value with the
    // same bytes are thus different.
    if (hasNullByte && length > 0 && pa[length - 1] != pb[length - 1]) return false;
    if (expression) break;
    offset += length;
  }
  return true;
}

// b is the key the search found. Record number 0 stands for no record, so such a key is no match.
bool TQlbRelation::IsKeyMatch(const uint8_t* a, const uint8_t* b, const TQlbIndexDef& definition) {
  return KeysEqual(a, b, definition) && KeyRecordNo(b) != 0;
}

// Checks a definition against the current columns: each part must fit its column, and the lengths
// must add up to the stored key length. EnsureIndexOpen marks an index that fails as damaged, and
// RebuildIndex refuses it.
bool TQlbRelation::IsValidKeyDef(const TQlbIndexDef& definition) {
  int32_t total = 0;
  if (definition.IsExpression()) {
    // An expression has one part of fixed length, and its text is not checked here.
    total = TQlbIndexDef::kExpressionKeyLength;
  } else {
    for (int32_t p = 1; p <= TQlbIndexDef::kPartCount; ++p) {
      const uint16_t word = definition.PartColumn(p);
      if (word == 0) break;
      if (IsMaskPart(definition, p)) {
        total += definition.PartLength(p);
        continue;
      }
      // The variable bit is not removed, so a variable part falls outside the column range and
      // makes the definition invalid.
      const int32_t column = word & ~TQlbIndexDef::kDescending;
      if (column < 1 || column > GetColumnCount()) return false;
      const TQlbColumnDef& def = GetColumnDef(column);
      const uint8_t type = definition.PartOption(p);
      const uint16_t length = definition.PartLength(p);
      if (type != kColumnLinkPart && type != def.Type) return false;
      if (!IsIndexableType(def.Type) || !IsIndexableType(type)) return false;
      // Text parts may have another length than their column, and a link part holds a place
      // instead of the column's value. All other types must have the column's exact size.
      if (type != kColumnString && type != kColumnWideString && type != kColumnLinkPart && length != def.Size) {
        return false;
      }
      if (length == 0) return false;
      total += length;
    }
  }
  // Parts of 4 and 21 bytes need a stored key length of 25. A definition without parts has the sum
  // 0 and fails.
  return total != 0 && total <= GetMaxKeySize() && total == definition.KeyLength();
}

// ---------------------------------------------------------------------------
// The index walk

namespace {

// Runs one step on an index under a read lock that covers both the opening and the step.
template <class Step>
TQlbResult WalkIndex(TQlbRelation& relation, int16_t indexSlot, Step step) {
  TQlbReadLock lock(relation);
  if (lock.Result() < 0) return lock.Result();
  // An open index is asked nothing more on each step.
  TQlbIndexFile* index = relation.GetIndexFile(indexSlot);
  if (index == nullptr || !index->IsOpen()) {
    // Opened without a further lock because the read lock is already held. This way also leaves
    // out the comparison of key and record counts.
    if (!relation.IsIndexOpen(indexSlot, false)) return -kMsgIndexDamaged;
    // Fetched again, because the pointer from above may be null.
    index = relation.GetIndexFile(indexSlot);
  }
  const auto result = static_cast<TQlbResult>(step(*index));
  // Given back here, the guard asks nothing about exceptions.
  lock.Unlock();
  return result;
}

}  // namespace

TQlbResult TQlbRelation::FirstKey(int16_t indexSlot, uint8_t* key) {
  return WalkIndex(*this, indexSlot, [key](TQlbIndexFile& index) { return index.FirstKey(key); });
}

// The lock lasts for one step, so the index may change between two calls. The walk keeps its place
// in the caller's key, not in the relation.
TQlbResult TQlbRelation::NextKey(int16_t indexSlot, uint8_t* key) {
  return WalkIndex(*this, indexSlot, [key](TQlbIndexFile& index) { return index.FindNextKey(key); });
}

TQlbResult TQlbRelation::LastKey(int16_t indexSlot, uint8_t* key) {
  return WalkIndex(*this, indexSlot, [key](TQlbIndexFile& index) { return index.LastKey(key); });
}

TQlbResult TQlbRelation::PriorKey(int16_t indexSlot, uint8_t* key) {
  return WalkIndex(*this, indexSlot, [key](TQlbIndexFile& index) { return index.FindPriorKey(key); });
}

// ---------------------------------------------------------------------------
// Keys and records

void TQlbRelation::KeyToRecord(int16_t indexSlot, const uint8_t* key, uint8_t* record) {
  // The reverse of BuildKey: writes the parts of a key back into the columns of a record. Columns
  // that are not in the index keep what the buffer held. An expression cannot be turned back, so
  // the record stays as it is.
  TQlbIndexFile* index = GetIndexFile(indexSlot);
  if (index == nullptr) return;
  const TQlbIndexDef& definition = index->Definition();
  if (definition.IsExpression()) return;
  const int32_t level = GetLevel();
  const bool caret = CaretSwap();
  TQlbVariant& value = scratchValue_;
  uint32_t offset = 4;
  for (int32_t p = 1; p <= TQlbIndexDef::kPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    const uint16_t length = definition.PartLength(p);
    const uint8_t type = definition.PartOption(p);
    const int32_t column = ColumnOf(word);
    // A link part is left out, since it holds the place of the linked record and not the RecordId
    // the column stores.
    if (!IsVariable(word) && type != kColumnLinkPart && column >= 1 && column <= GetColumnCount()) {
      const TQlbColumnDef& def = GetColumnDef(column);
      if (type == def.Type && length == def.Size && !(caret && IsTextType(type))) {
        std::memcpy(record + def.Offset, key + offset, length);
      } else {
        // The scratch value may still hold the previous part.
        QlbVarClear(value);
        ReadColumnValue(key, type, offset, value, level, def.HasNullByte(), length);
        // The key holds the text swapped; swapping it again gives the column's own form.
        if (value.Tag == etString && caret) SwapAtCaretInPlace(value.Text);
        if (value.Tag != etEmpty) {
          WriteColumnValue(record, def.Type, def.Offset, value, level, def.HasNullByte(), def.Size);
        }
      }
    }
    offset += length;
  }
}

// Returns the part number from 1, or 0xFFFF when the column is not among the first ten parts or is
// held with another length than its own. The offset counts from the first part, so callers add the
// four bytes of the record number.
uint16_t TQlbRelation::KeyPartOfColumn(int32_t column, int16_t indexSlot, uint32_t& offset) {
  offset = 0;
  TQlbIndexFile* index = GetIndexFile(indexSlot);
  if (index == nullptr) return 0xFFFF;
  const TQlbIndexDef& definition = index->Definition();
  if (definition.IsExpression()) return 0xFFFF;
  uint32_t at = 0;
  for (int32_t p = 1; p <= kTextParts; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    if (!IsVariable(word) && ColumnOf(word) == column) {
      // A shortened part cannot give back the whole value of its column and is refused.
      if (column < 1 || column > GetColumnCount() || definition.PartLength(p) != GetColumnSize(column)) return 0xFFFF;
      offset = at;
      return static_cast<uint16_t>(p);
    }
    at += definition.PartLength(p);
  }
  return 0xFFFF;
}

bool TQlbRelation::GetKeyPartValue(const uint8_t* key, int16_t indexSlot, TQlbVariant& value, int32_t column,
                                   int32_t mode) {
  // Mode 2 is the only one in which key holds an index key, as in ParseBoundText.
  if (mode != 2 || !IsIndexOpen(indexSlot, true)) return false;
  uint32_t offset;
  if (KeyPartOfColumn(column, indexSlot, offset) == 0xFFFF) return false;
  const TQlbColumnDef& def = GetColumnDef(column);
  const int32_t level = GetLevel();
  // The base is moved past the record number because the offset does not include it.
  ReadColumnValue(key + 4, def.Type, offset, value, level, LevelHasLargeIndexes(level) && def.HasNullByte(), def.Size);
  return true;
}

// Writes the values into RecordBuffer and builds the key from there. Parts beyond count take what
// the buffer holds, so its contents matter to the caller, and they are changed by this call.
TQlbResult TQlbRelation::BuildKeyFromValues(int16_t indexSlot, const TQlbVariant* values, int32_t count,
                                            uint8_t* key, int32_t recordNo) {
  if (!IsIndexOpen(indexSlot, true)) {
    SetErrorWithName(kMsgIndexNotFound, "#" + std::to_string(indexSlot));
    return -kMsgIndexNotFound;
  }
  const TQlbIndexDef& definition = GetIndexFile(indexSlot)->Definition();
  const int32_t level = GetLevel();
  if (definition.IsExpression()) {
    TvrMemory::PutUInt32(key, 0, static_cast<uint32_t>(recordNo));
    std::memset(key + 4, 0, static_cast<size_t>(definition.KeyLength()));
    // The expression part is built without a null-indicator byte (as
    // BuildKey makes it), so that keys made here compare like stored ones.
    if (count > 0) WriteColumnValue(key, definition.PartOption(1), 4, values[0], level, false, definition.PartLength(1));
    return 0;
  }
  int32_t used = 0;
  for (int32_t p = 1; p <= TQlbIndexDef::kPartCount && used < count; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    const int32_t column = ColumnOf(word);
    // Values are used up in the order of the parts, also for a part that is skipped below, so
    // position i always belongs to part i + 1.
    const TQlbVariant& value = values[used++];
    if (IsVariable(word) || column < 1 || column > GetColumnCount()) continue;
    const TQlbColumnDef& def = GetColumnDef(column);
    // A bound the column cannot hold would leave the previous value behind.
    TQlbVariant clamped;
    const TQlbVariant& written = ClampToColumnRange(column, value, clamped) ? clamped : value;
    WriteColumnValue(RecordBuffer.get(), def.Type, def.Offset, written, level, def.HasNullByte(), def.Size);
  }
  return BuildKey(RecordBuffer.get(), definition, key, recordNo);
}

// True means that bound holds the limit the value lies beyond. False means that the value can be
// used as it is, or that the column is not one of these integer types. For a SmallInt column 40000
// gives 32767 and 100 gives false.
bool TQlbRelation::ClampToColumnRange(int32_t column, const TQlbVariant& value, TQlbVariant& bound) {
  if (column < 1 || column > GetColumnCount()) return false;
  int64_t low = 0;
  int64_t high = 0;
  switch (GetColumnType(column)) {
    case kColumnSmallInt: low = INT16_MIN; high = INT16_MAX; break;
    case kColumnByte: low = 0; high = UINT8_MAX; break;
    case kColumnLongInt: low = INT32_MIN; high = INT32_MAX; break;
    case kColumnHugeInt: low = INT64_MIN; high = INT64_MAX; break;
    default: return false;
  }
  if (value.Tag == etInteger) {
    const int64_t whole = value.PayloadInt64();
    if (whole >= low && whole <= high) return false;
    QlbVarSetInteger(bound, false, whole < low ? low : high);
    return true;
  }
  if (value.Tag != etReal) return false;
  const double real = value.PayloadDouble();
  // Compared as doubles: 2^63 itself is beyond the 64-bit range. A number
  // that rounds past a limit is taken as beyond it.
  const double lowest = static_cast<double>(low);
  const double highest = static_cast<double>(high);
  if (std::isnan(real)) return false;
  // Half a unit of room allows for rounding: for a SmallInt 32767.4 is left alone and 32767.5
  // becomes 32767. The 64-bit limits get none, since doubles of that size have no fractions.
  if (real <= lowest - (low == INT64_MIN ? 0.0 : 0.5)) {
    QlbVarSetInteger(bound, false, low);
    return true;
  }
  // INT64_MAX becomes 2^63 as a double, so the test needs >= to catch 2^63 itself.
  if (real >= highest + (high == INT64_MAX ? 0.0 : 0.5)) {
    QlbVarSetInteger(bound, false, high);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Type limits and range keys

void TQlbRelation::SetLimitValue(TQlbColumnType type, int32_t maxLength, bool upper, bool nullable,
                                 TQlbVariant& value) {
  // Gives the value that sorts last or first for a column type, used to fill open key parts. It
  // has to agree with the order of ComparePartValues, or records would fall out of a range.
  const int32_t level = GetLevel();
  // From the new level on NULL sorts before the values, so it is the lower limit of a nullable
  // column.
  if (!upper && nullable && LevelHasLargeIndexes(level)) {
    QlbVarSetNull(value);
    return;
  }
  const auto integer = [&](int64_t low, int64_t high) { QlbVarSetInteger(value, false, upper ? high : low); };
  // The lower limit of a text is the empty text; the upper one repeats the highest character over
  // the full length of the column.
  const auto text = [&](std::u16string high) { QlbVarSetString(value, upper ? std::move(high) : u"", false); };
  switch (type) {
    case kColumnChar: text(u"\u00FE"); break;
    // The character that sorts last in the collation.
    case kColumnString: text(std::u16string(static_cast<size_t>(std::max(maxLength, 1)), u'\u00FE')); break;
    case kColumnWideString: text(std::u16string(static_cast<size_t>(std::max(maxLength, 1)), u'\uFFFF')); break;
    case kColumnSmallInt: integer(INT16_MIN, INT16_MAX); break;
    case kColumnFloat: {
      // Real48 cannot store an infinity, so its largest number is taken at those levels.
      const double largest = LevelStoresReal48(level) ? LargestReal48() : std::numeric_limits<double>::infinity();
      QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(upper ? largest : -largest));
      break;
    }
    case kColumnByte:
    case kColumnEnum: integer(0, UINT8_MAX); break;
    case kColumnBoolean: integer(0, 1); break;
    case kColumnDate:
      // The lower limit is the stored 0, before every date.
      if (upper) {
        QlbVarSetDate(value, PackedToDayNumber(PackDate(9999, 12, 31)));
      } else {
        QlbVarSetNull(value);
      }
      break;
    case kColumnRecordId:
    case kColumnLink:
    case kColumnLongInt:
    case kColumnLinkPart: integer(INT32_MIN, INT32_MAX); break;
    // The last tick of the day; kTicksPerDay itself would already be the next midnight.
    case kColumnTime: QlbVarSetTime(value, upper ? kTicksPerDay - 1 : 0); break;
    case kColumnTimeStamp: {
      // Starts out as zero and stays so for the lower limit.
      TQlbTimeStamp stamp{};
      if (upper) SetTimeStamp(stamp, PackDate(9999, 12, 31), kMsPerDay - 1);
      QlbVarSetDateTime(value, stamp);
      break;
    }
    case kColumnHugeInt: integer(INT64_MIN, INT64_MAX); break;
    case kColumnGuid: {
      constexpr std::u16string_view kHighest = u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}";
      constexpr std::u16string_view kLowest = u"{00000000-0000-0000-0000-000000000000}";
      QlbVarSetString(value, upper ? kHighest : kLowest, false);
      break;
    }
    default: QlbVarSetNull(value); break;
  }
}

namespace {

// The limit of a part's column written into a record: the largest value on
// the upper side, the smallest otherwise.
void WriteLimit(TQlbRelation& relation, uint8_t* record, int32_t column, bool upper, TQlbVariant& scratch) {
  // The limit depends on the size and nullability of the column, so both come from its definition.
  // The scratch value is overwritten.
  const TQlbColumnDef& def = relation.GetColumnDef(column);
  const int32_t maxLength = MaxTextLength(def.Type, def.Size, def.HasNullByte());
  relation.SetLimitValue(def.Type, maxLength, upper, def.HasNullByte(), scratch);
  WriteColumnValue(record, def.Type, def.Offset, scratch, relation.GetLevel(), def.HasNullByte(), def.Size);
}

}  // namespace

// Keeps the first parts of a key, as many as part says, and fills the later ones with limits, so
// the key stands at the edge of all keys with the same beginning. RecordBuffer is used as the
// working space.
TQlbResult TQlbRelation::BuildRangeKey(uint8_t* key, int16_t indexSlot, bool ascendingSide, int32_t part) {
  TQlbIndexFile* index = GetIndexFile(indexSlot);
  if (index == nullptr || !IsIndexOpen(indexSlot, true)) return -kMsgIndexDamaged;
  const TQlbIndexDef& definition = index->Definition();
  if (definition.IsExpression()) return 0;
  // Brings the parts to be kept into the record, from which the key is built again below.
  KeyToRecord(indexSlot, key, RecordBuffer.get());
  for (int32_t p = part + 1; p <= TQlbIndexDef::kPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    const int32_t column = ColumnOf(word);
    if (IsVariable(word) || column < 1 || column > GetColumnCount()) continue;
    const bool ascending = !IsDescending(word);
    // A descending part sorts its smallest value last. On the index (A, -B) with part 1 and
    // ascendingSide true, B therefore gets its smallest value.
    WriteLimit(*this, RecordBuffer.get(), column, ascending == ascendingSide, scratchConverted_);
  }
  // The record number is taken out of the key before BuildKey overwrites it, and so stays the
  // same.
  return BuildKey(RecordBuffer.get(), definition, key, static_cast<int32_t>(KeyRecordNo(key)));
}

// A null bound is open. Keys equal to a bound are inside, but the record number takes part in the
// comparison, so the number stored in a bound decides whether records with equal values belong to
// the range.
bool TQlbRelation::IsKeyOutsideRange(int16_t indexSlot, const uint8_t* lower, const uint8_t* upper,
                                     const uint8_t* key) {
  if (!IsIndexOpen(indexSlot, true)) return false;
  const TQlbIndexFile& file = *GetIndexFile(indexSlot);
  uint8_t distinct = 1;
  if (upper != nullptr && CompareIndexKeys(file, upper, key, distinct)) return true;
  return lower != nullptr && CompareIndexKeys(file, key, lower, distinct);
}

// ---------------------------------------------------------------------------
// Keys from texts

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The next field of a key text (see KeyFromText); position moves past its
// separator.
std::u16string NextField(std::u16string_view text, size_t& position, char16_t separator, bool skipLeading) {
  // With ',' as separator, "(Smith, John), 5" gives "Smith, John" and then "5": a separator inside
  // parentheses is part of the field. Text between the closing parenthesis and the next separator
  // is appended to it.
  std::u16string field;
  if (skipLeading) {
    while (position < text.size() && IsBlank(text[position])) ++position;
  }
  if (position < text.size() && text[position] == u'(') {
    ++position;
    while (position < text.size() && text[position] == u' ') ++position;
    const size_t close = text.find(u')', position);
    // Without a closing parenthesis the rest of the text is the field.
    const size_t end = close == std::u16string_view::npos ? text.size() : close;
    field.assign(text.substr(position, end - position));
    position = end == text.size() ? end : end + 1;
    while (position < text.size() && text[position] == u' ') ++position;
  }
  size_t end = text.find(separator, position);
  if (end == std::u16string_view::npos) end = text.size();
  field.append(text.substr(position, end - position));
  // One past the size means that no field is left. After a closing separator, as in "a,", the
  // position equals the size and one more empty field follows; KeyFromText tells the two apart
  // with <=.
  position = end < text.size() ? end + 1 : text.size() + 1;
  while (!field.empty() && field.back() == u' ') field.pop_back();
  return field;
}

bool IsWholeNumberText(std::u16string_view text) {
  int64_t value;
  return !text.empty() && WideToInt64(text, value) == 0;
}

}  // namespace

// Splits the text into one field per part, writes the fields into RecordBuffer and builds the key
// from it. The record number also tells which end of a range the key is for. With an expression
// index the whole text is one value and the separator has no meaning.
TQlbResult TQlbRelation::KeyFromText(int16_t indexSlot, char16_t separator, std::u16string_view text, uint8_t* key,
                                     int32_t recordNo) {
  TQlbIndexFile* index = GetIndexFile(indexSlot);
  // Cleared before the index is tested for being open, so the key does not keep old bytes when
  // that fails.
  if (index != nullptr) std::memset(key, 0, static_cast<size_t>(index->KeySize()));
  if (index == nullptr || !IsIndexOpen(indexSlot, true)) return -kMsgInconsistentIndexDefinition;
  const TQlbIndexDef& definition = index->Definition();
  const int32_t level = GetLevel();

  if (definition.IsExpression()) {
    const uint8_t type = definition.PartOption(1);
    TQlbVariant& value = scratchValue_;
    if (type == kColumnString || type == kColumnChar || type == kColumnWideString || type == kColumnGuid) {
      QlbVarSetString(value, text, false);
    } else if (type == kColumnDate || type == kColumnTimeStamp || type == kColumnTime) {
      TQlbTimeStamp stamp;
      // A text that is no date becomes NULL, and further down a text that is no number becomes 0;
      // neither is reported as an error.
      if (ParseDateTimeText(WideToAnsi(text), stamp) != 0) QlbVarSetNull(value);
      else if (type == kColumnDate) QlbVarSetDate(value, PackedToDayNumber(stamp.Date));
      else if (type == kColumnTime) QlbVarSetTime(value, static_cast<int64_t>(stamp.Time) * kTicksPerMs);
      else QlbVarSetDateTime(value, stamp);
    } else {
      double number = 0;
      if (WideToFloat(text, number) != 0) number = 0;
      if (type == kColumnFloat) {
        QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(number));
      } else {
        // Limited to the 64-bit range, since a cast of a larger number would be undefined.
        QlbVarSetInteger(value, false, FloatToInt64Clamped(number));
      }
    }
    WriteColumnValue(key, type, 4, value, level, false, definition.PartLength(1));
    TvrMemory::PutUInt32(key, 0, static_cast<uint32_t>(recordNo));
    return 0;
  }

  uint8_t* record = RecordBuffer.get();
  TQlbResult result = 0;
  size_t position = 0;
  for (int32_t p = 1; p <= TQlbIndexDef::kPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    std::u16string field;
    // The first field keeps its leading blanks and later ones lose them, so "a, b" and "a,b" mean
    // the same. Parts beyond the tenth, or beyond the end of the text, get an empty field.
    if (p <= kTextParts && position <= text.size()) field = NextField(text, position, separator, p > 1);
    const int32_t column = ColumnOf(word);
    if (IsVariable(word) || column < 1 || column > GetColumnCount()) continue;
    // An empty first field is a value of its own; empty later fields are open.
    if (p > 1 && field.empty()) {
      // An open part covers every value of its type on its side.
      const bool upper = IsDescending(word) ? recordNo == kLowerRecordNo : recordNo == kUpperRecordNo;
      WriteLimit(*this, record, column, upper, scratchConverted_);
      continue;
    }
    const TQlbColumnDef& def = GetColumnDef(column);
    // A link column also takes the key text of the linked record. It is looked up in the linked
    // relation and replaced by the RecordId; only an exact hit (found == 2) counts, otherwise the
    // field becomes 0.
    if (def.Type == kColumnLink && !field.empty() && !IsWholeNumberText(field)) {
      const auto& link = static_cast<const TQlbAdlColumnDef&>(def);
      TQlbRelation* linked = RelationInSlot(link.FirstSlot);
      int32_t found = 0;
      const int32_t id = linked != nullptr ? linked->FindByLinkKey(field, found) : 0;
      field = AnsiToWide(std::to_string(found == 2 && id > 0 ? id : 0));
    }
    result = SetColumnFromWideText(record, column, false, field);
    if (result < 0) break;
  }
  // The key is built even after a field failed, from what the buffer holds by then. The error of
  // the field goes before the result of the build.
  const TQlbResult built = BuildKey(record, definition, key, recordNo);
  return result < 0 ? result : built;
}

TQlbResult TQlbRelation::ParseBoundText(int32_t mode, int16_t indexSlot, bool lower, char16_t separator,
                                        uint8_t* value, std::u16string_view text) {
  std::u16string bound(text);
  if (CaretSwap()) SwapAtCaretInPlace(bound);
  // The record number makes a bound include its equal keys: the lower bound sorts before the
  // records with the same values and the upper bound behind them.
  if (mode == 2) return KeyFromText(indexSlot, separator, bound, value, lower ? kLowerRecordNo : kUpperRecordNo);
  int64_t number = 0;
  // In the other modes the bound is a plain 32-bit number in the first four bytes of value. A text
  // that is not one leaves 0 there and returns a positive code, so the caller has to test for !=
  // 0, not just for < 0.
  if (WideToInt64(bound, number) != 0 || number < INT32_MIN || number > INT32_MAX) {
    TvrMemory::PutInteger(value, 0, 0);
    return '.';
  }
  TvrMemory::PutInteger(value, 0, static_cast<int32_t>(number));
  return 0;
}

// ---------------------------------------------------------------------------
// Lookups

int32_t TQlbRelation::FindRecordByKey(const uint8_t* record, int16_t indexSlot) {
  // Returns the number of the first record with the same key values, 0 when there is none, or a
  // negative code.
  if (!IsIndexOpen(indexSlot, true)) return -kMsgIndexDamaged;
  TQlbIndexFile* index = GetIndexFile(indexSlot);
  // Two buffers are needed: FindKey overwrites its argument with the key it stops at, and the
  // built key is compared with it afterwards.
  uint8_t* built = index->GetKeyBuffer(0);
  uint8_t* found = index->GetKeyBuffer(1);
  // Record number 0 sorts before the records with equal values, so the search stops at the first
  // of them.
  TQlbResult r = BuildKey(record, index->Definition(), built, 0);
  if (r < 0) return r;
  std::memcpy(found, built, static_cast<size_t>(index->KeySize()));
  r = static_cast<TQlbResult>(index->FindKey(found));
  if (r < 0) return r;
  if (r != 0) return 0;
  return IsKeyMatch(built, found, index->Definition()) ? static_cast<int32_t>(KeyRecordNo(found)) : 0;
}

// Finds a record by the text of its key in the index kSysIdNumber and returns its RecordId. found
// tells the outcome: 0 when the search gave no key, 1 when it met only a following key, 2 for an
// exact hit. The return value alone is not enough, since 0 stands for both kinds of miss.
int32_t TQlbRelation::FindByLinkKey(std::u16string_view text, int32_t& found) {
  found = 0;
  const int16_t slot = IndexSlotOf(kSysIdNumber);
  if (slot < 0 || GetIndexFile(slot) == nullptr) {
    SetErrorWithName(kMsgNoRecordIdColumn, TableName);
    return -kMsgNoRecordIdColumn;
  }
  TQlbIndexFile* index = GetIndexFile(slot);
  if (!IsIndexOpen(slot, true)) return -kMsgIndexDamaged;
  uint8_t* built = index->GetKeyBuffer(0);
  uint8_t* probe = index->GetKeyBuffer(1);
  TQlbResult r = KeyFromText(slot, u',', text, built, 0);
  if (r < 0) return r;
  std::memcpy(probe, built, static_cast<size_t>(index->KeySize()));
  r = static_cast<TQlbResult>(index->FindKey(probe));
  if (r < 0) return r;
  if (r != 0) return 0;
  if (!KeysEqual(built, probe, index->Definition())) {
    // Only a following key: a miss, never a link to the next record.
    found = 1;
    return 0;
  }
  found = 2;
  // The key gives the record number, and the RecordId is read from the record. This replaces the
  // contents of RecordBuffer.
  r = ReadRecord(static_cast<int32_t>(KeyRecordNo(probe)), RecordBuffer.get());
  if (r < 0) return r;
  int32_t id = 0;
  GetRecordId(RecordBuffer.get(), id);
  return id;
}

// Returns the record number for a RecordId, or 0 for a miss as well as for each failure on the
// way, so a caller cannot tell the two apart by the result. RecordBuffer is overwritten.
int32_t TQlbRelation::FindRecordNoById(int32_t recordId) {
  const int16_t slot = IndexSlotOf(kSysInrNumber);
  if (recordId < 1 || slot < 0 || IndexSlotOf(kSysIdNumber) < 0 || !HasRecordIdColumn()) return 0;
  if (!IsIndexOpen(slot, true)) return 0;
  TQlbIndexFile* index = GetIndexFile(slot);
  uint8_t* probe = index->GetKeyBuffer(1);
  // The lowest key of the RecordId: later parts at their first values.
  SetRecordId(RecordBuffer.get(), recordId);
  if (BuildKey(RecordBuffer.get(), index->Definition(), probe, 0) < 0) return 0;
  // Keeps part 1, the RecordId, and sets the later parts to the values that sort first. Without
  // this they would hold leftovers of RecordBuffer and the search could start behind the wanted
  // key.
  if (BuildRangeKey(probe, slot, false, 1) < 0) return 0;
  const int found = index->FindKey(probe);
  if (found != 0) return 0;
  uint32_t offset;
  // The comparison below reads the RecordId from the key, so it has to be the first part and have
  // its full length.
  if (KeyPartOfColumn(RecordIdColumn, slot, offset) != 1) return 0;
  return TvrMemory::GetInteger(probe, 4 + offset) == recordId ? static_cast<int32_t>(KeyRecordNo(probe)) : 0;
}

// Returns the first slot whose index can serve the definition. Without exact, a longer index will
// do: one on (A, B, C) serves (A, B). With create, a temporary index is made when none fits.
int16_t TQlbRelation::FindIndexByDef(const TQlbIndexDef& definition, bool exact, bool create) {
  for (int16_t slot = GetFirstIndexNo(); slot <= GetLastIndexNo(); ++slot) {
    if (!IsIndexOpen(slot, true)) continue;
    const TQlbIndexDef& candidate = GetIndexFile(slot)->Definition();
    if (definition.IsExpression() || candidate.IsExpression()) {
      // Two expressions are compared by meaning through the coder, not as texts. An expression and
      // a list of columns do not match.
      if (definition.IsExpression() && candidate.IsExpression() &&
          RequireCoder().SameCondition(RelationSlot, definition.ExpressionText(), candidate.ExpressionText())) {
        return slot;
      }
      continue;
    }
    bool matches = false;
    for (int32_t p = 1; p <= TQlbIndexDef::kPartCount; ++p) {
      const uint16_t wanted = definition.PartColumn(p);
      const uint16_t held = candidate.PartColumn(p);
      if (wanted == 0) {
        matches = !exact || held == 0;
        break;
      }
      // The whole word is compared, so the direction has to agree as well.
      if (wanted != held) break;
      const uint16_t wantedLength = definition.PartLength(p);
      const uint16_t heldLength = candidate.PartLength(p);
      if (wantedLength == heldLength) continue;
      const bool heldIsLast = p == TQlbIndexDef::kPartCount || candidate.PartColumn(p + 1) == 0;
      // Without exact, a longer text part can stand in for a shorter one, but only as the last
      // part of the index: a wanted length of 11 is served by a last part of 21, not the other way
      // round.
      if (exact || !heldIsLast || wantedLength > heldLength) break;
    }
    if (matches) return slot;
  }
  if (create && !IsReadOnly() && GetRecordCount() >= 0) {
    const int16_t slot = CreateTempIndex(definition, false);
    return slot >= 0 ? slot : kNoIndex;
  }
  return kNoIndex;
}

// Unpacks the short form of the fields into a full definition, so both forms are searched by the
// same rules.
int16_t TQlbRelation::FindIndexForFields(std::span<const uint8_t, kShortIndexFieldsBytes> fields, bool exact,
                                         bool create) {
  TQlbIndexDef definition;
  LoadIndexFields(definition.Span(), fields);
  return FindIndexByDef(definition, exact, create);
}

int16_t TQlbRelation::FindIndexByDescription(std::string_view description) {
  TQlbIndexDef definition;
  if (RequireCoder().CompileIndexDescription(description, RelationSlot, definition.Span()) < 0) return kNoIndex;
  const int32_t parts = definition.PartCount();
  for (int16_t slot = GetFirstIndexNo(); slot <= GetLastIndexNo(); ++slot) {
    if (!IsIndexOpen(slot, true)) continue;
    const TQlbIndexDef& candidate = GetIndexFile(slot)->Definition();
    if (candidate.IsExpression() != definition.IsExpression()) continue;
    bool same = true;
    for (int32_t p = 1; p <= parts && same; ++p) {
      // Only the column numbers are compared. Direction and lengths do not matter, and the index
      // may have further parts: a description of Name also finds an index on (-Name, City).
      // FindIndexByDef is the stricter search.
      same = ColumnOf(candidate.PartColumn(p)) == ColumnOf(definition.PartColumn(p));
    }
    if (same) return slot;
  }
  return kNoIndex;
}

void TQlbRelation::GetKeyText(const uint8_t* record, int16_t indexSlot, std::u16string& text) {
  text.clear();
  if (!IsIndexOpen(indexSlot, true)) return;
  TQlbIndexFile* index = GetIndexFile(indexSlot);
  const TQlbIndexDef& definition = index->Definition();
  if (definition.IsExpression()) {
    uint8_t* key = index->GetKeyBuffer(3);
    // The value of an expression exists only in a key, so the key is built and read back. When
    // that fails the text stays empty.
    if (BuildKey(record, definition, key, 0) < 0) return;
    const uint8_t type = definition.PartOption(1);
    TQlbVariant& value = scratchValue_;
    QlbVarClear(value);
    ReadColumnValue(key, type, 4, value, GetLevel(), false, definition.PartLength(1));
    if (value.Tag == etString) {
      text = value.Text;
    } else if (value.Tag == etInteger || value.Tag == etReal) {
      text = AnsiToWide(FloatToShortText(4, QlbVarAsFloat(value)));
    } else {
      text = AnsiToWide(QlbVarToText(value));
    }
    return;
  }
  std::u16string part;
  for (int32_t p = 1; p <= kTextParts; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    const int32_t column = ColumnOf(word);
    if (IsVariable(word) || column < 1 || column > GetColumnCount()) continue;
    GetColumnAsWideText(record, column, part);
    while (!part.empty() && part.back() == u' ') part.pop_back();
    const uint8_t type = definition.PartOption(p);
    if (type == kColumnString) {
      // The characters the part holds (its null byte, if any, not counted).
      const size_t most = static_cast<size_t>(
          MaxTextLength(type, definition.PartLength(p), GetColumnDef(column).HasNullByte()));
      if (part.size() > most) part.resize(most);
    }
    if (p > 1) text += u", ";
    text += part;
  }
}

// ---------------------------------------------------------------------------
// Sorting record sets

TQlbResult TQlbRelation::SortRecordSet(std::string_view description, TQlbBookmarkList& list) {
  // Replaces the list by its records in the order of the description. No index file is needed: the
  // keys are built in memory and sorted with the session's sorter, whose state the scope object
  // below keeps for other users.
  TQlbIndexDef definition;
  TQlbResult result = RequireCoder().CompileIndexDescription(description, RelationSlot, definition.Span());
  if (result < 0) return result;
  TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  TQlbSorter& sorter = Services->Sorter();
  const TQlbSorterScope saved(sorter);
  TQlbKeyCompareContext context{this, &definition};
  // KeyLength counts the parts alone; the record number in front takes four more bytes.
  const int32_t keySize = definition.KeyLength() + 4;
  std::vector<uint8_t> key(static_cast<size_t>(keySize));
  TQlbResult first = 0;
  for (int32_t i = 0; i < list.Used(); ++i) {
    const int32_t recordNo = list.GetItem(i);
    if (recordNo <= 0) continue;
    TQlbResult r = ReadRecord(recordNo, RecordBuffer.get());
    if (r >= 0) r = BuildKey(RecordBuffer.get(), definition, key.data(), recordNo);
    if (r < 0) {
      if (first == 0) first = r;  // the first failure is the one reported
      // A record that cannot be read or has no key is not dropped from the list. It gets a key of
      // zeros with its own number and is sorted by that.
      std::memset(key.data() + 4, 0, key.size() - 4);
      TvrMemory::PutUInt32(key.data(), 0, static_cast<uint32_t>(recordNo));
    }
    sorter.Add(key.data(), keySize);
  }
  // Emptied only now, after the last item was read, and then filled again from the sorter. Items
  // of 0 or below were skipped and do not come back.
  list.Clear();
  sorter.Sort(&TQlbRelation::CompareKeysCallback, &context);
  while (!sorter.Eof()) {
    sorter.Next(key.data());
    list.Add(static_cast<int32_t>(KeyRecordNo(key.data())));
  }
  return first;
}

// Finds the place by halving and inserts the record there. The list must already be in the order
// of this index. On failure the record is not inserted.
TQlbResult TQlbRelation::InsertBookmarkSorted(int32_t recordNo, TQlbBookmarkList& list, int16_t indexSlot) {
  if (!IsIndexOpen(indexSlot, true)) return -kMsgIndexDamaged;
  TQlbReadLock lock(*this);
  TQlbResult result = lock.Result();
  if (result < 0) return result;
  TQlbIndexFile* index = GetIndexFile(indexSlot);
  const TQlbIndexDef& definition = index->Definition();
  // Both keys are needed in each comparison, so each has its own buffer.
  uint8_t* own = index->GetKeyBuffer(2);
  uint8_t* middle = index->GetKeyBuffer(3);
  // Done before Used and GetItem, so that the positions computed below are those of the packed
  // list.
  list.Pack();
  result = ReadRecord(recordNo, RecordBuffer.get());
  // Built before the loop, because the loop reads other records into the same RecordBuffer.
  if (result >= 0) result = BuildKey(RecordBuffer.get(), definition, own, recordNo);
  int32_t low = 0;
  int32_t high = list.Used();
  while (result >= 0 && low < high) {
    // Written this way so that the sum of two large positions cannot overflow.
    const int32_t mid = low + (high - low) / 2;
    const int32_t other = list.GetItem(mid);
    // The list holds numbers and no keys, so each step reads one record: about 10 reads for a list
    // of 1000.
    result = ReadRecord(other, RecordBuffer.get());
    if (result >= 0) result = BuildKey(RecordBuffer.get(), definition, middle, other);
    if (result < 0) break;
    uint8_t distinct = 1;
    if (CompareKeys(middle, own, distinct, definition)) {
      // Everything before low sorts before the new record, and everything from high on does not.
      // When the two meet, low is the place to insert.
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (result >= 0) {
    list.Insert(low, recordNo);
    result = 0;
  }
  return result;
}

}  // namespace qlb
