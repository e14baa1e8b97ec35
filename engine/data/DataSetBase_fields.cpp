// The dataset base's fields: the field classes and their conversions between
// the field buffer forms (DataSetBase_component.h) and the value, text and number
// forms, and the dataset's field list.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "data/DataSetBase_dataset.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"

namespace qlb::data {

namespace {

// A zeroed field buffer sized for one field's buffer form; small forms stay
// on the stack, since every field read of a grid row goes through one.
class TFieldBuffer {
 public:
  // At least 8 bytes are reserved so that an eight-byte Put or Get fits even when DataSize is 0.
  // The 2 extra bytes stay zero behind the value. A String field of size 77 needs 78 + 2 = 80
  // bytes and stays inline; size 78 needs 81 and goes to the heap.
  explicit TFieldBuffer(const TField& field) {
    const size_t size = static_cast<size_t>(std::max(field.DataSize(), 8)) + 2;
    if (size > inline_.size()) {
      heap_.assign(size, 0);
      data_ = heap_.data();
    }
  }
  // data_ may point into the object's own inline_ array, so a member-wise copy would keep pointing
  // at the source's storage.
  TFieldBuffer(const TFieldBuffer&) = delete;
  TFieldBuffer& operator=(const TFieldBuffer&) = delete;
  void* Data() { return data_; }
  // Needs a zero terminator in the buffer; the zero fill supplies one as long as the text is
  // shorter than the buffer.
  const char* Text() const { return reinterpret_cast<const char*>(data_); }
  template <class T>
  T Get() const {
    // Copied rather than cast, because the byte storage promises no alignment for T.
    T value{};
    std::memcpy(&value, data_, sizeof(T));
    return value;
  }
  template <class T>
  void Put(T value) {
    // T must be exactly the width of the field's buffer form, since the dataset reads the raw
    // bytes. Callers therefore cast first, as in Put(static_cast<int16_t>(value)).
    std::memcpy(data_, &value, sizeof(T));
  }

 private:
  std::array<uint8_t, 80> inline_{};
  std::vector<uint8_t> heap_;
  // Starts on the inline array; the constructor's body runs after this initializer and redirects
  // it when the heap is used.
  uint8_t* data_ = inline_.data();
};

// With ',' as the separator "1.5" becomes "1,5"; ParseLocalFloat undoes this on the way in.
std::string LocalFloatText(std::string text) {
  const char separator = FormatSettings().DecimalSeparator;
  if (separator != '.') std::replace(text.begin(), text.end(), '.', separator);
  return text;
}

// Cuts spaces and control characters at both ends. The cast to unsigned keeps bytes from 0x80 up,
// which are negative in a signed char, from counting as blanks. Text of blanks only gives an empty
// string.
std::string TrimmedText(const std::string& text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && static_cast<unsigned char>(text[start]) <= ' ') ++start;
  while (end > start && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(start, end - start);
}

// Returns false on empty or blank text, so callers that want null or 0 for it must test before
// they call.
bool ParseLocalFloat(const std::string& text, double& value) {
  std::string plain = TrimmedText(text);
  const char separator = FormatSettings().DecimalSeparator;
  if (separator != '.') {
    // When the local separator is not a dot, a dot is refused instead of being read as a second
    // decimal separator: with ',' the text "1,5" parses as 1.5 and "1.5" fails.
    if (plain.find('.') != std::string::npos) return false;
    std::replace(plain.begin(), plain.end(), separator, '.');
  }
  return !plain.empty() && WideToFloat(AnsiToWide(plain), value) == 0;
}

// Like ParseLocalFloat it fails on blank text; WideToInt64 reports success with 0.
bool ParseInt64(const std::string& text, int64_t& value) {
  const std::string plain = TrimmedText(text);
  return !plain.empty() && WideToInt64(AnsiToWide(plain), value) == 0;
}

// One instance per field class gives GetFieldClass a plain function address to hand out; the
// caller owns the field that comes back.
template <class T>
std::unique_ptr<TField> MakeField(TComponent* owner) {
  return std::make_unique<T>(owner);
}

// Returns literals, so nothing has to be freed. Types without a case give "Unknown", even
// ftGraphic, for which GetFieldClass does have a class.
const char* FieldTypeText(TFieldType type) {
  switch (type) {
    case ftString:
    case ftFixedChar: return "String";
    case ftWideString:
    case ftFixedWideChar: return "WideString";
    case ftSmallint: return "Smallint";
    case ftInteger: return "Integer";
    case ftWord: return "Word";
    case ftAutoInc: return "AutoInc";
    case ftLargeint: return "Largeint";
    case ftBoolean: return "Boolean";
    case ftFloat: return "Float";
    case ftCurrency: return "Currency";
    case ftBCD: return "BCD";
    case ftDate: return "Date";
    case ftTime: return "Time";
    case ftDateTime: return "DateTime";
    case ftBlob: return "Blob";
    case ftMemo: return "Memo";
    case ftWideMemo: return "WideMemo";
    case ftGuid: return "Guid";
    default: return "Unknown";
  }
}

}  // namespace

// ===========================================================================
// TField

TField::TField(TComponent* owner) : TComponent(owner) {}

// Called here while TField's own members still exist; they are gone once TComponent's destructor
// runs. The parts added by descendants are already destroyed at this point.
TField::~TField() { Destroying(); }

// FindField looks fields up by this name, so it may change only while the dataset is closed.
void TField::SetFieldName(const std::string& value) {
  CheckInactive();
  fieldName_ = value;
}

// Searches the list on each call, so the cost grows with the number of fields; -1 for a field that
// belongs to no dataset.
int32_t TField::Index() const { return dataSet_ != nullptr ? dataSet_->Fields().IndexOf(this) : -1; }

void TField::SetFieldKind(TFieldKind value) {
  CheckInactive();
  fieldKind_ = value;
}

const std::string& TField::DisplayLabel() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }

