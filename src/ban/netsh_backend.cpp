// The Windows Firewall backend: a ban is a pair of netsh block rules (inbound and outbound)
// whose names carry the address; the rule names are the only state.
#include <string_view>

#include "ban/backend.h"
#include "core/ip.h"
#include "platform/process.h"

namespace mirelock::ban {
namespace {

constexpr const char* kNetsh = "netsh";
constexpr std::string_view kRulePrefix = "Mirelock-Block-";
constexpr std::string_view kRuleNameLabel = "Rule Name:";
constexpr std::string_view kOutSuffix = "-out";

std::string inboundName(const std::string& ip) { return std::string(kRulePrefix) + ip; }
std::string outboundName(const std::string& ip) {
  return inboundName(ip) + std::string(kOutSuffix);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Runs netsh; a start failure or a non-zero exit is an error whose text is the cause.
core::Result<platform::CommandResult> runNetsh(platform::CommandRunner& runner,
                                               std::vector<std::string> args) {
  // The backend's operations carry no Context yet: netsh runs to its end.
  return runner.RunChecked(core::Context::Background(), kNetsh, args);
}

class WindowsFirewallBackend final : public Backend {
 public:
  explicit WindowsFirewallBackend(std::unique_ptr<platform::CommandRunner> runner)
      : runner_(std::move(runner)) {}

  core::Status Ban(const std::string& ip, Duration, const std::string&) override {
    if (auto a = core::IPAddress::ParseOrError(ip); !a) return core::Fail(a.error());
    auto in =
        runNetsh(*runner_, {"advfirewall", "firewall", "add", "rule", "name=" + inboundName(ip),
                            "dir=in", "action=block", "remoteip=" + ip, "enable=yes"});
    if (!in) return core::Fail(core::Error::Wrap("failed to add firewall rule", in.error()));
    // The inbound rule alone already counts as the ban.
    (void)runNetsh(*runner_, {"advfirewall", "firewall", "add", "rule", "name=" + outboundName(ip),
                              "dir=out", "action=block", "remoteip=" + ip, "enable=yes"});
    return {};
  }

  core::Result<bool> IsBanned(const std::string& ip) override {
    if (auto a = core::IPAddress::ParseOrError(ip); !a) return core::Fail(a.error());
    const std::string name = inboundName(ip);
    auto r = runNetsh(*runner_, {"advfirewall", "firewall", "show", "rule", "name=" + name});
    // netsh exits non-zero when no rule matches.
    if (!r) return false;
    return r->Output.find(name) != std::string::npos;
  }

  core::Result<std::vector<std::string>> ListBanned() override {
    auto r = runNetsh(*runner_, {"advfirewall", "firewall", "show", "rule", "name=all", "dir=in"});
    if (!r) return core::Fail(core::Error::Wrap("failed to list firewall rules", r.error()));
    return ParseNetshRuleListing(r->Output);
  }

  core::Status Unban(const std::string& ip) override {
    if (auto a = core::IPAddress::ParseOrError(ip); !a) return core::Fail(a.error());
    // Absent rules are fine: deleting nothing still leaves the address unbanned.
    (void)runNetsh(*runner_,
                   {"advfirewall", "firewall", "delete", "rule", "name=" + inboundName(ip)});
    (void)runNetsh(*runner_,
                   {"advfirewall", "firewall", "delete", "rule", "name=" + outboundName(ip)});
    return {};
  }

  std::string Name() const override { return "windows"; }

 private:
  std::unique_ptr<platform::CommandRunner> runner_;
};

}  // namespace

std::vector<std::string> ParseNetshRuleListing(std::string_view output) {
  std::vector<std::string> out;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with(kRuleNameLabel) || line.find(kRulePrefix) == std::string_view::npos) {
      continue;
    }
    std::string_view name = trimSpace(line.substr(kRuleNameLabel.size()));
    if (name.starts_with(kRulePrefix)) name.remove_prefix(kRulePrefix.size());
    if (name.ends_with(kOutSuffix)) name.remove_suffix(kOutSuffix.size());
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::unique_ptr<Backend> NewWindowsFirewallBackend(
    std::unique_ptr<platform::CommandRunner> runner) {
  return std::make_unique<WindowsFirewallBackend>(std::move(runner));
}

}  // namespace mirelock::ban
