// Statement sites of the utility library: the position numbers that the
// runtime I/O error report prints ("At line 295 of file utl"). Users and tests
// match them, so they are fixed labels, not line numbers: never renumber one,
// and give a new statement a number that no site here uses.
#pragma once

#include "tolvane/textio/textio.hpp"

namespace utl::sites {

using textio::site;

// Console lines of the error stops.
inline constexpr site error_line{"utl", 139};
inline constexpr site error2_line{"utl", 148};
inline constexpr site errorint_line{"utl", 157};
inline constexpr site errordbl_line{"utl", 167};

// Conversion reads of the token readers.
inline constexpr site intin_read{"utl", 83};
inline constexpr site realin_read{"utl", 105};

// Zone flag reader, with zones.
inline constexpr site zones_open{"utl", 201};
inline constexpr site zones_header{"utl", 205};
inline constexpr site zones_row{"utl", 222};
inline constexpr site zones_close{"utl", 225};

// Zone flag reader, plain flags.
inline constexpr site flags_open{"utl", 236};
inline constexpr site flags_row{"utl", 239};
inline constexpr site flags_close{"utl", 242};

// Real array reader.
inline constexpr site real_open{"utl", 253};
inline constexpr site real_header{"utl", 257};
inline constexpr site real_row{"utl", 262};
inline constexpr site real_close{"utl", 265};

// Year table reader.
inline constexpr site years_open{"utl", 292};
inline constexpr site years_first{"utl", 295};
inline constexpr site years_next{"utl", 299};
inline constexpr site years_close{"utl", 309};

// Monthly result writer: the file name, then the binary or the text file.
inline constexpr site name_steady{"utl", 341};
inline constexpr site name_year{"utl", 343};
inline constexpr site name_month{"utl", 345};
inline constexpr site binary_open{"utl", 348};
inline constexpr site binary_write{"utl", 350};
inline constexpr site binary_close{"utl", 352};
inline constexpr site text_open{"utl", 354};
inline constexpr site text_row{"utl", 357};
inline constexpr site text_close{"utl", 360};

}  // namespace utl::sites
