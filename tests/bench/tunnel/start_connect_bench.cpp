// Prints the time from the session's start to a connected tunnel for a start hidden in the tray
// with "Connect when Kivaro starts" on: the app's objects are built as at start (no window is
// shown), the stored session is restored from the local backend, and the real engine runs the
// sing-box stand-in with the administrator step already done. Median and 90th percentile of N
// starts (default 20); the engine's fixed 1.2 s wait before it verifies is part of the figure.
// Usage: bench_start_connect [starts]. Needs root for setcap on the installed copy.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "context/app_context.h"
#include "support/devbackend_process.h"
#include "support/engine_rig.h"
#include "support/fake_keyring_store.h"
#include "support/run_loop.h"

using namespace kivaro;
using Steady = std::chrono::steady_clock;

namespace {

double at(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  test::DevBackendProcess backend;
  auto clock = std::make_shared<SystemClock>();
  test::TempDir home;
  test::Standins standins;
  LinuxVpnEngineOptions options =
      test::appEngineOptions(clock, home, standins, backend.url() + "/ip");
  // DNS may be set already: a start after the one administrator step.
  for (auto& [name, value] : options.childEnvironment)
    if (name == "KIVARO_PKCHECK_EXIT") value = "0";
  auto engine = LinuxVpnEngine::create(std::move(options));
  if (!runUntilDone(engine->prepare()) || runUntilDone(engine->prepareNeedsPrompt())) {
    std::printf("start to connected: the administrator step cannot be done here (needs root)\n");
    return 1;
  }
  auto account = backend.createAccount();
  backend.editAccount(account.number, {{"status", "ACTIVE"}, {"expireAt", "2099-01-01T00:00:00Z"}});

  // One keyring for every start, as on one machine: the device registered by the first start
  // is the same device later.
  auto keyring = std::make_shared<test::FakeKeyringStore>();
  keyring->values["kivaro_session"] = account.token;
  keyring->values["kivaro_account_number"] = account.number;
  keyring->values["connect_on_start"] = "1";
  std::vector<double> ms;
  for (int i = 0; i < starts; ++i) {
    AppServices services;
    services.clock = clock;
    services.keyring = keyring;
    services.bffBaseUrl = backend.url();
    services.createEngine = [engine] { return engine; };
    services.appVersion = []() -> Task<std::string> { co_return "1.0.0 (1)"; };
    services.autostart = {[](std::string_view) { return std::nullopt; }, ""};
    const auto began = Steady::now();
    auto context = std::make_unique<AppContext>(services);
    const bool up = runUntil([&] { return context->vpn.state().stage == VpnStage::connected; },
                             std::chrono::seconds(30));
    const double took = std::chrono::duration<double, std::milli>(Steady::now() - began).count();
    if (!up) {
      std::printf("start %d never connected\n", i + 1);
      return 1;
    }
    ms.push_back(took);
    runUntilDone(context->vpn.disconnect());
    runUntil([&] { return !context->session.registering(); }, std::chrono::seconds(5));
    context.reset();
  }
  std::printf("hidden start, session start to connected (%d starts): median %.0f ms, p90 %.0f ms\n",
              starts, at(ms, 0.5), at(ms, 0.9));
  return 0;
}
