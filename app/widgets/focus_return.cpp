/*
 * Tracks one widget through a GObject weak pointer. remember registers the window's focused
 * widget, restore hands the focus back once, and forget unregisters it, so widget_ either holds a
 * live registration or is null.
 */
#include "widgets/focus_return.h"

#include <gtkmm/window.h>

namespace kivaro {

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
  // Copied first because forget clears widget_; the focus is given back at most once per remember.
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

}  // namespace kivaro
