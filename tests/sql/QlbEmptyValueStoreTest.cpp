// A field set with an empty value (a variant that holds nothing) is NULL,
// as SQL's IS NULL sees it, in every column type: not its zero payload.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::OpenDatabaseAt;
using testing::RegisteredSession;
using testing::TempDir;

// Fills one row with non-null values, overwrites columns 2 to 5 through the table's cursor with a
// variant that was never set, and then asks SQL for the row once per column. The write goes
// through the accessor and the check through a fresh statement, so Post has to succeed before the
// SELECTs mean anything. Starting from 5, 6, 7.5 and 'a' proves that the empty value replaced real
// data.
TEST(EmptyValueStoreTest, AnEmptyValueStoresNull) {
  TScriptModuleUse module;
  TempDir dir;
  RegisteredSession session;
  OpenDatabaseAt(*session, DatabaseLocation(dir.Path(), DatabaseKind::kDirectory));
  ASSERT_GE(testing::ExecuteSql(*session, "CREATE TABLE T (id INTEGER, s SMALLINT, g BIGINT, f FLOAT, v VARCHAR(8))"),
            0);
  ASSERT_GE(testing::ExecuteSql(*session, "INSERT INTO T VALUES (1, 5, 6, 7.5, 'a')"), 0);
  const int16_t slot = session->OpenTableByName(u"T", u"", 15, false, false);
  ASSERT_GT(slot, 0);
  TQlbAccessor& rows = *session->DefaultAccessor(slot);
  ASSERT_EQ(rows.GotoRecord(1), 0);
  ASSERT_EQ(rows.Edit(), 0);
  const TQlbVariant empty;
  ASSERT_EQ(empty.Tag, etEmpty);
  // Columns count from 1, so 2 to 5 are s, g, f and v. The id stays 1, and that is the row each
  // query must return.
  for (int32_t column = 2; column <= 5; ++column) EXPECT_EQ(rows.SetFieldValue(column, empty), 0) << column;
  ASSERT_EQ(rows.Post(), 0) << session->Services()->GetErrorText();
  for (const char* column : {"s", "g", "f", "v"}) {
    TQlbStatement statement(&*session);
    ASSERT_GE(testing::RunStatement(statement, std::string("SELECT id FROM T WHERE ") + column + " IS NULL"), 0);
    TQlbAccessor cursor(*session, "Rows", statement.GetResultSet());
    EXPECT_EQ(testing::AccessorRows(cursor), std::vector<std::string>{"1"}) << column;
  }
}

}  // namespace
}  // namespace qlb
