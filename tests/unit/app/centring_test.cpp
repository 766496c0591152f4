#include "app/centring.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm {
namespace {

TEST(Centring, CentresAndShrinksIntoTheWorkArea) {
  const struct {
    const char* name;
    Size size;
    Rect area;
    Rect expected;
  } cases[] = {
      {"fits", {1200, 780}, {0, 0, 1920, 1080}, {360, 150, 1200, 780}},
      {"fits on a second monitor below a panel",
       {800, 600},
       {1920, 32, 1280, 992},
       {2160, 228, 800, 600}},
      {"too wide", {2000, 700}, {0, 0, 1600, 900}, {0, 100, 1600, 700}},
      {"too tall", {1000, 1200}, {100, 50, 1600, 900}, {400, 50, 1000, 900}},
      {"odd remainder truncates", {101, 101}, {0, 0, 200, 200}, {49, 49, 101, 101}},
      {"zero work area counts as one", {1200, 780}, {10, 20, 0, 0}, {10, 20, 1, 1}},
      {"clamped to 32 bits",
       {10, 10},
       {std::numeric_limits<std::int32_t>::max(), 0, 100, 100},
       {std::numeric_limits<std::int32_t>::max(), 45, 10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(centre_in(c.size, c.area), c.expected);
  }
}

TEST(Centring, FitsTheOuterSizeAndKeepsDecorations) {
  const Rect area{0, 0, 1280, 720};
  // 1200x780 inside a 1210x810 frame: the outer height must shrink to 720, so the inner to 690.
  EXPECT_EQ(fitted_inner_size({{1200, 780}, {1210, 810}}, area), (Size{1200, 690}));
  // Already fits: nothing to resize.
  EXPECT_EQ(fitted_inner_size({{800, 600}, {810, 630}}, area), std::nullopt);
  // Decorations larger than the fitted side leave an inner side of 1.
  EXPECT_EQ(fitted_inner_size({{100, 100}, {100, 800}}, Rect{0, 0, 100, 0}), (Size{100, 1}));
  // An outer size smaller than the inner one counts as no decoration.
  EXPECT_EQ(fitted_inner_size({{2000, 500}, {1900, 500}}, area), (Size{1280, 500}));
}

}  // namespace
}  // namespace qm
