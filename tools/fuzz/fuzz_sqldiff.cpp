// The differential query tester, open-ended: the fuzzer's bytes choose the
// tables and the queries (tests/sql/SqlDiff.h); every query runs on the
// engine and on SQLite, and rows that differ abort with both answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "sql/SqlDiff.h"

using namespace qlb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sqldiff::BytesChooser chooser(data, size);
  const std::vector<sqldiff::DiffTable> tables = sqldiff::MakeTables(chooser);
  testing::TempDir dir;
  sqldiff::DiffRunner runner(dir.Path(), tables);
  if (!runner.SetupError().empty()) {
    std::fprintf(stderr, "%s\n", runner.SetupError().c_str());
    std::abort();
  }
  sqldiff::QueryGenerator generator(tables, chooser);
  // A few queries an input, the last one where the bytes ran out.
  for (int n = 0; n < 8; ++n) {
    const sqldiff::DiffQuery query = generator.Next();
    if (const std::string difference = runner.Compare(query); !difference.empty()) {
      for (const auto& table : tables) std::fprintf(stderr, "%s\n", sqldiff::LoadRecord(table).c_str());
      std::fprintf(stderr, "%s", difference.c_str());
      std::abort();
    }
    if (chooser.Exhausted()) break;
  }
  return 0;
}
