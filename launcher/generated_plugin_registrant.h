#pragma once

// Registers the native adapters with the app core, in a fixed order: the keyring store, then
// the URL opener.
void register_plugins();
