#pragma once

#include <string>

namespace quavel {

// The contents of a file under /proc (at most 64 KiB more or less); empty when it
// cannot be read, also when its process ends while it is read.
std::string readProcessFile(const std::string& path);

}  // namespace quavel
