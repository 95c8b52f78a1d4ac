// An in-memory file system under the system-call seam, for the fuzz targets:
// files are strings, reads hand out at most `refill` bytes a call (so that a
// reader's results can be checked not to depend on how its input arrives),
// and what the console (descriptors 1 and 2) receives is kept as well. The
// run end is turned into an exception, so that fuzzed code returns.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "textio/internal/run.hpp"
#include "textio/internal/sys.hpp"
#include "tolvane/textio/textio.hpp"

namespace memfs {

struct run_ended {
  textio::exit_status status;
};

struct state {
  std::map<std::string, std::string> files;
  std::string console;
  std::size_t refill = 4096;
  struct open_file {
    std::string* data = nullptr;
    std::size_t pos = 0;
    ino_t ino = 0;
  };
  std::vector<open_file> fds;  // descriptor 100 + k
  std::map<std::string, ino_t> inos;
};

inline state& fs() {
  static state s;
  return s;
}

inline constexpr int first_fd = 100;

inline state::open_file* lookup(int fd) {
  state& s = fs();
  if (fd < first_fd || fd - first_fd >= static_cast<int>(s.fds.size())) return nullptr;
  state::open_file& f = s.fds[static_cast<std::size_t>(fd - first_fd)];
  return f.data ? &f : nullptr;
}

// File numbers are given in the order in which names are first met.
inline ino_t ino_of(const std::string& name) {
  std::map<std::string, ino_t>& inos = fs().inos;
  auto it = inos.find(name);
  if (it == inos.end()) it = inos.emplace(name, static_cast<ino_t>(inos.size() + 1)).first;
  return it->second;
}

inline int open_file(const char* path, int flags, mode_t) {
  state& s = fs();
  auto it = s.files.find(path);
  if (it == s.files.end()) {
    if (!(flags & O_CREAT)) {
      errno = ENOENT;
      return -1;
    }
    it = s.files.emplace(path, std::string()).first;
  }
  s.fds.push_back({&it->second, 0, ino_of(path)});
  return first_fd + static_cast<int>(s.fds.size()) - 1;
}

inline ssize_t read_file(int fd, void* buf, size_t n) {
  state::open_file* f = lookup(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  std::size_t k = std::min({n, fs().refill, f->data->size() - std::min(f->pos, f->data->size())});
  std::memcpy(buf, f->data->data() + f->pos, k);
  f->pos += k;
  return static_cast<ssize_t>(k);
}

inline ssize_t write_file(int fd, const void* buf, size_t n) {
  if (fd == 1 || fd == 2) {
    fs().console.append(static_cast<const char*>(buf), n);
    return static_cast<ssize_t>(n);
  }
  state::open_file* f = lookup(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  if (f->data->size() < f->pos + n) f->data->resize(f->pos + n);
  std::memcpy(f->data->data() + f->pos, buf, n);
  f->pos += n;
  return static_cast<ssize_t>(n);
}

inline int truncate_file(int fd, off_t len) {
  state::open_file* f = lookup(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  f->data->resize(static_cast<std::size_t>(len));
  return 0;
}

// The channels only ever seek from the start of the file.
inline off_t seek_file(int fd, off_t offset, int whence) {
  state::open_file* f = lookup(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  if (whence != SEEK_SET || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  f->pos = static_cast<std::size_t>(offset);
  return offset;
}

inline void fill_stat(struct stat* st, const std::string& data, ino_t ino) {
  *st = {};
  st->st_mode = S_IFREG | 0644;
  st->st_dev = 1;
  st->st_ino = ino;
  st->st_size = static_cast<off_t>(data.size());
}

inline int stat_fd(int fd, struct stat* st) {
  state::open_file* f = lookup(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  fill_stat(st, *f->data, f->ino);
  return 0;
}

inline int stat_path(const char* path, struct stat* st) {
  state& s = fs();
  auto it = s.files.find(path);
  if (it == s.files.end()) {
    errno = ENOENT;
    return -1;
  }
  fill_stat(st, it->second, ino_of(path));
  return 0;
}

inline int close_file(int fd) {
  state::open_file* f = lookup(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  f->data = nullptr;
  return 0;
}

[[noreturn]] inline void throw_run_end(textio::exit_status s) {
  throw run_ended{s};
}

// Starts a run over the given files with reads of at most `refill` bytes.
inline void reset(std::size_t refill, std::map<std::string, std::string> files = {}) {
  state& s = fs();
  s.files = std::move(files);
  s.console.clear();
  s.fds.clear();
  s.inos.clear();
  s.refill = refill;
  textio::sys::calls& t = textio::sys::table();
  t.open = open_file;
  t.read = read_file;
  t.write = write_file;
  t.ftruncate = truncate_file;
  t.lseek = seek_file;
  t.fstat = stat_fd;
  t.close = close_file;
  t.stat = stat_path;
  textio::detail::set_exit_hook(throw_run_end);
}

// The refill sizes every reader target compares.
inline constexpr std::size_t refills[] = {1, 7, 4096};

}  // namespace memfs
