// The updater installs only releases signed by a key the build pins, whatever digest the backend
// serves: the backend (or its storage) taken over must not be able to ship a program. Real
// releases (the build's AppImage runtime with a payload, signed by tools/release-sign) served by
// the local backend, fetched in full or by delta with the build's zsync2.
#include <gtest/gtest.h>

#include <filesystem>

#include "state/update.h"
#include "support/child_process.h"
#include "support/devbackend_process.h"
#include "support/fake_keyring_store.h"
#include "support/release_signing.h"
#include "support/run_loop.h"
#include "support/standin_runner.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {

const std::string kFile = "Kivaro-2.4.0.AppImage";

// The app's log lines, for as long as the program runs.
std::vector<std::string>& kivaroLog() {
  static std::vector<std::string> lines;
  static const bool installed = [] {
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
          std::string domain, message;
          for (gsize i = 0; i < count; ++i) {
            const auto* text = static_cast<const char*>(fields[i].value);
            std::string value =
                fields[i].length < 0 ? std::string(text) : std::string(text, fields[i].length);
            if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = value;
            if (std::string_view(fields[i].key) == "MESSAGE") message = value;
          }
          if (domain == "kivaro") kivaroLog().push_back(message);
          return g_log_writer_default(level, fields, count, nullptr);
        },
        nullptr, nullptr);
    return true;
  }();
  (void)installed;
  return lines;
}

[[maybe_unused]] const bool kLogCaptured = (kivaroLog(), true);

bool logged(const std::string& needle) {
  for (const auto& line : kivaroLog())
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

// The restart is only recorded: the new file is a runtime with a payload, not a whole client.
struct RecordingRunner : ProcessRunner {
  void startDetached(const ProcessOptions& options) override { detached.push_back(options.argv); }
  std::vector<std::vector<std::string>> detached;
};

struct Keys {
  TempDir dir;
  SigningKey ours = makeSigningKey(dir.path(), "ours");
  SigningKey next = makeSigningKey(dir.path(), "next");
  SigningKey other = makeSigningKey(dir.path(), "other");
  // The running release: what a delta starts from.
  std::string running = signRelease(unsignedRelease(300'000, 7), ours, dir.path());
};

Keys& keys() {
  static Keys k;
  return k;
}

// The update controller of a client running as apps/Kivaro.AppImage (build 41) that pins
// `pinned`, against the local backend offering build 42.
struct Rig {
  explicit Rig(std::vector<release::PublicKey> pinned, bool labBuild = false) {
    writeFile(appImage(), keys().running);
    fs::create_directories(apps.path() / "bin");
    fs::create_symlink(fs::path(KIVARO_BINARY_DIR) / "tools/zsync2/zsync2",
                       apps.path() / "bin/zsync2");
    client =
        std::make_shared<BffClient>(*clock, std::make_shared<FakeKeyringStore>(), backend.url());
    auto updater = std::make_shared<AppImageUpdater>(
        AppImageUpdater::Options{runner,
                                 [this](std::string_view name) -> std::optional<std::string> {
                                   if (name == "APPIMAGE") return appImage().string();
                                   return std::nullopt;
                                 },
                                 (apps.path() / "bin").string(), [this] { ++exits; }});
    updates = std::make_unique<UpdateNotifier>(
        UpdateNotifier::Services{client, updater, runner, *clock, "41",
                                 [this]() -> Task<void> {
                                   ++disconnects;
                                   co_return;
                                 },
                                 release::kMaxReleaseBytes, std::move(pinned), labBuild});
    clock->setHoldLimit(std::chrono::hours(1));
  }

  fs::path appImage() const { return apps.path() / "Kivaro.AppImage"; }
  std::vector<std::string> updateFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps.path()))
      if (e.path().filename().string().find("kivaro-update-") != std::string::npos)
        names.push_back(e.path().filename().string());
    return names;
  }

  // Offers `bytes` as build 42; the backend's digest is that of these very bytes. With `delta`
  // a zsync control file describes it.
  void publish(const std::string& bytes, bool delta = false) {
    Json extra = Json::object();
    if (delta) extra["zsyncFile"] = kFile + ".zsync";
    releases.publish(kFile, bytes, 42, extra);
    if (delta)
      runCommand("cd '" + releases.path() + "' && zsyncmake -u " + kFile + " -o " + kFile +
                 ".zsync " + kFile + " >/dev/null 2>&1");
  }
  void update() {
    runUntilDone(updates->check());
    ASSERT_EQ(updates->state().phase, UpdatePhase::available);
    runUntilDone(updates->downloadAndInstall());
  }
  // Requests for the release file itself (not its control file).
  Json fileRequests() {
    Json out = Json::array();
    for (const auto& r : backend.requests("/releases/" + kFile))
      if (r["path"] == "/releases/" + kFile) out.push_back(r);
    return out;
  }

  TempDir apps;
  ReleaseFolder releases;
  DevBackendProcess backend{{"--releases", releases.path()}};
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<BffClient> client;
  std::unique_ptr<UpdateNotifier> updates;
  int exits = 0, disconnects = 0;
};

