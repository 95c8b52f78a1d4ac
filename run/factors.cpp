// The factor file: its layout, writer (in memory, or in place as its weights
// are made) and reader; files made whole under a temporary name; and tolvane's kriged rsp file made
// in memory from factors.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cfenv>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "run/internal/sites.hpp"
#include "textio/internal/sys.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"

static_assert(std::endian::native == std::endian::little,
              "the factor file is written in memory order, which must be little-endian");

namespace run {
namespace {

constexpr unsigned char magic[8] = {0x93, 'T', 'O', 'L', 'V', 'A', 'N', 'E'};
constexpr std::size_t lead = 16;  // magic, version, header length
constexpr std::size_t station_bytes = 24;
constexpr std::size_t record_bytes = 32;
constexpr std::size_t max_text = 1 << 20;  // longest target file name or notes

std::size_t round64(std::size_t n) {
  return (n + 63) / 64 * 64;
}

// Where each part of a factor file lies.
struct layout {
  std::size_t stations, records, header, target_file, notes, weights, flags, crc, size;
};

struct counts {
  std::size_t nstn, nrec, nkriged, header, target_file, notes;
};

std::string header_text(const counts& c, layout& at) {
  // The text's length moves the offsets, and the offsets its length: the
  // text is made again until they agree.
  std::string t;
  std::size_t h = 0;
  for (int pass = 0; pass < 4; ++pass) {
    at.stations = round64(lead + h);
    at.records = at.stations + station_bytes * c.nstn;
    at.header = at.records + record_bytes * c.nrec;
    at.target_file = at.header + c.header;
    at.notes = at.target_file + c.target_file;
    at.weights = round64(at.notes + c.notes);
    at.flags = at.weights + 8 * c.nkriged * c.nstn;
    at.crc = at.flags + 4;
    at.size = at.crc + 4;
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "tolvane-factors %u\n"
                  "stations %zu at %zu, %zu bytes each: x <f8, y <f8, label S8\n"
                  "records %zu at %zu, %zu bytes each: x <f8, y <f8, istn <i4, row <i4, label S8\n"
                  "kriged %zu\n"
                  "target_header at %zu, %zu bytes\n"
                  "target_file at %zu, %zu bytes\n"
                  "notes at %zu, %zu bytes\n"
                  "weights at %zu, shape %zu %zu, <f8, C order\n"
                  "fp_flags at %zu, <u4: 1 invalid, 2 denormal, 4 divide by zero, 8 overflow, "
                  "16 underflow\n"
                  "crc32 at %zu of bytes 0 to %zu, <u4\n"
                  "drift 1, x0 595870, y0 1568450\n",
                  factor_version, c.nstn, at.stations, station_bytes, c.nrec, at.records,
                  record_bytes, c.nkriged, at.header, c.header, at.target_file, c.target_file,
                  at.notes, c.notes, at.weights, c.nkriged, c.nstn, at.flags, at.crc, at.crc - 1);
    t = buf;
    // Blanks before the last line end bring the stations to a 64-byte boundary.
    const std::size_t room = at.stations - lead;
    if (t.size() <= room) {
      t.insert(t.size() - 1, room - t.size(), ' ');
      return t;
    }
    h = t.size();
  }
  return t;
}

counts counts_of(const factors& f) {
  return {static_cast<std::size_t>(f.nstn),
          f.rec.size(),
          static_cast<std::size_t>(f.nkriged),
          f.header.size(),
          f.target_file.size(),
          f.notes.size()};
}

// The flags as the file gives them, whatever the processor's own bits.
constexpr std::uint32_t file_invalid = 1, file_denormal = 2, file_divide = 4, file_overflow = 8,
                        file_underflow = 16;

std::uint32_t file_flags(textio::fp_flags f) {
  std::uint32_t v = 0;
  if (f & FE_INVALID) v |= file_invalid;
  if (f & textio::fp_denormal) v |= file_denormal;
  if (f & FE_DIVBYZERO) v |= file_divide;
  if (f & FE_OVERFLOW) v |= file_overflow;
  if (f & FE_UNDERFLOW) v |= file_underflow;
  return v;
}

textio::fp_flags flags_of_file(std::uint32_t v) {
  textio::fp_flags f = 0;
  if (v & file_invalid) f |= FE_INVALID;
  if (v & file_denormal) f |= textio::fp_denormal;
  if (v & file_divide) f |= FE_DIVBYZERO;
  if (v & file_overflow) f |= FE_OVERFLOW;
  if (v & file_underflow) f |= FE_UNDERFLOW;
  return f;
}

void put32(unsigned char* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}
std::uint32_t get32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uLong crc_on(uLong c, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const uInt piece = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    c = crc32(c, p, piece);
    p += piece;
    n -= piece;
  }
  return c;
}

