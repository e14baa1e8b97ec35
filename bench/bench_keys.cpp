// Key building and comparison of a relation, which run on every insert and
// every search: column keys, a caret-swapped text key, an index expression,
// key comparison and single part values. The "allocs" counter gives the heap
// allocations per call and must stay 0 once the relation is warm.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "../tests/tables/RelationTestSupport.h"

namespace {

// Counts for the whole process, so a benchmark reads it before and after its loop and reports the
// difference.
std::atomic<int64_t> allocations{0};

}  // namespace

// The replaced global allocation functions pair malloc with free; the
// compiler cannot see that and warns about the pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  // Relaxed order is enough: the count must be exact, but no other memory is published through it.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failed allocation here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced as well, because this memory comes from malloc and must go
// back through free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using qlb::TQlbIndexDef;
using qlb::testing::MemoryRelation;
using qlb::testing::RelationSession;

constexpr int kRecords = 1024;

// Holds the relation, 1024 filled records and three index definitions. Each benchmark function
// builds its own, so a setting changed in one, such as the caret swap, does not carry over to the
// next.
struct Fixture {
  Fixture() {
    relation.Open(0x0F);
    relation.Register(1);
    // The fixed seed gives the same records on every run, which keeps timings comparable.
    std::mt19937 random(7);
    for (int i = 0; i < kRecords; ++i) {
      std::vector<uint8_t> record = relation.NewRecord();
      // The caret gives the caret-swapped benchmark a character to act on in each key. With 12
      // random letters the name has 17 characters, within the column's 40.
      std::string name = "Name^";
      for (int c = 0; c < 12; ++c) name += static_cast<char>('a' + random() % 26);
      relation.SetColumnFromText(record.data(), 1, false, name);
      relation.SetColumnFromText(record.data(), 2, false, std::to_string(random() % 100000));
      relation.SetColumnFromWideText(record.data(), 3, false, qlb::AnsiToWide(name));
      records.push_back(std::move(record));
    }
    columns.SetPart(1, 1, relation.GetColumnSize(1), qlb::kColumnString);
    // The descending flag is combined with the column number in one argument, so this part is
    // column 2 in falling order.
    columns.SetPart(2, 2 | TQlbIndexDef::kDescending, relation.GetColumnSize(2), qlb::kColumnLongInt);
    wide.SetPart(1, 3, relation.GetColumnSize(3), qlb::kColumnWideString);
    // An expression part has no column to take a size from, so its length is given directly and
    // its text is set separately.
    expression.SetPart(1, TQlbIndexDef::kExpressionColumn, 41, qlb::kColumnString);
    expression.SetExpressionText("upper(Name)");
  }

  std::vector<uint8_t> KeyBuffer(const TQlbIndexDef& def) const {
    return std::vector<uint8_t>(static_cast<size_t>(def.KeyLength()) + 4);
  }

  // Must stay declared before the relation, whose initializer takes the address of this session's
  // Services; members are built in this order and destroyed in reverse.
  RelationSession session;
  MemoryRelation relation{&session.Services, "Bench", 4,
                          {{"Name", qlb::kColumnString, 40, true},
                           {"Amount", qlb::kColumnLongInt, 0, true},
                           {"Wide", qlb::kColumnWideString, 40, true}}};
  std::vector<std::vector<uint8_t>> records;
  TQlbIndexDef columns;
  TQlbIndexDef wide;
  TQlbIndexDef expression;
};

void BuildKeys(benchmark::State& state, Fixture& f, const TQlbIndexDef& def) {
  std::vector<uint8_t> key = f.KeyBuffer(def);
  // Visits every record once, so that buffers grown or code compiled on first use are not charged
  // to the timed loop.
  for (int i = 0; i < kRecords; ++i) f.relation.BuildKey(f.records[i].data(), def, key.data(), i + 1);  // warm
  const int64_t before = allocations.load();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.relation.BuildKey(f.records[i].data(), def, key.data(), i + 1));
    // Cycles through the records: after index 1023 comes 0, whatever number of iterations the
    // library picks.
    i = (i + 1) % kRecords;
  }
  // kAvgIterations divides the difference by the iteration count: 500 allocations in 1000
  // iterations show as 0.5.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_BuildKeyColumns(benchmark::State& state) {
  Fixture f;
  BuildKeys(state, f, f.columns);
}
BENCHMARK(BM_BuildKeyColumns);

void BM_BuildKeyCaretSwapped(benchmark::State& state) {
  Fixture f;
  // Set before BuildKeys, so the warm pass already runs with the swap on. The index is the one
  // BM_BuildKeyColumns uses, so the two results differ by the swap's cost.
  f.session.Services.SetCaretSwap(true);
  BuildKeys(state, f, f.columns);
}
BENCHMARK(BM_BuildKeyCaretSwapped);

// The expression goes through the test interpreter; the relation's own part
// (compiled code looked up, value written) is what this shows.
void BM_BuildKeyExpression(benchmark::State& state) {
  Fixture f;
  BuildKeys(state, f, f.expression);
  // A plain total that includes the warm pass and is not divided by the iterations.
  state.counters["compiles"] = f.session.Coder->Compiles;
}
BENCHMARK(BM_BuildKeyExpression);

// Builds all keys before the loop, so only the comparison of neighbouring keys is timed.
void CompareKeys(benchmark::State& state, Fixture& f, const TQlbIndexDef& def) {
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < kRecords; ++i) {
    keys.push_back(f.KeyBuffer(def));
    f.relation.BuildKey(f.records[i].data(), def, keys.back().data(), i + 1);
  }
  uint8_t distinct = 1;
  for (int i = 0; i + 1 < kRecords; ++i) f.relation.CompareKeys(keys[i].data(), keys[i + 1].data(), distinct, def);
  const int64_t before = allocations.load();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.relation.CompareKeys(keys[i].data(), keys[i + 1].data(), distinct, def));
    // Wraps one earlier than in BuildKeys because keys[i + 1] is read too: i stops at 1022, which
    // pairs with the last key, 1023.
    i = (i + 1) % (kRecords - 1);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_CompareKeysColumns(benchmark::State& state) {
  Fixture f;
  CompareKeys(state, f, f.columns);
}
BENCHMARK(BM_CompareKeysColumns);

void BM_CompareKeysWide(benchmark::State& state) {
  Fixture f;
  CompareKeys(state, f, f.wide);
}
BENCHMARK(BM_CompareKeysWide);

void BM_CompareColumnValuesLongInt(benchmark::State& state) {
  Fixture f;
  // Offset and size are fetched once outside the loop, which then compares the values in place
  // inside the records, with no key built.
  const uint32_t offset = f.relation.GetColumnOffset(2);
  const uint16_t size = f.relation.GetColumnSize(2);
  const int64_t before = allocations.load();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.relation.CompareColumnValues(f.records[i].data() + offset, f.records[i + 1].data() + offset,
                                                            true, size, qlb::kColumnLongInt));
    i = (i + 1) % (kRecords - 1);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CompareColumnValuesLongInt);

}  // namespace

BENCHMARK_MAIN();
