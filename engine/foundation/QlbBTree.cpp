/*
 * Implements a B-tree of fixed-length keys whose nodes are pages of one storage: page 0 holds the
 * header and node 1 is the root. Searches walk down from the root and record, in path_ slots 1 to
 * Height, the node and index taken at each level; inserts, deletes and steps climb back through
 * these records. Slot 0 is a scratch slot for siblings, new nodes and free nodes. The cursor and
 * the insert run remember a leaf position, so neighbouring calls can skip the descent while the
 * tree's shape stamp still holds. An index must be created or opened, and a compare function set,
 * before keys are searched. Failures set Error through Fail and come back as kFailed or a neutral
 * value.
 */
#include "foundation/QlbBTree.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "foundation/QlbByteSource.h"
#include "foundation/QlbCrypt.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbLevels.h"
#include "foundation/vrMemory.h"

namespace qlb {
namespace {

// Either whole nodes fill a block or whole blocks fill a node. With blocks of 4096, a node of 512
// passes (4096 % 512 is 0), while one of 6144 fails because 2048 bytes are left over.
bool NodeSizeFitsBlocks(int32_t nodeSize, int32_t blockSize) {
  if (nodeSize <= 0 || blockSize <= 0) return false;
  return nodeSize <= blockSize ? blockSize % nodeSize == 0 : nodeSize % blockSize == 0;
}

}  // namespace

TQlbBTree::TQlbBTree(std::unique_ptr<TQlbClientStorage> storage) : storage_(std::move(storage)) {
  assert(storage_ != nullptr);
}

// An exception that left the destructor would end the program, so the page manager's errors stop
// here. Callers who need to know about a failed close call Close themselves first.
TQlbBTree::~TQlbBTree() {
  try {
    Close();
  } catch (const EvrException&) {
    // A failed write while the storage is released has nowhere to go here.
  }
}

// FindPosition refuses to run without a compare function. CreateIndex and OpenIndex overwrite the
// datum with their own argument, so a datum given here before them does not last.
void TQlbBTree::SetCompare(uint32_t datum, TQlbKeyCompare function, void* context) {
  compareData_ = datum;
  compare_ = function;
  compareContext_ = context;
}

// The cipher reaches the storage in CreateIndex and OpenIndex, so a change made while an index is
// open has no effect on it until the next of those calls.
void TQlbBTree::SetEncryption(TQlbEncryption* encryption) { encryption_ = encryption; }

// A strict "less than": equality is found by asking both ways round. The compare gets the address
// of CompareFlag and may change it, which is why the probing methods save the flag and put it
// back.
bool TQlbBTree::Less(const void* a, const void* b) {
  return compare_(compareContext_, a, b, &CompareFlag, compareData_);
}

// ---------------------------------------------------------------------------
// Node views

uint16_t TQlbBTree::NodeView::GetWord(int32_t offset) const { return Page->GetWord(offset); }
int32_t TQlbBTree::NodeView::GetInteger(int32_t offset) const { return Page->GetInteger(offset); }
void TQlbBTree::NodeView::PutWord(int32_t offset, uint16_t value) { Page->PutWord(offset, value); }
void TQlbBTree::NodeView::PutInteger(int32_t offset, int32_t value) { Page->PutInteger(offset, value); }

void TQlbBTree::NodeView::Write(const void* source, int32_t sourceOffset, int32_t count, int32_t offset) {
  Page->Write(source, sourceOffset, count, offset);
}

void TQlbBTree::NodeView::MoveBytes(int32_t sourceOffset, int32_t destinationOffset, int32_t count) {
  Page->MoveBytes(sourceOffset, destinationOffset, count);
}

void TQlbBTree::NodeView::CopyFrom(const NodeView& other, int32_t sourceOffset, int32_t count,
                                   int32_t destinationOffset) {
  Page->CopyFrom(*other.Page, sourceOffset, count, destinationOffset);
}

// The bytes are zeroed directly in the buffer, not through the page's write calls, so the page has
// to be marked modified by hand.
void TQlbBTree::NodeView::ClearNew(int32_t size) {
  std::memset(Page->Data(), 0, static_cast<size_t>(size));
  Page->MarkModified();
}

// ---------------------------------------------------------------------------
// Node fields

int32_t TQlbBTree::FirstChild(const NodeView& p) const {
  // Signed: a free node holds the negated next free node here.
  return !LevelHasLargeIndexes(Level) ? static_cast<int16_t>(p.GetWord(0)) : p.GetInteger(0);
}

// At the narrow levels a negative free link is cut to 16 bits, and FirstChild's signed read
// restores it: -5 is stored as 65531 and read back as -5.
void TQlbBTree::SetFirstChild(NodeView& p, int32_t child) {
  if (!LevelHasLargeIndexes(Level)) {
    p.PutWord(0, static_cast<uint16_t>(child));
  } else {
    p.PutInteger(0, child);
  }
}

// Free links are kept in the first child field alone, so a narrow entry child is read unsigned,
// unlike FirstChild.
int32_t TQlbBTree::EntryChild(const NodeView& p, int32_t j) const {
  return !LevelHasLargeIndexes(Level) ? p.GetWord(EntryOffset(j)) : p.GetInteger(EntryOffset(j));
}

void TQlbBTree::SetEntryChild(NodeView& p, int32_t j, int32_t child) {
  if (!LevelHasLargeIndexes(Level)) {
    p.PutWord(EntryOffset(j), static_cast<uint16_t>(child));
  } else {
    p.PutInteger(EntryOffset(j), child);
  }
}

// Entries are numbered from 1. The pointer leads into the page's buffer and holds only while that
// slot keeps the node selected and its entries are not shifted.
const uint8_t* TQlbBTree::KeyAt(const NodeView& p, int32_t j) const {
  return p.Data() + EntryOffset(j) + ChildWidth();
}

// Outside a node an entry has one form at every level: four bytes of child, then the key. PutEntry
// narrows the child again, so the split and merge code need not know the node's child width.
void TQlbBTree::GetEntry(const NodeView& p, int32_t j, uint8_t* entry) const {
  TvrMemory::PutUInt32(entry, 0, static_cast<uint32_t>(EntryChild(p, j)));
  std::memcpy(entry + 4, KeyAt(p, j), KeyLength);
}

void TQlbBTree::PutEntry(NodeView& p, int32_t j, const uint8_t* entry) {
  SetEntryChild(p, j, static_cast<int32_t>(TvrMemory::GetUInt32(entry, 0)));
  p.Write(entry, 4, KeyLength, EntryOffset(j) + ChildWidth());
}

// A count of zero or less copies nothing. The split relies on this when the new entry lands at the
// edge of a half.
void TQlbBTree::CopyEntries(NodeView& to, int32_t toFirst,
                            const NodeView& from, int32_t fromFirst, int32_t count) {
  if (count > 0) to.CopyFrom(from, EntryOffset(fromFirst), count * EntrySize, EntryOffset(toFirst));
}

// Moves entries inside one node, where the source and destination ranges usually overlap. The
// count field is left to the caller.
void TQlbBTree::ShiftEntries(NodeView& p, int32_t from, int32_t to, int32_t count) {
  if (count > 0) p.MoveBytes(EntryOffset(from), EntryOffset(to), count * EntrySize);
}

// ---------------------------------------------------------------------------
// Path and search

bool TQlbBTree::SelectNode(int slot, int32_t node, bool forWrite, bool replaced) {
  Slot& s = path_[static_cast<size_t>(slot)];
  TQlbClientStoragePage& page = *s.View.Page;
  // The slot's own record is not enough: the page may have been released, or moved to another page
  // number, since the slot was filled.
  const bool selected = s.Node == node && page.IsSelected() && page.PageNumber() == node;
  if (!selected) {
    if (forWrite) {
      page.SelectPageForWrite(node);
    } else {
      page.SelectPage(node);
    }
    s.Node = node;
  }
  // The count is checked on every selection, also of a node still selected:
  // another slot may have reached the same node of a damaged file since.
  if (!replaced && Count(s.View) > MaxEntries) {
    // The slot forgets the node, so that a later call cannot take the refused page for a selected
    // one.
    s.Node = 0;
    page.Release();
    Fail(kErrEntry);
    return false;
  }
  return true;
}

// Looks only at slots 1 to upToLevel, since deeper slots may still hold nodes of an earlier path.
// With upToLevel 0 the answer is false, which suits a descent starting at the root.
bool TQlbBTree::OnPath(int32_t node, int upToLevel) const {
  for (int lvl = 1; lvl <= upToLevel; ++lvl) {
    if (path_[static_cast<size_t>(lvl)].Node == node) return true;
  }
  return false;
}

// Returns how many keys of the node are not greater than the key, from 0 to the count, or -1 on
// failure. The loop narrows down to the first key not less than the key. With 10, 20, 30, 40, a
// search for 30 gives 3 and exact, 25 gives 2, 5 gives 0 and 50 gives 4.
int32_t TQlbBTree::SearchNode(const NodeView& p, const void* key, bool& exact) {
  exact = false;
  // The node's bytes, the compare and its arguments are held in locals: the
  // compare is an opaque call, after which members would be read again at
  // every step.
  const uint8_t* const data = p.Data();
  const int32_t count = TvrMemory::GetWord(data, static_cast<size_t>(countOffset_));
  // The count comes from the page and bounds every key address below, so it is checked before the
  // first key is read.
  if (count > MaxEntries) {
    Fail(kErrEntry);
    return -1;
  }
  if (count == 0) return 0;
  // Key j (from 1) sits at data + base + j * stride.
  const int64_t stride = EntrySize;
  const int64_t base = entriesOffset_ + ChildWidth() - stride;
  const TQlbKeyCompare less = compare_;
  void* const context = compareContext_;
  const uint32_t datum = compareData_;
  uint8_t* const flag = &CompareFlag;
  const auto keyAt = [data, base, stride](int32_t j) { return data + (base + j * stride); };
  int32_t lo = 1;
  int32_t hi = count;
  for (int steps = 0; hi > lo; ++steps) {
    if (steps >= kMaxSearchSteps) {
      Fail(kErrEntry);
      return -1;
    }
    const int32_t mid = (lo + hi) / 2;
    // A node of a large cache is seldom in the processor's caches: the two
    // keys the next step may compare with are fetched during this compare.
    __builtin_prefetch(keyAt((lo + mid) / 2));
    // These are the two possible next middles. With lo 1 and hi 100, mid is 50, and the next
    // compare reads key 25 or key 75.
    __builtin_prefetch(keyAt((mid + 1 + hi) / 2));
    if (less(context, keyAt(mid), key, flag, datum)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The loop never compares the last key when every middle was smaller, so the key may still lie
  // beyond it. This test and the next tell before, equal and after apart.
  if (less(context, key, keyAt(hi), flag, datum)) return hi - 1;
  exact = !less(context, keyAt(hi), key, flag, datum);
  return hi;
}

// Searches from the root to the key. On kDone, level and index name the match, which may stand in
// an inner node; on kNotFound they name the leaf and the number of smaller keys in it. On kFailed
// both are left unset. The tree must not be empty: callers test Height first.
int TQlbBTree::FindPosition(const void* key, int& level, int32_t& index) {
  Precondition(compare_ != nullptr, "TQlbBTree: no compare function");
  int32_t node = 1;
  for (int lvl = 1;; ++lvl) {
    if (!SelectNode(lvl, node)) return kFailed;
    bool exact = false;
    const int32_t i = SearchNode(Page(lvl), key, exact);
    if (i < 0) return kFailed;
    // Above the final level the index also names the child taken: 0 for the first child, i for the
    // child of entry i. Insert, delete and Climb depend on this meaning.
    path_[static_cast<size_t>(lvl)].Index = i;
    if (exact || lvl >= Height) {
      level = lvl;
      index = i;
      return exact ? kDone : kNotFound;
    }
    node = i == 0 ? FirstChild(Page(lvl)) : EntryChild(Page(lvl), i);
    // A node met twice on one path is a cycle of a damaged file.
    if (!ValidChild(node) || OnPath(node, lvl)) {
      Fail(kErrEntry);
      return kFailed;
    }
  }
}

// Follows the left or right edge of a subtree down to its leaf and copies the first or last key
// there. The slots above level must already hold the path to this subtree, because the cycle check
// compares against them.
int TQlbBTree::DescendToLeaf(int level, int32_t node, bool last, void* key) {
  for (int lvl = level;; ++lvl) {
    if (!ValidChild(node) || OnPath(node, lvl - 1)) {
      Fail(kErrEntry);
      return kFailed;
    }
    if (!SelectNode(lvl, node)) return kFailed;
    NodeView& p = Page(lvl);
    const int32_t c = Count(p);
    if (lvl >= Height) {
      // An empty leaf is not an error here, as the root of an emptied tree is one.
      if (c == 0) return kNotFound;
      const int32_t j = last ? c : 1;
      std::memcpy(key, KeyAt(p, j), KeyLength);
      path_[static_cast<size_t>(lvl)].Index = j;
      return kDone;
    }
    if (c == 0) {  // only a leaf root may be empty
      Fail(kErrEntry);
      return kFailed;
    }
    // The index records the child taken, so Climb can later continue from this node. In the leaf
    // it is the number of the key itself.
    path_[static_cast<size_t>(lvl)].Index = last ? c : 0;
    node = last ? EntryChild(p, c) : FirstChild(p);
  }
}

// Finds the nearest separator beside the subtree just finished. If child 2 of a node with 3 keys
// was taken, the next key is entry 3 and the prior key is entry 2; if child 3 was taken, going
// forward finds nothing there and moves one level up.
int TQlbBTree::Climb(int level, bool forward, void* key) {
  for (int lvl = level - 1; lvl >= 1; --lvl) {
    NodeView& p = Page(lvl);
    const int32_t idx = path_[static_cast<size_t>(lvl)].Index;
    const int32_t j = forward ? idx + 1 : idx;
    if (Count(p) > MaxEntries) {
      Fail(kErrEntry);
      return kFailed;
    }
    if (j >= 1 && j <= Count(p)) {
      std::memcpy(key, KeyAt(p, j), KeyLength);
      path_[static_cast<size_t>(lvl)].Index = j;
      NoteCursor(lvl, j);
      return kDone;
    }
  }
  return kNotFound;
}

// The path's index at this level must already equal the index given, because AtCursor and
// CursorLeaf compare the two and reject the cursor when they differ.
void TQlbBTree::NoteCursor(int level, int32_t index) {
  cursor_.Taken = ShapeNow();
  cursor_.Level = level;
  cursor_.Index = index;
}

// Tells whether the caller's key is the one the cursor stands on, and makes its path usable again.
// False means "search from the root", not failure.
bool TQlbBTree::AtCursor(const void* key, int& level, int32_t& index) {
  if (!ShapeHolds(cursor_.Taken)) return false;
  // The path's pages may have been given back to the cache meanwhile: they
  // are selected again, and the position must still hold the same bytes.
  for (int lvl = 1; lvl <= cursor_.Level; ++lvl) {
    const Slot& s = path_[static_cast<size_t>(lvl)];
    if (!ValidChild(s.Node) || (lvl == 1 && s.Node != 1) || !SelectNode(lvl, s.Node)) {
      // The error is cleared because this was only an attempt; the full search that follows
      // reports whatever is really wrong.
      Error = kErrNone;
      return false;
    }
  }
  const NodeView& p = Page(cursor_.Level);
  // The key bytes are compared, not ordered by the compare function: the caller may have passed
  // another key than the one last returned.
  if (cursor_.Index < 1 || cursor_.Index > Count(p) ||
      path_[static_cast<size_t>(cursor_.Level)].Index != cursor_.Index ||
      std::memcmp(KeyAt(p, cursor_.Index), key, KeyLength) != 0) {
    return false;
  }
  level = cursor_.Level;
  index = cursor_.Index;
  return true;
}

// Gives the leaf the cursor stands in, selecting that one page at most, or nullptr when the cursor
// is stale, stands in an inner node or its page cannot be selected. Callers then take the full
// way.
const TQlbBTree::NodeView* TQlbBTree::CursorLeaf(int32_t& count) {
  if (Height == 0 || cursor_.Level != Height || !ShapeHolds(cursor_.Taken)) return nullptr;
  const int level = cursor_.Level;
  Slot& s = path_[static_cast<size_t>(level)];
  if (s.Index != cursor_.Index || !ValidChild(s.Node) || (level == 1 && s.Node != 1)) return nullptr;
  TQlbClientStoragePage& page = *s.View.Page;
  if (!page.IsSelected() || page.PageNumber() != s.Node) {
    if (!SelectNode(level, s.Node)) {
      Error = kErrNone;
      return nullptr;
    }
  }
  // A count beyond the node's room takes the slow way, which reports it.
  count = TvrMemory::GetWord(s.View.Data(), static_cast<size_t>(countOffset_));
  return count > MaxEntries ? nullptr : &s.View;
}

int TQlbBTree::StepInLeaf(void* key, bool forward) {
  // Only the leaf is selected while the step stays in it; a step that
  // leaves it takes StepNext's way, which selects the whole path again.
  int32_t c = 0;
  const NodeView* leaf = CursorLeaf(c);
  if (leaf == nullptr) return -1;
  const NodeView& p = *leaf;
  Slot& s = path_[static_cast<size_t>(cursor_.Level)];
  const int32_t i = cursor_.Index;
  const int32_t j = forward ? i + 1 : i - 1;
  // Minus one means "not handled here", while zero and above is a final answer to CheckedStep. In
  // a leaf of 40 entries, a step forward from entry 40 gives j = 41 and is passed on.
  if (i < 1 || i > c || j < 1 || j > c) return -1;
  const uint8_t* from = KeyAt(p, i);
  if (std::memcmp(from, key, KeyLength) != 0) return -1;
  Error = kErrNone;
  std::memcpy(key, KeyAt(p, j), KeyLength);
  s.Index = j;
  // The order is checked against the neighbour in the node, which holds the
  // bytes the step started from.
  if (CheckStepOrder(from, key, forward) != kDone) return kFailed;
  cursor_.Index = j;
  return kDone;
}

// Answers FindKey from the cursor's leaf when the key lies between that leaf's first and last key.
// It gives -1 when it cannot answer, with CompareFlag as it was found.
int TQlbBTree::FindInCursorLeaf(void* key) {
  int32_t c = 0;
  const NodeView* leaf = CursorLeaf(c);
  if (leaf == nullptr || c < 1) return -1;
  const NodeView& p = *leaf;
  Slot& s = path_[static_cast<size_t>(cursor_.Level)];
  // Every key of the tree from the leaf's first to its last stands in the
  // leaf: a key in between has its place, or its successor, there.
  const uint8_t flag = CompareFlag;
  const bool inside = !Less(key, KeyAt(p, 1)) && !Less(KeyAt(p, c), key);
  if (!inside) {
    CompareFlag = flag;
    return -1;
  }
  // A walk of neighbouring ranges seeks next where the last step stopped,
  // on the cursor's entry or the one after it: tested before the leaf is
  // searched. The answer is the first entry not less than the key.
  const int32_t at = cursor_.Index;
  int32_t j = 0;
  if (at >= 1 && at <= c) {
    // With the cursor on entry 5, a key above entry 4 and up to entry 5 gives 5, and a key above
    // entry 5 and up to entry 6 gives 6. Anything else leaves j at 0 for the search below.
    if (!Less(KeyAt(p, at), key)) {
      if (at == 1 || Less(KeyAt(p, at - 1), key)) j = at;
    } else if (at < c && !Less(KeyAt(p, at + 1), key)) {
      j = at + 1;
    }
  }
  if (j >= 1) {
    Error = kErrNone;
    std::memcpy(key, KeyAt(p, j), KeyLength);
    s.Index = j;
    cursor_.Index = j;
    return kDone;
  }
  bool exact = false;
  const int32_t i = SearchNode(p, key, exact);
  // Without an exact match i counts the smaller keys, so the successor is i + 1. The key is not
  // beyond the last entry, so that successor is in this leaf.
  j = exact ? i : i + 1;
  if (i < 0 || j < 1 || j > c) {
    CompareFlag = flag;
    Error = kErrNone;
    return -1;
  }
  Error = kErrNone;
  std::memcpy(key, KeyAt(p, j), KeyLength);
  s.Index = j;
  cursor_.Index = j;
  return kDone;
}

// Fails unless the step moved strictly; an equal key counts as not moved. The compare flag is
// restored so that this check leaves no trace in it, and a failed check drops the cursor.
int TQlbBTree::CheckStepOrder(const void* from, const void* to, bool forward) {
  const uint8_t flag = CompareFlag;
  const bool moved = forward ? Less(from, to) : Less(to, from);
  CompareFlag = flag;
  if (moved) return kDone;
  cursor_.Taken.Valid = false;
  Fail(kErrEntry);
  return kFailed;
}

// ---------------------------------------------------------------------------
// Header

void TQlbBTree::SetLayout() {
  // A node begins with its first child, then a two-byte count, then the entries. With two-byte
  // children the count sits at offset 2 and the entries at 4; with four-byte children they sit at
  // 4 and 6.
  countOffset_ = ChildWidth();
  entriesOffset_ = ChildWidth() + 2;
}

// Resets the tree's shape but not its pages, key length or node size. CreateIndex and OpenIndex
// close the index first, so no page is still selected here.
void TQlbBTree::ClearState() {
  Touch();
  Height = 0;
  NodeCount = 0;
  FirstFree = 0;
  Error = kErrNone;
  for (Slot& s : path_) {
    s.Node = 0;
    s.Index = 0;
  }
}

// Gives the nodes back but keeps the page objects for the next selection, unlike Close, which
// drops them. The slots have no page before an index is first opened, hence the test.
void TQlbBTree::ReleasePath() {
  Touch();
  for (Slot& s : path_) {
    if (s.View.Page) s.View.Page->Release();
    s.Node = 0;
  }
}

// Reads and checks page 0, then switches the storage to the node size found there. The order
// matters: the node size is unknown until the first fields are read, and nothing may use it before
// the checks pass.
void TQlbBTree::ReadHeader() {
  Error = kErrNone;
  ReleasePath();
  if (storage_->PageCount() < 1) return Fail(kErrFile);
  TQlbClientStoragePage& h = *headerPage_;
  h.SelectPage(0);
  const int32_t cw = ChildWidth();
  int32_t nodeSize;
  try {
    // Page 0 is still read in the storage's own page size here.
    TMemorySource in(h.Data(), static_cast<size_t>(storage_->PageSize()), kMsgValueOutOfRange);
    // The fields must be read in the order and widths that WriteHeader writes. The narrow form
    // starts straight with the node size, while the wide form carries a marker and its level, so a
    // file of the wrong kind is refused at once.
    if (!LevelHasLargeIndexes(Level)) {
      nodeSize = in.U16();
      KeyLength = in.U16();
      EntrySize = in.U16();
      Height = in.U16();
      NodeCount = in.U16();
      MinEntries = in.U16();
      MaxEntries = in.U16();
      FirstFree = 0;
    } else {
      if (in.U32() != kMarker || in.U16() != static_cast<uint16_t>(Level)) return Fail(kErrFile);
      nodeSize = in.I32();
      KeyLength = in.U16();
      EntrySize = in.U16();
      Height = in.U16();
      NodeCount = in.I32();
      MinEntries = in.U16();
      MaxEntries = in.U16();
      FirstFree = in.I32();
      OwnerWord = in.U16();
    }
  } catch (const EQlbEngine&) {
    return Fail(kErrFile);  // a page too small for the header
  }
  // The header is data: a shape that the nodes or the path slots cannot hold
  // is refused like a header of the wrong kind.
  const bool plausible =
      nodeSize >= 256 && nodeSize <= LargestNodeSize() &&
      NodeSizeFitsBlocks(nodeSize, storage_->BlockSize()) && EntrySize == KeyLength + cw &&
      MinEntries >= 1 && MaxEntries == 2 * MinEntries &&
      static_cast<int64_t>(cw + 2) + static_cast<int64_t>(MaxEntries) * EntrySize <= nodeSize &&
      Height <= kMaxHeight && NodeCount >= 0 && NodeCount <= MostNodes() &&
      (Height == 0) == (NodeCount == 0) && FirstFree >= 0 && FirstFree <= NodeCount;
  // MaxEntries must be twice MinEntries because a split leaves two halves of exactly MinEntries
  // each. Height and NodeCount must both be zero or both be set, since a search enters node 1
  // whenever Height is not zero.
  if (!plausible) return Fail(kErrFile);
  NodeSize = nodeSize;
  SetLayout();
  storage_->SetPageSize(NodeSize);
  // Here the head of the free list is the last word of page 0, which can be found only after the
  // page size has become the node size.
  if (Level == 3) {
    h.SelectPage(0);
    FirstFree = static_cast<int16_t>(h.GetWord(NodeSize - 2));
    if (FirstFree < 0 || FirstFree > NodeCount) return Fail(kErrFile);
  }
  // The file needs a page for each node plus the header page. Extra pages at the end are accepted.
  if (NodeCount > 0 && storage_->PageCount() < NodeCount + 1) return Fail(kErrFile);
  // Room for three entries in the four-byte-child form. Insert uses the first two; the third holds
  // the separator in DeleteEntry and the previous key in Walk.
  buffers_.assign(3 * (static_cast<size_t>(KeyLength) + 4), 0);
}

// Stores the tree's shape in page 0 and makes the file's length follow NodeCount. The offsets are
// the ones ReadHeader reads in sequence. A page manager error becomes kErrHeaderWrite and is not
// thrown on.
void TQlbBTree::WriteHeader() {
  try {
    TQlbClientStoragePage& h = *headerPage_;
    h.SelectPageForWrite(0);
    // Every flush writes the header: a field that holds its value already
    // leaves the page clean, so a flush after reads alone writes no tile,
    // and a protected index enciphers nothing for it.
    const auto word = [&h](int32_t offset, uint16_t value) {
      if (h.GetWord(offset) != value) h.PutWord(offset, value);
    };
    const auto integer = [&h](int32_t offset, int32_t value) {
      if (h.GetInteger(offset) != value) h.PutInteger(offset, value);
    };
    if (!LevelHasLargeIndexes(Level)) {
      word(0, static_cast<uint16_t>(NodeSize));
      word(2, KeyLength);
      word(4, EntrySize);
      word(6, Height);
      word(8, static_cast<uint16_t>(NodeCount));
      word(10, MinEntries);
      word(12, MaxEntries);
      word(NodeSize - 2, static_cast<uint16_t>(FirstFree));
    } else {
      integer(0, static_cast<int32_t>(kMarker));
      word(4, static_cast<uint16_t>(Level));
      integer(6, NodeSize);
      word(10, KeyLength);
      word(12, EntrySize);
      word(14, Height);
      integer(16, NodeCount);
      word(20, MinEntries);
      word(22, MaxEntries);
      integer(24, FirstFree);
      word(28, OwnerWord);
    }
    // One page per node and one for the header: a tree of 9 nodes has 10 pages.
    if (storage_->PageCount() != NodeCount + 1) storage_->SetPageCount(NodeCount + 1);
  } catch (const EQlbPageManager&) {
    Fail(kErrHeaderWrite);
  }
}

// Called when nodes or levels were added or removed. With HeaderWriteFlag at zero the header waits
// for Flush. A plain insert or delete in a leaf does not need this, as the header holds no number
// of entries.
void TQlbBTree::ShapeChanged() {
  if (HeaderWriteFlag != 0) WriteHeader();
}

// ---------------------------------------------------------------------------
// Life cycle

int32_t TQlbBTree::ChooseNodeSize(int32_t keyLength, int32_t expectedEntries) const {
  // Starts at 4096 bytes and doubles until the estimated depth for the expected entries falls
  // within the limit of that round, or the largest node size is reached.
  const int32_t e = keyLength + ChildWidth();
  const int32_t header = ChildWidth() + 2;
  const int32_t largest = LargestNodeSize();
  int32_t size = 4096;
  while (e > size) size *= 2;
  // A node must hold two entries, or the estimate below divides by zero.
  while (size < largest && (size - header) / e < 2) size *= 2;
  // Even the largest node cannot hold two such entries. CreateIndex refuses that size with
  // kErrNodeSize.
  if ((size - header) / e < 2) return largest;
  // Bigger nodes are allowed deeper trees: depth 2 at 4096 and 8192, 3 at 16384, 4 at 32768. The
  // estimate is at least 1 for an expected count of zero or more, so the last limit of 0 is not
  // met and the size doubles once more unless it is already the largest.
  static constexpr int kDepthLimit[5] = {2, 2, 3, 4, 0};
  const int64_t r = expectedEntries;
  for (int round = 0; round < 5; ++round) {
    // f is the number of children of a full node, and x is the expected count rounded up to full
    // nodes. A million keys of 20 bytes with four-byte children give f = 171 at 4096 and depth 3,
    // again 3 at 8192, and 3 at 16384, which meets the limit there.
    const int64_t f = (size - header) / e + 1;
    const int64_t x = (f - 1) * ((r - 1) / (f - 1) + 1) + 1;
    const auto depth = static_cast<int64_t>(std::log(static_cast<double>(x)) /
                                                std::log(static_cast<double>(f)) +
                                            0.999999999);
    if (depth <= kDepthLimit[round] || size >= largest) return size;
    size *= 2;
  }
  return size;
}

// Makes an empty index: a header page and no nodes. The first insert creates the root. The size
// checks come before the storage is touched, so a refused size creates no file and leaves the
// index closed with Error set.
void TQlbBTree::CreateIndex(const std::u16string& fileName, int32_t nodeSize, uint32_t datum,
                            uint16_t ownerWord, uint16_t keyLength) {
  Close();
  ClearState();
  KeyLength = keyLength;
  compareData_ = datum;
  if (nodeSize < 256 || nodeSize > LargestNodeSize() ||
      !NodeSizeFitsBlocks(nodeSize, storage_->BlockSize())) {
    return Fail(kErrNodeSize);
  }
  NodeSize = nodeSize;
  OwnerWord = ownerWord;
  SetLayout();
  EntrySize = static_cast<uint16_t>(keyLength + ChildWidth());
  // With 20-byte keys and two-byte children an entry takes 22 bytes. A node of 512 has 508 bytes
  // for entries, so fit is 23, MinEntries 11 and MaxEntries 22; the odd place stays empty.
  const int32_t fit = (nodeSize - entriesOffset_) / EntrySize;
  if (fit / 2 < 1 || fit / 2 > 0xFFFF / 2) return Fail(kErrNodeSize);
  MinEntries = static_cast<uint16_t>(fit / 2);
  MaxEntries = static_cast<uint16_t>(2 * MinEntries);
  storage_->SetStorageName(fileName);
  storage_->SetPageSize(nodeSize);
  try {
    storage_->CreateStorage();
  } catch (const EQlbPageManager&) {
    // A file that cannot be made (a link out of a database folder among
    // others) fails the creation as a write would.
    return Fail(kErrHeaderWrite);
  }
  storage_->SetPageCount(1);
  storage_->SetCipher(encryption_, nodeSize, nodeSize);
  headerPage_ = storage_->NewPage();
  // Each slot has a page of its own, so a whole path and a sibling in slot 0 can be selected at
  // the same time.
  for (Slot& s : path_) s.View.Page = storage_->NewPage();
  buffers_.assign(3 * (static_cast<size_t>(KeyLength) + 4), 0);
  WriteHeader();
}

// Opens with pages of the block size, because the node size stands in the header; ReadHeader then
// sets the real one. The outcome is left in Error.
void TQlbBTree::OpenIndex(const std::u16string& fileName, bool readOnly, uint32_t datum,
                          bool exclusive) {
  Close();
  ClearState();
  compareData_ = datum;
  Precondition(Level >= 1 && Level <= 5, "TQlbBTree.OpenIndex: table level out of range");
  SetLayout();
  storage_->SetStorageName(fileName);
  storage_->SetPageSize(storage_->BlockSize());
  try {
    storage_->OpenStorage(readOnly, exclusive);
    headerPage_ = storage_->NewPage();
    for (Slot& s : path_) s.View.Page = storage_->NewPage();
    ReadHeader();
    // Nodes are deciphered as the cache reads them; page 0 stays plain.
    if (Error == kErrNone) storage_->SetCipher(encryption_, NodeSize, NodeSize);
  } catch (const EQlbPageManager&) {
    Fail(kErrFile);
  }
  // A failed open leaves no pages and no open storage behind, and the reason is put back after
  // Close.
  if (Error != kErrNone) {
    const uint16_t error = Error;
    Close();
    Error = error;
  }
}

// The pages come from the storage, so they are dropped before it closes. The header is not written
// here: when HeaderWriteFlag is zero, Flush must come first for a changed height or node count to
// reach the file. A second call does no harm to the slots, which are already empty.
void TQlbBTree::Close() {
  Touch();
  for (Slot& s : path_) {
    s.View.Page.reset();
    s.Node = 0;
  }
  headerPage_.reset();
  buffers_.clear();
  buffers_.shrink_to_fit();
  storage_->Close();
}

// The header goes into its page first, so that the storage's flush takes it along with the nodes.
void TQlbBTree::Flush() {
  if (storage_->IsReadOnly()) return;
  WriteHeader();
  storage_->Flush();
}

// The nodes are not visited: with NodeCount at zero, WriteHeader cuts the file back to its header
// page. The path is released first, as its nodes cease to exist.
void TQlbBTree::MakeEmpty() {
  ReleasePath();
  Height = 0;
  NodeCount = 0;
  FirstFree = 0;
  WriteHeader();
}

// The selected pages are released before the cache is invalidated, and the header is then read
// anew. A failure is left in Error, but the index is not closed as in OpenIndex.
void TQlbBTree::Refresh() {
  ReleasePath();
  storage_->Invalidate();
  ReadHeader();
}

// Only the path is released here. Height, NodeCount and FirstFree keep their values in memory;
// Refresh is what reads them again.
void TQlbBTree::Discard() {
  ReleasePath();
  // A file that could not be made has nothing to discard.
  if (storage_->IsOpen()) storage_->Discard();
}

void TQlbBTree::Reopen() { storage_->Reopen(); }

// The offset counts from the end of the tree's own header, and the whole range must end within
// page 0.
void TQlbBTree::ReadUserHeader(int32_t offset, void* destination, int32_t count) {
  Precondition(offset >= 0 && count >= 0 && HeaderSize() + offset + count <= NodeSize,
               "TQlbBTree.ReadUserHeader: outside page 0");
  headerPage_->SelectPage(0);
  headerPage_->Read(HeaderSize() + offset, destination, count, 0);
}

void TQlbBTree::WriteUserHeader(int32_t offset, const void* source, int32_t count) {
  Precondition(offset >= 0 && count >= 0 && HeaderSize() + offset + count <= NodeSize,
               "TQlbBTree.WriteUserHeader: outside page 0");
  headerPage_->SelectPageForWrite(0);
  headerPage_->Write(source, 0, count, HeaderSize() + offset);
}

// ---------------------------------------------------------------------------
// Free nodes

bool TQlbBTree::EnsureFreeNodes(int needed) {
  // Nodes can come from growing the file or from the free list. If the file may grow by 1 node and
  // 3 are needed, two links of the list are walked to prove that the rest is there. Nothing is
  // taken yet.
  int64_t available = static_cast<int64_t>(MostNodes()) - NodeCount;
  int32_t node = FirstFree;
  // Walk only as far as the cascade needs; every link is checked, so a
  // broken free list stops the insert before anything changes.
  for (int32_t steps = 0; node != 0 && available < needed; ++steps) {
    // More steps than there are nodes means that the list runs in a circle.
    if (!ValidChild(node) || steps > NodeCount || !SelectNode(0, node, true)) {
      Fail(kErrEntry);
      return false;
    }
    const int32_t next = -FirstChild(Page(0));
    // Links are stored negated, so a free node followed by node 7 holds -7. A node in use with a
    // positive first child gives a negative value here and is refused.
    if (next < 0 || next > NodeCount) {
      Fail(kErrEntry);
      return false;
    }
    ++available;
    node = next;
  }
  if (available < needed) {
    Fail(kErrCapacity);
    return false;
  }
  return true;
}

// Takes the head of the free list, or else adds a node at the end, and leaves it selected in slot
// 0, replacing what that slot held. Only an added node is zeroed; a reused one keeps old bytes, so
// the caller must set its count, first child and entries.
int32_t TQlbBTree::TakeNode() {
  if (FirstFree != 0 && ValidChild(FirstFree)) {
    const int32_t n = FirstFree;
    SelectNode(0, n, true, true);
    const int32_t next = -FirstChild(Page(0));
    FirstFree = (next >= 0 && next <= NodeCount) ? next : 0;
    return n;
  }
  // InsertEntry has called EnsureFreeNodes before it takes any node, so the limit cannot be passed
  // here.
  assert(NodeCount < MostNodes());
  const int32_t n = ++NodeCount;
  SelectNode(0, n, true, true);
  Page(0).ClearNew(NodeSize);
  return n;
}

// Puts the node at the head of the list: freeing node 9 while the head is 4 stores -4 in it and
// makes 9 the head. This overwrites the node's first child, so that must have been read before.
void TQlbBTree::FreeNode(int slot) {
  SetFirstChild(Page(slot), -FirstFree);
  FirstFree = path_[static_cast<size_t>(slot)].Node;
}

// ---------------------------------------------------------------------------
// Insert and delete

int TQlbBTree::Insert(const void* entry) { return InsertEntry(entry); }

int TQlbBTree::Delete(const void* entry) { return DeleteEntry(entry); }

// Inserts a key that falls in the same leaf as the last one without a descent from the root. As in
// Insert, the entry is four bytes of child followed by the key, and kNotFound means that the key
// already exists.
int TQlbBTree::InsertNext(const void* entry) {
  const auto* key = static_cast<const uint8_t*>(entry) + 4;
  if (InInsertRun(key)) {
    Touch();
    Error = kErrNone;
    const int leaf = Height;
    if (!SelectNode(leaf, run_.Leaf)) return kFailed;
    NodeView& n = Page(leaf);
    const int32_t c = Count(n);
    // A full leaf splits: Insert does that from the root.
    if (c < MaxEntries) {
      bool exact = false;
      const int32_t idx = SearchNode(n, key, exact);
      if (idx < 0) return kFailed;
      // Touch above moved the change count on. An insert within the leaf leaves its bounds as they
      // were, so the run is stamped as current again.
      run_.Taken.Changes = changes_;
      if (exact) return kNotFound;
      uint8_t* a = buffers_.data();
      TvrMemory::PutUInt32(a, 0, 0);
      std::memcpy(a + 4, key, KeyLength);
      ShiftEntries(n, idx + 1, idx + 2, c - idx);
      PutEntry(n, idx + 1, a);
      SetCount(n, static_cast<uint16_t>(c + 1));
      path_[static_cast<size_t>(leaf)].Index = idx;
      return kDone;
    }
  }
  run_.Taken.Valid = false;
  // A split takes a node, which alters NodeCount or the head of the free list. Comparing these
  // afterwards tells whether the path can still be trusted for a new run.
  const uint16_t height = Height;
  const int32_t nodes = NodeCount;
  const int32_t firstFree = FirstFree;
  const int r = InsertEntry(entry);
  // Without a split the path still leads to the leaf that took the key.
  if (r == kDone && height != 0 && Height == height && NodeCount == nodes && FirstFree == firstFree) NoteInsertRun();
  return r;
}

// Remembers the leaf that just took a key and the separators on both sides of it. The bounds are
// copied, because the pages may be selected for other nodes later.
void TQlbBTree::NoteInsertRun() {
  const int leaf = Height;
  runBounds_.resize(2 * static_cast<size_t>(KeyLength));
  run_.HasLower = false;
  run_.HasUpper = false;
  // The nearest separators on the path bound the leaf's keys.
  for (int lvl = leaf - 1; lvl >= 1 && !(run_.HasLower && run_.HasUpper); --lvl) {
    const NodeView& p = Page(lvl);
    const int32_t idx = path_[static_cast<size_t>(lvl)].Index;
    // The path index names the child taken, so entry idx lies just below that child's keys and
    // entry idx + 1 just above. A leaf on the tree's right edge finds no upper bound and then
    // takes any larger key.
    if (!run_.HasLower && idx >= 1) {
      std::memcpy(runBounds_.data(), KeyAt(p, idx), KeyLength);
      run_.HasLower = true;
    }
    if (!run_.HasUpper && idx + 1 <= Count(p)) {
      std::memcpy(runBounds_.data() + KeyLength, KeyAt(p, idx + 1), KeyLength);
      run_.HasUpper = true;
    }
  }
  run_.Taken = ShapeNow();
  run_.FirstFree = FirstFree;
  run_.Leaf = path_[static_cast<size_t>(leaf)].Node;
}

bool TQlbBTree::InInsertRun(const uint8_t* key) {
  if (!ShapeHolds(run_.Taken) || run_.FirstFree != FirstFree || Height == 0 || !ValidChild(run_.Leaf)) {
    return false;
  }
  // Both bounds are exclusive. A key equal to a separator already stands in an inner node, which
  // only the full search would notice.
  if (run_.HasLower && !Less(runBounds_.data(), key)) return false;
  return !run_.HasUpper || Less(key, runBounds_.data() + KeyLength);
}

// Works in two phases: the search and all checks come first, then the nodes change from the leaf
// upwards. Buffer a holds the entry to place at the current level and b the one a split sends up.
// An existing key gives kNotFound.
int TQlbBTree::InsertEntry(const void* entry) {
  Touch();
  Error = kErrNone;
  const auto* key = static_cast<const uint8_t*>(entry) + 4;
  const size_t bufSize = static_cast<size_t>(KeyLength) + 4;
  uint8_t* a = buffers_.data();
  uint8_t* b = a + bufSize;
  TvrMemory::PutUInt32(a, 0, 0);  // the caller's child is ignored
  std::memcpy(a + 4, key, KeyLength);

  // The first key makes node 1, which is root and leaf at once, and starts an empty free list.
  if (Height == 0) {
    NodeCount = 1;
    Height = 1;
    FirstFree = 0;
    SelectNode(1, 1, true, true);
    NodeView& root = Page(1);
    root.ClearNew(NodeSize);
    SetFirstChild(root, 0);
    SetCount(root, 1);
    PutEntry(root, 1, a);
    ShapeChanged();
    return kDone;
  }

  int level = 0;
  int32_t i = 0;
  const int r = FindPosition(key, level, i);
  if (r == kDone) return kNotFound;
  if (r == kFailed) return kFailed;

  // Every full node from the leaf up splits; the root's split needs a second
  // node. All must be at hand before the first node changes.
  int needed = 0;
  bool rootSplits = false;
  // With three levels, a full leaf below a full parent and a root with room need 2 nodes. If the
  // root is full too, 4 are needed.
  for (int lvl = Height; lvl >= 1 && Count(Page(lvl)) >= MaxEntries; --lvl) {
    ++needed;
    if (lvl == 1) {
      ++needed;
      rootSplits = true;
    }
  }
  // A split root adds a level, and the path has slots for kMaxHeight levels only.
  if (rootSplits && Height >= kMaxHeight) {
    Fail(kErrCapacity);
    return kFailed;
  }
  if (needed > 0 && !EnsureFreeNodes(needed)) return kFailed;

  const int32_t m = MinEntries;
  const int32_t maxE = MaxEntries;
  bool split = false;
  for (int lvl = Height;; --lvl) {
    NodeView& n = Page(lvl);
    const int32_t c = Count(n);
    // In the leaf, idx is the number of smaller keys; above it, the child that was descended into.
    // In both cases the new entry belongs right after entry idx.
    const int32_t idx = lvl == Height ? i : path_[static_cast<size_t>(lvl)].Index;
    if (c < maxE) {
      ShiftEntries(n, idx + 1, idx + 2, c - idx);
      PutEntry(n, idx + 1, a);
      SetCount(n, static_cast<uint16_t>(c + 1));
      break;
    }
    // A full node has 2m entries; with the new one there are 2m + 1, which become m on the left,
    // one promoted and m on the right. With m = 2 and 10, 20, 30, 40: adding 35 promotes 30,
    // adding 25 promotes 25 itself, and adding 15 promotes 20.
    split = true;
    const int32_t s = TakeNode();
    NodeView& sp = Page(0);
    if (m < idx) {
      GetEntry(n, m + 1, b);
      CopyEntries(sp, 1, n, m + 2, idx - m - 1);
      PutEntry(sp, idx - m, a);
      CopyEntries(sp, idx - m + 1, n, idx + 1, maxE - idx);
    } else if (m == idx) {
      std::memcpy(b, a, bufSize);
      CopyEntries(sp, 1, n, m + 1, maxE - m);
    } else {
      // Entry m is saved first, because the shift below writes over it.
      GetEntry(n, m, b);
      CopyEntries(sp, 1, n, m + 1, maxE - m);
      ShiftEntries(n, idx + 1, idx + 2, m - 1 - idx);
      PutEntry(n, idx + 1, a);
    }
    SetCount(n, static_cast<uint16_t>(m));
    SetCount(sp, static_cast<uint16_t>(m));
    // The promoted entry's child holds the keys just above it, so it becomes the first child of
    // the right half. The entry then points to that half instead.
    SetFirstChild(sp, static_cast<int32_t>(TvrMemory::GetUInt32(b, 0)));
    TvrMemory::PutUInt32(b, 0, static_cast<uint32_t>(s));
    // The root must stay node 1. Its left half therefore moves to a new node, and node 1 is
    // rewritten with a single entry between the two halves. TakeNode reuses slot 0, so the right
    // half has to be finished by now.
    if (lvl == 1) {
      const int32_t rnode = TakeNode();
      Page(0).CopyFrom(n, 0, NodeSize, 0);
      ++Height;
      SetFirstChild(n, rnode);
      SetCount(n, 1);
      PutEntry(n, 1, b);
      break;
    }
    std::swap(a, b);  // the promoted entry goes one level up
  }
  if (split) ShapeChanged();
  return kDone;
}

// Removes the key from a leaf, then repairs nodes that fell below MinEntries on the way up. A
// missing key gives kNotFound.
int TQlbBTree::DeleteEntry(const void* entry) {
  Touch();
  Error = kErrNone;
  if (Height == 0) return kNotFound;
  const auto* key = static_cast<const uint8_t*>(entry) + 4;
  int level = 0;
  int32_t i = 0;
  const int r = FindPosition(key, level, i);
  if (r != kDone) return r;

  int lvl = level;
  int32_t idx = i;
  if (level < Height) {
    // The in-order successor replaces the key; the walk records the
    // positions, which the rebalancing below climbs back through.
    int32_t node = EntryChild(Page(level), i);
    for (int l = level + 1; l <= Height; ++l) {
      if (!ValidChild(node) || OnPath(node, l - 1)) {
        Fail(kErrEntry);
        return kFailed;
      }
      if (!SelectNode(l, node)) return kFailed;
      // Index 0 records that the first child was taken, which tells the rebalancing that this node
      // has no left sibling.
      path_[static_cast<size_t>(l)].Index = 0;
      if (l < Height) node = FirstChild(Page(l));
    }
    NodeView& leaf = Page(Height);
    if (Count(leaf) == 0) {
      Fail(kErrEntry);
      return kFailed;
    }
    // Only the key bytes are replaced; the entry keeps its child. The successor is then removed
    // from its leaf as if it had been the key asked for.
    Page(level).Write(KeyAt(leaf, 1), 0, KeyLength, EntryOffset(i) + ChildWidth());
    lvl = Height;
    idx = 1;
  }
  {
    NodeView& n = Page(lvl);
    const int32_t c = Count(n);
    if (idx < 1 || idx > c) {
      Fail(kErrEntry);
      return kFailed;
    }
    ShiftEntries(n, idx + 1, idx, c - idx);
    SetCount(n, static_cast<uint16_t>(c - 1));
  }

  uint8_t* sep = buffers_.data() + 2 * (static_cast<size_t>(KeyLength) + 4);
  bool shape = false;
  // The root is exempt from the minimum. Each pass either merges and moves up one level, or
  // borrows one entry and stops.
  while (lvl > 1 && Count(Page(lvl)) < MinEntries) {
    NodeView& n = Page(lvl);
    NodeView& p = Page(lvl - 1);
    // The left sibling is used, with separator j between the two nodes. A node that is its
    // parent's first child has none and takes the right sibling, with separator 1.
    int32_t j = path_[static_cast<size_t>(lvl - 1)].Index;
    const bool rightSibling = j == 0;
    int32_t sNode;
    if (rightSibling) {
      if (Count(p) < 1) {
        Fail(kErrEntry);
        return kFailed;
      }
      sNode = EntryChild(p, 1);
      j = 1;
    } else {
      sNode = j == 1 ? FirstChild(p) : EntryChild(p, j - 1);
    }
    // A sibling that is a node of the path (itself, a parent) is damage.
    if (!ValidChild(sNode) || OnPath(sNode, lvl)) {
      Fail(kErrEntry);
      return kFailed;
    }
    if (!SelectNode(0, sNode)) return kFailed;
    NodeView& s = Page(0);
    const int32_t cn = Count(n);
    const int32_t cs = Count(s);
    // The separator joins the merged node, so the two counts must stay below MaxEntries. With a
    // maximum of 4, nodes of 1 and 2 merge into 4 entries, while nodes of 1 and 3 share and end
    // with 2 each.
    if (cn + cs < MaxEntries) {
      const int leftSlot = rightSibling ? lvl : 0;
      const int rightSlot = rightSibling ? 0 : lvl;
      NodeView& left = Page(leftSlot);
      NodeView& right = Page(rightSlot);
      const int32_t cl = Count(left);
      const int32_t cr = Count(right);
      GetEntry(p, j, sep);
      // The separator comes down between the two halves, and its child becomes the first child of
      // the right node, whose keys follow it.
      TvrMemory::PutUInt32(sep, 0, static_cast<uint32_t>(FirstChild(right)));
      PutEntry(left, cl + 1, sep);
      CopyEntries(left, cl + 2, right, 1, cr);
      SetCount(left, static_cast<uint16_t>(cl + 1 + cr));
      // Freed only now, because the free link overwrites the first child that was read above.
      FreeNode(rightSlot);
      const int32_t cp = Count(p);
      if (j > cp) {
        Fail(kErrEntry);
        return kFailed;
      }
      // Removing the separator also removes the parent's pointer to the right node.
      ShiftEntries(p, j + 1, j, cp - j);
      SetCount(p, static_cast<uint16_t>(cp - 1));
      shape = true;
      if (lvl - 1 == 1 && cp - 1 == 0) {
        // The root's only child becomes the root.
        p.CopyFrom(left, 0, NodeSize, 0);
        FreeNode(leftSlot);
        --Height;
        break;
      }
      --lvl;
    } else {
      // Turns one entry through the parent: the separator goes to the end of this node and the
      // sibling's first key takes its place. The sibling's key and first child must be read before
      // its entries are shifted down.
      if (rightSibling) {
        GetEntry(p, j, sep);
        TvrMemory::PutUInt32(sep, 0, static_cast<uint32_t>(FirstChild(s)));
        PutEntry(n, cn + 1, sep);
        SetCount(n, static_cast<uint16_t>(cn + 1));
        p.Write(KeyAt(s, 1), 0, KeyLength, EntryOffset(j) + ChildWidth());
        SetFirstChild(s, EntryChild(s, 1));
        ShiftEntries(s, 2, 1, cs - 1);
        SetCount(s, static_cast<uint16_t>(cs - 1));
      } else {
        // The mirror case: the separator goes to the front with this node's old first child, the
        // sibling's last child becomes the new first child, and the sibling's last key goes up.
        ShiftEntries(n, 1, 2, cn);
        GetEntry(p, j, sep);
        TvrMemory::PutUInt32(sep, 0, static_cast<uint32_t>(FirstChild(n)));
        PutEntry(n, 1, sep);
        SetCount(n, static_cast<uint16_t>(cn + 1));
        SetFirstChild(n, EntryChild(s, cs));
        p.Write(KeyAt(s, cs), 0, KeyLength, EntryOffset(j) + ChildWidth());
        SetCount(s, static_cast<uint16_t>(cs - 1));
      }
      // Borrowing leaves the parent's count as it was, so no node above can have become too small.
      break;
    }
  }
  // Only a merge changes the free list or the height, so borrowing does not call for a header
  // write.
  if (shape) ShapeChanged();
  return kDone;
}

// ---------------------------------------------------------------------------
// Navigation

int TQlbBTree::FindKey(void* key) {
  // Finds the smallest key not less than the given one and writes it over the caller's key. The
  // cursor's leaf is tried first, and a result below zero leads to the full search.
  if (const int r = FindInCursorLeaf(key); r >= 0) return r;
  Touch();
  Error = kErrNone;
  if (Height == 0) return kNotFound;
  int level = 0;
  int32_t i = 0;
  const int r = FindPosition(key, level, i);
  if (r == kFailed) return kFailed;
  NodeView& p = Page(level);
  if (r == kDone) {
    std::memcpy(key, KeyAt(p, i), KeyLength);
    NoteCursor(level, i);
    return kDone;
  }
  const int32_t c = Count(p);
  // Without a match the position is in a leaf with i smaller keys, so entry i + 1 is the successor
  // if the leaf has one.
  if (c > i) {
    std::memcpy(key, KeyAt(p, i + 1), KeyLength);
    path_[static_cast<size_t>(level)].Index = i + 1;
    NoteCursor(level, i + 1);
    return kDone;
  }
  if (c == 0) return kNotFound;
  // Past the leaf's last entry: the next key lies up the path.
  return Climb(level, true, key);
}

// Moves to the key after the given one, which must itself be in the tree; otherwise the search's
// kNotFound is returned. The cursor spares that search when it still stands on the key.
int TQlbBTree::StepNext(void* key) {
  Error = kErrNone;
  if (Height == 0) return kNotFound;
  int level = 0;
  int32_t i = 0;
  if (!AtCursor(key, level, i)) {
    Touch();
    const int r = FindPosition(key, level, i);
    if (r != kDone) return r;
  }
  // The path is about to change, so the cursor stays invalid until a new position has been noted.
  // A failure on the way leaves none.
  cursor_.Taken.Valid = false;
  if (level < Height) {
    // After a key in an inner node comes the first key of the subtree to its right.
    const int r = DescendToLeaf(level + 1, EntryChild(Page(level), i), false, key);
    if (r == kDone) NoteCursor(Height, 1);
    return r;
  }
  NodeView& p = Page(level);
  if (i < Count(p)) {
    std::memcpy(key, KeyAt(p, i + 1), KeyLength);
    path_[static_cast<size_t>(level)].Index = i + 1;
    NoteCursor(level, i + 1);
    return kDone;
  }
  return Climb(level, true, key);
}

int TQlbBTree::StepPrior(void* key) {
  Error = kErrNone;
  if (Height == 0) return kNotFound;
  int level = 0;
  int32_t i = 0;
  if (!AtCursor(key, level, i)) {
    Touch();
    const int r = FindPosition(key, level, i);
    if (r != kDone) return r;
  }
  cursor_.Taken.Valid = false;
  NodeView& p = Page(level);
  if (level < Height) {
    // The keys just before entry i are in the child to its left: the first child for entry 1, else
    // the child of entry i - 1. The path index is set to that child, so a later Climb finds the
    // right separator.
    const int32_t child = i == 1 ? FirstChild(p) : EntryChild(p, i - 1);
    path_[static_cast<size_t>(level)].Index = i - 1;
    const int r = DescendToLeaf(level + 1, child, true, key);
    if (r == kDone) NoteCursor(Height, path_[static_cast<size_t>(Height)].Index);
    return r;
  }
  if (i > 1) {
    std::memcpy(key, KeyAt(p, i - 1), KeyLength);
    path_[static_cast<size_t>(level)].Index = i - 1;
    NoteCursor(level, i - 1);
    return kDone;
  }
  return Climb(level, false, key);
}

// A step must move strictly in its direction: keys out of order (a damaged
// file) would otherwise send a walk round in circles.
int TQlbBTree::FindNext(void* key) { return CheckedStep(key, true); }
int TQlbBTree::FindPrior(void* key) { return CheckedStep(key, false); }

int TQlbBTree::CheckedStep(void* key, bool forward) {
  if (const int r = StepInLeaf(key, forward); r >= 0) return r;
  // StepNext and StepPrior write the new key over the old one, so the start is kept for the order
  // check.
  stepFrom_.assign(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + KeyLength);
  const int r = forward ? StepNext(key) : StepPrior(key);
  if (r != kDone) return r;
  return CheckStepOrder(stepFrom_.data(), key, forward);
}

int TQlbBTree::FindFirst(void* key) {
  Touch();
  Error = kErrNone;
  if (Height == 0) return kFailed;
  const int r = DescendToLeaf(1, 1, false, key);
  if (r == kDone) NoteCursor(Height, 1);
  return r;
}

int TQlbBTree::FindLast(void* key) {
  Touch();
  Error = kErrNone;
  if (Height == 0) return kNotFound;
  const int r = DescendToLeaf(1, 1, true, key);
  if (r == kDone) NoteCursor(Height, path_[static_cast<size_t>(Height)].Index);
  return r;
}

// Calls visit for each key from the given one upwards, in order, and returns kDone at the end of
// the tree or when visit gives false. The key pointer leads into the selected node, so visit must
// copy what it wants to keep and must not call methods that select other nodes.
int TQlbBTree::WalkFrom(const void* key, const std::function<bool(const uint8_t* key)>& visit) {
  Touch();
  Error = kErrNone;
  if (Height == 0) return kDone;
  // The leftmost path below an entry's child: every key there comes next.
  auto descend = [this](int level, int32_t node) {
    for (int lvl = level + 1; lvl <= Height; ++lvl) {
      if (!ValidChild(node)) {
        Fail(kErrEntry);
        return false;
      }
      if (!SelectNode(lvl, node)) return false;
      path_[static_cast<size_t>(lvl)].Index = 0;
      if (lvl < Height) {
        // Only a leaf root may be empty.
        if (Count(Page(lvl)) == 0) {
          Fail(kErrEntry);
          return false;
        }
        node = FirstChild(Page(lvl));
      }
    }
    return true;
  };
  int level = 0;
  int32_t i = 0;
  const int found = FindPosition(key, level, i);
  if (found == kFailed) return kFailed;
  // A path index says how many keys of its node are behind the walk.
  if (found == kDone && level < Height) {
    if (!visit(KeyAt(Page(level), i))) return kDone;
    if (!descend(level, EntryChild(Page(level), i))) return kFailed;
  } else if (found == kDone) {
    // The loop starts one past the index, so stepping back by one makes the matching key itself
    // the first visited. Without a match the index already counts the smaller keys.
    path_[static_cast<size_t>(level)].Index = i - 1;
  }
  // A damaged file whose children lead back up would walk round forever: no
  // sound tree holds more keys than its nodes can.
  const int64_t most = static_cast<int64_t>(NodeCount) * MaxEntries;
  // Each pass visits the rest of one leaf, then one separator above it, and goes down to the leaf
  // that follows.
  for (int64_t inner = 0;; ++inner) {
    if (inner > most) {
      Fail(kErrEntry);
      return kFailed;
    }
    const NodeView& leaf = Page(Height);
    const int32_t count = Count(leaf);
    for (int32_t j = path_[static_cast<size_t>(Height)].Index + 1; j <= count; ++j) {
      if (!visit(KeyAt(leaf, j))) return kDone;
    }
    int lvl = Height - 1;
    for (; lvl >= 1; --lvl) {
      const int32_t j = path_[static_cast<size_t>(lvl)].Index + 1;
      // All keys of this node are behind the walk, so the next one is looked for a level higher.
      // When no level has one left, lvl reaches 0 and the walk is done.
      if (j > Count(Page(lvl))) continue;
      path_[static_cast<size_t>(lvl)].Index = j;
      if (!visit(KeyAt(Page(lvl), j))) return kDone;
      if (!descend(lvl, EntryChild(Page(lvl), j))) return kFailed;
      break;
    }
    if (lvl < 1) return kDone;
  }
}

// ---------------------------------------------------------------------------
// Counting

bool TQlbBTree::Walk(int level, int32_t node, int32_t& total, int32_t& repeats, bool& havePrev) {
  // Visits the subtree in key order: the first child, then each entry followed by its child. Each
  // level uses its own slot, so this node stays selected while the levels below it are walked.
  if (!ValidChild(node)) {
    Fail(kErrEntry);
    return false;
  }
  if (!SelectNode(level, node)) return false;
  uint8_t* prev = buffers_.data() + 2 * (static_cast<size_t>(KeyLength) + 4);
  const bool leaf = level >= Height;
  if (!leaf && !Walk(level + 1, FirstChild(Page(level)), total, repeats, havePrev)) return false;
  const int32_t c = Count(Page(level));
  for (int32_t j = 1; j <= c; ++j) {
    const uint8_t* k = KeyAt(Page(level), j);
    // Counts a key that is not greater than the one before it, so keys out of order count as well
    // as equal ones: 10, 20, 20, 15 gives 2.
    if (havePrev && !Less(prev, k)) ++repeats;
    std::memcpy(prev, k, KeyLength);
    havePrev = true;
    ++total;
    if (!leaf && !Walk(level + 1, EntryChild(Page(level), j), total, repeats, havePrev)) {
      return false;
    }
  }
  return true;
}

// If the walk fails, the totals cover only the part already visited, so Error must be checked
// before they are used.
void TQlbBTree::CountEntries(int32_t& total, int32_t& repeats) {
  Touch();
  Error = kErrNone;
  total = 0;
  repeats = 0;
  if (Height == 0) return;
  bool havePrev = false;
  Walk(1, 1, total, repeats, havePrev);
}

// Counts the keys of a subtree by visiting all its nodes. It selects nodes only in slots from
// level down, so the path above stays intact.
int64_t TQlbBTree::SubtreeSize(int level, int32_t node) {
  if (!ValidChild(node) || !SelectNode(level, node)) {
    Fail(kErrEntry);
    return 0;
  }
  const int32_t c = Count(Page(level));
  if (level >= Height) return c;
  int64_t sum = c + SubtreeSize(level + 1, FirstChild(Page(level)));
  for (int32_t j = 1; j <= c && Error == kErrNone; ++j) {
    sum += SubtreeSize(level + 1, EntryChild(Page(level), j));
  }
  return sum;
}

// Gives the place of a key in order, counted from 1, or the place it would take when it is
// missing. An empty tree or a failure gives 0. Large trees get an estimate, as counting would read
// every node before the key.
int32_t TQlbBTree::GetKeyPosition(const void* key) {
  Touch();
  Error = kErrNone;
  if (Height == 0) return 0;
  if (NodeCount > 1000) {
    if (!SelectNode(1, 1)) return 0;
    bool exact = false;
    const int32_t i = SearchNode(Page(1), key, exact);
    const int32_t c = Count(Page(1));
    if (i < 0 || c == 0) return 0;
    // Takes nodes to be three quarters full and the keys to be spread evenly below the root. With
    // 2000 nodes, MinEntries 10 and the key after 3 of 6 root entries, the result is 2000 * 1.5 *
    // 10 * 3 / 6 = 15000.
    return static_cast<int32_t>(
        std::nearbyint(static_cast<double>(NodeCount) * 1.5 * MinEntries * i / c));
  }
  int level = 0;
  int32_t idx = 0;
  const int r = FindPosition(key, level, idx);
  if (r == kFailed) return 0;
  // Entries before the position, counted from the deepest level up so that
  // the walks below a level never disturb the path above it.
  int64_t before = 0;
  auto subtreesBefore = [&](int lvl, int32_t upTo) {
    if (lvl >= Height) return;
    // Adds the children to the left of entry upTo, which are the first child and those of entries
    // 1 to upTo - 1. A leaf has none.
    before += SubtreeSize(lvl + 1, FirstChild(Page(lvl)));
    for (int32_t j = 1; j < upTo; ++j) before += SubtreeSize(lvl + 1, EntryChild(Page(lvl), j));
  };
  if (r == kDone) {
    before += idx - 1;
    subtreesBefore(level, idx);
  } else {
    before += idx;
  }
  for (int lvl = level - 1; lvl >= 1; --lvl) {
    const int32_t p = path_[static_cast<size_t>(lvl)].Index;
    // Entries 1 to p and the subtrees before entry p precede the child taken. With root keys 30
    // and 60 over leaves 10 20, 40 50 and 70, the key 50 has 1 key before it in its leaf, 1 in the
    // root and 2 in the first leaf, so its position is 5.
    before += p;
    if (p > 0) subtreesBefore(lvl, p);
  }
  if (Error != kErrNone) return 0;
  return static_cast<int32_t>(before + 1);
}

}  // namespace qlb
