// `verify` (check the signature trailer of this executable). It does not talk to a running agent.
#include <cstdio>
#include <cstdlib>

#include "cli/command.h"
#include "cli/output.h"
#include "config/endpoints.h"
#include "signing/signing.h"

namespace mirelock::cli {
namespace {

// Ends the process itself: 0 valid, 2 not signed or no CA key, 1 anything else.
[[noreturn]] void runVerify() {
  const core::Status st = signing::VerifySelf();
  if (st) {
    printText("Signature valid\n");
    std::fflush(stdout);
    std::exit(stdoutStatus() ? 0 : 1);
  }
  std::fflush(stdout);
  if (core::Is(st.error(), signing::ErrNotSigned) || core::Is(st.error(), signing::ErrNoCAKey)) {
    std::fprintf(stderr, "Not signed: %s\n", st.error().what());
    std::exit(2);
  }
  std::fprintf(stderr, "SECURITY ALERT: Binary has been tampered with!\nRe-download from %s\n",
               config::PlatformEndpoints().DownloadPageURL.c_str());
  std::exit(1);
}

}  // namespace

void registerVerifyCommands(Command& root) {
  root.AddCommand({
      .Use = "verify",
      .short_ = "Verify binary signature",
      .Run = [](Command&, const Args&) -> core::Status { runVerify(); },
  });
}

}  // namespace mirelock::cli
