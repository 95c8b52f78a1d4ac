// tolvane-report as a real process, beside tolvane on the same files: the
// estimates, the warnings and statuses, the report folder and its files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace {

using namespace std::string_literals;
using support::exists;
using support::slurp;
using support::spit;

using support::result;

// Runs the program named by the environment variable with the arguments;
// with a limit, no file may grow beyond that many bytes; with cpus > 0, on
// the first that many CPUs the test may use (all of them when it has fewer).
result run(const char* var, const std::vector<std::string>& args, long fsize_limit = 0,
           int cpus = 0) {
  const char* bin = std::getenv(var);
  EXPECT_NE(bin, nullptr) << var;
  return support::run_program(bin, args, [fsize_limit, cpus] {
    if (fsize_limit > 0) {
      struct rlimit small = {static_cast<rlim_t>(fsize_limit), static_cast<rlim_t>(fsize_limit)};
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    if (cpus > 0) {
      cpu_set_t set, some;
      CPU_ZERO(&some);
      if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cpus; ++c)
          if (CPU_ISSET(c, &set)) CPU_SET(c, &some), ++taken;
        ::sched_setaffinity(0, sizeof some, &some);
      }
    }
  });
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    v.push_back(l);
  }
  return v;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> v;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) {
    const auto a = f.find_first_not_of(' ');
    v.push_back(a == std::string::npos ? "" : f.substr(a, f.find_last_not_of(' ') + 1 - a));
  }
  return v;
}

std::string src(const std::string& rel) {
  const char* s = std::getenv("TOLVANE_SRC");
  return std::string(s ? s : ".") + "/" + rel;
}

class Report : public support::temp_dir_test {};

// A jittered grid of stations with a trend and a bump, and targets over and
// beyond it, every 37th naming a station.
void write_case(const std::string& st, const std::string& tg, int n, int m) {
  std::string s = "x_ft, y_ft, response_afy, TRS\n", t = "x y istn label\n";
  unsigned seed = 12345;
  auto u = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return ((seed >> 8) & 0xffff) / 65536.0 - 0.5;
  };
  char buf[160];
  for (int i = 0; i < n; ++i) {
    const double x = 595870.0 + (i % 12 - 6) * 5280.0 + 600.0 * u();
    const double y = 1568450.0 + (i / 12 - 5) * 5280.0 + 600.0 * u();
    const double r = 80.0 + 0.002 * (x - 595870.0) +
                     40.0 * std::exp(-((x - 595870.0) * (x - 595870.0)) / 4e8) + 3.0 * u();
    std::snprintf(buf, sizeof buf, "%.1f, %.1f, %.4f, S%07d\n", x, y, r, i + 1);
    s += buf;
  }
  for (int k = 1; k <= m; ++k) {
    std::snprintf(buf, sizeof buf, "%.1f %.1f %d T%07d\n", 595870.0 + 80000.0 * u(),
                  1568450.0 + 70000.0 * u(), k % 37 == 0 ? k % n + 1 : 0, k);
    t += buf;
  }
  spit(st, s);
  spit(tg, t);
}

TEST_F(Report, estimates_are_those_of_tolvane_bit_for_bit) {
  struct input {
    std::string st, tg;
  };
  write_case(path("st.txt"), path("tg.txt"), 130, 1500);
  for (const input& in : {input{src("examples/stations.txt"), src("examples/targets.txt")},
                          input{path("st.txt"), path("tg.txt")}}) {
    const result a = run("TOLVANE_BIN", {in.st, in.tg, path("kriged.csv")});
    const result b = run("TOLVANE_REPORT", {in.st, in.tg, path("rep")});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    const std::vector<std::string> want = lines(slurp(path("kriged.csv")));
    const std::vector<std::string> got = lines(slurp(path("rep/targets.csv")));
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GT(got.size(), 100u);
    EXPECT_EQ(got[0],
              "     rec,        x_ft,        y_ft,     label,  istn,        estimate,       "
              "std_error,  nearest_ft,inside, neg_weights");
    for (std::size_t k = 1; k < got.size(); ++k) {
      const std::vector<std::string> t = fields(want[k]), r = fields(got[k]);
      ASSERT_EQ(r.size(), 10u) << got[k];
      EXPECT_EQ(r[0], t[0]);
      EXPECT_EQ(r[3], t[4]) << "label of record " << k;
      EXPECT_EQ(r[4], t[6]) << "istn of record " << k;
      EXPECT_EQ(r[5], t[3]) << "estimate of record " << k;
      // A copied row has no kriging error; a kriged row lies at some distance.
      if (r[4] != "0") {
        EXPECT_EQ(r[6], "0.00000000");
      } else {
        EXPECT_GT(std::stod(r[6]), 0.0) << got[k];
      }
    }
  }
}

