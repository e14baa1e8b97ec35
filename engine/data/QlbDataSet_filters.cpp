// The dataset's filters and searches: the filter text goes to the engine
// cursor as an SQL condition, OnFilterRecord judges record by record on top
// of it, FindFirst and its kin walk the filter's records even while Filtered
// is off, and Locate and Lookup let the engine search with a condition of its
// own language built from key fields and values.
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "data/QlbDataSet.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"

namespace qlb::data {

namespace {

// Engine filter flags: the action (collect the matches into the marks,
// remove them, go to the first), ignore letter case, a trailing "*" matches
// any rest.
constexpr uint16_t kCollectMatches = 1;
constexpr uint16_t kRemoveMatches = 3;
constexpr uint16_t kGotoFirstMatch = 4;
constexpr uint16_t kGotoFirstMatchLocate = 5;
constexpr uint16_t kIgnoreCase = 16;
constexpr uint16_t kPartialCompare = 32;
// A condition every record meets.
constexpr std::u16string_view kEveryRecord = u"True";

// A text in the condition language: every quote doubled, so that no value
// can end the literal and add code of its own.
std::u16string QuotedLiteral(std::u16string_view text) {
  std::u16string literal;
  literal.reserve(text.size() + 2);
  literal += u'\'';
  for (const char16_t c : text) {
    literal += c;
    if (c == u'\'') literal += u'\'';
  }
  literal += u'\'';
  return literal;
}

// Fixed point with 15 decimals and always a point: the condition language
// does not follow the decimal separator setting.
std::u16string FloatLiteral(double value) {
  char text[400];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 15);
  if (error != std::errc()) throw EConvertError("Invalid floating point value");
  return AnsiToWide(std::string(text, end));
}

std::u16string Digits(int value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", width, value);
  return AnsiToWide(text);
}

// dd.mm.yyyy
std::u16string DateLiteral(int32_t packedDate) {
  int year = 0, month = 0, day = 0;
  DecodePackedDate(packedDate, year, month, day);
  return Digits(day, 2) + u"." + Digits(month, 2) + u"." + Digits(year, 4);
}

// hh:nn:ss.zzz
std::u16string TimeLiteral(int32_t ms) {
  int hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
  DecodeMsOfDay(ms, hours, minutes, seconds, milliseconds);
  return Digits(hours, 2) + u":" + Digits(minutes, 2) + u":" + Digits(seconds, 2) + u"." + Digits(milliseconds, 3);
}

std::u16string DateTimeLiteral(TDateTime value) {
  const TQlbTimeStamp stamp = DateTimeToQlbTimeStamp(value);
  return DateLiteral(stamp.Date) + u"_" + TimeLiteral(stamp.Time);
}

std::u16string BooleanLiteral(bool value) { return value ? u"True" : u"False"; }

// A time cut to the units of the column's precision.
std::u16string TimeLiteralOfPrecision(TDateTime value, int32_t precision) {
  std::u16string literal = TimeLiteral(DateTimeToFieldTime(value));
  size_t length = literal.size();
  switch (precision) {
    case 1: length = 2; break;
    case 2: length = 5; break;
    case 3: length = 8; break;
    default: break;
  }
  return literal.substr(0, length);
}

bool IsTextValue(const TQlbValue& value) {
  switch (value.Kind()) {
    case TDataValueKind::String:
    case TDataValueKind::WideString:
    case TDataValueKind::Bytes:
    case TDataValueKind::Array: return true;
    default: return false;
  }
}

// The literal of a value by its own kind, for the columns whose literal
// does not follow from their type (Enum, Link, Memo and the like).
std::u16string LiteralOfValue(const TQlbValue& value) {
  switch (value.Kind()) {
    case TDataValueKind::Int32:
    case TDataValueKind::Int64: return AnsiToWide(std::to_string(value.AsInt64()));
    case TDataValueKind::Double: return FloatLiteral(value.AsDouble());
    case TDataValueKind::Bool: return BooleanLiteral(value.AsBool());
    case TDataValueKind::Date: return DateLiteral(DateTimeToQlbTimeStamp(value.AsDateTime()).Date);
    case TDataValueKind::Time: return TimeLiteral(DateTimeToFieldTime(value.AsDateTime()));
    case TDataValueKind::DateTime: return DateTimeLiteral(value.AsDateTime());
    default: return QuotedLiteral(value.AsWideString());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Applying and switching the filter

uint16_t TQlbDataSet::FilterFlags(TFilterOptions options) const {
  uint16_t flags = kCollectMatches;
  if ((options & foCaseInsensitive) != 0) flags |= kIgnoreCase;
  if ((options & foNoPartialCompare) == 0) flags |= kPartialCompare;
  return flags;
}

void TQlbDataSet::ApplyFilter(const std::u16string& filterText, const std::u16string& wordFilter,
                              TFilterOptions options) {
  if (Filtered() && (!filterTextW_.empty() || !wordFilter_.empty())) QlbEng::ActivateFilter(cursorHandle_, false);
  const TQlbResult result = filterText.empty() ? 0 : QlbEng::SetFilter(cursorHandle_, filterText, FilterFlags(options));
  // A refused text leaves the cursor's filter off: its condition and marks
  // may be the old text's, and nothing is installed until a text is accepted.
  if (result < 0) {
    filterInstalled_ = false;
    RaiseError("Setting filter", result);
  }
  if (Filtered() && (!filterText.empty() || !wordFilter.empty())) QlbEng::ActivateFilter(cursorHandle_, true);
  filterInstalled_ = true;
}

void TQlbDataSet::InstallFilter() {
  if (!filterInstalled_) ApplyFilter(filterTextW_, wordFilter_, FilterOptions());
}

void TQlbDataSet::SetFilterText(const std::string& value) { SetFilterTextW(AnsiToWide(value)); }

void TQlbDataSet::SetFilterTextW(const std::u16string& text) {
  if (Active()) {
    CheckBrowseMode();
    if (text != filterTextW_) {
      if (Filtered()) {
        ApplyFilter(text, wordFilter_, FilterOptions());
      } else {
        filterInstalled_ = false;
      }
    }
  }
  filterTextW_ = text;
  TDataSet::SetFilterText(WideToAnsi(text));
  if (Active() && Filtered()) First();
}

void TQlbDataSet::SetWordFilter(const std::u16string& text) {
  if (Active()) {
    CheckBrowseMode();
    if (text != wordFilter_) {
      if (Filtered()) {
        ApplyFilter(filterTextW_, text, FilterOptions());
      } else {
        filterInstalled_ = false;
      }
    }
  }
  wordFilter_ = text;
  if (Active() && Filtered()) First();
}

void TQlbDataSet::SetFiltered(bool value) {
  if (!Active()) {
    TDataSet::SetFiltered(value);
    return;
  }
  CheckBrowseMode();
  if (value != Filtered()) {
    const bool anyFilter = !filterTextW_.empty() || !wordFilter_.empty();
    if (value) {
      InstallFilter();
      if (anyFilter) QlbEng::ActivateFilter(cursorHandle_, true);
    } else if (anyFilter) {
      QlbEng::ActivateFilter(cursorHandle_, false);
    }
  }
  TDataSet::SetFiltered(value);
  First();
}

void TQlbDataSet::SetFilterOptions(TFilterOptions value) {
  if (Active()) {
    CheckBrowseMode();
    if (value != FilterOptions()) {
      if (Filtered()) {
        ApplyFilter(filterTextW_, wordFilter_, value);
      } else {
        filterInstalled_ = false;
      }
    }
  }
  TDataSet::SetFilterOptions(value);
  if (Active() && Filtered()) First();
}

void TQlbDataSet::SetOnFilterRecord(TFilterRecordEvent value) {
  if (!Active()) {
    TDataSet::SetOnFilterRecord(std::move(value));
    return;
  }
  CheckBrowseMode();
  TDataSet::SetOnFilterRecord(std::move(value));
  if (Filtered()) First();
}

// ---------------------------------------------------------------------------
// Walking and finding

bool TQlbDataSet::AcceptsCurrentRecord() {
  TRecordBuffer buffer = TempBuffer();
  FillBuffer(buffer);
  return JudgeRecord(buffer);
}

bool TQlbDataSet::JudgeRecord(TRecordBuffer buffer) {
  bool accept = true;
  const TDataSetState saved = SetTempState(dsFilter);
  filterBuffer_ = buffer;
  try {
    OnFilterRecord()(*this, accept);
  } catch (...) {
    filterBuffer_ = nullptr;
    RestoreState(saved);
    throw;
  }
  filterBuffer_ = nullptr;
  RestoreState(saved);
  return accept;
}

int32_t TQlbDataSet::Walk(int32_t direction, bool restart, bool marks) {
  for (;;) {
    TQlbResult result = 0;
    if (marks) {
      result = QlbEng::GotoMarked(cursorHandle_, direction, restart);
    } else if (restart) {
      result = direction > 0 ? QlbEng::GotoFirst(cursorHandle_) : QlbEng::GotoLast(cursorHandle_);
    } else {
      result = QlbEng::Skip(cursorHandle_, direction);
    }
    restart = false;
    if (result < 0 || !OnFilterRecord() || AcceptsCurrentRecord()) return result;
  }
}

bool TQlbDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  UpdateCursorPos();
  InstallFilter();
  const bool marks = !filterTextW_.empty() || !wordFilter_.empty();
  bool found = false;
  if (Filtered()) {
    if (restart) {
      if (goForward) {
        InternalFirst();
      } else {
        InternalLast();
      }
    }
    found = GetRecord(TempBuffer(), goForward ? gmNext : gmPrior, true) == grOK;
  } else {
    found = Walk(goForward ? 1 : -1, restart, marks) >= 0;
    if (!found) navigationState_ = goForward ? nsAfterLast : nsBeforeFirst;
  }
  if (found) {
    navigationState_ = nsPositioned;
    Resync(rmExact | rmCenter);
    SetFound(true);
  } else if (!IsEmpty()) {
    CursorPosChanged();
    UpdateCursorPos();
    // A walk that failed without moving leaves the cursor where it was,
    // and the return does not touch the state: it is back on the record.
    if (QlbEng::GetRecordId(cursorHandle_) == BufferBookmark(ActiveBuffer())) navigationState_ = nsPositioned;
  }
  DoAfterScroll();
  return found;
}

// ---------------------------------------------------------------------------
// Searching by key

std::u16string TQlbDataSet::LiteralOf(const TQlbValue& value, TQlbFieldDef& fieldDef) {
  switch (fieldDef.DataTypeQlb()) {
    case dtString:
    case dtWideString:
    case dtGuid: return QuotedLiteral(value.AsWideString());
    case dtFloat: return FloatLiteral(value.AsDouble());
    case dtBoolean: return BooleanLiteral(value.AsBool());
    case dtDate: return DateLiteral(DateTimeToQlbTimeStamp(value.AsDateTime()).Date);
    case dtTime: return TimeLiteralOfPrecision(value.AsDateTime(), fieldDef.Precision());
    case dtDateTime: return DateTimeLiteral(value.AsDateTime());
    case dtInteger:
    case dtSmallInt:
    case dtByte:
    case dtAutoInc:
    case dtLargeInt:
      // A number column compares with numbers only: a text is read as one
      // (or refused), never written into the condition.
      if (IsTextValue(value)) return AnsiToWide(std::to_string(value.AsInt64()));
      return LiteralOfValue(value);
    case dtEnum:
      // The condition compares an Enum column with its ordinals, never with
      // a text; a text that names no value stays text, which the engine
      // refuses.
      if (IsTextValue(value)) {
        const TQlbResult ordinal = QlbEng::GetEnumOrdinal(cursorHandle_, fieldDef.ColumnNo, value.AsString());
        if (ordinal > 0) return AnsiToWide(std::to_string(ordinal));
      }
      return LiteralOfValue(value);
    default: return LiteralOfValue(value);
  }
}

std::u16string TQlbDataSet::KeyCondition(const std::string& keyFields, const TQlbValue& keyValues,
                                         TLocateOptions options) {
  const std::vector<std::string> names = SplitFieldNames(keyFields);
  std::u16string condition;
  for (size_t i = 0; i < names.size(); ++i) {
    TField* field = FieldByName(names[i]);
    const TQlbValue& value = keyValues.IsArray() ? keyValues.Item(static_cast<int32_t>(i)) : keyValues;
    if (!condition.empty()) condition += u" and ";
    const std::u16string name = AnsiToWide(field->FieldName());
    if (value.IsNull()) {
      condition += u"not $" + name;
      continue;
    }
    condition += u"$" + name + u"=";
    TQlbFieldDef* fieldDef = FieldDefsQlb().ByFieldNo(field->FieldNo());
    if (fieldDef == nullptr) {
      // A calculated field is no column of the table; the engine refuses it.
      condition += LiteralOfValue(value);
      continue;
    }
    const TQlbDataType type = fieldDef->DataTypeQlb();
    if ((options & loPartialKey) != 0 && (type == dtString || type == dtWideString)) {
      condition += LiteralOf(TQlbValue(value.AsWideString() + u"*"), *fieldDef);
    } else {
      condition += LiteralOf(value, *fieldDef);
    }
  }
  return condition;
}

namespace {

bool BeyondLatin1(std::u16string_view text) {
  return std::any_of(text.begin(), text.end(), [](char16_t c) { return c > 0xFF; });
}

}  // namespace

bool TQlbDataSet::HoldsFoldedKeys(TRecordBuffer buffer, const std::vector<TFoldedKey>& keys, bool partial) {
  bool holds = true;
  const TDataSetState saved = SetTempState(dsFilter);
  filterBuffer_ = buffer;
  try {
    for (const TFoldedKey& key : keys) {
      const std::u16string value = WideLower(key.Field->AsWideString());
      holds = partial ? value.starts_with(key.Text) : value == key.Text;
      if (!holds) break;
    }
  } catch (...) {
    filterBuffer_ = nullptr;
    RestoreState(saved);
    throw;
  }
  filterBuffer_ = nullptr;
  RestoreState(saved);
  return holds;
}

bool TQlbDataSet::SearchByKey(const std::string& keyFields, const TQlbValue& keyValues, TLocateOptions options,
                              bool positioning) {
  CheckBrowseMode();
  CursorPosChanged();
  // Without regard to case, a wide key with letters beyond Latin-1 is
  // matched here, among the records the other keys select.
  std::vector<TFoldedKey> folded;
  std::string engineFields;
  std::vector<TQlbValue> engineValues;
  if ((options & loCaseInsensitive) != 0) {
    const std::vector<std::string> names = SplitFieldNames(keyFields);
    for (size_t i = 0; i < names.size(); ++i) {
      TField* field = FieldByName(names[i]);
      const TQlbValue& value = keyValues.IsArray() ? keyValues.Item(static_cast<int32_t>(i)) : keyValues;
      TQlbFieldDef* fieldDef = FieldDefsQlb().ByFieldNo(field->FieldNo());
      if (fieldDef != nullptr && fieldDef->DataTypeQlb() == dtWideString && !value.IsNull() &&
          BeyondLatin1(value.AsWideString())) {
        folded.push_back({field, WideLower(value.AsWideString())});
        continue;
      }
      engineFields += (engineFields.empty() ? "" : ";") + names[i];
      engineValues.push_back(value);
    }
  }
  if (!folded.empty()) {
    const std::u16string condition =
        engineValues.empty() ? std::u16string(kEveryRecord)
                             : KeyCondition(engineFields, TQlbValue(std::move(engineValues)), options);
    uint16_t flags = kCollectMatches | kIgnoreCase;
    if ((options & loPartialKey) != 0) flags |= kPartialCompare;
    TQlbResult result = QlbEng::Locate(cursorHandle_, kEveryRecord, kRemoveMatches, nullptr);
    if (result >= 0) result = QlbEng::Locate(cursorHandle_, condition, flags, nullptr);
    if (result < 0) RaiseQuillbaseErrorFmt(SessionHandle(), "Locating in dataset %s", {Name()}, result);
    const bool judged = Filtered() && OnFilterRecord();
    const bool partial = (options & loPartialKey) != 0;
    bool found = false;
    int32_t step = QlbEng::GotoMarked(cursorHandle_, 1, true);
    while (step >= 0) {
      TRecordBuffer buffer = TempBuffer();
      FillBuffer(buffer);
      found = HoldsFoldedKeys(buffer, folded, partial) && (!judged || JudgeRecord(buffer));
      if (found) break;
      step = QlbEng::GotoMarked(cursorHandle_, 1, false);
    }
    if (found && positioning) navigationState_ = nsPositioned;
    return found;
  }
  const std::u16string condition = KeyCondition(keyFields, keyValues, options);
  const bool judged = Filtered() && OnFilterRecord();
  uint16_t flags = judged ? kCollectMatches : positioning ? kGotoFirstMatchLocate : kGotoFirstMatch;
  if ((options & loCaseInsensitive) != 0) flags |= kIgnoreCase;
  if ((options & loPartialKey) != 0) flags |= kPartialCompare;
  if (judged) {
    // The matches are walked through the marks, which may still hold an
    // earlier search's matches or a former filter text's records: they
    // start empty.
    const TQlbResult cleared = QlbEng::Locate(cursorHandle_, kEveryRecord, kRemoveMatches, nullptr);
    if (cleared < 0) RaiseQuillbaseErrorFmt(SessionHandle(), "Locating in dataset %s", {Name()}, cleared);
  }
  const TQlbResult result = QlbEng::Locate(cursorHandle_, condition, flags, nullptr);
  if (result < 0) RaiseQuillbaseErrorFmt(SessionHandle(), "Locating in dataset %s", {Name()}, result);
  bool found = result > 0;
  if (found && judged) found = Walk(1, true, true) >= 0;
  if (found && positioning) navigationState_ = nsPositioned;
  return found;
}

bool TQlbDataSet::Locate(const std::string& keyFields, const TQlbValue& keyValues, TLocateOptions options) {
  DoBeforeScroll();
  const bool found = SearchByKey(keyFields, keyValues, options, true);
  if (found) {
    Resync(rmExact | rmCenter);
    DoAfterScroll();
  }
  return found;
}

TQlbValue TQlbDataSet::Lookup(const std::string& keyFields, const TQlbValue& keyValues,
                              const std::string& resultFields) {
  TQlbValue result;
  if (!SearchByKey(keyFields, keyValues, 0, false)) return result;
  const TDataSetState saved = SetTempState(dsCalcFields);
  try {
    TRecordBuffer buffer = TempBuffer();
    FillBuffer(buffer);
    CalculateFields(buffer);
    result = FieldValues(resultFields);
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
  return result;
}

}  // namespace qlb::data
