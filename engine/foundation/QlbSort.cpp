#include "foundation/QlbSort.h"

#include <cassert>
#include <cstring>
#include <new>

#include "foundation/QlbErrors.h"

namespace qlb {

// A record node and its bytes live in one allocation. Nodes are held by raw
// pointers because the state block on the stack carries them; the sorter's
// destructor and Clear free every node through the adding-order list.
struct TQlbSorter::Node {
  Node* NextInOrder;
  Node* NextAdded;
  uint16_t Size;
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

TQlbSorter::Node* TQlbSorter::NewNode(const void* record, uint16_t size) {
  void* raw = ::operator new(sizeof(Node) + size);
  Node* node = new (raw) Node{nullptr, nullptr, size};
  if (size > 0) std::memcpy(node->Data(), record, size);
  return node;
}

void TQlbSorter::FreeNode(Node* node) {
  node->~Node();
  ::operator delete(static_cast<void*>(node));
}

TQlbSorter::TQlbSorter(TQlbStack* stack) : stack_(stack) {}

TQlbSorter::~TQlbSorter() { Clear(); }

void TQlbSorter::Add(const void* record, int32_t size) {
  Precondition(size >= 0 && size <= kMaxRecordSize, "TQlbSorter.Add: record size out of range");
  Node* node = NewNode(record, static_cast<uint16_t>(size));
  node->NextAdded = firstAdded_;
  firstAdded_ = node;
  if (head_ == nullptr) {
    head_ = node;
    cursor_ = node;
  } else {
    last_->NextInOrder = node;
  }
  last_ = node;
}

TQlbSorter::Node* TQlbSorter::SortChain(Node* head, uint8_t* flag) {
  if (head == nullptr || head->NextInOrder == nullptr) return head;
  // Deal the records alternately into two chains.
  Node* a = nullptr;
  Node* b = nullptr;
  Node** tailA = &a;
  Node** tailB = &b;
  bool toA = true;
  for (Node* n = head; n != nullptr; n = n->NextInOrder, toA = !toA) {
    Node**& tail = toA ? tailA : tailB;
    *tail = n;
    tail = &n->NextInOrder;
  }
  *tailA = nullptr;
  *tailB = nullptr;
  a = SortChain(a, flag);
  b = SortChain(b, flag);
  // Merge; on equal records the first chain's record comes first.
  Node* merged = nullptr;
  Node** tail = &merged;
  while (a != nullptr && b != nullptr) {
    if (compare_(context_, b->Data(), a->Data(), flag, compareData_)) {
      *tail = b;
      b = b->NextInOrder;
    } else {
      *tail = a;
      a = a->NextInOrder;
    }
    tail = &(*tail)->NextInOrder;
  }
  *tail = (a != nullptr) ? a : b;
  return merged;
}

void TQlbSorter::Sort(TQlbSortCompare function, void* context) {
  compare_ = function;
  context_ = context;
  uint8_t flag = 1;
  head_ = SortChain(head_, &flag);
  cursor_ = head_;
  last_ = head_;
  while (last_ != nullptr && last_->NextInOrder != nullptr) last_ = last_->NextInOrder;
}

int32_t TQlbSorter::Next(void* buffer) {
  if (cursor_ == nullptr) {
    endFlag_ = 1;
    return 0;
  }
  const uint16_t size = cursor_->Size;
  if (size > 0) std::memcpy(buffer, cursor_->Data(), size);
  cursor_ = cursor_->NextInOrder;
  return size;
}

void TQlbSorter::Clear() {
  Node* n = firstAdded_;
  while (n != nullptr) {
    Node* next = n->NextAdded;
    FreeNode(n);
    n = next;
  }
  firstAdded_ = head_ = cursor_ = last_ = nullptr;
  endFlag_ = 0;
}

void TQlbSorter::SaveState() {
  Node* state[4] = {firstAdded_, head_, cursor_, last_};
  static_assert(sizeof state == kStateSize);
  stack_->Push(state, kStateSize);
  stack_->Push(&compareData_, sizeof compareData_);
  stack_->Push(&endFlag_, sizeof endFlag_);
  // The saved records now belong to the stack side until restored.
  firstAdded_ = head_ = cursor_ = last_ = nullptr;
  endFlag_ = 0;
}

void TQlbSorter::RestoreState() {
  Clear();
  Node* state[4];
  stack_->Pop(&endFlag_, sizeof endFlag_);
  stack_->Pop(&compareData_, sizeof compareData_);
  stack_->Pop(state, kStateSize);
  firstAdded_ = state[0];
  head_ = state[1];
  cursor_ = state[2];
  last_ = state[3];
}

}  // namespace qlb
