// The sync manager's view of the platform clients: adapters that let storage::SyncManager send
// over the stream and the REST batch without the storage library knowing the network.
//
// The adapters hold the clients by reference: each client must outlive its adapter and every
// copy of the shared pointer (the agent owns both and destroys the sync manager first).
#pragma once

#include <memory>

#include "cloud/client.h"
#include "cloud/stream.h"
#include "storage/sync.h"

namespace mirelock::cloud {

// IsConnected, SendAttack and SendBan of the stream client.
std::shared_ptr<storage::AttackStream> NewAttackStream(StreamClient& stream);
// QueueAttack, FlushBatch and SetBatchAckCallback of the REST client; CheckReachable is its
// heartbeat with an empty agent id, zero counters and no addresses.
std::shared_ptr<storage::AttackUploader> NewAttackUploader(Client& client);

}  // namespace mirelock::cloud
