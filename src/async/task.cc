/*
 * Turns the exception that ended a task into a text and hands it, with the task's name, to one
 * process-wide sink, or to standard error when no sink is set. Replacing the sink and reporting to
 * it take the same mutex.
 */
#include "async/task.h"

#include <cstdio>
#include <mutex>
#include <system_error>

#include <boost/system/system_error.hpp>

namespace quavel {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

TaskFailureSink& sinkSlot() {
  static TaskFailureSink sink;
  return sink;
}

void writeToStandardError(std::string_view task, std::string_view what) {
  std::fprintf(stderr, "quavel: task \"%.*s\" ended with an exception: %.*s\n", static_cast<int>(task.size()),
               task.data(), static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
}

// An exception that is only the task's own cancellation showing through.
bool isCancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const std::system_error& e) {
    return e.code() == std::errc::operation_canceled;
  } catch (...) {
  }
  return false;
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an exception of unknown type";
}

}  // namespace

TaskFailureSink setTaskFailureSink(TaskFailureSink sink) {
  std::lock_guard lock(sinkMutex());
  auto previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

namespace detail {

void reportTaskFailure(std::string_view task, std::exception_ptr failure, bool cancelled) {
  if (!failure) return;
  // Both conditions count: an aborted operation in a task nobody cancelled is still reported.
  if (cancelled && isCancellation(failure)) return;
  auto what = describe(failure);
  // Held through the sink call, which keeps calls one at a time; a sink must therefore not call
  // setTaskFailureSink() or report a failure itself.
  std::lock_guard lock(sinkMutex());
  if (sinkSlot()) {
    sinkSlot()(task, what);
  } else {
    writeToStandardError(task, what);
  }
}

std::string taskNameAt(const boost::source_location& where) {
  std::string_view file = where.file_name();
  // Keep the path inside the source tree: "host/network_mode.cc:278".
  if (auto at = file.rfind("src/"); at != std::string_view::npos) file.remove_prefix(at + 4);
  return std::string(file) + ":" + std::to_string(where.line());
}

}  // namespace detail
}  // namespace quavel
