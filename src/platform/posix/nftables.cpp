#include "platform/nftables.h"

#include <linux/capability.h>
#include <nftables/libnftables.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mirelock::platform {
namespace {

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// False only when the calling thread certainly lacks CAP_NET_ADMIN (capabilities are per
// thread), which every nftables command needs. Without it libnftables would also print its own
// line to stderr before failing.
bool mayAdministerNetwork() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return true;  // unknown: let nftables decide
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

}  // namespace

core::Result<std::unique_ptr<NftSession>> NftSession::Open() {
  if (!mayAdministerNetwork()) {
    return core::Fail("nftables: Operation not permitted: CAP_NET_ADMIN is missing");
  }
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return core::Fail("nftables: cannot create a libnftables context");
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  return std::unique_ptr<NftSession>(new NftSession(ctx));
}

NftSession::~NftSession() { nft_ctx_free(ctx_); }

core::Result<std::string> NftSession::Run(std::string_view commands) {
  return run(commands, false);
}

core::Result<std::string> NftSession::RunJson(std::string_view commands) {
  return run(commands, true);
}

core::Result<std::string> NftSession::run(std::string_view commands, bool json) {
  const std::string text(commands);
  std::lock_guard lock(mu_);
  unsigned flags = nft_ctx_output_get_flags(ctx_);
  flags = json ? (flags | NFT_CTX_OUTPUT_JSON) : (flags & ~unsigned{NFT_CTX_OUTPUT_JSON});
  nft_ctx_output_set_flags(ctx_, flags);
  const int rc = nft_run_cmd_from_buffer(ctx_, text.c_str());
  // Reading a buffer hands it over and starts a new one, so both are always read.
  std::string out = nft_ctx_get_output_buffer(ctx_);
  std::string err = trimRight(nft_ctx_get_error_buffer(ctx_));
  if (rc != 0) {
    if (err.empty()) err = "nftables: command failed";
    return core::Fail(std::move(err));
  }
  return out;
}

}  // namespace mirelock::platform
