#include "honeypot/banners.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace mirelock::honeypot {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kFTPBanner = "220 vsFTPd 3.0.5 ready...\r\n";
constexpr std::string_view kSSHBanner = "SSH-2.0-OpenSSH_8.9p1 Ubuntu-3ubuntu0.4\r\n";
constexpr std::string_view kTelnetBanner = "\r\n\r\nUbuntu 22.04.3 LTS\r\nlogin: ";
constexpr std::string_view kPOP3Banner = "+OK Dovecot ready.\r\n";
constexpr std::string_view kIMAPBanner =
    "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN] "
    "Dovecot ready.\r\n";
// Protocol 10, the version text and its terminating NUL: exactly 8 bytes.
constexpr std::string_view kMySQLBanner =
    "\x0a"
    "8.0.35\x00"sv;
constexpr std::string_view kVNCBanner = "RFB 003.008\n";
constexpr std::string_view kRedisBanner = "-NOAUTH Authentication required.\r\n";

static_assert(kMySQLBanner.size() == 8);

const std::string& smtpBanner() {
  static const std::string banner = fmt::format("220 {} ESMTP Postfix (Ubuntu)\r\n", kSMTPHostName);
  return banner;
}

const std::string& ircBanner() {
  static const std::string banner =
      fmt::format(":{} NOTICE * :*** Looking up your hostname...\r\n", kIRCHostName);
  return banner;
}

struct ServiceName {
  int port;
  std::string_view name;
};

// Ascending by port; exactly the "full" port profile.
constexpr std::array<ServiceName, 91> kServiceNames = {{
    {21, "ftp"},
    {22, "ssh"},
    {23, "telnet"},
    {25, "smtp"},
    {53, "dns"},
    {80, "http"},
    {110, "pop3"},
    {111, "rpc"},
    {135, "msrpc"},
    {139, "netbios"},
    {143, "imap"},
    {161, "snmp"},
    {389, "ldap"},
    {443, "https"},
    {445, "smb"},
    {465, "smtps"},
    {500, "ike"},
    {512, "rexec"},
    {513, "rlogin"},
    {514, "syslog"},
    {515, "lpd"},
    {523, "db2"},
    {587, "submission"},
    {636, "ldaps"},
    {873, "rsync"},
    {993, "imaps"},
    {995, "pop3s"},
    {1080, "socks"},
    {1099, "rmi"},
    {1194, "openvpn"},
    {1433, "mssql"},
    {1434, "mssql-browser"},
    {1521, "oracle"},
    {1723, "pptp"},
    {1883, "mqtt"},
    {2049, "nfs"},
    {2181, "zookeeper"},
    {2222, "ssh-alt"},
    {2375, "docker"},
    {2376, "docker-tls"},
    {3000, "dev-server"},
    {3268, "ldap-gc"},
    {3306, "mysql"},
    {3389, "rdp"},
    {3690, "svn"},
    {4443, "https-alt"},
    {4444, "metasploit"},
    {4505, "salt"},
    {4506, "salt-ret"},
    {5000, "flask"},
    {5432, "postgresql"},
    {5555, "adb"},
    {5672, "amqp"},
    {5900, "vnc"},
    {5984, "couchdb"},
    {6000, "x11"},
    {6379, "redis"},
    {6443, "kubernetes"},
    {6666, "irc"},
    {6667, "irc"},
    {7001, "weblogic"},
    {7002, "weblogic-tls"},
    {8000, "http-alt"},
    {8008, "http-alt"},
    {8080, "http-proxy"},
    {8081, "http-alt"},
    {8443, "https-alt"},
    {8888, "http-alt"},
    {9000, "sonarqube"},
    {9001, "tor"},
    {9042, "cassandra"},
    {9090, "prometheus"},
    {9200, "elasticsearch"},
    {9300, "elasticsearch-transport"},
    {9418, "git"},
    {9999, "abyss"},
    {10000, "webmin"},
    {10250, "kubelet"},
    {10255, "kubelet-ro"},
    {11211, "memcached"},
    {11214, "memcached"},
    {11215, "memcached"},
    {15672, "rabbitmq-mgmt"},
    {27017, "mongodb"},
    {27018, "mongodb"},
    {27019, "mongodb"},
    {28017, "mongodb-http"},
    {50000, "sap"},
    {50070, "hadoop-nn"},
    {50075, "hadoop-dn"},
    {61616, "activemq"},
}};

