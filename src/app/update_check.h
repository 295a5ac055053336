#pragma once
// One check of our update feed, start to end: read the feed over HTTPS, and when
// it names a version newer than the running one, download the archive, check its
// length and its Ed25519 signature against the configured public key, and keep it
// in the updates folder only when both hold. Installing it is the package's job.
//
// The feed is one JSON object:
//   {"version": "1.4.0", "url": "https://…/quavel_1.4.0_amd64.deb",
//    "length": 12345678, "signature": "<standard base64 of 64 bytes>"}
// where the signature is Ed25519 over the archive's bytes exactly as served. The
// archive is a Debian package; the Version of its control file must be the
// feed's version, since the signature does not cover the feed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/app_updating.h"
#include "async/asio.h"

namespace quavel {

struct UpdateFeedEntry {
  std::string version;
  std::string url;
  std::uint64_t length = 0;
  std::string signature;  // 64 raw bytes
};

struct UpdateFeedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a feed strictly; unknown members are ignored, a repeated one is not.
// Throws UpdateFeedError naming what is wrong.
UpdateFeedEntry parseUpdateFeed(std::string_view text, std::uint64_t maxArchiveBytes);

// Standard base64 with padding; no white space or line breaks. None when the
// text is not that.
std::optional<std::string> decodeStandardBase64(std::string_view text);

// 1 to 32 characters: decimal numbers separated by single dots.
bool isDottedVersion(std::string_view version);
// Compares two dotted versions number by number (missing numbers count as 0).
int compareVersions(std::string_view a, std::string_view b);

// Ed25519 over `message` with a 32-byte public key and a 64-byte signature.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// Where an archive kept by an earlier check is looked for: the last segment of its
// URL when that is a plain file name, else "quavel-" + version + ".update". A new
// download is kept as package_version_architecture.deb from its control file.
std::string keptArchiveName(const UpdateFeedEntry& entry);

struct UpdateCheckRequest {
  std::string feedURL;
  std::string publicKey;  // 32 raw bytes
  std::string runningVersion;
  std::filesystem::path updatesDirectory;
  std::string caFile;  // empty: the system's certificate authorities
  double feedTimeoutSeconds = 30;
  double archiveTimeoutSeconds = 1800;
  std::uint64_t maxArchiveBytes = 512ull << 20;
};

// Never throws: every outcome, failures included, is a status.
asio::awaitable<UpdateCheckStatus> runUpdateCheck(UpdateCheckRequest request);

// The texts of the statuses.
UpdateCheckStatus checkingStatus();
UpdateCheckStatus failedStatus(std::string reason);

// $XDG_CACHE_HOME/quavel/updates (default ~/.cache/quavel/updates).
std::filesystem::path defaultUpdatesDirectory();

}  // namespace quavel
