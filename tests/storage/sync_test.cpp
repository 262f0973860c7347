/*
 * Exercises SyncManager against in-process fakes: FakeStream stands in for the attack stream,
 * FakeUploader for the batch uploader, and LogLines captures log output for assertions. Each test
 * builds a manager over a fresh TempDir through SyncTest::make and saves records. It then drives
 * the manager by Start (background passes), by direct MarkSynced/QueueSynced acknowledgements, or
 * by Close. Clean-up tests swap in a ManualClock and advance it only once both loops sleep, so a
 * clean-up pass runs exactly when the test chooses. Outcomes are read back from the store's
 * unsynced list, the fakes' recorded calls and the manager's counters.
 */
#include "storage/sync.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "storage/sqlite.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mirelock::storage {
namespace {

using namespace std::chrono_literals;
using attack::Attack;
using mirelock::testing::TempDir;
using mirelock::testing::WaitFor;

// Id, source address and source port are derived from n, so distinct n give distinct ids. ts lets
// a test order records, since the tests compare unsynced lists against ids in oldest-first order.
Attack makeAttack(int n, core::Time ts = core::Now()) {
  Attack a;
  a.ID = fmt::format("00000000-0000-4000-8000-{:012}", n);
  a.Timestamp = ts;
  a.SourceIP = fmt::format("203.0.113.{}", n % 250 + 1);
  a.SourcePort = 40000 + n;
  a.TargetPort = 22;
  a.Service = "SSH";
  a.AttackType = "bruteforce";
  a.PayloadSize = 0;
  return a;
}

// Keeps the list's order, so two id lists can be compared with EXPECT_EQ.
std::vector<std::string> idsOf(const std::vector<Attack>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.ID);
  return out;
}

// AttackStream fake: sends succeed only while `connected` is set, and each accepted attack id is
// appended to sent_ in send order.
class FakeStream : public AttackStream {
 public:
  struct Ban {
    std::string IP, Reason, duration, Service;
    int Port;
  };

  // Atomic because tests write it without the lock while manager threads read it.
  std::atomic<bool> connected{false};

  bool IsConnected() const override { return connected; }
  // A refused send (disconnected or scripted failure) is not recorded, so sent() lists only
  // delivered ids.
  core::Status SendAttack(const core::Context&, const Attack& a) override {
    std::lock_guard lock(mu_);
    if (!connected) return core::Fail("not connected");
    // failNext_ counts down once per connected send and fails the send that brings it to zero. For
    // example, FailSend(3): sends one and two succeed (3→2→1), send three fails (1→0), and later
    // sends succeed because zero is never decremented again.
    if (failNext_ > 0 && --failNext_ == 0) return core::Fail("write failed");
    sent_.push_back(a.ID);
    return {};
  }
  // The ban is recorded even when banResult_ is an error, so a test can check the arguments of a
  // failed report.
  core::Status SendBan(const core::Context&, const std::string& ip, const std::string& reason,
                       const std::string& duration, int port, const std::string& service) override {
    std::lock_guard lock(mu_);
    if (!connected) return core::Fail("not connected");
    bans_.push_back({ip, reason, duration, service, port});
    return banResult_;
  }

  // The n-th send from now fails (once).
  void FailSend(int n) {
    std::lock_guard lock(mu_);
    failNext_ = n;
  }
  void SetBanResult(core::Status st) {
    std::lock_guard lock(mu_);
    banResult_ = std::move(st);
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Counts repeats of id, which show a record resent by several passes.
  std::size_t sendsOf(const std::string& id) const {
    auto s = sent();
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), id));
  }
  std::vector<Ban> bans() const {
    std::lock_guard lock(mu_);
    return bans_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<Ban> bans_;
  int failNext_ = 0;
  core::Status banResult_;
};

// AttackUploader fake: QueueAttack appends to both the permanent queued_ log and the buffer_ that
// the next flush drains; heartbeats succeed only while `reachable` is set.
class FakeUploader : public AttackUploader {
 public:
  std::atomic<bool> reachable{false};

