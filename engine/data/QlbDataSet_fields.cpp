// The engine dataset's field values and editing: the type maps between engine
// columns, the dataset's own types and the base's field types, the field
// definitions read from the cursor, the values moved between a record
// buffer's engine record and the base's field buffers, Link values, and the
// editing operations that hand a record buffer to the cursor and back. The
// base calls in through GetFieldData, SetFieldData and the Internal editing
// operations; this module calls the engine API's cursor entries and the
// column readers and writers of the tables layer.
//
// The engine's date and time forms meet the field buffers' forms only through
// the base's field-form conversions (packed date <-> field date number, time
// stamp <-> field millisecond stamp) and the engine's own tick conversions
// (a time of day is 100-ns ticks in the column, milliseconds in the field
// buffer).
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "data/QlbDataSet.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbResultCodes.h"
#include "foundation/QlbVariant.h"
#include "foundation/vrMemory.h"
#include "tables/QlbColumns.h"

namespace qlb::data {

namespace {

// ReadColumn asks the engine for link text into a zero-filled array one unit longer than this, so
// a text of 255 units still ends in a zero.
constexpr int32_t kLinkTextLength = 255;
// Bounds the text of an enumeration field only. The record itself holds a one-byte ordinal, so
// this number has nothing to do with the column's width.
constexpr int32_t kEnumFieldSize = 20;
constexpr int32_t kLinkFieldSize = 255;
constexpr int32_t kRelationFieldSize = 8192;
// ReadColumn and WriteColumn both use this constant for GUID text instead of the field's own size,
// so a field with a changed size still moves the whole text.
constexpr int32_t kGuidFieldSize = 38;

// Units of a time column's precision in 100-ns ticks; 0 for a precision
// that a time field cannot have.
int64_t TimeUnitOfPrecision(int32_t precision) {
  // Precision 2 counts whole minutes, 3 whole seconds and 4 milliseconds. WriteColumn raises an
  // error on the 0 returned for anything else, before it would divide by it in RoundTimeTicks.
  switch (precision) {
    case 2: return MsToTicks(60'000);
    case 3: return MsToTicks(1000);
    case 4: return MsToTicks(1);
    default: return 0;
  }
}

// Milliseconds of the day in ticks, rounded to the unit and kept in the day:
// a time that rounds up to midnight becomes the day's last unit.
int64_t RoundTimeTicks(int32_t ms, int64_t unit) {
  // The remainder drops whole days, so 86,400,000 ms becomes 0. In C++ the remainder of a negative
  // number is negative, hence the added day: -1000 ms becomes 23:59:59.
  int64_t ticks = MsToTicks(ms) % kTicksPerDay;
  if (ticks < 0) ticks += kTicksPerDay;
  // Adding half a unit before the integer division rounds halves up. With a unit of one minute
  // 12:34:30 gives 12:35, while 23:59:30 reaches the full day and is brought back to 23:59.
  const int64_t rounded = (ticks + unit / 2) / unit * unit;
  return rounded >= kTicksPerDay ? kTicksPerDay - unit : rounded;
}

// The n-th entry (from 1) of a comma-separated list; empty when it has none.
std::string_view ListEntry(std::string_view list, int32_t n) {
  // For "one,two,three" and n = 2 the first pass cuts off "one," and the second returns "two". The
  // last entry has no comma, and substr up to npos then gives the whole rest. An n of 0 or less
  // never equals i, so the loop runs out of commas and returns empty.
  for (int32_t i = 1;; ++i) {
    const size_t comma = list.find(',');
    if (i == n) return list.substr(0, comma);
    if (comma == std::string_view::npos) return {};
    list.remove_prefix(comma + 1);
  }
}

// Text into a zero-terminated 8-bit field buffer of at most `limit` characters.
void PutText(void* buffer, std::string_view text, int32_t limit) {
  // The buffer must have room for limit + 1 bytes, because the terminator follows the cut text. A
  // negative limit counts as 0 and leaves only the terminator.
  const size_t length = std::min(text.size(), static_cast<size_t>(std::max(limit, 0)));
  auto* out = static_cast<char*>(buffer);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// Returns a view into the field buffer, not a copy, so it is valid only as long as that buffer.
// The length stops at the limit even if no terminator stands there.
std::string_view GetText(const void* buffer, int32_t limit) {
  const auto* text = static_cast<const char*>(buffer);
  return std::string_view(text, strnlen(text, static_cast<size_t>(std::max(limit, 0))));
}

// Copies bytes instead of storing through a cast pointer, since a plain void buffer promises no
// alignment for T.
template <class T>
void PutValue(void* buffer, T value) {
  std::memcpy(buffer, &value, sizeof(T));
}

// Reads exactly sizeof(T) bytes, so T must be the type the field keeps in its buffer: 32 bits for
// dates and times, 16 bits for byte and boolean columns, a double for date-times.
template <class T>
T GetValue(const void* buffer) {
  T value{};
  std::memcpy(&value, buffer, sizeof(T));
  return value;
}

// Each instance of this template is a plain function whose address GetFieldClass hands out as a
// field factory. The caller owns the returned field object.
template <class T>
std::unique_ptr<TField> MakeQlbField(TComponent* owner) {
  return std::make_unique<T>(owner);
}

}  // namespace

// ---------------------------------------------------------------------------
// Type maps

uint16_t EngineTypeOfDataType(TQlbDataType type) {
  // Undoes DataTypeOfEngineType with one exception: kColumnChar is read as dtString, and dtString
  // leads back to kColumnString. Only dtUnknown leaves the switch without a column type.
  switch (type) {
    case dtString: return kColumnString;
    case dtInteger: return kColumnLongInt;
    case dtSmallInt: return kColumnSmallInt;
    case dtFloat: return kColumnFloat;
    case dtByte: return kColumnByte;
    case dtBoolean: return kColumnBoolean;
    case dtDate: return kColumnDate;
    case dtMemo: return kColumnMemo;
    case dtEnum: return kColumnEnum;
    case dtAutoInc: return kColumnRecordId;
    case dtLink: return kColumnLink;
    case dtBlob: return kColumnBlob;
    case dtTime: return kColumnTime;
    case dtRelation: return kColumnRelation;
    case dtDateTime: return kColumnTimeStamp;
    case dtWideString: return kColumnWideString;
    case dtWideMemo: return kColumnWideMemo;
    case dtLargeInt: return kColumnHugeInt;
    case dtGuid: return kColumnGuid;
    case dtUnknown: break;
  }
  return kNoEngineType;
}

TFieldType FieldTypeOfDataType(TQlbDataType type) {
  // Several dataset types share one base type: enumerations, links and relations are all ftString,
  // and wide memos are ftBlob like plain blobs. The base type alone therefore cannot tell them
  // apart, which is why TQlbFieldDef keeps its own dataTypeQlb_.
  switch (type) {
    case dtString:
    case dtEnum:
    case dtLink:
    case dtRelation: return ftString;
    case dtInteger: return ftInteger;
    case dtSmallInt:
    case dtByte: return ftSmallint;
    case dtFloat: return ftFloat;
    case dtBoolean: return ftBoolean;
    case dtDate: return ftDate;
    case dtMemo: return ftMemo;
    case dtAutoInc: return ftAutoInc;
    case dtBlob:
    case dtWideMemo: return ftBlob;
    case dtTime: return ftTime;
    case dtDateTime: return ftDateTime;
    case dtWideString: return ftWideString;
    case dtLargeInt: return ftLargeint;
    case dtGuid: return ftGuid;
    case dtUnknown: break;
  }
  return ftUnknown;
}

TQlbDataType DataTypeOfEngineType(uint16_t engineType) {
  // A column type not listed here becomes dtUnknown. Such a column still gets a field definition,
  // but ReadColumn reports it as null and WriteColumn leaves it alone.
  switch (engineType) {
    case kColumnChar:
    case kColumnString: return dtString;
    case kColumnSmallInt: return dtSmallInt;
    case kColumnFloat: return dtFloat;
    case kColumnByte: return dtByte;
    case kColumnBoolean: return dtBoolean;
    case kColumnDate: return dtDate;
    case kColumnMemo: return dtMemo;
    case kColumnEnum: return dtEnum;
    case kColumnRecordId: return dtAutoInc;
    case kColumnLink: return dtLink;
    case kColumnBlob: return dtBlob;
    case kColumnRelation: return dtRelation;
    case kColumnTime: return dtTime;
    case kColumnLongInt: return dtInteger;
    case kColumnTimeStamp: return dtDateTime;
    case kColumnWideString: return dtWideString;
    case kColumnWideMemo: return dtWideMemo;
    case kColumnHugeInt: return dtLargeInt;
    case kColumnGuid: return dtGuid;
    default: return dtUnknown;
  }
}

TQlbDataType DataTypeOfFieldType(TFieldType type) {
  // Takes in more base types than FieldTypeOfDataType gives back, so a round trip may change the
  // type: ftCurrency becomes dtFloat and returns as ftFloat, ftWideMemo becomes dtWideMemo and
  // returns as ftBlob.
  switch (type) {
    case ftString: return dtString;
    case ftSmallint: return dtSmallInt;
    case ftInteger:
    case ftWord: return dtInteger;
    case ftBoolean: return dtBoolean;
    case ftFloat:
    case ftCurrency:
    case ftBCD: return dtFloat;
    case ftDate: return dtDate;
    case ftTime: return dtTime;
    case ftDateTime: return dtDateTime;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftTypedBinary: return dtBlob;
    case ftAutoInc: return dtAutoInc;
    case ftMemo:
    case ftFmtMemo: return dtMemo;
    case ftWideString: return dtWideString;
    case ftLargeint: return dtLargeInt;
    case ftGuid: return dtGuid;
    case ftWideMemo: return dtWideMemo;
    default: return dtUnknown;
  }
}

// Goes straight from the base type to the column type without the dataset type in between. The
// signed 32-bit result leaves room for -1, which no 16-bit column type can equal.
int32_t EngineTypeOfFieldType(TFieldType type) {
  switch (type) {
    case ftString: return kColumnString;
    case ftSmallint:
    case ftWord: return kColumnSmallInt;
    case ftInteger: return kColumnLongInt;
    case ftBoolean: return kColumnBoolean;
    case ftFloat:
    case ftCurrency:
    case ftBCD: return kColumnFloat;
    case ftDate: return kColumnDate;
    case ftTime: return kColumnTime;
    case ftDateTime: return kColumnTimeStamp;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle: return kColumnBlob;
    case ftAutoInc: return kColumnRecordId;
    case ftMemo: return kColumnMemo;
    case ftWideString: return kColumnWideString;
    case ftLargeint: return kColumnHugeInt;
    case ftGuid: return kColumnGuid;
    default: return -1;
  }
}

// ---------------------------------------------------------------------------
// Field definitions

TQlbFieldDef::TQlbFieldDef(TCollection* collection) : TCollectionItem(collection) {
  // Creating a definition here also creates its partner in the base's list. The partner is
  // remembered by its ID and not by pointer or index, so it is still found after the base list is
  // reordered. The collection passed in must be a TQlbFieldDefs, as the cast does not check it.
  fieldDefId_ = static_cast<TQlbFieldDefs*>(collection)->FieldDefs().AddFieldDef()->ID();
}

TQlbFieldDefs& TQlbFieldDef::Owner() const { return *static_cast<TQlbFieldDefs*>(Collection()); }

TFieldDef& TQlbFieldDef::FieldDef() const {
  TFieldDefs& defs = Owner().FieldDefs();
  // The base definition usually stands at the same index.
  const int32_t index = Index();
  if (index >= 0 && index < defs.Count() && defs.Items(index)->ID() == fieldDefId_) return *defs.Items(index);
  // Reached when the two lists are out of step. The search by ID finds a partner that has moved,
  // and fails only if the base definition was removed while this one stayed.
  auto* def = static_cast<TFieldDef*>(defs.FindItemID(fieldDefId_));
  if (def == nullptr) DatabaseError("FieldDef does not exist.", Owner().DataSet());
  return *def;
}

const std::string& TQlbFieldDef::Name() const { return FieldDef().Name(); }
void TQlbFieldDef::SetName(const std::string& value) { FieldDef().SetName(value); }
int32_t TQlbFieldDef::Size() const { return FieldDef().Size(); }
void TQlbFieldDef::SetSize(int32_t value) { FieldDef().SetSize(value); }
int32_t TQlbFieldDef::Precision() const { return FieldDef().Precision(); }
void TQlbFieldDef::SetPrecision(int32_t value) { FieldDef().SetPrecision(value); }
bool TQlbFieldDef::Required() const { return FieldDef().Required(); }
void TQlbFieldDef::SetRequired(bool value) { FieldDef().SetRequired(value); }

TQlbDataType TQlbFieldDef::DataTypeQlb() {
  // The remembered type holds as long as it still maps to the base type. With dtEnum remembered
  // and ftString in the base the answer stays dtEnum; once the base type is set to ftInteger, the
  // answer becomes dtInteger.
  const TFieldType baseType = FieldDef().DataType();
  if (FieldTypeOfDataType(dataTypeQlb_) != baseType) dataTypeQlb_ = DataTypeOfFieldType(baseType);
  return dataTypeQlb_;
}

void TQlbFieldDef::SetDataTypeQlb(TQlbDataType value) {
  dataTypeQlb_ = value;
  // Setting the base type from the dataset type keeps the pair consistent, so the next DataTypeQlb
  // call does not replace the remembered type.
  FieldDef().SetDataType(FieldTypeOfDataType(value));
  // The defaults fill only an empty Specification, so a text set before the type survives. A
  // default from an earlier type survives as well, because nothing here clears it.
  if (Specification.empty() && value == dtAutoInc) Specification = "$1";
  if (Specification.empty() && value == dtEnum) Specification = "one,two,three";
}

void TQlbFieldDef::SetIsSpecial(bool value) {
  Flags = value ? static_cast<uint16_t>(Flags | kFlagSpecial) : static_cast<uint16_t>(Flags & ~kFlagSpecial);
}

void TQlbFieldDef::Assign(const TCollectionItem& source) {
  if (const auto* other = dynamic_cast<const TQlbFieldDef*>(&source); other != nullptr) {
    FieldDef().Assign(other->FieldDef());
    ColumnNo = other->ColumnNo;
    // Copied directly and not through SetDataTypeQlb, which would put a default text into an empty
    // Specification. The base definition copied above already carries the matching base type.
    dataTypeQlb_ = other->dataTypeQlb_;
    CalcExpression = other->CalcExpression;
    Specification = other->Specification;
    RecordOffset = other->RecordOffset;
    Width = other->Width;
    Flags = other->Flags;
    return;
  }
  // A base definition knows nothing of the engine's record, so ColumnNo, RecordOffset, Width and
  // Flags keep their values on this path.
  if (const auto* def = dynamic_cast<const TFieldDef*>(&source); def != nullptr) {
    TFieldDef& own = FieldDef();
    own.SetName(def->Name());
    own.SetSize(def->Size());
    own.SetPrecision(def->Precision());
    own.SetAttributes(def->Attributes());
    own.SetInternalCalcField(def->InternalCalcField());
    // Also rewrites the base type just chosen: a source of type ftBCD becomes dtFloat here and
    // leaves this definition's base type as ftFloat.
    SetDataTypeQlb(DataTypeOfFieldType(def->DataType()));
    // Unlike the setter, which respects an existing text, this replaces whatever Specification
    // stood here before.
    if (dataTypeQlb_ == dtAutoInc) Specification = "$1";
    return;
  }
  TCollectionItem::Assign(source);
}

std::string TQlbFieldDef::DisplayName() const { return FieldDef().Name(); }

// Keeps a plain pointer to the base's list and does not own it. The list must outlive this
// collection, because each new item adds its partner there and each property of an item is read
// from there.
TQlbFieldDefs::TQlbFieldDefs(TDataSet* dataSet, TFieldDefs* fieldDefs)
    : TCollection(dataSet), dataSet_(dataSet), fieldDefs_(fieldDefs) {}

TQlbFieldDef* TQlbFieldDefs::Items(int32_t index) const {
  return static_cast<TQlbFieldDef*>(TCollection::Items(index));
}

TQlbFieldDef* TQlbFieldDefs::AddFieldDef() { return static_cast<TQlbFieldDef*>(Add()); }

TQlbFieldDef* TQlbFieldDefs::ByFieldNo(int32_t fieldNo) const {
  // InternalInitFieldDefs gives the definition at index n - 1 the number n, so the first look
  // usually succeeds. The scan below serves lists that were reordered or numbered otherwise.
  if (fieldNo >= 1 && fieldNo <= Count()) {
    TQlbFieldDef* def = Items(fieldNo - 1);
    if (def->FieldDef().FieldNo() == fieldNo) return def;
  }
  for (int32_t i = 0; i < Count(); ++i) {
    if (Items(i)->FieldDef().FieldNo() == fieldNo) return Items(i);
  }
  return nullptr;
}

void TQlbFieldDefs::Assign(const TCollection& source) {
  // Assigning to itself would clear the source before it is read.
  if (&source == this) return;
  const auto* qlbSource = dynamic_cast<const TQlbFieldDefs*>(&source);
  const auto* baseSource = dynamic_cast<const TFieldDefs*>(&source);
  if (qlbSource == nullptr && baseSource == nullptr) {
    TCollection::Assign(source);
    return;
  }
  // A copy first: the source may be this dataset's own base definitions,
  // which are rebuilt below.
  TFieldDefs copy(nullptr);
  if (baseSource != nullptr) copy.Assign(*baseSource);
  // Every BeginUpdate needs its EndUpdate, also when copying an item throws; hence the catch block
  // that ends the update and passes the exception on.
  BeginUpdate();
  try {
    Clear();
    // Both lists are emptied so that new pairs start at equal indexes, which lets
    // TQlbFieldDef::FieldDef find its partner without a search.
    fieldDefs_->Clear();
    if (qlbSource != nullptr) {
      // AddFieldDef makes the pair first and Assign then fills it, including the base half through
      // FieldDef.
      for (int32_t i = 0; i < qlbSource->Count(); ++i) AddFieldDef()->Assign(*qlbSource->Items(i));
    } else {
      for (int32_t i = 0; i < copy.Count(); ++i) AddFieldDef()->Assign(*copy.Items(i));
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// The item type made here is what the unchecked casts in Items and AddFieldDef rely on.
std::unique_ptr<TCollectionItem> TQlbFieldDefs::NewItem() { return std::make_unique<TQlbFieldDef>(this); }

// ---------------------------------------------------------------------------
// Field classes

TQlbStringField::TQlbStringField(TComponent* owner) : TStringField(owner) {}

// A link field is text to the base, but its integer value is the number of the linked record and
// not the text converted to a number.
int32_t TQlbStringField::AsInteger() const {
  auto* dataSet = dynamic_cast<TQlbDataSet*>(DataSet());
  int32_t recordNo = 0;
  // A link that is not set, or a state without a record buffer, gives 0.
  if (dataSet != nullptr && dataSet->IsLinkField(this)) return dataSet->ReadLinkNumber(this, recordNo) ? recordNo : 0;
  return TStringField::AsInteger();
}

void TQlbStringField::SetAsInteger(int32_t value) {
  auto* dataSet = dynamic_cast<TQlbDataSet*>(DataSet());
  if (dataSet != nullptr && dataSet->IsLinkField(this)) {
    // Stores the number as it is. The text search in ResolveLink and the OnResolveLink event are
    // not involved.
    dataSet->WriteLinkNumber(this, value);
    return;
  }
  TStringField::SetAsInteger(value);
}

TQlbLargeIntField::TQlbLargeIntField(TComponent* owner) : TLargeintField(owner) {}

void TQlbLargeIntField::SetAsVariant(const TQlbValue& value) {
  // A null value clears the field instead of being stored as a number, which keeps null apart from
  // 0.
  if (value.IsNull()) {
    Clear();
    return;
  }
  SetAsLargeInt(value.AsInt64());
}

TQlbBlobField::TQlbBlobField(TComponent* owner) : TBlobField(owner) {}

namespace {

// Wide memos and plain blobs both have the base type ftBlob, so only the dataset's own definition
// can tell them apart. A field without a dataset or with a number of 0 or less has no column and
// counts as no wide memo.
bool IsWideMemoField(const TField& field) {
  auto* dataSet = dynamic_cast<TQlbDataSet*>(field.DataSet());
  if (dataSet == nullptr || field.FieldNo() <= 0) return false;
  TQlbFieldDef* def = dataSet->FieldDefsQlb().ByFieldNo(field.FieldNo());
  return def != nullptr && def->DataTypeQlb() == dtWideMemo;
}

}  // namespace

std::string TQlbBlobField::AsString() const {
  // A wide memo holds 16-bit units, so its bytes must be converted to 8-bit text; the base class
  // would return them unconverted.
  return IsWideMemoField(*this) ? WideToAnsi(AsWideString()) : TBlobField::AsString();
}

void TQlbBlobField::SetAsString(const std::string& value) {
  if (IsWideMemoField(*this)) {
    SetAsWideString(AnsiToWide(value));
  } else {
    TBlobField::SetAsString(value);
  }
}

std::u16string TQlbBlobField::AsWideString() const {
  std::vector<uint8_t> bytes = AsBytes();
  // An odd last byte is a unit of its own.
  bytes.resize((bytes.size() + 1) / 2 * 2);
  // The size was made even above: 5 bytes were extended to 6 with a zero byte and give 3 units
  // here.
  std::u16string text(bytes.size() / 2, u'\0');
  // GetWord takes a byte offset, hence i * 2. SetAsWideString writes with the matching PutWord,
  // and the two must agree on the order of the bytes.
  for (size_t i = 0; i < text.size(); ++i) text[i] = TvrMemory::GetWord(bytes.data(), i * 2);
  return text;
}

void TQlbBlobField::SetAsWideString(const std::u16string& value) {
  // Exactly two bytes per unit and no terminator, so the length of the blob alone tells where the
  // text ends.
  std::vector<uint8_t> bytes(value.size() * 2);
  for (size_t i = 0; i < value.size(); ++i) TvrMemory::PutWord(bytes.data(), i * 2, value[i]);
  SetAsBytes(bytes);
}

TQlbValue TQlbBlobField::AsVariant() const {
  if (!IsWideMemoField(*this)) return TBlobField::AsVariant();
  // Checked before the text is built, since AsWideString turns a null memo into an empty string
  // and the difference would be lost.
  if (IsNull()) return {};
  return TQlbValue(AsWideString());
}

void TQlbBlobField::SetAsVariant(const TQlbValue& value) {
  // A wide string value is stored as 16-bit units in any field of this class, even over a plain
  // blob column. Other values take this path only for wide memos, and null is left to the base
  // class.
  if (value.Kind() == TDataValueKind::WideString || (!value.IsNull() && IsWideMemoField(*this))) {
    SetAsWideString(value.AsWideString());
    return;
  }
  TBlobField::SetAsVariant(value);
}

TFieldClassFactory TQlbDataSet::GetFieldClass(TFieldType fieldType) const {
  // The classes named here add engine behaviour, such as link numbers in string fields and wide
  // text in blob fields. Types not listed get the base's own class.
  switch (fieldType) {
    case ftString: return &MakeQlbField<TQlbStringField>;
    case ftBlob: return &MakeQlbField<TQlbBlobField>;
    case ftLargeint: return &MakeQlbField<TQlbLargeIntField>;
    case ftSmallint: return &MakeQlbField<TQlbSmallintField>;
    case ftInteger: return &MakeQlbField<TQlbIntegerField>;
    default: return TDataSet::GetFieldClass(fieldType);
  }
}

// ---------------------------------------------------------------------------
// Field definitions from the cursor

void TQlbDataSet::InternalInitFieldDefs() {
  // Both lists are cleared, since each AddFieldDef below adds to both. The cursor must be open, as
  // everything that follows is read from it.
  fieldDefsQlb_->Clear();
  FieldDefs().Clear();
  const int32_t count = QlbEng::GetFieldCount(cursorHandle_);
  // A negative count is an engine result code and not a number of columns.
  if (count < 0) RaiseError("Reading field definitions", count);
  for (int32_t n = 1; n <= count; ++n) {
    TQlbColumnInfo info;
    const TQlbResult read = QlbEng::GetFieldDesc(cursorHandle_, n, info);
    if (read < 0) RaiseError("Reading field definitions", read);
    // The engine's text arrays may be full to the last character, so the length is bounded by the
    // array and not trusted to a terminator.
    const std::string name(info.Name, strnlen(info.Name, sizeof info.Name));
    // Only a view into info, which lives for one pass of the loop. Assigning it to Specification
    // below makes the copy that stays.
    const std::string_view extra(info.ExtraText, strnlen(info.ExtraText, sizeof info.ExtraText));
    TQlbFieldDef& def = *fieldDefsQlb_->AddFieldDef();
    TFieldDef& base = def.FieldDef();
    def.SetName(name);
    def.SetDataTypeQlb(DataTypeOfEngineType(info.Type));
    def.SetSize(0);
    def.SetRequired(false);

    const bool calculated = (info.Flags & TQlbFieldDef::kFlagCalculated) != 0;
    // Field numbers are the engine's column numbers and start at 1. ByFieldNo and the column place
    // cache both turn them into an index by subtracting 1.
    base.SetFieldNo(n);
    base.SetInternalCalcField(calculated);
    base.SetAttributes(calculated ? faReadonly : 0);
    def.ColumnNo = static_cast<uint16_t>(n);
    // The engine's flag says the opposite of the property: a set flag means that the field may
    // stay empty.
    def.SetRequired((info.Flags & TQlbFieldDef::kFlagNotRequired) == 0);
    // Offset and width tell ReadColumn and WriteColumn where the value stands in the record
    // buffer, so they must come from the same cursor that fills the buffer.
    def.RecordOffset = info.RecordOffset;
    def.Width = info.Size;
    def.Flags = info.Flags;
    // SetDataTypeQlb above has put a default text into record id and enumeration columns. It is
    // cleared so that only the engine's own text can appear.
    def.Specification.clear();
    switch (info.Type) {
      case kColumnChar: def.SetSize(1); break;
      case kColumnString:
      case kColumnWideString: def.SetSize(info.Length); break;
      case kColumnFloat:
      // For a time column the engine's length is the precision that TimeUnitOfPrecision later
      // expects, so 3 means whole seconds.
      case kColumnTime: def.SetPrecision(info.Length); break;
      case kColumnEnum:
        def.Specification = extra;
        def.SetSize(kEnumFieldSize);
        break;
      case kColumnRecordId:
        def.Specification = extra;
        // Adds the read-only mark to the attributes already set, so those of a calculated column
        // are kept.
        base.SetAttributes(static_cast<TFieldAttributes>(base.Attributes() | faReadonly));
        break;
      case kColumnLink:
        def.SetSize(kLinkFieldSize);
        def.Specification = extra;
        break;
      case kColumnRelation:
        def.SetSize(kRelationFieldSize);
        def.Specification = extra;
        break;
      case kColumnGuid: def.SetSize(kGuidFieldSize); break;
      default: break;
    }
    def.CalcExpression.assign(info.CalculationText, strnlen(info.CalculationText, sizeof info.CalculationText));
  }
}

// ---------------------------------------------------------------------------
// Reading and writing values

TRecordBuffer TQlbDataSet::GetActiveRecBuf() const {
  switch (State()) {
    case dsBrowse: {
      TRecordBuffer buffer = ActiveBuffer();
      // An empty dataset still has an active buffer but no record to fill it, so it is initialised
      // on each call before fields read from it. The cast is needed because this method is const
      // while the initialisation is not.
      if (IsEmpty() && buffer != nullptr) const_cast<TQlbDataSet*>(this)->InternalInitRecord(buffer);
      return buffer;
    }
    case dsEdit:
    case dsInsert: return ActiveBuffer();
    // While a search key is being entered, fields read and write the current key buffer, which
    // leaves the record shown untouched.
    case dsSetKey: return keyBuffers_[keyBufferIndex_].get();
    case dsCalcFields:
    case dsInternalCalc: return CalcBuffer();
    case dsFilter: return filterBuffer_;
    // Without a buffer GetFieldData reports a column's value as null.
    default: return nullptr;
  }
}

bool TQlbDataSet::GetFieldData(TField* field, void* buffer) {
  TRecordBuffer recordBuffer = GetActiveRecBuf();
  // Calculated and lookup fields have no column in the engine's record; their values go through
  // the separate calculated field storage. In states not listed below, such as entering a key or
  // filtering, they read as null.
  if (field->FieldKind() == fkCalculated || field->FieldKind() == fkLookup) {
    switch (State()) {
      case dsBrowse:
      case dsEdit:
      case dsInsert:
      case dsCalcFields:
      case dsBlockRead: break;
      default: return false;
    }
    return GetCalcFieldData(recordBuffer, field, buffer);
  }
  if (recordBuffer == nullptr) return false;
  return ReadColumn(recordBuffer, field, buffer);
}

bool TQlbDataSet::GetFieldData(TField* field, void* buffer, bool nativeFormat) {
  (void)nativeFormat;
  // There is one buffer form only, so the native format flag makes no difference.
  return GetFieldData(field, buffer);
}

void TQlbDataSet::SetFieldData(TField* field, const void* buffer) {
  if (!IsWriteState(State())) DatabaseError("Dataset not in edit or insert mode", this);
  TRecordBuffer recordBuffer = GetActiveRecBuf();
  if (field->FieldKind() == fkCalculated || field->FieldKind() == fkLookup) {
    SetCalcFieldData(recordBuffer, field, buffer);
  } else {
    // While calculated fields are being worked out, only they may be written; writing a column
    // would change the record as a side effect of showing it.
    if (State() == dsCalcFields) DatabaseError("Dataset not in edit or insert mode", this);
    // A null buffer means that the field is being cleared, which a required field refuses.
    if (field->Required() && buffer == nullptr) {
      DatabaseErrorFmt("Field '%s' must have a value", {field->DisplayName()}, this);
    }
    // The key and filter buffers are not the stored record, so values for read-only fields may be
    // entered there.
    if (field->ReadOnly() && State() != dsSetKey && State() != dsFilter) {
      DatabaseErrorFmt("Field '%s' cannot be modified", {field->DisplayName()}, this);
    }
    // Runs before the write, so a validation that throws leaves the record buffer as it was.
    field->Validate(buffer);
    // Fields of kind fkInternalCalc pass the checks above, but no value is stored for them here.
    if (field->FieldKind() != fkInternalCalc && recordBuffer != nullptr) WriteColumn(recordBuffer, field, buffer);
  }
  // Listeners hear only of changes to a record or key. Values set while calculating or filtering
  // are left out.
  if (State() != dsCalcFields && State() != dsFilter && State() != dsNewValue) {
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
  }
}

void TQlbDataSet::SetFieldData(TField* field, const void* buffer, bool nativeFormat) {
  (void)nativeFormat;
  SetFieldData(field, buffer);
}

TQlbFieldDef* TQlbDataSet::DataFieldDef(const TField* field) const {
  const TQlbColumnPlace* place = ColumnPlace(field);
  return place != nullptr ? place->Def : nullptr;
}

void TQlbDataSet::ForgetColumnPlaces() const {
  // The cache holds pointers to definitions, which a change to the list may destroy. The stamps
  // taken here record which state of the two lists the next entries belong to.
  columnPlaces_.clear();
  placesQlbStamp_ = fieldDefsQlb_->ChangeCount();
  placesBaseStamp_ = fieldDefsQlb_->FieldDefs().ChangeCount();
}

// Finding a definition by number and its type through the base's one costs
// more than reading the value: every read of a field used to pay it.
const TQlbDataSet::TQlbColumnPlace* TQlbDataSet::FindColumnPlace(const TField* field) const {
  const int32_t fieldNo = field->FieldNo();
  if (fieldNo <= 0) return nullptr;
  // Both lists are watched, because a new base type alone changes what DataTypeQlb returns even if
  // the dataset's own definitions stay the same.
  if (placesQlbStamp_ != fieldDefsQlb_->ChangeCount() ||
      placesBaseStamp_ != fieldDefsQlb_->FieldDefs().ChangeCount()) {
    ForgetColumnPlaces();
  }
  const auto index = static_cast<size_t>(fieldNo - 1);
  // Entries are filled one field at a time, so resizing for field 5 leaves fields 1 to 4 with a
  // null Def until they are asked for.
  if (index < columnPlaces_.size() && columnPlaces_[index].Def != nullptr) return &columnPlaces_[index];
  TQlbFieldDef* def = fieldDefsQlb_->ByFieldNo(fieldNo);
  if (def == nullptr) return nullptr;
  if (index >= columnPlaces_.size()) columnPlaces_.resize(index + 1);
  columnPlaces_[index] = {def, def->DataTypeQlb()};
  // Points into the cache, so it holds only until a later lookup enlarges or clears it. Callers
  // take what they need from it at once.
  return &columnPlaces_[index];
}

bool TQlbDataSet::ReadColumn(TRecordBuffer recordBuffer, TField* field, void* buffer) {
  const TQlbColumnPlace* place = ColumnPlace(field);
  // A field without a definition reads as null and its buffer is left untouched. A null buffer is
  // allowed too: the cases below then only report whether a value is present.
  if (place == nullptr) return false;
  TQlbFieldDef* def = place->Def;
  const uint8_t* record = recordBuffer;
  const uint32_t offset = def->RecordOffset;
  const uint16_t width = def->Width;
  const int32_t level = tableLevel_;
  const bool nullByte = (def->Flags & TQlbFieldDef::kFlagNullByte) != 0;
  switch (place->Type) {
    case dtString: {
      std::string text;
      const bool present = ReadColumnString(record, offset, width, text, level, nullByte);
      // The text is cut to the field's size. The buffer is filled for a null value as well, so the
      // caller never sees leftovers.
      if (buffer != nullptr) PutText(buffer, text, field->Size());
      return present;
    }
    case dtInteger:
    case dtAutoInc: {
      int32_t value = 0;
      const bool present = ReadColumnInteger(record, offset, width, value, level, nullByte);
      if (buffer != nullptr) PutValue(buffer, value);
      return present;
    }
    case dtSmallInt: {
      int16_t value = 0;
      const bool present = ReadColumnSmallInt(record, offset, width, value, level, nullByte);
      if (buffer != nullptr) PutValue(buffer, value);
      return present;
    }
    case dtFloat: {
      double value = 0;
      const bool present = ReadColumnFloat(record, offset, width, value, level, nullByte);
      if (buffer != nullptr) PutValue(buffer, value);
      return present;
    }
    case dtByte:
    case dtBoolean: {
      uint8_t value = 0;
      const bool present = ReadColumnByte(record, offset, width, value, level, nullByte);
      // One byte in the record becomes 16 bits in the field buffer; WriteColumn takes the low byte
      // back.
      if (buffer != nullptr) PutValue(buffer, static_cast<int16_t>(value));
      return present;
    }
    case dtDate: {
      int32_t packed = 0;
      // A packed date of 0 counts as null even if the column reader reports a value, which matches
      // WriteColumn storing a 0 as null.
      const bool present = ReadColumnInteger(record, offset, width, packed, level, nullByte) && packed != 0;
      if (buffer != nullptr) PutValue(buffer, PackedToFieldDate(packed));
      return present;
    }
    case dtMemo:
    case dtBlob:
    case dtWideMemo: {
      // The record holds only a number for the content, and a number above 0 means there is some.
      // The content does not pass through this method, so the buffer is not filled.
      int32_t block = 0;
      ReadColumnInteger(record, offset, width, block, level, nullByte);
      return block > 0;
    }
    case dtEnum: {
      uint8_t ordinal = 0;
      const bool present = ReadColumnEnum(record, offset, width, ordinal, level, nullByte);
      // Ordinals count from 1, so with a Specification of "one,two,three" the stored byte 2 reads
      // as "two".
      if (buffer != nullptr) PutText(buffer, present ? ListEntry(def->Specification, ordinal) : "", field->Size());
      return present;
    }
    case dtLink: {
      int32_t recordNo = 0;
      // The result of the reader is not used: a record number of 0 is what marks an empty link.
      // ReadLinkNumber follows the same rule.
      ReadColumnLink(record, offset, width, recordNo, level, true);
      if (recordNo == 0) {
        // A limit of 0 writes just the terminator.
        if (buffer != nullptr) PutText(buffer, "", 0);
        return false;
      }
      std::array<char16_t, kLinkTextLength + 1> wide{};
      const TQlbResult result = QlbEng::GetLinkText(cursorHandle_, def->ColumnNo, recordNo, wide);
      std::string text;
      if (result == kApiUnknownColumn) {
        // Without a usable text column the number itself is shown, so a link to record 17 reads as
        // "(17)".
        text = "(" + std::to_string(recordNo) + ")";
      } else if (result >= 0) {
        text = WideToAnsi(std::u16string_view(wide.data()));
      } else {
        RaiseError("Reading Data", result);
      }
      if (buffer != nullptr) PutText(buffer, text, field->Size());
      // A link whose text is empty reads as null here although its number is set. ReadLinkNumber
      // still returns that number.
      return !text.empty();
    }
    case dtTime: {
      int64_t ticks = 0;
      const bool present = ReadColumnTime(record, offset, width, ticks, level, nullByte);
      // One hour is 36,000,000,000 ticks in the column and 3,600,000 ms in the field buffer. A
      // whole day in milliseconds fits easily into 32 bits.
      if (buffer != nullptr) PutValue(buffer, static_cast<int32_t>(TicksToMs(ticks)));
      return present;
    }
    case dtDateTime: {
      TQlbTimeStamp stamp;
      bool present = ReadColumnTimeStamp(record, offset, width, stamp, level, nullByte);
      double value = TimeStampToFieldStamp(stamp);
      // A negative result is no usable date, so the field reads as null with 0 in the buffer.
      if (value < 0) {
        value = 0;
        present = false;
      }
      if (buffer != nullptr) PutValue(buffer, value);
      return present;
    }
    case dtWideString: {
      std::u16string text;
      const bool present = ReadColumnWideString(record, offset, width, text, level, nullByte);
      if (buffer != nullptr) {
        // The size counts 16-bit characters, so the buffer needs two bytes for each of them and
        // two more for the terminator.
        const size_t length = std::min(text.size(), static_cast<size_t>(std::max(field->Size(), 0)));
        auto* out = static_cast<char16_t*>(buffer);
        std::copy_n(text.begin(), length, out);
        out[length] = u'\0';
      }
      return present;
    }
    case dtLargeInt: {
      int64_t value = 0;
      const bool present = ReadColumnInt64(record, offset, width, value, level, nullByte);
      if (buffer != nullptr) PutValue(buffer, value);
      return present;
    }
    case dtGuid: {
      TGuid guid;
      const bool present = ReadColumnGuid(record, offset, width, guid, level, nullByte);
      if (buffer != nullptr) PutText(buffer, GuidToText(guid.Bytes), kGuidFieldSize);
      return present;
    }
    case dtRelation: {
      std::string text;
      const bool present = ReadRelationText(recordBuffer, field, text);
      if (buffer != nullptr) PutText(buffer, text, field->Size());
      return present;
    }
    case dtUnknown: break;
  }
  return false;
}

void TQlbDataSet::WriteColumn(TRecordBuffer recordBuffer, TField* field, const void* buffer) {
  const TQlbColumnPlace* place = ColumnPlace(field);
  if (place == nullptr) return;
  TQlbFieldDef* def = place->Def;
  uint8_t* record = recordBuffer;
  const uint32_t offset = def->RecordOffset;
  const uint16_t width = def->Width;
  const int32_t level = tableLevel_;
  const bool nullByte = (def->Flags & TQlbFieldDef::kFlagNullByte) != 0;
  // A null buffer is the request to store null. The fixed-size value cases test this first and
  // never read through the pointer.
  const bool isNull = buffer == nullptr;
  switch (place->Type) {
    case dtString: {
      // An empty text and a null both give an empty view here, so isNull is passed on separately
      // to let the column writer tell them apart.
      const std::string_view text = isNull ? std::string_view{} : GetText(buffer, field->Size());
      WriteColumnString(record, offset, width, text, isNull, level, nullByte);
      break;
    }
    case dtInteger:
    case dtAutoInc:
      WriteColumnInteger(record, offset, width, isNull ? 0 : GetValue<int32_t>(buffer), isNull, level, nullByte);
      break;
    case dtSmallInt:
      WriteColumnSmallInt(record, offset, width, isNull ? 0 : GetValue<int16_t>(buffer), isNull, level, nullByte);
      break;
    case dtFloat: {
      const double value = isNull ? 0 : GetValue<double>(buffer);
      // The column writer can refuse a number; the user then gets a conversion error naming the
      // field.
      if (!WriteColumnFloat(record, offset, width, value, isNull, level, nullByte)) {
        throw EConvertError("'" + std::to_string(value) + "' is not a valid value for field '" +
                            field->DisplayName() + "'");
      }
      break;
    }
    case dtByte:
    case dtBoolean: {
      const auto value = static_cast<uint8_t>(isNull ? 0 : GetValue<int16_t>(buffer) & 0xFF);
      WriteColumnByte(record, offset, width, value, isNull, level, nullByte);
      break;
    }
    case dtDate: {
      const int32_t packed = isNull ? 0 : FieldDateToPacked(GetValue<int32_t>(buffer));
      // A null date and a date that packs to 0 are both stored as null.
      WriteColumnInteger(record, offset, width, packed, packed == 0, level, nullByte);
      break;
    }
    case dtEnum: {
      const std::string_view text = isNull ? std::string_view{} : GetText(buffer, field->Size());
      int32_t ordinal = 0;
      // Empty text clears the column. Any other text must name an entry of the list, since the
      // column stores the entry's ordinal and not the text.
      if (!text.empty()) {
        ordinal = QlbEng::GetEnumOrdinal(cursorHandle_, def->ColumnNo, text);
        if (ordinal <= 0) {
          DatabaseErrorFmt("'%s' is not a valid enumeration value for this field", {std::string(text)}, this);
        }
      }
      WriteColumnByte(record, offset, width, static_cast<uint8_t>(ordinal), ordinal == 0, level, nullByte);
      break;
    }
    case dtLink: {
      const std::string_view text = isNull ? std::string_view{} : GetText(buffer, field->Size());
      // Empty text removes the link. Otherwise ResolveLink must deliver a record number or throw,
      // and a throw leaves the column unchanged.
      const int32_t recordNo = text.empty() ? 0 : ResolveLink(field, *def, AnsiToWide(text));
      WriteColumnLink(record, offset, width, recordNo, recordNo == 0, level);
      break;
    }
    case dtTime: {
      // The precision is checked before null is considered, so clearing a field with an
      // unsupported precision raises the error too.
      const int64_t unit = TimeUnitOfPrecision(def->Precision());
      if (unit == 0) DatabaseError("This precision is not allowed for a Quillbase time field", this);
      // With precision 3 a value of 1500 ms is 15,000,000 ticks and is stored as 20,000,000, which
      // is two seconds.
      const int64_t ticks = isNull ? 0 : RoundTimeTicks(GetValue<int32_t>(buffer), unit);
      WriteColumnTime(record, offset, width, ticks, isNull, level, nullByte);
      break;
    }
    case dtDateTime: {
      const TQlbTimeStamp stamp = isNull ? TQlbTimeStamp{} : FieldStampToTimeStamp(GetValue<double>(buffer));
      WriteColumnTimeStamp(record, offset, width, stamp, isNull, level, nullByte);
      break;
    }
    case dtWideString: {
      std::u16string_view text;
      if (!isNull) {
        const auto* wide = static_cast<const char16_t*>(buffer);
        const size_t limit = static_cast<size_t>(std::max(field->Size(), 0));
        size_t length = 0;
        while (length < limit && wide[length] != u'\0') ++length;
        text = std::u16string_view(wide, length);
      }
      WriteColumnWideString(record, offset, width, text, isNull, level, nullByte);
      break;
    }
    case dtLargeInt:
      WriteColumnInt64(record, offset, width, isNull ? 0 : GetValue<int64_t>(buffer), isNull, level, nullByte);
      break;
    case dtGuid: {
      const std::string_view text = isNull ? std::string_view{} : GetText(buffer, kGuidFieldSize);
      TGuid guid;
      // Empty text stores null, while text that cannot be parsed throws before the column is
      // touched.
      if (!text.empty() && !TextToGuid(AnsiToWide(text), guid)) {
        throw EConvertError("'" + std::string(text) + "' is not a valid GUID value for field '" +
                            field->DisplayName() + "'");
      }
      WriteColumnGuid(record, offset, width, guid, text.empty(), level, nullByte);
      break;
    }
    case dtRelation: WriteRelationText(recordBuffer, field, static_cast<const char*>(buffer)); break;
    // Memo and blob content does not come through the field buffer. InternalPost hands it over
    // with WriteBlobs.
    case dtMemo:
    case dtBlob:
    case dtWideMemo:
    case dtUnknown: break;
  }
}

// ---------------------------------------------------------------------------
// Link values

int32_t TQlbDataSet::ResolveLink(TField* field, TQlbFieldDef& fieldDef, const std::u16string& text) {
  uint16_t matchKind = 0;
  const int32_t found = QlbEng::FindLinkedRecord(cursorHandle_, fieldDef.ColumnNo, text, matchKind);
  // Finding no record and being unable to open the linked table are not raised here, because the
  // OnResolveLink handler may still supply a record.
  if (found < 0 && found != kApiNoRecord && found != kApiCannotOpenTable) RaiseError("Finding linked record", found);
  // Only match kind 2 is accepted without asking. A record found with another kind becomes the
  // proposal passed to the handler.
  if (found >= 0 && matchKind == 2) return found;
  int32_t recordId = std::max(found, 0);
  // Refusal is the default: without a handler, or with one that leaves cancel alone, the text is
  // rejected by the exception below. A handler that clears cancel has its recordId stored, and 0
  // then means no link.
  bool cancel = true;
  if (OnResolveLink) OnResolveLink(this, fieldDef.ColumnNo, text, recordId, cancel);
  if (!cancel) return recordId;
  // The message is 8-bit text, so the umlauts are written as single bytes. A hex escape takes in
  // every hex digit that follows, so a changed wording must not put one directly after it.
  throw EConvertError("\"" + WideToAnsi(text) + "\" ist kein g\xFCltiger Wert f\xFCr das Feld \"" +
                      field->DisplayName() + "\"");
}

bool TQlbDataSet::IsLinkField(const TField* field) const {
  const TQlbColumnPlace* place = ColumnPlace(field);
  return place != nullptr && place->Type == dtLink;
}

bool TQlbDataSet::ReadLinkNumber(const TField* field, int32_t& recordNo) {
  // Cleared first, so the caller holds 0 on every path that returns false.
  recordNo = 0;
  TQlbFieldDef* def = DataFieldDef(field);
  TRecordBuffer recordBuffer = GetActiveRecBuf();
  if (def == nullptr || recordBuffer == nullptr) return false;
  ReadColumnLink(recordBuffer, def->RecordOffset, def->Width, recordNo, tableLevel_, true);
  return recordNo != 0;
}

void TQlbDataSet::WriteLinkNumber(TField* field, int32_t recordNo) {
  if (!IsWriteState(State())) DatabaseError("Dataset not in edit or insert mode", this);
  TQlbFieldDef* def = DataFieldDef(field);
  TRecordBuffer recordBuffer = GetActiveRecBuf();
  if (def == nullptr || recordBuffer == nullptr) return;
  WriteColumnLink(recordBuffer, def->RecordOffset, def->Width, recordNo, recordNo == 0, tableLevel_);
  // The write bypasses SetFieldData, so the change has to be announced here.
  DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
}

// ---------------------------------------------------------------------------
// Editing

void TQlbDataSet::InternalInsert() {
  const TQlbResult result = QlbEng::BeginInsert(cursorHandle_);
  if (result < 0) RaiseQuillbaseErrorFmt(SessionHandle(), "Inserting record into dataset %s", {Name()}, result);
  TRecordBuffer buffer = ActiveBuffer();
  // BeginInsert prepares the new record inside the engine, and this brings it into the buffer the
  // fields work on. It must come after BeginInsert and before the calculated fields are worked out
  // from it.
  QlbEng::GetRecordBuffer(cursorHandle_, std::span<uint8_t>(buffer, recordSize_));
  SetBufferPosition(buffer, 0);
  // A new record has no number yet. InternalCancel reads a bookmark of 0 as having no record to
  // return to.
  SetBufferBookmark(buffer, 0);
  SetBufferDeleted(buffer, false);
  GetCalcFields(buffer);
}

void TQlbDataSet::RefuseDeletedBuffer(TRecordBuffer buffer, TQlbResult result) {
  // Handles two signs of deletion: the engine's result passed in, and a mark already on the
  // buffer. Callers pass 0 to test the mark alone. If neither applies the method returns, and the
  // caller reports its own error.
  if (result == kApiNoRecord) SetBufferDeleted(buffer, true);
  if (BufferDeleted(buffer)) DatabaseError("This record has been deleted", this);
}

void TQlbDataSet::InternalEdit() {
  TRecordBuffer buffer = ActiveBuffer();
  RefuseDeletedBuffer(buffer, 0);
  // Locking another record than the one shown would edit the wrong one. The
  // move may take in the record's deletion: its number then names another.
  const int32_t moved = QlbEng::GotoRecordId(cursorHandle_, BufferBookmark(buffer));
  RefuseDeletedBuffer(buffer, 0);
  if (moved < 0) RaiseError("Entering record", moved);
  const TQlbResult result = QlbEng::BeginEdit(cursorHandle_);
  if (result < 0) {
    RefuseDeletedBuffer(buffer, result);
    RaiseError("Entering record", result);
  }
  // Once the edit has begun, the record is read again so that editing starts from its current
  // content and not from what was fetched for display.
  GetRecord(buffer, gmCurrent, true);
  ReleaseBlobSlot(buffer);
}

void TQlbDataSet::InternalPost() {
  TRecordBuffer buffer = ActiveBuffer();
  // The cursor may have moved since the edit began, so it is brought back to the record by its
  // bookmark. An insert has no stored record to go to.
  if (State() == dsEdit) {
    const int32_t moved = QlbEng::GotoRecordId(cursorHandle_, BufferBookmark(buffer));
    if (moved < 0) RaiseQuillbaseErrorFmt(SessionHandle(), "Writing record to dataset %s", {Name()}, moved);
  }
  const TQlbResult handed = QlbEng::SetRecordBuffer(cursorHandle_, std::span<const uint8_t>(buffer, recordSize_));
  if (handed < 0) {
    RaiseQuillbaseErrorFmt(SessionHandle(),
                           State() == dsEdit ? "Writing record to dataset %s" : "Appending record to dataset %s",
                           {Name()}, handed);
  }
  // Runs while the edit or insert is still open, after the engine has taken the record and before
  // the post completes it.
  WriteBlobs(buffer);
  if (State() == dsEdit) {
    const TQlbResult result = QlbEng::PostEdit(cursorHandle_);
    if (result < 0) RaiseQuillbaseErrorFmt(SessionHandle(), "Writing record to dataset %s", {Name()}, result);
  } else {
    const TQlbResult result = QlbEng::PostInsert(cursorHandle_);
    if (result < 0) RaiseQuillbaseErrorFmt(SessionHandle(), "Appending record to dataset %s", {Name()}, result);
    // After an insert the cursor stands on the new record, whatever the navigation state was
    // before.
    navigationState_ = nsPositioned;
  }
  // Only a record that was stored gets its relation pairs.
  WriteRelations(buffer);
}

void TQlbDataSet::InternalCancel() {
  if (State() == dsEdit) {
    const TQlbResult result = QlbEng::CancelEdit(cursorHandle_);
    if (result < 0) RaiseError("Cancelling record", result);
    return;
  }
  // In other states no edit or insert is open, so there is nothing to take back.
  if (State() != dsInsert) return;
  TRecordBuffer buffer = ActiveBuffer();
  QlbEng::SetRecordBuffer(cursorHandle_, std::span<const uint8_t>(buffer, recordSize_));
  const TQlbResult result = QlbEng::CancelInsert(cursorHandle_);
  if (result < 0) RaiseError("Cancelling Record", result);
  navigationState_ = nsPositioned;
  const TBookmarkFlag flag = GetBookmarkFlag(buffer);
  const int32_t bookmark = BufferBookmark(buffer);
  // A cancelled insert returns to the record the buffer's bookmark names. With a begin or end
  // flag, or no bookmark, the cursor goes to the last record, and if there is none the state
  // becomes after-last.
  if (flag != bfBOF && flag != bfEOF && bookmark != 0) {
    QlbEng::GotoRecordId(cursorHandle_, bookmark);
  } else if (QlbEng::GotoLast(cursorHandle_) < 0) {
    navigationState_ = nsAfterLast;
  }
}

void TQlbDataSet::InternalDelete() {
  if (!canModify_) DatabaseError("Cannot modify a read-only dataset", this);
  TRecordBuffer buffer = ActiveBuffer();
  RefuseDeletedBuffer(buffer, 0);
  // An edit still open on the cursor is ended before the cursor moves to the record to delete.
  if (State() == dsEdit) QlbEng::CancelEdit(cursorHandle_);
  // The record shown is the one deleted, wherever the cursor stood.
  const int32_t moved = QlbEng::GotoRecordId(cursorHandle_, BufferBookmark(buffer));
  RefuseDeletedBuffer(buffer, 0);
  if (moved < 0) RaiseError("Deleting record", moved);
  const TQlbResult result = QlbEng::DeleteRecord(cursorHandle_);
  // Another user may have deleted the record in the meantime. This is reported as a deleted record
  // and the buffer is marked; other failures give the general error.
  if (result < 0) {
    RefuseDeletedBuffer(buffer, result);
    RaiseError("Deleting record", result);
  }
  // With the last remaining record gone there is nothing left to stand on.
  if (QlbEng::GetRecordCount(cursorHandle_) == 0) navigationState_ = nsAfterLast;
}

void TQlbDataSet::InternalAddRecord(TRecordBuffer buffer, bool append) {
  (void)append;
  TQlbResult result = QlbEng::BeginInsert(cursorHandle_);
  if (result < 0) RaiseError("Adding record", result);
  // A failure after the insert began leaves the cursor out of its insert.
  struct TInsertGuard {
    QlbEng::TQlbHandle cursor;
    bool posted = false;
    // Runs on every way out, including the exceptions thrown by RaiseError, and cancels unless the
    // post went through.
    ~TInsertGuard() {
      if (!posted) QlbEng::CancelInsert(cursor);
    }
  } guard{cursorHandle_};
  // Read before SetRecordBuffer, which replaces the engine's whole record and with it the number
  // assigned at BeginInsert. It is put back afterwards; a negative result means there is none to
  // restore.
  const TQlbResult assigned = QlbEng::GetAutoIncValue(cursorHandle_);
  result = QlbEng::SetRecordBuffer(cursorHandle_, std::span<const uint8_t>(buffer, recordSize_));
  if (result < 0) RaiseError("Adding record", result);
  if (assigned >= 0) QlbEng::SetAutoIncValue(cursorHandle_, assigned);
  result = QlbEng::PostInsert(cursorHandle_);
  if (result < 0) RaiseError("Adding record", result);
  // Set only after PostInsert has succeeded, so a failed post is still cancelled by the guard.
  guard.posted = true;
  navigationState_ = nsPositioned;
}

}  // namespace qlb::data
