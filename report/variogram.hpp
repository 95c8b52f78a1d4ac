// The stations' empirical semivariogram against the linear model the report
// calibrated, and the test of whether a line suits it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// Half the mean squared difference of the stations' residuals from their
// least-squares plane (the linear drift, which kriging filters, would
// otherwise rise as h squared), for the pairs in each of `bins` equal classes
// of distance up to a third of the largest pair distance. Stations whose response
// is not a finite number are left out.
struct semivariogram {
  double reach = 0.0;         // the classes cover (0, reach], feet
  std::vector<double> h;      // per class: the mean distance of its pairs
  std::vector<double> gamma;  // and their half mean squared difference
  std::vector<std::int64_t> pairs;
};
semivariogram empirical_variogram(const double* x, const double* y, const double* z, std::int32_t n,
                                  int bins = 12);

// How far the binned values keep rising as a line through the origin does:
// between the near third of the classes' reach and the middle third, the
// values' rise relative to the near third's level, over the distances' rise
// relative to theirs. About 1 when the variogram is linear (a little less,
// from the plane taken off: 0.5 ... 0.85 on planted linear fields), about 0
// when it has reached a sill or is all nugget (0.04 ... 0.10 on planted
// sills). NaN when a third holds fewer than min_pairs pairs or no variation.
[[nodiscard]] double variogram_rise(const semivariogram& v);
inline constexpr std::int64_t min_pairs = 30;
// Below this rise a linear variogram plainly does not suit the data.
inline constexpr double sill_rise = 0.25;

// The picture: the binned values with their pair counts and the model
// gamma(h) = slope h.
std::string variogram_svg(const semivariogram& v, double slope, std::string_view title,
                          std::string_view subtitle);

}  // namespace report
