// The passes of a run over the job: stations, the kriging system, the target
// blocks and the kriged rsp file.
#include "tolvane/run/run.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "run/internal/sites.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/version.hpp"

namespace run {

using textio::num;
using textio::txt;

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;  // of x86-64

}  // namespace

void unmap::operator()(void* p) const {
  ::munmap(p, mapped);
}

std::unique_ptr<unsigned char[], unmap> map_huge_pages(std::size_t bytes) {
  using mapping = std::unique_ptr<unsigned char[], unmap>;
  bytes = (std::max<std::size_t>(bytes, 1) + huge_page - 1) / huge_page * huge_page;
  const auto map = [](std::size_t n) {
    void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : static_cast<unsigned char*>(m);
  };
  // The system places a mapping of whole huge pages on a huge page's
  // boundary where it can; elsewhere, a huge page's worth more, and what
  // lies before and after the boundary within it handed back.
  unsigned char* from = map(bytes);
  if (from == nullptr) return mapping(nullptr, unmap{0});
  if (reinterpret_cast<std::uintptr_t>(from) % huge_page == 0) return mapping(from, unmap{bytes});
  (void)::munmap(from, bytes);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mapped = bytes + huge_page - page;
  if ((from = map(mapped)) == nullptr) return mapping(nullptr, unmap{0});
  const auto at = (reinterpret_cast<std::uintptr_t>(from) + huge_page - 1) / huge_page * huge_page;
  auto* const start = reinterpret_cast<unsigned char*>(at);
  const auto before = static_cast<std::size_t>(start - from);
  if (before > 0) (void)::munmap(from, before);
  if (mapped - before > bytes) (void)::munmap(start + bytes, mapped - before - bytes);
  return mapping(start, unmap{bytes});
}

void use_huge_pages(const std::unique_ptr<unsigned char[], unmap>& m) {
  if (m != nullptr) (void)::madvise(m.get(), m.get_deleter().mapped, MADV_HUGEPAGE);
}

big_store::big_store(std::size_t bytes) : p_(map_huge_pages(bytes)) {
  if (p_ == nullptr) throw std::bad_alloc();
}

fresh_doubles::fresh_doubles(std::size_t count) {
  if (worth_huge_pages(sizeof(double) * count)) {
    big_ = std::make_unique<big_store>(sizeof(double) * count);
    big_->use_huge_pages();
    p_ = big_->doubles();
  } else {
    small_.resize(count);
    p_ = small_.data();
  }
}

void station_pass(job& j) {
  j.stn.n = 0;
  read_stations(j.in, j.stn);
  j.sys.nd = j.stn.n + 2 * idr + 1;
}

void station_lines(const job& j) {
  const stations& s = j.stn;
  double rspmin = 0.0;
  double rspmax = 0.0;
  std::int32_t nzero = 0;
  for (int i = 0; i < s.n; ++i) {
    // Strict tests: a NaN response never becomes an end of the range.
    if (s.rsp[i] > rspmax) rspmax = s.rsp[i];
    if (s.rsp[i] < rspmin) rspmin = s.rsp[i];
    if (std::fabs(s.rsp[i]) < 1e-9) ++nzero;
  }
  textio::write_list(
      textio::console,
      {txt("Krige response values from "), num(s.n), txt(" PLSS section centroids.")},
      sites::station_count);
  textio::write_list(textio::console,
                     {txt("Response range from "), num(rspmin), txt(" to "), num(rspmax)},
                     sites::response_range);
  textio::write_list(textio::console, {txt("no. zero values (|rspstn(i)| < 1e-9) ="), num(nzero)},
                     sites::zero_count);
  textio::write_list(
      textio::console,
      {txt("nstn="), num(s.n), txt(" idr="), num(idr), txt(" nd=nstn+2*idr+1 ="), num(j.sys.nd)},
      sites::system_order);
}

