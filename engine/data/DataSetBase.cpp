// The dataset base's errors, field-form conversions, values, string list,
// components, connections, collections and definitions. Fields are in
// DataSetBase_fields.cpp, the dataset in DataSetBase_dataset.cpp.
#include "data/DataSetBase_dataset.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"

namespace qlb::data {

namespace {

// Folds only the letters a to z, independent of locale: "id" equals "ID", while bytes outside
// ASCII must match exactly. Field names, index names and list entries are compared through it.
bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}


// Marked as not returning, which lets the conversion switches below end on it without a return
// value.
[[noreturn]] void RaiseValueConvert(std::string_view from, std::string_view to) {
  throw EConvertError("Cannot convert a " + std::string(from) + " value to " + std::string(to));
}

const char* KindName(TDataValueKind kind) {
  switch (kind) {
    case TDataValueKind::Null: return "null";
    case TDataValueKind::Int32: return "integer";
    case TDataValueKind::Int64: return "64-bit integer";
    case TDataValueKind::Double: return "float";
    case TDataValueKind::Bool: return "boolean";
    case TDataValueKind::Date: return "date";
    case TDataValueKind::Time: return "time";
    case TDataValueKind::DateTime: return "date-time";
    case TDataValueKind::String: return "text";
    case TDataValueKind::WideString: return "wide text";
    case TDataValueKind::Bytes: return "bytes";
    case TDataValueKind::Array: return "array";
  }
  return "unknown";
}

}  // namespace

bool DataSetSameText(std::string_view a, std::string_view b) { return SameTextAscii(a, b); }

// ===========================================================================
// Errors

std::string FormatMessageText(std::string_view format, const std::vector<std::string>& args) {
  // Both %s and %d take the next argument, which is already text, and %% gives one percent sign.
  // "Duplicate field name '%s'" with "Id" becomes "Duplicate field name 'Id'".
  std::string result;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      const char k = format[i + 1];
      if (k == '%') {
        result += '%';
        ++i;
        continue;
      }
      if (k == 's' || k == 'd') {
        // A placeholder without an argument adds nothing, so a short list shortens the message
        // instead of failing.
        if (next < args.size()) result += args[next];
        ++next;
        ++i;
        continue;
      }
    }
    // Also reached by a percent sign before any other letter or at the very end; both are kept as
    // written.
    result += c;
  }
  return result;
}

// Leaves by exception on both paths. The index checks in this file count on that: they use the
// index right after the call. A named component goes in front, as in "Orders: Field name missing".
void DatabaseError(const std::string& message, const TComponent* component) {
  if (component != nullptr && !component->Name().empty()) throw EDatabaseError(component->Name() + ": " + message);
  throw EDatabaseError(message);
}

void DatabaseErrorFmt(std::string_view format, const std::vector<std::string>& args, const TComponent* component) {
  DatabaseError(FormatMessageText(format, args), component);
}

// ===========================================================================
// Field-form conversions

int32_t DayNumberToFieldDate(int32_t engineDayNumber) { return DayNumberToStampDate(engineDayNumber); }

int32_t FieldDateToDayNumber(int32_t fieldDate) { return StampDateToDayNumber(fieldDate); }

int32_t PackedToFieldDate(int32_t packedDate) {
  // Packed 0 stands for no date and maps to field date 0, without passing through the day number
  // conversion.
  if (packedDate == 0) return 0;
  return DayNumberToFieldDate(PackedToDayNumber(packedDate));
}

int32_t FieldDateToPacked(int32_t fieldDate) {
  // The counterpart of PackedToFieldDate; negative field dates count as no date as well.
  if (fieldDate <= 0) return 0;
  return DayNumberToPacked(FieldDateToDayNumber(fieldDate));
}

// A field stamp is one number of milliseconds: field date 2 with time 1000 gives 2 * kMsPerDay +
// 1000.
double TimeStampToFieldStamp(const TQlbTimeStamp& stamp) {
  return static_cast<double>(PackedToFieldDate(stamp.Date)) * kMsPerDay + stamp.Time;
}

TQlbTimeStamp FieldStampToTimeStamp(double fieldStamp) {
  TQlbTimeStamp stamp;
  if (!std::isfinite(fieldStamp) || fieldStamp <= 0) return stamp;
  // Rounds before splitting, so that a fraction carries into the day. 3 * kMsPerDay - 0.4 becomes
  // day 3 with time 0; splitting first could leave a time of a full day.
  const auto total = static_cast<int64_t>(std::llround(fieldStamp));
  const auto days = static_cast<int32_t>(total / kMsPerDay);
  stamp.Date = FieldDateToPacked(days);
  stamp.Time = static_cast<int32_t>(total % kMsPerDay);
  return stamp;
}

TDateTime FieldDateToDateTime(int32_t fieldDate) { return static_cast<double>(fieldDate) - kFieldDateOfOrigin; }

