// Record writing: free-format console lines, edited records by a field layout
// (to a channel or into a string record) and binary records.
//
// Writing a value never leaves a floating-point flag behind for the note at
// the end of the run: classification and range tests compare bit patterns,
// and the flags are put back after std::to_chars, which raises the
// denormal-operand flag on subnormal values.

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "textio/internal/binary.hpp"
#include "textio/internal/chan.hpp"
#include "textio/internal/layout.hpp"
#include "tolvane/textio/textio.hpp"

namespace textio {
namespace detail {
namespace {

constexpr std::string_view record_end = "\r\n";

std::size_t piece_limit = binary_piece_max;

write_trace string_trace;  // of the last write into a string record

// The bytes of the statement being written. Kept from one statement to the
// next, so that once it has grown a record costs no allocation.
std::string& statement_bytes() {
  static std::string b;
  b.clear();
  return b;
}

// A double taken apart by its bits.
struct real_bits {
  bool neg;
  bool nan;
  bool inf;
  std::uint64_t mag;  // bits of the magnitude; for finite values ordered as the values are
  double magnitude() const { return std::bit_cast<double>(mag); }
};

constexpr std::uint64_t sign_bit = std::uint64_t{1} << 63;
constexpr std::uint64_t inf_bits = 0x7ff0000000000000;

real_bits split(double x) {
  std::uint64_t u = std::bit_cast<std::uint64_t>(x);
  std::uint64_t mag = u & ~sign_bit;
  return {(u & sign_bit) != 0, mag > inf_bits, mag == inf_bits, mag};
}

constexpr std::uint64_t bits_of(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

// std::to_chars of a double with its digits correctly rounded to `precision`.
char* real_chars(char* first, char* last, double x, std::chars_format fmt, int precision) {
  keep_fp_flags keep;
  return std::to_chars(first, last, x, fmt, precision).ptr;
}

__extension__ typedef unsigned __int128 wide;

// The digits std::to_chars writes for a non-negative finite value in fixed
// form with `decimals` decimals (no more than 19), when the value times
// 10^decimals, rounded, is below 2^64: that is every coordinate and response
// the tools write. The value is m * 2^e exactly, so m * 10^decimals * 2^e
// is formed in 128-bit integers and rounded half to even, as to_chars rounds
// the exact value. No floating-point operation, so no flag to keep. Returns
// the end of the digits, or nullptr when the value is out of that range.
char* exact_fixed(char* out, std::uint64_t bits, int decimals) {
  static constexpr std::array<std::uint64_t, 20> tens = [] {
    std::array<std::uint64_t, 20> t{};
    t[0] = 1;
    for (std::size_t k = 1; k < t.size(); ++k) t[k] = t[k - 1] * 10;
    return t;
  }();
  if (decimals < 0 || decimals > 19) return nullptr;
  const int biased = static_cast<int>(bits >> 52);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  int e = -1074;
  if (biased != 0) {
    m |= std::uint64_t{1} << 52;
    e = biased - 1075;
  }
  const wide n = wide{m} * tens[decimals];  // below 2^117
  wide q;
  if (e >= 0) {
    if (e > 10) return nullptr;
    q = n << e;
  } else {
    const int s = -e;
    if (s > 120) return nullptr;
    q = n >> s;
    const wide rest = n - (q << s), half = wide{1} << (s - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  if ((q >> 64) != 0) return nullptr;
  const std::uint64_t v = static_cast<std::uint64_t>(q);
  const std::uint64_t whole = v / tens[decimals];
  out = std::to_chars(out, out + 20, whole).ptr;
  if (decimals == 0) return out;
  *out++ = '.';
  std::uint64_t frac = v - whole * tens[decimals];
  for (int k = decimals - 1; k >= 0; --k) {
    out[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return out + decimals;
}

// Correctly rounded digits of a non-negative finite value with `decimals`
// digits after the point; with no decimals the digits end with the point ("2.").
std::string_view fixed_digits(double mag, int decimals) {
  static std::string buf;
  // 309 integer digits at most, the point, the decimals.
  std::size_t need = 320 + static_cast<std::size_t>(decimals);
  if (buf.size() < need) buf.resize(need);
  char* end = buf.data() + buf.size();
  char* p = exact_fixed(buf.data(), bits_of(mag), decimals);
  if (p == nullptr) p = real_chars(buf.data(), end, mag, std::chars_format::fixed, decimals);
  if (decimals == 0) *p++ = '.';
  return {buf.data(), static_cast<std::size_t>(p - buf.data())};
}

// Appends sign and s right-justified in w columns (never more than w here).
void right_justify(std::string& out, std::string_view sign, std::string_view s, std::size_t w) {
  std::size_t n = sign.size() + s.size();
  if (n < w) out.append(w - n, ' ');
  out.append(sign);
  out.append(s);
}

// An integer right-justified in w columns; w asterisks when it does not fit,
// and then the result is true.
bool field_integer(std::string& out, std::int32_t v, int w) {
  const std::size_t width = static_cast<std::size_t>(w);
  std::array<char, 12> b;
  char* p = std::to_chars(b.data(), b.data() + b.size(), v).ptr;
  std::string_view s(b.data(), static_cast<std::size_t>(p - b.data()));
  if (s.size() > width) {
    out.append(width, '*');
    return true;
  }
  right_justify(out, "", s, width);
  return false;
}

// --- Free-format console line ------------------------------------------------

void list_real(std::string& out, double x) {
  constexpr std::size_t width = 25;
  const real_bits r = split(x);
  const std::string_view sign = r.neg ? "-" : "";
  if (r.nan) return right_justify(out, "", "NaN", width);
  if (r.inf) return right_justify(out, sign, "Infinity", width);

  if (r.mag != 0 && (r.mag < bits_of(0.1) || r.mag >= bits_of(1e17))) {
    // 17 significant digits and a three-digit exponent: "9.9999999999999992E-002".
    std::array<char, 32> b;
    char* p =
        real_chars(b.data(), b.data() + b.size(), r.magnitude(), std::chars_format::scientific, 16);
    std::string_view s(b.data(), static_cast<std::size_t>(p - b.data()));
    std::size_t e = s.find('e');
    std::string_view exp_digits = s.substr(e + 2);
    std::array<char, 32> t;
    std::size_t n = 0;
    for (char ch : s.substr(0, e)) t[n++] = ch;
    t[n++] = 'E';
    t[n++] = s[e + 1];
    for (std::size_t k = exp_digits.size(); k < 3; ++k) t[n++] = '0';
    for (char ch : exp_digits) t[n++] = ch;
    return right_justify(out, sign, {t.data(), n}, width);
  }

  // Fixed form: 17 significant digits, 16 decimals for zero.
  static constexpr std::array<double, 17> tens = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7, 1e8,
                                                  1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
  int k = 0;  // digits of the integer part
  while (k < 17 && r.mag >= bits_of(tens[k])) ++k;
  int decimals = r.mag == 0 ? 16 : 17 - k;
  right_justify(out, sign, fixed_digits(r.magnitude(), decimals), 20);
  out.append(5, ' ');
}

// --- Edited record fields ------------------------------------------------------

void field_text(std::string& out, std::string_view s, int w) {
  const std::size_t width = static_cast<std::size_t>(w);
  if (w == 0) {
    out.append(s);
  } else if (s.size() >= width) {
    out.append(s.substr(0, width));  // the leftmost w characters
  } else {
    right_justify(out, "", s, width);
  }
}

// A fixed-point field; true when it is filled with asterisks.
bool field_fixed(std::string& out, double x, int w, int d) {
  const std::size_t width = static_cast<std::size_t>(w);
  const real_bits r = split(x);
  std::string_view sign = r.neg ? "-" : "";
  std::string_view body;
  if (r.nan) {
    sign = "";
    body = "NaN";
  } else if (r.inf) {
    body = width >= 8 + sign.size() ? "Infinity" : "Inf";
  } else {
    body = fixed_digits(r.magnitude(), d);
    // A zero integer part gives up its "0" when the field has no room for it.
    if (body[0] == '0' && body[1] == '.' && sign.size() + body.size() > width)
      body.remove_prefix(1);
  }
  if (sign.size() + body.size() > width) {
    out.append(width, '*');
    return true;
  }
  right_justify(out, sign, body, width);
  return false;
}

// Appends one data field; `starred` tells whether it became asterisks.
int put_field(std::string& out, const field& f, const value& v, bool& starred) {
  using fk = field::kind;
  using vk = value::kind;
  if (v.k == vk::text) {
    // A text in a numeric field is written whole, as in a text field of
    // natural width: the tool's argument line puts the file name in the place
    // of the layout's second integer field.
    field_text(out, v.s, f.k == fk::text ? f.w : 0);
    return 0;
  }
  if (f.k == fk::integer && v.k == vk::integer) {
    starred = field_integer(out, v.i, f.w);
    return 0;
  }
  if (f.k == fk::fixed && v.k == vk::real) {
    starred = field_fixed(out, v.d, f.w, f.d);
    return 0;
  }
  return fail(bad_statement, "Value of the wrong kind for its field");
}

// Lays the values out by the layout text, appending to out; records are
// separated by CR LF (the caller ends the last one). A string record takes one
// record only, so a restart of the layout is the end of the record for it.
// The trace tells which numeric fields became asterisks.
int edit(std::string_view layout_text, const values& v, std::string& out, bool one_record,
         write_trace& trace) {
  trace = {};
  const layout& l = cached_layout(layout_text);
  if (!l.valid) return fail(bad_statement, "Invalid layout text");
  walker w(l);
  std::size_t next = 0;
  std::size_t pending = 0;  // blank columns held back until something follows them
  for (;;) {
    const step s = w.next(next < v.size());
    switch (s.k) {
      case step::kind::done:
        return 0;
      case step::kind::new_record:
        if (one_record) return fail(end_of_record);
        out.append(record_end);
        pending = 0;
        break;
      case step::kind::blanks:
        pending += static_cast<std::size_t>(s.f.w);
        break;
      case step::kind::literal:
        out.append(pending, ' ');
        pending = 0;
        out.append(s.f.lit);
        break;
      case step::kind::data: {
        out.append(pending, ' ');
        pending = 0;
        bool starred = false;
        if (int code = put_field(out, s.f, v[next], starred)) return code;
        if (starred) {
          ++trace.starred;
          if (next < 64) trace.starred_values |= std::uint64_t{1} << next;
        }
        ++next;
        break;
      }
    }
  }
}

// The open channel for a write of form f, or nullptr with the status in code.
chan* target(int channel, form f, int& code) {
  chan* c = find(channel);
  if (!c) {
    code = fail(EBADF);
    return nullptr;
  }
  if (c->kind != f) {
    // The system answers a transfer on a descriptor not open for it with
    // EBADF; a record of the other form is refused the same way, before any
    // byte reaches the file.
    code = fail(EBADF, f == form::text ? "Formatted write to a binary record file"
                                       : "Binary record write to a formatted file");
    return nullptr;
  }
  return c;
}

int list_statement(int channel, const values& v, site at, cap mode) {
  int code = 0;
  if (chan* c = target(channel, form::text, code)) {
    c->wtrace = {};
    std::string& out = statement_bytes();
    out.push_back(' ');
    for (std::size_t k = 0; k < v.size(); ++k) {
      const value x = v[k];
      // Two texts in a row are joined; every other pair gets one blank.
      if (k > 0 && !(x.k == value::kind::text && v[k - 1].k == value::kind::text))
        out.push_back(' ');
      switch (x.k) {
        case value::kind::text:
          out.append(x.s);
          break;
        case value::kind::integer:
          (void)field_integer(out, x.i, 11);  // every 32-bit integer fits in 11 columns
          break;
        case value::kind::real:
          list_real(out, x.d);
          break;
      }
    }
    out.append(record_end);
    code = put(*c, out, mode == cap::none ? &at : nullptr);
  }
  return finish(code, mode, at, channel);
}

int edited_statement(int channel, std::string_view layout_text, const values& v, site at,
                     cap mode) {
  int code = 0;
  if (chan* c = target(channel, form::text, code)) {
    std::string& out = statement_bytes();
    code = edit(layout_text, v, out, false, c->wtrace);
    if (code == 0) {
      out.append(record_end);
      code = put(*c, out, mode == cap::none ? &at : nullptr);
    }
  }
  return finish(code, mode, at, channel);
}

int string_statement(std::span<char> rec, std::string_view layout_text, const values& v, site at,
                     cap mode) {
  std::string& out = statement_bytes();
  int code = edit(layout_text, v, out, true, string_trace);
  if (code == 0 && out.size() > rec.size()) code = fail(end_of_record);
  // What was laid out fills the variable as far as it goes; the rest is blank.
  std::size_t n = std::min(out.size(), rec.size());
  std::copy_n(out.begin(), n, rec.begin());
  std::fill(rec.begin() + static_cast<std::ptrdiff_t>(n), rec.end(), ' ');
  return finish(code, mode, at, -1);
}

// Appends the low `bytes` bytes of u, least significant first.
void put_bytes(std::string& out, std::uint64_t u, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
}
void put_marker(std::string& out, std::int32_t m) {
  put_bytes(out, static_cast<std::uint32_t>(m), 4);
}

}  // namespace

void set_binary_piece_limit(std::size_t bytes) {
  piece_limit = std::clamp<std::size_t>(bytes, 1, binary_piece_max);
}

}  // namespace detail

write_trace last_write(int channel) {
  detail::chan* c = detail::find(channel);
  return c ? c->wtrace : write_trace{};
}

write_trace last_string_write() {
  return detail::string_trace;
}

void write_list(int channel, values v, site at) {
  (void)detail::list_statement(channel, v, at, detail::cap::none);
}

int write_list(int channel, values v, site at, capture_t) {
  return detail::list_statement(channel, v, at, detail::cap::status);
}

void write_edited(int channel, std::string_view layout, values v, site at) {
  (void)detail::edited_statement(channel, layout, v, at, detail::cap::none);
}

int write_edited(int channel, std::string_view layout, values v, site at, capture_t) {
  return detail::edited_statement(channel, layout, v, at, detail::cap::status);
}

void write_edited(std::span<char> rec, std::string_view layout, values v, site at) {
  (void)detail::string_statement(rec, layout, v, at, detail::cap::none);
}

int write_edited(std::span<char> rec, std::string_view layout, values v, site at, capture_t) {
  return detail::string_statement(rec, layout, v, at, detail::cap::status);
}

int write_binary(int channel, values v, site at, capture_t) {
  using namespace detail;
  int code = 0;
  if (chan* c = target(channel, form::unformatted, code)) {
    c->wtrace = {};
    // One piece, or pieces of at most piece_limit bytes: the head marker is
    // negated on every piece but the last, the tail marker on every piece but
    // the first, so a reader can walk the pieces of one record both ways. The
    // bytes go to the channel in chunks, so a record costs no copy of itself.
    constexpr std::size_t chunk = 1 << 16;
    const std::size_t total = v.size() * 8;
    std::string& out = statement_bytes();
    std::size_t next = 0;  // next value
    std::array<char, 8> bytes{};
    std::size_t used = bytes.size();  // bytes of the current value already taken
    auto hand_on = [&] {
      if (out.size() < chunk) return 0;
      int got = put(*c, out);
      out.clear();
      return got;
    };
    std::size_t pos = 0;
    do {
      const std::size_t len = std::min(piece_limit, total - pos);
      const auto m = static_cast<std::int32_t>(len);
      const bool first = pos == 0;
      const bool last = pos + len == total;
      put_marker(out, last ? m : -m);
      for (std::size_t left = len; left > 0 && code == 0;) {
        if (used == bytes.size()) {
          const value x = v[next++];
          if (x.k != value::kind::real) {
            code = fail(bad_statement, "Value of the wrong kind for its field");
            break;
          }
          std::uint64_t u = std::bit_cast<std::uint64_t>(x.d);
          for (char& b : bytes) {
            b = static_cast<char>(u & 0xff);
            u >>= 8;
          }
          used = 0;
        }
        const std::size_t n = std::min(left, bytes.size() - used);
        out.append(bytes.data() + used, n);
        used += n;
        left -= n;
        code = hand_on();
      }
      if (code != 0) break;
      put_marker(out, first ? m : -m);
      pos += len;
    } while (pos < total);
    if (code == 0) code = put(*c, out);
  }
  return finish(code, cap::status, at, channel);
}

}  // namespace textio
