// Kriging engine: the entries that run on the chosen kernel path, and the
// choice of that path.
#include "tolvane/krige/krige.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#include "krige/internal/build.hpp"
#include "krige/internal/kern.hpp"
#include "krige/internal/mat.hpp"
#include "krige/internal/pool.hpp"
#include "krige/internal/rcond.hpp"
#include "tolvane/utl/utl.hpp"

namespace krige {
namespace detail {
namespace {

// The table of a path, when the build has it and the CPU runs it: its tuning
// for this CPU.
const kernels* table_of(path p) {
  if (p == path::reference) return &ref_table;
  const tunings t = tunings_of(p);
  if (t.count == 0) return nullptr;
  return &t.list[tuning_for(this_cpu(), t)].table;
}

// The fastest path the CPU supports, chosen the first time the engine needs one.
const kernels* best() {
  for (path p : {path::avx512, path::avx2, path::portable})
    if (const kernels* k = table_of(p)) return k;
  return &ref_table;
}

const kernels* kernels_chosen = nullptr;  // nullptr: the best the CPU runs

}  // namespace

const kernels& active() {
  if (kernels_chosen == nullptr) kernels_chosen = best();
  return *kernels_chosen;
}

tunings tunings_of(path p) {
  switch (p) {
    case path::reference:
      return {nullptr, 0};
    case path::portable:
      return portable_tunings;
#if defined(TOLVANE_X86_KERNELS)
    case path::avx2:
      return __builtin_cpu_supports("avx2") ? avx2_tunings : tunings{nullptr, 0};
    case path::avx512:
      return __builtin_cpu_supports("avx512f") ? avx512_tunings : tunings{nullptr, 0};
#else
    case path::avx2:
    case path::avx512:
      break;
#endif
  }
  return {nullptr, 0};
}

bool use_tuning(path p, int i) {
  const tunings t = tunings_of(p);
  if (i < 0 || i >= t.count) return false;
  kernels_chosen = &t.list[i].table;
  return true;
}

const char* tuning_name() {
  const kernels& k = active();
  const tunings t = tunings_of(k.isa);
  for (int i = 0; i < t.count; ++i)
    if (&t.list[i].table == &k) return t.list[i].name;
  return "reference";
}

}  // namespace detail

using detail::order;
static_assert(detail::max_order == max_lu_order);

bool supported(path p) {
  return detail::table_of(p) != nullptr;
}

path current_path() {
  return detail::active().isa;
}

bool use_path(path p) {
  const detail::kernels* k = detail::table_of(p);
  if (k == nullptr) return false;
  detail::kernels_chosen = k;
  return true;
}

const char* path_name(path p) {
  switch (p) {
    case path::reference:
      return "reference";
    case path::portable:
      return "portable";
    case path::avx2:
      return "avx2";
    case path::avx512:
      return "avx512";
  }
  return "?";
}

void use_threads(int n) {
  detail::set_threads(n);
}

int thread_count() {
  return detail::threads();
}

void share(int parts, void (*body)(void*, int), void* ctx) {
  detail::fanout(std::clamp(parts, 1, detail::threads()), body, ctx);
}

no_memory::no_memory(const char* scratch, std::size_t bytes) noexcept {
  // Formatted here, into a buffer of its own: there is no memory to spare.
  std::snprintf(text_, sizeof text_, "not enough memory for %s (%.1f MB)", scratch,
                static_cast<double>(bytes) / 1e6);
}

const char* no_memory::what() const noexcept {
  return text_;
}

namespace {

// The least work, in multiply-adds, worth a part of its own: a thread that
// joins a call costs its start, its stack and its wake-ups, about a
// millisecond's work of one core, so smaller calls stay on fewer threads.
constexpr double min_part_work = 2.0e7;

// Asks for huge pages in the whole huge pages inside a[0 .. doubles): a
// matrix that a call writes first costs a fault for each small page of it,
// on the thread that writes it. Pages already there stay as they are; the
// advice is only advice.
void advise_huge(double* a, std::size_t doubles) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<std::uintptr_t>(a) + huge - 1) / huge * huge;
  const auto to = reinterpret_cast<std::uintptr_t>(a + doubles) / huge * huge;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Scratch of a kernel call, 64-byte aligned.
// Mapped from the system and handed back whole when the call ends (the
// estimates' scratch when the inversion begins), so that the work buffers of
// the inversion and of every worker never stay resident beside each other:
// the heap would keep them.
class scratch {
 public:
  scratch() = default;
  ~scratch() { release(); }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

