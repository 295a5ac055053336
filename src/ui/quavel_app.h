#pragma once
// The process entry: parses the command line and dispatches on its mode. Every
// fatal start-up error leaves through fail(): one line "Quavel: <text>" on
// standard error and exit status 1.

#include <exception>
#include <string>
#include <vector>

namespace quavel {

class QuavelApp {
 public:
  QuavelApp() = delete;

  // Returns only in the usage mode; every other mode ends the process itself
  // (0: report printed or probe passed, 1: fail(), 2: probe did not pass).
  static void main(const std::vector<std::string>& arguments);

  [[noreturn]] static void fail(const std::exception_ptr& error);
};

}  // namespace quavel
