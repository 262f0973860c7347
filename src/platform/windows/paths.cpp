#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

// sddl.h needs the declarations of windows.h, which win_error.h includes.
// clang-format off
#include "platform/windows/win_error.h"
#include <sddl.h>
// clang-format on

namespace mirelock::platform {
namespace {

// Full control for the object's owner and the system account only; nothing inherited from the
// parent directory.
constexpr wchar_t kOwnerOnlySDDL[] = L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)";

core::Error pathError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  const std::string prefix = std::string(op) + " " + path.string();
  if (op == "open" && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
    return core::Error::Wrap(prefix, ErrNotExist);
  }
  return core::Error::Wrap(prefix, FromWin32(code));
}

// Security attributes that make a new file or directory owner-only.
class OwnerOnlyAttributes {
 public:
  OwnerOnlyAttributes() {
    ok_ = ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySDDL, SDDL_REVISION_1,
                                                               &sd_, nullptr) != 0;
    error_ = ok_ ? 0 : GetLastError();
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~OwnerOnlyAttributes() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  OwnerOnlyAttributes(const OwnerOnlyAttributes&) = delete;
  OwnerOnlyAttributes& operator=(const OwnerOnlyAttributes&) = delete;

  bool ok() const { return ok_; }
  DWORD error() const { return error_; }
  SECURITY_ATTRIBUTES* get() { return &sa_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
  bool ok_ = false;
  DWORD error_ = 0;
};

// A mode without group and other bits asks for an owner-only ACL.
bool ownerOnly(FileMode mode) { return (mode & 077) == 0; }

}  // namespace

std::filesystem::path ConfigDirFromEnv(const EnvLookup& env) {
  if (auto appData = env("APPDATA"); appData && !appData->empty()) {
    return std::filesystem::path(*appData) / "mirelock";
  }
  return std::filesystem::path("mirelock");
}

core::Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t maxBytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(pathError("open", path, GetLastError()));
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      return core::Fail(pathError("read", path, e));
    }
    if (n == 0) break;
    if (n > maxBytes - out.size()) {
      CloseHandle(h);
      return core::Fail(core::Errorf("read {}: larger than {} bytes", path.string(), maxBytes));
    }
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

core::Status CreateDirs(const std::filesystem::path& dir, FileMode mode) {
  if (dir.empty()) return {};
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return core::Fail(pathError("mkdir", dir, ERROR_DIRECTORY));
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st = CreateDirs(parent, mode); !st) return st;
  }
  OwnerOnlyAttributes sec;
  if (ownerOnly(mode) && !sec.ok()) return core::Fail(pathError("mkdir", dir, sec.error()));
  if (!CreateDirectoryW(dir.c_str(), ownerOnly(mode) ? sec.get() : nullptr)) {
    const DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return core::Fail(pathError("mkdir", dir, e));
  }
  return {};
}

core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                             FileMode mode) {
  // Through symbolic links to the file they end at, as on POSIX.
  std::filesystem::path target = path;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) break;
    if (hops == 40) return core::Fail(pathError("open", path, ERROR_CANT_RESOLVE_FILENAME));
    auto next = std::filesystem::read_symlink(target, ec);
    if (ec) return core::Fail(pathError("open", path, static_cast<DWORD>(ec.value())));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = target;
  tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) +
         L"-" + std::to_wstring(GetTickCount64());
  OwnerOnlyAttributes sec;
  if (ownerOnly(mode) && !sec.ok()) return core::Fail(pathError("open", path, sec.error()));
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, ownerOnly(mode) ? sec.get() : nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(pathError("open", path, GetLastError()));
  DWORD err = 0;
  while (!data.empty() && err == 0) {
    const auto chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) {
      err = GetLastError();
    } else {
      data.remove_prefix(n);
    }
  }
  if (err == 0 && !FlushFileBuffers(h)) err = GetLastError();
  CloseHandle(h);
  if (err != 0) {
    DeleteFileW(tmp.c_str());
    return core::Fail(pathError("write", path, err));
  }
  // MOVEFILE_WRITE_THROUGH returns once the rename is on disk: the directory flush.
  if (!MoveFileExW(tmp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    DeleteFileW(tmp.c_str());
    return core::Fail(pathError("rename", path, err));
  }
  return {};
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

void FileLock::release() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

core::Result<FileLock> LockFile(const core::Context& ctx, const std::filesystem::path& lockPath) {
  OwnerOnlyAttributes sec;
  HANDLE h =
      CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  sec.ok() ? sec.get() : nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(pathError("lock", lockPath, GetLastError()));
  FileLock lock(reinterpret_cast<std::intptr_t>(h));
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED ov{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
      return lock;
    }
    const DWORD e = GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
      return core::Fail(pathError("lock", lockPath, e));
    }
    if (!ctx.SleepFor(pause)) return core::Fail(ctx.Err().error());
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace mirelock::platform
