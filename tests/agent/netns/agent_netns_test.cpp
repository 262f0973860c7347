// The whole road of one attack with the real firewall: the agent and the simulator in a "host"
// namespace with the nftables backend, an attacker in a "peer" namespace joined by a veth pair.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "agent/agent.h"
#include "ban/backend.h"
#include "ban/manager.h"
#include "config/config.h"
#include "config/endpoints.h"
#include "config/shared.h"
#include "firewall/manager.h"
#include "honeypot/engine.h"
#include "hostaddr/hostaddr.h"
#include "net/http.h"
#include "platform_sim.h"
#include "storage/sync.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mirelock::agent {
namespace {

using namespace std::chrono_literals;
using mirelock::testing::kEventTimeout;

// The only honeypot port the agent is configured to open; the peer connects here, and the reported
// ban reason names it.
constexpr int kPort = 2222;

// The agent lives entirely on host_thread_. StartOnHost returns once the agent is built or has
// failed, the thread then runs Start until TearDown cancels cancel_, and it stops and destroys the
// agent and simulator on that same thread.
class AgentNetnsTest : public mirelock::testing::NetNsPairTest {
 protected:
  // Builds and starts the agent on a thread inside the host namespace; its sockets, its
  // nftables session and every thread it starts belong there.
  void StartOnHost() {
    // Every exit path of the thread calls set_value, so built.wait() cannot hang; error_ and
    // agent_ are written before it, so the test thread reads them safely after the wait.
    std::promise<void> ready;
    auto built = ready.get_future();
    host_thread_ = std::thread([this, ready = std::move(ready)]() mutable {
      // Entering the namespace must come first: the simulator and agent created below open their
      // sockets in whichever namespace the thread is in.
      if (auto st = host().EnterThisThread(); !st) {
        error_ = st.error().text();
        ready.set_value();
        return;
      }
      sim_ = std::make_unique<platformsim::Simulator>();
      if (auto st = sim_->Start(); !st) {
        error_ = st.error().text();
        ready.set_value();
        return;
      }
      // Kept in the fixture rather than as a local, so the variable stays set for the agent's
      // whole run.
      env_.emplace("MIRELOCK_PLATFORM_URL", sim_->BaseURL());
      config::Config c = config::Default();
      c.Ports.Profile = "custom";
      c.Ports.Custom = {kPort};
      c.Tarpit.Enabled = false;
      // One hour is reported to the platform as "1h0m0s", which the ban message check expects.
      c.Ban.Duration = 1h;
      c.Ban.Backend = "nftables";
      c.Cloud.APIURL = sim_->BaseURL();
      Config cfg;
      cfg.Version = "1.87";
      cfg.Token = token::NewFromSecret("sim-secret", sim_->BaseURL(), sim_->ReceiverURL("eu02"));
      // The update callback ignores the change and returns a default Status.
      cfg.AppConfig = std::make_shared<config::Shared>(
          c, [](const core::Context&, const std::function<void(config::Config&)>&) {
            return core::Status{};
          });
      cfg.DataDir = (dir_.path() / "data").string();
      Options o;
      o.Transport = net::NewCurlTransport();
      o.EchoServices = hostaddr::EchoServices(config::EndpointsForBase(sim_->BaseURL()));
      o.Stream.CAPublicKey = sim_->CAPublicKeyHex();
      // The agent's exit hook does nothing, so the agent cannot end the test process.
      o.Exit = [](int) {};
      auto made = Agent::New(std::move(cfg), std::move(o));
      if (!made) {
        error_ = made.error().text();
        ready.set_value();
        return;
      }
      agent_ = std::move(*made);
      ready.set_value();
      (void)agent_->Start(cancel_.context());
      (void)agent_->Stop();
      // Start returns only after TearDown cancels; the agent is destroyed before the simulator it
      // talks to.
      agent_.reset();
      sim_->Stop();
    });
    built.wait();
  }

  // Cancel must come before join, otherwise the thread stays inside Start and join waits forever.
  void TearDown() override {
    cancel_.Cancel();
    if (host_thread_.joinable()) host_thread_.join();
  }

  // Declared first, so it is destroyed last, after every member that uses the data directory.
  mirelock::testing::TempDir dir_;
  std::optional<mirelock::testing::ScopedEnv> env_;
  std::unique_ptr<platformsim::Simulator> sim_;
  std::unique_ptr<Agent> agent_;
  std::string error_;
  core::CancelSource cancel_;
  std::thread host_thread_;
};

TEST_F(AgentNetnsTest, AnAttackerIsStoredBannedInNftablesAndCutOff) {
  StartOnHost();
  ASSERT_TRUE(error_.empty()) << error_;
  // The peer must not connect until the engine lists an active port, i.e. is listening on kPort.
  ASSERT_TRUE(mirelock::testing::WaitFor([&] {
    auto e = agent_->Engine();
    return e && !e->ActivePortList().empty();
  }));
  EXPECT_EQ(agent_->Bans().BackendName(), "nftables");

  // The attacker's first connection gets through: that is the attack.
  ASSERT_TRUE(PeerReaches(kHostV4, kPort));
  // The ban is applied after the connection has been handled, so the test polls for it.
  ASSERT_TRUE(mirelock::testing::WaitFor([&] { return agent_->Bans().IsBanned(kPeerV4); }));
  // Asks the nftables backend itself, not the manager's own bookkeeping, whether the rule exists.
  auto inFirewall = agent_->Bans().backend().IsBanned(kPeerV4);
  ASSERT_TRUE(inFirewall.has_value()) << inFirewall.error().text();
  EXPECT_TRUE(*inFirewall);
  EXPECT_EQ(agent_->TotalBans(), 1);
  // A second connection is dropped by the kernel.
  EXPECT_FALSE(PeerReaches(kHostV4, kPort, 400ms));

  auto rows = agent_->Sync().Store().GetRecentAttacks(10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].SourceIP, kPeerV4);
  EXPECT_EQ((*rows)[0].TargetPort, kPort);

  // The attack report and the ban report each reach the simulator on their own; agent_id comes
  // from the token the simulator issued.
  auto sent = sim_->WaitForMessage("attack", kEventTimeout);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->JSON["data"]["source_ip"], kPeerV4);
  EXPECT_EQ(sent->JSON["data"]["agent_id"], "sim-agent-0001");
  auto ban = sim_->WaitForMessage("ban", kEventTimeout);
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->JSON["data"]["ip"], kPeerV4);
  EXPECT_EQ(ban->JSON["data"]["reason"], "Mirelock honeypot - 2222 - ssh-alt");
  EXPECT_EQ(ban->JSON["data"]["duration"], "1h0m0s");
}

}  // namespace
}  // namespace mirelock::agent
