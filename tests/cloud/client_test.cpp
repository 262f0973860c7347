/*
 * Drives the cloud API client against a loopback HTTP server and checks how each operation turns a
 * status code, a body, a transport failure or a bad URL into a value or an exact error text. A
 * table of Operation rows pairs each call with its method, path, accepted statuses and the
 * prefixes its errors must begin with, so one loop tests every operation the same way. The
 * server's Reply sets the answer for a method and path, and requests() records what the client
 * sent, so later tests can check headers, bodies and percent-encoded queries. Further tests cover
 * record decoding, strict member types, the offset of query times, keeping the credential out of
 * error texts, a 403 on banners, and cancellation through the context.
 */
#include "cloud/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/decode_view.hpp>
#include <boost/url/parse_query.hpp>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "core/context.h"
#include "support/http_server.h"

namespace mirelock::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::StartsWith;
using namespace testsupport;

// The cancelling thread waits at most this long for the delayed request to reach the server before
// it cancels anyway.
constexpr auto kWait = 20s;  // generous: the suite must hold on a loaded machine

// Used by every client in this file: debug output is off and Failover.Receivers is set to an empty
// list instead of being left at its default.
ClientSettings quietSettings() {
  ClientSettings s;
  s.Debug = false;
  s.Failover.Receivers = std::vector<ReceiverInfo>{};
  return s;
}

// One API operation as the table below drives it.
struct Operation {
  // Shown in SCOPED_TRACE, and compared by value to pick the two special cases in the status loop
  // ("Register" on 401, "GetBanners" on 403).
  std::string Name;
  std::string Method;
  std::string Path;
  std::string GoodBody;  // a body the operation decodes
  // The first entry is also the status used for the not-JSON body check, so this list must never
  // be empty.
  std::vector<int> OKStatuses;
  // On a refused connection the error text is this prefix, then ": ", the method, and a quoted
  // URL.
  std::string TransportPrefix;  // text before the transport error
  // For a status outside OKStatuses the whole error text is this prefix followed by the number,
  // e.g. "failed to fetch agents with status: 503".
  std::string StatusPrefix;     // text before the status number
  std::string DecodePrefix;     // "" when the body is not read
  // Wraps the client method and reduces its result to a Status, so operations with different
  // result types fit one table.
  std::function<core::Status(Client&, const core::Context&)> Call;
};

// A successful Result becomes a default Status (has_value() true) and its value is dropped; a
// failure keeps only its error.
template <typename T>
core::Status statusOf(const core::Result<T>& r) {
  if (r) return {};
  return core::Fail(r.error());
}

