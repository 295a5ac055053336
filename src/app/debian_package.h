#pragma once
// Reads what a Debian binary package says about itself (the fields of the
// control file inside it) from the package's bytes in memory: the ar container,
// then control.tar, plain or compressed with gzip, xz or zstd. Nothing is
// unpacked to disk and nothing of the package is run. Every size is bounded, so a
// hostile archive costs at most a few megabytes of memory.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quavel {

struct DebianPackageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct DebianControl {
  std::string package;
  std::string version;
  std::string architecture;
};

// Throws DebianPackageError naming what is wrong (not an ar archive, no
// control.tar, a compression it does not know, no control file, no Version).
DebianControl readDebianControl(std::string_view deb);

// The control file's first paragraph, for one field (names compare without
// regard to case); none when it is absent. Continuation lines are joined with "\n".
std::optional<std::string> controlField(std::string_view control, std::string_view name);

}  // namespace quavel
