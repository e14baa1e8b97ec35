// The statement layer: what runs a parsed SQL text against a session.
#pragma once

#include <cstdint>
#include <memory>

#include "sql/QlbExpression.h"

namespace qlb {

// ===== Parameter hand-over visitor (QlbStatement_visitors.cpp) =====

// Hands the statement's parameter list to every factor (a parameter finds
// its value there) and every query (outer references put their variables
// there) of a tree, before it is prepared.
class TQlbInitNodesVisitor : public TQlbSyntaxNodeVisitor {
 public:
  explicit TQlbInitNodesVisitor(TQlbSqlVariableList* parameters) : parameters_(parameters) {}
  void Visit(TQlbSyntaxNode& node) override;

 private:
  TQlbSqlVariableList* parameters_;  // not owned
};

// ===== Aggregation visitors (QlbStatement_aggregates.cpp) =====

}  // namespace qlb
