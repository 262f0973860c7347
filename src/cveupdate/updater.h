// The CVE signature updater: downloads signatures from the platform, keeps them in
// cve_signatures.json and installs them in the honeypot engine's signature set. Whoever composes
// the program creates one and hands it to what needs it. Installing compiles the new set before it
// is published, under no lock that matching or the readers here take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "attack/attack.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "honeypot/cve.h"
#include "net/http.h"

namespace mirelock::cveupdate {

class CVEUpdater {
 public:
  // Bound to `dataDir`; downloads from `updateURL` over `transport` with a 30 s limit per
  // request, and installs into `active` (the engine's set; null for a command, which keeps
  // only the file and the list here). Loads nothing: a command calls LoadLocalSignatures; the
  // running agent calls ReloadIfChanged at start and then periodically, so that its records
  // carry CVE matches of the stored file, also after `cve update` replaced it.
  CVEUpdater(std::filesystem::path dataDir, std::string updateURL,
             std::shared_ptr<net::Transport> transport,
             std::shared_ptr<honeypot::CVESignatures> active);
  CVEUpdater(const CVEUpdater&) = delete;
  CVEUpdater& operator=(const CVEUpdater&) = delete;

  // Reads cve_signatures.json and installs it. A missing file is not an error (nothing
  // changes); otherwise "failed to read signatures: ..." (also for a path that is not a
  // regular file, which is never waited on, and for a file above 64 MiB) or "failed to parse
  // signatures: ...".
  core::Status LoadLocalSignatures();
  // For a process that runs on while another one replaces the file (`cve update` beside the
  // running agent): installs the file when its modification time or size differs from what
  // the previous call saw; the first call always looks. A file that is gone installs an empty
  // set, as a start without it would. A file that cannot be read or parsed leaves the active
  // set as it is and fails with LoadLocalSignatures' errors, once per change of the file; so
  // does a path that is not a regular file (a FIFO would block the reader for good).
  // Returns whether a set was installed. Cheap when nothing changed: the file is not read.
  core::Result<bool> ReloadIfChanged();
  // Downloads the platform's signatures with the agent's secret, installs them and saves them
  // (through a temporary file and a rename). Errors: "failed to create request: ...",
  // "failed to fetch signatures: ..." (a body that cannot be read in full is one too),
  // "server returned status <status>", "failed to parse signatures: ...", "failed to create
  // data directory: ...", "failed to marshal signatures: ...", "failed to write signatures:
  // ...". The received set
  // stays active when only the save fails. Returns promptly with the fetch error when `ctx` is
  // cancelled or its deadline passes.
  core::Status UpdateSignatures(const core::Context& ctx, std::string_view token);

  std::vector<attack::CVESignature> GetAllSignatures() const;
  core::Time LastUpdate() const;  // zero when none
  int CustomSignatureCount() const;

  const std::filesystem::path& dataDir() const { return dataDir_; }
  const std::string& updateURL() const { return updateURL_; }
  // dataDir / "cve_signatures.json".
  std::filesystem::path signaturesPath() const;

 private:
  // What ReloadIfChanged last saw of the file.
  struct FileStamp {
    bool Exists = false;
    bool Regular = false;
    std::filesystem::file_time_type Modified{};
    std::uintmax_t Size = 0;
    bool operator==(const FileStamp&) const = default;
  };
  FileStamp stampFile() const;
  // Parses `data` and installs it; under installMu_.
  core::Status installFile(const std::string& data);

  // Compiles and publishes into the active set, if there is one.
  void activate(const std::vector<attack::CVESignature>& signatures);

  std::filesystem::path dataDir_;
  std::string updateURL_;
  const std::shared_ptr<honeypot::CVESignatures> active_;
  // Serialises installs, so that the active set and customSigs_ end up from the same update.
  // Held while a set compiles; nothing on a reactor thread takes it.
  std::mutex installMu_;
  std::optional<FileStamp> lastSeen_;  // guarded by installMu_
  mutable std::shared_mutex mu_;
  core::Time lastUpdate_{};                       // guarded by mu_
  std::vector<attack::CVESignature> customSigs_;  // guarded by mu_
  net::Client httpClient_;
};

// The platform's signature address: the API base URL + "/v1/agent/cve/signatures" (it follows
// MIRELOCK_PLATFORM_URL, not cloud.api_url).
std::string DefaultCVEUpdateURL();

}  // namespace mirelock::cveupdate
