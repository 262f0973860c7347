// What each port is called: the name a record's Service field carries.
#pragma once

#include <string>
#include <vector>

namespace mirelock::attack {

// The service name of a port from the fixed 91-port table, else "tcp-<port>".
std::string GetServiceName(int port);
// The 91 ports of the service table, ascending.
const std::vector<int>& ServiceNamePorts();

}  // namespace mirelock::attack
