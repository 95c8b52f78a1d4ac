// Field layouts: parsed from their layout text, walked by the edited writer
// and the edited reader alike.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace textio::detail {

struct field {
  enum class kind { text, integer, fixed, general, blanks, literal };
  kind k;
  int w = 0;                  // width; 0 for a text field of natural width
  int d = 0;                  // decimals
  std::string_view lit = {};  // literal text
};

// A layout text parsed into nodes; groups are bracketed by open/close nodes.
struct layout {
  struct node {
    enum class kind { item, open, close } k;
    int count = 1;   // repeat count of the item or group
    int match = -1;  // index of the matching close/open node
    field f{field::kind::blanks};
  };
  std::vector<node> nodes;  // nodes[0] and nodes.back() are the outer parentheses
  int restart = 0;          // node where the walk restarts when values remain
  bool valid = false;
};

// Parses a layout text; an invalid text gives valid == false.
layout parse_layout(std::string_view text);

// The parsed form of a layout text, kept after its first use: the program's
// layouts are a handful of constants used once per record.
const layout& cached_layout(std::string_view text);

// One step of a walk.
struct step {
  enum class kind { data, literal, blanks, new_record, done } k;
  field f;
};

// Walks a layout. next(values_left) returns data fields in order, the literal
// texts and blank columns between them, new_record when the layout ends while
// values remain (the walk then restarts at the last outermost repeat group),
// and done at a data field when no value is left or at the end of the layout.
class walker {
 public:
  explicit walker(const layout& l);
  step next(bool values_left);

 private:
  struct frame {
    int open;  // index of the group's open node
    int left;  // copies still to walk after the current one
  };
  const layout& l_;
  std::array<frame, 32> stack_{};
  int depth_ = 0;
  int at_ = 1;      // next node to look at
  int item_ = -1;   // item node with copies still to give, or -1
  int copies_ = 0;  // copies of that item still to give
  bool data_in_pass_ = false;
};

}  // namespace textio::detail
