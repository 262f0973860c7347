# fuzz_dispatch: the bytes as one stream message, decoded and dispatched as the listen loop does.
#   <dir>/fuzz/fuzz_dispatch -max_total_time=600 -dict=fuzz/dispatch.dict fuzz/corpus/dispatch \
#     2>&1 | grep -a '==driver==\|invariant\|runtime error\|ERROR'
mirelock_fuzz_target(fuzz_dispatch ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
                     LIBS mirelock_cloud mirelock_firewall mirelock_ban mirelock_net
                          nlohmann_json::nlohmann_json)
