// How the accessor moves: the raw steps of the three orders (record numbers,
// the bookmark list, an index), the filter loop around them, positioning on
// a record or a sequence number, counting, the key range, the key search and
// the choice of an index for a condition. A step allocates nothing: the key
// buffers are sized when the order changes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbServices.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbIndexFile.h"

namespace qlb {
namespace {

// 0 stays 0 and a positive "not found" of a key operation becomes the end of
// the walk; errors pass.
TQlbResult WalkResult(int32_t result) {
  if (result == 0) return 0;
  return result < 0 ? static_cast<TQlbResult>(result) : TQlbAccessor::kEndOfWalk;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers.

bool TQlbAccessor::KeyInRange(const uint8_t* key) {
  if (order_ != kIndexOrder) {
    const int32_t n = KeyRecordNo(key);
    return !(HasLowBound() && n < KeyRecordNo(rangeLow_.data())) &&
           !(HasHighBound() && n > KeyRecordNo(rangeHigh_.data()));
  }
  TQlbIndexFile* index = CurrentIndexFile();
  if (index == nullptr) return false;
  uint8_t distinct = 1;
  if (HasLowBound() && relation_->CompareIndexKeys(*index, key, rangeLow_.data(), distinct)) return false;
  if (HasHighBound() && relation_->CompareIndexKeys(*index, rangeHigh_.data(), key, distinct)) return false;
  return true;
}

int32_t TQlbAccessor::BookmarkSlot() {
  if (recordNo_ < 1) return -1;
  if (bookmarkSlot_ >= 0 && bookmarkSlot_ < bookmarks_->Used() && bookmarks_->GetItem(bookmarkSlot_) == recordNo_) {
    return bookmarkSlot_;
  }
  bookmarkSlot_ = bookmarks_->IndexOf(recordNo_);
  return bookmarkSlot_;
}

void TQlbAccessor::TakeKeyPosition() {
  recordNo_ = KeyRecordNo(keyBuffer_.data());
  loaded_ = false;
  gone_ = false;
}

TQlbResult TQlbAccessor::TestFilter() {
  if (!activeFilter_) return 1;
  try {
    return (activeFilter_->Test(*this) & 0x7F) != 0 ? 1 : 0;
  } catch (const EQlbEngine& error) {
    return static_cast<TQlbResult>(-error.ErrorCode);
  }
}

// ---------------------------------------------------------------------------
// Raw steps of the index order.

TQlbResult TQlbAccessor::IndexFirst() {
  TQlbIndexFile* index = CurrentIndexFile();
  if (index == nullptr) return -kMsgIndexDamaged;
  uint8_t* key = keyBuffer_.data();
  const size_t size = static_cast<size_t>(keySize_);
  std::memcpy(savedKey_.data(), key, size);
  TQlbResult result;
  if (HasLowBound()) {
    std::memcpy(key, rangeLow_.data(), size);
    result = WalkResult(index->FindKey(key));
  } else {
    result = WalkResult(relation_->FirstKey(indexNo_, key));
  }
  if (result == 0 && !KeyInRange(key)) result = kEndOfWalk;
  if (result != 0) {
    std::memcpy(key, savedKey_.data(), size);
    return result;
  }
  TakeKeyPosition();
  sequenceNo_ = 1;
  return 0;
}

TQlbResult TQlbAccessor::IndexLast() {
  TQlbIndexFile* index = CurrentIndexFile();
  if (index == nullptr) return -kMsgIndexDamaged;
  uint8_t* key = keyBuffer_.data();
  const size_t size = static_cast<size_t>(keySize_);
  std::memcpy(savedKey_.data(), key, size);
  TQlbResult result;
  if (HasHighBound()) {
    std::memcpy(key, rangeHigh_.data(), size);
    const int32_t found = index->FindKey(key);
    if (found == 0) {
      uint8_t distinct = 1;
      result = relation_->CompareIndexKeys(*index, rangeHigh_.data(), key, distinct)
                   ? WalkResult(index->FindPriorKey(key))
                   : 0;
    } else if (found == 1) {
      // Every key lies below the bound: the last one is the candidate.
      result = WalkResult(index->LastKey(key));
    } else {
      result = found;
    }
  } else {
    result = WalkResult(relation_->LastKey(indexNo_, key));
  }
  if (result == 0 && !KeyInRange(key)) result = kEndOfWalk;
  if (result != 0) {
    std::memcpy(key, savedKey_.data(), size);
    return result;
  }
  TakeKeyPosition();
  return 0;
}

TQlbResult TQlbAccessor::IndexStep(bool forward) {
  TQlbIndexFile* index = CurrentIndexFile();
  if (index == nullptr) return -kMsgIndexDamaged;
  uint8_t* key = keyBuffer_.data();
  const size_t size = static_cast<size_t>(keySize_);
  std::memcpy(savedKey_.data(), key, size);
  int32_t result = forward ? relation_->NextKey(indexNo_, key) : relation_->PriorKey(indexNo_, key);
  if (result == 1) {
    // Either the end, or the current key is no longer in the index (the
    // record was rewritten or deleted): then the walk goes on from where the
    // key would stand.
    std::memcpy(key, savedKey_.data(), size);
    const int32_t found = index->FindKey(key);
    const bool present = found == 0 && std::memcmp(key, savedKey_.data(), size) == 0;
    if (present) {
      result = 1;
    } else if (forward) {
      result = found;
    } else {
      result = found == 0 ? index->FindPriorKey(key) : found == 1 ? index->LastKey(key) : found;
    }
  }
  const TQlbResult step = TakeStepKey(*index, result, forward);
  if (step == 0 && sequenceNo_ >= 1) sequenceNo_ += forward ? 1 : -1;
  return step;
}

TQlbResult TQlbAccessor::TakeStepKey(TQlbIndexFile& index, int32_t result, bool forward) {
  uint8_t* key = keyBuffer_.data();
  TQlbResult step = WalkResult(result);
  if (step == 0) {
    uint8_t distinct = 1;
    if (forward ? HasHighBound() && relation_->CompareIndexKeys(index, rangeHigh_.data(), key, distinct)
                : HasLowBound() && relation_->CompareIndexKeys(index, key, rangeLow_.data(), distinct)) {
      step = kEndOfWalk;
    }
  }
  if (step != 0) {
    std::memcpy(key, savedKey_.data(), static_cast<size_t>(keySize_));
    return step;
  }
  TakeKeyPosition();
  return 0;
}

TQlbResult TQlbAccessor::IndexStepFromGone(bool forward) {
  TQlbIndexFile* index = CurrentIndexFile();
  if (index == nullptr) return -kMsgIndexDamaged;
  const TQlbReadLock lock(*relation_);
  if (lock.Result() < 0) return lock.Result();
  uint8_t* key = keyBuffer_.data();
  const size_t size = static_cast<size_t>(keySize_);
  std::memcpy(savedKey_.data(), key, size);
  // The key of the record that went is no longer in the index: forward the
  // walk goes on at the first key after where it stood (even one equal to
  // it: that is another record's), back at the last key before it.
  const int32_t found = index->FindKey(key);
  const int32_t result = forward ? found : found == 0 ? index->FindPriorKey(key) : found == 1 ? index->LastKey(key) : found;
  return TakeStepKey(*index, result, forward);
}

TQlbResult TQlbAccessor::StepFromGone(bool forward) {
  TQlbResult result = kEndOfWalk;
  switch (order_) {
    case kPhysicalOrder: {
      // The number now holds the table's former last record, or nothing:
      // the walk goes on from the number, not from that record.
      const int32_t last = relation_->LastRecordNo();
      int32_t n = 0;
      if (forward) {
        n = recordNo_ < last ? relation_->NextRecordNo(recordNo_) : 0;
      } else {
        n = recordNo_ > last ? last : relation_->PriorRecordNo(recordNo_);
      }
      const bool outside = forward ? HasHighBound() && KeyRecordNo(rangeHigh_.data()) < n
                                   : HasLowBound() && KeyRecordNo(rangeLow_.data()) > n;
      if (n >= 1 && !outside) {
        recordNo_ = n;
        sequenceNo_ = n;
        result = 0;
      }
      break;
    }
    case kBookmarkOrder: {
      const int32_t slot = bookmarkSlot_;
      // A list sorted or replaced since has lost the place: the walk starts
      // again from its end.
      if (slot < 0) return forward ? RawFirst() : RawLast();
      int32_t i = -1;
      if (slot >= bookmarks_->Used()) {
        i = forward ? -1 : bookmarks_->LastIndex();
      } else {
        i = forward ? bookmarks_->NextIndex(slot) : bookmarks_->PriorIndex(slot);
      }
      if (i >= 0) {
        recordNo_ = bookmarks_->GetItem(i);
        bookmarkSlot_ = i;
        sequenceNo_ = -1;
        result = 0;
      }
      break;
    }
    case kIndexOrder: return IndexStepFromGone(forward);
    default: break;
  }
  if (result == 0) {
    loaded_ = false;
    gone_ = false;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Raw steps.

TQlbResult TQlbAccessor::RawFirst() {
  const int32_t count = relation_->GetRecordCount();
  if (count <= 0) return kEndOfWalk;
  switch (order_) {
    case kPhysicalOrder: {
      const int32_t start = HasLowBound() ? KeyRecordNo(rangeLow_.data()) : relation_->FirstRecordNo();
      // A bound beyond the records or above the high bound starts nothing.
      if (start < 1 || start > count || (HasHighBound() && start > KeyRecordNo(rangeHigh_.data()))) {
        return kEndOfWalk;
      }
      recordNo_ = start;
      sequenceNo_ = start;  // in physical order the position is the number
      loaded_ = false;
      gone_ = false;
      return 0;
    }
    case kBookmarkOrder: {
      const int32_t i = bookmarks_->FirstIndex();
      if (i < 0) return kEndOfWalk;
      recordNo_ = bookmarks_->GetItem(i);
      bookmarkSlot_ = i;
      sequenceNo_ = 1;
      loaded_ = false;
      gone_ = false;
      return 0;
    }
    case kIndexOrder: return IndexFirst();
    default: return kEndOfWalk;
  }
}

TQlbResult TQlbAccessor::RawLast() {
  const int32_t count = relation_->GetRecordCount();
  if (count <= 0) return kEndOfWalk;
  switch (order_) {
    case kPhysicalOrder: {
      int32_t end = relation_->LastRecordNo();
      if (HasHighBound()) end = std::min(end, KeyRecordNo(rangeHigh_.data()));
      if (end < 1 || (HasLowBound() && end < KeyRecordNo(rangeLow_.data()))) return kEndOfWalk;
      recordNo_ = end;
      sequenceNo_ = end;
      loaded_ = false;
      gone_ = false;
      return 0;
    }
    case kBookmarkOrder: {
      const int32_t i = bookmarks_->LastIndex();
      if (i < 0) return kEndOfWalk;
      recordNo_ = bookmarks_->GetItem(i);
      bookmarkSlot_ = i;
      sequenceNo_ = bookmarks_->LiveCount();
      loaded_ = false;
      gone_ = false;
      return 0;
    }
    case kIndexOrder: {
      const TQlbResult result = IndexLast();
      if (result != 0) return result;
      // With a range or a filter the count is walked once the walk has
      // settled on an accepted record (Last).
      sequenceNo_ = !activeFilter_ && !HasLowBound() && !HasHighBound() ? count : kSequenceUnknown;
      return 0;
    }
    default: return kEndOfWalk;
  }
}

TQlbResult TQlbAccessor::RawStep(bool forward) {
  if (recordNo_ == kNoPosition) return forward ? RawFirst() : RawLast();
  // From the new record: back to the last record, on to the end.
  if (recordNo_ == 0) return forward ? kEndOfWalk : RawLast();
  if (gone_) return StepFromGone(forward);
  TQlbResult result = kEndOfWalk;
  switch (order_) {
    case kPhysicalOrder: {
      const int32_t n = forward ? relation_->NextRecordNo(recordNo_) : relation_->PriorRecordNo(recordNo_);
      const auto outside = [&] {
        return forward ? HasHighBound() && KeyRecordNo(rangeHigh_.data()) < n
                       : HasLowBound() && KeyRecordNo(rangeLow_.data()) > n;
      };
      if (n >= 1 && !outside()) {
        recordNo_ = n;
        sequenceNo_ = n;
        result = 0;
      }
      break;
    }
    case kBookmarkOrder: {
      const int32_t i = forward ? bookmarks_->NextIndex(BookmarkSlot()) : bookmarks_->PriorIndex(BookmarkSlot());
      if (i >= 0) {
        recordNo_ = bookmarks_->GetItem(i);
        bookmarkSlot_ = i;
        if (sequenceNo_ >= 1) sequenceNo_ += forward ? 1 : -1;
        result = 0;
      }
      break;
    }
    case kIndexOrder: result = IndexStep(forward); break;
    default: break;
  }
  if (result == 0) {
    loaded_ = false;
  } else if (forward && result == kEndOfWalk && editRecordNo_ == 0) {
    // During an insert the walk ends on the new record.
    recordNo_ = 0;
    sequenceNo_ = kSequenceUnknown;
    loaded_ = false;
  }
  return result;
}

// ---------------------------------------------------------------------------
// The filter loop.

// A rejected record takes no place in the order: outside physical order
// (where the position is the record number) the sequence number counts only
// accepted records.

// An engine table tells its accessors of every record another process moved
// or removed, when a lock takes those changes in. A query's result drops the
// rows of records deleted elsewhere without a word: there a step and the load
// of the row it ends on share one read lock, or the step could end on a row
// that is gone by the load.
namespace {
constexpr TQlbResult kNotTaken = -1;
}  // namespace

TQlbResult TQlbAccessor::First() {
  const bool untold = relation_->RowsGoUntold();
  const TQlbReadLock lock(*relation_, kAdoptLock, untold ? relation_->LockRead() : kNotTaken);
  if (untold && lock.Result() < 0) return lock.Result();
  const auto landed = [this, untold]() -> TQlbResult {
    return !untold || recordNo_ <= 0 || loaded_ || OnEditRecord() ? 0 : LoadRecord();
  };
  for (TQlbResult result = RawFirst();; result = RawStep(true)) {
    if (result < 0) return result;
    const TQlbResult test = TestFilter();
    if (test < 0) return test;
    if (test == 0) continue;
    if (order_ != kPhysicalOrder) sequenceNo_ = 1;
    return landed();
  }
}

TQlbResult TQlbAccessor::Last() {
  const bool untold = relation_->RowsGoUntold();
  const TQlbReadLock lock(*relation_, kAdoptLock, untold ? relation_->LockRead() : kNotTaken);
  if (untold && lock.Result() < 0) return lock.Result();
  const auto landed = [this, untold]() -> TQlbResult {
    return !untold || recordNo_ <= 0 || loaded_ || OnEditRecord() ? 0 : LoadRecord();
  };
  for (TQlbResult result = RawLast();; result = RawStep(false)) {
    if (result < 0) return result;
    const TQlbResult test = TestFilter();
    if (test < 0) return test;
    if (test == 0) continue;
    if (order_ != kPhysicalOrder && (activeFilter_ || (order_ == kIndexOrder && (HasLowBound() || HasHighBound())))) {
      const int32_t count = RecordCount();
      sequenceNo_ = count >= 1 ? count : kSequenceUnknown;
    }
    return landed();
  }
}

TQlbResult TQlbAccessor::Next() {
  const bool untold = relation_->RowsGoUntold();
  const TQlbReadLock lock(*relation_, kAdoptLock, untold ? relation_->LockRead() : kNotTaken);
  if (untold && lock.Result() < 0) return lock.Result();
  const auto landed = [this, untold]() -> TQlbResult {
    return !untold || recordNo_ <= 0 || loaded_ || OnEditRecord() ? 0 : LoadRecord();
  };
  if (recordNo_ == kNoPosition) return First();
  const int32_t before = sequenceNo_;
  for (TQlbResult result = RawStep(true);; result = RawStep(true)) {
    if (result < 0) return result;
    const TQlbResult test = TestFilter();
    if (test < 0) return test;
    if (test == 0) continue;
    if (order_ != kPhysicalOrder && activeFilter_) sequenceNo_ = before >= 1 ? before + 1 : kSequenceUnknown;
    return landed();
  }
}

TQlbResult TQlbAccessor::Prior() {
  const bool untold = relation_->RowsGoUntold();
  const TQlbReadLock lock(*relation_, kAdoptLock, untold ? relation_->LockRead() : kNotTaken);
  if (untold && lock.Result() < 0) return lock.Result();
  const auto landed = [this, untold]() -> TQlbResult {
    return !untold || recordNo_ <= 0 || loaded_ || OnEditRecord() ? 0 : LoadRecord();
  };
  if (recordNo_ == kNoPosition || recordNo_ == 0) return Last();
  const int32_t before = sequenceNo_;
  for (TQlbResult result = RawStep(false);; result = RawStep(false)) {
    if (result < 0) return result;
    const TQlbResult test = TestFilter();
    if (test < 0) return test;
    if (test == 0) continue;
    if (order_ != kPhysicalOrder && activeFilter_) sequenceNo_ = before >= 2 ? before - 1 : kSequenceUnknown;
    return landed();
  }
}

TQlbResult TQlbAccessor::MoveBy(int32_t n) {
  TQlbResult result = 0;
  if (n > 0) {
    for (int32_t i = 0; i < n && result >= 0; ++i) result = Next();
    return result;
  }
  if (n < 0) {
    for (int32_t i = 0; i > n && result >= 0; --i) result = Prior();
    return result;
  }
  // A record that no longer exists is no position; one that went is no
  // record, though its place stays for a step.
  if (gone_) return kEndOfWalk;
  if (relation_->GetRecordCount() < recordNo_) ClearPosition();
  return recordNo_ < 0 ? kEndOfWalk : 0;
}

// ---------------------------------------------------------------------------
// Positioning.

TQlbResult TQlbAccessor::GotoRecord(int32_t n) {
  if (n < -1 || n > relation_->GetRecordCount()) return kEndOfWalk;
  if (n == kNoPosition) {
    ClearPosition();
    return 0;
  }
  if (n == recordNo_ && !gone_) return 0;
  if (n == 0) {
    if (editRecordNo_ != 0) return kEndOfWalk;
    recordNo_ = 0;
    sequenceNo_ = kSequenceUnknown;
    gone_ = false;
    return 0;
  }
  if (order_ != kIndexOrder) {
    recordNo_ = n;
    sequenceNo_ = -1;
    loaded_ = false;
    gone_ = false;
    return 0;
  }
  // In index order the record's key becomes the current key. The number is
  // taken under the lock that reads the record: a deletion taken in by the
  // lock must not mark the record the caller asked for as gone.
  const TQlbReadLock lock(*relation_);
  if (lock.Result() < 0) return lock.Result();
  if (n > relation_->GetRecordCount()) return kEndOfWalk;
  recordNo_ = n;
  sequenceNo_ = -1;
  loaded_ = false;
  gone_ = false;
  return LoadRecord();
}

int32_t TQlbAccessor::GotoSequenceNo(int32_t n) {
  switch (order_) {
    case kPhysicalOrder: return GotoRecord(n) == 0 ? n : kEndOfWalk;
    case kBookmarkOrder: {
      if (n < 1) return kEndOfWalk;
      int32_t i = bookmarks_->FirstIndex();
      for (int32_t step = 1; step < n && i >= 0; ++step) i = bookmarks_->NextIndex(i);
      if (i < 0) return kEndOfWalk;
      const TQlbResult result = GotoRecord(bookmarks_->GetItem(i));
      if (result < 0) return result;
      bookmarkSlot_ = i;
      sequenceNo_ = n;
      return recordNo_;
    }
    case kIndexOrder: {
      TQlbResult result;
      if (n <= 1) {
        result = First();
        return result < 0 ? result : recordNo_;
      }
      const int32_t count = RecordCount();
      if (count < 0) return count;
      if (n >= count) {
        result = Last();
        return result < 0 ? result : recordNo_;
      }
      enum { kFromFirst, kFromLast, kFromHere } start = kFromFirst;
      int32_t offset = n - 1;
      if (n - 1 > count - n) {
        start = kFromLast;
        offset = n - count;
      }
      // A computed position counts the whole index: it serves only when
      // neither a range nor a filter limits the order.
      const int32_t here =
          sequenceNo_ >= 1 || activeFilter_ || HasLowBound() || HasHighBound() ? sequenceNo_ : SequenceNo();
      if (here >= 1 && std::abs(n - here) < std::abs(offset)) {
        start = kFromHere;
        offset = n - here;
      }
      TQlbReadLock lock(*relation_);
      if (lock.Result() < 0) return lock.Result();
      result = start == kFromFirst ? First() : start == kFromLast ? Last() : 0;
      if (result == 0 && offset != 0) result = MoveBy(offset);
      return result < 0 ? result : recordNo_;
    }
    default: return kEndOfWalk;
  }
}

int32_t TQlbAccessor::SequenceNo() {
  if (gone_) return kSequenceUnknown;
  if (sequenceNo_ != -1) return sequenceNo_;
  switch (order_) {
    case kPhysicalOrder: sequenceNo_ = recordNo_; break;
    case kBookmarkOrder: {
      const int32_t i = recordNo_ >= 1 ? bookmarks_->LiveIndexOf(recordNo_) : -1;
      sequenceNo_ = i >= 0 ? i + 1 : kSequenceUnknown;
      break;
    }
    case kIndexOrder: {
      int32_t position = 0;
      TQlbIndexFile* index = CurrentIndexFile();
      if (recordNo_ >= 1 && index != nullptr) {
        TQlbReadLock lock(*relation_);
        if (lock.Result() >= 0 && index->IsOpen()) position = index->Tree().GetKeyPosition(keyBuffer_.data());
      }
      sequenceNo_ = position >= 1 ? position : kSequenceUnknown;
      break;
    }
    default: sequenceNo_ = kSequenceUnknown; break;
  }
  return sequenceNo_;
}

int32_t TQlbAccessor::RecordCount() {
  if (!activeFilter_) {
    switch (order_) {
      case kPhysicalOrder: return relation_->GetRecordCount();
      case kBookmarkOrder: return bookmarks_->LiveCount();
      case kIndexOrder:
        if (!HasLowBound() && !HasHighBound()) return relation_->GetRecordCount();
        break;
      default: return 0;
    }
  }
  TQlbReadLock lock(*relation_);
  if (lock.Result() < 0) return lock.Result();
  // The position comes back however the walk ends.
  struct TPosition {
    TQlbAccessor& Accessor;
    ~TPosition() { Accessor.RestorePosition(); }
  };
  SavePosition();
  TPosition saved{*this};
  int32_t count = 0;
  for (TQlbResult result = First(); result == 0; result = Next()) ++count;
  return count;
}

bool TQlbAccessor::HasRecord() {
  if (gone_ || recordNo_ < 0 || recordNo_ > relation_->GetRecordCount()) return false;
  switch (order_) {
    case kPhysicalOrder:
      // A range limits the physical order too.
      return recordNo_ == 0 || !((HasLowBound() && recordNo_ < KeyRecordNo(rangeLow_.data())) ||
                                 (HasHighBound() && recordNo_ > KeyRecordNo(rangeHigh_.data())));
    case kBookmarkOrder: return BookmarkSlot() >= 0;
    case kIndexOrder: return KeyInRange(keyBuffer_.data());
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Order and range.

TQlbResult TQlbAccessor::SetOrder(TQlbAccessMode mode, uint8_t index) {
  if (index == kBookmarkIndex || mode == kBookmarkOrder) {
    ResizeKeyBuffers(4);
    order_ = kBookmarkOrder;
    indexNo_ = kNoIndex;
    bookmarkSlot_ = -1;
    sequenceNo_ = (recordNo_ >= 1 ? bookmarks_->LiveIndexOf(recordNo_) : -1) + 1;
    // A record that is not bookmarked gives way to the first one that is.
    if (sequenceNo_ < 1 && First() != 0) ClearPosition();
    return 0;
  }
  if (mode != kPhysicalOrder && index < kNoIndex) {
    const int32_t keySize = KeySizeFor(kIndexOrder, index);
    if (keySize < 0) return static_cast<TQlbResult>(keySize);
    ResizeKeyBuffers(keySize);
    order_ = kIndexOrder;
    indexNo_ = index;
    sequenceNo_ = -1;
    if (recordNo_ >= 1) {
      if (loaded_) {
        relation_->BuildKey(recordBuffer_, CurrentIndexFile()->Definition(), keyBuffer_.data(), recordNo_);
      } else {
        LoadRecord();
      }
    }
    return 0;
  }
  ResizeKeyBuffers(4);
  order_ = kPhysicalOrder;
  indexNo_ = kNoIndex;
  sequenceNo_ = recordNo_;
  return 0;
}

void TQlbAccessor::SetRange(uint8_t, const uint8_t* low, const uint8_t* high) {
  const size_t size = static_cast<size_t>(keySize_);
  if (low != nullptr) {
    std::memcpy(rangeLow_.data(), low, size);
  } else {
    std::fill(rangeLow_.begin(), rangeLow_.end(), 0);
  }
  if (high != nullptr) {
    std::memcpy(rangeHigh_.data(), high, size);
  } else {
    std::fill(rangeHigh_.begin(), rangeHigh_.end(), 0);
  }
}

TQlbResult TQlbAccessor::SetRangeText(uint8_t, std::u16string_view low, char16_t separator,
                                      std::u16string_view high) {
  // The bounds must fit the current order's keys: in index order they are
  // made for the accessor's own index.
  const int16_t index = order_ == kIndexOrder ? indexNo_ : 0;
  const int32_t mode = order_ == kIndexOrder ? 2 : 0;
  if (!low.empty()) {
    const TQlbResult result = relation_->ParseBoundText(mode, index, true, separator, rangeLow_.data(), low);
    if (result < 0) return result;
  }
  if (!high.empty()) {
    const TQlbResult result = relation_->ParseBoundText(mode, index, false, separator, rangeHigh_.data(), high);
    if (result < 0) return result;
  }
  return 0;
}

void TQlbAccessor::ClearRange() {
  std::fill(rangeLow_.begin(), rangeLow_.end(), 0);
  std::fill(rangeHigh_.begin(), rangeHigh_.end(), 0);
}

// ---------------------------------------------------------------------------
// Searching.

int32_t TQlbAccessor::FindKeyText(uint8_t index, const uint8_t* key, bool& exact) {
  TQlbReadLock lock(*relation_);
  if (lock.Result() < 0) return lock.Result();
  const int32_t notedRecord = recordNo_;
  const int32_t notedSequence = sequenceNo_;
  if (index >= TQlbRelation::kIndexSlotCount || relation_->GetIndexFile(index) == nullptr) return -kMsgIndexNotFound;
  TQlbIndexFile& file = *relation_->GetIndexFile(index);
  if (!file.IsOpen()) {
    const TQlbResult opened = relation_->EnsureIndexOpen(index, false);
    if (opened < 0) return opened;
    if (!file.IsOpen()) return -kMsgIndexDamaged;
  }
  const TQlbIndexDef& definition = file.Definition();
  uint8_t* search = file.GetKeyBuffer(1);
  std::memcpy(search, key, static_cast<size_t>(file.KeySize()));
  const bool exactOnEntry = exact;
  int32_t result = 0;
  int32_t found = file.FindKey(search);
  while (found == 0) {
    if (exactOnEntry && !relation_->IsKeyMatch(key, search, definition)) break;
    if (GotoRecord(KeyRecordNo(search)) == 0 && HasRecord()) {
      result = recordNo_;
      break;
    }
    found = file.FindNextKey(search);
  }
  if (found < 0) result = found;
  if (result > 0) {
    if (!exactOnEntry) exact = relation_->KeysEqual(key, search, definition);
  } else {
    GotoRecord(notedRecord);
    sequenceNo_ = notedSequence;
  }
  return result;
}

void TQlbAccessor::ClearBookmarks() {
  ClearPosition();
  bookmarks_->Clear();
  bookmarkSlot_ = -1;
  fulltextFilter_.reset();
}

TQlbResult TQlbAccessor::SortBookmarks(std::string_view description) {
  TQlbResult result = 0;
  if (description.empty()) {
    bookmarks_->Sort();
  } else {
    result = relation_->SortRecordSet(description, *bookmarks_);
  }
  bookmarkSlot_ = -1;
  if (order_ == kBookmarkOrder) sequenceNo_ = -1;
  return result < 0 ? result : 0;
}

TQlbResult TQlbAccessor::ChooseIndexForCondition(std::string_view conditionCode) {
  if (order_ == kBookmarkOrder || HasLowBound() || HasHighBound()) return 0;
  const TQlbAccessMode notedOrder = order_;
  const uint8_t notedIndex = indexNo_;
  int32_t first = indexNo_;
  int32_t last = indexNo_;
  if (order_ == kPhysicalOrder || indexNo_ == 0) {
    first = relation_->GetFirstIndexNo();
    last = relation_->GetLastIndexNo();
  }
  TQlbSolver* solver = services_->Solver();
  if (solver == nullptr) {
    return services_->Fail(kMsgFreeText, "No interpreter");
  }
  // Rank mode ends however the tests end.
  struct TRankMode {
    TQlbSolver* Solver;
    bool On = false;
    ~TRankMode() {
      if (!On) return;
      try {
        Solver->SetRankMode(false);
      } catch (const EQlbEngine&) {
      }
    }
  } rank{solver};
  // The evaluator may insert its skip markers into the condition.
  std::string condition(conditionCode);
  try {
    session_->SetCurrentSlot(slot_);
    solver->SetRankMode(true);
    rank.On = true;
    int32_t best = -1;
    int32_t bestCount = 0;
    for (int32_t candidate = first; candidate <= last; ++candidate) {
      if (candidate < 0 || candidate >= kNoIndex || !relation_->IsIndexOpen(static_cast<int16_t>(candidate), true)) {
        continue;
      }
      if (SetOrder(kIndexOrder, static_cast<uint8_t>(candidate)) < 0) continue;
      solver->ClearRankCount();
      solver->CheckCondition(slot_, condition, kCheckMode);
      const int32_t count = solver->GetRankCount();
      if ((HasLowBound() || HasHighBound()) && count > bestCount) {
        best = candidate;
        bestCount = count;
      }
    }
    if (bestCount >= 1) {
      SetOrder(kIndexOrder, static_cast<uint8_t>(best));
      solver->ClearRankCount();
      solver->CheckCondition(slot_, condition, kCheckMode);
    } else {
      SetOrder(notedOrder, notedIndex);
    }
  } catch (const EQlbEngine& error) {
    SetOrder(notedOrder, notedIndex);
    return static_cast<TQlbResult>(-error.ErrorCode);
  }
  return 0;
}

}  // namespace qlb
