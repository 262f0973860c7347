# fuzz_init_reply: the receiver's reply to the enrolment request over arbitrary bytes.
#   <dir>/fuzz/fuzz_init_reply -max_total_time=600 -dict=fuzz/init_reply.dict \
#     fuzz/corpus/init_reply
mirelock_fuzz_target(fuzz_init_reply ${CMAKE_CURRENT_LIST_DIR}/init_reply.cpp
                     LIBS mirelock_cli mirelock_config nlohmann_json::nlohmann_json)
