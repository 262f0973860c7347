# mirelock_library(<folder> [DEPS ...] [PRIVATE_DEPS ...])
# One static library per source folder: src/<folder>/*.cpp, plus src/<folder>/posix/*.cpp or
# src/<folder>/windows/*.cpp for the platform in use. Target name: mirelock_<folder>.
function(mirelock_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    file(GLOB plat CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*.cpp)
  else()
    file(GLOB plat CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/posix/*.cpp)
  endif()
  if(NOT srcs AND NOT plat)
    return()  # folder not written yet
  endif()
  add_library(mirelock_${name} STATIC ${srcs} ${plat})
  target_include_directories(mirelock_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(mirelock_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# mirelock_test(<folder> [DEPS ...] [LABEL unit|integration|netns])
# One gtest binary per test folder from tests/<folder>/*_test.cpp.
function(mirelock_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name}_test ${srcs})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(MIRELOCK_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation hides initialisations from g++'s flow analysis: std::regex in the
    # tests then draws false maybe-uninitialized warnings.
    target_compile_options(${name}_test PRIVATE -Wno-error=maybe-uninitialized)
  endif()
  # Cases of one binary that open sockets or namespaces never run at the same time as each
  # other (fixed ports, namespace names); other binaries still run in parallel.
  set(lock_props)
  if(ARG_LABEL STREQUAL "integration" OR ARG_LABEL STREQUAL "netns")
    set(lock_props RESOURCE_LOCK ${name})
  endif()
  set(env_props)
  if(MIRELOCK_SANITIZE MATCHES "address|leak")
    set(env_props ENVIRONMENT
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizer/lsan.supp")
  endif()
  gtest_discover_tests(${name}_test
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${lock_props} ${env_props})
endfunction()
