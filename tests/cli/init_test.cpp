// `init` with the real executable against the platform simulator on loopback: what it sends,
// prints and keeps, and how each kind of refused or broken reply ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hostaddr/hostaddr.h"
#include "mirelock/build_settings.h"
#include "platform_sim.h"
#include "run_binary.h"
#include "support/temp_dir.h"

namespace mirelock::testing {
namespace {

using namespace std::chrono_literals;
using platformsim::Override;
using platformsim::Simulator;

// Binary mode keeps bytes exact for comparison; a file that cannot be opened yields an empty
// string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class InitCommandTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp ends the test when the simulator cannot start.
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }

  // HOME and XDG_CONFIG_HOME both point into the temp dir, so the binary's files land under
  // dir_/mirelock and no user file is read or written; NO_COLOR keeps colour escapes out of the
  // output, and MIRELOCK_PLATFORM_URL aims it at the simulator.
  BinaryResult run(const std::vector<std::string>& args) {
    return RunBinary(args, {.Env = {{"XDG_CONFIG_HOME", dir_.path().string()},
                                    {"HOME", dir_.path().string()},
                                    {"NO_COLOR", "1"},
                                    {"MIRELOCK_PLATFORM_URL", sim_.BaseURL()}}});
  }
  std::filesystem::path configDir() const { return dir_.path() / "mirelock"; }
  // The registration codes that reached the simulator, in order.
  std::vector<std::string> sentCodes() const {
    std::vector<std::string> codes;
    for (const auto& a : sim_.Arrivals()) {
      if (a.Channel == "register" && a.Type == "register") {
        codes.push_back(a.JSON["data"].value("registration_code", "<none>"));
      }
    }
    return codes;
  }
  std::string registrationURL(const std::string& id) const {
    return "ws" + sim_.ReceiverURL(id).substr(4);
  }

  Simulator sim_;
  TempDir dir_;
};

