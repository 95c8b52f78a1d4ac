/*
 * Checks the utility library by calling it on small tables of inputs and comparing exact results,
 * down to blanks, line ends and bytes. Calls that are expected to end the run go through the Files
 * fixture, which runs them in a child process and compares exit status, standard output and
 * standard error; other calls run in the test process itself. Input files are written to the
 * fixture's temporary directory just before the call that reads them. Some tests change
 * process-wide state, namely the allocation high-water mark, the table of system calls, the binary
 * piece limit and the working directory, so the order of setting, calling and restoring matters
 * there.
 */
#include "tolvane/utl/utl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "tests/support/support.hpp"
#include "textio/internal/binary.hpp"
#include "textio/internal/sys.hpp"
#include "tolvane/textio/textio.hpp"

// The largest single allocation since the last reset: a writer must not
// copy a large grid. The replacements pair malloc with free, which the
// compiler takes for a mismatch wherever it inlines them.
static std::size_t largest_allocation = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Records the request before trying to meet it. A request for zero bytes becomes one byte, because
// malloc(0) may return null and would then be mistaken for exhausted memory. Strings and vectors
// with the standard allocator pass through here too, so their buffers are counted.
void* operator new(std::size_t n) {
  if (n > largest_allocation) largest_allocation = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
// The sized form must release with free as well, since the block came from malloc whichever form
// of delete the compiler picks.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

#pragma GCC diagnostic pop

namespace {

using namespace std::literals;

// Compares unequal to itself, so a result expected to be this value needs same() further down
// instead of a plain equality check.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Keeps the trailing blanks, so a comparison with the result also checks the padding of the
// fixed-length text.
template <std::size_t N>
std::string str(const std::array<char, N>& a) {
  return {a.data(), a.size()};
}

// Fills with blanks up to n characters. A text longer than n would be cut, so the expected value
// has to fit.
std::string padded(std::string s, std::size_t n) {
  s.resize(n, ' ');
  return s;
}

// Builds a blank-padded label. The copy has no bound of its own, so s may hold at most 32
// characters; the longest label used below has exactly 32.
std::array<char, 32> label(std::string_view s) {
  std::array<char, 32> l;
  l.fill(' ');
  std::copy(s.begin(), s.end(), l.begin());
  return l;
}

using support::slurp;

// Fixture shared by the file-based and stopping tests. The aliases below, such as ErrorStops and
// YearTable, are this same class under another name, which gives each group its own suite name
// without a class of its own.
class Files : public support::temp_dir_test {
 protected:
  // Returns the full path because the tests need it twice: as the argument of the reader and as
  // the tail of the error line they expect.
  std::string make(std::string_view name, std::string_view content) const {
    support::spit(path(name), content);
    return path(name);
  }

  // Runs f in a child process with standard output going to a file, and checks
  // the exit status, standard error against a pattern and the exact bytes of
  // standard output.
  void expect_exit(const std::function<void()>& f, int status, const std::string& out,
                   const std::string& err) const {
    // The child has its own copy of memory, so what f stores in captured variables is not seen
    // here afterwards. Files it creates or changes are seen, and some tests check them after the
    // call.
    EXPECT_EQ(support::child_stdout(f, status, err), out);
  }
  // An error stop: its one console line, nothing on standard error, status 1.
  void expect_stop(const std::function<void()>& f, const std::string& line) const {
    // The console line starts with one blank and ends with carriage return and line feed, so
    // callers pass only the text between. The pattern ^$ demands an empty standard error.
    expect_exit(f, 1, " " + line + "\r\n", "^$");
  }
  // The runtime I/O error report: nothing on standard output, status 2.
  void expect_io_report(const std::function<void()>& f, const std::string& err) const {
    // err is a pattern and not plain text, which is why callers escape the parentheses of the
    // expected report.
    expect_exit(f, 2, "", err);
  }
};

// ---- Error stops -------------------------------------------------------------

using ErrorStops = Files;

// The message and the name are each trimmed and joined by one blank. The number lines show the
// fixed width of their fields: 2.5 fills 25 characters including five trailing blanks, and these
// are not trimmed away.
TEST_F(ErrorStops, WriteOneTrimmedLineAndEndTheRun) {
  expect_stop([] { utl::error("Cannot open file x.txt   "); }, "Cannot open file x.txt");
  expect_stop([] { utl::error2("Error opening file  ", "a b.txt  "); },
              "Error opening file a b.txt");
  expect_stop([] { utl::errorint("Count", std::numeric_limits<std::int32_t>::min()); },
              "Count  -2147483648");
  expect_stop([] { utl::errordbl("Value out of range in BINFIND", 2.5); },
              "Value out of range in BINFIND    2.5000000000000000     ");
  // A blank text still has trimmed length 1, so one blank is written after the leading one. In the
  // next case the joining blank and the one blank left of the name give two blanks at the end.
  expect_stop([] { utl::error("   "); }, " ");
  expect_stop([] { utl::error2("Cannot open file", "   "); }, "Cannot open file  ");
}

// ---- String helpers ----------------------------------------------------------

TEST(Lengths, TrailingBlanksOnly) {
  struct row {
    std::string_view text;
    std::int32_t len0, len;
  };
  // The two lengths differ only for a blank or empty text, 0 against 1. A tab or a null character
  // counts as text. The last row needs the sv suffix, because a plain literal turned into a view
  // would end at its null character.
  const row rows[] = {
      {"abc  ", 3, 3}, {"  abc", 5, 5}, {"   ", 0, 1}, {"", 0, 1}, {"ab\t", 3, 3}, {"a\0 "sv, 2, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.text));
    EXPECT_EQ(utl::length0(r.text), r.len0);
    EXPECT_EQ(utl::length(r.text), r.len);
  }
}

TEST(Uppercase, AsciiLettersOnly) {
  // The characters around the letters are neighbours of the letter ranges: the backquote stands
  // just before a, the brace just after z and @ just before A. The two high bytes check that
  // letters outside ASCII stay as they are.
  std::string t = "az_09AZ{`@\xe4\xff q";
  utl::uppercase(t);
  EXPECT_EQ(t, "AZ_09AZ{`@\xe4\xff Q");
}

TEST(Linefix, CleansAndClassifies) {
  struct row {
    std::string in;
    std::int32_t result;
    std::string out;
  };
  // The result is 1 for a comment, -1 for a line that is blank after cleaning and 0 for other
  // lines. A # counts only in the first column, so a blank or a tab before it makes the line data.
  // Control characters and bytes from 127 up become blanks one for one, so columns do not shift.
  // The row with a null character states its length, 6, to keep that character.
  const row rows[] = {
      {"#a\tb", 1, "#a b"}, {" #a", 0, " #a"},
      {"\t#a", 0, " #a"},   {"\t\t", -1, "  "},
      {"a\tb", 0, "a b"},   {std::string("\r\n\x7f\x80\xff\0", 6), -1, "      "},
      {"x\x1f~", 0, "x ~"}, {"", -1, ""},
  };
  for (const row& r : rows) {
    std::string line = r.in;
    SCOPED_TRACE(r.out);
    EXPECT_EQ(utl::linefix(line), r.result);
    EXPECT_EQ(line, r.out);
  }
}

TEST(Eol, SkipsBlanksFromPos) {
  struct row {
    std::string_view line;
    std::int32_t pos;
    bool result;
    std::int32_t after;
  };
  // Positions count from 1 and move to the first character that is not a blank. In "abc   " from
  // column 4 the columns 4 to 6 are blank, so the position ends at 7, one past the line. A start
  // already beyond that, such as 9, is left alone. A tab stops the skipping.
  const row rows[] = {
      {"  a", 1, false, 3}, {"abc   ", 4, true, 7}, {"abc   ", 9, true, 9},
      {"abc", 2, false, 2}, {"a \tb", 2, false, 3}, {"", 1, true, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line) + "|" + std::to_string(r.pos));
    std::int32_t pos = r.pos;
    EXPECT_EQ(utl::eol(r.line, pos), r.result);
    EXPECT_EQ(pos, r.after);
  }
}

