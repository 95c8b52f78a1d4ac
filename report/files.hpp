// The report folder and its files. The files are made whole in memory, each
// written under a fresh temporary name in the folder, and renamed into place
// only when all of them are on disk: an interrupted or failing run leaves the
// folder as the run before left it, never files of two runs.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/crossval.hpp"
#include "report/data.hpp"
#include "tolvane/run/run.hpp"

namespace report {

// Creates the folder (and its parents) when missing; a failure ends the run
// with exit status 2 and a line on standard error.
void make_folder(const std::string& dir);

// The names of the folder's files.
inline constexpr std::string_view output_names[] = {"crossval.csv", "targets.csv",   "checks.txt",
                                                    "map.svg",      "variogram.svg", "crossval.svg",
                                                    "stderr.svg",   "index.html"};
// Each file's place among them.
enum output_file : std::size_t {
  crossval_csv_file,
  targets_csv_file,
  checks_txt_file,
  map_svg_file,
  variogram_svg_file,
  crossval_svg_file,
  stderr_svg_file,
  index_html_file
};

// Drops from the page cache what the system holds of the folder's present
// files, which the run replaces: freeing them when the new files take their
// names then has less to do, at the end of the run. Files only, no link
// followed; nothing else changes, and a failure changes nothing.
void uncache_outputs(const std::string& dir);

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

// The folder's files, each written under a temporary name as soon as it is
// made, from whichever thread made it, and all renamed into place by commit.
// A writer destroyed before it commits (a run ended by an exception) removes
// its temporary files; so a run writes nothing before its last error stop
// that ends the process outright.
class folder_writer {
 public:
  // Files k = 0 .. names.size()-1, renamed in that order.
  folder_writer(std::string dir, std::span<const std::string_view> names);
  ~folder_writer();
  folder_writer(const folder_writer&) = delete;
  folder_writer& operator=(const folder_writer&) = delete;

  // File k from its pieces, one after the other; once for each k, from any
  // thread (each file is one thread's alone). A failure is kept for commit
  // to report. Commit and destruction come after every write has returned.
  void write(std::size_t k, std::span<const std::string_view> pieces);
  // On the calling thread, once every file is written: each on disk, then
  // all renamed. A failure, of any write before or of the renames, ends the
  // run as make_folder's does, naming the first file in order that failed,
  // with no temporary file left and, but for a failed rename, nothing renamed.
  void commit();

 private:
  // Closes and removes whatever temporary file is not in place.
  void remove_temporaries();
  struct file {
    int fd = -1;
    std::string temp;  // its temporary name, till it is renamed
    int err = 0;
    bool written = false;
  };
  [[noreturn]] void give_up(std::size_t k, int err);
  std::string dir_;
  std::vector<std::string_view> names_;
  std::vector<file> files_;
};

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