// The checksum of bytes p[0 .. n) in parts on the engine's threads, joined
// in order: a checksum of any split of the bytes joins to the same value.
struct byte_sums {
  static constexpr int most = 64;
  static constexpr std::size_t least = std::size_t{1} << 20;  // bytes worth a part
  const unsigned char* p;
  std::size_t n;
  int parts;
  uLong crc[most];

  std::size_t from(int part) const { return n / static_cast<std::size_t>(parts) * part; }
  std::size_t to(int part) const { return part + 1 == parts ? n : from(part + 1); }
};

void sum_bytes(void* ctx, int part) {
  byte_sums& s = *static_cast<byte_sums*>(ctx);
  s.crc[part] = crc_on(crc32(0L, Z_NULL, 0), s.p + s.from(part), s.to(part) - s.from(part));
}

std::uint32_t crc_of(const unsigned char* p, std::size_t n) {
  byte_sums s{p, n, 1, {}};
  s.parts = static_cast<int>(std::clamp<std::size_t>(
      n / byte_sums::least, 1,
      static_cast<std::size_t>(std::min(byte_sums::most, krige::thread_count()))));
  krige::share(s.parts, sum_bytes, &s);
  uLong c = s.crc[0];
  for (int k = 1; k < s.parts; ++k)
    c = crc32_combine(c, s.crc[k], static_cast<z_off_t>(s.to(k) - s.from(k)));
  return static_cast<std::uint32_t>(c);
}

}  // namespace

namespace {

// An array in whole huge pages, asked for as such: tens of MB in small
// pages cost a fault for every 4 KB first touched, and the solutions of a
// block, stored a target's row apart, a translation for nearly every row.
// Empty when the system has not the memory.
template <class T>
std::unique_ptr<T[], unmap> huge_array(std::size_t count) {
  auto m = map_huge_pages(count * sizeof(T));
  use_huge_pages(m);
  const unmap u = m.get_deleter();
  return std::unique_ptr<T[], unmap>(reinterpret_cast<T*>(m.release()), u);
}

// What lies before the weights into b (at.weights bytes).
void lay_out(const factors& f, const std::string& text, const layout& at, unsigned char* b) {
  std::memset(b, 0, at.weights);
  std::memcpy(b, magic, 8);
  put32(b + 8, factor_version);
  put32(b + 12, static_cast<std::uint32_t>(text.size()));
  std::memcpy(b + lead, text.data(), text.size());
  for (std::size_t i = 0; i < f.x.size(); ++i) {
    unsigned char* s = b + at.stations + i * station_bytes;
    std::memcpy(s, &f.x[i], 8);
    std::memcpy(s + 8, &f.y[i], 8);
    std::memcpy(s + 16, f.trs[i].data(), 8);
  }
  for (std::size_t r = 0; r < f.rec.size(); ++r) {
    unsigned char* s = b + at.records + r * record_bytes;
    std::memcpy(s, &f.rec[r].x, 8);
    std::memcpy(s + 8, &f.rec[r].y, 8);
    std::memcpy(s + 16, &f.rec[r].istn, 4);
    std::memcpy(s + 20, &f.rec[r].row, 4);
    std::memcpy(s + 24, f.rec[r].label.data(), 8);
  }
  std::memcpy(b + at.header, f.header.data(), f.header.size());
  std::memcpy(b + at.target_file, f.target_file.data(), f.target_file.size());
  std::memcpy(b + at.notes, f.notes.data(), f.notes.size());
}

}  // namespace

factor_image::factor_image(const factors& f) {
  layout at{};
  const std::string text = header_text(counts_of(f), at);
  size_ = at.size;
  weights_at_ = at.weights;
  // Only what lies outside the weights is cleared: the caller fills every
  // weight, and 28 MB of zeros written first cost as much as the weights.
  bytes_.reset(new unsigned char[size_]);
  unsigned char* b = bytes_.get();
  lay_out(f, text, at, b);
  put32(b + at.flags, file_flags(f.fp));
  put32(b + at.crc, 0);
}

