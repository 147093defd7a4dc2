#pragma once

#include <cairomm/context.h>
#include <gdkmm/pixbuf.h>
#include <gtkmm/drawingarea.h>

#include <optional>
#include <string>

#include "core/theme.h"

namespace kivaro {

// A Material Symbol from the app's resources (e.g. "shield", "shield-fill") rasterised at
// `size` pixels; nullptr if the resource is missing.
Glib::RefPtr<Gdk::Pixbuf> loadSymbol(const std::string& name, int size);

// Paints the symbol's shape centred on (cx, cy) in one colour.
void paintSymbol(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& name, int size,
                 double cx, double cy, const Rgba& color);

// A symbol drawn in the text colour of its style context (so CSS states recolour it), or in a
// fixed colour when one is set.
class SymbolIcon : public Gtk::DrawingArea {
 public:
  SymbolIcon(std::string name, int size);
  void setName(const std::string& name);
  const std::string& name() const { return name_; }
  void setColor(std::optional<Argb> color);
  const std::optional<Argb>& color() const { return color_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::string name_;
  int size_;
  std::optional<Argb> color_;
};

}  // namespace kivaro
