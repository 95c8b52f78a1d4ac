// Statement sites of tolvane-factors and tolvane-apply beyond those of the
// run library: fixed labels that the runtime I/O error report prints. Never
// renumber one; a new statement gets a number that no site here uses.
#pragma once

#include "tolvane/textio/textio.hpp"

namespace factors::sites {

using textio::site;

inline constexpr site set_line{"tolvane-apply", 10};      // console: one set's range and zeros
inline constexpr site table_number{"tolvane-apply", 11};  // a response read from its text
inline constexpr site sets_prefix{"tolvane-apply", 12};   // the first columns of a row of sets.csv

}  // namespace factors::sites
