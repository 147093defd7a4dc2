/*
 * Builds the update notification card and re-renders it from two sources: the update notifier's
 * state and the current locale. Both subscriptions call render, which sets every text, visibility
 * and colour from scratch, so the order of notifications does not matter. During a download, the
 * progress bar shows the reported fraction; when no progress is known yet, a frame ticker pulses
 * it at most once per 100 ms instead. The close and action buttons call back into the notifier.
 */
#include "widgets/update_card.h"

#include <algorithm>

#include "widgets/drawing.h"
#include "widgets/form_controls.h"

namespace kivaro {

namespace {
constexpr int64_t kPulseUs = 100'000;
}  // namespace

std::string updateTimeLeftText(const AppLocalizations& l10n, const UpdateUiState& state) {
  // Without a measured speed there is no estimate, and the empty string hides the label. For
  // example, 30,000,000 bytes left at 3,000,000 bytes per second passes 10.0 to the formatter.
  if (state.bytesPerSecond <= 0) return "";
  return l10n.updateTimeLeft(double(state.totalBytes - state.receivedBytes) / state.bytesPerSecond);
}

UpdateCard::UpdateCard(UpdateNotifier& updates, StateHolder<LocaleState>& locale,
                       const ColorScheme& scheme)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      updates_(updates),
      locale_(locale),
      scheme_(scheme),
      icon_(GlyphKind::systemUpdate, 20, scheme.primary),
      closeGlyph_(GlyphKind::close, 18),
      ticker_(*this, [this](int64_t now) { pulse(now); }) {
  get_style_context()->add_class("card");
  get_style_context()->add_class("update-card");
  set_size_request(kWidth, -1);

  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  setMargins(*inner, {.top = 12, .bottom = 16, .start = 20, .end = 8});

  // Header: icon, title, and the close button or a space of its width.
  icon_.set_valign(Gtk::ALIGN_CENTER);
  header_.pack_start(icon_, Gtk::PACK_SHRINK);
  semibold(title_);
  title_.set_xalign(0);
  title_.set_hexpand(true);
  header_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  close_.get_style_context()->add_class("icon-button");
  close_.set_relief(Gtk::RELIEF_NONE);
  close_.set_size_request(40, 40);
  close_.add(closeGlyph_);
  close_.signal_clicked().connect([this] { updates_.dismiss(); });
  header_.pack_end(close_, Gtk::PACK_SHRINK);
  closeSpace_.set_size_request(40, 40);
  // no_show_all keeps show_all from revealing this widget, the bar, the size row and the button;
  // render alone decides their visibility.
  closeSpace_.set_no_show_all(true);
  header_.pack_end(closeSpace_, Gtk::PACK_SHRINK);
  inner->pack_start(header_, Gtk::PACK_SHRINK);

  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  body->set_margin_end(12);
  message_.get_style_context()->add_class("muted");
  message_.set_xalign(0);
  message_.set_line_wrap(true);
  message_.set_max_width_chars(48);
  body->pack_start(message_, Gtk::PACK_SHRINK);

  bar_.get_style_context()->add_class("thin");
  bar_.set_pulse_step(0.1);
  bar_.set_margin_top(4);
  bar_.set_no_show_all(true);
  body->pack_start(bar_, Gtk::PACK_SHRINK);

  for (Gtk::Label* l : {&size_, &timeLeft_}) {
    l->get_style_context()->add_class("muted");
    l->get_style_context()->add_class("body-small");
  }
  size_.set_xalign(0);
  sizeRow_.pack_start(size_, Gtk::PACK_EXPAND_WIDGET);
  sizeRow_.pack_end(timeLeft_, Gtk::PACK_SHRINK);
  sizeRow_.set_no_show_all(true);
  // size_ and buttonLabel_ sit inside no_show_all parents, so they are shown directly, and their
  // parents' visibility then governs them.
  size_.show();
  body->pack_start(sizeRow_, Gtk::PACK_SHRINK);

  button_.get_style_context()->add_class("tonal");
  button_.set_halign(Gtk::ALIGN_END);
  button_.set_margin_top(4);
  button_.add(buttonLabel_);
  button_.set_no_show_all(true);
  buttonLabel_.show();
  button_.signal_clicked().connect([this] { updates_.startDownloadAndInstall(); });
  body->pack_start(button_, Gtk::PACK_SHRINK);

  inner->pack_start(*body, Gtk::PACK_SHRINK);
  pack_start(*inner, Gtk::PACK_SHRINK);
  show_all();

  // render runs once at the end so the card is filled before any change is notified.
  updateSub_ = updates_.listen([this](const UpdateUiState&) { render(); });
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
}

UpdateCard::~UpdateCard() = default;

void UpdateCard::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  const UpdateUiState& s = updates_.state();
  const std::string version = s.info ? s.info->version : "";

  icon_.setColor(s.phase == UpdatePhase::failed ? scheme_.error : scheme_.primary);
  title_.set_text(l10n.updateAvailable());
  // For unsupported builds, the close button is swapped for a blank of the same size, so the title
  // keeps the same width.
  close_.set_visible(!s.unsupportedBuild);
  closeSpace_.set_visible(s.unsupportedBuild);
  setAccessibleName(close_, l10n.updateClose());
  close_.set_tooltip_text(l10n.updateClose());

  std::string message, action;
  switch (s.phase) {
    case UpdatePhase::available:
    case UpdatePhase::readyToInstall:
      message = s.unsupportedBuild ? l10n.updateUnsupported() : l10n.updateBody(version);
      // An empty action hides the button at the end of render, so the downloading and installing
      // phases show no button.
      action = s.phase == UpdatePhase::available ? l10n.update() : l10n.install();
      break;
    case UpdatePhase::downloading:
      message = s.totalBytes > 0 ? l10n.updateDownloading(s.progress) : l10n.downloading();
      break;
    case UpdatePhase::installing:
      message = l10n.installing();
      break;
    case UpdatePhase::failed:
      message = l10n.updateFailed();
      action = l10n.retry();
      break;
    case UpdatePhase::none:
      break;
  }
  message_.set_text(message);

  const bool downloading = s.phase == UpdatePhase::downloading;
  bar_.set_visible(downloading);
  // A progress of 0, or NaN since it fails > 0, means no fraction is known, so the bar pulses
  // instead. Known fractions above 1 are capped.
  pulsing_ = downloading && !(s.progress > 0);
  if (downloading && !pulsing_) bar_.set_fraction(std::min(s.progress, 1.0));
  if (pulsing_)
    ticker_.start();
  else
    ticker_.stop();

  // Byte counts and time left appear only while downloading with a known total size.
  const bool sized = downloading && s.totalBytes > 0;
  sizeRow_.set_visible(sized);
  size_.set_text(sized ? l10n.updateMbProgress(s.receivedBytes, s.totalBytes) : "");
  const std::string left = sized ? updateTimeLeftText(l10n, s) : "";
  timeLeft_.set_text(left);
  timeLeft_.set_visible(!left.empty());

  buttonLabel_.set_text(action);
  setAccessibleName(button_, action);
  button_.set_visible(!action.empty());
}

void UpdateCard::pulse(int64_t nowUs) {
  // The ticker fires every frame, and this check allows at most one pulse per 100 ms: for example,
  // ten steps of 0.1 per second.
  if (nowUs - lastPulseUs_ < kPulseUs) return;
  lastPulseUs_ = nowUs;
  bar_.pulse();
}

}  // namespace kivaro
