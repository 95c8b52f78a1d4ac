#include "report/cond.hpp"

#include <algorithm>
#include <cmath>

#include "report/svg.hpp"
#include "tolvane/run/run.hpp"

namespace report {

// About -log10(rc) of the 16 significant digits of a double may be lost in the
// inverse, and so in the weights and estimates made from it; rc is that of
// the equilibrated system, as tolvane's warning gives it. A well spread set
// of 750 sections in feet loses about 5; two stations a foot apart among a
// hundred, about 7.
verdict judge(double rc) {
  const double lost = rc > 0.0 ? std::min(-std::log10(rc), 16.0) : 16.0;
  const std::string digits = "about " + fmt(lost, 0) + " of 16 digits may be lost";
  if (rc < run::rcond_floor)
    return {"near singular, " + digits + ": the estimates cannot be trusted", true};
  if (rc < 100 * run::rcond_floor)
    return {"poorly conditioned, " + digits + ": look at the stations that lie close together",
            true};
  return {"well conditioned, " + digits, false};
}

}  // namespace report
