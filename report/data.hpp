// The target records of a report run and what the report works out for each.
#pragma once

#include <cstdint>

#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"

namespace report {

struct targets {
  std::int32_t n = 0;
  std::int32_t nkriged = 0;
  double x[run::max_records];
  double y[run::max_records];
  std::int32_t istn[run::max_records];
  run::label8 label[run::max_records];
  textio::read_trace trace[run::max_records];
  double est[run::max_records];      // the estimate, or the named station's response
  double se[run::max_records];       // calibrated kriging standard error; 0 for a copied row
  double nearest[run::max_records];  // distance to the nearest station, feet
  double negw[run::max_records];     // sum of the negative kriging weights
  bool inside[run::max_records];     // inside the stations' convex hull
};

}  // namespace report