  // False, with no scratch held, when the system has not the memory.
  [[nodiscard]] bool take(std::size_t doubles) {
    release();
    if (doubles == 0) return true;
    // Large scratch is a whole number of huge pages, which the system places
    // on a huge page's boundary, and asks for huge pages: a first touch of
    // each small page costs a fault, microseconds each, on the thread that
    // touches it.
    std::size_t bytes = doubles * sizeof(double);
    if (bytes >= large) bytes = (bytes + huge - 1) / huge * huge;
    void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    p_ = static_cast<double*>(m);
    bytes_ = bytes;
    if (bytes >= large) advise_huge(p_, bytes / sizeof(double));
    return true;
  }
  // take, unless what is held already has room for `doubles`.
  [[nodiscard]] bool keep(std::size_t doubles) {
    if (p_ != nullptr && doubles * sizeof(double) <= bytes_) return true;
    return take(doubles);
  }
  double* get() const { return p_; }
  void release() {
    if (p_ != nullptr) ::munmap(p_, bytes_);
    p_ = nullptr;
    bytes_ = 0;
  }

 private:
  static constexpr std::size_t huge = std::size_t{2} << 20;  // a huge page of x86-64
  static constexpr std::size_t large = huge;
  std::size_t bytes_ = 0;
  double* p_ = nullptr;
};

// Takes space_per_part doubles for each of `parts` parts; when the system
// has not the memory, for fewer parts, down to one: the results are the same
// for any number of parts. The parts it has room for, or 0.
int take_parts(scratch& s, std::size_t space_per_part, int parts, bool keep = false) {
  for (;; parts /= 2) {
    if (keep ? s.keep(space_per_part * parts) : s.take(space_per_part * parts)) return parts;
    if (parts == 1) return 0;
  }
}

// The scratch of the estimates, the solutions and the variances, kept from
// one call to the next: a run estimates its targets a block at a time, and
// scratch mapped afresh for each block costs every thread a page fault per
// page (a huge page cleared whole), and every CPU a flush of its
// translations when it is unmapped. One scratch serves them all, as no two
// of these calls run at once. The fast inversion keeps the transposed
// factors in it, so that the two are one memory, touched once.
//
// It is never destroyed: a run that ends while a call is at work (an error
// stop on another thread, a program's exit) must not unmap what the call's
// threads are writing.
scratch& kept_eval = *new scratch;

// Whole 2 MB pieces of memory (a huge page each where the system gives
// them), touched in shares so that their first-touch faults run side by side.
struct touching {
  std::vector<std::pair<unsigned char*, unsigned char*>> pieces;
  int parts = 1;
};

void touch_part(void* ctx, int part) {
  const touching& t = *static_cast<const touching*>(ctx);
  for (std::size_t q = static_cast<std::size_t>(part); q < t.pieces.size();
       q += static_cast<std::size_t>(t.parts)) {
    // A zero, which fresh pages hold already and which the memory's next
    // writer overwrites, into every small page of the piece.
    volatile unsigned char* const from = t.pieces[q].first;
    const std::size_t bytes = static_cast<std::size_t>(t.pieces[q].second - t.pieces[q].first);
    for (std::size_t b = 0; b < bytes; b += 4096) from[b] = 0;
  }
}

// Touches every page of the arrays (pointer, doubles), which hold nothing yet.
void touch_pages(std::initializer_list<std::pair<double*, std::size_t>> arrays) {
  constexpr std::size_t piece = std::size_t{2} << 20;
  touching t;
  for (const auto& [p, doubles] : arrays) {
    if (p == nullptr || doubles == 0) continue;
    auto* at = reinterpret_cast<unsigned char*>(p);
    auto* const end = reinterpret_cast<unsigned char*>(p + doubles);
    while (at < end) {
      const std::uintptr_t next = (reinterpret_cast<std::uintptr_t>(at) / piece + 1) * piece;
      unsigned char* const to = std::min(end, at + (next - reinterpret_cast<std::uintptr_t>(at)));
      t.pieces.emplace_back(at, to);
      at = to;
    }
  }
  // Only memory of several huge pages is worth the threads: small matrices
  // fault in as they are written, on no thread but the caller's.
  std::size_t bytes = 0;
  for (const auto& [from, to] : t.pieces) bytes += static_cast<std::size_t>(to - from);
  t.parts = static_cast<int>(std::min<std::size_t>(
      {t.pieces.size(), static_cast<std::size_t>(detail::threads()), bytes / piece}));
  if (t.parts > 1) detail::fanout(t.parts, touch_part, &t);
}

// A part's share of one scratch, in whole 64-byte lines so that every share
// starts aligned.
std::size_t part_space(std::size_t doubles) {
  return (doubles + 7) / 8 * 8;
}

// Columns of the inverse in the order of the row at which their forward sums
// begin: the row that receives the one of the permuted unit vector.
void order_columns(const std::int32_t* ipiv, int nd, std::vector<std::int32_t>& cols,
                   std::vector<std::int32_t>& start) {
  // at[i]: the column whose one stands on row i, as lubksb's swaps move it.
  std::vector<std::int32_t> at(static_cast<std::size_t>(nd) + 1);
  std::iota(at.begin(), at.end(), 0);
  for (int i = 1; i <= nd; ++i) std::swap(at[i], at[ipiv[i - 1]]);
  cols.resize(nd);
  start.resize(nd);
  for (int i = 1; i <= nd; ++i) {
    cols[i - 1] = at[i];
    start[i - 1] = i;
  }
}

struct transposition {
  const double* a;
  double* t;
  std::int32_t nd;
  int parts;
};

void transpose_part(void* ctx, int part) {
  const transposition& tr = *static_cast<const transposition*>(ctx);
  const auto row = [&](int p) {
    return static_cast<std::int32_t>(std::int64_t{tr.nd} * p / tr.parts);
  };
  detail::transpose(tr.a, tr.nd, tr.t, row(part), row(part + 1));
}

struct invjob {
  luinfo* info;  // with one, part 1 forms the condition estimate
  double* rcond_space;
  const detail::kernels* k;
  const double* lu;
  const double* lut;
  const std::int32_t* ipiv;
  const std::int32_t* cols;
  const std::int32_t* start;
  double* ainv;
  std::int32_t nd;
  detail::pieces cols_taken;  // the sorted columns, a group at a time
  double* space;              // scratch of part p at space + p * space_per_part
  std::size_t space_per_part;
};

// Part p of the inversion; with info, part 1 is the condition estimate (it
// reads the factors only, and leaves the flags as it found them), and the
// inversion's parts from there on are one further. The parts take the sorted
// columns a group at a time as they go, the costliest (the earliest starts)
// first, so that a part on a thread that runs slower takes fewer; each
// column is the same whichever group solves it.
void inv_part(void* ctx, int part) {
  invjob& j = *static_cast<invjob*>(ctx);
  if (j.info != nullptr && part >= 1) {
    if (part == 1) {
      j.info->rcond = detail::rcond_in(j.lu, j.info->ipiv, j.nd, j.info->eqnorm, j.info->scale,
                                       j.rcond_space, j.lut);
      return;
    }
    --part;
  }
  double* const space = j.space + part * j.space_per_part;
  for (int k0; (k0 = j.cols_taken.take()) >= 0;)
    j.k->inv(j.lu, j.lut, j.nd, j.ipiv, j.cols + k0, j.start + k0, j.cols_taken.end(k0) - k0,
             j.ainv, space);
}

}  // namespace

