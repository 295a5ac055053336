#include "signaling/http_request.h"

#include <llhttp.h>

#include <algorithm>

namespace quavel {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> HttpRequest::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields) {
    if (equalsIgnoringCase(k, name)) out.emplace_back(v);
  }
  return out;
}

struct HttpRequestParser::Impl {
  HttpLimits limits;
  llhttp_settings_t settings{};
  llhttp_t parser{};
  HttpRequest current;
  std::string field;
  std::string value;
  bool inValue = false;
  bool started = false;
  bool complete = false;
  bool headTooLarge = false;
  bool headersDone = false;    // the current request's head has been read whole
  bool headPaused = false;     // parsing stopped at the end of the head
  bool folded = false;         // a header line continued on the next line
  std::size_t headBytes = 0;   // every byte of the current head so far
  char lastTwo[2] = {0, 0};    // the head's two latest bytes, across feeds

  // Counts head bytes and looks for a line break followed by white space: an
  // obsolete line folding, which two parsers may read differently.
  void scanHead(const char* at, std::size_t n) {
    headBytes += n;
    for (std::size_t i = 0; i < n; ++i) {
      char c = at[i];
      if ((c == ' ' || c == '\t') && lastTwo[0] == '\r' && lastTwo[1] == '\n') folded = true;
      lastTwo[0] = lastTwo[1];
      lastTwo[1] = c;
    }
  }

  static Impl& of(llhttp_t* p) { return *static_cast<Impl*>(p->data); }


  void finishField() {
    if (!inValue) return;
    // Field values come without leading white space; trailing OWS is not part of them.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    current.fields.emplace_back(std::move(field), std::move(value));
    field.clear();
    value.clear();
    inValue = false;
  }

  explicit Impl(HttpLimits l) : limits(l) {
    llhttp_settings_init(&settings);
    settings.on_message_begin = [](llhttp_t* p) {
      auto& s = of(p);
      s.started = true;
      return 0;
    };
    settings.on_method = [](llhttp_t* p, const char* at, std::size_t n) {
      auto& s = of(p);
      s.current.method.append(at, n);
      return 0;
    };
    settings.on_url = [](llhttp_t* p, const char* at, std::size_t n) {
      auto& s = of(p);
      s.current.target.append(at, n);
      return 0;
    };
        settings.on_header_field = [](llhttp_t* p, const char* at, std::size_t n) {
      auto& s = of(p);
      s.finishField();
      s.field.append(at, n);
      return 0;
    };
    settings.on_header_field_complete = [](llhttp_t* p) {
      auto& s = of(p);
      s.inValue = true;
      if (s.current.fields.size() + 1 > s.limits.maxHeaderFields) {
        s.headTooLarge = true;
        return -1;
      }
      return 0;
    };
    settings.on_header_value = [](llhttp_t* p, const char* at, std::size_t n) {
      auto& s = of(p);
      s.value.append(at, n);
      return 0;
    };
    settings.on_header_value_complete = [](llhttp_t* p) {
      of(p).finishField();
      return 0;
    };
    settings.on_headers_complete = [](llhttp_t* p) {
      auto& s = of(p);
      s.finishField();
      auto q = s.current.target.find('?');
      s.current.path = s.current.target.substr(0, q);
      s.current.upgrade = llhttp_get_upgrade(p) != 0;
      s.current.keepAlive = llhttp_should_keep_alive(p) != 0;
      // Stop here so that feed() knows exactly where the head ends.
      s.headPaused = true;
      return static_cast<int>(HPE_PAUSED);
    };
    settings.on_body = [](llhttp_t* p, const char* at, std::size_t n) {
      auto& s = of(p);
      if (s.current.body.size() + n > s.limits.maxBodyBytes) {
        s.current.bodyTooLarge = true;
        return -1;
      }
      s.current.body.append(at, n);
      return 0;
    };
    settings.on_message_complete = [](llhttp_t* p) {
      auto& s = of(p);
      s.complete = true;
      s.started = false;
      s.current.keepAlive = llhttp_should_keep_alive(p) != 0;
      // An upgrade ends parsing on its own (HPE_PAUSED_UPGRADE); pausing here
      // as well would hide where the new protocol's bytes start.
      return s.current.upgrade ? 0 : HPE_PAUSED;
    };
    llhttp_init(&parser, HTTP_REQUEST, &settings);
    parser.data = this;
  }
};

