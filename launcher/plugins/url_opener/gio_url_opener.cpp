#include "gio_url_opener.h"

#include <gio/gio.h>

#include <string>

#include "core/async/gio_awaiter.h"

namespace kivaro {

namespace {

class GioUrlOpener : public UrlOpener {
 public:
  Task<bool> open(std::string uri) override {
    // Only absolute URIs with a scheme go to the desktop; anything else is refused here.
    char* scheme = g_uri_parse_scheme(uri.c_str());
    bool valid = scheme != nullptr;
    g_free(scheme);
    if (!valid) co_return false;
    AsyncResult result =
        co_await GioCall([&uri](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, c, cb, d);
        });
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri_finish(result, &error);
    if (error) g_error_free(error);
    co_return ok != FALSE;
  }
};

}  // namespace

std::shared_ptr<UrlOpener> createGioUrlOpener() {
  return std::make_shared<GioUrlOpener>();
}

}  // namespace kivaro
