/*
 * Builds the content of two account-screen dialogs as vertical boxes: one shows the stored number
 * as a QR tile under a title with a centred scan hint, the other lists the language options as
 * flat buttons with a check mark on the current one. Both constructors style their title through
 * the local helper and end with show_all, so the content is ready to place in a dialog. The
 * language content maps button positions to codes through choiceAt, so the label texts, the
 * selected index and choiceAt must keep the same order.
 */
#include "screens/account_dialogs.h"

#include "widgets/form_controls.h"

namespace kivaro {

namespace {
// Shared by both dialogs: a left-aligned, wrapping title with the dialog-title style class.
void styleDialogTitle(Gtk::Label& title) {
  title.get_style_context()->add_class("dialog-title");
  title.set_xalign(0);
  title.set_line_wrap(true);
}
}  // namespace

QrDialogContent::QrDialogContent(const AppLocalizations& l10n, const std::string& number)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16) {
  get_style_context()->add_class("qr-dialog");
  set_margin_top(24);
  set_margin_bottom(24);
  set_margin_start(24);
  set_margin_end(24);
  title_.set_text(l10n.qrTitle());
  styleDialogTitle(title_);
  // The tile encodes the number exactly as passed; its side comes from kSquare.
  qr_.setText(number);
  // The code image has no text, so assistive tools get the dialog title as its name.
  setAccessibleName(qr_, l10n.qrTitle());
  hint_.set_text(l10n.qrScanHint());
  hint_.get_style_context()->add_class("body-small");
  hint_.get_style_context()->add_class("muted");
  hint_.set_line_wrap(true);
  hint_.set_justify(Gtk::JUSTIFY_CENTER);
  hint_.set_max_width_chars(36);
  pack_start(title_, Gtk::PACK_SHRINK);
  pack_start(qr_, Gtk::PACK_SHRINK);
  pack_start(hint_, Gtk::PACK_SHRINK);
  show_all();
}

// Index 1 is Spanish and 2 English; 0 and any index outside the three options give none, which
// means System default.
LanguageDialogContent::Choice LanguageDialogContent::choiceAt(int index) {
  switch (index) {
    case 1:
      return "es";
    case 2:
      return "en";
    default:
      return std::nullopt;
  }
}

LanguageDialogContent::LanguageDialogContent(const AppLocalizations& l10n, const Choice& current,
                                             std::function<void(Choice)> choose)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4) {
  get_style_context()->add_class("language-dialog");
  set_margin_top(24);
  set_margin_bottom(16);
  set_size_request(320, -1);
  title_.set_text(l10n.language());
  styleDialogTitle(title_);
  title_.set_margin_start(24);
  title_.set_margin_end(24);
  title_.set_margin_bottom(8);
  pack_start(title_, Gtk::PACK_SHRINK);

  const std::string texts[kOptions] = {l10n.languageSystem(), l10n.languageSpanish(),
                                       l10n.languageEnglish()};
  // Any other stored value counts as no choice.
  int selected = current == "es" ? 1 : current == "en" ? 2 : 0;
  for (int i = 0; i < kOptions; ++i) {
    auto& button = options_[i];
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    labels_[i].set_text(texts[i]);
    labels_[i].set_xalign(0);
    row->pack_start(labels_[i], Gtk::PACK_EXPAND_WIDGET);
    // The checks start hidden and ignore show_all, so the show_all below cannot reveal all three
    // at once.
    checks_[i] = Gtk::make_managed<SymbolIcon>("check", 22);
    checks_[i]->set_no_show_all(true);
    row->pack_end(*checks_[i], Gtk::PACK_SHRINK);
    row->set_margin_start(12);
    row->set_margin_end(12);
    button.add(*row);
    button.set_relief(Gtk::RELIEF_NONE);
    button.get_style_context()->add_class("dialog-option");
    button.set_size_request(-1, 48);
    button.set_margin_start(12);
    button.set_margin_end(12);
    setAccessibleName(button, texts[i]);
    // The index is captured by value so each button reports its own position; with an empty
    // `choose` a press does nothing.
    button.signal_clicked().connect([choose, i] {
      if (choose) choose(choiceAt(i));
    });
    pack_start(button, Gtk::PACK_SHRINK);
  }
  show_all();
  // For example, a current value of "en" gives selected 2, so only the English row shows its
  // check.
  for (int i = 0; i < kOptions; ++i) checks_[i]->set_visible(i == selected);
  // The keyboard starts on the current choice.
  signal_map().connect([this, selected] { options_[selected].grab_focus(); });
}

}  // namespace kivaro
