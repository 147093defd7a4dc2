/*
 * Checks the English and Spanish catalogues against a reference table read from
 * tests/data/l10n_expected.tsv, plus the kOwnTexts names the table does not hold. Tests require
 * every table row to resolve by name with both texts matching, every catalogue entry to be either
 * in the table or in kOwnTexts, and every plain accessor to return its table text. Further tables
 * pin language-tag selection, parameter insertion and plural choice, error sentences, update
 * progress formatting and ICU date formatting under a fixed time zone. en and es fetch catalogues
 * through forLanguage, which the selection test shows returns one shared object per language.
 */
#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "l10n/app_localizations.h"

using namespace kivaro;

namespace {

// One reference row: the English and Spanish texts for a single catalogue name.
struct Expected {
  std::string en, es;
};

// name -> texts, from the reference table checked in beside the tests.
std::map<std::string, Expected> loadExpected() {
  // The macro must expand to a string literal, since it is joined to the path by literal
  // concatenation.
  std::ifstream in(KIVARO_SOURCE_DIR "/tests/data/l10n_expected.tsv");
  EXPECT_TRUE(in.good());
  std::map<std::string, Expected> rows;
  std::string line;
  // The first line is a header and is skipped. If the file cannot be opened, the loop reads
  // nothing and the map stays empty, which the first test's size check catches.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string name, en, es;
    // Columns are tab separated as name, English, Spanish; a missing column stays empty and any
    // further columns are ignored.
    std::getline(fields, name, '\t');
    std::getline(fields, en, '\t');
    std::getline(fields, es, '\t');
    // A duplicated name fails the test, and the first row for it is kept.
    EXPECT_TRUE(rows.emplace(name, Expected{en, es}).second) << "row twice: " << name;
  }
  return rows;
}

// Texts the catalogue holds beyond the reference table: chosen here, not quoted anywhere.
const std::set<std::string> kOwnTexts = {"back",
                                         "emailHint",
                                         "updateClose",
                                         "connectButtonConnectHint",
                                         "connectButtonDisconnectHint",
                                         "sheetClose",
                                         "sheetCloseHint",
                                         "trayConnect",
                                         "trayDisconnect",
                                         "trayShowWindow",
                                         "trayQuit",
                                         "noticeLostTitle",
                                         "noticeLostBody",
                                         "noticeNoTrafficBody",
                                         "noticeRestoredTitle",
                                         "noticeRestoredBody",
                                         "noticeExpiredTitle",
                                         "noticeExpiredBody",
                                         "errorGuardFailed",
                                         "blockOutside",
                                         "blockOutsideSubtitle",
                                         "allowLan",
                                         "allowLanSubtitle",
                                         "blockedTitle",
                                         "blockedBodyReconnecting",
                                         "blockedBodyWaiting",
                                         "blockFailedTitle",
                                         "blockFailedBody",
                                         "blockAgain",
                                         "reconnect",
                                         "unblock",
                                         "noticeLostBlockedBody",
                                         "noticeBlockFailedBody",
                                         "launchAtLogin",
                                         "launchAtLoginSubtitle",
                                         "connectOnStart",
                                         "connectOnStartSubtitle",
                                         "connectOnStartNeedsPrompt"};

// Both helpers return references owned by AppLocalizations, so repeated calls do not build a new
// catalogue.
const AppLocalizations& en() {
  return AppLocalizations::forLanguage("en");
}
const AppLocalizations& es() {
  return AppLocalizations::forLanguage("es");
}

}  // namespace

// Requiring more than 150 rows guards against an empty or truncated table passing vacuously.
TEST(AppLocalizations, EveryReferenceTextIsInBothCatalogues) {
  auto rows = loadExpected();
  ASSERT_GT(rows.size(), 150u);
  for (const auto& [name, expected] : rows) {
    auto id = AppLocalizations::textIdNamed(name);
    ASSERT_TRUE(id) << "no catalogue entry " << name;
    EXPECT_EQ(en().text(*id), expected.en) << name;
    EXPECT_EQ(es().text(*id), expected.es) << name;
  }
}

