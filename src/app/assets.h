// The page, bundled (tools/bundle-page.mjs) and embedded in the executable at build time
// (tools/embed.cpp).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qm {

struct EmbeddedFile {
  std::string_view path;  // relative to the bundled page, for example "app.js"
  std::string_view data;
};

const std::vector<EmbeddedFile>& page_files();

struct Asset {
  std::string_view data;
  std::string_view mime_type;
};

// The file for a request path such as "/" or "/app.js"; "/" means "index.html".
std::optional<Asset> find_asset(std::string_view request_path);

// Sent with every page response, in both front ends. No other page may frame this one.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; media-src 'self' data:; script-src 'self'; connect-src 'self' ipc:; "
    "frame-ancestors 'none'";

}  // namespace qm
