#include "async/process_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quavel {

std::string readProcessFile(const std::string& path) {
  // Plain reads: the process may end while its file is read, and the stream
  // library throws when read() then fails with ESRCH.
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[1024];
  while (text.size() <= 65536) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace quavel
