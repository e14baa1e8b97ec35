// One SQL statement through the engine API, parsed, prepared and executed,
// for tests that set up or change tables with SQL.
#pragma once

#include <string>
#include <string_view>

#include "api/QlbEng.h"

namespace qlb::testing {

// The first failing step's result, else the execution's.
inline int32_t RunSql(QlbEng::TQlbHandle session, std::string_view sql) {
  const auto statement = static_cast<QlbEng::TQlbHandle>(QlbEng::AllocStatement(session));
  int32_t result = QlbEng::ParseStatement(statement, std::u16string(sql.begin(), sql.end()));
  if (result == 0) result = QlbEng::PrepareStatement(statement);
  if (result == 0) result = QlbEng::ExecuteStatement(statement, 0);
  QlbEng::FreeStatement(statement);
  return result;
}

}  // namespace qlb::testing
