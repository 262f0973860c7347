#include "attack/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace mirelock::attack {
namespace {

struct ServiceName {
  int Port;
  std::string_view Name;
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
    if (kServiceNames[i - 1].Port >= kServiceNames[i].Port) return false;
  }
  return true;
}
static_assert(sortedByPort());

}  // namespace

std::string GetServiceName(int port) {
  auto it = std::lower_bound(kServiceNames.begin(), kServiceNames.end(), port,
                             [](const ServiceName& s, int p) { return s.Port < p; });
  if (it != kServiceNames.end() && it->Port == port) return std::string(it->Name);
  return fmt::format("tcp-{}", port);
}

const std::vector<int>& ServiceNamePorts() {
  static const std::vector<int> ports = [] {
    std::vector<int> p;
    p.reserve(kServiceNames.size());
    for (const ServiceName& s : kServiceNames) p.push_back(s.Port);
    return p;
  }();
  return ports;
}

}  // namespace mirelock::attack
