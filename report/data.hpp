// The target records of a report run and what the report works out for each.
#pragma once

#include <cstdint>

#include "tolvane/textio/textio.hpp"
#include "tool/reader.hpp"

namespace report {

struct targets {
  std::int32_t n = 0;
  std::int32_t nkriged = 0;
  double x[tool::max_records];
  double y[tool::max_records];
  std::int32_t istn[tool::max_records];
  tool::label8 label[tool::max_records];
  textio::read_trace trace[tool::max_records];
  double est[tool::max_records];      // the estimate, or the named station's response
  double se[tool::max_records];       // calibrated kriging standard error; 0 for a copied row
  double nearest[tool::max_records];  // distance to the nearest station, feet
  double negw[tool::max_records];     // sum of the negative kriging weights
  bool inside[tool::max_records];     // inside the stations' convex hull
};

}  // namespace report
