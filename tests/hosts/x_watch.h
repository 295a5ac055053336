#pragma once
// An X client that watches one of our displays' root window for the pointer
// motions, button presses and releases (wheel clicks are buttons 4 to 7) that
// reached it, and reads where the pointer is. X11's headers stay in x_watch.cc.

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace quavel {

struct WatchedEvent {
  std::string type;  // "motion", "press", "release"
  unsigned button = 0;
  int x = 0;
  int y = 0;
};

class DisplayWatch {
 public:
  explicit DisplayWatch(std::uint32_t displayID);
  ~DisplayWatch();
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;
  bool ok() const { return display_ != nullptr; }
  std::uint32_t displayID() const { return id_; }
  // Everything that arrived by now (after a round trip), oldest first.
  std::vector<WatchedEvent> take();
  // The pointer's position on the root window.
  bool pointer(int& x, int& y);

 private:
  std::uint32_t id_;
  _XDisplay* display_;
};

}  // namespace quavel
