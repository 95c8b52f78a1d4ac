// tolvane on a chosen kernel path and thread count, for the comparisons of
// the test suite and the benchmarks:
//
//   tolvane-with <path> <threads> <grid file> <rsp file> <kriged rsp file>
//
// <path> is reference, portable, avx2 or avx512; <threads> 0 means all the
// CPUs the process may run on. The run itself is tolvane's, byte for byte.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: tolvane-with <path> <threads> <tolvane arguments>\n", stderr);
    return 64;
  }
  bool known = false;
  for (krige::path p :
       {krige::path::reference, krige::path::portable, krige::path::avx2, krige::path::avx512}) {
    if (std::string_view(argv[1]) != krige::path_name(p)) continue;
    known = true;
    if (!krige::use_path(p)) {
      std::fprintf(stderr, "tolvane-with: this CPU or build has no %s path\n", argv[1]);
      return 65;
    }
  }
  if (!known) {
    std::fprintf(stderr, "tolvane-with: unknown path %s\n", argv[1]);
    return 64;
  }
  krige::use_threads(std::atoi(argv[2]));
  // The program's own name stays first; the run counts the rest.
  argv[2] = argv[0];
  run::guarded("tolvane", run::tolvane, argc - 2, argv + 2);
}
