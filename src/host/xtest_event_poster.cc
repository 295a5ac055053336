/*
 * Turns pointer plans into XTEST requests and sends them to X displays, with one connection, queue
 * and thread per display. post() translates the plan and queues the result, so callers do not wait
 * for the server; the link's thread sends each batch and syncs before it takes the next. Links are
 * shared between the map and their threads, so a link can be dropped while its thread is still
 * closing down. The poster's mutex guards the map and each link's mutex guards that link's state.
 */
#include "host/xtest_event_poster.h"

#include <pthread.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quavel {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds halves away from zero (2.5 gives 3, -2.5 gives -3). The range is checked first because
// converting a double that does not fit an int is undefined.
int toPixel(double v) {
  if (!std::isfinite(v)) return 0;
  double r = std::round(v);
  if (r < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (r > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

// One XTEST request.
struct FakeEvent {
  enum class Type { motion, button } type = Type::motion;
  int x = 0, y = 0;         // motion
  unsigned button = 0;      // button
  bool press = false;
};

// Buttons and wheel clicks are preceded by a motion to the plan's point, because an XTEST button
// event carries no position and acts where the pointer is.
std::vector<FakeEvent> eventsOf(const PointerEventPlan& plan) {
  using K = PointerEventPlan::Kind;
  std::vector<FakeEvent> out;
  const int x = toPixel(plan.point.x), y = toPixel(plan.point.y);
  auto move = [&] { out.push_back({FakeEvent::Type::motion, x, y, 0, false}); };
  auto button = [&](unsigned b, bool press) { out.push_back({FakeEvent::Type::button, 0, 0, b, press}); };
  switch (plan.kind) {
    case K::mouseMoved:
    case K::leftMouseDragged:
      move();
      break;
    case K::leftMouseDown:
      move();
      // Sends the earlier clicks of a multiple click in full and leaves the last press open for
      // the later mouse-up. A count of 2 gives press, release, press; counts above 3 are treated
      // as 3.
      for (std::int64_t i = 1; i < plan.clickCount && i < 3; ++i) {
        button(1, true);
        button(1, false);
      }
      button(1, true);
      break;
    case K::leftMouseUp:
      move();
      button(1, false);
      break;
    case K::rightMouseDown:
      move();
      button(3, true);
      break;
    case K::rightMouseUp:
      move();
      button(3, false);
      break;
    case K::scrollWheel: {
      // Truncated towards zero as a signed 32-bit amount, as the wheel takes it.
      double clamped = std::fmax(std::fmin(plan.scrollDelta, 2147483647.0), -2147483648.0);
      auto amount = static_cast<std::int32_t>(std::trunc(std::isfinite(clamped) ? clamped : 0));
      move();
      if (amount == 0) break;
      // Rounding up gives even the smallest non-zero amount one click, and the cap keeps one plan
      // from flooding the queue: 16 clicks make 32 button events and one motion. The amount is
      // widened first, since -2147483648 has no positive 32-bit counterpart.
      auto clicks = static_cast<int>(std::ceil(std::fabs(static_cast<double>(amount)) / XTestEventPoster::pixelsPerWheelClick));
      clicks = std::min(clicks, 16);
      // The browser's sign: a positive amount scrolls the page down (X button 5).
      unsigned wheel = amount > 0 ? 5 : 4;
      for (int i = 0; i < clicks; ++i) {
        button(wheel, true);
        button(wheel, false);
      }
      break;
    }
  }
  return out;
}

// Takes the display ID as the local X display number, so 7 opens ":7". It has no check for a lost
// connection.
XTestEventPoster::Connector defaultConnector() {
  return {[](std::uint32_t id) { return XOpenDisplay((":" + std::to_string(id)).c_str()); },
          [](Display* d) { XCloseDisplay(d); }, nullptr};
}

}  // namespace

// One display's connection, its queue and the thread that drains it. The thread
// holds the link, so a forgotten link (or a destroyed poster) leaves the thread
// only its own state to finish with.
struct XTestEventPoster::Link {
  Link(std::uint32_t id, Connector c, bool viaFallback) : displayID(id), connector(std::move(c)), fallback(viaFallback) {}

  const std::uint32_t displayID;
  const Connector connector;
  const bool fallback;  // added by a post, not by addDisplay()

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  DisplayState state = DisplayState::connecting;
  // Set by the poster to tell the thread to stop; finished is the thread's answer once its
  // connection is closed.
  bool closing = false;
  bool finished = false;
  std::deque<FakeEvent> queue;
  // Both totals only grow, so a waiter can remember one value of queued and wait for delivered to
  // reach it, whatever is posted in between.
  std::uint64_t queued = 0;     // events ever queued
  std::uint64_t delivered = 0;  // events the server has taken
  std::optional<Clock::time_point> busySince;  // a batch is with the server
  std::optional<Clock::time_point> failedAt;

  // The caller must hold the mutex. Setting delivered to queued accounts for the discarded events,
  // so the totals agree although these never reached the server.
  void fail() {
    state = DisplayState::failed;
    failedAt = Clock::now();
    queue.clear();
    delivered = queued;
    changed.notify_all();
  }

  // The thread's whole life. Opening happens without the lock, so posts can already queue events
  // while the connection is being made; they go out once it is usable or are discarded by fail().
  static void run(std::shared_ptr<Link> link) {
    pthread_setname_np(pthread_self(), "quavel.xtest");
    Display* d = link->connector.open ? link->connector.open(link->displayID) : nullptr;
    int eventBase, errorBase, major, minor;
    bool usable = d && XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor) &&
                  !(link->connector.lost && link->connector.lost(d));
    {
      std::lock_guard lock(link->mutex);
      if (!usable) {
        link->fail();
      } else if (link->state == DisplayState::connecting) {
        link->state = DisplayState::ready;
        link->changed.notify_all();
      }
    }
    if (usable) link->drain(d);
    // A display that opened but lacks XTEST is closed here too. Finished is set only afterwards,
    // so whoever waits for it knows that the connection is gone.
    if (d && link->connector.close) link->connector.close(d);
    std::lock_guard lock(link->mutex);
    link->finished = true;
    link->changed.notify_all();
  }

  void drain(Display* d) {
    std::vector<FakeEvent> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return closing || !queue.empty(); });
        // Closing wins over queued events: what has not been taken into a batch by now is not
        // sent.
        if (closing) return;
        // The whole queue is taken at once and sent without the lock, so a slow server does not
        // block post(). The start time set here lets post() notice a server that has stopped
        // answering.
        batch.assign(queue.begin(), queue.end());
        queue.clear();
        busySince = Clock::now();
      }
      for (const auto& e : batch) {
        if (e.type == FakeEvent::Type::motion) {
          XTestFakeMotionEvent(d, 0, e.x, e.y, CurrentTime);
        } else {
          XTestFakeButtonEvent(d, e.button, e.press ? True : False, CurrentTime);
        }
      }
      // The round trip is this thread's alone: the events have reached the server,
      // in order, before the next batch goes.
      XSync(d, False);
      const bool lost = connector.lost && connector.lost(d);
      std::lock_guard lock(mutex);
      busySince.reset();
      delivered += batch.size();
      if (lost) {
        fail();
        return;
      }
      changed.notify_all();
    }
  }
};

