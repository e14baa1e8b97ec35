// The session's transaction and the locking of whole lists and sets of
// relations. A transaction is one state of the session services; the engine
// tables read it to log their changes and to keep their last write lock, and
// ending it commits or rolls back every table and gives the kept locks back.
// The SQL layer and the engine language call the list and set forms around
// their statements; they call the relations' own lock operations.
#include <array>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QlbKeyDefs.h"
#include "foundation/QlbServices.h"
#include "foundation/vrCompoundFile.h"
#include "foundation/vrFileSystem.h"
#include "foundation/vrUtils.h"
#include "tables/QlbCommitRecord.h"
#include "tables/QlbGiveWay.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

bool IsEndOfList(int16_t entry) { return entry < 0; }

// The relation of a list entry or set member; -88 (recorded) when the slot
// holds none.
TQlbRelation* RelationOrError(const TQlbLocalSession& session, int32_t slot, TQlbResult& result) {
  TQlbRelation* relation = session.Relation(slot);
  if (relation == nullptr) {
    session.Services()->SetError(kMsgTableNotFound, "#" + std::to_string(slot));
    result = -kMsgTableNotFound;
  }
  return relation;
}

void UnlockOne(TQlbRelation& relation, bool write) {
  if (write) {
    relation.UnlockWrite();
  } else {
    relation.UnlockRead();
  }
}

// One step of ending a transaction on one relation: its result, with an
// engine exception turned into its recorded negative number, so that one
// table's failure never keeps the others from ending.
template <class Step>
TQlbResult Guarded(TQlbServices& services, Step&& step) {
  try {
    return step();
  } catch (...) {
    return RecordCaughtException(services, kMsgException);
  }
}

// The locks of a list taken so far: given back, newest first, unless kept,
// when a later one fails or anything raises. A query's rows lock their one or
// two tables at every step, so it holds a count, not a lock object per table.
class TListLocks {
 public:
  TListLocks(const TQlbLocalSession& session, const TQlbSlotList& list, bool write)
      : session_(session), list_(list), write_(write) {}
  TListLocks(const TListLocks&) = delete;
  TListLocks& operator=(const TListLocks&) = delete;
  ~TListLocks() {
    while (taken_ > 0) {
      const int16_t slot = list_[--taken_];
      TQlbRelation* relation = slot != 0 ? session_.Relation(slot) : nullptr;
      if (relation == nullptr) continue;
      try {
        UnlockOne(*relation, write_);
      } catch (...) {
        // The failure that ends the list is the one reported.
      }
    }
  }
  // Entries before `count` are locked (or empty).
  void Taken(size_t count) { taken_ = count; }
  void Keep() { taken_ = 0; }

 private:
  const TQlbLocalSession& session_;
  const TQlbSlotList& list_;
  const bool write_;
  size_t taken_ = 0;
};

TQlbResult LockList(const TQlbLocalSession& session, const TQlbSlotList& list, bool write) {
  const TQlbLockWaitScope waits;
  TListLocks locks(session, list, write);
  for (size_t i = 0; i < list.size() && !IsEndOfList(list[i]); ++i) {
    if (list[i] == 0) continue;
    TQlbResult result = 0;
    TQlbRelation* relation = RelationOrError(session, list[i], result);
    if (relation != nullptr) result = write ? relation->LockWrite() : relation->LockRead();
    if (result < 0) return result;
    locks.Taken(i + 1);
  }
  locks.Keep();
  return 0;
}

TQlbResult UnlockList(const TQlbLocalSession& session, const TQlbSlotList& list, bool write) {
  for (size_t i = 0; i < list.size() && !IsEndOfList(list[i]); ++i) {
    if (list[i] == 0) continue;
    if (TQlbRelation* relation = session.Relation(list[i])) UnlockOne(*relation, write);
  }
  return 0;
}

}  // namespace

TQlbResult TQlbLocalSession::StartTransaction() {
  Precondition(services_ != nullptr, "StartTransaction before Connect");
  if (services_->TransactionState() != 0) {
    return services_->Fail(kMsgTransactionRunning, "");
  }
  // The changes of the transaction may reach a container as one unit
  // instead of one per write; its end makes them durable.
  if (TvrFileSystem* database = services_->DatabaseFileSystem()) database->HoldUnit();
  services_->SetTransactionState(kTransactionRunning);
  return 0;
}

