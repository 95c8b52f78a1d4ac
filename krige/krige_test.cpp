/*
 * Exercises a kriging engine from matrix assembly through LU factorisation and inversion to the
 * final estimate. Expected values come from small systems worked by hand, from the plain loops in
 * namespace ref, which must agree to the last bit, and from mathematical properties checked within
 * a tolerance. Matrices are flat column-major arrays, and the factorisations overwrite their
 * input, so a test copies or rebuilds a matrix before it needs the original again. Calls expected
 * to end the process run in a child, where the exit status and the printed text are checked.
 * Random inputs come from fixed seeds, and the reference receives the same data as the engine.
 */
#include "tolvane/krige/krige.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.hpp"

namespace {

// The drift origin. Drift terms are formed from x - x0 and y - y0, so their size follows the
// spread of the stations and not these large absolute coordinates.
constexpr double x0 = 595870.0;
constexpr double y0 = 1568450.0;
// The float value nearest 1e-20 widened to double, which is 9.999999682655225e-21. Writing the
// double literal 1.0e-20 instead would change the bits of every factorisation that meets a zero
// pivot.
constexpr double zeropiv = static_cast<double>(1.0e-20f);
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using dvec = std::vector<double>;
using ivec = std::vector<std::int32_t>;

// Column-major storage of a square matrix given row by row.
dvec colmajor(const std::vector<dvec>& rows) {
  // The row count is taken as the column count too, so each inner vector needs at least as many
  // elements as there are rows.
  const std::size_t n = rows.size();
  dvec a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a[i + j * n] = rows[i][j];
  return a;
}

using support::expect_same_bits;

// Parallel arrays: index i in x, y and rsp is one station. The engine's messages count stations
// from 1, so index 4 is reported as station 5.
struct stations {
  dvec x, y, rsp;
};

// Stations scattered over 60000 ft around the drift origin.
stations random_stations(int n, std::uint64_t seed) {
  // x, y and the response are drawn in turn from one generator, so reordering the draws changes
  // each data set. The standard does not fix the exact output of uniform_real_distribution, so no
  // test should store expected numbers that depend on these stations.
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dx(-30000.0, 30000.0);
  std::uniform_real_distribution<double> r(-50.0, 150.0);
  stations s;
  for (int i = 0; i < n; ++i) {
    s.x.push_back(x0 + dx(gen));
    s.y.push_back(y0 + dx(gen));
    s.rsp.push_back(r(gen));
  }
  return s;
}

// Number of equations: one per station, one for the weights summing to 1, and two (a power of x
// and a power of y) per drift order. Two stations with drift order 3 give 2 + 6 + 1 = 9.
int order(int n, int idr) {
  return n + 2 * idr + 1;
}

// ---------------------------------------------------------------------------
// An independent literal transcription of the kernels, 0-based, used to hold
// the engine to its exact operation order.
namespace ref {

// Element (i, j) of the n x n column-major matrix a, both from 0.
double& at(dvec& a, int n, int i, int j) {
  // The index is computed in size_t because j is widened before the multiplication.
  return a[i + std::size_t(j) * n];
}

// Row scaling of both factorisations; false when a row is entirely zero.
bool row_scales(dvec& a, int n, dvec& vv) {
  // Each scale is 1 over the largest magnitude in its row, so a row 4, -8, 2 gives 0.125. The
  // matrix is only read, and on a zero row the scales from that row onwards stay as they were.
  for (int i = 0; i < n; ++i) {
    double big = 0.0;
    for (int j = 0; j < n; ++j)
      big = std::fabs(at(a, n, i, j)) > big ? std::fabs(at(a, n, i, j)) : big;
    if (big == 0.0) return false;
    vv[i] = 1.0 / big;
  }
  return true;
}

// Column j of both factorisations: the upper part, the lower part with the
// pivot search, and the row swap with its scale. Returns the pivot row.
int column(dvec& a, int n, int j, dvec& vv) {
  // Elements above the diagonal use only columns already finished and the rows above them in this
  // column, so i must run upwards. The products are subtracted one at a time with k ascending;
  // grouping them first could round differently.
  for (int i = 0; i < j; ++i) {
    double sum = at(a, n, i, j);
    for (int k = 0; k < i; ++k) sum = sum - at(a, n, i, k) * at(a, n, k, j);
    at(a, n, i, j) = sum;
  }
  double big = 0.0;
  int imax = j;
  // The diagonal and everything below it are reduced before the pivot is chosen, because the
  // choice compares reduced values multiplied by their row scales.
  for (int i = j; i < n; ++i) {
    double sum = at(a, n, i, j);
    for (int k = 0; k < j; ++k) sum = sum - at(a, n, i, k) * at(a, n, k, j);
    at(a, n, i, j) = sum;
    const double dum = vv[i] * std::fabs(sum);
    // The strict comparison keeps the upper row on a tie. If all candidates are zero, imax stays j
    // and no swap takes place, leaving the zero pivot for the caller to handle.
    if (dum > big) {
      big = dum;
      imax = i;
    }
  }
  if (imax != j) {
    // Whole rows are exchanged: the multipliers already stored on the left must follow their row,
    // and so must the columns on the right that are still to be reduced.
    for (int k = 0; k < n; ++k) {
      const double t = at(a, n, imax, k);
      at(a, n, imax, k) = at(a, n, j, k);
      at(a, n, j, k) = t;
    }
    // Only the lower row receives a scale, since row j is not searched again. With scales 0.125,
    // 1, 1 and a swap of rows 1 and 3, the 4 now in row 3 counts as 0.5 and loses to the 1 in row
    // 2; with the stale scale 1 it would win.
    vv[imax] = vv[j];
  }
  return imax;
}

// Factors a in place, with the unit diagonal of the lower factor not stored. Pivot rows are
// recorded from 1, as the engine does, and lubksb takes the 1 off again. Only a zero row makes it
// fail; a zero pivot found later is replaced.
bool ludcmp(dvec& a, int n, ivec& piv, dvec& vv) {
  if (!row_scales(a, n, vv)) return false;
  for (int j = 0; j < n; ++j) {
    piv[j] = column(a, n, j, vv) + 1;
    if (j != n - 1) {
      if (at(a, n, j, j) == 0.0) at(a, n, j, j) = zeropiv;
      // The multipliers are formed with a reciprocal and a multiplication. Dividing each element
      // by the pivot directly rounds once instead of twice and could differ in the last bit.
      const double dum = 1.0 / at(a, n, j, j);
      for (int i = j + 1; i < n; ++i) at(a, n, i, j) = at(a, n, i, j) * dum;
    }
  }
  // The last column has no multipliers to form, so the loop skips its pivot step. The zero check
  // is still needed because lubksb divides by this element.
  if (at(a, n, n - 1, n - 1) == 0.0) at(a, n, n - 1, n - 1) = zeropiv;
  return true;
}

// Solves in place using the factors and pivots of ludcmp. The row exchanges are undone during the
// forward pass. For rows 1, 4 and 2, 1 with b = 5, 3 the pivots are 2, 2: b becomes 3, then 5 -
// 0.5 * 3 = 3.5, and back substitution gives 1, 1.
void lubksb(const dvec& a, int n, const ivec& piv, double* b) {
  auto at = [&](int i, int j) { return a[i + std::size_t(j) * n]; };
  // ii is the index of the first non-zero value met, or -1 until there is one. Sums start there,
  // so multipliers standing against leading zeros are never touched; this matters when a
  // multiplier is infinite.
  int ii = -1;
  for (int i = 0; i < n; ++i) {
    const int ip = piv[i] - 1;
    double sum = b[ip];
    b[ip] = b[i];
    if (ii >= 0) {
      for (int j = ii; j < i; ++j) sum = sum - at(i, j) * b[j];
    } else if (sum != 0.0) {
      ii = i;
    }
    b[i] = sum;
  }
  for (int i = n - 1; i >= 0; --i) {
    double sum = b[i];
    for (int j = i + 1; j < n; ++j) sum = sum - at(i, j) * b[j];
    b[i] = sum / at(i, i);
  }
}

// Returns false where the engine would stop with "LUSOLV singular".
bool lusolv(dvec& a, dvec& b, int n) {
  // Unlike ludcmp followed by lubksb, this exchanges b together with the rows, keeps no pivot
  // list, and gives up on an exactly zero pivot in whichever column it appears, the last included.
  dvec vv(n);
  if (!row_scales(a, n, vv)) return false;
  for (int j = 0; j < n; ++j) {
    const int imax = column(a, n, j, vv);
    std::swap(b[imax], b[j]);
    if (at(a, n, j, j) == 0.0) return false;
    const double dum = 1.0 / at(a, n, j, j);
    for (int i = j + 1; i < n; ++i) at(a, n, i, j) = at(a, n, i, j) * dum;
  }
  // The forward sums run from the first column without skipping leading zeros, which is a
  // different operation sequence from lubksb.
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < i; ++k) b[i] = b[i] - at(a, n, i, k) * b[k];
  for (int i = n - 1; i >= 0; --i) {
    for (int k = i + 1; k < n; ++k) b[i] = b[i] - at(a, n, i, k) * b[k];
    b[i] = b[i] / at(a, n, i, i);
  }
  return true;
}

// Kriging matrix for drift orders 0 and 1 only, where no power needs forming.
dvec krigmat(const stations& s, int idr) {
  const int n = static_cast<int>(s.x.size());
  const int nd = order(n, idr);
  dvec a(std::size_t(nd) * nd, 0.0);
  // All writes go through this accessor, whose leading dimension is nd and not the station count
  // n.
  auto at = [&](int i, int j) -> double& { return a[i + std::size_t(j) * nd]; };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double dx = s.x[i] - s.x[j];
      const double dy = s.y[i] - s.y[j];
      at(i, j) = i == j ? 0.0 : std::sqrt(dx * dx + dy * dy);
    }
    // The border is written to a row and a column together, keeping the matrix symmetric. The
    // corner where border rows meet border columns keeps the zeros from the initial fill.
    at(n, i) = at(i, n) = 1.0;
    if (idr == 1) {
      at(n + 1, i) = at(i, n + 1) = s.x[i] - x0;
      at(n + 2, i) = at(i, n + 2) = s.y[i] - y0;
    }
  }
  return a;
}