// ---- Token readers -----------------------------------------------------------

TEST(Charin, Tokens) {
  struct row {
    std::string_view line;
    std::int32_t start;
    std::string token;
    std::int32_t next, istat;
  };
  // next is the column just after the token: in "  ab cd" the token ab takes columns 3 and 4, so
  // next is 5, and reading on from there gives cd and 8. Status -1 with a blank token means
  // nothing usable was left. An empty quoted token has status 0, and this is how the two are told
  // apart.
  const row rows[] = {
      {"  ab cd", 1, "ab", 5, 0},
      {"  ab cd", 5, "cd", 8, 0},
      {"ab   ", 3, "", 6, -1},  // blank from start on
      {"ab", 3, "", 3, -1},     // start beyond the end: nothing read
      {"ab", 7, "", 7, -1},
      {"x \"a b\"cd", 2, "a b", 8, 0},  // quoted, letters follow the closing quote
      {"x \"a b\"cd", 8, "cd", 10, 0},
      {"\"\"x", 1, "", 3, 0},           // empty quoted token
      {"  \"abc def", 1, "", 11, -1},   // no closing quote
      {"a\"b\" c", 1, "a\"b\"", 5, 0},  // quotes inside an unquoted token
      {"a\tb c", 1, "a\tb", 4, 0},      // a tab is not a blank
      {"\"a 'b' c\"", 1, "a 'b' c", 10, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line) + "|" + std::to_string(r.start));
    // Both outputs start at a value that no row expects, so a reader that forgot to set one of
    // them, on a failure for instance, would be caught.
    std::int32_t next = -99, istat = -99;
    EXPECT_EQ(str(utl::charin(r.line, r.start, next, istat)), padded(r.token, 256));
    EXPECT_EQ(next, r.next);
    EXPECT_EQ(istat, r.istat);
  }
}

// pos is passed both as the start and as the output, the way a line is walked token by token. The
// position follows the line and not the cut result: the 300 characters end at column 300, so pos
// becomes 301 although 256 were returned. The word tail then takes columns 303 to 306, giving 307,
// and a further read leaves pos there.
TEST(Charin, LongTokenIsCutTo256AndWalkingGoesOn) {
  std::string token;
  for (int k = 0; k < 300; ++k) token += static_cast<char>('a' + k % 26);
  std::string line = token + "  tail";
  std::int32_t pos = 1, istat = 0;
  EXPECT_EQ(str(utl::charin(line, pos, pos, istat)), token.substr(0, 256));
  EXPECT_EQ(istat, 0);
  EXPECT_EQ(pos, 301);
  EXPECT_EQ(str(utl::charin(line, pos, pos, istat)), padded("tail", 256));
  EXPECT_EQ(pos, 307);
  EXPECT_EQ(str(utl::charin(line, pos, pos, istat)), padded("", 256));
  EXPECT_EQ(istat, -1);
  EXPECT_EQ(pos, 307);
}

TEST(Realin, Conversions) {
  struct row {
    std::string line;
    double value;
    std::int32_t next, istat;
  };
  // A failed conversion gives 0 and a status, yet next still moves past the token, so the caller
  // can go on with the rest of the line. An exponent may come without its letter: 2.5-1 is 2.5
  // times 10 to the power -1, which is 0.25.
  const row rows[] = {
      {"  12.5 x", 12.5, 7, 0},
      {"123", 123.0, 4, 0},  // no implied decimals
      {"-1.5e3 ", -1500.0, 7, 0},
      {"1.5D3", 1500.0, 6, 0},
      {"2.5-1", 0.25, 6, 0},
      {".5", 0.5, 3, 0},
      // a token of the field's 32 characters is converted; a longer one is a
      // bad value, not the number its first 32 characters make
      {"1" + std::string(31, '0') + " 1", 1e31, 33, 0},
      {"1" + std::string(31, '0') + "e5 1", 0.0, 35, textio::bad_value},
      {"12345678901234567890123456789012999 1", 0.0, 36, textio::bad_value},
      {"     ", 0.0, 6, -1},
      {"abc", 0.0, 4, textio::bad_value},
      {"\"1.5\"", 0.0, 6, textio::bad_value},  // quotes are not removed
      {"1,5", 0.0, 4, textio::bad_value},      // a comma is an ordinary character here
      {"1\t2 3", 0.0, 4, textio::bad_value},   // a tab is not a blank
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line));
    std::int32_t next = -99, istat = -99;
    EXPECT_EQ(utl::realin(r.line, 1, next, istat), r.value);
    EXPECT_EQ(next, r.next);
    EXPECT_EQ(istat, r.istat);
  }
}

TEST(Realin, TabsSplitTokensAfterLinefix) {
  // Without linefix the whole text would be one bad token, as the last row of the test above
  // shows. Cleaning turns the tab into a blank, so two numbers are found and pos ends at 6, one
  // past the five characters.
  std::string line = "1\t2.5";
  ASSERT_EQ(utl::linefix(line), 0);
  std::int32_t pos = 1, istat = 0;
  EXPECT_EQ(utl::realin(line, pos, pos, istat), 1.0);
  EXPECT_EQ(utl::realin(line, pos, pos, istat), 2.5);
  EXPECT_EQ(istat, 0);
  EXPECT_EQ(pos, 6);
}

