#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

namespace kivaro {

// Holds a line that comes and goes (an error under a field) in a slot that always keeps the
// height of one such line, so that the controls around it stay put when it appears. Longer
// texts that wrap still grow the slot.
class ReservedLine : public Gtk::Box {
 public:
  explicit ReservedLine(Gtk::Label& line);
  // The height kept while the line is hidden.
  int reservedHeight() const;

 protected:
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

 private:
  Gtk::Label& line_;
};

}  // namespace kivaro
