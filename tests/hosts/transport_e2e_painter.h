#pragma once
// Paints moving content on one of our Xvfb displays for the transport's browser
// test and benchmark: a striped box sliding across, and optionally a time code
// (the wall clock in milliseconds, 24 bits plus an 8-bit checksum, as a row of
// 32x32 black or white blocks at the top left). Runs on a thread of its own.
// Kept apart from libwebrtc: this file's implementation includes X11.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace quavel {

class DisplayPainter {
 public:
  // Starts painting at `hz` frames per second; throws std::runtime_error when the
  // display cannot be opened.
  DisplayPainter(std::uint32_t displayID, int width, int height, double hz, bool timeCode);
  ~DisplayPainter();
  DisplayPainter(const DisplayPainter&) = delete;
  DisplayPainter& operator=(const DisplayPainter&) = delete;

  static constexpr int blockSize = 32;
  static constexpr int timeCodeBits = 32;  // 24 bits of milliseconds, 8 bits of checksum

 private:
  void run();
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quavel
