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
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {
namespace {

TQlbIndexDef DefinitionOf(const TQlbLinkKeyDef& key) {
  TQlbIndexDef definition;
  LoadIndexFields(definition.Span(), key);
  return definition;
}

const TQlbAdlColumnDef* AdlColumn(TQlbRelation& relation, int32_t column) {
  if (column < 1 || column > relation.GetColumnCount()) return nullptr;
  return dynamic_cast<const TQlbAdlColumnDef*>(&relation.GetColumnDef(column));
}

// The index byte is read as a signed slot: 255 stands for none.
int16_t IndexByteSlot(uint8_t indexByte) { return static_cast<int8_t>(indexByte); }

}  // namespace

TQlbAdlModel::TQlbAdlModel(TQlbLocalSession& session) : session_(session) {}

// ---------------------------------------------------------------------------
// Entries.

TQlbResult TQlbAdlModel::AddEntry(std::u16string_view text, bool validateOnly, bool rebuild, bool& appended) {
  appended = false;
  TQlbServices* services = session_.Services();
  if (static_cast<int32_t>(entries_.size()) >= kMaxEntries) {
    if (services != nullptr) services->SetError(kMsgNotEnoughMemory, "");
    return -kMsgNotEnoughMemory;
  }
  TEntry entry;
  int32_t side1 = 0;
  int32_t side2 = 0;
  TQlbResult result = session_.CompileLinkSide(1, text, entry.Side1Key, side1);
  if (result < 0) return result;
  result = session_.CompileLinkSide(2, text, entry.Side2Key, side2);
  if (result < 0) return result;

  const TQlbIndexDef first = DefinitionOf(entry.Side1Key);
  const TQlbIndexDef second = DefinitionOf(entry.Side2Key);
  bool paired = true;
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
  }
  if (!paired) {
    if (services != nullptr) services->SetError(kMsgIncompatibleJoinFields, WideToAnsi(text));
    return -kMsgIncompatibleJoinFields;
  }
  if (validateOnly) return result;
  entry.Side1Slot = static_cast<uint16_t>(side1);
  entry.Side2Slot = static_cast<uint16_t>(side2);
  entries_.push_back(entry);
  appended = true;
  if (rebuild) BuildLinks();
  return result;
}

TQlbResult TQlbAdlModel::AddLink(std::u16string_view text, bool validateOnly) {
  bool appended = false;
  return AddEntry(text, validateOnly, true, appended);
}

TQlbResult TQlbAdlModel::AddTemporaryLink(std::u16string_view text, bool rebuild) {
  bool appended = false;
  const TQlbResult result = AddEntry(text, false, rebuild, appended);
  if (appended) ++temporaryCount_;
  return result;
}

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

TQlbResult TQlbAdlModel::BuildLinks() {
  RelationSetClear(pending_);
  RelationSetClear(aliases_);
  RelationSetClear(linked_);
  // One pass over the slots: every later step of the rebuild reads the
  // count of open relations, and each lookup walks the session's slots.
  int32_t highest = 0;
  occupied_ = 0;
  for (int32_t slot = kFirstRelationSlot; slot <= kLastRelationSlot; ++slot) {
    if (!session_.RelationExists(slot)) continue;
    highest = slot;
    ++occupied_;
    if (slot != root_) RelationSetInclude(session_.IsAliasSlot(slot) ? aliases_ : pending_, slot);
  }
  if (slots_.size() != static_cast<size_t>(highest)) slots_.resize(static_cast<size_t>(highest));
  std::fill(slots_.begin(), slots_.end(), TSlotLink{});
  if (root_ != 0) RelationSetInclude(linked_, root_);
  for (TEntry& entry : entries_) entry.Pending = true;

  ApplyEntries();
  if (root_ != 0 && session_.RelationExists(root_) && !session_.IsAliasSlot(root_)) {
    if (session_.IsRelationTable(root_)) {
      FollowLinkColumns(root_);
      FollowRelationColumns(root_);
    } else {
      FollowRelationColumns(root_);
      FollowLinkColumns(root_);
    }
    RelationSetAdd(pending_, aliases_);
    RelationSetClear(aliases_);
    ApplyEntries();
    LinkByLinkColumns(false);
    LinkByLinkColumns(true);
    ApplyEntries();
    CloseRequiredSet();
  }
  RelationSetClear(pending_);
  RelationSetClear(aliases_);
  return 0;
}

