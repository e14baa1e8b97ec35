// Field types, field definitions, index definitions and check constraints:
// what a dataset's structure is made of before any field exists.
#pragma once

#include "data/DataSetBase_component.h"

namespace qlb::data {

enum TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftFixedWideChar,
  ftWideMemo,
};

// Field definition attributes.
enum TFieldAttribute : uint8_t {
  faHiddenCol = 1,
  faReadonly = 2,
  faRequired = 4,
  faLink = 8,
  faUnNamed = 16,
  faFixed = 32,
};
using TFieldAttributes = uint8_t;

// "Integer", "String", ...
std::string FieldTypeName(TFieldType type);

enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

class TFieldDef : public TNamedItem {
 public:
  explicit TFieldDef(TCollection* collection);

  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType value);
  int32_t Size() const { return size_; }
  void SetSize(int32_t value);
  int32_t Precision() const { return precision_; }
  void SetPrecision(int32_t value);
  bool Required() const { return (attributes_ & faRequired) != 0; }
  void SetRequired(bool value);
  TFieldAttributes Attributes() const { return attributes_; }
  void SetAttributes(TFieldAttributes value);
  // 1-based position among the dataset's data fields; 0 until known.
  int32_t FieldNo() const;
  void SetFieldNo(int32_t value) { fieldNo_ = value; }
  bool InternalCalcField() const { return internalCalcField_; }
  void SetInternalCalcField(bool value);
  TFieldDefs* FieldDefs() const;

  // The field class of the data type (the dataset's GetFieldClass), made
  // part of the dataset's fields.
  TField* CreateField(TComponent* owner);
  void Assign(const TCollectionItem& source) override;

 private:
  TFieldType dataType_ = ftUnknown;
  int32_t size_ = 0;
  int32_t precision_ = 0;
  TFieldAttributes attributes_ = 0;
  int32_t fieldNo_ = 0;
  bool internalCalcField_ = false;
};

class TFieldDefs : public TDefCollection {
 public:
  explicit TFieldDefs(TDataSet* dataSet);

  TFieldDef* Items(int32_t index) const;
  TFieldDef* AddFieldDef();
  TFieldDef* Add(const std::string& name, TFieldType dataType, int32_t size = 0, bool required = false);
  // Raises EDatabaseError "Field '%s' not found" when absent.
  TFieldDef* Find(std::string_view name) const;
  // Reads the definitions again from the dataset (InternalInitFieldDefs).
  void Update();

 protected:
  using TDefCollection::Update;
  std::unique_ptr<TCollectionItem> NewItem() override;
};

enum TIndexOption : uint8_t {
  ixPrimary = 1,
  ixUnique = 2,
  ixDescending = 4,
  ixCaseInsensitive = 8,
  ixExpression = 16,
  ixNonMaintained = 32,
};
using TIndexOptions = uint8_t;

class TIndexDef : public TNamedItem {
 public:
  explicit TIndexDef(TCollection* collection) : TNamedItem(collection) {}

  // Field names separated by ";".
  std::string Fields;
  std::string Expression;
  std::string DescFields;
  std::string CaseInsFields;
  std::string Source;
  TIndexOptions Options = 0;

  void Assign(const TCollectionItem& source) override;
};

class TIndexDefs : public TDefCollection {
 public:
  explicit TIndexDefs(TDataSet* dataSet);

  TIndexDef* Items(int32_t index) const;
  TIndexDef* AddIndexDef();
  TIndexDef* Add(const std::string& name, const std::string& fields, TIndexOptions options);
  // Raises EDatabaseError "Index '%s' not found" when absent.
  TIndexDef* Find(std::string_view name) const;
  // The first index whose leading fields are the given ones (ignoring case),
  // or nullptr.
  TIndexDef* FindIndexForFields(std::string_view fields) const;
  // Asks the dataset to read its index definitions again (UpdateIndexDefs).
  void Update();

 protected:
  using TDefCollection::Update;
  std::unique_ptr<TCollectionItem> NewItem() override;
};

// A check that a record must satisfy before it is posted.
class TCheckConstraint : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;

  std::string CustomConstraint;
  std::string ErrorMessage;
  std::string ImportedConstraint;
  bool FromDictionary = true;

  void Assign(const TCollectionItem& source) override;
  std::string DisplayName() const override;
};

class TCheckConstraints : public TCollection {
 public:
  using TCollection::TCollection;
  TCheckConstraint* Items(int32_t index) const;
  TCheckConstraint* Add();

 protected:
  std::unique_ptr<TCollectionItem> NewItem() override;
};

}  // namespace qlb::data
