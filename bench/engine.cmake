# bench_tarpit: 1000 tarpitted connections held, memory per connection and CPU use.
# bench_capture: records per second with the tarpit off.
foreach(b tarpit capture)
  add_executable(bench_${b} ${CMAKE_CURRENT_LIST_DIR}/engine.cpp)
  target_link_libraries(bench_${b} PRIVATE mirelock_honeypot mirelock_platform mirelock_net
                        Boost::headers)
  target_compile_definitions(bench_${b} PRIVATE MIRELOCK_BENCH_MODE="${b}")
endforeach()
