// Conditions of the engine language and the record scans behind its statements.
#include <cstdint>
#include <string>

#include "foundation/QlbMessages.h"
#include "foundation/QlbRelSets.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "tables/QlbDbContext.h"

namespace qlb {

bool TQlbCoreSolver::EvalCondition(uint16_t, std::string&, uint8_t, int16_t& error,
                                   uint16_t& level) {
  error = kMsgFreeText;
  level = 0;
  return false;
}

int16_t TQlbCoreSolver::CheckCondition(uint16_t, std::string&, uint8_t) {
  return -kMsgFreeText;
}

int16_t TQlbCoreSolver::CheckConditionForRecord(uint16_t, const uint8_t*, uint16_t, std::string&,
                                                uint8_t) {
  return -kMsgFreeText;
}

bool TQlbCoreSolver::EvalConditionWith(uint16_t relationSlot, std::string& code, uint8_t mode,
                                       TQlbDbContext* relations, int16_t& error, uint16_t& level) {
  TRelationsSwap swap(*this, relations);
  return EvalCondition(relationSlot, code, mode, error, level);
}

void TQlbCoreSolver::RunRecordStatement(TPrimary& p, uint8_t token) {
  (void)token;
  size_t position = static_cast<size_t>(CodePos);
  TQlbRelationSet relations{};
  std::string statement;
  if (ReadCodeRelationSet(CurrentCode, position, relations) < 0 ||
      ReadCodeText(CurrentCode, position, statement) < 0) {
    Fail(kMsgExpressionNotComplete);
    return;
  }
  CodePos = static_cast<int32_t>(position);
  RaiseLevel(1);
  RelationSetExclude(relations, GetRelations().CurrentSlot());
  if (CurrentMode != kFullEvaluationMode || HasError()) {
    MarkUndetermined();
    QlbVarSetInteger(p.Result, false, 0);
    return;
  }
  // Record scans come with the condition evaluator.
  Fail(kMsgFreeText, u"Record statements are not available");
}

} // namespace qlb
