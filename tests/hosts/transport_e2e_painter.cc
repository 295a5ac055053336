/*
 * Paints a moving scene on the root window of an X display, from a thread of its own, until the
 * object is destroyed. Both constructors open a connection, store the settings and call begin(),
 * which prepares the drawing resources and starts the thread last. From then on the connection
 * belongs to run(), until the destructor has joined the thread and can free everything. Each pass
 * redraws the background, the moving part and, if wanted, a machine-readable time code, then
 * sleeps until the next frame is due.
 */
#include "transport_e2e_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "media/xvfb_display_provider.h"

namespace quavel {

// Written before the thread starts and only read while it runs, so no lock is needed.
struct DisplayPainter::State {
  Display* display = nullptr;
  bool ours = false;  // opened with our display's cookie, closed the same way
  Window root = 0;
  GC gc = nullptr;
  int width = 0;
  int height = 0;
  double hz = 60;
  bool timeCode = false;
  Scene scene = Scene::flat;
  // Stays 0 for the flat scene, which the destructor checks before freeing it.
  Pixmap texture = 0;
  int textureWidth = 0;
  int textureHeight = 0;
};

namespace {

// Scrambles an integer with no state of its own, so grain, words and jumps come out the same in
// every run.
std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

// A picture with detail at every scale (soft colour fields, rings, fine grain), with
// lines of text over it; it is twice the box's height so it can scroll and wrap.
Pixmap makeTexture(Display* d, Window root, GC gc, int w, int h) {
  const int screen = DefaultScreen(d);
  const int depth = DefaultDepth(d, screen);
  std::vector<std::uint32_t> pixels(std::size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double fx = x / double(w), fy = y / double(h);
      const double ring = std::sin(std::hypot(x - w * 0.3, y - h * 0.25) * 0.09);
      const double wave = std::sin(fx * 23.0 + std::sin(fy * 17.0) * 2.0);
      // Keeps six bits, 0 to 63; the 32 taken off below centres the grain around zero.
      const std::uint32_t grain = mix(std::uint32_t(y) * 7919u + std::uint32_t(x)) & 0x3f;
      auto channel = [&](double base) {
        // The sum can leave the range of a byte: a base of 210 with 45, 35 and 31 on top is 321,
        // and is cut to 255.
        return std::uint32_t(std::clamp(base + ring * 45 + wave * 35 + grain - 32, 0.0, 255.0));
      };
      const std::uint32_t r = channel(120 + 90 * std::sin(fy * 9.0));
      const std::uint32_t g = channel(110 + 80 * std::cos(fx * 7.0 + fy * 3.0));
      const std::uint32_t b = channel(130 + 70 * std::sin((fx + fy) * 11.0));
      pixels[std::size_t(y) * w + x] = (r << 16) | (g << 8) | b;
    }
  }
  Pixmap pixmap = XCreatePixmap(d, root, unsigned(w), unsigned(h), unsigned(depth));
  // The image only points at the vector's memory. Rows are w * 4 bytes, one 32-bit word per pixel.
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), unsigned(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), unsigned(w), unsigned(h), 32, w * 4);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, unsigned(w), unsigned(h));
  // XDestroyImage would otherwise free this memory too.
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);

  XFontStruct* font = XLoadQueryFont(d, "10x20");
  // With neither font loaded, the text is drawn in the context's default font and the lines are 16
  // px apart.
  if (!font) font = XLoadQueryFont(d, "fixed");
  if (font) XSetFont(d, gc, font->fid);
  const int lineHeight = font ? font->ascent + font->descent + 4 : 16;
  static const char* words[] = {"route", "exit 24", "Main St", "0.4 km", "traffic", "arrive 14:32",
                                "north", "fuel", "next left", "parking", "speed 50", "battery 82%"};
  for (int line = 0, y = lineHeight; y < h; ++line, y += lineHeight) {
    char text[160];
    int at = 0;
    // Eight words of at most 12 characters and two spaces make 112 at most, so the text always
    // fits and at is its true length.
    for (int k = 0; k < 8 && at < 120; ++k)
      at += std::snprintf(text + at, sizeof text - at, "%s  ", words[mix(line * 31u + k) % 12]);
    XSetForeground(d, gc, line % 3 == 0 ? 0xffffff : line % 3 == 1 ? 0x101010 : 0xffe040);
    XDrawString(d, pixmap, gc, 8 + (line * 13) % 40, y, text, at);
  }
  if (font) XFreeFont(d, font);
  return pixmap;
}

}  // namespace

std::optional<DisplayPainter::Scene> DisplayPainter::sceneNamed(const std::string& name) {
  if (name == "flat") return Scene::flat;
  if (name == "detailed") return Scene::detailed;
  if (name == "jumping") return Scene::jumping;
  return std::nullopt;
}

// If this throws, the destructor doesn't run; the thread hasn't been started yet, so there is none
// to join.
DisplayPainter::DisplayPainter(std::uint32_t displayID, int width, int height, double hz, bool timeCode, Scene scene)
    : state_(std::make_unique<State>()) {
  state_->display = openQuavelDisplay(displayID);
  if (!state_->display) throw std::runtime_error("cannot open the display to paint");
  state_->ours = true;
  state_->width = width, state_->height = height, state_->hz = hz, state_->timeCode = timeCode, state_->scene = scene;
  begin();
}

DisplayPainter::DisplayPainter(const std::string& displayName, int width, int height, double hz, bool timeCode,
                               Scene scene)
    : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(displayName.c_str());
  if (!state_->display) throw std::runtime_error("cannot open the display to paint");
  state_->width = width, state_->height = height, state_->hz = hz, state_->timeCode = timeCode, state_->scene = scene;
  begin();
}

