// The program as a real process: console bytes, standard error, exit status
// and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.hpp"
#include "tolvane/version.hpp"

namespace {

using support::exists;
using support::result;
using support::slurp;
using support::spit;

// How the run's process is set up: standard output to a file, or closed, or
// to a pipe whose reading end is already closed; or no file may grow beyond
// 4000 bytes.
enum class setup { plain, stdout_closed, stdout_broken_pipe, small_files };

// The environment variable TOLVANE_BIN must hold the path of the program, as the tests run it as a
// finished binary and link none of its code here. The lambda changes process-wide state
// (descriptors, limits), so it is written for the run's own process and takes `how` by value. With
// setup::plain none of its branches is taken.
result run(const std::vector<std::string>& args, setup how = setup::plain) {
  return support::run_program(std::getenv("TOLVANE_BIN"), args, [how] {
    // This leaves number 1 free rather than pointing somewhere harmless: the system gives the next
    // opened file the lowest free descriptor, so a careless program would get an input or output
    // file as its standard output.
    if (how == setup::stdout_closed) ::close(1);
    // Both the soft and the hard limit are 4000, so the program cannot raise its own limit again.
    // A write beyond it raises SIGXFSZ, and fails with EFBIG only where that signal does not end
    // the process. The runs meant for this setup must therefore produce more than 4000 bytes of
    // table.
    if (how == setup::small_files) {
      struct rlimit small = {4000, 4000};
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // After the dup2 both original ends are closed, so descriptor 1 is the one writer left and no
    // reader exists. The first write to it then raises SIGPIPE, or fails with EPIPE if that signal
    // is ignored.
    if (how == setup::stdout_broken_pipe) {
      int ends[2];
      // _exit leaves at once without running exit handlers or flushing buffers taken over from the
      // test process. Status 126 differs from the statuses 0 to 3 that the tests expect, so a
      // failed setup cannot pass for a result.
      if (::pipe(ends) != 0) ::_exit(126);
      ::dup2(ends[1], 1);
      ::close(ends[0]);
      ::close(ends[1]);
    }
  });
}

// The count is right-aligned in 12 columns: 11 blanks and one digit. Strings here that put a
// number after a fixed run of blanks hold for one digit only; a count of 10 would need one blank
// less. Console lines end in CR LF.
const std::string c1_three = "  tolvane: IARGC()=           3\r\n";

// The echo of argument i, which the program prints just before it opens that file. A run that
// stops at argument 2 therefore shows the lines for 1 and 2 but not 3, and the tests use this to
// prove how far a run came. An empty name still leaves the blank after "file".
std::string c2(int i, const std::string& name) {
  return "  cmd arg     " + std::to_string(i) + "  file " + name + "\r\n";
}

// The field widths are 8, 12, 12, 16, 8, 8 and 8, which with six commas makes 78 columns. Rows
// share this layout, so counted from 0 the response starts at 35, TRS at 52, kriged at 61 and istn
// at 70; the substr calls further down rely on these offsets.
const std::string out_header =
    "     rec,        x_ft,        y_ft,    response_afy,     TRS,  kriged,    istn\r\n";

// Fixture for the runs: path() and dir_ come from the temporary directory of the base class.
// files() prepares the inputs and returns the arguments for run(), and report_head() builds the
// console text that belongs to those same names.
class Tool : public support::temp_dir_test {
 protected:
  // Writes the station, target files and returns the three arguments.
  std::vector<std::string> files(const std::string& stations, const std::string& targets) {
    // The texts are written byte for byte, so a test decides about line ends and a missing last
    // newline. The output file is named but not created: a second call in one test replaces both
    // inputs and leaves the table of the run before in place.
    spit(path("stn.txt"), stations);
    spit(path("tgt.txt"), targets);
    return {path("stn.txt"), path("tgt.txt"), path("out.csv")};
  }
  // The console lines of a run up to the header echo, for the usual file names.
  std::string report_head(const std::string& summary, const std::string& header) const {
    // `summary` must bring its own CR LF, while `header` must not. The header is echoed after one
    // blank, so an empty one gives a line of a single blank. The names come from path(), so this
    // fits only runs given the arguments that files() returns.
    return c1_three + c2(1, path("stn.txt")) + c2(2, path("tgt.txt")) + c2(3, path("out.csv")) +
           summary + " " + header + "\r\n";
  }
};

// Four stations at the corners of a two-mile square around the drift origin.
std::string square(const std::string& r1, const std::string& r2, const std::string& r3,
                   const std::string& r4) {
  // The stations run counter-clockwise from the south-west corner, with sides of 601150 - 590590 =
  // 10560 ft, and the centre is (595870, 1568450). The largest distance between two of them is the
  // diagonal, 10560 * 1.414 = 14934 ft, which the far-target warnings show as 1.49e+04. The
  // responses are pasted in as text, so a test can pass "nan" or a number too wide for its field.
  return "x y rsp trs\n"
         "590590.0, 1563170.0, " +
         r1 +
         ", 07N12W01\n"
         "601150.0, 1563170.0, " +
         r2 +
         ", 07N12W02\n"
         "601150.0, 1573730.0, " +
         r3 +
         ", 07N12W03\n"
         "590590.0, 1573730.0, " +
         r4 + ", 07N12W04\n";
}

// Fits four stations whose largest response is 25.5, with none below 0 and none counted as zero.
// The lower end is 0 although no station has it, because the range starts there. The last line is
// 4 + 2*1 + 1 = 7.
const std::string four_stations_summary =
    " Krige response values from            4  PLSS section centroids.\r\n"
    " Response range from    0.0000000000000000       to    25.500000000000000     \r\n"
    " no. zero values (|rspstn(i)| < 1e-9) =           0\r\n"
    " nstn=           4  idr=           1  nd=nstn+2*idr+1 =           7\r\n";

// The count line and the usage go to standard output, the explanation to standard error. Counts on
// both sides of three are tried, since too many arguments must stop the run just as too few do.
TEST_F(Tool, WrongArgumentCountsShowTheUsageLine) {
  struct row {
    std::vector<std::string> args;
    const char* c1;
  };
  for (const row& r : {row{{}, "  tolvane: IARGC()=           0\r\n"},
                       row{{"a", "b"}, "  tolvane: IARGC()=           2\r\n"},
                       row{{"a", "b", "c", "d"}, "  tolvane: IARGC()=           4\r\n"}}) {
    result got = run(r.args);
    EXPECT_EQ(got.out,
              std::string(r.c1) + " Usage: tolvane  <grid file> <rsp file> <kriged rsp file>\r\n");
    EXPECT_EQ(got.err,
              "tolvane: error: expected three arguments: the station file, the target file and "
              "the output file, in that order\n");
    EXPECT_EQ(got.status, 1);
  }
  // "c" is the third of the four arguments in the last row, the place of the output file. Its
  // absence shows that the run did not simply ignore the extra argument. The name is relative, so
  // it is looked up in the working directory of the test.
  EXPECT_FALSE(exists("c"));
}

// --help and --version alone are options; with other arguments they are file
// names like any, and the run starts with its argument count as before.
TEST_F(Tool, HelpAndVersionAloneAreOptions) {
  const result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // rfind with position 0 can match only at the start of the text, so a result of 0 means "begins
  // with". The option's text ends its lines in a bare line feed, unlike the console lines of a
  // run.
  EXPECT_EQ(help.out.rfind("Usage: tolvane  <grid file> <rsp file> <kriged rsp file>\n", 0), 0u);
  EXPECT_NE(help.out.find("\"Making the input files from a spreadsheet\""), std::string::npos);
  const result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version is taken from the header that this test is compiled with, so the binary and the
  // test must be built from the same sources.
  EXPECT_EQ(version.out, std::string("tolvane ") + tolvane::version + "\n");
  EXPECT_EQ(version.err, "");
  const std::string usage = " Usage: tolvane  <grid file> <rsp file> <kriged rsp file>\r\n";
  // The first two rows have the option in first place but the wrong number of arguments; the last
  // two are alone but not spelled exactly so. All four fall through to the usual count check,
  // which shows that the match is on the whole word and on its case.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help", "b"},
        std::vector<std::string>{"--version", "b", "c", "d"}, std::vector<std::string>{"-h"},
        std::vector<std::string>{"--Help"}}) {
    const result got = run(args);
    EXPECT_EQ(got.out,
              "  tolvane: IARGC()=           " + std::to_string(args.size()) + "\r\n" + usage);
    EXPECT_EQ(got.status, 1);
  }
  // As one of three names, --help is a file that cannot be opened.
  const result three = run({"--help", path("tgt.txt"), path("out.csv")});
  // With three arguments the count is right, so the run reaches the opening of files and fails at
  // the first. The target file does not exist either, but it is not reached.
  EXPECT_EQ(three.out, c1_three + c2(1, "--help") + " Error opening file --help\r\n");
  EXPECT_EQ(three.status, 1);
}

