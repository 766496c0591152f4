// Fitting the main window into its monitor's work area and centring it.
// Pure arithmetic, so the rules can be tested without a display.
#pragma once

#include <cstdint>
#include <optional>

namespace qm {

struct Rect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const Size&) const = default;
};

// Centres a rectangle of `size` in `work_area`, shrinking it to fit. A work-area side of 0
// counts as 1; positions are clamped to the signed 32-bit range.
Rect centre_in(Size size, Rect work_area);

struct WindowGeometry {
  Size inner;
  Size outer;
};

// The inner size that makes the outer size fit the work area: decorations are kept, the inner
// side never drops below 1. nullopt when the window already has that size.
std::optional<Size> fitted_inner_size(WindowGeometry window, Rect work_area);

}  // namespace qm
