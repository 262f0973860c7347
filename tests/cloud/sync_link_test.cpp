// The sync manager with the real REST and stream clients against the platform simulator:
// acknowledgements over the stream and over REST batches mark records synced, and a platform
// outage loses nothing.
#include "cloud/sync_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client.h"
#include "cloud/stream.h"
#include "cloud_fixture.h"
#include "net/io_runtime.h"
#include "platform_sim.h"
#include "storage/sync.h"
#include "support/null_commands.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mirelock::cloud {
namespace {

using namespace std::chrono_literals;
using mirelock::testing::TempDir;
using mirelock::testing::WaitFor;
using platformsim::Simulator;
using testsupport::MakeAttack;

constexpr auto kWait = 20s;

// Hands the stream's acknowledgements to the sync manager.
struct AckTo : testing::NullCommands {
  storage::SyncManager& Manager;
  explicit AckTo(storage::SyncManager& m) : Manager(m) {}
  void onAttackAck(const std::vector<std::string>& ids) override { Manager.MarkSynced(ids); }
};

class SyncLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_->Start());
    platformURL_.emplace("MIRELOCK_PLATFORM_URL", sim_->BaseURL());
  }

  token::Token simToken() const {
    return token::NewFromSecret("sim-secret", sim_->BaseURL(), sim_->BaseURL());
  }

  std::unique_ptr<Client> newClient() {
    ClientSettings s;
    s.Debug = false;
    s.RequestTimeout = 5s;
    // No built-in receivers to fail over to: everything stays on the simulator.
    s.Failover.Receivers = std::vector<ReceiverInfo>{};
    return std::make_unique<Client>(simToken(), net::NewCurlTransport(), s);
  }

  // With the simulator's CA key the stream acts on acknowledgements only after the challenge
  // answer; without one (a development build) at once, whichever simulator answers.
  std::unique_ptr<StreamClient> newStream(bool trustSimulator = true) {
    StreamSettings s;
    s.ReconnectStep = 50ms;
    s.BackoffInitial = 50ms;
    s.BackoffMax = 200ms;
    s.CAPublicKey = trustSimulator ? sim_->CAPublicKeyHex() : "";
    return std::make_unique<StreamClient>(runtime_, simToken(), s);
  }

  storage::SyncConfig config(core::Duration interval) const {
    auto cfg = storage::DefaultSyncConfig((tmp_ / "data").string());
    cfg.SyncInterval = interval;
    return cfg;
  }

  static std::set<std::string> unsynced(storage::SyncManager& m) {
    std::set<std::string> out;
    auto list = m.Store().GetUnsyncedAttacks(100000);
    EXPECT_TRUE(list) << list.error().text();
    if (list) {
      for (const auto& a : *list) out.insert(a.ID);
    }
    return out;
  }

  // Ids of every attack the simulator received, over the stream and in batches.
  std::multiset<std::string> received() const {
    std::multiset<std::string> ids;
    for (const auto& a : sim_->Arrivals()) {
      if (a.Channel == "stream" && a.Type == "attack" && a.JSON.contains("data")) {
        ids.insert(a.JSON["data"].value("id", ""));
      } else if (a.Channel == "http" && a.Endpoint == "/v1/agent/attacks" && a.Status == 202) {
        for (const auto& x : a.JSON["attacks"]) ids.insert(x.value("id", ""));
      }
    }
    return ids;
  }

  TempDir tmp_;
  // Any address derived from the build's defaults points at the simulator as well.
  std::optional<mirelock::testing::ScopedEnv> platformURL_;
  std::unique_ptr<Simulator> sim_ = std::make_unique<Simulator>();
  net::IoRuntime runtime_{2};
  core::CancelSource run_;
};

TEST_F(SyncLinkTest, StreamAcknowledgementMarksSynced) {
  auto client = newClient();
  auto stream = newStream();
  auto m = storage::SyncManager::NewSyncManager(config(1h), NewAttackUploader(*client),
                                                NewAttackStream(*stream));
  ASSERT_TRUE(m) << m.error().text();
  auto& mgr = **m;
  AckTo acks(mgr);
  stream->SetCommandHandler(&acks);
  ASSERT_TRUE(stream->Connect(run_.context()));
  std::jthread listen([&](std::stop_token st) { stream->Listen(core::Context(st)); });
  ASSERT_TRUE(WaitFor([&] { return stream->PlatformAuthenticated(); }, kWait));
  mgr.Start(run_.context());
  EXPECT_TRUE(mgr.IsOnline());

  const auto a = MakeAttack(1);
  ASSERT_TRUE(mgr.SaveAttack(a));
  ASSERT_TRUE(WaitFor([&] { return mgr.TotalSynced() == 1; }, kWait));
  EXPECT_TRUE(unsynced(mgr).empty());
  EXPECT_EQ(received().count(a.ID), 1u);
  EXPECT_FALSE(sim_->WaitForRequest("POST", "/v1/agent/attacks", 0ms)) << "no REST batch";

  // A ban report goes over the same stream.
  ASSERT_TRUE(mgr.ReportBan("203.0.113.9", "honeypot", "24h0m0s", 22, "SSH"));
  auto ban = sim_->WaitForMessage("ban", kWait);
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->JSON["data"]["ip"], "203.0.113.9");

  run_.Cancel();
  ASSERT_TRUE(stream->Close());
  listen.request_stop();
  listen.join();
  ASSERT_TRUE(mgr.Close());
}