// The target file is missing as well, yet only the first argument is echoed and named in the
// error: the files are opened in the order of the arguments, and the first failure ends the run.
// The output comes third, so it is not created.
TEST_F(Tool, AMissingInputStopsBeforeTheOtherFilesAreOpened) {
  result got = run({path("none.txt"), path("tgt.txt"), path("out.csv")});
  EXPECT_EQ(got.out, c1_three + c2(1, path("none.txt")) + " Error opening file " +
                         path("none.txt") + "\r\n");
  EXPECT_EQ(got.err, "tolvane: error: cannot open " + path("none.txt") + ": " +
                         std::strerror(ENOENT) + "\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_FALSE(exists(path("out.csv")));
}

TEST_F(Tool, OneFileCannotBeOpenedTwice) {
  auto args = files(square("1", "2", "3", "4"), "h\n");
  // The second opening fails although reading one file twice would be harmless. The message names
  // the argument that opened it first.
  result twice = run({args[0], args[0], args[2]});
  EXPECT_EQ(twice.out,
            c1_three + c2(1, args[0]) + c2(2, args[0]) + " Error opening file " + args[0] + "\r\n");
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err,
            "tolvane: error: cannot open " + args[0] + ": is the same file as argument 1\n");

  // Another name of the same file, and a directory, are named as such too.
  ASSERT_EQ(::symlink(args[0].c_str(), path("link.txt").c_str()), 0);
  // The link has a different name from the station file, so a comparison of names would miss it;
  // the files themselves must be compared. The message shows the name as it was given, not the one
  // it leads to.
  EXPECT_EQ(
      run({args[0], args[1], path("link.txt")}).err,
      "tolvane: error: cannot open " + path("link.txt") + ": is the same file as argument 1\n");
  EXPECT_EQ(run({dir_, args[1], args[2]}).err,
            "tolvane: error: cannot open " + dir_ + ": " + std::strerror(EISDIR) + "\n");

  // The dangerous case: the output would be cut and written over the stations. The bytes are kept
  // before the run and compared after it, because the right message alone would not prove that the
  // file was still whole.
  std::string before = slurp(args[0]);
  result as_output = run({args[0], args[1], args[0]});
  EXPECT_EQ(as_output.out, c1_three + c2(1, args[0]) + c2(2, args[1]) + c2(3, args[0]) +
                               " Error opening file " + args[0] + "\r\n");
  EXPECT_EQ(as_output.status, 1);
  EXPECT_EQ(as_output.err,
            "tolvane: error: cannot open " + args[0] + ": is the same file as argument 1\n");
  EXPECT_EQ(slurp(args[0]), before);
}

// 290 characters in one name are more than common file systems allow (255), so the opening fails
// and the name is printed twice: in the echo and in the error line. Both must hold it in full. "b"
// and "c" are not reached.
TEST_F(Tool, ALongArgumentIsUsedWhole) {
  std::string name = path(std::string(290, 'q'));
  result got = run({name, "b", "c"});
  EXPECT_EQ(got.out, c1_three + c2(1, name) + " Error opening file " + name + "\r\n");
}

TEST_F(Tool, ArgumentLinesShowTheNameWithoutTrailingBlanks) {
  auto args = files(square("25.5", "25.5", "25.5", "25.5"), "h\n");
  // An empty name and one of blanks give the same text, and the error line then ends right after
  // "file", without the blank that separates a name.
  const std::string blank_name = c1_three + c2(1, "") + " Error opening file\r\n";
  struct row {
    std::string arg, out;
    int status;
  };
  // The third row shows that the trailing blanks are dropped for the opening too and not just in
  // the echo: the file on disk has no blanks in its name, and the run still succeeds.
  for (const row& r : {row{"", blank_name, 1}, row{"   ", blank_name, 1},
                       row{args[0] + "  ", report_head(four_stations_summary, "h"), 0}}) {
    SCOPED_TRACE("[" + r.arg + "]");
    result got = run({r.arg, args[1], args[2]});
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.status, r.status);
  }
}

