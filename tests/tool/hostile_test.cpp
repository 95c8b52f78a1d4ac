// Hostile inputs and surroundings, each as a real process: huge lines and
// files, odd bytes, extreme numbers, FIFOs, full disks, size limits, refused
// writes, closed standard streams and a terminating signal. Every case holds
// the same invariants: the exit status and standard error that the rules
// give, inputs byte for byte and modification time as they were, and an
// output that is the complete result or a byte prefix of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace {

using support::slurp;
using support::spit;

// How the process around the run is set up.
enum class around {
  plain,
  address_space,   // at most 512 MiB of address space
  file_size,       // no file may grow beyond `limit` bytes
  no_dac,          // root without the capabilities that override permissions
  closed_streams,  // standard input, output and error closed
  sigterm,         // SIGTERM after `limit` milliseconds
};

struct outcome {
  std::string out, err;
  int status = -1;  // exit status, or 128 + the signal that ended the process
};

outcome run(const std::vector<std::string>& args, around how = around::plain, long limit = 0) {
  const char* bin = std::getenv("TOLVANE_BIN");
  EXPECT_NE(bin, nullptr);
  std::string out_t = support::temp_pattern("tolvane-hostile-out");
  std::string err_t = support::temp_pattern("tolvane-hostile-err");
  const int out_fd = ::mkstemp(out_t.data());
  const int err_fd = ::mkstemp(err_t.data());
  support::clear_fp_flags();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    std::vector<const char*> argv;
    if (how == around::no_dac)
      for (const char* a : {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                            "--bounding-set=-dac_override,-dac_read_search", "--"})
        argv.push_back(a);
    argv.push_back(bin);
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    if (how == around::address_space) {
      const struct rlimit as = {512L << 20, 512L << 20};
      ::setrlimit(RLIMIT_AS, &as);
    }
    if (how == around::file_size) {
      // The console goes where no size limit applies.
      const int sink = ::open("/dev/null", O_WRONLY);
      ::dup2(sink, 1);
      const struct rlimit fs = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      ::setrlimit(RLIMIT_FSIZE, &fs);
    }
    if (how == around::closed_streams) {
      ::close(0);
      ::close(1);
      ::close(2);
    }
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  if (how == around::sigterm) {
    std::this_thread::sleep_for(std::chrono::milliseconds(limit));
    ::kill(pid, SIGTERM);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ::close(out_fd);
  ::close(err_fd);
  outcome r{slurp(out_t), slurp(err_t),
            WIFEXITED(ws)     ? WEXITSTATUS(ws)
            : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws)
                              : -1};
  ::unlink(out_t.c_str());
  ::unlink(err_t.c_str());
  return r;
}

// What an input file is before the run: its bytes (or, for a file too large
// to hold, its size) and its modification time.
struct snapshot {
  std::string bytes;
  off_t size = -1;
  struct timespec mtime {};
};

snapshot take(const std::string& path) {
  struct stat st {};
  snapshot s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  if (S_ISREG(st.st_mode) && st.st_size < (64L << 20)) s.bytes = slurp(path);
  return s;
}

void expect_unchanged(const std::string& path, const snapshot& before) {
  const snapshot now = take(path);
  EXPECT_EQ(now.size, before.size) << path;
  EXPECT_EQ(now.bytes, before.bytes) << path;
  EXPECT_EQ(now.mtime.tv_sec, before.mtime.tv_sec) << path;
  EXPECT_EQ(now.mtime.tv_nsec, before.mtime.tv_nsec) << path;
}

const std::string square =
    "x y rsp trs\n"
    "590590.0, 1563170.0, 1.5, 07N12W01\n"
    "601150.0, 1563170.0, 2.5, 07N12W02\n"
    "601150.0, 1573730.0, 3.5, 07N12W03\n"
    "590590.0, 1573730.0, 4.5, 07N12W04\n";

const std::string three_targets = "h\n596000 1568000 0 A\n1 1 2 B\n597000 1569000 0 C\n";

// A file of `size` bytes that reads as NUL bytes (a sparse file, so that it
// costs no disk space), with `head` at its start and `tail` at its end.
void sparse(const std::string& path, const std::string& head, off_t size, const std::string& tail) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

std::string many_records(const std::string& header, const std::string& line, int n) {
  std::string s = header;
  s.reserve(header.size() + line.size() * n);
  for (int k = 0; k < n; ++k) s += line;
  return s;
}

