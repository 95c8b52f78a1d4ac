// tolvane-factors and tolvane-apply as real processes beside tolvane on the
// same files: console lines, kriged files, warnings and statuses, for one set
// and for many, and every bad input.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace {

using support::result;
using support::slurp;
using support::spit;

// Builds station, target and response-table text from fixed seeds, runs the programs through this
// one launcher and compares exit status, console text and files byte for byte. tolvane is the
// reference: what tolvane-apply writes from a factor file must equal what tolvane writes directly.
// The failure tests first make a good factor file, then spoil one input and check status, message
// and that old output is untouched. The launcher takes a program's path from an environment
// variable; a positive fsize_limit caps, in bytes, the size of a file the run may write.
result run(const char* var, const std::vector<std::string>& args, long fsize_limit = 0) {
  const char* bin = std::getenv(var);
  EXPECT_NE(bin, nullptr) << var;
  return support::run_program(bin, args, [fsize_limit] {
    if (fsize_limit > 0) {
      struct rlimit small = {static_cast<rlim_t>(fsize_limit), static_cast<rlim_t>(fsize_limit)};
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
  });
}

// Paths are relative to the source tree named by TOLVANE_SRC. Without that variable they are taken
// from the current folder, so the tests then have to start in the top of the tree.
std::string src(const std::string& rel) {
  const char* s = std::getenv("TOLVANE_SRC");
  return std::string(s ? s : ".") + "/" + rel;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty: it would be found at the same
  // place without end.
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

// Stations on a jittered grid, each line "x, y, response, label"; the
// response of set `set` is a trend, a bump and noise of its own.
struct station {
  // Coordinates are kept as the text that goes into the files, not as numbers. The same characters
  // thus reach every file made from a station, and a test can alter a coordinate by adding digits
  // to it.
  std::string x, y, label;
};

// Station i stands in column i % 25 and row i / 25, 5280 apart, moved by at most 250 each way, so
// no two coincide. For i = 26, column 1 and row 1, that is 537790 and 1494530 before the jitter,
// with label S00027X. The fixed seed makes a smaller grid the beginning of a larger one.
std::vector<station> grid(int n) {
  std::vector<station> s;
  unsigned seed = 99;
  auto u = [&seed] {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on any platform with
    // 32-bit unsigned. Sixteen middle bits are kept, which gives steps of 1/65536 from -0.5 up to,
    // but not including, 0.5.
    seed = seed * 1103515245u + 12345u;
    return ((seed >> 8) & 0xffff) / 65536.0 - 0.5;
  };
  char b[64];
  for (int i = 0; i < n; ++i) {
    station t;
    std::snprintf(b, sizeof b, "%.1f", 595870.0 + (i % 25 - 12) * 5280.0 + 500.0 * u());
    t.x = b;
    std::snprintf(b, sizeof b, "%.1f", 1568450.0 + (i / 25 - 15) * 5280.0 + 500.0 * u());
    t.y = b;
    std::snprintf(b, sizeof b, "S%05dX", i + 1);
    t.label = b;
    s.push_back(t);
  }
  return s;
}

// Depends on the set and the station's index only, not on its coordinates. Set 1 lies within 1 of
// 87. Sets 2, 5, 8 and so on are lowered by 90, which puts set 2 between 2.5 and 5.5. Values stay
// positive for all sets from 0 up.
double response(int set, int i) {
  return 80.0 + 7.0 * set + 0.5 * std::sin(i * 0.37 + set) * (set + 1) +
         (set % 3 == 2 ? -90.0 : 0.0);
}

std::string station_file(const std::vector<station>& s, int set, const std::string& extra = "") {
  std::string out = "x_ft, y_ft, response_afy, TRS\n";
  char b[64];
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Seventeen significant digits read back as the same double. table_of() prints with the same
    // format, so a set read from a table and the same set read from a station file start from
    // identical numbers.
    std::snprintf(b, sizeof b, "%.17g", response(set, static_cast<int>(i)));
    out += s[i].x + ", " + s[i].y + ", " + b + ", " + s[i].label + "\n";
  }
  return out + extra;
}

// Every 31st target copies a station and the rest are kriged: with 130 stations, target 31 gets
// istn 31 % 130 + 1 = 32, and the result stays within 1 ... nstn. Fewer than 31 targets give no
// copied row. The extra text goes in as it is after the last record, so it must bring its own line
// ends.
std::string target_file(int m, int nstn, const std::string& extra = "") {
  std::string t = "x y istn label\n";
  // The rows are rounded up: 130 stations give 25 columns and 154 / 25 = 6 rows. Three stations
  // give 3 columns and one row, so the targets then all lie on one line in y.
  const int cols = std::min(nstn, 25), rows = (nstn + 24) / 25;
  unsigned seed = 7;
  auto u = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return ((seed >> 8) & 0xffff) / 65536.0 - 0.5;
  };
  char b[128];
  for (int k = 1; k <= m; ++k) {
    // Among the stations of grid(nstn): columns 0 ... cols-1, rows 0 ... rows-1.
    const double px = (cols - 1) * (u() + 0.5) - 12.0, py = (rows - 1) * (u() + 0.5) - 15.0;
    std::snprintf(b, sizeof b, "%.1f %.1f %d T%07d\n", 595870.0 + 5280.0 * px,
                  1568450.0 + 5280.0 * py, k % 31 == 0 ? k % nstn + 1 : 0, k);
    t += b;
  }
  return t + extra;
}

