# bench_http: loopback round trips through the libcurl transport (one connection per request,
# as every client call makes) and the time from a cancellation to the aborted request's return.
add_executable(bench_http ${CMAKE_CURRENT_LIST_DIR}/http.cpp)
target_link_libraries(bench_http PRIVATE mirelock_net mirelock_test_support benchmark::benchmark)
