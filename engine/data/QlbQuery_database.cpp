// The database component's stand-alone SQL: TQlbDatabase::ExecSQL runs its
// text through a temporary query component. It lives with the query, so the
// database component (QlbDataSet_database.cpp) needs nothing of the query.
#include <string>

#include "data/QlbDataSet.h"
#include "data/QlbQuery.h"

namespace qlb::data {

int32_t TQlbDatabase::ExecSQL(const std::string& sql, const TParams* params) {
  TQlbQuery query(nullptr);
  query.SetDatabaseName(databaseName_);
  query.SetSQLText(sql);
  if (params != nullptr) {
    query.SetParams(*params);
  } else {
    query.Params().Clear();
  }
  query.ExecSQL();
  return query.RowsAffected();
}

}  // namespace qlb::data
