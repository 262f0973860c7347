# bench_stream: SendAttack of realistic records over loopback TLS with compression to the
# platform simulator, which acknowledges each with attack_ack (messages/s from one sender,
# send-to-ack latency), against raw WebSocket writes of the same bytes through the net client,
# in the same run.
add_executable(bench_stream ${CMAKE_CURRENT_LIST_DIR}/stream.cpp)
target_link_libraries(bench_stream PRIVATE mirelock_cloud mirelock_platformsim
                                           mirelock_test_support nlohmann_json::nlohmann_json)
