// Results whose type is not one column's own, held against SQLite where it
// has the same question: set operations over an INTEGER and a FLOAT branch
// (either order), grouping of a FLOAT column that holds 0 and -0, TOP 0; and
// the range errors SQLite has no answer for: CAST of a BIGINT to INTEGER and
// date arithmetic past the calendar's ends.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/QlbMessages.h"
#include "sql/SqlDiff.h"

namespace qlb {
namespace {

using sqldiff::DiffColumn;
using sqldiff::DiffRunner;
using sqldiff::DiffTable;
using sqldiff::Kind;

// The rows are chosen for overlap: 1, -2 and NULL stand in both u1 and u2, so INTERSECT has
// matches across the two types, and 2.5 comes twice in u2, so UNION and UNION ALL differ. In g,
// four rows hold f = 0 (ids 1, 2, 6, 7), two for each k. None is a negative zero yet; the grouping
// test makes those itself.
std::vector<DiffTable> MixedTables() {
  return {
      DiffTable{"u1", {DiffColumn{"a", Kind::kInteger}}, {{"1"}, {"3"}, {"-2"}, {"NULL"}}},
      DiffTable{"u2", {DiffColumn{"b", Kind::kReal}}, {{"2.5"}, {"1.4"}, {"1"}, {"-2"}, {"NULL"}, {"2.5"}}},
      DiffTable{"g", {DiffColumn{"id", Kind::kInteger}, DiffColumn{"f", Kind::kReal}, DiffColumn{"k", Kind::kInteger}},
                {{"1", "0", "1"}, {"2", "0", "2"}, {"3", "1.5", "1"}, {"4", "-1.5", "1"}, {"5", "NULL", "2"},
                 {"6", "0", "1"}, {"7", "0", "2"}}},
  };
}

// Rows are compared as text in text order, since most statements here set no order of their own.
// The order a statement returns its rows in is therefore not checked by comparisons that go
// through this.
std::vector<std::string> Sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

class MixedTypeResultTest : public ::testing::Test {
 protected:
  // runner_ works in the directory of dir_, so dir_ must stay declared before it: members are
  // built in that order and destroyed in reverse.
  MixedTypeResultTest() : runner_(dir_.Path(), MixedTables()) {}

  // A failed ASSERT here keeps the test body from running on tables that were not set up.
  void SetUp() override { ASSERT_EQ(runner_.SetupError(), ""); }

  std::vector<std::string> Engine(const std::string& sql) { return Sorted(runner_.EngineRows(sql)); }
  std::vector<std::string> Sqlite(const std::string& sql) { return Sorted(runner_.SqliteRows(sql)); }

  // A failing answer is one row: "error N ..." when the statement failed,
  // "exception N: ..." when reading a computed column did.
  static bool IsError(const std::vector<std::string>& rows, int code) {
    const std::string number = std::to_string(code);
    // The space or colon after the number belongs to the match: without it, code 4 would also
    // accept "error 43 ...". Asking for exactly one row means that good rows returned beside the
    // error fail the check.
    return rows.size() == 1 &&
           (rows[0].rfind("error " + number + " ", 0) == 0 || rows[0].rfind("exception " + number + ":", 0) == 0);
  }

