// The agent process of this configuration, as `start`, `stop` and `status` find it. The agent
// holds config::AgentLockPath() from before its registration to its exit and writes its PID
// file only while it holds that lock, so the lock says whether an agent of this configuration
// runs, and the PID file (or, failing that, the pgrep search) offers the process that might be
// it. A process counts as the agent only when the system confirms that it holds the lock (or,
// where the system cannot tell, that it holds a PID file written under the lock and runs this
// program); nothing a process says about itself, such as its command line, is believed.
//
// Single-threaded use by the commands; every function reads the files afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/paths.h"

namespace mirelock::cli {

// The largest PID file read; a process ID with blanks around it is a few bytes.
inline constexpr std::size_t kMaxPIDFileBytes = 4096;

// The PID file's text: std::nullopt when there is none; an error when it cannot be read, is
// not a regular file (a FIFO is refused without waiting for a writer) or is larger than
// kMaxPIDFileBytes.
core::Result<std::optional<std::string>> readPIDFile();

// A whole decimal integer with blanks around it, sign allowed, nothing else: "invalid number
// \"<text>\"" otherwise.
core::Result<int> parsePID(const std::string& text);

// What is known of the agent of this configuration.
struct RunningAgent {
  bool Running = false;  // some process holds the agent lock
  int PID = 0;           // the process confirmed to be that holder; 0 when none was
  std::string Why;       // when Running and PID is 0: why no candidate was confirmed
};

// Looks for the agent: the lock first (nothing runs when it is free), then the candidates in
// order: pidFilePID when given, then what `pgrep -f "mirelock start"` lists. Fails when the
// lock cannot be asked about (the lock file exists but cannot be opened).
core::Result<RunningAgent> findRunningAgent(std::optional<int> pidFilePID);

// Takes the agent lock for this process's run (the data directory is created first). While
// another holder has it: "Mirelock is already running with this configuration (PID <n>)", or
// "(PID unknown)" when the holder could not be confirmed. A holder that only looked for the
// agent (`status`, `stop`) is waited for: it lets go at once.
core::Result<platform::FileLock> lockForAgent();

// Removes a PID file that no running agent holds: taken under the agent lock, so that an agent
// starting at that moment keeps its own file. Nothing happens while an agent holds the lock.
void removeStalePIDFile();

}  // namespace mirelock::cli
