/*
 * Tests how the agent's network addresses are derived. EndpointsForBase builds every address from
 * one base URL. PlatformEndpoints uses that base when the platform URL environment variable is set
 * and non-empty, and otherwise returns BuiltInEndpoints, which mirror the build settings.
 * FallbackInfrastructureIPs is a fixed list of IPv4 addresses that ignores the override. ScopedEnv
 * sets or unsets the variable for the block it lives in.
 */
#include "config/endpoints.h"

#include <gtest/gtest.h>

#include "core/ip.h"
#include "mirelock/build_settings.h"
#include "support/temp_dir.h"

namespace mirelock::config {
namespace {

using testing::ScopedEnv;

// Each receiver keeps its id and region name. Its URL is the base plus /receivers/<id>, and its
// Hostname is the base's host without the port.
TEST(EndpointsTest, EveryAddressDerivesFromTheOverrideBase) {
  const std::string b = "http://127.0.0.1:18443";
  Endpoints want;
  want.APIURL = b;
  want.Receivers = {{"eu02", "eu-west", b + "/receivers/eu02", "127.0.0.1"},
                    {"us-east", "us-east", b + "/receivers/us-east", "127.0.0.1"},
                    {"asia", "asia-southeast", b + "/receivers/asia", "127.0.0.1"}};
  // Registration addresses are the receiver URLs with the http scheme swapped for ws.
  want.RegistrationURLs = {"ws://127.0.0.1:18443/receivers/eu02",
                           "ws://127.0.0.1:18443/receivers/us-east",
                           "ws://127.0.0.1:18443/receivers/asia"};
  want.VersionURL = b + "/v1/agent/version";
  want.ReleaseURL = b + "/releases";
  want.DownloadPageURL = b + "/download";
  want.CVEUpdateURL = b + "/v1/agent/cve/signatures";
  want.AddressEchoURLs = {b + "/echo/1/?format=json", b + "/echo/2/ip", b + "/echo/3/",
                          b + "/echo/4/ip"};
  // Trailing slashes of the base are dropped.
  for (const std::string& base : {b, b + "/", b + "//"}) {
    // Streaming the base names which of the three spellings failed.
    EXPECT_EQ(EndpointsForBase(base), want) << base;
  }
  // A path in the base stays ahead of /receivers, and https maps to wss.
  EXPECT_EQ(EndpointsForBase("https://platform.example.test/root").RegistrationURLs.front(),
            "wss://platform.example.test/root/receivers/eu02");
}

TEST(EndpointsTest, OverrideComesFromTheEnvironment) {
  {
    // An unset variable and an empty one both fall back to the built-in set.
    ScopedEnv unset(std::string(kPlatformURLEnv), std::nullopt);
    EXPECT_EQ(PlatformEndpoints(), BuiltInEndpoints());
  }
  {
    ScopedEnv empty(std::string(kPlatformURLEnv), "");
    EXPECT_EQ(PlatformEndpoints(), BuiltInEndpoints());
  }
  // The trailing slash is stripped as above. The IPv6 literal keeps its brackets in Hostname
  // ("[::1]") while port 9000 is dropped.
  ScopedEnv set(std::string(kPlatformURLEnv), "http://[::1]:9000/");
  const auto e = PlatformEndpoints();
  EXPECT_EQ(e, EndpointsForBase("http://[::1]:9000"));
  EXPECT_EQ(e.Receivers[1].Hostname, "[::1]");
}

TEST(EndpointsTest, BuiltInAddressesAreTheBuildSettings) {
  const auto e = BuiltInEndpoints();
  EXPECT_EQ(e.APIURL, build::kAPIURL);
  EXPECT_EQ(e.VersionURL, std::string(build::kAPIURL) + "/v1/agent/version");
  EXPECT_EQ(e.CVEUpdateURL, build::kCVEUpdateURL);
  EXPECT_EQ(e.ReleaseURL, build::kReleaseURL);
  EXPECT_EQ(e.DownloadPageURL, build::kDownloadPageURL);
  ASSERT_EQ(e.Receivers.size(), 3u);
  ASSERT_EQ(e.RegistrationURLs.size(), 3u);
  EXPECT_EQ(e.Receivers[0].URL, build::kReceiverEU02URL);
  EXPECT_EQ(e.Receivers[1].URL, build::kReceiverUSEastURL);
  EXPECT_EQ(e.Receivers[2].URL, build::kReceiverAsiaURL);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(e.Receivers[i].URL.starts_with("https://")) << e.Receivers[i].URL;
    EXPECT_FALSE(e.Receivers[i].Hostname.empty());
    EXPECT_NE(e.Receivers[i].URL.find(e.Receivers[i].Hostname), std::string::npos);
    EXPECT_EQ(e.RegistrationURLs[i], "wss://" + e.Receivers[i].URL.substr(8));
  }
  ASSERT_EQ(e.AddressEchoURLs.size(), 4u);
  EXPECT_NE(e.AddressEchoURLs[0].find("format=json"), std::string::npos);
  for (const auto& u : e.AddressEchoURLs) EXPECT_TRUE(u.starts_with("https://")) << u;
}

// The override points at loopback, yet the list is unchanged. Each entry must survive Parse
// followed by String unaltered.
TEST(EndpointsTest, FallbackProtectedAddressesAreFourIPv4AndIgnoreTheOverride) {
  ScopedEnv set(std::string(kPlatformURLEnv), "http://127.0.0.1:1");
  const auto ips = FallbackInfrastructureIPs();
  ASSERT_EQ(ips.size(), 4u);
  for (const auto& ip : ips) {
    auto parsed = core::IPAddress::Parse(ip);
    ASSERT_TRUE(parsed.has_value()) << ip;
    EXPECT_TRUE(parsed->Is4()) << ip;
    EXPECT_EQ(parsed->String(), ip) << "must be written in canonical form";
  }
}

}  // namespace
}  // namespace mirelock::config
