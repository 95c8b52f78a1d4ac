// The kriging variances of a block of points (1024: a block of target
// records; 4949: all those of the largest case) at the largest system of
// the tool (750 stations): unitvariances on one kernel path (0 reference,
// 1 portable, 2 avx2, 3 avx512) and a thread count (0: every CPU the process
// may run on). The counter is multiply-adds a second, n(n-1)/2 + 2n a point.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/on_path.hpp"
#include "tolvane/krige/krige.hpp"

namespace {

void BM_unitvariances(benchmark::State& state) {
  constexpr std::int32_t n = 750, ld = n + 3;
  const auto m = static_cast<std::int32_t>(state.range(2));
  const on_path chosen(state);
  if (!chosen.ok()) return;
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> g(static_cast<std::size_t>(n) * n), w(static_cast<std::size_t>(m) * ld),
      b(w.size()), var(m);
  for (double& v : g) v = 30000.0 * (1.0 + d(gen));
  for (double& v : w) v = d(gen) / n;
  for (double& v : b) v = 30000.0 * (1.0 + d(gen));
  for (auto _ : state) {
    krige::unitvariances(g.data(), w.data(), ld, b.data(), ld, var.data(), m, n);
    benchmark::DoNotOptimize(var.data());
    benchmark::ClobberMemory();
  }
  // A point's multiply-adds: the n(n-1)/2 of the triangle, then w'b and w's.
  state.counters["muladds"] = benchmark::Counter(double(m) * (0.5 * n * (n - 1.0) + 2.0 * n),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_unitvariances)
    ->ArgNames({"path", "threads", "points"})
    ->Args({0, 1, 1024})
    ->ArgsProduct({{1, 2, 3}, {1, 0}, {1024}})
    ->Args({3, 0, 4949})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
