// The dataset layer's own base: components, connections, datasets with a
// ring of record buffers, fields, definitions, values and the errors the
// components raise. The engine's dataset components (QlbDataSet) build on
// it; nothing here knows the engine. It calls only the foundation (dates,
// conversions, code pages, streams).
//
// A dataset keeps BufferCount record buffers in a ring plus one temporary
// buffer behind them; the descendant decides what a buffer holds through
// AllocRecordBuffer and fills it in GetRecord. The field buffers that
// GetFieldData and SetFieldData exchange have the base's own forms:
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
// conversions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/vrClasses.h"

namespace qlb::data {

class TComponent;
class TCustomConnection;
class TDataSet;
class TDataSource;
class TField;
class TFields;
class TFieldDef;
class TFieldDefs;
class TIndexDefs;

// ===========================================================================
// Errors

// The dataset layer's error; the message names the component that raised it.
class EDatabaseError : public EvrException {
 public:
  using EvrException::EvrException;
};

// The silent exception: an operation given up on purpose (an error event
// that answered daAbort).
class EAbort : public EvrException {
 public:
  EAbort() : EvrException("Operation aborted") {}
};

// Raises EDatabaseError; with a named component the message is "Name: message".
[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);
// The message is the format filled like printf with the arguments' texts: %s
// takes the next text, %d the next text too (callers pass numbers as text).
[[noreturn]] void DatabaseErrorFmt(std::string_view format, const std::vector<std::string>& args,
                                   const TComponent* component = nullptr);
// The same fill, without raising.
std::string FormatMessageText(std::string_view format, const std::vector<std::string>& args);

// ===========================================================================
// Field-form conversions: the one place where the engine's date and time
// forms meet the field buffers' forms.

constexpr int32_t kFieldDateOfOrigin = 693'594;  // 1899-12-30 as a field date number

int32_t DayNumberToFieldDate(int32_t engineDayNumber);
int32_t FieldDateToDayNumber(int32_t fieldDate);
// 0 (no date) stays 0.
int32_t PackedToFieldDate(int32_t packedDate);
int32_t FieldDateToPacked(int32_t fieldDate);
double TimeStampToFieldStamp(const TQlbTimeStamp& stamp);
TQlbTimeStamp FieldStampToTimeStamp(double fieldStamp);
// The platform's date-time value and the field forms.
TDateTime FieldDateToDateTime(int32_t fieldDate);
int32_t DateTimeToFieldDate(TDateTime value);
TDateTime FieldTimeToDateTime(int32_t ms);
// The time of day of the value, rounded to the millisecond and kept in the day.
int32_t DateTimeToFieldTime(TDateTime value);
TDateTime FieldStampToDateTime(double fieldStamp);
double DateTimeToFieldStamp(TDateTime value);

// ===========================================================================
// Values

// One value of a field, a key or a parameter: null or one typed scalar, or an
// array of values (several key values at once). Dates and times carry the
// platform's date-time value.
enum class TDataValueKind : uint8_t {
  Null,
  Int32,
  Int64,
  Double,
  Bool,
  Date,
  Time,
  DateTime,
  String,
  WideString,
  Bytes,
  Array,
};

class TQlbValue {
 public:
  TQlbValue() = default;
  TQlbValue(int32_t value);
  TQlbValue(int64_t value);
  TQlbValue(double value);
  TQlbValue(bool value);
  TQlbValue(const char* value);
  TQlbValue(std::string value);
  TQlbValue(std::u16string value);
  TQlbValue(std::vector<TQlbValue> items);

  static TQlbValue Null() { return TQlbValue(); }
  static TQlbValue Date(TDateTime value);
  static TQlbValue Time(TDateTime value);
  static TQlbValue DateTime(TDateTime value);
  static TQlbValue Bytes(std::vector<uint8_t> bytes);

  TDataValueKind Kind() const { return kind_; }
  bool IsNull() const { return kind_ == TDataValueKind::Null; }
  bool IsArray() const { return kind_ == TDataValueKind::Array; }

  // Conversions; a value that has no such form raises EConvertError (null
  // reads as 0, False, the empty text).
  int32_t AsInt32() const;
  int64_t AsInt64() const;
  double AsDouble() const;
  bool AsBool() const;
  TDateTime AsDateTime() const;
  std::string AsString() const;
  std::u16string AsWideString() const;
  const std::vector<uint8_t>& AsBytes() const;

