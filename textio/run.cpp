#include "textio/internal/run.hpp"

#include <unistd.h>

#include <cfenv>
#include <cstdlib>
#include <string>

namespace textio {
namespace detail {

std::string fp_note() {
  const fp_flags f = raised_fp_flags();
  std::string flags;
  if (f & FE_INVALID) flags += " IEEE_INVALID_FLAG";
  if (f & FE_DIVBYZERO) flags += " IEEE_DIVIDE_BY_ZERO";
  if (f & FE_OVERFLOW) flags += " IEEE_OVERFLOW_FLAG";
  if (f & FE_UNDERFLOW) flags += " IEEE_UNDERFLOW_FLAG";
  if (f & fp_denormal) flags += " IEEE_DENORMAL";  // an operand was denormal
  if (flags.empty()) return flags;
  return "Note: The following floating-point exceptions are signalling:" + flags + "\n";
}

namespace {
exit_hook hook = nullptr;
}  // namespace

void set_exit_hook(exit_hook h) {
  hook = h;
}

[[noreturn]] void leave(exit_status s) {
  close_all();
  if (hook) hook(s);
  std::exit(static_cast<int>(s));
}

}  // namespace detail

[[noreturn]] void end_run(exit_status s) {
  std::string note = detail::fp_note();
  if (!note.empty()) (void)!::write(2, note.data(), note.size());
  detail::leave(s);
}

}  // namespace textio
