#pragma once
// Tests of main-thread code need a Qt event loop: one QCoreApplication for the
// test program, made before the first test and ended after the last.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace quavel::testing {

class QtAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "quavel-app-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QCoreApplication> app_;
};

// Runs the event loop until the condition holds or the time is up; returns the
// condition's last answer.
inline bool runEventsUntil(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Lets queued work run for a moment.
inline void runEventsFor(std::chrono::milliseconds span) {
  runEventsUntil([] { return false; }, span);
}

}  // namespace quavel::testing

#define QUAVEL_QT_TEST_APP() \
  static ::testing::Environment* const quavelQtAppEnvironment = \
      ::testing::AddGlobalTestEnvironment(new ::quavel::testing::QtAppEnvironment)
