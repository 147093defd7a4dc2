#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/switch.h>

#include <functional>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/async/task_scope.h"
#include "core/theme.h"
#include "core/url_opener.h"
#include "screens/account_rows.h"
#include "state/locale.h"
#include "state/provider.h"
#include "state/session.h"
#include "state/startup.h"
#include "state/vpn.h"
#include "widgets/glyph.h"
#include "widgets/page_column.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

// What the account screen reads and calls.
struct AccountScreenServices {
  SessionNotifier& session;
  VpnNotifier& vpn;
  LocaleController& locale;
  Clock& clock;
  std::shared_ptr<UrlOpener> urlOpener;
  // Opens a route on top of the current screen ("/app/email", "/app/devices", …).
  std::function<void(const std::string& path)> push;
  // "{version} ({buildNumber})" of the running release, once known.
  AsyncValueProvider<std::string>& appVersion;
  StartupSettings& startup;
};

// The third tab: the account number, subscription and free plan, top-up and redeem, settings,
// About links, sign-out and deletion. It keeps no account data of its own and redraws from the
// session, tunnel and language states; its one state is whether the number is revealed.
class AccountScreen : public Gtk::Box {
 public:
  AccountScreen(AccountScreenServices services, const ColorScheme& scheme);
  ~AccountScreen() override;

  // Read back and driven by tests.
  Gtk::Label& title() { return title_; }
  bool revealed() const { return revealed_; }
  bool showsNumberCard() { return numberStack_.get_visible_child_name() == "number"; }
  Gtk::Label& numberLabel() { return numberLabel_; }
  Gtk::Label& numberValue() { return number_; }
  Gtk::Button& revealButton() { return reveal_; }
  SymbolIcon& revealIcon() { return revealIcon_; }
  Gtk::Button& copyButton() { return copy_; }
  Gtk::Button& qrButton() { return qr_; }
  Gtk::Label& missingText() { return missingText_; }
  Gtk::Button& recoverButton() { return recover_; }
  Gtk::Box& statusCard() { return statusCard_; }
  Tile& statusTile() { return statusTile_; }
  Gtk::Box& freePlanRow() { return planRow_; }
  SymbolIcon& freePlanIcon() { return planIcon_; }
  Gtk::Label& freePlanLabel() { return planLabel_; }
  Gtk::ProgressBar& freePlanBar() { return planBar_; }
  Gtk::Label& freePlanDetail() { return planDetail_; }
  Gtk::Button& renewButton() { return renew_; }
  Gtk::Button& topUpButton() { return topUp_; }
  Gtk::Button& redeemButton() { return redeem_; }
  Gtk::Button& freePlanButton() { return freePlan_; }
  SettingsRow& recoveryRow() { return recoveryRow_; }
  Gtk::MenuButton& recoveryMenuButton() { return recoveryMenu_; }
  Gtk::MenuItem& changeEmailItem() { return changeEmail_; }
  Gtk::MenuItem& removeEmailItem() { return removeEmail_; }
  SettingsRow& devicesRow() { return devicesRow_; }
  SettingsRow& splitTunnelRow() { return splitRow_; }
  Gtk::Switch& splitTunnelSwitch() { return splitSwitch_; }
  SettingsRow& blockOutsideRow() { return blockRow_; }
  Gtk::Switch& blockOutsideSwitch() { return blockSwitch_; }
  SettingsRow& allowLanRow() { return lanRow_; }
  Gtk::Switch& allowLanSwitch() { return lanSwitch_; }
  SettingsRow& launchAtLoginRow() { return loginRow_; }
  Gtk::Switch& launchAtLoginSwitch() { return loginSwitch_; }
  SettingsRow& connectOnStartRow() { return startRow_; }
  Gtk::Switch& connectOnStartSwitch() { return startSwitch_; }
  SettingsRow& languageRow() { return languageRow_; }
  Gtk::Label& aboutHeading() { return aboutHeading_; }
  SettingsRow& channelRow() { return channelRow_; }
  SettingsRow& websiteRow() { return websiteRow_; }
  SettingsRow& privacyRow() { return privacyRow_; }
  SettingsRow& termsRow() { return termsRow_; }
  Gtk::ListBoxRow& versionRow() { return versionRow_; }
  Tile& versionTile() { return versionTile_; }
  Gtk::Button& signOutButton() { return signOut_; }
  Gtk::Button& deleteButton() { return delete_; }
  Gtk::ScrolledWindow& scroller() { return scroller_; }

