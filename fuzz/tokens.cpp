// Fuzz target: the token readers of the utility library walking along a
// line. Each byte of the first four chooses the next reader (charin, realin
// or intin) for a walk of many calls; the rest is the line. Every call must
// leave next where a token ended or at the end of the line, report one of
// its three outcomes, and give a zero or blank result when it found none.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/memfs.hpp"
#include "tolvane/utl/utl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  memfs::reset(4096);
  const std::string line(reinterpret_cast<const char*>(data) + 4, size - 4);
  const auto len = static_cast<std::int32_t>(line.size());
  std::string cleaned = line;
  const std::int32_t kind = utl::linefix(cleaned);
  if (kind < -1 || kind > 1 || (kind == -1) != (utl::length0(cleaned) == 0)) std::abort();

  for (const std::string& text : {line, cleaned}) {
    std::int32_t pos = 1;
    for (int call = 0; call <= len + 1; ++call) {
      const std::int32_t start = pos;
      std::int32_t istat = -99;
      bool zero = true;
      switch (data[call % 4] % 3) {
        case 0: {
          std::array<char, 256> t = utl::charin(text, pos, pos, istat);
          for (char c : t) zero = zero && c == ' ';
          break;
        }
        case 1:
          zero = utl::realin(text, pos, pos, istat) == 0.0;
          break;
        default:
          zero = utl::intin(text, pos, pos, istat) == 0;
          break;
      }
      if (istat < -1 || pos < start || pos > len + 1) std::abort();
      if (istat == -1 && !zero) std::abort();
      if (istat > 0 && !zero) std::abort();
      if (istat == -1) {
        // Nothing found: the rest from start is blank, or an unclosed quote.
        std::int32_t p = start;
        if (!utl::eol(text, p) && pos != len + 1) std::abort();
        break;
      }
      if (pos == start) std::abort();  // a token was taken
    }
  }
  return 0;
}