TEST_F(Report, cross_validation_lists_every_station_with_unit_standardized_errors) {
  const result b =
      run("TOLVANE_REPORT", {src("examples/stations.txt"), src("examples/targets.txt"), path("r")});
  ASSERT_EQ(b.status, 0) << b.err;
  const std::vector<std::string> cv = lines(slurp(path("r/crossval.csv")));
  ASSERT_EQ(cv.size(), 61u);
  EXPECT_EQ(fields(cv[0]),
            (std::vector<std::string>{"stn", "x_ft", "y_ft", "TRS", "observed", "loo_estimate",
                                      "error", "std_error", "std_ratio"}));
  double sum2 = 0.0;
  for (std::size_t i = 1; i < cv.size(); ++i) {
    const std::vector<std::string> f = fields(cv[i]);
    ASSERT_EQ(f.size(), 9u);
    EXPECT_EQ(f[0], std::to_string(i));
    EXPECT_NEAR(std::stod(f[4]) - std::stod(f[5]), std::stod(f[6]), 2e-8);
    EXPECT_NEAR(std::stod(f[6]) / std::stod(f[7]), std::stod(f[8]), 1e-4);
    sum2 += std::stod(f[8]) * std::stod(f[8]);
  }
  EXPECT_NEAR(sum2 / 60.0, 1.0, 1e-3);
  // The console summary names what was done and where it went.
  EXPECT_NE(b.out.find("tolvane-report: 60 stations, 200 targets (192 kriged)\n"),
            std::string::npos)
      << b.out;
  EXPECT_NE(b.out.find("cross-validation: RMSE "), std::string::npos);
  EXPECT_NE(b.out.find("conditioning: rcond "), std::string::npos);
  EXPECT_NE(b.out.find("wrote " + path("r") +
                       "/crossval.csv, targets.csv, checks.txt, map.svg, variogram.svg, "
                       "crossval.svg, stderr.svg, index.html\n"),
            std::string::npos);
  EXPECT_EQ(b.err, "");
}

// The map's colour scale is titled with the response's name from the station
// file's header: its third item, as the header names x, y, the response and
// the label.
TEST_F(Report, the_maps_legend_names_the_response_as_the_header_does) {
  const struct {
    const char* header;
    const char* title;
  } rows[] = {
      {"x_ft, y_ft, response_afy, TRS", ">response_afy<"},
      {"\xEF\xBB\xBF\"x\" \"y\" \"head ft\" \"label\"", ">head ft<"},
      {"stations", ">response<"},
  };
  write_case(path("st.txt"), path("tg.txt"), 30, 10);
  const std::string body = slurp(path("st.txt")).substr(slurp(path("st.txt")).find('\n'));
  for (const auto& r : rows) {
    spit(path("st.txt"), r.header + body);
    const result b = run("TOLVANE_REPORT", {path("st.txt"), path("tg.txt"), path("r")});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(slurp(path("r/map.svg")).find(r.title), std::string::npos) << r.header;
    EXPECT_NE(slurp(path("r/stderr.svg")).find(">std_error of " + std::string(r.title + 1)),
              std::string::npos)
        << r.header;
  }
}

// The bundled example raises no alarm; the one beside it with a planted slip
// gives that one finding, as its README quotes it. Run from the source tree,
// so that the file names are those the READMEs show.
TEST_F(Report, the_examples_give_no_false_alarm_and_the_planted_defect_is_found) {
  struct row {
    const char* folder;
    const char* summary;            // the console line of the findings
    std::vector<std::string> want;  // the warning and error lines of checks.txt
  };
  const row rows[] = {
      {"examples", "findings: none", {}},
      {"examples/defect",
       "findings: 1 trs-position",
       {"warning: examples/defect/stations.txt:24: record 23: trs-position: station 23 "
        "(07N12W27) lies 5061 ft from where its section number and its township's other "
        "stations put it"}},
  };
  const std::string top = src("");
  for (const row& r : rows) {
    SCOPED_TRACE(r.folder);
    const std::string dir = r.folder;
    std::filesystem::remove_all(path("rep"));
    const result b =
        support::run_program(std::getenv("TOLVANE_REPORT"),
                             {dir + "/stations.txt", dir + "/targets.txt", path("rep")}, [&top] {
                               if (::chdir(top.c_str()) != 0) ::_exit(126);
                             });
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "");
    EXPECT_NE(b.out.find("\n" + std::string(r.summary) + "\n"), std::string::npos) << b.out;
    std::vector<std::string> got;
    for (const std::string& l : lines(slurp(path("rep/checks.txt"))))
      if (l.rfind("error: ", 0) == 0 || l.rfind("warning: ", 0) == 0) got.push_back(l);
    EXPECT_EQ(got, r.want);
    if (!r.want.empty()) {
      EXPECT_NE(slurp(src(dir + "/README.md")).find(r.want[0]), std::string::npos)
          << "the README does not quote the finding";
    }
  }
}

