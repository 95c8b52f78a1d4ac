#include "tolvane/utl/utl.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "tolvane/textio/textio.hpp"
#include "utl/internal/sites.hpp"

namespace utl {
namespace {

constexpr int file_channel = 8;  // the library's file channel, closed before each routine returns

// Ends the run when the last line read on the library's channel went on
// beyond the `width` characters of its buffer, instead of taking a cut line.
void check_width(std::string_view fname, std::size_t width) {
  textio::read_trace t = textio::last_read(file_channel);
  if (!t.text_in_rest) return;
  error2("Line " + std::to_string(t.first_line) + " longer than " + std::to_string(width) +
             " characters in file",
         fname);
}

std::string_view cut(std::string_view s) {
  return s.substr(0, static_cast<std::size_t>(length(s)));
}

// Copies text into dest, cut to its length or padded with blanks.
void put_text(std::span<char> dest, std::string_view text) {
  std::size_t n = std::min(dest.size(), text.size());
  std::memcpy(dest.data(), text.data(), n);
  std::fill(dest.begin() + static_cast<std::ptrdiff_t>(n), dest.end(), ' ');
}

// Fills buf with head followed by tail, blank-padded, for an error stop that
// trims the whole of it.
std::string_view join(std::span<char> buf, std::string_view head, std::string_view tail) {
  std::size_t n = std::min(head.size(), buf.size());
  put_text(buf.first(n), head);
  put_text(buf.subspan(n), tail);
  return {buf.data(), buf.size()};
}

// How every token reader begins: skips blanks from start, leaves next on
// the first non-blank character or at L + 1, true when a token begins there.
bool find_token(std::string_view line, std::int32_t start, std::int32_t& next,
                std::int32_t& istat) {
  istat = -1;
  next = start;
  return !eol(line, next);
}

// Moves next to the first `stop` character from next on, or to L + 1.
void skip_to(std::string_view line, std::int32_t& next, char stop) {
  auto len = static_cast<std::int32_t>(line.size());
  while (next <= len && line[static_cast<std::size_t>(next - 1)] != stop) ++next;
}

// realin and intin: the unquoted token converted by an edited read of the
// characters from its first to the blank that ended it, when there is one.
// A token longer than the field is a bad value, not the number its first
// characters make.
template <class T>
T number_token(std::string_view line, std::int32_t start, std::int32_t& next, std::int32_t& istat,
               std::string_view layout, textio::site at) {
  constexpr std::int32_t field_width = 32;
  if (!find_token(line, start, next, istat)) return T{0};
  std::int32_t first = next;
  skip_to(line, next, ' ');
  if (next - first > field_width) {
    istat = textio::bad_value;
    return T{0};
  }
  auto last = std::min(next, static_cast<std::int32_t>(line.size()));
  std::string_view record =
      line.substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1));
  T v{0};
  istat = textio::read_edited(record, layout, {textio::ref(v)}, at, textio::capture);
  return istat == 0 ? v : T{0};
}

}  // namespace

// ---- Error stops and lengths -------------------------------------------------

std::int32_t length(std::string_view text) {
  return std::max<std::int32_t>(length0(text), 1);  // a cut text keeps at least one character
}

// Every error stop is a failure of the run: exit status 1, after its console line.
void error(std::string_view msg) {
  textio::write_list(textio::console, {textio::txt(cut(msg))}, sites::error_line);
  textio::end_run(textio::exit_status::error_stop);
}

void error2(std::string_view msg, std::string_view name) {
  textio::write_list(textio::console,
                     {textio::txt(cut(msg)), textio::txt(" "), textio::txt(cut(name))},
                     sites::error2_line);
  textio::end_run(textio::exit_status::error_stop);
}

void errorint(std::string_view msg, std::int32_t ival) {
  textio::write_list(textio::console, {textio::txt(cut(msg)), textio::txt(" "), textio::num(ival)},
                     sites::errorint_line);
  textio::end_run(textio::exit_status::error_stop);
}

