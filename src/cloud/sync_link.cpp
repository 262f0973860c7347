/*
 * Adapts the platform's stream client and REST client to the storage library's AttackStream and
 * AttackUploader interfaces, so the sync manager can send attacks and bans without depending on
 * the network code. Each adapter forwards its calls unchanged to a client it holds by reference.
 * The two factory functions wrap the adapters in shared pointers typed as the storage interfaces.
 */
#include "cloud/sync_link.h"

#include <utility>

namespace mirelock::cloud {

namespace {

class StreamLink final : public storage::AttackStream {
 public:
  explicit StreamLink(StreamClient& stream) : stream_(stream) {}
  bool IsConnected() const override { return stream_.IsConnected(); }
  core::Status SendAttack(const core::Context& ctx, const attack::Attack& attack) override {
    return stream_.SendAttack(ctx, attack);
  }
  core::Status SendBan(const core::Context& ctx, const std::string& ip, const std::string& reason,
                       const std::string& duration, int port, const std::string& service) override {
    return stream_.SendBan(ctx, ip, reason, duration, port, service);
  }

 private:
  StreamClient& stream_;
};

class UploadLink final : public storage::AttackUploader {
 public:
  explicit UploadLink(Client& client) : client_(client) {}
  void QueueAttack(attack::Attack attack) override { client_.QueueAttack(std::move(attack)); }
  core::Status FlushBatch(const core::Context& ctx) override { return client_.FlushBatch(ctx); }
  // Reachability is probed by sending a heartbeat built from a default request; only success or
  // the error matters, and the response itself is dropped.
  core::Status CheckReachable(const core::Context& ctx) override {
    auto resp = client_.Heartbeat(ctx, HeartbeatRequest{});
    if (!resp) return core::Fail(resp.error());
    return {};
  }
  void SetBatchAckCallback(std::function<void(const std::vector<std::string>&)> fn) override {
    client_.SetBatchAckCallback(std::move(fn));
  }

 private:
  Client& client_;
};

}  // namespace

std::shared_ptr<storage::AttackStream> NewAttackStream(StreamClient& stream) {
  return std::make_shared<StreamLink>(stream);
}

std::shared_ptr<storage::AttackUploader> NewAttackUploader(Client& client) {
  return std::make_shared<UploadLink>(client);
}

}  // namespace mirelock::cloud
