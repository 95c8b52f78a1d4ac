// The run of tolvane-report, from the command line to the end of the run.
#pragma once

namespace report {

// The whole run sequence; ends the process (through the run end of textio).
[[noreturn]] void run(int argc, char** argv);

}  // namespace report