// Right-hand side for drift orders 0 and 1 only, where no power needs forming.
dvec rhs(const stations& s, double xp, double yp, int idr) {
  // The entries follow the row order of krigmat: distances to the stations, the constant 1, then
  // the drift offsets. The length therefore equals order(n, idr).
  const int n = static_cast<int>(s.x.size());
  dvec b;
  for (int i = 0; i < n; ++i) {
    const double dx = xp - s.x[i];
    const double dy = yp - s.y[i];
    b.push_back(std::sqrt(dx * dx + dy * dy));
  }
  b.push_back(1.0);
  if (idr == 1) {
    b.push_back(xp - x0);
    b.push_back(yp - y0);
  }
  return b;
}

// The weight of station j is column j of the inverse times the right-hand side. Only the first n
// weights are formed, as the remaining unknowns belong to the constraints and have no response.
// Each weight is completed before it is multiplied by its response, and that order decides the
// rounding.
double evalkrige(const dvec& ainv, const stations& s, double xp, double yp, int idr) {
  const int n = static_cast<int>(s.x.size());
  const int nd = order(n, idr);
  const dvec b = rhs(s, xp, yp, idr);
  double est = 0.0;
  for (int j = 0; j < n; ++j) {
    double w = 0.0;
    for (int p = 0; p < nd; ++p) w = w + ainv[p + std::size_t(j) * nd] * b[p];
    est = est + s.rsp[j] * w;
  }
  return est;
}

}  // namespace ref

