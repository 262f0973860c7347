// The engine's account of how many connection slots each source address holds, so that one
// address cannot take every slot and blind the honeypot to everyone else. Internal to the
// engine (this header includes Asio).
//
// An IPv4-mapped IPv6 address counts as its IPv4 address, and an IPv6 address without its zone.
// Safe for concurrent use; every operation takes one short lock.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace mirelock::honeypot {

class SourceShares {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    Admitted,        // the source's count and a global slot were taken; Release gives both back
    NoSlot,          // the source is within its share but no global slot was free
    OverShare,       // the source holds its whole share: record this attempt and close it
    OverShareQuiet,  // as OverShare, but one was recorded less than recordInterval ago: close
  };

  // `share`: slots one source may hold at once. `recordInterval`: at most one over-share
  // attempt of a source is recorded per interval, so that a source that keeps connecting
  // cannot fill the record queue in place of the slots.
  SourceShares(int share, Clock::duration recordInterval);

  // Decides about a new connection from `source`. Within the share, `takeSlot` is asked for a
  // global slot (under the lock, so it must not block); only when it gives one is the
  // connection Admitted and counted.
  Verdict Admit(const boost::asio::ip::address& source, Clock::time_point now,
                const std::function<bool()>& takeSlot);
  // Gives back one slot counted for `source` by Admit.
  void Release(const boost::asio::ip::address& source);

  // Slots `source` holds now.
  int Held(const boost::asio::ip::address& source) const;
  // Sources that hold at least one slot.
  std::size_t Sources() const;

  // The address under which `source` is counted.
  static boost::asio::ip::address Canonical(const boost::asio::ip::address& source);

 private:
  struct Entry {
    int Held = 0;
    Clock::time_point LastRecorded{};  // of the last over-share attempt recorded
    bool Recorded = false;
  };

  const int share_;
  const Clock::duration recordInterval_;
  mutable std::mutex mu_;
  std::unordered_map<boost::asio::ip::address, Entry> sources_;  // guarded by mu_
};

}  // namespace mirelock::honeypot
