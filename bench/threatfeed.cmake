# bench_threatfeed: a 100,000-entry threat feed from the platform simulator fetched, filtered and
# banned by the agent into nftables inside a network namespace the benchmark creates, against
# one `nft -f` of the same addresses in the same run.
add_executable(bench_threatfeed ${CMAKE_CURRENT_LIST_DIR}/threatfeed.cpp)
target_link_libraries(bench_threatfeed PRIVATE mirelock_agent mirelock_platformsim
                                               mirelock_test_support nlohmann_json::nlohmann_json)
