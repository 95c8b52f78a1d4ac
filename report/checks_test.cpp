// The input checks on small fixtures held in memory.
#include "report/checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "report/geom.hpp"

namespace {

// Station and target coordinates are in feet, so one section of a township is 5280 units on a
// side.
constexpr double mile = 5280.0;

// The accepted rows cover both ends of rows running in each direction: 1 and 6 run west along row
// 0, then 7 and 12 run back east along row 1. Lower-case letters are accepted, and S and W turn
// the township and range negative. The rejected rows have a section outside 1 to 36, a wrong
// letter, digits shifted by one place, or only seven characters.
TEST(trs, section_numbers_run_serpentine_from_the_north_east_corner) {
  struct {
    const char* label;
    bool ok;
    int township, range, col, row;
  } cases[] = {
      {"09N02E01", true, 9, 2, 5, 0},    {"09N02E06", true, 9, 2, 0, 0},
      {"09N02E07", true, 9, 2, 0, 1},    {"09N02E12", true, 9, 2, 5, 1},
      {"09N02E13", true, 9, 2, 5, 2},    {"03s11w31", true, -3, -11, 0, 5},
      {"03S11W36", true, -3, -11, 5, 5}, {"09N02E00", false, 0, 0, 0, 0},
      {"09N02E37", false, 0, 0, 0, 0},   {"09X02E01", false, 0, 0, 0, 0},
      {"9N02E01 ", false, 0, 0, 0, 0},   {"09N02E1", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    report::trs t{};
    ASSERT_EQ(report::parse_trs(c.label, t), c.ok) << c.label;
    // Only the return value is checked for a rejected label; what parse_trs leaves in t is not
    // tested.
    if (!c.ok) continue;
    EXPECT_EQ(t.township, c.township) << c.label;
    EXPECT_EQ(t.range, c.range) << c.label;
    EXPECT_EQ(t.col, c.col) << c.label;
    EXPECT_EQ(t.row, c.row) << c.label;
  }
}

// Builds the two inputs in memory, one record at a time, and runs the checks on them. Indexes here
// start at 0 while findings count records from 1, so s->trs[5] belongs to record 6.
struct fixture {
  std::unique_ptr<run::stations> s = std::make_unique<run::stations>();
  std::unique_ptr<report::targets> t = std::make_unique<report::targets>();
  std::vector<report::pt> h;

  void station(double x, double y, double r, const char* label) {
    const int i = s->n++;
    s->x[i] = x, s->y[i] = y, s->rsp[i] = r;
    s->trs[i].fill(' ');
    std::memcpy(s->trs[i].data(), label, std::min<std::size_t>(8, std::strlen(label)));
    s->trace[i] = {i + 2L, i + 2L, i + 2L, true};
  }
  // Tests pass istn 0 for a target placed by its own coordinates. Otherwise istn is a station's
  // number counted from 1, and x and y are left at 0.
  void target(double x, double y, int istn, const char* label) {
    const int k = t->n++;
    t->x[k] = x, t->y[k] = y, t->istn[k] = istn;
    t->label[k].fill(' ');
    std::memcpy(t->label[k].data(), label, std::min<std::size_t>(8, std::strlen(label)));
    t->trace[k] = {k + 2L, k + 2L, k + 2L, true};
  }
  // Add every station before calling this, since the hull and the spacing are computed from the
  // stations present at the call. The hull is kept in the member h because check_input holds only
  // a pointer to it.
  std::vector<report::finding> run(double rcond = 1e-6, bool shares = true) {
    h = report::hull(s->x, s->y, s->n);
    // The initialisers follow the member order of check_input. The members left out keep their
    // defaults: a slope of 1.0, and NaN for the figures that were not measured.
    report::check_input in{s.get(), t.get(), &h, report::spacing(s->x, s->y, s->n), rcond};
    in.shares = shares;
    return report::run_checks(in);
  }
};

// A township of 36 sections laid out by its numbering, one mile apart.
void township(fixture& f, double west, double north) {
  for (int sec = 1; sec <= 36; ++sec) {
    const int row = (sec - 1) / 6, along = (sec - 1) % 6;
    // Even rows run from east to west and odd rows back again: section 3 has row 0, along 2 and so
    // column 3, while section 8 has row 1, along 1 and column 1.
    const int col = row % 2 == 0 ? 5 - along : along;
    char label[9];
    std::snprintf(label, sizeof label, "09N02E%02d", sec);
    // Each station sits at the centre of its section, and values stay between 40 and 46 so that
    // none stands out. In an empty fixture the record number equals the section number, which the
    // tests rely on.
    f.station(west + (col + 0.5) * mile, north - (row + 0.5) * mile, 40.0 + sec % 7, label);
  }
}

// Reduces each finding to a string such as "no-data 1:38", that is kind, file and record, so that
// whole lists can be compared and printed.
std::vector<std::string> kinds_of(const std::vector<report::finding>& f) {
  std::vector<std::string> k;
  for (const auto& x : f)
    k.push_back(std::string(report::name_of(x.kind)) + " " + std::to_string(x.file) + ":" +
                std::to_string(x.record));
  return k;
}

TEST(checks, a_clean_township_gives_only_the_conditioning_note) {
  fixture f;
  township(f, 600000.0, 1600000.0);
  // This point is the centre of section 16, so the target coincides with a station, which must not
  // be reported. The next target refers to station 7 and carries that station's own label, so it
  // must pass as well.
  f.target(600000.0 + 2.5 * mile, 1600000.0 - 2.5 * mile, 0, "T1");
  f.target(0, 0, 7, "09N02E07");
  const auto found = f.run();
  ASSERT_EQ(found.size(), 1u) << testing::PrintToString(kinds_of(found));
  EXPECT_EQ(found[0].kind, report::kind::conditioning);
  EXPECT_EQ(found[0].lvl, report::level::note);
}

TEST(checks, each_fault_is_found_and_the_most_serious_come_first) {
  fixture f;
  township(f, 600000.0, 1600000.0);
  // Sections 1 and 6 of the north row swapped: each lies 5 miles from its place.
  std::swap(f.s->trs[0], f.s->trs[5]);
  f.station(f.s->x[10] + 0.4, f.s->y[10], 41.0, "X1");         // 37: 0.4 ft from station 11
  f.station(590000.0, 1590000.0, -9999.0, "X2");               // 38: no-data marker
  f.station(591000.0, 1591000.0, 5000.0, "X3");                // 39: outlier
  f.station(592000.0, 1592000.0, 44.0, "09N02E20");            // 40: second 09N02E20
  f.target(600000.0 + mile, 1600000.0 - mile, 0, "09N02E03");  // label names station 3
  f.target(0, 0, 2, "OTHER");                                  // istn 2, another label
  f.target(600000.0 + 30 * mile, 1600000.0, 0, "FAR");         // 24 miles out
  f.target(600000.0 + 2 * mile, 1600000.0 - 2 * mile, 0, "NEAR");
  f.t->trace[3] = {20, 21, 21, true};  // spans two lines
  // Target 4 now has two faults and must yield two separate findings, null-item and spans-lines.
  f.t->trace[3].null_items = 1u << 2;
  const char first[] = "600000.0";
  // Copies the eight characters without the terminator; a number here makes the header line read
  // as a record.
  std::copy(first, first + 8, f.s->header_item.begin());
  f.s->header_line = 1;
  const auto found = f.run(1e-14);
  // The order is part of the test: level first, then the order of the kind enumeration, then file
  // and record. Because the whole list is compared, an extra finding fails too; station 38, for
  // example, must be listed as no-data but not also as an outlier.
  const std::vector<std::string> want = {
      "conditioning 1:0",   "near-duplicate 1:37",     "no-data 1:38",
      "null-item 2:4",      "duplicate-trs 1:40",      "trs-position 1:1",
      "trs-position 1:6",   "trs-position 1:40",       "outlier 1:39",
      "label-mismatch 2:2", "label-names-station 2:1", "far-outside 2:3",
      "spans-lines 2:4"};
  std::vector<std::string> got = kinds_of(found);
  // The header finding is checked apart: it belongs to no record.
  auto hdr = std::find(got.begin(), got.end(), "header-record 1:0");
  // This must stop the test on failure, because erasing the end iterator is undefined.
  ASSERT_NE(hdr, got.end());
  got.erase(hdr);
  EXPECT_EQ(got, want);
  for (const auto& x : found)
    if (x.kind == report::kind::near_duplicate) {
      EXPECT_EQ(x.lvl, report::level::error);
      EXPECT_NE(x.text.find("station 11"), std::string::npos) << x.text;
    }
}

// A station far east of a township, as far from two of its stations (13 and
// 24, one above and one below its northing): the isolated finding names the
// first of the two in file order, and the distance is the exact one, whether
// the stations' nearest are found on the engine's threads or on the caller's.
TEST(checks, an_isolated_station_names_the_first_of_its_nearest_neighbours) {
  for (const bool shares : {true, false}) {
    fixture f;
    township(f, 600000.0, 1600000.0);
    // Stations 13 and 24 both lie 94.5 miles west and half a mile north or south of this one. The
    // coordinates are whole feet, exact in a double, so the tie is exact and only the file order
    // can decide it.
    f.station(600000.0 + 100.0 * mile, 1600000.0 - 3.0 * mile, 41.0, "FAR1");
    const auto found = f.run(1e-6, shares);
    std::vector<std::string> isolated;
    for (const auto& x : found)
      if (x.kind == report::kind::isolated) isolated.push_back(x.text);
    ASSERT_EQ(isolated.size(), 1u) << testing::PrintToString(kinds_of(found));
    const std::string& text = isolated[0];
    EXPECT_NE(text.find("nearest neighbour, station 13"), std::string::npos) << text;
    // The distance comes to about 94.501 miles, so the text must contain "94.5 miles".
    const double d = std::hypot(94.5 * mile, 0.5 * mile) / mile;
    char miles[32];
    std::snprintf(miles, sizeof miles, "%.1f miles", d);
    EXPECT_NE(text.find(miles), std::string::npos) << text << " (" << miles << ")";
  }
}

TEST(checks, coordinates_in_degrees_or_metres_are_named) {
  fixture deg;
  for (int i = 0; i < 9; ++i)
    deg.station(-120.0 + 0.0146 * (i % 3), 38.0 + 0.0145 * (i / 3), 1, "A");
  EXPECT_EQ(deg.run()[0].kind, report::kind::units);
  fixture m;
  for (int i = 0; i < 9; ++i)
    m.station(500000.0 + 1609.0 * (i % 3), 4e6 + 1609.0 * (i / 3), 1, "A");
  const auto found = m.run();
  EXPECT_EQ(found[0].kind, report::kind::units);
  EXPECT_NE(found[0].text.find("metres"), std::string::npos);
  // The same corner and grid as the metre fixture, but with stations 5280 apart instead of 1609:
  // the spacing, not the size of the coordinates, has to tell feet from metres.
  fixture ft;
  for (int i = 0; i < 9; ++i) ft.station(5e5 + mile * (i % 3), 4e6 + mile * (i / 3), 1, "A");
  EXPECT_NE(ft.run()[0].kind, report::kind::units);
}

TEST(checks, the_text_names_file_line_and_record_and_caps_a_kind_at_twenty) {
  std::vector<report::finding> f;
  f.push_back({report::level::error, report::kind::no_data, 1, 3, 4, "station 3 has ..."});
  for (int k = 1; k <= 25; ++k)
    f.push_back(
        {report::level::warning, report::kind::far_outside, 2, k, k + 1, "target lies far out"});
  const std::string t = report::checks_text(f, "st.txt", "tg.txt");
  EXPECT_NE(t.find("\n1 errors, 25 warnings, 0 notes\n"), std::string::npos);
  EXPECT_NE(t.find("\nerror: st.txt:4: record 3: no-data: station 3 has ...\n"), std::string::npos);
  EXPECT_NE(t.find("warning: tg.txt:21: record 20: far-outside"), std::string::npos);
  EXPECT_EQ(t.find("record 21:"), std::string::npos);
  EXPECT_NE(t.find("... and 5 more far-outside findings\n"), std::string::npos);
}

// The names are part of checks.txt and of the console summary.
TEST(checks, each_kind_is_listed_under_its_name) {
  using report::kind;
  const struct {
    kind k;
    const char* name;
  } rows[] = {
      {kind::units, "units"},
      {kind::conditioning, "conditioning"},
      {kind::near_duplicate, "near-duplicate"},
      {kind::no_data, "no-data"},
      {kind::line_ends, "line-ends"},
      {kind::null_item, "null-item"},
      {kind::header_record, "header-record"},
      {kind::duplicate_trs, "duplicate-trs"},
      {kind::trs_position, "trs-position"},
      {kind::outlier, "outlier"},
      {kind::label_mismatch, "label-mismatch"},
      {kind::label_names_station, "label-names-station"},
      {kind::far_outside, "far-outside"},
      {kind::spans_lines, "spans-lines"},
      {kind::ignored_text, "ignored-text"},
  };
  std::vector<report::finding> f;
  // With line and record both 0 the finding concerns the file as a whole, so the expected text
  // goes straight from the file name to the kind. Each kind occurs once here, well below the cap
  // of twenty.
  for (const auto& r : rows) f.push_back({report::level::note, r.k, 1, 0, 0, "why"});
  const std::string t = report::checks_text(f, "st.txt", "tg.txt");
  for (const auto& r : rows)
    EXPECT_NE(t.find(std::string("\nnote: st.txt: ") + r.name + ": why\n"), std::string::npos)
        << r.name << "\n"
        << t;
}

}  // namespace