// ---------------------------------------------------------------------------
// Run-ending paths, run in a child process.

// Runs `body` in a child; expects exit status 1 with nothing on standard
// error, and returns the child's standard output.
std::string stop_output(const std::function<void()>& body) {
  return support::child_stdout(body, 1, "^$");
}

// ---------------------------------------------------------------------------
// krigmat

TEST(Krigmat, LayoutPackedWithLeadingDimensionOfTheOrder) {
  struct layout_case {
    const char* name;
    dvec dx, dy;  // station offsets from the drift origin
    int idr;
    std::vector<dvec> rows;
  };
  // The drift order 3 case has stations at offsets (0, 0) and (2, -3), so their distance is the
  // root of 4 + 9. The second station's border runs 1, x, y, x squared, y squared, x cubed, y
  // cubed: 1, 2, -3, 4, 9, 8, -27, with no mixed products.
  const double r13 = std::sqrt(13.0);
  const std::vector<layout_case> cases = {
      {"one station, drift order 1",
       {10.0},
       {-20.0},
       1,
       {{0, 1, 10, -20}, {1, 0, 0, 0}, {10, 0, 0, 0}, {-20, 0, 0, 0}}},
      {"ordinary kriging",
       {0.0, 3.0, 6.0},
       {0.0, 4.0, 8.0},
       0,
       {{0, 5, 10, 1}, {5, 0, 5, 1}, {10, 5, 0, 1}, {1, 1, 1, 0}}},
      {"drift order 3, one station at the origin",
       {0.0, 2.0},
       {0.0, -3.0},
       3,
       {{0, r13, 1, 0, 0, 0, 0, 0, 0},
        {r13, 0, 1, 2, -3, 4, 9, 8, -27},
        {1, 1, 0, 0, 0, 0, 0, 0, 0},
        {0, 2, 0, 0, 0, 0, 0, 0, 0},
        {0, -3, 0, 0, 0, 0, 0, 0, 0},
        {0, 4, 0, 0, 0, 0, 0, 0, 0},
        {0, 9, 0, 0, 0, 0, 0, 0, 0},
        {0, 8, 0, 0, 0, 0, 0, 0, 0},
        {0, -27, 0, 0, 0, 0, 0, 0, 0}}},
      {"no stations", {}, {}, 1, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.dx.size());
    dvec x, y;
    for (int i = 0; i < n; ++i) {
      // The offsets are small whole numbers, so adding the origin and subtracting it again is
      // exact. That is what allows a comparison by bits with hand-written matrices.
      x.push_back(x0 + c.dx[i]);
      y.push_back(y0 + c.dy[i]);
    }
    const std::size_t nd = c.rows.size();
    // Room beyond nd*nd shows that nothing is written past the packed matrix;
    // the NaN fill shows that every element of it is written.
    dvec a(nd * nd + 5, nan);
    krige::krigmat(x0, y0, x.data(), y.data(), a.data(), n, c.idr);
    dvec packed(a.begin(), a.begin() + std::ptrdiff_t(nd * nd));
    expect_same_bits(packed, colmajor(c.rows), "matrix");
    for (std::size_t k = nd * nd; k < a.size(); ++k) EXPECT_TRUE(std::isnan(a[k]));
  }
}

TEST(Krigmat, MatchesTheLiteralReferenceBitForBit) {
  for (int idr : {0, 1}) {
    SCOPED_TRACE(idr);
    const int n = 30;
    const stations s = random_stations(n, 5 + idr);
    dvec a(std::size_t(order(n, idr)) * order(n, idr));
    krige::krigmat(x0, y0, s.x.data(), s.y.data(), a.data(), n, idr);
    expect_same_bits(a, ref::krigmat(s, idr), "matrix");
  }
}

TEST(Krigmat, StationsOneUlpApartAreAccepted) {
  // The smallest possible separation at this magnitude, about 1.2e-10. Its square is far from
  // underflow, so the distance comes out as exactly the difference. A repeated-point check with a
  // tolerance would reject this pair.
  const dvec x = {x0, std::nextafter(x0, 1e9)};
  const dvec y = {y0, y0};
  dvec a(9);
  krige::krigmat(x0, y0, x.data(), y.data(), a.data(), 2, 0);
  EXPECT_EQ(a[1], x[1] - x[0]);
  EXPECT_GT(a[1], 0.0);
}

