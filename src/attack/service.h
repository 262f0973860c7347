// What each port is called: the name a record's Service field carries.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirelock::attack {

struct ServiceName {
  int Port;
  std::string_view Name;
};

// The fixed table, ascending by port. Its ports are the "full" port profile
// (config::FullPorts is made from them).
inline constexpr std::array<ServiceName, 91> kServiceNames = {{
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

namespace detail {
constexpr bool sortedByPort() {
  for (std::size_t i = 1; i < kServiceNames.size(); ++i) {
    if (kServiceNames[i - 1].Port >= kServiceNames[i].Port) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::sortedByPort(), "the service table is ascending, without repeats");

// The table's ports, in its order.
inline constexpr std::array<int, kServiceNames.size()> kServicePorts = [] {
  std::array<int, kServiceNames.size()> ports{};
  for (std::size_t i = 0; i < ports.size(); ++i) ports[i] = kServiceNames[i].Port;
  return ports;
}();

// The service name of a port from the fixed 91-port table, else "tcp-<port>".
std::string GetServiceName(int port);
// The 91 ports of the service table, ascending.
const std::vector<int>& ServiceNamePorts();

}  // namespace mirelock::attack
