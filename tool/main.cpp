#include "tolvane/run/run.hpp"
#include "tool/tolvane.hpp"

int main(int argc, char** argv) {
  run::guarded("tolvane", tool::run, argc, argv);
}