int32_t DateTimeToFieldDate(TDateTime value) {
  if (!std::isfinite(value)) return 0;
  // Cuts toward zero, because the whole part of a TDateTime is the day even when negative: -1.25
  // is day -1 with a quarter of a day as its time, not day -2.
  return static_cast<int32_t>(std::trunc(value)) + kFieldDateOfOrigin;
}

TDateTime FieldTimeToDateTime(int32_t ms) { return static_cast<double>(ms) / kMsPerDay; }

int32_t DateTimeToFieldTime(TDateTime value) {
  if (!std::isfinite(value)) return 0;
  // The time is the size of the fraction whatever the sign, so -1.25 and 1.25 both give a quarter
  // of a day.
  const double fraction = std::fabs(value - std::trunc(value));
  const auto ms = static_cast<int64_t>(std::llround(fraction * kMsPerDay));
  // A fraction just under 1 can round up to a full day. It is held at the last millisecond, as
  // DateTimeToFieldDate has already settled the day and would not take a carry.
  return static_cast<int32_t>(std::min<int64_t>(ms, kMsPerDay - 1));
}

TDateTime FieldStampToDateTime(double fieldStamp) {
  // Floor keeps the remaining milliseconds at 0 or above, also for a negative stamp.
  const double days = std::floor(fieldStamp / kMsPerDay);
  const double ms = fieldStamp - days * kMsPerDay;
  const double date = days - kFieldDateOfOrigin;
  // Before the origin the time is subtracted, to match the form DateTimeToFieldDate and
  // DateTimeToFieldTime take apart: day -1 and a quarter day give -1.25, where adding would give
  // -0.75.
  return date < 0 ? date - ms / kMsPerDay : date + ms / kMsPerDay;
}

double DateTimeToFieldStamp(TDateTime value) {
  return static_cast<double>(DateTimeToFieldDate(value)) * kMsPerDay + DateTimeToFieldTime(value);
}

// ===========================================================================
// Values

TQlbValue::TQlbValue(int32_t value) : kind_(TDataValueKind::Int32), int_(value) {}
TQlbValue::TQlbValue(int64_t value) : kind_(TDataValueKind::Int64), int_(value) {}
TQlbValue::TQlbValue(double value) : kind_(TDataValueKind::Double), double_(value) {}
// Kept in int_ like the integers, so that the number conversions and the comparison treat it with
// them.
TQlbValue::TQlbValue(bool value) : kind_(TDataValueKind::Bool), int_(value ? 1 : 0) {}
// Needed for text literals: without this constructor a const char* would turn into bool before
// std::string was considered. The pointer must not be null.
TQlbValue::TQlbValue(const char* value) : kind_(TDataValueKind::String), text_(value) {}
TQlbValue::TQlbValue(std::string value) : kind_(TDataValueKind::String), text_(std::move(value)) {}
TQlbValue::TQlbValue(std::u16string value) : kind_(TDataValueKind::WideString), wide_(std::move(value)) {}
TQlbValue::TQlbValue(std::vector<TQlbValue> items) : kind_(TDataValueKind::Array), items_(std::move(items)) {}

// Keeps the number whole, including any time part; the kind decides how it is shown and named in
// errors. Two dates that give the same text can therefore still compare as different.
TQlbValue TQlbValue::Date(TDateTime value) {
  TQlbValue v;
  v.kind_ = TDataValueKind::Date;
  v.double_ = value;
  return v;
}

TQlbValue TQlbValue::Time(TDateTime value) {
  TQlbValue v;
  v.kind_ = TDataValueKind::Time;
  v.double_ = value;
  return v;
}

TQlbValue TQlbValue::DateTime(TDateTime value) {
  TQlbValue v;
  v.kind_ = TDataValueKind::DateTime;
  v.double_ = value;
  return v;
}

TQlbValue TQlbValue::Bytes(std::vector<uint8_t> bytes) {
  TQlbValue v;
  v.kind_ = TDataValueKind::Bytes;
  v.bytes_ = std::move(bytes);
  return v;
}

int64_t TQlbValue::AsInt64() const {
  switch (kind_) {
    case TDataValueKind::Null: return 0;
    case TDataValueKind::Int32:
    case TDataValueKind::Int64:
    case TDataValueKind::Bool: return int_;
    case TDataValueKind::Double:
    case TDataValueKind::Date:
    case TDataValueKind::Time:
    case TDataValueKind::DateTime:
      // Raises for values that do not fit rather than letting the clamp hide it. The limit 9.2e18
      // lies a little under the 64-bit maximum of about 9.223e18; infinities and NaN are refused
      // as well.
      if (!std::isfinite(double_) || std::fabs(double_) >= 9.2e18) RaiseValueConvert(KindName(kind_), "integer");
      return FloatToInt64Clamped(double_);
    case TDataValueKind::String:
    case TDataValueKind::WideString: {
      int64_t value = 0;
      // There is one parser, and it takes wide text, so 8-bit text is widened first.
      const std::u16string text = kind_ == TDataValueKind::String ? AnsiToWide(text_) : wide_;
      if (WideToInt64(text, value) != 0) throw EConvertError("'" + AsString() + "' is not a valid integer value");
      return value;
    }
    default: RaiseValueConvert(KindName(kind_), "integer");
  }
}

