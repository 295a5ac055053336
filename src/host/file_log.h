#pragma once
// The application's one log file: append-only text, one line per message
// ("[" UTC ISO-8601 time "] " message "\n"), rotated by size into N.1 and N.2.
// Logging never fails for the caller: every file-system error is swallowed and
// the message is then lost (a failing log cannot be logged).

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/actor.h"

namespace quavel {

class FileLog : public Actor, public std::enable_shared_from_this<FileLog> {
 public:
  using WallClock = std::function<std::time_t()>;
  static constexpr std::int64_t defaultRotationThreshold = 5'242'880;

  // $XDG_STATE_HOME/quavel/quavel.log when XDG_STATE_HOME is an absolute path,
  // else ~/.local/state/quavel/quavel.log.
  static std::string defaultLogPath();

  // Creates the log's folder (with its parents; a failure is ignored). The wall
  // clock stamps the lines; by default the system's time.
  static std::shared_ptr<FileLog> make(Executor executor, std::string logPath,
                                       std::int64_t rotationThreshold = defaultRotationThreshold,
                                       WallClock wall = {});

  // Writes one line on the log's strand, then rotates when the file has grown
  // past the threshold. The calls of one caller are written in call order.
  asio::awaitable<void> append(std::string message);
  // The same for callers outside a coroutine (library threads, the UI thread).
  void appendDetached(std::string message);

  const std::string& logPath() const { return logPath_; }
  std::int64_t rotationThreshold() const { return rotationThreshold_; }

  // "[2026-01-02T03:04:05Z] message\n" for that time in UTC.
  static std::string formatLine(std::time_t time, std::string_view message);

  FileLog(Executor executor, std::string logPath, std::int64_t rotationThreshold, WallClock wall);

 private:
  void appendOnStrand(const std::string& message);
  void appendLine(const std::string& line);
  void checkAndRotate();
  void performRotation();

  std::string logPath_;
  std::int64_t rotationThreshold_;
  WallClock wall_;
};

// Replaces every occurrence of each non-empty secret with "[redacted]" (longer
// secrets first, so one that contains another is hidden whole). The slots' log
// writers pass each line through it with the gate's current pairing secrets.
std::string redactSecrets(std::string text, std::vector<std::string> secrets);

}  // namespace quavel