// The station file with every response changed, its coordinates and labels
// as they were: lines "x, y, response, label" after the header.
std::string new_responses(const std::string& text) {
  std::string out;
  std::size_t p = text.find('\n') + 1;
  // The header line goes over unchanged. If the text has no line end, the position wraps to 0 and
  // the whole text is returned as it came.
  out = text.substr(0, p);
  for (std::size_t e; (e = text.find('\n', p)) != std::string::npos; p = e + 1) {
    std::string l = text.substr(p, e + 1 - p);
    // The nested searches step over two separators and stop at the third, the end of the response,
    // where a 7 is added: "0, 0, 10, A" becomes "0, 0, 107, A". This relies on a comma and one
    // blank between the items. Coordinates and label must stay as they are, or tolvane-apply would
    // refuse the stations.
    const std::size_t a = l.find(", ", l.find(", ", l.find(", ") + 2) + 2);
    if (a != std::string::npos) l.insert(a, "7");
    out += l;
  }
  // A last line without a line end is not seen by the loop and is added here unaltered.
  return out + text.substr(p);
}

class Factors : public support::temp_dir_test {
 protected:
  // tolvane on (st, tg) beside tolvane-factors on (fst, tg) and tolvane-apply
  // on (factors, st): every byte of the console and the kriged file, the
  // warnings and the status agree.
  void expect_same_as_tolvane(const std::string& fst, const std::string& st, const std::string& tg,
                              const std::string& what) {
    const std::string fac = path("f.bin"), a = path("a.csv"), o = path("o.csv");
    const result f = run("TOLVANE_FACTORS", {fst, tg, fac});
    const result t = run("TOLVANE_BIN", {st, tg, o});
    const result p = run("TOLVANE_APPLY", {fac, st, a});
    // A failed ASSERT leaves only this helper, so a caller's loop still goes on to its next case.
    ASSERT_LE(t.status, 3) << what;
    // tolvane-factors writes no kriged file, so it has no warnings of one.
    const bool input_warnings =
        replace_all(t.err, "tolvane: warning: " + o, "").find("warning") != std::string::npos;
    // Once tolvane's warnings about its own output file are taken out, a remaining "warning" must
    // concern an input. A status 3 without one therefore stands for a 0 from tolvane-factors; any
    // other status must be the same in both programs.
    EXPECT_EQ(f.status, t.status == 3 && !input_warnings ? 0 : t.status) << what << f.err;
    EXPECT_EQ(p.status, t.status) << what << p.err;
    EXPECT_EQ(slurp(a), slurp(o)) << what;
    // tolvane's console text is rewritten to the names tolvane-apply was given: the station file
    // becomes the factor file, the target file the station file. The station name has to go first;
    // after the second step, the inserted station name would be turned into the factor file too.
    // The closing carriage return makes the whole name match.
    const std::string want =
        replace_all(replace_all(t.out, " file " + st + "\r", " file " + fac + "\r"),
                    " file " + tg + "\r", " file " + st + "\r");
    EXPECT_EQ(p.out, replace_all(want, " file " + o + "\r", " file " + a + "\r")) << what;
    EXPECT_EQ(replace_all(replace_all(p.err, "tolvane-apply:", "tolvane:"), a, o), t.err) << what;
  }
};

