/*
 * Checks a feed for a newer release and keeps its archive only once it has been proven genuine.
 * Control runs through runUpdateCheck: validate the request, fetch and parse the feed, compare
 * versions, prepare the folder, reuse or download the archive, then check length, signature and
 * package version before writing. Each step depends on the ones before it, and nothing is renamed
 * into place until they have all passed. Helpers report problems as text or exceptions, which the
 * coroutine turns into a status for the caller.
 */
#include "app/update_check.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "app/debian_package.h"
#include "app/strict_json_object.h"
#include "app/update_policy.h"
#include "host/curl_https_client.h"

namespace quavel {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t maxFeedBytes = 64 * 1024;
// The leading dot keeps these names apart from finished archives, because isPlainFileName refuses
// names that start with one.
constexpr std::string_view incomingPrefix = ".incoming-";

std::string httpFailure(const char* what, int status) {
  std::string text = std::string(what) + " answered HTTP " + std::to_string(status);
  if (status >= 300 && status < 400) text += " (redirects are not followed)";
  return text;
}

UpdateCheckStatus upToDateStatus(const std::string& running) {
  UpdateCheckStatus s;
  s.outcome = UpdateCheckStatus::Outcome::upToDate;
  s.version = running;
  s.text = "사용 중인 버전 " + running + "이(가) 최신입니다.";
  return s;
}

UpdateCheckStatus readyStatus(const std::string& version, const fs::path& archive) {
  UpdateCheckStatus s;
  s.outcome = UpdateCheckStatus::Outcome::updateReady;
  s.version = version;
  s.archivePath = archive.string();
  s.text = "검증된 업데이트 " + version + "이(가) 준비되었습니다: " + s.archivePath +
           " (설치는 배포 패키지로 진행해 주세요.)";
  return s;
}

// Gives nullopt when the file cannot be opened or read; an empty file gives an empty string.
std::optional<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::string errnoText(int e) { return std::strerror(e); }

// Writes the bytes to a private temporary file in the folder, flushes them and
// renames the file into place, so the kept name only ever holds a whole archive.
std::optional<std::string> keepAtomically(const fs::path& dir, const fs::path& dest, std::string_view bytes) {
  std::string pattern = (dir / (std::string(incomingPrefix) + "XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return "cannot create a file in " + dir.string() + ": " + errnoText(errno);
  std::string temp(name.data());
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    // errno is saved first, because close and unlink may overwrite it before the message is built.
    int e = errno;
    close(fd);
    unlink(temp.c_str());
    return why + ": " + errnoText(e);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + temp);
    }
    // A write may take only part of the data, so the next round continues from this offset.
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return fail("cannot flush " + temp);
  // This does not go through fail(), which would close the descriptor a second time.
  if (close(fd) != 0) {
    int e = errno;
    unlink(temp.c_str());
    return "cannot close " + temp + ": " + errnoText(e);
  }
  if (rename(temp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    unlink(temp.c_str());
    return "cannot rename into " + dest.string() + ": " + errnoText(e);
  }
  // Flushing the folder makes the rename itself durable. It is best effort: the archive is already
  // in place, so a failure here is not reported.
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return std::nullopt;
}

// Temporary files of a check that was cut short (a crash, a power loss).
void removeLeftoverIncoming(const fs::path& dir) {
  std::error_code ec;
  // A file that cannot be removed does not end the loop, since increment() sets ec anew before the
  // condition reads it. Only an error in walking the folder stops it.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with(incomingPrefix)) fs::remove(it->path(), ec);
  }
}

// Returns the problem as text, or nullopt when the folder is usable. An empty path is what
// defaultUpdatesDirectory gives when it finds no home.
std::optional<std::string> prepareDirectory(const fs::path& dir) {
  if (dir.empty()) return std::string("there is no folder for updates (neither XDG_CACHE_HOME nor HOME is set)");
  std::error_code ec;
  // Noted before creation so that only a folder made here is narrowed to its owner; an existing
  // one keeps its permissions.
  bool existed = fs::exists(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return "cannot create " + dir.string() + ": " + ec.message();
  if (!fs::is_directory(dir, ec)) return dir.string() + " is not a folder";
  if (!existed) fs::permissions(dir, fs::perms::owner_all, ec);
  return std::nullopt;
}

// Accepts a name that can be joined to the updates folder without leaving it: no slash can pass
// the character list. A leading dash is refused because command-line tools would read it as an
// option.
bool isPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  if (name.front() == '.' || name.front() == '-') return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// The signature covers the archive's bytes, not the feed around it: an old signed
// release served under a newer version would verify. The package's own control
// file says which version it is, and it must be the feed's. Says why when not.
std::optional<std::string> packageMismatch(std::string_view bytes, const std::string& feedVersion,
                                           DebianControl* identity) {
  DebianControl control;
  try {
    control = readDebianControl(bytes);
  } catch (const DebianPackageError& e) {
    return std::string("the signed archive cannot be read as a Debian package: ") + e.what();
  }
  if (control.version != feedVersion) {
    return "the signed package is version " + control.version + " but the feed offers it as " + feedVersion +
           " (an older release presented as newer is refused)";
  }
  // Filled in only on a match, so a caller never gets the identity of a refused package; null
  // means the caller does not need it.
  if (identity) *identity = std::move(control);
  return std::nullopt;
}

}  // namespace

// Turns each group of four characters into 24 bits and then up to three bytes. "TWE=" gives 19,
// 22, 4 and one padding, so two bytes come out: "Ma". Empty text decodes to an empty string;
// whitespace and the URL-safe alphabet are refused.
std::optional<std::string> decodeStandardBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group; anywhere else '='
      // falls through to value() and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Each dot needs a digit before it and the text must end in one, so "1.02" passes while ".1",
// "1..2" and "1." do not.
bool isDottedVersion(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  bool digitSeen = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digitSeen = true;
    } else if (c == '.') {
      if (!digitSeen) return false;
      digitSeen = false;
    } else {
      return false;
    }
  }
  return digitSeen;
}

