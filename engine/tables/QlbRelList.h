// Relation handles and the process-wide relation list. A relation that a
// session holds in one of its slots is reachable everywhere through a 16-bit
// handle made of the session number and the slot; the engine API, SQL and the
// script language pass relations as handles and resolve them here. The local
// session fills and clears the entries; the list only refers to relations,
// the sessions own them.
//
// Handle = (session - 1) * 256 + slot, for sessions 1..100 and slots 1..254.
// The list addresses handles 1..25,408 (session 100 ends at slot 64): every
// other handle reads as no relation and cannot be filled.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace qlb {

class TQlbRelation;

using TQlbRelationHandle = int16_t;

constexpr int32_t kMaxRelationSession = 100;
constexpr int32_t kMaxRelationSlot = 254;
constexpr TQlbRelationHandle kMaxRelationHandle = 25408;  // session 100, slot 64

// The handle of a session's slot. A slot below 1 is returned unchanged, so a
// negative error code passes through a handle computation; a session outside
// 1..100 or a slot above 254 gives 0, which names no relation.
TQlbRelationHandle MakeRelationHandle(int32_t session, int32_t slot);
// Session number and slot of a handle; both 0 for a handle below 1.
int32_t SessionOfHandle(TQlbRelationHandle handle);
int32_t SlotOfHandle(TQlbRelationHandle handle);

class TRelationList {
 public:
  TRelationList();
  TRelationList(const TRelationList&) = delete;
  TRelationList& operator=(const TRelationList&) = delete;

  // Stores the relation under the handle. A handle outside 1..25,408, or one
  // whose slot part is 0 or 255, has no entry: EQlbEngine 94 (no free
  // relation slot), and nothing is stored.
  void SetRelation(TQlbRelationHandle handle, TQlbRelation* relation);
  // Empties the entry; nothing for a handle without an entry.
  void Clear(TQlbRelationHandle handle);

  // The entry as it is (the relation may be closed); none for a handle
  // without an entry.
  TQlbRelation* GetRelation(TQlbRelationHandle handle) const;
  TQlbRelation* GetRelationOf(int32_t session, int32_t slot) const {
    return GetRelation(MakeRelationHandle(session, slot));
  }

 private:
  // Entries are written by each session's own thread and may be read by
  // others; atomics keep those reads defined at no cost on the usual path.
  std::array<std::atomic<TQlbRelation*>, kMaxRelationHandle + 1> entries_;
};

// The one list of the process, made on first use.
TRelationList& RelationList();

}  // namespace qlb
