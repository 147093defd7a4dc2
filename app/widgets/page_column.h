#pragma once

#include <gtkmm/box.h>

namespace kivaro {

// The centred column of the pages that list cards (account, devices, split tunnel): one width
// whatever it holds, the same on each of them, so that a long text wraps inside it rather than
// widening the page. It grows only for a control that cannot be narrower.
class PageColumn : public Gtk::Box {
 public:
  static constexpr int kWidth = 560;

  explicit PageColumn(int spacing = 0);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
};

}  // namespace kivaro
