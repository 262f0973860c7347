/*
 * Counts the connection slots each canonical source address holds, in one map under one mutex.
 * Admit checks the source's share before asking the caller for a global slot, so a source already
 * at its share never uses one up. It rate-limits the recording of over-share attempts through each
 * entry's LastRecorded. Release undoes one Admitted. Entries live only while Held is positive, so
 * a source's last record time is forgotten once it holds nothing.
 */
#include "honeypot/source_share.h"

namespace mirelock::honeypot {

namespace ip = boost::asio::ip;

SourceShares::SourceShares(int share, Clock::duration recordInterval)
    : share_(share), recordInterval_(recordInterval) {}

ip::address SourceShares::Canonical(const ip::address& source) {
  if (!source.is_v6()) return source;
  ip::address_v6 v6 = source.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  // Clears the zone, so the same link-local address seen through two interfaces counts as one
  // source.
  v6.scope_id(0);
  return v6;
}

SourceShares::Verdict SourceShares::Admit(const ip::address& source, Clock::time_point now,
                                          const std::function<bool()>& takeSlot) {
  const ip::address key = Canonical(source);
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  if (it != sources_.end() && it->second.Held >= share_) {
    Entry& e = it->second;
    // The first over-share attempt is always recorded. With a one-second interval, attempts at 0
    // s, 0.5 s and 1.2 s give OverShare, OverShareQuiet and OverShare.
    if (e.Recorded && now - e.LastRecorded < recordInterval_) return Verdict::OverShareQuiet;
    e.Recorded = true;
    e.LastRecorded = now;
    return Verdict::OverShare;
  }
  // takeSlot runs while mu_ is held. A refusal leaves the map unchanged, so NoSlot creates no
  // empty entry.
  if (!takeSlot()) return Verdict::NoSlot;
  if (it == sources_.end()) it = sources_.emplace(key, Entry{}).first;
  ++it->second.Held;
  return Verdict::Admitted;
}

void SourceShares::Release(const ip::address& source) {
  const ip::address key = Canonical(source);
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  // A source with no entry is ignored.
  if (it == sources_.end()) return;
  // The entry goes with the last slot: the map holds only sources that hold something.
  if (--it->second.Held <= 0) sources_.erase(it);
}

int SourceShares::Held(const ip::address& source) const {
  std::lock_guard lock(mu_);
  auto it = sources_.find(Canonical(source));
  return it == sources_.end() ? 0 : it->second.Held;
}

std::size_t SourceShares::Sources() const {
  std::lock_guard lock(mu_);
  return sources_.size();
}

}  // namespace mirelock::honeypot