  testing::TempDir dir_;
  DiffRunner runner_;
};

TEST_F(MixedTypeResultTest, SetOperationResultHoldsBothBranches) {
  const char* const kOperators[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
  const char* const kBranches[][2] = {
      {"SELECT a FROM u1", "SELECT b FROM u2"},
      {"SELECT b FROM u2", "SELECT a FROM u1"},
      {"SELECT a FROM u1", "SELECT a * 1.5 FROM u1"},
      {"SELECT b FROM u2 WHERE b > 1", "SELECT a FROM u1 WHERE a > 0"},
  };
  // Each pair runs under all four operators. For u1 and u2, UNION gives six rows (-2, 1, 1.4, 2.5,
  // 3, NULL) and UNION ALL ten. A result typed after an INTEGER first branch would lose 1.4 and
  // 2.5, and EXCEPT depends on the order, hence the swapped pair.
  for (const auto& branches : kBranches) {
    for (const char* op : kOperators) {
      const std::string sql = std::string(branches[0]) + " " + op + " " + branches[1];
      EXPECT_EQ(Engine(sql), Sqlite(sql)) << sql;
    }
  }
}

// No column type holds every BIGINT and every FLOAT: refused before it runs,
// not rounded.
TEST_F(MixedTypeResultTest, SetOperationOfBigintAndFloatIsRefused) {
  // h exists in the engine only, so the SQLite side below spells its single row out as constants.
  // The BIGINT value has no exact double: the nearest is 9223372036854775808.
  ASSERT_EQ(runner_.EngineRows("CREATE TABLE h (a BIGINT, s SMALLINT)"), std::vector<std::string>{});
  ASSERT_EQ(runner_.EngineRows("INSERT INTO h VALUES (9223372036854775807, 7)"), std::vector<std::string>{});
  for (const char* op : {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "}) {
    for (const std::string& sql : {std::string("SELECT a FROM h") + op + "SELECT b FROM u2",
                                  std::string("SELECT b FROM u2") + op + "SELECT a FROM h"}) {
      const std::vector<std::string> rows = Engine(sql);
      EXPECT_TRUE(IsError(rows, kMsgTypeMismatch)) << sql << ": " << (rows.empty() ? "no rows" : rows[0]);
    }
    // The wider whole number holds the narrower.
    const std::string sql = std::string("SELECT s FROM h") + op + "SELECT a FROM h";
    // The SMALLINT branch comes first, so a result typed after the first branch could not hold the
    // second one's value.
    EXPECT_EQ(Engine(sql), Sqlite("SELECT 7" + std::string(op) + "SELECT 9223372036854775807")) << sql;
  }
}

TEST_F(MixedTypeResultTest, GroupingTakesZeroAndNegativeZeroAsOne) {
  // Multiplying a floating-point 0 by -1 gives -0. Changing ids 2 and 6 leaves ids 1 and 7 as they
  // were, so both signs meet within k = 1 and within k = 2.
  for (const char* change : {"UPDATE g SET f = f * -1 WHERE id = 2", "UPDATE g SET f = f * -1 WHERE id = 6"}) {
    ASSERT_EQ(runner_.EngineRows(change), std::vector<std::string>{});
    ASSERT_EQ(runner_.SqliteRows(change), std::vector<std::string>{});
  }
  // With the zeros as one group, its COUNT is 4, its MAX(id) 7 and its SUM(id) 16, and the self
  // join pairs the four rows in 6 ways.
  for (const std::string sql : {
           "SELECT f, COUNT(*) FROM g GROUP BY f",
           "SELECT f, MAX(id) FROM g GROUP BY f",
           "SELECT f, k, COUNT(*) FROM g GROUP BY f, k",
           "SELECT k, f, COUNT(*) FROM g GROUP BY k, f",
           "SELECT f, SUM(id) FROM g GROUP BY f HAVING COUNT(*) > 1",
           "SELECT DISTINCT f FROM g",
           "SELECT x.id, y.id FROM g x, g y WHERE x.f = y.f AND x.id < y.id",
       }) {
    EXPECT_EQ(Engine(sql), Sqlite(sql)) << sql;
  }
}

TEST_F(MixedTypeResultTest, TopZeroGivesNoRows) {
  // The two sides need separate texts because the row limit is written differently. The last case,
  // TOP 1, shows that a limit above zero still lets a row through.
  const struct {
    const char* Engine;
    const char* Sqlite;
  } kCases[] = {
      {"SELECT TOP 0 a FROM u1", "SELECT a FROM u1 LIMIT 0"},
      {"SELECT TOP 0 a FROM u1 ORDER BY a", "SELECT a FROM u1 ORDER BY a LIMIT 0"},
      {"SELECT TOP 0 DISTINCT b FROM u2", "SELECT DISTINCT b FROM u2 LIMIT 0"},
      {"SELECT TOP 0 b, COUNT(*) FROM u2 GROUP BY b", "SELECT b, COUNT(*) FROM u2 GROUP BY b LIMIT 0"},
      {"SELECT TOP 0 * FROM u1", "SELECT * FROM u1 LIMIT 0"},
      {"SELECT a FROM u1 WHERE a IN (SELECT TOP 0 a FROM u1)", "SELECT a FROM u1 WHERE a IN (SELECT a FROM u1 LIMIT 0)"},
      {"SELECT a FROM u1 WHERE EXISTS (SELECT TOP 0 b FROM u2)",
       "SELECT a FROM u1 WHERE EXISTS (SELECT b FROM u2 LIMIT 0)"},
      {"SELECT TOP 1 a FROM u1 ORDER BY a", "SELECT a FROM u1 ORDER BY a LIMIT 1"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Engine(c.Engine), Sqlite(c.Sqlite)) << c.Engine;
  // No row read through an empty result is gone from its table.
  EXPECT_EQ(Engine("SELECT a FROM u1"), Sqlite("SELECT a FROM u1"));
}

TEST_F(MixedTypeResultTest, CastBeyondIntegerIsRangeError) {
  ASSERT_EQ(runner_.EngineRows("CREATE TABLE big (id INTEGER, a BIGINT)"), std::vector<std::string>{});
  // Ids 1 and 2 fit an INTEGER; ids 3 to 5 lie outside its range, the first just one above the
  // top.
  for (const char* row : {"1, 2147483647", "2, -2147483647", "3, 2147483648", "4, -2147483649",
                          "5, 9223372036854775807"}) {
    ASSERT_EQ(runner_.EngineRows(std::string("INSERT INTO big VALUES (") + row + ")"), std::vector<std::string>{});
  }
  // The negative value comes first because the rows are sorted as text, where "-" precedes the
  // digits.
  EXPECT_EQ(Engine("SELECT CAST(a AS INTEGER) FROM big WHERE id < 3"),
            (std::vector<std::string>{"-2147483647", "2147483647"}));
  // The first statement also reads the two rows that fit, yet must answer with the error alone.
  // The last one casts a value that fits INTEGER but not SMALLINT.
  for (const std::string sql : {
           "SELECT CAST(a AS INTEGER) FROM big",
           "SELECT id, CAST(a AS INTEGER) FROM big WHERE id = 3",
           "SELECT CAST(a AS INTEGER) FROM big WHERE id = 4",
           "SELECT CAST(a AS SMALLINT) FROM big WHERE id = 1",
       }) {
    const std::vector<std::string> rows = Engine(sql);
    EXPECT_TRUE(IsError(rows, kMsgValueOutOfAllowedRange)) << sql << ": " << (rows.empty() ? "no rows" : rows[0]);
  }
}

TEST_F(MixedTypeResultTest, DateArithmeticPastTheCalendarIsRangeError) {
  EXPECT_EQ(Engine("SELECT DATE '9999-12-30' + 1 FROM u1 WHERE a = 1").size(), 1u);
  EXPECT_EQ(Engine("SELECT DATE '0001-01-02' - 1 FROM u1 WHERE a = 1").size(), 1u);
  EXPECT_EQ(Engine("SELECT TIMESTAMP '9999-12-30 23:00:00' + 1 FROM u1 WHERE a = 1").size(), 1u);
  // The condition a = 1 keeps one row of u1, so each expression is computed for a single row. The
  // large steps overshoot too: 3000000 days are about 8213 years, past 9999 from 2000, and 1000000
  // days about 2738 years, back beyond year 1.
  for (const std::string sql : {
           "SELECT DATE '9999-12-31' + 1 FROM u1 WHERE a = 1",
           "SELECT DATE '0001-01-01' - 1 FROM u1 WHERE a = 1",
           "SELECT DATE '0001-01-01' + (-1) FROM u1 WHERE a = 1",
           "SELECT DATE '2000-01-01' + 3000000 FROM u1 WHERE a = 1",
           "SELECT DATE '2000-01-01' - 1000000 FROM u1 WHERE a = 1",
           "SELECT TIMESTAMP '9999-12-31 23:00:00' + 1 FROM u1 WHERE a = 1",
           "SELECT TIMESTAMP '0001-01-01 01:00:00' - 1 FROM u1 WHERE a = 1",
       }) {
    const std::vector<std::string> rows = Engine(sql);
    EXPECT_TRUE(IsError(rows, kMsgValueOutOfAllowedRange)) << sql << ": " << (rows.empty() ? "no rows" : rows[0]);
  }
}

}  // namespace
}  // namespace qlb