// Returns -1, 0 or 1, comparing part by part as digit strings, so long numbers cannot overflow.
// Both arguments should have passed isDottedVersion. A missing part counts as 0, which makes "1"
// equal to "1.0", and leading zeros are dropped, which makes "1.02" equal to "1.2".
int compareVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    if (part.empty()) part = "0";
    return part;
  };
  while (!a.empty() || !b.empty()) {
    auto x = next(a), y = next(b);
    // Without leading zeros the longer part is the larger number: "10" beats "9", though plain
    // text order says otherwise. At equal length, text order and numeric order agree.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// Takes the raw 32-byte key and 64-byte signature, not their base64 forms. Any wrong size or
// OpenSSL failure reads as not verified.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL requires the
  // one-shot call below for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature; 0 and negative results must both count as refusal.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Returns an entry only when all four members pass, and throws UpdateFeedError otherwise. The URL
// is checked here only for being a string; runUpdateCheck applies the https rule before using it.
UpdateFeedEntry parseUpdateFeed(std::string_view text, std::uint64_t maxArchiveBytes) {
  nlohmann::json feed;
  try {
    feed = readStrictJsonObject(text);
  } catch (const StrictJsonError& e) {
    throw UpdateFeedError(e.what());
  }
  auto member = [&](const char* name) -> const nlohmann::json& {
    auto it = feed.find(name);
    if (it == feed.end()) throw UpdateFeedError(std::string("the feed has no \"") + name + "\"");
    return *it;
  };
  auto text_ = [&](const char* name) {
    const auto& v = member(name);
    if (!v.is_string()) throw UpdateFeedError(std::string("\"") + name + "\" is not a string");
    return v.get<std::string>();
  };
  UpdateFeedEntry entry;
  entry.version = text_("version");
  if (!isDottedVersion(entry.version)) {
    throw UpdateFeedError("\"version\" is not 1 to 32 characters of decimal numbers separated by dots");
  }
  entry.url = text_("url");
  const auto& length = member("length");
  // Refuses negative numbers, fractions and quoted digits. An integer too large for 64 bits is
  // refused too, because the JSON library stores it as a floating-point number.
  if (!length.is_number_unsigned()) throw UpdateFeedError("\"length\" is not a whole number of bytes");
  entry.length = length.get<std::uint64_t>();
  if (entry.length == 0 || entry.length > maxArchiveBytes) {
    throw UpdateFeedError("\"length\" must be between 1 and " + std::to_string(maxArchiveBytes) + " bytes");
  }
  auto signature = decodeStandardBase64(text_("signature"));
  if (!signature || signature->size() != 64) {
    throw UpdateFeedError("\"signature\" is not standard base64 of a 64-byte Ed25519 signature");
  }
  entry.signature = std::move(*signature);
  return entry;
}

// Takes the last path segment of the archive URL, so "/a/b/tool_1.2.deb?x=1" gives "tool_1.2.deb".
// A path ending in a slash gives an empty name, which isPlainFileName refuses, and the
// version-based fallback is used.
std::string keptArchiveName(const UpdateFeedEntry& entry) {
  std::string fallback = "quavel-" + entry.version + ".update";
  auto parts = splitUrl(entry.url);
  if (!parts) return fallback;
  // The path is what follows the authority, up to a query or fragment.
  std::string_view url = entry.url;
  auto authority = url.find("://");
  if (authority == std::string_view::npos) return fallback;
  auto pathStart = url.find('/', authority + 3);
  if (pathStart == std::string_view::npos) return fallback;
  std::string_view path = url.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  std::string_view name = path.substr(path.rfind('/') + 1);
  return isPlainFileName(name) ? std::string(name) : fallback;
}

UpdateCheckStatus checkingStatus() {
  UpdateCheckStatus s;
  s.outcome = UpdateCheckStatus::Outcome::checking;
  s.text = "업데이트를 확인하는 중입니다…";
  return s;
}

UpdateCheckStatus failedStatus(std::string reason) {
  UpdateCheckStatus s;
  s.outcome = UpdateCheckStatus::Outcome::failed;
  // The text is built before the reason is moved into failure; the other order would read a
  // moved-from string.
  s.text = "업데이트를 확인하지 못했습니다: " + reason;
  s.failure = std::move(reason);
  return s;
}

// The request is taken by value so that it lives in the coroutine frame across each suspension.
// Ordinary problems end in a failed status rather than an exception, and the request's own fields
// are checked before any network use.
asio::awaitable<UpdateCheckStatus> runUpdateCheck(UpdateCheckRequest r) {
  if (!isCredentialFreeHttpsURL(r.feedURL)) {
    co_return failedStatus("the feed URL must be an https address without a user name or password");
  }
  if (r.publicKey.size() != 32) co_return failedStatus("no valid update public key is configured");
  if (!isDottedVersion(r.runningVersion)) {
    co_return failedStatus("the running version \"" + r.runningVersion + "\" is not a dotted version");
  }

  HttpsResponse feed;
  try {
    // Named first: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto op = getHttps(HttpsGet{r.feedURL, r.feedTimeoutSeconds, maxFeedBytes, r.caFile});
    feed = co_await std::move(op);
  } catch (const HttpsTransportError& e) {
    co_return failedStatus(std::string("the feed could not be fetched: ") + e.what());
  }
  if (feed.status != 200) co_return failedStatus(httpFailure("the feed", feed.status));
  UpdateFeedEntry entry;
  try {
    entry = parseUpdateFeed(feed.body, r.maxArchiveBytes);
  } catch (const UpdateFeedError& e) {
    co_return failedStatus(std::string("the feed is not valid: ") + e.what());
  }
  // An equal or older feed version ends the check here, before the archive URL or the updates
  // folder is looked at.
  if (compareVersions(entry.version, r.runningVersion) <= 0) co_return upToDateStatus(r.runningVersion);
  if (!isCredentialFreeHttpsURL(entry.url)) {
    co_return failedStatus("the archive URL must be an https address without a user name or password; nothing was kept");
  }

  if (auto problem = prepareDirectory(r.updatesDirectory)) co_return failedStatus(*problem);
  removeLeftoverIncoming(r.updatesDirectory);
  fs::path dest = r.updatesDirectory / keptArchiveName(entry);

  // An archive kept by an earlier run is checked again rather than trusted.
  std::error_code ec;
  if (fs::is_regular_file(dest, ec)) {
    // The kept file must pass the same three checks as a download: length, signature and package
    // version. If one fails, the file is removed and fetched afresh.
    auto kept = readWhole(dest);
    if (kept && kept->size() == entry.length && verifyEd25519(r.publicKey, *kept, entry.signature) &&
        !packageMismatch(*kept, entry.version, nullptr)) {
      co_return readyStatus(entry.version, dest);
    }
    fs::remove(dest, ec);
  }

  HttpsResponse archive;
  try {
    auto op = getHttps(HttpsGet{entry.url, r.archiveTimeoutSeconds, static_cast<std::size_t>(entry.length), r.caFile});
    archive = co_await std::move(op);
  } catch (const HttpsTransportError& e) {
    // The feed's length was passed as the body limit, and curl reports a write error when the
    // receiver refuses more data, hence the message about an archive that is too long.
    if (e.curlCode() == CURLE_WRITE_ERROR) {
      co_return failedStatus("the archive is longer than the feed's length of " + std::to_string(entry.length) +
                             " bytes; nothing was kept");
    }
    co_return failedStatus(std::string("the archive could not be downloaded: ") + e.what() + "; nothing was kept");
  }
  if (archive.status != 200) co_return failedStatus(httpFailure("the archive", archive.status) + "; nothing was kept");
  // The limit stops only longer bodies; a shorter one is caught here.
  if (archive.body.size() != entry.length) {
    co_return failedStatus("the archive is " + std::to_string(archive.body.size()) + " bytes but the feed says " +
                           std::to_string(entry.length) + "; nothing was kept");
  }
  // The signature comes before the package is read, so the Debian reader below sees only bytes
  // that were signed with the configured key.
  if (!verifyEd25519(r.publicKey, archive.body, entry.signature)) {
    co_return failedStatus("the archive's Ed25519 signature does not verify with the configured public key; nothing was kept");
  }
  DebianControl identity;
  if (auto mismatch = packageMismatch(archive.body, entry.version, &identity)) {
    co_return failedStatus(*mismatch + "; nothing was kept");
  }
  // Named after what the signed package says it is, when that makes a plain name.
  if (auto named = identity.package + "_" + identity.version + "_" + identity.architecture + ".deb";
      !identity.package.empty() && !identity.architecture.empty() && isPlainFileName(named)) {
    // Package "quavel", version "1.4.0" and architecture "amd64" give "quavel_1.4.0_amd64.deb".
    // Otherwise the name taken from the URL stays.
    dest = r.updatesDirectory / named;
  }
  if (auto problem = keepAtomically(r.updatesDirectory, dest, archive.body)) {
    co_return failedStatus("the verified archive could not be kept: " + *problem);
  }
  co_return readyStatus(entry.version, dest);
}

// Uses the first absolute path among XDG_CACHE_HOME, HOME and the user database; a relative or
// empty value is passed over. HOME "/home/u" alone gives "/home/u/.cache/quavel/updates".
fs::path defaultUpdatesDirectory() {
  fs::path base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = fs::path(home) / ".cache";
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    base = fs::path(pw->pw_dir) / ".cache";
  } else {
    return {};  // no home: nowhere private to keep archives
  }
  return base / "quavel" / "updates";
}

}  // namespace quavel
