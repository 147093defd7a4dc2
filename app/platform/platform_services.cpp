/*
 * Gives the process one PlatformServices, built on first call and kept until exit.
 */
#include "platform/platform_services.h"

namespace kivaro {

PlatformServices& PlatformServices::instance() {
  static PlatformServices services;
  return services;
}

}  // namespace kivaro
