// The statement layer: what runs a parsed SQL text against a session.
#pragma once

#include <cstdint>
#include <memory>

#include "sql/QlbExpression.h"

namespace qlb {

// ===== Parameter hand-over visitor (QlbStatement_visitors.cpp) =====

// ===== Aggregation visitors (QlbStatement_aggregates.cpp) =====

}  // namespace qlb
