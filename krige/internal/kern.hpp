// The engine's kernel table: one entry per instruction set, each giving the
// same bits as the reference loops. The table is chosen once, from the CPU's
// features, and a test program may choose another through krige::use_path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "krige/internal/pool.hpp"
#include "tolvane/krige/krige.hpp"

namespace krige::detail {

// One estimate job: m target points against the inverse of an nd x nd system.
struct evaljob {
  const double* ainv;  // inverse, column by column, leading dimension nd
  double x0, y0;       // drift origin
  const double* x;     // n station coordinates and responses
  const double* y;
  const double* rsp;
  const double* xp;  // m target points
  const double* yp;
  double* est;  // m estimates, written (eval)
  double* w;    // m solutions of nd entries, target by target, written (solve)
  std::int32_t n, idr, nd, m;
};

// One apply job: the estimates of m targets for k response sets from their
// weights. est[t*k + s] is the sum over stations j = 0 .. n-1, ascending, of
// z[j*k + s] * w[t*ldw + j], from 0.
struct applyjob {
  const double* w;  // m rows of weights, target by target, ldw apart
  const double* z;  // n rows of k responses, station by station
  double* est;      // m rows of k estimates, written
  std::ptrdiff_t ldw;
  std::int32_t m, n, k;
};

// One variance job: the kriging variances of m points for a unit slope from
// their station weights. For point k, with w = w + k*ldw and b = b + k*ldb:
// s_i is the sum over j = 0 .. i-1, ascending, of g[i*n + j] * w_j from 0;
// wg and ws are the sums over i = 0 .. n-1, ascending, of w_i * b_i and of
// w_i * s_i from 0; var[k] = 2 * (wg - ws).
struct varjob {
  const double* g;  // the stations' variogram matrix, n x n (its lower triangle read)
  const double* w;  // m rows of weights, point by point, ldw apart
  const double* b;  // m rows of variograms to the stations, ldb apart
  double* var;      // m variances, written
  std::ptrdiff_t ldw, ldb;
  std::int32_t n, m;
};

// One cell job: the sums of m points against a dual vector and four
// solutions. For point k, with b its right-hand side as krigrhs forms it:
// est[k] = dot(dual, b) over the nd entries and gw[4k + u] = dot(b, w[u])
// over the first n, where dot sums the even entries and the odd ones as two
// chains from 0 and then adds the odd chain to the even.
struct celljob {
  const double* dual;      // nd entries
  const double* const* w;  // four solutions, their first n entries read
  double x0, y0;
  const double* x;  // n stations
  const double* y;
  const double* xp;  // m points
  const double* yp;
  double* est;  // m, written
  double* gw;   // 4m, written
  std::int32_t n, idr, nd, m;
};

struct kernels {
  path isa;

  // ludcmp's contract and its bits: the same factors, pivots, scales and
  // result, on any number of the engine's threads.
  bool (*lu)(double* a, std::int32_t n, std::int32_t* ipiv, double* rowscale);

  // Columns cols[0 .. ncols) of the inverse from the factors of lu: column q
  // gets exactly what lubksb leaves for the unit vector e(q). lu holds the
  // factors column by column, lut the same factors row by row
  // (lut[(i-1)*n + j-1] = a(i, j)). start[k] is the row at which the forward
  // sums of column cols[k] begin (the position of the permuted unit vector's
  // one); cols is sorted by start, so neighbours begin close together.
  // Disjoint column sets may be solved at the same time.
  // space: inv_space(n) doubles of scratch, 64-byte aligned, for this call alone.
  void (*inv)(const double* lu, const double* lut, std::int32_t n, const std::int32_t* ipiv,
              const std::int32_t* cols, const std::int32_t* start, std::int32_t ncols, double* ainv,
              double* space);
  std::size_t (*inv_space)(std::int32_t n);

  // Estimates of targets k0 .. k1-1 of the job (0-based), each bit-identical
  // to evalkrige for that point. Disjoint ranges may run at the same time.
  // space: eval_space(nd) doubles of scratch, 64-byte aligned, for this call alone;
  // for the vector kernels, the right-hand sides and estimates (nd + 1 doubles
  // a target) of the tiles that share one pass over the inverse.
  void (*eval)(const evaljob& job, std::int32_t k0, std::int32_t k1, double* space);
  std::size_t (*eval_space)(std::int32_t nd);
  std::int32_t eval_tile;  // targets the kernels take at a time

  // The solutions of targets k0 .. k1-1 into job.w: entry j of target k is
  // exactly what krigweights gives. Space as for eval.
  void (*solve)(const evaljob& job, std::int32_t k0, std::int32_t k1, double* space);

  // The estimates of targets t0 .. t1-1 of the job, each sum in station order
  // (lanes run over the sets). Disjoint ranges may run at the same time.
  void (*apply)(const applyjob& job, std::int32_t t0, std::int32_t t1);
  std::int32_t apply_tile;  // targets the kernel takes at a time

  // The variances of points k0 .. k1-1 of the job, each in the order of
  // varjob (lanes run over the points). Disjoint ranges may run at the same
  // time. space: var_space(n) doubles of scratch, 64-byte aligned, for this
  // call alone.
  void (*var)(const varjob& job, std::int32_t k0, std::int32_t k1, double* space);
  std::size_t (*var_space)(std::int32_t n);
  std::int32_t var_tile;  // points the kernel takes at a time

  // The sums of the job's cells, each in the order of celljob (lanes run
  // over the points), on the calling thread.
  void (*cells)(const celljob& job);
};

// The tables of each path. A kernel file is built for one instruction set and
// defines its table only; whether the CPU runs it is asked elsewhere, in code
// built for every CPU. Kernel files include no standard header that
// instantiates templates, so that no inline code built for one instruction set
// can stand in for another file's.
extern const kernels ref_table;

// The table in use.
const kernels& active();

// What start-up chooses by: the CPU's vendor, family and model from CPUID
// (the family with its extended bits added, the model with its extended
// bits), and its per-core data caches in bytes (0 when CPUID does not say).
struct cpu_kind {
  enum class maker { other, intel, amd } vendor = maker::other;
  int family = 0, model = 0;
  long l1d = 0, l2 = 0;
};
cpu_kind this_cpu();

// A path's tables come in tunings: the same kernels, giving the same bits,
// built with the blocking constants (panel widths, rows, blocks per chunk) of
// one kind of CPU: the maker and the families it was measured on, and the
// per-core L2 its blocks were sized for.
struct tuning {
  const char* name;
  cpu_kind::maker vendor;
  int family_from, family_to;
  long l2;
  kernels table;
};
struct tunings {
  const tuning* list;
  int count;
};
extern const tunings portable_tunings;
extern const tunings avx2_tunings;
extern const tunings avx512_tunings;

// The index in t of the tuning for a CPU of that kind: the first made for its
// maker and family; else the one made for the largest L2 that the CPU's holds;
// else the first.
int tuning_for(const cpu_kind& cpu, const tunings& t);

// Test and benchmark seam: the tunings of path p (none when the CPU cannot
// run it), and the engine on tuning i of p, as use_path does with the one
// start-up chose. False, with nothing changed, when p or i is not there.
tunings tunings_of(path p);
bool use_tuning(path p, int i);
// The name of the tuning in use ("reference" on the reference path).
const char* tuning_name();

}  // namespace krige::detail
