// Text records, file channels, binary record files and the end of a run.
//
// Every read, write, opening and closing of the program goes through here. Each
// statement names its site (program part and position number) and says how it
// treats a failure: without a capture tag a failure ends the run with the runtime
// I/O error report; with `capture` the status code is returned; with `eof_only`
// the end of the file is returned and any other failure ends the run.
#pragma once

#include <cfenv>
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
// A statement the program never makes: a layout text that does not parse, or
// a value or item that its field cannot take.
inline constexpr int bad_statement = 5000;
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

// The ordered values of one write, as the writers take them: a view of the
// caller's array of values or of doubles. The statements below also take a
// braced list, as their parameter, so that it lives as long as the statement.
class values {
 public:
  // A braced list kept in a view would be gone once the statement that made
  // it ends.
  values(std::initializer_list<value>) = delete;
  values(std::span<const value> l) : list_(l.data()), n_(l.size()) {}
  values(std::span<const double> a) : reals_(a.data()), n_(a.size()) {}
  // The doubles each multiplied by scale as it is written, so that no scaled
  // copy of a large array is needed.
  values(std::span<const double> a, double scale)
      : reals_(a.data()), n_(a.size()), scale_(scale), scaled_(true) {}
  std::size_t size() const { return n_; }
  value operator[](std::size_t k) const {
    if (list_) return list_[k];
    return num(scaled_ ? scale_ * reals_[k] : reals_[k]);
  }

