// Record reading: the free-format read (values found wherever they stand,
// continued over records) and the edited read (fields in fixed columns walked
// by a layout), over text file channels and string records.
//
// Both readers stream: they look at one byte at a time and keep no more of a
// token than its item can hold, so a line of any length costs no memory.
// Numbers are scanned here and handed to std::from_chars as canonical digits.

#include <cerrno>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "textio/internal/chan.hpp"
#include "textio/internal/layout.hpp"
#include "tolvane/textio/textio.hpp"

namespace textio {
namespace detail {
namespace {

constexpr int at_eof = -1;   // peek/get: end of the file
constexpr int sys_err = -2;  // peek/get: the system failed the read

constexpr std::int64_t max_repeat = 200000000;
// Integer digits saturate here, far beyond any 32-bit value, so an overflow still shows.
constexpr std::int64_t int_cap = std::int64_t{1} << 40;
constexpr double infinity = std::numeric_limits<double>::infinity();

bool is_digit(int b) {
  return b >= '0' && b <= '9';
}
bool is_letter(int b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}
int lower(int b) {
  return b >= 'A' && b <= 'Z' ? b + 32 : b;
}
bool is_exponent_letter(int b) {
  b = lower(b);
  return b == 'e' || b == 'd' || b == 'q';
}

// Grows a non-negative count by one digit, saturating at `cap` so that any
// number of digits fits.
std::int64_t push_digit(std::int64_t v, int d, std::int64_t cap) {
  return v >= cap / 10 ? cap : v * 10 + d;
}

// A decimal number gathered one digit at a time: value = digits × 10^scale.
// Leading zeros are dropped and folded into the scale. A halfway point between
// two doubles has at most 767 significant digits, so beyond `keep` digits one
// sticky 1 standing for every dropped non-zero digit rounds the same way as
// the full text.
class decimal {
 public:
  static constexpr int keep = 800;

  void clear() {
    n_ = 0;
    scale_ = 0;
    sticky_ = false;
    seen_ = false;
  }
  void digit(int d, bool fraction) {
    seen_ = true;
    if (n_ == 0 && d == 0) {
      if (fraction) --scale_;
    } else if (n_ < keep) {
      buf_[n_++] = static_cast<char>('0' + d);
      if (fraction) --scale_;
    } else {
      sticky_ = sticky_ || d != 0;
      if (!fraction) ++scale_;
    }
  }
  bool seen() const { return seen_; }

  // The nearest double to digits × 10^(scale + exp10), ties to even; beyond the
  // largest double infinity, below the smallest subnormal a signed zero.
  //
  // The conversion raises the overflow and underflow flags as a rounding of
  // the processor does: overflow when the result is infinity, underflow when
  // it is tiny (below the smallest normal double after rounding to 53 bits)
  // and inexact. std::from_chars raises neither, so results that may be tiny
  // go through std::strtod, which does.
  double value(bool neg, std::int64_t exp10) const {
    const double zero = neg ? -0.0 : 0.0;
    if (n_ == 0) return zero;
    char text[keep + 32];
    std::memcpy(text, buf_, static_cast<std::size_t>(n_));
    int n = n_;
    std::int64_t e = scale_ + exp10;
    if (sticky_) {
      text[n++] = '1';
      --e;
    }
    const std::int64_t lead = e + n - 1;  // the value lies in [10^lead, 10^(lead+1))
    if (lead > 310) return overflowed(neg);
    if (lead < -330) {
      std::feraiseexcept(FE_UNDERFLOW | FE_INEXACT);
      return zero;
    }
    text[n] = 'e';
    char* end = std::to_chars(text + n + 1, text + sizeof text - 1, e).ptr;
    double d = 0.0;
    if (lead <= -308) {  // 10^-308 < smallest normal double < 10^-307
      *end = '\0';
      const int saved_errno = errno;  // ERANGE for a tiny result tells nothing new
      d = std::strtod(text, nullptr);
      errno = saved_errno;
    } else if (std::from_chars(text, end, d).ec == std::errc::result_out_of_range) {
      return overflowed(neg);  // from_chars leaves d alone then
    }
    return neg ? -d : d;
  }

 private:
  static double overflowed(bool neg) {
    std::feraiseexcept(FE_OVERFLOW | FE_INEXACT);
    return neg ? -infinity : infinity;
  }

