// A write into a result no single table stands behind (a join, a grouping)
// is refused in the statement's own words: the error text the caller reads
// names the tables the statement reads, never a table the engine made for
// itself.
#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "foundation/QlbMessages.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using testing::DatabaseKind;

// Each char becomes one UTF-16 unit with no decoding, so the result is right only for ASCII
// statements.
std::u16string Wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

struct TResultWriteCase {
  const char* Name;
  const char* Select;
  // Table names in FROM order, joined by a comma and a space, each listed once and spelled as the
  // statement spells it. Aliases don't appear: SelfJoin reads orders as a and b yet expects just
  // "orders", and Distinct keeps the capital of "Orders".
  const char* Tables;  // as the refusal names them
};

// googletest finds this overload by argument-dependent lookup and prints the case name when it
// reports a parameter.
void PrintTo(const TResultWriteCase& c, std::ostream* os) { *os << c.Name; }

const TResultWriteCase kResultWriteCases[] = {
    {"Join", "SELECT o.id, c.name FROM orders o, customers c WHERE o.cid = c.id", "orders, customers"},
    {"InnerJoin", "SELECT o.id, c.name FROM orders o INNER JOIN customers c ON o.cid = c.id", "orders, customers"},
    {"Grouping", "SELECT cid, COUNT(*) FROM orders GROUP BY cid", "orders"},
    {"GroupingOfAJoin", "SELECT c.name, SUM(o.id) FROM orders o, customers c WHERE o.cid = c.id GROUP BY c.name",
     "orders, customers"},
    {"Distinct", "SELECT DISTINCT cid FROM Orders", "Orders"},
    {"SelfJoin", "SELECT a.id FROM orders a, orders b WHERE a.id = b.id + 1", "orders"},
    {"Union", "SELECT id FROM orders UNION SELECT id FROM customers", "orders, customers"},
    {"UnionOfGroupings", "SELECT cid FROM orders GROUP BY cid UNION SELECT id FROM customers o", "orders, customers"},
};

class ResultWriteTest : public ::testing::TestWithParam<std::tuple<TResultWriteCase, DatabaseKind>> {
 protected:
  // A failed ASSERT here makes googletest skip the test body, though TearDown still runs.
  void SetUp() override {
    const std::string location = testing::DatabaseLocation(dir_.Path(), std::get<1>(GetParam()));
    session_ = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
    ASSERT_EQ(QlbEng::OpenDatabase(session_, location, u"", u"", 0), 0);
    // The rows are chosen so that every case yields at least one row to stand on. The joins match
    // orders 10, 11 and 12 to a customer, and SelfJoin keeps 11 and 12.
    for (const char* sql : {"CREATE TABLE customers (id INTEGER, name VARCHAR(20))",
                            "CREATE TABLE orders (id INTEGER, cid INTEGER)", "INSERT INTO customers VALUES (1, 'ann')",
                            "INSERT INTO customers VALUES (2, 'bob')", "INSERT INTO orders VALUES (10, 1)",
                            "INSERT INTO orders VALUES (11, 1)", "INSERT INTO orders VALUES (12, 2)"}) {
      ASSERT_GE(Run(sql), 0) << sql << ": " << LastError().second;
    }
  }
  void TearDown() override { QlbEng::FreeSession(session_); }

  // Returns the first negative result, or what ExecuteStatement gave, which the test reads as a
  // row count for DELETE. The statement is freed on either path.
  int32_t Run(const std::string& sql) {
    const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(session_));
    int32_t result = QlbEng::ParseStatement(statement, Wide(sql));
    if (result >= 0) result = QlbEng::PrepareStatement(statement);
    if (result >= 0) result = QlbEng::ExecuteStatement(statement, 0);
    QlbEng::FreeStatement(statement);
    return result;
  }

  // Reads the session's error, not a statement's, so it still works after Run has freed its
  // statement.
  std::pair<int16_t, std::string> LastError() {
    int16_t code = 0;
    std::array<char, 512> text{};
    EXPECT_EQ(QlbEng::GetLastError(session_, code, text), 0);
    return {code, std::string(text.data())};
  }

  // The refusal's text must speak of the statement, not of the engine's own
  // work tables.
  void ExpectRefusal(int32_t result, const char* step) {
    // Call this straight after the refused step, because LastError reads the session's latest
    // error. The checks are EXPECTs, so one mismatch doesn't hide the others.
    EXPECT_LT(result, 0) << step;
    const auto [code, text] = LastError();
    EXPECT_NE(code, 0) << step;
    EXPECT_EQ(text.find("ResultSet"), std::string::npos) << step << ": " << text;
    // This works because no table in the cases has an underscore in its name; a new case has to
    // keep to that.
    EXPECT_EQ(text.find('_'), std::string::npos) << step << ": " << text;
    EXPECT_EQ(code, -kMsgTableWriteDenied) << step;
    EXPECT_EQ(text, FormatEngineMessage(kMsgTableWriteDenied, std::get<0>(GetParam()).Tables)) << step;
  }

  // Declared first and so destroyed last: the directory outlives the module and engine guards
  // below it.
  testing::TempDir dir_;
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  QlbEng::TEngineApiUse api_;
  TQlbHandle session_ = 0;
};

TEST_P(ResultWriteTest, AWriteIsRefusedInTheStatementsWords) {
  const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(session_));
  ASSERT_EQ(QlbEng::ParseStatement(statement, Wide(std::get<0>(GetParam()).Select)), 0) << LastError().second;
  ASSERT_EQ(QlbEng::PrepareStatement(statement), 0) << LastError().second;
  ASSERT_GE(QlbEng::ExecuteStatement(statement, 0), 0) << LastError().second;
  const auto cursor = static_cast<TQlbHandle>(QlbEng::GetResultTable(statement));
  ASSERT_GT(cursor, 0) << LastError().second;
  ASSERT_GE(QlbEng::GotoFirst(cursor), 0) << LastError().second;

  // The engine may refuse at BeginEdit or hold back until PostEdit; either passes, provided the
  // refusal has the expected code and text.
  const int32_t edit = QlbEng::BeginEdit(cursor);
  if (edit < 0) {
    ExpectRefusal(edit, "BeginEdit");
  } else {
    ExpectRefusal(QlbEng::PostEdit(cursor), "PostEdit");
  }
  ExpectRefusal(QlbEng::DeleteRecord(cursor), "DeleteRecord");

  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
  // The cursor and statement are released before the DELETE runs. It must count exactly 3, orders
  // 10, 11 and 12; had DeleteRecord removed one of them, it would count 2.
  QlbEng::FreeStatement(statement);
  // Nothing reached the tables.
  EXPECT_EQ(Run("DELETE FROM orders WHERE id >= 10"), 3);
}

// Eight statements times two database kinds give 16 tests.
INSTANTIATE_TEST_SUITE_P(Results, ResultWriteTest,
                         ::testing::Combine(::testing::ValuesIn(kResultWriteCases),
                                            ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer)),
                         [](const auto& info) {
                           // Yields names such as JoinDirectory. googletest wants them unique and
                           // alphanumeric, so a case's Name must be too.
                           return std::string(std::get<0>(info.param).Name) +
                                  (std::get<1>(info.param) == DatabaseKind::kDirectory ? "Directory" : "Container");
                         });

}  // namespace
}  // namespace qlb