TEST_F(Factors, one_set_is_tolvane_byte_for_byte) {
  struct input {
    std::string name, stations, targets;
  };
  const std::vector<station> g = grid(130);
  const std::vector<station> three = grid(3);
  std::string big_rsp = station_file(g, 1);
  big_rsp.replace(big_rsp.find(", S00004X"), 0, "e7");  // station 4: 1e8 and more, copied as stars
  // The appended target of the "stars" case has x = 9e12, which takes 13 digits and a point, 14
  // characters for a field of 12. The "cut target file" case has an x where istn belongs, with one
  // more record after it.
  std::vector<input> cases = {
      {"example", slurp(src("examples/stations.txt")), slurp(src("examples/targets.txt"))},
      {"130 stations", station_file(g, 1), target_file(1500, 130)},
      {"cut target file", station_file(g, 1),
       target_file(300, 130, "601000.0 1571000.0 x T\n1 2 0 U\n")},
      {"three stations", station_file(three, 2), target_file(40, 3)},
      {"stars", big_rsp, target_file(200, 130, "9e12 1571000.0 0 FAR\n")},
      {"label with a comma", station_file(g, 1), target_file(10, 130, "601000 1571000 0 'A,B'\n")},
  };
  for (const input& c : cases) {
    spit(path("fst.txt"), c.stations);
    spit(path("tg.txt"), c.targets);
    // The factors from one set of responses, applied to another.
    spit(path("st.txt"), new_responses(c.stations));
    expect_same_as_tolvane(path("fst.txt"), path("st.txt"), path("tg.txt"), c.name);
  }
}

TEST_F(Factors, one_set_at_the_largest_sizes_is_tolvane_byte_for_byte) {
  for (const std::string& size : {std::string("750 5000"), std::string("40 200")}) {
    const std::string d = path("data");
    // The folder and the two sizes go through the shell unquoted, so the size string splits into
    // two arguments. The script has to succeed before its files are read, and the second round
    // uses the same folder again.
    ASSERT_EQ(std::system(("sh " + src("bench/make_data.sh") + " " + d + " " + size).c_str()), 0);
    const std::string st = slurp(d + "/stations.txt");
    spit(path("st2.txt"), new_responses(st));
    expect_same_as_tolvane(d + "/stations.txt", path("st2.txt"), d + "/targets.txt", size);
  }
}

// Targets whose distances to a station overflow or underflow raise flags in
// the weights' arithmetic, which apply does not do again: its closing note
// still is tolvane's.
TEST_F(Factors, the_floating_point_note_is_tolvanes) {
  const std::string st =
      "x_ft, y_ft, response_afy, TRS\n0, 0, 10, A\n5280, 0, 12, B\n0, 5280, 14, C\n"
      "5280, 5280, 11, D\n2000, 3000, 9, E\n";
  struct input {
    std::string name, target;
  };
  // The square of 1e-170 is 1e-340, below the smallest subnormal double, about 4.9e-324. 1e-320 is
  // itself subnormal, and the square of 1e200 exceeds the largest double, about 1.8e308.
  for (const input& c : std::vector<input>{{"squares underflow", "1e-170 0 0 T1"},
                                           {"a subnormal coordinate", "1e-320 0 0 T2"},
                                           {"squares overflow", "1e200 5 0 T3"}}) {
    spit(path("fst.txt"), st);
    spit(path("st.txt"), new_responses(st));
    spit(path("tg.txt"), "x y istn label\n100 100 0 OK\n" + c.target + "\n");
    const result t = run("TOLVANE_BIN", {path("st.txt"), path("tg.txt"), path("o.csv")});
    // The note has to be there in tolvane's output first. Without this check, two runs that both
    // print no note would agree and the comparison below would prove nothing.
    ASSERT_NE(t.err.find("Note: The following floating-point exceptions are signalling:"),
              std::string::npos)
        << c.name << ": " << t.err;
    expect_same_as_tolvane(path("fst.txt"), path("st.txt"), path("tg.txt"), c.name);
  }
}

// A response table of k sets of the stations, and each set's station file.
std::string table_of(const std::vector<station>& g, int k, const std::string& sep = " ") {
  std::string t = "TRS";
  for (int s = 0; s < k; ++s) t += sep + "s" + std::to_string(s);
  t += "\n";
  char b[64];
  for (std::size_t i = 0; i < g.size(); ++i) {
    t += g[i].label;
    for (int s = 0; s < k; ++s) {
      std::snprintf(b, sizeof b, "%.17g", response(s, static_cast<int>(i)));
      t += sep + b;
    }
    t += "\n";
  }
  return t;
}

