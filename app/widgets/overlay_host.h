#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/async/clock.h"
#include "core/async/latch.h"
#include "core/async/task.h"
#include "core/theme.h"
#include "widgets/accessible.h"

namespace kivaro {

// For a Tab key: moves the keyboard focus one step within `area`, wrapping around at its ends,
// so a layer on top keeps the keyboard to itself. False when nothing in `area` takes it.
bool cycleFocusWithin(Gtk::Widget& area, const GdkEventKey* event);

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

// The message strip at the bottom of the window.
class MessageBar : public Gtk::EventBox {
 public:
  explicit MessageBar(const ColorScheme& scheme);
  Gtk::Label& text() { return text_; }
  Gtk::Button& action() { return action_; }
  // The action button is in the bar only while it has a label: a hidden button without a name
  // would still be listed to screen readers.
  void showAction(const std::string& label);
  void hideAction();

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  ColorScheme scheme_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 12};
  LiveLabel text_;
  Gtk::Button action_;
};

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

// The window-level layer of a screen tree: its content underneath, one modal bottom sheet at a
// time above it, and transient messages at the bottom on top of both. A message sits above the
// screen's bottom controls (its anchor) so it never covers them, and only the message itself
// takes pointer input. Screens reach it through OverlayHost::of(*this).
class OverlayHost : public Gtk::Overlay {
 public:
  // How long a plain message stays.
  static constexpr Millis kMessageDuration{4000};

  OverlayHost(Clock& clock, const ColorScheme& scheme);
  ~OverlayHost() override;

  // The nearest host around `widget`, or nullptr when it has none (not in a window yet).
  static OverlayHost* of(Gtk::Widget& widget);

  void setContent(Gtk::Widget& content);
  // The topmost of the bottom controls: messages sit above it. Without one (or while it is not
  // on screen) they sit at the bottom of the layer.
  void setMessageAnchor(Gtk::Widget* anchor);

  // A message that disappears by itself after kMessageDuration; it replaces any shown message.
  void showMessage(const std::string& text);
  // A message that stays until its action is taken, it is replaced, or hideMessage; taking the
  // action hides it first, then runs `action`.
  void showStickyMessage(const std::string& text, const std::string& actionLabel,
                         std::function<void()> action);
  // Shows `text` as showMessage does once the message on show, if any, has gone.
  void followMessage(const std::string& text);
  void hideMessage();
  bool messageShown() const { return bar_.get_visible(); }
  std::string messageText() { return bar_.text().get_text(); }
  bool messageSticky() const { return sticky_; }
  MessageBar& messageBar() { return bar_; }

  // Shows `sheet` as a modal bottom sheet (closing one already open) and completes when it has
  // closed, by closeSheet, the scrim, a drag, its handle or Escape; the keyboard focus then
  // returns to where it was. The sheet widget must outlive the wait; `handle` is read at once.
  Task<void> presentSheet(Gtk::Widget& sheet, const SheetHandleTexts& handle);
  // The same with an unnamed handle (a default argument of a coroutine would be a temporary
  // GCC 12 destroys twice).
  Task<void> presentSheet(Gtk::Widget& sheet) {
    static const SheetHandleTexts unnamed;
    return presentSheet(sheet, unnamed);
  }
  // Closes the open sheet; with `only`, only when that is the sheet shown.
  void closeSheet(Gtk::Widget* only = nullptr);
  bool sheetShown() const { return layer_ != nullptr; }
  Gtk::Widget* shownSheet() const { return layer_ ? sheet_ : nullptr; }
  SheetLayer* sheetLayer() { return layer_.get(); }

 private:
  bool placeMessage(Gdk::Rectangle& rect);

  Clock& clock_;
  ColorScheme scheme_;
  MessageBar bar_;
  Gtk::Widget* anchor_ = nullptr;
  TimerHandle messageTimer_;
  bool sticky_ = false;
  std::function<void()> messageAction_;
  std::deque<std::string> following_;
  std::unique_ptr<SheetLayer> layer_;
  Gtk::Widget* sheet_ = nullptr;
  std::shared_ptr<Latch> sheetClosed_;
  FocusReturn focusReturn_;
};

}  // namespace kivaro
