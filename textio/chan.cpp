#include "textio/internal/chan.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "textio/internal/run.hpp"
#include "textio/internal/sys.hpp"

namespace textio {
namespace sys {
namespace {

int sys_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int sys_fstat(int fd, struct stat* st) {
  return ::fstat(fd, st);
}
int sys_stat(const char* path, struct stat* st) {
  return ::stat(path, st);
}
int sys_fcntl(int fd, int cmd) {
  return ::fcntl(fd, cmd);
}

constexpr calls system_calls{
    .open = sys_open,
    .read = ::read,
    .write = ::write,
    .ftruncate = ::ftruncate,
    .fstat = sys_fstat,
    .close = ::close,
    .stat = sys_stat,
    .lseek = ::lseek,
    .fcntl = sys_fcntl,
    .dup2 = ::dup2,
    .fallocate = ::fallocate,
};
calls current = system_calls;

}  // namespace

calls& table() {
  return current;
}
void reset() {
  current = system_calls;
}

}  // namespace sys

namespace detail {
namespace {

constexpr std::size_t in_chunk = 1 << 16;
constexpr std::size_t out_flush = 1 << 16;
// The least tail of a file whose cut goes to a thread beside: freeing fewer
// blocks costs less than the thread.
constexpr std::size_t beside_tail = std::size_t{1} << 16;
constexpr int max_channels = 64;

struct slot {
  chan c;
  bool used = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool has_id = false;
  bool own_fd = true;  // the console names share descriptors 0 … 2
};
std::array<slot, max_channels> slots;

chan console_chan = [] {
  chan c;
  c.number = console;
  c.fd = 1;
  c.name = "stdout";
  c.acc = access::write_only;
  c.at_end = true;
  return c;
}();

struct last_failure {
  int code = 0;
  std::array<char, 512> text{};
  std::size_t len = 0;
} last;

// Makes the call again while the system reports it interrupted by a signal.
template <class F>
auto again(F call) {
  for (;;) {
    auto got = call();
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Closes a descriptor: 0 or the system's error number. On Linux the
// descriptor is released even when close reports an interruption, so that
// counts as done; closing again could close a descriptor opened meanwhile.
int close_fd(int fd) {
  if (sys::table().close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

// Done once, by the run's first opening or console statement.
void start() {
  static bool done = false;
  if (done) return;
  done = true;
  standard_descriptors();
}

bool same_word(std::string_view s, std::string_view upper) {
  s = trim(s);
  if (s.size() != upper.size()) return false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    char ch = s[k];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    if (ch != upper[k]) return false;
  }
  return true;
}

// Writes all bytes, retrying short writes; returns 0 or the system's error number.
int write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = sys::table().write(fd, p, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return 0;
}

// The cut of a first write handed to a thread beside, until it is settled.
struct beside_cut {
  chan* c = nullptr;  // none pending
  pthread_t thread{};
  int fd = -1;
  off_t at = 0;
  int err = 0;  // the cut's, once the thread is done
  site where{};
};
beside_cut pending;

void* cut_body(void*) {
  pending.err =
      again([] { return sys::table().ftruncate(pending.fd, pending.at); }) != 0 ? errno : 0;
  return nullptr;
}

// Waits for the cut beside; when it failed, ends the run as its statement
// would have: the file as it was, and none of the records since.
void settle() {
  if (pending.c == nullptr) return;
  (void)::pthread_join(pending.thread, nullptr);
  chan& c = *pending.c;
  pending.c = nullptr;
  if (pending.err == 0) return;
  c.out.clear();
  c.at_end = false;
  fail(pending.err);
  io_report(pending.where, c.number, pending.err);
}

int flush(chan& c) {
  if (&c == pending.c) settle();
  if (c.out.empty()) return 0;
  int err = write_all(c.fd, c.out.data(), c.out.size());
  c.out.clear();
  return err;
}

slot* slot_of(int channel) {
  for (slot& s : slots)
    if (s.used && s.c.number == channel) return &s;
  return nullptr;
}

// True when the file is open on a channel already.
bool open_elsewhere(const struct stat& st) {
  for (const slot& s : slots)
    if (s.used && s.has_id && s.dev == st.st_dev && s.ino == st.st_ino) return true;
  return false;
}

bool refused(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == EISDIR || err == ETXTBSY;
}

// Closes a channel: hands its records to the file and frees it. Returns the
// first failure, 0 when none.
int shut(slot& s) {
  int err = flush(s.c);
  if (s.own_fd) {
    int closed = close_fd(s.c.fd);
    if (err == 0) err = closed;
  }
  s = slot{};
  return err;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

void standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (again([&] { return sys::table().fcntl(fd, F_GETFD); }) != -1 || errno != EBADF) continue;
    int got = again([&] { return sys::table().open("/dev/null", O_RDWR, 0); });
    if (got < 0 || got == fd) continue;
    (void)again([&] { return sys::table().dup2(got, fd); });
    (void)close_fd(got);
  }
}

chan* find(int channel) {
  if (slot* s = slot_of(channel)) return &s->c;
  if (channel != console) return nullptr;
  start();
  return &console_chan;
}

int refill(chan& c) {
  if (&c == pending.c) settle();
  if (c.in_err != 0) return -2;
  if (c.in_eof) return -1;
  if (c.in.size() < in_chunk) c.in.resize(in_chunk);
  for (;;) {
    ssize_t got = sys::table().read(c.fd, c.in.data(), c.in.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      c.in_err = errno;
      return -2;
    }
    c.consumed_before += c.in_len;
    c.in_pos = 0;
    c.in_len = static_cast<std::size_t>(got);
    if (got == 0) {
      c.in_eof = true;
      return -1;
    }
    return c.in[0];
  }
}

std::size_t fill_ahead(chan& c, std::size_t n) {
  if (&c == pending.c) settle();
  while (c.in_len - c.in_pos < n && !c.in_eof && c.in_err == 0) {
    if (c.in_pos > 0) {
      // The bytes not yet read move to the front; those before them count as read.
      std::memmove(c.in.data(), c.in.data() + c.in_pos, c.in_len - c.in_pos);
      c.consumed_before += c.in_pos;
      c.in_len -= c.in_pos;
      c.in_pos = 0;
    }
    if (c.in.size() < in_chunk || c.in.size() < n) c.in.resize(n > in_chunk ? n : in_chunk);
    const ssize_t got = sys::table().read(c.fd, c.in.data() + c.in_len, c.in.size() - c.in_len);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      c.in_err = errno;  // met again by the next statement, at this position
      break;
    }
    if (got == 0) {
      c.in_eof = true;
      break;
    }
    c.in_len += static_cast<std::size_t>(got);
  }
  return c.in_len - c.in_pos;
}

namespace {

// The cut handed to a thread of its own, for a statement at `at` that ends
// the run on failure, when the channel may cut beside and the tail, as the
// file had it at its opening, is worth a thread; false when it is not.
bool cut_on_thread(chan& c, off_t here, const site& at) {
  if (!c.cut_beside || pending.c != nullptr ||
      c.size_at_open < static_cast<std::size_t>(here) + beside_tail)
    return false;
  pending.fd = c.fd;
  pending.at = here;
  pending.err = 0;
  pending.where = at;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  (void)::pthread_attr_setstacksize(&attr, std::size_t{64} << 10);
  const bool started = ::pthread_create(&pending.thread, &attr, cut_body, nullptr) == 0;
  ::pthread_attr_destroy(&attr);
  if (started) pending.c = &c;
  return started;
}

}  // namespace

// The first write replaces the file from the current position on: what lay
// beyond is cut off, so the file ends after what this run writes. The
// descriptor goes back to that position first: reading ahead may have taken it
// further, and the records would land beyond the cut. Returns 0 or the
// system's error number; after a failure the channel is still before the end,
// and its next write makes the cut again.
int cut(chan& c, const site* beside) {
  const off_t here = static_cast<off_t>(c.consumed_before + c.in_pos);
  if (again([&] { return sys::table().lseek(c.fd, here, SEEK_SET); }) < 0) return errno;
  c.consumed_before = static_cast<std::size_t>(here);
  c.in_pos = c.in_len = 0;
  if (beside != nullptr && cut_on_thread(c, here, *beside)) return 0;
  if (again([&] { return sys::table().ftruncate(c.fd, here); }) != 0) return errno;
  return 0;
}

int put(chan& c, std::string_view bytes, const site* beside) {
  if (pending.c != nullptr && &c != pending.c) settle();
  if (c.acc == access::read_only) return fail(read_only_write);
  if (!c.at_end && c.regular) {
    int err = cut(c, beside);
    if (err) return fail(err);
  }
  c.at_end = true;
  if (!c.buffered) {
    int err = write_all(c.fd, bytes.data(), bytes.size());
    return err ? fail(err) : 0;
  }
  c.out.append(bytes);
  if (c.out.size() >= out_flush) {
    int err = flush(c);
    if (err) return fail(err);
  }
  return 0;
}

int fail(int code) {
  last.code = code;
  last.len = 0;
  return code;
}

int fail(int code, std::string_view text) {
  last.code = code;
  last.len = std::min(text.size(), last.text.size());
  std::memcpy(last.text.data(), text.data(), last.len);
  return code;
}

int finish(int code, cap mode, site at, int channel) {
  if (code == 0 || mode == cap::status) return code;
  if (mode == cap::eof && code == end_of_file) return code;
  io_report(at, channel, code);
}

[[noreturn]] void io_report(site at, int channel, int code) {
  settle();  // a cut that failed before this is the report
  std::string msg = "At line " + std::to_string(at.line) + " of file " + at.part;
  if (channel >= 0) {
    msg += " (unit = " + std::to_string(channel);
    if (chan* c = find(channel)) msg += ", file = '" + c->name + "'";
    msg += ')';
  }
  msg += "\nRun-time I/O error: ";
  msg += condition_text(code);
  msg += '\n';
  to_stderr(msg);
  leave(exit_status::io_error);
}

void close_all() {
  for (slot& s : slots)
    if (s.used) (void)shut(s);
}

}  // namespace detail

std::string_view condition_text(int code) {
  using detail::last;
  if (code == last.code && last.len > 0) return {last.text.data(), last.len};
  switch (code) {
    case ok:
      return "";
    case end_of_file:
      return "End of file";
    case end_of_record:
      return "End of record";
    case bad_statement:
      return "Invalid statement";
    case already_open:
      return "File already opened in another unit";
    case read_only_write:
      return "Cannot write to file opened for READ";
    case bad_value:
      return "Bad value";
    case int_overflow:
      return "Value overflowed during integer read";
    default:
      return std::strerror(code);
  }
}

int open(int channel, std::string_view name, std::string_view status, site, form f) {
  using namespace detail;
  settle();  // an opening may make a file: none after a failed cut
  start();
  name = trim(name);
  bool unknown = same_word(status, "UNKNOWN");
  if (!unknown && !same_word(status, "OLD")) return fail(EINVAL);
  if (slot* s = slot_of(channel)) (void)shut(*s);

  slot* free = nullptr;
  for (slot& s : slots)
    if (!s.used) {
      free = &s;
      break;
    }
  if (!free) return fail(EMFILE);

  chan c;
  c.number = channel;
  c.name = std::string(name);
  c.kind = f;
  bool own = true;
  if (name == "CONOUT$" || name == "CONERR$" || name == "CONIN$") {
    own = false;
    c.fd = name == "CONOUT$" ? 1 : name == "CONERR$" ? 2 : 0;
    c.acc = name == "CONIN$" ? access::read_only : access::write_only;
    c.at_end = c.acc == access::write_only;
  } else {
    std::string path(name);
    int create = unknown ? O_CREAT : 0;
    auto open_as = [&](int flags) {
      return again([&] { return sys::table().open(path.c_str(), flags | O_CLOEXEC, 0666); });
    };
    // A FIFO, socket or device is opened with the one access its use needs:
    // reading for OLD, writing for UNKNOWN. Holding the other end of a pipe
    // as well would keep its end of file (input) or its broken pipe (output)
    // from ever coming. Such an opening may wait for the other side, so the
    // file's identity is checked first.
    auto open_special = [&] {
      c.acc = unknown ? access::write_only : access::read_only;
      return open_as(unknown ? O_WRONLY | create : O_RDONLY);
    };
    struct stat st {};
    int fd = -1;
    bool special = again([&] { return sys::table().stat(path.c_str(), &st); }) == 0 &&
                   !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (special && open_elsewhere(st)) return fail(already_open);
    if (special) {
      fd = open_special();
      if (fd < 0) return fail(errno);
    } else {
      fd = open_as(O_RDWR | create);
      int first_err = fd < 0 ? errno : 0;
      c.acc = access::read_write;
      if (fd < 0 && refused(first_err)) {
        fd = open_as(O_RDONLY);
        c.acc = access::read_only;
        if (fd < 0 && (refused(errno) || errno == ENOENT)) {
          fd = open_as(O_WRONLY | create);
          c.acc = access::write_only;
        }
      }
      if (fd < 0) return fail(first_err);
    }
    for (int look = 0;; ++look) {
      if (again([&] { return sys::table().fstat(fd, &st); }) != 0) {
        int err = errno;
        (void)close_fd(fd);
        return fail(err);
      }
      if (S_ISDIR(st.st_mode)) {
        (void)close_fd(fd);
        return fail(EISDIR);
      }
      // A name that became a FIFO or device after the look before opening
      // is opened again with its one access.
      if (special || look > 0 || S_ISREG(st.st_mode)) break;
      (void)close_fd(fd);
      special = true;
      if (open_elsewhere(st)) return fail(already_open);
      fd = open_special();
      if (fd < 0) return fail(errno);
    }
    if (open_elsewhere(st)) {
      (void)close_fd(fd);
      return fail(already_open);
    }
    c.fd = fd;
    c.regular = S_ISREG(st.st_mode);
    c.size_at_open = c.regular ? static_cast<std::size_t>(st.st_size) : 0;
    c.buffered = c.regular;
    free->dev = st.st_dev;
    free->ino = st.st_ino;
    free->has_id = true;
  }
  free->c = std::move(c);
  free->used = true;
  free->own_fd = own;
  return 0;
}

void cut_beside(int channel) {
  if (detail::slot* s = detail::slot_of(channel)) s->c.cut_beside = true;
}

void settle_cut() {
  detail::settle();
}

void close(int channel, site at) {
  using namespace detail;
  slot* s = slot_of(channel);
  if (!s) return;
  int err = flush(s->c);
  if (err) {
    fail(err);
    io_report(at, channel, err);  // closes the channel on the way out
  }
  if (s->own_fd && (err = close_fd(s->c.fd)) != 0) {
    s->own_fd = false;
    fail(err);
    io_report(at, channel, err);
  }
  *s = slot{};
}

}  // namespace textio