TEST_F(Factors, every_set_is_tolvanes_file_and_sets_csv_holds_them_all) {
  const std::vector<station> g = grid(130);
  spit(path("st.txt"), station_file(g, 0));
  spit(path("tg.txt"), target_file(900, 130));
  ASSERT_EQ(run("TOLVANE_FACTORS", {path("st.txt"), path("tg.txt"), path("f.bin")}).status, 0);
  const int k = 131;  // past one chunk of sets
  spit(path("table.txt"), table_of(g, k, ", "));
  std::filesystem::create_directory(path("out"));
  const result r = run("TOLVANE_APPLY", {"--sets", path("f.bin"), path("table.txt"), path("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string sets = slurp(path("out/sets.csv"));
  // The first sets, the last one, and the neighbours 127 and 128 are checked against a tolvane run
  // of their own. Sets 2 and 128 are among those lowered by 90.
  for (int s : {0, 1, 2, 127, 128, 130}) {
    spit(path("sts.txt"), station_file(g, s));
    const result t = run("TOLVANE_BIN", {path("sts.txt"), path("tg.txt"), path("o.csv")});
    ASSERT_EQ(t.status, 0);
    const std::string want = slurp(path("o.csv"));
    EXPECT_EQ(slurp(path("out/s" + std::to_string(s) + ".csv")), want) << "set " << s;
    // The set's column of sets.csv is the response field of its file.
    const std::size_t row = 61 + 17 * k + 2;
    // Offsets come from the fixed columns. A row of sets.csv is 61 bytes, 17 per set (a comma and
    // 16 characters) and a 2-byte line end: 2290 bytes for 131 sets. A kriged file's row is 80
    // bytes with the response at 35, after 8 + 1 + 2 * 13; its header is as long, so record rec
    // starts at rec * 80. The header of sets.csv has another length and is skipped by its line
    // end.
    const std::size_t head = sets.find('\n') + 1;
    for (std::size_t rec = 1; rec <= 900; rec += 97)
      EXPECT_EQ(sets.substr(head + (rec - 1) * row + 62 + 17 * s, 16),
                want.substr(rec * 80 + 35, 16))
          << "set " << s << " record " << rec;
    // The console line of the set: its range and zeros as tolvane prints them.
    const std::size_t c4 = t.out.find("Response range from");
    std::string range = t.out.substr(c4, t.out.find('\r', c4) - c4);
    // The console line is padded with blanks before its carriage return; they are dropped so that
    // the range can be found inside the longer line tolvane-apply prints.
    range.erase(range.find_last_not_of(' ') + 1);
    EXPECT_NE(r.out.find(" s" + std::to_string(s) + ": " + range + " "), std::string::npos)
        << r.out.substr(0, 300);
  }
  // One file per set and sets.csv, 132 in all: a temporary file left behind would show here.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("out")), {}), k + 1);

  // The same table laid out otherwise reads the same: its cells far apart, so
  // that it spans several of the pieces it is read in, and with a sign before
  // every positive response, which only the edited reader takes.
  std::string wide = table_of(g, k, "," + std::string(60, ' '));
  std::string signed_ = table_of(g, k, ", ");
  for (std::size_t at = signed_.find(", "); at != std::string::npos;
       at = signed_.find(", ", at + 2))
    if (std::isdigit(static_cast<unsigned char>(signed_[at + 2])) != 0) signed_.insert(at + 2, "+");
  // In the wide table the separators alone take 61 * 131 * 131 = 1,046,821 bytes. In the signed
  // one the header's names get no plus, as they begin with a letter.
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"wide", wide},
                                   std::pair<std::string, std::string>{"signed", signed_}}) {
    spit(path("table2.txt"), text);
    std::filesystem::remove_all(path("out2"));
    std::filesystem::create_directory(path("out2"));
    const result r2 =
        run("TOLVANE_APPLY", {"--sets", path("f.bin"), path("table2.txt"), path("out2")});
    ASSERT_EQ(r2.status, 0) << name << ": " << r2.err;
    // Console text is compared from the first set's line on; what comes before may differ between
    // the runs.
    EXPECT_EQ(r2.out.substr(r2.out.find("s0:")), r.out.substr(r.out.find("s0:"))) << name;
    for (const auto& e : std::filesystem::directory_iterator(path("out")))
      EXPECT_TRUE(slurp(e.path().string()) == slurp(path("out2/" + e.path().filename().string())))
          << name << ": " << e.path().filename();
  }
}

