// The tool's text records on their own: 5000 target records read as the
// target file is read, and 5000 rows written in the kriged file's layout.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "tolvane/textio/textio.hpp"

namespace {

constexpr int records = 5000;
constexpr int channel = 21;
constexpr textio::site at{"io_bench", 1};

// A target file as bench/make_data.sh writes it, in a temporary folder that
// goes when the benchmark ends; an empty path when it could not be made.
struct target_folder {
  // file stays empty until every record is written and closed, so an empty path tells the
  // benchmarks that the setup failed. dir is set earlier, so the destructor also clears a
  // half-made folder.
  std::string dir, file;
  target_folder() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char name[] = "/tmp/io_bench.XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    dir = name;
    std::FILE* f = std::fopen((dir + "/targets.txt").c_str(), "w");
    if (f == nullptr) return;
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::fprintf(f, "x_ft y_ft istn label\n");
    // Every 97th record names a station and the rest carry 0. The + 1 keeps the number in 1 to
    // 750: k = 97 gives 98, k = 776 gives 27.
    for (int k = 1; k <= records; ++k)
      std::fprintf(f, "%.1f %.1f %d T%07d\n", 595870 + u(gen) * 132000, 1568450 + u(gen) * 158400,
                   k % 97 == 0 ? k % 750 + 1 : 0, k);
    if (std::fclose(f) == 0) file = dir + "/targets.txt";
  }
  ~target_folder() {
    // With an error code, remove_all reports a failed removal without throwing out of the
    // destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// The folder is made on the first call, shared by both benchmarks and removed at program exit.
const std::string& target_file() {
  static const target_folder folder;
  return folder.file;
}

void BM_read_targets(benchmark::State& state) {
  const std::string& path = target_file();
  double x = 0, y = 0;
  std::int32_t istn = 0;
  char label[32];
  for (auto _ : state) {
    if (textio::open(channel, path, "OLD", at) != textio::ok) {
      state.SkipWithError("cannot open the target file");
      return;
    }
    (void)textio::peek_record(channel, true);
    // Takes the header line, so that the loop below starts at the first target.
    textio::read_list(channel, {textio::ref(label)}, at);
    for (int k = 0; k < records; ++k)
      textio::read_list(
          channel, {textio::ref(x), textio::ref(y), textio::ref(istn), textio::ref(label)}, at);
    textio::close(channel, at);
    // Using the last values read keeps the compiler from dropping them as unused.
    benchmark::DoNotOptimize(x + y + istn);
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_read_targets)->Unit(benchmark::kMillisecond);

void BM_write_rows(benchmark::State& state) {
  if (target_file().empty()) {
    state.SkipWithError("cannot make the benchmark's folder");
    return;
  }
  // The output lies inside the temporary folder, so it is removed with it.
  const std::string path = target_file() + ".out";
  std::mt19937_64 gen(9);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> x(records), y(records), est(records);
  for (int k = 0; k < records; ++k) {
    // A whole number plus 0.0 to 0.9, so k = 13 adds 0.3 and the f12.0 field has a fraction to
    // round.
    x[k] = std::round(595870 + u(gen) * 132000) + 0.1 * (k % 10);
    y[k] = std::round(1568450 + u(gen) * 158400);
    est[k] = 80 + 40 * u(gen);
  }
  for (auto _ : state) {
    if (textio::open(channel, path, "UNKNOWN", at) != textio::ok) {
      state.SkipWithError("cannot open the output file");
      return;
    }
    // Each row is 78 characters: 8 + 1 for the number, 2 * 13 for the coordinates, 16 + 1 for the
    // estimate, 8 for the label and 2 * 9 for the last two integers.
    for (int k = 0; k < records; ++k)
      textio::write_edited(
          channel, "(i8,1h,,2(f12.0,1h,),f16.8,1h,,a8,2(1h,,i8))",
          {textio::num(k + 1), textio::num(x[k]), textio::num(y[k]), textio::num(est[k]),
           textio::txt("T0000001"), textio::num(k + 1), textio::num(0)},
          at);
    textio::close(channel, at);
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_write_rows)->Unit(benchmark::kMillisecond);

}  // namespace
