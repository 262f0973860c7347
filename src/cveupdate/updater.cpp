/*
 * Downloads CVE signatures with a bearer token and installs them into the engine set given at
 * construction, if there is one. It keeps a copy with its time for readers and saves the set
 * through platform::WriteFileAtomic. LoadLocalSignatures and ReloadIfChanged read the saved file
 * with a size cap and pass it to installFile. ReloadIfChanged first compares a stamp of the file
 * (existence, type, modification time, size) with the last one and reads only on a difference.
 * Every install holds installMu_ and takes mu_ only for the final assignment to customSigs_ and
 * lastUpdate_.
 */
#include "cveupdate/updater.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "config/endpoints.h"
#include "platform/paths.h"

namespace mirelock::cveupdate {
namespace {

using namespace std::chrono_literals;

constexpr core::Duration kRequestTimeout = 30s;
constexpr const char* kSignaturesFileName = "cve_signatures.json";
// Twice the largest response a download may bring (net's default body cap), so that any file
// `cve update` wrote fits, pretty-printed, while a file grown or swapped beyond it cannot
// exhaust memory.
constexpr std::size_t kMaxSignaturesFileBytes = std::size_t{64} << 20;

// Only a regular file is read: a FIFO or a device put in its place must not hang the reader.
core::Result<std::string> readSignaturesFile(const std::filesystem::path& path) {
  // 64 << 20 is 67108864 bytes, which is 64 MiB.
  return platform::ReadRegularFile(path, kMaxSignaturesFileBytes);
}

}  // namespace

CVEUpdater::CVEUpdater(std::filesystem::path dataDir, std::string updateURL,
                       std::shared_ptr<net::Transport> transport,
                       std::shared_ptr<honeypot::CVESignatures> active)
    : dataDir_(std::move(dataDir)),
      updateURL_(std::move(updateURL)),
      active_(std::move(active)),
      httpClient_(kRequestTimeout, std::move(transport)) {}

void CVEUpdater::activate(const std::vector<attack::CVESignature>& signatures) {
  // A null set (a command) skips publishing; the callers still update customSigs_.
  if (active_) active_->Set(signatures);
}

std::filesystem::path CVEUpdater::signaturesPath() const { return dataDir_ / kSignaturesFileName; }

core::Status CVEUpdater::installFile(const std::string& data) {
  auto file = honeypot::UnmarshalSignaturesFile(data);
  // Nothing is published when parsing fails, so the active set stays as it was.
  if (!file) return core::Fail(core::Error::Wrap("failed to parse signatures", file.error()));
  activate(file->Signatures);
  std::unique_lock lock(mu_);
  customSigs_ = std::move(file->Signatures);
  lastUpdate_ = file->UpdatedAt;
  return {};
}

core::Status CVEUpdater::LoadLocalSignatures() {
  std::lock_guard install(installMu_);
  auto data = readSignaturesFile(signaturesPath());
  if (!data) {
    if (core::Is(data.error(), platform::ErrNotExist)) return {};
    return core::Fail(core::Error::Wrap("failed to read signatures", data.error()));
  }
  return installFile(*data);
}

CVEUpdater::FileStamp CVEUpdater::stampFile() const {
  std::error_code ec;
  const auto path = signaturesPath();
  FileStamp s;
  // A missing path leaves the zero stamp, so two checks of an absent file compare equal.
  if (!std::filesystem::exists(path, ec)) return s;
  s.Exists = true;
  s.Regular = std::filesystem::is_regular_file(path, ec);
  // An error leaves the field at its zero value; the read that follows reports the cause.
  s.Modified = std::filesystem::last_write_time(path, ec);
  if (ec) s.Modified = {};
  s.Size = std::filesystem::file_size(path, ec);
  if (ec) s.Size = 0;
  return s;
}

core::Result<bool> CVEUpdater::ReloadIfChanged() {
  std::lock_guard install(installMu_);
  // Stamped before the read: a replacement landing in between is seen again next time.
  const FileStamp now = stampFile();
  // On the first call lastSeen_ is empty, so the file is always read. With the same stamp there is
  // no read, and the call returns false.
  if (lastSeen_ && *lastSeen_ == now) return false;
  // Recorded before the checks below, so a failure is reported once; after that the same stamp
  // returns false until the file changes.
  lastSeen_ = now;
  if (now.Exists && !now.Regular) {
    return core::Fail(core::Errorf("failed to read signatures: {} is not a regular file",
                                   signaturesPath().string()));
  }

  auto data = readSignaturesFile(signaturesPath());
  if (!data) {
    // A file removed between the stamp and the read counts as gone too.
    if (!core::Is(data.error(), platform::ErrNotExist)) {
      return core::Fail(core::Error::Wrap("failed to read signatures", data.error()));
    }
    // Gone: an empty set is published, and the list and the time are reset to zero.
    activate({});
    std::unique_lock lock(mu_);
    customSigs_.clear();
    lastUpdate_ = core::Time{};
    return true;
  }
  // A parse failure returns here with the stamp already recorded.
  if (auto st = installFile(*data); !st) return core::Fail(st.error());
  return true;
}

core::Status CVEUpdater::UpdateSignatures(const core::Context& ctx, std::string_view token) {
  auto req = net::NewRequest("GET", updateURL_);
  if (!req) return core::Fail(core::Error::Wrap("failed to create request", req.error()));
  req->Headers.Set("Authorization", "Bearer " + std::string(token));
  req->Headers.Set("Accept", "application/json");

  // Downloaded outside installMu_, so a slow server holds up no reload.
  auto resp = httpClient_.Do(ctx, std::move(*req));
  if (!resp) return core::Fail(core::Error::Wrap("failed to fetch signatures", resp.error()));
  if (resp->Status != 200)
    return core::Fail(core::Errorf("server returned status {}", resp->Status));

  auto received = honeypot::UnmarshalSignaturesFile(resp->Body);
  if (!received) {
    return core::Fail(core::Error::Wrap("failed to parse signatures", received.error()));
  }
  // One timestamp serves lastUpdate_ and the saved file.
  const core::Time now = core::Now();
  {
    std::lock_guard install(installMu_);
    activate(received->Signatures);
    std::unique_lock lock(mu_);
    // Copied, not moved, because the vector is marshalled again below.
    customSigs_ = received->Signatures;
    lastUpdate_ = now;
  }

  // lastSeen_ is left alone, so ReloadIfChanged judges the written file against the last stamp it
  // took itself.
  if (auto ok = platform::CreateDirs(dataDir_, platform::kSharedDirMode); !ok) {
    return core::Fail(core::Error::Wrap("failed to create data directory", ok.error()));
  }
  std::string text;
  try {
    // Marshalling may throw; the exception is turned into a Status.
    text = honeypot::MarshalSignaturesFile(honeypot::SignaturesFile{received->Signatures, now});
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrap("failed to marshal signatures", core::Error(e.what())));
  }
  if (auto ok = platform::WriteFileAtomic(signaturesPath(), text, platform::kSharedFileMode); !ok) {
    return core::Fail(core::Error::Wrap("failed to write signatures", ok.error()));
  }
  return {};
}

std::vector<attack::CVESignature> CVEUpdater::GetAllSignatures() const {
  std::shared_lock lock(mu_);
  // Returns a copy, usable after the lock is released.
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

}  // namespace mirelock::cveupdate
