/*
 * Simulates the platform side for an agent. HandleHttp routes plain requests, while OpenWebSocket,
 * OnMessage and OnClose drive the stream and register sockets, and every request, connect, message
 * and disconnect is recorded as a numbered Arrival. Tests steer it through the /_sim/ control
 * paths or the Set* methods, which set canned overrides in rules_, the auth, ack and release
 * modes, and the reported version, all guarded by mu_. Recorded arrivals feed WaitFor, the
 * /_sim/arrivals list, the attack list endpoint and the HTML page at the root. Registration over
 * HTTP or over the register socket upserts an entry in fleet_ keyed by hostname, which the fleet
 * endpoint serves.
 */
#include "state.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <set>
#include <utility>

#include "core/time.h"

namespace mirelock::platformsim {

using nlohmann::json;

namespace {

// Receiver ids accepted under /receivers/<id>/. kReceiverRegions is read at the same index for the
// receivers list, so both arrays must keep the same order and length.
constexpr std::string_view kReceiverIDs[] = {"eu02", "us-east", "asia"};
constexpr std::string_view kReceiverRegions[] = {"eu-west", "us-east", "asia-southeast"};

// Compares byte by byte after lower-casing. The cast to unsigned char keeps bytes above 127 from
// reaching std::tolower as negative values, for which its behaviour is undefined.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Header names are matched without regard to case, as HTTP requires. When a header is repeated,
// the first one in list order wins.
std::optional<std::string> headerOf(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

// Parses without throwing: malformed or empty text yields a null json, so callers test is_object()
// instead of catching exceptions.
json parseOrNull(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  return j.is_discarded() ? json() : j;
}

std::string nowText() { return core::FormatRFC3339Nano(core::Now(), true); }

HttpOut jsonOut(int status, const json& body) {
  return HttpOut{status, "application/json", body.dump()};
}

// Every error answer has the shape {"error": message}.
HttpOut errorOut(int status, std::string_view message) {
  return jsonOut(status, json{{"error", message}});
}

// Drops dashes and upper-cases the rest, so "ab-cd-12" and "ABCD12" both become "ABCD12".
// registerAnswers compares registration codes in this form.
std::string normaliseCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Escapes the five characters that matter in HTML text and attribute values. page() runs every
// table cell and the base URL through it.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A member as display text: strings bare, everything else as JSON.
std::string cell(const json& obj, std::string_view key) {
  // Non-objects and absent or null members give an empty string. A number such as 22 gives "22",
  // and an object or array gives its JSON text.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A request target split into its path, its raw query text and its decoded query parameters.
struct Target {
  std::string Path;
  std::string Query;
  std::vector<std::pair<std::string, std::string>> Params;  // decoded

  // Returns the first parameter with this exact name, so ?a=1&a=2 gives "1". An absent name gives
  // nullopt, and a bare key such as ?a gives an empty string.
  std::optional<std::string> Param(std::string_view name) const {
    for (const auto& [k, v] : Params) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// For "/x?limit=5" this yields Path "/x", Query "limit=5" and Params [(limit, 5)]. Path and Query
// keep their percent-encoding; only Params are decoded.
Target parseTarget(const std::string& target) {
  Target t;
  auto parsed = boost::urls::parse_origin_form(target);
  // When the target is not valid origin form, the code falls back to splitting at the first '?'
  // and leaves Params empty, so Param() then finds nothing.
  if (!parsed) {
    const auto q = target.find('?');
    t.Path = target.substr(0, q);
    if (q != std::string::npos) t.Query = target.substr(q + 1);
    return t;
  }
  t.Path = std::string(parsed->encoded_path());
  t.Query = std::string(parsed->encoded_query());
  for (const auto& p : parsed->params()) t.Params.emplace_back(p.key, p.has_value ? p.value : "");
  return t;
}

// What every arrival of a request records of it: where it came in and what it asked.
Arrival requestArrival(std::string channel, const HttpIn& in, const Target& t,
                       const std::string& receiver, const std::string& endpoint) {
  // Body, JSON, Type, Status and Connection are left for the caller to fill, since they differ
  // between HTTP requests and socket connects.
  Arrival a;
  a.Channel = std::move(channel);
  a.Receiver = receiver;
  a.Method = in.Method;
  a.Path = t.Path;
  a.Endpoint = endpoint;
  a.Query = t.Query;
  a.Headers = in.Headers;
  return a;
}

// Built-in signatures for the CVE endpoint: public, well-known payload markers.
json defaultSignatures() {
  // Each entry carries its pattern as regular-expression text, served as is in the signatures list
  // and not compiled here.
  return json::array({
      {{"cve_id", "CVE-2021-44228"},
       {"name", "Log4Shell JNDI lookup"},
       {"pattern", R"(\$\{jndi:(ldap|rmi|dns)s?://)"},
       {"severity", "CRITICAL"},
       {"cvss_score", 10.0}},
      {{"cve_id", "CVE-2014-6271"},
       {"name", "Shellshock"},
       {"pattern", R"(\(\)\s*\{\s*:;\s*\})"},
       {"severity", "CRITICAL"},
       {"cvss_score", 9.8}},
      {{"cve_id", "CVE-2017-5638"},
       {"name", "Struts Content-Type OGNL injection"},
       {"pattern", R"(%\{\(#[a-z_]+=)"},
       {"severity", "CRITICAL"},
       {"cvss_score", 10.0}},
  });
}

}  // namespace

// Splits "/receivers/eu02/health" into ("eu02", "/health") and "/receivers/eu02" into ("eu02",
// "/"). Any path outside the prefix comes back whole with an empty receiver, which callers treat
// as the platform itself.
std::pair<std::string, std::string> SplitReceiver(const std::string& path) {
  constexpr std::string_view prefix = "/receivers/";
  if (!path.starts_with(prefix)) return {"", path};
  const auto rest = path.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return {rest, "/"};
  return {rest.substr(0, slash), rest.substr(slash)};
}

// auth_, ack_, ack_delay_, release_ and version_ start as copies of the options. They are the
// values later changed by the Set* methods and /_sim/mode, while options_ itself stays as given.
State::State(Options options, std::unique_ptr<Signer> signer)
    : options_(std::move(options)),
      signer_(std::move(signer)),
      auth_(options_.Auth),
      ack_(options_.Ack),
      ack_delay_(options_.AckDelay),
      release_(options_.Release),
      version_(options_.Version) {}

void State::SetBaseURL(std::string base) {
  std::lock_guard lock(mu_);
  base_ = std::move(base);
}

std::string State::BaseURL() const {
  std::lock_guard lock(mu_);
  return base_;
}

// Appends /receivers/<id> to whatever SetBaseURL stored, reading it under mu_ through BaseURL.
std::string State::ReceiverURL(std::string_view id) const {
  return BaseURL() + "/receivers/" + std::string(id);
}

// Stamps the arrival under mu_ with the next sequence number and the wall-clock time, so numbers
// rise strictly in recording order. It then wakes every WaitFor caller.
std::uint64_t State::record(Arrival a) {
  std::lock_guard lock(mu_);
  a.Seq = next_seq_++;
  a.Time = std::chrono::system_clock::now();
  const auto seq = a.Seq;
  arrivals_.push_back(std::move(a));
  arrived_.notify_all();
  return seq;
}

std::optional<Override> State::takeOverride(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (!it->Method.empty() && it->Method != method) continue;
    const bool prefix = it->Path.ends_with('*');
    const std::string_view want =
        prefix ? std::string_view(it->Path).substr(0, it->Path.size() - 1) : it->Path;
    if (prefix ? !path.starts_with(want) : path != want) continue;
    // Copied before the count is decremented, so the returned Times still shows the count from
    // before this use.
    Override answer = it->Answer;
    // std::next(it).base() is the forward iterator to the element that it points at. The function
    // returns right after the erase, so the reverse iterator is not used again.
    if (it->Answer.Times > 0 && --it->Answer.Times == 0) rules_.erase(std::next(it).base());
    return answer;
  }
  return std::nullopt;
}

// An empty configured secret turns the check off. Otherwise the header must read exactly "Bearer "
// followed by the secret, and the scheme word is compared with its case.
bool State::authorized(const HeaderList& headers) const {
  if (options_.Secret.empty()) return true;
  const auto value = headerOf(headers, "Authorization");
  return value && *value == "Bearer " + options_.Secret;
}

// Appended at the back, which takeOverride treats as the newest rule and checks first.
void State::SetResponse(std::string method, std::string path, Override answer) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(method), std::move(path), std::move(answer)});
}

void State::ClearResponses() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

void State::SetAuthMode(AuthMode mode) {
  std::lock_guard lock(mu_);
  auth_ = mode;
}

void State::SetAckMode(AckMode mode, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  ack_ = mode;
  ack_delay_ = delay;
}

void State::SetRelease(ReleaseKind kind) {
  std::lock_guard lock(mu_);
  release_ = kind;
}

void State::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

// With no configured content, a short built-in shell script is served as the release body. Without
// a signer only the unsigned kind can be produced. Any other kind, or a signing failure, gives an
// empty string, which the release endpoint answers with 500.
std::string State::ReleaseBytes(ReleaseKind kind) const {
  const std::string content = options_.ReleaseContent.empty()
                                  ? std::string("#!/bin/sh\necho mirelock simulated release\n")
                                  : options_.ReleaseContent;
  if (!signer_) return kind == ReleaseKind::kUnsigned ? content : std::string();
  auto bytes = signer_->Release(kind, content);
  return bytes ? *bytes : std::string();
}

// Returns a copy taken under mu_, so callers can iterate while new arrivals are recorded.
std::vector<Arrival> State::Arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

// Returns the first arrival that satisfies match and has a sequence number above `after`, waiting
// on arrived_ until the deadline.
std::optional<Arrival> State::WaitFor(const std::function<bool(const Arrival&)>& match,
                                      std::chrono::milliseconds timeout,
                                      std::uint64_t after) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  // By sequence number rather than index, so that ClearArrivals meanwhile does no harm.
  std::uint64_t checked = after;
  for (;;) {
    // Arrivals already tested are skipped by their number, so each one is passed to match at most
    // once across wake-ups.
    for (const Arrival& a : arrivals_) {
      if (a.Seq <= checked) continue;
      if (match(a)) return a;
      checked = a.Seq;
    }
    // A timeout ends the wait only if nothing newer than `checked` has arrived. If an arrival
    // slipped in just before the deadline, the loop tests it once more before giving up. Spurious
    // wake-ups simply rescan.
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout &&
        (arrivals_.empty() || arrivals_.back().Seq <= checked)) {
      return std::nullopt;
    }
  }
}

