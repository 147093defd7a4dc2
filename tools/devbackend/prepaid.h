#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/json.h"

namespace devbackend {

using kivaro::Json;

struct PrepaidCode {
  int months;
  std::optional<std::string> usedBy;  // account number
};

// Prepaid codes: 16 letters and digits, grouped "XXXX-XXXX-XXXX-XXXX" when shown.
class Prepaid {
 public:
  // Adds a code (a random one when `code` is empty) and gives it in grouped form.
  std::string add(int months, const std::string& code = {});
  // Dashes and white space are ignored, letters compared without case.
  PrepaidCode* find(const std::string& typed);
  Json toJson() const;
  void load(const Json& doc);

 private:
  std::map<std::string, PrepaidCode> codes_;  // by the 16 bare characters
};

std::string groupCode(const std::string& bare);
std::string bareCode(const std::string& typed);

}  // namespace devbackend
