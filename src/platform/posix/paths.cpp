#include "platform/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace mirelock::platform {
namespace {

core::Error pathError(std::string_view op, const std::filesystem::path& path, int errnum) {
  const std::string prefix = std::string(op) + " " + path.string();
  if (errnum == ENOENT && op == "open") return core::Error::Wrap(prefix, ErrNotExist);
  return core::Error::Wrap(prefix, core::FromErrno(errnum));
}

// Writes all of data to fd, resuming after short writes and interruptions.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The file a chain of symbolic links ends at (path itself when it is no link). The last
// target need not exist. Fails with ELOOP after as many links as the system follows.
int resolveLinks(const std::filesystem::path& path, std::filesystem::path* out) {
  std::filesystem::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return errno;
    }
    if (!S_ISLNK(st.st_mode)) break;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    target.resize(static_cast<size_t>(n));
    const std::filesystem::path t(target);
    p = t.is_absolute() ? t : p.parent_path() / t;
    if (hops == 39) return ELOOP;
  }
  *out = p;
  return 0;
}

// Flushes a directory's entries. File systems that cannot sync a directory say EINVAL; that
// is no failure of ours.
int syncDir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  return err == EINVAL ? 0 : err;
}

}  // namespace

std::filesystem::path ConfigDirFromEnv(const EnvLookup& env) {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and ignored.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "mirelock";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config" / "mirelock";
  }
  return std::filesystem::path("mirelock");
}

namespace {

// Reads fd to its end, at most maxBytes; closes it.
core::Result<std::string> readAndClose(int fd, const std::filesystem::path& path,
                                       std::size_t maxBytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return core::Fail(pathError("read", path, e));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > maxBytes - out.size()) {
      ::close(fd);
      return core::Fail(core::Errorf("read {}: larger than {} bytes", path.string(), maxBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

core::Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(pathError("open", path, errno));
  return readAndClose(fd, path, maxBytes);
}

core::Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. The descriptor
  // that was checked is the one read, so nothing swapped in meanwhile is read instead.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::Fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return core::Fail(pathError("open", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Fail(core::Errorf("open {}: not a regular file", path.string()));
  }
  return readAndClose(fd, path, maxBytes);
}

core::Status CreateDirs(const std::filesystem::path& dir, FileMode mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(pathError("mkdir", dir, ENOTDIR));
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st = CreateDirs(parent, mode); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};  // made by someone else meanwhile
    return core::Fail(pathError("mkdir", dir, errno));
  }
  // mkdir's mode passed through the umask; the caller asked for this one.
  if (::chmod(dir.c_str(), mode) != 0) return core::Fail(pathError("mkdir", dir, errno));
  return {};
}

core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                             FileMode mode) {
  std::filesystem::path target;
  if (int err = resolveLinks(path, &target); err != 0) {
    return core::Fail(pathError("open", path, err));
  }
  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;

  std::string tmp = target.string() + ".tmp-XXXXXX";
  // mkostemp creates the file with mode 0600 whatever the umask; fchmod gives the final mode
  // before any byte is in it.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return core::Fail(pathError("open", path, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Fail(pathError(op, path, err));
  };
  if (::fchmod(fd, mode) != 0) return fail("open", errno);
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Keep the file's owner; only a privileged process may give a file away, and failing to is
    // no reason not to write it.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail("open", errno);
  }
  if (int err = writeAll(fd, bytes); err != 0) return fail("write", err);
  if (::fsync(fd) != 0) return fail("write", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(pathError("write", path, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(pathError("rename", path, err));
  }
  if (int err = syncDir(target.parent_path()); err != 0) {
    return core::Fail(pathError("rename", path, err));
  }
  return {};
}

core::Status InstallFile(const std::filesystem::path& ready, const std::filesystem::path& target) {
  // fsync needs no write access: the bytes written through another descriptor are flushed.
  const int fd = ::open(ready.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(pathError("open", ready, errno));
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return core::Fail(pathError("open", ready, e));
  }
  ::close(fd);
  if (::rename(ready.c_str(), target.c_str()) != 0) {
    return core::Fail(core::Errorf("rename {} {}: {}", ready.string(), target.string(),
                                   core::FromErrno(errno).text()));
  }
  if (int err = syncDir(target.parent_path()); err != 0) {
    return core::Fail(pathError("rename", target, err));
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
  if (handle_ != kNone) ::close(static_cast<int>(handle_));  // closing drops the flock
  handle_ = kNone;
}

core::Result<FileLock> LockFile(const core::Context& ctx, const std::filesystem::path& lockPath) {
  // Each call opens its own description, so two holders in one process exclude each other.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(pathError("lock", lockPath, errno));
  FileLock lock(fd);
  const bool waitable = ctx.token().stop_possible() || ctx.Deadline().has_value();
  if (!waitable) {
    // Nothing can end the wait early: let the kernel queue us.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return core::Fail(pathError("lock", lockPath, errno));
    }
    return lock;
  }
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return core::Fail(pathError("lock", lockPath, errno));
    }
    if (!ctx.SleepFor(pause)) return core::Fail(ctx.Err().error());
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

core::Result<FileLock> TryLockFile(const std::filesystem::path& lockPath) {
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(pathError("lock", lockPath, errno));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return core::Fail(core::Error::Wrap("lock " + lockPath.string(), ErrLocked));
    return core::Fail(pathError("lock", lockPath, errno));
  }
  return lock;
}

core::Result<bool> IsFileLocked(const std::filesystem::path& lockPath) {
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return core::Fail(pathError("lock", lockPath, errno));
  }
  int rc;
  while ((rc = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const int e = errno;
  ::close(fd);  // drops the shared lock if it was taken
  if (rc == 0) return false;
  if (e == EWOULDBLOCK) return true;
  return core::Fail(pathError("lock", lockPath, e));
}

}  // namespace mirelock::platform