void factor_image::seal() {
  put32(bytes_.get() + size_ - 4, crc_of(bytes_.get(), size_ - 4));
}

// --- The factor file written as its weights are made -----------------------------

namespace {

// Rows of weights from a block of solutions (row k's n weights at w + k*ld),
// written at offset at; the system's error number or 0.
int write_rows(int fd, const double* w, std::ptrdiff_t ld, std::size_t n, std::int32_t m,
               std::size_t at) {
  constexpr std::int32_t batch = 256;
  iovec v[batch];
  for (std::int32_t r0 = 0; r0 < m; r0 += batch) {
    const int count = static_cast<int>(std::min(batch, m - r0));
    for (int k = 0; k < count; ++k)
      v[k] = {const_cast<double*>(w + (r0 + k) * ld), n * sizeof(double)};
    std::size_t left = static_cast<std::size_t>(count) * n * sizeof(double);
    int first = 0;
    while (left > 0) {
      ssize_t got = ::pwritev(fd, v + first, count - first, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? errno : EIO;
      at += static_cast<std::size_t>(got);
      left -= static_cast<std::size_t>(got);
      // A short write: on from the first byte not written.
      while (got > 0) {
        const auto len = static_cast<ssize_t>(v[first].iov_len);
        if (got >= len) {
          got -= len;
          ++first;
        } else {
          v[first].iov_base = static_cast<char*>(v[first].iov_base) + got;
          v[first].iov_len -= static_cast<std::size_t>(got);
          got = 0;
        }
      }
    }
  }
  return 0;
}

}  // namespace

struct factor_file::impl {
  const factors& f;
  layout at{};
  std::string text, path;
  std::int32_t rows;
  std::ptrdiff_t ld;
  int dirfd = -1;
  whole_file file;
  std::size_t page = 4096;
  uLong crc = 0;         // of every byte handed over so far
  std::size_t next = 0;  // where the next rows go in the file
  int cur = 0;           // the block that room() gives

  // Two blocks: the caller fills one while the flusher writes the other.
  // Under m: a block's rows to write (0: free), where, and the flusher's
  // first error; the flusher takes the blocks in turn.
  struct block {
    std::unique_ptr<double[], unmap> w;
    std::int32_t m = 0;
    std::size_t at = 0;
  };
  block blk[2];
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  int err = 0;
  pthread_t flusher{};
  bool flushing = false;

  // The checksums of the current block's rows as the engine's threads made
  // them: hand_over() joins them in row order (a checksum of any split of the
  // rows joins to the same value).
  struct piece {
    std::int32_t k0 = 0, k1 = 0;
    uLong crc = 0;
  };
  static constexpr int most_pieces = 64;
  piece pieces[most_pieces];
  std::atomic<int> npieces{0};

  static void sum_made(void* ctx, std::int32_t k0, std::int32_t k1) {
    impl& p = *static_cast<impl*>(ctx);
    const int slot = p.npieces.fetch_add(1, std::memory_order_relaxed);
    if (slot >= most_pieces) return;  // hand_over() takes the checksums itself
    const double* const w = p.blk[p.cur].w.get();
    const uInt row = static_cast<uInt>(p.f.x.size() * sizeof(double));
    uLong c = crc32(0L, Z_NULL, 0);
    for (std::int32_t k = k0; k < k1; ++k)
      c = crc32(c, reinterpret_cast<const Bytef*>(w + k * p.ld), row);
    p.pieces[slot] = {k0, k1, c};
  }

  // The block's m rows said made in even parts on the engine's threads, for
  // rooms that no engine's threads said made.
  struct even_parts {
    impl* p;
    std::int32_t m;
    int parts;
  };
  static void sum_part(void* ctx, int part) {
    const even_parts& e = *static_cast<const even_parts*>(ctx);
    sum_made(e.p, e.m * part / e.parts, e.m * (part + 1) / e.parts);
  }

