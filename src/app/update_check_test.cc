/*
 * Checks the update feed code end to end against an HTTPS server on loopback whose answers each
 * test picks, using archives built and signed on the spot. One fixture calls runUpdateCheck()
 * directly and inspects the returned status, the updates folder and the requests the server
 * received. A second fixture builds on it and runs the service and its updater on a strand of
 * another thread, reaching them only by posted functions. Both start from a valid 0.2.0 release
 * offered to a running 0.1.0, and the refusal tests spoil one part of that picture. Plain tests at
 * the middle cover version comparison and base64 without a server.
 */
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
#include "app/update_test_support.h"
#include "async/testing/await.h"
#include <future>
#include <thread>
#include "host/curl_test_https_server.h"

namespace quavel {
namespace {

namespace fs = std::filesystem;
using testing::base64;
using testing::SigningKey;
using Outcome = UpdateCheckStatus::Outcome;

// Owns one fresh folder for the life of a test and removes it with everything inside. Two objects
// must not share a path, since the first to be destroyed would delete the folder under the other.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quavel-updater-XXXXXX").string();
    // mkdtemp() creates the folder and writes the chosen name over the six X's in place, so
    // pattern has to be a writable string.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code form of remove_all() reports trouble here instead of throwing, which inside a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Makes repeatable noise: equal size and seed give equal bytes, and the tests use other seeds to
// get other releases. Unsigned arithmetic wraps by definition, so the sequence does not depend on
// the build. With seed 1, x becomes 1103527590, x >> 16 is 16838, and the low eight bits give 0xC6
// as the first byte.
std::string archiveBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are used because the low bits of such a generator repeat after very few steps.
    b = static_cast<char>(x >> 16);
  }
  return bytes;
}

// Returns the bytes untranslated. A file that cannot be opened reads as an empty string, so
// comparing it with a real archive fails rather than throws.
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
  // Opening and advancing both report through ec, so a missing folder ends the loop before its
  // first round instead of throwing.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified; sorting lets tests compare the whole list with ==.
  std::sort(names.begin(), names.end());
  return names;
}

// The feed and the archive served on loopback HTTPS, each answer chosen by the
// test.
class UpdateFeedTest : public ::testing::Test {
 protected:
  // Puts up the valid starting point: a 0.2.0 package, a feed that matches it, and the handler
  // that looks answers up. It may be called again within a test, which puts these two answers back
  // while the signing key, the server and other targets' answers stay as they were.
  void SetUp() override {
    ASSERT_TRUE(server.started());
    // The payload is 204807 bytes, an odd number, so no even block size divides it and a last
    // partial block has to be handled.
    archive = testing::debianPackage("quavel", "0.2.0", archiveBytes(200 * 1024 + 7, 1));
    serve("/feed.json", feedFor("0.2.0", archive, signer.sign(archive)));
    serve("/dist/quavel_0.2.0_amd64.deb", archive);
    // The handler finds answers by exact target and returns a copy made under the lock, so serve()
    // can replace an entry while the server is up. A target nobody registered gets 404, which
    // makes an unexpected URL show up as a failed check.
    server.answerWith([this](const testing::ReceivedRequest& request, std::size_t) {
      std::lock_guard lock(m);
      auto it = answers.find(request.target);
      if (it != answers.end()) return it->second;
      testing::TestAnswer missing;
      missing.status = 404;
      return missing;
    });
  }

  // Replaces whatever the target answered before; the change counts from the next request on. The
  // lock is the one the server's handler takes.
  void serve(const std::string& target, std::string body, int status = 200, std::vector<std::string> headers = {}) {
    std::lock_guard lock(m);
    answers[target] = testing::TestAnswer{status, std::move(headers), std::move(body)};
  }

  // Builds a feed whose length is taken from bytes, while signature is the caller's raw 64 bytes
  // and may deliberately belong to something else. The URL follows the version, so "0.3.0" points
  // at /dist/quavel_0.3.0_amd64.deb, and the caller must serve the archive there as well.
  std::string feedFor(const std::string& version, const std::string& bytes, const std::string& signature) {
    return feedJson(version, server.url("/dist/quavel_" + version + "_amd64.deb"), bytes.size(), base64(signature));
  }

