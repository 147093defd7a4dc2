/*
 * Tests system language detection from environment variables and the LocaleController that layers
 * a choice stored in a keyring under "locale_override" over it. envOf turns a map into an
 * Environment lookup, and GatedKeyring wraps FakeKeyringStore, holding reads, writes or removes at
 * a Latch until the test opens it, so the controller can be observed mid-operation. Tests check
 * that the system language applies until a stored choice is read, that unusable stored values
 * count as none, that set switches at once and stores afterwards, and that neither a pending read
 * nor a reordered keyring reply overwrites a newer choice.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core/async/latch.h"
#include "core/async/run_loop.h"
#include "core/async/spawn.h"
#include "state/locale.h"
#include "support/fake_keyring_store.h"

using namespace kivaro;
using kivaro::test::FakeKeyringStore;

namespace {

// The map is moved into the lambda, so the returned Environment owns its variables. A missing name
// gives nullopt, while a name set to "" gives an empty string.
Environment envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Desktops that set only LANG, one Spanish and one English.
const Environment kSpanishDesktop = envOf({{"LANG", "es_ES.UTF-8"}});
const Environment kEnglishDesktop = envOf({{"LANG", "en_US.UTF-8"}});

// A keyring whose operations of one kind wait until the test opens their gate.
class GatedKeyring : public KeyringStore {
 public:
  // The inner store is read before the gate, so a value changed while the gate is closed does not
  // reach this reply.
  Task<std::optional<std::string>> read(std::string key) override {
    // The answer is taken now and delivered when the gate opens, like a reply in flight.
    auto value = co_await inner.read(std::move(key));
    co_await gate("read");
    co_return value;
  }
  // The gate comes before the inner write, so the stored value changes only once the test opens
  // "write".
  Task<void> write(std::string key, std::string value) override {
    co_await gate("write");
    co_await inner.write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override {
    co_await gate("remove");
    co_await inner.remove(std::move(key));
  }
  // Closing replaces any earlier latch for the kind; open must follow a close of the same kind.
  void close(const std::string& kind) { gates[kind] = std::make_shared<Latch>(); }
  void open(const std::string& kind) { gates[kind]->set(); }

  FakeKeyringStore inner;

 private:
  // Kinds never closed pass straight through.
  Task<void> gate(const std::string& kind) {
    auto it = gates.find(kind);
    if (it == gates.end()) co_return;
    auto latch = it->second;  // kept alive across the wait
    co_await latch->wait();
  }
  std::map<std::string, std::shared_ptr<Latch>> gates;
};

}  // namespace

// The rows pin the lookup order: a non-empty LC_ALL, then LC_MESSAGES, then LANG; LANGUAGE's first
// non-empty entry wins unless the locale in effect is C or POSIX; anything other than Spanish,
// including French, Portuguese and C, ends as "en".
TEST(DetectSystemLanguage, Cases) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "en"},
      {{{"LANG", "fr_FR.UTF-8"}}, "en"},
      {{{"LANG", "es_AR.UTF-8"}}, "es"},
      {{{"LANG", "es_ES@euro"}}, "es"},
      {{{"LANG", "es"}}, "es"},
      {{{"LANG", "en_GB.UTF-8"}}, "en"},
      {{{"LANG", "pt_BR.UTF-8"}}, "en"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      // LC_ALL, then LC_MESSAGES, then LANG.
      {{{"LC_ALL", "es_MX.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "es"},
      {{{"LC_MESSAGES", "es_CL.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "es"},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "es_CL.UTF-8"}}, "en"},
      {{{"LC_ALL", ""}, {"LANG", "es_CO.UTF-8"}}, "es"},
      // LANGUAGE's first entry is the preferred language...
      {{{"LANGUAGE", "es_MX:en"}, {"LANG", "en_US.UTF-8"}}, "es"},
      {{{"LANGUAGE", "fr:es"}, {"LANG", "es_ES.UTF-8"}}, "en"},
      {{{"LANGUAGE", ":es"}, {"LANG", "fr_FR.UTF-8"}}, "es"},
      {{{"LANGUAGE", ""}, {"LANG", "es_ES.UTF-8"}}, "es"},
      // ...except under the C locale, where the desktop is untranslated.
      {{{"LANGUAGE", "es"}, {"LC_ALL", "C"}}, "en"},
      {{{"LANGUAGE", "es"}, {"LANG", "POSIX"}}, "en"},
  };
  for (const auto& c : cases) {
    std::string described;
    for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
    EXPECT_EQ(detectSystemLanguage(envOf(c.env)), c.expected) << described;
  }
}

// With no stored value, the read is the only keyring call, and the language comes from LANG.
TEST(LocaleController, FollowsTheSystemWithoutAStoredChoice) {
  for (auto [env, language] : {std::pair{kSpanishDesktop, "es"}, std::pair{kEnglishDesktop, "en"},
                               std::pair{envOf({{"LANG", "fr_FR.UTF-8"}}), "en"}}) {
    auto keyring = std::make_shared<FakeKeyringStore>();
    LocaleController controller(keyring, env);
    ASSERT_TRUE(runUntil([&] { return controller.loaded(); }));
    EXPECT_EQ(controller.state().override, std::nullopt);
    EXPECT_EQ(controller.state().language(), language);
    EXPECT_EQ(controller.localizations().localeName(), language);
    EXPECT_EQ(keyring->log, std::vector<std::string>{"read locale_override"});
  }
}

// The read is held so the state before loading can be seen; once opened, loading completes by the
// next line and the listener is told once, with "en".
TEST(LocaleController, StoredChoiceReplacesTheSystemLanguageOnceRead) {
  auto keyring = std::make_shared<GatedKeyring>();
  keyring->inner.values["locale_override"] = "en";
  keyring->close("read");
  LocaleController controller(keyring, kSpanishDesktop);
  std::vector<std::string> seen;
  auto sub = controller.listen([&](const LocaleState& s) { seen.push_back(s.language()); });

  // The first frames are drawn in the system's language.
  EXPECT_FALSE(controller.loaded());
  EXPECT_EQ(controller.localizations().localeName(), "es");
  keyring->open("read");
  EXPECT_TRUE(controller.loaded());
  EXPECT_EQ(controller.state().override, "en");
  EXPECT_EQ(controller.localizations().welcomeCreateAccount(), "Create new account");
  EXPECT_EQ(seen, std::vector<std::string>{"en"});
}

// A region suffix on the stored code still counts as Spanish. Unsupported, empty or garbled values
// and a failing keyring all leave override empty without throwing.
TEST(LocaleController, UnusableStoredValuesCountAsNoChoice) {
  struct Case {
    std::optional<std::string> stored;
    bool failRead;
    std::optional<std::string> override;
  };
  const Case cases[] = {
      {"es", false, "es"},
      {"es-AR", false, "es"},  // stored with a region by hand: still Spanish
      {"fr", false, std::nullopt},
      {"", false, std::nullopt},
      {"{\"garbage\":1}", false, std::nullopt},
      {"es", true, std::nullopt},  // unreadable keyring: system language, nothing reported
  };
  for (const auto& c : cases) {
    auto keyring = std::make_shared<FakeKeyringStore>();
    if (c.stored) keyring->values["locale_override"] = *c.stored;
    if (c.failRead) keyring->failAll = "secret-error 2";
    LocaleController controller(keyring, kEnglishDesktop);
    ASSERT_TRUE(runUntil([&] { return controller.loaded(); }));
    EXPECT_EQ(controller.state().override, c.override) << c.stored.value_or("(none)");
    // Whatever was stored, the active catalogue can be loaded.
    EXPECT_NO_THROW(controller.localizations());
  }
}

// Both gates close after loading so that set can be caught between switching the interface and
// storing the choice. Choosing nullopt removes the key instead of writing it, which the keyring
// log confirms.
TEST(LocaleController, SetSwitchesAtOnceAndStoresTheCode) {
  auto keyring = std::make_shared<GatedKeyring>();
  LocaleController controller(keyring, kEnglishDesktop);
  ASSERT_TRUE(runUntil([&] { return controller.loaded(); }));
  keyring->close("write");
  keyring->close("remove");

  bool done = false;
  auto choose = [&](std::optional<std::string> language) -> Task<void> {
    co_await controller.set(std::move(language));
    done = true;
  };
  spawn(choose("es-MX"), "choosing");
  // The interface has switched before the keyring has answered.
  EXPECT_FALSE(done);
  EXPECT_EQ(controller.state().override, "es");
  EXPECT_EQ(controller.localizations().localeName(), "es");
  keyring->open("write");
  EXPECT_TRUE(done);
  EXPECT_EQ(keyring->inner.values.at("locale_override"), "es");

  // System default removes the key; the next start follows the desktop again.
  done = false;
  spawn(choose(std::nullopt), "choosing");
  EXPECT_EQ(controller.state().override, std::nullopt);
  EXPECT_EQ(controller.localizations().localeName(), "en");
  keyring->open("remove");
  EXPECT_TRUE(done);
  EXPECT_FALSE(keyring->inner.values.count("locale_override"));
  EXPECT_EQ(keyring->inner.log,
            (std::vector<std::string>{"read locale_override", "write locale_override",
                                      "remove locale_override"}));

  // A new controller over a copy of the stored values finds no key and so follows its Spanish
  // desktop.
  auto fresh = std::make_shared<FakeKeyringStore>();
  fresh->values = keyring->inner.values;
  LocaleController next(fresh, kSpanishDesktop);
  ASSERT_TRUE(runUntil([&] { return next.loaded(); }));
  EXPECT_EQ(next.state().language(), "es");
}

// The refusal comes before any keyring call, so the log still holds only the initial read.
TEST(LocaleController, UnsupportedChoiceIsRefusedAndChangesNothing) {
  auto keyring = std::make_shared<FakeKeyringStore>();
  LocaleController controller(keyring, kSpanishDesktop);
  ASSERT_TRUE(runUntil([&] { return controller.loaded(); }));
  EXPECT_THROW(runUntilDone(controller.set("fr")), std::invalid_argument);
  EXPECT_EQ(controller.state().override, std::nullopt);
  EXPECT_EQ(keyring->log, std::vector<std::string>{"read locale_override"});
}

// The KeyringError reaches the caller of set, yet the new language stays active, and a later write
// succeeds once the failure is cleared.
TEST(LocaleController, KeyringFailureOnSetReachesTheCallerButTheChoiceHolds) {
  auto keyring = std::make_shared<FakeKeyringStore>();
  LocaleController controller(keyring, kSpanishDesktop);
  ASSERT_TRUE(runUntil([&] { return controller.loaded(); }));
  keyring->failAll = "secret-error 2";
  try {
    runUntilDone(controller.set("en"));
    ADD_FAILURE() << "no failure reported";
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.code(), "secret-error 2");
  }
  EXPECT_EQ(controller.state().override, "en");
  EXPECT_EQ(controller.localizations().localeName(), "en");
  // The failed write does not block later ones.
  keyring->failAll.reset();
  runUntilDone(controller.set("es"));
  EXPECT_EQ(keyring->values.at("locale_override"), "es");
}

// set completes while the initial read is held, so the read's older answer must not replace the
// choice. The second controller shows the same for choosing the system default over a stored "en".
TEST(LocaleController, ChoiceMadeWhileLoadingIsNotUndoneByTheStoredValue) {
  auto keyring = std::make_shared<GatedKeyring>();
  keyring->inner.values["locale_override"] = "es";
  keyring->close("read");
  LocaleController controller(keyring, kSpanishDesktop);
  runUntilDone(controller.set("en"));
  keyring->open("read");  // answers with the "es" it found before the choice
  EXPECT_TRUE(controller.loaded());
  EXPECT_EQ(controller.state().override, "en");

  auto slow = std::make_shared<GatedKeyring>();
  slow->inner.values["locale_override"] = "en";
  slow->close("read");
  LocaleController other(slow, kEnglishDesktop);
  runUntilDone(other.set(std::nullopt));
  slow->open("read");
  EXPECT_EQ(other.state().override, std::nullopt);
}

// Two choices are pending at once, and the remove is released before the write; afterwards both
// sets must have finished and the key must be absent, matching the last choice.
TEST(LocaleController, WritesAreStoredInTheOrderOfTheChoices) {
  auto keyring = std::make_shared<GatedKeyring>();
  LocaleController controller(keyring, kEnglishDesktop);
  ASSERT_TRUE(runUntil([&] { return controller.loaded(); }));
  keyring->close("write");
  keyring->close("remove");
  int finished = 0;
  auto choose = [&](std::optional<std::string> language) -> Task<void> {
    co_await controller.set(std::move(language));
    ++finished;
  };
  spawn(choose("es"), "choosing");
  spawn(choose(std::nullopt), "choosing");
  // The keyring answers the later request first; the stored value must still be the last choice.
  keyring->open("remove");
  keyring->open("write");
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(controller.state().override, std::nullopt);
  EXPECT_FALSE(keyring->inner.values.count("locale_override"));
}
