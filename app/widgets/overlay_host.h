#pragma once

#include <gtkmm/overlay.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/async/clock.h"
#include "core/async/latch.h"
#include "core/async/task.h"
#include "core/theme.h"
#include "widgets/focus_return.h"
#include "widgets/message_bar.h"
#include "widgets/sheet_layer.h"

namespace kivaro {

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
