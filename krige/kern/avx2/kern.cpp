// Kernels built for AVX2, without fused multiply-add. Everything here has internal linkage, so no
// code built for this instruction set is shared with another file.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "krige/internal/kern.hpp"

namespace krige::detail {
namespace {

#include "krige/kern/simd.hpp"

inline constexpr int panel = 6;         // stations whose weights stay in registers
inline constexpr int rows = 2;          // vectors of targets per block
inline constexpr int chunk_blocks = 8;  // blocks that share one panel's columns

inline constexpr int lu_rows = 2;         // vectors of rows per block of the LU's panel update
inline constexpr int lu_panel = 4;        // columns of L's panel
inline constexpr int lu_block_cols = 32;  // columns whose panels share each block of rows of L
inline constexpr int inv_vecs = 8;        // vectors of columns solved together
inline constexpr int inv_rows = 2;        // rows of the forward sums that share each pass
inline constexpr int apply_targets = 6;   // targets whose estimates stay in registers
inline constexpr int apply_vecs = 2;      // vectors of sets per tile
inline constexpr int var_cols = 6;        // rows of g whose sums stay in registers
inline constexpr int var_vecs = 2;        // vectors of points per tile
inline constexpr int var_tiles = 8;       // tiles that share each block of rows of g

#include "krige/kern/entries_impl.hpp"

// One tuning: no other blocking measured faster on the CPUs at hand.
const tuning avx2_list[] = {
    {"general", cpu_kind::maker::other, 0, 0, 0, table_for(path::avx2)},
};

}  // namespace

const tunings avx2_tunings = {avx2_list, sizeof avx2_list / sizeof avx2_list[0]};

}  // namespace krige::detail
