// The record accessor: a cursor over one relation of a local session. It
// knows the current record, the order in which records are visited
// (physical, bookmark list or index), the key range and the filter that limit
// the visit and the bookmarked records, and it holds the record being
// inserted or edited until it is posted. The session gives every relation
// slot one ("Session_Default"); the engine API, SQL, the interpreter and the
// integrity checks make their own. It registers with its relation as an
// observer and calls the relation's record, key, lock and value operations,
// the session (slots, stack, database context) and the interpreter.
//
// The bodies are split by subject: QlbAccessor.cpp (object, buffers, pending
// values, observer, field access, positions), QlbAccessor_navigation.cpp
// (orders, walks, ranges, filters, counting, searching) and the editing file
// (insert, edit, post, delete, record copying).
//
// Key buffers (current key, range bounds) in index order hold the index
// file's key (key length + 4 bytes): the u32 record number, then the parts.
// In physical and bookmark order they are 4 bytes: a record number. A bound
// is absent when its first 32-bit word is below 1.
//
// Position on the session's stack (SavePosition; RestorePosition pops in
// reverse):
//   key size  RangeHigh
//   key size  RangeLow
//   key size  KeyBuffer
//   1 byte    IndexNo
//   1 byte    Order
//   4 bytes   bookmark slot (signed)
//   1 byte    Loaded (bit 0), the record gone (bit 1)
//   4 bytes   SequenceNo (signed)
//   4 bytes   RecordNo (signed)
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbBits.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbVariant.h"
#include "tables/QlbLocSessIntf.h"
#include "tables/QlbRelation.h"

namespace qlb {

class TQlbAccessor;
class TQlbEngine;
class TQlbFulltextResult;
class TQlbIndexFile;
class TQlbLocalSession;
class TQlbServices;
struct TQlbIndexDef;

// 0 browse, 1 inserting a new record, 2 editing the current record.
using TQlbAccessorState = uint8_t;
enum : TQlbAccessorState { kStateBrowse = 0, kStateInsert = 1, kStateEdit = 2 };

// 0 physical (record-number) order, 1 bookmark-list order, 2 index order.
using TQlbAccessMode = uint8_t;
enum : TQlbAccessMode { kPhysicalOrder = 0, kBookmarkOrder = 1, kIndexOrder = 2 };

// Column pairs of a copy: entry 0 the pair count n (at most 1000), entries
// 1..n the source columns, entries 1001..1000 + n the destination columns.
inline constexpr int32_t kMaxColumnPairs = 1000;
using TQlbColumnPairs = std::array<uint16_t, 2 * kMaxColumnPairs + 1>;

// The accessor's active filter: offered every record a walk reaches.
class IQlbRecordFilter {
 public:
  virtual ~IQlbRecordFilter() = default;
  // Tests the accessor's current record: masked with 0x7F, 0 rejects and
  // any other value accepts. May raise EQlbEngine, which ends the walk.
  virtual int32_t Test(TQlbAccessor& accessor) = 0;
};

class TQlbAccessor : public IQlbRelationObserver {
 public:
  static constexpr uint8_t kNoIndex = 255;
  // SetOrder's index number that asks for bookmark order.
  static constexpr uint8_t kBookmarkIndex = 254;
  static constexpr int32_t kBookmarkCapacity = 1000;
  static constexpr int32_t kNoPosition = -1;
  static constexpr int32_t kSequenceUnknown = -2;
  static constexpr TQlbResult kEndOfWalk = -kMsgRecordNotFound;

  // For an occupied slot of the session. Registers with the relation.
  TQlbAccessor(IQlbLocalSession& session, std::string_view name, uint16_t slot);
  // The same for the local session of the number registered in the engine.
  TQlbAccessor(TQlbEngine& engine, uint16_t sessionNumber, std::string_view name, uint16_t slot);
  // Unregisters from the relation.
  virtual ~TQlbAccessor();
  TQlbAccessor(const TQlbAccessor&) = delete;
  TQlbAccessor& operator=(const TQlbAccessor&) = delete;

  // ===== Identity and owners =====
  uint16_t SessionNumber() const { return sessionNumber_; }
  const std::string& Name() const { return name_; }
  uint16_t GetSlot() const { return slot_; }
  TQlbLocalSession& Session() const { return session_->Local(); }
  TQlbServices& Services() const { return *services_; }
  TQlbRelation& Relation() const { return *relation_; }
  // Always 1.
  int32_t GetKind() const { return 1; }

