/*
 * Builds the signed-in frame: each of the three screens is wrapped in its own scroller and added
 * as a page of one stack, with a toggle button per tab in a bottom bar, and the stack and bar
 * together go inside an overlay host that anchors its transient messages to the bar. The selected
 * index is the only state here: select() stores it, and render() pushes it to the buttons, the
 * icons and the visible page. render() also runs on every language change, to retitle the tabs.
 */
#include "screens/main_shell.h"

#include "widgets/page_scroller.h"

namespace kivaro {

namespace {
// Same order as the screens array in the constructor (home, servers, account); each name is also
// the tab's stack page name, and render() appends "-fill" to it for the selected tab.
constexpr const char* kIconNames[MainShell::kTabs] = {"shield", "dns", "person"};

// Any index above 1 falls to the account title, so the three valid indices map one to one.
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

MainShell::MainShell(Deps deps, const ColorScheme& scheme)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      locale_(deps.home.locale),
      host_(std::make_unique<OverlayHost>(deps.home.clock, scheme)),
      home_(deps.home, scheme),
      // The server list is fetched here, once per shell, whichever tab is shown first.
      servers_(deps.servers.servers, deps.servers.vpn, deps.servers.locale, scheme),
      account_(deps.account, scheme) {
  get_style_context()->add_class("main-shell");
  stack_.set_vexpand(true);
  stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  Gtk::Widget* screens[kTabs] = {&home_, &servers_, &account_};
  for (int i = 0; i < kTabs; ++i) {
    // Each tab scrolls as a whole when the window is shorter than it; the bar stays below.
    tabs_[i] = makeScrollable(*screens[i]);
    stack_.add(*tabs_[i], kIconNames[i]);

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
    // render() calls set_active, which emits toggled too; syncing_ keeps those changes from
    // calling select() again. Pressing the tab that is already active toggles it off, and select()
    // then re-renders, which turns it back on.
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
  // Called once, after the first render; the check's outcome is not awaited here.
  deps.home.updates.startCheck();
}

MainShell::~MainShell() = default;

void MainShell::select(int index) {
  // An index outside 0..2 is ignored and the current tab stays shown.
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
    bool on = i == selected_;
    buttons_[i].set_active(on);
    // With tab 1 selected, the icons read "shield", "dns-fill" and "person".
    icons_[i]->setName(std::string(kIconNames[i]) + (on ? "-fill" : ""));
  }
  syncing_ = false;
  stack_.set_visible_child(*tabs_[selected_]);
}

}  // namespace kivaro
