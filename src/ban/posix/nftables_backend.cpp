// The nftables backend: table "inet mirelock" with the sets ban4 and ban6, whose elements carry
// the ban's duration as a kernel timeout (the kernel lifts the ban at expiry), and two base
// chains that drop packets from and to members. Command text is built only from addresses that
// have been parsed and written back in canonical form, never from the caller's text; a single
// ban's element goes to the kernel as netlink directly, with the parsed address as its key.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "ban/backend.h"
#include "core/ip.h"
#include "platform/nftables.h"

namespace mirelock::ban {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTable = platform::kNftTable;
constexpr std::string_view kTableName = platform::kNftTableName;

// Applied before the first change a process makes (and again when the table vanished): "add" is
// idempotent for the table, sets and chains, and the flush + add of our own chains' rules in the
// same transaction leaves exactly one copy of each. Reading never applies it, so listing in a
// namespace without our table creates nothing.
const std::string& setupCommands() {
  static const std::string commands =
      platform::NftAddTableCommand() +
      fmt::format(
          "add set {0} ban4 {{ type ipv4_addr; flags timeout; }}\n"
          "add set {0} ban6 {{ type ipv6_addr; flags timeout; }}\n"
          "add chain {0} ban_input {{ type filter hook input priority filter - 10; policy "
          "accept; }}\n"
          "add chain {0} ban_output {{ type filter hook output priority filter - 10; policy "
          "accept; }}\n"
          "flush chain {0} ban_input\n"
          "flush chain {0} ban_output\n"
          "add rule {0} ban_input ip saddr @ban4 drop\n"
          "add rule {0} ban_input ip6 saddr @ban6 drop\n"
          "add rule {0} ban_output ip daddr @ban4 drop\n"
          "add rule {0} ban_output ip6 daddr @ban6 drop\n",
          kTable);
  return commands;
}

// Kernel timeouts: at least 1 s (a zero timeout would mean "never expires"), at most ten years.
constexpr milliseconds kMinTimeout{1000};
constexpr milliseconds kMaxTimeout =
    std::chrono::duration_cast<milliseconds>(DurationPermanent * 10);
// Batches up to this size update the IsBanned snapshot; larger ones discard it.
constexpr std::size_t kRememberLimit = 256;
// How long a listing answers IsBanned before the sets are read again.
constexpr auto kSnapshotTTL = std::chrono::seconds(1);

struct Element {
  const char* Set;     // "ban4" or "ban6"
  std::string Addr;    // canonical text; IPv4-mapped IPv6 addresses go to ban4 as IPv4
  core::IPAddress IP;  // the same address

