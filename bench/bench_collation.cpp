// The folding comparison runs on every index key comparison. These rows
// measure it on plain ASCII keys and on keys with accents, umlauts and ß, with
// memcmp and strcasecmp on the same keys as reference rows of the same run.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"

namespace {

constexpr size_t kKeyCount = 4096;

// Keys that share long prefixes, as neighbouring index keys do; every other
// key differs from its neighbour only in letter case, so most comparisons run
// to the end.
std::vector<std::string> MakeKeys(bool accented) {
  std::mt19937 random(42);
  const std::vector<std::string> asciiWords = {"Mueller", "Strasse", "Bauer", "Kaiser",
                                               "Weber",   "Schmidt", "Order", "Customer"};
  const std::vector<std::string> accentWords = {"M\xFCller", "Stra\xDF" "e", "B\xE4" "cker",
                                                "K\xF6nig",  "Jos\xE9",      "Cr\xE8me",
                                                "Fa\xE7" "ade", "\xC4pfel"};
  const auto& words = accented ? accentWords : asciiWords;
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> number(0, 99999);
  std::vector<std::string> keys;
  keys.reserve(kKeyCount);
  for (size_t i = 0; i < kKeyCount; ++i) {
    std::string key = words[pick(random)] + " " + words[pick(random)] + " " +
                      std::to_string(number(random));
    if (i % 2 == 1) {
      key = keys.back();
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

const std::vector<std::string>& Keys(bool accented) {
  static const std::vector<std::string> ascii = MakeKeys(false);
  static const std::vector<std::string> accents = MakeKeys(true);
  return accented ? accents : ascii;
}

template <class Compare>
void RunPairs(benchmark::State& state, bool accented, Compare compare) {
  const auto& keys = Keys(accented);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& a = keys[i];
    const std::string& b = keys[(i + 1) % kKeyCount];
    benchmark::DoNotOptimize(compare(a, b));
    i = (i + 1) % kKeyCount;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Folded(benchmark::State& state) {
  RunPairs(state, state.range(0) != 0, [](const std::string& a, const std::string& b) {
    return qlb::CompareTextFolded(a.data(), b.data(), a.size(), b.size(), 0);
  });
}

void BM_FoldedCaseSensitive(benchmark::State& state) {
  RunPairs(state, state.range(0) != 0, [](const std::string& a, const std::string& b) {
    return qlb::CompareTextFolded(a.data(), b.data(), a.size(), b.size(), qlb::kFoldCaseSensitive);
  });
}

void BM_FoldedWide(benchmark::State& state) {
  const bool accented = state.range(0) != 0;
  std::vector<std::u16string> wide;
  for (const auto& k : Keys(accented)) wide.push_back(qlb::AnsiToWide(k));
  size_t i = 0;
  for (auto _ : state) {
    const std::u16string& a = wide[i];
    const std::u16string& b = wide[(i + 1) % kKeyCount];
    benchmark::DoNotOptimize(qlb::CompareWideTextFolded(a.data(), b.data(), a.size(), b.size(), 0));
    i = (i + 1) % kKeyCount;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Memcmp(benchmark::State& state) {
  RunPairs(state, state.range(0) != 0, [](const std::string& a, const std::string& b) {
    const int r = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return r != 0 ? r : static_cast<int>(a.size()) - static_cast<int>(b.size());
  });
}

void BM_Strcasecmp(benchmark::State& state) {
  RunPairs(state, state.range(0) != 0,
           [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()); });
}

// Argument 0: ASCII keys; 1: accented keys.
BENCHMARK(BM_Folded)->Arg(0)->Arg(1);
BENCHMARK(BM_FoldedCaseSensitive)->Arg(0)->Arg(1);
BENCHMARK(BM_FoldedWide)->Arg(0)->Arg(1);
BENCHMARK(BM_Memcmp)->Arg(0)->Arg(1);
BENCHMARK(BM_Strcasecmp)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
