#pragma once

// Walks the accessibility tree of a window (the objects AT-SPI hands to screen readers) and
// lists what a screen-reader or keyboard user would trip over.

#include <atk/atk.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/theme.h"
#include "l10n/app_localizations.h"
#include "ui/ui_support.h"

namespace kivaro::test {

// Every word of both catalogues, lower-cased: a one-word name from here is a real word.
inline const std::set<std::string>& catalogueWords() {
  static const std::set<std::string> words = [] {
    std::set<std::string> out;
    for (const std::string& language : AppLocalizations::supportedLanguages()) {
      const AppLocalizations& l10n = AppLocalizations::forLanguage(language);
      for (std::size_t i = 0; i < std::size_t(TextId::count); ++i) {
        std::string word;
        for (char c : l10n.text(TextId(i))) {
          auto u = static_cast<unsigned char>(c);
          if (std::isalnum(u) || u >= 0x80) {
            word += char(std::tolower(u));
          } else if (!word.empty()) {
            out.insert(word);
            word.clear();
          }
        }
        if (!word.empty()) out.insert(word);
      }
    }
    return out;
  }();
  return words;
}

// A name made of lower-case ASCII, digits, dashes and underscores only, that is not one word of
// the catalogue: a programmer's id, not something to read out.
inline bool looksLikeInternalId(const std::string& name) {
  if (name.empty()) return false;
  bool letter = false, joiner = false;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') {
      letter = true;
    } else if (c == '-' || c == '_') {
      joiner = true;
    } else if (!(c >= '0' && c <= '9')) {
      return false;
    }
  }
  return letter && (joiner || !catalogueWords().count(name));
}

inline bool isActionableRole(AtkRole role) {
  switch (role) {
    case ATK_ROLE_PUSH_BUTTON:
    case ATK_ROLE_TOGGLE_BUTTON:
    case ATK_ROLE_CHECK_BOX:
    case ATK_ROLE_RADIO_BUTTON:
    case ATK_ROLE_MENU_ITEM:
    case ATK_ROLE_CHECK_MENU_ITEM:
    case ATK_ROLE_RADIO_MENU_ITEM:
    case ATK_ROLE_LINK:
    case ATK_ROLE_COMBO_BOX:
      return true;
    default:
      return false;
  }
}

struct AuditedObject {
  AtkObject* object;  // owned by its widget
  GtkWidget* widget;  // null for objects that are not widgets
  std::string path;   // roles from the window down, for the report
};

inline std::vector<AuditedObject> accessibleTree(GtkWidget* root) {
  std::vector<AuditedObject> out;
  std::function<void(AtkObject*, const std::string&, int)> walk =
      [&](AtkObject* object, const std::string& path, int depth) {
        if (depth > 80) return;
        GtkWidget* widget =
            GTK_IS_ACCESSIBLE(object) ? gtk_accessible_get_widget(GTK_ACCESSIBLE(object)) : nullptr;
        std::string here = path + "/" + atk_role_get_name(atk_object_get_role(object));
        out.push_back({object, widget, here});
        int n = atk_object_get_n_accessible_children(object);
        for (int i = 0; i < n; ++i) {
          AtkObject* child = atk_object_ref_accessible_child(object, i);
          if (!child) continue;
          walk(child, here, depth + 1);
          g_object_unref(child);  // the widget keeps its accessible alive
        }
      };
  walk(gtk_widget_get_accessible(root), "", 0);
  return out;
}

inline bool hasState(AtkObject* object, AtkStateType state) {
  AtkStateSet* states = atk_object_ref_state_set(object);
  bool has = atk_state_set_contains_state(states, state);
  g_object_unref(states);
  return has;
}

// The widgets that receive focus, in order, when Tab is pressed from where focus is now until
// it comes round again (or `limit` presses).
inline std::vector<GtkWidget*> tabCycle(GtkWidget* window, int limit) {
  std::vector<GtkWidget*> order;
  for (int i = 0; i < limit; ++i) {
    pressKey(window, GDK_KEY_Tab);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (!focus) continue;
    if (!order.empty() && focus == order.front()) break;
    order.push_back(focus);
  }
  return order;
}

// Where a widget is in the window, for comparing reading order.
struct Place {
  int x = 0, y = 0, width = 0, height = 0;
};

