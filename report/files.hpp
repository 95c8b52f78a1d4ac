// The report folder and its files. The files are made whole in memory, each
// written under a fresh temporary name in the folder, and renamed into place
// only when all of them are on disk: an interrupted or failing run leaves the
// folder as the run before left it, never files of two runs.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "report/crossval.hpp"
#include "report/data.hpp"
#include "tolvane/run/run.hpp"

namespace report {

// Creates the folder (and its parents) when missing; a failure ends the run
// with exit status 2 and a line on standard error.
void make_folder(const std::string& dir);

// One file of the folder: its name and its bytes.
struct folder_file {
  std::string_view name;
  std::string bytes;
};

// The names of the folder's files.
inline constexpr std::string_view output_names[] = {"crossval.csv", "targets.csv",   "checks.txt",
                                                    "map.svg",      "variogram.svg", "crossval.svg",
                                                    "stderr.svg",   "index.html"};

// Ends the run with exit status 1 and a reason when an input file of in is
// one of the outputs dir/name (the same device and inode), which the report
// would replace. Nothing is written.
void refuse_outputs_as_inputs(const run::input& in, const std::string& dir);

// Creates a temporary file beside dir/name that nobody else made: a name with
// an unguessable suffix, opened with O_CREAT | O_EXCL | O_NOFOLLOW, a new
// suffix when one is taken. Returns the descriptor and sets path, or -1 with
// errno set. suffix gives the suffixes to try (a test chooses them); by
// default they are random.
int open_temp(const std::string& dir, std::string_view name, std::string& path,
              const std::function<std::string()>& suffix = {});

// Writes every file under a temporary name, then renames them all. A
// failure ends the run as make_folder's does, with no temporary file left
// and nothing renamed.
void write_files(const std::string& dir, std::span<const folder_file> files);

// The tables, with a header line, fields right-aligned in fixed widths and
// lines ended by CR LF. Numbers are written by the edited writer that
// tolvane's rows use, so an estimate reads as in tolvane's file, bit for bit;
// a value that does not fit its field is written as asterisks and noted in
// nt, as tolvane notes its rows. A zero shows no minus sign, but in the
// responses and estimates, which read as tolvane writes them.
std::string crossval_csv(const run::stations& s, const loo* r, double slope, run::notes& nt);
// A copied row (istn not 0) shows the station's coordinates and label, as
// tolvane's row does. A kriged row's std_error is empty when it is NaN (the
// slope could not be calibrated).
std::string targets_csv(const targets& t, const run::stations& s, run::notes& nt);

// A label as a CSV field of the given width: right-aligned; quoted as a whole
// (padding inside the quotes, quotes doubled) when it holds a comma, a
// quote, a blank, a carriage return or a line feed.
std::string csv_label(std::string_view text, std::size_t width);

}  // namespace report
