#pragma once

#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <string>

#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "router.h"
#include "state/locale.h"
#include "state/session.h"
#include "widgets/back_bar.h"
#include "widgets/form_column.h"

namespace kivaro {

// "/login": sign in with the 16-digit account number. Success needs no step here: the session
// change makes the guard move the user to "/app".
class NumberLoginScreen : public Gtk::Box {
 public:
  NumberLoginScreen(SessionNotifier& session, Router& router, StateHolder<LocaleState>& locale);
  ~NumberLoginScreen() override;

  // The field's text without spaces.
  std::string digits() const;
  bool busy() const { return busy_; }
  Gtk::Label& heading() { return form_.heading(); }
  Gtk::Label& subtitle() { return form_.body(); }
  Gtk::Entry& field() { return form_.field(); }
  const Gtk::Entry& field() const { return form_.field(); }
  Gtk::Label& error() { return form_.error(); }
  BusyButton& signInButton() { return form_.mainButton(); }
  TextButton& lostNumberButton() { return form_.textButton(); }
  Gtk::Button& backButton() { return backBar_.button(); }

 private:
  void render();
  void onChanged();
  // Shows `text` as the field's contents with the caret at its end.
  void showFormatted(const std::string& text);
  static void onInsertText(GtkEditable* editable, const gchar* text, gint length, gint* position,
                           gpointer self);
  void submit();
  Task<void> signIn(std::string digits);

  SessionNotifier& session_;
  Router& router_;
  StateHolder<LocaleState>& locale_;
  bool busy_ = false;
  bool formatting_ = false;
  std::string lastText_;
  // The error under the field, worded in the language shown at each redraw; empty for none.
  std::function<std::string(const AppLocalizations&)> errorText_;
  BackBar backBar_;
  FormColumn form_{440, 28};
  Glib::RefPtr<Gtk::CssProvider> css_;
  Subscription localeSub_;
  TaskScope scope_;
};

}  // namespace kivaro
