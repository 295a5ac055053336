#include "transport_e2e_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <stdexcept>

#include "media/xvfb_display_provider.h"

namespace quavel {

struct DisplayPainter::State {
  Display* display = nullptr;
  Window root = 0;
  GC gc = nullptr;
  int width = 0;
  int height = 0;
  double hz = 60;
  bool timeCode = false;
};

DisplayPainter::DisplayPainter(std::uint32_t displayID, int width, int height, double hz, bool timeCode)
    : state_(std::make_unique<State>()) {
  state_->display = openQuavelDisplay(displayID);
  if (!state_->display) throw std::runtime_error("cannot open the display to paint");
  state_->root = DefaultRootWindow(state_->display);
  state_->gc = XCreateGC(state_->display, state_->root, 0, nullptr);
  state_->width = width;
  state_->height = height;
  state_->hz = hz;
  state_->timeCode = timeCode;
  thread_ = std::thread([this] { run(); });
}

DisplayPainter::~DisplayPainter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (state_->gc) XFreeGC(state_->display, state_->gc);
  closeQuavelDisplay(state_->display);
}

void DisplayPainter::run() {
  auto* d = state_->display;
  const auto w = state_->width, h = state_->height;
  const unsigned long black = BlackPixel(d, DefaultScreen(d)), white = WhitePixel(d, DefaultScreen(d));
  const auto period = std::chrono::duration<double>(1.0 / state_->hz);
  auto next = std::chrono::steady_clock::now();
  int frame = 0;
  while (!stop_) {
    // Background, then a striped box that moves a few pixels each frame.
    XSetForeground(d, state_->gc, 0x203040);
    XFillRectangle(d, state_->root, state_->gc, 0, 0, w, h);
    const int box = std::max(64, h / 4);
    const int x = (frame * 7) % std::max(1, w - box);
    const int y = h / 2 - box / 2;
    for (int stripe = 0; stripe < box; stripe += 16) {
      XSetForeground(d, state_->gc, (stripe / 16) % 2 ? 0xf0c020 : 0x20a0f0);
      XFillRectangle(d, state_->root, state_->gc, x + stripe, y, 16, box);
    }
    if (state_->timeCode) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      const std::uint32_t value = static_cast<std::uint32_t>(ms) & 0xffffff;
      const std::uint32_t sum = ((value & 0xff) + ((value >> 8) & 0xff) + ((value >> 16) & 0xff)) & 0xff;
      const std::uint32_t code = value | (sum << 24);
      for (int bit = 0; bit < timeCodeBits; ++bit) {
        XSetForeground(d, state_->gc, (code >> bit) & 1 ? white : black);
        XFillRectangle(d, state_->root, state_->gc, bit * blockSize, 0, blockSize, blockSize);
      }
    }
    XFlush(d);
    ++frame;
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    std::this_thread::sleep_until(next);
  }
  XSync(d, False);
}

}  // namespace quavel
