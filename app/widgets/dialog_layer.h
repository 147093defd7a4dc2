#pragma once

#include <gtkmm/eventbox.h>

#include <functional>
#include <string>

#include "core/async/task.h"

namespace kivaro {

// A dialog without buttons of its own: `content` on a raised card in the middle of the window,
// over a scrim. A click outside the card or Escape closes it; Tab stays inside the card.
class DialogLayer : public Gtk::EventBox {
 public:
  DialogLayer(Gtk::Widget& content, const std::string& title, std::function<void()> onDismiss);
  ~DialogLayer() override;

  Gtk::EventBox& surface() { return surface_; }
  Gtk::Widget& content() { return content_; }
  // Closes the dialog as a click outside would.
  void dismiss();

  // The dialog shown around `content`, or nullptr.
  static DialogLayer* around(Gtk::Widget& content);
  // The dialog shown over the window of `widget`, or nullptr.
  static DialogLayer* shownOver(Gtk::Widget& widget);

 protected:
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  Gtk::Widget& content_;
  std::function<void()> onDismiss_;
  Gtk::EventBox surface_;
  bool pressedOutside_ = false;
};

// Shows `content` as a dialog over the window of `parent` and completes when it has closed (a
// click outside, Escape, or closeDialog). Completes at once when `parent` is in no window layer.
// `content` must outlive the wait; it is taken back out of the dialog when it closes.
Task<void> presentDialog(Gtk::Widget& parent, Gtk::Widget& content, std::string title);

// Closes the dialog that shows `content`, if one does.
void closeDialog(Gtk::Widget& content);

}  // namespace kivaro
