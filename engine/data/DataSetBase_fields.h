// Fields: one column or computed value of the current record, read and
// written in the field buffer forms below (GetFieldData/SetFieldData):
//   ftString       8-bit text, zero-terminated (Size + 1 bytes)
//   ftWideString   UTF-16 text, zero-terminated ((Size + 1) x 2 bytes)
//   ftSmallint     int16          ftWord    uint16       ftBoolean  int16 (0 / 1)
//   ftInteger, ftAutoInc  int32   ftLargeint  int64
//   ftFloat, ftCurrency, ftBCD  double
//   ftDate         int32 date number: days since 0001-01-01, plus 1
//   ftTime         int32 milliseconds of the day
//   ftDateTime     double millisecond time stamp: date number x 86,400,000 + ms
//   ftGuid         38 characters "{...}" and a zero
//   blobs and memos  none (streams)
// The engine's forms convert to and from these in one place: the field-form
// conversions in DataSetBase_component.h.
#pragma once

#include "data/DataSetBase_defs.h"

namespace qlb::data {

enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

// Makes a field of one class (GetFieldClass); nullptr for a type without one.
using TFieldClassFactory = std::unique_ptr<TField> (*)(TComponent* owner);

// One column or computed value of the current record, read and written
// through the dataset's GetFieldData and SetFieldData in the field buffer
// form of its data type (header table). Conversions that a value cannot
// take raise EConvertError; fields of a closed dataset read as null.
class TField : public TComponent {
 public:
  explicit TField(TComponent* owner);
  ~TField() override;

  TDataSet* DataSet() const { return dataSet_; }
  TFieldType DataType() const { return dataType_; }
  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(const std::string& value);
  // 1-based among the data fields; 0 for calculated and lookup fields.
  int32_t FieldNo() const { return fieldNo_; }
  int32_t Index() const;
  TFieldKind FieldKind() const { return fieldKind_; }
  void SetFieldKind(TFieldKind value);
  bool Calculated() const { return fieldKind_ == fkCalculated; }
  bool Lookup() const { return fieldKind_ == fkLookup; }
  const std::string& DisplayLabel() const;
  void SetDisplayLabel(const std::string& value) { displayLabel_ = value; }
  // The label when set, else the field name.
  const std::string& DisplayName() const { return DisplayLabel(); }
  int32_t Size() const { return size_; }
  virtual void SetSize(int32_t value);
  bool Required() const { return required_; }
  void SetRequired(bool value) { required_ = value; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool Visible() const { return visible_; }
  void SetVisible(bool value) { visible_ = value; }
  // Offset of the field's part among the calculated fields of a buffer.
  int32_t Offset() const { return offset_; }
  // Bytes of the field buffer form.
  virtual int32_t DataSize() const;
  bool IsBlob() const;
  bool CanModify() const;

  // Lookup fields: the value of LookupResultField in the record of
  // LookupDataSet whose LookupKeyFields equal this dataset's KeyFields.
  TDataSet* LookupDataSet = nullptr;
  std::string KeyFields;
  std::string LookupKeyFields;
  std::string LookupResultField;

  // Validation before a value is written, and the change notice after.
  std::function<void(TField& sender)> OnValidate;
  std::function<void(TField& sender)> OnChange;

  bool IsNull() const;
  // Writes null (blobs: empty contents).
  virtual void Clear() { SetData(nullptr); }

  virtual std::string AsString() const;
  virtual void SetAsString(const std::string& value);
  virtual std::u16string AsWideString() const;
  virtual void SetAsWideString(const std::u16string& value);
  virtual int32_t AsInteger() const;
  virtual void SetAsInteger(int32_t value);
  virtual int64_t AsLargeInt() const;
  virtual void SetAsLargeInt(int64_t value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  virtual TDateTime AsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  virtual TQlbValue AsVariant() const;
  virtual void SetAsVariant(const TQlbValue& value);
  // The text shown in a grid (base: AsString).
  virtual std::string DisplayText() const { return AsString(); }

  // The field buffer of the current record; false when null. A nullptr
  // buffer only asks whether there is a value.
  bool GetData(void* buffer, bool nativeFormat = true) const;
  // nullptr writes null.
  void SetData(const void* buffer, bool nativeFormat = true);
  // Runs OnValidate before SetFieldData writes.
  virtual void Validate(const void* buffer);
  // After the dataset wrote the value: OnChange.
  virtual void Change();

 protected:
  void SetDataType(TFieldType value) { dataType_ = value; }
  [[noreturn]] void AccessError(std::string_view typeName) const;
  [[noreturn]] void ConvertError(const std::string& text, std::string_view typeName) const;
  void CheckInactive() const;

 private:
  friend class TDataSet;
  friend class TFields;
  friend class TFieldDef;
  TDataSet* dataSet_ = nullptr;
  TFieldType dataType_ = ftUnknown;
  std::string fieldName_;
  std::string displayLabel_;
  int32_t fieldNo_ = 0;
  TFieldKind fieldKind_ = fkData;
  int32_t size_ = 0;
  int32_t offset_ = 0;
  bool required_ = false;
  bool readOnly_ = false;
  bool visible_ = true;
};

class TStringField : public TField {
 public:
  explicit TStringField(TComponent* owner);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::u16string AsWideString() const override;
  void SetAsWideString(const std::u16string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  TQlbValue AsVariant() const override;
  void SetAsVariant(const TQlbValue& value) override;
};

class TWideStringField : public TStringField {
 public:
  explicit TWideStringField(TComponent* owner);
  int32_t DataSize() const override;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::u16string AsWideString() const override;
  void SetAsWideString(const std::u16string& value) override;
  TQlbValue AsVariant() const override;
  void SetAsVariant(const TQlbValue& value) override;
};

class TGuidField : public TStringField {
 public:
  explicit TGuidField(TComponent* owner);
  int32_t DataSize() const override { return 39; }
};

// The integer kinds share their conversions; each writes its own width.
class TNumericField : public TField {
 public:
  using TField::TField;
  std::string DisplayFormat;
};

class TIntegerField : public TNumericField {
 public:
  explicit TIntegerField(TComponent* owner);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  TQlbValue AsVariant() const override;
  void SetAsVariant(const TQlbValue& value) override;
  // Values outside the range raise EDatabaseError.
  int64_t MinValue = 0;
  int64_t MaxValue = 0;

 protected:
  virtual int64_t ReadInt(bool& isNull) const;
  virtual void WriteInt(int64_t value);
  // The kind's own range.
  virtual int64_t LowestValue() const { return INT32_MIN; }
  virtual int64_t HighestValue() const { return INT32_MAX; }
};

class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(TComponent* owner);

 protected:
  int64_t ReadInt(bool& isNull) const override;
  void WriteInt(int64_t value) override;
  int64_t LowestValue() const override { return INT16_MIN; }
  int64_t HighestValue() const override { return INT16_MAX; }
};

class TWordField : public TIntegerField {
 public:
  explicit TWordField(TComponent* owner);

 protected:
  int64_t ReadInt(bool& isNull) const override;
  void WriteInt(int64_t value) override;
  int64_t LowestValue() const override { return 0; }
  int64_t HighestValue() const override { return UINT16_MAX; }
};

class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* owner);
};

class TLargeintField : public TIntegerField {
 public:
  explicit TLargeintField(TComponent* owner);
  TQlbValue AsVariant() const override;

