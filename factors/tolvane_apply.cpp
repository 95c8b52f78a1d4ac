// tolvane-apply: tolvane's kriged file for new responses of the stations of a
// factor file, byte for byte, without solving again; with --sets, for any
// number of response sets of one table at once.
//
//   tolvane-apply <factor file> <grid file> <kriged rsp file>
//   tolvane-apply --sets <factor file> <response table> <output folder>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "factors/factors.hpp"
#include "factors/sites.hpp"
#include "run/internal/sites.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"

namespace factors {
namespace {

using textio::num;
using textio::txt;

constexpr std::string_view usage =
    "Usage: tolvane-apply <factor file> <grid file> <kriged rsp file>";

constexpr std::string_view help =
    "Usage: tolvane-apply <factor file> <grid file> <kriged rsp file>\n"
    "       tolvane-apply --sets <factor file> <response table> <output folder>\n"
    "\n"
    "Writes tolvane's kriged rsp file, byte for byte, from the weights of <factor file>\n"
    "(made by tolvane-factors) and the responses of <grid file>, whose stations must\n"
    "be those of the factor file. With --sets, <response table> gives one set per\n"
    "column (header: TRS s1 s2 ...; then a line per station: label, responses), and\n"
    "<output folder> receives <set>.csv for every set and sets.csv with all of them.\n"
    "\n"
    "Options: --help (this text), --version.\n"
    "Exit status: 0 normal end, 1 error stop, 2 failing file operation,\n"
    "3 an input file was not read whole (see the warnings).\n";

constexpr std::int32_t chunk_sets = 128;  // sets applied and written at a time

[[noreturn]] void stop(const run::input& in, const std::string& text) {
  in.say("error", text);
  textio::end_run(textio::exit_status::error_stop);
}

[[noreturn]] void cannot_write(const std::string& path, int err) {
  const std::string line = "tolvane-apply: cannot write " + path + ": " + std::strerror(err) + "\n";
  (void)!::write(2, line.data(), line.size());
  textio::end_run(textio::exit_status::io_error);
}

std::string num17(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

std::string label_text(const run::label8& l) {
  return "'" + std::string(run::trimmed(run::text_of(l))) + "'";
}

// The factor file at path, loaded and checked; an error stop when it cannot
// be opened or is not whole and sound.
void load(const run::input& in, const std::string& path, run::factor_bytes& bytes,
          run::factors& f) {
  if (const std::string why = run::load_factor_file(path, bytes); !why.empty()) {
    in.say("error", "cannot open " + path + ": " + why);
    utl::error("Error opening file " + path);
  }
  if (const std::string why = run::read_factors(bytes.p.get(), bytes.size, f); !why.empty())
    stop(in, path + ": " + why);
}

// The stations of the grid file against the factor file's: the first record
// that differs, its line and what differs, or a count that differs.
void same_stations(const run::input& in, const run::stations& s, const run::factors& f) {
  const std::string file(in.file[1]);
  const std::int32_t n = std::min(s.n, f.nstn);
  for (std::int32_t i = 0; i < n; ++i) {
    const bool x = std::bit_cast<std::uint64_t>(s.x[i]) == std::bit_cast<std::uint64_t>(f.x[i]);
    const bool y = std::bit_cast<std::uint64_t>(s.y[i]) == std::bit_cast<std::uint64_t>(f.y[i]);
    const bool l = s.trs[i] == f.trs[i];
    if (x && y && l) continue;
    std::string what;
    if (!x)
      what = "x is " + num17(s.x[i]) + ", the factor file's " + num17(f.x[i]);
    else if (!y)
      what = "y is " + num17(s.y[i]) + ", the factor file's " + num17(f.y[i]);
    else
      what = "the label is " + label_text(s.trs[i]) + ", the factor file's " + label_text(f.trs[i]);
    // A station of the factor file at the same place: the order differs.
    for (std::int32_t k = 0; k < f.nstn && (!x || !y); ++k)
      if (std::bit_cast<std::uint64_t>(s.x[i]) == std::bit_cast<std::uint64_t>(f.x[k]) &&
          std::bit_cast<std::uint64_t>(s.y[i]) == std::bit_cast<std::uint64_t>(f.y[k])) {
        what += " (it is the factor file's station " + std::to_string(k + 1) +
                ": the stations are in another order)";
        break;
      }
    stop(in, file + ": record " + std::to_string(i + 1) + " (line " + std::to_string(s.line[i]) +
                 ") is not the factor file's station " + std::to_string(i + 1) + ": " + what);
  }
  if (s.n != f.nstn)
    stop(in, file + ": " + std::to_string(s.n) + " stations, the factor file's " +
                 std::to_string(f.nstn) +
                 (s.n < f.nstn ? "; record " + std::to_string(s.n + 1) + " is missing" : ""));
}

// The output must not be one of the inputs: it replaces its file whole.
void not_an_input(run::input& in, const std::string& out) {
  for (int k = 1; k <= 2; ++k) {
    std::error_code ec;
    if (std::filesystem::equivalent(std::string(in.file[k]), out, ec)) {
      in.say("error", "cannot open " + out + ": is the same file as argument " + std::to_string(k));
      utl::error("Error opening file " + out);
    }
  }
}

struct apply_state {
  run::job j{"tolvane-apply"};
  run::factor_bytes bytes;
  run::factors f;
};

[[noreturn]] void one_set(int argc, char** argv) {
  const auto st = std::make_unique_for_overwrite<apply_state>();
  run::job& j = st->j;
  run::factors& f = st->f;
  run::argument_count(j.in, argc,
                      "the factor file, the station file and the output file, in that order (or "
                      "--sets, the factor file, the response table and the output folder)",
                      usage);
  std::string arg[4];
  for (int i = 1; i <= 3; ++i) {
    arg[i] = std::string(run::trimmed(argv[i]));
    textio::write_edited(textio::console, "(2(1x,a,i5))",
                         {txt(" cmd arg "), num(i), txt(" file "), txt(arg[i])},
                         run::sites::arg_line);
    if (i == 1) load(j.in, arg[1], st->bytes, f);
    if (i == 2) {
      j.in.file[1] = arg[2];
      const int code = textio::open(run::stations_ch, arg[2], "OLD", run::sites::open_file);
      if (code != 0) {
        j.in.say("error", "cannot open " + arg[2] + ": " + run::open_failure(j.in, 1, code));
        utl::error("Error opening file " + arg[2]);
      }
    }
  }
  // Warnings name the files by their part in tolvane's run: the stations,
  // the targets the factors were made from, the kriged file.
  j.in.file[2] = arg[1];
  not_an_input(j.in, arg[3]);
  j.in.file[1] = arg[2];
  j.in.file[2] = f.target_file;
  j.in.file[3] = arg[3];
  {
    const int dirfd =
        ::open(run::split_path(arg[3]).first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) cannot_write(arg[3], errno);
    ::close(dirfd);
  }

  run::station_pass(j);
  run::station_lines(j);
  same_stations(j.in, j.stn, f);
  // What forming the weights raised is part of this run's arithmetic too.
  textio::merge_fp_flags(f.fp);
  run::repeat_notes(j.in, f);
  textio::write_edited(textio::console, "(1x,a)", {txt(f.header)}, run::sites::header_echo);

  std::vector<double> est(static_cast<std::size_t>(f.nkriged));
  krige::applyweights(f.w, f.nstn, j.stn.rsp, 1, est.data(), f.nkriged, f.nstn);
  krige::retire_threads();  // the run's last call: they end while the table is written
  const run::kriged_text kt(f);
  std::vector<char> out(kt.size());
  run::kriged_text::stars stars;
  kt.fill(out.data(), j.stn.rsp, 1, est.data(), 1, stars);
  if (const int err = run::write_whole(arg[3], out.data(), out.size()); err != 0)
    cannot_write(arg[3], err);
  run::kriged_text::warn(j.in, stars);
  textio::end_run(j.in.cut_short ? textio::exit_status::input_cut : textio::exit_status::normal);
}

// --- Many sets -------------------------------------------------------------------

// One item of a table line: blanks or one comma end it, two commas with
// nothing between give an empty item; a quoted item keeps what its quotes hold.
struct cell {
  std::string_view text;
  std::size_t at;  // where it begins in the line
  bool empty;
};

bool next_cell(std::string_view line, std::size_t& p, cell& c) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  while (p < line.size() && blank(line[p])) ++p;
  if (p >= line.size()) return false;
  c.at = p;
  if (line[p] == ',') {
    ++p;
    c = {{}, c.at, true};
    return true;
  }
  std::size_t b = p, e;
  if (line[p] == '\'' || line[p] == '"') {
    const std::size_t q = line.find(line[p], p + 1);
    b = p + 1;
    e = q == std::string_view::npos ? line.size() : q;
    p = q == std::string_view::npos ? line.size() : q + 1;
  } else {
    while (p < line.size() && !blank(line[p]) && line[p] != ',') ++p;
    e = p;
  }
  c.text = line.substr(b, e - b);
  c.empty = false;
  while (p < line.size() && blank(line[p])) ++p;
  if (p < line.size() && line[p] == ',') ++p;
  return true;
}

// Whether every character is a digit, '.', 'e', 'E' or '-': the text of a
// plain number, which from_chars reads as the edited reader does.
bool plain_number_text(std::string_view t) {
  for (const char ch : t)
    if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '-'))
      return false;
  return true;
}

