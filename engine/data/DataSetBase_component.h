// The dataset layer's own base: components, connections, datasets with a
// ring of record buffers, fields, definitions, values and the errors the
// components raise. The engine's dataset components (QlbDataSet) build on
// it; nothing here knows the engine. It calls only the foundation (dates,
// conversions, code pages, streams).
//
// One header per part, each including the ones it builds on, so a source
// takes only what it uses: components and values (this one), definitions
// (_defs), fields (_fields), datasets (_dataset), data sources and links
// (_links), parameters (_params).
//
// This part: the layer's errors, the field-form conversions between the
// engine's date forms and the field buffers', values, string lists,
// components, connections and collections.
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
  // Replaces the items by copies of the source's (item Assign).
  virtual void Assign(const TCollection& source);
  // Grows with every change, inside update brackets too: a reader that
  // keeps what it found in the items knows when to look again.
  uint64_t ChangeCount() const { return changeCount_; }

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
  uint64_t changeCount_ = 0;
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

 private:
  TDataSet* dataSet_ = nullptr;
};

}  // namespace qlb::data
