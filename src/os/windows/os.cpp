/*
 * Implements the os.h calls on Windows with the CRT and Winsock. The zone abbreviation comes from
 * _localtime64_s and strftime's %Z. The offset is found by reading the local broken-down time back
 * as UTC and subtracting the instant. Addresses go through InetPtonA and InetNtopA, after the text
 * is copied into a terminated 64-byte buffer.
 */
#include "os/os.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <ctime>

namespace mirelock::os {
namespace {

bool toBuffer(std::string_view text, char (&buf)[64]) {
  // Both the terminator and inet parsing need a C string. Text that is empty or too long to fit
  // with its terminator is rejected before any parse.
  if (text.empty() || text.size() >= sizeof(buf)) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

}  // namespace

// Example: when local time is two hours ahead of UTC, _mkgmtime64 of the local fields gives secs +
// 7200, so OffsetSeconds is 7200 seconds east.
LocalZone LocalZoneAt(std::int64_t unixSeconds) {
  const __time64_t secs = unixSeconds;
  std::tm local{};
  if (_localtime64_s(&local, &secs) != 0) return {};
  char name[64] = {};
  std::strftime(name, sizeof name, "%Z", &local);
  // The local calendar time read back as if it were UTC, minus the instant itself.
  return LocalZone{static_cast<int>(_mkgmtime64(&local) - secs), name};
}

int LocalUtcOffsetSeconds(std::int64_t unixSeconds) {
  return LocalZoneAt(unixSeconds).OffsetSeconds;
}

std::string ErrnoMessage(int errnum) {
  char buf[256];
  // If strerror_s fails, the message is built from the number instead, e.g. "error 42" for errnum
  // 42.
  if (strerror_s(buf, sizeof buf, errnum) != 0) return "error " + std::to_string(errnum);
  return buf;
}

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text) {
  char buf[64];
  std::array<std::uint8_t, 4> b{};
  if (!toBuffer(text, buf) || InetPtonA(AF_INET, buf, b.data()) != 1) return std::nullopt;
  return b;
}

std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view text) {
  char buf[64];
  std::array<std::uint8_t, 16> b{};
  if (!toBuffer(text, buf) || InetPtonA(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return b;
}

std::string FormatIPv4(const std::array<std::uint8_t, 4>& addr) {
  char buf[INET_ADDRSTRLEN];
  const char* s = InetNtopA(AF_INET, addr.data(), buf, sizeof(buf));
  // A null result from InetNtopA yields empty text instead of building a string from a null
  // pointer.
  return s != nullptr ? std::string(s) : std::string();
}

std::string FormatIPv6(const std::array<std::uint8_t, 16>& addr) {
  char buf[INET6_ADDRSTRLEN];
  const char* s = InetNtopA(AF_INET6, addr.data(), buf, sizeof(buf));
  return s != nullptr ? std::string(s) : std::string();
}

}  // namespace mirelock::os