XTestEventPoster::XTestEventPoster() : XTestEventPoster(defaultConnector()) {}

XTestEventPoster::XTestEventPoster(std::optional<Connector> fallback) : fallback_(std::move(fallback)) {}

// Tells all links to close before waiting for any, so they shut down side by side. The deadline is
// common to them, which bounds the waiting at about 500 ms in total and not per link. A thread
// that takes longer continues on its own reference.
XTestEventPoster::~XTestEventPoster() {
  std::map<std::uint32_t, std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mutex_);
    links.swap(links_);
  }
  for (auto& [id, link] : links) {
    std::lock_guard lock(link->mutex);
    link->closing = true;
    link->changed.notify_all();
  }
  const auto end = Clock::now() + std::chrono::milliseconds(500);
  for (auto& entry : links) {
    // Not a structured binding: clang 14 cannot capture one in a lambda.
    auto& link = entry.second;
    std::unique_lock lock(link->mutex);
    link->changed.wait_until(lock, end, [&] { return link->finished; });
  }
}

// Replaces any link under the same ID, and with it a failed state or a connection added by a post.
// The old link is told to close outside the map's lock, so the two locks are not nested here.
void XTestEventPoster::addDisplay(std::uint32_t displayID, Connector connector) {
  auto link = std::make_shared<Link>(displayID, std::move(connector), false);
  std::shared_ptr<Link> previous;
  {
    std::lock_guard lock(mutex_);
    auto& slot = links_[displayID];
    previous = std::move(slot);
    slot = link;
  }
  if (previous) {
    std::lock_guard lock(previous->mutex);
    previous->closing = true;
    previous->changed.notify_all();
  }
  std::thread(&Link::run, link).detach();
}