  // The pieces' checksums joined onto crc when they cover rows 0 .. m-1 once.
  bool join_pieces(std::int32_t m) {
    const int got = npieces.exchange(0, std::memory_order_relaxed);
    if (got <= 0 || got > most_pieces) return false;
    std::sort(pieces, pieces + got, [](const piece& a, const piece& b) { return a.k0 < b.k0; });
    std::int32_t at = 0;
    for (int q = 0; q < got; ++q) {
      if (pieces[q].k0 != at) return false;
      at = pieces[q].k1;
    }
    if (at != m) return false;
    const std::size_t row = f.x.size() * sizeof(double);
    for (int q = 0; q < got; ++q)
      crc = crc32_combine(
          crc, pieces[q].crc,
          static_cast<z_off_t>(static_cast<std::size_t>(pieces[q].k1 - pieces[q].k0) * row));
    return true;
  }

  pthread_t toucher{};
  bool touching = false;

  // The blocks' room is mapped at once and its pages touched on a thread of
  // its own, beside the caller's work until create(): a first touch of fresh
  // memory costs the system more than the weights' arithmetic that fills it.
  impl(const factors& ff, std::int32_t r, std::int32_t l) : f(ff), rows(r), ld(l) {
    for (block& b : blk) {
      b.w = huge_array<double>(room_doubles());
      if (!b.w) throw std::bad_alloc();
    }
    if (const long ps = ::sysconf(_SC_PAGESIZE); ps > 0) page = static_cast<std::size_t>(ps);
    if (!krige::room_for_a_thread(touch_stack)) return;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    (void)::pthread_attr_setstacksize(&attr, touch_stack);
    touching = ::pthread_create(&toucher, &attr, touch, this) == 0;
    ::pthread_attr_destroy(&attr);
  }

  static constexpr std::size_t touch_stack = std::size_t{64} << 10;

  std::size_t room_doubles() const {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(ld);
  }

  // A zero, which fresh pages hold already, into every page of the room.
  static void* touch(void* ctx) {
    const impl& p = *static_cast<const impl*>(ctx);
    const std::size_t bytes = p.room_doubles() * sizeof(double);
    for (const block& b : p.blk) {
      volatile unsigned char* const c = reinterpret_cast<unsigned char*>(b.w.get());
      for (std::size_t k = 0; k < bytes; k += p.page) c[k] = 0;
    }
    return nullptr;
  }

  // The room is the caller's once the toucher is done with it.
  void end_touch() {
    if (touching) ::pthread_join(toucher, nullptr);
    touching = false;
  }

  // The block written and its whole pages sent to the disk, so that the
  // final flush has little left to wait for.
  int write(const block& b) {
    const std::size_t n = f.x.size();
    const int e = write_rows(file.fd(), b.w.get(), ld, n, b.m, b.at);
    if (e != 0) return e;
    const std::size_t lo = b.at / page * page;
    const std::size_t hi =
        (b.at + static_cast<std::size_t>(b.m) * n * sizeof(double)) / page * page;
    // Only a start of the writing: a failure shows in the flush.
    if (hi > lo)
      (void)::sync_file_range(file.fd(), static_cast<off_t>(lo), static_cast<off_t>(hi - lo),
                              SYNC_FILE_RANGE_WRITE);
    return 0;
  }

  // The pages of a file about to be replaced are of no further use; dropped
  // now, beside the arithmetic, they are not freed by the rename.
  // Only a plain file is opened: opening a device may do something.
  void drop_old() const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }

  static void* serve(void* ctx) {
    impl& p = *static_cast<impl*>(ctx);
    p.drop_old();
    for (int turn = 0;; turn ^= 1) {
      block& b = p.blk[turn];
      {
        std::unique_lock<std::mutex> lock(p.m);
        p.cv.wait(lock, [&] { return b.m > 0 || p.stop; });
        if (b.m == 0) return nullptr;
      }
      const int e = p.err == 0 ? p.write(b) : 0;
      {
        const std::lock_guard<std::mutex> lock(p.m);
        if (p.err == 0) p.err = e;
        b.m = 0;
      }
      p.cv.notify_all();
    }
  }

  void start_flusher() {
    // A small stack: the flusher calls the system and nothing more. Without
    // a thread the caller writes each block as it hands it over.
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    (void)::pthread_attr_setstacksize(&attr, std::size_t{256} << 10);
    flushing = ::pthread_create(&flusher, &attr, serve, this) == 0;
    ::pthread_attr_destroy(&attr);
    if (!flushing) drop_old();
  }

