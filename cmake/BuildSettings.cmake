# Built-in platform addresses, version and fallback protected addresses. Each is a build
# setting (-DMIRELOCK_...=...). When MIRELOCK_PLATFORM_URL is set at run time every address
# (not the protected IP addresses) derives from that base instead (see src/config/endpoints.h):
# that is how an on-premises platform or the local simulator stands in.
set(MIRELOCK_API_URL "https://api.mirelock.io" CACHE STRING
    "Platform API base URL: default cloud.api_url, version endpoint base")
set(MIRELOCK_RECEIVER_EU02_URL "https://eu02.receiver.mirelock.io" CACHE STRING
    "Receiver eu02 (eu-west), first in the failover and enrolment order")
set(MIRELOCK_RECEIVER_US_EAST_URL "https://us-east.receiver.mirelock.io" CACHE STRING
    "Receiver us-east (us-east)")
set(MIRELOCK_RECEIVER_ASIA_URL "https://asia.receiver.mirelock.io" CACHE STRING
    "Receiver asia (asia-southeast)")
set(MIRELOCK_RELEASE_URL "https://releases.mirelock.io" CACHE STRING
    "Release download base; the executable is fetched at <base>/<release file name>")
set(MIRELOCK_DOWNLOAD_PAGE_URL "https://mirelock.io/download" CACHE STRING
    "Download page named in signature errors")
set(MIRELOCK_CVE_UPDATE_URL "${MIRELOCK_API_URL}/v1/agent/cve/signatures" CACHE STRING
    "CVE signature update URL")
set(MIRELOCK_ADDRESS_ECHO_URLS
    "https://api.ipify.org?format=json;https://ifconfig.me/ip;https://icanhazip.com/;https://ipinfo.io/ip"
    CACHE STRING "The four public address echo services, in the order tried (JSON, then plain text)")
set(MIRELOCK_FALLBACK_INFRASTRUCTURE_IPS "192.0.2.250;192.0.2.251;192.0.2.252;192.0.2.253"
    CACHE STRING "Four IPv4 addresses of the platform's servers, never banned (placeholders \
until a release build supplies the operator's addresses)")
set(MIRELOCK_CA_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key of the signing CA, 64 hexadecimal digits; release executables and the \
platform's challenge answers are checked against it. Empty = development build (no checks pass)")
if(NOT MIRELOCK_CA_PUBLIC_KEY STREQUAL "" AND NOT MIRELOCK_CA_PUBLIC_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "MIRELOCK_CA_PUBLIC_KEY must be 64 hexadecimal digits or empty")
endif()
string(LENGTH "${MIRELOCK_CA_PUBLIC_KEY}" ca_key_len)
if(NOT ca_key_len EQUAL 0 AND NOT ca_key_len EQUAL 64)
  message(FATAL_ERROR "MIRELOCK_CA_PUBLIC_KEY must be 64 hexadecimal digits or empty, has ${ca_key_len}")
endif()
set(MIRELOCK_VERSION_STRING "1.87" CACHE STRING "Version reported by the executable")
set(MIRELOCK_REGISTRATION_TOKEN_PREFIX "mlk_reg_" CACHE STRING
    "Prefix of the platform's registration tokens (eight lower-case letters and underscores): \
`init` sends a code that begins with it exactly as typed")
if(NOT MIRELOCK_REGISTRATION_TOKEN_PREFIX MATCHES "^[a-z_][a-z_][a-z_][a-z_][a-z_][a-z_][a-z_][a-z_]$")
  message(FATAL_ERROR "MIRELOCK_REGISTRATION_TOKEN_PREFIX must be eight lower-case letters and underscores")
endif()

foreach(list_name MIRELOCK_ADDRESS_ECHO_URLS MIRELOCK_FALLBACK_INFRASTRUCTURE_IPS)
  list(LENGTH ${list_name} n)
  if(NOT n EQUAL 4)
    message(FATAL_ERROR "${list_name} must hold exactly four entries, has ${n}")
  endif()
  list(JOIN ${list_name} "\", \"" joined)
  set(${list_name}_CXX "\"${joined}\"")
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/mirelock/build_settings.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)

# The operating system and architecture this build targets, in the names the platform uses for
# registration, status reports and release files ("linux"/"windows", "amd64"/"arm64").
string(TOLOWER "${CMAKE_SYSTEM_NAME}" MIRELOCK_TARGET_OS)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" MIRELOCK_TARGET_ARCH)
if(MIRELOCK_TARGET_ARCH STREQUAL "x86_64" OR MIRELOCK_TARGET_ARCH STREQUAL "amd64")
  set(MIRELOCK_TARGET_ARCH amd64)
elseif(MIRELOCK_TARGET_ARCH STREQUAL "aarch64" OR MIRELOCK_TARGET_ARCH STREQUAL "arm64")
  set(MIRELOCK_TARGET_ARCH arm64)
endif()
