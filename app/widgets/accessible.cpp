/*
 * Gives gtkmm widgets ATK accessibles whose behaviour comes from the AccessibleControl the widget
 * implements. It does this by registering GType subclasses of GTK accessible types at runtime: one
 * action subclass per base accessible type, one text subclass, and one label subclass. The text
 * and label subclasses also add polite live-region attributes. Each accessible reaches its
 * widget's C++ wrapper through controlOf and asks it for states, the action or the text.
 * setAccessibleType sets the accessible type on the widget's own class, so it affects every
 * instance of that class. The notify functions push changes to clients afterwards.
 */
#include "widgets/accessible.h"

#include <glibmm/ustring.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <map>

namespace kivaro {

namespace {

// Maps an accessible back to its widget's gtkmm wrapper. It returns null when the widget is gone,
// has no wrapper, or does not implement AccessibleControl, and every caller checks for that.
AccessibleControl* controlOf(gpointer accessible) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
  if (!widget) return nullptr;
  Glib::ObjectBase* base = Glib::ObjectBase::_get_current_wrapper(G_OBJECT(widget));
  return dynamic_cast<AccessibleControl*>(base);
}

// Live-region attributes, as AT-SPI clients read them for web content and GTK 4 alike.
AtkAttributeSet* addLiveAttributes(AtkAttributeSet* set) {
  // Each entry is GLib-allocated, with duplicated strings, and appended to the list the parent
  // class returned, so the receiver frees the whole list the same way.
  auto add = [&set](const char* name, const char* value) {
    auto* attr = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attr->name = g_strdup(name);
    attr->value = g_strdup(value);
    set = g_slist_append(set, attr);
  };
  add("live", "polite");
  add("container-live", "polite");
  add("atomic", "true");
  add("container-atomic", "true");
  add("relevant", "additions text");
  return set;
}

// Starts from the parent class's states and lets the control add or remove some; without a control
// the parent's set is returned unchanged.
AtkStateSet* refStates(AtkObject* object, AtkStateSet* (*parentRef)(AtkObject*)) {
  AtkStateSet* states = parentRef(object);
  if (AccessibleControl* control = controlOf(object)) control->accessibleStates(states);
  return states;
}

// ---- Action ---------------------------------------------------------------------------------

// One action accessible type per base accessible type (a drawing area's, a list row's...), so a
// control keeps what its own kind of accessible does (children, selection) and adds the action.
std::map<GType, gpointer>& actionParents() {
  // Maps each registered action subclass to its parent class, since one class_init serves all of
  // them and a single static would hold only the last.
  static std::map<GType, gpointer> parents;
  return parents;
}

AtkStateSet* actionRefStateSet(AtkObject* object) {
  // The object's own type is the key; class init stored its parent there before any instance could
  // exist.
  auto* parent = static_cast<AtkObjectClass*>(actionParents().at(G_OBJECT_TYPE(object)));
  return refStates(object, parent->ref_state_set);
}

gboolean actionDo(AtkAction* action, gint i) {
  AccessibleControl* control = controlOf(action);
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(action));
  // Only action 0 exists. It refuses on an insensitive or hidden widget, so a client cannot
  // trigger what the pointer could not.
  if (i != 0 || !control || !widget || !gtk_widget_is_sensitive(widget) ||
      !gtk_widget_get_visible(widget))
    return FALSE;
  return control->accessibleActivate();
}
gint actionCount(AtkAction* action) {
  AccessibleControl* control = controlOf(action);
  // Reports zero actions when the control has none, so clients list nothing.
  return control && control->accessibleHasAction() ? 1 : 0;
}
const gchar* actionName(AtkAction* action, gint i) {
  AccessibleControl* control = controlOf(action);
  return i == 0 && control ? control->accessibleActionName() : nullptr;
}
const gchar* actionDescription(AtkAction* action, gint i) {
  AccessibleControl* control = controlOf(action);
  if (i != 0 || !control) return nullptr;
  // ATK hands out a pointer it does not free: keep the last text per object.
  std::string text = control->accessibleActionDescription();
  // Replacing the keyed data frees the previous string, so the returned pointer stays valid until
  // the next call on the same accessible or its destruction.
  g_object_set_data_full(G_OBJECT(action), "kivaro-action-description", g_strdup(text.c_str()),
                         g_free);
  return static_cast<const gchar*>(
      g_object_get_data(G_OBJECT(action), "kivaro-action-description"));
}