constexpr bool sortedByPort() {
  for (std::size_t i = 1; i < kServiceNames.size(); ++i) {
    if (kServiceNames[i - 1].port >= kServiceNames[i].port) return false;
  }
  return true;
}
static_assert(sortedByPort());

}  // namespace

void BannerManager::Set(const std::vector<CustomBanner>& banners) {
  std::map<int, CustomBanner> next;
  for (const CustomBanner& b : banners) next[b.Port] = b;
  std::unique_lock lock(mu_);
  customBanners_ = std::move(next);
}

std::vector<CustomBanner> BannerManager::List() const {
  std::shared_lock lock(mu_);
  std::vector<CustomBanner> out;
  out.reserve(customBanners_.size());
  for (const auto& [port, banner] : customBanners_) out.push_back(banner);
  return out;
}

bool BannerManager::Lookup(int port, std::string* text) const {
  std::shared_lock lock(mu_);
  auto it = customBanners_.find(port);
  if (it == customBanners_.end()) return false;
  *text = it->second.BannerText;
  return true;
}

BannerManager& bannerManager() {
  static BannerManager manager;
  return manager;
}

void SetCustomBanners(const std::vector<CustomBanner>& banners) { bannerManager().Set(banners); }

std::vector<CustomBanner> GetCustomBanners() { return bannerManager().List(); }

std::string_view BuiltinBanner(int port) {
  switch (port) {
    case 21:
      return kFTPBanner;
    case 22:
    case 2222:
      return kSSHBanner;
    case 23:
      return kTelnetBanner;
    case 25:
    case 465:
    case 587:
      return smtpBanner();
    case 110:
    case 995:
      return kPOP3Banner;
    case 143:
    case 993:
      return kIMAPBanner;
    case 3306:
      return kMySQLBanner;
    case 5900:
      return kVNCBanner;
    case 6379:
      return kRedisBanner;
    case 6666:
    case 6667:
      return ircBanner();
    default:
      // The client speaks first on every other service.
      return {};
  }
}

std::string GetBanner(int port) {
  std::string custom;
  if (bannerManager().Lookup(port, &custom)) return custom;
  return std::string(BuiltinBanner(port));
}

std::string GetServiceName(int port) {
  auto it = std::lower_bound(kServiceNames.begin(), kServiceNames.end(), port,
                             [](const ServiceName& s, int p) { return s.port < p; });
  if (it != kServiceNames.end() && it->port == port) return std::string(it->name);
  return fmt::format("tcp-{}", port);
}

const std::vector<int>& ServiceNamePorts() {
  static const std::vector<int> ports = [] {
    std::vector<int> p;
    p.reserve(kServiceNames.size());
    for (const ServiceName& s : kServiceNames) p.push_back(s.port);
    return p;
  }();
  return ports;
}

namespace {

// Restrict-qualified parameters and fixed-size blocks: a loop the compiler vectorises at -O2
// (payloads are often random bytes, where a branch per byte mispredicts).
void sanitizeInto(const unsigned char* __restrict src, unsigned char* __restrict dst,
                  std::size_t n) {
  auto map = [](unsigned char c) {
    const unsigned char keep = static_cast<unsigned char>(
        (static_cast<unsigned char>(c - 0x20) < 0x5f) | (c == '\t') | (c == '\n') | (c == '\r'));
    const unsigned char mask = static_cast<unsigned char>(-keep);
    return static_cast<unsigned char>((c & mask) | ('.' & ~mask));
  };
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (std::size_t j = 0; j < 32; ++j) dst[i + j] = map(src[i + j]);
  }
  for (; i < n; ++i) dst[i] = map(src[i]);
}

}  // namespace

std::string sanitizeASCII(std::string_view bytes) {
  // Not resize_and_overwrite: some standard libraries hand its callback a larger size than
  // asked for.
  std::string out(bytes.size(), '.');
  sanitizeInto(reinterpret_cast<const unsigned char*>(bytes.data()),
               reinterpret_cast<unsigned char*>(out.data()), bytes.size());
  return out;
}

}  // namespace mirelock::honeypot