// Checks both directions: each TextId from 0 to count-1 must be named in the table or in
// kOwnTexts, and each own text must differ between English and Spanish, so an own text left
// untranslated fails.
TEST(AppLocalizations, CatalogueHoldsNothingBeyondTheReference) {
  auto rows = loadExpected();
  for (std::size_t i = 0; i < static_cast<std::size_t>(TextId::count); ++i) {
    std::string name(AppLocalizations::nameOf(static_cast<TextId>(i)));
    EXPECT_TRUE(rows.count(name) || kOwnTexts.count(name)) << "unchecked entry " << name;
  }
  for (const std::string& own : kOwnTexts) {
    auto id = AppLocalizations::textIdNamed(own);
    ASSERT_TRUE(id) << own;
    EXPECT_NE(en().text(*id), es().text(*id)) << own;
  }
}

// The count check means exactly 29 TextIds have no plain accessor. Each accessor is a pointer to a
// member function, called on each catalogue with .*; own texts are skipped because the table holds
// no row for them.
TEST(AppLocalizations, EveryPlainAccessorGivesItsText) {
  auto rows = loadExpected();
  ASSERT_EQ(AppLocalizations::plainAccessors().size() + 29,
            static_cast<std::size_t>(TextId::count));
  for (const auto& accessor : AppLocalizations::plainAccessors()) {
    std::string name(accessor.name);
    if (kOwnTexts.count(name)) continue;
    ASSERT_TRUE(rows.count(name)) << name;
    EXPECT_EQ((en().*accessor.get)(), rows[name].en) << name;
    EXPECT_EQ((es().*accessor.get)(), rows[name].es) << name;
  }
  // Two texts are spelled out here so a wrong table cannot hide a wrong catalogue.
  EXPECT_EQ(en().welcomeCreateAccount(), "Create new account");
  EXPECT_EQ(es().stageNoInternet(), "Conectado — sin internet");
}

// A region suffix after '-' or '_' is ignored and the language part is matched regardless of case,
// as "ES" shows; anything else, including the empty string, is unsupported and throws
// invalid_argument whose message quotes the tag.
TEST(AppLocalizations, ChoosesTheCatalogueByLanguage) {
  struct Case {
    const char* language;
    const char* expected;  // nullptr: unsupported
  };
  const Case cases[] = {
      {"en", "en"}, {"es", "es"},    {"es-AR", "es"},    {"es_MX", "es"}, {"en-GB", "en"},
      {"ES", "es"}, {"fr", nullptr}, {"pt-BR", nullptr}, {"", nullptr},   {"spanish", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppLocalizations::isSupported(c.language), c.expected != nullptr) << c.language;
    if (c.expected) {
      EXPECT_EQ(AppLocalizations::forLanguage(c.language).localeName(), c.expected);
    } else {
      try {
        AppLocalizations::forLanguage(c.language);
        ADD_FAILURE() << "accepted " << c.language;
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.language + "\""),
                  std::string::npos)
            << e.what();
      }
    }
  }
  EXPECT_EQ(AppLocalizations::supportedLanguages(), (std::vector<std::string>{"en", "es"}));
  // Comparing addresses shows that a tag with a region maps to the very same catalogue object as
  // the bare language.
  EXPECT_EQ(&AppLocalizations::forLanguage("es-AR"), &es());
}

