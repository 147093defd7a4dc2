// Prints figures for the backend client: decoding and reading 1 MB answers, and a full
// createAccount -> me round trip against tools/devbackend on loopback.
//   bench_backend_client [rounds]   (default 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/bff_client.h"
#include "api/error_body.h"
#include "api/models.h"
#include "support/devbackend_process.h"
#include "support/fake_keyring_store.h"
#include "support/run_loop.h"

using namespace kivaro;
using Steady = std::chrono::steady_clock;

namespace {

// Timings in milliseconds over one series of samples.
struct Stats {
  double median, p90, min;
};

// Sorts a copy of the samples and picks by index: for 20 samples the median is element 10 and p90
// element 18. Needs at least one sample.
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front()};
}

// Runs f n times, timing each call on the steady clock.
Stats time(int n, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Steady::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  return stats(ms);
}

// Grows the list until its JSON reaches `bytes`. The size is measured only at i = 0, 256, 512 and
// so on, not after every entry, so the answer may overshoot the target by up to 255 devices.
std::string devicesAnswer(size_t bytes) {
  Json list = Json::array();
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    list.push_back({{"id", "dev-" + std::to_string(i) + "-4f1c2a9e"},
                    {"name", "Laptop number " + std::to_string(i)},
                    {"createdAt", "2024-01-02T03:04:05Z"},
                    {"lastSeenAt", "2024-05-06T07:08:09.123+02:00"},
                    {"thisDevice", i == 0}});
    if (i % 256 == 0) text = Json({{"devices", list}, {"limit", 5}}).dump();
  }
  return Json({{"devices", list}, {"limit", 5}}).dump();
}

std::string meAnswer(size_t bytes) {
  // A Me record padded with keys the client ignores.
  Json me = {{"status", "ACTIVE"},
             {"expireAt", "2025-01-01T00:00:00Z"},
             {"hasRecoveryEmail", true},
             {"devices", {{"count", 2}, {"limit", 5}, {"thisDeviceRegistered", true}}},
             {"freePlan", {{"active", false}, {"periodEnd", "2024-06-01T00:00:00Z"}}}};
  Json padding = Json::array();
  while (padding.size() * 40 < bytes) padding.push_back("padding padding padding padding pad");
  me["history"] = padding;
  return me.dump();
}

void report(const char* what, const Stats& s, double mb = 0) {
  std::printf("%-44s median %8.3f ms  p90 %8.3f ms  min %8.3f ms", what, s.median, s.p90, s.min);
  // Throughput from the median: 1 MB with a 5 ms median prints 200 MB/s.
  if (mb > 0) std::printf("  (%.0f MB/s)", mb / (s.median / 1000));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // A non-number parses as 0 and is raised to 1; with no argument there are 50 rounds.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

  // 1 << 20 bytes is 1 MiB, the target size of both answers.
  std::string devices = devicesAnswer(1 << 20);
  std::string me = meAnswer(1 << 20);
  std::printf("devices answer: %zu bytes, %zu devices; Me answer: %zu bytes\n", devices.size(),
              DevicesResponse::fromJson(Json::parse(devices)).devices.size(), me.size());
  // Every timed body adds to sink, and main returns 1 if it stays zero, so the decoded results are
  // used.
  size_t sink = 0;
  report("devices: plain Json::parse", time(20, [&] { sink += Json::parse(devices).size(); }),
         devices.size() / 1e6);
  // Same input as the plain parse above, so the two lines show what the depth guard costs.
  report("devices: depth-guarded decode", time(20, [&] { sink += parseJsonBody(devices)->size(); }),
         devices.size() / 1e6);
  report(
      "devices: decode + DevicesResponse::fromJson",
      time(20,
           [&] {
             sink +=
                 DevicesResponse::fromJson(decodeBody(devices, "application/json")).devices.size();
           }),
      devices.size() / 1e6);
  report(
      "Me: decode + Me::fromJson",
      time(20, [&] { sink += Me::fromJson(decodeBody(me, "application/json")).hasRecoveryEmail; }),
      me.size() / 1e6);

  kivaro::test::DevBackendProcess backend;
  // A high rate limit on account calls, so the timed createAccount rounds are not throttled.
  backend.setRateLimit("account", 1000000, 1);
  SystemClock clock;
  auto keyring = std::make_shared<kivaro::test::FakeKeyringStore>();
  BffClient client(clock, keyring, backend.url());
  // The token is loaded from the fake keyring before any call is made.
  runUntilDone(client.loadToken());
  auto roundTrip = [&]() -> Task<void> {
    co_await client.createAccount();
    co_await client.me();
  };
  runUntilDone(roundTrip());  // warm-up: connection and first-use costs
  char label[64];
  std::snprintf(label, sizeof label, "createAccount -> me on loopback (n=%d)", rounds);
  // Each timed round is one createAccount followed by one me, both run to completion.
  report(label, time(rounds, [&] { runUntilDone(roundTrip()); }));
  return sink == 0 ? 1 : 0;
}