TEST(Krigmat, RepeatedPointNamesTheFirstPairMet) {
  // Stations 2, 5 and 9 coincide, and so do 7 and 8: (5, 2) is met first.
  stations s = random_stations(10, 7);
  s.x[4] = s.x[8] = s.x[1];
  s.y[4] = s.y[8] = s.y[1];
  s.x[7] = s.x[6];
  s.y[7] = s.y[6];
  // The larger station number is printed as I, both numbers are padded to five columns, and the
  // line ends in a carriage return and a line feed.
  const std::string line = " KRIGMAT: Repeated point: I=    5  J=    2\r\n";
  // The same line is expected from krigmat directly and from krigmatinv and pointkrige. Ten
  // stations with drift order 1 give order 13, hence the buffer size.
  EXPECT_EQ(stop_output([&] {
              dvec a(13 * 13);
              krige::krigmat(x0, y0, s.x.data(), s.y.data(), a.data(), 10, 1);
            }),
            line);
  EXPECT_EQ(stop_output([&] {
              dvec a(13 * 13), ainv(13 * 13);
              krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a.data(), ainv.data(), 10, 1);
            }),
            line);
  EXPECT_EQ(stop_output([&] {
              (void)krige::pointkrige(x0, y0, x0, y0, s.x.data(), s.y.data(), s.rsp.data(), 10, 1);
            }),
            line);
}

// ---------------------------------------------------------------------------
// ludcmp and lubksb

TEST(Ludcmp, SmallCasesGiveTheirFactorsPivotsAndScales) {
  // ipiv counts rows from 1, and rowscale holds the scales as they stand after the swaps, not as
  // first computed.
  struct lu_case {
    const char* name;
    std::vector<dvec> rows;
    std::vector<dvec> factors;
    ivec ipiv;
    dvec rowscale;
  };
  // In the last-column case the scaled candidates are 1 * 0.5 and 2 * 0.25, a tie, so the rows
  // stay; the multiplier is 2 and 4 - 2 * 2 = 0 is replaced. In the swap case the candidates are
  // 0.25 and 1, so row 2 moves up and 4 - 0.5 * 1 leaves 3.5.
  const std::vector<lu_case> cases = {
      {"1 x 1", {{3}}, {{3}}, {1}, {1.0 / 3.0}},
      {"tie in the pivot search keeps the upper row",
       {{1, 0}, {1, 1}},
       {{1, 0}, {1, 1}},
       {1, 2},
       {1, 1}},
      {"zero pivot in a middle column", {{0, 1}, {0, 1}}, {{zeropiv, 1}, {0, 1}}, {1, 2}, {1, 1}},
      {"zero pivot in the last column",
       {{1, 2}, {2, 4}},
       {{1, 2}, {2, zeropiv}},
       {1, 2},
       {0.5, 0.25}},
      {"swap, and only the lower row takes the scale",
       {{1, 4}, {2, 1}},
       {{2, 1}, {0.5, 3.5}},
       {2, 2},
       {0.25, 0.25}},
      // Row 3 moves up in column 1; in column 2 its old row (now 3) must be
      // judged with row 1's scale, which makes row 2 the pivot.
      {"scale follows the swapped row",
       {{1, 4, 8}, {0, 1, 1}, {1, 0, 1}},
       {{1, 0, 1}, {0, 1, 1}, {1, 4, 3}},
       {3, 2, 3},
       {0.125, 1, 0.125}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.rows.size());
    dvec a = colmajor(c.rows);
    // The fills of -1 and NaN match no expected value, so an entry left unwritten shows up as a
    // failure.
    ivec ipiv(n, -1);
    dvec rowscale(n, nan);
    ASSERT_TRUE(krige::ludcmp(a.data(), n, ipiv.data(), rowscale.data()));
    expect_same_bits(a, colmajor(c.factors), "factors");
    EXPECT_EQ(ipiv, c.ipiv);
    expect_same_bits(rowscale, c.rowscale, "rowscale");
  }
  EXPECT_EQ(zeropiv, 9.999999682655225e-21);
}

TEST(Ludcmp, ZeroRowReturnsFalseWithTheMatrixUnchanged) {
  // The zero row comes last so that the first two scales, 1/2 and 1/8, are already stored when it
  // is found. The third scale must keep its NaN.
  const dvec input = colmajor({{1, 2, 0}, {4, -8, 2}, {0, 0, 0}});
  dvec a = input;
  ivec ipiv(3, -1);
  dvec rowscale(3, nan);
  EXPECT_FALSE(krige::ludcmp(a.data(), 3, ipiv.data(), rowscale.data()));
  expect_same_bits(a, input, "matrix");
  EXPECT_EQ(rowscale[0], 0.5);
  EXPECT_EQ(rowscale[1], 0.125);
  EXPECT_TRUE(std::isnan(rowscale[2]));
}

TEST(Lubksb, SolvesWithTheFactors) {
  struct solve_case {
    const char* name;
    std::vector<dvec> rows;
    dvec b, x;
  };
  // Each b is the matrix times the listed x, as in 1 + 4 = 5 and 2 + 1 = 3. The arithmetic
  // involved is exact, so the solutions are compared without a tolerance.
  const std::vector<solve_case> cases = {
      {"1 x 1", {{3}}, {6}, {2}},
      {"with a swap", {{1, 4}, {2, 1}}, {5, 3}, {1, 1}},
      {"scale follows the swapped row", {{1, 4, 8}, {0, 1, 1}, {1, 0, 1}}, {13, 2, 2}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.rows.size());
    dvec a = colmajor(c.rows);
    ivec ipiv(n);
    dvec rowscale(n);
    ASSERT_TRUE(krige::ludcmp(a.data(), n, ipiv.data(), rowscale.data()));
    dvec b = c.b;
    krige::lubksb(a.data(), n, ipiv.data(), b.data());
    EXPECT_EQ(b, c.x);
  }
}

