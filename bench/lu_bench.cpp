// The factorisation and the system's whole solve by size, on the default
// path, one thread against every CPU the process may run on: the ladder of
// station counts that shows whether more threads ever cost time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "krige/internal/kern.hpp"
#include "tolvane/krige/krige.hpp"

namespace {

constexpr double x0 = 595870.0;
constexpr double y0 = 1568450.0;
constexpr std::int32_t idr = 1;

struct system {
  int n, nd;
  std::vector<double> x, y, a, work, ainv, scale;
  std::vector<std::int32_t> ipiv;
  explicit system(int stations)
      : n(stations),
        nd(stations + 2 * idr + 1),
        a(std::size_t(nd) * nd),
        work(a.size()),
        ainv(a.size()),
        scale(nd),
        ipiv(nd) {
    std::mt19937_64 gen(2024);
    std::uniform_real_distribution<double> d(-30000.0, 30000.0);
    for (int i = 0; i < n; ++i) {
      x.push_back(x0 + d(gen));
      y.push_back(y0 + d(gen));
    }
    krige::krigmat(x0, y0, x.data(), y.data(), a.data(), n, idr);
  }
};

void label(benchmark::State& state) {
  state.SetLabel(std::string(krige::path_name(krige::current_path())) + ", " +
                 std::to_string(krige::thread_count()) + " threads");
}

// The kernel's factorisation alone (the matrix copied in untimed).
void BM_lu(benchmark::State& state) {
  system s(static_cast<int>(state.range(0)));
  krige::use_threads(static_cast<int>(state.range(1)));
  const krige::detail::kernels& k = krige::detail::active();
  for (auto _ : state) {
    state.PauseTiming();
    s.work = s.a;
    state.ResumeTiming();
    benchmark::DoNotOptimize(k.lu(s.work.data(), s.nd, s.ipiv.data(), s.scale.data()));
    benchmark::ClobberMemory();
  }
  label(state);
  krige::use_threads(0);
}

// The matrix, its factors, its inverse and the condition estimate, as a run
// forms them: krigmatinv with its info.
void BM_system(benchmark::State& state) {
  system s(static_cast<int>(state.range(0)));
  krige::use_threads(static_cast<int>(state.range(1)));
  static krige::luinfo info;
  for (auto _ : state) {
    krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), s.work.data(), s.ainv.data(), s.n, idr,
                      &info);
    benchmark::DoNotOptimize(info.rcond);
    benchmark::ClobberMemory();
  }
  label(state);
  krige::use_threads(0);
}

const std::vector<std::int64_t> ladder = {3, 20, 50, 100, 200, 400, 750};

BENCHMARK(BM_lu)
    ->ArgNames({"stations", "threads"})
    ->ArgsProduct({ladder, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_system)
    ->ArgNames({"stations", "threads"})
    ->ArgsProduct({ladder, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
