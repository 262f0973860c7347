# Every third-party library, found once here. Targets are linked privately by the folders
# that use them, so heavy headers never leak into widely included headers.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# The libraries below that Debian also ships as archives (SQLite, RE2, yaml-cpp, Boost.URL) are
# linked into the executable: each shared library a process maps costs resident pages of its
# own (headers, symbol tables, relocated data, the pages around each one touched), and the
# idle agent must stay small. The C libraries with their own dependency trees (curl, OpenSSL,
# libnftables) and fmt stay shared.
option(MIRELOCK_STATIC_DEPS "Link SQLite, RE2, yaml-cpp and Boost.URL statically where archives exist" ON)
# The Windows build has nothing but archives (scripts/windows-build).
if(MIRELOCK_STATIC_DEPS OR WIN32)
  set(Boost_USE_STATIC_LIBS ON)
endif()
if(WIN32)
  # Found by CMake's own module there (the prefix has no Boost package files), which does not
  # know 1.81's components yet; the one compiled component is named here.
  set(Boost_NO_WARN_NEW_VERSIONS ON)
endif()
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
if(WIN32)
  # nftables is Linux's; the Windows build bans through netsh. The empty target keeps one link
  # list per folder for both platforms.
  add_library(PkgConfig::NFTABLES INTERFACE IMPORTED)
  # Asio's Windows sockets (AcceptEx and the rest of the extension functions live in mswsock).
  set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
else()
  pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET libnftables)
endif()

if(MIRELOCK_STATIC_DEPS AND NOT WIN32)
  find_library(MIRELOCK_SQLITE3_ARCHIVE NAMES libsqlite3.a)
  if(MIRELOCK_SQLITE3_ARCHIVE)
    set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${MIRELOCK_SQLITE3_ARCHIVE})
    set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES
                 Threads::Threads ${CMAKE_DL_LIBS} m)
  endif()
  find_library(MIRELOCK_RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS})
  if(MIRELOCK_RE2_ARCHIVE)
    set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES
                          "${MIRELOCK_RE2_ARCHIVE};Threads::Threads")
  endif()
  get_target_property(yaml_configs yaml-cpp IMPORTED_CONFIGURATIONS)
  find_library(MIRELOCK_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a)
  if(MIRELOCK_YAML_CPP_ARCHIVE AND yaml_configs)
    set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${MIRELOCK_YAML_CPP_ARCHIVE})
    foreach(c IN LISTS yaml_configs)
      set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION_${c} ${MIRELOCK_YAML_CPP_ARCHIVE})
    endforeach()
  endif()
endif()
if(MIRELOCK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(MIRELOCK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
