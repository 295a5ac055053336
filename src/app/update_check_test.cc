#include "app/update_check.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "app/app_update_service.h"
#include "app/framework_updater.h"
#include "app/qt_test_app.h"
#include "async/testing/await.h"
#include "host/curl_test_https_server.h"

QUAVEL_QT_TEST_APP();

namespace quavel {
namespace {

namespace fs = std::filesystem;
using Outcome = UpdateCheckStatus::Outcome;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quavel-updater-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An Ed25519 key pair made for the test.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string publicKey() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    return std::string(reinterpret_cast<char*>(raw), len);
  }
  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return std::string(reinterpret_cast<char*>(sig), len);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string archiveBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<char>(x >> 16);
  }
  return bytes;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything in a folder (none when it does not exist).
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The feed and the archive served on loopback HTTPS, each answer chosen by the
// test.
class UpdateFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started());
    archive = archiveBytes(200 * 1024 + 7, 1);
    serve("/feed.json", feedFor("0.2.0", archive, signer.sign(archive)));
    serve("/dist/quavel_0.2.0_amd64.deb", archive);
    server.answerWith([this](const testing::ReceivedRequest& request, std::size_t) {
      std::lock_guard lock(m);
      auto it = answers.find(request.target);
      if (it != answers.end()) return it->second;
      testing::TestAnswer missing;
      missing.status = 404;
      return missing;
    });
  }

  void serve(const std::string& target, std::string body, int status = 200, std::vector<std::string> headers = {}) {
    std::lock_guard lock(m);
    answers[target] = testing::TestAnswer{status, std::move(headers), std::move(body)};
  }

  std::string feedFor(const std::string& version, const std::string& bytes, const std::string& signature) {
    return feedJson(version, server.url("/dist/quavel_" + version + "_amd64.deb"), bytes.size(), base64(signature));
  }

  static std::string feedJson(const std::string& version, const std::string& url, std::size_t length,
                              const std::string& signature) {
    return "{\"version\": \"" + version + "\", \"url\": \"" + url + "\", \"length\": " + std::to_string(length) +
           ", \"signature\": \"" + signature + "\"}";
  }

  UpdateCheckRequest request() {
    UpdateCheckRequest r;
    r.feedURL = server.url("/feed.json");
    r.publicKey = signer.publicKey();
    r.runningVersion = "0.1.0";
    r.updatesDirectory = updates;
    r.caFile = server.caFile();
    r.feedTimeoutSeconds = 10;
    r.archiveTimeoutSeconds = 10;
    return r;
  }

  UpdateCheckStatus check(UpdateCheckRequest r) { return testing::await(io, runUpdateCheck(std::move(r))); }

  std::size_t requestsFor(const std::string& target) {
    std::size_t n = 0;
    for (const auto& r : server.received()) n += r.target == target;
    return n;
  }

  TempDir dir;
  fs::path updates = dir.path() / "cache" / "quavel" / "updates";
  testing::TestHttpsServer server{dir.path().string()};
  SigningKey signer;
  std::string archive;
  asio::io_context io;
  std::mutex m;
  std::map<std::string, testing::TestAnswer> answers;
};

TEST_F(UpdateFeedTest, ASignedArchiveOfANewerVersionIsKeptUnderItsOwnName) {
  auto status = check(request());
  ASSERT_EQ(status.outcome, Outcome::updateReady) << status.text;
  fs::path kept = updates / "quavel_0.2.0_amd64.deb";
  EXPECT_EQ(status.archivePath, kept.string());
  EXPECT_EQ(status.version, "0.2.0");
  EXPECT_NE(status.text.find("0.2.0"), std::string::npos);
  EXPECT_NE(status.text.find(kept.string()), std::string::npos) << status.text;
  EXPECT_EQ(readFile(kept), archive);
  EXPECT_EQ(listing(updates), std::vector<std::string>{"quavel_0.2.0_amd64.deb"});
  EXPECT_EQ(fs::status(updates).permissions() & fs::perms::all, fs::perms::owner_all);

  // The feed is asked with a plain GET.
  auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/feed.json");
}

