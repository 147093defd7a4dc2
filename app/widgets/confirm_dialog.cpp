#include "widgets/confirm_dialog.h"

#include <glibmm/main.h>
#include <gtkmm/window.h>

#include <optional>

#include "core/async/latch.h"
#include "widgets/drawing.h"
#include "widgets/form_controls.h"
#include "widgets/overlay_host.h"

namespace kivaro {

namespace {
constexpr int kCardWidth = 400;

Gtk::Window* windowOf(Gtk::Widget& widget) {
  return dynamic_cast<Gtk::Window*>(widget.get_toplevel());
}
}  // namespace

// The host the dialog is shown on, for as long as both exist: when the host goes first, the
// dialog answers no (its caller would otherwise wait for ever).
class ConfirmDialog::HostWatch {
 public:
  HostWatch(OverlayHost& host, ConfirmDialog& dialog) : host_(&host), dialog_(&dialog) {
    g_object_weak_ref(G_OBJECT(host.gobj()), &HostWatch::hostGone, this);
    if (Gtk::Window* window = windowOf(host)) {
      if (Gtk::Widget* focus = window->get_focus()) {
        // GLib clears the pointer if the widget goes first.
        previous_ = focus->gobj();
        g_object_add_weak_pointer(G_OBJECT(previous_), reinterpret_cast<gpointer*>(&previous_));
      }
    }
  }
  ~HostWatch() {
    if (host_) g_object_weak_unref(G_OBJECT(host_->gobj()), &HostWatch::hostGone, this);
    if (previous_)
      g_object_remove_weak_pointer(G_OBJECT(previous_), reinterpret_cast<gpointer*>(&previous_));
  }
  OverlayHost* host() const { return host_; }
  // Gives the keyboard focus back to where it was before the dialog took it.
  void restoreFocus() {
    if (host_ && previous_ &&
        gtk_widget_get_toplevel(previous_) == GTK_WIDGET(host_->get_toplevel()->gobj()))
      gtk_widget_grab_focus(previous_);
  }