// The size of a text field decides DataSize and with it the length of every buffer exchanged with
// the dataset, hence the check for an open one.
void TField::SetSize(int32_t value) {
  CheckInactive();
  size_ = value;
}

// Text forms include their terminator: size 20 takes 21 bytes as String and 42 as WideString. Blob
// types give 0 because their contents travel through CreateBlobStream and not through a field
// buffer.
int32_t TField::DataSize() const {
  switch (dataType_) {
    case ftString:
    case ftFixedChar: return size_ + 1;
    case ftWideString:
    case ftFixedWideChar: return (size_ + 1) * 2;
    case ftSmallint:
    case ftWord:
    case ftBoolean: return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime: return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDateTime: return 8;
    // 38 characters, the size TGuidField sets, plus the terminator.
    case ftGuid: return 39;
    default: return 0;
  }
}

// These are the same six types for which GetFieldClass makes blob classes; a type added to one
// switch belongs in the other too.
bool TField::IsBlob() const {
  switch (dataType_) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftTypedBinary:
    case ftWideMemo: return true;
    default: return false;
  }
}

// Looks at the field's kind and flags and at the dataset's CanModify, not at the dataset's state;
// SetData does not consult it.
bool TField::CanModify() const {
  return !readOnly_ && fieldKind_ != fkLookup && dataSet_ != nullptr && dataSet_->CanModify();
}

// A null buffer asks the dataset only whether a value exists. On a closed dataset the answer is
// null, and a field without a dataset raises.
bool TField::IsNull() const { return !GetData(nullptr); }

