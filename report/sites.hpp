// Statement sites of tolvane-report's own file statements, named by the
// runtime I/O error report. The reader unit's statements keep tolvane's.
#pragma once

#include "tolvane/textio/textio.hpp"

namespace report::sites {

using textio::site;

inline constexpr site open_file{"tolvane-report", 20};      // opening of an input file
inline constexpr site target_header{"tolvane-report", 30};  // header read, target file
inline constexpr site target_close{"tolvane-report", 31};   // closing of the target file
// 40 ... 43 named the statements of a second reading of the inputs, which is gone.
inline constexpr site table_field{"tolvane-report", 50};  // a number of a table, into its field

}  // namespace report::sites
