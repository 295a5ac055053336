/*
 * Answers HTTPS requests on a loopback port as the test dictates and keeps the requests for
 * inspection. The constructor creates a CA and a server certificate, writes the CA to disk, binds
 * a port and starts one thread, which handles connections one after another in serve. mutex_
 * guards the answer function and the recorded requests, which the test's thread and the server's
 * thread share. The destructor wakes the server thread through a pipe and joins it before closing
 * the descriptors.
 */
#include "host/curl_test_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace quavel::testing {

std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

// Tells a header with an empty value from a missing one, which header() cannot do.
bool ReceivedRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

namespace {

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

// Without an issuer the certificate is self-signed: its own name becomes the issuer and its own
// key signs. The caller owns the result.
X509* newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  static long serial = 1;
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from one hour ago until one day from now, so a slightly slow clock does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so the extension is freed here.
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  }
  // Has to be last: the signature covers all the fields and extensions set above.
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

void writePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  PEM_write_X509(f, cert);
  std::fclose(f);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

struct TestHttpsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// The key is thrown away after signing, so the CA in the file can vouch for no server.
void TestHttpsServer::writeUnrelatedCa(const std::string& path) {
  EVP_PKEY* key = newKey();
  X509* ca = newCertificate(key, "Unrelated test CA", nullptr, nullptr, true);
  writePem(path, ca);
  X509_free(ca);
  EVP_PKEY_free(key);
}

TestHttpsServer::TestHttpsServer(const std::string& directory) : tls_(std::make_unique<Tls>()) {
  answer_ = [](const ReceivedRequest&, std::size_t) { return TestAnswer{}; };
  EVP_PKEY* caKey = newKey();
  X509* ca = newCertificate(caKey, "Quavel test CA", nullptr, nullptr, true);
  EVP_PKEY* key = newKey();
  X509* cert = newCertificate(key, "127.0.0.1", ca, caKey, false);
  caFile_ = directory + "/test-ca.pem";
  writePem(caFile_, ca);
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(tls_->ctx, cert);
  SSL_CTX_use_PrivateKey(tls_->ctx, key);
  // The context holds its own references to the certificate and key, so the local ones can go.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);

  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which asks the kernel for a free one; getsockname then reads back which it
  // chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  // Set only once every step has worked, so after an early return started() is false and no thread
  // exists.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TestHttpsServer::~TestHttpsServer() {
  if (thread_.joinable()) {
    // The byte's value does not matter; it only makes the pipe readable and so ends the poll in
    // serve.
    char b = 1;
    (void)!write(stopPipe_[1], &b, 1);
    thread_.join();
  }
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) close(fd);
}

void TestHttpsServer::answerWith(std::function<TestAnswer(const ReceivedRequest&, std::size_t)> answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

// Returns a copy, so the test can read it while the server thread records more.
std::vector<ReceivedRequest> TestHttpsServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t TestHttpsServer::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

void TestHttpsServer::serve() {
  // Connections left unanswered on purpose. They stay open until the server stops, so the client
  // meets its own time-out or cancel.
  std::vector<std::pair<SSL*, int>> held;
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each read gives up after 5 seconds, so a silent client cannot block the only server thread
    // for good.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    bool keep = false;
    // A failed handshake, such as from a client that does not trust the CA, leaves no recorded
    // request.
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buf[4096];
      std::size_t headEnd = std::string::npos;
      while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      if (headEnd != std::string::npos) {
        ReceivedRequest req;
        std::string head = data.substr(0, headEnd);
        std::size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so the target is the 2 characters from
        // index 5, "/a".
        auto sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
        req.method = requestLine.substr(0, sp1);
        req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
          std::size_t e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string line = head.substr(pos, e - pos);
          auto colon = line.find(':');
          if (colon != std::string::npos) req.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
          pos = e + 2;
        }
        // Without a Content-Length the text is empty, atoll gives 0 and no further body is read.
        std::size_t length = static_cast<std::size_t>(std::atoll(req.header("content-length").c_str()));
        // The reads for the head may already have brought in part of the body.
        req.body = data.substr(headEnd + 4);
        while (req.body.size() < length) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.body.append(buf, static_cast<std::size_t>(n));
        }
        TestAnswer answer;
        {
          std::lock_guard lock(mutex_);
          // Runs with mutex_ held, so the answer function must not call received(), count() or
          // answerWith(). The size is taken before the push, so the first request gets 0.
          // Recording comes before the reply, so a client that has its answer can rely on finding
          // its request.
          answer = answer_(req, received_.size());
          received_.push_back(req);
        }
        if (answer.never) {
          keep = true;
        } else {
          std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Test\r\nContent-Length: " +
                                 std::to_string(answer.body.size()) + "\r\nConnection: close\r\n";
          for (const auto& h : answer.extraHeaders) response += h + "\r\n";
          response += "\r\n";
          response += answer.body;
          SSL_write(ssl, response.data(), static_cast<int>(response.size()));
          SSL_shutdown(ssl);
        }
      }
    }
    if (keep) {
      held.emplace_back(ssl, fd);
    } else {
      SSL_free(ssl);
      close(fd);
    }
  }
  for (auto& [ssl, fd] : held) {
    SSL_free(ssl);
    close(fd);
  }
}

}  // namespace quavel::testing
