// Piece length of binary records, adjustable so that tests can split small
// records the way a record of more than 2 GiB is split.
#pragma once

#include <cstddef>

namespace textio::detail {

// Longest run of data bytes between one pair of record markers.
inline constexpr std::size_t binary_piece_max = 2147483639;

// Sets the piece length used by write_binary (binary_piece_max restores it).
void set_binary_piece_limit(std::size_t bytes);

}  // namespace textio::detail