void krigmatinv(double x0, double y0, const double* x, const double* y, double* a, double* ainv,
                std::int32_t n, std::int32_t idr, luinfo* info) {
  std::int32_t pivots[detail::max_order];
  if (order(n, idr) > detail::max_order) utl::error("Kriging matrix too large");
  const int nd = static_cast<int>(order(n, idr));
  const detail::kernels& k = detail::active();
  const bool reference = k.isa == path::reference;
  advise_huge(a, std::size_t(nd) * nd);
  advise_huge(ainv, std::size_t(nd) * nd);

  // Every buffer is taken here, before the work fans out: no worker
  // allocates. The fast paths transpose the factors into the estimates'
  // kept scratch, which the estimates then use again; the reference
  // inversion solves the columns in their own order, on one thread.
  const std::size_t lut_size = reference ? 0 : std::size_t(nd) * nd;
  const std::size_t space_per_part = part_space(k.inv_space(nd));
  const std::size_t least = (lut_size + space_per_part) * sizeof(double);
  int want = 1;
  if (!reference) {
    want = detail::parts_for(double(nd) * nd * nd, min_part_work);
    // With the condition estimate beside it, the inversion leaves one thread to it.
    if (info != nullptr && want > 2) --want;
  }
  if (reference) kept_eval.release();
  if (!kept_eval.keep(lut_size)) throw no_memory("the inversion's scratch", least);
  scratch space;
  const int parts = take_parts(space, space_per_part, want);
  if (parts == 0) throw no_memory("the inversion's scratch", least);
  // The fast paths have the pages of the matrices and the scratch touched
  // first on many threads: a first touch of fresh memory costs the system
  // more than the arithmetic that then writes it.
  if (!reference)
    touch_pages({{a, std::size_t(nd) * nd},
                 {ainv, std::size_t(nd) * nd},
                 {kept_eval.get(), lut_size},
                 {space.get(), space_per_part * parts}});

  if (reference)
    krigmat(x0, y0, x, y, a, n, idr);
  else
    detail::build_matrix(x0, y0, x, y, a, n, idr);
  if (info != nullptr) {
    // Taken before the factorisation overwrites the matrix.
    info->anorm = norm1(a, nd);
    equilibrate(a, nd, info->scale);
    info->eqnorm = norm1(a, nd, info->scale);
  }
  // The scale vector borrows the first column of ainv, which the inversion overwrites.
  if (!k.lu(a, nd, pivots, ainv)) utl::error("Cannot invert kriging matrix");
  if (info != nullptr) std::copy(pivots, pivots + nd, info->ipiv);

  invjob job{info,    nullptr, &k, a,        nullptr, pivots, nullptr,
             nullptr, ainv,    nd, {nd, nd}, nullptr, 0};
  std::vector<std::int32_t> cols, start;
  if (reference) {
    cols.resize(nd);
    std::iota(cols.begin(), cols.end(), 1);
    start = cols;
  } else {
    order_columns(pivots, nd, cols, start);
    // The kernel's own group, which its scratch holds.
    if (parts > 1)
      job.cols_taken.piece =
          std::max(1, static_cast<int>(k.inv_space(nd) / static_cast<std::size_t>(nd)));
  }
  job.space_per_part = space_per_part;
  // The condition estimate, a chain of dependent sums, runs beside the
  // inversion when the inversion is shared anyway; alone, after it.
  std::vector<double> rcond_space(info != nullptr ? detail::rcond_space(nd) : 0);
  job.rcond_space = rcond_space.data();
  if (lut_size != 0) {
    // The rows of the transpose in shares.
    transposition tr{a, kept_eval.get(), nd, parts};
    detail::fanout(parts, transpose_part, &tr);
  }
  job.lut = kept_eval.get();
  job.space = space.get();
  job.cols = cols.data();
  job.start = start.data();
  if (info != nullptr && parts > 1) {
    detail::fanout(parts + 1, inv_part, &job);
    return;
  }
  job.info = nullptr;
  detail::fanout(parts, inv_part, &job);
  if (info != nullptr)
    info->rcond =
        detail::rcond_in(a, info->ipiv, nd, info->eqnorm, info->scale, rcond_space.data(), job.lut);
}

