// The engine's on-disk B-tree: an ordered set of fixed-length keys, one node
// per page of a file read and written through the page cache (a
// TQlbClientStorage owned by the tree). Index files and the full-text index
// build on it; the owner supplies the key order as a compare function.
//
// Page 0 holds the header, then the owner's area; page n is node n; node 1 is
// the root. Tables below level 4 use 16-bit references, from level 4 32-bit.
//
// Header below level 4 (offset 0 of page 0, then the owner's area at 14):
//   0  u16 node size          2  u16 key length      4  u16 entry size (key + 2)
//   6  u16 height            8  u16 node count      10  u16 minimum entries
//   12 u16 maximum entries
//   node size - 2: u16 first free node (read back by level 3 only, signed)
// Header from level 4 (owner's area at 30):
//   0  u32 marker 0x00E537AF  4  u16 table level     6  i32 node size
//   10 u16 key length         12 u16 entry size (key + 4)
//   14 u16 height             16 i32 node count      20 u16 minimum entries
//   22 u16 maximum entries    24 i32 first free node 28 u16 owner word
// Node (c = 2 below level 4, 4 from level 4):
//   0 first child (c bytes, 0 in a leaf; a free node: minus the next free node)
//   c u16 entry count
//   c + 2 entries: child (c bytes) then the key; entry j's child holds the keys
//         between entry j and j + 1, the first child those before entry 1.
// With an encryption object (a protected table's index) every node page is
// enciphered as a whole in the file (the cache holds it deciphered); page 0
// stays plain. Without one the file is as above.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QlbLevels.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbPageMan.h"

namespace qlb {

// Answers true when key a sorts before key b; may clear the flag.
using TQlbKeyCompare = bool (*)(void* context, const void* a, const void* b, uint8_t* flag,
                                uint32_t datum);

class TQlbEncryption;

class TQlbBTree {
 public:
  // Results of searching and changing operations.
  enum : int { kDone = 0, kNotFound = 1, kFailed = 2 };
  // Error field values.
  enum : uint16_t {
    kErrNone = 0,
    kErrEntry = 1,
    kErrFile = 2,
    kErrHeaderWrite = 3,
    kErrNodeSize = kMsgInvalidIndexSpecification,
    kErrCapacity = kMsgCapacityReached,
  };
  static constexpr uint32_t kMarker = 0x00E537AF;
  static constexpr int kPathSlots = 31;  // depths 0..30; slot 0 for new and sibling nodes
  static constexpr int kMaxHeight = kPathSlots - 1;
  static constexpr int kMaxSearchSteps = 100;

  explicit TQlbBTree(std::unique_ptr<TQlbClientStorage> storage);
  ~TQlbBTree();
  TQlbBTree(const TQlbBTree&) = delete;
  TQlbBTree& operator=(const TQlbBTree&) = delete;

  void SetCompare(uint32_t datum, TQlbKeyCompare function, void* context);
  // Before create or open; none (or the plain kind's) keeps nodes in the clear.
  void SetEncryption(TQlbEncryption* encryption);
  int32_t ChooseNodeSize(int32_t keyLength, int32_t expectedEntries) const;

  void CreateIndex(const std::u16string& fileName, int32_t nodeSize, uint32_t datum,
                   uint16_t ownerWord, uint16_t keyLength);
  void OpenIndex(const std::u16string& fileName, bool readOnly, uint32_t datum, bool exclusive);
  void Close();
  void Flush();
  void MakeEmpty();
  void Refresh();
  void Discard();
  void Reopen();
  bool IsOpen() const { return storage_->IsOpen() && headerPage_ != nullptr; }

  void ReadUserHeader(int32_t offset, void* destination, int32_t count);
  void WriteUserHeader(int32_t offset, const void* source, int32_t count);