// Builds the table anew on each call. Register's lambda captures reg by value, so the request
// stays valid after this function returns.
std::vector<Operation> operations() {
  // Only the four members sent in the registration body are filled; this table never checks the
  // returned agent id.
  AgentRegisterRequest reg;
  reg.Hostname = "h";
  reg.OS = "linux";
  reg.Arch = "amd64";
  reg.Version = "1.0.0";
  return {
      {"Register",
       "POST",
       "/v1/agent/register",
       R"({"agent_id":"a-1"})",
       {200, 201},
       "failed to send request",
       "registration failed with status: ",
       "failed to decode response",
       [reg](Client& c, const core::Context& ctx) { return statusOf(c.Register(ctx, reg)); }},
      {"GetWhitelist",
       "GET",
       "/v1/agent/whitelist",
       "[]",
       {200},
       "failed to fetch whitelist",
       "failed to fetch whitelist with status: ",
       "failed to decode whitelist",
       [](Client& c, const core::Context& ctx) { return statusOf(c.GetWhitelist(ctx)); }},
      {"GetAttacks",
       "GET",
       "/v1/agent/attacks/list",
       "[]",
       {200},
       "failed to fetch attacks",
       "failed to fetch attacks with status: ",
       "failed to decode attacks",
       [](Client& c, const core::Context& ctx) { return statusOf(c.GetAttacks(ctx, 20, "")); }},
      {"GetFleetBans",
       "GET",
       "/v1/agent/fleet-bans",
       "[]",
       {200},
       "failed to fetch fleet bans",
       "failed to fetch fleet bans with status: ",
       "failed to decode fleet bans",
       [](Client& c, const core::Context& ctx) {
         // With no time given, no since parameter is sent at all (see the empty query in
         // QueryValuesArePercentEncoded).
         return statusOf(c.GetFleetBans(ctx, std::nullopt));
       }},
      {"GetThreatFeed",
       "GET",
       "/v1/agent/threat-feed",
       "[]",
       {200},
       "failed to fetch threat feed",
       "failed to fetch threat feed with status: ",
       "failed to decode threat feed",
       [](Client& c, const core::Context& ctx) {
         // At the zero time the threat feed sends no query, while GetFleetBans at the same time
         // still sends since.
         return statusOf(c.GetThreatFeed(ctx, core::Time{}));
       }},
      {"GetAgents",
       "GET",
       "/v1/agent/fleet",
       "[]",
       {200},
       "failed to fetch agents",
       "failed to fetch agents with status: ",
       "failed to decode agents",
       [](Client& c, const core::Context& ctx) { return statusOf(c.GetAgents(ctx)); }},
      {"GetAIInsights",
       "GET",
       "/v1/agent/ai/insights",
       "{}",
       {200},
       "failed to fetch AI insights",
       "failed to fetch AI insights with status: ",
       "failed to decode AI insights",
       [](Client& c, const core::Context& ctx) { return statusOf(c.GetAIInsights(ctx)); }},
      {"ApplyPermanentBan",
       "POST",
       "/v1/agent/permanent-ban",
       "",
       {200, 201},
       "failed to apply permanent ban",
       "failed to apply permanent ban with status: ",
       "",
       [](Client& c, const core::Context& ctx) {
         // Returns a Status directly, so it needs no statusOf. Its empty GoodBody and DecodePrefix
         // mean the client never reads this body.
         return c.ApplyPermanentBan(ctx, "198.51.100.7");
       }},
      {"GetFirewallRules",
       "GET",
       "/v1/agent/firewall/rules",
       "[]",
       {200},
       "failed to fetch firewall rules",
       "failed to fetch firewall rules with status: ",
       "failed to decode firewall rules",
       [](Client& c, const core::Context& ctx) { return statusOf(c.GetFirewallRules(ctx, "")); }},
      {"GetBanners",
       "GET",
       "/v1/agent/banners",
       R"({"banners":[]})",
       {200},
       "failed to fetch banners",
       "failed to fetch banners with status: ",
       "failed to decode banners",
       [](Client& c, const core::Context& ctx) { return statusOf(c.GetBanners(ctx)); }},
  };
}