// What each bad input says, and that it writes nothing.
struct bad {
  std::string name;
  // Edits the whole content of a good file in place. The tests hand it a fresh copy for each case,
  // so the cases do not add up.
  std::function<void(std::string&)> spoil;
  std::string says;
};

TEST_F(Factors, a_bad_factor_file_stops_and_writes_nothing) {
  const std::vector<station> g = grid(60);
  spit(path("st.txt"), station_file(g, 0));
  spit(path("tg.txt"), target_file(300, 60));
  ASSERT_EQ(run("TOLVANE_FACTORS", {path("st.txt"), path("tg.txt"), path("f.bin")}).status, 0);
  const std::string good = slurp(path("f.bin"));
  // Nine bytes end just after byte 8, the one the version case changes, and the expected message
  // is still that of a cut file. The text "stations 60 at " is searched in the file itself, so its
  // number must follow the size of the grid above.
  const std::vector<bad> cases = {
      {"cut in the header", [](std::string& b) { b.resize(40); }, "is cut off"},
      {"cut in the weights", [](std::string& b) { b.resize(b.size() / 2); }, "is cut off"},
      {"last byte gone", [](std::string& b) { b.pop_back(); }, "is cut off"},
      {"too short for a header", [](std::string& b) { b.resize(9); }, "is cut off"},
      {"another version", [](std::string& b) { b[8] = 1; }, "is a factor file of version 1"},
      {"a weight altered", [](std::string& b) { b[b.size() - 100] ^= 1; },
       "is altered: its checksum"},
      {"a station altered", [](std::string& b) { b[b.find("stations 60 at ") + 100] ^= 4; },
       "is altered"},
      {"bytes added", [](std::string& b) { b += "x"; }, "is altered"},
      {"not a factor file", [](std::string& b) { b = "x_ft, y_ft\n1 2 3 A\n"; },
       "is not a factor file"},
  };
  // An old table for the single form and an empty folder for --sets: after each refusal the table
  // must read as before and the folder must still be empty.
  spit(path("old.csv"), "old\n");
  std::filesystem::create_directory(path("out"));
  spit(path("table.txt"), table_of(g, 2));
  for (const bad& c : cases) {
    std::string b = good;
    c.spoil(b);
    spit(path("bad.bin"), b);
    const result r = run("TOLVANE_APPLY", {path("bad.bin"), path("st.txt"), path("old.csv")});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find("tolvane-apply: error: " + path("bad.bin") + ": " + c.says),
              std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_EQ(slurp(path("old.csv")), "old\n") << c.name;
    const result s =
        run("TOLVANE_APPLY", {"--sets", path("bad.bin"), path("table.txt"), path("out")});
    EXPECT_EQ(s.status, 1) << c.name;
    EXPECT_NE(s.err.find(c.says), std::string::npos) << c.name << ": " << s.err;
    EXPECT_TRUE(std::filesystem::is_empty(path("out"))) << c.name;
  }
}

TEST_F(Factors, stations_that_differ_from_the_factor_file_are_named) {
  const std::vector<station> g = grid(40);
  spit(path("st.txt"), station_file(g, 0));
  spit(path("tg.txt"), target_file(100, 40));
  ASSERT_EQ(run("TOLVANE_FACTORS", {path("st.txt"), path("tg.txt"), path("f.bin")}).status, 0);
  std::vector<station> last_bit = g, label = g, swapped = g, fewer = g, more = g;
  // Eight more digits after the one decimal move x by 1e-9, about nine steps of a double near
  // 564190. So small a difference must already be refused, since the weights belong to the exact
  // coordinates.
  last_bit[6].x += "00000001";
  label[9].label = "S00010Y";
  std::swap(swapped[2], swapped[3]);
  fewer.pop_back();
  more.push_back({"1.0", "2.0", "EXTRA"});
  struct diff {
    std::string name;
    std::vector<station> s;
    std::string says;
  };
  for (const diff& c : std::vector<diff>{
           {"a coordinate bit", last_bit,
            "record 7 (line 8) is not the factor file's station 7: x is "},
           {"a label", label,
            "record 10 (line 11) is not the factor file's station 10: the label is 'S00010Y', the "
            "factor file's 'S00010X'"},
           {"order", swapped, "record 3 (line 4) is not the factor file's station 3: x is"},
           {"fewer", fewer, "39 stations, the factor file's 40; record 40 is missing"},
           {"more", more, "41 stations, the factor file's 40"}}) {
    // The responses are those of set 1 while the factors were made with set 0. That difference is
    // allowed, so only the changed stations can cause the error.
    spit(path("new.txt"), station_file(c.s, 1));
    // A table left by an earlier case would make the check for its absence fail.
    std::filesystem::remove(path("a.csv"));
    const result r = run("TOLVANE_APPLY", {path("f.bin"), path("new.txt"), path("a.csv")});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find("tolvane-apply: error: " + path("new.txt") + ": " + c.says),
              std::string::npos)
        << c.name << ": " << r.err;
    if (c.name == "order") {
      EXPECT_NE(r.err.find("the stations are in another order"), std::string::npos);
    }
    EXPECT_FALSE(support::exists(path("a.csv"))) << c.name;
  }
}

