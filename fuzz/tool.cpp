// Fuzz target: the whole tool in memory. The input up to its first NUL byte
// is the station file, the rest the target file. Whatever they hold, the run
// must end through the run end with one of its statuses, leave both inputs
// as they were, and leave an output of whole rows after the header; and it
// must give the same console, output and status whether the files arrive a
// byte at a time or in large pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/memfs.hpp"
#include "tolvane/run/run.hpp"

namespace {

struct result {
  int status = -1;
  std::string console, output;
  bool operator==(const result&) const = default;
};

result run_in_memory(std::size_t refill, const std::string& stations, const std::string& targets) {
  memfs::reset(refill, {{"s.txt", stations}, {"t.txt", targets}});
  char prog[] = "tolvane", a1[] = "s.txt", a2[] = "t.txt", a3[] = "o.csv";
  char* argv[] = {prog, a1, a2, a3, nullptr};
  result r;
  try {
    run::tolvane(4, argv);
  } catch (const memfs::run_ended& e) {
    r.status = static_cast<int>(e.status);
  }
  memfs::state& fs = memfs::fs();
  if (fs.files["s.txt"] != stations || fs.files["t.txt"] != targets) std::abort();
  r.console = fs.console;
  r.output = fs.files.count("o.csv") ? fs.files["o.csv"] : std::string("(none)");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* split = std::find(p, p + size, '\0');
  const std::string stations(p, split);
  const std::string targets(split == p + size ? split : split + 1, p + size);

  const result big = run_in_memory(4096, stations, targets);
  if (big.status < 0 || big.status > 3) std::abort();
  // The output holds the header and whole rows of 78 characters and CR LF,
  // unless a label carried a line end of its own.
  const std::string& out = big.output;
  if (out != "(none)" && !out.empty()) {
    if (out.compare(0, 9, "     rec,") != 0) std::abort();
    if (out.size() % 80 != 0 && stations.find_first_of("\r\n") == std::string::npos) std::abort();
  }
  if (!(run_in_memory(1, stations, targets) == big)) std::abort();
  return 0;
}
