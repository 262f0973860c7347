#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/windows/command_line.h"
#include "platform/windows/stop_event.h"
#include "platform/windows/win_error.h"

namespace mirelock::platform {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void Reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

core::Error startError(const std::string& executable, DWORD code) {
  return core::Errorf("failed to start {}: {}", executable, FromWin32(code).text());
}

using win::quoteArg;
using win::widen;

// The file to start for `executable`. A bare name (netsh, cmd) is the system directory's
// program: CreateProcess would look in this executable's directory and the current directory
// first, where a planted netsh.exe would run with the agent's administrator rights. A name
// with a directory is used as given.
core::Result<std::wstring> programPath(const std::string& executable) {
  std::wstring name = widen(executable);
  if (name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return core::Fail(startError(executable, GetLastError()));
  const bool hasExtension = name.find(L'.') != std::wstring::npos;
  return std::wstring(dir, n) + L"\\" + name + (hasExtension ? L"" : L".exe");
}

// A thread that reads one pipe to its end (anonymous pipes have no overlapped reads). Stop ends a
// read that would otherwise wait forever (a grandchild still holding the pipe's write end). The
// thread's own handle is taken inside the thread: std::thread's native handle is not a Windows
// HANDLE with every toolchain.
class PipeReader {
 public:
  PipeReader(HANDLE pipe, std::string& text) {
    std::promise<HANDLE> self;
    std::future<HANDLE> selfHandle = self.get_future();
    thread_ = std::jthread([pipe, &text, self = std::move(self)](std::stop_token stop) mutable {
      HANDLE me = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &me, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
      self.set_value(me);
      char buf[16384];
      DWORD n = 0;
      while (!stop.stop_requested() && ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
        text.append(buf, n);
      }
    });
    *threadHandle_.out() = selfHandle.get();
  }

  // Cancels the blocking read, again if it had not begun yet, until the thread has ended.
  void Stop() {
    thread_.request_stop();
    if (!threadHandle_.get()) return;  // no handle: the join in the destructor still ends it
    while (WaitForSingleObject(threadHandle_.get(), 10) == WAIT_TIMEOUT) {
      CancelSynchronousIo(threadHandle_.get());
    }
  }

 private:
  std::jthread thread_;
  Handle threadHandle_;
};

class WindowsCommandRunner final : public CommandRunner {
 public:
  core::Result<CommandResult> Run(const core::Context& ctx, const std::string& executable,
                                  const std::vector<std::string>& args) override {
    if (auto st = ctx.Err(); !st) return core::Fail(core::Wrapf(st.error(), "run {}", executable));
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(outRead.out(), outWrite.out(), &inherit, 0) ||
        !CreatePipe(errRead.out(), errWrite.out(), &inherit, 0)) {
      return core::Fail(startError(executable, GetLastError()));
    }
    SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));

    auto program = programPath(executable);
    if (!program) return core::Fail(program.error());
    std::wstring cmdline = quoteArg(widen(executable));
    for (const auto& a : args) cmdline += L" " + quoteArg(widen(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.get();
    si.hStdOutput = outWrite.get();
    si.hStdError = errWrite.get();
    PROCESS_INFORMATION pi{};
    // No shell and no search: the program's file is named, the arguments are quoted one by one.
    if (!CreateProcessW(program->c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      return core::Fail(startError(executable, GetLastError()));
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    outWrite.Reset();
    errWrite.Reset();

    CommandResult result;
    Handle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    bool finished = false;
    {
      PipeReader outReader(outRead.get(), result.Output);
      PipeReader errReader(errRead.get(), result.ErrorOutput);
      {
        HANDLE ev = cancelled.get();
        std::stop_callback onStop(ctx.token(), [ev] { SetEvent(ev); });
        HANDLE waits[2] = {process.get(), cancelled.get()};
        for (;;) {
          DWORD timeoutMs = INFINITE;
          if (ctx.Deadline()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining()).count();
            timeoutMs = static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
          }
          const DWORD w = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
          if (w == WAIT_OBJECT_0) {
            finished = true;
            break;
          }
          if (ctx.Done()) break;
        }
      }
      if (!finished) {
        ::TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        // A grandchild may hold the pipes: stop the readers without waiting for their end.
        outReader.Stop();
        errReader.Stop();
        outRead.Reset();
        errRead.Reset();
      }
    }
    if (!finished) {
      const core::Status done = ctx.Err();
      return core::Fail(core::Wrapf(done ? core::ErrCanceled : done.error(), "run {}", executable));
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    result.ExitStatus = static_cast<int>(code);
    return result;
  }
};

}  // namespace

std::unique_ptr<CommandRunner> NewCommandRunner() {
  return std::make_unique<WindowsCommandRunner>();
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool ProcessExists(int pid) {
  if (pid < 1) return false;
  // Waiting on the handle tells an ended process from a running one; its exit code alone would
  // not (a program may exit with the code that reads "still active").
  Handle h(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (h.get() != nullptr) return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  *h.out() = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h.get() == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

core::Status RequestProcessStop(int pid) {
  const auto fail = [pid](DWORD code) {
    return core::Fail(core::Wrapf(FromWin32(code), "terminate process {}", pid));
  };
  if (pid < 1) return fail(ERROR_INVALID_PARAMETER);
  // An agent makes its event a moment after it writes its PID file: a short grace for one
  // that is just starting.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    DWORD last = ERROR_FILE_NOT_FOUND;
    for (const bool global : {true, false}) {
      const std::wstring name = win::stopEventName(static_cast<DWORD>(pid), global);
      Handle ev(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
      if (ev.get() == nullptr) {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND) last = e;
        continue;
      }
      if (!SetEvent(ev.get())) return fail(GetLastError());
      return {};
    }
    if (last != ERROR_FILE_NOT_FOUND) return fail(last);
    if (!ProcessExists(pid)) return fail(ERROR_INVALID_PARAMETER);
    if (std::chrono::steady_clock::now() >= giveUp) {
      return core::Fail(core::Errorf("terminate process {}: it takes no stop requests", pid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

core::Result<std::filesystem::path> ProcessExecutablePath(int pid) {
  const auto fail = [pid](DWORD code) {
    return core::Fail(core::Errorf("executable of process {}: {}", pid, FromWin32(code).text()));
  };
  if (pid < 1) return fail(ERROR_INVALID_PARAMETER);
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (h.get() == nullptr) return fail(GetLastError());
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(h.get(), 0, buf.data(), &n)) return fail(GetLastError());
  buf.resize(n);
  return std::filesystem::path(buf);
}

core::Result<bool> ProcessHoldsFileLock(int pid, const std::filesystem::path&) {
  // The system keeps byte-range locks to itself: nothing tells another process who holds one.
  return core::Fail(core::Error::Wrap("lock holder " + std::to_string(pid), ErrNotSupported));
}

}  // namespace mirelock::platform
