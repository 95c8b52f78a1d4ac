// Kernels built for AVX-512F, without fused multiply-add. Everything here has internal linkage, so
// no code built for this instruction set is shared with another file.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "krige/internal/kern.hpp"

namespace krige::detail {
namespace {

#include "krige/kern/simd.hpp"

inline constexpr int panel = 12;        // stations whose weights stay in registers
inline constexpr int rows = 1;          // vectors of targets per block
inline constexpr int chunk_blocks = 8;  // blocks that share one panel's columns

#include "krige/kern/eval_impl.hpp"

inline constexpr int lu_rows = 2;         // vectors of rows per block of the LU's panel update
inline constexpr int lu_panel = 8;        // columns of L's panel
inline constexpr int lu_block_cols = 32;  // columns whose panels share each block of rows of L
inline constexpr int inv_vecs = 4;        // vectors of columns solved together

#include "krige/kern/inv_impl.hpp"
#include "krige/kern/lu_impl.hpp"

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

}  // namespace

const kernels avx512_table = {path::avx512, lu, inv, inv_space, eval, eval_space, tile, solve};

}  // namespace krige::detail
