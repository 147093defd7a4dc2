/*
 * Drives the free-plan claim. startFreePlanClaim requests a bot link, opens it and presents a
 * FreePlanWaitSheet through the screen's OverlayHost; each failure becomes a transient message
 * instead. The sheet polls the session on a repeating clock timer, with each tick refreshing in
 * its own task. afterRefresh moves the phase from waiting to done or timedOut, and render maps
 * phase and locale to the indicator page, the texts and visibility.
 */
#include "widgets/free_plan_sheet.h"

#include "api/bff_client_errors.h"
#include "core/log.h"
#include "widgets/messages.h"

namespace kivaro {

FreePlanWaitSheet::FreePlanWaitSheet(SessionNotifier& session, StateHolder<LocaleState>& locale,
                                     Clock& clock, const ColorScheme& scheme,
                                     std::function<void()> close)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      session_(session),
      locale_(locale),
      clock_(clock),
      close_(std::move(close)),
      started_(clock.now()),
      ring_(40, 4, scheme.primary),
      check_(GlyphKind::checkCircle, 40, scheme.primary),
      clock_glyph_(GlyphKind::clock, 40, scheme.tertiary) {
  get_style_context()->add_class("free-plan-sheet");
  set_halign(Gtk::ALIGN_CENTER);
  indicator_.add(ring_, "waiting");
  indicator_.add(check_, "done");
  indicator_.add(clock_glyph_, "timedOut");
  indicator_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(indicator_, Gtk::PACK_SHRINK);

  title_.get_style_context()->add_class("title-medium");
  title_.set_justify(Gtk::JUSTIFY_CENTER);
  title_.set_line_wrap(true);
  title_.set_max_width_chars(48);
  title_.set_margin_top(16);
  pack_start(title_, Gtk::PACK_SHRINK);

  hint_.get_style_context()->add_class("muted");
  hint_.get_style_context()->add_class("body-medium");
  hint_.set_justify(Gtk::JUSTIFY_CENTER);
  hint_.set_line_wrap(true);
  hint_.set_max_width_chars(48);
  hint_.set_margin_top(8);
  pack_start(hint_, Gtk::PACK_SHRINK);

  cancel_.get_style_context()->add_class("text");
  cancel_.set_relief(Gtk::RELIEF_NONE);
  cancel_.set_halign(Gtk::ALIGN_CENTER);
  cancel_.set_margin_top(12);
  cancel_.signal_clicked().connect([this] {
    // Polling stops before close_ runs, so no new tick starts once the user has cancelled.
    poll_.reset();
    if (close_) close_();
  });
  pack_start(cancel_, Gtk::PACK_SHRINK);
  show_all();

  // Re-renders on every locale change so the texts follow the language.
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();

  // Nothing is polled before the first tick; a tick does not wait for the previous one.
  poll_ = clock_.every(kPollPeriod, [this] {
    // polls_ counts ticks started, not refreshes finished.
    ++polls_;
    scope_.spawn(tick(), "waiting for the free plan");
  });
}

FreePlanWaitSheet::~FreePlanWaitSheet() = default;

Task<void> FreePlanWaitSheet::tick() {
  co_await session_.refresh();
  afterRefresh();
}

void FreePlanWaitSheet::afterRefresh() {
  // Done is final: later refresh results, including ones already in flight, change nothing.
  if (phase_ == Phase::done) return;
  const auto& me = session_.state().me;
  bool active = me && me->freePlan && me->freePlan->active;
  if (!active) {
    // The limit counts from construction. With the plan still inactive, a refresh returning 181 s
    // after start switches to timedOut and stops polling; one returning at 179 s just waits for
    // the next tick.
    if (phase_ == Phase::waiting && clock_.now() - started_ > kLimit) {
      phase_ = Phase::timedOut;
      poll_.reset();
      render();
    }
    return;
  }
  // Also after a time-out: a late answer that reports the plan active still counts.
  phase_ = Phase::done;
  poll_.reset();
  render();
  // The done phase stays on screen for kAutoClose before close_ runs.
  autoClose_ = clock_.schedule(kAutoClose, [this] {
    if (close_) close_();
  });
}

void FreePlanWaitSheet::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  switch (phase_) {
    case Phase::waiting:
      indicator_.set_visible_child("waiting");
      title_.set_text(l10n.freePlanWaiting());
      break;
    case Phase::done:
      indicator_.set_visible_child("done");
      title_.set_text(l10n.freePlanActive());
      break;
    case Phase::timedOut:
      indicator_.set_visible_child("timedOut");
      title_.set_text(l10n.freePlanTimedOut());
      break;
  }
  // The hint is always refreshed but shown only while waiting; Cancel hides once the plan is
  // active.
  hint_.set_text(l10n.freePlanWaitingHint());
  hint_.set_visible(phase_ == Phase::waiting);
  cancel_.set_label(l10n.cancel());
  cancel_.get_accessible()->set_name(l10n.cancel());
  cancel_.set_visible(phase_ != Phase::done);
}

namespace {
void message(Gtk::Widget& screen, const std::string& text) {
  // Without an OverlayHost around the screen, the message is dropped.
  if (auto* host = OverlayHost::of(screen)) host->showMessage(text);
}
}  // namespace

Task<void> startFreePlanClaim(Gtk::Widget& screen, SessionNotifier& session,
                              std::shared_ptr<UrlOpener> opener, StateHolder<LocaleState>& locale,
                              Clock& clock, const ColorScheme& scheme) {
  std::optional<std::string> failure;
  FreePlanStart start;
  try {
    // Unavailable and throttled errors get their own texts; any other exception is logged and
    // reported as a generic start failure.
    start = co_await session.startFreePlan();
  } catch (const FreePlanUnavailableException&) {
    failure = locale.state().localizations().errorFreePlanUnavailable();
  } catch (const ThrottledException& e) {
    failure = locale.state().localizations().errorThrottled(e.seconds);
  } catch (...) {
    logSwallowed("starting the free plan");
    failure = locale.state().localizations().errorFreePlanStart();
  }
  if (failure) {
    message(screen, *failure);
    co_return;
  }

  bool opened = false;
  try {
    // With no opener, the link counts as not opened.
    if (opener) opened = co_await opener->open(start.link);
  } catch (...) {
    logSwallowed("opening the bot link");
    opened = false;  // an opener that fails did not open the link either
  }
  if (!opened) {
    message(screen, locale.state().localizations().couldNotOpenChannel());
    co_return;
  }
  // The host is around the screen, so it outlives this step, which the screen's scope owns.
  OverlayHost* host = OverlayHost::of(screen);
  if (!host) co_return;
  // sheet is declared before it is filled, so the close callback can capture it by reference and
  // pass the sheet's own pointer to closeSheet.
  std::unique_ptr<FreePlanWaitSheet> sheet;
  sheet = std::make_unique<FreePlanWaitSheet>(session, locale, clock, scheme,
                                              [host, &sheet] { host->closeSheet(sheet.get()); });
  const AppLocalizations& l10n = locale.state().localizations();
  SheetHandleTexts handle{l10n.sheetClose(), l10n.sheetCloseHint()};
  // The coroutine stays suspended here until the sheet has closed, which keeps sheet and the
  // reference captured by the callback alive.
  co_await host->presentSheet(*sheet, handle);
}

}  // namespace kivaro
