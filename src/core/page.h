// A page of a long list: the list commands that take `offset` and `limit` answer with one.
//
//   const PageWindow window = page_window(offset, limit);   // limit 0 reads as 1, at most 5,000
//   auto line = fmt::format("... | sed -n '{},{}p'", window.first_line(), window.last_line());
//   return make_page(parse_rows(output), window);           // the extra row becomes hasMore
//
// A page always asks for one row more than it holds: whether that row exists is `hasMore`, and
// it is not returned.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/json.h"
#include "core/script_output.h"

namespace qm {

inline constexpr std::uint64_t kMaxPageLimit = 5000;

struct PageWindow {
  std::uint64_t offset = 0;
  std::size_t limit = 1;  // the effective limit: what the page holds at most

  // 1-based numbers of the first and the last line to fetch from a listing that begins with
  // `header_lines` lines of headings: the page's rows and one more.
  std::uint64_t first_line(std::uint64_t header_lines = 0) const {
    return saturating_add(saturating_add(offset, header_lines), 1);
  }
  std::uint64_t last_line(std::uint64_t header_lines = 0) const {
    return saturating_add(first_line(header_lines), limit);
  }

  bool operator==(const PageWindow&) const = default;
};

inline PageWindow page_window(std::uint64_t offset, std::uint64_t limit) {
  return {offset, static_cast<std::size_t>(limit == 0 ? 1 : std::min(limit, kMaxPageLimit))};
}

template <class T>
struct Page {
  std::vector<T> items;
  bool has_more = false;

  bool operator==(const Page&) const = default;
};

// The rows fetched for the window, the page's and at most one more.
template <class T>
Page<T> make_page(std::vector<T> rows, const PageWindow& window) {
  Page<T> page;
  page.has_more = rows.size() > window.limit;
  if (page.has_more) rows.resize(window.limit);
  page.items = std::move(rows);
  return page;
}

// A whole list, paged here.
template <class T>
Page<T> page_of_all(std::vector<T> all, const PageWindow& window) {
  const std::size_t skip =
      static_cast<std::size_t>(std::min<std::uint64_t>(window.offset, all.size()));
  const std::size_t take = std::min(all.size() - skip, window.limit + 1);
  std::vector<T> rows(std::make_move_iterator(all.begin() + skip),
                      std::make_move_iterator(all.begin() + skip + take));
  return make_page(std::move(rows), window);
}

// {"items": [...], "hasMore": ...}, each item through its own to_json.
template <class T>
Json to_json(const Page<T>& page) {
  Json json = Json::object();
  json["items"] = to_json_array(page.items);
  json["hasMore"] = page.has_more;
  return json;
}

}  // namespace qm
