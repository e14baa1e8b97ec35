// The link model of a local session: a tree over the session's open
// relations, built from a root relation, in which every other relation gets
// at most one master and the way it is linked to it (a join text added as a
// link entry, a Link column of the detail, a Link column of the master, or a
// Relation column through its relation table). Queries, the evaluation
// context and the engine API read it to position linked relations: the
// master, the index of the detail to use and the key definitions of both
// sides. One model lives with each TQlbLocalSession; it reads the session's
// slots and the resolved Link and Relation columns, and compiles the sides of
// join texts through the session.
//
// A join text names one column list per side: " Orders[Customer]= Customers[Id]"
// (side 1 from the second character, side 2 from two characters after "=").
//
// A rebuild from what the last two rebuilds were made of (root, entries, the
// session's slots and Link columns, the relations' index sets, the required
// set) takes the tree that rebuild left: the engine API's master links add a
// join, build for the master and go back to the former root once for every
// master record. The sides of join texts stay compiled while the session's
// slots stay as they are.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbRelSets.h"
#include "tables/QlbLocSessIntf.h"

namespace qlb {

class TQlbRelation;


// How a relation D hangs under its master M.
enum TQlbLinkKind : uint8_t {
  kLinkNone = 0,          // not linked
  kLinkByEntry = 1,       // a join text; source: the entry number
  kLinkDetailColumn = 2,  // D's Link column (source) points to M; also a relation table under its owner
  kLinkMasterColumn = 3,  // M's Link column (source) points to D; also the linked table under a relation table
};

class TQlbAdlModel {
 public:
  static constexpr int32_t kMaxEntries = 254;

  // One join text, compiled.
  struct TEntry {
    bool Pending = false;
    uint16_t Side1Slot = 0;
    uint16_t Side2Slot = 0;
    TQlbLinkKeyDef Side1Key{};
    TQlbLinkKeyDef Side2Key{};
  };

  explicit TQlbAdlModel(IQlbLocalSession& session);
  TQlbAdlModel(const TQlbAdlModel&) = delete;
  TQlbAdlModel& operator=(const TQlbAdlModel&) = delete;

  // Compiles the join text; unless only validating, appends it as an entry
  // and rebuilds the tree for the current root. The compile's result (0 or
  // above) or a negated error, recorded: 99 with 254 entries, 54, 58 or the
  // compiler's error for a side, 146 for sides whose parts do not pair up.
  // A failure appends nothing.
  TQlbResult AddLink(std::u16string_view text, bool validateOnly);
  // AddLink, counting the entry among those DropTemporaryLinks removes.
  // Without `rebuild` the tree stays as it was until the next BuildFor or
  // BuildLinks, for callers that add several links and then build.
  TQlbResult AddTemporaryLink(std::u16string_view text, bool rebuild = true);
  // Removes the entries added by AddTemporaryLink (the last ones).
  void DropTemporaryLinks();
  // Removes every entry one of whose relations has left its slot.
  void DropStaleLinks();

  // Sets the root and rebuilds. 0.
  TQlbResult BuildFor(uint16_t rootSlot);
  // Rebuilds the tree from the current root. 0.
  TQlbResult BuildLinks();

  uint16_t RootSlot() const { return root_; }
  // Names the tree the last BuildFor or BuildLinks left: the same number as
  // long as the tree was made of the same (every real rebuild takes a new
  // one). Whatever was derived from the tree holds while it stays.
  uint64_t TreeSerial() const { return tree_.Serial; }
  // Whether a rebuild now would keep the live tree: nothing it was made of
  // (entries, root, slots, index sets, required set) changed since.
  bool TreeCurrent();
  // Readers of the tree as the last rebuild left it; a slot the tree does
  // not cover is not linked.
  uint16_t MasterSlot(int32_t slot) const;
  uint8_t LinkKind(int32_t slot) const;
  uint16_t LinkSource(int32_t slot) const;
  // The index of the slot's relation that serves its link; -1 when none.
  int16_t LinkIndex(int32_t slot) const;
  // The key definitions of the detail and of the master side; all zero when
  // not linked.
  void GetDetailLinkKey(int32_t slot, TQlbLinkKeyDef& key) const;
  void GetMasterLinkKey(int32_t slot, TQlbLinkKeyDef& key) const;
  // The detail's (master's) key as text against its relation: 1; 0 when the
  // slot's master is not `masterSlot`; -95 (not recorded) when the detail's
  // link index cannot be opened.
  TQlbResult DetailLinkText(int32_t slot, int32_t masterSlot, std::string& text) const;
  TQlbResult MasterLinkText(int32_t slot, int32_t masterSlot, std::string& text) const;

