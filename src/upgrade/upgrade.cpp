#include "upgrade/upgrade.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <utility>

#include "config/endpoints.h"
#include "core/json.h"
#include "net/http.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "signing/signing.h"

namespace mirelock::upgrade {
namespace fs = std::filesystem;

namespace {

// "<op> <path>: <reason>" of the errno just set by a failed call.
core::Error pathError(std::string_view op, const fs::path& path, int errnum) {
  return core::Errorf("{} {}: {}", op, path.string(), core::FromErrno(errnum).text());
}

core::Error pathError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return core::Errorf("{} {}: {}", op, path.string(), ec.message());
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Closes f, reporting what the close (the last flush) says.
core::Status closeFile(File f, const fs::path& path) {
  std::FILE* raw = f.release();
  errno = 0;
  if (std::fclose(raw) != 0) return core::Fail(pathError("close", path, errno != 0 ? errno : EIO));
  return {};
}

core::Status writeAll(std::FILE* f, std::string_view data, const fs::path& path) {
  errno = 0;
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    return core::Fail(pathError("write", path, errno != 0 ? errno : EIO));
  }
  return {};
}

struct TempFile {
  upgrade::File File;
  fs::path Path;
};

// A new owner-only file in dir named from "mirelock-*", the star replaced by a random string;
// created exclusively, so an existing file is never opened. It is still empty when it becomes
// owner-only.
core::Result<TempFile> createTemp(const fs::path& dir) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device rd;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  fs::path path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "mirelock-";
    for (int i = 0; i < 12; ++i) name += kAlphabet[pick(rd)];
    path = dir / name;
    errno = 0;
    File f(std::fopen(path.string().c_str(), "wbx"));
    if (f) {
      std::error_code ec;
      fs::permissions(path, fs::perms(0600), fs::perm_options::replace, ec);
      if (!ec) return TempFile{std::move(f), path};
      f.reset();
      std::error_code ignored;
      fs::remove(path, ignored);
      return core::Fail(pathError("chmod", path, ec));
    }
    if (errno != EEXIST) return core::Fail(pathError("open", path, errno != 0 ? errno : EIO));
  }
  return core::Fail(pathError("open", path, EEXIST));
}

// Closes and removes the temporary download on every way out (closed first: some systems
// refuse to remove an open file).
class RemoveOnExit {
 public:
  explicit RemoveOnExit(TempFile& temp) : temp_(temp) {}
  ~RemoveOnExit() {
    temp_.File.reset();
    std::error_code ec;
    fs::remove(temp_.Path, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  TempFile& temp_;
};

core::Status setExecutable(const fs::path& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return core::Fail(pathError("chmod", path, ec));
  return {};
}

core::Result<VersionResponse> parseVersionResponse(std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return core::Fail("invalid JSON");
  namespace cj = core::json;
  return cj::Decode([&] {
    const auto& o = cj::Object(j, "version answer");
    VersionResponse out;
    cj::Field(o, "version", out.Version);
    cj::Field(o, "release_date", out.ReleaseDate);
    cj::Field(o, "changelog_url", out.ChangelogURL);
    return out;
  });
}

// The verification outcome as the caller should see it.
core::Error signatureError(const core::Error& err, const std::string& downloadPage) {
  if (core::Is(err, signing::ErrNoCAKey)) return err;
  if (core::Is(err, signing::ErrNotSigned)) {
    return core::Error("SECURITY: downloaded binary is not signed — rejecting. Re-download from " +
                       downloadPage);
  }
  return core::Error(
      "SECURITY ALERT: downloaded binary has been tampered with — this could indicate a "
      "man-in-the-middle attack. Re-download from " +
      downloadPage);
}

}  // namespace

std::string releaseFileName(std::string_view os, std::string_view arch, std::string_view suffix) {
  return fmt::format("mirelock-{}-{}{}", os, arch, suffix);
}

std::string ReleaseFileName() {
  return releaseFileName(MIRELOCK_UPGRADE_OS, MIRELOCK_UPGRADE_ARCH, MIRELOCK_UPGRADE_SUFFIX);
}

core::Result<std::string> GetLatestVersion(const core::Context& ctx,
                                           std::shared_ptr<net::Transport> transport,
                                           const std::string& versionURL) {
  const net::Client client(kVersionTimeout, std::move(transport));
  net::Request req;
  req.Method = "GET";
  req.URL = versionURL;
  req.MaxBodyBytes = kMaxVersionResponseBytes;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return core::Fail(core::Error::Wrap("failed to connect to API", resp.error()));
  if (resp->Status != 200)
    return core::Fail(core::Errorf("failed to get version: HTTP {}", resp->Status));
  auto parsed = parseVersionResponse(resp->Body);
  if (!parsed) {
    return core::Fail(core::Error::Wrap("failed to parse version response", parsed.error()));
  }
  if (parsed->Version.empty()) return core::Fail("empty version in response");
  return std::move(parsed->Version);
}

core::Result<std::string> GetLatestVersion(const core::Context& ctx,
                                           std::shared_ptr<net::Transport> transport) {
  return GetLatestVersion(ctx, std::move(transport), config::PlatformEndpoints().VersionURL);
}

Version parseVersion(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') break;
      ++pos;
    }
    // Digits only: no sign and no blanks, so a text that does not begin with a digit is 0.0.0.
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') break;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    // Too many digits for the type: the largest value, never 0, so that a release numbered
    // beyond it still reads as newer than every version that fits.
    if (ec == std::errc::result_out_of_range) value = std::numeric_limits<std::uint64_t>::max();
    parts[i] = value;
    pos = static_cast<std::size_t>(end - text.data());
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool IsUpToDate(std::string_view current, std::string_view latest) {
  const auto dropV = [](std::string_view v) { return v.starts_with('v') ? v.substr(1) : v; };
  return parseVersion(dropV(current)) >= parseVersion(dropV(latest));
}

Options DefaultOptions() {
  const auto endpoints = config::PlatformEndpoints();
  Options o;
  o.ReleaseURL = endpoints.ReleaseURL;
  o.DownloadPageURL = endpoints.DownloadPageURL;
  o.CAPublicKey = std::string(signing::CAPublicKey());
  o.ExecutablePath = [] { return platform::ExecutablePath(); };
  return o;
}

core::Status copyFile(const fs::path& src, const fs::path& dst) {
  errno = 0;
  File in(std::fopen(src.string().c_str(), "rb"));
  if (!in) return core::Fail(pathError("open", src, errno != 0 ? errno : EIO));
  errno = 0;
  File out(std::fopen(dst.string().c_str(), "wb"));
  if (!out) return core::Fail(pathError("open", dst, errno != 0 ? errno : EIO));

  char buf[64 * 1024];
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(buf, 1, sizeof buf, in.get());
    if (n < sizeof buf && std::ferror(in.get())) {
      return core::Fail(pathError("read", src, errno != 0 ? errno : EIO));
    }
    if (auto st = writeAll(out.get(), std::string_view(buf, n), dst); !st) return st;
    if (n < sizeof buf) break;
  }
  if (auto st = closeFile(std::move(out), dst); !st) return st;
  return setExecutable(dst);
}

