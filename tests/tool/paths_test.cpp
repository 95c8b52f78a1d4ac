// The whole program on every kernel path and thread count against the
// reference loops on one thread: the kriged response file, the console lines,
// standard error with its floating-point note, and the exit status, byte for
// byte, for clean runs and for runs that stop or fail part way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using support::slurp;
using support::spit;

struct outcome {
  std::string out, err, file;
  int status = -1;
};

// Runs tolvane-with on one path and thread count; fsize > 0 limits the size
// of the files the run may write. TOLVANE_OTHER_WITH names the same program
// from a build by another compiler, when there is one to compare with.
outcome run_with(const std::string& path, int threads, const std::vector<std::string>& files,
                 long fsize = 0, const char* env = "TOLVANE_WITH") {
  const char* bin = std::getenv(env);
  EXPECT_NE(bin, nullptr);
  const fs::path dir = fs::path(files[2]).parent_path();
  const std::string out_name = (dir / "stdout").string();
  const std::string err_name = (dir / "stderr").string();
  fs::remove(files[2]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (fsize > 0) {
      const struct rlimit lim = {static_cast<rlim_t>(fsize), static_cast<rlim_t>(fsize)};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    const std::string t = std::to_string(threads);
    std::vector<const char*> argv = {bin, path.c_str(), t.c_str()};
    for (const std::string& f : files) argv.push_back(f.c_str());
    argv.push_back(nullptr);
    ::execv(bin, const_cast<char**>(argv.data()));
    ::_exit(127);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return {slurp(out_name), slurp(err_name), slurp(files[2]), WIFEXITED(ws) ? WEXITSTATUS(ws) : -1};
}

// A PLSS-like station set: section centroids on a jittered one-mile grid
// around the drift origin, with a smooth response.
std::string station_file(int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> jitter(-250.0, 250.0);
  std::string s = "x_ft, y_ft, response_afy, TRS\n";
  char line[128];
  for (int i = 0; i < n; ++i) {
    const double x = 595870.0 + (i % 25 - 12) * 5280.0 + jitter(gen);
    const double y = 1568450.0 + (i / 25 - 15) * 5280.0 + jitter(gen);
    const double r = 80.0 + 0.002 * (x - 595870.0) - 0.001 * (y - 1568450.0) + jitter(gen) / 50;
    std::snprintf(line, sizeof line, "%.1f, %.1f, %.4f, %02dN%02dW%02d\n", x, y, r, i / 25, i % 25,
                  i % 36 + 1);
    s += line;
  }
  return s;
}

// Target records over the stations' area (the rows of sections that nstn
// stations fill); every 97th copies a station.
std::string target_file(int m, int nstn, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> d(-0.5, 0.5);
  std::string s = "x_ft y_ft istn label\n";
  char line[128];
  const int rows = (nstn + 24) / 25;
  for (int k = 1; k <= m; ++k) {
    const double x = 595870.0 + d(gen) * 25 * 5280.0;
    const double y = 1568450.0 + ((rows - 1) / 2.0 - 15 + d(gen) * rows) * 5280.0;
    std::snprintf(line, sizeof line, "%.1f %.1f %d T%07d\n", x, y, k % 97 == 0 ? k % nstn + 1 : 0,
                  k);
    s += line;
  }
  return s;
}

// Replaces line `at` (1 = the header) of a file's text.
std::string with_line(const std::string& text, int at, const std::string& line) {
  std::size_t b = 0;
  for (int l = 1; l < at; ++l) b = text.find('\n', b) + 1;
  const std::size_t e = text.find('\n', b);
  return text.substr(0, b) + line + text.substr(e);
}

std::vector<std::string> fast_paths() {
  std::vector<std::string> out;
  for (const char* p : {"portable", "avx2", "avx512"}) {
    // A path the CPU lacks is refused with status 65.
    const char* bin = std::getenv("TOLVANE_WITH");
    const std::string cmd =
        std::string(bin) + " " + p + " 1 >/dev/null 2>&1 </dev/null";  // no file arguments
    const int rc = std::system(cmd.c_str());
    if (WIFEXITED(rc) && WEXITSTATUS(rc) != 65) out.push_back(p);
  }
  return out;
}

class Paths : public support::temp_dir_test {
 protected:
  // Runs the case on the reference path, then on every fast path and thread
  // count, and expects the same bytes everywhere.
  // Returns the reference outcome.
  outcome expect_same_everywhere(const std::string& stations, const std::string& targets,
                                 int want_status, long fsize = 0) {
    spit(path("stn.txt"), stations);
    spit(path("tgt.txt"), targets);
    const std::vector<std::string> files = {path("stn.txt"), path("tgt.txt"), path("out.csv")};
    support::clear_fp_flags();
    const outcome want = run_with("reference", 1, files, fsize);
    EXPECT_EQ(want.status, want_status) << want.err;
    for (const std::string& p : fast_paths()) {
      for (int t : {1, 2, 3, 4, 0}) {
        SCOPED_TRACE(p + " threads " + std::to_string(t));
        const outcome got = run_with(p, t, files, fsize);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.err, want.err);
        EXPECT_TRUE(got.file == want.file) << "kriged response files differ";
      }
    }
    if (std::getenv("TOLVANE_OTHER_WITH") != nullptr) {
      for (const std::string& p : {std::string("reference"), fast_paths().back()}) {
        SCOPED_TRACE("the other compiler's build, " + p);
        const outcome got = run_with(p, 0, files, fsize, "TOLVANE_OTHER_WITH");
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.err, want.err);
        EXPECT_TRUE(got.file == want.file) << "kriged response files differ";
      }
    }
    return want;
  }
};

