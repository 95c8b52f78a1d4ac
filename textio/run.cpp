#include "textio/internal/run.hpp"

#include <unistd.h>

#include <cfenv>
#include <cstdlib>
#include <string>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace textio {
namespace detail {

std::string fp_note() {
  bool denormal = false;
#if defined(__x86_64__) || defined(__i386__)
  denormal = (_mm_getcsr() & 0x0002) != 0;  // DE: an operand was denormal
#endif
  std::string flags;
  if (std::fetestexcept(FE_INVALID)) flags += " IEEE_INVALID_FLAG";
  if (std::fetestexcept(FE_DIVBYZERO)) flags += " IEEE_DIVIDE_BY_ZERO";
  if (std::fetestexcept(FE_OVERFLOW)) flags += " IEEE_OVERFLOW_FLAG";
  if (std::fetestexcept(FE_UNDERFLOW)) flags += " IEEE_UNDERFLOW_FLAG";
  if (denormal) flags += " IEEE_DENORMAL";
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