int32_t TQlbValue::AsInt32() const {
  // Goes through AsInt64, so the same kinds and texts are accepted. A value such as 3000000000
  // then raises instead of wrapping to a negative number.
  const int64_t value = AsInt64();
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw EConvertError(std::to_string(value) + " is not a valid 32-bit integer value");
  return static_cast<int32_t>(value);
}

double TQlbValue::AsDouble() const {
  switch (kind_) {
    case TDataValueKind::Null: return 0;
    case TDataValueKind::Int32:
    case TDataValueKind::Int64:
    case TDataValueKind::Bool: return static_cast<double>(int_);
    case TDataValueKind::Double:
    case TDataValueKind::Date:
    case TDataValueKind::Time:
    case TDataValueKind::DateTime: return double_;
    case TDataValueKind::String:
    case TDataValueKind::WideString: {
      std::string text = kind_ == TDataValueKind::String ? text_ : WideToAnsi(wide_);
      const char separator = FormatSettings().DecimalSeparator;
      // Turns the local decimal separator into the point before parsing: with a comma set, "1,5"
      // becomes "1.5". A point already in the text stays, so both forms are read.
      if (separator != '.') std::replace(text.begin(), text.end(), separator, '.');
      double value = 0;
      if (WideToFloat(AnsiToWide(std::string(TrimBlanksAndControls(text))), value) != 0)
        throw EConvertError("'" + AsString() + "' is not a valid floating point value");
      return value;
    }
    default: RaiseValueConvert(KindName(kind_), "float");
  }
}

bool TQlbValue::AsBool() const {
  switch (kind_) {
    case TDataValueKind::Null: return false;
    case TDataValueKind::String:
    case TDataValueKind::WideString: {
      const std::string text = AsString();
      // The words come first, in any case; other text is tried as a number, so "2" is true and "0"
      // is false.
      if (SameTextAscii(text, "True")) return true;
      if (SameTextAscii(text, "False")) return false;
      try {
        return AsDouble() != 0;
      } catch (const EConvertError&) {
        // Replaces the number parser's message, so that the user reads about a boolean value and
        // not a floating point one.
        throw EConvertError("'" + text + "' is not a valid boolean value");
      }
    }
    case TDataValueKind::Bytes:
    case TDataValueKind::Array: RaiseValueConvert(KindName(kind_), "boolean");
    default: return AsDouble() != 0;
  }
}

TDateTime TQlbValue::AsDateTime() const {
  switch (kind_) {
    case TDataValueKind::String:
    case TDataValueKind::WideString: {
      const std::string text = AsString();
      TQlbTimeStamp stamp;
      if (ParseDateTimeText(text, stamp) != 0) throw EConvertError("'" + text + "' is not a valid date and time");
      return QlbTimeStampToDateTime(stamp);
    }
    case TDataValueKind::Bytes:
    case TDataValueKind::Array: RaiseValueConvert(KindName(kind_), "date-time");
    // Numbers count as days in TDateTime form: the integer 2 becomes 2.0. Null becomes 0.
    default: return AsDouble();
  }
}

std::string TQlbValue::AsString() const {
  switch (kind_) {
    case TDataValueKind::Null: return {};
    case TDataValueKind::Int32:
    case TDataValueKind::Int64: return std::to_string(int_);
    case TDataValueKind::Bool: return int_ != 0 ? "True" : "False";
    case TDataValueKind::Double: {
      std::string text = FloatToShortText(-1, double_);
      const char separator = FormatSettings().DecimalSeparator;
      // Mirrors AsDouble: the point is replaced by the local separator, which AsDouble turns back
      // when it reads the text.
      if (separator != '.') std::replace(text.begin(), text.end(), '.', separator);
      return text;
    }
    // Takes the day alone; a time part held in the value does not show up in the text.
    case TDataValueKind::Date: return PackedDateToText(FieldDateToPacked(DateTimeToFieldDate(double_)));
    case TDataValueKind::Time: return MsToTimeText(DateTimeToFieldTime(double_), 3);
    case TDataValueKind::DateTime: return TimeStampToText(DateTimeToQlbTimeStamp(double_), 3);
    case TDataValueKind::String: return text_;
    case TDataValueKind::WideString: return WideToAnsi(wide_);
    // Copies the bytes one to one, zeros included, with no code page conversion.
    case TDataValueKind::Bytes: return std::string(bytes_.begin(), bytes_.end());
    case TDataValueKind::Array: RaiseValueConvert(KindName(kind_), "text");
  }
  return {};
}