TEST(Intin, Conversions) {
  struct row {
    std::string line;
    std::int32_t value, next, istat;
  };
  // Leading zeros count towards the 32 characters of the field. Thirty zeros and 42 just fit and
  // give 42; with 429 the token has 33 characters and is refused, although its value is small. A
  // number beyond 32 bits has a status of its own, and a fraction or exponent is refused, not
  // rounded.
  const row rows[] = {
      {"42", 42, 3, 0},
      {" -7 8", -7, 4, 0},
      {"+2147483647", 2147483647, 12, 0},
      {"-2147483648", std::numeric_limits<std::int32_t>::min(), 12, 0},
      {"2147483648", 0, 11, textio::int_overflow},
      {"12.5", 0, 5, textio::bad_value},
      {"1e3", 0, 4, textio::bad_value},
      {"x1", 0, 3, textio::bad_value},
      {"", 0, 1, -1},
      {std::string(30, '0') + "42", 42, 33, 0},
      {std::string(30, '0') + "429 7", 0, 34, textio::bad_value},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line));
    std::int32_t next = -99, istat = -99;
    EXPECT_EQ(utl::intin(r.line, 1, next, istat), r.value);
    EXPECT_EQ(next, r.next);
    EXPECT_EQ(istat, r.istat);
  }
}

// ---- Header check and year tables --------------------------------------------

using YearTable = Files;

// There is nothing to compare here: a mismatch would end the test process, so returning is the
// proof. The wanted labels are given in upper case and the header is raised to it before
// comparing. The last label of the header has 36 characters and matches by its first 32.
TEST_F(YearTable, CheckhdrAcceptsMatchingLabels) {
  const std::array<char, 32> labels[] = {label("FLOW"), label("HEAD LEVEL")};
  // lowercase, quoted with a blank, extra labels ignored, then one over 32 characters
  utl::checkhdr("f", "Year  flow \"Head Level\" junk", labels, 2);
  const std::array<char, 32> long_label[] = {label("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")};
  utl::checkhdr("f", "t abcdefghijklmnopqrstuvwxyz0123456789", long_label, 1);
  utl::checkhdr("f", "t", nullptr, 0);
}

TEST_F(YearTable, CheckhdrStops) {
  static const std::array<char, 32> labels[] = {label("FLOW"), label("HEAD")};
  struct row {
    std::string hdr, line;
  };
  // Labels are compared by position, so a right label in the wrong place is reported as out of
  // order, in upper case. With tabs the whole header is a single token; it is taken for the time
  // label and leaves no data label. An unclosed quote also leaves none.
  const row rows[] = {
      {"    ", "Invalid time label f.txt"},
      {"Year flow", "Invalid data label f.txt"},
      {"Year\tflow\thead", "Invalid data label f.txt"},  // tabs are not blanks here
      {"Year \"flow", "Invalid data label f.txt"},
      {"Year flow heads", "Data label out of order HEADS f.txt"},
      {"Year head flow", "Data label out of order HEAD f.txt"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.hdr);
    expect_stop([&] { utl::checkhdr("f.txt", r.hdr, labels, 2); }, r.line);
  }
}

TEST_F(YearTable, ReadsKeptYearsInColumns) {
  std::string f = make("years.txt",
                       "Year  flow  \"Head Level\"  extra\r\n"
                       "# comment 1 2\r\n"
                       "\r\n"
                       "\t\t\r\n"
                       "2001 1.5 2.5\r\n"
                       "\t2002\t3.0\t4.0\r\n"
                       "1990 not numbers\r\n"
                       "2004\r\n"
                       "2001 5.5 6.5 9.9\n"
                       " 2000  -1 1e2");  // last line without its line end
  // The result holds one column after another, with a slot for each year from 2000 to 2003: the
  // value of label c for year y is at 4 * (c - 1) + y - 2000. The second line for 2001 replaces
  // the first, giving 5.5 and 6.5. Year 2003 has no line, and its slots turn from 99 to 0. Lines
  // for 1990 and 2004 lie outside the span, so their missing or bad data do no harm.
  const std::array<char, 32> labels[] = {label("FLOW"), label("HEAD LEVEL")};
  std::vector<double> v(8, 99.0);
  utl::readyears(f, v.data(), labels, 2, 2000, 2003);
  EXPECT_EQ(v, (std::vector<double>{-1.0, 5.5, 3.0, 0.0, 100.0, 6.5, 4.0, 0.0}));
}

TEST_F(YearTable, EmptySpanAndNoColumns) {
  // A last year before the first keeps no year, so the array must stay untouched, and the text
  // after 1999 is not converted. The second call has no columns either, where null pointers for
  // the data and the labels must be accepted.
  std::string f = make("years.txt", "T a\n1999 x\n2000\n");
  const std::array<char, 32> labels[] = {label("A")};
  double untouched = 7.0;
  utl::readyears(f, &untouched, labels, 1, 2001, 2000);
  EXPECT_EQ(untouched, 7.0);
  std::vector<double> none;
  utl::readyears(make("t.txt", "Time\n1999 a b\n"), none.data(), nullptr, 0, 1999, 2000);
}

TEST_F(YearTable, Stops) {
  static const std::array<char, 32> labels[] = {label("A"), label("B")};
  struct row {
    std::string content, message;
  };
  // The year must be a plain integer, so 2001.0 stops the run. A # behind a blank does not start a
  // comment and is read as part of the year. In the last row the short line for 1999 is passed
  // over because that year is not kept, and the run stops only at the comma stuck to the 2 of
  // 2002.
  const row rows[] = {
      {"", "Cannot read file"},
      {"\nT a b\n", "Invalid time label"},  // a blank line is taken as the header
      {"T a b\n20x1 1 2\n", "Invalid year in file"},
      {"T a b\n 2001.0 1 2\n", "Invalid year in file"},
      {"T a b\n #2001 1 2\n", "Invalid year in file"},
      {"T\ta\tb\n2001 1 2\n", "Invalid data label"},  // the header keeps its tabs
      {"T a b\n2001 1\n", "Invalid data in file"},
      {"T a b\n2001 1 x\n", "Invalid data in file"},
      {"T a B\n2001 1 2\n1999 1\n2002 1 2,\n", "Invalid data in file"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content);
    std::string f = make("y.txt", r.content);
    expect_stop(
        [&] {
          std::array<double, 4> v;
          utl::readyears(f, v.data(), labels, 2, 2001, 2002);
        },
        r.message + " " + f);
  }
  expect_stop(
      [&] {
        std::array<double, 4> v;
        utl::readyears(path("missing.txt"), v.data(), labels, 2, 2001, 2002);
      },
      "Cannot open file " + path("missing.txt"));
}