  // The entry is a u32 child (ignored) followed by the key.
  int Insert(const void* entry);
  // Insert for a stream of neighbouring keys (ascending ones best): while
  // the tree has not changed otherwise since the last InsertNext and the key
  // lies between the separators above the leaf that insert reached, the key
  // goes into that leaf with one node search instead of a descent from the
  // root. A full leaf, or a key outside, takes Insert's path. The tree ends
  // byte for byte as the same Inserts leave it.
  int InsertNext(const void* entry);
  int Delete(const void* entry);
  int FindKey(void* key);
  int FindNext(void* key);
  int FindPrior(void* key);
  int FindFirst(void* key);
  int FindLast(void* key);
  // Hands the keys from the first one not less than `key` on, in order, to
  // visit until it answers false or the keys end: one descent from the root,
  // then along the path, without searching again. kDone, or kFailed (error
  // 1) for a node that cannot be.
  int WalkFrom(const void* key, const std::function<bool(const uint8_t* key)>& visit);
  // Fills an empty tree bottom-up from count keys in strictly ascending
  // order, next writing each into its buffer in turn (false: none left).
  // Every node but the root gets fill entries or as near as the count
  // allows, never fewer than the minimum (QlbBTree_bulk.cpp). kDone, or
  // kFailed with the tree left empty: error 1 for keys out of order or
  // fewer than count, the capacity error for a tree beyond the file's kind.
  int BulkLoad(int64_t count, int32_t fill, const std::function<bool(uint8_t* key)>& next);
  void CountEntries(int32_t& total, int32_t& repeats);
  int32_t GetKeyPosition(const void* key);

  // Limits of the owner's table level.
  int32_t LargestNodeSize() const { return !LevelHasLargeIndexes(Level) ? 32768 : 16777216; }
  int32_t MostNodes() const { return !LevelHasLargeIndexes(Level) ? 32766 : 1073741822; }
  int32_t HeaderSize() const { return !LevelHasLargeIndexes(Level) ? 14 : 30; }

  // Shape, as in the header.
  int32_t NodeSize = 0;
  uint16_t KeyLength = 0;
  uint16_t EntrySize = 0;
  uint16_t Height = 0;
  int32_t NodeCount = 0;
  uint16_t MinEntries = 0;
  uint16_t MaxEntries = 0;
  int32_t FirstFree = 0;
  uint16_t OwnerWord = 0;

  int16_t Level = 4;            // the owner's table level, set before create or open
  uint16_t Error = kErrNone;
  uint8_t HeaderWriteFlag = 1;  // write the header after every shape change
  uint8_t CompareFlag = 1;      // handed to every compare; the compare may clear it

  TQlbClientStorage& Storage() { return *storage_; }

 private:
  // One node as the tree reads and changes it: a page of the cache, which
  // holds a protected table's nodes deciphered.
  class NodeView {
   public:
    std::unique_ptr<TQlbClientStoragePage> Page;

    uint16_t GetWord(int32_t offset) const;
    int32_t GetInteger(int32_t offset) const;
    void PutWord(int32_t offset, uint16_t value);
    void PutInteger(int32_t offset, int32_t value);
    void Write(const void* source, int32_t sourceOffset, int32_t count, int32_t offset);
    void MoveBytes(int32_t sourceOffset, int32_t destinationOffset, int32_t count);
    void CopyFrom(const NodeView& other, int32_t sourceOffset, int32_t count, int32_t destinationOffset);
    const uint8_t* Data() const { return Page->Data(); }
    // A node taken for the tree starts as zeros.
    void ClearNew(int32_t size);
  };

  struct Slot {
    int32_t Node = 0;
    NodeView View;
    int32_t Index = 0;  // the child followed from this node on the last descent
  };

  int ChildWidth() const { return !LevelHasLargeIndexes(Level) ? 2 : 4; }
  int32_t EntryOffset(int32_t j) const { return entriesOffset_ + (j - 1) * EntrySize; }

  // Node fields of a selected page.
  int32_t FirstChild(const NodeView& p) const;
  void SetFirstChild(NodeView& p, int32_t child);
  uint16_t Count(const NodeView& p) const { return p.GetWord(countOffset_); }
  void SetCount(NodeView& p, uint16_t n) { p.PutWord(countOffset_, n); }
  int32_t EntryChild(const NodeView& p, int32_t j) const;
  void SetEntryChild(NodeView& p, int32_t j, int32_t child);
  const uint8_t* KeyAt(const NodeView& p, int32_t j) const;
  // Entry j to and from an in-memory entry (u32 child, then the key).
  void GetEntry(const NodeView& p, int32_t j, uint8_t* entry) const;
  void PutEntry(NodeView& p, int32_t j, const uint8_t* entry);
  void CopyEntries(NodeView& to, int32_t toFirst, const NodeView& from,
                   int32_t fromFirst, int32_t count);
  void ShiftEntries(NodeView& p, int32_t from, int32_t to, int32_t count);