void solve_system(job& j) {
  // The engine stops on a repeated point with its own line; the user also
  // learns which records they are.
  int ri = 0, rj = 0;
  if (first_repeated(j.stn, ri, rj)) say_repeated(j.in, j.stn, ri, rj);
  kriging_system& sys = j.sys;
  if (worth_huge_pages(sizeof(double) * static_cast<std::size_t>(sys.nd) * sys.nd))
    j.store.use_huge_pages();
  krige::krigmatinv(x0, y0, j.stn.x, j.stn.y, sys.a, sys.ainv, j.stn.n, idr, &sys.lu);
  sys.rcond = check_system(j.in, j.stn, sys.a, sys.lu, idr);
}

void gather(const target_block& blk, kriged_points& kp) {
  kp.m = 0;
  for (int k = 0; k < blk.count; ++k) {
    if (blk.istn[k] != 0) continue;
    kp.x[kp.m] = blk.x[k];
    kp.y[kp.m] = blk.y[k];
    kp.at[kp.m] = k;
    ++kp.m;
  }
}

void estimate_block(const job& j, kriged_points& kp) {
  if (kp.m > 0)
    krige::evalblock(j.sys.ainv, x0, y0, j.stn.x, j.stn.y, j.stn.rsp, kp.x, kp.y, kp.est, kp.m,
                     j.stn.n, idr);
}

namespace {

// The multiply-adds of a block's estimates worth a thread beside the reading
// and writing, a fraction of a millisecond of one core: below that, starting
// the thread costs about what it saves.
constexpr double overlap_work = 1.0e6;

// The second block and points of an overlapped pass.
struct block_pair {
  target_block blk;
  kriged_points kp;
};

// The engine's thread count, put back when the pass ends however it ends.
struct thread_count_kept {
  int all = krige::thread_count();
  ~thread_count_kept() { krige::use_threads(all); }
};

}  // namespace

// The pass's last estimates are the run's last call of the engine: its
// threads are retired then, to end while the last rows are written.
void target_pass(job& j, target_reader& reader, kriged_file& out) {
  const double block_work = double(target_block::size) * j.stn.n * (j.stn.n + 2 * idr + 1);
  bool more = reader.next(j.blk);
  gather(j.blk, j.kp);
  // A second block to read is what the overlap hides; and the overlap only
  // makes the pass faster: without the memory for its second block, the
  // pass goes block by block.
  std::unique_ptr<block_pair> spare;
  if (more && !reader.ended() && krige::thread_count() >= 4 && block_work >= overlap_work)
    spare.reset(new (std::nothrow) block_pair);
  if (spare == nullptr) {
    for (;;) {
      estimate_block(j, j.kp);
      if (reader.ended()) krige::retire_threads();
      out.rows(j.stn, j.blk, j.kp);
      reader.end_block();
      if (!more) return;
      more = reader.next(j.blk);
      gather(j.blk, j.kp);
    }
  }
  // Block k's estimates (on the thread beside) while block k-1's rows are
  // written and block k+1 is read; two blocks and two sets of points take
  // turns. The warning of a stop is written after the last rows, as a pass
  // block by block writes it: after the rows of the block it stopped in, or
  // of the empty block after it, which is the same place.
  target_block* const blk[2] = {&j.blk, &spare->blk};
  kriged_points* const kp[2] = {&j.kp, &spare->kp};
  const thread_count_kept kept;
  krige::use_threads(kept.all - 1);
  const auto estimates = [&j](kriged_points* p) { return [&j, p] { estimate_block(j, *p); }; };
  std::optional<beside> at_work;
  at_work.emplace(estimates(kp[0]));
  for (int k = 0;; k ^= 1) {
    // The next block is read now, but its flags count only after this
    // block's rows, where a pass block by block would raise them.
    const textio::fp_flags before = textio::take_fp_flags();
    if (more) {
      more = reader.next(*blk[k ^ 1]);
      gather(*blk[k ^ 1], *kp[k ^ 1]);
    }
    const textio::fp_flags read = textio::take_fp_flags();
    textio::merge_fp_flags(before);
    textio::merge_fp_flags(at_work->join());
    at_work.reset();
    if (more)
      at_work.emplace(estimates(kp[k ^ 1]));
    else
      krige::retire_threads();
    out.rows(j.stn, *blk[k], *kp[k]);
    textio::merge_fp_flags(read);
    if (!more) break;
  }
  reader.end_block();
}

