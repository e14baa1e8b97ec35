// The master links of the local cursor and the insert of a linked record.
//
// Stand-ins until they are built: each fails with engine error 135.
#include "api/QlbCursor.h"

#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "tables/QlbLocSess.h"

namespace qlb {

namespace {

TQlbResult NotBuilt(TQlbLocalSession& session, std::string_view operation) {
  session.Services()->SetError(kMsgFreeText, std::string(operation) + " is not available yet");
  return -kMsgFreeText;
}

}  // namespace

TQlbResult TQlbCursor::BeginInsertLinked(int16_t) { return NotBuilt(*session_, "BeginInsertLinked"); }

TQlbResult TQlbCursor::SetMaster(int16_t, int32_t, std::string_view, std::string_view) {
  return NotBuilt(*session_, "SetMaster");
}

TQlbResult TQlbCursor::BuildMasterLink(int16_t, int32_t, std::string_view, std::string_view) {
  return NotBuilt(*session_, "BuildMasterLink");
}

TQlbResult TQlbCursor::LinkThroughRelationTable(uint16_t, std::string_view) {
  return NotBuilt(*session_, "LinkThroughRelationTable");
}

}  // namespace qlb