void XTestEventPoster::forget(std::uint32_t displayID) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    auto it = links_.find(displayID);
    if (it == links_.end()) return;
    link = std::move(it->second);
    links_.erase(it);
  }
  std::lock_guard lock(link->mutex);
  link->closing = true;
  link->queue.clear();
  link->changed.notify_all();
}

std::shared_ptr<XTestEventPoster::Link> XTestEventPoster::link(std::uint32_t displayID) const {
  std::lock_guard lock(mutex_);
  auto it = links_.find(displayID);
  return it == links_.end() ? nullptr : it->second;
}

void XTestEventPoster::post(const PointerEventPlan& plan, std::uint32_t displayID) {
  auto events = eventsOf(plan);
  auto target = link(displayID);
  if (!target || (target->fallback && [&] {
        // A display added by a post whose connection failed is tried again a second
        // later (it may have been on its way up); this post still fails.
        std::lock_guard lock(target->mutex);
        return target->failedAt && Clock::now() - *target->failedAt >= std::chrono::seconds(1);
      }())) {
    // Without a fallback connector only displays given to addDisplay() can be posted to. With one,
    // a first post creates the link and still queues its events below, to be sent when the
    // connection is up.
    if (!fallback_) throw PointerPostingError();
    const bool retry = target != nullptr;
    auto fresh = std::make_shared<Link>(displayID, *fallback_, true);
    {
      std::lock_guard lock(mutex_);
      auto& slot = links_[displayID];
      if (slot == target) slot = fresh;
      else fresh = slot;  // another post got there first
      target = fresh;
    }
    if (target == fresh) std::thread(&Link::run, fresh).detach();
    if (retry) throw PointerPostingError();
  }
  std::lock_guard lock(target->mutex);
  if (target->state == DisplayState::failed) throw PointerPostingError();
  // Measures how long the current batch has been with the server; an idle link has no start time
  // and passes.
  if (target->busySince && Clock::now() - *target->busySince > stallLimit) throw PointerPostingError();
  // A plan is queued whole or not at all, so a full queue cannot separate a press from its release
  // within one plan. Events already taken into a batch do not count.
  if (target->queue.size() + events.size() > maxQueuedEvents) throw PointerPostingError();
  if (events.empty()) return;
  target->queue.insert(target->queue.end(), events.begin(), events.end());
  target->queued += events.size();
  target->changed.notify_all();
}

XTestEventPoster::DisplayState XTestEventPoster::state(std::uint32_t displayID) const {
  auto target = link(displayID);
  if (!target) return DisplayState::unknown;
  std::lock_guard lock(target->mutex);
  return target->state;
}

bool XTestEventPoster::waitUntilDelivered(std::uint32_t displayID, std::chrono::milliseconds limit) const {
  auto target = link(displayID);
  if (!target) return true;
  std::unique_lock lock(target->mutex);
  // Fixes the goal at the time of the call. With 5 queued and 2 delivered it waits for 5, even if
  // more are posted meanwhile.
  const std::uint64_t goal = target->queued;
  // Returns false only when the limit runs out. A failed or closing link ends the wait with true,
  // as does an unknown display, so true does not prove that the events arrived; state() tells a
  // failure apart. A link still connecting is waited for even with nothing queued.
  return target->changed.wait_for(lock, limit, [&] {
    return (target->state == DisplayState::ready && target->delivered >= goal) ||
           target->state == DisplayState::failed || target->closing;
  });
}

}  // namespace quavel
