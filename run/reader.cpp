#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "run/internal/sites.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"

namespace run {
namespace {

using textio::capture;
using textio::num;
using textio::txt;

std::string at_record(std::int32_t rec, long line) {
  return "record " + std::to_string(rec) + " (line " + std::to_string(line) + ")";
}

// Why a record read that failed with `status` was more than the clean end of
// the file: a value that cannot be read, or a file ending inside a record.
// Empty for a clean end.
std::string read_failure(int ch, int status, std::int32_t rec) {
  textio::read_trace t = textio::last_read(ch);
  if (status == textio::end_of_file) {
    if (t.any_value) return at_record(rec, t.first_line) + " is cut off by the end of the file";
    return {};
  }
  return at_record(rec, t.last_line) +
         " cannot be read: " + std::string(textio::condition_text(status));
}

// Why a pass that stopped at its limit did not read the whole file, or empty:
// more records, or a record after the limit that the system cannot read.
std::string past_limit(int ch, const char* what, int limit) {
  const long line = textio::last_read(ch).last_line;
  const int rest = textio::rest_of_file(ch);
  if (rest == textio::end_of_file) return {};
  if (rest != textio::ok)
    return at_record(limit + 1, textio::last_read(ch).consumed + 1) +
           " cannot be read: " + std::string(textio::condition_text(rest));
  return "more than " + std::to_string(limit) + " " + what + " records; reading stopped after " +
         at_record(limit, line);
}

// Kinds of the notes on an input file: items 0 ... 3 that got no value, then these.
constexpr int label_breaks_row = 4;
constexpr int rest_of_line_lost = 5;
constexpr int no_values = 6;
constexpr int far_from_stations = 7;  // target files only

constexpr const char* station_items[4] = {"x", "y", "the response", "the label"};
constexpr const char* target_items[4] = {"x", "y", "istn", "the label"};

// What an item that got no value holds: the read variable keeps its value.
std::string kept_value(std::int32_t rec, int item, bool target) {
  if (rec > 1) return "the value of the record before is used";
  if (item < 3) return "0 is used";
  return target ? "the label read last from the station file is used" : "blanks are used";
}

// A comma or a line end in a label that a row writes splits or ends the row.
const char* row_breaker(const label8& label) {
  for (char c : label) {
    if (c == ',') return "a comma";
    if (c == '\r') return "a carriage return";
    if (c == '\n') return "a line feed";
  }
  return nullptr;
}

std::string rest_lost(long line, const std::string& after) {
  return "the rest of line " + std::to_string(line) + " after " + after +
         " was not read, as a carriage return without a line feed does not end a line";
}

// Notes on record rec, just read from channel ch into label and the other items.
void note_record(notes& nt, int ch, std::int32_t rec, const label8& label, bool target) {
  const textio::read_trace t = textio::last_read(ch);
  const char* const* names = target ? target_items : station_items;
  for (int k = 0; k < 4; ++k)
    if (((t.null_items >> k) & 1U) != 0 && nt.count(k))
      nt.set(k, at_record(rec, t.first_line) + " gives no value for " + names[k] + "; " +
                    kept_value(rec, k, target));
  if (const char* what = row_breaker(label); what != nullptr && nt.count(label_breaks_row))
    nt.set(label_breaks_row, at_record(rec, t.first_line) + " has a label holding " + what +
                                 (target ? "; its row does not have seven fields"
                                         : "; the rows that copy this station do not have seven "
                                           "fields"));
  if (t.lone_cr_in_rest && nt.count(rest_of_line_lost))
    nt.set(rest_of_line_lost, rest_lost(t.last_line, "record " + std::to_string(rec)));
}

// A record in which no item got a value (a row of only commas, as a
// spreadsheet leaves after its data, or a slash) holds no data: taken as a
// record, it would repeat the record before.
bool holds_no_values(const textio::read_trace& t) {
  return !t.any_given;
}

// Nulls and then the end of the file: such a row is no record cut off either.
bool ends_in_nulls(int status, const textio::read_trace& t) {
  return status == textio::end_of_file && t.any_value && !t.any_given;
}

void note_no_values(notes& nt, const textio::read_trace& t) {
  if (!nt.count(no_values)) return;
  nt.set(no_values, "the record at line " + std::to_string(t.first_line) +
                        " holds no value, only separators (an empty spreadsheet row?); it was "
                        "skipped");
}

// The first record of input arg, looked at before its header is read. A file
// that is not text stops the run here, before its bytes are taken for
// numbers and labels: UTF-16 has a NUL in every other byte of plain text,
// and a workbook's own format has them within its first bytes.
std::string look_at_header(input& in, int arg, int ch, bool skip_blank) {
  const std::string_view rec = textio::peek_record(ch, skip_blank);
  if (rec.find('\0') != std::string_view::npos) {
    in.say("error",
           std::string(in.file[arg]) +
               ": not a text file (UTF-16 or a spreadsheet's own format?); save it as CSV");
    textio::end_run(textio::exit_status::error_stop);
  }
  return std::string(rec);
}

// Whether a header line starts as a record does, with the numbers x, y and
// the response (istn in a target file): the header row was deleted, and the
// first record is passed over as the header.
bool starts_as_record(std::string_view line, bool target, const textio::site& at) {
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // a UTF-8 byte order mark
  // Reading it is no part of the run's arithmetic.
  textio::keep_fp_flags keep;
  double x = 0.0, y = 0.0, r = 0.0;
  std::int32_t istn = 0;
  textio::read_trace t{};
  const int st = target
                     ? textio::read_list(line, {textio::ref(x), textio::ref(y), textio::ref(istn)},
                                         at, capture, &t)
                     : textio::read_list(line, {textio::ref(x), textio::ref(y), textio::ref(r)}, at,
                                         capture, &t);
  return st == 0 && (t.null_items & 0x7U) == 0;
}

void warn_header_record(input& in, int arg, long line) {
  in.warn(arg, "line " + std::to_string(line) +
                   (arg == 1 ? " reads as a station record but was passed over as the header: "
                               "that station is not used"
                             : " reads as a target record but was passed over as the header: "
                               "that target gets no row") +
                   " (is the header row missing?)");
}

}  // namespace

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

void notes::write(input& in, int arg) {
  for (int k = 0; k < kinds; ++k) {
    if (n_[k] == 0) continue;
    if (n_[k] == 1)
      in.warn(arg, text_[k]);
    else
      in.warn(arg, text_[k] + " (" + std::to_string(n_[k]) + " records in all)");
  }
}

void input::say(const char* kind, const std::string& text) const {
  textio::settle_cut();
  std::string line(program);
  line += ": ";
  line += kind;
  line += ": ";
  line += text;
  line += '\n';
  (void)!::write(2, line.data(), line.size());
}

void input::warn(int arg, const std::string& reason) {
  cut_short = true;
  if (kept != nullptr) kept->emplace_back(arg, reason);
  say("warning", std::string(file[arg]) + ": " + reason);
}

void argument_count(const input& in, int argc, std::string_view which, std::string_view usage) {
  const std::int32_t nargs = argc - 1;
  textio::write_list(textio::console, {txt(" tolvane: IARGC()="), num(nargs)}, sites::argc_line);
  if (nargs == 3) return;
  in.say("error", "expected three arguments: " + std::string(which));
  utl::error(usage);
}

void open_files(input& in, char** argv, int opened) {
  static const std::array<std::string_view, 4> status = {"", "OLD             ", "OLD             ",
                                                         "UNKNOWN         "};
  for (int i = 1; i <= 3; ++i) {
    // Taken whole: cutting a long name could open a different file. An empty
    // and an all-blank argument are the same blank name, shown as nothing.
    in.file[i] = trimmed(argv[i]);
    textio::write_edited(textio::console, "(2(1x,a,i5))",
                         {txt(" cmd arg "), num(i), txt(" file "), txt(in.file[i])},
                         sites::arg_line);
    if (i > opened) continue;
    const int code = textio::open(10 + i, in.file[i], status[i], sites::open_file);
    if (code != 0) {
      in.say("error", "cannot open " + std::string(in.file[i]) + ": " + open_failure(in, i, code));
      utl::error(std::string("Error opening file ") + std::string(in.file[i]));
    }
  }
}

void open_inputs(input& in, char** argv, const textio::site& at) {
  for (int i = 1; i <= 2; ++i) {
    in.file[i] = trimmed(argv[i]);
    const int code = textio::open(10 + i, in.file[i], "OLD", at);
    if (code != 0) {
      in.say("error", "cannot open " + std::string(in.file[i]) + ": " + open_failure(in, i, code));
      utl::error(std::string("Error opening file ") + std::string(in.file[i]));
    }
  }
}

std::string open_failure(const input& in, int arg, int code) {
  if (code == textio::already_open) {
    // Open on an earlier channel under this or another name.
    for (int k = 1; k < arg; ++k) {
      std::error_code ec;
      if (std::filesystem::equivalent(std::string(in.file[k]), std::string(in.file[arg]), ec))
        return "is the same file as argument " + std::to_string(k);
    }
  }
  return std::string(textio::condition_text(code));
}

void say_repeated(const input& in, const stations& s, int i, int j) {
  auto which = [&](int k) {
    return "record " + std::to_string(k) + " (line " + std::to_string(s.line[k - 1]) + ", " +
           std::string(trimmed(text_of(s.trs[k - 1]))) + ")";
  };
  in.say("error", std::string(in.file[1]) + ": stations " + which(i) + " and " + which(j) +
                      " are at the same place; remove one of them");
}

bool first_repeated(const stations& s, int& i, int& j) {
  return first_repeated(s.x, s.y, s.n, i, j);
}

bool first_repeated(const double* x, const double* y, std::int32_t n, int& i, int& j) {
  // The pairs in krigmat's order, each with its own test of a zero distance
  // (both squares zero), which raises no flag krigmat would not raise there.
  for (i = 2; i <= n; ++i) {
    for (j = 1; j <= i - 1; ++j) {
      const double dx = x[i - 1] - x[j - 1];
      if (dx * dx != 0.0) continue;
      const double dy = y[i - 1] - y[j - 1];
      if (dy * dy == 0.0) return true;
    }
  }
  return false;
}

bool has_zero_row(const double* x, const double* y, std::int32_t n) {
  // A station's row holds the 1 of the constraint, and so does the
  // constraint's row once there is a station; a drift row holds only the
  // stations' offsets from the origin. The pivot scale takes the largest
  // magnitude by a strict comparison, which no NaN passes.
  bool off_x = false, off_y = false;
  for (std::int32_t i = 0; i < n; ++i) {
    if (std::fabs(x[i] - x0) > 0.0) off_x = true;
    if (std::fabs(y[i] - y0) > 0.0) off_y = true;
  }
  return !(off_x && off_y);
}

void read_stations(input& in, stations& s) {
  const std::string first = look_at_header(in, 1, stations_ch, true);
  std::array<char, 256> header;
  header.fill(' ');
  textio::read_list(stations_ch, {textio::ref(header)}, sites::station_header);
  s.header_item = header;
  s.header_text.fill(' ');
  first.copy(s.header_text.data(), std::min(first.size(), s.header_text.size()));
  s.header_line = textio::last_read(stations_ch).first_line;
  notes nt;
  const textio::read_trace h = textio::last_read(stations_ch);
  if (starts_as_record(first, false, sites::station_header_as_record))
    warn_header_record(in, 1, h.first_line);
  if (h.lone_cr_in_rest) {
    nt.count(rest_of_line_lost);
    nt.set(rest_of_line_lost, rest_lost(h.last_line, "the header"));
  }

  double x = 0.0, y = 0.0, r = 0.0;
  int status = 0;
  while (status == 0 && s.n <= max_stations - 1) {
    status = textio::read_list(
        stations_ch, {textio::ref(x), textio::ref(y), textio::ref(r), textio::ref(in.label)},
        sites::station_read, capture);
    if (ends_in_nulls(status, textio::last_read(stations_ch))) {
      note_no_values(nt, textio::last_read(stations_ch));
      break;
    }
    if (status != 0) {
      const std::string why = read_failure(stations_ch, status, s.n + 1);
      if (!why.empty()) in.warn(1, why);
      break;
    }
    if (holds_no_values(textio::last_read(stations_ch))) {
      note_no_values(nt, textio::last_read(stations_ch));
      continue;
    }
    s.trs[s.n] = in.label;
    s.x[s.n] = x;
    s.y[s.n] = y;
    s.rsp[s.n] = r;
    s.trace[s.n] = textio::last_read(stations_ch);
    s.line[s.n] = s.trace[s.n].first_line;
    ++s.n;
    note_record(nt, stations_ch, s.n, in.label, false);
  }
  if (status == 0) {
    const std::string why = past_limit(stations_ch, "station", max_stations);
    if (!why.empty()) in.warn(1, why);
  }
  nt.write(in, 1);
  textio::close(stations_ch, sites::station_close);
}

std::string target_header(input& in, const textio::site& at) {
  const std::string first = look_at_header(in, 2, targets_ch, false);
  std::array<char, 256> header;
  header.fill(' ');
  textio::read_edited(targets_ch, "(a)", {textio::ref(header)}, at);
  if (starts_as_record(first, true, sites::target_header_as_record)) warn_header_record(in, 2, 1);
  return std::string(trimmed({header.data(), header.size()}));
}

target_reader::target_reader(input& in, const stations& s) : in_(in), stn_(&s), nstn_(s.n) {
  // The largest distance between two stations, as its square. The largest
  // of a set is the same whatever the order it is looked at in (a NaN never
  // wins): four running maxima side by side, so that no compare waits on the
  // one before.
  textio::keep_fp_flags keep;
  double big[4] = {0.0, 0.0, 0.0, 0.0};
  for (int i = 1; i < s.n; ++i) {
    const double xi = s.x[i], yi = s.y[i];
    const auto d2 = [&](int j) {
      const double dx = xi - s.x[j], dy = yi - s.y[j];
      return dx * dx + dy * dy;
    };
    int j = 0;
    for (; j + 4 <= i; j += 4)
      for (int q = 0; q < 4; ++q) big[q] = std::max(big[q], d2(j + q));
    for (; j < i; ++j) big[0] = std::max(big[0], d2(j));
  }
  extent2_ = std::max({extent2_, big[0], big[1], big[2], big[3]});
}

// A point to krige farther from every station than the stations lie from
// each other: coordinates in other units or another system than the
// stations', or an extrapolation far beyond them.
void target_reader::note_far(std::int32_t rec, long line, double x, double y) {
  if (stn_ == nullptr || stn_->n < 2) return;
  textio::keep_fp_flags keep;  // the distances are no part of the run's arithmetic
  double near2 = INFINITY, near = INFINITY;
  for (int i = 0; i < stn_->n; ++i) {
    const double dx = x - stn_->x[i], dy = y - stn_->y[i];
    const double d2 = dx * dx + dy * dy;
    if (d2 <= extent2_) return;
    if (d2 < near2 || near == INFINITY) {
      near2 = d2;
      near = std::hypot(dx, dy);  // the square may overflow, the text should not
    }
  }
  if (!(near2 > extent2_) || !notes_.count(far_from_stations)) return;
  char near_text[32], ext[32];
  std::snprintf(near_text, sizeof near_text, "%.3g", near);
  std::snprintf(ext, sizeof ext, "%.3g", std::sqrt(extent2_));
  notes_.set(far_from_stations,
             at_record(rec, line) + " lies " + near_text +
                 " ft from the nearest station, farther than the stations lie from each other "
                 "(at most " +
                 ext +
                 " ft): mixed units or coordinate systems, or a far extrapolation; its estimate "
                 "is not reliable");
}

bool target_reader::next(target_block& blk) {
  blk.count = 0;
  blk.first = nrec_ + 1;
  while (!ended_ && blk.count < target_block::size) {
    if (nrec_ > max_records - 1) {
      ended_ = true;
      at_limit_ = true;
      break;
    }
    const int status = textio::read_list(
        targets_ch, {textio::ref(x_), textio::ref(y_), textio::ref(istn_), textio::ref(in_.label)},
        sites::target_read, capture);
    if (ends_in_nulls(status, textio::last_read(targets_ch))) {
      ended_ = true;
      note_no_values(notes_, textio::last_read(targets_ch));
      break;
    }
    if (status != 0) {
      ended_ = true;
      held_ = read_failure(targets_ch, status, nrec_ + 1);
      break;
    }
    if (holds_no_values(textio::last_read(targets_ch))) {
      note_no_values(notes_, textio::last_read(targets_ch));
      continue;
    }
    if (istn_ < 0 || istn_ > nstn_) {
      // No station to copy from: the record gives no row and the pass ends.
      ended_ = true;
      held_ = at_record(nrec_ + 1, textio::last_read(targets_ch).first_line) + " names station " +
              std::to_string(istn_) + ", outside 0 ... " + std::to_string(nstn_);
      break;
    }
    ++nrec_;
    note_record(notes_, targets_ch, nrec_, in_.label, true);
    const int k = blk.count++;
    blk.x[k] = x_;
    blk.y[k] = y_;
    blk.istn[k] = istn_;
    blk.label[k] = in_.label;
    blk.trace[k] = textio::last_read(targets_ch);
    if (istn_ == 0) note_far(nrec_, blk.trace[k].first_line, x_, y_);
  }
  return blk.count > 0;
}

void target_reader::end_block() {
  if (!ended_) return;
  if (at_limit_) {
    at_limit_ = false;
    held_ = past_limit(targets_ch, "target", max_records);
  }
  if (!held_.empty()) in_.warn(2, held_);
  held_.clear();
}

double system_rcond(const double*, const krige::luinfo& info, std::int32_t) {
  // krigmatinv formed it beside the inversion.
  return info.rcond;
}

std::string system_warning(double rc, std::int32_t n, std::int32_t idr) {
  if (rc >= rcond_floor) {
    // Three stations fix the constant and both slopes: the weights follow
    // from the drift alone and the estimates are the plane through them.
    if (n <= 2 * idr + 1)
      return "only " + std::to_string(n) +
             " stations, no more than the drift terms; the estimates are the plane "
             "through them, not kriged from the data, and are not reliable";
    return {};
  }
  char num[32];
  std::snprintf(num, sizeof num, "%.2g", rc);
  return std::string("the kriging system is singular or nearly so (reciprocal condition number ") +
         num + "); the estimates are not reliable";
}

double check_system(input& in, const stations& s, const double* lu, const krige::luinfo& info,
                    std::int32_t idr) {
  const double rc = system_rcond(lu, info, s.n + 2 * idr + 1);
  if (const std::string why = system_warning(rc, s.n, idr); !why.empty()) in.warn(1, why);
  return rc;
}

}  // namespace run
