/*
 * Windows stubs of the nftables session: opening one always fails, and every command or element
 * operation returns the same "not available" error.
 */
#include "platform/nftables.h"

namespace mirelock::platform {

// nftables is a Linux facility; the Windows build selects netsh and only links this.
core::Result<std::unique_ptr<NftSession>> NftSession::Open() {
  return core::Fail("nftables is not available on this platform");
}

NftSession::~NftSession() = default;

// Run and RunJson share run and differ only in the JSON flag.
core::Result<std::string> NftSession::Run(std::string_view commands) {
  return run(commands, false);
}

core::Result<std::string> NftSession::RunJson(std::string_view commands) {
  return run(commands, true);
}

core::Result<std::string> NftSession::run(std::string_view, bool) {
  return core::Fail("nftables is not available on this platform");
}

core::Status NftSession::CreateElement(std::string_view, std::string_view,
                                       std::span<const std::uint8_t>, std::chrono::milliseconds) {
  return core::Fail("nftables is not available on this platform");
}

}  // namespace mirelock::platform
