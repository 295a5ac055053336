/*
 * Allocates zeroed pixel storage for drawn frames and turns the capture layer's errors into text.
 * describeError() rethrows the stored exception to find its type and picks the matching describe()
 * overload. CaptureFailure's text is built from descriptions that were already made, so its inputs
 * are plain strings.
 */
#include "media/capture_contracts.h"

#include <system_error>

#include "session/errors.h"

namespace quavel {

// A zero or negative side counts as 0 here, so the size never wraps to a huge unsigned number; 4 x
// 2 pixels take 32 bytes.
HeapPixelBuffer::HeapPixelBuffer(int width, int height, std::uint32_t format)
    : HeapPixelBuffer(width, height, format,
                      std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(width > 0 ? width : 0) *
                                                       static_cast<std::size_t>(height > 0 ? height : 0) * 4)) {}

// The base is initialised first and reads the address before the pointer moves into storage_; the
// move leaves that address unchanged.
HeapPixelBuffer::HeapPixelBuffer(int width, int height, std::uint32_t format, std::unique_ptr<std::uint8_t[]> storage)
    : PixelBuffer(width, height, width * 4, format, storage.get()), storage_(std::move(storage)) {}

namespace {
const char* name(NativeError::Case c) {
  switch (c) {
    case NativeError::Case::unavailable: return "unavailable";
    case NativeError::Case::missingDisplay: return "missingDisplay";
    case NativeError::Case::invalidFrame: return "invalidFrame";
    case NativeError::Case::invalidGeometry: return "invalidGeometry";
    case NativeError::Case::captureAlreadyRunning: return "captureAlreadyRunning";
  }
  return "unavailable";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // A quote or backslash inside the text gets a backslash, so a"b becomes "a\"b" and the field's
    // end stays clear.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

const char* NativeError::what() const noexcept { return name(case_); }
std::string describe(NativeError::Case c) { return name(c); }

CaptureFailure::CaptureFailure(std::string original, std::optional<std::string> cleanup)
    : original_(std::move(original)), cleanup_(std::move(cleanup)) {
  text_ = "CaptureFailure(original: " + quoted(original_) + ", cleanup: " + (cleanup_ ? quoted(*cleanup_) : "nil") + ")";
}

std::string describeError(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined, so this test must come first.
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const NativeError& e) {
    return describe(e);
  } catch (const CaptureFailure& e) {
    return describe(e);
  } catch (const ContractError& e) {
    return describe(e);
  } catch (const GateError& e) {
    return describe(e);
  } catch (const std::system_error& e) {
    return std::string(e.code().category().name()) + ": " + e.code().message() + " (" +
           std::to_string(e.code().value()) + ")";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace quavel
