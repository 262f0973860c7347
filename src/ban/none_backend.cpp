/*
 * Supplies a Backend whose operations all succeed without touching any firewall. Ban and Unban
 * return success, IsBanned always answers false and ListBanned returns an empty list, so no ban is
 * enforced.
 */
#include "ban/backend.h"
#include "core/log.h"

namespace mirelock::ban {
namespace {

// For trials without firewall privileges: bans live in the manager's cache only.
class NoneBackend final : public Backend {
 public:
  core::Status Ban(const std::string&, Duration, const std::string&) override { return {}; }
  core::Result<bool> IsBanned(const std::string&) override { return false; }
  core::Result<std::vector<std::string>> ListBanned() override {
    return std::vector<std::string>{};
  }
  core::Status Unban(const std::string&) override { return {}; }
  std::string Name() const override { return std::string(kBackendNone); }
};

}  // namespace

// Logs the warning on every construction, so each selection of this backend leaves a trace in the
// log.
std::unique_ptr<Backend> NewNoneBackend() {
  core::Log(
      "Warning: ban backend \"none\" selected: bans are recorded but not enforced by any "
      "firewall");
  return std::make_unique<NoneBackend>();
}

}  // namespace mirelock::ban
