#include "report/checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "report/cond.hpp"
#include "report/svg.hpp"
#include "report/variogram.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"

namespace report {
namespace {

constexpr double mile = 5280.0;

std::string trim_label(const run::label8& l) {
  return std::string(run::trimmed(run::text_of(l)));
}

std::string feet(double d) {
  return d < 2.0 * mile ? fmt(d, d < 10.0 ? 2 : 0) + " ft" : fmt(d / mile, 1) + " miles";
}

}  // namespace

bool parse_trs(std::string_view l, trs& out) {
  if (l.size() < 8) return false;
  auto digit = [&](int i) { return l[i] >= '0' && l[i] <= '9'; };
  for (int i : {0, 1, 3, 4, 6, 7})
    if (!digit(i)) return false;
  auto two = [&](int i) { return (l[i] - '0') * 10 + (l[i + 1] - '0'); };
  const char ns = static_cast<char>(l[2] & ~0x20), ew = static_cast<char>(l[5] & ~0x20);
  if ((ns != 'N' && ns != 'S') || (ew != 'E' && ew != 'W')) return false;
  const int sec = two(6);
  if (sec < 1 || sec > 36) return false;
  out.township = ns == 'N' ? two(0) : -two(0);
  out.range = ew == 'E' ? two(3) : -two(3);
  out.row = (sec - 1) / 6;
  const int along = (sec - 1) % 6;
  out.col = out.row % 2 == 0 ? 5 - along : along;  // even rows run east to west
  return true;
}

namespace {

// The names of the kinds, in the order of the enumeration.
constexpr std::string_view kind_names[] = {
    "units",           "swapped-xy",     "conditioning",   "uncalibrated",
    "variogram-shape", "near-duplicate", "no-data",        "line-ends",
    "null-item",       "header-record",  "duplicate-trs",  "isolated",
    "trs-position",    "outlier",        "label-mismatch", "label-names-station",
    "far-outside",     "spans-lines",    "ignored-text",   "not-checked"};
static_assert(std::size(kind_names) == static_cast<std::size_t>(kind::not_checked) + 1);

using findings = std::vector<finding>;

void add(findings& f, level lv, kind k, int file, std::int32_t rec, long line, std::string text) {
  f.push_back({lv, k, file, rec, line, std::move(text)});
}

std::string station_name(std::int32_t i) {
  return "station " + std::to_string(i + 1);
}

// Coordinates: PLSS section centroids lie about a mile (5280 ft) apart.
void not_checked(findings& f, std::string text) {
  add(f, level::note, kind::not_checked, 1, 0, 0, std::move(text));
}

void units(const check_input& in, findings& f) {
  const run::stations& s = *in.s;
  if (s.n < 2) return not_checked(f, "units: fewer than two stations");
  bool small = true;
  for (std::int32_t i = 0; i < s.n; ++i)
    small = small && std::fabs(s.x[i]) <= 360.0 && std::fabs(s.y[i]) <= 90.0;
  if (small)
    add(f, level::error, kind::units, 1, 0, 0,
        "the coordinates all lie within 360 by 90: they look like degrees, not feet");
  else if (in.spacing >= 1000.0 && in.spacing <= 2500.0)
    add(f, level::error, kind::units, 1, 0, 0,
        "the stations lie a median " + fmt(in.spacing, 0) +
            " apart, near a mile in metres (1609): the coordinates look like metres, not feet");
}

void conditioning(const check_input& in, findings& f) {
  const verdict v = judge(in.rcond, conditioning_cause(*in.s, in.rcond, in.rcond_centred));
  add(f, v.serious ? level::error : level::note, kind::conditioning, 1, 0, 0,
      "reciprocal condition number " + std::string(fmt_g(in.rcond)) + ": " + v.text);
}

// Why the slope of the variogram could not be calibrated, when it could not.
void uncalibrated(const check_input& in, findings& f) {
  if (in.slope > 0.0 && std::isfinite(in.slope)) return;
  const run::stations& s = *in.s;
  std::string why;
  for (std::int32_t i = 0; i < s.n && why.empty(); ++i)
    if (!std::isfinite(s.rsp[i]))
      why = station_name(i) + " has the response " + fmt_g(s.rsp[i]) +
            ", which takes part in every estimate";
  if (why.empty() && s.n <= 2 * run::idr + 2)
    why = "with " + std::to_string(s.n) +
          " stations, one left out leaves no more stations than drift terms";
  if (why.empty()) why = "no station could be left out of the system";
  add(f, level::warning, kind::uncalibrated, 1, 0, 0,
      "the variogram's slope cannot be calibrated by cross-validation (" + why +
          "): the targets' std_error is left empty");
}

// A semivariogram that levels off where the linear model keeps rising: its
// binned values gain, from the near third of the distances to the middle
// third, less than sill_rise of what a line through the origin gains.
void variogram_shape(const check_input& in, findings& f) {
  if (!std::isless(in.variogram_rise, sill_rise)) return;  // also NaN: not measured
  char rise[32], limit[32];
  std::snprintf(rise, sizeof rise, "%.2f", in.variogram_rise);
  std::snprintf(limit, sizeof limit, "%.2f", sill_rise);
  add(f, level::note, kind::variogram_shape, 1, 0, 0,
      "the stations' semivariogram levels off within " + feet(in.variogram_reach) +
          " (from the near third of that range to the middle third it rises " + rise +
          " times as much as a line does, below " + limit +
          "): the linear variogram does not suit these data, and the standard errors of "
          "targets far from the stations are too large; see variogram.svg");
}

// Stations closer than 1 ft to an earlier one.
void near_duplicates(const check_input& in, findings& f) {
  const run::stations& s = *in.s;
  for (std::int32_t i = 0; i < s.n; ++i)
    for (std::int32_t j = 0; j < i; ++j) {
      const double dx = s.x[i] - s.x[j], dy = s.y[i] - s.y[j];
      if (!(dx * dx + dy * dy < 1.0)) continue;
      const double d = std::hypot(dx, dy);
      add(f, level::error, kind::near_duplicate, 1, i + 1, s.trace[i].first_line,
          station_name(i) + " lies " + fmt(d, 3) + " ft from station " + std::to_string(j + 1) +
              " (line " + std::to_string(s.trace[j].first_line) +
              "): near-duplicates make the system ill-conditioned");
    }
}

// Each TRS label, and the first station that carries it.
std::map<std::string, std::int32_t> first_with_label(const run::stations& s) {
  std::map<std::string, std::int32_t> by_label;
  for (std::int32_t i = 0; i < s.n; ++i) {
    const std::string lab = trim_label(s.trs[i]);
    if (!lab.empty()) by_label.emplace(lab, i);
  }
  return by_label;
}

// Stations that share a TRS label with an earlier one.
void duplicate_labels(const check_input& in, findings& f) {
  const run::stations& s = *in.s;
  std::map<std::string, std::int32_t> by_label;
  for (std::int32_t i = 0; i < s.n; ++i) {
    const std::string lab = trim_label(s.trs[i]);
    if (lab.empty()) continue;
    auto [it, fresh] = by_label.emplace(lab, i);
    if (!fresh)
      add(f, level::warning, kind::duplicate_trs, 1, i + 1, s.trace[i].first_line,
          station_name(i) + " has the TRS label " + lab + " of station " +
              std::to_string(it->second + 1) + " (line " +
              std::to_string(s.trace[it->second].first_line) + ")");
  }
}

bool no_data_marker(double r) {
  return std::isnan(r) || r == -9999.0 || r == -999.0 || std::fabs(r) == 1e30;
}

void no_data(const check_input& in, findings& f) {
  const run::stations& s = *in.s;
  for (std::int32_t i = 0; i < s.n; ++i)
    if (no_data_marker(s.rsp[i]))
      add(f, level::error, kind::no_data, 1, i + 1, s.trace[i].first_line,
          station_name(i) + " has the response " + fmt_g(s.rsp[i]) +
              ", a common no-data marker, kriged as a value");
}

// Responses far outside the middle 99.9 % of the others.
void outliers(const check_input& in, findings& f) {
  const run::stations& s = *in.s;
  std::vector<double> v;
  for (std::int32_t i = 0; i < s.n; ++i)
    if (!no_data_marker(s.rsp[i])) v.push_back(s.rsp[i]);
  if (v.size() < 4) return not_checked(f, "outlier: fewer than four stations with a value");
  std::sort(v.begin(), v.end());
  // The nearest ranks inside the middle 99.9 %; with fewer than 2000 values
  // these are the second smallest and second largest.
  const double m = static_cast<double>(v.size() - 1);
  const double lo = v[static_cast<std::size_t>(std::max(1.0, std::ceil(0.0005 * m)))];
  const double hi = v[static_cast<std::size_t>(std::min(m - 1.0, std::floor(0.9995 * m)))];
  const double w = hi - lo;
  for (std::int32_t i = 0; i < s.n && w > 0.0; ++i) {
    const double r = s.rsp[i];
    if (!no_data_marker(r) && (r < lo - w || r > hi + w))
      add(f, level::warning, kind::outlier, 1, i + 1, s.trace[i].first_line,
          station_name(i) + " has the response " + fmt_g(r) + ", far outside the range " +
              fmt_g(lo) + " ... " + fmt_g(hi) + " of the other stations");
  }
}

// Stations whose nearest neighbour lies ten station spacings or more away: a
// slip in a coordinate, seen whether or not the labels tell a position.
void isolated(const check_input& in, findings& f) {
  const run::stations& s = *in.s;
  if (s.n < 3 || !(in.spacing > 0.0))
    return not_checked(f, "isolated: fewer than three stations apart");
  // The nearest by hypot, the first of equals. hypot is slow, so the least
  // square of each station's distances picks out first the few that can be
  // nearest (all within far more than rounding of it), and only those are
  // measured. Squares are taken only of differences whose squares and sum
  // stay normal and finite, so that they raise no flag the note reports;
  // any other pair is measured as well.
  auto mid = [](double v) {
    const double a = std::fabs(v);
    return a == 0.0 || (a >= 1e-150 && a <= 1e150);
  };
  // Each station's nearest, on the engine's threads when they are free, the
  // findings after, in station order.
  std::vector<double> nearest(static_cast<std::size_t>(s.n), INFINITY);
  std::vector<std::int32_t> which(static_cast<std::size_t>(s.n), -1);
  // Coordinates of 0 or of magnitudes 1e-130 .. 1e150 (any survey's) leave
  // every difference one whose square mid() allows: a nonzero difference is
  // at least an ulp of 1e-130 and at most 2e150. Then the least square needs
  // no test a pair, and the loop runs on vectors.
  const auto plain = [](double v) {
    const double a = std::fabs(v);
    return a == 0.0 || (a >= 1e-130 && a <= 1e150);
  };
  bool all_plain = true;
  for (std::int32_t i = 0; i < s.n; ++i) all_plain = all_plain && plain(s.x[i]) && plain(s.y[i]);
  const auto least_square = [&](std::int32_t i) {
    double least = INFINITY;
    if (all_plain) {
      const double xi = s.x[i], yi = s.y[i];
      for (std::int32_t j = 0; j < i; ++j) {
        const double dx = xi - s.x[j], dy = yi - s.y[j], q = dx * dx + dy * dy;
        least = q < least ? q : least;
      }
      for (std::int32_t j = i + 1; j < s.n; ++j) {
        const double dx = xi - s.x[j], dy = yi - s.y[j], q = dx * dx + dy * dy;
        least = q < least ? q : least;
      }
      return least;
    }
    for (std::int32_t j = 0; j < s.n; ++j) {
      const double dx = s.x[i] - s.x[j], dy = s.y[i] - s.y[j];
      if (j != i && mid(dx) && mid(dy)) least = std::min(least, dx * dx + dy * dy);
    }
    return least;
  };
  const auto nearest_of = [&](std::int32_t i0, std::int32_t i1) {
    for (std::int32_t i = i0; i < i1; ++i) {
      const double least = least_square(i);
      const double within = least * (1.0 + 1e-9);
      double best = INFINITY;
      std::int32_t near = -1;
      for (std::int32_t j = 0; j < s.n; ++j) {
        if (j == i) continue;
        const double dx = s.x[i] - s.x[j], dy = s.y[i] - s.y[j];
        if ((all_plain || (mid(dx) && mid(dy))) && !(dx * dx + dy * dy <= within)) continue;
        const double d = std::hypot(dx, dy);
        if (d < best) best = d, near = j;
      }
      nearest[i] = best;
      which[i] = near;
    }
  };
  run::in_shares(s.n, 2.0 * s.n, nearest_of, in.shares);
  for (std::int32_t i = 0; i < s.n; ++i) {
    const double best = nearest[i];
    const std::int32_t near = which[i];
    if (near >= 0 && best >= 10.0 * in.spacing && std::isfinite(best))
      add(f, level::warning, kind::isolated, 1, i + 1, s.trace[i].first_line,
          station_name(i) + " lies " + feet(best) + " from its nearest neighbour, " +
              station_name(near) + ", " + fmt(best / in.spacing, 0) +
              " times the median spacing of the stations (" + feet(in.spacing) +
              "): look at its coordinates");
  }
}

// TRS labels against the position that the township's numbering and the
// labelled neighbours in the same township give, for the coordinates x, y.
// Each township needs three labelled stations; its corner is the median of
// what they put it at. How many stations were placed, and the misfits.
struct placed {
  std::int32_t checked = 0;
  std::vector<std::pair<std::int32_t, double>> off;  // station, distance from its place
  double median = 0.0;                               // of the distances of all checked
};
placed place_by_labels(const run::stations& s, const double* x, const double* y) {
  placed out;
  std::map<std::pair<int, int>, std::vector<std::int32_t>> town;
  std::vector<trs> lab(static_cast<std::size_t>(s.n));
  for (std::int32_t i = 0; i < s.n; ++i)
    if (parse_trs(run::text_of(s.trs[i]), lab[i]))
      town[{lab[i].township, lab[i].range}].push_back(i);
  auto median = [](std::vector<double> a) {
    std::nth_element(a.begin(), a.begin() + a.size() / 2, a.end());
    return a[a.size() / 2];
  };
  std::vector<double> all;
  for (const auto& [key, members] : town) {
    if (members.size() < 3) continue;
    std::vector<double> ox, oy;
    for (std::int32_t i : members) {
      ox.push_back(x[i] - lab[i].col * mile);
      oy.push_back(y[i] + lab[i].row * mile);
    }
    const double cx = median(ox), cy = median(oy);
    for (std::int32_t i : members) {
      ++out.checked;
      const double px = cx + lab[i].col * mile, py = cy - lab[i].row * mile;
      const double d = std::hypot(x[i] - px, y[i] - py);
      all.push_back(d);
      if (d > mile / 2) out.off.emplace_back(i, d);
    }
  }
  std::sort(out.off.begin(), out.off.end());
  if (!all.empty()) out.median = median(all);
  return out;
}

// The positions the labels give; when most stations miss them and nearly all
// fit with x and y exchanged, that one cause is named instead of each miss.
void label_positions(const check_input& in, findings& f) {
  const run::stations& s = *in.s;
  const placed given = place_by_labels(s, s.x, s.y);
  if (given.checked == 0)
    return not_checked(f, "trs-position: no township with three stations labelled TTdRRdSS");
  const std::int32_t missed = static_cast<std::int32_t>(given.off.size());
  if (given.checked >= 6 && given.median > mile / 2) {
    // Most miss as given; exchanged, the typical miss is less than a third.
    const placed swapped = place_by_labels(s, s.y, s.x);
    const std::int32_t fit = swapped.checked - static_cast<std::int32_t>(swapped.off.size());
    if (swapped.checked == given.checked && 3.0 * swapped.median < given.median) {
      add(f, level::error, kind::swapped_xy, 1, 0, 0,
          "x and y look swapped: " + std::to_string(missed) + " of " +
              std::to_string(given.checked) +
              " labelled stations lie more than half a mile from where their sections put "
              "them, and with x and y exchanged " +
              std::to_string(fit) +
              " fit; the stations' places, and what lies outside them, are wrong");
      return;
    }
  }
  for (const auto& [i, d] : given.off)
    add(f, level::warning, kind::trs_position, 1, i + 1, s.trace[i].first_line,
        station_name(i) + " (" + trim_label(s.trs[i]) + ") lies " + feet(d) +
            " from where its section number and its township's other stations put it");
}

// The header line's first item a number: the line reads as a record.
void header_record(const check_input& in, findings& f) {
  std::string_view item(in.s->header_item.data(), in.s->header_item.size());
  item = run::trimmed(item.substr(0, item.find('\0')));
  std::int32_t next = 0, istat = 0;
  if (item.empty() || item.find_first_of("0123456789") == std::string_view::npos) return;
  (void)utl::realin(item, 1, next, istat);
  if (istat == 0)
    add(f, level::warning, kind::header_record, 1, 0, in.s->header_line,
        "the header line begins with a number and reads as a station record: if the file has "
        "no header, its first station is lost");
}

// The records of one input file, as the record checks look at them.
struct record_file {
  int file;
  const char* what;  // what a record is called
  const textio::read_trace* tr;
  std::int32_t n;