TEST_F(InitCommandTest, WithoutCodeNothingIsWritten) {
  // Without --code or --token, init fails before contacting the platform or touching the disk.
  const auto r = run({"init", "--no-start"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Error: registration code is required (use --code or --token)\n");
  EXPECT_FALSE(std::filesystem::exists(configDir()));
  EXPECT_TRUE(sentCodes().empty());
}

TEST_F(InitCommandTest, EnrolsPrintsTheSummaryAndKeepsSecretAndAddresses) {
  const auto r = run({"init", "--code", "abcd-1234-efgh", "--no-start"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Out << r.Err;

  // The address lines depend on the host: public IP is loopback because the simulator runs there,
  // and the internal and IPv6 lines appear only when detection succeeds on this machine.
  std::string addresses = "  Public IP:   127.0.0.1\n";
  if (auto ip = hostaddr::DetectInternalIP()) addresses += "  Internal IP: " + *ip + "\n";
  if (auto ip = hostaddr::DetectIPv6()) addresses += "  IPv6:       " + *ip + "\n";
  const std::string expected = "• Detecting server IP addresses...\n" + addresses +
                               "\n"
                               "• Registering server with Mirelock...\n"
                               "  Server ID: sim-server-0001\n"
                               "\n"
                               "✓ Mirelock initialized successfully!\n"
                               "\n"
                               "  Company:  sim-company\n"
                               "  API:  " +
                               sim_.BaseURL() +
                               "\n"
                               "\n"
                               "→ Run 'mirelock cve update' to fetch the latest CVE signatures.\n"
                               "\n"
                               "Useful commands:\n";
  // Matching starts at "• Detecting" and compares only expected.size() bytes, so text before it
  // and the command list after "Useful commands:" are spot-checked separately.
  const auto at = r.Out.find("• Detecting");
  ASSERT_NE(at, std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.substr(at, expected.size()), expected);
  EXPECT_NE(r.Out.find("mirelock ports list"), std::string::npos);

  // One registration message with every member as text.
  std::optional<platformsim::Arrival> msg;
  // The last register message on the register channel is kept.
  for (const auto& a : sim_.Arrivals()) {
    if (a.Channel == "register" && a.Type == "register") msg = a;
  }
  ASSERT_TRUE(msg);
  const auto& data = msg->JSON["data"];
  EXPECT_EQ(data["os"], "linux");
  // The code is sent upper-cased with its dashes removed.
  EXPECT_EQ(data["registration_code"], "ABCD1234EFGH");
  EXPECT_EQ(data["version"], "1.87");
  EXPECT_EQ(data["public_ip"], "127.0.0.1");
  // Host-dependent members are checked only for presence and string type.
  for (const char* key : {"arch", "hostname", "os_version", "internal_ip", "ipv6"}) {
    EXPECT_TRUE(data.contains(key) && data[key].is_string()) << key;
  }
  EXPECT_FALSE(data["os_version"].get<std::string>().empty());

  EXPECT_EQ(readFile(configDir() / "secret"), "sim-secret");
  struct stat st {};
  ASSERT_EQ(stat((configDir() / "secret").c_str(), &st), 0);
  // Only the permission bits are compared: 0600 gives the owner read and write and nobody else any
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string cfg = readFile(configDir() / "config.yaml");
  EXPECT_NE(cfg.find("api_url: " + sim_.BaseURL()), std::string::npos) << cfg;
  // The stored receiver is eu02, the endpoint that registered the server.
  EXPECT_NE(cfg.find("receiver_url: " + sim_.ReceiverURL("eu02")), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("profile: standard"), std::string::npos) << cfg;
}

TEST_F(InitCommandTest, CodeNormalisation) {
  const std::string prefix = build::kRegistrationTokenPrefix;
  struct Case {
    std::vector<std::string> Flags;
    std::string Sent;
  };
  const Case cases[] = {
      {{"--code", "abcd-1234-efgh"}, "ABCD1234EFGH"},
      {{"-c", "ABCD1234EFGH"}, "ABCD1234EFGH"},
      {{"--token", "aBcD-12-34eFgH"}, "ABCD1234EFGH"},
      // A platform token goes out exactly as typed.
      {{"-t", prefix + "Mixed-Case-x"}, prefix + "Mixed-Case-x"},
      // The later of the two aliases wins, whichever it is.
      {{"--code", "aaaa-aaaa-aaaa", "--token", "bbbb-bbbb-bbbb"}, "BBBBBBBBBBBB"},
      {{"--token", "bbbb-bbbb-bbbb", "--code", "aaaa-aaaa-aaaa"}, "AAAAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sent);
    // Arrivals are cleared per case, and comparing against a one-element vector also checks that
    // each run sent exactly one registration.
    sim_.ClearArrivals();
    std::vector<std::string> args = {"init", "--no-start"};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    const auto r = run(args);
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_EQ(sentCodes(), std::vector<std::string>{c.Sent});
  }
}

TEST_F(InitCommandTest, FirstEndpointRefusedSecondEnrols) {
  // Times = 1 makes only the first registration request get a 503, so the client moves on to the
  // next receiver.
  sim_.SetResponse("GET", "/v1/register", Override{.Status = 503, .Times = 1});
  const auto r = run({"init", "--code", "ABCD-1234-EFGH", "--no-start"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  const std::string warning =
      "  ⚠ Registration via " + registrationURL("eu02") + " failed: WebSocket connect failed: ";
  EXPECT_NE(r.Out.find(warning), std::string::npos) << r.Out;
  // Only eu02 gets a warning: no line mentions us-east, and the later success prints none.
  EXPECT_EQ(r.Out.find("Registration via " + registrationURL("us-east")), std::string::npos);
  EXPECT_NE(r.Out.find("Mirelock initialized successfully!"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(configDir() / "secret"));
}

// Every endpoint gets the same reply; the last one's error is the command's.
TEST_F(InitCommandTest, RefusedAndBrokenReplies) {
  struct Case {
    std::string Name;
    std::string Reply;
    std::string Error;
  };
  const Case cases[] = {
      {"refused code", R"({"type":"register_response","data":{"success":false,
        "error":"invalid_code","message":"Invalid or expired registration code"}})",
       "Invalid or expired registration code"},
      {"empty message", R"({"type":"register_response","data":{"success":false,
        "error":"invalid_code","message":""}})",
       "invalid_code"},
      {"other type", R"({"type":"error","data":{"message":"expected a register message"}})",
       "unexpected response type: error"},
      {"not JSON", "<html>", "failed to read response: the reply is not a JSON object"},
      {"wrong member type", R"({"type":"register_response","data":{"success":"yes"}})",
       "failed to read response: member \"success\" is not a boolean"},
      {"success without a secret",
       R"({"type":"register_response","data":{"success":true,"server_id":"s1"}})",
       "registration reply carries no agent token"},
      // Every later call would carry it in a header and fail.
      {"secret with a line break",
       R"({"type":"register_response","data":{"success":true,"server_id":"s1",
        "agent_token":"sim-secret\r\nX-Injected: 1"}})",
       "registration reply carries an unusable agent token: control characters"},
      {"secret with a tab", R"({"type":"register_response","data":{"success":true,
        "agent_token":"sim\tsecret"}})",
       "registration reply carries an unusable agent token: control characters"},
      // The platform's words reach the terminal with their controls escaped.
      {"message with escape sequences", R"({"type":"register_response","data":{"success":false,
        "message":"\u001b]0;owned\u0007\u001b[2Jcode\nrefused\u009b1m"}})",
       "\\x1b]0;owned\\x07\\x1b[2Jcode\\nrefused\\u009b1m"},
      {"type with escape sequences", R"({"type":"\u001b[31merror"})",
       "unexpected response type: \\x1b[31merror"},
      // A reply is a few short texts: a longer one is not read whole.
      {"reply above 8 KiB",
       R"({"type":"register_response","data":{"success":true,"agent_token":"sim-secret",
        "message":")" +
           std::string(8 << 10, 'm') + R"("}})",
       "failed to read response: websocket read: message too large: over 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Responses are cleared so the previous case's override cannot linger; this override has no
    // Times, so every endpoint gets the same reply.
    sim_.ClearResponses();
    sim_.SetResponse("GET", "/v1/register", Override{.Body = c.Reply});
    const auto r = run({"init", "--code", "ABCD-1234-EFGH", "--no-start"});
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Err, "Error: failed to register server: all receivers failed: " + c.Error + "\n");
    // Each of the three receivers is tried and warned about with the same error before the command
    // gives up.
    for (const char* id : {"eu02", "us-east", "asia"}) {
      EXPECT_NE(
          r.Out.find("  ⚠ Registration via " + registrationURL(id) + " failed: " + c.Error + "\n"),
          std::string::npos)
          << r.Out;
    }
    EXPECT_EQ(r.Out.find("initialized successfully"), std::string::npos);
    // A failed registration leaves no partial state: neither the secret nor the config file is
    // written.
    EXPECT_FALSE(std::filesystem::exists(configDir() / "secret"));
    EXPECT_FALSE(std::filesystem::exists(configDir() / "config.yaml"));
  }
}