  // Joins the text without escaping, so no argument may contain a quote or backslash. Unlike
  // feedFor(), it expects the signature already in base64, which lets a test put malformed text
  // there.
  static std::string feedJson(const std::string& version, const std::string& url, std::size_t length,
                              const std::string& signature) {
    return "{\"version\": \"" + version + "\", \"url\": \"" + url + "\", \"length\": " + std::to_string(length) +
           ", \"signature\": \"" + signature + "\"}";
  }

  // A request that succeeds against the answers of SetUp(); tests alter single fields of it. The
  // caFile makes the test server's certificate acceptable, and the ten second limits replace
  // defaults of 30 and 1800 seconds so that a stuck transfer fails soon.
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

  // Blocks the test thread, running io, until the check has produced its status.
  UpdateCheckStatus check(UpdateCheckRequest r) { return testing::await(io, runUpdateCheck(std::move(r))); }

  // Counts over all requests received so far, not just the latest check. A test that expects no
  // second download therefore expects the count to stay at 1.
  std::size_t requestsFor(const std::string& target) {
    std::size_t n = 0;
    for (const auto& r : server.received()) n += r.target == target;
    return n;
  }

  // Declared first because updates and server are initialised from its path. Members are destroyed
  // in reverse order, so the folder is removed after the server is gone.
  TempDir dir;
  // Nothing creates this folder in advance; a successful check has to make it, and until then
  // listing() gives an empty list.
  fs::path updates = dir.path() / "cache" / "quavel" / "updates";
  testing::TestHttpsServer server{dir.path().string()};
  // One key pair per test: request() configures its public half, so archives signed with it verify
  // and those signed by another SigningKey do not.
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
  // Comparing the whole listing also proves that no partial or temporary file stayed beside the
  // archive.
  EXPECT_EQ(listing(updates), std::vector<std::string>{"quavel_0.2.0_amd64.deb"});
  // The mask keeps just the read, write and execute bits, so an inherited set-group-ID bit does
  // not matter. What must remain is 0700: the owner alone.
  EXPECT_EQ(fs::status(updates).permissions() & fs::perms::all, fs::perms::owner_all);

  // The feed is asked with a plain GET.
  auto received = server.received();
  // Exactly two requests, the feed and then the archive; a retry or an extra probe would fail
  // here.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/feed.json");
}

