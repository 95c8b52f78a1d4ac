// Fuzz target: the factor file's reader. Whatever the bytes, it says what is
// wrong or gives factors whose every index stays inside what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tolvane/run/run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Aligned as the loader aligns the file.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size + 64]);
  unsigned char* p = copy.get() + (64 - reinterpret_cast<std::uintptr_t>(copy.get()) % 64) % 64;
  std::memcpy(p, data, size);
  run::factors f;
  if (!run::read_factors(p, size, f).empty()) return 0;
  double sum = 0.0;
  for (const run::factor_record& r : f.rec) {
    if (r.istn != 0) {
      if (r.istn < 1 || r.istn > f.nstn) std::abort();
      sum += f.x[r.istn - 1];
    } else {
      if (r.row < 0 || r.row >= f.nkriged) std::abort();
      for (std::int32_t j = 0; j < f.nstn; ++j)
        sum += f.w[static_cast<std::ptrdiff_t>(r.row) * f.nstn + j];
    }
  }
  return sum == 1.5 ? 1 : 0;
}
