/*
 * Runs report::run on the command line through run::guarded; exits 0 if that returns.
 */
#include "report/tolvane_report.hpp"
#include "tolvane/run/run.hpp"

int main(int argc, char** argv) {
  run::guarded("tolvane-report", report::run, argc, argv);
}
