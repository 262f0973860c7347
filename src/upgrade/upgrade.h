// Self-upgrade: asks the release service for the latest version, and replaces the program's own
// executable with the current release file once its embedded signature verifies against the
// CA key. Nothing is restarted: the new code runs from the next start, which is the caller's
// business (the `upgrade` command and the platform's upgrade command).
//
// Downloaded bytes are never run, and never installed before the signature check has passed.
// The download goes to an owner-only temporary file beside the executable, made executable
// only once it has verified, and removed on every way out. The verified file is flushed and
// renamed over the executable in one step (platform::InstallFile), so the executable's path
// never names a partial file, whenever the process is killed.
//
// Threads: the functions keep no state and may be called from any task thread (never from a
// reactor thread: they block on the network and the file system). Two upgrades of the same
// executable should not overlap: the last rename wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace mirelock::net {
class Transport;
}

namespace mirelock::upgrade {

// The JSON body of the version endpoint. Only Version is used.
struct VersionResponse {
  std::string Version;       // version: "1.87", "v1.87.0", ...
  std::string ReleaseDate;   // release_date
  std::string ChangelogURL;  // changelog_url
};

// Whole-request time limits of the version query and of the download.
inline constexpr core::Duration kVersionTimeout = std::chrono::seconds(10);
inline constexpr core::Duration kDownloadTimeout = std::chrono::seconds(120);
// Largest version answer accepted; a longer body fails the query as a transport failure.
inline constexpr std::size_t kMaxVersionResponseBytes = std::size_t{1} << 20;
// Largest release file accepted (the executable is about 20 MB); the body is held in memory
// once before it is written out.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{128} << 20;

// "mirelock-<os>-<arch>" for the platform this program was built for, with ".exe" on Windows:
// mirelock-linux-amd64, mirelock-linux-arm64, mirelock-windows-amd64.exe.
std::string ReleaseFileName();

// GETs versionURL (10 s, no authentication) and returns its `version` as given (a leading "v"
// stays). Errors: "failed to connect to API: <cause>" (transport), "failed to get version: HTTP
// <status>" (status other than 200), "failed to parse version response: <cause>" (not a JSON object
// with text members), "empty version in response".
core::Result<std::string> GetLatestVersion(const core::Context& ctx,
                                           std::shared_ptr<net::Transport> transport,
                                           const std::string& versionURL);
// At the platform's version endpoint (config::PlatformEndpoints().VersionURL).
core::Result<std::string> GetLatestVersion(const core::Context& ctx,
                                           std::shared_ptr<net::Transport> transport);

// True when current is not older than latest. One leading "v" is dropped from each, both are
// read with parseVersion and compared by major, minor, patch as numbers.
bool IsUpToDate(std::string_view current, std::string_view latest);

struct Version {
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;

  auto operator<=>(const Version&) const = default;
};

// Up to three decimal integers separated by single dots, read from the start of text; reading
// stops at the first character that does not fit, and components not read stay 0. Never fails:
// "1.87" is 1.87.0, "1.87-beta" 1.87.0, "x" 0.0.0. A component too large for its type reads as
// the type's largest value, so that it compares as newer than any smaller one.
Version parseVersion(std::string_view text);

// Finds the running executable.
using ExecutablePathFn = std::function<core::Result<std::filesystem::path>()>;

struct Options {
  // Release download base; the file is fetched at releaseURL + "/" + ReleaseFileName().
  std::string ReleaseURL;
  // Shown in the security errors.
  std::string DownloadPageURL;
  // The CA's Ed25519 public key as 64 hexadecimal digits; empty refuses every download with
  // signing::ErrNoCAKey.
  std::string CAPublicKey;
  // The executable to replace. Symbolic links in its path are resolved, so a link stays a
  // link and the file it names is replaced.
  ExecutablePathFn ExecutablePath;
  // Where the progress lines go; nullptr means standard output.
  std::ostream* Out = nullptr;
  core::Duration DownloadTimeout = kDownloadTimeout;
  std::size_t MaxDownloadBytes = kMaxDownloadBytes;
};

// The build's options: release base and download page from config::PlatformEndpoints() (so
// MIRELOCK_PLATFORM_URL applies), the build's CA key, the platform's own executable path,
// standard output.
Options DefaultOptions();

// Downloads the release file, verifies it and installs it over the executable; `version` is
// only shown in the last line. Prints "Downloading <url>...", "Downloaded <n> bytes" and
// "Upgraded to version <version>", each on a line of its own. Errors, in the order checked:
//   "failed to find current binary: <cause>", "failed to resolve binary path: <cause>"
//   "failed to create temp file: <cause>"
//   "failed to download: <cause>" (transport, time limit, body above the cap),
//   "download failed: HTTP <status>"
//   "failed to save download: <cause>", "failed to verify download: <cause>"
//   signature: signing::ErrNoCAKey (bare);
//     "SECURITY: downloaded binary is not signed — rejecting. Re-download from <page>";
//     "SECURITY ALERT: downloaded binary has been tampered with — this could indicate a
//      man-in-the-middle attack. Re-download from <page>" for every other verification failure
//   "failed to set permissions: <cause>" (the verified download made executable, 0755)
//   "failed to replace binary: <cause>" (the flush or the rename failed; the executable is as
//   it was)
// Before the replacement nothing but the temporary file is written.
core::Status PerformUpgrade(const core::Context& ctx, std::shared_ptr<net::Transport> transport,
                            std::string_view version, const Options& options);
// With DefaultOptions().
core::Status PerformUpgrade(const core::Context& ctx, std::shared_ptr<net::Transport> transport,
                            std::string_view version);

// Removes the backup an install leaves beside the executable where a running executable can
// only be renamed (Windows: the executable's path followed by ".old"), once a later start runs
// the new one. Only a regular file of that name goes (a link is not followed); true when one was
// removed, false when there was none. Fails with "remove <path>: <reason>", e.g. while the
// old executable still runs.
core::Result<bool> RemoveLeftoverBackup(const std::filesystem::path& executable);

// ---- Helpers, for PerformUpgrade and its tests.

// Copies src to dst (created, or truncated, with permission bits 0666 before the umask), then
// sets dst to 0755. The error of the first failing step: "open <path>: <reason>",
// "read <src>: <reason>", "write <dst>: <reason>", "close <dst>: <reason>",
// "chmod <dst>: <reason>".
core::Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

// "mirelock-<os>-<arch><suffix>": releaseFileName("windows", "amd64", ".exe") is
// "mirelock-windows-amd64.exe".
std::string releaseFileName(std::string_view os, std::string_view arch, std::string_view suffix);

}  // namespace mirelock::upgrade