TEST_F(UpdateFeedTest, AKeptArchiveIsVerifiedAgainRatherThanTrusted) {
  ASSERT_EQ(check(request()).outcome, Outcome::updateReady);
  fs::path kept = updates / "quavel_0.2.0_amd64.deb";

  // Still whole: no second download.
  serve("/dist/quavel_0.2.0_amd64.deb", "", 500);
  auto again = check(request());
  EXPECT_EQ(again.outcome, Outcome::updateReady) << again.text;
  EXPECT_EQ(requestsFor("/dist/quavel_0.2.0_amd64.deb"), 1u);

  // Changed on disk: it is dropped, and a download that fails leaves nothing.
  {
    std::fstream f(kept, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5a' ^ archive[100]);
  }
  auto tampered = check(request());
  EXPECT_EQ(tampered.outcome, Outcome::failed) << tampered.text;
  EXPECT_TRUE(listing(updates).empty());

  // With the server whole again the archive comes back.
  serve("/dist/quavel_0.2.0_amd64.deb", archive);
  EXPECT_EQ(check(request()).outcome, Outcome::updateReady);
  EXPECT_EQ(readFile(kept), archive);
}

TEST_F(UpdateFeedTest, TheSameOrAnOlderVersionIsUpToDateAndNothingIsDownloaded) {
  for (const char* running : {"0.2.0", "0.2", "0.10.0", "1.0"}) {
    auto r = request();
    r.runningVersion = running;
    auto status = check(r);
    EXPECT_EQ(status.outcome, Outcome::upToDate) << running << ": " << status.text;
    EXPECT_NE(status.text.find(running), std::string::npos);
  }
  EXPECT_EQ(requestsFor("/dist/quavel_0.2.0_amd64.deb"), 0u);
  EXPECT_TRUE(listing(updates).empty());
}

TEST_F(UpdateFeedTest, EveryUnverifiedArchiveIsRefusedWithAClearTextAndNothingIsKept) {
  SigningKey stranger;
  std::string flipped = archive;
  flipped[archive.size() / 2] ^= 0x01;
  const std::string goodSignature = base64(signer.sign(archive));
  const std::string archiveURL = server.url("/dist/quavel_0.2.0_amd64.deb");
  struct Case {
    const char* name;
    std::function<void(UpdateCheckRequest&)> setUp;
    const char* says;
  } cases[] = {
      {"flipped byte", [&](UpdateCheckRequest&) { serve("/dist/quavel_0.2.0_amd64.deb", flipped); },
       "signature does not verify with the configured public key"},
      {"signed with another key",
       [&](UpdateCheckRequest&) { serve("/feed.json", feedFor("0.2.0", archive, stranger.sign(archive))); },
       "signature does not verify with the configured public key"},
      {"configured with another key", [&](UpdateCheckRequest& r) { r.publicKey = stranger.publicKey(); },
       "signature does not verify with the configured public key"},
      {"missing signature",
       [&](UpdateCheckRequest&) {
         serve("/feed.json", "{\"version\": \"0.2.0\", \"url\": \"" + archiveURL + "\", \"length\": " +
                                 std::to_string(archive.size()) + "}");
       },
       "the feed has no \"signature\""},
      {"empty signature",
       [&](UpdateCheckRequest&) { serve("/feed.json", feedJson("0.2.0", archiveURL, archive.size(), "")); },
       "\"signature\" is not standard base64"},
      {"length one more",
       [&](UpdateCheckRequest&) { serve("/feed.json", feedJson("0.2.0", archiveURL, archive.size() + 1, goodSignature)); },
       "bytes but the feed says"},
      {"length one less",
       [&](UpdateCheckRequest&) { serve("/feed.json", feedJson("0.2.0", archiveURL, archive.size() - 1, goodSignature)); },
       "longer than the feed's length"},
      {"http feed",
       [&](UpdateCheckRequest& r) { r.feedURL = "http://127.0.0.1:" + std::to_string(server.port()) + "/feed.json"; },
       "feed URL must be an https address"},
      {"http archive",
       [&](UpdateCheckRequest&) {
         serve("/feed.json", feedJson("0.2.0", "http://127.0.0.1:" + std::to_string(server.port()) +
                                                   "/dist/quavel_0.2.0_amd64.deb",
                                      archive.size(), goodSignature));
       },
       "archive URL must be an https address"},
      {"redirected feed",
       [&](UpdateCheckRequest&) { serve("/feed.json", "", 302, {"Location: " + server.url("/other.json")}); },
       "answered HTTP 302 (redirects are not followed)"},
      {"redirected archive",
       [&](UpdateCheckRequest&) { serve("/dist/quavel_0.2.0_amd64.deb", "", 301, {"Location: " + server.url("/x")}); },
       "answered HTTP 301 (redirects are not followed)"},
      {"untrusted certificate",
       [&](UpdateCheckRequest& r) {
         r.caFile = (dir.path() / "unrelated-ca.pem").string();
         testing::TestHttpsServer::writeUnrelatedCa(r.caFile);
       },
       "the feed could not be fetched"},
      {"repeated key in the feed",
       [&](UpdateCheckRequest&) {
         serve("/feed.json", "{\"version\": \"0.2.0\", \"version\": \"9.0\", \"url\": \"" + archiveURL +
                                 "\", \"length\": " + std::to_string(archive.size()) + ", \"signature\": \"" +
                                 goodSignature + "\"}");
       },
       "appears twice"},
  };
  for (const auto& c : cases) {
    SetUp();  // fresh answers
    auto r = request();
    c.setUp(r);
    std::size_t before = server.count();
    auto status = check(r);
    EXPECT_EQ(status.outcome, Outcome::failed) << c.name << ": " << status.text;
    EXPECT_TRUE(status.text.starts_with("업데이트를 확인하지 못했습니다: ")) << c.name << ": " << status.text;
    EXPECT_NE(status.text.find(c.says), std::string::npos) << c.name << ": " << status.text;
    EXPECT_TRUE(status.archivePath.empty()) << c.name;
    EXPECT_EQ(listing(updates), std::vector<std::string>{}) << c.name;
    // Redirects are never followed: one request for what redirected, nothing after it.
    if (std::string(c.name).starts_with("redirected")) {
      EXPECT_EQ(server.count() - before, std::string(c.name) == "redirected feed" ? 1u : 2u) << c.name;
    }
    if (std::string(c.name) == "http feed") {
      EXPECT_EQ(server.count(), before) << c.name;
    }
  }
}

TEST_F(UpdateFeedTest, AKeptNameNeverLeavesTheUpdatesFolder) {
  struct Case {
    const char* url;
    const char* kept;
  } cases[] = {
      {"https://h.example/dist/quavel_1.0_amd64.deb?x=1#y", "quavel_1.0_amd64.deb"},
      {"https://h.example/dist/..%2F..%2Fbashrc", "quavel-1.0.update"},
      {"https://h.example/dist/", "quavel-1.0.update"},
      {"https://h.example/dist/.hidden", "quavel-1.0.update"},
      {"https://h.example", "quavel-1.0.update"},
  };
  for (const auto& c : cases) {
    UpdateFeedEntry entry{"1.0", c.url, 1, std::string(64, 'x')};
    EXPECT_EQ(keptArchiveName(entry), c.kept) << c.url;
  }
}

TEST(UpdateFeedFormat, VersionsCompareNumberByNumber) {
  EXPECT_GT(compareVersions("0.10.0", "0.9.9"), 0);
  EXPECT_EQ(compareVersions("1.0", "1.0.0"), 0);
  EXPECT_EQ(compareVersions("01.2", "1.2"), 0);
  EXPECT_LT(compareVersions("1.2", "1.2.1"), 0);
  EXPECT_GT(compareVersions("100000000000000000000000.1", "99999999999999999999999.1"), 0);
  for (const std::string& bad :
       std::vector<std::string>{"", "1.", ".1", "1..2", "1.2a", "v1", " 1", "1.-2", std::string(33, '1')})
    EXPECT_FALSE(isDottedVersion(bad)) << bad;
  EXPECT_TRUE(isDottedVersion(std::string(32, '1')));
  EXPECT_TRUE(isDottedVersion("2026.12.26"));
}

TEST(UpdateFeedFormat, Base64IsStandardAndStrict) {
  EXPECT_EQ(decodeStandardBase64("aGVsbG8="), "hello");
  EXPECT_EQ(decodeStandardBase64("aGVsbA=="), "hell");
  EXPECT_EQ(decodeStandardBase64(""), "");
  for (const char* bad : {"aGVsbG8", "aGVsbG8=\n", "aGV sbG8=", "aGVs-G8=", "aG=sbG8=", "a===", "aGVsbG8=aGVs"})
    EXPECT_EQ(decodeStandardBase64(bad), std::nullopt) << bad;
}

// The whole path the settings window sees: service, updater, feed.
class UpdaterThroughServiceTest : public UpdateFeedTest {
 protected:
  std::unique_ptr<AppUpdateService> makeService() {
    HostInfo info = HostInfo::fromText("{\"CFBundleShortVersionString\": \"0.1.0\", \"QuavelUpdateFeedURL\": \"" +
                                       server.url("/feed.json") + "\", \"QuavelUpdatePublicEdKey\": \"" +
                                       base64(signer.publicKey()) + "\"}");
    auto service = std::make_unique<AppUpdateService>(
        info, std::nullopt, settings, [this](const std::string& url, const HostInfo& bundle) {
          FeedUpdaterOptions options;
          options.updatesDirectory = updates;
          options.caFile = server.caFile();
          options.feedTimeoutSeconds = 10;
          options.archiveTimeoutSeconds = 10;
          return std::make_shared<FrameworkUpdater>(url, bundle, options);
        });
    service->onChange = [this] { ++changes; };
    return service;
  }

  std::shared_ptr<AppSettings> settings = std::make_shared<AppSettings>(dir.path() / "Quavel.conf");
  int changes = 0;
};

TEST_F(UpdaterThroughServiceTest, StartingChecksAtOnceAndTheStatusSaysWhereTheVerifiedUpdateIs) {
  auto service = makeService();
  EXPECT_EQ(service->checkStatus(), std::nullopt);
  service->start();
  EXPECT_TRUE(service->availability().isReady());
  ASSERT_TRUE(testing::runEventsUntil([&] {
    auto s = service->checkStatus();
    return s && s->outcome != Outcome::checking;
  }));
  auto status = *service->checkStatus();
  ASSERT_EQ(status.outcome, Outcome::updateReady) << status.text;
  EXPECT_EQ(status.archivePath, (updates / "quavel_0.2.0_amd64.deb").string());
  EXPECT_EQ(readFile(status.archivePath), archive);
  // The completed check is the service's last check now, and it was signalled.
  ASSERT_TRUE(testing::runEventsUntil([&] { return service->lastCheckedAt().has_value(); }));
  EXPECT_EQ(service->availability(), UpdateAvailability::ready(service->lastCheckedAt()));
  EXPECT_GE(changes, 2);

  // A newer release, checked for when the user asks.
  std::string next = archiveBytes(4096, 2);
  serve("/feed.json", feedFor("0.3.0", next, signer.sign(next)));
  serve("/dist/quavel_0.3.0_amd64.deb", next);
  service->checkNow();
  ASSERT_TRUE(testing::runEventsUntil([&] {
    auto s = service->checkStatus();
    return s && s->outcome == Outcome::updateReady && s->version == "0.3.0";
  })) << service->checkStatus()->text;
  EXPECT_EQ(readFile(updates / "quavel_0.3.0_amd64.deb"), next);
}

TEST_F(UpdaterThroughServiceTest, ARefusedArchiveShowsWhyAndKeepsNothing) {
  std::string flipped = archive;
  flipped[0] ^= 0x80;
  serve("/dist/quavel_0.2.0_amd64.deb", flipped);
  auto service = makeService();
  service->start();
  ASSERT_TRUE(testing::runEventsUntil([&] {
    auto s = service->checkStatus();
    return s && s->outcome != Outcome::checking;
  }));
  auto status = *service->checkStatus();
  EXPECT_EQ(status.outcome, Outcome::failed);
  EXPECT_NE(status.text.find("signature does not verify"), std::string::npos) << status.text;
  EXPECT_TRUE(listing(updates).empty());
}

TEST_F(UpdaterThroughServiceTest, WhileStoppedNoCheckRunsEvenWhenAsked) {
  auto service = makeService();
  service->start();
  ASSERT_TRUE(testing::runEventsUntil([&] {
    auto s = service->checkStatus();
    return s && s->outcome != Outcome::checking;
  }));
  std::size_t before = server.count();
  service->stop();
  service->checkNow();
  testing::runEventsFor(std::chrono::milliseconds(200));
  EXPECT_EQ(server.count(), before);
}

TEST_F(UpdaterThroughServiceTest, DestroyingTheServiceDuringACheckEndsItCleanly) {
  serve("/feed.json", "", 200);
  server.answerWith([](const testing::ReceivedRequest&, std::size_t) {
    testing::TestAnswer hold;
    hold.never = true;
    return hold;
  });
  auto service = makeService();
  service->start();
  ASSERT_TRUE(testing::runEventsUntil([&] { return server.count() == 1; }));
  auto started = std::chrono::steady_clock::now();
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quavel
