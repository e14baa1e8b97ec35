// Creating tables from column descriptions, keys, checks and foreign keys.
#include "tables/QlbLocSess.h"

#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"

namespace qlb {

TQlbResult TQlbLocalSession::CreateTable(std::u16string_view, std::u16string_view, uint8_t, std::u16string_view,
                                         uint16_t, int32_t, std::span<const TQlbColumnInfo>, const TQlbNamedDefs*,
                                         const TQlbNamedDefs*, const TQlbNamedDefs*, bool, TQlbRelation*) {
  services_->SetError(kMsgFreeText, "Table creation is not available");
  return -kMsgFreeText;
}

}  // namespace qlb
