// The running agent's configuration record. Platform commands change some of its fields while
// the attack pipeline, the heartbeat and other tasks read others, so every access goes through
// one lock: a reader sees each change whole or not at all.
#pragma once

#include <functional>
#include <shared_mutex>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace mirelock::config {

class Shared {
 public:
  // How a change reaches the configuration file; the default is SaveChange.
  using SaveFn =
      std::function<core::Status(const core::Context&, const std::function<void(Config&)>&)>;

  explicit Shared(Config initial, SaveFn save = {});
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // A consistent copy of the whole record.
  Config Get() const;
  // Runs `read` on the record under the shared lock; `read` must not call back into this object.
  template <typename F>
  auto Read(F&& read) const {
    std::shared_lock lock(mu_);
    return read(static_cast<const Config&>(cfg_));
  }
  // Applies `change` to the record in memory (under the exclusive lock), then persists the
  // same change through the save function and returns its result. The record in memory is
  // changed whether or not the save succeeds.
  core::Status Update(const core::Context& ctx, const std::function<void(Config&)>& change);

 private:
  mutable std::shared_mutex mu_;
  Config cfg_;  // guarded by mu_
  SaveFn save_;
};

// Applies `change` to the configuration file as a read-modify-write under the file's lock
// (LockForUpdate, then Save), so that settings the operator changed in the file while the agent
// runs are kept and only the fields that `change` touches are replaced.
core::Status SaveChange(const core::Context& ctx, const std::function<void(Config&)>& change);

}  // namespace mirelock::config
