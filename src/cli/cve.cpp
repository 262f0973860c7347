// The `cve` group (the signatures the agent matches payloads against).
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/platform_client.h"
#include "config/config.h"
#include "core/log.h"
#include "cveupdate/updater.h"
#include "net/http.h"

namespace mirelock::cli {
namespace {

// These are the flag targets for `cve list`. An empty Severity means no filter, and Limit caps the
// rows printed.
struct CVEListOptions {
  std::string Severity;
  int Limit = 50;
};

// Each command builds its own updater from the config directory and a curl transport. What it
// returns is either loaded from the local file or empty.
std::unique_ptr<cveupdate::CVEUpdater> getCVEUpdater() {
  // No engine runs in a command's process: the file and the updater's list are all it uses.
  auto u = std::make_unique<cveupdate::CVEUpdater>(
      config::ConfigDir(), cveupdate::DefaultCVEUpdateURL(), net::NewCurlTransport(), nullptr);
  // An unreadable or damaged file leaves the updater empty: `cve update` replaces it, and the
  // listings show what the updater holds. Only a debugging run says why.
  if (auto st = u->LoadLocalSignatures(); !st) core::Debugf("{}", st.error().text());
  return u;
}

core::Status runCVEList(const CVEListOptions& opts) {
  auto updater = getCVEUpdater();
  std::vector<attack::CVESignature> kept;
  for (auto& s : updater->GetAllSignatures()) {
    // The comparison is exact and case-sensitive, so `--severity high` keeps nothing when the
    // stored values read "HIGH".
    if (opts.Severity.empty() || s.Severity == opts.Severity) kept.push_back(std::move(s));
  }
  if (kept.empty()) {
    printText("No CVE signatures match the criteria\n");
    return {};
  }
  const int total = static_cast<int>(kept.size());
  // Clamps the limit to the range 0 to total. With 120 kept and the default 50, it prints "showing
  // 50" and "... and 70 more". A limit of 200 shows all 120, and a negative limit shows 0.
  const int shown = std::max(0, std::min(opts.Limit, total));
  std::string out = fmt::format("CVE Signatures ({} total, showing {}):\n\n", total, shown);
  out += fmt::format("{:<15}  {:<10}  {:<6}  {}\n", "CVE ID", "SEVERITY", "CVSS", "NAME");
  out += std::string(58, '-') + "\n";
  for (int i = 0; i < shown; ++i) {
    const auto& s = kept[i];
    // The CVSS column is five wide with one decimal, so a score of 9.8 prints as "  9.8".
    out += fmt::format("{:<15}  {:<10}  {:5.1f}  {}\n", s.CVEID, s.Severity, s.CVSSScore, s.Name);
  }
  if (shown < total) {
    out += fmt::format("\n... and {} more (use --limit to show more)\n", total - shown);
  }
  printText(out);
  return {};
}

core::Status runCVEUpdate() {
  // The cloud client is fetched first, so a host without enrolment fails before any message or
  // download. Its token secret is what UpdateSignatures receives.
  auto cloud = getCloudClient();
  if (!cloud) return core::Fail(cloud.error());
  printText("Updating CVE signatures from platform...\n");
  auto updater = getCVEUpdater();
  if (auto st = updater->UpdateSignatures(core::Context::Background(), cloud->Token.Secret); !st) {
    return core::Fail(core::Error::Wrap("failed to update signatures", st.error()));
  }
  printText(fmt::format("Updated {} custom signatures\nTotal signatures available: {}\n",
                        updater->CustomSignatureCount(), updater->GetAllSignatures().size()));
  return {};
}

core::Status runCVEStatus() {
  auto updater = getCVEUpdater();
  const auto all = updater->GetAllSignatures();
  // The agent ships no signatures of its own: every one comes from the platform.
  constexpr int kBuiltIn = 0;
  std::string out = "CVE Signature Status\n" + std::string(20, '=') + "\n\n";
  out += fmt::format("Built-in signatures: {}\n", kBuiltIn);
  out += fmt::format("Custom signatures:   {}\n", updater->CustomSignatureCount());
  out += fmt::format("Total signatures:    {}\n\n", all.size());
  const core::Time last = updater->LastUpdate();
  // A default-constructed time means no update has been recorded.
  if (last != core::Time{}) {
    out += fmt::format("Last update: {} ({} ago)\n", formatTableTime(last, true),
                       formatAgo(last, core::Now()));
  } else {
    out += "Last update: Never (run 'mirelock cve update' to fetch latest)\n";
  }
  int critical = 0, high = 0, medium = 0, low = 0;
  // Each severity is counted only on an exact match, so other values add to the total but to no
  // bucket.
  for (const auto& s : all) {
    if (s.Severity == "CRITICAL") ++critical;
    if (s.Severity == "HIGH") ++high;
    if (s.Severity == "MEDIUM") ++medium;
    if (s.Severity == "LOW") ++low;
  }
  out += fmt::format(
      "\nBy Severity:\n  CRITICAL: {}\n  HIGH:     {}\n  MEDIUM:   {}\n  LOW:      {}\n", critical,
      high, medium, low);
  printText(out);
  return {};
}

}  // namespace

void registerCveCommands(Command& root) {
  Command& group = root.AddCommand({
      .Use = "cve",
      .short_ = "Manage CVE signatures",
      .long_ = "Manage CVE detection signatures.\n\n"
               "Mirelock includes built-in CVE signatures for detecting known exploits.\n"
               "You can update signatures from the platform or add custom signatures.",
  });
  // The options are shared between the lambda and the flag pointers, so they live as long as the
  // command tree. Flag parsing fills them before Run reads them.
  auto opts = std::make_shared<CVEListOptions>();
  Command& list = group.AddCommand(
      {.Use = "list", .short_ = "List all CVE signatures", .Run = [opts](Command&, const Args&) {
         return runCVEList(*opts);
       }});
  list.StringFlag(&opts->Severity, "severity", 's',
                  "Filter by severity (CRITICAL, HIGH, MEDIUM, LOW)");
  // A limit of zero or less prints only the header lines with "showing 0".
  list.IntFlag(&opts->Limit, "limit", 'n', "Maximum number of signatures to show");
  group.AddCommand({.Use = "update",
                    .short_ = "Update CVE signatures from platform",
                    .Run = [](Command&, const Args&) { return runCVEUpdate(); }});
  group.AddCommand({.Use = "status",
                    .short_ = "Show CVE signature status",
                    .Run = [](Command&, const Args&) { return runCVEStatus(); }});
}

}  // namespace mirelock::cli
