// The sync manager: moves attack records from the local store to the platform. Every attack is
// stored first, then pushed at once over the stream when it is connected, or queued for the
// REST batch when the platform was reachable at the last check. A periodic pass sends the
// oldest unsynced records again until the platform acknowledges them (an attack_ack on the
// stream, or a receiver's acceptance of a REST batch), and an hourly clean-up bounds the store.
// Delivery is at least once: the platform treats a repeated attack id as the same attack.
//
// The manager knows the platform clients only through AttackStream and AttackUploader below,
// so this library needs neither the network nor the cloud client; the adapters over the real
// clients are in cloud/sync_link.h.
//
// Threads: SaveAttack, ReportBan, MarkSynced, QueueSynced, IsOnline/SetOnline and the statistics
// may be called from any thread at once. Start runs the sync and clean-up tasks on threads the
// manager owns: they end when Start's Context is done, and the destructor cancels and joins them.
// Close does not wait for them (a pass still running then fails on the closed store and logs it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "attack/attack.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"
#include "storage/store.h"

namespace mirelock::storage {

// Unsynced rows older than this are dropped by the clean-up.
inline constexpr std::chrono::hours kStaleUnsyncedAge{24};
// At most this many unsynced rows are kept; the oldest beyond it are dropped.
inline constexpr std::int64_t kMaxUnsyncedAttacks = 50000;
// How long queued acknowledgements gather before they are marked, and how many end the wait.
inline constexpr auto kAckGather = std::chrono::milliseconds(20);
inline constexpr std::size_t kAckGatherMax = 2000;

struct SyncConfig {
  std::string DataDir;
  // Records per sync pass.
  int BatchSize = 100;
  core::Duration SyncInterval = std::chrono::seconds(30);
  core::Duration CleanupInterval = std::chrono::hours(1);
  // Whether attacks may be sent over the stream.
  bool UseWebSocket = true;
  // Limit on the reachability heartbeat of each online check.
  core::Duration OnlineCheckTimeout = std::chrono::seconds(5);
  // The passes' schedule and the last sync time; null: core::SystemClock(). Outlives the
  // manager.
  const core::Clock* Clock = nullptr;
};

// The product's settings for the given data directory.
SyncConfig DefaultSyncConfig(std::string dataDir);

// What the manager needs of the stream client.
class AttackStream {
 public:
  virtual ~AttackStream() = default;
  virtual bool IsConnected() const = 0;
  // "not connected" while disconnected, otherwise the write's result.
  virtual core::Status SendAttack(const core::Context& ctx, const attack::Attack& attack) = 0;
  virtual core::Status SendBan(const core::Context& ctx, const std::string& ip,
                               const std::string& reason, const std::string& duration, int port,
                               const std::string& service) = 0;
};

// What the manager needs of the REST client.
class AttackUploader {
 public:
  virtual ~AttackUploader() = default;
  // Appends to the client's batch buffer, which flushes itself in the background when full.
  virtual void QueueAttack(attack::Attack attack) = 0;
  // Submits everything buffered as one batch.
  virtual core::Status FlushBatch(const core::Context& ctx) = 0;
  // The reachability heartbeat (empty agent id, zero counters, no addresses).
  virtual core::Status CheckReachable(const core::Context& ctx) = 0;
  // Called with the ids of every batch the receiver accepted (200/202), whichever path sent it
  // (FlushBatch, a background flush, a direct batch). Empty function: none.
  virtual void SetBatchAckCallback(std::function<void(const std::vector<std::string>&)> fn) = 0;
};

class SyncManager {
 public:
  // Opens the store in cfg.DataDir; its error is returned unchanged. Either client may be null.
  // A non-null uploader's acknowledgements are bound to MarkSynced for the manager's lifetime.
  static core::Result<std::unique_ptr<SyncManager>> NewSyncManager(
      SyncConfig cfg, std::shared_ptr<AttackUploader> cloud, std::shared_ptr<AttackStream> stream);