// Refused like a digest mismatch: failed, the file gone, the running AppImage as it was, the
// tunnel left alone.
void expectRefused(Rig& rig, UpdateError::Kind why) {
  EXPECT_EQ(rig.updates->state().phase, UpdatePhase::failed);
  EXPECT_EQ(rig.updates->state().error, UpdateError::of(why));
  // Whatever was written beside the AppImage (the download under its temporary name) is gone.
  EXPECT_TRUE(runUntil([&] { return rig.updateFiles().empty(); }));
  EXPECT_EQ(readFile(rig.appImage()), keys().running);
  EXPECT_FALSE(rig.updates->downloadedPath());
  EXPECT_EQ(rig.exits, 0);
  EXPECT_EQ(rig.disconnects, 0);
  EXPECT_TRUE(rig.runner->detached.empty());
}

}  // namespace

TEST(SignedUpdate, AReleaseSignedByEitherPinnedKeyIsInstalled) {
  const std::string release = unsignedRelease(250'000, 2);
  for (const SigningKey* signer : {&keys().ours, &keys().next}) {
    SCOPED_TRACE(signer->publicHex);
    Rig rig({keys().ours.publicKey, keys().next.publicKey});
    const std::string signedRelease = signRelease(release, *signer, rig.apps.path());
    rig.publish(signedRelease);
    kivaroLog().clear();
    rig.update();
    EXPECT_EQ(rig.exits, 1);
    EXPECT_EQ(readFile(rig.appImage()), signedRelease);
    EXPECT_EQ(rig.runner->detached.size(), 1u);
    EXPECT_TRUE(logged("update signature verified"));
  }
}

// The compromised backend: it serves a changed release and that file's own digest.
TEST(SignedUpdate, ATamperedReleaseWhoseDigestTheBackendServesIsRefusedInFullAndByDelta) {
  std::string tampered = keys().running;
  for (std::size_t i = tampered.size() - 150'000; i < tampered.size() - 149'000; ++i)
    tampered[i] = 'x';
  for (bool delta : {false, true}) {
    SCOPED_TRACE(delta ? "delta" : "full download");
    Rig rig({keys().ours.publicKey});
    rig.publish(tampered, delta);
    kivaroLog().clear();
    rig.update();
    expectRefused(rig, UpdateError::Kind::signatureUntrusted);
    EXPECT_TRUE(
        logged("update refused: the downloaded release is not signed by a key this build "
               "trusts"));
    Json requests = rig.fileRequests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
      // By delta only the changed blocks were asked for; in full, the whole file.
      EXPECT_EQ(r["headers"].contains("range"), delta);
    }
    // Retry fetches it again, and refuses it again.
    const std::size_t before = requests.size();
    runUntilDone(rig.updates->downloadAndInstall());
    expectRefused(rig, UpdateError::Kind::signatureUntrusted);
    EXPECT_GT(rig.fileRequests().size(), before);
  }
}

