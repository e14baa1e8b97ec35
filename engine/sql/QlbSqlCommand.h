// The SQL statement tree: one node of the command family per statement,
// with the query tree below a query (table expressions, SELECT blocks,
// table references and joins, sort specifications) and the nodes that
// extend value expressions with SQL's own functions, CAST, CASE and user
// aggregates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/QlbExpression.h"

namespace qlb {

// ===== Command base and query tree (QlbSqlCommand.cpp) =====

// ===== Column definitions (QlbSqlCommand_columns.cpp) =====

// ===== Functions, CAST, CASE and user aggregates (QlbSqlCommand_functions.cpp) =====

}  // namespace qlb
