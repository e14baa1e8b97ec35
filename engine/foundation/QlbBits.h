// Two containers of record identities. TQlbBitArray is a bit set over a byte
// buffer, one bit per record number, used by the full-text search, the
// interpreter's Bit values and its 16 process-wide save slots;
// TQlbBookmarkList is an ordered array of record ids with holes, the
// accessor's bookmark order and selection. Both call only the C++ library.
//
// Bit layout: bit i lies in byte i / 8 under the mask 1 << (i % 8), least
// significant bit first. The byte count is (bit count + 7) / 8; the bits
// between the bit count and the end of the last byte are addressable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qlb {

class TQlbBitArray {
 public:
  // Create: an owned buffer of (bitCount + 7) / 8 bytes, all bits clear.
  explicit TQlbBitArray(int32_t bitCount);

  // A view of the caller's buffer holding bits 0..highestBit: bit count
  // highestBit + 1, byte count (highestBit + 8) / 8. The buffer stays the
  // caller's and must outlive the array.
  static TQlbBitArray CreateOnBuffer(int32_t highestBit, std::span<uint8_t> buffer);

  TQlbBitArray(const TQlbBitArray&) = delete;
  TQlbBitArray& operator=(const TQlbBitArray&) = delete;
  // A moved-from array has no bits.
  TQlbBitArray(TQlbBitArray&& other) noexcept;
  TQlbBitArray& operator=(TQlbBitArray&& other) noexcept;

  int32_t BitCount() const { return bitCount_; }
  int32_t ByteCount() const { return byteCount_; }
  bool ExternalBuffer() const { return owned_ == nullptr; }
  uint8_t* Bytes() { return bytes_; }
  const uint8_t* Bytes() const { return bytes_; }

  // The range test is by bytes, so bits past the bit count in the last byte
  // can be read and written. A bit outside the bytes (or a negative number,
  // which may come from a script) reads false and is never written.
  bool GetBit(int32_t i) const { return InBytes(i) && (bytes_[i >> 3] & (1u << (i & 7))) != 0; }
  void SetBit(int32_t i) {
    if (InBytes(i)) bytes_[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  }
  void ClearBit(int32_t i) {
    if (InBytes(i)) bytes_[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
  }

  // Bits 0..bit count - 1 set; the last byte keeps only the bits below the count.
  void SetAll();
  void ClearAll();
  // Set bits in all bytes, including those past the bit count.
  int32_t CountSet() const;

  // This array is the destination. Each works over the bytes both arrays
  // have; destination bytes beyond the source's stay as they are.
  void Union(const TQlbBitArray& source);
  void Intersect(const TQlbBitArray& source);
  void Subtract(const TQlbBitArray& source);
  void CopyBits(const TQlbBitArray& source);

  // Process-wide save slots, numbered modulo 16 (negative numbers included,
  // so -1 is slot 15). SaveToSlot replaces the slot's occupant with a copy of
  // this array; LoadFromSlot copies the slot's bits over the common bytes and
  // leaves this array unchanged when the slot is empty.
  void SaveToSlot(int64_t slot) const;
  void LoadFromSlot(int64_t slot);

  static constexpr int kSaveSlotCount = 16;

 private:
  TQlbBitArray(int32_t bitCount, uint8_t* external);

  bool InBytes(int32_t i) const { return i >= 0 && (i >> 3) < byteCount_; }

  int32_t bitCount_;
  int32_t byteCount_;
  std::unique_ptr<uint8_t[]> owned_;  // null when the buffer is the caller's
  uint8_t* bytes_;
};

// Record ids (above 0) in entries; deleting an entry leaves a hole (0) so
// that positions stay valid for a caller that walks the list while removing.
// The last used entry is never a hole. Lookups are linear scans.
class TQlbBookmarkList {
 public:
  // Storage as SetCapacity gives it.
  explicit TQlbBookmarkList(int32_t capacity);

  TQlbBookmarkList(const TQlbBookmarkList&) = delete;
  TQlbBookmarkList& operator=(const TQlbBookmarkList&) = delete;
  // A moved-from list is empty, without storage.
  TQlbBookmarkList(TQlbBookmarkList&& other) noexcept;
  TQlbBookmarkList& operator=(TQlbBookmarkList&& other) noexcept;

  static constexpr int32_t kFirstCapacity = 1024;

  int32_t LiveCount() const { return liveCount_; }
  int32_t Used() const { return used_; }
  int32_t Capacity() const { return capacity_; }
  // Together they tell whether the entries changed since a caller last
  // looked: the serial is never the same for two lists (a list moved from
  // gets a new one), the change count grows with every change.
  uint64_t Serial() const { return serial_; }
  uint64_t Changes() const { return changes_; }

  // Nothing when n is not above the capacity. A list without storage gets
  // exactly kFirstCapacity entries whatever n is; otherwise n entries.
  void SetCapacity(int32_t n);

  // Appends and returns the new entry's index.
  int32_t Add(int32_t id);
  // Shifts the entries from index (0..Used()) on up by one.
  void Insert(int32_t index, int32_t id);
  // Makes an entry within 0..Used()-1 that holds an id a hole and drops
  // trailing holes; nothing for an index outside or a hole.
  void Delete(int32_t index);
  void Remove(int32_t id);
  void Toggle(int32_t id);

  int32_t IndexOf(int32_t id) const;
  // Rank of the id among the entries that hold ids; -1 when absent.
  int32_t LiveIndexOf(int32_t id) const;
  int32_t FirstIndex() const;
  int32_t LastIndex() const;
  // Next or previous entry that holds an id; -1 when none or when index is
  // outside 0..Used()-1.
  int32_t NextIndex(int32_t index) const;
  int32_t PriorIndex(int32_t index) const;

  int32_t GetItem(int32_t index) const;
  // Writes an entry within 0..Used()-1; an id of 0 makes a hole. The live
  // count and the no-trailing-hole rule follow the change.
  void SetItem(int32_t index, int32_t id);

  void Clear();
  void Pack();
  void Assign(const TQlbBookmarkList& other);
  // Record number i + 1 for every set bit i of all bytes, ascending.
  void AssignBits(const TQlbBitArray& bits);
  // Ascending; holes (0) come first.
  void Sort();

 private:
  void Grow();
  void DropTrailingHoles();
  static uint64_t NewSerial();

  uint64_t serial_ = NewSerial();
  uint64_t changes_ = 0;
  int32_t liveCount_ = 0;
  int32_t used_ = 0;
  int32_t capacity_ = 0;
  std::unique_ptr<int32_t[]> items_;
};

}  // namespace qlb
