#include "widgets/entry_hint.h"

#include <pangomm/layout.h>

#include <algorithm>

namespace kivaro {

namespace {
// GTK draws the placeholder in the entry's text colour at this share of its opacity.
constexpr double kHintOpacity = 0.5;

void drawHint(Gtk::Entry& entry, const Cairo::RefPtr<Cairo::Context>& cr) {
  std::string hint = entry.get_placeholder_text();
  GdkRectangle area;
  gtk_entry_get_text_area(entry.gobj(), &area);
  auto layout = entry.create_pango_layout(hint);
  // The entry's own layout carries what the stylesheet adds (letter spacing, figure style).
  if (auto own = entry.get_layout()) {
    Pango::AttrList attributes = own->get_attributes();
    layout->set_attributes(attributes);
  }
  int w = 0, h = 0;
  layout->get_pixel_size(w, h);
  double xalign = entry.get_alignment();
  if (entry.get_direction() == Gtk::TEXT_DIR_RTL) xalign = 1.0 - xalign;
  double x = area.x + std::max(0.0, (area.width - w) * xalign);
  double y = area.y + (area.height - h) / 2.0;
  auto context = entry.get_style_context();
  Gdk::RGBA color = context->get_color(context->get_state());
  cr->save();
  cr->rectangle(area.x, area.y, area.width, area.height);
  cr->clip();
  cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(),
                      color.get_alpha() * kHintOpacity);
  cr->move_to(x, y);
  layout->show_in_cairo_context(cr);
  cr->restore();
}
}  // namespace

bool showsHint(Gtk::Entry& entry) {
  return entry.get_text_length() == 0 && !entry.get_placeholder_text().empty();
}

void keepHintWhileFocused(Gtk::Entry& entry) {
  entry.signal_draw().connect(
      [&entry](const Cairo::RefPtr<Cairo::Context>& cr) {
        // Without the focus GTK draws the placeholder itself.
        if (entry.has_focus() && showsHint(entry)) drawHint(entry, cr);
        return false;
      },
      true);
}

}  // namespace kivaro
