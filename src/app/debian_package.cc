/*
 * Reads three control fields out of a package in memory, one layer at a time: the ar container is
 * split into members, the first control.tar member is expanded by the decoder its name calls for,
 * the control file is found in the tar, and its fields are looked up. The ar members are views
 * into the caller's bytes, while the expanded tar and the control text are owned copies. Input
 * that is refused ends in fail(), and the decoder contexts sit in guards so that such a throw
 * still releases them.
 */
#include "app/debian_package.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <vector>

namespace quavel {
namespace {

// control.tar holds a few small text files; anything larger is not a package of ours.
constexpr std::size_t maxControlTarBytes = 4u << 20;
constexpr std::size_t maxControlFileBytes = 256u << 10;

// Being noreturn lets a function end in fail() without a return after it, as controlFromTar does.
[[noreturn]] void fail(const std::string& why) { throw DebianPackageError(why); }

std::string_view trimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The front loses spaces and tabs, the back also a carriage return, so lines ending in CRLF give
// the same values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return trimRight(s, " \t\r");
}

// A decimal field of an ar header (space padded).
std::uint64_t arNumber(std::string_view field, const char* what) {
  field = trimRight(field, " ");
  // At most ten digits, so the largest value is 9999999999 and the sum below cannot overflow 64
  // bits.
  if (field.empty() || field.size() > 10) fail(std::string("the package's ") + what + " is not a number");
  std::uint64_t n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') fail(std::string("the package's ") + what + " is not a number");
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The data is a view into the package, valid only as long as the caller's bytes are.
struct ArMember {
  std::string name;
  std::string_view data;
};

// The members of an ar archive, in order. The first must be debian-binary.
std::vector<ArMember> arMembers(std::string_view deb) {
  constexpr std::string_view magic = "!<arch>\n";
  if (!deb.starts_with(magic)) fail("it is not a Debian package (no ar archive header)");
  std::vector<ArMember> members;
  std::size_t at = magic.size();
  while (at < deb.size()) {
    // A header takes 60 bytes: the name at 0, the size at 48 and the two end bytes at 58.
    if (deb.size() - at < 60) fail("the package ends inside a member header");
    std::string_view header = deb.substr(at, 60);
    if (header.substr(58, 2) != "`\n") fail("the package has a damaged member header");
    std::string name(trimRight(header.substr(0, 16), " "));
    // The length test keeps a member named just "/" from ending up with an empty name.
    if (name.size() > 1 && name.back() == '/') name.pop_back();  // GNU ar
    std::uint64_t size = arNumber(header.substr(48, 10), "member size");
    at += 60;
    // Compared with what is left, not as at + size, so a huge size cannot wrap around.
    if (size > deb.size() - at) fail("the package's member " + name + " runs past its end");
    members.push_back(ArMember{name, deb.substr(at, static_cast<std::size_t>(size))});
    // Members begin at even offsets, so a size of 5 advances by 6. If the last padding byte is
    // absent, at ends one past the end and the loop stops.
    at += static_cast<std::size_t>(size) + (size & 1);
    if (members.size() > 16) fail("the package has too many members");
  }
  return members;
}

std::string inflateGzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) fail("zlib could not start");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  std::string out;
  // The cast only satisfies zlib's non-const field; inflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buffer[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    // Checked after each piece, so the output exceeds the 4 MiB bound by at most one 16 KiB buffer
    // before it is refused.
    if (out.size() > maxControlTarBytes) fail("the package's control.tar is larger than it may be");
    if (rc == Z_STREAM_END) return out;
    if (rc != Z_OK) fail("the package's control.tar.gz is not valid gzip");
    // With the input used up and room left in the buffer, nothing more can come. A full buffer may
    // hide pending output, so that case goes round again.
    if (z.avail_in == 0 && z.avail_out != 0) fail("the package's control.tar.gz is cut short");
  }
}

std::string inflateXz(std::string_view in) {
  lzma_stream s = LZMA_STREAM_INIT;
  // The 64 MiB is the decoder's memory limit; a stream that needs more gets an error code and is
  // refused below like a damaged one.
  if (lzma_stream_decoder(&s, 64u << 20, 0) != LZMA_OK) fail("liblzma could not start");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  std::string out;
  s.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  s.avail_in = in.size();
  std::uint8_t buffer[16384];
  for (;;) {
    s.next_out = buffer;
    s.avail_out = sizeof buffer;
    // LZMA_FINISH says that all input is present, so a stream cut short ends in an error code and
    // needs no check of its own.
    lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - s.avail_out);
    if (out.size() > maxControlTarBytes) fail("the package's control.tar is larger than it may be");
    if (rc == LZMA_STREAM_END) return out;
    if (rc != LZMA_OK) fail("the package's control.tar.xz is not valid xz");
  }
}

std::string inflateZstd(std::string_view in) {
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) fail("libzstd could not start");
  // Refuses frames that need a window larger than 2^24 bytes, 16 MiB, which bounds the decoder's
  // memory.
  ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, 24);
  std::string out;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  char buffer[16384];
  for (;;) {
    ZSTD_outBuffer output{buffer, sizeof buffer, 0};
    std::size_t rc = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(rc)) fail(std::string("the package's control.tar.zst is not valid zstd: ") + ZSTD_getErrorName(rc));
    out.append(buffer, output.pos);
    if (out.size() > maxControlTarBytes) fail("the package's control.tar is larger than it may be");
    if (rc == 0) return out;  // a frame ended: control.tar is one frame
    if (input.pos == input.size && output.pos < output.size) fail("the package's control.tar.zst is cut short");
  }
}

