// The typed differential run, open-ended: the fuzzer's bytes choose the
// tables, indexes, queries, parameters and the changes between prepared
// runs (tests/sql/SqlDiff.h); a disagreement aborts with both answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "TestTempDir.h"
#include "sql/SqlDiff.h"

using namespace qlb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sqldiff::BytesChooser chooser(data, size);
  testing::TempDir dir;
  for (const sqldiff::TypedFinding& finding : sqldiff::RunTypedRound(dir.Path(), chooser, 6, {})) {
    std::fprintf(stderr, "%s\n", finding.Report.c_str());
    std::abort();
  }
  return 0;
}