TEST_F(Factors, a_bad_response_table_stops_naming_row_and_set) {
  const std::vector<station> g = grid(20);
  spit(path("st.txt"), station_file(g, 0));
  spit(path("tg.txt"), target_file(50, 20));
  ASSERT_EQ(run("TOLVANE_FACTORS", {path("st.txt"), path("tg.txt"), path("f.bin")}).status, 0);
  const std::string good = table_of(g, 3, ", ");
  // Offsets into the row of station 3: its label takes 7 characters and the separator 2, so the
  // search from line4 + 9 finds the separator after set s0. Turning that into two commas leaves s1
  // empty. The position stays valid because each case starts from an unchanged copy.
  const std::size_t line4 = good.find("S00003X");
  const std::vector<bad> cases = {
      {"empty cell", [&](std::string& t) { t.replace(t.find(", ", line4 + 9), 2, ",,"); },
       "line 4 (station 3, S00003X), set s1: empty cell"},
      {"missing cell",
       [&](std::string& t) {
         t.erase(t.rfind(", ", t.find('\n', line4)),
                 t.find('\n', line4) - t.rfind(", ", t.find('\n', line4)));
       },
       "line 4 (station 3, S00003X), set s2: empty cell"},
      {"not a number", [&](std::string& t) { t.replace(t.find(", ", line4) + 2, 1, "x"); },
       "line 4 (station 3, S00003X), set s0: '"},
      {"a label", [&](std::string& t) { t[line4 + 6] = 'Q'; }, "line 4: station 3 is 'S00003Q'"},
      {"two faults, the first named",
       [&](std::string& t) {
         t[t.find("S00018X") + 6] = 'Q';
         t.replace(t.find(", ", line4 + 9), 2, ",,");
       },
       "line 4 (station 3, S00003X), set s1: empty cell"},
      {"a station too many",
       [&](std::string& t) { t += t.substr(line4, t.find('\n', line4) + 1 - line4); },
       "line 22: more stations than the factor file's 20"},
      {"a station missing", [&](std::string& t) { t.erase(t.rfind("S00020X")); },
       "19 stations, the factor file's 20"},
      {"a set name with a slash", [](std::string& t) { t.replace(t.find("s1"), 2, "a/b"); },
       "line 1: the set name 'a/b' is not a plain file name"},
      {"a set name of dots", [](std::string& t) { t.replace(t.find("s1"), 2, ".."); },
       "line 1: the set name '..' is not a plain file name"},
      {"sets itself", [](std::string& t) { t.replace(t.find("s1"), 2, "sets"); },
       "line 1: the set name 'sets' would be written over by sets.csv"},
      {"a name twice", [](std::string& t) { t.replace(t.find("s1"), 2, "s0"); },
       "the set name 's0' is given twice"},
  };
  std::filesystem::create_directory(path("out"));
  for (const bad& c : cases) {
    std::string t = good;
    c.spoil(t);
    spit(path("table.txt"), t);
    const result r =
        run("TOLVANE_APPLY", {"--sets", path("f.bin"), path("table.txt"), path("out")});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find("tolvane-apply: error: " + path("table.txt") + ": " + c.says),
              std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(path("out"))) << c.name;
  }
}

