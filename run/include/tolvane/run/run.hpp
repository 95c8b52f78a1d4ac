// The run library: what every kriging program does with its two input files.
// Opening them, the station pass and the target records with the warnings
// that say where an input was not taken whole; the kriging system of the
// stations, its inverse and the check of its conditioning; the target records
// a block at a time, with the points to krige gathered; and the kriged rsp
// file. The state of one run is a `job`, a value the program owns.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"

namespace run {

inline constexpr double x0 = 595870.0;  // drift origin, feet
inline constexpr double y0 = 1568450.0;
inline constexpr int max_stations = 750;
inline constexpr int max_records = 5000;
inline constexpr int stations_ch = 11;
inline constexpr int targets_ch = 12;
inline constexpr int output_ch = 13;

using label8 = std::array<char, 8>;

std::string_view trimmed(std::string_view s);
inline std::string_view text_of(const label8& l) {
  return {l.data(), l.size()};
}

// The station arrays, filled 1 ... n in file order (index 0 is station 1).
struct stations {
  std::int32_t n = 0;
  double x[max_stations];
  double y[max_stations];
  double rsp[max_stations];
  label8 trs[max_stations];
  long line[max_stations];                 // line of the station file where the record begins
  textio::read_trace trace[max_stations];  // the lines each record was read from
  std::array<char, 256> header_item{};     // the header line's first item, as read
  long header_line = 0;                    // and the line it is on
  std::array<char, 256> header_text{};     // that whole line, cut to 256 bytes
};

// What the programs read: the file names of the command line, the label read
// variable that both passes share, and whether a warning was written.
struct input {
  std::string_view program;                // names the warnings
  std::array<std::string_view, 4> file{};  // by argument number, trailing blanks cut
  label8 label;                            // keeps its value from one read to the next
  bool cut_short = false;
  // When set, every warning is also kept here: the argument it concerns and its text.
  std::vector<std::pair<int, std::string>>* kept = nullptr;

  explicit input(std::string_view prog) : program(prog) { label.fill(' '); }

  // One warning line on standard error; the run then ends with exit status 3.
  void warn(int arg, const std::string& reason);
  // One line "<program>: <kind>: <text>" on standard error.
  void say(const char* kind, const std::string& text) const;
};

// Warnings that concern records of one file, one line per kind however many
// records it concerns: written when the file's pass ends, each naming the
// first record and, when there are more, how many in all.
class notes {
 public:
  static constexpr int kinds = 8;

  // One more record of kind k; true for the first, whose text the caller then sets.
  bool count(int k) { return ++n_[k] == 1; }
  void set(int k, std::string text) { text_[k] = std::move(text); }
  // The warnings of every kind met, in the order of the kinds, on file arg.
  void write(input& in, int arg);

