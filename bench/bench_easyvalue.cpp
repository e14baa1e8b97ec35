// The value arithmetic runs once per record in filters, calculated columns
// and SQL. Each row works through a million operand pairs; the "Plain" rows
// do the same operation on bare int64 and double values in the same run, so
// the ratio of a row to its plain row is the cost of the tagged values.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbVariant.h"
#include "script/QlbEasyValues.h"

namespace {

using namespace qlb;

// A pair is an operand and its right neighbour, so the operand lists hold kPairs + 1 entries.
constexpr size_t kPairs = 1'000'000;

// The value functions need a solver to report errors to. This one drops them, so no message
// handling enters the timed loops.
class TBenchSolver : public TQlbSolver {
 public:
  void RecordError(int16_t, std::string_view) override {}
};

// The same numbers in two forms: entry i of Ints and of IntValues is one number, and likewise for
// the reals, so a tagged row and its plain row work through equal operands.
struct TOperands {
  std::vector<int64_t> Ints;
  std::vector<double> Reals;
  std::vector<TQlbVariant> IntValues;
  std::vector<TQlbVariant> RealValues;
};

const TOperands& Operands() {
  // Built on the first call and shared by all rows. Each row fetches it before its timed loop
  // starts, and the fixed seed repeats the same operands in every run.
  static const TOperands operands = [] {
    TOperands o;
    std::mt19937_64 random(42);
    // The range starts at 1 because the division rows also use these numbers as divisors.
    std::uniform_int_distribution<int64_t> ints(1, 1'000'000);
    std::uniform_real_distribution<double> reals(0.5, 1000.0);
    // One operand more than there are pairs: the last step, i = 999,999, reads entry 1,000,000.
    for (size_t i = 0; i < kPairs + 1; ++i) {
      o.Ints.push_back(ints(random));
      o.Reals.push_back(reals(random));
      TQlbVariant v;
      QlbVarSetInteger(v, false, o.Ints.back());
      o.IntValues.push_back(v);
      // The real goes in as its 64-bit pattern. A numeric cast to an integer would cut 2.5 down to
      // 2.
      QlbVarSetRaw(v, false, etReal, std::bit_cast<uint64_t>(o.Reals.back()));
      o.RealValues.push_back(v);
    }
    return o;
  }();
  return operands;
}

template <class Step>
void RunPairs(benchmark::State& state, Step step) {
  // One iteration is the whole million pairs, so 1 ms in the report means 1 ns per pair.
  for (auto _ : state) {
    for (size_t i = 0; i < kPairs; ++i) step(i);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPairs));
}

void BM_PlainIntAdd(benchmark::State& state) {
  const auto& o = Operands();
  // DoNotOptimize makes the sum count as used. Without it the compiler could drop the whole loop.
  RunPairs(state, [&](size_t i) { benchmark::DoNotOptimize(o.Ints[i] + o.Ints[i + 1]); });
}

void BM_EasyAddInt(benchmark::State& state) {
  const auto& o = Operands();
  TBenchSolver solver;
  TQlbVariant left;
  RunPairs(state, [&](size_t i) {
    // left is loaded afresh before each addition, so no step depends on what EasyAdd leaves in it.
    // The row's time includes this load.
    QlbVarSetInteger(left, false, o.Ints[i]);
    benchmark::DoNotOptimize(EasyAdd(solver, left, o.IntValues[i + 1]));
  });
}

void BM_PlainRealMultiply(benchmark::State& state) {
  const auto& o = Operands();
  RunPairs(state, [&](size_t i) { benchmark::DoNotOptimize(o.Reals[i] * o.Reals[i + 1]); });
}

void BM_EasyMultiplyReal(benchmark::State& state) {
  const auto& o = Operands();
  TBenchSolver solver;
  TQlbVariant result;
  RunPairs(state, [&](size_t i) {
    benchmark::DoNotOptimize(EasyMultiply(solver, o.RealValues[i], o.RealValues[i + 1], result));
  });
}

void BM_PlainIntDiv(benchmark::State& state) {
  const auto& o = Operands();
  RunPairs(state, [&](size_t i) { benchmark::DoNotOptimize(o.Ints[i] / o.Ints[i + 1]); });
}

void BM_EasyIntDivInt(benchmark::State& state) {
  const auto& o = Operands();
  TBenchSolver solver;
  TQlbVariant result;
  RunPairs(state, [&](size_t i) {
    benchmark::DoNotOptimize(EasyIntDiv(solver, o.IntValues[i], o.IntValues[i + 1], result));
  });
}

void BM_PlainRealRound(benchmark::State& state) {
  const auto& o = Operands();
  // Rounds by the current mode, by default halves to even: 2.5 gives 2 and 3.5 gives 4. Only the
  // first operand of the pair is used.
  RunPairs(state, [&](size_t i) { benchmark::DoNotOptimize(static_cast<int64_t>(std::nearbyint(o.Reals[i]))); });
}

void BM_ConvertRealToInt(benchmark::State& state) {
  const auto& o = Operands();
  TBenchSolver solver;
  TQlbVariant result;
  RunPairs(state, [&](size_t i) {
    benchmark::DoNotOptimize(ConvertEasyValue(solver, result, o.RealValues[i], etInteger, false));
  });
}

BENCHMARK(BM_PlainIntAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EasyAddInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRealMultiply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EasyMultiplyReal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainIntDiv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EasyIntDivInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRealRound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertRealToInt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
