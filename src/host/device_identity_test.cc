/*
 * Checks the digest against the sha256sum tool, the machine-id parser against a table of inputs,
 * and the file lookup against temporary files. The last test uses the real machine and skips when
 * it has no usable id. The tests need a writable /tmp and sha256sum on the path.
 */
#include "host/device_identity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

namespace quavel {
namespace {

// sha256sum over the exact bytes, computed apart from our OpenSSL call.
std::string sha256sum(const std::string& bytes) {
  // mkstemp overwrites the X's in place, so this must be a writable array.
  char path[] = "/tmp/quavel-identity-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  std::string command = std::string("sha256sum ") + path;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::array<char, 65> out{};
  // The tool prints the 64 hex digits first and the file name after them, so only the digits are
  // read.
  EXPECT_EQ(std::fread(out.data(), 1, 64, pipe), 64u);
  ::pclose(pipe);
  std::remove(path);
  return std::string(out.data(), 64);
}

TEST(DeviceIdentity, MatchesSha256sumOfSaltColonUpperUuid) {
  const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string expected = sha256sum("qwalmo-unit-key9:0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  // The lower-case and upper-case spellings must give one digest, while another salt must change
  // it.
  EXPECT_EQ(DeviceIdentity::hash(uuid, DeviceIdentity::salt), expected);
  EXPECT_EQ(DeviceIdentity::hash("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", DeviceIdentity::salt), expected);
  EXPECT_NE(DeviceIdentity::hash(uuid, "another-salt-000"), expected);
  EXPECT_EQ(DeviceIdentity::hash("", DeviceIdentity::salt), sha256sum("qwalmo-unit-key9:"));
  EXPECT_EQ(DeviceIdentity::salt, "qwalmo-unit-key9");
}

TEST(DeviceIdentity, ReadsMachineIdAsUpperCaseUuid) {
  // Besides the two good spellings, the table holds an all-zero id, a word, 31 digits, a second
  // line end, a non-hex 'g' and empty input, which all have to be refused.
  const struct {
    std::string content;
    std::optional<std::string> uuid;
  } cases[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0\n", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
      {"0F1E2D3C4B5A69788796A5B4C3D2E1F0", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
      {"00000000000000000000000000000000\n", std::nullopt},
      {"uninitialized\n", std::nullopt},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f\n", std::nullopt},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0\n\n", std::nullopt},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1fg\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceIdentity::uuidFromMachineId(c.content), c.uuid) << c.content;
}

TEST(DeviceIdentity, FallsBackToTheSecondFileAndGivesNothingWithoutOne) {
  namespace fs = std::filesystem;
  char dir[] = "/tmp/quavel-machine-id-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string missing = std::string(dir) + "/missing", second = std::string(dir) + "/second",
                    bad = std::string(dir) + "/bad";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // platformUUID reads it.
  std::ofstream(second) << "aabbccddeeff00112233445566778899\n";
  std::ofstream(bad) << "garbage\n";
  EXPECT_EQ(DeviceIdentity::platformUUID({missing, second}), "AABBCCDD-EEFF-0011-2233-445566778899");
  // A file that opens but holds no valid id must be passed over just like a missing one.
  EXPECT_EQ(DeviceIdentity::platformUUID({bad, second}), "AABBCCDD-EEFF-0011-2233-445566778899");
  EXPECT_EQ(DeviceIdentity::platformUUID({missing, bad}), std::nullopt);
  fs::remove_all(dir);
}

TEST(DeviceIdentity, ThisMachineHasAWellFormedIdentity) {
  auto identity = DeviceIdentity::hash(DeviceIdentity::salt);
  // Without a UUID the identity has to be empty as well, which is checked before the skip.
  if (!DeviceIdentity::platformUUID()) {
    EXPECT_FALSE(identity.has_value());
    GTEST_SKIP() << "this machine has no machine-id";
  }
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(std::regex_match(*identity, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(identity, DeviceIdentity::hash(*DeviceIdentity::platformUUID(), DeviceIdentity::salt));
}

}  // namespace
}  // namespace quavel