TEST_F(SyncLinkTest, RestBatchAcceptanceMarksSyncedAndDrainsTheBacklog) {
  auto client = newClient();
  auto cfg = config(20ms);
  cfg.BatchSize = 40;
  auto m = storage::SyncManager::NewSyncManager(cfg, NewAttackUploader(*client), nullptr);
  ASSERT_TRUE(m) << m.error().text();
  auto& mgr = **m;
  // A backlog of 250 records, more than six passes' worth, stored while offline.
  std::set<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    auto a = MakeAttack(100 + i);
    a.Timestamp = core::Now() - std::chrono::minutes(300 - i);
    ids.insert(a.ID);
    ASSERT_TRUE(mgr.SaveAttack(a));
  }
  EXPECT_FALSE(mgr.IsOnline());
  mgr.Start(run_.context());
  EXPECT_TRUE(mgr.IsOnline()) << "the heartbeat was answered";
  ASSERT_TRUE(WaitFor([&] { return mgr.TotalSynced() >= 250; }, kWait)) << mgr.TotalSynced();
  EXPECT_TRUE(unsynced(mgr).empty());
  EXPECT_EQ(mgr.TotalSynced(), 250) << "each pass is acknowledged before the next reads";
  const auto got = received();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), ids);
  auto hb = sim_->WaitForRequest("POST", "/v1/agent/heartbeat", 0ms);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->JSON.value("agent_id", "?"), "") << hb->Body;
  run_.Cancel();
  ASSERT_TRUE(mgr.Close());
}

TEST_F(SyncLinkTest, PlatformOutageLosesNothing) {
  const auto port = sim_->port();
  auto client = newClient();
  // The simulator that comes back has a CA of its own.
  auto stream = newStream(false);
  auto m = storage::SyncManager::NewSyncManager(config(50ms), NewAttackUploader(*client),
                                                NewAttackStream(*stream));
  ASSERT_TRUE(m) << m.error().text();
  auto& mgr = **m;
  AckTo acks(mgr);
  stream->SetCommandHandler(&acks);
  ASSERT_TRUE(stream->Connect(run_.context()));
  std::jthread listen([&](std::stop_token st) { stream->Listen(core::Context(st)); });
  mgr.Start(run_.context());

  std::set<std::string> ids;
  auto save = [&](int n) {
    auto a = MakeAttack(n);
    ids.insert(a.ID);
    ASSERT_TRUE(mgr.SaveAttack(a));
  };
  for (int i = 0; i < 5; ++i) save(500 + i);
  // A record can be acknowledged twice (sent at save time and by a pass): the store decides.
  ASSERT_TRUE(WaitFor([&] { return unsynced(mgr).empty(); }, kWait));

  // The platform goes away: records keep arriving and stay in the store.
  sim_->Stop();
  ASSERT_TRUE(WaitFor([&] { return !stream->IsConnected(); }, kWait));
  ASSERT_TRUE(WaitFor([&] { return !mgr.IsOnline(); }, kWait)) << "the heartbeat fails";
  for (int i = 0; i < 20; ++i) save(600 + i);
  EXPECT_EQ(unsynced(mgr).size(), 20u);

  // It comes back on the same address: the stream reconnects and the passes deliver the rest.
  platformsim::Options opts;
  opts.Port = port;
  sim_ = std::make_unique<Simulator>(opts);
  ASSERT_TRUE(sim_->Start());
  // Over the stream once it is back, or over REST when the heartbeat is answered first.
  ASSERT_TRUE(WaitFor([&] { return mgr.TotalSynced() >= 25 && unsynced(mgr).empty(); }, kWait))
      << unsynced(mgr).size();
  std::set<std::string> late;
  for (const auto& id : received()) late.insert(id);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(late.contains(MakeAttack(600 + i).ID)) << i;

  run_.Cancel();
  ASSERT_TRUE(stream->Close());
  listen.request_stop();
  listen.join();
  ASSERT_TRUE(mgr.Close());
}

}  // namespace
}  // namespace mirelock::cloud