TEST_F(UpdateFeedTest, AKeptArchiveIsVerifiedAgainRatherThanTrusted) {
  ASSERT_EQ(check(request()).outcome, Outcome::updateReady);
  fs::path kept = updates / "quavel_0.2.0_amd64.deb";

  // Still whole: no second download.
  serve("/dist/quavel_0.2.0_amd64.deb", "", 500);
  // The archive's URL now answers 500, so updateReady can come only from the file already on disk.
  auto again = check(request());
  EXPECT_EQ(again.outcome, Outcome::updateReady) << again.text;
  EXPECT_EQ(requestsFor("/dist/quavel_0.2.0_amd64.deb"), 1u);

  // Changed on disk: it is dropped, and a download that fails leaves nothing.
  {
    // Opening for both reading and writing keeps the existing content; an output-only stream would
    // truncate it. The closing brace flushes and closes the file before the next check reads it.
    std::fstream f(kept, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    // XOR with a non-zero value always yields a different byte. The length stays the same, so a
    // length check alone could not notice the change.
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
  // The feed offers 0.2.0. "0.2" equals it because the missing number counts as 0, and "0.10.0" is
  // newer because 10 > 2, although plain text order would place it earlier.
  for (const char* running : {"0.2.0", "0.2", "0.10.0", "1.0"}) {
    auto r = request();
    r.runningVersion = running;
    auto status = check(r);
    EXPECT_EQ(status.outcome, Outcome::upToDate) << running << ": " << status.text;
    // The text must quote the running version as it was given, "0.2" and not a padded form.
    EXPECT_NE(status.text.find(running), std::string::npos);
  }
  EXPECT_EQ(requestsFor("/dist/quavel_0.2.0_amd64.deb"), 0u);
  EXPECT_TRUE(listing(updates).empty());
}

TEST_F(UpdateFeedTest, EveryUnverifiedArchiveIsRefusedWithAClearTextAndNothingIsKept) {
  SigningKey stranger;
  std::string flipped = archive;
  // One flipped bit leaves the length right, so the refusal has to come from the signature.
  flipped[archive.size() / 2] ^= 0x01;
  // Valid for the served archive, so the cases that use it fail for their own reason, such as a
  // wrong length or an http URL, and not for the signature.
  const std::string goodSignature = base64(signer.sign(archive));
  const std::string archiveURL = server.url("/dist/quavel_0.2.0_amd64.deb");
  // Each case changes the fresh request or the served answers through setUp, and says is a piece
  // of the text the user must then see. Matching the reason, not just the failure, shows that the
  // intended check did the refusing.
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
         // Written out by hand because feedJson() always includes the signature member.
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
         // Only the scheme is wrong here: path, length and signature are those of the good
         // archive.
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
         // The file must exist before the check starts, so it is written here. It holds an
         // authority that did not issue the server's certificate, which makes the TLS handshake
         // fail before any feed is read.
         r.caFile = (dir.path() / "unrelated-ca.pem").string();
         testing::TestHttpsServer::writeUnrelatedCa(r.caFile);
       },
       "the feed could not be fetched"},
      {"repeated key in the feed",
       [&](UpdateCheckRequest&) {
         // A parser that let the last member win would read version 9.0, and one that kept the
         // first would read 0.2.0; the feed has to be refused instead of choosing.
         serve("/feed.json", "{\"version\": \"0.2.0\", \"version\": \"9.0\", \"url\": \"" + archiveURL +
                                 "\", \"length\": " + std::to_string(archive.size()) + ", \"signature\": \"" +
                                 goodSignature + "\"}");
       },
       "appears twice"},
  };
  for (const auto& c : cases) {
    // Without this, a feed or archive spoiled by one case would still be served in the next and
    // could hide that case's own reason.
    SetUp();  // fresh answers
    auto r = request();
    c.setUp(r);
    // The server's count runs across all cases, so the request checks below work on the
    // difference.
    std::size_t before = server.count();
    auto status = check(r);
    EXPECT_EQ(status.outcome, Outcome::failed) << c.name << ": " << status.text;
    EXPECT_TRUE(status.text.starts_with("업데이트를 확인하지 못했습니다: ")) << c.name << ": " << status.text;
    EXPECT_NE(status.text.find(c.says), std::string::npos) << c.name << ": " << status.text;
    EXPECT_TRUE(status.archivePath.empty()) << c.name;
    EXPECT_EQ(listing(updates), std::vector<std::string>{}) << c.name;
    // Redirects are never followed: one request for what redirected, nothing after it.
    if (std::string(c.name).starts_with("redirected")) {
      // A redirected feed ends after its single request. A redirected archive needs two: the good
      // feed, then the archive URL that answers 301.
      EXPECT_EQ(server.count() - before, std::string(c.name) == "redirected feed" ? 1u : 2u) << c.name;
    }
    if (std::string(c.name) == "http feed") {
      // The plain http address is refused before anything is sent, so the count does not move.
      EXPECT_EQ(server.count(), before) << c.name;
    }
  }
}

TEST_F(UpdateFeedTest, AnOlderSignedReleaseOfferedAsNewerIsRefusedAndNothingIsKept) {
  // Release 0.1.5, genuinely signed, served by a feed that calls it 0.2.0.
  const std::string old = testing::debianPackage("quavel", "0.1.5", archiveBytes(4096, 5));
  const std::string url = server.url("/dist/quavel_0.2.0_amd64.deb");
  // Length and signature are both right for the old bytes. Only the version in the package's
  // control file can reveal that the feed relabelled it.
  serve("/feed.json", feedJson("0.2.0", url, old.size(), base64(signer.sign(old))));
  serve("/dist/quavel_0.2.0_amd64.deb", old);
  auto status = check(request());
  EXPECT_EQ(status.outcome, Outcome::failed) << status.text;
  EXPECT_NE(status.text.find("the signed package is version 0.1.5 but the feed offers it as 0.2.0"), std::string::npos)
      << status.text;
  EXPECT_NE(status.text.find("nothing was kept"), std::string::npos) << status.text;
  EXPECT_TRUE(listing(updates).empty());

  // The same release left under the feed's name by an earlier run is not trusted
  // either: it is dropped, fetched again and refused again.
  fs::create_directories(updates);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the check looks at it.
  std::ofstream(updates / "quavel_0.2.0_amd64.deb", std::ios::binary) << old;
  status = check(request());
  EXPECT_EQ(status.outcome, Outcome::failed) << status.text;
  EXPECT_NE(status.text.find("version 0.1.5"), std::string::npos) << status.text;
  EXPECT_TRUE(listing(updates).empty());

  // A signed archive that is no Debian package at all says so.
  const std::string plain = archiveBytes(4096, 6);
  // The signature is good here too, so the check gets as far as reading the package and fails
  // there.
  serve("/feed.json", feedJson("0.2.0", url, plain.size(), base64(signer.sign(plain))));
  serve("/dist/quavel_0.2.0_amd64.deb", plain);
  status = check(request());
  EXPECT_EQ(status.outcome, Outcome::failed) << status.text;
  EXPECT_NE(status.text.find("cannot be read as a Debian package"), std::string::npos) << status.text;
  EXPECT_TRUE(listing(updates).empty());
}

