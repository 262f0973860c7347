/*
 * Windows file operations: the configuration directory from APPDATA, bounded reads, directory
 * creation and atomic writes, installing a file over one that may be running, and an advisory lock
 * on the first byte of a lock file. A mode with no group or other bits gets an owner-only ACL
 * built by OwnerOnlyAttributes for that one call. Failures are wrapped by pathError with the
 * operation and the path.
 */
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
  // Only "open" maps a missing file or directory to ErrNotExist; every other operation or code
  // keeps its Win32 error.
  if (op == "open" && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
    return core::Error::Wrap(prefix, ErrNotExist);
  }
  return core::Error::Wrap(prefix, FromWin32(code));
}

// Security attributes that make a new file or directory owner-only.
class OwnerOnlyAttributes {
 public:
  OwnerOnlyAttributes() {
    // The system allocates the descriptor. On failure the code is kept so that a caller can report
    // it.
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
  // The pointer refers into this object, so the object must outlive the call that uses it.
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

// APPDATA set and not empty gives <APPDATA>\mirelock; otherwise the result is the relative path
// "mirelock".
std::filesystem::path ConfigDirFromEnv(const EnvLookup& env) {
  if (auto appData = env("APPDATA"); appData && !appData->empty()) {
    return std::filesystem::path(*appData) / "mirelock";
  }
  return std::filesystem::path("mirelock");
}

namespace {

// Reads h to its end, at most maxBytes; closes it.
core::Result<std::string> readAndClose(HANDLE h, const std::filesystem::path& path,
                                       std::size_t maxBytes) {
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
    // Written as a subtraction so that it cannot overflow, since out.size() stays at most
    // maxBytes. Example: with maxBytes 20000, a first read of 16384 leaves 3616, so a second read
    // of 4000 fails.
    if (n > maxBytes - out.size()) {
      CloseHandle(h);
      return core::Fail(core::Errorf("read {}: larger than {} bytes", path.string(), maxBytes));
    }
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

// The broad share mode lets the file be read while another process writes, renames or deletes it.
HANDLE openForReading(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

core::Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t maxBytes) {
  HANDLE h = openForReading(path);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(pathError("open", path, GetLastError()));
  return readAndClose(h, path, maxBytes);
}

core::Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  // A directory cannot be opened this way; a pipe or a device is told apart by its type.
  HANDLE h = openForReading(path);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(pathError("open", path, GetLastError()));
  // Only a disk file passes; a pipe, a character device or an unknown type is closed and refused.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return core::Fail(core::Errorf("open {}: not a regular file", path.string()));
  }
  return readAndClose(h, path, maxBytes);
}

core::Status CreateDirs(const std::filesystem::path& dir, FileMode mode) {
  if (dir.empty()) return {};
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    // An existing directory succeeds and its ACL is left unchanged; an existing file of that name
    // fails.
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return core::Fail(pathError("mkdir", dir, ERROR_DIRECTORY));
  }
  const auto parent = dir.parent_path();
  // Parents are created first, recursively, each with the same mode. The check parent != dir stops
  // at a root, whose parent_path is itself.
  if (!parent.empty() && parent != dir) {
    if (auto st = CreateDirs(parent, mode); !st) return st;
  }
  OwnerOnlyAttributes sec;
  if (ownerOnly(mode) && !sec.ok()) return core::Fail(pathError("mkdir", dir, sec.error()));
  if (!CreateDirectoryW(dir.c_str(), ownerOnly(mode) ? sec.get() : nullptr)) {
    const DWORD e = GetLastError();
    // Covers another process creating the directory between the attribute check and this call.
    if (e != ERROR_ALREADY_EXISTS) return core::Fail(pathError("mkdir", dir, e));
  }
  return {};
}

core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                             FileMode mode) {
  // Through symbolic links to the file they end at, as on POSIX.
  std::filesystem::path target = path;
  // Follows up to 40 links, taking each relative link against the link's own directory, so the
  // final file is replaced and the links stay. A path that cannot be inspected counts as no link.
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) break;
    if (hops == 40) return core::Fail(pathError("open", path, ERROR_CANT_RESOLVE_FILENAME));
    auto next = std::filesystem::read_symlink(target, ec);
    if (ec) return core::Fail(pathError("open", path, static_cast<DWORD>(ec.value())));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  // The process id, the counter and the tick count keep concurrent writers apart; CREATE_NEW
  // refuses a name that already exists.
  static std::atomic<unsigned> counter{0};
  // The temporary file sits beside the target, so the final move is a rename within one directory.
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
    // WriteFile takes a DWORD length, so data goes in chunks of at most 1 GiB; a partial write
    // loops with the rest.
    const auto chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) {
      err = GetLastError();
    } else {
      data.remove_prefix(n);
    }
  }
  // The data reaches the disk before the rename, so the renamed file never lacks its content.
  if (err == 0 && !FlushFileBuffers(h)) err = GetLastError();
  CloseHandle(h);
  if (err != 0) {
    // On any write failure the temporary file is removed and the target is left as it was.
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

core::Status InstallFile(const std::filesystem::path& ready, const std::filesystem::path& target) {
  // FlushFileBuffers needs a handle with write access; FILE_SHARE_READ lets readers keep the file
  // open.
  HANDLE h = CreateFileW(ready.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(pathError("open", ready, GetLastError()));
  const bool flushed = FlushFileBuffers(h) != 0;
  const DWORD flushError = flushed ? 0 : GetLastError();
  CloseHandle(h);
  if (!flushed) return core::Fail(pathError("open", ready, flushError));
  const auto renameError = [](const std::filesystem::path& from, const std::filesystem::path& to,
                              DWORD code) {
    return core::Errorf("rename {} {}: {}", from.string(), to.string(), FromWin32(code).text());
  };
  // MOVEFILE_WRITE_THROUGH returns once the rename is on disk: the directory flush.
  constexpr DWORD kMove = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(ready.c_str(), target.c_str(), kMove)) return {};
  const DWORD first = GetLastError();
  // Only access denied or a sharing violation, the errors of a target in use, lead to moving the
  // target aside.
  if (first != ERROR_ACCESS_DENIED && first != ERROR_SHARING_VIOLATION) {
    return core::Fail(renameError(ready, target, first));
  }
  // A running executable cannot be replaced, but it can be renamed.
  std::filesystem::path backup = target;
  backup += L".old";
  DeleteFileW(backup.c_str());  // an earlier install's backup, no longer running
  if (!MoveFileExW(target.c_str(), backup.c_str(), kMove)) {
    return core::Fail(renameError(target, backup, GetLastError()));
  }
  if (!MoveFileExW(ready.c_str(), target.c_str(), kMove)) {
    const DWORD e = GetLastError();
    // Puts the original back under its name. This restore is not checked, and the error reported
    // is the one from installing.
    MoveFileExW(backup.c_str(), target.c_str(), kMove);
    return core::Fail(renameError(ready, target, e));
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

// The lock file, created owner-only when missing; INVALID_HANDLE_VALUE with the error set.
static HANDLE openLockFile(const std::filesystem::path& lockPath) {
  OwnerOnlyAttributes sec;
  // OPEN_ALWAYS creates the file when it is missing, and every process may open it at once;
  // exclusion comes from LockFileEx, not from the open.
  return CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     sec.ok() ? sec.get() : nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

core::Result<FileLock> LockFile(const core::Context& ctx, const std::filesystem::path& lockPath) {
  HANDLE h = openLockFile(lockPath);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(pathError("lock", lockPath, GetLastError()));
  FileLock lock(reinterpret_cast<std::intptr_t>(h));
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED ov{};
    // Locks one byte at offset 0 without waiting; the waiting is done by this loop so that ctx can
    // end it.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
      return lock;
    }
    const DWORD e = GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
      return core::Fail(pathError("lock", lockPath, e));
    }
    if (!ctx.SleepFor(pause)) return core::Fail(ctx.Err().error());
    // The pause doubles from 1 ms up to 50 ms: 1, 2, 4, 8, 16, 32, 50, 50 and so on.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

core::Result<FileLock> TryLockFile(const std::filesystem::path& lockPath) {
  HANDLE h = openLockFile(lockPath);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(pathError("lock", lockPath, GetLastError()));
  FileLock lock(reinterpret_cast<std::intptr_t>(h));
  OVERLAPPED ov{};
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    return lock;
  }
  const DWORD e = GetLastError();
  // A lock held elsewhere is reported as ErrLocked, apart from other failures; the handle closes
  // when lock goes out of scope.
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
    return core::Fail(core::Error::Wrap("lock " + lockPath.string(), ErrLocked));
  }
  return core::Fail(pathError("lock", lockPath, e));
}

core::Result<bool> IsFileLocked(const std::filesystem::path& lockPath) {
  HANDLE h = CreateFileW(lockPath.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
    return core::Fail(pathError("lock", lockPath, e));
  }
  // A shared lock of the same byte: refused while anyone holds the exclusive one.
  OVERLAPPED ov{};
  const bool free = LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0;
  const DWORD e = free ? 0 : GetLastError();
  CloseHandle(h);  // releases the shared lock when it was taken
  if (free) return false;
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return true;
  return core::Fail(pathError("lock", lockPath, e));
}

}  // namespace mirelock::platform
