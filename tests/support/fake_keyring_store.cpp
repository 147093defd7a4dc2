/*
 * Serves keyring calls from the in-memory map. Each call is logged before any failure check, so
 * failed calls appear in the log too. failAll is checked before the per-key sets.
 */
#include "support/fake_keyring_store.h"

namespace kivaro::test {

Task<std::optional<std::string>> FakeKeyringStore::read(std::string key) {
  log.push_back("read " + key);
  if (failAll) throw KeyringError(*failAll);
  if (failReads.count(key)) throw KeyringError("fake:io");
  auto it = values.find(key);
  // A missing key gives an empty optional, not an error.
  if (it == values.end()) co_return std::nullopt;
  co_return it->second;
}

Task<void> FakeKeyringStore::write(std::string key, std::string value) {
  log.push_back("write " + key);
  if (failAll) throw KeyringError(*failAll);
  if (failWrites.count(key)) throw KeyringError("fake:io");
  values[key] = std::move(value);
  co_return;
}

Task<void> FakeKeyringStore::remove(std::string key) {
  log.push_back("remove " + key);
  if (failAll) throw KeyringError(*failAll);
  if (failRemoves.count(key)) throw KeyringError("fake:io");
  // Removing a missing key is not an error.
  values.erase(key);
  co_return;
}

}  // namespace kivaro::test