// The URL ends in latest.deb, yet the file must be named from the package's own name, version and
// architecture.
TEST_F(UpdateFeedTest, TheKeptNameIsWhatTheSignedPackageSaysItIs) {
  // The URL's name is the feed's word; the kept name comes from the control file.
  const std::string url = server.url("/dist/latest.deb");
  serve("/feed.json", feedJson("0.2.0", url, archive.size(), base64(signer.sign(archive))));
  serve("/dist/latest.deb", archive);
  auto status = check(request());
  ASSERT_EQ(status.outcome, Outcome::updateReady) << status.text;
  EXPECT_EQ(status.archivePath, (updates / "quavel_0.2.0_amd64.deb").string());
  EXPECT_EQ(listing(updates), std::vector<std::string>{"quavel_0.2.0_amd64.deb"});
}

// Calls keptArchiveName() directly with hostile or odd URLs. The query and fragment are cut off
// first; an escaped slash, an empty last segment, a leading dot or a URL without a path then falls
// back to a name built from the version.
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

// Covers padding with zeros ("1.0" equals "1.0.0"), leading zeros ("01.2" equals "1.2") and the
// exact limits of the accepted form.
TEST(UpdateFeedFormat, VersionsCompareNumberByNumber) {
  EXPECT_GT(compareVersions("0.10.0", "0.9.9"), 0);
  EXPECT_EQ(compareVersions("1.0", "1.0.0"), 0);
  EXPECT_EQ(compareVersions("01.2", "1.2"), 0);
  EXPECT_LT(compareVersions("1.2", "1.2.1"), 0);
  // Both first numbers exceed the 20 digits of the largest 64-bit value, so the comparison must
  // not convert them to machine integers.
  EXPECT_GT(compareVersions("100000000000000000000000.1", "99999999999999999999999.1"), 0);
  // Each entry breaks one rule: empty text, an empty number at the end, start or middle, a letter,
  // a space, a sign, and 33 characters, one above the limit. The 32-character string below is the
  // longest allowed.
  for (const std::string& bad :
       std::vector<std::string>{"", "1.", ".1", "1..2", "1.2a", "v1", " 1", "1.-2", std::string(33, '1')})
    EXPECT_FALSE(isDottedVersion(bad)) << bad;
  EXPECT_TRUE(isDottedVersion(std::string(32, '1')));
  EXPECT_TRUE(isDottedVersion("2026.12.26"));
}

// Five bytes need one padding character and four need two. The refused texts lack padding, contain
// a line break, a space or the URL-safe '-', or have padding in the wrong place or amount.
// "aGVsbG8=aGVs" has a length divisible by four, so counting characters alone would let it
// through.
TEST(UpdateFeedFormat, Base64IsStandardAndStrict) {
  EXPECT_EQ(decodeStandardBase64("aGVsbG8="), "hello");
  EXPECT_EQ(decodeStandardBase64("aGVsbA=="), "hell");
  EXPECT_EQ(decodeStandardBase64(""), "");
  for (const char* bad : {"aGVsbG8", "aGVsbG8=\n", "aGV sbG8=", "aGVs-G8=", "aG=sbG8=", "a===", "aGVsbG8=aGVs"})
    EXPECT_EQ(decodeStandardBase64(bad), std::nullopt) << bad;
}

// The whole path the settings window sees: service, updater, feed, run as the
// program runs them: on a strand of an io thread of their own, with no event loop
// of a window toolkit anywhere. The test thread reaches them only by posting.
class UpdaterThroughServiceTest : public UpdateFeedTest {
 protected:
  // Runs f on the strand and blocks the test thread for its result; an exception thrown by f is
  // rethrown here through the future. It must not be called from the strand itself, which would
  // then wait for work queued behind it.
  template <class F>
  auto onStrand(F f) {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
    auto result = task.get_future();
    asio::post(strand, [&task] { task(); });
    return result.get();
  }

