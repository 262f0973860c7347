// The whole product: the real executable enrolled with the platform simulator and running as
// the agent in a network namespace of its own, attacked from a second namespace over a veth
// pair, so that its nftables bans are real and the machine's own firewall is never touched.
// Root only (skipped elsewhere); the simulator listens on the agent namespace's loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform_sim.h"
#include "run_binary.h"
#include "storage/sqlite.h"
#include "support/netns.h"
#include "support/tcp_probe.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mirelock::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platformsim::Arrival;

constexpr auto kAgentUp = 60s;  // enrolment of the stream, first fetches, listeners

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Connects, reads what the service says first, sends `payload`, half-closes and reads until
// the peer closes or `limit` passes. Returns what was received, or nullopt when no connection
// was made. Runs on the calling thread's namespace.
std::optional<std::string> exchange(const std::string& addr, int port, const std::string& payload,
                                    std::chrono::milliseconds limit = 10s) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string got;
  const auto readSome = [&](int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    return true;
  };
  // A banner, when the service sends one, comes at once; HTTP and Redis wait for the client.
  readSome(1000);
  (void)!write(fd, payload.data(), payload.size());
  shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && readSome(200)) {
  }
  close(fd);
  return got;
}

class AgentE2ETest : public NetNsPairTest {
 protected:
  static constexpr const char* kAgentID = "e2e-agent-7";

  void SetUp() override {
    NetNsPairTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    platformsim::Options o;
    o.agent_id = kAgentID;
    sim_ = std::make_unique<platformsim::Simulator>(o);
    // Started inside the agent's namespace: its listener lives on that loopback.
    auto started = host().Run([&] { return sim_->Start(); });
    ASSERT_TRUE(started) << started.error().text();
    std::filesystem::create_directories(dir_.path() / "empty-path");
  }

  BinaryOptions options() {
    return {.env = {{"XDG_CONFIG_HOME", dir_.path().string()},
                    {"HOME", dir_.path().string()},
                    {"NO_COLOR", "1"},
                    {"MIRELOCK_PLATFORM_URL", sim_->BaseURL()},
                    // No pgrep: an agent of another test on this machine is never found.
                    {"PATH", (dir_.path() / "empty-path").string()}},
            .wrapper = {"ip", "netns", "exec", host().name()}};
  }
  BinaryResult run(const std::vector<std::string>& args) { return RunBinary(args, options()); }
  std::unique_ptr<BinaryProcess> launch(const std::vector<std::string>& args) {
    return std::make_unique<BinaryProcess>(args, options());
  }

  std::filesystem::path configDir() const { return dir_.path() / "mirelock"; }
  std::filesystem::path pidFile() const { return configDir() / "mirelock.pid"; }