TEST(Lubksb, ForwardSumsStartAtTheFirstNonZero) {
  // An infinite multiplier below a leading zero of b: a sum from row 1 would
  // form inf * 0 and spread a NaN.
  const double inf = std::numeric_limits<double>::infinity();
  // These are ready-made factors, not a matrix to factor. The first sum is zero, so summing begins
  // at row 2, which keeps its 8; then 8 / 4 = 2 and (0 - 1 * 2) / 2 = -1.
  const dvec a = colmajor({{2, 1}, {inf, 4}});
  const ivec ipiv = {1, 2};
  dvec b = {0, 8};
  krige::lubksb(a.data(), 2, ipiv.data(), b.data());
  EXPECT_EQ(b, (dvec{-1, 2}));
}

TEST(Ludcmp, MatchesTheLiteralReferenceBitForBit) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n : {2, 3, 7, 16, 41}) {
    SCOPED_TRACE(n);
    dvec a(std::size_t(n) * n);
    for (double& v : a) v = u(gen);
    a[0] = 0.0;  // force a swap in column 1
    // Copied before the engine call, which overwrites a with its factors.
    dvec want = a;
    ivec ipiv(n), want_ipiv(n);
    dvec rowscale(n), want_rowscale(n);
    ASSERT_TRUE(krige::ludcmp(a.data(), n, ipiv.data(), rowscale.data()));
    ASSERT_TRUE(ref::ludcmp(want, n, want_ipiv, want_rowscale));
    expect_same_bits(a, want, "factors");
    EXPECT_EQ(ipiv, want_ipiv);
    expect_same_bits(rowscale, want_rowscale, "rowscale");

    // Right-hand sides with leading zeros exercise the start of the forward sums.
    for (int lead : {0, 1, n - 1}) {
      // A lead of n - 1 leaves only the last element non-zero, the latest point at which the
      // forward sums can start.
      dvec b(n), want_b(n);
      for (int i = lead; i < n; ++i) b[i] = u(gen);
      want_b = b;
      krige::lubksb(a.data(), n, ipiv.data(), b.data());
      ref::lubksb(want, n, want_ipiv, want_b.data());
      expect_same_bits(b, want_b, "solution");
    }
  }
}

// ---------------------------------------------------------------------------
// krigmatinv

TEST(Krigmatinv, LeavesTheFactorsAndTheInverse) {
  for (int idr : {0, 1}) {
    SCOPED_TRACE(idr);
    const int n = 60;
    const int nd = order(n, idr);
    const stations s = random_stations(n, 21 + idr);
    dvec a(std::size_t(nd) * nd), ainv(std::size_t(nd) * nd);
    krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a.data(), ainv.data(), n, idr);

    // The matrix is assembled again because krigmatinv has left factors in a, and both checks
    // below need the original.
    dvec k(std::size_t(nd) * nd);
    krige::krigmat(x0, y0, s.x.data(), s.y.data(), k.data(), n, idr);

    // a holds the factors of the kriging matrix, ainv the columns solved from them.
    dvec want = k;
    ivec piv(nd);
    dvec scale(nd);
    ASSERT_TRUE(ref::ludcmp(want, nd, piv, scale));
    expect_same_bits(a, want, "factors");
    dvec want_inv(std::size_t(nd) * nd, 0.0);
    // Column q of the inverse is the solution for the unit vector with its 1 in row q, solved in
    // place inside want_inv.
    for (int q = 0; q < nd; ++q) {
      want_inv[q + std::size_t(q) * nd] = 1.0;
      ref::lubksb(want, nd, piv, &want_inv[std::size_t(q) * nd]);
    }
    expect_same_bits(ainv, want_inv, "inverse");

    // The kriging matrix times ainv is the identity to within rounding.
    double worst = 0.0;
    for (int i = 0; i < nd; ++i) {
      for (int j = 0; j < nd; ++j) {
        double s_ij = 0.0;
        // The original matrix is multiplied by the engine's own inverse, so this check does not
        // depend on the reference being right.
        for (int p = 0; p < nd; ++p)
          s_ij += k[i + std::size_t(p) * nd] * ainv[p + std::size_t(j) * nd];
        worst = std::max(worst, std::fabs(s_ij - (i == j ? 1.0 : 0.0)));
      }
    }
    EXPECT_LT(worst, 1e-9);
  }
}

// ---------------------------------------------------------------------------
// evalkrige

