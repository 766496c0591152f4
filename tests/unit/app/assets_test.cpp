/*
 * Looks up request targets in the bundled web page's assets and compares the MIME types and
 * contents found. A lookup yields an optional, so a target outside the bundle comes back empty.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Assets, ServesTheBundledPage) {
  auto index = find_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find(R"(<script type="module" src="app.js">)"), std::string_view::npos);
  EXPECT_NE(index->data.find(R"(<link rel="stylesheet" href="app.css" />)"),
            std::string_view::npos);
  // A query string does not take part in the lookup, and "/index.html" names the same page as "/".
  EXPECT_EQ(find_asset("/index.html?x=1")->data, index->data);

  auto script = find_asset("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(find_asset("/app.css")->mime_type, "text/css; charset=utf-8");
  EXPECT_EQ(find_asset("/icon.svg")->mime_type, "image/svg+xml");
  // The sources went into the bundle and are not served on their own.
  EXPECT_FALSE(find_asset("/js/main.js"));
  EXPECT_FALSE(find_asset("/styles.css"));
}

TEST(Assets, FindsNothingOutsideThePage) {
  EXPECT_FALSE(find_asset("/missing.js"));
  // Targets that climb out with ".." find nothing, even where they spell the path of a source
  // file.
  EXPECT_FALSE(find_asset("/../CMakeLists.txt"));
  EXPECT_FALSE(find_asset("/js/../../src/app/main.cpp"));
}

}  // namespace
}  // namespace qm
