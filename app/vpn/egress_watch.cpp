#include "vpn/egress_watch.h"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "core/async/latch.h"
#include "core/async/spawn.h"
#include "core/http/http_client.h"
#include "core/log.h"
#include "core/text.h"

namespace kivaro {

using namespace std::chrono_literals;

namespace {

struct ProbeState {
  Latch done;
  std::optional<std::string> body;
};

// Holds the clock as well as the client: the client times out on it, and the request may run
// out after the probe that asked for it has gone.
Task<void> runProbe(std::shared_ptr<Clock> clock, std::shared_ptr<HttpClient> client,
                    std::string url, std::shared_ptr<ProbeState> state) {
  (void)clock;
  try {
    HttpRequest request;
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request));
    state->body = std::move(response.body);
  } catch (...) {
    logSwallowed("probing the exit address");  // any failure is simply no address
  }
  state->done.set();
}

}  // namespace

void EgressWake::end() {
  ended_ = true;
  // Wakes the waiting watch right here; it finds itself no longer current and ends.
  if (auto latch = std::exchange(pending_, nullptr)) latch->set();
}

void EgressWake::recheck() {
  if (ended_ || settling_) return;
  if (pending_ && pendingRechecks_) {
    std::exchange(pending_, nullptr)->set();
    return;
  }
  recheckAsked_ = true;
}

Task<void> EgressWake::settle(Clock& clock, Millis d) {
  settling_ = true;
  co_await sleep(clock, d, false);
  settling_ = false;
}

Task<void> EgressWake::pause(Clock& clock, Millis d) {
  const WallTime start = clock.now();
  bool rechecked = std::exchange(recheckAsked_, false);
  if (!rechecked) rechecked = co_await sleep(clock, d, true);
  if (!rechecked || ended_) co_return;
  // Routes coming and going fire many changes in a row: they make one probe every few seconds,
  // not one each. The probe that follows answers the changes asked for meanwhile too.
  if (lastRecheck_) {
    const WallTime due = std::min(*lastRecheck_ + kRecheckSpacing, start + d);
    if (clock.now() < due)
      co_await sleep(clock, std::chrono::duration_cast<Millis>(due - clock.now()), false);
  }
  recheckAsked_ = false;
  lastRecheck_ = clock.now();
}

Task<bool> EgressWake::sleep(Clock& clock, Millis d, bool rechecks) {
  if (ended_) co_return false;
  auto latch = std::make_shared<Latch>();
  pending_ = latch;
  pendingRechecks_ = rechecks;
  const bool woken = co_await latch->waitFor(clock, d);
  if (pending_ == latch) pending_.reset();
  co_return woken && !ended_;
}

Task<std::optional<std::string>> probeEgressIp(std::shared_ptr<Clock> clock, std::string url,
                                               EgressProbeLimits limits) {
  HttpClientOptions options;
  options.connectTimeout = limits.ioTimeout;
  options.receiveTimeout = limits.ioTimeout;
  options.maxBodyBytes = limits.maxBodyBytes;
  std::shared_ptr<HttpClient> client;
  try {
    client = std::make_shared<HttpClient>(*clock, options);
  } catch (...) {
    logSwallowed("preparing the exit-address probe");
    co_return std::nullopt;
  }
  auto state = std::make_shared<ProbeState>();
  // The request runs out on its own (it wakes this probe from inside itself, so the probe cannot
  // own it); closing the client when the probe ends, whichever way, ends it at once.
  struct CloseWhenDone {
    std::shared_ptr<HttpClient> client;
    ~CloseWhenDone() { client->close(); }
  } closer{client};
  spawn(runProbe(clock, client, std::move(url), state), "probing the exit address");
  // A body that trickles in forever must not hold the loop: the whole exchange has a limit.
  bool finished = co_await state->done.waitFor(*clock, limits.totalLimit);
  client->close();
  if (!finished || !state->body) co_return std::nullopt;
  const std::string& body = *state->body;
  if (!g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr))
    co_return std::nullopt;
  std::string text = trim(body);
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

Task<void> watchEgress(std::shared_ptr<Clock> clock, std::string url, EgressProbeLimits limits,
                       std::function<bool()> current, std::function<void(VpnStatus)> emit,
                       std::shared_ptr<EgressWake> wake) {
  co_await wake->settle(*clock, 1200ms);
  if (!current()) co_return;
  emit(VpnStatus{VpnStage::verifying});
  int failures = 0;
  while (current()) {
    auto ip = co_await probeEgressIp(clock, url, limits);
    if (!current()) break;
    if (ip) {
      emit(VpnStatus{VpnStage::connected, std::move(ip)});
      failures = 0;
      co_await wake->pause(*clock, 60s);
    } else {
      emit(VpnStatus{VpnStage::noInternet});
      co_await wake->pause(*clock, std::chrono::seconds(std::min(5 << std::min(failures, 3), 30)));
      ++failures;
    }
  }
}

}  // namespace kivaro