  // Array access: an array's items; any other value is one item itself.
  int32_t ArrayCount() const;
  const TQlbValue& Item(int32_t index) const;
  std::vector<TQlbValue>& Items() { return items_; }
  const std::vector<TQlbValue>& Items() const { return items_; }

  // Same kind and value (arrays item by item).
  bool operator==(const TQlbValue& other) const;

 private:
  TDataValueKind kind_ = TDataValueKind::Null;
  int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
  std::u16string wide_;
  std::vector<uint8_t> bytes_;
  std::vector<TQlbValue> items_;
};

// ===========================================================================
// String list

// A list of 8-bit texts with the platform's text forms: one item per line
// (Text), comma text, and name=value pairs.
class TStringList {
 public:
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  const std::string& operator[](int32_t index) const;
  void Set(int32_t index, std::string value);
  int32_t Add(std::string item);
  void Insert(int32_t index, std::string item);
  void Delete(int32_t index);
  void Clear() { items_.clear(); }
  // Position ignoring ASCII case, -1 when absent.
  int32_t IndexOf(std::string_view item) const;
  const std::vector<std::string>& Items() const { return items_; }

  // Items joined by line breaks (each followed by "\r\n"); setting splits
  // at "\r\n", "\n" or "\r".
  std::string GetText() const;
  void SetText(std::string_view text);
  std::string GetCommaText() const;
  void SetCommaText(std::string_view text);
  // "name=value" items.
  std::string GetValue(std::string_view name) const;
  void SetValue(std::string_view name, std::string_view value);

  bool operator==(const TStringList& other) const = default;

 private:
  std::vector<std::string> items_;
};
using TStrings = TStringList;

// Equal ignoring ASCII case.
bool DataSetSameText(std::string_view a, std::string_view b);
// Splits "a;b; c" into its trimmed names (empty names dropped).
std::vector<std::string> SplitFieldNames(std::string_view names);

// ===========================================================================
// Components

enum TOperation : uint8_t { opInsert, opRemove };

// Component state flags.
enum TComponentStateFlag : uint8_t {
  csLoading = 1,
  csReading = 2,
  csDestroying = 4,
  csDesigning = 8,
};
using TComponentState = uint8_t;

using TNotifyEvent = std::function<void(TComponent* sender)>;

// A named part of the program with an owner. The owner knows its components
// and, for those handed to it with MakeOwned, holds their memory and frees
// them with itself (last first). A component that goes away tells its owner's
// other components and every component that asked for a free notice
// (Notification with opRemove), so that no one keeps a reference to it.
class TComponent {
 public:
  explicit TComponent(TComponent* owner);
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  virtual ~TComponent();

  // Creates a component owned by `owner`, which frees it with itself.
  template <class T, class... Args>
  static T* MakeOwned(TComponent& owner, Args&&... args) {
    auto component = std::make_unique<T>(&owner, std::forward<Args>(args)...);
    T* result = component.get();
    owner.AdoptComponent(std::move(component));
    return result;
  }

  const std::string& Name() const { return name_; }
  virtual void SetName(const std::string& name);
  TComponent* Owner() const { return owner_; }
  int32_t ComponentCount() const { return static_cast<int32_t>(components_.size()); }
  TComponent* Components(int32_t index) const;
  TComponentState ComponentState() const { return state_; }
  bool IsLoading() const { return (state_ & csLoading) != 0; }
  bool IsDestroying() const { return (state_ & csDestroying) != 0; }

  // Mutual free notices: each is told when the other goes.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

  // The loading bracket of a component read from stored settings: set while
  // the settings are applied; ending it calls Loaded.
  void BeginLoading();
  void EndLoading();

  // Frees a component this one holds (MakeOwned); false when it holds none such.
  bool FreeOwned(TComponent* component);
  // Copies the settings of another component; base: raises EDatabaseError.
  virtual void Assign(const TComponent& source);

 protected:
  virtual void Notification(TComponent* component, TOperation operation);
  virtual void Loaded();
  // Called by the most derived destructor first, so that notices go out
  // while the whole object still stands.
  void Destroying();
  void SetComponentState(TComponentState state) { state_ = state; }

 private:
  void AdoptComponent(std::unique_ptr<TComponent> component);
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);
  void NotifyRemoval();

  std::string name_;
  TComponent* owner_ = nullptr;
  TComponentState state_ = 0;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> freeNotifies_;
  std::vector<std::unique_ptr<TComponent>> ownedMemory_;
};

// ===========================================================================
// Connections