// The number given to the most recent arrival, since record hands out next_seq_ and then
// increments it. Passing it as `after` to WaitFor selects only later arrivals.
std::uint64_t State::LastSeq() const {
  std::lock_guard lock(mu_);
  return next_seq_ - 1;
}

// next_seq_ is left alone, so numbers keep rising after a clear and the `after` filters of WaitFor
// and /_sim/arrivals stay valid.
void State::ClearArrivals() {
  std::lock_guard lock(mu_);
  arrivals_.clear();
}

// Control paths under /_sim/ and GET requests for / and /favicon.ico return before the recording
// step, so they never show up as arrivals.
HttpOut State::HandleHttp(const HttpIn& in) {
  const Target t = parseTarget(in.Target);
  if (t.Path.starts_with("/_sim/")) return control(in, t.Path, t.Query);
  if (in.Method == "GET" && (t.Path == "/" || t.Path == "/favicon.ico")) {
    return t.Path == "/" ? page() : errorOut(404, "not found");
  }
  auto [receiver, endpoint] = SplitReceiver(t.Path);
  // A target outside /receivers/ counts as known, because an empty receiver means the platform
  // itself.
  const bool knownReceiver =
      receiver.empty() || std::find(std::begin(kReceiverIDs), std::end(kReceiverIDs), receiver) !=
                              std::end(kReceiverIDs);

  HttpOut out;
  // An override either silences the answer or replaces its status and content type. When the
  // override has no body, route still runs and only its body is kept, so /_sim/response can change
  // the status of a normal answer.
  if (auto o = takeOverride(in.Method, t.Path)) {
    if (o->Silent) {
      out.Silent = true;
    } else {
      out.Status = o->Status;
      out.ContentType = o->ContentType;
      out.Body =
          o->Body ? *o->Body : route(in, t.Path, t.Query, receiver, endpoint, knownReceiver).Body;
    }
  } else {
    out = route(in, t.Path, t.Query, receiver, endpoint, knownReceiver);
  }

  // Recorded after the answer is decided, so the arrival carries the status that was sent; a
  // silent answer is stored as status 0.
  Arrival a = requestArrival("http", in, t, receiver, endpoint);
  a.Body = in.Body;
  a.JSON = parseOrNull(in.Body);
  a.Status = out.Silent ? 0 : out.Status;
  record(std::move(a));
  return out;
}

