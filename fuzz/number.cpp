// Fuzz target: numbers. With a first byte below 128 the rest is one token
// read as a free-format double: it must be accepted exactly when an
// independent check of the number grammar accepts it, with the value that
// the C library's correctly rounded conversion gives. Otherwise the next 8
// bytes are a double that is written as a free-format line and read back:
// the same bits must come back (any not-a-number for a not-a-number).
#include <bit>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/memfs.hpp"
#include "tolvane/textio/textio.hpp"

namespace {

constexpr textio::site at{"fuzz", 3};
constexpr int ch = 22;

// The free-format double, checked by position: a sign, a mantissa with at
// least one digit and at most one point, an exponent given by a letter or by
// its sign alone; or one of the words, nan with an optional parenthesised text.
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_number(const std::string& t) {
  std::size_t k = 0, n = t.size();
  if (k < n && (t[k] == '+' || t[k] == '-')) ++k;
  std::size_t digits = 0;
  while (k < n && digit(t[k])) ++k, ++digits;
  if (k < n && t[k] == '.') ++k;
  while (k < n && digit(t[k])) ++k, ++digits;
  if (digits == 0) return false;
  if (k == n) return true;
  const char e = static_cast<char>(t[k] | 0x20);
  if (e == 'e' || e == 'd' || e == 'q') {
    ++k;
    if (k < n && (t[k] == '+' || t[k] == '-')) ++k;
  } else if (t[k] == '+' || t[k] == '-') {
    ++k;
  } else {
    return false;
  }
  if (k == n) return false;
  while (k < n && digit(t[k])) ++k;
  return k == n;
}
bool is_word(const std::string& t) {
  std::string w;
  std::size_t k = t.empty() || (t[0] != '+' && t[0] != '-') ? 0 : 1;
  for (; k < t.size() && std::isalpha(static_cast<unsigned char>(t[k])); ++k)
    w += static_cast<char>(std::tolower(static_cast<unsigned char>(t[k])));
  if (w == "inf" || w == "infinity") return k == t.size();
  if (w != "nan") return false;
  if (k == t.size()) return true;
  return t[k] == '(' && t.find(')') == t.size() - 1;
}

bool ends_value(char b) {
  return b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == ',' || b == ';' || b == '/';
}

// The number in the form strtod reads: the exponent letter e, also where
// only a sign gave the exponent.
std::string canonical(const std::string& t) {
  std::string c;
  for (std::size_t k = 0; k < t.size(); ++k) {
    char b = t[k];
    if (b == 'd' || b == 'D' || b == 'q' || b == 'Q') b = 'e';
    if ((b == '+' || b == '-') && k > 0 &&
        (std::isdigit(static_cast<unsigned char>(t[k - 1])) || t[k - 1] == '.'))
      c += 'e';
    c += b;
  }
  return c;
}

int read_double(double& d) {
  d = -777.25;
  if (textio::open(ch, "in", "OLD", at) != 0) std::abort();
  int st = textio::read_list(ch, {textio::ref(d)}, at, textio::capture);
  textio::close(ch, at);
  return st;
}

void check_token(const std::string& token) {
  memfs::reset(4096, {{"in", token + "\n"}});
  double d;
  int st = read_double(d);
  const bool number = is_number(token);
  const bool word = is_word(token);
  if ((st == 0) != (number || word)) std::abort();
  if (st != 0) {
    if (st != textio::bad_value || d != -777.25) std::abort();
    return;
  }
  const bool neg = token[0] == '-';
  if (word) {
    const char w = static_cast<char>(token[neg || token[0] == '+' ? 1 : 0] | 0x20);
    if (w == 'n' ? !std::isnan(d) : !std::isinf(d)) std::abort();
    if (std::signbit(d) != neg) std::abort();
    return;
  }
  const double want = std::strtod(canonical(token).c_str(), nullptr);
  if (std::bit_cast<std::uint64_t>(d) != std::bit_cast<std::uint64_t>(want)) std::abort();
}

void check_round_trip(double v) {
  memfs::reset(4096);
  if (textio::open(ch, "in", "UNKNOWN", at) != 0) std::abort();
  textio::write_list(ch, {textio::num(v)}, at);
  textio::close(ch, at);
  double d;
  if (read_double(d) != 0) std::abort();
  if (std::isnan(v) ? !std::isnan(d)
                    : std::bit_cast<std::uint64_t>(d) != std::bit_cast<std::uint64_t>(v))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  try {
    if (data[0] < 128) {
      std::string token(reinterpret_cast<const char*>(data) + 1, size - 1);
      // One value: up to the first character that ends it; a repeat count
      // (digits and '*') is the reader's business, not a number.
      for (std::size_t k = 0; k < token.size(); ++k)
        if (ends_value(token[k])) token.resize(k);
      if (token.empty() || token.size() > 2000 || token.find('*') != std::string::npos) return 0;
      check_token(token);
    } else if (size >= 9) {
      double v;
      std::memcpy(&v, data + 1, sizeof v);
      check_round_trip(v);
    }
  } catch (const memfs::run_ended&) {
    std::abort();  // no statement here may end the run
  }
  return 0;
}
