// The reference checks of a record image before it is stored: the Link
// columns of the image must name records that exist in their target tables,
// and an empty Link column whose calculation runs before a store gets its
// value first. The engine API's cursor and the SQL write commands call it
// on a record being inserted; it reads the session's open relations.
#include <string>

#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {
namespace {

// The link value of the column in the image; 0 for NULL.
int32_t LinkValue(TQlbRelation& relation, const uint8_t* record, int32_t column) {
  const TQlbColumnDef& def = relation.GetColumnDef(column);
  int32_t value = 0;
  if (!ReadColumnLink(record, def.Offset, def.Size, value, relation.GetLevel(), true)) return 0;
  return value;
}

}  // namespace

TQlbResult CheckSessionReferences(TQlbEngine& engine, uint16_t sessionNumber, uint16_t slot,
                                  uint8_t* record, int32_t mode) {
  TQlbLocalSession* session = FindLocalSession(engine, sessionNumber);
  TQlbRelation* relation = session != nullptr ? session->Relation(slot) : nullptr;
  if (relation == nullptr) return -kMsgTableNotFound;
  if (mode != kReferencesBeforePost) return 0;
  const int32_t count = relation->GetColumnCount();

  // Link defaults: the store computes them too, but the check below has to
  // see them.
  for (int32_t c = 1; c <= count; ++c) {
    const TQlbColumnDef& def = relation->GetColumnDef(c);
    if (def.Type != kColumnLink || (def.GetCalculationMode() & mode) == 0) continue;
    if (LinkValue(*relation, record, c) != 0) continue;
    const TQlbResult computed = ComputeSlotCalculations(*session, slot, record, mode);
    if (computed < 0) return computed;
    break;
  }

  for (int32_t c = 1; c <= count; ++c) {
    const TQlbColumnDef& def = relation->GetColumnDef(c);
    if (def.Type != kColumnLink) continue;
    const int32_t value = LinkValue(*relation, record, c);
    if (value == 0) continue;
    const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&def);
    TQlbRelation* target = link != nullptr ? session->Relation(link->FirstSlot) : nullptr;
    // A target that is not open cannot be asked; the link stays as given.
    if (target == nullptr || !target->HasRecordIdColumn()) continue;
    if (target->FindRecordNoById(value) >= 1) continue;
    return session->Services()->Fail(kMsgParentRowMissing, def.Name);
  }
  return 0;
}

}  // namespace qlb