HttpOut State::route(const HttpIn& in, const std::string& path, const std::string& query,
                     const std::string& receiver, const std::string& endpoint, bool knownReceiver) {
  // Unknown receiver ids are refused before any method or auth check.
  if (!knownReceiver) return errorOut(404, "unknown receiver");
  const std::string& m = in.Method;
  // Both helpers return either an error answer to send or nullopt to go on, which the checks below
  // unwrap with if (auto e = ...).
  const auto needAuth = [&]() -> std::optional<HttpOut> {
    if (authorized(in.Headers)) return std::nullopt;
    return errorOut(401, "unauthorized");
  };
  const auto want = [&](std::string_view method) -> std::optional<HttpOut> {
    if (m == method) return std::nullopt;
    return errorOut(405, "method not allowed");
  };

  // Receiver endpoints: under each receiver and under B itself.
  if (endpoint == "/health") {
    if (auto e = want("GET")) return *e;
    return jsonOut(200, {{"status", "ok"}, {"receiver", receiver}});
  }
  // Accepts only an object with an array under "attacks" and answers with its length. The batch
  // itself is kept only in the recorded arrival, which attackList and page() read later.
  if (endpoint == "/v1/agent/attacks") {
    if (auto e = want("POST")) return *e;
    if (auto e = needAuth()) return *e;
    const json body = parseOrNull(in.Body);
    if (!body.is_object() || !body.contains("attacks") || !body["attacks"].is_array()) {
      return errorOut(400, "invalid attack batch");
    }
    return jsonOut(202, {{"accepted", body["attacks"].size()}});
  }
  if (endpoint == "/v1/agent/heartbeat") {
    if (auto e = want("POST")) return *e;
    if (auto e = needAuth()) return *e;
    return jsonOut(200, {{"ok", true}, {"force_relogin", false}});
  }
  // Plain HTTP on the stream endpoint is refused; real upgrades go through OpenWebSocket.
  if (endpoint == "/v1/agent/stream") return errorOut(400, "WebSocket upgrade required");
  // Beyond the four receiver endpoints above, a path under a receiver has nothing more to serve.
  if (!receiver.empty()) return errorOut(404, "not found");

  const Target t = parseTarget(in.Target);
  // Unauthenticated platform endpoints.
  if (path == "/v1/agent/infrastructure") {
    if (auto e = want("GET")) return *e;
    return jsonOut(200, {{"protected_ips", options_.ProtectedIPs}});
  }
  if (path == "/v1/agent/version") {
    if (auto e = want("GET")) return *e;
    std::string version;
    {
      std::lock_guard lock(mu_);
      version = version_;
    }
    return jsonOut(200, {{"version", version},
                         {"release_date", "2026-12-01"},
                         {"changelog_url", BaseURL() + "/download"}});
  }
  // Any name starting with mirelock- and containing no further '/' gets the same bytes, built for
  // the release kind read under mu_.
  if (path.starts_with("/releases/")) {
    if (auto e = want("GET")) return *e;
    const std::string name = path.substr(std::string_view("/releases/").size());
    if (!name.starts_with("mirelock-") || name.find('/') != std::string::npos) {
      return errorOut(404, "no such release file");
    }
    ReleaseKind kind;
    {
      std::lock_guard lock(mu_);
      kind = release_;
    }
    std::string bytes = ReleaseBytes(kind);
    if (bytes.empty()) return errorOut(500, "release file not available");
    return HttpOut{200, "application/octet-stream", std::move(bytes)};
  }
  if (path == "/download") {
    return HttpOut{200, "text/html; charset=utf-8",
                   "<!doctype html><title>mirelock downloads</title><p>Release files: <a "
                   "href=\"/releases/mirelock-linux-amd64\">mirelock-linux-amd64</a></p>"};
  }
  if (path.starts_with("/echo/")) {
    if (auto e = want("GET")) return *e;
    // A configured EchoIP takes precedence over the peer address, so tests can fix the reported
    // public IP.
    const std::string ip = options_.EchoIP.empty() ? in.PeerIP : options_.EchoIP;
    // Only /echo/1 takes ?format=json. The other three shapes always answer plain text with a
    // trailing newline.
    if (path == "/echo/1/" || path == "/echo/1") {
      if (t.Param("format") == "json") return jsonOut(200, {{"ip", ip}});
      return HttpOut{200, "text/plain", ip + "\n"};
    }
    if (path == "/echo/2/ip" || path == "/echo/3/" || path == "/echo/4/ip") {
      return HttpOut{200, "text/plain", ip + "\n"};
    }
    return errorOut(404, "not found");
  }
  // Anything else outside /v1/ is a 404 with no auth check. Under /v1/ auth is checked before the
  // method.
  if (!path.starts_with("/v1/")) return errorOut(404, "not found");

  // The authenticated REST API.
  if (auto e = needAuth()) return *e;
  // Upserts the fleet entry keyed by hostname, so a second registration with the same hostname
  // replaces the first. Every entry gets options_.AgentID as its id, and the reply returns that
  // same id.
  if (path == "/v1/agent/register") {
    if (auto e = want("POST")) return *e;
    const json body = parseOrNull(in.Body);
    if (!body.is_object()) return errorOut(400, "invalid registration");
    {
      std::lock_guard lock(mu_);
      json entry = {{"id", options_.AgentID},
                    {"hostname", cell(body, "hostname")},
                    {"os", cell(body, "os")},
                    {"arch", cell(body, "arch")},
                    {"version", cell(body, "version")},
                    {"online", true},
                    {"last_seen", core::FormatRFC3339(core::Now(), true)}};
      auto it = std::find_if(fleet_.begin(), fleet_.end(),
                             [&](const json& e) { return e["hostname"] == entry["hostname"]; });
      if (it != fleet_.end()) {
        *it = entry;
      } else {
        fleet_.push_back(entry);
      }
    }
    return jsonOut(200, {{"agent_id", options_.AgentID}});
  }
  if (path == "/v1/agent/failover-event") {
    if (auto e = want("POST")) return *e;
    return jsonOut(200, {{"status", "recorded"}});
  }
  if (path == "/v1/agent/permanent-ban") {
    if (auto e = want("POST")) return *e;
    const json body = parseOrNull(in.Body);
    if (!body.is_object() || !body.contains("ip") || !body["ip"].is_string()) {
      return errorOut(400, "ip is required");
    }
    return jsonOut(200, {{"status", "applied"}, {"ip", body["ip"]}});
  }
  // All remaining /v1/ endpoints are GET only, so a POST to any other /v1/ path, even an unknown
  // one, answers 405 rather than 404.
  if (auto e = want("GET")) return *e;
  if (path == "/v1/agent/whitelist") return jsonOut(200, json::array());
  if (path == "/v1/agent/attacks/list") return jsonOut(200, attackList(query));
  if (path == "/v1/agent/fleet-bans") return jsonOut(200, json::array());
  if (path == "/v1/agent/threat-feed") return jsonOut(200, json::array());
  if (path == "/v1/agent/fleet") {
    std::lock_guard lock(mu_);
    return jsonOut(200, fleet_);
  }
  if (path == "/v1/agent/ai/insights") {
    return jsonOut(200, {{"top_threats", json::array()},
                         {"permanent_ban_candidates", json::array()},
                         {"subnet_analysis", json::array()},
                         {"attack_patterns", json::array()}});
  }
  if (path == "/v1/agent/firewall/rules") return jsonOut(200, json::array());
  if (path == "/v1/agent/banners") return jsonOut(200, {{"banners", json::array()}});
  // Lists every id in kReceiverIDs with the region at the same index. The host is parsed from the
  // base URL and stays empty if the base does not parse.
  if (path == "/v1/agent/receivers") {
    json list = json::array();
    const std::string base = BaseURL();
    std::string host;
    if (auto u = boost::urls::parse_uri(base)) host = std::string(u->host());
    for (std::size_t i = 0; i < std::size(kReceiverIDs); ++i) {
      list.push_back({{"id", kReceiverIDs[i]},
                      {"url", base + "/receivers/" + std::string(kReceiverIDs[i])},
                      {"hostname", host},
                      {"region", kReceiverRegions[i]},
                      {"healthy", true}});
    }
    return jsonOut(200, list);
  }
  if (path == "/v1/agent/cve/signatures") {
    return jsonOut(200, {{"signatures", defaultSignatures()}, {"updated_at", nowText()}});
  }
  return errorOut(404, "not found");
}

