/*
 * Installs, removes and runs this program as a Windows service through the service control
 * manager. RunAsService puts the name and body into the file-wide `running` record and hands its
 * thread to the dispatcher. The dispatcher calls serviceMain, which registers onServiceControl,
 * reports start-pending and then running, runs the body, and reports stopped with an exit code. A
 * stop or shutdown control reports stop-pending and becomes an interrupt request through
 * win::requestInterrupt. InstallService creates an auto-start service and removes it again if its
 * description or restart settings cannot be set; UninstallService stops the service and waits
 * before deleting it.
 */
#include "platform/service.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/windows/command_line.h"
#include "platform/windows/stop_event.h"
#include "platform/windows/win_error.h"

namespace mirelock::platform {
namespace {

// Owns one manager or service handle and closes it when destroyed. Copying is deleted so that each
// handle is closed exactly once.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// Puts `what` and `name` ahead of the system text for `code`, e.g. "uninstall service <name>"
// followed by the Win32 message.
core::Status failWith(const std::string& what, const std::string& name, DWORD code) {
  return core::Fail(core::Wrapf(FromWin32(code), "{} {}", what, name));
}

// --- the running service -----------------------------------------------------------------------

// One service per process: the dispatcher calls serviceMain and the control handler with no
// context of ours, so what they need is here.
struct Running {
  // The name as the caller gave it, used in error texts; Name below is the wide form whose buffer
  // goes into the dispatcher table.
  std::string NameText;
  std::wstring Name;
  // Points at RunAsService's argument, so it is valid only while that call runs.
  const std::function<core::Status()>* Body = nullptr;
  // Preset by RunAsService to a "never started" failure, then overwritten by serviceMain.
  core::Status Result;
  std::mutex Mu;  // guards Handle and Status
  SERVICE_STATUS_HANDLE Handle = nullptr;
  SERVICE_STATUS Status{};
} running;

// Fills the shared status and sends it. It does nothing until serviceMain has stored the handle.
// Stop and shutdown are accepted only while running. The checkpoint counts pending reports and
// resets otherwise: start-pending gives 1, running gives 0, stop-pending gives 1 and stopped gives
// 0.
void report(DWORD state, DWORD waitHintMs = 0) {
  std::lock_guard lock(running.Mu);
  if (running.Handle == nullptr) return;
  SERVICE_STATUS& s = running.Status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWaitHint = waitHintMs;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.dwCheckPoint = pending ? s.dwCheckPoint + 1 : 0;
  SetServiceStatus(running.Handle, &s);
}

// Runs on the dispatcher's thread. Only stop and shutdown act; interrogate needs nothing beyond
// NO_ERROR, and any other control is refused.
DWORD WINAPI onServiceControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The agent's shutdown flushes its store and closes the stream: a generous hint.
      report(SERVICE_STOP_PENDING, 60'000);
      // Wakes the interrupt watch, even one made later, so the body can end. serviceMain then
      // reports the stop.
      win::requestInterrupt();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE h =
      RegisterServiceCtrlHandlerExW(running.Name.c_str(), onServiceControl, nullptr);
  // With no handle no status can be sent; the failure stays in Result for RunAsService to return.
  if (h == nullptr) {
    running.Result = failWith("run as service", running.NameText, GetLastError());
    return;
  }
  {
    // Taken under the lock because report may run at the same time on the control handler's
    // thread.
    std::lock_guard lock(running.Mu);
    running.Handle = h;
  }
  // Called before the body starts, so its watch knows that manager requests reach it even without
  // a console or stop event.
  win::serviceStarted();
  report(SERVICE_START_PENDING, 10'000);
  report(SERVICE_RUNNING);
  running.Result = (*running.Body)();
  {
    std::lock_guard lock(running.Mu);
    // A failing body ends with service-specific code 1, a failure that the failure-actions flag
    // set at install lets the manager restart.
    running.Status.dwWin32ExitCode = running.Result ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    running.Status.dwServiceSpecificExitCode = running.Result ? 0 : 1;
  }
  report(SERVICE_STOPPED);
}

// --- registration -------------------------------------------------------------------------------

constexpr DWORD kRestartDelayMs[] = {60'000, 60'000, 300'000};
// The failure count goes back to zero after a day without failures.
constexpr DWORD kFailureCountResetSeconds = 24 * 60 * 60;

// NO_ERROR, or ERROR_INVALID_LEVEL when the manager has no such settings (Wine's), or the
// error that stopped it.
DWORD configureFailureRestart(SC_HANDLE svc) {
  // One restart action per delay: the first failure restarts after 60 s, the second after 60 s and
  // the third after 300 s.
  SC_ACTION actions[std::size(kRestartDelayMs)];
  for (std::size_t i = 0; i < std::size(kRestartDelayMs); ++i) {
    actions[i] = {SC_ACTION_RESTART, kRestartDelayMs[i]};
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureCountResetSeconds;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return GetLastError();
  // Without this only a crash counts: an agent that ends with an error would stay down.
  SERVICE_FAILURE_ACTIONS_FLAG onError{TRUE};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onError)) {
    return GetLastError();
  }
  return NO_ERROR;
}

}  // namespace

// Windows always has the service manager.
bool HasServiceManager() { return true; }

// The value tells whether restart-on-failure is set. It is false when the manager lacks those
// settings, which is not an error.
core::Result<bool> InstallService(const ServiceDefinition& def) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (scm.get() == nullptr) {
    return core::Fail(core::Wrapf(FromWin32(GetLastError()), "install service {}", def.Name));
  }
  // The executable and then each argument, each quoted on its own and joined with single spaces.
  std::wstring commandLine = win::quoteArg(def.Executable.wstring());
  for (const auto& a : def.Args) commandLine += L" " + win::quoteArg(win::widen(a));
  const std::wstring name = win::widen(def.Name);
  const std::wstring display = win::widen(def.DisplayName);
  // No account named: the system account, which may open the honeypot ports and change the
  // firewall.
  ScHandle svc(CreateServiceW(scm.get(), name.c_str(), display.c_str(),
                              SERVICE_CHANGE_CONFIG | SERVICE_START | DELETE,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (svc.get() == nullptr) {
    return core::Fail(core::Wrapf(FromWin32(GetLastError()), "install service {}", def.Name));
  }
  std::wstring description = win::widen(def.Description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  // If the description fails, restart settings are not tried and the service is deleted below.
  DWORD err = ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc) ? NO_ERROR
                                                                                  : GetLastError();
  bool restarts = false;
  if (err == NO_ERROR) {
    err = configureFailureRestart(svc.get());
    restarts = err == NO_ERROR;
    // A manager without failure actions is accepted, but `restarts` stays false.
    if (err == ERROR_INVALID_LEVEL) err = NO_ERROR;
  }
  // Any other failure of the description or restart settings removes the service.
  if (err != NO_ERROR) {
    // Half a registration is not left behind.
    DeleteService(svc.get());
    return core::Fail(core::Wrapf(FromWin32(err), "install service {}", def.Name));
  }
  return restarts;
}

// Stops the service if it is running, waits for it to stop and then deletes it, so a running agent
// is not left behind unregistered.
core::Status UninstallService(const std::string& nameText) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (scm.get() == nullptr) return failWith("uninstall service", nameText, GetLastError());
  const std::wstring name = win::widen(nameText);
  ScHandle svc(OpenServiceW(scm.get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (svc.get() == nullptr) return failWith("uninstall service", nameText, GetLastError());
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc.get(), &st)) {
    return failWith("uninstall service", nameText, GetLastError());
  }
  if (st.dwCurrentState != SERVICE_STOPPED) {
    // A service that is already stopping gets no second stop control. ERROR_SERVICE_NOT_ACTIVE
    // means it stopped between the query and the control, so it passes.
    if (st.dwCurrentState != SERVICE_STOP_PENDING &&
        !ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) {
      const DWORD e = GetLastError();
      if (e != ERROR_SERVICE_NOT_ACTIVE) return failWith("uninstall service", nameText, e);
    }
    // Polls every 200 ms for up to 60 s. If the query itself fails the loop ends and deletion is
    // still tried.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (QueryServiceStatus(svc.get(), &st) && st.dwCurrentState != SERVICE_STOPPED) {
      if (std::chrono::steady_clock::now() >= giveUp) {
        return core::Fail(core::Errorf(
            "uninstall service {}: it did not stop within a minute; it was not removed", nameText));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (!DeleteService(svc.get())) return failWith("uninstall service", nameText, GetLastError());
  return {};
}

// Only one service may run per process, since the dispatcher callbacks read the file-wide
// `running` record. `body` runs on the dispatcher's service thread.
core::Status RunAsService(const std::string& name, const std::function<core::Status()>& body) {
  running.NameText = name;
  running.Name = win::widen(name);
  running.Body = &body;
  running.Result = core::Fail(core::Errorf("run as service {}: the service never started", name));
  // The table ends with a null entry; its name points into running.Name, which outlives the
  // dispatcher call.
  SERVICE_TABLE_ENTRYW table[] = {{running.Name.data(), serviceMain}, {nullptr, nullptr}};
  // Returns once the service has reported itself stopped.
  if (!StartServiceCtrlDispatcherW(table)) return failWith("run as service", name, GetLastError());
  // Either serviceMain's result or the preset "never started" failure.
  return running.Result;
}

}  // namespace mirelock::platform