 private:
  std::array<std::int32_t, kinds> n_{};
  std::array<std::string, kinds> text_;
};

// Writes the argument count line; with other than three arguments, the
// error line "expected three arguments: <which>" and the stop with the usage.
void argument_count(const input& in, int argc, std::string_view which, std::string_view usage);

// Writes the argument lines of arguments 1 ... 3 and opens those of
// arguments 1 ... opened on channels 11 ... 10 + opened; a failing opening is
// an error stop. (tolvane-factors makes its third file itself.)
void open_files(input& in, char** argv, int opened = 3);

// Why the opening of argument arg failed with code, in words for the user.
std::string open_failure(const input& in, int arg, int code);

// The first pair of stations, i > j, that the kriging matrix meets at one
// place, in the order it meets them; false when there is none.
bool first_repeated(const stations& s, int& i, int& j);
// The same for the n stations of the arrays x and y.
bool first_repeated(const double* x, const double* y, std::int32_t n, int& i, int& j);

// Whether the kriging matrix of the n stations has a row that is entirely
// zero, which krigmatinv cannot invert: no station at all, or none off the
// line x = x0 (or y = y0). A NaN counts as zero there, as in the pivot scale.
[[nodiscard]] bool has_zero_row(const double* x, const double* y, std::int32_t n);

// Names the two stations of a repeated point on standard error.
void say_repeated(const input& in, const stations& s, int i, int j);

// Below this reciprocal condition number of the equilibrated kriging matrix a
// solve may lose more than half of the digits of a double (eps / 1e-8 ~ 1e-8):
// systems of stations on a line, too few stations, or coordinates in degrees.
// Sets of PLSS sections in feet, 3 ... 750 of them, stay above 1e-7.
inline constexpr double rcond_floor = 1e-8;

// After krigmatinv: warns when the kriging system of the stations is singular
// or nearly so, or when no more stations than drift terms leave the estimates
// to the drift alone. Returns the reciprocal condition number of the
// equilibrated system, estimated from the factors lu.
double check_system(input& in, const stations& s, const double* lu, const krige::luinfo& info,
                    std::int32_t idr);

// The reciprocal condition number of the equilibrated system of order nd from
// its factors lu, as check_system estimates it: the one krigmatinv formed
// into info.
[[nodiscard]] double system_rcond(const double* lu, const krige::luinfo& info, std::int32_t nd);

// The text of check_system's warning on a system of n stations whose
// reciprocal condition number is rc, or an empty text when it gives none.
[[nodiscard]] std::string system_warning(double rc, std::int32_t n, std::int32_t idr);

// Reads the station file of channel 11 into s and closes it.
void read_stations(input& in, stations& s);

// A block of target records as read, in file order.
struct target_block {
  static constexpr int size = 1024;
  int count = 0;
  std::int32_t first = 0;  // record number of entry 0
  double x[size];
  double y[size];
  std::int32_t istn[size];
  label8 label[size];
  textio::read_trace trace[size];  // the lines each record was read from
};

// Reads the target records of channel 12 a block at a time, exactly as one
// record-by-record pass would read them, and stops where that pass stops: at
// the first record that cannot be read, at an istn outside 0 ... nstn, or at
// the record limit. The warning of the stop is held back until end_block, so
// that the caller writes the rows of the records before it first. A record
// without any value is passed over; a point to krige that lies farther from
// every station than the stations lie from each other is noted.
class target_reader {
 public:
  target_reader(input& in, const stations& s);
  // Without the stations' places: records may name stations 1 ... nstn, and
  // no distance is looked at.
  target_reader(input& in, std::int32_t nstn) : in_(in), nstn_(nstn) {}

  // Fills blk with the next records; false when the pass has ended and no
  // record is left.
  bool next(target_block& blk);
  // Whether the pass has ended: the next block would hold no record.
  [[nodiscard]] bool ended() const { return ended_; }

  // After the rows of a block are written: the held-back warning, if the pass
  // stopped inside the block.
  void end_block();

  // After the last rows: the warnings about records that were not taken as written.
  void finish() { notes_.write(in_, 2); }

 private:
  void note_far(std::int32_t rec, long line, double x, double y);

  input& in_;
  const stations* stn_ = nullptr;
  std::int32_t nstn_;
  double extent2_ = 0.0;   // the square of the largest distance between two stations
  std::int32_t nrec_ = 0;  // records read and accepted so far
  double x_ = 0.0;         // read variables
  double y_ = 0.0;
  std::int32_t istn_ = 0;
  bool ended_ = false;
  bool at_limit_ = false;  // the pass ended at the record limit
  std::string held_;       // warning of a stop, not yet written
  notes notes_;
};

// Opens the inputs of arguments 1 and 2 on channels 11 and 12, as OLD files
// and without console lines, at the caller's site; a failing opening is an
// error stop.
void open_inputs(input& in, char** argv, const textio::site& at);

// Drift order of the programs: a plane in x and y.
inline constexpr std::int32_t idr = 1;

// Order of the largest kriging system of a run: the stores are sized by it.
inline constexpr int store_order = max_stations + 2 * idr + 1;
static_assert(store_order <= krige::max_lu_order, "the station limit outgrows krigmatinv");
static_assert(store_order <= krige::max_eval_order, "the station limit outgrows evalkrige");

// The kriging system of the stations, column by column with leading dimension
// nd. a and ainv hold store_order^2 doubles each, in the job's store.
struct kriging_system {
  std::int32_t nd = 0;     // nstn + 2*idr + 1
  double* a = nullptr;     // the kriging matrix, then its LU factors
  double* ainv = nullptr;  // its inverse
  krige::luinfo lu;        // norms, scale and pivots of the factors
  double rcond = 0.0;      // reciprocal condition number of the equilibrated system
};

// Hands back memory mapped for an array (mapped bytes of it).
struct unmap {
  std::size_t mapped = 0;
  void operator()(void* p) const;
};

// `bytes` in whole huge pages, mapped from the system on a huge page's
// boundary; only the pages a run touches become resident. Empty when the
// system has not the address space.
[[nodiscard]] std::unique_ptr<unsigned char[], unmap> map_huge_pages(std::size_t bytes);

// Asks for huge pages in the whole of such memory, once the run knows it
// will fill a good part of each 2 MB it touches: a first touch of a huge
// page costs one fault, of 2 MB in small pages 512. Only advice: the system
// may not give them.
void use_huge_pages(const std::unique_ptr<unsigned char[], unmap>& m);

// Memory for a run's large arrays, as map_huge_pages maps it. Throws
// std::bad_alloc when the system has not the address space.
class big_store {
 public:
  explicit big_store(std::size_t bytes);