TEST_F(Report, command_line_help_version_and_usage) {
  const result help = run("TOLVANE_REPORT", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: tolvane-report <grid file> <rsp file> <report folder>\n", 0),
            0u);
  const result version = run("TOLVANE_REPORT", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("tolvane-report ", 0), 0u);
  EXPECT_NE(version.out.find('.'), std::string::npos);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"a", "b"}, {"a", "b", "c", "d"}, {"--help", "x"}}) {
    const result r = run("TOLVANE_REPORT", args);
    EXPECT_EQ(r.out, " Usage: tolvane-report <grid file> <rsp file> <report folder>\r\n");
    EXPECT_EQ(r.err,
              "tolvane-report: error: expected three arguments: the station file, the target "
              "file and the report folder, in that order\n");
    EXPECT_EQ(r.status, 1);
  }
  // A missing input: the error stop of tolvane, and no folder made.
  const result r = run("TOLVANE_REPORT", {path("none.txt"), path("none2.txt"), path("rep")});
  EXPECT_EQ(r.out, " Error opening file " + path("none.txt") + "\r\n");
  EXPECT_EQ(r.err.rfind("tolvane-report: error: cannot open " + path("none.txt") + ": ", 0), 0u)
      << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(path("rep")));
}

TEST_F(Report, warnings_stops_and_statuses_are_tolvanes_under_its_own_name) {
  const std::string targets = "hdr\n595000 1565000 0 T1\n595000 1565000 9 T2\n";
  const std::string four =
      "590590 1563170 1 A\n601150 1563170 2 B\n601150 1573730 3 C\n590590 1573730 4 D\n";
  struct row {
    const char* what;
    std::string stations;
    int status;
    std::string targets;
    bool stop_line = true;  // a stop ends the console with the engine's or the error stop's line
    bool error_finding = false;  // checks.txt holds one error, which the report's status tells
  } rows[] = {
      // Station record 3 cannot be read; target record 2 names a station that is not there.
      {"cut short",
       "x y r trs\n590590 1563170 1 A\n601150 1563170 2 B\nabc 1 1 C\n601150 1573730 3 D\n", 3,
       targets, true, true},
      {"repeated point", "x y r trs\n590590 1563170 1 A\n601150 1563170 2 B\n590590 1563170 3 C\n",
       1, targets},
      {"no station", "x y r trs\n", 1, targets},
      // What a spreadsheet leaves: no header rows, rows of commas, targets in metres.
      {"no header rows", four + "596000 1568000 5 E\n", 3,
       "595000 1565000 0 T1\n595000 1565000 0 T2\n595000 1565000 9 T3\n"},
      {"rows of commas", "x y r trs\n" + four + ",,,\n,,,\n", 3,
       "hdr\n595000 1565000 0 T1\n,,,\n;;;\n595000 1565000 9 T2\n"},
      {"targets in metres", "x y r trs\n" + four, 3,
       "hdr\n181000 478000 0 T1\n595000 1565000 9 T2\n"},
      {"a target file in UTF-16", "x y r trs\n" + four, 1, "\xff\xfeh\0d\0r\0\n\0"s, false},
  };
  for (const row& r : rows) {
    spit(path("st.txt"), r.stations);
    spit(path("tg.txt"), r.targets);
    std::filesystem::remove_all(path("rep"));
    const result a = run("TOLVANE_BIN", {path("st.txt"), path("tg.txt"), path("k.csv")});
    const result b = run("TOLVANE_REPORT", {path("st.txt"), path("tg.txt"), path("rep")});
    EXPECT_EQ(a.status, r.status) << r.what;
    EXPECT_EQ(b.status, r.status) << r.what;
    std::string want = a.err;
    for (std::size_t p = 0; (p = want.find("tolvane: ", p)) != std::string::npos; p += 15)
      want.replace(p, 8, "tolvane-report:");
    // The report's own last word: an error finding (the singular system).
    if (r.error_finding)
      want += "tolvane-report: warning: " + path("rep/checks.txt") +
              ": 1 finding is an error: look at them before the estimates are used\n";
    EXPECT_EQ(b.err, want) << r.what;
    if (r.error_finding) {
      EXPECT_NE(slurp(path("rep/checks.txt")).find("\n1 errors, "), std::string::npos) << r.what;
    }
    if (r.status == 1 && !r.stop_line) {
      EXPECT_NE(a.err.find("not a text file"), std::string::npos) << a.err;
      EXPECT_FALSE(exists(path("rep/targets.csv")));
    } else if (r.status == 1) {
      // The engine's own stop line closes both consoles.
      const std::vector<std::string> la = lines(a.out), lb = lines(b.out);
      ASSERT_FALSE(la.empty() || lb.empty());
      EXPECT_EQ(lb.back(), la.back()) << r.what;
    } else {
      EXPECT_EQ(lines(slurp(path("rep/targets.csv"))).size(), 2u);
    }
  }
}