TEST(Evalkrige, ReproducesStationsConstantsAndLinearDrift) {
  const int n = 50;
  stations s = random_stations(n, 31);
  std::mt19937_64 gen(32);
  // The range is wider than the 30000 used for the stations, so some targets can fall outside the
  // station area. The constraints hold there too.
  std::uniform_real_distribution<double> d(-35000.0, 35000.0);
  for (int idr : {0, 1}) {
    SCOPED_TRACE(idr);
    const int nd = order(n, idr);
    dvec a(std::size_t(nd) * nd), ainv(std::size_t(nd) * nd);
    krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a.data(), ainv.data(), n, idr);

    // The distance from a station to itself is zero, so the right-hand side equals that station's
    // column of the matrix and the solution puts weight 1 on it alone. The estimate must then
    // return its response.
    for (int i = 0; i < n; i += 7) {
      const double e = krige::evalkrige(ainv.data(), x0, y0, s.x.data(), s.y.data(), s.rsp.data(),
                                        s.x[i], s.y[i], n, idr);
      EXPECT_NEAR(e, s.rsp[i], 1e-8) << "at station " << i + 1;
    }

    // The weights sum to 1 for either drift order, so a constant response comes back at any
    // target.
    const dvec constant(n, 42.5);
    dvec linear(n);
    for (int i = 0; i < n; ++i) linear[i] = 7.0 + 0.003 * (s.x[i] - x0) - 0.002 * (s.y[i] - y0);
    for (int t = 0; t < 20; ++t) {
      const double xp = x0 + d(gen);
      const double yp = y0 + d(gen);
      EXPECT_NEAR(krige::evalkrige(ainv.data(), x0, y0, s.x.data(), s.y.data(), constant.data(), xp,
                                   yp, n, idr),
                  42.5, 1e-8);
      // The x and y border rows exist only from drift order 1. Without them nothing forces the
      // weights to reproduce a sloping plane.
      if (idr == 1) {
        EXPECT_NEAR(krige::evalkrige(ainv.data(), x0, y0, s.x.data(), s.y.data(), linear.data(), xp,
                                     yp, n, idr),
                    7.0 + 0.003 * (xp - x0) - 0.002 * (yp - y0), 1e-8);
      }
    }
  }
}

TEST(Evalkrige, MatchesTheLiteralReferenceBitForBit) {
  const int n = 40;
  const stations s = random_stations(n, 41);
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> d(-30000.0, 30000.0);
  const int nd = order(n, 1);
  dvec a(std::size_t(nd) * nd), ainv(std::size_t(nd) * nd);
  krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a.data(), ainv.data(), n, 1);
  for (int t = 0; t < 20; ++t) {
    const double xp = x0 + d(gen);
    const double yp = y0 + d(gen);
    const double got =
        krige::evalkrige(ainv.data(), x0, y0, s.x.data(), s.y.data(), s.rsp.data(), xp, yp, n, 1);
    // Both sides use the engine's inverse, so only the evaluation is compared. Comparing bit
    // patterns is stricter than comparing doubles, which treats 0.0 and -0.0 as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got),
              std::bit_cast<std::uint64_t>(ref::evalkrige(ainv, s, xp, yp, 1)));
  }
}

// The right-hand side and the estimate from a solution, as the engine
// publishes them: the reference's right-hand side, and with the weights of
// krigweights the value of evalkrige bit for bit (a response of NaN too).
TEST(Krigrhs, IsEvalkrigesAndEstimateFromWeightsIsItsValue) {
  for (int idr : {0, 1, 2}) {
    const int n = 25;
    stations s = random_stations(n, 60 + idr);
    s.rsp[4] = nan;
    const int nd = order(n, idr);
    dvec a(std::size_t(nd) * nd), ainv(std::size_t(nd) * nd), b(nd), w(nd);
    krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a.data(), ainv.data(), n, idr);
    const double xp = x0 + 1234.5, yp = y0 - 6789.25;
    krige::krigrhs(x0, y0, s.x.data(), s.y.data(), xp, yp, b.data(), n, idr);
    if (idr <= 1) expect_same_bits(b, ref::rhs(s, xp, yp, idr), "krigrhs");
    // The reference stops at drift order 1, so the squared terms are checked directly. They follow
    // the constant at n and the linear terms at n + 1 and n + 2.
    if (idr == 2) {
      EXPECT_EQ(b[n + 3], (xp - x0) * (xp - x0));
      EXPECT_EQ(b[n + 4], (yp - y0) * (yp - y0));
    }
    krige::krigweights(ainv.data(), x0, y0, s.x.data(), s.y.data(), xp, yp, w.data(), n, idr);
    // Drift order 0 covers a NaN response and the other orders cover finite ones. The responses
    // can change here because neither the inverse nor the weights were computed from them.
    s.rsp[4] = idr == 0 ? nan : 3.0;
    const double want =
        krige::evalkrige(ainv.data(), x0, y0, s.x.data(), s.y.data(), s.rsp.data(), xp, yp, n, idr);
    const double got = krige::estimate(s.rsp.data(), w.data(), n);
    // NaN results are compared only for being NaN, since their bit patterns can differ.
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(got)) << idr;
    else
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << idr;
  }
}

TEST(Evalkrige, LargestOrderAndNoStations) {
  // nd = 1 + 2*511 + 1 = 1024. Column 1 of ainv all ones makes the weight the
  // plain sum of the right-hand side: distance 5, 1, and 511 times 1 + 0.
  const int nd = 1024;
  dvec ainv(std::size_t(nd) * nd, 0.0);
  for (int p = 0; p < nd; ++p) ainv[p] = 1.0;
  // The station lies 3 and 4 away from the target, giving the distance 5. The target's offset is
  // (1, 0), so each power of x adds 1 and each power of y adds 0; the expected estimate is 2 * 517
  // = 1034.
  const dvec x = {x0 + 4.0}, y = {y0 + 4.0}, rsp = {2.0};
  EXPECT_EQ(
      krige::evalkrige(ainv.data(), x0, y0, x.data(), y.data(), rsp.data(), x0 + 1.0, y0, 1, 511),
      2.0 * (5.0 + 1.0 + 511.0));

  // With no stations the order is 1. The 7 in the inverse must not reach the result, and the null
  // station arrays must not be read.
  const dvec one = {7.0};
  EXPECT_EQ(krige::evalkrige(one.data(), x0, y0, nullptr, nullptr, nullptr, 1.0, 2.0, 0, 0), 0.0);
}

