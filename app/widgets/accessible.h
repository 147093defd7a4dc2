#pragma once

#include <atk/atk.h>
#include <gtk/gtk-a11y.h>
#include <gtkmm/widget.h>

#include <string>

namespace kivaro {

// What a custom-drawn control tells assistive technologies beyond its name and role. A widget
// implements it and calls one of the install functions below from its constructor.
class AccessibleControl {
 public:
  virtual ~AccessibleControl() = default;
  // Whether the control acts at all (a row without an action does not).
  virtual bool accessibleHasAction() const { return true; }
  // Does what a click does; false when the control cannot act now.
  virtual bool accessibleActivate() { return false; }
  // The action's name on the accessibility bus ("click", "toggle", ...).
  virtual const char* accessibleActionName() const { return "click"; }
  // The action's description, in the active language.
  virtual std::string accessibleActionDescription() const { return {}; }
  // Adds or removes states (busy, pressed, checked, enabled) on top of the widget's own.
  virtual void accessibleStates(AtkStateSet* states) const { (void)states; }
  // The text a text interface reads (the status pill's stage).
  virtual std::string accessibleText() const { return {}; }
};

// Gives `widget` an accessible object with an action interface backed by its AccessibleControl.
// The widget's class must be its own GType (construct it with Glib::ObjectBase("Name")), since
// the accessible type is set per class; call before anything asks for its accessible.
// `baseAccessible` is the accessible type the widget's GTK class uses (a list row's, say).
void installActionAccessible(Gtk::Widget& widget,
                             GType baseAccessible = gtk_widget_accessible_get_type());
// The same with a text interface, announced politely as a live region when it changes.
void installLiveTextAccessible(Gtk::Widget& widget);
// Tells assistive technologies that the text of a live-text control changed from `before`.
void notifyAccessibleTextChanged(Gtk::Widget& widget, const std::string& before);
// Re-reads the states of a control after they changed.
void notifyAccessibleStates(Gtk::Widget& widget);

// Relates a visible label to the control or value it names, so screen readers read them
// together ("Server, Automatic").
void relateLabel(Gtk::Widget& label, Gtk::Widget& target);

}  // namespace kivaro

#include <gtkmm/label.h>

namespace kivaro {

// A label whose changes screen readers announce without moving focus (a polite live region):
// the home screen's error sentence, the transient message's text.
class LiveLabel : public Gtk::Label {
 public:
  LiveLabel();
};

}  // namespace kivaro
