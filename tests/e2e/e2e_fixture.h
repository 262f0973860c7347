// Shared pieces of the end-to-end suites: the real executable enrolled with the platform
// simulator and running as the agent in a network namespace of its own, attacked from a second
// namespace over a veth pair. Root only (skipped elsewhere).
#pragma once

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

using namespace std::chrono_literals;
using nlohmann::json;
using platformsim::Arrival;

inline constexpr auto kAgentUp = 60s;  // enrolment of the stream, first fetches, listeners

// Connects from `source` (an address of the peer namespace), sends `payload` and reads until
// the service closes or the limit passes. Returns whether a connection was made.
inline bool attackFrom(const std::string& source, const std::string& addr, int port,
                       const std::string& payload, std::chrono::milliseconds limit = 10s) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;  // a source of a range routed to the peer, without an address of its own
  setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &dst.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return false;
  }
  (void)!write(fd, payload.data(), payload.size());
  shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    if (read(fd, buf, sizeof buf) <= 0) break;
  }
  close(fd);
  return true;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Connects, reads what the service says first, sends `payload`, half-closes and reads until
// the peer closes or `limit` passes. Returns what was received, or nullopt when no connection
// was made. Runs on the calling thread's namespace.
inline std::optional<std::string> exchange(const std::string& addr, int port,
                                           const std::string& payload,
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

// The agent under test: the real executable in the host namespace of the pair, the simulator
// on that namespace's loopback, a configuration directory of its own.
class AgentE2EFixture : public NetNsPairTest {
 protected:
  static constexpr const char* kAgentID = "e2e-agent-7";

  void SetUp() override {
    NetNsPairTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    platformsim::Options o;
    o.AgentID = kAgentID;
    sim_ = std::make_unique<platformsim::Simulator>(o);
    // Started inside the agent's namespace: its listener lives on that loopback.
    auto started = host().Run([&] { return sim_->Start(); });
    ASSERT_TRUE(started) << started.error().text();
    std::filesystem::create_directories(dir_.path() / "empty-path");
  }

  BinaryOptions options() {
    return {.Env = {{"XDG_CONFIG_HOME", dir_.path().string()},
                    {"HOME", dir_.path().string()},
                    {"NO_COLOR", "1"},
                    {"MIRELOCK_PLATFORM_URL", sim_->BaseURL()},
                    // No pgrep: an agent of another test on this machine is never found.
                    {"PATH", (dir_.path() / "empty-path").string()}},
            .Wrapper = {"ip", "netns", "exec", host().name()}};
  }
  BinaryResult run(const std::vector<std::string>& args) { return RunBinary(args, options()); }
  std::unique_ptr<BinaryProcess> launch(const std::vector<std::string>& args) {
    return std::make_unique<BinaryProcess>(args, options());
  }

  // A new simulator on `port` of the agent's namespace: the platform coming back at the same
  // address after an outage.
  void restartSimulator(std::uint16_t port) {
    platformsim::Options o;
    o.AgentID = kAgentID;
    o.Port = port;
    sim_ = std::make_unique<platformsim::Simulator>(o);
    auto started = host().Run([&] { return sim_->Start(); });
    ASSERT_TRUE(started) << started.error().text();
  }

  std::filesystem::path configDir() const { return dir_.path() / "mirelock"; }
  std::filesystem::path pidFile() const { return configDir() / "mirelock.pid"; }

  // Enrols with the simulator, then sets the honeypot up for the test: four ports, no
  // tarpit wait, bans of an hour in nftables.
  void enrol() {
    const auto r = run({"init", "--code", "e2e0-code-0001", "--no-start"});
    ASSERT_EQ(r.ExitStatus, 0) << r.Out << r.Err;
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
  std::unique_ptr<BinaryProcess> startAgent(const std::string& flag = "--foreground") {
    auto agent = launch({"start", flag});
    EXPECT_TRUE(agent->started());
    EXPECT_TRUE(agent->WaitForOutput(
        "✓ Starting Mirelock\n  Monitoring: 4 ports\n  Tarpit:  disabled\n  Mode:  foreground\n\n",
        kAgentUp))
        << agent->out();
    EXPECT_TRUE(sim_->WaitForMessage("version_report", kAgentUp)) << agent->out();
    EXPECT_TRUE(sim_->WaitForOpenStreams(1, kAgentUp));
    // The listeners are up once the agent answers on its loopback.
    EXPECT_TRUE(WaitFor([&] { return listening(6379); }, kAgentUp));
    return agent;
  }
  // A listener on the agent's side, asked from its own loopback (never banned).
  bool listening(int port) {
    return host().Run([&] { return TcpConnects("127.0.0.1", port, 2s); });
  }

  std::string nftTable() {
    auto r = host().Exec("nft", {"list", "table", "inet", "mirelock"});
    return r ? r->Output : std::string();
  }
  bool banned(const std::string& ip) { return nftTable().find(ip) != std::string::npos; }

  // Pushes a command and returns its answer. The push is repeated when no answer comes: a
  // stream that the agent replaces just then (failover back to the primary right after the
  // start) loses what was in flight.
  std::optional<Arrival> pushForAnswer(const std::string& type, const json& data) {
    const std::string id = data.value("request_id", "");
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto after = sim_->LastSeq();
      if (!sim_->WaitForOpenStreams(1, kAgentUp) || sim_->Push(type, data) == 0) continue;
      if (auto a = answer(id, after)) return a;
    }
    return std::nullopt;
  }

  // The command_response with this request identifier.
  std::optional<Arrival> answer(const std::string& requestID, std::uint64_t after) {
    return sim_->WaitFor(
        [&](const Arrival& a) {
          return a.Channel == "stream" && a.JSON.is_object() &&
                 a.JSON.value("data", json::object()).value("request_id", "") == requestID;
        },
        kEventTimeout, after);
  }

  // What arrived after `after`, one line each, for failure messages.
  std::string arrivalsText(std::uint64_t after) const {
    std::string out;
    for (const auto& a : sim_->Arrivals()) {
      if (a.Seq > after) out += a.Channel + " " + a.Type + " " + a.Path + " " + a.Body + "\n";
    }
    return out;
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

}  // namespace mirelock::testing
