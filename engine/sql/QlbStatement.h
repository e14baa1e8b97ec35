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

// ===== Statement, command list and command base (QlbStatement.cpp) =====

// ===== SELECT command and planner (QlbStatement_select.cpp, QlbStatement_planner.cpp) =====

// ===== Grouping and set operations (QlbStatement_grouping.cpp, QlbStatement_setops.cpp) =====

class TQlbSqlSelectExpression;

// The second stage of a grouped SELECT. The intermediate relation holds one
// row per qualifying source row, only the select list's plain columns, sorted
// by the group key; reading one of its rows positions the context the select
// list is evaluated in. Each group's row (one column per select element) goes
// to the final relation, whose order index is made here.
class TQlbGrouping {
 public:
  TQlbGrouping(TQlbLocalSession& session, TQlbSqlSelectExpression& select) : session_(&session), select_(&select) {}

  // The GROUP BY items as intermediate column numbers: the 1-based position
  // of the plain select element with the same text (letter case aside). An
  // item that matches none: 172 recorded with its text, -172.
  TQlbResult KeyColumns(std::vector<int32_t>& columns) const;
  // The same as the intermediate's sort order: "$1, $3"; empty without GROUP BY.
  TQlbResult KeyText(std::string& text) const;
  // Empties the final relation and writes one row per group that HAVING
  // keeps (a single group without GROUP BY, written even when there is no
  // row), then the raster rows, and keeps at most the row limit's number of
  // rows, the first in the result's order, each a whole group. The order
  // index (ORDER BY, else the first column) is made on the final relation and
  // its slot given back. 0, or: -60 when the index cannot be made or a group
  // row cannot be posted, -31 when the intermediate cannot be read-locked,
  // -7 (recorded) for a raster that names no single column or whose values
  // are no numbers or step by 0 or less.
  TQlbResult Run(uint16_t intermediateSlot, uint16_t finalSlot, std::string_view orderText, uint8_t& resultIndexNo);

 private:
  TQlbResult WriteGroupRow(TQlbAccessor& final, bool& written);
  TQlbResult PrepareRaster(TQlbRelation& intermediate, const std::vector<int32_t>& key);
  void ResetAggregates();
  void AccumulateAggregates();

  TQlbLocalSession* session_;         // not owned
  TQlbSqlSelectExpression* select_;   // not owned
  // Raster state: the final column numbered, the running value, the end
  // (the step added) and the step; integers unless one of them is not.
  int32_t rasterColumn_ = 0;
  double rasterValue_ = 0;
  double rasterEnd_ = 0;
  double rasterStep_ = 0;
  bool rasterIntegral_ = true;
};

// UNION, EXCEPT and INTERSECT of two relations. Rows are equal when every
// paired column is: the indexable ones as an index compares them, Memo,
// Blob, WideMemo and Relation values in full.
class TQlbSetOperation {
 public:
  enum class TKind : uint8_t { kUnion, kExcept, kIntersect };
  // (left or right operand column, result column), 1-based.
  using TPairs = std::vector<std::pair<int32_t, int32_t>>;

  // Pairs the operands' columns: the CORRESPONDING list's names (an empty
  // list: every left column by name), else by position. Raises EQlbEngine 50
  // for a name an operand lacks, 57 for operands of different widths.
  static void PairColumns(TQlbRelation& left, TQlbRelation& right, const std::vector<std::string>* corresponding,
                          TPairs& leftPairs, TPairs& rightPairs);
  // The result column of a pair; raises EQlbEngine 44 when neither column
  // fits the other.
  static void ResultColumn(TQlbLocalSession& session, TQlbRelation& left, int32_t leftColumn, TQlbRelation& right,
                           int32_t rightColumn, TQlbColumnInfo& info);
  // The temporary table "SetOpResult" of the paired columns: its slot.
  // Raises EQlbEngine as PairColumns and ResultColumn do, and with the
  // session's error when the table cannot be made.
  static int16_t BuildResult(TQlbLocalSession& session, uint16_t leftSlot, uint16_t rightSlot,
                             const std::vector<std::string>* corresponding);
  // Empties the result and fills it: UNION one row of each set of equal
  // rows (ALL: every row), INTERSECT min(l, r) copies of a left row that
  // occurs l times on the left and r times on the right (without ALL: one
  // when both are above 0), EXCEPT max(l - r, 0) (without ALL: one when r is
  // 0). The rows appended, or a negated engine error (recorded).
  static int32_t Fill(TQlbLocalSession& session, TKind kind, bool all, uint16_t leftSlot, uint16_t rightSlot,
                      uint16_t resultSlot, const std::vector<std::string>* corresponding);
};


}  // namespace qlb
