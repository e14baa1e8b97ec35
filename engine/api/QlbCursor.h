// The local cursor behind an engine API cursor handle: one record accessor
// plus record lists, conditions, orders and master links for the datasets.
#pragma once

#include <cstdint>

namespace qlb {

// ===== Cursor table, construction, records, navigation, lists (QlbCursor.cpp) =====

// ===== Filters, marks, locate, order names, word filter (QlbCursor_filters.cpp) =====

// ===== Master links (QlbCursor_links.cpp) =====

}  // namespace qlb
