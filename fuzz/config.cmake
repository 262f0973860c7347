# fuzz_config: the configuration file's reader over arbitrary bytes, and its round trip.
#   <dir>/fuzz/fuzz_config -max_total_time=600 -dict=fuzz/config.dict fuzz/corpus/config
mirelock_fuzz_target(fuzz_config ${CMAKE_CURRENT_LIST_DIR}/config.cpp LIBS mirelock_config)
