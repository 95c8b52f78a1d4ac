// Statement sites of tolvane-report's own file statements, named by the
// runtime I/O error report. The reader unit's statements keep tolvane's.
#pragma once

#include "tolvane/textio/textio.hpp"

namespace report::sites {

using textio::site;

inline constexpr site open_file{"tolvane-report", 20};      // opening of an input file
inline constexpr site target_header{"tolvane-report", 30};  // header read, target file
inline constexpr site target_close{"tolvane-report", 31};   // closing of the target file
inline constexpr site scan_open{"tolvane-report", 40};      // opening for a check's second reading
inline constexpr site scan_line{"tolvane-report", 41};      // a whole line of that reading
inline constexpr site scan_read{"tolvane-report", 42};      // a record of that reading
inline constexpr site scan_close{"tolvane-report", 43};     // its closing

}  // namespace report::sites
