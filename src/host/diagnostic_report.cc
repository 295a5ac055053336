#include "host/diagnostic_report.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/curl_https_client.h"
#include "host/privileged_command_runner.h"

namespace quavel {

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

class Pattern {
 public:
  Pattern(const char* text, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, options | PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (!code_) throw std::logic_error(std::string("bad built-in pattern: ") + text);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool found(const std::string& subject) const {
    auto* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

  std::string replaceAll(const std::string& subject, const std::string& replacement) const {
    std::string out(subject.size() + replacement.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
      PCRE2_SIZE length = out.size();
      int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
                                nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      if (rc >= 0) {
        out.resize(length);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) break;
      out.assign(length + 1, '\0');
    }
    // Never let an unscrubbed line through.
    return "[Sensitive detail omitted]";
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct Patterns {
  Pattern dropped{
      "(?i)"
      "\\b(?:pair(?:ing)?[ _-]?code|session[ _-]?token|token|authorization|cookie|set-cookie|bearer)\\b\\s*[:=]"
      "|\\b(?:ufrag|ice-pwd)\\b"
      "|\\b(?:coordinates?|client[xy]|screen[xy]|page[xy]|scrollDelta)\\b"
      "|\\b[xy][\"']?\\s*[:=]"
      "|\\(\\s*[+-]?(?:\\d|\\.)[^\\n]*,",
      0};
  Pattern sixDigits{"\\b\\d{6}\\b", 0};
  Pattern sessionCookie{"quavel_session[^\\s;=]*=\\S+", 0};
};

const Patterns& patterns() {
  static const Patterns p;  // compiled once per process, thread-safe initialisation
  return p;
}

std::size_t codePoints(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Splits at every newline-set character; returns the pieces, empty ones included.
std::vector<std::string> splitLines(const std::string& s) {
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
    current.clear();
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

void replaceLiteral(std::string& text, const std::string& needle, const std::string& with) {
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), with);
    pos += with.size();
  }
}

std::string trimmed(const std::string& s) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && ws(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string sanitizeDiagnosticText(std::string_view value, const std::vector<std::string>& secrets) {
  std::string text = repairUtf8(value);
  std::vector<std::string> ordered;
  for (const auto& s : secrets)
    if (!s.empty()) ordered.push_back(repairUtf8(s));
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return codePoints(a) > codePoints(b); });
  for (const auto& s : ordered) replaceLiteral(text, s, "[redacted]");

  const auto& p = patterns();
  auto lines = splitLines(text);
  for (auto& line : lines) {
    if (p.dropped.found(line)) {
      line = "[Sensitive detail omitted]";
      continue;
    }
    line = p.sixDigits.replaceAll(line, "[6-digit omitted]");
    line = p.sessionCookie.replaceAll(line, "quavel_session=[omitted]");
  }
  return join(lines, "\n");
}

std::string operatingSystemVersionText() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  utsname u{};
  if (uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  return "Unknown";
}

std::string readUtf8File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  std::string text = s.str();
  if (repairUtf8(text) != text) throw std::runtime_error(path + " is not UTF-8");
  return text;
}

DiagnosticReportBuilder::DiagnosticReportBuilder(Executor executor, std::shared_ptr<DiagnosticUploading> uploader,
                                                 Providers providers)
    : Actor(std::move(executor)), uploader_(std::move(uploader)), providers_(std::move(providers)) {
  if (providers_.maxLogLines < 0) providers_.maxLogLines = 0;
  auto fixed = [](std::string v) {
    return [v]() -> asio::awaitable<std::string> { co_return v; };
  };
  if (!providers_.secrets)
    providers_.secrets = []() -> asio::awaitable<std::vector<std::string>> { co_return std::vector<std::string>{}; };
  if (!providers_.appVersion) providers_.appVersion = fixed("Unknown");
  if (!providers_.osVersion)
    providers_.osVersion = []() -> asio::awaitable<std::string> { co_return operatingSystemVersionText(); };
  if (!providers_.permissions) providers_.permissions = fixed("");
  if (!providers_.networkInterfaces) providers_.networkInterfaces = fixed("");
  if (!providers_.readLog)
    providers_.readLog = [](std::string path) -> asio::awaitable<std::string> { co_return readUtf8File(path); };
}

std::shared_ptr<DiagnosticReportBuilder> DiagnosticReportBuilder::create(Executor executor,
                                                                         std::shared_ptr<DiagnosticUploading> uploader,
                                                                         Providers providers) {
  return std::shared_ptr<DiagnosticReportBuilder>(
      new DiagnosticReportBuilder(std::move(executor), std::move(uploader), std::move(providers)));
}

asio::awaitable<DiagnosticReport> DiagnosticReportBuilder::build() {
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
      if (kept.size() > keep) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(keep));
      logs = join(kept, "\n");
    }
  }

  auto s = providers_.secrets();
  std::vector<std::string> secrets = co_await std::move(s);
  const std::pair<const char*, std::string*> sections[] = {
      {"App version", &app}, {"macOS version", &os}, {"Permissions", &permissions},
      {"Network interfaces", &network}, {"Recent logs", &logs}};
  std::vector<std::string> parts;
  for (const auto& [title, value] : sections)
    parts.push_back(std::string(title) + ":\n" + sanitizeDiagnosticText(*value, secrets));
  co_return DiagnosticReport{join(parts, "\n\n")};
}

asio::awaitable<std::string> DiagnosticReportBuilder::redactedText(DiagnosticReport report) {
  auto self = shared_from_this();
  auto op = onStrand([self, report]() -> asio::awaitable<std::string> {
    self->previewedReport_ = report;
    co_return report.text;
  });
  co_return co_await std::move(op);
}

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
  if (!url || trimmed(*url).empty()) throw DiagnosticReportError(DiagnosticReportError::Kind::endpointNotConfigured);
  auto op = send(std::move(report), std::move(*url));
  co_await std::move(op);
}

asio::awaitable<void> DiagnosticReportBuilder::sendOnStrand(DiagnosticReport report, std::string url) {
  if (!isAcceptableEndpoint(url)) throw DiagnosticReportError(DiagnosticReportError::Kind::invalidEndpoint);
  if (!previewedReport_ || previewedReport_->text != report.text)
    throw DiagnosticReportError(DiagnosticReportError::Kind::previewRequired);
  auto upload = uploader_->upload(report.text, url);
  co_await std::move(upload);
}

}  // namespace quavel
