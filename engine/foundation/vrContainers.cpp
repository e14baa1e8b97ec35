/*
 * Implements two containers of fixed-size records that are copied as raw bytes: an array in one
 * growing block and a doubly linked list with a cursor. In the list, ownership runs from head_
 * along Next, while Prior, tail_ and current_ merely point into that chain. A null current_ means
 * past the end and goes with position_ == count_, so the methods that move the cursor or change
 * the count keep these in step. Sorting rearranges the Next chain alone and then rebuilds
 * everything derived from it. Neither container takes a lock.
 */
#include "foundation/vrContainers.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace qlb {

TDynArray::TDynArray(int32_t initialCapacity, int32_t itemSize) : itemSize_(itemSize) {
  assert(initialCapacity >= 1);
  assert(itemSize > 0);
  SetCapacity(initialCapacity);
}

// An index equal to count_ is allowed because Insert and Delete need the end of the used bytes.
// Both factors are widened before multiplying: 1,000,000 items of 4,000 bytes give 4,000,000,000,
// which an int32_t cannot hold.
size_t TDynArray::Offset(int32_t index) const {
  assert(index >= 0 && index <= count_);
  return static_cast<size_t>(index) * static_cast<size_t>(itemSize_);
}

int32_t TDynArray::GrownCapacity() const {
  // A capacity shrunk to 0 must still grow.
  if (capacity_ == 0) return 1;
  // The check comes before the doubling, which would overflow: 1,073,741,823 still doubles to
  // 2,147,483,646, one more throws.
  if (capacity_ > std::numeric_limits<int32_t>::max() / 2)
    throw std::length_error("dynamic array too long");
  return capacity_ * 2;
}

void TDynArray::SetCapacity(int32_t n) {
  assert(n >= count_);
  // The new block is allocated before any member changes, so a failed allocation leaves the array
  // as it was.
  auto data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n) *
                                                        static_cast<size_t>(itemSize_));
  if (count_ > 0) std::memcpy(data.get(), data_.get(), Offset(count_));
  data_ = std::move(data);
  capacity_ = n;
}

int32_t TDynArray::AddSlot() {
  // Growing may throw, so the count is raised only afterwards.
  if (count_ == capacity_) SetCapacity(GrownCapacity());
  return count_++;
}

void TDynArray::Insert(int32_t index, const void* item) {
  assert(index >= 0 && index <= count_);
  const size_t size = static_cast<size_t>(itemSize_);
  const size_t at = Offset(index);
  const size_t end = Offset(count_);
  const auto* source = static_cast<const uint8_t*>(item);
  if (count_ == capacity_) {
    const int32_t grownCapacity = GrownCapacity();
    auto data =
        std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(grownCapacity) * size);
    // Copying in two parts leaves a gap of one item at index, so the old items are copied once
    // instead of being moved again after a reallocation.
    std::memcpy(data.get(), data_.get(), at);
    std::memcpy(data.get() + at + size, data_.get() + at, end - at);
    // The old storage is still alive, so an item taken from it copies safely.
    std::memcpy(data.get() + at, source, size);
    data_ = std::move(data);
    capacity_ = grownCapacity;
  } else {
    uint8_t* base = data_.get();
    // An item among those moved up moves with them.
    const auto sourceAddress = reinterpret_cast<uintptr_t>(source);
    // Compared as integers, since < on pointers into unrelated blocks has no specified result and
    // the item usually lies elsewhere.
    const auto baseAddress = reinterpret_cast<uintptr_t>(base);
    // With 4-byte items, a count of 3 and index 1, at is 4 and end is 12. An item at byte 8 moves
    // to byte 12, so source follows it; one at byte 0 stays put.
    if (sourceAddress >= baseAddress + at && sourceAddress < baseAddress + end) source += size;
    std::memmove(base + at + size, base + at, end - at);
    std::memmove(base + at, source, size);
  }
  ++count_;
}

void TDynArray::Add(const void* item) { Insert(count_, item); }

void TDynArray::Delete(int32_t index) {
  assert(index >= 0 && index < count_);
  const size_t at = Offset(index);
  const size_t size = static_cast<size_t>(itemSize_);
  // With four 8-byte items, deleting index 1 moves 32 - 8 - 8 = 16 bytes down; deleting the last
  // item moves none. The capacity stays.
  std::memmove(data_.get() + at, data_.get() + at + size, Offset(count_) - at - size);
  --count_;
}

