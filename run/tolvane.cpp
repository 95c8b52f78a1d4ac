// tolvane: spreads response values known at PLSS section centroids onto a list
// of target points by universal kriging, and writes them as a fixed-column
// comma-separated table.
//
//   tolvane <grid file> <rsp file> <kriged rsp file>
#include <csignal>
#include <cstdint>
#include <memory>

#include "run/internal/sites.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"

namespace run {

void tolvane(int argc, char** argv) {
  // A pipe whose reader has gone, or a file at the size limit, fails the write
  // that meets it, which ends the run with the runtime report and keeps the
  // rows already written, instead of a signal ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  const auto j = std::make_unique<run::job>("tolvane");
  const std::int32_t nargs = argc - 1;
  textio::write_list(textio::console, {textio::txt(" tolvane: IARGC()="), textio::num(nargs)},
                     run::sites::argc_line);
  if (nargs != 3) {
    j->in.say("error",
              "expected three arguments: the station file, the target file and the output file, "
              "in that order");
    utl::error("Usage: tolvane  <grid file> <rsp file> <kriged rsp file>");
  }
  run::open_files(j->in, argv);
  run::station_pass(*j);
  run::station_lines(*j);
  run::solve_system(*j);

  // A block of records is read, kriged and written in turn; the rows and the
  // warnings come out as a record-by-record pass would give them.
  run::kriged_file out(j->in);
  out.header(run::target_header(run::sites::target_header));
  run::target_reader reader(j->in, j->stn.n);
  bool more = true;
  while (more) {
    more = reader.next(j->blk);
    run::gather(*j);
    run::estimate_block(*j);
    out.rows(j->stn, j->blk, j->kp);
    reader.end_block();
  }
  reader.finish();
  out.finish();
  textio::close(run::targets_ch, run::sites::target_close);
  textio::close(run::output_ch, run::sites::output_close);
  textio::end_run(j->in.cut_short ? textio::exit_status::input_cut : textio::exit_status::normal);
}

}  // namespace run