// The range starts at 0 and takes a response only by a strict comparison, so
// a NaN never becomes an end; the zero count is strict too.
TEST_F(Tool, ResponseRangeAndZeroCount) {
  struct row {
    std::vector<std::string> responses;
    std::string range;
    int zeros;
  };
  // In the first row the minimum stays at the starting 0, in the second the maximum does. In the
  // third, 5e-10, -9.99e-10 and 0.0 lie below 1e-9 in size and count as zeros, while 1e-9 itself
  // does not: 3. In the last, both NaN responses fail each comparison, so they neither widen the
  // range nor count as zero.
  const row rows[] = {
      {{"3.0", "7.5", "2.0"}, "   0.0000000000000000       to    7.5000000000000000     ", 0},
      {{"-4.0", "-1.0"}, "  -4.0000000000000000       to    0.0000000000000000     ", 0},
      {{"5e-10", "-9.99e-10", "1e-9", "0.0"},
       "  -9.9899999999999996E-010  to    1.0000000000000001E-009",
       3},
      {{"nan", "-2.5", "1", "nan"}, "  -2.5000000000000000       to    1.0000000000000000     ", 0},
  };
  // There are four corners, so a row may hold at most four responses. They must be distinct
  // places, as repeated stations would stop the run.
  const char* corners[] = {"590590.0 1563170.0 ", "601150.0 1563170.0 ", "601150.0 1573730.0 ",
                           "590590.0 1573730.0 "};
  for (const row& r : rows) {
    SCOPED_TRACE(r.range);
    std::string stations = "x y rsp trs\n";
    for (std::size_t k = 0; k < r.responses.size(); ++k)
      stations += corners[k] + r.responses[k] + " S\n";
    auto args = files(stations, "h\n");
    const std::string n = std::to_string(r.responses.size());
    // The last number is nstn + 2*1 + 1, so two stations give 5 and four give 7. Only the console
    // text is compared: the rows with two stations also raise a warning on standard error and so
    // do not end with status 0.
    const std::string summary =
        " Krige response values from            " + n + "  PLSS section centroids.\r\n" +
        " Response range from " + r.range + "\r\n" +
        " no. zero values (|rspstn(i)| < 1e-9) =           " + std::to_string(r.zeros) + "\r\n" +
        " nstn=           " + n + "  idr=           1  nd=nstn+2*idr+1 =           " +
        std::to_string(r.responses.size() + 3) + "\r\n";
    EXPECT_EQ(run(args).out, report_head(summary, "h"));
  }
}

TEST_F(Tool, StationRecordsTakeTheirItemsAcrossLines) {
  // Blank lines before the header are passed over; a label is cut to 8; a line
  // of three items takes its label from the next line, whose station is lost.
  auto args = files(
      "\n  \n  header words\n"
      "590590.0 1563170.0 1.5 FIRST-LABEL\n"
      "601150.0 1563170.0 2.5\n"
      "NEXTLINE 601150.0 1573730.0 3.5 LOST\n"
      "590590.0 1573730.0 4.5 FOURTH\n",
      "h\n0 0 1 a\n0 0 2 b\n0 0 3 c\n");
  // Record 2 finds only three items on its line and takes NEXTLINE from the next; the rest of that
  // line, the station labelled LOST, is dropped. FOURTH therefore becomes station 3, and the
  // targets naming stations 1 to 3 make this numbering visible.
  result got = run(args);
  EXPECT_EQ(got.status, 3);  // three stations: the warning of a plane through them
  // A target that names a station takes over its coordinates, response and label: the targets' own
  // 0 0 and a, b, c appear nowhere. The kriged column is 0 in such rows.
  EXPECT_EQ(
      slurp(args[2]),
      out_header +
          "       1,     590590.,    1563170.,      1.50000000,FIRST-LA,       0,       1\r\n"
          "       2,     601150.,    1563170.,      2.50000000,NEXTLINE,       0,       2\r\n"
          "       3,     590590.,    1573730.,      4.50000000,FOURTH  ,       0,       3\r\n");
}

TEST_F(Tool, KrigesAndCopiesRows) {
  auto args = files(square("25.5", "25.5", "25.5", "25.5"),
                    "target header\n"
                    "601234.0 1571000.0 0 LABEL001\n"
                    "1.0 2.0 3 ignored\n"
                    "595870.0 1568450.0 0 CENTRE-OF-GRID\n");
  // Equal responses make the estimate known beforehand: weights that sum to one give back 25.5 at
  // whatever place. The kriged column is a running count of estimated rows, so it reads 1, 0, 2
  // around the copied row, and the label of the third row is cut to 8 characters.
  result got = run(args);
  EXPECT_EQ(got.out, report_head(four_stations_summary, "target header"));
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(
      slurp(path("out.csv")),
      out_header +
          "       1,     601234.,    1571000.,     25.50000000,LABEL001,       1,       0\r\n"
          "       2,     601150.,    1573730.,     25.50000000,07N12W03,       0,       3\r\n"
          "       3,     595870.,    1568450.,     25.50000000,CENTRE-O,       2,       0\r\n");
}

TEST_F(Tool, ReproducesALinearResponse) {
  // rsp = 10 + 0.001 (x - x0) + 0.002 (y - y0): the drift carries it exactly.
  auto args = files(square("-5.84", "4.72", "25.84", "15.28"),
                    "h\n600000 1570000 0 A\n590590 1563170 0 AT-STN1\n");
  // With the origin at the centre of the square, the first target gives 10 + 0.001 * 4130 + 0.002
  // * 1550 = 10 + 4.13 + 3.10 = 17.23. The second lies exactly on station 1 but has istn 0, so it
  // is estimated: it gets that station's -5.84, yet keeps its own label and counts as kriged.
  result got = run(args);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(
      slurp(path("out.csv")),
      out_header +
          "       1,     600000.,    1570000.,     17.23000000,A       ,       1,       0\r\n"
          "       2,     590590.,    1563170.,     -5.84000000,AT-STN1 ,       2,       0\r\n");
}