// The rows pin the edges: numbers print without thousands separators; otpWrongCode of zero or
// below falls back to the generic sentence, 1 takes the singular and 3 the plural; expiresInDays
// of zero or below reads as today; redeemMonthsAdded uses the plural for 0 and -1; unknown
// override codes such as "fr" label as the system default.
TEST(AppLocalizations, ParametersAndPluralForms) {
  struct Case {
    std::function<std::string(const AppLocalizations&)> render;
    const char* en;
    const char* es;
  };
  using L = const AppLocalizations&;
  const Case cases[] = {
      {[](L l) { return l.errorThrottled(30); }, "Wait 30s and try again.",
       "Espera 30 s e inténtalo de nuevo."},
      // Plain decimals: no thousands separators in either language.
      {[](L l) { return l.errorThrottled(12000); }, "Wait 12000s and try again.",
       "Espera 12000 s e inténtalo de nuevo."},
      {[](L l) { return l.errorOtpThrottled(45); }, "Wait 45s before requesting another code.",
       "Espera 45 s antes de pedir otro código."},
      {[](L l) { return l.resendIn(9); }, "Resend in 9s", "Reenviar en 9 s"},
      {[](L l) { return l.recoveryCodeBody("a@b.co"); },
       "If a@b.co is linked to an account, we sent it a 6-digit code.",
       "Si a@b.co está vinculado a una cuenta, le enviamos un código de 6 dígitos."},
      {[](L l) { return l.linkEmailCodeSent("x@y.org"); }, "We sent a 6-digit code to x@y.org.",
       "Enviamos un código de 6 dígitos a x@y.org."},
      {[](L l) { return l.otpWrongCode(0); },
       "Wrong code. Request a new one if the problem persists.",
       "Código incorrecto. Pide uno nuevo si el problema sigue."},
      {[](L l) { return l.otpWrongCode(-2); },
       "Wrong code. Request a new one if the problem persists.",
       "Código incorrecto. Pide uno nuevo si el problema sigue."},
      {[](L l) { return l.otpWrongCode(1); }, "Wrong code. 1 attempt left.",
       "Código incorrecto. Te queda 1 intento."},
      {[](L l) { return l.otpWrongCode(3); }, "Wrong code. 3 attempts left.",
       "Código incorrecto. Te quedan 3 intentos."},
      {[](L l) { return l.expiresInDays(0); }, "Expires today", "Vence hoy"},
      {[](L l) { return l.expiresInDays(-4); }, "Expires today", "Vence hoy"},
      {[](L l) { return l.expiresInDays(1); }, "1 day left", "1 día restante"},
      {[](L l) { return l.expiresInDays(2); }, "2 days left", "2 días restantes"},
      {[](L l) { return l.expiresInDays(1000000); }, "1000000 days left", "1000000 días restantes"},
      {[](L l) { return l.redeemMonthsAdded(1); }, "1 month added to your account",
       "1 mes agregado a tu cuenta"},
      {[](L l) { return l.redeemMonthsAdded(3); }, "3 months added to your account",
       "3 meses agregados a tu cuenta"},
      {[](L l) { return l.redeemMonthsAdded(0); }, "0 months added to your account",
       "0 meses agregados a tu cuenta"},
      {[](L l) { return l.redeemMonthsAdded(-1); }, "-1 months added to your account",
       "-1 meses agregados a tu cuenta"},
      {[](L l) { return l.devicesCount(3, 5); }, "3 of 5 in use", "3 de 5 en uso"},
      {[](L l) { return l.splitTunnelTileOn(2, 3); }, "On · 2 of 3 domains",
       "Activado · 2 de 3 dominios"},
      // A name that looks like a placeholder is inserted literally, not expanded again.
      {[](L l) { return l.devicesRevokeBody("Pixel {name}"); },
       "\"Pixel {name}\" will lose VPN access. You can register it again later.",
       "«Pixel {name}» perderá el acceso a la VPN. Podrás registrarlo de nuevo más tarde."},
      {[](L l) { return l.languageOverrideLabel(std::nullopt); }, "System default", "Sistema"},
      {[](L l) { return l.languageOverrideLabel("es"); }, "Español", "Español"},
      {[](L l) { return l.languageOverrideLabel("en"); }, "English", "English"},
      {[](L l) { return l.languageOverrideLabel("fr"); }, "System default", "Sistema"},
      {[](L l) { return l.updateBody("2.4.0"); }, "Version 2.4.0 is ready to install.",
       "La versión 2.4.0 está lista para instalar."},
      {[](L l) { return l.upperCase(l.stageVerifying()); }, "VERIFYING CONNECTION…",
       "VERIFICANDO CONEXIÓN…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.render(en()), c.en);
    EXPECT_EQ(c.render(es()), c.es);
  }
}

// Each TunnelError has a stable code and a sentence per language; throttled carries its seconds in
// both, and a plain failure passes its message through unchanged as code and as text in both
// languages.
TEST(AppLocalizations, TunnelErrorSentences) {
  struct Case {
    TunnelError error;
    std::string code, en, es;
  };
  const Case cases[] = {
      {TunnelError::noNodesAvailable(), "no_nodes_available",
       "No servers are available right now. Please try again shortly.",
       "No hay servidores disponibles en este momento. Inténtalo de nuevo en un rato."},
      {TunnelError::deviceLimitReached(), "device_limit_reached",
       "Your account reached its device limit. Free up a device to connect from here.",
       "Tu cuenta alcanzó el límite de dispositivos. Libera uno para conectarte desde aquí."},
      {TunnelError::throttled(120), "throttled:120", "Wait 120s and try again.",
       "Espera 120 s e inténtalo de nuevo."},
      {TunnelError::elevationFailed(), "elevation_failed",
       "Couldn't get administrator permission to start the VPN.",
       "No se pudo obtener permiso de administrador para iniciar la VPN."},
      {TunnelError::failure("sing-box exited (1)"), "sing-box exited (1)", "sing-box exited (1)",
       "sing-box exited (1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(en().vpnErrorText(c.error), c.en) << c.code;
    EXPECT_EQ(es().vpnErrorText(c.error), c.es) << c.code;
  }
}

// The card's failure text is fixed whatever the cause; the cause stays in the state only.
TEST(AppLocalizations, UpdateErrorSentences) {
  using Kind = UpdateError::Kind;
  // Eight kinds have fixed codes, while transfer and failure use their own message as the code,
  // yet all ten must map to one fixed sentence per language.
  const std::pair<UpdateError, std::string> cases[] = {
      {UpdateError::of(Kind::checksumMismatch), "checksum_mismatch"},
      {UpdateError::of(Kind::signatureMissing), "signature_missing"},
      {UpdateError::of(Kind::signatureMalformed), "signature_malformed"},
      {UpdateError::of(Kind::signatureUntrusted), "signature_untrusted"},
      {UpdateError::of(Kind::releaseNotOffered), "release_not_offered"},
      {UpdateError::of(Kind::releaseNotNewer), "release_not_newer"},
      {UpdateError::of(Kind::releaseOtherTarget), "release_other_target"},
      {UpdateError::of(Kind::notAnAppImage), "not running as an AppImage"},
      {UpdateError::transfer("HTTP status 503"), "HTTP status 503"},
      {UpdateError::failure("chmod failed: x"), "chmod failed: x"},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(en().updateErrorText(error), "The update failed. Please try again.") << code;
    EXPECT_EQ(es().updateErrorText(error), "No se pudo actualizar. Inténtalo de nuevo.") << code;
  }
}

// Percent rounds half up (0.124 gives 12, 0.125 gives 13) and is held within 0 to 100, with NaN
// giving 0. Sizes divide by 1048576: 13107200 bytes is 12.5 MB and 50331648 is 48.0. Time left
// shows seconds below a minute, minutes below an hour and hours above: 39321600/655360 is 60 s,
// shown as 1 min, 59.5 also gives 1 min, 3599 gives 60 min, 5400 gives 2 h, and negative or
// infinite values give 0 s.
TEST(AppLocalizations, UpdateProgressNumbers) {
  struct Case {
    std::function<std::string(const AppLocalizations&)> render;
    const char* en;
    const char* es;
  };
  using L = const AppLocalizations&;
  const Case cases[] = {
      {[](L l) { return l.updateDownloading(0.124); }, "Downloading… 12%", "Descargando… 12 %"},
      {[](L l) { return l.updateDownloading(0.125); }, "Downloading… 13%", "Descargando… 13 %"},
      {[](L l) { return l.updateDownloading(1.7); }, "Downloading… 100%", "Descargando… 100 %"},
      {[](L l) { return l.updateDownloading(-0.2); }, "Downloading… 0%", "Descargando… 0 %"},
      {[](L l) { return l.updateDownloading(std::nan("")); }, "Downloading… 0%",
       "Descargando… 0 %"},
      {[](L l) { return l.updateMbProgress(13107200, 50331648); }, "12.5 / 48.0 MB",
       "12.5 / 48.0 MB"},
      {[](L l) { return l.updateMbProgress(13107200, 52428800); }, "12.5 / 50.0 MB",
       "12.5 / 50.0 MB"},
      // 0.95 MiB rounds up into the next whole number.
      {[](L l) { return l.updateMbProgress(996148, 1048575); }, "1.0 / 1.0 MB", "1.0 / 1.0 MB"},
      {[](L l) { return l.updateTimeLeft(39321600 / 655360.0); }, "1 min left", "Faltan 1 min"},
      {[](L l) { return l.updateTimeLeft(39321600 / 1000000.0); }, "39 s left", "Faltan 39 s"},
      {[](L l) { return l.updateTimeLeft(59.5); }, "1 min left", "Faltan 1 min"},
      {[](L l) { return l.updateTimeLeft(3599); }, "60 min left", "Faltan 60 min"},
      {[](L l) { return l.updateTimeLeft(3600); }, "1 h left", "Faltan 1 h"},
      {[](L l) { return l.updateTimeLeft(5400); }, "2 h left", "Faltan 2 h"},
      {[](L l) { return l.updateTimeLeft(-3); }, "0 s left", "Faltan 0 s"},
      {[](L l) { return l.updateTimeLeft(INFINITY); }, "0 s left", "Faltan 0 s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.render(en()), c.en);
    EXPECT_EQ(c.render(es()), c.es);
  }
}

// Every test here runs with ICU's default time zone set to America/Havana; the previous default is
// saved first and restored in TearDown so other tests see the zone they started with.
class AppLocalizationsDates : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.reset(icu::TimeZone::createDefault());
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("America/Havana"));
  }
  void TearDown() override { icu::TimeZone::setDefault(*saved_); }
  // 2025-03-06 03:30 UTC is still March 5 in Havana (UTC-5): dates follow local time.
  static AppLocalizations::Time march5() {
    // Time is built from seconds since the epoch.
    return AppLocalizations::Time(std::chrono::seconds(1741231800));
  }
  std::unique_ptr<icu::TimeZone> saved_;
};