// Rebuilds the attack list from recorded arrivals: HTTP batches whose answer was 2xx, and stream
// messages of type attack.
json State::attackList(const std::string& query) const {
  const Target t = parseTarget("/?" + query);
  // A missing or non-numeric limit stays 50. std::stol reads leading digits, so "10x" gives 10,
  // and a negative value clamps to 0, which returns an empty list.
  std::size_t limit = 50;
  if (auto l = t.Param("limit")) {
    try {
      limit = static_cast<std::size_t>(std::max(0L, std::stol(*l)));
    } catch (...) {
    }
  }
  const std::string ip = t.Param("ip").value_or("");
  std::vector<json> attacks;  // oldest first
  {
    std::lock_guard lock(mu_);
    for (const Arrival& a : arrivals_) {
      if (a.Channel == "http" && a.Endpoint == "/v1/agent/attacks" && a.Status / 100 == 2 &&
          a.JSON.is_object() && a.JSON.contains("attacks") && a.JSON["attacks"].is_array()) {
        for (const auto& x : a.JSON["attacks"]) attacks.push_back(x);
      } else if (a.Channel == "stream" && a.Type == "attack" && a.JSON.is_object() &&
                 a.JSON.contains("data")) {
        attacks.push_back(a.JSON["data"]);
      }
    }
  }
  json out = json::array();
  std::set<std::string> seen;
  // Walks newest first and stops at `limit`. An id seen before is skipped, so a resent attack
  // shows once, as its newest copy; records without an id are never merged. Example: records a, b,
  // a (oldest first) with limit 2 give [a (newest copy), b].
  for (auto it = attacks.rbegin(); it != attacks.rend() && out.size() < limit; ++it) {
    const json& x = *it;
    if (!x.is_object()) continue;
    const std::string id = cell(x, "id");
    // Ids are marked as seen before the ip filter runs, so a record dropped by the filter still
    // hides older records with the same id.
    if (!id.empty() && !seen.insert(id).second) continue;
    if (!ip.empty() && cell(x, "source_ip") != ip) continue;
    std::string cve;
    // Only the first CVE match of a record is reported.
    if (x.contains("cve_matches") && x["cve_matches"].is_array() && !x["cve_matches"].empty()) {
      cve = cell(x["cve_matches"][0], "cve_id");
    }
    out.push_back({{"id", id},
                   {"source_ip", cell(x, "source_ip")},
                   {"target_port", x.value("target_port", 0)},
                   {"service", cell(x, "service")},
                   {"attack_type", cell(x, "attack_type")},
                   {"was_banned", x.value("was_banned", false)},
                   {"cve", cve},
                   {"country", ""},
                   {"timestamp", cell(x, "timestamp")}});
  }
  return out;
}

