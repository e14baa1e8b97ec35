// The session's link model: join entries and the tree of masters.
#include "tables/QlbAdlModel.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelation.h"

namespace qlb {
namespace {

// Widens a link key into a full index definition, so that the part accessors (PartColumn,
// PartOption, IsExpression) can be used on it; CompileEntry needs them to compare two sides and
// KeyText to write one as text.
TQlbIndexDef DefinitionOf(const TQlbLinkKeyDef& key) {
  TQlbIndexDef definition;
  LoadIndexFields(definition.Span(), key);
  return definition;
}

// Gives null both for a column number outside 1 to the column count and for a column whose
// definition is of another class. Callers test for null, because a source column stored in the
// tree is looked up again later.
const TQlbAdlColumnDef* AdlColumn(TQlbRelation& relation, int32_t column) {
  if (column < 1 || column > relation.GetColumnCount()) return nullptr;
  return dynamic_cast<const TQlbAdlColumnDef*>(&relation.GetColumnDef(column));
}

// The index byte is read as a signed slot: 255 stands for none.
int16_t IndexByteSlot(uint8_t indexByte) { return static_cast<int8_t>(indexByte); }

// A key part that names a script variable instead of a column.
constexpr uint16_t kVariablePart = 0x4000;
// The join texts kept compiled.
constexpr size_t kKeptCompiles = 8;

// Pending is left out on purpose: it is a result of a build, not an input. Order counts, since the
// tree stores entry numbers and ApplyEntries prefers later entries.
bool SameEntries(const std::vector<TQlbAdlModel::TEntry>& a, const std::vector<TQlbAdlModel::TEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Side1Slot != b[i].Side1Slot || a[i].Side2Slot != b[i].Side2Slot || a[i].Side1Key != b[i].Side1Key ||
        a[i].Side2Key != b[i].Side2Key) {
      return false;
    }
  }
  return true;
}

}  // namespace

TQlbAdlModel::TQlbAdlModel(IQlbLocalSession& session) : session_(session) {}

// ---------------------------------------------------------------------------
// Entries.

TQlbResult TQlbAdlModel::CompileEntry(std::u16string_view text, TEntry& entry) {
  const uint64_t layout = session_.LinkLayoutGeneration();
  // A kept compile holds slot numbers and column keys, which mean something only in the layout
  // they were compiled for. One changed generation therefore drops them all.
  if (compiledLayout_ != layout) {
    compiled_.clear();
    compiledLayout_ = layout;
  }
  for (const TCompiled& kept : compiled_) {
    if (kept.Text != text) continue;
    // What a compile does besides: the error state cleared, the tree
    // rebuilt for its root.
    if (TQlbServices* services = session_.Services()) services->ClearError();
    BuildLinks();
    entry = kept.Entry;
    return kept.Result;
  }
  TQlbServices* services = session_.Services();
  int32_t side1 = 0;
  int32_t side2 = 0;
  TQlbResult result = session_.CompileLinkSide(1, text, entry.Side1Key, side1);
  if (result < 0) return result;
  result = session_.CompileLinkSide(2, text, entry.Side2Key, side2);
  if (result < 0) return result;

  const TQlbIndexDef first = DefinitionOf(entry.Side1Key);
  const TQlbIndexDef second = DefinitionOf(entry.Side2Key);
  bool paired = true;
  // Only column lists are kept: a script variable may change its number or
  // type meanwhile, and an expression is compared by text.
  bool keep = !first.IsExpression() && !second.IsExpression();
  // Walks both part lists in step; column 0 ends a list. Sides pair up only if they end together:
  // two columns against one fail at part 2, where just one side has ended. Types are checked in
  // both directions because TryEntry may hang either side under the other.
  for (int32_t p = 1; p <= TQlbIndexDef::kShortPartCount; ++p) {
    const bool firstEnds = first.PartColumn(p) == 0;
    const bool secondEnds = second.PartColumn(p) == 0;
    if (firstEnds && secondEnds) break;
    const uint8_t a = first.PartOption(p);
    const uint8_t b = second.PartOption(p);
    if (firstEnds != secondEnds || !ColumnTypesCompatible(a, b) || !ColumnTypesCompatible(b, a)) {
      paired = false;
      break;
    }
    // Joining the two part columns with OR lets one test cover both sides: 0x4003 and 0x0002 give
    // 0x4003, the variable bit is set, and the compile is not kept.
    if (((first.PartColumn(p) | second.PartColumn(p)) & kVariablePart) != 0) keep = false;
  }
  if (!paired) {
    if (services != nullptr) services->SetError(kMsgIncompatibleJoinFields, WideToAnsi(text));
    return -kMsgIncompatibleJoinFields;
  }
  entry.Side1Slot = static_cast<uint16_t>(side1);
  entry.Side2Slot = static_cast<uint16_t>(side2);
  if (keep) {
    // The oldest compile goes first; a hit does not move a text back, so order of insertion
    // decides, not last use. With eight kept, a ninth text pushes out the one at the front.
    if (compiled_.size() >= kKeptCompiles) compiled_.erase(compiled_.begin());
    compiled_.push_back({std::u16string(text), entry, result});
  }
  return result;
}