TEST_F(YearTable, ALineLongerThanItsBufferIsAStopNotACutLine) {
  static const std::array<char, 32> labels[] = {label("A")};
  struct row {
    std::string content;
    std::string message;  // empty: the file is read
  };
  // In the first row 2001 and 1019 blanks fill 1023 columns, so the 2 is the last character that
  // fits and the 3 is lost. In the last row the 5 is in column 1023 and the carriage return in
  // 1024, so the line just fits. Line numbers in the messages count comment lines too.
  const row rows[] = {
      // "23" starting in column 1024 would read as 2
      {"T a\n2001" + std::string(1019, ' ') + "23\n", "Line 2 longer than 1024"},
      {"T a\n#\n2001 5" + std::string(2000, ' ') + "6\n", "Line 3 longer than 1024"},
      {"T" + std::string(1030, ' ') + "a\n2001 5\n", "Line 1 longer than 1024"},
      // blanks beyond the buffer lose nothing, nor does a long comment
      {"T a\n2001 5" + std::string(2000, ' ') + "\n", ""},
      {"T a\n#" + std::string(2000, 'c') + "\n2001 5\n", ""},
      {"T a\n2001" + std::string(1018, ' ') + "5\r\n", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    std::string f = make("y.txt", r.content);
    if (r.message.empty()) {
      // Starts at a value the file does not hold, so a reader that skipped the year would fail the
      // check below.
      double v = -1;
      utl::readyears(f, &v, labels, 1, 2001, 2001);
      EXPECT_EQ(v, 5.0);
    } else {
      expect_stop(
          [&] {
            double v;
            utl::readyears(f, &v, labels, 1, 2001, 2001);
          },
          r.message + " characters in file " + f);
    }
  }
}

ssize_t (*real_read)(int, void*, size_t) = nullptr;
int reads_left = 0;
// Passes calls on to the real read until the allowance in reads_left is used up, then fails with
// an input/output error. It relies on real_read being set before it is put in the table.
ssize_t read_then_fail(int fd, void* buf, size_t n) {
  if (reads_left-- > 0) return real_read(fd, buf, n);
  errno = EIO;
  return -1;
}

TEST_F(YearTable, ReadFailureOtherThanEndOfFileIsReported) {
  std::string f = make("y.txt", "T a\n2001 1\n");
  const std::array<char, 32> labels[] = {label("A")};
  expect_io_report(
      [&] {
        // The real function must be saved before the table entry is replaced, or the first read
        // would come back to the failing one and bring no data. One good read delivers the start
        // of the file; the next fails, so the error arrives where an end of file would be
        // expected. The change stays in the child process.
        real_read = textio::sys::table().read;
        reads_left = 1;
        textio::sys::table().read = read_then_fail;
        double v;
        utl::readyears(f, &v, labels, 1, 2001, 2001);
      },
      "At line 299 of file utl \\(unit = 8, file = '" + f + "'\\)\n.*Input/output error");
}

// ---- Zone flags --------------------------------------------------------------

using ZoneFlags = Files;

// Buffers for one call of readflags, filled with marks so that an element the reader did not set
// can be recognised. There is room for at least one name even when maxzone is 0, because the star
// form stores a name in that case too.
struct zones {
  std::int32_t nzone = -5;
  std::vector<char> names;
  std::vector<std::int32_t> flags;
  zones(std::int32_t cells, std::int32_t maxzone, std::int32_t namelen)
      : names(static_cast<std::size_t>(std::max(maxzone, 1) * namelen), '?'),
        flags(static_cast<std::size_t>(cells), -9) {}
  // Zones count from 1 and names lie end to end without a terminator: with a length of 4, zone 2
  // takes the characters at offsets 4 to 7.
  std::string name(std::int32_t k, std::int32_t namelen) const {
    return {names.data() + (k - 1) * namelen, static_cast<std::size_t>(namelen)};
  }
};

TEST_F(ZoneFlags, StarIsOneZoneOverEveryCell) {
  zones z(6, 0, 4);  // maxzone is not consulted
  // Only a star followed by nothing but blanks has this meaning. With a blank before it or a
  // letter after it the text is taken as a file name, which the loop below checks through the
  // failing open.
  utl::readflags("*  ", z.flags.data(), 2, 3, z.names, 4, z.nzone, 0);
  EXPECT_EQ(z.nzone, 1);
  EXPECT_EQ(z.name(1, 4), "*   ");
  EXPECT_EQ(z.flags, std::vector<std::int32_t>(6, 1));
  for (std::string name : {" *", "*x"})
    expect_stop(
        [&] {
          zones z2(1, 1, 4);
          utl::readflags(name, z2.flags.data(), 1, 1, z2.names, 4, z2.nzone, 1);
        },
        "Error opening file " + name);
}

// The number of names sets the width of a cell. Up to nine zones fit in one digit, so 0123 is four
// cells; the second row has only 9 and 8, and its last two cells become 0.
TEST_F(ZoneFlags, NineNamesGiveOneColumnCells) {
  std::string f = make("z.txt",
                       "a b c d e f g h i\r\n"
                       "0123\r\n"
                       "98\r\n");  // short line: missing cells are 0
  zones z(8, 9, 2);
  utl::readflags(f, z.flags.data(), 2, 4, z.names, 2, z.nzone, 9);
  EXPECT_EQ(z.nzone, 9);
  EXPECT_EQ(z.name(9, 2), "i ");
  EXPECT_EQ(z.flags, (std::vector<std::int32_t>{0, 1, 2, 3, 9, 8, 0, 0}));
}

// From ten names on a cell takes two columns. The row " 1 210" splits into " 1", " 2" and "10",
// which gives 1, 2 and 10; read one column at a time it would mean something else.
TEST_F(ZoneFlags, TenNamesGiveTwoColumnCells) {
  std::string f = make("z.txt",
                       "a b c d e f g h i j\n"
                       " 1 210\n"
                       "10 0 9\n");
  zones z(6, 12, 1);
  utl::readflags(f, z.flags.data(), 2, 3, z.names, 1, z.nzone, 12);
  EXPECT_EQ(z.nzone, 10);
  EXPECT_EQ(z.flags, (std::vector<std::int32_t>{1, 2, 10, 10, 0, 9}));
}

// Names are read as tokens and then cut or padded to six characters, so "North zone" keeps its
// blank and loses the second word. The empty quoted token counts as a zone, with a blank name, and
// that makes the flag 4 valid.
TEST_F(ZoneFlags, NamesQuotedCutAndTakenExactly) {
  std::string f = make("z.txt", "\"North zone\" Southern a\tb \"\"\n1234\n");
  zones z(4, 4, 6);
  utl::readflags(f, z.flags.data(), 1, 4, z.names, 6, z.nzone, 4);
  ASSERT_EQ(z.nzone, 4);
  EXPECT_EQ(z.name(1, 6), "North ");
  EXPECT_EQ(z.name(2, 6), "Southe");
  EXPECT_EQ(z.name(3, 6), "a\tb   ");
  EXPECT_EQ(z.name(4, 6), "      ");
  EXPECT_EQ(z.flags, (std::vector<std::int32_t>{1, 2, 3, 4}));
}

// A line holds at most 999 cells here, so cell 1000 of each row comes from a line of its own. The
// flags at 999 and 1999 check that the reader moves to that line and then back to a full one. Text
// after the last row is not read.
TEST_F(ZoneFlags, RowOf1000CellsTakesTwoLines) {
  std::string row1(999, '0'), row2(999, '0');
  for (int k = 0; k < 999; ++k) row1[k] = static_cast<char>('0' + k % 4);
  row2[998] = '3';
  std::string f = make("z.txt", "a b c\n" + row1 + "\n2\n" + row2 + "\n1\nignored x\n");
  zones z(2000, 3, 1);
  utl::readflags(f, z.flags.data(), 2, 1000, z.names, 1, z.nzone, 3);
  for (int k = 0; k < 999; ++k) ASSERT_EQ(z.flags[k], k % 4) << k;
  EXPECT_EQ(z.flags[999], 2);
  for (int k = 1000; k < 1998; ++k) ASSERT_EQ(z.flags[k], 0) << k;
  EXPECT_EQ(z.flags[1998], 3);
  EXPECT_EQ(z.flags[1999], 1);
}

// With maxzone 0 and no star there is no header line, and the zone count and names are left alone.
// Cells are two columns wide, so " 1-599" gives 1, -5 and 99, stored without a range check.
// Missing cells of the short second row are 0.
TEST_F(ZoneFlags, PlainModeStoresValuesAsRead) {
  std::string f = make("z.txt", " 1-599\n 7\n");
  zones z(6, 0, 3);
  z.nzone = 77;
  utl::readflags(f, z.flags.data(), 2, 3, z.names, 3, z.nzone, 0);
  EXPECT_EQ(z.nzone, 77);
  EXPECT_EQ(std::string(z.names.begin(), z.names.end()), "???");
  EXPECT_EQ(z.flags, (std::vector<std::int32_t>{1, -5, 99, 7, 0, 0}));
}

TEST_F(ZoneFlags, Stops) {
  struct row {
    std::string content;
    std::int32_t maxzone;
    std::string message;
  };
  // The upper limit for a flag is the number of names found in the header, not maxzone: with an
  // empty header even the flag 1 is refused although maxzone is 3. More names than maxzone is an
  // error of its own, whatever the flags are.
  const row rows[] = {
      {"a b c\n33\n4\n", 3, "Zone out of range in file"},
      {"a b c d e f g h i j\n 1\n-1\n", 10, "Zone out of range in file"},
      {"\n00\n01\n", 3, "Zone out of range in file"},  // no names: every flag must be 0
      {"a b c d\n11\n11\n", 3, "Too many zones in"},
      {"a b\n12\n", 3, "Error reading file"},  // fewer rows than asked for
      {"a b\n1x\n11\n", 3, "Error reading file"},
      {" 1 2\n", 0, "Error reading file"},
      {" 1 2\n 1 x\n", 0, "Error reading file"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content);
    std::string f = make("z.txt", r.content);
    expect_stop(
        [&] {
          zones z(4, r.maxzone, 2);
          utl::readflags(f, z.flags.data(), 2, 2, z.names, 2, z.nzone, r.maxzone);
        },
        r.message + " " + f);
  }
  for (std::int32_t maxzone : {0, 1})
    expect_stop(
        [&] {
          zones z(1, 1, 2);
          utl::readflags(path("none.txt"), z.flags.data(), 1, 1, z.names, 2, z.nzone, maxzone);
        },
        "Error opening file " + path("none.txt"));
}

TEST_F(ZoneFlags, AHeaderLongerThanItsBufferIsAStop) {
  // A zone name that starts before column 4096 and ends after it.
  std::string f = make("z.txt", "a" + std::string(4092, ' ') + "zone\n1\n");
  expect_stop(
      [&] {
        zones z(1, 3, 8);
        utl::readflags(f, z.flags.data(), 1, 1, z.names, 8, z.nzone, 3);
      },
      "Line 1 longer than 4096 characters in file " + f);
}

// An end of file at the header line is reported as a runtime error with status 2, unlike a missing
// row of flags, which gives the one console line and status 1.
TEST_F(ZoneFlags, EmptyFileInZoneModeIsReported) {
  std::string f = make("z.txt", "");
  expect_io_report(
      [&] {
        zones z(1, 1, 2);
        utl::readflags(f, z.flags.data(), 1, 1, z.names, 2, z.nzone, 1);
      },
      "At line 205 of file utl \\(unit = 8, file = '" + f + "'\\)\n.*End of file");
}

// ---- Real arrays -------------------------------------------------------------

using RealArray = Files;

TEST_F(RealArray, RowsOverSeveralLinesAndCommas) {
  std::string f = make("r.txt",
                       "header 1\r\n"
                       "header, 2 / x\r\n"
                       "1.5, 2.5\r\n"
                       "\r\n"
                       "3.5\r\n"
                       "4 5 6 extra ignored\r\n"
                       "7,  ,  9\r\n"  // a null value keeps the caller's element
                       "10 ,11, 12e0\r\n");
  // Four rows of three values follow two skipped lines, which are not parsed, so their comma and
  // slash do nothing. The first row is put together from three lines, one of them empty. Each row
  // starts on a new line, so what is left behind 4 5 6 is dropped. The -1 fill shows up at the
  // null value, between 7 and 9.
  std::vector<double> v(12, -1.0);
  utl::readreal(f, v.data(), 4, 3, 2);
  EXPECT_EQ(v, (std::vector<double>{1.5, 2.5, 3.5, 4, 5, 6, 7, -1, 9, 10, 11, 12}));
  std::vector<double> w(2, 0.0);
  utl::readreal(make("s.txt", "8 9\n"), w.data(), 1, 2, 0);
  EXPECT_EQ(w, (std::vector<double>{8, 9}));
}

TEST_F(RealArray, Stops) {
  struct row {
    std::string content;
    std::int32_t nskip;
    std::string message;
  };
  // Values left over on a line are not carried to the next row: 1 2 3 4 fills only the first of
  // two rows, and the second then meets the end of the file. A failure among the skipped lines has
  // its own message.
  const row rows[] = {
      {"1 2 3 4\n", 0, "Error reading file"},  // row 2 meets the end of the file
      {"h1\n", 2, "Error reading file header"},   {"", 1, "Error reading file header"},
      {"h\n1 x\n3 4\n", 1, "Error reading file"}, {"1 2\n3\n", 0, "Error reading file"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content);
    std::string f = make("r.txt", r.content);
    expect_stop(
        [&] {
          std::array<double, 4> v;
          utl::readreal(f, v.data(), 2, 2, r.nskip);
        },
        r.message + " " + f);
  }
  expect_stop(
      [&] {
        double v;
        utl::readreal(path("none.txt"), &v, 1, 1, 0);
      },
      "Error opening file " + path("none.txt"));
}

// ---- Monthly results ---------------------------------------------------------

using StoreMonth = Files;

// Gives the four bytes with the lowest first, whatever the byte order of the machine. The value is
// made unsigned before shifting, so negative lengths work too: 48 starts with the byte 48 and
// three zeros, and -1 is four bytes of 255.
std::string le32(std::int32_t v) {
  std::string s;
  for (int b = 0; b < 4; ++b)
    s += static_cast<char>((static_cast<std::uint32_t>(v) >> 8 * b) & 255);
  return s;
}
std::string le64(double d) {
  std::string s;
  // Copies the bit pattern and not the numeric value, so a negative zero keeps its sign bit and a
  // NaN its bits in the comparison.
  auto u = std::bit_cast<std::uint64_t>(d);
  for (int b = 0; b < 8; ++b) s += static_cast<char>((u >> 8 * b) & 255);
  return s;
}

TEST_F(StoreMonth, FileNamesFromThePeriod) {
  struct row {
    std::int32_t year, month;
    std::string name;
  };
  // A year of 0 or less gives the steady name whatever the month is, and a month of 0 or less
  // leaves the month out. The year is set right-aligned in four columns with blanks in front, the
  // month in two with a leading zero, so year 999 and month 1 give " 999.01".
  const row rows[] = {
      {0, 5, "steady.txt"},    {-3, 0, "steady.txt"},    {1999, 12, "1999.12.txt"},
      {1999, 0, "1999.txt"},   {2005, 3, "2005.03.txt"}, {2005, -1, "2005.txt"},
      {5, 0, "   5.txt"},      {9999, 0, "9999.txt"},    {9999, 99, "9999.99.txt"},
      {999, 1, " 999.01.txt"},
  };
  int k = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets an empty directory of its own, so the listing shows exactly the one file that
    // was made. Directory and suffix are passed with trailing blanks, which must not appear in the
    // name on disk.
    std::string sub = path(std::to_string(++k));
    std::filesystem::create_directory(sub);
    const double v = 1.0;
    utl::storemonth(&v, 1.0, 1, 1, r.year, r.month, sub + "   ", "txt  ", 0);
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::directory_iterator(sub))
      made.push_back(e.path().filename());
    EXPECT_EQ(made, std::vector<std::string>{r.name});
  }
}

