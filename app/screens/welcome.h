#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <memory>

#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/theme.h"
#include "router.h"
#include "state/locale.h"
#include "state/session.h"
#include "widgets/form_controls.h"

namespace kivaro {

// "/welcome": create an anonymous account, or go to the sign-in with an existing number.
class WelcomeScreen : public Gtk::Box {
 public:
  // Opens the Telegram channel; answers whether it was opened. None counts as not opened.
  using OpenChannel = std::function<Task<bool>()>;

  WelcomeScreen(SessionNotifier& session, Router& router, StateHolder<LocaleState>& locale,
                const ColorScheme& scheme, ShowMessage showMessage,
                OpenChannel openChannel = nullptr);
  ~WelcomeScreen() override;

  bool busy() const { return busy_; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& tagline() { return tagline_; }
  BusyButton& createButton() { return create_; }
  TextButton& haveAccountButton() { return haveAccount_; }
  TextButton& channelButton() { return channel_; }

 private:
  void render();
  Task<void> createAccount();
  Task<void> openChannel();

  SessionNotifier& session_;
  Router& router_;
  StateHolder<LocaleState>& locale_;
  ShowMessage showMessage_;
  OpenChannel openChannel_;
  bool busy_ = false;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box page_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label title_, tagline_;
  BusyButton create_;
  TextButton haveAccount_;
  TextButton channel_{LineIconKind::megaphone, true};
  Subscription localeSub_;
  TaskScope scope_;
};

}  // namespace kivaro