  std::string name(std::int32_t r) const { return std::string(what) + " " + std::to_string(r + 1); }
};

std::array<record_file, 2> record_files(const check_input& in) {
  return {{{1, "station", in.s->trace, in.s->n}, {2, "target", in.t->trace, in.t->n}}};
}

// A lone carriage return as line end, once per file: the first record after
// which the rest of the file was read as one line.
void line_ends(const check_input& in, findings& f) {
  for (const record_file& rf : record_files(in))
    for (std::int32_t r = 0; r < rf.n; ++r)
      if (rf.tr[r].lone_cr_in_rest) {
        add(f, level::error, kind::line_ends, rf.file, r + 1, rf.tr[r].first_line,
            "lines end in a carriage return alone: the rest of the file after " + rf.name(r) +
                " was read as one line");
        break;
      }
}

void null_items(const check_input& in, findings& f) {
  for (const record_file& rf : record_files(in))
    for (std::int32_t r = 0; r < rf.n; ++r)
      if (rf.tr[r].null_items != 0)
        add(f, level::warning, kind::null_item, rf.file, r + 1, rf.tr[r].first_line,
            rf.name(r) + " gives no value for an item: it keeps the value of the record before");
}

void spanning_records(const check_input& in, findings& f) {
  for (const record_file& rf : record_files(in))
    for (std::int32_t r = 0; r < rf.n; ++r)
      if (rf.tr[r].last_line > rf.tr[r].first_line)
        add(f, level::note, kind::spans_lines, rf.file, r + 1, rf.tr[r].first_line,
            rf.name(r) + " is read from lines " + std::to_string(rf.tr[r].first_line) + " to " +
                std::to_string(rf.tr[r].last_line));
}

void unread_text(const check_input& in, findings& f) {
  for (const record_file& rf : record_files(in))
    for (std::int32_t r = 0; r < rf.n; ++r)
      if (rf.tr[r].text_after_items)
        add(f, level::note, kind::ignored_text, rf.file, r + 1, rf.tr[r].last_line,
            "text after the last item of " + rf.name(r) + " is not read");
}

std::string target_name(std::int32_t k) {
  return "target " + std::to_string(k + 1);
}

// A target that names a station by istn but carries another station's label.
void label_mismatches(const check_input& in, findings& f) {
  const run::stations& s = *in.s;
  const targets& t = *in.t;
  for (std::int32_t k = 0; k < t.n; ++k) {
    if (t.istn[k] == 0) continue;
    const std::string lab = trim_label(t.label[k]);
    const std::string own = trim_label(s.trs[t.istn[k] - 1]);
    if (!lab.empty() && lab != own)
      add(f, level::warning, kind::label_mismatch, 2, k + 1, t.trace[k].first_line,
          target_name(k) + " names station " + std::to_string(t.istn[k]) + " (" + own +
              ") but carries the label " + lab + ": its row takes station " +
              std::to_string(t.istn[k]) + "'s values and label");
  }
}

// A kriged target whose label is a station's TRS label.
void labels_naming_stations(const check_input& in, findings& f) {
  const targets& t = *in.t;
  const std::map<std::string, std::int32_t> by_label = first_with_label(*in.s);
  for (std::int32_t k = 0; k < t.n; ++k) {
    if (t.istn[k] != 0) continue;
    const std::string lab = trim_label(t.label[k]);
    auto it = lab.empty() ? by_label.end() : by_label.find(lab);
    if (it != by_label.end())
      add(f, level::warning, kind::label_names_station, 2, k + 1, t.trace[k].first_line,
          target_name(k) + " is kriged (istn 0), yet its label " + lab + " names station " +
              std::to_string(it->second + 1));
  }
}

// Kriged targets more than two station spacings outside the stations' hull.
void far_outside(const check_input& in, findings& f) {
  const targets& t = *in.t;
  if (in.hull->empty() || !(in.spacing > 0.0)) {
    if (std::find(t.istn, t.istn + t.n, 0) != t.istn + t.n)
      not_checked(f, "far-outside: fewer than two stations apart");
    return;
  }
  for (std::int32_t k = 0; k < t.n; ++k) {
    if (t.istn[k] != 0) continue;
    const double d = hull_distance(*in.hull, {t.x[k], t.y[k]});
    if (in.spacing > 0.0 && d > 2.0 * in.spacing && std::isfinite(d))
      add(f, level::warning, kind::far_outside, 2, k + 1, t.trace[k].first_line,
          target_name(k) + " lies " + feet(d) +
              " outside the stations' hull, more than two station "
              "spacings (" +
              feet(in.spacing) + "): an extrapolation");
  }
}

}  // namespace

std::string_view name_of(kind k) {
  return kind_names[static_cast<std::size_t>(k)];
}

std::vector<finding> run_checks(const check_input& in) {
  std::vector<finding> f;
  units(in, f);
  conditioning(in, f);
  uncalibrated(in, f);
  variogram_shape(in, f);
  near_duplicates(in, f);
  no_data(in, f);
  line_ends(in, f);
  null_items(in, f);
  header_record(in, f);
  duplicate_labels(in, f);
  isolated(in, f);
  label_positions(in, f);
  outliers(in, f);
  label_mismatches(in, f);
  labels_naming_stations(in, f);
  far_outside(in, f);
  spanning_records(in, f);
  unread_text(in, f);
  std::stable_sort(f.begin(), f.end(), [](const finding& a, const finding& b) {
    if (a.lvl != b.lvl) return a.lvl < b.lvl;
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.file != b.file) return a.file < b.file;
    return a.record < b.record;
  });
  return f;
}

