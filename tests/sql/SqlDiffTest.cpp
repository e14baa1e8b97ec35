// The differential query tester's fixed run: random tables and a few
// thousand random SELECTs, each answered by the engine and by SQLite.
// QLB_SQLDIFF_SEED and QLB_SQLDIFF_ROUNDS run other seeds or more rounds,
// QLB_SQLDIFF_SHOW shows more of the differences.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "sql/SqlDiff.h"

namespace qlb {
namespace {

uint64_t FromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(SqlDiffTest, RandomQueriesGiveSqlitesRows) {
  const uint64_t seed = FromEnvironment("QLB_SQLDIFF_SEED", 20260601);
  const uint64_t rounds = FromEnvironment("QLB_SQLDIFF_ROUNDS", 30);
  constexpr int kQueriesPerRound = 100;
  std::vector<std::string> differences;
  size_t queries = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    sqldiff::SeededChooser chooser(seed * 1000003 + round);
    const std::vector<sqldiff::DiffTable> tables = sqldiff::MakeTables(chooser);
    testing::TempDir dir;
    sqldiff::DiffRunner runner(dir.Path(), tables);
    ASSERT_EQ(runner.SetupError(), "") << "round " << round;
    sqldiff::QueryGenerator generator(tables, chooser);
    for (int n = 0; n < kQueriesPerRound; ++n) {
      const sqldiff::DiffQuery query = generator.Next();
      ++queries;
      if (std::string difference = runner.Compare(query); !difference.empty()) {
        std::string tablesText;
        for (const auto& table : tables) tablesText += sqldiff::LoadRecord(table) + "\n";
        differences.push_back("round " + std::to_string(round) + "\n" + tablesText + difference);
      }
    }
  }
  std::string shown;
  const uint64_t show = FromEnvironment("QLB_SQLDIFF_SHOW", 8);
  for (size_t n = 0; n < differences.size() && n < show; ++n) shown += differences[n] + "\n";
  EXPECT_EQ(differences.size(), 0u) << "of " << queries << " queries\n" << shown;
}

// The typed run: indexes over every integer width, FLOAT and VARCHAR (texts
// of both letter cases, accented letters), values at and beyond the limits,
// set operations and grouping over mixed types, prepared statements run
// again with new parameters after changes by this session, a second session
// and a second process. A fixed set of seeds; QLB_SQLDIFF_SEED runs one
// other, QLB_SQLDIFF_TYPED_ROUNDS more rounds of each (`make sqldiff-long`
// runs many seeds).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif

TEST(SqlDiffTest, TypedQueriesOverIndexesAndChangesGiveSqlitesRows) {
  const bool chosen = std::getenv("QLB_SQLDIFF_SEED") != nullptr;
  const std::vector<uint64_t> seeds =
      chosen ? std::vector<uint64_t>{FromEnvironment("QLB_SQLDIFF_SEED", 0)} : std::vector<uint64_t>{20260601, 4242};
  // An instrumented build runs the first rounds of each seed: what it adds
  // is a check of the paths they take, which more rounds of the same kinds
  // of statement repeat; the plain build compares all of them.
  const uint64_t rounds = FromEnvironment("QLB_SQLDIFF_TYPED_ROUNDS", chosen ? 14 : kInstrumented ? 3 : 7);
  constexpr int kStepsPerRound = 120;
  size_t queries = 0;
  std::vector<std::string> differences;
  for (const uint64_t seed : seeds) {
    for (uint64_t round = 0; round < rounds; ++round) {
      sqldiff::SeededChooser chooser(seed * 7919 + round);
      testing::TempDir dir;
      for (sqldiff::TypedFinding& finding :
           sqldiff::RunTypedRound(dir.Path(), chooser, kStepsPerRound, {}, &queries)) {
        differences.push_back("seed " + std::to_string(seed) + " round " + std::to_string(round) + " (" +
                              sqldiff::FamilyName(finding.Kind) + ")\n" + finding.Report);
      }
    }
  }
  const uint64_t show = FromEnvironment("QLB_SQLDIFF_SHOW", 8);
  std::string shown;
  for (size_t n = 0; n < differences.size() && n < show; ++n) shown += differences[n] + "\n";
  EXPECT_GT(queries, seeds.size() * rounds * kStepsPerRound);
  EXPECT_EQ(differences.size(), 0u) << "of " << queries << " queries\n" << shown;
}

}  // namespace
}  // namespace qlb
