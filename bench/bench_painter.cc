// Paints the benchmark's scene and time code on any X display (one that Quavel
// does not own, such as the display a VNC server shares), until SIGTERM or SIGINT.
//
//   bench_painter --display :N --width W --height H [--hz 60.13] [--scene flat|detailed|jumping]
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <unistd.h>

#include "transport_e2e_painter.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string display;
  int width = 0, height = 0;
  double hz = 60.13;
  std::string scene = "detailed";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--display") display = v;
    else if (k == "--width") width = std::stoi(v);
    else if (k == "--height") height = std::stoi(v);
    else if (k == "--hz") hz = std::stod(v);
    else if (k == "--scene") scene = v;
  }
  const auto chosen = quavel::DisplayPainter::sceneNamed(scene);
  if (display.empty() || width <= 0 || height <= 0 || hz <= 0 || !chosen) {
    std::fprintf(stderr, "usage: bench_painter --display :N --width W --height H [--hz HZ] [--scene flat|detailed|jumping]\n");
    return 2;
  }
  std::signal(SIGTERM, requestStop);
  std::signal(SIGINT, requestStop);
  try {
    quavel::DisplayPainter painter(display, width, height, hz, true, *chosen);
    std::printf("{\"event\":\"painting\"}\n");
    std::fflush(stdout);
    while (!stopRequested) usleep(100000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_painter: %s\n", e.what());
    return 1;
  }
  return 0;
}
