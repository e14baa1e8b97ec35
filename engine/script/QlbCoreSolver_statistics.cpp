// Statistic functions and user aggregates of the engine language.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

int16_t TQlbCoreSolver::UpdateStatistics(const TQlbRelationSet&) {
  return -kMsgFreeText;
}

void TQlbCoreSolver::ResetAggregates(uint16_t, const TQlbRelationSet&, bool) {
  RaiseScriptLanguageMissing(u"ResetAggregates");
}

} // namespace qlb