// Each of nine statuses is tried on every operation. A status in OKStatuses must succeed, and any
// other must give exactly StatusPrefix plus the number. For example, 201 passes Register and
// ApplyPermanentBan but fails every GET, and 202 fails all of them. Register on 401 and GetBanners
// on 403 are the two checked exceptions.
TEST(ClientAPITest, EveryOperationJudgesStatusesAndBodies) {
  HttpServer server;
  // The same server serves as both the API URL and the receiver URL of the token.
  Client real(TokenFor(server.url(), server.url()), net::NewCurlTransport(), quietSettings());
  const core::Context ctx;
  for (const Operation& op : operations()) {
    for (int status : {200, 201, 202, 400, 401, 403, 404, 500, 503}) {
      SCOPED_TRACE(op.Name + " answered " + std::to_string(status));
      // Replaces the previous answer for this method and path, so each pass of the loop sees only
      // its own status.
      server.Reply(op.Method, op.Path, status, op.GoodBody);
      const core::Status st = op.Call(real, ctx);
      const bool ok =
          std::find(op.OKStatuses.begin(), op.OKStatuses.end(), status) != op.OKStatuses.end();
      // For banners, 403 counts as success: BannersForbiddenIsAnEmptyList shows it gives an empty
      // list.
      if (ok || (op.Name == "GetBanners" && status == 403)) {
        EXPECT_TRUE(st.has_value()) << st.error().text();
      } else if (op.Name == "Register" && status == 401) {
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(core::Is(st.error(), ErrAuthFailed));
        // The sentinel is returned as is, with no wrapped cause and no status number in its text.
        EXPECT_EQ(st.error().cause(), nullptr) << "ErrAuthFailed comes unwrapped";
        EXPECT_EQ(st.error().text(), "authentication failed: token is invalid or expired");
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text(), op.StatusPrefix + std::to_string(status));
        EXPECT_FALSE(core::Is(st.error(), ErrAuthFailed));
      }
    }
    {
      SCOPED_TRACE(op.Name + " answered 200 with a body that is not JSON");
      // The body holds the same text as kSecret, so the check below proves the decode error does
      // not echo the body it failed on.
      server.Reply(op.Method, op.Path, op.OKStatuses[0], "<html>s3cret-Tok3n</html>");
      const core::Status st = op.Call(real, ctx);
      // Only ApplyPermanentBan has an empty DecodePrefix, so only it must succeed on this body.
      if (op.DecodePrefix.empty()) {
        EXPECT_TRUE(st.has_value()) << "the body is not read";
      } else {
        ASSERT_FALSE(st.has_value());
        // The operation's prefix is followed by ": " and then the parser's own message.
        EXPECT_THAT(st.error().text(), StartsWith(op.DecodePrefix + ": "));
        EXPECT_THAT(st.error().text(), ::testing::Not(HasSubstr(kSecret)));
      }
    }
  }
}

// Two clients that never get an answer: one points at a loopback port where nothing listens, the
// other at an API URL that is not a URL. The first must fail with the operation's transport
// prefix, and the second fails before sending, with the same text for every operation.
TEST(ClientAPITest, TransportFailuresAndUnbuildableRequestsNameTheOperation) {
  const core::Context ctx;
  Client refused(TokenFor(RefusedURL()), net::NewCurlTransport(), quietSettings());
  Client unbuildable(TokenFor("not a url"), net::NewCurlTransport(), quietSettings());
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.Name);
    const core::Status st = op.Call(refused, ctx);
    ASSERT_FALSE(st.has_value());
    // For example, Register's text must begin with "failed to send request: POST \"" and then the
    // URL.
    EXPECT_THAT(st.error().text(), StartsWith(op.TransportPrefix + ": " + op.Method + " \""));
    // The refused connection's text names the request but must not carry the bearer credential.
    EXPECT_THAT(st.error().text(), ::testing::Not(HasSubstr(kSecret)));

    const core::Status bad = op.Call(unbuildable, ctx);
    ASSERT_FALSE(bad.has_value());
    // An unbuildable URL gives one shared prefix, so this text does not name the operation.
    EXPECT_THAT(bad.error().text(), StartsWith("failed to create request: "));
  }
}

