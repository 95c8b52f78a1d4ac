// The findings of checks.txt: what in the two input files, or in the system
// made from them, deserves a second look before the estimates are used.
#pragma once

#include <cmath>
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
  swapped_xy,
  conditioning,
  uncalibrated,
  variogram_shape,
  near_duplicate,
  no_data,
  line_ends,
  null_item,
  header_record,
  duplicate_trs,
  isolated,
  trs_position,
  outlier,
  label_mismatch,
  label_names_station,
  far_outside,
  spans_lines,
  ignored_text,
  not_checked,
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

// Everything that the run knows, for the checks.
// Text left after a record's last item, a header line that reads as a
// record and the rest come from the traces of the one reading of the files.
struct check_input {
  const run::stations* s;
  const targets* t;
  const std::vector<pt>* hull;
  double spacing;  // median distance to the nearest station, feet
  double rcond;
  double slope = 1.0;  // the calibrated slope; not above 0 when it could not be calibrated
  // The reciprocal condition number of the same system with the drift origin
  // at the stations' centre; NaN when it was not measured.
  double rcond_centred = NAN;
  // variogram_rise of the stations' empirical semivariogram, and the
  // distance its classes reach; NaN when it was not measured.
  double variogram_rise = NAN;
  double variogram_reach = NAN;
  // The checks may share their loops out to the engine's threads; false
  // when the engine is at other work on them.
  bool shares = true;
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
