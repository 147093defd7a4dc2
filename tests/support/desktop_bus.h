#pragma once

// Stand-ins for the desktop's side of the session bus: a panel's StatusNotifierWatcher and a
// notification server. Each holds its own connection, as a separate program would.

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace kivaro::test {

// Calls a method and runs the loop until the answer arrives, so a service in this process can
// answer it. Returns the reply (owned by the caller) or nullptr with the error in `error`.
GVariant* busCall(GDBusConnection* connection, const std::string& destination,
                  const std::string& path, const std::string& interface, const std::string& method,
                  GVariant* parameters, std::string* error = nullptr);

// Reads one property over org.freedesktop.DBus.Properties (the reply's inner value).
GVariant* busProperty(GDBusConnection* connection, const std::string& destination,
                      const std::string& path, const std::string& interface,
                      const std::string& name);

// Owns a well-known name on a connection of its own and serves one object.
class BusService {
 public:
  BusService(const std::string& name, const std::string& path, const std::string& xml);
  virtual ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  GDBusConnection* connection() const { return connection_; }

 protected:
  virtual void call(const std::string& sender, const std::string& method, GVariant* parameters,
                    GDBusMethodInvocation* invocation) = 0;
  virtual GVariant* property(const std::string& name) {
    (void)name;
    return nullptr;
  }

 private:
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
};

// A panel's org.kde.StatusNotifierWatcher that records who registers.
class StatusNotifierWatcherDouble : public BusService {
 public:
  struct Item {
    std::string busName;
    std::string path;
  };
  StatusNotifierWatcherDouble();
  const std::vector<Item>& items() const { return items_; }

 protected:
  void call(const std::string& sender, const std::string& method, GVariant* parameters,
            GDBusMethodInvocation* invocation) override;
  GVariant* property(const std::string& name) override;

 private:
  std::vector<Item> items_;
};

// An org.freedesktop.Notifications server that records every notification.
class NotificationServerDouble : public BusService {
 public:
  struct Notice {
    std::string appName;
    uint32_t replacesId = 0;
    std::string summary;
    std::string body;
    std::optional<std::string> desktopEntry;
  };
  NotificationServerDouble();
  const std::vector<Notice>& notices() const { return notices_; }

 protected:
  void call(const std::string& sender, const std::string& method, GVariant* parameters,
            GDBusMethodInvocation* invocation) override;

 private:
  std::vector<Notice> notices_;
  uint32_t nextId_ = 1;
};

}  // namespace kivaro::test
