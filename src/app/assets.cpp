/*
 * Resolves a request path to an embedded page file by exact, case-sensitive comparison once the
 * query, fragment and leading slashes are gone.
 */
#include "app/assets.h"

#include <array>
#include <utility>

namespace qm {

std::optional<Asset> find_asset(std::string_view request_path) {
  std::string_view path = request_path;
  if (auto query = path.find_first_of("?#"); query != std::string_view::npos) {
    path = path.substr(0, query);
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  // Tested after the stripping, so "/?x=1" also lands on the index page.
  if (path.empty()) path = "index.html";

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& file : page_files()) {
    if (file.path != path) continue;
    std::string_view mime = "application/octet-stream";
    for (const auto& [suffix, type] : kTypes) {
      // No break is needed: no listed suffix is the ending of another, so at most one matches.
      if (path.ends_with(suffix)) mime = type;
    }
    return Asset{file.data, mime};
  }
  return std::nullopt;
}

}  // namespace qm
