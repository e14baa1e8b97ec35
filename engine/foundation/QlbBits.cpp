/*
 * Implements a bit set over bytes, process-wide slots for saved copies of it, and a list of ids in
 * which a deleted entry becomes 0. A bit set works through bytes_, which points at its own owned_
 * buffer or at a caller's, and the two-operand methods act on the bytes both arrays have. The list
 * keeps used_, liveCount_ and capacity_ in step: edits raise changes_, and Delete and SetItem,
 * which can zero the last entry, finish with DropTrailingHoles. Walking methods such as FirstIndex
 * and NextIndex skip the zeros, and Pack squeezes them out.
 */
#include "foundation/QlbBits.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qlb {
namespace {

// Rounds up to whole bytes: 8 bits take (8 + 7) / 8 = 1 byte, 9 bits take 2. The 64-bit parameter
// keeps bitCount + 7 from overflowing near the int32_t maximum.
int32_t ByteCountFor(int64_t bitCount) { return static_cast<int32_t>((bitCount + 7) / 8); }

// The 16 save slots. Scripts of different sessions may reach them, so every
// access holds the mutex.
struct TSaveSlots {
  std::mutex Mutex;
  std::array<std::unique_ptr<TQlbBitArray>, TQlbBitArray::kSaveSlotCount> Arrays;
};

TSaveSlots& SaveSlots() {
  static TSaveSlots slots;
  return slots;
}

// Slot numbers come from scripts and may be negative: take the residue
// modulo 16 in 0..15.
size_t SlotIndex(int64_t slot) {
  // The mask acts as a modulus because the slot count is a power of two: 18 & 15 is 2 and -1 & 15
  // is 15, whereas -1 % 16 would give -1.
  return static_cast<size_t>(slot & (TQlbBitArray::kSaveSlotCount - 1));
}

}  // namespace

TQlbBitArray::TQlbBitArray(int32_t bitCount)
    : bitCount_(bitCount), byteCount_(ByteCountFor(bitCount)) {
  assert(bitCount >= 0);
  owned_ = std::make_unique<uint8_t[]>(static_cast<size_t>(byteCount_));  // zero-filled
  bytes_ = owned_.get();
}

// Leaves owned_ null, so ExternalBuffer answers true and the destructor frees nothing.
TQlbBitArray::TQlbBitArray(int32_t bitCount, uint8_t* external)
    : bitCount_(bitCount), byteCount_(ByteCountFor(bitCount)), bytes_(external) {}

TQlbBitArray TQlbBitArray::CreateOnBuffer(int32_t highestBit, std::span<uint8_t> buffer) {
  // -1 is accepted and gives an empty view; the largest int32_t is excluded because highestBit + 1
  // would overflow.
  assert(highestBit >= -1 && highestBit < std::numeric_limits<int32_t>::max());
  TQlbBitArray array(highestBit + 1, buffer.data());
  assert(buffer.size() >= static_cast<size_t>(array.byteCount_));
  return array;
}

// The source's counts and pointer are zeroed, so its GetBit and SetBit fail the range test instead
// of reaching the buffer that moved away.
TQlbBitArray::TQlbBitArray(TQlbBitArray&& other) noexcept
    : bitCount_(std::exchange(other.bitCount_, 0)),
      byteCount_(std::exchange(other.byteCount_, 0)),
      owned_(std::move(other.owned_)),
      bytes_(std::exchange(other.bytes_, nullptr)) {}

TQlbBitArray& TQlbBitArray::operator=(TQlbBitArray&& other) noexcept {
  if (this != &other) {
    bitCount_ = std::exchange(other.bitCount_, 0);
    byteCount_ = std::exchange(other.byteCount_, 0);
    owned_ = std::move(other.owned_);
    bytes_ = std::exchange(other.bytes_, nullptr);
  }
  return *this;
}

void TQlbBitArray::SetAll() {
  // Without this return an empty array would pass -1 to memset as a huge size.
  if (byteCount_ == 0) return;
  std::memset(bytes_, 0xFF, static_cast<size_t>(byteCount_ - 1));
  const int32_t rest = bitCount_ & 7;
  // Keeps the bits past the count clear, so that CountSet then equals the bit count: 11 bits give
  // rest = 3 and a last byte of (1 << 3) - 1 = 0x07.
  bytes_[byteCount_ - 1] = rest == 0 ? 0xFF : static_cast<uint8_t>((1u << rest) - 1);
}

void TQlbBitArray::ClearAll() {
  if (byteCount_ > 0) std::memset(bytes_, 0, static_cast<size_t>(byteCount_));
}

int32_t TQlbBitArray::CountSet() const {
  const size_t n = static_cast<size_t>(byteCount_);
  size_t i = 0;
  int64_t count = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    // Copying avoids an unaligned 64-bit read, and the byte order of the word does not affect its
    // bit count.
    std::memcpy(&word, bytes_ + i, 8);
    count += std::popcount(word);
  }
  for (; i < n; ++i) count += std::popcount(bytes_[i]);
  return static_cast<int32_t>(count);
}