TQlbResult TQlbLocalSession::RunAsOneChange(TQlbTable& table, bool deleting,
                                             const std::function<TQlbResult()>& change) {
  if (services_->TransactionState() != 0) return change();
  // Only a child key whose action changes the children reaches another table.
  bool reaches = false;
  const uint16_t parentSlot = table.GetRelationSlot();
  THeldLocks held(static_cast<size_t>(kLastSlot) + 1);
  std::vector<TQlbTable*> writing;
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    TQlbRelation* relation = Relation(slot);
    if (relation == nullptr) continue;
    held[static_cast<size_t>(slot)] = {relation->GetReadLockCount(), relation->GetWriteLockCount()};
    auto* child = dynamic_cast<TQlbTable*>(relation);
    if (child != nullptr && held[static_cast<size_t>(slot)].second > 0) writing.push_back(child);
    for (int32_t i = 0; child != nullptr && !reaches && i < child->GetForeignKeyCount(); ++i) {
      const TQlbForeignKeyDef* key = child->GetForeignKey(i);
      const uint8_t action = key == nullptr ? uint8_t{kActionNone} : deleting ? key->DeleteAction : key->UpdateAction;
      reaches = child->ForeignKeyLinks(i).ParentSlot == parentSlot && action != kActionNone &&
                action <= kActionCascade;
    }
  }
  if (!reaches) return change();
  // A caller's write lock held from before: what it wrote under the lock is
  // its own write, committed now, so that a failure of this change undoes
  // this change alone; its later writes under the lock are their own again.
  size_t paused = 0;
  auto resume = [&] {
    for (size_t i = 0; i < paused; ++i) writing[i]->ResumeWrite();
  };
  for (; paused < writing.size(); ++paused) {
    if (const TQlbResult committed = writing[paused]->CommitWriteSoFar(); committed < 0) {
      resume();
      return committed;
    }
  }
  if (StartTransaction() != 0) {
    resume();
    return change();
  }
  // Its lock taken before, the table starts its log now.
  for (TQlbTable* locked : writing) {
    TQlbTableMutexHold hold(*locked);
    locked->StartRedoLog();
  }
  TQlbResult result = 0;
  try {
    result = change();
  } catch (...) {
    EndTransactionUnder(false, held);
    resume();
    throw;
  }
  if (result >= 0) {
    const TQlbResult committed = EndTransactionUnder(true, held);
    resume();
    return committed < 0 ? committed : result;
  }
  // The change's failure is the one reported, not the rollback's.
  const int16_t code = services_->ErrorCode();
  const std::string detail = services_->ErrorDetail();
  EndTransactionUnder(false, held);
  resume();
  if (code < 0) services_->SetError(static_cast<int16_t>(-code), detail);
  return result;
}

TQlbResult TQlbLocalSession::EndTransaction(bool commit) {
  const TQlbResult ended = EndTransactionUnder(commit, {});
  // What the transaction's statements opened and no longer use goes now.
  CloseStatementTables();
  return ended;
}

