#include "cli/agent_process.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "platform/host.h"
#include "platform/process.h"

namespace mirelock::cli {
namespace {

std::string trim(std::string s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Running agents by their command line, through pgrep: every process ID it prints. Nothing when
// pgrep is missing (the normal case on Windows), finds nothing or prints something else. Only
// candidates: a command line proves nothing.
std::vector<int> findProcessesByName(const std::string& name) {
  auto runner = platform::NewCommandRunner();
  auto r = runner->Run(core::Context::Background().WithTimeout(std::chrono::seconds(10)), "pgrep",
                       {"-f", name + " start"});
  std::vector<int> out;
  if (!r || !r->Ok()) return out;
  std::istringstream lines(r->Output);
  std::string line;
  // A bound on the candidates: each is looked at in /proc.
  while (std::getline(lines, line) && out.size() < 1000) {
    if (auto pid = parsePID(line); pid && *pid > 0) out.push_back(*pid);
  }
  return out;
}

// Same program: the executable's file name, in any case, also once an install has renamed the
// running file aside ("<name>.old").
bool sameProgram(const std::filesystem::path& theirs, const std::filesystem::path& ours) {
  const std::string t = lower(theirs.filename().string());
  const std::string o = lower(ours.filename().string());
  return !o.empty() && (t == o || t == o + ".old");
}

// Whether pid is the holder of the agent lock, which is known to be held. An error when it
// cannot be told.
core::Result<bool> isLockHolder(int pid, const std::filesystem::path& lockPath) {
  if (pid < 1 || !platform::ProcessExists(pid)) return false;
  auto holds = platform::ProcessHoldsFileLock(pid, lockPath);
  if (holds || !core::Is(holds.error(), platform::ErrNotSupported)) return holds;
  // The system cannot name the holder: the PID file, written only under the lock, names it,
  // and the process must run this program.
  auto theirs = platform::ProcessExecutablePath(pid);
  if (!theirs) return core::Fail(theirs.error());
  auto ours = platform::ExecutablePath();
  if (!ours) return core::Fail(ours.error());
  return sameProgram(*theirs, *ours);
}

}  // namespace

core::Result<std::optional<std::string>> readPIDFile() {
  auto text = platform::ReadRegularFile(config::PidPath(), kMaxPIDFileBytes);
  if (!text) {
    if (core::Is(text.error(), platform::ErrNotExist)) return std::optional<std::string>();
    return core::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

core::Result<int> parsePID(const std::string& text) {
  const std::string t = trim(text);
  try {
    std::size_t used = 0;
    const long long v = std::stoll(t, &used, 10);
    if (used != t.size() || v < INT32_MIN || v > INT32_MAX) throw std::invalid_argument(t);
    return static_cast<int>(v);
  } catch (const std::exception&) {
    return core::Fail(core::Errorf("invalid number \"{}\"", t));
  }
}

core::Result<RunningAgent> findRunningAgent(std::optional<int> pidFilePID) {
  const auto lockPath = config::AgentLockPath();
  auto locked = platform::IsFileLocked(lockPath);
  if (!locked) return core::Fail(locked.error());
  if (!*locked) return RunningAgent{};

  RunningAgent agent;
  agent.Running = true;
  std::vector<int> candidates;
  if (pidFilePID) candidates.push_back(*pidFilePID);
  const auto byName = findProcessesByName("mirelock");
  candidates.insert(candidates.end(), byName.begin(), byName.end());
  for (const int pid : candidates) {
    auto holder = isLockHolder(pid, lockPath);
    if (holder && *holder) {
      agent.PID = pid;
      return agent;
    }
    if (!holder && agent.Why.empty()) agent.Why = holder.error().text();
  }
  if (agent.Why.empty()) {
    agent.Why = pidFilePID ? "PID " + std::to_string(*pidFilePID) + " does not hold the lock " +
                                 lockPath.string()
                           : "no PID file names the holder of " + lockPath.string();
  }
  return agent;
}

core::Result<platform::FileLock> lockForAgent() {
  if (auto st = config::EnsureConfigDir(); !st) return core::Fail(st.error());
  if (auto st = platform::CreateDataDir(config::DataDir()); !st) {
    return core::Fail(st.error());
  }
  const auto lockPath = config::AgentLockPath();
  // `status` and `stop` hold the lock for an instant to ask about it: a few tries outlast them.
  constexpr int kTries = 10;
  for (int i = 0;; ++i) {
    auto lock = platform::TryLockFile(lockPath);
    if (lock || !core::Is(lock.error(), platform::ErrLocked)) return lock;
    if (i + 1 == kTries) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::optional<int> filePID;
  if (auto text = readPIDFile(); text && *text) {
    if (auto pid = parsePID(**text)) filePID = *pid;
  }
  auto agent = findRunningAgent(filePID);
  const std::string who =
      agent && agent->PID > 0 ? "PID " + std::to_string(agent->PID) : std::string("PID unknown");
  return core::Fail(core::Errorf("Mirelock is already running with this configuration ({})", who));
}

void removeStalePIDFile() {
  std::error_code ec;
  // No data directory: no agent has ever locked it, and one that starts now makes the
  // directory and its lock before it writes its PID file.
  if (!std::filesystem::is_directory(config::DataDir(), ec)) {
    std::filesystem::remove(config::PidPath(), ec);
    return;
  }
  auto lock = platform::TryLockFile(config::AgentLockPath());
  if (!lock) return;
  std::filesystem::remove(config::PidPath(), ec);
}

}  // namespace mirelock::cli