// False means null, and also that the dataset is closed or still opening, so readers fall back to
// 0 or empty text then. The cast is needed because GetFieldData takes a non-const field although
// this is only a read.
bool TField::GetData(void* buffer, bool nativeFormat) const {
  if (dataSet_ == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
  if (!dataSet_->Active()) return false;
  return dataSet_->GetFieldData(const_cast<TField*>(this), buffer, nativeFormat);
}

// Unlike GetData this makes no check for an open dataset; whether a write is allowed is left to
// SetFieldData.
void TField::SetData(const void* buffer, bool nativeFormat) {
  if (dataSet_ == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
  dataSet_->SetFieldData(this, buffer, nativeFormat);
}

// The handler receives the field but not the pending bytes, and nothing it returns is looked at,
// so an exception is its only way to refuse the value.
void TField::Validate(const void* buffer) {
  (void)buffer;
  if (OnValidate) OnValidate(*this);
}

void TField::Change() {
  if (OnChange) OnChange(*this);
}

// Must never return: AsString, AsInteger and the other base readers have no return statement after
// calling it.
void TField::AccessError(std::string_view typeName) const {
  DatabaseErrorFmt("Cannot access field '%s' as type %s", {DisplayName(), std::string(typeName)});
}

// Must never return either; TStringField::AsBoolean ends in it without a return value. It raises
// EConvertError, where AccessError goes through DatabaseErrorFmt.
void TField::ConvertError(const std::string& text, std::string_view typeName) const {
  throw EConvertError("'" + text + "' is not a valid " + std::string(typeName) + " value for field '" +
                      DisplayName() + "'");
}

// A field not yet in a dataset passes, which lets constructors call setters such as SetSize. The
// opening state passes too, since Active is false during it.
void TField::CheckInactive() const {
  if (dataSet_ != nullptr && dataSet_->Active())
    DatabaseError("Cannot perform this operation on an open dataset", dataSet_);
}

// The base knows no value form, so these accessors raise until a field class overrides them. The
// wide text and 64-bit versions are built on the narrow ones, so a class that supports only
// AsString and AsInteger gets both.
std::string TField::AsString() const { AccessError("String"); }
void TField::SetAsString(const std::string&) { AccessError("String"); }
std::u16string TField::AsWideString() const { return AnsiToWide(AsString()); }
void TField::SetAsWideString(const std::u16string& value) { SetAsString(WideToAnsi(value)); }
int32_t TField::AsInteger() const { AccessError("Integer"); }
void TField::SetAsInteger(int32_t) { AccessError("Integer"); }
int64_t TField::AsLargeInt() const { return AsInteger(); }
void TField::SetAsLargeInt(int64_t value) {
  // Checked before the narrowing cast: 2147483648 raises here instead of wrapping to -2147483648.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    ConvertError(std::to_string(value), "integer");
  SetAsInteger(static_cast<int32_t>(value));
}
double TField::AsFloat() const { AccessError("Float"); }
void TField::SetAsFloat(double) { AccessError("Float"); }
bool TField::AsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBoolean(bool) { AccessError("Boolean"); }
TDateTime TField::AsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTime(TDateTime) { AccessError("DateTime"); }
TQlbValue TField::AsVariant() const { AccessError("Variant"); }
void TField::SetAsVariant(const TQlbValue&) { AccessError("Variant"); }

// ===========================================================================
// Text fields

TStringField::TStringField(TComponent* owner) : TField(owner) {
  SetDataType(ftString);
  // A default for fields made directly; CreateField overwrites it with the definition's size.
  SetSize(20);
}

// Null and empty text both give an empty string; use IsNull to tell them apart. The text ends at
// the first zero byte.
std::string TStringField::AsString() const {
  TFieldBuffer buffer(*this);
  if (!GetData(buffer.Data())) return {};
  return std::string(buffer.Text());
}

void TStringField::SetAsString(const std::string& value) {
  TFieldBuffer buffer(*this);
  // Longer text is cut without an error: with size 20, a value of 25 bytes stores its first 20.
  // The limit counts bytes, and a negative size counts as 0. An empty value is stored as empty
  // text, not as null.
  const size_t length = std::min(value.size(), static_cast<size_t>(std::max(Size(), 0)));
  std::memcpy(buffer.Data(), value.data(), length);
  SetData(buffer.Data());
}

std::u16string TStringField::AsWideString() const { return AnsiToWide(AsString()); }
void TStringField::SetAsWideString(const std::u16string& value) { SetAsString(WideToAnsi(value)); }

int64_t TStringField::AsLargeInt() const {
  const std::string text = AsString();
  // Null and empty text read as 0. Text made of blanks only is not empty here and ends in the
  // conversion error.
  if (text.empty()) return 0;
  int64_t value = 0;
  if (!ParseInt64(text, value)) ConvertError(text, "integer");
  return value;
}

int32_t TStringField::AsInteger() const {
  const int64_t value = AsLargeInt();
  // Text such as "3000000000" is a valid 64-bit number but does not fit, so it is reported like
  // unreadable text.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    ConvertError(AsString(), "integer");
  return static_cast<int32_t>(value);
}

void TStringField::SetAsInteger(int32_t value) { SetAsString(std::to_string(value)); }
void TStringField::SetAsLargeInt(int64_t value) { SetAsString(std::to_string(value)); }

double TStringField::AsFloat() const {
  const std::string text = AsString();
  if (text.empty()) return 0;
  double value = 0;
  // The text must use the local decimal separator, which is also what SetAsFloat writes.
  if (!ParseLocalFloat(text, value)) ConvertError(text, "floating point");
  return value;
}

void TStringField::SetAsFloat(double value) { SetAsString(LocalFloatText(FloatToShortText(-1, value))); }

bool TStringField::AsBoolean() const {
  // Only the first character after the blanks decides: "Yes" and "true" are true, "no" is false,
  // and "1" raises. Null and blank text are false.
  const std::string text = TrimmedText(AsString());
  if (text.empty()) return false;
  const char c = text[0];
  if (c == 'T' || c == 't' || c == 'Y' || c == 'y') return true;
  if (c == 'F' || c == 'f' || c == 'N' || c == 'n') return false;
  ConvertError(text, "boolean");
}

// The letters AsBoolean recognizes, so the value reads back unchanged.
void TStringField::SetAsBoolean(bool value) { SetAsString(value ? "T" : "F"); }

TDateTime TStringField::AsDateTime() const { return TQlbValue(AsString()).AsDateTime(); }

void TStringField::SetAsDateTime(TDateTime value) { SetAsString(TQlbValue::DateTime(value).AsString()); }

TQlbValue TStringField::AsVariant() const {
  // Tested first because AsString would turn null into an empty string value.
  if (IsNull()) return {};
  return TQlbValue(AsString());
}

void TStringField::SetAsVariant(const TQlbValue& value) {
  if (value.IsNull())
    Clear();
  else
    SetAsString(value.AsString());
}

// The TStringField constructor has already set ftString and size 20; only the type is replaced and
// the size stays.
TWideStringField::TWideStringField(TComponent* owner) : TStringField(owner) { SetDataType(ftWideString); }

int32_t TWideStringField::DataSize() const { return (Size() + 1) * 2; }

std::u16string TWideStringField::AsWideString() const {
  // Built from char16_t so that the memory is aligned for wide text. With size 20 there are 22
  // units, or 44 bytes, against a DataSize of 42, so a zero unit is left to end the string.
  std::vector<char16_t> buffer(static_cast<size_t>(std::max(Size(), 0)) + 2, u'\0');
  if (!GetData(buffer.data())) return {};
  return std::u16string(buffer.data());
}

void TWideStringField::SetAsWideString(const std::u16string& value) {
  std::vector<char16_t> buffer(static_cast<size_t>(std::max(Size(), 0)) + 2, u'\0');
  // The limit counts 16-bit units; longer text is cut silently, as in TStringField.
  const size_t length = std::min(value.size(), static_cast<size_t>(std::max(Size(), 0)));
  std::copy_n(value.begin(), length, buffer.begin());
  SetData(buffer.data());
}

// Wide text is the stored form here, so the narrow accessors convert from it, the reverse of
// TStringField. The inherited AsWideString calls AsString, so removing the wide override would
// make the two call each other without end.
std::string TWideStringField::AsString() const { return WideToAnsi(AsWideString()); }
void TWideStringField::SetAsString(const std::string& value) { SetAsWideString(AnsiToWide(value)); }

TQlbValue TWideStringField::AsVariant() const {
  if (IsNull()) return {};
  return TQlbValue(AsWideString());
}

void TWideStringField::SetAsVariant(const TQlbValue& value) {
  if (value.IsNull())
    Clear();
  else
    SetAsWideString(value.AsWideString());
}

TGuidField::TGuidField(TComponent* owner) : TStringField(owner) {
  SetDataType(ftGuid);
  // CreateField copies the size for text types only, so a Guid field keeps this one.
  SetSize(38);
}

// ===========================================================================
// Integer fields

TIntegerField::TIntegerField(TComponent* owner) : TNumericField(owner) { SetDataType(ftInteger); }

// ReadInt and WriteInt are the only places that know the stored width. The other integer
// conversions work on int64_t, so a new integer kind overrides this pair and its limits. Null
// gives 0 with isNull set.
int64_t TIntegerField::ReadInt(bool& isNull) const {
  TFieldBuffer buffer(*this);
  isNull = !GetData(buffer.Data());
  return isNull ? 0 : buffer.Get<int32_t>();
}

void TIntegerField::WriteInt(int64_t value) {
  TFieldBuffer buffer(*this);
  // The cast would drop high bits without notice; SetAsLargeInt checks the range first, so values
  // should reach this through it.
  buffer.Put(static_cast<int32_t>(value));
  SetData(buffer.Data());
}

// Checks the kind's range and the field's own before the kind writes.
static void CheckIntRange(const TIntegerField& field, int64_t value, int64_t lowest, int64_t highest) {
  int64_t low = lowest;
  int64_t high = highest;
  // Both limits at 0 mean that the field sets no range of its own. Otherwise both apply, and they
  // can only narrow the kind's range: for a kind of -32768 to 32767 with limits 0 and 100 the
  // result is 0 to 100, and 150 raises.
  if (field.MinValue != 0 || field.MaxValue != 0) {
    low = std::max(low, field.MinValue);
    high = std::min(high, field.MaxValue);
  }
  if (value < low || value > high)
    DatabaseErrorFmt("%d is not a valid value for field '%s'. The allowed range is %d to %d",
                     {std::to_string(value), field.DisplayName(), std::to_string(low), std::to_string(high)});
}

std::string TIntegerField::AsString() const {
  bool isNull = false;
  const int64_t value = ReadInt(isNull);
  return isNull ? std::string() : std::to_string(value);
}

void TIntegerField::SetAsString(const std::string& value) {
  // Blank text clears the field, the counterpart of AsString giving an empty string for null.
  // Other text goes through SetAsLargeInt and so through the range check.
  if (TrimmedText(value).empty()) {
    Clear();
    return;
  }
  int64_t number = 0;
  if (!ParseInt64(value, number)) ConvertError(value, "integer");
  SetAsLargeInt(number);
}

int32_t TIntegerField::AsInteger() const {
  bool isNull = false;
  const int64_t value = ReadInt(isNull);
  // Matters for Largeint fields, which inherit this reader: a stored 3000000000 raises instead of
  // being cut to 32 bits.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    ConvertError(std::to_string(value), "integer");
  return static_cast<int32_t>(value);
}

void TIntegerField::SetAsInteger(int32_t value) { SetAsLargeInt(value); }

int64_t TIntegerField::AsLargeInt() const {
  bool isNull = false;
  return ReadInt(isNull);
}

void TIntegerField::SetAsLargeInt(int64_t value) {
  // Every setter of the integer fields ends here, so this one check covers text, floats, booleans
  // and variants.
  CheckIntRange(*this, value, LowestValue(), HighestValue());
  WriteInt(value);
}

double TIntegerField::AsFloat() const { return static_cast<double>(AsLargeInt()); }

void TIntegerField::SetAsFloat(double value) {
  // NaN, infinities and values near or beyond the 64-bit limits (2^63 is about 9.22e18) are
  // refused before the conversion, so they raise instead of being stored as some clamped number.
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) ConvertError(FloatToShortText(-1, value), "integer");
  SetAsLargeInt(FloatToInt64Clamped(value));
}

bool TIntegerField::AsBoolean() const { return AsLargeInt() != 0; }
void TIntegerField::SetAsBoolean(bool value) { SetAsLargeInt(value ? 1 : 0); }

TQlbValue TIntegerField::AsVariant() const {
  bool isNull = false;
  const int64_t value = ReadInt(isNull);
  if (isNull) return {};
  // Narrowed to 32 bits, which holds every value of the smaller kinds; TLargeintField overrides
  // this to keep all 64.
  return TQlbValue(static_cast<int32_t>(value));
}

void TIntegerField::SetAsVariant(const TQlbValue& value) {
  if (value.IsNull())
    Clear();
  else if (value.Kind() == TDataValueKind::String || value.Kind() == TDataValueKind::WideString)
    SetAsString(value.AsString());
  else
    SetAsLargeInt(value.AsInt64());
}

TSmallintField::TSmallintField(TComponent* owner) : TIntegerField(owner) { SetDataType(ftSmallint); }

int64_t TSmallintField::ReadInt(bool& isNull) const {
  TFieldBuffer buffer(*this);
  isNull = !GetData(buffer.Data());
  // Read as signed: the bytes FF FF give -1 here and 65535 in TWordField.
  return isNull ? 0 : buffer.Get<int16_t>();
}

void TSmallintField::WriteInt(int64_t value) {
  TFieldBuffer buffer(*this);
  buffer.Put(static_cast<int16_t>(value));
  SetData(buffer.Data());
}

TWordField::TWordField(TComponent* owner) : TIntegerField(owner) { SetDataType(ftWord); }

int64_t TWordField::ReadInt(bool& isNull) const {
  TFieldBuffer buffer(*this);
  isNull = !GetData(buffer.Data());
  // Unsigned, so values from 32768 up stay positive when widened to 64 bits.
  return isNull ? 0 : buffer.Get<uint16_t>();
}

void TWordField::WriteInt(int64_t value) {
  TFieldBuffer buffer(*this);
  buffer.Put(static_cast<uint16_t>(value));
  SetData(buffer.Data());
}

// Stored like an Integer field, so the inherited four-byte ReadInt and WriteInt serve it; only the
// data type differs.
TAutoIncField::TAutoIncField(TComponent* owner) : TIntegerField(owner) { SetDataType(ftAutoInc); }

TLargeintField::TLargeintField(TComponent* owner) : TIntegerField(owner) { SetDataType(ftLargeint); }

int64_t TLargeintField::ReadInt(bool& isNull) const {
  TFieldBuffer buffer(*this);
  isNull = !GetData(buffer.Data());
  return isNull ? 0 : buffer.Get<int64_t>();
}

void TLargeintField::WriteInt(int64_t value) {
  TFieldBuffer buffer(*this);
  // Stored without a cast, since the value already has the full width of the buffer form.
  buffer.Put(value);
  SetData(buffer.Data());
}

TQlbValue TLargeintField::AsVariant() const {
  bool isNull = false;
  const int64_t value = ReadInt(isNull);
  if (isNull) return {};
  return TQlbValue(value);
}

// ===========================================================================
// Float fields

TFloatField::TFloatField(TComponent* owner) : TNumericField(owner) { SetDataType(ftFloat); }

double TFloatField::AsFloat() const {
  TFieldBuffer buffer(*this);
  // Null reads as 0; AsString and AsVariant fetch the buffer themselves so that they can tell the
  // two apart.
  if (!GetData(buffer.Data())) return 0;
  return buffer.Get<double>();
}

void TFloatField::SetAsFloat(double value) {
  TFieldBuffer buffer(*this);
  buffer.Put(value);
  SetData(buffer.Data());
}

std::string TFloatField::AsString() const {
  TFieldBuffer buffer(*this);
  if (!GetData(buffer.Data())) return {};
  const double value = buffer.Get<double>();
  // Currency takes precedence over Precision. In each case the dot is replaced last, because the
  // formatting functions know nothing of the local separator.
  if (Currency) return LocalFloatText(FloatToShortText(2, value));
  return LocalFloatText(Precision >= 15 ? FloatToCompactText(value) : FloatToShortText(-1, value));
}

void TFloatField::SetAsString(const std::string& value) {
  // Blank text means null, not 0.
  if (TrimmedText(value).empty()) {
    Clear();
    return;
  }
  double number = 0;
  if (!ParseLocalFloat(value, number)) ConvertError(value, "floating point");
  SetAsFloat(number);
}

int32_t TFloatField::AsInteger() const {
  const double value = AsFloat();
  // NaN needs its own test because every comparison with it is false and it would pass the limits.
  // The limits lie half a unit outside the int32_t range: 2147483647.5 still goes on to the
  // conversion, while 2147483648 raises.
  if (!std::isfinite(value) || value < -2147483648.5 || value > 2147483647.5)
    ConvertError(FloatToShortText(-1, value), "integer");
  return FloatToIntClamped(value);
}

void TFloatField::SetAsInteger(int32_t value) { SetAsFloat(value); }

int64_t TFloatField::AsLargeInt() const {
  const double value = AsFloat();
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) ConvertError(FloatToShortText(-1, value), "integer");
  return FloatToInt64Clamped(value);
}