TEST_F(Tool, AHeaderOnlyStationFileCannotBeInverted) {
  auto args = files("only a header\n", "h\n1 2 0 A\n");
  spit(path("out.csv"), "old contents\n");
  result got = run(args);
  // No station is not an error by itself: the summary is still printed, with nd = 0 + 2*1 + 1 = 3,
  // and the run stops only when the matrix cannot be inverted. That message goes to standard
  // output.
  EXPECT_EQ(got.out, c1_three + c2(1, args[0]) + c2(2, args[1]) + c2(3, args[2]) +
                         " Krige response values from            0  PLSS section centroids.\r\n"
                         " Response range from    0.0000000000000000       to    "
                         "0.0000000000000000     \r\n"
                         " no. zero values (|rspstn(i)| < 1e-9) =           0\r\n"
                         " nstn=           0  idr=           1  nd=nstn+2*idr+1 =           3\r\n"
                         " Cannot invert kriging matrix\r\n");
  EXPECT_EQ(got.status, 1);
  // The output was already opened, as its argument line shows, but an old table must survive until
  // the run has something to write. Cutting the file at its opening would lose it here.
  EXPECT_EQ(slurp(path("out.csv")), "old contents\n");
}

TEST_F(Tool, RepeatedStationsStopTheRun) {
  // The first pair met names the later station first; the record spanning two
  // lines is named by its first.
  auto args = files("h\n1 1 5 A\n2 2 5 B\n2,\n2 7 SEC9\n1 1 6 C\n", "h\n");
  result got = run(args);
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.out.find(" KRIGMAT: Repeated point: I=    3  J=    2\r\n"), std::string::npos)
      << got.out;
  EXPECT_EQ(got.err, "tolvane: error: " + args[0] +
                         ": stations record 3 (line 4, SEC9) and record 2 (line 3, B) are at the "
                         "same place; remove one of them\n");
}

TEST_F(Tool, EmptyInputsEndWithTheRuntimeReport) {
  auto args = files("", "h\n");
  result stations = run(args);
  // The console holds the three argument lines and no summary, since the run ends while reading
  // the header of the station file. An empty file is thus told apart from one with a header and no
  // records, which gets as far as the matrix.
  EXPECT_EQ(stations.out, c1_three + c2(1, args[0]) + c2(2, args[1]) + c2(3, args[2]));
  EXPECT_EQ(stations.err, "At line 63 of file tolvane (unit = 11, file = '" + args[0] +
                              "')\nRun-time I/O error: End of file\n");
  EXPECT_EQ(stations.status, 2);

  // `args` gets the same three names again; only the contents change. The stations are good now,
  // so the run gets past them and fails at the target header instead.
  args = files(square("1", "2", "3", "4"), "");
  result targets = run(args);
  EXPECT_EQ(targets.err, "At line 101 of file tolvane (unit = 12, file = '" + args[1] +
                             "')\nRun-time I/O error: End of file\n");
  EXPECT_EQ(targets.status, 2);
  // The target header is read before the header row of the table is written, so a run that fails
  // here leaves no half-made table.
  EXPECT_EQ(slurp(args[2]), "");
}

// /dev/full accepts the opening and refuses writes with ENOSPC. The failure is reported at the
// statement that writes the header row because a device gets each record as it is written; a
// regular file is buffered and would report it later, when it is closed.
TEST_F(Tool, AFullOutputDeviceEndsWithTheReportAtTheOutputHeader) {
  auto args = files(square("1", "2", "3", "4"), "h\n");
  result got = run({args[0], args[1], "/dev/full"});
  EXPECT_EQ(got.err,
            "At line 104 of file tolvane (unit = 13, file = '/dev/full')\n"
            "Run-time I/O error: " +
                std::string(std::strerror(ENOSPC)) + "\n");
  EXPECT_EQ(got.status, 2);
}

// A short old file, and one whose tail is cut on a thread beside the run.
TEST_F(Tool, ALongerOutputFileIsCutToWhatThisRunWrote) {
  auto args = files(square("25.5", "25.5", "25.5", "25.5"), "h\n1 1 2 A\n");
  // An old row has 32 bytes, so the old files have 3200 and 128000 bytes, both far longer than the
  // 160 bytes (two lines of 80) of the new table. Any old bytes left after them would show in the
  // comparison of the whole file.
  for (const int rows : {100, 4000}) {
    std::string old;
    for (int k = 0; k < rows; ++k) old += "an old row of the previous run\r\n";
    spit(args[2], old);
    EXPECT_EQ(run(args).status, 0) << rows;
    EXPECT_EQ(
        slurp(args[2]),
        out_header +
            "       1,     601150.,    1563170.,     25.50000000,07N12W02,       0,       2\r\n")
        << rows;
  }
}

TEST_F(Tool, ABlankTargetHeaderEchoesOneBlank) {
  auto args = files(square("25.5", "25.5", "25.5", "25.5"), "\n");
  // A blank line is accepted as the target header, while a file without any line ends with an
  // end-of-file report. With no target records after it the run is still a success.
  result got = run(args);
  EXPECT_EQ(got.out, report_head(four_stations_summary, ""));
  EXPECT_EQ(got.status, 0);
}

TEST_F(Tool, AClosedStandardOutputNeverLandsInAFile) {
  auto args = files(square("25.5", "25.5", "25.5", "25.5"), "h\n1 1 2 A\n");
  std::string stations = slurp(args[0]);
  // If the station file were given descriptor 1, the console lines would be written into it, and
  // if the output file were, they would land in the table. So both are compared in full. The lost
  // console output is no failure: the status stays 0.
  result got = run(args, setup::stdout_closed);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(slurp(args[0]), stations);
  EXPECT_EQ(
      slurp(args[2]),
      out_header +
          "       1,     601150.,    1563170.,     25.50000000,07N12W02,       0,       2\r\n");
}

// Failing writes that the system would otherwise answer with a signal.
TEST_F(Tool, WritesRefusedBySignalEndWithTheRuntimeReport) {
  std::string targets = "h\n";
  // With the header, 101 lines of 80 bytes make 8080 bytes, well over the 4000 that
  // setup::small_files allows. Naming station 1 in each target keeps the rows plain copies.
  for (int k = 0; k < 100; ++k) targets += "0 0 1 a\n";  // 8 KB of rows
  auto args = files(square("25.5", "25.5", "25.5", "25.5"), targets);
  struct row {
    setup how;
    std::string err;
  };
  // The broken pipe shows at the first console statement, before a file is opened. By default
  // SIGPIPE and SIGXFSZ would end the process without a word, so a report with status 2 proves
  // that the failed write came back to the program as an error.
  const row rows[] = {
      {setup::stdout_broken_pipe,
       "At line 45 of file tolvane (unit = 6, file = 'stdout')\nRun-time I/O error: " +
           std::string(std::strerror(EPIPE)) + "\n"},
      // The output file is buffered: the records reach it when it is closed.
      {setup::small_files, "At line 123 of file tolvane (unit = 13, file = '" + args[2] +
                               "')\nRun-time I/O error: " + std::string(std::strerror(EFBIG)) +
                               "\n"},
  };
  for (const row& r : rows) {
    result got = run(args, r.how);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.status, 2);
  }
}