  [[nodiscard]] double* doubles() const { return reinterpret_cast<double*>(p_.get()); }
  void use_huge_pages() const { run::use_huge_pages(p_); }

 private:
  std::unique_ptr<unsigned char[], unmap> p_;
};

// Whether arrays of `bytes` each fill enough of a huge page to be worth one.
[[nodiscard]] constexpr bool worth_huge_pages(std::size_t bytes) {
  return bytes >= (std::size_t{1} << 20);
}

// Room for `count` doubles, zero, that the engine's threads fill: a large
// array on fresh pages of its own (huge ones), which those threads fault in
// first rather than the caller clearing them all; a small one on the heap,
// where a call on a few stations, made many times over, pays no mapping.
class fresh_doubles {
 public:
  fresh_doubles() = default;
  explicit fresh_doubles(std::size_t count);

  [[nodiscard]] double* get() const { return p_; }

 private:
  std::unique_ptr<big_store> big_;
  std::vector<double> small_;
  double* p_ = nullptr;  // in one of them, which a move leaves where it is
};

// The records of a block that name no station, in block order: their points,
// where each stands in the block, and their estimates once made.
struct kriged_points {
  int m = 0;
  double x[target_block::size];
  double y[target_block::size];
  int at[target_block::size];
  double est[target_block::size];
};

// The state of one run of a kriging program: its matrices in a store of 10 MB
// of their own, the rest (some hundreds of kilobytes) on the heap.
struct job {
  input in;
  big_store store{2 * sizeof(double) * store_order * store_order};  // a, then ainv
  stations stn;
  kriging_system sys;
  target_block blk;
  kriged_points kp;

  explicit job(std::string_view program) : in(program) {
    sys.a = store.doubles();
    sys.ainv = sys.a + store_order * store_order;
  }
};

// The station file of channel 11 into j.stn, which is then closed, and the
// order of the system.
void station_pass(job& j);

// The console lines of the station pass: the count of stations, the range of
// the responses, the count of zero responses and the order of the system.
void station_lines(const job& j);

// Builds the kriging system of the stations, leaves its factors and inverse
// in j.sys and warns when it is singular or nearly so. A repeated point is
// named on standard error before the engine stops the run at it.
void solve_system(job& j);

// The header line of the target file of channel 12, read at the caller's
// site, trailing blanks cut. A file that is not text stops the run; a header
// that reads as a target record is warned of.
std::string target_header(input& in, const textio::site& at);

// The points of the block's records that name no station, into kp.
void gather(const target_block& blk, kriged_points& kp);
inline void gather(job& j) {
  gather(j.blk, j.kp);
}

// The estimates of the gathered points kp, into kp.est, from j's inverse.
void estimate_block(const job& j, kriged_points& kp);

// Work run on a thread of its own beside the caller's, one of the engine's
// side threads, or in place when the system gives no thread. At most one of
// the two calls the engine at a time, and only the caller goes through
// textio. join() waits for the work, hands on what it threw, and gives the
// floating-point flags it raised, for the caller to count or not.
class beside {
 public:
  explicit beside(std::function<void()> work);
  ~beside() { wait(); }
  beside(const beside&) = delete;
  beside& operator=(const beside&) = delete;

  // Whether the work is over, though its thread may not be done with it.
  [[nodiscard]] bool done() const { return done_.load(std::memory_order_acquire); }

  textio::fp_flags join();

 private:
  static void work(void* self);
  static void then(void* self);
  void wait();
  void run();

  std::function<void()> work_;
  std::exception_ptr thrown_;
  textio::fp_flags flags_ = 0;
  std::mutex m_;  // the thread says the work done under it: its last touch
  std::condition_variable over_;
  bool started_ = false;
  std::atomic<bool> done_{false};
};

// The engine's threads while work runs beside it: one fewer for each piece
// of that work not yet done, so that the CPUs are not asked for more threads
// than they have (a share of a call that waits for a CPU holds up the whole
// call); all of them again once it is, and when this ends.
class threads_beside {
 public:
  explicit threads_beside(std::initializer_list<const beside*> sides)
      : sides_(sides), all_(krige::thread_count()) {
    adjust();
  }
  ~threads_beside() { krige::use_threads(all_); }
  threads_beside(const threads_beside&) = delete;
  threads_beside& operator=(const threads_beside&) = delete;
  // Before each call of the engine.
  void adjust() const;