// A stream opens on /v1/agent/stream at the root or under a known receiver, and is refused with
// 401 when unauthorized. /v1/register opens the registration socket at the root only. Any other
// path is refused with 404.
WsDecision State::OpenWebSocket(const HttpIn& in) {
  const Target t = parseTarget(in.Target);
  auto [receiver, endpoint] = SplitReceiver(t.Path);
  const bool knownReceiver =
      receiver.empty() || std::find(std::begin(kReceiverIDs), std::end(kReceiverIDs), receiver) !=
                              std::end(kReceiverIDs);
  WsDecision d;
  if (knownReceiver && endpoint == "/v1/agent/stream") {
    d.Kind = WsKind::kStream;
    if (!authorized(in.Headers)) d.RefuseStatus = 401;
  } else if (t.Path == "/v1/register") {
    d.Kind = WsKind::kRegister;
  } else {
    d.RefuseStatus = 404;
  }
  std::optional<Override> o;
  // Overrides are consulted only when the upgrade is not already refused, so a rule cannot mask an
  // auth failure. A matched rule is used up as in takeOverride; status 101 or 2xx lets the upgrade
  // proceed, and any other status refuses it with that status.
  if (d.RefuseStatus == 0) o = takeOverride(in.Method, t.Path);
  if (o && o->Status != 101 && o->Status / 100 != 2) d.RefuseStatus = o->Status;
  {
    std::lock_guard lock(mu_);
    // Every attempt takes a connection number, refused or not, so its connect arrival can be
    // matched to later messages and to the disconnect.
    d.Connection = next_connection_++;
    // Only an accepted register socket keeps its override. OnMessage applies it to every message
    // on that connection until OnClose erases it.
    if (d.RefuseStatus == 0 && d.Kind == WsKind::kRegister && o) {
      register_overrides_[d.Connection] = *o;
    }
  }
  Arrival a =
      requestArrival(d.Kind == WsKind::kStream ? "stream" : "register", in, t, receiver, endpoint);
  a.Type = "connect";
  // The recorded status is 101 for an accepted upgrade and the refusal status otherwise.
  a.Status = d.RefuseStatus == 0 ? 101 : d.RefuseStatus;
  a.Connection = d.Connection;
  record(std::move(a));
  return d;
}

std::vector<Outbound> State::OnMessage(WsKind kind, std::uint64_t connection,
                                       const std::string& text) {
  // Every message is recorded before it is answered. Its type comes from a string "type" member,
  // or is left empty when there is none.
  const json msg = parseOrNull(text);
  Arrival a;
  a.Channel = kind == WsKind::kStream ? "stream" : "register";
  a.Type = msg.is_object() && msg.contains("type") && msg["type"].is_string()
               ? msg["type"].get<std::string>()
               : std::string();
  a.Body = text;
  a.JSON = msg;
  a.Connection = connection;
  record(std::move(a));
  if (kind == WsKind::kStream) return streamAnswers(connection, msg);
  std::optional<Override> o;
  {
    std::lock_guard lock(mu_);
    if (auto it = register_overrides_.find(connection); it != register_overrides_.end()) {
      o = it->second;
    }
  }
  // A register override applies per message: silent sends nothing, and a body is sent verbatim in
  // place of the register_response. Its status has no effect here.
  if (o && o->Silent) return {};
  if (o && o->Body) return {Outbound{{}, *o->Body}};
  return registerAnswers(msg);
}