// A plain number's text read as the edited reader reads it; false for any
// other text, which only number() can judge. Safe on any thread.
bool plain_number(std::string_view t, double& v) {
  if (t.empty() || !plain_number_text(t) || t[0] == 'e' || t[0] == 'E') return false;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  return r.ec == std::errc{} && r.ptr == t.data() + t.size();
}

// A response as the station file's reader takes it. Other than plain
// numbers it uses the edited reader, which is for the main thread alone.
bool number(std::string_view t, double& v) {
  if (t.empty()) return false;
  if (plain_number(t, v)) return true;
  if (t.size() > 64) return false;
  const std::string layout = "(f" + std::to_string(t.size()) + ".0)";
  return textio::read_edited(t, layout, {textio::ref(v)}, sites::table_number, textio::capture) ==
         0;
}

// A cell's response: plain numbers on any thread, other text only on the
// main thread, where the edited reader may be used.
enum class cell_read { number, main_thread_only, not_a_number };

cell_read cell_number(std::string_view t, bool main_thread, double& v) {
  if (plain_number(t, v)) return cell_read::number;
  if (!main_thread) return cell_read::main_thread_only;
  return number(t, v) ? cell_read::number : cell_read::not_a_number;
}

run::label8 label_of(std::string_view t) {
  run::label8 l;
  l.fill(' ');
  std::memcpy(l.data(), t.data(), std::min<std::size_t>(t.size(), 8));
  return l;
}

