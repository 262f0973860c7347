/*
 * Implements the os.h calls on POSIX with the C library. The zone offset and abbreviation come
 * from localtime_r's tm_gmtoff and tm_zone, and LocalUtcOffsetSeconds keeps only the offset.
 * Addresses are parsed with inet_pton and formatted with inet_ntop. The parsers first copy the
 * text into a terminated stack buffer.
 */
#include "os/os.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <ctime>

namespace mirelock::os {
namespace {

// inet_pton needs a terminated string; addresses are short, so a fixed buffer avoids
// allocation on the ban path.
bool toBuffer(std::string_view text, char (&buf)[64]) {
  // Empty text fails, and so does text of 64 bytes or more, because the terminator needs one byte.
  // Either way the parser returns nullopt.
  if (text.empty() || text.size() >= sizeof(buf)) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

}  // namespace

LocalZone LocalZoneAt(std::int64_t unixSeconds) {
  const std::time_t secs = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // If the conversion fails, the default LocalZone is returned: offset 0 and an empty
  // abbreviation, which is the header's "cannot tell" case.
  if (localtime_r(&secs, &tm) == nullptr) return {};
  return LocalZone{static_cast<int>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

int LocalUtcOffsetSeconds(std::int64_t unixSeconds) {
  return LocalZoneAt(unixSeconds).OffsetSeconds;
}

std::string ErrnoMessage(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer; it may not use buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  // The message pointer can point at a static string instead of buf, so it is copied into the
  // std::string here.
  return msg;
}

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text) {
  char buf[64];
  std::array<std::uint8_t, 4> b{};
  if (!toBuffer(text, buf) || inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
  return b;
}

std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view text) {
  char buf[64];
  std::array<std::uint8_t, 16> b{};
  if (!toBuffer(text, buf) || inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return b;
}

std::string FormatIPv4(const std::array<std::uint8_t, 4>& addr) {
  char buf[INET_ADDRSTRLEN];
  const char* s = inet_ntop(AF_INET, addr.data(), buf, sizeof(buf));
  // A null result from inet_ntop becomes empty text. Constructing std::string from a null pointer
  // would be undefined.
  return s != nullptr ? std::string(s) : std::string();
}

std::string FormatIPv6(const std::array<std::uint8_t, 16>& addr) {
  char buf[INET6_ADDRSTRLEN];
  const char* s = inet_ntop(AF_INET6, addr.data(), buf, sizeof(buf));
  return s != nullptr ? std::string(s) : std::string();
}

}  // namespace mirelock::os