// Sends a register, a ban and a whitelist fetch, then checks the raw requests. Every request
// carries the bearer credential, and only the two POSTs with a body are marked as JSON.
TEST(ClientAPITest, RequestsCarryTheCredentialAndJSONOnlyWithABody) {
  HttpServer server;
  // The "extra" member has no field and is ignored, so decoding still succeeds.
  server.Reply("POST", "/v1/agent/register", 201, R"({"agent_id":"agent-42","extra":1})");
  // No body is given: the ban's success depends on the status alone.
  server.Reply("POST", "/v1/agent/permanent-ban", 200);
  server.Reply(
      "GET", "/v1/agent/whitelist", 200,
      R"([{"ip_network":"10.0.0.0/8","description":"office"},{"ip_network":"192.0.2.1"}])");
  Client client(TokenFor(server.url()), net::NewCurlTransport(), quietSettings());
  const core::Context ctx;

  AgentRegisterRequest reg;
  reg.Hostname = "web-1";
  reg.OS = "linux";
  reg.Arch = "amd64";
  reg.Version = "1.2.3";
  auto id = client.Register(ctx, reg);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "agent-42");
  // A successful Register also stores the returned id on the client.
  EXPECT_EQ(client.AgentID(), "agent-42");
  ASSERT_TRUE(client.ApplyPermanentBan(ctx, "198.51.100.9"));
  auto wl = client.GetWhitelist(ctx);
  ASSERT_TRUE(wl) << wl.error().text();
  EXPECT_EQ(*wl, (std::vector<WhitelistEntry>{{"10.0.0.0/8", "office"}, {"192.0.2.1", ""}}));

  const auto reqs = server.requests();
  // Requests are recorded in call order, so indexes 0, 1 and 2 are register, ban and whitelist;
  // adding a call above shifts them.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.Target);
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kSecret);
  }
  // A request with a JSON body carries Content-Type application/json.
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The body is serialized with its members in this exact order, and the comparison is byte for
  // byte.
  EXPECT_EQ(reqs[0].Body, R"({"hostname":"web-1","os":"linux","arch":"amd64","version":"1.2.3"})");
  // The ban request carries only the address, under the member name ip.
  EXPECT_EQ(reqs[1].Body, R"({"ip":"198.51.100.9"})");
  // A GET without a body sends no Content-Type header at all.
  EXPECT_FALSE(reqs[2].HasHeader("Content-Type"));
}

