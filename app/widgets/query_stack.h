#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include <functional>
#include <string>

#include "widgets/form_controls.h"
#include "widgets/page_column.h"

namespace kivaro {

// What a screen shows of a list fetched from the backend: a spinner until the first answer, a
// retry button after a failure with no new fetch under way, an optional text for an empty
// answer, and the list itself: the pages' one column, scrolling, which the owner fills.
class QueryStack : public Gtk::Stack {
 public:
  // `spacing` separates the column's rows; `canBeEmpty` adds the empty face; `retry` runs on
  // the retry button.
  QueryStack(int spacing, bool canBeEmpty, std::function<void()> retry);

  Gtk::Box& column() { return column_; }
  TextButton& retryButton() { return retry_; }
  Gtk::Label& emptyText() { return empty_; }
  // "loading", "failed", "empty" or "list".
  std::string shownView() { return get_visible_child_name(); }

  // Shows the face for a query's state (its `value`, `failed` and `loading`): the list (or the
  // empty face when `empty`) once there is a value, the retry button after a failure, else the
  // spinner.
  template <typename State>
  void show(const State& query, bool empty = false) {
    if (query.value)
      showFace(empty ? "empty" : "list");
    else if (query.failed && !query.loading)
      showFace("failed");
    else
      showFace("loading");
  }

 private:
  void showFace(const char* name);

  Gtk::Spinner spinner_;
  TextButton retry_;
  Gtk::Label empty_;
  Gtk::ScrolledWindow scroll_;
  PageColumn column_;
};

}  // namespace kivaro
