// The kernel table of one instruction set: the kernels of apply_impl.hpp,
// cells_impl.hpp, eval_impl.hpp, inv_impl.hpp, lu_impl.hpp and var_impl.hpp
// behind the entries of krige/internal/kern.hpp. Included by a kernel file
// inside its own namespace, after simd.hpp and the file's tuning constants.

#include "krige/kern/apply_impl.hpp"
#include "krige/kern/cells_impl.hpp"
#include "krige/kern/eval_impl.hpp"
#include "krige/kern/inv_impl.hpp"
#include "krige/kern/lu_impl.hpp"
#include "krige/kern/var_impl.hpp"

std::size_t eval_space(std::int32_t nd) {
  return static_cast<std::size_t>(chunk_blocks) * (static_cast<std::size_t>(nd) * tile + tile);
}

void eval(const evaljob& job, std::int32_t k0, std::int32_t k1, double* space) {
  eval_range(job, k0, k1, space, space + static_cast<std::size_t>(chunk_blocks) * job.nd * tile);
}

void solve(const evaljob& job, std::int32_t k0, std::int32_t k1, double* space) {
  solution_range(job, k0, k1, space);
}

bool lu(double* a, std::int32_t n, std::int32_t* ipiv, double* rowscale) {
  return lu_factor(a, n, ipiv, rowscale);
}

void inv(const double* lu, const double* lut, std::int32_t n, const std::int32_t*,
         const std::int32_t* cols, const std::int32_t* start, std::int32_t ncols, double* ainv,
         double* space) {
  inv_columns(lu, lut, n, cols, start, ncols, ainv, space);
}

std::size_t inv_space(std::int32_t n) {
  return static_cast<std::size_t>(n) * inv_lanes;
}

void apply(const applyjob& job, std::int32_t t0, std::int32_t t1) {
  apply_range(job, t0, t1);
}

void var(const varjob& job, std::int32_t k0, std::int32_t k1, double* space) {
  var_range(job, k0, k1, space);
}

constexpr kernels table_for(path p) {
  return {p,     lu,    inv,           inv_space, eval,      eval_space, tile,
          solve, apply, apply_targets, var,       var_space, var_lanes,  cell_sums};
}
