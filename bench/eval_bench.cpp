// Block estimates at the tool's largest case: 750 stations, drift order 1,
// 5000 targets, on every kernel path the CPU supports, one thread and all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/on_path.hpp"
#include "krige/internal/kern.hpp"
#include "tolvane/krige/krige.hpp"

namespace {

constexpr double x0 = 595870.0;
constexpr double y0 = 1568450.0;
constexpr std::int32_t nstn = 750;
constexpr std::int32_t idr = 1;
constexpr int nd = nstn + 2 * idr + 1;
constexpr int ntarget = 5000;

struct case_data {
  std::vector<double> x, y, rsp, a, ainv, xp, yp, est;
  case_data() : a(std::size_t{nd} * nd), ainv(std::size_t{nd} * nd), est(ntarget) {
    std::mt19937_64 gen(2024);
    std::uniform_real_distribution<double> d(-30000.0, 30000.0);
    std::uniform_real_distribution<double> r(0.0, 200.0);
    for (int i = 0; i < nstn; ++i) {
      x.push_back(x0 + d(gen));
      y.push_back(y0 + d(gen));
      rsp.push_back(r(gen));
    }
    for (int k = 0; k < ntarget; ++k) {
      xp.push_back(x0 + d(gen));
      yp.push_back(y0 + d(gen));
    }
    krige::krigmatinv(x0, y0, x.data(), y.data(), a.data(), ainv.data(), nstn, idr);
  }
};

const case_data& data() {
  static const case_data d;
  return d;
}

void BM_evalblock(benchmark::State& state) {
  const on_path path(state);
  if (!path.ok()) return;
  const case_data& d = data();
  std::vector<double> est(ntarget);
  for (auto _ : state) {
    krige::evalblock(d.ainv.data(), x0, y0, d.x.data(), d.y.data(), d.rsp.data(), d.xp.data(),
                     d.yp.data(), est.data(), ntarget, nstn, idr);
    benchmark::DoNotOptimize(est.data());
  }
}
BENCHMARK(BM_evalblock)
    ->ArgsProduct({{int(krige::path::reference), int(krige::path::portable), int(krige::path::avx2),
                    int(krige::path::avx512)},
                   {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same estimates a block of 1024 targets at a time, as tolvane's target
// pass asks for them: beside BM_evalblock, what the blocks cost.
void BM_evalblocks(benchmark::State& state) {
  const on_path path(state);
  if (!path.ok()) return;
  const case_data& d = data();
  const int block = static_cast<int>(state.range(2));
  std::vector<double> est(ntarget);
  for (auto _ : state) {
    for (int k0 = 0; k0 < ntarget; k0 += block)
      krige::evalblock(d.ainv.data(), x0, y0, d.x.data(), d.y.data(), d.rsp.data(),
                       d.xp.data() + k0, d.yp.data() + k0, est.data() + k0,
                       std::min(block, ntarget - k0), nstn, idr);
    benchmark::DoNotOptimize(est.data());
  }
}
BENCHMARK(BM_evalblocks)
    ->ArgsProduct({{int(krige::path::avx512)}, {1, 0}, {1024, 2048}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same targets' solutions, a block of 1024 at a time into one room, as
// tolvane-factors makes them: beside BM_evalblock, what storing the
// solutions costs over summing them.
void BM_weightsblock(benchmark::State& state) {
  const on_path path(state);
  if (!path.ok()) return;
  const case_data& d = data();
  constexpr int block = 1024;
  std::vector<double> w(std::size_t{block} * nd);
  for (auto _ : state) {
    for (int k0 = 0; k0 < ntarget; k0 += block)
      krige::weightsblock(d.ainv.data(), x0, y0, d.x.data(), d.y.data(), d.xp.data() + k0,
                          d.yp.data() + k0, w.data(), std::min(block, ntarget - k0), nstn, idr);
    benchmark::DoNotOptimize(w.data());
  }
}
BENCHMARK(BM_weightsblock)
    ->ArgsProduct({{int(krige::path::avx512)}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The block estimates on one thread for every tuning of every path the CPU
// runs, the inversion beside them: what a tuning is chosen by.
void BM_tuning(benchmark::State& state) {
  const auto p = static_cast<krige::path>(state.range(0));
  const int i = static_cast<int>(state.range(1));
  const bool inverse = state.range(2) != 0;
  if (!krige::detail::use_tuning(p, i)) {
    state.SkipWithError("no such tuning here");
    return;
  }
  krige::use_threads(1);
  const case_data& d = data();
  std::vector<double> est(ntarget), a(d.a.size()), ainv(d.ainv.size());
  for (auto _ : state) {
    if (inverse)
      krige::krigmatinv(x0, y0, d.x.data(), d.y.data(), a.data(), ainv.data(), nstn, idr);
    else
      krige::evalblock(d.ainv.data(), x0, y0, d.x.data(), d.y.data(), d.rsp.data(), d.xp.data(),
                       d.yp.data(), est.data(), ntarget, nstn, idr);
    benchmark::DoNotOptimize(est.data());
    benchmark::DoNotOptimize(ainv.data());
  }
  const std::string name = krige::detail::tuning_name();
  krige::use_path(p);
  const bool chosen = name == krige::detail::tuning_name();
  state.SetLabel(std::string(krige::path_name(p)) + " " + name +
                 (inverse ? " krigmatinv" : " evalblock") + (chosen ? " (chosen here)" : ""));
  krige::use_threads(0);
}
// Every tuning of every path this CPU runs, the estimates and the inversion.
void tuning_args(benchmark::internal::Benchmark* b) {
  __builtin_cpu_init();  // registration runs before the CPU's features are read otherwise
  b->ArgNames({"path", "tuning", "inverse"});
  for (krige::path p : {krige::path::portable, krige::path::avx2, krige::path::avx512})
    for (int i = 0; i < krige::detail::tunings_of(p).count; ++i)
      for (int inverse : {0, 1}) b->Args({int(p), i, inverse});
}
BENCHMARK(BM_tuning)->Apply(tuning_args)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// What the condition estimate adds to a run: the norms and the scaling of the
// matrix before its factorisation, and the estimate from the factors after.
void BM_conditioning(benchmark::State& state) {
  const case_data& d = data();
  std::vector<double> a(std::size_t{nd} * nd);
  krige::krigmat(x0, y0, d.x.data(), d.y.data(), a.data(), nstn, idr);
  static krige::luinfo info;
  for (auto _ : state) {
    info.anorm = krige::norm1(a.data(), nd);
    krige::equilibrate(a.data(), nd, info.scale);
    info.eqnorm = krige::norm1(a.data(), nd, info.scale);
    benchmark::DoNotOptimize(info.eqnorm);
  }
}
BENCHMARK(BM_conditioning)->Unit(benchmark::kMillisecond);

void BM_rcond(benchmark::State& state) {
  const case_data& d = data();
  std::vector<double> a(std::size_t{nd} * nd), ainv(a.size());
  static krige::luinfo info;
  krige::krigmatinv(x0, y0, d.x.data(), d.y.data(), a.data(), ainv.data(), nstn, idr, &info);
  for (auto _ : state)
    benchmark::DoNotOptimize(krige::rcond(a.data(), info.ipiv, nd, info.eqnorm, info.scale));
}
BENCHMARK(BM_rcond)->Unit(benchmark::kMillisecond);

}  // namespace
