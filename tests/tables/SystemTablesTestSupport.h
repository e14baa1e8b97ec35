// Reading the system tables back in tests: the first three columns of every
// row, as texts, through the table's default accessor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"

namespace qlb::testing {

using SystemTableRows = std::vector<std::vector<std::string>>;

// Empty when no relation of the name is open.
inline SystemTableRows RowsOf(TQlbLocalSession& session, std::string_view table) {
  SystemTableRows rows;
  TQlbAccessor* accessor = session.DefaultAccessor(session.RelationNumberByName(table));
  if (accessor == nullptr) return rows;
  for (TQlbResult step = accessor->First(); step == 0; step = accessor->Next()) {
    std::vector<std::string> row(3);
    for (int32_t n = 1; n <= 3; ++n) accessor->GetFieldAsString(n, row[static_cast<size_t>(n - 1)]);
    rows.push_back(row);
  }
  return rows;
}

// Column n (from 0) of every row.
inline std::vector<std::string> ColumnOf(const SystemTableRows& rows, size_t n) {
  std::vector<std::string> values;
  for (const auto& row : rows) values.push_back(row.at(n));
  return values;
}

}  // namespace qlb::testing
