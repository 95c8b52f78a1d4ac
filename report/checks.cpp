#include "report/checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "report/cond.hpp"
#include "report/sites.hpp"
#include "report/svg.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"

namespace report {
namespace {

constexpr double mile = 5280.0;

std::string trim_label(const run::label8& l) {
  return std::string(run::trimmed(run::text_of(l)));
}

std::string feet(double d) {
  return d < 2.0 * mile ? fmt(d, d < 10.0 ? 2 : 0) + " ft" : fmt(d / mile, 1) + " miles";
}

// A second reading needs a file that can be opened again from its start; a
// pipe or device cannot (and a FIFO without a writer would block its opening).
bool regular_file(std::string_view name) {
  struct stat st {};
  return ::stat(std::string(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Lines first ... last of the file, and for each record whether text follows
// its last item on its last line. The records' lines are copied into a
// scratch file, each followed by a line that holds only a slash, and read
// again with one item more than the record has: the extra item receives a
// value only from the record's own last line, since the slash ends the read.
void ignored_text(std::string_view name, const textio::read_trace* tr, std::int32_t n,
                  const std::vector<textio::item>& items, int ch, const std::string& tmpdir,
                  std::vector<bool>& out) {
  out.assign(static_cast<std::size_t>(n), false);
  if (n == 0 || !regular_file(name)) return;
  long last = 0;
  for (std::int32_t r = 0; r < n; ++r) last = std::max(last, tr[r].last_line);
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(last));
  if (textio::open(ch, name, "OLD", sites::scan_open) != 0) return;
  std::array<char, 1024> buf;  // a longer line is cut: its text beyond goes unchecked
  for (long l = 1; l <= last; ++l) {
    buf.fill(' ');
    if (textio::read_edited(ch, "(a)", {textio::ref(buf)}, sites::scan_line, textio::eof_only))
      break;
    lines.emplace_back(run::trimmed({buf.data(), buf.size()}));
  }
  textio::close(ch, sites::scan_close);

  const std::string tmp = tmpdir + "/.scan-" + std::to_string(::getpid()) + ".tmp";
  std::vector<long> end_line(static_cast<std::size_t>(n));  // last record line in the scratch file
  {
    std::ofstream f(tmp, std::ios::binary);
    long at = 0;
    for (std::int32_t r = 0; r < n; ++r) {
      for (long l = tr[r].first_line; l <= tr[r].last_line; ++l) {
        f << (l >= 1 && l <= static_cast<long>(lines.size()) ? lines[l - 1] : std::string())
          << '\n';
        ++at;
      }
      end_line[r] = at;
      f << "/\n";
      ++at;
    }
    if (!f) {
      std::remove(tmp.c_str());
      return;
    }
  }
  if (textio::open(ch, tmp, "OLD", sites::scan_open) == 0) {
    for (std::int32_t r = 0; r < n; ++r) {
      const int st = textio::read_list(ch, textio::items(std::span<const textio::item>(items)),
                                       sites::scan_read, textio::capture);
      const textio::read_trace t = textio::last_read(ch);
      if (st == textio::end_of_file) break;
      const bool extra_null = (t.null_items >> (items.size() - 1)) & 1u;
      out[r] = st != 0 || !extra_null;
      // A read that ended on the record's own last line leaves its slash line.
      if (t.last_line <= end_line[r])
        (void)textio::read_list(ch, textio::items(std::span<const textio::item>()),
                                sites::scan_read, textio::capture);
    }
    textio::close(ch, sites::scan_close);
  }
  std::remove(tmp.c_str());
}

}  // namespace

void scan_stations(std::string_view name, const run::stations& s, int ch, const std::string& tmpdir,
                   station_scan& scan) {
  double x = 0.0, y = 0.0, r = 0.0;
  run::label8 label;
  label.fill(' ');
  std::array<char, 8> extra;
  extra.fill(' ');
  // The header line read as a station record, on its own line.
  if (regular_file(name) && textio::open(ch, name, "OLD", sites::scan_open) == 0) {
    const int st =
        textio::read_list(ch, {textio::ref(x), textio::ref(y), textio::ref(r), textio::ref(label)},
                          sites::scan_read, textio::capture);
    const textio::read_trace t = textio::last_read(ch);
    scan.header_line = t.first_line;
    scan.header_is_record = st == 0 && t.null_items == 0 && t.first_line == t.last_line;
    textio::close(ch, sites::scan_close);
  }
  const std::vector<textio::item> items = {textio::ref(x), textio::ref(y), textio::ref(r),
                                           textio::ref(label), textio::ref(extra)};
  ignored_text(name, s.trace, s.n, items, ch, tmpdir, scan.ignored_text);
}

void scan_targets(std::string_view name, const targets& t, int ch, const std::string& tmpdir,
                  station_scan& scan) {
  double x = 0.0, y = 0.0;
  std::int32_t istn = 0;
  run::label8 label;
  label.fill(' ');
  std::array<char, 8> extra;
  extra.fill(' ');
  const std::vector<textio::item> items = {textio::ref(x), textio::ref(y), textio::ref(istn),
                                           textio::ref(label), textio::ref(extra)};
  ignored_text(name, t.trace, t.n, items, ch, tmpdir, scan.target_ignored);
}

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
    "units",          "conditioning",        "near-duplicate", "no-data",      "line-ends",
    "null-item",      "header-record",       "duplicate-trs",  "trs-position", "outlier",
    "label-mismatch", "label-names-station", "far-outside",    "spans-lines",  "ignored-text"};
static_assert(std::size(kind_names) == static_cast<std::size_t>(kind::ignored_text) + 1);

using findings = std::vector<finding>;

void add(findings& f, level lv, kind k, int file, std::int32_t rec, long line, std::string text) {
  f.push_back({lv, k, file, rec, line, std::move(text)});
}

std::string station_name(std::int32_t i) {
  return "station " + std::to_string(i + 1);
}

// Coordinates: PLSS section centroids lie about a mile (5280 ft) apart.
void units(const check_input& in, findings& f) {
  const run::stations& s = *in.s;
  if (s.n < 2) return;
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
  const verdict v = judge(in.rcond);
  add(f, v.serious ? level::error : level::note, kind::conditioning, 1, 0, 0,
      "reciprocal condition number " + std::string(fmt_g(in.rcond)) + ": " + v.text);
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
  if (v.size() < 4) return;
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

// TRS labels against the position that the township's numbering and the
// labelled neighbours in the same township give. Each township needs three
// labelled stations; its corner is the median of what they put it at.
void label_positions(const check_input& in, findings& f) {
  const run::stations& s = *in.s;
  std::map<std::pair<int, int>, std::vector<std::int32_t>> town;
  std::vector<trs> lab(static_cast<std::size_t>(s.n));
  for (std::int32_t i = 0; i < s.n; ++i)
    if (parse_trs(run::text_of(s.trs[i]), lab[i]))
      town[{lab[i].township, lab[i].range}].push_back(i);
  auto median = [](std::vector<double> a) {
    std::nth_element(a.begin(), a.begin() + a.size() / 2, a.end());
    return a[a.size() / 2];
  };
  for (const auto& [key, members] : town) {
    if (members.size() < 3) continue;
    std::vector<double> ox, oy;
    for (std::int32_t i : members) {
      ox.push_back(s.x[i] - lab[i].col * mile);
      oy.push_back(s.y[i] + lab[i].row * mile);
    }
    const double cx = median(ox), cy = median(oy);
    for (std::int32_t i : members) {
      const double px = cx + lab[i].col * mile, py = cy - lab[i].row * mile;
      const double d = std::hypot(s.x[i] - px, s.y[i] - py);
      if (d > mile / 2)
        add(f, level::warning, kind::trs_position, 1, i + 1, s.trace[i].first_line,
            station_name(i) + " (" + trim_label(s.trs[i]) + ") lies " + feet(d) +
                " from where its section number and its township's other stations put it");
    }
  }
}

void header_record(const check_input& in, findings& f) {
  if (in.scan->header_is_record)
    add(f, level::warning, kind::header_record, 1, 0, in.scan->header_line,
        "the header line reads as a station record: if the file has no header, its first station "
        "is lost");
}

// The records of one input file, as the record checks look at them.
struct record_file {
  int file;
  const char* what;  // what a record is called
  const textio::read_trace* tr;
  std::int32_t n;
  const std::vector<bool>& ignored;  // text left after the last item, by record

  std::string name(std::int32_t r) const { return std::string(what) + " " + std::to_string(r + 1); }
};

std::array<record_file, 2> record_files(const check_input& in) {
  return {{{1, "station", in.s->trace, in.s->n, in.scan->ignored_text},
           {2, "target", in.t->trace, in.t->n, in.scan->target_ignored}}};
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
      if (r < static_cast<std::int32_t>(rf.ignored.size()) && rf.ignored[r])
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
  near_duplicates(in, f);
  no_data(in, f);
  line_ends(in, f);
  null_items(in, f);
  header_record(in, f);
  duplicate_labels(in, f);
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
