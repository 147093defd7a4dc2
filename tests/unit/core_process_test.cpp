/*
 * Exercises ProcessRunner and the processes it starts, using real /bin/sh children driven by the
 * test run loop. run() gives a task whose result holds the exit code and the collected stdout and
 * stderr, each without its final newline. start() returns a live process: its onLine subscription
 * receives each split line until wait() completes, and start throws LaunchError when the program
 * cannot be executed. Timed waits take a VirtualClock, and a clock.hold() handle keeps that clock
 * from running out a limit while a real exit is still under way.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "core/async/clock.h"
#include "core/process/process_runner.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

using namespace kivaro;
using namespace std::chrono_literals;

namespace {
// Wraps a script as the argv of /bin/sh -c, with an empty working directory and no environment
// entries, so the shell does the quoting in tests that want it.
ProcessOptions sh(const std::string& script) {
  return {{"/bin/sh", "-c", script}, "", {}};
}
}  // namespace

TEST(ProcessRunner, CollectsBothStreamsAndTheExitCode) {
  ProcessRunner runner;
  // stderr lands only in r.err, so the interleaving of the two streams leaks into neither string.
  auto r = runUntilDone(runner.run(sh("echo out1; echo err1 >&2; echo out2; exit 3")));
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "out1\nout2");
  EXPECT_EQ(r.err, "err1");
}

TEST(ProcessRunner, PassesWorkingDirectoryAndEnvironmentChanges) {
  test::TempDir dir;
  ProcessRunner runner;
  ProcessOptions o = sh("pwd; echo \"[$KIVARO_X][${HOME-unset}]\"");
  o.workingDirectory = dir.str();
  // A nullopt value removes the variable, so ${HOME-unset} falls back to its default, and a value
  // containing a space arrives intact.
  o.environment = {{"KIVARO_X", "a b"}, {"HOME", std::nullopt}};
  auto r = runUntilDone(runner.run(o));
  EXPECT_EQ(r.out, dir.str() + "\n[a b][unset]");
}

TEST(ProcessRunner, ArgumentsReachTheProgramUnsplitAndUnexpanded) {
  ProcessRunner runner;
  // No shell is involved: printf gets four arguments after its format, so the space, $HOME and the
  // quotes come back literally, each followed by |.
  auto r = runUntilDone(runner.run({{"/usr/bin/printf", "%s|", "a b", "$HOME", "'q'"}, "", {}}));
  EXPECT_EQ(r.out, "a b|$HOME|'q'|");
}

TEST(ProcessRunner, TellsCannotBeLaunchedApartFromRanAndFailed) {
  ProcessRunner runner;
  // A missing program and a script file that cannot be executed both throw from start itself,
  // while /bin/false launches normally and only reports exit code 1.
  EXPECT_THROW(runner.start({{"/nonexistent/program"}, "", {}}), LaunchError);
  test::TempDir dir;
  test::writeFile(dir.path() / "notexec", "#!/bin/sh\n");
  EXPECT_THROW(runner.start({{(dir.path() / "notexec").string()}, "", {}}), LaunchError);
  EXPECT_EQ(runUntilDone(runner.run({{"/bin/false"}, "", {}})).exitCode, 1);
}

TEST(ProcessRunner, SplitsLinesAtLfCrAndCrlfAndRepairsInvalidUtf8) {
  ProcessRunner runner;
  // Trace: \r\n ends a, a lone \r ends b, \n ends c and d, the empty line of \n\n is kept, and the
  // invalid byte \377 becomes U+FFFD (EF BF BD) between e and f, whose unterminated tail is still
  // emitted.
  auto p = runner.start(sh("printf 'a\\r\\nb\\rc\\nd\\n\\ne\\377f'"));
  std::vector<std::string> lines;
  auto sub = p->onLine([&](OutputStream, const std::string& l) { lines.push_back(l); });
  runUntilDone(p->wait());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d", "",
                                             "e\xEF\xBF\xBD"
                                             "f"}));
}

TEST(LineSplitter, HandlesCrlfSplitAcrossChunks) {
  LineSplitter s;
  std::vector<std::string> lines;
  auto emit = [&](std::string l) { lines.push_back(l); };
  // The \r ends this chunk, so the splitter has to wait for the next byte to know whether it is
  // part of a \r\n pair; finish then flushes two, which has no line end.
  s.feed("one\r", 4, emit);
  s.feed("\ntwo", 4, emit);
  s.finish(emit);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(ProcessRunner, OutputThatNeverEndsItsLineOrNeverStopsIsCapped) {
  ProcessRunner runner;
  // 8 MiB without a line end, then a short line; then 600,000 short lines.
  auto p = runner.start(sh("head -c 8388608 /dev/zero | tr '\\0' a; echo; echo after"));
  std::vector<size_t> lengths;
  auto sub = p->onLine([&](OutputStream, const std::string& l) { lengths.push_back(l.size()); });
  runUntilDone(p->wait());
  // The endless line is cut to kMaxLineBytes, and the rest of it up to its newline is dropped
  // rather than emitted as further lines; the short line after it, 5 bytes, arrives whole.
  EXPECT_EQ(lengths, (std::vector<size_t>{kMaxLineBytes, 5}));

  // run() caps collected output at kMaxRunOutputBytes by keeping the newest whole lines, while the
  // small stderr is kept in full.
  auto r = runUntilDone(runner.run(sh("seq 1 600000; seq 1 3 >&2")));
  EXPECT_LE(r.out.size(), kMaxRunOutputBytes);
  EXPECT_GT(r.out.size(), kMaxRunOutputBytes - 10);
  // The last lines, each whole: consecutive numbers up to the very last one.
  std::vector<long> kept;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) kept.push_back(std::stol(line));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), 600000);
  // last - first + 1 equals the count only if no line is missing or cut; for example, 599990 to
  // 600000 is 11 lines.
  EXPECT_EQ(kept.back() - kept.front() + 1, static_cast<long>(kept.size()));
  EXPECT_EQ(r.err, "1\n2\n3");
}

TEST(Process, SignalsGiveNegativeExitCodesAndWaitForHonoursItsLimit) {
  VirtualClock clock(VirtualClock::defaultStart(), 20ms);
  ProcessRunner runner;
  // The shell ignores TERM, and its ready line tells the test that the trap is in place before any
  // signal is sent.
  auto stubborn = runner.start(sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  bool ready = false;
  auto sub = stubborn->onLine([&](OutputStream, const std::string&) { ready = true; });
  ASSERT_TRUE(runUntil([&] { return ready; }));
  stubborn->sendSignal(SIGTERM);
  // waitFor gives false once 5 virtual seconds pass without an exit.
  EXPECT_FALSE(runUntilDone(stubborn->waitFor(clock, 5s)));
  stubborn->sendSignal(SIGKILL);
  // Death by a signal reports the negated signal number as the exit code.
  EXPECT_EQ(runUntilDone(stubborn->wait()), -SIGKILL);

  auto polite = runner.start(sh("exec sleep 30"));
  // Its exit takes real time: the limit must not run out before it is seen.
  TimerHandle ending = clock.hold();
  polite->sendSignal(SIGTERM);
  EXPECT_TRUE(runUntilDone(polite->waitFor(clock, 5s)));
  EXPECT_EQ(polite->exitCode(), -SIGTERM);
  polite->sendSignal(SIGTERM);  // after the exit: ignored, no crash
}

TEST(Process, TerminateKillsOnlyWhatOutlastsItsGrace) {
  struct Case {
    const char* name;
    const char* script;
    int exitCode;
    Millis took;
  } cases[] = {
      {"ends when asked", "echo ready; exec sleep 30", -SIGTERM, 0ms},
      {"ignores the request", "trap '' TERM; echo ready; while :; do sleep 0.05; done", -SIGKILL,
       5s},
      {"already gone", "echo ready; exit 3", 3, 0ms},
  };
  // Each case gets its own clock and runner; took is the virtual time terminate must use: none
  // when the child ends on request or has already ended, and the full 5 s grace before SIGKILL
  // when it ignores TERM.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock(VirtualClock::defaultStart(), 20ms);
    ProcessRunner runner;
    auto child = runner.start(sh(c.script));
    bool ready = false;
    auto sub = child->onLine([&](OutputStream, const std::string&) { ready = true; });
    ASSERT_TRUE(runUntil([&] { return ready; }));
    // The already-gone case is reaped first, so terminate meets a finished process and must keep
    // its exit code 3.
    if (c.exitCode > 0) runUntilDone(child->wait());
    // A child that ends when asked is waited for in real time: the grace must not run out
    // before its exit is seen.
    TimerHandle answering = c.took == 0ms ? clock.hold() : TimerHandle();
    const WallTime from = clock.now();
    runUntilDone(child->terminate(clock, 5s));
    EXPECT_EQ(child->exitCode(), c.exitCode);
    // Exact equality: terminate may wait no virtual time beyond its grace, and none at all for a
    // child that ends promptly.
    EXPECT_EQ(clock.now() - from, std::chrono::duration_cast<WallTime::duration>(c.took));
  }
}
