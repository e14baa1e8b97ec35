/*
 * Makes each of the accessor's editing calls defined here raise engine error 135, so none of them
 * changes a record, the position or the filter. No body has a return statement, so
 * RaiseEngineError must not come back to its caller.
 */
#include "foundation/QlbErrors.h"
#include "tables/QlbAccessor.h"

namespace qlb {

TQlbResult TQlbAccessor::Insert() { RaiseEngineError(135, u"Insert"); }
TQlbResult TQlbAccessor::InsertCopy() { RaiseEngineError(135, u"InsertCopy"); }
TQlbResult TQlbAccessor::Edit() { RaiseEngineError(135, u"Edit"); }
TQlbResult TQlbAccessor::Post() { RaiseEngineError(135, u"Post"); }
TQlbResult TQlbAccessor::Cancel() { RaiseEngineError(135, u"Cancel"); }
TQlbResult TQlbAccessor::AppendRecord() { RaiseEngineError(135, u"AppendRecord"); }
TQlbResult TQlbAccessor::UpdateCurrent(const uint8_t*) { RaiseEngineError(135, u"UpdateCurrent"); }
// The number is the same throughout, so only the text tells which call was refused; keep it equal
// to the method's name.
TQlbResult TQlbAccessor::PostAt(int32_t) { RaiseEngineError(135, u"PostAt"); }
TQlbResult TQlbAccessor::Delete() { RaiseEngineError(135, u"Delete"); }
TQlbResult TQlbAccessor::InitRecord(bool) { RaiseEngineError(135, u"InitRecord"); }
// The parameters stay unnamed because nothing reads them: the other accessor and the column pairs
// are left untouched.
TQlbResult TQlbAccessor::CopyFields(TQlbAccessor&, const TQlbColumnPairs&, bool) {
  RaiseEngineError(135, u"CopyFields");
}
TQlbResult TQlbAccessor::AssignColumns(TQlbAccessor&, const TQlbColumnPairs&) {
  RaiseEngineError(135, u"AssignColumns");
}
TQlbResult TQlbAccessor::PrepareNewRecord(uint8_t*) { RaiseEngineError(135, u"PrepareNewRecord"); }
TQlbResult TQlbAccessor::CopyColumn(TQlbAccessor&, int32_t, int32_t) { RaiseEngineError(135, u"CopyColumn"); }
TQlbResult TQlbAccessor::AssignPass(TQlbAccessor&, const TQlbColumnPairs&, int32_t) {
  RaiseEngineError(135, u"AssignPass");
}

}  // namespace qlb
