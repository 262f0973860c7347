/*
 * Lists the network adapters on Windows with GetAdaptersAddresses. The call fills one buffer with
 * a linked list of adapter records, each with its own linked list of unicast addresses, and
 * ListInterfaces walks both lists into NetworkInterface values. Friendly names are converted from
 * UTF-16 to UTF-8 by utf8, and ipOf keeps only IPv4 and IPv6 socket addresses. Anycast, multicast
 * and DNS server addresses are not requested.
 */
#include "platform/interfaces.h"

// winsock2.h before windows.h (which win_error.h pulls in), iphlpapi.h after both.
// clang-format off
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include "platform/windows/win_error.h"
#include <iphlpapi.h>
// clang-format on

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef _MSC_VER
#pragma comment(lib, "iphlpapi.lib")
#endif

namespace mirelock::platform {
namespace {

std::string utf8(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return {};
  // With -1 as the length, the count includes the terminator, so n <= 1 means a bare terminator or
  // a failed conversion; the terminator is cut off after the copy.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n - 1));
  return s;
}

std::optional<core::IPAddress> ipOf(const SOCKADDR* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> b{};
    // The address bytes are copied in the order the socket address stores them.
    std::memcpy(b.data(), &reinterpret_cast<const SOCKADDR_IN*>(sa)->sin_addr, 4);
    return core::IPAddress::FromV4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const SOCKADDR_IN6*>(sa)->sin6_addr, 16);
    return core::IPAddress::FromV6(b);
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::vector<NetworkInterface>> ListInterfaces() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The documented way: start with 15 KB and grow to what the call asks for, since adapters
  // may appear between two calls.
  ULONG size = 15 * 1024;
  std::vector<std::uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // At most four calls. Each ERROR_BUFFER_OVERFLOW leaves in size the length the call needs, and
  // the next pass grows the buffer to that length.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // No adapters at all gives an empty list, not an error.
  if (rc == ERROR_NO_DATA) return std::vector<NetworkInterface>{};
  if (rc != NO_ERROR) {
    return core::Fail(core::Error::Wrap("list network interfaces", FromWin32(rc)));
  }

  std::vector<NetworkInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetworkInterface iface;
    iface.Name = utf8(a->FriendlyName);
    iface.Up = a->OperStatus == IfOperStatusUp;
    iface.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      // Addresses of any other family are skipped, and so is a null socket address.
      if (auto ip = ipOf(u->Address.lpSockaddr)) {
        iface.Addresses->push_back({*ip, static_cast<int>(u->OnLinkPrefixLength)});
      }
    }
    out.push_back(std::move(iface));
  }
  return out;
}

}  // namespace mirelock::platform
