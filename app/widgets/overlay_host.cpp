#include "widgets/overlay_host.h"

#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>

namespace kivaro {

namespace {
constexpr int kSheetMaxWidth = 640;
constexpr double kScrimOpacity = 0.45;
// A drag further than this (or than a quarter of the panel) closes the sheet.
constexpr int kDragCloseDistance = 96;
// A message's width range and its distance from the window's edges and the bottom controls.
constexpr int kMessageMinWidth = 360, kMessageMaxWidth = 640;
constexpr int kMessageGap = 16;

void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h,
                 double rTop, double rBottom) {
  cr->begin_new_sub_path();
  cr->arc(x + w - rTop, y + rTop, rTop, -M_PI / 2, 0);
  cr->arc(x + w - rBottom, y + h - rBottom, rBottom, 0, M_PI / 2);
  cr->arc(x + rBottom, y + h - rBottom, rBottom, M_PI / 2, M_PI);
  cr->arc(x + rTop, y + rTop, rTop, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

void setSource(const Cairo::RefPtr<Cairo::Context>& cr, Argb c, double opacity = 1.0) {
  Rgba v = toRgba(c, opacity);
  cr->set_source_rgba(v.r, v.g, v.b, v.a);
}

void localCss(Gtk::Widget& widget, const std::string& declarations) {
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data("* {" + declarations + "}");
  widget.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}
}  // namespace

// ---- Message bar ---------------------------------------------------------------------------

MessageBar::MessageBar(const ColorScheme& scheme) : scheme_(scheme) {
  set_visible_window(false);
  set_app_paintable(true);
  get_style_context()->add_class("message-bar");
  text_.set_line_wrap(true);
  text_.set_xalign(0);
  text_.set_hexpand(true);
  text_.set_max_width_chars(60);
  localCss(text_, "color: " + cssColor(scheme.inverseOnSurface) + "; font-size: 14px;");
  action_.set_relief(Gtk::RELIEF_NONE);
  localCss(action_, "color: " + cssColor(scheme.inversePrimary) +
                        "; font-weight: 600; background: transparent; border: none;");
  row_.set_margin_start(16);
  row_.set_margin_end(8);
  row_.set_margin_top(6);
  row_.set_margin_bottom(6);
  row_.set_size_request(-1, 36);
  row_.pack_start(text_, Gtk::PACK_EXPAND_WIDGET);
  add(row_);
  text_.show();
  row_.show();
  get_accessible()->set_role(Atk::ROLE_NOTIFICATION);
}

void MessageBar::showAction(const std::string& label) {
  action_.set_label(label);
  action_.get_accessible()->set_name(label);
  if (!action_.get_parent()) row_.pack_end(action_, Gtk::PACK_SHRINK);
  action_.show();
}

void MessageBar::hideAction() {
  action_.hide();
  if (action_.get_parent()) row_.remove(action_);
}

bool MessageBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  roundedRect(cr, 0, 0, get_allocated_width(), get_allocated_height(), 8, 8);
  setSource(cr, scheme_.inverseSurface);
  cr->fill();
  return Gtk::EventBox::on_draw(cr);
}

// ---- Sheet layer ---------------------------------------------------------------------------

SheetLayer::SheetLayer(const ColorScheme& scheme, Gtk::Widget& content,
                       std::function<void()> onDismiss, const SheetHandleTexts& handle)
    : scheme_(scheme), onDismiss_(std::move(onDismiss)) {
  get_style_context()->add_class("sheet-layer");
  scrim_.set_app_paintable(true);
  scrim_.signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>& cr) {
        setSource(cr, scheme_.scrim, kScrimOpacity);
        cr->paint();
        return false;
      },
      false);
  scrim_.signal_button_release_event().connect([this](GdkEventButton*) {
    if (onDismiss_) onDismiss_();
    return true;
  });
  scrim_.signal_button_press_event().connect([](GdkEventButton*) { return true; });
  add(scrim_);

  panel_.set_app_paintable(true);
  panel_.get_accessible()->set_role(Atk::ROLE_DIALOG);
  panel_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK);
  panel_.signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>& cr) {
        double w = panel_.get_allocated_width();
        roundedRect(cr, 0, 0, w, panel_.get_allocated_height() + 28, 28, 0);
        setSource(cr, scheme_.surfaceContainerHigh);
        cr->fill();
        // The drag handle.
        roundedRect(cr, w / 2 - 16, 22 - 2, 32, 4, 2, 2);
        setSource(cr, scheme_.onSurfaceVariant, 0.4);
        cr->fill();
        return false;
      },
      false);
  panel_.signal_button_press_event().connect([this](GdkEventButton* e) {
    dragBegin(e->y_root);
    return true;
  });
  panel_.signal_motion_notify_event().connect([this](GdkEventMotion* e) {
    if (dragging_) dragMove(e->y_root);
    return dragging_;
  });
  panel_.signal_button_release_event().connect([this](GdkEventButton*) {
    dragEnd();
    return true;
  });
  // The drawn handle is also a button, so keyboard and screen-reader users can close the sheet.
  handle_.get_style_context()->add_class("sheet-handle");
  handle_.set_relief(Gtk::RELIEF_NONE);
  handle_.set_halign(Gtk::ALIGN_CENTER);
  handle_.set_size_request(56, 24);
  handle_.set_margin_top(10);
  handle_.get_accessible()->set_name(handle.name);
  handle_.get_accessible()->set_description(handle.description);
  handle_.signal_clicked().connect([this] {
    if (onDismiss_) onDismiss_();
  });
  // Dragging from the handle moves the sheet as dragging the panel does.
  handle_.add_events(Gdk::POINTER_MOTION_MASK);
  handle_.signal_button_press_event().connect(
      [this](GdkEventButton* e) {
        dragBegin(e->y_root);
        return false;
      },
      false);
  handle_.signal_motion_notify_event().connect(
      [this](GdkEventMotion* e) {
        if (dragging_) dragMove(e->y_root);
        return dragging_;
      },
      false);
  handle_.signal_button_release_event().connect(
      [this](GdkEventButton*) {
        // A drag far enough closes the sheet; a press in place closes it through the click.
        bool moved = drag_ > 0;
        dragEnd();
        return moved;
      },
      false);
  frame_.pack_start(handle_, Gtk::PACK_SHRINK);
  column_.set_margin_top(6);
  column_.set_margin_bottom(28);
  column_.set_margin_start(24);
  column_.set_margin_end(24);
  column_.pack_start(content, Gtk::PACK_SHRINK);
  frame_.pack_start(column_, Gtk::PACK_SHRINK);
  panel_.add(frame_);
  nameAfterTitle(content);
  // Placed by get_child_position below.
  panel_.set_halign(Gtk::ALIGN_FILL);
  panel_.set_valign(Gtk::ALIGN_FILL);
  add_overlay(panel_);

  // The panel sits on the bottom edge, moved down by the drag.
  signal_get_child_position().connect(
      [this](Gtk::Widget* child, Gdk::Rectangle& rect) {
        if (child != &panel_) return false;
        int minH = 0, natH = 0, minW = 0, natW = 0;
        int width = std::min(get_allocated_width(), kSheetMaxWidth);
        panel_.get_preferred_width(minW, natW);
        width = std::max(width, minW);
        panel_.get_preferred_height_for_width(width, minH, natH);
        int height = std::min(natH, get_allocated_height());
        rect.set_x((get_allocated_width() - width) / 2);
        rect.set_y(get_allocated_height() - height + drag_);
        rect.set_width(width);
        rect.set_height(height);
        return true;
      },
      false);
  show_all();
  content.show();
}

