#pragma once

#include <cstddef>

namespace kivaro {

// The rows of a long list of equal-height rows that exist as widgets: [first, last).
struct RowRange {
  size_t first = 0;
  size_t last = 0;
  bool operator==(const RowRange&) const = default;
};

// Which rows to build for a list of `count` rows of `rowHeight` pixels whose view shows
// [top, top + page): the rows in view and a page more on either side. `built` is kept while it
// still covers the view with half a page to spare, so small scroll steps rebuild nothing.
RowRange rowsToBuild(size_t count, double rowHeight, double top, double page, RowRange built);

}  // namespace kivaro