// A set name that names a file of the folder and nothing else.
std::string bad_name(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.front() == '.') return "is not a plain file name";
  if (s.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return "is not a plain file name";
  for (char ch : s)
    if (static_cast<unsigned char>(ch) < 32 || ch == 127) return "is not a plain file name";
  if (s.size() > 200) return "is longer than 200 characters";
  if (s == "sets") return "would be written over by sets.csv";
  return {};
}

struct set_stats {
  double rmin = 0.0, rmax = 0.0;
  std::int32_t nzero = 0;
};

struct table {
  std::string path;
  int fd = -1;
  std::vector<std::string> names;
  std::vector<set_stats> stats;
  // For station i and chunk c, where the chunk's first cell begins, at[i * (chunks + 1) + c];
  // the last entry of a station is where its line ends.
  std::vector<std::uint64_t> at;
  std::int32_t chunks = 0;
};

// Reads a whole line from fd at offset into s; false at the end of the file.
struct line_reader {
  int fd = -1;
  std::uint64_t pos = 0;  // of the next line
  std::string buf;
  std::size_t head = 0;
  std::uint64_t buf_at = 0;  // file offset of buf[0]
  bool eof = false;
  long number = 0;

  bool next(std::string& line, std::uint64_t& start, int& err) {
    line.clear();
    start = buf_at + head;
    for (;;) {
      const std::size_t nl = buf.find('\n', head);
      if (nl != std::string::npos) {
        line.append(buf, head, nl - head);
        head = nl + 1;
        break;
      }
      line.append(buf, head, std::string::npos);
      buf_at += buf.size();
      buf.clear();
      head = 0;
      if (eof) {
        if (line.empty()) return false;
        break;
      }
      buf.resize(1 << 16);
      const ssize_t k = ::read(fd, buf.data(), buf.size());
      if (k < 0) {
        if (errno == EINTR) {
          buf.clear();
          continue;
        }
        err = errno;
        return false;
      }
      buf.resize(static_cast<std::size_t>(k));
      if (k == 0) eof = true;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    return true;
  }
};

// A station line of a piece of the table: where it begins in the file and
// in the piece, its length (CR cut), its line number and its station.
struct scan_line {
  std::uint64_t start;
  std::size_t off, len;
  long number;
  std::int32_t station;
};

enum class fault_kind { none, label, empty_cell, not_a_number, more_cells };

// The first fault of a part: its line (index into the piece's lines), the
// set, and the cell's place in the line.
struct scan_fault {
  fault_kind kind = fault_kind::none;
  std::size_t line = 0;
  std::int32_t set = 0;
  std::size_t cell_at = 0, cell_len = 0;
};

struct scan_part {
  std::vector<set_stats> stats;  // the part's ranges, from those of no value
  scan_fault fault;
  bool slow = false;  // met a cell only the main thread can read
};

struct scan_work {
  const char* piece;
  const std::vector<scan_line>* lines;
  const run::factors* f;
  table* t;
  std::int32_t k;
  int parts;
  std::vector<scan_part>* out;
  std::size_t lines_checked = 0;
  bool main_thread = false;  // the part runs on the main thread: any cell is read
};

constexpr std::size_t scan_piece = std::size_t{1} << 20;  // bytes read at a time

// Lines of part `part`: the label, every cell, the ranges; a part stops at
// its first fault. Nothing here allocates or ends the run.
void scan_lines(void* ctx, int part) {
  const scan_work& w = *static_cast<const scan_work*>(ctx);
  scan_part& sp = (*w.out)[static_cast<std::size_t>(part)];
  const std::size_t n = w.lines_checked;
  const auto fault = [&](fault_kind kind, std::size_t l, std::int32_t s, const cell& c) {
    const char* const begin = w.piece + (*w.lines)[l].off;
    const bool text = c.text.data() != nullptr && !c.text.empty();
    sp.fault = {kind, l, s, text ? static_cast<std::size_t>(c.text.data() - begin) : 0,
                text ? c.text.size() : 0};
  };
  for (std::size_t l = n * part / w.parts; l < n * (part + 1) / w.parts; ++l) {
    const scan_line& sl = (*w.lines)[l];
    const std::string_view line(w.piece + sl.off, sl.len);
    const std::int32_t i = sl.station;
    std::size_t p = 0;
    cell c{};
    (void)next_cell(line, p, c);
    if (c.empty || label_of(c.text) != w.f->trs[i]) {
      fault(fault_kind::label, l, 0, c);
      return;
    }
    std::uint64_t* at = &w.t->at[static_cast<std::size_t>(i) * (w.t->chunks + 1)];
    for (std::int32_t s = 0; s < w.k; ++s) {
      if (!next_cell(line, p, c) || c.empty) {
        fault(fault_kind::empty_cell, l, s, c);
        return;
      }
      double v = 0.0;
      if (const cell_read got = cell_number(c.text, w.main_thread, v); got != cell_read::number) {
        if (got == cell_read::main_thread_only)
          sp.slow = true;
        else
          fault(fault_kind::not_a_number, l, s, c);
        return;
      }
      if (s % chunk_sets == 0) at[s / chunk_sets] = sl.start + c.at;
      set_stats& ss = sp.stats[static_cast<std::size_t>(s)];
      // As tolvane's console lines: strict tests, so a NaN is no end of the range.
      if (v > ss.rmax) ss.rmax = v;
      if (v < ss.rmin) ss.rmin = v;
      if (std::fabs(v) < 1e-9) ++ss.nzero;
    }
    if (next_cell(line, p, c)) {
      fault(fault_kind::more_cells, l, 0, c);
      return;
    }
    at[w.t->chunks] = sl.start + line.size();
  }
}

// The stop for a part's first fault, in the words of one pass over the lines.
[[noreturn]] void say_fault(const run::input& in, const run::factors& f, const table& t,
                            const char* piece, const scan_line& sl, const scan_fault& ft) {
  const std::int32_t i = sl.station;
  const std::string where = t.path + ": line " + std::to_string(sl.number);
  const std::string text(piece + sl.off + ft.cell_at, ft.cell_len);
  if (ft.kind == fault_kind::label)
    stop(in, where + ": station " + std::to_string(i + 1) + " is '" + text +
                 "', the factor file's " + label_text(f.trs[i]));
  const std::string who = where + " (station " + std::to_string(i + 1) + ", " +
                          std::string(run::trimmed(run::text_of(f.trs[i]))) + ")";
  if (ft.kind == fault_kind::empty_cell)
    stop(in, who + ", set " + t.names[static_cast<std::size_t>(ft.set)] + ": empty cell");
  if (ft.kind == fault_kind::not_a_number)
    stop(in, who + ", set " + t.names[static_cast<std::size_t>(ft.set)] + ": '" + text +
                 "' cannot be read as a number");
  stop(in, who + ": more cells than the " + std::to_string(t.names.size()) + " sets");
}

// The first reading of the table: the set names, every station's label and
// cells checked, each set's range and zeros, and where each chunk begins.
void scan_table(const run::input& in, const run::factors& f, table& t) {
  line_reader r;
  r.fd = t.fd;
  std::string line;
  std::uint64_t start = 0;
  int err = 0;
  auto failed = [&] {
    in.say("error", "cannot read " + t.path + ": " + std::strerror(err));
    textio::end_run(textio::exit_status::io_error);
  };
  while (r.next(line, start, err) && line.find_first_not_of(" \t") == std::string::npos) {
  }
  if (err != 0) failed();
  {
    std::size_t p = 0;
    cell c{};
    bool first = true;
    std::set<std::string_view> seen;
    while (next_cell(line, p, c)) {
      if (first) {
        first = false;
        continue;
      }
      const std::string name(c.text);
      if (const std::string why = bad_name(name); !why.empty() || c.empty)
        stop(in, t.path + ": line " + std::to_string(r.number) + ": the set name '" + name + "' " +
                     (c.empty ? "is empty" : why));
      t.names.push_back(name);
    }
    if (t.names.empty())
      stop(in, t.path + ": line " + std::to_string(r.number) +
                   (r.number == 0 ? ": the table is empty" : ": its header names no set"));
    for (const std::string& s : t.names)
      if (!seen.insert(s).second) stop(in, t.path + ": the set name '" + s + "' is given twice");
  }
  const std::int32_t k = static_cast<std::int32_t>(t.names.size());
  t.chunks = (k + chunk_sets - 1) / chunk_sets;
  t.stats.resize(static_cast<std::size_t>(k));
  t.at.resize(static_cast<std::size_t>(f.nstn) * (t.chunks + 1));
  // The station lines a piece of the file at a time: the piece's lines are
  // found in order, then checked and read in shares of them; the first fault
  // in the file's order stops the run, and the parts' ranges join in order.
  std::vector<char> piece;
  std::vector<scan_line> lines;
  std::vector<scan_part> parts;
  std::uint64_t pos = r.buf_at + r.head;  // the next line's offset in the file
  long number = r.number;
  std::int32_t i = 0;
  bool excess = false, at_end = false;
  std::size_t have = 0;  // bytes of piece read, from pos on
  while (!excess && !(at_end && have == 0)) {
    if (piece.size() < scan_piece) piece.resize(scan_piece);
    while (!at_end && have < piece.size()) {
      const ssize_t got =
          ::pread(t.fd, piece.data() + have, piece.size() - have, static_cast<off_t>(pos + have));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        err = errno;
        failed();
      }
      if (got == 0) at_end = true;
      have += static_cast<std::size_t>(got);
      if (std::memchr(piece.data(), '\n', have) != nullptr) break;
      // A line longer than the piece: room for it.
      if (have == piece.size()) piece.resize(2 * piece.size());
    }
    // The whole lines of the piece (the last one may end at the file's end).
    lines.clear();
    std::size_t b = 0;
    while (b < have) {
      const char* nl = static_cast<const char*>(std::memchr(piece.data() + b, '\n', have - b));
      if (nl == nullptr && !at_end) break;
      const std::size_t e = nl == nullptr ? have : static_cast<std::size_t>(nl - piece.data());
      std::size_t len = e - b;
      if (len > 0 && piece[b + len - 1] == '\r') --len;
      ++number;
      const std::string_view line(piece.data() + b, len);
      b = nl == nullptr ? have : e + 1;
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      const std::size_t off = static_cast<std::size_t>(line.data() - piece.data());
      if (i == f.nstn) {
        excess = true;
        lines.push_back({pos + off, off, len, number, -1});
        break;
      }
      lines.push_back({pos + off, off, len, number, i++});
    }
    const std::size_t checked = excess ? lines.size() - 1 : lines.size();
    scan_work w{piece.data(), &lines, &f, &t, k, 1, &parts};
    w.parts = static_cast<int>(
        std::clamp<std::size_t>(checked / 2, 1, static_cast<std::size_t>(krige::thread_count())));
    w.lines_checked = checked;
    if (parts.size() < static_cast<std::size_t>(w.parts))
      parts.resize(static_cast<std::size_t>(w.parts));
    const auto fresh = [&](int q) {
      scan_part& sp = parts[static_cast<std::size_t>(q)];
      sp.stats.assign(static_cast<std::size_t>(k), set_stats{});
      sp.fault = {};
      sp.slow = false;
    };
    for (int q = 0; q < w.parts; ++q) fresh(q);
    if (checked > 0) krige::share(w.parts, scan_lines, &w);
    // A cell that is no plain number: the piece again, whole, on this thread.
    if (std::any_of(parts.begin(), parts.begin() + w.parts,
                    [](const scan_part& sp) { return sp.slow; })) {
      w.parts = 1;
      w.main_thread = true;
      fresh(0);
      scan_lines(&w, 0);
    }
    for (int q = 0; q < w.parts; ++q) {
      const scan_part& sp = parts[static_cast<std::size_t>(q)];
      if (sp.fault.kind != fault_kind::none)
        say_fault(in, f, t, piece.data(), lines[sp.fault.line], sp.fault);
      for (std::int32_t s = 0; s < k; ++s) {
        const set_stats& ps = sp.stats[static_cast<std::size_t>(s)];
        set_stats& ss = t.stats[static_cast<std::size_t>(s)];
        // The first largest and smallest in the file's order, as one pass finds them.
        if (ps.rmax > ss.rmax) ss.rmax = ps.rmax;
        if (ps.rmin < ss.rmin) ss.rmin = ps.rmin;
        ss.nzero += ps.nzero;
      }
    }
    if (excess)
      stop(in, t.path + ": line " + std::to_string(lines.back().number) +
                   ": more stations than the factor file's " + std::to_string(f.nstn));
    // What is left of the piece begins the next one.
    std::memmove(piece.data(), piece.data() + b, have - b);
    pos += b;
    have -= b;
  }
  if (i < f.nstn)
    stop(in, t.path + ": " + std::to_string(i) + " stations, the factor file's " +
                 std::to_string(f.nstn) + "; station " + std::to_string(i + 1) + " (" +
                 label_text(f.trs[i]) + ") is missing");
}