  void wait_free(const block& b) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return b.m == 0; });
  }

  void end_flusher() {
    if (!flushing) return;
    {
      const std::lock_guard<std::mutex> lock(m);
      stop = true;
    }
    cv.notify_all();
    ::pthread_join(flusher, nullptr);
    flushing = false;
  }

  void release() {
    end_touch();
    end_flusher();
    file.discard();
    if (dirfd >= 0) ::close(dirfd);
    dirfd = -1;
  }

  int fail(int e) {
    release();
    return e;
  }
};

factor_file::factor_file(const factors& f, std::int32_t rows, std::int32_t ld)
    : p_(std::make_unique<impl>(f, rows, ld)) {}

factor_file::~factor_file() {
  p_->release();
}

int factor_file::create(const std::string& path) {
  impl& p = *p_;
  p.path = path;
  const auto [dir, name] = split_path(path);
  p.dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (p.dirfd < 0) return errno;
  p.end_touch();
  p.text = header_text(counts_of(p.f), p.at);
  if (const int e = p.file.create(p.dirfd, name); e != 0) return p.fail(e);
  // The whole size reserved first: a full disk or a file size limit stops
  // the run before the weights are made. A file system that cannot reserve
  // meets them as it is written.
  int r;
  do {
    r = textio::sys::table().fallocate(p.file.fd(), 0, 0, static_cast<off_t>(p.at.size));
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return p.fail(errno);
  const std::unique_ptr<unsigned char[]> head(new unsigned char[p.at.weights]);
  lay_out(p.f, p.text, p.at, head.get());
  if (const int e = p.file.write_at(head.get(), p.at.weights, 0); e != 0) return p.fail(e);
  p.crc = crc32(crc32(0L, Z_NULL, 0), head.get(), static_cast<uInt>(p.at.weights));
  p.next = p.at.weights;
  p.start_flusher();
  return 0;
}

double* factor_file::room() {
  impl::block& b = p_->blk[p_->cur];
  p_->wait_free(b);
  return b.w.get();
}

krige::rows_done factor_file::rows_made() {
  return {impl::sum_made, p_.get()};
}

void factor_file::hand_over(std::int32_t m) {
  impl& p = *p_;
  if (m <= 0) return;
  impl::block& b = p.blk[p.cur];
  const std::size_t n = p.f.x.size();
  if (!p.join_pieces(m)) {
    impl::even_parts e{&p, m,
                       std::clamp(m / 64, 1, std::min(impl::most_pieces, krige::thread_count()))};
    krige::share(e.parts, impl::sum_part, &e);
    (void)p.join_pieces(m);  // the parts cover the rows once
  }
  b.at = p.next;
  p.next += static_cast<std::size_t>(m) * n * sizeof(double);
  p.cur ^= 1;
  if (!p.flushing) {
    b.m = m;
    if (p.err == 0) p.err = p.write(b);
    b.m = 0;
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(p.m);
    b.m = m;
  }
  p.cv.notify_all();
}

int factor_file::commit() {
  impl& p = *p_;
  for (const impl::block& b : p.blk) p.wait_free(b);
  p.end_flusher();
  if (p.err != 0) return p.fail(p.err);
  if (p.next != p.at.flags) return p.fail(EINVAL);  // rows not handed over
  unsigned char tail[8];
  put32(tail, file_flags(p.f.fp));
  put32(tail + 4, static_cast<std::uint32_t>(crc32(p.crc, tail, 4)));
  int e = p.file.write_at(tail, 8, p.next);
  // On disk before the rename, so that a crash cannot leave a short file under the name.
  if (e == 0) e = p.file.finish();
  if (e == 0) e = p.file.commit();
  if (e == 0 && ::fsync(p.dirfd) != 0) e = errno;
  return p.fail(e);
}

std::string load_factor_file(const std::string& path, factor_bytes& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return std::strerror(err);
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  out.p = huge_array<unsigned char>(size + 1);
  if (!out.p) {
    ::close(fd);
    throw std::bad_alloc();
  }
  unsigned char* const p = out.p.get();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t k = ::read(fd, p + done, size - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      const int err = errno;
      ::close(fd);
      return std::strerror(err);
    }
    if (k == 0) break;  // shorter than it was: the reader finds it cut off
    done += static_cast<std::size_t>(k);
  }
  ::close(fd);
  out.size = done;
  return {};
}

