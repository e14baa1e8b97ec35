// Referential integrity of the local session: the handlers an engine table
// calls from its record operations. A child's parent check looks its key up
// in the parent's index; a parent's update and delete checks find the
// children of the old key in every open child table, through a temporary
// accessor limited to them, and refuse the change (a key without action,
// before it) or carry the action out on them (cascade, set null, set
// default, after it). Only the session knows all open relations, so it
// supplies the handlers; they call the relations' key operations and the
// record accessor.
//
// A foreign key's columns are matched with the parent's by position. Values
// cross between the two tables column by column, so a child column may
// differ from its parent column in width or type; the indexes the table
// resolved may have further parts after the key's columns, which every
// search and range here leaves open.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

constexpr std::string_view kUpdateAccessorName = "UpdateIntegrity_Temp";
constexpr std::string_view kDeleteAccessorName = "DeleteIntegrity_Temp";
constexpr int32_t kFirstKeyRecordNo = 1;
constexpr int32_t kLastKeyRecordNo = 0x7FFFFFFF;

int32_t PartColumn(const TQlbIndexDef& definition, int32_t part) {
  return definition.PartColumn(part) & ~TQlbIndexDef::kDescending;
}

// The definition's first n parts only: equality over the key's columns.
TQlbIndexDef Prefix(const TQlbIndexDef& definition, int32_t n) {
  TQlbIndexDef prefix = definition;
  for (int32_t p = n + 1; p <= TQlbIndexDef::kPartCount && prefix.PartColumn(p) != 0; ++p) prefix.SetPart(p, 0, 0, 0);
  return prefix;
}

bool ValidColumn(TQlbRelation& relation, int32_t column) {
  return column >= 1 && column <= relation.GetColumnCount();
}

// The number of the key among the table's foreign keys, -1 when it is not
// one of them.
int32_t ForeignKeyNumber(TQlbRelation& table, const TQlbForeignKeyDef& key) {
  for (int32_t i = 0; i < table.GetForeignKeyCount(); ++i) {
    if (table.GetForeignKey(i) == &key) return i;
  }
  return -1;
}

bool AllNull(TQlbRelation& relation, const uint8_t* record, const TQlbIndexDef& definition, int32_t n) {
  TQlbVariant value;
  for (int32_t p = 1; p <= n; ++p) {
    relation.GetColumnVariant(record, PartColumn(definition, p), value);
    if (!QlbVarIsNull(value)) return false;
  }
  return true;
}

// Writes the parts after the key's columns as the smallest (or largest)
// values they sort by, so that a key built from the record bounds every key
// that begins with the key's columns.
void WriteOpenParts(TQlbRelation& relation, uint8_t* record, const TQlbIndexDef& definition, int32_t n, bool upper) {
  TQlbVariant value;
  for (int32_t p = n + 1; p <= TQlbIndexDef::kPartCount && definition.PartColumn(p) != 0; ++p) {
    const int32_t column = PartColumn(definition, p);
    if (!ValidColumn(relation, column)) continue;
    const TQlbColumnDef& def = relation.GetColumnDef(column);
    const bool descending = (definition.PartColumn(p) & TQlbIndexDef::kDescending) != 0;
    const int32_t maxLength = MaxTextLength(def.Type, def.Size, def.HasNullByte());
    relation.SetLimitValue(def.Type, maxLength, upper != descending, def.HasNullByte(), value);
    WriteColumnValue(record, def.Type, def.Offset, value, relation.GetLevel(), def.HasNullByte(), def.Size);
  }
}

// One foreign key resolved for a check: both tables, both indexes and the
// number of the key's columns.
struct TResolvedKey {
  TQlbRelation* Child = nullptr;
  TQlbRelation* Parent = nullptr;
  int16_t ChildIndex = -1;
  int16_t ParentIndex = -1;
  TQlbIndexFile* ChildFile = nullptr;
  TQlbIndexFile* ParentFile = nullptr;
  int32_t Columns = 0;

  const TQlbIndexDef& ChildDef() const { return ChildFile->Definition(); }
  const TQlbIndexDef& ParentDef() const { return ParentFile->Definition(); }

