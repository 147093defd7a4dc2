#include "widgets/dialog_layer.h"

#include <glibmm/main.h>
#include <gtkmm/window.h>

#include <memory>
#include <utility>

#include "core/async/latch.h"
#include "widgets/focus_cycle.h"
#include "widgets/focus_return.h"
#include "widgets/form_controls.h"
#include "widgets/overlay_host.h"

namespace kivaro {

DialogLayer::DialogLayer(Gtk::Widget& content, const std::string& title,
                         std::function<void()> onDismiss)
    : content_(content), onDismiss_(std::move(onDismiss)) {
  get_style_context()->add_class("dialog-scrim");
  set_halign(Gtk::ALIGN_FILL);
  set_valign(Gtk::ALIGN_FILL);
  get_accessible()->set_role(Atk::ROLE_DIALOG);
  setAccessibleName(*this, title);

  // A click that starts and ends outside the card closes the dialog.
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  signal_button_press_event().connect([this](GdkEventButton*) {
    pressedOutside_ = true;
    return true;
  });
  signal_button_release_event().connect([this](GdkEventButton*) {
    if (pressedOutside_) dismiss();
    pressedOutside_ = false;
    return true;
  });
  surface_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  surface_.signal_button_press_event().connect([](GdkEventButton*) { return true; });
  surface_.signal_button_release_event().connect([](GdkEventButton*) { return true; });
  surface_.get_style_context()->add_class("dialog-surface");
  surface_.set_halign(Gtk::ALIGN_CENTER);
  surface_.set_valign(Gtk::ALIGN_CENTER);
  surface_.set_margin_start(24);
  surface_.set_margin_end(24);
  surface_.add(content_);
  add(surface_);
  show_all_children();
}

DialogLayer::~DialogLayer() {
  // The content belongs to the caller: hand it back untouched.
  if (content_.get_parent() == &surface_) surface_.remove();
}

void DialogLayer::dismiss() {
  if (auto* parent = dynamic_cast<Gtk::Container*>(get_parent())) parent->remove(*this);
  if (onDismiss_) std::exchange(onDismiss_, nullptr)();
}

DialogLayer* DialogLayer::around(Gtk::Widget& content) {
  for (Gtk::Widget* w = &content; w; w = w->get_parent())
    if (auto* layer = dynamic_cast<DialogLayer*>(w)) return layer;
  return nullptr;
}

DialogLayer* DialogLayer::shownOver(Gtk::Widget& widget) {
  OverlayHost* host = OverlayHost::of(widget);
  if (!host) return nullptr;
  DialogLayer* found = nullptr;
  for (Gtk::Widget* child : host->get_children())
    if (auto* layer = dynamic_cast<DialogLayer*>(child)) found = layer;
  return found;
}

bool DialogLayer::on_key_press_event(GdkEventKey* event) {
  switch (event->keyval) {
    case GDK_KEY_Escape:
      dismiss();
      return true;
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_ISO_Left_Tab: {
      // The screen underneath is out of reach while the dialog is open: focus wraps around.
      // Nothing inside takes the focus: the dialog keeps it, so Escape still reaches it.
      if (!cycleFocusWithin(surface_, event) && get_can_focus()) grab_focus();
      return true;
    }
    default:
      return Gtk::EventBox::on_key_press_event(event);
  }
}

Task<void> presentDialog(Gtk::Widget& parent, Gtk::Widget& content, std::string title) {
  OverlayHost* host = OverlayHost::of(parent);
  if (!host) co_return;
  FocusReturn focusReturn;
  focusReturn.remember(*host);
  auto closed = std::make_shared<Latch>();
  // The close may come from the layer's own event handler: the layer leaves the screen at once
  // and the waiter, which destroys it, resumes on a later turn.
  auto layer = std::make_shared<DialogLayer>(
      content, title, [closed] { Glib::signal_idle().connect_once([closed] { closed->set(); }); });
  host->add_overlay(*layer);
  // Transient messages stay readable above the scrim.
  host->reorder_overlay(host->messageBar(), -1);
  layer->show();
  // The keyboard moves into the dialog, unless the content already took the focus itself.
  auto* window = dynamic_cast<Gtk::Window*>(host->get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  if (!focus || !focus->is_ancestor(*layer)) {
    if (!content.child_focus(Gtk::DIR_TAB_FORWARD)) {
      // Nothing inside takes the focus: the dialog itself holds it, so Escape still reaches it.
      layer->set_can_focus(true);
      layer->grab_focus();
    }
  }
  co_await closed->wait();
  focusReturn.restore();
}

void closeDialog(Gtk::Widget& content) {
  if (DialogLayer* layer = DialogLayer::around(content)) layer->dismiss();
}

}  // namespace kivaro