std::u16string TQlbValue::AsWideString() const {
  // Returned as it is, since the way through AsString would lose characters the 8-bit code page
  // does not have.
  if (kind_ == TDataValueKind::WideString) return wide_;
  return AnsiToWide(AsString());
}

const std::vector<uint8_t>& TQlbValue::AsBytes() const {
  // Does not convert: text raises here although bytes can be read as text. The reference points
  // into this value and is good only as long as the value lives unchanged.
  if (kind_ != TDataValueKind::Bytes) RaiseValueConvert(KindName(kind_), "bytes");
  return bytes_;
}

int32_t TQlbValue::ArrayCount() const {
  // A value that is no array counts as an array of one, and Item(0) returns the value itself.
  // Loops over ArrayCount and Item therefore work for both.
  return kind_ == TDataValueKind::Array ? static_cast<int32_t>(items_.size()) : 1;
}

const TQlbValue& TQlbValue::Item(int32_t index) const {
  if (kind_ != TDataValueKind::Array) {
    if (index != 0) throw EConvertError("Value index out of range");
    return *this;
  }
  if (index < 0 || index >= static_cast<int32_t>(items_.size())) throw EConvertError("Value index out of range");
  return items_[static_cast<size_t>(index)];
}

bool TQlbValue::operator==(const TQlbValue& other) const {
  // The kind is part of the value: the integer 5 and the 64-bit integer 5 are not equal. Two nulls
  // are equal, unlike in SQL.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case TDataValueKind::Null: return true;
    case TDataValueKind::Int32:
    case TDataValueKind::Int64:
    case TDataValueKind::Bool: return int_ == other.int_;
    case TDataValueKind::Double:
    case TDataValueKind::Date:
    case TDataValueKind::Time:
    case TDataValueKind::DateTime: return double_ == other.double_;
    case TDataValueKind::String: return text_ == other.text_;
    case TDataValueKind::WideString: return wide_ == other.wide_;
    case TDataValueKind::Bytes: return bytes_ == other.bytes_;
    // Compares the items through this same operator, so nested arrays are compared in depth, in
    // order and by kind.
    case TDataValueKind::Array: return items_ == other.items_;
  }
  return false;
}

// ===========================================================================
// String list

const std::string& TStringList::operator[](int32_t index) const {
  if (index < 0 || index >= Count()) DatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)];
}

void TStringList::Set(int32_t index, std::string value) {
  if (index < 0 || index >= Count()) DatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  items_[static_cast<size_t>(index)] = std::move(value);
}

int32_t TStringList::Add(std::string item) {
  items_.push_back(std::move(item));
  return Count() - 1;
}

void TStringList::Insert(int32_t index, std::string item) {
  // The index may equal the count here, which appends; the other methods refuse it.
  if (index < 0 || index > Count()) DatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  items_.insert(items_.begin() + index, std::move(item));
}

void TStringList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) DatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  items_.erase(items_.begin() + index);
}

// Ignores the case of ASCII letters and gives the first match; duplicates are allowed in the list,
// as Add does not look for them.
int32_t TStringList::IndexOf(std::string_view item) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameTextAscii(items_[static_cast<size_t>(i)], item)) return i;
  return -1;
}

std::string TStringList::GetText() const {
  std::string text;
  // The last item gets a line break too. SetText relies on it to tell an empty last item from
  // none: "a" and "" give "a\r\n\r\n", which reads back as two items.
  for (const auto& item : items_) text += item + "\r\n";
  return text;
}

// Replaces the list. Lines may end in CR LF, CR or LF alone, and a break at the very end starts no
// further item: "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a".
void TStringList::SetText(std::string_view text) {
  items_.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    items_.emplace_back(text.substr(start, end - start));
    // CR is tested before LF, so that the pair is taken as one line end and adds no empty item.
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    start = end;
  }
}

std::string TStringList::GetValue(std::string_view name) const {
  for (const auto& item : items_) {
    // The first "=" separates: "a=b=c" has the name "a" and the value "b=c". Items without one are
    // passed over.
    const size_t eq = item.find('=');
    if (eq != std::string::npos && SameTextAscii(std::string_view(item).substr(0, eq), name))
      return item.substr(eq + 1);
  }
  // A missing name and a name with an empty value give the same answer; the caller cannot tell
  // them apart.
  return {};
}

// Changes the first entry with the name, or removes it when the value is empty. A changed entry
// takes on the caller's spelling of the name.
void TStringList::SetValue(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < items_.size(); ++i) {
    const size_t eq = items_[i].find('=');
    if (eq != std::string::npos && SameTextAscii(std::string_view(items_[i]).substr(0, eq), name)) {
      if (value.empty())
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      else
        items_[i] = std::string(name) + "=" + std::string(value);
      // Leaving at once matters after the erase, which has moved the later items down under the
      // running index.
      return;
    }
  }
  if (!value.empty()) items_.push_back(std::string(name) + "=" + std::string(value));
}