  char buf_[keep];
  int n_ = 0;
  std::int64_t scale_ = 0;
  bool sticky_ = false;
  bool seen_ = false;
};

// Accumulates signed exponent digits, saturating far beyond any double.
struct exponent {
  bool neg = false;
  bool any = false;
  std::int64_t v = 0;
  void digit(int d) {
    any = true;
    v = push_digit(v, d, std::int64_t{1} << 50);
  }
  std::int64_t get() const { return neg ? -v : v; }
};

const char* kind_name(item::kind k) {
  switch (k) {
    case item::kind::integer:
      return "INTEGER";
    case item::kind::real:
      return "REAL";
    case item::kind::text:
      return "CHARACTER";
  }
  return "";
}

void store_text(const item& it, const char* s, std::size_t n) {
  char* p = static_cast<char*>(it.p);
  std::size_t k = n < it.len ? n : it.len;
  if (k > 0) std::memcpy(p, s, k);
  if (it.len > k) std::memset(p + k, ' ', it.len - k);
}
void store(const item& it, std::int32_t v) {
  *static_cast<std::int32_t*>(it.p) = v;
}
void store(const item& it, double v) {
  *static_cast<double*>(it.p) = v;
}

// Scratch for text values: one buffer for the whole program, which reads one
// statement at a time.
std::string& text_scratch(std::size_t n) {
  static std::string s;
  if (s.size() < n) s.resize(n);
  return s;
}

// The end of a read statement on a channel: meeting the end of the file puts
// the channel in its end state, and the trace keeps the lines the read touched.
void end_read(chan& c, int st, long first_line, bool at_line_start, bool any, bool text_in_rest,
              std::uint64_t nulls = 0, bool lone_cr = false, bool after_items = false,
              bool given = false) {
  if (st == end_of_file) c.at_end = true;
  long last = at_line_start ? c.lines : c.lines + 1;
  c.trace = {first_line,   last < first_line ? first_line : last,
             c.lines,      any,
             nulls,        lone_cr,
             text_in_rest, after_items,
             given};
}

// ---------------------------------------------------------------------------
// Free-format read

// A blank or tab separates values; so does a carriage return, and one right
// before a line feed is skipped here like a blank, leaving the line feed as
// the line end.
bool is_blank(int b) {
  return b == ' ' || b == '\t' || b == '\r';
}
bool ends_value(int b) {
  return b < 0 || is_blank(b) || b == '\n' || b == ',' || b == ';' || b == '/';
}

class list_read {
 public:
  list_read(chan& c, const items& v) : c_(c), v_(v) {}

  int run() {
    first_line_ = c_.lines + 1;
    int st = statement();
    end_read(c_, st, first_line_, bol_, any_, text_in_rest_, nulls_, cr_text_, after_items_,
             given_);
    return st;
  }

 private:
  int peek() { return detail::peek(c_); }
  int get() {
    int b = detail::get(c_);
    if (b >= 0) {
      bol_ = b == '\n';
      note(b);
    }
    return b;
  }

  // Watches the bytes taken for a carriage return that no line feed follows,
  // with more than spaces after it. Only what the statement passes over after
  // its last value counts: each value, null and slash starts the watch anew.
  void note(int b) {
    if (after_cr_ && b != '\n') lone_cr_ = true;
    after_cr_ = b == '\r';
    if (!is_blank(b) && b != '\n') {
      text_in_rest_ = true;
      if (lone_cr_) cr_text_ = true;
      if (b != ',' && b != ';') after_items_ = true;
    }
  }
  void watch_from_here() { after_cr_ = lone_cr_ = cr_text_ = text_in_rest_ = after_items_ = false; }

  void no_value(std::size_t k) {
    if (k < 64) nulls_ |= std::uint64_t{1} << k;
  }

