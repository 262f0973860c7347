/*
 * Keeps the live record behind a reader/writer lock and passes each change on to a save function,
 * which by default is a locked read-modify-write of the file.
 */
#include "config/shared.h"

#include <mutex>
#include <utility>

namespace mirelock::config {

Shared::Shared(Config initial, SaveFn save)
    : cfg_(std::move(initial)), save_(save ? std::move(save) : SaveFn(SaveChange)) {}

Config Shared::Get() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

core::Status Shared::Update(const core::Context& ctx, const std::function<void(Config&)>& change) {
  {
    // The lock is released before save_ runs, so readers never wait on the file lock or the disk
    // write.
    std::unique_lock lock(mu_);
    change(cfg_);
  }
  return save_(ctx, change);
}

core::Status SaveChange(const core::Context& ctx, const std::function<void(Config&)>& change) {
  auto locked = LockForUpdate(ctx);
  if (!locked) return core::Fail(locked.error());
  // The change is reapplied to the file's current content rather than to the memory copy, so other
  // edits in the file survive.
  change(locked->Value);
  return Save(locked->Value);
}

}  // namespace mirelock::config
