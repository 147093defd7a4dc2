/*
 * Integration tests that run a LinuxVpnEngine through EngineRig, which provides a fake sing-box,
 * an echo server answering the egress probe and a virtual clock. Each test calls start, stop or
 * endLeftover through runUntilDone, then checks the recorded status events and their virtual
 * timestamps, the files in the state folder and whether child processes are still alive. Helpers
 * read file modes, split text into lines, and rebuild the "<pid> <start time>" record the engine
 * is expected to write as its pid file. Several tests hold the virtual clock still, so a real
 * child that starts or exits slowly cannot let timers fire first.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <sstream>

#include "support/engine_rig.h"
#include "support/log_capture.h"
#include "support/run_loop.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using S = VpnStage;

namespace {

// Compared with config.json byte for byte via dump(), so the engine must write exactly this
// serialisation.
const Json kConfig =
    Json::parse(R"({"log":{"level":"info"},"outbounds":[{"type":"direct","tag":"direct"}]})");

// Signal 0 only checks whether the process exists. EPERM means it exists but belongs to someone
// else, so any error other than ESRCH counts as alive. Pids of 0 or below are rejected because
// kill would then address a process group. An unreaped zombie still counts as alive.
bool alive(int pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

// Uses stat, which follows links, and masks with 0777, so the special bits are ignored here,
// unlike the state-folder tests.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// getline drops each '\n' and a trailing newline adds no empty last line; a '\r' stays in the
// line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "<pid> <start time>", the start time read from /proc/<pid>/stat (field 22).
std::string pidFileOf(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in field 2 is in parentheses and may contain spaces or ')', so parsing starts
  // two characters after the last ')'. Example: "123 (sing-box) S 1 ..." leaves a stream that
  // begins at "S", field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Twenty reads cover fields 3 through 22, so field ends up holding field 22, the process start
  // time.
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::to_string(pid) + " " + field;
}

// duration_cast truncates toward zero, so 59.9 s between events would read as 59.
long secondsBetween(WallTime a, WallTime b) {
  return std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
}

}  // namespace

TEST(EngineSupervisor, NormalRunWritesPrivateFilesVerifiesAndStopsCleanly) {
  test::TempDir scratch;
  const fs::path record = scratch.path() / "launch.txt";
  EngineRig r2({{"FAKE_SING_BOX_RECORD", record.string()}});
  auto& e = *r2.engine;
  r2.echo->setFallback(EchoServer::text(" 198.51.100.4\r\n"));
  r2.installFake();
  const WallTime t0 = r2.clock->now();

  runUntilDone(e.start(kConfig));
  const int pid = e.currentPid();
  ASSERT_GT(pid, 0);
  // The config and the pid file, with their modes, exist as soon as start has returned.
  const fs::path state = r2.stateDir();
  EXPECT_EQ(readFile(state / "config.json"), kConfig.dump());
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(state / "config.json"), 0600u);
  // The pid file holds the pid and its start time, which lets a later run tell this child from an
  // unrelated process that reuses the pid.
  EXPECT_EQ(readFile(state / "sing-box.pid"), pidFileOf(pid));

  // A listener that joins now sees only what comes next; a second start changes nothing.
  std::vector<VpnStage> late;
  // Subscribed after start returned, this listener gets only verifying and connected, not the
  // earlier connecting.
  auto lateSub = e.statusStream([&](const VpnStatus& s) { late.push_back(s.stage); });
  // A second start while a child is running keeps the same pid, with no relaunch.
  runUntilDone(e.start(kConfig));
  EXPECT_EQ(e.currentPid(), pid);

  ASSERT_TRUE(r2.waitForEvents(3));
  EXPECT_EQ(r2.stages(), (std::vector<S>{S::connecting, S::verifying, S::connected}));
  // Verification begins 1200 ms of virtual time after start began.
  EXPECT_EQ(r2.events[1].at - t0, 1200ms);
  EXPECT_EQ(r2.events[2].status.egressIp, "198.51.100.4");
  EXPECT_EQ(r2.events[2].status.message, std::nullopt);
  EXPECT_EQ(late, (std::vector<S>{S::verifying, S::connected}));

  // A successful probe repeats a minute later and emits connected again, which is why there are
  // four events before stop.
  ASSERT_TRUE(r2.waitForEvents(4));
  EXPECT_EQ(r2.events[3].status.stage, S::connected);
  EXPECT_EQ(secondsBetween(r2.events[2].at, r2.events[3].at), 60);

  // The fake's record shows the state folder on its first line, then the exact arguments: run -c
  // and the config path.
  EXPECT_EQ(lines(readFile(record)), (std::vector<std::string>{state.string(), "run", "-c",
                                                               (state / "config.json").string()}));

  // The stand-in leaves at SIGTERM, however long its exit takes (a sanitizer build checks for
  // leaks on the way out): test time stands still until the stop is over, so the grace period
  // cannot run out meanwhile and the child's own exit is what ends the stop.
  r2.clock->setHoldLimit(std::chrono::hours(24));
  // While held, virtual time cannot advance, so the stop's grace period does not run down while
  // the real child is still exiting.
  TimerHandle still = r2.clock->hold();
  runUntilDone(e.stop());
  still.reset();
  // The fake records "stopped" when it handles SIGTERM, so a SIGKILL after the grace period would
  // leave this line missing.
  EXPECT_EQ(lines(readFile(record)).back(), "stopped");
  ASSERT_TRUE(r2.waitForEvents(6));
  EXPECT_EQ(r2.stages(), (std::vector<S>{S::connecting, S::verifying, S::connected, S::connected,
                                         S::disconnecting, S::disconnected}));
  EXPECT_FALSE(fs::exists(state / "sing-box.pid"));
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(e.currentPid(), 0);
}

// Stopping with no child emits only disconnected; idling 5 s afterwards shows that no late event
// follows it.
TEST(EngineSupervisor, StopWithoutProcessEmitsOnlyDisconnected) {
  EngineRig rig;
  runUntilDone(rig.engine->stop());
  ASSERT_TRUE(rig.waitForEvents(1));
  rig.idleFor(5s);
  EXPECT_EQ(rig.stages(), (std::vector<S>{S::disconnected}));
}

TEST(EngineSupervisor, UnrequestedExitReportsCodeAndTheLastTwentyLines) {
  std::string last20 = "";
  // Builds "\nline 6" through "\nline 25". With 25 lines printed, only the last twenty stay in the
  // message after the "sing-box exited (3)" header.
  for (int i = 6; i <= 25; ++i) last20 += "\nline " + std::to_string(i);
  struct Case {
    const char* name;
    Env env;
    std::string expected;
  } cases[] = {
      {"code 1 with output", {{"FAKE_SING_BOX_LINES", "2"}}, "sing-box exited (1)\nline 1\nline 2"},
      {"code 2 silent",
       {{"FAKE_SING_BOX_LINES", "0"}, {"FAKE_SING_BOX_EXIT_CODE", "2"}},
       "sing-box exited (2)"},
      {"25 lines",
       {{"FAKE_SING_BOX_LINES", "25"}, {"FAKE_SING_BOX_EXIT_CODE", "3"}},
       "sing-box exited (3)" + last20},
      {"both streams, CRLF",
       {{"FAKE_SING_BOX_LINES", "2"},
        {"FAKE_SING_BOX_BOTH_STREAMS", "1"},
        {"FAKE_SING_BOX_CRLF", "1"}},
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    // Makes the fake exit as soon as it starts, so the exit arrives before verification and the
    // events stop at error.
    env.push_back({"FAKE_SING_BOX_EXIT_AFTER_MS", "0"});
    EngineRig rig(env);
    rig.installFake();
    // Test time stands still until the exit is reported, however slowly the child starts: the
    // exit lands inside the 1.2 s before verification.
    const Millis usual = rig.clock->holdLimit();
    rig.clock->setHoldLimit(std::chrono::hours(24));
    TimerHandle still = rig.clock->hold();
    runUntilDone(rig.engine->start(kConfig));
    ASSERT_TRUE(rig.waitForEvents(2));
    still.reset();
    rig.clock->setHoldLimit(usual);
    rig.idleFor(120s);
    ASSERT_EQ(rig.stages(), (std::vector<S>{S::connecting, S::error}));
    const std::string& message = *rig.events[1].status.message;
    // An empty expectation marks the two-stream case: stdout and stderr lines have no fixed order
    // between them, so everything after the header is sorted before comparing, and comparing
    // without "\r" shows that CRLF endings are stripped.
    if (c.expected.empty()) {
      auto got = lines(message);
      // Sorting starts at begin()+1 so the header line keeps its place.
      std::sort(got.begin() + 1, got.end());
      EXPECT_EQ(got, (std::vector<std::string>{"sing-box exited (1)", "line 1", "line 2"}));
    } else {
      EXPECT_EQ(message, c.expected);
    }
    // An exit nobody asked for still removes the pid file and clears currentPid.
    EXPECT_FALSE(fs::exists(rig.stateDir() / "sing-box.pid"));
    EXPECT_EQ(rig.engine->currentPid(), 0);
  }
}

TEST(EngineSupervisor, BytesThatAreNotUtf8NeitherStopSupervisionNorLeakIntoEvents) {
  // Exits three seconds after launch, after the connected event, so the invalid bytes arrive
  // through output that is still being read and end up in the exit message.
  EngineRig rig({{"FAKE_SING_BOX_BAD_UTF8", "1"}, {"FAKE_SING_BOX_EXIT_AFTER_MS", "3000"}});
  rig.installFake();
  runUntilDone(rig.engine->start(kConfig));
  ASSERT_TRUE(rig.waitForEvents(3));
  EXPECT_EQ(rig.stages(), (std::vector<S>{S::connecting, S::verifying, S::connected}));
  ASSERT_TRUE(runUntil([&] { return rig.events.back().status.stage == S::error; }));
  const std::string& m = *rig.events.back().status.message;
  // The event message is valid UTF-8; the invalid byte shows up as the UTF-8 replacement character
  // after "bad ".
  EXPECT_TRUE(g_utf8_validate(m.data(), static_cast<gssize>(m.size()), nullptr));
  EXPECT_EQ(lines(m).front(), "sing-box exited (1)");
  EXPECT_NE(m.find("bad \xEF\xBF\xBD"), std::string::npos);
}

TEST(EngineSupervisor, ProbeAnswersThatDoNotNameAnAddressCountAsFailures) {
  struct Case {
    const char* name;
    EchoServer::Answer answer;
    std::optional<std::string> ip;
    // Virtual time from verifying to the probe's verdict: zero except for the endless body, which
    // is cut off after 20 s.
    Millis probeTook = 0ms;
  } cases[] = {
      {"white space only", EchoServer::text(" \r\n\t "), std::nullopt},
      {"empty", EchoServer::text(""), std::nullopt},
      {"not UTF-8", EchoServer::text("1.2.3.4\xff"), std::nullopt},
      {"larger than the cap", EchoServer::text(std::string(64 * 1024, '7')), std::nullopt},
      {"body that never ends", EchoServer::trickle(1s), std::nullopt, 20s},
      {"status is not examined", EchoServer::text("192.0.2.1", 503), "192.0.2.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.echo->setFallback(c.answer);
    // A body that never ends needs test time to run while the probe is on the wire.
    if (c.answer.kind == EchoServer::Answer::Kind::trickleForever) rig.clock->setHoldLimit(1s);
    rig.installFake();
    runUntilDone(rig.engine->start(kConfig));
    ASSERT_TRUE(rig.waitForEvents(3));
    auto& probe = rig.events[2];
    EXPECT_EQ(probe.status.stage, c.ip ? S::connected : S::noInternet);
    EXPECT_EQ(probe.status.egressIp, c.ip);
    // A body that keeps trickling in is abandoned at the probe's overall limit.
    EXPECT_EQ(probe.at - rig.events[1].at, c.probeTook);
    runUntilDone(rig.engine->stop());
  }
}

TEST(EngineSupervisor, FailedProbesBackOffAndASuccessRestartsTheSequence) {
  EngineRig rig;
  const auto fail = EchoServer::text(" ");
  for (int i = 0; i < 5; ++i) rig.echo->push(fail);
  rig.echo->push(EchoServer::text("203.0.113.9"));
  rig.echo->push(fail);
  rig.echo->push(fail);
  rig.installFake();
  runUntilDone(rig.engine->start(kConfig));
  // The connecting and verifying events come first, then nine probe verdicts, one for each answer
  // queued above plus one more.
  ASSERT_TRUE(rig.waitForEvents(2 + 9));
  runUntilDone(rig.engine->stop());
  std::vector<S> probes;
  std::vector<long> gaps;
  for (size_t i = 2; i < 2 + 9; ++i) {
    probes.push_back(rig.events[i].status.stage);
    if (i > 2) gaps.push_back(secondsBetween(rig.events[i - 1].at, rig.events[i].at));
  }
  EXPECT_EQ(probes, (std::vector<S>{S::noInternet, S::noInternet, S::noInternet, S::noInternet,
                                    S::noInternet, S::connected, S::noInternet, S::noInternet,
                                    S::connected}));
  // Trace: after each of the five failures the wait is 5, 10, 20, 30 and 30 s (capped), after the
  // success 60 s, then the failures start again at 5 and 10 s. The ninth probe finds the queue
  // empty and gets the server's fallback answer, which counts as an address here.
  EXPECT_EQ(gaps, (std::vector<long>{5, 10, 20, 30, 30, 60, 5, 10}));
}

TEST(EngineSupervisor, StopDuringTheMinuteWaitEndsVerificationWithoutFurtherEvents) {
  EngineRig rig;
  rig.installFake();
  runUntilDone(rig.engine->start(kConfig));
  ASSERT_TRUE(rig.waitForEvents(3));
  // 25 s falls inside the minute between probes, so stop arrives while verification is waiting.
  rig.idleFor(25s);
  const int requests = rig.echo->requests();
  runUntilDone(rig.engine->stop());
  ASSERT_TRUE(rig.waitForEvents(5));
  rig.idleFor(300s);
  EXPECT_EQ(rig.stages(), (std::vector<S>{S::connecting, S::verifying, S::connected,
                                          S::disconnecting, S::disconnected}));
  // The request count is unchanged, so no probe was sent after stop, even over 300 s of idling.
  EXPECT_EQ(rig.echo->requests(), requests);
}

TEST(EngineSupervisor, ChildIgnoringSigtermIsKilledAfterFiveSeconds) {
  EngineRig rig(Env{{"FAKE_SING_BOX_IGNORE_TERM", "1"}});
  rig.installFake();
  runUntilDone(rig.engine->start(kConfig));
  ASSERT_TRUE(rig.waitForEvents(3));
  const int pid = rig.engine->currentPid();
  const WallTime stopAt = rig.clock->now();
  runUntilDone(rig.engine->stop());
  EXPECT_FALSE(alive(pid));
  ASSERT_TRUE(rig.waitForEvents(5));
  EXPECT_EQ(rig.stages().back(), S::disconnected);
  const auto took = rig.events.back().at - stopAt;
  // Measured in virtual time from the stop call to disconnected: at least the 5 s grace period
  // before SIGKILL, and less than 6 s.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6s);
}

TEST(EngineSupervisor, StalePidFilesAreClearedAndOnlyOurStaleSingBoxIsSignalled) {
  ProcessRunner runner;
  test::TempDir scratch;
  writeFile(scratch.path() / "c.json", "{}");
  const std::string config = (scratch.path() / "c.json").string();
  // Something that is not sing-box; a sing-box that is not ours (another program's copy, under
  // the same name); and two sing-boxes of an "earlier run", started from the installed copy.
  auto foreign = runner.start({{"sleep", "60"}, "", {}});
  const fs::path theirs = scratch.path() / "other-vpn" / "sing-box";
  fs::create_directories(theirs.parent_path());
  // A byte-identical copy at another path shows the engine judges its own sing-box by where the
  // program came from, not by its name or contents.
  fs::copy_file(fakeSingBox(), theirs);
  auto notOurs = runner.start({{theirs.string(), "run", "-c", config}, "", {}});
  auto stale = runner.start({{fakeSingBox().string(), "run", "-c", config}, "", {}});
  auto staleToo = runner.start({{fakeSingBox().string(), "run", "-c", config}, "", {}});
  auto record = [](const std::shared_ptr<Process>& p) { return pidFileOf(p->pid()); };
  struct Case {
    std::string content;
    std::shared_ptr<Process> expectGone;
  } cases[] = {
      {"not a number", nullptr},
      {"", nullptr},
      {"0", nullptr},
      {"-1", nullptr},
      {"4294967297", nullptr},
      {"12 34 56", nullptr},
      {std::to_string(foreign->pid()) + "\n", nullptr},
      {record(foreign), nullptr},
      {record(notOurs), nullptr},
      {std::to_string(notOurs->pid()), nullptr},
      // The pid of ours, but a start time of another process that had it before.
      {std::to_string(stale->pid()) + " 1", nullptr},
      {" " + std::to_string(stale->pid()) + "\n", stale},  // as an older version wrote it
      {record(staleToo), staleToo},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.content);
    EngineRig rig;
    rig.installFake();
    writeFile(rig.stateDir() / "sing-box.pid", c.content);
    runUntilDone(rig.engine->start(kConfig));
    // After start, the pid file always holds the new child's record, whatever it held before.
    EXPECT_EQ(readFile(rig.stateDir() / "sing-box.pid"), pidFileOf(rig.engine->currentPid()));
    if (c.expectGone) {
      EXPECT_TRUE(c.expectGone->hasExited());
    }
    // Checked after every case: neither the unrelated sleep nor the other program's copy is ever
    // signalled.
    EXPECT_FALSE(foreign->hasExited());
    EXPECT_FALSE(notOurs->hasExited());
    runUntilDone(rig.engine->stop());
  }
  // Exit code 0 means each stale child ended through its own SIGTERM handling rather than a kill.
  EXPECT_EQ(stale->exitCode(), 0);  // it ended on its own SIGTERM handling
  EXPECT_EQ(staleToo->exitCode(), 0);
  // The two processes the engine must leave alone are killed here so the test leaves nothing
  // running.
  for (auto& p : {foreign, notOurs}) {
    p->sendSignal(SIGKILL);
    runUntilDone(p->wait());
  }
}

// After a crash the earlier run's sing-box still carries traffic: at start-up it is ended (even
// one that ignores SIGTERM), announced and logged; a program that is not ours is left alone.
TEST(EngineSupervisor, AtStartUpTheSingBoxAnEarlierRunLeftIsEndedAndAnnounced) {
  test::TempDir scratch;
  writeFile(scratch.path() / "c.json", "{}");
  const std::string config = (scratch.path() / "c.json").string();
  ProcessRunner runner;
  for (bool ignoresTerm : {false, true}) {
    SCOPED_TRACE(ignoresTerm ? "ignores SIGTERM" : "ends on SIGTERM");
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    if (ignoresTerm) env.push_back({"FAKE_SING_BOX_IGNORE_TERM", "1"});
    auto left = runner.start({{fakeSingBox().string(), "run", "-c", config}, "", env});
    bool ready = false;
    // Waiting for the first output line means the leftover is fully started before the engine
    // looks at it.
    auto sub = left->onLine([&](OutputStream, const std::string&) { ready = true; });
    ASSERT_TRUE(runUntil([&] { return ready; }));
    EngineRig rig;
    rig.installFake();
    writeFile(rig.stateDir() / "sing-box.pid", pidFileOf(left->pid()));
    // Cleared so the log check sees only this round's message.
    capturedLog().clear();
    runUntilDone(rig.engine->endLeftover());
    EXPECT_TRUE(runUntil([&] { return left->hasExited(); }));
    ASSERT_TRUE(rig.waitForEvents(2));
    // Ending a leftover is announced as disconnecting then disconnected, even when it ignores
    // SIGTERM.
    EXPECT_EQ(rig.stages(), (std::vector<S>{S::disconnecting, S::disconnected}));
    EXPECT_FALSE(fs::exists(rig.stateDir() / "sing-box.pid"));
    EXPECT_TRUE(kivaroLogHas("ending the sing-box an earlier run left running (pid " +
                             std::to_string(left->pid()) + ")"));
  }
  // Nothing left, or a pid that is someone else's: no event, nothing signalled.
  auto foreign = runner.start({{"sleep", "60"}, "", {}});
  // An empty string means no pid file is written at all.
  for (std::string content : {std::string(), pidFileOf(foreign->pid())}) {
    EngineRig rig;
    rig.installFake();
    if (!content.empty()) writeFile(rig.stateDir() / "sing-box.pid", content);
    runUntilDone(rig.engine->endLeftover());
    // Ten idle seconds with no event show that no announcement is emitted when nothing of ours is
    // found.
    rig.idleFor(10s);
    EXPECT_TRUE(rig.stages().empty());
  }
  EXPECT_FALSE(foreign->hasExited());
  foreign->sendSignal(SIGKILL);
  runUntilDone(foreign->wait());
}

TEST(EngineSupervisor, StopBeforeTheLaunchEndsThatStart) {
  // A stale sing-box that ignores SIGTERM keeps start in the reaper for 3 s.
  test::TempDir scratch;
  writeFile(scratch.path() / "c.json", "{}");
  ProcessRunner runner;
  auto stale =
      runner.start({{fakeSingBox().string(), "run", "-c", (scratch.path() / "c.json").string()},
                    "",
                    {{"FAKE_SING_BOX_IGNORE_TERM", "1"}}});
  bool ready = false;
  auto sub = stale->onLine([&](OutputStream, const std::string&) { ready = true; });
  ASSERT_TRUE(runUntil([&] { return ready; }));

  fs::path record;
  {
    EngineRig rig({{"FAKE_SING_BOX_RECORD", (scratch.path() / "launched").string()}});
    rig.installFake();
    // A bare pid, with no start time, is enough for the engine to treat the SIGTERM-ignoring fake
    // as stale and wait in the reaper before it launches anything.
    writeFile(rig.stateDir() / "sing-box.pid", std::to_string(stale->pid()));
    bool started = false;
    auto startTask = [&]() -> Task<void> {
      co_await rig.engine->start(kConfig);
      started = true;
    };
    auto t = startTask();
    // The task runs until it first suspends, so start has already emitted connecting before stop
    // is called.
    t.start();
    ASSERT_TRUE(rig.waitForEvents(1));
    runUntilDone(rig.engine->stop());
    // stop completes only after the interrupted start has finished.
    EXPECT_TRUE(started);
    ASSERT_TRUE(rig.waitForEvents(2));
    rig.idleFor(30s);
    EXPECT_EQ(rig.stages(), (std::vector<S>{S::connecting, S::disconnected}));
    EXPECT_EQ(rig.engine->currentPid(), 0);
    EXPECT_EQ(singBoxesIn(rig.stateDir()), std::vector<int>{});
  }
  // The launch record never appeared, so stop kept the fake from ever being launched.
  EXPECT_FALSE(fs::exists(scratch.path() / "launched"));
  stale->sendSignal(SIGKILL);
  runUntilDone(stale->wait());
}

TEST(EngineSupervisor, StartFailuresBecomeAnErrorAndLeaveNothingRunning) {
  {
    SCOPED_TRACE("sing-box not installed");
    EngineRig rig;
    runUntilDone(rig.engine->start(kConfig));
    ASSERT_TRUE(rig.waitForEvents(2));
    EXPECT_EQ(rig.stages(), (std::vector<S>{S::connecting, S::error}));
    // The error names the missing program's path under the state folder's bin directory.
    EXPECT_NE(rig.events[1].status.message->find((rig.stateDir() / "bin/sing-box").string()),
              std::string::npos);
    // Not stuck: once installed, the next start runs.
    rig.installFake();
    runUntilDone(rig.engine->start(kConfig));
    EXPECT_GT(rig.engine->currentPid(), 0);
    runUntilDone(rig.engine->stop());
  }
  {
    SCOPED_TRACE("pid file cannot be written");
    test::TempDir scratch;
    EngineRig rig({{"FAKE_SING_BOX_RECORD", (scratch.path() / "launched").string()}});
    rig.installFake();
    // A non-empty folder where the pid file should go makes the write fail, which can happen only
    // after the child has been launched.
    fs::create_directories(rig.stateDir() / "sing-box.pid" / "blocker");
    runUntilDone(rig.engine->start(kConfig));
    ASSERT_TRUE(rig.waitForEvents(2));
    rig.idleFor(10s);
    EXPECT_EQ(rig.stages(), (std::vector<S>{S::connecting, S::error}));
    EXPECT_NE(rig.events[1].status.message->find("sing-box.pid"), std::string::npos);
    // It had been launched (the pid file comes after the launch); it must not survive
    // unsupervised.
    EXPECT_EQ(singBoxesIn(rig.stateDir()), std::vector<int>{});
    EXPECT_EQ(rig.engine->currentPid(), 0);
  }
  {
    SCOPED_TRACE("state directory is a link to somewhere else");
    EngineRig rig;
    test::TempDir elsewhere;
    fs::create_directories(rig.stateDir().parent_path());
    // The state folder is a symlink; start refuses it and writes nothing into the link's target.
    fs::create_directory_symlink(elsewhere.path(), rig.stateDir());
    runUntilDone(rig.engine->start(kConfig));
    ASSERT_TRUE(rig.waitForEvents(2));
    EXPECT_EQ(rig.stages(), (std::vector<S>{S::connecting, S::error}));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "config.json"));
  }
}

TEST(EngineSupervisor, TheConfigurationLeavesTheDiskWhenTheTunnelStops) {
  const fs::path config = "config.json";
  {
    SCOPED_TRACE("stop");
    EngineRig rig;
    rig.installFake();
    runUntilDone(rig.engine->start(kConfig));
    ASSERT_TRUE(fs::exists(rig.stateDir() / config));
    // While the child runs, forgetConfig keeps the file; the stop that follows removes it.
    rig.engine->forgetConfig();  // sign-out waits for the stop; while running it is kept
    EXPECT_TRUE(fs::exists(rig.stateDir() / config));
    runUntilDone(rig.engine->stop());
    EXPECT_FALSE(fs::exists(rig.stateDir() / config));
  }
  {
    SCOPED_TRACE("sing-box exits on its own");
    // An exit nobody asked for also removes the configuration.
    EngineRig rig(Env{{"FAKE_SING_BOX_EXIT_AFTER_MS", "0"}});
    rig.installFake();
    runUntilDone(rig.engine->start(kConfig));
    ASSERT_TRUE(runUntil([&] { return !rig.events.empty() && rig.stages().back() == S::error; }));
    EXPECT_FALSE(fs::exists(rig.stateDir() / config));
  }
  {
    SCOPED_TRACE("start fails after writing it");
    EngineRig rig;  // nothing installed: the launch fails
    runUntilDone(rig.engine->start(kConfig));
    ASSERT_TRUE(rig.waitForEvents(2));
    EXPECT_EQ(rig.stages().back(), S::error);
    EXPECT_FALSE(fs::exists(rig.stateDir() / config));
  }
  {
    SCOPED_TRACE("left by an earlier run, forgotten at sign-out");
    EngineRig rig;
    fs::create_directories(rig.stateDir());
    writeFile(rig.stateDir() / config, kConfig.dump());
    // With no child running, forgetConfig removes a file left by an earlier run at once.
    rig.engine->forgetConfig();
    EXPECT_FALSE(fs::exists(rig.stateDir() / config));
  }
}
