// The factor file: its layout, writer and reader; files made whole under a
// temporary name; and tolvane's kriged rsp file made in memory from factors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "run/internal/sites.hpp"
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
  std::size_t stations, records, header, target_file, notes, weights, crc, size;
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
    at.crc = at.weights + 8 * c.nkriged * c.nstn;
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
                  "crc32 at %zu of bytes 0 to %zu, <u4\n"
                  "drift 1, x0 595870, y0 1568450\n",
                  factor_version, c.nstn, at.stations, station_bytes, c.nrec, at.records,
                  record_bytes, c.nkriged, at.header, c.header, at.target_file, c.target_file,
                  at.notes, c.notes, at.weights, c.nkriged, c.nstn, at.crc, at.crc - 1);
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

void put32(unsigned char* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}
std::uint32_t get32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint32_t crc_of(const unsigned char* p, std::size_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    const uInt piece = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    c = crc32(c, p, piece);
    p += piece;
    n -= piece;
  }
  return static_cast<std::uint32_t>(c);
}

void free64(unsigned char* p) {
  std::free(p);
}

}  // namespace

factor_image::factor_image(const factors& f) {
  const counts c{static_cast<std::size_t>(f.nstn),
                 f.rec.size(),
                 static_cast<std::size_t>(f.nkriged),
                 f.header.size(),
                 f.target_file.size(),
                 f.notes.size()};
  layout at{};
  const std::string text = header_text(c, at);
  size_ = at.size;
  weights_at_ = at.weights;
  // Only what lies outside the weights is cleared: the caller fills every
  // weight, and 28 MB of zeros written first cost as much as the weights.
  bytes_.reset(new unsigned char[size_]);
  unsigned char* b = bytes_.get();
  std::memset(b, 0, at.weights);
  std::memset(b + at.crc, 0, size_ - at.crc);
  std::memcpy(b, magic, 8);
  put32(b + 8, factor_version);
  put32(b + 12, static_cast<std::uint32_t>(text.size()));
  std::memcpy(b + lead, text.data(), text.size());
  for (std::size_t i = 0; i < c.nstn; ++i) {
    unsigned char* s = b + at.stations + i * station_bytes;
    std::memcpy(s, &f.x[i], 8);
    std::memcpy(s + 8, &f.y[i], 8);
    std::memcpy(s + 16, f.trs[i].data(), 8);
  }
  for (std::size_t r = 0; r < c.nrec; ++r) {
    unsigned char* s = b + at.records + r * record_bytes;
    std::memcpy(s, &f.rec[r].x, 8);
    std::memcpy(s + 8, &f.rec[r].y, 8);
    std::memcpy(s + 16, &f.rec[r].istn, 4);
    std::memcpy(s + 20, &f.rec[r].row, 4);
    std::memcpy(s + 24, f.rec[r].label.data(), 8);
  }
  std::memcpy(b + at.header, f.header.data(), c.header);
  std::memcpy(b + at.target_file, f.target_file.data(), c.target_file);
  std::memcpy(b + at.notes, f.notes.data(), c.notes);
}

void factor_image::seal() {
  put32(bytes_.get() + size_ - 4, crc_of(bytes_.get(), size_ - 4));
}

namespace {

// The image's bytes before the checksum, in parts: each part's checksum and
// its writing at its place in the file, side by side on the engine's threads.
struct image_parts {
  static constexpr int most = 64;
  const unsigned char* b;
  std::size_t n;
  int parts;
  whole_file* file;
  std::uint32_t crc[most];
  int err[most];

  std::size_t from(int part) const { return n * static_cast<std::size_t>(part) / parts; }
};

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

void image_part(void* ctx, int part) {
  image_parts& w = *static_cast<image_parts*>(ctx);
  const std::size_t lo = w.from(part), hi = w.from(part + 1);
  w.crc[part] = crc_of(w.b + lo, hi - lo);
  w.err[part] = w.file->write_at(w.b + lo, hi - lo, lo);
}

}  // namespace

int factor_image::write_whole(const std::string& path) {
  return write_whole_with(path, [this](whole_file& f) {
    // The checksum of the whole from those of its parts is the checksum of
    // the bytes in one pass: the file is the same whatever the threads.
    const std::size_t body = size_ - 4;
    const int parts = static_cast<int>(
        std::clamp<std::size_t>(body >> 22, 1, std::min(image_parts::most, krige::thread_count())));
    image_parts w{bytes_.get(), body, parts, &f, {}, {}};
    krige::share(parts, image_part, &w);
    uLong crc = w.crc[0];
    for (int p = 1; p < parts; ++p)
      crc = crc32_combine(crc, w.crc[p], static_cast<z_off_t>(w.from(p + 1) - w.from(p)));
    put32(bytes_.get() + body, static_cast<std::uint32_t>(crc));
    for (int p = 0; p < parts; ++p)
      if (w.err[p] != 0) return w.err[p];
    return f.write_at(bytes_.get() + body, 4, body);
  });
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
  auto* p = static_cast<unsigned char*>(std::aligned_alloc(64, round64(size + 1)));
  if (p == nullptr) {
    ::close(fd);
    throw std::bad_alloc();
  }
  out.p = {p, free64};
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

  f = factors{};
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
    fd_ = ::openat(dirfd, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