void TQlbBitArray::Union(const TQlbBitArray& source) {
  const int32_t n = std::min(byteCount_, source.byteCount_);
  for (int32_t i = 0; i < n; ++i) bytes_[i] |= source.bytes_[i];
}

void TQlbBitArray::Intersect(const TQlbBitArray& source) {
  const int32_t n = std::min(byteCount_, source.byteCount_);
  for (int32_t i = 0; i < n; ++i) bytes_[i] &= source.bytes_[i];
}

void TQlbBitArray::Subtract(const TQlbBitArray& source) {
  const int32_t n = std::min(byteCount_, source.byteCount_);
  for (int32_t i = 0; i < n; ++i) bytes_[i] &= static_cast<uint8_t>(~source.bytes_[i]);
}

void TQlbBitArray::CopyBits(const TQlbBitArray& source) {
  const int32_t n = std::min(byteCount_, source.byteCount_);
  // Two views may share one buffer.
  if (n > 0) std::memmove(bytes_, source.bytes_, static_cast<size_t>(n));
}

void TQlbBitArray::SaveToSlot(int64_t slot) const {
  // The copy is made before the lock is taken, so other threads do not wait for the allocation.
  auto copy = std::make_unique<TQlbBitArray>(bitCount_);
  copy->CopyBits(*this);
  TSaveSlots& slots = SaveSlots();
  std::lock_guard lock(slots.Mutex);
  // The previous occupant is freed here, after the new copy is in place.
  copy.swap(slots.Arrays[SlotIndex(slot)]);
}

void TQlbBitArray::LoadFromSlot(int64_t slot) {
  TSaveSlots& slots = SaveSlots();
  // Held during the copy as well, since a SaveToSlot on another thread could otherwise free the
  // saved array midway.
  std::lock_guard lock(slots.Mutex);
  const auto& saved = slots.Arrays[SlotIndex(slot)];
  if (saved) CopyBits(*saved);
}

// ---------------------------------------------------------------------------

