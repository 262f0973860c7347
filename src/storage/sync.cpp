/*
 * Implements the sync manager: each attack is written to the local store first and then pushed,
 * over the stream when it is connected or into the uploader's REST queue when the last check found
 * the platform reachable. A sync task resends the oldest unsynced batch each interval until
 * acknowledgements mark the rows synced, and a clean-up task bounds the store. Acknowledgements
 * come either straight through MarkSynced (the uploader's callback, via AckSink) or through
 * QueueSynced, whose queue ackLoop drains in gathered batches. mu_ guards the online flag and the
 * statistics, ackMu_ the pending queue and ackBusy_.
 */
#include "storage/sync.h"

#include <mutex>
#include <utility>

#include "core/log.h"

namespace mirelock::storage {

// Only DataDir is set; every other field keeps the default written in SyncConfig.
SyncConfig DefaultSyncConfig(std::string dataDir) {
  SyncConfig cfg;
  cfg.DataDir = std::move(dataDir);
  return cfg;
}

// The uploader may outlive the manager and call its acknowledgement callback from a background
// flush at any moment: the callback holds this sink, which the destructor empties while no
// call is inside.
struct SyncManager::AckSink {
  std::shared_mutex mu;
  SyncManager* manager = nullptr;  // guarded by mu

  // The shared lock lets deliveries from several flushes run together, while Detach's unique lock
  // waits until none is inside, so no delivery reaches the manager after Detach returns.
  void Deliver(const std::vector<std::string>& ids) {
    std::shared_lock lock(mu);
    if (manager != nullptr) manager->MarkSynced(ids);
  }
  void Detach() {
    std::unique_lock lock(mu);
    manager = nullptr;
  }
};

// The callback captures the sink's shared_ptr, not the manager, so the uploader can hold it past
// the manager's lifetime; no sink exists without an uploader.
core::Result<std::unique_ptr<SyncManager>> SyncManager::NewSyncManager(
    SyncConfig cfg, std::shared_ptr<AttackUploader> cloud, std::shared_ptr<AttackStream> stream) {
  auto store = SQLiteStore::NewSQLiteStore(cfg.DataDir);
  if (!store) return core::Fail(store.error());
  std::unique_ptr<SyncManager> m(
      new SyncManager(std::move(cfg), std::move(*store), std::move(cloud), std::move(stream)));
  if (m->cloudClient_) {
    m->ackSink_ = std::make_shared<AckSink>();
    m->ackSink_->manager = m.get();
    m->cloudClient_->SetBatchAckCallback(
        [sink = m->ackSink_](const std::vector<std::string>& ids) { sink->Deliver(ids); });
  }
  return m;
}

// ackTask_ is declared after ackMu_, ackCv_ and pendingAcks_, so they are constructed before its
// thread can touch them.
SyncManager::SyncManager(SyncConfig cfg, std::unique_ptr<SQLiteStore> store,
                         std::shared_ptr<AttackUploader> cloud,
                         std::shared_ptr<AttackStream> stream)
    : store_(std::move(store)),
      cloudClient_(std::move(cloud)),
      streamClient_(std::move(stream)),
      useWebSocket_(cfg.UseWebSocket),
      batchSize_(cfg.BatchSize),
      syncInterval_(cfg.SyncInterval),
      cleanupInterval_(cfg.CleanupInterval),
      onlineCheckTimeout_(cfg.OnlineCheckTimeout),
      clock_(core::OrSystem(cfg.Clock)),
      ackTask_([this](std::stop_token stop) { ackLoop(std::move(stop)); }) {}

// The ack task is stopped first: ackLoop still marks what is queued before it ends, while the
// store is open. The callback is unbound only after the sync tasks are joined.
SyncManager::~SyncManager() {
  ackTask_.request_stop();
  if (ackTask_.joinable()) ackTask_.join();
  for (auto& t : tasks_) t.request_stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  if (ackSink_) {
    ackSink_->Detach();
    cloudClient_->SetBatchAckCallback({});
  }
}

// exchange lets only the first call through. Each thread keeps its own copy of ctx, and its
// stop_callback cancels the loop's context when the destructor requests a stop. checkOnline runs
// on the caller's thread, so Start can block for up to onlineCheckTimeout_.
void SyncManager::Start(const core::Context& ctx) {
  if (started_.exchange(true)) return;
  // Each task runs until Start's Context is done or the manager is destroyed.
  auto spawn = [this, &ctx](void (SyncManager::*loop)(const core::Context&)) {
    tasks_.emplace_back([this, loop, parent = ctx](std::stop_token stop) {
      core::CancelSource cancel(parent);
      std::stop_callback onStop(stop, [&cancel] { cancel.Cancel(); });
      (this->*loop)(cancel.context());
    });
  };
  spawn(&SyncManager::syncLoop);
  spawn(&SyncManager::cleanupLoop);
  checkOnline(ctx);
}

bool SyncManager::streamUsable() const {
  return useWebSocket_ && streamClient_ && streamClient_->IsConnected();
}

// A stream send that succeeds skips the REST queue; in every case the store's status is what is
// returned.
core::Status SyncManager::SaveAttack(const attack::Attack& attack) {
  core::Status stored = store_->SaveAttack(attack);
  if (streamUsable()) {
    if (streamClient_->SendAttack(core::Context::Background(), attack)) return stored;
  }
  if (IsOnline() && cloudClient_) cloudClient_->QueueAttack(attack);
  return stored;
}

void SyncManager::checkOnline(const core::Context& ctx) {
  // A connected stream counts as online without the heartbeat.
  if (streamClient_ && streamClient_->IsConnected()) {
    SetOnline(true);
    return;
  }
  // With no uploader and no connected stream, online_ keeps whatever it was last set to.
  if (!cloudClient_) return;
  const bool reachable =
      cloudClient_->CheckReachable(ctx.WithTimeout(onlineCheckTimeout_)).has_value();
  SetOnline(reachable);
}

core::Status SyncManager::flushToCloud(const core::Context& ctx) {
  auto records = store_->GetUnsyncedAttacks(batchSize_);
  if (!records) return core::Fail(records.error());
  if (records->empty()) return {};

  // The stream loop stops at the first failed send; only a fully sent batch returns here.
  if (streamUsable()) {
    bool allSent = true;
    for (const auto& a : *records) {
      if (!streamClient_->SendAttack(ctx, a)) {
        allSent = false;
        break;
      }
    }
    // Sent is not delivered: the records stay unsynced until the platform acknowledges them.
    if (allSent) return {};
  }
  // Without an uploader the rows stay unsynced and the next pass selects them again.
  if (!cloudClient_) return {};
  // The whole batch, including what the stream took before failing: the platform treats a
  // repeated id as the same attack.
  for (auto& a : *records) cloudClient_->QueueAttack(std::move(a));
  return cloudClient_->FlushBatch(ctx);
}

// Wait returns false once ctx is done; the first pass comes one interval after Start. Offline
// passes and failed passes are counted in passes_ too.
void SyncManager::syncLoop(const core::Context& ctx) {
  core::Ticker every(clock_, syncInterval_);
  while (every.Wait(ctx)) {
    checkOnline(ctx);
    if (IsOnline()) {
      if (auto st = flushToCloud(ctx); !st) {
        core::Log("Sync error: " + st.error().text());
        std::unique_lock lock(mu_);
        ++syncErrors_;
      }
    }
    passes_.fetch_add(1);
  }
}

void SyncManager::cleanupLoop(const core::Context& ctx) {
  core::Ticker every(clock_, cleanupInterval_);
  while (every.Wait(ctx)) cleanup();
}

// The three steps are independent: a failure is logged and the next step still runs.
void SyncManager::cleanup() {
  if (auto n = store_->CleanupOld(); !n) {
    core::Log("Cleanup error: " + n.error().text());
  } else if (*n > 0) {
    core::Logf("Cleaned up {} old synced attacks", *n);
  }
  if (auto n = store_->CleanupStaleUnsynced(kStaleUnsyncedAge); !n) {
    core::Log("Stale unsynced cleanup error: " + n.error().text());
  } else if (*n > 0) {
    core::Logf("Dropped {} unsynced attacks older than 24h", *n);
  }
  if (auto n = store_->EnforceUnsyncedCap(kMaxUnsyncedAttacks); !n) {
    core::Log("Unsynced cap enforcement error: " + n.error().text());
  } else if (*n > 0) {
    core::Logf("Dropped {} oldest unsynced attacks (cap exceeded)", *n);
  }
}

void SyncManager::MarkSynced(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  // On failure the counters stay unchanged and the rows remain unsynced, so a later pass sends
  // them again.
  if (auto st = store_->MarkSynced(ids); !st) {
    core::Logf("Warning: failed to mark {} attacks as synced: {} (will retry)", ids.size(),
               st.error().text());
    return;
  }
  std::unique_lock lock(mu_);
  totalSynced_ += static_cast<std::int64_t>(ids.size());
  lastSyncTime_ = clock_.Now();
}

void SyncManager::QueueSynced(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  {
    std::lock_guard lock(ackMu_);
    pendingAcks_.insert(pendingAcks_.end(), ids.begin(), ids.end());
  }
  ackCv_.notify_all();
}

// Example: 3 ids queued wake the first wait; the second waits up to kAckGather (20 ms), ending
// early once 2000 are queued; the swap then takes every queued id and leaves the queue empty.
void SyncManager::ackLoop(std::stop_token stop) {
  std::unique_lock lock(ackMu_);
  for (;;) {
    // What is queued when the stop comes is still marked; then the loop ends.
    ackCv_.wait(lock, stop, [&] { return !pendingAcks_.empty(); });
    // Reached only when a stop was requested with nothing queued.
    if (pendingAcks_.empty()) return;
    ackCv_.wait_for(lock, stop, kAckGather, [&] { return pendingAcks_.size() >= kAckGatherMax; });
    std::vector<std::string> ids;
    ids.swap(pendingAcks_);
    // ackBusy_ covers the unlocked mark, so flushAcks cannot return between the swap and the
    // commit.
    ackBusy_ = true;
    lock.unlock();
    MarkSynced(ids);
    lock.lock();
    ackBusy_ = false;
    ackCv_.notify_all();
  }
}

// Relies on ackLoop to drain the queue; it has no stop token of its own.
void SyncManager::flushAcks() {
  std::unique_lock lock(ackMu_);
  ackCv_.wait(lock, [&] { return pendingAcks_.empty() && !ackBusy_; });
}

core::Status SyncManager::ReportBan(const std::string& ip, const std::string& reason,
                                    const std::string& duration, int port,
                                    const std::string& service) {
  // Without a connected stream nothing is sent and success is returned.
  if (!streamClient_ || !streamClient_->IsConnected()) return {};
  return streamClient_->SendBan(core::Context::Background(), ip, reason, duration, port, service);
}

bool SyncManager::IsOnline() const {
  std::shared_lock lock(mu_);
  return online_;
}

void SyncManager::SetOnline(bool online) {
  std::unique_lock lock(mu_);
  online_ = online;
}

core::Status SyncManager::Close() {
  // A second or later call only closes the store again, without another flush.
  if (closed_.exchange(true)) return store_->Close();
  // Acknowledged records first, so that the last flush does not send them again.
  flushAcks();
  if (auto st = flushToCloud(core::Context::Background()); !st) {
    core::Log("Warning: failed to flush attacks on shutdown: " + st.error().text());
  }
  return store_->Close();
}

std::int64_t SyncManager::TotalSynced() const {
  std::shared_lock lock(mu_);
  return totalSynced_;
}

std::int64_t SyncManager::SyncErrors() const {
  std::shared_lock lock(mu_);
  return syncErrors_;
}

core::Time SyncManager::LastSyncTime() const {
  std::shared_lock lock(mu_);
  return lastSyncTime_;
}

// Atomic, so read without mu_.
std::int64_t SyncManager::SyncPasses() const { return passes_.load(); }

}  // namespace mirelock::storage