// Passes that stop before the end of their file say so on standard error and
// end with exit status 3; the rows before the stop stand.
TEST_F(Tool, InputCutShortIsReported) {
  const std::string good = square("25.5", "25.5", "25.5", "25.5");
  struct row {
    std::string stations;
    std::string targets;
    std::string warning;
    int rows;
  };
  std::string long_targets = "h\n";
  for (int k = 0; k < 5001; ++k) long_targets += "1 1 1 A\n";
  // `rows` counts the table lines without the header. A record that cannot be taken ends its pass,
  // even if good ones follow: "5 5 5 Y" is not read as a station, and target C after the unknown
  // station 5 gets no row. The allowed station numbers are 0, for an estimate, to the 4 stations
  // stored, so -1 is refused as the first record and leaves a table of the header alone.
  const row rows[] = {
      {good + "abc 1 2 X\n5 5 5 Y\n", "h\n596000 1568000 0 A\n",
       "stn.txt: record 5 (line 6) cannot be read: Bad real number in item 1 of list input", 1},
      {good, "h\n596000 1568000 0 A\n597000 1569000 0 B\n598000 1570000\n",
       "tgt.txt: record 3 (line 4) is cut off by the end of the file", 2},
      {good, "h\n596000 1568000 0 A\n596000 1568000 2.5 B\n",
       "tgt.txt: record 2 (line 3) cannot be read: Bad integer for item 3 in list input", 1},
      {good, "h\n596000 1568000 0 A\n597000 1569000 5 B\n596000 1568000 0 C\n",
       "tgt.txt: record 2 (line 3) names station 5, outside 0 ... 4", 1},
      {good, "h\n1 1 -1 B\n", "tgt.txt: record 1 (line 2) names station -1, outside 0 ... 4", 0},
      {good, long_targets,
       "tgt.txt: more than 5000 target records; reading stopped after record 5000 (line 5001)",
       5000},
  };
  for (const row& r : rows) {
    auto args = files(r.stations, r.targets);
    result got = run(args);
    EXPECT_EQ(got.err, "tolvane: warning: " + dir_ + "/" + r.warning + "\n");
    EXPECT_EQ(got.status, 3) << r.warning;
    std::string out = slurp(args[2]);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), r.rows + 1) << r.warning;
  }
}

TEST_F(Tool, ACleanEndOfFileIsNoWarning) {
  // Lines of nothing but blanks and tabs after the last record begin no new one, so they must not
  // be taken for a record cut off by the end of the file.
  auto args = files(square("25.5", "25.5", "25.5", "25.5") + "\n   \n\t\n",
                    "h\n596000 1568000 0 A\n\n  \n");
  result got = run(args);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

TEST_F(Tool, MoreThan750StationsAreCutAndReported) {
  std::string stations = "h\n";
  // The stations form a grid of 30 columns, 100 ft apart. Station k = 750 falls at column 0 of row
  // 25, a place of its own, so the run is stopped by the limit and not by a repeated point. The
  // matrix then has 750 + 2*1 + 1 = 753 rows.
  for (int k = 0; k < 751; ++k)
    stations += std::to_string(590000 + 100 * (k % 30)) + " " +
                std::to_string(1560000 + 100 * (k / 30)) + " 1.5 S\n";
  auto args = files(stations, "h\n");
  result got = run(args);
  EXPECT_NE(got.out.find(" nstn=         750  idr=           1  nd=nstn+2*idr+1 =         753"),
            std::string::npos);
  EXPECT_EQ(got.err, "tolvane: warning: " + args[0] +
                         ": more than 750 station records; reading stopped after record 750 "
                         "(line 751)\n");
  EXPECT_EQ(got.status, 3);
}

// The bundled example runs clean: every target gets a 78-column row, and the
// rows that name a station carry that station's values.
TEST_F(Tool, TheBundledExampleRunsClean) {
  // TOLVANE_SRC must be set to the source directory, since a std::string cannot be made from the
  // null that getenv gives otherwise.
  const std::string src = std::getenv("TOLVANE_SRC");
  result got = run({src + "/examples/stations.txt", src + "/examples/targets.txt", path("k.csv")});
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  std::vector<std::string> trs;  // TRS label of station k at k - 1
  std::istringstream stations(slurp(src + "/examples/stations.txt"));
  std::string line;
  // The header is passed over so that trs[0] belongs to station 1. The label is the text after the
  // last blank of the line, so the example's lines must separate it by a blank and must not end in
  // one.
  std::getline(stations, line);
  while (std::getline(stations, line)) trs.push_back(line.substr(line.rfind(' ') + 1));
  std::istringstream rows(slurp(path("k.csv")));
  int n = 0, copied = 0;
  while (std::getline(rows, line)) {
    // getline takes off the line feed but leaves the CR. The width must be right before the
    // columns are cut out below, which is why this check is an ASSERT.
    ASSERT_EQ(line.size(), 79u) << line;  // 78 columns and the CR
    EXPECT_EQ(line.back(), '\r');
    // n counts lines including the header. It is raised here before the rows are checked, so the
    // first row sees n = 2 and its record number must be n - 1 = 1.
    if (n++ == 0) continue;
    EXPECT_EQ(std::stoi(line.substr(0, 8)), n - 1);
    // Column 70 holds istn, which is 0 for an estimated row. For a copied row the TRS field must
    // be the label of that station and the kriged field must be 0; at() throws if the number is
    // beyond the stations read above.
    if (int istn = std::stoi(line.substr(70, 8)); istn != 0) {
      ++copied;
      EXPECT_EQ(line.substr(52, 8), trs.at(istn - 1)) << line;
      EXPECT_EQ(line.substr(61, 8), "       0") << line;
    }
  }
  // The header and 200 targets. The check on `copied` guards the one before it: without a copied
  // row the comparison of labels would have tested nothing.
  EXPECT_EQ(n, 201);
  EXPECT_GT(copied, 0);
}

}  // namespace

