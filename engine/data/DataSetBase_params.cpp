// Parameters of SQL texts: typed values, the parameter list looked up by
// name, and the parser that finds ":name" parameters in an SQL text. The
// query component builds its list from the parser and hands the values to
// the engine's statements.
#include <algorithm>

#include "data/DataSetBase_fields.h"
#include "data/DataSetBase_params.h"

namespace qlb::data {

namespace {

bool IsNameStart(char c) {
  // The cast matters where char is signed: byte 0xC3 would be negative and fail the test. Every
  // byte above 127 counts as a letter, so names may hold non-ASCII text.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) > 127;
}

// Digits and underscores may only follow the first character: "a_1" is a name, "_a" and "1a" are
// not.
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

// ===========================================================================
// Parameter

void TParam::SetValue(const TQlbValue& value) {
  // Only an undeclared type is taken from the value. The typed setters below set dataType_ first,
  // so this switch leaves their choice alone.
  if (dataType_ == ftUnknown) {
    switch (value.Kind()) {
      case TDataValueKind::Int32: dataType_ = ftInteger; break;
      case TDataValueKind::Int64: dataType_ = ftLargeint; break;
      case TDataValueKind::Double: dataType_ = ftFloat; break;
      case TDataValueKind::Bool: dataType_ = ftBoolean; break;
      case TDataValueKind::Date: dataType_ = ftDate; break;
      case TDataValueKind::Time: dataType_ = ftTime; break;
      case TDataValueKind::DateTime: dataType_ = ftDateTime; break;
      case TDataValueKind::String: dataType_ = ftString; break;
      case TDataValueKind::WideString: dataType_ = ftWideString; break;
      case TDataValueKind::Bytes: dataType_ = ftBlob; break;
      // Other kinds leave the type unknown, so a later value can still decide it.
      default: break;
    }
  }
  value_ = value;
  bound_ = true;
}

std::string TParam::AsString() const { return value_.AsString(); }

void TParam::SetAsString(const std::string& value) {
  // Replaces any earlier type, unlike a plain SetValue, which keeps a known one.
  dataType_ = ftString;
  SetValue(TQlbValue(value));
}

std::u16string TParam::AsWideString() const { return value_.AsWideString(); }

void TParam::SetAsWideString(const std::u16string& value) {
  dataType_ = ftWideString;
  SetValue(TQlbValue(value));
}

int32_t TParam::AsInteger() const { return value_.AsInt32(); }

void TParam::SetAsInteger(int32_t value) {
  dataType_ = ftInteger;
  SetValue(TQlbValue(value));
}

void TParam::SetAsSmallInt(int16_t value) {
  dataType_ = ftSmallint;
  // The value is held as a 32-bit integer; only dataType_ records the narrower type.
  SetValue(TQlbValue(static_cast<int32_t>(value)));
}

void TParam::SetAsWord(uint16_t value) {
  dataType_ = ftWord;
  SetValue(TQlbValue(static_cast<int32_t>(value)));
}

int64_t TParam::AsLargeInt() const { return value_.AsInt64(); }

void TParam::SetAsLargeInt(int64_t value) {
  dataType_ = ftLargeint;
  SetValue(TQlbValue(value));
}

double TParam::AsFloat() const { return value_.AsDouble(); }

void TParam::SetAsFloat(double value) {
  dataType_ = ftFloat;
  SetValue(TQlbValue(value));
}

void TParam::SetAsCurrency(double value) {
  // The amount is stored as a double, so only the type tells currency from float.
  dataType_ = ftCurrency;
  SetValue(TQlbValue(value));
}

bool TParam::AsBoolean() const { return value_.AsBool(); }

void TParam::SetAsBoolean(bool value) {
  dataType_ = ftBoolean;
  SetValue(TQlbValue(value));
}

TDateTime TParam::AsDateTime() const { return value_.AsDateTime(); }

void TParam::SetAsDateTime(TDateTime value) {
  dataType_ = ftDateTime;
  SetValue(TQlbValue::DateTime(value));
}

void TParam::SetAsDate(TDateTime value) {
  dataType_ = ftDate;
  SetValue(TQlbValue::Date(value));
}

void TParam::SetAsTime(TDateTime value) {
  dataType_ = ftTime;
  SetValue(TQlbValue::Time(value));
}

void TParam::SetAsMemo(const std::string& value) {
  // Set first, as SetValue would take ftString from the text if the type were still unknown.
  dataType_ = ftMemo;
  SetValue(TQlbValue(value));
}

std::vector<uint8_t> TParam::AsBlob() const {
  if (value_.Kind() == TDataValueKind::Bytes) return value_.AsBytes();
  // A value that is not bytes is given as the characters of its text: the string "abc" yields
  // three bytes, with no terminator.
  const std::string text = value_.AsString();
  return {text.begin(), text.end()};
}

void TParam::SetAsBlob(std::vector<uint8_t> value) {
  dataType_ = ftBlob;
  SetValue(TQlbValue::Bytes(std::move(value)));
}

void TParam::AssignField(const TField& field) {
  dataType_ = field.DataType();
  // SetValue marks the parameter as bound, so the earlier flag is kept and put back: copying a
  // field changes type and value, not whether the parameter counts as bound.
  const bool bound = bound_;
  if (field.IsNull())
    Clear();
  else
    SetValue(field.AsVariant());
  bound_ = bound;
}

void TParam::Assign(const TCollectionItem& source) {
  const auto* param = dynamic_cast<const TParam*>(&source);
  if (param == nullptr) {
    TNamedItem::Assign(source);
    return;
  }
  SetName(param->Name());
  // Copied directly and not through SetValue, which would set bound_ even when the source is
  // unbound.
  dataType_ = param->dataType_;
  paramType_ = param->paramType_;
  bound_ = param->bound_;
  value_ = param->value_;
}

// ===========================================================================
// Parameter list

TParam* TParams::CreateParam(TFieldType dataType, const std::string& name, TParamType paramType) {
  BeginUpdate();
  TParam* param = AddParam();
  param->SetName(name);
  param->SetDataType(dataType);
  param->SetParamType(paramType);
  EndUpdate();
  return param;
}

TParam* TParams::FindParam(std::string_view name) const {
  // The first match wins if a name occurs twice. No match gives nullptr, which ParamByName turns
  // into an error.
  for (int32_t i = 0; i < Count(); ++i)
    if (DataSetSameText(Items(i)->Name(), name)) return Items(i);
  return nullptr;
}

TParam* TParams::ParamByName(std::string_view name) const {
  TParam* param = FindParam(name);
  if (param == nullptr) DatabaseErrorFmt("Parameter '%s' not found", {std::string(name)}, Owner());
  return param;
}

void TParams::AssignValues(const TParams& source) {
  // Pairs parameters by name, not position. Those without a partner keep their values, and an item
  // shared by both lists is not assigned to itself. Assign brings the type and bound flag along
  // with the value.
  for (int32_t i = 0; i < source.Count(); ++i)
    if (TParam* param = FindParam(source.Items(i)->Name()); param != nullptr && param != source.Items(i))
      param->Assign(*source.Items(i));
}

std::string TParams::ParseSQL(const std::string& sql, bool doCreate, bool replaceNames) {
  // Holds each name once, in order of first appearance, while parsed gets a mark for each
  // occurrence: "a = :id or b = :id" gives one name and "a = ? or b = ?".
  std::vector<std::string> names;
  std::string parsed;
  parsed.reserve(sql.size());
  char quote = 0;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    // Quoted text is copied untouched, so a colon in it starts no parameter. A quote left open
    // runs to the end of the text.
    if (quote != 0) {
      // A doubled quote inside a literal closes and reopens it: the same text.
      if (c == quote) quote = 0;
      parsed += c;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      parsed += c;
      ++i;
      continue;
    }
    // Tested before names, or the second colon of "::x" would start a parameter. The pair becomes
    // one colon in the parsed text.
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      parsed += ':';
      i += 2;
      continue;
    }
    // A digit after the colon is no name: "10:30" is a time in the engine's SQL.
    if (c == ':' && i + 1 < sql.size() && IsNameStart(sql[i + 1])) {
      // Ends one past the name: for ":id)" at i = 0 it stops at 3, so the name is "id" and copying
      // resumes at the bracket.
      size_t end = i + 1;
      while (end < sql.size() && IsNameChar(sql[end])) ++end;
      std::string name = sql.substr(i + 1, end - i - 1);
      const bool known = std::any_of(names.begin(), names.end(),
                                     [&name](const std::string& seen) { return DataSetSameText(seen, name); });
      if (!known) names.push_back(std::move(name));
      parsed += '?';
      i = end;
      continue;
    }
    parsed += c;
    ++i;
  }
  if (doCreate) {
    BeginUpdate();
    try {
      Clear();
      // The type is left unknown, so the first value set through SetValue chooses it.
      for (const std::string& name : names) CreateParam(ftUnknown, name, ptUnknown);
    } catch (...) {
      // Closes the update on failure too, or the list would stay in its updating state.
      EndUpdate();
      throw;
    }
    EndUpdate();
  }
  // Without replaceNames the caller gets its own text back, double colons included, though the
  // list may have been rebuilt.
  return replaceNames ? parsed : sql;
}

}  // namespace qlb::data
