// Containers. Two hold fixed-size records copied by value as raw bytes.
// TDynArray is a growable array addressed by index (the full-text keyword
// buffer, member-signature builders, the SQL layer); TDoubleLinkedList is a
// doubly linked list with a cursor and a stable merge sort (the SQL result
// set keeps and sorts its rows in it). Both call only the C++ library.
// TvrRecencyList links records that carry their own links (the page cache's
// tiles, the container's cached pages) in the order they joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qlb {

class TDynArray {
 public:
  // initialCapacity >= 1 items of itemSize bytes each; empty.
  TDynArray(int32_t initialCapacity, int32_t itemSize);
  virtual ~TDynArray() = default;

  TDynArray(const TDynArray&) = delete;
  TDynArray& operator=(const TDynArray&) = delete;

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }

  // Reallocates to n items; it may shrink, but never below the count.
  void SetCapacity(int32_t n);

  // Grows when full, raises the count and returns the new slot's index; the
  // slot's bytes are not initialised.
  int32_t AddSlot();
  // Copies the item into index (0..Count()), moving the later items up. The
  // item may lie inside this array.
  void Insert(int32_t index, const void* item);
  // Appends a copy of the item.
  virtual void Add(const void* item);
  // Moves the items after index down by one.
  virtual void Delete(int32_t index);

  void GetItem(int32_t index, void* buffer) const;
  void SetItem(int32_t index, const void* item);
  // Valid until the array grows or its capacity changes.
  void* ItemPtr(int32_t index) { return data_.get() + Offset(index); }
  const void* ItemPtr(int32_t index) const { return data_.get() + Offset(index); }

  void Clear() { count_ = 0; }

 private:
  size_t Offset(int32_t index) const;
  int32_t GrownCapacity() const;

  int32_t capacity_ = 0;
  int32_t count_ = 0;
  int32_t itemSize_;
  std::unique_ptr<uint8_t[]> data_;
};

class TDoubleLinkedList {
 public:
  // True when the first record must come after the second.
  using TCompare = bool (*)(void* context, const void* first, const void* second);

  explicit TDoubleLinkedList(int32_t itemSize);
  virtual ~TDoubleLinkedList();

  TDoubleLinkedList(const TDoubleLinkedList&) = delete;
  TDoubleLinkedList& operator=(const TDoubleLinkedList&) = delete;

  int32_t Count() const { return count_; }
  // The cursor's 0-based index; Count() when it is past the end.
  int32_t Position() const { return position_; }
  bool IsEmpty() const { return head_ == nullptr; }

  // A copy of the record goes before the current node (the position grows by
  // one and still names that node), or at the tail when the cursor is past
  // the end (the position becomes the new count).
  void Insert(const void* record);
  // Frees the current node; the next one becomes current, the position stays.
  void DeleteCurrent();

  void First();
  void Last();
  // Off the last node to past the end; from past the end to the first node.
  void Next();
  // Off the first node to past the end; from past the end to the last node.
  void Prior();
  // p within 0..Count(); Count() puts the cursor past the end.
  void SetPosition(int32_t p);

  // The current record's bytes, or null past the end.
  void* GetCurrent();
  const void* GetCurrent() const;

  void Clear();

  // Stable top-down merge sort that relinks nodes without copying records;
  // afterwards the cursor is on the first node. If compare throws, every
  // record is kept (in some order) and the exception passes on.
  void Sort(TCompare compare, void* context);

 private:
  struct TNode;
  struct TNodeDeleter {
    void operator()(TNode* node) const noexcept;
  };
  using TNodePtr = std::unique_ptr<TNode, TNodeDeleter>;
  struct TNode {
    TNodePtr Next;  // each node owns its successor; the list owns the head
    TNode* Prior = nullptr;
    uint8_t* Record() { return reinterpret_cast<uint8_t*>(this) + sizeof(TNode); }
  };

  TNodePtr NewNode(const void* record) const;
  static void SortRun(TNodePtr& head, int32_t n, TCompare compare, void* context);
  static void Merge(TNodePtr& left, TNodePtr& right, TCompare compare, void* context);
  static void Append(TNodePtr& chain, TNodePtr&& rest);
  void Relink();

  int32_t itemSize_;
  TNodePtr head_;
  TNode* tail_ = nullptr;
  TNode* current_ = nullptr;
  int32_t count_ = 0;
  int32_t position_ = 0;
};

// Nodes in the order they joined, through two link members of their own, so
// that joining and leaving allocate nothing. A node is on at most one list.
template <class T, T* T::*Older = &T::Older, T* T::*Newer = &T::Newer>
struct TvrRecencyList {
  T* Newest = nullptr;
  T* Oldest = nullptr;
  size_t Count = 0;

  void PushNewest(T* t) {
    t->*Newer = nullptr;
    t->*Older = Newest;
    (Newest != nullptr ? Newest->*Newer : Oldest) = t;
    Newest = t;
    ++Count;
  }
  void PushOldest(T* t) {
    t->*Older = nullptr;
    t->*Newer = Oldest;
    (Oldest != nullptr ? Oldest->*Older : Newest) = t;
    Oldest = t;
    ++Count;
  }
  void Unlink(T* t) {
    (t->*Newer != nullptr ? (t->*Newer)->*Older : Newest) = t->*Older;
    (t->*Older != nullptr ? (t->*Older)->*Newer : Oldest) = t->*Newer;
    t->*Newer = t->*Older = nullptr;
    --Count;
  }
};

}  // namespace qlb
