/*
 * Tests host address detection: parsing echo-service replies, the private-range rule, the JSON
 * form of IPInfo, the public address from a list of echo services, internal and IPv6 addresses
 * chosen from an interface list, the combined DetectIPs, and the system's real interfaces,
 * including those of a network namespace the test builds. Public detection runs against loopback
 * HTTP servers, one per service, so request counts show which services were asked. LogCapture
 * hooks the core log so a test can check exactly which service failures left a line. Local
 * detection is fed scripted InterfaceSource lambdas built from "address/prefix" text, so each
 * selection rule can be tried without touching the host.
 */
#include "hostaddr/hostaddr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "config/endpoints.h"
#include "core/log.h"
#include "net/http.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/tcp_probe.h"
#include "support/temp_dir.h"

namespace mirelock::hostaddr {
namespace {

using platform::InterfaceAddress;
using platform::NetworkInterface;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::StartsWith;

// Collects every log line written while the object lives, so a test can compare them after the
// call under test.
class LogCapture {
 public:
  LogCapture() {
    // The callback captures `this`, so the capture must be replaced, as the destructor does,
    // before the object goes away.
    core::SetLogCapture([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { core::SetLogCapture({}); }
  // Returns a copy taken under the lock, so the caller holds a snapshot that later appends cannot
  // change.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Mutable so the const lines() can lock it; it guards lines_ against the callback appending
  // while lines() reads.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---- Parsers and the private-range rule.

TEST(ParseIPifyResponseTest, ReturnsTheIPMember) {
  // OK false means the parser gives no value; IP is compared only when OK is true.
  struct Case {
    std::string Body;
    std::string IP;  // expected when ok
    bool OK;
  } cases[] = {
      {R"({"ip":"203.0.113.20"})", "203.0.113.20", true},
      {R"({"country":"NL","ip":"2001:db8::20"})", "2001:db8::20", true},
      {"{\"ip\":\"203.0.113.20\"}\n", "203.0.113.20", true},
      {R"({"ip":" 203.0.113.20 "})", " 203.0.113.20 ", true},  // not trimmed
      {R"({})", "", true},
      {R"({"ip":null})", "", true},
      {"null", "", true},
      {R"({"ip":5})", "", false},
      {R"(["203.0.113.20"])", "", false},
      {"203.0.113.20", "", false},
      {"", "", false},
      {R"({"ip":"203.0.113.20")", "", false},
  };
  // The assertion on has_value comes first, so *got is never dereferenced on a failed parse.
  for (const auto& c : cases) {
    auto got = parseIPifyResponse(c.Body);
    ASSERT_EQ(got.has_value(), c.OK) << c.Body;
    if (c.OK) {
      EXPECT_EQ(*got, c.IP) << c.Body;
    }
  }
}

TEST(ParsePlainTextIPTest, StripsOnlyTrailingLineEnds) {
  struct Case {
    std::string Body, IP;
  } cases[] = {
      {"203.0.113.20", "203.0.113.20"},
      {"203.0.113.20\r\n", "203.0.113.20"},
      {"203.0.113.20\n\r\n\n", "203.0.113.20"},
      {"203.0.113.20 ", "203.0.113.20 "},
      {"203.0.113.20\t\n", "203.0.113.20\t"},
      {" 203.0.113.20\n", " 203.0.113.20"},
      {"a\r\nb\n", "a\r\nb"},
      {"\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = parsePlainTextIP(c.Body);
    ASSERT_TRUE(got.has_value()) << c.Body;
    EXPECT_EQ(*got, c.IP) << c.Body;
  }
}

TEST(IsPrivateIPTest, ExactlyTheThreeRanges) {
  struct Case {
    std::string IP;
    bool IsPrivate;
  } cases[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true},   {"9.255.255.255", false},
      {"11.0.0.0", false},       {"172.15.255.255", false},  {"172.16.0.0", true},
      {"172.31.255.255", true},  {"172.32.0.0", false},      {"192.168.0.0", true},
      {"192.168.255.255", true}, {"192.167.255.255", false}, {"192.169.0.0", false},
      {"100.64.0.1", false},     {"169.254.0.1", false},     {"127.0.0.1", false},
      {"203.0.113.20", false},   {"::ffff:10.1.2.3", true},  {"::ffff:203.0.113.20", false},
      {"fd00::1", false},        {"::a00:1", false},  // 10.0.0.1's bytes, but no IPv4 form
  };
  for (const auto& c : cases) {
    auto ip = core::IPAddress::Parse(c.IP);
    ASSERT_TRUE(ip.has_value()) << c.IP;
    EXPECT_EQ(isPrivateIP(*ip), c.IsPrivate) << c.IP;
  }
}

// internal_ip and ipv6 are left out when empty; keys keep the order public_ip, internal_ip, ipv6.
TEST(IPInfoTest, JSONLeavesOutEmptyLocalAddresses) {
  EXPECT_EQ(ToJSON({"203.0.113.20", "192.168.1.10", "2001:db8::1"}),
            R"({"public_ip":"203.0.113.20","internal_ip":"192.168.1.10","ipv6":"2001:db8::1"})");
  EXPECT_EQ(ToJSON({"203.0.113.20", "", ""}), R"({"public_ip":"203.0.113.20"})");
  EXPECT_EQ(ToJSON({"203.0.113.20", "", "2001:db8::1"}),
            R"({"public_ip":"203.0.113.20","ipv6":"2001:db8::1"})");
}

// ---- Public address: loopback HTTP servers stand in for the four echo services.

// A reply of one echo service; kRefused points the service at a port where nothing listens.
struct Reply {
  // An HTTP status the server answers with, or kRefused.
  int Status;
  std::string Body;
};
// Negative, so it can never collide with a real status; servicesFor checks for it to decide
// whether to register a reply.
constexpr int kRefused = -1;

// One row of ServicesInOrder: the four replies and what DetectPublicIP must return, ask and log.
struct PublicCase {
  std::string Name;
  std::array<Reply, 4> Replies;
  // Expected: the address, or else the whole error text (a refused service's error is
  // checked through `cause`).
  std::string IP{};
  // Left empty when the last service was refused, so only the fixed prefix and the cause are
  // checked.
  std::string Error{};
  // The error wraps the last service's error.
  bool Cause = false;
  // Services asked, and those that left a log line with the given error text in it.
  std::size_t Asked;
  // Pairs of service index and a substring of its log line, in the order the lines must appear; a
  // service that answers without a usable address adds no pair.
  std::vector<std::pair<std::size_t, std::string>> Logged{};
};

class DetectPublicIPTest : public ::testing::Test {
 protected:
  // Fresh servers here too, so tests that do not loop over cases still have four to use.
  void SetUp() override { freshServers(); }
  void freshServers() {
    // New servers drop the previous case's replies and request counts, so asked() counts only this
    // case.
    for (auto& s : servers_) s = std::make_unique<HttpServer>();
  }

  // The production list under a base of its own for each service, so that each server sees
  // only its own service's requests.
  std::vector<EchoService> servicesFor(const std::array<Reply, 4>& replies) {
    std::vector<EchoService> services;
    for (std::size_t i = 0; i < 4; ++i) {
      // Building the production list on server i's base and keeping only entry i gives service i
      // its real path and parser while it talks to its own server.
      auto all = EchoServices(config::EndpointsForBase(servers_[i]->url()));
      EchoService s = std::move(all[i]);
      // These paths must match what EchoServices builds under a base, or the registered reply
      // would not answer the service's request.
      const std::string path = i == 0   ? "/echo/1/"
                               : i == 1 ? "/echo/2/ip"
                               : i == 2 ? "/echo/3/"
                                        : "/echo/4/ip";
      // A refused service is pointed at a free port where nothing listens; no reply is registered,
      // so its server's count stays zero.
      if (replies[i].Status == kRefused) {
        const int closed = testing::FreePort();
        EXPECT_GT(closed, 0);
        s.URL = "http://127.0.0.1:" + std::to_string(closed) + path;
      } else {
        servers_[i]->Reply("GET", path, replies[i].Status, replies[i].Body);
      }
      services.push_back(std::move(s));
    }
    return services;
  }

  // Sums requests over all four servers; a refused service reaches none, so it is never counted.
  std::size_t asked() const {
    std::size_t n = 0;
    for (const auto& s : servers_) n += s->request_count();
    return n;
  }

  std::array<std::unique_ptr<HttpServer>, 4> servers_;
  // One curl transport reused by every case and test of the fixture.
  std::shared_ptr<net::Transport> transport_ = net::NewCurlTransport();
  core::Context ctx_;
};

TEST_F(DetectPublicIPTest, ServicesInOrder) {
  // A different address from every expected one, so an answer from a service that should not have
  // been asked shows up as a wrong IP.
  const Reply fine{200, "198.51.100.99\n"};  // never expected: earlier services answer
  // In the case "all fail, the last with a transport error", "not-an-ip" yields no address without
  // a log line and the refused fourth service reaches no server, so three requests and three log
  // lines for services 0, 1 and 3 are expected.
  const PublicCase cases[] = {
      {.Name = "JSON answer of the first service ends the search",
       .Replies = {{{200, R"({"ip":"203.0.113.20"})"}, fine, fine, fine}},
       .IP = "203.0.113.20",
       .Asked = 1},
      {.Name = "503 is logged, then a plain-text answer with CR LF",
       .Replies = {{{503, "busy"}, {200, "203.0.113.20\r\n"}, fine, fine}},
       .IP = "203.0.113.20",
       .Asked = 2,
       .Logged = {{0, "HTTP 503"}}},
      {.Name = "empty and trailing-space answers move on without a log line",
       .Replies = {{{200, R"({"ip":""})"}, {200, "203.0.113.20 "}, {200, "2001:db8::7\n"}, fine}},
       .IP = "2001:db8::7",
       .Asked = 3},
      {.Name = "non-string ip is logged; blanks, zones and leading zeros are no addresses",
       .Replies = {{{200, R"({"ip":7})"},
                    {200, " 203.0.113.20"},
                    {200, "fe80::1%eth0"},
                    {200, "203.0.113.21\r\n\r\n"}}},
       .IP = "203.0.113.21",
       .Asked = 4,
       .Logged = {{0, "invalid JSON"}}},
      {.Name = "a refused service is logged and the next one answers",
       .Replies = {{{kRefused, ""}, {404, "not found"}, {200, "203.0.113.22"}, fine}},
       .IP = "203.0.113.22",
       .Asked = 2,  // the refused one never reaches a server
       .Logged = {{0, "Connection refused"}, {1, "HTTP 404"}}},
      {.Name = "all fail, the last with a transport error: wrapped",
       .Replies = {{{503, ""}, {500, ""}, {200, "not-an-ip"}, {kRefused, ""}}},
       .Cause = true,
       .Asked = 3,
       .Logged = {{0, "HTTP 503"}, {1, "HTTP 500"}, {3, "Connection refused"}}},
      {.Name = "all fail, the last with a status: wrapped",
       .Replies = {{{200, "{"}, {200, ""}, {kRefused, ""}, {503, ""}}},
       .Error = "all IP detection services failed: HTTP 503",
       .Cause = true,
       .Asked = 3,
       .Logged = {{0, "invalid JSON"}, {2, "Connection refused"}, {3, "HTTP 503"}}},
      {.Name = "all fail, the last answering no address: no cause",
       .Replies = {{{503, ""}, {kRefused, ""}, {200, "203.0.113.300"}, {200, "203.0.113.020"}}},
       .Error = "all IP detection services failed",
       .Asked = 3,
       .Logged = {{0, "HTTP 503"}, {1, "Connection refused"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Reset before servicesFor registers this case's replies.
    freshServers();
    const auto services = servicesFor(c.Replies);
    // Created after the services are built and scoped to one iteration, so it holds only this
    // case's lines.
    LogCapture logs;
    auto got = DetectPublicIP(ctx_, transport_, services);

    if (!c.IP.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.IP);
    } else {
      // The streamed *got is evaluated only when the assertion fails, that is when got does hold
      // an address.
      ASSERT_FALSE(got.has_value()) << *got;
      const core::Error& err = got.error();
      EXPECT_THAT(err.text(), StartsWith("all IP detection services failed"));
      if (!c.Error.empty()) {
        EXPECT_EQ(err.text(), c.Error);
      }
      // The cause must be present exactly when the case expects it, so a wrapped error where none
      // is due also fails.
      ASSERT_EQ(err.cause() != nullptr, c.Cause);
      if (c.Cause) {
        // The wrapper text is the prefix, ": " and the cause's text, e.g. "all IP detection
        // services failed: HTTP 503".
        EXPECT_EQ(err.text(), "all IP detection services failed: " + err.cause()->text());
        // The cause is the last service's own error, as logged.
        EXPECT_THAT(logs.lines().back(), HasSubstr("IP detection service " + services[3].URL +
                                                   " failed: " + err.cause()->text()));
      }
    }
    EXPECT_EQ(asked(), c.Asked);

    const auto lines = logs.lines();
    // An exact count, so a silent skip that wrongly logs, or a logged failure that goes missing,
    // both fail here.
    ASSERT_EQ(lines.size(), c.Logged.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& [service, text] = c.Logged[i];
      EXPECT_THAT(lines[i],
                  HasSubstr("IP detection service " + services[service].URL + " failed: "))
          << lines[i];
      EXPECT_THAT(lines[i], HasSubstr(text)) << lines[i];
    }
  }
}

TEST_F(DetectPublicIPTest, FirstServiceIsAskedForJSONAndGetsNoCredentials) {
  servers_[0]->Reply("GET", "/echo/1/", 200, R"({"ip":"203.0.113.20"})");
  // The whole production list shares server 0's base; one request afterwards shows the first
  // answer ended the search.
  auto services = EchoServices(config::EndpointsForBase(servers_[0]->url()));
  auto got = DetectPublicIP(ctx_, transport_, services);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(servers_[0]->request_count(), 1u);
  const auto req = servers_[0]->requests()[0];
  EXPECT_EQ(req.Method, "GET");
  // The JSON service is asked with format=json appended to its path.
  EXPECT_EQ(req.Target, "/echo/1/?format=json");
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_EQ(req.Body, "");
}

TEST_F(DetectPublicIPTest, ProductionListFollowsThePlatformOverride) {
  HttpServer& platform = *servers_[0];
  platform.Reply("GET", "/echo/1/", 503);
  platform.Reply("GET", "/echo/2/ip", 200, "203.0.113.20\r\n");
  // The base ends in "/", yet the logged URL below has a single slash before "echo", so the
  // trailing slash is not doubled.
  testing::ScopedEnv base("MIRELOCK_PLATFORM_URL", platform.url() + "/");
  LogCapture logs;

  // No list is passed, so the production list built from the overridden base is used.
  auto got = DetectPublicIP(ctx_, transport_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "203.0.113.20");
  // The first request got 503, the second answered; neither later service was asked.
  ASSERT_EQ(platform.request_count(), 2u);
  EXPECT_EQ(platform.requests()[1].Path, "/echo/2/ip");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0], HasSubstr("IP detection service " + platform.url() +
                                         "/echo/1/?format=json failed: HTTP 503"));
}

TEST_F(DetectPublicIPTest, NoServicesIsAFailureWithoutCause) {
  // With no service to ask, the result is the plain failure text and no cause.
  auto got = DetectPublicIP(ctx_, transport_, std::vector<EchoService>{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "all IP detection services failed");
  EXPECT_EQ(got.error().cause(), nullptr);
}

// ---- Local addresses from a scripted interface list.

InterfaceAddress addr(const std::string& text) {
  // Without a slash, substr(0, npos) takes the whole text and prefix stays empty.
  const auto slash = text.find('/');
  auto ip = core::IPAddress::Parse(text.substr(0, slash));
  EXPECT_TRUE(ip.has_value()) << text;
  std::optional<int> prefix;
  if (slash != std::string::npos) prefix = std::stoi(text.substr(slash + 1));
  // On a parse failure the test is already marked failed; the default address keeps the builder
  // returning.
  return {ip.value_or(core::IPAddress()), prefix};
}

// Interfaces default to up and not loopback, the state under which their addresses can count.
NetworkInterface iface(std::string name, std::vector<std::string> addrs, bool up = true,
                       bool loopback = false) {
  NetworkInterface n;
  n.Name = std::move(name);
  n.Up = up;
  n.Loopback = loopback;
  std::vector<InterfaceAddress> list;
  for (const auto& a : addrs) list.push_back(addr(a));
  n.Addresses = std::move(list);
  return n;
}

NetworkInterface unreadable(std::string name) {
  NetworkInterface n;
  n.Name = std::move(name);
  n.Up = true;
  // Addresses holds an error here, standing for an interface whose address list could not be read.
  n.Addresses = core::Fail("address list unavailable");
  return n;
}

InterfaceSource fixed(std::vector<NetworkInterface> list) {
  // The lambda copies the list into each result, so one source can be called by DetectInternalIP
  // and DetectIPv6 alike.
  return [list] { return core::Result<std::vector<NetworkInterface>>(list); };
}

TEST(LocalAddressTest, InternalAndIPv6FromTheInterfaceList) {
  struct Case {
    std::string Name;
    std::vector<NetworkInterface> List;
    // Expected internal address, or empty when the lookup must fail.
    std::string Internal;  // "" = "no internal IP found"
    std::string IPv6;      // "" = "no IPv6 address found"
  } cases[] = {
      {"system order decides without en0 or eth0",
       {iface("ens3", {"192.168.1.10/24"}), iface("ens4", {"10.0.0.5/8"})},
       "192.168.1.10",
       ""},
      {"eth0 is preferred even when listed later",
       {iface("wlan0", {"192.168.1.10/24", "fd00::9/64"}),
        iface("eth0", {"10.0.0.5/8", "2001:db8::5/64"})},
       "10.0.0.5",
       "2001:db8::5"},
      {"en0 is preferred; names match exactly",
       {iface("eth0.100", {"10.1.1.1/8"}), iface("en0", {"172.16.0.9/12"}),
        iface("eth0:1", {"192.168.2.2/24"})},
       "172.16.0.9",
       ""},
      {"shared, link-local and public IPv4 are never internal",
       {iface("ens3", {"100.64.0.1/10", "169.254.0.1/16", "172.32.0.1/16", "203.0.113.5/24"})},
       "",
       ""},
      {"link-local IPv6 gives way to a unique local address",
       {iface("ens3", {"fe80::1/64", "fd00::1/64"})},
       "",
       "fd00::1"},
      {"addresses given alone count like those with a prefix",
       {iface("ens3", {"fe80::1", "192.168.3.3", "2001:db8::3"})},
       "192.168.3.3",
       "2001:db8::3"},
      {"down and loopback interfaces and loopback addresses are skipped",
       {iface("eth0", {"10.0.0.1/8", "2001:db8::1/64"}, /*up=*/false),
        iface("lo", {"10.0.0.2/8", "2001:db8::2/64"}, true, /*loopback=*/true),
        iface("ens3", {"127.0.0.1/8", "::1/128", "::ffff:127.0.0.1", "192.168.5.5/24"})},
       "192.168.5.5",
       ""},
      {"an interface whose addresses cannot be listed is skipped",
       {unreadable("eth0"), iface("ens4", {"10.9.9.9/8", "2001:db8::9/64"})},
       "10.9.9.9",
       "2001:db8::9"},
      {"an IPv4-mapped address counts as IPv4",
       {iface("ens3", {"::ffff:192.168.7.7"})},
       "192.168.7.7",
       ""},
      {"multicast and unspecified addresses are not global unicast",
       {iface("ens3", {"ff0e::1", "ff02::1", "::", "fe80::2"})},
       "",
       ""},
      {"no interfaces", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both detectors get the same scripted list, so one row checks both rules.
    auto internal = DetectInternalIP(fixed(c.List));
    if (c.Internal.empty()) {
      ASSERT_FALSE(internal.has_value()) << *internal;
      EXPECT_EQ(internal.error().text(), "no internal IP found");
    } else {
      ASSERT_TRUE(internal.has_value()) << internal.error().text();
      EXPECT_EQ(*internal, c.Internal);
    }
    auto v6 = DetectIPv6(fixed(c.List));
    if (c.IPv6.empty()) {
      ASSERT_FALSE(v6.has_value()) << *v6;
      EXPECT_EQ(v6.error().text(), "no IPv6 address found");
    } else {
      ASSERT_TRUE(v6.has_value()) << v6.error().text();
      EXPECT_EQ(*v6, c.IPv6);
    }
  }
}

TEST(LocalAddressTest, CandidatesKeepSystemOrderAndCanonicalText) {
  // A predicate accepting every address exposes the full candidate list before any selection.
  auto got = detectIPFromInterfaces(
      fixed({iface("ens3", {"2001:DB8:0:0::1/64", "192.168.1.10/24"}),
             iface("ens4", {"10.0.0.5/8"}, false), iface("ens5", {"10.0.0.6/8"})}),
      [](const core::IPAddress&) { return true; });
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Candidates follow interface order, then address order; down ens4 is skipped, and
  // "2001:DB8:0:0::1" comes back in canonical form "2001:db8::1".
  EXPECT_EQ(*got, (std::vector<IPCandidate>{
                      {"2001:db8::1", "ens3"}, {"192.168.1.10", "ens3"}, {"10.0.0.6", "ens5"}}));
  // With no candidates there is nothing to prefer.
  EXPECT_EQ(preferredCandidate(std::vector<IPCandidate>{}), std::nullopt);
}

TEST(LocalAddressTest, ListingErrorIsReturned) {
  const core::Error failure = core::Error::Sentinel("list network interfaces: no permission");
  // A listing failure built on a sentinel, so the tests can check that the same error comes back.
  InterfaceSource broken = [failure] {
    return core::Result<std::vector<NetworkInterface>>(core::Fail(failure));
  };
  auto internal = DetectInternalIP(broken);
  ASSERT_FALSE(internal.has_value());
  // core::Is recognises the sentinel in the returned error, so the listing failure reaches the
  // caller.
  EXPECT_TRUE(core::Is(internal.error(), failure));
  auto v6 = DetectIPv6(broken);
  ASSERT_FALSE(v6.has_value());
  EXPECT_TRUE(core::Is(v6.error(), failure));
}

// ---- The whole detection.

TEST(DetectIPsTest, PublicFailureStopsBeforeTheInterfaces) {
  HttpServer echo;
  echo.Reply("GET", "/ip", 503);
  const std::vector<EchoService> services{{echo.url() + "/ip", parsePlainTextIP}};
  // Counts calls of the interface source; zero at the end shows the interfaces were never listed
  // once public detection failed.
  int listed = 0;
  InterfaceSource counting = [&] {
    ++listed;
    return core::Result<std::vector<NetworkInterface>>(
        std::vector<NetworkInterface>{iface("eth0", {"10.0.0.5/8"})});
  };
  LogCapture logs;
  auto got = DetectIPs(core::Context(), net::NewCurlTransport(), services, counting);
  ASSERT_FALSE(got.has_value());
  // The whole public error is wrapped once more under "failed to detect public IP: ".
  EXPECT_EQ(got.error().text(),
            "failed to detect public IP: all IP detection services failed: HTTP 503");
  EXPECT_EQ(listed, 0);
}

TEST(DetectIPsTest, MissingLocalAddressesAreNoError) {
  HttpServer echo;
  echo.Reply("GET", "/ip", 200, "203.0.113.20\n");
  const std::vector<EchoService> services{{echo.url() + "/ip", parsePlainTextIP}};
  auto transport = net::NewCurlTransport();

  auto both = DetectIPs(core::Context(), transport, services,
                        fixed({iface("eth0", {"10.0.0.5/8", "fe80::1/64", "2001:db8::5/64"})}));
  ASSERT_TRUE(both.has_value()) << both.error().text();
  EXPECT_EQ(*both, (IPInfo{"203.0.113.20", "10.0.0.5", "2001:db8::5"}));

  auto none = DetectIPs(core::Context(), transport, services, fixed({}));
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(*none, (IPInfo{"203.0.113.20", "", ""}));

  // A failing interface list is not an error for DetectIPs: the public address comes back with
  // both local fields empty.
  InterfaceSource broken = [] {
    return core::Result<std::vector<NetworkInterface>>(core::Fail("list network interfaces: x"));
  };
  auto unlisted = DetectIPs(core::Context(), transport, services, broken);
  ASSERT_TRUE(unlisted.has_value()) << unlisted.error().text();
  EXPECT_EQ(*unlisted, (IPInfo{"203.0.113.20", "", ""}));
}

// ---- The system's own interface list.

TEST(SystemInterfacesTest, LoopbackNeverGivesACandidate) {
  // The raw list is read to look up each candidate's interface by name below.
  auto list = platform::ListInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  auto all =
      detectIPFromInterfaces(SystemInterfaces(), [](const core::IPAddress&) { return true; });
  ASSERT_TRUE(all.has_value()) << all.error().text();
  // Every candidate must be non-loopback and come from an interface that is up and not loopback.
  for (const auto& c : *all) {
    auto ip = core::IPAddress::Parse(c.IP);
    ASSERT_TRUE(ip.has_value()) << c.IP;
    EXPECT_FALSE(ip->IsLoopback()) << c.IP;
    const auto it = std::find_if(list->begin(), list->end(),
                                 [&](const NetworkInterface& n) { return n.Name == c.Iface; });
    ASSERT_NE(it, list->end()) << c.Iface;
    EXPECT_TRUE(it->Up) << c.Iface;
    EXPECT_FALSE(it->Loopback) << c.Iface;
  }
  // Whatever this host has, the answers are consistent with the candidates.
  if (auto internal = DetectInternalIP()) {
    // Whatever the host has, a found internal address must be private and be one of the
    // candidates.
    EXPECT_TRUE(isPrivateIP(*core::IPAddress::Parse(*internal))) << *internal;
    EXPECT_TRUE(std::any_of(all->begin(), all->end(),
                            [&](const IPCandidate& c) { return c.IP == *internal; }));
  } else {
    EXPECT_EQ(internal.error().text(), "no internal IP found");
  }
}

TEST(SystemInterfacesTest, AddressesOfANamespaceOfOurOwn) {
  // Needs the privileges to create a network namespace; skipped otherwise.
  if (!testing::NetNs::Available()) GTEST_SKIP() << testing::NetNs::UnavailableReason();
  auto ns = testing::NetNs::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().text();
  auto& n = **ns;
  // ens3 (up): a private address, a second one under a label, link-local and unique local
  // IPv6; ens4 (down): addresses that must not count.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "ens3", "type", "veth", "peer", "name", "ens4"},
           {"addr", "add", "192.168.1.10/24", "dev", "ens3"},
           {"addr", "add", "10.0.0.5/8", "dev", "ens3", "label", "ens3:1"},
           {"-6", "addr", "add", "fe80::1/64", "dev", "ens3", "nodad"},
           {"-6", "addr", "add", "fd00::1/64", "dev", "ens3", "nodad"},
           {"addr", "add", "10.1.1.1/8", "dev", "ens4"},
           {"-6", "addr", "add", "2001:db8::1/64", "dev", "ens4", "nodad"},
           {"link", "set", "ens3", "up"},
       }) {
    ASSERT_TRUE(n.Ip(args).has_value()) << args[0] << " " << args[1] << " " << args[2];
  }

  struct Seen {
    core::Result<std::vector<NetworkInterface>> List;
    core::Result<std::string> Internal, IPv6;
  };
  // Run executes the lambda inside the namespace, so the listing and both detectors see only lo,
  // ens3 and ens4.
  Seen seen = n.Run([] {
    return Seen{platform::ListInterfaces(), DetectInternalIP(), DetectIPv6()};
  });
  ASSERT_TRUE(seen.List.has_value()) << seen.List.error().text();
  std::vector<std::string> names;
  for (const auto& i : *seen.List) names.push_back(i.Name);
  // Exactly three interfaces: the namespace's own loopback plus the veth pair.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "lo");  // index order: lo, then the pair as created
  const auto& lo = (*seen.List)[0];
  EXPECT_TRUE(lo.Up);
  EXPECT_TRUE(lo.Loopback);
  EXPECT_THAT(*lo.Addresses, ::testing::Contains(addr("127.0.0.1/8")));

  const auto ens3 = std::find_if(seen.List->begin(), seen.List->end(),
                                 [](const NetworkInterface& i) { return i.Name == "ens3"; });
  ASSERT_NE(ens3, seen.List->end());
  EXPECT_TRUE(ens3->Up);
  EXPECT_FALSE(ens3->Loopback);
  // A superset check, so further addresses on ens3 beyond the four added do not fail the test.
  EXPECT_THAT(*ens3->Addresses,
              ::testing::IsSupersetOf({addr("192.168.1.10/24"), addr("10.0.0.5/8"),
                                       addr("fe80::1/64"), addr("fd00::1/64")}));

  ASSERT_TRUE(seen.Internal.has_value()) << seen.Internal.error().text();
  EXPECT_EQ(*seen.Internal, "192.168.1.10");
  ASSERT_TRUE(seen.IPv6.has_value()) << seen.IPv6.error().text();
  // The unique local fd00::1 wins over link-local fe80::1, and ens4's 2001:db8::1 is skipped
  // because ens4 is down.
  EXPECT_EQ(*seen.IPv6, "fd00::1");
}

}  // namespace
}  // namespace mirelock::hostaddr
