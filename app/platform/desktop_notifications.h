#pragma once

#include <memory>
#include <string>

#include <gio/gio.h>

namespace kivaro {

// One desktop notification. A later one with the same id replaces it on screen.
struct DesktopNotice {
  std::string id;
  std::string title;
  std::string body;
  bool urgent = false;
};

// Shows notifications through the desktop, which also decides whether they appear at all.
class DesktopNotifications {
 public:
  virtual ~DesktopNotifications() = default;
  virtual void send(const DesktopNotice& notice) = 0;
};

// Sends through GNotification on `application` (registered, with its id); a press on the
// notification activates `defaultAction` ("app.<name>") when it is not empty.
std::shared_ptr<DesktopNotifications> gioDesktopNotifications(GApplication* application,
                                                              std::string defaultAction);

}  // namespace kivaro