// Splits at ";", trims each name and drops empty ones: "Id; Name;;" gives "Id" and "Name". An
// empty text gives an empty list.
std::vector<std::string> SplitFieldNames(std::string_view names) {
  std::vector<std::string> result;
  size_t start = 0;
  // The start passes the end once the last piece is taken. After a trailing ";" it equals the
  // size, and the empty piece found there is dropped.
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    const std::string_view name = TrimBlanksAndControls(names.substr(start, end - start));
    if (!name.empty()) result.emplace_back(name);
    start = end + 1;
  }
  return result;
}

// ===========================================================================
// Components

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  // Enters this component in the owner's list of plain pointers. That alone does not hand over its
  // memory, which is the part of AdoptComponent.
  if (owner_ != nullptr) owner_->InsertComponent(this);
}

// The order counts. The destroying flag goes up first, so that RemoveComponent sends no notices
// while the children go; linked components are told next, while the children still exist; the
// owner is told last. Parts of derived classes are gone by now, so those told should treat the
// pointer as an address and no more.
TComponent::~TComponent() {
  Destroying();
  NotifyRemoval();
  // Last first, as they were made.
  while (!ownedMemory_.empty()) {
    // Taken out of the list before it is destroyed, because the component's destructor calls back
    // into RemoveComponent on its owner.
    std::unique_ptr<TComponent> component = std::move(ownedMemory_.back());
    ownedMemory_.pop_back();
    component.reset();
  }
  // The children left here were made with this owner but have their memory elsewhere. They live
  // on, so their owner is cleared; otherwise their destructors would call an owner that is gone.
  for (TComponent* component : components_) component->owner_ = nullptr;
  components_.clear();
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

void TComponent::SetName(const std::string& name) { name_ = name; }

TComponent* TComponent::Components(int32_t index) const {
  if (index < 0 || index >= ComponentCount()) DatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  return components_[static_cast<size_t>(index)];
}

// Links both sides, so that whichever goes first can take itself out of the other's list. Asking
// twice adds nothing, and a component is not linked to itself.
void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end())
    freeNotifies_.push_back(component);
  if (std::find(component->freeNotifies_.begin(), component->freeNotifies_.end(), this) ==
      component->freeNotifies_.end())
    component->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (component == nullptr) return;
  std::erase(freeNotifies_, component);
  std::erase(component->freeNotifies_, this);
}

void TComponent::BeginLoading() { state_ |= csLoading | csReading; }

void TComponent::EndLoading() {
  // A second call, or one without BeginLoading, does nothing, so Loaded does not run again.
  if ((state_ & csLoading) == 0) return;
  // Cleared before Loaded runs: setters that merely store their value while loading must act when
  // Loaded calls them.
  state_ &= static_cast<TComponentState>(~(csLoading | csReading));
  Loaded();
}

// Destroys the component if its memory is held here. False means it is not, and then nothing has
// happened to it.
bool TComponent::FreeOwned(TComponent* component) {
  for (auto it = ownedMemory_.begin(); it != ownedMemory_.end(); ++it) {
    if (it->get() == component) {
      // Moved out and erased first, destroyed last: the destructor can reach back into this
      // object, and the list must be whole by then.
      std::unique_ptr<TComponent> gone = std::move(*it);
      ownedMemory_.erase(it);
      gone.reset();
      return true;
    }
  }
  return false;
}

void TComponent::Assign(const TComponent& source) {
  // The base can copy nothing and raises; a class that supports assignment has to override this.
  DatabaseErrorFmt("Cannot assign %s to %s", {source.Name(), Name()});
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component != nullptr) std::erase(freeNotifies_, component);
  if (operation != opRemove) return;
  // A copy: a component told may go away and leave the list.
  const std::vector<TComponent*> children = components_;
  // Each child is looked up again before it is told, since an earlier one may have removed it
  // during its own notice. The one being removed is skipped.
  for (TComponent* child : children)
    if (child != component && std::find(components_.begin(), components_.end(), child) != components_.end())
      child->Notification(component, operation);
}

void TComponent::Loaded() {}

void TComponent::Destroying() { state_ |= csDestroying; }

// Takes over the memory and nothing else; the component appears among Components only if it was
// made with this one as its owner.
void TComponent::AdoptComponent(std::unique_ptr<TComponent> component) {
  ownedMemory_.push_back(std::move(component));
}

void TComponent::InsertComponent(TComponent* component) { components_.push_back(component); }

void TComponent::RemoveComponent(TComponent* component) {
  std::erase(components_, component);
  // Passes the removal on to the remaining children. While this component is being destroyed the
  // notice is left out, as the children are going too.
  if (!IsDestroying()) Notification(component, opRemove);
}