  int InsertEntry(const void* entry);
  int DeleteEntry(const void* entry);
  bool Less(const void* a, const void* b);
  // Selects a node in a path slot; false (error 1) for an entry count that
  // the node cannot hold. A replaced node (taken for a split) is written over
  // before it is read, so its old count is not looked at.
  bool SelectNode(int slot, int32_t node, bool forWrite = false, bool replaced = false);
  // Whether a node is in the path's slots 1..upToLevel.
  bool OnPath(int32_t node, int upToLevel) const;
  int StepNext(void* key);
  int StepPrior(void* key);
  int CheckedStep(void* key, bool forward);
  // The cursor's leaf, selected alone, and its entry count; nullptr when the
  // tree is no longer as it was or the leaf cannot be taken that way (the
  // whole path's way then reports what is wrong).
  const NodeView* CursorLeaf(int32_t& count);
  // A step from the key last handed out to its neighbour in the same leaf;
  // -1 when the step cannot be taken that way.
  int StepInLeaf(void* key, bool forward);
  // kDone when the step from `from` to `to` kept the key order; else the
  // tree is damaged: kFailed with error kErrEntry.
  int CheckStepOrder(const void* from, const void* to, bool forward);
  NodeView& Page(int slot) { return path_[static_cast<size_t>(slot)].View; }
  // Index of the last entry not greater than the key; -1 with error 1.
  int32_t SearchNode(const NodeView& p, const void* key, bool& exact);
  // Descends to the key: 0 exact hit, 1 not found (at the leaf), 2 failure.
  int FindPosition(const void* key, int& level, int32_t& index);
  bool ValidChild(int32_t child) const { return child >= 1 && child <= NodeCount; }
  int DescendToLeaf(int level, int32_t node, bool last, void* key);

  bool EnsureFreeNodes(int needed);
  int32_t TakeNode();
  void FreeNode(int slot);

  void ReadHeader();
  void WriteHeader();
  void ShapeChanged();
  void SetLayout();
  void ReleasePath();
  void ClearState();
  void Fail(uint16_t error) { Error = error; }

  int64_t SubtreeSize(int level, int32_t node);
  bool Walk(int level, int32_t node, int32_t& total, int32_t& repeats, bool& havePrev);
  // Up the path from a level's first or last entry; the key found is the
  // cursor's.
  int Climb(int level, bool forward, void* key);

  std::unique_ptr<TQlbClientStorage> storage_;
  std::unique_ptr<TQlbClientStoragePage> headerPage_;
  std::array<Slot, kPathSlots> path_;
  int32_t countOffset_ = 2;
  int32_t entriesOffset_ = 4;
  std::vector<uint8_t> buffers_;  // three entry buffers of key length + 4 bytes
  std::vector<uint8_t> stepFrom_;  // the key a FindNext or FindPrior started from
  // The tree as a remembered position found it: any change counted since,
  // or another height or node count, makes the position stale.
  struct Shape {
    bool Valid = false;
    uint64_t Changes = 0;
    uint16_t Height = 0;
    int32_t NodeCount = 0;
  };
  Shape ShapeNow() const { return {true, changes_, Height, NodeCount}; }
  bool ShapeHolds(const Shape& shape) const {
    return shape.Valid && shape.Changes == changes_ && shape.Height == Height && shape.NodeCount == NodeCount;
  }
  // Where the last key a search or step handed out sits in the path, so that
  // the next step from that key moves on from there instead of from the
  // root. Every other use of the path or change of the tree counts in
  // changes_ and sends the next step down from the root again.
  struct Cursor {
    Shape Taken;
    int Level = 0;
    int32_t Index = 0;
  };
  void Touch() { ++changes_; }
  void NoteCursor(int level, int32_t index);
  // The path position of `key` when the position last handed out still
  // holds its bytes and the tree is as it was then.
  bool AtCursor(const void* key, int& level, int32_t& index);
  // FindKey within the cursor's leaf, when the tree is as it was and the
  // key lies between the leaf's first and last keys; -1 otherwise.
  int FindInCursorLeaf(void* key);
  uint64_t changes_ = 0;
  Cursor cursor_;
  // The leaf the last InsertNext wrote and the separators around it.
  struct InsertRun {
    Shape Taken;
    int32_t FirstFree = 0;
    int32_t Leaf = 0;
    bool HasLower = false;
    bool HasUpper = false;
  };
  void NoteInsertRun();
  bool InInsertRun(const uint8_t* key);
  InsertRun run_;
  std::vector<uint8_t> runBounds_;  // lower separator, then upper
  TQlbKeyCompare compare_ = nullptr;
  void* compareContext_ = nullptr;
  uint32_t compareData_ = 0;
  TQlbEncryption* encryption_ = nullptr;
};

}  // namespace qlb
