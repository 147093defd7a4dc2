#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "state/update.h"
#include "support/devbackend_process.h"
#include "support/fake_keyring_store.h"
#include "support/other_user.h"
#include "support/run_loop.h"
#include "support/standin_runner.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {

// The bytes every test publishes as the new release, and what the AppImage must hold after a
// successful install.
const std::string kRelease = fakeAppImage("echo new", 200'000);

// The update controller on test time against the local backend, for a client "running" as the
// AppImage apps/Kivaro.AppImage with build `running`. Outside programs are real or stand-ins;
// ending the process is only counted.
struct UpdateRig {
  // The defaults give a running build "41" inside an AppImage, one below the build 42 that
  // publish() offers by default.
  explicit UpdateRig(std::string running = "41", bool asAppImage = true) {
    // The old content lets tests prove the AppImage was left alone after a failure, by comparing
    // against fakeAppImage("echo old").
    writeFile(appImagePath(), fakeAppImage("echo old"));
    ::chmod(appImagePath().c_str(), 0755);
    fs::create_directories(binDir());
    // Without APPIMAGE the lookup below yields nullopt, and a check then asks nothing of the
    // backend and starts no program.
    if (asAppImage) env["APPIMAGE"] = appImagePath().string();
    setUname("x86_64");
    client =
        std::make_shared<BffClient>(*clock, std::make_shared<FakeKeyringStore>(), backend.url());
    // The environment lookup reads `env` at each call and does not take a copy, so a test can
    // erase APPIMAGE later, for example from beforeInstall, and the updater sees the change.
    appImage = std::make_shared<AppImageUpdater>(
        AppImageUpdater::Options{runner,
                                 [this](std::string_view name) -> std::optional<std::string> {
                                   auto it = env.find(std::string(name));
                                   if (it == env.end()) return std::nullopt;
                                   return it->second;
                                 },
                                 binDir().string(), [this] { ++exits; }, clock.get()});
    // This must be set before makeUpdates, which hands runningBuild to the controller.
    runningBuild = std::move(running);
    makeUpdates(release::kMaxReleaseBytes);
    // Nothing here waits on time; a transfer held by the backend must not run into the
    // client's receive time-out while virtual time jumps.
    clock->setHoldLimit(std::chrono::hours(1));
  }

  // The controller, taking full downloads of at most `maxReleaseBytes`.
  void makeUpdates(int64_t maxReleaseBytes) {
    // Replaces the controller and its subscription. A test can call this again after construction
    // to lower the download cap.
    updates = std::make_unique<UpdateNotifier>(UpdateNotifier::Services{client, appImage, runner,
                                                                        *clock, runningBuild,
                                                                        [this]() -> Task<void> {
                                                                          // Counted before beforeInstall runs, so a failing
                                                                          // install still counts one disconnect per attempt.
                                                                          // Two attempts in the install-failure test give 2.
                                                                          ++disconnects;
                                                                          if (beforeInstall)
                                                                            beforeInstall();
                                                                          co_return;
                                                                        },
                                                                        maxReleaseBytes});
    // Every state the controller publishes is appended, so tests can check the order of phases and
    // the last progress report.
    sub = updates->listen([this](const UpdateUiState& s) { published.push_back(s); });
  }
  // Files beside the AppImage whose names the updater gives.
  std::vector<std::string> updateFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps.path())) {
      std::string n = e.path().filename().string();
      // This is a substring match, not a prefix match, so it also catches names that start with
      // "..kivaro-update-", such as zsync2's scratch files.
      if (n.find("kivaro-update-") != std::string::npos) names.push_back(n);
    }
    // Sorted so tests can compare against a sorted list of expected names.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path appImagePath() const { return apps.path() / "Kivaro.AppImage"; }
  fs::path binDir() const { return apps.path() / "bin"; }
  fs::path target(int build = 42) const {
    // For build 42 this is apps/.kivaro-update-42.AppImage, the verified file's name before it
    // replaces the AppImage.
    return apps.path() / (".kivaro-update-" + std::to_string(build) + ".AppImage");
  }
  void setUname(const std::string& printed) {
    // An empty `printed` gives a script that prints nothing, which exercises the x86_64 fallback.
    writeScript(apps.path() / "uname", printed.empty() ? "true" : "echo '" + printed + "'");
    runner->programs["uname"] = apps.path() / "uname";
  }
  // zsync2 beside the executable; `body` sees its arguments as $1..$5 (-i seed -o out url).
  void setZsync2(const std::string& body) {
    // The script writes each argument on its own line, then a line with LD_LIBRARY_PATH, and then
    // runs `body`. A delta call passes nine arguments, so the args file holds ten lines.
    writeScript(binDir() / "zsync2", "printf '%s\\n' \"$@\" \"LD=$LD_LIBRARY_PATH\" > \"" +
                                         (apps.path() / "zsync2.args").string() + "\"\n" + body);
  }
  const UpdateUiState& state() const { return updates->state(); }
  // check() and download() drive the coroutine to its end. The start* calls used in some tests
  // return at once and need runUntil.
  void check() { runUntilDone(updates->check()); }
  void download() { runUntilDone(updates->downloadAndInstall()); }
  size_t fileRequests(const std::string& file = "Kivaro-2.4.0.AppImage") {
    return backend.requests("/releases/" + file).size();
  }
  // Build 42 by default, with `extra` merged into the release record, for example zsyncFile,
  // sha256 or minSupportedBuild.
  void publish(const Json& extra = Json::object(), int build = 42) {
    releases.publish("Kivaro-2.4.0.AppImage", kRelease, build, extra);
  }

  TempDir apps;
  ReleaseFolder releases;
  // Declared after `releases` because its arguments read releases.path(), and members are built in
  // declaration order.
  DevBackendProcess backend{{"--releases", releases.path()}};
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<StandinRunner> runner = std::make_shared<StandinRunner>();
  std::map<std::string, std::string> env;
  std::string runningBuild;
  // `exits` counts the updater's exit callback, which stands in for ending the process, and
  // `disconnects` counts the tunnel hook.
  int exits = 0, disconnects = 0;
  // Runs as the tunnel is taken down, right before the installation.
  std::function<void()> beforeInstall;
  std::shared_ptr<BffClient> client;
  std::shared_ptr<AppImageUpdater> appImage;
  std::unique_ptr<UpdateNotifier> updates;
  std::vector<UpdateUiState> published;
  Subscription sub;
};