namespace {

// Stations from (x, y) pairs, each with response 10 + k and label S<k>.
std::string station_lines(const std::vector<std::pair<double, double>>& at) {
  std::string s = "x y rsp trs\n";
  char line[96];
  int k = 0;
  for (auto [x, y] : at) {
    ++k;
    // Seven decimals are needed by two callers: the station moved by 1e-6 ft would fall back onto
    // the line with fewer than six, and stations given in degrees lie only about 0.017 apart.
    std::snprintf(line, sizeof line, "%.7f, %.7f, %d, S%d\n", x, y, 10 + k, k);
    s += line;
  }
  return s;
}

// rows x cols section centroids, one mile apart, jittered by up to 250 ft,
// with the first at (x, y); or the same in degrees when scaled.
std::vector<std::pair<double, double>> sections(int rows, int cols, double x, double y,
                                                double per_mile = 5280.0) {
  std::vector<std::pair<double, double>> at;
  // A fixed seed gives the same stations in each run, so whether a set is warned of does not
  // change from one run to the next. The unsigned arithmetic wraps around by definition.
  unsigned seed = 7;
  auto jitter = [&] {
    seed = seed * 1103515245u + 12345u;
    // The remainder 0 ... 999 becomes -0.5 ... 0.499, hence -250 ... 249.5 ft at the default
    // scale. In degrees, with per_mile = 1/60, the same shift is scaled along to about 0.0008. Two
    // neighbours a mile apart can come at most about 500 ft closer, so no point repeats.
    return (double((seed >> 8) % 1000) / 1000.0 - 0.5) * 500.0 / 5280.0 * per_mile;
  };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      at.emplace_back(x + c * per_mile + jitter(), y + r * per_mile + jitter());
  return at;
}

}  // namespace

// A kriging system that is singular or nearly so is warned of, with its
// reciprocal condition number, and its rows are written all the same;
// ordinary sets of sections in feet are not.
TEST_F(Tool, NearlySingularSystemsAreWarnedOf) {
  struct row {
    const char* what;
    std::vector<std::pair<double, double>> at;
    bool warns;
  };
  std::vector<std::pair<double, double>> moved;
  for (int k = 0; k < 6; ++k) moved.emplace_back(600000.0 + 5280.0 * k, 1570000.0);
  // The third station leaves the line by a millionth of a foot. The matrix is then no longer
  // exactly singular, so a check for a zero pivot alone could miss it, while the condition number
  // still shows it.
  moved[2].second += 1e-6;
  // On a line, or with fewer than three stations, the drift terms cannot be told apart. The sets
  // in feet that must stay silent guard the other side: many stations, or coordinates far from the
  // drift origin, are no reason to warn.
  const row rows[] = {
      {"six on an east-west line",
       {{600000, 1570000},
        {605280, 1570000},
        {610560, 1570000},
        {615840, 1570000},
        {621120, 1570000},
        {626400, 1570000}},
       true},
      {"six on a line, one moved off it by 1e-6 ft", moved, true},
      {"three on a slanting line", {{600000, 1570000}, {605280, 1573000}, {610560, 1576000}}, true},
      {"two stations", {{600000, 1570000}, {605280, 1570100}}, true},
      {"one station", {{600000, 1570000}}, true},
      {"nine sections in degrees", sections(3, 3, -105.0, 40.0, 1.0 / 60.0), true},
      {"nine sections in feet", sections(3, 3, 590000.0, 1565000.0), false},
      {"a township far from the drift origin", sections(6, 6, 2500000.0, 400000.0), false},
      {"four sections",
       {{600000, 1570000}, {605280, 1570000}, {600000, 1575280}, {605280, 1575280}},
       false},
      {"400 sections", sections(20, 20, 540000.0, 1510000.0), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Two targets to krige among the stations and one copy.
    const double x = r.at[0].first, y = r.at[0].second;
    char targets[160];
    // A and C are estimated near the first station, while B copies station 1. The table must have
    // these three rows and the header whether or not the system is warned of.
    std::snprintf(targets, sizeof targets, "h\n%.1f %.1f 0 A\n1 1 1 B\n%.1f %.1f 0 C\n", x + 100,
                  y + 100, x + 1000, y + 1000);
    auto args = files(station_lines(r.at), targets);
    result got = run(args);
    std::string out = slurp(args[2]);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
    if (!r.warns) {
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0);
      continue;
    }
    EXPECT_EQ(got.status, 3);
    // The first line; estimates far off may add warnings of rows written as asterisks.
    const std::string first = got.err.substr(0, got.err.find('\n') + 1);
    // `first` is the first warning with its line feed, or empty if there is none, as npos + 1 is
    // 0. The number cannot be known beforehand, so the fixed text before and after it is compared
    // and the number cut out from between.
    const std::string head = "tolvane: warning: " + args[0] +
                             ": the kriging system is singular or nearly so (reciprocal "
                             "condition number ";
    const std::string tail = "); the estimates are not reliable\n";
    ASSERT_EQ(first.substr(0, head.size()), head) << got.err;
    // There must be at least one character between head and tail. Otherwise the subtraction of
    // unsigned sizes below would wrap to a huge length and the substr would give a wrong text.
    ASSERT_GT(first.size(), head.size() + tail.size());
    EXPECT_EQ(first.substr(first.size() - tail.size()), tail);
    const std::string num = first.substr(head.size(), first.size() - head.size() - tail.size());
    // Two significant digits, and below the floor.
    const double rc = std::strtod(num.c_str(), nullptr);
    // Printing the parsed value again with two significant digits must give the same text. More
    // digits, or another notation, would come out differently.
    char again[32];
    std::snprintf(again, sizeof again, "%.2g", rc);
    EXPECT_EQ(num, again);
    EXPECT_LT(rc, 1e-8);
  }
}

TEST_F(Tool, ThreeStationsAreWarnedOfAsAPlane) {
  // Well conditioned, but the drift alone fixes the weights.
  auto args = files(station_lines({{600000, 1570000}, {605280, 1570000}, {600000, 1575280}}),
                    "h\n600100 1570100 0 A\n");
  // Three stations meet the three drift terms, 2*1 + 1, so the estimate is the plane whatever the
  // data say. These three form a right angle, so the condition number raises no alarm, and the
  // warning has to come from the count of stations.
  result got = run(args);
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.err, "tolvane: warning: " + args[0] +
                         ": only 3 stations, no more than the drift terms; the estimates are the "
                         "plane through them, not kriged from the data, and are not reliable\n");
}