void actionInterfaceInit(gpointer g, gpointer) {
  auto* iface = static_cast<AtkActionIface*>(g);
  iface->do_action = actionDo;
  iface->get_n_actions = actionCount;
  iface->get_name = actionName;
  iface->get_localized_name = actionName;
  iface->get_description = actionDescription;
}

void actionClassInit(gpointer klass, gpointer) {
  actionParents()[G_TYPE_FROM_CLASS(klass)] = g_type_class_peek_parent(klass);
  ATK_OBJECT_CLASS(klass)->ref_state_set = actionRefStateSet;
}

// Cached per base: a second call with the same base returns the same type rather than registering
// the name again. For GtkWidgetAccessible the name is "KivaroActionGtkWidgetAccessible".
GType actionAccessibleType(GType base) {
  static std::map<GType, GType> types;
  if (auto found = types.find(base); found != types.end()) return found->second;
  GTypeQuery parent;
  g_type_query(base, &parent);
  GTypeInfo info{};
  // The subclass adds no fields, so the parent's class and instance sizes are reused as they are.
  info.class_size = guint16(parent.class_size);
  info.class_init = actionClassInit;
  info.instance_size = guint16(parent.instance_size);
  std::string name = std::string("KivaroAction") + g_type_name(base);
  GType t = g_type_register_static(base, name.c_str(), &info, GTypeFlags(0));
  GInterfaceInfo action{};
  action.interface_init = actionInterfaceInit;
  // A base that has an action interface already keeps it.
  if (!g_type_is_a(base, ATK_TYPE_ACTION)) g_type_add_interface_static(t, ATK_TYPE_ACTION, &action);
  types[base] = t;
  return t;
}

// ---- Live text ------------------------------------------------------------------------------

struct TextAccessible {
  // Adds no fields; the wrapper structs only give GType the sizes to allocate.
  GtkWidgetAccessible parent;
};
struct TextAccessibleClass {
  GtkWidgetAccessibleClass parent;
};

// Set once in class init; both overrides chain up through it.
gpointer textParentClass = nullptr;

Glib::ustring textOf(gpointer accessible) {
  AccessibleControl* control = controlOf(accessible);
  return control ? Glib::ustring(control->accessibleText()) : Glib::ustring();
}

gchar* textGet(AtkText* text, gint start, gint end) {
  Glib::ustring all = textOf(text);
  // Lengths and offsets count characters, not bytes. For example, with "Connecting", start 3 and
  // end -1: end becomes 10, start stays 3, and the result is "necting".
  gint length = gint(all.length());
  if (end < 0 || end > length) end = length;
  // Clamped after end is fixed, so a start past end yields an empty string instead of a negative
  // length.
  start = std::clamp(start, 0, end);
  return g_strdup(all.substr(start, end - start).c_str());
}
gint textCount(AtkText* text) {
  return gint(textOf(text).length());
}
gunichar textCharAt(AtkText* text, gint offset) {
  Glib::ustring all = textOf(text);
  // Out-of-range offsets give 0 rather than reading past the text.
  return offset >= 0 && offset < gint(all.length()) ? all[offset] : 0;
}
gint textCaret(AtkText*) {
  // There is no caret; offset 0 is always reported.
  return 0;
}
gchar* textAtOffset(AtkText* text, gint, AtkTextBoundary, gint* start, gint* end) {
  // One short line: every boundary holds the whole text.
  Glib::ustring all = textOf(text);
  *start = 0;
  *end = gint(all.length());
  return g_strdup(all.c_str());
}

void textInterfaceInit(gpointer g, gpointer) {
  auto* iface = static_cast<AtkTextIface*>(g);
  iface->get_text = textGet;
  iface->get_character_count = textCount;
  iface->get_character_at_offset = textCharAt;
  iface->get_caret_offset = textCaret;
  iface->get_text_at_offset = textAtOffset;
}

AtkStateSet* textRefStateSet(AtkObject* object) {
  return refStates(object, ATK_OBJECT_CLASS(textParentClass)->ref_state_set);
}
AtkAttributeSet* textAttributes(AtkObject* object) {
  // Chains to the widget accessible's attributes, then appends the live-region ones.
  return addLiveAttributes(ATK_OBJECT_CLASS(textParentClass)->get_attributes(object));
}

void textClassInit(gpointer klass, gpointer) {
  textParentClass = g_type_class_peek_parent(klass);
  ATK_OBJECT_CLASS(klass)->ref_state_set = textRefStateSet;
  ATK_OBJECT_CLASS(klass)->get_attributes = textAttributes;
}