  // Polls on the strand until the condition holds (20 s at most).
  template <class F>
  bool eventually(F done) {
    // Each poll is a separate turn on the strand, so the service's own handlers can run between
    // polls. The last look after the deadline catches a condition that came true during the final
    // sleep.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (onStrand(done)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return onStrand(done);
  }

  // Builds a service for running version 0.1.0 with this test's feed and key. The folder, CA file
  // and timeouts in options are overwritten; other settings, such as the minimum check interval,
  // stay as the caller gave them.
  void makeService(FeedUpdaterOptions options = {}) {
    HostInfo info = HostInfo::fromText("{\"CFBundleShortVersionString\": \"0.1.0\", \"QuavelUpdateFeedURL\": \"" +
                                       server.url("/feed.json") + "\", \"QuavelUpdatePublicEdKey\": \"" +
                                       base64(signer.publicKey()) + "\"}");
    options.updatesDirectory = updates;
    options.caFile = server.caFile();
    options.feedTimeoutSeconds = 10;
    options.archiveTimeoutSeconds = 10;
    onStrand([&] {
      Executor home = strand;
      // The factory copies home and options because the service may keep it beyond this call. It
      // also stores the updater in made, which stays null until the service calls the factory and
      // later lets a test change the check interval directly.
      service = std::make_unique<AppUpdateService>(
          home, info, std::nullopt, settings, [this, home, options](const std::string& url, const HostInfo& bundle) {
            made = std::make_shared<FrameworkUpdater>(home, url, bundle, options);
            return made;
          });
      service->onChange = [this] { ++changes; };
      return 0;
    });
  }

  // The order matters. Service and updater are released on the strand while its thread still runs;
  // then dropping the work guard lets run() return once no work is left, and join() waits for
  // that. With the guard still held join() would never return, and an unjoined thread would end
  // the program.
  void TearDown() override {
    onStrand([this] {
      service.reset();
      made.reset();
      return 0;
    });
    work.reset();
    thread.join();
  }

  // Copies the status on the strand, so the test thread never reads the service directly. It is
  // empty until a check has begun.
  std::optional<UpdateCheckStatus> status() {
    return onStrand([this] { return service->checkStatus(); });
  }
  // On the strand: a check has ended.
  bool settled() const {
    auto s = service->checkStatus();
    return s && s->outcome != Outcome::checking;
  }

  std::shared_ptr<AppSettings> settings = std::make_shared<AppSettings>(dir.path() / "Quavel.conf");
  asio::io_context serviceIo;
  // Has to exist before the thread starts, since run() would return at once on a context with
  // nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(serviceIo);
  std::thread thread{[this] { serviceIo.run(); }};
  Strand strand = asio::make_strand(serviceIo.get_executor());
  std::unique_ptr<AppUpdateService> service;  // used on the strand only
  std::shared_ptr<FrameworkUpdater> made;     // likewise: the updater the service made
  int changes = 0;                            // likewise
};

TEST_F(UpdaterThroughServiceTest, StartingChecksAtOnceAndTheStatusSaysWhereTheVerifiedUpdateIs) {
  makeService();
  EXPECT_EQ(status(), std::nullopt);
  onStrand([this] {
    service->start();
    return 0;
  });
  EXPECT_TRUE(onStrand([this] { return service->availability().isReady(); }));
  ASSERT_TRUE(eventually([this] {
    auto s = service->checkStatus();
    return s && s->outcome != Outcome::checking;
  }));
  auto first = *status();
  ASSERT_EQ(first.outcome, Outcome::updateReady) << first.text;
  EXPECT_EQ(first.archivePath, (updates / "quavel_0.2.0_amd64.deb").string());
  EXPECT_EQ(readFile(first.archivePath), archive);
  // The completed check is the service's last check now, and it was signalled.
  ASSERT_TRUE(eventually([this] { return service->lastCheckedAt().has_value(); }));
  // Both values are read in one turn on the strand, so no check can finish between them.
  EXPECT_TRUE(onStrand([this] { return service->availability() == UpdateAvailability::ready(service->lastCheckedAt()); }));
  EXPECT_GE(onStrand([this] { return changes; }), 2);

  // A newer release, checked for when the user asks.
  std::string next = testing::debianPackage("quavel", "0.3.0", archiveBytes(4096, 2));
  serve("/feed.json", feedFor("0.3.0", next, signer.sign(next)));
  serve("/dist/quavel_0.3.0_amd64.deb", next);
  onStrand([this] {
    service->checkNow();
    return 0;
  });
  // The version is part of the condition because the earlier 0.2.0 result is also updateReady and
  // would satisfy the outcome alone.
  ASSERT_TRUE(eventually([this] {
    auto s = service->checkStatus();
    return s && s->outcome == Outcome::updateReady && s->version == "0.3.0";
  })) << status()->text;
  EXPECT_EQ(readFile(updates / "quavel_0.3.0_amd64.deb"), next);
}