  // Cancels and joins the tasks, unbinds the acknowledgements; closes the store if Close was
  // not called.
  ~SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Starts the sync and clean-up tasks (first pass of each one interval later), then checks
  // reachability once. Only the first call does anything.
  void Start(const core::Context& ctx);

  // Stores the record, then pushes it (stream, else the REST queue when online). Only the
  // store's error is returned; a failed push is left to the next sync pass. A record the store
  // refused (full disk, damaged file) is still pushed once: the sync pass cannot send it again.
  core::Status SaveAttack(const attack::Attack& attack);
  // The acknowledgement handler: marks the records synced and counts them. A store failure is
  // logged and the records stay unsynced.
  void MarkSynced(const std::vector<std::string>& ids);
  // The same without waiting for the store: a task of the manager marks what is queued in one
  // transaction, gathering for up to kAckGather after the first so that a steady flow of
  // acknowledgements costs a commit per interval, not one each.
  // Close and the destructor mark what is still queued first. An acknowledgement lost before
  // its commit (a crash) only means the record is sent again.
  void QueueSynced(const std::vector<std::string>& ids);
  // Sends a ban report when the stream is connected (its result); otherwise succeeds silently.
  core::Status ReportBan(const std::string& ip, const std::string& reason,
                         const std::string& duration, int port, const std::string& service);

  bool IsOnline() const;
  void SetOnline(bool online);

  // A last flush, then closes the store and returns the result of closing it.
  core::Status Close();

  SQLiteStore& Store() { return *store_; }

  // Statistics.
  std::int64_t TotalSynced() const;
  std::int64_t SyncErrors() const;
  // The time of the last successful mark; the zero time before the first.
  core::Time LastSyncTime() const;
  // Sync passes completed (online or not), so that callers can wait for the next one.
  std::int64_t SyncPasses() const;

 private:
  struct AckSink;

  SyncManager(SyncConfig cfg, std::unique_ptr<SQLiteStore> store,
              std::shared_ptr<AttackUploader> cloud, std::shared_ptr<AttackStream> stream);

  bool streamUsable() const;
  void checkOnline(const core::Context& ctx);
  core::Status flushToCloud(const core::Context& ctx);
  void syncLoop(const core::Context& ctx);
  void cleanupLoop(const core::Context& ctx);
  void cleanup();
  void ackLoop(std::stop_token stop);
  // Waits until every queued acknowledgement has been marked.
  void flushAcks();

  const std::unique_ptr<SQLiteStore> store_;
  const std::shared_ptr<AttackUploader> cloudClient_;
  const std::shared_ptr<AttackStream> streamClient_;
  const bool useWebSocket_;
  const int batchSize_;
  const core::Duration syncInterval_;
  const core::Duration cleanupInterval_;
  const core::Duration onlineCheckTimeout_;
  const core::Clock& clock_;

  mutable std::shared_mutex mu_;
  bool online_ = false;           // guarded by mu_
  std::int64_t totalSynced_ = 0;  // guarded by mu_
  std::int64_t syncErrors_ = 0;   // guarded by mu_
  core::Time lastSyncTime_{};     // guarded by mu_
  std::atomic<std::int64_t> passes_{0};

  // Keeps the uploader's acknowledgement callback from reaching a destroyed manager.
  std::shared_ptr<AckSink> ackSink_;

  std::mutex ackMu_;
  std::condition_variable_any ackCv_;     // used with ackMu_
  std::vector<std::string> pendingAcks_;  // guarded by ackMu_
  bool ackBusy_ = false;                  // guarded by ackMu_: a batch is being marked
  // Marks queued acknowledgements; joined before the store goes away.
  std::jthread ackTask_;

  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  // Last: joined first by the destructor, before anything the tasks use goes away.
  std::vector<std::jthread> tasks_;
};

}  // namespace mirelock::storage
