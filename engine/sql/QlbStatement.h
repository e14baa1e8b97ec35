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

// Grouping walks a select expression and its HAVING condition with these:
// every function node of the tree, nested ones included, clears its
// aggregate before a group and feeds it once per row of the group.
class TQlbResetAggregationsVisitor : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override;
};

class TQlbCalcAggregationsVisitor : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override;
};

// ===== Full-text visitor (QlbStatement_fulltext.cpp) =====

// Runs the search of every full-text predicate of a WHERE condition into
// the result the predicate installed on its table's accessor, before the
// rows are read. FULLTEXTRANK cannot be used in a WHERE condition (52).
class TQlbFulltextVisitor : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override;
};

// ===== Statement, command list and command base (QlbStatement.cpp) =====

// ===== SELECT command and planner (QlbStatement_select.cpp, QlbStatement_planner.cpp) =====

// ===== Grouping and set operations (QlbStatement_grouping.cpp, QlbStatement_setops.cpp) =====

}  // namespace qlb
