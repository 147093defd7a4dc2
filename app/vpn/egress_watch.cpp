/*
 * Drives the egress watch, a coroutine loop that probes an IP echo service and reports connected
 * or no internet, with waits between probes that an EgressWake can end early. The wake holds at
 * most one pending latch. end() and recheck() fire that latch, and pendingRechecks_ says whether a
 * recheck may fire it. settle() runs once before the first probe, and pause() runs after each
 * probe.
 */
#include "vpn/egress_watch.h"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "core/async/latch.h"
#include "core/http/http_client.h"
#include "core/log.h"
#include "core/text.h"

namespace kivaro {

using namespace std::chrono_literals;

void EgressWake::end() {
  // Set before the latch fires, so the woken sleep sees ended_ and reports no recheck.
  ended_ = true;
  // Wakes the waiting watch right here; it finds the wake ended and ends.
  if (auto latch = std::exchange(pending_, nullptr)) latch->set();
}

void EgressWake::recheck() {
  if (ended_ || settling_) return;
  // Only a pause's first sleep (rechecks true) is cut short. Otherwise, as during a probe or the
  // spacing sleep, the ask is only recorded, and the next pause consumes it.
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
  // A recheck asked while the probe ran makes this pause skip its sleep and go straight to the
  // spacing.
  bool rechecked = std::exchange(recheckAsked_, false);
  if (!rechecked) rechecked = co_await sleep(clock, d, true);
  if (!rechecked || ended_) co_return;
  // Routes coming and going fire many changes in a row: they make one probe every few seconds,
  // not one each. The probe that follows answers the changes asked for meanwhile too.
  if (lastRecheck_) {
    // For example, with the last recheck at 100s and a 60s pause starting at 102s, due is min(105,
    // 162) = 105, so it waits 3s more. The start + d bound keeps the spacing from stretching a
    // pause past its own length.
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
  // Cleared only if no newer sleep has replaced it meanwhile.
  if (pending_ == latch) pending_.reset();
  co_return woken && !ended_;
}

Task<std::optional<std::string>> probeEgressIp(Clock& clock, std::string url,
                                               EgressProbeLimits limits) {
  HttpClientOptions options;
  options.connectTimeout = limits.ioTimeout;
  options.receiveTimeout = limits.ioTimeout;
  options.maxBodyBytes = limits.maxBodyBytes;
  std::optional<std::string> body;
  try {
    HttpClient client(clock, options);
    HttpRequest request;
    request.url = std::move(url);
    auto response = co_await client.send(std::move(request), limits.totalLimit);
    body = std::move(response.body);
  } catch (...) {
    logSwallowed("probing the exit address");  // any failure is simply no address
  }
  // A failed request, a body that is not valid UTF-8, or a body that is only whitespace all give
  // no address.
  if (!body || !g_utf8_validate(body->data(), static_cast<gssize>(body->size()), nullptr))
    co_return std::nullopt;
  std::string text = trim(*body);
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

Task<void> watchEgress(std::shared_ptr<Clock> clock, std::string url, EgressProbeLimits limits,
                       std::function<void(VpnStatus)> emit, std::shared_ptr<EgressWake> wake) {
  co_await wake->settle(*clock, 1200ms);
  if (wake->ended()) co_return;
  emit(VpnStatus{VpnStage::verifying});
  int failures = 0;
  while (!wake->ended()) {
    auto ip = co_await probeEgressIp(*clock, url, limits);
    if (wake->ended()) break;
    if (ip) {
      emit(VpnStatus{VpnStage::connected, std::move(ip)});
      failures = 0;
      co_await wake->pause(*clock, 60s);
    } else {
      emit(VpnStatus{VpnStage::noInternet});
      // Backoff after 0, 1, 2 and 3 or more failures: 5, 10, 20 and then 40 capped to 30 seconds.
      co_await wake->pause(*clock, std::chrono::seconds(std::min(5 << std::min(failures, 3), 30)));
      ++failures;
    }
  }
}

}  // namespace kivaro