std::string read_factors(const unsigned char* b, std::size_t size, factors& f) {
  if (size < lead || std::memcmp(b, magic, 4) != 0) {
    if (size >= 4 && std::memcmp(b, magic, 4) != 0) return "is not a factor file";
    if (size < lead) return "is cut off: it ends after " + std::to_string(size) + " bytes";
  }
  if (std::memcmp(b, magic, 8) != 0) return "is not a factor file";
  const std::uint32_t version = get32(b + 8);
  if (version != factor_version)
    return "is a factor file of version " + std::to_string(version) +
           "; this program reads version " + std::to_string(factor_version);
  const std::size_t h = get32(b + 12);
  if (h > 4096) return "is altered: its header length " + std::to_string(h) + " is not possible";
  if (lead + h > size) return "is cut off: it ends after " + std::to_string(size) + " bytes";
  const std::string text(reinterpret_cast<const char*>(b + lead), h);
  counts c{};
  unsigned ver = 0;
  std::size_t skip = 0;
  if (std::sscanf(text.c_str(),
                  "tolvane-factors %u stations %zu at %zu, %zu bytes each: x <f8, y <f8, label S8 "
                  "records %zu",
                  &ver, &c.nstn, &skip, &skip, &c.nrec) != 5)
    return "is altered: its header cannot be read";
  const char* k = std::strstr(text.c_str(), "\nkriged ");
  const char* th = std::strstr(text.c_str(), "\ntarget_header at ");
  const char* tf = std::strstr(text.c_str(), "\ntarget_file at ");
  const char* nt = std::strstr(text.c_str(), "\nnotes at ");
  if (k == nullptr || th == nullptr || tf == nullptr || nt == nullptr ||
      std::sscanf(k, "\nkriged %zu", &c.nkriged) != 1 ||
      std::sscanf(th, "\ntarget_header at %zu, %zu", &skip, &c.header) != 2 ||
      std::sscanf(tf, "\ntarget_file at %zu, %zu", &skip, &c.target_file) != 2 ||
      std::sscanf(nt, "\nnotes at %zu, %zu", &skip, &c.notes) != 2)
    return "is altered: its header cannot be read";
  if (c.nstn > static_cast<std::size_t>(max_stations) ||
      c.nrec > static_cast<std::size_t>(max_records) || c.nkriged > c.nrec || c.header > 256 ||
      c.target_file > max_text || c.notes > max_text)
    return "is altered: its header gives counts beyond the limits";
  layout at{};
  if (header_text(c, at) != text) return "is altered: its header is not as written";
  if (size < at.size)
    return "is cut off: it ends after " + std::to_string(size) + " bytes of " +
           std::to_string(at.size);
  if (size > at.size)
    return "is altered: it has " + std::to_string(size - at.size) +
           " bytes more than its header gives";
  const std::uint32_t want = get32(b + at.crc), got = crc_of(b, at.crc);
  if (want != got) {
    char t[96];
    std::snprintf(t, sizeof t, "is altered: its checksum is %08x, its contents give %08x", want,
                  got);
    return t;
  }

  const std::uint32_t flags = get32(b + at.flags);
  if ((flags & ~(file_invalid | file_denormal | file_divide | file_overflow | file_underflow)) != 0)
    return "is not sound: its floating-point flags " + std::to_string(flags) + " are not possible";

  f = factors{};
  f.fp = flags_of_file(flags);
  f.nstn = static_cast<std::int32_t>(c.nstn);
  f.nkriged = static_cast<std::int32_t>(c.nkriged);
  f.x.resize(c.nstn);
  f.y.resize(c.nstn);
  f.trs.resize(c.nstn);
  for (std::size_t i = 0; i < c.nstn; ++i) {
    const unsigned char* s = b + at.stations + i * station_bytes;
    std::memcpy(&f.x[i], s, 8);
    std::memcpy(&f.y[i], s + 8, 8);
    std::memcpy(f.trs[i].data(), s + 16, 8);
  }
  f.rec.resize(c.nrec);
  std::int32_t rows = 0;
  for (std::size_t r = 0; r < c.nrec; ++r) {
    const unsigned char* s = b + at.records + r * record_bytes;
    factor_record& fr = f.rec[r];
    std::memcpy(&fr.x, s, 8);
    std::memcpy(&fr.y, s + 8, 8);
    std::memcpy(&fr.istn, s + 16, 4);
    std::memcpy(&fr.row, s + 20, 4);
    std::memcpy(fr.label.data(), s + 24, 8);
    const bool sound =
        fr.istn == 0 ? fr.row == rows++ : fr.istn > 0 && fr.istn <= f.nstn && fr.row == -1;
    if (!sound)
      return "is not sound: record " + std::to_string(r + 1) + " names station " +
             std::to_string(fr.istn) + " and row " + std::to_string(fr.row);
  }
  if (rows != f.nkriged)
    return "is not sound: " + std::to_string(rows) + " kriged records, its header says " +
           std::to_string(f.nkriged);
  const auto text_at = [b](std::size_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(b + at), n);
  };
  f.header = text_at(at.header, c.header);
  f.target_file = text_at(at.target_file, c.target_file);
  f.notes = text_at(at.notes, c.notes);
  for (std::size_t p = 0; p < f.notes.size();) {
    const std::size_t e = f.notes.find('\n', p);
    if (e == std::string::npos || e - p < 2 || (f.notes[p] != '1' && f.notes[p] != '2') ||
        f.notes[p + 1] != ' ')
      return "is not sound: its notes cannot be read";
    p = e + 1;
  }
  f.w = reinterpret_cast<const double*>(b + at.weights);
  return {};
}

