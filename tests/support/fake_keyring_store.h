#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keyring_store.h"

namespace kivaro::test {

// In-memory keyring with failure injection. Operations complete at once (no suspension).
class FakeKeyringStore : public KeyringStore {
 public:
  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

  std::map<std::string, std::string> values;
  // Set to make every operation fail with this code (a locked keyring, say).
  std::optional<std::string> failAll;
  // Keys whose reads / writes / removals fail with "fake:io".
  std::set<std::string> failReads, failWrites, failRemoves;
  // Every operation in order, as "read key", "write key", "remove key".
  std::vector<std::string> log;
};

}  // namespace kivaro::test