TQlbResult TQlbAdlModel::AddEntry(std::u16string_view text, bool validateOnly, bool rebuild, bool& appended) {
  appended = false;
  TQlbServices* services = session_.Services();
  // Checked before compiling, so with a full list even a call that only validates fails.
  if (static_cast<int32_t>(entries_.size()) >= kMaxEntries) {
    if (services != nullptr) services->SetError(kMsgNotEnoughMemory, "");
    return -kMsgNotEnoughMemory;
  }
  TEntry entry;
  const TQlbResult result = CompileEntry(text, entry);
  if (result < 0 || validateOnly) return result;
  entries_.push_back(entry);
  appended = true;
  if (rebuild) BuildLinks();
  return result;
}

TQlbResult TQlbAdlModel::AddLink(std::u16string_view text, bool validateOnly) {
  bool appended = false;
  return AddEntry(text, validateOnly, true, appended);
}

// Only a count is kept, not which entries are temporary: they must be the last ones in the list. A
// permanent link therefore has to be added before the temporary ones or after they are dropped, as
// DropTemporaryLinks pops from the end.
TQlbResult TQlbAdlModel::AddTemporaryLink(std::u16string_view text, bool rebuild) {
  bool appended = false;
  const TQlbResult result = AddEntry(text, false, rebuild, appended);
  if (appended) ++temporaryCount_;
  return result;
}

// The tree is not rebuilt here. Until the next BuildFor or BuildLinks it may still name entry
// numbers that are gone, which is why LinkIndex and the key readers check a source against the
// current entry count.
void TQlbAdlModel::DropTemporaryLinks() {
  while (temporaryCount_ > 0 && !entries_.empty()) {
    entries_.pop_back();
    --temporaryCount_;
  }
  temporaryCount_ = 0;
}

void TQlbAdlModel::DropStaleLinks() {
  auto stale = [this](const TEntry& entry) {
    return !session_.RelationExists(entry.Side1Slot) || !session_.RelationExists(entry.Side2Slot);
  };
  // Going from the back keeps the positions still to be visited valid after an erase. Later
  // entries move down one number (without entry 2, entry 3 becomes 2), so entry sources in the
  // tree fit again only after a rebuild.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (!stale(entries_[i])) continue;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    if (temporaryCount_ > 0) --temporaryCount_;
  }
}

// ---------------------------------------------------------------------------
// Building the tree.

TQlbResult TQlbAdlModel::BuildFor(uint16_t rootSlot) {
  root_ = rootSlot;
  return BuildLinks();
}