void errordbl(std::string_view msg, double dval) {
  textio::write_list(textio::console, {textio::txt(cut(msg)), textio::txt(" "), textio::num(dval)},
                     sites::errordbl_line);
  textio::end_run(textio::exit_status::error_stop);
}

// ---- String helpers ----------------------------------------------------------

std::int32_t length0(std::string_view text) {
  for (std::size_t k = text.size(); k > 0; --k)
    if (text[k - 1] != ' ') return static_cast<std::int32_t>(k);
  return 0;
}

void uppercase(std::span<char> text) {
  for (char& ch : text)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
}

std::int32_t linefix(std::span<char> line) {
  for (char& ch : line) {
    auto code = static_cast<unsigned char>(ch);
    if (code < 32 || code > 126) ch = ' ';
  }
  if (!line.empty() && line[0] == '#') return 1;
  if (length0({line.data(), line.size()}) == 0) return -1;
  return 0;
}

bool eol(std::string_view line, std::int32_t& pos) {
  auto len = static_cast<std::int32_t>(line.size());
  while (pos <= len && line[static_cast<std::size_t>(pos - 1)] == ' ') ++pos;
  return pos > len;
}

// ---- Token readers -----------------------------------------------------------

std::array<char, 256> charin(std::string_view line, std::int32_t start, std::int32_t& next,
                             std::int32_t& istat) {
  std::array<char, 256> token;
  token.fill(' ');
  if (!find_token(line, start, next, istat)) return token;
  auto len = static_cast<std::int32_t>(line.size());
  std::int32_t first = next;
  std::int32_t end = 0;  // one past the token's last character
  if (line[static_cast<std::size_t>(next - 1)] == '"') {
    first = ++next;
    skip_to(line, next, '"');
    if (next > len) return token;  // no closing quote: no token
    end = next++;
  } else {
    skip_to(line, next, ' ');
    end = next;
  }
  put_text(token,
           line.substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(end - first)));
  istat = 0;
  return token;
}

double realin(std::string_view line, std::int32_t start, std::int32_t& next, std::int32_t& istat) {
  return number_token<double>(line, start, next, istat, "(G32.0)", sites::realin_read);
}

std::int32_t intin(std::string_view line, std::int32_t start, std::int32_t& next,
                   std::int32_t& istat) {
  return number_token<std::int32_t>(line, start, next, istat, "(I32)", sites::intin_read);
}

// ---- Year tables -------------------------------------------------------------

void checkhdr(std::string_view fname, std::string_view hdr, const std::array<char, 32>* labels,
              std::int32_t ndata) {
  std::int32_t pos = 1;
  std::int32_t istat = 0;
  (void)charin(hdr, pos, pos, istat);
  if (istat != 0) error2("Invalid time label", fname);
  for (std::int32_t i = 0; i < ndata; ++i) {
    std::array<char, 256> token = charin(hdr, pos, pos, istat);
    if (istat != 0) error2("Invalid data label", fname);
    std::array<char, 32> label;
    std::copy_n(token.begin(), label.size(), label.begin());
    uppercase(label);
    if (label != labels[i]) {
      std::array<char, 24 + 32> msg;
      error2(join(msg, "Data label out of order ", {label.data(), label.size()}), fname);
    }
  }
}

