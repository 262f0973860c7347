// An agent against the in-process platform simulator: a temporary configuration and data
// directory, the simulator on a loopback port with every platform address pointed at it, and
// helpers to run Start on a thread of its own and stop it again. Bans go to the "none" backend
// or to a fake; managed rules always go to a fake, so no test reaches the host's firewall.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "ban/backend.h"
#include "cloud/cloud_fixture.h"
#include "config/config.h"
#include "config/endpoints.h"
#include "config/shared.h"
#include "core/context.h"
#include "firewall/backend.h"
#include "honeypot/engine.h"
#include "hostaddr/hostaddr.h"
#include "net/http.h"
#include "platform_sim.h"
#include "support/tcp_probe.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mirelock::agent::testing {

using namespace std::chrono_literals;
using mirelock::cloud::testsupport::LogCapture;
using mirelock::testing::kEventTimeout;

// Managed rules kept in memory.
class FakeRulesBackend final : public firewall::Backend {
 public:
  core::Status AddRule(const firewall::Rule& r) override {
    if (auto st = firewall::ValidateRule(r); !st) return st;
    std::lock_guard lock(mu_);
    rules_.push_back(r);
    return {};
  }
  core::Status Cleanup() override {
    std::lock_guard lock(mu_);
    rules_.clear();
    return {};
  }
  core::Result<int> DeduplicateRules() override { return 0; }
  core::Status Init() override { return {}; }
  core::Result<std::vector<firewall::Rule>> ListRules() override {
    std::lock_guard lock(mu_);
    return rules_;
  }
  core::Status RemoveRule(const std::string& id) override {
    std::lock_guard lock(mu_);
    std::erase_if(rules_, [&](const firewall::Rule& r) { return r.ID == id; });
    return {};
  }
  core::Status UpdateRule(const firewall::Rule& r) override {
    if (auto st = firewall::ValidateRule(r); !st) return st;
    (void)RemoveRule(r.ID);
    return AddRule(r);
  }

 private:
  std::mutex mu_;
  std::vector<firewall::Rule> rules_;
};

// What a test may change before the agent is built.
struct AgentSetup {
  platformsim::Options Sim;
  // The secret the agent presents; the simulator accepts "sim-secret".
  std::string Secret = "sim-secret";
  // Honeypot Ports; empty: one free port.
  std::vector<int> Ports;
  core::Duration BanDuration = 24h;
  std::string BanBackend = "none";
  // Point the agent at a port where nothing listens instead of the simulator.
  bool Unreachable = false;
  // Configuration changes go to the configuration file (config::SaveChange) rather than
  // staying in memory.
  bool SaveToFile = false;
  // Runs just before Agent::New, with the simulator running (base_ and sim_ set).
  std::function<void(Options&)> adjust;
};

class AgentTest : public ::testing::Test {
 protected:
  void TearDown() override { StopAgent(); }

  // Starts the simulator (unless the platform is to be unreachable) and builds the agent.
  void Build(AgentSetup setup = {}, Options options = {}) {
    setup_ = setup;
    sim_ = std::make_unique<platformsim::Simulator>(setup.Sim);
    ASSERT_TRUE(sim_->Start());
    base_ = setup.Unreachable ? cloud::testsupport::RefusedURL() : sim_->BaseURL();
    platformEnv_.emplace("MIRELOCK_PLATFORM_URL", base_);

    config::Config c = config::Default();
    c.Ports.Profile = "custom";
    c.Ports.Custom = setup.Ports;
    if (c.Ports.Custom.empty()) c.Ports.Custom.push_back(mirelock::testing::FreePort());
    c.Tarpit.Enabled = false;
    c.Ban.Duration = setup.BanDuration;
    c.Ban.Backend = setup.BanBackend;
    c.Cloud.APIURL = base_;
    // Changes stay in memory: nothing writes to a configuration file.
    shared_ = setup.SaveToFile
                  ? std::make_shared<config::Shared>(c)
                  : std::make_shared<config::Shared>(
                        c, [](const core::Context&, const std::function<void(config::Config&)>&) {
                          return core::Status{};
                        });

    Config cfg;
    cfg.Version = "1.87";
    cfg.Token = token::NewFromSecret(setup.Secret, base_, base_ + "/receivers/eu02");
    cfg.AppConfig = shared_;
    cfg.DataDir = (dir_.path() / "data").string();

    if (!options.Transport) options.Transport = net::NewCurlTransport();
    if (!options.EchoServices) {
      options.EchoServices = hostaddr::EchoServices(config::EndpointsForBase(base_));
    }
    if (!options.Stream.CAPublicKey) options.Stream.CAPublicKey = sim_->CAPublicKeyHex();
    options.Stream.ReconnectStep = 20ms;
    options.Stream.BackoffInitial = 20ms;
    options.Stream.BackoffMax = 500ms;
    options.Client.Failover.RecoveryMinGap = 0s;
    if (!options.FirewallBackend) {
      options.FirewallBackend = [] { return std::make_unique<FakeRulesBackend>(); };
    }
    if (!options.Exit) {
      options.Exit = [this](int status) {
        std::lock_guard lock(exitMu_);
        exitStatus_ = status;
      };
    }
    if (setup.adjust) setup.adjust(options);
    auto made = Agent::New(std::move(cfg), std::move(options));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    agent_ = std::move(*made);
  }