  std::span<const std::uint8_t> key() const {
    return std::span<const std::uint8_t>(IP.bytes()).first(IP.Is4() ? 4 : 16);
  }
};

core::Result<Element> toElement(const std::string& ip) {
  auto a = core::IPAddress::ParseOrError(ip);
  if (!a) return core::Fail(a.error());
  const core::IPAddress u = a->Unmap();
  return Element{u.Is4() ? "ban4" : "ban6", u.String(), u};
}

milliseconds timeoutOf(Duration d) {
  auto ms = std::chrono::ceil<milliseconds>(d);
  return std::clamp(ms, kMinTimeout, kMaxTimeout);
}

std::string firstLine(const std::string& s) {
  const auto nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

bool isExists(const core::Error& e) { return e.text().find("File exists") != std::string::npos; }
bool isNotFound(const core::Error& e) {
  return e.text().find("No such file or directory") != std::string::npos;
}

// libnftables echoes the whole failing command under its message; for a batch of thousands of
// elements only the message itself is useful.
core::Error nftError(std::string_view what, const core::Error& e) {
  return core::Error::Wrap(what, core::Error(firstLine(e.text())));
}

struct Listed {
  std::string Addr;
  // Remaining lifetime; nullopt for an element without timeout.
  std::optional<std::chrono::seconds> Expires;
};

// Elements of the sets in a JSON listing ("nft -j list set" / "get element").
std::vector<Listed> parseElements(const std::string& json) {
  std::vector<Listed> out;
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) return out;
  for (const auto& item : doc["nftables"]) {
    if (!item.is_object() || !item.contains("set")) continue;
    const auto& set = item["set"];
    if (!set.contains("elem") || !set["elem"].is_array()) continue;
    for (const auto& el : set["elem"]) {
      if (el.is_string()) {
        out.push_back({el.get<std::string>(), std::nullopt});
      } else if (el.is_object() && el.contains("elem") && el["elem"].is_object()) {
        const auto& inner = el["elem"];
        if (!inner.contains("val") || !inner["val"].is_string()) continue;
        Listed l{inner["val"].get<std::string>(), std::nullopt};
        if (inner.contains("expires") && inner["expires"].is_number_integer()) {
          l.Expires = std::chrono::seconds(inner["expires"].get<std::int64_t>());
        } else if (inner.contains("timeout")) {
          l.Expires = std::chrono::seconds(0);  // expiring this very second
        }
        out.push_back(std::move(l));
      }
    }
  }
  return out;
}

// nft's time notation, e.g. "6d23h59m59s988ms".
std::optional<milliseconds> parseNftTime(std::string_view t) {
  using namespace std::chrono;
  milliseconds total{0};
  if (t.empty()) return std::nullopt;
  while (!t.empty()) {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') v = v * 10 + (t[n++] - '0');
    if (n == 0) return std::nullopt;
    t.remove_prefix(n);
    if (t.starts_with("ms")) {
      total += milliseconds(v);
      t.remove_prefix(2);
    } else if (!t.empty() && (t[0] == 'd' || t[0] == 'h' || t[0] == 'm' || t[0] == 's')) {
      const char u = t[0];
      total += u == 'd'   ? duration_cast<milliseconds>(hours(24 * v))
               : u == 'h' ? duration_cast<milliseconds>(hours(v))
               : u == 'm' ? duration_cast<milliseconds>(minutes(v))
                          : duration_cast<milliseconds>(seconds(v));
      t.remove_prefix(1);
    } else {
      return std::nullopt;
    }
  }
  return total;
}

// The remaining lifetime in the text of "get element" (nft prints that one as text even when
// asked for JSON): "elements = { 192.0.2.1 timeout 1h expires 59m59s992ms }". nullopt for an
// element without expiry.
std::optional<milliseconds> remainingOf(std::string_view text) {
  const auto at = text.find(" expires ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 9);
  rest = rest.substr(0, rest.find_first_of(" ,}\n"));
  if (auto ms = parseNftTime(rest)) return ms;
  return milliseconds(0);
}

// nft's time notation for a timeout. A single large unit ("604800000ms") overflows nft's
// parser, so the value is written in days, hours, minutes, seconds and milliseconds.
std::string formatNftTime(milliseconds t) {
  using namespace std::chrono;
  std::string out;
  auto part = [&](auto unit, const char* suffix) {
    const auto n = duration_cast<decltype(unit)>(t);
    if (n.count() > 0) {
      fmt::format_to(std::back_inserter(out), "{}{}", n.count(), suffix);
      t -= duration_cast<milliseconds>(n);
    }
  };
  part(duration<std::int64_t, std::ratio<86400>>{}, "d");
  part(hours{}, "h");
  part(minutes{}, "m");
  part(seconds{}, "s");
  part(milliseconds{}, "ms");
  return out.empty() ? "0s" : out;
}

// Canonical texts of IPv4 and IPv6 addresses never coincide, so the address alone is the key.
const std::string& key(const Element& e) { return e.Addr; }

// The IPv6 set's element an IPv4-mapped text names literally ("::ffff:192.0.2.1" as it is
// listed). Such an element only appears when someone else added it: our own bans of that text
// go to ban4. nullopt for every other text.
std::optional<Element> mappedElement(const std::string& ip) {
  auto a = core::IPAddress::Parse(ip);
  if (!a || !a->Is4In6()) return std::nullopt;
  return Element{"ban6", a->String(), *a};
}

class NftablesBackend final : public Backend {
 public:
  explicit NftablesBackend(std::unique_ptr<platform::NftSession> nft) : nft_(std::move(nft)) {}

  core::Status Ban(const std::string& ip, Duration duration, const std::string&) override {
    auto el = toElement(ip);
    if (!el) return core::Fail(el.error());
    if (auto s = ensureSetUp(); !s) return s;
    const milliseconds timeout = timeoutOf(duration);
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto created = nft_->CreateElement(kTableName, el->Set, el->key(), timeout);
      if (created) {
        remember(*el, timeout);
        return {};
      }
      if (isNotFound(created.error()) && restoreTable()) continue;
      if (!isExists(created.error()))
        return core::Fail(nftError("failed to ban " + el->Addr, created.error()));
      // Already there: keep whichever of the two bans lasts longer.
      auto got = nft_->Run(fmt::format("get element {} {} {{ {} }}", kTable, el->Set, el->Addr));
      if (!got) {
        if (isNotFound(got.error())) continue;  // expired meanwhile: create it again
        return core::Fail(nftError("failed to read " + el->Addr, got.error()));
      }
      const auto remaining = remainingOf(*got);
      if (!remaining || *remaining >= timeout) return {};
      auto replaced = nft_->Run(replaceCommand({*el}, timeout));
      if (replaced) {
        remember(*el, timeout);
        return {};
      }
      if (!isNotFound(replaced.error()))
        return core::Fail(nftError("failed to ban " + el->Addr, replaced.error()));
    }
    return core::Fail(core::Errorf("failed to ban {}: the element keeps changing", el->Addr));
  }

  std::vector<core::Status> BanMany(std::span<const std::string> ips, Duration duration,
                                    const std::string&) override {
    std::vector<core::Status> results(ips.size());
    const milliseconds timeout = timeoutOf(duration);
    std::vector<Element> elems;
    constexpr std::size_t kInvalid = static_cast<std::size_t>(-1);
    std::vector<std::size_t> elemOf(ips.size(), kInvalid);   // element of each address
    std::unordered_map<std::string_view, std::size_t> seen;  // views into elems (reserved)
    elems.reserve(ips.size());
    seen.reserve(ips.size());
    for (std::size_t i = 0; i < ips.size(); ++i) {
      auto el = toElement(ips[i]);
      if (!el) {
        results[i] = core::Fail(el.error());
        continue;
      }
      auto it = seen.find(el->Addr);
      if (it == seen.end()) {
        elems.push_back(std::move(*el));
        it = seen.emplace(elems.back().Addr, elems.size() - 1).first;
      }
      elemOf[i] = it->second;
    }
    if (elems.empty()) return results;

    core::Status applied = ensureSetUp();
    if (applied) applied = applyMany(elems, timeout);
    for (std::size_t i = 0; i < ips.size(); ++i) {
      if (elemOf[i] != kInvalid) results[i] = applied;
    }
    if (applied) {
      if (elems.size() <= kRememberLimit) {
        for (const auto& e : elems) remember(e, timeout);
      } else {
        std::lock_guard lock(snapMu_);
        snapshot_.reset();  // cheaper to read the sets again than to track a bulk change
      }
    }
    return results;
  }

  // Reasons are not kept in the sets: the whole list is one transaction.
  std::vector<core::Status> BanManyWithReasons(std::span<const std::string> ips, Duration duration,
                                               std::span<const std::string>) override {
    return BanMany(ips, duration, std::string());
  }

  core::Result<bool> IsBanned(const std::string& ip) override {
    auto el = toElement(ip);
    if (!el) return core::Fail(el.error());
    std::lock_guard lock(snapMu_);
    const auto now = SteadyClock::now();
    if (!snapshot_ || now - snapshotAt_ > kSnapshotTTL) {
      auto listed = listLocked();
      if (!listed) return core::Fail(listed.error());
    }
    auto active = [&](const std::string& k) {
      auto it = snapshot_->find(k);
      return it != snapshot_->end() && now < it->second;
    };
    if (active(key(*el))) return true;
    const auto mapped = mappedElement(ip);
    return mapped && active(key(*mapped));
  }

  core::Result<std::vector<std::string>> ListBanned() override {
    std::lock_guard lock(snapMu_);
    return listLocked();
  }

  // An IPv4-mapped text names the mapped element of ban6 when that exists (it is what a
  // listing shows), and otherwise the ban4 element that Ban made of the same text; the other
  // set is left alone, so lifting one listed element never lifts a different one.
  core::Status Unban(const std::string& ip) override {
    auto el = toElement(ip);
    if (!el) return core::Fail(el.error());
    if (const auto mapped = mappedElement(ip)) {
      auto deleted = deleteElement(*mapped);
      if (!deleted) return core::Fail(deleted.error());
      if (*deleted) return {};
    }
    auto deleted = deleteElement(*el);
    if (!deleted) return core::Fail(deleted.error());
    return {};
  }

  std::string Name() const override { return std::string(kBackendNftables); }

 private:
  static std::string elementList(const std::vector<Element>& elems, const char* set,
                                 milliseconds timeout) {
    std::string out;
    for (const auto& e : elems) {
      if (std::string_view(e.Set) != set) continue;
      if (!out.empty()) out += ", ";
      fmt::format_to(std::back_inserter(out), "{} timeout {}", e.Addr, formatNftTime(timeout));
    }
    return out;
  }

  // "create" fails on an existing element instead of touching its timeout.
  static std::string createCommand(const std::vector<Element>& elems, milliseconds timeout) {
    std::string cmd;
    for (const char* set : {"ban4", "ban6"}) {
      const std::string list = elementList(elems, set, timeout);
      if (!list.empty())
        fmt::format_to(std::back_inserter(cmd), "create element {} {} {{ {} }}\n", kTable, set,
                       list);
    }
    return cmd;
  }

  // Replaces existing elements with a new timeout: delete and re-add in one transaction.
  static std::string replaceCommand(const std::vector<Element>& elems, milliseconds timeout) {
    std::string cmd;
    for (const char* set : {"ban4", "ban6"}) {
      std::string names;
      for (const auto& e : elems) {
        if (std::string_view(e.Set) != set) continue;
        if (!names.empty()) names += ", ";
        names += e.Addr;
      }
      if (names.empty()) continue;
      fmt::format_to(std::back_inserter(cmd), "delete element {} {} {{ {} }}\n", kTable, set,
                     names);
      fmt::format_to(std::back_inserter(cmd), "add element {} {} {{ {} }}\n", kTable, set,
                     elementList(elems, set, timeout));
    }
    return cmd;
  }

  // One transaction for new elements; when some exist already, the sets are read once and the
  // list split into new ones (created), shorter ones (replaced) and longer ones (kept).
  core::Status applyMany(const std::vector<Element>& elems, milliseconds timeout) {
    auto created = nft_->Run(createCommand(elems, timeout));
    if (!created && isNotFound(created.error()) && restoreTable()) {
      created = nft_->Run(createCommand(elems, timeout));
    }
    if (created) return {};
    core::Error last = created.error();
    for (int attempt = 0; attempt < 3 && (isExists(last) || isNotFound(last)); ++attempt) {
      std::unordered_map<std::string, std::optional<std::chrono::seconds>> existing;
      {
        std::lock_guard lock(snapMu_);
        auto listed = readSets();
        if (!listed) return core::Fail(nftError("failed to read the ban sets", listed.error()));
        for (auto& [k, expires] : *listed) existing.emplace(k, expires);
      }
      std::vector<Element> fresh, longer;
      for (const auto& e : elems) {
        auto it = existing.find(key(e));
        if (it == existing.end()) {
          fresh.push_back(e);
        } else if (it->second && *it->second < timeout) {
          longer.push_back(e);
        }
      }
      const std::string cmd = createCommand(fresh, timeout) + replaceCommand(longer, timeout);
      if (cmd.empty()) return {};
      auto r = nft_->Run(cmd);
      if (r) return {};
      last = r.error();
    }
    return core::Fail(nftError("failed to ban addresses", last));
  }

  // Both sets' elements with their remaining lifetimes, keyed by key(). A set (or the whole
  // table) that does not exist holds no bans.
  core::Result<std::vector<std::pair<std::string, std::optional<std::chrono::seconds>>>>
  readSets() {
    std::vector<std::pair<std::string, std::optional<std::chrono::seconds>>> out;
    for (const char* set : {"ban4", "ban6"}) {
      auto json = nft_->RunJson(fmt::format("list set {} {}", kTable, set));
      if (!json && isNotFound(json.error())) continue;
      if (!json) return core::Fail(json.error());
      for (auto& l : parseElements(*json)) {
        out.emplace_back(std::move(l.Addr), l.Expires);
      }
    }
    return out;
  }

  // Lists both sets and refreshes the IsBanned snapshot from the same reading.
  core::Result<std::vector<std::string>> listLocked() {
    const auto now = SteadyClock::now();
    auto sets = readSets();
    if (!sets) return core::Fail(nftError("failed to list nftables bans", sets.error()));
    std::unordered_map<std::string, SteadyClock::time_point> snap;
    std::vector<std::string> out;
    out.reserve(sets->size());
    for (auto& [k, expires] : *sets) {
      // Whole seconds are rounded down by nft; the element lives up to one second longer.
      const auto until =
          expires ? now + *expires + std::chrono::seconds(1) : SteadyClock::time_point::max();
      out.push_back(k);
      snap.emplace(std::move(k), until);
    }
    snapshot_ = std::move(snap);
    snapshotAt_ = now;
    return out;
  }

  // Deletes one element; false when it was not there (or our table is absent).
  core::Result<bool> deleteElement(const Element& e) {
    auto r = nft_->Run(fmt::format("delete element {} {} {{ {} }}", kTable, e.Set, e.Addr));
    if (!r && !isNotFound(r.error()))
      return core::Fail(nftError("failed to unban " + e.Addr, r.error()));
    {
      std::lock_guard lock(snapMu_);
      if (snapshot_) snapshot_->erase(key(e));
    }
    return r.has_value();
  }

  core::Status ensureSetUp() {
    if (setUp_.load(std::memory_order_acquire)) return {};
    if (auto r = nft_->Run(setupCommands()); !r)
      return core::Fail(nftError("failed to set up nftables", r.error()));
    setUp_.store(true, std::memory_order_release);
    return {};
  }

  // Creating a new element fails with "No such file or directory" only when our set is gone
  // (someone flushed the ruleset): build the table again rather than fail every ban from now
  // on. The setup is idempotent, so a wrong guess costs one transaction.
  bool restoreTable() { return nft_->Run(setupCommands()).has_value(); }

  void remember(const Element& e, milliseconds timeout) {
    std::lock_guard lock(snapMu_);
    if (snapshot_) (*snapshot_)[key(e)] = SteadyClock::now() + timeout;
  }

  std::unique_ptr<platform::NftSession> nft_;
  std::atomic<bool> setUp_{false};  // setupCommands() applied by this backend
  std::mutex snapMu_;
  // guarded by snapMu_: what the sets held at the last listing, kept up to date with our own
  // changes, with each element's end of life.
  std::optional<std::unordered_map<std::string, SteadyClock::time_point>> snapshot_;
  SteadyClock::time_point snapshotAt_;  // guarded by snapMu_
};

}  // namespace

core::Result<std::unique_ptr<Backend>> NewNftablesBackend() {
  auto unavailable = [](const std::string& cause) {
    return core::Errorf(
        "nftables ban backend unavailable ({}): it needs root (CAP_NET_ADMIN) and kernel "
        "nf_tables support; set ban.backend to \"none\" to run without enforcing bans",
        cause);
  };
  auto nft = platform::NftSession::Open();
  if (!nft) return core::Fail(unavailable(nft.error().text()));
  // A read that every working kernel answers, so that construction changes nothing.
  if (auto r = (*nft)->Run("list tables inet"); !r)
    return core::Fail(unavailable(firstLine(r.error().text())));
  return std::unique_ptr<Backend>(new NftablesBackend(std::move(*nft)));
}

}  // namespace mirelock::ban
