// Fuzz target: free-format reads over an in-memory file. The first byte
// gives the number of items (0 to 7), the next bytes their kinds (integer,
// double, or a text of 0 to 16 characters); the rest is the file. Statements
// are read until one fails. The outcome must be the same whether the file
// arrives a byte at a time, 7 bytes at a time or 4096 at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz/memfs.hpp"
#include "tolvane/textio/textio.hpp"

namespace {

constexpr textio::site at{"fuzz", 1};
constexpr int ch = 20;

struct variables {
  std::deque<std::int32_t> ints;
  std::deque<double> reals;
  std::deque<std::string> texts;
  std::vector<textio::item> list;
};

variables make(const std::uint8_t* kinds, std::size_t n) {
  variables v;
  for (std::size_t k = 0; k < n; ++k) {
    switch (kinds[k] % 3) {
      case 0:
        v.list.push_back(textio::ref(v.ints.emplace_back(-777)));
        break;
      case 1:
        v.list.push_back(textio::ref(v.reals.emplace_back(-777.25)));
        break;
      default: {
        std::string& t = v.texts.emplace_back(kinds[k] / 3 % 17, '~');
        v.list.push_back(textio::ref(std::span<char>(t.data(), t.size())));
      }
    }
  }
  return v;
}

// Everything a sequence of statements gives: statuses, texts, traces, items.
std::string outcome(std::size_t refill, const std::string& file, const std::uint8_t* kinds,
                    std::size_t n) {
  memfs::reset(refill, {{"in", file}});
  variables v = make(kinds, n);
  std::string out;
  try {
    if (textio::open(ch, "in", "OLD", at) != 0) std::abort();
    for (int statement = 0; statement < 64; ++statement) {
      int st = textio::read_list(ch, textio::items(v.list), at, textio::capture);
      textio::read_trace t = textio::last_read(ch);
      out += std::to_string(st) + ":" + (st > 0 ? std::string(textio::condition_text(st)) : "") +
             ":" + std::to_string(t.first_line) + "," + std::to_string(t.last_line) + "," +
             std::to_string(t.consumed) + "," + std::to_string(t.any_value) + "," +
             std::to_string(t.null_items) + "," + std::to_string(t.lone_cr_in_rest) + "," +
             std::to_string(t.text_in_rest) + ";";
      for (std::int32_t i : v.ints) out += std::to_string(i) + " ";
      for (double d : v.reals) out.append(reinterpret_cast<const char*>(&d), sizeof d);
      for (const std::string& s : v.texts) out += s + "|";
      if (st != 0) break;
    }
    out += "rest " + std::to_string(textio::rest_of_file(ch));
    textio::close(ch, at);
  } catch (const memfs::run_ended& e) {
    out += "run ended " + std::to_string(static_cast<int>(e.status));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t n = data[0] % 8;
  if (size < 1 + n) return 0;
  const std::string file(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
  const std::string first = outcome(memfs::refills[0], file, data + 1, n);
  for (std::size_t refill : memfs::refills)
    if (outcome(refill, file, data + 1, n) != first) std::abort();
  return 0;
}
