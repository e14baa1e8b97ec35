// Data sources and data links: the path from a dataset's data events to the
// controls, master-detail links and parameter links that show it. A source
// listens to one dataset; its links keep windows on the dataset's ring.
// Parameters are in DataSetBase_params.cpp.
#include <algorithm>

#include "data/DataSetBase_links.h"

namespace qlb::data {

namespace {

// The key state counts as editing here, so a link that is not read-only reports Editing while
// dsSetKey is current.
bool IsEditMode(TDataSetState state) { return state == dsEdit || state == dsInsert || state == dsSetKey; }

}  // namespace

// ===========================================================================
// The dataset's side

void TDataSet::UpdateBufferCount() {
  // Starts at 1, so a dataset without links still asks for a ring of one record. Sources with
  // links of 1, 10 and 4 records give 10.
  int32_t widest = 1;
  for (IDataEventSink* sink : sinks_) {
    // Sinks of other kinds have no links to measure and are skipped.
    const auto* source = dynamic_cast<const TDataSource*>(sink);
    if (source == nullptr) continue;
    for (int32_t i = 0; i < source->DataLinkCount(); ++i)
      widest = std::max(widest, source->DataLinks(i)->BufferCount());
  }
  SetBufferCount(widest);
}

// Climbs from a source to its dataset and on to that dataset's own source, until it meets this
// dataset or the chain ends. A null source gives false.
bool TDataSet::IsLinkedTo(const TDataSource* dataSource) const {
  // Bounded: a chain longer than the number of sources seen so far has a
  // loop that does not pass through this dataset.
  std::vector<const TDataSource*> seen;
  while (dataSource != nullptr) {
    if (std::find(seen.begin(), seen.end(), dataSource) != seen.end()) break;
    seen.push_back(dataSource);
    const TDataSet* dataSet = dataSource->DataSet();
    if (dataSet == nullptr) break;
    if (dataSet == this) return true;
    dataSource = dataSet->GetDataSource();
  }
  return false;
}

// ===========================================================================
// Data source

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  // Comes first because SetState checks IsDestroying: the links still hear the source go inactive,
  // but its handlers are not called. Each removal then shortens the list, which ends the loop.
  Destroying();
  DetachDataSet();
  while (!dataLinks_.empty()) RemoveDataLink(dataLinks_.back());
}

void TDataSource::SetDataSet(TDataSet* value) {
  if (value == dataSet_) return;
  // Checked before detaching, so a refused dataset leaves the present one attached. Null passes,
  // since the walk in IsLinkedTo then ends at once.
  if (IsLinkedTo(value)) DatabaseError("Circular datalinks are not allowed", this);
  DetachDataSet();
  if (value == nullptr) return;
  dataSet_ = value;
  dataSet_->RegisterDataEventSink(this);
  FreeNotification(dataSet_);
  // The ring is widened before UpdateState activates the links, because UpdateRange places each
  // window by the dataset's BufferCount.
  dataSet_->UpdateBufferCount();
  UpdateState();
}

// The free notices stay: the source and the dataset may know each other for
// other reasons (a master source of a table on the same form).
void TDataSource::DetachDataSet() {
  TDataSet* old = dataSet_;
  if (old == nullptr) return;
  // Cleared before UpdateState, which then yields dsInactive. A source moved between two open
  // datasets therefore closes its links and opens them again, so they drop what they held of the
  // old one.
  dataSet_ = nullptr;
  old->UnRegisterDataEventSink(this);
  UpdateState();
  // The source is no longer among the old dataset's sinks, so the ring can shrink to what the
  // remaining links need.
  old->UpdateBufferCount();
}

void TDataSource::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  UpdateState();
}

void TDataSource::Edit() {
  // UpdateState gives dsBrowse only with a dataset present and the source enabled, so the pointer
  // needs no test of its own.
  if (autoEdit_ && state_ == dsBrowse) dataSet_->Edit();
}

bool TDataSource::IsLinkedTo(const TDataSet* dataSet) const {
  std::vector<const TDataSet*> seen;
  while (dataSet != nullptr) {
    if (std::find(seen.begin(), seen.end(), dataSet) != seen.end()) break;
    seen.push_back(dataSet);
    const TDataSource* source = dataSet->GetDataSource();
    if (source == nullptr) break;
    if (source == this) return true;
    dataSet = source->DataSet();
  }
  return false;
}

TDataLink* TDataSource::DataLinks(int32_t index) const {
  if (index < 0 || index >= DataLinkCount()) DatabaseError("List index out of bounds (" + std::to_string(index) + ")");
  return dataLinks_[static_cast<size_t>(index)];
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
  // Handled ahead of the inactive check below, since this event is what brings an inactive source
  // back to life.
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (state_ == dsInactive) return;
  // Links hear the event before the source's handlers, so a handler finds them already up to date.
  NotifyDataLinks(event, info);
  switch (event) {
    case deFieldChange:
      if (OnDataChange) OnDataChange(this, reinterpret_cast<TField*>(info));
      break;
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange) OnDataChange(this, nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(this);
      break;
    default: break;
  }
}

