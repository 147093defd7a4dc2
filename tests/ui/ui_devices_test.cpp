/*
 * Drives the devices page of a signed-in app against a local backend. It checks the list, the
 * count line, the notice, the removal dialog, failures, retrying and the keyboard. DevicesView
 * builds a HomeRig, puts this installation's identifier in the fake keyring, and registers this
 * installation and the other devices at the backend. It then signs in, builds the app root inside
 * a 1280×720 Host and waits for "/app". Each test calls open() before using screen(), card() or
 * askToRemove(), and calls settle() after confirming a removal. Accounts only collects settings,
 * and only DevicesView's constructor reads them.
 */
#include <gtest/gtest.h>

#include "app.h"
#include "screens/devices.h"
#include "ui/ui_backend_rig.h"
#include "ui/ui_home_rig.h"
#include "widgets/confirm_dialog.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// The identifier this installation holds under "kivaro_device_id" and registers with; the page
// lists it as "Linux device 7D41".
constexpr const char* kThisId = "7d41a0c2-devices-test";

// Needs both visible and mapped, because get_visible() alone stays true for a widget whose parent
// is not on screen.
bool shown(Gtk::Widget& w) {
  return w.get_visible() && w.get_mapped();
}

// Each setter returns *this so a setup reads as one chain, e.g.
// Accounts().in("es").unregistered(). The defaults give three devices: this one plus the two named
// others.
struct Accounts {
  std::string language = "en";
  // This installation registered, under the backend's default name.
  bool thisRegistered = true;
  // The keyring cannot give the client a device identifier.
  bool noDeviceId = false;
  // Other devices registered to the account, by name.
  std::vector<std::string> others = {"Pixel 8", "ThinkPad X1"};
  // Left empty, the account keeps the backend's own limit, which the page shows as 5 (e.g. "3 of 5
  // in use").
  std::optional<int> deviceLimit;

  Accounts& in(std::string l) {
    language = std::move(l);
    return *this;
  }
  Accounts& unregistered() {
    thisRegistered = false;
    return *this;
  }
  Accounts& withoutId() {
    noDeviceId = true;
    return *this;
  }
  Accounts& with(std::vector<std::string> names) {
    others = std::move(names);
    return *this;
  }
  Accounts& limit(int n) {
    deviceLimit = n;
    return *this;
  }
};

// The app's root, signed in, with the account's devices registered at the local backend.
struct DevicesView {
  // The limit is set before any registration, and the keyring is seeded before signIn(), so the
  // bootstrap already sees the identifier.
  explicit DevicesView(Accounts setup = {}) : rig(setup.language) {
    if (setup.deviceLimit)
      rig.backend.editAccount(rig.account.number, {{"deviceLimit", *setup.deviceLimit}});
    // Failing both reads and writes leaves the client unable to load or store any identifier.
    if (setup.noDeviceId) {
      rig.keyring->failReads.insert("kivaro_device_id");
      rig.keyring->failWrites.insert("kivaro_device_id");
    } else {
      rig.keyring->values["kivaro_device_id"] = kThisId;
    }
    // Registered without a name, so the backend gives it its default name.
    if (setup.thisRegistered) rig.backend.registerDevice(rig.account, kThisId);
    // Numbers the other devices, and each registers as itself: its id in the body matches the id
    // in its auth headers. With the defaults, "Pixel 8" becomes other-1 and "ThinkPad X1" becomes
    // other-2.
    int n = 0;
    for (const std::string& name : setup.others) {
      auto reply = rig.backend.send(
          "POST", "/api/devices",
          Json{{"deviceId", "other-" + std::to_string(++n)}, {"name", name}},
          DevBackendProcess::authHeaders(rig.account, "other-" + std::to_string(n)));
      // Any status but 200 stops the setup with an exception, because every expected name and
      // count depends on these registrations.
      if (reply.status != 200) throw std::runtime_error("could not register " + name);
    }
    rig.signIn();
    // Built on the same AppContext that signIn() just waited on, so the root starts already
    // authenticated.
    root = std::make_unique<KivaroApp>(rig.start());
    host = std::make_unique<Host>(*root, 1280, 720);
    EXPECT_TRUE(waitFor([&] { return root->routerView().shownPath() == "/app"; }));
  }
  // host was given a reference to root, so it is destroyed first. The final pump lets idle work
  // queued by the teardown run before rig is destroyed.
  ~DevicesView() {
    host.reset();
    root.reset();
    pump();
  }

