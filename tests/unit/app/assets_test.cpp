#include "app/assets.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Assets, ServesTheEmbeddedPage) {
  auto index = find_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("js/main.js"), std::string_view::npos);
  EXPECT_EQ(find_asset("/index.html?x=1")->data, index->data);

  auto bridge = find_asset("/js/bridge.js");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->mime_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(find_asset("/styles.css")->mime_type, "text/css; charset=utf-8");
}

TEST(Assets, FindsNothingOutsideThePage) {
  EXPECT_FALSE(find_asset("/missing.js"));
  EXPECT_FALSE(find_asset("/../CMakeLists.txt"));
  EXPECT_FALSE(find_asset("/js/../../src/app/main.cpp"));
}

}  // namespace
}  // namespace qm
