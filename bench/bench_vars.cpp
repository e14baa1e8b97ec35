// Every table-level computation brackets its work with SaveScope and
// RestoreScope of the session's variable store, so the pair runs once per
// calculated column or condition. Each row saves and restores a local area
// of the given size; the "Memcpy" row copies the same number of slot
// pointers out and back, so the ratio of the two rows is the pair's overhead
// over the bare block copy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/QlbSort.h"
#include "foundation/QlbStack.h"
#include "foundation/QlbVariant.h"
#include "script/QlbVars.h"

namespace {

using namespace qlb;

void ScopePair(benchmark::State& state) {
  TQlbStack stack;
  TQlbSorter sorter(&stack);
  TQlbVariables vars(&stack, &sorter);
  const auto locals = static_cast<int>(state.range(0));
  for (int i = 1; i < locals; ++i) vars.AddScalarLocal("x", etInteger, false);
  for (auto _ : state) {
    vars.SaveScope();
    vars.RestoreScope();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void MemcpyOfSlots(benchmark::State& state) {
  const auto locals = static_cast<size_t>(state.range(0));
  std::vector<void*> slots(locals, &state);
  std::vector<void*> saved(locals);
  for (auto _ : state) {
    std::memcpy(saved.data(), slots.data(), locals * sizeof(void*));
    benchmark::ClobberMemory();
    std::memcpy(slots.data(), saved.data(), locals * sizeof(void*));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ScopePair)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(MemcpyOfSlots)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
