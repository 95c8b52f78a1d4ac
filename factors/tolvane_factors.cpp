// tolvane-factors: reads a station file and a target file as tolvane does,
// builds and inverts the kriging system once and writes a factor file: the
// weights of every kriged target record, and what tolvane-apply needs to
// write tolvane's kriged file from any later responses of the same stations.
//
//   tolvane-factors <grid file> <rsp file> <factor file>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "factors/factors.hpp"
#include "run/internal/sites.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"

namespace factors {
namespace {

using textio::txt;

constexpr std::string_view help =
    "Usage: tolvane-factors <grid file> <rsp file> <factor file>\n"
    "\n"
    "Reads the stations of <grid file> and the targets of <rsp file> as tolvane does,\n"
    "builds and inverts the kriging system once and writes <factor file>: the weights\n"
    "of every kriged target, the stations and the target records. tolvane-apply then\n"
    "writes tolvane's kriged file for new responses of the same stations, byte for\n"
    "byte, without solving again. The responses of <grid file> are read, not used.\n"
    "\n"
    "Options: --help (this text), --version.\n"
    "Exit status: 0 normal end, 1 error stop, 2 failing file operation,\n"
    "3 an input file was not read whole (see the warnings).\n";

[[noreturn]] void cannot_write(const std::string& path, int err) {
  const std::string line =
      "tolvane-factors: cannot write " + path + ": " + std::strerror(err) + "\n";
  (void)!::write(2, line.data(), line.size());
  textio::end_run(textio::exit_status::io_error);
}

// The state of one run: tolvane's job and what the factor file gathers.
struct state {
  run::job j{"tolvane-factors"};
  run::factors f;
  std::vector<double> kx, ky;  // the points of the kriged records, in file order
  std::vector<std::pair<int, std::string>> kept;
};

}  // namespace

void run_factors(int argc, char** argv) {
  run::start("tolvane-factors", help, argc, argv);
  const auto st = std::make_unique_for_overwrite<state>();
  run::job& j = st->j;
  run::argument_count(j.in, argc,
                      "the station file, the target file and the factor file, in that order",
                      "Usage: tolvane-factors <grid file> <rsp file> <factor file>");
  // The inputs open as tolvane opens them; the factor file is made whole at
  // the end, in its folder, which must be there now.
  run::open_files(j.in, argv, 2);
  const std::string out(j.in.file[3]);
  {
    const std::string dir = run::split_path(out).first;
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) cannot_write(out, errno);
    ::close(dirfd);
  }

  run::station_pass(j);
  run::station_lines(j);
  // The weights are made a block at a time into the file's room, which
  // writes each block while the next is made. The room is made ready while
  // the system is solved and the targets are read.
  run::factors& f = st->f;
  const std::int32_t n = j.stn.n, nd = j.sys.nd;
  run::factor_file file(f, run::target_block::size, nd);
  // The flags raised from here to the last weight come from arithmetic that
  // a later run with the factors does not do again: the file carries them.
  const textio::fp_flags before = textio::take_fp_flags();
  // The warnings on the system and the targets hold for every later run.
  j.in.kept = &st->kept;
  run::solve_system(j);
  const std::string header = run::target_header(j.in, run::sites::target_header);
  textio::write_edited(textio::console, "(1x,a)", {txt(header)}, run::sites::header_echo);

  run::target_reader reader(j.in, j.stn);
  bool more = true;
  while (more) {
    more = reader.next(j.blk);
    for (int k = 0; k < j.blk.count; ++k) {
      const std::int32_t istn = j.blk.istn[k];
      const std::int32_t row = istn == 0 ? static_cast<std::int32_t>(st->kx.size()) : -1;
      f.rec.push_back({j.blk.x[k], j.blk.y[k], istn, row, j.blk.label[k]});
      if (istn == 0) {
        st->kx.push_back(j.blk.x[k]);
        st->ky.push_back(j.blk.y[k]);
      }
    }
    reader.end_block();
  }
  reader.finish();
  j.in.kept = nullptr;
  textio::close(run::targets_ch, run::sites::target_close);

  f.nstn = j.stn.n;
  f.nkriged = static_cast<std::int32_t>(st->kx.size());
  f.x.assign(j.stn.x, j.stn.x + j.stn.n);
  f.y.assign(j.stn.y, j.stn.y + j.stn.n);
  f.trs.assign(j.stn.trs, j.stn.trs + j.stn.n);
  f.header = header;
  f.target_file = std::string(j.in.file[2]);
  for (const auto& [arg, text] : st->kept) f.notes += std::to_string(arg) + " " + text + "\n";

  // Only the stations' columns of the inverse make weights; the engine's
  // solutions also sum the constraints' columns, which tolvane never does.
  // Those columns made station 1's again, their sums raise no flag that
  // tolvane's arithmetic does not, and the file carries tolvane's flags.
  for (std::int32_t c = n; c < nd && n > 0; ++c)
    std::memcpy(j.sys.ainv + static_cast<std::ptrdiff_t>(c) * nd, j.sys.ainv, sizeof(double) * nd);

  if (const int err = file.create(out); err != 0) cannot_write(out, err);
  // The last block is a small one: its writing and flushing, which follow
  // the arithmetic, are all the run waits for at its end.
  constexpr std::int32_t last_block = 256;
  for (std::int32_t k0 = 0, m = 0; k0 < f.nkriged; k0 += m) {
    const std::int32_t left = f.nkriged - k0;
    m = left <= last_block ? left : std::min(left - last_block, run::target_block::size);
    krige::weightsblock(j.sys.ainv, run::x0, run::y0, j.stn.x, j.stn.y, &st->kx[k0], &st->ky[k0],
                        file.room(), m, n, run::idr, file.rows_made());
    file.hand_over(m);
  }
  f.fp = textio::take_fp_flags();
  textio::merge_fp_flags(before | f.fp);
  if (const int err = file.commit(); err != 0) cannot_write(out, err);
  textio::end_run(j.in.cut_short ? textio::exit_status::input_cut : textio::exit_status::normal);
}

}  // namespace factors