void State::OnClose(WsKind kind, std::uint64_t connection) {
  {
    std::lock_guard lock(mu_);
    // Erasing the override here keeps register_overrides_ from growing with closed connections.
    register_overrides_.erase(connection);
  }
  Arrival a;
  a.Channel = kind == WsKind::kStream ? "stream" : "register";
  a.Type = "disconnect";
  a.Connection = connection;
  record(std::move(a));
}

// Builds {"type":"attack_ack","data":{"ids":[...]}}.
std::string AckMessage(const std::vector<std::string>& ids) {
  return json{{"type", "attack_ack"}, {"data", {{"ids", ids}}}}.dump();
}

// Answers by message type, using modes read once under mu_, so a mode change during a message
// cannot mix old and new values.
std::vector<Outbound> State::streamAnswers(std::uint64_t, const json& msg) {
  if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) return {};
  const std::string type = msg["type"];
  const json data = msg.value("data", json());
  AuthMode auth;
  AckMode ack;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    auth = auth_;
    ack = ack_;
    delay = ack_delay_;
  }
  if (type == "auth_challenge") {
    switch (auth) {
      case AuthMode::kSilent:
        return {};
      case AuthMode::kNotSupported:
        return {
            Outbound{{}, json{{"type", "auth_not_supported"}, {"data", json::object()}}.dump()}};
      case AuthMode::kSign:
      // Both modes sign the nonce with options_.AgentID and the current Unix time in seconds;
      // kBadSignature asks the signer for a signature over another message. No signer, or a
      // signing error, means no answer at all, as in silent mode.
      case AuthMode::kBadSignature: {
        const std::string nonce = cell(data, "nonce");
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (!signer_) return {};
        auto answer =
            signer_->AuthResponse(nonce, options_.AgentID, now, auth == AuthMode::kBadSignature);
        if (!answer) return {};
        return {Outbound{{}, json{{"type", "auth_response"}, {"data", *answer}}.dump()}};
      }
    }
    return {};
  }
  if (type == "attack") {
    const std::string id = cell(data, "id");
    // There is no ack for an attack without an id or in never mode. Immediate returns the id in
    // the third field with no delay or text, and delayed returns the ack text to send after
    // ack_delay_.
    if (id.empty() || ack == AckMode::kNever) return {};
    if (ack == AckMode::kImmediate) return {Outbound{{}, {}, id}};
    return {Outbound{delay, AckMessage({id})}};
  }
  if (type == "heartbeat") {
    return {Outbound{{}, json{{"type", "heartbeat_ack"}, {"data", {{"ok", true}}}}.dump()}};
  }
  return {};
}

// Anything but a register message gets an error message, not a register_response.
std::vector<Outbound> State::registerAnswers(const json& msg) {
  const auto reply = [](const json& data) {
    return std::vector<Outbound>{
        Outbound{{}, json{{"type", "register_response"}, {"data", data}}.dump()}};
  };
  if (!msg.is_object() || msg.value("type", json()) != "register") {
    return {Outbound{
        {},
        json{{"type", "error"}, {"data", {{"message", "expected a register message"}}}}.dump()}};
  }
  const json data = msg.value("data", json::object());
  const std::string code = cell(data, "registration_code");
  if (code.empty()) {
    return reply({{"success", false}, {"error", "registration_code is required"}, {"message", ""}});
  }
  // An empty configured code accepts any non-empty code. Otherwise the code must match after
  // normaliseCode or exactly as configured: with "ABCD-1234" configured, "abcd1234" and
  // "ABCD-1234" pass and "ABCD-1235" does not.
  if (!options_.RegistrationCode.empty() &&
      normaliseCode(code) != normaliseCode(options_.RegistrationCode) &&
      code != options_.RegistrationCode) {
    return reply({{"success", false},
                  {"error", "invalid_code"},
                  {"message", "Invalid or expired registration code"}});
  }
  {
    std::lock_guard lock(mu_);
    // The same upsert by hostname as the HTTP registration, so a registration by either route
    // replaces an entry with the same hostname.
    json entry = {{"id", options_.AgentID},
                  {"hostname", cell(data, "hostname")},
                  {"os", cell(data, "os")},
                  {"arch", cell(data, "arch")},
                  {"version", cell(data, "version")},
                  {"online", true},
                  {"last_seen", core::FormatRFC3339(core::Now(), true)}};
    auto it = std::find_if(fleet_.begin(), fleet_.end(),
                           [&](const json& e) { return e["hostname"] == entry["hostname"]; });
    if (it != fleet_.end()) {
      *it = entry;
    } else {
      fleet_.push_back(entry);
    }
  }
  // The token handed out is the configured secret, or a fixed word when there is none;
  // authorized() lets every request through in that case anyway.
  return reply({{"success", true},
                {"error", ""},
                {"message", "Server registered"},
                {"server_id", options_.ServerID},
                {"agent_token", options_.Secret.empty() ? "sim-open-secret" : options_.Secret},
                {"company_id", options_.CompanyID},
                {"receiver_url", ReceiverURL("eu02")}});
}

