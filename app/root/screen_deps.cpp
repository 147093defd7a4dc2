/*
 * Assembles each screen's dependency bundle by picking the pieces it uses out of the app context.
 * mainShellDeps nests the other three. serversDeps reads the servers provider once, at the time of
 * the call.
 */
#include "root/screen_deps.h"

namespace kivaro {

HomeScreen::Deps homeDeps(AppContext& context) {
  return {context.session, context.vpn,     context.updates,    context.locale,
          context.router,  context.clock(), context.urlOpener()};
}

ServersScreen::Deps serversDeps(AppContext& context) {
  return {context.providers().serversProvider.read(), context.vpn, context.locale};
}

AccountScreenServices accountServices(AppContext& context) {
  // The push callback holds the router by reference, so the router must outlive these services. It
  // always pushes without an extra value.
  return {context.session,
          context.vpn,
          context.locale,
          context.clock(),
          context.urlOpener(),
          [&router = context.router](const std::string& path) { router.push(path); },
          context.providers().appVersionProvider,
          context.startup};
}

MainShell::Deps mainShellDeps(AppContext& context) {
  return {homeDeps(context), serversDeps(context), accountServices(context)};
}

}  // namespace kivaro