void kriged_file::header(std::string_view target_header) {
  textio::write_edited(textio::console, "(1x,a)", {txt(target_header)}, sites::header_echo);
  textio::write_edited(output_ch, "(a8,1h,,2(a12,1h,),a16,3(1h,,a8))",
                       {txt(" rec"), txt(" x_ft"), txt(" y_ft"), txt("    response_afy"),
                        txt(" TRS"), txt(" kriged"), txt(" istn")},
                       sites::output_header);
}

void kriged_file::rows(const stations& s, const target_block& blk, const kriged_points& kp) {
  static constexpr std::string_view row = "(i8,1h,,2(f12.0,1h,),f16.8,1h,,a8,2(1h,,i8))";
  int m = 0;
  for (int k = 0; k < blk.count; ++k) {
    const std::int32_t nrec = blk.first + k;
    const std::int32_t istn = blk.istn[k];
    if (istn != 0) {
      const int i = istn - 1;
      textio::write_edited(output_ch, row,
                           {num(nrec), num(s.x[i]), num(s.y[i]), num(s.rsp[i]),
                            txt(text_of(s.trs[i])), num(0), num(istn)},
                           sites::copied_row);
      note_stars(nrec, s.x[i], s.y[i], s.rsp[i]);
    } else {
      ++nkriged_;
      const double est = kp.est[m++];
      textio::write_edited(output_ch, row,
                           {num(nrec), num(blk.x[k]), num(blk.y[k]), num(est),
                            txt(text_of(blk.label[k])), num(nkriged_), num(istn)},
                           sites::kriged_row);
      note_stars(nrec, blk.x[k], blk.y[k], est);
    }
  }
}

// A row whose x, y or response (values 1, 2 and 3 of the row) did not fit
// its field and was written as asterisks: one note per value.
void kriged_file::note_stars(std::int32_t nrec, double x, double y, double rsp) {
  static constexpr const char* names[3] = {"the x coordinate", "the y coordinate", "the response"};
  const textio::write_trace w = textio::last_write(output_ch);
  if (w.starred == 0) return;
  const double v[3] = {x, y, rsp};
  for (int k = 0; k < 3; ++k) {
    if (((w.starred_values >> (k + 1)) & 1U) == 0 || !out_.count(k)) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v[k]);
    out_.set(k, "record " + std::to_string(nrec) + ": " + names[k] + " " + text +
                    " does not fit its field; written as asterisks");
  }
}

namespace {

// The line is made in a buffer of its own: there may be no memory for a string.
[[noreturn]] void stop(std::string_view program, const char* what) {
  textio::settle_cut();
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%.*s: error: %s\n",
                              static_cast<int>(program.size()), program.data(), what);
  if (n > 0) (void)!::write(2, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
  textio::end_run(textio::exit_status::error_stop);
}

}  // namespace

void start(std::string_view program, std::string_view help, int argc, char** argv) {
#if defined(__GLIBC__)
  // Every thread allocates from the one heap: a thread's own arena would
  // reserve 64 MB of address space, which a limit on it may not leave, and
  // the few threads that allocate at all do so rarely.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc != 2) return;
  const std::string_view option(argv[1]);
  if (option != "--help" && option != "--version") return;
  const std::string text =
      option == "--help" ? std::string(help) : std::string(program) + " " + tolvane::version + "\n";
  (void)!::write(1, text.data(), text.size());
  textio::end_run(textio::exit_status::normal);
}

void guarded(std::string_view program, void (*body)(int, char**), int argc, char** argv) {
  try {
    body(argc, argv);
  } catch (const krige::no_memory& e) {
    stop(program, e.what());  // says which scratch and how much
  } catch (const std::bad_alloc&) {
    stop(program, "not enough memory");
  } catch (const std::exception& e) {
    stop(program, e.what());
  }
  // The body ends the process through the run end.
  textio::end_run(textio::exit_status::normal);
}

}  // namespace run
