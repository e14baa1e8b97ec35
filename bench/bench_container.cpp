// The single-file container against a plain operating-system file doing the
// same work: a 256 MiB file written and read in order (64 KiB calls) and
// random 8 KiB reads. Prints the container's time as a multiple of the plain
// file's at the end. Besides, whole pages written the way the page cache does
// inside a transaction (one held unit of 20,000 pages), with the peak memory
// of a process that runs such a unit.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/vrCompoundFile.h"
#include "platform/PlatformFile.h"

namespace {

using qlb::TvrCompoundFileIntf;
namespace platform = qlb::platform;

constexpr int64_t kFileSize = int64_t{256} << 20;
constexpr int64_t kChunk = 64 * 1024;
constexpr int64_t kBlock = 8 * 1024;
constexpr int kRandomReads = 4096;
constexpr int64_t kUnitPages = 20000;  // distinct pages one held unit writes

std::string& Folder() {
  static std::string folder;
  return folder;
}
std::string ContainerPath() { return Folder() + "/bench.qlbd"; }
std::string PlainPath() { return Folder() + "/bench.dat"; }
std::string UnitPath() { return Folder() + "/unit.qlbd"; }
const std::vector<char>& Chunk() {
  static const std::vector<char> chunk = [] {
    std::vector<char> c(kChunk);
    std::mt19937 rng(7);
    for (char& x : c) x = static_cast<char>(rng());
    return c;
  }();
  return chunk;
}

std::unique_ptr<TvrCompoundFileIntf> OpenContainer() {
  auto fs = std::make_unique<TvrCompoundFileIntf>();
  fs->FileName = ContainerPath();
  fs->Open();
  return fs;
}

void WriteContainer() {
  std::filesystem::remove(ContainerPath());
  if (!TvrCompoundFileIntf::CreateCompoundFile(ContainerPath())) throw std::runtime_error("create");
  auto fs = OpenContainer();
  const int32_t h = fs->FileCreate("data");
  for (int64_t at = 0; at < kFileSize; at += kChunk) fs->FileWrite(h, Chunk().data(), kChunk, at);
  fs->FileClose(h);
  fs->Close();
}

void WritePlain() {
  const platform::FileHandle h = platform::FileCreate(PlainPath());
  for (int64_t at = 0; at < kFileSize; at += kChunk) platform::FileWrite(h, Chunk().data(), kChunk, at);
  platform::FileClose(h);
}

void BM_ContainerWriteInOrder(benchmark::State& state) {
  for (auto _ : state) WriteContainer();
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_PlainWriteInOrder(benchmark::State& state) {
  for (auto _ : state) WritePlain();
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_ContainerReadInOrder(benchmark::State& state) {
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    auto fs = OpenContainer();
    const int32_t h = fs->FileOpen("data", 0);
    for (int64_t at = 0; at < kFileSize; at += kChunk) fs->FileRead(h, buffer.data(), kChunk, at);
    fs->Close();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_PlainReadInOrder(benchmark::State& state) {
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    const platform::FileHandle h = platform::FileOpen(PlainPath(), platform::kOpenRead | platform::kShareDenyNone);
    for (int64_t at = 0; at < kFileSize; at += kChunk) platform::FileRead(h, buffer.data(), kChunk, at);
    platform::FileClose(h);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

std::vector<int64_t> RandomOffsets() {
  std::mt19937_64 rng(11);
  std::vector<int64_t> offsets(kRandomReads);
  for (int64_t& o : offsets) o = static_cast<int64_t>(rng() % (kFileSize / kBlock)) * kBlock;
  return offsets;
}

void BM_ContainerRandomReads(benchmark::State& state) {
  const std::vector<int64_t> offsets = RandomOffsets();
  std::vector<char> buffer(kBlock);
  for (auto _ : state) {
    auto fs = OpenContainer();
    const int32_t h = fs->FileOpen("data", 0);
    for (int64_t o : offsets) fs->FileRead(h, buffer.data(), kBlock, o);
    fs->Close();
  }
  state.SetItemsProcessed(state.iterations() * kRandomReads);
}

void BM_PlainRandomReads(benchmark::State& state) {
  const std::vector<int64_t> offsets = RandomOffsets();
  std::vector<char> buffer(kBlock);
  for (auto _ : state) {
    const platform::FileHandle h = platform::FileOpen(PlainPath(), platform::kOpenRead | platform::kShareDenyNone);
    for (int64_t o : offsets) platform::FileRead(h, buffer.data(), kBlock, o);
    platform::FileClose(h);
  }
  state.SetItemsProcessed(state.iterations() * kRandomReads);
}

// A container whose file "data" holds half the unit's pages, committed.
void PrepareUnit() {
  std::filesystem::remove(UnitPath());
  if (!TvrCompoundFileIntf::CreateCompoundFile(UnitPath())) throw std::runtime_error("create");
  auto fs = std::make_unique<TvrCompoundFileIntf>();
  fs->FileName = UnitPath();
  fs->Open();
  const int32_t h = fs->FileCreate("data");
  for (int64_t p = 0; p < kUnitPages / 2; ++p) fs->FileWrite(h, Chunk().data(), kBlock, p * kBlock);
  fs->FileClose(h);
  fs->Close();
}

// One held unit as a transaction makes it: every committed page rewritten,
// then as many appended, each appended page written again once it is there.
void RunUnit() {
  auto fs = std::make_unique<TvrCompoundFileIntf>();
  fs->FileName = UnitPath();
  fs->Open();
  const int32_t h = fs->FileOpen("data", 0);
  fs->HoldUnit();
  const char* page = Chunk().data() + kBlock;
  for (int64_t p = 0; p < kUnitPages / 2; ++p) fs->FileWrite(h, page, kBlock, p * kBlock);
  for (int64_t p = kUnitPages / 2; p < kUnitPages; ++p) {
    fs->FileWrite(h, Chunk().data(), kBlock, p * kBlock);
    fs->FileWrite(h, page, kBlock, p * kBlock);
  }
  fs->ReleaseUnit();
  fs->FileClose(h);
  fs->Close();
}

void BM_ContainerHeldUnitWrites(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    PrepareUnit();
    state.ResumeTiming();
    RunUnit();
  }
  state.SetItemsProcessed(state.iterations() * (kUnitPages / 2) * 3);
}

// One page written again and again inside a held unit, as the page cache
// rewrites a tile after every change.
void BM_ContainerHeldUnitRewritesOnePage(benchmark::State& state) {
  PrepareUnit();
  auto fs = std::make_unique<TvrCompoundFileIntf>();
  fs->FileName = UnitPath();
  fs->Open();
  const int32_t h = fs->FileOpen("data", 0);
  fs->HoldUnit();
  for (auto _ : state) fs->FileWrite(h, Chunk().data(), kBlock, 7 * kBlock);
  fs->ReleaseUnit();
  fs->FileClose(h);
  fs->Close();
  state.SetItemsProcessed(state.iterations());
}

// The peak resident memory of a process that runs one unit, in KiB, and of
// the same process before it (-1 each when it could not be measured).
std::pair<long, long> UnitPeakMemory() {
  PrepareUnit();
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    RunUnit();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const long kib[2] = {before.ru_maxrss, after.ru_maxrss};
    const bool ok = ::write(fds[1], kib, sizeof kib) == static_cast<ssize_t>(sizeof kib);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  long kib[2] = {-1, -1};
  if (child < 0 || ::read(fds[0], kib, sizeof kib) != static_cast<ssize_t>(sizeof kib)) kib[0] = kib[1] = -1;
  ::close(fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return {kib[0], kib[1]};
}

BENCHMARK(BM_ContainerWriteInOrder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainWriteInOrder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ContainerReadInOrder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainReadInOrder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ContainerRandomReads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlainRandomReads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ContainerHeldUnitWrites)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ContainerHeldUnitRewritesOnePage)->Iterations(20000);

// Keeps the real time of each run so that the pairs can be compared.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) Times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/benchcfXXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  Folder() = pattern;
  // The reads work on files written before they start.
  WriteContainer();
  WritePlain();

  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::cout << "\nContainer time / plain file time:\n";
  for (const char* work : {"WriteInOrder", "ReadInOrder", "RandomReads"}) {
    double container = 0;
    double plain = 0;
    for (const auto& [name, time] : reporter.Times) {
      if (name.find(std::string("BM_Container") + work) == 0) container = time;
      if (name.find(std::string("BM_Plain") + work) == 0) plain = time;
    }
    if (container > 0 && plain > 0) std::cout << "  " << work << ": " << container / plain << "\n";
  }
  const auto [before, after] = UnitPeakMemory();
  std::cout << "\nPeak memory of one held unit of " << kUnitPages << " pages: " << after / 1024
            << " MiB (the process before it: " << before / 1024 << " MiB)\n";
  std::filesystem::remove_all(Folder());
  return 0;
}
