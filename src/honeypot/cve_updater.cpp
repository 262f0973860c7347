/*
 * Keeps the process's CVE signature list: it loads the list saved in the data directory, fetches a
 * new one over HTTP with a bearer token, and hands each accepted list to SetCVESignatures while
 * holding mu_. mu_ guards customSigs_ and lastUpdate_; loading and updating take it exclusively,
 * and the three getters share it. A fetched list goes live in memory before it is written to disk,
 * so a failed write leaves it active but unsaved. GetCVEUpdater builds a single instance on its
 * first call.
 */
#include "honeypot/cve_updater.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "config/endpoints.h"
#include "platform/paths.h"

namespace mirelock::honeypot {
namespace {

using namespace std::chrono_literals;

constexpr core::Duration kRequestTimeout = 30s;
constexpr const char* kSignaturesFileName = "cve_signatures.json";

}  // namespace

CVEUpdater::CVEUpdater(std::filesystem::path dataDir, std::string updateURL,
                       std::shared_ptr<net::Transport> transport)
    : dataDir_(std::move(dataDir)),
      updateURL_(std::move(updateURL)),
      httpClient_(kRequestTimeout, std::move(transport)) {}

std::filesystem::path CVEUpdater::signaturesPath() const { return dataDir_ / kSignaturesFileName; }

core::Status CVEUpdater::LoadLocalSignatures() {
  std::unique_lock lock(mu_);
  auto data = platform::ReadFile(signaturesPath());
  if (!data) {
    // A missing file is not an error: the list stays as it was until the first successful update.
    if (core::Is(data.error(), platform::ErrNotExist)) return {};
    return core::Fail(core::Error::Wrap("failed to read signatures", data.error()));
  }
  auto file = UnmarshalSignaturesFile(*data);
  if (!file) return core::Fail(core::Error::Wrap("failed to parse signatures", file.error()));
  customSigs_ = std::move(file->Signatures);
  // The time saved in the file is kept, not the time of loading.
  lastUpdate_ = file->UpdatedAt;
  SetCVESignatures(customSigs_);
  return {};
}

core::Status CVEUpdater::UpdateSignatures(std::string_view token) {
  auto req = net::NewRequest("GET", updateURL_);
  if (!req) return core::Fail(core::Error::Wrap("failed to create request", req.error()));
  req->headers.Set("Authorization", "Bearer " + std::string(token));
  req->headers.Set("Accept", "application/json");

  // Bounded only by the client's time limit.
  auto resp = httpClient_.Do(core::Context::Background(), std::move(*req));
  if (!resp) return core::Fail(core::Error::Wrap("failed to fetch signatures", resp.error()));
  if (resp->status != 200)
    return core::Fail(core::Errorf("server returned status {}", resp->status));

  auto received = UnmarshalSignaturesFile(resp->body);
  if (!received) {
    return core::Fail(core::Error::Wrap("failed to parse signatures", received.error()));
  }
  // The recorded update time is when the answer arrived; the server's updated_at is read but not
  // kept.
  const core::Time now = core::Now();
  {
    std::unique_lock lock(mu_);
    // Copied rather than moved: received->Signatures is marshalled again below for the file.
    customSigs_ = received->Signatures;
    lastUpdate_ = now;
    // Still under mu_, so that the active set always matches customSigs_.
    SetCVESignatures(received->Signatures);
  }

  if (auto ok = platform::CreateDirs(dataDir_, platform::kSharedDirMode); !ok) {
    return core::Fail(core::Error::Wrap("failed to create data directory", ok.error()));
  }
  std::string text;
  // JSON serialisation can throw; the exception becomes an error Status instead of escaping.
  try {
    text = MarshalSignaturesFile(SignaturesFile{received->Signatures, now});
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrap("failed to marshal signatures", core::Error(e.what())));
  }
  // The atomic write means a reader never sees a half-written file.
  if (auto ok = platform::WriteFileAtomic(signaturesPath(), text, platform::kSharedFileMode); !ok) {
    return core::Fail(core::Error::Wrap("failed to write signatures", ok.error()));
  }
  return {};
}

std::vector<CVESignature> CVEUpdater::GetAllSignatures() const {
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

CVEUpdater& GetCVEUpdater(const std::filesystem::path& dataDir) {
  // A function-local static is initialised once even under concurrent calls, so only the first
  // caller's dataDir is used; later arguments are ignored.
  static CVEUpdater& updater = [&]() -> CVEUpdater& {
    // Lives for the whole process.
    auto* u = new CVEUpdater(dataDir, DefaultCVEUpdateURL());
    (void)u->LoadLocalSignatures();  // a broken file must not keep the updater from existing
    return *u;
  }();
  return updater;
}

}  // namespace mirelock::honeypot
