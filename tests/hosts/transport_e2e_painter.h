#pragma once
// Paints moving content on an Xvfb display for the transport's browser tests and
// the benchmarks, on a thread of its own (named "painter", so that a process can
// leave its cost out of its own CPU figures). Two scenes:
//  - flat: a striped box sliding across a plain background;
//  - detailed: a textured picture with lines of text scrolling inside a box that
//    slides across (what a map or a web page costs an encoder);
//  - jumping: the same picture at a new place every frame, so no two frames are
//    alike (the most an encoder can be asked for: a link's worst case).
// Optionally a time code on top: the wall clock in milliseconds, 24 bits plus an
// 8-bit checksum, as a row of 32x32 black or white blocks at the top left.
// Kept apart from libwebrtc: this file's implementation includes X11.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quavel {

class DisplayPainter {
 public:
  enum class Scene { flat, detailed, jumping };

  // Starts painting one of our displays at `hz` frames per second; throws
  // std::runtime_error when the display cannot be opened.
  DisplayPainter(std::uint32_t displayID, int width, int height, double hz, bool timeCode,
                 Scene scene = Scene::flat);
  // The same on any X display by name (":5"), for a display that is not ours.
  DisplayPainter(const std::string& displayName, int width, int height, double hz, bool timeCode,
                 Scene scene = Scene::flat);
  ~DisplayPainter();
  DisplayPainter(const DisplayPainter&) = delete;
  DisplayPainter& operator=(const DisplayPainter&) = delete;

  // "flat", "detailed" or "jumping"; anything else is empty.
  static std::optional<Scene> sceneNamed(const std::string& name);

  static constexpr int blockSize = 32;
  static constexpr int timeCodeBits = 32;  // 24 bits of milliseconds, 8 bits of checksum

 private:
  void begin();
  void run();
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quavel
