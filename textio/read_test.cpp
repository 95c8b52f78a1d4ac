/*
 * Exercises the reading side of textio: free-format reads, edited reads by a layout, conversion to
 * doubles, the trace of the last read, looks ahead, and failing channels. Most tests are tables: a
 * row's text goes into a temporary file opened on `ch`, a `vars` object builds marked variables
 * from a pattern, `read` hands them to the library, and `vars::expect` compares the result with
 * expected texts. Reads in one row follow each other on the same open channel, so each starts
 * where the one before stopped. With `capture` a failure comes back as a status, while the death
 * tests leave it out to see the run end. The system call table, the floating-point flags and the
 * allocation record are shared by the whole process, so a test or the fixture has to reset them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/support.hpp"
#include "textio/internal/run.hpp"
#include "textio/internal/sys.hpp"
#include "tolvane/textio/textio.hpp"

// The largest single allocation since the last reset: a reader must not keep
// a long token or line whole. The replacements pair malloc with free, which
// the compiler takes for a mismatch wherever it inlines them.
static std::size_t largest_allocation = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The default array form of new forwards to this one, so the buffers of strings and vectors are
// counted too. The size is noted before the allocation, so a request that fails counts as well.
void* operator new(std::size_t n) {
  if (n > largest_allocation) largest_allocation = n;
  // malloc(0) may return null, which would look like exhaustion here, so a request for no bytes
  // becomes one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
// The compiler may pick this form when it knows the size. free finds the block by its address
// alone, so the size goes unused.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace std::string_literals;
using textio::capture;
using textio::ref;
using textio::site;

constexpr site here{"utl", 222};
constexpr site header_site{"tolvane", 63};
constexpr site conversion_site{"utl", 105};
constexpr site next_line_site{"utl", 299};
// The channel of nearly all tests. `ch + 1` serves where two files must be open at once, and the
// fixture closes both; a test that opens another number closes it itself.
constexpr int ch = 20;
constexpr std::int32_t int_mark = -777;
// -777.25 has an exact binary form, so an untouched variable passes the bit-for-bit comparison in
// `expect_double`.
constexpr double real_mark = -777.25;
constexpr double inf = std::numeric_limits<double>::infinity();

// The variables of one read, from a pattern such as "d d i t8" (double,
// double, integer, text of 8), filled with marks that no read in the tests
// produces. An expected value "~" means the variable kept its mark.
class vars {
 public:
  // Splits the pattern at spaces and appends one item for each piece. Empty pieces are passed
  // over, so doubled spaces do no harm and the pattern "" gives a read without items.
  explicit vars(std::string_view pattern) {
    std::size_t at = 0;
    while (at < pattern.size()) {
      std::size_t end = pattern.find(' ', at);
      if (end == std::string_view::npos) end = pattern.size();
      std::string_view p = pattern.substr(at, end - at);
      // For the last piece `end` is the pattern's size, so `at` lands one past it and the loop
      // stops.
      at = end + 1;
      if (p.empty()) continue;
      if (p == "i") {
        list.push_back(ref(ints_.emplace_back(int_mark)));
      } else if (p == "d") {
        list.push_back(ref(reals_.emplace_back(real_mark)));
      } else {
        // Every piece other than "i" and "d" lands here and its first letter is not looked at:
        // "t8" becomes eight '~' characters, the 8 taken from behind the letter. A piece without a
        // number there makes stoul throw.
        std::string& t = texts_.emplace_back(std::stoul(std::string(p.substr(1))), '~');
        // The item refers to the characters of the stored string itself, so the read writes
        // straight into it and the string must keep its length.
        list.push_back(ref(std::span<char>(t.data(), t.size())));
      }
    }
  }

  void expect(const std::vector<std::string>& want) const {
    // A wrong count leaves this function at once, which keeps the loop below from indexing past
    // the end of `want`.
    ASSERT_EQ(want.size(), list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
      SCOPED_TRACE("item " + std::to_string(k + 1));
      const textio::item& it = list[k];
      const std::string& w = want[k];
      switch (it.k) {
        case textio::item::kind::integer:
          // The expected text is turned into a number here, so "12" matches whatever spelling the
          // input had, such as "+0000000000000000000012".
          EXPECT_EQ(*static_cast<std::int32_t*>(it.p), w == "~" ? int_mark : std::stol(w));
          break;
        case textio::item::kind::real:
          expect_double(*static_cast<double*>(it.p), w == "~" ? real_mark : parse(w));
          break;
        case textio::item::kind::text: {
          std::string got(static_cast<char*>(it.p), it.len);
          // "~" stands for a text that is still all marks. Anything else is padded with blanks to
          // the item's length, so "ABC" for a t8 demands five blanks after it, and "" demands a
          // text of blanks, which is not the same as an untouched one. A longer expected text is
          // not cut and fails.
          std::string expected = w == "~" ? std::string(it.len, '~') : w;
          if (expected.size() < it.len) expected.resize(it.len, ' ');
          EXPECT_EQ(got, expected);
          break;
        }
      }
    }
  }

  static double parse(const std::string& w) {
    // The two NaN spellings are handled apart to fix their sign. strtod takes the rest, including
    // "inf", "-0" and hexadecimal forms such as "0x1.c71c71c71c71cp+0".
    if (w == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (w == "-nan") return -std::numeric_limits<double>::quiet_NaN();
    return std::strtod(w.c_str(), nullptr);
  }
  static void expect_double(double got, double want) {
    // NaN payloads may differ, so just the sign is compared. For other values the bits are
    // compared, because == would take -0 for 0 and let a lost sign through.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
      EXPECT_EQ(std::signbit(got), std::signbit(want));
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
          << std::hexfloat << got << " want " << want;
    }
  }

  // The items hold plain pointers into the deques below, so the object must outlive the read, and
  // a copy of it would still point into the original.
  std::vector<textio::item> list;

 private:
  // Adding at the end of a deque leaves the elements already there in place. In a vector, growth
  // would move them and leave the earlier items dangling.
  std::deque<std::int32_t> ints_;
  std::deque<double> reals_;
  std::deque<std::string> texts_;
};

// Calls f with the items as one braced list, which lives as long as the call.
template <class F, std::size_t... I>
int with_items(const std::vector<textio::item>& v, F f, std::index_sequence<I...>) {
  return f({v[I]...});
}
template <class F, std::size_t N = 0>
int with_items(const std::vector<textio::item>& v, F f) {
  // Turns the run-time size into a compile-time one: N starts at 0 and goes up by one per level
  // until it equals the size, then the overload above expands the list. The bound ends the
  // instantiation, which would otherwise have no end. Twelve is what the longest pattern, the
  // twelve doubles of "double syntax", needs; thirteen items would reach the failure below.
  if constexpr (N <= 12) {
    if (v.size() == N) return with_items(v, f, std::make_index_sequence<N>{});
    return with_items<F, N + 1>(v, f);
  } else {
    ADD_FAILURE() << "too many items";
    return 0;
  }
}

// One read statement of a table: free format when the layout is empty.
struct step {
  std::string layout;
  std::string pattern;
  // One expected text for each item of the pattern, in the same order; `vars::expect` rejects a
  // different count.
  std::vector<std::string> want;
  int status = 0;
  // Empty means that the wording is not checked, just the status.
  std::string condition = "";
};

// Every read through here is captured, so the status comes back to the test even when the read
// fails. A blank layout is not an empty one: " " would go to the edited read.
int read(int channel, const std::string& layout, const vars& v) {
  return with_items(v.list, [&](textio::item_list it) {
    return layout.empty() ? textio::read_list(channel, it, here, capture)
                          : textio::read_edited(channel, layout, it, here, capture);
  });
}

class Files : public support::temp_dir_test {
 protected:
  // The channels are closed while the temporary directory is still there, and the base class comes
  // last. Tests that replace `table().read` leave it replaced, and the reset keeps that from
  // reaching the next test. Most tests do not open `ch + 1`, so closing an unopened channel has to
  // be harmless.
  void TearDown() override {
    textio::close(ch, here);
    textio::close(ch + 1, here);
    textio::sys::reset();
    temp_dir_test::TearDown();
  }
  std::string path(const char* name = "in.txt") const { return temp_dir_test::path(name); }
  // Closing first lets a loop reuse the same channel and the same file name for row after row. The
  // bytes come as a view, so a NUL inside them survives if the caller passes a std::string. A
  // failed open leaves just this helper, not the test that called it.
  void open_with(std::string_view bytes, int channel = ch) {
    textio::close(channel, here);
    support::spit(path(), bytes);
    ASSERT_EQ(textio::open(channel, path(), "OLD", here), 0);
  }
  // The reads share one channel without reopening it. A step that takes too much or too little of
  // the file therefore shows up as wrong values in the steps after it.
  void run_steps(const std::vector<step>& steps) {
    for (std::size_t s = 0; s < steps.size(); ++s) {
      SCOPED_TRACE("read " + std::to_string(s + 1));
      const step& st = steps[s];
      vars v(st.pattern);
      EXPECT_EQ(read(ch, st.layout, v), st.status);
      if (!st.condition.empty()) {
        // One code can stand for many wordings: `textio::bad_value` has a different text in nearly
        // every row of the failure tables. The text belongs to the latest failure, so it is asked
        // for before anything else is read.
        EXPECT_EQ(textio::condition_text(st.status), st.condition);
      }
      v.expect(st.want);
    }
  }
};

// One file and the reads made on it in order; the name labels a failure in the output.
struct file_case {
  const char* name;
  std::string text;
  std::vector<step> steps;
};

// --- Free-format read ----------------------------------------------------------

TEST_F(Files, FreeFormatRecords) {
  // The wording that goes with status -1 in the rows. Values met before the end stay stored: "1
  // 2\n\n" read into three doubles gives 1, 2 and an untouched mark together with -1. A value cut
  // off by the end is not stored, as "'abc\n" shows.
  const std::string eof = "End of file";
  // Commas and semicolons part ways at the start of a record. After "1\n", the comma of ",2" is
  // taken as the separator still due, so the values are 1 and 2, whereas the semicolon of ";2"
  // makes a null: 1, unchanged, 2. If the line before already ended in a separator, a comma makes
  // a null too, as in "1,\n,2". Repeat counts work on nulls as well: "2* 7" leaves two items alone
  // and gives 7 to the third.
  const std::vector<file_case> cases = {
      {"separators and spaces",
       "1.5, 2.5  3.5 ABC\n",
       {{"", "d d d t8", {"1.5", "2.5", "3.5", "ABC"}}}},
      {"tab, semicolon and a lone CR separate; CR LF ends the line",
       "1\t2;3\r4\r\n5\n",
       {{"", "d d d d", {"1", "2", "3", "4"}}, {"", "d", {"5"}}}},
      {"fewer values than items: the read goes on, the rest is skipped",
       "1 2 3\n4 5 6 T2\n",
       {{"", "d d d t8", {"1", "2", "3", "4"}}, {"", "d", {"~"}, -1, eof}}},
      {"more values than items: the rest of the record is skipped",
       "1 2 3 4\n5\n",
       {{"", "i i", {"1", "2"}}, {"", "i", {"5"}}}},
      {"a comma before the first value is a null",
       ",2,3,abc\n",
       {{"", "d d d t8", {"~", "2", "3", "abc"}}}},
      {"two commas in a row, spaces around them",
       "1 , ,2;;4\n",
       {{"", "d d d d d", {"1", "~", "2", "~", "4"}}}},
      {"a slash ends the statement",
       "1 2 /\n7\n",
       {{"", "d d d t8", {"1", "2", "~", "~"}}, {"", "d", {"7"}}}},
      {"a slash before any value", "  / 5\n6\n", {{"", "d", {"~"}}, {"", "d", {"6"}}}},
      {"the file ends right after a slash", "1 2 / ", {{"", "d d d", {"1", "2", "~"}, -1, eof}}},
      {"the file ends after a slash as separator of the last value",
       "1 2/",
       {{"", "d d", {"1", "2"}, -1, eof}}},
      {"blank records before the first value are skipped",
       "\n  \n\t\r\nx y\nz\n",
       {{"", "t8", {"x"}}, {"", "t8", {"z"}}}},
      {"a last record without a line end",
       "1 2",
       {{"", "d d", {"1", "2"}}, {"", "d", {"~"}, -1, eof}}},
      {"the file ends inside the statement", "1 2\n\n", {{"", "d d d", {"1", "2", "~"}, -1, eof}}},
      {"comma at the start of the next record separates",
       "1\n,2\n\n,3\n",
       {{"", "d d d", {"1", "2", "3"}}}},
      {"comma after a comma across the line end is a null",
       "1,\n,2\n1;\n, 3\n",
       {{"", "d d d", {"1", "~", "2"}}, {"", "d d d", {"1", "~", "3"}}}},
      {"semicolon at the start of a record is always a null",
       "1\n;2\n",
       {{"", "d d d", {"1", "~", "2"}}}},
      {"slash at the start of the next record ends the statement",
       "1\n/ 2\n3\n",
       {{"", "d d", {"1", "~"}}, {"", "d", {"3"}}}},
      {"comma after blank records at the start of a statement separates",
       "\n,5\n",
       {{"", "d d", {"5", "~"}, -1, eof}}},
      {"repeat counts",
       "3*2.5\n2* 7\n2*abc 2*'x y'\n2*,9\n",
       {{"", "d d d", {"2.5", "2.5", "2.5"}},
        {"", "d d d", {"~", "~", "7"}},
        {"", "t4 t4 t8 t3", {"abc", "abc", "x y", "x y"}},
        {"", "i i i", {"~", "~", "9"}}}},
      {"copies left over are dropped",
       "200000000*5 6\n7\n",
       {{"", "i i", {"5", "5"}}, {"", "i", {"7"}}}},
      {"digits alone are a text", "123 12ab*c\n", {{"", "t8 t8", {"123", "12ab*c"}}}},
      {"quoted texts",
       "'it''s' \"a,b\" \"x'y\" '' 'a/ b;'\n",
       {{"", "t8 t8 t8 t4 t8", {"it's", "a,b", "x'y", "", "a/ b;"}}}},
      {"a line end inside quotes is dropped; a lone CR is kept",
       "'ab\ncd' \"e\r\nf\" 'g\rh'\n",
       {{"", "t8 t8 t8", {"abcd", "ef", "g\rh"}}}},
      {"a quoted text may be followed by '!'", "'abc'!x\n", {{"", "t8 t8", {"abc", "!x"}}}},
      {"texts longer and shorter than the item",
       "TRS-1234-5678 ab\n",
       {{"", "t8 t4", {"TRS-1234", "ab"}}}},
      {"quote characters inside an unquoted text are ordinary",
       "it's a\"b\n",
       {{"", "t8 t8", {"it's", "a\"b"}}}},
      {"NUL bytes and bytes above 127 are text characters",
       "a\0b\xff\xe9 x\n"s,
       {{"", "t4 t2", {"a\0b\xff"s, "x"}}}},
      {"the file ends inside quotes", "'abc\n", {{"", "t8", {"~"}, -1, eof}}},
      {"double syntax",
       "1.0d3 1.0E+3 1.0q3 1000 1.0+3 1.5+3 2-1 5. .5 -1.5D-1 +7 1e0005\n",
       {{"",
         "d d d d d d d d d d d d",
         {"1000", "1000", "1000", "1000", "1000", "1500", "0.2", "5", "0.5", "-0.15", "7",
          "1e5"}}}},
      {"word forms and signed zero",
       "inf -Infinity NaN -nan(0x7f) +INF -0 -0.0e5\n",
       {{"", "d d d d d d d", {"inf", "-inf", "nan", "-nan", "inf", "-0", "-0"}}}},
      {"an integer read as a double", "3\n", {{"", "d", {"3"}}}},
      {"integer range",
       "2147483647 -2147483648 +0000000000000000000012\n",
       {{"", "i i i", {"2147483647", "-2147483648", "12"}}}},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reopening for each case keeps records left over from one case out of the next.
    open_with(c.text);
    run_steps(c.steps);
  }
}

// Covers free-format values that cannot be stored. Every row expects the same code, so the
// wording, which names the item by its position from 1, is what tells the failures apart. Items
// before the failing one keep their new values; the failing one keeps its mark.
TEST_F(Files, FreeFormatFailures) {
  struct bad {
    std::string text;
    std::string pattern;
    std::vector<std::string> want;
    std::string condition;
  };
  // Some rows sit right beside a limit: a repeat count of 200000000 is accepted in the test above,
  // and 200000001 overflows here. A repeated value keeps the type it was first read as. In "2*5 7"
  // the item "i" takes the integer 5, and the second copy meets a real item and fails as a
  // mismatch, though a plain 5 would do for a real.
  const std::vector<bad> cases = {
      {"3.0", "i", {"~"}, "Bad integer for item 1 in list input"},
      {"1 +", "i i", {"1", "~"}, "Bad integer for item 2 in list input"},
      {"12x", "i", {"~"}, "Bad integer for item 1 in list input"},
      {"'5'", "i", {"~"}, "Bad integer for item 1 in list input"},
      {"2147483648", "i", {"~"}, "Integer overflow while reading item 1"},
      {"1 -2147483649", "i i", {"1", "~"}, "Integer overflow while reading item 2"},
      {"99999999999999999999999999", "i", {"~"}, "Integer overflow while reading item 1"},
      {"1.0e", "d", {"~"}, "Bad real number in item 1 of list input"},
      {"1.0e+", "d", {"~"}, "Bad real number in item 1 of list input"},
      {"abc", "d", {"~"}, "Bad real number in item 1 of list input"},
      {"1..2", "d", {"~"}, "Bad real number in item 1 of list input"},
      {"1.5*2", "d", {"~"}, "Bad real number in item 1 of list input"},
      {"0x10", "d", {"~"}, "Bad real number in item 1 of list input"},
      {".e5", "d", {"~"}, "Bad real number in item 1 of list input"},
      {"infinit", "d", {"~"}, "Bad real number in item 1 of list input"},
      {"infinityx", "d", {"~"}, "Bad real number in item 1 of list input"},
      {"nan(1", "d", {"~"}, "Bad real number in item 1 of list input"},
      {"nan(1)x", "d", {"~"}, "Bad real number in item 1 of list input"},
      {"1\0"s, "d", {"~"}, "Bad real number in item 1 of list input"},
      {"7 .", "d d", {"7", "~"}, "Error during floating point read"},
      {"-.", "d", {"~"}, "Error during floating point read"},
      {"'abc'x", "t8", {"~"}, "Invalid string input in item 1"},
      {"'a''b'\"", "t8", {"~"}, "Invalid string input in item 1"},
      {"0*5", "i", {"~"}, "Zero repeat count in item 1 of list input"},
      {"1 0*", "d d", {"1", "~"}, "Zero repeat count in item 2 of list input"},
      {"200000001*5", "i", {"~"}, "Repeat count overflow in item 1 of list input"},
      {"2*5 7", "i d", {"5", "~"}, "Read type INTEGER where REAL was expected for item 2"},
      {"2*x", "t8 d", {"x", "~"}, "Read type CHARACTER where REAL was expected for item 2"},
      {"1 2*1.5",
       "d d i",
       {"1", "1.5", "~"},
       "Read type REAL where INTEGER was expected for item 3"},
      {"2*abc", "d", {"~"}, "Bad real number in item 1 of list input"},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.text);
    // The rest of the failing record is skipped: the next read takes the next record.
    open_with(c.text + " 8 9\n" + "6\n");
    // These variables are built anew for each row, so a mark that is missing afterwards was
    // overwritten by this very read.
    vars v(c.pattern);
    EXPECT_EQ(read(ch, "", v), textio::bad_value);
    EXPECT_EQ(textio::condition_text(textio::bad_value), c.condition);
    v.expect(c.want);
    vars next("i");
    EXPECT_EQ(read(ch, "", next), 0);
    next.expect({"6"});
  }
}

// A read with items passes over blank records in search of a value, but one without items takes
// exactly the next record, blank or not. The first read here takes the empty line, the second the
// header, and the third finds the 3.
TEST_F(Files, ReadWithoutItemsSkipsOneRecord) {
  open_with("\nheader 1 2\n3");
  vars none("");
  vars one("i");
  EXPECT_EQ(read(ch, "", none), 0);
  EXPECT_EQ(read(ch, "", none), 0);
  EXPECT_EQ(read(ch, "", one), 0);
  one.expect({"3"});
  EXPECT_EQ(read(ch, "", none), textio::end_of_file);
  // An empty file has no record to skip, so the first read without items already meets the end.
  open_with("");
  EXPECT_EQ(read(ch, "", none), textio::end_of_file);
}

// --- Conversion of doubles ---------------------------------------------------

// 2^-1075, half the smallest subnormal: 5^1075 × 10^-1075.
const std::string half_min_subnormal =
    "2470328229206232720882843964341106861825299013071623822127928412503377536351043759326499181"
    "8081799618989828234772285886546332835517796989819938739800539093906315035659515570226392290"
    "8583924491051844359318028499365361525003193704576782492193656236698636584807570015857692699"
    "0370631192827955855133292783433840935197801553124659726357957462276646527282722005637400648"
    "5499977096599470454020828166226237857393450736339007967761930577506740176324673600968951340"
    "5355374585166611342237666786041621596804619144672918403005300575308490487653917113865916462"
    "3952491262365388187963623937328042389101867234849766823508986338858792562830275599565752445"
    "5507255189313690836254779186948667994968324049705821028513185451396213837722826145437693412"
    "532098591327667236328125e-1075";
// 2^1024 − 2^970, halfway between the largest double and 2^1024.
const std::string max_halfway =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179"
    "7758720709633028641669288791094655554785194040263065748867150582068190890200070838367627385"
    "4845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342"
    "711559699508093042880177904174497792";
// 1 + 2^-53, halfway between 1 and the next double, 1 + 2^-52. The tie goes to the even neighbour,
// which is 1.
const std::string one_and_half_ulp = "1.00000000000000011102230246251565404236316680908203125";
// 1 + 3 × 2^-53, halfway between 1 + 2^-52 and 1 + 2^-51. Here the even neighbour is the upper
// one, so a conversion that just cuts off ties passes the row above and fails this one.
const std::string one_and_3_half_ulp = "1.00000000000000033306690738754696212708950042724609375";

// Checks conversion at the places where a nearly right result goes to the wrong neighbour: ties,
// values a hair to either side of them, and the ends of the range. Out-of-range input is no
// failure: the status stays 0 and the value becomes infinity or zero with the input's sign.
TEST_F(Files, DoubleConversionIsCorrectlyRounded) {
  struct row {
    std::string text;
    double want;
  };
  const std::string zeros(1000000, '0');
  // Rows built from a tie change it by the least amount. Cutting the six characters "e-1075" off
  // `half_min_subnormal` and adding "1e-1076" appends one digit 1, which lifts the value just
  // above the tie and so to 2^-1074 instead of 0. Among integers, 9007199254740993 is 2^53 + 1 and
  // goes down to 2^53, while 9007199254740995 is 2^53 + 3 and goes up to 2^53 + 4.
  const std::vector<row> rows = {
      {"1.7976931348623157e308", 0x1.fffffffffffffp+1023},
      {"1.7976931348623158e308", 0x1.fffffffffffffp+1023},
      {max_halfway, inf},  // a tie goes to the even neighbour, 2^1024
      {max_halfway.substr(0, max_halfway.size() - 1) + "1", 0x1.fffffffffffffp+1023},
      {"1.7976931348623159e308", inf},
      {"-1e309", -inf},
      {"1e99999999999999999999999", inf},
      {"2.2250738585072014e-308", 0x1p-1022},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      {"4.9406564584124654e-324", 0x1p-1074},
      {"1e-320", 0x0.00000000007e8p-1022},
      {half_min_subnormal, 0.0},  // tie to even: zero
      {half_min_subnormal.substr(0, half_min_subnormal.size() - 6) + "1e-1076", 0x1p-1074},
      {"2.4703282292062327e-324", 0.0},
      {"-1e-400", -0.0},
      {"1e-99999999999999999999", 0.0},
      {"0e99999999999", 0.0},
      {one_and_half_ulp, 1.0},
      {one_and_half_ulp + "000000000000000000001", 0x1.0000000000001p+0},
      {one_and_3_half_ulp, 0x1.0000000000002p+0},
      {one_and_3_half_ulp.substr(0, one_and_3_half_ulp.size() - 1) + "4999999999999999",
       0x1.0000000000001p+0},
      {"9007199254740993", 0x1p+53},
      {"9007199254740995", 0x1.0000000000002p+53},
      {"123456789012345678901234567890", 0x1.8ee90ff6c373ep+96},
      {"0.1000000000000000055511151231257827021181583404541015625", 0x1.999999999999ap-4},
      {"1" + std::string(900, '0') + "e-900", 1.0},
      // a megabyte of digits: leading zeros, and zeros after a tie that a
      // sticky digit must still break
      {"0." + zeros + "5e1000001", 5.0},
      {zeros + "25", 25.0},
      {one_and_half_ulp + zeros, 1.0},
      {one_and_half_ulp + zeros + "1", 0x1.0000000000001p+0},
      {"1" + zeros + "e-1000000", 1.0},
  };
  for (const row& r : rows) {
    // Some rows are a million characters long, so the label shows the first forty and the length.
    SCOPED_TRACE(r.text.substr(0, 40) + " (" + std::to_string(r.text.size()) + " characters)");
    open_with(r.text + "\n");
    double got = real_mark;
    EXPECT_EQ(textio::read_list(ch, {ref(got)}, here, capture), 0);
    vars::expect_double(got, r.want);
    // The edited read converts through the same path.
    got = real_mark;
    // The field below is a million characters wide and what lies beyond a field is ignored, so a
    // longer text would lose its last digits or its exponent and give another value.
    if (r.text.size() > 1000000) continue;
    // The ".0" matters: with decimals in the layout, digits without a point are scaled, as "25" by
    // (G10.2) is 0.25.
    EXPECT_EQ(textio::read_edited(r.text, "(G1000000.0)", {ref(got)}, here, capture), 0);
    vars::expect_double(got, r.want);
  }
}

// A conversion raises overflow when its result is infinity and underflow when
// it is tiny and inexact, as the processor's own rounding would; nothing else
// that the note at the end of a run names.
TEST_F(Files, DoubleConversionRaisesOverflowAndUnderflow) {
  const std::string overflow = " IEEE_OVERFLOW_FLAG", underflow = " IEEE_UNDERFLOW_FLAG";
  // 2^-1074 written out in full: an exact subnormal.
  std::array<char, 800> exact{};
  // 2^-1074 has 751 significant digits, so 760 places after the point hold it without rounding.
  // With the leading digit, the point and "e-324" that makes 767 characters, which fit the buffer.
  char* end = std::to_chars(exact.data(), exact.data() + exact.size() - 1, 0x1p-1074,
                            std::chars_format::scientific, 760)
                  .ptr;
  struct row {
    std::string text;
    std::string flags;
  };
  // The three rows around the smallest normal double, about 2.22507385850720138e-308, differ in
  // how far they fall short of it. With 53 bits the spacing just below is about 2.47e-324, half of
  // it 1.24e-324. The text ending in 2013 is 0.83e-324 short and would round up to the normal, so
  // it is not tiny. The one ending in 2012 is 1.83e-324 short, so it counts as tiny, although the
  // coarser subnormal spacing still stores the smallest normal.
  const std::vector<row> rows = {
      {"0.1", ""},
      {"1e300", ""},
      {"1e-300", ""},
      {"1.7976931348623157e308", ""},
      {"2.2250738585072014e-308", ""},  // the smallest normal double
      {"0e-999", ""},
      {"inf", ""},
      {"nan", ""},
      {std::string(exact.data(), end), ""},
      {"1e-310", underflow},
      {"-4.9406564584124654e-324", underflow},
      {"2.2250738585072011e-308", underflow},  // rounds to the largest subnormal
      {"2.2250738585072012e-308", underflow},  // rounds up to the smallest normal, yet tiny
      {"2.2250738585072013e-308", ""},         // 53 bits would round it to the smallest normal
      {"2e-324", underflow},                   // rounds to zero
      {"-1e-400", underflow},
      {"1e-99999999999999999999", underflow},
      {"1.7976931348623159e308", overflow},
      {"-1e309", overflow},
      {"1e99999999999999999999", overflow},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 30));
    // Most decimal fractions are inexact, 0.1 among them, yet their rows expect an empty note:
    // inexactness alone must not be named.
    const std::string want =
        r.flags.empty()
            ? ""
            : "Note: The following floating-point exceptions are signalling:" + r.flags + "\n";
    open_with(r.text + "\n");
    double got = real_mark;
    // The flags are sticky, so without clearing them a flag raised by an earlier row or by the
    // read before would be blamed on this one.
    support::clear_fp_flags();
    EXPECT_EQ(textio::read_list(ch, {ref(got)}, here, capture), 0);
    EXPECT_EQ(textio::detail::fp_note(), want) << "free format";
    support::clear_fp_flags();
    EXPECT_EQ(textio::read_edited(r.text, "(G1000.0)", {ref(got)}, here, capture), 0);
    EXPECT_EQ(textio::detail::fp_note(), want) << "general real field";
  }
  // Leaves no flag raised for the tests that run after this one.
  support::clear_fp_flags();
}

// Writes doubles in free format, reads them back and expects the same bits, so the writer must
// give enough digits and the reader must round them correctly.
TEST_F(Files, WrittenDoublesReadBackTheSame) {
#ifdef TOLVANE_LONG_TESTS
  constexpr int records = 10000;
#else
  constexpr int records = 200;
#endif
  constexpr int per_record = 100;
  // The seed is fixed and the standard prescribes the generator's output, so a failure comes back
  // with the same values on the next run.
  std::mt19937_64 gen(20260101);
  std::vector<double> written;
  ASSERT_EQ(textio::open(ch, path("doubles.txt"), "UNKNOWN", here), 0);
  std::vector<double> row(per_record);
  for (int r = 0; r < records; ++r) {
    for (double& d : row) {
      // Random bits, not random numbers, spread the values over all exponents, subnormals
      // included. Patterns that are infinite or NaN, about one in 2048, are drawn again.
      do d = std::bit_cast<double>(gen());
      while (!std::isfinite(d));
    }
    if (r == 0) {  // the extremes, once
      // In order: the smallest subnormal, the negative double of largest magnitude, negative zero
      // and the largest subnormal. Random bits would hardly hit them.
      row[0] = 0x1p-1074;
      row[1] = -0x1.fffffffffffffp+1023;
      row[2] = -0.0;
      row[3] = 0x0.fffffffffffffp-1022;
    }
    // A copy is kept because `row` is the target of the reads later on.
    written.insert(written.end(), row.begin(), row.end());
    textio::write_list(ch, std::span<const double>(row), here);
  }
  // The same file is opened again for reading, so the channel has to finish with it first.
  textio::close(ch, here);
  ASSERT_EQ(textio::open(ch, path("doubles.txt"), "OLD", here), 0);
  std::size_t mismatches = 0;
  for (int r = 0; r < records; ++r) {
    ASSERT_EQ(textio::read_list(ch, std::span<double>(row), here, capture), 0);
    for (int k = 0; k < per_record; ++k) {
      double w = written[static_cast<std::size_t>(r * per_record + k)];
      // The count goes up for every difference, but just the first five are printed, so a broken
      // conversion does not flood the output. The bits are compared so that -0 read back as 0
      // counts.
      if (std::bit_cast<std::uint64_t>(row[k]) != std::bit_cast<std::uint64_t>(w) &&
          ++mismatches <= 5)
        ADD_FAILURE() << std::hexfloat << w << " read back as " << row[k];
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // Nothing but blanks may remain after the last row. A surplus value in the file would be read
  // here and give another status.
  EXPECT_EQ(textio::read_list(ch, std::span<double>(row), here, capture), textio::end_of_file);
}

// --- Edited read ---------------------------------------------------------------

TEST_F(Files, EditedRecords) {
  const std::string eof = "End of file";
  // In "(999I2)" each item takes two columns, and fields past the end of the record read as 0, so
  // " 1 2 3" gives five items 1, 2, 3, 0, 0. A comma ends a field early and is used up with it:
  // "1,2,3" gives the same five. With "(999I1) " the comma can itself be the whole field, so "1,2"
  // gives 1, 0, 2. Unlike in free format, a carriage return ends the record, even inside a field.
  const std::vector<file_case> cases = {
      {"integer rows, blank and early-ended fields",
       " 1 2 3\n1,2,3\n1,2\n",
       {{"(999I2)", "i i i i i", {"1", "2", "3", "0", "0"}},
        {"(999I2)", "i i i i i", {"1", "2", "3", "0", "0"}},
        {"(999I1) ", "i i i", {"1", "0", "2"}}}},
      {"blanks among the digits, signs", " 1 2  -7 + 3\n", {{"(3i4)", "i i i", {"12", "-7", "3"}}}},
      {"a carriage return ends the record inside a field",
       " 1\r 2\n 3\r\n 4\n",
       {{"(999I2)", "i i", {"1", "0"}},
        {"(999I2)", "i", {"2"}},
        {"(999I2)", "i i", {"3", "0"}},
        {"(999I2)", "i", {"4"}}}},
      {"integer field failures skip the rest of the record",
       "1x\n -\n99999999999\n 5\n",
       {{"(999I2)", "i i", {"~", "~"}, textio::bad_value, "Bad value during integer read"},
        {"(999I2)", "i", {"~"}, textio::bad_value, "Bad value during integer read"},
        {"(I32)", "i", {"~"}, textio::int_overflow, "Value overflowed during integer read"},
        {"(999I2)", "i", {"5"}}}},
      {"whole lines into a text",
       "abcdefghij\n\na\t,b \r\nlast",
       {{"(a)", "t4", {"abcd"}},
        {"(A)", "t4", {""}},
        {"(a)", "t8", {"a\t,b "}},
        {"(a)", "t8", {"last"}},
        {"(a)", "t8", {"~"}, -1, eof}}},
      {"a lone CR ends a text field's record",
       "ab\rcd\n",
       {{"(a)", "t8", {"ab"}}, {"(a)", "t8", {"cd"}}, {"(a)", "t8", {"~"}, -1, eof}}},
      {"the layout restarts on the next record while items remain",
       "ab\ncd\nef\n",
       {{"(a)", "t4 t4", {"ab", "cd"}}, {"(a)", "t4 t4", {"ef", "~"}, -1, eof}}},
      {"a general real field over a file", "1.5e3\n", {{"(G32.0)", "d", {"1500"}}}},
      {"the end of the file", "", {{"(999I2)", "i", {"~"}, -1, eof}}},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    open_with(c.text);
    run_steps(c.steps);
  }
}

TEST_F(Files, EditedRowLongerThanItsLayoutRestartsIt) {
  // 999 one-digit fields on the first record, two more on the next.
  std::string first;
  // The digits run 0 to 9 over and over, so a field read one column off shows up as a wrong value.
  for (int k = 0; k < 999; ++k) first += static_cast<char>('0' + k % 10);
  open_with(first + "\n12\n");
  // Two items more than the layout's 999 fields, so the layout has to start over on the second
  // record for items 1000 and 1001.
  std::vector<std::int32_t> row(1001, int_mark);
  ASSERT_EQ(textio::read_edited(ch, "(999I1) ", std::span<std::int32_t>(row), here, capture), 0);
  for (int k = 0; k < 999; ++k) ASSERT_EQ(row[k], k % 10) << k;
  EXPECT_EQ(row[999], 1);
  EXPECT_EQ(row[1000], 2);
}

// Runs single fields on a string record, which needs neither a file nor the fixture, so a row is
// just the text, the layout and the one value expected.
TEST(StringRecord, EditedFields) {
  struct row {
    std::string rec;
    std::string layout;
    std::string pattern;
    std::string want;
    int status = 0;
    std::string condition = "";
  };
  const std::string bad_real = "Bad value during floating point read";
  const std::string bad_int = "Bad value during integer read";
  // Decimals in the layout apply when the text has no point: "25" by (G10.2) is 0.25, but "2.5"
  // stays 2.5. Blanks are dropped, so "1 5 . 2 5" is 15.25. A text field wider than its item keeps
  // the right end, so "abcdefghij" by (a10) into four characters is "ghij"; a narrower one, (a4)
  // into eight, is padded with blanks. Without a width, "(a)" takes the item's own length and
  // keeps the left end.
  const std::vector<row> rows = {
      {"1.5e3", "(G32.0)", "d", "1500"},
      {"25", "(G32.0)", "d", "25"},
      {"  -2.5d-1  ", "(G32.0)", "d", "-0.25"},
      {"1 5 . 2 5", "(G32.0)", "d", "15.25"},
      {"1.5 e 3", "(G32.0)", "d", "1500"},
      {"1.5+3", "(G32.0)", "d", "1500"},
      {"2-1", "(G32.0)", "d", "0.2"},
      {"1.5Q3", "(G32.0)", "d", "1500"},
      {".5", "(G32.0)", "d", "0.5"},
      {"5.", "(G32.0)", "d", "5"},
      {"e5", "(G32.0)", "d", "0"},
      {"-E5", "(G32.0)", "d", "-0"},
      {"", "(G32.0)", "d", "0"},
      {"     ", "(G32.0)", "d", "0"},
      {" inf  ", "(G32.0)", "d", "inf"},
      {"-Infinity", "(G32.0)", "d", "-inf"},
      {"NaN(abc) ", "(G32.0)", "d", "nan"},
      {"1e999", "(G32.0)", "d", "inf"},
      {"-1e-999", "(G32.0)", "d", "-0"},
      {"25", "(G10.2)", "d", "0.25"},
      {"2.5", "(G10.2)", "d", "2.5"},
      {"1,5", "(G32.0)", "d", "~", textio::bad_value, bad_real},
      {"1.5e", "(G32.0)", "d", "~", textio::bad_value, bad_real},
      {".", "(G32.0)", "d", "~", textio::bad_value, bad_real},
      {"1.2.3", "(G32.0)", "d", "~", textio::bad_value, bad_real},
      {"infx", "(G32.0)", "d", "~", textio::bad_value, bad_real},
      {"inf 1", "(G32.0)", "d", "~", textio::bad_value, bad_real},
      {"42", "(I32)", "i", "42"},
      {"  -17   ", "(I32)", "i", "-17"},
      {"- 5", "(I32)", "i", "-5"},
      {"", "(I32)", "i", "0"},
      {"12x", "(I2)", "i", "12"},  // a record longer than the field: the rest is ignored
      {"00000000000000000000000000000012"
       "3",
       "(I32)", "i", "12"},
      {"-2147483648", "(I32)", "i", "-2147483648"},
      {"123456789012345678901234567890123", "(I32)", "i", "~", textio::int_overflow,
       "Value overflowed during integer read"},
      {"2147483648", "(I32)", "i", "~", textio::int_overflow,
       "Value overflowed during integer read"},
      {"12.5", "(I32)", "i", "~", textio::bad_value, bad_int},
      {"1,2", "(I32)", "i", "~", textio::bad_value, bad_int},
      {"+", "(I32)", "i", "~", textio::bad_value, bad_int},
      {"abc", "(a)", "t8", "abc"},
      {"abcdefghij", "(a)", "t8", "abcdefgh"},
      {"abcdefghij", "(a4)", "t8", "abcd"},
      {"abcdefghij", "(a10)", "t4", "ghij"},
      {"12", "(I32)", "d", "~", textio::bad_value, "Layout field does not match item 1"},
      {"12", "(q5)", "i", "~", 5000, "Invalid layout text"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("'" + r.rec + "' by " + r.layout);
    vars v(r.pattern);
    // A string record has no channel, so the helper `read` does not fit and the overload that
    // takes the text is called here.
    int got = with_items(v.list, [&](textio::item_list it) {
      return textio::read_edited(r.rec, r.layout, it, here, capture);
    });
    EXPECT_EQ(got, r.status);
    if (!r.condition.empty()) {
      EXPECT_EQ(textio::condition_text(r.status), r.condition);
    }
    v.expect({r.want});
  }
}

TEST(StringRecord, IsASingleRecord) {
  std::int32_t a = int_mark, b = int_mark;
  // The layout has one field, so the second item would need the layout again on a next record, and
  // a string has none. The "34" left over in the record is not offered to it.
  EXPECT_EQ(textio::read_edited("1234", "(I2)", {ref(a), ref(b)}, here, capture),
            textio::end_of_file);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, int_mark);
}

// --- Where a read took its records ---------------------------------------------

TEST_F(Files, LastReadTellsTheLines) {
  open_with("\n\n1 2\n3\n\n4 5 bad\n6 7\n 8");
  double a, b, c;
  EXPECT_EQ(textio::read_list(ch, {ref(a), ref(b), ref(c)}, here, capture), 0);
  textio::read_trace t = textio::last_read(ch);
  EXPECT_EQ(t.first_line, 3);
  EXPECT_EQ(t.last_line, 4);
  EXPECT_EQ(t.consumed, 4);
  EXPECT_TRUE(t.any_value);

  EXPECT_EQ(textio::read_list(ch, {ref(a), ref(b), ref(c)}, here, capture), textio::bad_value);
  t = textio::last_read(ch);
  EXPECT_EQ(t.first_line, 6);
  EXPECT_EQ(t.last_line, 6);
  EXPECT_EQ(t.consumed, 6);

  // The file ends inside the record.
  EXPECT_EQ(textio::read_list(ch, {ref(a), ref(b), ref(c), ref(c)}, here, capture),
            textio::end_of_file);
  t = textio::last_read(ch);
  EXPECT_EQ(t.first_line, 7);
  EXPECT_EQ(t.last_line, 8);
  EXPECT_EQ(t.consumed, 7);
  EXPECT_TRUE(t.any_value);

  // A clean end of the file: no value met.
  open_with("1\n\n \n");
  EXPECT_EQ(textio::read_list(ch, {textio::ref(a)}, here, capture), 0);
  EXPECT_EQ(textio::read_list(ch, {textio::ref(a)}, here, capture), textio::end_of_file);
  EXPECT_FALSE(textio::last_read(ch).any_value);
  // The search for a value went over both blank lines, and they count as consumed although nothing
  // was found.
  EXPECT_EQ(textio::last_read(ch).consumed, 3);
}

TEST_F(Files, LastReadTellsNullItemsAndALoneCarriageReturnPassedOver) {
  struct row {
    std::string text;
    const char* pattern;
    // Bit 0 stands for the first item. "1,,3,abc" skips the second, which is 0b0010, and the slash
    // in "1 2 /" leaves the third and fourth, 0b1100.
    std::uint64_t nulls;
    // Set when a carriage return in the skipped rest of the record has more than blanks after it,
    // which happens when a file uses bare carriage returns as line ends and whole lines get passed
    // over with the first.
    bool lone_cr;
  };
  const row rows[] = {
      {"1 2 3 T1\n4 5 6 T2\n", "d d d t8", 0, false},
      {"1,,3,abc\n", "d d d t8", 0b0010, false},
      {",2,3,abc\n", "d d d t8", 0b0001, false},
      {"1;;3 abc\n", "d d d t8", 0b0010, false},
      {"1 2 /\n", "d d d t8", 0b1100, false},
      {"1 2 / 3 abc\n", "d d d t8", 0b1100, false},
      {"2* 7 x\n", "d d d t8", 0b0011, false},
      {"1,2,\n,x\n", "d d d t8", 0b0100, false},
      {"1 2 3\n/\n", "d d d t8", 0b1000, false},
      // Line ends of carriage returns only: the rest of the file is passed over.
      {"1 2 3 T1\r4 5 6 T2\r", "d d d t8", 0, true},
      {"hdr\r1 2\r", "t8", 0, true},
      {"1 2 3 T1 x\ry\n", "d d d t8", 0, true},
      {"1 2 3 T1 /\r4\n", "d d d t8", 0, true},
      // Carriage returns that end a line, or that only blanks follow.
      {"1 2 3 T1\r\n4 5 6 T2\r\n", "d d d t8", 0, false},
      {"1 2 3 T1\r\r\n", "d d d t8", 0, false},
      {"1 2 3 T1 extra\r  \t\n", "d d d t8", 0, false},
      {"1 2 3 T1\r", "d d d t8", 0, false},
      // Carriage returns between the values that the read takes.
      {"1\r2\r3\rT1\n", "d d d t8", 0, false},
      {"'a\rb' x\n", "t8", 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    open_with(r.text);
    vars v(r.pattern);
    EXPECT_EQ(read(ch, "", v), 0);
    const textio::read_trace t = textio::last_read(ch);
    EXPECT_EQ(t.null_items, r.nulls);
    EXPECT_EQ(t.lone_cr_in_rest, r.lone_cr);
  }
  // Whether more than spaces was passed over after the last item.
  struct rest_row {
    std::string text;
    std::string layout;
    bool text_in_rest;
  };
  const rest_row rests[] = {
      {"abcdefgh  \t\r\n", "(a)", false},
      {"abcdefghi\n", "(a)", true},
      {"abcdefgh\r9\n", "(a)", true},
      {"1 \t \n2", "", false},
      {"1 2\n", "", true},
      {"1 /x\n", "", true},
  };
  for (const rest_row& r : rests) {
    SCOPED_TRACE(r.text);
    open_with(r.text);
    // The rows with a layout read a text of eight, the others a double, so what counts as the rest
    // begins after the eighth character or after the number.
    vars v(r.layout.empty() ? "d" : "t8");
    EXPECT_EQ(read(ch, r.layout, v), 0);
    EXPECT_EQ(textio::last_read(ch).text_in_rest, r.text_in_rest);
  }

  // Whether text was left after the last item: the separator after the last
  // value, a slash that ends the record and empty cells are not text; a
  // record that goes on over lines counts only what follows its last value.
  struct after_row {
    std::string text;
    bool after;
  };
  // After "1 2 /" the two last items are null and nothing follows, so there is no text. In "1 2 /
  // 3 T1" the values that would have suited those items lie behind the slash, and they count as
  // text left over.
  const after_row afters[] = {
      {"1 2 3 T1\n", false},      {"1 2 3 T1 \t\r\n", false},  {"1,2,3,T1,\n", false},
      {"1,2,3,T1,,,\n", false},   {"1;2;3;T1;\n", false},      {"1 2 3 T1 /\n", false},
      {"1 2 /\n", false},         {"1\n2\n3 T1\n", false},     {"1 2 3 T1 x\n", true},
      {"1,2,3,T1,x\n", true},     {"1 2 3 T1 / note\n", true}, {"1 2 / 3 T1\n", true},
      {"1 2 3 T1\rjunk\n", true}, {"1 2 3 T1,,x\n", true},     {"1 2 3 'T1' 'T2'\n", true},
      {"3*1 T1 9\n", true},
  };
  for (const after_row& r : afters) {
    SCOPED_TRACE(r.text);
    open_with(r.text);
    vars v("d d d t8");
    EXPECT_EQ(read(ch, "", v), 0);
    EXPECT_EQ(textio::last_read(ch).text_after_items, r.after);
  }
  for (const rest_row& r : rests) {
    // For an edited read both flags tell the same, separators having no special part in the rest,
    // so these rows serve again with `text_in_rest` as the expected answer.
    if (r.layout.empty()) continue;
    SCOPED_TRACE(r.text);
    open_with(r.text);
    vars v("t8");
    EXPECT_EQ(read(ch, r.layout, v), 0);
    EXPECT_EQ(textio::last_read(ch).text_after_items, r.text_in_rest);
  }

  // The trace is of the last read only.
  open_with("1,,3,x\r5\n1 2 3 x\n");
  vars v("d d d t8");
  EXPECT_EQ(read(ch, "", v), 0);
  // The first read leaves a null bit and a carriage return in the trace. The second has neither,
  // so both must be gone afterwards.
  EXPECT_EQ(read(ch, "", v), 0);
  EXPECT_EQ(textio::last_read(ch).null_items, 0u);
  EXPECT_FALSE(textio::last_read(ch).lone_cr_in_rest);
}

TEST_F(Files, RestOfFile) {
  struct row {
    std::string rest;
    int status;
    long consumed;  // line ends read when the look ahead stops
  };
  // The count starts at 1 for the record already read. In " \t\r\n\n  " two more line ends follow,
  // which makes 3, and the last blanks have none. In "\r\r5" the carriage returns end no line, so
  // the 5 is found with the count still at 1. A NUL is not a blank and counts as content.
  const row rows[] = {
      {"", textio::end_of_file, 1}, {" \t\r\n\n  ", textio::end_of_file, 3},
      {"\n\n x", textio::ok, 3},    {"\0"s, textio::ok, 1},
      {"\r\r5", textio::ok, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rest);
    // Each form gets a freshly opened file because the look itself moves the count of consumed
    // lines, so one could affect the other.
    for (bool old_form : {false, true}) {
      open_with("1 2 3\n" + r.rest);
      double a;
      ASSERT_EQ(textio::read_list(ch, {textio::ref(a)}, here, capture), 0);
      if (old_form) {
        EXPECT_EQ(textio::only_spaces_left(ch), r.status == textio::end_of_file);
      } else {
        EXPECT_EQ(textio::rest_of_file(ch), r.status);
        EXPECT_EQ(textio::last_read(ch).consumed, r.consumed);
      }
    }
  }
}

// Whether any item got a value, beside the nulls: a row of separators alone
// gets none, also when the file ends inside it.
TEST_F(Files, LastReadTellsWhetherAnyItemGotAValue) {
  struct row {
    std::string text;
    int status;
    // `any_value` is also true when the read met nothing but nulls, while `any_given` needs a real
    // value. For ",,,\n" with four items three nulls come before the end of the file: the first is
    // true, the second false. A slash at the very start makes neither true.
    bool any_value, any_given;
  };
  const row rows[] = {
      {"1 2 3 T1\n", 0, true, true},
      {",,,\n,,,\n", 0, true, false},
      {";;;\n;\n", 0, true, false},
      {"/\n", 0, false, false},
      {"4*\n", 0, true, false},
      {"2*,3,T\n", 0, true, true},
      {",,,T1\n", 0, true, true},
      {",,,\n", textio::end_of_file, true, false},
      {",,5\n", textio::end_of_file, true, true},
      {"\n  \n", textio::end_of_file, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    open_with(r.text);
    vars v("d d d t8");
    EXPECT_EQ(read(ch, "", v), r.status);
    EXPECT_EQ(textio::last_read(ch).any_value, r.any_value);
    EXPECT_EQ(textio::last_read(ch).any_given, r.any_given);
  }
}

// A free-format read over a string record reads as over a file of that one
// record: items that it does not reach meet the end of the file.
TEST(StringRecord, FreeFormat) {
  double x = real_mark, y = real_mark;
  std::int32_t i = int_mark;
  textio::read_trace t{};
  EXPECT_EQ(
      textio::read_list("601234.0, 1571000.0, 3, A", {ref(x), ref(y), ref(i)}, here, capture, &t),
      0);
  EXPECT_EQ(x, 601234.0);
  EXPECT_EQ(y, 1571000.0);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(t.null_items, 0u);
  EXPECT_EQ(textio::read_list("1.5,,", {ref(x), ref(y), ref(i)}, here, capture, &t),
            textio::end_of_file);
  EXPECT_EQ(x, 1.5);
  // Just the second item is null. The third was cut off by the end of the record, and such an item
  // gets no bit; the status tells of it.
  EXPECT_EQ(t.null_items, 0b10u);
  // A heading handed in as data fails at its first word, which is how it can be told from a row of
  // numbers.
  EXPECT_EQ(textio::read_list("x_ft y_ft istn", {ref(x), ref(y), ref(i)}, here, capture),
            textio::bad_value);
  EXPECT_EQ(textio::condition_text(textio::bad_value), "Bad real number in item 1 of list input");
  EXPECT_EQ(textio::read_list("1 2 3.5", {ref(x), ref(y), ref(i)}, here, capture),
            textio::bad_value);
}

// A look at the next record reads nothing that a statement would not: the
// statements after it take the same records.
TEST_F(Files, PeekRecordLooksAheadWithoutReading) {
  struct row {
    std::string text;
    bool skip_blank;
    // The most characters the look returns; a longer record is cut there, yet the reads afterwards
    // still find it whole.
    std::size_t max;
    std::string want;
  };
  const std::string longer(5000, 'a');
  const row rows[] = {
      {"x y\n1 2\n", false, 4096, "x y"},
      {"x y\r\n1 2\r\n", false, 4096, "x y"},
      {"\n \t\r\n  x y\n1\n", true, 4096, "  x y"},
      {"\n \t\n  x y\n1\n", false, 4096, ""},
      {"no line end", false, 4096, "no line end"},
      {"", true, 4096, ""},
      {"\xff\xfex\0,\0y\0\n\0"s, false, 4096, "\xff\xfex\0,\0y\0"s},
      {longer + "\n", false, 4096, longer.substr(0, 4096)},
      {"abcdef\n", false, 3, "abc"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 20));
    open_with(r.text);
    EXPECT_EQ(textio::peek_record(ch, r.skip_blank, r.max), r.want);
    // The second look must give the same text as the first, even where the first had to go past
    // blank records.
    EXPECT_EQ(textio::peek_record(ch, r.skip_blank, r.max), r.want);  // nothing was taken
    // The records read after the look are those of the file.
    std::array<char, 8> a;
    a.fill('~');
    const int st = textio::read_list(ch, {textio::ref(a)}, here, capture);
    // The same bytes go to a second file that is read without a look. Status, characters and
    // consumed lines must agree between the two channels, which also covers the rows where the
    // read itself ends in a failure.
    textio::close(ch + 1, here);
    support::spit(path("plain.txt"), r.text);
    ASSERT_EQ(textio::open(ch + 1, path("plain.txt"), "OLD", here), 0);
    std::array<char, 8> b;
    b.fill('~');
    EXPECT_EQ(textio::read_list(ch + 1, {textio::ref(b)}, here, capture), st);
    EXPECT_EQ(a, b);
    EXPECT_EQ(textio::last_read(ch).consumed, textio::last_read(ch + 1).consumed);
  }
  // A look after a read, at a record that runs beyond the first buffer of the
  // file: what was read goes, what was not stays.
  const std::string wide(66000, 'b');
  open_with("h\n" + wide + " 7\n8\n");
  std::array<char, 8> h;
  ASSERT_EQ(textio::read_list(ch, {textio::ref(h)}, here, capture), 0);
  // The limit exceeds the 66002 characters of the record, so the whole of it has to come back.
  EXPECT_EQ(textio::peek_record(ch, false, 70000), wide + " 7");
  double seven = real_mark, eight = real_mark;
  ASSERT_EQ(textio::read_list(ch, {textio::ref(h), ref(seven)}, here, capture), 0);
  EXPECT_EQ(h, (std::array<char, 8>{'b', 'b', 'b', 'b', 'b', 'b', 'b', 'b'}));
  EXPECT_EQ(seven, 7.0);
  ASSERT_EQ(textio::read_list(ch, {ref(eight)}, here, capture), 0);
  EXPECT_EQ(eight, 8.0);
  EXPECT_EQ(textio::last_read(ch).first_line, 3);
  // The console channel cannot be read from; a look at it gives an empty text instead of a
  // failure.
  EXPECT_EQ(textio::peek_record(textio::console, false), "");
}

// A pipe gives what its writer has written: the look stops at the record's
// end and does not wait for the rest of the file.
TEST_F(Files, PeekRecordOfAPipeTakesOnlyWhatItNeeds) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The second record is left half written. The test writes the rest itself further down, so a
  // look that waited for more bytes would hang here.
  ASSERT_EQ(::write(ends[1], "x y\n1", 5), 5);
  const std::string name = "/dev/fd/" + std::to_string(ends[0]);
  ASSERT_EQ(textio::open(ch, name, "OLD", here), 0);
  EXPECT_EQ(textio::peek_record(ch, false), "x y");
  // Completes the record whose first byte is already on its way, so the read below has to join "1"
  // and " 2" across two reads of the pipe.
  ASSERT_EQ(::write(ends[1], " 2\n", 3), 3);
  ::close(ends[1]);
  double x = real_mark, y = real_mark;
  std::array<char, 8> h;
  ASSERT_EQ(textio::read_list(ch, {textio::ref(h)}, here, capture), 0);
  ASSERT_EQ(textio::read_list(ch, {ref(x), ref(y)}, here, capture), 0);
  EXPECT_EQ(y, 2.0);
  textio::close(ch, here);
  ::close(ends[0]);
}

// Hands out "1 2 3" and two empty lines, then fails every read.
ssize_t read_records_then_fail(int, void* buf, size_t n) {
  static bool given = false;
  // The eight bytes are the five of "1 2 3" and three line ends. They are copied only if the
  // caller's buffer has room for them.
  if (!given && n >= 8) {
    given = true;
    std::memcpy(buf, "1 2 3\n\n\n", 8);
    return 8;
  }
  errno = EIO;
  return -1;
}

TEST_F(Files, RestOfFileTellsAFailingReadFromMoreRecords) {
  open_with("ignored");
  // Replaced after the open, so the file opens in the ordinary way while its records come from the
  // function. The text "ignored" plays no part.
  textio::sys::table().read = read_records_then_fail;
  double a;
  ASSERT_EQ(textio::read_list(ch, {textio::ref(a)}, here, capture), 0);
  // The status is the error number itself, neither the end of the file nor ok, so a caller can
  // tell a failed look from one that found a record.
  EXPECT_EQ(textio::rest_of_file(ch), EIO);
  EXPECT_EQ(textio::condition_text(EIO), std::strerror(EIO));
  EXPECT_EQ(textio::last_read(ch).consumed, 3);  // the failing record is on line 4
  // A failure is not taken for the end of the data, although no further record was seen.
  EXPECT_FALSE(textio::only_spaces_left(ch));
  EXPECT_EQ(textio::rest_of_file(textio::console), EBADF);
}

// --- Failures of the channel and uncaptured reads --------------------------------

ssize_t read_fails(int, void*, size_t) {
  errno = EIO;
  return -1;
}

// The first call hands out a partial record, every later one fails.
ssize_t read_part_then_fail(int, void* buf, size_t n) {
  static int calls = 0;
  // Hands out "1 2" without a line end, so the reader has to ask again to learn whether the 2 goes
  // on, and that second call fails.
  if (calls++ == 0 && n >= 3) {
    std::memcpy(buf, "1 2", 3);
    return 3;
  }
  errno = EIO;
  return -1;
}

TEST_F(Files, SystemReadErrorIsTheStatus) {
  open_with("1 2 3\n");
  textio::sys::table().read = read_fails;
  double a = real_mark;
  EXPECT_EQ(textio::read_list(ch, {textio::ref(a)}, here, capture), EIO);
  EXPECT_EQ(textio::condition_text(EIO), std::strerror(EIO));
  // An (a) field does not suit a double, but the failing read is met first and its error is the
  // status.
  EXPECT_EQ(textio::read_edited(ch, "(a)", {textio::ref(a)}, here, capture), EIO);
  EXPECT_EQ(a, real_mark);

  open_with("ignored");
  textio::sys::table().read = read_part_then_fail;
  double b = real_mark, c = real_mark;
  EXPECT_EQ(textio::read_list(ch, {ref(a), ref(b), ref(c)}, here, capture), EIO);
  // The blank after the 1 ends that value, so it is stored before the error. The 2 is cut off at
  // the point of failure, and nothing is claimed here about b.
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(c, real_mark);
}

// A read that fails under a look is met by the statement after it, as if
// there had been no look.
TEST_F(Files, PeekRecordLeavesAFailingReadToTheNextStatement) {
  open_with("ignored");
  textio::sys::table().read = read_part_then_fail;
  // The look returns the characters it got before the failure and reports no error itself. The
  // read below still gets the same 1 and then meets EIO.
  EXPECT_EQ(textio::peek_record(ch, false), "1 2");
  double a = real_mark, b = real_mark, c = real_mark;
  EXPECT_EQ(textio::read_list(ch, {ref(a), ref(b), ref(c)}, here, capture), EIO);
  EXPECT_EQ(textio::condition_text(EIO), std::strerror(EIO));
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(c, real_mark);
}

TEST_F(Files, ChannelThatCannotBeReadFromFails) {
  double a = real_mark;
  // Nothing has been opened on the channel in this test.
  EXPECT_EQ(textio::read_list(ch, {textio::ref(a)}, here, capture), EBADF);
  EXPECT_EQ(textio::read_edited(textio::console, "(a)", {textio::ref(a)}, here, capture), EBADF);
  EXPECT_EQ(a, real_mark);
}

using FilesDeathTest = Files;

// gtest runs suites whose names end in DeathTest before the others, hence the alias. Each
// EXPECT_EXIT runs its statement in a child process and matches the pattern against what that
// process writes to standard error.
TEST_F(FilesDeathTest, UncapturedFailureEndsTheRunWithTheReport) {
  // The report names the channel number, so 11 is used to match "unit = 11" in the pattern. The
  // fixture does not close it, and the child's exit leaves it open in this process, so the test
  // closes it.
  open_with("", 11);
  std::array<char, 256> header;
  EXPECT_EXIT(textio::read_list(11, {textio::ref(header)}, header_site), testing::ExitedWithCode(2),
              "At line 63 of file tolvane \\(unit = 11, file = '.*'\\)\n"
              "Run-time I/O error: End of file\n");
  textio::close(11, here);

  open_with("'abc'x\n", 11);
  EXPECT_EXIT(textio::read_list(11, {textio::ref(header)}, header_site), testing::ExitedWithCode(2),
              "At line 63 of file tolvane \\(unit = 11, file = '.*in.txt'\\)\n"
              "Run-time I/O error: Invalid string input in item 1\n");
  textio::close(11, here);

  double v;
  // A string record belongs to no channel, so the first line of the report carries no unit or
  // file.
  EXPECT_EXIT(
      textio::read_edited("1,5", "(G32.0)", {ref(v)}, conversion_site), testing::ExitedWithCode(2),
      "At line 105 of file utl\nRun-time I/O error: Bad value during floating point read\n");
}

TEST_F(FilesDeathTest, EndOfFileNoticeReportsOtherFailures) {
  std::array<char, 8> line;
  open_with("a\n");
  // With `eof_only` the result is a yes or no for the end of the file: false for the record "a",
  // true on the next call. Other failures still end the run, as the last part of the test shows.
  EXPECT_FALSE(
      textio::read_edited(ch, "(A)", {textio::ref(line)}, next_line_site, textio::eof_only));
  EXPECT_TRUE(
      textio::read_edited(ch, "(A)", {textio::ref(line)}, next_line_site, textio::eof_only));

  open_with("a\n");
  textio::sys::table().read = read_fails;
  EXPECT_EXIT(
      (void)textio::read_edited(ch, "(A)", {textio::ref(line)}, next_line_site, textio::eof_only),
      testing::ExitedWithCode(2),
      "At line 299 of file utl \\(unit = 20, file = '.*'\\)\nRun-time I/O error: " +
          std::string(std::strerror(EIO)) + "\n");
}

// --- Bad input ---------------------------------------------------------------------

TEST_F(Files, LongTokensAreNotKept) {
  const std::string mega(4 << 20, 'x');
  // As the digits after "1." these approximate 16/9, whose nearest double is 0x1.c71c71c71c71cp+0.
  // Without the point they are an integer far out of range.
  const std::string digits(4 << 20, '7');
  struct row {
    std::string text;
    std::string layout;
    std::string pattern;
    std::vector<std::string> want;
    int status;
  };
  // Each row holds a token or a run of separators of 4 MiB. The values expected depend on its
  // first few characters or on what follows it, so a correct reader has no need to store it all.
  const std::vector<row> rows = {
      {mega + " 5\n", "", "t8 i", {"xxxxxxxx", "5"}, 0},
      {"'" + mega + "' 5\n", "", "t8 i", {"xxxxxxxx", "5"}, 0},
      {"3*" + mega + "\n", "", "t2 t2 t2", {"xx", "xx", "xx"}, 0},
      {"1." + digits + "\n", "", "d", {"0x1.c71c71c71c71cp+0"}, 0},
      {digits + "\n", "", "i", {"~"}, textio::bad_value},
      {mega + "\n", "(a)", "t8", {"xxxxxxxx"}, 0},
      {std::string(4 << 20, '\r') + "5\n", "", "i", {"5"}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 8) + "... by " + r.layout);
    open_with(r.text);
    vars v(r.pattern);
    // Reset after the file is written and the variables are built, since the text itself takes
    // megabytes. The limit checked below is 256 KiB, a sixteenth of the token.
    largest_allocation = 0;
    EXPECT_EQ(read(ch, r.layout, v), r.status);
    EXPECT_LT(largest_allocation, std::size_t{256} << 10);
    v.expect(r.want);
    vars after("i");
    // The rest of the long record must be gone, also after the row that fails, so the next read
    // finds the end of the file.
    EXPECT_EQ(read(ch, "", after), textio::end_of_file);
  }
}

TEST_F(Files, AMillionLines) {
  constexpr int lines = 1000000;
  std::string text;
  // The longest line is "1000000 x" with its line end, ten characters, so twelve per line avoids
  // any growth.
  text.reserve(lines * 12);
  for (int k = 1; k <= lines; ++k) text += std::to_string(k) + " x\n";
  open_with(text);
  std::int32_t n = 0;
  std::array<char, 2> label;
  for (int k = 1; k <= lines; ++k) {
    ASSERT_EQ(textio::read_list(ch, {ref(n), textio::ref(label)}, here, capture), 0);
    ASSERT_EQ(n, k);
    // The line number is checked on each record, so a line counted twice or missed where one
    // buffer gives way to the next shows at the exact record.
    ASSERT_EQ(textio::last_read(ch).first_line, k);
  }
  EXPECT_TRUE(textio::only_spaces_left(ch));
}

// Random records made of the characters that matter to the readers: every
// read ends, consumes at least one record, and gives only its documented codes.
TEST_F(Files, RandomInputIsReadSafely) {
#ifdef TOLVANE_LONG_TESTS
  constexpr int inputs = 100000;
#else
  constexpr int inputs = 2000;
#endif
  // The newline is in there twice, which makes records shorter and more frequent. The NUL before
  // the last character belongs to the alphabet; the one that ends the literal does not, which is
  // why the size is taken less one.
  static const char alphabet[] = "0123456789 \t\r\n\n,;/'\"*+-.eEdDqQinfaINFA()!x\0\xff";
  // The empty layout appears three times in eight, so free-format reads get the largest share.
  static const char* const layouts[] = {"",        "",         "",        "(a)",
                                        "(999I2)", "(999I1) ", "(G32.0)", "(I32)"};
  static const char* const patterns[] = {"d", "i", "t4", "d d i t8", "i i", "t1 d", ""};
  std::mt19937 gen(7);
  for (int n = 0; n < inputs; ++n) {
    std::string text(gen() % 60, ' ');
    for (char& c : text) c = alphabet[gen() % (sizeof alphabet - 1)];
    open_with(text);
    // The bound on the number of reads: one for each possible record end, one for a last record
    // without an end, and one that meets the end of the file. For "1\n2" that is 3. Carriage
    // returns count because an edited read ends its record there.
    std::size_t ends = 2;
    for (char c : text) ends += c == '\n' || c == '\r';
    int st = 0;
    std::size_t reads = 0;
    while (st != textio::end_of_file) {
      ASSERT_LE(++reads, ends) << "no progress on input " << n;
      std::string layout = layouts[gen() % std::size(layouts)];
      std::string pattern = patterns[gen() % std::size(patterns)];
      // Edited layouts get items of their own kind. With others, a read would stop at the mismatch
      // and the field conversion would see little of the random input.
      if (layout == "(a)") pattern = "t8 t8";
      if (layout == "(G32.0)") pattern = "d";
      if (layout == "(999I2)" || layout == "(999I1) " || layout == "(I32)") pattern = "i i i";
      vars v(pattern);
      st = read(ch, layout, v);
      ASSERT_TRUE(st == 0 || st == textio::end_of_file || st == textio::bad_value ||
                  st == textio::int_overflow)
          << st;
    }
    // A piece of the same bytes as a string record.
    const std::string rec = text.substr(0, gen() % (text.size() + 1));
    double d = real_mark;
    // One field for one item cannot run past the record, and an empty piece reads as zero, so the
    // end of the file is not among the accepted results.
    st = textio::read_edited(rec, "(G32.0)", {ref(d)}, here, capture);
    ASSERT_TRUE(st == 0 || st == textio::bad_value) << st;
  }
}

}  // namespace