// Checks the execute bit for the user running the tests, which is how the installed AppImage must
// end up.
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
  // Each case gives the running build string, the offered build, its minimum and the expected
  // outcome. A running build that does not parse is still offered build 42, and it is marked
  // unsupported against a minimum of 1 but not against 0.
  const Case cases[] = {
      {"41", 41, 1, UpdatePhase::none, false},
      {"41", 42, 40, UpdatePhase::available, false},
      {"41", 42, 42, UpdatePhase::available, true},
      {"not a number", 42, 1, UpdatePhase::available, true},
      {"not a number", 42, 0, UpdatePhase::available, false},
  };
  for (const Case& c : cases) {
    // A fresh rig per case, so no offer or dismissal carries over.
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
      // Supported offers go back to none on dismiss, while unsupported ones stay available.
      EXPECT_EQ(rig.state().phase, c.unsupported ? UpdatePhase::available : UpdatePhase::none);
    }
  }
}

TEST(UpdateCheck, SendsTheMachineArchitectureFromUnameOrX86_64WhenItPrintsNothing) {
  // "aarch64" must be sent as printed, and the empty output must become x86_64.
  for (const std::string& printed : {std::string("aarch64"), std::string()}) {
    UpdateRig rig;
    rig.publish();
    // Set after publish() and before the check, replacing the x86_64 script written by the
    // constructor.
    rig.setUname(printed);
    rig.check();
    auto sent = rig.backend.requests("/api/app/latest");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["query"], "platform=linux&arch=" + (printed.empty() ? "x86_64" : printed));
    // The first program the runner started is `uname -m`.
    EXPECT_EQ(rig.runner->started.at(0), (std::vector<std::string>{"uname", "-m"}));
  }
}

