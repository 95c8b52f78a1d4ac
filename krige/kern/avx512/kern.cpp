// Kernels built for AVX-512F, without fused multiply-add. Everything here has internal linkage, so
// no code built for this instruction set is shared with another file.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "krige/internal/kern.hpp"

namespace krige::detail {
namespace {

#include "krige/kern/simd.hpp"

inline constexpr int lu_rows = 2;         // vectors of rows per block of the LU's panel update
inline constexpr int lu_panel = 8;        // columns of L's panel
inline constexpr int lu_block_cols = 32;  // columns whose panels share each block of rows of L
inline constexpr int inv_vecs = 4;        // vectors of columns solved together
inline constexpr int inv_rows = 4;        // rows of the forward sums that share each pass
inline constexpr int apply_targets = 6;   // targets whose estimates stay in registers
inline constexpr int apply_vecs = 2;      // vectors of sets per tile
inline constexpr int var_cols = 8;        // rows of g whose sums stay in registers
inline constexpr int var_vecs = 3;        // vectors of points per tile
inline constexpr int var_tiles = 2;       // tiles that share each block of rows of g

// The Intel Xeon (2 MiB of L2 a core) the kernels were first measured on:
// eight blocks of right-hand sides share each panel's columns.
namespace xeon {

inline constexpr int panel = 12;        // stations whose weights stay in registers
inline constexpr int rows = 2;          // vectors of targets per block
inline constexpr int chunk_blocks = 8;  // blocks that share one panel's columns

#include "krige/kern/entries_impl.hpp"

}  // namespace xeon

// AMD Zen 5 (1 MiB of L2 a core): four blocks a chunk keep the chunk's
// right-hand sides (96 KB a block at 753 rows) in L2 beside the columns.
namespace zen5 {

inline constexpr int panel = 12;
inline constexpr int rows = 2;
inline constexpr int chunk_blocks = 4;

#include "krige/kern/entries_impl.hpp"

}  // namespace zen5

constexpr long mib = 1024 * 1024;

const tuning avx512_list[] = {
    {"xeon", cpu_kind::maker::intel, 6, 6, 2 * mib, xeon::table_for(path::avx512)},
    {"zen5", cpu_kind::maker::amd, 0x1a, 0x1a, 1 * mib, zen5::table_for(path::avx512)},
};

}  // namespace

const tunings avx512_tunings = {avx512_list, sizeof avx512_list / sizeof avx512_list[0]};

}  // namespace krige::detail