 private:
  static void hostGone(gpointer data, GObject*) {
    auto* self = static_cast<HostWatch*>(data);
    self->host_ = nullptr;
    self->dialog_->answer(false);
  }
  OverlayHost* host_;
  ConfirmDialog* dialog_;
  GtkWidget* previous_ = nullptr;
};

std::shared_ptr<ConfirmDialog> ConfirmDialog::present(OverlayHost& host,
                                                      ConfirmDialogOptions options,
                                                      std::function<void(bool)> onAnswer) {
  auto dialog = std::make_shared<ConfirmDialog>(std::move(options), std::move(onAnswer));
  dialog->self_ = dialog;
  dialog->host_ = std::make_unique<HostWatch>(host, *dialog);
  host.add_overlay(*dialog);
  // Transient messages stay readable above the scrim.
  host.reorder_overlay(host.messageBar(), -1);
  dialog->show();
  // A destructive question starts on Cancel, so a stray Enter keeps what is there.
  if (dialog->options_.destructive)
    dialog->cancel_.grab_focus();
  else
    dialog->confirm_.grab_focus();
  return dialog;
}

ConfirmDialog* ConfirmDialog::shownOver(Gtk::Widget& widget) {
  OverlayHost* host = OverlayHost::of(widget);
  if (!host) return nullptr;
  ConfirmDialog* found = nullptr;
  for (Gtk::Widget* child : host->get_children())
    if (auto* dialog = dynamic_cast<ConfirmDialog*>(child)) found = dialog;
  return found;
}

ConfirmDialog::ConfirmDialog(ConfirmDialogOptions options, std::function<void(bool)> onAnswer)
    : options_(std::move(options)), answer_(std::move(onAnswer)) {
  get_style_context()->add_class("dialog-scrim");
  set_halign(Gtk::ALIGN_FILL);
  set_valign(Gtk::ALIGN_FILL);
  get_accessible()->set_role(Atk::ROLE_DIALOG);
  setAccessibleName(*this, options_.title);

  // A click outside the card answers no. A press on the card that is released outside stays
  // with the card (the pointer grab sends the release there), so it does not count.
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  signal_button_press_event().connect([](GdkEventButton*) { return true; }, false);
  signal_button_release_event().connect(
      [this](GdkEventButton*) {
        answer(false);
        return true;
      },
      false);
  surface_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  surface_.signal_button_press_event().connect([](GdkEventButton*) { return true; }, false);
  surface_.signal_button_release_event().connect([](GdkEventButton*) { return true; }, false);

  title_.set_text(options_.title);
  title_.get_style_context()->add_class("dialog-title");
  body_.set_text(options_.body);
  body_.get_style_context()->add_class("body-medium");
  body_.get_style_context()->add_class("muted");
  for (Gtk::Label* label : {&title_, &body_}) {
    label->set_xalign(0);
    label->set_line_wrap(true);
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    label->set_max_width_chars(40);
  }
  body_.set_visible(!options_.body.empty());
  body_.set_no_show_all(options_.body.empty());

  for (auto* button : {&cancel_, &confirm_}) {
    button->set_relief(Gtk::RELIEF_NONE);
    button->get_style_context()->add_class("text");
    button->set_can_focus(true);
  }
  cancel_.set_label(options_.cancelLabel);
  confirm_.set_label(options_.confirmLabel);
  setAccessibleName(cancel_, options_.cancelLabel);
  setAccessibleName(confirm_, options_.confirmLabel);
  if (options_.destructive) confirm_.get_style_context()->add_class("destructive");
  cancel_.signal_clicked().connect([this] { answer(false); });
  confirm_.signal_clicked().connect([this] { answer(true); });
  buttons_.set_halign(Gtk::ALIGN_END);
  buttons_.pack_start(cancel_, Gtk::PACK_SHRINK);
  buttons_.pack_start(confirm_, Gtk::PACK_SHRINK);

  setMargins(column_, {.top = 24, .bottom = 18, .start = 24, .end = 24});
  column_.pack_start(title_, Gtk::PACK_SHRINK);
  column_.pack_start(body_, Gtk::PACK_SHRINK);
  column_.pack_start(buttons_, Gtk::PACK_SHRINK);
  buttons_.set_margin_top(8);

  surface_.get_style_context()->add_class("dialog-surface");
  surface_.set_size_request(kCardWidth, -1);
  surface_.set_halign(Gtk::ALIGN_CENTER);
  surface_.set_valign(Gtk::ALIGN_CENTER);
  surface_.set_margin_start(24);
  surface_.set_margin_end(24);
  surface_.add(column_);
  add(surface_);
  show_all_children();
}

ConfirmDialog::~ConfirmDialog() {
  if (host_ && host_->host() && get_parent() == host_->host())
    static_cast<Gtk::Container*>(host_->host())->remove(*this);
  host_.reset();
}

void ConfirmDialog::answer(bool yes) {
  if (answered_) return;
  answered_ = true;
  if (host_ && host_->host() && get_parent() == host_->host()) {
    static_cast<Gtk::Container*>(host_->host())->remove(*this);
    host_->restoreFocus();
  }
  // The answer may come from inside this dialog's own event handler, and the caller is free to
  // destroy the dialog once it has it: so it is reported on the next turn, with the dialog kept
  // until then. A dialog destroyed before that turn reports nothing.
  auto answerFn = std::move(answer_);
  std::weak_ptr<ConfirmDialog> weak = self_;
  Glib::signal_idle().connect_once([weak, answerFn, yes] {
    if (auto alive = weak.lock()) {
      if (answerFn) answerFn(yes);
    }
  });
}

bool ConfirmDialog::on_key_press_event(GdkEventKey* event) {
  switch (event->keyval) {
    case GDK_KEY_Escape:
      answer(false);
      return true;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_Left:
    case GDK_KEY_Right: {
      // Focus stays inside the dialog: the screen underneath is not reachable while it asks.
      Gtk::Window* window = windowOf(*this);
      if (window) gtk_window_set_focus_visible(window->gobj(), TRUE);
      if (cancel_.is_focus())
        confirm_.grab_focus();
      else
        cancel_.grab_focus();
      return true;
    }
    default:
      return Gtk::EventBox::on_key_press_event(event);
  }
}

Task<bool> confirmDialog(Gtk::Widget& parent, ConfirmDialogOptions options) {
  OverlayHost* host = OverlayHost::of(parent);
  if (!host) co_return false;
  auto result = std::make_shared<std::optional<bool>>();
  auto done = std::make_shared<Latch>();
  std::shared_ptr<ConfirmDialog> dialog =
      ConfirmDialog::present(*host, std::move(options), [result, done](bool yes) {
        *result = yes;
        done->set();
      });
  co_await done->wait();
  co_return result->value_or(false);
}

}  // namespace kivaro
