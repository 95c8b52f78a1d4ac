/*
 * Hands the command line to run_factors, which ends the process itself.
 */
#include "factors/factors.hpp"
#include "tolvane/run/run.hpp"

int main(int argc, char** argv) {
  run::guarded("tolvane-factors", factors::run_factors, argc, argv);
}
