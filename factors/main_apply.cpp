/*
 * Hands the command line to run_apply, which ends the process itself.
 */
#include "factors/factors.hpp"
#include "tolvane/run/run.hpp"

int main(int argc, char** argv) {
  run::guarded("tolvane-apply", factors::run_apply, argc, argv);
}
