// The session's sorter: variable-length records copied into memory and put in
// the caller's order by a merge sort over a linked chain, so no record is
// moved. Index rebuilding, result ordering, full-text work and the script
// language use it; a nested user saves the state on the session's TQlbStack.
#pragma once

#include <cstdint>

#include "foundation/QlbStack.h"

namespace qlb {

// Answers true when record a sorts before record b. The flag byte is the
// sorter's; the function may clear it.
using TQlbSortCompare = bool (*)(void* context, const void* a, const void* b, uint8_t* flag,
                                 uint32_t datum);

class TQlbSorter {
 public:
  static constexpr int32_t kMaxRecordSize = 32767;
  static constexpr uint32_t kDefaultCapacityHint = 20000;
  // The saved state: the chunk list, three node pointers, the compare datum
  // and the end flag.
  static constexpr int32_t kStateSize = 4 * static_cast<int32_t>(sizeof(void*));

  explicit TQlbSorter(TQlbStack* stack);
  ~TQlbSorter();
  TQlbSorter(const TQlbSorter&) = delete;
  TQlbSorter& operator=(const TQlbSorter&) = delete;

  // Appends a copy of size (0..32,767) bytes at the end of the order chain.
  void Add(const void* record, int32_t size);
  void SetCompareData(uint32_t datum) { compareData_ = datum; }
  uint32_t CompareData() const { return compareData_; }
  // Sorts the order chain and puts the read cursor on its first record.
  void Sort(TQlbSortCompare function, void* context);
  // Copies the record at the cursor and moves on; returns its size. With no
  // record left it sets the end flag, copies nothing and returns 0.
  int32_t Next(void* buffer);
  bool Eof() const { return cursor_ == nullptr; }
  bool EndFlag() const { return endFlag_ != 0; }
  void Clear();

  // Pushes the state onto the stack and starts empty; RestoreState clears the
  // sorter and takes the saved records, cursor, datum and end flag back.
  void SaveState();
  void RestoreState();

  uint32_t CapacityHint = kDefaultCapacityHint;  // kept for users; not consulted

 private:
  struct Node;
  struct Chunk;
  Node* NewNode(const void* record, uint16_t size);
  static void FreeChunks(Chunk* chunk);
  Node* SortChain(Node* head, uint8_t* flag);

  TQlbStack* stack_;  // not owned
  // State, saved and restored as one block.
  Chunk* chunks_ = nullptr;     // the records' memory, newest chunk first
  Node* head_ = nullptr;        // order chain
  Node* cursor_ = nullptr;
  Node* last_ = nullptr;        // last node of the order chain
  uint32_t compareData_ = 0;
  uint8_t endFlag_ = 0;
  TQlbSortCompare compare_ = nullptr;
  void* context_ = nullptr;
};

// The sorter is the session's: whoever else is using it gets its state back
// however the user's work ends.
class TQlbSorterScope {
 public:
  explicit TQlbSorterScope(TQlbSorter& sorter) : sorter_(sorter) { sorter_.SaveState(); }
  ~TQlbSorterScope() { sorter_.RestoreState(); }
  TQlbSorterScope(const TQlbSorterScope&) = delete;
  TQlbSorterScope& operator=(const TQlbSorterScope&) = delete;

 private:
  TQlbSorter& sorter_;
};

}  // namespace qlb
