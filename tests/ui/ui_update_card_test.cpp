/*
 * Tests the update card twice: alone, against a controller whose state the test sets directly, and
 * inside the signed-in main shell, where a local backend serves a release and the download and
 * install run for real. In the first part, `ScriptedUpdates` exposes the state setter, `offer`
 * builds the states, and `CardView` hosts one card per language, so each case is a set followed by
 * a pump and then reads of the widgets. In the second part, `UpdateHome` runs the shell as an
 * AppImage inside a sandbox. The backend can hold the release at chosen byte counts, so progress
 * can be read mid-transfer. Test time's hold limit is raised for as long as an `UpdateHome` lives
 * and restored when it is destroyed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "screens/home.h"
#include "screens/main_shell.h"
#include "support/standin_runner.h"
#include "support/virtual_clock.h"
#include "ui/ui_appimage_sandbox.h"
#include "ui/ui_home_rig.h"
#include "widgets/form_controls.h"
#include "widgets/update_card.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {

// The release the backend serves in the home tests; its `size()` sets the pause points, and after
// installing, the AppImage's bytes must equal it.
const std::string kRelease = fakeAppImage("echo new", 4 << 20);

// A controller whose state the test sets directly, for the card on its own.
class ScriptedUpdates : public UpdateNotifier {
 public:
  // The client points at a local port where nothing answers, and the other collaborators are null.
  // Only the state set through the re-exported `set` drives the card.
  explicit ScriptedUpdates(Clock& clock)
      : UpdateNotifier({std::make_shared<BffClient>(clock, std::make_shared<FakeKeyringStore>(),
                                                    "http://127.0.0.1:9"),
                        nullptr, nullptr, clock, "41", nullptr}) {}
  using StateHolder<UpdateUiState>::set;
};

// The same offer in every phase. `unsupported` sets the flag and changes the info's last field
// from 1 to 42.
UpdateUiState offer(UpdatePhase phase, bool unsupported = false) {
  UpdateUiState s;
  s.phase = phase;
  s.info = AppUpdateInfo{"2.4.0", 42, "/releases/k", std::nullopt, "00", unsupported ? 42 : 1};
  s.unsupportedBuild = unsupported;
  return s;
}

// Members are built in declaration order, so `updates` and `locale` exist before the card that
// holds them. They are destroyed in reverse, so the host and the card go before the controller
// they watch.
struct CardView {
  explicit CardView(const std::string& language) : locale(language) {
    ensureGtk();
    applyDarkTheme();
    card = std::make_unique<UpdateCard>(updates, locale, homeScheme());
    host = std::make_unique<Host>(*card);
  }
  VirtualClock clock;
  ScriptedUpdates updates{clock};
  FakeLocale locale;
  std::unique_ptr<UpdateCard> card;
  std::unique_ptr<Host> host;
};

}  // namespace

TEST(UpdateCard, ShowsEveryPhaseInBothLanguages) {
  struct Case {
    UpdateUiState state;
    const char *en, *es, *buttonEn, *buttonEs;
  };
  UpdateUiState sized = offer(UpdatePhase::downloading);
  // 13,107,200 / 52,428,800 = 0.125. The message shows it as 13%, while 0.124 further down shows
  // 12%, so the percentage is rounded to the nearest whole number.
  sized = sized.copyWith({.progress = 0.125,
                          .receivedBytes = 13'107'200,
                          .totalBytes = 52'428'800,
                          .bytesPerSecond = 655'360.0});
  // An empty button text means the case expects no action button at all.
  const Case cases[] = {
      {offer(UpdatePhase::available), "Version 2.4.0 is ready to install.",
       "La versión 2.4.0 está lista para instalar.", "Update", "Actualizar"},
      {offer(UpdatePhase::available, true),
       "This version is no longer supported. Update to keep connecting.",
       "Esta versión dejó de ser compatible. Actualiza para seguir conectándote.", "Update",
       "Actualizar"},
      {offer(UpdatePhase::readyToInstall), "Version 2.4.0 is ready to install.",
       "La versión 2.4.0 está lista para instalar.", "Install", "Instalar"},
      {offer(UpdatePhase::readyToInstall, true),
       "This version is no longer supported. Update to keep connecting.",
       "Esta versión dejó de ser compatible. Actualiza para seguir conectándote.", "Install",
       "Instalar"},
      {offer(UpdatePhase::downloading), "Downloading…", "Descargando…", "", ""},
      {offer(UpdatePhase::downloading, true), "Downloading…", "Descargando…", "", ""},
      {sized, "Downloading… 13%", "Descargando… 13 %", "", ""},
      {offer(UpdatePhase::installing), "Installing…", "Instalando…", "", ""},
      {offer(UpdatePhase::installing, true), "Installing…", "Instalando…", "", ""},
      {offer(UpdatePhase::failed), "The update failed. Please try again.",
       "No se pudo actualizar. Inténtalo de nuevo.", "Retry", "Reintentar"},
      {offer(UpdatePhase::failed, true), "The update failed. Please try again.",
       "No se pudo actualizar. Inténtalo de nuevo.", "Retry", "Reintentar"},
  };
  for (const std::string language : {"en", "es"}) {
    // A fresh view per language, since the card's locale is fixed when it is built.
    CardView view(language);
    const bool en = language == "en";
    for (const Case& c : cases) {
      view.updates.set(c.state);
      // The card reacts to the state change only once the loop has run.
      pump();
      UpdateCard& card = *view.card;
      SCOPED_TRACE(language + " " + toString(c.state.phase) +
                   (c.state.unsupportedBuild ? " unsupported" : ""));
      EXPECT_EQ(card.title().get_text(), en ? "Update available" : "Actualización disponible");
      EXPECT_EQ(card.message().get_text(), en ? c.en : c.es);
      const std::string button = en ? c.buttonEn : c.buttonEs;
      EXPECT_EQ(card.button().get_visible(), !button.empty());
      if (!button.empty()) {
        EXPECT_EQ(card.buttonLabel().get_text(), button);
        EXPECT_TRUE(card.button().get_sensitive());
      }
      // No close button for an unsupported build, but its space keeps the title in place.
      EXPECT_EQ(card.closeButton().get_visible(), !c.state.unsupportedBuild);
      // Exactly one of the close button and its spacer is visible at a time.
      EXPECT_EQ(card.closeSpace().get_visible(), c.state.unsupportedBuild);
      EXPECT_EQ(accessibleName(card.closeButton()), en ? "Close" : "Cerrar");
      EXPECT_EQ(card.icon().color(),
                c.state.phase == UpdatePhase::failed ? homeScheme().error : homeScheme().primary);
      const bool downloading = c.state.phase == UpdatePhase::downloading;
      EXPECT_EQ(card.bar().get_visible(), downloading);
      // The bar is indeterminate only while downloading with no progress yet. `sized`, at 0.125,
      // shows a determinate fraction.
      EXPECT_EQ(card.barIndeterminate(), downloading && c.state.progress == 0);
      // The size row needs a known total, so plain offers in the downloading phase hide it.
      EXPECT_EQ(card.sizeRow().get_visible(), downloading && c.state.totalBytes > 0);
    }
    // 13,107,200 of 52,428,800 bytes at 655,360 B/s: 60 s left, shown as a minute.
    view.updates.set(sized);
    pump();
    EXPECT_DOUBLE_EQ(view.card->bar().get_fraction(), 0.125);
    // With 1 MB = 1,048,576 bytes: 13,107,200 is 12.5 MB and 52,428,800 is 50.0 MB.
    EXPECT_EQ(view.card->sizeText().get_text(), "12.5 / 50.0 MB");
    EXPECT_EQ(view.card->timeLeftText().get_text(), en ? "1 min left" : "Faltan 1 min");
    // Before half a second has passed there is no speed, so no time left.
    view.updates.set(sized.copyWith({.bytesPerSecond = 0.0}));
    pump();
    EXPECT_TRUE(view.card->sizeRow().get_visible());
    EXPECT_FALSE(view.card->timeLeftText().get_visible());
    view.updates.set(sized.copyWith({.progress = 0.124}));
    pump();
    EXPECT_EQ(view.card->message().get_text(), en ? "Downloading… 12%" : "Descargando… 12 %");
  }
}

TEST(UpdateCard, TheCloseButtonDismissesAndTheActionButtonStartsTheUpdate) {
  CardView view("en");
  view.updates.set(offer(UpdatePhase::available));
  pump();
  view.card->closeButton().clicked();
  EXPECT_EQ(view.updates.state().phase, UpdatePhase::none);
  // Outside an AppImage the download cannot even pick its target: it fails at once.
  view.updates.set(offer(UpdatePhase::failed));
  pump();
  view.card->button().clicked();
  // The retry runs asynchronously, so the test waits for an error to appear rather than reading it
  // at once.
  ASSERT_TRUE(waitFor([&] { return view.updates.state().error.has_value(); }));
  EXPECT_EQ(view.updates.state().phase, UpdatePhase::failed);
  EXPECT_EQ(view.updates.state().error, UpdateError::of(UpdateError::Kind::notAnAppImage));
}

namespace {

// The signed-in main shell, running as an AppImage in a temp folder against a local backend
// that serves a release; installing ends in a counted "exit" instead of a real one.
struct UpdateHome {
  // `releases` is declared before `rig`, so its path already exists when the rig's arguments are
  // built. The rig's hook lets the sandbox install itself into the app's services.
  UpdateHome(const std::string& language, const Json& manifest)
      : rig(language, "ACTIVE", {"--releases", releases.path()},
            [this](AppServices& s) { sandbox.install(s); }) {
    // The release is published and the account signed in before the shell is made, so the first
    // check of the latest release can already find the offer.
    releases.publish("Kivaro-2.4.0.AppImage", kRelease, 42, manifest);
    rig.signIn();
    // Nothing on screen waits on time; a transfer the backend holds must not time out.
    rig.clock->setHoldLimit(std::chrono::hours(1));
    shell = rig.makeShell();
    host = std::make_unique<Host>(*shell, 1280, 720);
  }
  ~UpdateHome() { rig.clock->setHoldLimit(usualLimit); }

  // A screenshot when asked for; test time stays held afterwards as well.
  void shot(const std::string& name) {
    saveShot(*host, name, rig.clock.get());
    rig.clock->setHoldLimit(std::chrono::hours(1));
  }

  fs::path appImage() const { return sandbox.appImage(); }
  // Bytes of the full download written so far: it goes to a temporary beside the target, the
  // only hidden file in the folder until it is renamed.
  int64_t partialBytes() const {
    // Returns -1 when no hidden file exists, that is, before the download starts or after the
    // rename.
    for (const auto& e : fs::directory_iterator(sandbox.apps.path()))
      if (e.path().filename().string()[0] == '.') return int64_t(e.file_size());
    return -1;
  }
  UpdateNotifier& updates() { return rig.start().updates; }
  HomeScreen& home() { return shell->home(); }
  UpdateCard* card() { return home().updateCard(); }
  // Waits until the state reaches `p` and the card's presence agrees with it: no card exactly when
  // `p` is none. It pumps on each try so the home screen can add or remove the card.
  bool phase(UpdatePhase p) {
    return waitFor([&] {
      pump();
      return updates().state().phase == p && (p == UpdatePhase::none) == (card() == nullptr);
    });
  }

  AppImageSandbox sandbox;
  ReleaseFolder releases;
  HomeRig rig;
  // Read right after `rig` is built, before the constructor raises the limit, so the destructor
  // restores the rig's own value.
  const Millis usualLimit = rig.clock->holdLimit();
  std::unique_ptr<MainShell> shell;
  std::unique_ptr<Host> host;
};

}  // namespace

TEST(UpdateCardOnHome, OffersDownloadsWithProgressAndInstallsAfterDisconnecting) {
  for (const std::string language : {"en", "es"}) {
    SCOPED_TRACE(language);
    UpdateHome view(language, Json::object());
    ASSERT_TRUE(view.phase(UpdatePhase::available));
    // The shell asked for the latest release exactly once to reach the offer.
    EXPECT_EQ(view.rig.backend.requests("/api/app/latest").size(), 1u);
    UpdateCard& offered = *view.card();
    EXPECT_EQ(offered.get_parent(), &view.home().updateSlot());
    EXPECT_TRUE(view.home().updateSlot().get_visible());
    view.shot("update-available-" + language);

    // The tunnel is up before the update starts, so installing must bring it down first.
    runUntilDone(view.rig.vpn().connect());
    ASSERT_TRUE(waitFor([&] { return view.rig.vpn().state().stage == VpnStage::connected; }));

    // The backend holds the file at a quarter and at a half. Once the first quarter is written,
    // test time moves on, so the next report (the quarter's own, or the first piece after it)
    // is published with a measured speed.
    const int64_t size = int64_t(kRelease.size());
    // The backend stops sending after a quarter of the file and again after half of it.
    view.rig.backend.paceRelease("Kivaro-2.4.0.AppImage", {size / 4, size / 2});
    offered.button().clicked();
    ASSERT_TRUE(view.phase(UpdatePhase::downloading));
    // The hidden partial file holding exactly a quarter shows that the first pause has been
    // reached.
    ASSERT_TRUE(waitFor([&] { return view.partialBytes() == size / 4; }));
    // Advancing 800 ms, past half a second, gives the next progress report a measurable speed.
    view.rig.clock->advance(Millis(800));
    view.rig.backend.continueRelease();
    // Received at least a quarter, with the backend waiting again at the half mark: the download
    // now sits between the two pauses.
    ASSERT_TRUE(waitFor([&] {
      return view.updates().state().receivedBytes >= size / 4 &&
             view.rig.backend.releasePace()["waiting"] == true;
    })) << toString(view.updates().state().phase)
        << " " << view.updates().state().receivedBytes << " "
        << view.updates().state().error.value_or(UpdateError{}).code() << " "
        << view.rig.backend.releasePace().dump() << " partial " << view.partialBytes();
    pump();
    const UpdateUiState s = view.updates().state();
    // The backend still holds the second half, so no more than half can have arrived.
    EXPECT_LE(s.receivedBytes, size / 2);
    EXPECT_EQ(s.totalBytes, size);
    EXPECT_GT(s.bytesPerSecond, 0.0);
    UpdateCard& card = *view.card();
    const AppLocalizations& l10n = AppLocalizations::forLanguage(language);
    EXPECT_FALSE(card.barIndeterminate());
    EXPECT_DOUBLE_EQ(card.bar().get_fraction(), s.progress);
    EXPECT_EQ(card.message().get_text(), l10n.updateDownloading(s.progress));
    EXPECT_EQ(card.sizeText().get_text(), l10n.updateMbProgress(s.receivedBytes, size));
    EXPECT_EQ(card.timeLeftText().get_text(), updateTimeLeftText(l10n, s));
    EXPECT_TRUE(card.timeLeftText().get_visible());
    EXPECT_FALSE(card.button().get_visible());
    view.shot("update-downloading-" + language);

    // Releasing the rest lets the download finish and the install run, which ends in the sandbox's
    // counted exit.
    view.rig.backend.continueRelease();
    ASSERT_TRUE(waitFor([&] { return view.sandbox.exits == 1; }));
    ASSERT_TRUE(view.phase(UpdatePhase::installing));
    EXPECT_EQ(view.card()->message().get_text(), l10n.installing());
    // The tunnel came down before the file was replaced.
    EXPECT_EQ(view.rig.vpn().state().stage, VpnStage::disconnected);
    EXPECT_GE(view.rig.engine->stops, 1);
    // The installed AppImage now holds exactly the published release.
    EXPECT_EQ(readFile(view.appImage()), kRelease);
  }
}

TEST(UpdateCardOnHome, AnUnsupportedBuildCannotDismissAndAFailureTurnsTheIconRed) {
  for (const std::string language : {"en", "es"}) {
    SCOPED_TRACE(language);
    {
      // With this manifest entry the offer counts as unsupported, and the card offers no way to
      // dismiss it.
      UpdateHome view(language, {{"minSupportedBuild", 42}});
      ASSERT_TRUE(view.phase(UpdatePhase::available));
      EXPECT_FALSE(view.card()->closeButton().get_visible());
      view.shot("update-unsupported-" + language);
    }
    // The manifest's checksum entry makes the download triggered by the click end in the failed
    // phase rather than an install.
    UpdateHome view(language, {{"sha256", std::string(64, '0')}});
    ASSERT_TRUE(view.phase(UpdatePhase::available));
    view.card()->button().clicked();
    ASSERT_TRUE(view.phase(UpdatePhase::failed));
    EXPECT_EQ(view.card()->icon().color(), homeScheme().error);
    EXPECT_EQ(view.card()->buttonLabel().get_text(), language == "en" ? "Retry" : "Reintentar");
    view.shot("update-failed-" + language);
    // Closing it takes the card off the home screen.
    view.card()->closeButton().clicked();
    ASSERT_TRUE(view.phase(UpdatePhase::none));
    EXPECT_FALSE(view.home().updateSlot().get_visible());
    // Failing and then closing never reached the install, so no exit was counted.
    EXPECT_EQ(view.sandbox.exits, 0);
  }
}