  int statement() {
    std::size_t text_len = 0;
    for (std::size_t k = 0; k < v_.size(); ++k)
      if (v_[k].k == item::kind::text && v_[k].len > text_len) text_len = v_[k].len;
    text_ = &text_scratch(text_len);
    text_cap_ = text_len;

    if (v_.size() == 0) {  // no items: skip one record
      int b = peek();
      if (b == at_eof) return fail(end_of_file);
      if (b == sys_err) return system_error();
      return skip_record();
    }
    for (std::size_t k = 0; k < v_.size(); ++k) {
      if (copies_ > 0) {
        --copies_;
        if (copy_null_) {
          no_value(k);
          continue;
        }
        const item& it = v_[k];
        if (it.k != copy_kind_) {
          char text[96];
          std::snprintf(text, sizeof text, "Read type %s where %s was expected for item %zu",
                        kind_name(copy_kind_), kind_name(it.k), k + 1);
          return bad(text);
        }
        put(it);
        continue;
      }
      if (slashed_) {
        for (; k < v_.size(); ++k) no_value(k);
        break;
      }
      int st = take(k);
      if (st != 0) return st;
    }
    if (eof_after_slash_) return fail(end_of_file);
    return skip_record();
  }

  // Skips blanks and line ends; returns the next byte without taking it.
  int skip_blanks() {
    for (;;) {
      int b = peek();
      if (is_blank(b)) {
        get();
      } else if (b == '\n') {
        get();
        crossed_ = true;
      } else {
        return b;
      }
    }
  }
  void skip_inline() {
    while (is_blank(peek())) get();
  }

  // The rest of the current record, up to and including its line feed. A
  // value that ends at a line end leaves the line feed for this to take.
  int skip_record() {
    for (;;) {
      int b = get();
      if (b == '\n' || b == at_eof) return 0;
      if (b == sys_err) return system_error();
    }
  }

  int system_error() { return fail(c_.in_err); }

  // A value that cannot be read: the rest of the record goes with it.
  int bad(const char* text) {
    (void)skip_record();
    return fail(bad_value, text);
  }
  int bad(const char* format, std::size_t k) {
    char text[96];
    std::snprintf(text, sizeof text, format, k + 1);
    return bad(text);
  }

  void found_value() {
    if (!any_) first_line_ = c_.lines + 1;
    any_ = true;
  }

  void slash() {
    get();
    slashed_ = true;
    skip_inline();
    if (peek() == at_eof) eof_after_slash_ = true;
  }

  // Finds the next value for item k: a null, the slash, or a value read.
  int take(std::size_t k) {
    for (;;) {
      int b = skip_blanks();
      if (b == sys_err) return system_error();
      if (b == at_eof) return fail(end_of_file);
      if (b == '/') {
        watch_from_here();
        no_value(k);
        slash();
        after_items_ = false;  // the slash is the separator, not text left over
        return 0;
      }
      if (b == ',' || b == ';') {
        get();
        // At the start of a record reached across a line end, a comma is the
        // separator after the value on the record before, unless a comma or
        // semicolon already ended that value.
        bool separator = crossed_ && b == ',' && !sep_comma_;
        sep_comma_ = true;
        crossed_ = false;
        if (separator) continue;
        found_value();  // a null value: the item keeps its contents
        watch_from_here();
        no_value(k);
        return 0;
      }
      crossed_ = false;
      sep_comma_ = false;
      found_value();
      int st = value(k);
      if (st != 0) return st;
      if (k >= 64 || ((nulls_ >> k) & 1U) == 0) given_ = true;  // not r* alone
      watch_from_here();
      st = after_value();
      after_items_ = false;  // nor is the separator after the value
      return st;
    }
  }

  // The separator after a value: blanks, then at most one comma, semicolon or
  // slash with the blanks after it. A line end is left for the next value.
  int after_value() {
    skip_inline();
    int b = peek();
    if (b == sys_err) return system_error();
    if (b == ',' || b == ';') {
      get();
      sep_comma_ = true;
      skip_inline();
    } else if (b == '/') {
      slash();
    }
    return 0;
  }