void readyears(std::string_view fname, double* values, const std::array<char, 32>* labels,
               std::int32_t ndata, std::int32_t year1, std::int32_t year2) {
  // Held as 64-bit so that a span over the whole integer range does not overflow.
  std::int64_t nyears = std::max<std::int64_t>(0, std::int64_t{year2} - year1 + 1);
  std::fill_n(values, nyears * std::max(ndata, 0), 0.0);

  if (textio::open(file_channel, fname, "OLD", sites::years_open) != 0)
    error2("Cannot open file", fname);
  std::array<char, 1024> line;
  if (textio::read_edited(file_channel, "(A)", {textio::ref(line)}, sites::years_first,
                          textio::capture) != 0)
    error2("Cannot read file", fname);
  check_width(fname, line.size());
  checkhdr(fname, {line.data(), line.size()}, labels, ndata);

  for (;;) {
    if (textio::read_edited(file_channel, "(A)", {textio::ref(line)}, sites::years_next,
                            textio::eof_only))
      break;
    if (line[0] != '#') check_width(fname, line.size());  // a comment may run on
    if (linefix(line) != 0) continue;
    std::string_view text(line.data(), line.size());
    std::int32_t pos = 1;
    std::int32_t istat = 0;
    std::int32_t year = intin(text, pos, pos, istat);
    if (istat != 0) error2("Invalid year in file", fname);
    if (year < year1 || year > year2) continue;
    double* row = values + (std::int64_t{year} - year1);
    for (std::int32_t i = 0; i < ndata; ++i) {
      row[i * nyears] = realin(text, pos, pos, istat);
      if (istat != 0) error2("Invalid data in file", fname);
    }
  }
  textio::close(file_channel, sites::years_close);
}

// ---- Zone flags --------------------------------------------------------------

void readflags(std::string_view fname, std::int32_t* flags, std::int32_t nrow, std::int32_t ncol,
               std::span<char> znames, std::int32_t namelen, std::int32_t& nzone,
               std::int32_t maxzone) {
  auto width = static_cast<std::size_t>(std::max(ncol, 0));
  std::size_t cells = static_cast<std::size_t>(std::max(nrow, 0)) * width;
  auto row = [&](std::int32_t i) {
    return std::span<std::int32_t>(flags + static_cast<std::size_t>(i) * width, width);
  };
  // Entry k (from 0) of the names, kept inside znames whatever the caller passed.
  auto name_entry = [&](std::int32_t k) {
    auto len = static_cast<std::size_t>(std::max(namelen, 0));
    std::size_t at = std::min(static_cast<std::size_t>(k) * len, znames.size());
    return znames.subspan(at, std::min(len, znames.size() - at));
  };

  if (!fname.empty() && fname[0] == '*' && length0(fname.substr(1)) == 0) {
    nzone = 1;
    put_text(name_entry(0), "*");
    std::fill_n(flags, cells, 1);
    return;
  }

  if (maxzone <= 0) {
    if (textio::open(file_channel, fname, "OLD", sites::flags_open) != 0)
      error2("Error opening file", fname);
    for (std::int32_t i = 0; i < nrow; ++i)
      if (textio::read_edited(file_channel, "(999I2)", row(i), sites::flags_row, textio::capture) !=
          0)
        error2("Error reading file", fname);
    textio::close(file_channel, sites::flags_close);
    return;
  }

  if (textio::open(file_channel, fname, "OLD", sites::zones_open) != 0)
    error2("Error opening file", fname);
  std::array<char, 4096> line;
  textio::read_edited(file_channel, "(A)", {textio::ref(line)}, sites::zones_header);
  check_width(fname, line.size());
  std::string_view header(line.data(), line.size());
  nzone = 0;
  std::int32_t pos = 1;
  for (;;) {
    std::int32_t istat = 0;
    std::array<char, 256> token = charin(header, pos, pos, istat);
    if (istat != 0) break;
    ++nzone;
    if (nzone > maxzone) error2("Too many zones in", fname);
    put_text(name_entry(nzone - 1), {token.data(), token.size()});
  }
  // One column per cell while a zone number has one digit. The trailing blank
  // belongs to these layout texts; blanks after the closing parenthesis are allowed.
  std::string_view layout = nzone <= 9 ? "(999I1) " : "(999I2) ";
  for (std::int32_t i = 0; i < nrow; ++i)
    if (textio::read_edited(file_channel, layout, row(i), sites::zones_row, textio::capture) != 0)
      error2("Error reading file", fname);
  textio::close(file_channel, sites::zones_close);
  for (std::size_t k = 0; k < cells; ++k)
    if (flags[k] < 0 || flags[k] > nzone) error2("Zone out of range in file", fname);
}