// The responses of sets s0 .. s0+ck-1 into z, a row of ck per station: the
// stations in shares, each part reading its stations' cells of the chunk.
struct chunk_read {
  const table* t;
  std::int32_t nstn, c, ck, parts;
  double* z;
  std::vector<std::string>* bufs;  // a part's line piece
  std::vector<char>* changed;      // per part: 1 the table is other than scanned, 2 a slow cell
  bool main_thread = false;        // the part runs on the main thread: any cell is read
};

void read_chunk_part(void* ctx, int part) {
  chunk_read& r = *static_cast<chunk_read*>(ctx);
  const table& t = *r.t;
  // The part's room, as long as the longest piece of the chunk: a worker
  // allocates nothing.
  char* const room = (*r.bufs)[static_cast<std::size_t>(part)].data();
  for (std::int32_t i = r.nstn * part / r.parts; i < r.nstn * (part + 1) / r.parts; ++i) {
    const std::uint64_t* at = &t.at[static_cast<std::size_t>(i) * (t.chunks + 1)];
    const std::string_view buf(room, at[r.c + 1] - at[r.c]);
    const ssize_t k = ::pread(t.fd, room, buf.size(), static_cast<off_t>(at[r.c]));
    std::size_t p = 0;
    cell cl{};
    for (std::int32_t s = 0; s < r.ck; ++s) {
      double v = 0.0;
      if (k != static_cast<ssize_t>(buf.size()) || !next_cell(buf, p, cl) || cl.empty) {
        (*r.changed)[static_cast<std::size_t>(part)] = 1;
        return;
      }
      if (const cell_read got = cell_number(cl.text, r.main_thread, v); got != cell_read::number) {
        (*r.changed)[static_cast<std::size_t>(part)] = got == cell_read::main_thread_only ? 2 : 1;
        return;
      }
      r.z[static_cast<std::size_t>(i) * r.ck + s] = v;
    }
  }
}