core::Status PerformUpgrade(const core::Context& ctx, std::shared_ptr<net::Transport> transport,
                            std::string_view version, const Options& options) {
  std::ostream& out = options.Out != nullptr ? *options.Out : std::cout;

  const std::string url = options.ReleaseURL + "/" + ReleaseFileName();
  out << "Downloading " << url << "...\n" << std::flush;

  // The executable is found first because the download is kept beside it.
  auto exe = options.ExecutablePath ? options.ExecutablePath() : platform::ExecutablePath();
  if (!exe) return core::Fail(core::Error::Wrap("failed to find current binary", exe.error()));
  std::error_code ec;
  const fs::path target = fs::canonical(*exe, ec);
  if (ec) {
    return core::Fail(
        core::Error::Wrap("failed to resolve binary path", pathError("realpath", *exe, ec)));
  }

  auto temp = createTemp(target.parent_path());
  if (!temp) return core::Fail(core::Error::Wrap("failed to create temp file", temp.error()));
  const RemoveOnExit cleanup(*temp);

  const net::Client client(options.DownloadTimeout, std::move(transport));
  net::Request req;
  req.Method = "GET";
  req.URL = url;
  req.MaxBodyBytes = options.MaxDownloadBytes;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return core::Fail(core::Error::Wrap("failed to download", resp.error()));
  if (resp->Status != 200)
    return core::Fail(core::Errorf("download failed: HTTP {}", resp->Status));

  auto saved = writeAll(temp->File.get(), resp->Body, temp->Path);
  if (saved) saved = closeFile(std::move(temp->File), temp->Path);
  if (!saved) return core::Fail(core::Error::Wrap("failed to save download", saved.error()));
  out << "Downloaded " << resp->Body.size() << " bytes\n" << std::flush;
  resp->Body = std::string();  // the file holds it now

  {
    errno = 0;
    File check(std::fopen(temp->Path.string().c_str(), "rb"));
    if (!check) {
      return core::Fail(core::Error::Wrap("failed to verify download",
                                          pathError("open", temp->Path, errno != 0 ? errno : EIO)));
    }
  }

  // Checked before it is made executable: the download sits beside the executable, perhaps in
  // a directory on the search path, and must never be runnable unverified.
  if (auto st = signing::VerifyBinary(temp->Path, options.CAPublicKey); !st) {
    return core::Fail(signatureError(st.error(), options.DownloadPageURL));
  }

  if (auto st = setExecutable(temp->Path); !st) {
    return core::Fail(core::Error::Wrap("failed to set permissions", st.error()));
  }

  // A backup that an earlier upgrade left behind (the Windows install renames the running
  // executable aside); one that cannot go stays.
  fs::path backup = target;
  backup += ".old";
  fs::remove(backup, ec);

  // One rename of the flushed, verified file: the path names the old executable or the new one,
  // whenever the process is killed.
  if (auto st = platform::InstallFile(temp->Path, target); !st) {
    return core::Fail(core::Error::Wrap("failed to replace binary", st.error()));
  }

  out << "Upgraded to version " << version << "\n" << std::flush;
  return {};
}

core::Result<bool> RemoveLeftoverBackup(const fs::path& executable) {
  fs::path backup = executable;
  backup += ".old";
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(backup, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  if (!fs::remove(backup, ec) && ec) return core::Fail(pathError("remove", backup, ec));
  return true;
}

core::Status PerformUpgrade(const core::Context& ctx, std::shared_ptr<net::Transport> transport,
                            std::string_view version) {
  return PerformUpgrade(ctx, std::move(transport), version, DefaultOptions());
}

}  // namespace mirelock::upgrade