TEST_F(StoreMonth, APeriodTooWideForItsNameIsAStop) {
  struct row {
    std::int32_t year, month;
    std::string line;
  };
  // Asterisks in place of the period would give many periods one file.
  const row rows[] = {
      {10000, 0, "Cannot form file name for year 10000"},
      {123456, -1, "Cannot form file name for year 123456"},
      {10000, 1, "Cannot form file name for year 10000 month 1"},
      {9999, 100, "Cannot form file name for year 9999 month 100"},
  };
  for (const row& r : rows)
    for (std::int32_t binary : {0, 1}) {
      SCOPED_TRACE(r.line);
      const double v = 1.0;
      expect_stop([&] { utl::storemonth(&v, 1.0, 1, 1, r.year, r.month, dir_, "txt", binary); },
                  r.line);
      // The child shares the file system with the test, so this shows that the stop comes before a
      // file is created.
      EXPECT_TRUE(std::filesystem::is_empty(dir_));
    }
}

TEST_F(StoreMonth, ScalingAsItWritesGivesTheBytesOfAScaledCopy) {
  // Values whose products round, overflow, underflow and keep their signs.
  std::vector<double> grid;
  for (int k = 0; k < 3 * 7; ++k) grid.push_back((k - 9) * 0.1 + k * 1e-17);
  grid[2] = nan;
  grid[3] = -0.0;
  grid[4] = 4.9e-324;
  grid[5] = 1.7e308;
  grid[6] = -inf;
  for (double scale : {1.0, -1.5, 3.0, 1e-310}) {
    SCOPED_TRACE(scale);
    std::vector<double> scaled;
    for (double v : grid) scaled.push_back(scale * v);

    // Text: the rows of the scaled copy written as free-format lines.
    utl::storemonth(grid.data(), scale, 3, 7, 0, 0, dir_, "txt", 0);
    // Unit 9 keeps this file apart from the library's own, which the runtime reports of other
    // tests show on unit 8.
    ASSERT_EQ(textio::open(9, path("copy.txt"), "UNKNOWN", {"test", 1}), 0);
    for (int i = 0; i < 3; ++i)
      textio::write_list(9, std::span<const double>(scaled.data() + i * 7, 7), {"test", 1});
    textio::close(9, {"test", 1});
    EXPECT_EQ(slurp(path("steady.txt")), slurp(path("copy.txt")));

    // Binary: one record, also when it is split into pieces that cut values.
    for (std::size_t piece : {textio::detail::binary_piece_max, std::size_t{5}, std::size_t{64}}) {
      // The limit stays in force after the call, so it is put back right after the write; later
      // tests expect their records in one piece again.
      textio::detail::set_binary_piece_limit(piece);
      utl::storemonth(grid.data(), scale, 3, 7, 0, 0, dir_, "bin", 1);
      textio::detail::set_binary_piece_limit(textio::detail::binary_piece_max);
      std::string data;
      for (double v : scaled) data += le64(v);
      std::string want;
      for (std::size_t pos = 0; pos < data.size(); pos += piece) {
        auto len = static_cast<std::int32_t>(std::min(piece, data.size() - pos));
        // The sign of a length tells whether the record goes on: the length in front is negative
        // when another piece follows, the one behind is negative when a piece came before. The 168
        // bytes of the 21 values with a limit of 64 make pieces of 64, 64 and 40, with -64, -64,
        // 40 in front and 64, -64, -40 behind.
        bool first = pos == 0, last = pos + piece >= data.size();
        want += le32(last ? len : -len) + data.substr(pos, static_cast<std::size_t>(len)) +
                le32(first ? len : -len);
      }
      EXPECT_EQ(slurp(path("steady.bin")), want) << piece;
    }
  }
}

