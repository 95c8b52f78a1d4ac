// The run of tolvane, from the command line to the end of the run.
#pragma once

namespace tool {

// The whole run sequence; ends the process (through the run end of textio).
[[noreturn]] void run(int argc, char** argv);

}  // namespace tool
