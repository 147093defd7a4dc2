# Checks of the addresses compiled into core/config. Included by the top CMakeLists.txt; a test
# also runs it on its own: cmake -DKIVARO_RELEASE=ON -DKIVARO_BFF_BASE_URL=... -P this file.
#
# Only loopback may be plain http, and never in a release build: the service origin carries the
# credentials, and an egress probe over plain http could be answered by anyone on the path, so
# "connected" would prove nothing.
set(kivaro_loopback "(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?")

if(NOT KIVARO_BFF_BASE_URL MATCHES "^https://[^/]+$")
  if(KIVARO_RELEASE OR NOT KIVARO_BFF_BASE_URL MATCHES "^http://${kivaro_loopback}$")
    message(FATAL_ERROR "KIVARO_BFF_BASE_URL must be an https origin without a path (loopback http only for local builds): ${KIVARO_BFF_BASE_URL}")
  endif()
endif()

if(NOT KIVARO_EGRESS_PROBE_URL MATCHES "^https://[^/]+(/.*)?$")
  if(KIVARO_RELEASE OR NOT KIVARO_EGRESS_PROBE_URL MATCHES "^http://${kivaro_loopback}(/.*)?$")
    message(FATAL_ERROR "KIVARO_EGRESS_PROBE_URL must be an https address (loopback http only for local builds): ${KIVARO_EGRESS_PROBE_URL}")
  endif()
endif()