namespace {

struct evalparts {
  const detail::evaljob* job;
  const detail::kernels* k;
  bool solve;
  double* space = nullptr;  // scratch of part p at space + p * space_per_part
  std::size_t space_per_part = 0;
  rows_done after{};
  // The variances of the same points, made by each part after its solutions.
  const detail::varjob* var = nullptr;
  rows_done varied{};
  // The parts take tiles as they go, from least to most at a time, the next
  // free tile at next_tile.
  int parts = 1;
  std::int32_t least = 1, most = 1;
  std::atomic<std::int32_t> next_tile{0};
};

// Targets k0 .. k1-1: their estimates, or their solutions and then their
// variances, each range said made when it is.
void targets_range(const evalparts& e, std::int32_t k0, std::int32_t k1, double* space) {
  if (e.solve)
    e.k->solve(*e.job, k0, k1, space);
  else
    e.k->eval(*e.job, k0, k1, space);
  e.after(k0, k1);
  if (e.var == nullptr) return;
  e.k->var(*e.var, k0, k1, space);
  e.varied(k0, k1);
}

// A part takes the most tiles at a time while many are left, then fewer, so
// that the threads end together even where some run slower (two on one
// core, or kept waiting by the system). Each target's figures are the same
// whichever thread makes them.
void eval_part(void* ctx, int part) {
  evalparts& e = *static_cast<evalparts*>(ctx);
  double* space = e.space + part * e.space_per_part;
  const std::int32_t tile = e.k->eval_tile;
  const std::int32_t tiles = (e.job->m + tile - 1) / tile;
  for (;;) {
    std::int32_t t0 = e.next_tile.load(std::memory_order_relaxed);
    std::int32_t q = 0;
    do {
      if (t0 >= tiles) return;
      q = std::clamp((tiles - t0) / (2 * e.parts), e.least, e.most);
    } while (!e.next_tile.compare_exchange_weak(t0, t0 + q, std::memory_order_relaxed));
    targets_range(e, t0 * tile, std::min(e.job->m, (t0 + q) * tile), space);
  }
}

// The whole tiles of `parts` ranges of m targets, so that every range but the
// last fills its vector lanes.
std::vector<std::int32_t> tile_bounds(std::int32_t m, int tile, int parts) {
  const int tiles = (m + tile - 1) / tile;
  std::vector<std::int32_t> bound = {0};
  for (int p = 1; p < parts; ++p) bound.push_back(std::min(m, tiles * p / parts * tile));
  bound.push_back(m);
  return bound;
}

// Ranges that one call says made at the most: a caller may keep a record of
// each (tolvane-factors keeps 64).
constexpr std::int32_t most_ranges = 48;

// The targets in whole tiles, which the parts take as they go. The reference
// path stays the one-thread loop it always was.
void run_targets(evalparts& e, const char* what) {
  const detail::evaljob& job = *e.job;
  const double work =
      double(job.m) * job.n * (job.nd + (e.var != nullptr ? 0.5 * job.n + 2.0 : 0.0));
  const int want = e.k->isa == path::reference ? 1 : detail::parts_for(work, min_part_work);
  e.space_per_part =
      part_space(std::max(e.k->eval_space(job.nd), e.var != nullptr ? e.k->var_space(job.n) : 0));
  const int parts = take_parts(kept_eval, e.space_per_part, want, true);
  if (parts == 0) throw no_memory(what, e.space_per_part * sizeof(double));
  e.space = kept_eval.get();
  // At most the estimates' chunk at a time (the tiles whose right-hand sides
  // share one pass over the inverse); with a hook to tell of the ranges made,
  // at least as many as keep them few.
  const std::int32_t tiles = (job.m + e.k->eval_tile - 1) / e.k->eval_tile;
  const std::size_t chunk =
      e.k->eval_space(job.nd) / ((static_cast<std::size_t>(job.nd) + 1) * e.k->eval_tile);
  e.parts = parts;
  const bool told = e.after.done != nullptr || e.varied.done != nullptr;
  e.least = told ? (tiles + most_ranges - 1) / most_ranges : 1;
  e.most = std::max<std::int32_t>(e.least, static_cast<std::int32_t>(chunk));
  if (parts == 1) e.least = e.most = tiles;  // one range, as the single loop always was
  detail::fanout(parts, eval_part, &e);
}

}  // namespace