TQlbResult TQlbLocalSession::EndTransactionUnder(bool commit, const THeldLocks& held) {
  Precondition(services_ != nullptr, "EndTransaction before Connect");
  if (services_->TransactionState() == 0) return 0;
  auto heldAt = [&held](int32_t slot) {
    return static_cast<size_t>(slot) < held.size() ? held[static_cast<size_t>(slot)] : std::pair<int32_t, int32_t>{};
  };
  // A lock still held belongs to an operation that has not finished: its
  // changes cannot be ended under it.
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    TQlbRelation* relation = Relation(slot);
    if (relation == nullptr) continue;
    const auto [read, write] = heldAt(slot);
    if (relation->GetReadLockCount() > read || relation->GetWriteLockCount() > write + 1) {
      std::string name;
      relation->GetTableName(name);
      return services_->Fail(kMsgTableHasLocks, name);
    }
  }
  // From here the tables behave as outside a transaction: their commit or
  // rollback logs nothing and their unlocks keep nothing.
  services_->SetTransactionState(0);

  // Every table ends and every kept lock goes even when one step fails: a
  // table left out would keep its log and its write level for good. The
  // first failure is the result, and its record is the one that stays.
  TQlbResult first = 0;
  int16_t firstCode = 0;
  std::string firstDetail;
  auto note = [&](TQlbResult result) {
    if (result >= 0 || first < 0) return;
    first = result;
    firstCode = services_->ErrorCode();
    firstDetail = services_->ErrorDetail();
  };
  // Under the table's mutex, as every change of the table: the unlock
  // thread must not flush a table whose rollback is half done.
  // The first table of a commit record keeps its log, cut back to its
  // header, until the record is gone: a recovery that finds that log finds
  // the record too, and removes it once its logs are all gone.
  TQlbTable* anchor = nullptr;
  auto end = [&](TQlbTable& table) {
    TQlbTableMutexHold hold(table);
    note(Guarded(*services_, [&] { return !commit ? table.Rollback() : &table == anchor ? table.CommitKeepingLog() : table.Commit(); }));
  };
  // The tables whose kept write lock holds their mutex end first; the others
  // only once every kept lock is given back, so that no table's mutex is
  // entered while another's is held in an order the statements did not take.
  std::vector<TQlbTable*> locked;
  std::vector<TQlbTable*> unlocked;
  std::vector<TQlbTable*> changed;
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    auto* table = dynamic_cast<TQlbTable*>(Relation(slot));
    if (table == nullptr || !table->IsOpen()) continue;
    (table->GetWriteLockCount() > 0 ? locked : unlocked).push_back(table);
    if (table->HasLoggedChanges()) changed.push_back(table);
  }
  // Changes in several tables are made durable together by a commit record;
  // without one (it cannot be written, or a table's changes cannot reach its
  // files) every table rolls back.
  TQlbCommitRecord* record = nullptr;
  std::unique_ptr<TQlbCommitRecord> written;
  // A kept level given up below goes to its taker once the unit is
  // committed: the taker would wait for the container before that.
  const TQlbGiveWayScope handOver;
  if (commit) {
    note(Guarded(*services_, [&] { return CommitTogether(locked, unlocked, written, anchor); }));
    record = written.get();
    if (first < 0 && record == nullptr) commit = false;
  }
  for (TQlbTable* table : locked) {
    if (table != anchor) end(*table);
  }
  // The tables of a record end before any kept lock goes: another process
  // finds each of their logs either named by the record or gone.
  if (record != nullptr) {
    for (TQlbTable* table : unlocked) {
      if (table->IsOpen() && table != anchor) end(*table);
    }
    if (anchor->IsOpen()) end(*anchor);
    // A log that is still there keeps the record, and the first table's
    // log, for the recovery that finishes it. A record that cannot go names
    // logs that are gone: the commit stands.
    try {
      if (record->LogsGoneButFirst() && record->Remove() >= 0 && anchor->IsOpen()) {
        TQlbTableMutexHold hold(*anchor);
        anchor->DropKeptLog();
      }
    } catch (const EvrException&) {
    }
    unlocked.clear();
  }
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    TQlbRelation* relation = Relation(slot);
    if (relation == nullptr || relation->GetWriteLockCount() <= heldAt(slot).second) continue;
    note(Guarded(*services_, [&] { return relation->UnlockWrite(); }));
  }
  for (TQlbTable* table : unlocked) {
    if (table->IsOpen()) end(*table);
  }
  if (TvrFileSystem* database = services_->DatabaseFileSystem()) {
    note(Guarded(*services_, [&] {
      try {
        database->ReleaseUnit();
      } catch (const EvrException&) {
        // The container is back at the state before the unit: so are the
        // tables that changed in it.
        for (TQlbTable* table : changed) {
          if (table->IsOpen()) table->ForgetLostUnit();
        }
        throw;
      }
      return TQlbResult{0};
    }));
  }
  if (first < 0 && firstCode < 0 &&
      (services_->ErrorCode() != firstCode || services_->ErrorDetail() != firstDetail)) {
    services_->SetError(static_cast<int16_t>(-firstCode), firstDetail);
  }
  return first;
}

