# fuzz_rest: the decoders of the platform's REST answers over arbitrary bodies.
#   <dir>/fuzz/fuzz_rest -max_total_time=600 -dict=fuzz/rest.dict fuzz/corpus/rest
mirelock_fuzz_target(fuzz_rest ${CMAKE_CURRENT_LIST_DIR}/rest.cpp
                     LIBS mirelock_cloud nlohmann_json::nlohmann_json)