  void QueueAttack(Attack a) override {
    std::lock_guard lock(mu_);
    queued_.push_back(a.ID);
    buffer_.push_back(a.ID);
  }
  // Swapping the buffer out under the lock hands each queued id to exactly one flush, even a
  // failing one. The acknowledgement then runs outside the lock, and only for a successful result,
  // after AcceptBatches, with a non-empty batch.
  core::Status FlushBatch(const core::Context&) override {
    std::vector<std::string> batch;
    std::function<void(const std::vector<std::string>&)> ack;
    core::Status result;
    {
      std::lock_guard lock(mu_);
      batch.swap(buffer_);
      ++flushes_;
      result = flushResult_;
      if (result && acceptBatches_) ack = ack_;
    }
    if (ack && !batch.empty()) ack(batch);
    return result;
  }
  // Remembers how much time the caller's context had left, so tests can check the heartbeat's
  // deadline.
  core::Status CheckReachable(const core::Context& ctx) override {
    std::lock_guard lock(mu_);
    ++checks_;
    lastCheckRemaining_ = ctx.Remaining();
    if (reachable) return {};
    return core::Fail("heartbeat failed with status: 503");
  }
  void SetBatchAckCallback(std::function<void(const std::vector<std::string>&)> fn) override {
    std::lock_guard lock(mu_);
    ack_ = std::move(fn);
  }