void read_chunk(const run::input& in, const table& t, std::int32_t nstn, std::int32_t c,
                std::int32_t ck, std::vector<double>& z, std::vector<std::string>& bufs) {
  const int parts = std::clamp(nstn / 32, 1, krige::thread_count());
  std::size_t longest = 0;
  for (std::int32_t i = 0; i < nstn; ++i) {
    const std::uint64_t* at = &t.at[static_cast<std::size_t>(i) * (t.chunks + 1)];
    longest = std::max<std::size_t>(longest, at[c + 1] - at[c]);
  }
  if (bufs.size() < static_cast<std::size_t>(parts)) bufs.resize(static_cast<std::size_t>(parts));
  for (std::string& b : bufs)
    if (b.size() < longest) b.resize(longest);
  std::vector<char> changed(static_cast<std::size_t>(parts), 0);
  chunk_read r{&t, nstn, c, ck, parts, z.data(), &bufs, &changed};
  krige::share(parts, read_chunk_part, &r);
  // A cell that is no plain number: the chunk again, whole, on this thread.
  if (std::find(changed.begin(), changed.end(), 2) != changed.end() &&
      std::find(changed.begin(), changed.end(), 1) == changed.end()) {
    r.parts = 1;
    r.main_thread = true;
    changed.assign(1, 0);
    read_chunk_part(&r, 0);
  }
  for (const char ch : changed)
    if (ch != 0) stop(in, t.path + ": changed while it was read");
}