 private:
  std::vector<const beside*> sides_;
  int all_;
};

// The kriged rsp file of channel 13: the echo of the target header on the
// console, the header line, and a row for every target record in file order.
class kriged_file {
 public:
  // With a CPU to spare, its first write cuts an old file's tail on a thread
  // beside the target pass.
  explicit kriged_file(input& in) : in_(in) {
    if (krige::thread_count() > 1) textio::cut_beside(output_ch);
  }

  void header(std::string_view target_header);
  // The rows of the block's records; kp.est holds the estimates of those
  // that name no station.
  void rows(const stations& s, const target_block& blk, const kriged_points& kp);
  // After the last rows: the warnings about rows not written as their values are.
  void finish() { out_.write(in_, 3); }

 private:
  void note_stars(std::int32_t nrec, double x, double y, double rsp);

  input& in_;
  notes out_;
  std::int32_t nkriged_ = 0;
};

// The target pass after the header: the target records a block at a time,
// each block's estimates made and its rows written, in file order, and the
// warning of a stop after the last rows. From four CPUs on, when a block's
// estimates are worth a thread, they are made on a thread beside this one,
// on one CPU fewer, while this thread writes the rows of the block before
// and reads the block after: the reading runs one block ahead, but what it
// says and the flags it raises count only where a pass block by block would
// meet them, and the rows, messages and status are the same bytes.
void target_pass(job& j, target_reader& reader, kriged_file& out);

// How far the kriged values can be trusted: leave-one-out cross-validation of
// the stations from the one stored inverse, and the calibration of the linear
// variogram's slope. The kriging matrix holds the variogram gamma(h) = h
// (distance), not a covariance, with the drift rows after the n station rows.

// Cross-validation of one station: observed minus the estimate from the
// other stations, and that estimate's kriging variance for a unit slope.
struct loo {
  double estimate = 0.0;
  double error = 0.0;     // observed - estimate
  double var_unit = 0.0;  // kriging variance with slope 1
  bool ok = false;        // false when the reduced system has no valid solution
};

// Leave-one-out of every station from the inverse, one pass over its first n
// columns; no system is solved again. out[i] for station i (from 0).
void crossval(const double* ainv, const double* rsp, std::int32_t n, std::int32_t nd, loo* out);

// The slope s of gamma(h) = s*h that makes the mean squared standardized
// leave-one-out error 1: the mean of error^2 / var_unit over the usable
// stations. 0 when no station is usable.
[[nodiscard]] double calibrate(const loo* r, std::int32_t n);

// The kriging variance at a point for a unit slope, 2 w'g - w'Gw: g the
// variogram from the point to the n stations (the first n entries of its
// right-hand side), w the stations' weights and G the stations' variogram
// matrix (n x n, column by column). It depends on the weights alone, which
// the stored inverse gives far better than the drift's multipliers, whose
// errors the shorter form b'[w; mu] carries in full when the stations lie
// far from the drift origin. G, symmetric with a zero diagonal, is read
// below its diagonal only: w'Gw is twice that triangle's sum, summed as
// krige::unitvariances gives. gw is scratch for n values.
[[nodiscard]] double unit_variance(const double* g, const double* b, const double* w,
                                   std::int32_t n, double* gw);

// unit_variance of m points at once, out[k] for the point whose weights
// start at w + k*ldw and whose right-hand side starts at b + k*ldb, each bit
// for bit what unit_variance gives it (g is symmetric to the bit, so its rows
// are its columns): krige::unitvariances, on the engine's kernels and threads,
// after seeing the variances as they are made.
void unit_variances(const double* g, const double* w, std::ptrdiff_t ldw, const double* b,
                    std::ptrdiff_t ldb, std::int32_t n, std::int32_t m, double* out,
                    krige::rows_done after = {});

// Runs body(i0, i1) on shares [i0, i1) of the items 0 .. count-1 on the
// engine's threads, each share worth at least 5e4 units when an item costs
// item_work of them; shares must be independent and must neither throw nor
// end the run. For loops whose items are each computed whole, so the results
// are those of the loop on one thread. With shares false, the whole loop on
// the calling thread (the engine's threads may be another caller's).
template <class Body>
void in_shares(std::int32_t count, double item_work, Body&& body, bool shares = true) {
  struct ctx {
    std::remove_reference_t<Body>* body;
    std::int64_t count;
    int parts;
  } c{&body, count, 1};
  c.parts = static_cast<int>(
      std::min<double>(double(count) * item_work / 5.0e4, double(krige::thread_count())));
  if (c.parts < 1 || !shares) c.parts = 1;
  krige::share(
      c.parts,
      [](void* v, int part) {
        const ctx& x = *static_cast<const ctx*>(v);
        (*x.body)(static_cast<std::int32_t>(x.count * part / x.parts),
                  static_cast<std::int32_t>(x.count * (part + 1) / x.parts));
      },
      &c);
}

// The stations' variogram matrix: the distances between them, as the
// kriging matrix holds them, n x n column by column. With shares false, on
// the calling thread alone (the engine's threads may be another caller's).
void station_variogram(const double* x, const double* y, std::int32_t n, double* g,
                       bool shares = true);

// The run sequence of tolvane, from the command line to the run end, which
// ends the process. The program, the harnesses that drive it in-process and
// the Python module's run call it.
[[noreturn]] void tolvane(int argc, char** argv);

// The start of every program's run: a pipe whose reader has gone, or a file
// at the size limit, fails the write that meets it, which ends the run with
// the runtime report and keeps what was written, instead of a signal ending
// the process. `--help` or `--version` alone on the command line writes the
// help text or "<program> <version>" and ends the run; any other command
// line is the run's.
void start(std::string_view program, std::string_view help, int argc, char** argv);

// Runs a program's run sequence, which ends the process through the run end.
// What would escape it as an exception instead (memory or threads that could
// not be had) ends the run with one "<program>: error: ..." line on standard
// error and exit status 1.
[[noreturn]] void guarded(std::string_view program, void (*body)(int, char**), int argc,
                          char** argv);

}  // namespace run

