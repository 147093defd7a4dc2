#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "core/async/task.h"

namespace kivaro {

// A keyring failure; `code` is the short error code text shown to the user.
class KeyringError : public std::runtime_error {
 public:
  explicit KeyringError(std::string code)
      : std::runtime_error("keyring unavailable: " + code), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// One text-to-text store in the desktop keyring. Every operation may fail with KeyringError.
class KeyringStore {
 public:
  virtual ~KeyringStore() = default;
  virtual Task<std::optional<std::string>> read(std::string key) = 0;
  virtual Task<void> write(std::string key, std::string value) = 0;
  // Removing an absent key is not an error.
  virtual Task<void> remove(std::string key) = 0;
  // Reads are about to come: a store may fetch what it holds ahead of them, meanwhile.
  virtual void readAhead() {}
};

}  // namespace kivaro
