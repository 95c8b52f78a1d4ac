#include "tool/tolvane.hpp"

int main(int argc, char** argv) {
  tool::run(argc, argv);
}
