/*
 * Supplies the controls that form screens share. BusyButton flips a homogeneous stack between its
 * label and a spinner, while setText keeps its accessible name on the text. TextButton is a flat
 * button, optionally led by a LineIcon drawn with Cairo. filterEntryInput rewrites insert-text
 * emissions so only accepted characters reach the entry. The style helpers set classes, sizes and
 * margins.
 */
#include "widgets/form_controls.h"

#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>

#include <cmath>
#include <cstring>

namespace kivaro {

void setAccessibleName(Gtk::Widget& widget, const std::string& name) {
  if (AtkObject* a = gtk_widget_get_accessible(widget.gobj())) atk_object_set_name(a, name.c_str());
}

std::string accessibleName(Gtk::Widget& widget) {
  AtkObject* a = gtk_widget_get_accessible(widget.gobj());
  const char* n = a ? atk_object_get_name(a) : nullptr;
  // An unnamed or inaccessible widget yields an empty string, never a std::string built from a
  // null pointer.
  return n ? n : "";
}

BusyButton::BusyButton() {
  get_style_context()->add_class("filled");
  // A disabled main button reads as disabled.
  static const Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto p = Gtk::CssProvider::create();
    p->load_from_data("button.filled:disabled { opacity: 0.45; }");
    return p;
  }();
  get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  set_size_request(-1, 52);
  spinner_.set_size_request(20, 20);
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  spinner_.set_valign(Gtk::ALIGN_CENTER);
  // Homogeneous pages keep the button the same size whether the label or the 20 px spinner is
  // showing.
  stack_.set_homogeneous(true);
  stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  stack_.add(label_, "label");
  stack_.add(spinner_, "spinner");
  add(stack_);
  stack_.show_all();
  stack_.set_visible_child(label_);
}

void BusyButton::setText(const std::string& text) {
  // text_ is kept so text() still reports the label while the spinner hides it.
  text_ = text;
  label_.set_text(text);
  setAccessibleName(*this, text);
}

void BusyButton::setBusy(bool busy) {
  busy_ = busy;
  if (busy) {
    spinner_.start();
    stack_.set_visible_child(spinner_);
  } else {
    spinner_.stop();
    stack_.set_visible_child(label_);
  }
}

namespace {
// Small outline icons drawn in the label colour; the icon set has no copy or megaphone symbol.
class LineIcon : public Gtk::DrawingArea {
 public:
  LineIcon(LineIconKind kind, int size) : kind_(kind), size_(size) {
    set_size_request(size, size);
    set_valign(Gtk::ALIGN_CENTER);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    Gdk::RGBA c = get_style_context()->get_color(get_state_flags());
    cr->set_source_rgba(c.get_red(), c.get_green(), c.get_blue(), c.get_alpha());
    // Paths are drawn on an 18-unit grid: an 18 px icon draws at scale 1, a 16 px one at about
    // 0.89.
    double s = size_ / 18.0;
    cr->scale(s, s);
    cr->set_line_width(1.6);
    cr->set_line_join(Cairo::LINE_JOIN_ROUND);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    // The copy icon is a rounded front sheet plus an open back sheet: a short stub, the left edge,
    // a rounded corner and the bottom edge. Cairo joins the stub to the arc's start with a
    // straight line.
    if (kind_ == LineIconKind::copy) {
      roundRect(cr, 6.5, 2.5, 9, 10.5, 1.8);
      cr->stroke();
      cr->move_to(4, 5.5);
      cr->line_to(3.2, 5.5);
      cr->arc_negative(4.3, 14.2, 1.1, M_PI, M_PI / 2);
      cr->line_to(11.5, 15.3);
      cr->stroke();
    } else if (kind_ == LineIconKind::megaphone) {
      cr->move_to(2.5, 7);
      cr->line_to(6, 7);
      cr->line_to(14.5, 3);
      cr->line_to(14.5, 15);
      cr->line_to(6, 11);
      cr->line_to(2.5, 11);
      cr->close_path();
      cr->stroke();
      cr->move_to(5.5, 11.2);
      cr->line_to(7, 15.5);
      cr->stroke();
    }
    return true;
  }

