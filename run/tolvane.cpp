// tolvane: spreads response values known at PLSS section centroids onto a list
// of target points by universal kriging, and writes them as a fixed-column
// comma-separated table.
//
//   tolvane <grid file> <rsp file> <kriged rsp file>
//   tolvane --help | --version
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "run/internal/sites.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"

namespace run {
namespace {

constexpr std::string_view help =
    "Usage: tolvane  <grid file> <rsp file> <kriged rsp file>\n"
    "\n"
    "Kriges the target points of <rsp file> from the stations of <grid file> and\n"
    "writes one row per target point into <kriged rsp file> (created when missing).\n"
    "Both inputs are text files: a header line, then one record per line, items\n"
    "separated by commas or blanks:\n"
    "  <grid file>        x_ft, y_ft, response, TRS label\n"
    "  <rsp file>         x_ft, y_ft, istn (0: krige the point; k: copy station k),\n"
    "                     label\n"
    "  <kriged rsp file>  rec, x_ft, y_ft, response_afy, TRS, kriged, istn\n"
    "Files made in a spreadsheet: save them as CSV (UTF-8) and keep the header row;\n"
    "see \"Making the input files from a spreadsheet\" in the README (README.md,\n"
    "installed in share/doc/tolvane) and man tolvane.\n"
    "\n"
    "Options: --help (this text), --version.\n"
    "Exit status: 0 normal end, 1 error stop, 2 failing file operation,\n"
    "3 the table is written, but an input was not taken as written or the\n"
    "estimates are not reliable (see the warnings).\n";

}  // namespace

void tolvane(int argc, char** argv) {
  run::start("tolvane", help, argc, argv);
  const auto j = std::make_unique<run::job>("tolvane");
  run::argument_count(j->in, argc,
                      "the station file, the target file and the output file, in that order",
                      "Usage: tolvane  <grid file> <rsp file> <kriged rsp file>");
  run::open_files(j->in, argv);
  run::station_pass(*j);
  run::station_lines(*j);
  run::solve_system(*j);

  // A block of records is read, kriged and written in turn; the rows and the
  // warnings come out as a record-by-record pass would give them.
  run::kriged_file out(j->in);
  out.header(run::target_header(j->in, run::sites::target_header));
  run::target_reader reader(j->in, j->stn);
  run::target_pass(*j, reader, out);
  reader.finish();
  out.finish();
  textio::close(run::targets_ch, run::sites::target_close);
  textio::close(run::output_ch, run::sites::output_close);
  textio::end_run(j->in.cut_short ? textio::exit_status::input_cut : textio::exit_status::normal);
}

}  // namespace run