// ---------------------------------------------------------------------------
// pointkrige and lusolv

TEST(Lusolv, SmallSystems) {
  struct solve_case {
    const char* name;
    std::vector<dvec> rows;
    dvec b;
    std::vector<dvec> factors;
    dvec x;
  };
  // In the tie case both scaled candidates are 1, so the rows stay and the multiplier is 2: 3 - 2
  // * 1 = 1 and 7 - 2 * 3 = 1, which gives x = 1, 1.
  const std::vector<solve_case> cases = {
      {"1 x 1", {{3}}, {6}, {{3}}, {2}},
      {"tie keeps the rows", {{2, 1}, {4, 3}}, {3, 7}, {{2, 1}, {2, 1}}, {1, 1}},
      {"scale follows the swapped row",
       {{1, 4, 8}, {0, 1, 1}, {1, 0, 1}},
       {13, 2, 2},
       {{1, 0, 1}, {0, 1, 1}, {1, 4, 3}},
       {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.rows.size());
    dvec a = colmajor(c.rows);
    dvec b = c.b;
    krige::lusolv(a.data(), b.data(), n);
    expect_same_bits(a, colmajor(c.factors), "factors");
    EXPECT_EQ(b, c.x);
  }
}

TEST(Lusolv, MatchesTheLiteralReferenceBitForBit) {
  std::mt19937_64 gen(51);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n : {2, 5, 16, 43}) {
    SCOPED_TRACE(n);
    dvec a(std::size_t(n) * n), b(n);
    for (double& v : a) v = u(gen);
    for (double& v : b) v = u(gen);
    // A zero in the top left corner cannot be the first pivot while another element of the column
    // is non-zero, so a row exchange is forced and b has to follow it.
    a[0] = 0.0;
    b[0] = 0.0;
    dvec want_a = a, want_b = b;
    krige::lusolv(a.data(), b.data(), n);
    ASSERT_TRUE(ref::lusolv(want_a, want_b, n));
    expect_same_bits(a, want_a, "factors");
    expect_same_bits(b, want_b, "solution");
  }
}

TEST(Pointkrige, AgreesWithTheInverseAndIsItsOwnReference) {
  std::mt19937_64 gen(61);
  std::uniform_real_distribution<double> d(-30000.0, 30000.0);
  // One station with a drift is singular (its drift rows are multiples of one
  // another), so drift order 1 starts at several stations.
  const std::vector<std::pair<int, int>> sizes = {{1, 0},  {5, 0},  {5, 1},
                                                  {30, 0}, {30, 1}, {120, 1}};
  for (const auto& [n, idr] : sizes) {
    {
      SCOPED_TRACE(testing::Message() << "n=" << n << " idr=" << idr);
      const stations s = random_stations(n, 100 + n + idr);
      const int nd = order(n, idr);
      dvec a(std::size_t(nd) * nd), ainv(std::size_t(nd) * nd);
      krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a.data(), ainv.data(), n, idr);
      for (int t = 0; t < 5; ++t) {
        const double xp = x0 + d(gen);
        const double yp = y0 + d(gen);
        const double got =
            krige::pointkrige(xp, yp, x0, y0, s.x.data(), s.y.data(), s.rsp.data(), n, idr);
        const double via_inverse = krige::evalkrige(ainv.data(), x0, y0, s.x.data(), s.y.data(),
                                                    s.rsp.data(), xp, yp, n, idr);
        // The direct solve and the inverse round differently, so they agree only within a
        // tolerance, which grows with the size of the estimate.
        EXPECT_NEAR(got, via_inverse, 1e-8 * (1.0 + std::fabs(via_inverse)));

        // The matrix is built anew for each target because the reference solver overwrites it with
        // factors.
        dvec k(std::size_t(nd) * nd);
        krige::krigmat(x0, y0, s.x.data(), s.y.data(), k.data(), n, idr);
        dvec b = ref::rhs(s, xp, yp, idr);
        ASSERT_TRUE(ref::lusolv(k, b, nd));
        double want = 0.0;
        for (int i = 0; i < n; ++i) want = want + b[i] * s.rsp[i];
        // pointkrige must match a direct solve, with the responses summed in station order,
        // exactly. Routing it through the inverse could pass the tolerance above and still fail
        // here.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want));
      }
      const double at_station = krige::pointkrige(s.x[n - 1], s.y[n - 1], x0, y0, s.x.data(),
                                                  s.y.data(), s.rsp.data(), n, idr);
      EXPECT_NEAR(at_station, s.rsp[n - 1], 1e-8);
    }
  }
}

// ---------------------------------------------------------------------------
// Error stops and limits