void evalblock(const double* ainv, double x0, double y0, const double* x, const double* y,
               const double* rspstn, const double* xp, const double* yp, double* est,
               std::int32_t m, std::int32_t n, std::int32_t idr) {
  if (order(n, idr) > max_eval_order) utl::error("N too large in EVALKRIGE");
  if (m <= 0) return;
  const int nd = static_cast<int>(order(n, idr));
  const detail::evaljob job{ainv, x0, y0, x, y, rspstn, xp, yp, est, nullptr, n, idr, nd, m};
  evalparts e{&job, &detail::active(), false};
  run_targets(e, "the estimates' scratch");
}

namespace {

// The solutions of weightsblock, and, when g is given, the variances of
// unitvariances after them in the same parts.
void solutions(const double* ainv, double x0, double y0, const double* x, const double* y,
               const double* xp, const double* yp, double* w, std::int32_t m, std::int32_t n,
               std::int32_t idr, const double* g, const double* b, std::ptrdiff_t ldb, double* var,
               rows_done solved, rows_done varied) {
  if (order(n, idr) > max_eval_order) utl::error("N too large in EVALKRIGE");
  if (m <= 0) return;
  const int nd = static_cast<int>(order(n, idr));
  const detail::evaljob job{ainv, x0, y0, x, y, nullptr, xp, yp, nullptr, w, n, idr, nd, m};
  const detail::varjob vj{g, w, b, var, nd, ldb, n, m};
  evalparts e{&job, &detail::active(), true};
  e.after = solved;
  if (g != nullptr) e.var = &vj, e.varied = varied;
  run_targets(e, "the solutions' scratch");
}

}  // namespace

