/*
 * Picks the rows to build from the scroll position, and keeps the previous range while it still
 * covers the visible rows plus half a page.
 */
#include "core/row_window.h"

#include <algorithm>
#include <cmath>

namespace kivaro {

RowRange rowsToBuild(size_t count, double rowHeight, double top, double page, RowRange built) {
  if (count == 0) return {};
  rowHeight = std::max(rowHeight, 1.0);
  page = std::max(page, rowHeight);
  auto rows = [&](double pixels) { return size_t(std::ceil(pixels / rowHeight)); };
  size_t pageRows = rows(page);
  size_t shownFirst = std::min(count - 1, size_t(std::max(0.0, std::floor(top / rowHeight))));
  size_t shownLast = std::clamp(rows(std::max(0.0, top) + page), shownFirst + 1, count);
  size_t spare = std::max<size_t>(1, pageRows / 2);
  size_t needFirst = shownFirst > spare ? shownFirst - spare : 0;
  size_t needLast = std::min(count, shownLast + spare);
  // Example: height 20, page 200, count 100 gives pageRows 10 and spare 5. At top 400, rows
  // [20,30) show, so a built range covering [15,35) is kept; otherwise [10,40) is built.
  if (built.first <= needFirst && needLast <= built.last && built.last <= count) return built;
  return {shownFirst > pageRows ? shownFirst - pageRows : 0, std::min(count, shownLast + pageRows)};
}

}  // namespace kivaro
