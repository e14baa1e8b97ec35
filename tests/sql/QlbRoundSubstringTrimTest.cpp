// ROUND of computed amounts, SUBSTRING's bounds and TRIM's character set:
// ROUND and TRIM against SQLite over many values, SUBSTRING by the
// standard's rule (SQLite counts a negative start from the end).
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OracleSupport.h"
#include "TestTempDir.h"
#include "sql/SqlDiff.h"

namespace qlb {
namespace {

#if QLB_TEST_SQLITE
sqldiff::DiffTable Amounts() {
  sqldiff::DiffTable table{"t1", {{"k1", sqldiff::Kind::kInteger}, {"r1", sqldiff::Kind::kReal}}, {}};
  for (int k = 0; k <= 2200; ++k) {
    table.Rows.push_back({std::to_string(k), std::to_string(k / 1000) + "." + std::string(k % 1000 < 100 ? "0" : "") +
                                                 std::string(k % 1000 < 10 ? "0" : "") + std::to_string(k % 1000)});
  }
  return table;
}
#endif

// A computed amount rounds as the decimal it stands for, half up: 9.995 * 10
// to one place is 100, as SQLite has it, not 99.9.
TEST(RoundSubstringTrimTest, RoundOfAComputedAmountIsTheDecimalHalfUp) {
#if QLB_TEST_SQLITE
  testing::TempDir dir;
  sqldiff::DiffRunner runner(dir.Path(), {Amounts()});
  ASSERT_EQ(runner.SetupError(), "");
  for (const char* expression : {"r1 * 10, 1", "r1 * 100, 2", "r1, 2", "r1 * 3, 2", "- r1 * 10, 1", "r1 / 4, 3"}) {
    const std::string query = std::string("SELECT k1, ROUND(") + expression + ") FROM t1 ORDER BY k1";
    const std::string round = std::string("SELECT k1, round(") + expression + ") FROM t1 ORDER BY k1";
    const std::vector<std::string> engine = runner.EngineRows(query);
    const std::vector<std::string> sqlite = runner.SqliteRows(round);
    ASSERT_EQ(engine.size(), sqlite.size()) << query << ": " << engine.front();
    size_t differing = 0;
    for (size_t n = 0; n < engine.size(); ++n) {
      if (engine[n] != sqlite[n] && ++differing <= 3) ADD_FAILURE() << query << ": " << engine[n] << " vs " << sqlite[n];
    }
    EXPECT_EQ(differing, 0u) << query;
  }
#else
  QLB_NEED_ORACLE(false, "libsqlite3-dev");
#endif
}

// SUBSTRING(s FROM p FOR n) is the characters at places p to p + n - 1 that
// exist; n below 0 is error 43.
TEST(RoundSubstringTrimTest, SubstringTakesThePlacesThatExist) {
#if QLB_TEST_SQLITE
  testing::TempDir dir;
  sqldiff::DiffRunner runner(dir.Path(), {{"t1", {{"k1", sqldiff::Kind::kInteger}, {"s1", sqldiff::Kind::kText}},
                                           {{"1", "abcdef"}}}});
  ASSERT_EQ(runner.SetupError(), "");
  const struct {
    const char* Call;
    const char* Value;
  } cases[] = {
      {"SUBSTRING(s1 FROM 2 FOR 3)", "bcd"}, {"SUBSTRING(s1 FROM 2)", "bcdef"},  {"SUBSTRING(s1 FROM 0 FOR 2)", "a"},
      {"SUBSTRING(s1 FROM -1 FOR 3)", "a"},  {"SUBSTRING(s1 FROM -5 FOR 3)", ""}, {"SUBSTRING(s1 FROM 5 FOR 9)", "ef"},
      {"SUBSTRING(s1 FROM 7)", ""},          {"SUBSTRING(s1 FROM 0)", "abcdef"},  {"SUBSTRING(s1 FROM 3 FOR 0)", ""},
      {"SUBSTRING(s1 FROM 1 FOR 9223372036854775807)", "abcdef"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> rows = runner.EngineRows(std::string("SELECT ") + c.Call + " FROM t1");
    EXPECT_EQ(rows, std::vector<std::string>{c.Value}) << c.Call;
  }
  const std::vector<std::string> refused = runner.EngineRows("SELECT SUBSTRING(s1 FROM 2 FOR -1) FROM t1");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("43"), std::string::npos) << refused[0];
#else
  QLB_NEED_ORACLE(false, "libsqlite3-dev");
#endif
}

// TRIM's text is a set of characters, as SQLite's trim, ltrim and rtrim
// take it: random texts and sets.
TEST(RoundSubstringTrimTest, TrimTakesItsTextAsASetOfCharacters) {
#if QLB_TEST_SQLITE
  std::mt19937 random(142);
  sqldiff::DiffTable table{"t1", {{"k1", sqldiff::Kind::kInteger}, {"s1", sqldiff::Kind::kText}}, {}};
  auto word = [&](size_t most) {
    std::string text;
    for (size_t n = random() % (most + 1); n > 0; --n) text += "xya "[random() % 4];
    return text;
  };
  for (int k = 1; k <= 60; ++k) table.Rows.push_back({std::to_string(k), word(8)});
  testing::TempDir dir;
  sqldiff::DiffRunner runner(dir.Path(), {table});
  ASSERT_EQ(runner.SetupError(), "");
  for (int n = 0; n < 40; ++n) {
    std::string set = word(3);
    if (set.empty()) set = "x";
    const char* const kinds[][2] = {{"BOTH", "trim"}, {"LEADING", "ltrim"}, {"TRAILING", "rtrim"}};
    const auto& kind = kinds[random() % 3];
    const std::string engine = std::string("SELECT k1, '[' || TRIM(") + kind[0] + " '" + set + "' FROM s1) || ']' FROM t1 ORDER BY k1";
    const std::string sqlite = std::string("SELECT k1, '[' || ") + kind[1] + "(s1, '" + set + "') || ']' FROM t1 ORDER BY k1";
    EXPECT_EQ(runner.EngineRows(engine), runner.SqliteRows(sqlite)) << engine;
  }
#else
  QLB_NEED_ORACLE(false, "libsqlite3-dev");
#endif
}

}  // namespace
}  // namespace qlb