 private:
  const value* list_ = nullptr;
  const double* reals_ = nullptr;
  std::size_t n_;
  double scale_ = 1.0;
  bool scaled_ = false;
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

// The ordered variables of one read: a view of the caller's array of items,
// or of an array of one kind. The statements also take a braced list.
class items {
 public:
  items(std::initializer_list<item>) = delete;  // as for values
  items(std::span<const item> l) : list_(l.data()), n_(l.size()) {}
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

using value_list = std::initializer_list<value>;
using item_list = std::initializer_list<item>;

// Files. The open status is "OLD" or "UNKNOWN", compared case-blind and
// trailing-blank-blind; the name loses its trailing blanks.
[[nodiscard]] int open(int channel, std::string_view name, std::string_view status, site at,
                       form f = form::text);
void close(int channel, site at);  // a channel that is not open: nothing happens

// Lets the first write on the open channel, a write that ends the run when it
// fails, hand the cut of the file's old tail (which frees its blocks, a
// millisecond or more) to a thread beside, while the run goes on. The cut is
// settled before the channel's records reach the file or anything is read
// from it, before any other channel is opened or written and before the run
// ends: a failure is reported as that write's own, with nothing of the run
// seen after it.
void cut_beside(int channel);

// Settles a cut handed beside. A program that writes to standard output or
// error other than through these statements calls it first.
void settle_cut();

// Free-format console line (one record) to the console or a text file.
void write_list(int channel, values v, site at);
[[nodiscard]] int write_list(int channel, values v, site at, capture_t);
inline void write_list(int channel, value_list v, site at) {
  write_list(channel, values(std::span<const value>(v)), at);
}
[[nodiscard]] inline int write_list(int channel, value_list v, site at, capture_t c) {
  return write_list(channel, values(std::span<const value>(v)), at, c);
}

// Edited record(s) by a layout text such as "(2(1x,a,i5))".
void write_edited(int channel, std::string_view layout, values v, site at);
[[nodiscard]] int write_edited(int channel, std::string_view layout, values v, site at, capture_t);
inline void write_edited(int channel, std::string_view layout, value_list v, site at) {
  write_edited(channel, layout, values(std::span<const value>(v)), at);
}
[[nodiscard]] inline int write_edited(int channel, std::string_view layout, value_list v, site at,
                                      capture_t c) {
  return write_edited(channel, layout, values(std::span<const value>(v)), at, c);
}
// The same into a string record: the variable is filled from its first column
// and blank-padded; more characters than it holds fail with end_of_record.
void write_edited(std::span<char> rec, std::string_view layout, values v, site at);
[[nodiscard]] int write_edited(std::span<char> rec, std::string_view layout, values v, site at,
                               capture_t);
inline void write_edited(std::span<char> rec, std::string_view layout, value_list v, site at) {
  write_edited(rec, layout, values(std::span<const value>(v)), at);
}
[[nodiscard]] inline int write_edited(std::span<char> rec, std::string_view layout, value_list v,
                                      site at, capture_t c) {
  return write_edited(rec, layout, values(std::span<const value>(v)), at, c);
}

// One record of a binary record file: the doubles in memory form between
// markers, handed to the file in pieces of bounded size however long it is.
[[nodiscard]] int write_binary(int channel, values v, site at, capture_t);
[[nodiscard]] inline int write_binary(int channel, std::span<const double> v, site at,
                                      capture_t c) {
  return write_binary(channel, values(v), at, c);
}

// Free-format read of the items from a text file channel; no items skips a record.
void read_list(int channel, items v, site at);
[[nodiscard]] int read_list(int channel, items v, site at, capture_t);
inline void read_list(int channel, item_list v, site at) {
  read_list(channel, items(std::span<const item>(v)), at);
}
[[nodiscard]] inline int read_list(int channel, item_list v, site at, capture_t c) {
  return read_list(channel, items(std::span<const item>(v)), at, c);
}

// Free-format read of the items from a string record, as from a file whose
// only record it is; trace, when given, receives how the read went (see
// read_trace: no line numbers).
[[nodiscard]] int read_list(std::string_view rec, items v, site at, capture_t,
                            struct read_trace* trace = nullptr);
[[nodiscard]] inline int read_list(std::string_view rec, item_list v, site at, capture_t c,
                                   struct read_trace* trace = nullptr) {
  return read_list(rec, items(std::span<const item>(v)), at, c, trace);
}

// Edited read by a layout text from a text file channel or a string record.
void read_edited(int channel, std::string_view layout, items v, site at);
[[nodiscard]] int read_edited(int channel, std::string_view layout, items v, site at, capture_t);
// Returns true when the read met the end of the file.
[[nodiscard]] bool read_edited(int channel, std::string_view layout, items v, site at, eof_only_t);
void read_edited(std::string_view rec, std::string_view layout, items v, site at);
[[nodiscard]] int read_edited(std::string_view rec, std::string_view layout, items v, site at,
                              capture_t);
inline void read_edited(int channel, std::string_view layout, item_list v, site at) {
  read_edited(channel, layout, items(std::span<const item>(v)), at);
}
[[nodiscard]] inline int read_edited(int channel, std::string_view layout, item_list v, site at,
                                     capture_t c) {
  return read_edited(channel, layout, items(std::span<const item>(v)), at, c);
}
[[nodiscard]] inline bool read_edited(int channel, std::string_view layout, item_list v, site at,
                                      eof_only_t e) {
  return read_edited(channel, layout, items(std::span<const item>(v)), at, e);
}
inline void read_edited(std::string_view rec, std::string_view layout, item_list v, site at) {
  read_edited(rec, layout, items(std::span<const item>(v)), at);
}
[[nodiscard]] inline int read_edited(std::string_view rec, std::string_view layout, item_list v,
                                     site at, capture_t c) {
  return read_edited(rec, layout, items(std::span<const item>(v)), at, c);
}

// Where the last read statement on a channel took its records: the line of the
// file where it started (its first value, or the first record it touched), the
// line where it ended, and whether it stored or met any value at all. Lines
// are counted from 1; `consumed` is the number of whole lines read so far.
//
// For a free-format read also: which items received no value (bit k for item
// k, counted from 0, of the first 64): a null value, or an item cut off by a
// slash; and whether the rest of the record that the read passed over after
// its last value held a carriage return not followed by a line feed, with
// more text after it, as in a file whose lines end in carriage returns only.
// For both reads: whether the rest of the record passed over after the last
// item held anything but spaces (the edited read: the line was longer than
// its fields). And whether text was left after the last item: of what the
// free-format read passed over after the separator that followed its last
// value (or after its slash), anything but spaces, line ends, commas and
// semicolons; for the edited read the same as text_in_rest.
// And for a free-format read whether any item received a value
// (not a null), also when the read then failed.
struct read_trace {
  long first_line;
  long last_line;
  long consumed;
  bool any_value;
  std::uint64_t null_items = 0;
  bool lone_cr_in_rest = false;
  bool text_in_rest = false;
  bool text_after_items = false;
  bool any_given = false;
};
read_trace last_read(int channel);

// What the last write statement on a channel laid out: how many numeric
// fields it filled with asterisks because the value did not fit, and which
// values those were (bit k for value k, counted from 0, of the first 64).
// Free-format lines and binary records never have such fields.
struct write_trace {
  int starred = 0;
  std::uint64_t starred_values = 0;
};
write_trace last_write(int channel);
// The same for the last edited write into a string record.
write_trace last_string_write();

// What is left to read on a text file channel after its last read statement,
// found by looking over spaces and line ends (which it consumes; no record is
// read): end_of_file when nothing else is left, ok when more text follows, or
// the system's error number when the read fails (condition_text names it).
// The trace's `consumed` then counts the line ends passed over as well, so a
// failing record is on line consumed + 1.
[[nodiscard]] int rest_of_file(int channel);

// The next record of a text file channel, at most max bytes of it and
// without its line end, looked at before it is read: the next statement
// starts where it would have. With skip_blank, records holding only spaces
// are passed over first, as a free-format read passes over them. What the
// file holds up to its end or up to a failing read, which the next statement
// then meets. The view lasts until the next statement on the channel.
std::string_view peek_record(int channel, bool skip_blank, std::size_t max = 4096);

// rest_of_file(channel) == end_of_file: a failing read is not the end.
bool only_spaces_left(int channel);

// End of the run: the floating-point note when a flag is set, every channel
// closed, the process ended with the given status.
[[noreturn]] void end_run(exit_status s);

// The sticky floating-point exception flags of the calling thread, which the
// note at the end of the run reports, as one mask of the <cfenv> bits
// (FE_INVALID, ...) and, on x86, the denormal-operand flag of MXCSR, which
// <cfenv> does not name.
using fp_flags = unsigned;
#if defined(__x86_64__) || defined(__i386__)
inline constexpr fp_flags fp_denormal = 0x02;
#else
inline constexpr fp_flags fp_denormal = 0;
#endif
[[nodiscard]] fp_flags raised_fp_flags();
// The flags raised so far, cleared: what a worker thread hands back.
fp_flags take_fp_flags();
// Raises the flags f as well, as if this thread had raised them.
void merge_fp_flags(fp_flags f);

// Work that must not show in the closing note: the sticky flags are put back
// as they were when the guard was made (the work may raise flags, not clear
// them); the control bits (rounding, exception masks) stay as the work left
// them.
class keep_fp_flags {
 public:
  keep_fp_flags();
  ~keep_fp_flags();
  // The work is to count after all: its flags stay raised.
  void let_stand() { keep_ = false; }

  keep_fp_flags(const keep_fp_flags&) = delete;
  keep_fp_flags& operator=(const keep_fp_flags&) = delete;

 private:
#if defined(__x86_64__) || defined(__i386__)
  fp_flags status_ = 0;     // MXCSR's status bits
  unsigned short x87_ = 0;  // the x87 status word
#else
  std::fexcept_t saved_{};
#endif
  bool keep_ = true;
};

}  // namespace textio