// A double holds whole numbers exactly only up to 2^53, so larger values may change:
// 9007199254740993 is stored as 9007199254740992.
void TFloatField::SetAsLargeInt(int64_t value) { SetAsFloat(static_cast<double>(value)); }

TQlbValue TFloatField::AsVariant() const {
  TFieldBuffer buffer(*this);
  // One fetch answers both whether there is a value and what it is.
  if (!GetData(buffer.Data())) return {};
  return TQlbValue(buffer.Get<double>());
}

void TFloatField::SetAsVariant(const TQlbValue& value) {
  if (value.IsNull())
    Clear();
  else if (value.Kind() == TDataValueKind::String || value.Kind() == TDataValueKind::WideString)
    SetAsString(value.AsString());
  else
    SetAsFloat(value.AsDouble());
}

// ===========================================================================
// Boolean fields

TBooleanField::TBooleanField(TComponent* owner) : TField(owner) { SetDataType(ftBoolean); }

bool TBooleanField::AsBoolean() const {
  TFieldBuffer buffer(*this);
  if (!GetData(buffer.Data())) return false;
  // Any nonzero 16-bit value counts as true, whatever the dataset stored; SetAsBoolean writes
  // exactly 1.
  return buffer.Get<int16_t>() != 0;
}

void TBooleanField::SetAsBoolean(bool value) {
  TFieldBuffer buffer(*this);
  buffer.Put(static_cast<int16_t>(value ? 1 : 0));
  SetData(buffer.Data());
}

