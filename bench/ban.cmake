# bench_ban: bulk bans (one transaction) and sustained single bans through the ban manager with
# the nftables backend, inside a network namespace the benchmark creates and removes.
add_executable(bench_ban ${CMAKE_CURRENT_LIST_DIR}/ban_bench.cpp)
target_link_libraries(bench_ban PRIVATE mirelock_ban mirelock_test_support benchmark::benchmark)
