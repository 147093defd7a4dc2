#pragma once

// The app core's entry, called by the launcher. Exported with C linkage so the launcher needs
// nothing but this header and the library.

#include <gtk/gtk.h>

#ifdef __cplusplus
#include <memory>

#include "platform/keyring_store.h"
#include "platform/url_opener.h"
#endif

#define KIVARO_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Told once, when the app core has drawn its first frame; the launcher shows its window then.
typedef void (*KivaroFirstFrameCallback)(void* data);

// Starts the app core: desktop integration in the background, the app-wide container, and the
// root mounted into `view` (an empty container owned by the launcher). Returns at once; the
// rest runs on the GLib main loop. `argv` (without the program name) is passed through unused.
KIVARO_EXPORT void kivaro_app_main(int argc, char** argv, GtkContainer* view,
                                   KivaroFirstFrameCallback on_first_frame, void* data);

#ifdef __cplusplus
}

namespace kivaro {
// The platform services the launcher's adapters provide; called before kivaro_app_main.
KIVARO_EXPORT void registerKeyringStorePlugin(std::shared_ptr<KeyringStore> store);
KIVARO_EXPORT void registerUrlOpenerPlugin(std::shared_ptr<UrlOpener> opener);
}  // namespace kivaro
#endif