 private:
  // Traces the outline clockwise from the top-right corner, one quarter arc per corner. It starts
  // on a fresh sub-path, so no line joins it to the current point.
  static void roundRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w,
                        double h, double r) {
    cr->begin_new_sub_path();
    cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
    cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
    cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
    cr->arc(x + r, y + r, r, M_PI, 1.5 * M_PI);
    cr->close_path();
  }
  LineIconKind kind_;
  int size_;
};
}  // namespace

TextButton::TextButton(LineIconKind icon, bool small) {
  set_relief(Gtk::RELIEF_NONE);
  get_style_context()->add_class("text");
  if (small) label_.get_style_context()->add_class("body-small");
  if (icon == LineIconKind::none) {
    add(label_);
  } else {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    box->pack_start(*Gtk::make_managed<LineIcon>(icon, small ? 16 : 18), Gtk::PACK_SHRINK);
    box->pack_start(label_, Gtk::PACK_SHRINK);
    box->set_halign(Gtk::ALIGN_CENTER);
    add(*box);
  }
  get_child()->show_all();
}

void TextButton::setText(const std::string& text) {
  label_.set_text(text);
  setAccessibleName(*this, text);
}

namespace {
struct FilterData {
  bool (*accept)(gunichar);
};

void onInsertText(GtkEditable* editable, const gchar* text, gint length, gint* position,
                  gpointer data) {
  auto* f = static_cast<FilterData*>(data);
  std::string kept;
  const gchar* end = text + (length < 0 ? std::strlen(text) : size_t(length));
  bool dropped = false;
  // For example, pasting "a1b" through a digits-only accept keeps "1" and marks the input as
  // dropped.
  for (const gchar* p = text; p < end; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    // GLib returns (gunichar)-1 for an invalid sequence and -2 for an incomplete one; everything
    // from there on is discarded.
    if (c == gunichar(-1) || c == gunichar(-2)) {
      dropped = true;
      break;
    }
    if (f->accept(c)) {
      kept.append(p, g_utf8_next_char(p) - p);
    } else {
      dropped = true;
    }
  }
  if (!dropped) return;  // nothing to change: let the default handler insert it
  // With this handler blocked, the filtered text passes through one nested insert-text emission,
  // and the default handler inserts it and moves position past it.
  g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(&onInsertText), data);
  if (!kept.empty()) gtk_editable_insert_text(editable, kept.c_str(), gint(kept.size()), position);
  g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(&onInsertText), data);
  // Stops the outer emission, so the unfiltered text is never inserted.
  g_signal_stop_emission_by_name(editable, "insert-text");
}
}  // namespace

void filterEntryInput(Gtk::Entry& entry, bool (*accept)(gunichar c)) {
  // The FilterData lives as long as the connection; the destroy notify deletes it when the handler
  // is disconnected or the entry is finalised.
  g_signal_connect_data(
      entry.gobj(), "insert-text", G_CALLBACK(&onInsertText), new FilterData{accept},
      [](gpointer data, GClosure*) { delete static_cast<FilterData*>(data); }, GConnectFlags(0));
}

Gtk::Widget* makeEmptyTopBar() {
  auto* bar = Gtk::make_managed<Gtk::Box>();
  bar->get_style_context()->add_class("top-bar");
  bar->set_size_request(-1, 56);
  return bar;
}

void styleFormColumn(Gtk::Box& column, Gtk::Label& heading, Gtk::Label& body, int width) {
  column.set_halign(Gtk::ALIGN_CENTER);
  column.set_valign(Gtk::ALIGN_CENTER);
  column.set_vexpand(true);
  column.set_size_request(width, -1);
  column.set_margin_start(24);
  column.set_margin_end(24);
  heading.get_style_context()->add_class("title-large");
  body.get_style_context()->add_class("body-medium");
  body.get_style_context()->add_class("muted");
  for (Gtk::Label* l : {&heading, &body}) {
    l->set_line_wrap(true);
    l->set_justify(Gtk::JUSTIFY_CENTER);
    l->set_max_width_chars(48);
  }
  body.set_margin_top(8);
}

void styleFieldError(Gtk::Label& error) {
  error.get_style_context()->add_class("error-text");
  error.get_style_context()->add_class("body-small");
  error.set_margin_top(6);
  error.set_line_wrap(true);
  // no_show_all keeps a parent's show_all from revealing the empty error line; the owner shows it
  // when there is text.
  error.set_no_show_all(true);
}

}  // namespace kivaro
