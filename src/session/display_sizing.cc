/*
 * Turns a browser viewport into an even pixel size, and relative pointer positions into display
 * pixels and desktop points. A DisplaySpec comes first and fixes the size; location() then scales
 * a position by it and by the desktop bounds. Finiteness checks precede the arithmetic, so NaN and
 * infinities never reach it.
 */
#include "session/display_sizing.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quavel {

namespace {
// Indexed by the numeric value of PointerAction, so both lists must keep the same order.
constexpr std::array<std::string_view, 7> kActionNames = {"down", "move", "up", "tap", "scroll", "dblclick",
                                                          "rightclick"};

bool inRange(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }
}  // namespace

DisplaySpec::DisplaySpec(double widthCSS, double heightCSS, double dpr) {
  if (!std::isfinite(widthCSS) || !std::isfinite(heightCSS) || !std::isfinite(dpr)) throw ContractError::malformed();
  if (!inRange(widthCSS, 1.0, maxCSSSide) || !inRange(heightCSS, 1.0, maxCSSSide) || !inRange(dpr, minDPR, maxDPR)) {
    throw ContractError::malformed();
  }
  const double longest = widthCSS <= heightCSS ? heightCSS : widthCSS;
  // dpr applies unless it would push the longer side past 3840: 1920x1080 at 3 is held to a scale
  // of 2, giving 3840x2160.
  double scale = static_cast<double>(maxPixelSide) / longest;
  if (dpr < scale) scale = dpr;
  // Each side rounded down to an even number, in exactly this order of double
  // operations, so a given viewport always yields the same size.
  const double w = 2.0 * std::floor((widthCSS * scale) * 0.5);
  const double h = 2.0 * std::floor((heightCSS * scale) * 0.5);
  width_ = static_cast<std::int64_t>(w);
  height_ = static_cast<std::int64_t>(h);
  // A 1x1 viewport at dpr 1 ends here, as floor(0.5) is 0.
  if (width_ == 0 || height_ == 0) throw ContractError::malformed();
}

std::string_view rawValue(PointerAction action) { return kActionNames[static_cast<std::size_t>(action)]; }

std::optional<PointerAction> pointerActionFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == raw) return static_cast<PointerAction>(i);
  }
  return std::nullopt;
}

std::optional<double> InputPolicy::clampScrollDelta(std::optional<double> delta) {
  if (!delta) return std::nullopt;
  if (!std::isfinite(*delta)) throw ContractError::malformed();
  double v = std::min(*delta, maxScrollDelta);
  return std::max(v, -maxScrollDelta);
}

InputLocation InputPolicy::location(double x, double y, const DisplaySpec& display, const LogicalBounds& bounds) {
  if (!inRange(x, 0.0, 1.0) || !inRange(y, 0.0, 1.0)) throw ContractError::malformed();
  if (!std::isfinite(bounds.minX) || !std::isfinite(bounds.minY) || !std::isfinite(bounds.width) ||
      !std::isfinite(bounds.height) || !(bounds.width > 0) || !(bounds.height > 0)) {
    throw ContractError::malformed();
  }
  const double w = static_cast<double>(display.width());
  const double h = static_cast<double>(display.height());
  InputLocation out;
  // width - 1 puts x = 1 on the last pixel, not one past it.
  out.physicalX = x * static_cast<double>(display.width() - 1);
  out.physicalY = y * static_cast<double>(display.height() - 1);
  // Divides by the full width, so x = 1 stays inside the bounds: with 2560 pixels over 1280
  // points, 2559 * 1280 / 2560 = 1279.5.
  out.globalX = bounds.minX + (out.physicalX * bounds.width) / w;
  out.globalY = bounds.minY + (out.physicalY * bounds.height) / h;
  return out;
}

}  // namespace quavel