// Takes the last entry until none is left instead of iterating, because the notices may change the
// list. The link back is cut before the other side is told, so it keeps no pointer to this
// component.
void TComponent::NotifyRemoval() {
  while (!freeNotifies_.empty()) {
    TComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    std::erase(other->freeNotifies_, this);
    other->Notification(this, opRemove);
  }
}

// ===========================================================================
// Connections

TCustomConnection::TCustomConnection(TComponent* owner) : TComponent(owner) {}

// The data sets are not owned, and none is destroyed here. The free notices still stand, and the
// base destructor uses them to tell the data sets.
TCustomConnection::~TCustomConnection() { dataSets_.clear(); }

void TCustomConnection::SetConnected(bool value) {
  // While loading, the wish is just stored, as other properties may not be set yet; Loaded carries
  // it out.
  if (IsLoading()) {
    streamedConnected_ = value;
    return;
  }
  // Setting the present state again fires no events. If DoConnect or DoDisconnect raises, the
  // After event does not run.
  if (value == GetConnected()) return;
  if (value) {
    if (BeforeConnect) BeforeConnect(this);
    DoConnect();
    if (AfterConnect) AfterConnect(this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(this);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(this);
  }
}

void TCustomConnection::RegisterClient(TDataSet* client) {
  if (client == nullptr) return;
  if (std::find(dataSets_.begin(), dataSets_.end(), client) != dataSets_.end()) return;
  dataSets_.push_back(client);
  // Brings the data set's destruction to Notification below, which takes the pointer out of the
  // list.
  FreeNotification(client);
}

void TCustomConnection::UnRegisterClient(TDataSet* client) {
  if (std::find(dataSets_.begin(), dataSets_.end(), client) == dataSets_.end()) return;
  // The free notices stay: the two may know each other for other reasons.
  std::erase(dataSets_, client);
}

TDataSet* TCustomConnection::DataSets(int32_t index) const {
  if (index < 0 || index >= DataSetCount()) DatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  return dataSets_[static_cast<size_t>(index)];
}

int32_t TCustomConnection::DataSetCount() const { return static_cast<int32_t>(dataSets_.size()); }

void TCustomConnection::Loaded() {
  TComponent::Loaded();
  if (streamedConnected_) {
    // Cleared before connecting, so that a connect that raises is not tried again by a later
    // Loaded.
    streamedConnected_ = false;
    SetConnected(true);
  }
}

void TCustomConnection::Notification(TComponent* component, TOperation operation) {
  // The base comes first and passes the notice to the children; afterwards the data set list drops
  // the pointer. It is compared as an address and not followed.
  TComponent::Notification(component, operation);
  if (operation == opRemove)
    std::erase_if(dataSets_, [component](TDataSet* dataSet) { return static_cast<TComponent*>(dataSet) == component; });
}

// ===========================================================================
// Collections

TCollectionItem::TCollectionItem(TCollection* collection) : collection_(collection) {}

// Searched for on each call, so it follows insertions and deletions, unlike the id. An item
// without a collection gives -1.
int32_t TCollectionItem::Index() const { return collection_ != nullptr ? collection_->IndexOf(this) : -1; }

void TCollectionItem::Assign(const TCollectionItem& source) {
  (void)source;
  DatabaseError("Cannot assign this item");
}

void TCollectionItem::Changed() {
  if (collection_ != nullptr) collection_->Changed(this);
}

TCollectionItem* TCollection::Items(int32_t index) const {
  if (index < 0 || index >= Count()) DatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)].get();
}

TCollectionItem* TCollection::FindItemID(int32_t id) const {
  for (const auto& item : items_)
    if (item->id_ == id) return item.get();
  return nullptr;
}

int32_t TCollection::IndexOf(const TCollectionItem* item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return static_cast<int32_t>(i);
  return -1;
}

TCollectionItem* TCollection::Add() {
  std::unique_ptr<TCollectionItem> item = NewItem();
  item->collection_ = this;
  // Ids count upward and are not given out again by Delete or Clear, so an id kept by a caller
  // does not come to mean another item.
  item->id_ = nextId_++;
  TCollectionItem* result = item.get();
  items_.push_back(std::move(item));
  // Null stands for a change of the list as a whole; a single item is passed when only that one
  // changed.
  Changed(nullptr);
  return result;
}

void TCollection::Delete(int32_t index) {
  if (index < 0 || index >= Count()) DatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  // Destroys the item as well, so pointers to it must not be used afterwards. The items behind it
  // move down by one index.
  items_.erase(items_.begin() + index);
  Changed(nullptr);
}

void TCollection::Clear() {
  if (items_.empty()) return;
  items_.clear();
  Changed(nullptr);
}

void TCollection::EndUpdate() {
  // Calls can be nested; the outermost one reports once, even if nothing was changed in between. A
  // call without a matching BeginUpdate is ignored.
  if (updateCount_ > 0 && --updateCount_ == 0) Changed(nullptr);
}

