// The apply kernel at the largest case: the weights of 4949 kriged targets
// and 750 stations applied to 1000 response sets, on one thread and on all.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tolvane/krige/krige.hpp"

namespace {

void BM_applyweights(benchmark::State& state) {
  constexpr std::int32_t m = 4949, n = 750, k = 1000;
  krige::use_threads(static_cast<int>(state.range(0)));
  std::mt19937_64 gen(15);
  std::uniform_real_distribution<double> d(-0.1, 0.3);
  std::vector<double> w(std::size_t{m} * n), z(std::size_t{n} * k), est(std::size_t{m} * k);
  for (double& v : w) v = d(gen);
  for (double& v : z) v = 500.0 * d(gen);
  for (auto _ : state) {
    krige::applyweights(w.data(), n, z.data(), k, est.data(), m, n);
    benchmark::DoNotOptimize(est.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(krige::path_name(krige::current_path())) + ", " +
                 std::to_string(krige::thread_count()) + " threads");
  // Separate multiplies and adds, as the one-core limit counts them.
  state.counters["flop/s"] =
      benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate);
  krige::use_threads(0);
}
BENCHMARK(BM_applyweights)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
