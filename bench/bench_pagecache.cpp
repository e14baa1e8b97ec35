// The page cache with working sets below and above its 40 MiB limit: random
// page reads of an operating-system file through one client storage. The
// counters show the bytes the cache held at its peak and the process's peak
// resident memory, so a working set above the limit shows the cache keeping
// to its limit instead of growing with the file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbPageMan.h"
#include "foundation/vrFileSystem.h"

namespace {

using qlb::TQlbClientStorage;
using qlb::TQlbPageManager;

constexpr int32_t kPageSize = 8192;

std::string MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qlbbenchXXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

double PeakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Reads random pages of a file of `workingSetMiB`; the first pass fills it.
void BM_RandomPageReads(benchmark::State& state) {
  const int32_t pages = static_cast<int32_t>(state.range(0) * 1024 * 1024 / kPageSize);
  const std::string dir = MakeTempDir();
  qlb::TvrOSFileSystem fs;
  fs.SetRootDirectory(dir);
  TQlbPageManager pm;
  int64_t peakCache = 0;
  {
    TQlbClientStorage client(&pm, 1, &fs);
    client.SetPageSize(kPageSize);
    client.SetStorageName(u"cache.dat");
    client.CreateStorage();
    client.SetPageCount(pages);
    auto page = client.NewPage();
    for (int32_t n = 0; n < pages; ++n) {
      page->SelectPageForWrite(n);
      page->PutInteger(0, n);
      page->Release();
      if (n % 512 == 511) client.Flush();
    }
    client.Flush();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> pick(0, pages - 1);
    int64_t sum = 0;
    for (auto _ : state) {
      page->SelectPage(pick(rng));
      sum += page->GetInteger(0);
      page->Release();
      peakCache = std::max(peakCache, pm.CacheSize());
    }
    benchmark::DoNotOptimize(sum);
    page.reset();
    client.Close();
  }
  state.counters["cache_peak_MiB"] = static_cast<double>(peakCache) / (1024.0 * 1024.0);
  state.counters["rss_peak_MiB"] = PeakResidentMiB();
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
// Working sets of 16 MiB (fits the cache) and 128 MiB (over the 40 MiB limit).
BENCHMARK(BM_RandomPageReads)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
