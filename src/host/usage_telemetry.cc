/*
 * Turns connection events into usage reports and sends them one at a time over HTTPS. Public calls
 * hop onto the actor's strand, where the session, slots, queue and key are changed. Events and
 * ticks update or rotate the session, publish queues a snapshot, and a single drain task empties
 * the queue with retries. A changed key or a flush that runs out of time starts a new epoch, which
 * tells an older drain to stop at its next check. Nothing is recorded until configure supplies
 * both consent and a key.
 */
#include "host/usage_telemetry.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "async/runtime_race.h"
#include "host/curl_https_client.h"

namespace quavel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[0-9]+(\.[0-9]+)*$, at most 32 characters.
bool isVersion(const std::string& v) {
  // A digit at the front makes the look back at v[i - 1] valid below. That look rejects "1..2",
  // where the second dot follows a dot.
  if (v.empty() || v.size() > 32 || !isDigit(v.front()) || !isDigit(v.back())) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (isDigit(v[i])) continue;
    if (v[i] != '.' || !isDigit(v[i - 1])) return false;
  }
  return true;
}

// ^[0-9a-f]{64}$
bool isDevice(const std::string& d) {
  return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

std::string readFirstLine(const char* path) {
  // A file that cannot be opened yields an empty line, which numericVersionPart turns into
  // nullopt.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::optional<std::string> numericVersionPart(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '"' || text[i] == '\'')) ++i;
  std::string out;
  while (i < text.size()) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      out.push_back(c);
    } else if (c == '.' && !out.empty() && out.back() != '.' && i + 1 < text.size() && text[i + 1] >= '0' &&
               text[i + 1] <= '9') {
      out.push_back(c);
    } else {
      break;
    }
    ++i;
  }
  if (out.empty() || !isVersion(out)) return std::nullopt;
  return out;
}

std::optional<std::string> usageOperatingSystemVersion() {
  // When this file holds a release name instead of a number, VERSION_ID decides; its first line
  // counts even if that has no number either.
  if (auto v = numericVersionPart(readFirstLine("/etc/debian_version"))) return v;
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VERSION_ID=", 0) == 0) return numericVersionPart(std::string_view(line).substr(11));
  return std::nullopt;
}

std::string UsageTelemetry::Payload::encode() const {
  // By default dump throws on invalid UTF-8, so the key's bad bytes are replaced. The device has
  // already passed isDevice and needs no such care.
  return "{\"key\":" + nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ",\"device\":" + nlohmann::json(device).dump() + ",\"session\":" + session.encode() + "}";
}

std::shared_ptr<UsageTelemetry> UsageTelemetry::create(Executor executor, Settings settings) {
  const std::string& base = settings.baseUrl;
  if (base.rfind("https:", 0) != 0) return nullptr;
  auto parts = splitUrl(base);
  if (!parts || !parts->host || parts->host->empty() || parts->user || parts->password || parts->query ||
      parts->fragment)
    return nullptr;
  // Searching the raw text also refuses a bare trailing ? or #, however splitUrl reports an empty
  // part.
  if (base.find('#') != std::string::npos || base.find('?') != std::string::npos) return nullptr;
  if (!isDevice(settings.device) || !isVersion(settings.appVersion) || !isVersion(settings.osVersion)) return nullptr;
  if (!settings.clock) return nullptr;
  std::string endpoint = base + (base.back() == '/' ? "" : "/") + "v1/usage";
  if (!settings.wall)
    settings.wall = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  if (!settings.transport) settings.transport = makeCurlUsageTransport();
  // Separate from clock, so the time limit in finish does not depend on the clock that paces
  // retries.
  if (!settings.flushClock) settings.flushClock = makeSystemClock();
  return std::shared_ptr<UsageTelemetry>(new UsageTelemetry(std::move(executor), std::move(settings), endpoint));
}

UsageTelemetry::UsageTelemetry(Executor executor, Settings settings, std::string endpoint)
    : Actor(std::move(executor)), settings_(std::move(settings)), endpoint_(std::move(endpoint)) {}

asio::awaitable<void> UsageTelemetry::configure(bool consent, std::optional<std::string> key) {
  // The captured self keeps the object alive until the strand has run the operation.
  auto self = shared_from_this();
  auto op = onStrand([self, consent, key]() -> asio::awaitable<void> {
    self->configureNow(consent, key);
    co_return;
  });
  co_await std::move(op);
}

