// The engine and the run library over whole arrays, for the Python module
// `tolvane`. Each entry is one call of the module: it checks first what
// would make the engine end the run (too many stations, a repeated point, a
// matrix it cannot invert) and throws instead, and it reports what the
// programs would warn of as a text. Entries run one at a time, since the
// engine's threads serve one caller; they may be called from any thread.
//
// Stations and targets are given as separate coordinate arrays; matrices
// are row by row (C order): the weights of target t are row t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace api {

using cspan = std::span<const double>;

// Two stations at one place, i > j and counted from 0, the first pair that
// the kriging matrix meets.
struct repeated_point : std::invalid_argument {
  repeated_point(int i, int j, double x, double y);
  int i, j;
};

// A file that could not be opened: what() says why.
struct open_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the programs would warn of about the kriging system of the stations,
// or an empty text, and its reciprocal condition number.
struct system_note {
  double rcond = 0.0;
  std::string warning;
};

// Universal kriging of the targets (tx, ty) from the stations (sx, sy, z):
// est[t] is, bit for bit, what tolvane writes for that target.
system_note krige(cspan sx, cspan sy, cspan z, cspan tx, cspan ty, std::span<double> est);

// The stations' weights of every target, w[t * n + i] for station i, exactly
// the doubles from which evalkrige sums its estimate.
system_note weights(cspan sx, cspan sy, cspan tx, cspan ty, std::span<double> w);

// out[t * k + c] = the responses z[i * k + c] of column c weighted by row t
// of the m x n weights w, summed in station order as evalkrige sums them: so
// column c is bit for bit krige() of that column.
void apply(cspan w, std::size_t m, std::size_t n, cspan z, std::size_t k, std::span<double> out);

// Leave-one-out cross-validation of every station, as tolvane-report's
// crossval.csv gives it: the estimate from the other stations, the error
// (observed - estimate) and the kriging variance with the calibrated slope.
// NaN where the file leaves its field empty.
system_note crossval(cspan sx, cspan sy, cspan z, std::span<double> est, std::span<double> err,
                     std::span<double> var);

// The kriging variance at the targets for gamma(h) = h, 2 w'g - w'Gw from
// the stations' weights w, the variogram g from the target to the stations
// and G among them: sum over i of w_i g_i, then over i of w_i times the sum
// over j of G_ij w_j, each in station order.
system_note variance(cspan sx, cspan sy, cspan tx, cspan ty, std::span<double> var);

// The reciprocal condition number of the stations' equilibrated kriging
// system, the one the programs warn by.
double rcond(cspan sx, cspan sy);

// A station or target file read by the programs' rules: the records taken,
// and the warning lines the program would write about the file.
struct records {
  std::vector<double> x, y, z;     // z: the response of a station
  std::vector<std::int32_t> istn;  // of a target
  std::vector<std::string> label;  // trailing blanks cut
  std::vector<std::string> warnings;
};

// The kriging factors as the module keeps them, and as a factor file holds
// them: the stations, every target record in file order (istn 0: kriged;
// k: copies station k) and the weights, m x n row by row, where a copied
// record's row is the unit row of its station. What a file made by
// tolvane-factors says besides (labels, header, notes) comes back with it.
struct factor_set {
  std::vector<double> sx, sy, tx, ty;
  std::vector<std::int32_t> istn;
  std::vector<double> w;
  std::vector<std::string> station_labels, target_labels;  // 8 characters each, or empty
  std::string header, target_file, notes;
  // The floating-point flags that forming the weights raised (a factor
  // file's), kept from load to save.
  unsigned fp = 0;
};

// The estimates of the factors for responses z (n x k): apply's sums, and a
// copied record's rows the station's responses as they are.
void apply_factors(const factor_set& f, cspan z, std::size_t k, std::span<double> out);

// Writes f as a factor file that tolvane-apply reads (made whole under a
// temporary name, then renamed); open_error with the system's reason.
void save_factors(const std::string& path, const factor_set& f);

// Reads a factor file; open_error when it cannot be read, invalid_argument
// saying what is wrong with it when it is cut, of another version or altered.
factor_set load_factors(const std::string& path);

records read_stations(const std::string& path);
// Records naming a station beyond nstn end the pass, as in a run with nstn stations.
records read_targets(const std::string& path, std::int32_t nstn);

// The whole of tolvane in this process: its exit status, what it wrote on
// standard output and the lines it wrote on standard error. Both descriptors
// are taken for the run.
struct run_result {
  int status = 0;
  std::string out;
  std::vector<std::string> err;
};
run_result run_tool(const std::string& grid, const std::string& rsp, const std::string& kriged);

// The engine's threads for later calls (0: one per CPU the process may run on)
// and the name of its kernel path.
void set_threads(int n);
[[nodiscard]] std::string kernel_path();

}  // namespace api
