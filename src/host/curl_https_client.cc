/*
 * Runs each HTTPS request as a blocking libcurl transfer on its own thread and hands the result to
 * the awaiting coroutine. getHttps and postHttps put the request into a shared Transfer, and
 * TransferThreads starts a thread whose job sets up an easy handle in performGet or performPost
 * and lets perform drive it. The Transfer is where the two sides meet: its mutex guards the cancel
 * flag and the multi handle that a cancel wakes. curl's global set-up has to come before the first
 * transfer, so both entry points start with initCurlOnce. splitUrl stands apart and only parses
 * text.
 */
#include "host/curl_https_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <list>
#include <mutex>
#include <thread>

#include "async/blocking.h"

namespace quavel {
namespace {

// Shared by the coroutine, its job and the thread list through a shared_ptr, so it lives until the
// last of them lets go. A transfer fills either request or get, not both.
struct Transfer {
  HttpsPost request;
  HttpsGet get;
  std::string body;       // the GET's answer so far
  // Written by collectBody and read by performGet on the same transfer thread, so it needs no
  // lock.
  bool bodyTooLong = false;
  std::mutex m;
  bool cancelled = false;
  CURLM* multi = nullptr;  // set while the transfer runs; woken on cancel

  // The wake-up is sent under the lock because perform clears multi under the same lock before it
  // frees the handle. A cancel that comes before multi is set still works: perform tests the flag
  // before its first step.
  void cancel() {
    std::lock_guard l(m);
    cancelled = true;
    if (multi) curl_multi_wakeup(multi);
  }
  bool isCancelled() {
    std::lock_guard l(m);
    return cancelled;
  }
};

// The threads transfers run on. Each frees the TLS library's per-thread state
// before it ends. At exit the running ones are cancelled and joined before the
// TLS library tears its global state down under them.
class TransferThreads {
 public:
  // job has to keep its exceptions to itself, since one that left the thread function would end
  // the program.
  template <class Job>
  void start(std::shared_ptr<Transfer> transfer, Job job) {
    // Held until the new thread is stored in its entry. A job that ends at once must wait for m_
    // before it sets done, so reapLocked cannot meet a done entry with no thread in it.
    std::lock_guard l(m_);
    reapLocked();
    auto& entry = entries_.emplace_back();
    entry.transfer = std::move(transfer);
    Entry* e = &entry;
    entry.thread = std::thread([this, e, job = std::move(job)]() mutable {
      job();
      OPENSSL_thread_stop();
      std::lock_guard l(m_);
      e->done = true;
      cv_.notify_all();
    });
  }

  // All transfers are cancelled before the wait, so they wind down side by side and share one
  // limit. The wait releases m_, which each thread needs to report that it is done.
  void cancelAllAndJoin(std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    for (auto& e : entries_) e.transfer->cancel();
    cv_.wait_for(l, limit, [&] {
      for (auto& e : entries_)
        if (!e.done) return false;
      return true;
    });
    for (auto& e : entries_) {
      if (e.done) e.thread.join();
      else e.thread.detach();  // stuck in a name lookup; not waited for any longer
    }
    entries_.clear();
  }

 private:
  struct Entry {
    std::shared_ptr<Transfer> transfer;
    std::thread thread;
    bool done = false;
  };

  // The caller holds m_. A done thread needs the lock no more, so joining it here cannot deadlock.
  // Finished entries stay in the list until the next start or the exit handler.
  void reapLocked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done) {
        it->thread.join();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  // A list, because each running thread keeps a pointer to its entry, and adding or erasing others
  // must not move it.
  std::list<Entry> entries_;
};

TransferThreads& transferThreads() {
  // Never destroyed: a thread that outlives the wait at exit may still touch it.
  static auto* threads = new TransferThreads;
  return *threads;
}

void initCurlOnce() {
  static std::once_flag once;
  // Callers that arrive during the first call wait here until the set-up is complete.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Registered after the TLS library's own exit handler, so it runs first.
    std::atexit([] { transferThreads().cancelAllAndJoin(std::chrono::seconds(5)); });
  });
}