  // ===== State =====
  int32_t RecordNo() const { return recordNo_; }
  // The current record was deleted by someone else (another accessor,
  // session or process): the accessor still stands where it stood, shows
  // the record's last image and refuses to edit or delete it; a step goes
  // on from there.
  bool RecordGone() const { return gone_; }
  bool Loaded() const { return loaded_; }
  int32_t EditRecordNo() const { return editRecordNo_; }
  int32_t SavedRecordNo() const { return savedRecordNo_; }
  TQlbAccessorState State() const { return state_; }
  TQlbAccessMode Order() const { return order_; }
  uint8_t IndexNo() const { return indexNo_; }
  const TQlbPendingBlobs& PendingBlobs() const { return pendingBlobs_; }
  TQlbBookmarkList& Bookmarks() { return *bookmarks_; }

  // ===== Events =====
  std::function<void(TQlbAccessor& accessor, int32_t first, int32_t last)> OnRecordsChanged;
  std::function<void()> OnReloaded;
  std::function<void()> OnEmptied;
  // A record of the relation was stored (rewritten or appended) through any
  // accessor.
  std::function<void(int32_t recordNo)> OnRecordChanged;

  // ===== Buffers =====
  // The buffer of the current record: the edit buffer on the record being
  // inserted or edited, else the record buffer, read first when not loaded.
  uint8_t* RecordBuffer();
  uint8_t* EditBuffer() { return editBuffer_; }
  int32_t RecordSize() const { return recordSize_; }
  // Reads record RecordNo into the record buffer (a blank buffer for
  // RecordNo <= 0); in index order the key is rebuilt. 0 or the read error.
  TQlbResult LoadRecord();
  // The image of a record that went stays: there is nothing to read again.
  void InvalidateBuffer() {
    if (!gone_) loaded_ = false;
  }
  void ClearPosition();
  void CopyRecordTo(uint8_t* buffer);
  void CopyRecordFrom(const uint8_t* buffer);
  // Lets a calculation run against a record image: the previous buffer comes
  // back and is handed to RestoreBuffer afterwards.
  virtual uint8_t* SubstituteBuffer(uint8_t* buffer);
  virtual void RestoreBuffer(uint8_t* buffer);

  // ===== Keys =====
  uint8_t* KeyBuffer() { return keyBuffer_.data(); }
  int32_t KeySize() const { return keySize_; }
  // Copies both bounds (key size bytes each).
  void GetRange(uint8_t* low, uint8_t* high) const;
  const uint8_t* RangeLow() const { return rangeLow_.data(); }
  const uint8_t* RangeHigh() const { return rangeHigh_.data(); }
  bool HasLowBound() const;
  bool HasHighBound() const;
  // The key of the current record for the definition, with RecordNo.
  TQlbResult BuildKey(const TQlbIndexDef& definition, uint8_t* key);

  // ===== RecordId =====
  // 4, or -1 without a RecordId column.
  int32_t GetRecordId(int32_t& value);
  // 0, or -1 without a RecordId column; below 1 stores NULL.
  int32_t SetRecordId(int32_t value);

  // ===== Filters and bookmark lists =====
  // The full-text result attached by SQL; released with the bookmarks.
  void SetFilter(std::shared_ptr<TQlbFulltextResult> filter);
  const std::shared_ptr<TQlbFulltextResult>& Filter() const { return fulltextFilter_; }
  // Installs a new active filter (none to remove it) and hands the previous
  // one back.
  std::shared_ptr<IQlbRecordFilter> ExchangeFilter(std::shared_ptr<IQlbRecordFilter> filter);
  const std::shared_ptr<IQlbRecordFilter>& ActiveFilter() const { return activeFilter_; }
  // Installs another list and hands the previous one to the caller.
  std::unique_ptr<TQlbBookmarkList> ExchangeBookmarkList(std::unique_ptr<TQlbBookmarkList> list);
  // Frees the own list and takes the given one.
  void ReplaceBookmarkList(std::unique_ptr<TQlbBookmarkList> list);