  void SetFlushResult(core::Status st) {
    std::lock_guard lock(mu_);
    flushResult_ = std::move(st);
  }
  // Accepted batches are acknowledged through the bound callback, as the REST client does.
  void AcceptBatches() {
    std::lock_guard lock(mu_);
    acceptBatches_ = true;
  }
  // Returns a copy of the bound callback, which is empty once the manager has unbound it.
  std::function<void(const std::vector<std::string>&)> ackCallback() const {
    std::lock_guard lock(mu_);
    return ack_;
  }
  std::vector<std::string> queued() const {
    std::lock_guard lock(mu_);
    return queued_;
  }
  int flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  int checks() const {
    std::lock_guard lock(mu_);
    return checks_;
  }
  core::Duration lastCheckRemaining() const {
    std::lock_guard lock(mu_);
    return lastCheckRemaining_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> queued_, buffer_;
  int flushes_ = 0, checks_ = 0;
  core::Duration lastCheckRemaining_{};
  core::Status flushResult_;
  bool acceptBatches_ = false;
  std::function<void(const std::vector<std::string>&)> ack_;
};

// Routes every log line into a list for the object's lifetime and removes the capture on
// destruction. Each test declares it before the manager, so it is destroyed after the manager.
class LogLines {
 public:
  LogLines() {
    core::SetLogCapture([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogLines() { core::SetLogCapture({}); }
  // True when any captured line contains the text as a substring.
  bool Has(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  // Polls until the text appears or the shared WaitFor gives up, for lines written by background
  // loops.
  bool WaitFor(std::string_view needle) const {
    return mirelock::testing::WaitFor([&] { return Has(needle); });
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Periods short enough for a test to see several passes; each test keeps what it needs.
SyncConfig fastConfig(const TempDir& dir) {
  // CleanupInterval stays at an hour so no clean-up runs in ordinary tests; clean-up tests drive
  // it through a manual clock instead.
  SyncConfig cfg = DefaultSyncConfig((dir / "data").string());
  cfg.SyncInterval = 20ms;
  cfg.CleanupInterval = 1h;
  return cfg;
}

// Fixture whose stream_ and uploader_ are shared with every manager it makes; table tests replace
// them per case so recorded calls start empty.
class SyncTest : public ::testing::Test {
 protected:
  // Passes null for a dependency when withUploader or withStream is false, which is how tests
  // cover a manager lacking either. If construction fails, it returns null after a failed
  // expectation.
  std::unique_ptr<SyncManager> make(SyncConfig cfg, bool withUploader = true,
                                    bool withStream = true) {
    auto m = SyncManager::NewSyncManager(std::move(cfg), withUploader ? uploader_ : nullptr,
                                         withStream ? stream_ : nullptr);
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }
  std::vector<std::string> unsynced(SyncManager& m) {
    // The limit is far above any test's row count, so the whole unsynced backlog comes back.
    auto list = m.Store().GetUnsyncedAttacks(100000);
    EXPECT_TRUE(list) << list.error().text();
    return list ? idsOf(*list) : std::vector<std::string>{};
  }
  // Returns once `n` more sync passes have completed.
  static void waitPasses(SyncManager& m, int n) {
    // The target is fixed from the count at entry, so passes already finished do not count towards
    // n.
    const auto target = m.SyncPasses() + n;
    ASSERT_TRUE(WaitFor([&] { return m.SyncPasses() >= target; }));
  }

  TempDir tmp_;
  std::shared_ptr<FakeStream> stream_ = std::make_shared<FakeStream>();
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
  core::CancelSource run_;
  // Used only where a test sets cfg.Clock to it.
  mirelock::testing::ManualClock clock_;
};

TEST_F(SyncTest, DefaultsAreTheProducts) {
  SyncConfig cfg = DefaultSyncConfig("/var/lib/x");
  // These are the values that fastConfig overrides in part.
  EXPECT_EQ(cfg.DataDir, "/var/lib/x");
  EXPECT_EQ(cfg.BatchSize, 100);
  EXPECT_EQ(cfg.SyncInterval, 30s);
  EXPECT_EQ(cfg.CleanupInterval, 1h);
  EXPECT_TRUE(cfg.UseWebSocket);
  EXPECT_EQ(cfg.OnlineCheckTimeout, 5s);
}

TEST_F(SyncTest, StoreErrorIsReturnedUnchanged) {
  // A file where the data directory should be.
  {
    // A plain file at the data path makes the manager's directory creation fail.
    std::FILE* f = std::fopen((tmp_ / "data").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto m =
      SyncManager::NewSyncManager(DefaultSyncConfig((tmp_ / "data").string()), uploader_, stream_);
  ASSERT_FALSE(m);
  // Only the prefix of the message is checked.
  EXPECT_TRUE(m.error().text().starts_with("failed to create data directory: "))
      << m.error().text();
}

TEST_F(SyncTest, StreamSendsAtSaveAndEveryPassUntilAcknowledged) {
  stream_->connected = true;
  auto m = make(fastConfig(tmp_));
  const Attack a = makeAttack(1);
  // With a connected stream, saving sends once immediately and queues nothing for the uploader.
  ASSERT_TRUE(m->SaveAttack(a));
  EXPECT_EQ(stream_->sendsOf(a.ID), 1u);
  EXPECT_TRUE(uploader_->queued().empty());

  m->Start(run_.context());
  // Three sends mean at least two passes resent the still-unsynced record after the send at save.
  ASSERT_TRUE(WaitFor([&] { return stream_->sendsOf(a.ID) >= 3; }));
  EXPECT_EQ(unsynced(*m), std::vector<std::string>{a.ID});

  m->MarkSynced({a.ID});
  EXPECT_TRUE(unsynced(*m).empty());
  // A single-id mark raises TotalSynced to 1 and stamps LastSyncTime.
  EXPECT_EQ(m->TotalSynced(), 1);
  EXPECT_NE(m->LastSyncTime(), core::Time{});
  // A pass that had read the record before the mark may still send it; later ones do not.
  waitPasses(*m, 2);
  const auto sends = stream_->sendsOf(a.ID);
  waitPasses(*m, 3);
  EXPECT_EQ(stream_->sendsOf(a.ID), sends);
  EXPECT_TRUE(uploader_->queued().empty());
  EXPECT_EQ(uploader_->checks(), 0) << "a connected stream needs no heartbeat";
}

TEST_F(SyncTest, OfflineStoresAndSendsNothing) {
  auto m = make(fastConfig(tmp_));
  // Neither is the stream connected nor the uploader reachable by default, so the check in Start
  // leaves the manager offline.
  m->Start(run_.context());
  EXPECT_FALSE(m->IsOnline());
  const Attack a = makeAttack(2);
  ASSERT_TRUE(m->SaveAttack(a));
  waitPasses(*m, 3);
  EXPECT_EQ(unsynced(*m), std::vector<std::string>{a.ID});
  EXPECT_TRUE(stream_->sent().empty());
  EXPECT_TRUE(uploader_->queued().empty());
  EXPECT_EQ(uploader_->flushes(), 0);
  EXPECT_GE(uploader_->checks(), 4) << "one check at Start and one per pass";
  // Being offline is not counted as a sync error.
  EXPECT_EQ(m->SyncErrors(), 0);
}

TEST_F(SyncTest, StreamFailingAtThirdOfFiveQueuesAllFiveForTheBatch) {
  auto m = make(fastConfig(tmp_));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // Timestamps run from 10 down to 6 minutes ago, so ids is oldest first, the order in which the
    // pass reads the records.
    Attack a = makeAttack(10 + i, core::Now() - std::chrono::minutes(10 - i));
    ids.push_back(a.ID);
    ASSERT_TRUE(m->SaveAttack(a));  // stream down and offline: nothing pushed
  }
  ASSERT_TRUE(uploader_->queued().empty());
  stream_->connected = true;
  // Set after the saves, so the countdown covers only the pass's sends: ids[0] and ids[1] go out
  // and ids[2] fails.
  stream_->FailSend(3);
  m->Start(run_.context());
  // After the failure the whole batch of five, including the two already sent, is queued and
  // flushed, even with the uploader unreachable.
  ASSERT_TRUE(WaitFor([&] { return uploader_->flushes() >= 1; }));
  auto queued = uploader_->queued();
  ASSERT_GE(queued.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(queued.begin(), queued.begin() + 5), ids);
  auto sent = stream_->sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 2),
            std::vector<std::string>(ids.begin(), ids.begin() + 2));
  // No batch is acknowledged, because AcceptBatches was not called, so all five stay unsynced.
  EXPECT_EQ(unsynced(*m), ids) << "queued is not delivered";
}

TEST_F(SyncTest, AcceptedBatchMarksItsRecordsSynced) {
  uploader_->reachable = true;
  uploader_->AcceptBatches();
  auto cfg = fastConfig(tmp_);
  // With BatchSize 2, five records need at least three accepted flushes, which only happens if
  // each pass reads records not yet marked.
  cfg.BatchSize = 2;
  // No stream, so delivery goes through the reachable uploader alone.
  auto m = make(cfg, true, false);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(m->SaveAttack(makeAttack(20 + i, core::Now() - std::chrono::minutes(10 - i))));
  }
  m->Start(run_.context());
  // Two records per pass: the backlog drains instead of re-sending the same oldest ones.
  ASSERT_TRUE(WaitFor([&] { return m->TotalSynced() >= 5; })) << m->TotalSynced();
  EXPECT_TRUE(unsynced(*m).empty());
}

TEST_F(SyncTest, AcknowledgementBindingEndsWithTheManager) {
  auto m = make(fastConfig(tmp_));
  const Attack a = makeAttack(30);
  ASSERT_TRUE(m->SaveAttack(a));
  // The callback is bound at construction; no Start is needed.
  auto ack = uploader_->ackCallback();
  ASSERT_TRUE(ack);
  ack({a.ID});
  EXPECT_TRUE(unsynced(*m).empty());
  EXPECT_EQ(m->TotalSynced(), 1);
  // Destroying the manager unbinds the callback from the uploader.
  m.reset();
  EXPECT_FALSE(uploader_->ackCallback());
  ack({a.ID});  // a copy still held by a flush in flight reaches nothing
}

TEST_F(SyncTest, EmptyAcknowledgementChangesNothing) {
  auto m = make(fastConfig(tmp_));
  ASSERT_TRUE(m->SaveAttack(makeAttack(31)));
  // An empty list leaves TotalSynced and LastSyncTime untouched.
  m->MarkSynced({});
  EXPECT_EQ(m->TotalSynced(), 0);
  EXPECT_EQ(m->LastSyncTime(), core::Time{});
  EXPECT_EQ(unsynced(*m).size(), 1u);
}

TEST_F(SyncTest, QueuedAcknowledgementsAreMarkedWithoutWaitingAndBeforeClose) {
  auto m = make(fastConfig(tmp_));
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    // Timestamps run from 300 down to 101 seconds ago, which keeps ids oldest first for the
    // comparison below.
    Attack a = makeAttack(100 + i, core::Now() - std::chrono::seconds(300 - i));
    ids.push_back(a.ID);
    ASSERT_TRUE(m->SaveAttack(a));
  }
  // One acknowledgement each, as the stream sends them.
  for (int i = 0; i < 100; ++i) m->QueueSynced({ids[i]});
  // Exact equality: each queued id counts once, and no Start is needed for the queue to be
  // applied.
  ASSERT_TRUE(WaitFor([&] { return m->TotalSynced() == 100; })) << m->TotalSynced();
  EXPECT_EQ(unsynced(*m), std::vector<std::string>(ids.begin() + 100, ids.end()));
  EXPECT_NE(m->LastSyncTime(), core::Time{});

  // What is still queued at Close is marked before the store closes.
  for (int i = 100; i < 200; ++i) m->QueueSynced({ids[i]});
  // Close must apply the 100 pending marks before closing the store, or the reopened store would
  // still list them.
  ASSERT_TRUE(m->Close());
  EXPECT_EQ(m->TotalSynced(), 200);
  // Opening the database afresh shows that the marks reached the file, not only the counter.
  auto reopened = SQLiteStore::NewSQLiteStore((tmp_ / "data").string());
  ASSERT_TRUE(reopened) << reopened.error().text();
  auto left = (*reopened)->GetUnsyncedAttacks(1000);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << left->size() << " records left unsynced";
}

TEST_F(SyncTest, FailedMarkIsLoggedAndCountsNothing) {
  LogLines log;
  auto m = make(fastConfig(tmp_));
  // Closing the store under the manager makes the mark fail.
  ASSERT_TRUE(m->Store().Close());
  // The warning reports the size of the list, here 2.
  m->MarkSynced({"a", "b"});
  EXPECT_TRUE(log.Has("Warning: failed to mark 2 attacks as synced: ")) << log.all();
  EXPECT_TRUE(log.Has(" (will retry)")) << log.all();
  EXPECT_EQ(m->TotalSynced(), 0);
  EXPECT_EQ(m->LastSyncTime(), core::Time{});
}

TEST_F(SyncTest, SaveAttackPushes) {
  // The table follows one rule: a send happens only when the stream is used and connected.
  // Otherwise, or when that send fails, the record is queued for the uploader only while online.
  struct Case {
    const char* Name;
    bool useWebSocket, connected, sendFails, Online;
    bool wantSent, WantQueued;
  };
  const Case cases[] = {
      {"stream up", true, true, false, false, true, false},
      {"stream up, online", true, true, false, true, true, false},
      {"send fails, online", true, true, true, true, false, true},
      {"send fails, offline", true, true, true, false, false, false},
      {"stream down, online", true, false, false, true, false, true},
      {"stream down, offline", true, false, false, false, false, false},
      {"stream not used, online", false, true, false, true, false, true},
  };
  // A distinct n per case keeps ids apart across cases.
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    stream_ = std::make_shared<FakeStream>();
    uploader_ = std::make_shared<FakeUploader>();
    stream_->connected = c.connected;
    if (c.sendFails) stream_->FailSend(1);
    auto cfg = fastConfig(dir);
    cfg.UseWebSocket = c.useWebSocket;
    auto m = make(cfg);
    // Set directly and never started, so only SaveAttack's own push is observed.
    m->SetOnline(c.Online);
    const Attack a = makeAttack(n++);
    ASSERT_TRUE(m->SaveAttack(a));
    // The record is stored as unsynced in every case, whatever the push did.
    EXPECT_EQ(unsynced(*m), std::vector<std::string>{a.ID});
    // A failed send is not recorded by FakeStream, hence wantSent is false in the failing rows.
    EXPECT_EQ(stream_->sendsOf(a.ID), c.wantSent ? 1u : 0u);
    EXPECT_EQ(uploader_->queued(),
              c.WantQueued ? std::vector<std::string>{a.ID} : std::vector<std::string>{});
  }
}

// A record the store refused cannot be sent again by a sync pass: it is pushed once at least,
// and the store's error still goes to the caller.
TEST_F(SyncTest, SaveErrorStillPushesTheRecordOnce) {
  struct Case {
    const char* Name;
    bool Connected;
    size_t WantSent, WantQueued;
  };
  // A connected stream gives one send; a disconnected stream while online gives one queued record.
  const Case cases[] = {{"stream connected", true, 1, 0}, {"stream down, online", false, 0, 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // stream_ and uploader_ are not replaced here, so the counts are measured as growth from
    // before the case.
    stream_->connected = c.Connected;
    const size_t sentBefore = stream_->sent().size();
    const size_t queuedBefore = uploader_->queued().size();
    TempDir dir;
    auto m = make(fastConfig(dir));
    m->SetOnline(true);
    // A closed store refuses the save.
    ASSERT_TRUE(m->Store().Close());
    const Attack a = makeAttack(40 + n++);
    // SaveAttack reports the store error yet still pushes the record.
    EXPECT_FALSE(m->SaveAttack(a));
    EXPECT_EQ(stream_->sent().size() - sentBefore, c.WantSent);
    EXPECT_EQ(uploader_->queued().size() - queuedBefore, c.WantQueued);
  }
}

TEST_F(SyncTest, OnlineCheckAtStart) {
  // The table follows one rule: a connected stream sets online with no heartbeat; otherwise an
  // uploader's heartbeat decides; with neither, the value set before Start is kept. For example,
  // "heartbeat fails" goes from true to false, while "stream down, no uploader keeps true".
  struct Case {
    const char* Name;
    bool stream, connected, uploader, reachable, Before;
    bool Want;
    int Checks;
  };
  const Case cases[] = {
      {"stream connected", true, true, true, false, false, true, 0},
      {"heartbeat answered", true, false, true, true, false, true, 1},
      {"heartbeat fails", true, false, true, false, true, false, 1},
      {"no stream, heartbeat answered", false, false, true, true, false, true, 1},
      {"stream connected, no uploader", true, true, false, false, false, true, 0},
      {"stream down, no uploader keeps true", true, false, false, false, true, true, 0},
      {"neither keeps false", false, false, false, false, false, false, 0},
      {"neither keeps true", false, false, false, false, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    stream_ = std::make_shared<FakeStream>();
    uploader_ = std::make_shared<FakeUploader>();
    stream_->connected = c.connected;
    uploader_->reachable = c.reachable;
    auto cfg = fastConfig(dir);
    // An hour between passes keeps later passes from adding heartbeats, so Checks counts only the
    // one in Start.
    cfg.SyncInterval = 1h;
    auto m = make(cfg, c.uploader, c.stream);
    m->SetOnline(c.Before);
    core::CancelSource run;
    m->Start(run.context());
    // Read right after Start returns, so the check at start has finished by then.
    EXPECT_EQ(m->IsOnline(), c.Want);
    EXPECT_EQ(uploader_->checks(), c.Checks);
    if (c.Checks > 0) {
      // The heartbeat's context has a deadline no longer than OnlineCheckTimeout that has not yet
      // passed.
      EXPECT_LE(uploader_->lastCheckRemaining(), cfg.OnlineCheckTimeout);
      EXPECT_GT(uploader_->lastCheckRemaining(), 0s);
    }
    // Cancels this case's context before the manager is destroyed at the end of the iteration.
    run.Cancel();
  }
}

TEST_F(SyncTest, ReportBan) {
  struct Case {
    const char* Name;
    bool stream, connected, Fails;
    bool WantOK;
    std::size_t WantBans;
  };
  // Without a connected stream, ReportBan succeeds and sends nothing; with one, it forwards all
  // five arguments and returns the stream's result.
  const Case cases[] = {
      {"no stream", false, false, false, true, 0},
      {"stream down", true, false, false, true, 0},
      {"stream up", true, true, false, true, 1},
      {"send fails", true, true, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    stream_ = std::make_shared<FakeStream>();
    stream_->connected = c.connected;
    if (c.Fails) stream_->SetBanResult(core::Fail("write failed"));
    auto m = make(fastConfig(dir), true, c.stream);
    auto st = m->ReportBan("203.0.113.9", "honeypot", "24h0m0s", 23, "Telnet");
    EXPECT_EQ(st.has_value(), c.WantOK);
    auto bans = stream_->bans();
    ASSERT_EQ(bans.size(), c.WantBans);
    if (!bans.empty()) {
      EXPECT_EQ(bans[0].IP, "203.0.113.9");
      EXPECT_EQ(bans[0].Reason, "honeypot");
      EXPECT_EQ(bans[0].duration, "24h0m0s");
      EXPECT_EQ(bans[0].Port, 23);
      EXPECT_EQ(bans[0].Service, "Telnet");
    }
  }
}

TEST_F(SyncTest, FailedPassIsLoggedAndCounted) {
  LogLines log;
  // Reachable uploader and no stream: each pass flushes and gets the scripted error.
  uploader_->reachable = true;
  uploader_->SetFlushResult(core::Fail("failed to send attacks after 3 attempts: boom"));
  auto m = make(fastConfig(tmp_), true, false);
  ASSERT_TRUE(m->SaveAttack(makeAttack(50)));
  m->Start(run_.context());
  // Two errors show that the count grows with each failed pass rather than once.
  ASSERT_TRUE(WaitFor([&] { return m->SyncErrors() >= 2; }));
  EXPECT_TRUE(log.Has("Sync error: failed to send attacks after 3 attempts: boom")) << log.all();
  // A failed flush leaves the record unsynced for the next pass.
  EXPECT_EQ(unsynced(*m).size(), 1u);
}

TEST_F(SyncTest, CloseFlushesOverRestThenClosesTheStore) {
  LogLines log;
  auto m = make(fastConfig(tmp_));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Attack a = makeAttack(60 + i, core::Now() - std::chrono::minutes(5 - i));
    ids.push_back(a.ID);
    ASSERT_TRUE(m->SaveAttack(a));
  }
  // The uploader is unreachable and Start is never called, yet Close still queues every unsynced
  // record, oldest first, and flushes exactly once.
  uploader_->SetFlushResult(core::Fail("connection refused"));
  // A failed flush is only logged; Close still succeeds.
  ASSERT_TRUE(m->Close());
  EXPECT_EQ(uploader_->queued(), ids);
  EXPECT_EQ(uploader_->flushes(), 1);
  EXPECT_TRUE(log.Has("Warning: failed to flush attacks on shutdown: connection refused"))
      << log.all();
  // Close has closed the store after the flush.
  EXPECT_FALSE(m->SaveAttack(makeAttack(70))) << "the store is closed";
}

TEST_F(SyncTest, CleanupDropsOldSyncedAndStaleUnsynced) {
  LogLines log;
  auto cfg = fastConfig(tmp_);
  // Sync passes are a day apart, so advancing one hour triggers only clean-up.
  cfg.SyncInterval = 24h;
  cfg.CleanupInterval = 1h;
  cfg.Clock = &clock_;
  auto m = make(cfg);
  // Ages of 8 days, 25 hours and 1 hour, against the 24-hour limit named in the log text.
  const Attack oldSynced = makeAttack(80, core::Now() - std::chrono::hours(8 * 24));
  const Attack stale = makeAttack(81, core::Now() - 25h);
  const Attack fresh = makeAttack(82, core::Now() - 1h);
  for (const auto& a : {oldSynced, stale, fresh}) ASSERT_TRUE(m->SaveAttack(a));
  // Only the oldest record is synced, so it is the one the synced-record clean-up takes.
  m->MarkSynced({oldSynced.ID});
  m->Start(run_.context());
  // Both loops asleep; the first clean-up pass comes one interval after the start.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // Advancing one hour wakes the clean-up loop once.
  clock_.Advance(1h);
  ASSERT_TRUE(log.WaitFor("Dropped 1 unsynced attacks older than 24h")) << log.all();
  EXPECT_TRUE(log.Has("Cleaned up 1 old synced attacks")) << log.all();
  // With three records, the cap step must drop nothing.
  EXPECT_FALSE(log.Has("cap exceeded"));
  EXPECT_EQ(unsynced(*m), std::vector<std::string>{fresh.ID});
  auto recent = m->Store().GetRecentAttacks(10);
  ASSERT_TRUE(recent);
  // The recent list shows that the dropped records are deleted, not merely hidden from the
  // unsynced list.
  EXPECT_EQ(idsOf(*recent), std::vector<std::string>{fresh.ID});
}

TEST_F(SyncTest, CleanupStepFailuresAreEachLogged) {
  LogLines log;
  auto cfg = fastConfig(tmp_);
  cfg.SyncInterval = 24h;
  cfg.CleanupInterval = 1h;
  cfg.Clock = &clock_;
  auto m = make(cfg);
  // A closed store makes each clean-up step fail.
  ASSERT_TRUE(m->Store().Close());
  m->Start(run_.context());
  // Both loops asleep; the first clean-up pass comes one interval after the start.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(1h);
  // Each step's failure gets its own log line, so one failing step does not stop the others.
  ASSERT_TRUE(log.WaitFor("Unsynced cap enforcement error: ")) << log.all();
  EXPECT_TRUE(log.Has("Cleanup error: ")) << log.all();
  EXPECT_TRUE(log.Has("Stale unsynced cleanup error: ")) << log.all();
}

TEST_F(SyncTest, CleanupCapsUnsyncedRecordsOldestFirst) {
  // Rows are 40 ms apart starting 50 minutes ago (60,000 × 40 ms = 40 min), so all are younger
  // than 24 hours and only the cap can drop any. The test expects 10,000 dropped and 50,000 kept,
  // with row-10000 as the oldest survivor.
  LogLines log;
  auto cfg = fastConfig(tmp_);
  cfg.SyncInterval = 24h;
  cfg.CleanupInterval = 1h;
  cfg.Clock = &clock_;
  // 60,000 unsynced rows of the last hour, written in one transaction beside the store (one
  // SaveAttack each would take most of a minute on a loaded machine).
  {
    // Each row copies one record the store wrote, under its own id and time.
    auto m = make(cfg);
    // This record is the template whose other columns the INSERT copies, including its unsynced
    // flag.
    ASSERT_TRUE(m->SaveAttack(makeAttack(90)));
    const std::string tmpl = makeAttack(90).ID;
    // Closed before the database is opened directly.
    ASSERT_TRUE(m->Close());
    auto db = sqlite::Database::Open((tmp_ / "data" / "attacks.db").string());
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->Exec("BEGIN"));
    auto ins = db->Prepare(
        "INSERT INTO attacks (id, timestamp, source_ip, source_port, target_port, service, "
        "attack_type, payload_hex, payload_ascii, payload_size, credentials, commands, exploits, "
        "banner_sent, duration, was_banned, synced) SELECT ?, ?, source_ip, source_port, "
        "target_port, service, attack_type, payload_hex, payload_ascii, payload_size, "
        "credentials, commands, exploits, banner_sent, duration, was_banned, synced FROM attacks "
        "WHERE id = '" +
        tmpl + "'");
    ASSERT_TRUE(ins) << ins.error().text();
    // Whole seconds, so every row's fraction is measured from zero.
    const auto start = std::chrono::floor<std::chrono::seconds>(core::Now() - 50min);
    for (int i = 0; i < 60000; ++i) {
      // The store's UTC layout with a fixed six-digit fraction: rows sort in insertion order.
      const auto t = start + std::chrono::milliseconds(i * 40);
      const auto secs = std::chrono::floor<std::chrono::seconds>(t);
      const std::string ts =
          fmt::format("{:%Y-%m-%d %H:%M:%S}.{:06} +0000 UTC",
                      fmt::gmtime(std::chrono::system_clock::to_time_t(secs)),
                      std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count() + 1);
      // Reset lets the one prepared statement run again with new bindings.
      ins->Reset();
      ASSERT_TRUE(ins->BindText(1, fmt::format("row-{:05}", i)));
      ASSERT_TRUE(ins->BindText(2, ts));
      ASSERT_TRUE(ins->Run());
    }
    *ins = sqlite::Statement();
    // The template row is deleted in the same transaction, leaving exactly the 60,000 copies.
    ASSERT_TRUE(db->Exec(("DELETE FROM attacks WHERE id = '" + tmpl + "'; COMMIT").c_str()));
  }
  auto m = make(cfg);
  m->Start(run_.context());
  // Both loops asleep; the first clean-up pass comes one interval after the start.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(1h);
  ASSERT_TRUE(log.WaitFor("Dropped 10000 oldest unsynced attacks (cap exceeded)")) << log.all();
  EXPECT_FALSE(log.Has("older than 24h"));
  auto oldest = m->Store().GetUnsyncedAttacks(1);
  ASSERT_TRUE(oldest) << oldest.error().text();
  ASSERT_EQ(oldest->size(), 1u);
  // Rows 0 to 9999 were the oldest, so they were dropped first.
  EXPECT_EQ((*oldest)[0].ID, "row-10000");
  EXPECT_EQ(unsynced(*m).size(), 50000u);
}

}  // namespace
}  // namespace mirelock::storage
