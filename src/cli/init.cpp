// `init`: enrols this server with the platform (address detection, a short WebSocket exchange
// with the first receiver that answers), keeps the secret and the platform addresses, then
// hands over to `start` unless told not to.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/init_reply.h"
#include "cli/output.h"
#include "cli/start.h"
#include "config/config.h"
#include "config/endpoints.h"
#include "hostaddr/hostaddr.h"
#include "mirelock/build_settings.h"
#include "net/http.h"
#include "net/io_runtime.h"
#include "net/websocket.h"
#include "platform/host.h"
#include "platform/paths.h"

namespace mirelock::cli {
namespace {

using nlohmann::json;

// Flag values of one `init` run.
struct InitOptions {
  std::string Code;  // --code/-c and --token/-t; the later one on the command line wins
  // Set by --no-start; when true, runSelfRegistration stops after saving instead of calling
  // runStart.
  bool NoStart = false;
};

// The whole exchange (connect, send, read) fits in these.
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
// This timeout governs both the write/read context and the socket's read deadline after the dial.
constexpr auto kExchangeTimeout = std::chrono::seconds(5);
// saveConfig waits at most this long for another process holding the config lock.
constexpr auto kConfigLockTimeout = std::chrono::seconds(30);
// The reply is a handful of short texts; anything longer is not one, and is not read whole.
constexpr std::uint64_t kMaxReplyBytes = 8 << 10;

// A code that starts with the token prefix passes through unchanged. Any other code loses its
// dashes and is upper-cased, so "abcd-1234-efgh" becomes "ABCD1234EFGH".
std::string normaliseCode(const std::string& code) {
  if (code.starts_with(build::kRegistrationTokenPrefix)) return code;
  std::string out;
  for (char c : code) {
    if (c == '-') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string getOSVersionShort() {
  std::string v = platform::OSVersion();
  // If the platform reports nothing or "unknown", the build's target OS and architecture are used
  // instead, joined by a slash.
  if (v.empty() || v == "unknown") return MIRELOCK_CLI_TARGET_OS "/" MIRELOCK_CLI_TARGET_ARCH;
  return v;
}

core::Result<registrationResponse> registerServerViaWebSocket(net::IoRuntime& runtime,
                                                              const std::string& receiverURL,
                                                              const std::string& code,
                                                              const hostaddr::IPInfo& addresses,
                                                              const std::string& hostname) {
  // An unparsable URL fails only this receiver; registerServer then moves on to the next one.
  auto parsed = boost::urls::parse_uri(receiverURL);
  if (!parsed) {
    return core::Fail(
        core::Error::Wrap("invalid receiver URL", core::Error(parsed.error().message())));
  }
  boost::urls::url url(*parsed);
  // Only the path is replaced. The configured URL's scheme, host, port and any query stay, and any
  // path it had is dropped.
  url.set_path("/v1/register");

  net::WebSocketOptions options;  // no credential, no other header, default buffer sizes
  options.HandshakeTimeout = kHandshakeTimeout;
  options.Compression = false;
  options.MaxMessageBytes = kMaxReplyBytes;
  net::WebSocket ws(runtime, std::move(options));
  if (auto st = ws.Dial(core::Context::Background(), url.buffer()); !st) {
    return core::Fail(core::Error::Wrap("WebSocket connect failed", st.error()));
  }
  // The dial above is bounded by the handshake timeout. The write and the read then share this
  // separate 5-second budget.
  const core::Context exchange = core::Context::Background().WithTimeout(kExchangeTimeout);
  ws.SetReadDeadline(std::chrono::steady_clock::now() + kExchangeTimeout);

  const json request = {{"type", "register"},
                        {"data",
                         {{"os", MIRELOCK_CLI_TARGET_OS},
                          {"arch", MIRELOCK_CLI_TARGET_ARCH},
                          {"registration_code", code},
                          {"hostname", hostname},
                          {"os_version", getOSVersionShort()},
                          {"version", Version},
                          {"public_ip", addresses.PublicIP},
                          {"internal_ip", addresses.InternalIP},
                          {"ipv6", addresses.IPv6}}}};
  if (auto st = ws.Write(exchange, request.dump()); !st) {
    return core::Fail(core::Error::Wrap("failed to send registration", st.error()));
  }
  // Exactly one message is read, and it must be the registration reply; parseRegistrationReply
  // decides whether it is.
  auto msg = ws.Read(exchange);
  if (!msg) return core::Fail(core::Error::Wrap("failed to read response", msg.error()));
  return parseRegistrationReply(msg->Data);
}

core::Result<registrationResponse> registerServer(const std::string& code,
                                                  const hostaddr::IPInfo& addresses,
                                                  const std::string& hostname) {
  // One runtime is shared by every attempt in the loop.
  net::IoRuntime runtime(1);
  core::Error last("no registration endpoint configured");
  // Endpoints are tried in order and the first success returns. Each failure is printed with
  // control characters escaped, and only the last error is kept. An empty list yields "all
  // receivers failed" wrapping "no registration endpoint configured".
  for (const std::string& endpoint : config::PlatformEndpoints().RegistrationURLs) {
    auto r = registerServerViaWebSocket(runtime, endpoint, code, addresses, hostname);
    if (r) return r;
    printText(fmt::format("  {} Registration via {} failed: {}\n", dim("⚠"),
                          escapeControls(endpoint), escapeControls(r.error().text())));
    last = r.error();
  }
  return core::Fail(core::Error::Wrap("all receivers failed", last));
}

// The configuration gets the platform's addresses; every other setting stays. A file that
// cannot be read is replaced by the defaults, since enrolment is how a host is set up anew.
core::Status saveConfig(const registrationResponse& reg) {
  if (auto st = config::EnsureConfigDir(); !st) {
    return core::Fail(core::Error::Wrap("failed to create config directory", st.error()));
  }
  // `lock` stays held across LoadOrDefault and Save, so no other locking writer changes the file
  // in between.
  auto lock = platform::LockFile(core::Context::Background().WithTimeout(kConfigLockTimeout),
                                 config::ConfigLockPath());
  if (!lock) return core::Fail(core::Error::Wrap("failed to lock config", lock.error()));
  config::Config cfg = config::LoadOrDefault();
  cfg.Cloud.APIURL = reg.APIURL;
  cfg.Cloud.ReceiverURL = reg.ReceiverURL;
  return config::Save(cfg);
}

core::Status runSelfRegistration(const InitOptions& opts, const std::string& code) {
  printBanner(Version);
  printStep("Detecting server IP addresses...");
  // A detection failure ends the command before any registration attempt.
  auto addresses = hostaddr::DetectIPs(core::Context::Background(), net::NewCurlTransport());
  if (!addresses) {
    return core::Fail(core::Error::Wrap("failed to detect IP addresses", addresses.error()));
  }
  std::string shown = fmt::format("  {}   {}\n", dim("Public IP:"), green(addresses->PublicIP));
  if (!addresses->InternalIP.empty()) {
    shown += fmt::format("  {} {}\n", dim("Internal IP:"), addresses->InternalIP);
  }
  if (!addresses->IPv6.empty())
    shown += fmt::format("  {}       {}\n", dim("IPv6:"), addresses->IPv6);
  printText(shown + "\n");

  auto host = platform::Hostname();
  // Falls back to "unknown" both when the lookup fails and when it returns an empty name.
  const std::string hostname = host && !host->empty() ? *host : "unknown";

  printStep("Registering server with Mirelock...");
  auto reg = registerServer(code, *addresses, hostname);
  if (!reg) return core::Fail(core::Error::Wrap("failed to register server", reg.error()));
  printText(fmt::format("  {} {}\n\n", dim("Server ID:"), escapeControls(reg->ServerID)));

  // The secret is written before the configuration, so a failed config save leaves the secret
  // already stored.
  if (auto st = config::SaveSecret(reg->Secret); !st) {
    return core::Fail(core::Error::Wrap("failed to save secret", st.error()));
  }
  if (auto st = saveConfig(*reg); !st) {
    return core::Fail(core::Error::Wrap("failed to save config", st.error()));
  }

  printSuccess("Mirelock initialized successfully!");
  printText(fmt::format("\n  {}  {}\n  {}  {}\n\n", dim("Company:"), escapeControls(reg->CompanyID),
                        dim("API:"), reg->APIURL));
  printInfo("Run 'mirelock cve update' to fetch the latest CVE signatures.");
  printText("\n");
  // With --no-start the command ends after listing useful commands. Otherwise runStart runs with
  // default options, and its status becomes init's.
  if (opts.NoStart) {
    printUsefulCommands();
    return {};
  }
  printText("\n");
  printInfo("Starting Mirelock agent...");
  printText("\n");
  return runStart(StartOptions{});
}

core::Status runInit(const InitOptions& opts) {
  // An empty code fails here, before the banner or any network use.
  if (opts.Code.empty()) return core::Fail("registration code is required (use --code or --token)");
  return runSelfRegistration(opts, normaliseCode(opts.Code));
}

}  // namespace

void registerInitCommands(Command& root) {
  // Both the code and token flags write the same Code field, and the lambda keeps the options
  // alive.
  auto opts = std::make_shared<InitOptions>();
  Command& init = root.AddCommand({
      .Use = "init",
      .short_ = "Initialize Mirelock with a registration code",
      .long_ = "Initialize Mirelock by providing your registration code.\n\n"
               "Registration code format: XXXX-XXXX-XXXX (from your Mirelock dashboard)\n\n"
               "Example:\n"
               "  mirelock init --code ABCD-1234-EFGH\n\n"
               "The agent will automatically detect your server's IP and register\n"
               "itself with the platform.",
      .Run = [opts](Command&, const Args&) { return runInit(*opts); },
  });
  init.StringFlag(&opts->Code, "code", 'c',
                  "Registration code from your Mirelock dashboard (XXXX-XXXX-XXXX)");
  init.StringFlag(&opts->Code, "token", 't', "Registration code (alias for --code)");
  init.BoolFlag(&opts->NoStart, "no-start", '\0',
                "Don't start the agent automatically after initialization");
}

}  // namespace mirelock::cli