TEST_F(Report, target_file_warnings_are_tolvanes_under_its_own_name) {
  spit(path("st.txt"),
       "x y r trs\n590590 1563170 1 A\n601150 1563170 2 B\n601150 1573730 3 C\n"
       "590590 1573730 4 D\n596000 1569000 5 E\n");
  const std::string targets[] = {
      "hdr\n595000,1565000,0,T1\n595100,1565000,,T2\n",     // an empty istn cell
      "hdr\n595000 1565000 0 T1\r595100 1565000 0 T2\r\n",  // a lone carriage return
  };
  for (const std::string& tg : targets) {
    spit(path("tg.txt"), tg);
    const result a = run("TOLVANE_BIN", {path("st.txt"), path("tg.txt"), path("k.csv")});
    const result b = run("TOLVANE_REPORT", {path("st.txt"), path("tg.txt"), path("rep")});
    ASSERT_EQ(a.status, 3) << a.err;
    EXPECT_EQ(b.status, 3) << b.err;
    std::string want = a.err;
    for (std::size_t p = 0; (p = want.find("tolvane: ", p)) != std::string::npos; p += 15)
      want.replace(p, 8, "tolvane-report:");
    EXPECT_EQ(b.err.substr(0, want.size()), want) << tg;
  }
}

TEST_F(Report, estimate_text_and_status_are_tolvanes_for_values_that_do_not_fit) {
  struct row {
    const char* what;
    const char* response;  // of station 2
    double scale;          // of every response
    const char* first;     // the estimate of target 1, as tolvane writes it
  } rows[] = {{"a NaN response", "NaN", 1.0, "NaN"},
              {"an infinite response", "Infinity", 1.0, "Infinity"},
              {"responses of a billion", "7", 1e9, "****************"}};
  for (const row& r : rows) {
    std::string st = "x y r trs\n";
    for (int i = 0; i < 12; ++i) {
      const std::string v = i == 1 ? std::string(r.response) : std::to_string((10 + i) * r.scale);
      st += std::to_string(590000 + (i % 4) * 5280) + " " +
            std::to_string(1560000 + (i / 4) * 5280) + " " + v + " S" + std::to_string(i) + "\n";
    }
    spit(path("st.txt"), st);
    spit(path("tg.txt"), "hdr\n595000 1565000 0 T1\n600000 1570000 0 T2\n0 0 3 X\n");
    const result a = run("TOLVANE_BIN", {path("st.txt"), path("tg.txt"), path("k.csv")});
    const result b = run("TOLVANE_REPORT", {path("st.txt"), path("tg.txt"), path("rep")});
    const std::vector<std::string> want = lines(slurp(path("k.csv")));
    const std::vector<std::string> got = lines(slurp(path("rep/targets.csv")));
    ASSERT_EQ(got.size(), 4u) << r.what;
    for (std::size_t k = 1; k < got.size(); ++k)
      EXPECT_EQ(fields(got[k])[5], fields(want[k])[3]) << r.what;
    EXPECT_EQ(fields(got[1])[5], r.first) << r.what;
    if (r.scale > 1.0) {
      EXPECT_EQ(a.status, 3);
      EXPECT_EQ(b.status, 3);
      EXPECT_NE(b.err.find("tolvane-report: warning: " + path("rep/targets.csv") +
                           ": record 1: the estimate "),
                std::string::npos)
          << b.err;
    }
  }
}

