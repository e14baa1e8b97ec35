// Set operations: UNION, EXCEPT and INTERSECT of a SELECT's operands.
#include "sql/QlbStatement.h"

#include "foundation/QlbMessages.h"

namespace qlb::sql {

int32_t TQlbQuery::BuildSetOperation() { return RecordError(kMsgFreeText, "set operations are not available yet"); }

int32_t TQlbQuery::ExecuteSetOperation() {
  return RecordError(kMsgFreeText, "set operations are not available yet");
}

}  // namespace qlb::sql
