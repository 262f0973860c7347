# bench_agent: the attack pipeline (store, nftables, stream to the simulator) against the bans
# alone and the stream alone, and the idle footprint of the mirelock executable running as a
# fully listening agent against the same executable idle and sleep; in network namespaces of
# its own (root).
add_executable(bench_agent ${CMAKE_CURRENT_LIST_DIR}/agent.cpp)
target_link_libraries(bench_agent PRIVATE mirelock_agent mirelock_platformsim
                                          mirelock_test_support nlohmann_json::nlohmann_json)
add_dependencies(bench_agent mirelock)
target_compile_definitions(bench_agent PRIVATE MIRELOCK_BINARY="$<TARGET_FILE:mirelock>")
