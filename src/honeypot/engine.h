// The listener engine: the trap itself. Given TCP ports it listens on each for IPv4 and for
// IPv6 (the IPv6 socket IPv6-only, so both bind), answers every connection with the port's
// fake banner, reads what the peer sends (byte by byte under the tarpit), turns the connection
// into an Attack record and hands the records, one at a time and in arrival order, to the
// installed AttackHandler on a single dispatcher thread.
//
// Listeners and connections are coroutines on the network runtime it is given (net/io_runtime.h):
// at most 1000 connections are handled at once, and beyond that new ones are closed at once
// without a banner or a record. One source address holds at most 100 of those slots (a tenth;
// an IPv4-mapped IPv6 address counts as its IPv4 address): under the tarpit a held connection
// lasts hours, and without a share one address holding them all would leave every other
// attacker unrecorded while it is itself recorded only when it lets go. A connection beyond its
// source's share is closed at once without a banner and recorded then (with an empty payload),
// so the source is banned while it still holds its share; at most one such record per source
// and second, the rest are closed without one. Records pass through a queue of 1000 whose put
// never waits: a handler that falls behind makes new records drop rather than stalling the
// network side.
//
// Every method is safe to call from any thread except Start, which one task calls once and
// which blocks. Stop may run on any thread, any number of times; only the first call acts.
// The handler may block (it bans in the firewall and writes to the store) and may call Stop;
// it must not destroy the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attack/attack.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"
#include "honeypot/banners.h"
#include "honeypot/cve.h"

namespace mirelock::net {
class IoRuntime;
}  // namespace mirelock::net

namespace mirelock::honeypot {

struct EngineState;

// The engine's settings, taken by value.
struct Config {
  std::vector<int> Ports;  // opened at Start in this order; repeats are not removed
  bool TarpitEnabled = false;
  core::Duration TarpitDelay{0};  // wait before each byte read in slow mode
  int MaxResponse = 0;            // carried from tarpit.max_response_bytes; limits nothing
  // The time of the tarpit's waits, the connection deadlines, the accept back-off, the source
  // shares' record interval, the records' Duration and the destructor's give-up; null:
  // core::SystemClock(). Outlives the engine. The records' Timestamp stays the system's.
  const core::Clock* Clock = nullptr;
};

struct Stats {
  core::Time StartTime{};         // set by New and again by Start
  std::int64_t TotalAttacks = 0;  // records queued for the handler
  std::int64_t BannedIPs = 0;     // never changed by the engine
  int ActivePorts = 0;
  std::int64_t ConnectionsNow = 0;
};

// What the engine reads on every connection and its owner replaces while it runs: the custom
// banners and the CVE signatures. Shared, so that they can be filled before the engine exists
// (the agent fetches banners and loads signatures before it opens ports); a null one is made
// by the engine, empty.
struct Stores {
  std::shared_ptr<BannerManager> Banners;
  std::shared_ptr<CVESignatures> Signatures;
};

// Receives each record; ownership passes to the handler.
using AttackHandler = std::function<void(std::unique_ptr<attack::Attack>)>;

// One open listening socket, for tests and diagnostics.
struct ListenAddress {
  int Port = 0;       // the port it was opened for
  bool IPv6 = false;  // the "[::]" socket rather than the "0.0.0.0" one
  int LocalPort = 0;  // the port it is bound to (differs from `port` only for port 0)
};

class Honeypot {
 public:
  // Opens nothing. Connections run on `runtime`, which must outlive the engine.
  Honeypot(Config config, net::IoRuntime& runtime, Stores stores = {});
  // Stops the engine if that has not happened, ends the connections it still holds and joins
  // the dispatcher.
  ~Honeypot();
  Honeypot(const Honeypot&) = delete;
  Honeypot& operator=(const Honeypot&) = delete;

  // Raises the process's open-file limit, starts the dispatcher, opens every port of the
  // configuration (printing "Warning: Failed to listen on port <port>: <reason>" for each that
  // fails), prints "Listening on <n> ports" and blocks until `ctx` is done (or Stop is called),
  // then stops. Fails with "failed to start any listeners" when no port opened; the dispatcher then
  // runs on until `ctx` is done.
  core::Status Start(const core::Context& ctx);

  // Closes every listening socket, waits until each accept loop has ended and closes the
  // record queue; records completed afterwards are dropped silently. Connections already
  // being handled run to their end. Must not be called on a network thread.
  void Stop();

  void SetAttackHandler(AttackHandler handler);
  // A positive delay turns the tarpit on with that delay, zero or less turns it off; for
  // connections accepted afterwards.
  void SetTarpitDelay(core::Duration delay);

  // Makes the active ports the given set: closes ports no longer wanted, opens new ones and
  // retries ports that failed before. Prints "Ports updated: stopped <n>, started <n>, now
  // listening on <n> ports". Ports opened here run under `ctx`: when it is cancelled or its
  // deadline passes, their listeners close and their connections end at once (as the ports
  // of Start do with Start's context); they also end through Stop or a later UpdatePorts.
  void UpdatePorts(const core::Context& ctx, const std::vector<int>& ports);

  // The engine's stores: what a connection answers with and matches against from then on.
  BannerManager& Banners() const;
  CVESignatures& Signatures() const;

  honeypot::Stats Stats() const;
  // Ports with an open listener, ascending.
  std::vector<int> ActivePortList() const;
  // Port → text of the error with which opening it failed.
  std::map<int, std::string> FailedPortList() const;
  // Every open listening socket, in opening order.
  std::vector<ListenAddress> ListenAddresses() const;

  static constexpr int kMaxConnections = 1000;
  static constexpr int kMaxConnectionsPerSource = kMaxConnections / 10;
  // The most ports a port update may set (the largest profile has 91): two listening sockets
  // each, beside the connections, stay well inside the descriptors a process can have.
  static constexpr int kMaxPorts = 1000;
  static constexpr int kQueueCapacity = 1000;
  static constexpr int kReadLimit = 4096;

 private:
  std::shared_ptr<EngineState> impl_;  // shared with the coroutines, which may outlive it
};

}  // namespace mirelock::honeypot