TEST(SignedUpdate, AReleaseSignedByAnotherKeyUnsignedOrMalformedIsRefusedWithItsOwnLogLine) {
  const std::string plain = unsignedRelease(250'000, 3);
  const std::string theirs = signRelease(plain, keys().other, keys().dir.path());
  const release::ByteRange section = signatureSection(theirs);
  std::string malformed = signRelease(plain, keys().ours, keys().dir.path());
  malformed[section.offset + section.size - 1] = 1;
  struct Case {
    const char* what;
    std::string bytes;
    UpdateError::Kind error;
    std::string line;
  };
  const Case cases[] = {
      {"another key", theirs, UpdateError::Kind::signatureUntrusted,
       "not signed by a key this build trusts"},
      {"no signature", plain, UpdateError::Kind::signatureMissing, "carries no signature"},
      {"not an AppImage", fakeAppImage("echo new", 10'000), UpdateError::Kind::signatureMissing,
       "carries no signature"},
      {"malformed", malformed, UpdateError::Kind::signatureMalformed, "signature is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({keys().ours.publicKey});
    rig.publish(c.bytes);
    kivaroLog().clear();
    rig.update();
    expectRefused(rig, c.error);
    EXPECT_TRUE(logged("update refused: "));
    EXPECT_TRUE(logged(c.line));
  }
}

// A backend that is no longer ours offers the validly signed build 41 (the running one's
// predecessor or the running one itself) as build 42: the bytes are signed, the release is not
// the one offered. Likewise a release signed for another kind of build.
TEST(SignedUpdate, AnOlderSignedReleaseOfferedAsANewerBuildIsRefusedInFullAndByDelta) {
  const std::string plain = unsignedRelease(250'000, 5);
  release::ReleaseIdentity otherKind = thisBuildsRelease(42);
  otherKind.kind = otherKind.kind == "local" ? "release" : "local";
  struct Case {
    const char* what;
    release::ReleaseIdentity signedAs;
    UpdateError::Kind error;
    std::string line;
  };
  const Case cases[] = {
      {"build 41 offered as 42", thisBuildsRelease(41), UpdateError::Kind::releaseNotOffered,
       "signed as build 41, not the offered build 42"},
      {"another kind of build", otherKind, UpdateError::Kind::releaseOtherTarget, "signed for"},
  };
  for (const Case& c : cases) {
    for (bool delta : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (delta ? ", delta" : ", full download"));
      Rig rig({keys().ours.publicKey});
      rig.publish(signRelease(plain, keys().ours, rig.apps.path(), c.signedAs), delta);
      kivaroLog().clear();
      rig.update();
      expectRefused(rig, c.error);
      EXPECT_TRUE(logged("update refused: "));
      EXPECT_TRUE(logged(c.line));
      for (const auto& r : rig.fileRequests()) EXPECT_EQ(r["headers"].contains("range"), delta);
    }
  }
}

// Without a pinned key only a lab build (loopback origin) installs what it is given.
TEST(SignedUpdate, OnlyALabBuildThatPinsNoKeyInstallsAnUnsignedRelease) {
  const std::string plain = unsignedRelease(250'000, 4);
  {
    Rig rig({}, false);
    rig.publish(plain);
    kivaroLog().clear();
    rig.update();
    expectRefused(rig, UpdateError::Kind::signatureMissing);
    EXPECT_TRUE(logged("update refused: this build pins no release key"));
  }
  Rig rig({}, true);
  rig.publish(plain);
  kivaroLog().clear();
  rig.update();
  EXPECT_EQ(rig.exits, 1);
  EXPECT_EQ(readFile(rig.appImage()), plain);
  EXPECT_TRUE(logged("no release key is pinned in this lab build"));
}
