// Utility library: error stops, text helpers, token readers and the readers and
// writers of the model's tabular files.
//
// Texts are fixed-length and blank-padded: read-only texts are passed as
// string views, written ones as spans of characters. Arrays are pointers to
// their first element with the counts of the design.
#pragma once

#include <cstdint>
#include <string_view>

namespace utl {

// Error stops: one free-format console line, then the end of the run with exit status 1.
[[noreturn]] void error(std::string_view msg);
[[noreturn]] void error2(std::string_view msg, std::string_view name);
[[noreturn]] void errorint(std::string_view msg, std::int32_t ival);
[[noreturn]] void errordbl(std::string_view msg, double dval);

// Trimmed length of a text, at least 1 (a blank is code 32 only).
[[nodiscard]] std::int32_t length(std::string_view text);

}  // namespace utl
