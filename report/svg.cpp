/*
 * Builds an SVG document as one growing string and turns numbers, colours and text into the forms
 * that go into it. The constructors write the XML declaration and the root tag. add, text and open
 * then go through start for the indented tag and its attributes, where numbers pass through
 * fmt_into and text through escape_into. An open must be matched by a close of the same name
 * before finish ends the root and gives the string away.
 */
#include "report/svg.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace report {

void fmt_into(std::string& out, double v, int decimals) {
  // NaN and the infinities have no form as an SVG number, so they come out as 0.
  if (!std::isfinite(v)) {
    out += '0';
    return;
  }
  // Beyond what fixed digits can tell, the general form.
  if (std::fabs(v) >= 1e15) {
    out += fmt_g(v, 6);
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // Below 1e15 the buffer runs out only when very many decimals are asked for; the general form
  // then stands in.
  if (r.ec != std::errc{}) {
    out += fmt_g(v, 6);
    return;
  }
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  // Only digits after a point may go: 2.50 becomes 2.5 and 3.00 becomes 3, but 100 written with no
  // decimals must keep its zeros.
  if (s.find('.') != std::string_view::npos) {
    while (s.back() == '0') s.remove_suffix(1);
    if (s.back() == '.') s.remove_suffix(1);
  }
  // A small negative value rounds to this: -0.004 at two decimals gives -0.00, trimmed to -0.
  if (s == "-0") s = "0";
  out += s;
}

std::string fmt(double v, int decimals) {
  std::string s;
  fmt_into(s, v, decimals);
  return s;
}

std::string fmt_g(double v, int digits) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  if (r.ec != std::errc{}) return "?";  // more digits than any double has
  return std::string(buf, r.ptr);
}

std::string hex(rgb c) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s = "#";
  for (unsigned char v : {c.r, c.g, c.b}) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] of a character that
// XML 1.0 allows, or 0: no overlong forms, surrogates, U+FFFE, U+FFFF or
// code points beyond U+10FFFF.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  char32_t cp = 0;
  // The lead byte gives the length and the top bits of the code point. 0xc0 and 0xc1 could only
  // begin overlong forms, and 0xf5 upwards only code points past the limit.
  if (c >= 0xc2 && c <= 0xdf)
    n = 2, cp = c & 0x1fu;
  else if (c >= 0xe0 && c <= 0xef)
    n = 3, cp = c & 0x0fu;
  else if (c >= 0xf0 && c <= 0xf4)
    n = 4, cp = c & 0x07u;
  else
    return 0;
  // Must come before the loop, which reads the n - 1 bytes after the lead.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0u) != 0x80u) return 0;
    cp = (cp << 6) | (b(k) & 0x3fu);
  }
  // The smallest code point that needs n bytes, indexed by n. The bytes e0 80 af give 0x2f, below
  // 0x800, and are refused as overlong.
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe ||
      cp == 0xffff)
    return 0;
  return n;
}

// The characters that stand in XML text as they are.
constexpr std::array<bool, 256> as_is = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = !(c == '&' || c == '<' || c == '>' || c == '"' || c >= 0x80 || (c < 32 && c != '\t'));
  return t;
}();

}  // namespace

// s must not view out itself, whose text may move as it grows.
void escape_into(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The run of characters that stand as they are, at once.
    std::size_t plain = i;
    while (plain < s.size() && as_is[static_cast<unsigned char>(s[plain])]) ++plain;
    out.append(s.substr(i, plain - i));
    if (plain == s.size()) return;
    i = plain;
    const char ch = s[i];
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (static_cast<unsigned char>(ch) >= 0x80) {
          // A byte that is no part of a UTF-8 character (a file name in
          // another encoding) becomes the replacement character.
          const std::size_t n = utf8_length(s, i);
          // Just the one byte is replaced and the scan resumes at the next, so two stray bytes
          // give two replacement characters.
          if (n == 0) {
            out += "\xef\xbf\xbd";
          } else {
            out.append(s.substr(i, n));
            // The loop's own ++i steps over the last byte of the sequence.
            i += n - 1;
          }
        } else {
          // Control characters are not allowed in XML 1.0 text.
          out += (static_cast<unsigned char>(ch) < 32 && ch != '\t') ? ' ' : ch;
        }
    }
  }
}

std::string escape(std::string_view s) {
  std::string out;
  escape_into(out, s);
  return out;
}

svg::svg(int width, int height) {
  doc_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
          "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) +
          " " + std::to_string(height) + "\">\n";
}

svg::svg(int width, int height, fluid_t) {
  doc_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(width) + " " +
          std::to_string(height) + "\">\n";
}

// Leaves the tag unclosed, for the caller to end with /> or >. Names go in as given; only text
// values are escaped.
void svg::start(std::string_view name, std::initializer_list<attr> attrs) {
  doc_.append(2 * static_cast<std::size_t>(depth_), ' ');
  doc_ += '<';
  doc_ += name;
  for (const attr& a : attrs) {
    doc_ += ' ';
    doc_ += a.name;
    doc_ += "=\"";
    if (a.is_number)
      fmt_into(doc_, a.num.v, a.num.decimals);
    else
      escape_into(doc_, a.value);
    doc_ += '"';
  }
}

void svg::add(std::string_view name, std::initializer_list<attr> attrs) {
  start(name, attrs);
  doc_ += "/>\n";
}

void svg::text(std::initializer_list<attr> attrs, std::string_view content) {
  start("text", attrs);
  // No line break or indent around the content, since blanks there would belong to the text.
  doc_ += '>';
  escape_into(doc_, content);
  doc_ += "</text>\n";
}

void svg::open(std::string_view name, std::initializer_list<attr> attrs) {
  start(name, attrs);
  doc_ += ">\n";
  ++depth_;
}

void svg::close(std::string_view name) {
  // Lowered first, so that the end tag lines up with its start tag.
  --depth_;
  doc_.append(2 * static_cast<std::size_t>(depth_), ' ');
  doc_ += "</";
  doc_ += name;
  doc_ += ">\n";
}

std::string svg::finish() {
  doc_ += "</svg>\n";
  // A member is not moved on return by itself; without std::move the whole document would be
  // copied.
  return std::move(doc_);
}

}  // namespace report
