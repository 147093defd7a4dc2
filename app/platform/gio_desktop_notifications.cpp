/*
 * Sends each DesktopNotice as a GNotification through a GApplication that it references for its
 * own lifetime. The notice's id is passed as the notification id, so a later send with the same id
 * replaces the earlier one. Nothing is sent while the application is unregistered or is a remote
 * instance.
 */
#include <utility>

#include "platform/desktop_notifications.h"

namespace kivaro {

namespace {

class GioDesktopNotifications final : public DesktopNotifications {
 public:
  GioDesktopNotifications(GApplication* application, std::string defaultAction)
      : application_(G_APPLICATION(g_object_ref(application))),
        defaultAction_(std::move(defaultAction)) {}
  ~GioDesktopNotifications() override { g_object_unref(application_); }

  void send(const DesktopNotice& notice) override {
    // An unregistered application has no id to send under; GLib would only complain.
    if (!g_application_get_is_registered(application_) || g_application_get_is_remote(application_))
      return;
    GNotification* n = g_notification_new(notice.title.c_str());
    g_notification_set_body(n, notice.body.c_str());
    g_notification_set_priority(
        n, notice.urgent ? G_NOTIFICATION_PRIORITY_HIGH : G_NOTIFICATION_PRIORITY_NORMAL);
    // Without a default action, a press on the notification just activates the application.
    if (!defaultAction_.empty()) g_notification_set_default_action(n, defaultAction_.c_str());
    g_application_send_notification(application_, notice.id.c_str(), n);
    // Changes made after sending have no effect, so the reference is dropped at once.
    g_object_unref(n);
  }

 private:
  GApplication* application_;
  std::string defaultAction_;
};

}  // namespace

std::shared_ptr<DesktopNotifications> gioDesktopNotifications(GApplication* application,
                                                              std::string defaultAction) {
  return std::make_shared<GioDesktopNotifications>(application, std::move(defaultAction));
}

}  // namespace kivaro
