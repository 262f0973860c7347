#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

core::Result<std::string> ReadFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(pathError("open", path, errno));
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
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Status CreateOwnerOnlyDir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(pathError("mkdir", dir, ENOTDIR));
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st = CreateOwnerOnlyDir(parent); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Fail(pathError("mkdir", dir, errno));
  }
  return {};
}

core::Status WriteOwnerOnlyFile(const std::filesystem::path& path, std::string_view data) {
  std::string tmp = path.string() + ".tmp-XXXXXX";
  // mkstemp creates the file with mode 0600 whatever the umask.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return core::Fail(pathError("open", path, errno));
  int err = writeAll(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return core::Fail(pathError("write", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(pathError("rename", path, err));
  }
  return {};
}

}  // namespace mirelock::platform