  // Copies the key's values from a record of one side into a record of the
  // other, column by column.
  void CopyParentToChild(const uint8_t* parentRecord, uint8_t* childRecord) const {
    for (int32_t p = 1; p <= Columns; ++p) {
      const TQlbColumnDef& source = Parent->GetColumnDef(PartColumn(ParentDef(), p));
      Child->CopyColumnValue(parentRecord, source, PartColumn(ChildDef(), p), childRecord, Parent->GetLevel());
    }
  }
  void CopyChildToParent(const uint8_t* childRecord, uint8_t* parentRecord) const {
    for (int32_t p = 1; p <= Columns; ++p) {
      const TQlbColumnDef& source = Child->GetColumnDef(PartColumn(ChildDef(), p));
      Parent->CopyColumnValue(childRecord, source, PartColumn(ParentDef(), p), parentRecord, Child->GetLevel());
    }
  }
};

// Both indexes open, with at least the key's columns as their first parts,
// all of them columns of their tables. False when not.
bool ResolveIndexes(TResolvedKey& resolved, const TQlbForeignKeyDef& key) {
  resolved.Columns = key.Columns.Count();
  if (resolved.ChildIndex < 0 || !resolved.Child->IsIndexOpen(resolved.ChildIndex, true)) return false;
  if (resolved.ParentIndex < 0 || !resolved.Parent->IsIndexOpen(resolved.ParentIndex, true)) return false;
  resolved.ChildFile = resolved.Child->GetIndexFile(resolved.ChildIndex);
  resolved.ParentFile = resolved.Parent->GetIndexFile(resolved.ParentIndex);
  if (resolved.Columns < 1 || resolved.ChildDef().IsExpression() || resolved.ParentDef().IsExpression()) return false;
  if (resolved.ChildDef().PartCount() < resolved.Columns || resolved.ParentDef().PartCount() < resolved.Columns) {
    return false;
  }
  for (int32_t p = 1; p <= resolved.Columns; ++p) {
    if (!ValidColumn(*resolved.Child, PartColumn(resolved.ChildDef(), p)) ||
        !ValidColumn(*resolved.Parent, PartColumn(resolved.ParentDef(), p))) {
      return false;
    }
  }
  return true;
}

// What a parent's change does to the children of its old key.
enum class TChildAction { kRefuse, kCascade, kSetNull, kSetDefault };

// The walk over the children of one parent key in one child table.
class TChildWalk {
 public:
  TChildWalk(TQlbLocalSession& session, std::string_view accessorName, uint16_t childSlot, const TResolvedKey& key)
      : accessor_(session, accessorName, childSlot), key_(key) {}

  // Index order on the child index, limited to the children of the old
  // parent record's key. 0 or the accessor's failure.
  TQlbResult Limit(const uint8_t* oldParentRecord) {
    const TQlbResult ordered = accessor_.SetOrder(kIndexOrder, static_cast<uint8_t>(key_.ChildIndex));
    if (ordered < 0) return ordered;
    TQlbRelation& child = *key_.Child;
    const size_t keySize = static_cast<size_t>(key_.ChildFile->KeySize());
    std::vector<uint8_t> record(static_cast<size_t>(child.GetRecordSize()) + 1, 0);
    std::vector<uint8_t> low(keySize, 0);
    std::vector<uint8_t> high(keySize, 0);
    key_.CopyParentToChild(oldParentRecord, record.data());
    WriteOpenParts(child, record.data(), key_.ChildDef(), key_.Columns, false);
    TQlbResult built = child.BuildKey(record.data(), key_.ChildDef(), low.data(), kFirstKeyRecordNo);
    if (built < 0) return built;
    WriteOpenParts(child, record.data(), key_.ChildDef(), key_.Columns, true);
    built = child.BuildKey(record.data(), key_.ChildDef(), high.data(), kLastKeyRecordNo);
    if (built < 0) return built;
    accessor_.SetRange(static_cast<uint8_t>(key_.ChildIndex), low.data(), high.data());
    return 0;
  }

