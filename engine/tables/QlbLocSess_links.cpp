// Link and Relation columns of the local session's relations, resolved to
// the slots of the tables they name, and the session's side of the link
// model: expanding a set of relations by their masters and compiling one
// side of a join text.
#include <algorithm>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "tables/QlbColumns.h"
#include "tables/QlbFulltextScanner.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

// The index slot of the relation that serves a Link column: the first whose
// first key part is the column and whose second part is absent or a link
// part; 0 when none.
uint8_t LinkIndexSlot(TQlbRelation& relation, int32_t column) {
  for (int16_t slot = relation.GetFirstIndexNo(); slot <= relation.GetLastIndexNo(); ++slot) {
    const TQlbIndexFile* file = relation.GetIndexFile(slot);
    if (file == nullptr) continue;
    const TQlbIndexDef& definition = file->Definition();
    if (definition.IsExpression()) continue;
    if ((definition.PartColumn(1) & ~TQlbIndexDef::kDescending) != column) continue;
    if (definition.PartColumn(2) == 0 || definition.PartOption(2) == kColumnLinkPart) {
      return static_cast<uint8_t>(slot);
    }
  }
  return 0;
}

}  // namespace

bool TQlbLocalSession::IsAliasSlot(int32_t slot) const {
  if (slot < kFirstSlot || slot > kLastSlot) return false;
  const TQlbRelation* alias = aliases_[static_cast<size_t>(slot - 1)];
  return alias != nullptr && alias == Relation(slot);
}

int32_t TQlbLocalSession::RelationFileSlot(std::string_view fileName) const {
  // A relation table's name keeps its extension: the file names are compared.
  std::string name;
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    TQlbRelation* relation = Relation(slot);
    if (relation == nullptr) continue;
    relation->GetName(name);
    if (SameTableName(name, fileName)) return slot;
  }
  return 0;
}

bool TQlbLocalSession::LinksResolved(int32_t slot) const {
  const auto* table = dynamic_cast<const TQlbTable*>(Relation(slot));
  return table != nullptr && table->LinksResolved;
}

bool TQlbLocalSession::IsRelationTable(int32_t slot) const {
  const auto* table = dynamic_cast<const TQlbTable*>(Relation(slot));
  return table != nullptr && table->RelationTable;
}

void TQlbLocalSession::ResolveLinkColumns(int32_t firstSlot) {
  NoteLinkLayoutChanged();
  // The slot a Link column of `owner` leads to: its own relation for an
  // empty linked-table name, else the open relation of that name (0: none).
  auto linkTarget = [this](int32_t owner, const TQlbAdlColumnDef& column) -> uint16_t {
    if (column.LinkedTable.empty()) return static_cast<uint16_t>(owner);
    const int32_t slot = RelationNumberByName(column.LinkedTable);
    return slot > 0 ? static_cast<uint16_t>(slot) : 0;
  };
  for (int32_t slot = std::max(firstSlot, kFirstSlot); slot <= kLastSlot; ++slot) {
    TQlbRelation* relation = Relation(slot);
    if (relation == nullptr || !relation->IsOpen()) continue;
    auto* table = dynamic_cast<TQlbTable*>(relation);
    bool resolved = false;
    TQlbRelationSet linkedSlots{};
    for (int32_t n = 1; n <= relation->GetColumnCount(); ++n) {
      // Only these two kinds lead anywhere: the type spares a cast per column.
      TQlbColumnDef& def = relation->GetColumnDef(n);
      if (def.Type != kColumnRelation && def.Type != kColumnLink) continue;
      auto* column = dynamic_cast<TQlbAdlColumnDef*>(&def);
      if (column == nullptr) continue;
      if (column->Type == kColumnRelation) {
        column->FirstSlot = 0;
        column->SecondSlot = 0;
        column->IndexSlot = 255;
        column->LinkField = 0;
        std::string fileName;
        if (relation->MakeRelationFileName(column->Name, fileName) < 0) continue;
        const int32_t pairsSlot = RelationFileSlot(fileName);
        TQlbRelation* pairs = pairsSlot > 0 ? Relation(pairsSlot) : nullptr;
        if (pairs == nullptr || !pairs->IsOpen()) continue;
        column->FirstSlot = static_cast<uint16_t>(pairsSlot);
        if (pairs->GetColumnCount() >= 2) {
          if (const auto* second = dynamic_cast<const TQlbAdlColumnDef*>(&pairs->GetColumnDef(2))) {
            column->SecondSlot = linkTarget(pairsSlot, *second);
          }
        }
        column->IndexSlot = static_cast<uint8_t>(pairs->IndexSlotOf(1));
        if (TQlbRelation* linked = Relation(column->SecondSlot)) linked->GetTableName(column->LinkedTable);
        resolved = true;
      } else if (column->Type == kColumnLink) {
        column->SecondSlot = 0;
        column->LinkField = 0;
        resolved = true;
        column->FirstSlot = linkTarget(slot, *column);
        column->IndexSlot = LinkIndexSlot(*relation, n);
        if (column->FirstSlot != 0) RelationSetInclude(linkedSlots, column->FirstSlot);
      }
    }
    if (table != nullptr) {
      table->LinksResolved = resolved;
      table->LinkSlots = linkedSlots;
    }
  }
}

void TQlbLocalSession::ExpandLinkedRelations(const TQlbAdlModel& model, const TQlbRelationSet& set,
                                             TQlbRelationSet& out) const {
  TQlbRelationSet expanded = set;
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    if (!RelationSetContains(set, slot)) continue;
    // A chain is never longer than the number of slots: a longer one would
    // be a cycle.
    int32_t reached = slot;
    for (int32_t step = 0; step < kLastSlot; ++step) {
      const int32_t master = model.MasterSlot(reached);
      if (master == 0) break;
      RelationSetInclude(expanded, master);
      reached = master;
    }
  }
  out = expanded;
}

TQlbResult TQlbLocalSession::CompileLinkSide(int32_t side, std::u16string_view text, TQlbLinkKeyDef& key,
                                             int32_t& slot) {
  key.fill(0);
  slot = 0;
  std::u16string tableName;
  std::u16string columns;
  const int split = SplitTableFieldRef(side, text, tableName, columns);
  if (split == -1) {
    return services_->Fail(kMsgEqualsMissing, WideToAnsi(text));
  }
  if (split < 0) return split;
  const std::string table = WideToAnsi(tableName);
  const int32_t found = RelationNumberByName(table);
  if (found <= 0) {
    return services_->Fail(kMsgInvalidTableName, table);
  }
  TQlbCoder* coder = Coder();
  if (coder == nullptr) {
    return services_->Fail(kMsgFreeText, "The compiler is not available");
  }
  slot = found;
  return coder->CompileShortIndexDescription(WideToAnsi(columns), static_cast<uint16_t>(found), key);
}

int32_t TQlbLocalSession::SearchRelationTables(uint16_t mainTable, uint16_t dictionaryTable,
                                               std::u16string_view searchText, TQlbBitArray& result,
                                               int64_t fieldMask, std::span<const uint16_t> relationTables,
                                               std::u16string_view operatorChars,
                                               std::u16string_view extraWordChars) {
  return FullTextSearch(Engine(), SessionNumber(), mainTable, dictionaryTable, searchText, result,
                        fieldMask, relationTables, operatorChars, extraWordChars);
}

}  // namespace qlb