uint64_t TQlbBookmarkList::NewSerial() {
  static std::atomic<uint64_t> serials{0};
  // Serials start at 1, as fetch_add returns the old value. Relaxed order is enough because the
  // numbers need only be distinct.
  return serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

TQlbBookmarkList::TQlbBookmarkList(int32_t capacity) { SetCapacity(capacity); }

TQlbBookmarkList::TQlbBookmarkList(TQlbBookmarkList&& other) noexcept
    : liveCount_(std::exchange(other.liveCount_, 0)),
      used_(std::exchange(other.used_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      items_(std::move(other.items_)) {
  other.serial_ = NewSerial();
}

TQlbBookmarkList& TQlbBookmarkList::operator=(TQlbBookmarkList&& other) noexcept {
  if (this != &other) {
    // Both lists change their entries here without touching changes_, so both need a new serial
    // for a watching caller to notice.
    serial_ = NewSerial();
    other.serial_ = NewSerial();
    liveCount_ = std::exchange(other.liveCount_, 0);
    used_ = std::exchange(other.used_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    items_ = std::move(other.items_);
  }
  return *this;
}

void TQlbBookmarkList::SetCapacity(int32_t n) {
  if (n <= capacity_) return;
  const int32_t newCapacity = items_ ? n : kFirstCapacity;
  // Entries from used_ on stay uninitialized; the reading methods stop at used_.
  auto items = std::make_unique_for_overwrite<int32_t[]>(static_cast<size_t>(newCapacity));
  if (used_ > 0)
    std::memcpy(items.get(), items_.get(), static_cast<size_t>(used_) * sizeof(int32_t));
  items_ = std::move(items);
  capacity_ = newCapacity;
}

void TQlbBookmarkList::Grow() {
  if (!items_) {
    SetCapacity(kFirstCapacity);
    return;
  }
  // Tested before doubling, because capacity_ * 2 would overflow above this limit.
  if (capacity_ > std::numeric_limits<int32_t>::max() / 2) {
    throw std::length_error("bookmark list too long");
  }
  SetCapacity(capacity_ * 2);
}

int32_t TQlbBookmarkList::Add(int32_t id) {
  assert(id > 0);
  ++changes_;
  if (used_ == capacity_) Grow();
  items_[used_] = id;
  ++liveCount_;
  return used_++;
}

void TQlbBookmarkList::Insert(int32_t index, int32_t id) {
  assert(index >= 0 && index <= used_);
  assert(id > 0);
  ++changes_;
  // Grow may replace items_, so the address of the entry is taken only afterwards.
  if (used_ == capacity_) Grow();
  int32_t* at = items_.get() + index;
  // The ranges overlap, hence memmove: with used_ = 5 and index = 2, entries 2..4 move to 3..5.
  std::memmove(at + 1, at, static_cast<size_t>(used_ - index) * sizeof(int32_t));
  *at = id;
  ++used_;
  ++liveCount_;
}

// Restores the rule LastIndex rests on. Deleting the last of 7, 0, 5 leaves 7, 0, 0 and brings
// used_ from 3 down to 1.
void TQlbBookmarkList::DropTrailingHoles() {
  while (used_ > 0 && items_[used_ - 1] == 0) --used_;
}

void TQlbBookmarkList::Delete(int32_t index) {
  if (index < 0 || index >= used_ || items_[index] == 0) return;
  ++changes_;
  items_[index] = 0;
  --liveCount_;
  DropTrailingHoles();
}

// An absent id gives index -1, which Delete ignores.
void TQlbBookmarkList::Remove(int32_t id) { Delete(IndexOf(id)); }

void TQlbBookmarkList::Toggle(int32_t id) {
  const int32_t index = IndexOf(id);
  if (index >= 0) {
    Delete(index);
  } else {
    Add(id);
  }
}

int32_t TQlbBookmarkList::IndexOf(int32_t id) const {
  const int32_t* begin = items_.get();
  const int32_t* end = begin + used_;
  const int32_t* it = std::find(begin, end, id);
  return it == end ? -1 : static_cast<int32_t>(it - begin);
}

// Entries 4, 0, 9 give 9 the rank 1, while IndexOf gives 2. An id of 0 is refused because it would
// match a hole.
int32_t TQlbBookmarkList::LiveIndexOf(int32_t id) const {
  if (id == 0) return -1;
  int32_t rank = 0;
  for (int32_t i = 0; i < used_; ++i) {
    if (items_[i] == id) return rank;
    if (items_[i] != 0) ++rank;
  }
  return -1;
}

int32_t TQlbBookmarkList::FirstIndex() const {
  for (int32_t i = 0; i < used_; ++i) {
    if (items_[i] != 0) return i;
  }
  return -1;
}

int32_t TQlbBookmarkList::LastIndex() const {
  // The last used entry is never a hole.
  return used_ - 1;
}

int32_t TQlbBookmarkList::NextIndex(int32_t index) const {
  if (index < 0 || index >= used_) return -1;
  for (int32_t i = index + 1; i < used_; ++i) {
    if (items_[i] != 0) return i;
  }
  return -1;
}

int32_t TQlbBookmarkList::PriorIndex(int32_t index) const {
  if (index < 0 || index >= used_) return -1;
  for (int32_t i = index - 1; i >= 0; --i) {
    if (items_[i] != 0) return i;
  }
  return -1;
}

int32_t TQlbBookmarkList::GetItem(int32_t index) const {
  assert(index >= 0 && index < used_);
  return items_[index];
}

void TQlbBookmarkList::SetItem(int32_t index, int32_t id) {
  assert(index >= 0 && index < used_);
  assert(id >= 0);
  ++changes_;
  const int32_t old = items_[index];
  items_[index] = id;
  // Each comparison yields 0 or 1: filling a hole adds 1, clearing an id subtracts 1, and
  // replacing one id by another changes nothing.
  liveCount_ += (id != 0) - (old != 0);
  DropTrailingHoles();
}

void TQlbBookmarkList::Clear() {
  ++changes_;
  used_ = 0;
  liveCount_ = 0;
}

void TQlbBookmarkList::Pack() {
  if (liveCount_ == used_) return;
  ++changes_;
  int32_t* end = std::remove(items_.get(), items_.get() + used_, 0);
  used_ = static_cast<int32_t>(end - items_.get());
  assert(used_ == liveCount_);
}

void TQlbBookmarkList::Assign(const TQlbBookmarkList& other) {
  // Clear would empty the source before it was read, so assigning a list to itself only drops its
  // holes.
  if (&other == this) {
    Pack();
    return;
  }
  Clear();
  for (int32_t i = 0; i < other.used_; ++i) {
    if (other.items_[i] != 0) Add(other.items_[i]);
  }
}

void TQlbBookmarkList::AssignBits(const TQlbBitArray& bits) {
  Clear();
  const uint8_t* bytes = bits.Bytes();
  for (int32_t b = 0; b < bits.ByteCount(); ++b) {
    // Takes the set bits from the lowest up, as byte & (byte - 1) clears the lowest one. Byte 1
    // holding 0x12 has bits 1 and 4 set and yields the ids 10 and 13.
    unsigned byte = bytes[b];
    while (byte != 0) {
      const int64_t id = int64_t{b} * 8 + std::countr_zero(byte) + 1;
      // Ids ascend, so once one exceeds int32_t the rest would too.
      if (id > std::numeric_limits<int32_t>::max()) return;
      Add(static_cast<int32_t>(id));
      byte &= byte - 1;
    }
  }
}

void TQlbBookmarkList::Sort() {
  ++changes_;
  // Selections are often already in order; std::sort stays O(n log n) there.
  std::sort(items_.get(), items_.get() + used_);
}

}  // namespace qlb
