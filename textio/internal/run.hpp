// The last steps of every run, shared by the normal end, the error stops and
// the runtime I/O error report.
#pragma once

#include <string>
#include <string_view>

#include "tolvane/textio/textio.hpp"

namespace textio::detail {

// Closes every open channel, ignoring failures, so records written reach their files.
void close_all();

// Closes every channel and ends the process: the one exit of the program.
[[noreturn]] void leave(exit_status s);

// A harness that runs the program's code in its own process (a fuzz target)
// sets a hook that leave calls, after closing every channel, in place of
// ending the process. The hook must not return: it throws or jumps back to
// the harness. nullptr, the default, ends the process.
using exit_hook = void (*)(exit_status s);
void set_exit_hook(exit_hook hook);

// The floating-point note for the sticky flags now set, or an empty text.
std::string fp_note();

// Writes the run's last words, the runtime I/O error report or the
// floating-point note, to standard error. They bypass the seam: its faults are
// for the channels, and a test that injects them still sees how the run
// ended. Nothing is left to tell of a failure, so the rest is dropped at the
// first one; a short write is continued.
void to_stderr(std::string_view msg);

}  // namespace textio::detail
