// Utility library: error stops, text helpers, token readers and the readers and
// writers of the model's tabular files.
//
// Texts are fixed-length and blank-padded: read-only texts are passed as
// string views, written ones as spans of characters. Arrays are pointers to
// their first element with the counts of the design. Grids of nrow rows of
// ncol values hold the value of column j, row i (both from 1) at offset
// (i-1)*ncol + (j-1). The file routines use channel 8 and close it before
// they return; a fault ends the run through an error stop, or through the
// runtime I/O error report where a statement captures no status.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace utl {

// Error stops: one free-format console line, then the end of the run with exit status 1.
[[noreturn]] void error(std::string_view msg);
[[noreturn]] void error2(std::string_view msg, std::string_view name);
[[noreturn]] void errorint(std::string_view msg, std::int32_t ival);
[[noreturn]] void errordbl(std::string_view msg, double dval);

// Trimmed length of a text, at least 1 (a blank is code 32 only).
[[nodiscard]] std::int32_t length(std::string_view text);

// Trimmed length of a text, 0 when it is all blank or empty.
[[nodiscard]] std::int32_t length0(std::string_view text);

// Turns the ASCII letters a-z into A-Z in place; every other byte is kept.
void uppercase(std::span<char> text);

// Turns every byte below 32 or above 126 into a blank, in place. Returns 1
// for a comment line ('#' in column 1), -1 for a blank line, 0 otherwise.
[[nodiscard]] std::int32_t linefix(std::span<char> line);

// Moves pos (from 1) past blanks; true when nothing but blanks was left.
[[nodiscard]] bool eol(std::string_view line, std::int32_t& pos);

// Token readers. Each takes the next blank-delimited token of line from
// position start (from 1) on and leaves next where the following scan should
// begin; start is read before next is written, so one variable may be both.
// istat: -1 no token, 0 success, else the status code of the conversion.
//
// charin: the token cut or blank-padded to 256 characters; a token may be
// quoted with double quotes to hold blanks (an unclosed quote is no token).
[[nodiscard]] std::array<char, 256> charin(std::string_view line, std::int32_t start,
                                           std::int32_t& next, std::int32_t& istat);
// realin, intin: the token converted by a general real or integer field of
// 32 characters; 0 when there is no token or the conversion fails.
[[nodiscard]] double realin(std::string_view line, std::int32_t start, std::int32_t& next,
                            std::int32_t& istat);
[[nodiscard]] std::int32_t intin(std::string_view line, std::int32_t start, std::int32_t& next,
                                 std::int32_t& istat);

// Checks a header line: a time label, then the ndata labels expected (upper
// case, blank-padded to 32), compared in upper case over 32 characters.
// fname names the file in the messages.
void checkhdr(std::string_view fname, std::string_view hdr, const std::array<char, 32>* labels,
              std::int32_t ndata);

// Reads a year table: values holds nyears = year2-year1+1 (0 when negative)
// by ndata doubles, year y of column i at offset (i-1)*nyears + (y-year1);
// years of the span without a line stay 0.0.
void readyears(std::string_view fname, double* values, const std::array<char, 32>* labels,
               std::int32_t ndata, std::int32_t year1, std::int32_t year2);

// Reads a zone flag grid of ncol x nrow flags. fname "*" makes one zone "*"
// covering every cell. maxzone > 0: line 1 names the zones, and entry k of
// znames (characters (k-1)*namelen ... k*namelen-1) receives the k-th name,
// cut or blank-padded to namelen; znames holds maxzone entries (at least one
// for "*"). maxzone <= 0: a plain grid of two-column cells, nzone untouched.
void readflags(std::string_view fname, std::int32_t* flags, std::int32_t nrow, std::int32_t ncol,
               std::span<char> znames, std::int32_t namelen, std::int32_t& nzone,
               std::int32_t maxzone);

// Reads a grid of ncol x nrow doubles by free-format rows after nskip header lines.
void readreal(std::string_view fname, double* values, std::int32_t nrow, std::int32_t ncol,
              std::int32_t nskip);

// Writes scale times the ncol x nrow grid to dir/steady.suffix (year <= 0),
// dir/yyyy.suffix (month <= 0) or dir/yyyy.mm.suffix, as text rows (binary 0)
// or one binary record; nothing is written when scale or every product is 0.
void storemonth(const double* values, double scale, std::int32_t nrow, std::int32_t ncol,
                std::int32_t year, std::int32_t month, std::string_view dir,
                std::string_view suffix, std::int32_t binary);

// Fits straight lines (order 1) or quadratic pieces with continuous slope
// through nk knots (2 ... 1024, xk increasing) and evaluates the curve at the
// ne points of xe into ye.
void spline(const double* xk, const double* yk, std::int32_t nk, const double* xe, double* ye,
            std::int32_t ne, std::int32_t order);

// Looks xv up in the nt increasing keys xt by bisection and interpolates yt linearly.
[[nodiscard]] double binfind(double xv, const double* xt, const double* yt, std::int32_t nt);

}  // namespace utl