TEST_F(Report, std_error_is_left_empty_and_explained_when_the_slope_cannot_be_calibrated) {
  struct row {
    const char* what;
    int n;
    const char* response2;
    const char* why;
  } rows[] = {{"a NaN response", 12, "NaN", "station 2 has the response nan"},
              {"three stations", 3, "11", "with 3 stations, one left out"}};
  for (const row& r : rows) {
    std::string st = "x y r trs\n";
    for (int i = 0; i < r.n; ++i)
      st += std::to_string(590000 + (i % 4) * 5280 + (i == 2 ? 900 : 0)) + " " +
            std::to_string(1560000 + (i / 4) * 5280 + (i == 2 ? 2000 : 0)) + " " +
            (i == 1 ? std::string(r.response2) : std::to_string(10 + i)) + " S" +
            std::to_string(i) + "\n";
    spit(path("st.txt"), st);
    spit(path("tg.txt"), "hdr\n594000 1563100 0 T1\n0 0 1 X\n");
    const result b = run("TOLVANE_REPORT", {path("st.txt"), path("tg.txt"), path("rep")});
    const std::vector<std::string> got = lines(slurp(path("rep/targets.csv")));
    ASSERT_EQ(got.size(), 3u) << r.what << b.err;
    SCOPED_TRACE(r.what);
    EXPECT_EQ(fields(got[1])[6], "") << r.what;            // kriged: unknown
    EXPECT_EQ(fields(got[2])[6], "0.00000000") << r.what;  // copied: none
    const std::string c = slurp(path("rep/checks.txt"));
    EXPECT_NE(c.find(": uncalibrated: "), std::string::npos) << c;
    EXPECT_NE(c.find(r.why), std::string::npos) << c;
    EXPECT_NE(c.find("std_error is left empty"), std::string::npos) << c;
  }
  // A check that cannot run says so.
  EXPECT_NE(slurp(path("rep/checks.txt")).find(": not-checked: outlier: fewer than four"),
            std::string::npos);
}

TEST_F(Report, labels_are_quoted_as_csv_readers_read_them) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  spit(path("st.txt"),
       "x y r trs\n590590 1563170 1 'C,D'\n601150 1563170 2 'say \"hi\"'\n"
       "601150 1573730 3 'A\rB'\n590590 1573730 4 'a b'\n596000 1569000 5 plain\n");
  spit(path("tg.txt"), "hdr\n595000 1565000 0 'T,1'\n0 0 3 X\n596000 1566000 0 'q\"'\n");
  const result b = run("TOLVANE_REPORT", {path("st.txt"), path("tg.txt"), path("rep")});
  ASSERT_NE(b.status, 2) << b.err;
  // Python's csv module prints each row's field count and its label.
  const std::string script =
      "import csv,sys\n"
      "for f,c in (('crossval.csv',3),('targets.csv',3)):\n"
      "  for row in csv.reader(open(sys.argv[1]+'/'+f,newline='')):\n"
      "    print(f, len(row), repr(row[c].strip()))\n";
  spit(path("read.py"), script);
  const result p = support::run_program("/usr/bin/env", {"python3", path("read.py"), path("rep")});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out,
            "crossval.csv 9 'TRS'\n"
            "crossval.csv 9 'C,D'\n"
            "crossval.csv 9 'say \"hi\"'\n"
            "crossval.csv 9 'A\\rB'\n"
            "crossval.csv 9 'a b'\n"
            "crossval.csv 9 'plain'\n"
            "targets.csv 10 'label'\n"
            "targets.csv 10 'T,1'\n"
            "targets.csv 10 'A\\rB'\n"
            "targets.csv 10 'q\"'\n");
}

TEST_F(Report, text_after_the_last_item_is_found_on_its_own_record_whatever_the_input) {
  // A lone carriage return with text after it on target 2; the station file
  // read from a pipe, its record 3 with text after the label.
  std::string st = slurp(src("examples/stations.txt"));
  std::size_t at = 0;
  for (int l = 0; l < 4; ++l) at = st.find('\n', at) + 1;
  st.insert(at - 1, " extra words");
  spit(path("tg.txt"), "hdr\n596000 1568000 0 A\n596100 1568000 0 E\rjunk\n596200 1568000 0 F\n");
  ASSERT_EQ(::mkfifo(path("st.fifo").c_str(), 0600), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path("st.fifo").c_str(), O_WRONLY);
    for (std::size_t done = 0; fd >= 0 && done < st.size();) {
      const ssize_t k = ::write(fd, st.data() + done, st.size() - done);
      if (k <= 0) break;
      done += static_cast<std::size_t>(k);
    }
    ::_exit(0);
  }
  const result b = run("TOLVANE_REPORT", {path("st.fifo"), path("tg.txt"), path("rep")});
  ::waitpid(pid, nullptr, 0);
  const std::string c = slurp(path("rep/checks.txt"));
  EXPECT_NE(c.find("note: " + path("st.fifo") + ":4: record 3: ignored-text: "), std::string::npos)
      << c;
  EXPECT_NE(c.find("note: " + path("tg.txt") + ":3: record 2: ignored-text: "), std::string::npos)
      << c;
  EXPECT_EQ(c.find(path("tg.txt") + ":4: record 3: ignored-text"), std::string::npos) << c;
  for (int rec : {1, 2, 4, 5})
    EXPECT_EQ(c.find("st.fifo:" + std::to_string(rec + 1) + ": record " + std::to_string(rec) +
                     ": ignored-text"),
              std::string::npos)
        << rec;
}

