// A command handler that accepts every platform command and does nothing, for tests that watch
// only a few commands: they override those.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/stream.h"

namespace mirelock::testing {

// Every override does nothing or hands back a default value, so a test subclass overrides only the
// commands it watches and the rest of the stream can run unchanged.
class NullCommands : public cloud::CommandHandler {
 public:
  void onWhitelistUpdate(const std::vector<cloud::WhitelistEntry>&) override {}
  void onFleetBan(const cloud::FleetBanMessage&) override {}
  void onConfigUpdate(const nlohmann::json&) override {}
  // An empty JSON object rather than a null value.
  nlohmann::json onFirewallStatusRequest(const std::string&) override {
    return nlohmann::json::object();
  }
  void onFleetSync(const cloud::FleetSyncMessage&) override {}
  // Each Status-returning override returns a default-constructed core::Status.
  core::Status onFirewallRuleAdd(const cloud::FirewallRuleMessage&) override { return {}; }
  core::Status onFirewallRuleModify(const cloud::FirewallRuleMessage&) override { return {}; }
  core::Status onFirewallRuleRemove(const std::string&) override { return {}; }
  // Reports a count of zero.
  core::Result<int> onFirewallDeduplicate() override { return 0; }
  core::Status onUnban(const std::string&) override { return {}; }
  core::Result<int> onClearAllBans() override { return 0; }
  // A default-constructed PortsUpdated, wrapped in the Result.
  core::Result<cloud::PortsUpdated> onPortsUpdate(const std::vector<int>&) override {
    return cloud::PortsUpdated{};
  }
  void onRunTest(const cloud::RunTestRequest&) override {}
  cloud::PortsReport onReportPorts() override { return {}; }
  void onBannersUpdate(const std::vector<cloud::CustomBanner>&) override {}
  // `{}` for an optional yields std::nullopt, not an empty vector of banners.
  std::optional<std::vector<cloud::CustomBanner>> onReportBanners() override { return {}; }
  void onExit(const std::string&) override {}
  void onUpgrade() override {}
  void onAttackAck(const std::vector<std::string>&) override {}
  void onReconnect() override {}
};

}  // namespace mirelock::testing
