// Where the program keeps its files, and the file-system operations that need the platform's
// own calls: owner-only directories and files (modes 0700/0600 on POSIX, the owner's ACL on
// Windows) and whole-file reads that tell a missing file from other failures.
//
// Every function is safe to call from any thread and reads the environment afresh on each
// call; nothing is cached.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Reads the whole file. A missing file fails with an error for which Is(err, ErrNotExist)
// holds; every failure's text is "open <path>: <reason>" or "read <path>: <reason>".
core::Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates dir and any missing parents, owner-only. No error when it already exists (its
// permissions are left as they are). Failure text: "mkdir <path>: <reason>".
core::Status CreateOwnerOnlyDir(const std::filesystem::path& dir);

// Replaces path's content with data as a whole, owner-only: the bytes go to a new file beside
// it that is then renamed over it, so a reader sees the old content or the new, never a part.
// The directory must exist. Failure text: "open|write|rename <path>: <reason>".
core::Status WriteOwnerOnlyFile(const std::filesystem::path& path, std::string_view data);

}  // namespace mirelock::platform