void TQlbAdlModel::RefreshOccupied() {
  const uint64_t layout = session_.LinkLayoutGeneration();
  // The flag is needed beside the generation: occupiedLayout_ starts at 0, and a session whose
  // generation is also 0 would otherwise pass for one already read.
  if (occupiedRead_ && occupiedLayout_ == layout) return;
  occupied_.clear();
  // The ascending order matters to BuildLinks, which takes the last element as the highest slot
  // when it sizes the tree.
  for (int32_t slot = kFirstRelationSlot; slot <= kLastRelationSlot; ++slot) {
    if (session_.RelationExists(slot)) occupied_.push_back(static_cast<uint16_t>(slot));
  }
  occupiedLayout_ = layout;
  occupiedRead_ = true;
}

TQlbAdlModel::TInputs TQlbAdlModel::CurrentInputs() {
  RefreshOccupied();
  TInputs inputs;
  inputs.Root = root_;
  inputs.Layout = occupiedLayout_;
  for (const uint16_t slot : occupied_) {
    // One sum stands for all index sets: generations 3 and 5 give 8, and a step in either gives 9.
    // This relies on generations only growing, since a rise in one and an equal fall in another
    // would cancel out.
    if (const TQlbRelation* relation = RelationOf(slot)) inputs.Indexes += relation->IndexGeneration();
  }
  inputs.Required = required_;
  return inputs;
}

bool TQlbAdlModel::Matches(const TTree& tree, const TInputs& inputs) const {
  // Serial 0 marks a tree never built or one whose build did not reach its end; neither may be
  // taken over.
  if (tree.Serial == 0) return false;
  // A copy, so that its required set can be exchanged for the closed one. If {5} was closed to {3,
  // 5}, required_ itself now holds {3, 5}; both sets have to match this tree, or a repeated
  // BuildLinks would build anew.
  TInputs built = tree.Inputs;
  // Closing is idempotent: a required set the build closed asks for that tree
  // again.
  if (inputs.Required == tree.Required) built.Required = tree.Required;
  return built == inputs && SameEntries(tree.Entries, entries_);
}

bool TQlbAdlModel::TreeCurrent() { return Matches(tree_, CurrentInputs()); }

// Only for a tree that Matches has accepted: that makes the entry lists equally long, so the index
// into tree_.Entries holds. The tree's own serial stays, and with it whatever was derived from the
// tree.
void TQlbAdlModel::TakeLiveTree() {
  required_ = tree_.Required;
  for (size_t i = 0; i < entries_.size(); ++i) entries_[i].Pending = tree_.Entries[i].Pending;
}

TQlbResult TQlbAdlModel::BuildLinks() {
  // Taken before building, because CloseRequiredSet enlarges required_ in place and the tree must
  // remember what was asked for.
  const TInputs inputs = CurrentInputs();
  if (Matches(tree_, inputs)) {
    TakeLiveTree();
    return 0;
  }
  // Switching between two roots and back costs no rebuild: the tree for the former root waits in
  // the spare, and the swap keeps the other one for the next switch.
  if (Matches(spare_, inputs)) {
    std::swap(tree_, spare_);
    TakeLiveTree();
    return 0;
  }
  // The live tree becomes the spare and the older of the two is overwritten. Its serial stays 0
  // until the last step, so a build broken off by an exception leaves nothing that Matches would
  // accept.
  std::swap(tree_, spare_);
  tree_.Serial = 0;
  RelationSetClear(pending_);
  RelationSetClear(aliases_);
  RelationSetClear(tree_.Linked);
  const size_t highest = occupied_.empty() ? 0 : occupied_.back();
  tree_.Slots.assign(highest, TSlotLink{});
  // The root goes into neither set, so nothing can become its master. Aliases are held back:
  // ApplyEntries skips joins that touch them until the columns reachable from the root have been
  // followed.
  for (const uint16_t slot : occupied_) {
    if (slot != root_) RelationSetInclude(session_.IsAliasSlot(slot) ? aliases_ : pending_, slot);
  }
  if (root_ != 0) RelationSetInclude(tree_.Linked, root_);
  for (TEntry& entry : entries_) entry.Pending = true;

  ApplyEntries();
  if (root_ != 0 && session_.RelationExists(root_) && !session_.IsAliasSlot(root_)) {
    // The order decides who gets a relation reachable in both ways, because the first Place takes
    // it out of the pending set.
    if (session_.IsRelationTable(root_)) {
      FollowLinkColumns(root_);
      FollowRelationColumns(root_);
    } else {
      FollowRelationColumns(root_);
      FollowLinkColumns(root_);
    }
    RelationSetAdd(pending_, aliases_);
    RelationSetClear(aliases_);
    // The steps run in order of precedence. Joins with aliases come now, then relations whose own
    // Link column points to the root, then those pointing to any linked relation; the last
    // ApplyEntries serves joins whose master was placed only by these.
    ApplyEntries();
    LinkByLinkColumns(false);
    LinkByLinkColumns(true);
    ApplyEntries();
    CloseRequiredSet();
  }
  RelationSetClear(pending_);
  RelationSetClear(aliases_);
  tree_.Inputs = inputs;
  // Copied after the build, so that the Pending states it left can be handed back by TakeLiveTree.
  tree_.Entries = entries_;
  tree_.Required = required_;
  tree_.Serial = ++lastSerial_;
  return 0;
}