TEST_F(StoreMonth, MemoryStaysSmallWhateverTheGrid) {
  // A grid of 8 MiB, in one row and in many.
  std::vector<double> grid(1 << 20, 0.25);
  for (std::int32_t binary : {1, 0}) {
    for (std::int32_t nrow : {1 << 10, 1}) {
      if (!binary && nrow == 1) continue;  // a text record is assembled whole
      SCOPED_TRACE(std::to_string(binary) + " " + std::to_string(nrow));
      // Must be reset after the grid and the trace text are made, or the 8 MiB of the grid itself
      // would count. The limit is 256 KiB for a single allocation: enough for a text row of 1024
      // values at about 26 characters each, far too little for a copy of the grid.
      largest_allocation = 0;
      utl::storemonth(grid.data(), 2.0, nrow, (1 << 20) / nrow, 0, 0, dir_, "out", binary);
      EXPECT_LT(largest_allocation, std::size_t{1} << 18);
    }
  }
}

TEST_F(StoreMonth, AnAllBlankDirectoryIsOneBlank) {
  std::filesystem::create_directory(path(" "));
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The directory name is relative, so the file lands under the current directory of the process.
  // That is shared by the whole test program and is put back once the file is written.
  std::filesystem::current_path(dir_);
  const double v = 1.0;
  utl::storemonth(&v, 1.0, 1, 1, 0, 0, "   ", "txt", 0);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(path(" /steady.txt")));
}

