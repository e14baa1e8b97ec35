// The B-tree against std::map on 10^6 keys: inserts, finds, a full walk and
// deletes, over the page cache and an in-memory file system, so the numbers
// show the tree and the cache rather than a disk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "../tests/foundation/MemoryFileSystemFake.h"
#include "foundation/QlbBTree.h"

namespace {

using qlb::TQlbBTree;
using qlb::TQlbClientStorage;
using qlb::TQlbPageManager;

// Each B-tree benchmark is paired with one that puts the same million keys through a std::map. One
// shared list of entries, built on first use, feeds them all in the same order. Tree wires a page
// manager, an in-memory file system and an index together; its constructor creates the index and
// Fill loads it. The insert rows time construction and loading, the find and walk rows load before
// the timed loop, and the delete rows reload with the timer paused because every pass uses the
// keys up.
constexpr int kKeys = 1000000;
constexpr int kKeyLength = 12;

// A strict less-than over datum bytes, so equal keys give false whichever way round they are
// passed. Bytes compare as unsigned values.
bool MemLess(void*, const void* a, const void* b, uint8_t*, uint32_t datum) {
  return std::memcmp(a, b, datum) < 0;
}

// Entries: a u32 child (ignored) and a 12-byte key, random values first so
// the inserts land all over the tree.
std::vector<std::array<uint8_t, 4 + kKeyLength>> MakeEntries() {
  // The fixed seed gives the same keys in the same order on every run.
  std::mt19937_64 rng(42);
  std::vector<std::array<uint8_t, 4 + kKeyLength>> out(kKeys);
  for (int i = 0; i < kKeys; ++i) {
    auto& e = out[static_cast<size_t>(i)];
    e.fill(0);
    const uint64_t v = rng();
    // The top byte of v is stored first, so memcmp sorts the keys by the numeric value of v.
    for (int b = 0; b < 8; ++b) e[static_cast<size_t>(4 + b)] = static_cast<uint8_t>(v >> (56 - 8 * b));
    // The index fills the last four key bytes and keeps all keys distinct even if two random
    // values coincide; i = 258 gives 00 00 01 02.
    for (int b = 0; b < 4; ++b) e[static_cast<size_t>(12 + b)] = static_cast<uint8_t>(i >> (24 - 8 * b));
  }
  return out;
}

const auto& Entries() {
  static const auto entries = MakeEntries();
  return entries;
}

// The storage is given plain pointers to pm and fs. Members are destroyed in reverse order of
// declaration, so tree must stay declared after both to be gone before they are.
struct Tree {
  TQlbPageManager pm;
  qlb::testing::MemoryFileSystemFake fs;
  std::unique_ptr<TQlbBTree> tree;
  Tree() {
    pm.CacheLimit = int64_t{1} << 30;  // the whole tree stays cached
    tree = std::make_unique<TQlbBTree>(std::make_unique<TQlbClientStorage>(&pm, 1, &fs));
    tree->Level = 5;
    tree->SetCompare(kKeyLength, MemLess, nullptr);
    tree->CreateIndex(u"bench.idx", tree->ChooseNodeSize(kKeyLength, kKeys), kKeyLength, 0,
                      kKeyLength);
  }
  void Fill() {
    for (const auto& e : Entries()) tree->Insert(e.data());
  }
};

using Map = std::map<std::array<uint8_t, kKeyLength>, int>;
// Drops the four child bytes. std::array compares lexicographically on unsigned bytes, so the map
// sorts exactly as MemLess does.
std::array<uint8_t, kKeyLength> MapKey(const std::array<uint8_t, 4 + kKeyLength>& e) {
  std::array<uint8_t, kKeyLength> k;
  std::memcpy(k.data(), e.data() + 4, kKeyLength);
  return k;
}

void BM_BTreeInsert(benchmark::State& state) {
  for (auto _ : state) {
    Tree t;
    t.Fill();
    benchmark::DoNotOptimize(t.tree->NodeCount);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MapInsert(benchmark::State& state) {
  for (auto _ : state) {
    Map m;
    for (const auto& e : Entries()) m.emplace(MapKey(e), 0);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_BTreeFind(benchmark::State& state) {
  Tree t;
  t.Fill();
  uint8_t key[kKeyLength];
  for (auto _ : state) {
    for (const auto& e : Entries()) {
      // FindKey gets the bare 12 bytes in a writable buffer, while Insert and Delete take the
      // whole entry including its child field.
      std::memcpy(key, e.data() + 4, kKeyLength);
      benchmark::DoNotOptimize(t.tree->FindKey(key));
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MapFind(benchmark::State& state) {
  Map m;
  for (const auto& e : Entries()) m.emplace(MapKey(e), 0);
  for (auto _ : state) {
    // Every key looked up was inserted above, so lower_bound lands on the key itself.
    for (const auto& e : Entries()) benchmark::DoNotOptimize(m.lower_bound(MapKey(e)));
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_BTreeWalk(benchmark::State& state) {
  Tree t;
  t.Fill();
  uint8_t key[kKeyLength];
  for (auto _ : state) {
    int n = 0;
    // The walk goes on while the calls return 0, and n counts those steps; any other result ends
    // it.
    for (int r = t.tree->FindFirst(key); r == 0; r = t.tree->FindNext(key)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MapWalk(benchmark::State& state) {
  Map m;
  for (const auto& e : Entries()) m.emplace(MapKey(e), 0);
  for (auto _ : state) {
    int n = 0;
    for (auto it = m.begin(); it != m.end(); ++it) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_BTreeDelete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Tree>();
    t->Fill();
    state.ResumeTiming();
    for (const auto& e : Entries()) t->tree->Delete(e.data());
    benchmark::DoNotOptimize(t->tree->Height);
    state.PauseTiming();
    // Freeing the tree here, with the timer stopped, keeps its teardown out of the result; left to
    // the end of the scope it would be timed.
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MapDelete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Map m;
    for (const auto& e : Entries()) m.emplace(MapKey(e), 0);
    state.ResumeTiming();
    for (const auto& e : Entries()) m.erase(MapKey(e));
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// One iteration already covers all kKeys keys, so the count is fixed at one instead of being
// chosen by the library.
BENCHMARK(BM_BTreeInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MapInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BTreeFind)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MapFind)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BTreeWalk)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MapWalk)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BTreeDelete)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MapDelete)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
