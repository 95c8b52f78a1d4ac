// Statement sites of the kriging engine: the position numbers that the runtime
// I/O error report prints ("At line 75 of file krige"). Users and tests match
// them, so they are fixed labels, not line numbers: never renumber one, and
// give a new statement a number that no site here uses.
#pragma once

#include "tolvane/textio/textio.hpp"

namespace krige::sites {

// The repeated-point console line of krigmat.
inline constexpr textio::site repeated_point{"krige", 75};

}  // namespace krige::sites