TEST_F(Report, a_far_station_swapped_coordinates_and_the_cause_of_poor_conditioning_are_named) {
  const std::string ex = slurp(src("examples/stations.txt"));
  struct row {
    const char* what;
    std::string stations;
    std::vector<std::string> want, not_want;
  };
  // The example with a station 50 miles east, its label no TRS position.
  const std::string far = ex + "846723.8, 1586947.7, 1052, FAR\n";
  // x and y exchanged.
  std::string swapped;
  for (const std::string& l : lines(ex)) {
    const std::vector<std::string> f = fields(l);
    swapped += f[1] + ", " + f[0] + ", " + f[2] + ", " + f[3] + "\n";
  }
  // 155 stations 107 ft apart, far from the drift origin; and the example
  // with two stations 0.01 ft apart.
  std::string tight = "x y r trs\n";
  for (int i = 0; i < 155; ++i)
    tight += std::to_string(1000 + (i % 12) * 107 + (i * 37) % 41) + " " +
             std::to_string(2000 + (i / 12) * 107 + (i * 53) % 39) + " " +
             std::to_string(50 + i % 9) + " L" + std::to_string(i) + "\n";
  const std::string close = ex + "614306.11, 1581767.7, 39.5, 07N12W03\n";
  const row rows[] = {
      {"far station", far, {"record 61: isolated: station 61 lies 42.1 miles from"}, {}},
      {"swapped",
       swapped,
       {"error: " + path("st.txt") + ": swapped-xy: x and y look swapped"},
       {"trs-position"}},
      {"far from the drift origin",
       tight,
       {"from the drift origin", "with the origin at their centre"},
       {"apart against", "close together"}},
      {"a close pair",
       close,
       {"stations 1 and 61 lie 0.01 ft apart against a median spacing"},
       {"from the drift origin", "close together"}},
  };
  spit(path("tg.txt"), "hdr\n590000 1580000 0 T1\n");
  for (const row& r : rows) {
    spit(path("st.txt"), r.stations);
    const result b = run("TOLVANE_REPORT", {path("st.txt"), path("tg.txt"), path("rep")});
    ASSERT_NE(b.status, 2) << b.err;
    SCOPED_TRACE(r.what);
    const std::string c = slurp(path("rep/checks.txt"));
    for (const std::string& w : r.want)
      EXPECT_NE(c.find(w), std::string::npos) << r.what << "\n" << c;
    for (const std::string& w : r.not_want)
      EXPECT_EQ(c.find(w), std::string::npos) << r.what << "\n" << c;
    // An error finding ends the run with status 3 and says so.
    const bool error = c.find("\nerror: ") != std::string::npos;
    EXPECT_EQ(b.status, error ? 3 : 0) << r.what;
    EXPECT_EQ(b.err.find("checks.txt: ") != std::string::npos, error) << b.err;
  }
}

TEST_F(Report, one_two_three_cpus_or_all_give_the_same_files_and_messages) {
  // Enough targets to share among threads, one of them overflowing: the
  // floating-point note and every file are those of a run on one CPU. The
  // folder's name, which the summary and the page carry, is the only
  // difference allowed.
  std::string st = "x y r trs\n";
  for (int i = 0; i < 60; ++i)
    st += std::to_string(590000 + (i % 8) * 5280) + " " + std::to_string(1560000 + (i / 8) * 5280) +
          " " + std::to_string(10 + i % 7) + " S" + std::to_string(i) + "\n";
  std::string tg = "hdr\n";
  for (int k = 0; k < 1500; ++k)
    tg += std::to_string(589000 + (k * 37) % 40000) + " " +
          std::to_string(1559000 + (k * 53) % 40000) + " 0 T" + std::to_string(k) + "\n";
  tg += "1e200 -1e200 0 FAR\n";
  spit(path("st.txt"), st);
  spit(path("tg.txt"), tg);
  ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);  // one date on every run's pictures
  const result all = run("TOLVANE_REPORT", {path("st.txt"), path("tg.txt"), path("ra")});
  const auto as_all = [](std::string s, const std::string& dir) {
    for (std::size_t p = 0; (p = s.find("/" + dir + "/", p)) != std::string::npos; p += 4)
      s.replace(p + 1, dir.size(), "ra");
    return s;
  };
  for (const int cpus : {1, 2, 3}) {
    const std::string dir = "r" + std::to_string(cpus);
    const result some = run("TOLVANE_REPORT", {path("st.txt"), path("tg.txt"), path(dir)}, 0, cpus);
    EXPECT_NE(some.err.find("Note: The following floating-point exceptions are signalling:"),
              std::string::npos)
        << some.err;
    EXPECT_EQ(all.err, as_all(some.err, dir)) << cpus;
    EXPECT_EQ(all.out, as_all(some.out, dir)) << cpus;
    EXPECT_EQ(all.status, some.status) << cpus;
    for (const char* f : {"crossval.csv", "targets.csv", "checks.txt", "map.svg", "variogram.svg",
                          "crossval.svg", "stderr.svg", "index.html"}) {
      const std::string text = slurp(path(dir + "/" + f));
      EXPECT_TRUE(as_all(text, dir) == slurp(path(std::string("ra/") + f))) << cpus << " " << f;
    }
    // Numbers far too wide for a fixed field come out readable, not as bytes
    // left in a buffer.
    for (const char* f : {"crossval.csv", "targets.csv", "checks.txt"}) {
      const std::string text = slurp(path(dir + "/" + f));
      EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c == '\n' || c == '\r' || (c >= 32 && c < 127);
      })) << f;
    }
  }
  EXPECT_NE(slurp(path("r1/checks.txt")).find("record 1501: far-outside"), std::string::npos);
}