// Callers pass a pending detail and a master already linked. Moving the detail from pending to
// linked gives it at most one master and keeps the tree free of cycles.
void TQlbAdlModel::Place(int32_t detail, int32_t master, uint8_t kind, uint16_t source) {
  assert(detail >= 1 && static_cast<size_t>(detail) <= tree_.Slots.size());
  tree_.Slots[static_cast<size_t>(detail - 1)] = {static_cast<uint16_t>(master), kind, source};
  RelationSetExclude(pending_, detail);
  RelationSetInclude(tree_.Linked, detail);
}

// Later entries are tried first, and passes repeat because a join may wait for its master. With
// root A, entry 1 joining A and B and entry 2 joining B and C, the first pass fails on 2 and
// places B by 1; the second places C by 2.
void TQlbAdlModel::ApplyEntries() {
  const int32_t passes = static_cast<int32_t>(occupied_.size());
  for (int32_t pass = 0; pass < passes; ++pass) {
    bool changed = false;
    for (int32_t number = static_cast<int32_t>(entries_.size()); number >= 1; --number) {
      if (PendingEmpty()) return;
      TEntry& entry = entries_[static_cast<size_t>(number - 1)];
      if (!entry.Pending || RelationSetContains(aliases_, entry.Side1Slot) ||
          RelationSetContains(aliases_, entry.Side2Slot)) {
        continue;
      }
      if (TryEntry(number, true) || TryEntry(number, false)) {
        entry.Pending = false;
        changed = true;
      }
    }
    if (!changed || PendingEmpty()) return;
  }
}

// True means the entry is used up, not that it placed something. False leaves it pending for a
// later pass: the detail is already placed or held back, or the master is not in the tree yet.
bool TQlbAdlModel::TryEntry(int32_t number, bool side1UnderSide2) {
  if (PendingEmpty()) return true;
  const TEntry& entry = entries_[static_cast<size_t>(number - 1)];
  const int32_t detail = side1UnderSide2 ? entry.Side1Slot : entry.Side2Slot;
  const int32_t master = side1UnderSide2 ? entry.Side2Slot : entry.Side1Slot;
  if (!IsPending(detail) || !RelationSetContains(tree_.Linked, master)) return false;
  // Without an index for its side the detail cannot be positioned: the join
  // is used up but places nothing.
  TQlbRelation* relation = RelationOf(detail);
  const TQlbLinkKeyDef& key = side1UnderSide2 ? entry.Side1Key : entry.Side2Key;
  if (relation != nullptr && relation->FindIndexForFields(key, false, false) >= 0) {
    Place(detail, master, kLinkByEntry, static_cast<uint16_t>(number));
  }
  return true;
}