TEST(UpdateCheck, DoesNothingOutsideAnAppImageAndSwallowsEveryFailure) {
  {
    // Own scope, so this rig is gone before the second one starts its own backend.
    UpdateRig rig("41", /*asAppImage=*/false);
    rig.publish();
    rig.check();
    EXPECT_TRUE(rig.backend.requests("/api/app/latest").empty());
    EXPECT_TRUE(rig.runner->started.empty());
  }
  UpdateRig rig;
  rig.publish();
  // Each of the three following failures (a 500, a malformed body and a uname that cannot start)
  // must leave the state at none.
  rig.backend.force("/api/app/latest", {{"status", 500}, {"body", {{"error", "boom"}}}});
  rig.check();
  rig.backend.force("/api/app/latest", {{"malformed", true}});
  rig.check();
  rig.runner->programs["uname"] = rig.apps.path() / "missing-uname";
  rig.check();
  EXPECT_EQ(rig.state().phase, UpdatePhase::none);
  // Failures publish nothing at all, not even a failed state.
  EXPECT_TRUE(rig.published.empty());
  // No release at all (404) is no offer either.
  fs::remove(rig.releases.file("releases.json"));
  // Puts a working uname back, so the check can reach the backend's 404.
  rig.setUname("x86_64");
  rig.check();
  EXPECT_EQ(rig.state().phase, UpdatePhase::none);
}

