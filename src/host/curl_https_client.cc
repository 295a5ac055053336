#include "host/curl_https_client.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "async/blocking.h"

namespace quavel {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpsPost request;
  std::atomic<bool> cancelled{false};
};

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

int abortWhenCancelled(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->cancelled.load() ? 1 : 0;
}

int performPost(Transfer& t) {
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw HttpsTransportError(CURLE_FAILED_INIT, "curl_easy_init failed");
  CURL* c = h.get();
  std::string contentType = "Content-Type: " + t.request.contentType;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, contentType.c_str());
  // Remove curl's own additions: the server gets only what we set.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {0};
  long timeoutMs = static_cast<long>(t.request.timeoutSeconds * 1000);

  curl_easy_setopt(c, CURLOPT_URL, t.request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortWhenCancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (!t.request.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, t.request.caFile.c_str());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string message = error[0] ? error : curl_easy_strerror(rc);
    throw HttpsTransportError(rc, message);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

}  // namespace

asio::awaitable<int> postHttps(HttpsPost request) {
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  auto op = runBlocking<int>([transfer] { return performPost(*transfer); });
  auto status = co_await std::move(op);
  if (!status) {
    transfer->cancelled.store(true);
    throw HttpsTransportError(CURLE_ABORTED_BY_CALLBACK, "cancelled");
  }
  co_return *status;
}

std::optional<UrlParts> splitUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  // No default scheme is guessed: a URL without one does not parse.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  UrlParts p;
  auto scheme = part(CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  for (char& ch : *scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  p.scheme = *scheme;
  p.host = part(CURLUPART_HOST);
  // curl forgives "https:///path" and "https:host"; a URL without an authority
  // has no host.
  auto sep = url.find(':');
  if (url.compare(sep, 3, "://") != 0 || sep + 3 >= url.size() || url[sep + 3] == '/' || url[sep + 3] == '?' ||
      url[sep + 3] == '#')
    p.host = std::string();
  p.user = part(CURLUPART_USER);
  p.password = part(CURLUPART_PASSWORD);
  p.query = part(CURLUPART_QUERY);
  p.fragment = part(CURLUPART_FRAGMENT);
  return p;
}

}  // namespace quavel
