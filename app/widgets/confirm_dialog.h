#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <string>

#include "core/async/task.h"

namespace kivaro {

class OverlayHost;

struct ConfirmDialogOptions {
  std::string title;
  std::string body;
  std::string cancelLabel;
  std::string confirmLabel;
  // The confirm button reads in the error colour (for removals and the like).
  bool destructive = false;
};

// Asks a yes/no question over `parent`'s window; answers once: true for confirm, false for
// Cancel, Escape or a click outside. Answers false at once when `parent` is not inside an
// OverlayHost (nothing to show it on). If the caller stops waiting (its task is destroyed), the
// dialog goes away unanswered.
Task<bool> confirmDialog(Gtk::Widget& parent, ConfirmDialogOptions options);

// The dialog on screen: a scrim over the host's whole area with a card in the middle. Tab moves
// between the two buttons only, Enter or Space activates the focused one, Escape answers no.
class ConfirmDialog : public Gtk::EventBox {
 public:
  // Shows the dialog on `host`. `onAnswer` is called once, on a later turn of the loop, unless
  // the dialog is destroyed first. The returned pointer owns the dialog.
  static std::shared_ptr<ConfirmDialog> present(OverlayHost& host, ConfirmDialogOptions options,
                                                std::function<void(bool)> onAnswer);
  // The dialog shown over the host around `widget`, or nullptr.
  static ConfirmDialog* shownOver(Gtk::Widget& widget);

  ConfirmDialog(ConfirmDialogOptions options, std::function<void(bool)> onAnswer);
  ~ConfirmDialog() override;

  const ConfirmDialogOptions& options() const { return options_; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& body() { return body_; }
  Gtk::Button& cancelButton() { return cancel_; }
  Gtk::Button& confirmButton() { return confirm_; }
  // The card; clicks on it are not clicks outside.
  Gtk::EventBox& surface() { return surface_; }
  bool answered() const { return answered_; }

  // Takes the dialog off screen and reports `yes` on the next turn of the loop.
  void answer(bool yes);

 protected:
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  class HostWatch;

  ConfirmDialogOptions options_;
  std::function<void(bool)> answer_;
  bool answered_ = false;
  std::weak_ptr<ConfirmDialog> self_;
  std::unique_ptr<HostWatch> host_;
  Gtk::EventBox surface_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 16};
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_, body_;
  Gtk::Button cancel_, confirm_;
};

}  // namespace kivaro