// Query parameters are reparsed from the raw query, and the body is parsed once, giving null when
// it is not JSON.
HttpOut State::control(const HttpIn& in, const std::string& path, const std::string& query) {
  const Target t = parseTarget("/?" + query);
  const json body = parseOrNull(in.Body);
  // Lists recorded arrivals with a sequence number above ?after=, which defaults to 0. A
  // non-numeric value answers 400.
  if (path == "/_sim/arrivals" && in.Method == "GET") {
    std::uint64_t after = 0;
    if (auto v = t.Param("after")) {
      try {
        after = std::stoull(*v);
      } catch (...) {
        return errorOut(400, "after must be a number");
      }
    }
    json list = json::array();
    for (const Arrival& a : Arrivals()) {
      if (a.Seq > after) list.push_back(a.ToJson());
    }
    return jsonOut(200, list);
  }
  if (path == "/_sim/info" && in.Method == "GET") {
    // control_ may be unset; then no streams are reported, and push or drop reach nothing.
    const std::size_t open = control_ ? control_->Open() : 0;
    const std::string caKey = CAPublicKeyHex();
    std::lock_guard lock(mu_);
    return jsonOut(200, {{"base_url", base_},
                         {"ca_public_key", caKey},
                         {"open_streams", open},
                         {"auth", Name(auth_)},
                         {"ack", Name(ack_)},
                         {"ack_delay_ms", ack_delay_.count()},
                         {"release", Name(release_)},
                         {"version", version_}});
  }
  // Everything below changes state and needs POST.
  if (in.Method != "POST") return errorOut(405, "method not allowed");
  if (path == "/_sim/push") {
    if (!body.is_object() || !body.contains("type") || !body["type"].is_string()) {
      return errorOut(400, "body must be a message object with a type");
    }
    // The message is forwarded as JSON text. A 409 tells the caller that no open stream received
    // it.
    const std::size_t n = control_ ? control_->Push(body.dump()) : 0;
    return jsonOut(n == 0 ? 409 : 200, {{"delivered", n}});
  }
  if (path == "/_sim/drop") {
    return jsonOut(200, {{"dropped", control_ ? control_->Drop() : 0}});
  }
  if (path == "/_sim/response") {
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
      return errorOut(400, "path is required");
    }
    // Defaults are status 200, the JSON content type, not silent, and Times 0, which keeps the
    // rule until /_sim/reset. A non-string body is stored as its JSON text, and with no body key
    // route supplies the body.
    Override o;
    o.Status = body.value("status", 200);
    if (body.contains("body")) {
      o.Body = body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump();
    }
    o.ContentType = body.value("content_type", std::string("application/json"));
    o.Silent = body.value("silent", false);
    o.Times = body.value("times", 0);
    // An empty or missing method makes the rule match any method.
    SetResponse(body.value("method", std::string()), body["path"], o);
    return jsonOut(200, {{"status", "set"}});
  }
  if (path == "/_sim/reset") {
    ClearResponses();
    return jsonOut(200, {{"status", "cleared"}});
  }
  if (path == "/_sim/clear") {
    ClearArrivals();
    return jsonOut(200, {{"status", "cleared"}});
  }
  if (path == "/_sim/mode") {
    if (!body.is_object()) return errorOut(400, "body must be an object");
    std::optional<AuthMode> auth;
    std::optional<AckMode> ack;
    std::optional<ReleaseKind> release;
    // All three names are checked before anything is applied, so a bad value in one leaves every
    // mode unchanged.
    if (body.contains("auth") && !(auth = ParseAuthMode(body.value("auth", "")))) {
      return errorOut(400, "unknown auth mode");
    }
    if (body.contains("ack") && !(ack = ParseAckMode(body.value("ack", "")))) {
      return errorOut(400, "unknown ack mode");
    }
    if (body.contains("release") && !(release = ParseReleaseKind(body.value("release", "")))) {
      return errorOut(400, "unknown release kind");
    }
    // The changes are applied together under one lock; keys absent from the body keep their
    // current values.
    std::lock_guard lock(mu_);
    if (auth) auth_ = *auth;
    if (ack) ack_ = *ack;
    if (body.contains("ack_delay_ms"))
      ack_delay_ = std::chrono::milliseconds(body.value("ack_delay_ms", 0));
    if (release) release_ = *release;
    if (body.contains("version")) version_ = body.value("version", "");
    return jsonOut(200, {{"status", "set"}});
  }
  return errorOut(404, "not found");
}

