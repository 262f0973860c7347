// Runs the built mirelock executable as a child process with a chosen environment and
// captures what it writes, optionally with standard output on a pseudo-terminal.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirelock::testing {

struct BinaryResult {
  int ExitStatus = -1;  // 128 + signal when killed by one
  std::string Out;
  std::string Err;
};

struct BinaryOptions {
  // Variables to set (a value) or remove (std::nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> Env = {};
  // Standard output on a pseudo-terminal instead of a pipe.
  bool Terminal = false;
  // A program (searched in PATH) and its arguments that run the executable, for example
  // {"ip", "netns", "exec", "agent"} or {"setpriv", "--reuid=65534", ...}. The wrapper must
  // exec the executable in its own process, so that the child's id and signals are its own.
  std::vector<std::string> Wrapper = {};
  // The executable to run; empty: the mirelock executable of this build.
  std::string Program = {};
};

// A running child; the destructor kills it if it is still running.
class BinaryProcess {
 public:
  BinaryProcess(const std::vector<std::string>& args, const BinaryOptions& options);
  ~BinaryProcess();
  BinaryProcess(const BinaryProcess&) = delete;
  BinaryProcess& operator=(const BinaryProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads standard output until it contains `text` or the time runs out; true when found.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  void Signal(int sig);
  // Reads both outputs to their end and waits for the exit.
  BinaryResult Wait();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  int pid() const { return pid_; }

 private:
  bool pump(int timeoutMs);

  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs the executable to its end.
BinaryResult RunBinary(const std::vector<std::string>& args, const BinaryOptions& options = {});

}  // namespace mirelock::testing
