// File channels: the byte-level layer under the record readers and writers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/textio/textio.hpp"

namespace textio::detail {

enum class cap { none, eof, status };
enum class access { read_write, read_only, write_only };

struct chan {
  int number = 0;
  int fd = -1;
  std::string name;  // as opened, without trailing blanks
  form kind = form::text;
  access acc = access::read_write;
  bool at_end = false;      // end state: a write happened or a read met the end
  bool regular = false;     // only a regular file is cut at the first write
  bool buffered = false;    // regular files collect records; devices and pipes get each statement
  bool cut_beside = false;  // the first write may cut on a thread beside
  std::size_t size_at_open = 0;  // of a regular file
  // input
  std::vector<unsigned char> in;
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  std::size_t consumed_before = 0;  // bytes of the file before the buffer
  bool in_eof = false;
  int in_err = 0;
  long lines = 0;  // line feeds consumed
  read_trace trace{};
  // output
  std::string out;
  write_trace wtrace{};
};

// The open channel with this number, or nullptr. Channel 6 is the console.
chan* find(int channel);

// A run started with a standard descriptor closed would hand that number to
// the first file it opens, and console lines would land in the file: each of
// descriptors 0 ... 2 found closed gets /dev/null; one that cannot is left
// closed. The run's first opening or console statement calls this, once, so
// that its calls go through the seam like every other.
void standard_descriptors();

// Byte input. peek/get give the next byte (0 … 255), -1 at the end of the
// file, or -2 when the system failed the read (its error number in in_err).
// The readers call them for every byte: a byte already in the buffer is
// taken inline, and only a buffer that has run out goes to refill.
int refill(chan& c);
inline int peek(chan& c) {
  if (c.in_pos < c.in_len) return c.in[c.in_pos];
  return refill(c);
}
inline int get(chan& c) {
  const int b = peek(c);
  if (b >= 0) {
    ++c.in_pos;
    if (b == '\n') ++c.lines;
  }
  return b;
}
// Makes the buffer hold n bytes from the next one on, or all that is left up
// to the end of the file or a failing read, without consuming any; returns
// how many it holds. A failing read is kept for the statement that meets it.
std::size_t fill_ahead(chan& c, std::size_t n);

// Hands one statement's records (terminators included) to the channel: cuts an
// existing file at the first write, refuses a read-only channel (5007),
// buffers or writes through. Returns a status code. `beside`: the site of a
// statement that ends the run on failure, whose cut may then go to a thread
// beside on a channel set to (cut_beside), or nullptr.
int put(chan& c, std::string_view bytes, const site* beside = nullptr);

// The text without its trailing blanks.
std::string_view trim(std::string_view s);

// Status codes and the condition text of the last failure. The text of a
// value error is formatted by the caller; other texts come from the table.
int fail(int code);
int fail(int code, std::string_view text);

// Ends a statement: returns the code when the statement may receive it,
// otherwise ends the run with the runtime I/O error report. channel < 0 names
// a string record.
int finish(int code, cap mode, site at, int channel);
[[noreturn]] void io_report(site at, int channel, int code);

}  // namespace textio::detail
