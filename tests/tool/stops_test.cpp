// The stops of the passes when the system fails a call: a read past the
// limit of a pass says that the record cannot be read, and why; a row that
// cannot be written ends the run before the warnings that the pass holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/support.hpp"
#include "textio/internal/sys.hpp"
#include "tolvane/run/run.hpp"

namespace {

using support::slurp;
using support::spit;

// The file whose reads fail: it gives its first `good` bytes, then EIO; or
// whose writes fail with ENOSPC from the write numbered `good` on.
std::string failing_name;
std::size_t good = 0;
int failing_fd = -1;
std::size_t given = 0;
textio::sys::calls real;  // the calls that the failing ones wrap

int open_noting(const char* path, int flags, mode_t mode) {
  const int fd = real.open(path, flags, mode);
  if (fd >= 0 && failing_name == path) failing_fd = fd;
  return fd;
}

ssize_t read_failing(int fd, void* buf, size_t n) {
  if (fd != failing_fd) return real.read(fd, buf, n);
  if (given >= good) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = real.read(fd, buf, std::min(n, good - given));
  if (got > 0) given += static_cast<std::size_t>(got);
  return got;
}

ssize_t write_failing(int fd, const void* buf, size_t n) {
  if (fd == failing_fd && ++given >= good) {
    errno = ENOSPC;
    return -1;
  }
  return real.write(fd, buf, n);
}

struct outcome {
  std::string err;
  int status = -1;
};

// The run in a child process whose reads of `name` fail after `bytes` bytes,
// or whose writes to it fail from write number `bytes` on.
outcome run_failing(std::vector<std::string> args, const std::string& name, std::size_t bytes,
                    bool writes = false) {
  const std::string err_file = args[0] + ".err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    support::clear_fp_flags();
    failing_name = name;
    good = bytes;
    real = textio::sys::table();
    textio::sys::table().open = open_noting;
    if (writes)
      textio::sys::table().write = write_failing;
    else
      textio::sys::table().read = read_failing;
    std::vector<char*> argv{const_cast<char*>("tolvane")};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    run::tolvane(static_cast<int>(args.size()) + 1, argv.data());
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return {slurp(err_file), WIFEXITED(ws) ? WEXITSTATUS(ws) : -1};
}

class Limit : public support::temp_dir_test {};

TEST_F(Limit, AReadErrorPastTheLimitSaysTheRecordCannotBeRead) {
  std::string stations = "h\n";
  for (int k = 0; k < 750; ++k)
    stations += std::to_string(590000 + 100 * (k % 30)) + " " +
                std::to_string(1560000 + 100 * (k / 30)) + " 1.5 S\n";
  std::string targets = "h\n";
  for (int k = 0; k < 5000; ++k) targets += "590050 1560050 0 T\n";
  const std::string more = "590000 1560000 1.5 S\n";
  spit(path("stn.txt"), stations + more);
  spit(path("tgt.txt"), targets + more);
  const std::vector<std::string> args = {path("stn.txt"), path("tgt.txt"), path("out.csv")};
  const std::string io = std::strerror(EIO);
  const std::string more_stations = "tolvane: warning: " + args[0] +
                                    ": more than 750 station records; reading stopped after "
                                    "record 750 (line 751)\n";
  const std::string more_targets = "tolvane: warning: " + args[1] +
                                   ": more than 5000 target records; reading stopped after "
                                   "record 5000 (line 5001)\n";
  struct row {
    const char* what;
    std::string name;
    std::size_t bytes;
    std::string err;
  };
  const row rows[] = {
      {"station file", args[0], stations.size(),
       "tolvane: warning: " + args[0] + ": record 751 (line 752) cannot be read: " + io + "\n" +
           more_targets},
      {"target file", args[1], targets.size(),
       more_stations + "tolvane: warning: " + args[1] +
           ": record 5001 (line 5002) cannot be read: " + io + "\n"},
      {"both read whole", path("none"), 0, more_stations + more_targets},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const outcome got = run_failing(args, r.name, r.bytes);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.status, 3);
    const std::string out = slurp(args[2]);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5001);
  }
}

// A device takes each statement as it comes, so the third row's write fails
// in the pass: its report ends the run, and neither the held-back stop of the
// block nor the notes of the pass come out.
TEST_F(Limit, ARowThatCannotBeWrittenEndsTheRunBeforeTheWarnings) {
  spit(path("stn.txt"),
       "h\n590590 1563170 1 A\n601150 1563170 2 B\n601150 1573730 3 C\n"
       "590590 1573730 4 D\n");
  spit(path("tgt.txt"),
       "h\n,1568000 0 A\n596000 1568000 0 B\n596000 1568000 0 C\n"
       "596000 1568000 9 D\n");
  // Writes: the header line, rows 1, 2, then row 3 fails.
  const outcome got =
      run_failing({path("stn.txt"), path("tgt.txt"), "/dev/null"}, "/dev/null", 4, true);
  EXPECT_EQ(got.err,
            "At line 115 of file tolvane (unit = 13, file = '/dev/null')\n"
            "Run-time I/O error: " +
                std::string(std::strerror(ENOSPC)) + "\n");
  EXPECT_EQ(got.status, 2);
  // Written whole, the same run warns of both.
  const outcome whole = run_failing({path("stn.txt"), path("tgt.txt"), "/dev/null"}, "none", 0);
  EXPECT_EQ(whole.err, "tolvane: warning: " + path("tgt.txt") +
                           ": record 4 (line 5) names station 9, outside 0 ... 4\n"
                           "tolvane: warning: " +
                           path("tgt.txt") +
                           ": record 1 (line 2) gives no value for x; 0 is used\n"
                           "tolvane: warning: " +
                           path("tgt.txt") +
                           ": record 1 (line 2) lies 5.91e+05 ft from the nearest station, "
                           "farther than the stations lie from each other (at most 1.49e+04 ft): "
                           "mixed units or coordinate systems, or a far extrapolation; its "
                           "estimate is not reliable\n");
  EXPECT_EQ(whole.status, 3);
}

}  // namespace
