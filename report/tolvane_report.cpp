// tolvane-report: how far the kriged values of tolvane can be trusted. From
// the same two input files it writes a report folder: the leave-one-out
// cross-validation of the stations, every target with its estimate and
// standard error, the findings of the input checks and a map.
//
//   tolvane-report <grid file> <rsp file> <report folder>
#include "report/tolvane_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "report/checks.hpp"
#include "report/cond.hpp"
#include "report/crossval.hpp"
#include "report/data.hpp"
#include "report/files.hpp"
#include "report/geom.hpp"
#include "report/map.hpp"
#include "report/sites.hpp"
#include "report/svg.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"
#include "tolvane/version.hpp"

namespace report {
namespace {

using run::x0;
using run::y0;

constexpr std::string_view usage = "Usage: tolvane-report <grid file> <rsp file> <report folder>";
constexpr int scan_ch = 14;  // the checks' second reading of an input file

constexpr std::string_view help =
    "Usage: tolvane-report <grid file> <rsp file> <report folder>\n"
    "\n"
    "Kriges the targets of <rsp file> from the stations of <grid file> as tolvane does\n"
    "and writes, into <report folder> (created when missing):\n"
    "  crossval.csv  leave-one-out cross-validation of every station\n"
    "  targets.csv   every target: estimate, calibrated standard error, distance to\n"
    "                the nearest station, inside the stations' hull, negative weights\n"
    "  checks.txt    findings on the input files and the system, most serious first\n"
    "  map.svg       the estimates on a map\n"
    "\n"
    "Options: --help (this text), --version.\n"
    "Exit status: 0 normal end, 1 error stop, 2 failing file operation,\n"
    "3 an input file was not read whole (see the warnings).\n";

// The state of a report run: the run's job, and what the report adds to it.
struct state {
  run::job j{"tolvane-report"};
  targets tgt;
  loo cv[run::max_stations];
  double kw[run::target_block::size * run::store_order];  // the gathered points' whole solutions
  std::int32_t krow[run::target_block::size];             // the record of each of them
  double slope = 0.0;
  std::vector<pt> hull;
};

void say(const std::string& s) {
  (void)!::write(1, s.data(), s.size());
}

// The standard error, nearest station, hull test and negative weights of the
// gathered points k0 .. k1-1 of the block, and their estimates from the weights.
void summarise(state& st, std::int32_t k0, std::int32_t k1) {
  const run::stations& stn = st.j.stn;
  const run::kriged_points& kp = st.j.kp;
  targets& tgt = st.tgt;
  const std::int32_t nd = st.j.sys.nd;
  double b[run::store_order];
  for (std::int32_t m = k0; m < k1; ++m) {
    const std::int32_t r = st.krow[m];
    const double* w = st.kw + static_cast<std::ptrdiff_t>(m) * nd;
    krige::krigrhs(x0, y0, stn.x, stn.y, kp.x[m], kp.y[m], b, stn.n, run::idr);
    // Rounding leaves a variance a little below 0 at a station.
    const double var = std::max(0.0, st.slope * unit_variance(b, w, nd));
    double nearest = INFINITY, neg = 0.0;
    for (std::int32_t i = 0; i < stn.n; ++i) {
      nearest = std::min(nearest, b[i]);
      if (w[i] < 0.0) neg += w[i];
    }
    tgt.est[r] = krige::estimate(stn.rsp, w, stn.n);  // tolvane's value, bit for bit
    tgt.se[r] = std::sqrt(var);
    tgt.nearest[r] = nearest;
    tgt.negw[r] = neg;
    tgt.inside[r] = inside(st.hull, {kp.x[m], kp.y[m]});
  }
}

struct shares {
  state* st;
  std::int32_t m;
  int parts;
};

void summarise_part(void* ctx, int part) {
  const shares& s = *static_cast<const shares*>(ctx);
  summarise(*s.st, s.m * part / s.parts, s.m * (part + 1) / s.parts);
}

// Reads the target records block by block as tolvane does; kriges those that
// name no station and works out the standard error, the nearest station, the
// hull test and the negative weights of each.
void target_pass(state& st) {
  run::job& j = st.j;
  targets& tgt = st.tgt;
  (void)run::target_header(j.in, sites::target_header);
  run::target_reader reader(j.in, j.stn);
  bool more = true;
  while (more) {
    more = reader.next(j.blk);
    run::gather(j);
    const run::kriged_points& kp = j.kp;
    if (kp.m > 0)
      krige::weightsblock(j.sys.ainv, x0, y0, j.stn.x, j.stn.y, kp.x, kp.y, st.kw, kp.m, j.stn.n,
                          run::idr);
    for (int k = 0; k < j.blk.count; ++k) {
      const std::int32_t r = j.blk.first + k - 1;
      tgt.x[r] = j.blk.x[k];
      tgt.y[r] = j.blk.y[k];
      tgt.istn[r] = j.blk.istn[k];
      tgt.label[r] = j.blk.label[k];
      tgt.trace[r] = j.blk.trace[k];
      if (j.blk.istn[k] != 0) {
        const int s = j.blk.istn[k] - 1;
        tgt.est[r] = j.stn.rsp[s];
        tgt.se[r] = 0.0;
        tgt.nearest[r] = 0.0;
        tgt.negw[r] = 0.0;
        tgt.inside[r] = inside(st.hull, {j.stn.x[s], j.stn.y[s]});
      }
    }
    for (int m = 0; m < kp.m; ++m) st.krow[m] = j.blk.first + kp.at[m] - 1;
    // Each kriged record on its own: fixed shares of them over the engine's threads.
    const int m = kp.m;
    shares sh{&st, m, m >= 256 ? std::min(krige::thread_count(), m / 128) : 1};
    krige::share(sh.parts, summarise_part, &sh);
    tgt.nkriged += m;
    tgt.n = j.blk.first - 1 + j.blk.count;
    reader.end_block();
  }
  reader.finish();
}

std::string today() {
  // SOURCE_DATE_EPOCH, when set, makes the map of a given input reproducible.
  std::time_t now = std::time(nullptr);
  if (const char* e = std::getenv("SOURCE_DATE_EPOCH"))
    now = static_cast<std::time_t>(std::atoll(e));
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The map of the stations and the targets; a copied row lies where its station lies.
std::string draw_map(const state& st) {
  const run::stations& stn = st.j.stn;
  const targets& tgt = st.tgt;
  const run::input& in = st.j.in;
  std::vector<double> mx(static_cast<std::size_t>(tgt.n)), my(mx.size());
  for (std::int32_t k = 0; k < tgt.n; ++k) {
    const int s = tgt.istn[k] - 1;
    mx[k] = s >= 0 ? stn.x[s] : tgt.x[k];
    my[k] = s >= 0 ? stn.y[s] : tgt.y[k];
  }
  map_data md;
  md.title = "Kriged response: " + std::string(in.file[1]) + " + " + std::string(in.file[2]);
  md.subtitle = today() + ", " + std::to_string(stn.n) + " stations (outlined), " +
                std::to_string(tgt.n) + " targets, faded outside the stations' hull (dashed)";
  md.sx = stn.x, md.sy = stn.y, md.srsp = stn.rsp, md.ns = stn.n;
  md.tx = mx.data(), md.ty = my.data(), md.test = tgt.est, md.tinside = tgt.inside, md.nt = tgt.n;
  md.hull = st.hull;
  return map_svg(md);
}

std::string summary(const state& st, const std::vector<finding>& found, const std::string& dir) {
  const run::stations& stn = st.j.stn;
  const targets& tgt = st.tgt;
  const loo* cv = st.cv;
  const double slope = st.slope;
  const double rc = st.j.sys.rcond;
  double sse = 0.0, sz = 0.0;
  std::int32_t used = 0;
  for (std::int32_t i = 0; i < stn.n; ++i) {
    if (!cv[i].ok) continue;
    sse += cv[i].error * cv[i].error;
    if (slope > 0.0) sz += cv[i].error / std::sqrt(slope * cv[i].var_unit);
    ++used;
  }
  std::string s = "tolvane-report: " + std::to_string(stn.n) + " stations, " +
                  std::to_string(tgt.n) + " targets (" + std::to_string(tgt.nkriged) + " kriged)\n";
  if (used > 0)
    s += "cross-validation: RMSE " + fmt_g(std::sqrt(sse / used), 5) +
         ", mean standardized error " + fmt_g(sz / used, 3) + ", calibrated slope " +
         fmt_g(slope, 5) + " per ft\n";
  else
    s += "cross-validation: too few stations\n";
  s += "conditioning: rcond " + fmt_g(rc, 3) + ", " + judge(rc).text + "\n";
  std::string kinds;
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i;
    while (j < found.size() && found[j].kind == found[i].kind) ++j;
    if (found[i].kind != kind::conditioning)
      kinds += (kinds.empty() ? "" : ", ") + std::to_string(j - i) + " " +
               std::string(name_of(found[i].kind));
    i = j;
  }
  s += "findings: " + (kinds.empty() ? std::string("none") : kinds) + "\n";
  s += "wrote " + dir + "/crossval.csv, targets.csv, checks.txt, map.svg\n";
  return s;
}

}  // namespace

void run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    say(std::string(help));
    textio::end_run(textio::exit_status::normal);
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    say(std::string("tolvane-report ") + tolvane::version + "\n");
    textio::end_run(textio::exit_status::normal);
  }
  const auto st = std::make_unique<state>();
  run::job& j = st->j;
  if (argc != 4) {
    j.in.say("error",
             "expected three arguments: the station file, the target file and the report folder, "
             "in that order");
    utl::error(usage);
  }
  run::open_inputs(j.in, argv, sites::open_file);
  const std::string dir(run::trimmed(argv[3]));
  make_folder(dir);

  // Stations, the system and its inverse, cross-validation from the inverse.
  run::station_pass(j);
  run::solve_system(j);
  crossval(j.sys.ainv, j.stn.rsp, j.stn.n, j.sys.nd, st->cv);
  st->slope = calibrate(st->cv, j.stn.n);

  // Targets.
  st->hull = hull(j.stn.x, j.stn.y, j.stn.n);
  target_pass(*st);
  textio::close(run::targets_ch, sites::target_close);

  // Checks: the second readings, the conditioning, the findings; then the files.
  station_scan scan;
  scan_stations(j.in.file[1], j.stn, scan_ch, dir, scan);
  scan_targets(j.in.file[2], st->tgt, scan_ch, dir, scan);
  const std::vector<finding> found = run_checks(
      {&j.stn, &st->tgt, &scan, &st->hull, spacing(j.stn.x, j.stn.y, j.stn.n), j.sys.rcond});

  write_file(dir, "crossval.csv", crossval_csv(j.stn, st->cv, st->slope));
  write_file(dir, "targets.csv", targets_csv(st->tgt, j.stn));
  write_file(dir, "checks.txt", checks_text(found, j.in.file[1], j.in.file[2]));
  write_file(dir, "map.svg", draw_map(*st));
  say(summary(*st, found, dir));
  textio::end_run(j.in.cut_short ? textio::exit_status::input_cut : textio::exit_status::normal);
}

}  // namespace report