// Medium dates abbreviate the month and long dates spell it out, in each language's own order.
// 512LL<<20 bytes shows as 512 MB and 1LL<<30 as 1.0 GB; a device seen 31 days after March 5 shows
// April 5.
TEST_F(AppLocalizationsDates, SkeletonsInEachLanguage) {
  EXPECT_EQ(en().mediumDate(march5()), "Mar 5, 2025");
  EXPECT_EQ(en().longDate(march5()), "March 5, 2025");
  EXPECT_EQ(es().mediumDate(march5()), "5 mar 2025");
  EXPECT_EQ(es().longDate(march5()), "5 de marzo de 2025");

  EXPECT_EQ(en().statusActiveUntil(march5()), "Active until March 5, 2025");
  EXPECT_EQ(es().statusActiveUntil(march5()), "Activa hasta el 5 de marzo de 2025");
  EXPECT_EQ(es().statusExpiredSince(march5()), "Expirada desde el 5 de marzo de 2025");
  EXPECT_EQ(en().expiredFreePlanUsedUp(march5()),
            "Free plan used up — come back on Mar 5, 2025 or add time.");
  EXPECT_EQ(es().freePlanExhaustedDetail(march5()),
            "Datos agotados · podrás renovar el 5 mar 2025");
  EXPECT_EQ(en().freePlanActiveDetail(512LL << 20, 1LL << 30, march5()),
            "512 MB of 1.0 GB · until Mar 5, 2025");
  EXPECT_EQ(es().devicesMeta(march5(), march5() + std::chrono::hours(24 * 31)),
            "Añadido 5 mar 2025 · visto 5 abr 2025");
}