SheetLayer::~SheetLayer() {
  titleChanged_.disconnect();
}

void SheetLayer::nameAfterTitle(Gtk::Widget& content) {
  // The sheet's first label is its title; the dialog is read under that name as it changes.
  std::function<Gtk::Label*(Gtk::Widget&)> firstLabel = [&](Gtk::Widget& w) -> Gtk::Label* {
    if (auto* label = dynamic_cast<Gtk::Label*>(&w)) return label;
    if (auto* container = dynamic_cast<Gtk::Container*>(&w))
      for (Gtk::Widget* child : container->get_children())
        if (Gtk::Label* found = firstLabel(*child)) return found;
    return nullptr;
  };
  Gtk::Label* title = firstLabel(content);
  if (!title) return;
  AtkObject* dialog = gtk_widget_get_accessible(GTK_WIDGET(panel_.gobj()));
  atk_object_add_relationship(dialog, ATK_RELATION_LABELLED_BY,
                              gtk_widget_get_accessible(GTK_WIDGET(title->gobj())));
  auto rename = [this, title] { panel_.get_accessible()->set_name(title->get_text()); };
  rename();
  titleChanged_ = title->property_label().signal_changed().connect(rename);
}

void SheetLayer::dragBegin(double y) {
  dragging_ = true;
  dragStartY_ = y;
  drag_ = 0;
}

