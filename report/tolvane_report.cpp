// tolvane-report: how far the kriged values of tolvane can be trusted. From
// the same two input files it writes a report folder: the leave-one-out
// cross-validation of the stations, every target with its estimate and
// standard error, the findings of the input checks and a map.
//
//   tolvane-report <grid file> <rsp file> <report folder>
#include "report/tolvane_report.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/checks.hpp"
#include "report/cond.hpp"
#include "report/crossval.hpp"
#include "report/cvplot.hpp"
#include "report/data.hpp"
#include "report/files.hpp"
#include "report/geom.hpp"
#include "report/map.hpp"
#include "report/page.hpp"
#include "report/sites.hpp"
#include "report/surface.hpp"
#include "report/svg.hpp"
#include "report/variogram.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"

namespace report {
namespace {

using run::x0;
using run::y0;

constexpr std::string_view usage = "Usage: tolvane-report <grid file> <rsp file> <report folder>";

constexpr std::string_view help =
    "Usage: tolvane-report <grid file> <rsp file> <report folder>\n"
    "\n"
    "Kriges the targets of <rsp file> from the stations of <grid file> as tolvane does\n"
    "and writes, into <report folder> (created when missing):\n"
    "  crossval.csv  leave-one-out cross-validation of every station\n"
    "  targets.csv   every target: estimate, calibrated standard error, distance to\n"
    "                the nearest station, inside the stations' hull, negative weights\n"
    "  checks.txt    findings on the input files and the system, most serious first\n"
    "  map.svg       the estimate surface on a map\n"
    "  variogram.svg the stations' empirical semivariogram against the model\n"
    "  crossval.svg  the stations by standardized error, and its histogram\n"
    "  stderr.svg    the calibrated standard-error surface\n"
    "  index.html    one page with the summary, every picture and the findings\n"
    "\n"
    "Options: --help (this text), --version.\n"
    "Exit status: 0 normal end, 1 error stop, 2 failing file operation,\n"
    "3 an input file was not read whole or a value did not fit its field (see the\n"
    "warnings), or checks.txt holds an error.\n";

// The state of a report run: the run's job, and what the report adds to it.
struct state {
  run::job j{"tolvane-report"};
  targets tgt;
  loo cv[run::max_stations];
  // The gathered points' whole solutions, and their right-hand sides.
  run::big_store sols{2 * sizeof(double) * run::target_block::size * run::store_order};
  double* const kw = sols.doubles();
  double* const kb = kw + run::target_block::size * run::store_order;
  double kvar[run::target_block::size];        // their variances for a unit slope
  std::int32_t krow[run::target_block::size];  // the record of each of them
  double slope = 0.0;
  bool calibrated = false;  // the slope is known: the targets get standard errors
  std::vector<pt> hull;
  // The stations' variogram matrix, n x n; not cleared first, so that the
  // engine's threads that fill it touch its pages first.
  run::fresh_doubles g;
  raster grid;           // the surfaces
  semivariogram vg;      // the stations' empirical semivariogram
  double vg_rise = NAN;  // and how far it rises as a line does
};

// The cells of the surfaces along the longer side of the stations' hull.
constexpr int surface_cells = 200;

void say(const std::string& s) {
  (void)!::write(1, s.data(), s.size());
}

// The right-hand sides of the gathered points k0 .. k1-1 of the block, as
// krigrhs forms them.
void right_hand_sides(state& st, std::int32_t k0, std::int32_t k1) {
  const run::stations& stn = st.j.stn;
  const run::kriged_points& kp = st.j.kp;
  const std::int32_t nd = st.j.sys.nd;
  for (std::int32_t m = k0; m < k1; ++m)
    right_hand_side(stn.x, stn.y, stn.n, kp.x[m], kp.y[m], st.kb + std::ptrdiff_t(m) * nd);
}

// The standard error, nearest station, hull test and negative weights of the
// gathered points k0 .. k1-1 of the block, and their estimates from the weights.
void summarise(state& st, std::int32_t k0, std::int32_t k1) {
  const run::stations& stn = st.j.stn;
  const run::kriged_points& kp = st.j.kp;
  targets& tgt = st.tgt;
  const std::int32_t nd = st.j.sys.nd;
  for (std::int32_t m = k0; m < k1; ++m) {
    const std::int32_t r = st.krow[m];
    const double* w = st.kw + std::ptrdiff_t(m) * nd;
    const double* b = st.kb + std::ptrdiff_t(m) * nd;
    double nearest = INFINITY, neg = 0.0;
    for (std::int32_t i = 0; i < stn.n; ++i) {
      nearest = std::min(nearest, b[i]);
      if (w[i] < 0.0) neg += w[i];
    }
    tgt.est[r] = krige::estimate(stn.rsp, w, stn.n);  // tolvane's value, bit for bit
    // Rounding leaves a variance a little below 0 at a station; without a
    // slope the field stays empty in targets.csv.
    tgt.se[r] = st.calibrated ? std::sqrt(std::max(0.0, st.slope * st.kvar[m])) : NAN;
    tgt.nearest[r] = nearest;
    tgt.negw[r] = neg;
    tgt.inside[r] = inside(st.hull, {kp.x[m], kp.y[m]});
  }
}

// On the engine's thread that made a range of solutions, while they are in
// its cache: their right-hand sides, and, when there are no variances to
// wait for, the rest of their figures.
void solved(void* ctx, std::int32_t k0, std::int32_t k1) {
  state& st = *static_cast<state*>(ctx);
  right_hand_sides(st, k0, k1);
  if (!st.calibrated) summarise(st, k0, k1);
}

// And so on the thread that made a range of variances.
void varied(void* ctx, std::int32_t k0, std::int32_t k1) {
  summarise(*static_cast<state*>(ctx), k0, k1);
}

// Reads the target records block by block as tolvane does; kriges those that
// name no station and works out the standard error, the nearest station, the
// hull test and the negative weights of each.
void target_pass(state& st, const std::function<void()>& before_block) {
  run::job& j = st.j;
  targets& tgt = st.tgt;
  (void)run::target_header(j.in, sites::target_header);
  run::target_reader reader(j.in, j.stn);
  bool more = true;
  while (more) {
    more = reader.next(j.blk);
    run::gather(j);
    const run::kriged_points& kp = j.kp;
    const int m = kp.m;
    for (int k = 0; k < m; ++k) st.krow[k] = j.blk.first + kp.at[k] - 1;
    before_block();
    // Each kriged record's own figures, n operations or so, on the thread
    // that made its solution and its variance (n^2 a record).
    if (st.calibrated)
      krige::weightsvariances(j.sys.ainv, x0, y0, j.stn.x, j.stn.y, kp.x, kp.y, st.kw, m, j.stn.n,
                              run::idr, st.g.get(), st.kb, j.sys.nd, st.kvar, {solved, &st},
                              {varied, &st});
    else
      krige::weightsblock(j.sys.ainv, x0, y0, j.stn.x, j.stn.y, kp.x, kp.y, st.kw, m, j.stn.n,
                          run::idr, {solved, &st});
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
    tgt.nkriged += m;
    tgt.n = j.blk.first - 1 + j.blk.count;
    reader.end_block();
  }
  reader.finish();
}

// The reciprocal condition number of the stations' system with the drift
// origin at their centre, to tell whether their distance from the origin is
// what conditions it poorly; NaN when not worth measuring or not measurable
// (all stations on one x or one y leave a drift column of zeros there).
double rcond_centred(const run::job& j) {
  const run::stations& s = j.stn;
  if (!needs_cause(j.sys.rcond) || s.n < 2) return NAN;
  double cx = 0.0, cy = 0.0;
  bool spread_x = false, spread_y = false;
  for (std::int32_t i = 0; i < s.n; ++i) {
    cx += s.x[i], cy += s.y[i];
    spread_x = spread_x || s.x[i] != s.x[0];
    spread_y = spread_y || s.y[i] != s.y[0];
  }
  if (!spread_x || !spread_y) return NAN;
  cx /= s.n, cy /= s.n;
  const std::size_t nd = static_cast<std::size_t>(j.sys.nd);
  std::vector<double> a(nd * nd), ainv(nd * nd);
  const auto info = std::make_unique<krige::luinfo>();
  const textio::keep_fp_flags quiet;  // a measurement, not part of the run's arithmetic
  krige::krigmatinv(cx, cy, s.x, s.y, a.data(), ainv.data(), s.n, run::idr, info.get());
  return krige::rcond(a.data(), info->ipiv, j.sys.nd, info->eqnorm, info->scale);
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

// A file's own name: its folders would crowd a title off the page.
std::string base_name(std::string_view p) {
  const std::size_t k = p.find_last_of('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

// The name of the response: the third item of the station file's header
// line (x, y, response, label), quotes taken off; "response" when it has none.
std::string response_name(const run::stations& stn) {
  std::string_view h = run::trimmed({stn.header_text.data(), stn.header_text.size()});
  if (h.substr(0, 3) == "\xEF\xBB\xBF") h.remove_prefix(3);  // a UTF-8 byte order mark
  std::vector<std::string> items;
  std::size_t i = 0;
  while (i < h.size() && items.size() < 3) {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',' || h[i] == '\t')) ++i;
    if (i >= h.size()) break;
    std::string item;
    if (h[i] == '"' || h[i] == '\'') {
      const char q = h[i++];
      while (i < h.size() && h[i] != q) item += h[i++];
      ++i;
    } else {
      while (i < h.size() && h[i] != ' ' && h[i] != ',' && h[i] != '\t') item += h[i++];
    }
    items.push_back(item);
  }
  return items.size() >= 3 && !items[2].empty() ? items[2] : std::string("response");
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
  const auto base = base_name;
  md.title = "Kriged response: " + base(in.file[1]) + " + " + base(in.file[2]);
  md.subtitle = today() + ", " + std::to_string(stn.n) + " stations (outlined), " +
                std::to_string(tgt.n) + " targets, faded outside the stations' hull (dashed)";
  md.sx = stn.x, md.sy = stn.y, md.srsp = stn.rsp, md.ns = stn.n;
  md.tx = mx.data(), md.ty = my.data(), md.test = tgt.est, md.tinside = tgt.inside, md.nt = tgt.n;
  md.hull = st.hull;
  md.legend = response_name(stn);
  md.grid = &st.grid;
  md.cells = st.grid.est.data();
  return map_svg(md);
}

// The calibrated standard error on the surface's cells, with the stations.
std::string draw_stderr(const state& st) {
  const run::stations& stn = st.j.stn;
  std::vector<double> se(st.grid.var.size(), NAN);
  if (st.calibrated)
    for (std::size_t k = 0; k < se.size(); ++k)
      if (st.grid.in[k]) se[k] = std::sqrt(std::max(0.0, st.slope * st.grid.var[k]));
  map_data md;
  md.title = "Standard error: " + base_name(st.j.in.file[1]) + " + " + base_name(st.j.in.file[2]);
  md.subtitle =
      today() + ", " +
      (st.calibrated ? "kriging standard error with the calibrated slope " + fmt_g(st.slope, 5) +
                           " per ft; " + std::to_string(stn.n) + " stations (white)"
                     : std::string("no standard error: the slope cannot be calibrated "
                                   "(see checks.txt)"));
  md.sx = stn.x, md.sy = stn.y, md.ns = stn.n;
  md.hull = st.hull;
  md.legend = "std_error of " + response_name(stn);
  md.grid = &st.grid;
  md.cells = se.data();
  md.classes_when_skewed = false;
  return map_svg(md);
}

// The stations coloured by their standardized leave-one-out error, as
// crossval.csv gives it.
std::string draw_crossval(const state& st, const std::string& station_file) {
  const run::stations& stn = st.j.stn;
  std::vector<double> ratio(static_cast<std::size_t>(stn.n), NAN);
  cv_picture p;
  for (std::int32_t i = 0; i < stn.n; ++i) {
    if (st.cv[i].ok && st.calibrated)
      ratio[i] = st.cv[i].error / std::sqrt(st.slope * st.cv[i].var_unit);
    p.label.push_back(std::to_string(i + 1) + " " +
                      std::string(run::trimmed(run::text_of(stn.trs[i]))));
  }
  p.title = "Cross-validation: " + station_file;
  p.subtitle = today() + ", each station left out and kriged from the others; " +
               "std_ratio = error / standard error, the worst " + std::to_string(worst_labelled) +
               " circled";
  p.x = stn.x, p.y = stn.y, p.ratio = ratio.data(), p.n = stn.n, p.hull = st.hull;
  return crossval_svg(p);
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
  if (std::isfinite(st.vg_rise))
    s += "variogram: " +
         std::string(st.vg_rise < sill_rise ? "levels off, a line does not suit it"
                                            : "rises as a line does") +
         " (rise " + fmt(st.vg_rise, 2) + ", see variogram.svg)\n";
  if (!st.calibrated && used > 0) s += "std_error: not given, the slope cannot be calibrated\n";
  std::string kinds;
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i;
    while (j < found.size() && found[j].kind == found[i].kind) ++j;
    // The system and the model have console lines of their own.
    if (found[i].kind != kind::conditioning && found[i].kind != kind::not_checked &&
        found[i].kind != kind::variogram_shape)
      kinds += (kinds.empty() ? "" : ", ") + std::to_string(j - i) + " " +
               std::string(name_of(found[i].kind));
    i = j;
  }
  s += "findings: " + (kinds.empty() ? std::string("none") : kinds) + "\n";
  s += "wrote " + dir + "/";
  for (std::size_t k = 0; k < std::size(output_names); ++k)
    s += (k ? ", " : "") + std::string(output_names[k]);
  s += "\n";
  return s;
}

}  // namespace

// Large blocks stay in the heap when they are freed, to serve the next ones:
// a block handed back to the system flushes the address translations of
// every CPU the engine's threads ran on, a fraction of a millisecond each on
// a virtual machine, and the report frees many while its pictures are drawn.
void keep_freed_blocks() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

void run(int argc, char** argv) {
  keep_freed_blocks();
  run::start("tolvane-report", help, argc, argv);
  const auto st = std::make_unique_for_overwrite<state>();
  run::job& j = st->j;
  if (argc != 4) {
    j.in.say("error",
             "expected three arguments: the station file, the target file and the report folder, "
             "in that order");
    utl::error(usage);
  }
  run::open_inputs(j.in, argv, sites::open_file);
  const std::string dir(run::trimmed(argv[3]));
  refuse_outputs_as_inputs(j.in, dir);
  make_folder(dir);
  // Each file written as soon as it is made, beside the work that follows.
  folder_writer out(dir, output_names);
  const auto write = [&out](std::size_t k, const std::string& bytes) {
    const std::string_view piece = bytes;
    out.write(k, {&piece, 1});
  };

  // Stations; what needs them alone beside their system's solution, which
  // has the engine's threads: their variogram matrix, their hull, and the
  // surfaces' raster and the plan of its kriging (the pictures' arithmetic,
  // not the run's); and the old files' cache dropped. Then cross-validation
  // from the inverse.
  run::station_pass(j);
  st->hull = hull(j.stn.x, j.stn.y, j.stn.n);
  st->g = run::fresh_doubles(static_cast<std::size_t>(j.stn.n) * static_cast<std::size_t>(j.stn.n));
  if (run::worth_huge_pages(sizeof(double) * run::target_block::size * j.sys.nd))
    st->sols.use_huge_pages();
  std::optional<raster_plan> plan;
  run::beside planning([&] {
    uncache_outputs(dir);
    station_variogram(j.stn.x, j.stn.y, j.stn.n, st->g.get(), false);
    const textio::keep_fp_flags quiet;
    st->grid = grid_over(st->hull, surface_cells, false);
    plan.emplace(st->grid, j.stn.x, j.stn.y, j.stn.n);
  });
  run::solve_system(j);
  crossval(j.sys.ainv, j.stn.rsp, j.stn.n, j.sys.nd, st->cv);
  st->slope = calibrate(st->cv, j.stn.n);
  st->calibrated = st->slope > 0.0 && std::isfinite(st->slope);
  // The variogram matrix serves the targets' variances: its flags count.
  textio::merge_fp_flags(planning.join());

  // The stations' pictures and table beside the targets' work: they need
  // the stations, their hull and their cross-validation alone.
  run::notes cv_notes, tg_notes;
  std::string map_doc, variogram_doc, crossval_doc, stderr_doc, crossval_table;
  const std::string station_file = base_name(j.in.file[1]);
  run::beside stations_side([&] {
    // The pictures' arithmetic is no part of the run's: its flags stay out of
    // the closing note. Nothing here goes through textio, whose records are
    // the target pass's.
    st->vg = empirical_variogram(j.stn.x, j.stn.y, j.stn.rsp, j.stn.n);
    st->vg_rise = variogram_rise(st->vg);
    crossval_doc = draw_crossval(*st, station_file);
    variogram_doc =
        variogram_svg(st->vg, st->calibrated ? st->slope : NAN, "Semivariogram: " + station_file,
                      today() + ", " + std::to_string(j.stn.n) + " stations");
  });

  // Targets.
  {
    const run::threads_beside beside_stations({&stations_side});
    target_pass(*st, [&] { beside_stations.adjust(); });
  }
  textio::close(run::targets_ch, sites::target_close);
  // The checks' measures that use the engine, before the surfaces do.
  check_input ci{&j.stn, &st->tgt, &st->hull, spacing(j.stn.x, j.stn.y, j.stn.n), j.sys.rcond};
  ci.slope = st->slope;
  ci.rcond_centred = rcond_centred(j);
  (void)stations_side.join();
  ci.variogram_rise = st->vg_rise;
  ci.variogram_reach = st->vg.reach;
  ci.shares = false;  // the surfaces have the engine's threads
  // The tables and the checks beside the surfaces, which go through nothing
  // of textio: its records are theirs alone till they are joined. Their
  // flags count.
  std::string targets_table, checks;
  std::vector<finding> found;
  run::beside tables_side([&] {
    write(variogram_svg_file, variogram_doc);
    write(crossval_svg_file, crossval_doc);
    crossval_table = crossval_csv(j.stn, st->cv, st->slope, cv_notes);
    write(crossval_csv_file, crossval_table);
    targets_table = targets_csv(st->tgt, j.stn, tg_notes);
    write(targets_csv_file, targets_table);
  });
  // The checks on a thread of their own: they write no textio record.
  run::beside checks_side([&] {
    found = run_checks(ci);
    checks = checks_text(found, j.in.file[1], j.in.file[2]);
    write(checks_txt_file, checks);
  });
  std::optional<run::beside> map_side;
  const auto start_map = [&] {
    map_side.emplace([&] {
      map_doc = draw_map(*st);
      write(map_svg_file, map_doc);
    });
  };
  {
    const textio::keep_fp_flags quiet;
    const run::threads_beside beside_tables({&tables_side, &checks_side});
    // The map as soon as the estimates are there, while the last variances
    // are kriged.
    krige_raster(st->grid, *plan, j.sys.ainv, j.stn.x, j.stn.y, j.stn.rsp, j.stn.n, start_map,
                 [&] { beside_tables.adjust(); });
  }
  if (!map_side) start_map();
  // The standard error's picture on this thread, beside the map and the tables.
  {
    const textio::keep_fp_flags quiet;
    stderr_doc = draw_stderr(*st);
    write(stderr_svg_file, stderr_doc);
  }
  textio::merge_fp_flags(tables_side.join());
  textio::merge_fp_flags(checks_side.join());

  // The files, all or none.
  (void)map_side->join();
  const std::string said = summary(*st, found, dir);
  page pg;
  pg.title = "tolvane-report: " + base_name(j.in.file[1]) + " + " + base_name(j.in.file[2]);
  pg.summary = said;
  pg.findings = std::move(checks);
  pg.figures = {
      {"map.svg", "the estimate surface, with the stations and targets", std::move(map_doc)},
      {"stderr.svg", "the calibrated standard error", std::move(stderr_doc)},
      {"crossval.svg", "each station left out: std_ratio on the map and against the normal",
       std::move(crossval_doc)},
      {"variogram.svg", "the stations' semivariogram against the linear model",
       std::move(variogram_doc)},
  };
  pg.tables = {"crossval.csv", "targets.csv", "checks.txt"};
  const page_text html = index_text(pg);
  out.write(index_html_file, html.pieces());
  out.commit();
  // Values written as asterisks, as tolvane warns of them in its rows.
  const std::string cv_path = dir + "/crossval.csv", tg_path = dir + "/targets.csv";
  j.in.file[3] = cv_path;
  cv_notes.write(j.in, 3);
  j.in.file[3] = tg_path;
  tg_notes.write(j.in, 3);
  j.in.file[3] = {};
  say(said);
  const auto errors = std::count_if(found.begin(), found.end(),
                                    [](const finding& f) { return f.lvl == level::error; });
  if (errors > 0) {
    j.in.say("warning", dir + "/checks.txt: " + std::to_string(errors) +
                            (errors == 1 ? " finding is an error" : " findings are errors") +
                            ": look at them before the estimates are used");
    textio::end_run(textio::exit_status::input_cut);
  }
  textio::end_run(j.in.cut_short ? textio::exit_status::input_cut : textio::exit_status::normal);
}

}  // namespace report
