// The SELECT planner: orders the FROM items and the sides of each join by
// how well their comparisons can use indexes, and chooses each relation's
// index and seek keys.
#include "sql/QlbStatement.h"

#include "foundation/QlbMessages.h"

namespace qlb::sql {

int32_t TQlbQuery::BuildPlan(uint16_t /*slot*/) { return -kMsgFreeText; }

}  // namespace qlb::sql
