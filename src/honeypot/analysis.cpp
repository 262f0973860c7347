#include "honeypot/analysis.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "attack/service.h"
#include "attack/utf8.h"
#include "honeypot/banners.h"
#include "honeypot/cve.h"
#include "honeypot/pattern_set.h"

namespace mirelock::honeypot {
namespace {

using internal::PatternSet;

struct NamedPattern {
  std::string_view Expr;
  std::string_view Name;
};

// Matched against the lower-cased payload, case-insensitively, in this order.
constexpr std::array<NamedPattern, 17> exploitPatterns = {{
    {R"re(\$\{jndi:(ldap|rmi|dns)://)re", "Log4Shell"},
    {R"re(/_ignition/execute-solution)re", "Laravel Ignition RCE"},
    {R"re(/vendor/phpunit)re", "PHPUnit RCE"},
    {R"re(/solr/admin/cores)re", "Apache Solr RCE"},
    {R"re(/manager/html)re", "Tomcat Manager"},
    {R"re(/actuator)re", "Spring Boot Actuator"},
    {R"re(/jenkins/)re", "Jenkins"},
    {R"re(class\.module\.classLoader)re", "Spring4Shell"},
    {R"re(/cgi-bin/luci)re", "OpenWRT LuCI"},
    {R"re(/Autodiscover/Autodiscover.xml)re", "ProxyShell"},
    {R"re(/ecp/Current/exporttool)re", "ProxyShell"},
    {R"re(/api/v1/pods)re", "Kubernetes API"},
    {R"re(/druid/)re", "Alibaba Druid"},
    {R"re(/geoserver/)re", "GeoServer"},
    {R"re(/api/v2/cmdb)re", "FortiGate API"},
    {R"re(/telescope/)re", "Laravel Telescope"},
    {R"re(/xmlrpc.php)re", "WordPress XMLRPC"},
}};

constexpr std::array<std::string_view, 27> malwarePatterns = {
    "MIRAI",     "MOZI",    "GAFGYT",  "BASHLITE",     "HAJIME",      "SATORI",       "TSUNAMI",
    "MUHSTIK",   "KINSING", "XMRIG",   "/bin/busybox", "cd /tmp",     "chmod 777",    "chmod +x",
    "wget -O -", "curl -O", "tftp -g", "cd /var/tmp",  "cd /dev/shm", "/tmp/payload", "nohup ",
    ".x86_64",   ".mips",   ".mpsl",   ".arm",         ".i686",       "ftpget ",
};

constexpr std::array<std::string_view, 10> sqliPatterns = {
    "union select",   "union all select", "' or '1'='1", "' or 1=1",      "'; drop table",
    "'; delete from", "sleep(",           "benchmark(",  "waitfor delay", "pg_sleep",
};

constexpr std::array<std::string_view, 35> cmdPatterns = {
    "; cat /etc/passwd",
    "| cat /etc/passwd",
    "`cat /etc/passwd`",
    "$(cat /etc/passwd)",
    "; wget ",
    "| wget ",
    "; curl ",
    "| curl ",
    "; nc ",
    "| nc ",
    "; bash -",
    "; /bin/sh",
    "; /bin/bash",
    "$IFS",
    "&&wget",
    "&&curl",
    "&&chmod",
    "; rm -rf",
    "| bash",
    "| sh",
    "`id`",
    "$(id)",
    "; id",
    "; uname",
    "; whoami",
    "; ls ",
    "; pwd",
    "; cat ",
    "| cat ",
    "; echo ",
    "| echo ",
    "exec(",
    "system(",
    "passthru(",
    "popen(",
};

constexpr std::array<std::string_view, 9> pathTraversalPatterns = {
    "../",         R"(..\)",      "%2e%2e/",    R"(%2e%2e\)",     "....//",
    "/etc/passwd", "/etc/shadow", "/proc/self", R"(C:\Windows\)",
};

constexpr std::array<std::string_view, 10> webshellPatterns = {
    "<?php",     "<%@ ",        "eval(",          "exec(",   "system(",
    "passthru(", "shell_exec(", "base64_decode(", "assert(", "Runtime.getRuntime()",
};

constexpr std::array<NamedPattern, 47> scanPatterns = {{
    {R"re(/wp-content/plugins)re", "WordPress plugins"},
    {R"re(/wp-login)re", "WordPress login"},
    {R"re(/wp-admin)re", "WordPress admin"},
    {R"re(/wp-includes)re", "WordPress includes"},
    {R"re(/wp-json)re", "WordPress REST API"},
    {R"re(/administrator)re", "Joomla admin"},
    {R"re(/user/login)re", "Drupal login"},
    {R"re(/\.env)re", "environment file"},
    {R"re(/config\.php)re", "PHP config"},
    {R"re(/web\.config)re", "IIS config"},
    {R"re(/phpmyadmin)re", "phpMyAdmin"},
    {R"re(/adminer)re", "Adminer"},
    {R"re(/console/)re", "web console"},
    {R"re(/debug/)re", "debug endpoint"},
    {R"re(/server-status)re", "server status"},
    {R"re(/server-info)re", "server info"},
    {R"re(/cgi-bin/)re", "CGI"},
    {R"re(/shell)re", "shell"},
    {R"re(/remote/login)re", "VPN login"},
    {R"re(/vpn/)re", "VPN"},
    {R"re(/owa/)re", "Outlook Web Access"},
    {R"re(/exchange/)re", "Exchange"},
    {R"re(/graphql)re", "GraphQL"},
    {R"re(/_debug/)re", "debug toolbar"},
    {R"re(/swagger)re", "Swagger"},
    {R"re(/api-docs)re", "API docs"},
    {R"re(/elmah)re", "ELMAH"},
    {R"re(/trace)re", "trace"},
    {R"re(/heapdump)re", "heap dump"},
    {R"re(/\.git/)re", "Git repository"},
    {R"re(/\.svn/)re", "SVN repository"},
    {R"re(/\.DS_Store)re", "DS_Store"},
    {R"re(/backup)re", "backup"},
    {R"re(/dump)re", "dump"},
    {R"re(\.sql\b)re", "SQL file"},
    {R"re(\.bak\b)re", "backup file"},
    {R"re(/admin)re", "admin panel"},
    {R"re(/login)re", "login page"},
    {R"re(/dashboard)re", "dashboard"},
    {R"re(/portal)re", "portal"},
    {R"re(/cpanel)re", "cPanel"},
    {R"re(/webmail)re", "webmail"},
    {R"re(/autodiscover)re", "Autodiscover"},
    {R"re(/ecp/)re", "Exchange control panel"},
    {R"re(/remote/)re", "remote access"},
    {R"re(/setup)re", "setup"},
    {R"re(/install)re", "installer"},
}};

constexpr std::string_view log4shellExpr = R"re(\$\{jndi:(ldap|rmi|dns|ldaps|rmi)://[^}]+\})re";

constexpr std::array<std::string_view, 32> commandPrefixes = {
    "cat ",   "ls ",   "cd ",    "wget ",  "curl ",   "chmod ",  "echo ",     "rm ",
    "mv ",    "cp ",   "mkdir ", "touch ", "bash ",   "sh ",     "python ",   "perl ",
    "ruby ",  "php ",  "nc ",    "ncat ",  "netcat ", "telnet ", "ssh ",      "id",
    "whoami", "uname", "pwd",    "ps ",    "kill ",   "/bin/",   "/usr/bin/", "/tmp/",
};

constexpr std::array<std::string_view, 6> separators = {";", "&&", "||", "|", "\n", "\r\n"};

// Every text that the port rules, the heuristics and the command splitter look for in the
// lower-cased payload. They ride along in the pattern set, so that one pass over the payload
// answers all of them. (The separators contain no letters: present in the payload exactly when
// present in its lower-cased form.)
constexpr std::array<std::string_view, 28> kNeedles = {
    "user ",
    "pass ",
    "ehlo",
    "helo",
    "mail from",
    "rcpt to",
    "auth login",
    "auth plain",
    "login",
    "config set",
    "slaveof",
    "replicaof",
    "eval",
    "module load",
    "auth ",
    "_search",
    "_cat",
    "_cluster",
    "password",
    "passwd",
    ";",
    "&&",
    "||",
    "|",
    "\n",
    "\r\n",
    // What precedes the "." of the two exploit expressions that have one (see findPatterns).
    "/autodiscover/autodiscover",
    "/xmlrpc",
};

// Exploit expressions with a "." (which reads text, not bytes), with the text that must
// precede it and, where that text has an "s", the part before its first "s": written with a
// long s (U+017F) the text is not found as bytes, but the part before it is.
struct DotPattern {
  int Exploit;  // index in exploitPatterns
  std::string_view Before;
  std::string_view BeforeFirstS;  // empty: no "s" in `before`
};
static_assert(exploitPatterns[9].Expr == "/Autodiscover/Autodiscover.xml");
static_assert(exploitPatterns[16].Expr == "/xmlrpc.php");
constexpr std::array<DotPattern, 2> kDotPatterns = {
    {{9, "/autodiscover/autodiscover", "/autodi"}, {16, "/xmlrpc", ""}}};

// Tables of detectByPatterns, in the order they are consulted, then the needles.
enum Table { kExploit, kMalware, kSqli, kCmd, kPathTraversal, kWebshell, kScan, kTableCount };

constexpr std::array<std::string_view, kTableCount> kTableType = {
    "exploit", "malware", "sqli", "rce", "path_traversal", "webshell", "scan",
};

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Every pattern table in one set; `begin[t]` is the index of table t's first pattern.
struct Tables {
  PatternSet All;
  std::array<int, kTableCount + 1> Begin{};
  RE2 Log4Shell;