TEST_F(UpdaterThroughServiceTest, TheScheduleChecksAgainOnItsOwnWhenTheIntervalHasPassed) {
  FeedUpdaterOptions options;
  // Lowers the minimum below the 0.5 second interval set later, so that a scheduled check comes
  // within the test's time.
  options.minimumCheckIntervalSeconds = 0.2;
  makeService(options);
  onStrand([this] {
    service->start();
    return 0;
  });
  ASSERT_TRUE(eventually([this] { return settled(); }));
  EXPECT_EQ(requestsFor("/feed.json"), 1u);
  std::string next = testing::debianPackage("quavel", "0.3.0", archiveBytes(4096, 3));
  serve("/feed.json", feedFor("0.3.0", next, signer.sign(next)));
  serve("/dist/quavel_0.3.0_amd64.deb", next);
  // Nothing but the timer on the strand: the next check comes one interval later.
  onStrand([this] {
    // Set only after the new release is being served; otherwise the timer's check could find 0.2.0
    // again.
    made->setCheckInterval(0.5);
    return 0;
  });
  ASSERT_TRUE(eventually([this] {
    auto s = service->checkStatus();
    return s && s->outcome == Outcome::updateReady && s->version == "0.3.0";
  })) << status()->text;
  EXPECT_EQ(requestsFor("/feed.json"), 2u);
  EXPECT_EQ(readFile(updates / "quavel_0.3.0_amd64.deb"), next);
}

TEST_F(UpdaterThroughServiceTest, ARefusedArchiveShowsWhyAndKeepsNothing) {
  std::string flipped = archive;
  // Changes one bit near the end and leaves the length as the feed states it. It is served before
  // the service starts, so the first check already meets it.
  flipped[flipped.size() - 10] ^= 0x80;
  serve("/dist/quavel_0.2.0_amd64.deb", flipped);
  makeService();
  onStrand([this] {
    service->start();
    return 0;
  });
  ASSERT_TRUE(eventually([this] {
    auto s = service->checkStatus();
    return s && s->outcome != Outcome::checking;
  }));
  auto s = *status();
  EXPECT_EQ(s.outcome, Outcome::failed);
  EXPECT_NE(s.text.find("signature does not verify"), std::string::npos) << s.text;
  EXPECT_TRUE(listing(updates).empty());
}

TEST_F(UpdaterThroughServiceTest, WhileStoppedNoCheckRunsEvenWhenAsked) {
  makeService();
  onStrand([this] {
    service->start();
    return 0;
  });
  ASSERT_TRUE(eventually([this] {
    auto s = service->checkStatus();
    return s && s->outcome != Outcome::checking;
  }));
  std::size_t before = server.count();
  // Both calls share one turn on the strand, so nothing can run between stopping and asking.
  onStrand([this] {
    service->stop();
    service->checkNow();
    return 0;
  });
  // A request that must not happen cannot be polled for, so the test allows 200 ms for one to
  // appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.count(), before);
}

TEST_F(UpdaterThroughServiceTest, DestroyingTheServiceDuringACheckEndsItCleanly) {
  serve("/feed.json", "", 200);
  // Replaces the fixture's handler with one that never answers, which keeps the feed request open
  // for as long as the test needs.
  server.answerWith([](const testing::ReceivedRequest&, std::size_t) {
    testing::TestAnswer hold;
    hold.never = true;
    return hold;
  });
  makeService();
  onStrand([this] {
    service->start();
    return 0;
  });
  // Waits on the server's count, not on the service, so that the request is known to be in flight
  // when the service is destroyed.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.count() < 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.count(), 1u);
  auto started = std::chrono::steady_clock::now();
  onStrand([this] {
    service.reset();
    made.reset();
    return 0;
  });
  // The bound lies below the ten second feed timeout of makeService(), so destruction that merely
  // waited for the request to time out would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quavel
