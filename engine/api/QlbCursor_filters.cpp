// The condition-driven parts of the local cursor: filter and mark
// conditions, the record scan, filters, marks, locate, order names and the
// word filter.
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

TQlbResult TQlbCursor::SetFilter(std::u16string_view, uint16_t) { return NotBuilt(*session_, "SetFilter"); }

TQlbResult TQlbCursor::SetConditionText(std::u16string_view, uint16_t) {
  return NotBuilt(*session_, "SetConditionText");
}

TQlbResult TQlbCursor::CompileCondition(std::u16string_view, std::string& code, TQlbRelationSet&) {
  code.clear();
  return NotBuilt(*session_, "CompileCondition");
}

int32_t TQlbCursor::RunCondition(std::string_view, const TQlbCursorProgress&, uint16_t) {
  return NotBuilt(*session_, "RunCondition");
}

int32_t TQlbCursor::MarkRecords(std::string_view, const TQlbCursorProgress&, TQlbBookmarkList&, TQlbBookmarkList*,
                                uint16_t) {
  return NotBuilt(*session_, "MarkRecords");
}

TQlbResult TQlbCursor::ActivateFilter(bool) { return NotBuilt(*session_, "ActivateFilter"); }

int32_t TQlbCursor::Locate(std::u16string_view, const TQlbCursorProgress&, uint16_t) {
  return NotBuilt(*session_, "Locate");
}

int32_t TQlbCursor::GotoMarked(int32_t, bool) { return NotBuilt(*session_, "GotoMarked"); }

TQlbResult TQlbCursor::SetOrderByName(std::string_view, bool) { return NotBuilt(*session_, "SetOrderByName"); }

int32_t TQlbCursor::SetWordFilter(std::string_view, std::u16string_view, int32_t) {
  return NotBuilt(*session_, "SetWordFilter");
}

uint8_t TQlbCursor::CompareMode(uint16_t flags) {
  return static_cast<uint8_t>(((flags & kIgnoreCaseFlag) == 0 ? 1 : 0) | ((flags & kPartialFlag) != 0 ? 2 : 0));
}

}  // namespace qlb
