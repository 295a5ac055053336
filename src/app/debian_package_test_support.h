#pragma once
// Real Debian packages for tests, built by dpkg-deb the way a release is: a
// control file and one payload file, control.tar compressed as asked. Built once
// per distinct request and kept for the test program's life.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

namespace quavel::testing {

// compression: dpkg-deb's -Z value ("xz", "gzip", "zstd" or "none").
inline std::string debianPackage(const std::string& package, const std::string& version, const std::string& payload,
                                 const std::string& compression = "xz", const std::string& architecture = "amd64") {
  namespace fs = std::filesystem;
  static std::mutex mutex;
  static std::map<std::tuple<std::string, std::string, std::string, std::string, std::string>, std::string> built;
  std::lock_guard lock(mutex);
  auto key = std::make_tuple(package, version, payload, compression, architecture);
  if (auto it = built.find(key); it != built.end()) return it->second;

  std::string pattern = (fs::temp_directory_path() / "quavel-deb-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  fs::path dir = pattern;
  fs::path root = dir / "root";
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/share/quavel");
  std::ofstream(root / "DEBIAN/control") << "Package: " << package << "\nVersion: " << version
                                         << "\nArchitecture: " << architecture
                                         << "\nMaintainer: Quavel <dev@quavel.invalid>\nDescription: test package\n";
  std::ofstream(root / "usr/share/quavel/payload", std::ios::binary) << payload;
  fs::path out = dir / "out.deb";
  std::string z = "-Z" + compression;
  pid_t pid = fork();
  if (pid == 0) {
    execlp("dpkg-deb", "dpkg-deb", "--root-owner-group", z.c_str(), "--build", root.c_str(), out.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("dpkg-deb failed");
  std::ifstream in(out, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  fs::remove_all(dir);
  return built[key] = bytes.str();
}

}  // namespace quavel::testing
