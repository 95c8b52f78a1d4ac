/*
 * Checks record writing by comparing exact bytes: console lines, edited records in files and
 * strings, and binary records. Console output is caught by replacing the write entry of the
 * system-call table; the same table fakes refused opens and failed writes, so a test that changes
 * it must put it back. Captured writes return a status that is compared directly, while uncaptured
 * failures end the process and run in a child under EXPECT_EXIT. Channels and the binary piece
 * limit outlive a test, so the file fixture resets them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/support.hpp"
#include "textio/internal/binary.hpp"
#include "textio/internal/run.hpp"
#include "textio/internal/sys.hpp"
#include "tolvane/textio/textio.hpp"

namespace {

using textio::capture;
using textio::num;
using textio::site;
using textio::txt;

// Passed where the location of the statement does not matter; tests that check a report give their
// own site.
constexpr site here{"tolvane", 45};
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Console bytes, caught at the system-call seam.
std::string console_bytes;

// Claims the full length so that the caller sees a complete write and does not try again.
// Descriptors other than 1 still reach the system.
ssize_t catch_console(int fd, const void* buf, size_t n) {
  if (fd != 1) return ::write(fd, buf, n);
  console_bytes.append(static_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}

// Installs the catcher before a test and restores the system-call table after it. The helpers
// clear the shared string, run one statement and return a copy, so they depend on the console
// bytes reaching the write call before the statement returns.
class Console : public testing::Test {
 protected:
  void SetUp() override {
    console_bytes.clear();
    textio::sys::table().write = catch_console;
  }
  void TearDown() override { textio::sys::reset(); }

  static std::string line(textio::values v) {
    console_bytes.clear();
    textio::write_list(textio::console, v, here);
    return console_bytes;
  }
  // Takes a braced list of mixed values, while an array of doubles goes through the overload
  // above.
  static std::string line(textio::value_list v) {
    return line(textio::values(std::span<const textio::value>(v)));
  }
  static std::string edited(std::string_view layout, textio::values v) {
    console_bytes.clear();
    textio::write_edited(textio::console, layout, v, here);
    return console_bytes;
  }
  static std::string edited(std::string_view layout, textio::value_list v) {
    return edited(layout, textio::values(std::span<const textio::value>(v)));
  }
};

// --- Free-format console line ------------------------------------------------

TEST_F(Console, FreeFormatDoubleFields) {
  struct row {
    double v;
    std::string_view field;
  };
  // Between 0.1 and 1e17, and for zero, the number is right-justified in 20 columns and 5 blanks
  // follow; other finite values take the exponent form over the whole 25. 123.5 has 3 integer
  // digits, so 17 - 3 = 14 decimals are written, 18 characters after 2 blanks. 0.05 is below 0.1
  // and gets an exponent.
  const row rows[] = {
      {0.0, "  0.0000000000000000     "},
      {-0.0, " -0.0000000000000000     "},
      {1.0, "  1.0000000000000000     "},
      {0.5, " 0.50000000000000000     "},
      {0.1, " 0.10000000000000001     "},
      {-0.4, "-0.40000000000000002     "},
      {123.5, "  123.50000000000000     "},
      {123456.789, "  123456.78900000000     "},
      {1e16, "  10000000000000000.     "},
      {1e17, "  1.0000000000000000E+017"},
      {0.05, "  5.0000000000000003E-002"},
      {1e-9, "  1.0000000000000001E-009"},
      {-1e30, " -1.0000000000000000E+030"},
      {inf, "                 Infinity"},
      {nan, "                      NaN"},
      {-inf, "                -Infinity"},
      {0.09999999999999999, "  9.9999999999999992E-002"},
      {std::numeric_limits<double>::max(), "  1.7976931348623157E+308"},
      {std::numeric_limits<double>::denorm_min(), "  4.9406564584124654E-324"},
      {-std::numeric_limits<double>::denorm_min(), " -4.9406564584124654E-324"},
      {99999999999999984.0, "  99999999999999984.     "},  // largest double below 1e17
      {0.99999999999999989, " 0.99999999999999989     "},
      // Exact ties of the 18th significant digit go to the even digit.
      {0x1p-25, "  2.9802322387695312E-008"},        // 2.98023223876953125e-8
      {0x3p-25, "  8.9406967163085938E-008"},        // 8.94069671630859375e-8
      {0.5 + 0x1p-18, " 0.50000381469726562     "},  // 0.500003814697265625
      {0.5 + 0x3p-18, " 0.50001144409179688     "},  // 0.500011444091796875
      {0x1p50 + 0.25, "  1125899906842624.2     "},
      {0x1p50 + 0.75, "  1125899906842624.8     "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.v);
    // Guards the table itself: a row typed with a blank too few or too many stops here instead of
    // looking like a formatting error.
    ASSERT_EQ(r.field.size(), 25u);
    // The extra blank is the one that begins a free-format record, not part of the field.
    EXPECT_EQ(line({num(r.v)}), std::string(" ").append(r.field).append("\r\n"));
  }
}

// Covers the separators: one blank goes between two values unless both are texts. After "nstn="
// that blank and the 11-column integer put 10 blanks before 42; after 1.5 the 5 trailing blanks of
// the field and the separator put 6 before "m".
TEST_F(Console, FreeFormatLines) {
  const double pair[] = {1.0, -0.5};
  struct row {
    const char* name;
    std::string got;
    std::string_view want;
  };
  // The lines are written while the table is being built, one after another through the same
  // console string; got holds a copy, so the loop below compares saved results.
  const row rows[] = {
      {"one text", line({txt("abc")}), " abc"},
      {"one integer", line({num(42)}), "          42"},
      {"most negative integer fills its field", line({num(std::int32_t{-2147483647 - 1})}),
       " -2147483648"},
      {"no values", line({}), " "},
      {"empty text", line({txt("")}), " "},
      {"text then integer", line({txt("nstn="), num(42)}), " nstn=          42"},
      {"texts joined", line({txt("Cannot open file"), txt(" "), txt("a.txt")}),
       " Cannot open file a.txt"},
      {"separator before the double",
       line({txt("Value out of range in BINFIND"), txt(" "), num(2.5)}),
       " Value out of range in BINFIND    2.5000000000000000     "},
      {"double keeps its trailing blanks", line({num(1.5), txt("m")}),
       "   1.5000000000000000      m"},
      {"integers separated", line({num(1), num(-2)}), "           1          -2"},
      {"summary line",
       line({txt("nstn="), num(0), txt(" idr="), num(1), txt(" nd=nstn+2*idr+1 ="), num(3)}),
       " nstn=           0  idr=           1  nd=nstn+2*idr+1 =           3"},
      {"array of doubles", line(std::span<const double>(pair)),
       "   1.0000000000000000      -0.50000000000000000     "},
  };
  for (const row& r : rows) EXPECT_EQ(r.got, std::string(r.want) + "\r\n") << r.name;

  std::string range = line({txt("Response range from "), num(0.0)});
  EXPECT_EQ(range, " Response range from    0.0000000000000000     \r\n");
  // 47 is the opening blank, 20 characters of text, one separator and the 25-column real; the 2
  // are CR LF.
  EXPECT_EQ(range.size(), 47u + 2u);
}

// --- Edited record fields --------------------------------------------------------

// The field that a one-field layout writes, between two literal brackets so
// that its blanks show; "?" when the write fails.
std::string field_of(const std::string& item, textio::value v) {
  // Needs no initial fill, because a write into a string record pads the remainder with blanks,
  // even when it fails.
  std::array<char, 512> rec;
  // For "f5.2" the layout becomes "(1h[,f5.2,1h])", where 1h takes the single character after it
  // as a literal. With 0.125 the record starts with "[ 0.12]".
  std::string layout = "(1h[," + item + ",1h])";
  if (textio::write_edited(rec, layout, {v}, here, capture) != 0) return "?";
  std::string s(rec.data(), rec.size());
  // Searching from the end cuts off the blank padding of the record but keeps blanks inside the
  // brackets, and a bracket within the value would do no harm.
  return s.substr(0, s.rfind(']') + 1);
}

// One layout item, the value written through it and the expected field without the brackets.
struct field_row {
  std::string item;
  textio::value v;
  std::string_view field;
};

// Adds the brackets to the expected field. A failed write yields "?", which cannot equal a
// bracketed text, so it is reported as a mismatch too.
void check_fields(std::span<const field_row> rows) {
  for (const field_row& r : rows)
    EXPECT_EQ(field_of(r.item, r.v), std::string("[").append(r.field).append("]")) << r.item;
}

// The sign counts towards the width. -0.5 in f4.2 is "-0.50", 5 characters, so it loses its zero
// and fits as "-.50"; 0.5 in f2.2 is still 3 characters without the zero and becomes asterisks.
TEST(EditedField, FixedPoint) {
  // Infinity is spelled out when the width holds 8 characters plus the sign, so -inf in f8.0 falls
  // back to "-Inf" and in f3.0 to asterisks. NaN carries no sign, which is why -nan fits f3.0.
  const field_row rows[] = {
      {"f12.0", num(595870.0), "     595870."},
      {"f12.0", num(2.5), "          2."},
      {"f12.0", num(3.5), "          4."},
      {"f12.0", num(0.4), "          0."},
      {"f12.0", num(-0.4), "         -0."},
      {"f12.0", num(-0.3), "         -0."},
      {"f12.0", num(1e12), "************"},
      {"f16.8", num(12.345), "     12.34500000"},
      {"f16.8", num(-1e-9), "     -0.00000000"},
      {"f7.2", num(2001.05), "2001.05"},
      {"f7.2", num(0.5), "   0.50"},
      {"f12.0", num(inf), "    Infinity"},
      {"f16.8", num(12345678.9), "****************"},
      {"f16.8", num(12.3456789012), "     12.34567890"},
      {"f5.1", num(-0.0), " -0.0"},
      {"f12.0", num(999999999999.0), "************"},  // 13 characters
      {"f13.0", num(999999999999.0), "999999999999."},
      // Ties of the exact value go to the even digit.
      {"f5.2", num(0.125), " 0.12"},
      {"f5.2", num(0.375), " 0.38"},
      {"f5.2", num(1.005), " 1.00"},  // the double lies below 1.005
      // The leading zero goes first when room runs out.
      {"f3.2", num(0.5), ".50"},
      {"f4.2", num(-0.5), "-.50"},
      {"f5.2", num(-0.5), "-0.50"},
      {"f2.2", num(0.5), "**"},
      {"f1.0", num(0.4), "."},
      {"f5.0", num(1e300), "*****"},
      {"f5.1", num(nan), "  NaN"},
      {"f3.0", num(-nan), "NaN"},
      {"f2.0", num(nan), "**"},
      {"f8.0", num(inf), "Infinity"},
      {"f9.0", num(-inf), "-Infinity"},
      {"f8.0", num(-inf), "    -Inf"},
      {"f7.0", num(inf), "    Inf"},
      {"f3.0", num(inf), "Inf"},
      {"f4.0", num(-inf), "-Inf"},
      {"f3.0", num(-inf), "***"},
      {"f2.0", num(inf), "**"},
  };
  check_fields(rows);
}

// Fixed fields hold the digits std::to_chars gives for the value, whatever
// route writes them: values from subnormal to past 2^64, every decimal count
// up to 19, exact ties at each count, and the neighbours of the largest value
// that a count writes in 64 bits.
TEST(EditedField, FixedDigitsAreThoseOfToChars) {
  // Builds the expected field from std::to_chars alone. The sign comes from signbit, so -0.0 keeps
  // its minus, and with no decimals the point is added by hand. The longest value here takes 47
  // characters (sign, 25 integer digits, point, 20 decimals), so 60 columns leave room for the
  // leading zero, whose removal this lambda does not imitate.
  const auto want = [](double x, int d) {
    std::array<char, 400> b;
    char* p =
        std::to_chars(b.data(), b.data() + b.size(), std::fabs(x), std::chars_format::fixed, d).ptr;
    std::string s = (std::signbit(x) ? "-" : "") + std::string(b.data(), p) + (d == 0 ? "." : "");
    return "[" + (s.size() <= 60 ? std::string(60 - s.size(), ' ') + s : std::string(60, '*')) +
           "]";
  };
  std::vector<double> values = {0.0,       -0.0,       std::numeric_limits<double>::denorm_min(),
                                1e-300,    0.5,        1.5,
                                2.5,       1.0,        595870.0,
                                1568450.5, 80.12345678};
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 gen(11);
  // Covers magnitudes from 2^-130 up to 2^81, and so both routes: below 2^-68 the integer route
  // shifts by more than 120 bits and hands over to std::to_chars, as it also does from 2^63 up.
  for (int e = -130; e <= 80; ++e)
    for (int k = 0; k < 40; ++k) {
      // The shift leaves 53 random bits and the OR sets the highest, so m lies in [2^52, 2^53) and
      // converts to double exactly.
      const std::uint64_t m = (gen() >> 11) | (std::uint64_t{1} << 52);
      // Scales m into [2^e, 2^(e+1)) without rounding; odd k gives a negative value.
      values.push_back(std::ldexp(static_cast<double>(m), e - 52) * (k % 2 ? -1.0 : 1.0));
    }
  for (int d = 0; d <= 19; ++d) {
    // Ties: odd multiples of 2^-(d+1) lie halfway between two values of d decimals.
    for (int k = 1; k < 4000; k += 37) values.push_back(std::ldexp(k, -d - 1));
    // The scaled value must stay below 2^64 for the integer route. With one decimal the limit is
    // about 1.84e18, and the steps of nextafter on both sides of it test the handover between the
    // two routes.
    const double top = std::ldexp(1.0, 64) / std::pow(10.0, d);
    // n just counts the steps, as a double because it shares the declaration with t. Both loops
    // start at top itself.
    for (double t = top, n = 0; n < 3; ++n, t = std::nextafter(t, 0.0)) values.push_back(t);
    for (double t = top, n = 0; n < 3; ++n, t = std::nextafter(t, inf)) values.push_back(t);
  }
  // Goes one count past the 19 decimals the integer route accepts, so f60.20 is written by
  // std::to_chars for every value.
  for (int d = 0; d <= 20; ++d) {
    const std::string item = "f60." + std::to_string(d);
    // ASSERT stops at the first mismatch; there are more than 200,000 comparisons, and one fault
    // could otherwise flood the log.
    for (double x : values) ASSERT_EQ(field_of(item, num(x)), want(x, d)) << item << " " << x;
  }
}

// The minus sign takes a column: -12345678 is 9 characters and overflows i8, while -1234567 fills
// it. A text that is too long is cut to its leftmost characters instead, and a plain "a" takes the
// length of the text.
TEST(EditedField, IntegerAndText) {
  const field_row rows[] = {
      {"i8", num(42), "      42"},
      {"i8", num(-1234567), "-1234567"},
      {"i8", num(123456789), "********"},
      {"i8", num(-12345678), "********"},
      {"i8", num(0), "       0"},
      {"i4", num(5), "   5"},
      {"i4", num(12345), "****"},
      {"i1", num(-1), "*"},
      {"i11", num(std::int32_t{-2147483647 - 1}), "-2147483648"},
      {"i10", num(std::int32_t{-2147483647 - 1}), "**********"},
      {"a8", txt(" rec"), "     rec"},
      {"a2", txt("abc"), "ab"},
      {"a3", txt("abc"), "abc"},
      {"a4", txt(""), "    "},
      {"a", txt("abc  "), "abc  "},
      {"a", txt(""), ""},
      // A text in a numeric field is written whole.
      {"i5", txt("stations.txt"), "stations.txt"},
      {"f7.2", txt("x"), "x"},
  };
  check_fields(rows);
}

TEST(EditedField, ValueOfTheWrongKindFails) {
  std::array<char, 16> rec;
  // In each pair the layout text itself is accepted and the refusal comes when the value meets its
  // field; there is no conversion between integers and reals.
  const std::pair<const char*, textio::value> cases[] = {
      {"(i5)", num(1.0)}, {"(f5.1)", num(1)}, {"(a)", num(1)}, {"(g12.3)", num(1.0)}};
  for (const auto& [layout, v] : cases) {
    int code = textio::write_edited(rec, layout, {v}, here, capture);
    EXPECT_EQ(code, 5000) << layout;
    // Status 5000 is shared with invalid layouts, so the text belongs to the latest failure and
    // has to be read before another write.
    EXPECT_EQ(textio::condition_text(code), "Value of the wrong kind for its field") << layout;
  }
}

// --- Edited records ----------------------------------------------------------------

TEST_F(Console, EditedRecordsOfTheProgram) {
  // In "1h,," the first comma is the literal and the second separates items. The widths add up to
  // 8 + 1 + 2*13 + 16 + 3*9 = 78, and the row layout below reaches the same sum, which keeps
  // header and rows aligned.
  constexpr std::string_view header = "(a8,1h,,2(a12,1h,),a16,3(1h,,a8))";
  constexpr std::string_view row = "(i8,1h,,2(f12.0,1h,),f16.8,1h,,a8,2(1h,,i8))";
  struct rec {
    const char* name;
    std::string got;
    std::string_view want;
  };
  // In the argument line the second round of the group meets a text at i5, so the file name is
  // written whole instead of being refused.
  const rec recs[] = {
      {"argument line",
       edited("(2(1x,a,i5))", {txt(" cmd arg "), num(1), txt(" file "), txt("stations.txt")}),
       "  cmd arg     1  file stations.txt"},
      {"repeated point",
       edited("(2(1x,a,i5))", {txt("KRIGMAT: Repeated point: I="), num(5), txt(" J="), num(2)}),
       " KRIGMAT: Repeated point: I=    5  J=    2"},
      {"header echo of an empty header", edited("(1x,a)", {txt("")}), " "},
      {"header echo", edited("(1x,a)", {txt("x y istn label")}), " x y istn label"},
      {"output header",
       edited(header, {txt(" rec"), txt(" x_ft"), txt(" y_ft"), txt("    response_afy"),
                       txt(" TRS"), txt(" kriged"), txt(" istn")}),
       "     rec,        x_ft,        y_ft,    response_afy,     TRS,  kriged,    istn"},
      {"kriged row",
       edited(row, {num(1), num(601234.0), num(1571000.0), num(12.3456789012), txt("LABEL001"),
                    num(1), num(0)}),
       "       1,     601234.,    1571000.,     12.34567890,LABEL001,       1,       0"},
      {"copied row",
       edited(row,
              {num(2), num(596000.0), num(1570000.0), num(25.5), txt("LABEL002"), num(0), num(3)}),
       "       2,     596000.,    1570000.,     25.50000000,LABEL002,       0,       3"},
      {"row with -0.3 and 1e12",
       edited(row, {num(3), num(-0.3), num(1e12), num(-1e-9), txt("LABEL003"), num(2), num(0)}),
       "       3,         -0.,************,     -0.00000000,LABEL003,       2,       0"},
  };
  for (const rec& r : recs) EXPECT_EQ(r.got, std::string(r.want) + "\r\n") << r.name;
  // Starts at the output header, the fifth entry; the entries before it are messages of other
  // lengths. A new message added ahead of it would shift this index.
  for (std::size_t k = 4; k < std::size(recs); ++k) EXPECT_EQ(recs[k].got.size(), 78u + 2u);
}

TEST_F(Console, TheTraceTellsWhichValuesBecameAsterisks) {
  constexpr std::string_view row = "(i8,1h,,2(f12.0,1h,),f16.8,1h,,a8,2(1h,,i8))";
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The argument is evaluated before the body runs, so the write is complete when its trace is
  // read. The trace must be taken here, since the next write to the console replaces it.
  const auto traced = [](std::string text) {
    return std::pair{text, textio::last_write(textio::console)};
  };
  const std::pair<std::string, textio::write_trace> rows[] = {
      traced(edited(row,
                    {num(1), num(601234.0), num(1571000.0), num(12.5), txt("L"), num(1), num(0)})),
      traced(edited(row, {num(2), num(1.0), num(2.0), num(3.26e9), txt("L"), num(1), num(0)})),
      traced(edited(row, {num(3), num(-1e11), num(2.0), num(-inf), txt("L"), num(1), num(0)})),
      traced(edited(
          row, {num(123456789), num(1.0), num(2.0), num(3.0), txt("L"), num(0), num(-12345678)})),
      traced(edited("(f3.0,f3.0)", {num(-inf), num(std::numeric_limits<double>::quiet_NaN())})),
      traced(line({num(1e300), num(-2147483647 - 1)})),
  };
  // Each pair is the number of starred fields and a mask with bit n for value n, counted from 0
  // and including texts. 3.26e9 in f16.8 needs 19 characters and is value 3, hence 1 << 3. The
  // last row is a free-format line, which clears the trace left by the row before.
  const textio::write_trace want[] = {
      {0, 0}, {1, 1u << 3}, {1, 1u << 1}, {2, (1u << 0) | (1u << 6)}, {1, 1u << 0}, {0, 0},
  };
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    SCOPED_TRACE(rows[k].first);
    EXPECT_EQ(rows[k].second.starred, want[k].starred);
    EXPECT_EQ(rows[k].second.starred_values, want[k].starred_values);
    // Ties the trace to the bytes: asterisks appear in the record exactly when the count is above
    // zero. This holds because no text value here contains one.
    EXPECT_EQ(std::count(rows[k].first.begin(), rows[k].first.end(), '*') > 0, want[k].starred > 0);
  }

  // Into a string record: the monthly writer's year field.
  std::array<char, 32> name;
  textio::write_edited(name, "(2A,I4,2A)", {txt("d"), txt("/"), num(12345), txt("."), txt("x")},
                       here);
  EXPECT_EQ(textio::last_string_write().starred, 1);
  // The year is the third value, so bit 2 is set; 12345 needs 5 columns and I4 has 4.
  EXPECT_EQ(textio::last_string_write().starred_values, 1u << 2);
  textio::write_edited(name, "(2A,F7.2,2A)", {txt("d"), txt("/"), num(2005.03), txt("."), txt("x")},
                       here);
  // "2005.03" fills F7.2 exactly, and the count of the earlier write must be gone.
  EXPECT_EQ(textio::last_string_write().starred, 0);
}

TEST_F(Console, LayoutWalk) {
  const double thousand[1000] = {};  // 1000 zeros
  std::string zeros;
  // A zero in f3.0 is " 0.", so 999 of them make the first record and the thousandth value opens a
  // second one.
  for (int k = 0; k < 999; ++k) zeros += " 0.";
  struct walk {
    const char* name;
    std::string got;
    std::string want;
  };
  // When values remain at the end of the layout, a new record starts at the last outer group with
  // its repeat count. For "(i1,2(i2),i3)" the first record takes values 1 to 4, the second
  // restarts at 2(i2) and takes 5 to 7, and 8 stands alone. Blanks are held back until a literal
  // or a field follows, so trailing ones disappear.
  const walk walks[] = {
      {"stops before the first field without a value",
       edited("(2(1x,a,i5))", {txt("a"), num(1), txt("b")}), " a    1 b\r\n"},
      {"blank columns at the end are dropped", edited("(i2,3x)", {num(1)}), " 1\r\n"},
      {"blank columns before an unreached field are dropped", edited("(i2,3x,i2)", {num(1)}),
       " 1\r\n"},
      {"literal after the last data field is written", edited("(i2,2x,1h,,2x)", {num(1)}),
       " 1  ,\r\n"},
      {"no values: literals and blanks up to the first field", edited("(2x,1h,,i3,1h,)", {}),
       "  ,\r\n"},
      {"repeat count of a field", edited("(3i2)", {num(1), num(2), num(3)}), " 1 2 3\r\n"},
      {"restart at the last outer group with its count",
       edited("(i1,2(i2),i3)", {num(1), num(2), num(3), num(4), num(5), num(6), num(7), num(8)}),
       "1 2 3  4\r\n 5 6  7\r\n 8\r\n"},
      {"restart at the outer group, not the one inside it",
       edited("(i1,3(i1),2(i1,2(i1)))",
              {num(1), num(2), num(3), num(4), num(5), num(6), num(7), num(8), num(9), num(0),
               num(1), num(2), num(3), num(4), num(5), num(6), num(7)}),
       "1234567890\r\n123456\r\n7\r\n"},
      {"restart from the beginning without a group",
       edited("(i1,i2)", {num(1), num(2), num(3), num(4), num(5)}), "1 2\r\n3 4\r\n5\r\n"},
      {"blanks held back are dropped at a restart", edited("(i1,2x)", {num(1), num(2)}),
       "1\r\n2\r\n"},
      {"a layout without data fields writes one record", edited("(1h,)", {num(1)}), ",\r\n"},
      {"999 fields and one more value", edited("(999f3.0)", std::span<const double>(thousand)),
       zeros + "\r\n 0.\r\n"},
  };
  for (const walk& w : walks) EXPECT_EQ(w.got, w.want) << w.name;
}

TEST(FloatingPointFlags, WritingLeavesThemAsTheyWere) {
  support::clear_fp_flags();
  // Raised on purpose: the note at the end must still show this flag and no other, so both losing
  // a flag and adding one are caught.
  std::feraiseexcept(FE_DIVBYZERO);
  // Converting a subnormal can raise the denormal-operand flag, and an operation on a signalling
  // NaN raises the invalid one.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double signalling = std::numeric_limits<double>::signaling_NaN();
  std::array<char, 200> rec;
  EXPECT_EQ(textio::write_edited(rec, "(3f30.3)", {num(tiny), num(signalling), num(-tiny)}, here,
                                 capture),
            0);
  // This test has no fixture, so it installs the catcher itself and must reset the table
  // afterwards.
  textio::sys::table().write = catch_console;
  textio::write_list(textio::console, {num(tiny), num(signalling), num(1e-310)}, here);
  textio::sys::reset();
  EXPECT_EQ(textio::detail::fp_note(),
            "Note: The following floating-point exceptions are signalling: IEEE_DIVIDE_BY_ZERO\n");
  // Flags belong to the thread and not to the test, so the division flag raised above would
  // otherwise carry over into later tests.
  std::feclearexcept(FE_ALL_EXCEPT);
}

// --- String records ------------------------------------------------------------------

TEST(StringRecord, FileNamesOfTheMonthlyWriter) {
  struct name_case {
    std::string_view layout;
    textio::value middle;
    std::string_view want;
  };
  // The width is kept whatever the value: 5 in I4 leaves three blanks inside the name, and
  // 10000.01 needs 8 columns where F7.2 has 7, so the name gets seven asterisks.
  const name_case cases[] = {
      {"(2A,I4,2A)", num(2005), "out/2005.txt"},
      {"(2A,I4,2A)", num(5), "out/   5.txt"},
      {"(2A,I4,2A)", num(12345), "out/****.txt"},
      {"(2A,F7.2,2A)", num(2005 + 3 / 100.0), "out/2005.03.txt"},
      {"(2A,F7.2,2A)", num(1999 + 12 / 100.0), "out/1999.12.txt"},
      {"(2A,F7.2,2A)", num(10000 + 1 / 100.0), "out/*******.txt"},
  };
  for (const name_case& c : cases) {
    std::array<char, 256> rec;
    // The marks would show through if the write left part of the variable untouched; the expected
    // text is blank up to its last character.
    rec.fill('#');
    textio::write_edited(rec, c.layout, {txt("out"), txt("/"), c.middle, txt("."), txt("txt")},
                         {"utl", 343});
    std::string want(c.want);
    want.resize(rec.size(), ' ');
    EXPECT_EQ(std::string(rec.data(), rec.size()), want) << c.want;
  }
  std::array<char, 256> rec;
  rec.fill('#');
  textio::write_edited(rec, "(3A)", {txt("out"), txt("/steady."), txt("txt")}, {"utl", 341});
  std::string want = "out/steady.txt";
  want.resize(rec.size(), ' ');
  EXPECT_EQ(std::string(rec.data(), rec.size()), want);
}

// The status of a captured write into a variable of `size` characters, and
// the variable afterwards.
std::pair<int, std::string> into(std::size_t size, std::string_view layout, textio::value_list v) {
  // Filled with marks for the same reason: characters the write did not set would show as '#'.
  std::vector<char> rec(size, '#');
  int code = textio::write_edited(rec, layout, v, here, capture);
  return {code, std::string(rec.data(), rec.size())};
}

TEST(StringRecord, EndOfRecord) {
  struct fit_case {
    const char* name;
    std::pair<int, std::string> got;
    int code;
    std::string_view left;
  };
  // An overflowing record still fills the variable as far as it goes: "abc12" into 4 characters
  // leaves "abc1" together with the status. In the last case the second value would restart the
  // layout, which a string record refuses, yet the "x" already laid out is kept and padded.
  const fit_case cases[] = {
      {"exactly full", into(5, "(a,i2)", {txt("abc"), num(12)}), 0, "abc12"},
      {"one character too many", into(4, "(a,i2)", {txt("abc"), num(12)}), textio::end_of_record,
       "abc1"},
      {"held-back blanks at the end do not count", into(3, "(a,4x)", {txt("abc")}), 0, "abc"},
      {"a second record", into(8, "(a)", {txt("x"), txt("y")}), textio::end_of_record, "x       "},
  };
  for (const fit_case& c : cases) {
    EXPECT_EQ(c.got.first, c.code) << c.name;
    EXPECT_EQ(c.got.second, c.left) << c.name;
  }
  EXPECT_EQ(textio::condition_text(textio::end_of_record), "End of record");
}

// The report names no unit, because a string record has no channel. The pattern is anchored at
// both ends, so additional output on standard error would fail the test.
TEST(StringRecordDeathTest, EndOfRecordWithoutCaptureEndsTheRun) {
  std::array<char, 4> rec;
  EXPECT_EXIT(
      textio::write_edited(rec, "(3A)", {txt("out"), txt("/steady."), txt("txt")}, {"utl", 341}),
      testing::ExitedWithCode(2), "^At line 341 of file utl\nRun-time I/O error: End of record\n$");
}

// --- Channels -------------------------------------------------------------------------

std::string escaped(std::string_view s) {
  std::string r;
  for (char ch : s) {
    // Reports contain parentheses and file names contain points, which a regular expression would
    // read as operators; "(unit = 30)" becomes "\(unit = 30\)".
    if (std::strchr("\\^$.|?*+()[]{}", ch)) r += '\\';
    r += ch;
  }
  return r;
}

// The runtime I/O error report as a whole-output pattern.
std::string report(std::string_view location, std::string_view condition) {
  return "^" + escaped(location) + "\nRun-time I/O error: " + escaped(condition) + "\n$";
}

using support::slurp;
using support::spit;

// Refuses read and write access, as the system does for a file that may only be read.
int open_read_only(const char* path, int flags, mode_t mode) {
  // O_ACCMODE isolates the access mode, so creation flags make no difference; both write-only and
  // read-write requests are refused.
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

// Fails standard output alone, with an error other than EINTR so that it does not invite a retry.
ssize_t fail_console(int fd, const void* buf, size_t n) {
  if (fd != 1) return ::write(fd, buf, n);
  errno = EIO;
  return -1;
}

// The expected bytes of a record marker, lowest first whatever the host order. The cast to
// unsigned makes the shifts work on the bit pattern: -8 gives f8 ff ff ff.
std::string le32(std::int32_t v) {
  std::string s;
  for (int k = 0; k < 4; ++k)
    s += static_cast<char>((static_cast<std::uint32_t>(v) >> 8 * k) & 0xff);
  return s;
}

// The expected bytes of a double: 1.0 is 0x3ff0000000000000, so six zero bytes come first, then f0
// and 3f.
std::string le64(double d) {
  std::string s;
  auto u = std::bit_cast<std::uint64_t>(d);
  for (int k = 0; k < 8; ++k) s += static_cast<char>((u >> 8 * k) & 0xff);
  return s;
}

// For tests that write real files in a temporary directory. Channels are closed before the
// directory is torn down, even when an ASSERT left the test early, so closing one that is not open
// must be harmless. A test that opens a further channel has to add it to this list.
class Files : public support::temp_dir_test {
 protected:
  void TearDown() override {
    for (int ch : {13, 20, 21}) textio::close(ch, here);
    textio::sys::reset();
    textio::detail::set_binary_piece_limit(textio::detail::binary_piece_max);
    temp_dir_test::TearDown();
  }
};

TEST_F(Files, TextWritesReplaceTheFileFromItsStart) {
  const std::string p = path("out.csv");
  std::string old;
  for (int k = 0; k < 100; ++k) old += "old line " + std::to_string(k) + "\r\n";
  // The old content is far longer than the new records, so a file that was not cut would show a
  // tail of old lines.
  spit(p, old);
  ASSERT_EQ(textio::open(13, p, "UNKNOWN         ", here, textio::form::text), 0);
  // The three kinds of call follow each other on one channel, and the last one writes two records
  // because its layout restarts for the second value.
  textio::write_edited(13, "(a8,1h,,a4)", {txt(" rec"), txt("x")}, here);
  textio::write_list(13, {txt("n="), num(7)}, here);
  EXPECT_EQ(textio::write_edited(13, "(i2)", {num(1), num(2)}, here, capture), 0);
  textio::close(13, here);
  EXPECT_EQ(slurp(p), "     rec,   x\r\n n=           7\r\n 1\r\n 2\r\n");
}

TEST_F(Files, BinaryRecords) {
  const std::string p = path("grid.bin");
  spit(p, std::string(1000, 'z'));
  ASSERT_EQ(textio::open(20, p, "UNKNOWN", here, textio::form::unformatted), 0);
  const double three[] = {1.0, 2.0, 3.0};
  EXPECT_EQ(textio::write_binary(20, three, here, capture), 0);
  EXPECT_EQ(textio::write_binary(20, std::span<const double>(), here, capture), 0);
  textio::close(20, here);
  // Three doubles make 24 bytes, and that count stands before and after them. The record without
  // values, checked below, is still written, as two zero markers.
  const std::string record = le32(24) + le64(1.0) + le64(2.0) + le64(3.0) + le32(24);
  ASSERT_EQ(record.size(), 32u);
  EXPECT_EQ(slurp(p), record + le32(0) + le32(0));
}

TEST_F(Files, LongBinaryRecordsAreSplitIntoPieces) {
  const double three[] = {1.0, 2.0, 3.0};
  const std::string d1 = le64(1.0), d2 = le64(2.0), d3 = le64(3.0);
  struct split_case {
    std::size_t limit;
    std::string want;
  };
  // A negative head marker says that more pieces follow, a negative tail marker that pieces came
  // before. With a limit of 20 the first piece ends in the middle of the third double: head -20,
  // tail 20, then the other 4 bytes between 4 and -4. At 24 the record is whole and both markers
  // are positive.
  const split_case cases[] = {
      {8, le32(-8) + d1 + le32(8) + le32(-8) + d2 + le32(-8) + le32(8) + d3 + le32(-8)},
      {16, le32(-16) + d1 + d2 + le32(16) + le32(8) + d3 + le32(-8)},
      {20, le32(-20) + d1 + d2 + d3.substr(0, 4) + le32(20) + le32(4) + d3.substr(4) + le32(-4)},
      {24, le32(24) + d1 + d2 + d3 + le32(24)},
  };
  for (const split_case& c : cases) {
    const std::string p = path("split.bin");
    textio::detail::set_binary_piece_limit(c.limit);
    ASSERT_EQ(textio::open(20, p, "UNKNOWN", here, textio::form::unformatted), 0);
    EXPECT_EQ(textio::write_binary(20, three, here, capture), 0);
    textio::close(20, here);
    EXPECT_EQ(slurp(p), c.want) << "limit " << c.limit;
  }
}

TEST_F(Files, WriteOfTheOtherFormIsRefused) {
  const std::string text_path = path("a.txt"), bin_path = path("a.bin");
  spit(text_path, "keep\r\n");
  spit(bin_path, "keep");
  ASSERT_EQ(textio::open(20, text_path, "UNKNOWN", here), 0);
  ASSERT_EQ(textio::open(21, bin_path, "UNKNOWN", here, textio::form::unformatted), 0);
  const double one[] = {1.0};
  EXPECT_EQ(textio::write_binary(20, one, here, capture), EBADF);
  EXPECT_EQ(textio::write_list(21, {num(1)}, here, capture), EBADF);
  EXPECT_EQ(textio::write_edited(21, "(i2)", {num(1)}, here, capture), EBADF);
  textio::close(20, here);
  textio::close(21, here);
  // Opening for writing must not cut the file by itself, or the refused writes would have left it
  // empty.
  EXPECT_EQ(slurp(text_path), "keep\r\n");
  EXPECT_EQ(slurp(bin_path), "keep");
}

TEST_F(Files, SystemFailuresReturnTheirStatus) {
  // /dev/full is a Linux device that answers writes with ENOSPC. The status has to come from the
  // write statement, so the bytes must reach the system before it returns.
  ASSERT_EQ(textio::open(20, "/dev/full", "UNKNOWN", here), 0);
  EXPECT_EQ(textio::write_list(20, {num(1)}, here, capture), ENOSPC);
  EXPECT_EQ(textio::condition_text(ENOSPC), std::strerror(ENOSPC));
  EXPECT_EQ(textio::write_edited(20, "(i2)", {num(1)}, here, capture), ENOSPC);
  textio::close(20, here);

  ASSERT_EQ(textio::open(21, "/dev/full", "UNKNOWN", here, textio::form::unformatted), 0);
  const double one[] = {1.0};
  EXPECT_EQ(textio::write_binary(21, one, here, capture), ENOSPC);
  textio::close(21, here);

  // Channel 30 is not opened in these tests, so the lookup itself fails.
  EXPECT_EQ(textio::write_list(30, {num(1)}, here, capture), EBADF);
  EXPECT_EQ(textio::write_edited(30, "(i2)", {num(1)}, here, capture), EBADF);
  EXPECT_EQ(textio::write_binary(30, one, here, capture), EBADF);
  EXPECT_EQ(textio::condition_text(EBADF), std::strerror(EBADF));

  textio::sys::table().write = fail_console;
  EXPECT_EQ(textio::write_list(textio::console, {num(1)}, here, capture), EIO);
}

TEST_F(Files, ReadOnlyFileIsLeftAsItWas) {
  const std::string p = path("out.csv");
  spit(p, "old\r\n");
  textio::sys::table().open = open_read_only;
  ASSERT_EQ(textio::open(13, p, "UNKNOWN         ", here), 0);
  // The refusal is needed during open alone; the channel stays read-only after the real functions
  // are back.
  textio::sys::reset();
  EXPECT_EQ(textio::write_edited(13, "(a)", {txt("new")}, here, capture), textio::read_only_write);
  EXPECT_EQ(textio::condition_text(textio::read_only_write),
            "Cannot write to file opened for READ");
  EXPECT_EQ(textio::write_list(13, {txt("new")}, here, capture), textio::read_only_write);
  textio::close(13, here);
  EXPECT_EQ(slurp(p), "old\r\n");
}

TEST_F(Files, InvalidLayoutText) {
  std::array<char, 8> rec;
  // In turn: no parentheses, no closing one, an unknown letter, text after the end, and an f item
  // without decimals.
  const char* layouts[] = {"i5", "(i5", "(q5)", "(i5) x", "(f5)"};
  for (const char* layout : layouts) {
    EXPECT_EQ(textio::write_edited(rec, layout, {num(1)}, here, capture), 5000) << layout;
    EXPECT_EQ(textio::condition_text(5000), "Invalid layout text");
    // Goes to the real standard output, but a layout error is found before a byte is handed on, so
    // nothing is printed.
    EXPECT_EQ(textio::write_edited(textio::console, layout, {num(1)}, here, capture), 5000);
  }
}

using FilesDeathTest = Files;

// EXPECT_EXIT runs its statement in a child process, so the replaced table entries and opened
// channels vanish with it and the parent has nothing to undo. The report names the file when the
// channel is open, and just the unit when it is not.
TEST_F(FilesDeathTest, UncapturedFailuresEndTheRunWithTheReport) {
  const std::string p = path("out.csv");
  spit(p, "old\r\n");
  EXPECT_EXIT(
      {
        textio::sys::table().open = open_read_only;
        (void)textio::open(13, p, "UNKNOWN", here);
        textio::write_edited(13, "(a)", {txt(" rec")}, {"tolvane", 104});
      },
      testing::ExitedWithCode(2),
      report("At line 104 of file tolvane (unit = 13, file = '" + p + "')",
             "Cannot write to file opened for READ"));
  EXPECT_EQ(slurp(p), "old\r\n");

  EXPECT_EXIT(
      {
        (void)textio::open(13, "/dev/full", "UNKNOWN", here);
        textio::write_edited(13, "(a)", {txt(" rec")}, {"tolvane", 104});
      },
      testing::ExitedWithCode(2),
      report("At line 104 of file tolvane (unit = 13, file = '/dev/full')", std::strerror(ENOSPC)));

  EXPECT_EXIT(textio::write_list(30, {num(1)}, {"utl", 357}), testing::ExitedWithCode(2),
              report("At line 357 of file utl (unit = 30)", std::strerror(EBADF)));

  EXPECT_EXIT(
      {
        textio::sys::table().write = fail_console;
        textio::write_list(textio::console, {txt(" tolvane: IARGC()="), num(3)}, {"tolvane", 45});
      },
      testing::ExitedWithCode(2),
      report("At line 45 of file tolvane (unit = 6, file = 'stdout')", std::strerror(EIO)));

  // The layout lacks its last parenthesis, and the error carries the console's unit and name like
  // a system failure does.
  EXPECT_EXIT(
      textio::write_edited(textio::console, "(2(1x,a,i5)", {num(1)}, {"krige", 75}),
      testing::ExitedWithCode(2),
      report("At line 75 of file krige (unit = 6, file = 'stdout')", "Invalid layout text"));
}

TEST_F(FilesDeathTest, RecordsWrittenBeforeTheReportStayInTheFile) {
  const std::string p = path("out.csv");
  EXPECT_EXIT(
      {
        (void)textio::open(13, p, "UNKNOWN", here);
        textio::write_edited(13, "(a)", {txt("row 1")}, {"tolvane", 104});
        textio::write_list(31, {num(1)}, {"tolvane", 115});
      },
      testing::ExitedWithCode(2),
      report("At line 115 of file tolvane (unit = 31)", std::strerror(EBADF)));
  // Read by the parent after the child has exited: the first record must have reached the file
  // although the run ended on an error at another channel.
  EXPECT_EQ(slurp(p), "row 1\r\n");
}

}  // namespace