  Router& router() { return rig.router(); }
  // Error messages appear in this layer, so messageShown() and messageText() are read here.
  OverlayHost& layer() {
    auto* layer = dynamic_cast<OverlayHost*>(root->routerView().currentScreen());
    if (!layer) throw std::runtime_error("the devices page has no message layer");
    return *layer;
  }
  // Throws rather than returning null, so a test that left the page fails with a clear reason.
  DevicesScreen& screen() {
    auto* screen = findDescendant<DevicesScreen>(layer());
    if (!screen) throw std::runtime_error("not on the devices page");
    return *screen;
  }
  // Opens the page and waits for the list (or what shows instead of it).
  void open() {
    router().push("/app/devices");
    ASSERT_TRUE(waitFor([&] { return root->routerView().shownPath() == "/app/devices"; }));
    // The page counts as open once it shows "list", "empty" or "failed", not "loading".
    ASSERT_TRUE(waitFor([&] { return !screen().shownView().empty() && !loading(); }));
    pump();
  }
  bool loading() { return screen().shownView() == "loading"; }
  // Matches on the device's data name; names() reads the label texts instead.
  DeviceCard& card(const std::string& name) {
    for (DeviceCard* c : screen().cards())
      if (c->device().name == name) return *c;
    throw std::runtime_error("no card for " + name);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (DeviceCard* c : screen().cards()) out.push_back(c->name().get_text());
    return out;
  }
  // Presses a card's remove button and returns the question it asks.
  ConfirmDialog& askToRemove(const std::string& name) {
    // clicked() emits the signal directly, so no pointer event is needed. The pump lets the dialog
    // appear.
    card(name).removeButton().clicked();
    pump();
    ConfirmDialog* dialog = ConfirmDialog::shownOver(screen());
    if (!dialog) throw std::runtime_error("no confirmation shown");
    return *dialog;
  }
  void key(guint keyval) {
    sendKey(host->window(), keyval);
    pump();
  }
  // Counts the requests the backend recorded for `path` whose method matches, e.g. only GETs of
  // "/api/devices".
  size_t requests(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const Json& r : rig.backend.requests(path))
      if (r["method"] == method) ++n;
    return n;
  }
  // Waits for a removal (and the reload after it) to finish.
  void settle() {
    // Waits for revoking to end before loading, because the reload starts only after the removal
    // ends; checking loading first could pass before the reload begins.
    ASSERT_TRUE(waitFor([&] { return !screen().revoking(); }));
    ASSERT_TRUE(waitFor([&] { return !screen().loading(); }));
    pump();
  }

  HomeRig rig;
  std::unique_ptr<KivaroApp> root;
  std::unique_ptr<Host> host;
};

// Fixed dates, so each language has one exact meta line to expect. "thisDevice" is added only when
// true and is absent otherwise.
Json device(const std::string& id, const std::string& name, bool thisDevice = false) {
  Json d{{"id", id},
         {"name", name},
         {"createdAt", "2025-03-05T12:00:00Z"},
         {"lastSeenAt", "2025-04-05T12:00:00Z"}};
  if (thisDevice) d["thisDevice"] = true;
  return d;
}

}  // namespace

// The default setup: this installation plus two others and no limit, listed with this device first
// and then in registration order.
TEST(DevicesScreenTest, ListsTheDevicesWithCountPillDatesAndNamedButtons) {
  DevicesView view;
  view.open();
  DevicesScreen& screen = view.screen();
  EXPECT_EQ(screen.title().get_text(), "Devices");
  ASSERT_EQ(screen.shownView(), "list");
  // 3 is this device plus two others; 5 is shown because no limit was set.
  EXPECT_EQ(screen.countText().get_text(), "3 of 5 in use");
  EXPECT_FALSE(screen.noticeCard().get_visible());
  EXPECT_EQ(view.names(),
            (std::vector<std::string>{"Linux device 7D41", "Pixel 8", "ThinkPad X1"}));

  DeviceCard& mine = view.card("Linux device 7D41");
  EXPECT_TRUE(shown(mine.pill()));
  EXPECT_EQ(mine.pill().get_text(), "This device");
  EXPECT_EQ(mine.icon().name(), "mobile");
  DeviceCard& pixel = view.card("Pixel 8");
  EXPECT_FALSE(pixel.pill().get_visible());
  EXPECT_EQ(pixel.icon().name(), "devices_other");
  for (DeviceCard* card : screen.cards()) {
    SCOPED_TRACE(card->device().name);
    EXPECT_EQ(card->removeButton().get_tooltip_text(), "Remove");
    // The tooltip is the same on every card, but the accessible name carries the device name so
    // the buttons can be told apart.
    EXPECT_EQ(accessibleName(card->removeButton()), "Remove " + card->device().name);
    EXPECT_EQ(card->meta().get_text().find("Added "), 0u);
  }
}