// What the workers of one chunk share; every buffer is taken before they start.
struct chunk_work {
  const run::kriged_text* kt;
  const run::factors* f;
  const double* z;
  const double* est;
  std::int32_t ck, parts;
  std::vector<run::whole_file>* files;  // the chunk's sets
  std::int32_t s0;
  std::vector<int>* err;
  std::vector<run::kriged_text::stars>* stars;
  std::vector<char>* bufs;  // a file's room per part
  // sets.csv: the rows' pieces of this chunk
  run::whole_file* table;
  const std::string* prefix;  // the rows' first columns, 61 bytes each
  std::size_t head, row_len, piece_at, piece_len;
  bool first, last;
  std::vector<char>* pieces;
  std::vector<int>* table_err;
};

void write_sets(void* ctx, int part) {
  chunk_work& w = *static_cast<chunk_work*>(ctx);
  char* buf = w.bufs->data() + static_cast<std::size_t>(part) * w.kt->size();
  for (std::int32_t s = w.ck * part / w.parts; s < w.ck * (part + 1) / w.parts; ++s) {
    const std::int32_t g = w.s0 + s;
    w.kt->fill(buf, w.z + s, w.ck, w.est + s, w.ck, (*w.stars)[g]);
    run::whole_file& file = (*w.files)[g];
    int e = file.write(buf, w.kt->size());
    // Its writing to the disk begun now, beside the later sets: the flush of
    // them all at the end then has little left to wait for.
    if (e == 0) (void)::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (e == 0) e = file.finish(false);  // synced with the others, below
    (*w.err)[g] = e;
  }
}