  // Reads one value for item k, which may be a repeat count r* or r*v.
  int value(std::size_t k) {
    const item& it = v_[k];
    reset();
    int b = peek();
    if (it.k == item::kind::text && (b == '\'' || b == '"')) return quoted(k);

    // Leading digits are a repeat count when '*' follows, else the start of
    // the value itself, and go to both.
    std::int64_t count = 0;
    bool digits = false;
    for (; is_digit(b); b = peek()) {
      get();
      int d = b - '0';
      digits = true;
      count = push_digit(count, d, max_repeat * 10);
      feed_digit(it.k, d, static_cast<char>(b));
    }
    if (!digits || b != '*') return plain(k, digits);

    get();
    if (count == 0) return bad("Zero repeat count in item %zu of list input", k);
    if (count > max_repeat) return bad("Repeat count overflow in item %zu of list input", k);
    copies_ = count - 1;
    b = peek();
    if (ends_value(b)) {  // r*: r null values
      copy_null_ = true;
      no_value(k);
      return 0;
    }
    reset();
    int st = it.k == item::kind::text && (b == '\'' || b == '"') ? quoted(k) : plain(k, false);
    if (st != 0) {
      copies_ = 0;
      return st;
    }
    copy_null_ = false;
    copy_kind_ = it.k;
    return 0;
  }

  void reset() {
    dec_.clear();
    int_ = 0;
    text_n_ = 0;
  }
  void put_char(char ch) {
    if (text_n_ < text_cap_) (*text_)[text_n_] = ch;
    ++text_n_;
  }
  void feed_digit(item::kind k, int d, char ch) {
    switch (k) {
      case item::kind::integer:
        int_ = push_digit(int_, d, int_cap);
        break;
      case item::kind::real:
        dec_.digit(d, false);
        break;
      case item::kind::text:
        put_char(ch);
        break;
    }
  }

  // Stores the value just read (also each copy of a repeated one).
  void put(const item& it) {
    switch (it.k) {
      case item::kind::integer:
        store(it, int_value_);
        break;
      case item::kind::real:
        store(it, real_value_);
        break;
      case item::kind::text:
        store_text(it, text_->data(), text_n_ < text_cap_ ? text_n_ : text_cap_);
        break;
    }
  }

  // An unquoted value; `digits` tells that its leading digits were taken.
  int plain(std::size_t k, bool digits) {
    const item& it = v_[k];
    int st = 0;
    switch (it.k) {
      case item::kind::integer:
        st = integer(k, digits);
        break;
      case item::kind::real:
        st = real(k, digits);
        break;
      case item::kind::text:
        for (int b = peek(); !ends_value(b); b = peek()) put_char(static_cast<char>(get()));
        break;
    }
    if (st == 0) put(it);
    return st;
  }

  int integer(std::size_t k, bool digits) {
    bool neg = false;
    int b = peek();
    if (!digits && (b == '+' || b == '-')) {
      neg = b == '-';
      get();
      b = peek();
    }
    for (; is_digit(b); b = peek()) {
      get();
      digits = true;
      int_ = push_digit(int_, b - '0', int_cap);
    }
    if (!digits || !ends_value(b)) return bad("Bad integer for item %zu in list input", k);
    std::int64_t v = neg ? -int_ : int_;
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
      return bad("Integer overflow while reading item %zu", k);
    int_value_ = static_cast<std::int32_t>(v);
    return 0;
  }

  int real(std::size_t k, bool digits) {
    bool neg = false;
    int b = peek();
    if (!digits) {
      if (b == '+' || b == '-') {
        neg = b == '-';
        get();
        b = peek();
      }
      if (lower(b) == 'i' || lower(b) == 'n') return word(k, neg);
    }
    for (; is_digit(b); b = peek()) dec_.digit(get() - '0', false);
    if (b == '.') {
      get();
      for (b = peek(); is_digit(b); b = peek()) dec_.digit(get() - '0', true);
    }
    if (!dec_.seen()) {
      if (ends_value(b)) return bad("Error during floating point read");
      return bad(bad_real, k);
    }
    exponent e;
    if (is_exponent_letter(b) || b == '+' || b == '-') {
      if (is_exponent_letter(b)) {
        get();
        b = peek();
      }
      if (b == '+' || b == '-') {
        e.neg = b == '-';
        get();
        b = peek();
      }
      for (; is_digit(b); b = peek()) e.digit(get() - '0');
      if (!e.any) return bad(bad_real, k);
    }
    if (!ends_value(b)) return bad(bad_real, k);
    real_value_ = dec_.value(neg, e.get());
    return 0;
  }

