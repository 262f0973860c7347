# bench_analysis: buildAttackRecord on representative payloads (median per payload).
add_executable(bench_analysis ${CMAKE_CURRENT_LIST_DIR}/analysis.cpp)
target_link_libraries(bench_analysis PRIVATE mirelock_honeypot benchmark::benchmark)