TEST_F(StoreMonth, TextRowsReplaceAnExistingFile) {
  // The old content has 2400 bytes and the new one 160, so a writer that did not cut the file
  // would leave old lines at the end.
  std::string old;
  for (int k = 0; k < 100; ++k) old += "an old line of the file\n";
  std::string f = make("steady.dat", old);
  const double v[] = {0.5, 1.25, -1.5, 0.0, 0.05, 5e19};
  utl::storemonth(v, 2.0, 2, 3, 0, 0, dir_, "dat", 0);
  // Free-format lines: a blank, then the 25-character fields with one blank between them.
  const std::string one = "  1.0000000000000000     ", two_and_a_half = "  2.5000000000000000     ",
                    minus_three = " -3.0000000000000000     ", zero = "  0.0000000000000000     ",
                    tenth = " 0.10000000000000001     ", big = "  1.0000000000000000E+020";
  EXPECT_EQ(slurp(f), " " + one + " " + two_and_a_half + " " + minus_three + "\r\n" + " " + zero +
                          " " + tenth + " " + big + "\r\n");
}

TEST_F(StoreMonth, BinaryIsOneRecordRowAfterRow) {
  make("2001.07.bin", std::string(500, 'x'));
  const double v[] = {1.0, -2.0, 0.5, 3.0, 0.0, -0.25};
  utl::storemonth(v, -1.0, 2, 3, 2001, 7, dir_, "bin", 1);
  // Six values of eight bytes make a record of 48 bytes, with that length before and after it.
  // Scaling 0.0 by -1 gives a negative zero, whose sign bit must reach the file. The 500 old bytes
  // must be gone.
  std::string expect = le32(48);
  for (double d : {-1.0, 2.0, -0.5, -3.0, -0.0, 0.25}) expect += le64(d);
  expect += le32(48);
  EXPECT_EQ(slurp(path("2001.07.bin")), expect);
}

TEST_F(StoreMonth, ZeroScaleOrAllZeroProductsWriteNothing) {
  struct row {
    double scale;
    std::vector<double> v;
    bool written;
  };
  // Whether to write is decided on the products and not on the inputs: 1e-200 times 1e-200 is too
  // small for a double and becomes 0. A plain sum of 1 and -1 would be 0 and would lose real data.
  // A NaN is not equal to zero, so it counts as something to write.
  const row rows[] = {
      {0.0, {1, 2}, false},         {-0.0, {1, 2}, false}, {1.0, {0, -0.0}, false},
      {1e-200, {1e-200, 0}, false},  // the product underflows to zero
      {1.0, {1, -1}, true},          // absolute values: cancelling values are written
      {1.0, {0, 1e-300}, true},     {1.0, {nan, 0}, true}, {nan, {0, 0}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.scale);
    for (std::int32_t binary : {0, 1}) {
      // Written afresh for each format, so unchanged content proves that the file was neither
      // opened for writing nor cut.
      std::string f = make("steady.out", "old");
      utl::storemonth(r.v.data(), r.scale, 1, 2, 0, 0, dir_, "out", binary);
      if (r.written)
        EXPECT_NE(slurp(f), "old");
      else
        EXPECT_EQ(slurp(f), "old");
    }
  }
}

TEST_F(StoreMonth, Stops) {
  const double v = 1.0;
  for (std::int32_t binary : {0, 1}) {
    SCOPED_TRACE(binary);
    std::string missing = path("no/such/dir");
    expect_stop([&] { utl::storemonth(&v, 1.0, 1, 1, 0, 0, missing, "txt", binary); },
                "Cannot open file " + missing + "/steady.txt");
    // A device that refuses every write takes the place of the file.
    std::filesystem::create_symlink("/dev/full", path("1999.txt"));
    expect_stop([&] { utl::storemonth(&v, 1.0, 1, 1, 1999, 0, dir_, "txt", binary); },
                "Cannot write to file " + path("1999.txt"));
    // Removed so that the second pass can create the link again under the same name.
    std::filesystem::remove(path("1999.txt"));
  }
  // The suffix goes into the name whole: with one trailing blank a name that
  // just fills the 256 characters no longer fits.
  std::string fitting_dir = path(std::string(256 - 11 - path("").size(), 'd'));
  expect_stop([&] { utl::storemonth(&v, 1.0, 1, 1, 0, 0, fitting_dir, "txt", 0); },
              "Cannot open file " + fitting_dir + "/steady.txt");
  expect_io_report([&] { utl::storemonth(&v, 1.0, 1, 1, 0, 0, fitting_dir, "txt ", 0); },
                   "At line 341 of file utl\n.*End of record");
  // Too long for each of the three forms of the name. The steady, yearly and monthly forms are
  // built by separate statements, which is why the reported positions differ.
  std::string long_dir = path(std::string(250, 'd'));
  expect_io_report([&] { utl::storemonth(&v, 1.0, 1, 1, 0, 0, long_dir, "txt", 0); },
                   "At line 341 of file utl\n.*End of record");
  expect_io_report([&] { utl::storemonth(&v, 1.0, 1, 1, 2000, 0, long_dir, "txt", 0); },
                   "At line 343 of file utl\n.*End of record");
  expect_io_report([&] { utl::storemonth(&v, 1.0, 1, 1, 2000, 1, long_dir, "txt", 0); },
                   "At line 345 of file utl\n.*End of record");
}

// ---- Spline and table search -------------------------------------------------

using Interpolation = Files;