  // Runs Start on a thread of its own.
  void StartAgent() {
    runner_ = std::thread([this] {
      auto st = agent_->Start(cancel_.context());
      std::lock_guard lock(resultMu_);
      result_ = st;
    });
  }

  // Start has built the engine and its listeners are open.
  bool WaitListening() {
    return mirelock::testing::WaitFor([&] {
      auto e = agent_->Engine();
      return e && !e->ActivePortList().empty();
    });
  }

  // Start has returned: its result.
  std::optional<core::Status> WaitStartReturned(std::chrono::milliseconds limit = kEventTimeout) {
    std::optional<core::Status> out;
    mirelock::testing::WaitFor(
        [&] {
          std::lock_guard lock(resultMu_);
          out = result_;
          return out.has_value();
        },
        limit);
    return out;
  }

  void StopAgent() {
    cancel_.Cancel();
    if (runner_.joinable()) runner_.join();
    if (agent_) {
      (void)agent_->Stop();
      agent_.reset();
    }
    if (sim_) sim_->Stop();
  }

  // An attack record as the engine builds it.
  static std::unique_ptr<attack::Attack> MakeAttack(std::string ip, int port = 22,
                                                    std::string service = "ssh") {
    static std::atomic<int> n{0};
    auto a = std::make_unique<attack::Attack>();
    a->ID = "00000000-0000-4000-8000-" + std::to_string(200000000000 + n++);
    a->Timestamp = core::Now();
    a->SourceIP = std::move(ip);
    a->SourcePort = 50000;
    a->TargetPort = port;
    a->Service = std::move(service);
    a->AttackType = "brute_force";
    a->PayloadASCII = "root";
    a->PayloadHex = "726f6f74";
    a->PayloadSize = 4;
    a->Duration = 0.25;
    return a;
  }

  // Stream messages of `type` that arrived after seq.
  std::vector<platformsim::Arrival> Messages(std::string_view type, std::uint64_t after = 0) const {
    std::vector<platformsim::Arrival> out;
    for (auto& a : sim_->Arrivals()) {
      if (a.Seq > after && a.Channel == "stream" && a.Type == type) out.push_back(a);
    }
    return out;
  }
  // HTTP requests to `endpoint` (receiver prefix removed) after seq.
  std::vector<platformsim::Arrival> Requests(std::string_view endpoint,
                                             std::uint64_t after = 0) const {
    std::vector<platformsim::Arrival> out;
    for (auto& a : sim_->Arrivals()) {
      if (a.Seq > after && a.Channel == "http" && a.Endpoint == endpoint) out.push_back(a);
    }
    return out;
  }

  std::optional<int> ExitStatus() {
    std::lock_guard lock(exitMu_);
    return exitStatus_;
  }

  AgentSetup setup_;
  mirelock::testing::TempConfigDir configDir_;
  mirelock::testing::TempDir dir_;
  std::optional<mirelock::testing::ScopedEnv> platformEnv_;
  std::unique_ptr<platformsim::Simulator> sim_;
  std::string base_;
  std::shared_ptr<config::Shared> shared_;
  std::unique_ptr<Agent> agent_;
  core::CancelSource cancel_;
  std::thread runner_;
  std::mutex resultMu_;
  std::optional<core::Status> result_;  // guarded by resultMu_
  std::mutex exitMu_;
  std::optional<int> exitStatus_;  // guarded by exitMu_
};

}  // namespace mirelock::agent::testing