TEST_F(Report, checks_name_the_file_line_and_record_of_each_finding) {
  // No header: the first station line is taken as the header. Station 2 spans
  // two lines, station 3 has text after its label, station 5 a null value,
  // station 6 a no-data marker.
  spit(path("st.txt"),
       "590590.0 1563170.0 10.0 09N02E01\n"
       "601150.0 1563170.0 20.0 09N02E02\n"
       "601150.0 1573730.0\n 30.0 09N02E03\n"
       "590590.0 1573730.0 40.0 09N02E04 extra words\n"
       "596000.0 1569000.0 50.0 09N02E05\n"
       "592000.0 1566000.0 ,, 09N02E06\n"
       "599000.0 1571000.0 -9999 09N02E07\n");
  spit(path("tg.txt"), "x y istn label\n596000 1568000 0 09N02E05\n0 0 2 OTHER\n");
  const result b = run("TOLVANE_REPORT", {path("st.txt"), path("tg.txt"), path("rep")});
  ASSERT_EQ(b.status, 3) << b.err;  // the empty response is warned of, as tolvane does
  const std::string c = slurp(path("rep/checks.txt"));
  const std::string st = path("st.txt"), tg = path("tg.txt");
  for (const std::string& want : {
           "error: " + st + ":8: record 6: no-data: ",
           "warning: " + st + ":7: record 5: null-item: ",
           "warning: " + st + ":1: header-record: ",
           "warning: " + tg + ":3: record 2: label-mismatch: target 2 names station 2 (09N02E03)",
           "warning: " + tg + ":2: record 1: label-names-station: ",
           "note: " + st + ":3: record 2: spans-lines: station 2 is read from lines 3 to 4\n",
           "note: " + st + ":5: record 3: ignored-text: ",
       })
    EXPECT_NE(c.find("\n" + want), std::string::npos) << want << "\nin\n" << c;
  // No other station has ignored text or spans lines.
  EXPECT_EQ(c.find("record 1: ignored-text"), std::string::npos) << c;
  EXPECT_EQ(c.find("record 4: ignored-text"), std::string::npos) << c;
  EXPECT_EQ(c.find("record 5: ignored-text"), std::string::npos) << c;
  // Errors before warnings before notes.
  EXPECT_LT(c.find("\nerror: "), c.find("\nwarning: "));
  EXPECT_LT(c.rfind("\nwarning: "), c.find("\nnote: "));
}

const std::vector<std::string> report_files = {"checks.txt",  "crossval.csv", "crossval.svg",
                                               "index.html",  "map.svg",      "stderr.svg",
                                               "targets.csv", "variogram.svg"};

TEST_F(Report, the_folder_is_made_and_its_files_replaced_all_together_or_not_at_all) {
  const std::string st = src("examples/stations.txt"), tg = src("examples/targets.txt");
  const std::string dir = path("a/b/rep");
  ASSERT_EQ(run("TOLVANE_REPORT", {st, tg, dir}).status, 0);
  EXPECT_EQ(support::listing(dir), report_files);
  std::vector<std::string> first;
  for (const std::string& f : report_files) first.push_back(slurp(dir + "/" + f));
  // A changed response and a file limit that targets.csv cannot fit in: the
  // run fails on it, and the folder is wholly the first run's, with no
  // temporary file left.
  std::string changed = slurp(st);
  const std::size_t line2 = changed.find('\n') + 1;
  const std::size_t third = changed.find_first_of(" ,", changed.find_first_of(" ,", line2) + 1);
  changed.insert(third + 1, "1");
  spit(path("st.txt"), changed);
  const result r = run("TOLVANE_REPORT", {path("st.txt"), tg, dir}, 20000);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("tolvane-report: cannot write " + dir + "/targets.csv: "), std::string::npos)
      << r.err;
  EXPECT_EQ(support::listing(dir), report_files);
  for (std::size_t k = 0; k < report_files.size(); ++k)
    EXPECT_TRUE(slurp(dir + "/" + report_files[k]) == first[k]) << report_files[k];
  // Without the limit the changed file gives a new cross-validation.
  ASSERT_EQ(run("TOLVANE_REPORT", {path("st.txt"), tg, dir}).status, 0);
  EXPECT_FALSE(slurp(dir + "/crossval.csv") == first[1]);
  // A folder name taken by a file.
  spit(path("plain"), "x");
  const result f = run("TOLVANE_REPORT", {st, tg, path("plain")});
  EXPECT_EQ(f.status, 2);
  EXPECT_NE(f.err.find("tolvane-report: cannot "), std::string::npos) << f.err;
}

