# Built-in platform addresses. Each is a build setting (-DMIRELOCK_...=...) and every one of
# them is replaced at run time when MIRELOCK_PLATFORM_URL is set (see config/endpoints.h):
# that is how an on-premises platform or the local simulator stands in.
set(MIRELOCK_API_URL "https://api.mirelock.io" CACHE STRING "Default platform API base URL")
set(MIRELOCK_PRIMARY_RECEIVER_URL "https://receiver.mirelock.io" CACHE STRING "Primary receiver")
set(MIRELOCK_SECONDARY_RECEIVER_URL "https://receiver2.mirelock.io" CACHE STRING "Secondary receiver")
set(MIRELOCK_FALLBACK_RECEIVER_URL "https://receiver-fallback.mirelock.io" CACHE STRING "Fallback receiver")
set(MIRELOCK_RELEASE_URL "https://releases.mirelock.io" CACHE STRING "Release service base URL")
set(MIRELOCK_DOWNLOAD_PAGE_URL "https://mirelock.io/download" CACHE STRING "Download page")
set(MIRELOCK_CVE_UPDATE_URL "https://api.mirelock.io/api/v1/cve/signatures" CACHE STRING "CVE signature update URL")
set(MIRELOCK_VERSION_STRING "1.87" CACHE STRING "Version reported by the executable")
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/mirelock/build_settings.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
