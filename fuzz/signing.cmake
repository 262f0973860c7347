# fuzz_signing: the signature trailer of release executables over arbitrary file tails.
#   <dir>/fuzz/fuzz_signing -max_total_time=600 -dict=fuzz/signing.dict fuzz/corpus/signing
mirelock_fuzz_target(fuzz_signing ${CMAKE_CURRENT_LIST_DIR}/signing.cpp LIBS mirelock_signing)
