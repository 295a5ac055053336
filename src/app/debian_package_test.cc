/*
 * Gives whole archives to readDebianControl and plain text to controlField, and checks either the
 * fields read or the reason for the refusal. Readable packages come from the shared test support,
 * while arArchive and tarWith build archives by hand so that a chosen part can be wrong. One such
 * archive is also read successfully, which shows that the refusals come from the damage and not
 * from the hand-made layout.
 */
#include "app/debian_package.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

#include <string>

#include "app/debian_package_test_support.h"

namespace quavel {
namespace {

// An ar archive of the given members, as dpkg-deb lays it out.
std::string arArchive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "!<arch>\n";
  for (const auto& [name, data] : members) {
    char header[61];
    // The widths add up to 58 and the two end bytes make 60; the 61st byte of the buffer is for
    // snprintf's NUL and is not appended. A name must fit in 16 characters.
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "100644",
                  data.size());
    out.append(header, 60);
    out += data;
    // The padding byte is not part of the size in the header.
    if (data.size() % 2) out += '\n';
  }
  return out;
}

// A ustar archive holding one regular file.
std::string tarWith(const std::string& name, const std::string& data) {
  std::string header(512, '\0');
  header.replace(0, name.size(), name);
  // Seven octal digits and a NUL fill the field. The checksum field stays zero, as the reader does
  // not look at it.
  std::snprintf(&header[100], 8, "%07o", 0644);
  std::snprintf(&header[124], 12, "%011zo", data.size());
  header[156] = '0';
  // The explicit length keeps the NUL that belongs to the magic.
  header.replace(257, 6, std::string("ustar\0", 6));
  std::string out = header + data;
  // Fills up the last block: 512 bytes of header and 29 of data, 541, become 1024. The two zero
  // blocks added next mark the end of the archive.
  out.resize((out.size() + 511) / 512 * 512, '\0');
  out += std::string(1024, '\0');
  return out;
}

TEST(DebianPackage, EveryCompressionDpkgDebMakesIsRead) {
  for (const char* z : {"xz", "gzip", "zstd", "none"}) {
    auto deb = testing::debianPackage("quavel", "1.4.0", "payload", z);
    auto control = readDebianControl(deb);
    EXPECT_EQ(control.version, "1.4.0") << z;
    EXPECT_EQ(control.package, "quavel") << z;
    EXPECT_EQ(control.architecture, "amd64") << z;
  }
}

TEST(DebianPackage, ControlFieldsFollowTheControlFileRules) {
  // Covers a name in another case, spaces around a value, continuation lines and a second
  // paragraph, whose 9.9 must not win.
  const std::string control =
      "Package: quavel\nversion:   2.0.1  \nDescription: one\n more\n .\n end\n\nVersion: 9.9\n";
  EXPECT_EQ(controlField(control, "Version"), "2.0.1");
  EXPECT_EQ(controlField(control, "PACKAGE"), "quavel");
  EXPECT_EQ(controlField(control, "Description"), "one\nmore\n.\nend");
  EXPECT_EQ(controlField(control, "Architecture"), std::nullopt);
  // A second paragraph is not the package's.
  EXPECT_EQ(controlField("\n\nPackage: a\n\nVersion: 1\n", "Version"), std::nullopt);
}

TEST(DebianPackage, DamagedOrForeignArchivesAreRefusedWithTheirReason) {
  const std::string good = testing::debianPackage("quavel", "1.4.0", "payload", "gzip");
  const std::string controlTar = tarWith("./control", "Package: quavel\nVersion: 3.1\n");
  std::string hugeMember = arArchive({{"debian-binary", "2.0\n"}});
  // Past the 8 bytes of the archive magic, the size field lies at 48 in the first header. Ten
  // nines still parse as a number, so the refusal comes from the bounds check.
  hugeMember.replace(8 + 48, 10, "9999999999");
  // The expected text is a part of the message, so a refusal for the wrong reason fails too. The
  // 40-byte cut leaves the magic and 32 of the first header's 60 bytes.
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"empty", "", "not a Debian package"},
      {"a tar", controlTar, "not a Debian package"},
      {"cut in a header", good.substr(0, 40), "ends inside a member header"},
      {"cut in a member", good.substr(0, good.size() / 2), "runs past its end"},
      {"member size past the end", hugeMember, "runs past its end"},
      {"no debian-binary first", arArchive({{"control.tar", controlTar}}), "no debian-binary first"},
      {"format 3", arArchive({{"debian-binary", "3.0\n"}, {"control.tar", controlTar}}), "not 2.x"},
      {"no control.tar", arArchive({{"debian-binary", "2.0\n"}, {"data.tar", controlTar}}), "no control.tar"},
      {"unknown compression", arArchive({{"debian-binary", "2.0\n"}, {"control.tar.bz2", "x"}}), "does not read"},
      {"gzip that is not", arArchive({{"debian-binary", "2.0\n"}, {"control.tar.gz", "not gzip at all"}}),
       "not valid gzip"},
      {"xz that is not", arArchive({{"debian-binary", "2.0\n"}, {"control.tar.xz", "not xz at all"}}), "not valid xz"},
      {"zstd that is not", arArchive({{"debian-binary", "2.0\n"}, {"control.tar.zst", "not zstd at all"}}),
       "not valid zstd"},
      {"no control file",
       arArchive({{"debian-binary", "2.0\n"}, {"control.tar", tarWith("./md5sums", "x")}}), "no control file"},
      {"no version",
       arArchive({{"debian-binary", "2.0\n"}, {"control.tar", tarWith("./control", "Package: quavel\n")}}),
       "has no Version"},
  };
  for (const auto& c : cases) {
    try {
      auto control = readDebianControl(c.bytes);
      ADD_FAILURE() << c.name << " was read as version " << control.version;
    } catch (const DebianPackageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // The hand-made layout itself is fine.
  EXPECT_EQ(readDebianControl(arArchive({{"debian-binary", "2.0\n"}, {"control.tar", controlTar}})).version, "3.1");
}

TEST(DebianPackage, AControlTarThatInflatesBeyondItsBoundIsRefused) {
  // 8 MiB of zeros compresses to a few kilobytes; it is refused, not inflated whole.
  std::string big = tarWith("./control", std::string(8u << 20, '\0'));
  std::string gz;
  {
    // Adding 16 to the window bits makes zlib write a gzip wrapper, which the reader expects.
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(big.data());
    z.avail_in = static_cast<uInt>(big.size());
    char buffer[65536];
    int rc;
    // With Z_FINISH, deflate returns Z_OK while it still needs room for output and Z_STREAM_END
    // when done, which ends the loop.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = deflate(&z, Z_FINISH);
      gz.append(buffer, sizeof buffer - z.avail_out);
    } while (rc == Z_OK);
    deflateEnd(&z);
  }
  // Shows that the input itself is small, so only its expanded size can be the reason for the
  // refusal.
  EXPECT_LT(gz.size(), 64u * 1024);
  try {
    // The gzip reader gives up once it has passed 4 MiB, before any tar header is looked at.
    readDebianControl(arArchive({{"debian-binary", "2.0\n"}, {"control.tar.gz", gz}}));
    ADD_FAILURE() << "accepted";
  } catch (const DebianPackageError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than it may be"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quavel
