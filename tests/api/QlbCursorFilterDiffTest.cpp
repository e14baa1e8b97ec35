// The cursor filter against SQLite over random tables: the differential
// tester's conditions (NOT, AND, OR over comparisons, BETWEEN, IN lists with
// NULLs, LIKE, IS NULL, arithmetic and CASE) over rows with NULLs, each set
// as a cursor filter and run as SQL's WHERE; the marked records must be the
// rows SQLite's WHERE selects, and the WHERE's rows SQLite's. Now and then
// the tables carry an index, so that the filter's index-assisted scan is
// compared too. QLB_SQLDIFF_SEED and QLB_SQLDIFF_ROUNDS run other seeds or
// more rounds.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OracleSupport.h"
#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "tables/QlbLocSess.h"

#if QLB_TEST_SQLITE
#include "sql/SqlDiff.h"
#endif

namespace qlb {
namespace {

#if QLB_TEST_SQLITE
uint64_t FromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// The record numbers a filter marks, in order; "error ..." when it fails.
std::vector<std::string> FilterMarks(TQlbLocalSession& session, const std::string& table, const std::string& text) {
  const int16_t slot = session.RelationNumberByName(table);
  if (slot <= 0) return {"error: no table " + table};
  TQlbCursor cursor(1, "Filter_Diff", static_cast<uint16_t>(slot), session);
  if (cursor.Open() != 0) return {"error: the cursor does not open"};
  if (const TQlbResult set = cursor.SetFilter(AnsiToWide(text), TQlbCursor::kActionAdd); set != 0) {
    return {"error " + std::to_string(set) + " " + session.Services()->GetErrorText()};
  }
  std::vector<int32_t> numbers;
  const TQlbBookmarkList& list = cursor.MarkList();
  for (int32_t i = list.FirstIndex(); i >= 0; i = list.NextIndex(i)) numbers.push_back(list.GetItem(i));
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::string> marks;
  for (int32_t n : numbers) marks.push_back(std::to_string(n));
  return marks;
}

std::string Listed(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += (text.empty() ? "" : " ") + row;
  return "[" + text + "]";
}
#endif

TEST(CursorFilterDiffTest, RandomFiltersMarkTheRowsSqlitesWhereSelects) {
#if QLB_TEST_SQLITE
  const uint64_t seed = FromEnvironment("QLB_SQLDIFF_SEED", 20260611);
  const uint64_t rounds = FromEnvironment("QLB_SQLDIFF_ROUNDS", 40);
  constexpr int kFiltersPerRound = 50;
  std::vector<std::string> differences;
  size_t filters = 0;
  size_t refused = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    sqldiff::SeededChooser chooser(seed * 1000003 + round);
    const std::vector<sqldiff::DiffTable> tables = sqldiff::MakeTables(chooser);
    testing::TempDir dir;
    sqldiff::DiffRunner runner(dir.Path(), tables);
    ASSERT_EQ(runner.SetupError(), "") << "round " << round;
    // Every other round an index on one column of each table.
    if (round % 2 == 1) {
      for (const sqldiff::DiffTable& table : tables) {
        const std::string& column = table.Columns[chooser.Below(static_cast<uint32_t>(table.Columns.size()))].Name;
        const std::vector<std::string> made =
            runner.EngineRows("CREATE INDEX i_" + table.Name + " ON " + table.Name + " (" + column + ")");
        ASSERT_TRUE(made.empty()) << made.front();
      }
    }
    sqldiff::QueryGenerator generator(tables, chooser);
    for (int n = 0; n < kFiltersPerRound; ++n) {
      const sqldiff::DiffTable& table = tables[chooser.Below(static_cast<uint32_t>(tables.size()))];
      const sqldiff::DiffQuery filter = generator.NextFilter(table);
      ++filters;
      const std::vector<std::string> marks = FilterMarks(runner.Session(), table.Name, filter.Engine);
      const std::vector<std::string> selected =
          runner.SqliteRows("SELECT rowid FROM " + table.Name + " WHERE " + filter.Sqlite + " ORDER BY rowid");
      // Where the engine language's code nests CASE or division too deep,
      // the filter fails whole: it marks no wrong row (docs/sql.md).
      if (marks.size() == 1 && marks[0].find("too many nested levels") != std::string::npos) {
        ++refused;
        continue;
      }
      std::string report;
      if (marks != selected) report += "filter marks " + Listed(marks) + ", SQLite selects " + Listed(selected) + "\n";
      const std::string where = runner.Compare(
          {"SELECT * FROM " + table.Name + " WHERE " + filter.Engine,
           "SELECT * FROM " + table.Name + " WHERE " + filter.Sqlite, {}});
      if (!where.empty()) report += "WHERE differs:\n" + where;
      if (!report.empty()) {
        differences.push_back("round " + std::to_string(round) + "\n" + sqldiff::LoadRecord(table) +
                              "condition: " + filter.Engine + "\n" + report);
      }
    }
  }
  std::string shown;
  const uint64_t show = FromEnvironment("QLB_SQLDIFF_SHOW", 8);
  for (size_t n = 0; n < differences.size() && n < show; ++n) shown += differences[n] + "\n";
  EXPECT_EQ(differences.size(), 0u) << "of " << filters << " filters\n" << shown;
  // The refusals stay the few filters nested too deep (a few in a
  // thousand here).
  EXPECT_LT(refused * 100, filters);
#else
  QLB_NEED_ORACLE(false, "libsqlite3-dev");
#endif
}

}  // namespace
}  // namespace qlb
