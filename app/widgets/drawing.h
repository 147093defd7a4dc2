#pragma once

// Small drawing and styling steps that widgets and screens share.

#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

#include <cmath>
#include <string>

#include "core/theme.h"

namespace kivaro {

// A rectangle with round top corners of radius `rTop` and bottom corners of `rBottom`.
inline void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w,
                        double h, double rTop, double rBottom) {
  cr->begin_new_sub_path();
  cr->arc(x + w - rTop, y + rTop, rTop, -M_PI / 2, 0);
  cr->arc(x + w - rBottom, y + h - rBottom, rBottom, 0, M_PI / 2);
  cr->arc(x + rBottom, y + h - rBottom, rBottom, M_PI / 2, M_PI);
  cr->arc(x + rTop, y + rTop, rTop, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

inline void setSource(const Cairo::RefPtr<Cairo::Context>& cr, Argb c, double opacity = 1.0) {
  Rgba v = toRgba(c, opacity);
  cr->set_source_rgba(v.r, v.g, v.b, v.a);
}

// Style declarations for `widget` alone, above the theme's.
inline void localCss(Gtk::Widget& widget, const std::string& declarations) {
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data("* {" + declarations + "}");
  widget.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

// Semi-bold text, for values and titles.
inline void semibold(Gtk::Label& label) {
  Pango::AttrList attrs;
  auto weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_SEMIBOLD);
  attrs.insert(weight);
  label.set_attributes(attrs);
}

// The four margins of a widget at once; start and end follow the text direction.
struct Margins {
  int top = 0, bottom = 0, start = 0, end = 0;
};
inline void setMargins(Gtk::Widget& widget, Margins m) {
  widget.set_margin_top(m.top);
  widget.set_margin_bottom(m.bottom);
  widget.set_margin_start(m.start);
  widget.set_margin_end(m.end);
}

}  // namespace kivaro