GType textAccessibleType() {
  // The static local makes registration run once per process.
  static GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(TextAccessibleClass);
    info.class_init = textClassInit;
    info.instance_size = sizeof(TextAccessible);
    GType t = g_type_register_static(GTK_TYPE_WIDGET_ACCESSIBLE, "KivaroLiveTextAccessible", &info,
                                     GTypeFlags(0));
    GInterfaceInfo text{};
    text.interface_init = textInterfaceInit;
    g_type_add_interface_static(t, ATK_TYPE_TEXT, &text);
    return t;
  }();
  return type;
}

// ---- Live label -----------------------------------------------------------------------------

gpointer labelParentClass = nullptr;

AtkAttributeSet* labelAttributes(AtkObject* object) {
  return addLiveAttributes(ATK_OBJECT_CLASS(labelParentClass)->get_attributes(object));
}

void labelClassInit(gpointer klass, gpointer) {
  labelParentClass = g_type_class_peek_parent(klass);
  ATK_OBJECT_CLASS(klass)->get_attributes = labelAttributes;
}

GType liveLabelAccessibleType() {
  static GType type = [] {
    GTypeQuery parent;
    // The label subclass adds no fields and keeps the label accessible's own text interface; it
    // only adds the live-region attributes.
    g_type_query(GTK_TYPE_LABEL_ACCESSIBLE, &parent);
    GTypeInfo info{};
    info.class_size = guint16(parent.class_size);
    info.class_init = labelClassInit;
    info.instance_size = guint16(parent.instance_size);
    return g_type_register_static(GTK_TYPE_LABEL_ACCESSIBLE, "KivaroLiveLabelAccessible", &info,
                                  GTypeFlags(0));
  }();
  return type;
}

void setAccessibleType(Gtk::Widget& widget, GType accessibleType) {
  GType own = G_OBJECT_TYPE(widget.gobj());
  // A plain GTK class would hand its accessible type to every widget of that class.
  g_return_if_fail(g_str_has_prefix(g_type_name(own), "gtkmm__CustomObject_"));
  // The class exists because the widget does. Only accessibles created after this call get the new
  // type; a widget whose accessible was already made keeps it.
  auto* klass = GTK_WIDGET_CLASS(g_type_class_peek(own));
  gtk_widget_class_set_accessible_type(klass, accessibleType);
}

}  // namespace

void installActionAccessible(Gtk::Widget& widget, GType baseAccessible) {
  setAccessibleType(widget, actionAccessibleType(baseAccessible));
}

void installLiveTextAccessible(Gtk::Widget& widget) {
  setAccessibleType(widget, textAccessibleType());
}

void notifyAccessibleTextChanged(Gtk::Widget& widget, const std::string& before) {
  // Creates the accessible if it was not asked for yet.
  AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
  // Only text accessibles, as installed by installLiveTextAccessible, report text changes.
  if (!ATK_IS_TEXT(accessible)) return;
  Glib::ustring old(before), now(textOf(accessible));
  if (old == now) return;
  // Reported as a whole replacement at offset 0, with lengths in characters. For example,
  // "Connecting" to "Connected" emits remove 0,10 then insert 0,9.
  g_signal_emit_by_name(accessible, "text-remove", 0, gint(old.length()), old.c_str());
  g_signal_emit_by_name(accessible, "text-insert", 0, gint(now.length()), now.c_str());
}

void notifyAccessibleStates(Gtk::Widget& widget) {
  AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
  // Each of the five states is sent with its current value whether it changed or not; the set
  // comes referenced and is released at the end.
  AtkStateSet* states = atk_object_ref_state_set(accessible);
  for (AtkStateType state : {ATK_STATE_BUSY, ATK_STATE_ENABLED, ATK_STATE_PRESSED,
                             ATK_STATE_CHECKED, ATK_STATE_SENSITIVE})
    atk_object_notify_state_change(accessible, state, atk_state_set_contains_state(states, state));
  g_object_unref(states);
}

void relateLabel(Gtk::Widget& label, Gtk::Widget& target) {
  AtkObject* l = gtk_widget_get_accessible(label.gobj());
  AtkObject* t = gtk_widget_get_accessible(target.gobj());
  // Both directions are added so either side can find the other.
  atk_object_add_relationship(l, ATK_RELATION_LABEL_FOR, t);
  atk_object_add_relationship(t, ATK_RELATION_LABELLED_BY, l);
}

LiveLabel::LiveLabel() : Glib::ObjectBase("KivaroLiveLabel") {
  // The own GType name from the constructor lets setAccessibleType pass its prefix check and
  // change only live labels, not every Gtk::Label.
  setAccessibleType(*this, liveLabelAccessibleType());
}

}  // namespace kivaro
