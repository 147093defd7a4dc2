#pragma once

// The app core's entry, called by the launcher. It lives in libkivaro_splash.so, which needs
// nothing but GTK: the launcher links it, and it loads the rest of the app core
// (libkivaro_core.so, with networking, dates, QR codes and the panel indicator) only once the
// window's first frame is on screen. Exported with C linkage so the launcher needs nothing but
// this header and that library.

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/platform_services.h"

#define KIVARO_EXPORT __attribute__((visibility("default")))

extern "C" {

// Told once, when the app core has drawn its first frame; the launcher shows its window then.
typedef void (*KivaroFirstFrameCallback)(void* data);

// Starts the app core: the splash face mounted into `view` (an empty container owned by the
// launcher) as the first frame; after it, the rest of the app core is loaded, and desktop
// integration, the app-wide container and the root (in the face's place) follow. Returns at
// once; the rest runs on the GLib main loop. `platform` holds the launcher's adapters (keyring
// store, URL opener); `argv` (without the program name) is passed through unused.
KIVARO_EXPORT void kivaro_app_main(int argc, char** argv, const kivaro::PlatformServices& platform,
                                   GtkContainer* view, KivaroFirstFrameCallback on_first_frame,
                                   void* data);
}

namespace kivaro {
// What the entry hands to the rest of the app core once the first frame is on screen.
struct AppStart {
  std::vector<std::string> arguments;
  PlatformServices platform;
  // The launcher's view, showing `splash`; the root takes its place.
  GtkContainer* view = nullptr;
  GtkWidget* splash = nullptr;
};
}  // namespace kivaro

// The rest of the app core's start, in libkivaro_core.so: looked up by this name once that
// library is loaded. It keeps what it needs of `start`.
extern "C" KIVARO_EXPORT void kivaro_core_start(const kivaro::AppStart& start);
inline constexpr char kKivaroCoreStartSymbol[] = "kivaro_core_start";
inline constexpr char kKivaroCoreLibrary[] = "libkivaro_core.so";

// An instance started hidden answers on the session bus under this name, with the
// application's actions at this path: a later start asks it for "show-window" instead of
// opening a second window.
inline constexpr char kKivaroHiddenBusName[] = "com.kivarovpn.kivaro.Hidden";
inline constexpr char kKivaroHiddenObjectPath[] = "/com/kivarovpn/kivaro/Hidden";
