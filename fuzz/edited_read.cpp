// Fuzz target: edited reads with the layouts of the program, from an
// in-memory file (the whole-line text field, the rows of the kriged response
// file and of the zone flag files) and over string records (the conversions
// of the token readers). The first byte chooses the layout; the rest is the
// file or the record. A file's outcome must not depend on the refill size.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/memfs.hpp"
#include "tolvane/textio/textio.hpp"

namespace {

constexpr textio::site at{"fuzz", 2};
constexpr int ch = 21;

struct variables {
  std::array<char, 256> line;
  std::array<char, 8> label;
  std::array<std::int32_t, 5> i;
  std::array<double, 3> d;
  variables() {
    line.fill('~');
    label.fill('~');
    i.fill(-777);
    d.fill(-777.25);
  }
  std::string bytes() const {
    return std::string(line.data(), line.size()) + std::string(label.data(), label.size()) +
           std::string(reinterpret_cast<const char*>(i.data()), sizeof i) +
           std::string(reinterpret_cast<const char*>(d.data()), sizeof d);
  }
};

// Reads statements of one layout until one fails.
int read_one(int layout, variables& v, bool from_file, std::string_view rec) {
  switch (layout) {
    case 0:
      return from_file
                 ? textio::read_edited(ch, "(a)", {textio::ref(v.line)}, at, textio::capture)
                 : textio::read_edited(rec, "(a)", {textio::ref(v.line)}, at, textio::capture);
    case 1: {
      constexpr std::string_view row = "(i8,1h,,2(f12.0,1h,),f16.8,1h,,a8,2(1h,,i8))";
      textio::item_list items = {textio::ref(v.i[0]), textio::ref(v.d[0]),  textio::ref(v.d[1]),
                                 textio::ref(v.d[2]), textio::ref(v.label), textio::ref(v.i[1]),
                                 textio::ref(v.i[2])};
      return from_file ? textio::read_edited(ch, row, items, at, textio::capture)
                       : textio::read_edited(rec, row, items, at, textio::capture);
    }
    case 2:
      return from_file ? textio::read_edited(ch, "(999I2)", std::span<std::int32_t>(v.i), at,
                                             textio::capture)
                       : textio::read_edited(rec, "(999I2)", std::span<std::int32_t>(v.i), at,
                                             textio::capture);
    case 3:
      return from_file ? textio::read_edited(ch, "(999I1) ", std::span<std::int32_t>(v.i).first(3),
                                             at, textio::capture)
                       : textio::read_edited(rec, "(999I1) ", std::span<std::int32_t>(v.i).first(3),
                                             at, textio::capture);
    case 4:
      return textio::read_edited(rec, "(G32.0)", {textio::ref(v.d[0])}, at, textio::capture);
    default:
      return textio::read_edited(rec, "(I32)", {textio::ref(v.i[0])}, at, textio::capture);
  }
}

std::string outcome(std::size_t refill, int layout, const std::string& text) {
  memfs::reset(refill, {{"in", text}});
  variables v;
  std::string out;
  try {
    if (layout >= 4) {
      int st = read_one(layout, v, false, text);
      return std::to_string(st) + v.bytes();
    }
    if (textio::open(ch, "in", "OLD", at) != 0) std::abort();
    for (int statement = 0; statement < 64; ++statement) {
      int st = read_one(layout, v, true, {});
      textio::read_trace t = textio::last_read(ch);
      out += std::to_string(st) + ":" + std::to_string(t.first_line) + "," +
             std::to_string(t.last_line) + "," + std::to_string(t.text_in_rest) + ";" + v.bytes();
      if (st != 0) break;
    }
    textio::close(ch, at);
    // The same bytes as one string record.
    variables w;
    out += "rec " + std::to_string(read_one(layout, w, false, text)) + w.bytes();
  } catch (const memfs::run_ended& e) {
    out += "run ended " + std::to_string(static_cast<int>(e.status));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int layout = data[0] % 6;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string first = outcome(memfs::refills[0], layout, text);
  if (layout < 4)
    for (std::size_t refill : memfs::refills)
      if (outcome(refill, layout, text) != first) std::abort();
  return 0;
}