void TCollection::Assign(const TCollection& source) {
  // Assigning to itself would clear the very items to be copied.
  if (&source == this) return;
  BeginUpdate();
  try {
    Clear();
    // Each copy is a new item with a new id. The item's own Assign raises if the source item is of
    // a kind it cannot take.
    for (const auto& item : source.items_) Add()->Assign(*item);
  } catch (...) {
    // Ends the update on failure too, or the count would stay up and Update would not run again.
    // The items copied so far remain.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::Changed(TCollectionItem* item) {
  // Counts during an update as well, so a comparison of the count shows a change even while Update
  // is held back.
  ++changeCount_;
  if (updateCount_ == 0) Update(item);
}

void TNamedItem::SetName(const std::string& name) {
  // An unchanged name reports nothing, which saves the owner an Update.
  if (name == name_) return;
  name_ = name;
  Changed();
}

void TNamedItem::Assign(const TCollectionItem& source) {
  const auto* named = dynamic_cast<const TNamedItem*>(&source);
  if (named == nullptr) {
    // The base raises for an item without a name.
    TCollectionItem::Assign(source);
    return;
  }
  SetName(named->Name());
}

TDefCollection::TDefCollection(TDataSet* dataSet, TComponent* owner) : TCollection(owner), dataSet_(dataSet) {}

// Gives null for an unknown name, where TFieldDefs and TIndexDefs have a Find of their own that
// raises. The cast relies on NewItem making named items.
TNamedItem* TDefCollection::Find(std::string_view name) const {
  const int32_t index = IndexOf(name);
  return index < 0 ? nullptr : static_cast<TNamedItem*>(Items(index));
}

int32_t TDefCollection::IndexOf(std::string_view name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameTextAscii(static_cast<TNamedItem*>(Items(i))->Name(), name)) return i;
  return -1;
}

// ===========================================================================
// Field definitions

TFieldDef::TFieldDef(TCollection* collection) : TNamedItem(collection) {}

void TFieldDef::SetDataType(TFieldType value) {
  // Unlike SetName, this and the setters below report a change even if the value is the same.
  dataType_ = value;
  Changed();
}

void TFieldDef::SetSize(int32_t value) {
  size_ = value;
  Changed();
}

void TFieldDef::SetPrecision(int32_t value) {
  precision_ = value;
  Changed();
}

void TFieldDef::SetRequired(bool value) {
  // Required has no member of its own; it is one bit in attributes_, so SetAttributes can change
  // it as well.
  if (value)
    attributes_ |= faRequired;
  else
    attributes_ &= static_cast<TFieldAttributes>(~faRequired);
  Changed();
}

void TFieldDef::SetAttributes(TFieldAttributes value) {
  attributes_ = value;
  Changed();
}

// A number that has been set wins; otherwise the position counts from 1, so the third definition
// gives 3. Without a collection it is -1 + 1 = 0.
int32_t TFieldDef::FieldNo() const { return fieldNo_ > 0 ? fieldNo_ : Index() + 1; }

void TFieldDef::SetInternalCalcField(bool value) {
  internalCalcField_ = value;
  Changed();
}

// The cast holds because TFieldDefs::NewItem makes these items with itself as the collection; a
// definition must not be put into another kind.
TFieldDefs* TFieldDef::FieldDefs() const { return static_cast<TFieldDefs*>(Collection()); }

void TFieldDef::Assign(const TCollectionItem& source) {
  const auto* def = dynamic_cast<const TFieldDef*>(&source);
  if (def == nullptr) {
    TNamedItem::Assign(source);
    return;
  }
  // Members are written directly, so the update bracket reports them, together with the name, as
  // one change. The field number is not copied.
  if (Collection() != nullptr) Collection()->BeginUpdate();
  SetName(def->Name());
  dataType_ = def->dataType_;
  size_ = def->size_;
  precision_ = def->precision_;
  attributes_ = def->attributes_;
  internalCalcField_ = def->internalCalcField_;
  if (Collection() != nullptr) Collection()->EndUpdate();
}

TFieldDefs::TFieldDefs(TDataSet* dataSet) : TDefCollection(dataSet, dataSet) {}

TFieldDef* TFieldDefs::Items(int32_t index) const { return static_cast<TFieldDef*>(TCollection::Items(index)); }

TFieldDef* TFieldDefs::AddFieldDef() { return static_cast<TFieldDef*>(TCollection::Add()); }

TFieldDef* TFieldDefs::Add(const std::string& name, TFieldType dataType, int32_t size, bool required) {
  // Both checks run before anything is added, so a refused name leaves the list as it was. "ID"
  // counts as a duplicate of "Id".
  if (name.empty()) DatabaseError("Field name missing", DataSet());
  if (IndexOf(std::string_view(name)) >= 0) DatabaseErrorFmt("Duplicate field name '%s'", {name}, DataSet());
  // Without the bracket, Update would run as soon as the item is added, with a definition that has
  // no name or type yet.
  BeginUpdate();
  TFieldDef* def = AddFieldDef();
  def->SetName(name);
  def->SetDataType(dataType);
  def->SetSize(size);
  def->SetRequired(required);
  EndUpdate();
  return def;
}

