// The build's CA key, alone in its file: a test executable links its own definition in place
// of this one to trust a CA made for the test (see tests/cli/CMakeLists.txt).
#include "mirelock/build_settings.h"
#include "signing/signing.h"

namespace mirelock::signing {

std::string_view CAPublicKey() { return build::kCAPublicKey; }

}  // namespace mirelock::signing