void repeat_notes(input& in, const factors& f) {
  for (std::size_t p = 0; p < f.notes.size();) {
    const std::size_t e = f.notes.find('\n', p);
    in.warn(f.notes[p] - '0', f.notes.substr(p + 2, e - p - 2));
    p = e + 1;
  }
}

// --- Whole files ---------------------------------------------------------------

int whole_file::create(int dirfd, const std::string& name) {
  discard();
  dir_ = dirfd;
  name_ = name;
  // A temporary file left by a run that was killed is never opened as found.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_ = "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
    fd_ = ::openat(dirfd, tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) return 0;
    if (errno != EEXIST) break;
  }
  const int err = errno;
  tmp_.clear();
  return err;
}

int whole_file::write(const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t k = ::write(fd_, c, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return k < 0 ? errno : EIO;
    c += k;
    n -= static_cast<std::size_t>(k);
  }
  return 0;
}

int whole_file::write_at(const void* p, std::size_t n, std::size_t at) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t k = ::pwrite(fd_, c, n, static_cast<off_t>(at));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return k < 0 ? errno : EIO;
    c += k;
    at += static_cast<std::size_t>(k);
    n -= static_cast<std::size_t>(k);
  }
  return 0;
}

int whole_file::finish(bool sync) {
  // On disk before any rename, so that a crash cannot leave a short file under the name.
  int err = sync && ::fsync(fd_) != 0 ? errno : 0;
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  return err;
}

int whole_file::commit() {
  if (::renameat(dir_, tmp_.c_str(), dir_, name_.c_str()) != 0) return errno;
  tmp_.clear();
  return 0;
}

void whole_file::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlinkat(dir_, tmp_.c_str(), 0);
  tmp_.clear();
}

std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t s = path.rfind('/');
  if (s == std::string::npos) return {".", path};
  return {s == 0 ? "/" : path.substr(0, s), path.substr(s + 1)};
}

namespace {

// path made whole: its bytes written by fill into a temporary file in its
// folder, flushed, renamed into place and the folder flushed; the temporary
// file is gone whatever fails. 0 or the system's error number.
template <class Fill>
int write_whole_with(const std::string& path, Fill fill) {
  const auto [dir, name] = split_path(path);
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return errno;
  whole_file f;
  int err = f.create(dirfd, name);
  if (err == 0) err = fill(f);
  if (err == 0) err = f.finish();
  if (err == 0) err = f.commit();
  if (err == 0 && ::fsync(dirfd) != 0) err = errno;
  f.discard();
  ::close(dirfd);
  return err;
}

}  // namespace

int write_whole(const std::string& path, const void* p, std::size_t n) {
  return write_whole_with(path, [p, n](whole_file& f) { return f.write(p, n); });
}

// --- The kriged rsp file in memory ---------------------------------------------------

namespace {

constexpr std::string_view row_layout = "(i8,1h,,2(f12.0,1h,),f16.8,1h,,a8,2(1h,,i8))";
constexpr std::size_t line = 80;          // 78 columns and CR LF
constexpr std::size_t response_col = 35;  // columns 36 ... 51

}  // namespace

