#include "widgets/overlay_host.h"

#include <glibmm/main.h>
#include <gtkmm/window.h>

#include <algorithm>

namespace kivaro {

namespace {
// A message's width range and its distance from the window's edges and the bottom controls.
constexpr int kMessageMinWidth = 360, kMessageMaxWidth = 640;
constexpr int kMessageGap = 16;
}  // namespace

OverlayHost::OverlayHost(Clock& clock, const ColorScheme& scheme)
    : clock_(clock), scheme_(scheme), bar_(scheme) {
  get_style_context()->add_class("overlay-host");
  add_overlay(bar_);
  // The bar's rectangle is its whole input area: no margins around it catch clicks.
  set_overlay_pass_through(bar_, false);
  signal_get_child_position().connect(
      [this](Gtk::Widget* child, Gdk::Rectangle& rect) {
        return child == &bar_ && placeMessage(rect);
      },
      false);
  bar_.action().signal_clicked().connect([this] {
    auto action = std::move(messageAction_);
    hideMessage();
    if (action) action();
  });
  bar_.set_no_show_all(true);
  bar_.hide();
}

OverlayHost::~OverlayHost() {
  messageTimer_.reset();
  // A caller still waiting for its sheet finishes now, so it releases the sheet and its timers.
  if (layer_) {
    Gtk::Container::remove(*layer_);
    layer_.reset();
  }
  if (auto closed = std::move(sheetClosed_)) closed->set();
}

OverlayHost* OverlayHost::of(Gtk::Widget& widget) {
  for (Gtk::Widget* w = &widget; w; w = w->get_parent())
    if (auto* host = dynamic_cast<OverlayHost*>(w)) return host;
  return nullptr;
}

void OverlayHost::setContent(Gtk::Widget& content) {
  if (get_child()) remove();
  add(content);
}

void OverlayHost::setMessageAnchor(Gtk::Widget* anchor) {
  anchor_ = anchor;
  if (bar_.get_visible()) queue_resize();
}

bool OverlayHost::placeMessage(Gdk::Rectangle& rect) {
  int hostW = get_allocated_width(), hostH = get_allocated_height();
  int minW = 0, natW = 0;
  bar_.get_preferred_width(minW, natW);
  int room = std::max(minW, hostW - 2 * kMessageGap);
  int width = std::clamp(natW, std::min(kMessageMinWidth, room), std::min(kMessageMaxWidth, room));
  int minH = 0, natH = 0;
  bar_.get_preferred_height_for_width(width, minH, natH);
  // Above an open sheet (its controls are the bottom ones now), else above the anchor.
  Gtk::Widget* above = layer_ ? &layer_->panel() : anchor_;
  int bottom = hostH;
  if (above && above->get_mapped() && above->is_ancestor(*this)) {
    int ax = 0, ay = 0;
    if (above->translate_coordinates(*this, 0, 0, ax, ay)) bottom = std::clamp(ay, 0, hostH);
  }
  rect.set_x(std::max(0, (hostW - width) / 2));
  rect.set_y(std::max(0, bottom - kMessageGap - natH));
  rect.set_width(width);
  rect.set_height(natH);
  return true;
}

void OverlayHost::showMessage(const std::string& text) {
  sticky_ = false;
  messageAction_ = nullptr;
  bar_.text().set_text(text);
  bar_.hideAction();
  bar_.show();
  reorder_overlay(bar_, -1);
  messageTimer_ = clock_.schedule(kMessageDuration, [this] {
    messageTimer_ = TimerHandle();
    if (!sticky_) hideMessage();
  });
  bar_.get_accessible()->set_name(text);
}

void OverlayHost::showStickyMessage(const std::string& text, const std::string& actionLabel,
                                    std::function<void()> action) {
  messageTimer_.reset();
  sticky_ = true;
  messageAction_ = std::move(action);
  bar_.text().set_text(text);
  bar_.showAction(actionLabel);
  bar_.show();
  reorder_overlay(bar_, -1);
  bar_.get_accessible()->set_name(text);
}

void OverlayHost::followMessage(const std::string& text) {
  if (messageShown())
    following_.push_back(text);
  else
    showMessage(text);
}

void OverlayHost::hideMessage() {
  messageTimer_.reset();
  sticky_ = false;
  messageAction_ = nullptr;
  bar_.hide();
  if (following_.empty()) return;
  std::string next = std::move(following_.front());
  following_.pop_front();
  showMessage(next);
}

Task<void> OverlayHost::presentSheet(Gtk::Widget& sheet, const SheetHandleTexts& handle) {
  closeSheet();
  focusReturn_.remember(*this);
  auto closed = std::make_shared<Latch>();
  sheetClosed_ = closed;
  sheet_ = &sheet;
  layer_ = std::make_unique<SheetLayer>(
      scheme_, sheet, [this] { closeSheet(); }, handle);
  add_overlay(*layer_);
  // Messages stay above the scrim.
  reorder_overlay(bar_, -1);
  layer_->show();
  // Keys go to the sheet (Escape closes it), unless it already took the focus itself.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  if (!focus || (focus != &sheet && !focus->is_ancestor(sheet))) {
    if (!sheet.child_focus(Gtk::DIR_TAB_FORWARD)) layer_->handle().grab_focus();
  }
  co_await closed->wait();
}

void OverlayHost::closeSheet(Gtk::Widget* only) {
  if (!layer_ || (only && only != sheet_)) return;
  sheet_ = nullptr;
  // The layer may be the one handling the event that closes it (a scrim click, Escape):
  // it is taken off screen now and destroyed, with the waiter woken, on a later turn.
  std::shared_ptr<SheetLayer> layer(layer_.release());
  Gtk::Container::remove(*layer);
  focusReturn_.restore();
  auto closed = std::move(sheetClosed_);
  Glib::signal_idle().connect_once([layer, closed]() mutable {
    layer.reset();
    if (closed) closed->set();
  });
}

}  // namespace kivaro