// A connection that datasets register with: Connected drives DoConnect and
// DoDisconnect between the Before and After events. While loading, an
// assignment to Connected is kept and applied by Loaded.
class TCustomConnection : public TComponent {
 public:
  explicit TCustomConnection(TComponent* owner);
  ~TCustomConnection() override;

  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  bool Connected() const { return GetConnected(); }
  virtual void SetConnected(bool value);

  virtual void RegisterClient(TDataSet* client);
  virtual void UnRegisterClient(TDataSet* client);
  virtual TDataSet* DataSets(int32_t index) const;
  virtual int32_t DataSetCount() const;

  TNotifyEvent AfterConnect;
  TNotifyEvent BeforeConnect;
  TNotifyEvent AfterDisconnect;
  TNotifyEvent BeforeDisconnect;

 protected:
  virtual bool GetConnected() const { return false; }
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  void Loaded() override;
  void Notification(TComponent* component, TOperation operation) override;

  bool StreamedConnected() const { return streamedConnected_; }

 private:
  std::vector<TDataSet*> dataSets_;
  bool streamedConnected_ = false;
};

// ===========================================================================
// Collections

class TCollection;

// An item of a collection; its ID stays the same while its index moves.
class TCollectionItem {
 public:
  explicit TCollectionItem(TCollection* collection);
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;
  virtual ~TCollectionItem() = default;

  TCollection* Collection() const { return collection_; }
  int32_t Index() const;
  int32_t ID() const { return id_; }
  // Copies the settings of another item of the same kind; base: raises
  // EDatabaseError for a kind it does not know.
  virtual void Assign(const TCollectionItem& source);
  virtual std::string DisplayName() const { return {}; }

 protected:
  // Tells the collection that the item changed.
  void Changed();

 private:
  friend class TCollection;
  TCollection* collection_ = nullptr;
  int32_t id_ = 0;
};

// An owning, ordered collection of items that the descendant creates
// (NewItem). Update runs after every change outside an update bracket.
class TCollection {
 public:
  explicit TCollection(TComponent* owner = nullptr) : owner_(owner) {}
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;
  virtual ~TCollection() = default;

  TComponent* Owner() const { return owner_; }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TCollectionItem* Items(int32_t index) const;
  TCollectionItem* FindItemID(int32_t id) const;
  int32_t IndexOf(const TCollectionItem* item) const;
  TCollectionItem* Add();
  void Delete(int32_t index);
  void Clear();
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate();
  int32_t UpdateCount() const { return updateCount_; }
  // Replaces the items by copies of the source's (item Assign).
  virtual void Assign(const TCollection& source);

 protected:
  virtual std::unique_ptr<TCollectionItem> NewItem() = 0;
  // item: the changed item, nullptr when the whole collection changed.
  virtual void Update(TCollectionItem* item) { (void)item; }
  void Changed(TCollectionItem* item = nullptr);

 private:
  friend class TCollectionItem;
  TComponent* owner_ = nullptr;
  std::vector<std::unique_ptr<TCollectionItem>> items_;
  int32_t nextId_ = 0;
  int32_t updateCount_ = 0;
};

// An item with a name, and a collection of them looked up by name ignoring
// ASCII case.
class TNamedItem : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;
  const std::string& Name() const { return name_; }
  virtual void SetName(const std::string& name);
  std::string DisplayName() const override { return name_; }
  void Assign(const TCollectionItem& source) override;

 private:
  std::string name_;
};

class TDefCollection : public TCollection {
 public:
  TDefCollection(TDataSet* dataSet, TComponent* owner);
  TDataSet* DataSet() const { return dataSet_; }
  TNamedItem* Find(std::string_view name) const;
  int32_t IndexOf(std::string_view name) const;
  using TCollection::IndexOf;
  // The names, one per item.
  void GetItemNames(TStringList& list) const;
  bool Updated() const { return updated_; }
  void SetUpdated(bool value) { updated_ = value; }

 protected:
  void Update(TCollectionItem* item) override;

 private:
  TDataSet* dataSet_ = nullptr;
  bool updated_ = false;
};

// ===========================================================================
// Field types, definitions and index definitions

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

// ===========================================================================
// Fields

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
  // The value of the record before the edit (the dataset's old-value state).
  TQlbValue OldValue() const;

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
  // "True text;False text".
  void SetDisplayValues(const std::string& value);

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

// ===========================================================================
// Datasets

enum TDataSetState : uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
};

// The states in which field values may be written.
inline bool IsWriteState(TDataSetState state) {
  switch (state) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc: return true;
    default: return false;
  }
}

