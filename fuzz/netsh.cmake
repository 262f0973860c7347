# fuzz_netsh: the parser of netsh's rule listing over arbitrary output.
#   <dir>/fuzz/fuzz_netsh -max_total_time=600 -dict=fuzz/netsh.dict fuzz/corpus/netsh
mirelock_fuzz_target(fuzz_netsh ${CMAKE_CURRENT_LIST_DIR}/netsh.cpp LIBS mirelock_ban)