void SheetLayer::dragMove(double y) {
  if (!dragging_) return;
  drag_ = std::max(0, int(std::lround(y - dragStartY_)));
  queue_resize();
}

void SheetLayer::dragEnd() {
  if (!dragging_) return;
  dragging_ = false;
  int height = panel_.get_allocated_height();
  int limit = height > 1 ? std::min(kDragCloseDistance, height / 4) : kDragCloseDistance;
  if (drag_ >= limit) {
    if (onDismiss_) onDismiss_();
    return;
  }
  drag_ = 0;  // not far enough: back in place
  queue_resize();
}

bool SheetLayer::on_key_press_event(GdkEventKey* event) {
  switch (event->keyval) {
    case GDK_KEY_Escape:
      if (onDismiss_) onDismiss_();
      return true;
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_ISO_Left_Tab: {
      // The screen underneath is out of reach while the sheet is open: focus wraps around.
      cycleFocusWithin(panel_, event);
      return true;
    }
    default:
      return Gtk::Overlay::on_key_press_event(event);
  }
}

bool cycleFocusWithin(Gtk::Widget& area, const GdkEventKey* event) {
  bool back = event->keyval == GDK_KEY_ISO_Left_Tab || (event->state & GDK_SHIFT_MASK);
  auto direction = back ? Gtk::DIR_TAB_BACKWARD : Gtk::DIR_TAB_FORWARD;
  if (area.child_focus(direction)) return true;
  // Past the last control: start again from the first.
  if (auto* window = dynamic_cast<Gtk::Window*>(area.get_toplevel())) window->unset_focus();
  return area.child_focus(direction);
}

// ---- Focus return --------------------------------------------------------------------------

void FocusReturn::remember(Gtk::Widget& anywhereInWindow) {
  forget();
  auto* window = dynamic_cast<Gtk::Window*>(anywhereInWindow.get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  if (!focus) return;
  widget_ = GTK_WIDGET(focus->gobj());
  g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
}

void FocusReturn::restore() {
  GtkWidget* widget = widget_;
  forget();
  if (!widget || !gtk_widget_is_drawable(widget) || !gtk_widget_is_sensitive(widget)) return;
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  if (!GTK_IS_WINDOW(toplevel)) return;
  GtkWidget* now = gtk_window_get_focus(GTK_WINDOW(toplevel));
  if (now && now != widget && gtk_widget_is_drawable(now)) return;  // the user moved on
  gtk_widget_grab_focus(widget);
}

void FocusReturn::forget() {
  if (widget_)
    g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
  widget_ = nullptr;
}

// ---- Host ----------------------------------------------------------------------------------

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