enum TDataEvent : uint8_t {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange,
  deReconcileError,
  deDisabledStateChange,
};

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TDataAction : uint8_t { daFail, daAbort, daRetry };

enum TResyncModeFlag : uint8_t { rmExact = 1, rmCenter = 2 };
using TResyncMode = uint8_t;
enum TFilterOption : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = uint8_t;
enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = uint8_t;

using TRecordBuffer = uint8_t*;
// The memory of one record buffer; the dataset holds it, FreeRecordBuffer
// releases what the buffer refers to before the memory goes.
using TRecordBufferHolder = std::unique_ptr<uint8_t[]>;
// A bookmark's bytes; empty = none.
using TBookmark = std::vector<uint8_t>;

using TDataSetNotifyEvent = std::function<void(TDataSet& dataSet)>;
using TDataSetErrorEvent = std::function<void(TDataSet& dataSet, EDatabaseError& error, TDataAction& action)>;
using TFilterRecordEvent = std::function<void(TDataSet& dataSet, bool& accept)>;

// Whoever shows a dataset's records hears its data events through this
// (the data sources).
class IDataEventSink {
 public:
  virtual ~IDataEventSink() = default;
  virtual void DataEvent(TDataEvent event, intptr_t info) = 0;
};

// The record-buffer protocol: the base keeps the ring of buffers, the
// active record, BOF and EOF, the state machine, the events and the fields;
// the descendant moves its cursor and fills buffers through the protected
// virtual operations. Errors are EDatabaseError.
class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;

  // ----- opening and state -----
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Active() const { return state_ != dsInactive && state_ != dsOpening; }
  virtual void SetActive(bool value);
  TDataSetState State() const { return state_; }
  bool Modified() const { return modified_; }
  bool IsEmpty() const { return activeRecord_ >= recordCount_; }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool CanModify() const { return GetCanModify(); }
  bool AutoCalcFields() const { return autoCalcFields_; }
  void SetAutoCalcFields(bool value) { autoCalcFields_ = value; }
  virtual bool IsSequenced() { return true; }
  bool DefaultFields() const { return defaultFields_; }

  // ----- navigation -----
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // The distance actually moved.
  int32_t MoveBy(int32_t distance);
  // Re-reads the buffers around the cursor's record: rmExact raises
  // "Record not found" when it is gone, rmCenter puts it in the middle.
  virtual void Resync(TResyncMode mode);
  void Refresh();
  void CheckBrowseMode();
  int32_t RecNo() { return GetRecNo(); }
  int32_t RecordCount() { return GetRecordCount(); }
  virtual int32_t GetRecNo() { return -1; }
  virtual void SetRecNo(int32_t value) { (void)value; }
  virtual int32_t GetRecordCount();
  int32_t RecordSize() { return GetRecordSize(); }

  // ----- bookmarks -----
  int32_t BookmarkSize() const { return bookmarkSize_; }
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  TBookmark Bookmark() { return GetBookmark(); }
  void SetBookmark(const TBookmark& bookmark) { GotoBookmark(bookmark); }
  virtual bool BookmarkValid(const TBookmark& bookmark);
  // -1, 0 or 1.
  virtual int32_t CompareBookmarks(const TBookmark& first, const TBookmark& second);

  // ----- editing -----
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void AppendRecord(const std::vector<TQlbValue>& values);
  void InsertRecord(const std::vector<TQlbValue>& values);
  // Writes the values into the fields in order; a null value clears the field.
  void SetFields(const std::vector<TQlbValue>& values);
  void UpdateRecord();
  void ClearFields();

  // ----- controls and data events -----
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ != 0; }
  void RegisterDataEventSink(IDataEventSink* sink);
  void UnRegisterDataEventSink(IDataEventSink* sink);
  // The buffers available to the controls, at least 1.
  int32_t BufferCount() const { return bufferCount_; }
  void SetBufferCount(int32_t value);
  // The active record's index in the ring, and how many ring buffers hold records.
  int32_t ActiveRecord() const { return activeRecord_; }
  int32_t RingRecordCount() const { return recordCount_; }
  // Makes the ring's i-th buffer the active one for a moment (a grid
  // painting its rows); returns the former index.
  int32_t SetActiveRecordIndex(int32_t index);

  // ----- fields and definitions -----
  TFields& Fields() { return *fields_; }
  const TFields& Fields() const { return *fields_; }
  int32_t FieldCount() const { return fields_->Count(); }
  TField* FindField(std::string_view name) const { return fields_->FindField(name); }
  TField* FieldByName(std::string_view name) const { return fields_->FieldByName(name); }
  TFieldDefs& FieldDefs() { return *fieldDefs_; }
  TIndexDefs& IndexDefs() { return *indexDefs_; }
  TCheckConstraints& Constraints() { return *constraints_; }
  // The field values of a ";"-separated list: one value, or an array.
  TQlbValue FieldValues(std::string_view fieldNames) const;
  void GetFieldNames(TStringList& list) const;
  virtual void GetFieldList(std::vector<TField*>& list, std::string_view fieldNames) const;
  int32_t CalcFieldsSize() const { return calcFieldsSize_; }

  // ----- field values (the descendant's buffer forms; header table) -----
  virtual bool GetFieldData(TField* field, void* buffer);
  virtual bool GetFieldData(TField* field, void* buffer, bool nativeFormat);
  // nullptr writes null.
  virtual void SetFieldData(TField* field, const void* buffer);
  virtual void SetFieldData(TField* field, const void* buffer, bool nativeFormat);
  virtual std::unique_ptr<TvrStream> CreateBlobStream(TField* field, TBlobStreamMode mode);
  virtual TFieldClassFactory GetFieldClass(TFieldType fieldType) const;

  // ----- filters, finding and searching -----
  const std::string& Filter() const { return filterText_; }
  bool Filtered() const { return filtered_; }
  TFilterOptions FilterOptions() const { return filterOptions_; }
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  // The base stores the values; the descendant decides what they mean.
  virtual void SetFiltered(bool value);
  virtual void SetFilterText(const std::string& value);
  virtual void SetFilterOptions(TFilterOptions value);
  virtual void SetOnFilterRecord(TFilterRecordEvent value);
  bool FindFirst();
  bool FindLast();
  bool FindNext();
  bool FindPrior();
  bool Found() const { return found_; }
  // Base: false.
  virtual bool Locate(const std::string& keyFields, const TQlbValue& keyValues, TLocateOptions options);
  // Base: null.
  virtual TQlbValue Lookup(const std::string& keyFields, const TQlbValue& keyValues,
                           const std::string& resultFields);

  // ----- events -----
  TDataSetNotifyEvent BeforeOpen;
  TDataSetNotifyEvent AfterOpen;
  TDataSetNotifyEvent BeforeClose;
  TDataSetNotifyEvent AfterClose;
  TDataSetNotifyEvent BeforeInsert;
  TDataSetNotifyEvent AfterInsert;
  TDataSetNotifyEvent BeforeEdit;
  TDataSetNotifyEvent AfterEdit;
  TDataSetNotifyEvent BeforePost;
  TDataSetNotifyEvent AfterPost;
  TDataSetNotifyEvent BeforeCancel;
  TDataSetNotifyEvent AfterCancel;
  TDataSetNotifyEvent BeforeDelete;
  TDataSetNotifyEvent AfterDelete;
  TDataSetNotifyEvent BeforeScroll;
  TDataSetNotifyEvent AfterScroll;
  TDataSetNotifyEvent BeforeRefresh;
  TDataSetNotifyEvent AfterRefresh;
  TDataSetNotifyEvent OnCalcFields;
  TDataSetNotifyEvent OnNewRecord;
  TDataSetErrorEvent OnDeleteError;
  TDataSetErrorEvent OnEditError;
  TDataSetErrorEvent OnPostError;

  // ----- checks -----
  void CheckActive() const;
  void CheckInactive() const;

  // ----- data sources -----
  // The ring as wide as the widest window of the links that show this
  // dataset through its data sources (at least 1); they call it when a
  // link comes, goes or changes its BufferCount.
  void UpdateBufferCount();
  // The data source this dataset follows (a master, a parameter source);
  // base: none.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  // True when this dataset is the dataset of dataSource or of a source up
  // the chain of sources that datasets follow.
  bool IsLinkedTo(const TDataSource* dataSource) const;

 protected:
  // ----- the descendant's record-buffer protocol -----
  virtual TRecordBufferHolder AllocRecordBuffer();
  virtual void FreeRecordBuffer(TRecordBuffer buffer) { (void)buffer; }
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode getMode, bool doCheck) = 0;
  virtual int32_t GetRecordSize() = 0;
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalHandleException() {}
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append) = 0;
  virtual void InternalPost();
  virtual void InternalDelete() = 0;
  virtual void InternalCancel() {}
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalRefresh() {}
  virtual void InternalGotoBookmark(const void* bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) = 0;
  virtual void GetBookmarkData(TRecordBuffer buffer, void* data) = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const void* data) = 0;
  virtual bool GetCurrentRecord(TRecordBuffer buffer);
  virtual bool GetCanModify() const { return true; }
  // Bookmark bytes; the descendant sets it before buffers are made.
  void SetBookmarkSize(int32_t value) { bookmarkSize_ = value; }

  // ----- opening -----
  // infoQuery: only the field definitions are wanted.
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual void DoInternalOpen();
  virtual void OpenCursorComplete();
  virtual void CreateFields();
  virtual void DestroyFields();
  virtual void BindFields(bool binding);
  virtual void InitFieldDefs();
  // Reads the index definitions again (TIndexDefs::Update); base: nothing.
  virtual void UpdateIndexDefs() {}
  void Loaded() override;
  void Notification(TComponent* component, TOperation operation) override;

  // ----- buffers -----
  TRecordBuffer ActiveBuffer() const;
  // The buffer behind the ring, free for a fetch.
  TRecordBuffer TempBuffer() const;
  // nullptr outside 0 .. BufferListCount() - 1.
  TRecordBuffer Buffers(int32_t index) const;
  // The ring and the temporary buffer.
  int32_t BufferListCount() const { return static_cast<int32_t>(buffers_.size()); }
  // The buffer that the fields show in the current state (base: the active
  // buffer in browse, edit and insert, the calculation buffer while fields
  // are calculated; nullptr otherwise).
  virtual TRecordBuffer GetActiveRecBuf() const;
  TRecordBuffer CalcBuffer() const { return calcBuffer_; }
  int32_t CurrentRecord() const { return currentRecord_; }
  void ClearBuffers();
  void ActivateBuffers();
  void CursorPosChanged() { currentRecord_ = -1; }
  void UpdateCursorPos();
  void SetCurrentRecord(int32_t index);
  bool GetNextRecord();
  bool GetPriorRecord();
  int32_t GetNextRecords();
  int32_t GetPriorRecords();
  void MoveBuffer(int32_t curIndex, int32_t newIndex);
  void InitRecord(TRecordBuffer buffer);

  // ----- calculated fields -----
  // Where the calculated fields start in a record buffer (base: GetRecordSize).
  virtual int32_t CalcFieldsOffset() { return GetRecordSize(); }
  void GetCalcFields(TRecordBuffer buffer);
  virtual void CalculateFields(TRecordBuffer buffer);
  virtual void ClearCalcFields(TRecordBuffer buffer);
  virtual void RefreshInternalCalcFields(TRecordBuffer buffer) { (void)buffer; }
  virtual void DoOnCalcFields();
  // Calculated and lookup values in the calculated part of a buffer: one
  // has-value byte, then the field buffer form.
  bool GetCalcFieldData(TRecordBuffer recordBuffer, TField* field, void* buffer);
  void SetCalcFieldData(TRecordBuffer recordBuffer, TField* field, const void* buffer);
  void CalcLookupValue(TField* field);

  // ----- state and events -----
  void SetState(TDataSetState value);
  // Enters a state for a moment (calculation, filter, old value); returns
  // the state to restore.
  TDataSetState SetTempState(TDataSetState value);
  void RestoreState(TDataSetState value);
  void SetModified(bool value) { modified_ = value; }
  void SetFound(bool value) { found_ = value; }
  void SetBOF(bool value) { bof_ = value; }
  void SetEOF(bool value) { eof_ = value; }
  virtual void DataEvent(TDataEvent event, intptr_t info);
  void CheckCanModify();
  virtual void CheckRequiredFields();
  // Runs an editing operation; a database error goes to the error event,
  // which may ask for a retry or an abort.
  void CheckOperation(void (TDataSet::*operation)(), const TDataSetErrorEvent& errorEvent);
  void DoBeforeOpen() { Fire(BeforeOpen); }
  void DoAfterOpen() { Fire(AfterOpen); }
  void DoBeforeClose() { Fire(BeforeClose); }
  void DoAfterClose() { Fire(AfterClose); }
  void DoBeforeInsert() { Fire(BeforeInsert); }
  void DoAfterInsert() { Fire(AfterInsert); }
  void DoBeforeEdit() { Fire(BeforeEdit); }
  void DoAfterEdit() { Fire(AfterEdit); }
  void DoBeforePost() { Fire(BeforePost); }
  void DoAfterPost() { Fire(AfterPost); }
  void DoBeforeCancel() { Fire(BeforeCancel); }
  void DoAfterCancel() { Fire(AfterCancel); }
  void DoBeforeDelete() { Fire(BeforeDelete); }
  void DoAfterDelete() { Fire(AfterDelete); }
  virtual void DoBeforeScroll() { Fire(BeforeScroll); }
  virtual void DoAfterScroll() { Fire(AfterScroll); }
  void DoOnNewRecord() { Fire(OnNewRecord); }

  // ----- finding -----
  // Base: false.
  virtual bool FindRecord(bool restart, bool goForward);

  void BeginInsertAppend();
  void EndInsertAppend();

 private:
  friend class TField;
  friend class TFields;
  friend class TFieldDefs;
  friend class TIndexDefs;
  void Fire(const TDataSetNotifyEvent& event) {
    if (event) event(*this);
  }
  void SetBufListSize(int32_t value);
  void FreeFieldBuffers() {}
  void CalculateFieldOffsets();
  void InsertOrAppendRecord(const std::vector<TQlbValue>& values, bool append);

  TDataSetState state_ = dsInactive;
  TDataSetState disableState_ = dsInactive;
  TDataEvent enableEvent_ = deDataSetChange;
  int32_t disableCount_ = 0;
  bool modified_ = false;
  bool bof_ = true;
  bool eof_ = true;
  bool found_ = false;
  bool autoCalcFields_ = true;
  bool defaultFields_ = false;
  bool filtered_ = false;
  bool streamedActive_ = false;
  bool internalOpenComplete_ = false;
  TFilterOptions filterOptions_ = 0;
  std::string filterText_;
  TFilterRecordEvent onFilterRecord_;
  int32_t bookmarkSize_ = 0;
  int32_t calcFieldsSize_ = 0;
  // The ring: bufferCount_ record buffers and the temporary one behind them.
  std::vector<TRecordBufferHolder> buffers_;
  int32_t bufferCount_ = 1;
  int32_t recordCount_ = 0;
  int32_t activeRecord_ = 0;
  int32_t currentRecord_ = -1;
  TRecordBuffer calcBuffer_ = nullptr;
  std::vector<IDataEventSink*> sinks_;
  std::unique_ptr<TFields> fields_;
  std::unique_ptr<TFieldDefs> fieldDefs_;
  std::unique_ptr<TIndexDefs> indexDefs_;
  std::unique_ptr<TCheckConstraints> constraints_;
};