  // inf, infinity, nan or nan(…), letters in either case.
  int word(std::size_t k, bool neg) {
    char w[9];
    std::size_t n = 0;
    int b = peek();
    for (; is_letter(b); b = peek()) {
      get();
      if (n == sizeof w) return bad(bad_real, k);
      w[n++] = static_cast<char>(lower(b));
    }
    std::string_view s(w, n);
    if (s == "inf" || s == "infinity") {
      real_value_ = neg ? -infinity : infinity;
    } else if (s == "nan") {
      if (b == '(') {
        get();
        for (b = peek(); b != ')'; b = peek()) {
          if (ends_value(b)) return bad(bad_real, k);
          get();
        }
        get();
        b = peek();
      }
      real_value_ = std::copysign(std::numeric_limits<double>::quiet_NaN(), neg ? -1.0 : 1.0);
    } else {
      return bad(bad_real, k);
    }
    if (!ends_value(b)) return bad(bad_real, k);
    return 0;
  }

  // A quoted text: a doubled quote stands for one, line ends inside are
  // dropped, and a space, separator, '!' or the end of the file must follow.
  int quoted(std::size_t k) {
    const int q = get();
    for (;;) {
      int b = get();
      if (b == at_eof) return fail(end_of_file);
      if (b == sys_err) return system_error();
      if (b == '\n') continue;
      if (b == '\r' && peek() == '\n') continue;
      if (b == q) {
        if (peek() != q) break;
        get();
      }
      put_char(static_cast<char>(b));
    }
    int b = peek();
    if (!ends_value(b) && b != '!') return bad("Invalid string input in item %zu", k);
    put(v_[k]);
    return 0;
  }

  static constexpr const char* bad_real = "Bad real number in item %zu of list input";

  chan& c_;
  const items& v_;
  long first_line_ = 0;
  bool bol_ = false;        // the last byte taken was a line feed
  bool any_ = false;        // a value or null was met
  bool crossed_ = false;    // a line end was passed since the last value or separator
  bool sep_comma_ = false;  // a comma or semicolon ended the last value
  bool slashed_ = false;
  bool eof_after_slash_ = false;
  std::uint64_t nulls_ = 0;    // items that received no value
  bool given_ = false;         // an item received a value
  bool after_cr_ = false;      // the last byte taken was a carriage return
  bool lone_cr_ = false;       // a carriage return without a line feed was passed over
  bool cr_text_ = false;       // and more than spaces after it
  bool text_in_rest_ = false;  // more than spaces was passed over
  bool after_items_ = false;   // more than spaces and separators, after the last separator

  // the value being read, and the copies of a repeated one still to give
  decimal dec_;
  std::int64_t int_ = 0;
  std::int32_t int_value_ = 0;
  double real_value_ = 0.0;
  std::string* text_ = nullptr;
  std::size_t text_cap_ = 0;
  std::size_t text_n_ = 0;  // characters of the text, also those beyond text_cap_
  std::int64_t copies_ = 0;
  bool copy_null_ = false;
  item::kind copy_kind_ = item::kind::integer;
};

// ---------------------------------------------------------------------------
// Edited read

class edited_read {
 public:
  // A channel, or a string record (c == nullptr) already without its
  // trailing blanks.
  edited_read(chan* c, std::string_view rec, const layout& l, const items& v)
      : c_(c), rec_(rec), l_(l), v_(v) {}

  int run() {
    long first = c_ ? c_->lines + 1 : 0;
    int st = statement();
    if (c_) end_read(*c_, st, first, bol_, any_, text_in_rest_, 0, false, text_in_rest_);
    return st;
  }

 private:
  int raw_peek() {
    if (c_) return detail::peek(*c_);
    return pos_ < rec_.size() ? static_cast<unsigned char>(rec_[pos_]) : at_eof;
  }
  void raw_get() {
    if (!c_) {
      ++pos_;
      return;
    }
    int b = detail::get(*c_);
    if (b >= 0) bol_ = b == '\n';
  }