// The first step of committing changes in several tables: each table's
// changes reach its files, its log kept, then one record names the logs. A
// record is made (in `record`) only when every step succeeded; a single
// changed table needs none, as its log's deletion commits it.
TQlbResult TQlbLocalSession::CommitTogether(const std::vector<TQlbTable*>& locked,
                                            const std::vector<TQlbTable*>& unlocked,
                                            std::unique_ptr<TQlbCommitRecord>& record, TQlbTable*& anchor) {
  std::vector<TQlbTable*> changed;
  for (const auto* group : {&locked, &unlocked}) {
    for (TQlbTable* table : *group) {
      if (table->HasLoggedChanges()) changed.push_back(table);
    }
  }
  if (changed.size() < 2) return 0;
  TvrFileSystem* fileSystem = changed.front()->LogFileSystem();
  // A container needs no record: the transaction's unit, sealed, takes in
  // every table's flush and every log's deletion, and its journal brings
  // the container back to the state before the commit, every log there,
  // when the process dies before the unit's end.
  if (dynamic_cast<TvrOSFileSystem*>(fileSystem) == nullptr) {
    auto* container = dynamic_cast<TvrCompoundFileIntf*>(fileSystem);
    if (container != nullptr && fileSystem == services_->DatabaseFileSystem()) container->SealUnit();
    return 0;
  }
  std::vector<TQlbCommitEntry> logs(changed.size());
  for (size_t i = 0; i < changed.size(); ++i) {
    TQlbTableMutexHold hold(*changed[i]);
    const TQlbResult result = changed[i]->PrepareCommit(logs[i]);
    if (result < 0) return result;
  }
  const std::string folder = TQlbCommitRecord::FolderOf(logs.front().LogName);
  for (size_t i = 0; i < changed.size(); ++i) {
    // Logs in other folders or file systems cannot be found from one
    // record: those tables commit one by one, as a single table does.
    if (changed[i]->LogFileSystem() != fileSystem || TQlbCommitRecord::FolderOf(logs[i].LogName) != folder) {
      return 0;
    }
  }
  auto made = std::make_unique<TQlbCommitRecord>(*fileSystem);
  if (made->Write(folder, logs) < 0) {
    return services_->Fail(kMsgFileWriteError, folder + "*" + TQlbCommitRecord::kExtension);
  }
  record = std::move(made);
  anchor = changed.front();
  return 0;
}

TQlbResult TQlbLocalSession::LockRelationListRead(const TQlbSlotList& list) { return LockList(*this, list, false); }
TQlbResult TQlbLocalSession::LockRelationListWrite(const TQlbSlotList& list) { return LockList(*this, list, true); }
TQlbResult TQlbLocalSession::UnlockRelationListRead(const TQlbSlotList& list) {
  return UnlockList(*this, list, false);
}
TQlbResult TQlbLocalSession::UnlockRelationListWrite(const TQlbSlotList& list) {
  return UnlockList(*this, list, true);
}

TQlbResult TQlbLocalSession::LockRelationSetRead(const TQlbRelationSet& set) {
  // The members in the order of their slots, as a list takes them.
  TQlbSlotList list{};
  size_t count = 0;
  for (int32_t slot = kFirstSlot; slot <= kLastSlot && count < list.size(); ++slot) {
    // Eight slots at once where the set names none of them.
    if (set.Bytes[static_cast<size_t>(slot >> 3)] == 0) slot |= 7;
    if (RelationSetContains(set, slot)) list[count++] = static_cast<int16_t>(slot);
  }
  if (count < list.size()) list[count] = -1;
  return LockList(*this, list, false);
}

TQlbResult TQlbLocalSession::UnlockRelationSetRead(const TQlbRelationSet& set) {
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    if (set.Bytes[static_cast<size_t>(slot >> 3)] == 0) slot |= 7;
    if (!RelationSetContains(set, slot)) continue;
    TQlbRelation* relation = Relation(slot);
    if (relation == nullptr) continue;
    const TQlbResult result = relation->UnlockRead();
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace qlb
