#include "screens/main_shell.h"

#include "screens/account.h"
#include "widgets/page_scroller.h"

namespace kivaro {

namespace {
constexpr const char* kIconNames[MainShell::kTabs] = {"shield", "dns", "person"};

std::string tabTitle(const AppLocalizations& l10n, int index) {
  switch (index) {
    case 0:
      return l10n.tabHome();
    case 1:
      return l10n.tabServers();
    default:
      return l10n.tabAccount();
  }
}
}  // namespace

static Clock& shellRealClock() {
  static SystemClock clock;
  return clock;
}

MainShell::MainShell(StateHolder<LocaleState>& locale, const ColorScheme& scheme,
                     std::function<void()> startUpdateCheck)
    : MainShell(locale, scheme, std::move(startUpdateCheck), shellRealClock(), std::nullopt,
                std::nullopt, nullptr) {}

MainShell::MainShell(HomeScreen::Deps home, const ColorScheme& scheme,
                     std::function<void()> startUpdateCheck,
                     std::optional<ServersScreen::Deps> servers,
                     const AccountScreenServices* account)
    : MainShell(home.locale, scheme, std::move(startUpdateCheck), home.clock, home, servers,
                account) {}

MainShell::~MainShell() = default;

MainShell::MainShell(StateHolder<LocaleState>& locale, const ColorScheme& scheme,
                     std::function<void()> startUpdateCheck, Clock& clock,
                     std::optional<HomeScreen::Deps> home,
                     std::optional<ServersScreen::Deps> servers,
                     const AccountScreenServices* account)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      locale_(locale),
      host_(std::make_unique<OverlayHost>(clock, scheme)) {
  get_style_context()->add_class("main-shell");
  if (home) home_ = std::make_unique<HomeScreen>(std::move(*home), scheme);
  // The server list is fetched here, once per run, whichever tab is shown first.
  if (servers)
    servers_ =
        std::make_unique<ServersScreen>(servers->servers, servers->vpn, servers->locale, scheme);
  if (account) account_ = std::make_unique<AccountScreen>(*account, scheme);
  stack_.set_vexpand(true);
  stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  for (int i = 0; i < kTabs; ++i) {
    // Each tab scrolls as a whole when the window is shorter than it; the bar stays below.
    if (i == 0 && home_) {
      tabs_[i] = makeScrollable(*home_);
      stack_.add(*tabs_[i], kIconNames[i]);
    } else if (i == 1 && servers_) {
      tabs_[i] = makeScrollable(*servers_);
      stack_.add(*tabs_[i], kIconNames[i]);
    } else if (i == 2 && account_) {
      tabs_[i] = makeScrollable(*account_);
      stack_.add(*tabs_[i], kIconNames[i]);
    } else {
      // The other tabs' screens arrive with their features; until then each shows its title.
      auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
      auto* title = Gtk::make_managed<Gtk::Label>();
      title->get_style_context()->add_class("title-large");
      title->set_margin_top(24);
      page->pack_start(*title, Gtk::PACK_SHRINK);
      tabs_[i] = page;
      tabTitles_[i] = title;
      stack_.add(*page, kIconNames[i]);
    }

    auto& button = buttons_[i];
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    auto* indicator = Gtk::make_managed<Gtk::Box>();
    indicator->get_style_context()->add_class("indicator");
    indicator->set_halign(Gtk::ALIGN_CENTER);
    auto* icon = Gtk::make_managed<SymbolIcon>(kIconNames[i], 24);
    icon->set_hexpand(true);
    indicator->pack_start(*icon, Gtk::PACK_EXPAND_WIDGET);
    icons_[i] = icon;
    content->pack_start(*indicator, Gtk::PACK_SHRINK);
    content->pack_start(labels_[i], Gtk::PACK_SHRINK);
    content->set_valign(Gtk::ALIGN_CENTER);
    button.add(*content);
    button.set_relief(Gtk::RELIEF_NONE);
    button.set_hexpand(true);
    button.signal_toggled().connect([this, i] {
      if (!syncing_) select(i);
    });
    bar_.pack_start(button, Gtk::PACK_EXPAND_WIDGET);
  }
  bar_.get_style_context()->add_class("navigation-bar");
  bar_.set_size_request(-1, 72);
  inner_.pack_start(stack_, Gtk::PACK_EXPAND_WIDGET);
  inner_.pack_end(bar_, Gtk::PACK_SHRINK);
  host_->setContent(inner_);
  host_->setMessageAnchor(&bar_);
  pack_start(*host_, Gtk::PACK_EXPAND_WIDGET);
  show_all();

  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  if (startUpdateCheck) startUpdateCheck();
}

void MainShell::select(int index) {
  if (index < 0 || index >= kTabs) return;
  selected_ = index;
  render();
}

void MainShell::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  syncing_ = true;
  for (int i = 0; i < kTabs; ++i) {
    std::string title = tabTitle(l10n, i);
    labels_[i].set_text(title);
    if (tabTitles_[i]) tabTitles_[i]->set_text(title);
    bool on = i == selected_;
    buttons_[i].set_active(on);
    icons_[i]->setName(std::string(kIconNames[i]) + (on ? "-fill" : ""));
  }
  syncing_ = false;
  stack_.set_visible_child(*tabs_[selected_]);
}

}  // namespace kivaro