TEST_F(Paths, BundledExample) {
  const std::string src = std::getenv("TOLVANE_SRC");
  expect_same_everywhere(slurp(src + "/examples/stations.txt"),
                         slurp(src + "/examples/targets.txt"), 0);
}

TEST_F(Paths, LargestStationSetWithBlocksOfTargets) {
  // 2500 records: two full blocks of records and a partial one.
  expect_same_everywhere(station_file(750, 1), target_file(2500, 750, 2), 0);
}

TEST_F(Paths, RunsThatStopPartWay) {
  const std::string stations = station_file(120, 3);
  const std::string targets = target_file(3000, 120, 4);
  // Each stop keeps the rows before it, and its warning or note comes after them.
  struct stop {
    const char* what;
    std::string targets;
    int status;
    long rows;
    std::string err;
  };
  const std::string tgt = ": warning: " + path("tgt.txt") + ": ";
  const std::vector<stop> stops = {
      {"unreadable record inside the second block", with_line(targets, 1500, "1.0 2.0 x? T"), 3,
       1498,
       "tolvane" + tgt +
           "record 1499 (line 1500) cannot be read: Bad integer for item 3 in list input\n"},
      {"istn outside the stations at the first record of the second block",
       with_line(targets, 1026, "600000.0 1560000.0 121 OUTSIDE"), 3, 1024,
       "tolvane" + tgt + "record 1025 (line 1026) names station 121, outside 0 ... 120\n"},
      {"istn outside the stations at the last record of the first block",
       with_line(targets, 1025, "600000.0 1560000.0 -1 OUTSIDE"), 3, 1023,
       "tolvane" + tgt + "record 1024 (line 1025) names station -1, outside 0 ... 120\n"},
      {"file cut off inside a record", targets.substr(0, targets.size() - 12), 3, 2999,
       "tolvane" + tgt + "record 3000 (line 3001) is cut off by the end of the file\n"},
      {"more records than the limit", target_file(5003, 120, 5), 3, 5000,
       "tolvane" + tgt +
           "more than 5000 target records; reading stopped after record 5000 (line 5001)\n"},
      {"exactly the limit", target_file(5000, 120, 6), 0, 5000, ""},
      {"huge coordinates overflow into the note and are written as asterisks",
       with_line(targets, 700, "1.0e200 -1.0e200 0 HUGE"), 3, 3000,
       "tolvane" + tgt +
           "record 699 (line 700) lies 1.41e+200 ft from the nearest station, farther than the "
           "stations lie from each other (at most 1.28e+05 ft): mixed units or coordinate "
           "systems, or a far extrapolation; its estimate is not reliable\n"
           "tolvane: warning: " +
           path("out.csv") +
           ": record 699: the x coordinate 1e+200 does not fit its field; written as "
           "asterisks\n"
           "tolvane: warning: " +
           path("out.csv") +
           ": record 699: the y coordinate -1e+200 does not fit its field; written as "
           "asterisks\n"
           "Note: The following floating-point exceptions are signalling: IEEE_INVALID_FLAG "
           "IEEE_OVERFLOW_FLAG\n"},
  };
  for (const stop& s : stops) {
    SCOPED_TRACE(s.what);
    const outcome want = expect_same_everywhere(stations, s.targets, s.status);
    EXPECT_EQ(std::count(want.file.begin(), want.file.end(), '\n'), s.rows + 1);
    EXPECT_EQ(want.err, s.err);
  }
}

