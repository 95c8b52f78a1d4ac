// Text records, file channels, binary record files and the end of a run.
//
// Every read, write, opening and closing of the program goes through here. Each
// statement names its site (program part and position number) and says how it
// treats a failure: without a capture tag a failure ends the run with the runtime
// I/O error report; with `capture` the status code is returned; with `eof_only`
// the end of the file is returned and any other failure ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace textio {

// Site label of one file statement, named by the runtime I/O error report.
struct site {
  const char* part;
  int line;
};

struct capture_t {
  explicit capture_t() = default;
};
struct eof_only_t {
  explicit eof_only_t() = default;
};
inline constexpr capture_t capture{};
inline constexpr eof_only_t eof_only{};

// Status codes; positive codes below 5000 are the system's error numbers.
inline constexpr int ok = 0;
inline constexpr int end_of_file = -1;
inline constexpr int end_of_record = -2;
inline constexpr int already_open = 5004;
inline constexpr int read_only_write = 5007;
inline constexpr int bad_value = 5010;
inline constexpr int int_overflow = 5011;

// Condition text of the last failing statement (for 5010 the text of its case),
// or of `code` when no statement has failed with it.
std::string_view condition_text(int code);

enum class exit_status : int { normal = 0, error_stop = 1, io_error = 2, input_cut = 3 };

// Channel 6 is standard output, open for the whole run.
inline constexpr int console = 6;

enum class form { text, unformatted };

// One value of a write statement.
struct value {
  enum class kind : unsigned char { text, integer, real };
  kind k;
  std::string_view s;
  std::int32_t i;
  double d;
};
constexpr value txt(std::string_view s) {
  return {value::kind::text, s, 0, 0.0};
}
constexpr value num(std::int32_t i) {
  return {value::kind::integer, {}, i, 0.0};
}
constexpr value num(double d) {
  return {value::kind::real, {}, 0, d};
}

// A braced list of values or items lives until the end of the statement that
// names it, which is as long as a read or write uses it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif

// The ordered values of one write: a braced list, or an array of doubles.
class values {
 public:
  values(std::initializer_list<value> l) : list_(l.begin()), n_(l.size()) {}
  values(std::span<const double> a) : reals_(a.data()), n_(a.size()) {}
  std::size_t size() const { return n_; }
  value operator[](std::size_t k) const { return list_ ? list_[k] : num(reals_[k]); }

 private:
  const value* list_ = nullptr;
  const double* reals_ = nullptr;
  std::size_t n_;
};

// One variable of a read statement; a text is fixed-length and blank-padded.
struct item {
  enum class kind : unsigned char { integer, real, text };
  kind k;
  void* p;
  std::size_t len;
};
inline item ref(std::int32_t& v) {
  return {item::kind::integer, &v, 4};
}
inline item ref(double& v) {
  return {item::kind::real, &v, 8};
}
inline item ref(std::span<char> t) {
  return {item::kind::text, t.data(), t.size()};
}

// The ordered variables of one read: a braced list, or an array of one kind.
class items {
 public:
  items(std::initializer_list<item> l) : list_(l.begin()), n_(l.size()) {}
  items(std::span<double> a) : reals_(a.data()), n_(a.size()) {}
  items(std::span<std::int32_t> a) : ints_(a.data()), n_(a.size()) {}
  std::size_t size() const { return n_; }
  item operator[](std::size_t k) const {
    if (list_) return list_[k];
    if (reals_) return ref(reals_[k]);
    return ref(ints_[k]);
  }

 private:
  const item* list_ = nullptr;
  double* reals_ = nullptr;
  std::int32_t* ints_ = nullptr;
  std::size_t n_;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Files. The open status is "OLD" or "UNKNOWN", compared case-blind and
// trailing-blank-blind; the name loses its trailing blanks.
[[nodiscard]] int open(int channel, std::string_view name, std::string_view status, site at,
                       form f = form::text);
void close(int channel, site at);  // a channel that is not open: nothing happens

// Free-format console line (one record) to the console or a text file.
void write_list(int channel, values v, site at);
[[nodiscard]] int write_list(int channel, values v, site at, capture_t);

// Edited record(s) by a layout text such as "(2(1x,a,i5))".
void write_edited(int channel, std::string_view layout, values v, site at);
[[nodiscard]] int write_edited(int channel, std::string_view layout, values v, site at, capture_t);
// The same into a string record: the variable is filled from its first column
// and blank-padded; more characters than it holds fail with end_of_record.
void write_edited(std::span<char> rec, std::string_view layout, values v, site at);
[[nodiscard]] int write_edited(std::span<char> rec, std::string_view layout, values v, site at,
                               capture_t);

// One record of a binary record file: the doubles in memory form between markers.
[[nodiscard]] int write_binary(int channel, std::span<const double> v, site at, capture_t);

// Free-format read of the items from a text file channel; no items skips a record.
void read_list(int channel, items v, site at);
[[nodiscard]] int read_list(int channel, items v, site at, capture_t);

// Edited read by a layout text from a text file channel or a string record.
void read_edited(int channel, std::string_view layout, items v, site at);
[[nodiscard]] int read_edited(int channel, std::string_view layout, items v, site at, capture_t);
// Returns true when the read met the end of the file.
[[nodiscard]] bool read_edited(int channel, std::string_view layout, items v, site at, eof_only_t);
void read_edited(std::string_view rec, std::string_view layout, items v, site at);
[[nodiscard]] int read_edited(std::string_view rec, std::string_view layout, items v, site at,
                              capture_t);

// Where the last read statement on a channel took its records: the line of the
// file where it started (its first value, or the first record it touched), the
// line where it ended, and whether it stored or met any value at all. Lines
// are counted from 1; `consumed` is the number of whole lines read so far.
struct read_trace {
  long first_line;
  long last_line;
  long consumed;
  bool any_value;
};
read_trace last_read(int channel);

// True when nothing but spaces and line ends is left to read on the channel.
// Consumes what it looks at.
bool only_spaces_left(int channel);

// End of the run: the floating-point note when a flag is set, every channel
// closed, the process ended with the given status.
[[noreturn]] void end_run(exit_status s);

}  // namespace textio