void TDynArray::GetItem(int32_t index, void* buffer) const {
  assert(index >= 0 && index < count_);
  std::memcpy(buffer, data_.get() + Offset(index), static_cast<size_t>(itemSize_));
}

void TDynArray::SetItem(int32_t index, const void* item) {
  assert(index >= 0 && index < count_);
  // memmove, unlike memcpy, allows the item to overlap the slot, for instance when it came from
  // ItemPtr.
  std::memmove(data_.get() + Offset(index), item, static_cast<size_t>(itemSize_));
}

// ---------------------------------------------------------------------------

// A node and its record are one allocation: the record follows the node
// header, which keeps it aligned for any fundamental type. Freeing walks the
// chain of owned successors in a loop, so a long list never recurses.
void TDoubleLinkedList::TNodeDeleter::operator()(TNode* node) const noexcept {
  while (node != nullptr) {
    // Detached first, because the node's destructor would otherwise free the rest of the chain
    // through a nested call of this deleter.
    TNode* next = node->Next.release();
    node->~TNode();
    ::operator delete(node);
    node = next;
  }
}

TDoubleLinkedList::TNodePtr TDoubleLinkedList::NewNode(const void* record) const {
  static_assert(sizeof(TNode) % alignof(std::max_align_t) == 0);
  // Raw storage with the node constructed in place; the deleter matches it with an explicit
  // destructor call and ::operator delete.
  void* memory = ::operator new(sizeof(TNode) + static_cast<size_t>(itemSize_));
  TNodePtr node(new (memory) TNode());
  std::memcpy(node->Record(), record, static_cast<size_t>(itemSize_));
  return node;
}

TDoubleLinkedList::TDoubleLinkedList(int32_t itemSize) : itemSize_(itemSize) {
  assert(itemSize > 0);
}

TDoubleLinkedList::~TDoubleLinkedList() = default;

void TDoubleLinkedList::Insert(const void* record) {
  TNodePtr node = NewNode(record);
  TNode* raw = node.get();
  if (current_ != nullptr) {
    TNode* prior = current_->Prior;
    // The pointer that owns the current node: its predecessor's Next, or head_ for the first node.
    TNodePtr& owner = prior != nullptr ? prior->Next : head_;
    // The chain from the current node on must move into the new node before owner is overwritten,
    // or that assignment would free it.
    raw->Next = std::move(owner);
    raw->Prior = prior;
    current_->Prior = raw;
    owner = std::move(node);
    ++position_;
  } else {
    raw->Prior = tail_;
    (tail_ != nullptr ? tail_->Next : head_) = std::move(node);
    tail_ = raw;
    // count_ is raised just below, so this equals the new count and the cursor stays past the end.
    position_ = count_ + 1;
  }
  ++count_;
}

void TDoubleLinkedList::DeleteCurrent() {
  if (current_ == nullptr) return;
  TNode* prior = current_->Prior;
  TNode* next = current_->Next.get();
  if (next != nullptr) {
    next->Prior = prior;
  } else {
    tail_ = prior;
  }
  TNodePtr& owner = prior != nullptr ? prior->Next : head_;
  // The successor is released from the current node before that node is freed, so the deleter
  // stops after one node. Removing the last node leaves current_ null and position_ equal to the
  // lowered count.
  owner = std::move(current_->Next);  // frees the current node
  current_ = next;
  --count_;
}

void TDoubleLinkedList::First() {
  current_ = head_.get();
  position_ = 0;
}

void TDoubleLinkedList::Last() {
  current_ = tail_;
  position_ = count_ > 0 ? count_ - 1 : 0;
}

void TDoubleLinkedList::Next() {
  if (current_ == nullptr) {
    First();
    return;
  }
  current_ = current_->Next.get();
  ++position_;
}

void TDoubleLinkedList::Prior() {
  if (current_ == nullptr) {
    Last();
    return;
  }
  current_ = current_->Prior;
  position_ = current_ != nullptr ? position_ - 1 : count_;
}