  int statement() {
    if (!l_.valid) return fail(bad_statement, "Invalid layout text");
    int st = start_record();
    if (st != 0) return st;
    walker w(l_);
    std::size_t k = 0;
    for (;;) {
      step s = w.next(k < v_.size());
      switch (s.k) {
        case step::kind::data:
          any_ = true;
          st = field(s.f, k);
          if (st != 0) {
            (void)skip_record();  // a failure of its own would hide this one
            return st;
          }
          ++k;
          break;
        case step::kind::blanks:
        case step::kind::literal:
          left_ = s.f.w;
          while (next_char(false) >= 0) {
          }
          if (err_) return fail(c_->in_err);
          break;
        case step::kind::new_record:
          // A string record is a single record: there is no next one.
          if (!c_) return fail(end_of_file);
          st = skip_record();
          if (st != 0) return fail(st);
          st = start_record();
          if (st != 0) return st;
          break;
        case step::kind::done:
          st = skip_record();
          return st != 0 ? fail(st) : 0;
      }
    }
  }

  int start_record() {
    eor_ = false;
    if (!c_) return 0;
    int b = raw_peek();
    if (b == at_eof) return fail(end_of_file);
    if (b == sys_err) return fail(c_->in_err);
    return 0;
  }

  // The rest of the record, up to and including its line feed; nothing when
  // the fields already reached the record's end. Returns 0 or the system's
  // error number, not yet recorded.
  int skip_record() {
    if (!c_ || eor_) return 0;
    eor_ = true;
    for (;;) {
      int b = raw_peek();
      if (b == at_eof) return 0;
      if (b == sys_err) return c_->in_err;
      raw_get();
      if (b == '\n') return 0;
      if (!is_blank(b)) text_in_rest_ = true;
    }
  }

  // The next character of the current field, or -1 when the field or the
  // record ends. In a file a line feed or a carriage return ends the record,
  // and a comma ends an integer field early.
  int next_char(bool integer_field) {
    if (left_ <= 0 || eor_) return -1;
    int b = raw_peek();
    if (b < 0) {
      err_ = b == sys_err;
      eor_ = true;
      return -1;
    }
    if (c_) {
      if (b == '\n' || b == '\r') {
        raw_get();
        if (b == '\r' && raw_peek() == '\n') raw_get();
        eor_ = true;
        return -1;
      }
      if (b == ',' && integer_field) {
        raw_get();
        left_ = 0;
        return -1;
      }
    }
    raw_get();
    --left_;
    return b;
  }

  // The next character of the current field that is not a blank, or -1.
  int next_nonblank(bool integer_field) {
    int b;
    do b = next_char(integer_field);
    while (b == ' ');
    return b;
  }

  int field(const field& f, std::size_t k) {
    const item& it = v_[k];
    bool fits =
        (f.k == field::kind::integer && it.k == item::kind::integer) ||
        ((f.k == field::kind::general || f.k == field::kind::fixed) && it.k == item::kind::real) ||
        (f.k == field::kind::text && it.k == item::kind::text);
    if (!fits) {
      char text[64];
      std::snprintf(text, sizeof text, "Layout field does not match item %zu", k + 1);
      return fail(bad_value, text);
    }
    int st = 0;
    switch (f.k) {
      case field::kind::integer:
        st = integer(f.w, it);
        break;
      case field::kind::general:
      case field::kind::fixed:
        st = real(f.w, f.d, it);
        break;
      default:
        st = text(f.w, it);
        break;
    }
    if (err_) return fail(c_->in_err);
    return st;
  }

  // Leading blanks skipped, blank or empty is 0, blanks among and after the
  // digits ignored.
  int integer(int w, const item& it) {
    left_ = w;
    int b = next_nonblank(true);
    bool neg = false;
    if (b == '+' || b == '-') {
      neg = b == '-';
      b = next_char(true);
    } else if (b < 0) {
      store(it, std::int32_t{0});
      return 0;
    }
    std::int64_t v = 0;
    bool digits = false;
    bool wrong = false;
    for (; b >= 0; b = next_char(true)) {
      if (is_digit(b)) {
        digits = true;
        v = push_digit(v, b - '0', int_cap);
      } else if (b != ' ') {
        wrong = true;
      }
    }
    if (wrong || !digits) return fail(bad_value, "Bad value during integer read");
    if (neg) v = -v;
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
      return fail(int_overflow, "Value overflowed during integer read");
    store(it, static_cast<std::int32_t>(v));
    return 0;
  }

