/*
 * Paints a fixed set of line glyphs with Cairo on a 24-unit grid, and wraps one in a Glyph widget
 * that centres it in its allocation. paintGlyph saves and restores the context around its own
 * transform and stroke settings, so the caller's state survives but the caller must set the source
 * colour first. Glyph sets that colour from an explicit ARGB value or, failing that, the style's
 * text colour.
 */
#include "widgets/glyph.h"

#include <cmath>

#include "widgets/drawing.h"

namespace kivaro {

namespace {
// A clock face centred on (cx, cy) with hands at three o'clock-ish.
void clockFace(const Cairo::RefPtr<Cairo::Context>& cr, double cx, double cy, double r) {
  // A new sub-path keeps the circle from being joined to the current point by a stray line.
  cr->begin_new_sub_path();
  cr->arc(cx, cy, r, 0, 2 * M_PI);
  cr->stroke();
  // One hand points straight up at 0.55 of the radius; the other goes right and slightly down.
  cr->move_to(cx, cy - r * 0.55);
  cr->line_to(cx, cy);
  cr->line_to(cx + r * 0.45, cy + r * 0.3);
  cr->stroke();
}
}  // namespace

void paintGlyph(const Cairo::RefPtr<Cairo::Context>& cr, GlyphKind kind, double x, double y,
                double size) {
  cr->save();
  cr->translate(x, y);
  // For example, a 40 px glyph scales by 40/24 ≈ 1.67, so its 2-unit lines come out about 3.3 px
  // wide.
  cr->scale(size / 24.0, size / 24.0);  // drawn on a 24-unit grid
  cr->set_line_width(2.0);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  switch (kind) {
    case GlyphKind::lockClock:
      // Shackle, body, and a clock badge at the lower right.
      cr->begin_new_sub_path();
      // arc_negative from 0 to π sweeps over the top in Cairo's y-down space, forming the
      // shackle's bow.
      cr->arc_negative(8, 7, 3.5, 0, M_PI);
      cr->move_to(4.5, 7);
      cr->line_to(4.5, 10);
      cr->move_to(11.5, 7);
      cr->line_to(11.5, 10);
      cr->stroke();
      roundedRect(cr, 2, 10, 12, 10, 2, 2);
      cr->stroke();
      // Thinner strokes for the small clock badge, which overlaps the body's right edge.
      cr->set_line_width(1.8);
      clockFace(cr, 18, 18, 4.6);
      break;
    case GlyphKind::card:
      roundedRect(cr, 2, 5, 20, 14, 2.5, 2.5);
      cr->stroke();
      cr->move_to(2, 10);
      cr->line_to(22, 10);
      cr->stroke();
      cr->move_to(6, 15);
      cr->line_to(10, 15);
      cr->stroke();
      break;
    case GlyphKind::gift:
      roundedRect(cr, 3, 8, 18, 4.5, 1, 1);
      cr->stroke();
      roundedRect(cr, 4.5, 12.5, 15, 8.5, 1, 1);
      cr->stroke();
      cr->move_to(12, 8);
      cr->line_to(12, 21);
      cr->stroke();
      cr->move_to(12, 8);
      cr->curve_to(9, 2, 4, 5, 8, 8);
      cr->move_to(12, 8);
      cr->curve_to(15, 2, 20, 5, 16, 8);
      cr->stroke();
      break;
    case GlyphKind::send:
      cr->move_to(3, 4);
      cr->line_to(21, 12);
      cr->line_to(3, 20);
      cr->line_to(5.5, 12);
      cr->close_path();
      cr->stroke();
      cr->move_to(5.5, 12);
      cr->line_to(12, 12);
      cr->stroke();
      break;
    case GlyphKind::checkCircle:
      cr->begin_new_sub_path();
      cr->arc(12, 12, 9.5, 0, 2 * M_PI);
      cr->stroke();
      cr->move_to(7.5, 12.5);
      cr->line_to(10.5, 15.5);
      cr->line_to(16.5, 9);
      cr->stroke();
      break;
    case GlyphKind::clock:
      clockFace(cr, 12, 12, 9.5);
      break;
    case GlyphKind::systemUpdate:
      // A phone-like frame with an arrow pointing down into it.
      roundedRect(cr, 5, 2, 14, 20, 2.5, 2.5);
      cr->stroke();
      cr->move_to(12, 7);
      cr->line_to(12, 15);
      cr->move_to(8.5, 11.5);
      cr->line_to(12, 15);
      cr->line_to(15.5, 11.5);
      cr->stroke();
      break;
    case GlyphKind::close:
      cr->move_to(6, 6);
      cr->line_to(18, 18);
      cr->move_to(18, 6);
      cr->line_to(6, 18);
      cr->stroke();
      break;
  }
  cr->restore();
}

Glyph::Glyph(GlyphKind kind, int size, std::optional<Argb> color)
    : kind_(kind), size_(size), color_(color) {
  set_size_request(size, size);
}

void Glyph::setColor(std::optional<Argb> color) {
  // Equal colours, including both unset, skip the redraw.
  if (color_ == color) return;
  color_ = color;
  queue_draw();
}

bool Glyph::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (color_) {
    Rgba c = toRgba(*color_);
    cr->set_source_rgba(c.r, c.g, c.b, c.a);
  } else {
    // Without a fixed colour, the glyph follows the widget's CSS colour for its current state
    // flags.
    Gdk::RGBA c = get_style_context()->get_color(get_state_flags());
    cr->set_source_rgba(c.get_red(), c.get_green(), c.get_blue(), c.get_alpha());
  }
  // Centres the glyph: a 40 px glyph in a 48 px allocation starts at (4, 4).
  double x = (get_allocated_width() - size_) / 2.0, y = (get_allocated_height() - size_) / 2.0;
  paintGlyph(cr, kind_, x, y, size_);
  return true;
}

}  // namespace kivaro
