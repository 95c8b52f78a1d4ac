// The report folder and its files: each file is written whole under a
// temporary name in the folder and then renamed into place, so that an
// interrupted run leaves either the old file or the new one, never a part.
#pragma once

#include <string>
#include <string_view>

#include "report/crossval.hpp"
#include "report/data.hpp"
#include "tolvane/run/run.hpp"

namespace report {

// Creates the folder (and its parents) when missing; a failure ends the run
// with exit status 2 and a line on standard error.
void make_folder(const std::string& dir);

// Writes bytes as dir/name; a failure ends the run as make_folder's does and
// leaves no temporary file behind.
void write_file(const std::string& dir, std::string_view name, std::string_view bytes);

// The tables, with a header line, fields right-aligned in fixed widths and
// lines ended by CR LF.
std::string crossval_csv(const run::stations& s, const loo* r, double slope);
// A copied row (istn not 0) shows the station's coordinates and label, as
// tolvane's row does.
std::string targets_csv(const targets& t, const run::stations& s);

}  // namespace report
