// A number written into a text column takes one text whichever way it
// comes (a literal, a column, arithmetic, CAST): the shortest decimal that
// reads back as the number, no exponent, a negative zero as "0"; one whose
// text the column cannot hold is refused with 43 and the column's name,
// never cut into another number.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::OpenDatabaseAt;
using testing::RegisteredSession;
using testing::TempDir;

class NumberTextTest : public ::testing::Test {
 protected:
  NumberTextTest() {
    OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    Run("CREATE TABLE D (id INTEGER, f FLOAT, g BIGINT, v VARCHAR(12), w VARWCHAR(12))");
    Run("INSERT INTO D VALUES (1, 0, 0, 'x', 'x')");
  }

  void Run(const std::string& sql) { EXPECT_GE(testing::ExecuteSql(*session_, sql), 0) << sql << ": " << Error(); }
  std::string Error() { return session_->Services()->GetErrorText(); }

  // The text columns' values after the statement ("v|w"), or "error N
  // detail" and the values left.
  std::string Written(const std::string& sql) {
    Run("UPDATE D SET v = 'x', w = 'x'");
    TQlbStatement statement(&*session_);
    std::string outcome;
    if (testing::RunStatement(statement, sql) < 0) {
      outcome = "error " + std::to_string(-session_->Services()->ErrorCode()) + " " +
                session_->Services()->ErrorDetail() + ": ";
    }
    TQlbStatement query(&*session_);
    EXPECT_GE(testing::RunStatement(query, "SELECT v, w FROM D"), 0) << Error();
    TQlbAccessor cursor(*session_, "Rows", query.GetResultSet());
    const std::vector<std::string> rows = testing::AccessorRows(cursor);
    return outcome + (rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)");
  }

  TScriptModuleUse module_;
  TempDir dir_;
  RegisteredSession session_;
};

TEST_F(NumberTextTest, ANumberTakesOneTextOnEveryWayIn) {
  const struct {
    const char* Sql;
    const char* Text;
  } cases[] = {
      // Literals
      {"UPDATE D SET v = -0.25, w = -0.25", "-0.25|-0.25"},
      {"UPDATE D SET v = 2.50, w = 2.50", "2.5|2.5"},
      {"UPDATE D SET v = 1e3, w = 1e3", "1000|1000"},
      {"UPDATE D SET v = -9, w = -0.0", "-9|0"},
      {"UPDATE D SET v = 123456789012", "123456789012|x"},
      // Columns and arithmetic: the same texts
      {"UPDATE D SET f = -0.25", "x|x"},
      {"UPDATE D SET v = f, w = f", "-0.25|-0.25"},
      {"UPDATE D SET v = f * 10, w = 0 - 4", "-2.5|-4"},
      {"UPDATE D SET v = 7 / 2, w = f - f", "3.5|0"},
      {"UPDATE D SET v = CAST(f AS VARCHAR(12)), w = CAST(2.50 AS VARCHAR(12))", "-0.25|2.5"},
      {"UPDATE D SET f = 3.0, g = -12345678901", "x|x"},
      {"UPDATE D SET v = f, w = g", "3|-12345678901"},
      // Too long for the column: refused, nothing changed
      {"UPDATE D SET v = 1e20", "error 43 v: x|x"},
      {"UPDATE D SET w = 1234567890123", "error 43 w: x|x"},
      {"UPDATE D SET v = 123456789.125", "error 43 v: x|x"},
      {"UPDATE D SET v = 'y', w = g * 10", "error 43 w: x|x"},
      {"UPDATE D SET f = 123456789.125", "x|x"},
      {"UPDATE D SET w = f", "error 43 w: x|x"},
      {"INSERT INTO D (id, v) VALUES (2, 1e20)", "error 43 v: x|x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.Sql), c.Text) << c.Sql;
  // A number written so is found by its text.
  Run("UPDATE D SET v = -0.25 * 1");
  TQlbStatement found(&*session_);
  ASSERT_GE(testing::RunStatement(found, "SELECT id FROM D WHERE v = '-0.25'"), 0) << Error();
  TQlbAccessor cursor(*session_, "Rows", found.GetResultSet());
  EXPECT_EQ(testing::AccessorRows(cursor), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace qlb