 private:
  void buildNumberCards();
  void buildStatusCard();
  void buildActions();
  void buildSettings();
  void buildAbout();
  void buildRemoval();
  void render();
  void showMessage(const std::string& text);
  void showQrDialog();
  void onSplitTunnelToggled();
  void onBlockOutsideToggled();
  void onAllowLanToggled();
  void onLaunchAtLoginToggled();
  void onConnectOnStartToggled();
  // Hands `uri` to the URL opener; when it answers no, shows the text `failure` gives.
  Task<void> openLink(std::string uri, std::string (AppLocalizations::*failure)() const);
  Task<void> chooseLanguage();
  Task<void> confirmUnlink();
  Task<void> confirmSignOut();
  Task<void> confirmDelete();
  const AppLocalizations& l10n() const { return services_.locale.localizations(); }

  AccountScreenServices services_;
  ColorScheme scheme_;
  bool revealed_ = false;
  bool syncing_ = false;
  // The tunnel was up at the last redraw (the split-tunnel and block switches hint at
  // reconnecting).
  bool tunnelUp_ = false;
  // A confirmation or a deletion is under way; further presses wait for it.
  bool busy_ = false;

  Gtk::Label title_;
  Gtk::ScrolledWindow scroller_;
  PageColumn column_{12};

  // Number card, or the card for a number this device does not hold.
  Gtk::Stack numberStack_;
  Gtk::Label numberLabel_, number_;
  Gtk::Button reveal_, copy_, qr_;
  SymbolIcon revealIcon_{"visibility", 22}, copyIcon_{"content_copy", 22}, qrIcon_{"qr_code", 22};
  Gtk::Label missingText_;
  Gtk::Button recover_;

  // Status card.
  Gtk::Box statusCard_{Gtk::ORIENTATION_VERTICAL, 0};
  Tile statusTile_;
  Gtk::Box planRow_{Gtk::ORIENTATION_HORIZONTAL, 16};
  SymbolIcon planIcon_{"data_usage", 24};
  Gtk::Label planLabel_, planDetail_;
  Gtk::ProgressBar planBar_;
  Gtk::Button renew_;

  // Account actions.
  Gtk::Button topUp_, redeem_, freePlan_;
  Gtk::Label topUpLabel_, redeemLabel_, freePlanLabel_;
  Glyph topUpIcon_, redeemIcon_, freePlanIcon_;

  // Settings.
  SettingsCard settings_;
  SettingsRow recoveryRow_, devicesRow_, splitRow_, blockRow_, lanRow_, loginRow_, startRow_,
      languageRow_;
  SymbolIcon recoveryChevron_{"chevron_right", 24};
  Gtk::MenuButton recoveryMenu_;
  Gtk::Menu recoveryPopup_;
  Gtk::MenuItem changeEmail_, removeEmail_;
  Gtk::Switch splitSwitch_, blockSwitch_, lanSwitch_, loginSwitch_, startSwitch_;

  // About.
  Gtk::Label aboutHeading_;
  SettingsCard about_;
  SettingsRow channelRow_, websiteRow_, privacyRow_, termsRow_;
  Gtk::ListBoxRow versionRow_;
  Tile versionTile_;

  // Leaving the account.
  Gtk::Button signOut_, delete_;
  Gtk::Label signOutLabel_, deleteLabel_;
  SymbolIcon signOutIcon_{"logout", 20}, deleteIcon_{"delete_forever", 20};

  Subscription sessionSub_, vpnSub_, localeSub_, versionSub_, startupSub_;
  TaskScope tasks_;
};

}  // namespace kivaro