// ----- DataSetBase_links.cpp / DataSetBase_params.cpp: data sources, data links, parameters -----
//
// A data source stands between one dataset and the links that show it: it
// hears the dataset's data events (as its IDataEventSink) and hands them to
// every link. A link sees the dataset's ring through a window of its own
// BufferCount records; the dataset's ring is as wide as the widest window.
// While the dataset's controls are disabled no event reaches a source.

class TDataLink;

using TDataChangeEvent = std::function<void(TComponent* sender, TField* field)>;

class TDataSource : public TComponent, public IDataEventSink {
 public:
  explicit TDataSource(TComponent* owner);
  ~TDataSource() override;

  TDataSet* DataSet() const { return dataSet_; }
  // Raises "Circular datalinks are not allowed" when the dataset follows
  // this source, directly or through other sources.
  void SetDataSet(TDataSet* value);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  bool AutoEdit() const { return autoEdit_; }
  void SetAutoEdit(bool value) { autoEdit_ = value; }
  // The dataset's state; dsInactive without a dataset or while disabled.
  TDataSetState State() const { return state_; }
  // Puts a browsed dataset into the edit state when AutoEdit is on.
  void Edit();
  // True when the dataset follows this source, directly or through others.
  bool IsLinkedTo(const TDataSet* dataSet) const;
  int32_t DataLinkCount() const { return static_cast<int32_t>(dataLinks_.size()); }
  TDataLink* DataLinks(int32_t index) const;

