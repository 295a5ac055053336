/*
 * Hands the arguments after the program name to the app.
 */
#include <string>
#include <vector>

#include "ui/quavel_app.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  quavel::QuavelApp::main(arguments);
  return 0;
}