void TDataSource::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // The dataset is going: nothing of it may be called any more.
  if (operation == opRemove && dataSet_ != nullptr && component == static_cast<TComponent*>(dataSet_)) {
    // Must be null before UpdateState, which would otherwise ask the departing dataset for its
    // state.
    dataSet_ = nullptr;
    UpdateState();
  }
}

void TDataSource::AddDataLink(TDataLink* link) {
  dataLinks_.push_back(link);
  link->dataSource_ = this;
  // The ring grows first, then the link becomes active and fits its window into it.
  if (dataSet_ != nullptr) dataSet_->UpdateBufferCount();
  link->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* link) {
  // With the back pointer cleared, the link's UpdateState reads dsInactive and closes it. The ring
  // is measured last, without this link.
  link->dataSource_ = nullptr;
  std::erase(dataLinks_, link);
  link->UpdateState();
  if (dataSet_ != nullptr) dataSet_->UpdateBufferCount();
}

// Links with a window of several records first: a single-record link then
// finds the ring already settled.
void TDataSource::NotifyDataLinks(TDataEvent event, intptr_t info) {
  // A copy: a link may leave or join while it hears the event.
  const std::vector<TDataLink*> links = dataLinks_;
  const auto stillHere = [this](TDataLink* link) {
    return std::find(dataLinks_.begin(), dataLinks_.end(), link) != dataLinks_.end();
  };
  // Within each pass the joining order holds: windows of 1, 5, 1 and 8 records are told in the
  // order 5, 8, 1, 1.
  for (TDataLink* link : links)
    if (link->bufferCount_ > 1 && stillHere(link)) link->DataEvent(event, info);
  for (TDataLink* link : links)
    if (link->bufferCount_ <= 1 && stillHere(link)) link->DataEvent(event, info);
}

void TDataSource::UpdateState() {
  SetState(enabled_ && dataSet_ != nullptr ? dataSet_->State() : dsInactive);
}

void TDataSource::SetState(TDataSetState value) {
  if (value == state_) return;
  const TDataSetState prior = state_;
  // Stored before the links are told, because they read it back through State() instead of getting
  // it with the event.
  state_ = value;
  NotifyDataLinks(deUpdateState, 0);
  if (IsDestroying()) return;
  if (OnStateChange) OnStateChange(this);
  // Becoming active also counts as a data change: dsInactive to dsBrowse calls both handlers,
  // dsBrowse to dsEdit only OnStateChange.
  if (prior == dsInactive && OnDataChange) OnDataChange(this, nullptr);
}

// ===========================================================================
// Data link

TDataLink::~TDataLink() {
  // No notifications now: the descendant's part is gone.
  if (dataSource_ == nullptr) return;
  TDataSource* source = dataSource_;
  dataSource_ = nullptr;
  std::erase(source->dataLinks_, this);
  if (source->dataSet_ != nullptr) source->dataSet_->UpdateBufferCount();
}

void TDataLink::SetDataSource(TDataSource* value) {
  if (value == dataSource_) return;
  // The source's methods set dataSource_. Moving between two active sources makes the link
  // inactive in between, so ActiveChanged is called twice.
  if (dataSource_ != nullptr) dataSource_->RemoveDataLink(this);
  if (value != nullptr) value->AddDataLink(this);
}

TDataSet* TDataLink::DataSet() const { return dataSource_ != nullptr ? dataSource_->DataSet() : nullptr; }

void TDataLink::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  readOnly_ = value;
  // Recomputes the editing flag: a link made read-only during an edit stops editing and gets
  // EditingChanged.
  UpdateState();
}

void TDataLink::SetBufferCount(int32_t value) {
  // Zero and negative counts become 1, so the window always holds a record.
  value = std::max(value, 1);
  if (value == bufferCount_) return;
  bufferCount_ = value;
  // The ring is resized before the window is placed in it.
  if (TDataSet* dataSet = DataSet(); dataSet != nullptr) dataSet->UpdateBufferCount();
  if (active_) UpdateRange();
}

int32_t TDataLink::ActiveRecord() const {
  if (!active_ || dataSource_->State() == dsSetKey) return 0;
  // Turns a ring index into a window place: active record 7 with the window starting at 5 gives 2.
  // SetActiveRecord does the reverse.
  return DataSet()->ActiveRecord() - firstRecord_;
}

void TDataLink::SetActiveRecord(int32_t value) {
  if (!active_ || dataSource_->State() == dsSetKey) return;
  DataSet()->SetActiveRecordIndex(value + firstRecord_);
}

int32_t TDataLink::RecordCount() const {
  if (!active_) return 0;
  if (dataSource_->State() == dsSetKey) return 1;
  // With 8 records in the ring and a window of 10 starting at 5, 3 are visible. A window starting
  // past the last record gives 0.
  return std::clamp(DataSet()->RingRecordCount() - firstRecord_, 0, bufferCount_);
}