TEST_F(Report, names_planted_in_the_folder_are_never_written_through) {
  // Links and a named pipe at the temporary names a run could be expected
  // to use, made in the child itself, whose process id the program keeps.
  const std::string st = src("examples/stations.txt"), tg = src("examples/targets.txt");
  const std::string dir = path("rep"), outside = path("outside.txt");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  spit(outside, "keep me");
  const result r = support::run_program(std::getenv("TOLVANE_REPORT"), {st, tg, dir}, [&] {
    ::alarm(20);  // a run that blocks on the pipe ends
    const std::string pid = std::to_string(::getpid());
    for (const char* f : {"crossval.csv", "checks.txt", "map.svg"})
      (void)!::symlink(outside.c_str(), (dir + "/." + f + ".tmp" + pid).c_str());
    (void)!::symlink(outside.c_str(), (dir + "/.scan-" + pid + ".tmp").c_str());
    (void)!::mkfifo((dir + "/.targets.csv.tmp" + pid).c_str(), 0600);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(outside), "keep me");
  for (const std::string& f : report_files) {
    struct stat sb {};
    ASSERT_EQ(::lstat((dir + "/" + f).c_str(), &sb), 0) << f;
    EXPECT_TRUE(S_ISREG(sb.st_mode)) << f;
  }
  // Only the planted names beside the files.
  EXPECT_EQ(support::listing(dir).size(), report_files.size() + 5);
}

TEST_F(Report, an_input_that_is_one_of_its_outputs_is_refused_and_nothing_written) {
  const std::string st = slurp(src("examples/stations.txt")),
                    tg = slurp(src("examples/targets.txt"));
  struct row {
    const char* what;
    std::string station_file, target_file, same;
  };
  const std::string dir = path("rep");
  const row rows[] = {
      {"target file as targets.csv", path("st.txt"), dir + "/targets.csv", dir + "/targets.csv"},
      {"station file through a link to checks.txt", path("link"), path("tg.txt"),
       dir + "/checks.txt"},
  };
  for (const row& r : rows) {
    std::filesystem::remove_all(dir);
    std::filesystem::remove(path("link"));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    spit(path("st.txt"), st);
    spit(path("tg.txt"), tg);
    spit(dir + "/targets.csv", tg);
    spit(dir + "/checks.txt", st);
    ASSERT_EQ(::symlink((dir + "/checks.txt").c_str(), path("link").c_str()), 0);
    const std::vector<std::string> before = support::listing(dir);
    const result b = run("TOLVANE_REPORT", {r.station_file, r.target_file, dir});
    EXPECT_EQ(b.status, 1) << r.what;
    EXPECT_NE(b.err.find("tolvane-report: error: "), std::string::npos) << b.err;
    EXPECT_NE(b.err.find(r.same + ", which the report would replace"), std::string::npos) << b.err;
    EXPECT_EQ(support::listing(dir), before) << r.what;
    EXPECT_TRUE(slurp(dir + "/targets.csv") == tg) << r.what;
    EXPECT_TRUE(slurp(dir + "/checks.txt") == st) << r.what;
  }
}

TEST_F(Report, inputs_from_pipes_are_read_once) {
  // Named pipes cannot be read a second time: the checks that read a file
  // again pass them over, and the run neither blocks nor fails.
  const std::string st = slurp(src("examples/stations.txt")),
                    tg = slurp(src("examples/targets.txt"));
  ASSERT_EQ(::mkfifo(path("st.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("tg.fifo").c_str(), 0600), 0);
  std::vector<pid_t> writers;
  for (const auto& [name, bytes] :
       {std::pair{path("st.fifo"), st}, std::pair{path("tg.fifo"), tg}}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(name.c_str(), O_WRONLY);
      for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
        const ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (k <= 0) break;
        done += static_cast<std::size_t>(k);
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  const result r = run("TOLVANE_REPORT", {path("st.fifo"), path("tg.fifo"), path("rep")});
  for (pid_t pid : writers) ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(slurp(path("rep/targets.csv"))).size(), 201u);
}

}  // namespace