void TDoubleLinkedList::SetPosition(int32_t p) {
  assert(p >= 0 && p <= count_);
  if (p == position_) return;
  if (p == count_) {
    current_ = nullptr;
    position_ = count_;
    return;
  }
  // Walk from whichever of the head, the tail and the cursor is nearest.
  const int32_t fromHead = p;
  const int32_t fromTail = count_ - 1 - p;
  // Past the end there is no node to walk from, so the maximum rules the cursor out. With 10
  // records, the cursor at 6 and p = 4, the distances are 4 from the head, 5 from the tail and 2
  // from the cursor, which wins.
  const int32_t fromCursor = current_ != nullptr ? (p > position_ ? p - position_ : position_ - p)
                                                 : std::numeric_limits<int32_t>::max();
  TNode* node;
  int32_t at;
  if (fromCursor <= fromHead && fromCursor <= fromTail) {
    node = current_;
    at = position_;
  } else if (fromHead <= fromTail) {
    node = head_.get();
    at = 0;
  } else {
    node = tail_;
    at = count_ - 1;
  }
  for (; at < p; ++at) node = node->Next.get();
  for (; at > p; --at) node = node->Prior;
  current_ = node;
  position_ = p;
}

void* TDoubleLinkedList::GetCurrent() { return current_ != nullptr ? current_->Record() : nullptr; }

const void* TDoubleLinkedList::GetCurrent() const {
  return current_ != nullptr ? current_->Record() : nullptr;
}

void TDoubleLinkedList::Clear() {
  head_.reset();
  tail_ = nullptr;
  current_ = nullptr;
  count_ = 0;
  position_ = 0;
}

void TDoubleLinkedList::Append(TNodePtr& chain, TNodePtr&& rest) {
  if (!rest) return;
  TNodePtr* slot = &chain;
  while (*slot) slot = &(*slot)->Next;
  *slot = std::move(rest);
}

// Merges the sorted chains into left. The left node is taken unless the
// right one must come before it, which keeps equal records in their order.
void TDoubleLinkedList::Merge(TNodePtr& left, TNodePtr& right, TCompare compare, void* context) {
  TNodePtr result;
  TNodePtr* slot = &result;
  try {
    while (left && right) {
      // A reference to the chain that gives up its front node, so the two moves below advance that
      // chain itself.
      TNodePtr& from = compare(context, left->Record(), right->Record()) ? right : left;
      *slot = std::move(from);
      from = std::move((*slot)->Next);
      slot = &(*slot)->Next;
    }
  } catch (...) {
    *slot = std::move(left);
    // When compare throws, the merged part, the rest of left and the rest of right are joined into
    // one chain, so no node is lost.
    Append(result, std::move(right));
    left = std::move(result);
    throw;
  }
  *slot = left ? std::move(left) : std::move(right);
  left = std::move(result);
}

// Sorts the first n nodes of head (exactly n). On an exception every node is
// back in head.
void TDoubleLinkedList::SortRun(TNodePtr& head, int32_t n, TCompare compare, void* context) {
  if (n < 2) return;
  const int32_t leftCount = n / 2;
  TNode* cut = head.get();
  // Stops on the last node of the left half: for n = 5 that is the second node, leaving 2 nodes in
  // head and 3 in right.
  for (int32_t i = 1; i < leftCount; ++i) cut = cut->Next.get();
  TNodePtr right = std::move(cut->Next);
  try {
    SortRun(head, leftCount, compare, context);
    SortRun(right, n - leftCount, compare, context);
    Merge(head, right, compare, context);
  } catch (...) {
    // If the merge threw, right is already empty and this does nothing; if a half's sort threw, it
    // joins the halves again.
    Append(head, std::move(right));
    throw;
  }
}

// Sorting leaves Prior and tail_ stale, so one pass along Next restores them. It must also run
// after a failed sort, before the list is used again.
void TDoubleLinkedList::Relink() {
  TNode* prior = nullptr;
  for (TNode* node = head_.get(); node != nullptr; node = node->Next.get()) {
    node->Prior = prior;
    prior = node;
  }
  tail_ = prior;
  current_ = head_.get();
  position_ = 0;
}

void TDoubleLinkedList::Sort(TCompare compare, void* context) {
  if (!head_) return;
  try {
    SortRun(head_, count_, compare, context);
  } catch (...) {
    Relink();
    throw;
  }
  Relink();
}

}  // namespace qlb