void UsageTelemetry::configureNow(bool consent, std::optional<std::string> key) {
  // Without consent the key counts as absent. An unchanged key returns early, leaving session and
  // queue as they are.
  std::optional<std::string> effective = consent ? std::move(key) : std::nullopt;
  if (effective == key_) return;
  // Queued reports carry the old key, so they go along with the session and the worker; the new
  // epoch keeps the old drain from touching what comes after.
  newEpoch();
  if (worker_) worker_->cancel();
  worker_.reset();
  pending_.clear();
  session_.reset();
  slots_.clear();
  key_ = effective;
  // Withdrawing consent changes the key to none and so clears a denial; giving the same key again
  // then gets a new try.
  if (deniedKey_ != key_) deniedKey_.reset();
}

asio::awaitable<void> UsageTelemetry::record(std::string slot, Event event, double at) {
  auto self = shared_from_this();
  auto op = onStrand([self, slot, event, at]() -> asio::awaitable<void> {
    self->recordNow(slot, event, at);
    co_return;
  });
  co_await std::move(op);
}

void UsageTelemetry::recordNow(const std::string& slot, const Event& event, double now) {
  if (!key_ || key_ == deniedKey_ || !std::isfinite(now)) return;
  // Closes a session that has run past its day first, so that this event is not counted in it.
  rotateIfNeeded(now);
  switch (event.kind) {
    case Event::Kind::blocked:
      if (session_) session_->block(slot, event.outcome, now);
      break;
    case Event::Kind::stopped:
      if (session_) session_->block(slot, UsageOutcome::normal, now);
      slots_.erase(slot);
      if (session_) session_->remove(slot);
      if (slots_.empty()) {
        // Publishing comes before the reset because the snapshot is taken from the session.
        publish(now, true);
        session_.reset();
      }
      break;
    case Event::Kind::received:
      if (session_) session_->received(slot, event.peer, now);
      break;
    case Event::Kind::connected:
      if (!session_) {
        double wall = settings_.wall();
        // Keeps the start time within the range of a signed 64-bit integer; on a bad wall clock
        // the connection is ignored and no slot is taken.
        if (!std::isfinite(wall) || wall < 0 || wall >= 9.2e18) return;
        session_.emplace(wall, now);
        lastUpload_ = now;
      }
      // A known slot may reconnect even when the table is full; only new ones are turned away.
      if (slots_.count(slot) || slots_.size() < maxSlots) {
        slots_.insert(slot);
        session_->connect(slot, event.peer, now);
      }
      break;
  }
  rotateIfNeeded(now);
  if (now - lastUpload_ >= publicationInterval) publish(now, false);
}

asio::awaitable<void> UsageTelemetry::tick(std::optional<double> at) {
  auto self = shared_from_this();
  auto op = onStrand([self, at]() -> asio::awaitable<void> {
    self->tickNow(at);
    co_return;
  });
  co_await std::move(op);
}

void UsageTelemetry::tickNow(std::optional<double> at) {
  if (!key_) return;
  double now = at ? *at : settings_.clock->now();
  rotateIfNeeded(now);
  if (now - lastUpload_ >= publicationInterval) publish(now, false);
}

void UsageTelemetry::rotateIfNeeded(double now) {
  if (!session_) return;
  double wall = settings_.wall();
  if (!std::isfinite(wall)) return;
  // Days are whole multiples of 86400 s since the epoch. The monotonic test also ends a session
  // after 24 hours when the wall clock was set back.
  auto today = static_cast<std::int64_t>(std::trunc(wall / 86400.0));
  std::int64_t startDay = session_->startedAt() / 86400;
  if (today == startDay && now - session_->startedMonotonic() < 86400.0) return;
  // A session started at wall time 86000 and monotonic 500 has 400 s left in its day, so its
  // boundary is 900; rotated at 1000, it is reported as ending at 900. The minimum keeps the end
  // from lying after now.
  double boundary = session_->startedMonotonic() + static_cast<double>((startDay + 1) * 86400 - session_->startedAt());
  publish(std::min(boundary, now), true);
  session_.reset();
  slots_.clear();
}

void UsageTelemetry::publish(double now, bool ended) {
  if (!key_ || !session_) return;
  UsageSnapshot snap = session_->snapshot(now, settings_.appVersion, settings_.osVersion, ended);
  lastUpload_ = now;
  // A newer snapshot of a session replaces the one still waiting. If the queue is full even so,
  // the oldest report makes room.
  std::erase_if(pending_, [&](const Payload& p) { return p.session.id == snap.id; });
  if (pending_.size() >= maxQueued) pending_.pop_front();
  pending_.push_back(Payload{*key_, settings_.device, std::move(snap)});
  startWorkerIfIdle();
}

void UsageTelemetry::startWorkerIfIdle() {
  if (worker_) return;
  auto self = shared_from_this();
  std::uint64_t stamp = epoch_;
  worker_ = spawnTask(strand(), [self, stamp] { return self->drain(stamp); });
}

