// Statement sites of the program tolvane, in the run library that it and the
// other programs share: the position numbers that the runtime I/O error
// report prints ("At line 104 of file tolvane"). Users and
// tests match them, so they are fixed labels, not line numbers: never renumber
// one, and give a new statement a number that no site here uses.
#pragma once

#include "tolvane/textio/textio.hpp"

namespace run::sites {

using textio::site;

inline constexpr site argc_line{"tolvane", 45};       // console line of the argument count
inline constexpr site arg_line{"tolvane", 51};        // console line of one argument
inline constexpr site open_file{"tolvane", 52};       // opening of channel 10 + i
inline constexpr site station_header{"tolvane", 63};  // header read, station file
inline constexpr site station_header_as_record{"tolvane", 64};  // the header read as a record
inline constexpr site station_read{"tolvane", 65};              // station record read
inline constexpr site station_close{"tolvane", 78};             // closing of the station file
inline constexpr site station_count{"tolvane", 80};             // console: number of stations
inline constexpr site response_range{"tolvane", 81};            // console: response range
inline constexpr site zero_count{"tolvane", 82};                // console: count of zero responses
inline constexpr site system_order{"tolvane", 86};              // console: nstn, idr, nd
inline constexpr site target_header{"tolvane", 101};            // header read, target file
inline constexpr site header_echo{"tolvane", 102};              // console: the target header
inline constexpr site target_header_as_record{"tolvane", 103};  // the header read as a record
inline constexpr site output_header{"tolvane", 104};            // header line of the output file
inline constexpr site target_read{"tolvane", 106};              // target record read
inline constexpr site kriged_row{"tolvane", 115};               // a kriged row of the output file
inline constexpr site copied_row{"tolvane", 118};               // a copied row of the output file
inline constexpr site target_close{"tolvane", 122};             // closing of the target file
inline constexpr site output_close{"tolvane", 123};             // closing of the output file

}  // namespace run::sites