bool response_field(char* out, double v) {
  constexpr int width = 16;
  const std::uint64_t u = std::bit_cast<std::uint64_t>(v);
  const bool neg = (u >> 63) != 0;
  const double mag = std::bit_cast<double>(u & ~(std::uint64_t{1} << 63));
  char body[48];
  int len = 0;
  int sign = neg ? 1 : 0;
  if (mag != mag) {
    std::memcpy(body, "NaN", 3);
    len = 3;
    sign = 0;
  } else if (mag == __builtin_inf()) {
    std::memcpy(body, "Infinity", 8);
    len = 8;
  } else if (mag >= 1e16) {
    len = width + 1;  // more digits than the field has
  } else if (mag < 2.2250738585072014e-308) {
    // Zero and the subnormals round to zero; to_chars would raise the denormal flag.
    std::memcpy(body, "0.00000000", 10);
    len = 10;
  } else {
    len = static_cast<int>(
        std::to_chars(body, body + sizeof body, mag, std::chars_format::fixed, 8).ptr - body);
  }
  if (sign + len > width) {
    std::memset(out, '*', width);
    return true;
  }
  std::memset(out, ' ', static_cast<std::size_t>(width - sign - len));
  if (sign != 0) out[width - len - 1] = '-';
  std::memcpy(out + width - len, body, static_cast<std::size_t>(len));
  return false;
}

kriged_text::kriged_text(const factors& f) : f_(f) {
  using textio::num;
  using textio::txt;
  std::array<char, 78> rec;
  tmpl_.reserve((f.rec.size() + 1) * line);
  textio::write_edited(rec, "(a8,1h,,2(a12,1h,),a16,3(1h,,a8))",
                       {txt(" rec"), txt(" x_ft"), txt(" y_ft"), txt("    response_afy"),
                        txt(" TRS"), txt(" kriged"), txt(" istn")},
                       sites::output_header);
  tmpl_.append(rec.data(), rec.size()).append("\r\n");
  std::int32_t nkriged = 0;
  for (std::size_t r = 0; r < f.rec.size(); ++r) {
    const factor_record& fr = f.rec[r];
    const std::int32_t nrec = static_cast<std::int32_t>(r + 1);
    double x = fr.x, y = fr.y;
    if (fr.istn != 0) {
      const int i = fr.istn - 1;
      x = f.x[i];
      y = f.y[i];
      textio::write_edited(
          rec, row_layout,
          {num(nrec), num(x), num(y), num(0.0), txt(text_of(f.trs[i])), num(0), num(fr.istn)},
          sites::copied_row);
    } else {
      textio::write_edited(
          rec, row_layout,
          {num(nrec), num(x), num(y), num(0.0), txt(text_of(fr.label)), num(++nkriged), num(0)},
          sites::kriged_row);
    }
    tmpl_.append(rec.data(), rec.size()).append("\r\n");
    const textio::write_trace w = textio::last_string_write();
    const double v[2] = {x, y};
    for (int k = 0; k < 2; ++k)
      if (((w.starred_values >> (k + 1)) & 1U) != 0 && xy_.n[k]++ == 0) {
        xy_.rec[k] = nrec;
        xy_.v[k] = v[k];
      }
  }
}

void kriged_text::fill(char* out, const double* rsp, std::ptrdiff_t rstride, const double* est,
                       std::ptrdiff_t estride, stars& st) const {
  st = xy_;
  std::memcpy(out, tmpl_.data(), tmpl_.size());
  char* row = out + line + response_col;
  for (std::size_t r = 0; r < f_.rec.size(); ++r, row += line) {
    const factor_record& fr = f_.rec[r];
    const double v = fr.istn != 0 ? rsp[(fr.istn - 1) * rstride] : est[fr.row * estride];
    if (response_field(row, v) && st.n[2]++ == 0) {
      st.rec[2] = static_cast<std::int32_t>(r + 1);
      st.v[2] = v;
    }
  }
}

void kriged_text::warn(input& in, const stars& st) {
  static constexpr const char* names[3] = {"the x coordinate", "the y coordinate", "the response"};
  for (int k = 0; k < 3; ++k) {
    if (st.n[k] == 0) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", st.v[k]);
    std::string s = "record " + std::to_string(st.rec[k]) + ": " + names[k] + " " + text +
                    " does not fit its field; written as asterisks";
    if (st.n[k] > 1) s += " (" + std::to_string(st.n[k]) + " records in all)";
    in.warn(3, s);
  }
}

}  // namespace run
