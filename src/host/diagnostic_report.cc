/*
 * Collects, scrubs, saves and uploads a plain-text diagnostic report. buildOnStrand gathers texts
 * from provider callbacks, cuts the log to its last lines and passes each section through
 * sanitizeDiagnosticText, which repairs UTF-8, replaces secrets, splits the text and lets
 * scrubLine drop or mask a line using process-wide Patterns and a per-call Matcher. redactedText
 * has to come before send: it stores the report in previewedReport_, and sendOnStrand compares
 * against that copy before it calls the uploader. Both go through onStrand because they share that
 * field. The file functions work without a builder; readLogTail is its default log reader.
 */
#include "host/diagnostic_report.h"

// Must be defined before pcre2.h is included: it maps the unsuffixed pcre2_ names to the 8-bit
// library, which takes the UTF-8 bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/curl_https_client.h"
#include "host/privileged_command_runner.h"

namespace quavel {

// The switch has no default, so a compiler can warn about a new Kind left out; the final return
// covers a value outside the enum.
std::string DiagnosticReportError::describe() const {
  switch (kind_) {
    case Kind::endpointNotConfigured:
      return "endpointNotConfigured";
    case Kind::invalidEndpoint:
      return "invalidEndpoint";
    case Kind::previewRequired:
      return "previewRequired";
  }
  return "unknown";
}

// Returns string literals, so nothing is allocated in this noexcept method and the pointer
// outlives the error object. The words have to stay the same as in describe().
const char* DiagnosticReportError::what() const noexcept {
  switch (kind_) {
    case Kind::endpointNotConfigured:
      return "endpointNotConfigured";
    case Kind::invalidEndpoint:
      return "invalidEndpoint";
    case Kind::previewRequired:
      return "previewRequired";
  }
  return "unknown";
}

namespace {

// Outcome of one search: found, not found, or the library gave up (match, depth
// or heap limit, out of memory). A line whose search gave up is dropped.
enum class Search { found, notFound, failed };

// Owns one compiled expression. Matching doesn't modify the compiled code, so one Pattern can
// serve several threads as long as each brings its own Matcher.
class Pattern {
 public:
  Pattern(const char* text, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UTF makes the engine work on code points; UCP extends \d, \s and \b to Unicode, so
    // Arabic-Indic digits count as digits and a Korean letter as a word character.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, options | PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    // The texts are constants in this file, so a failure here is a programming error, not bad
    // input.
    if (!code_) throw std::logic_error(std::string("bad built-in pattern: ") + text);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_ = nullptr;
};

// Match data and limits for scrubbing one text; not shared between threads.
class Matcher {
 public:
  // The destructor doesn't run when a constructor throws, which is why the context is freed by
  // hand below if the match data can't be allocated.
  explicit Matcher(const DiagnosticPatternLimits& limits) : context_(pcre2_match_context_create(nullptr)) {
    if (!context_) throw std::bad_alloc();
    pcre2_set_match_limit(context_, limits.matchLimit);
    pcre2_set_depth_limit(context_, limits.depthLimit);
    pcre2_set_heap_limit(context_, limits.heapLimitKibibytes);
    // Room for the whole match and three groups. The patterns here use at most one group, so a
    // successful match doesn't overflow it.
    data_ = pcre2_match_data_create(4, nullptr);
    if (!data_) {
      pcre2_match_context_free(context_);
      throw std::bad_alloc();
    }
  }
  ~Matcher() {
    pcre2_match_data_free(data_);
    pcre2_match_context_free(context_);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Searches from `from`; on `found`, group(0) is the match.
  Search search(const Pattern& pattern, const std::string& subject, std::size_t from) {
    // With NO_UTF_CHECK the library trusts the subject, and invalid UTF-8 would be undefined
    // behaviour. Subjects must therefore come from repaired text, and `from` must lie on a
    // character boundary.
    int rc = pcre2_match(pattern.code(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                         PCRE2_NO_UTF_CHECK, data_, context_);
    if (rc >= 0) return Search::found;
    if (rc == PCRE2_ERROR_NOMATCH) return Search::notFound;
    // Limits and memory errors end up here, kept apart from notFound so that callers don't take an
    // unfinished search for a harmless line.
    return Search::failed;
  }
  // Start and end of group `n` of the last match; nullopt when it did not take part.
  std::optional<std::pair<std::size_t, std::size_t>> group(std::uint32_t n) const {
    // Valid only after a search that returned found; the offsets are overwritten by the next
    // search or replacement on this Matcher.
    if (n >= pcre2_get_ovector_count(data_)) return std::nullopt;
    const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data_);
    if (v[2 * n] == PCRE2_UNSET) return std::nullopt;
    return std::make_pair(static_cast<std::size_t>(v[2 * n]), static_cast<std::size_t>(v[2 * n + 1]));
  }

  // Every match replaced by `replacement` (inserted literally); nullopt when the
  // library gave up.
  std::optional<std::string> replaceAll(const Pattern& pattern, const std::string& subject,
                                        const std::string& replacement) {
    // A first guess with room for a few replacements. A six-digit word of 6 bytes becomes 17, so a
    // match adds 11 bytes: eleven matches and the closing zero need 122 of the 132 spare bytes,
    // while twelve need 133 and take a second round.
    std::string out(subject.size() + replacement.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
      PCRE2_SIZE length = out.size();
      int rc = pcre2_substitute(pattern.code(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                PCRE2_NO_UTF_CHECK | PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL |
                                    PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
                                data_, context_, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      if (rc >= 0) {
        out.resize(length);
        return out;
      }
      // Other errors, such as a match limit, would only recur with a larger buffer.
      if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
      // With OVERFLOW_LENGTH the library has stored the size it needs in `length`, so the next
      // round normally fits. The bound of four rounds keeps a repeated memory error from looping
      // forever.
      out.assign(length + 1, '\0');
    }
    return std::nullopt;
  }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

// Each pattern is written so that a search costs time linear in the line's length:
// no repetition is followed by anything that could make the engine rescan it from
// every later starting position.
struct Patterns {
  // The credential, connection, pointer and coordinate-key alternatives.
  Pattern dropped{
      "(?i)"
      "\\b(?:pair(?:ing)?[ _-]?code|session[ _-]?token|token|authorization|cookie|set-cookie|bearer)\\b\\s*[:=]"
      "|\\b(?:ufrag|ice-pwd)\\b"
      "|\\b(?:coordinates?|client[xy]|screen[xy]|page[xy]|scrollDelta)\\b"
      "|\\b[xy][\"']?\\s*[:=]",
      0};
  // A parenthesised number list is "(", blanks, a sign, a digit or "." and a later
  // ",". The first such opening decides: every later one starts after its end, so
  // a comma after a later one is after the first one too.
  Pattern numberListOpening{"\\(\\s*+[+-]?(?:\\d|\\.)", 0};
  // The boundaries demand exactly six digits standing alone: 1234567 and a123456 don't match.
  Pattern sixDigits{"\\b\\d{6}\\b", 0};
  // The cookie's name run, and "=value" when it follows. A name run that is not
  // followed by "=" and a value cannot become a match from any start inside it, so
  // the search goes on after the run.
  Pattern sessionCookie{"quavel_session[^\\s;=]*+(=\\S++)?", 0};
};

// If a pattern fails to compile, the exception leaves the static uninitialised and the next call
// tries again.
const Patterns& patterns() {
  static const Patterns p;  // compiled once per process, thread-safe initialisation
  return p;
}

// Decides whether a line must go. A failed search is returned at once, and scrubLine treats it
// like a hit.
Search droppedLineSearch(Matcher& m, const Patterns& p, const std::string& line) {
  Search s = m.search(p.dropped, line, 0);
  if (s != Search::notFound) return s;
  s = m.search(p.numberListOpening, line, 0);
  if (s != Search::found) return s;
  // The match ends just after the first digit or point, and the comma may be anywhere behind it.
  // In "point (12, 34)" the match "(1" ends at offset 8 and the comma is at 9, so the line is
  // dropped; "(12)" has no comma and stays.
  return line.find(',', m.group(0)->second) != std::string::npos ? Search::found : Search::notFound;
}

// Copies the line piece by piece, masking cookies that have a value. `copied` marks the end of the
// text already dealt with, `from` the place where the next search starts.
std::optional<std::string> maskSessionCookie(Matcher& m, const Pattern& cookie, const std::string& line) {
  std::string out;
  std::size_t copied = 0, from = 0;
  for (;;) {
    Search s = m.search(cookie, line, from);
    if (s == Search::failed) return std::nullopt;
    if (s == Search::notFound) break;
    auto whole = *m.group(0);
    // Without group 1 the name has no value: `copied` stays put, so the name is written out later
    // along with the text after it.
    if (m.group(1)) {
      out.append(line, copied, whole.first - copied);
      // The fixed name also replaces a longer one: "quavel_session_v2=zz end" becomes
      // "quavel_session=[omitted] end". The value runs to the next blank, so a ";" inside it goes
      // too.
      out += "quavel_session=[omitted]";
      copied = whole.second;
    }
    // A match is at least as long as the cookie name, so the search moves forward and the loop
    // ends.
    from = whole.second;
  }
  out.append(line, copied, std::string::npos);
  return out;
}

// Returns nullopt when the line must be replaced as a whole, either because a rule hit or because
// one of the searches gave up. The drop rules see the line before masking has changed it.
std::optional<std::string> scrubLine(Matcher& m, const std::string& line) {
  const auto& p = patterns();
  if (droppedLineSearch(m, p, line) != Search::notFound) return std::nullopt;
  auto masked = m.replaceAll(p.sixDigits, line, "[6-digit omitted]");
  if (!masked) return std::nullopt;
  return maskSessionCookie(m, p.sessionCookie, *masked);
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long, counts as
// one. The text must be valid UTF-8.
std::size_t codePoints(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Splits at every newline-set character; returns the pieces, empty ones included.
std::vector<std::string> splitLines(const std::string& s) {
  // n breaks give n + 1 pieces, so an empty text yields one empty piece and "a\r\nb" yields "a",
  // "" and "b".
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t width = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r')
      width = 1;
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
      width = 2;
    else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      width = 3;
    if (width == 0) {
      current.push_back(s[i]);
      continue;
    }
    lines.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it must be cleared before the next line is
    // collected.
    current.clear();
    // The loop adds the last step itself; a three-byte break advances by two here.
    i += width - 1;
  }
  lines.push_back(std::move(current));
  return lines;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The needle must not be empty: find would succeed at the current position again and again while
// the text grew. The caller filters empty secrets out.
void replaceLiteral(std::string& text, const std::string& needle, const std::string& with) {
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), with);
    // Skips the inserted text, so a needle that occurs inside the replacement isn't replaced again
    // in this pass.
    pos += with.size();
  }
}

// Strips ASCII blanks only. An all-blank text gives an empty string, which is what send tests for.
std::string trimmed(const std::string& s) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && ws(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string sanitizeDiagnosticText(std::string_view value, const std::vector<std::string>& secrets,
                                   const DiagnosticPatternLimits& limits) {
  // Repairing comes first because the searches below run without a UTF check. The secrets get the
  // same repair, otherwise one holding invalid bytes would no longer match the text.
  std::string text = repairUtf8(value);
  std::vector<std::string> ordered;
  for (const auto& s : secrets)
    if (!s.empty()) ordered.push_back(repairUtf8(s));
  // If 482913 were replaced before ab482913cd, the result would be ab[redacted]cd with the ends of
  // the longer secret still readable. Secrets of equal length keep the caller's order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return codePoints(a) > codePoints(b); });
  // Done before the split, so a secret that contains a line break is still found.
  for (const auto& s : ordered) replaceLiteral(text, s, "[redacted]");

  Matcher matcher(limits);
  auto lines = splitLines(text);
  for (auto& line : lines) {
    // Fails closed: a line the patterns could not finish with is never kept.
    auto scrubbed = scrubLine(matcher, line);
    line = scrubbed ? std::move(*scrubbed) : std::string("[Sensitive detail omitted]");
  }
  return join(lines, "\n");
}

// The form for normal use, with the default limits.
std::string sanitizeDiagnosticText(std::string_view value, const std::vector<std::string>& secrets) {
  return sanitizeDiagnosticText(value, secrets, DiagnosticPatternLimits{});
}

std::string operatingSystemVersionText() {
  std::ifstream in("/etc/os-release");
  std::string line;
  // A missing file fails the first getline, and the function goes on to uname.
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string v = line.substr(12);
    // Quotes are removed only as a matching pair; the size check keeps a lone quote from counting
    // as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  utsname u{};
  if (uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  return "Unknown";
}

// An empty file gives an empty string: inserting an empty buffer sets the fail state of `s`, not
// of `in`, and only `in` is tested.
std::string readUtf8File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  std::string text = s.str();
  // A text is taken as valid when the repair changes nothing in it.
  if (repairUtf8(text) != text) throw std::runtime_error(path + " is not UTF-8");
  return text;
}

std::string readLogTail(const std::string& path, std::size_t maxLines, std::size_t maxBytes) {
  // Non-blocking open: a FIFO or a device at the log's path must not hang us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  // Closes the descriptor on the normal return and on the throws below alike.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Asks the open descriptor, not the path, so the type check and the reads concern the same file
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");

  constexpr std::size_t kPiece = 64 * 1024;
  const auto isBreak = [](char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // The size is fixed here; what is appended during the read is left out. `position` is the file
  // offset where `tail` begins and moves towards 0.
  std::size_t position = static_cast<std::size_t>(st.st_size);
  std::string tail;
  for (;;) {
    // A 150 KiB file is read as 64, 64 and 22 KiB. The piece is 0 for an empty file or once
    // maxBytes is used up.
    std::size_t piece = std::min({kPiece, position, maxBytes - tail.size()});
    if (piece == 0) break;
    std::string chunk(piece, '\0');
    std::size_t got = 0;
    while (got < piece) {
      ssize_t n = ::pread(fd, chunk.data() + got, piece - got, static_cast<off_t>(position - piece + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
      // The file was cut after fstat; without this the loop would spin, as pread keeps returning 0
      // beyond the end.
      if (n == 0) throw std::runtime_error(path + " shrank while being read");
      got += static_cast<std::size_t>(n);
    }
    position -= piece;
    tail.insert(0, chunk);
    if (position == 0) break;
    // Enough whole lines after the first (possibly cut) one?
    auto firstBreak = std::find_if(tail.begin(), tail.end(), isBreak);
    if (firstBreak == tail.end()) continue;
    std::size_t lines = 0;
    for (const auto& l : splitLines(std::string(firstBreak + 1, tail.end())))
      if (!l.empty()) ++lines;
    if (lines >= maxLines) break;
  }
  // When the start of the file wasn't reached, everything up to the first break goes, or the whole
  // tail if there is none. Breaking only at single ASCII bytes works even if the piece began
  // inside a multi-byte character.
  if (position > 0) {
    auto firstBreak = std::find_if(tail.begin(), tail.end(), isBreak);
    tail.erase(tail.begin(), firstBreak == tail.end() ? tail.end() : firstBreak + 1);
  }
  // Checked after the trim, since a character split at the front would otherwise make a valid log
  // fail.
  if (repairUtf8(tail) != tail) throw std::runtime_error(path + " is not UTF-8");
  return tail;
}

// A named coroutine, not a lambda one: g++ 12 destroys by-value parameters of
// lambda coroutines twice.
static asio::awaitable<std::string> readLogTailAwaitable(std::string path, std::size_t maxLines) {
  // The read is an ordinary blocking call without a suspension point; maxBytes keeps its default
  // of 1 MiB.
  co_return readLogTail(path, maxLines);
}

// tm_year counts from 1900 and tm_mon from 0, so 126 and 8 give 202609. Two reports from the same
// minute get the same name.
std::string diagnosticReportFileName(const std::tm& civilTime) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d", civilTime.tm_year + 1900, civilTime.tm_mon + 1,
                civilTime.tm_mday, civilTime.tm_hour, civilTime.tm_min);
  return std::string("quavel-report-") + stamp + ".txt";
}

std::string diagnosticReportFileName(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm civil{};
  // Fills a caller-owned struct, whereas localtime returns shared storage that another thread
  // could overwrite.
  localtime_r(&t, &civil);
  return diagnosticReportFileName(civil);
}

void saveDiagnosticReportFile(const std::string& path, std::string_view text) {
  std::filesystem::path target(path);
  auto folder = target.parent_path();
  // A bare file name has no parent path; "." makes the temporary file and the folder sync use the
  // current directory.
  if (folder.empty()) folder = ".";
  // It sits beside the target because a rename can't cross file systems.
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  // Replaces the X's in `temporary` itself, so the string holds the real name for the later unlink
  // and rename.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + folder.string());
  auto fail = [&](const char* what) {
    // Saved first, because close and unlink may change errno.
    int err = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + path);
  };
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write");
    // write may take fewer bytes than asked; the loop goes on from there.
    written += static_cast<std::size_t>(n);
  }
  // Must precede the rename, or a crash could leave the new name pointing at data that never
  // reached the disk.
  if (::fsync(fd) != 0) fail("cannot write");
  // Handled apart from `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + path);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(err, std::generic_category(), "cannot save " + path);
  }
  // The rename itself survives a crash only once the folder is on disk too.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so an error at this point isn't reported.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

DiagnosticReportBuilder::DiagnosticReportBuilder(Executor executor, std::shared_ptr<DiagnosticUploading> uploader,
                                                 Providers providers)
    : Actor(std::move(executor)), uploader_(std::move(uploader)), providers_(std::move(providers)) {
  // Must come before the cast to size_t below, where -5 would turn into a huge line count.
  if (providers_.maxLogLines < 0) providers_.maxLogLines = 0;
  auto fixed = [](std::string v) {
    // The coroutine reads `v` from the lambda object, not from its own frame, so that object must
    // outlive the call. It is stored in providers_, which the builder keeps.
    return [v]() -> asio::awaitable<std::string> { co_return v; };
  };
  if (!providers_.secrets)
    providers_.secrets = []() -> asio::awaitable<std::vector<std::string>> { co_return std::vector<std::string>{}; };
  if (!providers_.appVersion) providers_.appVersion = fixed("Unknown");
  if (!providers_.osVersion)
    providers_.osVersion = []() -> asio::awaitable<std::string> { co_return operatingSystemVersionText(); };
  if (!providers_.permissions) providers_.permissions = fixed("");
  if (!providers_.networkInterfaces) providers_.networkInterfaces = fixed("");
  if (!providers_.readLog) {
    auto lines = static_cast<std::size_t>(providers_.maxLogLines);
    providers_.readLog = [lines](std::string path) { return readLogTailAwaitable(std::move(path), lines); };
  }
}

// The constructor is private because shared_from_this works only on an object owned by a
// shared_ptr.
std::shared_ptr<DiagnosticReportBuilder> DiagnosticReportBuilder::create(Executor executor,
                                                                         std::shared_ptr<DiagnosticUploading> uploader,
                                                                         Providers providers) {
  return std::shared_ptr<DiagnosticReportBuilder>(
      new DiagnosticReportBuilder(std::move(executor), std::move(uploader), std::move(providers)));
}

asio::awaitable<DiagnosticReport> DiagnosticReportBuilder::build() {
  // Keeps the builder alive until the work ends. An awaitable starts when it is awaited, so the
  // caller must hold the builder until then.
  auto self = shared_from_this();
  auto op = onStrand([self] { return self->buildOnStrand(); });
  co_return co_await std::move(op);
}

asio::awaitable<DiagnosticReport> DiagnosticReportBuilder::buildOnStrand() {
  auto a = providers_.appVersion();
  std::string app = co_await std::move(a);
  auto o = providers_.osVersion();
  std::string os = co_await std::move(o);
  auto p = providers_.permissions();
  std::string permissions = co_await std::move(p);
  auto n = providers_.networkInterfaces();
  std::string network = co_await std::move(n);

  std::string logs;
  // With a count of 0 the reader isn't called and the section stays empty.
  if (providers_.maxLogLines > 0) {
    bool readable = true;
    std::string raw;
    try {
      auto r = providers_.readLog(providers_.logPath);
      raw = co_await std::move(r);
    } catch (...) {
      readable = false;
    }
    if (!readable) {
      logs = "[Recent logs unavailable]";
    } else {
      std::vector<std::string> kept;
      for (auto& line : splitLines(raw))
        if (!line.empty()) kept.push_back(std::move(line));
      auto keep = static_cast<std::size_t>(providers_.maxLogLines);
      // A reader may return more than was asked for, and the default one does. With 151 non-empty
      // lines and a limit of 100 the first 51 go.
      if (kept.size() > keep) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(keep));
      logs = join(kept, "\n");
    }
  }

  // Fetched after the texts, so the list is no older than what it is applied to.
  auto s = providers_.secrets();
  std::vector<std::string> secrets = co_await std::move(s);
  const std::pair<const char*, std::string*> sections[] = {
      {"App version", &app}, {"macOS version", &os}, {"Permissions", &permissions},
      {"Network interfaces", &network}, {"Recent logs", &logs}};
  std::vector<std::string> parts;
  // The values are scrubbed one by one and the titles not at all, so a rule that hits a value
  // can't remove a heading.
  for (const auto& [title, value] : sections)
    parts.push_back(std::string(title) + ":\n" + sanitizeDiagnosticText(*value, secrets));
  co_return DiagnosticReport{join(parts, "\n\n")};
}

// Stores the report and returns its text unchanged; the scrubbing took place in build. A later
// call replaces the stored report, so an earlier one can no longer be sent.
asio::awaitable<std::string> DiagnosticReportBuilder::redactedText(DiagnosticReport report) {
  auto self = shared_from_this();
  auto op = onStrand([self, report]() -> asio::awaitable<std::string> {
    self->previewedReport_ = report;
    co_return report.text;
  });
  co_return co_await std::move(op);
}

// User, password and fragment are refused by being present, even if empty. A query is allowed.
bool DiagnosticReportBuilder::isAcceptableEndpoint(const std::string& url) {
  auto parts = splitUrl(url);
  if (!parts) return false;
  if (parts->scheme != "https") return false;
  if (!parts->host || parts->host->empty()) return false;
  if (parts->user || parts->password || parts->fragment) return false;
  return true;
}

asio::awaitable<void> DiagnosticReportBuilder::send(DiagnosticReport report, std::string url) {
  auto self = shared_from_this();
  auto op = onStrand([self, report = std::move(report), url = std::move(url)]() mutable {
    return self->sendOnStrand(std::move(report), std::move(url));
  });
  co_await std::move(op);
}

asio::awaitable<void> DiagnosticReportBuilder::send(DiagnosticReport report, std::optional<std::string> url) {
  // Trimming serves this test only; the URL itself is passed on with its blanks.
  if (!url || trimmed(*url).empty()) throw DiagnosticReportError(DiagnosticReportError::Kind::endpointNotConfigured);
  // Passing the plain string selects the other overload, so this isn't a recursion.
  auto op = send(std::move(report), std::move(*url));
  co_await std::move(op);
}

// The endpoint is checked first, so a bad URL gives invalidEndpoint even when nothing was
// previewed. The stored preview isn't cleared, which lets the same report be sent again, for
// example after a failed upload.
asio::awaitable<void> DiagnosticReportBuilder::sendOnStrand(DiagnosticReport report, std::string url) {
  if (!isAcceptableEndpoint(url)) throw DiagnosticReportError(DiagnosticReportError::Kind::invalidEndpoint);
  if (!previewedReport_ || previewedReport_->text != report.text)
    throw DiagnosticReportError(DiagnosticReportError::Kind::previewRequired);
  auto upload = uploader_->upload(report.text, url);
  co_await std::move(upload);
}

}  // namespace quavel