HttpRequestParser::HttpRequestParser(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
HttpRequestParser::~HttpRequestParser() = default;

bool HttpRequestParser::midRequest() const { return impl_->started && !impl_->complete; }

HttpRequestParser::Result HttpRequestParser::feed(const char* data, std::size_t size) {
  auto& s = *impl_;
  std::size_t offset = 0;
  if (!s.headersDone) {
    // Never hand llhttp more head than the limit allows, so the limit counts every
    // byte of the head (white space, colons and line ends too) and a long head is
    // refused before it is buffered.
    std::size_t room = s.limits.maxHeadBytes - std::min(s.headBytes, s.limits.maxHeadBytes);
    std::size_t slice = std::min(size, room + 1);
    if (llhttp_get_errno(&s.parser) == HPE_PAUSED) llhttp_resume(&s.parser);
    auto err = llhttp_execute(&s.parser, data, slice);
    if (err == HPE_PAUSED && s.headPaused) {
      auto pos = llhttp_get_error_pos(&s.parser);
      std::size_t head = pos ? static_cast<std::size_t>(pos - data) : slice;
      s.scanHead(data, head);
      s.headPaused = false;
      s.headersDone = true;
      if (s.headBytes > s.limits.maxHeadBytes) return {Status::failed, size, 431};
      if (s.folded) return {Status::failed, size, 400};
      // A declared body over the limit is refused before any of it is read.
      if ((s.parser.flags & F_CONTENT_LENGTH) && s.parser.content_length > s.limits.maxBodyBytes) {
        s.current.bodyTooLarge = true;
        s.current.keepAlive = false;
        s.complete = true;
        return {Status::complete, size, 0};
      }
      offset = head;
    } else if (err == HPE_OK) {
      s.scanHead(data, slice);
      if (s.headBytes > s.limits.maxHeadBytes) return {Status::failed, size, 431};
      if (s.folded) return {Status::failed, size, 400};
      return {Status::needMore, size, 0};
    } else {
      if (s.headTooLarge) return {Status::failed, size, 431};
      return {Status::failed, size, 400};
    }
  }
  if (llhttp_get_errno(&s.parser) == HPE_PAUSED) llhttp_resume(&s.parser);
  const char* rest = data + offset;
  auto err = llhttp_execute(&s.parser, rest, size - offset);
  auto consumedTo = [&] {
    auto pos = llhttp_get_error_pos(&s.parser);
    return pos ? static_cast<std::size_t>(pos - data) : size;
  };
  switch (err) {
    case HPE_OK:
      return {Status::needMore, size, 0};
    case HPE_PAUSED:
    case HPE_PAUSED_UPGRADE:
      if (s.complete) return {Status::complete, consumedTo(), 0};
      return {Status::failed, size, 400};
    default:
      if (s.current.bodyTooLarge) {
        s.complete = true;
        s.current.keepAlive = false;
        return {Status::complete, size, 0};
      }
      return {Status::failed, size, 400};
  }
}

HttpRequest HttpRequestParser::take() {
  auto& s = *impl_;
  HttpRequest out = std::move(s.current);
  s.current = HttpRequest{};
  s.complete = false;
  s.headBytes = 0;
  s.headersDone = false;
  s.headPaused = false;
  s.folded = false;
  s.lastTwo[0] = s.lastTwo[1] = 0;
  s.field.clear();
  s.value.clear();
  s.inValue = false;
  return out;
}

}  // namespace quavel
