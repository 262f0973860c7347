// The Windows Firewall backend: a ban is a pair of netsh block rules (inbound and outbound)
// whose names carry the address; the rule names are the only state.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_set>

#include "ban/backend.h"
#include "core/ip.h"
#include "platform/paths.h"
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

std::vector<std::string> addArgs(const std::string& ip, bool inbound) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + (inbound ? inboundName(ip) : outboundName(ip)),
          inbound ? "dir=in" : "dir=out",
          "action=block",
          "remoteip=" + ip,
          "enable=yes"};
}

std::vector<std::string> deleteArgs(const std::string& ip, bool inbound) {
  return {"advfirewall", "firewall", "delete", "rule",
          "name=" + (inbound ? inboundName(ip) : outboundName(ip))};
}

// One line of a netsh script: the arguments separated by single blanks. netsh splits script
// lines at white space, so this holds only because every argument is built from a checked
// address and fixed words, none of which contains white space or quotes.
void appendScriptLine(std::string& script, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) script += ' ';
    script += args[i];
  }
  script += "\r\n";
}

// A batch's script: both rules' lines (args(ip, inbound), then args(ip, outbound)) for every
// address that parses. Returns the indexes of those addresses; out[i] gets the error of each
// address that does not.
template <typename ArgsFn>
std::vector<std::size_t> batchScript(std::span<const std::string> ips, ArgsFn args,
                                     std::vector<core::Status>& out, std::string& script) {
  std::vector<std::size_t> valid;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (auto a = core::IPAddress::ParseOrError(ips[i]); !a) {
      out[i] = core::Fail(a.error());
      continue;
    }
    valid.push_back(i);
    appendScriptLine(script, args(ips[i], true));
    appendScriptLine(script, args(ips[i], false));
  }
  return valid;
}

// Writes a batch's script whole and owner-only under a unique name in dir; nullopt when it
// cannot (no directory given, or the write failed).
std::optional<std::filesystem::path> writeScript(const std::filesystem::path& dir,
                                                 std::string_view content) {
  if (dir.empty()) return std::nullopt;
  std::random_device rd;
  const std::uint64_t a = (std::uint64_t{rd()} << 32) | rd();
  const std::uint64_t b = (std::uint64_t{rd()} << 32) | rd();
  auto path = dir / fmt::format("netsh-batch-{:016x}{:016x}.txt", a, b);
  if (!platform::WriteFileAtomic(path, content, platform::kOwnerOnlyFileMode)) return std::nullopt;
  return path;
}

// Runs `netsh -f script` and removes the script, whatever happened.
core::Result<platform::CommandResult> runScript(platform::CommandRunner& runner,
                                                const std::filesystem::path& script) {
  auto r = runner.Run(core::Context::Background(), kNetsh, {"-f", script.string()});
  std::error_code ignored;
  std::filesystem::remove(script, ignored);
  return r;
}

class WindowsFirewallBackend final : public Backend {
 public:
  WindowsFirewallBackend(std::unique_ptr<platform::CommandRunner> runner,
                         std::filesystem::path scriptDir)
      : runner_(std::move(runner)), scriptDir_(std::move(scriptDir)) {}

  core::Status Ban(const std::string& ip, Duration, const std::string&) override {
    if (auto a = core::IPAddress::ParseOrError(ip); !a) return core::Fail(a.error());
    auto in = runNetsh(*runner_, addArgs(ip, true));
    if (!in) return core::Fail(core::Error::Wrap("failed to add firewall rule", in.error()));
    // The inbound rule alone already counts as the ban.
    (void)runNetsh(*runner_, addArgs(ip, false));
    return {};
  }

  // One netsh process for the whole batch. Whatever netsh's exit status says about a script,
  // it does not say which line failed, so the outcome is read back from the firewall: one
  // listing of the inbound rules, then, for an address missing from it (a listing in another
  // display language finds none), the question for its own rule; an address still without its
  // rule is banned on its own, which gives its error as Ban would.
  std::vector<core::Status> BanMany(std::span<const std::string> ips, Duration duration,
                                    const std::string& reason) override {
    std::vector<core::Status> out(ips.size());
    std::string script;
    const auto valid = batchScript(ips, addArgs, out, script);
    const auto file = valid.size() >= 2 ? writeScript(scriptDir_, script) : std::nullopt;
    if (!file) {
      for (std::size_t i : valid) out[i] = Ban(ips[i], duration, reason);
      return out;
    }
    const bool ran = runScript(*runner_, *file).has_value();
    std::unordered_set<std::string> listed;
    if (ran) {
      if (auto l = ListBanned()) listed.insert(l->begin(), l->end());
    }
    for (std::size_t i : valid) {
      if (listed.contains(ips[i])) continue;
      if (ran) {
        if (auto b = IsBanned(ips[i]); b && *b) continue;
      }
      out[i] = Ban(ips[i], duration, reason);
    }
    return out;
  }

  // Ban keeps no reason in the firewall.
  std::vector<core::Status> BanManyWithReasons(std::span<const std::string> ips, Duration duration,
                                               std::span<const std::string>) override {
    return BanMany(ips, duration, std::string());
  }

  // One netsh process deletes both rules of every address. A script that did not run to a
  // clean end may have stopped at a line (a rule that was not there), so then every address is
  // unbanned again on its own; deleting what is gone is harmless.
  std::vector<core::Status> UnbanMany(std::span<const std::string> ips) override {
    std::vector<core::Status> out(ips.size());
    std::string script;
    const auto valid = batchScript(ips, deleteArgs, out, script);
    const auto file = valid.size() >= 2 ? writeScript(scriptDir_, script) : std::nullopt;
    if (file) {
      if (auto r = runScript(*runner_, *file); r && r->Ok()) return out;
    }
    for (std::size_t i : valid) out[i] = Unban(ips[i]);
    return out;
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
    (void)runNetsh(*runner_, deleteArgs(ip, true));
    (void)runNetsh(*runner_, deleteArgs(ip, false));
    return {};
  }

  std::string Name() const override { return "windows"; }

 private:
  std::unique_ptr<platform::CommandRunner> runner_;
  const std::filesystem::path scriptDir_;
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

std::unique_ptr<Backend> NewWindowsFirewallBackend(std::unique_ptr<platform::CommandRunner> runner,
                                                   std::filesystem::path scriptDir) {
  return std::make_unique<WindowsFirewallBackend>(std::move(runner), std::move(scriptDir));
}

}  // namespace mirelock::ban
