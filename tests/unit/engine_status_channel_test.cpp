#include <gtest/gtest.h>

#include "support/run_loop.h"
#include "vpn/vpn_engine.h"

using namespace kivaro;
using S = VpnStage;

namespace {
// Lets every pending turn of the loop run.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}
}  // namespace

TEST(EngineStatusChannel, DeliversLaterInOrderToEveryListenerFromItsSubscriptionOn) {
  StatusChannel channel;
  std::vector<S> a, b, c;
  auto subA = channel.listen([&](const VpnStatus& s) { a.push_back(s.stage); });
  channel.add({S::connecting});
  // Subscribed after the add but before delivery: still not its event.
  auto subB = channel.listen([&](const VpnStatus& s) { b.push_back(s.stage); });
  EXPECT_TRUE(a.empty());  // nothing is delivered inside add
  channel.add({S::verifying});
  channel.add({S::connected, "192.0.2.1"});
  drain();
  EXPECT_EQ(a, (std::vector<S>{S::connecting, S::verifying, S::connected}));
  EXPECT_EQ(b, (std::vector<S>{S::verifying, S::connected}));

  // A listener may leave (or make another leave) from inside its callback.
  Subscription subC;
  subC = channel.listen([&](const VpnStatus& s) {
    c.push_back(s.stage);
    subC.reset();
    subB.reset();
  });
  channel.add({S::disconnecting});
  channel.add({S::disconnected});
  drain();
  EXPECT_EQ(c, (std::vector<S>{S::disconnecting}));
  // b was called before c for the first of the two (subscription order), never again after.
  EXPECT_EQ(b, (std::vector<S>{S::verifying, S::connected, S::disconnecting}));
  EXPECT_EQ(a.back(), S::disconnected);
}

TEST(EngineStatusChannel, EventsAddedWhileDeliveringComeOnALaterTurn) {
  StatusChannel channel;
  std::vector<S> seen;
  auto sub = channel.listen([&](const VpnStatus& s) {
    seen.push_back(s.stage);
    if (s.stage == S::connecting) channel.add({S::error, std::nullopt, "x"});
  });
  channel.add({S::connecting});
  channel.add({S::verifying});
  drain();
  EXPECT_EQ(seen, (std::vector<S>{S::connecting, S::verifying, S::error}));
}

TEST(EngineStatusChannel, DestroyedChannelLeavesNoPendingDelivery) {
  std::vector<S> seen;
  {
    StatusChannel channel;
    auto sub = channel.listen([&](const VpnStatus& s) { seen.push_back(s.stage); });
    channel.add({S::connecting});
  }
  drain();
  EXPECT_TRUE(seen.empty());
}
