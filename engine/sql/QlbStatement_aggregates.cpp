// The visitors that drive the aggregate functions while rows are grouped.
#include "sql/QlbExpression.h"
#include "sql/QlbStatement.h"

namespace qlb {

void TQlbResetAggregationsVisitor::Visit(TQlbSyntaxNode& node) {
  if (auto* function = dynamic_cast<TQlbFunction*>(&node)) function->ResetAggregates();
}

void TQlbCalcAggregationsVisitor::Visit(TQlbSyntaxNode& node) {
  if (auto* function = dynamic_cast<TQlbFunction*>(&node)) function->AccumulateAggregates();
}

}  // namespace qlb
