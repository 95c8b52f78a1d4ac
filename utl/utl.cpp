#include "utl/utl.hpp"

#include "textio/textio.hpp"

namespace utl {
namespace {

std::string_view cut(std::string_view s) { return s.substr(0, static_cast<std::size_t>(length(s))); }

}  // namespace

std::int32_t length(std::string_view text) {
  for (std::size_t k = text.size(); k > 0; --k)
    if (text[k - 1] != ' ') return static_cast<std::int32_t>(k);
  return 1;  // a text cut to its length keeps at least one character
}

// Every error stop is a failure of the run: exit status 1, after its console line.
void error(std::string_view msg) {
  textio::write_list(textio::console, {textio::txt(cut(msg))}, {"utl", 139});
  textio::end_run(textio::exit_status::error_stop);
}

void error2(std::string_view msg, std::string_view name) {
  textio::write_list(textio::console, {textio::txt(cut(msg)), textio::txt(" "), textio::txt(cut(name))},
                     {"utl", 148});
  textio::end_run(textio::exit_status::error_stop);
}

void errorint(std::string_view msg, std::int32_t ival) {
  textio::write_list(textio::console, {textio::txt(cut(msg)), textio::txt(" "), textio::num(ival)},
                     {"utl", 157});
  textio::end_run(textio::exit_status::error_stop);
}

void errordbl(std::string_view msg, double dval) {
  textio::write_list(textio::console, {textio::txt(cut(msg)), textio::txt(" "), textio::num(dval)},
                     {"utl", 167});
  textio::end_run(textio::exit_status::error_stop);
}

}  // namespace utl
