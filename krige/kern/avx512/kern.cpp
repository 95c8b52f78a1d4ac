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

inline constexpr int lu_rows = 2;         // vectors of rows per block of the LU's panel update
inline constexpr int lu_panel = 8;        // columns of L's panel
inline constexpr int lu_block_cols = 32;  // columns whose panels share each block of rows of L
inline constexpr int inv_vecs = 4;        // vectors of columns solved together
inline constexpr int apply_targets = 6;   // targets whose estimates stay in registers
inline constexpr int apply_vecs = 2;      // vectors of sets per tile
inline constexpr int var_cols = 8;        // rows of g whose sums stay in registers
inline constexpr int var_vecs = 3;        // vectors of points per tile
inline constexpr int var_tiles = 2;       // tiles that share each block of rows of g

#include "krige/kern/entries_impl.hpp"

}  // namespace

const kernels avx512_table = table_for(path::avx512);

}  // namespace krige::detail
