# Writes OUT: a definition of signing::CAPublicKey returning the key in the file PUB.
file(READ "${PUB}" key)
string(STRIP "${key}" key)
if(NOT key MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "${PUB} does not hold a hexadecimal key")
endif()
file(WRITE "${OUT}" "// Generated for the test executable mirelock-testca; do not edit.\n"
  "#include \"signing/signing.h\"\n\n"
  "namespace mirelock::signing {\n\n"
  "std::string_view CAPublicKey() { return \"${key}\"; }\n\n"
  "}  // namespace mirelock::signing\n")