std::string checks_text(const std::vector<finding>& f, std::string_view file1,
                        std::string_view file2) {
  static constexpr std::size_t shown = 20;  // per kind; the rest are counted
  static constexpr const char* names[] = {"error", "warning", "note"};
  std::size_t count[3] = {0, 0, 0};
  for (const finding& x : f) ++count[static_cast<int>(x.lvl)];
  std::string out =
      "tolvane-report checks of " + std::string(file1) + " and " + std::string(file2) + "\n";
  out += std::to_string(count[0]) + " errors, " + std::to_string(count[1]) + " warnings, " +
         std::to_string(count[2]) + " notes\n";
  for (std::size_t i = 0; i < f.size();) {
    std::size_t j = i;
    while (j < f.size() && f[j].kind == f[i].kind && f[j].lvl == f[i].lvl) ++j;
    out += "\n";
    for (std::size_t k = i; k < j && k < i + shown; ++k) {
      const finding& x = f[k];
      out += names[static_cast<int>(x.lvl)];
      out += ": ";
      out += x.file == 1 ? file1 : file2;
      // Appended piece by piece: g++ 12 -O3 warns falsely on "text" + string here.
      if (x.line > 0) out.append(":").append(std::to_string(x.line));
      if (x.record > 0) out.append(": record ").append(std::to_string(x.record));
      out.append(": ").append(name_of(x.kind)).append(": ").append(x.text).append("\n");
    }
    if (j - i > shown)
      out.append("... and ")
          .append(std::to_string(j - i - shown))
          .append(" more ")
          .append(name_of(f[i].kind))
          .append(" findings\n");
    i = j;
  }
  return out;
}

}  // namespace report