// The header line and 750 stations on a jittered one-mile grid.
std::string section_grid() {
  std::string s = "x y rsp trs\n";
  char line[96];
  for (int i = 0; i < 750; ++i) {
    std::snprintf(line, sizeof line, "%.1f, %.1f, %.3f, S%03d\n",
                  595870.0 + (i % 25 - 12) * 5280.0 + (i * 37 % 500 - 250),
                  1568450.0 + (i / 25 - 15) * 5280.0 + (i * 91 % 500 - 250), 50.0 + i % 17, i);
    s += line;
  }
  return s;
}

class Hostile : public support::temp_dir_test {
 protected:
  // The complete result of the files: the output of a plain run.
  std::string complete(const std::string& stations, const std::string& targets) {
    const std::string out = path("complete.csv");
    run({stations, targets, out});
    return slurp(out);
  }

  // Runs and checks the invariants: status, standard error (with {stn},
  // {tgt} and {out} standing for the three arguments), inputs unchanged, and
  // the output the complete result (prefix false) or a byte prefix of it.
  // A case whose inputs take long to read may give the complete result itself.
  outcome check(const std::vector<std::string>& args, around how, long limit, int status,
                std::string err, bool prefix = false, const std::string* result = nullptr) {
    const snapshot stn = take(args[0]), tgt = take(args[1]);
    const std::string want = result != nullptr ? *result : complete(args[0], args[1]);
    const outcome got = run(args, how, limit);
    for (const auto& [name, arg] :
         {std::pair{"{stn}", args[0]}, std::pair{"{tgt}", args[1]}, std::pair{"{out}", args[2]}})
      for (std::size_t at; (at = err.find(name)) != std::string::npos;)
        err.replace(at, std::strlen(name), arg);
    EXPECT_EQ(got.status, status);
    if (err != "*") {
      EXPECT_EQ(got.err, err);
    }
    expect_unchanged(args[0], stn);
    expect_unchanged(args[1], tgt);
    struct stat st {};
    if (::stat(args[2].c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      const std::string out = slurp(args[2]);
      if (prefix)
        EXPECT_EQ(want.substr(0, out.size()), out) << "not a prefix of the complete result";
      else
        EXPECT_EQ(out, want);
    }
    return got;
  }

  std::vector<std::string> files(const std::string& stations, const std::string& targets) {
    spit(path("stn.txt"), stations);
    spit(path("tgt.txt"), targets);
    return {path("stn.txt"), path("tgt.txt"), path("out.csv")};
  }
};

// Input files that no user means, read as the rules say.
TEST_F(Hostile, OddBytesAndExtremeValues) {
  struct row {
    const char* what;
    std::string stations, targets;
    int status;
    std::string err;
  };
  const std::string no_final_lf = three_targets.substr(0, three_targets.size() - 1);
  const std::string grid = section_grid();
  const row rows[] = {
      {"NUL bytes in a label", square, "h\n596000 1568000 0 A" + std::string(1, '\0') + "B\n", 0,
       ""},
      {"a NUL byte ends no number", square,
       "h\n596000 1568000 0 A\n1" + std::string(1, '\0') + " 1 0 B\n", 3,
       "tolvane: warning: {tgt}: record 2 (line 3) cannot be read: Bad real number in item 1 of "
       "list input\n"},
      {"bytes 0x80 and above in labels", square, "h\n596000 1568000 0 \xc3\x85\xff\x80\n", 0, ""},
      {"no final line end in either file", square.substr(0, square.size() - 1), no_final_lf, 0, ""},
      {"mixed line ends", square, "h\r\n596000 1568000 0 A\r\n1 1 2 B\n597000 1569000 0 C\r\n", 0,
       ""},
      {"a response beyond the largest double", square + "596000, 1568000, 1e400, INF\n",
       three_targets, 0,
       "Note: The following floating-point exceptions are signalling: IEEE_OVERFLOW_FLAG\n"},
      {"1.7976931348623159e308 rounds to infinity", square,
       "h\n1.7976931348623159e308 1568000 0 A\n", 3,
       "tolvane: warning: {tgt}: record 1 (line 2) lies inf ft from the nearest station, farther "
       "than the stations lie from each other (at most 1.49e+04 ft): mixed units or coordinate "
       "systems, or a far extrapolation; its estimate is not reliable\n"
       "Note: The following floating-point exceptions are signalling: IEEE_INVALID_FLAG "
       "IEEE_OVERFLOW_FLAG\n"},
      {"the smallest subnormal", square + "596000, 1568000, 4.9e-324, SUB\n", three_targets, 0,
       "Note: The following floating-point exceptions are signalling: IEEE_UNDERFLOW_FLAG "
       "IEEE_DENORMAL\n"},
      {"a point alone", square, "h\n596000 1568000 0 A\n. 1 0 B\n", 3,
       "tolvane: warning: {tgt}: record 2 (line 3) cannot be read: Error during floating point "
       "read\n"},
      {"istn 2147483648", square, "h\n596000 1568000 0 A\n1 1 2147483648 B\n", 3,
       "tolvane: warning: {tgt}: record 2 (line 3) cannot be read: Integer overflow while reading "
       "item 3\n"},
      {"istn -2147483648", square, "h\n596000 1568000 0 A\n1 1 -2147483648 B\n", 3,
       "tolvane: warning: {tgt}: record 2 (line 3) names station -2147483648, outside 0 ... 4\n"},
      {"repeat count 0", square, "h\n596000 1568000 0 A\n0*1 1 0 B\n", 3,
       "tolvane: warning: {tgt}: record 2 (line 3) cannot be read: Zero repeat count in item 1 of "
       "list input\n"},
      {"repeat count 200000000", square, "h\n596000 1568000 0 A\n200000000*0 B\n", 3,
       "tolvane: warning: {tgt}: record 2 (line 3) cannot be read: Read type REAL where INTEGER "
       "was expected for item 3\n"},
      {"repeat count 200000001", square, "h\n596000 1568000 0 A\n200000001*1 B\n", 3,
       "tolvane: warning: {tgt}: record 2 (line 3) cannot be read: Repeat count overflow in item "
       "1 of list input\n"},
      {"an unclosed quote", square, "h\n596000 1568000 0 A\n1 1 0 'B\n2 2 0 C\n", 3,
       "tolvane: warning: {tgt}: record 2 (line 3) is cut off by the end of the file\n"},
      {"a million commas", "x y rsp trs\n" + std::string(1000000, ',') + "\n" + square.substr(12),
       three_targets, 3,
       "tolvane: warning: {stn}: the record at line 2 holds no value, only separators (an empty "
       "spreadsheet row?); it was skipped\n"},
      {"a million slashes", square, "h\n596000 1568000 0 A\n" + std::string(1000000, '/') + "\n", 3,
       "tolvane: warning: {tgt}: the record at line 3 holds no value, only separators (an empty "
       "spreadsheet row?); it was skipped\n"},
      {"a million station records", grid + many_records("", "590590.0 1563170.0 1 S\n", 1000000),
       three_targets, 3,
       "tolvane: warning: {stn}: more than 750 station records; reading stopped after record 750 "
       "(line 751)\n"},
      {"a million target records", square, many_records("h\n", "596000 1568000 0 A\n", 1000000), 3,
       "tolvane: warning: {tgt}: more than 5000 target records; reading stopped after record 5000 "
       "(line 5001)\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    check(files(r.stations, r.targets), around::plain, 0, r.status, r.err);
  }
}

// A header line or a label of 1 GiB is read through a bounded buffer: the run
// fits in 512 MiB of address space. A GiB takes the reader some 20 s, so the
// header lines run with the long tests only.
TEST_F(Hostile, HugeLinesInBoundedMemory) {
#if defined(TOLVANE_ASAN)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  const off_t gib = 1L << 30;
  const std::string stations = path("stn.txt"), targets = path("tgt.txt");
  // Each case with the files that give the same result in a few bytes.
  struct row {
    const char* what;
    std::function<void()> make;
    std::string small_stations, small_targets;
  };
  const std::string one_target = "h\n596000 1568000 0 A\n";
  const row rows[] = {
      {"1 GiB station header line",
       [&] {
         sparse(stations, "head", gib, "\n" + square.substr(12));
         spit(targets, three_targets);
       },
       square, three_targets},
      {"1 GiB target header line",
       [&] {
         spit(stations, square);
         sparse(targets, "head", gib, "\n" + one_target.substr(2));
       },
       square, one_target},
      // The label keeps its first 8 characters: L and seven NUL bytes.
      {"1 GiB label",
       [&] {
         sparse(stations, square + "596000, 1568000, 7, L", gib, "\n");
         spit(targets, three_targets);
       },
       square + "596000, 1568000, 7, L" + std::string(7, '\0') + "\n", three_targets},
  };
#if defined(TOLVANE_LONG_TESTS)
  const std::size_t from = 0;
#else
  const std::size_t from = std::size(rows) - 1;
#endif
  for (std::size_t k = from; k < std::size(rows); ++k) {
    const row& r = rows[k];
    SCOPED_TRACE(r.what);
    spit(path("small-stn.txt"), r.small_stations);
    spit(path("small-tgt.txt"), r.small_targets);
    const std::string want = complete(path("small-stn.txt"), path("small-tgt.txt"));
    r.make();
    check({stations, targets, path("out.csv")}, around::address_space, 0, 0, "", false, &want);
  }
}

// A FIFO as any of the three files: read or written as a regular file would be.
TEST_F(Hostile, AFifoAsEachArgument) {
  const std::string want_out = [&] {
    auto args = files(square, three_targets);
    run(args);
    return slurp(args[2]);
  }();
  for (int arg = 0; arg < 3; ++arg) {
    SCOPED_TRACE("argument " + std::to_string(arg + 1));
    auto args = files(square, three_targets);
    const std::string fifo = path("fifo" + std::to_string(arg));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string content = arg == 0 ? square : arg == 1 ? three_targets : "";
    args[arg] = fifo;
    std::string got_out;
    // The other end: a writer of the input, or a reader of the output.
    std::thread peer([&] {
      if (arg < 2) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        (void)!::write(fd, content.data(), content.size());
        ::close(fd);
      } else {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got_out.append(buf, n);
        ::close(fd);
      }
    });
    const outcome got = run(args);
    peer.join();
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(arg < 2 ? slurp(args[2]) : got_out, want_out);
  }
}

// Output that the system refuses: the run ends with the report of the write
// that failed, and the file holds a prefix of the complete result.
TEST_F(Hostile, RefusedOutput) {
  std::string targets = "h\n";
  for (int k = 0; k < 10; ++k) targets += "596000 1568000 0 A\n";
  auto args = files(square, targets);
  const std::string efbig = std::strerror(EFBIG);
  const std::string report_close =
      "At line 123 of file tolvane (unit = 13, file = '{out}')\nRun-time I/O error: " + efbig +
      "\n";
  // The header line and each row take 80 bytes with their CR LF.
  check(args, around::file_size, 80 * 3, 2, report_close, true);
  EXPECT_EQ(slurp(args[2]).size(), 240u);
  check(args, around::file_size, 80 * 3 + 37, 2, report_close, true);
  EXPECT_EQ(slurp(args[2]).size(), 277u);

  check({args[0], args[1], "/dev/full"}, around::plain, 0, 2,
        "At line 104 of file tolvane (unit = 13, file = '/dev/full')\nRun-time I/O error: " +
            std::string(std::strerror(ENOSPC)) + "\n");

  // An existing output that may only be read, for a root without the
  // capabilities that override permissions: it is left as it was.
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  spit(args[2], "old contents\n");
  ASSERT_EQ(::chmod(args[2].c_str(), 0444), 0);
  const snapshot old = take(args[2]);
  const outcome got = run(args, around::no_dac);
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, "At line 104 of file tolvane (unit = 13, file = '" + args[2] +
                         "')\nRun-time I/O error: Cannot write to file opened for READ\n");
  expect_unchanged(args[2], old);
}

