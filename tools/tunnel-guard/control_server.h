#pragma once

#include <functional>
#include <string>
#include <vector>

#include "request.h"

namespace guard {

// The guard's private socket: only this user's programs get an answer, a few at a time.
class ControlServer {
 public:
  // Answers one request; sets `quit` to end the guard once the answer is out.
  using Handler = std::function<std::string(const Request&, bool& quit)>;

  static constexpr size_t kMaxConnections = 8;

  explicit ControlServer(Handler handler) : handler_(std::move(handler)) {}
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens at `path` (mode 600) in a folder of this user that nobody else may write. Fails
  // when another guard already serves there; a socket file nobody listens on is replaced.
  bool listen(const std::string& path, std::string& error);
  // The descriptors to wait on: the listening socket first, then the connections.
  std::vector<int> fds() const;
  // Handles what `fd` has for us; false when a request asked the guard to end.
  bool handle(int fd);

 private:
  struct Connection {
    int fd;
    RequestReader reader;
  };
  void accept();
  void drop(size_t index);

  Handler handler_;
  std::string path_;
  int listen_ = -1;
  int lock_ = -1;
  std::vector<Connection> connections_;
};

}  // namespace guard
