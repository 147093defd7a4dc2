/*
 * Tests Query<int>, which runs its fetch function on demand and reports loading, value and failed
 * through state(). HeldFetches makes each fetch a coroutine parked on a Latch and queued oldest
 * first, so the test decides when each fetch answers, with what, and in which order.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>

#include "core/async/latch.h"
#include "state/query.h"

using namespace kivaro;

namespace {

// Fetches that wait until the test answers them, oldest first.
struct HeldFetches {
  struct Pending {
    Latch answered;
    std::optional<int> value;  // none: the fetch fails
  };
  Task<int> fetch() {
    auto pending = std::make_shared<Pending>();
    queue.push_back(pending);
    co_await pending->answered.wait();
    // resumed counts coroutines that continued past the latch, so a test can see that a fetch was
    // abandoned.
    ++resumed;
    if (!pending->value) throw std::runtime_error("backend down");
    co_return *pending->value;
  }
  void answer(size_t index, std::optional<int> value) {
    // index counts fetches in start order; setting the latch resumes that fetch, so the query's
    // state has changed by the time answer returns.
    queue[index]->value = value;
    queue[index]->answered.set();
  }
  std::deque<std::shared_ptr<Pending>> queue;
  int resumed = 0;
};

}  // namespace

TEST(Query, FetchesOnceUntilAskedAgainAndKeepsTheValueWhileRefetching) {
  HeldFetches held;
  Query<int> query([&] { return held.fetch(); });
  EXPECT_FALSE(query.state().loading);
  EXPECT_TRUE(held.queue.empty());

  query.fetch();
  // A second fetch while one is under way starts nothing.
  query.fetch();
  ASSERT_EQ(held.queue.size(), 1u);
  EXPECT_TRUE(query.state().loading);
  held.answer(0, 7);
  EXPECT_FALSE(query.state().loading);
  EXPECT_EQ(query.state().value, 7);
  // Once a value exists, fetch starts nothing more; only refetch does.
  query.fetch();
  EXPECT_EQ(held.queue.size(), 1u);

  query.refetch();
  ASSERT_EQ(held.queue.size(), 2u);
  EXPECT_TRUE(query.state().loading);
  EXPECT_EQ(query.state().value, 7);
  // A failed refetch sets failed and drops the value it had kept while loading.
  held.answer(1, std::nullopt);
  EXPECT_TRUE(query.state().failed);
  EXPECT_FALSE(query.state().value.has_value());
}

TEST(Query, AnAnswerOvertakenByARefetchIsIgnored) {
  HeldFetches held;
  Query<int> query([&] { return held.fetch(); });
  query.fetch();
  query.refetch();
  ASSERT_EQ(held.queue.size(), 2u);
  held.answer(1, 2);
  EXPECT_EQ(query.state().value, 2);
  held.answer(0, 1);  // late, and older
  EXPECT_EQ(query.state().value, 2);
  EXPECT_FALSE(query.state().loading);
}

TEST(Query, AFetchUnderWayEndsWithItsQuery) {
  HeldFetches held;
  auto query = std::make_unique<Query<int>>([&] { return held.fetch(); });
  query->fetch();
  ASSERT_EQ(held.queue.size(), 1u);
  // Destroying the query ends its pending fetch, so a later answer does not resume the coroutine.
  query.reset();
  held.answer(0, 3);  // nobody waits any more
  EXPECT_EQ(held.resumed, 0);
}
