#pragma once

#include "context/app_context.h"
#include "screens/account.h"
#include "screens/home.h"
#include "screens/main_shell.h"
#include "screens/servers.h"

namespace kivaro {

// What the screens receive from the app's objects: each the pieces it uses, never the whole
// context. The root builds its screens from these, and so do the tests.
HomeScreen::Deps homeDeps(AppContext& context);
ServersScreen::Deps serversDeps(AppContext& context);
AccountScreenServices accountServices(AppContext& context);
MainShell::Deps mainShellDeps(AppContext& context);

}  // namespace kivaro
