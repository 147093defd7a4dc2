#pragma once

#include <gtkmm/eventbox.h>

#include <functional>

#include "core/theme.h"

namespace kivaro {

// A row that is removed by dragging it from the end edge towards the start edge (right to left
// in left-to-right languages). Behind the moving content an error-container band shows a delete
// icon near the end edge. Let go past a third of the width and it is removed; sooner, it springs
// back.
class SwipeToRemove : public Gtk::EventBox {
 public:
  SwipeToRemove(const ColorScheme& scheme, std::function<void()> onRemove);

  // How far the content has moved towards the start edge, in pixels.
  int offset() const { return offset_; }

  // Pointer input along the row, in root coordinates (also used by tests).
  void dragBegin(double x);
  void dragMove(double x);
  void dragEnd();

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  bool rtl() const { return get_direction() == Gtk::TEXT_DIR_RTL; }

  ColorScheme scheme_;
  std::function<void()> onRemove_;
  double startX_ = 0;
  int offset_ = 0;
  bool pressed_ = false;
};

}  // namespace kivaro