  // ===== Column values of the current record =====
  // Block values: the pending value on the record being inserted or edited,
  // else the relation's under a read lock; cut to the maximum when it is not
  // negative. 0 or a negative error.
  TQlbResult ReadMemo(int32_t column, std::string& text, int32_t maximum = -1);
  TQlbResult ReadBlob(int32_t column, std::string& data, int32_t maximum = -1);
  TQlbResult ReadWideMemo(int32_t column, std::u16string& text, int32_t maximum = -1);
  // Byte size of the blob (a negative result is recorded).
  int64_t BlobSize(int32_t column);
  // The blob's first 16-bit word (0 when shorter), or a negative lock error
  // (recorded).
  int32_t BlobFormat(int32_t column);
  // Block columns: 1 for a text, 0 for none, negative on error; other
  // columns: 1 when a value is present, else 0.
  virtual TQlbResult GetFieldAsString(int32_t column, std::string& text);
  virtual TQlbResult GetFieldAsWideString(int32_t column, std::u16string& text);
  TQlbResult GetFieldValue(int32_t column, TQlbVariant& value);
  // Unless the mode is 3 the value is first sought in the current key:
  // 0 when found there; else read from the record: 1 (0 for mode 3).
  TQlbResult GetFieldFromKey(int32_t mode, int32_t column, TQlbVariant& value);
  // The column in a value kind into a caller's buffer of `size` (as
  // TQlbRelation.GetColumnValue counts it).
  TQlbResult GetFieldAsKind(int32_t column, TQlbValueKind kind, void* buffer, int32_t size, bool& present);
  // The column's value bytes into a caller's buffer of the column's size;
  // their count goes to `size`.
  TQlbResult ReadColumnInfo(int32_t column, uint8_t* destination, uint16_t& size);
  // Block columns become pending values; others are stored with conversion.
  TQlbResult SetFieldValue(int32_t column, const TQlbVariant& value);
  // Block columns become pending values; others are written without
  // conversion (a failure is recorded).
  TQlbResult WriteFieldValue(int32_t column, const TQlbVariant& value);
  // Block columns become pending values; others through the relation's
  // text conversion, the flag being its is-NULL flag.
  TQlbResult SetFieldAsString(int32_t column, std::u16string_view text, bool isNull);
  TQlbResult SetFieldAsAnsiString(int32_t column, std::string_view text, bool isNull);
  TQlbResult SetFieldAsKind(int32_t column, TQlbValueKind kind, const void* buffer);
  TQlbResult SetFieldAsKindEx(int32_t column, TQlbValueKind kind, const void* buffer, bool isNull);
  // The pending value of a block column; always 0.
  TQlbResult SetMemoText(int32_t column, std::string_view text);
  TQlbResult SetMemoString(int32_t column, std::string_view text) { return SetMemoText(column, text); }
  TQlbResult SetMemoWideText(int32_t column, std::u16string_view text);

  // ===== Positions =====
  // Pushes (pops) the position onto (from) the session's stack.
  virtual void SavePosition();
  virtual void RestorePosition();
  // The same position kept by the caller, for a walk that saves and restores
  // it record after record without the stack's traffic.
  struct TPosition {
    std::vector<uint8_t> Key;
    std::vector<uint8_t> Low;
    std::vector<uint8_t> High;
    int32_t RecordNo = 0;
    int32_t SequenceNo = -1;
    TQlbAccessMode Order{};
    uint8_t IndexNo = 0;
    bool Gone = false;
    int32_t BookmarkSlot = -1;
  };
  void SavePositionTo(TPosition& position) const;
  void RestorePositionFrom(const TPosition& position);
  // Takes the position of another accessor of the same relation; mode 1 and
  // 2 also the order, index, key and range, mode 2 a copy of its bookmarks,
  // mode 1 its bookmark list itself (it gets a new empty one).
  void CopyPosition(TQlbAccessor& source, int32_t mode);