void TQlbAdlModel::FollowRelationColumns(int32_t slot) {
  if (PendingEmpty() || !session_.LinksResolved(slot)) return;
  TQlbRelation* relation = RelationOf(slot);
  if (relation == nullptr) return;
  // Placed relations are collected and followed only after all columns of this one, so its direct
  // links claim pending relations before deeper ones can. The recursion ends because every descent
  // follows a Place, which shrinks the pending set.
  std::vector<int32_t> pushed;
  for (int32_t c = 1; c <= relation->GetColumnCount() && !PendingEmpty(); ++c) {
    if (relation->GetColumnType(c) != kColumnRelation) continue;
    const TQlbAdlColumnDef* column = AdlColumn(*relation, c);
    if (column == nullptr) continue;
    const int32_t table = column->FirstSlot;
    const int32_t linked = column->SecondSlot;
    // Both the relation table and the linked table must still be free; the pair is placed whole or
    // not at all.
    if (table == 0 || linked == 0 || table == linked || !IsPending(table) || !IsPending(linked)) continue;
    // The relation table's column 1 links to its owner, column 2 to the
    // linked table.
    Place(table, slot, kLinkDetailColumn, 1);
    Place(linked, table, kLinkMasterColumn, 2);
    pushed.push_back(linked);
  }
  while (!pushed.empty() && !PendingEmpty()) {
    const int32_t next = pushed.back();
    pushed.pop_back();
    FollowBoth(next);
  }
}

void TQlbAdlModel::FollowLinkColumns(int32_t slot) {
  if (PendingEmpty() || !session_.LinksResolved(slot)) return;
  TQlbRelation* relation = RelationOf(slot);
  if (relation == nullptr) return;
  std::vector<int32_t> pushed;
  for (int32_t c = 1; c <= relation->GetColumnCount() && !PendingEmpty(); ++c) {
    if (relation->GetColumnType(c) != kColumnLink) continue;
    const TQlbAdlColumnDef* column = AdlColumn(*relation, c);
    if (column == nullptr || !IsPending(column->FirstSlot)) continue;
    Place(column->FirstSlot, slot, kLinkMasterColumn, static_cast<uint16_t>(c));
    pushed.push_back(column->FirstSlot);
  }
  while (!pushed.empty() && !PendingEmpty()) {
    const int32_t next = pushed.back();
    pushed.pop_back();
    FollowBoth(next);
  }
}

void TQlbAdlModel::FollowBoth(int32_t slot) {
  FollowRelationColumns(slot);
  FollowLinkColumns(slot);
}

// Works upwards, from a pending relation's own Link column to a master in the tree. Passes repeat
// until one places nothing, since a new master may serve a relation in a lower slot that the pass
// has already left behind.
void TQlbAdlModel::LinkByLinkColumns(bool anyLinked) {
  bool placed = true;
  while (placed) {
    placed = false;
    for (const int32_t detail : occupied_) {
      if (PendingEmpty()) return;
      if (!IsPending(detail) || session_.IsAliasSlot(detail) || !session_.LinksResolved(detail)) continue;
      TQlbRelation* relation = RelationOf(detail);
      if (relation == nullptr) continue;
      for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
        if (relation->GetColumnType(c) != kColumnLink) continue;
        const TQlbAdlColumnDef* column = AdlColumn(*relation, c);
        if (column == nullptr || (column->Flags & kColumnFlagUnindexedLink) != 0) continue;
        const int32_t target = column->FirstSlot;
        const bool reaches =
            target == root_ || (anyLinked && target != 0 && RelationSetContains(tree_.Linked, target));
        // The detail is positioned through the link column's index, so a column without an index
        // slot cannot carry the link and the next column is tried.
        if (!reaches || MasterSlot(detail) != 0 || IndexByteSlot(column->IndexSlot) < 0) continue;
        Place(detail, target, kLinkDetailColumn, static_cast<uint16_t>(c));
        FollowBoth(detail);
        placed = true;
        break;
      }
    }
  }
}

