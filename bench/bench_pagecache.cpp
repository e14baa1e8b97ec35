// The page cache with working sets below and above its limit, over an
// operating-system file read through one client storage: random page reads
// (the counters show the bytes the cache held at its peak and the process's
// peak resident memory, so a working set above the limit shows the cache
// keeping to it) and whole-file scans in page order of a file larger than the
// cache, where a bigger cache must not be slower than a small one.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbPageMan.h"
#include "foundation/vrFileSystem.h"

namespace {

using qlb::TQlbClientStorage;
using qlb::TQlbPageManager;

constexpr int32_t kPageSize = 8192;
constexpr int64_t kMiB = 1024 * 1024;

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
  const int32_t pages = static_cast<int32_t>(state.range(0) * kMiB / kPageSize);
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
  state.counters["cache_peak_MiB"] = static_cast<double>(peakCache) / kMiB;
  state.counters["rss_peak_MiB"] = PeakResidentMiB();
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
// Working sets of 16 MiB (fits the cache) and 128 MiB (over the 40 MiB limit).
BENCHMARK(BM_RandomPageReads)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// Scans every page of a 64 MiB file in order with a cache limit of
// `cacheMiB`; one iteration is one whole scan. The file is written directly,
// so only the reads go through the cache.
void BM_SequentialScan(benchmark::State& state) {
  constexpr int64_t kFileMiB = 64;
  const auto pages = static_cast<int32_t>(kFileMiB * kMiB / kPageSize);
  const std::string dir = MakeTempDir();
  {
    std::ofstream out(dir + "/scan.dat", std::ios::binary);
    std::vector<char> block(kPageSize, 'x');
    for (int32_t n = 0; n < pages; ++n) {
      std::memcpy(block.data(), &n, sizeof n);
      out.write(block.data(), kPageSize);
    }
  }
  qlb::TvrOSFileSystem fs;
  fs.SetRootDirectory(dir);
  TQlbPageManager pm;
  pm.CacheLimit = state.range(0) * kMiB;
  int64_t peakCache = 0;
  {
    TQlbClientStorage client(&pm, 1, &fs);
    client.SetPageSize(kPageSize);
    client.SetStorageName(u"scan.dat");
    client.OpenStorage(true, false);
    auto page = client.NewPage();
    int64_t sum = 0;
    for (auto _ : state) {
      for (int32_t n = 0; n < pages; ++n) {
        page->SelectPage(n);
        sum += page->GetInteger(0);
        page->Release();
      }
      peakCache = std::max(peakCache, pm.CacheSize());
    }
    benchmark::DoNotOptimize(sum);
    page.reset();
    client.Close();
  }
  state.counters["cache_peak_MiB"] = static_cast<double>(peakCache) / kMiB;
  state.SetItemsProcessed(state.iterations() * pages);
  state.SetBytesProcessed(state.iterations() * pages * kPageSize);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
// Cache limits of 2 MiB and 40 MiB, both below the file's 64 MiB.
BENCHMARK(BM_SequentialScan)->Arg(2)->Arg(40)->Unit(benchmark::kMillisecond);

// Changes `runPages` pages that follow each other and flushes them; one
// iteration is one change and flush of all of them.
void BM_FlushConsecutivePages(benchmark::State& state) {
  const auto runPages = static_cast<int32_t>(state.range(0));
  const std::string dir = MakeTempDir();
  qlb::TvrOSFileSystem fs;
  fs.SetRootDirectory(dir);
  TQlbPageManager pm;
  {
    TQlbClientStorage client(&pm, 1, &fs);
    client.SetPageSize(kPageSize);
    client.SetStorageName(u"flush.dat");
    client.CreateStorage();
    auto page = client.NewPage();
    int32_t round = 0;
    for (auto _ : state) {
      ++round;
      for (int32_t n = 0; n < runPages; ++n) {
        page->SelectPageForWrite(n);
        page->PutInteger(0, round);
      }
      page->Release();
      client.Flush();
    }
    page.reset();
    client.Close();
  }
  state.SetItemsProcessed(state.iterations() * runPages);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_FlushConsecutivePages)->Arg(4)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
