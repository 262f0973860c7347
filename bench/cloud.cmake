# bench_cloud: one 100-attack batch encoded and accepted over loopback by the REST client,
# against a bare POST of the same body through the same transport, measured in the same run.
add_executable(bench_cloud ${CMAKE_CURRENT_LIST_DIR}/cloud.cpp)
target_link_libraries(bench_cloud PRIVATE mirelock_cloud mirelock_test_support
                                          nlohmann_json::nlohmann_json)
