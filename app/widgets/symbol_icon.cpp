/*
 * Loads SVG symbols from the app's resources and paints them in a single flat colour. loadSymbol
 * caches one pixbuf per name and size. paintSymbol uses that pixbuf's alpha as a mask, and
 * SymbolIcon paints through it with either a fixed colour or its style context's colour.
 */
#include "widgets/symbol_icon.h"

#include <gdkmm/general.h>

#include <map>

namespace kivaro {

Glib::RefPtr<Gdk::Pixbuf> loadSymbol(const std::string& name, int size) {
  static std::map<std::pair<std::string, int>, Glib::RefPtr<Gdk::Pixbuf>> cache;
  auto key = std::make_pair(name, size);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  Glib::RefPtr<Gdk::Pixbuf> pixbuf;
  try {
    // The final argument preserves the aspect ratio within the size-by-size box.
    pixbuf = Gdk::Pixbuf::create_from_resource("/com/kivarovpn/kivaro/icons/" + name + ".svg", size,
                                               size, true);
  } catch (const Glib::Error&) {
  }
  // Failed loads are cached as null too, so a missing resource is attempted only once per name and
  // size.
  cache[key] = pixbuf;
  return pixbuf;
}

void paintSymbol(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& name, int size,
                 double cx, double cy, const Rgba& color) {
  auto pixbuf = loadSymbol(name, size);
  if (!pixbuf) return;
  // The SVG's alpha is the shape; paint the colour through it.
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, size, size);
  {
    // The pixbuf is first drawn onto an ARGB surface so that surface's alpha can act as the mask;
    // the pixbuf's own colours are discarded.
    auto sc = Cairo::Context::create(surface);
    Gdk::Cairo::set_source_pixbuf(sc, pixbuf, 0, 0);
    sc->paint();
  }
  cr->save();
  cr->set_source_rgba(color.r, color.g, color.b, color.a);
  cr->mask(surface, cx - size / 2.0, cy - size / 2.0);
  cr->restore();
}

SymbolIcon::SymbolIcon(std::string name, int size) : name_(std::move(name)), size_(size) {
  set_size_request(size, size);
}

void SymbolIcon::setName(const std::string& name) {
  if (name == name_) return;
  name_ = name;
  queue_draw();
}

void SymbolIcon::setColor(std::optional<Argb> color) {
  if (color == color_) return;
  color_ = color;
  queue_draw();
}

bool SymbolIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  Rgba rgba;
  if (color_) {
    rgba = toRgba(*color_);
  } else {
    // With no fixed colour, the current state flags select the CSS colour, so hover or insensitive
    // styling recolours the icon.
    auto c = get_style_context()->get_color(get_state_flags());
    rgba = {c.get_red(), c.get_green(), c.get_blue(), c.get_alpha()};
  }
  paintSymbol(cr, name_, size_, get_allocated_width() / 2.0, get_allocated_height() / 2.0, rgba);
  return true;
}

}  // namespace kivaro
