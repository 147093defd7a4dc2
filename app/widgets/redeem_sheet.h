#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/latch.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/observable/state_holder.h"
#include "core/theme.h"
#include "state/locale.h"
#include "state/session.h"
#include "widgets/progress_ring.h"

namespace kivaro {

// Typing a 16-character prepaid code and redeeming it. Stays open through failures, with the
// code kept and the reason under the field; on success it shows the months added as a transient
// message and closes.
class RedeemSheet : public Gtk::Box {
 public:
  // `close` takes the sheet off screen; `message` shows a transient message.
  RedeemSheet(SessionNotifier& session, StateHolder<LocaleState>& locale, const ColorScheme& scheme,
              std::function<void()> close, std::function<void(const std::string&)> message);
  ~RedeemSheet() override;

  // The field's text without dashes.
  std::string raw() const;
  bool busy() const { return busy_; }
  bool canSubmit() const;
  void submit();

  Gtk::Label& title() { return title_; }
  Gtk::Entry& field() { return field_; }
  Gtk::Label& error() { return error_; }
  Gtk::Button& button() { return button_; }
  // Busy shows a progress ring in the button instead of its label.
  bool showsProgress() { return buttonFace_.get_visible_child_name() == "busy"; }

  // Completes once no redemption is under way, so its outcome has been shown.
  Task<void> settled();

 private:
  Task<void> run(std::string code);
  void onFieldChanged();
  void render();

  SessionNotifier& session_;
  StateHolder<LocaleState>& locale_;
  std::function<void()> close_;
  std::function<void(const std::string&)> message_;
  bool busy_ = false;
  bool formatting_ = false;
  std::optional<std::string> errorText_;
  std::shared_ptr<Latch> idle_;
  sigc::connection caretToEnd_;

  Gtk::Label title_;
  Gtk::Entry field_;
  Gtk::Label error_;
  Gtk::Button button_;
  Gtk::Stack buttonFace_;
  Gtk::Label buttonLabel_;
  ProgressRing ring_;
  Subscription localeSub_;
  TaskScope scope_;
};

// Opens the redeem sheet over `screen` and completes when it has closed and a redemption sent
// from it has been answered (at once when the screen is in no window). Run it in the screen's
// scope.
Task<void> showRedeemSheet(Gtk::Widget& screen, SessionNotifier& session,
                           StateHolder<LocaleState>& locale, const ColorScheme& scheme);

}  // namespace kivaro