asio::awaitable<void> UsageTelemetry::drain(std::uint64_t stamp) {
  // co_spawn may start the body inline on the strand; yield once so that
  // worker_ holds this task before the body can clear it.
  co_await asio::post(strand(), asio::use_awaitable);
  for (;;) {
    // Other strand work can run at each suspension, so staleness is checked again before shared
    // state is used. A stale task leaves worker_ alone, as it may already hold a successor.
    auto check = isStale(stamp);
    if (co_await std::move(check)) co_return;
    if (pending_.empty()) break;
    Payload report = std::move(pending_.front());
    pending_.pop_front();
    // Encoded once, so every retry sends the same bytes.
    UsageRequest request{endpoint_, "application/json", report.encode(), requestTimeout};
    int attempt = 0;
    for (;;) {
      auto before = isStale(stamp);
      if (co_await std::move(before)) co_return;
      int status = 0;
      try {
        auto send = settings_.transport(request);
        status = co_await std::move(send);
      } catch (...) {
        status = 0;
      }
      auto after = isStale(stamp);
      if (co_await std::move(after)) co_return;
      if (status >= 200 && status <= 299) break;
      if (status == 401 || status == 403 || status == 404) {
        // Remembering the refused key makes recordNow ignore further events until the key changes.
        deniedKey_ = key_;
        pending_.clear();
        session_.reset();
        worker_.reset();
        co_return;
      }
      // Status 0, redirects, 429 and server errors are retried; other 4xx answers drop the report
      // at once.
      bool retry = status == 429 || status < 400 || status > 499;
      if (!retry || attempt >= 2) break;  // dropped
      // Sleeps 1 s, then 2 s, so a report gets at most three attempts.
      auto wait = settings_.clock->sleep(attempt + 1);
      if (!co_await std::move(wait)) co_return;
      ++attempt;
    }
  }
  // Nothing suspends between finding the queue empty and this reset, so no report can slip in
  // without a worker.
  if (epoch_ == stamp) worker_.reset();
}

asio::awaitable<bool> UsageTelemetry::isStale(std::uint64_t stamp) {
  bool cancelled = co_await isCurrentTaskCancelled();
  co_return cancelled || epoch_ != stamp;
}

asio::awaitable<void> UsageTelemetry::finish() {
  auto self = shared_from_this();
  auto op = onStrand([self] { return self->finishOnStrand(); });
  co_await std::move(op);
}

asio::awaitable<void> UsageTelemetry::finishOnStrand() {
  // Queues the last snapshot, then lets delivery race the flush budget; the strand stays free for
  // the drain meanwhile.
  publish(settings_.clock->now(), true);
  session_.reset();
  if (!worker_) co_return;
  std::uint64_t noted = epoch_;
  auto race = std::make_shared<RuntimeRace<bool>>();
  // Copied because the drain clears worker_ when it ends.
  TaskHandle worker = *worker_;
  TaskHandle waiter = spawnTask(strand(), [race, worker]() -> asio::awaitable<void> {
    co_await worker.completion();
    if (!(co_await isCurrentTaskCancelled())) race->finish(true);
  });
  auto flushClock = settings_.flushClock;
  TaskHandle timer = spawnTask(strand(), [race, flushClock]() -> asio::awaitable<void> {
    if (co_await flushClock->sleep(flushBudget)) race->finish(false);
  });
  auto settled = race->result();
  std::optional<bool> delivered = co_await std::move(settled);
  waiter.cancel();
  timer.cancel();
  // An epoch changed during the wait means configure has started afresh, and its queue and worker
  // must stay untouched.
  if (!delivered.value_or(false) && epoch_ == noted) {
    newEpoch();
    if (worker_) worker_->cancel();
    worker_.reset();
    pending_.clear();
  }
}

asio::awaitable<std::size_t> UsageTelemetry::pendingCountForTesting() {
  auto self = shared_from_this();
  // Counts waiting reports only; one being sent has already left the queue.
  auto op = onStrand([self]() -> asio::awaitable<std::size_t> { co_return self->pending_.size(); });
  co_return co_await std::move(op);
}

asio::awaitable<bool> UsageTelemetry::hasSessionForTesting() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<bool> { co_return self->session_.has_value(); });
  co_return co_await std::move(op);
}

asio::awaitable<bool> UsageTelemetry::workerRunningForTesting() {
  auto self = shared_from_this();
  // Also true while the worker sleeps between attempts.
  auto op = onStrand([self]() -> asio::awaitable<bool> { co_return self->worker_.has_value(); });
  co_return co_await std::move(op);
}

}  // namespace quavel
