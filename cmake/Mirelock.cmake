# Every source file is named in its folder's CMakeLists.txt: a file left out, or a target name
# misspelt in a list of dependencies, stops the configuration instead of dropping code or tests.

# mirelock_require_targets(<owner> <dependency>...): each mirelock_* dependency must be a
# target by the end of the configuration (mirelock_check_targets, called last, reports those
# that never became one).
function(mirelock_require_targets owner)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^mirelock")
      set_property(GLOBAL APPEND PROPERTY MIRELOCK_REQUIRED_TARGETS "${owner}>${dep}")
    endif()
  endforeach()
endfunction()

function(mirelock_check_targets)
  get_property(required GLOBAL PROPERTY MIRELOCK_REQUIRED_TARGETS)
  foreach(pair IN LISTS required)
    string(REPLACE ">" ";" pair "${pair}")
    list(GET pair 0 owner)
    list(GET pair 1 dep)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${owner} depends on ${dep}, which is not a target (misspelt?)")
    endif()
  endforeach()
endfunction()

# mirelock_require_listed(<owner> <glob pattern> <listed files>...): every file of the folder
# that matches the pattern is in the list.
function(mirelock_require_listed owner pattern)
  file(GLOB found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  foreach(f IN LISTS found)
    if(NOT f IN_LIST ARGN)
      file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      message(FATAL_ERROR "${where} is not in ${owner}'s source list "
                          "(${CMAKE_CURRENT_LIST_FILE})")
    endif()
  endforeach()
endfunction()

# mirelock_library(<folder> SOURCES <file>... [POSIX_SOURCES <file>...]
#                  [WINDOWS_SOURCES <file>...] [DEPS ...] [PRIVATE_DEPS ...])
# One static library per source folder, target name mirelock_<folder>: SOURCES everywhere,
# POSIX_SOURCES (posix/...) or WINDOWS_SOURCES (windows/...) for the platform in use. Paths are
# relative to the folder.
function(mirelock_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES;DEPS;PRIVATE_DEPS"
                        ${ARGN})
  if(NOT ARG_SOURCES AND NOT ARG_POSIX_SOURCES AND NOT ARG_WINDOWS_SOURCES)
    message(FATAL_ERROR "mirelock_${name}: no SOURCES")
  endif()
  set(all ${ARG_SOURCES} ${ARG_POSIX_SOURCES} ${ARG_WINDOWS_SOURCES})
  mirelock_require_listed(mirelock_${name} "*.cpp" ${all})
  mirelock_require_listed(mirelock_${name} "posix/*.cpp" ${all})
  mirelock_require_listed(mirelock_${name} "windows/*.cpp" ${all})
  mirelock_require_targets(mirelock_${name} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  if(WIN32)
    set(plat ${ARG_WINDOWS_SOURCES})
  else()
    set(plat ${ARG_POSIX_SOURCES})
  endif()
  add_library(mirelock_${name} STATIC ${ARG_SOURCES} ${plat})
  target_include_directories(mirelock_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(mirelock_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# mirelock_test(<folder> SOURCES <file>... [DEPS ...] [LABEL unit|integration|netns]
#               [TIMEOUT seconds])
# One gtest binary per test folder, <folder>_test; every *_test.cpp of the folder is listed.
function(mirelock_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "${name}_test: no SOURCES")
  endif()
  mirelock_require_listed(${name}_test "*_test.cpp" ${ARG_SOURCES})
  mirelock_require_targets(${name}_test ${ARG_DEPS})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name}_test ${ARG_SOURCES})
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
