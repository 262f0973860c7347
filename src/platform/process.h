// Running other programs. A command is an executable and an argument vector handed to the
// program as they are: never a shell, no word splitting, no globbing, so no argument can change
// what is run. Implementations are safe to call from any task thread (never from a reactor
// thread: Run blocks until the program ends or its Context is done).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace mirelock::platform {

struct CommandResult {
  // The exit status, or 128 + signal number when the program was killed by a signal.
  int ExitStatus = 0;
  // True when exitStatus comes from a signal.
  bool Signaled = false;
  std::string Output;       // everything written to standard output
  std::string ErrorOutput;  // everything written to standard error

  bool Ok() const { return ExitStatus == 0 && !Signaled; }
  // "exit status N" or "signal: N", the cause text of a failed command.
  std::string StatusText() const {
    return Signaled ? "signal: " + std::to_string(ExitStatus - 128)
                    : "exit status " + std::to_string(ExitStatus);
  }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs `executable` with `args` (argv[1..]) and waits for it. A name without a directory is
  // searched in PATH on POSIX; on Windows it is the program of that name in the system
  // directory (System32), never one in this executable's or the current directory. Succeeds whenever the program ran to its end, whatever its exit status; fails
  // with "failed to start <executable>: <reason>" when it could not be started. When ctx is
  // cancelled or its deadline passes first, the program is killed and reaped and Run fails at
  // once with "run <executable>: <ctx's error>" (Is(err, core::ErrCanceled) or
  // Is(err, core::ErrDeadlineExceeded) holds); what it printed is dropped.
  virtual core::Result<CommandResult> Run(const core::Context& ctx, const std::string& executable,
                                          const std::vector<std::string>& args) = 0;

  // Run, and additionally fail with StatusText() when the program ended unsuccessfully.
  core::Result<CommandResult> RunChecked(const core::Context& ctx, const std::string& executable,
                                         const std::vector<std::string>& args) {
    auto r = Run(ctx, executable, args);
    if (r && !r->Ok()) return core::Fail(r->StatusText());
    return r;
  }
};

// The platform's runner.
std::unique_ptr<CommandRunner> NewCommandRunner();

// This process's id.
int CurrentProcessId();

// Whether a process with this id is running (POSIX: signal 0 is accepted, or refused only for
// lack of permission, as for another user's process; Windows: the process can be opened, or
// is refused only for lack of permission, and has not ended). False for ids below 1.
bool ProcessExists(int pid);

// Asks the process to end as an interrupt would: it runs its shutdown (POSIX: SIGTERM;
// Windows: the stop event that the process's InterruptWatch waits on is set, see signals.h).
// Does not wait for the process to end. Fails with "terminate process <pid>: <reason>", e.g.
// when there is no such process, or (Windows) when it watches for no stop request or this user
// may not make one.
core::Status RequestProcessStop(int pid);

// The executable file that process pid runs (POSIX: /proc/<pid>/exe, which gains a
// " (deleted)" suffix once that file is gone; Windows: the process's image path). Fails with
// "executable of process <pid>: <reason>": no such process, or one this user may not inspect.
core::Result<std::filesystem::path> ProcessExecutablePath(int pid);

// The identity of the error of a question this system cannot answer.
extern const core::Error ErrNotSupported;

// Whether process pid holds the lock that LockFile and TryLockFile take on lockPath, told by
// the system, not by anything the process says about itself (Linux: a descriptor of pid open
// on that file with an exclusive lock on it, from /proc/<pid>/fd and fdinfo). False when there
// is no such process or it holds no such lock. Fails with "lock holder <pid>: <reason>" when
// the process may not be inspected by this user, and with Is(err, ErrNotSupported) where the
// system has no way to tell (Windows).
core::Result<bool> ProcessHoldsFileLock(int pid, const std::filesystem::path& lockPath);

}  // namespace mirelock::platform