// --- Kriging factors ---------------------------------------------------------
// A factor file keeps what a run of tolvane makes of its coordinates: the
// stations, the target records as the run took them and the weights of every
// kriged record, so that later runs with new responses need no system. Its
// layout is given in tolvane-factors(1).
namespace run {

inline constexpr std::uint32_t factor_version = 2;

// A target record as the run took it (32 bytes in the file).
struct factor_record {
  double x, y;        // as read; a copied record's row shows its station's
  std::int32_t istn;  // 0: kriged
  std::int32_t row;   // the record's row of weights, or -1 for a copied record
  label8 label;
};

struct factors {
  std::int32_t nstn = 0, nkriged = 0;
  std::vector<double> x, y;  // the stations, in file order
  std::vector<label8> trs;
  std::vector<factor_record> rec;
  std::string header;       // the target header, trailing blanks cut
  std::string target_file;  // the target file the factors were made from
  // The warnings of that run that hold for every later one: lines of the
  // argument they concern (1 the stations, 2 the targets), a blank, the text.
  std::string notes;
  // The floating-point flags that forming the system and the weights raised,
  // which a later run does not raise again; its closing note includes them.
  textio::fp_flags fp = 0;
  const double* w = nullptr;  // nkriged rows of nstn weights (in the loaded image)
};

// A factor file in memory: the layout of f with room for its weights, which
// the caller fills (nkriged rows of nstn), then seal() sets the checksum.
class factor_image {
 public:
  explicit factor_image(const factors& f);
  // The caller fills every weight: the image does not clear them.
  double* weights() { return reinterpret_cast<double*>(bytes_.get() + weights_at_); }
  void seal();
  const unsigned char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t size_ = 0, weights_at_ = 0;
};

// A factor file written as its weights are made. The object maps the room
// of its two blocks at once and touches its pages on a thread beside the
// caller's work. create() makes the temporary file beside path with its
// whole size reserved on the disk, so that a full disk or a file size limit
// stops the run before any weight is made, and writes all that comes before
// the weights; f must be whole by then. The caller then makes the weights a
// block of rows at a time into room() and hands each block over: its
// checksum is taken by the threads that made its rows (rows_made()) or else
// on the engine's threads, and a thread of the file's own writes it and
// sends it to the disk while the caller fills the other block's room.
// commit() writes the flags and the checksum, flushes the file, renames it
// into place and flushes the folder. Calls return 0 or the system's error
// number; until commit() succeeds a file already at path stays as it was,
// and no temporary file outlives a failed call or the object. The bytes are
// those of a factor_image of the same weights.
class factor_file {
 public:
  // Blocks of up to `rows` rows, row k of a block at room() + k * ld, its
  // first nstn doubles the weights (ld >= nstn: a solution per row).
  factor_file(const factors& f, std::int32_t rows, std::int32_t ld);
  ~factor_file();
  factor_file(const factor_file&) = delete;
  factor_file& operator=(const factor_file&) = delete;