// Builds the HTML dashboard from a copy of the arrivals; the page reloads itself every five
// seconds.
HttpOut State::page() const {
  std::string attacks, bans, beats;
  std::size_t nAttacks = 0, nBans = 0, nBeats = 0;
  const auto row = [](std::initializer_list<std::string> cells) {
    std::string r = "<tr>";
    // Each cell is escaped, since the values come straight from agent messages.
    for (const auto& c : cells) r += "<td>" + htmlEscape(c) + "</td>";
    return r + "</tr>\n";
  };
  for (const Arrival& a : Arrivals()) {
    const std::string when = core::FormatRFC3339(core::Time(a.Time.time_since_epoch()), false);
    std::vector<json> recs;
    // Attacks come from stream attack messages and from HTTP batches of any answer status, unlike
    // attackList, which keeps only 2xx batches. Bans come only from the stream. Heartbeats come
    // from both channels, tagged with the way they came.
    if (a.Channel == "stream" && a.JSON.is_object()) {
      const json data = a.JSON.value("data", json());
      if (a.Type == "attack") recs.push_back(data);
      if (a.Type == "ban") {
        ++nBans;
        bans += row({when, cell(data, "ip"), cell(data, "reason"), cell(data, "duration"),
                     cell(data, "port"), cell(data, "service")});
      }
      if (a.Type == "heartbeat") {
        ++nBeats;
        beats += row({when, "stream", cell(data, "uptime"), cell(data, "attacks_total"),
                      cell(data, "bans_active"), cell(data, "ports_no")});
      }
    } else if (a.Channel == "http" && a.Endpoint == "/v1/agent/attacks" && a.JSON.is_object() &&
               a.JSON.contains("attacks") && a.JSON["attacks"].is_array()) {
      for (const auto& x : a.JSON["attacks"]) recs.push_back(x);
    } else if (a.Channel == "http" && a.Endpoint == "/v1/agent/heartbeat") {
      ++nBeats;
      beats += row({when, "https", cell(a.JSON, "uptime"), cell(a.JSON, "attacks_total"),
                    cell(a.JSON, "bans_active"), cell(a.JSON, "ports_no")});
    }
    for (const auto& x : recs) {
      ++nAttacks;
      attacks += row({when, cell(x, "source_ip"), cell(x, "target_port"), cell(x, "service"),
                      cell(x, "attack_type"), cell(x, "id")});
    }
  }
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
      "content=\"5\"><title>mirelock platform simulator</title><style>body{font-family:sans-"
      "serif}table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px}"
      "</style></head><body><h1>mirelock platform simulator</h1><p>Base: " +
      htmlEscape(BaseURL()) + "</p>";
  html += "<h2>Attacks (" + std::to_string(nAttacks) +
          ")</h2><table><tr><th>arrived</th><th>source</th><th>port</th><th>service</th>"
          "<th>type</th><th>id</th></tr>\n" +
          attacks + "</table>";
  html += "<h2>Bans (" + std::to_string(nBans) +
          ")</h2><table><tr><th>arrived</th><th>ip</th><th>reason</th><th>duration</th>"
          "<th>port</th><th>service</th></tr>\n" +
          bans + "</table>";
  html += "<h2>Heartbeats (" + std::to_string(nBeats) +
          ")</h2><table><tr><th>arrived</th><th>via</th><th>uptime</th><th>attacks</th>"
          "<th>bans active</th><th>ports</th></tr>\n" +
          beats + "</table></body></html>\n";
  return HttpOut{200, "text/html; charset=utf-8", html};
}

// ---- names and Arrival ----

std::string_view Name(AuthMode m) {
  switch (m) {
    case AuthMode::kSign:
      return "sign";
    case AuthMode::kNotSupported:
      return "not_supported";
    case AuthMode::kSilent:
      return "silent";
    case AuthMode::kBadSignature:
      return "bad_signature";
  }
  // Reached only for a value outside the listed cases. It gives an empty name, which no Parse*
  // function accepts.
  return "";
}

std::string_view Name(AckMode m) {
  switch (m) {
    case AckMode::kImmediate:
      return "immediate";
    case AckMode::kDelayed:
      return "delayed";
    case AckMode::kNever:
      return "never";
  }
  return "";
}

std::string_view Name(ReleaseKind k) {
  switch (k) {
    case ReleaseKind::kSigned:
      return "signed";
    case ReleaseKind::kUnsigned:
      return "unsigned";
    case ReleaseKind::kTampered:
      return "tampered";
    case ReleaseKind::kExpiredCertificate:
      return "expired";
    case ReleaseKind::kWrongPurpose:
      return "wrong_purpose";
  }
  return "";
}

namespace {
// Returns the first listed value whose Name equals the text exactly, so parsing is case-sensitive
// and is the inverse of Name for each listed value.
template <typename E, std::size_t N>
std::optional<E> parseName(std::string_view text, const E (&all)[N]) {
  for (E e : all) {
    if (Name(e) == text) return e;
  }
  return std::nullopt;
}
}  // namespace

std::optional<AuthMode> ParseAuthMode(std::string_view text) {
  constexpr AuthMode all[] = {AuthMode::kSign, AuthMode::kNotSupported, AuthMode::kSilent,
                              AuthMode::kBadSignature};
  return parseName(text, all);
}

std::optional<AckMode> ParseAckMode(std::string_view text) {
  constexpr AckMode all[] = {AckMode::kImmediate, AckMode::kDelayed, AckMode::kNever};
  return parseName(text, all);
}

std::optional<ReleaseKind> ParseReleaseKind(std::string_view text) {
  constexpr ReleaseKind all[] = {ReleaseKind::kSigned, ReleaseKind::kUnsigned,
                                 ReleaseKind::kTampered, ReleaseKind::kExpiredCertificate,
                                 ReleaseKind::kWrongPurpose};
  return parseName(text, all);
}

// Looks the name up without regard to case; the first match wins.
std::optional<std::string> Arrival::Header(std::string_view name) const {
  return headerOf(Headers, name);
}

// Headers go out as [name, value] pairs rather than as an object, so their order and any repeated
// names survive.
nlohmann::json Arrival::ToJson() const {
  nlohmann::json h = nlohmann::json::array();
  for (const auto& [n, v] : Headers) h.push_back(nlohmann::json::array({n, v}));
  return nlohmann::json{
      {"seq", Seq},
      {"time", core::FormatRFC3339Nano(core::Time(Time.time_since_epoch()), true)},
      {"channel", Channel},
      {"type", Type},
      {"receiver", Receiver},
      {"method", Method},
      {"path", Path},
      {"endpoint", Endpoint},
      {"query", Query},
      {"headers", h},
      {"body", Body},
      {"json", JSON},
      {"status", Status},
      {"connection", Connection}};
}

}  // namespace mirelock::platformsim
