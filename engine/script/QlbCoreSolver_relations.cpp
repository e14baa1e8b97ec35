// MarkRel, through the relation table's link index on the table's side.
#include "script/QlbMarkRel.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/vrMemory.h"
#include "script/QlbBuiltinContext.h"
#include "script/QlbCoreSolver.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

// The column a link index's third part reads when it carries field flags.
constexpr uint16_t kMaskPartColumn = 0xFFFF;

// The slot of the table a Link column of the relation table points to.
uint16_t LinkedSlot(TQlbLocalSession& session, TQlbRelation& relation, int32_t column) {
  if (column < 1 || column > relation.GetColumnCount()) return 0;
  auto* link = dynamic_cast<TQlbAdlColumnDef*>(&relation.GetColumnDef(column));
  if (link == nullptr) return 0;
  if (link->FirstSlot != 0) return link->FirstSlot;
  const int32_t slot = session.RelationNumberByName(link->LinkedTable);
  return slot > 0 ? static_cast<uint16_t>(slot) : 0;
}

// The record id a link column of the relation table's record holds; 0 when
// the record cannot be read.
int32_t LinkedId(TQlbRelation& relation, int32_t recordNo, int32_t column, std::vector<uint8_t>& record) {
  if (recordNo < 1 || relation.ReadRecord(recordNo, record.data()) < 0) return 0;
  std::u16string text;
  relation.GetColumnAsWideText(record.data(), column, text);
  int64_t id = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return 0;
    id = id * 10 + (c - u'0');
    if (id > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(id);
}

}  // namespace

int32_t FnMarkRel(TQlbBuiltinContext& context, uint16_t table, uint16_t relationTable, uint16_t mask, uint16_t mode) {
  TQlbLocalSession& session = context.Session();
  TQlbAccessor* master = context.AccessorOf(table);
  auto* relations = dynamic_cast<TQlbTable*>(session.Relation(relationTable));
  if (master == nullptr || relations == nullptr || !relations->RelationTable) return 0;
  int32_t id = 0;
  if (!master->HasRecord() || master->GetRecordId(id) < 0 || id <= 0) return 0;

  const bool masterFirst = LinkedSlot(session, *relations, 1) == master->GetSlot();
  TQlbAccessor* detail = context.AccessorOf(LinkedSlot(session, *relations, masterFirst ? 2 : 1));
  if (detail == nullptr) return 0;
  const int16_t slot = relations->IndexSlotOf(masterFirst ? 1 : 2);
  if (slot < 0 || relations->GetIndexFile(slot) == nullptr || !relations->IsIndexOpen(slot, true)) return 0;
  TQlbIndexFile& file = *relations->GetIndexFile(slot);
  const TQlbIndexDef& definition = file.Definition();
  if (definition.PartOption(2) != kColumnLinkPart) return 0;

  TQlbBookmarkList& marks = detail->Bookmarks();
  std::vector<int32_t> before;
  if (mode == 1 || mode == 2) {
    for (int32_t i = marks.FirstIndex(); i >= 0; i = marks.NextIndex(i)) before.push_back(marks.GetItem(i));
    std::sort(before.begin(), before.end());
  }
  if (mode == 1) marks.Clear();
  const auto wasMarked = [&](int32_t d) { return std::binary_search(before.begin(), before.end(), d); };

  TQlbReadLock reading(*relations);
  if (reading.Result() < 0) return 0;
  const uint32_t first = definition.PartLength(1);
  const uint32_t second = definition.PartLength(2);
  const bool flagged = definition.PartColumn(3) == kMaskPartColumn;
  std::vector<uint8_t> key(static_cast<size_t>(file.KeySize()), 0);
  std::vector<uint8_t> record(static_cast<size_t>(std::max(relations->GetRecordSize(), 1)));
  // From the id's first key on, while the first part is the id.
  TvrMemory::PutInteger(key.data(), 4, id);
  int32_t count = 0;
  for (int32_t r = file.FindKey(key.data()); r == 0; r = file.FindNextKey(key.data())) {
    if (TvrMemory::GetInteger(key.data(), 4) != id) break;
    int32_t d = TvrMemory::GetInteger(key.data(), 4 + first);
    // Without the id in the key the link record holds it.
    if (d < 1) d = LinkedId(*relations, TvrMemory::GetInteger(key.data(), 0), masterFirst ? 2 : 1, record);
    if (d < 1) continue;
    if (flagged && mask != 0 && (TvrMemory::GetWord(key.data(), 4 + first + second) & mask) == 0) continue;
    switch (mode) {
      case 0:
        if (marks.IndexOf(d) < 0) {
          marks.Add(d);
          ++count;
        }
        break;
      case 1:
        if (wasMarked(d) && marks.IndexOf(d) < 0) {
          marks.Add(d);
          ++count;
        }
        break;
      case 2:
        if (wasMarked(d)) marks.Remove(d);
        break;
      default:
        break;
    }
  }
  return count;
}

}  // namespace qlb