  // A record or field shown changed (field: the changed field, else nullptr).
  TDataChangeEvent OnDataChange;
  TNotifyEvent OnStateChange;
  // The controls are asked to write their pending edits into the fields.
  TNotifyEvent OnUpdateData;

  void DataEvent(TDataEvent event, intptr_t info) override;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TDataLink;
  void AddDataLink(TDataLink* link);
  void RemoveDataLink(TDataLink* link);
  void NotifyDataLinks(TDataEvent event, intptr_t info);
  void UpdateState();
  void SetState(TDataSetState value);
  void DetachDataSet();

  TDataSet* dataSet_ = nullptr;
  bool enabled_ = true;
  bool autoEdit_ = true;
  TDataSetState state_ = dsInactive;
  std::vector<TDataLink*> dataLinks_;
};

// One viewer of a data source: a control, a master-detail or a parameter
// link. The notifications are the descendant's to answer; the base keeps
// the window on the dataset's ring and the active and editing flags.
class TDataLink {
 public:
  TDataLink() = default;
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;
  virtual ~TDataLink();

  TDataSource* DataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* value);
  TDataSet* DataSet() const;
  // The source is enabled and its dataset open.
  bool Active() const { return active_; }
  // The dataset is in an editing state (edit, insert, key).
  bool Editing() const { return editing_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  // The window: BufferCount records of the ring, the active one among them.
  int32_t BufferCount() const { return bufferCount_; }
  void SetBufferCount(int32_t value);
  // The active record's place in the window (0 in the key state).
  int32_t ActiveRecord() const;
  void SetActiveRecord(int32_t value);
  // Records in the window (1 in the key state, 0 while inactive).
  int32_t RecordCount() const;
  // Asks the source to edit; true when the dataset is editing afterwards.
  bool Edit();
  // Has the link write its pending edit (UpdateData) without hearing its
  // own field changes.
  void UpdateRecord();

  // The data source's notice; the link turns it into the notifications below.
  void DataEvent(TDataEvent event, intptr_t info);

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  // Base: RecordChanged(nullptr).
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  // distance: how far the window moved beyond the records' own shift in the
  // ring; base: DataSetChanged.
  virtual void DataSetScrolled(int32_t distance);
  virtual void EditingChanged() {}
  // field: where the control to focus is looked for; a link that focuses
  // its control clears it.
  virtual void FocusControl(TField** field) { (void)field; }
  // Base: DataSetChanged.
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* field) { (void)field; }
  virtual void UpdateData() {}

 private:
  friend class TDataSource;
  void UpdateState();
  void SetActive(bool value);
  void SetEditing(bool value);
  void UpdateRange();

  TDataSource* dataSource_ = nullptr;
  bool active_ = false;
  bool editing_ = false;
  bool readOnly_ = false;
  bool updating_ = false;
  int32_t bufferCount_ = 1;
  // Ring index of the window's first record.
  int32_t firstRecord_ = 0;
};

