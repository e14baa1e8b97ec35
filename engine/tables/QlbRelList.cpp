/*
 * Packs a session and slot into a 16-bit handle and keeps atomic relation pointers in an array
 * indexed by the handle. Storing, clearing and lookup share one entry test, and only storing
 * raises an error when it fails.
 */
#include "tables/QlbRelList.h"

#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbProcessObject.h"

namespace qlb {

namespace {

bool HasEntry(TQlbRelationHandle handle) {
  if (handle < 1 || handle > kMaxRelationHandle) return false;
  const int32_t slot = handle & 0xFF;
  return slot >= 1 && slot <= kMaxRelationSlot;
}

}  // namespace

TQlbRelationHandle MakeRelationHandle(int32_t session, int32_t slot) {
  if (slot < 1) return static_cast<TQlbRelationHandle>(slot < INT16_MIN ? INT16_MIN : slot);
  if (session < 1 || session > kMaxRelationSession || slot > kMaxRelationSlot) return 0;
  // Session 3 with slot 5 gives 2 * 256 + 5 = 517, which unpacks to (517 >> 8) + 1 = 3 and 517 &
  // 0xFF = 5.
  return static_cast<TQlbRelationHandle>((session - 1) * 256 + slot);
}

int32_t SessionOfHandle(TQlbRelationHandle handle) { return handle < 1 ? 0 : (handle >> 8) + 1; }

int32_t SlotOfHandle(TQlbRelationHandle handle) { return handle < 1 ? 0 : handle & 0xFF; }

TRelationList::TRelationList() {
  for (auto& entry : entries_) entry.store(nullptr, std::memory_order_relaxed);
}

void TRelationList::SetRelation(TQlbRelationHandle handle, TQlbRelation* relation) {
  if (!HasEntry(handle)) RaiseEngineError(kMsgTooManyTables);
  // Pairs with the acquire load in GetRelation: a thread that reads this pointer also sees what
  // was written to the relation before it was stored.
  entries_[static_cast<size_t>(handle)].store(relation, std::memory_order_release);
}

void TRelationList::Clear(TQlbRelationHandle handle) {
  if (HasEntry(handle)) entries_[static_cast<size_t>(handle)].store(nullptr, std::memory_order_release);
}

TQlbRelation* TRelationList::GetRelation(TQlbRelationHandle handle) const {
  if (!HasEntry(handle)) return nullptr;
  return entries_[static_cast<size_t>(handle)].load(std::memory_order_acquire);
}

// Per process, not per engine: its handles are those of the API's global
// entries, which serve the default engine alone.
TRelationList& RelationList() {
  static TProcessObject<TRelationList> list;
  return list.Get();
}

}  // namespace qlb