TEST(DevicesScreenTest, DatesAreWrittenInTheActiveLanguageAndAMissingLimitIsFive) {
  // The body has no "limit" key, which is why both languages expect 5.
  Json body{{"devices", Json::array({device("d1", "Laptop", true), device("d2", "Phone")})}};
  struct Case {
    const char* language;
    const char* count;
    const char* meta;
  };
  const Case cases[] = {{"en", "2 of 5 in use", "Added Mar 5, 2025 · last seen Apr 5, 2025"},
                        {"es", "2 de 5 en uso", "Añadido 5 mar 2025 · visto 5 abr 2025"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    DevicesView view(Accounts().in(c.language));
    // Forced before open(), so the first list fetch returns these two devices with device()'s
    // dates.
    view.rig.backend.force("/api/devices", {{"method", "GET"}, {"status", 200}, {"body", body}});
    view.open();
    EXPECT_EQ(view.screen().countText().get_text(), c.count);
    EXPECT_EQ(view.card("Laptop").meta().get_text(), c.meta);
    EXPECT_EQ(view.card("Laptop").pill().get_text(),
              std::string(c.language) == "en" ? "This device" : "Este dispositivo");
  }
}

// The cases: the identifier is held but not listed (3 others, limit 3) and the notice shows. The
// identifier is held and listed and it does not. There is no readable identifier, so nothing is
// listed for this device, and the notice stays hidden too.
TEST(DevicesScreenTest, TheNoticeShowsOnlyWhenThisInstallationHasAnIdAndIsNotListed) {
  struct Case {
    const char* what;
    Accounts setup;
    bool notice;
    const char* count;
  };
  const Case cases[] = {
      {"id held, not listed", Accounts().unregistered().with({"A", "B", "C"}).limit(3), true,
       "3 of 3 in use"},
      {"id held and listed", Accounts().with({"A", "B"}), false, "3 of 5 in use"},
      {"no id (keyring unreadable)", Accounts().unregistered().withoutId().with({"A", "B", "C"}),
       false, "3 of 5 in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DevicesView view(c.setup);
    view.open();
    DevicesScreen& screen = view.screen();
    EXPECT_EQ(screen.countText().get_text(), c.count);
    EXPECT_EQ(shown(screen.noticeCard()), c.notice);
    if (c.notice) {
      EXPECT_EQ(screen.noticeText().get_text(),
                "This device isn't on the list — it doesn't hold a slot. Remove one and it will "
                "register on the next connect.");
      // Between the count line and the first card, once the page is laid out.
      ASSERT_TRUE(waitFor([&] {
        // Waits until both tops are non-negative, i.e. both have been allocated, before positions
        // are compared.
        return screen.countText().get_allocation().get_y() >= 0 &&
               screen.noticeCard().get_allocation().get_y() >= 0;
      }));
      int y = screen.noticeCard().get_allocation().get_y();
      EXPECT_GT(y, screen.countText().get_allocation().get_y());
      // The notice must sit below the count line and above the first card.
      EXPECT_LT(y, screen.cards().front()->get_allocation().get_y());
      // Does nothing when no screenshot directory is set.
      saveShot(*view.host, "devices-list-en", view.rig.clock.get());
    }
  }
}

TEST(DevicesScreenTest, ALongNameIsCutOnOneLineAndThePillStaysVisible) {
  // 40 characters plus 6 × 37 gives a 262-character name, far wider than a card.
  std::string longName(40, 'W');
  for (int i = 0; i < 6; ++i) longName += " Workstation in the far corner office";
  // This body carries "limit": 3, so the count reads "1 of 3".
  Json body{{"devices", Json::array({device("d1", longName, true)})}, {"limit", 3}};
  DevicesView view;
  view.rig.backend.force("/api/devices", {{"method", "GET"}, {"status", 200}, {"body", body}});
  view.open();
  DeviceCard& card = view.card(longName);
  // Waits for real widths, since a layout's ellipsis state means nothing before allocation.
  ASSERT_TRUE(waitFor([&] {
    return card.name().get_allocated_width() > 1 && card.pill().get_allocated_width() > 1;
  })) << "the card was never laid out";
  // The label keeps the whole text; only its layout cuts it.
  EXPECT_EQ(card.name().get_text(), longName);
  EXPECT_TRUE(card.name().get_layout()->is_ellipsized());
  EXPECT_EQ(card.name().get_layout()->get_line_count(), 1);
  ASSERT_TRUE(shown(card.pill()));
  Gtk::Allocation pill = card.pill().get_allocation();
  // The pill keeps a usable width rather than being squeezed by the long name.
  EXPECT_GT(pill.get_width(), 40);
  int right = 0, top = 0;
  // Maps the pill's right edge into card coordinates. The check below allows it to reach the
  // remove button's left edge with 1 px of slack.
  card.pill().translate_coordinates(card, pill.get_width(), 0, right, top);
  EXPECT_LE(right, card.removeButton().get_allocation().get_x() + 1);
  EXPECT_EQ(view.screen().countText().get_text(), "1 of 3 in use");
}

TEST(DevicesScreenTest, RemovingAnotherDeviceAsksByNameThenReloadsAndRefreshesTheAccount) {
  struct Case {
    const char* language;
    const char* title;
    const char* body;
    const char* cancel;
    const char* remove;
  };
  const Case cases[] = {
      {"en", "Remove this device?",
       "\"Pixel 8\" will lose VPN access. You can register it again later.", "Cancel", "Remove"},
      {"es", "¿Eliminar este dispositivo?",
       "«Pixel 8» perderá el acceso a la VPN. Podrás registrarlo de nuevo más tarde.", "Cancelar",
       "Eliminar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    DevicesView view(Accounts().in(c.language));
    view.open();
    // Baselines taken after open(), so later counts measure only what the removal caused.
    size_t lists = view.requests("GET", "/api/devices"), mes = view.rig.requestCount("/api/me");

    // Cancel and Escape remove nothing.
    view.askToRemove("Pixel 8").cancelButton().clicked();
    pump();
    view.askToRemove("Pixel 8");
    view.key(GDK_KEY_Escape);
    // Confirms that Escape left no removal in progress.
    ASSERT_TRUE(waitFor([&] { return !view.screen().revoking(); }));

    ConfirmDialog& dialog = view.askToRemove("Pixel 8");
    EXPECT_EQ(dialog.title().get_text(), c.title);
    EXPECT_EQ(dialog.body().get_text(), c.body);
    EXPECT_EQ(dialog.cancelButton().get_label(), c.cancel);
    EXPECT_EQ(dialog.confirmButton().get_label(), c.remove);
    EXPECT_TRUE(dialog.options().destructive);
    saveShot(*view.host, std::string("devices-confirm-") + c.language, view.rig.clock.get());
    dialog.confirmButton().clicked();
    view.settle();

    // All recorded requests: exactly one DELETE in total proves Cancel and Escape sent none.
    auto deletes = view.rig.backend.requests();
    size_t deleted = 0;
    for (const Json& r : deletes)
      if (r["method"] == "DELETE") ++deleted;
    EXPECT_EQ(deleted, 1u);
    // One list reload, no more.
    EXPECT_EQ(view.requests("GET", "/api/devices"), lists + 1);
    // The account refresh can come after the reload, so it is waited for rather than checked at
    // once.
    ASSERT_TRUE(waitFor([&] { return view.rig.requestCount("/api/me") > mes; }));
    EXPECT_EQ(view.names(), (std::vector<std::string>{"Linux device 7D41", "ThinkPad X1"}));
    EXPECT_EQ(view.screen().countText().get_text(),
              std::string(c.language) == "en" ? "2 of 5 in use" : "2 de 5 en uso");
    // A successful removal shows no message.
    EXPECT_FALSE(view.layer().messageShown());
  }
}

TEST(DevicesScreenTest, RemovingThisDeviceAsksDifferentlyAndLeavesTheTunnelAlone) {
  DevicesView view(Accounts().with({"Pixel 8"}));
  // The account refresh after the removal would register this installation again at once;
  // refusing registrations keeps the reloaded list the one to look at.
  view.rig.backend.setRateLimit("devices", 0, 3600);
  view.open();
  // The tunnel is connected first, so the assertions below can show the removal never touched it.
  runUntilDone(view.rig.vpn().connect());
  ASSERT_TRUE(waitFor([&] { return view.rig.vpn().state().stage == VpnStage::connected; }));
  ConfirmDialog& dialog = view.askToRemove("Linux device 7D41");
  EXPECT_EQ(dialog.body().get_text(),
            "This device will disconnect and register again the next time you connect.");
  dialog.confirmButton().clicked();
  view.settle();
  EXPECT_EQ(view.names(), std::vector<std::string>{"Pixel 8"});
  // Still holding its identifier, it is now off the list.
  EXPECT_TRUE(shown(view.screen().noticeCard()));
  EXPECT_EQ(view.rig.vpn().state().stage, VpnStage::connected);
  // The fake engine was never asked to stop.
  EXPECT_EQ(view.rig.engine->stops, 0);
}

TEST(DevicesScreenTest, RemovingTheLastDeviceShowsTheEmptyText) {
  for (const std::string language : {"en", "es"}) {
    SCOPED_TRACE(language);
    // Without an identifier this installation cannot register again behind the list's back.
    DevicesView view(Accounts().in(language).unregistered().withoutId().with({"Old phone"}));
    view.open();
    view.askToRemove("Old phone").confirmButton().clicked();
    view.settle();
    // With no devices left, the page switches to its "empty" view instead of an empty list.
    EXPECT_EQ(view.screen().shownView(), "empty");
    EXPECT_TRUE(shown(view.screen().emptyText()));
    EXPECT_EQ(view.screen().emptyText().get_text(), language == "en"
                                                        ? "No devices registered yet."
                                                        : "Aún no hay dispositivos registrados.");
    saveShot(*view.host, "devices-empty-" + language, view.rig.clock.get());
  }
}

// A device deleted elsewhere while the dialog is open gets a 404 from the app's DELETE. The app
// treats that as a removal: it reloads the list and shows no message.
TEST(DevicesScreenTest, ADeviceAlreadyGoneCountsAsRemoved) {
  DevicesView view;
  view.open();
  ConfirmDialog& dialog = view.askToRemove("ThinkPad X1");
  // Someone else removes it first.
  std::string id = view.card("ThinkPad X1").device().id;
  // Sent with this installation's headers while the dialog waits, so the app's own DELETE comes
  // second.
  auto gone = view.rig.backend.send("DELETE", "/api/devices/" + id, std::nullopt,
                                    DevBackendProcess::authHeaders(view.rig.account, kThisId));
  ASSERT_EQ(gone.status, 204);
  dialog.confirmButton().clicked();
  view.settle();
  auto answers = view.rig.backend.requests("/api/devices/" + id);
  // Two requests to the device's path: the one sent by the test (204), then the app's (404).
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]["status"], 404);
  EXPECT_EQ(view.names(), (std::vector<std::string>{"Linux device 7D41", "Pixel 8"}));
  EXPECT_FALSE(view.layer().messageShown());
}

TEST(DevicesScreenTest, AFailedRemovalSaysSoAndLeavesTheListAlone) {
  for (const std::string language : {"en", "es"}) {
    SCOPED_TRACE(language);
    DevicesView view(Accounts().in(language));
    view.open();
    std::string id = view.card("Pixel 8").device().id;
    // No method is given, so the 500 answers the app's DELETE of this device.
    view.rig.backend.force("/api/devices/" + id, {{"status", 500}});
    size_t lists = view.requests("GET", "/api/devices"), mes = view.rig.requestCount("/api/me");
    view.askToRemove("Pixel 8").confirmButton().clicked();
    ASSERT_TRUE(waitFor([&] { return view.layer().messageShown(); }));
    EXPECT_EQ(view.layer().messageText(), language == "en"
                                              ? "Something went wrong. Please try again."
                                              : "Algo salió mal. Inténtalo de nuevo.");
    // Still needed after the message, so that revoking is over before the list is read.
    view.settle();
    EXPECT_EQ(view.names().size(), 3u);
    // A failed removal reloads nothing and does not refresh the account.
    EXPECT_EQ(view.requests("GET", "/api/devices"), lists);
    EXPECT_EQ(view.rig.requestCount("/api/me"), mes);
  }
}

TEST(DevicesScreenTest, EachVisitFetchesAnewAndAFailedListOffersRetry) {
  DevicesView view;
  // Only the first fetch fails: the retry below gets the real list.
  view.rig.backend.force("/api/devices", {{"method", "GET"}, {"status", 500}});
  view.open();
  DevicesScreen& screen = view.screen();
  ASSERT_EQ(screen.shownView(), "failed");
  EXPECT_EQ(screen.retryButton().text(), "Retry");
  EXPECT_EQ(accessibleName(screen.retryButton()), "Retry");
  screen.retryButton().clicked();
  // The view switches to "loading" on the click itself, before any pumping.
  EXPECT_EQ(screen.shownView(), "loading");
  ASSERT_TRUE(waitFor([&] { return screen.shownView() == "list"; }));
  EXPECT_EQ(view.requests("GET", "/api/devices"), 2u);

  // Back, and the query goes with the screen; opening again asks the backend again.
  ASSERT_TRUE(view.root->routerView().hasBackControl());
  view.root->routerView().backButton()->clicked();
  ASSERT_TRUE(waitFor([&] { return view.root->routerView().shownPath() == "/app"; }));
  // Leaving the page disposes of its devices query.
  EXPECT_FALSE(view.rig.start().providers().devicesProvider.alive());
  view.open();
  EXPECT_EQ(view.screen().shownView(), "list");
  // The third GET: opening the page again does not reuse the earlier result.
  EXPECT_EQ(view.requests("GET", "/api/devices"), 3u);
}

TEST(DevicesScreenTest, EveryRemoveButtonTakesTheFocusAndOpensTheQuestionWithEnter) {
  DevicesView view;
  view.open();
  DevicesScreen& screen = view.screen();
  // An offscreen window never has the desktop's focus, so GTK's own Tab handling cannot be
  // driven here; what Tab needs is checked instead: every remove button takes the focus.
  for (DeviceCard* card : screen.cards()) {
    Gtk::Button& remove = card->removeButton();
    EXPECT_TRUE(remove.get_can_focus() && remove.is_sensitive() && remove.get_mapped())
        << card->device().name;
  }
  // The last card is "ThinkPad X1", as the dialog body below confirms.
  screen.cards().back()->removeButton().grab_focus();
  view.key(GDK_KEY_Return);
  ConfirmDialog* dialog = ConfirmDialog::shownOver(screen);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->body().get_text(),
            "\"ThinkPad X1\" will lose VPN access. You can register it again later.");
  // Cancel has the focus; Tab, Enter removes.
  view.key(GDK_KEY_Tab);
  // Tab has moved the focus to the confirm button, so Enter removes.
  view.key(GDK_KEY_Return);
  view.settle();
  EXPECT_EQ(view.names(), (std::vector<std::string>{"Linux device 7D41", "Pixel 8"}));
}

// Three others with limit 3 and no registration for this installation: a full account with the
// notice shown.
TEST(DevicesScreenTest, TheListWithTheNoticeInSpanish) {
  DevicesView view(
      Accounts().in("es").unregistered().with({"Pixel 8", "iPad", "Portátil"}).limit(3));
  view.open();
  EXPECT_EQ(view.screen().title().get_text(), "Dispositivos");
  EXPECT_EQ(view.screen().countText().get_text(), "3 de 3 en uso");
  ASSERT_TRUE(shown(view.screen().noticeCard()));
  EXPECT_EQ(view.screen().noticeText().get_text(),
            "Este dispositivo no está en la lista: no ocupa espacio. Elimina uno y se registrará "
            "en la próxima conexión.");
  EXPECT_EQ(view.card("iPad").removeButton().get_tooltip_text(), "Eliminar");
  saveShot(*view.host, "devices-list-es", view.rig.clock.get());
}