void DisplayPainter::begin() {
  auto* d = state_->display;
  state_->root = DefaultRootWindow(d);
  state_->gc = XCreateGC(d, state_->root, 0, nullptr);
  if (state_->scene != Scene::flat) {
    // A display of 1280 by 720 gets a picture of 640 by 720, shown through a box of 640 by 360.
    state_->textureWidth = std::max(64, state_->width / 2);
    state_->textureHeight = 2 * std::max(64, state_->height / 2);
    state_->texture = makeTexture(d, state_->root, state_->gc, state_->textureWidth, state_->textureHeight);
    // Waits until the server has taken in the whole picture, so the first frames aren't held up by
    // it.
    XSync(d, False);
  }
  thread_ = std::thread([this] { run(); });
}

// The join must come first, because the thread uses the context and the picture until it ends. It
// can take about one frame period.
DisplayPainter::~DisplayPainter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (state_->texture) XFreePixmap(state_->display, state_->texture);
  if (state_->gc) XFreeGC(state_->display, state_->gc);
  if (state_->ours) closeQuavelDisplay(state_->display);
  else XCloseDisplay(state_->display);
}

void DisplayPainter::run() {
  pthread_setname_np(pthread_self(), "painter");
  auto* d = state_->display;
  auto* gc = state_->gc;
  const auto w = state_->width, h = state_->height;
  const unsigned long black = BlackPixel(d, DefaultScreen(d)), white = WhitePixel(d, DefaultScreen(d));
  const auto period = std::chrono::duration<double>(1.0 / state_->hz);
  auto next = std::chrono::steady_clock::now();
  int frame = 0;
  while (!stop_) {
    XSetForeground(d, gc, 0x203040);
    XFillRectangle(d, state_->root, gc, 0, 0, w, h);
    if (state_->scene == Scene::flat) {
      // A striped box that moves a few pixels each frame.
      const int box = std::max(64, h / 4);
      // At 1280 by 720 the box is 180 px, so it moves 7 px a frame over 1100 px and then starts
      // again at the left.
      const int x = (frame * 7) % std::max(1, w - box);
      const int y = h / 2 - box / 2;
      for (int stripe = 0; stripe < box; stripe += 16) {
        XSetForeground(d, gc, (stripe / 16) % 2 ? 0xf0c020 : 0x20a0f0);
        XFillRectangle(d, state_->root, gc, x + stripe, y, 16, box);
      }
    } else {
      // The picture's window scrolls up 3 px a frame inside a box that slides across
      // and bobs; the top rows stay clear of the time code.
      const int bw = state_->textureWidth, bh = state_->textureHeight / 2;
      const int span = std::max(1, w - bw);
      // Counts over twice the span and mirrors the second half, so the box goes back and forth.
      // With a span of 640, frame 100 gives x = 500, and frame 200 gives 1000, mirrored to 280.
      const int sweep = (frame * 5) % (2 * span);
      const int x = sweep < span ? sweep : 2 * span - sweep;
      const int top = blockSize + 8;
      const int room = std::max(1, h - bh - top);
      const int y = top + int((0.5 + 0.5 * std::sin(frame * 0.02)) * room);
      // The jumping scene takes a scrambled offset each frame, so its picture doesn't follow from
      // the last one by a steady shift.
      const int scroll = state_->scene == Scene::jumping ? int(mix(std::uint32_t(frame)) % std::uint32_t(state_->textureHeight))
                                                         : (frame * 3) % state_->textureHeight;
      // Rows left before the picture's end; the second copy fills the rest from its top. With a
      // box of 360, a picture of 720 and a scroll of 600, the first copy takes 120 rows and the
      // second 240.
      const int first = std::min(bh, state_->textureHeight - scroll);
      XCopyArea(d, state_->texture, state_->root, gc, 0, scroll, unsigned(bw), unsigned(first), x, y);
      if (first < bh) XCopyArea(d, state_->texture, state_->root, gc, 0, 0, unsigned(bw), unsigned(bh - first), x, y + first);
    }
    if (state_->timeCode) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      // The low 24 bits of the wall clock in milliseconds, which wrap after about 4.66 hours.
      const std::uint32_t value = static_cast<std::uint32_t>(ms) & 0xffffff;
      // The byte sum lets a reader notice a misread block. For 0x0102ff it is 0x102, cut to 0x02,
      // and the code is 0x020102ff.
      const std::uint32_t sum = ((value & 0xff) + ((value >> 8) & 0xff) + ((value >> 16) & 0xff)) & 0xff;
      const std::uint32_t code = value | (sum << 24);
      // The lowest bit is at the left; white is 1 and black is 0.
      for (int bit = 0; bit < timeCodeBits; ++bit) {
        XSetForeground(d, gc, (code >> bit) & 1 ? white : black);
        XFillRectangle(d, state_->root, gc, bit * blockSize, 0, blockSize, blockSize);
      }
    }
    XFlush(d);
    ++frame;
    // Counted from the last due time and not from now, so small delays in drawing or waking don't
    // add up.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    const auto now = std::chrono::steady_clock::now();
    if (next < now - std::chrono::milliseconds(100)) next = now;  // fell far behind: no burst to catch up
    std::this_thread::sleep_until(next);
  }
  // Lets the server finish the last requests before the destructor frees what they use.
  XSync(d, False);
}

}  // namespace quavel