  // 0 when the range holds no child; -180 (recorded) when it does.
  TQlbResult Refuse(TQlbServices& services, const std::string& keyName) {
    const TQlbResult first = accessor_.First();
    if (first == TQlbAccessor::kEndOfWalk) return 0;
    if (first < 0) return first;
    return services.Fail(kMsgIntegrityViolated, keyName);
  }

  // Deletes every child: 0 or the first failure.
  TQlbResult DeleteAll() {
    TQlbWriteLock lock(*key_.Child);
    if (lock.Result() < 0) return lock.Result();
    TQlbResult result = 0;
    while (result >= 0) {
      result = accessor_.First();
      if (result >= 0) result = accessor_.Delete();
    }
    return lock.UnlockWith(result == TQlbAccessor::kEndOfWalk ? 0 : result);
  }

  // Rewrites the key columns of every child: to the new parent record's key
  // (cascade), to NULL or to the columns' defaults. A changed child leaves
  // the range; one that stays in it (its new key is the old one) ends the
  // walk, as every further change would be the same. 0 or the first failure.
  TQlbResult RewriteAll(TChildAction action, const uint8_t* newParentRecord) {
    TQlbRelation& child = *key_.Child;
    std::vector<uint8_t> defaults;
    if (action == TChildAction::kSetDefault) {
      const TQlbResult made = MakeDefaults(defaults);
      if (made < 0) return made;
    }
    TQlbWriteLock lock(child);
    if (lock.Result() < 0) return lock.Result();
    TQlbResult result = 0;
    int32_t changed = 0;
    while (result >= 0) {
      result = accessor_.First();
      if (result < 0) break;
      if (accessor_.RecordNo() == changed) return lock.UnlockWith(0);
      result = accessor_.Edit();
      if (result < 0) break;
      uint8_t* edited = accessor_.EditBuffer();
      for (int32_t p = 1; p <= key_.Columns && result >= 0; ++p) {
        const int32_t column = PartColumn(key_.ChildDef(), p);
        const TQlbColumnDef& def = child.GetColumnDef(column);
        if (action == TChildAction::kSetNull) {
          TQlbVariant null;
          QlbVarSetNull(null);
          result = child.StoreColumnValue(edited, column, null);
        } else if (action == TChildAction::kSetDefault) {
          std::memcpy(edited + def.Offset, defaults.data() + def.Offset, def.Size);
        }
      }
      if (action == TChildAction::kCascade) key_.CopyParentToChild(newParentRecord, edited);
      changed = accessor_.RecordNo();
      if (result >= 0) result = accessor_.Post();
      if (result < 0) accessor_.Cancel();
    }
    return lock.UnlockWith(result == TQlbAccessor::kEndOfWalk ? 0 : result);
  }

 private:
  // The record a new child starts with; a RecordId it was given goes back.
  TQlbResult MakeDefaults(std::vector<uint8_t>& defaults) {
    TQlbRelation& child = *key_.Child;
    defaults.assign(static_cast<size_t>(child.GetRecordSize()) + 1, 0);
    const TQlbResult made = child.InitRecord(defaults.data());
    if (made < 0) return made;
    int32_t id = 0;
    if (child.HasRecordIdColumn() && child.GetRecordId(defaults.data(), id) >= 0 && id >= 1) {
      child.ReleaseRecordId(id);
    }
    return 0;
  }

  TQlbAccessor accessor_;
  const TResolvedKey& key_;
};

TChildAction ActionOf(uint8_t action) {
  switch (action) {
    case kActionCascade: return TChildAction::kCascade;
    case kActionSetNull: return TChildAction::kSetNull;
    case kActionSetDefault: return TChildAction::kSetDefault;
    default: return TChildAction::kRefuse;
  }
}

// Phase 1 takes the keys that refuse, phase 0 those that act on the
// children; an action outside the four is taken by neither.
bool TakenInPhase(uint8_t action, uint8_t phase) {
  if (action > kActionCascade) return false;
  return phase == 1 ? action == kActionNone : action != kActionNone;
}

}  // namespace

