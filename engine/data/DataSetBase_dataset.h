// Datasets: a ring of BufferCount record buffers plus one temporary buffer
// behind them; the descendant decides what a buffer holds through
// AllocRecordBuffer and fills it in GetRecord.
#pragma once

#include "data/DataSetBase_fields.h"

namespace qlb::data {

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
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  TBookmark Bookmark() { return GetBookmark(); }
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
  // Writes the values into the fields in order; a null value clears the field.
  void SetFields(const std::vector<TQlbValue>& values);
  void UpdateRecord();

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

}  // namespace qlb::data
