// Turns a captured connection into an Attack record: attack type, credentials, shell commands,
// exploit markers and CVE signature matches. Pure computation over the payload bytes and the
// port; the pattern tables are compiled by the first analysis (once, whichever thread gets
// there first; a table that does not compile stops the program then) and are read-only
// afterwards, so every function here may run on any number of threads at once. Any byte
// string, empty included, is accepted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attack/attack.h"
#include "core/clock.h"
#include "core/time.h"
#include "honeypot/cve.h"

namespace mirelock::honeypot {

// The moment a connection was accepted: wall time for the record's timestamp, steady time for
// its duration (immune to clock steps).
struct AcceptTime {
  core::Time Wall{};
  std::chrono::steady_clock::time_point Steady{};

  // The system's wall time and `clock`'s steady time, on which the record's Duration is then
  // measured.
  static AcceptTime Now(const core::Clock& clock = core::SystemClock());
};

// The record of one connection. `sourceIP` is the peer's address text, `port` the honeypot
// port, `bannerSent` what sendBanner wrote (or empty), `payload` the bytes read (maybe none);
// the CVE matches are those of `signatures`. ID is a fresh version-4 UUID, Duration the time
// since `startTime` on `clock`, WasBanned true. The analysis fields stay empty for an empty
// payload.
attack::Attack buildAttackRecord(std::string_view sourceIP, int sourcePort, int port,
                                 std::string_view bannerSent, AcceptTime startTime,
                                 std::string_view payload, const CVESignatures& signatures,
                                 const core::Clock& clock = core::SystemClock());

// One of "exploit", "malware", "sqli", "rce", "path_traversal", "webshell", "scan",
// "bruteforce", "probe"; never empty.
std::string DetectAttackType(std::string_view payload, int port);

// FTP (21), telnet (23) and Redis (6379) logins; absent for every other port and when the
// payload holds none.
std::optional<attack::Credentials> ExtractCredentials(std::string_view payload, int port);

// Shell commands split at ";", "&&", "||", "|", LF and CRLF, in order of first appearance,
// without repeats. A payload without a separator yields none.
std::vector<std::string> ExtractCommands(std::string_view payload);

// 2 to 200 bytes and, lower-cased, starting with a known command prefix.
bool isLikelyCommand(std::string_view text);

// Names of the exploit markers found, in table order (a name may appear twice), with
// "Log4Shell" added once when the strict JNDI lookup expression matches the raw payload.
std::vector<std::string> DetectExploits(std::string_view payload);

// The payload lower-cased as the pattern tables expect it (Unicode simple lower-case mapping;
// other bytes, invalid UTF-8 included, unchanged).
std::string lowerPayload(std::string_view payload);

}  // namespace mirelock::honeypot