  Tables() : Log4Shell(log4shellExpr, log4shellOptions()) {
    if (!Log4Shell.ok()) {
      std::fprintf(stderr, "fatal: Log4Shell expression does not compile: %s\n",
                   Log4Shell.error().c_str());
      std::abort();
    }
    auto regexes = [&](Table t, const auto& table) {
      Begin[t] = All.size();
      for (const NamedPattern& p : table) All.Add(PatternSet::Kind::kRegex, p.Expr);
    };
    auto substrings = [&](Table t, const auto& table) {
      Begin[t] = All.size();
      for (std::string_view p : table) All.Add(PatternSet::Kind::kSubstring, asciiLower(p));
    };
    regexes(kExploit, exploitPatterns);
    substrings(kMalware, malwarePatterns);
    substrings(kSqli, sqliPatterns);
    substrings(kCmd, cmdPatterns);
    substrings(kPathTraversal, pathTraversalPatterns);
    substrings(kWebshell, webshellPatterns);
    regexes(kScan, scanPatterns);
    Begin[kTableCount] = All.size();
    for (std::string_view n : kNeedles) All.Add(PatternSet::Kind::kSubstring, n);
    All.Compile();
  }

  static RE2::Options log4shellOptions() {
    // Byte semantics, so that [^}] takes any byte, as it takes any character of the raw text.
    RE2::Options o(RE2::Latin1);
    o.set_log_errors(false);
    return o;
  }

