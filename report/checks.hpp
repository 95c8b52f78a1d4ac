// The findings of checks.txt: what in the two input files, or in the system
// made from them, deserves a second look before the estimates are used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report/data.hpp"
#include "report/geom.hpp"
#include "tolvane/run/run.hpp"

namespace report {

enum class level { error, warning, note };

// The kinds of finding, in the order they are listed within a level.
enum class kind {
  units,
  conditioning,
  near_duplicate,
  no_data,
  line_ends,
  null_item,
  header_record,
  duplicate_trs,
  trs_position,
  outlier,
  label_mismatch,
  label_names_station,
  far_outside,
  spans_lines,
  ignored_text,
};

// The kind's short name, as checks.txt shows it and the console counts it.
std::string_view name_of(kind k);

struct finding {
  level lvl;
  report::kind kind;
  int file;                 // 1 the station file, 2 the target file
  std::int32_t record = 0;  // 0: the file as a whole
  long line = 0;
  std::string text;
};

// What a second reading of the input files shows about its records: whether
// the header line itself reads as a station record, and for each station
// whether text was left unread after its last item.
struct station_scan {
  bool header_is_record = false;
  long header_line = 0;
  std::vector<bool> ignored_text;    // by station
  std::vector<bool> target_ignored;  // by target record
};

// Reads the station file again on channel `ch` (stations s were read from it
// already, and it is closed) and fills the scan. Temporary files go into
// `tmpdir`. A file that is not a regular file is not read again, and its scan
// finds nothing.
void scan_stations(std::string_view name, const run::stations& s, int ch, const std::string& tmpdir,
                   station_scan& scan);

// The same for the target records t of the target file.
void scan_targets(std::string_view name, const targets& t, int ch, const std::string& tmpdir,
                  station_scan& scan);

// Everything that the run knows, for the checks.
struct check_input {
  const run::stations* s;
  const targets* t;
  const station_scan* scan;
  const std::vector<pt>* hull;
  double spacing;  // median distance to the nearest station, feet
  double rcond;
};

// The findings, most serious first: by level, then in the order of `kind`,
// then by file and record.
std::vector<finding> run_checks(const check_input& in);

// The station's place in its township from the section number of a TRS label
// TTdRRdSS (township, N or S, range, E or W, section 1 ... 36): column from
// the west edge and row from the north edge, 0 ... 5, after the serpentine
// numbering (1 in the north-east corner, 6 in the north-west, 36 in the
// south-east). False when the label is not of that form.
struct trs {
  int township;  // signed: north positive
  int range;     // signed: east positive
  int col;
  int row;
};
[[nodiscard]] bool parse_trs(std::string_view label, trs& out);

// The whole checks.txt.
std::string checks_text(const std::vector<finding>& f, std::string_view file1,
                        std::string_view file2);

}  // namespace report