std::string TBooleanField::AsString() const {
  // Asked separately because AsBoolean gives false for null.
  if (IsNull()) return {};
  return AsBoolean() ? trueText_ : falseText_;
}

void TBooleanField::SetAsString(const std::string& value) {
  const std::string text = TrimmedText(value);
  if (text.empty()) {
    Clear();
    return;
  }
  // The whole text must match one of the field's two texts; unlike TStringField::AsBoolean, a
  // first letter alone is not enough.
  if (DataSetSameText(text, trueText_))
    SetAsBoolean(true);
  else if (DataSetSameText(text, falseText_))
    SetAsBoolean(false);
  else
    ConvertError(value, "boolean");
}

int32_t TBooleanField::AsInteger() const { return AsBoolean() ? 1 : 0; }
void TBooleanField::SetAsInteger(int32_t value) { SetAsBoolean(value != 0); }

TQlbValue TBooleanField::AsVariant() const {
  if (IsNull()) return {};
  return TQlbValue(AsBoolean());
}

void TBooleanField::SetAsVariant(const TQlbValue& value) {
  if (value.IsNull())
    Clear();
  else if (value.Kind() == TDataValueKind::String || value.Kind() == TDataValueKind::WideString)
    SetAsString(value.AsString());
  else
    SetAsBoolean(value.AsBool());
}

// ===========================================================================
// Date and time fields

TDateTimeField::TDateTimeField(TComponent* owner) : TField(owner) { SetDataType(ftDateTime); }

