// A small writer of SVG documents: elements with attributes, escaped text,
// and numbers with a fixed number of decimals. The document is built in a
// string and handed over whole.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace report {

// A number as an attribute's value, written as fmt writes it.
struct number {
  double v;
  int decimals = 2;
};

// One attribute: its name and its value, as text or as a number, which goes
// into the document as fmt writes it, with nothing to escape.
struct attr {
  attr(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  attr(std::string_view n, const char* v) : name(n), value(v) {}
  attr(std::string_view n, number v) : name(n), num(v), is_number(true) {}
  std::string_view name;
  std::string value;
  number num{0.0};
  bool is_number = false;
};

// A number as text with at most `decimals` decimals and no trailing zeros.
std::string fmt(double v, int decimals = 2);
// The same, appended to out.
void fmt_into(std::string& out, double v, int decimals = 2);

// A number as text with `digits` significant digits, in exponent form when
// it is very large or small.
std::string fmt_g(double v, int digits = 4);

// A colour as #rrggbb.
struct rgb {
  unsigned char r, g, b;
};
std::string hex(rgb c);

class svg {
 public:
  // A document of the given size in pixels, its user units the same pixels.
  svg(int width, int height);
  // A document of that viewBox and no fixed size: it fills the width of the
  // window or box it is shown in, at its own proportions.
  struct fluid_t {};
  static constexpr fluid_t fluid{};
  svg(int width, int height, fluid_t);

  // An element without content: <name a="..."/>.
  void add(std::string_view name, std::initializer_list<attr> attrs);
  // An element with text content, escaped.
  void text(std::initializer_list<attr> attrs, std::string_view content);
  // An element that holds others: open ... close.
  void open(std::string_view name, std::initializer_list<attr> attrs);
  void close(std::string_view name);

  // The finished document; the writer is done afterwards.
  std::string finish();

 private:
  void start(std::string_view name, std::initializer_list<attr> attrs);
  std::string doc_;
  int depth_ = 1;
};

// Text with &, <, > and " replaced by their entities, control characters by
// blanks, and bytes that are not well-formed UTF-8 by U+FFFD, so that the
// document stays well-formed XML whatever a file name holds.
std::string escape(std::string_view s);
// The same, appended to out.
void escape_into(std::string& out, std::string_view s);

}  // namespace report