void write_table_rows(void* ctx, int part) {
  chunk_work& w = *static_cast<chunk_work*>(ctx);
  const std::int32_t m = static_cast<std::int32_t>(w.f->rec.size());
  const std::size_t prefix = w.first ? 61 : 0, end = w.last ? 2 : 0;
  const std::size_t len = prefix + 17 * static_cast<std::size_t>(w.ck) + end;
  for (std::int32_t r = m * part / w.parts; r < m * (part + 1) / w.parts; ++r) {
    char* p = w.pieces->data() + static_cast<std::size_t>(r) * len;
    char* q = p;
    if (w.first) {
      std::memcpy(q, w.prefix->data() + static_cast<std::size_t>(r) * 61, 61);
      q += 61;
    }
    const run::factor_record& fr = w.f->rec[r];
    for (std::int32_t s = 0; s < w.ck; ++s) {
      *q++ = ',';
      const double v = fr.istn != 0 ? w.z[static_cast<std::size_t>(fr.istn - 1) * w.ck + s]
                                    : w.est[static_cast<std::size_t>(fr.row) * w.ck + s];
      (void)run::response_field(q, v);
      q += 16;
    }
    if (w.last) {
      *q++ = '\r';
      *q++ = '\n';
    }
    const std::size_t at = w.head + static_cast<std::size_t>(r) * w.row_len + w.piece_at;
    if (const int e = w.table->write_at(p, len, at); e != 0) (*w.table_err)[part] = e;
  }
}