  // Leading blanks skipped, blank or empty is 0.0; blanks inside the number
  // ignored; without a point the digits are scaled by 10^-d.
  int real(int w, int d, const item& it) {
    left_ = w;
    int b = next_nonblank(false);
    bool neg = false;
    if (b == '+' || b == '-') {
      neg = b == '-';
      b = next_nonblank(false);
    } else if (b < 0) {
      store(it, 0.0);
      return 0;
    }
    if (lower(b) == 'i' || lower(b) == 'n') return word(b, neg, it);

    decimal dec;
    bool point = false;
    for (; b >= 0; b = next_char(false)) {
      if (is_digit(b)) {
        dec.digit(b - '0', point);
      } else if (b == '.' && !point) {
        point = true;
      } else if (b != ' ') {
        break;
      }
    }
    exponent e;
    bool has_exp = false;
    if (b >= 0) {
      if (!is_exponent_letter(b) && b != '+' && b != '-') return fail(bad_value, bad_real);
      has_exp = true;
      if (is_exponent_letter(b)) b = next_nonblank(false);
      if (b == '+' || b == '-') {
        e.neg = b == '-';
        b = next_char(false);
      }
      for (; b >= 0; b = next_char(false)) {
        if (is_digit(b)) {
          e.digit(b - '0');
        } else if (b != ' ') {
          return fail(bad_value, bad_real);
        }
      }
      if (!e.any) return fail(bad_value, bad_real);
    }
    if (!dec.seen() && !has_exp) return fail(bad_value, bad_real);
    std::int64_t scale = point ? 0 : -d;
    store(it, dec.value(neg, e.get() + scale));
    return 0;
  }

  // inf, infinity, nan or nan(…) in either case, then only blanks.
  int word(int b, bool neg, const item& it) {
    char w[9];
    std::size_t n = 0;
    for (; is_letter(b); b = next_char(false)) {
      if (n == sizeof w) return fail(bad_value, bad_real);
      w[n++] = static_cast<char>(lower(b));
    }
    std::string_view s(w, n);
    double v;
    if (s == "inf" || s == "infinity") {
      v = neg ? -infinity : infinity;
    } else if (s == "nan") {
      if (b == '(') {
        do b = next_char(false);
        while (b >= 0 && b != ')');
        if (b != ')') return fail(bad_value, bad_real);
        b = next_char(false);
      }
      v = std::copysign(std::numeric_limits<double>::quiet_NaN(), neg ? -1.0 : 1.0);
    } else {
      return fail(bad_value, bad_real);
    }
    for (; b >= 0; b = next_char(false))
      if (b != ' ') return fail(bad_value, bad_real);
    store(it, v);
    return 0;
  }

  // A text field: natural width (w = 0) takes the item's length. A field
  // wider than the item keeps its rightmost characters, as the writer puts a
  // short text at the right of a wide field.
  int text(int w, const item& it) {
    const std::size_t len = it.len;
    const std::size_t width = w == 0 ? len : static_cast<std::size_t>(w);
    left_ = static_cast<long>(width);
    std::string& buf = text_scratch(len);
    std::size_t n = 0;
    for (int b = next_char(false); b >= 0; b = next_char(false)) {
      if (len > 0) buf[n % len] = static_cast<char>(b);
      ++n;
    }
    if (width <= len) {
      store_text(it, buf.data(), n);
      return 0;
    }
    // The field's characters, blanks up to its width for those missing; the
    // item takes the last len of them.
    char* p = static_cast<char*>(it.p);
    for (std::size_t j = 0; j < len; ++j) {
      std::size_t at = width - len + j;
      p[j] = at < n ? buf[at % len] : ' ';
    }
    return 0;
  }

  static constexpr const char* bad_real = "Bad value during floating point read";

