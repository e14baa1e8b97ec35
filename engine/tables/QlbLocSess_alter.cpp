// Altering, dropping, deleting and renaming tables.
#include "tables/QlbLocSess.h"

#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"

namespace qlb {

namespace {

TQlbResult NotYet(TQlbServices& services, std::string_view what) {
  services.SetError(kMsgFreeText, std::string(what) + " is not available");
  return -kMsgFreeText;
}

}  // namespace

TQlbResult TQlbLocalSession::DropTable(std::string_view, std::u16string_view, uint8_t, std::span<const uint16_t>,
                                       uint16_t) {
  return NotYet(*services_, "Dropping a table");
}

TQlbResult TQlbLocalSession::DeleteTable(int32_t, uint8_t, std::span<const uint16_t>, uint16_t, bool) {
  return NotYet(*services_, "Deleting a table");
}

TQlbResult TQlbLocalSession::RenameTable(std::u16string_view, std::u16string_view, std::u16string_view) {
  return NotYet(*services_, "Renaming a table");
}

}  // namespace qlb