// Claims the whole chunk as consumed, because curl treats a smaller count as a write error.
// Without a callback curl would print the body to stdout.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Drives one easy handle on a multi handle of its own, so a cancel wakes the
// wait at once instead of at curl's next progress tick.
CURLcode perform(Transfer& t, CURL* c) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  {
    std::lock_guard l(t.m);
    // From here on a cancel can wake the poll below.
    t.multi = multi.get();
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    if (t.isCancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    // The end is taken from curl's message queue and not from running, because the message carries
    // the transfer's result code.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    // Sleeps for at most 1000 ms. curl remembers a wake-up sent between the flag test and this
    // call and returns at once, so a cancel in that gap is not lost.
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  {
    // Must come before the multi handle is freed on return: a later cancel then finds null and
    // only sets the flag.
    std::lock_guard l(t.m);
    t.multi = nullptr;
  }
  curl_multi_remove_handle(multi.get(), c);
  return result;
}

int performPost(Transfer& t) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw HttpsTransportError(CURLE_FAILED_INIT, "curl_easy_init failed");
  CURL* c = h.get();
  std::string contentType = "Content-Type: " + t.request.contentType;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, contentType.c_str());
  // Remove curl's own additions: the server gets only what we set.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  // curl keeps a pointer to the list and does not copy it, so the list has to live until perform
  // returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {0};
  // Fractions of a millisecond are cut off: 1.5 s gives 1500. curl reads a total time-out of 0 as
  // no limit.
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
  // curl does not copy the body, so it must stay unchanged until perform returns. The explicit
  // size below lets it contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (!t.request.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, t.request.caFile.c_str());

  CURLcode rc = perform(t, c);
  if (rc != CURLE_OK) {
    // The buffer can be empty, for instance when perform itself chose the code, so curl's general
    // text for the code stands in.
    std::string message = error[0] ? error : curl_easy_strerror(rc);
    throw HttpsTransportError(rc, message);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

size_t collectBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t bytes = size * n;
  // The stored body never exceeds the limit, so the subtraction cannot wrap. With a limit of
  // 1048576 and 1048000 bytes stored, 576 more fit and 577 end the transfer.
  if (bytes > t.get.maxBodyBytes - t.body.size()) {
    t.bodyTooLong = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t.body.append(data, bytes);
  return bytes;
}

HttpsResponse performGet(Transfer& t) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw HttpsTransportError(CURLE_FAILED_INIT, "curl_easy_init failed");
  CURL* c = h.get();
  char error[CURL_ERROR_SIZE] = {0};
  long timeoutMs = static_cast<long>(t.get.timeoutSeconds * 1000);

  curl_easy_setopt(c, CURLOPT_URL, t.get.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (!t.get.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, t.get.caFile.c_str());

  CURLcode rc = perform(t, c);
  // Tested before rc, so the caller learns of the size limit instead of getting curl's general
  // write error.
  if (t.bodyTooLong) {
    throw HttpsTransportError(CURLE_WRITE_ERROR,
                              "response body exceeds " + std::to_string(t.get.maxBodyBytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string message = error[0] ? error : curl_easy_strerror(rc);
    throw HttpsTransportError(rc, message);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpsResponse{static_cast<int>(status), std::move(t.body)};
}

}  // namespace

asio::awaitable<HttpsResponse> getHttps(HttpsGet request) {
  initCurlOnce();
  auto transfer = std::make_shared<Transfer>();
  transfer->get = std::move(request);
  // Both lambdas hold their own reference to the Transfer, so the thread can go on using it after
  // this coroutine has ended.
  auto launch = [transfer](auto job) { transferThreads().start(transfer, std::move(job)); };
  auto op = runBlockingWith<HttpsResponse>(launch, [transfer] { return performGet(*transfer); });
  auto response = co_await std::move(op);
  // An empty result means the wait ended without an answer. The thread may still be running, so it
  // is told to stop.
  if (!response) {
    transfer->cancel();
    throw HttpsTransportError(CURLE_ABORTED_BY_CALLBACK, "cancelled");
  }
  co_return std::move(*response);
}

asio::awaitable<int> postHttps(HttpsPost request) {
  initCurlOnce();
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  auto launch = [transfer](auto job) { transferThreads().start(transfer, std::move(job)); };
  auto op = runBlockingWith<int>(launch, [transfer] { return performPost(*transfer); });
  auto status = co_await std::move(op);
  if (!status) {
    transfer->cancel();
    throw HttpsTransportError(CURLE_ABORTED_BY_CALLBACK, "cancelled");
  }
  co_return *status;
}

// Schemes that curl cannot transfer are accepted too, so a caller that needs https has to check
// the scheme itself.
std::optional<UrlParts> splitUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  // No default scheme is guessed: a URL without one does not parse.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  // Copies one part and frees curl's string. A part that curl does not report becomes nullopt, and
  // percent escapes stay as written.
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
