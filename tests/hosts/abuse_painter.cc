// Keeps one of a running Quavel's displays moving for the bad-input browser test,
// so the browser's frame count rises steadily (an unchanged display is sent about
// once a second). Runs until its standard input closes.
//   abuse_painter DISPLAY-ID WIDTH HEIGHT [HZ]
// The display's cookie is read from the records in $XDG_RUNTIME_DIR/quavel, so run
// it with the same XDG_RUNTIME_DIR as the Quavel under test.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "transport_e2e_painter.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: abuse_painter DISPLAY-ID WIDTH HEIGHT [HZ]\n");
    return 2;
  }
  try {
    quavel::DisplayPainter painter(static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)),
                                   std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? std::atof(argv[4]) : 30.0, false);
    std::cout << "{\"event\":\"painting\"}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cout << "{\"event\":\"failed\",\"error\":\"cannot paint\"}" << std::endl;
    std::fprintf(stderr, "abuse_painter: %s\n", e.what());
    return 1;
  }
  return 0;
}