// A link that a detail dataset follows.
class TDetailDataLink : public TDataLink {
 public:
  TDataSet* DetailDataSet() const { return GetDetailDataSet(); }

 protected:
  virtual TDataSet* GetDetailDataSet() const { return nullptr; }
};

class TMasterDataLink;
using TMasterLinkEvent = std::function<void(TMasterDataLink& sender)>;

// The link of a detail dataset to its master: while the detail is open, a
// master record change or scroll calls OnMasterChange (when the link has
// master fields), and a master that closes or loses its fields calls
// OnMasterDisable.
class TMasterDataLink : public TDetailDataLink {
 public:
  // dataSet: the detail.
  explicit TMasterDataLink(TDataSet* dataSet) : dataSet_(dataSet) {}

  // The master's field names, ";"-separated.
  const std::string& FieldNames() const { return fieldNames_; }
  void SetFieldNames(const std::string& value);
  // The master's fields of FieldNames while the link is active.
  const std::vector<TField*>& Fields() const { return fields_; }

  TMasterLinkEvent OnMasterChange;
  TMasterLinkEvent OnMasterDisable;

 protected:
  TDataSet* GetDetailDataSet() const override { return dataSet_; }
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* field) override;

 private:
  TDataSet* dataSet_;
  std::string fieldNames_;
  std::vector<TField*> fields_;
};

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
  int32_t AsSmallInt() const { return AsInteger(); }
  void SetAsSmallInt(int16_t value);
  int32_t AsWord() const { return AsInteger(); }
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
  TDateTime AsDate() const { return AsDateTime(); }
  void SetAsDate(TDateTime value);
  TDateTime AsTime() const { return AsDateTime(); }
  void SetAsTime(TDateTime value);
  std::string AsMemo() const { return AsString(); }
  void SetAsMemo(const std::string& value);
  // Bytes as they are; a text gives its bytes.
  std::vector<uint8_t> AsBlob() const;
  void SetAsBlob(std::vector<uint8_t> value);

  // The field's data type and value (null clears); the binding stays.
  void AssignField(const TField& field);
  // Name, data type, parameter type, value and binding of another parameter.
  void Assign(const TCollectionItem& source) override;
  bool IsEqual(const TParam& other) const;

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
  bool IsEqual(const TParams& other) const;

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
