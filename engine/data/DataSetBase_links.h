// Data sources, data links and master links.
//
// A data source stands between one dataset and the links that show it: it
// hears the dataset's data events (as its IDataEventSink) and hands them to
// every link. A link sees the dataset's ring through a window of its own
// BufferCount records; the dataset's ring is as wide as the widest window.
// While the dataset's controls are disabled no event reaches a source.
#pragma once

#include "data/DataSetBase_dataset.h"

namespace qlb::data {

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
  void SetEnabled(bool value);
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

}  // namespace qlb::data
