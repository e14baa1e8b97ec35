// What the modules under the local session need of it: its slots, its links,
// its database context and its full-text search over relation tables. The
// accessor, the database context, the link model, the engine table and the
// full-text builds hold this interface rather than the session, so that none
// of them depends on the whole session and the session can depend on them.
// TQlbLocalSession implements it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/QlbErrors.h"
#include "foundation/QlbRelSets.h"

namespace qlb {

class TQlbAccessor;
class TQlbBitArray;
class TQlbDbContext;
class TQlbEngine;
class TQlbLocalSession;
class TQlbRelation;
class TQlbServices;
class TQlbSolver;

// The first ten key parts (5 bytes each) of an index definition.
using TQlbLinkKeyDef = std::array<uint8_t, kShortIndexFieldsBytes>;

class IQlbLocalSession {
 public:
  // The whole session, for the layers above the tables.
  virtual TQlbLocalSession& Local() = 0;

  virtual uint16_t SessionNumber() const = 0;
  virtual TQlbServices* Services() const = 0;
  virtual TQlbSolver* Solver() const = 0;
  virtual TQlbDbContext& Context() = 0;
  // Makes the slot the current one of the session's database context.
  virtual void SetCurrentSlot(int32_t slot) = 0;
  virtual const std::string& Location() const = 0;
  virtual bool IsSingleFile() const = 0;

  // ===== Slots =====
  virtual TQlbRelation* Relation(int32_t slot) const = 0;
  bool RelationExists(int32_t slot) const { return Relation(slot) != nullptr; }
  virtual TQlbAccessor* DefaultAccessor(int32_t slot) const = 0;
  virtual const TQlbRelationSet& OpenRelations() const = 0;
  // The slot of the open relation with the name (a file name or path), 0
  // when none.
  virtual int32_t RelationNumberByName(std::string_view name) const = 0;
  virtual bool FindColumn(std::string_view name, const TQlbRelationSet& set, int16_t& column,
                          int16_t& slot) const = 0;
  // A table path read from the database itself: true, with the resolved
  // path, only when it stays inside the database's folder or container.
  virtual bool ResolveStoredTablePath(std::u16string_view stored, std::u16string& path) const = 0;
  virtual int16_t OpenRelation(std::u16string_view name, std::u16string_view password, uint16_t accessFlags,
                               bool openLinked, int32_t unused, bool repair, bool keepFlags) = 0;
  virtual int16_t OpenTableByName(std::u16string_view name, std::u16string_view password, uint16_t accessFlags,
                                  bool openLinked, bool noRetry) = 0;

  // ===== Links =====
  // Counts the changes of the slots and of their resolved Link and Relation
  // columns: the link model and compiled links hold while it stays.
  virtual uint64_t LinkLayoutGeneration() const = 0;
  // Refreshes the Link and Relation columns of every open relation from the
  // first slot to 254.
  virtual void ResolveLinkColumns(int32_t firstSlot) = 0;
  // One side (1 or 2) of a join text compiled against its table: the
  // compile's result and the slot, or a negated engine error.
  virtual TQlbResult CompileLinkSide(int32_t side, std::u16string_view text, TQlbLinkKeyDef& key,
                                     int32_t& slot) = 0;
  virtual bool IsAliasSlot(int32_t slot) const = 0;
  virtual bool LinksResolved(int32_t slot) const = 0;
  virtual bool IsRelationTable(int32_t slot) const = 0;

  // The search text against a dictionary and its relation tables: the
  // number of matching main records (their bits set), or a negative error.
  virtual int32_t SearchRelationTables(uint16_t mainTable, uint16_t dictionaryTable, std::u16string_view searchText,
                                       TQlbBitArray& result, int64_t fieldMask,
                                       std::span<const uint16_t> relationTables, std::u16string_view operatorChars,
                                       std::u16string_view extraWordChars) = 0;

 protected:
  ~IQlbLocalSession() = default;
};

// The local session of the number registered in the engine, or null (none,
// or not local).
IQlbLocalSession* FindLocalSessionIntf(TQlbEngine& engine, int32_t sessionNumber);
// The same, null only when none is registered: raises for a session that is
// not local.
IQlbLocalSession* GetLocalSessionIntf(TQlbEngine& engine, int32_t sessionNumber);

// Inside a catch handler: records the exception being handled in the
// services and returns its negated code. An engine error raised as already
// recorded keeps the recorded code (`unrecorded` when there is none).
TQlbResult RecordCaughtException(TQlbServices& services, int16_t unrecorded);

}  // namespace qlb
