#pragma once

#include <gtkmm/widget.h>

namespace kivaro {

// Remembers the focused widget of a window and gives the focus back to it later, unless that
// widget is gone or the focus has moved on to something shown meanwhile.
class FocusReturn {
 public:
  FocusReturn() = default;
  FocusReturn(const FocusReturn&) = delete;
  FocusReturn& operator=(const FocusReturn&) = delete;
  ~FocusReturn() { forget(); }

  void remember(Gtk::Widget& anywhereInWindow);
  void restore();
  void forget();

 private:
  GtkWidget* widget_ = nullptr;  // a weak pointer: cleared when the widget goes
};

}  // namespace kivaro