  // ===== Navigation =====
  // 0 when a record that the filter accepts is current, else a negative
  // result (-19 at an end, which leaves the position as it was).
  virtual TQlbResult First();
  TQlbResult Last();
  virtual TQlbResult Next();
  TQlbResult Prior();
  TQlbResult MoveBy(int32_t n);
  TQlbResult GotoRecord(int32_t n);
  // The record number reached, or a negative error.
  int32_t GotoSequenceNo(int32_t n);
  // The 1-based position in the current order, computed on first request;
  // -2 when unknown.
  int32_t SequenceNo();
  // The number of records in the current order (counted when a filter or an
  // index range makes it unknown), or a negative lock error.
  int32_t RecordCount();
  bool HasRecord();
  // Mode 1 or index 254: bookmark order; another mode with an index below
  // 255: index order on that index slot; else physical order. 0, or a
  // negative error (the order unchanged) when the index cannot be opened.
  TQlbResult SetOrder(TQlbAccessMode mode, uint8_t index);
  // Bounds of key size bytes; none clears a bound.
  void SetRange(uint8_t index, const uint8_t* low, const uint8_t* high);
  // Bounds from texts (an empty text leaves its bound as it is), the key
  // fields separated by the separator character. 0 or a negative error.
  TQlbResult SetRangeText(uint8_t index, std::u16string_view low, char16_t separator, std::u16string_view high);
  void ClearRange();
  // The record number of the first record at or after the key (of the
  // index's key size) that lies in the current order and range; 0 when
  // none, or a negative error. With exact true only equal keys count;
  // with exact false it tells whether the key found equals the given one.
  int32_t FindKeyText(uint8_t index, const uint8_t* key, bool& exact);
  // Position cleared, bookmarks emptied, full-text filter released.
  void ClearBookmarks();
  // Sorts the bookmarks by an index description's keys, or by record number
  // when the description is empty. 0 or a negative error.
  TQlbResult SortBookmarks(std::string_view description);
  // Leaves the accessor on the index whose range serves the condition code
  // best, with that range; else as it was. 0, or a negative error raised by
  // the interpreter (the order then as it was).
  TQlbResult ChooseIndexForCondition(std::string_view conditionCode);

  // ===== Editing =====
  TQlbResult Insert();
  // A new record with the current record's values (a new RecordId).
  TQlbResult InsertCopy();
  // Locks the current record for this accessor and edits it.
  TQlbResult Edit();
  TQlbResult Post();
  TQlbResult Cancel();
  // Appends the record buffer with the pending values.
  TQlbResult AppendRecord();
  // Writes the record buffer over record n, or appends it for n = 0.
  TQlbResult PostAt(int32_t n);
  TQlbResult Delete();
  // A blank (false) or default-filled (true) record buffer for a new record.
  TQlbResult InitRecord(bool withDefaults);
  // Copies paired columns from the source's current record; stops at the
  // first error.
  TQlbResult CopyFields(TQlbAccessor& source, const TQlbColumnPairs& pairs, bool withRecordId);
  // Assigns paired columns in three passes, the calculated columns filled
  // after the first.
  TQlbResult AssignColumns(TQlbAccessor& source, const TQlbColumnPairs& pairs);

  // ===== Observer operations (called by the relation) =====
  void GetObserverName(std::string& name) override;
  void RecordsChanged(int32_t first, int32_t last) override;
  void RecordChanged(int32_t recordNo) override;
  void Reloaded() override;
  void Emptied() override;
  void CanReleaseIndex(int16_t indexSlot, bool& allowed) override;
  void EventReceived(int32_t event) override;
  bool IsEditingRecord(int32_t recordNo) override;

 private:
  // A key buffer of the current key size: the keys of physical order and of
  // one number or date lie in place, longer ones on the heap, kept for the
  // next order that needs them. Changing the order allocates nothing then.
  class TKeyBytes {
   public:
    TKeyBytes() = default;
    TKeyBytes(const TKeyBytes&) = delete;
    // The other's size and bytes.
    TKeyBytes& operator=(const TKeyBytes& other) {
      if (this != &other) {
        Zero(other.size_);
        std::memcpy(data_, other.data_, size_);
      }
      return *this;
    }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint8_t* begin() { return data_; }
    uint8_t* end() { return data_ + size_; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    // n bytes, all zero.
    void Zero(size_t n) {
      if (n <= kInPlace) {
        inPlace_.fill(0);
        data_ = inPlace_.data();
      } else {
        if (n > heapSize_) {
          heap_ = std::make_unique<uint8_t[]>(n);
          heapSize_ = n;
        }
        std::memset(heap_.get(), 0, n);
        data_ = heap_.get();
      }
      size_ = n;
    }

   private:
    static constexpr size_t kInPlace = 16;
    std::array<uint8_t, kInPlace> inPlace_{};
    std::unique_ptr<uint8_t[]> heap_;
    size_t heapSize_ = 0;
    size_t size_ = 0;
    // inPlace_ or heap_: the buffer never moves with its accessor.
    uint8_t* data_ = inPlace_.data();
  };

  // Buffers and keys.
  bool OnEditRecord() const { return recordNo_ >= 0 && recordNo_ == editRecordNo_; }
  void AllocateRecordBuffers();
  // Reallocates the key and range buffers for the size, key zeroed, range
  // cleared.
  void ResizeKeyBuffers(int32_t keySize);
  // The key size of an order; a negative error when the index cannot be
  // opened.
  int32_t KeySizeFor(TQlbAccessMode order, uint8_t index);
  TQlbIndexFile* CurrentIndexFile() const;
  int32_t KeyRecordNo(const uint8_t* key) const;
  void SetKeyRecordNo(uint8_t* key, int32_t recordNo);
  bool KeyInRange(const uint8_t* key);
  TQlbPendingBlob& PendingEntry(int32_t column);
  const TQlbPendingBlob* FindPending(int32_t column) const;