// Reads octal digits up to the first NUL or space after them, skipping those in front:
// "00000000035" gives 29. A blank field gives 0.
std::uint64_t tarNumber(std::string_view field) {
  // A set high bit marks the binary form of the field, used for sizes that octal digits cannot
  // hold.
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) fail("a control.tar entry is too large");
  std::uint64_t n = 0;
  bool digits = false;
  for (char c : field) {
    if (c == '\0' || c == ' ') {
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '7') fail("control.tar has a damaged entry header");
    n = n * 8 + static_cast<unsigned>(c - '0');
    digits = true;
    // Tested after every digit, so n stays small enough that the multiplication cannot overflow.
    if (n > maxControlTarBytes) fail("a control.tar entry is too large");
  }
  return n;
}

std::string cString(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// The path of a pax extended header's "path" record, if it has one.
std::optional<std::string> paxPath(std::string_view records) {
  while (!records.empty()) {
    auto space = records.find(' ');
    if (space == std::string_view::npos) break;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<unsigned>(c - '0');
      if (length > records.size()) return std::nullopt;
    }
    // The length counts the whole record, its own digits, the space and the newline included: "16
    // path=control\n" is 16 bytes. It must reach beyond the space, or the subtraction below would
    // wrap.
    if (length <= space + 1 || length > records.size()) return std::nullopt;
    std::string_view record = records.substr(space + 1, length - space - 1);
    if (record.starts_with("path=")) return std::string(trimRight(record.substr(5), "\n"));
    records.remove_prefix(length);
  }
  return std::nullopt;
}

std::string controlFromTar(std::string_view tar) {
  std::optional<std::string> longName;
  std::size_t at = 0;
  // The subtraction cannot wrap, because at is held to tar.size() at the end of each step.
  while (tar.size() - at >= 512) {
    std::string_view header = tar.substr(at, 512);
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) break;  // end of archive
    std::uint64_t size = tarNumber(header.substr(124, 12));
    char type = header[156];
    std::string name = cString(header.substr(0, 100));
    if (header.substr(257, 5) == "ustar") {
      std::string prefix = cString(header.substr(345, 155));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    at += 512;
    if (size > tar.size() - at) fail("control.tar ends inside an entry");
    std::string_view data = tar.substr(at, static_cast<std::size_t>(size));
    // Data fills whole 512-byte blocks: a size of 29 advances by 512, one of 513 by 1024.
    at += static_cast<std::size_t>((size + 511) / 512 * 512);
    // The last entry's padding may be absent, which is accepted.
    if (at > tar.size()) at = tar.size();
    // The data of an 'L' entry is the name of the entry after it; an 'x' entry can carry that name
    // in its path record.
    if (type == 'L') {
      longName = cString(data);
      continue;
    }
    if (type == 'x') {
      longName = paxPath(data);
      continue;
    }
    if (longName) name = *longName;
    // A long name counts for one entry only and must not reach the next.
    longName.reset();
    // Only regular files count, '\0' being the older mark for one, so a directory or link called
    // control is passed over.
    if ((type == '0' || type == '\0') && (name == "./control" || name == "control")) {
      if (data.size() > maxControlFileBytes) fail("the package's control file is larger than it may be");
      return std::string(data);
    }
  }
  fail("the package's control.tar has no control file");
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, hence the casts to unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> controlField(std::string_view control, std::string_view name) {
  std::optional<std::string> value;
  bool inField = false;
  bool inParagraph = false;
  while (!control.empty()) {
    auto end = control.find('\n');
    std::string_view line = control.substr(0, end);
    control = end == std::string_view::npos ? std::string_view() : control.substr(end + 1);
    if (trim(line).empty()) {
      // Blank lines before the first paragraph are skipped; only one after it ends the search.
      if (inParagraph) break;  // the first paragraph ends here
      continue;
    }
    inParagraph = true;
    if (line.front() == ' ' || line.front() == '\t') {
      // inField is set only together with value, so the dereference is valid. Continuations of
      // other fields are dropped.
      if (inField) *value += "\n" + std::string(trim(line));
      continue;
    }
    inField = false;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (sameName(line.substr(0, colon), name)) {
      // If the field occurs twice in the paragraph, the later one replaces the earlier.
      value = std::string(trim(line.substr(colon + 1)));
      inField = true;
    }
  }
  return value;
}

DebianControl readDebianControl(std::string_view deb) {
  auto members = arMembers(deb);
  if (members.empty() || members[0].name != "debian-binary") fail("it is not a Debian package (no debian-binary first)");
  if (!members[0].data.starts_with("2.")) fail("the package's format is not 2.x");
  const ArMember* controlTar = nullptr;
  for (const auto& m : members) {
    // The first match is taken, and its full name picks the decoder below.
    if (m.name.starts_with("control.tar")) {
      controlTar = &m;
      break;
    }
  }
  if (!controlTar) fail("the package has no control.tar");
  std::string tar;
  const std::string& name = controlTar->name;
  if (name == "control.tar") tar = std::string(controlTar->data);
  else if (name == "control.tar.gz") tar = inflateGzip(controlTar->data);
  else if (name == "control.tar.xz") tar = inflateXz(controlTar->data);
  else if (name == "control.tar.zst") tar = inflateZstd(controlTar->data);
  else fail("the package's " + name + " uses a compression this program does not read");
  std::string control = controlFromTar(tar);
  DebianControl result;
  auto version = controlField(control, "Version");
  if (!version || version->empty()) fail("the package's control file has no Version");
  result.version = *version;
  // Only Version is required; an absent Package or Architecture becomes an empty string.
  result.package = controlField(control, "Package").value_or("");
  result.architecture = controlField(control, "Architecture").value_or("");
  return result;
}

}  // namespace quavel