// Serves one sample of every record type and compares the full decoded values. Unknown members are
// ignored, and null or missing members fall back to empty or default values.
TEST(ClientAPITest, DecodesEveryRecord) {
  HttpServer server;
  server.Reply("GET", "/v1/agent/attacks/list", 200,
               R"([{"id":"x1","source_ip":"203.0.113.5","target_port":22,"service":"SSH",
                    "attack_type":"brute_force","was_banned":true,"cve":"CVE-2024-1",
                    "country":"NL","timestamp":"2026-12-15T18:16:08Z","unknown":[1]}])");
  server.Reply("GET", "/v1/agent/fleet-bans", 200,
               R"([{"ip":"198.51.100.1","reason":"scan","created_at":"2026-12-15T10:00:00+01:00",
                    "expires_at":"2026-12-16T10:00:00+01:00","permanent":false},
                   {"ip":"198.51.100.2","created_at":"0001-01-01T00:00:00Z","expires_at":null,
                    "permanent":true}])");
  server.Reply("GET", "/v1/agent/threat-feed", 200,
               R"([{"ip":"203.0.113.9","threat_score":87.5,"confidence":0.9,
                    "attack_types":["ssh","rdp"],"is_botnet":true,"is_scanner":false}])");
  server.Reply("GET", "/v1/agent/fleet", 200,
               R"([{"id":"a1","hostname":"h1","os":"linux","arch":"arm64","version":"1.0",
                    "online":true,"last_seen":"2026-12-15T18:00:00.5Z"}])");
  server.Reply("GET", "/v1/agent/ai/insights", 200,
               R"({"top_threats":[{"ip":"203.0.113.1","threat_score":9.5,"attack_count":3,
                    "classification":"botnet"}],
                   "permanent_ban_candidates":[{"ip":"203.0.113.2","reason":"r","offense_count":7,
                    "threat_score":8}],
                   "subnet_analysis":[{"subnet":"203.0.113.0/24","ip_count":4,
                    "total_attacks":40,"avg_threat_score":5.5}],
                   "attack_patterns":[{"hour":3,"count":12}]})");
  server.Reply("GET", "/v1/agent/firewall/rules", 200,
               R"([{"id":"r1","action":"block","protocol":"tcp","source_ip":"192.0.2.0/24",
                    "local_port":3389,"comment":null},
                   {"id":"r2","action":"allow","protocol":"udp","remote_port":53,
                    "destination_ip":"192.0.2.53","expires_at":"2026-12-31T00:00:00Z"}])");
  server.Reply("GET", "/v1/agent/banners", 200,
               R"({"banners":[{"port":2222,"service_name":"SSH","banner_text":"SSH-2.0-x\r\n"}]})");
  Client client(TokenFor(server.url()), net::NewCurlTransport(), quietSettings());
  const core::Context ctx;
  // Dereferences the parse result without a check, so every text passed in must be valid RFC 3339.
  const auto at = [](std::string_view text) { return *core::ParseRFC3339(text); };

  auto attacks = client.GetAttacks(ctx, 20, "");
  ASSERT_TRUE(attacks) << attacks.error().text();
  EXPECT_EQ(*attacks,
            (std::vector<AttackEntry>{{"x1", "203.0.113.5", 22, "SSH", "brute_force", true,
                                       "CVE-2024-1", "NL", at("2026-12-15T18:16:08Z")}}));
  // The first ban's +01:00 times are the same instants as 09:00Z, and the trailing 3600 matches
  // that one-hour offset in seconds. The second ban has no reason, the zero time, no expiry and no
  // offset value.
  auto bans = client.GetFleetBans(ctx, std::nullopt);
  ASSERT_TRUE(bans) << bans.error().text();
  // The offset of the platform's text is kept, for showing the time in its own zone.
  EXPECT_EQ(*bans, (std::vector<FleetBan>{{"198.51.100.1", "scan", at("2026-12-15T09:00:00Z"),
                                           at("2026-12-16T09:00:00Z"), false, 3600},
                                          {"198.51.100.2", "", core::Time{}, std::nullopt, true}}));
  auto feed = client.GetThreatFeed(ctx, core::Time{});
  ASSERT_TRUE(feed) << feed.error().text();
  EXPECT_EQ(*feed,
            (std::vector<ThreatEntry>{{"203.0.113.9", 87.5, 0.9, {"ssh", "rdp"}, true, false}}));
  auto agents = client.GetAgents(ctx);
  ASSERT_TRUE(agents) << agents.error().text();
  // A fractional second (.5) is accepted in last_seen here.
  EXPECT_EQ(*agents, (std::vector<Agent>{{"a1", "h1", "linux", "arm64", "1.0", true,
                                          at("2026-12-15T18:00:00.5Z")}}));
  auto insights = client.GetAIInsights(ctx);
  ASSERT_TRUE(insights) << insights.error().text();
  // Aggregate order: top threats, ban candidates, subnet analysis, attack patterns. The integer 8
  // decodes into the candidate's threat score.
  EXPECT_EQ(*insights, (AIInsights{{{"203.0.113.1", 9.5, 3, "botnet"}},
                                   {{"203.0.113.2", "r", 7, 8}},
                                   {{"203.0.113.0/24", 4, 40, 5.5}},
                                   {{3, 12}}}));
  auto rules = client.GetFirewallRules(ctx, "");
  ASSERT_TRUE(rules) << rules.error().text();
  // The rules are built member by member because each one leaves most members at their defaults;
  // r1's null comment decodes the same as a missing one.
  ASSERT_EQ(rules->size(), 2u);
  FirewallRule r1;
  r1.ID = "r1";
  r1.Action = "block";
  r1.Protocol = "tcp";
  r1.SourceIP = "192.0.2.0/24";
  r1.LocalPort = 3389;
  FirewallRule r2;
  r2.ID = "r2";
  r2.Action = "allow";
  r2.Protocol = "udp";
  r2.DestinationIP = "192.0.2.53";
  r2.RemotePort = 53;
  r2.ExpiresAt = at("2026-12-31T00:00:00Z");
  EXPECT_EQ((*rules)[0], r1);
  EXPECT_EQ((*rules)[1], r2);
  auto banners = client.GetBanners(ctx);
  ASSERT_TRUE(banners) << banners.error().text();
  // The banner text keeps its \r\n exactly as sent.
  EXPECT_EQ(*banners, (std::vector<CustomBanner>{{2222, "SSH", "SSH-2.0-x\r\n"}}));
}

