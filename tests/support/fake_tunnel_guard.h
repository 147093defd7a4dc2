#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/async/latch.h"
#include "vpn/tunnel_guard.h"

namespace kivaro::test {

// A guard that records what the controller asks of it, without a process or a firewall.
// arm() can be held open or made to fail; lose() plays a guard killed behind the app's back.
class FakeTunnelGuard : public TunnelGuard {
 public:
  Task<std::optional<GuardStatus>> status() override {
    ++statusCalls;
    if (!running) co_return std::nullopt;
    co_return held;
  }
  Task<void> arm(GuardRules rules) override {
    armed.push_back(rules);
    if (holdArm) co_await releaseArm.wait();
    if (armFailure) throw GuardError(*armFailure);
    running = true;
    held = GuardStatus{true, rules, held.rejected};
  }
  Task<void> disarm() override {
    ++disarms;
    running = false;
    held = GuardStatus{};
    co_return;
  }
  Subscription onLost(std::function<void()> fn) override { return lost_.connect(std::move(fn)); }

  // The guard dies (killed, crashed): its block is gone.
  void lose() {
    running = false;
    held = GuardStatus{};
    lost_.emit();
  }
  // A guard of an earlier run holds `rules` already.
  void leftArmed(GuardRules rules) {
    running = true;
    held = GuardStatus{true, std::move(rules), 0};
  }
  bool isArmed() const { return running && held.armed; }

  std::vector<GuardRules> armed;  // every arm() asked, in order
  int disarms = 0;
  int statusCalls = 0;
  std::optional<std::string> armFailure;
  bool holdArm = false;
  Latch releaseArm;

 private:
  bool running = false;
  GuardStatus held;
  Signal<> lost_;
};

}  // namespace kivaro::test
