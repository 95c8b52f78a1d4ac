/*
 * Ends a run: the note on raised floating-point flags goes to standard error first, then the
 * channels are closed, the registered hook is called, and the process exits with the given status.
 */
#include "textio/internal/run.hpp"

#include <unistd.h>

#include <cerrno>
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

void to_stderr(std::string_view msg) {
  settle_cut();
  // A short write drops just the bytes taken and goes round again; EINTR retries, and another
  // failure gives up silently.
  while (!msg.empty()) {
    const ssize_t got = ::write(2, msg.data(), msg.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    msg.remove_prefix(static_cast<std::size_t>(got));
  }
}

[[noreturn]] void leave(exit_status s) {
  settle_cut();
  close_all();
  // A hook that does not return replaces the std::exit below.
  if (hook) hook(s);
  std::exit(static_cast<int>(s));
}

}  // namespace detail

[[noreturn]] void end_run(exit_status s) {
  detail::to_stderr(detail::fp_note());
  detail::leave(s);
}

}  // namespace textio