// A list of the wrong shape, an entry with the wrong member type, a non-object entry and an empty
// body all fail with the whitelist's decode prefix, while a literal null decodes to an empty list.
TEST(ClientAPITest, WrongTypesFailTheDecode) {
  struct Case {
    std::string Body;
  } cases[] = {{R"({"ip_network":"10.0.0.0/8"})"},  // an object, not a list
               {R"([{"ip_network":7}])"},
               {R"([17])"},
               {""}};
  HttpServer server;
  Client client(TokenFor(server.url()), net::NewCurlTransport(), quietSettings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    server.Reply("GET", "/v1/agent/whitelist", 200, c.Body);
    auto wl = client.GetWhitelist(core::Context());
    ASSERT_FALSE(wl);
    EXPECT_THAT(wl.error().text(), StartsWith("failed to decode whitelist: "));
  }
  // null counts as no entries, not as a wrong type.
  server.Reply("GET", "/v1/agent/whitelist", 200, "null");
  auto empty = client.GetWhitelist(core::Context());
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

// A member must have its field's type: no number from a boolean or a fraction, no integer cut
// to fit, and a time only from text inside the span a time holds.
TEST(RecordsTest, NumbersAndTimesOfTheWrongKindFailTheDecode) {
  using Decoder = std::function<bool(std::string_view)>;
  // Each decoder is reduced to pass or fail, so one table can mix record types.
  const Decoder rules = [](std::string_view b) { return DecodeFirewallRules(b).has_value(); };
  const Decoder banners = [](std::string_view b) { return DecodeBanners(b).has_value(); };
  const Decoder insights = [](std::string_view b) { return DecodeAIInsights(b).has_value(); };
  const Decoder attacks = [](std::string_view b) { return DecodeAttackEntries(b).has_value(); };
  const Decoder threats = [](std::string_view b) { return DecodeThreatFeed(b).has_value(); };
  const Decoder heartbeat = [](std::string_view b) {
    return DecodeHeartbeatResponse(b).has_value();
  };
  // Worked limits in the table below. 4294967376 is 2^32 + 80, which would read as port 80 if cut
  // to 32 bits, so it must fail. -2147483649 is one below the smallest 32-bit int. 2147483647, the
  // largest, still passes as a banner port. 18446744073709551615 and 39223372036854775808 exceed
  // what the fields can hold. The integer 3 passes as a threat score, but 1 does not pass as a
  // boolean. The zero time passes only without a fraction.
  struct Case {
    // Points at one of the local Decoder objects above, which outlive the case array.
    const Decoder* decode;
    std::string Body;
    bool OK;
  } cases[] = {
      {&rules, R"([{"local_port":8080,"remote_port":null}])", true},
      {&rules, R"([{"local_port":true}])", false},
      {&rules, R"([{"local_port":80.5}])", false},
      {&rules, R"([{"local_port":4294967376}])", false},
      {&rules, R"([{"remote_port":-2147483649}])", false},
      {&banners, R"({"banners":[{"port":2147483647}]})", true},
      {&banners, R"({"banners":[{"port":18446744073709551615}]})", false},
      {&insights, R"({"attack_patterns":[{"hour":39223372036854775808}]})", false},
      {&insights, R"({"top_threats":[{"threat_score":3}]})", true},
      {&threats, R"([{"threat_score":true}])", false},
      {&heartbeat, R"({"ok":1})", false},
      {&attacks, R"([{"timestamp":"2026-01-02T03:04:05Z"}])", true},
      {&attacks, R"([{"timestamp":"0001-01-01T00:00:00Z"}])", true},
      {&attacks, R"([{"timestamp":"0001-01-01T00:00:00.5Z"}])", false},
      {&attacks, R"([{"timestamp":17}])", false},
  };
  for (const auto& c : cases) {
    // Prints the body on a mismatch, so a failing case can be found in the output.
    EXPECT_EQ((*c.decode)(c.Body), c.OK) << c.Body;
  }
}

// Sets TZ for the test's life, so that local times carry a known offset.
class ScopedTZ {
 public:
  // Saves the current TZ if one is set, overwrites it, and calls tzset so the C library's
  // local-time conversions use the new zone at once.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the saved value, or removes TZ if none was set, then calls tzset again so later
  // tests see the zone they started with.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset at construction, which makes the destructor unset TZ rather than set
  // it to an empty value.
  std::optional<std::string> old_;
};

// Checks the exact query sent by each call. Every value is percent-encoded, so a filter cannot add
// members, and times keep the offset they were given.
TEST(ClientAPITest, QueryValuesArePercentEncoded) {
  ScopedTZ tz("UTC-1");  // POSIX notation: one hour east of UTC, written "+01:00"
  HttpServer server;
  // Every path answers 200 with an empty list, so each call succeeds and only the request it made
  // matters.
  server.HandleDefault(
      [](const HttpServer::Request&) { return HttpServer::Response{.Status = 200, .Body = "[]"}; });
  Client client(TokenFor(server.url()), net::NewCurlTransport(), quietSettings());
  const core::Context ctx;
  // Carries a +01:00 offset. The sent form keeps it: ":" becomes %3A and "+" becomes %2B.
  const core::Time t = *core::ParseRFC3339("2026-12-15T18:16:08+01:00");

  struct Case {
    std::string Name;
    std::function<void()> Call;
    std::string Query;  // as sent
  } cases[] = {
      {"attacks without filter", [&] { (void)client.GetAttacks(ctx, 20, ""); }, "limit=20"},
      {"attacks with IPv4 filter", [&] { (void)client.GetAttacks(ctx, 5, "203.0.113.5"); },
       "limit=5&ip=203.0.113.5"},
      {"attacks with IPv6 filter", [&] { (void)client.GetAttacks(ctx, 5, "2001:db8::1"); },
       "limit=5&ip=2001%3Adb8%3A%3A1"},
      {"attacks with a filter that would add a member",
       [&] { (void)client.GetAttacks(ctx, 5, "1.2.3.4&limit=999"); },
       "limit=5&ip=1.2.3.4%26limit%3D999"},
      {"fleet bans without time", [&] { (void)client.GetFleetBans(ctx, std::nullopt); }, ""},
      {"fleet bans at the zero time", [&] { (void)client.GetFleetBans(ctx, core::Time{}); },
       "since=0001-01-01T00%3A00%3A00Z"},
      {"fleet bans with a zone offset", [&] { (void)client.GetFleetBans(ctx, t); },
       "since=2026-12-15T18%3A16%3A08%2B01%3A00"},
      {"threat feed at the zero time", [&] { (void)client.GetThreatFeed(ctx, core::Time{}); }, ""},
      {"threat feed with a time", [&] { (void)client.GetThreatFeed(ctx, t); },
       "since=2026-12-15T18%3A16%3A08%2B01%3A00"},
      {"rules without server", [&] { (void)client.GetFirewallRules(ctx, ""); }, ""},
      {"rules for a server", [&] { (void)client.GetFirewallRules(ctx, "srv 1/+"); },
       "server_id=srv%201%2F%2B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears the log so each case finds exactly its own request at index 0.
    server.ClearRequests();
    c.Call();
    const auto reqs = server.requests();
    // Each call must make exactly one request, without retries.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Query, c.Query);
  }

  // What the platform reads back is the instant that was asked for.
  server.ClearRequests();
  (void)client.GetFleetBans(ctx, t);
  // Decoding the query with a URL library shows that %2B comes back as "+". A raw "+" would be
  // read as a space, and the instant would change.
  const std::string query = server.requests().at(0).Query;
  auto params = boost::urls::parse_query(query);
  ASSERT_TRUE(params);
  EXPECT_EQ((*params->begin()).value.decode(), "2026-12-15T18:16:08+01:00");
}

// The credential must not leak into error texts, whether the server sends it back in a body or it
// cannot be sent as a header.
TEST(ClientAPITest, TheSecretNeverReachesAnErrorText) {
  HttpServer server;
  // An answer that quotes the credential where a time belongs.
  server.Reply("GET", "/v1/agent/fleet", 200,
               std::string(R"([{"id":"a","last_seen":")") + kSecret + R"("}])");
  Client client(TokenFor(server.url()), net::NewCurlTransport(), quietSettings());
  auto agents = client.GetAgents(core::Context());
  ASSERT_FALSE(agents);
  EXPECT_THAT(agents.error().text(), StartsWith("failed to decode agents: "));
  EXPECT_THAT(agents.error().text(), ::testing::Not(HasSubstr(kSecret)));

  // A secret that ends in a line end is sent unchanged, so the HTTP layer refuses the header
  // and every request fails; the refusal does not quote the value.
  token::Token t = TokenFor(server.url());
  // The line end stays in the secret and ends up in the Authorization header value.
  t.Secret += "\n";
  Client broken(t, net::NewCurlTransport(), quietSettings());
  server.ClearRequests();
  auto wl = broken.GetWhitelist(core::Context());
  ASSERT_FALSE(wl);
  EXPECT_THAT(wl.error().text(), StartsWith("failed to fetch whitelist: "));
  EXPECT_THAT(wl.error().text(), ::testing::Not(HasSubstr(kSecret)));
  // No request reaches the server: the header is refused before anything is sent.
  EXPECT_EQ(server.request_count(), 0u);
}

// A 403 on banners gives an empty list whatever the body says, while any other failing status,
// such as 404, is still an error with the usual text.
TEST(ClientAPITest, BannersForbiddenIsAnEmptyList) {
  HttpServer server;
  // The body text is ignored: the result is an empty list, not a decode error.
  server.Reply("GET", "/v1/agent/banners", 403, "not for this plan");
  Client client(TokenFor(server.url()), net::NewCurlTransport(), quietSettings());
  auto b = client.GetBanners(core::Context());
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->empty());
  server.Reply("GET", "/v1/agent/banners", 404);
  b = client.GetBanners(core::Context());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "failed to fetch banners with status: 404");
}

// The server holds its answer for 60 seconds. Once the request has arrived, a second thread
// cancels the context, and the call must fail with ErrCanceled under the operation's prefix
// instead of waiting.
TEST(ClientAPITest, CancellingTheContextAbortsTheRequest) {
  HttpServer server;
  // The delay is far longer than kWait, so the call can only finish in time through cancellation.
  server.Handle("GET", "/v1/agent/fleet", HttpServer::Delayed(60s, {.Status = 200, .Body = "[]"}));
  Client client(TokenFor(server.url()), net::NewCurlTransport(), quietSettings());
  core::CancelSource cancel;
  // The jthread is joined when it leaves scope. If the request never arrives, it still cancels
  // after kWait.
  std::jthread canceller([&] {
    server.WaitForRequests(1, kWait);
    cancel.Cancel();
  });
  auto agents = client.GetAgents(cancel.context());
  ASSERT_FALSE(agents);
  EXPECT_TRUE(core::Is(agents.error(), core::ErrCanceled)) << agents.error().text();
  EXPECT_THAT(agents.error().text(), StartsWith("failed to fetch agents: "));
}

}  // namespace
}  // namespace mirelock::cloud