TEST_F(Factors, a_folder_that_cannot_be_written_and_a_failed_write_keep_the_old_files) {
  const std::vector<station> g = grid(50);
  spit(path("st.txt"), station_file(g, 0));
  spit(path("tg.txt"), target_file(1200, 50));
  ASSERT_EQ(run("TOLVANE_FACTORS", {path("st.txt"), path("tg.txt"), path("f.bin")}).status, 0);
  spit(path("table.txt"), table_of(g, 4));
  spit(path("plain"), "x");
  for (const std::string& d : {path("missing"), path("plain")}) {
    const result r = run("TOLVANE_APPLY", {"--sets", path("f.bin"), path("table.txt"), d});
    EXPECT_EQ(r.status, 2) << d;
    EXPECT_NE(r.err.find("tolvane-apply: cannot write " + d + ": " +
                         std::strerror(d == path("missing") ? ENOENT : ENOTDIR)),
              std::string::npos)
        << r.err;
  }
  const result f = run("TOLVANE_FACTORS", {path("st.txt"), path("tg.txt"), path("missing/f.bin")});
  EXPECT_EQ(f.status, 2);
  EXPECT_NE(f.err.find(std::strerror(ENOENT)), std::string::npos) << f.err;
  // The factor file (300 kB) past a file size limit: the old one stays, and
  // no temporary file is left beside it.
  const std::string good = slurp(path("f.bin"));
  // A folder that holds only the old factor file, so that counting its entries afterwards shows
  // whether anything was left over.
  std::filesystem::create_directory(path("fac"));
  spit(path("fac/f.bin"), good);
  const result big =
      run("TOLVANE_FACTORS", {path("st.txt"), path("tg.txt"), path("fac/f.bin")}, 100000);
  // A write past the limit raises SIGXFSZ, which ends a process by default. Status 2 and the text
  // of EFBIG are reached only if the program outlives the signal and reports the failed write.
  EXPECT_EQ(big.status, 2);
  EXPECT_NE(big.err.find("tolvane-factors: cannot write " + path("fac/f.bin") + ": " +
                         std::strerror(EFBIG)),
            std::string::npos)
      << big.err;
  EXPECT_TRUE(slurp(path("fac/f.bin")) == good);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("fac")), {}), 1);

  std::filesystem::create_directory(path("out"));
  ASSERT_EQ(run("TOLVANE_APPLY", {"--sets", path("f.bin"), path("table.txt"), path("out")}).status,
            0);
  std::vector<std::string> before;
  for (const char* n : {"s0.csv", "s1.csv", "s2.csv", "s3.csv", "sets.csv"})
    before.push_back(slurp(path("out/") + n));
  // Set s1, between 86 and 88, and the values of s0 from 80 up now begin with 7. The new files
  // would thus differ from the old ones, and finding the old content afterwards means that nothing
  // was replaced.
  spit(path("table2.txt"), replace_all(table_of(g, 4), " 8", " 7"));
  // Each set file is 96 kB: the third cannot be written whole.
  const result r =
      run("TOLVANE_APPLY", {"--sets", path("f.bin"), path("table2.txt"), path("out")}, 50000);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
  int k = 0;
  for (const char* n : {"s0.csv", "s1.csv", "s2.csv", "s3.csv", "sets.csv"})
    EXPECT_EQ(slurp(path("out/") + n), before[k++]) << n;
  // Four set files and sets.csv, with no unfinished file among them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("out")), {}), 5);
  spit(path("a.csv"), "old\n");
  const result a = run("TOLVANE_APPLY", {path("f.bin"), path("st.txt"), path("a.csv")}, 50000);
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(slurp(path("a.csv")), "old\n");
}

TEST_F(Factors, help_and_version) {
  for (const char* var : {"TOLVANE_FACTORS", "TOLVANE_APPLY"}) {
    const result h = run(var, {"--help"});
    EXPECT_EQ(h.status, 0);
    // Searching backwards from position 0 can match only at the start, so the usage text must be
    // the first thing printed.
    EXPECT_EQ(h.out.rfind("Usage: tolvane-", 0), 0u) << h.out;
    const result v = run(var, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find(" 1."), std::string::npos) << v.out;
    // Two arguments are one too few for either program: the usage goes to standard output and the
    // status is 1.
    const result u = run(var, {"one", "two"});
    EXPECT_EQ(u.status, 1);
    EXPECT_NE(u.out.find("Usage: tolvane-"), std::string::npos) << u.out;
  }
}

}  // namespace
