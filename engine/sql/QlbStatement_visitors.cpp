// The visitors through which the statement layer hands its parameters to a
// syntax tree before the tree is prepared.
#include "sql/QlbSqlCommand.h"
#include "sql/QlbStatement.h"

namespace qlb {

void TQlbInitNodesVisitor::Visit(TQlbSyntaxNode& node) {
  if (auto* factor = dynamic_cast<TQlbSimpleFactor*>(&node)) {
    factor->SetParameterList(parameters_);
  } else if (auto* query = dynamic_cast<TQlbSqlQuery*>(&node)) {
    query->SetVariables(parameters_);
  }
}

}  // namespace qlb
