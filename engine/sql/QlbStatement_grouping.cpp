// Grouping and aggregation: the second stage of a grouped SELECT.
#include "sql/QlbStatement.h"

#include "foundation/QlbMessages.h"

namespace qlb::sql {

int32_t TQlbQuery::GroupKeyText(std::string& text) {
  text.clear();
  return RecordError(kMsgFreeText, "grouping is not available yet");
}

int32_t TQlbQuery::ExecuteGrouping() { return RecordError(kMsgFreeText, "grouping is not available yet"); }

}  // namespace qlb::sql
