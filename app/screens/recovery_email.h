#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "router.h"
#include "state/locale.h"
#include "state/session.h"
#include "widgets/back_bar.h"
#include "widgets/form_controls.h"

namespace kivaro {

// The text with white space (Unicode's, not only ASCII) removed from both ends.
std::string trimWhiteSpace(std::string_view text);
// Whether the whole text looks like an address: something without "@" or white space, an "@",
// then such characters with a dot that has at least one of them on each side.
bool looksLikeEmail(std::string_view text);

// "/recovery": asks for the recovery address and starts a recovery.
class RecoveryEmailScreen : public Gtk::Box {
 public:
  RecoveryEmailScreen(SessionNotifier& session, Router& router, StateHolder<LocaleState>& locale);
  ~RecoveryEmailScreen() override;

  bool busy() const { return busy_; }
  Gtk::Label& heading() { return heading_; }
  Gtk::Label& body() { return body_; }
  Gtk::Entry& field() { return field_; }
  Gtk::Label& error() { return error_; }
  BusyButton& continueButton() { return continue_; }
  Gtk::Button& backButton() { return backBar_.button(); }

 private:
  void render();
  void submit();
  Task<void> start(std::string email);

  SessionNotifier& session_;
  Router& router_;
  StateHolder<LocaleState>& locale_;
  bool busy_ = false;
  std::function<std::string(const AppLocalizations&)> errorText_;
  BackBar backBar_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label heading_, body_, error_;
  Gtk::Entry field_;
  BusyButton continue_;
  Subscription localeSub_;
  TaskScope scope_;
};

}  // namespace kivaro