  // Navigation.
  TQlbResult TestFilter();
  TQlbResult RawFirst();
  TQlbResult RawLast();
  // One record on (forward) or back, the filter not applied.
  TQlbResult RawStep(bool forward);
  TQlbResult IndexFirst();
  TQlbResult IndexLast();
  TQlbResult IndexStep(bool forward);
  // The slot of RecordNo in the bookmark list, -1 when absent.
  int32_t BookmarkSlot();
  void TakeKeyPosition();
  // The step from the place of a record that went.
  TQlbResult StepFromGone(bool forward);
  // A step's found key (FindKey's or a walk's result) taken as the position
  // when it lies in the range; else the saved key back and the walk's end.
  TQlbResult TakeStepKey(TQlbIndexFile& index, int32_t result, bool forward);
  TQlbResult IndexStepFromGone(bool forward);
  // Marks the current record as gone, keeping its image (a blank one when
  // none was read) and its place in the order.
  void MarkGone();
  // Refuses an edit or a delete of a record that went.
  TQlbResult RefuseGone();

  // Editing.
  TQlbResult PrepareNewRecord(uint8_t* buffer);
  TQlbResult CopyColumn(TQlbAccessor& source, int32_t sourceColumn, int32_t destinationColumn);
  TQlbResult AssignPass(TQlbAccessor& source, const TQlbColumnPairs& pairs, int32_t pass);

  IQlbLocalSession* session_;  // not owned
  TQlbServices* services_;     // not owned
  TQlbRelation* relation_;     // not owned; the relation in the slot
  uint16_t sessionNumber_;
  std::string name_;
  uint16_t slot_;
  int32_t recordNo_ = kNoPosition;
  int32_t sequenceNo_ = -1;
  bool loaded_ = false;
  // See RecordGone; savedGone_ goes with savedRecordNo_ during an insert.
  bool gone_ = false;
  bool savedGone_ = false;
  int32_t recordSize_ = 0;
  std::unique_ptr<uint8_t[]> ownRecordBuffer_;
  std::unique_ptr<uint8_t[]> ownEditBuffer_;
  uint8_t* recordBuffer_ = nullptr;  // the own buffer or a substituted image
  uint8_t* editBuffer_ = nullptr;
  int32_t editRecordNo_ = -1;
  TQlbPendingBlobs pendingBlobs_;
  int32_t savedRecordNo_ = kNoPosition;
  TQlbAccessorState state_ = kStateBrowse;
  TKeyBytes keyBuffer_;
  int32_t keySize_ = 4;
  uint8_t indexNo_ = kNoIndex;
  TQlbAccessMode order_ = kPhysicalOrder;
  std::shared_ptr<IQlbRecordFilter> activeFilter_;
  std::unique_ptr<TQlbBookmarkList> bookmarks_;
  TKeyBytes rangeLow_;
  TKeyBytes rangeHigh_;
  std::shared_ptr<TQlbFulltextResult> fulltextFilter_;
  // The key before a step, put back when the step fails.
  TKeyBytes savedKey_;
  // Where RecordNo last stood in the bookmark list (a hint, checked).
  int32_t bookmarkSlot_ = -1;
  // Scratch space of field reads, kept between calls.
  std::u16string wideScratch_;
  std::string textScratch_;
};

// The default accessor of the slot presents the record image while the
// relation fills the calculated columns whose mode meets the mask (6 before
// a record is stored, 7 for a new record). The relation's result.
TQlbResult ComputeSlotCalculations(TQlbEngine& engine, uint16_t sessionNumber, uint16_t slot,
                                   uint8_t* buffer, int32_t modeMask);
// The same for a session at hand. Callers under a table lock use this form:
// the session registry's lock is taken while sessions close their tables.
TQlbResult ComputeSlotCalculations(IQlbLocalSession& session, uint16_t slot, uint8_t* buffer, int32_t modeMask);

// The session's text-comparison flags of an engine API filter option word:
// bit 0 unless option 16, bit 1 with option 32.
uint8_t CompareFlagsFromFilterOptions(uint16_t options);

}  // namespace qlb