  [[nodiscard]] int create(const std::string& path);
  // Room for the next block, free once the block it held is written.
  double* room();
  // For the engine that fills room(): the checksums of the rows are then
  // taken by the threads that made them, while the rows are in their cache.
  krige::rows_done rows_made();
  // The next m rows (m <= rows) are in room().
  void hand_over(std::int32_t m);
  // With the flags f.fp has now; every row must have been handed over.
  [[nodiscard]] int commit();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// A factor file's bytes as loaded, page aligned so that the weights are
// 64-byte aligned.
struct factor_bytes {
  std::unique_ptr<unsigned char[], unmap> p;
  std::size_t size = 0;
};

// Reads the whole file at path; an empty text, or the system's reason.
std::string load_factor_file(const std::string& path, factor_bytes& out);

// Takes the factor file's bytes apart into f (whose weights then point into
// them). Empty when the file is whole and sound; otherwise what is wrong with
// it ("is cut off ...", "is of version 2 ...", "is altered ...").
std::string read_factors(const unsigned char* bytes, std::size_t size, factors& f);

// A file made whole under a temporary name in its folder (created with
// O_CREAT | O_EXCL | O_NOFOLLOW), flushed to disk and renamed into place
// only by commit(). Calls return 0 or the system's error number.
class whole_file {
 public:
  whole_file() = default;
  ~whole_file() { discard(); }
  whole_file(const whole_file&) = delete;
  whole_file& operator=(const whole_file&) = delete;

  // In the folder open as dirfd (kept open by the caller), for the name.
  [[nodiscard]] int create(int dirfd, const std::string& name);
  [[nodiscard]] int write(const void* p, std::size_t n);
  [[nodiscard]] int write_at(const void* p, std::size_t n, std::size_t at);
  // Flushed and closed: whole on disk under its temporary name. With
  // sync false it is only closed, and the caller syncs the file system
  // (syncfs) before any rename: one flush for many files.
  [[nodiscard]] int finish(bool sync = true);
  [[nodiscard]] int commit();
  // The temporary file removed, if it is still there.
  void discard();
  const std::string& name() const { return name_; }
  int fd() const { return fd_; }  // open for reading and writing until finish()

 private:
  int dir_ = -1, fd_ = -1;
  std::string name_, tmp_;
};

// The folder of path and its last part ("." and path when it has no slash).
std::pair<std::string, std::string> split_path(const std::string& path);

// Writes the bytes to path as a whole_file; 0 or the system's error number.
[[nodiscard]] int write_whole(const std::string& path, const void* p, std::size_t n);

// tolvane's kriged rsp file for the factors' records, made in memory: the
// header line and a row per record, the response field filled per set.
class kriged_text {
 public:
  explicit kriged_text(const factors& f);
  std::size_t size() const { return tmpl_.size(); }

  // What was written as asterisks in one file: a count and the first record
  // of each of x, y and the response, with its value.
  struct stars {
    std::int32_t n[3] = {0, 0, 0};
    std::int32_t rec[3] = {0, 0, 0};
    double v[3] = {0.0, 0.0, 0.0};
  };

  // The file of one set into out (size() bytes): rsp(j) = rsp[j * rstride]
  // the stations' responses, est[r * estride] the estimate of weights row r.
  // Safe to call from several threads at once; allocates nothing.
  void fill(char* out, const double* rsp, std::ptrdiff_t rstride, const double* est,
            std::ptrdiff_t estride, stars& st) const;

  // The warnings of tolvane about the asterisks of one file, on argument 3.
  static void warn(input& in, const stars& st);

 private:
  const factors& f_;
  std::string tmpl_;
  stars xy_;  // asterisks of x and y, the same in every set
};

// The response in the kriged file's field: 16 columns, 8 decimals, as the
// edited writer lays it out; true when it is written as asterisks.
bool response_field(char* out, double v);

// Repeats the warnings of the run that made the factors.
void repeat_notes(input& in, const factors& f);

}  // namespace run
