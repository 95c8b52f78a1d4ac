#include "report/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "report/sites.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"

namespace report {
namespace {

[[noreturn]] void fail(std::string_view what, const std::string& path, int err) {
  std::string line =
      "tolvane-report: cannot " + std::string(what) + " " + path + ": " + std::strerror(err) + "\n";
  (void)!::write(2, line.data(), line.size());
  textio::end_run(textio::exit_status::io_error);
}

// 16 hexadecimal digits from the system's random source.
std::string random_suffix() {
  unsigned char b[8] = {};
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t k = ::getrandom(b + got, sizeof b - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  std::string s;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// A field right-aligned in `width` columns, then a comma or the line end.
void cell(std::string& out, std::string_view s, std::size_t width, bool last = false) {
  if (s.size() < width) out.append(width - s.size(), ' ');
  out += s;
  out += last ? "\r\n" : ",";
}

// What a table writes: each number through the edited writer, and the values
// that did not fit their fields noted by kind.
class table {
 public:
  table(run::notes& nt, const char* const* kinds) : nt_(nt), kinds_(kinds) {}

  // The value v by the layout, e.g. "(f16.8)"; with `raw` false a zero
  // written with a minus sign loses it. Kind k of the notes, record rec.
  std::string number(double v, std::string_view layout, int k, std::int32_t rec, bool raw = false) {
    char buf[40];
    std::span<char> rec_span(buf, sizeof buf);
    if (textio::write_edited(rec_span, layout, {textio::num(v)}, sites::table_field,
                             textio::capture) != 0)
      return "?";
    std::string s = std::string(run::trimmed({buf, sizeof buf}));
    const auto a = s.find_first_not_of(' ');
    s = a == std::string::npos ? std::string() : s.substr(a);
    if (textio::last_string_write().starred > 0 && nt_.count(k)) {
      char text[32];
      std::snprintf(text, sizeof text, "%.3g", v);
      nt_.set(k, "record " + std::to_string(rec) + ": " + kinds_[k] + " " + text +
                     " does not fit its field; written as asterisks");
    }
    if (!raw && s.size() > 1 && s[0] == '-' && s.find_first_not_of("0.", 1) == std::string::npos)
      s.erase(0, 1);
    return s;
  }

 private:
  run::notes& nt_;
  const char* const* kinds_;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string csv_label(std::string_view t, std::size_t width) {
  if (t.find_first_of(",\" \r\n") == std::string_view::npos) {
    std::string s;
    if (t.size() < width) s.append(width - t.size(), ' ');
    return s.append(t);
  }
  std::string body;
  for (char c : t) {
    if (c == '"') body += '"';
    body += c;
  }
  std::string q = "\"";
  if (body.size() + 2 < width) q.append(width - body.size() - 2, ' ');
  return q + body + "\"";
}

void make_folder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) fail("create the report folder", dir, ec.value());
  if (!std::filesystem::is_directory(dir, ec)) fail("use the report folder", dir, ENOTDIR);
}

void uncache_outputs(const std::string& dir) {
  for (std::string_view name : output_names) {
    const std::string path = dir + "/" + std::string(name);
    // Non-blocking, so that a pipe planted at the name cannot hold the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void refuse_outputs_as_inputs(const run::input& in, const std::string& dir) {
  for (int arg = 1; arg <= 2; ++arg) {
    struct stat is {};
    if (::stat(std::string(in.file[arg]).c_str(), &is) != 0) continue;
    for (std::string_view name : output_names) {
      const std::string out = dir + "/" + std::string(name);
      struct stat os {};
      // The name that the rename replaces, a link itself rather than what it names.
      if (::lstat(out.c_str(), &os) != 0 || !same_file(is, os)) continue;
      in.say("error", std::string(in.file[arg]) + ": is the report's own " + out +
                          ", which the report would replace; choose another report folder");
      textio::end_run(textio::exit_status::error_stop);
    }
  }
}

int open_temp(const std::string& dir, std::string_view name, std::string& path,
              const std::function<std::string()>& suffix) {
  for (int tries = 0; tries < 100; ++tries) {
    path = dir + "/." + std::string(name) + "." + (suffix ? suffix() : random_suffix()) + ".tmp";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

folder_writer::folder_writer(std::string dir, std::span<const std::string_view> names)
    : dir_(std::move(dir)), names_(names.begin(), names.end()), files_(names.size()) {}

folder_writer::~folder_writer() {
  remove_temporaries();
}

void folder_writer::remove_temporaries() {
  for (file& f : files_) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    if (!f.temp.empty()) ::unlink(f.temp.c_str());
    f.temp.clear();
  }
}

void folder_writer::write(std::size_t k, std::span<const std::string_view> pieces) {
  std::string t;
  const int fd = open_temp(dir_, names_[k], t);
  int err = fd < 0 ? errno : 0;
  files_[k].fd = fd;
  if (fd >= 0) files_[k].temp = std::move(t);
  std::vector<iovec> v;
  for (std::string_view p : pieces)
    if (!p.empty()) v.push_back({const_cast<char*>(p.data()), p.size()});
  // In as few calls as the system takes, each going on where the last stopped.
  std::size_t at = 0;
  while (err == 0 && at < v.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(v.size() - at, IOV_MAX));
    const ssize_t done = ::writev(fd, v.data() + at, count);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      err = done < 0 ? errno : EIO;
      break;
    }
    auto left = static_cast<std::size_t>(done);
    while (at < v.size() && left >= v[at].iov_len) left -= v[at++].iov_len;
    if (left > 0) {
      v[at].iov_base = static_cast<char*>(v[at].iov_base) + left;
      v[at].iov_len -= left;
    }
  }
#ifdef SYNC_FILE_RANGE_WRITE
  // The file's pages on their way to the disk at once, so that the syncs of
  // commit wait for all of them together, not in turn.
  if (err == 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  files_[k].err = err;
  files_[k].written = true;
}

void folder_writer::give_up(std::size_t k, int err) {
  remove_temporaries();
  fail("write", dir_ + "/" + std::string(names_[k]), err);
}

void folder_writer::commit() {
  const std::size_t count = files_.size();
  for (std::size_t k = 0; k < count; ++k)
    if (!files_[k].written || files_[k].err != 0)
      give_up(k, files_[k].written ? files_[k].err : EIO);
  // Every file on disk before any rename, so that a crash cannot leave an
  // empty file under the name. The syncs side by side on the engine's
  // threads, which wait for the disk together; the first file in order that
  // failed is the one named.
  struct syncs {
    file* files;
    int count, parts;  // part p syncs files p, p + parts, ...
  } sy{files_.data(), static_cast<int>(count), 1};
  sy.parts = std::min(sy.count, krige::thread_count());
  krige::share(
      sy.parts,
      [](void* ctx, int part) {
        const syncs& s = *static_cast<const syncs*>(ctx);
        for (int k = part; k < s.count; k += s.parts)
          s.files[k].err = ::fsync(s.files[k].fd) != 0 ? errno : 0;
      },
      &sy);
  // The report's last use of the engine's threads: they end during the renames.
  krige::retire_threads();
  for (std::size_t k = 0; k < count; ++k)
    if (files_[k].err != 0) give_up(k, files_[k].err);
  for (std::size_t k = 0; k < count; ++k) {
    const int fd = files_[k].fd;
    files_[k].fd = -1;
    if (::close(fd) != 0) give_up(k, errno);
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::string path = dir_ + "/" + std::string(names_[k]);
    if (::rename(files_[k].temp.c_str(), path.c_str()) != 0) give_up(k, errno);
    // In place: nothing of it to remove any more.
    files_[k].temp.clear();
  }
  // The renames on disk as well; a folder that cannot be synced keeps them all the same.
  const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

std::string crossval_csv(const run::stations& s, const loo* r, double slope, run::notes& nt) {
  static constexpr const char* kinds[] = {
      "the x coordinate", "the y coordinate",   "the observed value", "the leave-one-out estimate",
      "the error",        "the standard error", "the ratio"};
  table tb(nt, kinds);
  std::string out;
  cell(out, "stn", 6);
  cell(out, "x_ft", 12);
  cell(out, "y_ft", 12);
  cell(out, "TRS", 10);
  cell(out, "observed", 16);
  cell(out, "loo_estimate", 16);
  cell(out, "error", 16);
  cell(out, "std_error", 16);
  cell(out, "std_ratio", 10, true);
  for (std::int32_t i = 0; i < s.n; ++i) {
    const std::int32_t rec = i + 1;
    cell(out, std::to_string(rec), 6);
    cell(out, tb.number(s.x[i], "(f12.1)", 0, rec), 12);
    cell(out, tb.number(s.y[i], "(f12.1)", 1, rec), 12);
    out += csv_label(run::trimmed(run::text_of(s.trs[i])), 10) + ",";
    cell(out, tb.number(s.rsp[i], "(f16.8)", 2, rec, true), 16);
    const bool ok = r[i].ok && slope > 0.0 && std::isfinite(slope);
    const double se = ok ? std::sqrt(slope * r[i].var_unit) : 0.0;
    cell(out, r[i].ok ? tb.number(r[i].estimate, "(f16.8)", 3, rec) : "", 16);
    cell(out, r[i].ok ? tb.number(r[i].error, "(f16.8)", 4, rec) : "", 16);
    cell(out, ok ? tb.number(se, "(f16.8)", 5, rec) : "", 16);
    cell(out, ok ? tb.number(r[i].error / se, "(f10.4)", 6, rec) : "", 10, true);
  }
  return out;
}

std::string targets_csv(const targets& t, const run::stations& s, run::notes& nt) {
  static constexpr const char* kinds[] = {"the x coordinate",
                                          "the y coordinate",
                                          "the estimate",
                                          "the standard error",
                                          "the nearest station's distance",
                                          "the sum of the negative weights"};
  table tb(nt, kinds);
  std::string out;
  cell(out, "rec", 8);
  cell(out, "x_ft", 12);
  cell(out, "y_ft", 12);
  cell(out, "label", 10);
  cell(out, "istn", 6);
  cell(out, "estimate", 16);
  cell(out, "std_error", 16);
  cell(out, "nearest_ft", 12);
  cell(out, "inside", 6);
  cell(out, "neg_weights", 12, true);
  for (std::int32_t k = 0; k < t.n; ++k) {
    const std::int32_t rec = k + 1;
    cell(out, std::to_string(rec), 8);
    const int st = t.istn[k] - 1;
    cell(out, tb.number(st >= 0 ? s.x[st] : t.x[k], "(f12.1)", 0, rec), 12);
    cell(out, tb.number(st >= 0 ? s.y[st] : t.y[k], "(f12.1)", 1, rec), 12);
    out += csv_label(run::trimmed(run::text_of(st >= 0 ? s.trs[st] : t.label[k])), 10) + ",";
    cell(out, std::to_string(t.istn[k]), 6);
    cell(out, tb.number(t.est[k], "(f16.8)", 2, rec, true), 16);  // tolvane's text
    cell(out, std::isnan(t.se[k]) ? "" : tb.number(t.se[k], "(f16.8)", 3, rec), 16);
    cell(out, tb.number(t.nearest[k], "(f12.1)", 4, rec), 12);
    cell(out, t.inside[k] ? "yes" : "no", 6);
    cell(out, tb.number(t.negw[k], "(f12.6)", 5, rec), 12, true);
  }
  return out;
}

}  // namespace report
