/*
 * Holds the platform-independent parts of the path helpers: the sentinel errors that callers match
 * with Is, and real-environment wrappers over ConfigDirFromEnv and CreateDirs.
 */
#include "platform/paths.h"

#include <cstdlib>

namespace mirelock::platform {

const core::Error ErrNotExist = core::Error::Sentinel("no such file or directory");
const core::Error ErrLocked = core::Error::Sentinel("already locked");

std::optional<std::string> GetEnv(std::string_view name) {
  // The name is copied into a std::string because a string_view need not end in a NUL.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::filesystem::path ConfigDir() { return ConfigDirFromEnv(GetEnv); }

core::Status CreateDataDir(const std::filesystem::path& dir) {
  return CreateDirs(dir, kOwnerOnlyDirMode);
}

}  // namespace mirelock::platform
