// Fuzz target: buildAttackRecord over arbitrary bytes and ports. The first input byte picks
// the honeypot port (every port with a rule of its own, plus ports without one), the rest is
// the payload. Besides crashes, hangs and leaks it checks what every record must satisfy, and
// that its JSON form is valid.
//
//   libFuzzer (clang):  fuzz_analysis -dict=fuzz/analysis.dict fuzz/corpus/analysis
//   other compilers:    the same command line runs the replay-and-mutate driver
#include "honeypot/analysis.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "attack/attack.h"
#include "honeypot/cve.h"

namespace {

using namespace mirelock::honeypot;

constexpr std::array<int, 48> kPorts = {
    21,   22,   23,    25,   465,  587,   80,   443,   4443,  8000,  8008,  8080,
    8081, 8443, 8888,  110,  995,  143,   993,  445,   6666,  6667,  11211, 1433,
    1521, 3306, 3389,  5432, 5900, 27017, 6379, 9200,  2222,  53,    9999,  12345,
    0,    1,    65535, 2121, 5000, 7001,  9000, 10000, 50000, 61616, 4444,  3000,
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

const std::set<std::string> kTypes = {"exploit",  "malware", "sqli",       "rce",  "path_traversal",
                                      "webshell", "scan",    "bruteforce", "probe"};

// Filled at initialisation with a few signatures, so that matching (and its handling of
// invalid UTF-8) runs too.
CVESignatures& signatures() {
  static CVESignatures set;
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signatures().Set({{"CVE-2021-44228", "Log4Shell", R"(\$\{jndi:)", "CRITICAL", 10},
                    {"CVE-2017-9841", "PHPUnit", "eval-stdin\\.php", "CRITICAL", 9.8},
                    {"CVE-X", "any char", "a.b", "LOW", 1},
                    {"CVE-BAD", "broken", "(", "LOW", 1}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int port = kPorts[0];
  std::string_view payload;
  if (size > 0) {
    port = kPorts[data[0] % kPorts.size()];
    payload = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  const mirelock::attack::Attack a =
      buildAttackRecord("2001:db8::1", 40000, port, "", AcceptTime::Now(), payload, signatures());

  const std::size_t n = payload.size();
  check(a.PayloadSize == static_cast<int>(n), "payload size");
  check(a.PayloadHex.size() == 2 * n, "hex length");
  check(a.PayloadASCII.size() == n, "ascii length");
  check(a.AttackType.empty() == (n == 0), "type present exactly for a payload");
  if (n > 0) {
    check(kTypes.count(a.AttackType) == 1, "known type");
    check(DetectAttackType(payload, port) == a.AttackType, "same type standalone");
    check(DetectExploits(payload) == a.Exploits, "same exploits standalone");
  }
  std::set<std::string> seen;
  for (const std::string& c : a.Commands) {
    check(c.size() >= 2 && c.size() <= 200, "command length");
    check(seen.insert(c).second, "commands unique");
    check(payload.find(c) != std::string_view::npos, "command taken from the payload");
  }
  check(std::count(a.Exploits.begin(), a.Exploits.end(), "Log4Shell") <= 1, "Log4Shell once");
  if (a.Credentials && port == 23) {
    check(!a.Credentials->Username.empty() && !a.Credentials->Password.empty(), "telnet words");
  }

  const std::string json = mirelock::attack::MarshalAttack(a);
  const auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  check(!parsed.is_discarded(), "JSON form parses");
  auto back = mirelock::attack::UnmarshalAttack(json);
  check(back.has_value(), "JSON form reads back");
  check(back->PayloadHex == a.PayloadHex && back->AttackType == a.AttackType, "round trip");
  return 0;
}
