/*
 * Fills the platform registry with the Secret Service keyring store and the GIO URL opener.
 */
#include "generated_plugin_registrant.h"

#include "keyring_store/secret_keyring_store.h"
#include "url_opener/gio_url_opener.h"

void register_plugins(kivaro::PlatformServices& registry) {
  registry.keyring = kivaro::createSecretKeyringStore();
  registry.urlOpener = kivaro::createGioUrlOpener();
}
