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

# Updates are installed only when one of these keys signed them. A local build may pin none and
# then installs unsigned updates (with a warning in the log); a release build must pin one.
foreach(key IN LISTS KIVARO_RELEASE_KEYS)
  string(LENGTH "${key}" length)
  if(NOT key MATCHES "^[0-9a-fA-F]+$" OR NOT length EQUAL 64)
    message(FATAL_ERROR "KIVARO_RELEASE_KEYS holds something that is not a public key (64 hexadecimal digits): ${key}")
  endif()
endforeach()
if(KIVARO_RELEASE AND NOT KIVARO_RELEASE_KEYS)
  message(FATAL_ERROR "A release build needs KIVARO_RELEASE_KEYS: the public key(s) its updates must be signed with (tools/release-sign)")
endif()
