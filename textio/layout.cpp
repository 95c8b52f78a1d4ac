/*
 * Turns a layout text into a flat node list and hands it out one field at a time. Parsing recurses
 * through the groups; the walk follows indices into the list instead and keeps its place in a
 * small stack of open groups. A caller gets the cached layout, checks that it is valid, then calls
 * a walker's next until it reports done.
 */
#include "textio/internal/layout.hpp"

#include <cctype>
#include <deque>
#include <string>

namespace textio::detail {
namespace {

class parser {
 public:
  explicit parser(std::string_view t) : t_(t) {}

  layout run() {
    layout l;
    skip();
    if (!eat('(')) return l;
    l.nodes.push_back({layout::node::kind::open});
    if (!list(l, 1)) return l;
    if (!eat(')')) return l;
    int outer_close = static_cast<int>(l.nodes.size());
    l.nodes.push_back({layout::node::kind::close});
    l.nodes[0].match = outer_close;
    l.nodes[outer_close].match = 0;
    skip();
    if (pos_ != t_.size()) return l;  // only blanks may follow the closing parenthesis
    // The last outermost group wins and keeps its repeat count: (i5,2(f8.2,a)) gives nodes 0 to 6
    // and restarts at node 2, the group's open node. Without a group the walk restarts at node 1.
    l.restart = 1;
    for (int k = 1, depth = 0; k < outer_close; ++k) {
      auto kind = l.nodes[k].k;
      if (kind == layout::node::kind::open && depth++ == 0) l.restart = k;
      if (kind == layout::node::kind::close) --depth;
    }
    l.valid = true;
    return l;
  }

 private:
  void skip() {
    while (pos_ < t_.size() && t_[pos_] == ' ') ++pos_;
  }
  bool eat(char c) {
    skip();
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  char peek_lower() {
    skip();
    return pos_ < t_.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(t_[pos_])))
                            : '\0';
  }
  // An unsigned number, or -1 when none stands here.
  int number() {
    skip();
    if (pos_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[pos_]))) return -1;
    long v = 0;
    while (pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_]))) {
      v = v * 10 + (t_[pos_++] - '0');
      if (v > 1000000) return -1;
    }
    return static_cast<int>(v);
  }

  bool list(layout& l, int depth) {
    // The outer list has depth 1, so at most 29 groups nest inside it, which fits the walker's 32
    // unchecked frames.
    if (depth > 30) return false;
    do {
      if (!entry(l, depth)) return false;
    } while (eat(','));
    return true;
  }

  bool entry(layout& l, int depth) {
    using nk = layout::node::kind;
    using fk = field::kind;
    int r = number();
    const int count = r < 0 ? 1 : r;  // without a number: once
    char c = peek_lower();
    if (c == '(') {
      ++pos_;
      if (r == 0) return false;
      int open = static_cast<int>(l.nodes.size());
      l.nodes.push_back({nk::open, count});
      if (!list(l, depth + 1) || !eat(')')) return false;
      int close = static_cast<int>(l.nodes.size());
      l.nodes.push_back({nk::close});
      l.nodes[open].match = close;
      l.nodes[close].match = open;
      return true;
    }
    if (c == '\0') return false;
    ++pos_;
    layout::node n{nk::item, count};
    switch (c) {
      // The number is a width here, not a repeat: 3x is one node of 3 columns.
      case 'x':
        n.count = 1;
        n.f = {fk::blanks, count};
        break;
      // The r characters right after the letter are taken as they stand, blanks, commas and
      // parentheses included: 3ha,b gives the text a,b.
      case 'h': {
        if (r <= 0 || pos_ + static_cast<std::size_t>(r) > t_.size()) return false;
        n.count = 1;
        n.f = {fk::literal, r, 0, t_.substr(pos_, static_cast<std::size_t>(r))};
        pos_ += static_cast<std::size_t>(r);
        break;
      }
      case 'a': {
        int w = number();
        n.f = {fk::text, w < 0 ? 0 : w};
        // Width 0 means natural width in the node, so a written a0 is refused while a plain a is
        // not.
        if (w == 0) return false;
        break;
      }
      case 'i': {
        int w = number();
        if (w <= 0) return false;
        n.f = {fk::integer, w};
        break;
      }
      case 'f':
      case 'g': {
        int w = number();
        if (w <= 0 || !eat('.')) return false;
        int d = number();
        if (d < 0) return false;
        n.f = {c == 'f' ? fk::fixed : fk::general, w, d};
        break;
      }
      default:
        return false;
    }
    // The walker counts copies down and stops at exactly 0, so a count starting at 0 would run
    // past it.
    if (n.count == 0) return false;
    l.nodes.push_back(n);
    return true;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

}  // namespace

// Literal fields are views into text, which must outlive the returned layout.
layout parse_layout(std::string_view text) {
  return parser(text).run();
}

const layout& cached_layout(std::string_view text) {
  struct entry {
    std::string text;
    layout parsed;
  };
  // A deque keeps every entry in place as it grows: the literal views point
  // into the entry's text, and callers hold references to its layout.
  static std::deque<entry> cache;
  for (const entry& e : cache)
    if (e.text == text) return e.parsed;
  cache.push_back({std::string(text), {}});
  // Parsed from the stored copy, and only after the push: a short string may hold its characters
  // inside itself, so moving it later would leave the views dangling.
  cache.back().parsed = parse_layout(cache.back().text);
  return cache.back().parsed;
}

// Keeps a reference, so the layout must outlive the walker; it must also be valid, since next
// reads node 1 unchecked.
walker::walker(const layout& l) : l_(l) {}

step walker::next(bool values_left) {
  using nk = layout::node::kind;
  using fk = field::kind;
  const int last = static_cast<int>(l_.nodes.size()) - 1;
  for (;;) {
    if (item_ >= 0) {
      const field& f = l_.nodes[item_].f;
      bool data = f.k != fk::blanks && f.k != fk::literal;
      // Literals and blanks before this field have already been given: (i4,1hx,i4) with one value
      // yields data, literal, done.
      if (data && !values_left) return {step::kind::done, f};
      if (--copies_ == 0) item_ = -1;
      if (!data) return {f.k == fk::blanks ? step::kind::blanks : step::kind::literal, f};
      data_in_pass_ = true;
      return {step::kind::data, f};
    }
    const layout::node& n = l_.nodes[at_];
    if (n.k == nk::item) {
      item_ = at_++;
      copies_ = n.count;
    } else if (n.k == nk::open) {
      stack_[depth_++] = {at_, n.count - 1};
      ++at_;
    } else if (at_ == last) {
      // End of the layout: a new record when values remain, unless a whole
      // pass took no value (the walk could then never end).
      if (!values_left || !data_in_pass_) return {step::kind::done, {}};
      // Each pass must take a value of its own: (i4,2(1x)) with two values gives the first,
      // restarts at the group, meets no data field and ends with one left.
      data_in_pass_ = false;
      depth_ = 0;
      at_ = l_.restart;
      return {step::kind::new_record, {}};
    } else {
      frame& f = stack_[depth_ - 1];
      if (f.left > 0) {
        --f.left;
        at_ = f.open + 1;
      } else {
        --depth_;
        ++at_;
      }
    }
  }
}

}  // namespace textio::detail