inline Place placeOf(GtkWidget* widget, GtkWidget* window) {
  Place p;
  gtk_widget_translate_coordinates(widget, window, 0, 0, &p.x, &p.y);
  p.width = gtk_widget_get_allocated_width(widget);
  p.height = gtk_widget_get_allocated_height(widget);
  return p;
}

// Whether `a` comes before `b` when the window is read left to right, top to bottom: controls
// that share most of a line are read by x, others by y.
inline bool readBefore(const Place& a, const Place& b) {
  int overlap = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  if (overlap * 2 > std::min(a.height, b.height)) return a.x < b.x;
  return a.y < b.y;
}

// What stands for `widget` when it is compared with `other`: the outermost scrolled pane that
// holds it but not `other`, since a control scrolled out of view is read where its pane is.
inline GtkWidget* readAs(GtkWidget* widget, GtkWidget* other) {
  GtkWidget* stand = widget;
  for (GtkWidget* w = gtk_widget_get_parent(widget); w; w = gtk_widget_get_parent(w))
    if (GTK_IS_SCROLLED_WINDOW(w) && !gtk_widget_is_ancestor(other, w)) stand = w;
  return stand;
}

// Steps of a Tab cycle that go back against the reading order. A sensible cycle has one: the
// wrap from the last control to the first.
inline std::vector<std::pair<GtkWidget*, GtkWidget*>> backwardSteps(
    const std::vector<GtkWidget*>& cycle, GtkWidget* window) {
  std::vector<std::pair<GtkWidget*, GtkWidget*>> out;
  for (std::size_t i = 0; i < cycle.size(); ++i) {
    GtkWidget* from = cycle[i];
    GtkWidget* to = cycle[(i + 1) % cycle.size()];
    if (readBefore(placeOf(readAs(to, from), window), placeOf(readAs(from, to), window)))
      out.emplace_back(from, to);
  }
  return out;
}

// Whether the focused look of `widget` is a ring (outline) or border in `color`.
inline bool focusRingIn(GtkWidget* widget, Argb color) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  gtk_style_context_save(context);
  auto state = GtkStateFlags(gtk_style_context_get_state(context) | GTK_STATE_FLAG_FOCUSED);
  gtk_style_context_set_state(context, state);
  GdkRGBA* outline = nullptr;
  GdkRGBA* border = nullptr;
  GtkBorderStyle outlineStyle = GTK_BORDER_STYLE_NONE;
  int outlineWidth = 0;
  gtk_style_context_get(context, state, "outline-color", &outline, "outline-style", &outlineStyle,
                        "outline-width", &outlineWidth, "border-color", &border, nullptr);
  GtkBorder borderWidth{};
  gtk_style_context_get_border(context, state, &borderWidth);
  gtk_style_context_restore(context);
  Rgba want = toRgba(color);
  auto same = [&want](const GdkRGBA* c) {
    return c && std::abs(c->red - want.r) < 0.01 && std::abs(c->green - want.g) < 0.01 &&
           std::abs(c->blue - want.b) < 0.01 && c->alpha > 0.5;
  };
  bool ring = outlineStyle != GTK_BORDER_STYLE_NONE && outlineWidth > 0 && same(outline);
  bool edge = borderWidth.top > 0 && same(border);
  if (outline) gdk_rgba_free(outline);
  if (border) gdk_rgba_free(border);
  return ring || edge;
}