  int32_t EntryCount() const { return static_cast<int32_t>(entries_.size()); }
  int32_t TemporaryCount() const { return temporaryCount_; }
  // Entries are numbered from 1.
  const TEntry& Entry(int32_t number) const { return entries_.at(static_cast<size_t>(number - 1)); }
  // The relations placed in the tree by the last rebuild (the root among them).
  const TQlbRelationSet& LinkedSet() const { return tree_.Linked; }
  // Filled by the model's readers before a rebuild; closed under masters by it.
  TQlbRelationSet& RequiredSet() { return required_; }

 private:
  struct TSlotLink {
    uint16_t Master = 0;
    uint8_t Kind = kLinkNone;
    uint16_t Source = 0;
  };
  // What a rebuild reads besides the entries.
  struct TInputs {
    uint16_t Root = 0;
    uint64_t Layout = 0;   // the session's link layout generation
    uint64_t Indexes = 0;  // the sum of the open relations' index generations
    TQlbRelationSet Required{};
    bool operator==(const TInputs&) const = default;
  };
  // A tree with what it was built from.
  struct TTree {
    uint64_t Serial = 0;  // 0: none built
    TInputs Inputs;
    std::vector<TEntry> Entries;  // as they were, Pending as the build left it
    std::vector<TSlotLink> Slots;
    TQlbRelationSet Linked{};
    TQlbRelationSet Required{};  // closed under masters
  };
  // A compiled join text.
  struct TCompiled {
    std::u16string Text;
    TEntry Entry;
    TQlbResult Result = 0;
  };

  TQlbResult AddEntry(std::u16string_view text, bool validateOnly, bool rebuild, bool& appended);
  // Compiles both sides and checks that their parts pair up; a kept compile
  // of the same text when the slots have not changed since.
  TQlbResult CompileEntry(std::u16string_view text, TEntry& entry);
  // The open slots, read again when the session's layout changed.
  void RefreshOccupied();
  TInputs CurrentInputs();
  bool Matches(const TTree& tree, const TInputs& inputs) const;
  // The required set and the entries' states as the live tree left them.
  void TakeLiveTree();
  const TSlotLink* SlotLink(int32_t slot) const;
  TQlbRelation* RelationOf(int32_t slot) const;
  // The first ten parts of an index's definition; all zero without the index.
  static void IndexKey(TQlbRelation* relation, int32_t indexSlot, TQlbLinkKeyDef& key);
  static void RecordIdKey(TQlbRelation* relation, TQlbLinkKeyDef& key);
  static TQlbResult KeyText(TQlbRelation& relation, const TQlbLinkKeyDef& key, std::string& text);

  // Building.
  void Place(int32_t detail, int32_t master, uint8_t kind, uint16_t source);
  bool IsPending(int32_t slot) const { return RelationSetContains(pending_, slot); }
  bool PendingEmpty() const { return RelationSetIsEmpty(pending_); }
  void ApplyEntries();
  bool TryEntry(int32_t number, bool side1UnderSide2);
  void FollowRelationColumns(int32_t slot);
  void FollowLinkColumns(int32_t slot);
  void FollowBoth(int32_t slot);
  void LinkByLinkColumns(bool anyLinked);
  void CloseRequiredSet();

  IQlbLocalSession& session_;
  uint16_t root_ = 0;
  TQlbRelationSet required_{};
  std::vector<TEntry> entries_;
  int32_t temporaryCount_ = 0;
  // The live tree: tree_.Slots entry s - 1 describes slot s. The spare is
  // the one the live tree replaced.
  TTree tree_;
  TTree spare_;
  uint64_t lastSerial_ = 0;
  // The open slots in ascending order, as of the session's layout
  // generation occupiedLayout_.
  std::vector<uint16_t> occupied_;
  uint64_t occupiedLayout_ = 0;
  bool occupiedRead_ = false;
  // Compiles of join texts, as of the layout generation compiledLayout_.
  std::vector<TCompiled> compiled_;
  uint64_t compiledLayout_ = 0;
  // Only during a rebuild.
  TQlbRelationSet pending_{};
  TQlbRelationSet aliases_{};
};

}  // namespace qlb
