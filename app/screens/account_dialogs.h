#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "l10n/app_localizations.h"
#include "widgets/qr_tile.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

// The QR dialog's content: the stored number as a QR code, and how to use it elsewhere.
class QrDialogContent : public Gtk::Box {
 public:
  static constexpr int kSquare = 200;
  QrDialogContent(const AppLocalizations& l10n, const std::string& number);

  Gtk::Label& title() { return title_; }
  QrTile& qr() { return qr_; }
  Gtk::Label& hint() { return hint_; }

 private:
  Gtk::Label title_, hint_;
  QrTile qr_{kSquare};
};

// The language dialog's content: System default, Español and English, in that order, the
// current choice carrying a check mark. `choose` gets none for System default, else the code.
class LanguageDialogContent : public Gtk::Box {
 public:
  using Choice = std::optional<std::string>;
  static constexpr int kOptions = 3;

  LanguageDialogContent(const AppLocalizations& l10n, const Choice& current,
                        std::function<void(Choice)> choose);

  Gtk::Label& title() { return title_; }
  Gtk::Button& option(int index) { return options_[index]; }
  std::string optionText(int index) const { return labels_[index].get_text(); }
  bool checked(int index) const { return checks_[index]->get_visible(); }
  static Choice choiceAt(int index);

 private:
  Gtk::Label title_;
  std::array<Gtk::Button, kOptions> options_;
  std::array<Gtk::Label, kOptions> labels_;
  std::array<SymbolIcon*, kOptions> checks_{};
};

}  // namespace kivaro