// Where an object is, what it is and what it says, for a report a developer can act on.
inline std::string describe(const AuditedObject& o) {
  const char* name = atk_object_get_name(o.object);
  std::string out = o.path + " '" + (name ? name : "") + "'";
  if (o.widget) {
    out += std::string(" (") + G_OBJECT_TYPE_NAME(o.widget);
    std::function<const char*(GtkWidget*)> firstText = [&](GtkWidget* w) -> const char* {
      if (GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
      if (!GTK_IS_CONTAINER(w)) return nullptr;
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      const char* found = nullptr;
      for (GList* c = children; c && !found; c = c->next) found = firstText(GTK_WIDGET(c->data));
      g_list_free(children);
      return found;
    };
    if (const char* text = firstText(o.widget)) out += std::string(" showing '") + text + "'";
    out += ")";
  }
  return out;
}

// Scrolled windows take the focus themselves only when nothing inside them can.
inline bool hasFocusableInside(GtkWidget* widget) {
  if (!GTK_IS_CONTAINER(widget)) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  bool any = false;
  for (GList* c = children; c && !any; c = c->next) {
    auto* child = GTK_WIDGET(c->data);
    any = (gtk_widget_is_drawable(child) && gtk_widget_get_can_focus(child) &&
           gtk_widget_is_sensitive(child)) ||
          hasFocusableInside(child);
  }
  g_list_free(children);
  return any;
}

// Everything wrong with the window as it is shown now. Focus starts where it is: inside an open
// dialog or sheet (shown as a dialog role), only its controls need to be reachable, since Tab
// stays inside it.
inline std::vector<std::string> auditAccessibility(Gtk::Window& window, Argb focusColor) {
  pump();
  // Tab order follows the layout: lay the window out now rather than on the next frame.
  gtk_container_check_resize(GTK_CONTAINER(window.gobj()));
  std::vector<std::string> problems;
  GtkWidget* root = GTK_WIDGET(window.gobj());
  std::vector<AuditedObject> tree = accessibleTree(root);

  GtkWidget* modal = nullptr;
  for (const AuditedObject& o : tree)
    if (o.widget && atk_object_get_role(o.object) == ATK_ROLE_DIALOG &&
        gtk_widget_is_drawable(o.widget))
      modal = o.widget;

  std::vector<const AuditedObject*> focusable;
  for (const AuditedObject& o : tree) {
    AtkRole role = atk_object_get_role(o.object);
    const char* raw = atk_object_get_name(o.object);
    std::string name = raw ? raw : "";
    bool shown = o.widget && gtk_widget_is_drawable(o.widget);
    // A list row that activates is a button in all but its role.
    bool activatable = o.widget && GTK_IS_LIST_BOX_ROW(o.widget) &&
                       gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(o.widget));
    if (isActionableRole(role) || activatable) {
      // Hidden controls count too: the accessibility bus lists them all the same.
      if (name.empty()) problems.push_back("actionable without a name: " + describe(o));
      if (!ATK_IS_ACTION(o.object) || atk_action_get_n_actions(ATK_ACTION(o.object)) == 0)
        problems.push_back("actionable without an action: " + describe(o));
    }
    if (looksLikeInternalId(name)) problems.push_back("name looks like an id: " + describe(o));
    bool delegates = o.widget && GTK_IS_SCROLLED_WINDOW(o.widget) && hasFocusableInside(o.widget);
    if (shown && !delegates && gtk_widget_get_can_focus(o.widget) &&
        gtk_widget_is_sensitive(o.widget) && hasState(o.object, ATK_STATE_FOCUSABLE)) {
      if (name.empty() &&
          !(ATK_IS_TEXT(o.object) && atk_text_get_character_count(ATK_TEXT(o.object)) > 0))
        problems.push_back("focusable without a name: " + describe(o));
      if (!modal || gtk_widget_is_ancestor(o.widget, modal)) focusable.push_back(&o);
    }
  }

  std::vector<GtkWidget*> order = tabCycle(root, int(focusable.size()) * 2 + 10);
  std::set<GtkWidget*> reached(order.begin(), order.end());
  std::map<GtkWidget*, const AuditedObject*> byWidget;
  for (const AuditedObject* o : focusable) {
    byWidget[o->widget] = o;
    if (!reached.count(o->widget))
      problems.push_back("not reachable with Tab: " + describe(*o));
    else if (!focusRingIn(o->widget, focusColor))
      problems.push_back("no focus ring in the theme's colour: " + describe(*o));
  }
  auto steps = backwardSteps(order, root);
  if (steps.size() > 1) {
    std::string report = "Tab order does not follow the layout:";
    for (const auto& [from, to] : steps) {
      auto name = [&](GtkWidget* w) {
        auto it = byWidget.find(w);
        return it != byWidget.end() ? describe(*it->second) : std::string(G_OBJECT_TYPE_NAME(w));
      };
      report += "\n    " + name(from) + "\n      -> " + name(to);
    }
    problems.push_back(report);
  }
  return problems;
}

inline std::string joinLines(const std::vector<std::string>& lines) {
  std::ostringstream out;
  for (const std::string& line : lines) out << "\n  " << line;
  return out.str();
}

}  // namespace kivaro::test
