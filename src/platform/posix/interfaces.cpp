/*
 * Builds the POSIX interface list from one getifaddrs snapshot, which holds one entry per address
 * and family. Entries are merged by link name into per-interface records, with labels such as
 * eth0:1 folded into eth0. Each record keeps the flags of the first entry seen and gains every
 * IPv4 or IPv6 address with a prefix counted from its netmask. The records are then ordered by
 * interface index and copied into NetworkInterface form.
 */
#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace mirelock::platform {
namespace {

// The deleter frees the getifaddrs list on every return path once list owns it.
struct FreeIfaddrs {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

std::optional<core::IPAddress> ipOf(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return core::IPAddress::FromV4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return core::IPAddress::FromV6(b);
  }
  return std::nullopt;
}

// Leading one bits of the netmask; nullopt when there is none of the address's family.
std::optional<int> prefixOf(const sockaddr* mask, const core::IPAddress& ip) {
  auto m = ipOf(mask);
  if (!m || m->Is4() != ip.Is4()) return std::nullopt;
  const std::size_t n = ip.Is4() ? 4 : 16;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t byte = m->bytes()[i];
    bits += std::countl_one(byte);
    if (byte != 0xff) break;
  }
  return bits;
}

// Linux names secondary IPv4 addresses by their label "eth0:1"; link names never hold ':'.
std::string linkName(const char* name) {
  std::string s = name != nullptr ? name : "";
  if (auto colon = s.find(':'); colon != std::string::npos) s.resize(colon);
  return s;
}

}  // namespace

core::Result<std::vector<NetworkInterface>> ListInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return core::Fail(core::Error::Wrap("list network interfaces", core::FromErrno(errno)));
  }
  std::unique_ptr<ifaddrs, FreeIfaddrs> list(raw);

  struct Entry {
    unsigned Index = 0;
    std::string Name;
    bool Up = false;
    bool Loopback = false;
    std::vector<InterfaceAddress> Addresses;
  };
  std::vector<Entry> entries;
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    std::string name = linkName(a->ifa_name);
    if (name.empty()) continue;
    std::size_t at = 0;
    while (at < entries.size() && entries[at].Name != name) ++at;
    if (at == entries.size()) {
      // if_nametoindex gives 0 when the name no longer exists; the sort below puts those
      // interfaces last.
      const unsigned index = if_nametoindex(name.c_str());
      entries.push_back({index,
                         std::move(name),
                         (a->ifa_flags & IFF_UP) != 0,
                         (a->ifa_flags & IFF_LOOPBACK) != 0,
                         {}});
    }
    // Entries with no address or a link-layer family still create their interface but add no
    // address to it.
    if (auto ip = ipOf(a->ifa_addr)) {
      entries[at].Addresses.push_back({*ip, prefixOf(a->ifa_netmask, *ip)});
    }
  }
  // getifaddrs groups entries by family; the interface index is the order the system keeps.
  // An interface gone between the two calls (index 0) keeps its place at the end.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    // Index 0 sorts after every nonzero index and ties with another 0, so stable_sort keeps those
    // in first-seen order: indexes 3, 0, 1 become 1, 3, 0.
    if (x.Index == 0 || y.Index == 0) return x.Index != 0 && y.Index == 0;
    return x.Index < y.Index;
  });
  std::vector<NetworkInterface> out(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out[i].Name = std::move(entries[i].Name);
    out[i].Up = entries[i].Up;
    out[i].Loopback = entries[i].Loopback;
    out[i].Addresses = std::move(entries[i].Addresses);
  }
  return out;
}

}  // namespace mirelock::platform