// With standard input, output and error closed the files still land where
// they belong: no warning or console line reaches an input or the output.
TEST_F(Hostile, ClosedStandardStreams) {
  auto args = files(square, "h\n596000 1568000 0 A\n,1 0 B\n1 1 9 C\n");
  check(args, around::closed_streams, 0, 3, "");
}

// SIGTERM part way through a large run leaves a byte prefix of the result.
TEST_F(Hostile, TerminatedMidRun) {
  const std::string stations = section_grid();
  std::string targets = "h\n";
  char line[96];
  for (int k = 0; k < 5000; ++k) {
    std::snprintf(line, sizeof line, "%.1f %.1f 0 T%05d\n", 540000.0 + (k * 7919 % 110000),
                  1490000.0 + (k * 104729 % 150000), k);
    targets += line;
  }
  auto args = files(stations, targets);
  for (long ms : {5L, 40L, 150L}) {
    SCOPED_TRACE(std::to_string(ms) + " ms");
    const snapshot stn = take(args[0]), tgt = take(args[1]);
    const std::string want = complete(args[0], args[1]);
    const outcome got = run(args, around::sigterm, ms);
    EXPECT_TRUE(got.status == 128 + SIGTERM || got.status == 0) << got.status;
    const std::string out = slurp(args[2]);
    EXPECT_EQ(want.substr(0, out.size()), out);
    expect_unchanged(args[0], stn);
    expect_unchanged(args[1], tgt);
  }
}

}  // namespace
