# fuzz_analysis: buildAttackRecord over arbitrary bytes and ports.
#
# With clang this is a libFuzzer target; build the libraries instrumented as well, e.g.
#   CC=clang CXX=clang++ CXXFLAGS=-fsanitize=fuzzer-no-link cmake -B <dir> \
#     -DMIRELOCK_BUILD_FUZZ=ON -DMIRELOCK_SANITIZE=address,undefined
# (needs a clang whose concepts support lets it use the standard library's std::expected).
# With any other compiler it links the replay-and-mutate driver of standalone_driver.cpp:
#   cmake -B <dir> -G Ninja -DMIRELOCK_BUILD_FUZZ=ON -DMIRELOCK_BUILD_TESTS=OFF \
#     -DMIRELOCK_BUILD_BENCH=OFF -DMIRELOCK_SANITIZE=address,undefined
#   cmake --build <dir> --target fuzz_analysis
#   <dir>/fuzz/fuzz_analysis -max_total_time=600 -dict=fuzz/analysis.dict fuzz/corpus/analysis
mirelock_fuzz_target(fuzz_analysis ${CMAKE_CURRENT_LIST_DIR}/analysis.cpp
                     LIBS mirelock_honeypot nlohmann_json::nlohmann_json)
