#pragma once
// Display sizing and pointer mapping: what the browser reports (CSS viewport,
// device pixel ratio, normalised pointer positions) turned into display pixels and
// desktop points. Pure value types and functions, callable from any thread; every
// refused input throws ContractError::malformed() and yields no partial result.

#include <cstdint>
#include <optional>
#include <string_view>

#include "session/errors.h"

namespace quavel {

// The pixel size of one virtual display. Both sides are even and in 2 ... 3840;
// the only way to make one is from a browser viewport, which establishes that.
class DisplaySpec {
 public:
  // Throws ContractError when a value is not finite or out of range, or when a
  // side rounds down to 0 pixels.
  DisplaySpec(double widthCSS, double heightCSS, double dpr);

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  friend bool operator==(const DisplaySpec&, const DisplaySpec&) = default;

  static constexpr double maxCSSSide = 16384.0;
  static constexpr double minDPR = 0.25;
  static constexpr double maxDPR = 8.0;
  static constexpr std::int64_t maxPixelSide = 3840;

 private:
  std::int64_t width_;
  std::int64_t height_;
};

// A display's frame in global desktop points. No rules of its own: users check
// what they need (pointer mapping, the wire's geometry rules).
struct LogicalBounds {
  double minX = 0;
  double minY = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalBounds&, const LogicalBounds&) = default;
};

// A size in pixels as the wire carries it (each side 1 ... maxWireInteger when valid).
struct PixelDimensions {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const PixelDimensions&, const PixelDimensions&) = default;
};

// The geometry of the virtual display shown to the browser, written flat into the
// host's hello, geometry and resize-result messages. Validated by the message writer.
struct GeometryPayload {
  std::uint64_t requestSeq = 0;          // seq of the viewport/resize message it answers
  std::uint64_t geometryGeneration = 0;  // repeated by the browser in every input message
  std::uint64_t displayID = 0;
  LogicalBounds logicalBounds;
  PixelDimensions displayPixels;
  PixelDimensions encodedPixels;
  friend bool operator==(const GeometryPayload&, const GeometryPayload&) = default;
};

// The browser's pointer actions, in wire order. Only `scroll` carries an amount.
enum class PointerAction { down, move, up, tap, scroll, dblclick, rightclick };

// The wire string of an action ("down", "move", ...).
std::string_view rawValue(PointerAction action);
// The action of a wire string; nullopt for any string outside the list (exact case).
std::optional<PointerAction> pointerActionFromRaw(std::string_view raw);

// A mapped pointer position: a pixel of the display and the matching desktop point.
struct InputLocation {
  double physicalX = 0;  // 0 ... width - 1
  double physicalY = 0;  // 0 ... height - 1
  double globalX = 0;
  double globalY = 0;
  friend bool operator==(const InputLocation&, const InputLocation&) = default;
};

// Static pointer rules; no instances.
class InputPolicy {
 public:
  InputPolicy() = delete;

  static constexpr double maxScrollDelta = 120.0;

  // Absent stays absent; a finite value is limited to -120 ... 120; a value that is
  // not finite throws ContractError.
  static std::optional<double> clampScrollDelta(std::optional<double> delta);

  // Maps x, y in 0 ... 1 (across and down the video) onto the display's pixels and
  // the desktop. Throws ContractError for a position outside 0 ... 1, a non-finite
  // value, or bounds whose width or height is not above 0.
  static InputLocation location(double x, double y, const DisplaySpec& display, const LogicalBounds& bounds);
};

}  // namespace quavel
