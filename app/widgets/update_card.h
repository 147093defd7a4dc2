#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <string>

#include "core/observable/state_holder.h"
#include "core/theme.h"
#include "state/locale.h"
#include "state/update.h"
#include "widgets/frame_ticker.h"
#include "widgets/glyph.h"

namespace kivaro {

// The time-left text of a download, or empty when the speed is not known yet.
std::string updateTimeLeftText(const AppLocalizations& l10n, const UpdateUiState& state);

// Offers, downloads and installs a release: the update state drawn as a card, whose buttons
// drive the update controller. Redrawn from the state and the language on every change.
class UpdateCard : public Gtk::Box {
 public:
  static constexpr int kWidth = 452;

  UpdateCard(UpdateNotifier& updates, StateHolder<LocaleState>& locale, const ColorScheme& scheme);
  ~UpdateCard() override;

  // Read back by tests.
  Glyph& icon() { return icon_; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& message() { return message_; }
  Gtk::Button& closeButton() { return close_; }
  Gtk::Box& closeSpace() { return closeSpace_; }
  Gtk::ProgressBar& bar() { return bar_; }
  bool barIndeterminate() const { return pulsing_; }
  Gtk::Box& sizeRow() { return sizeRow_; }
  Gtk::Label& sizeText() { return size_; }
  Gtk::Label& timeLeftText() { return timeLeft_; }
  Gtk::Button& button() { return button_; }
  Gtk::Label& buttonLabel() { return buttonLabel_; }

 private:
  void render();
  void pulse(int64_t nowUs);

  UpdateNotifier& updates_;
  StateHolder<LocaleState>& locale_;
  ColorScheme scheme_;

  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Glyph icon_;
  Gtk::Label title_;
  Gtk::Button close_;
  Glyph closeGlyph_;
  Gtk::Box closeSpace_;
  Gtk::Label message_;
  Gtk::ProgressBar bar_;
  Gtk::Box sizeRow_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Label size_, timeLeft_;
  Gtk::Button button_;
  Gtk::Label buttonLabel_;

  bool pulsing_ = false;
  int64_t lastPulseUs_ = 0;
  FrameTicker ticker_;
  Subscription updateSub_, localeSub_;
};

}  // namespace kivaro
