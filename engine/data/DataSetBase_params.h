// Parameters of a statement or a stored procedure, and the scan of an SQL
// text for ":name" parameters.
#pragma once

#include "data/DataSetBase_component.h"
#include "data/DataSetBase_defs.h"

namespace qlb::data {

// ----- parameters -----

enum TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParams;

// One named parameter of an SQL text. Setting a value binds it; the typed
// setters also set its DataType, a plain value only an unknown one.
class TParam : public TNamedItem {
 public:
  explicit TParam(TCollection* collection) : TNamedItem(collection) {}

  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType value) { dataType_ = value; }
  TParamType ParamType() const { return paramType_; }
  void SetParamType(TParamType value) { paramType_ = value; }
  // Given a value by the program (a master does not fill bound parameters).
  bool Bound() const { return bound_; }
  void SetBound(bool value) { bound_ = value; }
  const TQlbValue& Value() const { return value_; }
  void SetValue(const TQlbValue& value);
  bool IsNull() const { return value_.IsNull(); }
  // Null; the data type and the binding stay.
  void Clear() { value_ = TQlbValue(); }

  // Null reads as 0, False, the empty text; a value without such a form
  // raises EConvertError.
  std::string AsString() const;
  void SetAsString(const std::string& value);
  std::u16string AsWideString() const;
  void SetAsWideString(const std::u16string& value);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t value);
  void SetAsSmallInt(int16_t value);
  void SetAsWord(uint16_t value);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t value);
  double AsFloat() const;
  void SetAsFloat(double value);
  double AsCurrency() const { return AsFloat(); }
  void SetAsCurrency(double value);
  bool AsBoolean() const;
  void SetAsBoolean(bool value);
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime value);
  void SetAsDate(TDateTime value);
  void SetAsTime(TDateTime value);
  void SetAsMemo(const std::string& value);
  // Bytes as they are; a text gives its bytes.
  std::vector<uint8_t> AsBlob() const;
  void SetAsBlob(std::vector<uint8_t> value);

  // The field's data type and value (null clears); the binding stays.
  void AssignField(const TField& field);
  // Name, data type, parameter type, value and binding of another parameter.
  void Assign(const TCollectionItem& source) override;

 private:
  TFieldType dataType_ = ftUnknown;
  TParamType paramType_ = ptUnknown;
  bool bound_ = false;
  TQlbValue value_;
};

// The parameters of a component, looked up by name ignoring ASCII case.
class TParams : public TCollection {
 public:
  explicit TParams(TComponent* owner = nullptr) : TCollection(owner) {}

  TParam* Items(int32_t index) const { return static_cast<TParam*>(TCollection::Items(index)); }
  TParam* operator[](int32_t index) const { return Items(index); }
  TParam* AddParam() { return static_cast<TParam*>(TCollection::Add()); }
  TParam* CreateParam(TFieldType dataType, const std::string& name, TParamType paramType);
  TParam* FindParam(std::string_view name) const;
  // Raises "Parameter '%s' not found" for an unknown name.
  TParam* ParamByName(std::string_view name) const;
  // Copies each parameter of source into the equally named one here;
  // parameters without a partner are left alone.
  void AssignValues(const TParams& source);

  // Scans an SQL text for parameters ":name" (a letter, then letters,
  // digits and "_"; bytes above 127 count as letters). Quoted texts ('...'
  // and "...") are passed over; "::" stands for one colon; a colon before
  // anything else stays as it is.
  // doCreate: the list becomes the text's parameters, in order, each name
  // once. The result is the text with each parameter replaced by "?" and
  // "::" by ":"; without replaceNames, the text unchanged.
  std::string ParseSQL(const std::string& sql, bool doCreate, bool replaceNames = true);

 protected:
  std::unique_ptr<TCollectionItem> NewItem() override { return std::make_unique<TParam>(this); }
};

}  // namespace qlb::data
