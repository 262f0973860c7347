# bench_threats: `mirelock threats sync` of a 100,000-entry feed from the platform simulator,
# as a whole process inside a network namespace with the nftables backend, beside `nft -f` of
# the same elements and one nft process per address.
add_executable(bench_threats ${CMAKE_CURRENT_LIST_DIR}/threats.cpp)
target_link_libraries(bench_threats PRIVATE mirelock_platformsim mirelock_platform
                      mirelock_test_support nlohmann_json::nlohmann_json)
target_include_directories(bench_threats PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(bench_threats mirelock)
target_compile_definitions(bench_threats PRIVATE MIRELOCK_BINARY="$<TARGET_FILE:mirelock>")
