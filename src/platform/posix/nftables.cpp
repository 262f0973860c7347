#include "platform/nftables.h"

#include <endian.h>
#include <linux/capability.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/error.h"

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

// A netlink request under construction: messages appended one after another, each with its
// attributes, nested ones closed by length once their content is written.
class NetlinkBuffer {
 public:
  // Starts a message; returns its offset for finish().
  std::size_t begin(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t family,
                    std::uint16_t resID) {
    const std::size_t at = buf_.size();
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    append(&h, sizeof h);
    nfgenmsg g{};
    g.nfgen_family = family;
    g.version = NFNETLINK_V0;
    g.res_id = htobe16(resID);
    append(&g, sizeof g);
    return at;
  }
  void finish(std::size_t at) {
    const auto len = static_cast<std::uint32_t>(buf_.size() - at);
    std::memcpy(buf_.data() + at + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
  }
  void attr(std::uint16_t type, const void* data, std::size_t n) {
    nlattr a{};
    a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + n);
    a.nla_type = type;
    append(&a, sizeof a);
    append(data, n);
    pad();
  }
  void attrString(std::uint16_t type, std::string_view s) {
    std::string z(s);
    attr(type, z.c_str(), z.size() + 1);
  }
  std::size_t nest(std::uint16_t type) {
    const std::size_t at = buf_.size();
    nlattr a{};
    a.nla_type = type | NLA_F_NESTED;
    append(&a, sizeof a);
    return at;
  }
  void endNest(std::size_t at) {
    const auto len = static_cast<std::uint16_t>(buf_.size() - at);
    std::memcpy(buf_.data() + at + offsetof(nlattr, nla_len), &len, sizeof len);
  }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }

 private:
  void append(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void pad() { buf_.resize(NLMSG_ALIGN(buf_.size()), 0); }

  std::vector<std::uint8_t> buf_;
};

std::string processError(int err) {
  return "Error: Could not process rule: " + core::FromErrno(err).text();
}

}  // namespace

core::Result<std::unique_ptr<NftSession>> NftSession::Open() {
  if (!mayAdministerNetwork()) {
    return core::Fail("nftables: Operation not permitted: CAP_NET_ADMIN is missing");
  }
  // Opened here, on the opening thread, so that it acts on the same namespace as the context.
  const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (sock < 0)
    return core::Fail(core::Error::Wrap("nftables: netlink socket", core::FromErrno(errno)));
  // The kernel always answers a request that asks for an acknowledgement; the limit only
  // guards against a reply lost to a full receive buffer.
  timeval limit{5, 0};
  (void)::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const auto e = core::FromErrno(errno);
    ::close(sock);
    return core::Fail(core::Error::Wrap("nftables: netlink socket", e));
  }
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) {
    ::close(sock);
    return core::Fail("nftables: cannot create a libnftables context");
  }
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  return std::unique_ptr<NftSession>(new NftSession(ctx, sock));
}

NftSession::~NftSession() {
  nft_ctx_free(ctx_);
  ::close(sock_);
}

core::Status NftSession::CreateElement(std::string_view table, std::string_view set,
                                       std::span<const std::uint8_t> key,
                                       std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  if (seq_ > 0xffffff00u) seq_ = 0;  // keeps first..last in order below
  // One transaction: batch begin, the new element (NLM_F_EXCL: an existing one is an error,
  // not touched), batch end. Only the element asks for an answer.
  const std::uint32_t first = ++seq_;
  const std::uint32_t request = ++seq_;
  const std::uint32_t last = ++seq_;
  NetlinkBuffer b;
  std::size_t m =
      b.begin(NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, first, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
  b.finish(m);
  m = b.begin((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM,
              NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, request, NFPROTO_INET, 0);
  b.attrString(NFTA_SET_ELEM_LIST_TABLE, table);
  b.attrString(NFTA_SET_ELEM_LIST_SET, set);
  const std::size_t elements = b.nest(NFTA_SET_ELEM_LIST_ELEMENTS);
  const std::size_t element = b.nest(NFTA_LIST_ELEM);
  const std::size_t k = b.nest(NFTA_SET_ELEM_KEY);
  b.attr(NFTA_DATA_VALUE, key.data(), key.size());
  b.endNest(k);
  const std::uint64_t ms = htobe64(static_cast<std::uint64_t>(timeout.count()));
  b.attr(NFTA_SET_ELEM_TIMEOUT, &ms, sizeof ms);
  b.endNest(element);
  b.endNest(elements);
  b.finish(m);
  m = b.begin(NFNL_MSG_BATCH_END, NLM_F_REQUEST, last, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
  b.finish(m);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto& out = b.bytes();
  if (::sendto(sock_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return core::Fail(processError(errno));
  }
  // Answers to earlier requests that timed out may still be queued: only ours counts.
  alignas(nlmsghdr) std::array<std::uint8_t, 8192> in;
  for (;;) {
    const ssize_t n = ::recv(sock_, in.data(), in.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(processError(errno));
    }
    auto left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(in.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq < first || h->nlmsg_seq > last) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) continue;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error != 0) return core::Fail(processError(-e->error));
      if (h->nlmsg_seq == request) return {};
    }
  }
}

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
