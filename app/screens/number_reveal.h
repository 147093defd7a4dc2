/*
 * Declares the reveal screen, with accessors to its inner widgets. It keeps references to the
 * session and locale holders and to the router, so those must outlive it.
 */
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <string>
#include <vector>

#include "router.h"
#include "state/locale.h"
#include "state/session_state.h"
#include "widgets/form_controls.h"
#include "widgets/qr_tile.h"

namespace kivaro {

// "/reveal": the session's account number, shown once so the user can keep it.
class NumberRevealScreen : public Gtk::Box {
 public:
  NumberRevealScreen(StateHolder<SessionState>& session, Router& router,
                     StateHolder<LocaleState>& locale, ShowMessage showMessage);
  ~NumberRevealScreen() override;

  Gtk::Label& heading() { return heading_; }
  Gtk::Label& number() { return number_; }
  TextButton& copyButton() { return copy_; }
  QrTile& qr() { return qr_; }
  Gtk::Label& onlyKey() { return onlyKey_; }
  Gtk::Label& recoveryHint() { return recoveryHint_; }
  BusyButton& savedButton() { return saved_; }
  // False while the session holds no number (the empty page shown before moving on).
  bool showsNumber() const { return content_.get_visible(); }

 private:
  void render();

  StateHolder<SessionState>& session_;
  Router& router_;
  StateHolder<LocaleState>& locale_;
  ShowMessage showMessage_;
  // Set once render() has arranged the move to "/app" for a missing number; it is never cleared.
  bool leaving_ = false;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label heading_, number_, onlyKey_, recoveryHint_;
  TextButton copy_{LineIconKind::copy};
  QrTile qr_;
  BusyButton saved_;
  Glib::RefPtr<Gtk::CssProvider> css_;
  // drawn_ is the one-shot draw hook and leave_ is the idle callback; the destructor disconnects
  // both.
  sigc::connection drawn_, leave_;
  // Held so that both state listeners end with the screen.
  Subscription sessionSub_, localeSub_;
};

}  // namespace kivaro
