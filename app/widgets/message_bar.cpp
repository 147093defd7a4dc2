/*
 * Builds the bottom message strip: a wrapping label and an optional flat action button in one row,
 * over a rounded inverse-surface fill. showAction and hideAction add the button to the row and
 * remove it again, not only show and hide it. on_draw paints the fill first, then lets the event
 * box draw the row on top.
 */
#include "widgets/message_bar.h"

#include "widgets/drawing.h"

namespace kivaro {

MessageBar::MessageBar(const ColorScheme& scheme) : scheme_(scheme) {
  // With no window of its own, whatever lies under the bar shows past the rounded corners, and
  // on_draw paints the fill itself.
  set_visible_window(false);
  set_app_paintable(true);
  get_style_context()->add_class("message-bar");
  text_.set_line_wrap(true);
  text_.set_xalign(0);
  text_.set_hexpand(true);
  text_.set_max_width_chars(60);
  localCss(text_, "color: " + cssColor(scheme.inverseOnSurface) + "; font-size: 14px;");
  action_.set_relief(Gtk::RELIEF_NONE);
  localCss(action_, "color: " + cssColor(scheme.inversePrimary) +
                        "; font-weight: 600; background: transparent; border: none;");
  setMargins(row_, {.top = 6, .bottom = 6, .start = 16, .end = 8});
  row_.set_size_request(-1, 36);
  row_.pack_start(text_, Gtk::PACK_EXPAND_WIDGET);
  add(row_);
  text_.show();
  row_.show();
  get_accessible()->set_role(Atk::ROLE_NOTIFICATION);
}

void MessageBar::showAction(const std::string& label) {
  action_.set_label(label);
  action_.get_accessible()->set_name(label);
  if (!action_.get_parent()) row_.pack_end(action_, Gtk::PACK_SHRINK);
  action_.show();
}

void MessageBar::hideAction() {
  action_.hide();
  if (action_.get_parent()) row_.remove(action_);
}

bool MessageBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  roundedRect(cr, 0, 0, get_allocated_width(), get_allocated_height(), 8, 8);
  setSource(cr, scheme_.inverseSurface);
  cr->fill();
  return Gtk::EventBox::on_draw(cr);
}

}  // namespace kivaro
