#include "report/crossval.hpp"

namespace report {

// With A [w; mu] = [g; f] (g the variogram to the stations, f the drift terms),
// the estimation variance 2 w'g - w'Gw - gamma(0) becomes, since
// G w = g - F mu and F'w = f, w'g + mu'f: b'[w; mu].
double unit_variance(const double* b, const double* w, std::int32_t nd) {
  double s = 0.0;
  for (std::int32_t p = 0; p < nd; ++p) s += b[p] * w[p];
  return s;
}

}  // namespace report