// What a spreadsheet export or a mix-up of files gives without a word: a
// deleted header row, rows of only separators after the data, targets in
// other units than the stations. Each is warned of once per kind and file
// with status 3; rows are written as before, and a row holding no value is
// no record at all.
TEST_F(Tool, SpreadsheetMistakesAreWarnedOf) {
  // The responses differ here so that a copied row tells which station it came from. The fifth
  // station lies at the place of target A.
  const std::string good =
      square("25.5", "26.5", "27.5", "28.5") + "596000.0, 1568000.0, 29.5, 07N12W05\n";
  // The text after the first line end, so the first station now stands where the header belongs.
  // It is lost, and station 1 becomes 07N12W02 with 26.5, which is what the second row of the
  // table must show.
  const std::string no_header = good.substr(good.find('\n') + 1);
  const std::string targets = "h\n596000 1568000 0 A\n600000 1570000 1 B\n";
  const std::string deleted = "the header row missing?)";
  struct row {
    const char* what;
    std::string stations, targets;
    std::string warnings;    // {stn} and {tgt} stand for the file names
    std::string second_row;  // columns 36 ... 60 of the second row: response and TRS
    int rows = 2;
  };
  const row rows[] = {
      {"a station file without its header row", no_header, targets,
       "{stn}: line 1 reads as a station record but was passed over as the header: that station "
       "is not used (is " +
           deleted + "\n",
       "     26.50000000,07N12W02"},
      {"a blank line, then the stations", "\n" + no_header, targets,
       "{stn}: line 2 reads as a station record but was passed over as the header: that station "
       "is not used (is " +
           deleted + "\n",
       "     26.50000000,07N12W02"},
      {"a target file without its header row", good,
       "600000 1570000 1 X\n596000 1568000 0 A\n600000 1570000 1 B\n",
       "{tgt}: line 1 reads as a target record but was passed over as the header: that target "
       "gets no row (is " +
           deleted + "\n",
       "     25.50000000,07N12W01"},
      {"rows of commas after the stations", good + ",,,\n,,,\n,,,\n,,,\n,,,\n", targets,
       "{stn}: the record at line 7 holds no value, only separators (an empty spreadsheet row?); "
       "it was skipped (3 records in all)\n",
       "     25.50000000,07N12W01"},
      {"rows of commas and semicolons among the targets", good,
       "h\n596000 1568000 0 A\n,,,\n;;;\n600000 1570000 1 B\n,,,\n",
       "{tgt}: the record at line 3 holds no value, only separators (an empty spreadsheet row?); "
       "it was skipped (2 records in all)\n",
       "     25.50000000,07N12W01"},
      {"targets in metres, stations in feet", good,
       "h\n181700 478000 0 A\n600000 1570000 1 B\n182000 478300 0 C\n",
       "{tgt}: record 1 (line 2) lies 1.16e+06 ft from the nearest station, farther than the "
       "stations lie from each other (at most 1.49e+04 ft): mixed units or coordinate systems, "
       "or a far extrapolation; its estimate is not reliable (2 records in all)\n",
       "     25.50000000,07N12W01", 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto args = files(r.stations, r.targets);
    const result got = run(args);
    std::string want = r.warnings;
    // The inner loop replaces a placeholder until none is left. It ends because the text put in, a
    // prefix and a file name, does not hold the placeholder again.
    for (const auto& [name, arg] : {std::pair{"{stn}", args[0]}, std::pair{"{tgt}", args[1]}})
      for (std::size_t at; (at = want.find(name)) != std::string::npos;)
        want.replace(at, std::strlen(name), "tolvane: warning: " + arg);
    EXPECT_EQ(got.err, want);
    EXPECT_EQ(got.status, 3);
    const std::string out = slurp(args[2]);
    // The search passes the line ends of the header and of the first row, so `second` is where the
    // second row starts. If the table is too short this may be a wrong place, so the number of
    // lines is asserted before it is used.
    const std::size_t second = out.find('\n', out.find('\n') + 1) + 1;
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), r.rows + 1) << out;
    EXPECT_EQ(out.substr(second + 35, 25), r.second_row);
  }
}

