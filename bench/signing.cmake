# bench_signing: VerifyBinaryWithCA on a 20 MB signed file (target: under 100 ms) against plain
# OpenSSL SHA-256 of the same bytes, measured in the same run.
add_executable(bench_signing ${CMAKE_CURRENT_LIST_DIR}/signing.cpp)
target_include_directories(bench_signing PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_signing PRIVATE mirelock_signing OpenSSL::Crypto)
