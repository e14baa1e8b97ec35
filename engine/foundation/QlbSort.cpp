#include "foundation/QlbSort.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>

#include "foundation/QlbErrors.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qlb {

// Nodes are carved from chunks that only Clear frees: a sort of many small
// keys (an index rebuild, a temporary index per run) made one allocation per
// record. Nodes are held by raw pointers because the state block on the
// stack carries them along with the chunk list.
struct TQlbSorter::Node {
  Node* NextInOrder;
  uint16_t Size;
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct TQlbSorter::Chunk {
  Chunk* Next;
  size_t Used;
  size_t Capacity;
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

namespace {

// Chunks double from the first to the last size: a sort of ten rows takes
// a few KiB, one of a million records a chunk per few thousand.
constexpr size_t kFirstChunkBytes = 4096;
constexpr size_t kLastChunkBytes = 256 * 1024;

// Under the address sanitizer each record ends in a poisoned gap, as its
// own allocation's red zone did: a compare that reads past a record is
// still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kRecordGap = 16;
#else
constexpr size_t kRecordGap = 0;
#endif

}  // namespace

TQlbSorter::Node* TQlbSorter::NewNode(const void* record, uint16_t size) {
  // Each node starts where the last one's bytes (and gap) end, aligned for
  // its pointer.
  constexpr size_t align = alignof(Node);
  const size_t need = (sizeof(Node) + size + kRecordGap + align - 1) / align * align;
  if (chunks_ == nullptr || chunks_->Capacity - chunks_->Used < need) {
    const size_t grown = chunks_ == nullptr ? kFirstChunkBytes : std::min(chunks_->Capacity * 2, kLastChunkBytes);
    const size_t capacity = std::max(grown, need);
    void* raw = ::operator new(sizeof(Chunk) + capacity);
    chunks_ = new (raw) Chunk{chunks_, 0, capacity};
  }
  Node* node = new (chunks_->Bytes() + chunks_->Used) Node{nullptr, size};
  chunks_->Used += need;
  if (size > 0) std::memcpy(node->Data(), record, size);
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(node->Data() + size, need - sizeof(Node) - size);
#endif
  return node;
}

void TQlbSorter::FreeChunks(Chunk* chunk) {
  while (chunk != nullptr) {
    Chunk* next = chunk->Next;
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(chunk->Bytes(), chunk->Capacity);
#endif
    chunk->~Chunk();
    ::operator delete(static_cast<void*>(chunk));
    chunk = next;
  }
}

TQlbSorter::TQlbSorter(TQlbStack* stack) : stack_(stack) {}

TQlbSorter::~TQlbSorter() { Clear(); }

void TQlbSorter::Add(const void* record, int32_t size) {
  Precondition(size >= 0 && size <= kMaxRecordSize, "TQlbSorter.Add: record size out of range");
  Node* node = NewNode(record, static_cast<uint16_t>(size));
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
  FreeChunks(chunks_);
  chunks_ = nullptr;
  head_ = cursor_ = last_ = nullptr;
  endFlag_ = 0;
}

void TQlbSorter::SaveState() {
  void* state[4] = {chunks_, head_, cursor_, last_};
  static_assert(sizeof state == kStateSize);
  stack_->Push(state, kStateSize);
  stack_->Push(&compareData_, sizeof compareData_);
  stack_->Push(&endFlag_, sizeof endFlag_);
  // The saved records now belong to the stack side until restored.
  chunks_ = nullptr;
  head_ = cursor_ = last_ = nullptr;
  endFlag_ = 0;
}

void TQlbSorter::RestoreState() {
  Clear();
  void* state[4];
  stack_->Pop(&endFlag_, sizeof endFlag_);
  stack_->Pop(&compareData_, sizeof compareData_);
  stack_->Pop(state, kStateSize);
  chunks_ = static_cast<Chunk*>(state[0]);
  head_ = static_cast<Node*>(state[1]);
  cursor_ = static_cast<Node*>(state[2]);
  last_ = static_cast<Node*>(state[3]);
}

}  // namespace qlb