TFieldDef* TFieldDefs::Find(std::string_view name) const {
  const int32_t index = IndexOf(name);
  if (index < 0) DatabaseErrorFmt("Field '%s' not found", {std::string(name)}, DataSet());
  return Items(index);
}

// Called by TCollection::Add. The type made here is what the casts in Items and AddFieldDef depend
// on.
std::unique_ptr<TCollectionItem> TFieldDefs::NewItem() { return std::make_unique<TFieldDef>(this); }

// ===========================================================================
// Index definitions and check constraints

void TIndexDef::Assign(const TCollectionItem& source) {
  const auto* def = dynamic_cast<const TIndexDef*>(&source);
  if (def == nullptr) {
    TNamedItem::Assign(source);
    return;
  }
  SetName(def->Name());
  Fields = def->Fields;
  Expression = def->Expression;
  DescFields = def->DescFields;
  CaseInsFields = def->CaseInsFields;
  Source = def->Source;
  Options = def->Options;
  // The members above are plain data and report nothing themselves, so the change is announced
  // once they are all copied.
  Changed();
}

TIndexDefs::TIndexDefs(TDataSet* dataSet) : TDefCollection(dataSet, dataSet) {}

TIndexDef* TIndexDefs::Items(int32_t index) const { return static_cast<TIndexDef*>(TCollection::Items(index)); }

TIndexDef* TIndexDefs::AddIndexDef() { return static_cast<TIndexDef*>(TCollection::Add()); }

TIndexDef* TIndexDefs::Add(const std::string& name, const std::string& fields, TIndexOptions options) {
  BeginUpdate();
  TIndexDef* def = AddIndexDef();
  def->SetName(name);
  // The options decide where the text goes: an expression index has no field list, and
  // FindIndexForFields passes it over.
  if ((options & ixExpression) != 0)
    def->Expression = fields;
  else
    def->Fields = fields;
  def->Options = options;
  EndUpdate();
  return def;
}

TIndexDef* TIndexDefs::Find(std::string_view name) const {
  const int32_t index = IndexOf(name);
  if (index < 0) DatabaseErrorFmt("Index '%s' not found", {std::string(name)}, DataSet());
  return Items(index);
}

// Finds the first index whose leading fields are the wanted ones in the same order. For "Id" an
// index on "Id;Name" fits; for "Name" it does not. Case is ignored, and an empty list finds
// nothing.
TIndexDef* TIndexDefs::FindIndexForFields(std::string_view fields) const {
  const std::vector<std::string> wanted = SplitFieldNames(fields);
  if (wanted.empty()) return nullptr;
  for (int32_t i = 0; i < Count(); ++i) {
    TIndexDef* def = Items(i);
    if ((def->Options & ixExpression) != 0) continue;
    const std::vector<std::string> have = SplitFieldNames(def->Fields);
    // Too few fields cannot cover the wanted ones; the test also keeps have[k] below within
    // bounds.
    if (have.size() < wanted.size()) continue;
    bool same = true;
    for (size_t k = 0; k < wanted.size() && same; ++k) same = SameTextAscii(have[k], wanted[k]);
    if (same) return def;
  }
  return nullptr;
}

std::unique_ptr<TCollectionItem> TIndexDefs::NewItem() { return std::make_unique<TIndexDef>(this); }

void TCheckConstraint::Assign(const TCollectionItem& source) {
  const auto* check = dynamic_cast<const TCheckConstraint*>(&source);
  // Takes only another check constraint; for anything else the base raises.
  if (check == nullptr) {
    TCollectionItem::Assign(source);
    return;
  }
  CustomConstraint = check->CustomConstraint;
  ErrorMessage = check->ErrorMessage;
  ImportedConstraint = check->ImportedConstraint;
  FromDictionary = check->FromDictionary;
  Changed();
}

std::string TCheckConstraint::DisplayName() const {
  // The user's own constraint goes before the imported one; with neither set the text is empty.
  return !CustomConstraint.empty() ? CustomConstraint : ImportedConstraint;
}

TCheckConstraint* TCheckConstraints::Items(int32_t index) const {
  return static_cast<TCheckConstraint*>(TCollection::Items(index));
}

TCheckConstraint* TCheckConstraints::Add() { return static_cast<TCheckConstraint*>(TCollection::Add()); }

// Gives TCollection::Add the item type that the casts in Items and Add above expect.
std::unique_ptr<TCollectionItem> TCheckConstraints::NewItem() { return std::make_unique<TCheckConstraint>(this); }

}  // namespace qlb::data
