#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <system_error>

#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"
#include "tool/tolvane.hpp"

namespace {

// Out of memory or threads: one error line, status 1. The line is made in a
// buffer of its own, since there may be no memory for a string.
[[noreturn]] void stop(const char* what) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, "tolvane: error: %s\n", what);
  if (n > 0) (void)!::write(2, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
  textio::end_run(textio::exit_status::error_stop);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    tool::run(argc, argv);
  } catch (const krige::no_memory& e) {
    stop(e.what());
  } catch (const std::bad_alloc&) {
    stop("not enough memory");
  } catch (const std::system_error& e) {
    stop(e.what());
  }
}