bool TDataLink::Edit() {
  if (!readOnly_ && dataSource_ != nullptr) dataSource_->Edit();
  // The flag follows the source's state, so the result tells whether the link is editing now, not
  // whether the request was made. A read-only link gives false.
  return editing_;
}

void TDataLink::UpdateRecord() {
  // While set, DataEvent drops field and record changes, so writing the edit does not make the
  // link reload itself halfway. It is cleared on an exception too, or the link would stay deaf to
  // changes.
  updating_ = true;
  try {
    UpdateData();
  } catch (...) {
    updating_ = false;
    throw;
  }
  updating_ = false;
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (!active_) return;
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      if (!updating_) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
      int32_t distance = 0;
      if (dataSource_->State() != dsSetKey) {
        // The ring moved its records by info places; the window moves with
        // them and then as far as it must to hold the active record.
        const int32_t active = DataSet()->ActiveRecord();
        // With firstRecord_ 0, a window of 5, info 0 and active record 5, last is 4, distance is 1
        // and the window starts at 1. With firstRecord_ 2 and info -1 it covers 1 to 5, so
        // distance is 0.
        const int32_t first = firstRecord_ + static_cast<int32_t>(info);
        const int32_t last = first + bufferCount_ - 1;
        if (active > last)
          distance = active - last;
        else if (active < first)
          distance = active - first;
        firstRecord_ = first + distance;
      }
      if (event == deDataSetChange)
        DataSetChanged();
      else if (event == deDataSetScroll)
        DataSetScrolled(distance);
      else
        LayoutChanged();
      break;
    }
    case deUpdateRecord: UpdateRecord(); break;
    case deCheckBrowseMode: CheckBrowseMode(); break;
    case deFocusControl: FocusControl(reinterpret_cast<TField**>(info)); break;
    default: break;
  }
}

void TDataLink::DataSetScrolled(int32_t distance) {
  (void)distance;
  DataSetChanged();
}

void TDataLink::UpdateState() {
  const TDataSetState state = dataSource_ != nullptr ? dataSource_->State() : dsInactive;
  // Activity goes first, so the window is already placed when EditingChanged runs.
  SetActive(state != dsInactive);
  SetEditing(IsEditMode(state) && !readOnly_);
}

void TDataLink::SetActive(bool value) {
  if (value == active_) return;
  // The flag and the window are both settled before ActiveChanged, which may read them. Closing
  // puts the window back at the start of the ring.
  active_ = value;
  if (value)
    UpdateRange();
  else
    firstRecord_ = 0;
  ActiveChanged();
}

void TDataLink::SetEditing(bool value) {
  if (value == editing_) return;
  editing_ = value;
  EditingChanged();
}

// Keeps the active record inside the window and the window inside the ring.
void TDataLink::UpdateRange() {
  const TDataSet* dataSet = DataSet();
  const int32_t active = dataSet->ActiveRecord();
  // For active record 7, a window of 5 and a ring of 10, the start may lie from 3 to 5: 0 becomes
  // 3, 4 stays, 9 becomes 5.
  const int32_t lowest = std::max(active - bufferCount_ + 1, 0);
  const int32_t highest = std::min(std::max(dataSet->BufferCount() - bufferCount_, 0), active);
  // std::clamp needs its lower bound not above the upper one. An active index of -1 would give 0
  // and -1, which the inner max evens out to 0.
  firstRecord_ = std::clamp(firstRecord_, lowest, std::max(lowest, highest));
}

// ===========================================================================
// Master data link

void TMasterDataLink::SetFieldNames(const std::string& value) {
  if (value == fieldNames_) return;
  fieldNames_ = value;
  // Looks the fields up again under the new names and tells the detail at once.
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  // Emptied even when the master closes, so no field pointers outlive its open state. A failed
  // lookup also leaves the list empty, not half filled.
  fields_.clear();
  if (Active()) {
    try {
      DataSet()->GetFieldList(fields_, fieldNames_);
    } catch (...) {
      fields_.clear();
      throw;
    }
  }
  // A closed detail has nothing to refresh, but the fields above are kept current for when it
  // opens.
  if (dataSet_ == nullptr || !dataSet_->Active() || dataSet_->IsDestroying()) return;
  if (Active() && !fields_.empty()) {
    if (OnMasterChange) OnMasterChange(*this);
  } else if (OnMasterDisable) {
    OnMasterDisable(*this);
  }
}

void TMasterDataLink::CheckBrowseMode() {
  // Hands the master's notice on to the open detail.
  if (dataSet_ != nullptr && dataSet_->Active()) dataSet_->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* field) {
  if (DataSource()->State() == dsSetKey || dataSet_ == nullptr || !dataSet_->Active() || fields_.empty()) return;
  // A null field stands for the whole record, as after a scroll, and passes. A change to a field
  // outside the master fields leaves the detail alone.
  if (field != nullptr && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  if (OnMasterChange) OnMasterChange(*this);
}

}  // namespace qlb::data