TEST(Stops, LimitsAndSingularSystems) {
  // A station at x = x0 with drift order 1023 gives nd = 2048 with zero drift
  // rows: the run gets past the limit check and stops cheaply right after it.
  const dvec on_x0 = {x0}, y1 = {y0 + 1.0}, r1 = {1.0};
  // With all x equal to x0, the x drift row is entirely zero, so row scaling rejects the matrix
  // before elimination starts. Drift order 1 on six stations gives order 9, hence the buffers of
  // 81.
  const stations line = [] {
    stations s = random_stations(6, 71);
    for (double& v : s.x) v = x0;
    return s;
  }();
  struct stop_case {
    const char* name;
    std::function<void()> body;
    const char* out;
  };
  // Null pointers in the limit cases show that the size check comes before any array access; 0
  // stations with drift order 1024 give 2048 + 1 = 2049. The two zero-pivot matrices are ones
  // ludcmp accepts by substituting zeropiv, whereas lusolv must stop on them.
  const std::vector<stop_case> cases = {
      {"krigmatinv nd = 2049 stops before building anything",
       [] { krige::krigmatinv(x0, y0, nullptr, nullptr, nullptr, nullptr, 0, 1024); },
       " Kriging matrix too large\r\n"},
      {"krigmatinv nd = 2048 is accepted",
       [&] {
         dvec a(2048 * 2048), ainv(2048 * 2048);
         krige::krigmatinv(x0, y0, on_x0.data(), y1.data(), a.data(), ainv.data(), 1, 1023);
       },
       " Cannot invert kriging matrix\r\n"},
      {"krigmatinv without stations",
       [] {
         dvec a(9), ainv(9);
         krige::krigmatinv(x0, y0, nullptr, nullptr, a.data(), ainv.data(), 0, 1);
       },
       " Cannot invert kriging matrix\r\n"},
      {"krigmatinv with every station at x0",
       [&] {
         dvec a(81), ainv(81);
         krige::krigmatinv(x0, y0, line.x.data(), line.y.data(), a.data(), ainv.data(), 6, 1);
       },
       " Cannot invert kriging matrix\r\n"},
      {"evalkrige nd = 1025",
       [] { (void)krige::evalkrige(nullptr, x0, y0, nullptr, nullptr, nullptr, x0, y0, 0, 512); },
       " N too large in EVALKRIGE\r\n"},
      {"pointkrige nd = 2049 stops before building anything",
       [] { (void)krige::pointkrige(x0, y0, x0, y0, nullptr, nullptr, nullptr, 0, 1024); },
       " POINTKRIGE too many points\r\n"},
      {"pointkrige nd = 2048 is accepted",
       [&] {
         (void)krige::pointkrige(x0, y0, x0, y0, on_x0.data(), y1.data(), r1.data(), 1, 1023);
       },
       " LUSOLV singular\r\n"},
      {"pointkrige without stations",
       [] { (void)krige::pointkrige(x0, y0, x0, y0, nullptr, nullptr, nullptr, 0, 1); },
       " LUSOLV singular\r\n"},
      {"pointkrige with every station at x0",
       [&] {
         (void)krige::pointkrige(x0 + 5.0, y0, x0, y0, line.x.data(), line.y.data(),
                                 line.rsp.data(), 6, 1);
       },
       " LUSOLV singular\r\n"},
      {"lusolv n = 2049 stops before reading anything",
       [] { krige::lusolv(nullptr, nullptr, 2049); }, " LUSOLV buffer overflow\r\n"},
      {"lusolv pivot exactly zero in the last column",
       [] {
         dvec a = colmajor({{1, 2}, {2, 4}}), b = {1, 1};
         krige::lusolv(a.data(), b.data(), 2);
       },
       " LUSOLV singular\r\n"},
      {"lusolv pivot exactly zero in the first column",
       [] {
         dvec a = colmajor({{0, 1}, {0, 1}}), b = {1, 1};
         krige::lusolv(a.data(), b.data(), 2);
       },
       " LUSOLV singular\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole output is compared, so a stop must print its own line and nothing else.
    EXPECT_EQ(stop_output(c.body), c.out);
  }
}

#if TOLVANE_LONG_TESTS
TEST(Long, FullSizeSystems) {
  // nd = 2048, the largest order of krigmatinv and pointkrige.
  const int n = 2045;
  const int nd = 2048;
  const stations s = random_stations(n, 81);
  dvec a(std::size_t(nd) * nd), ainv(std::size_t(nd) * nd);
  krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a.data(), ainv.data(), n, 1);
  dvec k(std::size_t(nd) * nd);
  krige::krigmat(x0, y0, s.x.data(), s.y.data(), k.data(), n, 1);
  // Only the first, one inner and the last column of the product are checked, since each takes
  // 2048 * 2048 multiplications. The tolerance is wider than in the small test because rounding
  // errors build up over more terms.
  for (int j : {0, 1000, nd - 1}) {
    for (int i = 0; i < nd; ++i) {
      double s_ij = 0.0;
      for (int p = 0; p < nd; ++p)
        s_ij += k[i + std::size_t(p) * nd] * ainv[p + std::size_t(j) * nd];
      ASSERT_NEAR(s_ij, i == j ? 1.0 : 0.0, 1e-7) << "row " << i << " column " << j;
    }
  }
  EXPECT_NEAR(
      krige::pointkrige(s.x[777], s.y[777], x0, y0, s.x.data(), s.y.data(), s.rsp.data(), n, 1),
      s.rsp[777], 1e-6);
}
#endif

}  // namespace
