#pragma once
// The diagnostic report a user can read, copy, save or send: five short sections
// scrubbed so that pairing codes, tokens, cookies, connection credentials and
// pointer positions do not leave the machine. A report is uploaded only when it
// is exactly the one the user was shown, and only to an HTTPS endpoint without
// embedded credentials.

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/actor.h"
#include "async/asio.h"

namespace quavel {

struct DiagnosticReport {
  std::string text;
  bool operator==(const DiagnosticReport&) const = default;
};

class DiagnosticReportError : public std::exception {
 public:
  enum class Kind { endpointNotConfigured, invalidEndpoint, previewRequired };
  explicit DiagnosticReportError(Kind k) : kind_(k) {}
  Kind kind() const { return kind_; }
  std::string describe() const;
  const char* what() const noexcept override;
  bool operator==(const DiagnosticReportError& o) const { return kind_ == o.kind_; }

 private:
  Kind kind_;
};

// Delivers a report's bytes to a URL; returns normally only when delivered.
class DiagnosticUploading {
 public:
  virtual ~DiagnosticUploading() = default;
  virtual asio::awaitable<void> upload(std::string bytes, std::string url) = 0;
};

// Replaces the secrets (longest first) with "[redacted]", then, line by line,
// drops lines that carry credentials or pointer positions and masks six-digit
// words and the session cookie. Lines are split at LF, VT, FF, CR, U+0085,
// U+2028 and U+2029 and joined with LF. Invalid UTF-8 is repaired first.
// Time spent on a line is linear in its length; a line on which the pattern
// library gives up anyway (a limit below) is replaced as a whole, never kept.
std::string sanitizeDiagnosticText(std::string_view value, const std::vector<std::string>& secrets);

// The pattern library's limits for one search (defaults far above what a line of
// a few megabytes needs); tests lower them to see a search give up.
struct DiagnosticPatternLimits {
  std::uint32_t matchLimit = 10'000'000;
  std::uint32_t depthLimit = 10'000'000;
  std::size_t heapLimitKibibytes = 256 * 1024;
};
std::string sanitizeDiagnosticText(std::string_view value, const std::vector<std::string>& secrets,
                                   const DiagnosticPatternLimits& limits);

// The operating system's human-readable version: PRETTY_NAME of /etc/os-release,
// else the kernel's name and release.
std::string operatingSystemVersionText();

// Reads the whole file; throws when it cannot be read or is not valid UTF-8.
std::string readUtf8File(const std::string& path);

// The end of a log file holding at least `maxLines` non-empty lines (fewer when
// the file has fewer), read backwards in pieces of 64 KiB and never more than
// `maxBytes` in all. It begins after a line break unless it begins the file: a
// line cut by the limit is left out whole rather than shown without its start.
// Throws when the path is not a regular file that can be read, or when the text
// read is not valid UTF-8.
std::string readLogTail(const std::string& path, std::size_t maxLines, std::size_t maxBytes = 1 << 20);

// "quavel-report-" + the civil date and time as YYYYMMDD-HHMM + ".txt", for
// example quavel-report-20260914-0905.txt.
std::string diagnosticReportFileName(const std::tm& civilTime);
// The same for `when` in the process's local time zone.
std::string diagnosticReportFileName(std::chrono::system_clock::time_point when);

// Writes `text` to `path` through a temporary file in the same folder that is
// flushed to disk and then renamed over `path`: the target holds either its
// earlier content or the whole new text, never a part. A new file is readable by
// its owner only. Throws std::system_error; no temporary file is left behind.
void saveDiagnosticReportFile(const std::string& path, std::string_view text);

class DiagnosticReportBuilder final : public Actor, public std::enable_shared_from_this<DiagnosticReportBuilder> {
 public:
  using TextProvider = std::function<asio::awaitable<std::string>()>;
  struct Providers {
    std::function<asio::awaitable<std::vector<std::string>>()> secrets;
    std::string logPath;
    TextProvider appVersion;
    TextProvider osVersion;  // default: operatingSystemVersionText()
    TextProvider permissions;
    TextProvider networkInterfaces;
    // Default: readLogTail with maxLogLines.
    std::function<asio::awaitable<std::string>(std::string)> readLog;
    long maxLogLines = 100;  // negative counts as 0
  };

  static std::shared_ptr<DiagnosticReportBuilder> create(Executor executor, std::shared_ptr<DiagnosticUploading> uploader,
                                                         Providers providers);

  // Never throws.
  asio::awaitable<DiagnosticReport> build();
  // Marks `report` as the one shown to the user and returns the text to show.
  asio::awaitable<std::string> redactedText(DiagnosticReport report);
  // Uploads `report` when `url` is an acceptable HTTPS endpoint and `report` is
  // exactly the one last shown.
  asio::awaitable<void> send(DiagnosticReport report, std::string url);
  // As above; an absent or blank URL is endpointNotConfigured.
  asio::awaitable<void> send(DiagnosticReport report, std::optional<std::string> url);

  // True when `url` parses, its scheme is https (any case), it has a non-empty
  // host and carries no user, password or fragment.
  static bool isAcceptableEndpoint(const std::string& url);

 private:
  DiagnosticReportBuilder(Executor executor, std::shared_ptr<DiagnosticUploading> uploader, Providers providers);
  asio::awaitable<DiagnosticReport> buildOnStrand();
  asio::awaitable<void> sendOnStrand(DiagnosticReport report, std::string url);

  std::shared_ptr<DiagnosticUploading> uploader_;
  Providers providers_;
  std::optional<DiagnosticReport> previewedReport_;
};

}  // namespace quavel