void TQlbAdlModel::Place(int32_t detail, int32_t master, uint8_t kind, uint16_t source) {
  assert(detail >= 1 && static_cast<size_t>(detail) <= slots_.size());
  slots_[static_cast<size_t>(detail - 1)] = {static_cast<uint16_t>(master), kind, source};
  RelationSetExclude(pending_, detail);
  RelationSetInclude(linked_, detail);
}

void TQlbAdlModel::ApplyEntries() {
  for (int32_t pass = 0; pass < occupied_; ++pass) {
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

bool TQlbAdlModel::TryEntry(int32_t number, bool side1UnderSide2) {
  if (PendingEmpty()) return true;
  const TEntry& entry = entries_[static_cast<size_t>(number - 1)];
  const int32_t detail = side1UnderSide2 ? entry.Side1Slot : entry.Side2Slot;
  const int32_t master = side1UnderSide2 ? entry.Side2Slot : entry.Side1Slot;
  if (!IsPending(detail) || !RelationSetContains(linked_, master)) return false;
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
  std::vector<int32_t> pushed;
  for (int32_t c = 1; c <= relation->GetColumnCount() && !PendingEmpty(); ++c) {
    if (relation->GetColumnType(c) != kColumnRelation) continue;
    const TQlbAdlColumnDef* column = AdlColumn(*relation, c);
    if (column == nullptr) continue;
    const int32_t table = column->FirstSlot;
    const int32_t linked = column->SecondSlot;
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

void TQlbAdlModel::LinkByLinkColumns(bool anyLinked) {
  bool placed = true;
  while (placed) {
    placed = false;
    for (int32_t detail = kFirstRelationSlot; detail <= kLastRelationSlot; ++detail) {
      if (PendingEmpty()) return;
      if (!IsPending(detail) || session_.IsAliasSlot(detail) || !session_.LinksResolved(detail)) continue;
      TQlbRelation* relation = RelationOf(detail);
      if (relation == nullptr) continue;
      for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
        if (relation->GetColumnType(c) != kColumnLink) continue;
        const TQlbAdlColumnDef* column = AdlColumn(*relation, c);
        if (column == nullptr || (column->Flags & kColumnFlagUnindexedLink) != 0) continue;
        const int32_t target = column->FirstSlot;
        const bool reaches = target == root_ || (anyLinked && target != 0 && RelationSetContains(linked_, target));
        if (!reaches || MasterSlot(detail) != 0 || IndexByteSlot(column->IndexSlot) < 0) continue;
        Place(detail, target, kLinkDetailColumn, static_cast<uint16_t>(c));
        FollowBoth(detail);
        placed = true;
        break;
      }
    }
  }
}

void TQlbAdlModel::CloseRequiredSet() {
  bool added = !RelationSetIsEmpty(required_);
  while (added) {
    added = false;
    for (int32_t slot = kFirstRelationSlot; slot <= kLastRelationSlot; ++slot) {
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
  if (slot < 1 || static_cast<size_t>(slot) > slots_.size()) return nullptr;
  return &slots_[static_cast<size_t>(slot - 1)];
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
      return relation->FindIndexForFields(entry.Side1Slot == slot ? entry.Side1Key : entry.Side2Key, false, false);
    }
    case kLinkDetailColumn: {
      const TQlbAdlColumnDef* column = relation != nullptr ? AdlColumn(*relation, link->Source) : nullptr;
      return column != nullptr ? IndexByteSlot(column->IndexSlot) : TQlbRelation::kNoIndex;
    }
    case kLinkMasterColumn:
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
  if (relation == nullptr || master == nullptr || index < 0 || !relation->IsIndexOpen(index, true)) {
    return -kMsgIndexDamaged;
  }
  TQlbLinkKeyDef key{};
  GetMasterLinkKey(slot, key);
  return KeyText(*master, key, text);
}

}  // namespace qlb
