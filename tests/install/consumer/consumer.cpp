// Kriges one point from four stations through the installed libraries and
// writes the library version, the estimate at a station, the direct solve's
// estimate at the centre and a trimmed length on the console.

#include <cstdint>

#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"
#include "tolvane/version.hpp"

int main() {
  constexpr std::int32_t n = 4;
  constexpr std::int32_t idr = 1;
  constexpr std::int32_t nd = n + 2 * idr + 1;
  const double x[n] = {0.0, 1000.0, 0.0, 1000.0};
  const double y[n] = {0.0, 0.0, 1000.0, 1000.0};
  const double r[n] = {10.0, 20.0, 30.0, 40.0};
  static double a[nd * nd];
  static double ainv[nd * nd];
  krige::krigmatinv(0.0, 0.0, x, y, a, ainv, n, idr);
  // At a station the estimate is the station's response; a plane through the
  // four responses is reproduced by the drift at its centre.
  double at_station = krige::evalkrige(ainv, 0.0, 0.0, x, y, r, 1000.0, 0.0, n, idr);
  double centre = krige::pointkrige(500.0, 500.0, 0.0, 0.0, x, y, r, n, idr);
  textio::write_edited(
      textio::console, "(a,1x,a,f8.3,f8.3,i3)",
      {textio::txt("tolvane"), textio::txt(tolvane::version), textio::num(at_station),
       textio::num(centre), textio::num(utl::length("tolvane   "))},
      textio::site{"consumer", 1});
  textio::end_run(textio::exit_status::normal);
}
