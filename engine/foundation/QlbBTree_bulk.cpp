// Loading an empty tree from sorted keys: the shape of every level is worked
// out from the count first, so the root is node 1 as always and each node is
// written once, left to right, its count known before its first key.
//
// Levels are planned from the leaves up: a level of k nodes holding n keys
// hands k - 1 keys up as the separators between its nodes. Nodes are
// numbered from the root down, level by level, so the leaves lie together at
// the end of the file. The result is an ordinary tree: nothing records how it
// was made.
#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/QlbBTree.h"
#include "foundation/QlbErrors.h"

namespace qlb {

int TQlbBTree::BulkLoad(int64_t count, int32_t fill, const std::function<bool(uint8_t* key)>& next) {
  Touch();
  Error = kErrNone;
  Precondition(IsOpen() && Height == 0 && compare_ != nullptr, "TQlbBTree.BulkLoad: no empty open tree");
  if (count <= 0) return kDone;
  fill = std::clamp<int32_t>(fill, MinEntries, MaxEntries);

  struct Level {
    int64_t Nodes = 0;
    int64_t Keys = 0;
    int32_t First = 0;   // node number of its first node
    int64_t Index = 0;   // the node being filled
    int32_t Filled = 0;
    int32_t Planned = 0;
    int32_t PlannedFor(int64_t i) const {
      return static_cast<int32_t>(Keys / Nodes + (i < Keys % Nodes ? 1 : 0));
    }
  };
  std::vector<Level> up;  // leaves first
  for (int64_t items = count;;) {
    if (items <= MaxEntries) {
      up.push_back({1, items});
      break;
    }
    int64_t nodes = (items + 1 + fill) / (fill + 1);  // items + 1 over fill + 1, rounded up
    while (nodes > 2 && (items - (nodes - 1)) / nodes < MinEntries) --nodes;
    up.push_back({nodes, items - (nodes - 1)});
    items = nodes - 1;
  }
  int64_t total = 0;
  for (const Level& l : up) total += l.Nodes;
  if (static_cast<int>(up.size()) > kMaxHeight || total > MostNodes()) {
    Fail(kErrCapacity);
    return kFailed;
  }

  const int height = static_cast<int>(up.size());
  // levels[1] is the root, levels[height] the leaves.
  std::vector<Level> levels(static_cast<size_t>(height) + 1);
  int64_t number = 1;
  for (int lvl = 1; lvl <= height; ++lvl) {
    Level& l = levels[static_cast<size_t>(lvl)];
    l = up[static_cast<size_t>(height - lvl)];
    l.First = static_cast<int32_t>(number);
    number += l.Nodes;
  }
  auto nodeOf = [&](int lvl) {
    const Level& l = levels[static_cast<size_t>(lvl)];
    return static_cast<int32_t>(l.First + l.Index);
  };
  Height = static_cast<uint16_t>(height);
  NodeCount = static_cast<int32_t>(total);
  FirstFree = 0;
  // A failed page leaves the tree as empty as it found it.
  struct TEmptyOnThrow {
    TQlbBTree& Tree;
    bool Armed = true;
    ~TEmptyOnThrow() {
      if (!Armed) return;
      Tree.ReleasePath();
      Tree.Height = 0;
      Tree.NodeCount = 0;
      Tree.FirstFree = 0;
    }
  } emptyOnThrow{*this};
  auto fail = [&](uint16_t error) {
    emptyOnThrow.Armed = false;
    ReleasePath();
    Height = 0;
    NodeCount = 0;
    FirstFree = 0;
    WriteHeader();
    Fail(error);
    return kFailed;
  };

  auto start = [&](int lvl) {
    Level& l = levels[static_cast<size_t>(lvl)];
    SelectNode(lvl, nodeOf(lvl), true, true);
    Page(lvl).ClearNew(NodeSize);
    SetFirstChild(Page(lvl), lvl == height ? 0 : nodeOf(lvl + 1));
    l.Filled = 0;
    l.Planned = l.PlannedFor(l.Index);
  };
  auto finish = [&](int lvl) { SetCount(Page(lvl), static_cast<uint16_t>(levels[static_cast<size_t>(lvl)].Filled)); };
  for (int lvl = height; lvl >= 1; --lvl) start(lvl);

  std::vector<uint8_t> key(KeyLength);
  std::vector<uint8_t> prior(KeyLength);
  const int cw = ChildWidth();
  for (int64_t n = 0; n < count; ++n) {
    if (!next(key.data())) return fail(kErrEntry);
    if (n > 0 && !Less(prior.data(), key.data())) return fail(kErrEntry);
    std::memcpy(prior.data(), key.data(), KeyLength);
    int lvl = height;
    for (;;) {
      Level& l = levels[static_cast<size_t>(lvl)];
      if (l.Filled < l.Planned) {
        NodeView& p = Page(lvl);
        const int32_t j = ++l.Filled;
        if (lvl < height) SetEntryChild(p, j, nodeOf(lvl + 1));
        p.Write(key.data(), 0, KeyLength, EntryOffset(j) + cw);
        break;
      }
      // A full node: the key separates it from the next one, a level up.
      finish(lvl);
      if (++l.Index >= l.Nodes || lvl == 1) return fail(kErrEntry);
      start(lvl);
      --lvl;
    }
  }
  for (int lvl = 1; lvl <= height; ++lvl) {
    const Level& l = levels[static_cast<size_t>(lvl)];
    if (l.Index != l.Nodes - 1 || l.Filled != l.Planned) return fail(kErrEntry);
    finish(lvl);
  }
  emptyOnThrow.Armed = false;
  ReleasePath();
  WriteHeader();
  return kDone;
}

}  // namespace qlb