TEST(UpdateCheck, TwoChecksAtOnceAskTheBackendOnce) {
  UpdateRig rig;
  rig.publish();
  // Both starts are made before either check finishes. The request count below shows the second
  // joined the first instead of asking again.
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
  // The target is gone because it was moved onto the AppImage, yet downloadedPath still names it.
  EXPECT_FALSE(fs::exists(rig.target()));
  EXPECT_EQ(rig.updates->downloadedPath(), rig.target().string());
  ASSERT_EQ(rig.runner->detached.size(), 1u);
  // The restart is started detached, with the replaced AppImage as its only argument.
  EXPECT_EQ(rig.runner->detached[0], (std::vector<std::string>{rig.appImagePath().string()}));
  std::vector<UpdatePhase> phases;
  // Runs of the same phase are collapsed, since downloading publishes many progress states.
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
  // Copies the real release into $4, which is the -o output, so zsync2 "delivers" without any
  // request to the release file.
  rig.setZsync2("cp '" + rig.releases.file("Kivaro-2.4.0.AppImage").string() + "' \"$4\"");
  rig.check();
  rig.download();
  EXPECT_EQ(rig.fileRequests(), 0u);
  EXPECT_EQ(readFile(rig.appImagePath()), kRelease);
  EXPECT_EQ(rig.exits, 1);
  std::vector<std::string> args;
  std::istringstream lines(readFile(rig.apps.path() / "zsync2.args"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  ASSERT_EQ(args.size(), 10u);
  // The output gets a name nobody can take ahead: beside the AppImage, random, and the
  // release's own name only once verified.
  const fs::path output = args[3];
  // args[3] is the value after -o.
  EXPECT_EQ(output.parent_path(), rig.apps.path());
  EXPECT_TRUE(std::regex_match(output.filename().string(),
                               std::regex("\\.kivaro-update-42-[0-9a-f]{16}\\.part")))
      << output;
  EXPECT_EQ(args, (std::vector<std::string>{
                      "-i", rig.appImagePath().string(), "-o", output.string(),
                      rig.backend.url() + "/releases/Kivaro-2.4.0.AppImage.zsync",
                      // The full download's cap holds for the delta too.
                      "--max-length", std::to_string(release::kMaxReleaseBytes),
                      // zsync2 ends itself by the updater's own deadline.
                      "--deadline", std::to_string(release::kDeltaDeadline.count() / 1000),
                      "LD=" + (rig.binDir() / "zsync2.libs").string()}));
  EXPECT_EQ(rig.updates->downloadedPath(), rig.target().string());
  // Nothing of the updater's is left behind: the .part file became the target, and the target
  // replaced the AppImage.
  EXPECT_TRUE(rig.updateFiles().empty());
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
  // Present but not executable, so starting it fails. Unlike a zsync2 that runs and fails, this
  // ends the attempt with no full-download fallback.
  writeFile(rig.binDir() / "zsync2", "not a program");  // present but not executable
  rig.check();
  rig.download();
  EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
  ASSERT_TRUE(rig.state().error);
  EXPECT_EQ(rig.state().error->kind, UpdateError::Kind::transfer);
  EXPECT_FALSE(rig.state().error->text.empty());
  EXPECT_EQ(rig.fileRequests(), 0u);
  EXPECT_EQ(readFile(rig.appImagePath()), fakeAppImage("echo old"));
  EXPECT_EQ(rig.exits, 0);
}

TEST(UpdateDownload, AnUpperCaseDigestFromTheBackendStillMatches) {
  UpdateRig rig;
  std::string upper = sha256Hex(kRelease);
  // GLib's ASCII upper-casing, applied to every hex digit of the correct digest.
  for (char& c : upper) c = char(g_ascii_toupper(c));
  rig.publish({{"sha256", upper}});
  rig.check();
  rig.download();
  EXPECT_EQ(rig.exits, 1);
  EXPECT_EQ(readFile(rig.appImagePath()), kRelease);
}

TEST(UpdateDownload, AMismatchDeletesTheFileAndRetryDownloadsAfresh) {
  UpdateRig rig;
  // Sixty-four zeros are a well-formed hex digest that the release does not match.
  rig.publish({{"sha256", std::string(64, '0')}});
  rig.check();
  rig.download();
  EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
  EXPECT_EQ(rig.state().error, UpdateError::of(UpdateError::Kind::checksumMismatch));
  // The file that was written, under its temporary name, is gone; the release's name was never
  // taken.
  EXPECT_TRUE(runUntil([&] { return rig.updateFiles().empty(); }));
  EXPECT_EQ(readFile(rig.appImagePath()), fakeAppImage("echo old"));
  EXPECT_FALSE(rig.updates->downloadedPath());
  // Retry: no verified file was kept, so the release is fetched again.
  rig.download();
  EXPECT_EQ(rig.fileRequests(), 2u);
  EXPECT_EQ(rig.state().error, UpdateError::of(UpdateError::Kind::checksumMismatch));
  EXPECT_EQ(rig.exits, 0);
  // A mismatch never reaches the install, so the tunnel hook never ran.
  EXPECT_EQ(rig.disconnects, 0);
}

TEST(UpdateDownload, AnInstallFailureKeepsTheVerifiedFileAndRetryInstallsWithoutADownload) {
  UpdateRig rig;
  rig.publish();
  // The AppImage is gone from its place when the installation starts.
  rig.beforeInstall = [&] { rig.env.erase("APPIMAGE"); };
  rig.check();
  rig.download();
  EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
  EXPECT_EQ(rig.state().error, UpdateError::of(UpdateError::Kind::notAnAppImage));
  EXPECT_EQ(readFile(rig.appImagePath()), fakeAppImage("echo old"));
  // The verified release stays at the target name for a retry.
  EXPECT_EQ(readFile(rig.target()), kRelease);
  EXPECT_EQ(rig.exits, 0);

  rig.beforeInstall = nullptr;
  rig.env["APPIMAGE"] = rig.appImagePath().string();
  // Cleared so that the first state published by the retry can be inspected.
  rig.published.clear();
  rig.download();
  // Still one request: the retry installs the kept file.
  EXPECT_EQ(rig.fileRequests(), 1u);
  EXPECT_EQ(rig.exits, 1);
  EXPECT_EQ(readFile(rig.appImagePath()), kRelease);
  ASSERT_FALSE(rig.published.empty());
  // The retry starts at installing with the earlier error cleared, skipping downloading.
  EXPECT_EQ(rig.published.front().phase, UpdatePhase::installing);
  EXPECT_FALSE(rig.published.front().error);
  EXPECT_EQ(rig.disconnects, 2);
}

TEST(UpdateDownload, ADownloadWithoutALengthShowsNoProgressUntilItIsVerified) {
  UpdateRig rig;
  rig.publish();
  // No stops and a chunked body, so the response announces no length.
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
  // The backend pauses after 65536 bytes until continueRelease, which holds the transfer open for
  // the dismiss.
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
  // All 'f' digits never match, so the paused transfer ends in a failure.
  rig.publish({{"sha256", std::string(64, 'f')}});
  rig.backend.paceRelease("Kivaro-2.4.0.AppImage", {65536});
  rig.check();
  rig.updates->startDownloadAndInstall();
  ASSERT_TRUE(runUntil([&] { return rig.backend.releasePace()["waiting"] == true; }));
  rig.updates->dismiss();
  rig.backend.continueRelease();
  ASSERT_TRUE(runUntil([&] { return rig.state().phase == UpdatePhase::failed; }));
  // After a dismissed download fails, the offer is gone and only the failure shows, so the retry
  // below has nothing to download.
  EXPECT_FALSE(rig.state().info);
  rig.download();
  EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
  EXPECT_EQ(rig.fileRequests(), 1u);
}

TEST(UpdateDownload, ReleaseAddressesOutsideTheServiceAreRefusedAsAFailure) {
  struct Case {
    const char* name;
    std::string apkPath;
    std::optional<std::string> zsyncPath;
  } cases[] = {
      {"plain http elsewhere", "http://example.invalid/Kivaro.AppImage", std::nullopt},
      {"https elsewhere", "https://example.invalid/Kivaro.AppImage", std::nullopt},
      {"no host of its own", "//example.invalid/Kivaro.AppImage", std::nullopt},
      {"a local file", "file:///etc/passwd", std::nullopt},
      {"another loopback port", "http://127.0.0.1:1/releases/Kivaro-2.4.0.AppImage", std::nullopt},
      {"control file elsewhere", "/releases/Kivaro-2.4.0.AppImage",
       "http://example.invalid/Kivaro.AppImage.zsync"},
      {"control file local", "/releases/Kivaro-2.4.0.AppImage", "file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    rig.publish();
    rig.setZsync2("exit 0");
    // The record is forced as the backend's answer, so apkPath and zsyncPath may point anywhere. A
    // path-only apkPath such as "/releases/…" is taken as within the service.
    Json record = {{"version", "2.4.0"},
                   {"buildNumber", 42},
                   {"apkPath", c.apkPath},
                   {"sha256", sha256Hex(kRelease)}};
    // For the last two cases the release itself is in the service, yet a control file elsewhere
    // fails the whole download, with no full-download fallback.
    if (c.zsyncPath) record["zsyncPath"] = *c.zsyncPath;
    rig.backend.force("/api/app/latest", {{"status", 200}, {"body", record}});
    rig.check();
    ASSERT_EQ(rig.state().phase, UpdatePhase::available);
    rig.download();
    EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
    ASSERT_TRUE(rig.state().error);
    EXPECT_EQ(rig.state().error->kind, UpdateError::Kind::transfer);
    EXPECT_NE(rig.state().error->text.find("refused"), std::string::npos)
        << rig.state().error->text;
    EXPECT_EQ(rig.runner->count((rig.binDir() / "zsync2").string()), 0u);
    EXPECT_EQ(rig.fileRequests(), 0u);
    EXPECT_TRUE(rig.updateFiles().empty());
    EXPECT_EQ(readFile(rig.appImagePath()), fakeAppImage("echo old"));
  }
}

TEST(UpdateDownload, ACutOrOversizedDownloadLeavesNoFile) {
  {
    SCOPED_TRACE("cut");
    UpdateRig rig;
    rig.publish();
    // The backend cuts the transfer off partway.
    rig.backend.force("/releases/Kivaro-2.4.0.AppImage", {{"drop", true}});
    rig.check();
    rig.download();
    EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
    // A network failure, not a file that fails its digest.
    ASSERT_TRUE(rig.state().error);
    EXPECT_EQ(rig.state().error->kind, UpdateError::Kind::transfer);
    EXPECT_TRUE(rig.updateFiles().empty());
  }
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced length over the cap" : "unannounced length over the cap");
    UpdateRig rig;
    // Half the release size, so the release is over the cap whether or not its length is
    // announced.
    rig.makeUpdates(int64_t(kRelease.size()) / 2);
    rig.publish();
    // Unannounced: the cap must stop the transfer by counting bytes as they arrive.
    if (!announced) rig.backend.paceRelease("Kivaro-2.4.0.AppImage", {}, /*chunked=*/true);
    rig.check();
    rig.download();
    EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
    ASSERT_TRUE(rig.state().error);
    EXPECT_EQ(rig.state().error->kind, UpdateError::Kind::transfer);
    EXPECT_NE(rig.state().error->text.find("too large"), std::string::npos)
        << rig.state().error->text;
    EXPECT_TRUE(rig.updateFiles().empty());
    EXPECT_EQ(rig.exits, 0);
  }
}

TEST(UpdateDownload, WhatOthersPutAtTheReleasesNameNeitherBlocksNorReceivesTheUpdate) {
  OtherUser other;
  struct Case {
    const char* name;
    bool directory;  // else a link to a file outside
  } cases[] = {{"a folder", true}, {"a link", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    // A shared folder, as /tmp is: anyone may create, nobody may remove another's entry.
    ::chmod(rig.apps.path().c_str(), 01777);
    const fs::path outside = rig.apps.path() / "bin" / "outside";
    writeFile(outside, "outside content");
    if (c.directory)
      fs::create_directory(rig.target());
    else
      fs::create_symlink(outside, rig.target());
    // Only when a second user is available does the entry really belong to someone else. Otherwise
    // the case runs with the tests' own user as owner.
    if (other.available()) ::lchown(rig.target().c_str(), other.uid(), other.gid());
    rig.publish({{"zsyncFile", "Kivaro-2.4.0.AppImage.zsync"}});
    // A delta update, whose output goes to a random .part name and never to the occupied target.
    rig.setZsync2("cp '" + rig.releases.file("Kivaro-2.4.0.AppImage").string() + "' \"$4\"");
    rig.check();
    rig.download();
    EXPECT_EQ(rig.exits, 1);
    EXPECT_EQ(readFile(rig.appImagePath()), kRelease);
    // The link's file outside was neither read into nor overwritten.
    EXPECT_EQ(readFile(outside), "outside content");
  }
}

TEST(UpdateDownload, EachAttemptFirstClearsTheUpdatersOwnLeftovers) {
  UpdateRig rig;
  rig.publish();
  // All three follow the updater's own naming, including an older build's target, and all must be
  // removed before the new download.
  const std::vector<std::string> ours = {".kivaro-update-42-00112233aabbccdd.part",
                                         "..kivaro-update-42-00112233aabbccdd.part.zsync2-Ab12Cd",
                                         ".kivaro-update-41.AppImage"};
  for (const auto& name : ours) writeFile(rig.apps.path() / name, "left over");
  writeFile(rig.apps.path() / "notes.txt", "mine");
  OtherUser other;
  const fs::path theirs = rig.apps.path() / ".kivaro-update-42-ffffffffffffffff.part";
  // Another user's file under such a name must survive, since only the updater's own leftovers are
  // cleared.
  if (other.available()) {
    writeFile(theirs, "theirs");
    other.own(theirs.string());
  }
  // The installation fails before its rename: the leftovers are cleared before the download,
  // not after it.
  rig.beforeInstall = [&] { rig.env.erase("APPIMAGE"); };
  rig.check();
  rig.download();
  EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
  std::vector<std::string> expected = {rig.target().filename().string()};
  if (other.available()) expected.push_back(theirs.filename().string());
  std::sort(expected.begin(), expected.end());
  // What remains is the new target, kept because the install failed, and the other user's file.
  // notes.txt does not match and is checked separately.
  EXPECT_EQ(rig.updateFiles(), expected);
  EXPECT_EQ(readFile(rig.apps.path() / "notes.txt"), "mine");
}

TEST(UpdateDownload, AZsync2PastItsDeadlineIsStoppedAndTheFullDownloadFollows) {
  UpdateRig rig;
  rig.publish({{"zsyncFile", "Kivaro-2.4.0.AppImage.zsync"}});
  const fs::path pidFile = rig.apps.path() / "zsync2.pid";
  // exec keeps the shell's pid, so the recorded pid is the sleeping process.
  rig.setZsync2("echo $$ > '" + pidFile.string() + "'; exec sleep 3600");
  rig.check();
  rig.updates->startDownloadAndInstall();
  // Waits until the pid is written out, not merely until the file is created.
  ASSERT_TRUE(runUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  const int pid = std::stoi(readFile(pidFile));
  // Moving virtual time past the delta deadline must kill zsync2 and hand over to the full
  // download.
  rig.clock->advance(release::kDeltaDeadline);
  ASSERT_TRUE(runUntil([&] { return rig.exits == 1; }));
  EXPECT_EQ(readFile(rig.appImagePath()), kRelease);
  EXPECT_EQ(rig.fileRequests(), 1u);
  // kill with signal 0 only tests whether the process still exists.
  EXPECT_NE(::kill(pid, 0), 0) << "zsync2 still runs";
}

TEST(UpdateDownload, Zsync2IsStoppedWhenTheUpdaterGoes) {
  UpdateRig rig;
  rig.publish({{"zsyncFile", "Kivaro-2.4.0.AppImage.zsync"}});
  const fs::path pidFile = rig.apps.path() / "zsync2.pid";
  rig.setZsync2("echo $$ > '" + pidFile.string() + "'; exec sleep 3600");
  rig.check();
  rig.updates->startDownloadAndInstall();
  ASSERT_TRUE(runUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  const int pid = std::stoi(readFile(pidFile));
  // The subscription is dropped before the controller it listens to.
  rig.sub.reset();
  rig.updates.reset();  // as when the app quits
  EXPECT_TRUE(runUntil([&] { return ::kill(pid, 0) != 0; }));
}

TEST(UpdateDownload, ATricklingFullDownloadEndsAtItsDeadlineAndLeavesNoFile) {
  UpdateRig rig;
  rig.publish();
  std::vector<int64_t> stops;
  // One stop every 4096 bytes, up to the release size, so the transfer never completes within the
  // deadline.
  for (int64_t at = 4096; at < int64_t(kRelease.size()); at += 4096) stops.push_back(at);
  rig.backend.paceRelease("Kivaro-2.4.0.AppImage", stops);
  rig.check();
  const WallTime start = rig.clock->now();
  rig.updates->startDownloadAndInstall();
  // A piece every 100 s: never two minutes of silence, and never done. The file written so far
  // shows what the client has taken in.
  auto written = [&]() -> int64_t {
    // Size of the first .part file, or -1 while none exists. -1 never equals the sent count, so
    // the wait continues until the file appears.
    for (const auto& e : fs::directory_iterator(rig.apps.path()))
      if (e.path().extension() == ".part") return int64_t(fs::file_size(e.path()));
    return -1;
  };
  auto downloading = [&] { return rig.state().phase == UpdatePhase::downloading; };
  while (true) {
    ASSERT_TRUE(runUntil([&] {
      // Stops waiting once the download has ended, however it ended.
      if (!downloading()) return true;
      Json pace = rig.backend.releasePace();
      // Time is moved only after the client has written every byte sent so far, so each jump acts
      // on a settled transfer.
      return pace["waiting"] == true && written() == pace["sent"].get<int64_t>();
    }));
    if (!downloading()) break;
    // Each step is under two minutes, so only the full-download deadline can end the transfer,
    // never the silence timeout.
    rig.clock->advance(std::chrono::seconds(100));
    rig.backend.continueRelease();
  }
  EXPECT_EQ(rig.state().phase, UpdatePhase::failed);
  EXPECT_LT(rig.state().receivedBytes, int64_t(kRelease.size()));
  EXPECT_GE(rig.clock->now() - start, release::kFullDownloadDeadline);
  // The upper bound leaves room for the one 100-second step in which the deadline falls.
  EXPECT_LT(rig.clock->now() - start, release::kFullDownloadDeadline + Millis(120000));
  // The partial .part file must be removed when the deadline ends the transfer.
  EXPECT_TRUE(rig.updateFiles().empty());
  EXPECT_EQ(rig.exits, 0);
}
