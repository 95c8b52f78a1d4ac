// tolvane-report: how far the kriged values of tolvane can be trusted. From
// the same two input files it writes a report folder: the leave-one-out
// cross-validation of the stations, every target with its estimate and
// standard error, the findings of the input checks and a map.
//
//   tolvane-report <grid file> <rsp file> <report folder>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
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
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"
#include "tolvane/version.hpp"
#include "tool/reader.hpp"

namespace report {
namespace {

using textio::txt;
using tool::x0;
using tool::y0;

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

// Run state: fixed storage for the whole run.
constexpr std::int32_t idr = 1;
tool::stations stn;
targets tgt;
loo cv[tool::max_stations];
double krig_a[krige::store_order * krige::store_order];     // kriging matrix, then its LU factors
double krig_ainv[krige::store_order * krige::store_order];  // its inverse
krige::luinfo lu;  // norms, scale and pivots of the factors
tool::target_block blk;
double kx[tool::target_block::size];  // the points of a block to be kriged
double ky[tool::target_block::size];
double kw[tool::target_block::size * (krige::store_order)];  // their whole solutions
std::int32_t krow[tool::target_block::size];                 // the record of each of them

void say(const std::string& s) {
  (void)!::write(1, s.data(), s.size());
}

// The weights and multipliers of m points, w[k*nd ...] for point k.
void solutions(const double* xp, const double* yp, double* w, std::int32_t m) {
  krige::weightsblock(krig_ainv, x0, y0, stn.x, stn.y, xp, yp, w, m, stn.n, idr);
}

// The two inputs on channels 11 and 12, as tolvane opens them.
void open_inputs(tool::input& in, char** argv) {
  for (int i = 1; i <= 2; ++i) {
    in.file[i] = tool::trimmed(argv[i]);
    const int code = textio::open(10 + i, in.file[i], "OLD", sites::open_file);
    if (code != 0) {
      in.say("error",
             "cannot open " + std::string(in.file[i]) + ": " + tool::open_failure(in, i, code));
      utl::error(std::string("Error opening file ") + std::string(in.file[i]));
    }
  }
}

// The standard error, nearest station, hull test and negative weights of the
// kriged points k0 .. k1-1 of the block, and their estimates from the weights.
void summarise(const std::vector<pt>& h, double slope, std::int32_t k0, std::int32_t k1) {
  const std::int32_t nd = stn.n + 2 * idr + 1;
  double b[krige::store_order];
  for (std::int32_t m = k0; m < k1; ++m) {
    const std::int32_t r = krow[m];
    const double* w = kw + static_cast<std::ptrdiff_t>(m) * nd;
    rhs(x0, y0, stn.x, stn.y, kx[m], ky[m], b, stn.n);
    // Rounding leaves a variance a little below 0 at a station.
    const double var = std::max(0.0, slope * unit_variance(b, w, nd));
    double nearest = INFINITY, neg = 0.0;
    for (std::int32_t i = 0; i < stn.n; ++i) {
      nearest = std::min(nearest, b[i]);
      if (w[i] < 0.0) neg += w[i];
    }
    tgt.est[r] = estimate(stn.rsp, w, stn.n);  // tolvane's value, bit for bit
    tgt.se[r] = std::sqrt(var);
    tgt.nearest[r] = nearest;
    tgt.negw[r] = neg;
    tgt.inside[r] = inside(h, {kx[m], ky[m]});
  }
}

struct shares {
  const std::vector<pt>* h;
  double slope;
  std::int32_t m;
  int parts;
};

void summarise_part(void* ctx, int part) {
  const shares& s = *static_cast<const shares*>(ctx);
  summarise(*s.h, s.slope, s.m * part / s.parts, s.m * (part + 1) / s.parts);
}

// Reads the target records block by block as tolvane does; kriges those that
// name no station and works out the standard error, the nearest station, the
// hull test and the negative weights of each.
void target_pass(tool::input& in, double slope, const std::vector<pt>& h) {
  std::array<char, 256> header;
  header.fill(' ');
  textio::read_edited(tool::targets_ch, "(a)", {textio::ref(header)}, sites::target_header);
  tool::target_reader reader(in, stn.n);
  bool more = true;
  while (more) {
    more = reader.next(blk);
    std::int32_t m = 0;
    for (int k = 0; k < blk.count; ++k) {
      if (blk.istn[k] != 0) continue;
      kx[m] = blk.x[k];
      ky[m] = blk.y[k];
      ++m;
    }
    if (m > 0) solutions(kx, ky, kw, m);
    m = 0;
    for (int k = 0; k < blk.count; ++k) {
      const std::int32_t r = blk.first + k - 1;
      tgt.x[r] = blk.x[k];
      tgt.y[r] = blk.y[k];
      tgt.istn[r] = blk.istn[k];
      tgt.label[r] = blk.label[k];
      tgt.trace[r] = blk.trace[k];
      if (blk.istn[k] != 0) {
        const int s = blk.istn[k] - 1;
        tgt.est[r] = stn.rsp[s];
        tgt.se[r] = 0.0;
        tgt.nearest[r] = 0.0;
        tgt.negw[r] = 0.0;
        tgt.inside[r] = inside(h, {stn.x[s], stn.y[s]});
        continue;
      }
      krow[m++] = r;
    }
    // Each kriged record on its own: fixed shares of them over the engine's threads.
    shares sh{&h, slope, m, m >= 256 ? std::min(krige::thread_count(), m / 128) : 1};
    krige::share(sh.parts, summarise_part, &sh);
    tgt.nkriged += m;
    tgt.n = blk.first - 1 + blk.count;
    reader.end_block();
  }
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
std::string draw_map(const tool::input& in, const std::vector<pt>& h) {
  static double mx[tool::max_records], my[tool::max_records];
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
  md.tx = mx, md.ty = my, md.test = tgt.est, md.tinside = tgt.inside, md.nt = tgt.n;
  md.hull = h;
  return map_svg(md);
}

std::string summary(double slope, double rc, const std::vector<finding>& found,
                    const std::string& dir) {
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
    if (found[i].kind != "conditioning")
      kinds += (kinds.empty() ? "" : ", ") + std::to_string(j - i) + " " + found[i].kind;
    i = j;
  }
  s += "findings: " + (kinds.empty() ? std::string("none") : kinds) + "\n";
  s += "wrote " + dir + "/crossval.csv, targets.csv, checks.txt, map.svg\n";
  return s;
}

}  // namespace

[[noreturn]] void run(int argc, char** argv) {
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
  tool::input in("tolvane-report");
  if (argc != 4) {
    in.say("error",
           "expected three arguments: the station file, the target file and the report folder, "
           "in that order");
    utl::error(usage);
  }
  open_inputs(in, argv);
  const std::string dir(tool::trimmed(argv[3]));
  make_folder(dir);

  // Stations, the system and its inverse, cross-validation from the inverse.
  stn.n = 0;
  tool::read_stations(in, stn);
  int ri = 0, rj = 0;
  if (tool::first_repeated(stn, ri, rj)) tool::say_repeated(in, stn, ri, rj);
  krige::krigmatinv(x0, y0, stn.x, stn.y, krig_a, krig_ainv, stn.n, idr, &lu);
  const double rc = tool::check_system(in, stn, krig_a, lu, idr);
  const std::int32_t nd = stn.n + 2 * idr + 1;
  crossval(krig_ainv, stn.rsp, stn.n, nd, cv);
  const double slope = calibrate(cv, stn.n);

  // Targets.
  const std::vector<pt> h = hull(stn.x, stn.y, stn.n);
  target_pass(in, slope, h);
  textio::close(tool::targets_ch, sites::target_close);

  // Checks: the second readings, the conditioning, the findings; then the files.
  station_scan scan;
  scan_stations(in.file[1], stn, scan_ch, dir, scan);
  scan_targets(in.file[2], tgt, scan_ch, dir, scan);
  const std::vector<finding> found =
      run_checks({&stn, &tgt, &scan, &h, spacing(stn.x, stn.y, stn.n), rc});

  write_file(dir, "crossval.csv", crossval_csv(stn, cv, slope));
  write_file(dir, "targets.csv", targets_csv(tgt, stn));
  write_file(dir, "checks.txt", checks_text(found, in.file[1], in.file[2]));
  write_file(dir, "map.svg", draw_map(in, h));
  say(summary(slope, rc, found, dir));
  textio::end_run(in.cut_short ? textio::exit_status::input_cut : textio::exit_status::normal);
}

namespace {

// Out of memory or threads: one error line, status 1. The line is made in a
// buffer of its own, since there may be no memory for a string.
[[noreturn]] void stop(const char* what) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, "tolvane-report: error: %s\n", what);
  if (n > 0) (void)!::write(2, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
  textio::end_run(textio::exit_status::error_stop);
}

}  // namespace
}  // namespace report

int main(int argc, char** argv) {
  try {
    report::run(argc, argv);
  } catch (const krige::no_memory& e) {
    report::stop(e.what());
  } catch (const std::bad_alloc&) {
    report::stop("not enough memory");
  } catch (const std::system_error& e) {
    report::stop(e.what());
  }
}
