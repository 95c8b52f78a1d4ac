#include "report/png.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace report {
namespace {

// The CRC of each byte value, eight steps of the polynomial at once.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t v = 0; v < 256; ++v) {
    std::uint32_t c = v;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320U & (0U - (c & 1U)));
    t[v] = c;
  }
  return t;
}();

// The CRC register run on over s.
std::uint32_t crc32_on(std::uint32_t c, std::string_view s) {
  for (unsigned char b : s) c = (c >> 8) ^ crc_table[(c ^ b) & 0xffU];
  return c;
}

// The Adler-32 of s. The sums are reduced once a run of bytes, the longest
// run (5552) after which b still fits in 32 bits, rather than at every byte:
// the same remainders.
std::uint32_t adler32(std::string_view s) {
  constexpr std::uint32_t base = 65521U;
  constexpr std::size_t run = 5552;
  std::uint32_t a = 1, b = 0;
  for (std::size_t at = 0; at < s.size(); at += run) {
    const std::size_t end = std::min(s.size(), at + run);
    for (std::size_t k = at; k < end; ++k) {
      a += static_cast<unsigned char>(s[k]);
      b += a;
    }
    a %= base;
    b %= base;
  }
  return (b << 16) | a;
}

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xffU);
}

// The CRC covers the type and the data.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  out += type;
  out += data;
  put32(out, crc32_on(crc32_on(0xffffffffU, type), data) ^ 0xffffffffU);
}

}  // namespace

std::string png_rgba(int w, int h, const unsigned char* rgba) {
  // The scanlines, each after its filter byte 0 (none).
  const std::size_t stride = 4 * static_cast<std::size_t>(w);
  std::string raw;
  raw.reserve((stride + 1) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(rgba) + stride * static_cast<std::size_t>(y), stride);
  }
  // A zlib stream of stored blocks of at most 65535 bytes, then the Adler-32 of the data.
  std::string z = "\x78\x01";
  std::size_t at = 0;
  do {
    const std::size_t len = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + len == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(len & 0xff);
    z += static_cast<char>(len >> 8);
    z += static_cast<char>(~len & 0xff);
    z += static_cast<char>((~len >> 8) & 0xff);
    z.append(raw, at, len);
    at += len;
  } while (at < raw.size());
  put32(z, adler32(raw));

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(w));
  put32(ihdr, static_cast<std::uint32_t>(h));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

std::string base64(std::string_view s) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((s.size() + 2) / 3 * 4, '=');
  const auto byte = [&](std::size_t k) {
    return k < s.size() ? static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])) : 0U;
  };
  std::size_t o = 0;
  for (std::size_t i = 0; i < s.size(); i += 3, o += 4) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out[o] = digits[(v >> 18) & 63];
    out[o + 1] = digits[(v >> 12) & 63];
    if (i + 1 < s.size()) out[o + 2] = digits[(v >> 6) & 63];
    if (i + 2 < s.size()) out[o + 3] = digits[v & 63];
  }
  return out;
}

}  // namespace report
