// Facts about the host the program runs on.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace mirelock::platform {

// The system's host name. Fails with "hostname: <reason>" when the system cannot tell.
core::Result<std::string> Hostname();

// The text naming the operating system and its version, e.g. "Linux 6.1.0-18-amd64" (POSIX:
// uname's system name and release; os-release's PRETTY_NAME when uname fails; Windows: what
// `cmd /c ver` prints). "unknown" when nothing tells.
std::string OSVersion();

// The full path of this program's executable file as it was when the process started, so that
// it still names the installed file after an upgrade has replaced that file (POSIX: read at
// load time from /proc/self/exe, which afterwards names the replaced file " (deleted)").
// Fails with "executable path: <reason>".
core::Result<std::filesystem::path> ExecutablePath();

// True when the process runs with the administrator's rights (POSIX: effective user id 0;
// Windows: an elevated token).
bool IsPrivileged();

// The firewall this platform has by nature: what an empty backend setting selects.
enum class NativeFirewall { kNetsh, kNftables };
NativeFirewall HostFirewall();

// Whether the agent's log is the operator's to read with `mirelock logs` here (POSIX: yes;
// Windows: no, its service manager keeps it).
bool LogsCommandAvailable();

}  // namespace mirelock::platform
