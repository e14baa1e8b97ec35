// Orders, walks, ranges, filters, counting and searching of the accessor.
#include "tables/QlbAccessor.h"

namespace qlb {

TQlbResult TQlbAccessor::TestFilter() { RaiseEngineError(135, u"TestFilter"); }
TQlbResult TQlbAccessor::RawFirst() { RaiseEngineError(135, u"RawFirst"); }
TQlbResult TQlbAccessor::RawLast() { RaiseEngineError(135, u"RawLast"); }
TQlbResult TQlbAccessor::RawNext() { RaiseEngineError(135, u"RawNext"); }
TQlbResult TQlbAccessor::RawPrior() { RaiseEngineError(135, u"RawPrior"); }
TQlbResult TQlbAccessor::IndexFirst() { RaiseEngineError(135, u"IndexFirst"); }
TQlbResult TQlbAccessor::IndexLast() { RaiseEngineError(135, u"IndexLast"); }
TQlbResult TQlbAccessor::IndexStep(bool) { RaiseEngineError(135, u"IndexStep"); }
int32_t TQlbAccessor::BookmarkSlot() { RaiseEngineError(135, u"BookmarkSlot"); }
void TQlbAccessor::TakeKeyPosition() { RaiseEngineError(135, u"TakeKeyPosition"); }
bool TQlbAccessor::KeyInRange(const uint8_t*) { RaiseEngineError(135, u"KeyInRange"); }
TQlbResult TQlbAccessor::First() { RaiseEngineError(135, u"First"); }
TQlbResult TQlbAccessor::Last() { RaiseEngineError(135, u"Last"); }
TQlbResult TQlbAccessor::Next() { RaiseEngineError(135, u"Next"); }
TQlbResult TQlbAccessor::Prior() { RaiseEngineError(135, u"Prior"); }
TQlbResult TQlbAccessor::MoveBy(int32_t) { RaiseEngineError(135, u"MoveBy"); }
TQlbResult TQlbAccessor::GotoRecord(int32_t) { RaiseEngineError(135, u"GotoRecord"); }
int32_t TQlbAccessor::GotoSequenceNo(int32_t) { RaiseEngineError(135, u"GotoSequenceNo"); }
int32_t TQlbAccessor::SequenceNo() { RaiseEngineError(135, u"SequenceNo"); }
int32_t TQlbAccessor::RecordCount() { RaiseEngineError(135, u"RecordCount"); }
bool TQlbAccessor::HasRecord() { RaiseEngineError(135, u"HasRecord"); }
TQlbResult TQlbAccessor::SetOrder(TQlbAccessMode, uint8_t) { RaiseEngineError(135, u"SetOrder"); }
void TQlbAccessor::SetRange(uint8_t, const uint8_t*, const uint8_t*) { RaiseEngineError(135, u"SetRange"); }
TQlbResult TQlbAccessor::SetRangeText(uint8_t, std::u16string_view, char16_t, std::u16string_view) {
  RaiseEngineError(135, u"SetRangeText");
}
void TQlbAccessor::ClearRange() { RaiseEngineError(135, u"ClearRange"); }
int32_t TQlbAccessor::FindKeyText(uint8_t, const uint8_t*, bool&) { RaiseEngineError(135, u"FindKeyText"); }
void TQlbAccessor::ClearBookmarks() { RaiseEngineError(135, u"ClearBookmarks"); }
TQlbResult TQlbAccessor::SortBookmarks(std::string_view) { RaiseEngineError(135, u"SortBookmarks"); }
TQlbResult TQlbAccessor::ChooseIndexForCondition(std::string_view) {
  RaiseEngineError(135, u"ChooseIndexForCondition");
}

}  // namespace qlb