// ---- Real arrays -------------------------------------------------------------

void readreal(std::string_view fname, double* values, std::int32_t nrow, std::int32_t ncol,
              std::int32_t nskip) {
  if (textio::open(file_channel, fname, "OLD", sites::real_open) != 0)
    error2("Error opening file", fname);
  for (std::int32_t k = 0; k < nskip; ++k)
    if (textio::read_list(file_channel, std::span<double>{}, sites::real_header, textio::capture) !=
        0)
      error2("Error reading file header", fname);
  auto width = static_cast<std::size_t>(std::max(ncol, 0));
  for (std::int32_t i = 0; i < nrow; ++i)
    if (textio::read_list(file_channel, std::span<double>(values + i * width, width),
                          sites::real_row, textio::capture) != 0)
      error2("Error reading file", fname);
  textio::close(file_channel, sites::real_close);
}

// ---- Monthly results ---------------------------------------------------------

void storemonth(const double* values, double scale, std::int32_t nrow, std::int32_t ncol,
                std::int32_t year, std::int32_t month, std::string_view dir,
                std::string_view suffix, std::int32_t binary) {
  if (scale == 0.0) return;
  auto width = static_cast<std::size_t>(std::max(ncol, 0));
  std::size_t cells = static_cast<std::size_t>(std::max(nrow, 0)) * width;

  // The products are formed again as they are written: no scaled copy of the grid.
  double total = 0.0;
  for (std::size_t k = 0; k < cells; ++k) total += std::abs(scale * values[k]);
  if (total == 0.0) return;  // a not-a-number total is not 0: such a grid is written

  std::array<char, 256> name;
  if (year <= 0)
    textio::write_edited(name, "(3A)",
                         {textio::txt(cut(dir)), textio::txt("/steady."), textio::txt(suffix)},
                         sites::name_steady);
  else if (month <= 0)
    textio::write_edited(name, "(2A,I4,2A)",
                         {textio::txt(cut(dir)), textio::txt("/"), textio::num(year),
                          textio::txt("."), textio::txt(suffix)},
                         sites::name_year);
  else
    textio::write_edited(name, "(2A,F7.2,2A)",
                         {textio::txt(cut(dir)), textio::txt("/"),
                          textio::num(static_cast<double>(year) + month / 100.0), textio::txt("."),
                          textio::txt(suffix)},
                         sites::name_month);
  // A period too wide for its field would be named by asterisks, one name for
  // many periods.
  if (textio::last_string_write().starred > 0)
    error("Cannot form file name for year " + std::to_string(year) +
          (month > 0 ? " month " + std::to_string(month) : std::string()));
  std::string_view fname(name.data(), name.size());
  std::array<char, 21 + 256> msg;

  if (binary != 0) {
    if (textio::open(file_channel, fname, "UNKNOWN", sites::binary_open,
                     textio::form::unformatted) != 0)
      error(join(msg, "Cannot open file ", fname));
    if (textio::write_binary(file_channel, textio::values({values, cells}, scale),
                             sites::binary_write, textio::capture) != 0)
      error(join(msg, "Cannot write to file ", fname));
    textio::close(file_channel, sites::binary_close);
    return;
  }

  if (textio::open(file_channel, fname, "UNKNOWN", sites::text_open) != 0)
    error(join(msg, "Cannot open file ", fname));
  for (std::int32_t i = 0; i < nrow; ++i)
    if (textio::write_list(file_channel, textio::values({values + i * width, width}, scale),
                           sites::text_row, textio::capture) != 0)
      error(join(msg, "Cannot write to file ", fname));
  textio::close(file_channel, sites::text_close);
}