[[noreturn]] void many_sets(int argc, char** argv) {
  const auto st = std::make_unique_for_overwrite<apply_state>();
  run::input& in = st->j.in;
  run::factors& f = st->f;
  if (argc != 5) {
    in.say("error",
           "expected --sets and three arguments: the factor file, the response table and the "
           "output folder, in that order");
    utl::error("Usage: tolvane-apply --sets <factor file> <response table> <output folder>");
  }
  const std::string fpath(run::trimmed(argv[2])), dir(run::trimmed(argv[4]));
  table t;
  t.path = std::string(run::trimmed(argv[3]));
  load(in, fpath, st->bytes, f);
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) cannot_write(dir, errno);
  t.fd = ::open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (t.fd < 0) {
    in.say("error", "cannot open " + t.path + ": " + std::strerror(errno));
    utl::error("Error opening file " + t.path);
  }
  scan_table(in, f, t);
  textio::merge_fp_flags(f.fp);
  const std::int32_t k = static_cast<std::int32_t>(t.names.size());
  for (std::int32_t s = 0; s < k; ++s)
    textio::write_list(textio::console,
                       {txt(t.names[s] + ":"), txt(" Response range from "), num(t.stats[s].rmin),
                        txt(" to "), num(t.stats[s].rmax),
                        txt(", no. zero values (|rspstn(i)| < 1e-9) ="), num(t.stats[s].nzero)},
                       sites::set_line);
  in.file[1] = t.path;
  in.file[2] = f.target_file;
  run::repeat_notes(in, f);

  // sets.csv: its header line, then rows of equal length written piece by piece.
  const std::int32_t m = static_cast<std::int32_t>(f.rec.size());
  std::string head = "     rec,        x_ft,        y_ft,     TRS,  kriged,    istn";
  for (const std::string& s : t.names)
    head += "," + std::string(s.size() < 16 ? 16 - s.size() : 0, ' ') + s;
  head += "\r\n";
  const std::size_t row_len = 61 + 17 * static_cast<std::size_t>(k) + 2;
  std::string prefix;
  prefix.reserve(static_cast<std::size_t>(m) * 61);
  {
    std::array<char, 61> rec;
    std::int32_t nkriged = 0;
    for (std::int32_t r = 0; r < m; ++r) {
      const run::factor_record& fr = f.rec[r];
      const int i = fr.istn - 1;
      const bool copied = fr.istn != 0;
      textio::write_edited(rec, "(i8,1h,,2(f12.0,1h,),a8,2(1h,,i8))",
                           {num(r + 1), num(copied ? f.x[i] : fr.x), num(copied ? f.y[i] : fr.y),
                            txt(run::text_of(copied ? f.trs[i] : fr.label)),
                            num(copied ? 0 : ++nkriged), num(fr.istn)},
                           sites::sets_prefix);
      prefix.append(rec.data(), rec.size());
    }
  }
  run::whole_file table_file;
  std::vector<run::whole_file> files(static_cast<std::size_t>(k));
  // A stop takes every temporary file away: the folder keeps its old files.
  auto fail = [&](const std::string& name, int err) {
    for (run::whole_file& w : files) w.discard();
    table_file.discard();
    cannot_write(name.empty() ? dir : dir + "/" + name, err);
  };
  int e = table_file.create(dirfd, "sets.csv");
  if (e == 0) e = table_file.write(head.data(), head.size());
  if (e != 0) fail("sets.csv", e);

  const run::kriged_text kt(f);
  std::vector<int> err(static_cast<std::size_t>(k), 0);
  std::vector<run::kriged_text::stars> stars(static_cast<std::size_t>(k));
  const int threads = krige::thread_count();
  std::vector<char> bufs(kt.size() * static_cast<std::size_t>(std::min(threads, chunk_sets)));
  std::vector<char> pieces;
  std::vector<double> z, est;
  std::vector<std::string> buf;
  std::size_t piece_at = 0;
  for (std::int32_t c = 0; c < t.chunks; ++c) {
    const std::int32_t s0 = c * chunk_sets, ck = std::min(chunk_sets, k - s0);
    z.resize(static_cast<std::size_t>(f.nstn) * ck);
    est.resize(static_cast<std::size_t>(f.nkriged) * ck);
    read_chunk(in, t, f.nstn, c, ck, z, buf);
    krige::applyweights(f.w, f.nstn, z.data(), ck, est.data(), f.nkriged, f.nstn);
    for (std::int32_t s = s0; s < s0 + ck; ++s)
      if (const int ce = files[s].create(dirfd, t.names[s] + ".csv"); ce != 0)
        fail(t.names[s] + ".csv", ce);
    chunk_work w{&kt,
                 &f,
                 z.data(),
                 est.data(),
                 ck,
                 std::min(threads, ck),
                 &files,
                 s0,
                 &err,
                 &stars,
                 &bufs,
                 &table_file,
                 &prefix,
                 head.size(),
                 row_len,
                 piece_at,
                 0,
                 c == 0,
                 c == t.chunks - 1,
                 &pieces,
                 nullptr};
    krige::share(w.parts, write_sets, &w);
    for (std::int32_t s = s0; s < s0 + ck; ++s)
      if (err[s] != 0) fail(t.names[s] + ".csv", err[s]);
    w.piece_len = (w.first ? 61 : 0) + 17 * static_cast<std::size_t>(ck) + (w.last ? 2 : 0);
    pieces.resize(w.piece_len * static_cast<std::size_t>(m));
    w.parts = std::max(1, std::min(threads, m / 256));
    std::vector<int> table_err(static_cast<std::size_t>(w.parts), 0);
    w.table_err = &table_err;
    krige::share(w.parts, write_table_rows, &w);
    for (int te : table_err)
      if (te != 0) fail("sets.csv", te);
    piece_at += w.piece_len;
  }
  if ((e = table_file.finish(false)) != 0) fail("sets.csv", e);
  // The sets' files and sets.csv on disk in one flush of the file system,
  // which costs far less than a flush of each; every file is whole: only now
  // do they take their names.
  if (::syncfs(dirfd) != 0) fail("", errno);
  for (std::int32_t s = 0; s < k; ++s)
    if ((e = files[s].commit()) != 0) fail(t.names[s] + ".csv", e);
  if ((e = table_file.commit()) != 0) fail("sets.csv", e);
  if (::fsync(dirfd) != 0) cannot_write(dir, errno);
  std::string name;
  for (std::int32_t s = 0; s < k; ++s) {
    name = dir + "/" + t.names[s] + ".csv";
    in.file[3] = name;
    run::kriged_text::warn(in, stars[s]);
  }
  textio::end_run(in.cut_short ? textio::exit_status::input_cut : textio::exit_status::normal);
}

}  // namespace

void run_apply(int argc, char** argv) {
  run::start("tolvane-apply", help, argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--sets") many_sets(argc, argv);
  one_set(argc, argv);
}

}  // namespace factors