void weightsblock(const double* ainv, double x0, double y0, const double* x, const double* y,
                  const double* xp, const double* yp, double* w, std::int32_t m, std::int32_t n,
                  std::int32_t idr, rows_done after) {
  solutions(ainv, x0, y0, x, y, xp, yp, w, m, n, idr, nullptr, nullptr, 0, nullptr, after, {});
}

void weightsvariances(const double* ainv, double x0, double y0, const double* x, const double* y,
                      const double* xp, const double* yp, double* w, std::int32_t m, std::int32_t n,
                      std::int32_t idr, const double* g, const double* b, std::ptrdiff_t ldb,
                      double* var, rows_done solved, rows_done varied) {
  solutions(ainv, x0, y0, x, y, xp, yp, w, m, n, idr, g, b, ldb, var, solved, varied);
}

namespace {

struct applyparts {
  const detail::applyjob* job;
  const detail::kernels* k;
  std::vector<std::int32_t> bound;
};

void apply_part(void* ctx, int part) {
  const applyparts& a = *static_cast<const applyparts*>(ctx);
  a.k->apply(*a.job, a.bound[part], a.bound[part + 1]);
}

}  // namespace

void cellsums(const double* dual, const double* const w[4], double x0, double y0, const double* x,
              const double* y, const double* xp, const double* yp, double* est, double* gw,
              std::int32_t m, std::int32_t n, std::int32_t idr) {
  if (order(n, idr) > max_eval_order) utl::error("N too large in EVALKRIGE");
  if (m <= 0) return;
  const detail::celljob job{
      dual, w, x0, y0, x, y, xp, yp, est, gw, n, idr, static_cast<std::int32_t>(order(n, idr)), m};
  detail::active().cells(job);
}

void applyweights(const double* w, std::ptrdiff_t ldw, const double* z, std::int32_t k, double* est,
                  std::int32_t m, std::int32_t n) {
  if (m <= 0 || k <= 0) return;
  const detail::applyjob job{w, z, est, ldw, m, n, k};
  applyparts a{&job, &detail::active(), {}};
  // Shares of whole tiles of targets, fixed before the work starts.
  const int parts =
      a.k->isa == path::reference ? 1 : detail::parts_for(double(m) * n * k, min_part_work);
  a.bound = tile_bounds(m, a.k->apply_tile, parts);
  detail::fanout(parts, apply_part, &a);
}

namespace {

struct varparts {
  const detail::varjob* job;
  const detail::kernels* k;
  std::vector<std::int32_t> bound;
  double* space;  // scratch of part p at space + p * space_per_part
  std::size_t space_per_part;
  rows_done after;
};

void var_part(void* ctx, int part) {
  const varparts& v = *static_cast<const varparts*>(ctx);
  v.k->var(*v.job, v.bound[part], v.bound[part + 1], v.space + part * v.space_per_part);
  if (v.bound[part + 1] > v.bound[part]) v.after(v.bound[part], v.bound[part + 1]);
}

}  // namespace

void unitvariances(const double* g, const double* w, std::ptrdiff_t ldw, const double* b,
                   std::ptrdiff_t ldb, double* var, std::int32_t m, std::int32_t n,
                   rows_done after) {
  if (m <= 0) return;
  const detail::varjob job{g, w, b, var, ldw, ldb, n, m};
  varparts v{&job, &detail::active(), {}, nullptr, 0, after};
  // Shares of whole tiles of points, fixed before the work starts, each worth
  // its n^2 / 2 a point.
  const int want = v.k->isa == path::reference
                       ? 1
                       : detail::parts_for(double(m) * n * (0.5 * n + 2.0), min_part_work);
  v.space_per_part = part_space(v.k->var_space(n));
  const int parts = take_parts(kept_eval, v.space_per_part, want, true);
  if (parts == 0) throw no_memory("the variances' scratch", v.space_per_part * sizeof(double));
  v.space = kept_eval.get();
  v.bound = tile_bounds(m, v.k->var_tile, parts);
  detail::fanout(parts, var_part, &v);
}

}  // namespace krige