// ---- Spline and table search -------------------------------------------------

void spline(const double* xk, const double* yk, std::int32_t nk, const double* xe, double* ye,
            std::int32_t ne, std::int32_t order) {
  constexpr std::int32_t max_knots = 1024;
  if (nk <= 1) error("Cannot fit spline to one point");
  if (nk > max_knots) error("Too many points to fit spline");

  // Indexed from 1 as in the fit: piece k runs from knot k to knot k + 1 and is
  // y(k) + b(k)*t + c(k)*t*t with t = x - x(k).
  std::array<double, max_knots> bcoef;
  std::array<double, max_knots> ccoef;
  auto x = [xk](std::int32_t k) { return xk[k - 1]; };
  auto y = [yk](std::int32_t k) { return yk[k - 1]; };
  auto b = [&bcoef](std::int32_t k) -> double& { return bcoef[static_cast<std::size_t>(k - 1)]; };
  auto c = [&ccoef](std::int32_t k) -> double& { return ccoef[static_cast<std::size_t>(k - 1)]; };

  // Two equal knots would make a piece of zero width, its coefficients a
  // division by zero.
  for (std::int32_t k = 1; k <= nk - 1; ++k)
    if (x(k + 1) == x(k)) errordbl("Cannot fit spline to two equal knots at", x(k));

  if (order == 1) {
    for (std::int32_t k = 1; k <= nk - 1; ++k) {
      b(k) = (y(k + 1) - y(k)) / (x(k + 1) - x(k));
      c(k) = 0.0;
    }
  } else {
    // Each piece starts with the slope at which the previous one ends, so the
    // slopes run left to right; the first piece is the line through two knots.
    double h = x(2) - x(1);
    double s = (y(2) - y(1)) / h;
    b(1) = s;
    c(1) = 0.0;
    for (std::int32_t k = 2; k <= nk - 1; ++k) {
      h = x(k + 1) - x(k);
      b(k) = s;
      c(k) = ((y(k + 1) - y(k)) - s * h) / (h * h);
      s = s + 2.0 * c(k) * h;
    }
  }

  for (std::int32_t m = 0; m < ne; ++m) {
    double xv = xe[m];
    if (x(1) > xv || xv > x(nk)) error("Spline eval data out of range");
    // The last knot among 1 ... nk-1 not above xv.
    std::int32_t lo = 1;
    std::int32_t hi = nk;
    while (hi - lo > 1) {
      std::int32_t mid = (lo + hi) / 2;
      if (x(mid) > xv)
        hi = mid;
      else
        lo = mid;
    }
    double t = xv - x(lo);
    ye[m] = y(lo) + b(lo) * t + c(lo) * t * t;
  }
}

double binfind(double xv, const double* xt, const double* yt, std::int32_t nt) {
  auto x = [xt](std::int32_t k) { return xt[k - 1]; };
  auto y = [yt](std::int32_t k) { return yt[k - 1]; };
  if (nt <= 0) errordbl("Value out of range in BINFIND", xv);
  // Not a number would pass both range tests and bisect to an arbitrary entry.
  if (std::isnan(xv)) errordbl("Value is not a number in BINFIND", xv);
  if (x(1) > xv || xv > x(nt)) errordbl("Value out of range in BINFIND", xv);
  std::int32_t lo = 1;
  std::int32_t hi = nt;
  while (hi - lo > 1) {
    std::int32_t mid = (lo + hi) / 2;
    if (x(mid) == xv) {  // only probed midpoints are tested for an exact match
      lo = hi = mid;
      break;
    }
    if (x(mid) > xv)
      hi = mid;
    else
      lo = mid;
  }
  if (lo == hi) return y(lo);  // the entry as stored, with no arithmetic
  double w = (xv - x(lo)) / (x(hi) - x(lo));
  return (1.0 - w) * y(lo) + w * y(hi);
}

}  // namespace utl
