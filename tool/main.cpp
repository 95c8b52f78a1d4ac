/*
 * Passes run::tolvane and the command line to run::guarded.
 */
#include "tolvane/run/run.hpp"

int main(int argc, char** argv) {
  // If this returns, main yields exit status 0.
  run::guarded("tolvane", run::tolvane, argc, argv);
}
