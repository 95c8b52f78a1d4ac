// The run sequences of tolvane-factors and tolvane-apply, as a library so that
// test harnesses can drive them.
#pragma once

namespace factors {

// tolvane-factors <grid file> <rsp file> <factor file>; ends the process.
[[noreturn]] void run_factors(int argc, char** argv);

// tolvane-apply <factor file> <grid file> <kriged rsp file>, or
// tolvane-apply --sets <factor file> <response table> <output folder>; ends the process.
[[noreturn]] void run_apply(int argc, char** argv);

}  // namespace factors