void TQlbLocalSession::InstallIntegrityHandlers(TQlbRelation& relation) {
  auto* table = dynamic_cast<TQlbTable*>(&relation);
  if (table == nullptr) return;
  table->ParentCheck = [this, table](TQlbForeignKeyDef& key, const uint8_t* record) {
    return CheckParentKey(*table, key, record);
  };
  table->UpdateCheck = [this, table](const uint8_t* newRecord, int32_t phase, const uint8_t* oldRecord) {
    return UpdateIntegrity(*table, newRecord, oldRecord, static_cast<uint8_t>(phase));
  };
  table->DeleteCheck = [this, table](const uint8_t* record, int32_t phase) {
    return DeleteIntegrity(*table, record, static_cast<uint8_t>(phase));
  };
  table->OpenTable = [this](std::string_view tableName) -> int32_t {
    return OpenTableByName(AnsiToWide(tableName), u"", kAllRights, true, false);
  };
  table->OwnTransaction = [this, table](bool deleting, const std::function<TQlbResult()>& change) {
    return RunAsOneChange(*table, deleting, change);
  };
}

TQlbResult TQlbLocalSession::CheckParentKey(TQlbRelation& child, TQlbForeignKeyDef& key, const uint8_t* record) {
  auto* table = dynamic_cast<TQlbTable*>(&child);
  const int32_t number = table != nullptr ? ForeignKeyNumber(child, key) : -1;
  if (number < 0) {
    return services_->Fail(kMsgIndexNotFound, key.GetColumnsCommaText());
  }
  const TQlbForeignKeyLinks& links = table->ForeignKeyLinks(number);
  TResolvedKey resolved;
  resolved.Child = &child;
  resolved.ChildIndex = links.LocalIndex;
  resolved.Parent = IsRelationOpen(links.ParentSlot) ? Relation(links.ParentSlot) : nullptr;
  resolved.ParentIndex = links.ParentIndex;
  // A table opened for repair keeps keys whose parent it could not find.
  if (resolved.Parent == nullptr) {
    return services_->Fail(kMsgParentTableMissing, key.ParentTable);
  }
  if (!ResolveIndexes(resolved, key)) {
    return services_->Fail(kMsgIndexNotFound, key.GetColumnsCommaText());
  }
  if (AllNull(child, record, resolved.ChildDef(), resolved.Columns)) return 0;

  TQlbRelation& parent = *resolved.Parent;
  const size_t keySize = static_cast<size_t>(resolved.ParentFile->KeySize());
  std::vector<uint8_t> parentRecord(static_cast<size_t>(parent.GetRecordSize()) + 1, 0);
  std::vector<uint8_t> built(keySize, 0);
  std::vector<uint8_t> found(keySize, 0);
  resolved.CopyChildToParent(record, parentRecord.data());
  WriteOpenParts(parent, parentRecord.data(), resolved.ParentDef(), resolved.Columns, false);
  const TQlbResult made = parent.BuildKey(parentRecord.data(), resolved.ParentDef(), built.data(), 0);
  if (made < 0) return made;
  found = built;
  const int32_t searched = resolved.ParentFile->FindKey(found.data());
  if (searched < 0) return static_cast<TQlbResult>(searched);
  if (searched == 0 && parent.IsKeyMatch(built.data(), found.data(), Prefix(resolved.ParentDef(), resolved.Columns))) {
    return 0;
  }
  return services_->Fail(kMsgParentRowMissing, key.Name());
}