// A file saved as UTF-16 or in a workbook's own format is no text file: the
// run stops at it with status 1, before its bytes are read as records.
TEST_F(Tool, AFileThatIsNotTextStops) {
  const std::string good = square("25.5", "26.5", "27.5", "28.5");
  const std::string targets = "h\n596000 1568000 0 A\n";
  std::string utf16 = "\xff\xfe";
  // Each character is followed by a zero byte, the low-byte-first order that the mark ff fe
  // announces. The targets further down use the mark fe ff and put the zero byte first, so both
  // orders are covered.
  for (char c : good) utf16 += std::string{c, '\0'};
  // The length 8 is given because the bytes include zeros; without it the string would end after
  // its fifth byte.
  const std::string workbook = std::string("PK\x03\x04\x14\x00\x06\x00", 8) + "[Content_Types].xml";
  struct row {
    const char* what;
    std::string stations, targets;
    int arg;  // the file that stops the run
  };
  const row rows[] = {
      {"UTF-16 stations", utf16, targets, 1},
      {"a workbook as the station file", workbook, targets, 1},
      {"a workbook as the target file", good, workbook, 2},
      {"UTF-16 targets", good,
       [&] {
         std::string t = "\xfe\xff";
         for (char c : targets) t += std::string{'\0', c};
         return t;
       }(),
       2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto args = files(r.stations, r.targets);
    const result got = run(args);
    EXPECT_EQ(got.err, "tolvane: error: " + args[r.arg - 1] +
                           ": not a text file (UTF-16 or a spreadsheet's own format?); save it "
                           "as CSV\n");
    EXPECT_EQ(got.status, 1);
    const std::string head = c1_three + c2(1, args[0]) + c2(2, args[1]) + c2(3, args[2]);
    // A target file stops the run after the station lines, before its header is echoed.
    std::string summary = four_stations_summary;
    // The largest response is 28.5 in this square, so the upper end of the range is changed in the
    // shared summary. Both numbers have four characters, so the padding stays right.
    summary.replace(summary.find("25.5"), 4, "28.5");
    EXPECT_EQ(got.out, r.arg == 1 ? head : head + summary);
    // Even with a bad target file the table stays empty: its header row is written only after the
    // target header has been accepted.
    EXPECT_EQ(slurp(args[2]), "");
  }
}

// Records and rows that were not taken as written: one warning per kind and
// file, after the rows, naming the first record and how many in all; the
// rows are written as before and the run ends with status 3.
TEST_F(Tool, RecordsNotTakenAsWrittenAreWarnedOf) {
  const std::string good = square("25.5", "25.5", "25.5", "25.5");
  const std::string one_target = "h\n596000 1568000 0 A\n";
  struct row {
    const char* what;
    std::string stations, targets;
    std::vector<std::string> warnings;  // file name, then its text
    // Table lines without the header, or -1 for a run that stores no station and ends before the
    // table.
    int rows;
  };
  // Warnings of one file come by kind, not by record: x (record 1), y (record 3), istn (record 2),
  // then the distance. A missing value is taken from the record before, or is 0 or blanks in the
  // first, so x = 0 puts that target 590590 ft or 5.91e+05 away. In the row of wide values, 1e12
  // needs 14 characters with its point and has 12, and 3260000000 with eight decimals needs 19 and
  // has 16. All three rows carry that response: 3 records.
  const row rows[] = {
      {"null responses in two station records",
       "x y rsp trs\n590590.0, 1563170.0, 1, S1\n601150.0, 1563170.0, , S2\n"
       "601150.0, 1573730.0,, S3\n590590.0, 1573730.0, 4, S4\n",
       one_target,
       {"stn.txt",
        "record 2 (line 3) gives no value for the response; the value of the record "
        "before is used (2 records in all)"},
       1},
      {"a slash cuts off the label of the first station, and a response and label later",
       "x y rsp trs\n590590.0, 1563170.0, 1 /\n601150.0, 1563170.0 /\n"
       "601150.0, 1573730.0, 3, S3\n590590.0, 1573730.0, 4, S4\n",
       one_target,
       {"stn.txt",
        "record 2 (line 3) gives no value for the response; the value of the record before is used",
        "stn.txt",
        "record 1 (line 2) gives no value for the label; blanks are used (2 records in all)"},
       1},
      {"a station label holding a comma",
       good + "596000.0, 1568000.0, 7, \"07,N12\"\n",
       one_target,
       {"stn.txt",
        "record 5 (line 6) has a label holding a comma; the rows that copy this station do not "
        "have seven fields"},
       1},
      {"null x and istn in target records",
       good,
       "h\n,1568000 0 A\n596000 1568000,,B\n597000,,0 C\n",
       {"tgt.txt", "record 1 (line 2) gives no value for x; 0 is used", "tgt.txt",
        "record 3 (line 4) gives no value for y; the value of the record before is used", "tgt.txt",
        "record 2 (line 3) gives no value for istn; the value of the record before is used",
        "tgt.txt",
        "record 1 (line 2) lies 5.91e+05 ft from the nearest station, farther than the stations "
        "lie from each other (at most 1.49e+04 ft): mixed units or coordinate systems, or a far "
        "extrapolation; its estimate is not reliable"},
       3},
      {"a target label holding a carriage return",
       good,
       "h\n596000 1568000 0 'A\rB'\n",
       {"tgt.txt",
        "record 1 (line 2) has a label holding a carriage return; its row does not have "
        "seven fields"},
       1},
      {"target lines that end in a carriage return alone",
       good,
       "h\r596000 1568000 0 A\r597000 1568000 0 B\r",
       {"tgt.txt",
        "the rest of line 1 after record 1 was not read, as a carriage return without "
        "a line feed does not end a line"},
       1},
      {"one line with a lone carriage return among line feeds",
       good,
       "h\n596000 1568000 0 A\r597000 1568000 0 B\n598000 1568000 0 C\n",
       {"tgt.txt",
        "the rest of line 2 after record 1 was not read, as a carriage return without "
        "a line feed does not end a line"},
       2},
      {"station lines that end in a carriage return alone",
       "x y rsp trs\r590590.0, 1563170.0, 1, S1\r601150.0, 1563170.0, 2, S2\r",
       one_target,
       {"stn.txt",
        "the rest of line 1 after the header was not read, as a carriage return "
        "without a line feed does not end a line"},
       -1},
      {"values too wide for their fields",
       square("3.26e9", "25.5", "25.5", "25.5"),
       "h\n1 1 1 A\n1e12 1568000 0 B\n1 1 1 C\n",
       {"tgt.txt",
        "record 2 (line 3) lies 1e+12 ft from the nearest station, farther than the stations lie "
        "from each other (at most 1.49e+04 ft): mixed units or coordinate systems, or a far "
        "extrapolation; its estimate is not reliable",
        "out.csv", "record 2: the x coordinate 1e+12 does not fit its field; written as asterisks",
        "out.csv",
        "record 1: the response 3.26e+09 does not fit its field; written as asterisks (3 records "
        "in all)"},
       3},
      {"the stop of a pass comes before the notes of its file",
       good,
       "h\n596000 1568000,,A\n596000 1568000 9 B\n",
       {"tgt.txt", "record 2 (line 3) names station 9, outside 0 ... 4", "tgt.txt",
        "record 1 (line 2) gives no value for istn; 0 is used"},
       1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto args = files(r.stations, r.targets);
    // The rows share one directory, so the table of the row before would still be there. It must
    // go, or the run that stops before its table would be judged by old contents.
    std::filesystem::remove(args[2]);
    const std::string stations = slurp(args[0]), targets = slurp(args[1]);
    result got = run(args);
    std::string want;
    // The list holds pairs of a file name and its text, hence the step of 2. The comparison below
    // is of the whole of standard error, so an extra warning or another order fails too.
    for (std::size_t k = 0; k + 1 < r.warnings.size(); k += 2)
      want += "tolvane: warning: " + path(r.warnings[k]) + ": " + r.warnings[k + 1] + "\n";
    EXPECT_EQ(got.err, want);
    const std::string out = slurp(args[2]);
    if (r.rows < 0) {
      // No station stored: the run stops before the table.
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(out.substr(0, out_header.size()), out_header);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), r.rows + 1);
    // The runs have warned about these inputs, but must not have changed a byte of them.
    EXPECT_EQ(slurp(args[0]), stations);
    EXPECT_EQ(slurp(args[1]), targets);
  }
}
