#pragma once

#include <gtkmm/drawingarea.h>

#include <optional>

#include "core/theme.h"

namespace kivaro {

// Small line icons drawn with cairo for the account actions (the bundled symbol set has none
// of these shapes).
enum class GlyphKind { lockClock, card, gift, send, checkCircle, clock, systemUpdate, close };

// Draws `kind` in a size × size box at (x, y).
void paintGlyph(const Cairo::RefPtr<Cairo::Context>& cr, GlyphKind kind, double x, double y,
                double size);

// A glyph in a fixed colour, or in its style context's text colour when none is set (so it
// follows the button it sits in).
class Glyph : public Gtk::DrawingArea {
 public:
  Glyph(GlyphKind kind, int size, std::optional<Argb> color = std::nullopt);
  GlyphKind kind() const { return kind_; }
  void setColor(std::optional<Argb> color);
  const std::optional<Argb>& color() const { return color_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  GlyphKind kind_;
  int size_;
  std::optional<Argb> color_;
};

}  // namespace kivaro