  chan* c_;
  std::string_view rec_;
  std::size_t pos_ = 0;
  const layout& l_;
  const items& v_;
  long left_ = 0;     // characters still to take in the current field
  bool eor_ = false;  // the current record has ended
  bool err_ = false;  // the system failed a read
  bool bol_ = false;  // the last byte taken was a line feed
  bool any_ = false;
  bool text_in_rest_ = false;  // the rest of a record passed over held more than spaces
};

// The channel to read text records from, or nullptr with the failure
// recorded: not open, open for writing only, or a binary record file.
chan* input_channel(int channel) {
  chan* c = find(channel);
  if (!c || c->acc == access::write_only) {
    fail(EBADF);
    return nullptr;
  }
  if (c->kind != form::text) {
    fail(EBADF, "Formatted read from a binary record file");
    return nullptr;
  }
  return c;
}

int list(int channel, const items& v, site at, cap mode) {
  chan* c = input_channel(channel);
  int st = c ? list_read(*c, v).run() : EBADF;
  return finish(st, mode, at, channel);
}

int edited(int channel, std::string_view text, const items& v, site at, cap mode) {
  chan* c = input_channel(channel);
  int st = c ? edited_read(c, {}, cached_layout(text), v).run() : EBADF;
  return finish(st, mode, at, channel);
}

int list(std::string_view rec, const items& v, site at, cap mode, read_trace* trace) {
  // A channel of its own over the record, already at the end of its file.
  chan c;
  c.in.assign(rec.begin(), rec.end());
  c.in_len = c.in.size();
  c.in_eof = true;
  int st = list_read(c, v).run();
  if (trace) *trace = c.trace;
  return finish(st, mode, at, -1);
}

int edited(std::string_view rec, std::string_view text, const items& v, site at, cap mode) {
  int st = edited_read(nullptr, trim(rec), cached_layout(text), v).run();
  return finish(st, mode, at, -1);
}

}  // namespace
}  // namespace detail

void read_list(int channel, items v, site at) {
  (void)detail::list(channel, v, at, detail::cap::none);
}
int read_list(int channel, items v, site at, capture_t) {
  return detail::list(channel, v, at, detail::cap::status);
}

int read_list(std::string_view rec, items v, site at, capture_t, read_trace* trace) {
  return detail::list(rec, v, at, detail::cap::status, trace);
}

void read_edited(int channel, std::string_view layout, items v, site at) {
  (void)detail::edited(channel, layout, v, at, detail::cap::none);
}
int read_edited(int channel, std::string_view layout, items v, site at, capture_t) {
  return detail::edited(channel, layout, v, at, detail::cap::status);
}
bool read_edited(int channel, std::string_view layout, items v, site at, eof_only_t) {
  return detail::edited(channel, layout, v, at, detail::cap::eof) == end_of_file;
}
void read_edited(std::string_view rec, std::string_view layout, items v, site at) {
  (void)detail::edited(rec, layout, v, at, detail::cap::none);
}
int read_edited(std::string_view rec, std::string_view layout, items v, site at, capture_t) {
  return detail::edited(rec, layout, v, at, detail::cap::status);
}

read_trace last_read(int channel) {
  detail::chan* c = detail::find(channel);
  return c ? c->trace : read_trace{};
}

int rest_of_file(int channel) {
  using namespace detail;
  chan* c = input_channel(channel);
  if (!c) return EBADF;
  for (;;) {
    int b = peek(*c);
    if (b >= 0 && (is_blank(b) || b == '\n')) {
      get(*c);
      continue;
    }
    c->trace.consumed = c->lines;
    if (b == at_eof) return end_of_file;
    if (b == sys_err) return fail(c->in_err);
    return ok;
  }
}

std::string_view peek_record(int channel, bool skip_blank, std::size_t max) {
  using namespace detail;
  chan* c = find(channel);
  if (!c || c->acc == access::write_only || c->kind != form::text) return {};
  // More is read only while the record is not whole: a pipe or a terminal
  // gives what it has, and the record may already be there.
  for (std::size_t want = 1;;) {
    const std::size_t have = fill_ahead(*c, want);
    const std::string_view all(reinterpret_cast<const char*>(c->in.data()) + c->in_pos,
                               have < max ? have : max);
    std::size_t start = 0;
    if (skip_blank) {
      for (std::size_t k = 0; k < all.size() && (is_blank(all[k]) || all[k] == '\n'); ++k)
        if (all[k] == '\n') start = k + 1;
    }
    const std::string_view rest = all.substr(start);
    const std::size_t lf = rest.find('\n');
    if (lf != std::string_view::npos) {
      const bool cr = lf > 0 && rest[lf - 1] == '\r';
      return rest.substr(0, cr ? lf - 1 : lf);
    }
    if (have < want || all.size() == max) return rest;
    want = have + 1;
  }
}

bool only_spaces_left(int channel) {
  return rest_of_file(channel) == end_of_file;
}

}  // namespace textio