namespace {

// The old and the new parent record hold the same key.
bool SameParentKey(const TResolvedKey& resolved, const uint8_t* oldRecord, const uint8_t* newRecord) {
  TQlbRelation& parent = *resolved.Parent;
  const size_t keySize = static_cast<size_t>(resolved.ParentFile->KeySize());
  std::vector<uint8_t> oldKey(keySize, 0);
  std::vector<uint8_t> newKey(keySize, 0);
  if (parent.BuildKey(oldRecord, resolved.ParentDef(), oldKey.data(), 1) < 0 ||
      parent.BuildKey(newRecord, resolved.ParentDef(), newKey.data(), 1) < 0) {
    return false;
  }
  return parent.KeysEqual(oldKey.data(), newKey.data(), Prefix(resolved.ParentDef(), resolved.Columns));
}

// Calls `visit` (slot, key, resolved key) for every foreign key of every open
// engine table whose parent is the relation, in slot and key order, while
// the results are not negative; an alias holds no keys of its own. A key
// whose indexes are gone gives -6 (recorded).
template <class Visit>
TQlbResult ForEachChildKey(TQlbLocalSession& session, TQlbRelation& parent, Visit&& visit) {
  const uint16_t parentSlot = parent.GetRelationSlot();
  for (int32_t slot = TQlbLocalSession::kFirstSlot; slot <= TQlbLocalSession::kLastSlot; ++slot) {
    if (!session.IsRelationOpen(slot)) continue;
    auto* child = dynamic_cast<TQlbTable*>(session.Relation(slot));
    if (child == nullptr) continue;
    for (int32_t i = 0; i < child->GetForeignKeyCount(); ++i) {
      TQlbForeignKeyDef* key = child->GetForeignKey(i);
      const TQlbForeignKeyLinks& links = child->ForeignKeyLinks(i);
      if (key == nullptr || links.ParentSlot != parentSlot) continue;
      TResolvedKey resolved;
      resolved.Child = child;
      resolved.ChildIndex = links.LocalIndex;
      resolved.Parent = &parent;
      resolved.ParentIndex = links.ParentIndex;
      TQlbResult result = 0;
      if (!ResolveIndexes(resolved, *key)) {
        session.Services()->SetError(kMsgIndexNotFound, key->GetColumnsCommaText());
        result = -kMsgIndexNotFound;
      } else {
        result = visit(static_cast<uint16_t>(slot), *key, resolved);
      }
      if (result < 0) return result;
    }
  }
  return 0;
}

}  // namespace

TQlbResult TQlbLocalSession::UpdateIntegrity(TQlbRelation& parent, const uint8_t* newRecord, const uint8_t* oldRecord,
                                             uint8_t phase) {
  return ForEachChildKey(*this, parent, [&](uint16_t slot, TQlbForeignKeyDef& key, const TResolvedKey& resolved) {
    if (!TakenInPhase(key.UpdateAction, phase)) return TQlbResult{0};
    // A parent key with NULL in every column has no children.
    if (AllNull(parent, oldRecord, resolved.ParentDef(), resolved.Columns)) return TQlbResult{0};
    if (SameParentKey(resolved, oldRecord, newRecord)) return TQlbResult{0};
    TChildWalk walk(*this, kUpdateAccessorName, slot, resolved);
    TQlbResult result = walk.Limit(oldRecord);
    if (result < 0) return result;
    const TChildAction action = ActionOf(key.UpdateAction);
    if (action == TChildAction::kRefuse) return walk.Refuse(*services_, key.Name());
    return walk.RewriteAll(action, newRecord);
  });
}

TQlbResult TQlbLocalSession::DeleteIntegrity(TQlbRelation& parent, const uint8_t* record, uint8_t phase) {
  return ForEachChildKey(*this, parent, [&](uint16_t slot, TQlbForeignKeyDef& key, const TResolvedKey& resolved) {
    if (!TakenInPhase(key.DeleteAction, phase)) return TQlbResult{0};
    if (AllNull(parent, record, resolved.ParentDef(), resolved.Columns)) return TQlbResult{0};
    TChildWalk walk(*this, kDeleteAccessorName, slot, resolved);
    TQlbResult result = walk.Limit(record);
    if (result < 0) return result;
    const TChildAction action = ActionOf(key.DeleteAction);
    if (action == TChildAction::kRefuse) return walk.Refuse(*services_, key.Name());
    result = action == TChildAction::kCascade ? walk.DeleteAll() : walk.RewriteAll(action, nullptr);
    if (result < 0) services_->SetError(static_cast<int16_t>(-result), key.Name());
    return result;
  });
}

}  // namespace qlb