// The data type selects the buffer form: four-byte integers for ftDate and ftTime, a double stamp
// for the rest. The readers and writers of this class must agree on that choice. Null gives 0, so
// AsVariant and AsString test for null themselves.
TDateTime TDateTimeField::AsDateTime() const {
  TFieldBuffer buffer(*this);
  if (!GetData(buffer.Data())) return 0;
  switch (DataType()) {
    case ftDate: return FieldDateToDateTime(buffer.Get<int32_t>());
    case ftTime: return FieldTimeToDateTime(buffer.Get<int32_t>());
    default: return FieldStampToDateTime(buffer.Get<double>());
  }
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  if (!std::isfinite(value)) ConvertError(FloatToShortText(-1, value), "date and time");
  TFieldBuffer buffer(*this);
  switch (DataType()) {
    case ftDate: {
      const int32_t date = DateTimeToFieldDate(value);
      // The packed form serves as the validity test: a result of 0 or less means the value is no
      // usable date.
      if (FieldDateToPacked(date) <= 0) ConvertError(FloatToShortText(-1, value), "date");
      buffer.Put(date);
      break;
    }
    // Stored without the date test, since only the time of day is kept.
    case ftTime: buffer.Put(DateTimeToFieldTime(value)); break;
    default: {
      // Computed only for the check; what gets stored is the stamp made from the full value.
      const int32_t date = DateTimeToFieldDate(value);
      if (FieldDateToPacked(date) <= 0) ConvertError(FloatToShortText(-1, value), "date and time");
      buffer.Put(DateTimeToFieldStamp(value));
      break;
    }
  }
  // Reached only after the checks, so a refused value leaves the field as it was.
  SetData(buffer.Data());
}

std::string TDateTimeField::AsString() const {
  TFieldBuffer buffer(*this);
  if (!GetData(buffer.Data())) return {};
  // Each type is first broken down into a packed date and milliseconds, so that one formatting
  // call serves all three. The part a type lacks stays 0.
  int32_t packed = 0;
  int32_t ms = 0;
  switch (DataType()) {
    case ftDate: packed = FieldDateToPacked(buffer.Get<int32_t>()); break;
    case ftTime: ms = buffer.Get<int32_t>(); break;
    default: {
      const TQlbTimeStamp stamp = FieldStampToTimeStamp(buffer.Get<double>());
      packed = stamp.Date;
      ms = stamp.Time;
      break;
    }
  }
  // A format set on the field replaces the default text of the type. SetAsString does not consult
  // it, so formatted text need not be readable there.
  if (!DisplayFormat.empty()) return FormatDateTimeText(DisplayFormat, packed, ms);
  switch (DataType()) {
    case ftDate: return PackedDateToText(packed);
    case ftTime: return MsToTimeText(ms, 3);
    default: return TimeStampToText(TQlbTimeStamp{packed, ms}, 3);
  }
}

void TDateTimeField::SetAsString(const std::string& value) {
  const std::string text = TrimmedText(value);
  if (text.empty()) {
    Clear();
    return;
  }
  TFieldBuffer buffer(*this);
  switch (DataType()) {
    case ftDate: {
      int32_t packed = 0;
      // The parser returns 0 on success, but a packed date of 0 or less is refused as well. The
      // message quotes the text as it was given, before trimming.
      if (ParseDateText(text, packed) != 0 || packed <= 0) ConvertError(value, "date");
      buffer.Put(PackedToFieldDate(packed));
      break;
    }
    case ftTime: {
      int32_t ms = 0;
      // Only the parser's result counts here: 0 ms is midnight and therefore valid, unlike a date
      // of 0.
      if (ParseTimeMs(text, ms) != 0) ConvertError(value, "time");
      buffer.Put(ms);
      break;
    }
    default: {
      TQlbTimeStamp stamp;
      // The date part is required: a stamp whose date is 0 or less raises.
      if (ParseDateTimeText(text, stamp) != 0 || stamp.Date <= 0) ConvertError(value, "date and time");
      buffer.Put(TimeStampToFieldStamp(stamp));
      break;
    }
  }
  SetData(buffer.Data());
}

double TDateTimeField::AsFloat() const { return AsDateTime(); }
void TDateTimeField::SetAsFloat(double value) { SetAsDateTime(value); }

TQlbValue TDateTimeField::AsVariant() const {
  if (IsNull()) return {};
  // The value keeps its kind, so a date does not turn into a date with a midnight time.
  switch (DataType()) {
    case ftDate: return TQlbValue::Date(AsDateTime());
    case ftTime: return TQlbValue::Time(AsDateTime());
    default: return TQlbValue::DateTime(AsDateTime());
  }
}

void TDateTimeField::SetAsVariant(const TQlbValue& value) {
  if (value.IsNull())
    Clear();
  else if (value.Kind() == TDataValueKind::String || value.Kind() == TDataValueKind::WideString)
    SetAsString(value.AsString());
  else
    SetAsDateTime(value.AsDateTime());
}

// Setting the type is all that is needed, as the conversions in TDateTimeField branch on it.
TDateField::TDateField(TComponent* owner) : TDateTimeField(owner) { SetDataType(ftDate); }

TTimeField::TTimeField(TComponent* owner) : TDateTimeField(owner) { SetDataType(ftTime); }

// ===========================================================================
// Blob fields

TBlobField::TBlobField(TComponent* owner) : TField(owner) { SetDataType(ftBlob); }

std::vector<uint8_t> TBlobField::AsBytes() const {
  std::vector<uint8_t> bytes;
  // A field without a dataset gives no bytes here, whereas GetData would raise.
  if (DataSet() == nullptr || !DataSet()->Active()) return bytes;
  std::unique_ptr<TvrStream> stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  if (!stream) return bytes;
  const int64_t size = stream->GetSize();
  // ReadBuffer takes a 32-bit count, so a larger size has to be refused before the cast below.
  if (size < 0 || size > std::numeric_limits<int32_t>::max())
    DatabaseErrorFmt("The contents of field '%s' are too large", {DisplayName()});
  bytes.resize(static_cast<size_t>(size));
  // Reads from the start wherever the new stream happens to stand.
  stream->SetPosition(0);
  if (size > 0) stream->ReadBuffer(bytes.data(), static_cast<int32_t>(size));
  return bytes;
}

