/*
 * Wraps the kriging engine and the run library as functions over whole arrays and files. A call
 * that uses the engine checks its array lengths, takes an entry, which holds the process-wide lock
 * and turns a run end into an exception, and then does its work. The numeric calls on stations go
 * through solve(), which refuses bad stations before inverting their system, and then feed the
 * inverse to the engine in chunks of targets. The file readers and run_tool also put a captured
 * after the entry, so that what the run library prints comes back as text.
 */
#include "python/api.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "run/internal/sites.hpp"
#include "textio/internal/run.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"

namespace api {
namespace {

using run::idr;
using run::x0;
using run::y0;

// Targets per call of the engine's block entries: their counts are 32-bit,
// and a block of whole solutions is m x nd doubles.
constexpr std::size_t eval_chunk = std::size_t{1} << 20;
// This bounds the scratch memory of weights() and variance(): with nd = 1000, one buffer of 2048
// solutions takes 2048 x 1000 x 8 bytes, about 16 MB, however many targets there are.
constexpr std::size_t solution_chunk = 2048;

// The engine's threads serve one caller at a time, and the channels are the
// process's: one entry at a time.
std::mutex& engine() {
  // A local static is built at the first call, and the language makes that first call safe from
  // several threads at once. The mutex is not recursive, so a function that holds an entry must
  // not call another that takes one.
  static std::mutex m;
  return m;
}

// How a run ended, when it ends inside an entry: the run end throws this
// instead of ending the process.
struct run_ended {
  textio::exit_status status;
};

// Never returning is part of the hook's contract here: the exception unwinds the run library's
// frames back to the entry, whose caller catches it where a report is expected.
[[noreturn]] void throw_run_end(textio::exit_status s) {
  throw run_ended{s};
}

// The engine's lock, and the run end turned into run_ended while it is held;
// no channel stays open after the entry, however it ends.
class entry {
 public:
  // The lock is taken in the initialiser, before the hook is set, so the hook changes only under
  // the lock.
  entry() : lock_(engine()) { textio::detail::set_exit_hook(throw_run_end); }
  ~entry() {
    // This body runs before lock_ is destroyed, so the channels are closed and the hook is gone
    // before the next waiting entry can start.
    textio::detail::close_all();
    textio::detail::set_exit_hook(nullptr);
  }
  entry(const entry&) = delete;
  entry& operator=(const entry&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

// Standard output and standard error taken into memory files while it
// lives; text() gives them back and restores the descriptors.
class captured {
 public:
  captured() {
    // Text still buffered from before belongs to the caller; without the flush it would come out
    // later, into the memory files.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int k = 0; k < 2; ++k) {
      mem_[k] = ::memfd_create(k == 0 ? "tolvane-stdout" : "tolvane-stderr", MFD_CLOEXEC);
      if (mem_[k] < 0) throw std::runtime_error("cannot take the standard output for the run");
      // dup gives -1 when the process has that descriptor closed. The value is kept, and restore()
      // then closes the descriptor again instead of putting an old one back.
      saved_[k] = ::dup(k + 1);
      ::dup2(mem_[k], k + 1);
    }
  }
  ~captured() { restore(); }
  captured(const captured&) = delete;
  captured& operator=(const captured&) = delete;

  // What went to descriptor 1 (k = 0) or 2 (k = 1); the first call restores both.
  const std::string& text(int k) {
    // Later calls find done_ set and just return the stored text. Nothing written after the first
    // call is captured, so ask only when the run is over. The reference lasts as long as this
    // object.
    restore();
    return text_[k];
  }

 private:
  void restore() {
    if (done_) return;
    // Set first, so that the destructor after a text() call does not close the same descriptors
    // twice.
    done_ = true;
    for (int k = 0; k < 2; ++k) {
      if (saved_[k] >= 0) {
        ::dup2(saved_[k], k + 1);
        ::close(saved_[k]);
      } else {
        ::close(k + 1);
      }
      char buf[4096];
      // pread takes its own offset from 0, since the writes have left the file's shared position
      // at its end and a plain read would find nothing. The loop stops at the end of the file or
      // on an error.
      for (off_t at = 0;;) {
        const ssize_t got = ::pread(mem_[k], buf, sizeof buf, at);
        if (got <= 0) break;
        text_[k].append(buf, static_cast<std::size_t>(got));
        at += got;
      }
      ::close(mem_[k]);
    }
  }

  int mem_[2] = {-1, -1};
  int saved_[2] = {-1, -1};
  std::string text_[2];
  bool done_ = false;
};

// Splits at each newline, without keeping it. A final newline adds no empty line, but a blank line
// in the middle stays: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.emplace_back(text, at, end - at);
    at = end + 1;
  }
  return out;
}

// Seventeen significant digits tell any two different doubles apart, so 0.1 shows as
// 0.10000000000000001. The longest result, with sign, point and exponent, is 24 characters and
// fits the buffer.
std::string shown(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

void same_length(std::size_t a, std::size_t b, const char* what) {
  if (a != b)
    throw std::invalid_argument(std::string(what) + " differ in length: " + std::to_string(a) +
                                " and " + std::to_string(b));
}

// What would stop the engine on these stations, as an exception.
void check_stations(cspan sx, cspan sy) {
  // The order of the tests matters: the lengths must agree before both arrays are read by one
  // count, and the count must be within max_stations before it is narrowed to 32 bits.
  same_length(sx.size(), sy.size(), "sx and sy");
  if (sx.size() > static_cast<std::size_t>(run::max_stations))
    throw std::invalid_argument(std::to_string(sx.size()) + " stations, more than the " +
                                std::to_string(run::max_stations) + " a kriging system holds");
  const auto n = static_cast<std::int32_t>(sx.size());
  int i = 0, j = 0;
  // first_repeated counts stations from 1 and repeated_point from 0: a pair 5 and 2 is reported as
  // 4 and 1, with the coordinates taken from sx[4] and sy[4].
  if (run::first_repeated(sx.data(), sy.data(), n, i, j))
    throw repeated_point(i - 1, j - 1, sx[i - 1], sy[i - 1]);
  if (run::has_zero_row(sx.data(), sy.data(), n))
    throw std::invalid_argument(
        n == 0 ? "Cannot invert kriging matrix: there are no stations"
               : "Cannot invert kriging matrix: no station lies off the line x = " + shown(x0) +
                     ", or none off the line y = " + shown(y0) +
                     ", of the drift origin (a NaN coordinate counts as on it)");
}

// The kriging system of the stations, inverted, with what the programs say of it.
struct solved {
  // n counts the stations and nd is the edge of the square system, which adds the drift terms.
  // Both a and ainv point into store, so they are valid only while it lives.
  std::int32_t n = 0, nd = 0;
  run::fresh_doubles store;  // a, then ainv
  double* a = nullptr;       // LU factors
  double* ainv = nullptr;    // inverse
  system_note note;
};

// The caller must hold an entry, since this runs the engine. Bad stations throw before anything is
// allocated.
solved solve(cspan sx, cspan sy) {
  check_stations(sx, sy);
  solved s;
  s.n = static_cast<std::int32_t>(sx.size());
  s.nd = s.n + 2 * idr + 1;
  // Both factors are widened before multiplying, because nd x nd passes the 32-bit range once nd
  // is above 46340.
  const std::size_t cells = static_cast<std::size_t>(s.nd) * static_cast<std::size_t>(s.nd);
  s.store = run::fresh_doubles(2 * cells);
  s.a = s.store.get();
  s.ainv = s.a + cells;
  const auto info = std::make_unique<krige::luinfo>();
  krige::krigmatinv(x0, y0, sx.data(), sy.data(), s.a, s.ainv, s.n, idr, info.get());
  // The condition number comes from the LU factors, which is why a is kept beside the inverse.
  s.note.rcond = run::system_rcond(s.a, *info, s.nd);
  s.note.warning = run::system_warning(s.note.rcond, s.n, idr);
  return s;
}

// Parts of work shared on the engine's threads: enough for about 2e6
// multiply-adds each, never more than the threads.
int parts_for(double work, std::size_t items) {
  // With 8 threads, work of 5e6 gives ceil(2.5) = 3 parts, but only 2 if there are 2 items. The
  // outer max keeps the answer at 1 even for no work or no items, so it can be used as a divisor.
  const double want = std::ceil(work / 2.0e6);
  const double most = std::min<double>(krige::thread_count(), static_cast<double>(items));
  return static_cast<int>(std::max(1.0, std::min(want, most)));
}

// Part p of count items in parts shares, as the range [first, last).
struct share_range {
  std::size_t first, last;
};
// Cuts fall on multiples of grain, except the last, which is clipped to count. For count 10, grain
// 4 and 2 parts there are 3 units, and the ranges are [0, 4) and [4, 10). Each part ends where the
// next begins, so nothing is skipped or done twice. parts and grain must be at least 1.
share_range range_of(std::size_t count, int parts, int p, std::size_t grain) {
  const std::size_t units = (count + grain - 1) / grain;
  const auto at = [&](int q) {
    return std::min(count,
                    units * static_cast<std::size_t>(q) / static_cast<std::size_t>(parts) * grain);
  };
  return {at(p), at(p + 1)};
}

// --- Weights applied to many columns ---------------------------------------

// --- Kriging variance --------------------------------------------------------

struct variance_job {
  // One job is shared by all parts. They only read it, and each writes its own rows of b, so they
  // need no lock among themselves.
  const double* sx;
  const double* sy;
  const double* tx;  // the chunk's targets
  const double* ty;
  double* b;  // their right-hand sides, nd apart
  std::size_t count;
  std::int32_t n, nd;
  int parts;
};

// The right-hand sides of a part's targets.
void variance_part(void* ctx, int part) {
  const variance_job& v = *static_cast<const variance_job*>(ctx);
  const share_range r = range_of(v.count, v.parts, part, 1);
  for (std::size_t t = r.first; t < r.last; ++t)
    krige::krigrhs(x0, y0, v.sx, v.sy, v.tx[t], v.ty[t], v.b + t * v.nd, v.n, idr);
}

// The whole solutions of targets [t, t + count) into sol, count x nd.
void solutions(const solved& s, cspan sx, cspan sy, cspan tx, cspan ty, std::size_t t,
               std::size_t count, double* sol) {
  // Each row of sol is nd long: the n station weights come first, then the drift terms. count must
  // fit 32 bits, which the callers ensure by passing at most solution_chunk.
  krige::weightsblock(s.ainv, x0, y0, sx.data(), sy.data(), tx.data() + t, ty.data() + t, sol,
                      static_cast<std::int32_t>(count), s.n, idr);
}

}  // namespace

// The smaller index, j, is named first in the message, so i = 4 and j = 1 reads "stations 1 and
// 4", counted from 0.
repeated_point::repeated_point(int i_, int j_, double x, double y)
    : std::invalid_argument("stations " + std::to_string(j_) + " and " + std::to_string(i_) +
                            " are at the same place (x " + shown(x) + ", y " + shown(y) +
                            "); remove one of them"),
      i(i_),
      j(j_) {}

system_note krige(cspan sx, cspan sy, cspan z, cspan tx, cspan ty, std::span<double> est) {
  same_length(sx.size(), z.size(), "the stations' coordinates and responses");
  same_length(tx.size(), ty.size(), "tx and ty");
  same_length(tx.size(), est.size(), "the targets and the estimates");
  // The lengths are checked before this, so a malformed call fails without waiting for the lock.
  // With no targets the system is still solved and its note returned.
  entry e;
  const solved s = solve(sx, sy);
  // For 2,500,000 targets the calls take 1,048,576, 1,048,576 and 402,848.
  for (std::size_t t = 0; t < tx.size(); t += eval_chunk) {
    const std::size_t count = std::min(eval_chunk, tx.size() - t);
    krige::evalblock(s.ainv, x0, y0, sx.data(), sy.data(), z.data(), tx.data() + t, ty.data() + t,
                     est.data() + t, static_cast<std::int32_t>(count), s.n, idr);
  }
  return s.note;
}

system_note weights(cspan sx, cspan sy, cspan tx, cspan ty, std::span<double> w) {
  same_length(tx.size(), ty.size(), "tx and ty");
  same_length(w.size(), tx.size() * sx.size(), "the weights and targets x stations");
  entry e;
  const solved s = solve(sx, sy);
  const std::size_t n = sx.size();
  const run::fresh_doubles sols(std::min(solution_chunk, tx.size()) * s.nd);
  double* const sol = sols.get();
  for (std::size_t t = 0; t < tx.size(); t += solution_chunk) {
    const std::size_t count = std::min(solution_chunk, tx.size() - t);
    solutions(s, sx, sy, tx, ty, t, count, sol);
    // Drops the drift terms by copying the first n of each nd doubles. Target 2050 is q = 2 of the
    // chunk at t = 2048, and its weights go to w from 2050 x n on.
    for (std::size_t q = 0; q < count; ++q) std::copy_n(sol + q * s.nd, n, w.data() + (t + q) * n);
  }
  return s.note;
}

void apply(cspan w, std::size_t m, std::size_t n, cspan z, std::size_t k, std::span<double> out) {
  same_length(w.size(), m * n, "the weights and targets x stations");
  same_length(z.size(), n * k, "the responses and stations x columns");
  same_length(out.size(), m * k, "the estimates and targets x columns");
  // With nothing to write, the call returns without taking the engine.
  if (m == 0 || k == 0) return;
  // These limits must hold before n and k are narrowed to 32 bits in the kernel call below.
  if (n > static_cast<std::size_t>(run::max_stations) || k > (std::size_t{1} << 30))
    throw std::invalid_argument("too many stations or columns");
  entry e;
  // The engine's kernel, each sum in station order; targets a slice at a
  // time, so that any count fits its 32-bit counts.
  constexpr std::size_t slice = std::size_t{1} << 20;
  for (std::size_t t = 0; t < m; t += slice) {
    const std::size_t rows = std::min(slice, m - t);
    krige::applyweights(w.data() + t * n, static_cast<std::ptrdiff_t>(n), z.data(),
                        static_cast<std::int32_t>(k), out.data() + t * k,
                        static_cast<std::int32_t>(rows), static_cast<std::int32_t>(n));
  }
}

system_note crossval(cspan sx, cspan sy, cspan z, std::span<double> est, std::span<double> err,
                     std::span<double> var) {
  same_length(sx.size(), z.size(), "the stations' coordinates and responses");
  same_length(est.size(), z.size(), "the estimates and the stations");
  same_length(err.size(), z.size(), "the errors and the stations");
  same_length(var.size(), z.size(), "the variances and the stations");
  entry e;
  const solved s = solve(sx, sy);
  std::vector<run::loo> r(z.size());
  // All stations are left out in turn from the one inverse; no system is solved again per station.
  run::crossval(s.ainv, z.data(), s.n, s.nd, r.data());
  const double slope = run::calibrate(r.data(), s.n);
  const double nan = std::nan("");
  for (std::size_t i = 0; i < z.size(); ++i) {
    est[i] = r[i].ok ? r[i].estimate : nan;
    err[i] = r[i].ok ? r[i].error : nan;
    // The unit variance is scaled by the slope calibrated over the stations: slope 0.5 and
    // var_unit 3 give 1.5. A slope that is zero, negative or NaN fails the test and leaves NaN,
    // while the estimate and error still stand.
    var[i] = r[i].ok && slope > 0.0 ? slope * r[i].var_unit : nan;
  }
  return s.note;
}

system_note variance(cspan sx, cspan sy, cspan tx, cspan ty, std::span<double> var) {
  same_length(tx.size(), ty.size(), "tx and ty");
  same_length(tx.size(), var.size(), "the targets and the variances");
  entry e;
  const solved s = solve(sx, sy);
  // The variogram among the stations does not depend on the targets, so it is formed once, n x n,
  // and used for every chunk.
  const run::fresh_doubles g(static_cast<std::size_t>(s.n) * s.n);
  run::station_variogram(sx.data(), sy.data(), s.n, g.get());
  const std::size_t chunk = std::min(solution_chunk, tx.size());
  const run::fresh_doubles sol(chunk * s.nd), b(chunk * s.nd);
  const int most = std::max(1, krige::thread_count());
  for (std::size_t t = 0; t < tx.size(); t += solution_chunk) {
    const std::size_t count = std::min(solution_chunk, tx.size() - t);
    solutions(s, sx, sy, tx, ty, t, count, sol.get());
    // tolvane-report's form, 2 w'g - w'Gw, on the engine's kernels.
    variance_job v{sx.data(), sy.data(), tx.data() + t, ty.data() + t, b.get(), count, s.n,
                   s.nd,      1};
    // A right-hand side entry takes a root: about 16 multiply-adds.
    v.parts = std::min(most, parts_for(16.0 * double(count) * s.n, count));
    // The part count given here must equal v.parts, by which each part works out its range;
    // otherwise targets would be missed. For 2048 targets and 1000 stations the work is 16 x 2048
    // x 1000, about 3.3e7, so 17 parts are wanted, or as many as there are threads if fewer. b has
    // to be filled before unit_variances reads it.
    krige::share(v.parts, variance_part, &v);
    run::unit_variances(g.get(), sol.get(), s.nd, b.get(), s.nd, s.n,
                        static_cast<std::int32_t>(count), var.data() + t);
  }
  return s.note;
}

double rcond(cspan sx, cspan sy) {
  entry e;
  // This costs a full inversion. krige(), weights(), crossval() and variance() return the same
  // number in their notes.
  return solve(sx, sy).note.rcond;
}

namespace {

// Opens the file of argument arg on channel ch as the programs open their inputs.
void open_input(run::input& in, int arg, int ch, const std::string& path) {
  // The name is stored before the open, so that in already holds it when open_failure is asked for
  // the reason.
  in.file[arg] = path;
  const int code = textio::open(ch, path, "OLD", run::sites::open_file);
  if (code != 0) throw open_error("cannot open " + path + ": " + run::open_failure(in, arg, code));
}

// A read that ended the run (the runtime I/O error report) becomes an error
// naming what the report says.
std::invalid_argument read_stop(captured& cap) {
  // A copy, so the trimming below leaves the captured text alone. Asking for it also gives the
  // descriptors back.
  std::string why = cap.text(1);
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  return std::invalid_argument(why);
}

}  // namespace

records read_stations(const std::string& path) {
  entry e;
  // Declared after the entry and so destroyed before it: the descriptors are restored while the
  // lock is still held, on a throw too.
  captured cap;
  auto in = std::make_unique<run::input>("tolvane");
  auto s = std::make_unique<run::stations>();
  try {
    open_input(*in, 1, run::stations_ch, path);
    run::read_stations(*in, *s);
  } catch (const run_ended&) {
    throw read_stop(cap);
  }
  // istn stays empty for stations; x, y, z and label grow together, one element per station.
  records r;
  for (std::int32_t i = 0; i < s->n; ++i) {
    r.x.push_back(s->x[i]);
    r.y.push_back(s->y[i]);
    r.z.push_back(s->rsp[i]);
    r.label.emplace_back(run::trimmed(run::text_of(s->trs[i])));
  }
  r.warnings = lines_of(cap.text(1));
  return r;
}

records read_targets(const std::string& path, std::int32_t nstn) {
  if (nstn < 0 || nstn > run::max_stations)
    throw std::invalid_argument("nstn " + std::to_string(nstn) + " is outside 0 ... " +
                                std::to_string(run::max_stations));
  entry e;
  captured cap;
  auto in = std::make_unique<run::input>("tolvane");
  auto blk = std::make_unique<run::target_block>();
  records r;
  try {
    open_input(*in, 2, run::targets_ch, path);
    (void)run::target_header(*in, run::sites::target_header);
    run::target_reader reader(*in, nstn);
    bool more = true;
    while (more) {
      // The block is used before more is tested, because the last call can return false and still
      // deliver records.
      more = reader.next(*blk);
      for (int k = 0; k < blk->count; ++k) {
        r.x.push_back(blk->x[k]);
        r.y.push_back(blk->y[k]);
        r.istn.push_back(blk->istn[k]);
        r.label.emplace_back(run::trimmed(run::text_of(blk->label[k])));
      }
      reader.end_block();
    }
    reader.finish();
    // The close is inside the try, so a run end raised by it also becomes an exception. In that
    // case the records gathered so far are dropped.
    textio::close(run::targets_ch, run::sites::target_close);
  } catch (const run_ended&) {
    throw read_stop(cap);
  }
  r.warnings = lines_of(cap.text(1));
  return r;
}

run_result run_tool(const std::string& grid, const std::string& rsp, const std::string& kriged) {
  entry e;
  // The run sets these signals aside for itself; the caller's stay as they were.
  struct sigaction pipe_was {
  }, fsize_was{};
  ::sigaction(SIGPIPE, nullptr, &pipe_was);
  ::sigaction(SIGXFSZ, nullptr, &fsize_was);
  // A run starts with no floating-point flag raised; the caller's come back after.
  const textio::fp_flags flags = textio::take_fp_flags();
  run_result r;
  {
    // The inner scope ends the capture before the flags and signal actions are put back.
    captured cap;
    // args owns the characters that argv points to, so it must outlive the run. The closing null
    // pointer follows the convention of main.
    std::string args[4] = {"tolvane", grid, rsp, kriged};
    char* argv[5] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    try {
      run::guarded("tolvane", run::tolvane, 4, argv);
    } catch (const run_ended& end) {
      // Only a run end sets the status; if guarded returns normally, it stays 0.
      r.status = static_cast<int>(end.status);
    }
    r.out = cap.text(0);
    r.err = lines_of(cap.text(1));
  }
  (void)textio::take_fp_flags();
  // The run's own flags have just been taken and discarded, so merging brings back the caller's
  // alone.
  textio::merge_fp_flags(flags);
  ::sigaction(SIGPIPE, &pipe_was, nullptr);
  ::sigaction(SIGXFSZ, &fsize_was, nullptr);
  return r;
}

void set_threads(int n) {
  if (n < 0) throw std::invalid_argument("a thread count is 0 (all CPUs) or more");
  // Holding the entry keeps the thread count from changing under a call in progress.
  entry e;
  krige::use_threads(n);
}

std::string kernel_path() {
  return krige::path_name(krige::current_path());
}

void apply_factors(const factor_set& f, cspan z, std::size_t k, std::span<double> out) {
  const std::size_t m = f.tx.size(), n = f.sx.size();
  // This takes and releases the engine itself, so no entry may be held here. It also computes the
  // copied records' rows, which the loop then overwrites: a unit row's sum would turn NaN if
  // another station's response were NaN or infinite, as zero times either is NaN. istn counts from
  // 1, so istn 3 with k = 2 copies z[4] and z[5]. Each istn must lie in 0 ... n.
  apply(f.w, m, n, z, k, out);
  for (std::size_t t = 0; t < m; ++t)
    if (f.istn[t] != 0)
      std::copy_n(z.data() + static_cast<std::size_t>(f.istn[t] - 1) * k, k, out.data() + t * k);
}

namespace {

// Gives exactly 8 characters: a shorter label is padded with blanks, a longer one cut, and an
// index past the list, as when no labels were given, yields all blanks.
run::label8 label_of(const std::vector<std::string>& labels, std::size_t i) {
  run::label8 l;
  l.fill(' ');
  if (i < labels.size())
    std::memcpy(l.data(), labels[i].data(), std::min<std::size_t>(8, labels[i].size()));
  return l;
}

}  // namespace

void save_factors(const std::string& path, const factor_set& f) {
  const std::size_t m = f.tx.size(), n = f.sx.size();
  run::factors ff;
  ff.nstn = static_cast<std::int32_t>(n);
  ff.x = f.sx;
  ff.y = f.sy;
  for (std::size_t i = 0; i < n; ++i) ff.trs.push_back(label_of(f.station_labels, i));
  // Numbers the kriged records only, in file order: istn values 0, 3, 0 get rows 0, -1, 1, and
  // nkriged becomes 2.
  std::int32_t rows = 0;
  for (std::size_t t = 0; t < m; ++t) {
    const std::int32_t istn = f.istn[t];
    ff.rec.push_back(
        {f.tx[t], f.ty[t], istn, istn == 0 ? rows++ : -1, label_of(f.target_labels, t)});
  }
  ff.nkriged = rows;
  ff.header = f.header;
  ff.target_file = f.target_file;
  ff.notes = f.notes;
  ff.fp = f.fp;
  run::factor_image img(ff);
  // copy_n returns the end of what it wrote, so the kriged rows lie back to back, in the order of
  // the row numbers given above. Unit rows of copied records are not stored, since istn says
  // enough.
  double* w = img.weights();
  for (std::size_t t = 0; t < m; ++t)
    if (f.istn[t] == 0) w = std::copy_n(f.w.data() + t * n, n, w);
  // Sealing comes after the weights are in place and before the image is written.
  img.seal();
  if (const int err = run::write_whole(path, img.data(), img.size()); err != 0)
    throw open_error("cannot write " + path + ": " + std::strerror(err));
}

factor_set load_factors(const std::string& path) {
  run::factor_bytes bytes;
  if (const std::string why = run::load_factor_file(path, bytes); !why.empty())
    throw open_error("cannot read " + path + ": " + why);
  run::factors ff;
  if (const std::string why = run::read_factors(bytes.p.get(), bytes.size, ff); !why.empty())
    throw std::invalid_argument(path + " " + why);
  factor_set f;
  const std::size_t n = static_cast<std::size_t>(ff.nstn);
  f.sx = ff.x;
  f.sy = ff.y;
  for (const run::label8& l : ff.trs) f.station_labels.emplace_back(l.data(), l.size());
  // Starting from zeros, a copied record needs only its single 1.0: with n = 4 and istn 3 the row
  // is 0, 0, 1, 0. This rebuilds the rows that save_factors leaves out.
  f.w.assign(ff.rec.size() * n, 0.0);
  for (std::size_t t = 0; t < ff.rec.size(); ++t) {
    const run::factor_record& r = ff.rec[t];
    f.tx.push_back(r.x);
    f.ty.push_back(r.y);
    f.istn.push_back(r.istn);
    // Labels keep all 8 characters, blanks included, unlike those from read_stations and
    // read_targets, which are trimmed.
    f.target_labels.emplace_back(r.label.data(), r.label.size());
    double* row = f.w.data() + t * n;
    if (r.istn == 0)
      std::copy_n(ff.w + static_cast<std::size_t>(r.row) * n, n, row);
    else
      row[r.istn - 1] = 1.0;
  }
  f.header = ff.header;
  f.target_file = ff.target_file;
  f.notes = ff.notes;
  f.fp = ff.fp;
  return f;
}

}  // namespace api