  // Enrols with the simulator, then sets the honeypot up for the test: four ports, no
  // tarpit wait, bans of an hour in nftables.
  void enrol() {
    const auto r = run({"init", "--code", "e2e0-code-0001", "--no-start"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    std::ofstream(configDir() / "config.yaml", std::ios::trunc)
        << "ports:\n    profile: custom\n    custom:\n        - 22\n        - 23\n"
           "        - 80\n        - 6379\n    exclude: []\n"
           "tarpit:\n    enabled: false\n    delay: 0s\n    max_response_bytes: 1024\n"
           "ban:\n    duration: 1h0m0s\n    backend: nftables\n"
           "logging:\n    level: info\n    file: \"\"\n"
           "cloud:\n    api_url: "
        << sim_->BaseURL() << "\n    receiver_url: " << sim_->ReceiverURL("eu02") << "\n";
  }

  // Starts the agent and waits until its stream is open and it has reported its version.
  std::unique_ptr<BinaryProcess> startAgent() {
    auto agent = launch({"start", "--foreground"});
    EXPECT_TRUE(agent->started());
    EXPECT_TRUE(agent->WaitForOutput("Starting Mirelock", kAgentUp)) << agent->out();
    EXPECT_TRUE(sim_->WaitForMessage("version_report", kAgentUp)) << agent->out();
    EXPECT_TRUE(sim_->WaitForOpenStreams(1, kAgentUp));
    // The listeners are up once the agent answers on the attacker's side of the link.
    EXPECT_TRUE(WaitFor([&] { return listening(6379); }, kAgentUp));
    return agent;
  }
  // A listener on the agent's side, asked from its own loopback (never banned).
  bool listening(int port) {
    return host().Run([&] { return TcpConnects("127.0.0.1", port, 2s); });
  }

  std::string nftTable() {
    auto r = host().Exec("nft", {"list", "table", "inet", "mirelock"});
    return r ? r->output : std::string();
  }
  bool banned(const std::string& ip) { return nftTable().find(ip) != std::string::npos; }

  // The command_response with this request identifier.
  std::optional<Arrival> answer(const std::string& requestID, std::uint64_t after) {
    return sim_->WaitFor(
        [&](const Arrival& a) {
          return a.channel == "stream" && a.json.is_object() &&
                 a.json.value("data", json::object()).value("request_id", "") == requestID;
        },
        kEventTimeout, after);
  }

  // The agent's store: (synced, service) of the newest row from this source.
  std::optional<std::pair<int, std::string>> storedAttack(const std::string& source) {
    auto db = storage::sqlite::Database::Open((configDir() / "data" / "attacks.db").string());
    if (!db) return std::nullopt;
    (void)db->SetBusyTimeout(5000);
    auto st = db->Prepare(
        "SELECT synced, service FROM attacks WHERE source_ip = ? ORDER BY timestamp DESC");
    if (!st || !st->BindText(1, source)) return std::nullopt;
    auto row = st->Step();
    if (!row || !*row) return std::nullopt;
    return std::pair{static_cast<int>(st->ColumnInt64(0)), st->ColumnText(1)};
  }

  std::unique_ptr<platformsim::Simulator> sim_;
  TempDir dir_;
};

TEST_F(AgentE2ETest, AttackIsStoredBannedReportedAndAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(enrol());
  auto agent = startAgent();
  ASSERT_FALSE(HasFailure()) << agent->out() << agent->err();

  // Heartbeat (stream or REST) and version report come without any attack.
  EXPECT_TRUE(sim_->WaitFor(
      [](const Arrival& a) {
        return (a.channel == "stream" && a.type == "heartbeat") ||
               (a.channel == "http" && a.endpoint == "/v1/agent/heartbeat");
      },
      kAgentUp));
  auto version = sim_->WaitForMessage("version_report", 1s);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->json["data"], (json{{"agent_id", kAgentID}, {"version", "1.87"}}));

  // An SSH client grabbing the banner.
  auto got = peer().Run([&] { return exchange(kHostV4, 22, "SSH-2.0-OpenSSH_9.2\r\n"); });
  ASSERT_TRUE(got) << "the attacker could not connect";
  EXPECT_TRUE(got->starts_with("SSH-")) << *got;

  auto attack = sim_->WaitFor(
      [](const Arrival& a) {
        return a.channel == "stream" && a.type == "attack" &&
               a.json["data"].value("source_ip", "") == kPeerV4;
      },
      kEventTimeout);
  ASSERT_TRUE(attack) << agent->out();
  EXPECT_EQ(attack->json["data"]["agent_id"], kAgentID);
  EXPECT_EQ(attack->json["data"]["target_port"], 22);
  EXPECT_EQ(attack->json["data"]["service"], "ssh");

  // Stored, then marked synced by the simulator's acknowledgement.
  EXPECT_TRUE(WaitFor([&] {
    auto row = storedAttack(kPeerV4);
    return row && row->first == 1 && row->second == "ssh";
  })) << "no synced row for the attacker in the store";

  // Banned in the kernel: the attacker's next connection never completes.
  EXPECT_TRUE(WaitFor([&] { return banned(kPeerV4); })) << nftTable();
  EXPECT_FALSE(PeerReaches(kHostV4, 80, 2s));
  const auto list = run({"bans", "list"});
  EXPECT_NE(list.out.find(std::string("  ") + kPeerV4 + "\n"), std::string::npos) << list.out;

  // Platform commands, in order: each with its answer and its effect on the host.
  struct Case {
    std::string type;
    json data;
    // Checks the answer (nullopt when none is expected).
    std::function<void(const json& answer)> checkAnswer;
    std::function<bool()> effect;
  };
  const auto ok = [](json expected) {
    return [expected](const json& a) {
      EXPECT_EQ(a["type"], "command_response");
      EXPECT_EQ(a["data"]["success"], true) << a.dump();
      for (const auto& [k, v] : expected.items()) EXPECT_EQ(a["data"]["data"][k], v) << a.dump();
    };
  };
  const std::string fleetIP = "203.0.113.9";
  const Case cases[] = {
      {"fleet_ban",
       {{"request_id", "r-fleet"},
        {"action", "ban"},
        {"ip", fleetIP},
        {"reason", "seen elsewhere"},
        {"duration", "2h0m0s"},
        {"source_agent", "other-agent"}},
       ok({{"status", "applied"}, {"ip", fleetIP}}),
       [&] { return banned(fleetIP); }},
      {"unban",
       {{"request_id", "r-unban"}, {"ip_address", fleetIP}},
       ok({{"status", "unbanned"}, {"ip", fleetIP}}),
       [&] { return !banned(fleetIP) && banned(kPeerV4); }},
      {"ports_update",
       {{"request_id", "r-ports"}, {"ports", {22, 23, 80, 6379, 8081}}},
       ok({{"ports", 5}}),
       [&] {
         const std::string cfg = readFile(configDir() / "config.yaml");
         return listening(8081) && cfg.find("- 8081") != std::string::npos;
       }},
      {"report_ports",
       {{"request_id", "r-report"}},
       [](const json& a) {
         EXPECT_EQ(a["data"]["success"], true) << a.dump();
         auto started = a["data"]["data"]["trap_started"];
         ASSERT_TRUE(started.is_array()) << a.dump();
         EXPECT_NE(std::find(started.begin(), started.end(), 8081), started.end()) << a.dump();
       },
       [] { return true; }},
      {"config_update",
       {{"tarpit_delay_seconds", 2}},
       nullptr,
       [&] {
         const std::string cfg = readFile(configDir() / "config.yaml");
         return cfg.find("delay: 2s") != std::string::npos &&
                cfg.find("enabled: true") != std::string::npos;
       }},
      {"firewall_status_request",
       {{"request_id", "r-status"}},
       [](const json& a) {
         EXPECT_EQ(a["type"], "firewall_status_response");
         EXPECT_TRUE(a["data"]["status"].is_object()) << a.dump();
       },
       [] { return true; }},
      {"clear_all_bans",
       {{"request_id", "r-clear"}},
       [](const json& a) {
         EXPECT_EQ(a["data"]["success"], true) << a.dump();
         EXPECT_GE(a["data"]["data"]["cleared"].get<int>(), 1) << a.dump();
       },
       [&] { return !banned(kPeerV4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto after = sim_->LastSeq();
    ASSERT_EQ(sim_->Push(c.type, c.data), 1u);
    if (c.checkAnswer) {
      auto a = answer(c.data.value("request_id", ""), after);
      ASSERT_TRUE(a) << "no answer";
      c.checkAnswer(a->json);
    }
    EXPECT_TRUE(WaitFor(c.effect)) << nftTable();
  }

  agent->Signal(SIGTERM);
  const auto r = agent->Wait();
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n→ Shutting down gracefully...\n"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

TEST_F(AgentE2ETest, StatusAndStopOfARunningAgent) {
  ASSERT_NO_FATAL_FAILURE(enrol());
  auto agent = startAgent();
  ASSERT_FALSE(HasFailure()) << agent->out() << agent->err();
  const std::string pid = std::to_string(agent->pid());
  EXPECT_EQ(readFile(pidFile()), pid);

  const auto status = run({"status"});
  EXPECT_EQ(status.exitStatus, 0);
  EXPECT_TRUE(status.out.starts_with("Status: ● Running (PID " + pid + ")\n")) << status.out;
  EXPECT_NE(status.out.find("  Ports:    4 monitored\n"), std::string::npos) << status.out;

  const auto stop = run({"stop"});
  EXPECT_EQ(stop.exitStatus, 0) << stop.err;
  EXPECT_EQ(stop.out, "✓ Mirelock stopped (PID " + pid + ")\n");
  const auto r = agent->Wait();
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Shutting down gracefully..."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
  EXPECT_FALSE(listening(22));
}

TEST_F(AgentE2ETest, ExitCommandEndsTheProcessWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(enrol());
  auto agent = startAgent();
  ASSERT_FALSE(HasFailure()) << agent->out() << agent->err();
  const auto after = sim_->LastSeq();
  ASSERT_EQ(sim_->Push("exit", {{"request_id", "r-exit"}, {"reason", "e2e"}}), 1u);
  auto a = answer("r-exit", after);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json["data"]["data"]["status"], "exiting");
  const auto r = agent->Wait();
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
}

TEST_F(AgentE2ETest, AttacksWhileThePlatformIsDownAreKeptAndDeliveredWhenItReturns) {
  ASSERT_NO_FATAL_FAILURE(enrol());
  auto agent = startAgent();
  ASSERT_FALSE(HasFailure()) << agent->out() << agent->err();
  const std::uint16_t port = sim_->port();
  sim_->Stop();

  auto got = peer().Run([&] { return exchange(kHostV4, 6379, "AUTH hunter2\r\n"); });
  ASSERT_TRUE(got) << "the attacker could not connect";
  // The ban does not wait for the platform; the record waits in the store.
  EXPECT_TRUE(WaitFor([&] { return banned(kPeerV4); })) << nftTable();
  EXPECT_TRUE(WaitFor([&] {
    auto row = storedAttack(kPeerV4);
    return row && row->first == 0;
  }));

  // The platform comes back at the same address.
  platformsim::Options o;
  o.agent_id = kAgentID;
  o.port = port;
  sim_ = std::make_unique<platformsim::Simulator>(o);
  auto started = host().Run([&] { return sim_->Start(); });
  ASSERT_TRUE(started) << started.error().text();
  // Delivered by the next sync pass, over the stream or in a batch (periods of the product:
  // reconnect attempts and a 30 s sync interval).
  const auto delivered = sim_->WaitFor(
      [](const Arrival& a) {
        const bool streamed = a.channel == "stream" && a.type == "attack" &&
                              a.json["data"].value("source_ip", "") == kPeerV4;
        const bool batched = a.channel == "http" && a.endpoint == "/v1/agent/attacks" &&
                             a.body.find(kPeerV4) != std::string::npos;
        return streamed || batched;
      },
      180s);
  EXPECT_TRUE(delivered) << agent->err();
  EXPECT_TRUE(WaitFor(
      [&] {
        auto row = storedAttack(kPeerV4);
        return row && row->first == 1;
      },
      60s));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait().exitStatus, 0);
}

TEST_F(AgentE2ETest, DroppedStreamReconnectsAndRefreshesOnce) {
  ASSERT_NO_FATAL_FAILURE(enrol());
  auto agent = startAgent();
  ASSERT_FALSE(HasFailure()) << agent->out() << agent->err();
  // The first fetches of the start-up are over once the listeners are up.
  const auto after = sim_->LastSeq();
  ASSERT_GE(sim_->DropStreams(), 1u);
  EXPECT_TRUE(sim_->WaitFor(
      [](const Arrival& a) {
        return a.channel == "stream" && a.type == "connect" && a.status == 101;
      },
      60s, after));
  const char* refreshed[] = {"/v1/agent/whitelist", "/v1/agent/fleet-bans",
                             "/v1/agent/firewall/rules", "/v1/agent/banners"};
  for (const char* endpoint : refreshed) {
    EXPECT_TRUE(sim_->WaitForRequest("GET", endpoint, 30s, after)) << endpoint;
  }
  // A message round trip later, each was fetched exactly once.
  const auto probe = sim_->LastSeq();
  ASSERT_EQ(sim_->Push("report_ports", {{"request_id", "r-after-drop"}}), 1u);
  EXPECT_TRUE(answer("r-after-drop", probe));
  for (const char* endpoint : refreshed) {
    int n = 0;
    for (const auto& a : sim_->Arrivals()) {
      if (a.seq > after && a.channel == "http" && a.method == "GET" && a.endpoint == endpoint) ++n;
    }
    EXPECT_EQ(n, 1) << endpoint;
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait().exitStatus, 0);
}

TEST_F(AgentE2ETest, RegistrationRefusedAsUnauthorisedOpensNoPort) {
  ASSERT_NO_FATAL_FAILURE(enrol());
  sim_->SetResponse("POST", "/v1/agent/register", {.status = 401, .body = R"({"error":"no"})"});
  const auto r = run({"start"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")),
            "Error: agent error: authentication failed: token is invalid or expired\n")
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
  for (int port : {22, 23, 80, 6379}) EXPECT_FALSE(listening(port)) << port;
}

}  // namespace
}  // namespace mirelock::testing