void TBlobField::SetAsBytes(const std::vector<uint8_t>& value) {
  if (DataSet() == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
  if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    DatabaseErrorFmt("The contents of field '%s' are too large", {DisplayName()});
  std::unique_ptr<TvrStream> stream = DataSet()->CreateBlobStream(this, bmWrite);
  if (!stream) DatabaseErrorFmt("Cannot write the contents of field '%s'", {DisplayName()});
  // Drops the old contents first: writing 4 bytes over 10 would otherwise leave the last 6 behind.
  // An empty value thus results in a stream of size 0.
  stream->SetSize(0);
  if (!value.empty()) stream->WriteBuffer(value.data(), static_cast<int32_t>(value.size()));
}

// The bytes are taken over as they are, zero bytes included, with no code page conversion.
std::string TBlobField::AsString() const {
  const std::vector<uint8_t> bytes = AsBytes();
  return std::string(bytes.begin(), bytes.end());
}

void TBlobField::SetAsString(const std::string& value) { SetAsBytes(std::vector<uint8_t>(value.begin(), value.end())); }

std::u16string TBlobField::AsWideString() const { return AnsiToWide(AsString()); }
void TBlobField::SetAsWideString(const std::u16string& value) { SetAsString(WideToAnsi(value)); }

TQlbValue TBlobField::AsVariant() const {
  if (IsNull()) return {};
  return TQlbValue::Bytes(AsBytes());
}

void TBlobField::SetAsVariant(const TQlbValue& value) {
  // Each kind takes the shortest way to bytes: byte values are stored directly, wide text goes
  // through SetAsWideString, and the rest is turned into text first.
  switch (value.Kind()) {
    case TDataValueKind::Null: Clear(); break;
    case TDataValueKind::Bytes: SetAsBytes(value.AsBytes()); break;
    case TDataValueKind::WideString: SetAsWideString(value.AsWideString()); break;
    default: SetAsString(value.AsString()); break;
  }
}

// The letter case carries the information: mixed case means null, capitals mean there is content.
// The memo classes do the same.
std::string TBlobField::DisplayText() const { return IsNull() ? "(Blob)" : "(BLOB)"; }

void TBlobField::LoadFromStream(TvrStream& stream) {
  // Only what lies between the stream's position and its end is loaded, so the caller must
  // position it first. The data is read completely before the field is written, and a failed read
  // leaves the field unchanged.
  const int64_t size = stream.GetSize() - stream.GetPosition();
  if (size < 0 || size > std::numeric_limits<int32_t>::max())
    DatabaseErrorFmt("The contents of field '%s' are too large", {DisplayName()});
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0) stream.ReadBuffer(bytes.data(), static_cast<int32_t>(size));
  SetAsBytes(bytes);
}

void TBlobField::SaveToStream(TvrStream& stream) const {
  const std::vector<uint8_t> bytes = AsBytes();
  // Written at the stream's current position; empty or null contents write nothing.
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Asks the stream for its size without reading the contents; 0 when the dataset is closed or gives
// no stream.
int64_t TBlobField::BlobSize() const {
  if (DataSet() == nullptr || !DataSet()->Active()) return 0;
  std::unique_ptr<TvrStream> stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  return stream ? stream->GetSize() : 0;
}

TMemoField::TMemoField(TComponent* owner) : TBlobField(owner) { SetDataType(ftMemo); }

std::string TMemoField::DisplayText() const { return IsNull() ? "(Memo)" : "(MEMO)"; }

TWideMemoField::TWideMemoField(TComponent* owner) : TBlobField(owner) { SetDataType(ftWideMemo); }

std::u16string TWideMemoField::AsWideString() const {
  const std::vector<uint8_t> bytes = AsBytes();
  // Two bytes make one unit, low byte first: 41 04 becomes 0x0441. An odd last byte is dropped, so
  // 5 bytes give 2 units.
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(bytes[2 * i] | (static_cast<unsigned>(bytes[2 * i + 1]) << 8));
  return text;
}

void TWideMemoField::SetAsWideString(const std::u16string& value) {
  std::vector<uint8_t> bytes(value.size() * 2);
  for (size_t i = 0; i < value.size(); ++i) {
    // Splitting by hand fixes the order as low byte first on any processor, which is what
    // AsWideString expects.
    bytes[2 * i] = static_cast<uint8_t>(value[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(value[i] >> 8);
  }
  SetAsBytes(bytes);
}

// TBlobField builds wide text from AsString; here it is the other way round, so the wide accessors
// must stay overridden or the two would call each other without end.
std::string TWideMemoField::AsString() const { return WideToAnsi(AsWideString()); }
void TWideMemoField::SetAsString(const std::string& value) { SetAsWideString(AnsiToWide(value)); }

TQlbValue TWideMemoField::AsVariant() const {
  if (IsNull()) return {};
  // Given out as text, where TBlobField would give the raw bytes.
  return TQlbValue(AsWideString());
}

void TWideMemoField::SetAsVariant(const TQlbValue& value) {
  if (value.IsNull())
    Clear();
  else
    SetAsWideString(value.AsWideString());
}

std::string TWideMemoField::DisplayText() const { return IsNull() ? "(WideMemo)" : "(WIDEMEMO)"; }

// ===========================================================================
// The field list

TField* TFields::Fields(int32_t index) const {
  if (index < 0 || index >= Count())
    DatabaseError("List index out of bounds (" + std::to_string(index) + ")", dataSet_);
  return fields_[static_cast<size_t>(index)].get();
}

// Returns the first match; Add refuses a second field of the same name.
TField* TFields::FindField(std::string_view name) const {
  for (const auto& field : fields_)
    if (DataSetSameText(field->FieldName(), name)) return field.get();
  return nullptr;
}

// For names that must exist: it raises where FindField returns nullptr.
TField* TFields::FieldByName(std::string_view name) const {
  TField* field = FindField(name);
  if (field == nullptr) DatabaseErrorFmt("Field '%s' not found", {std::string(name)}, dataSet_);
  return field;
}

TField* TFields::FieldByNumber(int32_t fieldNo) const {
  // Compares the number taken over from the field definition, which is independent of the position
  // in the list that Fields(index) uses.
  for (const auto& field : fields_)
    if (field->FieldNo() == fieldNo) return field.get();
  return nullptr;
}

int32_t TFields::IndexOf(const TField* field) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].get() == field) return static_cast<int32_t>(i);
  return -1;
}

