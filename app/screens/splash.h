#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>

#include "core/observable/state_holder.h"
#include "core/theme.h"
#include "state/locale.h"
#include "state/session_state.h"
#include "widgets/splash_face.h"

namespace kivaro {

// The screen at "/": a waiting face while the session is restored, and the keyring-error face
// with a Retry control when the keyring could not be read.
class SplashScreen : public Gtk::Box {
 public:
  // `retry` starts the bootstrap again without waiting for it.
  SplashScreen(StateHolder<SessionState>& session, StateHolder<LocaleState>& locale,
               const ColorScheme& scheme, std::function<void()> retry);

  bool showsError() const { return errorPanel_.get_visible(); }
  bool showsWaiting() const { return face_.ring().get_visible(); }
  Gtk::Label& title() { return title_; }
  Gtk::Label& body() { return body_; }
  Gtk::Label& detail() { return detail_; }
  Gtk::Button& retryButton() { return retry_; }

 private:
  void render();

  StateHolder<SessionState>& session_;
  StateHolder<LocaleState>& locale_;
  std::function<void()> onRetry_;
  SplashFace face_;
  Gtk::Box errorPanel_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label title_, body_, detail_;
  Gtk::Button retry_;
  Subscription sessionSub_, localeSub_;
};

}  // namespace kivaro
