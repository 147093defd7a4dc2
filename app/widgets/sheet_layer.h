#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/overlay.h>

#include <functional>
#include <string>

#include "core/theme.h"

namespace kivaro {

// What a sheet's drag handle says to screen readers: its name and what it does.
struct SheetHandleTexts {
  std::string name, description;
};

// A panel that rises from the bottom edge over the screen: a scrim behind it, and clicking the
// scrim, dragging the panel down, pressing its drag handle or pressing Escape closes it. It is a
// dialog to assistive technologies, named after its first label, and Tab stays inside it.
class SheetLayer : public Gtk::Overlay {
 public:
  SheetLayer(const ColorScheme& scheme, Gtk::Widget& content, std::function<void()> onDismiss,
             const SheetHandleTexts& handle = {});
  ~SheetLayer() override;

  Gtk::EventBox& scrim() { return scrim_; }
  Gtk::EventBox& panel() { return panel_; }
  Gtk::Button& handle() { return handle_; }
  int dragOffset() const { return drag_; }

  // Pointer input on the panel, for the drag-to-close gesture (also used by tests).
  void dragBegin(double y);
  void dragMove(double y);
  void dragEnd();

 protected:
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  void nameAfterTitle(Gtk::Widget& content);

  ColorScheme scheme_;
  Gtk::EventBox scrim_;
  Gtk::EventBox panel_;
  Gtk::Box frame_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Button handle_;
  sigc::connection titleChanged_;
  std::function<void()> onDismiss_;
  double dragStartY_ = 0;
  int drag_ = 0;
  bool dragging_ = false;
};

}  // namespace kivaro