TEST_F(InitCommandTest, PlatformIdentifiersArePrintedWithTheirControlsEscaped) {
  sim_.SetResponse("GET", "/v1/register",
                   Override{.Body = R"({"type":"register_response","data":{"success":true,
                     "server_id":"srv\u001b[2J\u001b[31m","agent_token":"sim-secret",
                     "company_id":"co\u001b]0;title\u0007\r"}})"});
  const auto r = run({"init", "--code", "ABCD-1234-EFGH", "--no-start"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Out << r.Err;
  // Identifiers are escaped on the success path too, with a carriage return shown as \r.
  EXPECT_NE(r.Out.find("  Server ID: srv\\x1b[2J\\x1b[31m\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("  Company:  co\\x1b]0;title\\x07\\r\n"), std::string::npos) << r.Out;
  // Colours are off: nothing in the output may be a control character but line ends.
  for (char c : r.Out) {
    // The cast matters because char may be signed: the UTF-8 bytes of "•", "✓" and "→" are 0x80 or
    // above and would otherwise compare as negative and fail.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || c == '\n') << "control character " << int(u) << " in\n" << r.Out;
  }
}

TEST_F(InitCommandTest, SilentEndpointTimesOutAndTheNextEnrols) {
  // Silent for one request: the first endpoint never replies, its read times out with a "failed to
  // read response:" error, and the next endpoint registers.
  sim_.SetResponse("GET", "/v1/register", Override{.Silent = true, .Times = 1});
  const auto r = run({"init", "--code", "ABCD-1234-EFGH", "--no-start"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_NE(r.Out.find("  ⚠ Registration via " + registrationURL("eu02") +
                       " failed: failed to read response: "),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("Mirelock initialized successfully!"), std::string::npos);
}

TEST_F(InitCommandTest, DamagedConfigurationIsReplacedByDefaultsAndAddresses) {
  std::filesystem::create_directories(configDir());
  // The temporary ofstream flushes and closes at the end of this statement, so the unreadable YAML
  // is on disk before init runs.
  std::ofstream(configDir() / "config.yaml") << "ports: [unclosed\n";
  const auto r = run({"init", "--code", "ABCD-1234-EFGH", "--no-start"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  const std::string cfg = readFile(configDir() / "config.yaml");
  EXPECT_NE(cfg.find("profile: standard"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("api_url: " + sim_.BaseURL()), std::string::npos) << cfg;

  // Settings of a readable file stay.
  std::ofstream(configDir() / "config.yaml", std::ios::trunc)
      << "ports:\n    profile: full\ncloud:\n    api_url: https://old.example\n";
  // A second init over a readable file keeps its profile: full but replaces the old api_url with
  // the simulator's.
  ASSERT_EQ(run({"init", "--code", "ABCD-1234-EFGH", "--no-start"}).ExitStatus, 0);
  const std::string kept = readFile(configDir() / "config.yaml");
  EXPECT_NE(kept.find("profile: full"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("old.example"), std::string::npos) << kept;
}

}  // namespace
}  // namespace mirelock::testing
