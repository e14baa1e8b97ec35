// Index management of the engine table and the renaming of its files.
#include "tables/QlbTable.h"

#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"

namespace qlb {

namespace {

TQlbResult NotYet(TQlbServices* services, std::string_view what) {
  if (services != nullptr) services->SetError(kMsgFreeText, std::string(what) + " is not available");
  return -kMsgFreeText;
}

}  // namespace

int16_t TQlbTable::CreateIndex(std::string_view name, std::string_view description,
                               const TQlbProgressCallback& progress, int32_t expectedCount, bool unique) {
  return TQlbRelation::CreateIndex(name, description, progress, expectedCount, unique);
}

TQlbResult TQlbTable::DropIndex(int16_t) { return NotYet(Services, "Dropping an index"); }

TQlbResult TQlbTable::RenameIndex(int16_t, std::string_view) { return NotYet(Services, "Renaming an index"); }

TQlbResult TQlbTable::RegenerateIndexes(const TQlbProgressCallback&) {
  return NotYet(Services, "Regenerating indexes");
}

TQlbResult TQlbTable::RenameFiles(std::string_view) { return NotYet(Services, "Renaming a table"); }

}  // namespace qlb