  Table tableOf(int index) const {
    int t = 0;
    while (t + 1 < kTableCount && index >= Begin[t + 1]) ++t;
    return static_cast<Table>(t);
  }
};

// Compiled by the first analysis, not when the program starts: every command of the executable
// would pay for the set, and an idle agent keeps it resident before any attack comes. A broken
// table still stops the program at its first use (and fails the analysis tests).
const Tables& tables() {
  static const Tables t;
  return t;
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool startsWithAny(std::string_view s, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// What one pass of the pattern set found.
struct Findings {
  std::vector<int> Hits;      // ascending indices of matching table patterns
  std::uint32_t Needles = 0;  // bit i: kNeedles[i] occurs
  std::string_view Lower;

  std::string_view patternType() const {
    // Indices ascend in table order, so the first hit names the winning table.
    if (Hits.empty()) return {};
    return kTableType[tables().tableOf(Hits.front())];
  }

  bool has(std::string_view needle) const {
    for (std::size_t i = 0; i < kNeedles.size(); ++i) {
      if (kNeedles[i] == needle) return (Needles >> i) & 1;
    }
    return contains(Lower, needle);
  }
};
static_assert(kNeedles.size() <= 32);

Findings findPatterns(std::string_view payloadLower) {
  Findings f;
  f.Lower = payloadLower;
  const int firstNeedle = tables().Begin[kTableCount];
  for (int i : tables().All.Match(payloadLower)) {
    if (i < firstNeedle) {
      f.Hits.push_back(i);
    } else {
      f.Needles |= std::uint32_t{1} << (i - firstNeedle);
    }
  }
  // The expressions read the payload as text, where each byte that is not part of a valid
  // UTF-8 sequence is one character (U+FFFD). The set works on the bytes: its "." takes no such
  // byte, yet takes some ill-formed sequences (encoded surrogates, overlong forms) whole. So
  // when the payload is not valid UTF-8, the two expressions with a "." answer on the text
  // itself, wherever the text before the dot occurs. That text is looked for as exact bytes,
  // but the expressions ignore case, where the long s (U+017F) stands for an s.
  std::string text;
  for (const DotPattern& d : kDotPatterns) {
    const bool mayMatch =
        f.has(d.Before) || (!d.BeforeFirstS.empty() && contains(payloadLower, d.BeforeFirstS) &&
                            contains(payloadLower, "\xC5\xBF"));
    if (!mayMatch) continue;
    if (text.empty()) {
      if (attack::utf8::Valid(payloadLower)) break;
      text = attack::ToValidUTF8(payloadLower);
    }
    const int index = tables().Begin[kExploit] + d.Exploit;
    const auto at = std::lower_bound(f.Hits.begin(), f.Hits.end(), index);
    const bool inSet = at != f.Hits.end() && *at == index;
    const bool inText = tables().All.MatchOne(index, text);
    if (inText && !inSet) f.Hits.insert(at, index);
    if (!inText && inSet) f.Hits.erase(at);
  }
  return f;
}

std::string_view detectByPort(const Findings& found, std::string_view payload, int port) {
  const bool nonEmpty = !payload.empty();
  switch (port) {
    case 21:
      if (found.has("user ") || found.has("pass ")) return "bruteforce";
      return nonEmpty ? "scan" : "";
    case 22:
    case 23:
    case 2222:
      return nonEmpty ? "bruteforce" : "";
    case 25:
    case 465:
    case 587:
      if (found.has("ehlo") || found.has("helo") || found.has("mail from") ||
          found.has("rcpt to")) {
        return "scan";
      }
      if (found.has("auth login") || found.has("auth plain")) return "bruteforce";
      return nonEmpty ? "scan" : "";
    case 80:
    case 443:
    case 4443:
    case 8000:
    case 8008:
    case 8080:
    case 8081:
    case 8443:
    case 8888: {
      static constexpr std::array<std::string_view, 8> methods = {
          "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "CONNECT ", "PROPFIND "};
      return startsWithAny(payload, methods) ? "scan" : "";
    }
    case 110:
    case 995:
      if (found.has("user ") || found.has("pass ")) return "bruteforce";
      return "scan";
    case 143:
    case 993:
      return found.has("login") ? "bruteforce" : "scan";
    case 445:
    case 6666:
    case 6667:
    case 11211:
      return "scan";
    case 1433:
    case 1521:
    case 3306:
    case 3389:
    case 5432:
    case 5900:
    case 27017:
      return "bruteforce";
    case 6379: {
      static constexpr std::array<std::string_view, 5> rce = {"config set", "slaveof", "replicaof",
                                                              "eval", "module load"};
      if (std::any_of(rce.begin(), rce.end(), [&](auto n) { return found.has(n); })) return "rce";
      if (found.has("auth ")) return "bruteforce";
      return "scan";
    }
    case 9200:
      if (found.has("_search") || found.has("_cat") || found.has("_cluster")) {
        return "scan";
      }
      return nonEmpty ? "scan" : "";
    default:
      return "";
  }
}

bool isPrintableASCII(unsigned char c) {
  return (static_cast<unsigned char>(c - 0x20) < 0x5f) | (c == '\t') | (c == '\n') | (c == '\r');
}

std::size_t countPrintable(std::string_view payload) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const std::size_t n = payload.size();
  std::size_t total = 0;
  std::size_t i = 0;
  // Fixed-size blocks with a narrow counter: a loop the compiler can vectorise at -O2.
  for (; i + 32 <= n; i += 32) {
    unsigned char block = 0;
    for (std::size_t j = 0; j < 32; ++j) block += isPrintableASCII(p[i + j]);
    total += block;
  }
  for (; i < n; ++i) total += isPrintableASCII(p[i]);
  return total;
}

std::string_view detectByPayloadHeuristics(const Findings& found, std::string_view payload) {
  static constexpr std::array<std::string_view, 5> methods = {"GET ", "POST ", "HEAD ", "PUT ",
                                                              "CONNECT "};
  if (startsWithAny(payload, methods)) return "scan";
  if (payload.starts_with("SSH-")) return "bruteforce";
  static constexpr std::array<std::string_view, 5> login = {"password", "passwd", "login", "auth ",
                                                            "user "};
  if (std::any_of(login.begin(), login.end(), [&](auto n) { return found.has(n); })) {
    return "bruteforce";
  }
  if (payload.empty()) return "";
  const std::size_t printable = countPrintable(payload);
  if (static_cast<double>(printable) / static_cast<double>(payload.size()) > 0.7) return "";
  return "probe";
}

std::string detectAttackType(const Findings& found, std::string_view payload, int port) {
  if (auto t = found.patternType(); !t.empty()) return std::string(t);
  if (auto t = detectByPort(found, payload, port); !t.empty()) return std::string(t);
  if (auto t = detectByPayloadHeuristics(found, payload); !t.empty()) return std::string(t);
  return payload.size() >= 10 ? "probe" : "scan";
}

std::vector<std::string> detectExploits(const Findings& found, std::string_view payload) {
  const Tables& t = tables();
  std::vector<std::string> out;
  for (int i : found.Hits) {
    if (i >= t.Begin[kExploit + 1]) break;
    out.emplace_back(exploitPatterns[i - t.Begin[kExploit]].Name);
  }
  if (std::find(out.begin(), out.end(), "Log4Shell") == out.end() &&
      RE2::PartialMatch(payload, t.Log4Shell)) {
    out.emplace_back("Log4Shell");
  }
  return out;
}

std::optional<attack::Credentials> extractFTPCredentials(std::string_view text) {
  attack::Credentials c;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = text.find("\r\n", pos);
    const std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const std::string lower = lowerPayload(line.substr(0, 16));
    if (lower.starts_with("user ")) {
      c.Username = trimPrefix(trimPrefix(line, "USER "), "user ");
    } else if (lower.starts_with("pass ")) {
      c.Password = trimPrefix(trimPrefix(line, "PASS "), "pass ");
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  if (c.Username.empty() && c.Password.empty()) return std::nullopt;
  return c;
}

std::optional<attack::Credentials> extractTelnetCredentials(std::string_view text) {
  const std::vector<std::string_view> words = attack::utf8::Fields(text);
  if (words.size() < 2) return std::nullopt;
  return attack::Credentials{std::string(words[0]), std::string(words[1])};
}

std::optional<attack::Credentials> extractRedisCredentials(std::string_view text) {
  if (!lowerPayload(text.substr(0, 16)).starts_with("auth ")) return std::nullopt;
  attack::Credentials c;
  c.Password = attack::utf8::TrimSpace(trimPrefix(trimPrefix(text, "AUTH "), "auth "));
  return c;
}

// `found`, when given, already knows which separators occur.
std::vector<std::string> extractCommands(std::string_view payload, const Findings* found) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (std::string_view sep : separators) {
    if (!(found ? found->has(sep) : contains(payload, sep))) continue;
    std::size_t pos = 0;
    while (true) {
      const std::size_t end = payload.find(sep, pos);
      const std::string_view part = attack::utf8::TrimSpace(
          payload.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
      if (isLikelyCommand(part) && seen.insert(part).second) out.emplace_back(part);
      if (end == std::string_view::npos) break;
      pos = end + sep.size();
    }
  }
  return out;
}

// Restrict-qualified parameters and fixed-size blocks: a loop the compiler vectorises at -O2
// (payloads are often random bytes, where a branch per byte mispredicts).
void lowerASCIIInto(const unsigned char* __restrict src, unsigned char* __restrict dst,
                    std::size_t n) {
  auto lower = [](unsigned char c) {
    return static_cast<unsigned char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
  };
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (std::size_t j = 0; j < 32; ++j) dst[i + j] = lower(src[i + j]);
  }
  for (; i < n; ++i) dst[i] = lower(src[i]);
}

}  // namespace

AcceptTime AcceptTime::Now(const core::Clock& clock) {
  return AcceptTime{core::Now(), clock.Steady()};
}

std::string lowerPayload(std::string_view payload) {
  // Not resize_and_overwrite: some standard libraries hand its callback a larger size than
  // asked for.
  std::string out(payload.size(), '\0');
  lowerASCIIInto(reinterpret_cast<const unsigned char*>(payload.data()),
                 reinterpret_cast<unsigned char*>(out.data()), payload.size());
  // The only non-ASCII letters whose lower case is ASCII: U+0130 (i) and the Kelvin sign (k).
  // Other characters stay as they are: every pattern is ASCII and case folding in the
  // expressions covers the rest.
  if (payload.find("\xC4\xB0") == std::string_view::npos &&
      payload.find("\xE2\x84\xAA") == std::string_view::npos) {
    return out;
  }
  std::size_t o = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::string_view rest = std::string_view(out).substr(k);
    if (rest.starts_with("\xC4\xB0")) {
      out[o++] = 'i';
      k += 1;
    } else if (rest.starts_with("\xE2\x84\xAA")) {
      out[o++] = 'k';
      k += 2;
    } else {
      out[o++] = out[k];
    }
  }
  out.resize(o);
  return out;
}

std::string DetectAttackType(std::string_view payload, int port) {
  const std::string lower = lowerPayload(payload);
  return detectAttackType(findPatterns(lower), payload, port);
}

std::vector<std::string> DetectExploits(std::string_view payload) {
  return detectExploits(findPatterns(lowerPayload(payload)), payload);
}

std::optional<attack::Credentials> ExtractCredentials(std::string_view payload, int port) {
  switch (port) {
    case 21:
      return extractFTPCredentials(payload);
    case 23:
      return extractTelnetCredentials(payload);
    case 6379:
      return extractRedisCredentials(payload);
    default:
      return std::nullopt;
  }
}

bool isLikelyCommand(std::string_view text) {
  if (text.size() < 2 || text.size() > 200) return false;
  // Most parts of a payload start with no prefix's first letter; skip lower-casing them.
  static constexpr std::string_view kFirst = "clwemtbspnruik/\xC4\xE2";
  const unsigned char c0 = static_cast<unsigned char>(text[0]);
  const char first = static_cast<char>(c0 >= 'A' && c0 <= 'Z' ? c0 + ('a' - 'A') : c0);
  if (kFirst.find(first) == std::string_view::npos) return false;
  // The longest prefix has 9 characters, each at most 3 bytes before lower-casing.
  const std::string lower = lowerPayload(text.substr(0, 27));
  return startsWithAny(lower, commandPrefixes);
}

std::vector<std::string> ExtractCommands(std::string_view payload) {
  return extractCommands(payload, nullptr);
}

attack::Attack buildAttackRecord(std::string_view sourceIP, int sourcePort, int port,
                                 std::string_view bannerSent, AcceptTime startTime,
                                 std::string_view payload, const CVESignatures& signatures,
                                 const core::Clock& clock) {
  attack::Attack a;
  a.ID = attack::NewUUID();
  a.Timestamp = startTime.Wall;
  a.SourceIP = sourceIP;
  a.SourcePort = sourcePort;
  a.TargetPort = port;
  a.Service = attack::GetServiceName(port);
  a.BannerSent = bannerSent;
  // Without a steady reading (a record made up elsewhere) the wall clock has to do.
  const auto elapsed = startTime.Steady == std::chrono::steady_clock::time_point{}
                           ? std::chrono::nanoseconds(core::Now() - startTime.Wall)
                           : std::chrono::nanoseconds(clock.Steady() - startTime.Steady);
  a.Duration = std::chrono::duration<double>(elapsed).count();
  a.WasBanned = true;
  if (!payload.empty()) {
    static constexpr auto kHexPairs = [] {
      constexpr char digits[] = "0123456789abcdef";
      std::array<char, 512> t{};
      for (int c = 0; c < 256; ++c) {
        t[2 * c] = digits[c >> 4];
        t[2 * c + 1] = digits[c & 0x0f];
      }
      return t;
    }();
    a.PayloadHex.resize(payload.size() * 2);
    char* hex = a.PayloadHex.data();
    for (std::size_t i = 0; i < payload.size(); ++i) {
      std::memcpy(hex + 2 * i, &kHexPairs[2 * static_cast<unsigned char>(payload[i])], 2);
    }
    a.PayloadASCII = sanitizeASCII(payload);
    a.PayloadSize = static_cast<int>(payload.size());
    const std::string lower = lowerPayload(payload);
    const Findings found = findPatterns(lower);
    a.AttackType = detectAttackType(found, payload, port);
    a.Credentials = ExtractCredentials(payload, port);
    a.Commands = extractCommands(payload, &found);
    a.Exploits = detectExploits(found, payload);
    a.CVEMatches = signatures.Detect(payload);
  }
  return a;
}

}  // namespace mirelock::honeypot
