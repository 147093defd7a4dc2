#pragma once

#include <netinet/in.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace fake_sing_box {

// Whether this process may make network devices (CAP_NET_ADMIN effective).
bool hasNetAdmin();

// The tun inbound's device and sing-box's own traffic to its server, marked like the real
// one's: what a firewall has to let through for the tunnel to work.
class Tunnel {
 public:
  // From the configuration's first tun inbound and first outbound with a server; none with
  // `error` set when the device cannot be made.
  static std::optional<Tunnel> open(const nlohmann::json& config, int sendEveryMs,
                                    std::string& error);
  Tunnel(Tunnel&& other) noexcept;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  Tunnel& operator=(Tunnel&&) = delete;
  ~Tunnel();

  const std::string& name() const { return name_; }
  // Sends to the server when the next packet is due.
  void tick();

 private:
  Tunnel() = default;

  std::string name_;
  int device_ = -1;
  int socket_ = -1;
  sockaddr_storage server_{};
  socklen_t serverLength_ = 0;
  std::chrono::milliseconds every_{20};
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace fake_sing_box
