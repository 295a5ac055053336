#pragma once
// A private Xvfb for tests: started with -displayfd (ready when it reports its
// number), -nolisten tcp, and ended with the object.

#include <sys/types.h>

#include <string>

namespace quavel::testing {

class TestXServer {
 public:
  // Starts Xvfb with one screen of width x height x 24. started() is false when
  // Xvfb is missing or did not report readiness within a few seconds.
  TestXServer(int width = 1280, int height = 720);
  ~TestXServer();
  TestXServer(const TestXServer&) = delete;
  TestXServer& operator=(const TestXServer&) = delete;

  bool started() const { return display_ >= 0; }
  int displayNumber() const { return display_; }
  std::string displayName() const { return ":" + std::to_string(display_); }

 private:
  pid_t pid_ = -1;
  int display_ = -1;
};

}  // namespace quavel::testing