// Repeats because a master may sit in a lower slot than its detail. With 5 under 3, 3 under root 7
// and {5} required, the first pass adds 3, the second adds 7, and the third adds nothing and ends
// the loop.
void TQlbAdlModel::CloseRequiredSet() {
  bool added = !RelationSetIsEmpty(required_);
  while (added) {
    added = false;
    for (const int32_t slot : occupied_) {
      if (!RelationSetContains(required_, slot)) continue;
      const uint16_t master = MasterSlot(slot);
      if (master != 0 && !RelationSetContains(required_, master)) {
        RelationSetInclude(required_, master);
        added = true;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Readers.

const TQlbAdlModel::TSlotLink* TQlbAdlModel::SlotLink(int32_t slot) const {
  // Slots reaches only to the highest slot open at the rebuild. If that was 5, slot 5 is element 4
  // and slot 6 gives null, which the readers report as not linked.
  if (slot < 1 || static_cast<size_t>(slot) > tree_.Slots.size()) return nullptr;
  return &tree_.Slots[static_cast<size_t>(slot - 1)];
}

TQlbRelation* TQlbAdlModel::RelationOf(int32_t slot) const { return session_.Relation(slot); }

uint16_t TQlbAdlModel::MasterSlot(int32_t slot) const {
  const TSlotLink* link = SlotLink(slot);
  return link != nullptr ? link->Master : 0;
}

uint8_t TQlbAdlModel::LinkKind(int32_t slot) const {
  const TSlotLink* link = SlotLink(slot);
  return link != nullptr ? link->Kind : static_cast<uint8_t>(kLinkNone);
}

uint16_t TQlbAdlModel::LinkSource(int32_t slot) const {
  const TSlotLink* link = SlotLink(slot);
  return link != nullptr ? link->Source : 0;
}

void TQlbAdlModel::IndexKey(TQlbRelation* relation, int32_t indexSlot, TQlbLinkKeyDef& key) {
  // Cleared first, so that a missing relation, index slot or file leaves an all-zero key and not
  // the caller's old one.
  key.fill(0);
  TQlbIndexFile* file = relation != nullptr && indexSlot >= 0 ? relation->GetIndexFile(static_cast<int16_t>(indexSlot))
                                                              : nullptr;
  if (file == nullptr) return;
  std::memcpy(key.data(), file->Definition().Bytes.data(), key.size());
}

void TQlbAdlModel::RecordIdKey(TQlbRelation* relation, TQlbLinkKeyDef& key) {
  IndexKey(relation, relation != nullptr ? relation->IndexSlotOf(TQlbRelation::kSysInrNumber) : -1, key);
}

int16_t TQlbAdlModel::LinkIndex(int32_t slot) const {
  const TSlotLink* link = SlotLink(slot);
  if (link == nullptr) return TQlbRelation::kNoIndex;
  TQlbRelation* relation = RelationOf(slot);
  switch (link->Kind) {
    case kLinkByEntry: {
      if (relation == nullptr || link->Source < 1 || link->Source > entries_.size()) return TQlbRelation::kNoIndex;
      const TEntry& entry = entries_[link->Source - 1u];
      // The index is searched anew at each call instead of being stored in the tree. The entry
      // does not say which side became the detail, so the slot number decides.
      return relation->FindIndexForFields(entry.Side1Slot == slot ? entry.Side1Key : entry.Side2Key, false, false);
    }
    case kLinkDetailColumn: {
      const TQlbAdlColumnDef* column = relation != nullptr ? AdlColumn(*relation, link->Source) : nullptr;
      return column != nullptr ? IndexByteSlot(column->IndexSlot) : TQlbRelation::kNoIndex;
    }
    case kLinkMasterColumn:
      // A link from a column of the master uses index slot 0 of the detail; GetDetailLinkKey
      // describes that side with RecordIdKey.
      return 0;
    default:
      return TQlbRelation::kNoIndex;
  }
}

void TQlbAdlModel::GetDetailLinkKey(int32_t slot, TQlbLinkKeyDef& key) const {
  const TSlotLink* link = SlotLink(slot);
  const uint8_t kind = link != nullptr ? link->Kind : static_cast<uint8_t>(kLinkNone);
  switch (kind) {
    case kLinkNone:
      key.fill(0);
      break;
    case kLinkByEntry:
      // If the entry has been dropped since the rebuild, the key stays as the caller passed it.
      // Pass in a zeroed key, as DetailLinkText does.
      if (link->Source >= 1 && link->Source <= entries_.size()) {
        const TEntry& entry = entries_[link->Source - 1u];
        key = entry.Side1Slot == slot ? entry.Side1Key : entry.Side2Key;
      }
      break;
    case kLinkDetailColumn:
      IndexKey(RelationOf(slot), LinkIndex(slot), key);
      break;
    case kLinkMasterColumn:
      RecordIdKey(RelationOf(slot), key);
      break;
    default:
      break;
  }
}

// The mirror of GetDetailLinkKey: an entry gives its other side, a Link column of the detail meets
// the master's record number key, and a Link column of the master gives the key of that column's
// own index.
void TQlbAdlModel::GetMasterLinkKey(int32_t slot, TQlbLinkKeyDef& key) const {
  const TSlotLink* link = SlotLink(slot);
  const uint8_t kind = link != nullptr ? link->Kind : static_cast<uint8_t>(kLinkNone);
  switch (kind) {
    case kLinkNone:
      key.fill(0);
      break;
    case kLinkByEntry:
      if (link->Source >= 1 && link->Source <= entries_.size()) {
        const TEntry& entry = entries_[link->Source - 1u];
        key = entry.Side1Slot == slot ? entry.Side2Key : entry.Side1Key;
      }
      break;
    case kLinkDetailColumn:
      RecordIdKey(RelationOf(link->Master), key);
      break;
    case kLinkMasterColumn: {
      TQlbRelation* master = RelationOf(link->Master);
      const TQlbAdlColumnDef* column = master != nullptr ? AdlColumn(*master, link->Source) : nullptr;
      IndexKey(master, column != nullptr ? IndexByteSlot(column->IndexSlot) : -1, key);
      break;
    }
    default:
      break;
  }
}

TQlbResult TQlbAdlModel::KeyText(TQlbRelation& relation, const TQlbLinkKeyDef& key, std::string& text) {
  TQlbRelation::TIndexTextOptions options;
  options.LengthMode = 1;
  relation.IndexDefToText(DefinitionOf(key), options, text);
  return 1;
}

TQlbResult TQlbAdlModel::DetailLinkText(int32_t slot, int32_t masterSlot, std::string& text) const {
  text.clear();
  // An unlinked slot asked for with master 0 passes this test, as both are 0. It then fails below,
  // where LinkIndex finds no index.
  if (MasterSlot(slot) != masterSlot) return 0;
  TQlbRelation* relation = RelationOf(slot);
  const int16_t index = LinkIndex(slot);
  if (relation == nullptr || index < 0 || !relation->IsIndexOpen(index, true)) return -kMsgIndexDamaged;
  TQlbLinkKeyDef key{};
  GetDetailLinkKey(slot, key);
  return KeyText(*relation, key, text);
}

TQlbResult TQlbAdlModel::MasterLinkText(int32_t slot, int32_t masterSlot, std::string& text) const {
  text.clear();
  if (MasterSlot(slot) != masterSlot) return 0;
  TQlbRelation* relation = RelationOf(slot);
  TQlbRelation* master = RelationOf(masterSlot);
  const int16_t index = LinkIndex(slot);
  // The index tested is the detail's, although the text describes the master: without it the link
  // cannot be used. The key itself is written against the master, whose column numbers it holds.
  if (relation == nullptr || master == nullptr || index < 0 || !relation->IsIndexOpen(index, true)) {
    return -kMsgIndexDamaged;
  }
  TQlbLinkKeyDef key{};
  GetMasterLinkKey(slot, key);
  return KeyText(*master, key, text);
}

}  // namespace qlb
