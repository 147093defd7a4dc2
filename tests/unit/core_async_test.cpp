/*
 * Tests for the coroutine runtime: Task, spawn, TaskScope, SharedTask, the GIO awaiter, Latch and
 * the clocks. Most tests drive a VirtualClock, whose timers run through the main loop via
 * runUntilDone and runUntil, so seconds of test time pass quickly and in a fixed order. The cases
 * check when coroutines start, how exceptions and failures travel to awaiters, handlers or the
 * log, and what happens when owners such as scopes, tasks or the clock itself are destroyed while
 * work is pending.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

#include "core/async/clock.h"
#include "core/async/gerror.h"
#include "core/async/gio_awaiter.h"
#include "core/async/gobject_ptr.h"
#include "core/async/latch.h"
#include "core/async/shared_task.h"
#include "core/async/spawn.h"
#include "core/async/task_scope.h"
#include "support/log_capture.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

using namespace kivaro;
using namespace std::chrono_literals;

namespace {

// Completes without ever suspending.
Task<int> value(int v) {
  co_return v;
}

// Runs the loop until `d` of test time has passed.
void passTime(Clock& clock, Millis d) {
  // The lambda captures nothing, so its temporary closure may die at once. The clock reference and
  // the duration are parameters, which are stored in the coroutine frame.
  runUntilDone([](Clock& c, Millis m) -> Task<void> { co_await c.sleep(m); }(clock, d));
}

Task<int> failsAfterThreeAwaits(Clock& clock) {
  int sum = co_await value(1);
  co_await clock.sleep(10ms);
  sum += co_await value(2);
  // sum is 1 + 2, so the message ends in "3".
  throw std::runtime_error("third step failed after " + std::to_string(sum));
}

Task<std::string> readWithGio(std::string path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  // The lambda captures file by reference. This is sound because the lambda is used inside this
  // coroutine's frame, where file lives until the read ends.
  auto res = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_file_load_contents_async(file.get(), c, cb, d);
  });
  char* data = nullptr;
  gsize len = 0;
  GError* error = nullptr;
  // Passing the length and copying with it below keeps file contents that contain NUL bytes
  // intact.
  g_file_load_contents_finish(file.get(), res, &data, &len, nullptr, &error);
  // Turns a set GError into a thrown GlibError, which the read test catches.
  throwIfError(error);
  std::string out(data, len);
  g_free(data);
  co_return out;
}

}  // namespace

TEST(Task, ExceptionThrownAfterThreeAwaitsReachesTheCaller) {
  VirtualClock clock;
  auto outer = [&]() -> Task<std::string> {
    try {
      co_await failsAfterThreeAwaits(clock);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(runUntilDone(outer()), "third step failed after 3");
}

TEST(Task, AwaitingAFinishedTaskGivesItsValueWithoutRunningItAgain) {
  int runs = 0;
  auto counted = [&]() -> Task<int> {
    ++runs;
    co_return 7;
  };
  auto outer = [&]() -> Task<int> {
    // co_await on an lvalue task runs it here; the counter shows the body ran once.
    auto t = counted();
    int a = co_await t;
    co_return a;
  };
  EXPECT_EQ(runUntilDone(outer()), 7);
  EXPECT_EQ(runs, 1);
}

TEST(Spawn, RunsToItsFirstSuspensionAtOnceAndReportsFailures) {
  VirtualClock clock;
  std::vector<std::string> steps;
  std::string failure;
  // A coroutine lambda's captures live in the closure: it must outlive the coroutine.
  auto body = [&]() -> Task<void> {
    steps.push_back("started");
    co_await clock.sleep(1s);
    steps.push_back("woke");
    throw std::runtime_error("boom");
  };
  // spawn runs the body at once up to its first co_await, and the handler receives any exception
  // it throws later.
  spawn(body(), "failing", [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  });
  // Only "started" so far: the sleep has suspended the body.
  EXPECT_EQ(steps, std::vector<std::string>{"started"});
  ASSERT_TRUE(runUntil([&] { return !failure.empty(); }));
  EXPECT_EQ(steps.size(), 2u);
  EXPECT_EQ(failure, "boom");
}

TEST(Spawn, AFailureNobodyHandlesIsLoggedUnderTheTasksName) {
  // Unhandled failures are logged as "<name> failed: <message>". Ending with a scope does not
  // count as failing, and neither does a failure that a waiter received. All four kinds of task
  // below fail after one second of test time.
  test::capturedLog().clear();
  VirtualClock clock;
  auto fails = [&](std::string why) -> Task<void> {
    co_await clock.sleep(1s);
    throw std::runtime_error(why);
  };
  spawn(fails("keyring locked"), "saving ad blocking");
  TaskScope scope;
  scope.spawn(fails("keyring gone"), "saving the server choice");
  // Work that runs to its end: logged when no waiter was left to receive the failure...
  SharedTask<void>::start(fails("backend refused"), "signing out");
  // ...and not when one received it.
  auto awaited = SharedTask<void>::start(fails("refused again"), "deleting the account");
  bool received = false;
  scope.spawn(
      [](SharedTask<void> work, bool& got) -> Task<void> {
        try {
          co_await work.result();
        } catch (const std::runtime_error&) {
          got = true;
        }
      }(awaited, received),
      "waiting for the deletion");
  // A task ended with its scope has not failed.
  {
    TaskScope gone;
    gone.spawn(fails("never"), "a task of a closed screen");
  }
  passTime(clock, 2s);
  // Drops the last handle to the deletion after it has finished.
  awaited = {};

  EXPECT_TRUE(received);
  EXPECT_EQ(test::kivaroMessages(), (std::vector<std::string>{
                                        "saving ad blocking failed: keyring locked",
                                        "saving the server choice failed: keyring gone",
                                        "signing out failed: backend refused",
                                    }));
  // The failures are logged at debug level, not as warnings or errors.
  for (const auto& line : test::capturedLog()) EXPECT_EQ(line.level, G_LOG_LEVEL_DEBUG);
}

TEST(GioCall, AwaitsARealAsyncFileReadAndItsErrors) {
  test::TempDir dir;
  test::writeFile(dir.path() / "a.txt", "hello");
  EXPECT_EQ(runUntilDone(readWithGio((dir.path() / "a.txt").string())), "hello");
  try {
    runUntilDone(readWithGio((dir.path() / "missing").string()));
    FAIL() << "expected an error";
  } catch (const GlibError& e) {
    EXPECT_TRUE(e.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << e.what();
  }
}

TEST(GioCall, DestroyingAPendingAwaiterCancelsTheCallSafely) {
  // A read of a FIFO nobody writes to never completes on its own.
  test::TempDir dir;
  auto fifo = (dir.path() / "fifo").string();
  // Opening a FIFO with no writer blocks, so the async read stays pending until it is cancelled.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  bool started = false;
  {
    // The closure must outlive its coroutine, which reads the captures through it.
    auto body = [&]() -> Task<std::string> {
      started = true;
      co_return co_await readWithGio(fifo);
    };
    auto t = body();
    t.start();
    EXPECT_TRUE(started);
    // Non-blocking iterations let the read get going before the task is destroyed.
    for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
  }                                       // destroyed while pending
  // The test passes if no crash happens when the cancelled GIO callback is delivered after the
  // task is gone.
  runUntil([] { return false; }, 100ms);  // let the cancelled callback arrive
  SUCCEED();
}

TEST(VirtualClock, SixtySecondsOfOneSecondSleepsTakeWellUnderARealSecond) {
  VirtualClock clock(VirtualClock::defaultStart(), 1ms);
  auto start = clock.now();
  auto realStart = std::chrono::steady_clock::now();
  auto wait = [&]() -> Task<void> {
    auto deadline = clock.now() + 60s;
    while (clock.now() < deadline) co_await clock.sleep(1s);
  };
  runUntilDone(wait());
  // Sixty one-second sleeps advance test time by exactly 60 s, while the real-time check below
  // shows no real waiting.
  EXPECT_EQ(clock.now() - start, std::chrono::duration_cast<WallTime::duration>(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 1s);
}

TEST(VirtualClock, ATimerMayDropTheLastOwnerOfTheClock) {
  auto clock = std::make_shared<VirtualClock>();
  bool fired = false;
  auto timer = clock->schedule(1s, [&] {
    fired = true;
    // Destroys the clock from inside its own timer callback; the loop must keep running
    // afterwards.
    clock.reset();
  });
  ASSERT_TRUE(runUntil([&] { return fired; }));
  EXPECT_EQ(clock, nullptr);
  runUntil([] { return false; }, 50ms);  // the loop goes on without the clock
}

TEST(VirtualClock, FiresTimersInDeadlineOrderAndPeriodicTimersRepeat) {
  VirtualClock clock;
  std::vector<std::string> fired;
  auto a = clock.schedule(3s, [&] { fired.push_back("3s"); });
  auto b = clock.schedule(1s, [&] { fired.push_back("1s"); });
  auto cancelled = clock.schedule(2s, [&] { fired.push_back("2s"); });
  // Resetting the handle cancels the timer before it fires.
  cancelled.reset();
  int ticks = 0;
  auto periodic = clock.every(500ms, [&] { ++ticks; });
  // Timers fire in deadline order, and a deadline exactly at the end of the advance fires. The 500
  // ms timer ticks at 0.5, 1.0, … 3.0 s, which is 6 ticks.
  clock.advance(3s);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "3s"}));
  EXPECT_EQ(ticks, 6);
  // After the handle is released, a further 3 s adds no ticks.
  periodic.reset();
  clock.advance(3s);
  EXPECT_EQ(ticks, 6);
}

TEST(Latch, WaitForReportsWhetherTheEventCameBeforeTheDeadline) {
  VirtualClock clock;
  Latch early, never;
  auto t = clock.schedule(2s, [&] { early.set(); });
  auto run = [&]() -> Task<std::pair<bool, bool>> {
    // The latch is set at 2 s, before the 5 s deadline, so this gives true.
    bool a = co_await early.waitFor(clock, 5s);
    auto before = clock.now();
    bool b = co_await never.waitFor(clock, 5s);
    // An event that never comes waits out the whole deadline before giving false.
    EXPECT_EQ(clock.now() - before, std::chrono::duration_cast<WallTime::duration>(5s));
    co_return std::pair{a, b};
  };
  auto [a, b] = runUntilDone(run());
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
}

TEST(SystemClock, SleepsInRealTime) {
  SystemClock clock;
  auto start = std::chrono::steady_clock::now();
  auto body = [&]() -> Task<void> { co_await clock.sleep(30ms); };
  runUntilDone(body());
  // The sleep takes at least the full 30 ms of real time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(TaskScope, DestroyingTheScopeEndsSuspendedTasksWithoutResumingThem) {
  VirtualClock clock;
  std::vector<std::string> steps;
  auto sleeper = [&](std::string name) -> Task<void> {
    steps.push_back(name + " started");
    co_await clock.sleep(1s);
    steps.push_back(name + " resumed");
  };
  {
    TaskScope scope;
    scope.spawn(sleeper("a"), "sleeping");
    scope.spawn(sleeper("b"), "sleeping");
    // Both tasks are suspended in their sleep, so both are counted.
    EXPECT_EQ(scope.active(), 2u);
  }
  passTime(clock, 5s);
  // Destroying the scope ended the sleepers without resuming them: no "resumed" steps appear.
  EXPECT_EQ(steps, (std::vector<std::string>{"a started", "b started"}));
}

TEST(TaskScope, FinishedTasksLeaveTheScopeAndFailuresReachTheHandler) {
  VirtualClock clock;
  TaskScope scope;
  std::string failure;
  auto fails = [&]() -> Task<int> {
    co_await clock.sleep(10ms);
    throw std::runtime_error("late failure");
  };
  scope.spawn(fails(), "failing", [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  });
  scope.spawn(value(1), "giving a value");
  // value(1) finishes during spawn and leaves the scope at once, so only the sleeping task counts.
  EXPECT_EQ(scope.active(), 1u);
  passTime(clock, 1s);
  EXPECT_EQ(scope.active(), 0u);
  EXPECT_EQ(failure, "late failure");
}

TEST(SharedTask, WorkRunsToItsEndWhenItsWaiterIsDestroyed) {
  VirtualClock clock;
  bool stored = false;
  auto work = [&]() -> Task<int> {
    co_await clock.sleep(1s);
    stored = true;
    co_return 42;
  };
  std::vector<std::string> steps;
  auto follow = [&](SharedTask<int> op) -> Task<void> {
    int v = co_await op.result();
    steps.push_back("followed " + std::to_string(v));
  };
  // SharedTask::start begins the work independently of any waiter.
  auto op = SharedTask<int>::start(work(), "working");
  {
    TaskScope screen;
    screen.spawn(follow(op), "following");
  }
  passTime(clock, 5s);
  EXPECT_TRUE(stored);
  // The destroyed waiter never resumed, so nothing was followed.
  EXPECT_TRUE(steps.empty());
  // A later waiter gets the value at once.
  EXPECT_EQ(runUntilDone(op.result()), 42);

  auto fails = [&]() -> Task<void> {
    co_await clock.sleep(1s);
    throw std::runtime_error("refused");
  };
  auto failed = SharedTask<void>::start(fails(), "failing");
  // A failure is rethrown to whoever awaits the result.
  EXPECT_THROW(runUntilDone(failed.result()), std::runtime_error);
}
