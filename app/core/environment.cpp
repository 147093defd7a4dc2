#include "core/environment.h"

#include <glib.h>

namespace kivaro {

Environment processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = g_getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace kivaro