TEST_F(Paths, WriteFailuresKeepTheirRowAndPosition) {
  // The file may not grow past a row boundary, or stops in the middle of a
  // row: the report names the same statement, after the same rows.
  const std::string stations = station_file(60, 7);
  const std::string targets = target_file(1500, 60, 8);
  // Rows are handed on in buffers of 64 KiB: a limit inside the first buffer
  // is met at the row that fills it, one inside the last buffer at the close.
  const struct {
    long fsize;
    int line;
  } limits[] = {{79L * 700, 115}, {79L * 1100 + 33, 123}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.fsize);
    const outcome want = expect_same_everywhere(stations, targets, 2, l.fsize);
    EXPECT_EQ(want.file.size(), static_cast<std::size_t>(l.fsize));
    EXPECT_EQ(want.err, "At line " + std::to_string(l.line) +
                            " of file tolvane (unit = 13, file = '" + path("out.csv") +
                            "')\nRun-time I/O error: File too large\n");
  }
}

TEST_F(Paths, AWriteFailureWhileTheNextBlockIsEstimated) {
  // The first block's rows fail while the second block's estimates are at
  // work on every thread: the run ends as it would block by block, and
  // nothing those threads still touch is taken from under them.
  const outcome want =
      expect_same_everywhere(station_file(750, 9), target_file(2500, 750, 10), 2, 79L * 700);
  EXPECT_EQ(want.err, "At line 115 of file tolvane (unit = 13, file = '" + path("out.csv") +
                          "')\nRun-time I/O error: File too large\n");
}

TEST_F(Paths, RepeatedPointsStopAlike) {
  // The fast matrix meets the station far away before the repeated pair; the
  // stop, and its note, are those of the pairs the reference met.
  const std::string stations =
      "h\n1000 2000 5 A\n3000 4000 6 B\n1000 2000 7 C\n1e200 1e200 8 FAR\n";
  const outcome want = expect_same_everywhere(stations, "h\n1 1 0 X\n", 1);
  EXPECT_NE(want.out.find(" KRIGMAT: Repeated point: I=    3  J=    1\r\n"), std::string::npos);
  EXPECT_EQ(want.err.find("Note:"), std::string::npos) << want.err;
}

TEST_F(Paths, NanAndInfiniteResponses) {
  std::string stations = station_file(40, 9);
  stations = with_line(stations, 5, "590000.0, 1560000.0, NaN, NAN");
  stations = with_line(stations, 9, "600000.0, 1570000.0, -Infinity, INF");
  expect_same_everywhere(stations, target_file(200, 40, 10), 0);
}

}  // namespace