TEST(Spline, QuadraticPiecesCarryTheSlope) {
  const double xk[] = {0, 1, 2, 3};
  const double yk[] = {0, 1, 0, 0};
  const double xe[] = {0, 0.5, 1, 1.25, 1.5, 2, 2.5, 3};
  double ye[8];
  // The first piece is a straight line of slope 1. The second starts at (1,1) with that slope and
  // must reach 0 at 2, so it is 1 + h - 2h^2 with h = x - 1: 1.125 at 1.25 and 1 at 1.5. It ends
  // with slope 1 - 4 = -3, which piece 3 takes over: -3h + 3h^2 is -0.75 at h = 0.5.
  utl::spline(xk, yk, 3, xe, ye, 6, 2);  // knots (0,0), (1,1), (2,0)
  EXPECT_EQ(std::vector<double>(ye, ye + 6), (std::vector<double>{0, 0.5, 1, 1.125, 1, 0}));
  // a fourth knot: piece 3 starts with slope -3 and has c = 3
  utl::spline(xk, yk, 4, xe, ye, 8, 0);
  EXPECT_EQ(std::vector<double>(ye, ye + 8),
            (std::vector<double>{0, 0.5, 1, 1.125, 1, 0, -0.75, 0}));
}

TEST(Spline, StraightLines) {
  const double xk[] = {0, 1, 3};
  const double yk[] = {0, 2, -2};
  const double xe[] = {0, 0.5, 1, 2, 3};
  double ye[5];
  utl::spline(xk, yk, 3, xe, ye, 5, 1);
  EXPECT_EQ(std::vector<double>(ye, ye + 5), (std::vector<double>{0, 1, 2, 0, -2}));
  // The pointers are moved on by one knot and two evaluation points, leaving the line from (1,2)
  // to (3,-2) evaluated at 1, 2 and 3.
  for (std::int32_t order : {1, 2}) {  // two knots: both kinds are the line through them
    utl::spline(xk + 1, yk + 1, 2, xe + 2, ye, 3, order);
    EXPECT_EQ(std::vector<double>(ye, ye + 3), (std::vector<double>{2, 0, -2})) << order;
  }
}

// The largest number of knots accepted; one more is a stop in the test below. On a straight line
// of slope 2 the result is exact, so a lost or shifted knot near the end would show.
TEST(Spline, At1024Knots) {
  std::vector<double> xk(1024), yk(1024);
  for (int k = 0; k < 1024; ++k) {
    xk[k] = k;
    yk[k] = 2.0 * k;
  }
  const double xe[] = {0.0, 511.5, 1023.0};
  double ye[3];
  utl::spline(xk.data(), yk.data(), 1024, xe, ye, 3, 1);
  EXPECT_EQ(std::vector<double>(ye, ye + 3), (std::vector<double>{0.0, 1023.0, 2046.0}));
}

TEST_F(Interpolation, SplineStops) {
  static std::vector<double> xk(1025), yk(1025);
  for (int k = 0; k < 1025; ++k) xk[k] = k + 1;
  double ye[1];
  struct row {
    std::int32_t nk;
    double xe;
    std::int32_t ne;
    std::string line;
  };
  // The points of evaluation may touch the first and last knot but not pass them, without any
  // tolerance: the out-of-range rows use the nearest double below 1 and the nearest above 3.
  const row rows[] = {
      {0, 0.0, 1, "Cannot fit spline to one point"},
      {1, 0.0, 0, "Cannot fit spline to one point"},  // checked with nothing to evaluate
      {1025, 0.0, 0, "Too many points to fit spline"},
      {3, std::nextafter(1.0, 0.0), 1, "Spline eval data out of range"},
      {3, std::nextafter(3.0, 4.0), 1, "Spline eval data out of range"},
  };
  // Two equal knots: a piece of no width, whatever the curve.
  static const double equal[] = {1, 2, 2, 3};
  // No points are evaluated in these calls, so the equal knots must be found from the knots alone,
  // for straight lines as well as for curves.
  for (std::int32_t order : {1, 2})
    expect_stop([&] { utl::spline(equal, yk.data(), 4, equal, ye, 0, order); },
                "Cannot fit spline to two equal knots at    2.0000000000000000     ");
  for (const row& r : rows) {
    SCOPED_TRACE(r.nk);
    expect_stop([&] { utl::spline(xk.data(), yk.data(), r.nk, &r.xe, ye, r.ne, 2); }, r.line);
  }
}

// Equality that takes two NaN results as equal; infinities and ordinary numbers are compared
// exactly.
bool same(double a, double b) {
  return std::isnan(a) ? std::isnan(b) : a == b;
}

TEST(Binfind, BisectionAndInterpolation) {
  const double keys[] = {0, 10, 20, 30};
  const double vals[] = {4, 8, 9, 1};
  // Infinite neighbours show where interpolation happens: only a key met at a
  // probed midpoint returns its entry without arithmetic; the first and last
  // keys are reached with w = 0 or 1, and 0 * inf is not a number.
  const double xt[] = {1, 2, 3, 4, 5};
  const double yt[] = {10, inf, 30, inf, 50};
  const double one_key[] = {3}, one_val[] = {7};
  struct row {
    double xv;
    const double *x, *y;
    std::int32_t nt;
    double expect;
  };
  // Between two keys the value is weighted by distance: 5 lies halfway from 0 to 10, so the result
  // is halfway from 4 to 8, which is 6, and 2.5 gives 5. Searching five keys probes the third
  // first, so 3 and then 2 are hit directly. A table of one entry answers for its own key.
  const row rows[] = {
      {5, keys, vals, 4, 6},       {2.5, keys, vals, 4, 5}, {10, keys, vals, 4, 8},
      {30, keys, vals, 4, 1},      {0, keys, vals, 4, 4},   {3, xt, yt, 5, 30},
      {2, xt, yt, 5, inf},         {1, xt, yt, 5, nan},     {5, xt, yt, 5, nan},
      {3, one_key, one_val, 1, 7},
  };
  for (const row& r : rows) {
    double got = utl::binfind(r.xv, r.x, r.y, r.nt);
    EXPECT_TRUE(same(got, r.expect)) << r.xv << " gives " << got;
  }
}

TEST_F(Interpolation, BinfindStops) {
  static const double xt[] = {1, 2, 3};
  static const double yt[] = {1, 2, 3};
  struct row {
    double xv;
    std::int32_t nt;
    std::string line;
  };
  // An empty table has no range, so any value is outside it, and a table of one entry accepts only
  // its key. Comparisons with a NaN are false, so it cannot be placed below or above the table and
  // has its own message.
  const row rows[] = {
      {2.5, 0, "Value out of range in BINFIND    2.5000000000000000     "},
      {0.5, 3, "Value out of range in BINFIND   0.50000000000000000     "},
      {3.25, 3, "Value out of range in BINFIND    3.2500000000000000     "},
      {3.5, 1, "Value out of range in BINFIND    3.5000000000000000     "},
      {nan, 3, "Value is not a number in BINFIND  " + std::string(22, ' ') + "NaN"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.xv);
    expect_stop([&] { (void)utl::binfind(r.xv, xt, yt, r.nt); }, r.line);
  }
}

}  // namespace
