#include "report/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tolvane/textio/textio.hpp"

namespace report {
namespace {

[[noreturn]] void fail(std::string_view what, const std::string& path, int err) {
  std::string line =
      "tolvane-report: cannot " + std::string(what) + " " + path + ": " + std::strerror(err) + "\n";
  (void)!::write(2, line.data(), line.size());
  textio::end_run(textio::exit_status::io_error);
}

// A field right-aligned in `width` columns, then a comma or the line end.
void cell(std::string& out, std::string_view s, std::size_t width, bool last = false) {
  if (s.size() < width) out.append(width - s.size(), ' ');
  out += s;
  out += last ? "\r\n" : ",";
}

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];  // the 309 digits of the largest double and the decimals
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) return "?";
  return std::string(buf, r.ptr);
}

// A label as a CSV field: quoted when it holds a comma, a quote or a blank.
std::string label(const run::label8& l) {
  const std::string_view t = run::trimmed(run::text_of(l));
  if (t.find_first_of(",\" ") == std::string_view::npos) return std::string(t);
  std::string q = "\"";
  for (char c : t) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

}  // namespace

void make_folder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) fail("create the report folder", dir, ec.value());
  if (!std::filesystem::is_directory(dir, ec)) fail("use the report folder", dir, ENOTDIR);
}

void write_file(const std::string& dir, std::string_view name, std::string_view bytes) {
  const std::string path = dir + "/" + std::string(name);
  const std::string tmp = dir + "/." + std::string(name) + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("write", path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      const int err = k < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail("write", path, err);
    }
    done += static_cast<std::size_t>(k);
  }
  // On disk before the rename, so that a crash cannot leave an empty file under the name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("write", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("write", path, err);
  }
}

std::string crossval_csv(const run::stations& s, const loo* r, double slope) {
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
    cell(out, std::to_string(i + 1), 6);
    cell(out, fixed(s.x[i], 1), 12);
    cell(out, fixed(s.y[i], 1), 12);
    cell(out, label(s.trs[i]), 10);
    cell(out, fixed(s.rsp[i], 8), 16);
    const bool ok = r[i].ok && slope > 0.0;
    const double se = ok ? std::sqrt(slope * r[i].var_unit) : 0.0;
    cell(out, r[i].ok ? fixed(r[i].estimate, 8) : "", 16);
    cell(out, r[i].ok ? fixed(r[i].error, 8) : "", 16);
    cell(out, ok ? fixed(se, 8) : "", 16);
    cell(out, ok ? fixed(r[i].error / se, 4) : "", 10, true);
  }
  return out;
}

std::string targets_csv(const targets& t, const run::stations& s) {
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
    cell(out, std::to_string(k + 1), 8);
    const int st = t.istn[k] - 1;
    cell(out, fixed(st >= 0 ? s.x[st] : t.x[k], 1), 12);
    cell(out, fixed(st >= 0 ? s.y[st] : t.y[k], 1), 12);
    cell(out, label(st >= 0 ? s.trs[st] : t.label[k]), 10);
    cell(out, std::to_string(t.istn[k]), 6);
    cell(out, fixed(t.est[k], 8), 16);
    cell(out, fixed(t.se[k], 8), 16);
    cell(out, fixed(t.nearest[k], 1), 12);
    cell(out, t.inside[k] ? "yes" : "no", 6);
    cell(out, fixed(t.negw[k], 6), 12, true);
  }
  return out;
}

}  // namespace report
