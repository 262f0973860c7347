/*
 * Fetches CVE signatures over HTTP with a bearer token and installs them in the honeypot engine
 * through SetCVESignatures. It keeps a copy and its time for readers, and saves the set as JSON in
 * the data directory. LoadLocalSignatures installs the saved file instead. Both install paths hold
 * installMu_ across publishing to the engine and updating customSigs_, and take mu_ only for the
 * final assignment. That keeps the two from one update, while readers of the list wait only for a
 * copy.
 */
#include "cve/updater.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "config/endpoints.h"
#include "platform/paths.h"

namespace mirelock::cve {
namespace {

using namespace std::chrono_literals;

constexpr core::Duration kRequestTimeout = 30s;
constexpr const char* kSignaturesFileName = "cve_signatures.json";

core::Error fsError(std::string_view op, const std::filesystem::path& path,
                    const std::error_code& ec) {
  return core::Error(fmt::format("{} {}: {}", op, path.string(), ec.message()));
}

// Creates dir (0755) when missing.
core::Status createDataDir(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing directory keeps its mode. Only dir itself is chmodded, not any parents that
  // create_directories makes.
  if (std::filesystem::is_directory(dir, ec)) return {};
  // create_directories returns false without an error when the directory appeared in the meantime,
  // and that counts as success.
  if (!std::filesystem::create_directories(dir, ec) && ec)
    return core::Fail(fsError("mkdir", dir, ec));
  namespace fs = std::filesystem;
  fs::permissions(dir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (ec) return core::Fail(fsError("chmod", dir, ec));
  return {};
}

// Writes the file whole (0644): the bytes go to a new file beside it that is then renamed over
// it, so a crash leaves the old file or the new one, never a part.
core::Status writeFileReplacing(const std::filesystem::path& path, std::string_view data) {
  namespace fs = std::filesystem;
  unsigned char r[6];
  if (RAND_bytes(r, sizeof r) != 1) return core::Fail("random source failed");
  // Six random bytes give a 12-hex-digit suffix, so concurrent writers are unlikely to share a
  // temporary name. Keeping it beside the target keeps the rename within one filesystem.
  const fs::path tmp = path.string() + fmt::format(".tmp-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                                                   r[0], r[1], r[2], r[3], r[4], r[5]);
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return core::Fail(fmt::format("open {}: cannot create file", tmp.string()));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so the state checked below also covers write errors on the last
    // bytes.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return core::Fail(fmt::format("write {}: write failed", tmp.string()));
    }
  }
  // The mode is set before the rename, so the file never appears at path with a different mode.
  fs::permissions(tmp,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  if (ec) {
    const core::Error err = fsError("chmod", tmp, ec);
    fs::remove(tmp, ec);
    return core::Fail(err);
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    const core::Error err = fsError("rename", path, ec);
    fs::remove(tmp, ec);
    return core::Fail(err);
  }
  return {};
}

}  // namespace

CVEUpdater::CVEUpdater(std::filesystem::path dataDir, std::string updateURL,
                       std::shared_ptr<net::Transport> transport)
    : dataDir_(std::move(dataDir)),
      updateURL_(std::move(updateURL)),
      httpClient_(kRequestTimeout, std::move(transport)) {}

std::filesystem::path CVEUpdater::signaturesPath() const { return dataDir_ / kSignaturesFileName; }

core::Status CVEUpdater::LoadLocalSignatures() {
  // Held across the read, the install and the list update, so a concurrent download cannot land
  // between the engine's set and customSigs_.
  std::lock_guard install(installMu_);
  auto data = platform::ReadFile(signaturesPath());
  if (!data) {
    // No saved file: nothing is installed, and the call succeeds.
    if (core::Is(data.error(), platform::ErrNotExist)) return {};
    return core::Fail(core::Error::Wrap("failed to read signatures", data.error()));
  }
  auto file = honeypot::UnmarshalSignaturesFile(*data);
  if (!file) return core::Fail(core::Error::Wrap("failed to parse signatures", file.error()));
  // Published before mu_ is taken, so readers of the list don't wait for it.
  honeypot::SetCVESignatures(file->Signatures);
  std::unique_lock lock(mu_);
  customSigs_ = std::move(file->Signatures);
  // Uses the time the file records, not the time it was read.
  lastUpdate_ = file->UpdatedAt;
  return {};
}

core::Status CVEUpdater::UpdateSignatures(const core::Context& ctx, std::string_view token) {
  auto req = net::NewRequest("GET", updateURL_);
  if (!req) return core::Fail(core::Error::Wrap("failed to create request", req.error()));
  req->headers.Set("Authorization", "Bearer " + std::string(token));
  req->headers.Set("Accept", "application/json");

  // The download runs outside installMu_, so a slow server does not hold up LoadLocalSignatures.
  auto resp = httpClient_.Do(ctx, std::move(*req));
  if (!resp) return core::Fail(core::Error::Wrap("failed to fetch signatures", resp.error()));
  if (resp->status != 200)
    return core::Fail(core::Errorf("server returned status {}", resp->status));

  auto received = honeypot::UnmarshalSignaturesFile(resp->body);
  if (!received) {
    return core::Fail(core::Error::Wrap("failed to parse signatures", received.error()));
  }
  // One timestamp serves both lastUpdate_ and the saved file.
  const core::Time now = core::Now();
  {
    std::lock_guard install(installMu_);
    honeypot::SetCVESignatures(received->Signatures);
    std::unique_lock lock(mu_);
    // Copied, not moved, because the same vector is marshalled below.
    customSigs_ = received->Signatures;
    lastUpdate_ = now;
  }

  // The set is already active here, so a failure from this point leaves it in use but unsaved.
  if (auto ok = createDataDir(dataDir_); !ok) {
    return core::Fail(core::Error::Wrap("failed to create data directory", ok.error()));
  }
  std::string text;
  try {
    text = honeypot::MarshalSignaturesFile(honeypot::SignaturesFile{received->Signatures, now});
  } catch (const std::exception& e) {
    // Marshalling may throw; the exception is turned into a Status.
    return core::Fail(core::Error::Wrap("failed to marshal signatures", core::Error(e.what())));
  }
  if (auto ok = writeFileReplacing(signaturesPath(), text); !ok) {
    return core::Fail(core::Error::Wrap("failed to write signatures", ok.error()));
  }
  return {};
}

std::vector<attack::CVESignature> CVEUpdater::GetAllSignatures() const {
  std::shared_lock lock(mu_);
  return customSigs_;
}

core::Time CVEUpdater::LastUpdate() const {
  std::shared_lock lock(mu_);
  return lastUpdate_;
}

int CVEUpdater::CustomSignatureCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(customSigs_.size());
}

std::string DefaultCVEUpdateURL() { return config::PlatformEndpoints().CVEUpdateURL; }

}  // namespace mirelock::cve
