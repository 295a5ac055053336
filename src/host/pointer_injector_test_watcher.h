#pragma once
// A second X client for tests that watches a display's root window and reports
// the pointer motions and button events that reached it. Keeps X11's headers out
// of the test's own translation unit.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct _XDisplay;

namespace quavel::testing {

struct SeenEvent {
  enum class Type { motion, press, release };
  Type type;
  unsigned button;  // presses and releases
  int x, y;         // root coordinates
  bool leftHeld;    // motions: the left button was down
  bool operator==(const SeenEvent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SeenEvent& e);

class RootWatcher {
 public:
  explicit RootWatcher(const std::string& displayName);
  ~RootWatcher();
  RootWatcher(const RootWatcher&) = delete;
  RootWatcher& operator=(const RootWatcher&) = delete;
  bool ok() const { return display_ != nullptr; }
  // Everything that has arrived by now (after a round trip to the server).
  std::vector<SeenEvent> take();

 private:
  _XDisplay* display_;
};

// Opens ":id" with an I/O error handler that marks the connection lost instead of
// ending the process (as the application's display opener does), counting opens.
struct CountingConnector {
  std::function<_XDisplay*(std::uint32_t)> open;
  std::function<void(_XDisplay*)> close;
  std::function<bool(_XDisplay*)> lost;
};
CountingConnector resilientConnector(std::function<void()> onOpen);

// The Xvfb processes that are children of this process.
std::vector<pid_t> childXvfbServers();

}  // namespace quavel::testing
