#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "state/update.h"
#include "support/devbackend_process.h"
#include "support/fake_keyring_store.h"
#include "support/run_loop.h"
#include "support/standin_runner.h"
#include "support/temp_dir.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {

const std::string kRelease = fakeAppImage("echo new", 200'000);

// The update controller on test time against the local backend, for a client "running" as the
// AppImage apps/Kivaro.AppImage with build `running`. Outside programs are real or stand-ins;
// ending the process is only counted.
struct UpdateRig {
  explicit UpdateRig(std::string running = "41", bool asAppImage = true) {
    writeFile(appImagePath(), fakeAppImage("echo old"));
    ::chmod(appImagePath().c_str(), 0755);
    fs::create_directories(binDir());
    if (asAppImage) env["APPIMAGE"] = appImagePath().string();
    setUname("x86_64");
    client =
        std::make_shared<BffClient>(*clock, std::make_shared<FakeKeyringStore>(), backend.url());
    appImage = std::make_shared<AppImageUpdater>(
        AppImageUpdater::Options{runner,
                                 [this](std::string_view name) -> std::optional<std::string> {
                                   auto it = env.find(std::string(name));
                                   if (it == env.end()) return std::nullopt;
                                   return it->second;
                                 },
                                 binDir().string(), [this] { ++exits; }});
    updates = std::make_unique<UpdateNotifier>(UpdateNotifier::Services{
        client, appImage, runner, clock.get(), std::move(running), [this]() -> Task<void> {
          ++disconnects;
          co_return;
        }});
    sub = updates->listen([this](const UpdateUiState& s) { published.push_back(s); });
    // Nothing here waits on time; a transfer held by the backend must not run into the
    // client's receive time-out while virtual time jumps.
    clock->setHoldLimit(std::chrono::hours(1));
  }

  fs::path appImagePath() const { return apps.path() / "Kivaro.AppImage"; }
  fs::path binDir() const { return apps.path() / "bin"; }
  fs::path target(int build = 42) const {
    return apps.path() / (".kivaro-update-" + std::to_string(build) + ".AppImage");
  }
  void setUname(const std::string& printed) {
    writeScript(apps.path() / "uname", printed.empty() ? "true" : "echo '" + printed + "'");
    runner->programs["uname"] = apps.path() / "uname";
  }
  // zsync2 beside the executable; `body` sees its arguments as $1..$5 (-i seed -o out url).
  void setZsync2(const std::string& body) {
    writeScript(binDir() / "zsync2", "printf '%s\\n' \"$@\" \"LD=$LD_LIBRARY_PATH\" > \"" +
                                         (apps.path() / "zsync2.args").string() + "\"\n" + body);
  }
  const UpdateUiState& state() const { return updates->state(); }
  void check() { runUntilDone(updates->check()); }
  void download() { runUntilDone(updates->downloadAndInstall()); }
  size_t fileRequests(const std::string& file = "Kivaro-2.4.0.AppImage") {
    return backend.requests("/releases/" + file).size();
  }
  void publish(const Json& extra = Json::object(), int build = 42) {
    releases.publish("Kivaro-2.4.0.AppImage", kRelease, build, extra);
  }

  TempDir apps;
  ReleaseFolder releases;
  DevBackendProcess backend{{"--releases", releases.path()}};
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<StandinRunner> runner = std::make_shared<StandinRunner>();
  std::map<std::string, std::string> env;
  int exits = 0, disconnects = 0;
  std::shared_ptr<BffClient> client;
  std::shared_ptr<AppImageUpdater> appImage;
  std::unique_ptr<UpdateNotifier> updates;
  std::vector<UpdateUiState> published;
  Subscription sub;
};

bool executable(const fs::path& p) {
  return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

TEST(UpdateCheck, OffersOnlyANewerBuildAndMarksBuildsBelowTheMinimum) {
  struct Case {
    const char* running;
    int64_t release, minimum;
    UpdatePhase phase;
    bool unsupported;
  };
  const Case cases[] = {
      {"41", 41, 1, UpdatePhase::none, false},
      {"41", 42, 40, UpdatePhase::available, false},
      {"41", 42, 42, UpdatePhase::available, true},
      {"not a number", 42, 1, UpdatePhase::available, true},
      {"not a number", 42, 0, UpdatePhase::available, false},
  };
  for (const Case& c : cases) {
    UpdateRig rig(c.running);
    rig.publish({{"minSupportedBuild", c.minimum}}, c.release);
    rig.check();
    SCOPED_TRACE(std::string(c.running) + " vs " + std::to_string(c.release));
    EXPECT_EQ(rig.state().phase, c.phase);
    EXPECT_EQ(rig.state().unsupportedBuild, c.unsupported);
    if (c.phase == UpdatePhase::available) {
      EXPECT_EQ(rig.state().info->version, "2.4.0");
      EXPECT_EQ(rig.state().info->buildNumber, c.release);
      EXPECT_FALSE(rig.state().error);
      // An offer for a build that is no longer supported cannot be dismissed.
      rig.updates->dismiss();
      EXPECT_EQ(rig.state().phase, c.unsupported ? UpdatePhase::available : UpdatePhase::none);
    }
  }
}

TEST(UpdateCheck, SendsTheMachineArchitectureFromUnameOrX86_64WhenItPrintsNothing) {
  for (const std::string& printed : {std::string("aarch64"), std::string()}) {
    UpdateRig rig;
    rig.publish();
    rig.setUname(printed);
    rig.check();
    auto sent = rig.backend.requests("/api/app/latest");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["query"], "platform=linux&arch=" + (printed.empty() ? "x86_64" : printed));
    EXPECT_EQ(rig.runner->started.at(0), (std::vector<std::string>{"uname", "-m"}));
  }
}

TEST(UpdateCheck, DoesNothingOutsideAnAppImageAndSwallowsEveryFailure) {
  {
    UpdateRig rig("41", /*asAppImage=*/false);
    rig.publish();
    rig.check();
    EXPECT_TRUE(rig.backend.requests("/api/app/latest").empty());
    EXPECT_TRUE(rig.runner->started.empty());
  }
  UpdateRig rig;
  rig.publish();
  rig.backend.force("/api/app/latest", {{"status", 500}, {"body", {{"error", "boom"}}}});
  rig.check();
  rig.backend.force("/api/app/latest", {{"malformed", true}});
  rig.check();
  rig.runner->programs["uname"] = rig.apps.path() / "missing-uname";
  rig.check();
  EXPECT_EQ(rig.state().phase, UpdatePhase::none);
  EXPECT_TRUE(rig.published.empty());
  // No release at all (404) is no offer either.
  fs::remove(rig.releases.file("releases.json"));
  rig.setUname("x86_64");
  rig.check();
  EXPECT_EQ(rig.state().phase, UpdatePhase::none);
}

TEST(UpdateCheck, TwoChecksAtOnceAskTheBackendOnce) {
  UpdateRig rig;
  rig.publish();
  rig.updates->startCheck();
  rig.updates->startCheck();
  ASSERT_TRUE(runUntil([&] { return rig.state().phase == UpdatePhase::available; }));
  EXPECT_EQ(rig.backend.requests("/api/app/latest").size(), 1u);
  // Once something is on show a check does nothing.
  rig.check();
  EXPECT_EQ(rig.backend.requests("/api/app/latest").size(), 1u);
}

TEST(UpdateDownload, FullDownloadVerifiesReplacesTheAppImageAndRestarts) {
  UpdateRig rig;
  rig.publish();  // no zsync file: no delta attempt
  rig.setZsync2("exit 0");
  rig.check();
  rig.download();
  EXPECT_EQ(rig.runner->count(rig.binDir() / "zsync2"), 0u);
  EXPECT_EQ(rig.fileRequests(), 1u);
  EXPECT_EQ(rig.disconnects, 1);
  EXPECT_EQ(rig.exits, 1);
  EXPECT_EQ(rig.state().phase, UpdatePhase::installing);
  EXPECT_EQ(readFile(rig.appImagePath()), kRelease);
  EXPECT_TRUE(executable(rig.appImagePath()));
  EXPECT_FALSE(fs::exists(rig.target()));
  EXPECT_EQ(rig.updates->downloadedPath(), rig.target().string());
  ASSERT_EQ(rig.runner->detached.size(), 1u);
  EXPECT_EQ(rig.runner->detached[0], (std::vector<std::string>{rig.appImagePath().string()}));
  std::vector<UpdatePhase> phases;
  for (const auto& s : rig.published)
    if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
  EXPECT_EQ(phases, (std::vector<UpdatePhase>{UpdatePhase::available, UpdatePhase::downloading,
                                              UpdatePhase::installing}));
  // The size was announced: the last report covers the whole file.
  EXPECT_EQ(rig.published.back().receivedBytes, int64_t(kRelease.size()));
  EXPECT_DOUBLE_EQ(rig.published.back().progress, 1.0);
}

TEST(UpdateDownload, DeltaDownloadDeliversWithoutTheFullFile) {
  UpdateRig rig;
  rig.publish({{"zsyncFile", "Kivaro-2.4.0.AppImage.zsync"}});
  writeFile(rig.releases.file("Kivaro-2.4.0.AppImage.zsync"), "zsync control");
  rig.setZsync2("cp '" + rig.releases.file("Kivaro-2.4.0.AppImage").string() + "' \"$4\"");
  rig.check();
  rig.download();
  EXPECT_EQ(rig.fileRequests(), 0u);
  EXPECT_EQ(readFile(rig.appImagePath()), kRelease);
  EXPECT_EQ(rig.exits, 1);
  auto args = readFile(rig.apps.path() / "zsync2.args");
  EXPECT_EQ(args, "-i\n" + rig.appImagePath().string() + "\n-o\n" + rig.target().string() + "\n" +
                      rig.backend.url() + "/releases/Kivaro-2.4.0.AppImage.zsync\nLD=" +
                      (rig.binDir() / "zsync2.libs").string() + "\n");
  // No progress while zsync2 runs: the card shows an indeterminate bar.
  for (const auto& s : rig.published) EXPECT_EQ(s.totalBytes, 0);
}

TEST(UpdateDownload, AFailedDeltaFallsBackToTheFullDownloadIntoTheSameTarget) {
  UpdateRig rig;
  rig.publish({{"zsyncFile", "Kivaro-2.4.0.AppImage.zsync"}});
  rig.setZsync2("echo partial > \"$4\"; exit 1");
  rig.check();
  rig.download();
  EXPECT_EQ(rig.runner->count((rig.binDir() / "zsync2").string()), 1u);
  EXPECT_EQ(rig.fileRequests(), 1u);
  EXPECT_EQ(readFile(rig.appImagePath()), kRelease);
  EXPECT_EQ(rig.exits, 1);
}

TEST(UpdateDownload, AZsync2ThatCannotStartFailsWithoutAFullDownload) {
  UpdateRig rig;
  rig.publish({{"zsyncFile", "Kivaro-2.4.0.AppImage.zsync"}});
  writeFile(rig.binDir() / "zsync2", "not a program");  // present but not executable
  rig.check();
  rig.download();
  EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
  EXPECT_TRUE(rig.state().error && !rig.state().error->empty());
  EXPECT_EQ(rig.fileRequests(), 0u);
  EXPECT_EQ(readFile(rig.appImagePath()), fakeAppImage("echo old"));
  EXPECT_EQ(rig.exits, 0);
}

TEST(UpdateDownload, AnUpperCaseDigestFromTheBackendStillMatches) {
  UpdateRig rig;
  std::string upper = sha256Hex(kRelease);
  for (char& c : upper) c = char(g_ascii_toupper(c));
  rig.publish({{"sha256", upper}});
  rig.check();
  rig.download();
  EXPECT_EQ(rig.exits, 1);
  EXPECT_EQ(readFile(rig.appImagePath()), kRelease);
}

TEST(UpdateDownload, AMismatchDeletesTheFileAndRetryDownloadsAfresh) {
  UpdateRig rig;
  rig.publish({{"sha256", std::string(64, '0')}});
  rig.check();
  rig.download();
  EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
  EXPECT_EQ(rig.state().error, "checksum_mismatch");
  EXPECT_TRUE(runUntil([&] { return !fs::exists(rig.target()); }));
  EXPECT_EQ(readFile(rig.appImagePath()), fakeAppImage("echo old"));
  EXPECT_FALSE(rig.updates->downloadedPath());
  // Retry: no verified file was kept, so the release is fetched again.
  rig.download();
  EXPECT_EQ(rig.fileRequests(), 2u);
  EXPECT_EQ(rig.state().error, "checksum_mismatch");
  EXPECT_EQ(rig.exits, 0);
  EXPECT_EQ(rig.disconnects, 0);
}

TEST(UpdateDownload, AnInstallFailureKeepsTheVerifiedFileAndRetryInstallsWithoutADownload) {
  UpdateRig rig;
  rig.publish();
  writeScript(rig.apps.path() / "chmod", "echo 'chmod: changing permissions: denied' >&2; exit 1");
  rig.runner->programs["chmod"] = rig.apps.path() / "chmod";
  rig.check();
  rig.download();
  EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
  EXPECT_EQ(rig.state().error, "chmod failed: chmod: changing permissions: denied");
  EXPECT_EQ(readFile(rig.appImagePath()), fakeAppImage("echo old"));
  EXPECT_EQ(readFile(rig.target()), kRelease);
  EXPECT_EQ(rig.exits, 0);

  rig.runner->programs.erase("chmod");  // the real one from now on
  rig.published.clear();
  rig.download();
  EXPECT_EQ(rig.fileRequests(), 1u);
  EXPECT_EQ(rig.exits, 1);
  EXPECT_EQ(readFile(rig.appImagePath()), kRelease);
  ASSERT_FALSE(rig.published.empty());
  EXPECT_EQ(rig.published.front().phase, UpdatePhase::installing);
  EXPECT_FALSE(rig.published.front().error);
  EXPECT_EQ(rig.disconnects, 2);
}

TEST(UpdateDownload, ADownloadWithoutALengthShowsNoProgressUntilItIsVerified) {
  UpdateRig rig;
  rig.publish();
  rig.backend.paceRelease("Kivaro-2.4.0.AppImage", {}, /*chunked=*/true);
  rig.check();
  rig.download();
  EXPECT_EQ(rig.exits, 1);
  for (const auto& s : rig.published) {
    EXPECT_EQ(s.receivedBytes, 0);
    EXPECT_EQ(s.totalBytes, 0);
  }
}

TEST(UpdateDownload, DismissWhileDownloadingHidesTheCardUntilTheInstallBringsItBack) {
  UpdateRig rig;
  rig.publish();
  rig.backend.paceRelease("Kivaro-2.4.0.AppImage", {65536});
  rig.check();
  rig.updates->startDownloadAndInstall();
  ASSERT_TRUE(runUntil([&] { return rig.backend.releasePace()["waiting"] == true; }));
  EXPECT_EQ(rig.state().phase, UpdatePhase::downloading);
  rig.updates->dismiss();
  EXPECT_EQ(rig.state().phase, UpdatePhase::none);
  // A second press while the first transfer runs has nothing to act on.
  rig.updates->startDownloadAndInstall();
  rig.backend.continueRelease();
  ASSERT_TRUE(runUntil([&] { return rig.exits == 1; }));
  EXPECT_EQ(rig.state().phase, UpdatePhase::installing);
  EXPECT_EQ(rig.fileRequests(), 1u);
  EXPECT_EQ(readFile(rig.appImagePath()), kRelease);
}

TEST(UpdateDownload, DismissedThenFailedShowsTheFailureAndRetryDoesNothing) {
  UpdateRig rig;
  rig.publish({{"sha256", std::string(64, 'f')}});
  rig.backend.paceRelease("Kivaro-2.4.0.AppImage", {65536});
  rig.check();
  rig.updates->startDownloadAndInstall();
  ASSERT_TRUE(runUntil([&] { return rig.backend.releasePace()["waiting"] == true; }));
  rig.updates->dismiss();
  rig.backend.continueRelease();
  ASSERT_TRUE(runUntil([&] { return rig.state().phase == UpdatePhase::failed; }));
  EXPECT_FALSE(rig.state().info);
  rig.download();
  EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
  EXPECT_EQ(rig.fileRequests(), 1u);
}