TField* TFields::Add(std::unique_ptr<TField> field) {
  // The checks come before the list changes. If one raises, the field is still owned by the
  // parameter and is destroyed with it.
  if (dataSet_ != nullptr) dataSet_->CheckInactive();
  if (field->FieldName().empty()) DatabaseError("Field name missing", dataSet_);
  if (FindField(field->FieldName()) != nullptr)
    DatabaseErrorFmt("Duplicate field name '%s'", {field->FieldName()}, dataSet_);
  field->dataSet_ = dataSet_;
  fields_.push_back(std::move(field));
  // Sent once the field is in the list, so that listeners already see it.
  if (dataSet_ != nullptr) dataSet_->DataEvent(deFieldListChange, 0);
  // The list owns the field. The pointer survives later additions, because growing the vector
  // moves the holders and not the fields.
  return fields_.back().get();
}

void TFields::Remove(TField* field) {
  if (dataSet_ != nullptr) dataSet_->CheckInactive();
  const int32_t index = IndexOf(field);
  // A field that is not in this list is ignored and no event is sent.
  if (index < 0) return;
  // Out of the list before it goes: its removal notice may walk the list.
  std::unique_ptr<TField> gone = std::move(fields_[static_cast<size_t>(index)]);
  fields_.erase(fields_.begin() + index);
  // Destroyed before the event goes out, so listeners meet neither the list entry nor the field.
  gone.reset();
  if (dataSet_ != nullptr) dataSet_->DataEvent(deFieldListChange, 0);
}

void TFields::Clear() {
  // The whole list is detached first, so whatever a dying field triggers finds an empty list.
  // Fields go from last to first. Unlike Add and Remove this neither checks for a closed dataset
  // nor sends an event.
  std::vector<std::unique_ptr<TField>> gone = std::move(fields_);
  fields_.clear();
  while (!gone.empty()) gone.pop_back();
}

// ===========================================================================
// Field classes of the dataset

TFieldClassFactory TDataSet::GetFieldClass(TFieldType fieldType) const {
  // Virtual, so a descendant can supply its own classes per type. Types that share a class are
  // told apart later by the data type that CreateField writes into the field.
  switch (fieldType) {
    case ftString:
    case ftFixedChar: return &MakeField<TStringField>;
    case ftWideString:
    case ftFixedWideChar: return &MakeField<TWideStringField>;
    case ftSmallint: return &MakeField<TSmallintField>;
    case ftInteger: return &MakeField<TIntegerField>;
    case ftWord: return &MakeField<TWordField>;
    case ftAutoInc: return &MakeField<TAutoIncField>;
    case ftLargeint: return &MakeField<TLargeintField>;
    case ftBoolean: return &MakeField<TBooleanField>;
    case ftFloat:
    case ftCurrency:
    case ftBCD: return &MakeField<TFloatField>;
    case ftDate: return &MakeField<TDateField>;
    case ftTime: return &MakeField<TTimeField>;
    case ftDateTime: return &MakeField<TDateTimeField>;
    case ftBlob:
    case ftGraphic:
    case ftTypedBinary: return &MakeField<TBlobField>;
    case ftMemo:
    case ftFmtMemo: return &MakeField<TMemoField>;
    case ftWideMemo: return &MakeField<TWideMemoField>;
    case ftGuid: return &MakeField<TGuidField>;
    // CreateField turns this into its "unknown type" error.
    default: return nullptr;
  }
}

TField* TFieldDef::CreateField(TComponent* owner) {
  TDataSet* dataSet = FieldDefs() != nullptr ? FieldDefs()->DataSet() : nullptr;
  if (dataSet == nullptr) DatabaseErrorFmt("Field '%s' has no dataset", {Name()});
  const TFieldClassFactory factory = dataSet->GetFieldClass(DataType());
  if (factory == nullptr)
    DatabaseErrorFmt("Field '%s' is of an unknown type (%s)", {Name(), FieldTypeText(DataType())}, dataSet);
  std::unique_ptr<TField> field = factory(owner);
  // The members are written directly rather than through the setters; the field joins its dataset
  // only in Add at the end.
  field->fieldName_ = Name();
  // The class may stand for several types (Currency and BCD are floats).
  field->dataType_ = DataType();
  if (auto* floatField = dynamic_cast<TFloatField*>(field.get()); floatField != nullptr)
    floatField->Currency = DataType() == ftCurrency;
  // Only text types take the size from the definition; other classes keep what their constructor
  // set.
  switch (DataType()) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar: field->size_ = Size(); break;
    default: break;
  }
  field->required_ = Required();
  // Attributes are bit flags: 6, that is faReadonly (2) plus faRequired (4), gives a required,
  // read-only field that is visible because faHiddenCol is not set.
  field->readOnly_ = (Attributes() & faReadonly) != 0;
  field->visible_ = (Attributes() & faHiddenCol) == 0;
  field->fieldNo_ = FieldNo();
  field->fieldKind_ = InternalCalcField() ? fkInternalCalc : fkData;
  // Add raises on an open dataset or an empty or duplicate name, and the new field is then freed.
  // On success the dataset's list owns it and the caller gets a plain pointer.
  return dataSet->Fields().Add(std::move(field));
}

std::string FieldTypeName(TFieldType type) { return FieldTypeText(type); }

}  // namespace qlb::data