 protected:
  int64_t ReadInt(bool& isNull) const override;
  void WriteInt(int64_t value) override;
  int64_t LowestValue() const override { return INT64_MIN; }
  int64_t HighestValue() const override { return INT64_MAX; }
};

class TFloatField : public TNumericField {
 public:
  explicit TFloatField(TComponent* owner);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  TQlbValue AsVariant() const override;
  void SetAsVariant(const TQlbValue& value) override;
  // Significant digits of the text form.
  int32_t Precision = 15;
  bool Currency = false;
};

class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* owner);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  TQlbValue AsVariant() const override;
  void SetAsVariant(const TQlbValue& value) override;

 private:
  std::string trueText_ = "True";
  std::string falseText_ = "False";
};

// Date, time and date-time fields keep their field buffer forms and show
// themselves with the date and time styles of the engine's text forms.
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* owner);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  TQlbValue AsVariant() const override;
  void SetAsVariant(const TQlbValue& value) override;
  // A pattern of the date-format language; empty: the styled forms.
  std::string DisplayFormat;
};

class TDateField : public TDateTimeField {
 public:
  explicit TDateField(TComponent* owner);
};

class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(TComponent* owner);
};

// Blob fields move their contents through the dataset's blob streams.
class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* owner);
  int32_t DataSize() const override { return 0; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::u16string AsWideString() const override;
  void SetAsWideString(const std::u16string& value) override;
  TQlbValue AsVariant() const override;
  void SetAsVariant(const TQlbValue& value) override;
  std::string DisplayText() const override;
  std::vector<uint8_t> AsBytes() const;
  void SetAsBytes(const std::vector<uint8_t>& value);
  void Clear() override { SetAsBytes({}); }
  void LoadFromStream(TvrStream& stream);
  void SaveToStream(TvrStream& stream) const;
  int64_t BlobSize() const;
};

class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* owner);
  std::string DisplayText() const override;
};

class TWideMemoField : public TBlobField {
 public:
  explicit TWideMemoField(TComponent* owner);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::u16string AsWideString() const override;
  void SetAsWideString(const std::u16string& value) override;
  TQlbValue AsVariant() const override;
  void SetAsVariant(const TQlbValue& value) override;
  std::string DisplayText() const override;
};

// A dataset's fields in order; owns them.
class TFields {
 public:
  explicit TFields(TDataSet* dataSet) : dataSet_(dataSet) {}
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  int32_t Count() const { return static_cast<int32_t>(fields_.size()); }
  TField* operator[](int32_t index) const { return Fields(index); }
  TField* Fields(int32_t index) const;
  // Ignoring ASCII case; nullptr when absent.
  TField* FindField(std::string_view name) const;
  // Raises EDatabaseError "Field '%s' not found" when absent.
  TField* FieldByName(std::string_view name) const;
  // By FieldNo, nullptr when absent.
  TField* FieldByNumber(int32_t fieldNo) const;
  int32_t IndexOf(const TField* field) const;
  // The field joins the dataset, which must be closed.
  TField* Add(std::unique_ptr<TField> field);
  void Remove(TField* field);
  void Clear();
  TDataSet* DataSet() const { return dataSet_; }

 private:
  TDataSet* dataSet_ = nullptr;
  std::vector<std::unique_ptr<TField>> fields_;
};

}  // namespace qlb::data
