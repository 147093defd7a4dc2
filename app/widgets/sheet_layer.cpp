#include "widgets/sheet_layer.h"

#include <gtkmm/label.h>

#include <algorithm>
#include <cmath>

#include "widgets/drawing.h"
#include "widgets/focus_cycle.h"

namespace kivaro {

namespace {
constexpr int kSheetMaxWidth = 640;
constexpr double kScrimOpacity = 0.45;
// A drag further than this (or than a quarter of the panel) closes the sheet.
constexpr int kDragCloseDistance = 96;
}  // namespace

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
  setMargins(column_, {.top = 6, .bottom = 28, .start = 24, .end = 24});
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

}  // namespace kivaro
