/*
 * Shrinks a window's outer size to the work area, centres it there, and derives the matching inner
 * size by subtracting the decorations.
 */
#include "app/centring.h"

#include <algorithm>
#include <limits>

namespace qm {
namespace {

std::int64_t clamp_i32(std::int64_t value) {
  return std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

std::int64_t inner_side(std::int64_t fitted, std::int64_t decoration) {
  return fitted > decoration ? fitted - decoration : 1;
}

}  // namespace

Rect centre_in(Size size, Rect area) {
  // With area.width 0 and size.width 800, used_w is 1 and the offset (0 - 1) / 2 is 0, so x stays
  // at area.x.
  const std::int64_t used_w = std::min(size.width, area.width == 0 ? 1 : area.width);
  const std::int64_t used_h = std::min(size.height, area.height == 0 ? 1 : area.height);
  // C++ division truncates toward zero, which the rule relies on for a zero-sized area.
  return Rect{clamp_i32(area.x + (area.width - used_w) / 2),
              clamp_i32(area.y + (area.height - used_h) / 2), used_w, used_h};
}

std::optional<Size> fitted_inner_size(WindowGeometry window, Rect area) {
  const Rect fitted = centre_in(window.outer, area);
  // Outer 1300 and inner 1280 give dw 20; an area 1000 wide then yields inner 980. The floor at 0
  // keeps an outer side below the inner one from widening the result.
  const std::int64_t dw = std::max<std::int64_t>(window.outer.width - window.inner.width, 0);
  const std::int64_t dh = std::max<std::int64_t>(window.outer.height - window.inner.height, 0);
  const Size inner{inner_side(fitted.width, dw), inner_side(fitted.height, dh)};
  if (inner == window.inner) return std::nullopt;
  return inner;
}

}  // namespace qm
