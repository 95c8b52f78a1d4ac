// The engine at the largest system of the tool: 750 stations, drift order 1.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/on_path.hpp"
#include "tolvane/krige/krige.hpp"

namespace {

constexpr double x0 = 595870.0;
constexpr double y0 = 1568450.0;
constexpr std::int32_t nstn = 750;
constexpr std::int32_t idr = 1;
// 750 + 2 + 1 = 753, so each square matrix holds 567009 doubles, about 4.5 MB.
constexpr int nd = nstn + 2 * idr + 1;

struct station_set {
  std::vector<double> x, y, rsp, a, ainv;
  // The matrices get their full size here because krigmatinv is handed only raw pointers to fill.
  // The seed is fixed and x, y and response are drawn in turn, so reordering the draws changes the
  // data.
  station_set() : a(std::size_t{nd} * nd), ainv(std::size_t{nd} * nd) {
    std::mt19937_64 gen(2024);
    std::uniform_real_distribution<double> d(-30000.0, 30000.0);
    std::uniform_real_distribution<double> r(0.0, 200.0);
    for (int i = 0; i < nstn; ++i) {
      x.push_back(x0 + d(gen));
      y.push_back(y0 + d(gen));
      rsp.push_back(r(gen));
    }
  }
};

// krigmatinv on one kernel path (the argument: 0 reference, 1 portable, 2 avx2,
// 3 avx512) and a thread count (0: every CPU the process may run on).
void BM_krigmatinv(benchmark::State& state) {
  // Must live until the loop ends: its destructor puts back the earlier path and the default
  // thread count.
  const on_path chosen(state);
  if (!chosen.ok()) return;
  station_set s;
  for (auto _ : state) {
    krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), s.a.data(), s.ainv.data(), nstn, idr);
    benchmark::DoNotOptimize(s.ainv.data());
    benchmark::ClobberMemory();
  }
}
// Wall time is measured because the main thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_krigmatinv)
    ->ArgNames({"path", "threads"})
    ->Args({0, 1})
    ->ArgsProduct({{1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_evalkrige(benchmark::State& state) {
  station_set s;
  // The inverse is formed once, outside the timing; the loop measures single-point estimates
  // alone.
  krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), s.a.data(), s.ainv.data(), nstn, idr);
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> d(-30000.0, 30000.0);
  std::vector<double> xp(1024), yp(1024);
  for (std::size_t k = 0; k < xp.size(); ++k) {
    xp[k] = x0 + d(gen);
    yp[k] = y0 + d(gen);
  }
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(krige::evalkrige(s.ainv.data(), x0, y0, s.x.data(), s.y.data(),
                                              s.rsp.data(), xp[k], yp[k], nstn, idr));
    // Cycles through the 1024 points, from 1023 back to 0, so successive calls get different
    // targets.
    k = (k + 1) % xp.size();
  }
}
BENCHMARK(BM_evalkrige)->Unit(benchmark::kMicrosecond);

}  // namespace
