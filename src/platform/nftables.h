// An in-process nftables session (libnftables): commands in nft's own language, run without
// starting any process, plus the one change made per attack sent as netlink directly. Only code
// that builds command text from validated values may use it: text handed to Run is parsed as nft
// commands, so it must never contain outside input.
//
// The session acts on a network namespace through netlink sockets opened with the session,
// but libnftables may reopen that socket on the calling thread (an interrupted dump): open and
// use a session only on threads of one namespace. One session serialises its own calls and may
// be shared between such threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

struct nft_ctx;

namespace mirelock::platform {

// The program's one nftables table, shared by the ban backend's sets and chains and the managed
// rules' chain: family inet, name "mirelock", no flags.
inline constexpr std::string_view kNftTableName = "mirelock";   // of the family inet
inline constexpr std::string_view kNftTable = "inet mirelock";  // as commands name it

// The command, with its line feed, that creates that table when it is missing and leaves an
// existing one, and everything in it, as it is. Whoever adds something to the table runs it
// first in the same transaction, so that the table never exists half set up.
inline std::string NftAddTableCommand() { return "add table " + std::string(kNftTable) + "\n"; }

class NftSession {
 public:
  // Fails when the calling thread lacks CAP_NET_ADMIN or libnftables cannot create a context.
  static core::Result<std::unique_ptr<NftSession>> Open();
  ~NftSession();
  NftSession(const NftSession&) = delete;
  NftSession& operator=(const NftSession&) = delete;

  // Runs one or more commands (separated by line feeds) as one transaction: all apply or none.
  // Returns nft's text output (empty for commands that change things). On failure the error
  // text is libnftables' own message, e.g. "Error: Could not process rule: Operation not
  // permitted" followed by the offending command.
  core::Result<std::string> Run(std::string_view commands);
  // Same, with the output (of list commands) in nft's JSON form.
  core::Result<std::string> RunJson(std::string_view commands);

  // The one change made per attack, without the command language: creates the element `key`
  // (an address in network byte order, 4 or 16 bytes as the set's type) with `timeout` in the
  // set `set` of the table "inet <table>", as one netlink transaction straight to the kernel.
  // Fails, in Run's words, with "Error: Could not process rule: File exists" when the element
  // is already there and "... No such file or directory" when the table or set is missing.
  core::Status CreateElement(std::string_view table, std::string_view set,
                             std::span<const std::uint8_t> key, std::chrono::milliseconds timeout);

 private:
  NftSession(nft_ctx* ctx, int sock) : ctx_(ctx), sock_(sock) {}
  core::Result<std::string> run(std::string_view commands, bool json);

  std::mutex mu_;
  nft_ctx* ctx_;           // guarded by mu_
  int sock_ = -1;          // netlink socket of CreateElement; guarded by mu_
  std::uint32_t seq_ = 0;  // guarded by mu_
};

}  // namespace mirelock::platform
