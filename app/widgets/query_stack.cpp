/*
 * Builds a query's four faces as pages of a stack and switches between them without animation.
 * showFace also keeps the spinner running only while the loading face is the visible one.
 */
#include "widgets/query_stack.h"

namespace kivaro {

QueryStack::QueryStack(int spacing, bool canBeEmpty, std::function<void()> retry)
    : column_(spacing) {
  spinner_.set_size_request(32, 32);
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  spinner_.set_valign(Gtk::ALIGN_CENTER);
  retry_.set_halign(Gtk::ALIGN_CENTER);
  retry_.set_valign(Gtk::ALIGN_CENTER);
  retry_.signal_clicked().connect(std::move(retry));
  empty_.set_halign(Gtk::ALIGN_CENTER);
  empty_.set_valign(Gtk::ALIGN_CENTER);
  empty_.set_justify(Gtk::JUSTIFY_CENTER);
  empty_.set_line_wrap(true);
  empty_.get_style_context()->add_class("body-medium");
  empty_.get_style_context()->add_class("muted");

  column_.set_margin_start(24);
  column_.set_margin_end(24);
  column_.set_margin_bottom(24);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(column_);

  set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  add(spinner_, "loading");
  add(retry_, "failed");
  // The empty face exists only with canBeEmpty, so show(query, true) needs a stack built that way.
  if (canBeEmpty) add(empty_, "empty");
  add(scroll_, "list");
  set_vexpand(true);
}

void QueryStack::showFace(const char* name) {
  set_visible_child(name);
  // Read back after the switch, so the spinner stops whenever any other face is shown and does not
  // keep animating out of sight.
  spinner_.property_active() = get_visible_child_name() == "loading";
}

}  // namespace kivaro
