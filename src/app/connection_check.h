#pragma once
// One row of the readiness checklist the settings window shows: the model fills
// it, the windows draw it.

#include <string>

namespace quavel {

struct ConnectionCheck {
  std::string id;
  std::string title;
  std::string detail;
  bool done = false;
  bool operator==(const ConnectionCheck&) const = default;
};

}  // namespace quavel
