// Where the program keeps its files, and the file-system operations that need the platform's
// own calls: directory chains and atomic whole-file writes with a given mode (owner-only is
// 0700/0600 on POSIX, the owner's ACL on Windows), installing a finished file in one step,
// advisory file locks, and whole-file reads that tell a missing file from other failures.
//
// Every function is safe to call from any thread and reads the environment afresh on each
// call; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace mirelock::platform {

// Reads one environment variable: std::nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The real process environment.
std::optional<std::string> GetEnv(std::string_view name);

// The configuration directory by this platform's rule, taking the environment from env:
//   POSIX:   $XDG_CONFIG_HOME/mirelock, else $HOME/.config/mirelock, else "mirelock"
//   Windows: %APPDATA%\mirelock, else "mirelock"
// An empty variable counts as unset; the fallback "mirelock" is relative to the working
// directory.
std::filesystem::path ConfigDirFromEnv(const EnvLookup& env);

// ConfigDirFromEnv over the real environment.
std::filesystem::path ConfigDir();

// The identity of the error ReadFile returns for a file that does not exist.
extern const core::Error ErrNotExist;

// No limit on what ReadFile reads.
inline constexpr std::size_t kNoReadLimit = static_cast<std::size_t>(-1);

// Reads the whole file. A missing file fails with an error for which Is(err, ErrNotExist)
// holds; every failure's text is "open <path>: <reason>" or "read <path>: <reason>". A file
// longer than maxBytes fails with "read <path>: larger than <maxBytes> bytes" after reading
// at most maxBytes + 1 bytes, so that a device or an endless file cannot exhaust memory.
core::Result<std::string> ReadFile(const std::filesystem::path& path,
                                   std::size_t maxBytes = kNoReadLimit);

// ReadFile for a regular file only (symbolic links followed): a FIFO, a device, a socket or a
// directory fails with "open <path>: not a regular file", without waiting for a writer or
// reading a byte, so that a file anyone swapped for something else cannot hang the reader.
core::Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// Permission bits of files and directories the program creates: POSIX mode bits. On Windows a
// mode without group and other bits gives an owner-only ACL, any other the inherited one.
using FileMode = unsigned;
inline constexpr FileMode kOwnerOnlyFileMode = 0600;
inline constexpr FileMode kOwnerOnlyDirMode = 0700;
inline constexpr FileMode kSharedFileMode = 0644;
inline constexpr FileMode kSharedDirMode = 0755;

// Creates dir and any missing parents with the given mode (whatever the umask). No error when
// it already exists: an existing directory's permissions are left as they are. Failure text:
// "mkdir <path>: <reason>".
core::Status CreateDirs(const std::filesystem::path& dir, FileMode mode);

// Creates the agent's data directory (its ban cache, protected addresses, attack store and
// agent lock) and any missing parents, owner-only whatever the umask: mode 0700 on POSIX, an
// ACL for the owner and the system account alone on Windows. Every component that keeps a
// file there makes the directory through this, so that it is the same whichever comes first.
// An existing directory is left as it is. Failure text: "mkdir <path>: <reason>".
core::Status CreateDataDir(const std::filesystem::path& dir);

// Replaces path's content with bytes as a whole, so that a reader (and a crash) sees the old
// content or the new, never a part, and two writers never share a temporary file:
//   - a temporary file with a unique name is created in the target's directory with `mode`
//     (whatever the umask) before any byte is written;
//   - all bytes are written and flushed to disk, the file is renamed over the target and the
//     directory is flushed;
//   - on any failure the temporary file is removed and the target is left as it was.
// When path is a symbolic link (or a chain of them) the link stays and its final target is
// replaced, in the target's directory. An existing target's owner and group are kept where
// the process may set them (POSIX: a root process can; otherwise the writer's own). The
// directory must exist. Failure text: "open|write|rename <path>: <reason>".
core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                             FileMode mode);

// An advisory lock on a lock file, held until the object is destroyed or moved from. Every
// process that changes the file the lock stands for takes it from its read to its rename, so
// that no change is lost between two read-modify-write cycles. Advisory: a writer that does
// not take it is not stopped.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool Held() const { return handle_ != kNone; }

 private:
  friend core::Result<FileLock> LockFile(const core::Context&, const std::filesystem::path&);
  friend core::Result<FileLock> TryLockFile(const std::filesystem::path&);
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();
  std::intptr_t handle_ = kNone;  // POSIX: a descriptor; Windows: a HANDLE
};

// Puts the complete file `ready` at `target` in one step, so that target names the old file
// or the new one and never a part: ready is flushed to disk first, then renamed over target,
// then the directory is flushed. ready must be in target's directory; its mode is kept. Where
// the system refuses to replace a running executable (Windows), target is first renamed to
// target + ".old" (a file left there by an earlier install is removed first; the rename is
// undone when the second one fails), and that backup may stay behind. Fails with
// "open|rename <path>: <reason>"; target is then as it was.
core::Status InstallFile(const std::filesystem::path& ready, const std::filesystem::path& target);

// Takes the exclusive lock on lockPath, creating that file (owner-only, empty) when missing.
// Waits while another process holds it, until ctx is done. Locks taken twice in one process
// on the same file exclude each other too. Fails with "lock <path>: <reason>", or with ctx's
// error when it is done first.
core::Result<FileLock> LockFile(const core::Context& ctx, const std::filesystem::path& lockPath);

// The identity of TryLockFile's error while another holder has the lock.
extern const core::Error ErrLocked;

// LockFile without waiting: the lock when it is free, else at once an error for which
// Is(err, ErrLocked) holds ("lock <path>: already locked"). The same lock as LockFile's: each
// excludes the other. Other failures: "lock <path>: <reason>".
core::Result<FileLock> TryLockFile(const std::filesystem::path& lockPath);

// Whether some holder has the lock that LockFile and TryLockFile take on lockPath, asked
// without taking it from anyone: false when the file does not exist. The question takes a
// shared lock for an instant, which only a TryLockFile at that same instant would notice.
// Fails with "lock <path>: <reason>" when the file cannot be opened (no permission).
core::Result<bool> IsFileLocked(const std::filesystem::path& lockPath);

}  // namespace mirelock::platform
