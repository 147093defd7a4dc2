#pragma once

#include <string>
#include <string_view>

namespace guard {

// A bare connection to the session bus, made only to learn when the session ends: the bus
// closes it then. No library: a unix socket, SASL EXTERNAL and Hello.
class SessionBus {
 public:
  SessionBus() = default;
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Connects to the first address of `addresses` (DBUS_SESSION_BUS_ADDRESS) that answers and
  // registers with Hello; false with `error` set when none does.
  bool connect(std::string_view addresses, std::string& error);
  int fd() const { return fd_; }
  // Reads and drops what the bus sent; false once the bus has closed the connection.
  bool drain();

 private:
  bool connectOne(std::string_view address, std::string& error);
  bool authenticate(std::string& error);
  bool hello(std::string& error);

  int fd_ = -1;
};

}  // namespace guard
