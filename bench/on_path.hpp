// A benchmark's kernel path and thread count, from its arguments 0 (the path:
// 0 reference, 1 portable, 2 avx2, 3 avx512) and 1 (threads, 0 for every
// CPU), for the benchmark's run; the engine's own choice again after it.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "tolvane/krige/krige.hpp"

class on_path {
 public:
  // ok() is false, and the benchmark skipped, when the CPU lacks the path.
  explicit on_path(benchmark::State& state)
      : before_(krige::current_path()),
        ok_(krige::use_path(static_cast<krige::path>(state.range(0)))) {
    if (!ok_) {
      state.SkipWithError("path not supported by this CPU");
      return;
    }
    krige::use_threads(static_cast<int>(state.range(1)));
    state.SetLabel(std::string(krige::path_name(krige::current_path())) + ", " +
                   std::to_string(krige::thread_count()) + " threads");
  }
  ~on_path() {
    krige::use_threads(0);
    krige::use_path(before_);
  }
  on_path(const on_path&) = delete;
  on_path& operator=(const on_path&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  krige::path before_;
  bool ok_;
};
